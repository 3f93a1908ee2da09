#include "CMessageStore.h"

#include "CStoreLock.h"
#include "DataFileLocator.h"
#include "RegularFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// Buffered reads of one store file that never trust a length beyond what the
// file still holds.
struct StoreReader
{
    int fd = -1;
    uint64_t remaining = 0; // bytes of the file not yet consumed
    std::vector<char> buffer = std::vector<char>(MSG_IO_CHUNK);
    size_t pos = 0;
    size_t len = 0;

    bool Fill()
    {
        for (;;)
        {
            ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            pos = 0;
            len = static_cast<size_t>(n);
            return true;
        }
    }

    // Appends exactly size bytes to out; false when the file ends first.
    bool Read(std::string& out, uint64_t size)
    {
        while (size > 0)
        {
            if (pos == len && !Fill())
                return false;
            size_t take = len - pos;
            if (take > size)
                take = static_cast<size_t>(size);
            out.append(buffer.data() + pos, take);
            pos += take;
            size -= take;
            remaining = remaining > take ? remaining - take : 0;
        }
        return true;
    }

    bool ReadString(std::string& out)
    {
        std::string prefix;
        if (!Read(prefix, MSG_LENGTH_SIZE))
            return false;
        uint32_t length = 0;
        for (size_t i = 0; i < MSG_LENGTH_SIZE; ++i)
            length |= uint32_t{static_cast<uint8_t>(prefix[i])} << (8 * i);
        // A length beyond the rest of the file cannot be satisfied: fail before
        // taking any memory for it. Zero bytes inside are kept, so a load and
        // a save give back the same file.
        if (length > remaining)
            return false;
        out.clear();
        return Read(out, length);
    }
};

// Buffers the store's bytes and writes them in chunks.
struct StoreWriter
{
    int fd = -1;
    std::string buffer;
    bool failed = false;

    void Flush()
    {
        if (!failed && !buffer.empty() && !WriteAll(fd, buffer.data(), buffer.size()))
            failed = true;
        buffer.clear();
    }

    void WriteString(const std::string& s)
    {
        if (failed)
            return;
        if (s.size() > MSG_MAX_STRING)
        {
            failed = true; // its length would not fit the prefix
            return;
        }
        auto length = static_cast<uint32_t>(s.size());
        for (size_t i = 0; i < MSG_LENGTH_SIZE; ++i)
            buffer += static_cast<char>((length >> (8 * i)) & 0xFF);
        if (buffer.size() + s.size() > MSG_IO_CHUNK)
        {
            Flush();
            if (failed)
                return;
            if (s.size() > MSG_IO_CHUNK)
            {
                failed = !WriteAll(fd, s.data(), s.size());
                return;
            }
        }
        buffer += s;
        if (buffer.size() >= MSG_IO_CHUNK)
            Flush();
    }

    // The first n messages as their three strings, then what is still buffered.
    void WriteMessages(const std::list<ServerMessage>& messages, size_t n)
    {
        for (auto it = messages.begin(); n > 0 && it != messages.end(); ++it, --n)
        {
            const ServerMessage& m = *it;
            WriteString(m.subject);
            WriteString(m.body);
            WriteString(m.dateText);
        }
        Flush();
    }
};

// The file a save replaces: the target of a symbolic link (followed to its
// end, also when it does not exist yet), so the link stays.
std::string ResolveSaveTarget(const std::string& path)
{
    std::string current = path;
    for (int hops = 0; hops < MSG_MAX_LINK_HOPS; ++hops)
    {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::vector<char> link(PATH_MAX + 1);
        ssize_t n = readlink(current.c_str(), link.data(), link.size() - 1);
        if (n <= 0)
            return current;
        std::string next(link.data(), static_cast<size_t>(n));
        if (next[0] != '/')
        {
            size_t slash = current.rfind('/');
            next =
                (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + next;
        }
        current = next;
    }
    return current;
}

// Writes the store's bytes over the file itself: for a writable store in a
// folder where no temporary file can be made. Less crash-safe than a rename,
// which is why it is only the fallback.
bool WriteInPlace(const std::string& target, const std::list<ServerMessage>& messages, size_t n)
{
    int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(fd);
        return false;
    }
    StoreWriter writer;
    writer.fd = fd;
    writer.WriteMessages(messages, n);
    off_t end = lseek(fd, 0, SEEK_CUR);
    bool ok = !writer.failed && end >= 0 && ftruncate(fd, end) == 0 && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

void SyncFolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return;
    fsync(dfd); // makes the rename durable; the data is in place either way
    close(dfd);
}
} // namespace

