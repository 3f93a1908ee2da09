/*
 * Runs connect and login on a thread of its own, then the version check, then hands the logged-in
 * service to the owner thread and waits until the owner ends its post-connection step. All state
 * lives in Shared, guarded by its mutex and announced on its condition variable, so the thread
 * needs nothing of this object. Each Start gets a run number, and BeginHandOff, EndHandOff and
 * Reap act only on the current run. The owner calls Start, then BeginHandOff and EndHandOff after
 * onHandOff, then Reap after onFinished.
 */
#include "CConnectWorker.h"

#include "CAccountService.h"

#include <utility>

CConnectWorker::CConnectWorker(Notify onHandOff, Notify onFinished)
    : shared(std::make_shared<Shared>())
{
    shared->onHandOff = std::move(onHandOff);
    shared->onFinished = std::move(onFinished);
}

// Cancel moves a worker waiting for the hand-off to ENDING, so this join cannot hang there; a
// worker still inside Connect is joined only once Connect returns.
CConnectWorker::~CConnectWorker()
{
    if (thread.joinable())
    {
        Cancel();
        thread.join();
    }
}

bool CConnectWorker::Start(std::shared_ptr<CAccountService> service, Params params,
                           VersionFetch fetch)
{
    if (abandoned || IsRunning())
        return false;
    // A finished but unreaped thread of an earlier run is joined here, since assigning to a
    // joinable std::thread would call std::terminate.
    JoinFinished();
    uint64_t run;
    {
        std::lock_guard<std::mutex> l(shared->mutex);
        // Bumping the run (say 2 to 3) makes a hand-off or finish notification still queued for
        // run 2 fail the run checks.
        run = ++shared->run;
        shared->state = WORKER_CONNECTING;
        shared->handedOff = false;
        shared->cancel.store(false);
        shared->report = Report();
    }
    thread = std::thread(&CConnectWorker::Run, shared, run, std::move(service), std::move(params),
                         std::move(fetch));
    return true;
}

void CConnectWorker::Run(std::shared_ptr<Shared> shared, uint64_t run,
                         std::shared_ptr<CAccountService> service, Params params,
                         VersionFetch fetch)
{
    Shared& s = *shared;
    service->SetServer(params.address, params.port);
    service->SetCredentials(params.login, params.password);
    service->SetClientVersion(params.clientVersion);
    service->Connect();
    const bool loggedIn = service->connected;
    {
        std::lock_guard<std::mutex> l(s.mutex);
        // A failed login and a cancel that came during Connect both end the run here, before any
        // version check.
        if (!loggedIn || s.cancel.load())
        {
            // Cancelled after the login: the connection is the owner's to end.
            Finished(s, run);
            return;
        }
        // From here on the worker never touches the service again.
        s.state = WORKER_CHECKING;
        s.changed.notify_all();
    }
    // The fetch runs without the mutex, so Cancel and State are never blocked by a slow request.
    const std::string offered = fetch ? fetch(s.cancel) : std::string();

    std::unique_lock<std::mutex> l(s.mutex);
    // Cancel may have moved the state to ENDING during the fetch; then the report stays empty and
    // no hand-off is offered.
    if (s.state == WORKER_CHECKING && !s.cancel.load())
    {
        s.report.outdated = !offered.empty();
        s.report.offeredVersion = offered;
        s.state = WORKER_HANDING_OFF;
        s.changed.notify_all();
        // onHandOff runs with the mutex held, so a call back into this object would deadlock.
        if (s.onHandOff)
            s.onHandOff(run);
        // Until the owner has run the post-connection step, or a cancel.
        s.changed.wait(l, [&s] { return s.state == WORKER_ENDING; });
    }
    Finished(s, run);
}

void CConnectWorker::Finished(Shared& s, uint64_t run)
{
    // Both callers hold the mutex here, so onFinished also runs under it.
    s.state = WORKER_FINISHED;
    s.changed.notify_all();
    if (s.onFinished)
        s.onFinished(run);
}

