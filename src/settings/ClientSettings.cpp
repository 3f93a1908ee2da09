/*
 * Moves the settings record to and from a ProfileStore. The password goes to a vault when one is
 * set and is otherwise scrambled into the profile. Both constructors centre the message dialog
 * first, so the record has usable edges before LoadSettings replaces them. SaveSettings writes
 * every field and then updates the autostart entry. The message mark has its own save and reload,
 * so it can be stored without rewriting the rest.
 */
#include "ClientSettings.h"

#include "ExecutablePath.h"

ClientSettings::ClientSettings(const DesktopRect& desktop)
{
    CentreMessageDlgRect(desktop);
}

ClientSettings::ClientSettings(ProfileStore* profileStore, AutostartEntry* autostartEntry,
                               const DesktopRect& desktop)
    : profile(profileStore), autostart(autostartEntry)
{
    CentreMessageDlgRect(desktop);
}

// Places a dialog of the fixed size midway across the desktop: on a desktop from 0 to 1920, left
// is (1920 - width) / 2 and right is left plus the width.
void ClientSettings::CentreMessageDlgRect(const DesktopRect& d)
{
    // 64-bit intermediates: a hostile rectangle must not overflow.
    int64_t left = d.left + (int64_t{d.right} - SETTINGS_MESSAGE_DLG_WIDTH - d.left) / 2;
    int64_t top = d.top + (int64_t{d.bottom} - SETTINGS_MESSAGE_DLG_HEIGHT - d.top) / 2;
    MessageDlgLeft = static_cast<int32_t>(left);
    MessageDlgTop = static_cast<int32_t>(top);
    MessageDlgRight = static_cast<int32_t>(left + SETTINGS_MESSAGE_DLG_WIDTH);
    MessageDlgBottom = static_cast<int32_t>(top + SETTINGS_MESSAGE_DLG_HEIGHT);
}

// Returns false at the first missing required value. Fields read before that keep their new
// values, so a false result can leave the record partly loaded.
bool ClientSettings::LoadSettings()
{
    if (profile == nullptr)
        return false;
    ProfileStore& p = *profile;
    const std::string net = SETTINGS_SECTION_NETWORK;
    const std::string other = SETTINGS_SECTION_OTHER;
    const std::string dlg = SETTINGS_SECTION_MESSAGE_DLG;

    Address = p.GetProfileString(net, "Address", "");
    WebServerAddress = p.GetProfileString(net, "WebServerAddress", "");

    // Read into v first, so a missing port leaves Port as it was.
    int32_t v = p.GetProfileInt(net, "Port", SETTINGS_MISSING);
    if (v == SETTINGS_MISSING)
        return false;
    Port = v;

    // Assigned before the test: a missing value leaves -1 in the record.
    RefreshTime = p.GetProfileInt(net, "RefreshTime", SETTINGS_MISSING);
    if (RefreshTime == SETTINGS_MISSING)
        return false;
    // Out-of-range values are clamped rather than rejected: a value below the minimum becomes the
    // minimum.
    if (RefreshTime < SETTINGS_MIN_REFRESH_TIME)
        RefreshTime = SETTINGS_MIN_REFRESH_TIME;
    if (RefreshTime > SETTINGS_MAX_REFRESH_TIME)
        RefreshTime = SETTINGS_MAX_REFRESH_TIME;

    Login = p.GetProfileString(net, "Login", "");
    if (Login.empty())
        return false;

    const std::string stored = p.GetProfileString(net, SETTINGS_VALUE_PASSWORD, "");
    // A password text in the profile wins over the vault. The vault is asked only when the profile
    // has none, and a vault miss or an empty kept password fails the load.
    if (!stored.empty())
        Password = UnscramblePassword(stored);
    else if (!LoadPasswordFromVault())
        return false;

    struct BoolValue
    {
        const char* name;
        bool* field;
    };
    const BoolValue flags[] = {
        {"SwitchInternetOnStart", &SwitchInternetOnStart},
        {"SwitchInternetOnExit", &SwitchInternetOnExit},
        {"StartOnSystemLoad", &StartOnSystemLoad},
    };
    // Any non-zero integer reads as true. A missing flag fails the load, leaving the flags before
    // it already set.
    for (const BoolValue& flag : flags)
    {
        v = p.GetProfileInt(other, flag.name, SETTINGS_MISSING);
        if (v == SETTINGS_MISSING)
            return false;
        *flag.field = v != 0;
    }

    std::string suffix = p.GetProfileString(other, "LanguageSuffix", "");
    if (!suffix.empty())
        LanguageSuffix = suffix;

    struct IntValue
    {
        const char* name;
        int32_t* field;
    };
    const IntValue edges[] = {
        {"Left", &MessageDlgLeft},
        {"Right", &MessageDlgRight},
        {"Top", &MessageDlgTop},
        {"Bottom", &MessageDlgBottom},
    };
    // Each edge is written straight into the record, so a missing one leaves SETTINGS_MISSING
    // there, with the edges before it already loaded.
    for (const IntValue& edge : edges)
    {
        *edge.field = p.GetProfileInt(dlg, edge.name, SETTINGS_MISSING);
        if (*edge.field == SETTINGS_MISSING)
            return false;
    }

    // The mark is optional: without it the record holds 0.
    LastMessageCheck = p.GetProfileInt(dlg, SETTINGS_VALUE_MARK, 0);
    return true;
}

