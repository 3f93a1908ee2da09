#pragma once

#include <QObject>

inline constexpr const char* SLEEP_LOGIN1_SERVICE = "org.freedesktop.login1";
inline constexpr const char* SLEEP_LOGIN1_PATH = "/org/freedesktop/login1";
inline constexpr const char* SLEEP_LOGIN1_MANAGER = "org.freedesktop.login1.Manager";

// Sleep and resume as systemd-logind announces them (PrepareForSleep on the
// system bus). While running it holds a delay inhibitor, so the machine waits
// for the sleep step (switch internet off, log out) before it sleeps; the
// owner releases it when that step is done and takes a new one on resume.
class CSleepMonitor : public QObject
{
    Q_OBJECT
public:
    explicit CSleepMonitor(QObject* parent = nullptr);
    ~CSleepMonitor() override;

    // Subscribes to the signal and asks for the inhibitor; false without a
    // system bus (the client then runs without sleep handling).
    bool Start();
    // Asks logind for a delay inhibitor; the answer arrives later.
    void TakeInhibitor();
    void ReleaseInhibitor();
    bool HoldsInhibitor() const { return inhibitorFd >= 0; }

signals:
    void GoingToSleep();
    void Resumed();
    // A requested inhibitor arrived (tests wait for it).
    void InhibitorTaken();

private slots:
    void OnPrepareForSleep(bool start);

private:
    int inhibitorFd = -1;
    bool inhibitorRequested = false;
};
