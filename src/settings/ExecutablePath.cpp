/*
 * Turns the /proc/self/exe link into the program's installed path. GetRunningExecutablePath reads
 * the link into a fixed buffer and passes the text to InstalledExecutablePath, which drops a
 * trailing " (deleted)" only when no file of that full name exists.
 */
#include "ExecutablePath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace
{
constexpr size_t EXE_PATH_MAX = 8192;
constexpr const char* EXE_DELETED_SUFFIX = " (deleted)";
} // namespace

std::string InstalledExecutablePath(const std::string& linkTarget)
{
    const std::string suffix = EXE_DELETED_SUFFIX;
    if (linkTarget.size() <= suffix.size() ||
        linkTarget.compare(linkTarget.size() - suffix.size(), suffix.size(), suffix) != 0)
        return linkTarget;
    struct stat st;
    if (lstat(linkTarget.c_str(), &st) == 0)
        return linkTarget; // a file of that very name
    return linkTarget.substr(0, linkTarget.size() - suffix.size());
}

std::string GetRunningExecutablePath()
{
    std::vector<char> buffer(EXE_PATH_MAX);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink does not report truncation, so a result that fills the whole buffer may be cut and
    // is refused.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size())
        return {}; // failed, or possibly truncated
    return InstalledExecutablePath(std::string(buffer.data(), static_cast<size_t>(n)));
}
