#pragma once

#include "Scenario.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// The billing side of the test server: accepts TCP connections and serves
// each on its own thread, following the scenario.
class CServer
{
public:
    explicit CServer(Scenario scenario);

    // Binds and listens; returns the bound port. Throws std::runtime_error.
    uint16_t Listen(const std::string& address, uint16_t port);
    std::string BoundAddress() const { return boundAddress; }
    // Accept loop; returns when Stop() is called.
    void Run();
    void Stop() { stopping = true; }
    bool Stopping() const { return stopping; }

    const Scenario& TheScenario() const { return scenario; }

    // Shared run-time state, guarded by the mutex.
    struct AccountState
    {
        int32_t internet = 0;
        int32_t switchOffOnExit = -1;
        int messageCalls = 0;
    };
    std::mutex stateMutex;
    std::map<std::string, AccountState> states;
    std::map<int32_t, int> runCallsByFunction;
    int runCalls = 0;

private:
    Scenario scenario;
    int listenFd = -1;
    std::string boundAddress;
    std::atomic<bool> stopping{false};
    std::atomic<int> nextConnection{1};
};
