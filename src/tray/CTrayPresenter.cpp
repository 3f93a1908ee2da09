/*
 * Turns a TrayState and the strings-file texts into what the tray shows: the icon id, the tooltip,
 * the popup menu model, balloons and formatted messages. No widget is touched. Every text comes
 * through the text source, except the package-update texts, which come from a built-in table
 * chosen by the suffix set with SetLanguage. FormatStrings fills the "%s" places of the outdated
 * and package-update texts.
 */
#include "CTrayPresenter.h"

#include "CAccountService.h"
#include "StringId.h"
#include "StringTable.h"
#include "TrayIds.h"
#include "Utf8ToDisplay.h"

#include <cctype>

namespace
{
// The package-update texts are the program's own, not the operator's: the
// strings files have a fixed set of 44 ids, and an operator's file written
// for them must keep working. "%s" is the offered version.
struct PackageNoticeTexts
{
    // The language suffix this entry answers to, in lower case.
    const char* suffix;
    const char* title;
    const char* text;
};
// UTF-8, as this source file is.
constexpr PackageNoticeTexts TRAY_PACKAGE_NOTICE_TEXTS[] = {
    {"eng", "Update available",
     "Version %s is available and is installed with the system's package manager."},
    {"rus", "Доступно обновление",
     "Доступна версия %s; она устанавливается менеджером пакетов системы."},
};
} // namespace

CTrayPresenter::CTrayPresenter(TextSource source) : textSource(std::move(source))
{
    // An empty std::function means no source was handed in.
    if (!textSource)
    {
        // Strings files are 8-bit text in the user's encoding.
        textSource = [](int id) { return QString::fromLocal8Bit(LoadText(id)); };
    }
}

QString CTrayPresenter::Text(int id) const
{
    return textSource(id);
}

int CTrayPresenter::IconFor(const TrayState& state)
{
    // For example, connected with internetState 0 gives IDI_INTERNET_OFF; any non-zero state gives
    // IDI_INTERNET_ON.
    if (!state.connected)
        return IDI_DISCONNECTED;
    return state.internetState != 0 ? IDI_INTERNET_ON : IDI_INTERNET_OFF;
}

QString CTrayPresenter::TwoDecimals(double value)
{
    // QString::number ignores the user's locale. For example, 3.14159 gives "3.14" and 1234 gives
    // "1234.00".
    return QString::number(value, 'f', 2);
}

QString CTrayPresenter::TooltipFor(const TrayState& state) const
{
    if (!state.connected)
        return QString();
    // For example, a balance of 7.5 gives the balance label, ": " and "7.50". The menu's balance
    // line is this same text.
    return Text(STR_BALANCE) + QStringLiteral(": ") + TwoDecimals(state.balance);
}

QString CTrayPresenter::OnOffText(int iconId) const
{
    // The item offers the opposite of what the image shows: IDI_INTERNET_ON gives the turn-off
    // text, and every other image gives the turn-on text.
    return Text(iconId == IDI_INTERNET_ON ? STR_INTERNET_OFF_ITEM : STR_INTERNET_ON_ITEM);
}

QString CTrayPresenter::ItemLine(const AccountItem& item, int32_t amountScale) const
{
    // "    %s: %s (%d), %s: %.2lf %s"
    return QStringLiteral("    ") + Text(STR_ITEM_LABEL_1) + QStringLiteral(": ") +
           Utf8ToDisplay(item.name) + QStringLiteral(" (") + QString::number(item.id) +
           QStringLiteral("), ") + Text(STR_ITEM_LABEL_2) + QStringLiteral(": ") +
           TwoDecimals(CAccountService::ScaledAmount(item.amount, amountScale)) +
           QStringLiteral(" ") + Text(STR_CURRENCY);
}

std::vector<AccountLine> CTrayPresenter::AccountLines(const std::vector<AccountEntry>& entries,
                                                      int32_t amountScale) const
{
    std::vector<AccountLine> lines;
    const auto addList = [&](int caption, const std::vector<AccountItem>& items)
    {
        lines.push_back({false, QStringLiteral("  ") + Text(caption) + QStringLiteral(":")});
        for (const AccountItem& item : items)
            lines.push_back({false, ItemLine(item, amountScale)});
    };
    // A separator goes between entries, none before the first. Each entry gives a name line and
    // three captioned lists, with each caption present even for an empty list. For example, two
    // entries with one item each in the first list give 5 + 1 + 5 = 11 lines.
    bool first = true;
    for (const AccountEntry& entry : entries)
    {
        if (!first)
            lines.push_back({true, QString()});
        first = false;
        lines.push_back(
            {false, Text(STR_ENTRY_LABEL) + QStringLiteral(": ") + Utf8ToDisplay(entry.name)});
        addList(STR_ITEM_LIST_1, entry.firstItems);
        addList(STR_ITEM_LIST_2, entry.secondItems);
        addList(STR_ITEM_LIST_3, entry.thirdItems);
    }
    return lines;
}

