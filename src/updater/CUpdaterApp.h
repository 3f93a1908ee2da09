#pragma once

#include "CDownloadWorker.h"
#include "CInstanceLock.h"
#include "ProfileStore.h"
#include "UpdateVersion.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Shared by the dialog (user-interface thread) and the download worker.
extern std::atomic<bool> StopFlag;
// Raised once when the process must end (SIGTERM, SIGHUP, the session
// manager): read by the worker and the unpacking.
extern std::atomic<bool> EndFlag;

// The updater's start-up: the wait for the client to end, the version on the
// command line, the server address from the client's settings, the dialog,
// and the restart of the client.
class CUpdaterApp
{
public:
    std::string ServerAddress;
    std::string ObjectPrefix = "/";
    std::string ArchiveName;
    CInstanceLock MutexHandle;
    UpdateVersion Version;
    // Ed25519 key archives must be signed with; empty: unsigned archives.
    std::vector<uint8_t> publicKey;
    // Shows a start-up message box (text, caption); replaceable in tests.
    std::function<void(const std::string&, const std::string&)> showMessage;

    CUpdaterApp();

    // Everything from the lock to the dialog's end; args without the program
    // name. Returns the exit status (always 0: nothing is reported by it).
    int Run(const std::vector<std::string>& args);

    // Waits, in rounds of UPD_LOCK_ROUND_MS and without a limit, until the
    // single-instance lock is free, and takes it; false when the process must
    // end first.
    bool WaitForLock();
    // Exactly one argument, a canonical version; sets Version and ArchiveName.
    bool CheckCommandLine(const std::vector<std::string>& args);
    // Network/Address of the client's settings; false when it is missing
    // (ServerAddress is then empty).
    bool ReadAddress(ProfileStore& store);
    // The worker's configuration, with the test hooks of the environment
    // (UPD_ENV_ARCHIVE_CAP, UPD_ENV_STEP_MS).
    CDownloadConfig MakeConfig() const;
    // Releases the lock and replaces the process with the client from the
    // current folder; returns only when that failed.
    void RestartClient();
};
