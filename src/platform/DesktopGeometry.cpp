/*
 * Reports the primary screen's rectangle, with a fallback when there is no GUI application or no
 * screen.
 */
#include "DesktopGeometry.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>

DesktopRect GetDesktopRect()
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return SETTINGS_FALLBACK_DESKTOP;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return SETTINGS_FALLBACK_DESKTOP;
    // Example: a 1280×1024 screen at (1920, 0) gives {1920, 0, 3200, 1024}.
    QRect g = screen->geometry();
    // Right and bottom are exclusive, as the centring expects.
    return DesktopRect{g.x(), g.y(), g.x() + g.width(), g.y() + g.height()};
}
