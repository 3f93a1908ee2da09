// Cancel requests and the connect time-out: a program that quits must not be
// held by a worker waiting on a server that never answers.
#include "CAccountService.h"
#include "CTestServer.h"
#include "ProtocolErrors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace
{
// What a quitting program may take at most to end its worker.
constexpr auto CANCEL_BOUND = 2s;

// A loopback address whose connects are never answered: a listener with a
// backlog of 0 whose one queued connection is never accepted drops every
// further SYN, so connect() waits as for a host that does not answer.
class CUnansweredAddress
{
public:
    explicit CUnansweredAddress(const char* address)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 0) != 0)
        {
            throw std::runtime_error("cannot listen");
        }
        socklen_t size = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        {
            throw std::runtime_error("cannot fill the backlog");
        }
    }
    ~CUnansweredAddress()
    {
        ::close(filler);
        ::close(listener);
    }
    uint16_t port = 0;

private:
    int listener = -1;
    int filler = -1;
};

json Account()
{
    return {{"login", "alice"}, {"password", "secret"}, {"balance", 1.0}};
}

// Runs work on a thread, sets the cancel flag after a short while and returns
// how long work took in all.
std::chrono::steady_clock::duration CancelDuring(const std::function<void()>& work,
                                                 std::atomic<bool>& flag)
{
    const auto start = std::chrono::steady_clock::now();
    std::thread worker(work);
    std::this_thread::sleep_for(300ms);
    flag = true;
    worker.join();
    return std::chrono::steady_clock::now() - start;
}
} // namespace

TEST(Cancel, ConnectThatIsNeverAnsweredGivesUpAtTheIdleLimit)
{
    CUnansweredAddress nowhere("127.0.0.61");
    CAccountService service;
    service.SetIdleLimit(1s);
    service.SetServer("127.0.0.61", nowhere.port);
    service.SetCredentials("alice", "secret");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service.Connect(), ACC_CONNECT_FAILED);
    // The idle limit, not the system's two minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, CANCEL_BOUND);
    EXPECT_FALSE(service.connected);
}

TEST(Cancel, EveryWaitOfConnectEndsSoonAfterTheFlag)
{
    struct Case
    {
        const char* name;
        json faults; // null: an address that never answers the connect
        json encryption;
    };
    const std::vector<Case> cases = {
        {"connect never answered", nullptr, nullptr},
        {"greeting never sent", {{{"step", "greeting"}, {"action", "stall"}}}, nullptr},
        {"login never answered", {{{"step", "loginAnswer"}, {"action", "stall"}}}, nullptr},
        {"TLS handshake stalls", {{{"step", "tlsHandshake"}, {"action", "stall"}}}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::optional<CTestServer> server;
        std::optional<CUnansweredAddress> nowhere;
        std::string address = "127.0.0.1";
        uint16_t port = 0;
        if (c.faults.is_null())
        {
            address = "127.0.0.62";
            nowhere.emplace(address.c_str());
            port = nowhere->port;
        }
        else
        {
            json scenario = {{"accounts", {Account()}}, {"faults", c.faults}};
            if (!c.encryption.is_null())
            {
                scenario["encryption"] = c.encryption;
            }
            server.emplace(scenario);
            port = server->Port();
        }
        std::atomic<bool> cancel{false};
        CAccountService service;
        service.SetIdleLimit(std::chrono::seconds(CONN_IDLE_LIMIT_SECONDS));
        service.cancelFlag = &cancel;
        service.SetServer(address, port);
        service.SetCredentials("alice", "secret");
        int result = -1;
        const auto took = CancelDuring([&] { result = service.Connect(); }, cancel);
        EXPECT_EQ(result, ACC_CONNECT_FAILED);
        EXPECT_LT(took, CANCEL_BOUND);
        EXPECT_FALSE(service.connected);
    }
}

TEST(Cancel, CallsEndSoonAfterTheFlag)
{
    for (const char* step : {"ack", "result"})
    {
        SCOPED_TRACE(step);
        CTestServer server(json{
            {"accounts", {Account()}},
            {"faults", {{{"step", step}, {"function", "GetAccountState"}, {"action", "stall"}}}}});
        std::atomic<bool> cancel{false};
        CAccountService service;
        service.SetIdleLimit(std::chrono::seconds(CONN_IDLE_LIMIT_SECONDS));
        service.cancelFlag = &cancel;
        service.SetServer("127.0.0.1", server.Port());
        service.SetCredentials("alice", "secret");
        ASSERT_EQ(service.Connect(), ACC_CONNECTED);
        int result = -1;
        const auto took = CancelDuring([&] { result = service.GetAccountState(); }, cancel);
        EXPECT_EQ(result, ACC_CALL_FAILED);
        EXPECT_LT(took, CANCEL_BOUND);
        EXPECT_FALSE(service.connected);
    }
}

TEST(Cancel, IdleLimitOfTheLiveSessionCanBeShortened)
{
    CTestServer server(json{
        {"accounts", {Account()}},
        {"faults", {{{"step", "ack"}, {"function", "SetSwitchOffOnExit"}, {"action", "stall"}}}}});
    CAccountService service;
    service.SetIdleLimit(std::chrono::seconds(CONN_IDLE_LIMIT_SECONDS));
    service.SetServer("127.0.0.1", server.Port());
    service.SetCredentials("alice", "secret");
    ASSERT_EQ(service.Connect(), ACC_CONNECTED);
    // The exit bounds its own calls; 1 s here, so the test stays short.
    service.SetIdleLimit(1s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service.SetSwitchOffOnExit(true), ACC_CALL_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, CANCEL_BOUND);
}
