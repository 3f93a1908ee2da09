// The password in a real desktop keyring: gnome-keyring-daemon on a private
// session bus, unlocked with a known password, then locked, stopped and hung.
// The bus has no service files, so nothing is started on demand: not the
// keyring, and not the prompter that would ask the user to unlock it, so an
// unlock request is declined as a user who closes that dialog declines it.
// Plain C++ without Qt, as vistelctl uses the keyring.

#include "CMemoryProfileStore.h"
#include "CSecretServiceVault.h"
#include "ClientSettings.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Fed on stdin to gnome-keyring-daemon --unlock in StartKeyring. The login keyring is created or
// opened with it, so a restarted daemon on the same XDG_DATA_HOME unlocks the same keyring again.
constexpr const char* KEYRING_TEST_PASSWORD = "known keyring password";
// Upper bound for WaitFor in milliseconds. At 50 ms per poll this is up to 600 polls, plus one
// final check.
constexpr int KEYRING_TEST_WAIT_MS = 30000;

// Scratch root made once per suite. It holds the bus config and address file, each test's data
// folder and the secret-tool output, and TearDownTestSuite removes it.
std::string g_dir;
// Process id of the private dbus-daemon, or -1 when none runs; Stop resets it to -1.
pid_t g_bus = -1;

// Starts argv with the current environment and stdin fed from input; its
// stdout goes to outPath. Returns the child's id.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& input,
            const std::string& outPath)
{
    // If pipe fails, -1 is returned before anything is forked.
    int in[2];
    if (pipe(in) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0)
    {
        // In the child, the pipe's read end becomes stdin and both original ends are closed. Once
        // the parent closes its write end, the child reads end-of-file after the input.
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        // stderr goes to the same file as stdout, so keyring.out also holds the daemon's error
        // messages. If the file cannot be opened, the child keeps the inherited streams.
        FILE* out = std::fopen(outPath.c_str(), "w");
        if (out != nullptr)
        {
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
        }
        // The pointers refer into the argv strings, which stay alive in the child until execvp
        // replaces it; execvp searches PATH for args[0].
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if exec fails. _exit ends the forked copy without running the test
        // program's exit handlers or flushing its stdio buffers a second time.
        _exit(127);
    }
    close(in[0]);
    // All of the input is written and the write end is then closed, so the child sees end-of-file
    // after it. With empty input, stdin is at end-of-file immediately.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0)
        perror("write");
    close(in[1]);
    return pid;
}

// Sends SIGTERM and blocks in waitpid until the child exits, so the process is gone when Stop
// returns. A process stopped by SIGSTOP has to be continued first, which is why TearDown sends
// SIGCONT.
void Stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // Reset so that a second Stop on the same id does nothing.
    pid = -1;
}

