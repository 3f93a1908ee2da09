/*
 * Checks ClientSettings against an in-memory profile store: its defaults, the message window
 * centred on a desktop, the order in which LoadSettings reads values and where it stops, the
 * reversible password scrambling, what SaveSettings writes and how it drives an autostart entry,
 * and the message mark that is written and re-read apart from the rest. Most tests fill a complete
 * profile, change one value, load it into a fresh ClientSettings and compare fields. A null
 * profile pointer makes both load and save do nothing.
 */
#include "CMemoryProfileStore.h"
#include "ClientSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{
// Fake autostart entry that logs each call as text, "enable <path>" or "disable", and always
// reports success, so tests can assert which call SaveSettings made and with which path.
class CRecordingAutostart : public AutostartEntry
{
public:
    std::vector<std::string> calls;
    bool Enable(const std::string& path) override
    {
        calls.push_back("enable " + path);
        return true;
    }
    bool Disable() override
    {
        calls.push_back("disable");
        return true;
    }
};

// A complete profile as SaveSettings of a configured client leaves it.
void FillComplete(CMemoryProfileStore& p)
{
    p.WriteProfileString("Network", "Address", "billing.example");
    p.WriteProfileString("Network", "WebServerAddress", "cabinet.example");
    p.WriteProfileInt("Network", "Port", 12000);
    p.WriteProfileInt("Network", "RefreshTime", 300);
    p.WriteProfileString("Network", "Login", "user1");
    // Stored scrambled: each byte of "abc" is inverted and written as two lowercase hex digits, so
    // 'a' (0x61) becomes 9e, and LoadSettings turns it back into "abc".
    p.WriteProfileString("Network", "Password", "9e9d9c");
    p.WriteProfileInt("Other", "SwitchInternetOnStart", 0);
    p.WriteProfileInt("Other", "SwitchInternetOnExit", 0);
    // A nonzero value loads as true, and SaveSettings writes true as 1.
    p.WriteProfileInt("Other", "StartOnSystemLoad", 1);
    p.WriteProfileString("Other", "LanguageSuffix", "rus");
    p.WriteProfileInt("MessageDlg", "Left", 10);
    p.WriteProfileInt("MessageDlg", "Right", 360);
    p.WriteProfileInt("MessageDlg", "Top", 20);
    p.WriteProfileInt("MessageDlg", "Bottom", 270);
    // SaveSettings does not write this key (see the last test); it is set here so a load sees a
    // full profile.
    p.WriteProfileInt("MessageDlg", "LastMessageCheck", 77);
}

// The centred rectangle on the fallback desktop 1920x1080.
constexpr int32_t CENTRED_LEFT = 785, CENTRED_TOP = 415;
} // namespace

// A default ClientSettings centres the 350 by 250 message window on a 1920 by 1080 desktop: left
// (1920 - 350) / 2 = 785 and top (1080 - 250) / 2 = 415, with right and bottom the left and top
// plus the window size.
TEST(ClientSettings, DefaultsAndCentredRectangle)
{
    ClientSettings s;
    EXPECT_FALSE(s.Configured);
    EXPECT_EQ(s.Port, 11758);
    EXPECT_EQ(s.RefreshTime, 120);
    EXPECT_EQ(s.LanguageSuffix, "eng");
    EXPECT_TRUE(s.SwitchInternetOnStart);
    EXPECT_TRUE(s.SwitchInternetOnExit);
    EXPECT_FALSE(s.StartOnSystemLoad);
    EXPECT_TRUE(s.SaveEnteredData);
    EXPECT_EQ(s.LastMessageCheck, 0);
    EXPECT_EQ(s.MessageDlgLeft, CENTRED_LEFT);
    EXPECT_EQ(s.MessageDlgTop, CENTRED_TOP);
    EXPECT_EQ(s.MessageDlgRight, CENTRED_LEFT + 350);
    EXPECT_EQ(s.MessageDlgBottom, CENTRED_TOP + 250);
}

