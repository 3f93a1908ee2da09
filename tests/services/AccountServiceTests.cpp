// The five remote functions of the account service against the test billing server.
#include "CAccountService.h"
#include "CMessageStore.h"
#include "CTestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using nlohmann::json;

namespace
{
// The comma operator runs SetIdleLimit during static initialization, before any test here starts;
// the bool only exists to force that call.
const bool g_shortIdleLimit = (CConnection::SetIdleLimit(std::chrono::seconds(2)), true);

// Amounts are whole numbers on the wire. The client scales them by amountScale, so
// ScaledAmount(-150, 100) gives -1.5.
json Item(int id, const std::string& name, int64_t amount)
{
    return {{"id", id}, {"name", name}, {"amount", amount}};
}

// The account every test starts from. The "Internet" entry has three lists with 2, 1 and 1 items,
// and "TV" has no lists at all. The three messages are 86400 seconds apart, so in UTC they fall on
// 01, 02 and 03.01.1970.
json Account()
{
    return {
        {"login", "alice"},
        {"password", "secret"},
        {"internet", 0},
        {"balance", -3.5},
        {"amountScale", 100},
        {"entries",
         {{{"name", "Internet"},
           {"first", {Item(1, "Fee", -150), Item(2, "Static IP", -2000)}},
           {"second", {Item(3, "Payment", 50000)}},
           {"third", {Item(4, "Bonus", 1)}}},
          {{"name", "TV"}}}},
        {"messages",
         {{{"time", 0}, {"subject", "First"}, {"body", "<p>one</p>"}},
          {{"time", 86400}, {"subject", "Second"}, {"body", "<p>two</p>"}},
          {{"time", 172800}, {"subject", "Third"}, {"body", "<p>three</p>"}}}},
    };
}

// An empty fault array lets the server answer from the account data alone. Each fault object
// selects a step, and optionally a function and call number, to break.
json Scenario(json faults = json::array(), json account = Account())
{
    return {{"accounts", {account}}, {"faults", faults}};
}

// Each test gets a fresh service and its own temporary directory, which TearDown removes with
// everything in it.
class AccountServiceTest : public ::testing::Test
{
protected:
    CAccountService service;
    std::filesystem::path dir;

    void SetUp() override
    {
        // Message times format in local time; pin it.
        setenv("TZ", "UTC", 1);
        // tzset makes the C library take the changed TZ now; without it, the formatted message
        // dates compared below could come out in another zone.
        tzset();
        // mkdtemp rewrites the six X characters in place, so the template must be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/zv-account-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Returns Connect's status unchanged, so each caller can assert ACC_CONNECTED itself.
    int Connect(const CTestServer& server)
    {
        service.SetServer("127.0.0.1", server.Port());
        service.SetCredentials("alice", "secret");
        service.SetClientVersion(CLIENT_VERSION);
        return service.Connect();
    }
};

// Shared by the success and failure tests: after a failed GetAccountInfo, passing this check
// proves the entries from the earlier good call survived.
void ExpectDemoEntries(const std::vector<AccountEntry>& entries)
{
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "Internet");
    ASSERT_EQ(entries[0].firstItems.size(), 2u);
    EXPECT_EQ(entries[0].firstItems[1].id, 2);
    EXPECT_EQ(entries[0].firstItems[1].name, "Static IP");
    EXPECT_EQ(entries[0].firstItems[1].amount, -2000);
    ASSERT_EQ(entries[0].secondItems.size(), 1u);
    EXPECT_EQ(entries[0].secondItems[0].amount, 50000);
    ASSERT_EQ(entries[0].thirdItems.size(), 1u);
    EXPECT_EQ(entries[1].name, "TV");
    EXPECT_TRUE(entries[1].firstItems.empty());
    EXPECT_TRUE(entries[1].secondItems.empty());
    EXPECT_TRUE(entries[1].thirdItems.empty());
}
} // namespace

