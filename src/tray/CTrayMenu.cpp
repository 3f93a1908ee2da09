/*
 * Builds the tray menu's items once, in a fixed order, and afterwards changes only their text,
 * visibility and enabled state through Apply, which takes a TrayMenuModel from the presenter. Each
 * command item emits CommandChosen with its id. The account submenu is a separate QMenu, and Apply
 * clears and rebuilds its lines every time.
 */
#include "CTrayMenu.h"

#include "TrayIds.h"

#include <QAction>
#include <QMenu>
#include <QPalette>

CTrayMenu::CTrayMenu(QObject* parent)
    : QObject(parent), menu(std::make_unique<QMenu>()), accountMenu(std::make_unique<QMenu>())
{
    menu->setObjectName(QStringLiteral("trayMenu"));
    accountMenu->setObjectName(QStringLiteral("accountMenu"));

    // The account lines cannot be chosen but read as normal text.
    QPalette palette = accountMenu->palette();
    // Copies the active text colours into the disabled group, so the disabled account lines keep
    // normal colours.
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
    accountMenu->setPalette(palette);

    balanceAction = menu->addAction(QString());
    balanceAction->setObjectName(QStringLiteral("balance"));
    balanceAction->setEnabled(false);
    // The status area: the balance, then a package update, if any.
    updateAction = menu->addAction(QString());
    updateAction->setObjectName(QStringLiteral("packageUpdate"));
    updateAction->setEnabled(false);
    // Shown only while the balance line or the update line is shown.
    balanceSeparator = menu->addSeparator();
    onOffAction = AddCommand(ID_ONOFF);
    accountAction = menu->addMenu(accountMenu.get());
    accountAction->setObjectName(QStringLiteral("account"));
    webAction = AddCommand(ID_ZERKONWEB);
    messagesAction = AddCommand(ID_MESSAGES);
    menu->addSeparator();
    settingsAction = AddCommand(ID_SETTINGS);
    aboutAction = AddCommand(ID_ABOUT);
    menu->addSeparator();
    exitAction = AddCommand(ID_EXIT);

    connect(menu.get(), &QMenu::aboutToShow, this, &CTrayMenu::AboutToShow);
    // The empty default model hides the status area and disables the on/off, account and messages
    // items until a real model is applied.
    Apply(TrayMenuModel());
}

CTrayMenu::~CTrayMenu()
{
    // The submenu is not a child of the menu; take it out before either goes.
    if (menu && accountAction != nullptr)
        menu->removeAction(accountAction);
}

QAction* CTrayMenu::AddCommand(int command)
{
    QAction* action = menu->addAction(QString());
    // The id is stored in the action's data and its object name. The lambda captures it by value,
    // so each item emits its own id.
    action->setData(command);
    action->setObjectName(QStringLiteral("command%1").arg(command));
    connect(action, &QAction::triggered, this, [this, command] { emit CommandChosen(command); });
    return action;
}

QAction* CTrayMenu::GetAction(int command) const
{
    switch (command)
    {
    case ID_ONOFF:
        return onOffAction;
    case ID_ZERKONWEB:
        return webAction;
    case ID_MESSAGES:
        return messagesAction;
    case ID_SETTINGS:
        return settingsAction;
    case ID_ABOUT:
        return aboutAction;
    case ID_EXIT:
        return exitAction;
    // The balance, update and account items are reached through their own getters rather than
    // through this switch. Any other id gives null.
    default:
        return nullptr;
    }
}

QString CTrayMenu::EscapeMnemonic(const QString& text)
{
    QString out = text;
    // Doubles each '&'. For example, "A&B" becomes "A&&B", which the menu shows as "A&B".
    out.replace(QLatin1Char('&'), QLatin1String("&&"));
    return out;
}

void CTrayMenu::Apply(const TrayMenuModel& m)
{
    const bool showBalance = !m.balanceLine.isEmpty();
    balanceAction->setText(EscapeMnemonic(m.balanceLine));
    balanceAction->setVisible(showBalance);
    const bool showUpdate = !m.updateLine.isEmpty();
    updateAction->setText(EscapeMnemonic(m.updateLine));
    updateAction->setVisible(showUpdate);
    // For example, when connected with no package update, the balance line and the separator are
    // shown and the update line is hidden.
    balanceSeparator->setVisible(showBalance || showUpdate);

    onOffAction->setText(EscapeMnemonic(m.onOffText));
    onOffAction->setEnabled(m.onOffEnabled);

    // Only the submenu's lines are made afresh. clear() also removes the actions the previous
    // Apply added.
    accountMenu->clear();
    for (const AccountLine& line : m.accountLines)
    {
        if (line.separator)
        {
            accountMenu->addSeparator();
            continue;
        }
        QAction* a = accountMenu->addAction(EscapeMnemonic(line.text));
        a->setEnabled(false);
    }
    // The caption goes both on the submenu and on its action in the main menu.
    accountMenu->setTitle(EscapeMnemonic(m.accountCaption));
    accountAction->setText(EscapeMnemonic(m.accountCaption));
    accountAction->setEnabled(m.accountEnabled);

    webAction->setText(EscapeMnemonic(m.webText));
    messagesAction->setText(EscapeMnemonic(m.messagesText));
    messagesAction->setEnabled(m.messagesEnabled);
    settingsAction->setText(EscapeMnemonic(m.settingsText));
    aboutAction->setText(EscapeMnemonic(m.aboutText));
    exitAction->setText(EscapeMnemonic(m.exitText));
}
