#include "CQtProfileStore.h"

#include <QFile>
#include <QSettings>
#include <QStringList>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr const char* PROFILE_ORGANISATION = "Korvan";
constexpr const char* PROFILE_APPLICATION = "zerkon_vistel";
constexpr mode_t PROFILE_FILE_MODE = 0600;
constexpr mode_t PROFILE_FOLDER_MODE = 0700;

QString Key(const std::string& section, const std::string& valueName)
{
    return QString::fromUtf8(section) + QLatin1Char('/') + QString::fromUtf8(valueName);
}

bool MakeFolders(const std::string& path)
{
    for (size_t pos = 1; pos <= path.size(); ++pos)
    {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), PROFILE_FOLDER_MODE) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Creates the file owner-only before QSettings first writes it, whatever the
// umask: its atomic rewrite then keeps these permissions.
void PrepareFile(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        MakeFolders(path.substr(0, slash));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, PROFILE_FILE_MODE);
    if (fd < 0)
        return;
    fchmod(fd, PROFILE_FILE_MODE);
    close(fd);
}
} // namespace

CQtProfileStore::CQtProfileStore()
    : settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                           QString::fromLatin1(PROFILE_ORGANISATION),
                                           QString::fromLatin1(PROFILE_APPLICATION)))
{
    // A value missing from the user's file is absent: neither the
    // organisation's file beside it (Korvan.conf) nor a system-wide one may
    // supply it.
    settings->setFallbacksEnabled(false);
}

CQtProfileStore::CQtProfileStore(const std::string& filePath)
    : settings(
          std::make_unique<QSettings>(QFile::decodeName(filePath.c_str()), QSettings::IniFormat))
{
    settings->setFallbacksEnabled(false);
}

CQtProfileStore::~CQtProfileStore() = default;

int32_t CQtProfileStore::GetProfileInt(const std::string& section, const std::string& valueName,
                                       int32_t defaultValue)
{
    QVariant v = settings->value(Key(section, valueName));
    if (!v.isValid())
        return defaultValue;
    // Parsed as a 64-bit number first: QVariant's own conversion wraps
    // out-of-range values. Anything that is not an int32 reads as absent.
    bool ok = false;
    qlonglong value = v.toString().trimmed().toLongLong(&ok);
    if (!ok || value < INT32_MIN || value > INT32_MAX)
        return defaultValue;
    return static_cast<int32_t>(value);
}

std::string CQtProfileStore::GetProfileString(const std::string& section,
                                              const std::string& valueName,
                                              const std::string& defaultValue)
{
    QVariant v = settings->value(Key(section, valueName));
    if (!v.isValid())
        return defaultValue;
    // An unquoted comma in a hand-edited file makes QSettings see a list.
    if (v.userType() == QMetaType::QStringList)
        return v.toStringList().join(QLatin1Char(',')).toStdString();
    return v.toString().toStdString();
}

bool CQtProfileStore::WriteProfileInt(const std::string& section, const std::string& valueName,
                                      int32_t value)
{
    settings->setValue(Key(section, valueName), static_cast<int>(value));
    return Sync();
}

bool CQtProfileStore::WriteProfileString(const std::string& section, const std::string& valueName,
                                         const std::string& value)
{
    settings->setValue(Key(section, valueName), QString::fromStdString(value));
    return Sync();
}

bool CQtProfileStore::DeleteProfileValue(const std::string& section, const std::string& valueName)
{
    settings->remove(Key(section, valueName));
    return Sync();
}

void CQtProfileStore::Reload()
{
    // sync() reads the file again when it changed on disk.
    settings->sync();
}

std::string CQtProfileStore::GetFilePath() const
{
    return QFile::encodeName(settings->fileName()).toStdString();
}

bool CQtProfileStore::Sync()
{
    std::string path = GetFilePath();
    PrepareFile(path);
    settings->sync();
    // Also after the rewrite, in case the file was replaced by other means.
    chmod(path.c_str(), PROFILE_FILE_MODE);
    return settings->status() == QSettings::NoError;
}