// Left is the desktop's left plus (width - 350) / 2 with C++ integer division, and top is worked
// out the same way from height - 250. For example, 1025 wide gives 675 / 2 = 337, and a desktop
// from -1280 to 0 gives -1280 + 930 / 2 = -815. A desktop narrower than the window gives a
// negative offset, and one only 1 pixel wider gives offset 0.
TEST(ClientSettings, CentreTruncatesTowardsZero)
{
    struct Case
    {
        DesktopRect desktop;
        int32_t left, top;
    };
    const Case cases[] = {
        {{0, 0, 1025, 769}, 337, 259},                    // odd sizes: halves truncated
        {{-1280, 0, 0, 1024}, -815, 387},                 // monitor left of the primary
        {{0, 0, 300, 200}, 0 + (-50) / 2, 0 + (-50) / 2}, // smaller than the window
        {{100, 50, 100 + 351, 50 + 251}, 100, 50},
    };
    for (const Case& c : cases)
    {
        ClientSettings s(c.desktop);
        EXPECT_EQ(s.MessageDlgLeft, c.left);
        EXPECT_EQ(s.MessageDlgTop, c.top);
        EXPECT_EQ(s.MessageDlgRight, c.left + 350);
        EXPECT_EQ(s.MessageDlgBottom, c.top + 250);
    }
}

TEST(ClientSettings, LoadCompleteProfile)
{
    CMemoryProfileStore p;
    FillComplete(p);
    // The second argument is the autostart entry; loading works with none.
    ClientSettings s(&p, nullptr);
    ASSERT_TRUE(s.LoadSettings());
    EXPECT_FALSE(s.Configured); // the caller sets it
    EXPECT_EQ(s.Address, "billing.example");
    EXPECT_EQ(s.WebServerAddress, "cabinet.example");
    EXPECT_EQ(s.Port, 12000);
    EXPECT_EQ(s.RefreshTime, 300);
    EXPECT_EQ(s.Login, "user1");
    // The stored hex form is unscrambled during the load.
    EXPECT_EQ(s.Password, "abc");
    EXPECT_FALSE(s.SwitchInternetOnStart);
    EXPECT_FALSE(s.SwitchInternetOnExit);
    EXPECT_TRUE(s.StartOnSystemLoad);
    EXPECT_EQ(s.LanguageSuffix, "rus");
    EXPECT_EQ(s.MessageDlgLeft, 10);
    EXPECT_EQ(s.MessageDlgRight, 360);
    EXPECT_EQ(s.MessageDlgTop, 20);
    EXPECT_EQ(s.MessageDlgBottom, 270);
    EXPECT_EQ(s.LastMessageCheck, 77);
}

