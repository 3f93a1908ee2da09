/*
 * Turns server strings into what the messages window shows, and decides which links and embedded
 * resources it may use.
 */
#include "CMessageContent.h"

#include "CMessageDocument.h"
#include "Utf8ToDisplay.h"

QString CMessageContent::ForField(const std::string& utf8, qsizetype maxChars)
{
    // Cut the bytes first (four per character at most), so a huge string is
    // never decoded whole.
    size_t maxBytes = static_cast<size_t>(maxChars) * 4;
    // Example: for the date field's 256 characters, at most 1024 bytes are decoded, and the text
    // is then cut to 256 characters.
    QString text = Utf8ToDisplay(utf8.size() > maxBytes ? utf8.substr(0, maxBytes) : utf8);
    text = CutAtCharacter(text, maxChars);
    for (QChar& c : text)
    {
        // Tabs and newlines are Other_Control, so a subject spread over several lines shows on
        // one.
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return text;
}

bool CMessageContent::IsRenderableHtml(const QString& html)
{
    CMessageDocument document;
    return document.SetHtmlBody(html);
}

QString CMessageContent::PlainFallback(const QString& html)
{
    return CutAtCharacter(html, MSGDLG_MAX_PLAIN_CHARS);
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

bool CMessageContent::DecodeDataUrl(const QUrl& url, QByteArray& payload, QByteArray* mediaType)
{
    if (!IsLoadableResource(url))
        return false;
    // Without the scheme, the encoded form reads "type;base64,payload". The media type is the part
    // before the first ';', lower-cased and percent-decoded, so "data:,hi" gives an empty type and
    // the bytes "hi".
    const QByteArray encoded = url.toEncoded(QUrl::RemoveScheme);
    const qsizetype comma = encoded.indexOf(',');
    if (comma < 0)
        return false;
    const QByteArray meta = encoded.left(comma).toLower();
    if (mediaType != nullptr)
    {
        const qsizetype semicolon = meta.indexOf(';');
        *mediaType = QByteArray::fromPercentEncoding(semicolon < 0 ? meta : meta.left(semicolon));
    }
    const QByteArray data = QByteArray::fromPercentEncoding(encoded.mid(comma + 1));
    if (!meta.endsWith(";base64"))
    {
        payload = data;
        return true;
    }
    // A payload with any character outside Base64 makes the whole URL fail instead of decoding in
    // part.
    auto result =
        QByteArray::fromBase64Encoding(data.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    payload = *result;
    return true;
}