TEST_F(AccountServiceTest, NotConnectedSendsNothing)
{
    // A stale entry is seeded so the test can show that GetAccountInfo empties the list even when
    // it returns ACC_NOT_CONNECTED.
    service.entries.push_back(AccountEntry{});
    // mark and arrived start at non-default values. The test then shows GetMessages clears arrived
    // but leaves the mark at 5 when not connected.
    int32_t mark = 5;
    bool arrived = true;
    EXPECT_EQ(service.GetAccountState(), ACC_NOT_CONNECTED);
    EXPECT_EQ(service.GetAccountInfo(), ACC_NOT_CONNECTED);
    EXPECT_TRUE(service.entries.empty());
    EXPECT_EQ(service.ToggleInternet(), ACC_NOT_CONNECTED);
    EXPECT_EQ(service.SetSwitchOffOnExit(true), ACC_NOT_CONNECTED);
    EXPECT_EQ(service.GetMessages(mark, arrived), ACC_NOT_CONNECTED);
    EXPECT_FALSE(arrived);
    EXPECT_EQ(mark, 5);
}

// The same results whether they come in one packet or one value per packet.
TEST_F(AccountServiceTest, AllFunctionsWholeAndSplit)
{
    // A new server each pass. In the split pass the result fault sends one value per packet, so
    // the client must assemble each value across several reads.
    for (const bool split : {false, true})
    {
        SCOPED_TRACE(split ? "split at every value" : "one packet");
        json faults = json::array();
        if (split)
        {
            faults.push_back({{"step", "result"}, {"action", "split"}});
        }
        CTestServer server(Scenario(faults));
        ASSERT_EQ(Connect(server), ACC_CONNECTED);

        // Mirrors the account's internet 0 and balance -3.5.
        ASSERT_EQ(service.GetAccountState(), ACC_DONE);
        EXPECT_EQ(service.internetState, 0);
        EXPECT_DOUBLE_EQ(service.balance, -3.5);

        ASSERT_EQ(service.GetAccountInfo(), ACC_DONE);
        EXPECT_EQ(service.amountScale, 100);
        ExpectDemoEntries(service.entries);
        EXPECT_EQ(CAccountService::ScaledAmount(-150, 100), -1.5);

        // Toggling twice leaves the state as it was.
        ASSERT_EQ(service.ToggleInternet(), ACC_DONE);
        // ToggleInternet does not update internetState itself; a fresh GetAccountState is needed
        // to see the change from 0 to 1.
        ASSERT_EQ(service.GetAccountState(), ACC_DONE);
        EXPECT_EQ(service.internetState, 1);
        ASSERT_EQ(service.ToggleInternet(), ACC_DONE);
        ASSERT_EQ(service.GetAccountState(), ACC_DONE);
        EXPECT_EQ(service.internetState, 0);

        ASSERT_EQ(service.SetSwitchOffOnExit(true), ACC_DONE);
        ASSERT_EQ(service.SetSwitchOffOnExit(false), ACC_DONE);

        // A separate file per pass, so the split pass starts from an empty store rather than the
        // whole pass's messages.
        CMessageStore store((dir / (split ? "split.msd" : "whole.msd")).string());
        service.messageStore = &store;
        int32_t mark = 0;
        bool arrived = false;
        // Mark 0 asks for everything: three messages arrive, the mark becomes 3, and arrived is
        // set.
        ASSERT_EQ(service.GetMessages(mark, arrived), ACC_DONE);
        EXPECT_TRUE(arrived);
        EXPECT_EQ(mark, 3);
        ASSERT_EQ(store.GetCount(), 3u);
        std::string subject, body, date;
        store.GetCurrent(subject, body, date); // the cursor ends on the last one
        EXPECT_EQ(subject, "Third");
        EXPECT_EQ(body, "<p>three</p>");
        // Time 172800 seconds is two days after the epoch, shown as day.month.year in UTC.
        EXPECT_EQ(date, "03.01.1970 00:00:00");
        // Two steps older from the third message reach the first.
        store.MoveOlder();
        store.MoveOlder();
        store.GetCurrent(subject, body, date);
        EXPECT_EQ(subject, "First");
        EXPECT_EQ(date, "01.01.1970 00:00:00");

        // Nothing new: the mark stays, the flag stays clear, the store is still saved.
        std::filesystem::remove(store.GetFilePath());
        ASSERT_EQ(service.GetMessages(mark, arrived), ACC_DONE);
        EXPECT_FALSE(arrived);
        EXPECT_EQ(mark, 3);
        EXPECT_TRUE(std::filesystem::exists(store.GetFilePath()));
        CMessageStore reloaded(store.GetFilePath());
        EXPECT_EQ(reloaded.GetCount(), 3u);
        // The store is local to this loop pass, so the service's pointer is cleared before the
        // store is destroyed.
        service.messageStore = nullptr;
        service.Disconnect();
        // Waiting for the close lets the server's call log be read complete.
        ASSERT_TRUE(server.WaitForClose(1));

        std::vector<std::pair<std::string, json>> calls;
        for (const auto& c : server.Calls(1))
        {
            calls.emplace_back(c.name, c.args);
        }
        // ToggleInternet sends 0 both times, whatever the current state. GetMessages sends the
        // mark plus one: mark 0 gives 1, and mark 3 gives 4.
        const std::vector<std::pair<std::string, json>> expected = {
            {"GetAccountState", json::array()},
            {"GetAccountInfo", json::array()},
            {"ToggleInternet", json::array({0})},
            {"GetAccountState", json::array()},
            {"ToggleInternet", json::array({0})},
            {"GetAccountState", json::array()},
            {"SetSwitchOffOnExit", {1}},
            {"SetSwitchOffOnExit", {0}},
            {"GetMessages", {1}},
            {"GetMessages", {4}}};
        EXPECT_EQ(calls, expected);
    }
}

