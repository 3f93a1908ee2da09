#pragma once

#include <string>
#include <vector>

// The moves that put an unpacked update into the program folder, written to
// disk before the first of them. This is what keeps the folder all old or all
// new whatever ends the updater:
//   1. every new file is unpacked whole into the staging folder;
//   2. the journal (staging and backup folder, the folders to create, and per
//      entry its path and whether it replaces a file) is written under a
//      temporary name, synced and renamed to JOURNAL_NAME;
//   3. per entry: the old file is renamed into the backup folder, then the new
//      one from the staging folder onto its name;
//   4. the folders are synced and the journal deleted: the commit point.
// Before 4, RollBack (after a failure or a termination signal, or at the next
// start after a crash) undoes the moves made so far from what is on disk:
// renames are atomic, so each entry is either untouched, moved aside, or
// moved aside and replaced. After 4 the folder is all new and the backup is
// only rubbish.
class CInstallJournal
{
public:
    struct Move
    {
        std::string path; // relative to the folder, normalised
        bool replaces = false;
    };

    static constexpr const char* JOURNAL_NAME = ".zv-journal";
    static constexpr const char* JOURNAL_TEMP_NAME = ".zv-journal.new";
    static constexpr const char* STAGING_PREFIX = ".zv-staging-";
    static constexpr const char* BACKUP_PREFIX = ".zv-backup-";
    // Names beginning with this belong to the updater's own work.
    static constexpr const char* RESERVED_PREFIX = ".zv-";

    std::string folder;  // the program folder
    std::string staging; // names of the two folders inside it
    std::string backup;
    std::vector<std::string> newFolders; // in the order they are created
    std::vector<Move> moves;

    explicit CInstallJournal(std::string folder);

    static bool Exists(const std::string& folder);
    // Written whole and synced, or not at all.
    bool Write() const;
    // The journal left in the folder; false when there is none or it is not
    // one this program wrote.
    bool Read();
    // Deletes the journal and syncs the folder.
    bool Remove() const;
    // Puts back every old file and removes every new one, newest first; true
    // when the folder holds exactly the old files again.
    bool RollBack() const;

    std::string Dest(size_t i) const;
    std::string Staged(size_t i) const;
    std::string Saved(size_t i) const;
};

// Syncs a folder's entries (names created, renamed or removed in it).
bool SyncFolder(const std::string& path);
