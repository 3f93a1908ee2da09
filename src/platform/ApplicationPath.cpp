#include "ApplicationPath.h"

#include "ExecutablePath.h"

#include <QCoreApplication>
#include <QFile>

std::string GetApplicationFilePath()
{
    if (QCoreApplication::instance() != nullptr)
    {
        QString path = QCoreApplication::applicationFilePath();
        if (!path.isEmpty())
            return QFile::encodeName(path).toStdString();
    }
    return GetRunningExecutablePath();
}
