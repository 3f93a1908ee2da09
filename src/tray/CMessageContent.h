#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <string>

// The most characters the one-line subject and date fields show: the fields
// scroll, but laying out megabytes in one line would freeze the window.
inline constexpr qsizetype MSGDLG_MAX_SUBJECT_CHARS = 2048;
inline constexpr qsizetype MSGDLG_MAX_DATE_CHARS = 256;

// Bounds on the HTML the view lays out. The view's layout time grows
// exponentially with the nesting of tables and steeply with deep nesting and
// with the number of table cells; past these bounds a body is shown as plain
// text, so no message can freeze the window.
inline constexpr int MSGDLG_MAX_NESTING = 256;
inline constexpr int MSGDLG_MAX_TABLE_NESTING = 8;
inline constexpr int MSGDLG_MAX_TABLE_CELLS = 4000;
inline constexpr qsizetype MSGDLG_MAX_BODY_CHARS = 2 * 1024 * 1024;
// Largest picture embedded in a message (data: URL) that the view decodes;
// a bigger one shows as the placeholder, so a few pictures cannot take
// gigabytes.
inline constexpr qint64 MSGDLG_MAX_IMAGE_PIXELS = 4096 * 4096;

// What the messages window shows of a message and what its links may do.
class CMessageContent
{
public:
    // A server string for a one-line field: decoded, line breaks and other
    // control characters as spaces, cut at a character boundary.
    static QString ForField(const std::string& utf8, qsizetype maxChars);

    // Whether the body can be laid out as HTML within the bounds above (and
    // its length); otherwise the window shows it as plain text.
    static bool IsRenderableHtml(const QString& html);
    // The body as the window shows it in plain text: cut to the length bound.
    static QString PlainFallback(const QString& html);

    // Only these links leave the window, for the default browser or mail
    // program: http, https and mailto. Anything else (javascript:, file:,
    // relative addresses, fragments) is not opened.
    static bool IsOpenableLink(const QUrl& url);

    // The view loads nothing but data: URLs embedded in the message itself:
    // no network, no files.
    static bool IsLoadableResource(const QUrl& url);

    // The bytes of a data: URL ("data:[type][;base64],payload"); false when
    // it is none or is malformed.
    static bool DecodeDataUrl(const QUrl& url, QByteArray& payload);
};