// Each case changes a complete profile and states what the load then gives.
TEST(ClientSettings, LoadStopRules)
{
    using Edit = std::function<void(CMemoryProfileStore&)>;
    using Check = std::function<void(const ClientSettings&)>;
    struct Case
    {
        const char* name;
        Edit edit;
        bool result;
        Check check;
    };
    // These fields are read last; when a load stops early they keep their constructor defaults,
    // which shows where it stopped.
    auto keepsLaterDefaults = [](const ClientSettings& s)
    {
        EXPECT_EQ(s.LanguageSuffix, "eng");
        EXPECT_EQ(s.MessageDlgLeft, CENTRED_LEFT);
        EXPECT_EQ(s.MessageDlgBottom, CENTRED_TOP + 250);
        EXPECT_EQ(s.LastMessageCheck, 0);
    };
    // The outcomes show the read order: network values, then Login and Password, the three flags,
    // LanguageSuffix, and the window edges with Left before Right and Top before Bottom. A missing
    // or invalid value makes LoadSettings return false and leaves every later field at its
    // default. A RefreshTime of 50 becomes 120 and one of 5000 becomes 1000, and the load goes on.
    // A Port of 70000 is kept.
    const std::vector<Case> cases = {
        {"first run", [](CMemoryProfileStore& p) { p.values.clear(); }, false,
         [&](const ClientSettings& s)
         {
             EXPECT_EQ(s.Address, "");
             EXPECT_EQ(s.WebServerAddress, "");
             EXPECT_EQ(s.Port, 11758);
             EXPECT_EQ(s.RefreshTime, 120);
             EXPECT_EQ(s.Login, "");
             EXPECT_TRUE(s.SwitchInternetOnStart);
             keepsLaterDefaults(s);
         }},
        {"refresh 50",
         [](CMemoryProfileStore& p) { p.WriteProfileInt("Network", "RefreshTime", 50); }, true,
         [](const ClientSettings& s) { EXPECT_EQ(s.RefreshTime, 120); }},
        {"refresh 5000",
         [](CMemoryProfileStore& p) { p.WriteProfileInt("Network", "RefreshTime", 5000); }, true,
         [](const ClientSettings& s) { EXPECT_EQ(s.RefreshTime, 1000); }},
        {"refresh missing", [](CMemoryProfileStore& p) { p.Remove("Network", "RefreshTime"); },
         false,
         [&](const ClientSettings& s)
         {
             EXPECT_EQ(s.Port, 12000);
             // A missing integer reads as -1, is stored, and stops the load; Port, read earlier,
             // already holds 12000.
             EXPECT_EQ(s.RefreshTime, -1);
             EXPECT_EQ(s.Login, "");
         }},
        {"port out of range kept",
         [](CMemoryProfileStore& p) { p.WriteProfileInt("Network", "Port", 70000); }, true,
         [](const ClientSettings& s) { EXPECT_EQ(s.Port, 70000); }},
        {"empty login",
         [](CMemoryProfileStore& p) { p.WriteProfileString("Network", "Login", ""); }, false,
         keepsLaterDefaults},
        {"empty password",
         [](CMemoryProfileStore& p) { p.WriteProfileString("Network", "Password", ""); }, false,
         [&](const ClientSettings& s)
         {
             EXPECT_EQ(s.Login, "user1");
             // The flags are read after the password, so this one keeps its default.
             EXPECT_TRUE(s.SwitchInternetOnStart);
             keepsLaterDefaults(s);
         }},
        {"odd password",
         [](CMemoryProfileStore& p) { p.WriteProfileString("Network", "Password", "9e9"); }, true,
         [](const ClientSettings& s) { EXPECT_EQ(s.Password, "(none)"); }},
        {"uppercase hex",
         [](CMemoryProfileStore& p) { p.WriteProfileString("Network", "Password", "9E"); }, true,
         // 'E' - 87 wraps to 238: 16*9 + 238 = 382, kept to 8 bits 126, inverted 129
         [](const ClientSettings& s) { EXPECT_EQ(s.Password, std::string(1, '\x81')); }},
        {"switch on start missing",
         [](CMemoryProfileStore& p) { p.Remove("Other", "SwitchInternetOnStart"); }, false,
         keepsLaterDefaults},
        {"start on load missing",
         [](CMemoryProfileStore& p) { p.Remove("Other", "StartOnSystemLoad"); }, false,
         [&](const ClientSettings& s)
         {
             // SwitchInternetOnExit is read before StartOnSystemLoad and keeps the file's 0.
             EXPECT_FALSE(s.SwitchInternetOnExit);
             EXPECT_FALSE(s.StartOnSystemLoad);
             keepsLaterDefaults(s);
         }},
        {"flag 2 is set",
         [](CMemoryProfileStore& p) { p.WriteProfileInt("Other", "StartOnSystemLoad", 2); }, true,
         [](const ClientSettings& s) { EXPECT_TRUE(s.StartOnSystemLoad); }},
        {"empty language",
         [](CMemoryProfileStore& p) { p.WriteProfileString("Other", "LanguageSuffix", ""); }, true,
         [](const ClientSettings& s) { EXPECT_EQ(s.LanguageSuffix, "eng"); }},
        {"left -1", [](CMemoryProfileStore& p) { p.WriteProfileInt("MessageDlg", "Left", -1); },
         false,
         [](const ClientSettings& s)
         {
             EXPECT_EQ(s.LanguageSuffix, "rus");
             // -1, the value a missing integer reads as, is kept in Left but stops the load, while
             // the -5 in the round-trip test loads; Right, read after Left, keeps its centred
             // default.
             EXPECT_EQ(s.MessageDlgLeft, -1);
             EXPECT_EQ(s.MessageDlgRight, CENTRED_LEFT + 350);
             EXPECT_EQ(s.LastMessageCheck, 0);
         }},
        {"bottom missing", [](CMemoryProfileStore& p) { p.Remove("MessageDlg", "Bottom"); }, false,
         [](const ClientSettings& s)
         {
             // Top is read before Bottom and keeps the file's 20.
             EXPECT_EQ(s.MessageDlgTop, 20);
             EXPECT_EQ(s.MessageDlgBottom, -1);
         }},
        {"last check missing",
         [](CMemoryProfileStore& p) { p.Remove("MessageDlg", "LastMessageCheck"); }, true,
         [](const ClientSettings& s) { EXPECT_EQ(s.LastMessageCheck, 0); }},
    };
    // Each case starts from a fresh complete profile, so one case's edit never reaches the next.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CMemoryProfileStore p;
        FillComplete(p);
        c.edit(p);
        ClientSettings s(&p, nullptr);
        EXPECT_EQ(s.LoadSettings(), c.result);
        c.check(s);
    }
}

