#include "CTrayApp.h"

#include "ApplicationPath.h"
#include "CAboutDlg.h"
#include "CAccountService.h"
#include "CConnectWorker.h"
#include "CEventHttpTransfer.h"
#include "CInstanceLock.h"
#include "CMessageDlg.h"
#include "CMessageFetch.h"
#include "CMessageStore.h"
#include "CProcessLauncher.h"
#include "CQtProfileStore.h"
#include "CQtTranslations.h"
#include "CSecretServiceVault.h"
#include "CSessionEndMonitor.h"
#include "CSettingsDlg.h"
#include "CSleepMonitor.h"
#include "CStoreLock.h"
#include "CTrayHostWatcher.h"
#include "CTrayIcon.h"
#include "CVersionCheck.h"
#include "CWebCabinet.h"
#include "CXdgAutostartEntry.h"
#include "ClientSettings.h"
#include "DataFileLocator.h"
#include "DesktopGeometry.h"
#include "StringId.h"
#include "StringTable.h"
#include "TrayIds.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QSaveFile>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace
{
// Sets a cancel flag when a deadline passes, unless it is disarmed first.
class CDeadline
{
public:
    CDeadline(std::atomic<bool>& flag, std::chrono::milliseconds after)
        : thread(
              [this, &flag, after]
              {
                  std::unique_lock<std::mutex> l(mutex);
                  if (!changed.wait_for(l, after, [this] { return disarmed; }))
                      flag.store(true);
              })
    {
    }
    ~CDeadline()
    {
        {
            std::lock_guard<std::mutex> l(mutex);
            disarmed = true;
        }
        changed.notify_all();
        thread.join();
    }
    CDeadline(const CDeadline&) = delete;
    CDeadline& operator=(const CDeadline&) = delete;

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool disarmed = false;
    std::thread thread;
};

QString AppCaption()
{
    return QCoreApplication::applicationName();
}
} // namespace

CTrayApp::CTrayApp(CInstanceLock& instanceLock, QObject* parent)
    : QObject(parent), lock(instanceLock), locator(std::make_unique<DataFileLocator>()),
      control(std::make_shared<WorkerControl>())
{
    stateFilePath = qEnvironmentVariable(TRAY_ENV_STATE_FILE);
    // The worker only queues its news; the steps run on this thread.
    worker = std::make_unique<CConnectWorker>(
        [this](uint64_t run)
        {
            QMetaObject::invokeMethod(
                this, [this, run] { OnConnectDone(run); }, Qt::QueuedConnection);
        },
        [this](uint64_t run)
        {
            QMetaObject::invokeMethod(
                this, [this, run] { OnWorkerFinished(run); }, Qt::QueuedConnection);
        });
}

CTrayApp::~CTrayApp()
{
    // Its watchdog thread may cancel the worker: end it first.
    delete sessionMonitor;
    sessionMonitor = nullptr;
    // Never reached with an abandoned worker: main ends the process first.
    worker.reset();
    delete messagesDlg.data();
    delete settingsDlg.data();
    delete aboutDlg.data();
}

// ---------------------------------------------------------------- start-up

