#pragma once

#include <QObject>

class QTimer;

inline constexpr const char* TRAY_SNI_WATCHER = "org.kde.StatusNotifierWatcher";
inline constexpr int TRAY_HOST_POLL_MS = 1000;

// Finds out whether the desktop has a tray host: a StatusNotifierWatcher with
// a registered host on the session bus, or an XEmbed tray (the owner of the
// X11 selection _NET_SYSTEM_TRAY_S<screen>). Qt settles the tray protocol once
// per process, the first time a tray icon is created or asked about, so the
// client asks here first and creates its icon only once a host exists.
class CTrayHostWatcher : public QObject
{
    Q_OBJECT
public:
    explicit CTrayHostWatcher(QObject* parent = nullptr);

    static bool IsStatusNotifierHostRegistered();
    static bool IsXEmbedTrayPresent();
    static bool IsHostAvailable()
    {
        return IsStatusNotifierHostRegistered() || IsXEmbedTrayPresent();
    }

    // Looks once a second until a host exists, then emits HostAvailable once.
    void WaitForHost();
    bool IsWaiting() const;

signals:
    void HostAvailable();

private:
    QTimer* timer = nullptr;

    void Poll();
};
