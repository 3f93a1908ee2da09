// The password between the settings file and a vault (the desktop keyring):
// which one a load takes, when a save moves it, and that a vault that cannot
// be used leaves everything as it was without one.

#include "CMemoryProfileStore.h"
#include "ClientSettings.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace
{
// A vault in memory that records what it was asked. "usable" false stands
// for a keyring that is absent or locked with the unlock declined.
class CRecordingVault : public PasswordVault
{
public:
    bool usable = true;
    std::map<std::pair<std::string, std::string>, std::string> items;
    std::vector<std::string> calls;

    VaultResult Lookup(const std::string& server, const std::string& login,
                       std::string& password) override
    {
        calls.push_back("lookup " + login + "@" + server);
        if (!usable)
            return VAULT_UNAVAILABLE;
        auto it = items.find({server, login});
        if (it == items.end())
            return VAULT_NOT_FOUND;
        password = it->second;
        return VAULT_FOUND;
    }
    bool Store(const std::string& server, const std::string& login,
               const std::string& password) override
    {
        calls.push_back("store " + login + "@" + server);
        if (!usable)
            return false;
        items[{server, login}] = password;
        return true;
    }
    bool Clear(const std::string& server, const std::string& login) override
    {
        calls.push_back("clear " + login + "@" + server);
        if (!usable)
            return false;
        items.erase({server, login});
        return true;
    }
};

void FillComplete(CMemoryProfileStore& p, const std::string& scrambledPassword)
{
    p.WriteProfileString("Network", "Address", "billing.example");
    p.WriteProfileInt("Network", "Port", 12000);
    p.WriteProfileInt("Network", "RefreshTime", 300);
    p.WriteProfileString("Network", "Login", "user1");
    if (!scrambledPassword.empty())
        p.WriteProfileString("Network", "Password", scrambledPassword);
    p.WriteProfileInt("Other", "SwitchInternetOnStart", 0);
    p.WriteProfileInt("Other", "SwitchInternetOnExit", 0);
    p.WriteProfileInt("Other", "StartOnSystemLoad", 0);
    p.WriteProfileString("Other", "LanguageSuffix", "rus");
    p.WriteProfileInt("MessageDlg", "Left", 10);
    p.WriteProfileInt("MessageDlg", "Right", 360);
    p.WriteProfileInt("MessageDlg", "Top", 20);
    p.WriteProfileInt("MessageDlg", "Bottom", 270);
}

const std::pair<std::string, std::string> ITEM{"billing.example", "user1"};
} // namespace

TEST(SettingsVault, FilePasswordMovesIntoTheVaultOnTheFirstSave)
{
    CMemoryProfileStore p;
    FillComplete(p, ClientSettings::ScramblePassword("abc"));
    CRecordingVault vault;
    ClientSettings s(&p, nullptr);
    s.vault = &vault;
    ASSERT_TRUE(s.LoadSettings());
    EXPECT_EQ(s.Password, "abc");
    EXPECT_TRUE(vault.calls.empty()) << "a password in the file needs no keyring";

    s.SaveSettings();
    EXPECT_EQ(vault.items[ITEM], "abc");
    EXPECT_FALSE(p.HasValue("Network", "Password")) << "the file keeps no password";

    // The next run reads it from the vault and the load goes on past it.
    ClientSettings next(&p, nullptr);
    next.vault = &vault;
    ASSERT_TRUE(next.LoadSettings());
    EXPECT_EQ(next.Password, "abc");
    EXPECT_EQ(next.LanguageSuffix, "rus");

    // An unchanged save (every exit) asks the vault nothing.
    vault.calls.clear();
    next.SaveSettings();
    EXPECT_TRUE(vault.calls.empty());
    EXPECT_FALSE(p.HasValue("Network", "Password"));
}

TEST(SettingsVault, AVaultThatCannotBeUsedLeavesTheFileAsBefore)
{
    CMemoryProfileStore p;
    FillComplete(p, ClientSettings::ScramblePassword("abc"));
    CRecordingVault vault;
    vault.usable = false;
    ClientSettings s(&p, nullptr);
    s.vault = &vault;
    ASSERT_TRUE(s.LoadSettings());
    s.SaveSettings();
    EXPECT_EQ(p.GetProfileString("Network", "Password", ""), "9e9d9c");
    // Declined once: the exit's save does not ask (and prompt) again.
    vault.calls.clear();
    s.SaveSettings();
    EXPECT_TRUE(vault.calls.empty());
    EXPECT_EQ(p.GetProfileString("Network", "Password", ""), "9e9d9c");
    // A new password is worth asking again.
    s.Password = "new";
    s.SaveSettings();
    EXPECT_EQ(vault.calls, std::vector<std::string>{"store user1@billing.example"});
    EXPECT_EQ(p.GetProfileString("Network", "Password", ""),
              ClientSettings::ScramblePassword("new"));
}

TEST(SettingsVault, LoadWithoutAnyPasswordStopsAsWithoutAVault)
{
    for (bool usable : {true, false})
    {
        CMemoryProfileStore p;
        FillComplete(p, "");
        CRecordingVault vault;
        vault.usable = usable;
        ClientSettings s(&p, nullptr);
        s.vault = &vault;
        EXPECT_FALSE(s.LoadSettings()) << usable;
        EXPECT_EQ(s.LanguageSuffix, "eng") << "the load stopped at the password";
        EXPECT_EQ(vault.calls, std::vector<std::string>{"lookup user1@billing.example"});
    }
}

TEST(SettingsVault, FilePasswordWinsOverAnOlderVaultCopy)
{
    // Written by a run without a keyring after an earlier run moved it.
    CMemoryProfileStore p;
    FillComplete(p, ClientSettings::ScramblePassword("newer"));
    CRecordingVault vault;
    vault.items[ITEM] = "older";
    ClientSettings s(&p, nullptr);
    s.vault = &vault;
    ASSERT_TRUE(s.LoadSettings());
    EXPECT_EQ(s.Password, "newer");
    s.SaveSettings();
    EXPECT_EQ(vault.items[ITEM], "newer");
    EXPECT_FALSE(p.HasValue("Network", "Password"));
}

TEST(SettingsVault, ChangedLoginOrEmptyPasswordLeavesNoOldPasswordBehind)
{
    CMemoryProfileStore p;
    FillComplete(p, "");
    CRecordingVault vault;
    vault.items[ITEM] = "abc";
    ClientSettings s(&p, nullptr);
    s.vault = &vault;
    ASSERT_TRUE(s.LoadSettings());

    s.Login = "user2";
    s.SaveSettings();
    EXPECT_EQ(vault.items.count(ITEM), 0u);
    EXPECT_EQ(vault.items[std::make_pair(std::string("billing.example"), std::string("user2"))],
              "abc");

    // An empty password: neither place holds one, so the next start is
    // unconfigured, as without a vault.
    s.Password.clear();
    s.SaveSettings();
    EXPECT_TRUE(vault.items.empty());
    EXPECT_EQ(p.GetProfileString("Network", "Password", "x"), "");
    ClientSettings next(&p, nullptr);
    next.vault = &vault;
    EXPECT_FALSE(next.LoadSettings());
}
