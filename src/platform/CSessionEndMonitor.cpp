#include "CSessionEndMonitor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// Process-wide, as the handlers are: one pipe for the user-interface thread,
// one for the watchdog thread. The handler only writes a byte into each.
int g_signalPipe[2] = {-1, -1};
int g_watchPipe[2] = {-1, -1};
// Set from the program's own quit until its event passes (user-interface thread only).
bool g_ownQuit = false;

void OnTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
    n = write(g_watchPipe[1], &byte, 1);
    errno = saved;
}

bool MakePipe(int fds[2], int readFlags)
{
    if (fds[0] >= 0)
        return true;
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | readFlags);
    // The handler must never block on a full pipe.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    return true;
}
} // namespace

CSessionEndMonitor::CSessionEndMonitor(QObject* parent) : QObject(parent) {}

CSessionEndMonitor::~CSessionEndMonitor()
{
    if (notifier != nullptr)
    {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
    }
    if (watchdog.joinable())
    {
        {
            std::lock_guard<std::mutex> l(mutex);
            stopping = true;
        }
        changed.notify_all();
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = write(g_watchPipe[1], &byte, 1);
        watchdog.join();
    }
}

bool CSessionEndMonitor::Start()
{
    // The session manager's die reaches the program as a quit event.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
    if (!MakePipe(g_signalPipe, O_NONBLOCK) || !MakePipe(g_watchPipe, 0))
        return false;
    notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &CSessionEndMonitor::OnSignalPipe);
    watchdog = std::thread(&CSessionEndMonitor::WatchSignals, this);

    struct sigaction action
    {
    };
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    return true;
}

void CSessionEndMonitor::SetCancelAction(std::function<void()> action)
{
    std::lock_guard<std::mutex> l(mutex);
    cancelAction = std::move(action);
}

void CSessionEndMonitor::WatchSignals()
{
    for (;;)
    {
        char byte = 0;
        const ssize_t n = read(g_watchPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        std::unique_lock<std::mutex> l(mutex);
        if (stopping || n <= 0)
            return;
        const bool stop = changed.wait_for(l, std::chrono::milliseconds(SESSION_CANCEL_GRACE_MS),
                                           [this] { return stopping; });
        if (stop)
            return;
        if (!takenUp.load() && cancelAction)
            cancelAction();
    }
}

void CSessionEndMonitor::QuitApplication()
{
    // The filter takes the flag back when the quit event passes.
    g_ownQuit = true;
    QCoreApplication::quit();
}

bool CSessionEndMonitor::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Quit || watched != QCoreApplication::instance())
        return QObject::eventFilter(watched, event);
    if (g_ownQuit)
    {
        g_ownQuit = false;
        return QObject::eventFilter(watched, event);
    }
    // Not ours: the session manager ends the program. The end-of-session
    // step runs from the event loop (it makes remote calls) and then quits.
    QMetaObject::invokeMethod(this, &CSessionEndMonitor::Announce, Qt::QueuedConnection);
    return true;
}

void CSessionEndMonitor::OnSignalPipe()
{
    char bytes[16];
    while (read(g_signalPipe[0], bytes, sizeof bytes) > 0)
    {
    }
    Announce();
}

void CSessionEndMonitor::Announce()
{
    takenUp.store(true);
    if (ended)
        return;
    ended = true;
    emit SessionEnding();
}
