#pragma once

#include <string>

// Absolute path of the running executable (from /proc/self/exe), as it was
// installed: never ending in " (deleted)" when an upgrade replaced the file
// while the program runs. Empty when it cannot be determined.
std::string GetRunningExecutablePath();

// The installed path for what /proc/self/exe shows: the kernel appends
// " (deleted)" once the file was removed or replaced; a file really named so
// keeps its name.
std::string InstalledExecutablePath(const std::string& linkTarget);
