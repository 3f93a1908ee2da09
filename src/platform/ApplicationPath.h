#pragma once

#include <string>

// Absolute path of the running executable: QCoreApplication's when an
// application object exists, else /proc/self/exe.
std::string GetApplicationFilePath();
