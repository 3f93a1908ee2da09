/*
 * Keeps the icon's wanted state (added or not, image, tooltip) apart from the QSystemTrayIcon,
 * which ShowInTray makes only once a tray host is known: either at AddIcon or when the host
 * watcher later reports one. Notifications go to the desktop notifier first. When it refuses at
 * once, or reports a failure later, the tray's own message is shown instead, but only while the
 * icon is visible. SetIcon also rewrites the menu's on/off line, so that line follows the last
 * image asked for even while the icon is removed.
 */
#include "CTrayIcon.h"

#include "CDesktopNotifier.h"
#include "CTrayHostWatcher.h"
#include "StringId.h"
#include "StringTable.h"
#include "TrayIds.h"
#include "Utf8ToDisplay.h"

#include <QAction>
#include <QSystemTrayIcon>

CTrayIcon::CTrayIcon(QObject* parent)
    : QObject(parent), iconId(IDI_DISCONNECTED), onOffIconId(IDI_DISCONNECTED)
{
    // The notifier is started before any QSystemTrayIcon exists, so an added icon that still waits
    // for a host can already notify through it.
    notifier = new CDesktopNotifier(this);
    notifier->Start();
    connect(notifier, &CDesktopNotifier::Clicked, this, &CTrayIcon::BalloonClicked);
    // A notification that Notify accepted but that fails later still reaches the user as the
    // tray's own message, if the icon is visible then.
    connect(notifier, &CDesktopNotifier::Failed, this, &CTrayIcon::ShowFallbackMessage);
    hostWatcher = new CTrayHostWatcher(this);
    connect(hostWatcher, &CTrayHostWatcher::HostAvailable, this,
            [this]
            {
                // Once set, hostKnown stays true. The icon appears only if it is still wanted, so
                // a RemoveIcon made while waiting keeps it away.
                hostKnown = true;
                if (iconAdded)
                    ShowInTray();
            });
}

CTrayIcon::~CTrayIcon()
{
    if (tray)
    {
        // Hides the icon and detaches the menu, which CTrayMenu owns, before the members are
        // destroyed.
        tray->hide();
        tray->setContextMenu(nullptr);
    }
}

QIcon CTrayIcon::LoadIcon(int id)
{
    switch (id)
    {
    case IDI_MAIN:
        return QIcon(QString::fromLatin1(TRAY_ICON_RESOURCE_MAIN));
    case IDI_INTERNET_OFF:
        return QIcon(QString::fromLatin1(TRAY_ICON_RESOURCE_INTERNET_OFF));
    case IDI_INTERNET_ON:
        return QIcon(QString::fromLatin1(TRAY_ICON_RESOURCE_INTERNET_ON));
    // IDI_DISCONNECTED and any unknown id both get the disconnected image.
    default:
        return QIcon(QString::fromLatin1(TRAY_ICON_RESOURCE_DISCONNECTED));
    }
}

bool CTrayIcon::IsVisibleInTray() const
{
    return tray && tray->isVisible();
}

void CTrayIcon::ShowInTray()
{
    if (!tray)
    {
        // Qt prefers a StatusNotifierItem host, as this check does.
        protocol = CTrayHostWatcher::IsStatusNotifierHostRegistered()
                       ? QStringLiteral("StatusNotifierItem")
                       : QStringLiteral("XEmbed");
        tray = std::make_unique<QSystemTrayIcon>();
        tray->setContextMenu(menu.GetMenu());
        connect(tray.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason)
                {
                    // Only a plain click counts. A context click opens the attached menu through
                    // Qt, and other activations emit nothing.
                    if (reason == QSystemTrayIcon::Trigger)
                        emit LeftClicked();
                });
        connect(tray.get(), &QSystemTrayIcon::messageClicked, this,
                [this]
                {
                    // A click on a fallback that stands for a notice does nothing, matching
                    // ShowNotice.
                    if (!fallbackIsNotice)
                        emit BalloonClicked();
                });
    }
    // Applies the kept image and tooltip, which may have changed while no QSystemTrayIcon existed
    // or while it was hidden.
    tray->setIcon(LoadIcon(iconId));
    tray->setToolTip(tooltip);
    tray->show();
    emit IconShown();
}

