#pragma once

#include <string>

// Absolute path the running executable was installed at (never ending in
// " (deleted)" after an upgrade replaced it); QCoreApplication's path only
// when /proc/self/exe cannot be read.
std::string GetApplicationFilePath();

// True when the real user may create and replace files in folder, as the
// updater must. Asked with the real user and group ids (faccessat without
// AT_EACCESS), so a set-id start cannot borrow rights; root passes unless
// the file system is read-only.
bool IsFolderWritableByUser(const std::string& folder);
