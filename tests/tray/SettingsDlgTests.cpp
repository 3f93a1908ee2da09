// Settings dialog: texts, tab order, the language list, validation with its
// messages and focus, OK and Cancel, the refresh period arrows, centring.

#include "CLanguageList.h"
#include "CSettingsDlg.h"
#include "CSettingsValidator.h"
#include "CWindowPlacement.h"
#include "ClientSettings.h"
#include "DataFileLocator.h"
#include "DesktopGeometry.h"
#include "StringTable.h"
#include "WindowsTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

// Registers DesktopRect with the meta-type system so that QTest::addColumn<DesktopRect> and QFETCH
// in centreOnDesktop can carry it in data rows.
Q_DECLARE_METATYPE(DesktopRect)

namespace
{
// Creates an empty file at path, truncating any that exists; the file closes when f leaves scope.
// A failure stops the whole run, because every language-list check depends on these files.
void Touch(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot create %s", qPrintable(path));
}

// Answers the next message box: records its text and presses its OK button.
class CMessageBoxAnswer : public QObject
{
public:
    // One entry per answered box, in order; the tests compare it with a one-element list, so
    // exactly one message must appear per click.
    QStringList texts;
    QWidget* focusWhenShown = nullptr;

    // Must be called before the click on OK. The click blocks inside the message box's own event
    // loop, and this zero-delay timer is what runs inside that loop to answer it.
    void Arm()
    {
        QTimer::singleShot(0, this, [this] { Answer(); });
    }

private:
    void Answer()
    {
        // The box may not be the active modal widget yet when the first timer fires, so Answer
        // tries again every 10 ms until one appears.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
        {
            QTimer::singleShot(10, this, [this] { Answer(); });
            return;
        }
        texts << box->text();
        // Pressing OK ends the box's event loop, which lets the blocked mouse click in the test
        // return.
        box->button(QMessageBox::Ok)->click();
    }
};
} // namespace

// Tests the settings dialog against fake language folders and a known settings record. Each test
// gets a new dialog and record from init, so one test's edits cannot leak into the next.
class SettingsDlgTests : public QObject
{
    Q_OBJECT

private:
    // Program folder of the locator: holds the language files and decoys that initTestCase
    // creates.
    QTemporaryDir programDir;
    // Installed data folder of the locator: adds ukr and repeats eng.
    QTemporaryDir dataDir;
    // Shared by every dialog. validationLanguage changes its LanguageSuffix for one row at a time.
    DataFileLocator locator;
    // Rebuilt by Fill. The tests read it back to check what SaveToSettings wrote, or that nothing
    // was written.
    std::unique_ptr<ClientSettings> settings;
    std::unique_ptr<CSettingsDlg> dlg;

    // Looks a control up by object name. A missing name aborts the run rather than failing one
    // test, since a renamed control would break every later lookup too.
    template <typename T> T* Find(const char* name)
    {
        T* w = dlg->findChild<T*>(QString::fromLatin1(name));
        if (w == nullptr)
            qFatal("no control %s", name);
        return w;
    }
    QLineEdit* Edit(const char* name) { return Find<QLineEdit>(name); }

    // Builds a fresh record with known values. Port 11758 and refresh 300 are valid (refresh range
    // 120..1000), so OK succeeds unless a test edits a field.
    void Fill()
    {
        settings = std::make_unique<ClientSettings>();
        settings->Address = "billing.example.net";
        settings->WebServerAddress = "cabinet.example.net";
        settings->Port = 11758;
        settings->Login = "subscriber";
        settings->Password = "secret";
        settings->SwitchInternetOnStart = true;
        settings->SwitchInternetOnExit = false;
        settings->StartOnSystemLoad = true;
        settings->SaveEnteredData = false;
        settings->RefreshTime = 300;
        settings->LanguageSuffix = "eng";
    }

    // The dialog is built on the shared locator first, then filled from a new record;
    // validationLanguage relies on the locator's language being set before this runs.
    void MakeDialog()
    {
        dlg = std::make_unique<CSettingsDlg>(&locator);
        Fill();
        dlg->LoadFromSettings(*settings);
    }