TEST(ClientSettings, EmptyLanguageKeepsSuffixAlreadyInRecord)
{
    CMemoryProfileStore p;
    FillComplete(p);
    // An empty LanguageSuffix in the profile leaves the field untouched rather than resetting it,
    // so a value set before the load survives; the "eng" in the earlier case is just the
    // constructor default.
    p.WriteProfileString("Other", "LanguageSuffix", "");
    ClientSettings s(&p, nullptr);
    s.LanguageSuffix = "rus";
    EXPECT_TRUE(s.LoadSettings());
    EXPECT_EQ(s.LanguageSuffix, "rus");
}

// ScramblePassword inverts each byte and writes it as two lowercase hex digits, so 0x00 gives ff,
// 0xff gives 00 and 0x10 gives ef. UnscramblePassword reverses this, and the empty string maps to
// itself.
TEST(ClientSettings, ScrambleAndUnscramble)
{
    struct Case
    {
        std::string plain, stored;
    };
    const Case cases[] = {
        {"abc", "9e9d9c"},
        {"", ""},
        {std::string("\x00\xff\x10", 3), "ff00ef"},
        {"P@ss w0rd", "afbf8c8cdf88cf8d9b"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ClientSettings::ScramblePassword(c.plain), c.stored);
        EXPECT_EQ(ClientSettings::UnscramblePassword(c.stored), c.plain);
    }
    // An odd number of hex digits gives the "(none)" text. Digits are taken as character minus 87
    // without a check, so 'z' gives 35 and "zz" yields 16*35 + 35 = 595, kept to 8 bits 83,
    // inverted 172 (0xac).
    EXPECT_EQ(ClientSettings::UnscramblePassword("abc"), "(none)");
    // Non-digits decode through the same arithmetic without complaint.
    EXPECT_EQ(ClientSettings::UnscramblePassword("zz"), std::string(1, '\xac'));
}

// SaveSettings writes 14 keys (six network, four in Other, four window edges), scrambling the
// password. It then calls Enable or Disable on the autostart entry to match StartOnSystemLoad.
// Loading the profile back gives every field again.
TEST(ClientSettings, SaveWritesEveryValueAndRoundTrips)
{
    CMemoryProfileStore p;
    CRecordingAutostart autostart;
    ClientSettings s(&p, &autostart);
    s.Address = "10.0.0.1";
    s.WebServerAddress = "web";
    s.Port = 4000;
    s.RefreshTime = 600;
    s.Login = "me";
    s.Password = "abc";
    s.SwitchInternetOnStart = false;
    s.StartOnSystemLoad = true;
    s.LanguageSuffix = "rus";
    s.MessageDlgLeft = -5;
    s.LastMessageCheck = 123456;
    // When this is set, it is the path handed to the autostart entry.
    s.executablePath = "/opt/zv/zerkon_vistel";
    s.SaveSettings();

    // Every value but the mark, which only a fetch writes.
    EXPECT_EQ(p.values.size(), 14u);
    EXPECT_FALSE(p.HasValue("MessageDlg", "LastMessageCheck"));
    // The mark is written separately so the round trip below can load it.
    ASSERT_TRUE(s.SaveMessageMark());
    EXPECT_EQ(p.GetProfileString("Network", "Password", ""), "9e9d9c");
    EXPECT_EQ(p.GetProfileInt("Other", "SwitchInternetOnStart", -1), 0);
    // This flag is never changed here, so its true default is written as 1.
    EXPECT_EQ(p.GetProfileInt("Other", "SwitchInternetOnExit", -1), 1);
    EXPECT_EQ(p.GetProfileInt("Other", "StartOnSystemLoad", -1), 1);
    EXPECT_EQ(p.GetProfileInt("MessageDlg", "Left", 0), -5);
    EXPECT_EQ(autostart.calls, std::vector<std::string>{"enable /opt/zv/zerkon_vistel"});

    ClientSettings loaded(&p, nullptr);
    ASSERT_TRUE(loaded.LoadSettings());
    EXPECT_EQ(loaded.Address, s.Address);
    EXPECT_EQ(loaded.WebServerAddress, s.WebServerAddress);
    EXPECT_EQ(loaded.Port, s.Port);
    EXPECT_EQ(loaded.RefreshTime, s.RefreshTime);
    EXPECT_EQ(loaded.Login, s.Login);
    EXPECT_EQ(loaded.Password, s.Password);
    EXPECT_EQ(loaded.SwitchInternetOnStart, s.SwitchInternetOnStart);
    EXPECT_EQ(loaded.SwitchInternetOnExit, s.SwitchInternetOnExit);
    EXPECT_EQ(loaded.StartOnSystemLoad, s.StartOnSystemLoad);
    EXPECT_EQ(loaded.LanguageSuffix, s.LanguageSuffix);
    EXPECT_EQ(loaded.MessageDlgLeft, s.MessageDlgLeft);
    EXPECT_EQ(loaded.MessageDlgRight, s.MessageDlgRight);
    EXPECT_EQ(loaded.MessageDlgTop, s.MessageDlgTop);
    EXPECT_EQ(loaded.MessageDlgBottom, s.MessageDlgBottom);
    EXPECT_EQ(loaded.LastMessageCheck, s.LastMessageCheck);

    // Turning StartOnSystemLoad off makes the next save call Disable.
    s.StartOnSystemLoad = false;
    s.SaveSettings();
    EXPECT_EQ(autostart.calls.back(), "disable");
}

