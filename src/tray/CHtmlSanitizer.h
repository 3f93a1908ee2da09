#pragma once

#include <QString>

// Bounds on the markup handed to Qt's HTML reader. Its work grows with the
// number of elements times their nesting depth, with every style-sheet rule
// and with the product of table spans, so a short hostile body could freeze
// the window inside the reader alone: what it reads is rebuilt here first.
inline constexpr int HTML_MAX_NESTING = 48;
inline constexpr int HTML_MAX_TABLE_NESTING = 8;
inline constexpr int HTML_MAX_ELEMENTS = 8000;
inline constexpr int HTML_MAX_SPAN = 32;
// Grid positions (column span times row span, summed) over all table cells.
inline constexpr int HTML_MAX_GRID_CELLS = 4000;
inline constexpr qsizetype HTML_MAX_ATTRIBUTE_CHARS = 4096;
// Data URLs of pictures are the one long attribute a message needs.
inline constexpr qsizetype HTML_MAX_SOURCE_CHARS = 1024 * 1024;

// Rewrites a message body as markup of a fixed spelling: known elements with
// known attributes, each tag written as "<name attr=\"value\">", every element
// closed in order, text with its angle brackets escaped. Whatever the body's
// spelling (blanks, case, missing or stray closing tags, quotes, comments),
// Qt's reader then sees only tags written here, within the bounds above.
// Elements past a bound are left out and their text kept; comments, style
// sheets, scripts and unknown elements are dropped.
class CHtmlSanitizer
{
public:
    static QString Sanitize(const QString& body);
};
