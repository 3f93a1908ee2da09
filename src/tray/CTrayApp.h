#pragma once

// The tray client's application object: start-up, the refresh cycle with its
// connection worker, the tray icon and menu, sleep and session end, shutdown.
//
// Driving the program from outside (end-to-end tests, demos). Every knob is an
// environment variable that is harmless when unset:
//
//   ZV_TEST_REFRESH_MS=N    refresh interval in milliseconds instead of
//                           RefreshTime seconds (which the settings clamp to
//                           120..1000), so a test can see ticks.
//   ZV_TEST_STATE_FILE=PATH after every change of what the tray shows the
//                           client rewrites PATH (atomically, by rename) with
//                           one JSON object:
//     {"pid", "iconAdded" (wanted in the tray), "iconVisible" (a tray host
//      shows it), "protocol" ("StatusNotifierItem", "XEmbed" or "none"),
//      "icon" (130 not connected, 132 internet off, 133 internet on),
//      "tooltip", "connected", "connections" (post-connection steps run),
//      "ticks" (refresh ticks), "balloons" (new-messages notifications shown),
//      "lastBalloon": {"title", "text"}, "messagesWindow", "settingsDialog",
//      "aboutDialog" (visible or not), "outdated" (the outdated box is up),
//      "storeBusy" (the store-busy notice of Delete is up),
//      "packageNotices" (package-update notifications shown),
//      "lastPackageNotice": {"title", "text"},
//      "menu": {"balance", "update" (the package-update line or ""),
//               "onOff": {"text", "enabled"},
//               "account": {"text", "enabled", "lines": [...]},
//               "web", "messages": {"text", "enabled"}, "settings", "about",
//               "exit"}}
//
// Other ways in: the tray icon itself (left click connects, right click opens
// the menu; over StatusNotifierItem the menu is exported as
// com.canonical.dbusmenu), the desktop notification's "default" action (opens
// the messages window), logind's PrepareForSleep on the system bus, SIGTERM
// and SIGHUP (the end-of-session step, then the process ends with 0). The
// profile is $XDG_CONFIG_HOME/Korvan/zerkon_vistel.conf, the lock file
// $XDG_RUNTIME_DIR/VistelMutex, the message store messages.msd in the current
// folder, the program folder or $XDG_DATA_HOME/zerkon_vistel/.

#include "CTrayPresenter.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class CAboutDlg;
class CAccountService;
class CConnectWorker;
class CInstanceLock;
class CMessageDlg;
class CMessageFetch;
class CMessageStore;
class CQtProfileStore;
class CSecretServiceVault;
class CSessionEndMonitor;
class CSettingsDlg;
class CSleepMonitor;
class CTrayIcon;
class CXdgAutostartEntry;
class ClientSettings;
class DataFileLocator;
class QMessageBox;
class QTimer;

inline constexpr const char* TRAY_ENV_REFRESH_MS = "ZV_TEST_REFRESH_MS";
inline constexpr const char* TRAY_ENV_STATE_FILE = "ZV_TEST_STATE_FILE";
inline constexpr const char* TRAY_STRINGS_NOT_FOUND = "Strings file not found";
// How long exit, sleep and session end wait for a connection worker to give
// the service back after cancelling it; waits in a connection notice the
// cancel within a quarter second.
inline constexpr int TRAY_WORKER_EXIT_WAIT_MS = 700;
// How long the exit then waits for the worker thread to end before leaving it
// to end with the process (a version check notices its cancel more slowly).
inline constexpr int TRAY_WORKER_FINAL_WAIT_MS = 200;
// The exit's, the sleep's and the session end's own calls give up after this.
inline constexpr int TRAY_SHUTDOWN_CALLS_LIMIT_MS = 4000;
inline constexpr int TRAY_MIN_TEST_REFRESH_MS = 50;
// The longest the user-interface thread waits for the message store's lock
// (another program such as vistelctl may hold it, or be stopped holding it).
inline constexpr int TRAY_STORE_LOCK_WAIT_MS = 250;

class CTrayApp : public QObject
{
    Q_OBJECT
public:
    // The single-instance lock is already held (main takes it before anything
    // else); the application releases it at exit, before any new process.
    explicit CTrayApp(CInstanceLock& instanceLock, QObject* parent = nullptr);
    ~CTrayApp() override;

