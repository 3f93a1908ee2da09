/*
 * Rebuilds a message body as markup of a fixed spelling in one left-to-right pass of CWriter::Run.
 * Text goes straight to the output with its angle brackets escaped, comments and declarations are
 * dropped, and each tag is read by ReadTag into a Tag and handed to Open or Close. Open checks the
 * element and its attributes against the tables below and the bounds from the header, writes the
 * tag, and pushes its name on a stack of open elements. Close and the implied closes pop that
 * stack and write end tags. Whatever is still open at the end is closed, so every pushed element
 * gets its end tag in order.
 */
#include "CHtmlSanitizer.h"

#include <QList>
#include <QStringView>

#include <algorithm>

namespace
{
// How Open and CloseImplied treat an element. Only ELEM_VOID elements are written without being
// pushed on the stack, so they get no end tag and never count toward the nesting bound.
// ELEM_TABLE_PART elements are written only inside a table that is kept.
enum ElementKind
{
    ELEM_INLINE,
    ELEM_BLOCK,     // closes an open paragraph
    ELEM_CONTAINER, // a paragraph inside it is its own
    ELEM_VOID,
    ELEM_TABLE_PART,
};

struct ElementInfo
{
    const char* name;
    ElementKind kind;
};

// FindElement matches these exactly against the lower-cased tag name. An element not listed is
// dropped, but its text is kept, since Run writes text whatever tags surround it.
constexpr ElementInfo HTML_ELEMENTS[] = {
    {"a", ELEM_INLINE},
    {"abbr", ELEM_INLINE},
    {"acronym", ELEM_INLINE},
    {"address", ELEM_BLOCK},
    {"b", ELEM_INLINE},
    {"big", ELEM_INLINE},
    {"blockquote", ELEM_CONTAINER},
    {"br", ELEM_VOID},
    {"caption", ELEM_TABLE_PART},
    {"center", ELEM_CONTAINER},
    {"cite", ELEM_INLINE},
    {"code", ELEM_INLINE},
    {"dd", ELEM_CONTAINER},
    {"del", ELEM_INLINE},
    {"dfn", ELEM_INLINE},
    {"div", ELEM_CONTAINER},
    {"dl", ELEM_BLOCK},
    {"dt", ELEM_CONTAINER},
    {"em", ELEM_INLINE},
    {"font", ELEM_INLINE},
    {"h1", ELEM_BLOCK},
    {"h2", ELEM_BLOCK},
    {"h3", ELEM_BLOCK},
    {"h4", ELEM_BLOCK},
    {"h5", ELEM_BLOCK},
    {"h6", ELEM_BLOCK},
    {"hr", ELEM_VOID},
    {"i", ELEM_INLINE},
    {"img", ELEM_VOID},
    {"ins", ELEM_INLINE},
    {"kbd", ELEM_INLINE},
    {"li", ELEM_CONTAINER},
    {"nobr", ELEM_INLINE},
    {"ol", ELEM_BLOCK},
    {"p", ELEM_BLOCK},
    {"pre", ELEM_BLOCK},
    {"q", ELEM_INLINE},
    {"s", ELEM_INLINE},
    {"samp", ELEM_INLINE},
    {"small", ELEM_INLINE},
    {"span", ELEM_INLINE},
    {"strike", ELEM_INLINE},
    {"strong", ELEM_INLINE},
    {"sub", ELEM_INLINE},
    {"sup", ELEM_INLINE},
    {"table", ELEM_BLOCK},
    {"tbody", ELEM_TABLE_PART},
    {"td", ELEM_TABLE_PART},
    {"tfoot", ELEM_TABLE_PART},
    {"th", ELEM_TABLE_PART},
    {"thead", ELEM_TABLE_PART},
    {"tr", ELEM_TABLE_PART},
    {"tt", ELEM_INLINE},
    {"u", ELEM_INLINE},
    {"ul", ELEM_BLOCK},
    {"var", ELEM_INLINE},
};

// Elements whose content is not text for the reader: left out whole.
constexpr const char* HTML_SKIPPED[] = {"head", "script", "style", "title", "object", "applet"};

// How AppendAttribute checks a value before writing it. A value that fails its check drops the
// attribute whole rather than being cut. The exception is ATTR_SPAN, which is always rewritten as
// a number.
enum AttributeKind
{
    ATTR_TEXT,   // any text up to the attribute bound
    ATTR_SOURCE, // an address: up to the source bound
    ATTR_LENGTH, // digits, optionally a percentage
    ATTR_SPAN,   // colspan, rowspan
    ATTR_WORD,   // a short word or colour
};

struct AttributeInfo
{
    const char* name;
    AttributeKind kind;
};

// One list serves every element, so an allowed attribute is kept on whichever element carries it.
constexpr AttributeInfo HTML_ATTRIBUTES[] = {
    {"align", ATTR_WORD},    {"alt", ATTR_TEXT},           {"bgcolor", ATTR_WORD},
    {"border", ATTR_LENGTH}, {"cellpadding", ATTR_LENGTH}, {"cellspacing", ATTR_LENGTH},
    {"color", ATTR_WORD},    {"colspan", ATTR_SPAN},       {"dir", ATTR_WORD},
    {"face", ATTR_TEXT},     {"height", ATTR_LENGTH},      {"href", ATTR_SOURCE},
    {"name", ATTR_TEXT},     {"nowrap", ATTR_WORD},        {"rowspan", ATTR_SPAN},
    {"size", ATTR_WORD},     {"src", ATTR_SOURCE},         {"start", ATTR_LENGTH},
    {"style", ATTR_TEXT},    {"title", ATTR_TEXT},         {"type", ATTR_WORD},
    {"valign", ATTR_WORD},   {"width", ATTR_LENGTH},
};

constexpr int HTML_MAX_WORD_CHARS = 32;
// Five digits allow lengths up to 99999. SpanOf and the span case of AppendAttribute also cut the
// text to this many characters before toInt, so "1234567" reads as 12345 and then clamps to
// HTML_MAX_SPAN.
constexpr int HTML_MAX_LENGTH_DIGITS = 5;

// QChar::isSpace counts Unicode blanks such as the no-break space too, so these also separate a
// tag's parts.
bool IsBlank(QChar c)
{
    return c.isSpace();
}

bool IsAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool IsAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

const ElementInfo* FindElement(const QString& name)
{
    for (const ElementInfo& e : HTML_ELEMENTS)
    {
        if (name == QLatin1String(e.name))
            return &e;
    }
    return nullptr;
}

const AttributeInfo* FindAttribute(const QString& name)
{
    for (const AttributeInfo& a : HTML_ATTRIBUTES)
    {
        if (name == QLatin1String(a.name))
            return &a;
    }
    return nullptr;
}

bool IsSkipped(const QString& name)
{
    return std::any_of(std::begin(HTML_SKIPPED), std::end(HTML_SKIPPED),
                       [&](const char* s) { return name == QLatin1String(s); });
}

struct Attribute
{
    QString name;
    QString value;
};

struct Tag
{
    QString name; // lower case
    // Set when a '/' follows the '<'. Close ignores the attributes of such a tag.
    bool closing = false;
    QList<Attribute> attributes;
    qsizetype end = 0; // just past the '>'
};

// Reads the tag that starts at the '<' at pos. False when there is none there
// (the '<' is text) or when it never ends.
bool ReadTag(const QString& s, qsizetype pos, Tag& tag, bool& unterminated)
{
    const qsizetype n = s.size();
    qsizetype k = pos + 1;
    unterminated = false;
    // Blanks are allowed after '<' and after '/', so "< / B >" reads as the end tag of b.
    while (k < n && IsBlank(s[k]))
        ++k;
    if (k < n && s[k] == QLatin1Char('/'))
    {
        tag.closing = true;
        ++k;
        while (k < n && IsBlank(s[k]))
            ++k;
    }
    const qsizetype nameStart = k;
    // A name must begin with an ASCII letter. "a < 3" or "<1>" returns false with unterminated
    // unset, and Run then writes the '<' as text.
    if (k >= n || !IsAsciiLetter(s[k]))
        return false;
    while (k < n && (IsAsciiLetter(s[k]) || IsAsciiDigit(s[k])))
        ++k;
    tag.name = s.mid(nameStart, k - nameStart).toLower();
    for (;;)
    {
        // A '/' between attributes, as in "<br/>", is passed over. A void element needs no
        // self-closing mark, since Open never pushes it.
        while (k < n && (IsBlank(s[k]) || s[k] == QLatin1Char('/')))
            ++k;
        if (k >= n)
        {
            unterminated = true;
            return false;
        }
        if (s[k] == QLatin1Char('>'))
        {
            tag.end = k + 1;
            return true;
        }
        const qsizetype keyStart = k;
        // The key stops at '=', '>', '/' or a blank. It is lower-cased so that FindAttribute
        // matches "HREF" as href.
        while (k < n && !IsBlank(s[k]) && s[k] != QLatin1Char('=') && s[k] != QLatin1Char('>') &&
               s[k] != QLatin1Char('/'))
            ++k;
        Attribute attribute;
        attribute.name = s.mid(keyStart, k - keyStart).toLower();
        // The key is empty only when s[k] is '=', because blanks, '/' and '>' were handled above.
        // That one character is stepped over, and an attribute with no name is never kept.
        if (k == keyStart)
            ++k; // a stray '=': skipped
        while (k < n && IsBlank(s[k]))
            ++k;
        if (k < n && s[k] == QLatin1Char('='))
        {
            ++k;
            while (k < n && IsBlank(s[k]))
                ++k;
            // A quoted value runs to the next matching quote character and may hold '>' or blanks.
            // With no closing quote, the whole tag is unterminated.
            if (k < n && (s[k] == QLatin1Char('"') || s[k] == QLatin1Char('\'')))
            {
                const QChar quote = s[k];
                const qsizetype close = s.indexOf(quote, k + 1);
                if (close < 0)
                {
                    unterminated = true;
                    return false;
                }
                attribute.value = s.mid(k + 1, close - k - 1);
                k = close + 1;
            }
            else
            {
                // An unquoted value stops at a blank or '>', so "width=50>" gives "50" and
                // "href=x/>" gives "x/".
                const qsizetype valueStart = k;
                while (k < n && !IsBlank(s[k]) && s[k] != QLatin1Char('>'))
                    ++k;
                attribute.value = s.mid(valueStart, k - valueStart);
            }
        }
        // An attribute with no '=' keeps an empty value, as a bare "nowrap" does. IsWord then
        // rejects the empty word and AppendAttribute drops it.
        if (!attribute.name.isEmpty())
            tag.attributes.append(attribute);
    }
}

// True for 1 to 32 ASCII letters, digits, '#', '+' or '-', as in "center", "#ff8800" or "+1". A
// value with a blank, ';' or quote inside fails.
bool IsWord(const QString& v)
{
    if (v.isEmpty() || v.size() > HTML_MAX_WORD_CHARS)
        return false;
    return std::all_of(v.begin(), v.end(),
                       [](QChar c)
                       {
                           return IsAsciiLetter(c) || IsAsciiDigit(c) || c == QLatin1Char('#') ||
                                  c == QLatin1Char('+') || c == QLatin1Char('-');
                       });
}

// Accepts up to five digits, optionally followed by one '%'. "100%" has 3 digits and passes; "%",
// "50px" and "123456" fail.
bool IsLength(const QString& v)
{
    qsizetype digits = v.endsWith(QLatin1Char('%')) ? v.size() - 1 : v.size();
    if (digits < 1 || digits > HTML_MAX_LENGTH_DIGITS)
        return false;
    return std::all_of(v.begin(), v.begin() + digits, IsAsciiDigit);
}

// Reads the first attribute of that name the way AppendAttribute writes a span. A missing value, a
// non-number or anything below 1 gives 1, and anything above HTML_MAX_SPAN gives HTML_MAX_SPAN.
// For colspan="40" rowspan="2", Open counts 32 * 2 = 64 grid cells.
int SpanOf(const Tag& tag, const char* name)
{
    for (const Attribute& a : tag.attributes)
    {
        if (a.name == QLatin1String(name))
        {
            bool ok = false;
            int v = a.value.trimmed().left(HTML_MAX_LENGTH_DIGITS).toInt(&ok);
            return ok ? std::clamp(v, 1, HTML_MAX_SPAN) : 1;
        }
    }
    return 1;
}

// Holds only a reference to the body, which must outlive the writer, as it does within Sanitize's
// one statement. Run never resets out, the stack or the counters, so each writer serves one Run.
class CWriter
{
public:
    explicit CWriter(const QString& source) : s(source) { out.reserve(source.size() + 64); }

