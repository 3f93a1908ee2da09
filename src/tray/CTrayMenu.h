#pragma once

#include "CTrayPresenter.h"

#include <QObject>

#include <memory>

class QAction;
class QMenu;

// The popup menu of the tray icon. Its items are made once and keep their
// identity, so a StatusNotifierItem host sees the same items change; only
// the account submenu's lines are made afresh each time the menu opens.
class CTrayMenu : public QObject
{
    Q_OBJECT
public:
    explicit CTrayMenu(QObject* parent = nullptr);
    ~CTrayMenu() override;

    QMenu* GetMenu() const { return menu.get(); }
    QMenu* GetAccountMenu() const { return accountMenu.get(); }
    QAction* GetAction(int command) const;
    QAction* GetBalanceAction() const { return balanceAction; }
    QAction* GetUpdateAction() const { return updateAction; }

    void Apply(const TrayMenuModel& model);

    // A menu shows '&' as a mnemonic mark; server texts show it as it is.
    static QString EscapeMnemonic(const QString& text);

signals:
    // Emitted before the menu is shown (also when a tray host asks for it).
    void AboutToShow();
    void CommandChosen(int command);

private:
    std::unique_ptr<QMenu> menu;
    std::unique_ptr<QMenu> accountMenu;
    QAction* balanceAction = nullptr;
    QAction* updateAction = nullptr;
    QAction* balanceSeparator = nullptr;
    QAction* onOffAction = nullptr;
    QAction* accountAction = nullptr;
    QAction* webAction = nullptr;
    QAction* messagesAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* aboutAction = nullptr;
    QAction* exitAction = nullptr;

    QAction* AddCommand(int command);
};
