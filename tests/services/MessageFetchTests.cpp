// One message fetch: the mark advances only once the messages are on disk,
// and no program can move it back.
#include "CAccountService.h"
#include "CMemoryProfileStore.h"
#include "CMessageFetch.h"
#include "CMessageStore.h"
#include "CStoreLock.h"
#include "CTestServer.h"
#include "ClientSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace
{
const bool g_shortIdleLimit = (CConnection::SetIdleLimit(std::chrono::seconds(2)), true);

json Message(int time, const std::string& subject)
{
    return {{"time", time}, {"subject", subject}, {"body", "<p>" + subject + "</p>"}};
}

json Scenario(json faults = json::array())
{
    return {{"accounts",
             {{{"login", "alice"},
               {"password", "secret"},
               {"messages", {Message(0, "First"), Message(60, "Second"), Message(120, "Third")}}}}},
            {"faults", faults}};
}

// A profile whose writes fail, as a read-only settings file does.
class CReadOnlyProfile : public CMemoryProfileStore
{
public:
    bool WriteProfileInt(const std::string&, const std::string&, int32_t) override { return false; }
};

std::vector<std::string> Subjects(const fs::path& file)
{
    CMessageStore store(file.string());
    std::vector<std::string> subjects(store.GetCount());
    for (size_t i = subjects.size(); i > 0; --i)
    {
        std::string body, date;
        store.GetCurrent(subjects[i - 1], body, date);
        store.MoveOlder();
    }
    return subjects;
}

using Subjects_t = std::vector<std::string>;

class MessageFetch : public ::testing::Test
{
protected:
    fs::path dir;
    fs::path file;
    CMemoryProfileStore profile;
    CMessageFetch fetch; // one program run

    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "zv_fetch_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        file = dir / "messages.msd";
    }
    void TearDown() override { fs::remove_all(dir); }

    static void Connect(CAccountService& service, const CTestServer& server)
    {
        service.SetServer("127.0.0.1", server.Port());
        service.SetCredentials("alice", "secret");
        ASSERT_EQ(service.Connect(), ACC_CONNECTED);
    }

    int StoredMark() { return profile.GetProfileInt("MessageDlg", "LastMessageCheck", -1); }
};
} // namespace

TEST_F(MessageFetch, StoresThenAdvancesTheMark)
{
    CTestServer server(Scenario());
    CAccountService service;
    Connect(service, server);
    CMessageStore store(file.string());
    ClientSettings settings(&profile, nullptr);
    bool arrived = false;
    size_t fetched = 0;
    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_DONE);
    EXPECT_TRUE(arrived);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(StoredMark(), 3);
    EXPECT_EQ(settings.LastMessageCheck, 3);
    EXPECT_EQ(Subjects(file), (Subjects_t{"First", "Second", "Third"}));

    // Nothing new: the store is written again, the mark stays.
    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_DONE);
    EXPECT_FALSE(arrived);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(StoredMark(), 3);
    EXPECT_EQ(Subjects(file).size(), 3u);

    service.Disconnect();
    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_NOT_CONNECTED);
}

// A store that cannot be saved: the messages are shown from memory and not
// fetched again in this run; the stored mark stays, so the next run brings
// them again, and a later fetch that can save stores them once.
TEST_F(MessageFetch, UnsavableStoreKeepsTheMessagesInMemoryOnce)
{
    CTestServer server(Scenario());
    CAccountService service;
    Connect(service, server);
    std::ofstream(dir / "plain-file") << "x";
    const std::string unsavable = (dir / "plain-file" / "messages.msd").string();
    for (const std::string& path : {unsavable, std::string()}) // no folder; the memory-only store
    {
        SCOPED_TRACE(path);
        CMessageFetch run;
        CMessageStore store(path);
        ClientSettings settings(&profile, nullptr);
        bool arrived = false;
        size_t fetched = 0;
        EXPECT_EQ(run.Run(service, store, settings, arrived, fetched), FETCH_STORE_FAILED);
        EXPECT_TRUE(arrived);
        EXPECT_EQ(fetched, 3u);
        EXPECT_EQ(store.GetCount(), 3u);
        EXPECT_EQ(store.GetUnsavedCount(), 3u);
        EXPECT_EQ(StoredMark(), -1);
        EXPECT_EQ(settings.LastMessageCheck, 3);

        // The next tick asks after them: nothing twice.
        EXPECT_EQ(run.Run(service, store, settings, arrived, fetched), FETCH_STORE_FAILED);
        EXPECT_FALSE(arrived);
        EXPECT_EQ(fetched, 0u);
        EXPECT_EQ(store.GetCount(), 3u);
        EXPECT_EQ(StoredMark(), -1);
    }

    // The same run once the store can be saved: stored once, the mark follows.
    CMessageStore store(unsavable);
    ClientSettings settings(&profile, nullptr);
    bool arrived = false;
    size_t fetched = 0;
    ASSERT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_STORE_FAILED);
    store.SetFilePath(file.string());
    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_DONE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(StoredMark(), 3);
    EXPECT_EQ(Subjects(file), (Subjects_t{"First", "Second", "Third"}));
    EXPECT_FALSE(fetch.IsAhead());
}