void CConnectWorker::Cancel()
{
    std::lock_guard<std::mutex> l(shared->mutex);
    shared->cancel.store(true);
    const WorkerState st = shared->state;
    // CONNECTING stays as it is: the worker reads the cancel flag itself once Connect returns and
    // finishes.
    if (st == WORKER_CHECKING || st == WORKER_HANDING_OFF || st == WORKER_HANDED_OFF)
        shared->state = WORKER_ENDING;
    shared->changed.notify_all();
}

bool CConnectWorker::Stop(std::chrono::milliseconds timeout)
{
    Cancel();
    std::unique_lock<std::mutex> l(shared->mutex);
    // After Cancel a connecting worker can only go on to FINISHED, and one past connecting is
    // already ENDING, so any state but CONNECTING means the service is the owner's.
    return shared->changed.wait_for(l, timeout,
                                    [this] { return shared->state != WORKER_CONNECTING; });
}

bool CConnectWorker::Finish(std::chrono::milliseconds timeout)
{
    if (!thread.joinable())
        return true;
    Cancel();
    bool finished;
    {
        std::unique_lock<std::mutex> l(shared->mutex);
        finished = shared->changed.wait_for(l, timeout,
                                            [this] { return shared->state == WORKER_FINISHED; });
        if (!finished)
        {
            // Stuck where no cancel reaches (a name lookup): it ends with the
            // process and tells nobody.
            shared->onHandOff = nullptr;
            shared->onFinished = nullptr;
        }
    }
    if (!finished)
    {
        thread.detach();
        // Makes every later Start return false.
        abandoned = true;
        return false;
    }
    JoinFinished();
    return true;
}

bool CConnectWorker::BeginHandOff(uint64_t run, Report& report)
{
    std::lock_guard<std::mutex> l(shared->mutex);
    if (run != shared->run || shared->state != WORKER_HANDING_OFF)
        return false;
    shared->state = WORKER_HANDED_OFF;
    // Read by Reap, so the owner knows whether it took the connection.
    shared->handedOff = true;
    report = shared->report;
    return true;
}

void CConnectWorker::EndHandOff(uint64_t run)
{
    std::lock_guard<std::mutex> l(shared->mutex);
    if (run != shared->run || shared->state != WORKER_HANDED_OFF)
        return;
    shared->state = WORKER_ENDING;
    shared->changed.notify_all();
}

bool CConnectWorker::Reap(uint64_t run, bool& handedOff)
{
    {
        std::lock_guard<std::mutex> l(shared->mutex);
        // A thread already joined by Start or Finish is not joinable, so a late Reap for its run
        // returns false.
        if (run != shared->run || shared->state != WORKER_FINISHED || !thread.joinable())
            return false;
        handedOff = shared->handedOff;
    }
    JoinFinished();
    return true;
}

void CConnectWorker::JoinFinished()
{
    if (!thread.joinable())
        return;
    // Only ever called once the worker has said it finished: the join waits
    // for nothing but the thread's return.
    thread.join();
    std::lock_guard<std::mutex> l(shared->mutex);
    // Back to IDLE, so IsRunning reads false and Start may run again.
    shared->state = WORKER_IDLE;
}

WorkerState CConnectWorker::State() const
{
    std::lock_guard<std::mutex> l(shared->mutex);
    return shared->state;
}

bool CConnectWorker::IsRunning() const
{
    const WorkerState st = State();
    return st != WORKER_IDLE && st != WORKER_FINISHED;
}

bool CConnectWorker::OwnsService() const
{
    const WorkerState st = State();
    // In HANDED_OFF and ENDING the service is the owner's, so they are left out.
    return st == WORKER_CONNECTING || st == WORKER_CHECKING || st == WORKER_HANDING_OFF;
}

uint64_t CConnectWorker::CurrentRun() const
{
    std::lock_guard<std::mutex> l(shared->mutex);
    return shared->run;
}