CMessageStore::CMessageStore(const DataFileLocator& locator)
    : cursor(messages.end()), filePath(locator.ResolveDataFile(MessagesFile))
{
    Load();
    MoveCursorToNewest();
}

CMessageStore::CMessageStore(const std::string& path) : cursor(messages.end()), filePath(path)
{
    Load();
    MoveCursorToNewest();
}

namespace
{
bool SameMessage(const ServerMessage& a, const ServerMessage& b)
{
    return a.subject == b.subject && a.body == b.body && a.dateText == b.dateText;
}
} // namespace

CMessageStore::FileStamp CMessageStore::CurrentStamp() const
{
    FileStamp now;
    struct stat st;
    if (filePath.empty() || stat(filePath.c_str(), &st) != 0)
        return now;
    now.exists = true;
    now.device = st.st_dev;
    now.inode = st.st_ino;
    now.size = st.st_size;
    now.modified = st.st_mtim;
    return now;
}

bool CMessageStore::ChangedOnDisk() const
{
    if (filePath.empty())
        return false;
    const FileStamp now = CurrentStamp();
    if (now.exists != stamp.exists)
        return true;
    return now.exists && (now.device != stamp.device || now.inode != stamp.inode ||
                          now.size != stamp.size || now.modified.tv_sec != stamp.modified.tv_sec ||
                          now.modified.tv_nsec != stamp.modified.tv_nsec);
}

size_t CMessageStore::CursorOccurrence() const
{
    size_t occurrence = 0;
    for (auto it = messages.begin(); it != cursor && it != messages.end(); ++it)
    {
        if (SameMessage(*it, *cursor))
            ++occurrence;
    }
    return occurrence;
}

bool CMessageStore::FindSame(const ServerMessage& m, size_t occurrence)
{
    auto last = messages.end();
    size_t seen = 0;
    for (auto it = messages.begin(); it != messages.end(); ++it)
    {
        if (!SameMessage(*it, m))
            continue;
        if (seen++ == occurrence)
        {
            cursor = it;
            return true;
        }
        last = it;
    }
    if (last != messages.end())
    {
        cursor = last;
        return true;
    }
    MoveCursorToNewest();
    return false;
}

bool CMessageStore::ReloadIfChanged()
{
    if (!ChangedOnDisk())
        return false;
    const bool hadCurrent = cursor != messages.end();
    ServerMessage current;
    size_t occurrence = 0;
    if (hadCurrent)
    {
        current = *cursor;
        occurrence = CursorOccurrence();
    }
    Load();
    if (hadCurrent)
        FindSame(current, occurrence);
    return true;
}

void CMessageStore::DropNewest(size_t n)
{
    bool cursorDropped = false;
    for (; n > 0 && !messages.empty(); --n)
    {
        cursorDropped = cursorDropped || std::prev(messages.end()) == cursor;
        messages.pop_back();
        --count;
        if (unsaved > 0)
            --unsaved;
    }
    if (cursorDropped || cursor == messages.end())
        MoveCursorToNewest();
}

bool CMessageStore::DeleteCurrentAndSave()
{
    return TryDeleteCurrentAndSave(STORE_LOCK_WAIT_FOREVER) == STORE_DELETE_DONE;
}

int CMessageStore::TryDeleteCurrentAndSave(int lockWaitMs)
{
    if (cursor == messages.end())
        return STORE_DELETE_DONE;
    if (CursorIsUnsaved())
    {
        // Only in memory: the file has nothing to lose.
        DeleteCurrent();
        return STORE_DELETE_DONE;
    }
    const ServerMessage current = *cursor;
    const size_t occurrence = CursorOccurrence();
    CStoreLock lock(filePath);
    // Without a lock file the save is still atomic.
    if (lock.TryAcquire(lockWaitMs) == STORE_LOCK_BUSY)
        return STORE_DELETE_BUSY;
    if (ReloadIfChanged() && !FindSame(current, occurrence))
        return STORE_DELETE_DONE; // another program removed it already
    DeleteCurrent();
    return Save() ? STORE_DELETE_DONE : STORE_DELETE_SAVE_FAILED;
}

bool CMessageStore::CursorIsUnsaved() const
{
    if (cursor == messages.end() || unsaved == 0)
        return false;
    // Only the unsaved tail is walked.
    auto it = messages.end();
    for (size_t i = 0; i < unsaved; ++i)
    {
        if (--it == cursor)
            return true;
    }
    return false;
}

