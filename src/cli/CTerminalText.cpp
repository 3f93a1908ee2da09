/*
 * Turns server strings into what the terminal shows. Escape walks the input one UTF-8 sequence at
 * a time with DecodeUtf8 and replaces control characters and invalid bytes with visible escapes.
 * HtmlToText scans HTML once, sending comments, tags (read by ParseTag into a Tag), entities (read
 * by DecodeEntity, which writes through AppendUtf8) and plain characters to their own steps. All
 * output goes through a TextBuilder, which holds white space back and counts trailing line feeds,
 * so breaks from nested blocks merge instead of adding up. HtmlToText's result still needs Escape
 * before it is printed.
 */
#include "CTerminalText.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string_view>

namespace
{
constexpr uint32_t TEXT_REPLACEMENT = 0xFFFD;
// The distance from '&' to ';' must not exceed this, so an unterminated '&' cannot make
// DecodeEntity take a long stretch of text as a name; longer candidates stay literal text.
constexpr size_t TEXT_MAX_ENTITY = 32; // longest "&...;" taken for an entity

// The formats used here produce at most six characters, well inside the buffer.
std::string Hex(const char* format, unsigned value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t DecodeUtf8(const std::string& s, size_t i, uint32_t& cp)
{
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    uint32_t min = 0;
    // ASCII is a single byte and needs no further checks.
    if (b0 < 0x80)
    {
        cp = b0;
        return 1;
    }
    // The lead byte fixes the length and keeps its payload bits; min is the smallest code point
    // that needs this length, so an overlong form such as C0 80 (decoding to 0, below 0x80) is
    // rejected at the final check.
    if ((b0 & 0xE0) == 0xC0)
    {
        n = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    }
    else if ((b0 & 0xF0) == 0xE0)
    {
        n = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    }
    else if ((b0 & 0xF8) == 0xF0)
    {
        n = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    }
    else
        return 0;
    // A sequence cut off by the end of the string is invalid rather than read past the end.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k)
    {
        const auto b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Surrogates and values above 0x10FFFF are also refused; F4 90 80 80 decodes to 0x110000 and
    // returns 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void AppendUtf8(std::string& out, uint32_t cp)
{
    // Zero, surrogates and out-of-range values become U+FFFD, so an entity such as &#0; never puts
    // a NUL byte into the text.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = TEXT_REPLACEMENT;
    // Shortest form for each range; for example 0x20AC gives E2 82 AC.
    if (cp < 0x80)
        out += static_cast<char>(cp);
    else if (cp < 0x800)
    {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

const std::map<std::string_view, uint32_t>& NamedEntities()
{
    // Built once on first use; the keys point at string literals and so stay valid. Lookup is
    // case-sensitive, so "&AMP;" stays as written.
    static const std::map<std::string_view, uint32_t> names = {
        {"amp", '&'},       {"lt", '<'},       {"gt", '>'},       {"quot", '"'},
        {"apos", '\''},     {"nbsp", ' '},     {"copy", 0xA9},    {"reg", 0xAE},
        {"laquo", 0xAB},    {"raquo", 0xBB},   {"ndash", 0x2013}, {"mdash", 0x2014},
        {"hellip", 0x2026}, {"euro", 0x20AC},  {"deg", 0xB0},     {"times", 0xD7},
        {"lsquo", 0x2018},  {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D},
        {"bull", 0x2022},   {"middot", 0xB7},  {"shy", 0xAD},
    };
    return names;
}

// Decodes the entity at html[i] ('&'); returns the characters consumed, 0 when
// it is not one (the '&' is then kept as it is).
size_t DecodeEntity(const std::string& html, size_t i, std::string& out)
{
    // For "&amp;" at i=0, end is 4, the name is "amp", and 5 characters are consumed.
    const size_t end = html.find(';', i + 1);
    if (end == std::string::npos || end - i > TEXT_MAX_ENTITY)
        return 0;
    const std::string name = html.substr(i + 1, end - i - 1);
    // For "&#x41;" the name is "#x41", the digits "41" give 0x41, and 6 characters are consumed;
    // "&#;" and "&#x;" have no digits and stay literal.
    if (name.size() >= 2 && name[0] == '#')
    {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string digits = name.substr(hex ? 2 : 1);
        if (digits.empty())
            return 0;
        uint32_t cp = 0;
        for (char c : digits)
        {
            const int d =
                hex ? (std::isxdigit(static_cast<unsigned char>(c))
                           ? (std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10))
                           : -1)
                    : (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : -1);
            if (d < 0)
                return 0;
            cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
            // Clamping keeps a long digit run from wrapping the uint32 back into range; AppendUtf8
            // then writes U+FFFD.
            if (cp > 0x10FFFF)
                cp = 0x110000; // stays out of range, whatever follows
        }
        AppendUtf8(out, cp);
        return end - i + 1;
    }
    const auto found = NamedEntities().find(name);
    if (found == NamedEntities().end())
        return 0;
    // The entity is still consumed, so the soft hyphen disappears from the text.
    if (found->second != 0xAD) // a soft hyphen shows nothing
        AppendUtf8(out, found->second);
    return end - i + 1;
}

// Filled by ParseTag. href is set only when the tag carries that attribute.
struct Tag
{
    std::string name; // lower case, without '/'
    bool closing = false;
    std::string href;
};

// Parses the tag starting at html[i] ('<'); returns the index after '>'.
size_t ParseTag(const std::string& html, size_t i, Tag& tag)
{
    size_t j = i + 1;
    if (j < html.size() && html[j] == '/')
    {
        tag.closing = true;
        ++j;
    }
    // Only letters and digits make the name, so "<!doctype ...>" and "<?xml ...?>" get an empty
    // name and match no case in HtmlToText.
    while (j < html.size() && (std::isalnum(static_cast<unsigned char>(html[j])) != 0))
        tag.name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[j++])));
    // Attributes, honouring quotes so a '>' inside one does not end the tag.
    while (j < html.size() && html[j] != '>')
    {
        // Skipping '/' lets self-closing forms such as "<br/>" parse like "<br>".
        if (std::isspace(static_cast<unsigned char>(html[j])) != 0 || html[j] == '/')
        {
            ++j;
            continue;
        }
        std::string attr;
        // An attribute without '=' gets an empty value.
        while (j < html.size() && html[j] != '=' && html[j] != '>' &&
               std::isspace(static_cast<unsigned char>(html[j])) == 0)
            attr += static_cast<char>(std::tolower(static_cast<unsigned char>(html[j++])));
        std::string value;
        if (j < html.size() && html[j] == '=')
        {
            ++j;
            if (j < html.size() && (html[j] == '"' || html[j] == '\''))
            {
                const char quote = html[j++];
                while (j < html.size() && html[j] != quote)
                    value += html[j++];
                if (j < html.size())
                    ++j;
            }
            else
            {
                while (j < html.size() && html[j] != '>' &&
                       std::isspace(static_cast<unsigned char>(html[j])) == 0)
                    value += html[j++];
            }
        }
        if (attr == "href")
        {
            std::string decoded;
            for (size_t k = 0; k < value.size();)
            {
                // Entities in the URL are decoded, so "a?x=1&amp;y=2" is printed with a plain '&';
                // an '&' that is not an entity is copied as it is.
                const size_t used = value[k] == '&' ? DecodeEntity(value, k, decoded) : 0;
                if (used == 0)
                    decoded += value[k++];
                else
                    k += used;
            }
            tag.href = decoded;
        }
    }
    // A tag never closed by '>' takes the rest of the input.
    return j < html.size() ? j + 1 : j;
}

bool IsBlock(const std::string& name)
{
    static const char* const blocks[] = {
        "div", "table", "tr", "ul",      "ol",      "pre",    "hr",     "blockquote", "center",
        "dl",  "dt",    "dd", "section", "article", "header", "footer", "address"};
    for (const char* b : blocks)
        if (name == b)
            return true;
    return false;
}

bool IsParagraph(const std::string& name)
{
    // Matches p and h1 to h6.
    return name == "p" || (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6');
}

// Builds the text with HTML's white-space rules: runs of space collapse to
// one, and line breaks are only the ones the markup asks for.
class TextBuilder
{
public:
    // HtmlToText reads this directly to find a link's text.
    std::string out;
    // Set by HtmlToText between <pre> and </pre>; white space is then copied as it is.
    bool pre = false;

    void Text(char c)
    {
        if (!pre && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'))
        {
            // The space is only remembered, and only when it would not start the text or a line;
            // FlushSpace writes it before the next visible character, so trailing spaces are never
            // written.
            pendingSpace = !out.empty() && out.back() != '\n';
            return;
        }
        FlushSpace();
        out += c;
    }
    void Chars(const std::string& s)
    {
        for (char c : s)
            Text(c);
    }
    void LineBreak()
    {
        // Unlike Break, each call adds a line feed, so "<br><br>" gives a blank line.
        pendingSpace = false;
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        if (!out.empty())
            out += '\n';
    }
    void Break(size_t newlines)
    {
        pendingSpace = false;
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        if (out.empty())
            return;
        // Counts the line feeds already at the end and adds only the missing ones: "a\n" with
        // Break(2) becomes "a\n\n", and a following Break(1) adds nothing.
        size_t have = 0;
        for (auto it = out.rbegin(); it != out.rend() && *it == '\n'; ++it)
            ++have;
        while (have++ < newlines)
            out += '\n';
    }
    void FlushSpace()
    {
        if (pendingSpace)
            out += ' ';
        pendingSpace = false;
    }
    std::string Finish()
    {
        // Break(0) drops the pending space and trailing spaces without adding anything.
        Break(0);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }

private:
    bool pendingSpace = false;
};
} // namespace

std::string CTerminalText::Escape(const std::string& text, bool keepNewlines)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();)
    {
        uint32_t cp = 0;
        const size_t n = DecodeUtf8(text, i, cp);
        // One byte is escaped and decoding restarts at the next byte, so C3 followed by '('
        // becomes "\xC3(".
        if (n == 0)
        {
            out += Hex("\\x%02X", static_cast<uint8_t>(text[i]));
            ++i;
            continue;
        }
        // Without keepNewlines, a line feed falls into the next branch and shows as "\x0A".
        if (cp == '\n' && keepNewlines)
            out += '\n';
        else if (cp < 0x20 || cp == 0x7F)
            out += Hex("\\x%02X", cp);
        else if (cp >= 0x80 && cp <= 0x9F)
            out += Hex("\\u%04X", cp);
        else
            out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string CTerminalText::HtmlToText(const std::string& html)
{
    TextBuilder text;
    std::string linkUrl;
    size_t linkStart = 0;
    std::string skipUntil; // the closing tag that ends script or style content
    for (size_t i = 0; i < html.size();)
    {
        // Comments are removed wherever they start, including inside skipped content, up to "-->"
        // or to the end of the input.
        if (html.compare(i, 4, "<!--") == 0)
        {
            const size_t end = html.find("-->", i + 4);
            i = end == std::string::npos ? html.size() : end + 3;
            continue;
        }
        // A '<' not followed by a letter, '/', '!' or '?' is text, so "a < b" keeps its '<'.
        if (html[i] == '<' && i + 1 < html.size() &&
            (std::isalpha(static_cast<unsigned char>(html[i + 1])) != 0 || html[i + 1] == '/' ||
             html[i + 1] == '!' || html[i + 1] == '?'))
        {
            Tag tag;
            i = ParseTag(html, i, tag);
            // While content is being skipped, every tag is parsed and dropped until the matching
            // closing tag.
            if (!skipUntil.empty())
            {
                if (tag.closing && tag.name == skipUntil)
                    skipUntil.clear();
                continue;
            }
            const std::string& n = tag.name;
            if (!tag.closing && (n == "script" || n == "style" || n == "head" || n == "title"))
                skipUntil = n;
            else if (n == "br")
                text.LineBreak();
            else if (IsParagraph(n))
                text.Break(2);
            else if (n == "li" && !tag.closing)
            {
                text.Break(1);
                text.Chars("- ");
            }
            else if (n == "li" || IsBlock(n))
                text.Break(1);
            else if ((n == "td" || n == "th") && !tag.closing)
                text.Text(' ');
            else if (n == "a" && !tag.closing)
            {
                linkUrl = tag.href;
                // Marks where the link's text begins in the output.
                linkStart = text.out.size();
            }
            else if (n == "a" && tag.closing && !linkUrl.empty())
            {
                // The URL is kept beside the text, unless the text is the URL.
                std::string shown = text.out.substr(std::min(linkStart, text.out.size()));
                while (!shown.empty() && (shown.front() == ' ' || shown.front() == '\n'))
                    shown.erase(shown.begin());
                if (shown != linkUrl)
                {
                    text.Text(' ');
                    text.Chars("<" + linkUrl + ">");
                }
                linkUrl.clear();
            }
            // Handled after the chain, so <pre> first gets its line break as a block and then
            // switches the mode.
            if (n == "pre")
                text.pre = !tag.closing;
            continue;
        }
        // Characters inside script, style, head or title are dropped.
        if (!skipUntil.empty())
        {
            ++i;
            continue;
        }
        // When DecodeEntity returns 0, the '&' falls through and is kept as text.
        if (html[i] == '&')
        {
            std::string decoded;
            const size_t used = DecodeEntity(html, i, decoded);
            if (used != 0)
            {
                text.Chars(decoded);
                i += used;
                continue;
            }
        }
        text.Text(html[i]);
        ++i;
    }
    return text.Finish();
}