    QString Run()
    {
        const qsizetype n = s.size();
        qsizetype pos = 0;
        while (pos < n)
        {
            const QChar c = s[pos];
            if (c != QLatin1Char('<'))
            {
                AppendText(c);
                ++pos;
                continue;
            }
            // A comment runs to the first "-->" after its opening. If there is none, the rest of
            // the body is dropped.
            if (QStringView(s).mid(pos + 1, 3) == QLatin1String("!--"))
            {
                const qsizetype end = s.indexOf(QLatin1String("-->"), pos + 4);
                pos = end < 0 ? n : end + 3;
                continue;
            }
            qsizetype k = pos + 1;
            while (k < n && IsBlank(s[k]))
                ++k;
            // Declarations and processing instructions such as "<!DOCTYPE html>" or "<?xml ...?>"
            // are dropped up to the first '>'. If there is no '>', the rest of the body goes.
            if (k < n && (s[k] == QLatin1Char('!') || s[k] == QLatin1Char('?')))
            {
                const qsizetype end = s.indexOf(QLatin1Char('>'), k);
                pos = end < 0 ? n : end + 1;
                continue;
            }
            Tag tag;
            bool unterminated = false;
            if (!ReadTag(s, pos, tag, unterminated))
            {
                if (unterminated)
                {
                    // No later tag can end either: the rest is text.
                    for (; pos < n; ++pos)
                        AppendText(s[pos]);
                    break;
                }
                // Not a tag: the '<' is written escaped, and reading goes on at the next
                // character, which may begin a real tag.
                AppendText(c);
                ++pos;
                continue;
            }
            pos = tag.end;
            // Only opening tags start a skip. A lone end tag such as "</script>" needs nothing,
            // because skipped names are never on the stack, so Close finds nothing to close.
            if (!tag.closing && IsSkipped(tag.name))
            {
                // Left out with its content up to its end tag; without one,
                // only the tag is left out. A search that found no end tag
                // is not repeated: none comes later either.
                if (!unclosed.contains(tag.name))
                {
                    // The end tag is found case-insensitively, so "<SCRIPT>...</Script>" is left
                    // out whole.
                    const qsizetype close =
                        s.indexOf(QLatin1String("</") + tag.name, pos, Qt::CaseInsensitive);
                    const qsizetype end = close < 0 ? -1 : s.indexOf(QLatin1Char('>'), close);
                    if (end >= 0)
                    {
                        pos = end + 1;
                        continue;
                    }
                    unclosed.append(tag.name);
                }
                continue;
            }
            if (tag.closing)
                Close(tag.name);
            else
                Open(tag);
        }
        // Closing what is still open keeps the output balanced even when the body stops in the
        // middle of an element.
        while (!stack.isEmpty())
            Pop();
        return out;
    }

private:
    const QString& s;
    QString out;
    // Names of the open non-void elements written to out, innermost last. Pop writes their end
    // tags in this order.
    QList<QString> stack;
    // Elements written so far, void ones included. Open drops every element once this reaches
    // HTML_MAX_ELEMENTS.
    int elements = 0;
    // Count of tables on the stack. Pop lowers it whenever it closes one.
    int tableDepth = 0;
    // Depth of tables being left out. A table dropped for nesting sets it to 1 and every table
    // opened inside it adds 1, so its end tags pair up in Close and all its rows, cells and inner
    // tables stay out.
    int droppedTables = 0;
    // Sum of colspan times rowspan over every cell written in the whole body, not per table.
    int gridCells = 0;
    QList<QString> unclosed; // elements left out whose end tag never comes

