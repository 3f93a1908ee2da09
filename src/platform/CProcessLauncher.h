#pragma once

#include <string>

inline constexpr const char* LAUNCH_UPDATER_NAME = "updater";

// Starts another program in place of the running one. Both calls return only
// when the start failed; the caller then ends normally and nothing is shown.
class CProcessLauncher
{
public:
    // The folder part of a path, without the trailing '/'; empty for a bare name.
    static std::string DirectoryOf(const std::string& path);

    // The client again, by the absolute path of the running executable, so a
    // restart works whatever folder the launcher started it in.
    static void RestartClient(const std::string& executablePath);

    // The updater from the program folder, with that folder as the current
    // directory (it unpacks there), and the offered version as its only
    // argument.
    static void LaunchUpdater(const std::string& programDirectory, const std::string& version);

private:
    static void PrepareForExec();
};
