/*
 * Tests how DataFileLocator picks a data file and how StringTable reads one. For the strings file,
 * the locator looks in the current directory, then ProgramDirectory, then DataDirectory, using a
 * name built from LanguageSuffix. For the messages file it falls back to a per-user folder.
 * StringTable::LoadStrings asks the locator for the strings file and fills one text per line, with
 * rules for line endings, length and ids out of range. A fixture makes scratch folders and changes
 * into one of them, so relative names resolve there.
 */
#include "ClientSettings.h"
#include "DataFileLocator.h"
#include "StringTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
void WriteFile(const fs::path& path, const std::string& bytes)
{
    // Binary mode keeps \r bytes as written, so the line-ending cases see them.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A scratch folder with a current directory, a program directory and an
// installed data directory; the test runs inside the current one.
class DataFiles : public ::testing::Test
{
protected:
    fs::path root, cwd, prog, data, oldCwd;
    DataFileLocator locator;

    // mkdtemp fills in the XXXXXX in place and returns null on failure, which stops the test
    // before any folder is used.
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "zv_strings_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        cwd = root / "cwd";
        prog = root / "prog";
        data = root / "data";
        fs::create_directories(cwd);
        fs::create_directories(prog);
        fs::create_directories(data);
        oldCwd = fs::current_path();
        // Later tests write into cwd and expect ResolveDataFile to return a bare relative name for
        // it.
        fs::current_path(cwd);
        locator.ProgramDirectory = prog.string() + "/";
        locator.DataDirectory = data.string() + "/";
        locator.LanguageSuffix = "eng";
    }

    void TearDown() override
    {
        // Leave the scratch folder before removing it, restoring the process's working directory
        // for other tests.
        fs::current_path(oldCwd);
        fs::remove_all(root);
    }

    StringTable table; // a table of its own, so tests never share state
};
} // namespace

// Each file written outranks the ones before it: data is found first, then prog outranks it, then
// the current directory outranks both and is returned as a bare name.
TEST_F(DataFiles, SearchOrderForStringsFile)
{
    EXPECT_EQ(locator.ResolveDataFile(StringsFile), "");
    WriteFile(data / "language_eng.msd", "data\n");
    EXPECT_EQ(locator.ResolveDataFile(StringsFile), data.string() + "/language_eng.msd");
    WriteFile(prog / "language_eng.msd", "prog\n");
    EXPECT_EQ(locator.ResolveDataFile(StringsFile), prog.string() + "/language_eng.msd");
    WriteFile(cwd / "language_eng.msd", "cwd\n");
    EXPECT_EQ(locator.ResolveDataFile(StringsFile), "language_eng.msd");

    ASSERT_TRUE(table.LoadStrings(locator));
    EXPECT_EQ(table.GetText(0), "cwd");
}

TEST_F(DataFiles, SuffixChoosesTheFile)
{
    WriteFile(prog / "language_rus.msd", "ru\n");
    WriteFile(prog / "language_eng.msd", "en\n");
    locator.LanguageSuffix = "rus";
    ASSERT_TRUE(table.LoadStrings(locator));
    EXPECT_EQ(table.GetText(0), "ru");
}