    // Only the angle brackets are escaped, so no text can form a tag in the output. Other
    // characters pass unchanged, so an entity such as "&amp;" in the body reaches the reader as
    // written.
    void AppendText(QChar c)
    {
        if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            out += QLatin1String("&gt;");
        else
            out += c;
    }

    // Writes the end tag of the innermost open element and keeps tableDepth in step with the
    // stack.
    void Pop()
    {
        const QString name = stack.takeLast();
        if (name == QLatin1String("table"))
            --tableDepth;
        out += QLatin1String("</") + name + QLatin1Char('>');
    }

    // Index of the innermost open element named one of names, looking no
    // further out than the first of the boundaries; -1 when none.
    qsizetype FindOpen(std::initializer_list<const char*> names,
                       std::initializer_list<const char*> boundaries) const
    {
        // Example: with the stack ul, li, ul, names {li} and boundaries {ul, ol, table}, the
        // search meets the inner ul first and returns -1. A nested list's first item therefore
        // leaves the outer item open.
        for (qsizetype i = stack.size() - 1; i >= 0; --i)
        {
            for (const char* name : names)
            {
                if (stack[i] == QLatin1String(name))
                    return i;
            }
            for (const char* boundary : boundaries)
            {
                if (stack[i] == QLatin1String(boundary))
                    return -1;
            }
        }
        return -1;
    }

