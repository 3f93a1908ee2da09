#pragma once

#include <string>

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
    void Release();
    bool IsHeld() const { return fd >= 0; }

private:
    std::string lockPath;
    std::string storePath;
    int fd = -1;
};
