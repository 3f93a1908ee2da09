/*
 * Helpers for the updater tests. They make scratch folders and files, and build zip and tar
 * archives in memory through libarchive. A hand-built stored zip lets tests set the host system
 * and external attributes of each entry directly. A sorted digest of a folder tree lets extraction
 * results be compared as one string. The file also supplies pause-free configs aimed at loopback
 * hosts and a message target that records what the worker sends or posts. CRecordingTarget keeps
 * its list under a mutex, so a worker thread can record while the test reads copies.
 */
#include "UpdaterTestSupport.h"

#include "UpdaterDefs.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string MakeTempDir(const std::string& tag)
{
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder. The result is empty if
    // that fails.
    std::string tmpl = (fs::temp_directory_path() / ("zv_upd_" + tag + "_XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr)
        return std::string();
    return tmpl;
}

void RemoveTree(const std::string& path)
{
    std::error_code ec;
    // The error_code overload makes a missing path a no-op instead of an exception.
    fs::remove_all(path, ec);
}

void WriteFile(const std::string& path, const std::string& data, unsigned mode)
{
    // The temporary stream is closed at the end of this statement, so the data is flushed before
    // chmod sets the mode.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

namespace
{
// libarchive's write callback collects each block into the string passed as client data. Returning
// size reports every byte as taken.
la_ssize_t Append(archive*, void* user, const void* data, size_t size)
{
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

std::string Build(const std::vector<ZipEntry>& entries, bool zip, bool stored)
{
    std::string out;
    archive* a = archive_write_new();
    if (zip)
    {
        archive_write_set_format_zip(a);
        if (stored)
            archive_write_zip_set_compression_store(a);
        else
            archive_write_zip_set_compression_deflate(a);
    }
    else
    {
        // A tar is written when zip is false, and stored has no effect then.
        archive_write_set_format_pax_restricted(a);
    }
    // Without this, libarchive pads the last block to full size. One byte per block keeps the
    // output exactly as long as its content.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(a, &out, nullptr, Append, nullptr);
    for (const auto& e : entries)
    {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        // A fixed modification time keeps the archive bytes the same from run to run.
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.type)
        {
        case ZipEntry::EType::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
            break;
        case ZipEntry::EType::Directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ZipEntry::EType::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.target.c_str());
            break;
        // A hard link is a regular-file entry naming its target, and no data is written for it.
        case ZipEntry::EType::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.target.c_str());
            break;
        }
        archive_entry_set_perm(entry, e.mode);
        archive_write_header(a, entry);
        // Only File entries with data get a body, so empty files and links have headers only.
        if (e.type == ZipEntry::EType::File && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}
} // namespace

std::string BuildZip(const std::vector<ZipEntry>& entries, bool stored)
{
    return Build(entries, true, stored);
}

namespace
{
uint32_t Crc32(const std::string& data)
{
    // Bitwise CRC-32 with the reflected polynomial, as zip uses. 0u - (crc & 1u) is all ones when
    // the low bit is set and zero otherwise. Empty data gives 0.
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data)
    {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void Le(std::string& out, uint32_t value, int bytes)
{
    // Appends the low bytes first, so Le(out, 0x0102, 2) adds 0x02 then 0x01.
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}
} // namespace

// Every entry is stored uncompressed: a local header followed by name and data. A central
// directory record carrying the raw host and external attributes is built alongside, then appended
// with the end record. All offsets and sizes are 32-bit.
std::string BuildRawZip(const std::vector<RawZipEntry>& entries)
{
    constexpr uint32_t VERSION = 20;
    // Day sits in bits 0 to 4 and month in bits 5 to 8, both 1. The year field is 0.
    constexpr uint32_t DOS_DATE = (1 << 5) | 1; // 1980-01-01
    std::string out, central;
    for (const auto& e : entries)
    {
        // The local header's position, which the central directory record must point back to.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = Crc32(e.data);
        const auto size = static_cast<uint32_t>(e.data.size());
        const auto nameLength = static_cast<uint32_t>(e.name.size());
        Le(out, 0x04034b50, 4);
        Le(out, VERSION, 2);
        Le(out, 0, 2); // flags
        Le(out, 0, 2); // stored
        Le(out, 0, 2); // time
        Le(out, DOS_DATE, 2);
        Le(out, crc, 4);
        Le(out, size, 4);
        // The compressed and uncompressed sizes are equal because the data is stored.
        Le(out, size, 4);
        Le(out, nameLength, 2);
        Le(out, 0, 2); // extra
        out += e.name + e.data;

        Le(central, 0x02014b50, 4);
        // "Version made by" puts the host system in the high byte and the version number in the
        // low byte.
        Le(central, (static_cast<uint32_t>(e.host) << 8) | VERSION, 2);
        Le(central, VERSION, 2);
        Le(central, 0, 2);
        Le(central, 0, 2);
        Le(central, 0, 2);
        Le(central, DOS_DATE, 2);
        Le(central, crc, 4);
        Le(central, size, 4);
        Le(central, size, 4);
        Le(central, nameLength, 2);
        Le(central, 0, 2); // extra
        Le(central, 0, 2); // comment
        Le(central, 0, 2); // disk
        Le(central, 0, 2); // internal attributes
        // External attributes are copied verbatim, so a test can place any mode bits there.
        Le(central, e.external, 4);
        Le(central, offset, 4);
        central += e.name;
    }
    // The central directory starts right after the last entry's data.
    const auto centralOffset = static_cast<uint32_t>(out.size());
    const auto count = static_cast<uint32_t>(entries.size());
    out += central;
    Le(out, 0x06054b50, 4);
    // Disk numbers are zero, and the entry count is written twice, once for this disk and once in
    // total.
    Le(out, 0, 2);
    Le(out, 0, 2);
    Le(out, count, 2);
    Le(out, count, 2);
    Le(out, static_cast<uint32_t>(central.size()), 4);
    Le(out, centralOffset, 4);
    Le(out, 0, 2);
    return out;
}

std::string BuildTar(const std::vector<ZipEntry>& entries)
{
    return Build(entries, false, false);
}

std::string TreeDigest(const std::string& root)
{
    std::vector<std::string> lines;
    std::error_code ec;
    // Unreadable parts are skipped through the error code rather than thrown.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec))
    {
        const std::string path = it->path().string();
        struct stat st
        {
        };
        if (lstat(path.c_str(), &st) != 0)
            continue;
        std::ostringstream line;
        // Paths are cut to what follows root, and only permission bits are printed, in octal.
        line << path.substr(root.size()) << " mode=" << std::oct << (st.st_mode & 07777)
             << std::dec;
        if (S_ISLNK(st.st_mode))
            line << " link=" << fs::read_symlink(path, ec).string();
        else if (S_ISDIR(st.st_mode))
            line << " dir";
        else
        {
            const std::string data = ReadFile(path);
            // std::hash makes a digest comparable within one run, not across builds.
            line << " size=" << data.size() << " hash=" << std::hash<std::string>()(data);
        }
        lines.push_back(line.str());
    }
    // Sorting removes any dependence on iteration order, so two equal trees give equal text.
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    return all;
}

std::vector<std::string> ListFolder(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder yields an empty list, not an exception.
    for (const auto& e : fs::directory_iterator(path, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string HostOf(int n)
{
    return "127.0.0." + std::to_string(n);
}

CDownloadConfig FastConfig(int n, const std::string& archiveName, const std::string& folder)
{
    CDownloadConfig c;
    c.ServerAddress = HostOf(n);
    c.ArchiveName = archiveName;
    c.folder = folder;
    // All five pauses are zero, so a worker run does not wait between steps.
    c.sessionPause = c.requestPause = c.downloadPause = c.unpackPause = c.donePause =
        std::chrono::milliseconds(0);
    return c;
}

CTestServerOptions HttpOn(int n)
{
    CTestServerOptions o;
    o.http = true;
    o.httpAddress = HostOf(n) + ":80";
    return o;
}

void CRecordingTarget::Record(bool sent, uint32_t message, int64_t wParam, int64_t lParam)
{
    Message m{sent, message, wParam, lParam};
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The hook runs after the lock is released, so it can call Messages() without deadlocking
        // on the non-recursive mutex.
        messages.push_back(m);
    }
    if (hook)
        hook(m);
}

void CRecordingTarget::SendMessage(uint32_t message, int64_t wParam, int64_t lParam)
{
    // sent is true here and false for PostMessage, which lets queries tell the two apart.
    Record(true, message, wParam, lParam);
}

void CRecordingTarget::PostMessage(uint32_t message, int64_t wParam, int64_t lParam)
{
    Record(false, message, wParam, lParam);
}

std::vector<CRecordingTarget::Message> CRecordingTarget::Messages() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy, so callers can iterate while the worker keeps recording.
    return messages;
}

std::vector<int64_t> CRecordingTarget::Percentages() const
{
    std::vector<int64_t> out;
    for (const auto& m : Messages())
    {
        // Only posted download percentages count. Sent messages and byte counts are left out.
        if (!m.sent && m.message == WM_UPDATE_PROGRESS && m.wParam == UPD_PROGRESS_DOWNLOADING)
            out.push_back(m.lParam);
    }
    return out;
}

std::vector<std::pair<int64_t, int64_t>> CRecordingTarget::Errors() const
{
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& m : Messages())
    {
        // Errors from both sent and posted messages count. Each pair is ordered error kind first,
        // then code.
        if (m.message == WM_UPDATE_ERROR)
            out.emplace_back(m.lParam, m.wParam);
    }
    return out;
}

bool CRecordingTarget::Has(uint32_t message, int64_t wParam) const
{
    for (const auto& m : Messages())
    {
        // Matches sent and posted messages alike.
        if (m.message == message && m.wParam == wParam)
            return true;
    }
    return false;
}
