// vistelctl as a user runs it, against the test billing server.
#include "CQtProfileStore.h"
#include "CTestServer.h"
#include "ClientSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace
{
struct Result
{
    int exit = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as raw bytes. A file that is missing or cannot be opened reads as an empty
// string.
std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds the billing server's script for one account: bob with password pw, internet state 1 and
// balance 99.5. Amounts are kept in hundredths (amountScale 100), so -150 shows as -1.50. The
// account has one entry with first and third item lists and two messages. The second message is
// visible only from the server's second message call on.
json Scenario(json encryption)
{
    return {{"encryption", encryption},
            {"accounts",
             {{{"login", "bob"},
               {"password", "pw"},
               {"internet", 1},
               {"balance", 99.5},
               {"amountScale", 100},
               {"entries",
                {{{"name", "Internet"},
                  {"first", {{{"id", 7}, {"name", "Fee"}, {"amount", -150}}}},
                  {"third", {{{"id", 8}, {"name", "Bonus"}, {"amount", 25}}}}}}},
               {"messages",
                {{{"time", 0}, {"subject", "Hello"}, {"body", "<b>hi</b>"}},
                 {{"time", 60}, {"subject", "Later"}, {"body", "x"}, {"visibleFromCall", 2}}}}}}}};
}

// Each test gets a fresh temporary home holding a password file. Every run is confined to that
// home, and the home is removed afterwards.
class CliTest : public ::testing::Test
{
protected:
    fs::path home;

    void SetUp() override
    {
        // mkdtemp fills in the six X's in place, so the array must be writable; the filled-in name
        // becomes home.
        char tmpl[] = "/tmp/zv-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
        // The trailing newline is taken as a line end, not as part of the password: runs using
        // this file log in with pw.
        std::ofstream(home / "password") << "pw\n";
    }
    // Removes everything the runs wrote, including FIFOs and blocker files that some tests create.
    void TearDown() override { fs::remove_all(home); }

    // Each run gets its own settings and data folders, and its own working
    // directory, so nothing of the user's is read or written. stdoutTarget
    // replaces the capture of the standard output (e.g. "/dev/full").
    Result Run(const std::string& args, const std::string& tag = "run", const std::string& env = "",
               const std::string& stdoutTarget = "")
    {
        // Output files are named by tag, so runs that happen at the same time must pass distinct
        // tags.
        const fs::path out = home / (tag + ".out");
        const fs::path err = home / (tag + ".err");
        // Nor the user's keyring: the bus address leads nowhere.
        const std::string cmd =
            "cd '" + home.string() +
            "' && DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent XDG_CONFIG_HOME='" +
            (home / "config").string() + "' XDG_DATA_HOME='" + (home / "data").string() + "' " +
            env + " timeout 20 '" + ZV_VISTELCTL_PATH + "' " + args + " " +
            (stdoutTarget.empty() ? ">'" + out.string() + "'" : stdoutTarget) + " 2>'" +
            err.string() + "'";
        // cd runs first, so relative paths and a store name in the working directory resolve
        // inside home. timeout ends a hung run after 20 s with its own exit code instead of
        // hanging the test.
        const int status = std::system(cmd.c_str());
        Result r;
        // Only a normal shell exit yields a code; anything else becomes -1, which no case expects.
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // With stdoutTarget set, this run writes no .out file, so the read gives empty unless an
        // earlier run used the same tag.
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }

    // Full connection flags for bob. The password goes in through the file made in SetUp, not as a
    // command-line value.
    std::string Flags(const CTestServer& server) const
    {
        return "--server 127.0.0.1 --port " + std::to_string(server.Port()) +
               " --login bob --password-file '" + (home / "password").string() + "'";
    }
    // The settings file under XDG_CONFIG_HOME. Tests read it to check the saved mark and write it
    // to preset values.
    fs::path ConfigFile() const { return home / "config" / "Korvan" / "zerkon_vistel.conf"; }
    // The message store under XDG_DATA_HOME. Tests read it to check that each message was stored
    // once.
    fs::path StoreFile() const { return home / "data" / "zerkon_vistel" / "messages.msd"; }
};
} // namespace

TEST_F(CliTest, EveryCommandInEveryTransport)
{
    struct Case
    {
        json encryption;
        const char* transport;
    };
    // Each case pairs the scenario's encryption value with the transport name that login must
    // print and report in its JSON transport field.
    for (const Case& c :
         {Case{"none", "plain"}, Case{1, "TLSv1 ADH-RC4-MD5"}, Case{2, "SSLv3 ADH-RC4-MD5"}})
    {
        SCOPED_TRACE(c.transport);
        // A fresh server per transport, so the toggle state and message visibility start over.
        CTestServer server(Scenario(c.encryption));
        const std::string flags = Flags(server);

        Result r = Run("login " + flags);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("Transport: ") + c.transport), std::string::npos) << r.out;
        r = Run("login --json " + flags);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(json::parse(r.out)["transport"], c.transport);

        r = Run("status --json " + flags);
        ASSERT_EQ(r.exit, 0) << r.err;
        // Internet state 1 comes out as true and the balance as 99.5; the text form prints two
        // decimals.
        EXPECT_EQ(json::parse(r.out),
                  json({{"internet", true}, {"internetState", 1}, {"balance", 99.5}}));
        r = Run("status " + flags);
        EXPECT_EQ(r.out, "Internet: on\nBalance: 99.50\n");

        r = Run("info --json " + flags);
        ASSERT_EQ(r.exit, 0) << r.err;
        const json info = json::parse(r.out);
        // Item amounts stay raw integers. With amountScale 100, -150 gives amountScaled -1.5 and
        // amountText -1.50, and the third list's 25 gives 0.25.
        EXPECT_EQ(info["amountScale"], 100);
        ASSERT_EQ(info["entries"].size(), 1u);
        EXPECT_EQ(info["entries"][0]["name"], "Internet");
        EXPECT_EQ(info["entries"][0]["firstItems"][0], json({{"id", 7},
                                                             {"name", "Fee"},
                                                             {"amount", -150},
                                                             {"amountScaled", -1.5},
                                                             {"amountText", "-1.50"}}));
        // The scenario defines no second list, so this one comes out empty.
        EXPECT_TRUE(info["entries"][0]["secondItems"].empty());
        EXPECT_EQ(info["entries"][0]["thirdItems"][0]["amountText"], "0.25");
        r = Run("info " + flags);
        EXPECT_NE(r.out.find("Fee (7): -1.50"), std::string::npos) << r.out;

        // Toggle flips the server's state: on to off here, then back to on in the text run below.
        r = Run("toggle --json " + flags);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(json::parse(r.out)["internet"], false);
        r = Run("toggle " + flags);
        EXPECT_EQ(r.out, "Internet: on\n");

        r = Run("switch-off-on-exit 1 --json " + flags);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(json::parse(r.out), json({{"switchOffOnExit", true}}));
        // The server logs the setting as an event; waiting for it keeps the check from reading the
        // log too early.
        ASSERT_TRUE(server.WaitForEvent("switchOffOnExit"));
        EXPECT_EQ(server.Events("switchOffOnExit").at(0)["value"], 1);

        r = Run("messages --json " + flags);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(json::parse(r.out)["mark"], 1);
        // Removing settings and data resets the mark and the store, so the next transport fetches
        // from the start again.
        fs::remove_all(home / "config");
        fs::remove_all(home / "data");
    }
}

