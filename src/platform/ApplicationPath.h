#pragma once

#include <string>

// Absolute path the running executable was installed at (never ending in
// " (deleted)" after an upgrade replaced it); QCoreApplication's path only
// when /proc/self/exe cannot be read.
std::string GetApplicationFilePath();
