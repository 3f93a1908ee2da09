#include "DataFileLocator.h"

#include "ClientSettings.h"
#include "ExecutablePath.h"
#include "RegularFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZV_DATA_DIR
#define ZV_DATA_DIR ""
#endif
#ifndef ZV_DATA_FROM_PROGRAM
#define ZV_DATA_FROM_PROGRAM "../../share/zerkon_vistel/"
#endif
#ifndef ZV_DATA_FROM_BIN
#define ZV_DATA_FROM_BIN "../share/zerkon_vistel/"
#endif

namespace
{
// The existence test is a successful open for reading of a regular file: a
// folder of that name holds no data, and a FIFO would block the open.
bool CanOpenForReading(const std::string& path)
{
    const int fd = OpenRegularFile(path);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsAbsolute(const char* path)
{
    return path != nullptr && path[0] == '/';
}

std::string GetHomeDirectory()
{
    const char* home = std::getenv("HOME");
    if (IsAbsolute(home))
        return home;
    const passwd* pw = getpwuid(getuid());
    if (pw != nullptr && IsAbsolute(pw->pw_dir))
        return pw->pw_dir;
    return {};
}

// Creates every missing folder of path, private to the user.
bool MakeFolders(const std::string& path)
{
    for (size_t pos = 1; pos <= path.size(); ++pos)
    {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
} // namespace

DataFileLocator::DataFileLocator() : DataDirectory(ZV_DATA_DIR) {}

std::string DataFileLocator::ResolveDataFile(int kind) const
{
    std::string name = kind != MessagesFile
                           ? DATA_STRINGS_PREFIX + LanguageSuffix + DATA_STRINGS_SUFFIX
                           : std::string(DATA_MESSAGES_NAME);
    if (CanOpenForReading(name))
        return name;
    if (!ProgramDirectory.empty() && CanOpenForReading(ProgramDirectory + name))
        return ProgramDirectory + name;

    if (kind != MessagesFile)
    {
        if (!DataDirectory.empty() && CanOpenForReading(DataDirectory + name))
            return DataDirectory + name;
        return {};
    }

    // No store file beside the program: keep it in the user's data folder, so a
    // first run does not lose its messages at exit.
    std::string path = GetUserMessagesPath();
    if (path.empty())
        return {};
    std::string folder = path.substr(0, path.rfind('/'));
    if (!MakeFolders(folder))
        return {};
    return path;
}

std::string DataFileLocator::GetUserMessagesPath()
{
    std::string base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (IsAbsolute(xdg)) // relative values are to be ignored
        base = xdg;
    else
    {
        std::string home = GetHomeDirectory();
        if (home.empty())
            return {};
        base = home + "/.local/share";
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/" + DATA_XDG_FOLDER + "/" + DATA_MESSAGES_NAME;
}

void InitDataFileLocator(const ClientSettings& settings, DataFileLocator& locator)
{
    InitDataFileLocator(settings, locator, GetRunningExecutablePath());
}

void InitDataFileLocator(const ClientSettings& settings, DataFileLocator& locator,
                         const std::string& executablePath)
{
    locator.LanguageSuffix = settings.LanguageSuffix;
    size_t slash = executablePath.rfind('/');
    locator.ProgramDirectory =
        slash == std::string::npos ? std::string() : executablePath.substr(0, slash + 1);
    // The data folder beside the installed program wins over the configured
    // one, so an install under another prefix still finds its files.
    const std::string found = FindDataDirectoryFrom(locator.ProgramDirectory);
    if (!found.empty())
        locator.DataDirectory = found;
}

std::string FindDataDirectoryFrom(const std::string& programDirectory)
{
    if (programDirectory.empty())
        return {};
    for (const char* relative : {ZV_DATA_FROM_PROGRAM, ZV_DATA_FROM_BIN})
    {
        const std::string candidate = programDirectory + relative;
        if (IsFolder(candidate))
            return candidate;
    }
    return {};
}
