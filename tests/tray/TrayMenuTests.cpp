// The popup menu as widgets show it, and the tray icon's record, without a
// display (offscreen) and without a tray host.

#include "CTrayIcon.h"
#include "CTrayMenu.h"
#include "CTrayPresenter.h"
#include "StringTable.h"
#include "TrayIds.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

namespace
{
TrayMenuModel ConnectedModel()
{
    TrayMenuModel m;
    m.balanceLine = "Balance: 12.00";
    m.onOffText = "Switch internet off";
    m.onOffEnabled = true;
    m.accountCaption = "Account information";
    m.accountEnabled = true;
    m.accountLines = {{false, "Account: Café & bar"},
                      {false, "  Services:"},
                      {true, ""},
                      {false, "Account: Second"}};
    m.webText = "Web cabinet";
    m.messagesText = "Messages";
    m.messagesEnabled = true;
    m.settingsText = "Settings";
    m.aboutText = "About";
    m.exitText = "Exit";
    return m;
}

// The menu as it reads: text (or "-") and whether it can be chosen; hidden
// items are left out.
QStringList Shown(const QMenu* menu)
{
    QStringList out;
    for (QAction* a : menu->actions())
    {
        if (!a->isVisible())
            continue;
        out << (a->isSeparator() ? QStringLiteral("-")
                                 : a->text() + (a->isEnabled() ? "" : " (disabled)"));
    }
    return out;
}
} // namespace