    // Looks up a string by id and decodes the returned bytes with the local 8-bit codec, so it can
    // be compared with the control texts.
    QString Text(int id) { return QString::fromLocal8Bit(LoadText(id)); }

private slots:
    void initTestCase()
    {
        // Loads the English strings once for the whole run; the texts test compares the controls
        // with this table.
        QVERIFY(StringTable::Instance().LoadStringsFile(ZV_RESOURCES_DIR "/language_eng.msd"));
        // The program folder: two languages and files that are no language.
        for (const char* name : {"language_eng.msd", "language_rus.msd", "language_.msd",
                                 "LANGUAGE_deu.msd", "language_fra.txt", "xlanguage_ita.msd"})
            Touch(programDir.filePath(QString::fromLatin1(name)));
        // A folder whose name looks like a language file; it must not be listed either.
        QVERIFY(QDir(programDir.path()).mkdir(QStringLiteral("language_dir.msd")));
        // The installed data folder: one more, and one the program folder has.
        Touch(dataDir.filePath(QStringLiteral("language_ukr.msd")));
        // eng exists in both folders but appears once in languageList's expected eng, rus, ukr. So
        // both folders are read and duplicates are merged.
        Touch(dataDir.filePath(QStringLiteral("language_eng.msd")));
        locator.ProgramDirectory = programDir.path().toStdString() + "/";
        locator.DataDirectory = dataDir.path().toStdString() + "/";
    }

    // Runs before each test function and each data row, so every row starts with a new dialog
    // loaded from Fill's record.
    void init() { MakeDialog(); }

