/*
 * Tests the check that fetches the newest client version from a web server's version file. Version
 * parsing and comparison are tested directly on strings. Each HTTP test starts a CTestServer from
 * a JSON scenario that serves the version file, sometimes with an injected fault, and runs Check
 * against a CAccountService that holds a CEventHttpTransfer. The tests expect Check to return true
 * only when it has stored the fetched version in the service, and to leave that version empty on
 * every failure. Other tests cover a refused port, a service without a transfer, cancelling
 * through the service's flag, and the default port.
 */
#include "CAccountService.h"
#include "CEventHttpTransfer.h"
#include "CTestServer.h"
#include "CVersionCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using nlohmann::json;

TEST(VersionCheck, OnlyTheCanonicalFormParses)
{
    struct Case
    {
        const char* text;
        bool ok;
    };
    // Rejected forms include leading zeros, spaces or a line end around the text, a sign, too few
    // or too many parts, and a ten-digit first part, while a nine-digit first part still parses.
    for (const Case& c :
         {Case{"5.1.11", true}, Case{"0.0.0", true}, Case{"10.20.30", true},
          Case{"123456789.0.1", true}, Case{"5.1", false}, Case{"5.1.11.2", false},
          Case{"05.1.11", false}, Case{"5.01.1", false}, Case{"5.1.11 ", false},
          Case{" 5.1.11", false}, Case{"+5.1.1", false}, Case{"-5.1.1", false}, Case{"5..1", false},
          Case{"5.1.", false}, Case{"", false}, Case{"1234567890.0.0", false}, Case{"a.b.c", false},
          Case{"5.1.1\n", false}})
    {
        SCOPED_TRACE(c.text);
        int a = -1, b = -1, p = -1;
        EXPECT_EQ(CVersionCheck::ParseVersion(c.text, a, b, p), c.ok);
    }
    int a = 0, b = 0, p = 0;
    ASSERT_TRUE(CVersionCheck::ParseVersion("5.1.11", a, b, p));
    // Packing the parts as 5*10000 + 1*100 + 11 gives 50111, which shows each part went to its own
    // output, in order.
    EXPECT_EQ(a * 10000 + b * 100 + p, 50111);

    EXPECT_TRUE(CVersionCheck::IsNewer("5.1.12", "5.1.11"));
    EXPECT_TRUE(CVersionCheck::IsNewer("5.2.0", "5.1.11"));
    EXPECT_TRUE(CVersionCheck::IsNewer("6.0.0", "5.1.11"));
    EXPECT_FALSE(CVersionCheck::IsNewer("5.1.11", "5.1.11"));
    // As numbers 9 < 11, so this is false, whereas text comparison would put "5.1.9" after
    // "5.1.11".
    EXPECT_FALSE(CVersionCheck::IsNewer("5.1.9", "5.1.11")); // numeric, not textual
    // False even though 11 > 10, which matches the parser's refusal of leading zeros.
    EXPECT_FALSE(CVersionCheck::IsNewer("5.1.011", "5.1.10"));
}

