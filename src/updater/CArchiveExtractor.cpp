#include "CArchiveExtractor.h"

#include "RegularFile.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr const char* EXTRACT_STAGING_NAME = "/.zv-staging-XXXXXX";
constexpr const char* EXTRACT_BACKUP_NAME = "/.zv-backup-XXXXXX";
constexpr unsigned EXTRACT_PERMISSION_BITS = 0777; // never set-user-id, set-group-id or sticky
constexpr unsigned EXTRACT_FOLDER_OWNER_BITS = 0700;
constexpr mode_t EXTRACT_NEW_PARENT_MODE = 0755;

struct ArchiveDeleter
{
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string MakeTempFolder(const std::string& folder, const char* name)
{
    std::string path = folder + name;
    if (mkdtemp(path.data()) == nullptr)
        return std::string();
    return path;
}

bool IsRealFolder(const std::string& path)
{
    struct stat st
    {
    };
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The components of a relative path, without "." and empty ones.
std::vector<std::string> Split(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size())
    {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = slash + 1;
    }
    return parts;
}
} // namespace

CArchiveExtractor::CArchiveExtractor(std::string f, ArchiveLimits l)
    : folder(std::move(f)), limits(l)
{
}

bool CArchiveExtractor::NormalisePath(const std::string& path, std::string& normal)
{
    if (path.empty() || path.size() > UPD_MAX_PATH_LENGTH || path[0] == '/' ||
        path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
        return false;
    std::string out;
    for (const auto& part : Split(path))
    {
        if (part == "..")
            return false;
        if (!out.empty())
            out += '/';
        out += part;
    }
    if (out.empty())
        return false;
    normal = out;
    return true;
}

bool CArchiveExtractor::LinkStaysInside(const std::string& linkPath, const std::string& target)
{
    // Only plain downward targets: a ".." read through another link could
    // climb higher than its text shows.
    (void)linkPath;
    if (target.empty() || target[0] == '/' || target.find('\\') != std::string::npos)
        return false;
    const auto parts = Split(target);
    if (parts.empty())
        return false;
    for (const auto& part : parts)
    {
        if (part == "..")
            return false;
    }
    return true;
}

bool CArchiveExtractor::Fail(const std::string& why)
{
    if (error.empty())
        error = why;
    return false;
}

bool CArchiveExtractor::Extract(const std::string& archivePath)
{
    error.clear();
    entries.clear();
    staging = MakeTempFolder(folder, EXTRACT_STAGING_NAME);
    if (staging.empty())
        return Fail("cannot create the staging folder");
    const bool ok = Unpack(archivePath) && Install();
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    staging.clear();
    return ok;
}

bool CArchiveExtractor::MakeParents(const std::string& root, const std::string& path,
                                    std::vector<std::string>* created)
{
    const auto parts = Split(path);
    std::string current = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i)
    {
        current += "/" + parts[i];
        if (mkdir(current.c_str(), EXTRACT_NEW_PARENT_MODE) == 0)
        {
            if (created != nullptr)
                created->push_back(current);
            continue;
        }
        // Something of that name exists: only a real folder will do, never a
        // link that could lead elsewhere.
        if (errno != EEXIST || !IsRealFolder(current))
            return Fail("not a folder: " + current);
    }
    return true;
}

