/*
 * Builds the cabinet address from the settings and a text of the strings table, and hands the
 * resulting URL to the desktop to open.
 */
#include "CWebCabinet.h"

#include "ClientSettings.h"
#include "StringTable.h"

#include <QDesktopServices>

QString CWebCabinet::Address(const ClientSettings& s)
{
    return QStringLiteral("https://") + QString::fromLocal8Bit(s.WebServerAddress) +
           QString::fromLocal8Bit(LoadText(STR_CABINET_PATH));
}

QUrl CWebCabinet::Url(const ClientSettings& s)
{
    return QUrl(Address(s), QUrl::TolerantMode);
}

void CWebCabinet::Open(const ClientSettings& s)
{
    QDesktopServices::openUrl(Url(s));
}