    // Start-up; false ends the program (ExitInstance still runs).
    bool InitInstance();
    // Shutdown; starts the updater or the client again when asked to, and
    // returns (0) only when that did not happen.
    int ExitInstance();
    // A connection worker did not end in time at exit; the process must then
    // end without running static destructors under it.
    bool IsWorkerAbandoned() const;

    // The steps of the refresh cycle.
    void StartConnectThread();
    void OnConnected();
    void OnRefreshTimer();
    void RestartRefreshTimer();
    void RefreshAccountInfoIfStale();
    void ToggleInternetCommand();
    void ApplySettings();
    void ShutdownService();
    // True when the client now quits for the updater; false when it goes on
    // (a program folder the user cannot write, as in a package install).
    bool ShowOutdatedClient();

    // The tray.
    void UpdateTrayIcon(bool showNewMessagesBalloon);
    void OnMenuCommand(int command);
    void ShowMessagesWindow();
    void ShowAboutDialog();
    void ShowSettingsDialog();

    // Sleep, resume and the end of the session.
    void OnGoingToSleep();
    void OnResumed();
    void OnSessionEnding();

    TrayState CurrentState() const;
    CTrayIcon* GetTrayIcon() const { return trayIcon; }

private:
    // The cancel flag of the service's calls; a connection worker, which may
    // outlive a quitting program, reaches it through the service.
    struct WorkerControl
    {
        std::atomic<bool> cancel{false};
    };

    CInstanceLock& lock;
    bool runUpdaterAtExit = false;
    bool restartAtExit = false;
    bool windowsCreated = false;
    bool accountInfoStale = false;
    bool firstConnection = true;
    bool sessionEnded = false;
    bool quitting = false;
    // Between the sleep step and resume: no connection is made or handed over.
    bool asleep = false;
    std::string offeredVersion;
    std::string packageUpdateVersion; // offered but left to the package manager
    std::string notifiedVersion;      // the last version announced (also stored)

    std::unique_ptr<CQtProfileStore> profile;
    std::unique_ptr<CSecretServiceVault> keyring;
    std::unique_ptr<CXdgAutostartEntry> autostart;
    std::unique_ptr<ClientSettings> settings;
    std::unique_ptr<DataFileLocator> locator;
    std::unique_ptr<CMessageStore> messageStore;
    std::unique_ptr<CMessageFetch> messageFetch;
    // Shared with a connection worker, which may outlive a quitting program.
    std::shared_ptr<CAccountService> service;
    std::shared_ptr<WorkerControl> control;

    QPointer<CSettingsDlg> settingsDlg;
    QPointer<CAboutDlg> aboutDlg;
    QPointer<CMessageDlg> messagesDlg;
    CTrayIcon* trayIcon = nullptr;
    QTimer* refreshTimer = nullptr;
    CSleepMonitor* sleepMonitor = nullptr;
    CSessionEndMonitor* sessionMonitor = nullptr;
    CTrayPresenter presenter;

    // A worker uses the service from its start until it hands over (or is
    // stopped); meanwhile the user-interface side treats the service as not
    // connected.
    std::unique_ptr<CConnectWorker> worker;
    bool reconnectAfterWorker = false;
    bool connectAfterWorker = false;
    // A box shown before the event loop runs, closed by the end of the session.
    QPointer<QMessageBox> startupBox;

    // What the state file reports.
    int connections = 0;
    int ticks = 0;
    int balloons = 0;
    TrayBalloon lastBalloon;
    bool outdatedBoxUp = false;
    bool storeBusyShown = false;
    int packageNotices = 0;
    TrayBalloon lastPackageNotice;
    QString stateFilePath;

    void OnConnectDone(uint64_t run);
    void OnWorkerFinished(uint64_t run);
    // Cancels a running worker and waits a bounded time until the service is
    // ours again; false when the worker still holds it.
    bool StopWorker();
    // ShutdownService with its calls bounded by TRAY_SHUTDOWN_CALLS_LIMIT_MS.
    void ShutdownServiceBounded();
    // Disconnect, bounded the same way.
    void DisconnectBounded();

    bool ServiceReady() const;
    bool IsConnected() const;
    void FetchMessages(bool& newArrived);
    void SaveSettingsLocked();
    // The messages window's Delete, with a bounded wait for the store.
    void DeleteCurrentMessage();
    void RebuildMenu();
    void OnMenuAboutToShow();
    void WriteStateFile();
    int RefreshIntervalMs() const;
    void ShowStringsNotFound();
    void ShowPackageUpdate(bool notify);
};
