/*
 * Runs the updater's dialog. The constructor builds the widgets and gives the CDialogState the
 * server address, and the first show starts a CDownloadWorker on its own std::thread. The worker
 * reports through SendMessage and PostMessage, which queue Dispatch onto the dialog's thread.
 * Dispatch feeds the state, and Refresh copies the state into the widgets and the test state file.
 * The shared stopFlag is how the dialog asks the worker to stop: OnButton, EndSession and the
 * destructor raise it, then keep serving events until the worker has finished, because a worker
 * blocked in SendMessage needs this thread to run Dispatch.
 */
#include "CMainDlg.h"

#include "UpdaterDefs.h"
#include "ui_CMainDlg.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QScreen>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

CMainDlg::CMainDlg(CDownloadConfig c, std::atomic<bool>& flag, std::function<void()> restart,
                   QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), ui(std::make_unique<Ui::CMainDlg>()),
      config(std::move(c)), stopFlag(flag), restartClient(std::move(restart))
{
    ui->setupUi(this);
    setModal(true);
    // The bar comes and goes without the dialog changing its size.
    QSizePolicy policy = ui->progress->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    ui->progress->setSizePolicy(policy);
    connect(ui->button, &QPushButton::clicked, this, &CMainDlg::OnButton);
    // The state gets the address before the first Refresh, so the widgets start from that state
    // before the worker has run.
    state.Open(config.ServerAddress);
    Refresh();
}

CMainDlg::~CMainDlg()
{
    if (thread.joinable())
    {
        // Only reached early in tests: stop the worker and serve its
        // synchronous notifications until it has ended.
        stopFlag.store(true);
        // Events are served instead of a bare join, because a worker waiting in SendMessage's
        // blocking call is released only when this thread runs Dispatch.
        while (!worker->IsFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, UPD_STOP_POLL_MS);
        thread.join();
    }
}

bool CMainDlg::IsWorkerFinished() const
{
    // A dialog that was never shown has no worker, and that counts as finished, so no stop wait is
    // kept open for a thread that never started.
    return !worker || worker->IsFinished();
}

void CMainDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    Centre();
    // A second showEvent after a hide must not assign a new std::thread over a joinable one, which
    // would terminate the process.
    if (!worker)
    {
        worker = std::make_unique<CDownloadWorker>(config, *this, stopFlag);
        // The thread gets the raw pointer while the unique_ptr owns the worker; the destructor
        // joins the thread before the worker member is destroyed.
        thread = std::thread([w = worker.get()] { w->Run(); });
    }
}

void CMainDlg::Centre()
{
    adjustSize();
    if (QScreen* s = screen())
    {
        const QRect area = s->availableGeometry();
        // Moving by the difference of the centres puts the dialog's middle on the middle of the
        // available area; adjustSize runs first so rect() already has its final size.
        move(area.center() - rect().center());
    }
}

void CMainDlg::SendMessage(uint32_t message, int64_t wParam, int64_t lParam)
{
    // BlockingQueuedConnection makes the worker thread wait until Dispatch has run on the dialog's
    // thread; called from the dialog's own thread, it would deadlock.
    QMetaObject::invokeMethod(
        this, [this, message, wParam, lParam] { Dispatch(message, wParam, lParam); },
        Qt::BlockingQueuedConnection);
}

void CMainDlg::PostMessage(uint32_t message, int64_t wParam, int64_t lParam)
{
    QMetaObject::invokeMethod(
        this, [this, message, wParam, lParam] { Dispatch(message, wParam, lParam); },
        Qt::QueuedConnection);
}

void CMainDlg::Dispatch(uint32_t message, int64_t wParam, int64_t lParam)
{
    if (message == WM_UPDATE_PROGRESS)
    {
        const bool restart = state.OnUpdateProgress(wParam, lParam);
        Refresh();
        // Here restart is true, so the state reached its end; unless the session is ending,
        // restartClient replaces the process and does not return.
        if (restart)
        {
            // Either flag is enough: ending is set by EndSession, while config's endFlag can be
            // raised before EndSession has run.
            const bool end = ending || (config.endFlag != nullptr && config.endFlag->load());
            if (restartClient && !end)
                restartClient();
            // Still here: the client could not be started.
            done(QDialog::Accepted);
        }
    }
    else if (message == WM_UPDATE_ERROR)
    {
        // Once the flag is raised, a later press of the button closes the dialog at once instead
        // of waiting.
        stopFlag.store(true);
        state.OnUpdateError(wParam, lParam);
        Refresh();
    }
}

void CMainDlg::OnButton()
{
    // If stop was already raised (an error, an earlier press, EndSession), the button only closes
    // the dialog.
    if (!stopFlag.load())
    {
        stopFlag.store(true);
        state.OnStop();
        Refresh();
        // The wait serves events, so the worker's synchronous notifications
        // go on; it also ends when the worker ended through a failure.
        while (stopFlag.load() && !IsWorkerFinished())
        {
            // Each round is a local loop ended by a timer after UPD_STOP_POLL_MS, so notifications
            // go on while the flag and the worker are checked again.
            QEventLoop loop;
            QTimer::singleShot(UPD_STOP_POLL_MS, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    accept();
}

void CMainDlg::EndSession()
{
    // A second session end would add a second poll timer and a second done.
    if (ending)
        return;
    ending = true;
    stopFlag.store(true);
    // The dialog is the timer's parent, so Qt deletes the timer with the dialog.
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this,
            [this, poll]
            {
                if (!IsWorkerFinished())
                    return;
                poll->stop();
                done(QDialog::Rejected);
            });
    poll->start(UPD_STOP_POLL_MS);
    // Also checked at once, so a worker that has finished, or never started, closes the dialog
    // without waiting a first timer round.
    if (IsWorkerFinished())
        done(QDialog::Rejected);
}

void CMainDlg::reject()
{
    // While CanEscape is false (unpacking), Escape does nothing and the dialog stays open.
    if (!state.CanEscape())
        return;
    OnButton();
}

namespace
{
// For tests driving the program from outside (UPD_ENV_STATE_FILE).
void WriteStateFile(const CDialogState& state)
{
    const char* path = std::getenv(UPD_ENV_STATE_FILE);
    // When the variable is unset or empty, no file is written.
    if (path == nullptr || *path == '\0')
        return;
    const std::string file = path;
    const std::string temp = file + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << state.statusText << "\n"
            << state.buttonText << "\n"
            << (state.buttonEnabled ? "enabled" : "disabled") << "\n";
    }
    // The text goes to the .new file first and is then renamed over the target, so a reader sees
    // either the old content or the whole new content.
    std::rename(temp.c_str(), file.c_str());
}
} // namespace

void CMainDlg::Refresh()
{
    WriteStateFile(state);
    ui->status->setText(QString::fromUtf8(state.statusText));
    ui->button->setText(QString::fromUtf8(state.buttonText));
    ui->button->setEnabled(state.buttonEnabled);
    ui->progress->setVisible(state.progressVisible);
    if (state.progressBusy)
    {
        // A range of 0 to 0 makes the QProgressBar show a busy indicator instead of a percentage.
        ui->progress->setRange(0, 0);
    }
    else
    {
        ui->progress->setRange(0, 100);
        ui->progress->setValue(state.progressValue);
    }
}
