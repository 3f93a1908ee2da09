/*
 * Drives CEventHttpTransfer::Get against the test server's HTTP side, each call from its own
 * std::thread. ServedFiles builds a scenario of paths and bodies with optional faults. RequestTo
 * aims a request at it with a 64-byte body limit and a scaled time-out, and RequestsFor counts
 * what the server logged for a path. The cases check result codes, an empty body on failures, and
 * redirect, time-out and cancel behaviour. They also cover name lookup, proxy choice from
 * http_proxy and no_proxy, and which libraries a plain GET loads.
 */
#include "CEventHttpTransfer.h"
#include "CTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace
{
// ZV_SLOWDOWN widens the time limits on slow machines. Unset, unparsable (atof gives 0) or below 1
// all give 1, so limits never shrink.
double Slowdown()
{
    const char* v = std::getenv("ZV_SLOWDOWN");
    const double f = v != nullptr ? std::atof(v) : 1.0;
    return f >= 1.0 ? f : 1.0;
}

// Example: with ZV_SLOWDOWN=2.5, Scaled(3000) is 7500 ms.
std::chrono::milliseconds Scaled(int ms)
{
    return std::chrono::milliseconds(static_cast<long>(ms * Slowdown()));
}

// result stays -1 unless Get returns a code. ended is taken in the worker just after Get returns,
// so the join is not counted.
struct Outcome
{
    int result = -1;
    std::string body;
    Clock::time_point ended;
};

// The client's connection worker is a plain std::thread: so is the caller here.
Outcome GetInThread(const HttpGetRequest& request)
{
    Outcome out;
    // The lambda captures out and request by reference; joining before the return keeps both alive
    // for the whole transfer.
    std::thread worker(
        [&]
        {
            CEventHttpTransfer transfer;
            out.result = transfer.Get(request, out.body);
            out.ended = Clock::now();
        });
    worker.join();
    return out;
}

json ServedFiles(const json& files, const json& faults)
{
    // The scenario has no billing accounts, only HTTP files keyed by path; a null faults leaves
    // the faults key out.
    json scenario = {{"accounts", json::array()}, {"http", {{"files", files}}}};
    if (!faults.is_null())
        scenario["http"]["faults"] = faults;
    return scenario;
}

HttpGetRequest RequestTo(const CTestServer& server, const std::string& path)
{
    // The path has no leading slash, yet the server serves and logs /file, so Get adds the slash.
    HttpGetRequest request;
    request.host = server.HttpHost();
    request.port = server.HttpPort();
    request.path = path;
    request.timeoutMs = static_cast<long>(Scaled(3000).count());
    request.maxBody = 64;
    return request;
}

size_t RequestsFor(const CTestServer& server, const std::string& path)
{
    size_t n = 0;
    // Events without a path field count as no match.
    for (const json& e : server.Events("http"))
        n += e.value("path", std::string()) == path ? 1 : 0;
    return n;
}
} // namespace