// Reads the whole file; a missing or unreadable file gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Polls done every 50 ms until it holds or KEYRING_TEST_WAIT_MS has passed. The final call counts
// a condition that became true during the last sleep.
bool WaitFor(const std::function<bool()>& done)
{
    for (int waited = 0; waited < KEYRING_TEST_WAIT_MS; waited += 50)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A plain call on the private bus, as a desktop's own tools make it.
bool CallSecretService(const char* method, GVariant* args)
{
    GError* error = nullptr;
    // Connects through DBUS_SESSION_BUS_ADDRESS, which SetUpTestSuite points at the private bus.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr)
        return false;
    // A floating args value is consumed by the call. The call waits up to 5000 ms, and any error
    // is freed without a message: the caller only learns true or false.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, KEYRING_SERVICE_NAME, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    g_clear_error(&error);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
}

bool LockLoginKeyring()
{
    // Null-terminated, as the ^ao format needs to build an array of object paths.
    const gchar* paths[] = {"/org/freedesktop/secrets/collection/login", nullptr};
    return CallSecretService("Lock", g_variant_new("(^ao)", paths));
}

// One private bus serves the whole suite. Each test gets its own keyring data folder and, when it
// calls StartKeyring, its own daemon, which TearDown stops before the next test.
class KeyringTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the XXXXXX in the buffer in place, so tmpl then names the created
        // folder.
        std::string tmpl = (std::filesystem::temp_directory_path() / "zv_keyring_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        g_dir = tmpl;
        std::filesystem::create_directories(g_dir + "/runtime");
        // The runtime folder is limited to the owner, since XDG_RUNTIME_DIR is expected to be
        // private to the user.
        std::filesystem::permissions(g_dir + "/runtime", std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (g_dir + "/runtime").c_str(), 1);
        // HOME and the display variables are redirected or cleared so that daemons and clients
        // touch neither the user's real home nor a graphical session.
        setenv("HOME", g_dir.c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // A session bus listening in a socket folder under g_dir. The policy lets any client own
        // any name, so the keyring can claim the secrets service name.
        std::ofstream(g_dir + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << g_dir
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        const std::string addressFile = g_dir + "/bus.address";
        // --nofork keeps the spawned id as the daemon's own, so Stop ends it. --print-address=1
        // writes the address to stdout, which Spawn sends to addressFile.
        g_bus = Spawn({"dbus-daemon", "--config-file=" + g_dir + "/bus.conf", "--nofork",
                       "--print-address=1"},
                      "", addressFile);
        // The file can be read while it is still being written, so the address counts only once
        // its line ends with a newline.
        ASSERT_TRUE(WaitFor([&] { return ReadFile(addressFile).find('\n') != std::string::npos; }));
        std::string address = ReadFile(addressFile);
        address = address.substr(0, address.find('\n'));
        // Every later bus connection in this process, and every child it spawns (keyring,
        // secret-tool), inherits the private bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }

    static void TearDownTestSuite()
    {
        // The bus is stopped before its socket folder is deleted.
        Stop(g_bus);
        std::filesystem::remove_all(g_dir);
    }

    void SetUp() override
    {
        // Each test its own keyring files.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Test names are unique within this fixture, so no two tests share keyring files.
        data = g_dir + "/" + info->name();
        std::filesystem::create_directories(data);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
    }

    void TearDown() override
    {
        // Continues a keyring left stopped by AHungProviderCountsAsNoKeyring so that it can act on
        // Stop's SIGTERM.
        if (keyring > 0)
            kill(keyring, SIGCONT);
        Stop(keyring);
        CSecretServiceVault probe;
        // Waits until the service name has left the bus, so that the next test cannot see this
        // test's provider. WithoutAKeyringNothingChanges depends on this.
        WaitFor([&] { return !probe.IsProviderRunning(); });
    }

    // gnome-keyring-daemon as a login session starts it: the login keyring
    // created or opened with the user's password and unlocked.
    void StartKeyring()
    {
        // The password arrives on stdin for --unlock. Output goes to keyring.out, which is printed
        // if the provider never appears.
        keyring =
            Spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
                  KEYRING_TEST_PASSWORD, data + "/keyring.out");
        // Polls until the provider answers on the private bus.
        CSecretServiceVault probe;
        ASSERT_TRUE(WaitFor([&] { return probe.IsProviderRunning(); }))
            << ReadFile(data + "/keyring.out");
    }

    // What secret-tool, the desktop's own client, finds for server and login.
    static std::string SecretToolLookup(const std::string& server, const std::string& login)
    {
        // The same output file is overwritten on every lookup. Because stderr lands there too, an
        // error message makes the comparison fail instead of reading as a value.
        const std::string out = g_dir + "/secret-tool.out";
        pid_t pid = Spawn({"secret-tool", "lookup", "xdg:schema", KEYRING_SCHEMA_NAME,
                           KEYRING_ATTR_SERVER, server, KEYRING_ATTR_LOGIN, login},
                          "", out);
        int status = 0;
        // Waits for secret-tool to exit, so the file is complete before it is read.
        waitpid(pid, &status, 0);
        return ReadFile(out);
    }

    // The current test's keyring folder, also exported as XDG_DATA_HOME. keyring is the daemon's
    // id, or -1 when none is running.
    std::string data;
    pid_t keyring = -1;
};

// Fills a profile that keeps the password in the file, scrambled as ClientSettings stores it.
// Address and Login match the server and login the tests look up in the keyring.
void FillProfile(CMemoryProfileStore& p, const std::string& password)
{
    p.WriteProfileString("Network", "Address", "127.0.0.1");
    p.WriteProfileInt("Network", "Port", 11758);
    p.WriteProfileInt("Network", "RefreshTime", 120);
    p.WriteProfileString("Network", "Login", "demo");
    p.WriteProfileString("Network", "Password", ClientSettings::ScramblePassword(password));
    p.WriteProfileInt("Other", "SwitchInternetOnStart", 1);
    p.WriteProfileInt("Other", "SwitchInternetOnExit", 1);
    p.WriteProfileInt("Other", "StartOnSystemLoad", 0);
    p.WriteProfileInt("MessageDlg", "Left", 1);
    p.WriteProfileInt("MessageDlg", "Right", 351);
    p.WriteProfileInt("MessageDlg", "Top", 1);
    p.WriteProfileInt("MessageDlg", "Bottom", 251);
}
} // namespace

TEST_F(KeyringTest, UnlockedKeyringKeepsOnePasswordPerServerAndLogin)
{
    StartKeyring();
    CSecretServiceVault vault;
    std::string found;
    // An empty but unlocked keyring reports VAULT_NOT_FOUND, not VAULT_UNAVAILABLE.
    EXPECT_EQ(vault.Lookup("127.0.0.1", "demo", found), VAULT_NOT_FOUND);

    // A space and non-ASCII bytes check that the secret comes back byte for byte. A second login
    // on the same server below shows that items are keyed by both server and login.
    ASSERT_TRUE(vault.Store("127.0.0.1", "demo", "pass word\xd0\xb9"));
    ASSERT_TRUE(vault.Store("127.0.0.1", "other", "second"));
    ASSERT_EQ(vault.Lookup("127.0.0.1", "demo", found), VAULT_FOUND);
    EXPECT_EQ(found, "pass word\xd0\xb9");
    // secret-tool finds the item through the schema and attribute names, so desktop tools see what
    // the vault stores.
    EXPECT_EQ(SecretToolLookup("127.0.0.1", "demo"), "pass word\xd0\xb9");

    // A new password replaces the old one instead of adding a second item.
    ASSERT_TRUE(vault.Store("127.0.0.1", "demo", "changed"));
    ASSERT_EQ(vault.Lookup("127.0.0.1", "demo", found), VAULT_FOUND);
    EXPECT_EQ(found, "changed");

    // Clearing one login leaves the other login on the same server untouched.
    ASSERT_TRUE(vault.Clear("127.0.0.1", "demo"));
    EXPECT_EQ(vault.Lookup("127.0.0.1", "demo", found), VAULT_NOT_FOUND);
    ASSERT_EQ(vault.Lookup("127.0.0.1", "other", found), VAULT_FOUND);
    EXPECT_EQ(found, "second");
}

TEST_F(KeyringTest, SettingsMoveTheFilePasswordIntoTheKeyringAndReadItBackAfterARestart)
{
    StartKeyring();
    CMemoryProfileStore p;
    FillProfile(p, "demo-pass");
    CSecretServiceVault vault;
    {
        // The settings object is destroyed before the profile is inspected.
        ClientSettings s(&p, nullptr);
        s.vault = &vault;
        ASSERT_TRUE(s.LoadSettings());
        s.SaveSettings();
    }
    // After the save, the password lives only in the keyring and has left the file.
    EXPECT_FALSE(p.HasValue("Network", "Password"));
    EXPECT_EQ(SecretToolLookup("127.0.0.1", "demo"), "demo-pass");

    // The keyring is written to disk: a new login session unlocks it again.
    Stop(keyring);
    StartKeyring();
    // The profile no longer holds a password, so this value can only come from the keyring.
    ClientSettings next(&p, nullptr);
    next.vault = &vault;
    ASSERT_TRUE(next.LoadSettings());
    EXPECT_EQ(next.Password, "demo-pass");
}

TEST_F(KeyringTest, LockedKeyringWhoseUnlockIsDeclinedLeavesTheFileAsBefore)
{
    StartKeyring();
    CSecretServiceVault vault;
    ASSERT_TRUE(vault.Store("127.0.0.1", "demo", "in-keyring"));
    // The lock is made as a direct Secret Service call, as a desktop would make it.
    ASSERT_TRUE(LockLoginKeyring());

    std::string found;
    // Without permission to unlock, and with permission but no prompter on the bus to ask, both
    // end the same way: the keyring is unavailable and nothing is written.
    for (bool allowUnlock : {false, true})
    {
        vault.allowUnlock = allowUnlock;
        EXPECT_EQ(vault.Lookup("127.0.0.1", "demo", found), VAULT_UNAVAILABLE) << allowUnlock;
        EXPECT_FALSE(vault.Store("127.0.0.1", "demo", "new")) << allowUnlock;
    }

    CMemoryProfileStore p;
    FillProfile(p, "file-pass");
    ClientSettings s(&p, nullptr);
    s.vault = &vault;
    // With the keyring unavailable, settings keep the file password and the save leaves the
    // scrambled value in place.
    ASSERT_TRUE(s.LoadSettings());
    EXPECT_EQ(s.Password, "file-pass");
    s.SaveSettings();
    EXPECT_EQ(p.GetProfileString("Network", "Password", ""),
              ClientSettings::ScramblePassword("file-pass"));
}

TEST_F(KeyringTest, WithoutAKeyringNothingChanges)
{
    // A bus without a provider: none is started on demand.
    CSecretServiceVault vault;
    // No test started a keyring here, and the previous test's TearDown waited for its provider to
    // leave.
    EXPECT_FALSE(vault.IsProviderRunning());
    std::string found;
    EXPECT_EQ(vault.Lookup("127.0.0.1", "demo", found), VAULT_UNAVAILABLE);
    EXPECT_FALSE(vault.Store("127.0.0.1", "demo", "x"));

    CMemoryProfileStore p;
    FillProfile(p, "file-pass");
    ClientSettings s(&p, nullptr);
    s.vault = &vault;
    ASSERT_TRUE(s.LoadSettings());
    s.SaveSettings();
    EXPECT_EQ(p.GetProfileString("Network", "Password", ""),
              ClientSettings::ScramblePassword("file-pass"));

    // No session bus at all.
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // With no bus address at all, the vault must still report unavailable rather than fail in
    // another way.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_FALSE(vault.IsProviderRunning());
    EXPECT_EQ(vault.Lookup("127.0.0.1", "demo", found), VAULT_UNAVAILABLE);
    // Restored so that TearDown's probe and later tests use the private bus again.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

TEST_F(KeyringTest, AHungProviderCountsAsNoKeyring)
{
    StartKeyring();
    CSecretServiceVault vault;
    ASSERT_TRUE(vault.Store("127.0.0.1", "demo", "in-keyring"));
    // Shortens each call's wait so that the frozen provider costs only 500 ms per call.
    vault.callTimeoutMs = 500;
    // SIGSTOP freezes the daemon: it still owns its name on the bus but answers nothing.
    kill(keyring, SIGSTOP);
    std::string found;
    // Each call gives up by itself; the test's own time limit catches a hang.
    EXPECT_EQ(vault.Lookup("127.0.0.1", "demo", found), VAULT_UNAVAILABLE);
    EXPECT_FALSE(vault.Store("127.0.0.1", "demo", "new"));
    kill(keyring, SIGCONT);
    // After the default timeout is restored, the lookup shows that the stored secret was not
    // replaced by the failed Store.
    vault.callTimeoutMs = KEYRING_CALL_TIMEOUT_MS;
    ASSERT_EQ(vault.Lookup("127.0.0.1", "demo", found), VAULT_FOUND);
    EXPECT_EQ(found, "in-keyring");
}
