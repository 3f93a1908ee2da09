/*
 * Exercises the Qt-backed profile store, on its own and through ClientSettings and the XDG
 * autostart entry. All of it works under the scratch XDG_CONFIG_HOME that main sets before any
 * test runs. The tests check the default file location, the file's owner-only mode whatever the
 * umask or earlier changes, a full settings round trip with the password kept out of the clear,
 * defaults for values that cannot be read as asked, failure reports when the file cannot be
 * written, and that no neighbouring file supplies values. The tests share that folder, so files
 * that would disturb others are removed.
 */
#include "CQtProfileStore.h"
#include "CXdgAutostartEntry.h"
#include "ClientSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::perms Mode(const fs::path& path)
{
    // Masked with perms::all so that only the read, write and execute bits are compared.
    return fs::status(path).permissions() & fs::perms::all;
}

// Read and write for the owner only; every file the store writes is expected to end up with
// exactly this mode.
const fs::perms OWNER_RW = fs::perms::owner_read | fs::perms::owner_write;

fs::path ConfigHome()
{
    // Relies on main having set XDG_CONFIG_HOME before any test runs.
    return std::getenv("XDG_CONFIG_HOME");
}
} // namespace

TEST(QtProfileStore, SettingsRoundTripThroughUserProfile)
{
    fs::path conf = ConfigHome() / "Korvan" / "zerkon_vistel.conf";
    // Removed first so that the store creates the file itself in this test.
    fs::remove(conf);
    // With no mask at all, any mode wider than owner read and write that the store created would
    // show up in the file.
    mode_t oldMask = umask(0); // a careless umask must not widen the file
    {
        CQtProfileStore profile;
        // The default location is Korvan/zerkon_vistel.conf under XDG_CONFIG_HOME.
        EXPECT_EQ(profile.GetFilePath(), conf.string());
        CXdgAutostartEntry autostart;
        ClientSettings s(&profile, &autostart);
        s.Address = "billing.example";
        s.WebServerAddress = "cabinet, example"; // a comma must not make a list
        s.Port = 12000;
        s.RefreshTime = 300;
        s.Login = "\xd0\xb8\xd0\xbc\xd1\x8f"; // UTF-8 login
        s.Password = "p@ss=1";
        s.StartOnSystemLoad = true;
        s.LastMessageCheck = -123;
        s.executablePath = "/opt/zerkon vistel/zerkon_vistel";
        s.SaveSettings();
        EXPECT_TRUE(s.SaveMessageMark());
    }
    // Restored only after the scope has ended, so every write made by these objects ran under the
    // empty mask.
    umask(oldMask);

    ASSERT_TRUE(fs::exists(conf));
    EXPECT_EQ(Mode(conf), OWNER_RW);
    std::string text = ReadAll(conf);
    EXPECT_NE(text.find("[Network]"), std::string::npos) << text;
    EXPECT_NE(text.find("Address=billing.example"), std::string::npos) << text;
    EXPECT_NE(text.find("Port=12000"), std::string::npos) << text;
    EXPECT_NE(text.find("[MessageDlg]"), std::string::npos) << text;
    EXPECT_NE(text.find("[Other]"), std::string::npos) << text;
    // The password goes into the file scrambled, so its clear text must not appear.
    EXPECT_EQ(text.find("p@ss"), std::string::npos) << "password stored in the clear";

    CQtProfileStore profile;
    CXdgAutostartEntry autostart;
    ClientSettings loaded(&profile, &autostart);
    ASSERT_TRUE(loaded.LoadSettings());
    EXPECT_EQ(loaded.Address, "billing.example");
    EXPECT_EQ(loaded.WebServerAddress, "cabinet, example");
    EXPECT_EQ(loaded.Port, 12000);
    EXPECT_EQ(loaded.RefreshTime, 300);
    EXPECT_EQ(loaded.Login, "\xd0\xb8\xd0\xbc\xd1\x8f");
    EXPECT_EQ(loaded.Password, "p@ss=1");
    EXPECT_TRUE(loaded.StartOnSystemLoad);
    EXPECT_EQ(loaded.LastMessageCheck, -123);

    fs::path entry = ConfigHome() / "autostart" / "zerkon_vistel.desktop";
    // The executable path contains a space, so the Exec line must quote it.
    EXPECT_NE(ReadAll(entry).find("Exec=\"/opt/zerkon vistel/zerkon_vistel\"\n"),
              std::string::npos);

    // A rewrite keeps the file private even if it was widened meanwhile.
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    loaded.StartOnSystemLoad = false;
    loaded.SaveSettings();
    EXPECT_EQ(Mode(conf), OWNER_RW);
    // Turning StartOnSystemLoad off removes the autostart entry.
    EXPECT_FALSE(fs::exists(entry));
}

