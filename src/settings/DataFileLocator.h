#pragma once

#include <string>

class ClientSettings;

enum DataFileKind : int
{
    MessagesFile = 0,
    StringsFile = 1,
};

inline constexpr const char* DATA_MESSAGES_NAME = "messages.msd";
inline constexpr const char* DATA_STRINGS_PREFIX = "language_";
inline constexpr const char* DATA_STRINGS_SUFFIX = ".msd";
inline constexpr const char* DATA_XDG_FOLDER = "zerkon_vistel";

// Finds the client's data files: the strings file of the language in force and
// the message store.
class DataFileLocator
{
public:
    std::string ProgramDirectory; // ends in '/'; empty when unknown
    std::string LanguageSuffix;
    std::string DataDirectory; // installed data folder, ends in '/'; empty to skip

    DataFileLocator();
    virtual ~DataFileLocator() = default;

    // Strings file: the current directory, then ProgramDirectory, then
    // DataDirectory; empty when it is in none of them.
    // Messages file: the current directory, then ProgramDirectory; otherwise the
    // per-user data path (its folder is created here, the file by the first
    // save), so messages survive a restart. Empty only when no such path exists.
    virtual std::string ResolveDataFile(int kind) const;

    // $XDG_DATA_HOME/zerkon_vistel/messages.msd (default ~/.local/share/...);
    // empty when neither XDG_DATA_HOME nor a home directory is known.
    static std::string GetUserMessagesPath();
};

// The installed data folder seen from the program's directory (ending in '/'):
// <prefix>/share/zerkon_vistel/ from the program folder <prefix>/lib/zerkon_vistel/
// or from <prefix>/bin/; empty when neither exists.
std::string FindDataDirectoryFrom(const std::string& programDirectory);

// Start-up step: copies the language, finds the program's directory and the
// data folder relative to it (else the configured one stays).
void InitDataFileLocator(const ClientSettings& settings, DataFileLocator& locator);
// The same with an explicit executable path.
void InitDataFileLocator(const ClientSettings& settings, DataFileLocator& locator,
                         const std::string& executablePath);