    // Closes the element at index and every element inside it. An index at or past the end pops
    // nothing.
    void PopTo(qsizetype index)
    {
        while (stack.size() > index)
            Pop();
    }

    // What an HTML reader closes by itself when the next element begins, so
    // sloppy lists, paragraphs and tables do not nest ever deeper.
    void CloseImplied(const QString& name, ElementKind kind)
    {
        auto closeOpen = [this](std::initializer_list<const char*> names,
                                std::initializer_list<const char*> boundaries)
        {
            qsizetype i = FindOpen(names, boundaries);
            if (i >= 0)
                PopTo(i);
        };
        // With the stack p, b and a new div, the p is found past the b and both are closed,
        // written as "</b></p>". A p outside the innermost td, li or other boundary stays open.
        if (kind == ELEM_BLOCK || kind == ELEM_CONTAINER || name == QLatin1String("hr"))
            closeOpen({"p"}, {"td", "th", "li", "dd", "dt", "div", "blockquote", "center", "table",
                              "caption"});
        // Siblings close each other only within their own list, definition list, row or table.
        // "<li>a<li>b" thus becomes two items instead of one nested in the other.
        if (name == QLatin1String("li"))
            closeOpen({"li"}, {"ul", "ol", "table"});
        else if (name == QLatin1String("dt") || name == QLatin1String("dd"))
            closeOpen({"dt", "dd"}, {"dl", "table"});
        else if (name == QLatin1String("tr"))
            closeOpen({"tr"}, {"table"});
        else if (name == QLatin1String("td") || name == QLatin1String("th"))
            closeOpen({"td", "th"}, {"tr", "table"});
        else if (name == QLatin1String("thead") || name == QLatin1String("tbody") ||
                 name == QLatin1String("tfoot") || name == QLatin1String("caption"))
            closeOpen({"thead", "tbody", "tfoot", "caption"}, {"table"});
    }