TEST_F(AccountServiceTest, EntryStreamEdgeCases)
{
    json account = Account();
    // The first entry's lists end with flag 2, which ends a list just as 0 does.
    account["entries"][0]["listEnd"] = 2;
    // With -7, a client that only accepted positive markers would drop "TV", and ExpectDemoEntries
    // would fail on a size of 1.
    account["entries"][1]["marker"] = -7; // any non-zero marker announces an entry
    CTestServer server(Scenario(json::array(), account));
    ASSERT_EQ(Connect(server), ACC_CONNECTED);
    ASSERT_EQ(service.GetAccountInfo(), ACC_DONE);
    ExpectDemoEntries(service.entries);

    // An empty entry list from the server must still replace the stale entry, not leave it in
    // place.
    json empty = Account();
    empty["entries"] = json::array();
    CTestServer emptyServer(Scenario(json::array(), empty));
    CAccountService other;
    other.SetServer("127.0.0.1", emptyServer.Port());
    other.SetCredentials("alice", "secret");
    ASSERT_EQ(other.Connect(), ACC_CONNECTED);
    other.entries.push_back(AccountEntry{});
    ASSERT_EQ(other.GetAccountInfo(), ACC_DONE);
    EXPECT_TRUE(other.entries.empty());
}

// A failure at any value of the entry stream keeps the old entries.
TEST_F(AccountServiceTest, AccountInfoFailureKeepsOldEntries)
{
    // 1 scale, 2 marker, 3 name, 4 flag, 5 id, 6 name, 7 amount, ... the last is marker 0.
    for (const int value : {1, 2, 3, 5, 7, 12, -1})
    {
        // The fault hits only the second GetAccountInfo, so the first fills the entries normally.
        // -1 cuts off the closing zero marker.
        SCOPED_TRACE("closed at value " + std::to_string(value));
        CTestServer server(Scenario(json::array({{{"step", "result"},
                                                  {"function", "GetAccountInfo"},
                                                  {"call", 2},
                                                  {"action", "truncate"},
                                                  {"value", value},
                                                  {"then", "close"}}})));
        CAccountService s;
        s.SetServer("127.0.0.1", server.Port());
        s.SetCredentials("alice", "secret");
        ASSERT_EQ(s.Connect(), ACC_CONNECTED);
        ASSERT_EQ(s.GetAccountInfo(), ACC_DONE);
        ExpectDemoEntries(s.entries);
        // The truncated reply plus close fails the call and drops the connection. The entries from
        // the first call stay as they were.
        EXPECT_EQ(s.GetAccountInfo(), ACC_CALL_FAILED);
        EXPECT_FALSE(s.connected);
        ExpectDemoEntries(s.entries);
    }
}