// A run that writes no settings (never configured, or SaveEnteredData
// cleared) writes no mark; what it fetches stays out of the file, or the next
// run would store it twice. Deleting such a message never touches the file.
TEST_F(MessageFetch, RunThatWritesNoSettingsWritesNoMark)
{
    CTestServer server(Scenario());
    CAccountService service;
    Connect(service, server);
    {
        CMessageStore earlier(file.string());
        earlier.Add("Stored before", "<p>b</p>", "01.01.2026 00:00:00");
        ASSERT_TRUE(earlier.Save());
    }
    profile.WriteProfileInt("MessageDlg", "LastMessageCheck", 0);
    CMessageStore store(file.string());
    ClientSettings settings(&profile, nullptr);
    fetch.storeMark = false;
    bool arrived = false;
    size_t fetched = 0;
    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_KEPT_IN_MEMORY);
    EXPECT_TRUE(arrived);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(store.GetCount(), 4u);
    EXPECT_EQ(StoredMark(), 0);
    EXPECT_EQ(Subjects(file), (Subjects_t{"Stored before"}));

    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_KEPT_IN_MEMORY);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(store.GetCount(), 4u);

    EXPECT_EQ(store.TryDeleteCurrentAndSave(0), STORE_DELETE_DONE); // "Third", unsaved
    EXPECT_EQ(store.GetUnsavedCount(), 2u);
    EXPECT_EQ(Subjects(file), (Subjects_t{"Stored before"}));
    store.MoveOlder();
    store.MoveOlder(); // "Stored before"
    EXPECT_EQ(store.TryDeleteCurrentAndSave(0), STORE_DELETE_DONE);
    EXPECT_EQ(Subjects(file), Subjects_t{});
    EXPECT_EQ(store.GetCount(), 2u);

    // The settings are completed in the dialog: the next fetch stores what
    // is held and moves the mark with it.
    fetch.storeMark = true;
    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_DONE);
    EXPECT_EQ(StoredMark(), 3);
    EXPECT_EQ(Subjects(file), (Subjects_t{"First", "Second"}));
}

TEST_F(MessageFetch, BusyStoreLockSkipsTheFetch)
{
    CTestServer server(Scenario());
    CAccountService service;
    Connect(service, server);
    CMessageStore store(file.string());
    ClientSettings settings(&profile, nullptr);
    fetch.lockWaitMs = 50;
    bool arrived = false;
    size_t fetched = 0;
    {
        CStoreLock other(file.string()); // another program, e.g. stopped with Ctrl-Z
        ASSERT_EQ(other.TryAcquire(0), STORE_LOCK_HELD);
        EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_STORE_BUSY);
        EXPECT_FALSE(arrived);
        EXPECT_TRUE(store.IsEmpty());
        EXPECT_EQ(StoredMark(), -1);
        EXPECT_EQ(store.TryDeleteCurrentAndSave(50),
                  STORE_DELETE_DONE); // empty: nothing to wait for
    }
    EXPECT_TRUE(service.connected);
    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_DONE);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(Subjects(file), (Subjects_t{"First", "Second", "Third"}));

    // Delete waits no longer than its bound either, and changes nothing then.
    CStoreLock other(file.string());
    ASSERT_EQ(other.TryAcquire(0), STORE_LOCK_HELD);
    EXPECT_EQ(store.TryDeleteCurrentAndSave(50), STORE_DELETE_BUSY);
    EXPECT_EQ(store.GetCount(), 3u);
    other.Release();
    EXPECT_EQ(store.TryDeleteCurrentAndSave(50), STORE_DELETE_DONE);
    EXPECT_EQ(Subjects(file), (Subjects_t{"First", "Second"}));
}

