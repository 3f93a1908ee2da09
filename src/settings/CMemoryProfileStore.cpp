/*
 * Keeps profile values in one map keyed by section and value name, each value an integer or a
 * string. Reads fall back to the caller's default when the key is absent, and every write replaces
 * whatever was there, including its type.
 */
#include "CMemoryProfileStore.h"

int32_t CMemoryProfileStore::GetProfileInt(const std::string& section, const std::string& valueName,
                                           int32_t defaultValue)
{
    auto it = values.find({section, valueName});
    if (it == values.end())
        return defaultValue;
    if (const int32_t* v = std::get_if<int32_t>(&it->second))
        return *v;
    return defaultValue; // a string where a number is expected reads as absent
}

std::string CMemoryProfileStore::GetProfileString(const std::string& section,
                                                  const std::string& valueName,
                                                  const std::string& defaultValue)
{
    auto it = values.find({section, valueName});
    if (it == values.end())
        return defaultValue;
    if (const std::string* v = std::get_if<std::string>(&it->second))
        return *v;
    // An integer stored under the key comes back as its decimal text, so 42 reads as "42".
    return std::to_string(std::get<int32_t>(it->second));
}

bool CMemoryProfileStore::WriteProfileInt(const std::string& section, const std::string& valueName,
                                          int32_t value)
{
    // operator[] inserts the key when it is absent. Writing an int over a string turns the value
    // into an int, and a write in memory always returns true.
    values[{section, valueName}] = value;
    return true;
}

bool CMemoryProfileStore::WriteProfileString(const std::string& section,
                                             const std::string& valueName, const std::string& value)
{
    values[{section, valueName}] = value;
    return true;
}

bool CMemoryProfileStore::HasValue(const std::string& section, const std::string& valueName) const
{
    return values.count({section, valueName}) != 0;
}

void CMemoryProfileStore::Remove(const std::string& section, const std::string& valueName)
{
    values.erase({section, valueName});
}

// Deleting an absent value is no error, so this always returns true.
bool CMemoryProfileStore::DeleteProfileValue(const std::string& section,
                                             const std::string& valueName)
{
    Remove(section, valueName);
    return true;
}
