// GetMessages of 10k messages over loopback, into a message store backed by a
// temporary file (so its Save is part of the call) and with no store.
#include "CAccountService.h"
#include "CBenchPeer.h"
#include "CMessageStore.h"
#include "CReplyBuilder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The results describe this many messages, and the store check at the end expects the same count.
constexpr int MESSAGE_COUNT = 10000;

std::string Subject(int i)
{
    char text[64];
    // About 40 bytes.
    std::snprintf(text, sizeof text, "Planned maintenance of the network #%05d", i);
    return text;
}

// The day (1 to 28) and the notice number change from one message to the next, so no two bodies
// are the same.
std::string Body(int i)
{
    // About 490 bytes of the HTML an operator sends.
    std::string body = "<html><body><h3>Dear subscriber,</h3><p>On ";
    body += std::to_string(1 + i % 28);
    body += " March from 02:00 to 05:00 we upgrade the equipment of your district. Internet "
            "access may be interrupted for up to <b>30 minutes</b> during this time.</p><p>"
            "Your balance and tariff stay as they are; no action is needed on your side. "
            "If the connection does not come back after 05:30, please restart your router "
            "or call the support line.</p><p>Notice number ";
    body += std::to_string(i);
    body += ".</p><p>Thank you for staying with us.<br/><i>The operator</i></p></body></html>";
    return body;
}

// The vector holds only the results: the new mark, the count, then for each message a time
// (1700000000 + 60 * i, so message 2 gets 1700000120), a zero, the subject and the body.
std::vector<uint8_t> MessagesReply()
{
    CReplyBuilder results;
    results.AddInt(MESSAGE_COUNT); // the new mark
    results.AddInt(MESSAGE_COUNT);
    for (int i = 0; i < MESSAGE_COUNT; ++i)
    {
        results.AddInt(1700000000 + i * 60);
        results.AddInt(0);
        results.AddString(Subject(i));
        results.AddString(Body(i));
    }
    return results.Finish();
}

// A new folder (ZV_BENCH_DIR, else TMPDIR, else /tmp) for the store file.
std::string MakeTempFolder()
{
    // An unset variable and an empty one are treated alike; when both are unset or empty, /tmp is
    // used.
    const char* base = std::getenv("ZV_BENCH_DIR");
    if (base == nullptr || *base == '\0')
    {
        base = std::getenv("TMPDIR");
    }
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zv_bench_messages_XXXXXX";
    // mkdtemp rewrites the six X characters in place, so the pattern becomes the folder's name. On
    // failure the function returns an empty string.
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

bool TruncateFile(const std::string& path)
{
    // The file is created if it is missing and emptied if it exists, with mode 0600.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd >= 0 && ::close(fd) == 0;
}

// Arg(0) is 1 with a store backed by a temporary file, 0 with no store.
void BM_GetMessages(benchmark::State& state)
{
    const bool withStore = state.range(0) != 0;
    // The reply is static, so it is built once and both arguments share it.
    static const std::vector<uint8_t> reply = MessagesReply();
    CBenchPeer peer;
    // The acknowledgement goes out after a call packet and the results after a data packet, so the
    // client gets them in two separate writes.
    peer.callReply = CReplyBuilder::Acknowledgement(FN_GET_MESSAGES);
    peer.argsReply = reply;
    if (!peer.Start())
    {
        state.SkipWithError(peer.Error().c_str());
        return;
    }
    CAccountService service;
    if (!peer.ConnectClient(service))
    {
        state.SkipWithError("connect failed");
        return;
    }
    // The folder is made only when a store is wanted. An empty name means there is no store, or
    // that making the folder failed, and the check below tells the two apart.
    const std::string folder = withStore ? MakeTempFolder() : std::string();
    const std::string path = folder.empty() ? std::string() : folder + "/messages.msd";
    if (withStore && folder.empty())
    {
        state.SkipWithError("no temporary folder");
        return;
    }
    // The store lives outside the loop, so the one filled by the last call is still there for the
    // count check after the loop.
    std::unique_ptr<CMessageStore> store;
    int32_t mark = 0;
    for (auto _ : state)
    {
        if (withStore)
        {
            // Every call starts from an empty store, as a first refresh does.
            state.PauseTiming();
            service.messageStore = nullptr;
            store.reset();
            if (!TruncateFile(path))
            {
                state.SkipWithError("cannot reset the store file");
                break;
            }
            store = std::make_unique<CMessageStore>(path);
            service.messageStore = store.get();
            state.ResumeTiming();
        }
        bool newArrived = false;
        mark = 0;
        // Both the return value and newArrived are checked, because a call that reports no new
        // messages did not deliver the list.
        if (service.GetMessages(mark, newArrived) != ACC_DONE || !newArrived)
        {
            state.SkipWithError("GetMessages failed");
            break;
        }
    }
    // Only the last call's store is checked. Its count must equal MESSAGE_COUNT.
    if (withStore && store != nullptr && store->GetCount() != MESSAGE_COUNT)
    {
        state.SkipWithError("the store did not receive every message");
    }
    // The file is removed before its folder, because rmdir only removes an empty folder.
    service.Disconnect();
    store.reset();
    if (!folder.empty())
    {
        std::remove(path.c_str());
        ::rmdir(folder.c_str());
    }
    state.SetItemsProcessed(state.iterations() * MESSAGE_COUNT);
    // The label shows the folder in use, which depends on ZV_BENCH_DIR and TMPDIR.
    state.SetLabel(withStore ? "store in " + folder : "no store");
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_GetMessages)
    ->ArgName("store")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The floor: the same bytes (acknowledgement and results) fetched by one raw
// request of 12 bytes over a plain socket, with no parsing at all.
void BM_RawTransferFloor(benchmark::State& state)
{
    // The raw peer sends the acknowledgement and all the results as one reply, so the floor moves
    // the same bytes as BM_GetMessages, in a single write.
    static const std::vector<uint8_t> reply = MessagesReply();
    CBenchPeer peer;
    peer.mode = PEER_RAW;
    peer.callReply = CReplyBuilder::Acknowledgement(FN_GET_MESSAGES);
    peer.callReply.insert(peer.callReply.end(), reply.begin(), reply.end());
    if (!peer.Start())
    {
        state.SkipWithError(peer.Error().c_str());
        return;
    }
    const int fd = CBenchPeer::ConnectRaw(peer.Port());
    if (fd < 0)
    {
        state.SkipWithError("connect failed");
        return;
    }
    const uint8_t request[12] = {0xC9, 0x23, 0x00, 0x0C, 0x03, 0x00,
                                 0x00, 0x08, 0xFF, 0xFF, 0xBF, 0xD8};
    // The receive buffer is sized to the joined reply, so each round ends only when every byte has
    // arrived.
    std::vector<uint8_t> in(peer.callReply.size());
    for (auto _ : state)
    {
        if (::send(fd, request, sizeof request, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(sizeof request) ||
            !CBenchPeer::RecvExact(fd, in.data(), in.size()))
        {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    ::close(fd);
    state.counters["reply_bytes"] = static_cast<double>(in.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * MESSAGE_COUNT);
}
BENCHMARK(BM_RawTransferFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
