#pragma once

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class QSocketNotifier;

// How long a termination signal may wait for the user-interface thread before
// the cancel flag is raised, so a call blocked on a silent server gives way.
inline constexpr int SESSION_CANCEL_GRACE_MS = 800;

// Tells once that the desktop session ends: the session manager ends the
// program, SIGTERM or SIGHUP. The signals arrive through a self-pipe, so the
// step runs on the user-interface thread, never inside a signal handler.
//
// The session manager's "save your data" request (commit data) is not the
// end: it also comes with a checkpoint and with a logout that another program
// may still cancel. The end is the manager's "die", which Qt delivers as a
// quit of the application; a quit the program did not ask for itself
// (QuitApplication) is therefore taken as the end of the session and turned
// into SessionEnding instead of ending the event loop at once.
class CSessionEndMonitor : public QObject
{
    Q_OBJECT
public:
    explicit CSessionEndMonitor(QObject* parent = nullptr);
    ~CSessionEndMonitor() override;

    // Every quit the program asks for itself goes through here.
    static void QuitApplication();

    // Installs the signal handlers and connects to the session manager;
    // false when the pipes cannot be made (the session manager is still used).
    bool Start();
    // When a signal is not taken up within SESSION_CANCEL_GRACE_MS (the
    // user-interface thread waits inside a remote call or for a worker), the
    // action runs on the watchdog thread: it cancels what that thread waits
    // for, and the owner undoes it before its own session-end calls.
    void SetCancelAction(std::function<void()> action);
    bool HasEnded() const { return ended; }

signals:
    void SessionEnding();

private:
    QSocketNotifier* notifier = nullptr;
    bool ended = false;
    std::function<void()> cancelAction; // guarded by mutex
    std::atomic<bool> takenUp{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::thread watchdog;

    void OnSignalPipe();
    void Announce();
    void WatchSignals();
    bool eventFilter(QObject* watched, QEvent* event) override;
};
