// The dialog offscreen: its texts, its button and Escape, the stop wait, the
// restart, against the test server on port 80 of 127.0.0.N.
#include "CMainDlg.h"
#include "CMemoryProfileStore.h"
#include "CQtProfileStore.h"
#include "CUpdaterApp.h"
#include "ResourceText.h"
#include "UpdaterDefs.h"
#include "UpdaterTestSupport.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

using nlohmann::json;

namespace
{
// Both the test server and each download configuration use this name; CommandLine below expects
// CUpdaterApp to build the same name from "5.1.12".
constexpr const char* ARCHIVE = "zerkon_vistel-5.1.12.zip";

// Polls every 10 ms through QTest::qWait, which keeps running the event loop so the worker's
// queued signals can reach the dialog. One last check after the time runs out means a condition
// met right at the deadline still counts. The default 15000 ms allows up to 1500 polls.
bool WaitUntil(const std::function<bool()>& condition, int ms = 15000)
{
    for (int waited = 0; waited < ms; waited += 10)
    {
        if (condition())
            return true;
        QTest::qWait(10);
    }
    return condition();
}

// The fixed seed 11 gives the same padding bytes on every run, so each archive is the same size
// each time. The padding sets how long the download takes: 1 << 20 bytes for the slow stop, 1000
// for a quick one.
std::string NewVersion(size_t padding)
{
    std::mt19937 rng(11);
    std::string noise(padding, '\0');
    for (auto& c : noise)
        c = static_cast<char>(rng());
    return BuildZip({{"zerkon_vistel", "#!/bin/sh\n# new client\n" + noise, 0755},
                     {"language_eng.msd", "new strings\n"}},
                    true);
}

class Dialog : public ::testing::Test
{
protected:
    std::string root;
    std::string prog;
    std::string before;
    // The dialog gets this flag by reference. The tests expect it to stay false after a user stop
    // and to be true after a server error or a finished update.
    std::atomic<bool> stop{false};
    // Counts calls of the restart callback that Open passes to the dialog; no process is started.
    int restarts = 0;

    void SetUp() override
    {
        root = MakeTempDir("dialog");
        prog = root + "/prog";
        mkdir(prog.c_str(), 0755);
        WriteFile(prog + "/zerkon_vistel", "#!/bin/sh\n# old client\n", 0755);
        // The digest taken here is what ExpectUnchanged compares the program folder against at the
        // end of each test.
        before = TreeDigest(prog);
    }
    void TearDown() override { RemoveTree(root); }

    CDownloadConfig Config(int n) { return FastConfig(n, ARCHIVE, prog); }
    // The fixture owns the stop flag that the dialog gets, so the flag outlives the dialog, which
    // is destroyed inside the test body.
    std::unique_ptr<CMainDlg> Open(const CDownloadConfig& c)
    {
        auto dlg = std::make_unique<CMainDlg>(c, stop, [this] { ++restarts; });
        dlg->show();
        return dlg;
    }
    // These helpers find the child widgets by their object names "status", "button" and
    // "progress". If a child is renamed, findChild returns null and the test crashes here.
    static QString Status(CMainDlg& d) { return d.findChild<QLabel*>("status")->text(); }
    static QPushButton* Button(CMainDlg& d) { return d.findChild<QPushButton*>("button"); }
    static QProgressBar* Progress(CMainDlg& d) { return d.findChild<QProgressBar*>("progress"); }
    // Both checks together show that a stop left nothing behind: the old client is untouched and
    // no archive or other file sits beside prog.
    void ExpectUnchanged()
    {
        EXPECT_EQ(TreeDigest(prog), before);
        EXPECT_EQ(ListFolder(root), std::vector<std::string>{"prog"});
    }
};
} // namespace