TrayMenuModel CTrayPresenter::BuildMenu(const TrayState& state) const
{
    TrayMenuModel m;
    if (state.connected)
        m.balanceLine = TooltipFor(state);
    if (!state.packageUpdateVersion.empty())
        m.updateLine = PackageUpdateLine(state.packageUpdateVersion);
    m.onOffText = OnOffText(state.shownIconId);
    // On/off can be chosen only while connected. The account item needs a non-null, non-empty
    // entry list. Messages needs a store that is not empty.
    m.onOffEnabled = state.connected;
    m.accountCaption = Text(STR_ACCOUNT_INFO);
    if (state.entries != nullptr)
        m.accountLines = AccountLines(*state.entries, state.amountScale);
    m.accountEnabled = state.entries != nullptr && !state.entries->empty();
    m.webText = Text(STR_MENU_WEB_CABINET);
    m.messagesText = Text(STR_MESSAGES);
    m.messagesEnabled = !state.storeEmpty;
    m.settingsText = Text(STR_MENU_SETTINGS);
    m.aboutText = Text(STR_MENU_ABOUT);
    m.exitText = Text(STR_MENU_EXIT);
    return m;
}

TrayBalloon CTrayPresenter::NewMessagesBalloon() const
{
    return {Text(STR_NEW_MESSAGES_TITLE), Text(STR_NEW_MESSAGES_TEXT)};
}

QString CTrayPresenter::StoreBusyText() const
{
    // Older strings files keep their placeholder on this once unused line.
    const QString text = Text(STR_STORE_BUSY).trimmed();
    // A text that is empty or "-" after trimming gives the built-in English text.
    if (text.isEmpty() || text == QLatin1String("-"))
        return QString::fromLatin1(TRAY_STORE_BUSY_FALLBACK);
    return text;
}

QString CTrayPresenter::FormatStrings(const QString& format, const std::vector<QString>& arguments)
{
    QString out;
    size_t next = 0;
    for (qsizetype i = 0; i < format.size(); ++i)
    {
        const QChar c = format.at(i);
        // A '%' as the last character falls through and is copied as it is.
        if (c == QLatin1Char('%') && i + 1 < format.size())
        {
            const QChar d = format.at(i + 1);
            if (d == QLatin1Char('%'))
            {
                out += QLatin1Char('%');
                ++i;
                continue;
            }
            if (d == QLatin1Char('s'))
            {
                // A "%s" beyond the arguments gives nothing but still uses up its place. For
                // example, "%s of %s, 100%%" with {"a"} gives "a of , 100%".
                if (next < arguments.size())
                    out += arguments[next];
                ++next;
                ++i;
                continue;
            }
        }
        // Any other character is copied unchanged, including a '%' followed by anything else, such
        // as "%d".
        out += c;
    }
    return out;
}

QString CTrayPresenter::OutdatedText(const std::string& offered, const std::string& own) const
{
    // The format's first "%s" receives the offered version and the second the program's own.
    return FormatStrings(Text(STR_OUTDATED_FORMAT),
                         {QString::fromStdString(offered), QString::fromStdString(own)});
}

OutdatedAction CTrayPresenter::DecideOutdated(bool programFolderWritable,
                                              const std::string& offered,
                                              const std::string& lastNotified)
{
    // A writable program folder always means quitting for the updater. Otherwise, a version equal
    // to the last announced one is not announced again.
    if (programFolderWritable)
        return OUTDATED_QUIT_FOR_UPDATER;
    return offered == lastNotified ? OUTDATED_ALREADY_NOTIFIED : OUTDATED_NOTIFY;
}

namespace
{
const PackageNoticeTexts& NoticeTextsFor(const std::string& suffix)
{
    std::string lower;
    // Lower-cased byte by byte, so "RUS" matches "rus". An unknown suffix falls back to the first
    // entry, which is English.
    for (char c : suffix)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const PackageNoticeTexts& t : TRAY_PACKAGE_NOTICE_TEXTS)
    {
        if (lower == t.suffix)
            return t;
    }
    return TRAY_PACKAGE_NOTICE_TEXTS[0];
}
} // namespace

TrayBalloon CTrayPresenter::PackageUpdateNotice(const std::string& offered) const
{
    const PackageNoticeTexts& t = NoticeTextsFor(languageSuffix);
    // The notice's body is the same text as the menu's update line.
    return {QString::fromUtf8(t.title), PackageUpdateLine(offered)};
}

QString CTrayPresenter::PackageUpdateLine(const std::string& offered) const
{
    const PackageNoticeTexts& t = NoticeTextsFor(languageSuffix);
    return FormatStrings(QString::fromUtf8(t.text), {QString::fromStdString(offered)});
}
