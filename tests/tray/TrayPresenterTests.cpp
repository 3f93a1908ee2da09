// What the tray shows, decided without a display: image, tooltip, ONOFF text,
// the account submenu's lines, enabled items, the outdated text.

#include "CTrayPresenter.h"
#include "StringId.h"
#include "StringTable.h"
#include "TrayIds.h"

#include <QLocale>
#include <QTest>

#include <clocale>

// Registers std::vector<QString> with Qt's meta-type system so that FormatStrings_data can declare
// a column of that type and FormatStrings can QFETCH it; without it those two lines do not
// compile.
Q_DECLARE_METATYPE(std::vector<QString>)

namespace
{
// The amount is a whole number that the presenter later divides by the scale it is given: 12345
// with scale 100 is shown as 123.45.
AccountItem Item(int32_t id, const std::string& name, int64_t amount)
{
    AccountItem item;
    item.id = id;
    item.name = name;
    item.amount = amount;
    return item;
}

// The three lists are moved into firstItems, secondItems and thirdItems, which AccountLines prints
// under "Services:", "Payments:" and "Discounts:" in that order, as the expected lines below show.
AccountEntry Entry(const std::string& name, std::vector<AccountItem> first = {},
                   std::vector<AccountItem> second = {}, std::vector<AccountItem> third = {})
{
    AccountEntry e;
    e.name = name;
    e.firstItems = std::move(first);
    e.secondItems = std::move(second);
    e.thirdItems = std::move(third);
    return e;
}

// A separator line turns into "-" and its text is ignored, so an expected list can mark exactly
// where separators fall and compare whole menus as plain strings.
QStringList Texts(const std::vector<AccountLine>& lines)
{
    QStringList out;
    for (const AccountLine& l : lines)
        out << (l.separator ? QStringLiteral("-") : l.text);
    return out;
}
} // namespace