void ClientSettings::SaveSettings()
{
    if (profile == nullptr)
        return;
    ProfileStore& p = *profile;
    const std::string net = SETTINGS_SECTION_NETWORK;
    const std::string other = SETTINGS_SECTION_OTHER;
    const std::string dlg = SETTINGS_SECTION_MESSAGE_DLG;

    // Write failures are not reported: the record stays in force for this run.
    p.WriteProfileString(net, "Address", Address);
    p.WriteProfileString(net, "WebServerAddress", WebServerAddress);
    p.WriteProfileInt(net, "Port", Port);
    p.WriteProfileInt(net, "RefreshTime", RefreshTime);
    p.WriteProfileString(net, "Login", Login);
    // When the vault takes the password, the profile copy is deleted; otherwise the scrambled text
    // goes to the profile, so the next load still finds it.
    if (SavePasswordToVault())
        p.DeleteProfileValue(net, SETTINGS_VALUE_PASSWORD);
    else
        p.WriteProfileString(net, SETTINGS_VALUE_PASSWORD, ScramblePassword(Password));
    p.WriteProfileInt(other, "SwitchInternetOnStart", SwitchInternetOnStart ? 1 : 0);
    p.WriteProfileInt(other, "SwitchInternetOnExit", SwitchInternetOnExit ? 1 : 0);
    p.WriteProfileInt(other, "StartOnSystemLoad", StartOnSystemLoad ? 1 : 0);
    p.WriteProfileString(other, "LanguageSuffix", LanguageSuffix);
    p.WriteProfileInt(dlg, "Left", MessageDlgLeft);
    p.WriteProfileInt(dlg, "Right", MessageDlgRight);
    p.WriteProfileInt(dlg, "Top", MessageDlgTop);
    p.WriteProfileInt(dlg, "Bottom", MessageDlgBottom);

    if (autostart == nullptr)
        return;
    if (StartOnSystemLoad)
    {
        // Falls back to the running executable's path; when neither is known, the entry is left as
        // it was.
        std::string path = executablePath.empty() ? GetRunningExecutablePath() : executablePath;
        if (!path.empty())
            autostart->Enable(path);
    }
    else
    {
        autostart->Disable();
    }
}

bool ClientSettings::SaveMessageMark()
{
    if (profile == nullptr)
        return false;
    return profile->WriteProfileInt(SETTINGS_SECTION_MESSAGE_DLG, SETTINGS_VALUE_MARK,
                                    LastMessageCheck);
}

// Rereads the profile first, so a mark another program wrote is seen; without a stored mark the
// current one stays.
void ClientSettings::ReloadMessageMark()
{
    if (profile == nullptr)
        return;
    profile->Reload();
    LastMessageCheck =
        profile->GetProfileInt(SETTINGS_SECTION_MESSAGE_DLG, SETTINGS_VALUE_MARK, LastMessageCheck);
}

bool ClientSettings::LoadPasswordFromVault()
{
    if (vault == nullptr)
        return false;
    std::string kept;
    const VaultResult r = vault->Lookup(Address, Login, kept);
    if (r == VAULT_UNAVAILABLE)
    {
        // Not asked again in this run for the same values (a declined unlock).
        vaultRecord = VaultRecord{false, Address, Login, std::string(), true};
        return false;
    }
    // Any other answer is recorded for this server and login, with the found password or none, so
    // a later save can skip storing an unchanged one.
    vaultRecord = VaultRecord{true, Address, Login, r == VAULT_FOUND ? kept : std::string(), false};
    if (r != VAULT_FOUND || kept.empty())
        return false;
    Password = kept;
    return true;
}

bool ClientSettings::SavePasswordToVault()
{
    if (vault == nullptr)
        return false;
    VaultRecord& known = vaultRecord;
    const bool same = known.server == Address && known.login == Login;
    // Values the vault already refused are not offered again, so each save writes them to the
    // profile instead.
    if (same && known.refused && known.password == Password)
        return false;
    // Nothing has changed since the last lookup or store, so there is no vault call. An empty
    // password returns false, so the profile still gets its empty entry.
    if (known.known && same && !known.refused && known.password == Password)
        return !Password.empty();

    // An empty password is cleared from the vault, so the next load finds
    // none, as it finds none in the file.
    const bool done =
        Password.empty() ? vault->Clear(Address, Login) : vault->Store(Address, Login, Password);
    if (!done)
    {
        // A failed store or clear is remembered as refused for these values, so later saves go to
        // the profile until the server, login or password changes.
        known = VaultRecord{false, Address, Login, Password, true};
        return false;
    }
    // The password of a former server or login does not stay behind.
    if (known.known && !same && !known.password.empty())
        vault->Clear(known.server, known.login);
    known = VaultRecord{true, Address, Login, Password, false};
    return !Password.empty();
}

// Each byte becomes two lowercase hex digits of its complement: 'A' (0x41) becomes "be", so the
// text is twice the password's length.
std::string ClientSettings::ScramblePassword(const std::string& password)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (char c : password)
    {
        auto b = static_cast<uint8_t>(c);
        text += digits[(b >> 4) ^ 0xF];
        text += digits[(~b) & 0xF];
    }
    return text;
}

std::string ClientSettings::UnscramblePassword(const std::string& text)
{
    if (text.size() % 2 != 0)
        return SETTINGS_ODD_PASSWORD;
    // Stored passwords were written with this arithmetic; any non-digit is
    // decoded the same way rather than rejected.
    auto value = [](char c) -> uint8_t
    {
        auto u = static_cast<uint8_t>(c);
        return static_cast<uint8_t>(u >= '0' && u <= '9' ? u - 48 : u - 87);
    };
    std::string password;
    for (size_t i = 0; i < text.size(); i += 2)
    {
        // Reverses ScramblePassword: "be" gives 11 and 14, 16*11+14 = 0xBE, and the complement
        // 0x41 is 'A'.
        auto byte = static_cast<uint8_t>(16 * value(text[i]) + value(text[i + 1]));
        password += static_cast<char>(static_cast<uint8_t>(~byte));
    }
    return password;
}
