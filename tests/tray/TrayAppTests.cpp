// The application's steps against the real test billing server, without a
// display or a tray host: the start-up call order, the exit's switch-off and
// logout, and quitting that never waits long on a silent server.

#include "CInstanceLock.h"
#include "CMessageStore.h"
#include "CStoreLock.h"
#include "CTestServer.h"
#include "CTrayApp.h"
#include "CTrayIcon.h"
#include "CTrayPresenter.h"
#include "TrayIds.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>

using nlohmann::json;

namespace
{
inline constexpr int STARTUP_TIMEOUT_MS = 10000;

std::string Scramble(const std::string& password)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : password)
    {
        out += digits[((b ^ 0xFF) >> 4) & 0xF];
        out += digits[(b ^ 0xFF) & 0xF];
    }
    return out;
}

json Account(int internet)
{
    return {
        {"login", "demo"},
        {"password", "demo"},
        {"internet", internet},
        {"balance", 12.5},
        {"entries",
         json::array({{{"name", "Internet"},
                       {"first", json::array({{{"id", 1}, {"name", "Fee"}, {"amount", -100}}})}}})},
        {"messages", json::array({{{"time", 0}, {"subject", "Hi"}, {"body", "<p>x</p>"}}})}};
}

QWidget* FindTopLevel(const QString& name)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name)
            return w;
    return nullptr;
}

std::vector<std::string> CallNames(const CTestServer& server)
{
    std::vector<std::string> names;
    for (const auto& c : server.Calls())
        names.push_back(c.name);
    return names;
}
} // namespace

class TrayAppTests : public QObject
{
    Q_OBJECT

    QTemporaryDir home;
    QString workDir;
    int serverNumber = 40;

    // A fresh profile pointing at the server; the message store goes away.
    void WriteProfile(const CTestServer& server)
    {
        QDir(home.path() + "/data").removeRecursively();
        QSettings profile(QSettings::NativeFormat, QSettings::UserScope, "Korvan", "zerkon_vistel");
        profile.clear();
        profile.setValue("Network/Address", QString::fromStdString(server.Host()));
        profile.setValue("Network/WebServerAddress", "cabinet.example.com");
        profile.setValue("Network/Port", server.Port());
        profile.setValue("Network/RefreshTime", 120);
        profile.setValue("Network/Login", "demo");
        profile.setValue("Network/Password", QString::fromStdString(Scramble("demo")));
        profile.setValue("Other/SwitchInternetOnStart", 1);
        profile.setValue("Other/SwitchInternetOnExit", 1);
        profile.setValue("Other/StartOnSystemLoad", 0);
        profile.setValue("Other/LanguageSuffix", "eng");
        profile.setValue("MessageDlg/Left", 10);
        profile.setValue("MessageDlg/Right", 360);
        profile.setValue("MessageDlg/Top", 10);
        profile.setValue("MessageDlg/Bottom", 260);
        profile.sync();
    }

    // Each server on its own loopback address, so the version check (port 80
    // of the same host) finds nothing there and answers at once.
    CTestServer::Options NextServerOptions()
    {
        CTestServer::Options o;
        o.listenAddress = "127.0.0." + std::to_string(++serverNumber) + ":0";
        return o;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qunsetenv("DISPLAY");
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zv-test-bus");
        qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
        qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
        workDir = home.path() + "/work";
        QVERIFY(QDir().mkpath(workDir));
        QVERIFY(QFile::copy(ZV_RESOURCES_DIR "/language_eng.msd", workDir + "/language_eng.msd"));
        QVERIFY(QDir::setCurrent(workDir));
    }