TEST_F(AccountServiceTest, EndlessEntryStreamEndsInFailure)
{
    // An entry list that never sends the zero marker: the server ends the
    // call after it, and the next value never comes.
    CTestServer server(Scenario(json::array({{{"step", "result"},
                                              {"function", "GetAccountInfo"},
                                              {"action", "truncate"},
                                              {"value", -1}}})));
    ASSERT_EQ(Connect(server), ACC_CONNECTED);
    // The client must not take a list without its zero marker as complete. Since no earlier call
    // filled the entries, they stay empty.
    EXPECT_EQ(service.GetAccountInfo(), ACC_CALL_FAILED);
    EXPECT_FALSE(service.connected);
    EXPECT_TRUE(service.entries.empty());
}

TEST_F(AccountServiceTest, MessagesFailureKeepsMarkAndUnsavedMessages)
{
    // markAfter is the mark GetMessages leaves behind; inMemory counts the messages already added
    // to the store when the failure came.
    struct Case
    {
        const char* name;
        json fault;
        int32_t markAfter;
        size_t inMemory;
    };
    // Values: 1 mark, 2 count, then per message time, extra, subject, body.
    const std::vector<Case> cases = {
        {"ack refused", {{"step", "ack"}, {"action", "modify"}, {"code", 195}}, 0, 0},
        {"after the mark",
         {{"step", "result"}, {"action", "truncate"}, {"value", 2}, {"then", "close"}},
         3,
         0},
        {"inside the second message",
         {{"step", "result"}, {"action", "truncate"}, {"value", 9}, {"then", "close"}},
         3,
         1},
        {"count announcing far more than follow",
         {{"step", "result"}, {"action", "replaceValue"}, {"value", 2}, {"replacement", 1000000}},
         3,
         3},
    };
    // Values run 1 mark, 2 count, 3 to 6 the first message, and 7 to 10 the second. A cut at 2
    // leaves the mark read but no message. A cut at 9 leaves one whole message. A count of 1000000
    // leaves all three before the stream runs out.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        fault["function"] = "GetMessages";
        CTestServer server(Scenario(json::array({fault})));
        CAccountService s;
        s.SetServer("127.0.0.1", server.Port());
        s.SetCredentials("alice", "secret");
        ASSERT_EQ(s.Connect(), ACC_CONNECTED);
        const auto path = dir / (std::string(c.name) + ".msd");
        {
            // An empty file lets file_size show afterwards that the failed fetch wrote nothing.
            std::ofstream(path, std::ios::binary);
        }
        CMessageStore store(path.string());
        s.messageStore = &store;
        int32_t mark = 0;
        bool arrived = true;
        // arrived starts true to prove that a failure clears it.
        EXPECT_EQ(s.GetMessages(mark, arrived), ACC_CALL_FAILED);
        EXPECT_FALSE(arrived);
        EXPECT_FALSE(s.connected);
        EXPECT_EQ(mark, c.markAfter);
        EXPECT_EQ(store.GetCount(), c.inMemory);
        EXPECT_EQ(std::filesystem::file_size(path), 0u); // not saved
    }
}

// Toggle and switch-off fail the same way at every step of their call.
TEST_F(AccountServiceTest, ArgumentCallsFail)
{
    // The faults break the acknowledgement or the result: one cut short, one altered, one stalled,
    // and one malformed.
    const std::vector<json> steps = {
        {{"step", "ack"}, {"afterBytes", 3}},
        {{"step", "ack"}, {"action", "modify"}, {"remove", {3}}},
        {{"step", "result"}, {"action", "stall"}, {"afterBytes", 3}},
        {{"step", "result"}, {"action", "malformed"}, {"kind", "overrun"}},
    };
    for (const char* function : {"ToggleInternet", "SetSwitchOffOnExit"})
    {
        for (const json& step : steps)
        {
            SCOPED_TRACE(std::string(function) + " " + step.dump());
            json fault = step;
            fault["function"] = function;
            CTestServer server(Scenario(json::array({fault})));
            CAccountService s;
            s.SetServer("127.0.0.1", server.Port());
            s.SetCredentials("alice", "secret");
            ASSERT_EQ(s.Connect(), ACC_CONNECTED);
            const int r = std::string(function) == "ToggleInternet" ? s.ToggleInternet()
                                                                    : s.SetSwitchOffOnExit(true);
            EXPECT_EQ(r, ACC_CALL_FAILED);
            EXPECT_FALSE(s.connected);
            // A failure releases the session as well as clearing the connected flag.
            EXPECT_EQ(s.session, nullptr);
        }
    }
}
