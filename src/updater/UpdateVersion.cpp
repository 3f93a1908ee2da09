/*
 * Parses and prints the three-part version the client passes. ParseVersion splits the text at its
 * first two dots and reads each part with ReadNumber. It accepts the text only when FormatVersion
 * gives exactly the same text back.
 */
#include "UpdateVersion.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace
{
int32_t ReadNumber(const std::string& part)
{
    errno = 0;
    // strtol gets no end pointer, so an empty part or trailing text still reads as a number, and
    // ParseVersion's round trip rejects it; for example, "01.2.3" reads 1 but formats as "1.2.3".
    long value = std::strtol(part.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}
} // namespace

bool ParseVersion(const std::string& text, UpdateVersion& version)
{
    const size_t first = text.find('.');
    if (first == std::string::npos)
        return false;
    const std::string rest = text.substr(first + 1);
    const size_t second = rest.find('.');
    if (second == std::string::npos)
        return false;
    UpdateVersion parsed;
    parsed.Major = ReadNumber(text.substr(0, first));
    parsed.Minor = ReadNumber(rest.substr(0, second));
    parsed.Patch = ReadNumber(rest.substr(second + 1));
    // A NUL inside the text would end strtol early yet never match below.
    if (FormatVersion(parsed) != text)
        return false;
    parsed.Valid = true;
    version = parsed;
    return true;
}

std::string FormatVersion(const UpdateVersion& version)
{
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%d.%d.%d", version.Major, version.Minor, version.Patch);
    return buffer;
}
