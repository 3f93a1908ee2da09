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
                return true;
            }
            std::this_thread::sleep_for(10ms);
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