// What the transfer hands back, and what it refuses, against the real HTTP side.
TEST(HttpTransfer, AnswersOfTheHttpSide)
{
    struct Case
    {
        const char* name;
        json fault;
        std::string served;
        int result;
    };
    const std::string small = "5.2.0\n";
    const std::string big(4096, '7');
    // 64 bytes pass and 65 fail, whether the length is declared, chunked, or ended by the close. A
    // declared 5000000000, beyond 32 bits, is refused as too large even though only 3 bytes
    // follow. A declared 50 with 3 bytes sent fails as a transfer instead.
    const std::vector<Case> cases = {
        {"whole body", nullptr, small, HTTP_GET_OK},
        {"chunked body", {{"mode", "nolength"}}, small, HTTP_GET_OK},
        {"body ended by the close", {{"mode", "nolength"}, {"chunked", false}}, small, HTTP_GET_OK},
        {"exactly the limit", nullptr, std::string(64, '1'), HTTP_GET_OK},
        {"not found", {{"mode", "404"}}, small, HTTP_GET_STATUS},
        {"server error", {{"mode", "500"}}, small, HTTP_GET_STATUS},
        {"declared length over the limit", nullptr, big, HTTP_GET_TOO_LARGE},
        {"one byte over the limit", nullptr, std::string(65, '1'), HTTP_GET_TOO_LARGE},
        {"chunked body over the limit", {{"mode", "nolength"}}, big, HTTP_GET_TOO_LARGE},
        {"unbounded body over the limit",
         {{"mode", "nolength"}, {"chunked", false}},
         big,
         HTTP_GET_TOO_LARGE},
        {"huge declared length",
         {{"mode", "truncate"}, {"declared", 5000000000ULL}, {"sendBytes", 3}},
         small,
         HTTP_GET_TOO_LARGE},
        {"cut short",
         {{"mode", "truncate"}, {"declared", 50}, {"sendBytes", 3}},
         small,
         HTTP_GET_FAILED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Null means no fault: the server answers normally.
        json faults = nullptr;
        if (!c.fault.is_null())
        {
            json f = c.fault;
            // Each fault applies only to /file.
            f["path"] = "/file";
            faults = json::array({f});
        }
        CTestServerOptions options;
        options.http = true;
        CTestServer server(ServedFiles({{"/file", c.served}}, faults), options);
        const Outcome out = GetInThread(RequestTo(server, "file"));
        EXPECT_EQ(out.result, c.result);
        // On success the body must match byte for byte; on every other result it must be left
        // empty.
        if (c.result == HTTP_GET_OK)
            EXPECT_EQ(out.body, c.served);
        else
            EXPECT_EQ(out.body, "");
    }
}

// A redirect is an answer of its own: the target is never asked for.
TEST(HttpTransfer, RedirectIsRefused)
{
    for (int status : {301, 302, 303, 307, 308})
    {
        SCOPED_TRACE(status);
        // Each 3xx status carries a Location pointing at a file that is actually served.
        const json fault = {
            {"path", "/file"}, {"mode", "status"}, {"status", status}, {"location", "/moved"}};
        CTestServerOptions options;
        options.http = true;
        CTestServer server(ServedFiles({{"/file", "5.2.0"}, {"/moved", "9.9.9"}}, {fault}),
                           options);
        const Outcome out = GetInThread(RequestTo(server, "file"));
        EXPECT_EQ(out.result, HTTP_GET_STATUS);
        EXPECT_EQ(out.body, "");
        // /file is asked once and /moved never, so the redirect is neither retried nor followed.
        EXPECT_EQ(RequestsFor(server, "/file"), 1u);
        EXPECT_EQ(RequestsFor(server, "/moved"), 0u);
    }
}

// The whole transfer is bounded, however slowly the bytes trickle in.
TEST(HttpTransfer, TimeoutEndsATrickle)
{
    // One byte every 400 ms; the 13-byte body needs 5.2 s in all.
    const json fault = {{"path", "/file"}, {"mode", "slow"}, {"chunk", 1}, {"delayMs", 400}};
    CTestServerOptions options;
    options.http = true;
    CTestServer server(ServedFiles({{"/file", "5.2.0.0.0.0.0"}}, {fault}), options);
    HttpGetRequest request = RequestTo(server, "file");
    request.timeoutMs = 700; // the server needs 13 x 400 ms
    // start is taken before the thread is created, so thread start-up counts against the bound.
    const Clock::time_point start = Clock::now();
    const Outcome out = GetInThread(request);
    EXPECT_EQ(out.result, HTTP_GET_TIMEOUT);
    EXPECT_EQ(out.body, "");
    // The bound covers the whole transfer, 700 ms plus scaled slack, so bytes that keep arriving
    // do not extend it.
    EXPECT_LT(out.ended - start, std::chrono::milliseconds(700) + Scaled(2000));
}

// The cancel flag ends a transfer in progress at once, long before its time-out.
TEST(HttpTransfer, CancelEndsTheTransfer)
{
    // One byte per second against a 10 s time-out: only the cancel flag can end this quickly.
    const json fault = {{"path", "/file"}, {"mode", "slow"}, {"chunk", 1}, {"delayMs", 1000}};
    CTestServerOptions options;
    options.http = true;
    CTestServer server(ServedFiles({{"/file", "5.2.0"}}, {fault}), options);
    std::atomic<bool> cancel{false};
    HttpGetRequest request = RequestTo(server, "file");
    request.timeoutMs = 10000;
    // Get checks the flag through this pointer while the transfer runs.
    request.cancel = &cancel;
    Clock::time_point cancelled;
    std::thread canceller(
        [&]
        {
            // Cancelled while the body trickles in.
            server.WaitForEvent("http", 1, Scaled(5000));
            // The flag is set 300 ms after the server logged the request, while the server is
            // still delaying its bytes.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancelled = Clock::now();
            cancel.store(true);
        });
    const Outcome out = GetInThread(request);
    // The join comes before reading cancelled, which the canceller thread writes.
    canceller.join();
    EXPECT_EQ(out.result, HTTP_GET_CANCELLED);
    EXPECT_EQ(out.body, "");
    // Well inside the time-out; the poll itself is every HTTP_CANCEL_POLL_MS.
    EXPECT_LT(out.ended - cancelled, Scaled(500));
    // For docs/benchmarks.md (--gtest_output=xml), not judged here.
    RecordProperty(
        "cancelToReturnUs",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::microseconds>(out.ended - cancelled).count()));
}

TEST(HttpTransfer, CancelledBeforeItStartsSendsNothing)
{
    CTestServerOptions options;
    options.http = true;
    CTestServer server(ServedFiles({{"/file", "5.2.0"}}, nullptr), options);
    // The flag is already set before Get starts.
    std::atomic<bool> cancel{true};
    HttpGetRequest request = RequestTo(server, "file");
    request.cancel = &cancel;
    const Outcome out = GetInThread(request);
    EXPECT_EQ(out.result, HTTP_GET_CANCELLED);
    // No request reaches the server at all.
    EXPECT_EQ(RequestsFor(server, "/file"), 0u);
}

