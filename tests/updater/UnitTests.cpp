// The updater's plain logic: the version argument, the texts, what the dialog
// shows, the percentage, signatures and the single-instance lock.
#include "CArchiveExtractor.h"
#include "CDialogState.h"
#include "CDownloadWorker.h"
#include "CInstanceLock.h"
#include "CSignatureCheck.h"
#include "ResourceText.h"
#include "UpdateVersion.h"
#include "UpdaterDefs.h"
#include "UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

// Only three dot-separated decimal integers pass, with an optional leading minus and no leading
// zeros, plus sign, spaces or extra parts. Each accepted text must also format back to itself.
TEST(ParseVersion, OnlyTheCanonicalFormPasses)
{
    struct Case
    {
        const char* text;
        bool ok;
        int32_t major, minor, patch;
    };
    const Case cases[] = {
        {"5.1.12", true, 5, 1, 12},
        {"0.0.0", true, 0, 0, 0},
        {"-1.0.0", true, -1, 0, 0},
        {"2147483647.-2147483648.7", true, 2147483647, -2147483647 - 1, 7},
        {"5.1", false, 0, 0, 0},
        {"5", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"5.1.12.3", false, 0, 0, 0},
        {"05.1.12", false, 0, 0, 0},
        {"5.01.12", false, 0, 0, 0},
        {" 5.1.12", false, 0, 0, 0},
        {"5.1.12 ", false, 0, 0, 0},
        {"+5.1.12", false, 0, 0, 0},
        {"5..12", false, 0, 0, 0},
        {"a.b.c", false, 0, 0, 0},
        {"-0.0.0", false, 0, 0, 0},
        {"2147483648.0.0", false, 0, 0, 0}, // clamped to 2147483647, so not the same text
        {"5.1.12x", false, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        UpdateVersion v;
        // The return value and the Valid flag must both match the expected outcome, rejected texts
        // included.
        EXPECT_EQ(ParseVersion(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v.Valid, c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(v.Major, c.major);
            EXPECT_EQ(v.Minor, c.minor);
            EXPECT_EQ(v.Patch, c.patch);
            EXPECT_EQ(FormatVersion(v), c.text);
        }
    }
    UpdateVersion nul;
    // A seven-character string whose last character is NUL must be rejected, so the parser has to
    // read the full std::string length rather than stop at the terminator.
    EXPECT_FALSE(ParseVersion(std::string("5.1.12\0", 7), nul));
}

// GetResourceText answers only ids 130 to 145. Outside that range it gives empty text, even where
// LoadResourceString finds a string.
TEST(ResourceText, TableTextsAndTheCacheOfOneHundredThirtyToOneHundredFortyFive)
{
    const std::pair<int, const char*> texts[] = {
        {130, "This application should only be run from Zerkon Vistel"},
        {131, "Zerkon Vistel Update"},
        {132, "Couldn't connect to"},
        {135, "Error reading configuration from system registry"},
        {136, "Connecting to"},
        {137, "Cancel"},
        {139, "Download error!"},
        {140, "Error while creating local copy of update!"},
        {141, "Proceed"},
        {142, "Downloading update..."},
        {143, "Unpacking update..."},
        {144, "Server returned error ="},
        {145, "Getting update file..."},
    };
    for (const auto& [id, text] : texts)
        EXPECT_EQ(GetResourceText(id), text) << id;
    // The table holds 146, the cache does not: an empty text.
    EXPECT_FALSE(LoadResourceString(146).empty());
    // Asked twice, so a repeated lookup of an uncached id must still come back empty.
    EXPECT_EQ(GetResourceText(146), "");
    EXPECT_EQ(GetResourceText(146), "");
    // 129 lies just below the cached range.
    EXPECT_EQ(GetResourceText(129), "");
}

TEST(DialogState, FollowsTheNotifications)
{
    CDialogState s;
    // Open builds the connecting text from the server name and appends three dots.
    s.Open("billing.example");
    EXPECT_EQ(s.statusText, "Connecting to billing.example...");
    EXPECT_EQ(s.buttonText, "Cancel");
    EXPECT_TRUE(s.buttonEnabled);
    EXPECT_FALSE(s.progressVisible);

    // One notification and what must follow from it: the status text, the state, progress bar
    // visibility, and whether OnUpdateProgress returns true to ask for a restart.
    struct Step
    {
        int64_t wParam, lParam;
        const char* status;
        CDialogState::EState state;
        bool progress;
        bool restart;
    };
    using S = CDialogState::EState;
    // RECEIVED with 3 << 20 = 3145728 bytes shows "3.0 MB" and stays in Downloading. DONE keeps
    // the unpacking text, moves to Restarting and returns true.
    const Step steps[] = {
        {UPD_PROGRESS_REQUESTING, 0, "Getting update file...", S::Requesting, false, false},
        {UPD_PROGRESS_DOWNLOADING, 0, "Downloading update... 0%", S::Downloading, true, false},
        {UPD_PROGRESS_DOWNLOADING, 37, "Downloading update... 37%", S::Downloading, true, false},
        {UPD_PROGRESS_RECEIVED, 3 << 20, "Downloading update... 3.0 MB", S::Downloading, true,
         false},
        {UPD_PROGRESS_UNPACKING, 0, "Unpacking update...", S::Unpacking, false, false},
        {UPD_PROGRESS_DONE, 0, "Unpacking update...", S::Restarting, false, true},
    };
    for (const auto& step : steps)
    {
        EXPECT_EQ(s.OnUpdateProgress(step.wParam, step.lParam), step.restart);
        EXPECT_EQ(s.statusText, step.status);
        EXPECT_EQ(s.state, step.state);
        EXPECT_EQ(s.progressVisible, step.progress);
        EXPECT_EQ(s.buttonText, "Cancel");
        // The Cancel button stays enabled in every state except Unpacking and Restarting.
        EXPECT_EQ(s.buttonEnabled, step.state != S::Unpacking && step.state != S::Restarting);
    }
    // The RECEIVED step does not overwrite progressValue, so it keeps the last percentage, 37.
    EXPECT_EQ(s.progressValue, 37);
    EXPECT_FALSE(s.CanEscape());
    // Any other value restarts the client too.
    CDialogState other;
    // A fresh state given an unknown progress code, 9, also returns true.
    EXPECT_TRUE(other.OnUpdateProgress(9, 0));
}

TEST(DialogState, FailureTexts)
{
    struct Case
    {
        int64_t wParam, lParam;
        const char* status;
    };
    // Each case starts mid-download at 12%. A 404 status arrives in wParam with the error kind in
    // lParam.
    const Case cases[] = {
        {0, UPD_ERR_CONNECT, "Couldn't connect to 127.0.0.9"},
        {404, UPD_ERR_STATUS, "Server returned error = 404"},
        {0, UPD_ERR_LOCAL_FILE, "Error while creating local copy of update!"},
        {0, UPD_ERR_DOWNLOAD, "Download error!"},
        {0, 3, "Downloading update... 12%"}, // unknown: the status line stays
    };
    for (const auto& c : cases)
    {
        CDialogState s;
        s.Open("127.0.0.9");
        s.OnUpdateProgress(UPD_PROGRESS_DOWNLOADING, 12);
        // Any error moves to Failed and offers Proceed. Only known kinds replace the status line.
        s.OnUpdateError(c.wParam, c.lParam);
        EXPECT_EQ(s.statusText, c.status);
        EXPECT_EQ(s.buttonText, "Proceed");
        EXPECT_TRUE(s.buttonEnabled);
        EXPECT_EQ(s.state, CDialogState::EState::Failed);
        EXPECT_TRUE(s.CanEscape());
    }
}

TEST(DialogState, AmountsWithoutALength)
{
    EXPECT_EQ(CDialogState::FormatAmount(0), "0 KB");
    // 5000 / 1024 is 4.88, shown as 4, so the kilobyte figure is not rounded up.
    EXPECT_EQ(CDialogState::FormatAmount(5000), "4 KB");
    EXPECT_EQ(CDialogState::FormatAmount(1536 * 1024), "1.5 MB");
}

// Percent truncates toward zero and treats a zero length, or a total past the length, as 100.
TEST(Percent, SixtyFourBitSizes)
{
    struct Case
    {
        uint64_t total, length;
        int64_t percent;
    };
    // big is 5368721465, which is odd, so big / 2 falls just under half and gives 49.
    const uint64_t big = (5ull << 30) + 12345; // over 4 GiB
    // At 42949673, a product of total times 100 would pass 2^32. At UINT64_MAX - 1 it would pass
    // 2^64. The expected 99 and 100 therefore need a computation that does not wrap.
    const Case cases[] = {
        {0, 32768, 0},
        {16384, 32768, 50},
        {32768, 32768, 100},
        {1, 3, 33},
        {big / 2, big, 49},
        {big - 1, big, 99},
        {big, big, 100},
        {42949673, 42949673, 100},
        {42949672, 42949673, 99},
        {UINT64_MAX - 1, UINT64_MAX, 99},
        {10, 0, 100},
        {200, 100, 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CDownloadWorker::Percent(c.total, c.length), c.percent)
            << c.total << "/" << c.length;
}

TEST(Signature, Ed25519OfAFile)
{
    ASSERT_GE(sodium_init(), 0);
    const std::string dir = MakeTempDir("sig");
    const std::string file = dir + "/a.zip";
    WriteFile(file, std::string(100000, 'z'));
    // A fresh random key pair on each run, so no key material is stored in the test.
    std::vector<uint8_t> pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(pk.data(), sk.data());
    std::vector<uint8_t> sig;
    ASSERT_TRUE(CSignatureCheck::SignFile(file, sk, sig));
    EXPECT_TRUE(CSignatureCheck::VerifyFile(file, sig, pk));
    std::vector<uint8_t> bad = sig;
    // Flipping one bit of the signature must make verification fail.
    bad[10] ^= 1;
    EXPECT_FALSE(CSignatureCheck::VerifyFile(file, bad, pk));
    EXPECT_FALSE(
        CSignatureCheck::VerifyFile(file, std::vector<uint8_t>(sig.begin(), sig.end() - 1), pk));
    // The same size with different content invalidates the old signature.
    WriteFile(file, std::string(100000, 'y'));
    EXPECT_FALSE(CSignatureCheck::VerifyFile(file, sig, pk));
    EXPECT_FALSE(CSignatureCheck::VerifyFile(dir + "/missing.zip", sig, pk));
    std::vector<uint8_t> bytes;
    // Each pair of hex digits becomes one byte, so an odd length or a non-hex digit is rejected.
    EXPECT_TRUE(CSignatureCheck::ParseHex("00ff10", bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 255, 16}));
    EXPECT_FALSE(CSignatureCheck::ParseHex("0g", bytes));
    EXPECT_FALSE(CSignatureCheck::ParseHex("abc", bytes));
    RemoveTree(dir);
}

TEST(InstanceLock, HeldByAnotherProcessUntilItEnds)
{
    const std::string dir = MakeTempDir("lock");
    const std::string path = dir + "/VistelMutex";
    // ready carries the child's acquire result to the parent. go tells the child when to exit,
    // keeping the lock held while the parent probes.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0)
    {
        CInstanceLock held(path);
        // The child reports 'y' only if it got the lock first, since the parent waits on ready
        // before trying.
        char c = held.TryAcquire() ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(go[0], &c, 1);
        _exit(0); // the kernel releases the lock with the process
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    CInstanceLock lock(path);
    EXPECT_FALSE(lock.TryAcquire());
    EXPECT_FALSE(lock.IsHeld());
    (void)!write(go[1], "x", 1);
    int status = 0;
    // Waiting for the child guarantees its lock is gone before the parent tries again.
    waitpid(child, &status, 0);
    EXPECT_TRUE(lock.TryAcquire());
    EXPECT_TRUE(lock.IsHeld());
    // A second holder in the same process is refused too: the lock belongs to
    // the open file, not the process.
    CInstanceLock second(path);
    EXPECT_FALSE(second.TryAcquire());
    lock.Release();
    EXPECT_FALSE(lock.IsHeld());
    // After Release, a different object on the same path can take the lock.
    EXPECT_TRUE(second.TryAcquire());
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
    RemoveTree(dir);
}

TEST(InstanceLock, DefaultPathInTheRuntimeFolder)
{
    const std::string dir = MakeTempDir("rt");
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    // With XDG_RUNTIME_DIR pointing at an existing folder, the lock file sits directly inside it.
    EXPECT_EQ(CInstanceLock::DefaultPath(), dir + "/VistelMutex");
    setenv("XDG_RUNTIME_DIR", (dir + "/missing").c_str(), 1);
    // For a folder that does not exist, DefaultPath must fall back to a path outside dir.
    EXPECT_EQ(CInstanceLock::DefaultPath().find(dir), std::string::npos);
    // Leaves the variable unset for any later tests in the process.
    unsetenv("XDG_RUNTIME_DIR");
    RemoveTree(dir);
}
