#pragma once

#include "ProfileStore.h"

#include <map>
#include <string>
#include <utility>
#include <variant>

// A profile held in memory: integers and strings keep their type, as in the
// registry. Used by tests and by tools that must not touch the user's profile.
class CMemoryProfileStore : public ProfileStore
{
public:
    using Key = std::pair<std::string, std::string>; // section, value name
    using Value = std::variant<int32_t, std::string>;

    std::map<Key, Value> values;

    int32_t GetProfileInt(const std::string& section, const std::string& valueName,
                          int32_t defaultValue) override;
    std::string GetProfileString(const std::string& section, const std::string& valueName,
                                 const std::string& defaultValue) override;
    bool WriteProfileInt(const std::string& section, const std::string& valueName,
                         int32_t value) override;
    bool WriteProfileString(const std::string& section, const std::string& valueName,
                            const std::string& value) override;
    bool DeleteProfileValue(const std::string& section, const std::string& valueName) override;

    bool HasValue(const std::string& section, const std::string& valueName) const;
    void Remove(const std::string& section, const std::string& valueName);
};
