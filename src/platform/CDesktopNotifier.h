#pragma once

#include <QObject>
#include <QString>

#include <deque>

inline constexpr const char* NOTIFY_SERVICE = "org.freedesktop.Notifications";
inline constexpr const char* NOTIFY_PATH = "/org/freedesktop/Notifications";
inline constexpr const char* NOTIFY_INTERFACE = "org.freedesktop.Notifications";
inline constexpr const char* NOTIFY_DEFAULT_ACTION = "default";
inline constexpr int NOTIFY_CALL_TIMEOUT_MS = 2000;
inline constexpr size_t NOTIFY_MAX_TRACKED = 16; // ids of our own notifications kept

// Desktop notifications (org.freedesktop.Notifications) with a "default"
// action, so a click on the notification reaches the program. Where the
// session has no notification service, Notify says so and the caller shows
// its fallback (the tray icon's own message).
class CDesktopNotifier : public QObject
{
    Q_OBJECT
public:
    explicit CDesktopNotifier(QObject* parent = nullptr);

    // Connects to the service's signals; false without a session bus.
    bool Start();
    // True when a notification service runs or can be started by the bus.
    bool IsServiceAvailable() const;
    // Sends the notification asynchronously; false when no service exists.
    // An empty actionLabel sends one without an action, whose clicks are ignored.
    // A service that then refuses it emits Failed with the same texts.
    bool Notify(const QString& appName, const QString& iconName, const QString& title,
                const QString& text, const QString& actionLabel, int timeoutMs);

signals:
    void Clicked();
    void Failed(const QString& title, const QString& text);

private slots:
    void OnActionInvoked(uint id, const QString& action);

private:
    std::deque<uint> ownIds;
};