class TrayMenuTests : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // No tray host of the developer's desktop may leak in.
        qunsetenv("DISPLAY");
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The English string file is loaded once for every test, so texts built by CTrayPresenter,
        // such as those in the not-connected menu, are compared in English.
        QVERIFY(StringTable::Instance().LoadStringsFile(ZV_RESOURCES_DIR "/language_eng.msd"));
    }

    // Apply takes the whole model; the status line is disabled, so it shows but cannot be chosen,
    // and a separator keeps it apart from the command items.
    void ConnectedMenuReadsTopToBottom()
    {
        CTrayMenu menu;
        menu.Apply(ConnectedModel());
        const QStringList expected{"Balance: 12.00 (disabled)",
                                   "-",
                                   "Switch internet off",
                                   "Account information",
                                   "Web cabinet",
                                   "Messages",
                                   "-",
                                   "Settings",
                                   "About",
                                   "-",
                                   "Exit"};
        QCOMPARE(Shown(menu.GetMenu()), expected);
        // Server text keeps its '&' instead of making a mnemonic of it.
        const QStringList account{"Account: Café && bar (disabled)", "  Services: (disabled)", "-",
                                  "Account: Second (disabled)"};
        // The account submenu gets one action per model line; the line flagged true with empty
        // text shows as a separator, and every text line is disabled.
        QCOMPARE(Shown(menu.GetAccountMenu()), account);
    }

    void NotConnectedMenuHasNoBalanceLine()
    {
        // The state holds a pointer to the entries, so the empty vector must outlive BuildMenu and
        // Apply; here it lives for the whole test.
        const std::vector<AccountEntry> none;
        TrayState s;
        s.entries = &none;
        s.shownIconId = IDI_DISCONNECTED;
        CTrayMenu menu;
        menu.Apply(CTrayPresenter().BuildMenu(s));
        // No balance line means the status area is empty, so both the line and its separator are
        // hidden; Shown drops them and the list starts at the switch item.
        const QStringList expected{"Switch internet on (disabled)",
                                   "Account information (disabled)",
                                   "Web cabinet",
                                   "Messages (disabled)",
                                   "-",
                                   "Settings",
                                   "About",
                                   "-",
                                   "Exit"};
        QCOMPARE(Shown(menu.GetMenu()), expected);
        // An empty entry list builds no account lines, not even a separator.
        QVERIFY(menu.GetAccountMenu()->actions().isEmpty());
    }

    void PackageUpdateLineSitsInTheStatusArea()
    {
        CTrayMenu menu;
        TrayMenuModel m = ConnectedModel();
        // The '&' is server text like the account name and is expected doubled, not turned into a
        // mnemonic.
        m.updateLine = "Version 5.1.12 is available & more";
        menu.Apply(m);
        QStringList shown = Shown(menu.GetMenu());
        // The update line comes straight after the balance line, and both sit above the one status
        // separator.
        QCOMPARE(shown.mid(0, 4), QStringList({"Balance: 12.00 (disabled)",
                                               "Version 5.1.12 is available && more (disabled)",
                                               "-", "Switch internet off"}));
        // Not connected: the line alone, still above its separator.
        m.balanceLine.clear();
        menu.Apply(m);
        shown = Shown(menu.GetMenu());
        QCOMPARE(shown.mid(0, 3), QStringList({"Version 5.1.12 is available && more (disabled)",
                                               "-", "Switch internet off"}));
        // Gone again with the offer.
        m.updateLine.clear();
        menu.Apply(m);
        // With both status lines empty, the separator is hidden too, so the switch item reads
        // first.
        QCOMPARE(Shown(menu.GetMenu()).first(), QString("Switch internet off"));
    }

    void AccountLinesReadAsNormalText()
    {
        CTrayMenu menu;
        // The account menu's palette gives disabled text the active colours, so the disabled
        // account lines are not greyed.
        const QPalette p = menu.GetAccountMenu()->palette();
        QCOMPARE(p.color(QPalette::Disabled, QPalette::Text),
                 p.color(QPalette::Active, QPalette::Text));
        QCOMPARE(p.color(QPalette::Disabled, QPalette::WindowText),
                 p.color(QPalette::Active, QPalette::WindowText));
    }

    void ItemsKeepTheirIdentityAcrossRebuilds()
    {
        // A StatusNotifierItem host follows items by identity.
        CTrayMenu menu;
        // The actions are taken before any Apply. Equality after three rebuilds, one of them with
        // an empty model, shows that Apply changes text and visibility but never replaces the
        // top-level actions.
        const QList<QAction*> before = menu.GetMenu()->actions();
        menu.Apply(ConnectedModel());
        menu.Apply(TrayMenuModel());
        menu.Apply(ConnectedModel());
        QCOMPARE(menu.GetMenu()->actions(), before);
        // After the empty model and the connected model again, the submenu holds exactly the four
        // actions of the last model, with none left over.
        QCOMPARE(menu.GetAccountMenu()->actions().size(), 4);
    }

    void EachItemSendsItsCommand_data()
    {
        QTest::addColumn<int>("command");
        // Each row is named by the command's number, so a failure shows which id broke.
        for (int c : {ID_ONOFF, ID_ZERKONWEB, ID_MESSAGES, ID_SETTINGS, ID_ABOUT, ID_EXIT})
            QTest::newRow(QByteArray::number(c).constData()) << c;
    }
    void EachItemSendsItsCommand()
    {
        QFETCH(int, command);
        CTrayMenu menu;
        menu.Apply(ConnectedModel());
        QSignalSpy chosen(&menu, &CTrayMenu::CommandChosen);
        // Triggering the action as a user choice would, CommandChosen must carry that action's own
        // id, exactly once.
        menu.GetAction(command)->trigger();
        QCOMPARE(chosen.count(), 1);
        QCOMPARE(chosen.at(0).at(0).toInt(), command);
    }

    void OpeningTheMenuAsksFirst()
    {
        CTrayMenu menu;
        QSignalSpy asked(&menu, &CTrayMenu::AboutToShow);
        // Emitting the QMenu's own signal by hand opens nothing on screen; CTrayMenu must pass it
        // on once as AboutToShow.
        emit menu.GetMenu()->aboutToShow();
        QCOMPARE(asked.count(), 1);
    }

    void IconRecordBeforeAndAfterAdding()
    {
        CTrayIcon icon;
        // Nothing changes before the icon is added.
        QCOMPARE(icon.SetTooltip("early"), int(TRAY_NOT_ADDED));
        QCOMPARE(icon.ShowBalloon("t", "x"), int(TRAY_NOT_ADDED));
        QCOMPARE(icon.RemoveIcon(), int(TRAY_NOT_ADDED));
        icon.SetIcon(IDI_INTERNET_ON);
        // Before adding, SetIcon leaves the recorded image at IDI_DISCONNECTED.
        QCOMPARE(icon.GetIconId(), int(IDI_DISCONNECTED));
        // ...but the ONOFF text follows the image asked for.
        QCOMPARE(icon.GetMenu().GetAction(ID_ONOFF)->text(), QString("Switch internet off"));
        QVERIFY(icon.GetTooltip().isEmpty());

        // No tray host here: the icon waits for one and is not shown yet.
        QCOMPARE(icon.AddIcon(), int(TRAY_REFUSED));
        QVERIFY(icon.IsAdded());
        QVERIFY(!icon.IsVisibleInTray());
        QVERIFY(icon.GetSystemTrayIcon() == nullptr);
        // A second add is reported as TRAY_ALREADY_ADDED and does not reset the record.
        QCOMPARE(icon.AddIcon(), int(TRAY_ALREADY_ADDED));
        icon.SetIcon(IDI_INTERNET_OFF);
        QCOMPARE(icon.GetIconId(), int(IDI_INTERNET_OFF));
        QCOMPARE(icon.SetTooltip("Balance: 1.00"), int(TRAY_DONE));
        QCOMPARE(icon.GetTooltip(), QString("Balance: 1.00"));

        QCOMPARE(icon.RemoveIcon(), int(TRAY_DONE));
        // Only the first remove succeeds; after it the record counts as not added.
        QCOMPARE(icon.RemoveIcon(), int(TRAY_NOT_ADDED));
        // Away, the record keeps the image it had.
        icon.SetIcon(IDI_DISCONNECTED);
        QCOMPARE(icon.GetIconId(), int(IDI_INTERNET_OFF));
    }

    void LongTooltipIsCutAtACharacterBoundary()
    {
        CTrayIcon icon;
        icon.AddIcon();
        // 126 letters, then characters outside the BMP (two UTF-16 units each).
        const QString text = QString(126, 'a') + QString::fromUtf8("😀😀😀");
        QCOMPARE(icon.SetTooltip(text), int(TRAY_DONE));
        QCOMPARE(icon.GetTooltip(), QString(126, 'a'));
        const QString fits = QString(TRAY_TOOLTIP_MAX_CHARS, 'b');
        // One character past TRAY_TOOLTIP_MAX_CHARS is dropped, and exactly the limit is kept.
        icon.SetTooltip(fits + "c");
        QCOMPARE(icon.GetTooltip(), fits);
    }

    void StateIconsRenderSharplyAtTraySizes()
    {
        for (int id : {IDI_MAIN, IDI_DISCONNECTED, IDI_INTERNET_OFF, IDI_INTERNET_ON})
        {
            const QIcon icon = CTrayIcon::LoadIcon(id);
            QVERIFY2(!icon.isNull(), qPrintable(QString::number(id)));
            for (int size : {16, 22, 24, 32, 48, 64})
            {
                // Drawn from the vector image at the asked size, not scaled.
                const QImage image = icon.pixmap(size, size).toImage();
                QCOMPARE(image.size(), QSize(size, size));
                // At size 16 the sample is at (8, 4), in the upper middle; a non-zero alpha means
                // the image was drawn there, not left blank.
                QVERIFY(image.pixelColor(size / 2, size / 4).alpha() > 0);
            }
        }
        // The bar tells the two connected states apart: red and green.
        const QImage off = CTrayIcon::LoadIcon(IDI_INTERNET_OFF).pixmap(32, 32).toImage();
        const QImage on = CTrayIcon::LoadIcon(IDI_INTERNET_ON).pixmap(32, 32).toImage();
        // Point (16, 25) of the 32-pixel image lies in the lower part where the state bar is
        // drawn, so the colour there separates off from on.
        const QColor red = off.pixelColor(16, 25);
        const QColor green = on.pixelColor(16, 25);
        QVERIFY(red.red() > 150 && red.green() < 80);
        QVERIFY(green.green() > 120 && green.red() < 80);
    }
};

QTEST_MAIN(TrayMenuTests)
#include "TrayMenuTests.moc"
