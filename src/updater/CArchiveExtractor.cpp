/*
 * Extract runs three stages in order. Unpack writes every zip entry into a fresh staging folder
 * inside the target folder and records each one in entries. CheckProgram confirms that the program
 * to start will be an executable file. Install then plans the folders and moves, writes a
 * CInstallJournal, renames the staged entries into place and rolls back on any failure. Fail keeps
 * only the first reason. The cancel flag is polled between entries and between moves. Recover is
 * separate: it cleans up a folder that a crashed run left behind.
 */
#include "CArchiveExtractor.h"

#include "CInstallJournal.h"
#include "RegularFile.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
constexpr unsigned EXTRACT_PERMISSION_BITS = 0777; // never set-user-id, set-group-id or sticky
// Folders start with owner-only access; the mode an entry asks for is applied only when Install
// creates the folder in the target.
constexpr unsigned EXTRACT_FOLDER_OWNER_BITS = 0700;
// libarchive's permissions for a zip entry made on a host other than Unix:
// MS-DOS attributes give 0664, or 0444 with the read-only bit; other hosts
// none at all. None of them is a mode the archive's maker chose.
constexpr unsigned EXTRACT_DOS_MODE = 0664;
constexpr unsigned EXTRACT_DOS_READONLY_MODE = 0444;
// DOS attributes on a folder give this mode. Like 0 and the slash mode, it is replaced with
// UPD_NEW_FOLDER_MODE.
constexpr unsigned EXTRACT_DOS_FOLDER_MODE = 0775;
constexpr unsigned EXTRACT_SLASH_FOLDER_MODE = 0111; // a name ending in "/" without a mode
// Its length, 6, is the offset at which ProcessUmask parses the octal value.
constexpr const char* EXTRACT_UMASK_FIELD = "Umask:";

// Lets unique_ptr free the libarchive reader with archive_read_free on every return path of
// Unpack.
struct ArchiveDeleter
{
    void operator()(archive* a) const { archive_read_free(a); }
};

// mkdtemp replaces the six X characters with a unique suffix and creates the folder with mode
// 0700. An empty string reports failure.
std::string MakeTempFolder(const std::string& folder, const char* prefix)
{
    std::string path = folder + "/" + prefix + "XXXXXX";
    if (mkdtemp(path.data()) == nullptr)
        return std::string();
    return path;
}