bool CTrayApp::InitInstance()
{
    // Session end first, so SIGTERM during start-up is not lost.
    sessionMonitor = new CSessionEndMonitor(this);
    sessionMonitor->Start();
    connect(sessionMonitor, &CSessionEndMonitor::SessionEnding, this, &CTrayApp::OnSessionEnding);
    // A call or a worker that keeps this thread from the signal gives way.
    sessionMonitor->SetCancelAction(
        [this]
        {
            control->cancel.store(true);
            worker->Cancel();
        });

    profile = std::make_unique<CQtProfileStore>();
    autostart = std::make_unique<CXdgAutostartEntry>();
    settings = std::make_unique<ClientSettings>(profile.get(), autostart.get(), GetDesktopRect());
    // The keyring may show its unlock dialog only while the user is at the
    // program: at start-up and on OK in the settings, never at exit.
    keyring = std::make_unique<CSecretServiceVault>();
    settings->vault = keyring.get();
    const bool loaded = settings->LoadSettings();
    keyring->allowUnlock = false;
    if (loaded)
        settings->Configured = true;

    InitDataFileLocator(*settings, *locator, GetApplicationFilePath());
    if (!StringTable::Instance().LoadStrings(*locator))
    {
        ShowStringsNotFound();
        return false;
    }
    CQtTranslations::Install(settings->LanguageSuffix);
    presenter.SetLanguage(settings->LanguageSuffix);

    trayIcon = new CTrayIcon(this);
    connect(trayIcon, &CTrayIcon::LeftClicked, this, &CTrayApp::StartConnectThread);
    connect(trayIcon, &CTrayIcon::BalloonClicked, this, [this] { OnMenuCommand(ID_MESSAGES); });
    connect(trayIcon, &CTrayIcon::IconShown, this, &CTrayApp::WriteStateFile);
    connect(&trayIcon->GetMenu(), &CTrayMenu::AboutToShow, this, &CTrayApp::OnMenuAboutToShow);
    connect(&trayIcon->GetMenu(), &CTrayMenu::CommandChosen, this, &CTrayApp::OnMenuCommand);
    RebuildMenu();

    // The three windows are made when first shown (Show...): most runs never
    // open them, and each costs Widgets code and heap while hidden.
    if (!loaded)
        ShowSettingsDialog();

    messageStore = std::make_unique<CMessageStore>(*locator);
    service = std::make_shared<CAccountService>();
    service->messageStore = messageStore.get();
    service->cancelFlag = &control->cancel;
    service->httpTransfer = std::make_shared<CEventHttpTransfer>();

    trayIcon->AddIcon();
    accountInfoStale = true;
    windowsCreated = true;

    sleepMonitor = new CSleepMonitor(this);
    connect(sleepMonitor, &CSleepMonitor::GoingToSleep, this, &CTrayApp::OnGoingToSleep);
    connect(sleepMonitor, &CSleepMonitor::Resumed, this, &CTrayApp::OnResumed);
    sleepMonitor->Start();

    if (!IsConnected())
        StartConnectThread();
    RestartRefreshTimer();
    WriteStateFile();
    return true;
}

void CTrayApp::ShowStringsNotFound()
{
    QMessageBox box(QMessageBox::Warning, AppCaption(), QString::fromLatin1(TRAY_STRINGS_NOT_FOUND),
                    QMessageBox::Ok);
    box.setObjectName(QStringLiteral("stringsNotFoundBox"));
    // The application's event loop does not run yet, so quitting cannot end
    // this box: the end of the session closes it.
    startupBox = &box;
    box.exec();
}

// ---------------------------------------------------------------- shutdown

int CTrayApp::ExitInstance()
{
    quitting = true;
    if (refreshTimer != nullptr)
        refreshTimer->stop();
    StopWorker();

    if (sessionEnded)
    {
        // The end-of-session step has run; nothing is started from here.
        worker->Finish(std::chrono::milliseconds(TRAY_WORKER_FINAL_WAIT_MS));
        if (trayIcon != nullptr)
            trayIcon->RemoveIcon();
        lock.Release();
        return 0;
    }

    if (windowsCreated)
    {
        // Closing stores the window's place before the settings are saved.
        if (messagesDlg && messagesDlg->isVisible())
            messagesDlg->close();
        delete settingsDlg.data();
        delete aboutDlg.data();
        delete messagesDlg.data();
    }
    ShutdownServiceBounded();
    // A worker still in its version check ends soon; one that does not is
    // left to end with the process.
    worker->Finish(std::chrono::milliseconds(TRAY_WORKER_FINAL_WAIT_MS));
    if (trayIcon != nullptr)
        trayIcon->RemoveIcon();
    lock.Release();

    if (runUpdaterAtExit)
    {
        const std::string folder = CProcessLauncher::DirectoryOf(GetApplicationFilePath());
        CProcessLauncher::LaunchUpdater(folder, offeredVersion);
    }
    else if (restartAtExit)
    {
        CProcessLauncher::RestartClient(GetApplicationFilePath());
    }
    return 0;
}

