#pragma once

#include "CDialogState.h"
#include "CDownloadWorker.h"
#include "CMessageTarget.h"

#include <QDialog>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace Ui
{
class CMainDlg;
}

// The updater's only window: frameless, centred, a fixed heading, one status
// line with a progress bar under it while downloading, and one button. It
// starts the download worker when it opens and shows what CDialogState
// decides.
class CMainDlg : public QDialog, public CMessageTarget
{
    Q_OBJECT
public:
    CMainDlg(CDownloadConfig config, std::atomic<bool>& stopFlag,
             std::function<void()> restartClient, QWidget* parent = nullptr);
    ~CMainDlg() override;

    // From the worker's thread.
    void SendMessage(uint32_t message, int64_t wParam, int64_t lParam) override;
    void PostMessage(uint32_t message, int64_t wParam, int64_t lParam) override;

    // The process must end: a download stops as the button stops it, an
    // unpacking is left to finish or undo itself; then the dialog closes
    // without starting the client.
    void EndSession();

    const CDialogState& State() const { return state; }
    bool IsWorkerFinished() const;

protected:
    void showEvent(QShowEvent* event) override;
    // Escape: the same as the button, and nothing at all while unpacking.
    void reject() override;

private:
    std::unique_ptr<Ui::CMainDlg> ui;
    CDownloadConfig config;
    std::atomic<bool>& stopFlag;
    std::function<void()> restartClient;
    CDialogState state;
    std::unique_ptr<CDownloadWorker> worker;
    std::thread thread;
    bool ending = false;

    void OnButton();
    void Dispatch(uint32_t message, int64_t wParam, int64_t lParam);
    void Refresh();
    void Centre();
};
