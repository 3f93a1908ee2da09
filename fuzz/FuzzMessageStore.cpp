// Loads arbitrary bytes as a message store file. The store must hold exactly
// the complete messages an independent walk of the layout finds, the cursor on
// the newest; saving it must write back exactly the bytes of those messages
// (the damaged tail dropped, nothing else changed), and loading that file must
// give the same messages again.
#include "CMessageStore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
void Check(bool ok, const char* what)
{
    if (!ok)
    {
        std::fprintf(stderr, "fuzz_message_store: %s\n", what);
        std::abort();
    }
}

struct Message
{
    std::string subject;
    std::string body;
    std::string dateText;
};

// The layout read without the store's code: three little-endian length-prefixed
// strings per message; end is where the last complete message ends.
std::vector<Message> Walk(const uint8_t* data, size_t size, size_t& end)
{
    std::vector<Message> found;
    size_t pos = 0;
    end = 0;
    auto next = [&](std::string& out)
    {
        if (size - pos < MSG_LENGTH_SIZE)
            return false;
        uint64_t length = 0;
        for (size_t i = 0; i < MSG_LENGTH_SIZE; ++i)
            length |= uint64_t{data[pos + i]} << (8 * i);
        pos += MSG_LENGTH_SIZE;
        if (length > size - pos)
            return false;
        out.assign(reinterpret_cast<const char*>(data) + pos, static_cast<size_t>(length));
        pos += static_cast<size_t>(length);
        return true;
    };
    for (;;)
    {
        Message m;
        if (!next(m.subject) || !next(m.body) || !next(m.dateText))
            return found;
        found.push_back(std::move(m));
        end = pos;
    }
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < size)
    {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == size;
}

std::string ReadFile(const std::string& path)
{
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0, "the saved store cannot be opened");
    char chunk[65536];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

// The messages of a store, newest first, walked with its own cursor.
std::vector<Message> Contents(CMessageStore& store)
{
    std::vector<Message> newestFirst;
    for (size_t i = 0; i < store.GetCount(); ++i)
    {
        Message m;
        store.GetCurrent(m.subject, m.body, m.dateText);
        newestFirst.push_back(std::move(m));
        store.MoveOlder();
    }
    // Back to the newest, where a load leaves the cursor.
    for (size_t i = 0; i < store.GetCount(); ++i)
        store.MoveNewer();
    return newestFirst;
}

bool Same(const std::vector<Message>& newestFirst, const std::vector<Message>& oldestFirst)
{
    if (newestFirst.size() != oldestFirst.size())
        return false;
    for (size_t i = 0; i < oldestFirst.size(); ++i)
    {
        const Message& a = newestFirst[newestFirst.size() - 1 - i];
        const Message& b = oldestFirst[i];
        if (a.subject != b.subject || a.body != b.body || a.dateText != b.dateText)
            return false;
    }
    return true;
}

// A private folder for the files of every run, on tmpfs when there is one:
// each input is written, saved and read again.
const std::string& Folder()
{
    static const std::string folder = []
    {
        std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/zv-fuzz-store.XXXXXX"
                                                            : "/tmp/zv-fuzz-store.XXXXXX";
        Check(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
        return pattern;
    }();
    return folder;
}

struct Cleanup
{
    ~Cleanup()
    {
        for (const char* name : {"/input.msd", "/saved.msd", "/saved.msd.lock"})
            unlink((Folder() + name).c_str());
        rmdir(Folder().c_str());
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The folder first, so it is destroyed after the cleanup that removes it.
    const std::string& folder = Folder();
    static Cleanup cleanup;
    const std::string input = folder + "/input.msd";
    const std::string saved = folder + "/saved.msd";
    Check(WriteFile(input, data, size), "the input cannot be written");
    unlink(saved.c_str());

    size_t end = 0;
    const std::vector<Message> expected = Walk(data, size, end);

    CMessageStore store(input);
    Check(store.GetCount() == expected.size() && store.IsEmpty() == expected.empty(),
          "message count");
    Check(!store.ChangedOnDisk(), "a fresh load reports a change on disk");
    Check(Same(Contents(store), expected), "loaded messages");

    store.SetFilePath(saved);
    Check(store.Save() && store.LastSaveSucceeded(), "save failed");
    const std::string written = ReadFile(saved);
    Check(written.size() == end &&
              written.compare(0, end, reinterpret_cast<const char*>(data), end) == 0,
          "the saved file is not the complete messages of the input");

    CMessageStore again(saved);
    Check(Same(Contents(again), expected), "reloaded messages");
    Check(!store.ChangedOnDisk() && !store.ReloadIfChanged(), "a save reports a change on disk");
    return 0;
}