// Gives the text after the last slash, or the whole path when there is no slash: "a/b.zip" gives
// "b.zip".
std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uses lstat, not stat, so a symbolic link to a folder is not accepted as a folder.
bool IsRealFolder(const std::string& path)
{
    struct stat st
    {
    };
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// A mode of 0, 0664 or 0444 counts as having no Unix permissions. A Unix-made file with exactly
// 0664 or 0444 is treated the same way.
bool NoUnixMode(unsigned perm)
{
    return perm == 0 || perm == EXTRACT_DOS_MODE || perm == EXTRACT_DOS_READONLY_MODE;
}

// The components of a relative path, without "." and empty ones.
std::vector<std::string> Split(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // The loop condition is "<=" so the component after the final slash is read too. For example,
    // "a//./b/" gives {"a", "b"}: the empty parts and "." are skipped.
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

// The umask is read once, here; SetUmask can replace it before Extract.
CArchiveExtractor::CArchiveExtractor(std::string f, ArchiveLimits l)
    : folder(std::move(f)), limits(l), umask(ProcessUmask())
{
}

bool CArchiveExtractor::NormalisePath(const std::string& path, std::string& normal)
{
    // Checked on the raw text, before splitting. A NUL can only appear here if the string was
    // built with an explicit length.
    if (path.empty() || path.size() > UPD_MAX_PATH_LENGTH || path[0] == '/' ||
        path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
        return false;
    std::string out;
    for (const auto& part : Split(path))
    {
        // "a/../b" is refused outright rather than resolved to "b".
        if (part == "..")
            return false;
        if (!out.empty())
            out += '/';
        out += part;
    }
    // A name made only of "." and slashes, such as "./", leaves nothing and is refused.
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
    // "sub/file" passes. "../x", "/etc" and "." are refused; "." has no components after Split.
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

// Only the first reason is stored, so cleanup failures after it cannot hide the cause. The
// function always returns false, so callers can return its result directly.
bool CArchiveExtractor::Fail(const std::string& why)
{
    if (error.empty())
        error = why;
    return false;
}

// Once the flag has been seen, cancelled stays true for the rest of this Extract, even if the flag
// is lowered again.
bool CArchiveExtractor::Cancelled()
{
    if (cancelFlag != nullptr && cancelFlag->load())
        cancelled = true;
    return cancelled;
}

// Sleeps in 5 ms steps so that a raised cancel flag cuts the pause short. With the default zero
// pause, it returns at once.
void CArchiveExtractor::StepPause() const
{
    const auto end = std::chrono::steady_clock::now() + stepPause;
    while (std::chrono::steady_clock::now() < end && !(cancelFlag != nullptr && cancelFlag->load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

mode_t CArchiveExtractor::ProcessUmask()
{
    // umask() can only be read by setting it, which would race with the
    // threads that create files meanwhile; the kernel shows it here too.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (!StartsWith(line, EXTRACT_UMASK_FIELD))
            continue;
        char* end = nullptr;
        // 6 is the length of "Umask:". strtoul skips the whitespace before the digits and reads
        // base 8, so "Umask:\t0022" gives 022.
        const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
        // A line that yields no digits or a value above 0777 is skipped, and the search goes on.
        if (end != line.c_str() + 6 && mask <= EXTRACT_PERMISSION_BITS)
            return static_cast<mode_t>(mask);
    }
    // This fallback is used when /proc gives nothing. It sets the mask and restores it at once, so
    // the process briefly has 022 as its mask.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

bool CArchiveExtractor::IsExecutableFile(const std::string& path)
{
    static const std::string ELF_MAGIC("\x7f"
                                       "ELF");
    static const std::string SCRIPT_MAGIC("#!");
    const int fd = OpenRegularFile(path);
    if (fd < 0)
        return false;
    struct stat st
    {
    };
    char head[4] = {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    struct stat link
    {
    };
    // The path itself must also be a regular file under lstat, so a path that is a symbolic link
    // is refused whatever it points to. Fewer than two bytes can match neither beginning.
    if (!regular || (st.st_mode & S_IXUSR) == 0 || lstat(path.c_str(), &link) != 0 ||
        !S_ISREG(link.st_mode) || n < 2)
        return false;
    const std::string start(head, static_cast<size_t>(n));
    return StartsWith(start, ELF_MAGIC) || StartsWith(start, SCRIPT_MAGIC);
}

unsigned CArchiveExtractor::FileMode(const std::string& path, unsigned archived) const
{
    // Set-user-id, set-group-id and sticky bits are dropped: archived 04755 becomes 0755. With
    // umask 022, 0755 stays 0755 and 0666 becomes 0644.
    unsigned perm = archived & EXTRACT_PERMISSION_BITS;
    // For an entry without a mode, the file it replaces keeps its current permissions. With no
    // regular file of that name, the program gets UPD_NEW_PROGRAM_MODE and any other file gets
    // UPD_NEW_FILE_MODE. The umask still applies to all of these.
    if (NoUnixMode(perm))
    {
        struct stat old
        {
        };
        const std::string dest = folder + "/" + path;
        if (lstat(dest.c_str(), &old) == 0 && S_ISREG(old.st_mode))
            perm = old.st_mode & EXTRACT_PERMISSION_BITS;
        else
            perm = path == program ? UPD_NEW_PROGRAM_MODE : UPD_NEW_FILE_MODE;
    }
    return perm & ~static_cast<unsigned>(umask);
}

bool CArchiveExtractor::Extract(const std::string& archivePath)
{
    // Resets the state of any earlier run so that GetError, WasCancelled and entries describe this
    // archive only.
    error.clear();
    entries.clear();
    cancelled = false;
    // Remembered so that Unpack can refuse an entry whose top-level name equals the archive's.
    archiveName = BaseName(archivePath);
    struct stat st
    {
    };
    if (stat(archivePath.c_str(), &st) != 0)
        return Fail("cannot read the archive");
    // Checked against the size on disk before anything is created.
    if (static_cast<uint64_t>(st.st_size) > limits.maxArchiveSize)
        return Fail("archive too large");
    // Staging inside the target folder keeps the later renames on one file system, since rename
    // cannot move across file systems.
    staging = MakeTempFolder(folder, CInstallJournal::STAGING_PREFIX);
    if (staging.empty())
        return Fail("cannot create the staging folder");
    // Short-circuits: CheckProgram runs only after a complete unpack, and Install only when the
    // program checks out.
    const bool ok = Unpack(archivePath) && CheckProgram() && Install();
    // Only after Install: a journal still on disk may need the staged files.
    if (!CInstallJournal::Exists(folder))
    {
        std::error_code ec;
        std::filesystem::remove_all(staging, ec);
    }
    staging.clear();
    return ok;
}

// Creates each component but the last under root: "a/b/c.txt" makes root/a and root/a/b. A name
// that already exists is accepted only if it is a real folder.
bool CArchiveExtractor::MakeParents(const std::string& root, const std::string& path)
{
    const auto parts = Split(path);
    std::string current = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i)
    {
        current += "/" + parts[i];
        if (mkdir(current.c_str(), EXTRACT_FOLDER_OWNER_BITS) == 0)
            continue;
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
    // Only the zip format is enabled, so an archive of any other format cannot be read.
    archive_read_support_format_zip(ar);
    if (archive_read_open_filename(ar, archivePath.c_str(), UPD_BUFFER_SIZE) != ARCHIVE_OK)
        return Fail(std::string("cannot open the archive: ") + archive_error_string(ar));

    uint64_t count = 0;
    uint64_t total = 0;
    std::vector<char> buffer(UPD_BUFFER_SIZE);
    for (;;)
    {
        if (Cancelled())
            return Fail("stopped");
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(ar, &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
        {
            const char* why = archive_error_string(ar);
            return Fail(std::string("damaged archive: ") + (why != nullptr ? why : "?"));
        }
        // Counted before anything is written, so the entry that goes over the cap leaves no file.
        if (++count > limits.maxEntries)
            return Fail("too many entries");
        if (archive_entry_is_encrypted(entry))
            return Fail("encrypted entry");
        const char* name = archive_entry_pathname(entry);
        std::string path;
        if (name == nullptr || !NormalisePath(name, path))
            return Fail(std::string("entry path leaves the folder: ") + (name ? name : "?"));
        // The downloaded archive is deleted after the unpacking, and the
        // updater's own work files must stay its own.
        const std::string top = Split(path).front();
        // NormalisePath guarantees at least one component, so the top-level name always exists.
        if (top == archiveName || StartsWith(top, CInstallJournal::RESERVED_PREFIX))
            return Fail("entry named like the updater's own files: " + path);
        // Hard links are refused outright rather than checked, so no entry can share its data with
        // another file.
        if (archive_entry_hardlink(entry) != nullptr)
            return Fail("hard link: " + path);
        const std::string dest = staging + "/" + path;
        // Parents are created even when the archive has no directory entries for them; they stay
        // owner-only in staging.
        if (!MakeParents(staging, path))
            return false;
        const mode_t type = archive_entry_filetype(entry);

        if (type == AE_IFDIR)
        {
            unsigned perm = archive_entry_perm(entry) & EXTRACT_PERMISSION_BITS;
            if (perm == 0 || perm == EXTRACT_SLASH_FOLDER_MODE || perm == EXTRACT_DOS_FOLDER_MODE)
                perm = UPD_NEW_FOLDER_MODE;
            if (mkdir(dest.c_str(), EXTRACT_FOLDER_OWNER_BITS) != 0 &&
                (errno != EEXIST || !IsRealFolder(dest)))
                return Fail("cannot create folder " + path);
            // The umask applies, but the updater must be able to fill it.
            entries.push_back(
                {path, EKind::Directory, (perm & ~umask) | EXTRACT_FOLDER_OWNER_BITS});
            continue;
        }
        if (type == AE_IFLNK)
        {
            const char* target = archive_entry_symlink(entry);
            // The target is checked as text before the link is made; symlink itself does not
            // resolve it.
            if (target == nullptr || !LinkStaysInside(path, target))
                return Fail("link leaves the folder: " + path);
            if (symlink(target, dest.c_str()) != 0)
                return Fail("cannot create link " + path);
            // A link records mode 0: no permissions are set on it.
            entries.push_back({path, EKind::Link, 0});
            continue;
        }
        if (type != AE_IFREG)
            return Fail("neither file, folder nor link: " + path);

        // Written as maxTotalSize - total so the sum cannot overflow. The subtraction cannot wrap,
        // because an entry that pushed total past the cap has already failed.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
            static_cast<uint64_t>(archive_entry_size(entry)) > limits.maxTotalSize - total)
            return Fail("archive too large at " + path);
        // O_EXCL with O_NOFOLLOW means the name must be new. A duplicate entry, or a path that is
        // a link an earlier entry made, fails here instead of being written through. The file
        // stays 0600 until fchmod.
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
            if (Cancelled())
            {
                ok = Fail("stopped");
                break;
            }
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
            // Nothing consumed counts as 1, so a chunk served from data already buffered still
            // gets a finite ratio. With a maxRatio of 100, 10,000,000 bytes written from 50,000
            // consumed gives 100,000 > 50,000, which fails if the entry is larger than
            // ratioMinEntrySize.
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
        // The header's declared size must match what was written, whether the data came out longer
        // or shorter.
        if (ok && archive_entry_size_is_set(entry) &&
            static_cast<uint64_t>(archive_entry_size(entry)) != written)
            ok = Fail("entry size differs: " + path);
        // Computed even after a failure, but used only when everything before succeeded.
        const unsigned perm = FileMode(path, archive_entry_perm(entry));
        if (ok && fchmod(fd, perm) != 0)
            ok = Fail("cannot set the permissions of " + path);
        // The journal's commit must find the data on disk, not only the names.
        if (ok && fsync(fd) != 0)
            ok = Fail("cannot write " + path);
        // close always runs, so the descriptor is released after a failure too; its error counts
        // only if nothing failed before.
        if (close(fd) != 0 && ok)
            ok = Fail("cannot write " + path);
        // A partly written file stays in staging and goes with the rest of the staging folder in
        // Extract.
        if (!ok)
            return false;
        entries.push_back({path, EKind::File, perm});
        // The pause follows each file only, not folders or links.
        StepPause();
    }
    // An error at close fails the whole unpack, even after every entry came out.
    if (archive_read_close(ar) != ARCHIVE_OK)
        return Fail("damaged archive end");
    return true;
}

bool CArchiveExtractor::CheckProgram()
{
    if (program.empty())
        return true;
    // The program as it will be after the moves: the new one when the
    // archive brings one (whatever kind of entry it is), else the old one.
    bool brought = false;
    for (const auto& e : entries)
    {
        // "bin/app" is matched by "bin/app" and by anything under "bin/app/", but not by
        // "bin/application".
        if (e.path == program || StartsWith(e.path, program + "/"))
            brought = true;
    }
    // If the archive brings a folder or link of that name, IsExecutableFile refuses it, because
    // the path must be a regular file.
    const std::string path = (brought ? staging : folder) + "/" + program;
    if (!IsExecutableFile(path))
        return Fail("the program to start is not an executable file: " + program);
    return true;
}

bool CArchiveExtractor::Install()
{
    // The plan, checked whole before the journal is written: nothing is
    // moved when any entry cannot be placed.
    CInstallJournal journal(folder);
    journal.staging = BaseName(staging);
    std::set<std::string> planned;
    std::vector<std::pair<std::string, unsigned>> folderModes;
    for (const auto& entry : entries)
    {
        const auto parts = Split(entry.path);
        std::string relative;
        // For a directory entry, every component is a folder; for a file or link, the last
        // component is the entry itself. "a/b/c.txt" plans a and a/b.
        const size_t folders = entry.kind == EKind::Directory ? parts.size() : parts.size() - 1;
        for (size_t i = 0; i < folders; ++i)
        {
            relative += (relative.empty() ? "" : "/") + parts[i];
            // Each new folder is planned once, however many entries lie inside it.
            if (planned.count(relative) != 0)
                continue;
            const std::string dest = folder + "/" + relative;
            struct stat st
            {
            };
            // A folder that already exists keeps its current mode.
            if (lstat(dest.c_str(), &st) == 0)
            {
                // Never through a link that could lead elsewhere.
                if (!S_ISDIR(st.st_mode))
                    return Fail("not a folder: " + relative);
                continue;
            }
            planned.insert(relative);
            journal.newFolders.push_back(relative);
            // A folder gets the archive's mode only when it is the directory entry itself. Its
            // parents get UPD_NEW_FOLDER_MODE less the umask, plus the owner bits.
            const bool own = entry.kind == EKind::Directory && i + 1 == folders;
            folderModes.emplace_back(relative, own ? entry.mode
                                                   : (UPD_NEW_FOLDER_MODE & ~umask) |
                                                         EXTRACT_FOLDER_OWNER_BITS);
        }
        if (entry.kind == EKind::Directory)
            continue;
        struct stat st
        {
        };
        // When a file of that name exists, the move is marked as replacing, so the old file is
        // renamed to journal.Saved first and RollBack can restore it.
        const bool exists = lstat((folder + "/" + entry.path).c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode))
            return Fail("a folder is in the way of " + entry.path);
        journal.moves.push_back({entry.path, exists});
    }
    // A directory entry for a folder that a file entry created first.
    for (auto& [relative, mode] : folderModes)
    {
        // Example: "a/x.txt" listed before "a/" plans a with the default mode. The later entry for
        // "a" is skipped above as already planned, so its recorded mode is applied here.
        for (const auto& entry : entries)
        {
            if (entry.kind == EKind::Directory && entry.path == relative)
                mode = entry.mode;
        }
    }

    // Created before the journal is written, because the journal names it.
    const std::string backup = MakeTempFolder(folder, CInstallJournal::BACKUP_PREFIX);
    if (backup.empty())
        return Fail("cannot create the backup folder");
    journal.backup = BaseName(backup);
    std::error_code ec;
    // If the journal cannot be written, nothing has been moved yet; only the empty backup folder
    // is removed.
    if (!journal.Write())
    {
        std::filesystem::remove_all(backup, ec);
        return Fail("cannot write the journal");
    }

    bool ok = true;
    // Holds the folders whose contents change, each synced once after the moves; the set removes
    // duplicates.
    std::set<std::string> touched{folder, backup};
    for (const auto& [relative, mode] : folderModes)
    {
        const std::string dest = folder + "/" + relative;
        // Parents are created before their children, because each entry plans its components from
        // the outside in. chmod ignores the umask, so the planned mode is applied exactly.
        if (mkdir(dest.c_str(), EXTRACT_FOLDER_OWNER_BITS) != 0 || chmod(dest.c_str(), mode) != 0)
        {
            ok = Fail("cannot create folder " + relative);
            break;
        }
    }
    for (size_t i = 0; i < journal.moves.size() && ok; ++i)
    {
        // A termination undoes the update; the entry moved last is whole.
        if (Cancelled())
        {
            ok = Fail("stopped");
            break;
        }
        const std::string dest = journal.Dest(i);
        // The old file goes aside first, so that the new one can take its name.
        if (journal.moves[i].replaces && rename(dest.c_str(), journal.Saved(i).c_str()) != 0)
        {
            ok = Fail("cannot move aside " + journal.moves[i].path);
            break;
        }
        // A rename replaces the name only: a running program keeps its old
        // file, the updater's own included.
        if (rename(journal.Staged(i).c_str(), dest.c_str()) != 0)
        {
            ok = Fail("cannot move into place " + journal.moves[i].path);
            break;
        }
        // The folder that holds the new name, kept for the sync below.
        touched.insert(dest.substr(0, dest.rfind('/')));
        StepPause();
    }
    if (ok)
    {
        for (const auto& f : touched)
            ok = SyncFolder(f) && ok;
        if (!ok)
            Fail("cannot write the folder");
    }
    // The commit point: without the journal the folder is all new.
    if (ok && !journal.Remove())
        ok = Fail("cannot remove the journal");
    // A failure undoes the moves. The journal is removed only when the rollback succeeds;
    // otherwise it stays for Recover.
    if (!ok && journal.RollBack())
        journal.Remove();
    // A file that could not be put back stays in the backup folder, and the
    // journal that names it, for the next start to try again.
    if (!CInstallJournal::Exists(folder))
        std::filesystem::remove_all(backup, ec);
    return ok;
}

bool CArchiveExtractor::Recover(const std::string& folder)
{
    std::error_code ec;
    if (CInstallJournal::Exists(folder))
    {
        CInstallJournal journal(folder);
        // A journal that cannot be read or rolled back stays, and false is returned before any
        // work folder is deleted, so the backup is kept for a later try.
        if (!journal.Read() || !journal.RollBack() || !journal.Remove())
            return false;
    }
    // No journal: the staging and backup folders are rubbish now.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    {
        // If the folder cannot be listed, nothing is removed and Recover still returns true.
        const std::string name = e.path().filename().string();
        if (StartsWith(name, CInstallJournal::STAGING_PREFIX) ||
            StartsWith(name, CInstallJournal::BACKUP_PREFIX) ||
            name == CInstallJournal::JOURNAL_TEMP_NAME)
        {
            std::error_code rc;
            // A work folder that cannot be removed is left behind without failing.
            std::filesystem::remove_all(e.path(), rc);
        }
    }
    return true;
}