void CMessageStore::AppendUnsaved(CMessageStore& from)
{
    const size_t n = from.messages.size();
    messages.splice(messages.end(), from.messages);
    from.count = 0;
    from.unsaved = 0;
    from.cursor = from.messages.end();
    count += n;
    unsaved += n;
    MoveCursorToNewest();
}

void CMessageStore::DropUnsaved()
{
    DropNewest(unsaved);
}

void CMessageStore::Load()
{
    if (filePath.empty())
        return;
    // O_NONBLOCK: opening a FIFO named like the store must not wait for a writer.
    int fd = open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        stamp = CurrentStamp();
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(fd);
        stamp = CurrentStamp();
        return;
    }
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;

    StoreReader reader;
    reader.fd = fd;
    reader.remaining = static_cast<uint64_t>(st.st_size);
    std::list<ServerMessage> loaded;
    for (;;)
    {
        ServerMessage m;
        if (!reader.ReadString(m.subject) || !reader.ReadString(m.body) ||
            !reader.ReadString(m.dateText))
            break; // a partial message is dropped
        loaded.push_back(std::move(m));
    }
    close(fd);

    // What no file holds yet stays, after the file's messages.
    std::list<ServerMessage> kept;
    if (unsaved > 0)
        kept.splice(kept.end(), messages, std::prev(messages.end(), static_cast<long>(unsaved)),
                    messages.end());
    messages = std::move(loaded);
    messages.splice(messages.end(), kept);
    count = messages.size();
    MoveCursorToNewest();
}

bool CMessageStore::Save()
{
    return SaveFirst(count - unsaved);
}

bool CMessageStore::SaveAll()
{
    if (!SaveFirst(count))
        return false;
    unsaved = 0;
    return true;
}

bool CMessageStore::SaveFirst(size_t n)
{
    lastSaveOk = false;
    if (filePath.empty())
        return false;
    std::string target = ResolveSaveTarget(filePath);
    struct stat old;
    const bool hadOld = stat(target.c_str(), &old) == 0;
    if (hadOld && !S_ISREG(old.st_mode))
        return false; // a FIFO, device or folder of that name is never written

    // Written beside the old file and renamed over it, so a crash or a full
    // disk during the save leaves the stored messages as they were.
    std::string temp = target + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
    {
        // A store the user may write in a folder they may not (a shared
        // program folder) is written in place instead of failing.
        const bool folderRefused = errno == EACCES || errno == EPERM || errno == EROFS;
        if (!folderRefused || !hadOld || access(target.c_str(), W_OK) != 0 ||
            !WriteInPlace(target, messages, n))
            return false;
        stamp = CurrentStamp();
        lastSaveOk = true;
        return true;
    }
    if (hadOld)
    {
        // The new file takes the old one's owner (when this user may give it)
        // and mode; a new store stays private to the user.
        if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
            fchown(fd, old.st_uid, old.st_gid) != 0)
        {
            // Not allowed to give the file away: it stays the user's.
        }
        fchmod(fd, old.st_mode & 07777);
    }

    StoreWriter writer;
    writer.fd = fd;
    writer.WriteMessages(messages, n);
    bool ok = !writer.failed && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), target.c_str()) == 0)
    {
        SyncFolderOf(target);
        stamp = CurrentStamp();
        lastSaveOk = true;
        return true;
    }
    unlink(temp.c_str());
    return false;
}

void CMessageStore::Add(const std::string& subject, const std::string& body,
                        const std::string& dateText)
{
    messages.push_back(ServerMessage{dateText, subject, body});
    ++count;
    MoveCursorToNewest();
}

void CMessageStore::GetCurrent(std::string& subject, std::string& body, std::string& dateText) const
{
    if (cursor == messages.end())
    {
        subject.clear();
        body.clear();
        dateText.clear();
        return;
    }
    subject = cursor->subject;
    body = cursor->body;
    dateText = cursor->dateText;
}

void CMessageStore::MoveNewer()
{
    if (cursor == messages.end())
        return;
    auto next = std::next(cursor);
    if (next != messages.end())
        cursor = next;
}

void CMessageStore::MoveOlder()
{
    if (cursor == messages.end() || cursor == messages.begin())
        return;
    --cursor;
}

void CMessageStore::DeleteCurrent()
{
    if (cursor == messages.end())
        return;
    if (CursorIsUnsaved())
        --unsaved;
    cursor = messages.erase(cursor);
    --count;
    if (cursor == messages.end())
        MoveCursorToNewest();
}

void CMessageStore::MoveCursorToNewest()
{
    cursor = messages.empty() ? messages.end() : std::prev(messages.end());
}
