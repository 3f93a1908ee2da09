#include "ApplicationPath.h"

#include "ExecutablePath.h"

#include <QCoreApplication>
#include <QFile>

std::string GetApplicationFilePath()
{
    std::string path = GetRunningExecutablePath();
    if (!path.empty() || QCoreApplication::instance() == nullptr)
        return path;
    return QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
}
