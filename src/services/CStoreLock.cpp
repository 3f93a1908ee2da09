#include "CStoreLock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

CStoreLock::CStoreLock(const std::string& storePath)
    : lockPath(storePath.empty() ? std::string() : storePath + ".lock"), storePath(storePath)
{
}

CStoreLock::~CStoreLock()
{
    Release();
}

bool CStoreLock::Acquire()
{
    return TryAcquire(STORE_LOCK_WAIT_FOREVER) == STORE_LOCK_HELD;
}

int CStoreLock::TryAcquire(int waitMs)
{
    if (fd >= 0)
    {
        return STORE_LOCK_HELD;
    }
    if (lockPath.empty())
    {
        return STORE_LOCK_NONE;
    }
    int f = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (f < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    {
        // A store in a folder the user may not write (a shared program
        // folder) is saved in place, so its own inode stays the same and can
        // carry the lock. O_NONBLOCK: a FIFO of that name must not block.
        f = ::open(storePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (f < 0)
    {
        return STORE_LOCK_NONE;
    }
    int r;
    if (waitMs < 0)
    {
        while ((r = ::flock(f, LOCK_EX)) != 0 && errno == EINTR)
        {
        }
    }
    else
    {
        // flock has no time-out of its own: try again until the bound passes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while ((r = ::flock(f, LOCK_EX | LOCK_NB)) != 0 && (errno == EWOULDBLOCK || errno == EINTR))
        {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
            {
                ::close(f);
                return STORE_LOCK_BUSY;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                deadline - now, std::chrono::milliseconds(STORE_LOCK_RETRY_MS)));
        }
    }
    if (r != 0)
    {
        ::close(f);
        return STORE_LOCK_NONE;
    }
    fd = f;
    return STORE_LOCK_HELD;
}

void CStoreLock::Release()
{
    if (fd >= 0)
    {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        fd = -1;
    }
}
