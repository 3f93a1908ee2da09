/*
 * Sends desktop notifications over the session D-Bus and routes clicks on them back to the
 * program. Start subscribes to the service's ActionInvoked signal. Notify checks for the service,
 * then sends the Notify call asynchronously; when the reply arrives, the returned id is stored in
 * ownIds if the notification had an action. OnActionInvoked emits Clicked only for stored ids with
 * the default action, so Start must run before any click is seen. ownIds holds at most
 * NOTIFY_MAX_TRACKED ids, and the oldest are dropped first.
 */
#include "CDesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <algorithm>

CDesktopNotifier::CDesktopNotifier(QObject* parent) : QObject(parent) {}

bool CDesktopNotifier::Start()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    bus.connect(NOTIFY_SERVICE, NOTIFY_PATH, NOTIFY_INTERFACE, "ActionInvoked", this,
                SLOT(OnActionInvoked(uint, QString)));
    return true;
}

bool CDesktopNotifier::IsServiceAvailable() const
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr)
        return false;
    // A running service answers at once. Otherwise the bus is asked whether it can start one,
    // blocking for up to NOTIFY_CALL_TIMEOUT_MS.
    if (bus.interface()->isServiceRegistered(NOTIFY_SERVICE).value())
        return true;
    QDBusMessage list =
        QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "ListActivatableNames");
    QDBusMessage reply = bus.call(list, QDBus::Block, NOTIFY_CALL_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().constFirst().toStringList().contains(NOTIFY_SERVICE);
}

bool CDesktopNotifier::Notify(const QString& appName, const QString& iconName, const QString& title,
                              const QString& text, const QString& actionLabel, int timeoutMs)
{
    if (!IsServiceAvailable())
        return false;
    QDBusMessage call =
        QDBusMessage::createMethodCall(NOTIFY_SERVICE, NOTIFY_PATH, NOTIFY_INTERFACE, "Notify");
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), appName);
    // Without a label the notification only informs: no action, and a click
    // on it is not ours to act on.
    const bool clickable = !actionLabel.isEmpty();
    const QStringList actions =
        clickable ? QStringList{QString::fromLatin1(NOTIFY_DEFAULT_ACTION), actionLabel}
                  : QStringList();
    // Arguments follow the Notify method's order. The replaces id 0 asks for a new notification,
    // and timeoutMs is passed as its expiry.
    call << appName << uint(0) << iconName << title << text << actions << hints
         << qint32(timeoutMs);
    // Parented to the notifier, so a pending watcher is destroyed with it.
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, NOTIFY_CALL_TIMEOUT_MS), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, title, text, clickable](QDBusPendingCallWatcher* w)
            {
                // Deleted after the slot returns, since the watcher is still in use here.
                w->deleteLater();
                QDBusPendingReply<uint> reply = *w;
                if (reply.isError())
                {
                    emit Failed(title, text);
                    return;
                }
                if (!clickable)
                    return;
                ownIds.push_back(reply.value());
                // Keeps the deque bounded: the seventeenth id pushes out the first.
                while (ownIds.size() > NOTIFY_MAX_TRACKED)
                    ownIds.pop_front();
            });
    return true;
}

void CDesktopNotifier::OnActionInvoked(uint id, const QString& action)
{
    // Every program's notifications share the signal: only ours count.
    if (std::find(ownIds.begin(), ownIds.end(), id) == ownIds.end())
        return;
    if (action == QLatin1String(NOTIFY_DEFAULT_ACTION))
        emit Clicked();
}
