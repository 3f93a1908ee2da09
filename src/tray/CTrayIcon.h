#pragma once

#include "CTrayMenu.h"

#include <QIcon>
#include <QObject>
#include <QString>

#include <memory>

class CDesktopNotifier;
class CTrayHostWatcher;
class QSystemTrayIcon;

// The client's icon in the notification area, with its popup menu. The
// QSystemTrayIcon is made only once a tray host exists (Qt picks the tray
// protocol the first time a tray icon is made or asked about); until then an
// added icon waits for a host and appears as soon as one starts.
class CTrayIcon : public QObject
{
    Q_OBJECT
public:
    explicit CTrayIcon(QObject* parent = nullptr);
    ~CTrayIcon() override;

    // 0 added; 1 no tray host yet (the icon comes as soon as one starts);
    // 2 already added.
    int AddIcon();
    // 0 removed; 3 not added.
    int RemoveIcon();
    // Shows another of the state icons; the ONOFF text follows it.
    void SetIcon(int iconId);
    // 0 done; 3 not added (nothing changes).
    int SetTooltip(const QString& text);
    // A desktop notification (the tray's own message where the desktop has
    // no notification service). 0 done; 1 refused; 3 not added.
    int ShowBalloon(const QString& title, const QString& text);
    // The same, for a notice that only informs: a click on it does nothing.
    int ShowNotice(const QString& title, const QString& text);

    bool IsAdded() const { return iconAdded; }
    bool IsVisibleInTray() const;
    int GetIconId() const { return iconId; }
    // The image the ONOFF text follows: the last one asked for.
    int GetOnOffIconId() const { return onOffIconId; }
    const QString& GetTooltip() const { return tooltip; }
    CTrayMenu& GetMenu() { return menu; }
    QSystemTrayIcon* GetSystemTrayIcon() const { return tray.get(); }
    // "StatusNotifierItem" or "XEmbed" once the icon exists, else "none".
    const QString& GetProtocol() const { return protocol; }

    static QIcon LoadIcon(int iconId);

signals:
    void LeftClicked();
    void BalloonClicked();
    // The icon entered the notification area (tests and the state file).
    void IconShown();

private:
    CTrayMenu menu;
    std::unique_ptr<QSystemTrayIcon> tray;
    CDesktopNotifier* notifier = nullptr;
    CTrayHostWatcher* hostWatcher = nullptr;
    bool iconAdded = false;
    bool hostKnown = false;
    int iconId;
    int onOffIconId;
    QString tooltip;
    QString protocol = QStringLiteral("none");
    QString noticeTitle;           // of the last notice, to tell its fallback apart
    bool fallbackIsNotice = false; // the tray's own message shown last is a notice

    void ShowInTray();
    void ShowFallbackMessage(const QString& title, const QString& text);
};
