#pragma once

#include <string>
#include <vector>

// The languages the settings dialog offers: the suffixes of the strings files
// ("language_" + suffix + ".msd") found in the given folders.
class CLanguageList
{
public:
    // Suffixes of the regular files in the folders (each ending in '/'; empty
    // ones skipped), without duplicates, sorted ignoring case as the list
    // control sorts. A file with an empty suffix is left out: it cannot be
    // chosen as a language.
    static std::vector<std::string> Collect(const std::vector<std::string>& folders);

    // Index of the first entry that begins with text, ignoring case; -1 when
    // none does.
    static int FindPrefix(const std::vector<std::string>& entries, const std::string& text);
};
