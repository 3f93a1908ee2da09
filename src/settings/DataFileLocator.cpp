#include "DataFileLocator.h"

#include "ClientSettings.h"
#include "ExecutablePath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZV_DATA_DIR
#define ZV_DATA_DIR ""
#endif

namespace
{
// The existence test is a successful open for reading. A folder of that name
// opens on Linux but holds no data, so it does not count.
bool CanOpenForReading(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    struct stat st;
    bool isFolder = fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
    std::fclose(f);
    return !isFolder;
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
}
