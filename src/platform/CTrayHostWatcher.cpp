/*
 * Decides whether a tray host exists, through the session bus or through the X server, and polls
 * until one appears. Each static check opens its own connection and returns false on any failure,
 * so IsHostAvailable gives a plain yes or no. WaitForHost creates one repeating timer on first use
 * and restarts it. Each tick calls Poll, which stops the timer and emits HostAvailable the first
 * time a host is found.
 */
#include "CTrayHostWatcher.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace
{
// Caps the blocking property read, so a hung watcher cannot freeze the caller for long.
inline constexpr int TRAY_DBUS_TIMEOUT_MS = 1000;
}

CTrayHostWatcher::CTrayHostWatcher(QObject* parent) : QObject(parent) {}

bool CTrayHostWatcher::IsStatusNotifierHostRegistered()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // A host can only be registered with a watcher that owns its bus name, so a missing watcher
    // answers false without a call.
    if (!bus.isConnected() || bus.interface() == nullptr ||
        !bus.interface()->isServiceRegistered(TRAY_SNI_WATCHER).value())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(TRAY_SNI_WATCHER, "/StatusNotifierWatcher",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString::fromLatin1(TRAY_SNI_WATCHER)
        << QStringLiteral("IsStatusNotifierHostRegistered");
    QDBusMessage reply = bus.call(get, QDBus::Block, TRAY_DBUS_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    QVariant value = reply.arguments().constFirst();
    // Properties.Get wraps the value in a variant, so it is unwrapped before toBool.
    if (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value.toBool();
}

bool CTrayHostWatcher::IsXEmbedTrayPresent()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0')
        return false;
    int screen = 0;
    // With a null display name, xcb reads DISPLAY itself and reports the default screen number,
    // which picks the selection name below.
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (c == nullptr)
        return false;
    bool present = false;
    if (xcb_connection_has_error(c) == 0)
    {
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
        // only_if_exists is 1, so an atom no client has created comes back as NONE instead of
        // being made.
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
        if (atom != nullptr)
        {
            if (atom->atom != XCB_ATOM_NONE)
            {
                xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
                    c, xcb_get_selection_owner(c, atom->atom), nullptr);
                if (owner != nullptr)
                {
                    present = owner->owner != XCB_WINDOW_NONE;
                    std::free(owner);
                }
            }
            std::free(atom);
        }
    }
    xcb_disconnect(c);
    return present;
}

void CTrayHostWatcher::WaitForHost()
{
    if (timer == nullptr)
    {
        timer = new QTimer(this);
        timer->setInterval(TRAY_HOST_POLL_MS);
        connect(timer, &QTimer::timeout, this, &CTrayHostWatcher::Poll);
    }
    timer->start();
}

bool CTrayHostWatcher::IsWaiting() const
{
    return timer != nullptr && timer->isActive();
}

void CTrayHostWatcher::Poll()
{
    if (!IsHostAvailable())
        return;
    timer->stop();
    emit HostAvailable();
}
