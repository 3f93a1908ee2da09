#pragma once

#include <string>

// How long TryAcquire waits: for ever.
inline constexpr int STORE_LOCK_WAIT_FOREVER = -1;
// How often a bounded wait tries the lock again.
inline constexpr int STORE_LOCK_RETRY_MS = 10;

// Results of CStoreLock::TryAcquire.
enum : int
{
    STORE_LOCK_HELD = 0,
    STORE_LOCK_BUSY = 1, // another program held it for the whole wait
    STORE_LOCK_NONE = 2, // no lock file can be opened (no store path, no folder)
};

// An exclusive advisory lock beside a store file ("<path>.lock"). Every
// program that reads, changes and writes back the message store and its mark
// holds it for the whole of that step, so two clients never interleave.
// The kernel drops the lock when the process ends. When the lock file cannot
// be created (the folder is not writable), the store file itself is locked.
class CStoreLock
{
public:
    explicit CStoreLock(const std::string& storePath);
    ~CStoreLock();
    CStoreLock(const CStoreLock&) = delete;
    CStoreLock& operator=(const CStoreLock&) = delete;

    // Blocks until the lock is held; false when the lock file cannot be opened.
    bool Acquire();
    // Waits at most waitMs (STORE_LOCK_WAIT_FOREVER: without a bound) for the
    // lock; a holder that never lets go (a stopped program) cannot keep the
    // caller waiting longer.
    int TryAcquire(int waitMs);
    void Release();
    bool IsHeld() const { return fd >= 0; }

private:
    std::string lockPath;
    std::string storePath;
    int fd = -1;
};
