#pragma once

#include <string>

// What vistelctl's text mode prints of the server's strings. A server must not
// reach the user's terminal: control characters (C0, DEL, C1) and bytes that
// are not UTF-8 are shown as escapes, so no sequence can clear the screen,
// move the cursor or set the window title.
class CTerminalText
{
public:
    // C0 controls and DEL as \xHH, C1 controls as \uHHHH, each byte of an
    // invalid UTF-8 sequence as \xHH. Line feeds stay when keepNewlines is set.
    static std::string Escape(const std::string& text, bool keepNewlines = false);
    // An HTML body as readable text: tags dropped (script and style with their
    // content), line breaks for <br> and block elements, "- " for list items,
    // entities decoded, white space collapsed as a browser does, and each
    // link's URL kept after its text as <URL>. The result is not escaped yet.
    static std::string HtmlToText(const std::string& html);
};
