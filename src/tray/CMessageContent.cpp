#include "CMessageContent.h"

#include "Utf8ToDisplay.h"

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