// Lines fill ids from 0. A \r before \n or at end of file is dropped, a lone \r inside a line is
// kept, and a last line without \n still counts. Only the first 44 lines are read, ids beyond the
// file are empty, and an empty file still loads.
TEST_F(DataFiles, LineRules)
{
    struct Case
    {
        const char* name;
        std::string content;
        std::vector<std::pair<int, std::string>> expected;
    };
    std::string lines50;
    for (int i = 0; i < 50; ++i)
        lines50 += "t" + std::to_string(i) + "\n";
    const std::vector<Case> cases = {
        {"ten lines", "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n", {{0, "0"}, {9, "9"}, {10, ""}, {43, ""}}},
        {"crlf", "one\r\ntwo\r\nthree\r", {{0, "one"}, {1, "two"}, {2, "three"}, {3, ""}}},
        {"lone cr inside stays", "a\rb\n", {{0, "a\rb"}}},
        {"spaces only", "x\n   \n\ny", {{1, "   "}, {2, ""}, {3, "y"}}},
        {"only the first 44", lines50, {{0, "t0"}, {43, "t43"}, {44, ""}}},
        {"empty file", "", {{0, ""}, {43, ""}}},
        {"utf-8 kept as bytes", "\xd0\x91\xd0\xb0\xd0\xbb\n", {{0, "\xd0\x91\xd0\xb0\xd0\xbb"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(cwd / "language_eng.msd", c.content);
        StringTable t;
        ASSERT_TRUE(t.LoadStrings(locator));
        for (const auto& [id, text] : c.expected)
            EXPECT_EQ(t.GetText(id), text) << id;
    }
}

TEST_F(DataFiles, OverlongLineIsCutButNumberingKept)
{
    WriteFile(cwd / "language_eng.msd", std::string(STR_MAX_TEXT_LENGTH + 100, 'x') + "\nnext\n");
    ASSERT_TRUE(table.LoadStrings(locator));
    EXPECT_EQ(table.GetText(0).size(), STR_MAX_TEXT_LENGTH);
    EXPECT_EQ(table.GetText(1), "next");
}

// The cut keeps the line's first bytes as they are: only a carriage return
// that ends the line is dropped, never one the cut happens to end on.
TEST_F(DataFiles, CarriageReturnAtTheCut)
{
    // One byte short of the limit, so the byte after head is the last one kept.
    const std::string head(STR_MAX_TEXT_LENGTH - 1, 'x');
    struct Case
    {
        const char* name;
        std::string content;
        std::string expected;
    };
    // For example, in head + "\r\r\n" the ending \r is dropped, leaving head + "\r", exactly at
    // the limit. In head + "yy\r\n" the line is head + "yy", which is cut to head + "y".
    const std::vector<Case> cases = {
        {"cr inside the line, last byte kept", head + "\rmore\nnext\n", head + "\r"},
        {"cr ends the line at the limit", head + "\r\nnext\n", head},
        {"cr kept before the cr that ends the line", head + "\r\r\nnext\n", head + "\r"},
        {"cr ends the line past the limit", head + "yy\r\nnext\n", head + "y"},
        {"cr inside the line past the limit", head + "y\rz\nnext\n", head + "y"},
        {"cr ends the file at the limit", head + "\r", head},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(cwd / "language_eng.msd", c.content);
        StringTable t;
        ASSERT_TRUE(t.LoadStrings(locator));
        EXPECT_EQ(t.GetText(0), c.expected);
        // Id 1 is "next" whenever the content has a newline; the last case has none.
        EXPECT_EQ(t.GetText(1), c.content.find('\n') == std::string::npos ? "" : "next");
    }
}

TEST_F(DataFiles, IdsOutsideTheTableAndMissingFile)
{
    EXPECT_EQ(table.GetText(0), ""); // nothing loaded yet
    EXPECT_FALSE(table.LoadStrings(locator));
    WriteFile(cwd / "language_eng.msd", "kept\n");
    ASSERT_TRUE(table.LoadStrings(locator));
    // Ids below 0, and ids of STR_COUNT or more, return an empty text.
    EXPECT_EQ(table.GetText(-1), "");
    EXPECT_EQ(table.GetText(STR_COUNT), "");

    // A failed load leaves the table as it was.
    fs::remove(cwd / "language_eng.msd");
    EXPECT_FALSE(table.LoadStrings(locator));
    EXPECT_EQ(table.GetText(0), "kept");

    // A folder of that name is no strings file.
    fs::create_directory(cwd / "language_eng.msd");
    // ResolveDataFile skips a directory, and LoadStringsFile rejects one given directly.
    EXPECT_EQ(locator.ResolveDataFile(StringsFile), "");
    EXPECT_FALSE(table.LoadStringsFile((cwd / "language_eng.msd").string()));
}

// LoadText reads the process-wide StringTable::Instance, and ids outside the table give an empty
// text.
TEST_F(DataFiles, LoadTextUsesProcessTable)
{
    WriteFile(cwd / "language_eng.msd", "title\n");
    ASSERT_TRUE(StringTable::Instance().LoadStrings(locator));
    EXPECT_EQ(LoadText(STR_MAIN_WINDOW_TITLE), "title");
    EXPECT_EQ(LoadText(44), "");
    EXPECT_EQ(LoadText(-1), "");
}

// With no messages.msd in the current or program folder, ResolveDataFile returns the path under
// XDG_DATA_HOME and creates its folder with owner-only permissions (0700). A file in prog, and
// then one in cwd, takes precedence.
TEST_F(DataFiles, MessagesFileFallsBackToUserDataFolder)
{
    std::string xdg = (root / "xdgdata").string();
    setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    std::string expected = xdg + "/zerkon_vistel/messages.msd";
    EXPECT_EQ(DataFileLocator::GetUserMessagesPath(), expected);
    EXPECT_EQ(locator.ResolveDataFile(MessagesFile), expected);
    EXPECT_TRUE(fs::is_directory(xdg + "/zerkon_vistel"));
    EXPECT_EQ(fs::status(xdg + "/zerkon_vistel").permissions() & fs::perms::all,
              fs::perms::owner_all);

    WriteFile(prog / "messages.msd", "");
    EXPECT_EQ(locator.ResolveDataFile(MessagesFile), prog.string() + "/messages.msd");
    WriteFile(cwd / "messages.msd", "");
    EXPECT_EQ(locator.ResolveDataFile(MessagesFile), "messages.msd");

    // A relative XDG_DATA_HOME is ignored in favour of the home folder.
    const char* oldHome = std::getenv("HOME");
    // HOME is saved here and restored at the end, and XDG_DATA_HOME is removed, so later tests see
    // the environment as before.
    std::string savedHome = oldHome != nullptr ? oldHome : "";
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("HOME", (root / "home").c_str(), 1);
    EXPECT_EQ(DataFileLocator::GetUserMessagesPath(),
              (root / "home").string() + "/.local/share/zerkon_vistel/messages.msd");
    unsetenv("XDG_DATA_HOME");
    if (oldHome != nullptr)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

// ProgramDirectory is the path up to and including its last '/', spaces kept, and it is empty when
// there is no slash. With no path given, the running executable, here settings_tests, is used.
TEST(DataFileLocatorInit, ProgramDirectoryAndSuffix)
{
    ClientSettings settings;
    settings.LanguageSuffix = "rus";
    DataFileLocator locator;
    InitDataFileLocator(settings, locator, "/opt/zerkon vistel/bin/zerkon_vistel");
    EXPECT_EQ(locator.LanguageSuffix, "rus");
    EXPECT_EQ(locator.ProgramDirectory, "/opt/zerkon vistel/bin/");
    InitDataFileLocator(settings, locator, "noslash");
    EXPECT_EQ(locator.ProgramDirectory, "");
    InitDataFileLocator(settings, locator);
    ASSERT_FALSE(locator.ProgramDirectory.empty());
    EXPECT_EQ(locator.ProgramDirectory.back(), '/');
    EXPECT_TRUE(fs::exists(locator.ProgramDirectory + "settings_tests"));
}

// A default locator has an absolute DataDirectory containing /share/zerkon_vistel/, fixed at build
// time.
TEST(DataFileLocatorInit, InstalledDataDirectoryIsCompiledIn)
{
    DataFileLocator locator;
    ASSERT_FALSE(locator.DataDirectory.empty());
    EXPECT_EQ(locator.DataDirectory.front(), '/');
    EXPECT_NE(locator.DataDirectory.find("/share/zerkon_vistel/"), std::string::npos);
}