bool CTrayApp::IsWorkerAbandoned() const
{
    return worker->IsAbandoned();
}

bool CTrayApp::StopWorker()
{
    if (!worker->OwnsService())
    {
        // Waiting for its hand-off, or in the post-connection step: it ends
        // at once and never hands over.
        worker->Cancel();
        return true;
    }
    // Its connect and login watch the service's cancel flag.
    control->cancel.store(true);
    if (!worker->Stop(std::chrono::milliseconds(TRAY_WORKER_EXIT_WAIT_MS)))
    {
        // Stuck where no cancel reaches (a name lookup): it keeps the service,
        // and its calls stay cancelled, until it finishes.
        return false;
    }
    control->cancel.store(false);
    return true;
}

void CTrayApp::ShutdownServiceBounded()
{
    if (!ServiceReady())
    {
        // The service belongs to a stuck worker; only the settings are saved.
        ShutdownService();
        return;
    }
    // A termination signal may have cancelled the call the program waited in.
    control->cancel.store(false);
    {
        CDeadline deadline(control->cancel,
                           std::chrono::milliseconds(TRAY_SHUTDOWN_CALLS_LIMIT_MS));
        ShutdownService();
    }
    control->cancel.store(false);
}

void CTrayApp::DisconnectBounded()
{
    if (!IsConnected())
        return;
    control->cancel.store(false);
    {
        CDeadline deadline(control->cancel,
                           std::chrono::milliseconds(TRAY_SHUTDOWN_CALLS_LIMIT_MS));
        service->Disconnect();
    }
    control->cancel.store(false);
}

void CTrayApp::ShutdownService()
{
    if (!service)
        return;
    if (settings->Configured && settings->SaveEnteredData)
        SaveSettingsLocked();
    if (!ServiceReady())
        return;
    if (settings->SwitchInternetOnExit)
    {
        if (!service->connected)
            return;
        service->GetAccountState();
        if (!service->connected)
            return;
        if (service->internetState != 0)
            service->ToggleInternet();
    }
    if (service->connected)
        service->Disconnect();
}

void CTrayApp::SaveSettingsLocked()
{
    // vistelctl writes the mark into the same profile; the store lock keeps
    // the two apart. A holder that does not let go within the bound (a
    // stopped vistelctl) cannot stop the exit: the save goes ahead, as the
    // profile merges each writer's own values under its own lock and this
    // save never writes the mark.
    const std::string path = messageStore ? messageStore->GetFilePath() : std::string();
    CStoreLock storeLock(path);
    storeLock.TryAcquire(TRAY_STORE_LOCK_WAIT_MS);
    settings->SaveSettings();
}

// ---------------------------------------------------------- connection worker

bool CTrayApp::ServiceReady() const
{
    return service != nullptr && !worker->OwnsService();
}

bool CTrayApp::IsConnected() const
{
    return ServiceReady() && service->connected;
}

void CTrayApp::StartConnectThread()
{
    if (!service || quitting || asleep || IsConnected())
        return;
    // A worker that has not finished is the one attempt; a second returns at
    // once, whatever that worker waits for.
    if (worker->IsRunning())
        return;
    CConnectWorker::Params params{settings->Address, settings->Port, settings->Login,
                                  settings->Password, CLIENT_VERSION};
    // The offered version comes from the server's web side. Holding control
    // keeps the service's cancel flag alive as long as the worker.
    auto fetch = [host = settings->Address, keep = control,
                  transfer = service->httpTransfer](const std::atomic<bool>& cancel)
    {
        CVersionCheck check;
        check.host = host;
        check.cancel = &cancel;
        check.transfer = transfer.get();
        return check.FetchNewerVersion(CLIENT_VERSION);
    };
    const bool started = worker->Start(service, std::move(params), std::move(fetch));
    if (started)
    {
        // This attempt uses the current settings: nothing waits for it.
        reconnectAfterWorker = false;
        connectAfterWorker = false;
    }
}

