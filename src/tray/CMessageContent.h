#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <string>

// The most characters the one-line subject and date fields show: the fields
// scroll, but laying out megabytes in one line would freeze the window.
inline constexpr qsizetype MSGDLG_MAX_SUBJECT_CHARS = 2048;
inline constexpr qsizetype MSGDLG_MAX_DATE_CHARS = 256;

// The longest body the window reads as HTML; a longer one is shown as text.
inline constexpr qsizetype MSGDLG_MAX_BODY_CHARS = 2 * 1024 * 1024;
// A body shown as text is cut here: laying out a long text (one long word
// above all) takes seconds per megabyte; this much stays within about the
// layout work an HTML body may cost.
inline constexpr qsizetype MSGDLG_MAX_PLAIN_CHARS = 128 * 1024;

// What the messages window shows of a message and what its links may do.
class CMessageContent
{
public:
    // A server string for a one-line field: decoded, line breaks and other
    // control characters as spaces, cut at a character boundary.
    static QString ForField(const std::string& utf8, qsizetype maxChars);

    // Whether the body is laid out as HTML: what Qt's reader builds of it is
    // within the bounds of CMessageDocument; otherwise the window shows it as
    // plain text.
    static bool IsRenderableHtml(const QString& html);
    // The body as the window shows it in plain text: cut to its bound.
    static QString PlainFallback(const QString& html);

    // Only these links leave the window, for the default browser or mail
    // program: http, https and mailto. Anything else (javascript:, file:,
    // relative addresses, fragments) is not opened.
    static bool IsOpenableLink(const QUrl& url);

    // The view loads nothing but data: URLs embedded in the message itself:
    // no network, no files.
    static bool IsLoadableResource(const QUrl& url);

    // The bytes of a data: URL ("data:[type][;base64],payload") and its media
    // type; false when it is none or is malformed.
    static bool DecodeDataUrl(const QUrl& url, QByteArray& payload,
                              QByteArray* mediaType = nullptr);
};
