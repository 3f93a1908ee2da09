#pragma once

#include <string>

// Absolute path of the running executable (from /proc/self/exe); empty when it
// cannot be determined.
std::string GetRunningExecutablePath();