// With executablePath left empty, Enable gets the absolute path of the running process, here
// settings_tests.
TEST(ClientSettings, SaveWithoutExplicitPathUsesRunningExecutable)
{
    CMemoryProfileStore p;
    CRecordingAutostart autostart;
    ClientSettings s(&p, &autostart);
    s.StartOnSystemLoad = true;
    s.SaveSettings();
    ASSERT_EQ(autostart.calls.size(), 1u);
    EXPECT_NE(autostart.calls[0].find("/settings_tests"), std::string::npos) << autostart.calls[0];
    EXPECT_EQ(autostart.calls[0].rfind("enable /", 0), 0u);
}

// With a null profile store, LoadSettings returns false, and SaveSettings writes nothing and never
// touches the autostart entry.
TEST(ClientSettings, WithoutProfileNothingHappens)
{
    CRecordingAutostart autostart;
    ClientSettings s(nullptr, &autostart);
    EXPECT_FALSE(s.LoadSettings());
    s.SaveSettings();
    EXPECT_TRUE(autostart.calls.empty());
}

// The mark has its own write and re-read; a settings save never carries it.
TEST(ClientSettings, MarkIsWrittenAndReadOnItsOwn)
{
    // Two records share one store: one stands for a client that fetches messages, the other for
    // one that only saves its settings.
    CMemoryProfileStore p;
    ClientSettings fetching(&p, nullptr);
    ClientSettings idle(&p, nullptr);
    fetching.LastMessageCheck = 41;
    EXPECT_TRUE(fetching.SaveMessageMark());
    EXPECT_EQ(p.GetProfileInt("MessageDlg", "LastMessageCheck", -1), 41);

    idle.LastMessageCheck = 7; // stale
    // SaveSettings leaves the stored mark alone, so the stale 7 does not overwrite 41.
    idle.SaveSettings();
    EXPECT_EQ(p.GetProfileInt("MessageDlg", "LastMessageCheck", -1), 41);
    // ReloadMessageMark copies the stored mark into the record.
    idle.ReloadMessageMark();
    EXPECT_EQ(idle.LastMessageCheck, 41);

    // An absent value keeps what the record holds.
    p.Remove("MessageDlg", "LastMessageCheck");
    idle.ReloadMessageMark();
    EXPECT_EQ(idle.LastMessageCheck, 41);

    ClientSettings none(nullptr, nullptr);
    // Without a store, SaveMessageMark reports failure.
    EXPECT_FALSE(none.SaveMessageMark());
}
