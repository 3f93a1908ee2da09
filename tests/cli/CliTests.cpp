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
#include <sys/wait.h>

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

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

class CliTest : public ::testing::Test
{
protected:
    fs::path home;

    void SetUp() override
    {
        char tmpl[] = "/tmp/zv-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
        std::ofstream(home / "password") << "pw\n";
    }
    void TearDown() override { fs::remove_all(home); }

    // Each run gets its own settings and data folders, and its own working
    // directory, so nothing of the user's is read or written.
    Result Run(const std::string& args, const std::string& tag = "run")
    {
        const fs::path out = home / (tag + ".out");
        const fs::path err = home / (tag + ".err");
        const std::string cmd = "cd '" + home.string() + "' && XDG_CONFIG_HOME='" +
                                (home / "config").string() + "' XDG_DATA_HOME='" +
                                (home / "data").string() + "' '" + ZV_VISTELCTL_PATH + "' " + args +
                                " >'" + out.string() + "' 2>'" + err.string() + "'";
        const int status = std::system(cmd.c_str());
        Result r;
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }

    std::string Flags(const CTestServer& server) const
    {
        return "--server 127.0.0.1 --port " + std::to_string(server.Port()) +
               " --login bob --password-file '" + (home / "password").string() + "'";
    }
    fs::path ConfigFile() const { return home / "config" / "Korvan" / "zerkon_vistel.conf"; }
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
    for (const Case& c :
         {Case{"none", "plain"}, Case{1, "TLSv1 ADH-RC4-MD5"}, Case{2, "SSLv3 ADH-RC4-MD5"}})
    {
        SCOPED_TRACE(c.transport);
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
        EXPECT_EQ(json::parse(r.out),
                  json({{"internet", true}, {"internetState", 1}, {"balance", 99.5}}));
        r = Run("status " + flags);
        EXPECT_EQ(r.out, "Internet: on\nBalance: 99.50\n");

        r = Run("info --json " + flags);
        ASSERT_EQ(r.exit, 0) << r.err;
        const json info = json::parse(r.out);
        EXPECT_EQ(info["amountScale"], 100);
        ASSERT_EQ(info["entries"].size(), 1u);
        EXPECT_EQ(info["entries"][0]["name"], "Internet");
        EXPECT_EQ(info["entries"][0]["firstItems"][0], json({{"id", 7},
                                                             {"name", "Fee"},
                                                             {"amount", -150},
                                                             {"amountScaled", -1.5},
                                                             {"amountText", "-1.50"}}));
        EXPECT_TRUE(info["entries"][0]["secondItems"].empty());
        EXPECT_EQ(info["entries"][0]["thirdItems"][0]["amountText"], "0.25");
        r = Run("info " + flags);
        EXPECT_NE(r.out.find("Fee (7): -1.50"), std::string::npos) << r.out;

        r = Run("toggle --json " + flags);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(json::parse(r.out)["internet"], false);
        r = Run("toggle " + flags);
        EXPECT_EQ(r.out, "Internet: on\n");

        r = Run("switch-off-on-exit 1 --json " + flags);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(json::parse(r.out), json({{"switchOffOnExit", true}}));
        ASSERT_TRUE(server.WaitForEvent("switchOffOnExit"));
        EXPECT_EQ(server.Events("switchOffOnExit").at(0)["value"], 1);

        r = Run("messages --json " + flags);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(json::parse(r.out)["mark"], 1);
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
    EXPECT_EQ(doc["newArrived"], true);
    ASSERT_EQ(doc["messages"].size(), 1u);
    EXPECT_EQ(doc["messages"][0]["subject"], "Hello");
    EXPECT_EQ(doc["messages"][0]["body"], "<b>hi</b>");

    // The second message becomes visible now; only it is fetched.
    r = Run("messages --json " + flags);
    ASSERT_EQ(r.exit, 0) << r.err;
    doc = json::parse(r.out);
    EXPECT_EQ(doc["mark"], 2);
    ASSERT_EQ(doc["messages"].size(), 1u);
    EXPECT_EQ(doc["messages"][0]["subject"], "Later");

    r = Run("messages " + flags);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "0 new messages; mark 2\n");

    CQtProfileStore profile(ConfigFile().string());
    EXPECT_EQ(profile.GetProfileInt("MessageDlg", "LastMessageCheck", -1), 2);
    const auto calls = server.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, std::vector<json>{1});
    EXPECT_EQ(calls[1].args, std::vector<json>{2});
    EXPECT_EQ(calls[2].args, std::vector<json>{3});
    // Both messages in the store file, each once.
    const std::string store = ReadFile(StoreFile());
    EXPECT_NE(store.find("Hello"), std::string::npos);
    EXPECT_EQ(store.find("Hello"), store.rfind("Hello"));
    EXPECT_NE(store.find("Later"), std::string::npos);
}

TEST_F(CliTest, ConcurrentFetchesNeitherLoseNorRepeatMessages)
{
    json scenario = Scenario("none");
    auto& messages = scenario["accounts"][0]["messages"];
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
        const Result r = f.get();
        ASSERT_EQ(r.exit, 0) << r.err;
        fetched += json::parse(r.out)["messages"].size();
    }
    EXPECT_EQ(fetched, 8u);
    CQtProfileStore profile(ConfigFile().string());
    EXPECT_EQ(profile.GetProfileInt("MessageDlg", "LastMessageCheck", -1), 8);
    const std::string store = ReadFile(StoreFile());
    for (const char* subject : {"Hello", "Later", "M0", "M5"})
    {
        EXPECT_EQ(store.find(subject), store.rfind(subject)) << subject;
        EXPECT_NE(store.find(subject), std::string::npos) << subject;
    }
}

TEST_F(CliTest, SettingsFillMissingFlags)
{
    CTestServer server(Scenario("none"));
    {
        // As the tray client saves them.
        CQtProfileStore profile(ConfigFile().string());
        ClientSettings settings(&profile, nullptr);
        settings.Address = "127.0.0.1";
        settings.Port = server.Port();
        settings.Login = "bob";
        settings.Password = "pw";
        settings.SaveSettings();
        EXPECT_EQ(profile.GetProfileString("Network", "Password", ""), "8f88");
    }
    const Result r = Run("status --json");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["balance"], 99.5);
}

TEST_F(CliTest, FailuresExitWithDistinctCodesAndOneLine)
{
    CTestServer server(Scenario("none"));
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
    };
    const std::vector<Case> cases = {
        {"no server", "status --login bob" + port + pw, 2},
        {"no login", "status --server 127.0.0.1" + port + pw, 2},
        {"no password", "status --server 127.0.0.1 --login bob" + port, 2},
        {"unreadable password file",
         "status --server 127.0.0.1 --login bob" + port + " --password-file /nonexistent", 2},
        {"unresolvable host", "status --server no-such-host.invalid --login bob" + port + pw, 3},
        {"refused", "status --server 127.0.0.1 --port 1 --login bob" + pw, 4},
        {"wrong password", "status --server 127.0.0.1 --login alice" + port + pw, 4},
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
        EXPECT_TRUE(r.out.empty()) << r.out;
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.rfind("vistelctl: ", 0), 0u) << r.err;
        if (c.exit != 64)
        {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}