    void Open(const Tag& tag)
    {
        // An unknown element, or any element past HTML_MAX_ELEMENTS, is left out, while the text
        // around it is still written by Run.
        const ElementInfo* info = FindElement(tag.name);
        if (info == nullptr || elements >= HTML_MAX_ELEMENTS)
            return;
        const bool table = tag.name == QLatin1String("table");
        if (info->kind == ELEM_TABLE_PART || table)
        {
            // Parts of a table left out go with it; parts outside any table
            // are left out too.
            if (droppedTables > 0)
            {
                if (table)
                    ++droppedTables;
                return;
            }
            // A table nested too deep is dropped and starts the dropped count, so its rows and
            // cells, and any tables inside it, are dropped too.
            if (table && tableDepth >= HTML_MAX_TABLE_NESTING)
            {
                ++droppedTables;
                return;
            }
            if (!table && tableDepth == 0)
                return;
        }
        // Implied closes come before the depth check. A new li beside an open one at the depth
        // bound first pops its sibling and then fits.
        CloseImplied(tag.name, info->kind);
        // Only elements that would be pushed are held to HTML_MAX_NESTING. A void element at full
        // depth is still written.
        if (info->kind != ELEM_VOID && stack.size() >= HTML_MAX_NESTING)
            return;
        // Cells are counted only when written, so a dropped cell adds nothing. With 3990 cells so
        // far, a colspan="5" rowspan="4" cell (20) is dropped, while a plain cell (1) still fits.
        if (tag.name == QLatin1String("td") || tag.name == QLatin1String("th"))
        {
            const int cells = SpanOf(tag, "colspan") * SpanOf(tag, "rowspan");
            if (gridCells + cells > HTML_MAX_GRID_CELLS)
                return;
            gridCells += cells;
        }
        ++elements;
        out += QLatin1Char('<') + tag.name;
        // Attributes are written in the order read, and each goes through AppendAttribute, which
        // may drop it.
        for (const Attribute& a : tag.attributes)
            AppendAttribute(a);
        out += QLatin1Char('>');
        // A void element is written but never pushed, so it gets no end tag, and an end tag such
        // as "</br>" finds nothing to close.
        if (info->kind == ELEM_VOID)
            return;
        stack.append(tag.name);
        if (table)
            ++tableDepth;
    }

