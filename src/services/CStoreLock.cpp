#include "CStoreLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

CStoreLock::CStoreLock(const std::string& storePath)
    : lockPath(storePath.empty() ? std::string() : storePath + ".lock")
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
    const int f = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
