// The download worker against the test server's HTTP side on port 80 of its
// own loopback address (127.0.0.N, one N per test), in a scratch program
// folder. The pauses between the steps are left out here; the program tests
// run them.
#include "CDownloadWorker.h"
#include "CSignatureCheck.h"
#include "UpdaterDefs.h"
#include "UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

using nlohmann::json;

namespace
{
// The worker is configured to fetch this name. Put stores the server's copy under it, and the
// checks look for a leftover file of this name in prog.
constexpr const char* ARCHIVE = "zerkon_vistel-5.1.12.zip";

// A mt19937 seeded with seed gives the same bytes on every run, each draw cut to its low byte. The
// padding is therefore reproducible and does not compress.
std::string Noise(size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// The new version: a client and a strings file, the client padded with
// incompressible bytes to the wanted archive size.
std::string NewVersion(size_t padding = 0)
{
    // The archive is built stored (the true argument), so its size is a fixed overhead plus the
    // padding, byte for byte. ArchiveOfExactly32768Bytes relies on this. The client entry keeps
    // mode 0755.
    return BuildZip({{"zerkon_vistel", "#!/bin/sh\n# new client\n" + Noise(padding, 7), 0755},
                     {"language_eng.msd", "new strings\n"}},
                    true);
}

json Faults(json faults)
{
    // An empty faults array, as most tests pass, serves the archive without any fault.
    return {{"accounts", json::array()}, {"http", {{"faults", faults}}}};
}

// Each test gets a scratch root holding prog with an old client and old strings. before holds the
// digest of prog, so a failed run can be shown to have left it untouched. stop is the flag shared
// with the worker, and target records every notification.
class Worker : public ::testing::Test
{
protected:
    std::string root;
    std::string prog;
    std::string before;
    std::atomic<bool> stop{false};
    CRecordingTarget target;

    void SetUp() override
    {
        root = MakeTempDir("worker");
        prog = root + "/prog";
        mkdir(prog.c_str(), 0755);
        WriteFile(prog + "/zerkon_vistel", "#!/bin/sh\n# old client\n", 0755);
        WriteFile(prog + "/language_eng.msd", "old strings\n");
        // The digest is taken after both files are written. A test that changes prog before
        // running has to retake it.
        before = TreeDigest(prog);
    }
    void TearDown() override { RemoveTree(root); }

    CDownloadConfig Config(int n) { return FastConfig(n, ARCHIVE, prog); }
    // The worker runs on the test thread, so all notifications are recorded by the time Run
    // returns. IsFinished must hold after a success, a failure and a stop alike.
    void Run(const CDownloadConfig& config)
    {
        CDownloadWorker worker(config, target, stop);
        worker.Run();
        EXPECT_TRUE(worker.IsFinished());
    }
    void Put(const CTestServer& server, const std::string& archive)
    {
        WriteFile(server.HttpRoot() + "/" + ARCHIVE, archive);
    }
    void ExpectUnchanged()
    {
        EXPECT_EQ(TreeDigest(prog), before);
        EXPECT_FALSE(Exists(prog + "/" + ARCHIVE));
        // Besides the tree being equal, no archive is left in prog and root holds only prog, so
        // nothing temporary was left beside it either.
        EXPECT_EQ(ListFolder(root), std::vector<std::string>{"prog"});
    }
    void ExpectUpdated()
    {
        EXPECT_EQ(ReadFile(prog + "/language_eng.msd"), "new strings\n");
        EXPECT_NE(ReadFile(prog + "/zerkon_vistel").find("# new client"), std::string::npos);
        EXPECT_FALSE(Exists(prog + "/" + ARCHIVE));
        // The listing shows that the downloaded archive was removed and that nothing but the two
        // files was unpacked.
        EXPECT_EQ(ListFolder(prog),
                  (std::vector<std::string>{"language_eng.msd", "zerkon_vistel"}));
    }
    // The synchronous notifications, in order.
    std::vector<int64_t> Sent() const
    {
        std::vector<int64_t> out;
        for (const auto& m : target.Messages())
        {
            // Posted messages, such as percentages, are skipped. On success the result is exactly
            // ALL_STEPS.
            if (m.sent)
                out.push_back(m.wParam);
        }
        return out;
    }
};

// The four steps a successful run sends synchronously, in this order.
const std::vector<int64_t> ALL_STEPS = {UPD_PROGRESS_REQUESTING, UPD_PROGRESS_DOWNLOADING,
                                        UPD_PROGRESS_UNPACKING, UPD_PROGRESS_DONE};
} // namespace

TEST_F(Worker, UpdatesTheFolderWithTheRequestOfTheProtocol)
{
    CTestServer server(Faults(json::array()), HttpOn(81));
    Put(server, NewVersion(40000));
    Run(Config(81));
    ExpectUpdated();
    EXPECT_EQ(Sent(), ALL_STEPS);
    EXPECT_TRUE(target.Errors().empty());
    // The posted percentages must end at 100 and never decrease.
    const auto percentages = target.Percentages();
    ASSERT_FALSE(percentages.empty());
    EXPECT_EQ(percentages.back(), 100);
    for (size_t i = 1; i < percentages.size(); ++i)
        EXPECT_LE(percentages[i - 1], percentages[i]);
    // Set once the completion notification came back: the worker has ended.
    EXPECT_TRUE(stop.load());
    // Exactly one HTTP request is made, carrying this path and these headers.
    const auto http = server.Events("http");
    ASSERT_EQ(http.size(), 1u);
    EXPECT_EQ(http[0]["method"], "GET");
    EXPECT_EQ(http[0]["path"], std::string("/") + ARCHIVE);
    EXPECT_EQ(http[0]["userAgent"], "Zerkon Vistel Update");
    EXPECT_EQ(http[0]["accept"], "application/zip");
    EXPECT_EQ(http[0]["cacheControl"], "no-cache");
}

struct BodyCase
{
    const char* name;
    int host;
    json faults;
    // Without a declared length the worker cannot compute a percentage, so it reports
    // UPD_PROGRESS_RECEIVED instead.
    bool percentages; // false: no usable length, amounts instead
};

class WorkerBody : public Worker, public ::testing::WithParamInterface<BodyCase>
{
};

// However the body is delimited or cut into pieces, it is read whole.
TEST_P(WorkerBody, ReadsTheWholeBody)
{
    // Each case has its own host: 86, 87 and 88.
    CTestServer server(Faults(GetParam().faults), HttpOn(GetParam().host));
    Put(server, NewVersion(20000));
    Run(Config(GetParam().host));
    ExpectUpdated();
    EXPECT_TRUE(target.Errors().empty());
    EXPECT_EQ(Sent().size(), 4u);
    // Exactly one of the two progress kinds appears, chosen by whether the length was known.
    EXPECT_EQ(!target.Percentages().empty(), GetParam().percentages);
    EXPECT_EQ(target.Has(WM_UPDATE_PROGRESS, UPD_PROGRESS_RECEIVED), !GetParam().percentages);
}

// TinyPieces sends the body in 7-byte pieces with no delay. Both nolength cases send no
// Content-Length, and Chunked adds chunked transfer encoding.
INSTANTIATE_TEST_SUITE_P(
    Worker, WorkerBody,
    ::testing::Values(
        BodyCase{"TinyPieces", 86, {{{"mode", "slow"}, {"chunk", 7}, {"delayMs", 0}}}, true},
        BodyCase{"NoContentLength", 87, {{{"mode", "nolength"}, {"chunked", false}}}, false},
        BodyCase{"Chunked", 88, {{{"mode", "nolength"}, {"chunked", true}}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase
{
    const char* name;
    int host;
    bool server;
    json faults;
    // error and status are the single expected (lParam, wParam) pair from Errors.
    int64_t error;
    int64_t status;
};

class WorkerFailure : public Worker, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(WorkerFailure, ReportsAndChangesNothing)
{
    std::unique_ptr<CTestServer> server;
    if (GetParam().server)
    {
        server = std::make_unique<CTestServer>(Faults(GetParam().faults), HttpOn(GetParam().host));
        // For NotFound the archive is never stored, so the request gets a 404.
        if (GetParam().status != 404)
            Put(*server, NewVersion(30000));
    }
    // When server is false nothing listens on the host, so the connection is refused.
    Run(Config(GetParam().host));
    ExpectUnchanged();
    EXPECT_EQ(target.Errors(),
              (std::vector<std::pair<int64_t, int64_t>>{{GetParam().error, GetParam().status}}));
    EXPECT_FALSE(target.Has(WM_UPDATE_PROGRESS, UPD_PROGRESS_UNPACKING));
    EXPECT_FALSE(target.Has(WM_UPDATE_PROGRESS, UPD_PROGRESS_DONE));
    // The flag is the dialog's to set on a failure.
    EXPECT_FALSE(stop.load());
}

// TruncatedBody cuts the body short. DroppedConnection sends 30200 bytes while declaring 60000, so
// the declared length decides the outcome even though the file itself arrived whole.
INSTANTIATE_TEST_SUITE_P(
    Worker, WorkerFailure,
    ::testing::Values(
        FailureCase{"NotFound", 82, true, json::array(), UPD_ERR_STATUS, 404},
        FailureCase{"ServerError", 104, true, {{{"mode", "500"}}}, UPD_ERR_STATUS, 500},
        FailureCase{"ConnectionRefused", 83, false, json::array(), UPD_ERR_CONNECT, 0},
        FailureCase{"TruncatedBody", 84, true, {{{"mode", "truncate"}}}, UPD_ERR_DOWNLOAD, 0},
        // Every byte of the file arrives, but not the length declared.
        FailureCase{"DroppedConnection",
                    85,
                    true,
                    {{{"mode", "truncate"}, {"sendBytes", 30200}, {"declared", 60000}}},
                    UPD_ERR_DOWNLOAD,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Worker, AnAddressThatIsNoHostCannotConnect)
{
    // The empty address and each malformed host name must end in UPD_ERR_CONNECT with status 0. A
    // fresh target per address keeps their errors apart.
    for (const char* address : {"", "bad host name", "a/b", "x@y"})
    {
        CRecordingTarget t;
        CDownloadConfig c = Config(80);
        c.ServerAddress = address;
        CDownloadWorker worker(c, t, stop);
        worker.Run();
        EXPECT_EQ(t.Errors(), (std::vector<std::pair<int64_t, int64_t>>{{UPD_ERR_CONNECT, 0}}))
            << address;
    }
    ExpectUnchanged();
}

// A server that takes the connection and closes it without a word: the
// request was not answered, which the connection failure reports.
TEST_F(Worker, AnswerlessServerIsAConnectionFailure)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int one = 1;
    // SO_REUSEADDR lets port 80 be bound again right after an earlier use of it.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    inet_pton(AF_INET, HostOf(113).c_str(), &sa.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The thread accepts a single connection and closes it unanswered. It is joined after Run,
    // once the worker's attempt is over.
    std::thread closer(
        [listener]
        {
            const int c = accept(listener, nullptr, nullptr);
            if (c >= 0)
                close(c);
        });
    Run(Config(113));
    closer.join();
    close(listener);
    ExpectUnchanged();
    // A connection closed without a response counts as a connection failure, not a download
    // failure.
    EXPECT_EQ(target.Errors(), (std::vector<std::pair<int64_t, int64_t>>{{UPD_ERR_CONNECT, 0}}));
}

TEST_F(Worker, LocalFileThatCannotBeCreated)
{
    CTestServer server(Faults(json::array()), HttpOn(97));
    Put(server, NewVersion());
    // A folder of the archive's name stands in the way.
    mkdir((prog + "/" + ARCHIVE).c_str(), 0755);
    // The digest is retaken with the blocking folder in place, and that folder must still be there
    // afterwards. ExpectUnchanged cannot be used because a path with the archive's name exists.
    before = TreeDigest(prog);
    Run(Config(97));
    EXPECT_EQ(TreeDigest(prog), before);
    EXPECT_EQ(target.Errors(), (std::vector<std::pair<int64_t, int64_t>>{{UPD_ERR_LOCAL_FILE, 0}}));
}

TEST_F(Worker, HostileArchiveIsADownloadFailure)
{
    CTestServer server(Faults(json::array()), HttpOn(93));
    // A deflated archive with one entry whose path leaves the folder ("../evil"). The worker
    // reaches the unpacking step but writes nothing, not even the valid client entry.
    Put(server, BuildZip({{"zerkon_vistel", "pwned", 0755}, {"../evil", "pwned"}}));
    Run(Config(93));
    ExpectUnchanged();
    EXPECT_TRUE(target.Has(WM_UPDATE_PROGRESS, UPD_PROGRESS_UNPACKING));
    EXPECT_EQ(target.Errors(), (std::vector<std::pair<int64_t, int64_t>>{{UPD_ERR_DOWNLOAD, 0}}));
}

// 16384 + 16384 bytes, then the end: 50, 100 and the end's 100.
TEST_F(Worker, ArchiveOfExactly32768Bytes)
{
    // The first build measures the fixed overhead; the second pads by the difference. With stored
    // entries that makes the size exactly 32768.
    std::string archive = NewVersion(0);
    archive = NewVersion(32768 - archive.size());
    ASSERT_EQ(archive.size(), 32768u);
    CTestServer server(Faults(json::array()), HttpOn(91));
    Put(server, archive);
    Run(Config(91));
    ExpectUpdated();
    EXPECT_EQ(target.Percentages(), (std::vector<int64_t>{0 + 50, 100, 100}));
    // The first report, 0 %, is the synchronous one.
    const auto messages = target.Messages();
    ASSERT_GE(messages.size(), 2u);
    // messages[1] must be the synchronous DOWNLOADING step with 0, so no posted percentage comes
    // before it.
    EXPECT_TRUE(messages[1].sent);
    EXPECT_EQ(messages[1].wParam, UPD_PROGRESS_DOWNLOADING);
    EXPECT_EQ(messages[1].lParam, 0);
}

TEST_F(Worker, DeclaredLengthOverFourGigabytes)
{
    // 5 GiB + 7 = 5368709127 bytes, which needs more than 32 bits. The server sends only 400000
    // bytes of it.
    const uint64_t declared = (5ull << 30) + 7;
    CTestServer server(
        Faults({{{"mode", "truncate"}, {"sendBytes", 400000}, {"declared", declared}}}),
        HttpOn(92));
    Put(server, NewVersion(400000));
    // Past the archive cap: only a cap this high lets the download begin.
    CDownloadConfig config = Config(92);
    config.limits.maxArchiveSize = declared;
    Run(config);
    const auto percentages = target.Percentages();
    // The 400000 bytes received must yield at least 20 reports, each within 0 to 100.
    ASSERT_GE(percentages.size(), 20u);
    for (int64_t p : percentages)
    {
        EXPECT_GE(p, 0);
        EXPECT_LE(p, 100);
    }
    // 400000 * 100 / 5368709127 truncates to 0, so the last report is 0 percent.
    EXPECT_EQ(percentages.back(), static_cast<int64_t>(400000 * 100 / declared));
    EXPECT_EQ(target.Errors(), (std::vector<std::pair<int64_t, int64_t>>{{UPD_ERR_DOWNLOAD, 0}}));
    ExpectUnchanged();
}

TEST_F(Worker, StopHalfwayDeletesTheArchiveAndAcknowledges)
{
    // A slow server sends 16384-byte pieces every 20 ms of an archive of about 1 MiB, which leaves
    // time to stop midway.
    CTestServer server(Faults({{{"mode", "slow"}, {"chunk", 16384}, {"delayMs", 20}}}), HttpOn(89));
    Put(server, NewVersion(1 << 20));
    // Raises stop from inside the first posted percentage of 10 or more. The worker must delete
    // the partial archive, report no error and clear stop to acknowledge it.
    target.hook = [this](const CRecordingTarget::Message& m)
    {
        if (!m.sent && m.wParam == UPD_PROGRESS_DOWNLOADING && m.lParam >= 10)
            stop.store(true);
    };
    Run(Config(89));
    ExpectUnchanged();
    EXPECT_FALSE(stop.load()); // cleared: the stop was acknowledged
    EXPECT_TRUE(target.Errors().empty());
    EXPECT_LT(target.Percentages().back(), 100);
    EXPECT_FALSE(target.Has(WM_UPDATE_PROGRESS, UPD_PROGRESS_UNPACKING));
}

TEST_F(Worker, StopBetweenTheStepsEndsBeforeTheRequest)
{
    CTestServer server(Faults(json::array()), HttpOn(90));
    Put(server, NewVersion());
    CDownloadConfig c = Config(90);
    // A one-second pause before the request. The stop raised during the REQUESTING notification is
    // seen in that pause, so the server never logs an HTTP request.
    c.requestPause = std::chrono::milliseconds(1000);
    target.hook = [this](const CRecordingTarget::Message& m)
    {
        if (m.sent && m.wParam == UPD_PROGRESS_REQUESTING)
            stop.store(true);
    };
    Run(c);
    ExpectUnchanged();
    EXPECT_FALSE(stop.load());
    EXPECT_EQ(Sent(), std::vector<int64_t>{UPD_PROGRESS_REQUESTING});
    EXPECT_TRUE(server.Events("http").empty());
}

// The stop pressed just before the dialog disabled its button: it still wins.
TEST_F(Worker, StopBeforeTheUnpackingNotificationWasServed)
{
    CTestServer server(Faults(json::array()), HttpOn(99));
    Put(server, NewVersion());
    // Raises stop from inside the synchronous UNPACKING notification. The worker must still leave
    // prog untouched, remove the archive and never send DONE.
    target.hook = [this](const CRecordingTarget::Message& m)
    {
        if (m.sent && m.wParam == UPD_PROGRESS_UNPACKING)
            stop.store(true);
    };
    Run(Config(99));
    ExpectUnchanged();
    EXPECT_FALSE(stop.load());
    EXPECT_FALSE(target.Has(WM_UPDATE_PROGRESS, UPD_PROGRESS_DONE));
}

namespace
{
// Good signs the served archive with the right key. WrongKey uses the other key, and OtherFile
// signs a second archive that differs only by one byte of padding. Missing writes no .sig file,
// and TooLong appends a zero byte to a valid signature.
struct SignedCase
{
    const char* name;
    int host;
    enum
    {
        Good,
        WrongKey,
        OtherFile,
        Missing,
        TooLong
    } signature;
};

class WorkerSigned : public Worker, public ::testing::WithParamInterface<SignedCase>
{
};
} // namespace

TEST_P(WorkerSigned, UnpacksOnlyAVerifiedArchive)
{
    // A negative return from sodium_init means failure; 0 and 1 both mean libsodium is ready.
    ASSERT_GE(sodium_init(), 0);
    // Two fresh key pairs are made on every run, and the worker is given only pk.
    std::vector<uint8_t> pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
    std::vector<uint8_t> otherPk(crypto_sign_PUBLICKEYBYTES), otherSk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(pk.data(), sk.data());
    crypto_sign_keypair(otherPk.data(), otherSk.data());
    CTestServer server(Faults(json::array()), HttpOn(GetParam().host));
    const std::string archivePath = server.HttpRoot() + "/" + ARCHIVE;
    Put(server, NewVersion(5000));
    std::vector<uint8_t> sig;
    const std::string other = server.HttpRoot() + "/other.zip";
    WriteFile(other, NewVersion(5001));
    switch (GetParam().signature)
    {
    case SignedCase::Good:
    case SignedCase::TooLong:
        // Good and TooLong both start from a valid signature over the served archive.
        ASSERT_TRUE(CSignatureCheck::SignFile(archivePath, sk, sig));
        break;
    case SignedCase::WrongKey:
        ASSERT_TRUE(CSignatureCheck::SignFile(archivePath, otherSk, sig));
        break;
    case SignedCase::OtherFile:
        ASSERT_TRUE(CSignatureCheck::SignFile(other, sk, sig));
        break;
    case SignedCase::Missing:
        break;
    }
    if (GetParam().signature == SignedCase::TooLong)
        sig.push_back(0);
    // For Missing, sig stays empty, so no .sig file is written.
    if (!sig.empty())
        WriteFile(archivePath + ".sig", std::string(sig.begin(), sig.end()));
    CDownloadConfig c = Config(GetParam().host);
    c.publicKey = pk;
    Run(c);
    const auto http = server.Events("http");
    // Every case makes two requests: the archive, then its path with .sig appended, even when that
    // file is absent.
    ASSERT_EQ(http.size(), 2u);
    EXPECT_EQ(http[1]["path"], std::string("/") + ARCHIVE + ".sig");
    // Only Good unpacks. Every other case reports UPD_ERR_DOWNLOAD before the unpacking step is
    // even announced.
    if (GetParam().signature == SignedCase::Good)
    {
        ExpectUpdated();
        EXPECT_TRUE(target.Errors().empty());
    }
    else
    {
        ExpectUnchanged();
        EXPECT_EQ(target.Errors(),
                  (std::vector<std::pair<int64_t, int64_t>>{{UPD_ERR_DOWNLOAD, 0}}));
        EXPECT_FALSE(target.Has(WM_UPDATE_PROGRESS, UPD_PROGRESS_UNPACKING));
    }
}

INSTANTIATE_TEST_SUITE_P(Worker, WorkerSigned,
                         ::testing::Values(SignedCase{"Good", 94, SignedCase::Good},
                                           SignedCase{"WrongKey", 95, SignedCase::WrongKey},
                                           SignedCase{"OtherFile", 105, SignedCase::OtherFile},
                                           SignedCase{"Missing", 96, SignedCase::Missing},
                                           SignedCase{"TooLong", 106, SignedCase::TooLong}),
                         [](const auto& info) { return std::string(info.param.name); });
