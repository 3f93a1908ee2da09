#pragma once

#include <cstddef>

class CAccountService;
class CMessageStore;
class ClientSettings;

// Results of CMessageFetch::Run.
enum : int
{
    FETCH_DONE = 0,
    FETCH_NOT_CONNECTED = 1,
    FETCH_CALL_FAILED = 7,  // the call failed; the service is now disconnected
    FETCH_STORE_FAILED = 8, // the store could not be saved; the mark stays
    FETCH_MARK_FAILED = 9,  // the messages are stored, the new mark could not be written
};

// One fetch of the operator's messages, shared by every program that keeps
// the store and the mark, so that no message is ever lost or stored twice.
class CMessageFetch
{
public:
    // Under the store lock (CStoreLock beside the store file): re-reads the
    // mark (profile Reload) and, when another program changed the store file
    // since this store last loaded or saved it, reloads the store; calls
    // GetMessages with the mark; saves the store; and only when the save
    // succeeded writes the new mark (settings.SaveMessageMark()).
    //
    // newArrived is what GetMessages gives; fetchedCount is how many messages
    // were added (the newest fetchedCount messages of the store).
    //
    // A failed call or save takes the fetched messages out of the store again
    // and leaves the mark where it was: the next fetch brings them again.
    // A failed mark write after a good save keeps them (FETCH_MARK_FAILED).
    static int Run(CAccountService& service, CMessageStore& store, ClientSettings& settings,
                   bool& newArrived, size_t& fetchedCount);
};
