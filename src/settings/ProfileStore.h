#pragma once

#include <cstdint>
#include <string>

// The four per-user profile operations the settings record is persisted through.
// A value that is absent reads as the default the caller passes.
class ProfileStore
{
public:
    virtual ~ProfileStore() = default;

    virtual int32_t GetProfileInt(const std::string& section, const std::string& valueName,
                                  int32_t defaultValue) = 0;
    virtual std::string GetProfileString(const std::string& section, const std::string& valueName,
                                         const std::string& defaultValue) = 0;
    virtual bool WriteProfileInt(const std::string& section, const std::string& valueName,
                                 int32_t value) = 0;
    virtual bool WriteProfileString(const std::string& section, const std::string& valueName,
                                    const std::string& value) = 0;
    // Removes a value, so it reads as absent; true when the profile no longer
    // holds it.
    virtual bool DeleteProfileValue(const std::string& section, const std::string& valueName) = 0;
    // Picks up what another program wrote since the last read; a store that
    // nothing else shares has nothing to do.
    virtual void Reload() {}
};