void CTrayApp::OnConnectDone(uint64_t run)
{
    CConnectWorker::Report report;
    if (quitting || !worker->BeginHandOff(run, report))
        return; // stopped meanwhile: the stop's owner ends the connection
    // The worker waits and no longer touches the service.
    if (report.outdated)
    {
        service->serverClientVersion = report.offeredVersion;
        // A reconnection while the box is up (after a resume) adds no second
        // box; a package install is told about the update and goes on working.
        if (!outdatedBoxUp && !ShowOutdatedClient())
            OnConnected();
    }
    else
    {
        OnConnected();
    }
    worker->EndHandOff(run);
}

void CTrayApp::OnWorkerFinished(uint64_t run)
{
    bool handedOff = false;
    // Joining also orders the worker's last use of the service before ours.
    if (quitting || !worker->Reap(run, handedOff))
        return;
    // A sleep step that could not wait for this worker left its calls cancelled.
    control->cancel.store(false);
    if (!handedOff && service->connected)
    {
        // Stopped by the sleep step after its login: the connection is never
        // handed over. While asleep it gets the sleep step's calls; after a
        // resume it is dropped and made again below.
        if (asleep)
            ShutdownServiceBounded();
        else
            DisconnectBounded();
    }
    if (reconnectAfterWorker)
    {
        // Settings were accepted while this worker still used the old ones.
        reconnectAfterWorker = false;
        DisconnectBounded();
        StartConnectThread();
    }
    else if (connectAfterWorker)
    {
        // The machine resumed while this worker still ran.
        StartConnectThread();
    }
    connectAfterWorker = false;
}

// ------------------------------------------------------------ refresh cycle

void CTrayApp::FetchMessages(bool& newArrived)
{
    newArrived = false;
    if (!ServiceReady())
        return;
    if (!messageFetch)
        messageFetch = std::make_unique<CMessageFetch>();
    // A run whose settings are never saved writes no mark either; what it
    // fetches is then shown from memory only.
    messageFetch->storeMark = settings->Configured && settings->SaveEnteredData;
    // A busy store skips this tick's fetch; the next tick tries again.
    messageFetch->lockWaitMs = TRAY_STORE_LOCK_WAIT_MS;
    size_t fetched = 0;
    messageFetch->Run(*service, *messageStore, *settings, newArrived, fetched);
}

