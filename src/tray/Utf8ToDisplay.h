#pragma once

#include <QString>

#include <cstddef>
#include <string>

// The server's strings are UTF-8 byte strings; the user interface shows what
// their decoding produces (invalid sequences become U+FFFD).
QString Utf8ToDisplay(const std::string& bytes);

// Cuts text to at most maxChars characters, never inside a surrogate pair, so
// that a tray or notification limit cannot leave half a character.
QString CutAtCharacter(const QString& text, qsizetype maxChars);
