/*
 * Turns the dialog's opening, the worker's progress and error notifications and the user's stop
 * into what the dialog shows: status line, button label and state, and progress bar. Open starts
 * in Connecting. Progress codes move the state forward, but a Stopping set by OnStop survives the
 * downloading and requesting reports. Unpacking and the final report override it. An error always
 * ends in Failed with a re-enabled button.
 */
#include "CDialogState.h"

#include "ResourceText.h"
#include "UpdaterDefs.h"

#include <cstdio>

void CDialogState::Open(const std::string& address)
{
    // Kept so that a later connection failure can name the server in its status line.
    serverAddress = address;
    state = EState::Connecting;
    statusText = GetResourceText(IDS_CONNECTING) + " " + address + "...";
    buttonText = GetResourceText(IDS_CANCEL);
    buttonEnabled = true;
    progressVisible = false;
}

bool CDialogState::OnUpdateProgress(int64_t wParam, int64_t lParam)
{
    char text[256];
    // wParam picks the step; lParam carries a percentage or a byte count, depending on the step.
    switch (wParam)
    {
    case UPD_PROGRESS_DOWNLOADING:
        std::snprintf(text, sizeof text, "%s %d%%", GetResourceText(IDS_DOWNLOADING).c_str(),
                      static_cast<int>(lParam));
        statusText = text;
        // A stop already pressed must not be undone by a report that was on its way; the button
        // stays disabled.
        if (state != EState::Stopping)
            state = EState::Downloading;
        progressVisible = true;
        progressBusy = false;
        // Clamped to the bar's range: 130 shows as 100, -5 as 0.
        progressValue = lParam < 0 ? 0 : (lParam > 100 ? 100 : static_cast<int>(lParam));
        return false;
    case UPD_PROGRESS_RECEIVED:
        statusText = GetResourceText(IDS_DOWNLOADING) + " " + FormatAmount(lParam);
        if (state != EState::Stopping)
            state = EState::Downloading;
        progressVisible = true;
        progressBusy = true;
        return false;
    case UPD_PROGRESS_UNPACKING:
        statusText = GetResourceText(IDS_UNPACKING);
        // Set even over Stopping, and the button is disabled: from here the worker no longer
        // answers the button.
        state = EState::Unpacking;
        buttonEnabled = false;
        progressVisible = false;
        return false;
    case UPD_PROGRESS_REQUESTING:
        statusText = GetResourceText(IDS_REQUESTING);
        if (state != EState::Stopping)
            state = EState::Requesting;
        return false;
    default: // UPD_PROGRESS_DONE and any other value
        // Any unknown code is treated as done, and the true return asks the caller to restart the
        // client.
        state = EState::Restarting;
        return true;
    }
}

void CDialogState::OnUpdateError(int64_t wParam, int64_t lParam)
{
    char text[256];
    // lParam holds the error code; wParam holds the HTTP status only for UPD_ERR_STATUS.
    switch (lParam)
    {
    case UPD_ERR_CONNECT:
        statusText = GetResourceText(IDS_CONNECT_FAILED) + " " + serverAddress;
        break;
    case UPD_ERR_STATUS:
        std::snprintf(text, sizeof text, "%s %d", GetResourceText(IDS_SERVER_ERROR).c_str(),
                      static_cast<int>(wParam));
        statusText = text;
        break;
    case UPD_ERR_LOCAL_FILE:
        statusText = GetResourceText(IDS_LOCAL_FILE_ERROR);
        break;
    case UPD_ERR_DOWNLOAD:
        statusText = GetResourceText(IDS_DOWNLOAD_ERROR);
        break;
    default:
        // An unknown code keeps the previous status text but still ends in Failed.
        break;
    }
    state = EState::Failed;
    buttonText = GetResourceText(IDS_PROCEED);
    buttonEnabled = true;
    progressVisible = false;
}

void CDialogState::OnStop()
{
    state = EState::Stopping;
    buttonEnabled = false; // pressed: a second press has nothing to add
}

std::string CDialogState::FormatAmount(int64_t bytes)
{
    char text[64];
    // Below 1 MiB whole kilobytes, truncated: 1536 gives "1 KB"; 1048576 gives "1.0 MB".
    if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%lld KB", static_cast<long long>(bytes / 1024));
    else
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}
