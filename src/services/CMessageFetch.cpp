#include "CMessageFetch.h"

#include "CAccountService.h"
#include "CMessageStore.h"
#include "CStoreLock.h"
#include "ClientSettings.h"

int CMessageFetch::Run(CAccountService& service, CMessageStore& store, ClientSettings& settings,
                       bool& newArrived, size_t& fetchedCount)
{
    newArrived = false;
    fetchedCount = 0;
    if (!service.connected)
    {
        return FETCH_NOT_CONNECTED;
    }
    CStoreLock lock(store.GetFilePath());
    // Without a lock file the fetch still goes on: the save stays atomic.
    lock.Acquire();
    settings.ReloadMessageMark();
    store.ReloadIfChanged();

    // The mark moves in the record only once the messages are safely stored.
    int32_t mark = settings.LastMessageCheck;
    const size_t before = store.GetCount();
    CMessageStore* const previous = service.messageStore;
    service.messageStore = &store;
    bool arrived = false;
    const int r = service.GetMessages(mark, arrived);
    service.messageStore = previous;
    const size_t added = store.GetCount() - before;

    if (r == ACC_NOT_CONNECTED)
    {
        return FETCH_NOT_CONNECTED;
    }
    if (r != ACC_DONE)
    {
        store.DropNewest(added);
        return FETCH_CALL_FAILED;
    }
    if (!store.LastSaveSucceeded())
    {
        store.DropNewest(added);
        return FETCH_STORE_FAILED;
    }
    settings.LastMessageCheck = mark;
    newArrived = arrived;
    fetchedCount = added;
    return settings.SaveMessageMark() ? FETCH_DONE : FETCH_MARK_FAILED;
}