TEST_F(CliTest, MessagesAdvanceTheMarkAndTheStore)
{
    CTestServer server(Scenario("none"));
    const std::string flags = Flags(server);
    Result r = Run("messages --json " + flags);
    ASSERT_EQ(r.exit, 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["mark"], 1);
    // newArrived is true because this first run fetched a message the store did not have.
    EXPECT_EQ(doc["newArrived"], true);
    ASSERT_EQ(doc["messages"].size(), 1u);
    EXPECT_EQ(doc["messages"][0]["subject"], "Hello");
    EXPECT_EQ(doc["messages"][0]["body"], "<b>hi</b>");

    // The second message becomes visible now; only it is fetched.
    r = Run("messages --json " + flags);
    ASSERT_EQ(r.exit, 0) << r.err;
    doc = json::parse(r.out);
    // The second run asks from one past mark 1, so only the later message comes, and the mark
    // moves to 2.
    EXPECT_EQ(doc["mark"], 2);
    ASSERT_EQ(doc["messages"].size(), 1u);
    EXPECT_EQ(doc["messages"][0]["subject"], "Later");

    r = Run("messages " + flags);
    ASSERT_EQ(r.exit, 0) << r.err;
    // A third run finds nothing new; the text form reports zero and the unchanged mark.
    EXPECT_EQ(r.out, "0 new messages; mark 2\n");

    CQtProfileStore profile(ConfigFile().string());
    // The mark is persisted in the settings file as MessageDlg/LastMessageCheck.
    EXPECT_EQ(profile.GetProfileInt("MessageDlg", "LastMessageCheck", -1), 2);
    const auto calls = server.Calls();
    // One recorded call per run, with arguments 1, 2 and 3. Each is the mark saved by the run
    // before, plus one, starting from no mark.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, std::vector<json>{1});
    EXPECT_EQ(calls[1].args, std::vector<json>{2});
    EXPECT_EQ(calls[2].args, std::vector<json>{3});
    // Both messages in the store file, each once.
    const std::string store = ReadFile(StoreFile());
    EXPECT_NE(store.find("Hello"), std::string::npos);
    // find equal to rfind means the subject occurs exactly once in the file.
    EXPECT_EQ(store.find("Hello"), store.rfind("Hello"));
    EXPECT_NE(store.find("Later"), std::string::npos);
}

