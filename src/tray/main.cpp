// zerkon_vistel, the tray client.
//
// Test knobs and the ways to drive the program from outside are listed at
// the top of CTrayApp.h (ZV_TEST_REFRESH_MS, ZV_TEST_STATE_FILE, SIGTERM,
// logind's PrepareForSleep, the notification's "default" action).

#include "CAccountService.h"
#include "CInstanceLock.h"
#include "CTrayApp.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char* argv[])
{
    // The only command line: --help and --version, answered without a display
    // or the instance lock. Anything else is left to Qt, as before.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    {
        std::printf("usage: zerkon_vistel [--help | --version]\n"
                    "The tray client of the billing server: balance, internet access and the\n"
                    "operator's messages in the notification area. It takes no other command\n"
                    "line; its settings are in ~/.config/Korvan/zerkon_vistel.conf.\n"
                    "See zerkon_vistel(1).\n");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    {
        std::printf("zerkon_vistel %s\n", CLIENT_VERSION);
        return 0;
    }

    // A peer that closes its socket must never end the client.
    std::signal(SIGPIPE, SIG_IGN);

    // One client per session; a second one ends at once, silently, before it
    // touches the settings or the display.
    CInstanceLock instanceLock;
    if (!instanceLock.TryAcquire())
        return 0;

    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Korvan"));
    QCoreApplication::setApplicationName(QStringLiteral("zerkon_vistel"));
    // No display name: the desktop would append it to every caption, and the
    // windows' captions are the strings file's texts alone.
    QGuiApplication::setDesktopFileName(QStringLiteral("zerkon_vistel"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/zerkon_vistel.svg")));
    // The client lives in the tray: closing its last window never ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    int code = 0;
    {
        CTrayApp tray(instanceLock);
        if (tray.InitInstance())
            app.exec();
        code = tray.ExitInstance();
        if (tray.IsWorkerAbandoned())
        {
            // A connection worker still runs: end before anything it might
            // touch is destroyed.
            std::fflush(nullptr);
            _exit(code);
        }
    }
    return code;
}
