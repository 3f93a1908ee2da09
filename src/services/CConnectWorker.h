#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CAccountService;

// Where the connection worker is in its life. The service belongs to the
// worker in CONNECTING, CHECKING and HANDING_OFF and to its owner otherwise.
enum WorkerState : int
{
    WORKER_IDLE = 0,        // no worker thread
    WORKER_CONNECTING = 1,  // the worker connects and logs in
    WORKER_CHECKING = 2,    // logged in; the worker asks which version the server offers
    WORKER_HANDING_OFF = 3, // the owner was asked to take the connection; the worker waits
    WORKER_HANDED_OFF = 4,  // the owner runs the post-connection step; the worker waits
    WORKER_ENDING = 5,      // the worker will end without a (further) hand-off
    WORKER_FINISHED = 6,    // the worker thread is done; Reap joins it
};

// The connection worker's whole life: start, cancel, hand-off, finish, a
// bounded stop and, at process exit, abandoning a worker that cannot end.
// Every operation but Cancel belongs to one owner thread (the user-interface
// thread), and none of them waits longer than its caller asks: a worker that
// has not finished counts as running, so a second start returns at once, and
// Cancel wakes every wait of the worker.
class CConnectWorker
{
public:
    struct Params
    {
        std::string address;
        int32_t port = 0;
        std::string login;
        std::string password;
        std::string clientVersion;
    };
    // What the worker found after its login.
    struct Report
    {
        bool outdated = false;
        std::string offeredVersion;
    };
    // Asks for the newer version the server offers ("" for none); must end
    // soon after the flag reads true. Runs on the worker thread while the
    // service is logged in but untouched.
    using VersionFetch = std::function<std::string(const std::atomic<bool>& cancel)>;
    // Called on the worker thread with the run number; they must only queue
    // work for the owner's thread and never call back into this object.
    using Notify = std::function<void(uint64_t run)>;

    CConnectWorker(Notify onHandOff, Notify onFinished);
    // Joins a worker that has ended; a running one must have been abandoned.
    ~CConnectWorker();
    CConnectWorker(const CConnectWorker&) = delete;
    CConnectWorker& operator=(const CConnectWorker&) = delete;

    // Starts a worker on the service unless one runs; false when one runs (or
    // after Abandon). The service's own cancel flag (CAccountService::
    // cancelFlag) must outlive the worker thread.
    bool Start(std::shared_ptr<CAccountService> service, Params params, VersionFetch fetch);

    // Any thread: the running worker's waits end, its version check stops and
    // it never hands over; a logged-in service that it has not handed over is
    // the owner's from now on. The service's cancel flag is the caller's.
    void Cancel();
    // Cancel, then wait up to timeout until the service is the owner's; true
    // when it is (also when no worker runs).
    bool Stop(std::chrono::milliseconds timeout);
    // Cancel, then wait up to timeout for the worker thread to end and join
    // it; when it does not end in time it is left to end with the process
    // (its notifications are dropped, no later start is made) and false is
    // returned.
    bool Finish(std::chrono::milliseconds timeout);

    // The owner runs the post-connection step of run between BeginHandOff
    // (true: the connection is the owner's now, report filled) and EndHandOff.
    // False: that run was cancelled or is not the current one.
    bool BeginHandOff(uint64_t run, Report& report);
    void EndHandOff(uint64_t run);
    // Joins run's thread once it has finished; true when it did, and then
    // handedOff tells whether the owner took its connection.
    bool Reap(uint64_t run, bool& handedOff);

    WorkerState State() const;
    // A worker exists that has not finished (a start now would return false).
    bool IsRunning() const;
    // The worker may touch the service: the owner must not.
    bool OwnsService() const;
    bool IsAbandoned() const { return abandoned; }
    uint64_t CurrentRun() const;

private:
    // Shared with the worker thread, which may outlive this object only when
    // abandoned at process exit.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        WorkerState state = WORKER_IDLE;
        uint64_t run = 0;
        bool handedOff = false;
        std::atomic<bool> cancel{false};
        Report report;
        Notify onHandOff;
        Notify onFinished;
    };

    std::shared_ptr<Shared> shared;
    std::thread thread;
    bool abandoned = false;

    static void Run(std::shared_ptr<Shared> shared, uint64_t run,
                    std::shared_ptr<CAccountService> service, Params params, VersionFetch fetch);
    static void Finished(Shared& s, uint64_t run);
    void JoinFinished();
};