TEST_F(CliTest, ConcurrentFetchesNeitherLoseNorRepeatMessages)
{
    json scenario = Scenario("none");
    auto& messages = scenario["accounts"][0]["messages"];
    // Without visibleFromCall the second message is visible from the first call. Eight messages
    // are ready at once: Hello, Later and M0 to M5.
    messages[1].erase("visibleFromCall");
    for (int i = 0; i < 6; ++i)
    {
        messages.push_back({{"time", i}, {"subject", "M" + std::to_string(i)}, {"body", "b"}});
    }
    CTestServer server(scenario);
    const std::string flags = Flags(server);
    std::vector<std::future<Result>> runs;
    for (int i = 0; i < 4; ++i)
    {
        runs.push_back(
            std::async(std::launch::async, [&, i]
                       { return Run("messages --json " + flags, "run" + std::to_string(i)); }));
    }
    size_t fetched = 0;
    for (auto& f : runs)
    {
        // get waits for the run. If an ASSERT leaves early, the remaining std::async futures still
        // block in their destructors until their runs end.
        const Result r = f.get();
        ASSERT_EQ(r.exit, 0) << r.err;
        fetched += json::parse(r.out)["messages"].size();
    }
    // The sum exceeds 8 if two runs both fetched a message, and falls short if one was lost.
    EXPECT_EQ(fetched, 8u);
    CQtProfileStore profile(ConfigFile().string());
    // The mark must end at 8, the number of the last message, whatever order the runs finished in.
    EXPECT_EQ(profile.GetProfileInt("MessageDlg", "LastMessageCheck", -1), 8);
    const std::string store = ReadFile(StoreFile());
    // Spot checks at both ends of the message list.
    for (const char* subject : {"Hello", "Later", "M0", "M5"})
    {
        EXPECT_EQ(store.find(subject), store.rfind(subject)) << subject;
        EXPECT_NE(store.find(subject), std::string::npos) << subject;
    }
}

TEST_F(CliTest, SettingsFillMissingFlags)
{
    // status below runs with no flags at all, so server, port, login and password must all come
    // from the file saved here.
    CTestServer server(Scenario("none"));
    {
        // As the tray client saves them.
        CQtProfileStore profile(ConfigFile().string());
        ClientSettings settings(&profile, nullptr);
        settings.Address = "127.0.0.1";
        settings.Port = server.Port();
        settings.Login = "bob";
        settings.Password = "pw";
        // SaveSettings writes the Network values into the same file the command line reads.
        settings.SaveSettings();
        // The password is not saved as plain pw; the expected value pins the exact form the
        // command line must read back.
        EXPECT_EQ(profile.GetProfileString("Network", "Password", ""), "8f88");
    }
    const Result r = Run("status --json");
    ASSERT_EQ(r.exit, 0) << r.err;
    // The balance only comes back if every connection value was read and the login succeeded.
    EXPECT_EQ(json::parse(r.out)["balance"], 99.5);
}

