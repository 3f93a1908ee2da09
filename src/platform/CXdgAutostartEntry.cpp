/*
 * Writes and removes an XDG autostart desktop entry that launches a given executable. The default
 * path is the writable generic config location plus autostart/ and a fixed file name, in the local
 * file-name encoding; the second constructor takes any path. Enable builds the text with
 * FormatDesktopEntry, whose Exec line comes from FormatExecValue, and saves it through QSaveFile;
 * Disable deletes the file.
 */
#include "CXdgAutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>

namespace
{
constexpr const char* AUTOSTART_FILE_NAME = "zerkon_vistel.desktop";
// Characters that make the desktop-entry rules require a quoted argument.
constexpr const char* AUTOSTART_RESERVED = " \t\n\"'\\><~|&;$*?#()`";
} // namespace

CXdgAutostartEntry::CXdgAutostartEntry()
{
    QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    filePath = QFile::encodeName(config).toStdString() + "/autostart/" + AUTOSTART_FILE_NAME;
}

CXdgAutostartEntry::CXdgAutostartEntry(const std::string& path) : filePath(path) {}

std::string CXdgAutostartEntry::FormatExecValue(const std::string& executablePath)
{
    std::string argument;
    // Quoting is all or nothing: one reserved character anywhere wraps the whole path, and inside
    // the quotes the four characters below get a backslash.
    bool quote = executablePath.find_first_of(AUTOSTART_RESERVED) != std::string::npos;
    for (char c : executablePath)
    {
        if (c == '%')
            argument += "%%"; // a literal percent sign, not a field code
        else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            (argument += '\\') += c;
        else
            argument += c;
    }
    if (quote)
        argument = '"' + argument + '"';

    // The general string escapes are undone before the quoting is read.
    std::string value;
    // Example: the path /a b/c"d is quoted and becomes "/a b/c\"d", then each backslash doubles,
    // giving Exec="/a b/c\\"d".
    for (char c : argument)
    {
        switch (c)
        {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::string CXdgAutostartEntry::FormatDesktopEntry(const std::string& executablePath)
{
    // The delay lets the panel's tray come up before the client adds its icon.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zerkon Vistel\n"
           "Exec=" +
           FormatExecValue(executablePath) +
           "\n"
           "Icon=zerkon_vistel\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-Delay=10\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool CXdgAutostartEntry::Enable(const std::string& executablePath)
{
    if (filePath.empty() || executablePath.empty())
        return false;
    QString path = QFile::decodeName(filePath.c_str());
    // The autostart directory may not exist yet, so it is created together with any missing
    // parents.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::string content = FormatDesktopEntry(executablePath);
    if (file.write(content.data(), static_cast<qint64>(content.size())) !=
        static_cast<qint64>(content.size()))
    {
        // Dropping the temporary file leaves any earlier entry untouched.
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool CXdgAutostartEntry::Disable()
{
    if (filePath.empty())
        return false;
    // A missing file already means disabled, so ENOENT counts as success; errno is only looked at
    // when remove failed.
    return std::remove(filePath.c_str()) == 0 || errno == ENOENT;
}
