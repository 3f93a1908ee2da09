#pragma once

#include <string>

// Qt's own translations for the chosen language, so the texts that Qt draws
// (message box and button box buttons, the standard context menu) read in
// that language too. Debian ships them in qt6-translations-l10n.
class CQtTranslations
{
public:
    // Call once the application object exists. Does nothing for English or
    // for a language Qt has no catalogue for.
    static void Install(const std::string& languageSuffix);

    // Qt's locale name for a strings-file suffix ("rus" -> "ru"); empty when
    // none applies.
    static std::string QtLocaleFor(const std::string& languageSuffix);
};
