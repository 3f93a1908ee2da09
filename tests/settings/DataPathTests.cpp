// Where the programs find their files: the installed executable path and the
// data folder beside it, and data files that are not regular files.
#include "ClientSettings.h"
#include "DataFileLocator.h"
#include "ExecutablePath.h"
#include "StringTable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
class DataPaths : public ::testing::Test
{
protected:
    fs::path root;

    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "zv_paths_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }
};
} // namespace

TEST_F(DataPaths, InstalledPathNeverEndsInDeleted)
{
    const std::string real = (root / "named (deleted)").string();
    std::ofstream(real) << "x";
    EXPECT_EQ(InstalledExecutablePath("/opt/zv/zerkon_vistel (deleted)"), "/opt/zv/zerkon_vistel");
    EXPECT_EQ(InstalledExecutablePath("/opt/zv/zerkon_vistel"), "/opt/zv/zerkon_vistel");
    EXPECT_EQ(InstalledExecutablePath(real), real); // a file really named so
    EXPECT_EQ(InstalledExecutablePath(" (deleted)"), " (deleted)");
}

// What the kernel shows for a program whose file an upgrade replaced.
TEST_F(DataPaths, UpgradedProgramKeepsItsInstalledPath)
{
    const fs::path program = root / "zerkon_vistel";
    fs::copy_file("/bin/sleep", program);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The upgrade: a new file renamed over the running one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::copy_file("/bin/sleep", root / "new");
    fs::rename(root / "new", program);
    char target[4096] = {};
    const std::string link = "/proc/" + std::to_string(child) + "/exe";
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(target), program.string() + " (deleted)");
    EXPECT_EQ(InstalledExecutablePath(target), program.string());
}

// <prefix>/share/zerkon_vistel is found from the program folder and from bin,
// whatever prefix the build was configured with.
TEST_F(DataPaths, DataFolderIsFoundBesideTheInstalledProgram)
{
    const fs::path program = root / ZV_TEST_LIBDIR / "zerkon_vistel";
    const fs::path bin = root / "bin";
    const fs::path data = root / "share" / "zerkon_vistel";
    fs::create_directories(program);
    fs::create_directories(bin);
    EXPECT_EQ(FindDataDirectoryFrom(program.string() + "/"), "");
    fs::create_directories(data);
    std::ofstream(data / "language_eng.msd") << "text 0\n";

    for (const fs::path& from : {program, bin})
    {
        SCOPED_TRACE(from);
        const std::string found = FindDataDirectoryFrom(from.string() + "/");
        ASSERT_FALSE(found.empty());
        EXPECT_TRUE(fs::equivalent(found, data));
        EXPECT_EQ(found.back(), '/');
    }

    ClientSettings settings;
    DataFileLocator locator;
    InitDataFileLocator(settings, locator, (program / "zerkon_vistel").string());
    EXPECT_TRUE(fs::equivalent(locator.ResolveDataFile(StringsFile), data / "language_eng.msd"));
}

// A FIFO named like a strings file is passed over at once, never opened for
// reading (which would wait for a writer).
TEST_F(DataPaths, FifoNamedLikeADataFileIsPassedOver)
{
    const fs::path fifo = root / "language_eng.msd";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    DataFileLocator locator;
    locator.LanguageSuffix = "eng";
    locator.ProgramDirectory = root.string() + "/";
    locator.DataDirectory.clear();
    EXPECT_EQ(locator.ResolveDataFile(StringsFile), "");
    EXPECT_FALSE(StringTable::Instance().LoadStringsFile(fifo.string()));
}
