#pragma once

#include <cstdint>
#include <string>

// What the updater's dialog shows, decided without any widget: the status
// line, the button and the progress bar, driven by the worker's
// notifications and the user's stop.
class CDialogState
{
public:
    enum class EState
    {
        Connecting,
        Requesting,
        Downloading,
        Unpacking,
        Failed,
        Stopping,
        Restarting
    };

    EState state = EState::Connecting;
    std::string statusText;
    std::string buttonText;
    bool buttonEnabled = true;
    bool progressVisible = false;
    int progressValue = 0;     // 0 to 100
    bool progressBusy = false; // no length known: an indicator without an end
    std::string serverAddress;

    // The dialog's opening.
    void Open(const std::string& address);
    // WM_UPDATE_PROGRESS; true when the client is to be restarted now.
    bool OnUpdateProgress(int64_t wParam, int64_t lParam);
    // WM_UPDATE_ERROR.
    void OnUpdateError(int64_t wParam, int64_t lParam);
    // The button (or Escape) while the worker runs.
    void OnStop();
    // Whether Escape may act now: never while unpacking.
    bool CanEscape() const { return state != EState::Unpacking && state != EState::Restarting; }

    // "12 KB", "3.4 MB": the amount shown when no percentage can be.
    static std::string FormatAmount(int64_t bytes);
};
