// Unpacking untrusted archives: all or nothing, never outside the folder.
#include "CArchiveExtractor.h"
#include "CInstallJournal.h"
#include "UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
class Extractor : public ::testing::Test
{
protected:
    std::string root; // holds only the program folder
    std::string prog;

    void SetUp() override
    {
        root = MakeTempDir("extract");
        prog = root + "/prog";
        mkdir(prog.c_str(), 0755);
        WriteFile(prog + "/zerkon_vistel", "old client\n", 0755);
        WriteFile(prog + "/language_eng.msd", "old strings\n", 0644);
        mkdir((prog + "/sub").c_str(), 0755);
        WriteFile(prog + "/sub/data.txt", "old data\n", 0600);
    }
    void TearDown() override { RemoveTree(root); }

    // Writes the archive into root, beside the program folder rather than in it, runs a fresh
    // extractor on prog with the given limits, keeps its error text and deletes the archive again,
    // so a listing of root afterwards shows only what the extractor left.
    bool Extract(const std::string& archive, ArchiveLimits limits = ArchiveLimits())
    {
        const std::string path = root + "/update.zip";
        WriteFile(path, archive);
        CArchiveExtractor extractor(prog, limits);
        const bool ok = extractor.Extract(path);
        lastError = extractor.GetError();
        unlink(path.c_str());
        return ok;
    }
    std::string lastError;
};