    void AppendAttribute(const Attribute& a)
    {
        // Names come lower-cased from ReadTag, so a known name is written exactly as the table
        // spells it.
        const AttributeInfo* info = FindAttribute(a.name);
        if (info == nullptr)
            return;
        QString value = a.value;
        switch (info->kind)
        {
        case ATTR_TEXT:
            // An overlong text value drops the whole attribute instead of cutting it.
            if (value.size() > HTML_MAX_ATTRIBUTE_CHARS)
                return;
            break;
        case ATTR_SOURCE:
            if (value.size() > HTML_MAX_SOURCE_CHARS)
                return;
            break;
        case ATTR_LENGTH:
            value = value.trimmed();
            if (!IsLength(value))
                return;
            break;
        case ATTR_SPAN:
        {
            bool ok = false;
            int v = value.trimmed().left(HTML_MAX_LENGTH_DIGITS).toInt(&ok);
            // A span is never dropped: it becomes a number from 1 to HTML_MAX_SPAN, so "0" and
            // "abc" both become 1.
            value = QString::number(ok ? std::clamp(v, 1, HTML_MAX_SPAN) : 1);
            break;
        }
        case ATTR_WORD:
            value = value.trimmed();
            if (!IsWord(value))
                return;
            break;
        }
        // The value is written between double quotes, so a '"' inside it, possible in a
        // single-quoted value, becomes "&quot;" and cannot end the value early.
        value.replace(QLatin1Char('"'), QLatin1String("&quot;"));
        out += QLatin1Char(' ') + a.name + QLatin1String("=\"") + value + QLatin1Char('"');
    }

    void Close(const QString& name)
    {
        // The end of a dropped table only lowers the dropped count. It writes nothing and closes
        // nothing that is open.
        if (name == QLatin1String("table") && droppedTables > 0)
        {
            --droppedTables;
            return;
        }
        // Closing an outer element also closes those inside it, so "<b><i>x</b>" is written as
        // "<b><i>x</i></b>". An end tag with no open element of its name writes nothing.
        for (qsizetype i = stack.size() - 1; i >= 0; --i)
        {
            if (stack[i] == name)
            {
                PopTo(i);
                return;
            }
            // A table's end never closes what is open outside it.
            if (stack[i] == QLatin1String("table"))
                return;
        }
    }
};
} // namespace

// The body outlives the writer here, because both live only within this one statement.
QString CHtmlSanitizer::Sanitize(const QString& body)
{
    return CWriter(body).Run();
}
