#pragma once

// Helpers of the updater's tests: scratch folders, zip archives built at test
// time with libarchive, a digest of a folder tree, a recording message target.
#include "CDownloadWorker.h"
#include "CMessageTarget.h"
#include "CTestServer.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct ZipEntry
{
    enum class EType
    {
        File,
        Directory,
        Symlink,
        Hardlink
    };
    std::string path;
    std::string data; // file content
    unsigned mode = 0644;
    EType type = EType::File;
    std::string target; // link target

    ZipEntry(std::string p, std::string d = std::string(), unsigned m = 0644, EType t = EType::File,
             std::string link = std::string())
        : path(std::move(p)), data(std::move(d)), mode(m), type(t), target(std::move(link))
    {
    }
};

// A fresh folder under the temp folder; removed by RemoveTree.
std::string MakeTempDir(const std::string& tag);
void RemoveTree(const std::string& path);
void WriteFile(const std::string& path, const std::string& data, unsigned mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// A zip archive of the entries (deflate unless stored is asked for).
std::string BuildZip(const std::vector<ZipEntry>& entries, bool stored = false);
// A zip as other systems' tools write it, stored, byte by byte: the host of
// "version made by" (0 MS-DOS, 3 Unix, 10 NTFS...) and the external
// attributes as given (MS-DOS: 0x10 folder, 0x01 read-only, 0x20 archive;
// Unix: the mode in the upper 16 bits). A name ending in "/" is a folder.
struct RawZipEntry
{
    std::string name;
    std::string data;
    uint8_t host = 0;
    uint32_t external = 0x20;
};
std::string BuildRawZip(const std::vector<RawZipEntry>& entries);

// A tar archive of the entries (for the link kinds zip cannot express).
std::string BuildTar(const std::vector<ZipEntry>& entries);

// Every name under root with its kind, permission bits and content (or link
// target), sorted: equal digests mean equal trees, byte for byte.
std::string TreeDigest(const std::string& root);
// The names directly in a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);

// Test server options: the HTTP side on 127.0.0.N:80.
CTestServerOptions HttpOn(int n);
std::string HostOf(int n);
// A download of archiveName from 127.0.0.N into folder, without the pauses.
CDownloadConfig FastConfig(int n, const std::string& archiveName, const std::string& folder);

// Records the worker's notifications; an optional hook runs inside each.
class CRecordingTarget : public CMessageTarget
{
public:
    struct Message
    {
        bool sent = false; // SendMessage (synchronous)
        uint32_t message = 0;
        int64_t wParam = 0;
        int64_t lParam = 0;
    };
    std::function<void(const Message&)> hook;

    void SendMessage(uint32_t message, int64_t wParam, int64_t lParam) override;
    void PostMessage(uint32_t message, int64_t wParam, int64_t lParam) override;
    std::vector<Message> Messages() const;
    // The lParams of the posted download percentages, in order.
    std::vector<int64_t> Percentages() const;
    // The errors as (lParam, wParam) pairs.
    std::vector<std::pair<int64_t, int64_t>> Errors() const;
    bool Has(uint32_t message, int64_t wParam) const;

private:
    mutable std::mutex mutex;
    std::vector<Message> messages;
    void Record(bool sent, uint32_t message, int64_t wParam, int64_t lParam);
};
