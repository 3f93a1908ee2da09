/*
 * Checks the autostart desktop entry writer and two platform helpers, all without a GUI
 * application. Enable writes a complete entry at a path under XDG_CONFIG_HOME, creating the folder
 * and replacing any earlier entry. Disable removes the entry and still succeeds when it is already
 * absent. FormatExecValue's quoting is checked case by case, and a path blocked by a regular file
 * makes both calls fail.
 */
#include "ApplicationPath.h"
#include "CXdgAutostartEntry.h"
#include "DesktopGeometry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace
{
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
} // namespace

TEST(XdgAutostartEntry, EnableWritesWellFormedEntryAndDisableRemovesIt)
{
    CXdgAutostartEntry entry;
    // The default path follows XDG_CONFIG_HOME, which the test environment must set.
    fs::path expected =
        fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart/zerkon_vistel.desktop";
    EXPECT_EQ(entry.GetFilePath(), expected.string());
    // The folder is removed first, so Enable below has to create it.
    fs::remove_all(expected.parent_path());

    EXPECT_TRUE(entry.Disable());                        // absent: no error
    ASSERT_TRUE(entry.Enable("/usr/bin/zerkon_vistel")); // creates the folder too
    EXPECT_EQ(ReadAll(expected), "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=Zerkon Vistel\n"
                                 "Exec=/usr/bin/zerkon_vistel\n"
                                 "Icon=zerkon_vistel\n"
                                 "Terminal=false\n"
                                 "X-GNOME-Autostart-Delay=10\n"
                                 "X-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(entry.Enable("/opt/other/zerkon_vistel")); // replaced whole
    EXPECT_NE(ReadAll(expected).find("Exec=/opt/other/zerkon_vistel\n"), std::string::npos);
    // Counting the folder's files shows that replacing the entry leaves nothing else beside it.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(expected.parent_path()))
        ++files;
    EXPECT_EQ(files, 1u);

    EXPECT_TRUE(entry.Disable());
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_TRUE(entry.Disable());
}

TEST(XdgAutostartEntry, ExecValueQuoting)
{
    struct Case
    {
        std::string path, exec;
    };
    // A space, quote, dollar, backslash, apostrophe or newline makes the value quoted, while % is
    // doubled without quotes. Inside the quotes, the backslash added before a special character is
    // doubled again at the file's string level. A quote therefore ends up with two backslashes
    // before it in the file.
    const Case cases[] = {
        {"/usr/bin/zerkon_vistel", "/usr/bin/zerkon_vistel"},
        {"/opt/my apps/zv", "\"/opt/my apps/zv\""},
        {"/opt/100%/zv", "/opt/100%%/zv"},
        {"/opt/a\"b/zv", "\"/opt/a\\\\\"b/zv\""},
        {"/opt/a$b/zv", "\"/opt/a\\\\$b/zv\""},
        {"/opt/a\\b/zv", "\"/opt/a\\\\\\\\b/zv\""}, // four backslashes for one
        {"/opt/it's/zv", "\"/opt/it's/zv\""},
        {"/opt/a\nb/zv", "\"/opt/a\\nb/zv\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CXdgAutostartEntry::FormatExecValue(c.path), c.exec) << c.path;
}

TEST(XdgAutostartEntry, UnwritablePlaceFails)
{
    fs::path base = fs::path(std::getenv("XDG_CONFIG_HOME")) / "blocker";
    std::ofstream(base) << "a file, not a folder";
    // The entry path lies beneath a regular file, so neither writing nor removing can succeed
    // there.
    CXdgAutostartEntry entry((base / "zerkon_vistel.desktop").string());
    EXPECT_FALSE(entry.Enable("/usr/bin/zerkon_vistel"));
    EXPECT_FALSE(entry.Disable());
}

TEST(PlatformHelpers, WithoutGuiApplication)
{
    // With no GUI application, the desktop rectangle falls back to 0,0 through 1920,1080.
    DesktopRect d = GetDesktopRect();
    EXPECT_EQ(d.left, 0);
    EXPECT_EQ(d.top, 0);
    EXPECT_EQ(d.right, 1920);
    EXPECT_EQ(d.bottom, 1080);

    std::string exe = GetApplicationFilePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.front(), '/');
    // The path is absolute and names this test binary itself.
    EXPECT_EQ(fs::path(exe).filename(), "platform_tests");
}
