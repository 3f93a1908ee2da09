#pragma once

#include <QString>
#include <QUrl>

#include <string>

// The most characters the one-line subject and date fields show: the fields
// scroll, but laying out megabytes in one line would freeze the window.
inline constexpr qsizetype MSGDLG_MAX_SUBJECT_CHARS = 2048;
inline constexpr qsizetype MSGDLG_MAX_DATE_CHARS = 256;

// What the messages window shows of a message and what its links may do.
class CMessageContent
{
public:
    // A server string for a one-line field: decoded, line breaks and other
    // control characters as spaces, cut at a character boundary.
    static QString ForField(const std::string& utf8, qsizetype maxChars);

    // Only these links leave the window, for the default browser or mail
    // program: http, https and mailto. Anything else (javascript:, file:,
    // relative addresses, fragments) is not opened.
    static bool IsOpenableLink(const QUrl& url);

    // The view loads nothing but data: URLs embedded in the message itself:
    // no network, no files.
    static bool IsLoadableResource(const QUrl& url);
};
