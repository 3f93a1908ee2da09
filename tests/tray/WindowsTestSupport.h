#pragma once

// Shared by the window tests; each test program includes it once.

// Pictures of the client's windows for the README, taken from a real X
// display (scripts/screenshots-windows runs the tests' "screenshots" cases
// under a private Xvfb with a window manager). Without ZV_SCREENSHOT_DIR the
// cases are skipped.

#include "CQtTranslations.h"
#include "StringTable.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <string>

// Under ThreadSanitizer: Qt's libraries are not instrumented, so what their
// own threads (the test watchdog, the thread pool) do among themselves is not
// judged; the windows' code is.
extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}

// Margin of desktop kept around a window's frame in a picture.
inline constexpr int SHOT_MARGIN = 12;

inline QString ScreenshotDir()
{
    return qEnvironmentVariable("ZV_SCREENSHOT_DIR");
}

// The strings file and Qt's own translations of a language, as the client
// loads them at start-up.
inline bool UseScreenshotLanguage(const std::string& suffix)
{
    // The name the client gives itself, the caption of its message boxes.
    QCoreApplication::setApplicationName(QStringLiteral("zerkon_vistel"));
    std::string path = std::string(ZV_RESOURCES_DIR) + "/language_" + suffix + ".msd";
    if (!StringTable::Instance().LoadStringsFile(path))
        return false;
    CQtTranslations::Install(suffix);
    return true;
}

// Shows nothing itself: the window must be visible. Waits for the window
// manager's frame, then saves the screen's pixels around it.
inline bool SaveScreenshot(QWidget* window, const QString& name)
{
    if (!QTest::qWaitForWindowExposed(window))
        return false;
    window->raise();
    window->activateWindow();
    QTest::qWait(700); // the frame and the first paint settle
    QApplication::processEvents();
    QRect frame =
        window->frameGeometry().adjusted(-SHOT_MARGIN, -SHOT_MARGIN, SHOT_MARGIN, SHOT_MARGIN);
    QScreen* screen = QGuiApplication::primaryScreen();
    frame = frame.intersected(screen->geometry());
    QPixmap shot = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    QDir().mkpath(ScreenshotDir());
    return shot.save(QDir(ScreenshotDir()).filePath(name + QStringLiteral(".png")));
}
