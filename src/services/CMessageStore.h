#pragma once

#include "ServerMessage.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <sys/types.h>

class DataFileLocator;

// Results of CMessageStore::TryDeleteCurrentAndSave.
enum : int
{
    STORE_DELETE_DONE = 0,
    STORE_DELETE_BUSY = 1,        // another program holds the store: nothing was deleted
    STORE_DELETE_SAVE_FAILED = 2, // deleted here, but the file still holds it
};

inline constexpr size_t MSG_LENGTH_SIZE = 4;            // little-endian length before each string
inline constexpr uint64_t MSG_MAX_STRING = 0xFFFFFFFFu; // largest length the prefix can hold
inline constexpr size_t MSG_IO_CHUNK = 64 * 1024;
inline constexpr int MSG_MAX_LINK_HOPS = 40; // symbolic links followed to the saved file

// The operator's messages, oldest first, with a cursor on the one the messages
// window shows. The store file holds each message as three length-prefixed
// strings (subject, body, dateText), with no header, trailer or count.
class CMessageStore
{
public:
    // The file is the one the locator resolves for MessagesFile; it is loaded
    // at once and the cursor set to the newest message.
    explicit CMessageStore(const DataFileLocator& locator);
    // The same with the file given directly (tests, tools); an empty path keeps
    // the store in memory only.
    explicit CMessageStore(const std::string& path = std::string());

    CMessageStore(const CMessageStore&) = delete;
    CMessageStore& operator=(const CMessageStore&) = delete;

    const std::string& GetFilePath() const { return filePath; }
    // Only changes where the store is saved; the messages stay as they are.
    void SetFilePath(const std::string& path) { filePath = path; }

    // Replaces the messages with the file's; keeps them when the file cannot be
    // opened or is not a regular file (a FIFO or device is never opened for
    // reading, so a load cannot block). A damaged tail is dropped, the
    // complete messages before it kept. Unsaved messages (below) stay, after
    // the file's.
    void Load();
    // Replaces the file with the messages through a temporary file and a
    // rename, so on any failure the old file stays as it was and false is
    // returned. The saved file keeps the old one's mode (and owner, where the
    // saver may set it); a symbolic link is followed, so the link stays; a
    // writable store in a folder that is not is written in place. Anything
    // but a regular file of that name is never written. The result is also
    // kept for LastSaveSucceeded (GetMessages saves the store itself).
    // Unsaved messages are left out of the file.
    bool Save();
    bool LastSaveSucceeded() const { return lastSaveOk; }
    // The same with every message; on success none is unsaved any more.
    bool SaveAll();

    // Unsaved messages: the newest ones, held in memory only, because the
    // fetch that brought them could not store them together with the mark
    // after them (no store file, a full disk, a busy store, a run that
    // writes no settings). They are shown like any other; a save leaves them
    // out, so the file never holds a message the stored mark does not cover.
    size_t GetUnsavedCount() const { return unsaved; }
    // Moves every message of from (oldest first) to the newest end, unsaved;
    // the cursor goes to the newest.
    void AppendUnsaved(CMessageStore& from);
    // Removes the unsaved messages (another program has stored them).
    void DropUnsaved();

    // Whether another program changed the store file since this store last
    // loaded or saved it.
    bool ChangedOnDisk() const;
    // Loads the file again when it changed on disk; the cursor stays on the
    // same message when the file still holds it, else it goes to the newest.
    // Returns whether it loaded.
    bool ReloadIfChanged();
    // Removes the n newest messages (those a fetch added and could not keep).
    void DropNewest(size_t n);
    // Deletes the message under the cursor from the store file as well, safe
    // against another program appending at the same time: under the store
    // lock (CStoreLock beside the file) it reloads the file if it changed,
    // removes the same message (same subject, body and date) and saves.
    // Returns false only when the save failed (the message is then deleted in
    // memory but still in the file). An empty store, or a message another
    // program already removed, gives true.
    bool DeleteCurrentAndSave();
    // The same waiting at most lockWaitMs for the store lock
    // (STORE_LOCK_WAIT_FOREVER: without a bound). STORE_DELETE_BUSY when
    // another program held it all that time: nothing changed.
    int TryDeleteCurrentAndSave(int lockWaitMs);

    void Add(const std::string& subject, const std::string& body, const std::string& dateText);
    bool IsEmpty() const { return count == 0; }
    size_t GetCount() const { return count; }
    // Copies the message under the cursor; clears the three when the store is empty.
    void GetCurrent(std::string& subject, std::string& body, std::string& dateText) const;
    void MoveNewer();
    void MoveOlder();
    // Removes the message under the cursor; the cursor goes to the next newer
    // message, or to the newest when the newest was removed.
    void DeleteCurrent();

private:
    // What the file looked like when this store last loaded or saved it.
    struct FileStamp
    {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
    };

    std::list<ServerMessage> messages;
    size_t count = 0;
    std::list<ServerMessage>::iterator cursor; // messages.end() when empty
    std::string filePath;
    FileStamp stamp;
    bool lastSaveOk = false;
    size_t unsaved = 0; // the newest this many messages are not in the file

    void MoveCursorToNewest();
    bool SaveFirst(size_t n);
    bool CursorIsUnsaved() const;
    FileStamp CurrentStamp() const;
    // Puts the cursor on the occurrence-th message equal to m (or the last
    // equal one); false and the newest when none is equal.
    bool FindSame(const ServerMessage& m, size_t occurrence);
    size_t CursorOccurrence() const;
};