    void textsComeFromTheStringsFile_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("id");
        // Each row pairs a control's object name with the string id whose text the control must
        // show.
        QTest::newRow("connection group") << "connectionGroup" << int(STR_SET_CONNECTION_GROUP);
        QTest::newRow("address") << "addressLabel" << int(STR_SET_ADDRESS);
        QTest::newRow("port") << "portLabel" << int(STR_SET_PORT);
        QTest::newRow("login") << "loginLabel" << int(STR_SET_LOGIN);
        QTest::newRow("password") << "passwordLabel" << int(STR_SET_PASSWORD);
        QTest::newRow("refresh") << "refreshTimeLabel" << int(STR_SET_REFRESH_TIME);
        QTest::newRow("web server") << "webServerLabel" << int(STR_SET_WEB_SERVER);
        QTest::newRow("other group") << "otherGroup" << int(STR_SET_OTHER_GROUP);
        QTest::newRow("switch on") << "switchOnStartCheck" << int(STR_SET_SWITCH_ON_START);
        QTest::newRow("switch off") << "switchOnExitCheck" << int(STR_SET_SWITCH_ON_EXIT);
        QTest::newRow("start") << "startOnLoadCheck" << int(STR_SET_START_ON_LOAD);
        QTest::newRow("save") << "saveDataCheck" << int(STR_SET_SAVE_DATA);
        QTest::newRow("language") << "languageLabel" << int(STR_SET_LANGUAGE);
        QTest::newRow("OK") << "okButton" << int(STR_SET_OK);
        QTest::newRow("Cancel") << "cancelButton" << int(STR_SET_CANCEL);
    }

    void textsComeFromTheStringsFile()
    {
        QFETCH(QString, control);
        QFETCH(int, id);
        // Labels give text, group boxes give their title, and check boxes and push buttons both
        // reach the QAbstractButton branch.
        QWidget* w = dlg->findChild<QWidget*>(control);
        QVERIFY(w != nullptr);
        QString shown;
        if (auto* label = qobject_cast<QLabel*>(w))
            shown = label->text();
        else if (auto* group = qobject_cast<QGroupBox*>(w))
            shown = group->title();
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            shown = button->text();
        // Guards against a missing string, which would make an empty shown text compare equal to
        // an empty expected text.
        QVERIFY(!Text(id).isEmpty());
        QCOMPARE(shown, Text(id));
        // The window title is checked in every row, not only once.
        QCOMPARE(dlg->windowTitle(), Text(STR_SETTINGS_CAPTION));
    }

    // Walks the focus chain from the address edit, keeping enabled widgets that accept Tab focus.
    // Labels drop out, and the refresh arrow buttons must not appear. The language combo comes
    // last, after Cancel.
    void tabOrder()
    {
        const QStringList expected{"addressEdit",        "portEdit",          "loginEdit",
                                   "passwordEdit",       "refreshTimeEdit",   "webServerEdit",
                                   "switchOnStartCheck", "switchOnExitCheck", "startOnLoadCheck",
                                   "saveDataCheck",      "okButton",          "cancelButton",
                                   "languageCombo"};
        QStringList order;
        QWidget* w = Edit("addressEdit");
        do
        {
            if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled())
                order << w->objectName();
            w = w->nextInFocusChain();
        } while (w != Edit("addressEdit") && order.size() < 40);
        QCOMPARE(order, expected);
    }

    void passwordIsHidden() { QCOMPARE(Edit("passwordEdit")->echoMode(), QLineEdit::Password); }

    void loadsTheRecord()
    {
        QCOMPARE(Edit("addressEdit")->text(), QStringLiteral("billing.example.net"));
        QCOMPARE(Edit("webServerEdit")->text(), QStringLiteral("cabinet.example.net"));
        // Integer fields are shown as plain decimal text: 11758 becomes "11758" and 300 becomes
        // "300".
        QCOMPARE(Edit("portEdit")->text(), QStringLiteral("11758"));
        QCOMPARE(Edit("loginEdit")->text(), QStringLiteral("subscriber"));
        QCOMPARE(Edit("passwordEdit")->text(), QStringLiteral("secret"));
        QCOMPARE(Edit("refreshTimeEdit")->text(), QStringLiteral("300"));
        QVERIFY(Find<QCheckBox>("switchOnStartCheck")->isChecked());
        QVERIFY(!Find<QCheckBox>("switchOnExitCheck")->isChecked());
        QVERIFY(Find<QCheckBox>("startOnLoadCheck")->isChecked());
        QVERIFY(!Find<QCheckBox>("saveDataCheck")->isChecked());
        QCOMPARE(Find<QComboBox>("languageCombo")->currentText(), QStringLiteral("eng"));
    }

    void languageList()
    {
        // The order eng, rus, ukr comes from both folders together, with the decoys rejected and
        // eng counted once.
        QCOMPARE(dlg->GetLanguages(), (std::vector<std::string>{"eng", "rus", "ukr"}));
        auto* combo = Find<QComboBox>("languageCombo");
        QCOMPARE(combo->count(), 3);
        // The combo items follow GetLanguages' order, so index 1 is rus;
        // okAppliesWhileShownThenHides relies on this.
        QCOMPARE(combo->itemText(1), QStringLiteral("rus"));
    }

    void languageSelection_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("selected");
        // "UKR" selects ukr because matching ignores case. "r" selects rus, the first item
        // starting with it. "deu" matches nothing, so the eng selected by init's load stays.
        QTest::newRow("exact") << "rus"
                               << "rus";
        QTest::newRow("case is ignored") << "UKR"
                                         << "ukr";
        QTest::newRow("a prefix selects the first match") << "r"
                                                          << "rus";
        QTest::newRow("unknown keeps the selection") << "deu"
                                                     << "eng";
    }

    void languageSelection()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, selected);
        settings->LanguageSuffix = suffix.toStdString();
        dlg->LoadFromSettings(*settings);
        QCOMPARE(Find<QComboBox>("languageCombo")->currentText(), selected);
    }

    void noSelectionKeepsTheLanguage()
    {
        // A dialog that has never had a selection, unlike dlg, which init loaded with eng.
        CSettingsDlg fresh(&locator);
        Fill();
        settings->LanguageSuffix = "deu";
        fresh.LoadFromSettings(*settings);
        // An unknown suffix leaves the combo with no selection (index -1).
        QCOMPARE(fresh.findChild<QComboBox*>("languageCombo")->currentIndex(), -1);
        fresh.SaveToSettings(*settings);
        // With nothing selected, saving keeps the record's suffix instead of writing an empty one.
        QCOMPARE(settings->LanguageSuffix, std::string("deu"));
    }

    void collectLanguages()
    {
        // No folders, or only an empty path and a missing folder, give an empty list.
        QCOMPARE(CLanguageList::Collect({}), std::vector<std::string>{});
        QCOMPARE(CLanguageList::Collect({"", "/nonexistent/"}), std::vector<std::string>{});
        std::vector<std::string> list{"ENG", "eng", "english", "rus"};
        // With the list ENG, eng, english, rus: "eng" finds index 0 because case is ignored and
        // ENG comes first. "engl" only fits english at 2, and "x" fits nothing, giving -1.
        QCOMPARE(CLanguageList::FindPrefix(list, "eng"), 0);
        QCOMPARE(CLanguageList::FindPrefix(list, "engl"), 2);
        QCOMPARE(CLanguageList::FindPrefix(list, "x"), -1);
    }

    void validation_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("focus");
        // Port must be 1..65535 and refresh 120..1000. Text that is not a number gets the plain
        // integer message instead of the range message.
        const QString integer = QStringLiteral("Please enter an integer.");
        const QString portRange = QStringLiteral("Please enter an integer between 1 and 65535.");
        const QString refreshRange =
            QStringLiteral("Please enter an integer between 120 and 1000.");
        QTest::newRow("empty port") << ""
                                    << "300" << integer << "portEdit";
        QTest::newRow("port 0") << "0"
                                << "300" << portRange << "portEdit";
        QTest::newRow("port 65536") << "65536"
                                    << "300" << portRange << "portEdit";
        // Too long for 32 bits, yet it gets the range message, not the integer one; this matches
        // ParseInteger clamping overflow to INT32_MAX.
        QTest::newRow("port beyond 32 bits") << "99999999999"
                                             << "300" << portRange << "portEdit";
        QTest::newRow("empty refresh") << "80"
                                       << "" << integer << "refreshTimeEdit";
        QTest::newRow("refresh 119") << "80"
                                     << "119" << refreshRange << "refreshTimeEdit";
        QTest::newRow("refresh 1001") << "80"
                                      << "1001" << refreshRange << "refreshTimeEdit";
        // Both fields are bad, but the port is checked first, so only its message appears and
        // focus goes to it.
        QTest::newRow("both bad: the port first") << "0"
                                                  << "5" << portRange << "portEdit";
    }

    void validation()
    {
        QFETCH(QString, port);
        QFETCH(QString, refresh);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        dlg->show();
        Edit("portEdit")->setText(port);
        Edit("refreshTimeEdit")->setText(refresh);
        // A change that a failed OK must not reach the record.
        Edit("addressEdit")->setText(QStringLiteral("edited"));
        // Counts SettingsApplied emissions; a rejected OK must emit nothing.
        QSignalSpy applied(dlg.get(), &CSettingsDlg::SettingsApplied);
        CMessageBoxAnswer answer;
        answer.Arm();
        // Blocks until the armed answer presses OK in the message box.
        QTest::mouseClick(Find<QPushButton>("okButton"), Qt::LeftButton);
        QCOMPARE(answer.texts, QStringList{message});
        QCOMPARE(applied.count(), 0);
        // The dialog stays open after the message, and focus is on the field that failed.
        QVERIFY(dlg->isVisible());
        QCOMPARE(dlg->focusWidget()->objectName(), focus);
        QCOMPARE(settings->Address, std::string("billing.example.net"));
    }

    // The messages in the interface language, English where there is no
    // translation, the numbers as they are.
    void validationLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("message");
        // "RUS" shows the suffix is matched regardless of case. The port texts cover the range
        // message ("0", "70000") and the integer message ("x", empty).
        QTest::newRow("Russian range")
            << "rus"
            << "0" << QStringLiteral("Введите целое число от 1 до 65535.");
        QTest::newRow("Russian integer") << "RUS"
                                         << "x" << QStringLiteral("Введите целое число.");
        QTest::newRow("Ukrainian range")
            << "ukr"
            << "70000" << QStringLiteral("Введіть ціле число від 1 до 65535.");
        QTest::newRow("English") << "eng"
                                 << "0"
                                 << QStringLiteral("Please enter an integer between 1 and 65535.");
        // deu has no translation, so the message falls back to English.
        QTest::newRow("no translation: English")
            << "deu"
            << "" << QStringLiteral("Please enter an integer.");
    }

    void validationLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, port);
        QFETCH(QString, message);
        // Set before MakeDialog so the new dialog works in this language.
        locator.LanguageSuffix = language.toStdString();
        MakeDialog();
        dlg->show();
        Edit("portEdit")->setText(port);
        CMessageBoxAnswer answer;
        answer.Arm();
        QTest::mouseClick(Find<QPushButton>("okButton"), Qt::LeftButton);
        // Cleared before the comparisons: a failing QCOMPARE returns at once and would otherwise
        // leave the language set for later tests.
        locator.LanguageSuffix.clear();
        QCOMPARE(answer.texts, QStringList{message});
        QCOMPARE(dlg->focusWidget()->objectName(), QStringLiteral("portEdit"));
    }

    void validatorExchange_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("value");
        // Outer blanks and tabs are trimmed and a leading sign is accepted. Inner blanks, trailing
        // letters, a bare sign and empty text fail.
        QTest::newRow("digits") << "80" << true << 80;
        QTest::newRow("blanks around") << " \t42\t " << true << 42;
        QTest::newRow("signs") << "-7" << true << -7;
        QTest::newRow("plus") << "+7" << true << 7;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("blanks only") << "  " << false << 0;
        QTest::newRow("sign only") << "-" << false << 0;
        QTest::newRow("trailing letters") << "12ab" << false << 0;
        QTest::newRow("inner blank") << "1 2" << false << 0;
        // Overflow does not fail: it clamps to INT32_MAX or INT32_MIN, and the range check then
        // rejects the clamped value.
        QTest::newRow("too big clamps") << "123456789012345678901234567890" << true << INT32_MAX;
        QTest::newRow("too small clamps") << "-99999999999" << true << INT32_MIN;
    }

    void validatorExchange()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, value);
        int32_t parsed = 0;
        QCOMPARE(CSettingsValidator::ParseInteger(text.toStdString(), parsed), ok);
        // The parsed value is only compared on success, since failure rows list 0 just as filler.
        if (ok)
            QCOMPARE(parsed, value);
    }

    // OK on valid input must emit SettingsApplied once while the dialog is still visible, then
    // hide it with Accepted. The handler saves into the record during the emission, as a receiver
    // would.
    void okAppliesWhileShownThenHides()
    {
        dlg->show();
        Edit("addressEdit")->setText(QStringLiteral("new.example.net"));
        Edit("portEdit")->setText(QStringLiteral("8080"));
        Edit("refreshTimeEdit")->setText(QStringLiteral("600"));
        Find<QCheckBox>("saveDataCheck")->setChecked(true);
        // Index 1 is rus, as languageList shows.
        Find<QComboBox>("languageCombo")->setCurrentIndex(1);
        // Cleared so the test can show SaveToSettings sets it again.
        settings->Configured = false;
        bool visibleWhileApplied = false;
        int applied = 0;
        connect(
            dlg.get(), &CSettingsDlg::SettingsApplied, this,
            [&]
            {
                ++applied;
                visibleWhileApplied = dlg->isVisible();
                dlg->SaveToSettings(*settings);
            },
            Qt::DirectConnection);
        QTest::mouseClick(Find<QPushButton>("okButton"), Qt::LeftButton);
        QCOMPARE(applied, 1);
        QVERIFY(visibleWhileApplied);
        QVERIFY(!dlg->isVisible());
        QCOMPARE(dlg->result(), int(QDialog::Accepted));
        QCOMPARE(settings->Address, std::string("new.example.net"));
        QCOMPARE(settings->Port, 8080);
        QCOMPARE(settings->RefreshTime, 600);
        QVERIFY(settings->SaveEnteredData);
        QCOMPARE(settings->LanguageSuffix, std::string("rus"));
        // The login field was not touched, so Fill's value survives the save.
        QCOMPARE(settings->Login, std::string("subscriber"));
        QVERIFY(settings->Configured);
    }

    // SaveToSettings is called directly, without showing the dialog, to check each remaining
    // control is copied into the record.
    void saveToSettingsTakesEveryControl()
    {
        // Non-ASCII text given as UTF-8 bytes; the record must hold the same bytes afterwards.
        Edit("webServerEdit")->setText(QString::fromUtf8("\xd0\xba\xd0\xb0\xd0\xb1.example"));
        Edit("loginEdit")->setText(QStringLiteral("other"));
        // The embedded blank must be kept in the saved password.
        Edit("passwordEdit")->setText(QStringLiteral("p w"));
        Find<QCheckBox>("switchOnStartCheck")->setChecked(false);
        Find<QCheckBox>("switchOnExitCheck")->setChecked(true);
        Find<QCheckBox>("startOnLoadCheck")->setChecked(false);
        dlg->SaveToSettings(*settings);
        QCOMPARE(settings->WebServerAddress, std::string("\xd0\xba\xd0\xb0\xd0\xb1.example"));
        QCOMPARE(settings->Login, std::string("other"));
        QCOMPARE(settings->Password, std::string("p w"));
        QVERIFY(!settings->SwitchInternetOnStart);
        QVERIFY(settings->SwitchInternetOnExit);
        QVERIFY(!settings->StartOnSystemLoad);
        // A number that is not valid keeps the record's value.
        Edit("portEdit")->setText(QString());
        dlg->SaveToSettings(*settings);
        // An empty port fails to parse, so the record keeps Fill's 11758 instead of taking 0.
        QCOMPARE(settings->Port, 11758);
    }

    // Cancel hides the dialog without emitting and without touching the record. The typed text
    // stays in the control until the dialog is reloaded.
    void cancelDropsTheEdits()
    {
        dlg->show();
        Edit("addressEdit")->setText(QStringLiteral("typed"));
        QSignalSpy applied(dlg.get(), &CSettingsDlg::SettingsApplied);
        QTest::mouseClick(Find<QPushButton>("cancelButton"), Qt::LeftButton);
        QVERIFY(!dlg->isVisible());
        QCOMPARE(applied.count(), 0);
        QCOMPARE(settings->Address, std::string("billing.example.net"));
        // As the Settings command does when the dialog is hidden.
        dlg->LoadFromSettings(*settings);
        dlg->show();
        QCOMPARE(Edit("addressEdit")->text(), QStringLiteral("billing.example.net"));
    }

    // Enter and Space on a focused button press that button; Enter elsewhere
    // goes to the default button, OK.
    void keyboard_data()
    {
        // Cancel rows expect no emission and a Rejected result. Every other row ends in OK, either
        // because OK has focus or because Enter goes to the default button.
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("applied");
        QTest::newRow("Enter on Cancel") << "cancelButton" << int(Qt::Key_Return) << false;
        QTest::newRow("keypad Enter on Cancel") << "cancelButton" << int(Qt::Key_Enter) << false;
        QTest::newRow("Space on Cancel") << "cancelButton" << int(Qt::Key_Space) << false;
        QTest::newRow("Enter on OK") << "okButton" << int(Qt::Key_Return) << true;
        QTest::newRow("Space on OK") << "okButton" << int(Qt::Key_Space) << true;
        QTest::newRow("Enter in the address") << "addressEdit" << int(Qt::Key_Return) << true;
        QTest::newRow("Enter in the port") << "portEdit" << int(Qt::Key_Return) << true;
        QTest::newRow("Enter on a check box") << "saveDataCheck" << int(Qt::Key_Return) << true;
    }

    void keyboard()
    {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(bool, applied);
        dlg->show();
        // Key events only reach the focus widget once the dialog is the active window, so the test
        // waits for activation.
        QApplication::setActiveWindow(dlg.get());
        QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
        Edit("addressEdit")->setText(QStringLiteral("typed"));
        QSignalSpy spy(dlg.get(), &CSettingsDlg::SettingsApplied);
        auto* target = dlg->findChild<QWidget*>(focus);
        QVERIFY(target != nullptr);
        target->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), target);
        QTest::keyClick(target, Qt::Key(key),
                        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        // Every row closes the dialog; only the result and the signal count differ.
        QVERIFY(!dlg->isVisible());
        QCOMPARE(spy.count(), applied ? 1 : 0);
        QCOMPARE(dlg->result(), int(applied ? QDialog::Accepted : QDialog::Rejected));
    }

    void escapeCancels()
    {
        dlg->show();
        QSignalSpy applied(dlg.get(), &CSettingsDlg::SettingsApplied);
        // Escape closes the dialog like Cancel, without emitting.
        QTest::keyClick(dlg.get(), Qt::Key_Escape);
        QVERIFY(!dlg->isVisible());
        QCOMPARE(applied.count(), 0);
    }

    void refreshArrows_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("result");
        // The arrows step by 1 and stop at 120 and 1000. A value outside the range moves to the
        // nearest bound instead of stepping (5000 down gives 1000, 7 up gives 120), and empty text
        // starts at 120.
        QTest::newRow("up") << "500"
                            << "upButton"
                            << "501";
        QTest::newRow("down") << "500"
                              << "downButton"
                              << "499";
        QTest::newRow("Up key") << "500"
                                << "upKey"
                                << "501";
        QTest::newRow("Down key") << "500"
                                  << "downKey"
                                  << "499";
        QTest::newRow("up stops at 1000") << "1000"
                                          << "upButton"
                                          << "1000";
        QTest::newRow("down stops at 120") << "120"
                                           << "downKey"
                                           << "120";
        QTest::newRow("above the range comes back") << "5000"
                                                    << "downButton"
                                                    << "1000";
        QTest::newRow("below the range comes back") << "7"
                                                    << "upButton"
                                                    << "120";
        QTest::newRow("empty starts at 120") << ""
                                             << "upKey"
                                             << "120";
    }

    void refreshArrows()
    {
        QFETCH(QString, start);
        QFETCH(QString, how);
        QFETCH(QString, result);
        dlg->show();
        QLineEdit* edit = Edit("refreshTimeEdit");
        edit->setText(start);
        // "how" chooses one of the two tool buttons or an arrow key sent to the edit itself.
        if (how == QLatin1String("upButton"))
            QTest::mouseClick(Find<QToolButton>("refreshTimeUp"), Qt::LeftButton);
        else if (how == QLatin1String("downButton"))
            QTest::mouseClick(Find<QToolButton>("refreshTimeDown"), Qt::LeftButton);
        else
            QTest::keyClick(edit, how == QLatin1String("upKey") ? Qt::Key_Up : Qt::Key_Down);
        QCOMPARE(edit->text(), result);
    }

    void numberFieldsTakeDigitsOnly()
    {
        QLineEdit* port = Edit("portEdit");
        port->clear();
        // Only digits get in: letters, the minus sign and the blank are refused, so "8a0-8 0"
        // leaves "8080".
        QTest::keyClicks(port, QStringLiteral("8a0-8 0"));
        QCOMPARE(port->text(), QStringLiteral("8080"));
        // The refresh field is right-aligned.
        QCOMPARE(Edit("refreshTimeEdit")->alignment() & Qt::AlignRight, Qt::AlignRight);
    }

    void activationFocusesTheAddress()
    {
        dlg->show();
        Edit("loginEdit")->setFocus();
        // Activation alone, without a click, must move focus from the login field to the address
        // field.
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(dlg.get(), &activate);
        QCOMPARE(dlg->focusWidget(), Edit("addressEdit"));
    }

    void centredOnTheDesktop()
    {
        DesktopRect desktop = GetDesktopRect();
        QRect frame = dlg->frameGeometry();
        // Checks the frame geometry, border included, against the desktop rectangle: left +
        // (desktop width - frame width) / 2, using integer division.
        QCOMPARE(frame.x(), desktop.left + (desktop.right - desktop.left - frame.width()) / 2);
        QCOMPARE(frame.y(), desktop.top + (desktop.bottom - desktop.top - frame.height()) / 2);
    }

    void centreOnDesktop_data()
    {
        QTest::addColumn<DesktopRect>("window");
        QTest::addColumn<DesktopRect>("desktop");
        QTest::addColumn<DesktopRect>("expected");
        // Only the window's size is used; its position (5,5) is ignored. For 100x50 on 800x600:
        // left (800-100)/2 = 350 and top (600-50)/2 = 275, so right is 450 and bottom 325.
        QTest::newRow("even") << DesktopRect{5, 5, 105, 55} << DesktopRect{0, 0, 800, 600}
                              << DesktopRect{350, 275, 450, 325};
        // For 101x51: (800-101)/2 = 349.5 becomes 349 and (600-51)/2 = 274.5 becomes 274. Right
        // and bottom are still left + 101 = 450 and top + 51 = 325.
        QTest::newRow("odd rounds toward zero")
            << DesktopRect{0, 0, 101, 51} << DesktopRect{0, 0, 800, 600}
            << DesktopRect{349, 274, 450, 325};
        // Here the offset is negative: (800-901)/2 = -50.5 becomes -50, truncated toward zero
        // rather than floored. This gives -50, -50, 851, 651.
        QTest::newRow("larger than the desktop")
            << DesktopRect{0, 0, 901, 701} << DesktopRect{0, 0, 800, 600}
            << DesktopRect{-50, -50, 851, 651};
        // The desktop's left edge is added: 1920 + (1920-100)/2 = 2830, and top is 0 +
        // (1080-100)/2 = 490.
        QTest::newRow("offset desktop")
            << DesktopRect{0, 0, 100, 100} << DesktopRect{1920, 0, 3840, 1080}
            << DesktopRect{2830, 490, 2930, 590};
    }

    void centreOnDesktop()
    {
        QFETCH(DesktopRect, window);
        QFETCH(DesktopRect, desktop);
        QFETCH(DesktopRect, expected);
        DesktopRect r = CWindowPlacement::CentreOnDesktop(window, desktop);
        QCOMPARE(r.left, expected.left);
        QCOMPARE(r.top, expected.top);
        QCOMPARE(r.right, expected.right);
        QCOMPARE(r.bottom, expected.bottom);
    }

    // Not a check: pictures for the README (scripts/screenshots-windows).
    void screenshots()
    {
        // Only runs when a screenshot folder is configured; otherwise this test is skipped.
        if (ScreenshotDir().isEmpty())
            QSKIP("ZV_SCREENSHOT_DIR is not set");
        DataFileLocator shipped;
        // Points at the shipped resource folder instead of the fake folders, so the real language
        // files are used.
        shipped.ProgramDirectory = ZV_RESOURCES_DIR "/";
        for (const char* language : {"eng", "rus"})
        {
            QVERIFY(UseScreenshotLanguage(language));
            shipped.LanguageSuffix = language; // as the client's start-up sets it
            dlg = std::make_unique<CSettingsDlg>(&shipped);
            Fill();
            // The record's suffix matches the locator's so the combo shows the same language as
            // the texts.
            settings->LanguageSuffix = language;
            settings->SaveEnteredData = true;
            dlg->LoadFromSettings(*settings);
            dlg->show();
            QVERIFY(SaveScreenshot(dlg.get(), QStringLiteral("settings-") + language));
            // The message for a port out of range.
            Edit("portEdit")->setText(QStringLiteral("0"));
            // Queued before the click, because the click blocks inside the message box. The timer
            // saves the box's picture and then presses OK to let the click return.
            QTimer::singleShot(
                0, this,
                [language]
                {
                    QWidget* box = QApplication::activeModalWidget();
                    QVERIFY(box != nullptr);
                    QVERIFY(SaveScreenshot(box, QStringLiteral("settings-port-") + language));
                    static_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
                });
            QTest::mouseClick(Find<QPushButton>("okButton"), Qt::LeftButton);
            // Closes this language's dialog before the loop builds the next one.
            dlg->close();
        }
        // Switches back to English after the loop.
        QVERIFY(UseScreenshotLanguage("eng"));
    }
};

// Creates the application object and runs each private slot in order, with init before each one
// and each data row.
QTEST_MAIN(SettingsDlgTests)
#include "SettingsDlgTests.moc"
