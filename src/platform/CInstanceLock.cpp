/*
 * Keeps a single process per user by holding an exclusive, non-blocking flock on a lock file. The
 * path is fixed at construction, falling back to DefaultPath when empty; TryAcquire opens and
 * locks the file and keeps the descriptor in fd, and Release, which the destructor also runs,
 * unlocks and closes it. fd is the only held flag, so a second TryAcquire or Release does nothing.
 */
#include "CInstanceLock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

CInstanceLock::CInstanceLock(const std::string& path)
    : lockPath(path.empty() ? DefaultPath() : path)
{
}

CInstanceLock::~CInstanceLock()
{
    Release();
}

std::string CInstanceLock::DefaultPath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
    {
        struct stat st
        {
        };
        if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
            return std::string(runtime) + "/" + INSTANCE_LOCK_NAME;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    // For example, uid 1000 with no usable runtime folder gives <TMPDIR or
    // /tmp>/INSTANCE_LOCK_NAME-1000.
    return dir + "/" + INSTANCE_LOCK_NAME + "-" + std::to_string(getuid());
}

bool CInstanceLock::TryAcquire()
{
    if (fd >= 0)
        return true;
    // O_NOFOLLOW: in a shared temp folder another user must not be able to
    // point the lock at a file of ours.
    const int f = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f < 0)
        return false;
    int r;
    do
    {
        // Retried only after a signal interruption; with LOCK_NB, a lock held elsewhere fails at
        // once instead of waiting.
        r = flock(f, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
    {
        // Closing here leaves fd at -1, so a failed try holds nothing.
        close(f);
        return false;
    }
    fd = f;
    return true;
}

void CInstanceLock::Release()
{
    if (fd < 0)
        return;
    flock(fd, LOCK_UN);
    close(fd);
    fd = -1;
}
