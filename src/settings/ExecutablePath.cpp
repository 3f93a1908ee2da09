#include "ExecutablePath.h"

#include <unistd.h>

#include <vector>

namespace
{
constexpr size_t EXE_PATH_MAX = 8192;
}

std::string GetRunningExecutablePath()
{
    std::vector<char> buffer(EXE_PATH_MAX);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size())
        return {}; // failed, or possibly truncated
    return std::string(buffer.data(), static_cast<size_t>(n));
}
