#include "CMessageContent.h"

#include "Utf8ToDisplay.h"

#include <QStringView>

namespace
{
// Elements that hold no content or that the HTML reader closes by itself when
// the next one begins; they add no nesting.
bool IsFlatElement(QStringView name)
{
    static const char* const flat[] = {
        "area",  "base",  "br",    "col",  "colgroup", "dd",     "dt",    "embed", "hr",
        "img",   "input", "li",    "link", "meta",     "option", "p",     "param", "source",
        "tbody", "td",    "tfoot", "th",   "thead",    "tr",     "track", "wbr",   "!doctype"};
    for (const char* f : flat)
    {
        if (name.compare(QLatin1String(f), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool IsNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('!') || c == QLatin1Char('-') ||
           c == QLatin1Char(':');
}
} // namespace

QString CMessageContent::ForField(const std::string& utf8, qsizetype maxChars)
{
    // Cut the bytes first (four per character at most), so a huge string is
    // never decoded whole.
    size_t maxBytes = static_cast<size_t>(maxChars) * 4;
    QString text = Utf8ToDisplay(utf8.size() > maxBytes ? utf8.substr(0, maxBytes) : utf8);
    text = CutAtCharacter(text, maxChars);
    for (QChar& c : text)
    {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return text;
}

bool CMessageContent::IsRenderableHtml(const QString& html)
{
    if (html.size() > MSGDLG_MAX_BODY_CHARS)
        return false;
    int depth = 0;
    int tableDepth = 0;
    int cells = 0;
    const qsizetype n = html.size();
    for (qsizetype i = 0; i < n; ++i)
    {
        if (html[i] != QLatin1Char('<'))
            continue;
        if (QStringView(html).mid(i, 4) == QLatin1String("<!--"))
        {
            qsizetype end = html.indexOf(QLatin1String("-->"), i + 4);
            if (end < 0)
                break;
            i = end + 2;
            continue;
        }
        qsizetype j = i + 1;
        bool closing = j < n && html[j] == QLatin1Char('/');
        if (closing)
            ++j;
        qsizetype nameStart = j;
        while (j < n && IsNameChar(html[j]))
            ++j;
        if (j == nameStart)
            continue; // a lone '<' is text
        QStringView name = QStringView(html).mid(nameStart, j - nameStart);
        qsizetype end = html.indexOf(QLatin1Char('>'), j);
        bool table = name.compare(QLatin1String("table"), Qt::CaseInsensitive) == 0;
        if (closing)
        {
            if (!IsFlatElement(name) && depth > 0)
                --depth;
            if (table && tableDepth > 0)
                --tableDepth;
        }
        else
        {
            if (name.compare(QLatin1String("td"), Qt::CaseInsensitive) == 0 ||
                name.compare(QLatin1String("th"), Qt::CaseInsensitive) == 0)
            {
                if (++cells > MSGDLG_MAX_TABLE_CELLS)
                    return false;
            }
            if (!IsFlatElement(name) && ++depth > MSGDLG_MAX_NESTING)
                return false;
            if (table && ++tableDepth > MSGDLG_MAX_TABLE_NESTING)
                return false;
        }
        if (end < 0)
            break;
        i = end;
    }
    return true;
}

QString CMessageContent::PlainFallback(const QString& html)
{
    return CutAtCharacter(html, MSGDLG_MAX_BODY_CHARS);
}

bool CMessageContent::IsOpenableLink(const QUrl& url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme();
    if (scheme.compare(QLatin1String("mailto"), Qt::CaseInsensitive) == 0)
        return !url.path().isEmpty();
    bool web = scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 ||
               scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    return web && !url.host().isEmpty();
}

bool CMessageContent::IsLoadableResource(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("data"), Qt::CaseInsensitive) == 0;
}

bool CMessageContent::DecodeDataUrl(const QUrl& url, QByteArray& payload)
{
    if (!IsLoadableResource(url))
        return false;
    const QByteArray encoded = url.toEncoded(QUrl::RemoveScheme);
    const qsizetype comma = encoded.indexOf(',');
    if (comma < 0)
        return false;
    const QByteArray meta = encoded.left(comma).toLower();
    const QByteArray data = QByteArray::fromPercentEncoding(encoded.mid(comma + 1));
    if (!meta.endsWith(";base64"))
    {
        payload = data;
        return true;
    }
    auto result =
        QByteArray::fromBase64Encoding(data.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    payload = *result;
    return true;
}