TEST_F(CliTest, FailuresExitWithDistinctCodesAndOneLine)
{
    CTestServer server(Scenario("none"));
    // A second server with a fault at its ack step; the run against it must end with exit 7.
    json failing = Scenario("none");
    failing["faults"] = {{{"step", "ack"}, {"action", "modify"}, {"code", 195}}};
    CTestServer refusing(failing);
    const std::string pw = " --password-file '" + (home / "password").string() + "'";
    const std::string port = " --port " + std::to_string(server.Port());
    struct Case
    {
        const char* name;
        std::string args;
        int exit;
        const char* says = ""; // part of the line on the error stream
    };
    // Expected codes: 2 for missing or unreadable input, 3 for an unresolvable host, 4 for a
    // refused connection or rejected login, 7 for a failed call, and 64 for a command line that
    // cannot be parsed. Names under .invalid never resolve, and 70000 is beyond the largest port,
    // 65535.
    const std::vector<Case> cases = {
        {"no server", "status --login bob" + port + pw, 2},
        {"no login", "status --server 127.0.0.1" + port + pw, 2},
        {"no password", "status --server 127.0.0.1 --login bob" + port, 2},
        {"unreadable password file",
         "status --server 127.0.0.1 --login bob" + port + " --password-file /nonexistent", 2},
        {"unresolvable host", "status --server no-such-host.invalid --login bob" + port + pw, 3},
        // A refused connection and a failed login say which one happened.
        {"refused", "status --server 127.0.0.1 --port 1 --login bob" + pw, 4, "Connection refused"},
        {"wrong password", "status --server 127.0.0.1 --login alice" + port + pw, 4,
         "rejected the login of 'alice'"},
        {"call failed",
         "status --server 127.0.0.1 --login bob --port " + std::to_string(refusing.Port()) + pw, 7},
        {"unknown command", "frobnicate", 64},
        {"bad port", "status --port 70000", 64},
        {"switch without value", "switch-off-on-exit", 64},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Result r = Run(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        // Failures print nothing on standard output; all their text goes to the error stream.
        EXPECT_TRUE(r.out.empty()) << r.out;
        ASSERT_FALSE(r.err.empty());
        // rfind starting at position 0 can only match at the start, so this checks the line begins
        // with the program's prefix.
        EXPECT_EQ(r.err.rfind("vistelctl: ", 0), 0u) << r.err;
        // An empty says string is found at 0, so cases without one always pass this check.
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Only exit 64 runs are exempt from the one-line rule.
        if (c.exit != 64)
        {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

// Every value the settings file holds is taken, also after one that is
// missing; a flag overrides only its own value.
TEST_F(CliTest, EverySettingsValueIsTakenEvenAfterAMissingOne)
{
    CTestServer server(Scenario("none"));
    // The folder is made once; each case then overwrites the file whole.
    fs::create_directories(ConfigFile().parent_path());
    struct Case
    {
        const char* name;
        std::string file;
        std::string flags;
    };
    const std::string port = std::to_string(server.Port());
    // Each file leaves a value out. The first lacks RefreshTime after all the Network values, and
    // the second lacks Port, which a flag supplies. The third names alice, who the server would
    // reject, so it succeeds only if --login bob replaces her.
    const std::vector<Case> cases = {
        {"no RefreshTime",
         "[Network]\nAddress=127.0.0.1\nPort=" + port + "\nLogin=bob\nPassword=8f88\n", ""},
        {"no Port", "[Network]\nAddress=127.0.0.1\nLogin=bob\nPassword=8f88\n", "--port " + port},
        {"login from a flag", "[Network]\nAddress=127.0.0.1\nLogin=alice\nPassword=8f88\n",
         "--port " + port + " --login bob"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The temporary ofstream truncates, writes and closes within this statement, before the
        // run reads the file.
        std::ofstream(ConfigFile()) << c.file;
        const Result r = Run("status --json " + c.flags);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(json::parse(r.out)["balance"], 99.5);
    }
}

// A store that cannot be saved: exit 8, nothing printed as fetched, the mark
// stays; once the store can be saved the same messages come, once.
TEST_F(CliTest, MessagesStoreThatCannotBeSavedKeepsTheMark)
{
    CTestServer server(Scenario("none"));
    // A regular file named blocker; no folder can be created beneath it, so the store cannot be
    // saved.
    std::ofstream(home / "blocker") << "x";
    // The data folder cannot be created under a regular file.
    const std::string blocked = "XDG_DATA_HOME='" + (home / "blocker" / "data").string() + "'";
    Result r = Run("messages " + Flags(server), "blocked", blocked);
    // Exit 8: the messages were fetched but not stored, so none are printed and the mark is not
    // saved.
    EXPECT_EQ(r.exit, 8) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("mark"), std::string::npos) << r.err;
    CQtProfileStore profile(ConfigFile().string());
    // -1 is the default passed in, so no mark was written at all.
    EXPECT_EQ(profile.GetProfileInt("MessageDlg", "LastMessageCheck", -1), -1);

    // The second call also makes the scenario's second message visible.
    r = Run("messages --json " + Flags(server));
    ASSERT_EQ(r.exit, 0) << r.err;
    const json messages = json::parse(r.out)["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["subject"], "Hello");
    EXPECT_EQ(messages[1]["subject"], "Later");
}

// A mark that cannot be written: the messages are stored and shown, and the
// run still fails with exit 9.
TEST_F(CliTest, MessagesMarkThatCannotBeWrittenIsAFailure)
{
    CTestServer server(Scenario("none"));
    std::ofstream(home / "blocker") << "x";
    // Only the config home is blocked, so the store can be written but the mark cannot.
    const std::string blocked = "XDG_CONFIG_HOME='" + (home / "blocker" / "config").string() + "'";
    const Result r = Run("messages " + Flags(server), "blocked", blocked);
    // Exit 9 comes after the messages were both printed and stored, as the checks below confirm.
    EXPECT_EQ(r.exit, 9) << r.err;
    EXPECT_NE(r.out.find("Hello"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(ReadFile(StoreFile()).find("Hello"), std::string::npos);
}

// The result that cannot be written is a failure, never a success.
TEST_F(CliTest, OutputErrorsCount)
{
    CTestServer server(Scenario("none"));
    // Opening /dev/full works, but every write to it fails for lack of space, so printing the
    // result must end with exit 10.
    Result r = Run("messages " + Flags(server), "full", "", ">/dev/full");
    EXPECT_EQ(r.exit, 10) << r.err;
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;

    // A pipe whose reader has gone: an error, not a SIGPIPE death.
    int fds[2];
    // The read end is closed at once, so any write to the write end meets a pipe with no reader.
    ASSERT_EQ(pipe(fds), 0);
    ::close(fds[0]);
    // The descriptor is moved to 9 so the shell can redirect standard output with >&9; the child
    // run inherits it.
    ASSERT_EQ(dup2(fds[1], 9), 9);
    ::close(fds[1]);
    r = Run("status " + Flags(server), "pipe", "", ">&9");
    ::close(9);
    // The run must report the failed write and exit with 10 instead of dying on SIGPIPE.
    EXPECT_EQ(r.exit, 10) << r.err;
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
}

// Data files are only read when they are regular files: nothing blocks on a
// FIFO and nothing endless is read. Commands without the store leave its
// folder alone.
TEST_F(CliTest, DataFilesThatAreNotRegularFilesAreRefused)
{
    CTestServer server(Scenario("none"));
    // Address flags without a password, so each case below supplies its own password file.
    const std::string address =
        "--server 127.0.0.1 --port " + std::to_string(server.Port()) + " --login bob";
    // Opening a FIFO for reading blocks until a writer appears, and no writer ever does here.
    ASSERT_EQ(mkfifo((home / "fifo").c_str(), 0600), 0);
    // A single line of 5000 characters; together with /dev/zero it covers input that is too long
    // or endless.
    std::ofstream(home / "long") << std::string(5000, 'p') << "\n";
    for (const std::string& file :
         std::vector<std::string>{"/dev/zero", (home / "fifo").string(), (home / "long").string()})
    {
        SCOPED_TRACE(file);
        const Result r = Run("status " + address + " --password-file '" + file + "'");
        EXPECT_EQ(r.exit, 2) << r.err;
        // The one error line names the refused file.
        EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }

    // A FIFO named like the store in the working directory is passed over
    // for the user's store.
    ASSERT_EQ(mkfifo((home / "messages.msd").c_str(), 0600), 0);
    // home is the working directory, so looking up messages.msd there would meet the FIFO.
    Result r = Run("status " + Flags(server));
    EXPECT_EQ(r.exit, 0) << r.err;
    // status does not use the store, so it must not create the store folder.
    EXPECT_FALSE(fs::exists(home / "data" / "zerkon_vistel")) << "store folder made by status";
    r = Run("messages " + Flags(server));
    EXPECT_EQ(r.exit, 0) << r.err;
    // messages uses the store under the data home, not the FIFO in the working directory.
    EXPECT_NE(ReadFile(StoreFile()).find("Hello"), std::string::npos);
}

// What a hostile server sends never reaches the terminal as control
// characters; message bodies show as text, JSON keeps them as they came.
TEST_F(CliTest, ServerStringsAreEscapedAndBodiesReadAsText)
{
    json scenario = Scenario("none");
    auto& account = scenario["accounts"][0];
    // Control characters are planted in an entry name, an item name, a message subject and a
    // message body.
    account["entries"][0]["name"] = "Net\x1b]0;owned\x07";
    account["entries"][0]["first"][0]["name"] = "Fee\x1b[2J";
    account["messages"] = {{{"time", 0},
                            {"subject", "Hi\x1b[31m"},
                            {"body", "<p>Pay &amp; <b>go</b>\x1b[2J</p><p>Visit <a "
                                     "href=\"https://cab.example/pay\">the cabinet</a></p>"}}};
    CTestServer server(scenario);
    Result r = Run("info " + Flags(server));
    ASSERT_EQ(r.exit, 0) << r.err;
    // No raw escape byte reaches the output; each shows as the visible text \x1B.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Entry: Net\\x1B]0;owned\\x07"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Fee\\x1B[2J (7)"), std::string::npos) << r.out;

    r = Run("messages " + Flags(server));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // The body's HTML becomes plain text. Entities are decoded, and paragraphs are split by a
    // blank line. The link target is shown after its text in angle brackets, and the escape stays
    // escaped.
    EXPECT_NE(r.out.find("Hi\\x1B[31m\nPay & go\\x1B[2J\n\nVisit the cabinet "
                         "<https://cab.example/pay>\n"),
              std::string::npos)
        << r.out;

    // Resets the mark and the store so the JSON run fetches the same message again.
    fs::remove_all(home / "config");
    fs::remove_all(home / "data");
    r = Run("messages --json " + Flags(server));
    ASSERT_EQ(r.exit, 0) << r.err;
    // JSON escapes control characters inside strings, so no raw byte appears while the parsed body
    // still equals the original HTML.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(json::parse(r.out)["messages"][0]["body"],
              account["messages"][0]["body"].get<std::string>());
}

// The reproduction: a program loads the settings, vistelctl advances the
// mark, the program saves its settings. The mark stays, and the next fetch
// stores nothing twice.
TEST_F(CliTest, SettingsSavedByAnotherProgramDoNotMoveTheMarkBack)
{
    CTestServer server(Scenario("none"));
    fs::create_directories(ConfigFile().parent_path());
    // The file starts with mark 0, which the tray object loads before the command line runs.
    std::ofstream(ConfigFile()) << "[MessageDlg]\nLastMessageCheck=0\n";
    CQtProfileStore profile(ConfigFile().string());
    ClientSettings tray(&profile, nullptr);
    tray.LoadSettings();
    tray.LastMessageCheck = 0;

    Result r = Run("messages --json " + Flags(server));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["mark"], 1);
    // The tray saves only after vistelctl moved the mark to 1; its stale 0 must not overwrite
    // that.
    tray.SaveSettings();
    EXPECT_EQ(
        CQtProfileStore(ConfigFile().string()).GetProfileInt("MessageDlg", "LastMessageCheck", -1),
        1);

    r = Run("messages --json " + Flags(server));
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string store = ReadFile(StoreFile());
    EXPECT_EQ(store.find("Hello"), store.rfind("Hello"));
    // The next fetch asks from 2, so the first message is neither fetched nor stored again.
    EXPECT_EQ(server.Calls().back().args, std::vector<json>{2});
}