// lstat gives a symlink's own mode rather than its target's; masking with 07777 keeps the set-id
// and sticky bits along with the permissions, and a path lstat cannot read gives 0 from the zeroed
// struct.
unsigned Mode(const std::string& path)
{
    struct stat st
    {
    };
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A fixed seed gives the same bytes on every run; each char is the low byte of one mt19937 output,
// so the data hardly compresses and an archive stays about as large as its content.
std::string Noise(size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

using E = ZipEntry::EType;
} // namespace

TEST_F(Extractor, ReplacesFilesKeepsPermissionBitsButNeverSetId)
{
    // "./sub//data.txt" must land on sub/data.txt, the 06755 entry checks the set-id bits, and the
    // link "current" points at a file the same archive replaces.
    const std::string archive = BuildZip({
        {"zerkon_vistel", "new client\n", 0755},
        {"plugins/", "", 0755, E::Directory},
        {"plugins/tool", "tool\n", 06755},
        {"./sub//data.txt", "new data\n", 0640},
        {"current", "", 0777, E::Symlink, "zerkon_vistel"},
    });
    ASSERT_TRUE(Extract(archive)) << lastError;
    EXPECT_EQ(ReadFile(prog + "/zerkon_vistel"), "new client\n");
    EXPECT_EQ(Mode(prog + "/zerkon_vistel"), 0755u);
    EXPECT_EQ(ReadFile(prog + "/plugins/tool"), "tool\n");
    EXPECT_EQ(Mode(prog + "/plugins/tool"), 0755u); // set-user-id and set-group-id dropped
    EXPECT_EQ(ReadFile(prog + "/sub/data.txt"), "new data\n");
    EXPECT_EQ(Mode(prog + "/sub/data.txt"), 0640u);
    // ReadFile goes through the link, so reading the new client text shows the link was made and
    // resolves inside the folder.
    EXPECT_EQ(ReadFile(prog + "/current"), "new client\n");
    // A file the archive does not name keeps its old content.
    EXPECT_EQ(ReadFile(prog + "/language_eng.msd"), "old strings\n");
    // Nothing of the staging or the backup is left.
    EXPECT_EQ(ListFolder(prog), (std::vector<std::string>{"current", "language_eng.msd", "plugins",
                                                          "sub", "zerkon_vistel"}));
    EXPECT_EQ(ListFolder(root), std::vector<std::string>{"prog"});
}

TEST_F(Extractor, ReplacesARunningProgram)
{
    // The test's own executable stands for the updater: copied into the
    // folder, started, and replaced while it runs.
    const std::string self = prog + "/updater";
    WriteFile(self, ReadFile("/proc/self/exe"), 0755);
    const pid_t child = fork();
    if (child == 0)
    {
        // The child runs the copied binary with a filter that selects only None.Sleep, so the copy
        // is running for about 300 ms while Extract replaces its file; _exit(127) ends the child
        // if execl fails.
        execl(self.c_str(), self.c_str(), "--gtest_filter=None.Sleep", nullptr);
        _exit(127);
    }
    ASSERT_TRUE(Extract(BuildZip({{"updater", "new updater\n", 0755}}))) << lastError;
    EXPECT_EQ(ReadFile(self), "new updater\n");
    int status = 0;
    // Reaps the child; its status is not checked.
    waitpid(child, &status, 0);
}

struct HostileCase
{
    const char* name;
    // A function rather than a string, so AbsolutePath reads ZV_ABSOLUTE_TARGET only when the test
    // calls it, after the setenv in the test body.
    std::function<std::string()> archive;
    ArchiveLimits limits;
    // Searched for as a substring of the extractor's error text.
    const char* reason; // part of the reported failure
};

class HostileArchive : public Extractor, public ::testing::WithParamInterface<HostileCase>
{
};

TEST_P(HostileArchive, LeavesTheFolderAsItWasAndWritesNothingOutside)
{
    const std::string before = TreeDigest(prog);
    // The process id makes the outside target unique per test run; the test then checks it was
    // never created.
    const std::string absolute = "/tmp/zv_upd_absolute_" + std::to_string(getpid());
    setenv("ZV_ABSOLUTE_TARGET", absolute.c_str(), 1);
    EXPECT_FALSE(Extract(GetParam().archive(), GetParam().limits));
    EXPECT_NE(lastError.find(GetParam().reason), std::string::npos) << lastError;
    // The digest taken before must match, so even the harmless first entry must have been undone.
    EXPECT_EQ(TreeDigest(prog), before);
    EXPECT_EQ(ListFolder(root), std::vector<std::string>{"prog"});
    EXPECT_FALSE(Exists(absolute));
    EXPECT_FALSE(Exists("/tmp/evil.txt"));
}

namespace
{
// A first, harmless entry in every case: a partly applied archive would show.
ZipEntry Harmless()
{
    return {"zerkon_vistel", "new client\n", 0755};
}

std::string Damaged()
{
    const std::string content(40000, 'A');
    std::string zip = BuildZip({Harmless(), {"payload.bin", content, 0644}}, true);
    // The payload is stored uncompressed, so the first run of 64 'A's is where its data starts,
    // and 1000 bytes further is still inside the 40000-byte run.
    const size_t at = zip.find(std::string(64, 'A'));
    zip[at + 1000] = 'B'; // the stored data no longer matches its CRC
    return zip;
}

std::string Truncated()
{
    // Noise makes the payload most of the archive, so halving its size cuts through the stored
    // data and drops the central directory at the end.
    std::string zip = BuildZip({Harmless(), {"payload.bin", Noise(50000, 1), 0644}});
    zip.resize(zip.size() / 2);
    return zip;
}

// Zip keeps an entry's mode in the central directory's external attributes
// (mode << 16); a writer cannot be asked for a device, so the attributes of a
// plain file are changed to a character device's.
std::string Device()
{
    std::string zip = BuildZip({Harmless(), {"console", "", 0644}});
    const std::string plain("\x00\x00\xa4\x81", 4); // 0100644, little-endian, high half
    // rfind takes the last match because the central directory comes after all file data; the
    // harmless 0755 entry's bytes end in ed 81 and cannot match.
    const size_t at = zip.rfind(plain);
    if (at != std::string::npos)
        zip[at + 3] = '\x21'; // 0020644: S_IFCHR
    return zip;
}

// Starts from the default limits and changes only the entry count and the total unpacked size.
ArchiveLimits Small(uint64_t entries, uint64_t total)
{
    ArchiveLimits l;
    l.maxEntries = entries;
    l.maxTotalSize = total;
    return l;
}

const HostileCase HOSTILE_CASES[] = {
    {"ZipSlip",
     [] {
         return BuildZip({Harmless(), {"../evil.txt", "pwned"}});
     },
     {},
     "leaves the folder"},
    {"ZipSlipDeeper",
     [] {
         return BuildZip({Harmless(), {"sub/../../evil.txt", "pwned"}});
     },
     {},
     "leaves the folder"},
    {"AbsolutePath",
     [] {
         return BuildZip({Harmless(), {getenv("ZV_ABSOLUTE_TARGET"), "pwned"}});
     },
     {},
     "leaves the folder"},
    {"SymlinkOut",
     []
     {
         // The link to ".." is refused itself, before any file could be written through it.
         return BuildZip(
             {Harmless(), {"link", "", 0777, E::Symlink, ".."}, {"link/evil.txt", "pwned"}});
     },
     {},
     "link leaves"},
    {"SymlinkAbsolute",
     []
     {
         return BuildZip(
             {Harmless(), {"tmp", "", 0777, E::Symlink, "/tmp"}, {"tmp/evil.txt", "pwned"}});
     },
     {},
     "link leaves"},
    {"SymlinkThenFileThroughIt",
     [] {
         // The link's target sub lies inside the folder, yet a file written through the link is
         // refused with "not a folder".
         return BuildZip(
             {Harmless(), {"dir", "", 0777, E::Symlink, "sub"}, {"dir/data.txt", "pwned"}});
     },
     {},
     "not a folder"},

    // A zip cannot hold a hard link (libarchive writes one as an empty plain
    // file); an archive of another kind that does is refused as a whole.
    {"HardlinkOutTar",
     [] {
         return BuildTar({Harmless(), {"passwd", "", 0644, E::Hardlink, "/etc/passwd"}});
     },
     {},
     "cannot open the archive"},
    {"RatioBomb",
     [] {
         // 20u << 20 is 20,971,520 zero bytes, which compress to a tiny entry, so only the
         // size-to-compressed ratio can catch it.
         return BuildZip({Harmless(), {"bomb.bin", std::string(20u << 20, '\0'), 0644}});
     },
     {},
     "ratio"},
    {"TotalSizeCap",
     []
     {
         // Each 600 KiB file (614,400 bytes) is under the 1 MiB cap of 1,048,576 bytes, but
         // together they make 1,228,800, so only the running total trips it.
         return BuildZip({Harmless(),
                          {"a.bin", Noise(600 << 10, 2), 0644},
                          {"b.bin", Noise(600 << 10, 3), 0644}});
     },
     Small(UPD_MAX_ENTRIES, 1 << 20), "too large"},
    {"EntryCountCap",
     []
     {
         // Harmless plus ten files make 11 entries against a cap of 5.
         std::vector<ZipEntry> many{Harmless()};
         for (int i = 0; i < 10; ++i)
             many.push_back({"f" + std::to_string(i), "x"});
         return BuildZip(many);
     },
     Small(5, UPD_MAX_TOTAL_SIZE), "too many"},
    {"DeviceFile", Device, {}, "neither file, folder nor link"},
    {"DamagedEntry", Damaged, {}, "damaged"},
    {"TruncatedArchive", Truncated, {}, "damaged"},
    {"NotAZip", [] { return std::string("this is no archive at all"); }, {}, "cannot open"},
    {"FileWhereAFolderIs",
     // The first entry is already in place when the second fails: it is put back.
     [] {
         // sub already exists as a folder, so the third entry fails after zerkon_vistel and
         // language_eng.msd were both replaced.
         return BuildZip({Harmless(), {"language_eng.msd", "new"}, {"sub", "file"}});
     },
     {},
     "folder is in the way"},
};
} // namespace

INSTANTIATE_TEST_SUITE_P(Extractor, HostileArchive, ::testing::ValuesIn(HOSTILE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractorPaths, NormaliseAndLinkTargets)
{
    struct Case
    {
        const char* path;
        bool ok;
        const char* normal;
    };
    // "..." is an ordinary name, not a parent step; a backslash path is refused as a whole, and ""
    // and "./" normalise to nothing and fail.
    const Case cases[] = {
        {"a/b", true, "a/b"},    {"./a//b/", true, "a/b"}, {"a/./b", true, "a/b"},
        {"..", false, ""},       {"a/../b", false, ""},    {"/etc/passwd", false, ""},
        {"a\\..\\b", false, ""}, {"", false, ""},          {"./", false, ""},
        {"...", true, "..."},
    };
    for (const auto& c : cases)
    {
        std::string normal;
        EXPECT_EQ(CArchiveExtractor::NormalisePath(c.path, normal), c.ok) << c.path;
        if (c.ok)
        {
            EXPECT_EQ(normal, c.normal) << c.path;
        }
    }
    EXPECT_TRUE(CArchiveExtractor::LinkStaysInside("current", "zerkon_vistel"));
    EXPECT_TRUE(CArchiveExtractor::LinkStaysInside("a/b", "c/d"));
    // Refused even though, seen from folder a, "../c" would land on c inside the folder.
    EXPECT_FALSE(CArchiveExtractor::LinkStaysInside("a/b", "../c"));
    EXPECT_FALSE(CArchiveExtractor::LinkStaysInside("a", "/etc"));
    EXPECT_FALSE(CArchiveExtractor::LinkStaysInside("a", ""));
}

// Every point at which a crash can stop the moves: each of the two renames of
// every entry (move aside, move in) done or not, in order. Recover must bring
// back exactly the old folder from each.
TEST_F(Extractor, RecoverUndoesTheMovesFromEveryPointACrashCanLeave)
{
    const std::string before = TreeDigest(prog);
    CInstallJournal plan(prog);
    // replaces is true for the two files that exist and false for the two new ones; plugins is a
    // folder the install creates.
    plan.newFolders = {"plugins"};
    plan.moves = {{"zerkon_vistel", true},
                  {"sub/data.txt", true},
                  {"readme.txt", false},
                  {"plugins/tool", false}};
    // The loop runs 9 rounds, done from 0 to 8, but the moves take 2 + 2 + 1 + 1 = 6 renames, so
    // rounds 6 to 8 all leave every move done.
    for (size_t done = 0; done <= 2 * plan.moves.size(); ++done)
    {
        CInstallJournal journal = plan;
        // Fresh staging and backup names each round; the digest check after the round shows
        // Recover removed them.
        journal.staging = ".zv-staging-t" + std::to_string(done);
        journal.backup = ".zv-backup-t" + std::to_string(done);
        for (const auto& d : {journal.staging, journal.staging + "/sub",
                              journal.staging + "/plugins", journal.backup})
            ASSERT_EQ(mkdir((prog + "/" + d).c_str(), 0700), 0);
        for (size_t i = 0; i < journal.moves.size(); ++i)
            WriteFile(journal.Staged(i), "new " + std::to_string(i) + "\n", 0755);
        // The journal exists before the first rename, as it would after a crash at any step.
        ASSERT_TRUE(journal.Write());
        // The new folder is in place before the moves, and Recover must remove it because it is
        // listed in newFolders.
        ASSERT_EQ(mkdir((prog + "/plugins").c_str(), 0755), 0);
        size_t step = 0;
        // Worked trace, done = 3: zerkon_vistel is moved aside (1) and the staged copy moved in
        // (2), then sub/data.txt is moved aside (3) and the break stops before its copy moves in.
        for (size_t i = 0; i < journal.moves.size() && step < done; ++i)
        {
            if (journal.moves[i].replaces)
            {
                ASSERT_EQ(rename(journal.Dest(i).c_str(), journal.Saved(i).c_str()), 0);
                if (++step == done)
                    break;
            }
            // A new file has no old one, so it takes a single rename.
            ASSERT_EQ(rename(journal.Staged(i).c_str(), journal.Dest(i).c_str()), 0);
            ++step;
        }
        ASSERT_TRUE(CArchiveExtractor::Recover(prog)) << done;
        EXPECT_EQ(TreeDigest(prog), before) << "after " << done << " renames";
    }
}

TEST_F(Extractor, AJournalThatIsNotOursIsLeftAlone)
{
    const std::string before = TreeDigest(prog);
    // Empty text, an absolute staging path, a move naming "..", a name whose length field does not
    // fit it, and a journal without its end line; each must make Recover return false and touch
    // nothing.
    const char* journals[] = {
        "",
        "zerkon_vistel install journal 1\nS 12:/etc/passwd\n",
        "zerkon_vistel install journal 1\nS 15:.zv-staging-ab\nB 14:.zv-backup-ab\n"
        "M 1 13:../etc/passwd\nE\n",
        "zerkon_vistel install journal 1\nS 15:.zv-staging-ab\nB 14:.zv-backup-ab\n"
        "M 1 99:zerkon_vistel\nE\n",
        "zerkon_vistel install journal 1\nS 15:.zv-staging-ab\nB 14:.zv-backup-ab\n"
        "M 1 13:zerkon_vistel\n", // no end: not written whole
    };
    for (const char* text : journals)
    {
        WriteFile(prog + "/.zv-journal", text, 0600);
        EXPECT_FALSE(CArchiveExtractor::Recover(prog)) << text;
        // Removed before the digest is compared, so each case starts from the same folder.
        unlink((prog + "/.zv-journal").c_str());
        EXPECT_EQ(TreeDigest(prog), before) << text;
    }
}

TEST(ExtractorProgram, IsExecutableFile)
{
    const std::string dir = MakeTempDir("exec");
    struct Case
    {
        const char* name;
        const char* data;
        unsigned mode;
        bool ok;
    };
    // 0654 has group but not owner execute and is refused, while 0700 with owner execute only is
    // accepted; text without a script or ELF start is refused even with 0755.
    const Case cases[] = {
        {"script", "#!/bin/sh\n", 0755, true},
        {"elf",
         "\x7f"
         "ELF\x02\x01",
         0700, true},
        {"noexec", "#!/bin/sh\n", 0644, false},
        {"groupexec", "#!/bin/sh\n", 0654, false},
        {"text", "hello\n", 0755, false},
        {"empty", "", 0755, false},
    };
    for (const auto& c : cases)
    {
        WriteFile(dir + "/" + c.name, c.data, c.mode);
        EXPECT_EQ(CArchiveExtractor::IsExecutableFile(dir + "/" + c.name), c.ok) << c.name;
    }
    ASSERT_EQ(symlink("script", (dir + "/link").c_str()), 0);
    // A link is refused even when its target, script, is accepted.
    EXPECT_FALSE(CArchiveExtractor::IsExecutableFile(dir + "/link"));
    EXPECT_FALSE(CArchiveExtractor::IsExecutableFile(dir));
    EXPECT_FALSE(CArchiveExtractor::IsExecutableFile(dir + "/missing"));
    RemoveTree(dir);
}

// Started by ReplacesARunningProgram: a program that runs for a moment.
TEST(None, Sleep)
{
    // Long enough to keep the copied binary running while ReplacesARunningProgram replaces it.
    usleep(300000);
}
