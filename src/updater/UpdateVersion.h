#pragma once

#include <cstdint>
#include <string>

// The version the client hands over on the command line.
struct UpdateVersion
{
    int32_t Major = 0;
    int32_t Minor = 0;
    int32_t Patch = 0;
    bool Valid = false;
};

// Accepts only the canonical "%d.%d.%d" form: the numbers are read as strtol
// reads them (base 10, clamped to 32 bits) and the text must equal their
// formatted form exactly. On failure the version is left as it was.
bool ParseVersion(const std::string& text, UpdateVersion& version);
std::string FormatVersion(const UpdateVersion& version);
