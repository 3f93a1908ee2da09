#pragma once

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

class ClientSettings;
class DataFileLocator;
class QWidget;

namespace Ui
{
class CSettingsDlg;
}

// Digits a port or refresh period field is wide enough to show.
inline constexpr int SETDLG_NUMBER_FIELD_DIGITS = 7;
// Characters the address, login and password fields show at least.
inline constexpr int SETDLG_TEXT_FIELD_CHARS = 22;

// The settings dialog: server, port, login, password, refresh period, web
// server, the four options and the language. Modeless; created hidden at
// start-up. OK checks the numbers, then hands the values to the application
// (SettingsApplied) and hides; Cancel only hides.
class CSettingsDlg : public QDialog
{
    Q_OBJECT

public:
    // The locator names the folders whose strings files make the language list.
    explicit CSettingsDlg(const DataFileLocator* locator, QWidget* parent = nullptr);
    ~CSettingsDlg() override;

    // Record -> controls. The language whose name begins with LanguageSuffix
    // (ignoring case) is selected; without one the selection stays.
    void LoadFromSettings(const ClientSettings& settings);
    // Controls -> record, and sets Configured. A number that is not valid
    // keeps the record's value; no language selected keeps LanguageSuffix.
    void SaveToSettings(ClientSettings& settings);

    // The languages offered, in list order.
    std::vector<std::string> GetLanguages() const { return languages; }

signals:
    // OK with every value valid: the receiver (connected directly) applies
    // the settings while the dialog still shows them; the dialog hides after.
    void SettingsApplied();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void OnOk();
    void StepRefreshTime(int steps);

private:
    std::unique_ptr<Ui::CSettingsDlg> ui;
    const DataFileLocator* locator = nullptr;
    std::vector<std::string> languages;
    // The field a refused value put the focus on; it keeps the focus when the
    // message box gives the activation back.
    QWidget* focusAfterMessage = nullptr;

    void SetTexts();
    void FillLanguages();
    void CentreOnDesktop();
    void ShowValidationMessage(const std::string& message);
};
