#include "CMessageFetch.h"

#include "CAccountService.h"
#include "CMessageStore.h"
#include "ClientSettings.h"

namespace
{
// The profile's mark, read again; known stands for an absent value.
int32_t ReadStoredMark(ClientSettings& settings, int32_t known)
{
    settings.LastMessageCheck = known;
    settings.ReloadMessageMark();
    return settings.LastMessageCheck;
}
} // namespace

int CMessageFetch::Run(CAccountService& service, CMessageStore& store, ClientSettings& settings,
                       bool& newArrived, size_t& fetchedCount)
{
    newArrived = false;
    fetchedCount = 0;
    if (!service.connected)
    {
        return FETCH_NOT_CONNECTED;
    }

    // Before the call: what the stored mark is and what the file holds.
    int32_t base = 0;
    {
        CStoreLock lock(store.GetFilePath());
        // Without a lock file the fetch still goes on: the save stays atomic.
        if (lock.TryAcquire(lockWaitMs) == STORE_LOCK_BUSY)
        {
            return FETCH_STORE_BUSY; // the next fetch tries again; nothing moved
        }
        base = ReadStoredMark(settings, ahead ? storedMark : settings.LastMessageCheck);
        store.ReloadIfChanged();
        if (ahead && base != storedMark)
        {
            // Another program fetched from the same mark and stored what it
            // got, these among them.
            store.DropUnsaved();
            ahead = false;
        }
    }
    const int32_t from = ahead ? mark : base;
    settings.LastMessageCheck = from;

    // The call runs without the lock, so a slow server never keeps another
    // program waiting for the store.
    CMessageStore fetched;
    CMessageStore* const previous = service.messageStore;
    service.messageStore = &fetched;
    int32_t next = from;
    bool arrived = false;
    const int r = service.GetMessages(next, arrived);
    service.messageStore = previous;
    if (r == ACC_NOT_CONNECTED)
    {
        return FETCH_NOT_CONNECTED;
    }
    if (r != ACC_DONE)
    {
        return FETCH_CALL_FAILED; // nothing kept: the same messages come again
    }
    const size_t added = fetched.GetCount();
    const int32_t baseNow = ahead ? storedMark : base;

    CStoreLock lock(store.GetFilePath());
    const bool busy = lock.TryAcquire(lockWaitMs) == STORE_LOCK_BUSY;
    if (!busy)
    {
        const int32_t stored = ReadStoredMark(settings, baseNow);
        store.ReloadIfChanged();
        if (stored != baseNow)
        {
            // Another program stored from the same mark meanwhile: its copies
            // are in the file now, and its mark is the one to go on from.
            store.DropUnsaved();
            ahead = false;
            settings.LastMessageCheck = stored;
            newArrived = arrived;
            return FETCH_DONE;
        }
    }

    store.AppendUnsaved(fetched);
    ahead = true;
    storedMark = baseNow;
    mark = next;
    settings.LastMessageCheck = next;
    newArrived = arrived;
    fetchedCount = added;
    if (busy)
    {
        return FETCH_KEPT_IN_MEMORY; // stored with a later fetch
    }
    if (!storeMark)
    {
        store.Save(); // deletions still reach the file; the unsaved stay out
        return FETCH_KEPT_IN_MEMORY;
    }
    if (!store.SaveAll())
    {
        return FETCH_STORE_FAILED;
    }
    // The stored mark moves only with a saved store.
    if (!settings.SaveMessageMark())
    {
        return FETCH_MARK_FAILED; // written with the next fetch
    }
    ahead = false;
    return FETCH_DONE;
}