// The lock is not held across the call: another program takes it while the
// server is slow to answer; the fetch then keeps its messages unsaved and
// stores them with the next one.
TEST_F(MessageFetch, LockIsFreeDuringTheCall)
{
    CTestServer server(Scenario({{{"step", "ack"},
                                  {"function", "GetMessages"},
                                  {"times", 1},
                                  {"action", "delay"},
                                  {"ms", 600}}}));
    CAccountService service;
    Connect(service, server);
    CMessageStore store(file.string());
    ClientSettings settings(&profile, nullptr);
    fetch.lockWaitMs = 50;
    CStoreLock other(file.string());
    std::atomic<int> taken{-1};
    std::thread holder(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            taken = other.TryAcquire(0);
        });
    bool arrived = false;
    size_t fetched = 0;
    const int r = fetch.Run(service, store, settings, arrived, fetched);
    holder.join();
    ASSERT_EQ(taken.load(), STORE_LOCK_HELD);
    EXPECT_EQ(r, FETCH_KEPT_IN_MEMORY);
    EXPECT_TRUE(arrived);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(store.GetUnsavedCount(), 3u);
    EXPECT_EQ(StoredMark(), -1);
    other.Release();

    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_DONE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(StoredMark(), 3);
    EXPECT_EQ(Subjects(file), (Subjects_t{"First", "Second", "Third"}));
}

namespace
{
// Runs a step of "another program" when the fetch re-reads the profile the
// n-th time (1: before the call, 2: after it).
class CHookedProfile : public CMemoryProfileStore
{
public:
    int reloads = 0;
    int hookAt = 0;
    std::function<void()> hook;
    void Reload() override
    {
        if (++reloads == hookAt && hook)
            hook();
    }
};
} // namespace

// Another program fetched from the same mark between this fetch's call and
// its save, and stored its copies: they are kept once, these dropped.
TEST_F(MessageFetch, AnotherProgramStoringMeanwhileStoresNothingTwice)
{
    CTestServer server(Scenario());
    CHookedProfile hooked;
    hooked.hookAt = 2;
    hooked.hook = [&]
    {
        CMessageStore theirs(file.string());
        theirs.Add("First", "<p>First</p>", "x");
        theirs.Add("Second", "<p>Second</p>", "x");
        theirs.Add("Third", "<p>Third</p>", "x");
        ASSERT_TRUE(theirs.Save());
        hooked.WriteProfileInt("MessageDlg", "LastMessageCheck", 3);
    };
    CAccountService service;
    Connect(service, server);
    CMessageStore store(file.string());
    ClientSettings settings(&hooked, nullptr);
    bool arrived = false;
    size_t fetched = 0;
    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_DONE);
    EXPECT_TRUE(arrived);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(settings.LastMessageCheck, 3);
    EXPECT_EQ(store.GetCount(), 3u);
    EXPECT_EQ(Subjects(file), (Subjects_t{"First", "Second", "Third"}));

    // Held unsaved (a run that writes no settings) while another program stored the same:
    // the next fetch sees the mark moved and drops its own copies.
    CMessageStore busyRun((dir / "second.msd").string());
    CHookedProfile second;
    ClientSettings secondSettings(&second, nullptr);
    CMessageFetch run;
    run.storeMark = false;
    ASSERT_EQ(run.Run(service, busyRun, secondSettings, arrived, fetched), FETCH_KEPT_IN_MEMORY);
    ASSERT_EQ(busyRun.GetCount(), 3u);
    second.WriteProfileInt("MessageDlg", "LastMessageCheck", 3);
    EXPECT_EQ(run.Run(service, busyRun, secondSettings, arrived, fetched), FETCH_KEPT_IN_MEMORY);
    EXPECT_EQ(busyRun.GetCount(), 0u);
    EXPECT_EQ(secondSettings.LastMessageCheck, 3);
}

