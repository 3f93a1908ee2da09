#pragma once

#include "CStoreLock.h"

#include <cstddef>
#include <cstdint>

class CAccountService;
class CMessageStore;
class ClientSettings;

// Results of CMessageFetch::Run.
enum : int
{
    FETCH_DONE = 0,
    FETCH_NOT_CONNECTED = 1,
    FETCH_CALL_FAILED = 7,     // the call failed; the service is now disconnected
    FETCH_STORE_FAILED = 8,    // the store could not be saved; the mark stays
    FETCH_MARK_FAILED = 9,     // the messages are stored, the new mark could not be written
    FETCH_STORE_BUSY = 10,     // another program held the store: nothing was fetched
    FETCH_KEPT_IN_MEMORY = 11, // fetched and held unsaved (busy store, or storeMark cleared)
};

// The fetch of the operator's messages, shared by every program that keeps
// the store and the mark, so that no message is ever lost or stored twice.
// One object per program run: it remembers messages it holds unsaved.
class CMessageFetch
{
public:
    // Whether this run may write the mark; a run that writes no settings
    // keeps what it fetches in memory (unsaved), so the file never holds
    // messages that the stored mark does not cover.
    bool storeMark = true;
    // Bound of each wait for the store lock (STORE_LOCK_WAIT_FOREVER: none).
    int lockWaitMs = STORE_LOCK_WAIT_FOREVER;

    // Under the store lock (CStoreLock beside the store file): re-reads the
    // stored mark (profile Reload) and, when another program changed the
    // store file, reloads the store; then, without the lock, calls
    // GetMessages from the client's mark; then, under the lock again, adds
    // the messages, saves the store and only after a good save writes the
    // new mark (settings.SaveMessageMark()).
    //
    // newArrived is what GetMessages gives; fetchedCount is how many messages
    // were added (the newest fetchedCount messages of the store).
    //
    // A busy lock at the start fetches nothing (FETCH_STORE_BUSY). Messages
    // that cannot be stored with their mark (no store file, a failed save, a
    // busy lock after the call, storeMark cleared) stay in the store unsaved
    // and are shown; the client's mark (settings.LastMessageCheck) moves past
    // them, so this run does not fetch them again, while the stored mark
    // stays, so the next run does. When another program stores from the same
    // mark meanwhile (the stored mark moved), its copies are kept and these
    // dropped. A failed call keeps nothing and moves no mark.
    int Run(CAccountService& service, CMessageStore& store, ClientSettings& settings,
            bool& newArrived, size_t& fetchedCount);

    // The client's mark is past the stored one: messages fetched after the
    // stored mark are held unsaved, or the mark after them is not written yet.
    bool IsAhead() const { return ahead; }

private:
    bool ahead = false;     // the client's mark is past the stored one
    int32_t storedMark = 0; // the stored mark the client's mark went ahead of
    int32_t mark = 0;       // the client's mark while ahead
};