TEST(HttpTransfer, BadRequestsAndNoServer)
{
    // One request is reused across the cases; only host and port change.
    HttpGetRequest request;
    request.path = "file";
    request.maxBody = 64;
    request.timeoutMs = 1000;
    // An empty host, port 0, port 65536 (one past 65535) and a host containing a space are all
    // refused before any connection is tried.
    for (const auto& [host, port] : {std::pair{"", 80}, std::pair{"127.0.0.1", 0},
                                     std::pair{"127.0.0.1", 65536}, std::pair{"bad host", 80}})
    {
        SCOPED_TRACE(std::string(host) + ":" + std::to_string(port));
        request.host = host;
        request.port = port;
        EXPECT_EQ(GetInThread(request).result, HTTP_GET_BAD_REQUEST);
    }
    request.host = "127.0.0.1";
    request.port = 1; // refused
    // A well-formed request that cannot connect is FAILED, not BAD_REQUEST.
    EXPECT_EQ(GetInThread(request).result, HTTP_GET_FAILED);
}

// A name is looked up without blocking the transfer: /etc/hosts answers for localhost.
TEST(HttpTransfer, HostByName)
{
    CTestServerOptions options;
    options.http = true;
    CTestServer server(ServedFiles({{"/file", "5.2.0"}}, nullptr), options);
    HttpGetRequest request = RequestTo(server, "file");
    // Confirms the default target is a literal address, so switching to localhost is what makes a
    // name lookup happen.
    ASSERT_EQ(request.host, "127.0.0.1");
    request.host = "localhost";
    const Outcome out = GetInThread(request);
    EXPECT_EQ(out.result, HTTP_GET_OK);
    EXPECT_EQ(out.body, "5.2.0");
}

// The environment's proxy gets the absolute URL; no_proxy names the hosts
// reached directly.
TEST(HttpTransfer, EnvironmentProxy)
{
    CTestServerOptions options;
    options.http = true;
    CTestServer proxy(ServedFiles({{"/file", "5.2.0"}}, nullptr), options);
    // The proxy is a second test server; its HTTP side logs the absolute URL it is sent as the
    // request path.
    const std::string proxyUrl =
        "http://" + proxy.HttpHost() + ":" + std::to_string(proxy.HttpPort()) + "/";
    HttpGetRequest request;
    request.host = "127.0.0.2";
    request.port = 1; // refused when reached directly
    request.path = "file";
    request.maxBody = 64;
    request.timeoutMs = static_cast<long>(Scaled(3000).count());
    struct Case
    {
        const char* noProxy;
        bool viaProxy;
    };
    // An empty no_proxy, or a list naming only localhost and .example, does not cover 127.0.0.2.
    // Naming it exactly or giving * sends the request direct.
    for (const Case& c : {Case{"", true}, Case{"localhost, .example", true},
                          Case{"127.0.0.2", false}, Case{"*", false}})
    {
        SCOPED_TRACE(c.noProxy);
        // Counted before each case, since one proxy serves every case.
        const size_t before = RequestsFor(proxy, "http://127.0.0.2:1/file");
        // Set only around this Get and cleared right after, so later cases and tests see no proxy.
        setenv("http_proxy", proxyUrl.c_str(), 1);
        setenv("no_proxy", c.noProxy, 1);
        const Outcome out = GetInThread(request);
        unsetenv("http_proxy");
        unsetenv("no_proxy");
        if (c.viaProxy)
        {
            // Waits until the proxy has logged the request before counting.
            proxy.WaitForEvent("http", before + 1, Scaled(2000));
            EXPECT_EQ(RequestsFor(proxy, "http://127.0.0.2:1/file"), before + 1);
            EXPECT_EQ(out.result, HTTP_GET_STATUS); // the stand-in proxy knows no such file
        }
        else
        {
            EXPECT_EQ(RequestsFor(proxy, "http://127.0.0.2:1/file"), before);
            // Going direct meets the refused port.
            EXPECT_EQ(out.result, HTTP_GET_FAILED);
        }
    }
}

// Plain HTTP must not bring Qt's TLS backend (and the system's libssl) into
// the process.
TEST(HttpTransfer, PlainHttpLoadsNoTls)
{
    CTestServerOptions options;
    options.http = true;
    CTestServer server(ServedFiles({{"/file", "5.2.0"}}, nullptr), options);
    ASSERT_EQ(GetInThread(RequestTo(server, "file")).result, HTTP_GET_OK);
    // /proc/self/maps lists every file mapped into this process; after a plain GET, no line may
    // name a TLS or curl library.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        EXPECT_EQ(line.find("libssl"), std::string::npos) << line;
        EXPECT_EQ(line.find("opensslbackend"), std::string::npos) << line;
        EXPECT_EQ(line.find("libcurl"), std::string::npos) << line;
    }
}
