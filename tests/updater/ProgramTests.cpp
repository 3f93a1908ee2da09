// The real updater program, started as the client starts it: in a scratch
// program folder as its current folder, with the settings and the runtime
// folder of a scratch user, offscreen, against the test server on port 80 of
// 127.0.0.N. A stand-in client script records its start and whether the lock
// was free by then.
#include "CInstanceLock.h"
#include "CSignatureCheck.h"
#include "UpdaterTestSupport.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace
{
constexpr const char* ARCHIVE = "zerkon_vistel-5.1.12.zip";

std::string StandIn(const std::string& version)
{
    return "#!/bin/sh\n"
           "if flock -n \"$XDG_RUNTIME_DIR/VistelMutex\" true; then lock=free; else lock=held; fi\n"
           "echo \"" +
           version + " $lock $#\" > started.txt\n";
}

class Program : public ::testing::Test
{
protected:
    std::string root, prog, run, config;
    pid_t pid = -1;
    int exitStatus = -1;
    // The program's umask and extra environment (the test hooks).
    mode_t childUmask = 022;
    std::vector<std::pair<std::string, std::string>> env;

    void SetUp() override
    {
        root = MakeTempDir("program");
        prog = root + "/prog";
        run = root + "/run";
        config = root + "/config";
        for (const auto& d : {prog, run, config, config + "/Korvan"})
            mkdir(d.c_str(), 0700);
        WriteFile(prog + "/zerkon_vistel", StandIn("old"), 0755);
        WriteFile(prog + "/language_eng.msd", "old strings\n");
        WriteFile(prog + "/updater", ReadFile(ZV_UPDATER_PATH), 0755);
    }
    void TearDown() override
    {
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        RemoveTree(root);
    }
    // What the updater (and the client after it) wrote to standard error.
    std::string Errors() const { return ReadFile(root + "/stderr.txt"); }
    void SetAddress(const std::string& address)
    {
        WriteFile(config + "/Korvan/zerkon_vistel.conf", "[Network]\nAddress=" + address + "\n");
    }
    std::string NewVersion()
    {
        return BuildZip({{"zerkon_vistel", StandIn("new"), 0755},
                         {"language_eng.msd", "new strings\n"},
                         {"updater", "new updater\n", 0755}});
    }
    void Start(const std::vector<std::string>& args)
    {
        pid = fork();
        if (pid == 0)
        {
            if (chdir(prog.c_str()) != 0)
                _exit(126);
            setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("ZV_TEST_STATE_FILE", (root + "/state.txt").c_str(), 1);
            for (const auto& [name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
            umask(childUmask);
            // Sanitizer builds: Qt's own threads and hand-offs through its
            // event queue are not judged, the updater's code is; its reports
            // land in a file the test reads.
            setenv("TSAN_OPTIONS",
                   "ignore_noninstrumented_modules=1 suppressions=" ZV_TSAN_QT_SUPPRESSIONS, 1);
            const std::string errors = root + "/stderr.txt";
            if (freopen(errors.c_str(), "w", stderr) == nullptr)
                _exit(125);
            std::vector<char*> argv{const_cast<char*>("updater")};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv("./updater", argv.data());
            _exit(127);
        }
    }
    // Waits for the updater (then the client in its place) to end.
    bool WaitForExit(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end)
        {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
            {
                pid = -1;
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The dialog's status line, button text and "enabled"/"disabled", as the
    // program last showed them.
    std::string State() const { return ReadFile(root + "/state.txt"); }
    static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done())
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Names in the program folder that belong to the updater's work.
    std::vector<std::string> WorkNames() const
    {
        std::vector<std::string> names;
        for (const auto& n : ListFolder(prog))
        {
            if (n.rfind(".zv-", 0) == 0)
                names.push_back(n);
        }
        return names;
    }
    bool HasWorkName(const std::string& prefix) const
    {
        for (const auto& n : WorkNames())
        {
            if (n.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }
    static bool CatchesSignal(pid_t process, int signal)
    {
        std::ifstream status("/proc/" + std::to_string(process) + "/status");
        std::string line;
        while (std::getline(status, line))
        {
            if (line.rfind("SigCgt:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u;
        }
        return false;
    }
    // Whether the process holds an flock on the file (/proc/locks).
    static bool HoldsLock(pid_t holder, const std::string& path)
    {
        struct stat st
        {
        };
        if (stat(path.c_str(), &st) != 0)
            return false;
        std::ifstream locks("/proc/locks");
        std::string line;
        const std::string inode = ":" + std::to_string(st.st_ino) + " ";
        while (std::getline(locks, line))
        {
            std::istringstream in(line);
            std::string id, kind, advisory, mode, owner;
            in >> id >> kind >> advisory >> mode >> owner;
            if (kind == "FLOCK" && owner == std::to_string(holder) &&
                line.find(inode) != std::string::npos)
                return true;
        }
        return false;
    }
};
} // namespace

TEST_F(Program, UpdatesTheFolderAndRestartsTheClientWithTheLockFree)
{
    CTestServer server(json{{"accounts", json::array()}}, HttpOn(102));
    WriteFile(server.HttpRoot() + "/" + ARCHIVE, NewVersion());
    SetAddress("127.0.0.102");
    Start({"5.1.12"});
    // The steps' pauses add up to 3.7 s.
    ASSERT_TRUE(WaitForExit(30s));
    EXPECT_EQ(ReadFile(prog + "/started.txt"), "new free 0\n");
    EXPECT_EQ(ReadFile(prog + "/language_eng.msd"), "new strings\n");
    // The updater's own file was replaced while it ran.
    EXPECT_EQ(ReadFile(prog + "/updater"), "new updater\n");
    EXPECT_EQ(ListFolder(prog), (std::vector<std::string>{"language_eng.msd", "started.txt",
                                                          "updater", "zerkon_vistel"}));
    ASSERT_EQ(server.Events("http").size(), 1u);
    EXPECT_EQ(Errors().find("Sanitizer"), std::string::npos) << Errors();
}

TEST_F(Program, WaitsForTheLockAndGoesOnWithinAboutOneRound)
{
    CTestServer server(json{{"accounts", json::array()}}, HttpOn(103));
    WriteFile(server.HttpRoot() + "/" + ARCHIVE, NewVersion());
    SetAddress("127.0.0.103");
    CInstanceLock client(run + "/VistelMutex");
    ASSERT_TRUE(client.TryAcquire());
    Start({"5.1.12"});
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(HoldsLock(pid, run + "/VistelMutex"));
    EXPECT_TRUE(server.Events("http").empty());
    EXPECT_FALSE(Exists(prog + "/started.txt"));

    client.Release();
    const auto released = std::chrono::steady_clock::now();
    while (!HoldsLock(pid, run + "/VistelMutex") &&
           std::chrono::steady_clock::now() - released < 5s)
        std::this_thread::sleep_for(1ms);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - released);
    // One round of 100 ms, and the scheduling of a busy machine.
    EXPECT_LE(waited.count(), 150) << waited.count() << " ms";
    ASSERT_TRUE(WaitForExit(30s));
    EXPECT_EQ(ReadFile(prog + "/started.txt"), "new free 0\n");
    EXPECT_EQ(Errors().find("Sanitizer"), std::string::npos) << Errors();
}

namespace
{
// The secret half of the key the signed program was built with.
std::vector<uint8_t> TestSecretKey()
{
    std::vector<uint8_t> seed(crypto_sign_SEEDBYTES, 0x5a);
    std::vector<uint8_t> pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
    if (sodium_init() < 0)
        return {};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return sk;
}

struct SignedCase
{
    const char* name;
    int host;
    bool good;
};

class SignedProgram : public Program, public ::testing::WithParamInterface<SignedCase>
{
};
} // namespace

TEST_P(SignedProgram, InstallsOnlyWithAGoodSignature)
{
    WriteFile(prog + "/updater", ReadFile(ZV_SIGNED_UPDATER_PATH), 0755);
    const std::string before = TreeDigest(prog);
    CTestServer server(json{{"accounts", json::array()}}, HttpOn(GetParam().host));
    const std::string archive = server.HttpRoot() + "/" + ARCHIVE;
    WriteFile(archive, NewVersion());
    std::vector<uint8_t> sig;
    ASSERT_TRUE(CSignatureCheck::SignFile(archive, TestSecretKey(), sig));
    if (!GetParam().good)
        sig[0] ^= 0x40;
    WriteFile(archive + ".sig", std::string(sig.begin(), sig.end()));
    SetAddress(HostOf(GetParam().host));
    Start({"5.1.12"});
    if (GetParam().good)
    {
        ASSERT_TRUE(WaitForExit(30s));
        EXPECT_EQ(ReadFile(prog + "/started.txt"), "new free 0\n");
        EXPECT_EQ(ReadFile(prog + "/language_eng.msd"), "new strings\n");
        return;
    }
    // The failure is shown and the dialog waits for the user: the archive is
    // gone, nothing changed, and the client is not started.
    ASSERT_TRUE(server.WaitForEvent("http", 2, 15000ms));
    EXPECT_FALSE(WaitForExit(3000ms));
    EXPECT_EQ(TreeDigest(prog), before);
    EXPECT_FALSE(Exists(prog + "/started.txt"));
}

INSTANTIATE_TEST_SUITE_P(Program, SignedProgram,
                         ::testing::Values(SignedCase{"Good", 111, true},
                                           SignedCase{"Bad", 112, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Archives made elsewhere: the modes the installed files get.
namespace
{
constexpr uint8_t HOST_MSDOS = 0;
constexpr uint8_t HOST_UNIX = 3;
constexpr uint8_t HOST_NTFS = 10;
constexpr uint32_t DOS_ARCHIVE = 0x20;
constexpr uint32_t DOS_READ_ONLY = 0x01;
constexpr uint32_t DOS_FOLDER = 0x10;

// The new version as a tool of another system writes it: no Unix modes.
std::string ForeignZip(uint8_t host, uint32_t clientAttributes = DOS_ARCHIVE)
{
    const uint32_t file = host == HOST_MSDOS ? DOS_ARCHIVE : 0;
    const uint32_t folder = host == HOST_MSDOS ? DOS_FOLDER : 0;
    return BuildRawZip(
        {{"zerkon_vistel", StandIn("new"), host, host == HOST_MSDOS ? clientAttributes : 0},
         {"language_eng.msd", "new strings\n", host, file},
         {"readme.txt", "new file\n", host, file},
         {"plugins/", "", host, folder},
         {"plugins/tool", "tool\n", host, file}});
}

struct ModeCase
{
    const char* name;
    int host;
    mode_t umask;
    std::function<std::string()> archive;
    std::function<void(const std::string& prog)> prepare;
    std::map<std::string, unsigned> modes; // path -> permission bits
};

void ClientWasReadOnly(const std::string& prog)
{
    chmod((prog + "/zerkon_vistel").c_str(), 0750);
    chmod((prog + "/language_eng.msd").c_str(), 0640);
}

void NoOldClient(const std::string& prog)
{
    unlink((prog + "/zerkon_vistel").c_str());
}

std::string WorldWritable()
{
    return BuildZip({{"zerkon_vistel", StandIn("new"), 0777},
                     {"language_eng.msd", "new strings\n", 0666},
                     {"readme.txt", "new file\n", 0666},
                     {"plugins/", "", 0777, ZipEntry::EType::Directory},
                     {"plugins/tool", "tool\n", 0777}});
}

const ModeCase MODE_CASES[] = {
    // Each file takes the mode of the file it replaces; new ones 0644.
    {"WindowsZip",
     141,
     022,
     [] { return ForeignZip(HOST_MSDOS); },
     ClientWasReadOnly,
     {{"zerkon_vistel", 0750},
      {"language_eng.msd", 0640},
      {"readme.txt", 0644},
      {"plugins", 0755},
      {"plugins/tool", 0644}}},
    {"WindowsZipReadOnlyAttribute",
     142,
     022,
     [] { return ForeignZip(HOST_MSDOS, DOS_ARCHIVE | DOS_READ_ONLY); },
     nullptr,
     {{"zerkon_vistel", 0755}, {"language_eng.msd", 0644}}},
    // A client the folder did not have yet is made executable.
    {"WindowsZipNewClient",
     143,
     022,
     [] { return ForeignZip(HOST_MSDOS); },
     NoOldClient,
     {{"zerkon_vistel", 0755}, {"readme.txt", 0644}}},
    {"NtfsZip",
     144,
     022,
     [] { return ForeignZip(HOST_NTFS); },
     nullptr,
     {{"zerkon_vistel", 0755}, {"language_eng.msd", 0644}, {"readme.txt", 0644}}},
    {"WindowsZipUmask077",
     145,
     077,
     [] { return ForeignZip(HOST_MSDOS); },
     nullptr,
     {{"zerkon_vistel", 0700},
      {"language_eng.msd", 0600},
      {"readme.txt", 0600},
      {"plugins", 0700},
      {"plugins/tool", 0600}}},
    // The umask applies to what the archive asks for.
    {"WorldWritableUmask022",
     146,
     022,
     WorldWritable,
     nullptr,
     {{"zerkon_vistel", 0755},
      {"language_eng.msd", 0644},
      {"readme.txt", 0644},
      {"plugins", 0755},
      {"plugins/tool", 0755}}},
    {"WorldWritableUmask077",
     147,
     077,
     WorldWritable,
     nullptr,
     {{"zerkon_vistel", 0700},
      {"language_eng.msd", 0600},
      {"readme.txt", 0600},
      {"plugins", 0700},
      {"plugins/tool", 0700}}},
    // A Unix zip's own modes stand (less the umask).
    {"UnixZipModes",
     148,
     022,
     []
     {
         return BuildRawZip({{"zerkon_vistel", StandIn("new"), HOST_UNIX, (0100750u << 16)},
                             {"language_eng.msd", "new strings\n", HOST_UNIX, (0100600u << 16)}});
     },
     nullptr,
     {{"zerkon_vistel", 0750}, {"language_eng.msd", 0600}}},
};

// Named in test lists by the case's name.
void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProgramModes : public Program, public ::testing::WithParamInterface<ModeCase>
{
};

unsigned ModeOf(const std::string& path)
{
    struct stat st
    {
    };
    if (lstat(path.c_str(), &st) != 0)
        return 01000000; // no such file
    return st.st_mode & 07777;
}
} // namespace

TEST_P(ProgramModes, InstallsWithModesTheUmaskAllowsAndStartsTheClient)
{
    const ModeCase& c = GetParam();
    if (c.prepare)
        c.prepare(prog);
    childUmask = c.umask;
    CTestServer server(json{{"accounts", json::array()}}, HttpOn(c.host));
    WriteFile(server.HttpRoot() + "/" + ARCHIVE, c.archive());
    SetAddress(HostOf(c.host));
    Start({"5.1.12"});
    ASSERT_TRUE(WaitForExit(30s)) << State();
    // The client the updater started is the new one.
    EXPECT_EQ(ReadFile(prog + "/started.txt"), "new free 0\n") << State();
    for (const auto& [path, mode] : c.modes)
        EXPECT_EQ(ModeOf(prog + "/" + path), mode)
            << path << " is 0" << std::oct << ModeOf(prog + "/" + path);
    EXPECT_TRUE(WorkNames().empty());
    EXPECT_FALSE(Exists(prog + "/" + ARCHIVE));
}

INSTANTIATE_TEST_SUITE_P(Program, ProgramModes, ::testing::ValuesIn(MODE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Archives and bodies the updater refuses: the failure is shown, the folder
// is as it was (no archive, no work folder) and the client is not started.
namespace
{
constexpr uint64_t TEST_ARCHIVE_CAP = 1024 * 1024;

std::string WithNewVersion(std::vector<ZipEntry> more)
{
    std::vector<ZipEntry> entries{{"language_eng.msd", "new strings\n"},
                                  {"zerkon_vistel", StandIn("new"), 0755}};
    entries.insert(entries.end(), more.begin(), more.end());
    return BuildZip(entries);
}

std::string Noise(size_t size)
{
    std::string s(size, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Larger than the cap the program runs with, stored (it cannot shrink).
std::string PastTheCap()
{
    return BuildZip(
        {{"zerkon_vistel", StandIn("new"), 0755}, {"data.bin", Noise(3 * TEST_ARCHIVE_CAP)}}, true);
}

struct RefusedCase
{
    const char* name;
    int host;
    std::function<std::string()> archive;
    json fault; // null: the file is served as it is
    bool capped = false;
};

const RefusedCase REFUSED_CASES[] = {
    // The client to start must be an executable file.
    {"ClientWithoutExecuteBits", 151,
     [] {
         return BuildZip({{"zerkon_vistel", StandIn("new"), 0644}});
     },
     nullptr},
    {"ClientIsAFolder", 152,
     []
     {
         return BuildZip({{"zerkon_vistel/", "", 0755, ZipEntry::EType::Directory},
                          {"zerkon_vistel/run", StandIn("new"), 0755}});
     },
     nullptr},
    {"ClientIsALink", 153,
     []
     {
         return BuildZip({{"bin/client", StandIn("new"), 0755},
                          {"zerkon_vistel", "", 0777, ZipEntry::EType::Symlink, "bin/client"}});
     },
     nullptr},
    {"ClientIsNoProgram", 154,
     [] {
         return BuildZip({{"zerkon_vistel", "new client, text only\n", 0755}});
     },
     nullptr},
    // The archive is deleted after the unpacking; the journal is the
    // updater's own.
    {"EntryNamedLikeTheArchive", 155,
     [] {
         return WithNewVersion({{ARCHIVE, "an archive\n"}});
     },
     nullptr},
    {"EntryNamedLikeTheJournal", 156,
     [] {
         return WithNewVersion({{".zv-journal", "zerkon_vistel install journal 1\n"}});
     },
     nullptr},
    // More than could ever be unpacked: a failure at once.
    {"ChunkedBodyPastTheCap", 157, PastTheCap, {{"mode", "nolength"}, {"chunked", true}}, true},
    {"BodyWithoutLengthPastTheCap",
     158,
     PastTheCap,
     {{"mode", "nolength"}, {"chunked", false}},
     true},
    {"DeclaredLengthPastTheCap", 159, PastTheCap, nullptr, true},
};

// Named in test lists by the case's name.
void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProgramRefuses : public Program, public ::testing::WithParamInterface<RefusedCase>
{
};
} // namespace

TEST_P(ProgramRefuses, ShowsTheFailureAndLeavesTheFolderAsItWas)
{
    const RefusedCase& c = GetParam();
    const std::string before = TreeDigest(prog);
    json scenario{{"accounts", json::array()}};
    if (!c.fault.is_null())
        scenario["http"] = {{"faults", json::array({c.fault})}};
    if (c.capped)
        env.emplace_back("ZV_TEST_ARCHIVE_CAP", std::to_string(TEST_ARCHIVE_CAP));
    CTestServer server(scenario, HttpOn(c.host));
    WriteFile(server.HttpRoot() + "/" + ARCHIVE, c.archive());
    SetAddress(HostOf(c.host));
    Start({"5.1.12"});
    // The archive never grows past the cap on the disk.
    uint64_t largest = 0;
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            struct stat st
            {
            };
            if (stat((prog + "/" + ARCHIVE).c_str(), &st) == 0)
                largest = std::max<uint64_t>(largest, static_cast<uint64_t>(st.st_size));
            return State() == "Download error!\nProceed\nenabled\n";
        },
        30s))
        << State();
    EXPECT_LE(largest, TEST_ARCHIVE_CAP);
    EXPECT_EQ(TreeDigest(prog), before);
    EXPECT_FALSE(Exists(prog + "/started.txt"));
    // The dialog waits for the user; a logout ends it.
    kill(pid, SIGTERM);
    ASSERT_TRUE(WaitForExit(10s));
    EXPECT_EQ(exitStatus, 0);
    EXPECT_EQ(TreeDigest(prog), before);
    EXPECT_EQ(Errors().find("Sanitizer"), std::string::npos) << Errors();
}

INSTANTIATE_TEST_SUITE_P(Program, ProgramRefuses, ::testing::ValuesIn(REFUSED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGTERM and SIGHUP (a logout) at each step: the updater ends of itself,
// the folder is all old or all new, no work folder and no archive are left,
// and the client is not started.
namespace
{
enum class EStep
{
    Download,
    Unpacking,
    Moves
};

struct EndCase
{
    const char* name;
    int host;
    int signal;
    EStep step;
};

const EndCase END_CASES[] = {
    {"SigtermWhileDownloading", 161, SIGTERM, EStep::Download},
    {"SighupWhileDownloading", 162, SIGHUP, EStep::Download},
    {"SigtermWhileUnpacking", 163, SIGTERM, EStep::Unpacking},
    {"SigtermDuringTheMoves", 164, SIGTERM, EStep::Moves},
    {"SighupDuringTheMoves", 165, SIGHUP, EStep::Moves},
};

// Ten files, the strings first: the first move is visible.
std::string TenFiles()
{
    std::vector<ZipEntry> entries{{"language_eng.msd", "new strings\n"},
                                  {"zerkon_vistel", StandIn("new"), 0755},
                                  {"updater", "new updater\n", 0755}};
    for (int i = 0; i < 7; ++i)
        entries.push_back({"data/file" + std::to_string(i), Noise(20000 + i)});
    return BuildZip(entries);
}

// Named in test lists by the case's name.
void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProgramEnd : public Program, public ::testing::WithParamInterface<EndCase>
{
};
} // namespace

TEST_P(ProgramEnd, EndsWithTheFolderAllOldOrAllNew)
{
    const EndCase& c = GetParam();
    const std::string before = TreeDigest(prog);
    json scenario{{"accounts", json::array()}};
    if (c.step == EStep::Download)
        scenario["http"] = {
            {"faults", json::array({{{"mode", "slow"}, {"chunk", 1024}, {"delayMs", 100}}})}};
    else
        env.emplace_back("ZV_TEST_UNPACK_STEP_MS", "300");
    CTestServer server(scenario, HttpOn(c.host));
    WriteFile(server.HttpRoot() + "/" + ARCHIVE, TenFiles());
    SetAddress(HostOf(c.host));
    Start({"5.1.12"});

    std::function<bool()> reached;
    switch (c.step)
    {
    case EStep::Download:
        reached = [&]
        { return Exists(prog + "/" + ARCHIVE) && State().rfind("Downloading", 0) == 0; };
        break;
    case EStep::Unpacking:
        // Some entries staged, nothing moved yet.
        reached = [&]
        {
            for (const auto& n : WorkNames())
            {
                if (n.rfind(".zv-staging-", 0) == 0 && ListFolder(prog + "/" + n).size() >= 2)
                    return !HasWorkName(".zv-journal");
            }
            return false;
        };
        break;
    case EStep::Moves:
        reached = [&] {
            return HasWorkName(".zv-journal") &&
                   ReadFile(prog + "/language_eng.msd") == "new strings\n";
        };
        break;
    }
    ASSERT_TRUE(WaitUntil(reached, 30s)) << State();
    kill(pid, c.signal);
    ASSERT_TRUE(WaitForExit(10s));
    EXPECT_EQ(exitStatus, 0);
    const std::string after = TreeDigest(prog);
    if (after != before)
    {
        // All new: every file of the archive, nothing else changed.
        EXPECT_EQ(ReadFile(prog + "/language_eng.msd"), "new strings\n");
        EXPECT_EQ(ReadFile(prog + "/updater"), "new updater\n");
        EXPECT_EQ(ReadFile(prog + "/data/file6"), Noise(20006));
    }
    EXPECT_TRUE(WorkNames().empty());
    EXPECT_FALSE(Exists(prog + "/" + ARCHIVE));
    EXPECT_FALSE(Exists(prog + "/started.txt"));
    EXPECT_EQ(Errors().find("Sanitizer"), std::string::npos) << Errors();
}

INSTANTIATE_TEST_SUITE_P(Program, ProgramEnd, ::testing::ValuesIn(END_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A kill (no chance to clean up) in the middle of the moves leaves old and new
// files mixed, with the journal that names them: the next start puts the old
// files back before anything else.
TEST_F(Program, AKilledUpdateIsUndoneAtTheNextStart)
{
    const std::string before = TreeDigest(prog);
    env.emplace_back("ZV_TEST_UNPACK_STEP_MS", "300");
    CTestServer server(json{{"accounts", json::array()}}, HttpOn(166));
    WriteFile(server.HttpRoot() + "/" + ARCHIVE, TenFiles());
    SetAddress(HostOf(166));
    Start({"5.1.12"});
    ASSERT_TRUE(WaitUntil(
        [&] {
            return HasWorkName(".zv-journal") &&
                   ReadFile(prog + "/language_eng.msd") == "new strings\n";
        },
        30s))
        << State();
    kill(pid, SIGKILL);
    ASSERT_TRUE(WaitForExit(10s));
    ASSERT_NE(TreeDigest(prog), before);
    ASSERT_TRUE(HasWorkName(".zv-journal"));

    // Started again (here with a bad argument: it shows its message box).
    Start({"5.1"});
    ASSERT_TRUE(WaitUntil([&] { return WorkNames().empty(); }, 30s));
    // The archive the killed run downloaded is the only trace left.
    unlink((prog + "/" + ARCHIVE).c_str());
    EXPECT_EQ(TreeDigest(prog), before);
    kill(pid, SIGTERM);
    ASSERT_TRUE(WaitForExit(10s));
    EXPECT_EQ(exitStatus, 0);
    EXPECT_FALSE(Exists(prog + "/started.txt"));
}

// A logout while the client is still ending: the updater gives up its wait
// and ends without a request.
TEST_F(Program, SigtermWhileWaitingForTheLockEndsTheWait)
{
    const std::string before = TreeDigest(prog);
    CTestServer server(json{{"accounts", json::array()}}, HttpOn(167));
    WriteFile(server.HttpRoot() + "/" + ARCHIVE, NewVersion());
    SetAddress(HostOf(167));
    CInstanceLock client(run + "/VistelMutex");
    ASSERT_TRUE(client.TryAcquire());
    Start({"5.1.12"});
    // Its handler in place (before it, SIGTERM simply kills, which is fine
    // too but not what is tested here).
    ASSERT_TRUE(WaitUntil([&] { return CatchesSignal(pid, SIGTERM); }, 30s));
    std::this_thread::sleep_for(300ms);
    kill(pid, SIGTERM);
    ASSERT_TRUE(WaitForExit(10s));
    EXPECT_EQ(exitStatus, 0);
    client.Release();
    EXPECT_TRUE(server.Events("http").empty());
    EXPECT_EQ(TreeDigest(prog), before);
}
