/*
 * Decodes the server's UTF-8 for display, and cuts text to a limit without splitting a surrogate
 * pair.
 */
#include "Utf8ToDisplay.h"

QString Utf8ToDisplay(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString CutAtCharacter(const QString& text, qsizetype maxChars)
{
    if (maxChars <= 0)
        return QString();
    if (text.size() <= maxChars)
        return text;
    qsizetype n = maxChars;
    // A cut inside a pair drops its high half too.
    if (text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n);
}
