#pragma once

#include "UpdaterDefs.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// Caps on what one archive may unpack to.
struct ArchiveLimits
{
    uint64_t maxEntries = UPD_MAX_ENTRIES;
    uint64_t maxTotalSize = UPD_MAX_TOTAL_SIZE;
    // An entry larger than this may not be more than maxRatio times its
    // compressed size.
    uint64_t ratioMinEntrySize = UPD_RATIO_MIN_ENTRY_SIZE;
    uint64_t maxRatio = UPD_MAX_RATIO;
    // The archive file itself, and so the download.
    uint64_t maxArchiveSize = UPD_MAX_ARCHIVE_SIZE;
};

// Unpacks an untrusted zip archive into a folder, all or nothing. Every entry
// is first written into a staging folder beside the files; only when every
// one came out whole (paths inside the folder, regular files, directories and
// links that stay inside, sizes within the caps, CRCs right, the program to
// start an executable file) are they renamed into place under a journal
// (CInstallJournal), so the folder is always all old or all new.
// Permission bits are kept less the umask, set-user-id and set-group-id
// never; an entry without Unix permissions (a zip made on Windows) takes
// those of the file it replaces.
class CArchiveExtractor
{
public:
    explicit CArchiveExtractor(std::string folder, ArchiveLimits limits = ArchiveLimits());

    // The program that is started from the folder afterwards: after the
    // update it must be an executable file, or nothing is moved into place.
    void SetProgram(std::string name) { program = std::move(name); }
    // Raised when the process must end: the unpacking stops, the moves made
    // so far are undone.
    void SetCancelFlag(const std::atomic<bool>* flag) { cancelFlag = flag; }
    // A pause after each entry unpacked or moved (tests catch it midway).
    void SetStepPause(std::chrono::milliseconds pause) { stepPause = pause; }
    void SetUmask(mode_t mask) { umask = mask; }

    bool Extract(const std::string& archivePath);
    // Why the last Extract failed.
    const std::string& GetError() const { return error; }
    // The last Extract ended because the cancel flag was raised.
    bool WasCancelled() const { return cancelled; }

    // Finishes what a run ended by a crash left in the folder: the moves of
    // a journal found there are undone, and the work folders are removed.
    // False when a journal remains that could not be rolled back.
    static bool Recover(const std::string& folder);
    // The process's file mode creation mask, read without changing it.
    static mode_t ProcessUmask();
    // Whether the file can be started by execl: a regular file (no link),
    // executable by its owner, beginning as a program or a script does.
    static bool IsExecutableFile(const std::string& path);

    // The entry path made relative and plain ("a/./b" is "a/b"); false for
    // absolute paths, "..", back slashes and empty names.
    static bool NormalisePath(const std::string& path, std::string& normal);
    // A link target that, read from the link's folder, stays inside.
    static bool LinkStaysInside(const std::string& linkPath, const std::string& target);

private:
    enum class EKind
    {
        File,
        Directory,
        Link
    };
    struct Entry
    {
        std::string path; // normalised, relative
        EKind kind = EKind::File;
        unsigned mode = 0;
    };

    std::string folder;
    ArchiveLimits limits;
    std::string program;
    const std::atomic<bool>* cancelFlag = nullptr;
    std::chrono::milliseconds stepPause{0};
    mode_t umask;
    std::string error;
    bool cancelled = false;
    std::string staging;
    std::string archiveName;
    std::vector<Entry> entries;

    bool Unpack(const std::string& archivePath);
    bool CheckProgram();
    bool Install();
    bool MakeParents(const std::string& root, const std::string& path);
    // The permissions an entry's file gets, the umask applied.
    unsigned FileMode(const std::string& path, unsigned archived) const;
    bool Cancelled();
    void StepPause() const;
    bool Fail(const std::string& why);
};
