#include "CStoreLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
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
    if (fd >= 0)
    {
        return true;
    }
    if (lockPath.empty())
    {
        return false;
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
        return false;
    }
    int r;
    while ((r = ::flock(f, LOCK_EX)) != 0 && errno == EINTR)
    {
    }
    if (r != 0)
    {
        ::close(f);
        return false;
    }
    fd = f;
    return true;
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
