/*
 * Listens on the system bus for logind's PrepareForSleep and turns it into GoingToSleep or
 * Resumed, and manages a delay inhibitor descriptor. Start subscribes and asks for the inhibitor.
 * TakeInhibitor sends an asynchronous Inhibit call and stores a duplicated descriptor when the
 * reply arrives. ReleaseInhibitor closes that descriptor and clears the request flag, so a reply
 * that lands after a release is dropped.
 */
#include "CSleepMonitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

CSleepMonitor::CSleepMonitor(QObject* parent) : QObject(parent) {}

CSleepMonitor::~CSleepMonitor()
{
    ReleaseInhibitor();
}

bool CSleepMonitor::Start()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    bus.connect(SLEEP_LOGIN1_SERVICE, SLEEP_LOGIN1_PATH, SLEEP_LOGIN1_MANAGER, "PrepareForSleep",
                this, SLOT(OnPrepareForSleep(bool)));
    TakeInhibitor();
    return true;
}

void CSleepMonitor::TakeInhibitor()
{
    // Nothing is asked while a descriptor is held or a request is in flight, so repeated calls do
    // not pile up requests.
    if (inhibitorFd >= 0 || inhibitorRequested)
        return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(SLEEP_LOGIN1_SERVICE, SLEEP_LOGIN1_PATH,
                                                       SLEEP_LOGIN1_MANAGER, "Inhibit");
    call << QStringLiteral("sleep") << QStringLiteral("Zerkon Vistel")
         << QStringLiteral("Switch internet access off and log out before sleeping")
         << QStringLiteral("delay");
    inhibitorRequested = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* w)
            {
                w->deleteLater();
                if (!inhibitorRequested)
                    return; // released (or asleep) meanwhile: keep nothing
                inhibitorRequested = false;
                QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
                if (reply.isError() || !reply.value().isValid())
                    return;
                // The reply owns its descriptor; keep a copy of our own.
                inhibitorFd = fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
                if (inhibitorFd >= 0)
                    emit InhibitorTaken();
            });
}

void CSleepMonitor::ReleaseInhibitor()
{
    inhibitorRequested = false;
    if (inhibitorFd >= 0)
    {
        // Closing the descriptor releases the delay inhibitor, since logind ties the lock to the
        // open descriptor.
        close(inhibitorFd);
        inhibitorFd = -1;
    }
}

void CSleepMonitor::OnPrepareForSleep(bool start)
{
    // start is true just before sleep and false after wake-up.
    if (start)
        emit GoingToSleep();
    else
        emit Resumed();
}
