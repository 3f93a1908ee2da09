// Server strings on their way to a terminal.
#include "CTerminalText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Escape leaves printable ASCII and well-formed UTF-8 unchanged. Every control byte, DEL, and each
// byte of invalid UTF-8 becomes \x followed by two uppercase hex digits.
TEST(TerminalText, ControlCharactersAndBrokenUtf8AreEscaped)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    // A C1 control encoded as valid UTF-8 is written as its code point, while the same value as a
    // lone byte is escaped as one invalid byte. Truncated and overlong sequences are escaped byte
    // by byte, and an embedded NUL is kept in the input through the explicit length 5.
    const std::vector<Case> cases = {
        {"plain text", "plain text"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {"tab\there\r\nnext", "tab\\x09here\\x0D\\x0Anext"},
        {"del\x7f", "del\\x7F"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u009B31m"},                     // CSI as a UTF-8 C1 control
        {"lone \x9b byte", "lone \\x9B byte"}, // not UTF-8 at all
        {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
         "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {"\xe2\x82\xac 5", "\xe2\x82\xac 5"}, // the euro sign stays
        {"cut \xe2\x82", "cut \\xE2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CTerminalText::Escape(c.in), c.out) << c.in;
    }
    // With the second argument true, newlines pass through while all other controls are still
    // escaped.
    EXPECT_EQ(CTerminalText::Escape("a\nb\x1b", true), "a\nb\\x1B");
}

TEST(TerminalText, HtmlBodiesReadAsText)
{
    struct Case
    {
        const char* html;
        const char* text;
    };
    // Whitespace collapses outside pre. Paragraphs give a blank line, br gives one newline, list
    // items get a dash, and table cells are joined by a space with rows split by a newline. A link
    // shows its href after its text unless the two are equal. &nbsp; becomes a plain space, while
    // unknown entities and bare angle brackets stay. style, script and comments vanish.
    const std::vector<Case> cases = {
        {"<p>Hello,\n   world</p><p>Second</p>", "Hello, world\n\nSecond"},
        {"one<br>two<br/><br />four", "one\ntwo\n\nfour"},
        {"<ul><li>a</li><li>b</li></ul>after", "- a\n- b\nafter"},
        {"Fish &amp; chips &lt;3 &quot;x&quot; &#8364;&#x41;&nbsp;&copy; &unknown; & so",
         "Fish & chips <3 \"x\" \xe2\x82\xac"
         "A \xc2\xa9 &unknown; & so"},
        {"<a href=\"https://cab.example/?a=1&amp;b=2\">cabinet</a>",
         "cabinet <https://cab.example/?a=1&b=2>"},
        {"<a href='https://x.example'>https://x.example</a>", "https://x.example"},
        {"<style>p { color: red }</style><script>alert(1)</script>shown", "shown"},
        {"<!-- hidden -->A<B>b</B>c", "Abc"},
        {"<pre>keep\n  this</pre>", "keep\n  this"},
        {"<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>", "1 2\n3"},
        {"a < b and c > d", "a < b and c > d"},
        {"&#0;&#xD800;&#99999999;", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CTerminalText::HtmlToText(c.html), c.text) << c.html;
    }
    // An escape sent as an entity is still escaped on its way out.
    EXPECT_EQ(CTerminalText::Escape(CTerminalText::HtmlToText("x&#27;[2J")), "x\\x1B[2J");
}
