#include "CSessionEndMonitor.h"

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// One pipe per process: the handler only writes a byte into it.
int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_signalPipe[1], &byte, 1);
    errno = saved;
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
}

bool CSessionEndMonitor::Start()
{
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    {
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { Announce(); });
    }
    if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &CSessionEndMonitor::OnSignalPipe);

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
    if (ended)
        return;
    ended = true;
    emit SessionEnding();
}
