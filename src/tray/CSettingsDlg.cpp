/*
 * Implements the settings dialog. The constructor builds the form, sizes fields from font metrics,
 * wires the refresh-period arrows, OK and Cancel, fills the language list from the strings files
 * found and centres the window. LoadFromSettings and SaveToSettings copy values between
 * ClientSettings and the controls. OnOk checks port and refresh period through CSettingsValidator:
 * a refused value shows a message and sends the focus to its field, recorded in focusAfterMessage
 * so that event() keeps it there on reactivation; otherwise it emits SettingsApplied and accepts.
 * Texts pass between std::string and QString in the local 8-bit encoding both ways.
 */
#include "CSettingsDlg.h"

#include "ui_CSettingsDlg.h"

#include "CLanguageList.h"
#include "CSettingsValidator.h"
#include "CWindowPlacement.h"
#include "ClientSettings.h"
#include "DataFileLocator.h"
#include "DesktopGeometry.h"
#include "StringTable.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpressionValidator>

namespace
{
QString Text(int id)
{
    return QString::fromLocal8Bit(LoadText(id));
}

std::string ToStd(const QString& s)
{
    return s.toLocal8Bit().toStdString();
}

QString FromStd(const std::string& s)
{
    return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size()));
}
} // namespace

CSettingsDlg::CSettingsDlg(const DataFileLocator* dataLocator, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::CSettingsDlg>()), locator(dataLocator)
{
    ui->setupUi(this);
    setModal(false);

    // Digits only, as typed; an empty field is still refused by OK.
    auto* digits =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
    ui->portEdit->setValidator(digits);
    ui->refreshTimeEdit->setValidator(digits);
    const QFontMetrics fm(ui->portEdit->font());
    // Wide enough for seven zeros in the field's font.
    int numberWidth = fm.horizontalAdvance(QString(SETDLG_NUMBER_FIELD_DIGITS, QLatin1Char('0')));
    ui->portEdit->setFixedWidth(numberWidth);
    ui->refreshTimeEdit->setFixedWidth(numberWidth);
    // The width of 'x' times 22 as a minimum, so these fields may still grow.
    int textWidth = fm.horizontalAdvance(QLatin1Char('x')) * SETDLG_TEXT_FIELD_CHARS;
    for (QLineEdit* edit : {ui->addressEdit, ui->loginEdit, ui->passwordEdit, ui->webServerEdit})
        edit->setMinimumWidth(textWidth);

    // The up-down arrows beside the refresh period, half the field's height each.
    int fieldHeight = ui->refreshTimeEdit->sizeHint().height();
    int arrowWidth = fm.height();
    ui->refreshTimeUp->setFixedSize(arrowWidth, fieldHeight / 2);
    // The lower arrow takes the remainder, so an odd height still adds up: a field 25 high gives
    // 12 and 13.
    ui->refreshTimeDown->setFixedSize(arrowWidth, fieldHeight - fieldHeight / 2);
    connect(ui->refreshTimeUp, &QToolButton::clicked, this, [this] { StepRefreshTime(1); });
    connect(ui->refreshTimeDown, &QToolButton::clicked, this, [this] { StepRefreshTime(-1); });
    // Lets eventFilter turn Up and Down keys in the field into steps.
    ui->refreshTimeEdit->installEventFilter(this);

    connect(ui->okButton, &QPushButton::clicked, this, &CSettingsDlg::OnOk);
    connect(ui->cancelButton, &QPushButton::clicked, this, &CSettingsDlg::reject);

    // The list must exist before LoadFromSettings searches it; texts are set before centring,
    // since adjustSize measures them.
    FillLanguages();
    SetTexts();
    CentreOnDesktop();
}

CSettingsDlg::~CSettingsDlg() = default;

