#pragma once

#include "AccountEntry.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the tray shows depends only on this state and on the strings file.
struct TrayState
{
    bool connected = false;
    int32_t internetState = 0;
    double balance = 0.0;
    int32_t amountScale = 0;
    const std::vector<AccountEntry>* entries = nullptr; // null: no entries
    bool storeEmpty = true;
    int shownIconId = 0; // the image the icon shows now (the ONOFF text follows it)
    // A newer version that the system's package manager installs; empty: none.
    std::string packageUpdateVersion;
};

// One line of the account submenu: a disabled text or a separator.
struct AccountLine
{
    bool separator = false;
    QString text;
};

// The popup menu as it is shown, top to bottom.
struct TrayMenuModel
{
    QString balanceLine; // empty: not shown (not connected)
    QString updateLine;  // empty: not shown (no package update offered)
    QString onOffText;
    bool onOffEnabled = false;
    QString accountCaption;
    bool accountEnabled = false;
    std::vector<AccountLine> accountLines;
    QString webText;
    QString messagesText;
    bool messagesEnabled = false;
    QString settingsText;
    QString aboutText;
    QString exitText;
};

struct TrayBalloon
{
    QString title;
    QString text;
};

// What the client does when the server offers a newer version.
enum OutdatedAction : int
{
    // The program folder is the user's: tell, quit and let the updater replace it.
    OUTDATED_QUIT_FOR_UPDATER = 0,
    // The folder is not the user's (a package install): the updater could not
    // write it, so the client goes on and says once per version how to update.
    OUTDATED_NOTIFY = 1,
    // The same, for a version already announced: only the menu's status line.
    OUTDATED_ALREADY_NOTIFIED = 2,
};

// The profile value that remembers the last announced version across runs.
inline constexpr const char* TRAY_NOTICE_SECTION = "Other";
inline constexpr const char* TRAY_NOTICE_VALUE = "PackageUpdateNotified";

// The decisions of the tray: which image, which tooltip, which menu lines and
// which items are enabled. No widget is touched here.
// Text 37 of a strings file written before it was used holds "-" or nothing.
inline constexpr const char* TRAY_STORE_BUSY_FALLBACK =
    "Another program is using the message store, so the message was not deleted. "
    "Please try again in a moment.";

class CTrayPresenter
{
public:
    using TextSource = std::function<QString(int)>;

    // Texts come from the strings file unless a test hands in its own.
    explicit CTrayPresenter(TextSource source = TextSource());

    static int IconFor(const TrayState& state);
    QString TooltipFor(const TrayState& state) const;
    QString OnOffText(int iconId) const;
    std::vector<AccountLine> AccountLines(const std::vector<AccountEntry>& entries,
                                          int32_t amountScale) const;
    QString ItemLine(const AccountItem& item, int32_t amountScale) const;
    TrayMenuModel BuildMenu(const TrayState& state) const;
    TrayBalloon NewMessagesBalloon() const;
    QString OutdatedText(const std::string& offered, const std::string& own) const;
    // Why Delete did nothing: another program holds the message store.
    QString StoreBusyText() const;

    static OutdatedAction DecideOutdated(bool programFolderWritable, const std::string& offered,
                                         const std::string& lastNotified);
    // The package-update notice and the menu line, in the language of the
    // strings file in force (English when the program has no text for it).
    TrayBalloon PackageUpdateNotice(const std::string& offered) const;
    QString PackageUpdateLine(const std::string& offered) const;
    void SetLanguage(const std::string& suffix) { languageSuffix = suffix; }
    QString Text(int id) const;

    // The balance with two decimals and a point, whatever the user's locale.
    static QString TwoDecimals(double value);
    // Replaces the "%s" of a strings-file format in order and "%%" by "%";
    // any other "%" stays as it is, so a broken text cannot read past the
    // arguments.
    static QString FormatStrings(const QString& format, const std::vector<QString>& arguments);

private:
    TextSource textSource;
    std::string languageSuffix;
};
