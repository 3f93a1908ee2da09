// The connection worker's life against the test billing server: hand-off,
// cancel from any thread, bounded stops, and a second start while one runs.
// The test thread plays the owner (the user-interface thread).
#include "CAccountService.h"
#include "CConnectWorker.h"
#include "CTestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace
{
// Bounds for things that must happen; generous for sanitizer builds.
constexpr auto WAIT = 10s;

json Scenario(json faults = json::array())
{
    return {{"accounts", {{{"login", "alice"}, {"password", "secret"}, {"internet", 1}}}},
            {"faults", faults}};
}

// What the worker queues for its owner.
class COwnerQueue
{
public:
    void Push(bool handOff, uint64_t run)
    {
        std::lock_guard<std::mutex> l(mutex);
        (handOff ? handOffs : finishes).push_back(run);
        changed.notify_all();
    }
    bool WaitHandOff(uint64_t run, std::chrono::milliseconds timeout = WAIT)
    {
        return Wait(handOffs, run, timeout);
    }
    bool WaitFinished(uint64_t run, std::chrono::milliseconds timeout = WAIT)
    {
        return Wait(finishes, run, timeout);
    }
    size_t HandOffs()
    {
        std::lock_guard<std::mutex> l(mutex);
        return handOffs.size();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> handOffs;
    std::vector<uint64_t> finishes;

    bool Wait(const std::vector<uint64_t>& list, uint64_t run, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> l(mutex);
        return changed.wait_for(l, timeout,
                                [&]
                                {
                                    for (uint64_t r : list)
                                        if (r == run)
                                            return true;
                                    return false;
                                });
    }
};

// A version check that notices the cancel only after a while, as a transfer
// waiting for its next piece does.
CConnectWorker::VersionFetch SlowToCancel(std::chrono::milliseconds lag, std::string answer)
{
    return [lag, answer](const std::atomic<bool>& cancel)
    {
        while (!cancel.load())
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(lag);
        return answer;
    };
}

class ConnectWorkerTest : public ::testing::Test
{
protected:
    COwnerQueue queue;
    std::atomic<bool> callCancel{false};
    std::shared_ptr<CAccountService> service = std::make_shared<CAccountService>();
    CConnectWorker worker{[this](uint64_t run) { queue.Push(true, run); },
                          [this](uint64_t run) { queue.Push(false, run); }};

    void SetUp() override { service->cancelFlag = &callCancel; }

    void TearDown() override
    {
        callCancel.store(true);
        worker.Finish(WAIT);
    }

    CConnectWorker::Params Params(const CTestServer& server, const std::string& password = "secret")
    {
        return {"127.0.0.1", server.Port(), "alice", password, CLIENT_VERSION};
    }

    static CConnectWorker::VersionFetch Answer(std::string version)
    {
        return [version](const std::atomic<bool>&) { return version; };
    }
};
} // namespace

TEST_F(ConnectWorkerTest, HandsOverAfterTheLoginAndWaitsForThePostConnectionStep)
{
    struct Case
    {
        const char* offered;
        bool outdated;
    };
    for (const Case& c : {Case{"", false}, Case{"5.1.12", true}})
    {
        SCOPED_TRACE(c.offered);
        CTestServer server(Scenario());
        service = std::make_shared<CAccountService>();
        service->cancelFlag = &callCancel;
        ASSERT_TRUE(worker.Start(service, Params(server), Answer(c.offered)));
        const uint64_t run = worker.CurrentRun();
        ASSERT_TRUE(queue.WaitHandOff(run));
        EXPECT_EQ(worker.State(), WORKER_HANDING_OFF);
        EXPECT_TRUE(worker.OwnsService());
        // A second start while one runs returns at once.
        EXPECT_FALSE(worker.Start(service, Params(server), Answer("")));

        CConnectWorker::Report report;
        ASSERT_TRUE(worker.BeginHandOff(run, report));
        EXPECT_EQ(report.outdated, c.outdated);
        EXPECT_EQ(report.offeredVersion, c.offered);
        // The post-connection step uses the service while the worker waits.
        EXPECT_FALSE(worker.OwnsService());
        EXPECT_TRUE(service->connected);
        EXPECT_EQ(service->GetAccountState(), ACC_DONE);
        EXPECT_TRUE(worker.IsRunning());
        EXPECT_FALSE(worker.Start(service, Params(server), Answer("")));
        EXPECT_FALSE(queue.WaitFinished(run, 100ms));
        worker.EndHandOff(run);

        ASSERT_TRUE(queue.WaitFinished(run));
        bool handedOff = false;
        ASSERT_TRUE(worker.Reap(run, handedOff));
        EXPECT_TRUE(handedOff);
        EXPECT_EQ(worker.State(), WORKER_IDLE);
        EXPECT_TRUE(service->connected);
        service->Disconnect();
    }
}

TEST_F(ConnectWorkerTest, CancelFromAnotherThreadWakesAWorkerWaitingForItsOwner)
{
    // The owner never answers the hand-off (it sits in a nested event loop),
    // or answers it and stays in the post-connection step; a cancel from the
    // session-end watchdog's thread must still end the worker.
    for (const bool begun : {false, true})
    {
        SCOPED_TRACE(begun ? "in the post-connection step" : "hand-off not taken");
        CTestServer server(Scenario());
        service = std::make_shared<CAccountService>();
        service->cancelFlag = &callCancel;
        ASSERT_TRUE(worker.Start(service, Params(server), Answer("5.1.12")));
        const uint64_t run = worker.CurrentRun();
        ASSERT_TRUE(queue.WaitHandOff(run));
        CConnectWorker::Report report;
        if (begun)
        {
            ASSERT_TRUE(worker.BeginHandOff(run, report));
        }

        std::thread watchdog([this] { worker.Cancel(); });
        watchdog.join();
        ASSERT_TRUE(queue.WaitFinished(run));
        // A hand-off that arrives late is refused; the end of one is harmless.
        EXPECT_FALSE(worker.BeginHandOff(run, report));
        worker.EndHandOff(run);
        bool handedOff = !begun;
        ASSERT_TRUE(worker.Reap(run, handedOff));
        EXPECT_EQ(handedOff, begun);
        // The logged-in connection is the owner's either way.
        EXPECT_FALSE(worker.OwnsService());
        EXPECT_TRUE(service->connected);
        EXPECT_EQ(service->GetAccountState(), ACC_DONE);
        service->Disconnect();
    }
}

TEST_F(ConnectWorkerTest, StopDuringTheVersionCheckGivesTheLoggedInServiceBackAtOnce)
{
    // The check notices the cancel only 500 ms later and then even reports a
    // newer version: the owner runs its exit calls meanwhile and the late
    // result is never handed over.
    CTestServer server(Scenario());
    ASSERT_TRUE(worker.Start(service, Params(server), SlowToCancel(500ms, "5.1.12")));
    const uint64_t run = worker.CurrentRun();
    ASSERT_TRUE(server.WaitForEvent("login"));
    while (worker.State() == WORKER_CONNECTING)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(worker.State(), WORKER_CHECKING);
    EXPECT_TRUE(worker.OwnsService());

    EXPECT_TRUE(worker.Stop(0ms));
    EXPECT_FALSE(worker.OwnsService());
    EXPECT_TRUE(worker.IsRunning()); // still inside the check
    ASSERT_TRUE(service->connected);
    EXPECT_EQ(service->GetAccountState(), ACC_DONE);
    EXPECT_EQ(service->ToggleInternet(), ACC_DONE);
    service->Disconnect();
    EXPECT_TRUE(server.WaitForEvent("logout"));

    ASSERT_TRUE(worker.Finish(WAIT));
    EXPECT_EQ(queue.HandOffs(), 0u);
    EXPECT_EQ(worker.State(), WORKER_IDLE);
    CConnectWorker::Report report;
    EXPECT_FALSE(worker.BeginHandOff(run, report));
}

TEST_F(ConnectWorkerTest, EndsWithoutHandOffWhenTheLoginFailsOrIsCancelled)
{
    // A rejected login, and a login that waits for a greeting that never
    // comes until the owner's stop cancels it.
    struct Case
    {
        const char* name;
        json faults;
        const char* password;
        bool stop;
    };
    const Case cases[] = {
        {"rejected", json::array(), "wrong", false},
        {"stalled greeting", json::array({{{"step", "greeting"}, {"action", "stall"}}}), "secret",
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        callCancel.store(false);
        CTestServer server(Scenario(c.faults));
        ASSERT_TRUE(worker.Start(service, Params(server, c.password), Answer("5.1.12")));
        const uint64_t run = worker.CurrentRun();
        if (c.stop)
        {
            ASSERT_TRUE(server.WaitForEvent("open"));
            EXPECT_FALSE(worker.Start(service, Params(server), Answer("")));
            callCancel.store(true);
            EXPECT_TRUE(worker.Stop(WAIT));
        }
        ASSERT_TRUE(queue.WaitFinished(run));
        bool handedOff = true;
        ASSERT_TRUE(worker.Reap(run, handedOff));
        EXPECT_FALSE(handedOff);
        EXPECT_FALSE(service->connected);
        EXPECT_EQ(queue.HandOffs(), 0u);
    }
}

TEST_F(ConnectWorkerTest, BoundedStopAndAbandonOfAWorkerThatCannotBeCancelled)
{
    // No cancel reaches this connect (no flag; a name lookup behaves so):
    // the stop and the finish give up in time, the worker keeps the service,
    // counts as running and is abandoned without a word.
    service->cancelFlag = nullptr;
    service->idleLimit = 1500ms;
    CTestServer server(Scenario(json::array({{{"step", "greeting"}, {"action", "stall"}}})));
    ASSERT_TRUE(worker.Start(service, Params(server), Answer("")));
    const uint64_t run = worker.CurrentRun();
    ASSERT_TRUE(server.WaitForEvent("open"));

    EXPECT_FALSE(worker.Stop(50ms));
    EXPECT_TRUE(worker.OwnsService());
    EXPECT_TRUE(worker.IsRunning());
    EXPECT_FALSE(worker.Start(service, Params(server), Answer("")));

    EXPECT_FALSE(worker.Finish(50ms));
    EXPECT_TRUE(worker.IsAbandoned());
    EXPECT_FALSE(worker.Start(service, Params(server), Answer("")));
    // Once the idle limit ends its wait it finishes without telling anyone.
    EXPECT_FALSE(queue.WaitFinished(run, 4s));
}

TEST_F(ConnectWorkerTest, AFinishedWorkerIsReapedByTheNextStart)
{
    CTestServer server(Scenario());
    ASSERT_TRUE(worker.Start(service, Params(server, "wrong"), Answer("")));
    const uint64_t first = worker.CurrentRun();
    ASSERT_TRUE(queue.WaitFinished(first));
    EXPECT_FALSE(worker.IsRunning());
    // Its queued notice has not been handled yet when the next start comes.
    ASSERT_TRUE(worker.Start(service, Params(server), Answer("")));
    const uint64_t second = worker.CurrentRun();
    EXPECT_NE(first, second);
    bool handedOff = false;
    EXPECT_FALSE(worker.Reap(first, handedOff));
    ASSERT_TRUE(queue.WaitHandOff(second));
    CConnectWorker::Report report;
    EXPECT_FALSE(worker.BeginHandOff(first, report));
    ASSERT_TRUE(worker.BeginHandOff(second, report));
    worker.EndHandOff(second);
    ASSERT_TRUE(queue.WaitFinished(second));
    ASSERT_TRUE(worker.Reap(second, handedOff));
    EXPECT_TRUE(handedOff);
    service->Disconnect();
}