    void StartUpRunsThePostConnectionStepsInOrder()
    {
        CTestServer server(json{{"accounts", json::array({Account(0)})}}, NextServerOptions());
        WriteProfile(server);
        CInstanceLock lock;
        QVERIFY(lock.TryAcquire());
        CTrayApp app(lock);
        QVERIFY(app.InitInstance());
        QTRY_COMPARE_WITH_TIMEOUT(app.GetTrayIcon()->GetIconId(), int(IDI_INTERNET_ON),
                                  STARTUP_TIMEOUT_MS);
        QCOMPARE(app.GetTrayIcon()->GetTooltip(), QString("Balance: 12.50"));
        // First connection with internet off and SwitchInternetOnStart set.
        const std::vector<std::string> startup{"GetAccountState",    "GetMessages",
                                               "ToggleInternet",     "GetAccountState",
                                               "SetSwitchOffOnExit", "GetAccountInfo"};
        QCOMPARE(CallNames(server), startup);
        const TrayState state = app.CurrentState();
        QVERIFY(state.connected);
        QCOMPARE(state.entries->size(), size_t(1));
        QVERIFY(!state.storeEmpty);

        QElapsedTimer timer;
        timer.start();
        QCOMPARE(app.ExitInstance(), 0);
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!lock.IsHeld());
        QVERIFY(server.WaitForEvent("logout"));
        // Exit switched internet off again: state read first, then the toggle.
        std::vector<std::string> all = CallNames(server);
        const std::vector<std::string> exitCalls(all.begin() + 6, all.end());
        QCOMPARE(exitCalls, (std::vector<std::string>{"GetAccountState", "ToggleInternet"}));
    }

    void ExitNeverWaitsForAWorkerOnASilentServer()
    {
        // The server accepts and then says nothing: the worker sits in the login.
        CTestServer server(
            json{{"accounts", json::array({Account(1)})},
                 {"faults", json::array({{{"step", "greeting"}, {"action", "stall"}}})}},
            NextServerOptions());
        WriteProfile(server);
        CInstanceLock lock;
        QVERIFY(lock.TryAcquire());
        CTrayApp app(lock);
        QVERIFY(app.InitInstance());
        QVERIFY(server.WaitForEvent("open"));
        QTest::qWait(300);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(app.ExitInstance(), 0);
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        // The worker saw the cancel and ended; nothing was left running.
        QVERIFY(!app.IsWorkerAbandoned());
        QVERIFY(CallNames(server).empty());
    }

    void ExitGivesUpOnItsOwnCallsWhenTheServerStalls()
    {
        // Start-up reads the state once (internet already on); the exit's
        // read is the second and is never answered.
        CTestServer server(json{{"accounts", json::array({Account(1)})},
                                {"faults", json::array({{{"step", "ack"},
                                                         {"function", "GetAccountState"},
                                                         {"call", 2},
                                                         {"action", "stall"}}})}},
                           NextServerOptions());
        WriteProfile(server);
        CInstanceLock lock;
        QVERIFY(lock.TryAcquire());
        CTrayApp app(lock);
        QVERIFY(app.InitInstance());
        QTRY_COMPARE_WITH_TIMEOUT(app.GetTrayIcon()->GetIconId(), int(IDI_INTERNET_ON),
                                  STARTUP_TIMEOUT_MS);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(app.ExitInstance(), 0);
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!lock.IsHeld());
    }

    void TerminationSignalRunsTheSessionEndStepOnce()
    {
        CTestServer server(json{{"accounts", json::array({Account(1)})}}, NextServerOptions());
        WriteProfile(server);
        CInstanceLock lock;
        QVERIFY(lock.TryAcquire());
        CTrayApp app(lock);
        QVERIFY(app.InitInstance());
        QTRY_COMPARE_WITH_TIMEOUT(app.GetTrayIcon()->GetIconId(), int(IDI_INTERNET_ON),
                                  STARTUP_TIMEOUT_MS);
        QElapsedTimer timer;
        QTimer::singleShot(0,
                           [&timer]
                           {
                               timer.start();
                               std::raise(SIGTERM);
                               std::raise(SIGHUP); // a second signal changes nothing
                           });
        QTimer::singleShot(STARTUP_TIMEOUT_MS, qApp, &QCoreApplication::quit); // a stuck test
        QCoreApplication::exec();
        QCOMPARE(app.ExitInstance(), 0);
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(server.WaitForEvent("logout"));
        QCOMPARE(server.Events("toggleInternet").size(), size_t(1));
        QVERIFY(!app.GetTrayIcon()->IsAdded());
    }

    void QuitFromTheSessionManagerRunsTheSessionEndStepOnce()
    {
        // The session manager's die reaches the program as a quit it did not
        // ask for: the end-of-session step runs (internet off, logout) and
        // then the program ends, once, also when SIGTERM follows.
        CTestServer server(json{{"accounts", json::array({Account(1)})}}, NextServerOptions());
        WriteProfile(server);
        CInstanceLock lock;
        QVERIFY(lock.TryAcquire());
        CTrayApp app(lock);
        QVERIFY(app.InitInstance());
        QTRY_COMPARE_WITH_TIMEOUT(app.GetTrayIcon()->GetIconId(), int(IDI_INTERNET_ON),
                                  STARTUP_TIMEOUT_MS);
        QTimer::singleShot(0,
                           []
                           {
                               QEvent quit(QEvent::Quit);
                               QCoreApplication::sendEvent(qApp, &quit);
                               std::raise(SIGTERM);
                           });
        QTimer::singleShot(STARTUP_TIMEOUT_MS, qApp, &QCoreApplication::quit); // a stuck test
        QCoreApplication::exec();
        QVERIFY(server.WaitForEvent("logout"));
        QCOMPARE(server.Events("toggleInternet").size(), size_t(1));
        QCOMPARE(app.ExitInstance(), 0);
        QCOMPARE(server.Events("toggleInternet").size(), size_t(1));
        QVERIFY(!app.GetTrayIcon()->IsAdded());
    }

    void DeleteWhileAnotherProgramHoldsTheStoreTellsTheUser()
    {
        CTestServer server(json{{"accounts", json::array({Account(1)})}}, NextServerOptions());
        WriteProfile(server);
        CInstanceLock lock;
        QVERIFY(lock.TryAcquire());
        CTrayApp app(lock);
        QVERIFY(app.InitInstance());
        const QString store = home.path() + "/data/zerkon_vistel/messages.msd";
        QTRY_VERIFY_WITH_TIMEOUT(!app.CurrentState().storeEmpty && QFile(store).size() > 0,
                                 STARTUP_TIMEOUT_MS);
        const qint64 stored = QFile(store).size();

        app.OnMenuCommand(ID_MESSAGES);
        QWidget* window = FindTopLevel("messagesWindow");
        QVERIFY(window != nullptr && window->isVisible());
        auto* deleteButton = window->findChild<QPushButton*>("deleteButton");
        QVERIFY(deleteButton != nullptr);

        // Another program (a stopped vistelctl) holds the store: Delete comes
        // back at once, deletes nothing and says why.
        CStoreLock other(store.toStdString());
        QCOMPARE(other.TryAcquire(0), int(STORE_LOCK_HELD));
        deleteButton->click();
        QMessageBox* box = nullptr;
        QTRY_VERIFY((box = qobject_cast<QMessageBox*>(FindTopLevel("storeBusyBox"))) != nullptr &&
                    box->isVisible());
        QCOMPARE(box->text(), CTrayPresenter().StoreBusyText());
        QVERIFY(box->text().contains("Please try again"));
        QVERIFY(!app.CurrentState().storeEmpty);
        QVERIFY(window->isVisible());
        QCOMPARE(QFile(store).size(), stored);
        box->accept();
        QTRY_VERIFY(FindTopLevel("storeBusyBox") == nullptr);

        // Free again: the message goes, from the file too.
        other.Release();
        deleteButton->click();
        QVERIFY(app.CurrentState().storeEmpty);
        QVERIFY(!window->isVisible());
        QCOMPARE(QFile(store).size(), qint64(0));
        QVERIFY(FindTopLevel("storeBusyBox") == nullptr);
        QCOMPARE(app.ExitInstance(), 0);
    }

    void SaveEnteredDataClearedWritesNoMark()
    {
        // The user clears "save entered data": the run writes no settings,
        // and so no mark either; a message fetched after that is shown from
        // memory and kept out of the store file, or the next run (from the
        // stored mark) would store it twice.
        json account = Account(1);
        account["messages"].push_back(
            {{"time", 60}, {"subject", "Later"}, {"body", "<p>y</p>"}, {"visibleFromCall", 2}});
        CTestServer server(json{{"accounts", json::array({account})}}, NextServerOptions());
        WriteProfile(server);
        CInstanceLock lock;
        QVERIFY(lock.TryAcquire());
        CTrayApp app(lock);
        QVERIFY(app.InitInstance());
        const QString store = home.path() + "/data/zerkon_vistel/messages.msd";
        auto storedMark = []
        {
            QSettings profile(QSettings::NativeFormat, QSettings::UserScope, "Korvan",
                              "zerkon_vistel");
            return profile.value("MessageDlg/LastMessageCheck", -1).toInt();
        };
        QTRY_COMPARE_WITH_TIMEOUT(storedMark(), 1, STARTUP_TIMEOUT_MS);

        app.OnMenuCommand(ID_SETTINGS);
        QWidget* dialog = FindTopLevel("settingsDialog");
        QVERIFY(dialog != nullptr && dialog->isVisible());
        auto* save = dialog->findChild<QCheckBox*>("saveDataCheck");
        QVERIFY(save != nullptr && save->isChecked());
        save->setChecked(false);
        dialog->findChild<QPushButton*>("okButton")->click();
        // OK reconnects; the new connection fetches the later message.
        auto fetches = [&server]
        {
            const std::vector<std::string> names = CallNames(server);
            return std::count(names.begin(), names.end(), std::string("GetMessages"));
        };
        QTRY_VERIFY_WITH_TIMEOUT(fetches() >= 2, STARTUP_TIMEOUT_MS);
        QTRY_VERIFY(app.GetTrayIcon()->GetIconId() == int(IDI_INTERNET_ON));
        QCOMPARE(storedMark(), 1);
        QCOMPARE(CMessageStore(store.toStdString()).GetCount(), size_t(1));
        QCOMPARE(app.ExitInstance(), 0);
        QCOMPARE(storedMark(), 1);
    }

    void TerminationSignalEndsACallBlockedOnASilentServer()
    {
        // A refresh tick waits in GetAccountState on a server that never
        // answers; the signal still ends the program within 2 seconds.
        qputenv(TRAY_ENV_REFRESH_MS, "200");
        CTestServer server(json{{"accounts", json::array({Account(1)})},
                                {"faults", json::array({{{"step", "ack"},
                                                         {"function", "GetAccountState"},
                                                         {"call", 2},
                                                         {"action", "stall"}}})}},
                           NextServerOptions());
        WriteProfile(server);
        CInstanceLock lock;
        QVERIFY(lock.TryAcquire());
        CTrayApp app(lock);
        QVERIFY(app.InitInstance());
        qunsetenv(TRAY_ENV_REFRESH_MS);
        QElapsedTimer timer;
        // Once the tick's call is waiting, the signal arrives from elsewhere.
        std::thread signaller(
            [&server, &timer]
            {
                // The stalled acknowledgement is logged as the fault firing.
                server.WaitForEvent("fault", 1, std::chrono::milliseconds(STARTUP_TIMEOUT_MS));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                timer.start();
                std::raise(SIGTERM);
            });
        QTimer::singleShot(3 * STARTUP_TIMEOUT_MS, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        QCOMPARE(app.ExitInstance(), 0);
        signaller.join();
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    }

    void SecondInstanceFindsTheLockTaken()
    {
        CInstanceLock first;
        QVERIFY(first.TryAcquire());
        CInstanceLock second;
        QVERIFY(!second.TryAcquire());
        first.Release();
        QVERIFY(second.TryAcquire());
    }
};

QTEST_MAIN(TrayAppTests)
#include "TrayAppTests.moc"
