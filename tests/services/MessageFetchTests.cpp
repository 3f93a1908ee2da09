// One message fetch: the mark advances only once the messages are on disk,
// and no program can move it back.
#include "CAccountService.h"
#include "CMemoryProfileStore.h"
#include "CMessageFetch.h"
#include "CMessageStore.h"
#include "CTestServer.h"
#include "ClientSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    EXPECT_EQ(CMessageFetch::Run(service, store, settings, arrived, fetched), FETCH_DONE);
    EXPECT_TRUE(arrived);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(StoredMark(), 3);
    EXPECT_EQ(settings.LastMessageCheck, 3);
    EXPECT_EQ(Subjects(file), (Subjects_t{"First", "Second", "Third"}));

    // Nothing new: the store is written again, the mark stays.
    EXPECT_EQ(CMessageFetch::Run(service, store, settings, arrived, fetched), FETCH_DONE);
    EXPECT_FALSE(arrived);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(StoredMark(), 3);
    EXPECT_EQ(Subjects(file).size(), 3u);

    service.Disconnect();
    EXPECT_EQ(CMessageFetch::Run(service, store, settings, arrived, fetched), FETCH_NOT_CONNECTED);
}

// A store that cannot be saved: the mark stays, the messages are not kept in
// memory either, and the next fetch that can save brings them once.
TEST_F(MessageFetch, FailedSaveLeavesTheMarkAndLosesNothing)
{
    CTestServer server(Scenario());
    CAccountService service;
    Connect(service, server);
    std::ofstream(dir / "plain-file") << "x";
    CMessageStore store((dir / "plain-file" / "messages.msd").string());
    ClientSettings settings(&profile, nullptr);
    bool arrived = true;
    size_t fetched = 9;
    EXPECT_EQ(CMessageFetch::Run(service, store, settings, arrived, fetched), FETCH_STORE_FAILED);
    EXPECT_FALSE(arrived);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(StoredMark(), -1);
    EXPECT_EQ(settings.LastMessageCheck, 0);
    EXPECT_TRUE(store.IsEmpty());

    store.SetFilePath(file.string());
    EXPECT_EQ(CMessageFetch::Run(service, store, settings, arrived, fetched), FETCH_DONE);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(StoredMark(), 3);
    EXPECT_EQ(Subjects(file), (Subjects_t{"First", "Second", "Third"}));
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
    EXPECT_EQ(CMessageFetch::Run(service, store, settings, arrived, fetched), FETCH_MARK_FAILED);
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
    EXPECT_EQ(CMessageFetch::Run(service, store, settings, arrived, fetched), FETCH_CALL_FAILED);
    EXPECT_TRUE(store.IsEmpty());
    EXPECT_EQ(StoredMark(), -1);

    Connect(service, server);
    EXPECT_EQ(CMessageFetch::Run(service, store, settings, arrived, fetched), FETCH_DONE);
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
        bool arrived = false;
        size_t fetched = 0;
        ASSERT_EQ(CMessageFetch::Run(service, store, fetching, arrived, fetched), FETCH_DONE);
    }
    idle.SaveSettings();
    EXPECT_EQ(StoredMark(), 3);

    // The idle program fetches next: it re-reads the mark and gets nothing twice.
    CAccountService service;
    Connect(service, server);
    CMessageStore store(file.string());
    bool arrived = true;
    size_t fetched = 9;
    EXPECT_EQ(CMessageFetch::Run(service, store, idle, arrived, fetched), FETCH_DONE);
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
    EXPECT_EQ(CMessageFetch::Run(service, mine, settings, arrived, fetched), FETCH_DONE);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(Subjects(file), (Subjects_t{"Elsewhere", "First", "Second", "Third"}));
    EXPECT_FALSE(mine.ChangedOnDisk());
}