TEST(QtProfileStore, AbsentAndForeignValuesReadAsDefault)
{
    fs::path path = ConfigHome() / "hand_edited.conf";
    std::ofstream(path) << "[Network]\nPort=abc\nRefreshTime=300\nAddress=a,b\n"
                           "Big=99999999999\n";
    CQtProfileStore profile(path.string());
    // A value that is not a number reads as the default.
    EXPECT_EQ(profile.GetProfileInt("Network", "Port", -1), -1);
    EXPECT_EQ(profile.GetProfileInt("Network", "RefreshTime", -1), 300);
    // A number beyond the int range also reads as the default instead of a cut-off value.
    EXPECT_EQ(profile.GetProfileInt("Network", "Big", -1), -1);
    EXPECT_EQ(profile.GetProfileInt("Other", "Missing", 7), 7);
    EXPECT_EQ(profile.GetProfileString("Network", "Address", "x"), "a,b");
    EXPECT_EQ(profile.GetProfileString("Network", "Login", "dflt"), "dflt");

    EXPECT_TRUE(profile.WriteProfileInt("Network", "Port", 11758));
    // A value beginning with @ must be read back as plain text.
    EXPECT_TRUE(profile.WriteProfileString("Network", "Login", "@odd"));
    CQtProfileStore reread(path.string());
    EXPECT_EQ(reread.GetProfileInt("Network", "Port", -1), 11758);
    EXPECT_EQ(reread.GetProfileString("Network", "Login", ""), "@odd");
    // Writing to a hand-made file leaves it owner-only as well.
    EXPECT_EQ(Mode(path), OWNER_RW);
}

// Writes that do not reach the file say so (the message mark depends on it).
TEST(QtProfileStore, WritesThatCannotReachTheFileReportFailure)
{
    fs::path blocker = ConfigHome() / "not_a_folder";
    // A regular file where a folder is needed stops the store from creating the file's folders.
    std::ofstream(blocker) << "x";
    CQtProfileStore profile((blocker / "Korvan" / "zerkon_vistel.conf").string());
    EXPECT_FALSE(profile.WriteProfileInt("MessageDlg", "LastMessageCheck", 5));
    EXPECT_FALSE(profile.WriteProfileString("Network", "Login", "x"));
    ClientSettings settings(&profile, nullptr);
    settings.LastMessageCheck = 5;
    // SaveMessageMark passes the write failure on to its caller.
    EXPECT_FALSE(settings.SaveMessageMark());
}

// Values missing from zerkon_vistel.conf read as absent: no organisation-wide
// file beside it supplies them.
TEST(QtProfileStore, NoFallbackFileSuppliesValues)
{
    fs::create_directories(ConfigHome() / "Korvan");
    fs::path conf = ConfigHome() / "Korvan" / "zerkon_vistel.conf";
    fs::path beside = ConfigHome() / "Korvan.conf";
    std::ofstream(conf) << "[Network]\nAddress=mine\n";
    std::ofstream(beside) << "[Network]\nAddress=other\nPort=1\nLogin=intruder\n";
    CQtProfileStore profile;
    EXPECT_EQ(profile.GetProfileString("Network", "Address", ""), "mine");
    EXPECT_EQ(profile.GetProfileInt("Network", "Port", -1), -1);
    EXPECT_EQ(profile.GetProfileString("Network", "Login", "absent"), "absent");
    // Both files are removed so that the other tests in this folder start without them.
    fs::remove(beside);
    fs::remove(conf);
}
