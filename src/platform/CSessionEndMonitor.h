#pragma once

#include <QObject>

class QSocketNotifier;

// Tells once that the desktop session ends: the session manager's commit-data
// request, SIGTERM or SIGHUP. The signals arrive through a self-pipe, so the
// step runs on the user-interface thread, never inside a signal handler.
class CSessionEndMonitor : public QObject
{
    Q_OBJECT
public:
    explicit CSessionEndMonitor(QObject* parent = nullptr);
    ~CSessionEndMonitor() override;

    // Installs the signal handlers and connects to the session manager;
    // false when the pipe cannot be made (the session manager is still used).
    bool Start();
    bool HasEnded() const { return ended; }

signals:
    void SessionEnding();

private:
    QSocketNotifier* notifier = nullptr;
    bool ended = false;

    void OnSignalPipe();
    void Announce();
};
