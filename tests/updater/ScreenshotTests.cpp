// The dialog in each of its states on a real X server (its own Xvfb),
// photographed with ImageMagick's import into updater-screens/ of the build
// folder. The states are driven through the dialog's own message handling;
// the worker pauses meanwhile.
#include "CMainDlg.h"
#include "UpdaterDefs.h"
#include "UpdaterTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace
{
std::string g_outDir;

int Shell(const std::string& command)
{
    const int r = std::system(command.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string Capture(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

// Starts Xvfb on the first free display from :90; returns its pid.
pid_t StartXvfb(int& display)
{
    for (display = 90; display < 140; ++display)
    {
        const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
        if (Exists(lock) || Exists(socket))
            continue;
        const pid_t pid = fork();
        if (pid == 0)
        {
            const std::string d = ":" + std::to_string(display);
            freopen("/dev/null", "w", stderr);
            execlp("Xvfb", "Xvfb", d.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100; ++i)
        {
            if (Exists(socket))
                return pid;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                break; // lost the race for this display: the next one
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

class Screens : public ::testing::Test
{
protected:
    void Shoot(CMainDlg& dlg, const std::string& name)
    {
        for (int i = 0; i < 20; ++i)
            QTest::qWait(10);
        const QRect r = dlg.frameGeometry();
        const std::string file = g_outDir + "/updater-" + name + ".png";
        char crop[64];
        std::snprintf(crop, sizeof crop, "%dx%d+%d+%d", r.width(), r.height(), r.x(), r.y());
        ASSERT_EQ(Shell("import -window root -crop " + std::string(crop) + " " + file), 0);
        // More than a blank rectangle: text, frame and button were drawn.
        const std::string colours = Capture("identify -format %k " + file);
        EXPECT_GT(std::atoi(colours.c_str()), 8) << name;
    }
};
} // namespace

TEST_F(Screens, EveryStateOfTheDialog)
{
    std::atomic<bool> stop{false};
    CDownloadConfig c;
    c.ServerAddress = "billing.example.net";
    c.ArchiveName = "zerkon_vistel-5.1.12.zip";
    c.folder = g_outDir;
    c.sessionPause = std::chrono::milliseconds(600000);
    CMainDlg dlg(c, stop, [] {});
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    // Centred on the 800x600 screen.
    EXPECT_LE((dlg.frameGeometry().center() - QPoint(400, 300)).manhattanLength(), 2);
    Shoot(dlg, "connecting");
    dlg.PostMessage(WM_UPDATE_PROGRESS, UPD_PROGRESS_REQUESTING, 0);
    Shoot(dlg, "requesting");
    dlg.PostMessage(WM_UPDATE_PROGRESS, UPD_PROGRESS_DOWNLOADING, 42);
    Shoot(dlg, "downloading");
    EXPECT_TRUE(dlg.findChild<QProgressBar*>("progress")->isVisible());
    dlg.PostMessage(WM_UPDATE_PROGRESS, UPD_PROGRESS_RECEIVED, 3500000);
    Shoot(dlg, "downloading-no-length");
    dlg.PostMessage(WM_UPDATE_PROGRESS, UPD_PROGRESS_UNPACKING, 0);
    Shoot(dlg, "unpacking");
    EXPECT_FALSE(dlg.findChild<QPushButton*>("button")->isEnabled());
    dlg.PostMessage(WM_UPDATE_ERROR, 404, UPD_ERR_STATUS);
    Shoot(dlg, "failed-404");
    dlg.PostMessage(WM_UPDATE_ERROR, 0, UPD_ERR_CONNECT);
    Shoot(dlg, "failed-connect");
    EXPECT_EQ(dlg.findChild<QLabel*>("status")->text(), "Couldn't connect to billing.example.net");
    EXPECT_EQ(dlg.findChild<QPushButton*>("button")->text(), "Proceed");
}

// Under ThreadSanitizer: Qt's libraries are not instrumented, so what their
// own threads do among themselves is not judged, nor a hand-off through Qt's
// event queue (its futex locking is invisible to the sanitizer); this
// program's code is.
extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1 suppressions=" ZV_TSAN_QT_SUPPRESSIONS;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    g_outDir = std::string(ZV_SCREENS_DIR);
    mkdir(g_outDir.c_str(), 0755);
    int display = 0;
    const pid_t xvfb = StartXvfb(display);
    if (xvfb < 0)
    {
        std::fprintf(stderr, "no Xvfb could start\n");
        return 1;
    }
    setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return result;
}
