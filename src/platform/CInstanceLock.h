#pragma once

#include <string>

inline constexpr const char* INSTANCE_LOCK_NAME = "VistelMutex";

// The single-instance lock shared by the client and the updater: an exclusive
// flock on a file named "VistelMutex" in $XDG_RUNTIME_DIR (else the temp
// folder, with the user id in the name). The kernel releases it when the
// process ends, so a crashed client never blocks the next one.
class CInstanceLock
{
public:
    // An empty path means the default place for this user.
    explicit CInstanceLock(const std::string& path = std::string());
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    // Takes the lock without waiting; false when another process holds it or
    // the lock file cannot be opened.
    bool TryAcquire();
    // Releases the lock and closes the file; nothing when not held.
    void Release();
    bool IsHeld() const { return fd >= 0; }
    const std::string& GetPath() const { return lockPath; }

    static std::string DefaultPath();

private:
    std::string lockPath;
    int fd = -1;
};
