/*
 * Lists the languages on offer by scanning each folder for files named DATA_STRINGS_PREFIX, a
 * suffix and DATA_STRINGS_SUFFIX, keeping only regular files. The suffixes are then sorted and
 * deduplicated, and FindPrefix searches that sorted list for typed text.
 */
#include "CLanguageList.h"

#include "DataFileLocator.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace
{
char Lower(char c)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Orders names ignoring case and breaks ties between names that differ only in case by byte order.
// "EN" thus comes before "en", and identical names end up side by side for std::unique.
bool LessIgnoringCase(const std::string& a, const std::string& b)
{
    bool less = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                             [](char x, char y) { return Lower(x) < Lower(y); });
    bool greater = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(),
                                                [](char x, char y) { return Lower(x) < Lower(y); });
    return less || (!greater && a < b); // a stable order for names that differ in case only
}

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
} // namespace

std::vector<std::string> CLanguageList::Collect(const std::vector<std::string>& folders)
{
    const std::string prefix = DATA_STRINGS_PREFIX;
    const std::string suffix = DATA_STRINGS_SUFFIX;
    std::vector<std::string> found;
    for (const std::string& folder : folders)
    {
        if (folder.empty())
            continue;
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr)
            continue;
        while (const dirent* entry = readdir(dir))
        {
            std::string name = entry->d_name;
            // A name no longer than prefix and suffix together would have an empty suffix, so it
            // is skipped.
            if (name.size() <= prefix.size() + suffix.size() ||
                name.compare(0, prefix.size(), prefix) != 0 || !EndsWith(name, suffix))
                continue;
            // Plain files only (a link to one counts), as the strings loader opens them.
            struct stat st;
            if (stat((folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            found.push_back(
                name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end(), LessIgnoringCase);
    // Removes a language found in several folders. Only exact duplicates go, so "EN" and "en" both
    // stay.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

int CLanguageList::FindPrefix(const std::vector<std::string>& entries, const std::string& text)
{
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const std::string& e = entries[i];
        // An empty text matches the first entry.
        if (e.size() >= text.size() &&
            std::equal(text.begin(), text.end(), e.begin(),
                       [](char x, char y) { return Lower(x) == Lower(y); }))
            return static_cast<int>(i);
    }
    return -1;
}
