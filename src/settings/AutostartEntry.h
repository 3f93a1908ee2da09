#pragma once

#include <string>

// The entry that starts the client when the user logs on.
class AutostartEntry
{
public:
    virtual ~AutostartEntry() = default;

    // Creates or replaces the entry so that it starts executablePath.
    virtual bool Enable(const std::string& executablePath) = 0;
    // Removes the entry; an absent entry is no error.
    virtual bool Disable() = 0;
};