void CSettingsDlg::SetTexts()
{
    ui->connectionGroup->setTitle(Text(STR_SET_CONNECTION_GROUP));
    ui->addressLabel->setText(Text(STR_SET_ADDRESS));
    ui->portLabel->setText(Text(STR_SET_PORT));
    ui->loginLabel->setText(Text(STR_SET_LOGIN));
    ui->passwordLabel->setText(Text(STR_SET_PASSWORD));
    ui->refreshTimeLabel->setText(Text(STR_SET_REFRESH_TIME));
    ui->webServerLabel->setText(Text(STR_SET_WEB_SERVER));
    ui->otherGroup->setTitle(Text(STR_SET_OTHER_GROUP));
    ui->switchOnStartCheck->setText(Text(STR_SET_SWITCH_ON_START));
    ui->switchOnExitCheck->setText(Text(STR_SET_SWITCH_ON_EXIT));
    ui->startOnLoadCheck->setText(Text(STR_SET_START_ON_LOAD));
    ui->saveDataCheck->setText(Text(STR_SET_SAVE_DATA));
    ui->languageLabel->setText(Text(STR_SET_LANGUAGE));
    ui->okButton->setText(Text(STR_SET_OK));
    ui->cancelButton->setText(Text(STR_SET_CANCEL));
    setWindowTitle(Text(STR_SETTINGS_CAPTION));
}

void CSettingsDlg::FillLanguages()
{
    // Built once per run: the program's folder, then the installed data folder.
    std::vector<std::string> folders;
    if (locator != nullptr)
        folders = {locator->ProgramDirectory, locator->DataDirectory};
    languages = CLanguageList::Collect(folders);
    ui->languageCombo->clear();
    for (const std::string& suffix : languages)
        ui->languageCombo->addItem(FromStd(suffix));
    // No selection until LoadFromSettings finds a match.
    ui->languageCombo->setCurrentIndex(-1);
}

void CSettingsDlg::CentreOnDesktop()
{
    adjustSize();
    QRect frame = frameGeometry();
    // Right and bottom are exclusive: a frame at (10, 20) sized 300 × 200 gives {10, 20, 310,
    // 220}.
    DesktopRect window{frame.x(), frame.y(), frame.x() + frame.width(), frame.y() + frame.height()};
    DesktopRect r = CWindowPlacement::CentreOnDesktop(window, GetDesktopRect());
    move(r.left, r.top);
}

void CSettingsDlg::LoadFromSettings(const ClientSettings& settings)
{
    ui->addressEdit->setText(FromStd(settings.Address));
    ui->webServerEdit->setText(FromStd(settings.WebServerAddress));
    ui->loginEdit->setText(FromStd(settings.Login));
    ui->passwordEdit->setText(FromStd(settings.Password));
    ui->portEdit->setText(QString::number(settings.Port));
    ui->switchOnStartCheck->setChecked(settings.SwitchInternetOnStart);
    ui->switchOnExitCheck->setChecked(settings.SwitchInternetOnExit);
    ui->startOnLoadCheck->setChecked(settings.StartOnSystemLoad);
    ui->saveDataCheck->setChecked(settings.SaveEnteredData);
    ui->refreshTimeEdit->setText(QString::number(settings.RefreshTime));
    // Long entries show their beginning, as the fields scroll.
    for (QLineEdit* edit : {ui->addressEdit, ui->webServerEdit, ui->loginEdit, ui->passwordEdit})
        edit->setCursorPosition(0);
    // -1 means no match and keeps the current selection.
    int index = CLanguageList::FindPrefix(languages, settings.LanguageSuffix);
    if (index >= 0)
        ui->languageCombo->setCurrentIndex(index);
    // Drops any pending field, so the dialog next opens on the address.
    focusAfterMessage = nullptr;
}