void CTrayApp::DeleteCurrentMessage()
{
    if (!messageStore)
        return;
    if (messageStore->TryDeleteCurrentAndSave(TRAY_STORE_LOCK_WAIT_MS) == STORE_DELETE_BUSY)
    {
        // Not modal: the refresh, sleep and the end of the session go on.
        auto* box = new QMessageBox(QMessageBox::Information, AppCaption(),
                                    presenter.StoreBusyText(), QMessageBox::Ok, messagesDlg);
        box->setObjectName(QStringLiteral("storeBusyBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(box, &QObject::destroyed, this,
                [this]
                {
                    storeBusyShown = false;
                    WriteStateFile();
                });
        storeBusyShown = true;
        box->open();
    }
    // The menu's Messages item follows the store.
    RebuildMenu();
    WriteStateFile();
}

void CTrayApp::OnConnected()
{
    ++connections;
    service->GetAccountState();
    bool newArrived = false;
    FetchMessages(newArrived);
    if (firstConnection && settings->SwitchInternetOnStart && service->connected &&
        service->internetState == 0)
    {
        service->ToggleInternet();
        service->GetAccountState();
    }
    service->SetSwitchOffOnExit(settings->SwitchInternetOnExit);
    if (accountInfoStale)
    {
        accountInfoStale = false;
        service->GetAccountInfo();
    }
    UpdateTrayIcon(newArrived);
    firstConnection = false;
}

void CTrayApp::RestartRefreshTimer()
{
    if (refreshTimer != nullptr)
    {
        refreshTimer->stop();
        delete refreshTimer;
        refreshTimer = nullptr;
    }
    refreshTimer = new QTimer(this);
    refreshTimer->setInterval(RefreshIntervalMs());
    connect(refreshTimer, &QTimer::timeout, this, &CTrayApp::OnRefreshTimer);
    refreshTimer->start();
}

int CTrayApp::RefreshIntervalMs() const
{
    bool ok = false;
    const int testMs = qEnvironmentVariableIntValue(TRAY_ENV_REFRESH_MS, &ok);
    if (ok && testMs > 0)
        return std::max(testMs, TRAY_MIN_TEST_REFRESH_MS);
    return settings->RefreshTime * 1000;
}

void CTrayApp::OnRefreshTimer()
{
    ++ticks;
    if (IsConnected())
    {
        service->GetAccountState();
        bool newArrived = false;
        FetchMessages(newArrived);
        UpdateTrayIcon(newArrived);
    }
    else
    {
        StartConnectThread();
    }
    accountInfoStale = true;
    WriteStateFile();
}

void CTrayApp::RefreshAccountInfoIfStale()
{
    // While a worker connects the list is fetched by its post-connection step.
    if (!accountInfoStale || !ServiceReady())
        return;
    accountInfoStale = false;
    service->GetAccountInfo();
}

void CTrayApp::ToggleInternetCommand()
{
    if (IsConnected())
    {
        service->ToggleInternet();
        service->GetAccountState();
    }
    UpdateTrayIcon(false);
}

void CTrayApp::ApplySettings()
{
    const std::string oldLanguage = settings->LanguageSuffix;
    settingsDlg->SaveToSettings(*settings);
    if (IsConnected())
        service->SetSwitchOffOnExit(settings->SwitchInternetOnExit);
    if (settings->SaveEnteredData)
    {
        keyring->allowUnlock = true;
        SaveSettingsLocked();
        keyring->allowUnlock = false;
    }
    if (settings->LanguageSuffix != oldLanguage)
    {
        QMessageBox box(QMessageBox::Warning, AppCaption(),
                        QString::fromLocal8Bit(LoadText(STR_LANGUAGE_CHANGED)),
                        QMessageBox::Yes | QMessageBox::No);
        box.setObjectName(QStringLiteral("languageChangedBox"));
        box.exec();
        restartAtExit = true;
        CSessionEndMonitor::QuitApplication();
        return;
    }
    if (!ServiceReady())
    {
        reconnectAfterWorker = true;
        return;
    }
    service->Disconnect();
    if (!service->connected)
        StartConnectThread();
}

bool CTrayApp::ShowOutdatedClient()
{
    offeredVersion = service->GetServerClientVersion();
    const std::string folder = CProcessLauncher::DirectoryOf(GetApplicationFilePath());
    if (notifiedVersion.empty() && profile)
        notifiedVersion = profile->GetProfileString(TRAY_NOTICE_SECTION, TRAY_NOTICE_VALUE, "");
    const OutdatedAction action = CTrayPresenter::DecideOutdated(IsFolderWritableByUser(folder),
                                                                 offeredVersion, notifiedVersion);
    if (action != OUTDATED_QUIT_FOR_UPDATER)
    {
        ShowPackageUpdate(action == OUTDATED_NOTIFY);
        return false;
    }
    QMessageBox box(QMessageBox::Warning, AppCaption(),
                    presenter.OutdatedText(offeredVersion, CLIENT_VERSION), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("outdatedBox"));
    outdatedBoxUp = true;
    WriteStateFile();
    box.exec();
    outdatedBoxUp = false;
    runUpdaterAtExit = true;
    CSessionEndMonitor::QuitApplication();
    return true;
}

void CTrayApp::ShowPackageUpdate(bool notify)
{
    packageUpdateVersion = offeredVersion;
    if (!notify)
        return;
    const TrayBalloon notice = presenter.PackageUpdateNotice(offeredVersion);
    if (trayIcon->ShowNotice(notice.title, notice.text) != TRAY_DONE)
        return; // not shown: the next connection tries again
    ++packageNotices;
    lastPackageNotice = notice;
    notifiedVersion = offeredVersion;
    // Once per offered version, also across runs; an unsaved run keeps it in memory.
    if (profile && settings->SaveEnteredData)
        profile->WriteProfileString(TRAY_NOTICE_SECTION, TRAY_NOTICE_VALUE, offeredVersion);
}

// ------------------------------------------------------------------- tray

TrayState CTrayApp::CurrentState() const
{
    TrayState s;
    if (ServiceReady())
    {
        s.connected = service->connected;
        s.internetState = service->internetState;
        s.balance = service->balance;
        s.amountScale = service->amountScale;
        s.entries = &service->entries;
    }
    s.storeEmpty = !messageStore || messageStore->IsEmpty();
    s.shownIconId = trayIcon != nullptr ? trayIcon->GetOnOffIconId() : IDI_DISCONNECTED;
    s.packageUpdateVersion = packageUpdateVersion;
    return s;
}

void CTrayApp::UpdateTrayIcon(bool showNewMessagesBalloon)
{
    const TrayState s = CurrentState();
    trayIcon->SetIcon(CTrayPresenter::IconFor(s));
    trayIcon->SetTooltip(presenter.TooltipFor(s));
    if (showNewMessagesBalloon)
    {
        lastBalloon = presenter.NewMessagesBalloon();
        if (trayIcon->ShowBalloon(lastBalloon.title, lastBalloon.text) == TRAY_DONE)
            ++balloons;
    }
    // A StatusNotifierItem host may read the menu at any time: keep it current.
    RebuildMenu();
    WriteStateFile();
}

void CTrayApp::RebuildMenu()
{
    trayIcon->GetMenu().Apply(presenter.BuildMenu(CurrentState()));
}

void CTrayApp::OnMenuAboutToShow()
{
    RefreshAccountInfoIfStale();
    RebuildMenu();
    WriteStateFile();
}

void CTrayApp::OnMenuCommand(int command)
{
    switch (command)
    {
    case ID_ONOFF:
        ToggleInternetCommand();
        break;
    case ID_ZERKONWEB:
        CWebCabinet::Open(*settings);
        break;
    case ID_MESSAGES:
        ShowMessagesWindow();
        break;
    case ID_SETTINGS:
        ShowSettingsDialog();
        break;
    case ID_ABOUT:
        ShowAboutDialog();
        break;
    case ID_EXIT:
        CSessionEndMonitor::QuitApplication();
        break;
    default:
        break;
    }
}

void CTrayApp::ShowMessagesWindow()
{
    if (!messagesDlg)
    {
        if (!windowsCreated || quitting || sessionEnded)
            return;
        messagesDlg = new CMessageDlg();
        messagesDlg->setObjectName(QStringLiteral("messagesWindow"));
        messagesDlg->Attach(settings.get(), messageStore.get());
        connect(messagesDlg, &CMessageDlg::DeleteRequested, this, &CTrayApp::DeleteCurrentMessage,
                Qt::DirectConnection);
    }
    if (!messagesDlg->isVisible())
        messagesDlg->show();
    if (messagesDlg->isVisible())
    {
        messagesDlg->raise();
        messagesDlg->activateWindow();
    }
    WriteStateFile();
}

void CTrayApp::ShowAboutDialog()
{
    if (!aboutDlg)
    {
        if (!windowsCreated || quitting || sessionEnded)
            return;
        aboutDlg = new CAboutDlg();
        aboutDlg->setObjectName(QStringLiteral("aboutDialog"));
    }
    if (!aboutDlg->isVisible())
        aboutDlg->show();
    aboutDlg->raise();
    aboutDlg->activateWindow();
    WriteStateFile();
}

void CTrayApp::ShowSettingsDialog()
{
    if (!settingsDlg)
    {
        // Also at start-up, before the icon, when the settings are incomplete.
        if (!settings || quitting || sessionEnded)
            return;
        settingsDlg = new CSettingsDlg(locator.get());
        settingsDlg->setObjectName(QStringLiteral("settingsDialog"));
        // OK waits until the settings are applied, as a sent message would.
        connect(settingsDlg, &CSettingsDlg::SettingsApplied, this, &CTrayApp::ApplySettings,
                Qt::DirectConnection);
    }
    if (!settingsDlg->isVisible())
    {
        settingsDlg->LoadFromSettings(*settings);
        settingsDlg->show();
    }
    settingsDlg->raise();
    settingsDlg->activateWindow();
    WriteStateFile();
}

// --------------------------------------------------- sleep and session end

void CTrayApp::OnGoingToSleep()
{
    asleep = true;
    connectAfterWorker = false;
    trayIcon->RemoveIcon();
    // A worker never hands over into a sleeping client; one that already
    // logged in gives its connection to the sleep step's calls.
    StopWorker();
    ShutdownServiceBounded();
    WriteStateFile();
    sleepMonitor->ReleaseInhibitor();
}

void CTrayApp::OnResumed()
{
    asleep = false;
    trayIcon->AddIcon();
    if (worker->IsRunning())
        connectAfterWorker = true; // the stopped worker ends first
    else
        StartConnectThread();
    sleepMonitor->TakeInhibitor();
    WriteStateFile();
}

void CTrayApp::OnSessionEnding()
{
    if (sessionEnded)
        return;
    sessionEnded = true;
    if (!windowsCreated)
    {
        // Start-up has not finished: nothing to save or switch off yet. Its
        // box is closed, and start-up then ends.
        if (startupBox)
            startupBox->done(QMessageBox::Ok);
        CSessionEndMonitor::QuitApplication();
        return;
    }
    quitting = true;
    if (refreshTimer != nullptr)
        refreshTimer->stop();
    StopWorker();
    ShutdownServiceBounded();
    CSessionEndMonitor::QuitApplication();
}

// ------------------------------------------------------------- state file

void CTrayApp::WriteStateFile()
{
    if (stateFilePath.isEmpty() || trayIcon == nullptr)
        return;
    const TrayState s = CurrentState();
    const TrayMenuModel m = presenter.BuildMenu(s);
    QJsonArray lines;
    for (const AccountLine& line : m.accountLines)
        lines.append(line.separator ? QStringLiteral("-") : line.text);
    QJsonObject menu{
        {"balance", m.balanceLine},
        {"update", m.updateLine},
        {"onOff", QJsonObject{{"text", m.onOffText}, {"enabled", m.onOffEnabled}}},
        {"account",
         QJsonObject{{"text", m.accountCaption}, {"enabled", m.accountEnabled}, {"lines", lines}}},
        {"web", m.webText},
        {"messages", QJsonObject{{"text", m.messagesText}, {"enabled", m.messagesEnabled}}},
        {"settings", m.settingsText},
        {"about", m.aboutText},
        {"exit", m.exitText},
    };
    QJsonObject state{
        {"pid", static_cast<qint64>(QCoreApplication::applicationPid())},
        {"iconAdded", trayIcon->IsAdded()},
        {"iconVisible", trayIcon->IsVisibleInTray()},
        {"protocol", trayIcon->GetProtocol()},
        {"icon", trayIcon->GetIconId()},
        {"tooltip", trayIcon->GetTooltip()},
        {"connected", s.connected},
        {"connections", connections},
        {"ticks", ticks},
        {"balloons", balloons},
        {"lastBalloon", QJsonObject{{"title", lastBalloon.title}, {"text", lastBalloon.text}}},
        {"messagesWindow", messagesDlg && messagesDlg->isVisible()},
        {"settingsDialog", settingsDlg && settingsDlg->isVisible()},
        {"aboutDialog", aboutDlg && aboutDlg->isVisible()},
        {"outdated", outdatedBoxUp},
        {"storeBusy", storeBusyShown},
        {"packageNotices", packageNotices},
        {"lastPackageNotice",
         QJsonObject{{"title", lastPackageNotice.title}, {"text", lastPackageNotice.text}}},
        {"menu", menu},
    };
    QSaveFile file(stateFilePath);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QJsonDocument(state).toJson(QJsonDocument::Indented));
    file.commit();
}