// Any trouble on the web side means "not outdated"; only a canonical newer
// version is stored.
TEST(VersionCheck, AgainstTheHttpSide)
{
    struct Case
    {
        const char* name;
        std::string body;
        json fault;
        std::string expected;
    };
    const std::string newer = "5.2.0";
    // A trailing CRLF and a body without a declared length, chunked or ended by the close, still
    // give the version. A 4096-character body, a short read against a declared 50 bytes, a
    // redirect, and a server sending 1 byte every 800 ms against a 1500 ms time-out all give an
    // empty result.
    const std::vector<Case> cases = {
        {"newer", newer, nullptr, newer},
        {"newer with a line end", newer + "\r\n", nullptr, newer},
        {"same", "5.1.11\n", nullptr, ""},
        {"older", "5.1.9", nullptr, ""},
        {"garbage", "<html>oops</html>", nullptr, ""},
        {"too long", std::string(4096, '9'), nullptr, ""},
        {"not found", newer, {{"mode", "404"}}, ""},
        {"server error", newer, {{"mode", "500"}}, ""},
        {"truncated", newer, {{"mode", "truncate"}, {"declared", 50}, {"sendBytes", 3}}, ""},
        {"no length, chunked", newer, {{"mode", "nolength"}}, newer},
        {"no length, ended by the close", newer, {{"mode", "nolength"}, {"chunked", false}}, newer},
        {"slow", newer, {{"mode", "slow"}, {"chunk", 1}, {"delayMs", 800}}, ""},
        {"redirect",
         newer,
         {{"mode", "status"}, {"status", 302}, {"location", "/zerkon_vistel.version"}},
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a new server with no accounts that serves c.body at the version path.
        json scenario = {{"accounts", json::array()},
                         {"http", {{"files", {{"/zerkon_vistel.version", c.body}}}}}};
        if (!c.fault.is_null())
        {
            scenario["http"]["faults"] = json::array({c.fault});
        }
        CTestServerOptions options;
        options.http = true;
        CTestServer server(scenario, options);
        CVersionCheck check;
        check.host = server.HttpHost();
        check.port = server.HttpPort();
        check.timeoutMs = 1500;
        CAccountService service;
        service.SetClientVersion(CLIENT_VERSION);
        // The program hands its transfer to the service; the check takes it from there.
        service.httpTransfer = std::make_shared<CEventHttpTransfer>();
        // The return value and the stored version must agree: true exactly when this case expects
        // a non-empty version.
        EXPECT_EQ(check.Check(service), !c.expected.empty());
        EXPECT_EQ(service.GetServerClientVersion(), c.expected);
    }
}

TEST(VersionCheck, NoServerIsNotOutdated)
{
    CVersionCheck check;
    check.host = "127.0.0.1";
    // Nothing listens on loopback port 1, so the connection is refused before any HTTP exchange.
    check.port = 1; // refused
    CAccountService service;
    service.httpTransfer = std::make_shared<CEventHttpTransfer>();
    EXPECT_FALSE(check.Check(service));
    EXPECT_TRUE(service.GetServerClientVersion().empty());
}

// Without a transfer nothing is asked and nothing is outdated.
TEST(VersionCheck, NoTransferIsNotOutdated)
{
    CTestServerOptions options;
    options.http = true;
    json scenario = {{"accounts", json::array()},
                     {"http", {{"files", {{"/zerkon_vistel.version", "9.0.0"}}}}}};
    CTestServer server(scenario, options);
    CVersionCheck check;
    check.host = server.HttpHost();
    check.port = server.HttpPort();
    CAccountService service;
    // The service has no httpTransfer, and the server's empty http event list shows that no
    // request was sent.
    EXPECT_FALSE(check.Check(service));
    EXPECT_TRUE(service.GetServerClientVersion().empty());
    EXPECT_TRUE(server.Events("http").empty());
}

// The service's cancel flag (exit, sleep, session end) ends a check in
// progress long before its time-out.
TEST(VersionCheck, ServiceCancelEndsTheCheck)
{
    CTestServerOptions options;
    options.http = true;
    json scenario = {
        {"accounts", json::array()},
        {"http",
         {{"files", {{"/zerkon_vistel.version", "9.0.0"}}},
          {"faults", json::array({{{"mode", "slow"}, {"chunk", 1}, {"delayMs", 1000}}})}}}};
    CTestServer server(scenario, options);
    std::atomic<bool> cancel{false};
    CAccountService service;
    service.cancelFlag = &cancel;
    service.httpTransfer = std::make_shared<CEventHttpTransfer>();
    CVersionCheck check;
    check.host = server.HttpHost();
    check.port = server.HttpPort();
    check.timeoutMs = 20000;
    std::thread canceller(
        [&]
        {
            // Waiting for the server's first http event means the flag is set while the body is
            // still coming in, about 200 ms later, long before the 20000 ms time-out.
            server.WaitForEvent("http", 1, std::chrono::milliseconds(10000));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cancel.store(true);
        });
    // Left alone the check would read the whole body (5 x 1 s) and find 9.0.0.
    EXPECT_FALSE(check.Check(service));
    canceller.join();
    EXPECT_TRUE(service.GetServerClientVersion().empty());
}

TEST(VersionCheck, DefaultPortIsEighty)
{
    // Tests run as root; a loopback address of its own keeps port 80 free of collisions.
    CTestServerOptions options;
    options.http = true;
    options.httpAddress = "127.0.0.83:80";
    json scenario = {{"accounts", json::array()},
                     {"http", {{"files", {{"/zerkon_vistel.version", "9.0.0"}}}}}};
    CTestServer server(scenario, options);
    CEventHttpTransfer transfer;
    CVersionCheck check;
    check.host = "127.0.0.83";
    // FetchNewerVersion uses the transfer set on the check itself rather than one from a service,
    // and with no port given it must reach the server bound to port 80.
    check.transfer = &transfer;
    EXPECT_EQ(check.FetchNewerVersion(CLIENT_VERSION), "9.0.0");
}