void CSettingsDlg::SaveToSettings(ClientSettings& settings)
{
    settings.Address = ToStd(ui->addressEdit->text());
    settings.WebServerAddress = ToStd(ui->webServerEdit->text());
    settings.Login = ToStd(ui->loginEdit->text());
    settings.Password = ToStd(ui->passwordEdit->text());
    // A text that does not parse or lies outside the range leaves the record's value untouched.
    int32_t value = 0;
    if (CSettingsValidator::ParseInteger(ToStd(ui->portEdit->text()), value) &&
        value >= SET_MIN_PORT && value <= SET_MAX_PORT)
        settings.Port = value;
    settings.SwitchInternetOnStart = ui->switchOnStartCheck->isChecked();
    settings.SwitchInternetOnExit = ui->switchOnExitCheck->isChecked();
    settings.StartOnSystemLoad = ui->startOnLoadCheck->isChecked();
    settings.SaveEnteredData = ui->saveDataCheck->isChecked();
    if (CSettingsValidator::ParseInteger(ToStd(ui->refreshTimeEdit->text()), value) &&
        value >= SETTINGS_MIN_REFRESH_TIME && value <= SETTINGS_MAX_REFRESH_TIME)
        settings.RefreshTime = value;
    int index = ui->languageCombo->currentIndex();
    // -1 (nothing selected) or an index past the list keeps LanguageSuffix.
    if (index >= 0 && static_cast<size_t>(index) < languages.size())
        settings.LanguageSuffix = languages[static_cast<size_t>(index)];
    // Set even when a number was kept from the record.
    settings.Configured = true;
}

void CSettingsDlg::OnOk()
{
    CSettingsValidator validator;
    // Messages follow the language the program runs in, not the one selected in the combo box.
    if (locator != nullptr)
        validator.languageSuffix = locator->LanguageSuffix;
    validator.portText = ToStd(ui->portEdit->text());
    validator.refreshTimeText = ToStd(ui->refreshTimeEdit->text());
    switch (validator.Validate())
    {
    case CSettingsValidator::FIELD_PORT:
        focusAfterMessage = ui->portEdit;
        break;
    case CSettingsValidator::FIELD_REFRESH_TIME:
        focusAfterMessage = ui->refreshTimeEdit;
        break;
    case CSettingsValidator::FIELD_NONE:
        focusAfterMessage = nullptr;
        break;
    }
    if (focusAfterMessage != nullptr)
    {
        // Both fields that can be set above are line edits.
        QLineEdit* field = static_cast<QLineEdit*>(focusAfterMessage);
        // The modal box returns the activation to the dialog on closing; event() then also focuses
        // the recorded field.
        ShowValidationMessage(validator.message);
        field->setFocus(Qt::OtherFocusReason);
        field->selectAll();
        return;
    }

    // The receiver runs to its end (remote calls included) before the dialog
    // hides; it may even end the program, so the dialog is checked after.
    QPointer<CSettingsDlg> self(this);
    emit SettingsApplied();
    if (self)
        accept();
}

void CSettingsDlg::ShowValidationMessage(const std::string& message)
{
    // Owned by this dialog; the validator's messages are read as UTF-8.
    QMessageBox box(QMessageBox::Warning, QGuiApplication::applicationDisplayName(),
                    QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())),
                    QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("validationMessage"));
    box.exec();
}

void CSettingsDlg::StepRefreshTime(int steps)
{
    // Text that does not parse becomes the minimum; the result stays within the allowed range.
    int32_t value = CSettingsValidator::StepRefreshTime(ToStd(ui->refreshTimeEdit->text()), steps);
    ui->refreshTimeEdit->setText(QString::number(value));
}

bool CSettingsDlg::event(QEvent* e)
{
    bool handled = QDialog::event(e);
    if (e->type() == QEvent::WindowActivate)
    {
        // The dialog opens with the server address ready for input, except
        // right after a refused value, whose field keeps the focus.
        QWidget* target = focusAfterMessage != nullptr ? focusAfterMessage : ui->addressEdit;
        // Used once, so later activations go back to the address field.
        focusAfterMessage = nullptr;
        target->setFocus(Qt::ActiveWindowFocusReason);
    }
    return handled;
}

bool CSettingsDlg::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == ui->refreshTimeEdit && e->type() == QEvent::KeyPress)
    {
        auto* key = static_cast<QKeyEvent*>(e);
        if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)
        {
            StepRefreshTime(key->key() == Qt::Key_Up ? 1 : -1);
            // Consumed, so the line edit never sees Up or Down itself.
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}
