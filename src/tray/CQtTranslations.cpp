/*
 * Installs Qt's own qtbase catalogue for the program's language suffix, replacing the one a
 * previous call installed. A static QPointer remembers that translator between calls, so a
 * language change removes the old catalogue first. An unmapped suffix or a catalogue that fails to
 * load leaves no Qt translation installed.
 */
#include "CQtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include <cctype>

namespace
{
struct LanguageMapping
{
    const char* suffix;
    const char* qtLocale;
};

// Strings-file suffixes with a catalogue of Qt's own.
constexpr LanguageMapping QTTR_LANGUAGES[] = {
    {"rus", "ru"},
    {"ukr", "uk"},
};
} // namespace

std::string CQtTranslations::QtLocaleFor(const std::string& languageSuffix)
{
    // Lowercased so "RUS" matches the table's "rus".
    std::string lower;
    for (char c : languageSuffix)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const LanguageMapping& m : QTTR_LANGUAGES)
    {
        if (lower == m.suffix)
            return m.qtLocale;
    }
    return {};
}

void CQtTranslations::Install(const std::string& languageSuffix)
{
    // A QPointer turns null if the translator is destroyed elsewhere, so a stale pointer is
    // neither removed nor deleted.
    static QPointer<QTranslator> installed;
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return;
    // Removed before the lookup, so switching to English drops the earlier catalogue.
    if (!installed.isNull())
    {
        QCoreApplication::removeTranslator(installed);
        delete installed.data();
    }
    std::string locale = QtLocaleFor(languageSuffix);
    if (locale.empty())
        return;
    // Parented to the application, so a translator that is never replaced is freed with it.
    auto* translator = new QTranslator(app);
    // Looks in Qt's translations folder, e.g. "ru" loads "qtbase_ru"; a failed load deletes the
    // translator and installs nothing.
    if (!translator->load(QStringLiteral("qtbase_") + QString::fromStdString(locale),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    {
        delete translator;
        return;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
}