int CTrayIcon::AddIcon()
{
    if (iconAdded)
        return TRAY_ALREADY_ADDED;
    iconAdded = true;
    if (!hostKnown)
        hostKnown = CTrayHostWatcher::IsHostAvailable();
    if (!hostKnown)
    {
        // Autostart often runs before the panel: wait for one, never give up.
        hostWatcher->WaitForHost();
        // Returns TRAY_REFUSED although the icon now counts as added. A second AddIcon returns
        // TRAY_ALREADY_ADDED, and the watcher's HostAvailable shows the icon.
        return TRAY_REFUSED;
    }
    ShowInTray();
    return TRAY_DONE;
}

int CTrayIcon::RemoveIcon()
{
    if (!iconAdded)
        return TRAY_NOT_ADDED;
    iconAdded = false;
    // The QSystemTrayIcon is only hidden, so a later AddIcon shows it again without choosing the
    // protocol anew.
    if (tray)
        tray->hide();
    return TRAY_DONE;
}

void CTrayIcon::SetIcon(int id)
{
    // While the icon is away the record keeps its old image, as the tray
    // would show it on its return.
    if (iconAdded)
    {
        iconId = id;
        if (tray)
            tray->setIcon(LoadIcon(iconId));
    }
    // onOffIconId changes even when the icon is not added. For example, SetIcon(IDI_INTERNET_ON)
    // always gives the menu the turn-off text.
    onOffIconId = id;
    CTrayPresenter presenter;
    QAction* onOff = menu.GetAction(ID_ONOFF);
    onOff->setText(CTrayMenu::EscapeMnemonic(presenter.OnOffText(id)));
}

int CTrayIcon::SetTooltip(const QString& text)
{
    if (!iconAdded)
        return TRAY_NOT_ADDED;
    // The kept tooltip is the cut one, so ShowInTray later restores the same text.
    tooltip = CutAtCharacter(text, TRAY_TOOLTIP_MAX_CHARS);
    if (tray)
        tray->setToolTip(tooltip);
    return TRAY_DONE;
}

int CTrayIcon::ShowBalloon(const QString& title, const QString& text)
{
    if (!iconAdded)
        return TRAY_NOT_ADDED;
    const QString t = CutAtCharacter(title, TRAY_BALLOON_TITLE_MAX_CHARS);
    const QString body = CutAtCharacter(text, TRAY_BALLOON_TEXT_MAX_CHARS);
    // The action label is the Messages text; a click on the notification comes back through
    // BalloonClicked.
    if (notifier->Notify(QStringLiteral("zerkon_vistel"), QStringLiteral("zerkon_vistel"), t, body,
                         QString::fromLocal8Bit(LoadText(STR_MESSAGES)), TRAY_BALLOON_TIMEOUT_MS))
        return TRAY_DONE;
    // The notifier refused at once. With no visible icon there is nowhere else to show the
    // message, so the call reports TRAY_REFUSED.
    if (!tray || !tray->isVisible())
        return TRAY_REFUSED;
    ShowFallbackMessage(t, body);
    return TRAY_DONE;
}

int CTrayIcon::ShowNotice(const QString& title, const QString& text)
{
    if (!iconAdded)
        return TRAY_NOT_ADDED;
    const QString t = CutAtCharacter(title, TRAY_BALLOON_TITLE_MAX_CHARS);
    const QString body = CutAtCharacter(text, TRAY_BALLOON_TEXT_MAX_CHARS);
    // Kept before notifying, so that a later failure routed to ShowFallbackMessage can be
    // recognised as this notice by its title.
    noticeTitle = t;
    if (notifier->Notify(QStringLiteral("zerkon_vistel"), QStringLiteral("zerkon_vistel"), t, body,
                         QString(), TRAY_BALLOON_TIMEOUT_MS))
        return TRAY_DONE;
    if (!tray || !tray->isVisible())
        return TRAY_REFUSED;
    ShowFallbackMessage(t, body);
    return TRAY_DONE;
}

void CTrayIcon::ShowFallbackMessage(const QString& title, const QString& text)
{
    // A fallback counts as a notice when its title equals the last notice's title. messageClicked
    // then emits nothing for it.
    fallbackIsNotice = !noticeTitle.isEmpty() && title == noticeTitle;
    if (tray && tray->isVisible())
        tray->showMessage(title, text, LoadIcon(iconId), TRAY_BALLOON_TIMEOUT_MS);
}
