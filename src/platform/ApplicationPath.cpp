/*
 * Finds the running program's path, using Qt's path only when GetRunningExecutablePath returns
 * nothing and a QCoreApplication exists, and checks whether a folder can be written to.
 */
#include "ApplicationPath.h"

#include "ExecutablePath.h"

#include <QCoreApplication>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

std::string GetApplicationFilePath()
{
    std::string path = GetRunningExecutablePath();
    if (!path.empty() || QCoreApplication::instance() == nullptr)
        return path;
    return QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
}

bool IsFolderWritableByUser(const std::string& folder)
{
    if (folder.empty())
        return false;
    // X_OK is needed as well, because files can only be created in a folder that can be entered.
    return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, 0) == 0;
}
