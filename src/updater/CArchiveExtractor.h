#pragma once

#include "UpdaterDefs.h"

#include <cstdint>
#include <string>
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
};

// Unpacks an untrusted zip archive into a folder, all or nothing. Every entry
// is first written into a staging folder beside the files; only when every
// one came out whole (paths inside the folder, regular files, directories and
// links that stay inside, sizes within the caps, CRCs right) are they renamed
// into place, and the files replaced so far are put back when a rename fails.
// Permission bits are kept, set-user-id and set-group-id never.
class CArchiveExtractor
{
public:
    explicit CArchiveExtractor(std::string folder, ArchiveLimits limits = ArchiveLimits());

    bool Extract(const std::string& archivePath);
    // Why the last Extract failed.
    const std::string& GetError() const { return error; }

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
    std::string error;
    std::string staging;
    std::vector<Entry> entries;

    bool Unpack(const std::string& archivePath);
    bool Install();
    bool MakeParents(const std::string& root, const std::string& path,
                     std::vector<std::string>* created);
    bool Fail(const std::string& why);
};