class TrayPresenterTests : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Every English text expected below comes from this strings file; if it fails to load
        // here, QTest skips all the cases that follow.
        QVERIFY(StringTable::Instance().LoadStringsFile(ZV_RESOURCES_DIR "/language_eng.msd"));
    }

    // Without a connection the image is always the disconnected one, even when a stale
    // internetState says on. With a connection 0 means off and any other value, including -7,
    // means on.
    void IconFollowsConnectionAndInternetState_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("internetState");
        QTest::addColumn<int>("icon");
        QTest::newRow("not connected") << false << 0 << int(IDI_DISCONNECTED);
        QTest::newRow("not connected, stale state on") << false << 1 << int(IDI_DISCONNECTED);
        QTest::newRow("connected, off") << true << 0 << int(IDI_INTERNET_OFF);
        QTest::newRow("connected, on") << true << 1 << int(IDI_INTERNET_ON);
        QTest::newRow("connected, any nonzero is on") << true << -7 << int(IDI_INTERNET_ON);
    }
    void IconFollowsConnectionAndInternetState()
    {
        QFETCH(bool, connected);
        QFETCH(int, internetState);
        QFETCH(int, icon);
        TrayState s;
        s.connected = connected;
        s.internetState = internetState;
        QCOMPARE(CTrayPresenter::IconFor(s), icon);
    }

    void TooltipShowsBalanceWithTwoDecimals_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<double>("balance");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("balance") << true << 1234.56 << "Balance: 1234.56";
        // 10.005 has no exact binary form and could round either way, so 10.005001 sits just above
        // the midpoint and must show 10.01. A zero balance still shows two decimals, and a tooltip
        // without a connection is empty whatever the balance.
        QTest::newRow("rounded") << true << 10.005001 << "Balance: 10.01";
        QTest::newRow("negative") << true << -0.05 << "Balance: -0.05";
        QTest::newRow("zero") << true << 0.0 << "Balance: 0.00";
        QTest::newRow("not connected") << false << 99.0 << "";
    }
    void TooltipShowsBalanceWithTwoDecimals()
    {
        QFETCH(bool, connected);
        QFETCH(double, balance);
        QFETCH(QString, tooltip);
        // The user's locale must not turn the point into a comma.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
        TrayState s;
        s.connected = connected;
        s.balance = balance;
        QCOMPARE(CTrayPresenter().TooltipFor(s), tooltip);
        // Puts both locales back to C so that the later cases, which expect a decimal point, do
        // not inherit the comma.
        std::setlocale(LC_NUMERIC, "C");
        QLocale::setDefault(QLocale::c());
    }

    // Only the "internet on" image offers to switch off. The off image and the disconnected image
    // both offer to switch on.
    void OnOffTextFollowsTheShownImage()
    {
        CTrayPresenter p;
        QCOMPARE(p.OnOffText(IDI_INTERNET_ON), QString("Switch internet off"));
        QCOMPARE(p.OnOffText(IDI_INTERNET_OFF), QString("Switch internet on"));
        QCOMPARE(p.OnOffText(IDI_DISCONNECTED), QString("Switch internet on"));
    }

    void AccountLinesListEntriesWithTheirThreeCaptions()
    {
        // Two entries, the first with two items in its first list only.
        const std::vector<AccountEntry> entries{
            Entry("Internet", {Item(101, "Monthly fee", 12345), Item(102, "Static IP", -5)}),
            Entry("IPTV")};
        // With scale 100, 12345 becomes 123.45 and -5 becomes -0.05. Empty lists still get their
        // caption. Captions are indented two spaces and items four. A separator comes between
        // entries, but not after the last one.
        const QStringList expected{
            "Account: Internet",
            "  Services:",
            "    Item: Monthly fee (101), Amount: 123.45 RUB",
            "    Item: Static IP (102), Amount: -0.05 RUB",
            "  Payments:",
            "  Discounts:",
            "-",
            "Account: IPTV",
            "  Services:",
            "  Payments:",
            "  Discounts:",
        };
        QCOMPARE(Texts(CTrayPresenter().AccountLines(entries, 100)), expected);
    }

    void ItemLineAmounts_data()
    {
        QTest::addColumn<qint64>("amount");
        QTest::addColumn<int>("scale");
        QTest::addColumn<QString>("shown");
        // Scale 0 shows the amount as it is rather than dividing by zero. The large row,
        // 9000000000000 / 1000 = 9000000000, exceeds a 32-bit int, so it checks that the amount
        // stays 64-bit through the division.
        QTest::newRow("scaled") << qint64(12345) << 100 << "123.45";
        QTest::newRow("small negative") << qint64(-5) << 100 << "-0.05";
        QTest::newRow("negative") << qint64(-150) << 100 << "-1.50";
        QTest::newRow("scale 1") << qint64(7) << 1 << "7.00";
        QTest::newRow("scale 0 shows the amount unscaled") << qint64(250) << 0 << "250.00";
        QTest::newRow("large") << qint64(9000000000000LL) << 1000 << "9000000000.00";
    }
    void ItemLineAmounts()
    {
        QFETCH(qint64, amount);
        QFETCH(int, scale);
        QFETCH(QString, shown);
        const QString line = CTrayPresenter().ItemLine(Item(5, "Fee", amount), scale);
        // ItemLine gives "    Item: <name> (<id>), Amount: <value> RUB", the same line
        // AccountLines puts under a caption.
        QCOMPARE(line, "    Item: Fee (5), Amount: " + shown + " RUB");
    }

    void ServerNamesAreUtf8()
    {
        // Names arrive as raw bytes; they must be decoded as UTF-8 to match the expected texts on
        // the comparison lines below.
        const std::vector<AccountEntry> entries{
            Entry("\xd0\x98\xd0\xbd\xd1\x82\xd0\xb5\xd1\x80\xd0\xbd\xd0\xb5\xd1\x82",
                  {Item(1, "Caf\xc3\xa9 & bar", 100)})};
        const QStringList lines = Texts(CTrayPresenter().AccountLines(entries, 100));
        QCOMPARE(lines.at(0), QString::fromUtf8("Account: Интернет"));
        // Index 2 is the first item line: index 0 is the "Account:" line and index 1 is "
        // Services:".
        QCOMPARE(lines.at(2), QString::fromUtf8("    Item: Café & bar (1), Amount: 1.00 RUB"));
    }

    void MenuWhileNotConnected()
    {
        // A tick marked the list stale and GetAccountInfo emptied it.
        const std::vector<AccountEntry> none;
        TrayState s;
        // entries is only a pointer to the caller's vector, so the vector must outlive the
        // BuildMenu call.
        s.entries = &none;
        s.storeEmpty = true;
        s.shownIconId = IDI_DISCONNECTED;
        // Without a connection the menu has no balance line, and its on/off, account and messages
        // items are disabled. The account submenu has no lines, but every fixed item text is still
        // filled in.
        const TrayMenuModel m = CTrayPresenter().BuildMenu(s);
        QVERIFY(m.balanceLine.isEmpty());
        QCOMPARE(m.onOffText, QString("Switch internet on"));
        QVERIFY(!m.onOffEnabled);
        QCOMPARE(m.accountCaption, QString("Account information"));
        QVERIFY(!m.accountEnabled);
        QVERIFY(m.accountLines.empty());
        QVERIFY(!m.messagesEnabled);
        QCOMPARE(m.webText, QString("Web cabinet"));
        QCOMPARE(m.messagesText, QString("Messages"));
        QCOMPARE(m.settingsText, QString("Settings"));
        QCOMPARE(m.aboutText, QString("About"));
        QCOMPARE(m.exitText, QString("Exit"));
    }

    void MenuWhileConnected()
    {
        const std::vector<AccountEntry> entries{Entry("Internet")};
        TrayState s;
        s.connected = true;
        s.internetState = 1;
        s.balance = 42.5;
        s.entries = &entries;
        s.storeEmpty = false;
        s.shownIconId = IDI_INTERNET_ON;
        const TrayMenuModel m = CTrayPresenter().BuildMenu(s);
        // Desktops without tray tooltips still show the balance.
        QCOMPARE(m.balanceLine, QString("Balance: 42.50"));
        QCOMPARE(m.onOffText, QString("Switch internet off"));
        QVERIFY(m.onOffEnabled);
        QVERIFY(m.accountEnabled);
        // One entry with no items gives four lines: the "Account:" line plus three captions, and
        // no separator.
        QCOMPARE(m.accountLines.size(), size_t(4));
        QVERIFY(m.messagesEnabled);
    }

    void OnOffTextFollowsTheImageNotTheLiveState()
    {
        // The icon still shows internet off; the server already says on.
        TrayState s;
        s.connected = true;
        s.internetState = 1;
        s.shownIconId = IDI_INTERNET_OFF;
        // BuildMenu picks the on/off text from shownIconId alone. Here the off image wins over
        // connected and internetState 1.
        QCOMPARE(CTrayPresenter().BuildMenu(s).onOffText, QString("Switch internet on"));
    }

    void FormatStrings_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<std::vector<QString>>("arguments");
        QTest::addColumn<QString>("result");
        // Each %s takes the next argument in order and %% becomes %. Other conversions such as %d
        // are copied unchanged.
        QTest::newRow("in order") << "new %s, yours %s" << std::vector<QString>{"5.1.12", "5.1.11"}
                                  << "new 5.1.12, yours 5.1.11";
        QTest::newRow("doubled percent") << "100%% %s" << std::vector<QString>{"x"} << "100% x";
        QTest::newRow("other conversions stay")
            << "%d %n %s" << std::vector<QString>{"a"} << "%d %n a";
        // A %s with no argument left becomes empty: the third place in "%s-%s-%s" gives "a-b-".
        QTest::newRow("more places than arguments")
            << "%s-%s-%s" << std::vector<QString>{"a", "b"} << "a-b-";
        // A lone % at the end is copied as it is instead of being read as the start of a
        // conversion.
        QTest::newRow("percent at the end") << "50%" << std::vector<QString>{} << "50%";
        // Inserted text is not scanned again, so an argument "%s" shows literally and the second
        // place still takes "b".
        QTest::newRow("argument holding %s")
            << "%s %s" << std::vector<QString>{"%s", "b"} << "%s b";
    }
    void FormatStrings()
    {
        QFETCH(QString, format);
        QFETCH(std::vector<QString>, arguments);
        QFETCH(QString, result);
        QCOMPARE(CTrayPresenter::FormatStrings(format, arguments), result);
    }

    void OutdatedTextNamesOfferedVersionFirst()
    {
        // The offered version fills the first place and the installed one the second, so argument
        // order decides which number the user reads as new.
        const QString text = CTrayPresenter().OutdatedText("5.1.12", "5.1.11");
        QCOMPARE(text, QString("A new version 5.1.12 of Zerkon Vistel is available (you have "
                               "5.1.11). The program will now close and update itself."));
        // An empty offered version is shown as it is.
        QVERIFY(CTrayPresenter().OutdatedText("", "5.1.11").contains("version  of"));
    }

    void NewMessagesBalloonTexts()
    {
        // Both the title and the text come from the loaded strings file.
        const TrayBalloon b = CTrayPresenter().NewMessagesBalloon();
        QCOMPARE(b.title, QString("New messages"));
        QCOMPARE(b.text, QString("You have new messages from your provider."));
    }

    // Only a program folder the user cannot write keeps the client running;
    // each offered version is announced once.
    void OutdatedActionFollowsFolderAndLastNotice_data()
    {
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("notified");
        QTest::addColumn<int>("action");
        // A writable program folder always means quitting for the updater, even when that version
        // was announced before. An unwritable one yields a notice once per version: the same
        // version as last announced gives OUTDATED_ALREADY_NOTIFIED, and a different one notifies
        // again.
        QTest::newRow("user's folder") << true << "5.1.12"
                                       << "" << int(OUTDATED_QUIT_FOR_UPDATER);
        QTest::newRow("user's folder, announced before")
            << true << "5.1.12"
            << "5.1.12" << int(OUTDATED_QUIT_FOR_UPDATER);
        QTest::newRow("package, first time") << false << "5.1.12"
                                             << "" << int(OUTDATED_NOTIFY);
        QTest::newRow("package, announced") << false << "5.1.12"
                                            << "5.1.12" << int(OUTDATED_ALREADY_NOTIFIED);
        QTest::newRow("package, a newer one") << false << "5.1.13"
                                              << "5.1.12" << int(OUTDATED_NOTIFY);
    }
    void OutdatedActionFollowsFolderAndLastNotice()
    {
        QFETCH(bool, writable);
        QFETCH(QString, offered);
        QFETCH(QString, notified);
        QFETCH(int, action);
        // DecideOutdated is static and takes std::string values; its result is cast to int so it
        // can be compared with the int column.
        QCOMPARE(int(CTrayPresenter::DecideOutdated(writable, offered.toStdString(),
                                                    notified.toStdString())),
                 action);
    }

    void PackageUpdateTextsFollowTheLanguage_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString eng = "Version 5.1.12 is available and is installed with the system's "
                            "package manager.";
        QTest::newRow("eng") << "eng"
                             << "Update available" << eng;
        // The "RUS" suffix in capitals still selects the Russian text, so the suffix is matched
        // without regard to case. "deu" has no text of its own and falls back to English.
        QTest::newRow("RUS, any case")
            << "RUS" << QString::fromUtf8("Доступно обновление")
            << QString::fromUtf8(
                   "Доступна версия 5.1.12; она устанавливается менеджером пакетов системы.");
        QTest::newRow("a language without its own text") << "deu"
                                                         << "Update available" << eng;
    }
    void PackageUpdateTextsFollowTheLanguage()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, title);
        QFETCH(QString, text);
        CTrayPresenter p;
        // The language is set before any text is asked for. The menu line is expected to equal the
        // balloon's text word for word.
        p.SetLanguage(suffix.toStdString());
        const TrayBalloon notice = p.PackageUpdateNotice("5.1.12");
        QCOMPARE(notice.title, title);
        QCOMPARE(notice.text, text);
        QCOMPARE(p.PackageUpdateLine("5.1.12"), text);
    }

    void MenuShowsThePackageUpdateLineOnlyWhenOffered()
    {
        CTrayPresenter p;
        TrayState s;
        // A default TrayState has no packageUpdateVersion, and an empty version gives no update
        // line at all.
        QVERIFY(p.BuildMenu(s).updateLine.isEmpty());
        s.packageUpdateVersion = "5.1.12";
        // Shown whether or not connected: the client goes on either way.
        QCOMPARE(p.BuildMenu(s).updateLine, p.PackageUpdateLine("5.1.12"));
        s.connected = true;
        QCOMPARE(p.BuildMenu(s).updateLine, p.PackageUpdateLine("5.1.12"));
    }

    void TextsComeFromTheGivenSource()
    {
        // The given source replaces the strings table. The lambda wraps each requested id in angle
        // brackets, so the result shows that only the label came from the source while the ": "
        // and the two-decimal number are added by TooltipFor.
        CTrayPresenter p([](int id) { return QStringLiteral("<%1>").arg(id); });
        TrayState s;
        s.connected = true;
        s.balance = 1;
        QCOMPARE(p.TooltipFor(s), QString("<13>: 1.00"));
    }
};

// Runs the cases with a QCoreApplication and no GUI, so the presenter is checked without any
// display.
QTEST_GUILESS_MAIN(TrayPresenterTests)
#include "TrayPresenterTests.moc"
