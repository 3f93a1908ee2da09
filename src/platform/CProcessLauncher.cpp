/*
 * Replaces the running process with another program through execl. RestartClient runs an absolute
 * executable path again with no arguments; LaunchUpdater changes to the program folder and runs
 * the updater there, passing the version. Both go through PrepareForExec first. If execl returns,
 * the start failed, so SIGPIPE is set back to ignored and control returns to the caller.
 */
#include "CProcessLauncher.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

std::string CProcessLauncher::DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // A file directly under root, such as /client, gives "/" rather than an empty string.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

void CProcessLauncher::PrepareForExec()
{
    // The client ignores SIGPIPE for its sockets; the new program starts with
    // the ordinary disposition.
    std::signal(SIGPIPE, SIG_DFL);
    // Flushes every open output stream, since buffered output would be lost when the process image
    // is replaced.
    std::fflush(nullptr);
}

void CProcessLauncher::RestartClient(const std::string& executablePath)
{
    if (executablePath.empty() || executablePath[0] != '/')
        return;
    PrepareForExec();
    execl(executablePath.c_str(), executablePath.c_str(), static_cast<char*>(nullptr));
    std::signal(SIGPIPE, SIG_IGN);
}

void CProcessLauncher::LaunchUpdater(const std::string& programDirectory,
                                     const std::string& version)
{
    if (programDirectory.empty() || chdir(programDirectory.c_str()) != 0)
        return;
    const std::string path = programDirectory == "/" ? std::string("/") + LAUNCH_UPDATER_NAME
                                                     : programDirectory + "/" + LAUNCH_UPDATER_NAME;
    PrepareForExec();
    execl(path.c_str(), LAUNCH_UPDATER_NAME, version.c_str(), static_cast<char*>(nullptr));
    std::signal(SIGPIPE, SIG_IGN);
}