TEST_F(Dialog, OpensFramelessAndCentredAndStopsAtOnce)
{
    CDownloadConfig c = Config(107);
    // The 60-second session pause holds the worker before its first request, so the starting
    // texts, the hidden progress bar and the centring, within 2 pixels of Manhattan distance, can
    // be checked before anything changes.
    c.sessionPause = std::chrono::milliseconds(60000);
    auto dlg = Open(c);
    EXPECT_EQ(Status(*dlg), "Connecting to 127.0.0.107...");
    EXPECT_EQ(Button(*dlg)->text(), "Cancel");
    EXPECT_TRUE(Button(*dlg)->isEnabled());
    EXPECT_EQ(dlg->findChild<QLabel*>("heading")->text(), "Updating zerkon_vistel");
    EXPECT_TRUE(dlg->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(Progress(*dlg)->isVisible());
    const QRect screen = dlg->screen()->availableGeometry();
    EXPECT_LE((dlg->frameGeometry().center() - screen.center()).manhattanLength(), 2);
    // The worker is pausing: the stop cuts the pause short and is acknowledged.
    QTest::mouseClick(Button(*dlg), Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_TRUE(dlg->IsWorkerFinished());
    EXPECT_FALSE(stop.load());
    EXPECT_EQ(restarts, 0);
    ExpectUnchanged();
}

TEST_F(Dialog, NotFoundShowsTheStatusAndProceedClosesAtOnce)
{
    CTestServer server(json{{"accounts", json::array()}}, HttpOn(98));
    auto dlg = Open(Config(98));
    ASSERT_TRUE(WaitUntil([&] { return Button(*dlg)->text() == "Proceed"; }));
    EXPECT_EQ(Status(*dlg), "Server returned error = 404");
    EXPECT_TRUE(Button(*dlg)->isEnabled());
    EXPECT_TRUE(stop.load());
    QTest::mouseClick(Button(*dlg), Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(restarts, 0);
    ExpectUnchanged();
}

TEST_F(Dialog, StopHalfwayLeavesNoArchive)
{
    CTestServer server(
        json{{"accounts", json::array()},
             {"http", {{"faults", {{{"mode", "slow"}, {"chunk", 16384}, {"delayMs", 20}}}}}}},
        HttpOn(100));
    // 1 << 20 bytes sent in 16384-byte chunks is 64 chunks; with 20 ms between them the download
    // takes about 1.3 s, which leaves time to stop after 10%.
    WriteFile(server.HttpRoot() + "/" + ARCHIVE, NewVersion(1 << 20));
    auto dlg = Open(Config(100));
    ASSERT_TRUE(
        WaitUntil([&] { return Progress(*dlg)->isVisible() && Progress(*dlg)->value() >= 10; }));
    EXPECT_TRUE(Status(*dlg).startsWith("Downloading update... "));
    EXPECT_TRUE(Status(*dlg).endsWith("%"));
    QTest::mouseClick(Button(*dlg), Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_TRUE(dlg->IsWorkerFinished());
    EXPECT_FALSE(stop.load());
    EXPECT_EQ(restarts, 0);
    ExpectUnchanged();
}

// The user stops after the download ended; the worker then notifies the
// unpacking synchronously while the dialog waits, and still stops.
TEST_F(Dialog, StopWaitServesTheSynchronousNotification)
{
    CTestServer server(json{{"accounts", json::array()}}, HttpOn(108));
    WriteFile(server.HttpRoot() + "/" + ARCHIVE, NewVersion(50000));
    CDownloadConfig c = Config(108);
    // The 600 ms pause before unpacking plus the 300 ms wait puts the click after the download has
    // finished. The final status, "Unpacking update...", together with the untouched folder, shows
    // that the notification was handled during the wait and the stop still held.
    c.unpackPause = std::chrono::milliseconds(600);
    auto dlg = Open(c);
    ASSERT_TRUE(WaitUntil([&] { return Status(*dlg) == "Downloading update... 100%"; }));
    QTest::qWait(300);
    QTest::mouseClick(Button(*dlg), Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(Status(*dlg), "Unpacking update...");
    EXPECT_FALSE(stop.load());
    EXPECT_EQ(restarts, 0);
    ExpectUnchanged();
}

TEST_F(Dialog, EscapeNeverInterruptsTheUnpackingAndTheClientIsRestarted)
{
    CTestServer server(json{{"accounts", json::array()}}, HttpOn(101));
    WriteFile(server.HttpRoot() + "/" + ARCHIVE, NewVersion(1000));
    CDownloadConfig c = Config(101);
    // The 800 ms pause after unpacking keeps the dialog open long enough to try Escape while the
    // button is disabled.
    c.donePause = std::chrono::milliseconds(800);
    auto dlg = Open(c);
    ASSERT_TRUE(WaitUntil([&] { return Status(*dlg) == "Unpacking update..."; }));
    EXPECT_FALSE(Button(*dlg)->isEnabled());
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_FALSE(stop.load());
    ASSERT_TRUE(WaitUntil([&] { return restarts == 1; }));
    // The restart came back (it is a stand-in here): the dialog ends.
    ASSERT_TRUE(WaitUntil([&] { return !dlg->isVisible() && dlg->IsWorkerFinished(); }));
    // The new strings file replaces the old one and the archive is removed from the program
    // folder. The flag is set at the end of a successful run.
    EXPECT_EQ(ReadFile(prog + "/language_eng.msd"), "new strings\n");
    EXPECT_FALSE(Exists(prog + "/" + ARCHIVE));
    EXPECT_TRUE(stop.load());
}

TEST_F(Dialog, EscapeWhileDownloadingStopsLikeTheButton)
{
    CDownloadConfig c = Config(109);
    // The 60-second request pause holds the worker at "Getting update file...", so Escape arrives
    // while the download is still to come and must hide the dialog and finish the worker just as
    // the button does.
    c.requestPause = std::chrono::milliseconds(60000);
    auto dlg = Open(c);
    ASSERT_TRUE(WaitUntil([&] { return Status(*dlg) == "Getting update file..."; }));
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_TRUE(dlg->IsWorkerFinished());
    EXPECT_FALSE(stop.load());
    ExpectUnchanged();
}

TEST(UpdaterApp, CommandLine)
{
    // All six are rejected: no argument, only two parts, an extra argument, a leading zero, a
    // leading space and an empty string. The size is printed so a failure shows which case it was.
    const std::vector<std::vector<std::string>> bad = {{},          {"5.1"},     {"5.1.12", "x"},
                                                       {"05.1.12"}, {" 5.1.12"}, {""}};
    for (const auto& args : bad)
    {
        CUpdaterApp app;
        EXPECT_FALSE(app.CheckCommandLine(args)) << args.size();
    }
    CUpdaterApp app;
    ASSERT_TRUE(app.CheckCommandLine({"5.1.12"}));
    EXPECT_EQ(app.ArchiveName, "zerkon_vistel-5.1.12.zip");
    // Joining the prefix and the name gives "/zerkon_vistel-5.1.12.zip", so the prefix here is
    // just "/".
    EXPECT_EQ(app.MakeConfig().ObjectPrefix + app.MakeConfig().ArchiveName,
              "/zerkon_vistel-5.1.12.zip");
    // A leading minus passes the check and goes into the name as it stands, which gives the double
    // dash.
    ASSERT_TRUE(app.CheckCommandLine({"-1.0.0"}));
    EXPECT_EQ(app.ArchiveName, "zerkon_vistel--1.0.0.zip");
}

TEST(UpdaterApp, BadArgumentShowsTheMessageAndNoDialog)
{
    CUpdaterApp app;
    std::vector<std::pair<std::string, std::string>> shown;
    // Replacing showMessage records each text and caption instead of opening a box, so Run needs
    // no user.
    app.showMessage = [&](const std::string& t, const std::string& c) { shown.emplace_back(t, c); };
    // A bad argument makes Run show one message and return 0. The mutex stays held and no
    // top-level window is opened.
    EXPECT_EQ(app.Run({"5.1"}), 0);
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                         {"This application should only be run from Zerkon Vistel",
                          "Zerkon Vistel Update"}}));
    EXPECT_TRUE(app.MutexHandle.IsHeld());
    EXPECT_EQ(QApplication::topLevelWidgets().size(), 0);
}

TEST(UpdaterApp, AddressFromTheClientsSettings)
{
    CMemoryProfileStore store;
    CUpdaterApp app;
    app.ServerAddress = "stale";
    // A missing key returns false and also clears the stale address. A key that is present but
    // empty returns true.
    EXPECT_FALSE(app.ReadAddress(store));
    EXPECT_EQ(app.ServerAddress, "");
    store.WriteProfileString("Network", "Address", "");
    EXPECT_TRUE(app.ReadAddress(store));
    EXPECT_EQ(app.ServerAddress, "");
    store.WriteProfileString("Network", "Address", "billing.example");
    EXPECT_TRUE(app.ReadAddress(store));
    EXPECT_EQ(app.ServerAddress, "billing.example");
    store.WriteProfileString("Network", "Address", std::string(3000, 'a'));
    EXPECT_TRUE(app.ReadAddress(store));
    // A 3000-character address is cut to UPD_MAX_ADDRESS_LENGTH characters and still counts as
    // read.
    EXPECT_EQ(app.ServerAddress.size(), UPD_MAX_ADDRESS_LENGTH);

    // The client's own store: its file in the user's configuration folder.
    CQtProfileStore profile;
    EXPECT_FALSE(app.ReadAddress(profile));
    ASSERT_TRUE(profile.WriteProfileString("Network", "Address", "127.0.0.110"));
    // A new store object has to find the address written by the first one, so the value must have
    // gone through the file, not just memory.
    CQtProfileStore reread;
    EXPECT_TRUE(app.ReadAddress(reread));
    EXPECT_EQ(app.ServerAddress, "127.0.0.110");
}

TEST(UpdaterApp, MessageBoxTextAndCaption)
{
    CUpdaterApp app;
    QString text, title;
    // The default showMessage opens a modal box. This timer fires inside the box's own event loop,
    // reads its text and title, and accepts it so showMessage returns.
    QTimer::singleShot(50,
                       [&]
                       {
                           auto* box =
                               qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                           if (box == nullptr)
                               return;
                           text = box->text();
                           title = box->windowTitle();
                           box->accept();
                       });
    app.showMessage(GetResourceText(IDS_CONFIG_FAILED), GetResourceText(IDS_CAPTION));
    EXPECT_EQ(text, "Error reading configuration from system registry");
    EXPECT_EQ(title, "Zerkon Vistel Update");
}

// No settings at all: the message, then the dialog with an empty address,
// whose connection fails; its button ends the run without a restart.
TEST(UpdaterApp, MissingAddressShowsTheMessageAndTheDialogStillOpens)
{
    {
        CQtProfileStore profile;
        // Deleting the settings file makes ReadAddress fail. The block ends before Run, so no
        // store object is still holding the file.
        unlink(profile.GetFilePath().c_str());
    }
    CUpdaterApp app;
    std::vector<std::string> shown;
    app.showMessage = [&](const std::string& t, const std::string&) { shown.push_back(t); };
    QString opened, failed;
    // Every 20 ms, inside the dialog's modal loop, this records the first status the dialog shows.
    // Once the button reads "Proceed" it records the failure text and clicks, which ends Run.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout,
                     [&]
                     {
                         auto* dlg = qobject_cast<CMainDlg*>(QApplication::activeModalWidget());
                         if (dlg == nullptr)
                             return;
                         auto* status = dlg->findChild<QLabel*>("status");
                         auto* button = dlg->findChild<QPushButton*>("button");
                         if (opened.isEmpty())
                             opened = status->text();
                         if (button->text() == "Proceed")
                         {
                             failed = status->text();
                             button->click();
                         }
                     });
    poll.start();
    EXPECT_EQ(app.Run({"5.1.12"}), 0);
    EXPECT_EQ(shown, std::vector<std::string>{"Error reading configuration from system registry"});
    EXPECT_EQ(app.ServerAddress, "");
    // With an empty address both statuses end right where an address would be: "Connecting to ..."
    // and "Couldn't connect to ".
    EXPECT_EQ(opened, "Connecting to ...");
    EXPECT_EQ(failed, "Couldn't connect to ");
}