bool CArchiveExtractor::Unpack(const std::string& archivePath)
{
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a)
        return Fail("out of memory");
    archive* ar = a.get();
    archive_read_support_format_zip(ar);
    if (archive_read_open_filename(ar, archivePath.c_str(), UPD_BUFFER_SIZE) != ARCHIVE_OK)
        return Fail(std::string("cannot open the archive: ") + archive_error_string(ar));

    uint64_t count = 0;
    uint64_t total = 0;
    std::vector<char> buffer(UPD_BUFFER_SIZE);
    for (;;)
    {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(ar, &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
        {
            const char* why = archive_error_string(ar);
            return Fail(std::string("damaged archive: ") + (why != nullptr ? why : "?"));
        }
        if (++count > limits.maxEntries)
            return Fail("too many entries");
        if (archive_entry_is_encrypted(entry))
            return Fail("encrypted entry");
        const char* name = archive_entry_pathname(entry);
        std::string path;
        if (name == nullptr || !NormalisePath(name, path))
            return Fail(std::string("entry path leaves the folder: ") + (name ? name : "?"));
        if (archive_entry_hardlink(entry) != nullptr)
            return Fail("hard link: " + path);
        const std::string dest = staging + "/" + path;
        if (!MakeParents(staging, path, nullptr))
            return false;
        const unsigned perm = archive_entry_perm(entry) & EXTRACT_PERMISSION_BITS;
        const mode_t type = archive_entry_filetype(entry);

        if (type == AE_IFDIR)
        {
            if (mkdir(dest.c_str(), EXTRACT_FOLDER_OWNER_BITS) != 0 &&
                (errno != EEXIST || !IsRealFolder(dest)))
                return Fail("cannot create folder " + path);
            entries.push_back({path, EKind::Directory, perm});
            continue;
        }
        if (type == AE_IFLNK)
        {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !LinkStaysInside(path, target))
                return Fail("link leaves the folder: " + path);
            if (symlink(target, dest.c_str()) != 0)
                return Fail("cannot create link " + path);
            entries.push_back({path, EKind::Link, 0});
            continue;
        }
        if (type != AE_IFREG)
            return Fail("neither file, folder nor link: " + path);

        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
            static_cast<uint64_t>(archive_entry_size(entry)) > limits.maxTotalSize - total)
            return Fail("archive too large at " + path);
        const int fd =
            open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return Fail("cannot create " + path);
        // Where the entry's compressed data begins: what the reader consumes
        // from here on is what this entry's output was made from.
        const int64_t start = archive_filter_bytes(ar, 0);
        uint64_t written = 0;
        bool ok = true;
        for (;;)
        {
            const la_ssize_t n = archive_read_data(ar, buffer.data(), buffer.size());
            if (n < 0)
            {
                const char* why = archive_error_string(ar);
                ok = Fail("damaged entry " + path + ": " + (why != nullptr ? why : "?"));
                break;
            }
            if (n == 0)
                break;
            written += static_cast<uint64_t>(n);
            total += static_cast<uint64_t>(n);
            const int64_t consumed = archive_filter_bytes(ar, 0) - start;
            const uint64_t packed = consumed > 0 ? static_cast<uint64_t>(consumed) : 1;
            if (total > limits.maxTotalSize)
                ok = Fail("archive too large at " + path);
            else if (written > limits.ratioMinEntrySize && written / limits.maxRatio > packed)
                ok = Fail("compression ratio too high: " + path);
            else if (!WriteAll(fd, buffer.data(), static_cast<size_t>(n)))
                ok = Fail("cannot write " + path);
            if (!ok)
                break;
        }
        if (ok && archive_entry_size_is_set(entry) &&
            static_cast<uint64_t>(archive_entry_size(entry)) != written)
            ok = Fail("entry size differs: " + path);
        if (ok && fchmod(fd, perm) != 0)
            ok = Fail("cannot set the permissions of " + path);
        if (close(fd) != 0 && ok)
            ok = Fail("cannot write " + path);
        if (!ok)
            return false;
        entries.push_back({path, EKind::File, perm});
    }
    if (archive_read_close(ar) != ARCHIVE_OK)
        return Fail("damaged archive end");
    return true;
}

bool CArchiveExtractor::Install()
{
    const std::string backup = MakeTempFolder(folder, EXTRACT_BACKUP_NAME);
    if (backup.empty())
        return Fail("cannot create the backup folder");
    struct Placed
    {
        std::string dest;
        std::string saved; // the replaced file, empty when there was none
    };
    std::vector<Placed> placed;
    std::vector<std::string> createdFolders;
    bool ok = true;
    for (size_t i = 0; i < entries.size() && ok; ++i)
    {
        const Entry& entry = entries[i];
        const std::string dest = folder + "/" + entry.path;
        if (!MakeParents(folder, entry.path, &createdFolders))
        {
            ok = false;
            break;
        }
        struct stat st
        {
        };
        const bool exists = lstat(dest.c_str(), &st) == 0;
        if (entry.kind == EKind::Directory)
        {
            if (!exists)
            {
                if (mkdir(dest.c_str(),
                          (entry.mode | EXTRACT_FOLDER_OWNER_BITS) & EXTRACT_PERMISSION_BITS) != 0)
                    ok = Fail("cannot create folder " + entry.path);
                else
                    createdFolders.push_back(dest);
            }
            else if (!S_ISDIR(st.st_mode))
            {
                ok = Fail("not a folder: " + entry.path);
            }
            continue;
        }
        if (exists && S_ISDIR(st.st_mode))
        {
            ok = Fail("a folder is in the way of " + entry.path);
            break;
        }
        std::string saved;
        if (exists)
        {
            saved = backup + "/" + std::to_string(i);
            if (rename(dest.c_str(), saved.c_str()) != 0)
            {
                ok = Fail("cannot move aside " + entry.path);
                break;
            }
        }
        // A rename replaces the name only: a running program keeps its old
        // file, the updater's own included.
        if (rename((staging + "/" + entry.path).c_str(), dest.c_str()) != 0)
        {
            if (!saved.empty())
                rename(saved.c_str(), dest.c_str());
            ok = Fail("cannot move into place " + entry.path);
            break;
        }
        placed.push_back({dest, saved});
    }
    bool restored = true;
    if (!ok)
    {
        for (auto it = placed.rbegin(); it != placed.rend(); ++it)
        {
            unlink(it->dest.c_str());
            if (!it->saved.empty() && rename(it->saved.c_str(), it->dest.c_str()) != 0)
                restored = false;
        }
        for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it)
            rmdir(it->c_str());
    }
    // A file that could not be put back stays in the backup folder rather
    // than being lost.
    if (ok || restored)
    {
        std::error_code ec;
        std::filesystem::remove_all(backup, ec);
    }
    return ok;
}