TEST(StoreLock, BoundedWait)
{
    char tmpl[] = "/tmp/zv_lock_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/messages.msd";
    CStoreLock first(path);
    CStoreLock second(path);
    EXPECT_EQ(first.TryAcquire(0), STORE_LOCK_HELD);
    EXPECT_EQ(second.TryAcquire(0), STORE_LOCK_BUSY);
    EXPECT_EQ(second.TryAcquire(30), STORE_LOCK_BUSY);
    EXPECT_FALSE(second.IsHeld());
    first.Release();
    EXPECT_EQ(second.TryAcquire(30), STORE_LOCK_HELD);
    EXPECT_EQ(CStoreLock("").TryAcquire(0), STORE_LOCK_NONE);
    EXPECT_EQ(CStoreLock("/dev/null/x/messages.msd").TryAcquire(0), STORE_LOCK_NONE);
    second.Release();
    fs::remove_all(tmpl);
}

TEST_F(MessageFetch, FailedMarkWriteIsReportedAfterAGoodSave)
{
    CTestServer server(Scenario());
    CAccountService service;
    Connect(service, server);
    CMessageStore store(file.string());
    CReadOnlyProfile readOnly;
    ClientSettings settings(&readOnly, nullptr);
    bool arrived = false;
    size_t fetched = 0;
    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_MARK_FAILED);
    EXPECT_TRUE(arrived);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(Subjects(file).size(), 3u);
}

// A failed call takes back what it added: the mark did not move, so keeping
// them would store them twice at the next fetch.
TEST_F(MessageFetch, FailedCallKeepsNothingOfIt)
{
    CTestServer server(Scenario({{{"step", "result"},
                                  {"function", "GetMessages"},
                                  {"times", 1},
                                  {"action", "truncate"},
                                  {"value", 9},
                                  {"then", "close"}}}));
    CAccountService service;
    Connect(service, server);
    CMessageStore store(file.string());
    ClientSettings settings(&profile, nullptr);
    bool arrived = false;
    size_t fetched = 0;
    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_CALL_FAILED);
    EXPECT_TRUE(store.IsEmpty());
    EXPECT_EQ(StoredMark(), -1);

    Connect(service, server);
    EXPECT_EQ(fetch.Run(service, store, settings, arrived, fetched), FETCH_DONE);
    EXPECT_EQ(Subjects(file), (Subjects_t{"First", "Second", "Third"}));
}

// The reproduction: a program loads the settings, another fetch advances the
// mark, the first program saves its settings. The mark must not go back.
TEST_F(MessageFetch, SettingsSaveOfAProgramThatDidNotFetchKeepsTheMark)
{
    CTestServer server(Scenario());
    profile.WriteProfileInt("MessageDlg", "LastMessageCheck", 0);
    ClientSettings idle(&profile, nullptr);
    idle.LoadSettings();
    ASSERT_EQ(idle.LastMessageCheck, 0);

    {
        CAccountService service;
        Connect(service, server);
        CMessageStore store(file.string());
        ClientSettings fetching(&profile, nullptr);
        CMessageFetch other;
        bool arrived = false;
        size_t fetched = 0;
        ASSERT_EQ(other.Run(service, store, fetching, arrived, fetched), FETCH_DONE);
    }
    idle.SaveSettings();
    EXPECT_EQ(StoredMark(), 3);

    // The idle program fetches next: it re-reads the mark and gets nothing twice.
    CAccountService service;
    Connect(service, server);
    CMessageStore store(file.string());
    bool arrived = true;
    size_t fetched = 9;
    EXPECT_EQ(fetch.Run(service, store, idle, arrived, fetched), FETCH_DONE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(Subjects(file).size(), 3u);
}

// Another program appended to the store file: the fetch reloads it first, so
// the save keeps those messages.
TEST_F(MessageFetch, StoreChangedByAnotherProgramIsReloadedFirst)
{
    CTestServer server(Scenario());
    CMessageStore mine(file.string());
    {
        CMessageStore other(file.string());
        other.Add("Elsewhere", "<p>e</p>", "01.01.2026 00:00:00");
        ASSERT_TRUE(other.Save());
    }
    EXPECT_TRUE(mine.ChangedOnDisk());
    CAccountService service;
    Connect(service, server);
    ClientSettings settings(&profile, nullptr);
    bool arrived = false;
    size_t fetched = 0;
    EXPECT_EQ(fetch.Run(service, mine, settings, arrived, fetched), FETCH_DONE);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(Subjects(file), (Subjects_t{"Elsewhere", "First", "Second", "Third"}));
    EXPECT_FALSE(mine.ChangedOnDisk());
}
