#include "CMessageStore.h"
#include "DataFileLocator.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Prefixed(const std::string& s)
{
    auto n = static_cast<uint32_t>(s.size());
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + s;
}

// Two messages as the file holds them: subject, body, dateText each.
const std::string FIXTURE =
    std::string("\x02\x00\x00\x00", 4) + "Hi" + std::string("\x04\x00\x00\x00", 4) + "<p>x" +
    std::string("\x0a\x00\x00\x00", 4) + "01.02.2024" + std::string("\x00\x00\x00\x00", 4) +
    std::string("\x03\x00\x00\x00", 4) + std::string("a\0b", 3) +
    std::string("\x13\x00\x00\x00", 4) + "02.02.2024 10:00:00";

class MessageStore : public ::testing::Test
{
protected:
    fs::path root;
    fs::path file;

    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "zv_store_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        file = root / "messages.msd";
    }
    void TearDown() override { fs::remove_all(root); }

    std::string Current(const CMessageStore& store)
    {
        std::string subject, body, date;
        store.GetCurrent(subject, body, date);
        return subject;
    }
};
} // namespace

TEST_F(MessageStore, FileRoundTripByteForByte)
{
    ASSERT_EQ(FIXTURE.size(), 4 + 2 + 4 + 4 + 4 + 10 + 4 + 0 + 4 + 3 + 4 + 19u);
    WriteFile(file, FIXTURE);
    CMessageStore store(file.string());
    ASSERT_EQ(store.GetCount(), 2u);

    std::string subject, body, date;
    store.GetCurrent(subject, body, date); // the cursor starts on the newest
    EXPECT_EQ(subject, "");
    EXPECT_EQ(body, std::string("a\0b", 3)); // bytes after a zero byte are kept
    EXPECT_EQ(date, "02.02.2024 10:00:00");
    store.MoveOlder();
    store.GetCurrent(subject, body, date);
    EXPECT_EQ(subject, "Hi");
    EXPECT_EQ(body, "<p>x");
    EXPECT_EQ(date, "01.02.2024");

    fs::remove(file);
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(ReadAll(file), FIXTURE);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(MessageStore, AddSaveLoad)
{
    CMessageStore store(file.string());
    EXPECT_TRUE(store.IsEmpty());
    store.Add("s1", "b1", "d1");
    store.Add("s2", std::string(100000, 'x'), "d2"); // larger than one I/O chunk
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(ReadAll(file), Prefixed("s1") + Prefixed("b1") + Prefixed("d1") + Prefixed("s2") +
                                 Prefixed(std::string(100000, 'x')) + Prefixed("d2"));

    CMessageStore again(file.string());
    ASSERT_EQ(again.GetCount(), 2u);
    std::string subject, body, date;
    again.GetCurrent(subject, body, date);
    EXPECT_EQ(subject, "s2");
    EXPECT_EQ(body.size(), 100000u);

    CMessageStore empty(file.string());
    while (!empty.IsEmpty())
        empty.DeleteCurrent();
    ASSERT_TRUE(empty.Save());
    EXPECT_EQ(fs::file_size(file), 0u);
    CMessageStore none(file.string());
    EXPECT_TRUE(none.IsEmpty());
}

TEST_F(MessageStore, DamagedFilesKeepCompleteMessages)
{
    const std::string one = Prefixed("s") + Prefixed("b") + Prefixed("d");
    struct Case
    {
        const char* name;
        std::string bytes;
        size_t count;
    };
    const Case cases[] = {
        {"cut inside a prefix", one + std::string("\x05\x00", 2), 1},
        {"cut inside a string", one + Prefixed("subject").substr(0, 7), 1},
        {"cut before dateText", one + Prefixed("s") + Prefixed("b"), 1},
        {"prefix far beyond the file", one + std::string("\xf0\xff\xff\xff", 4) + "tail", 1},
        {"prefix one beyond the file", one + std::string("\x05\x00\x00\x00", 4) + "abcd", 1},
        {"huge first prefix", std::string("\xf0\xff\xff\xff", 4), 0},
        {"empty file", "", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(file, c.bytes);
        CMessageStore store(file.string());
        EXPECT_EQ(store.GetCount(), c.count);
        // The next save rewrites the file from what was kept.
        ASSERT_TRUE(store.Save());
        EXPECT_EQ(ReadAll(file), c.count == 1 ? one : "");
    }
}

TEST_F(MessageStore, LoadReplacesAndKeepsWhenUnreadable)
{
    CMessageStore store(file.string()); // no file yet: empty, path kept
    EXPECT_TRUE(store.IsEmpty());
    EXPECT_EQ(store.GetFilePath(), file.string());
    store.Add("a", "b", "c");
    store.Load(); // still no file: memory kept
    EXPECT_EQ(store.GetCount(), 1u);

    WriteFile(file, Prefixed("x") + Prefixed("y") + Prefixed("z"));
    store.Load();
    EXPECT_EQ(store.GetCount(), 1u);
    EXPECT_EQ(Current(store), "x");

    fs::remove(file);
    fs::create_directory(file); // a folder of that name is not read
    store.Load();
    EXPECT_EQ(Current(store), "x");
}

TEST_F(MessageStore, CursorAndDeleteRules)
{
    CMessageStore store;
    EXPECT_EQ(store.GetFilePath(), "");
    EXPECT_FALSE(store.Save());
    EXPECT_TRUE(store.IsEmpty());
    store.MoveNewer();
    store.MoveOlder();
    store.DeleteCurrent(); // nothing under the cursor: no effect
    EXPECT_EQ(Current(store), "");

    for (const char* s : {"1", "2", "3", "4"})
        store.Add(s, "", "");
    EXPECT_EQ(Current(store), "4");
    store.MoveNewer();
    EXPECT_EQ(Current(store), "4"); // stays at the newest
    store.MoveOlder();
    store.MoveOlder();
    store.MoveOlder();
    store.MoveOlder();
    EXPECT_EQ(Current(store), "1"); // stays at the oldest
    store.MoveNewer();
    EXPECT_EQ(Current(store), "2");

    store.DeleteCurrent(); // a middle one: the next newer follows
    EXPECT_EQ(Current(store), "3");
    store.MoveOlder();
    EXPECT_EQ(Current(store), "1");
    store.DeleteCurrent(); // the oldest: the next newer follows
    EXPECT_EQ(Current(store), "3");
    store.MoveNewer();
    store.DeleteCurrent(); // the newest: the one before it
    EXPECT_EQ(Current(store), "3");
    EXPECT_EQ(store.GetCount(), 1u);
    store.DeleteCurrent(); // the only one
    EXPECT_TRUE(store.IsEmpty());
    EXPECT_EQ(Current(store), "");

    store.Add("5", "", "");
    EXPECT_EQ(Current(store), "5");
}

TEST_F(MessageStore, FailedSaveLeavesOldFile)
{
    const std::string old = Prefixed("old") + Prefixed("body") + Prefixed("date");
    WriteFile(file, old);
    CMessageStore store(file.string());
    store.Add("new", std::string(200000, 'n'), "date");

    // A file size limit stands in for a full disk: the write fails part way.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved = {};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool saved_ok = store.Save();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(ReadAll(file), old);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root))
        ++entries;
    EXPECT_EQ(entries, 1u) << "the temporary file was left behind";

    // A path that cannot be replaced: the folder's content is untouched.
    fs::path folder = root / "folder.msd";
    fs::create_directory(folder);
    WriteFile(folder / "inside", "keep");
    CMessageStore other(folder.string());
    other.Add("a", "b", "c");
    EXPECT_FALSE(other.Save());
    EXPECT_EQ(ReadAll(folder / "inside"), "keep");

    // A missing folder: nothing to write into.
    CMessageStore lost((root / "no" / "such" / "messages.msd").string());
    lost.Add("a", "b", "c");
    EXPECT_FALSE(lost.Save());
}

TEST_F(MessageStore, SaveThroughSymbolicLinkKeepsTheLink)
{
    // A relative link to a link, and a link whose target does not exist yet.
    fs::create_directory(root / "data");
    fs::path real = root / "data" / "real.msd";
    WriteFile(real, "");
    fs::create_symlink("data/real.msd", root / "middle.msd");
    fs::create_symlink("middle.msd", file);
    fs::path dangling = root / "dangling.msd";
    fs::create_symlink("data/later.msd", dangling);
    for (const fs::path& link : {file, dangling})
    {
        CMessageStore store(link.string());
        store.Add("s", "b", "d");
        ASSERT_TRUE(store.Save());
        EXPECT_TRUE(fs::is_symlink(link));
    }
    EXPECT_TRUE(fs::is_symlink(root / "middle.msd"));
    EXPECT_EQ(ReadAll(real), Prefixed("s") + Prefixed("b") + Prefixed("d"));
    EXPECT_EQ(ReadAll(root / "data" / "later.msd"), ReadAll(real));
}

// The saved file is the old one's: its mode and owner stay.
TEST_F(MessageStore, SaveKeepsModeAndOwner)
{
    WriteFile(file, "");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(chown(file.c_str(), 1234, 2345), 0) << "the tests run as root";
    CMessageStore store(file.string());
    store.Add("s", "b", "d");
    ASSERT_TRUE(store.Save());
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);

    // A new store is private to its user.
    fs::path fresh = root / "fresh.msd";
    CMessageStore other(fresh.string());
    other.Add("s", "b", "d");
    ASSERT_TRUE(other.Save());
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A store the user may write in a folder they may not (a shared program
// folder): written in place, under a lock on the store file itself.
TEST_F(MessageStore, WritableStoreInAFolderThatIsNotIsWrittenInPlace)
{
    constexpr uid_t NOBODY = 65534;
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    WriteFile(file, Prefixed("old") + Prefixed("b") + Prefixed("d"));
    ASSERT_EQ(chown(file.c_str(), NOBODY, NOBODY), 0) << "the tests run as root";
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
            _exit(2);
        CMessageStore store(file.string());
        store.Add("new", "body", "date");
        // Also the fetch's way: the lock file cannot be made beside the store.
        if (!store.Save() || !store.DeleteCurrentAndSave())
            _exit(1);
        store.Add("again", "body", "date");
        _exit(store.Save() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadAll(file), Prefixed("old") + Prefixed("b") + Prefixed("d") + Prefixed("again") +
                                 Prefixed("body") + Prefixed("date"));
}

// A FIFO named like the store is never opened for reading or written: the
// load does not wait for a writer and the save fails.
TEST_F(MessageStore, FifoNamedLikeTheStoreIsRefused)
{
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    CMessageStore store(file.string());
    EXPECT_TRUE(store.IsEmpty());
    store.Add("s", "b", "d");
    EXPECT_FALSE(store.Save());
    EXPECT_FALSE(store.DeleteCurrentAndSave());
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(MessageStore, LocatorPutsStoreInUserDataFolder)
{
    fs::path oldCwd = fs::current_path();
    fs::create_directory(root / "cwd");
    fs::current_path(root / "cwd");
    std::string xdg = (root / "data").string();
    setenv("XDG_DATA_HOME", xdg.c_str(), 1);

    DataFileLocator locator;
    locator.ProgramDirectory = (root / "prog").string() + "/";
    {
        CMessageStore store(locator);
        EXPECT_EQ(store.GetFilePath(), xdg + "/zerkon_vistel/messages.msd");
        store.Add("kept", "across", "restart");
        EXPECT_TRUE(store.Save());
    }
    {
        CMessageStore store(locator); // the next start finds it there
        EXPECT_EQ(Current(store), "kept");
    }
    WriteFile(root / "cwd" / "messages.msd", "");
    {
        CMessageStore store(locator); // a file in the current directory wins
        EXPECT_EQ(store.GetFilePath(), "messages.msd");
        EXPECT_TRUE(store.IsEmpty());
    }

    unsetenv("XDG_DATA_HOME");
    fs::current_path(oldCwd);
}

// The messages window deletes while another program may append: the deletion
// and the other program's message both reach the file.
TEST_F(MessageStore, DeleteCurrentAndSaveKeepsWhatAnotherProgramAppended)
{
    CMessageStore mine(file.string());
    mine.Add("A", "a", "1");
    mine.Add("B", "b", "2");
    mine.Add("C", "c", "3");
    ASSERT_TRUE(mine.Save());
    mine.MoveOlder(); // on B
    {
        CMessageStore other(file.string());
        other.Add("D", "d", "4");
        ASSERT_TRUE(other.Save());
    }
    EXPECT_TRUE(mine.DeleteCurrentAndSave());
    EXPECT_EQ(Current(mine), "C");
    CMessageStore reread(file.string());
    std::vector<std::string> subjects;
    for (size_t i = 0; i < reread.GetCount(); ++i)
    {
        subjects.insert(subjects.begin(), Current(reread));
        reread.MoveOlder();
    }
    EXPECT_EQ(subjects, (std::vector<std::string>{"A", "C", "D"}));

    // A message another program removed already: nothing more goes.
    CMessageStore stale(file.string()); // on D
    {
        CMessageStore other(file.string());
        other.DeleteCurrent();
        ASSERT_TRUE(other.Save());
    }
    EXPECT_TRUE(stale.DeleteCurrentAndSave());
    EXPECT_EQ(CMessageStore(file.string()).GetCount(), 2u);

    // A save that fails is reported.
    fs::path blocked = root / "plain-file";
    WriteFile(blocked, "x");
    CMessageStore unsaveable((blocked / "messages.msd").string());
    unsaveable.Add("E", "e", "5");
    EXPECT_FALSE(unsaveable.DeleteCurrentAndSave());
    EXPECT_TRUE(unsaveable.IsEmpty());
}
