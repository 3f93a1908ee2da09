// One GetAccountState call over loopback (packet 201 -> acknowledgement and
// results in one write) beside a raw ping-pong of the same bytes, in plain TCP
// and under TLS 1.0 with ADH-RC4-MD5.
#include "CAccountService.h"
#include "CBenchPeer.h"
#include "CReplyBuilder.h"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The 12-byte call request of GetAccountState, as the client sends it.
constexpr uint8_t CALL_REQUEST[12] = {0xC9, 0x23, 0x00, 0x0C, 0x03, 0x00,
                                      0x00, 0x08, 0xFF, 0xFF, 0xBF, 0xDA};

// The acknowledgement and the results are joined into one vector, so the peer sends the whole
// answer of a call in a single write.
std::vector<uint8_t> AccountStateReply()
{
    std::vector<uint8_t> reply = CReplyBuilder::Acknowledgement(FN_GET_ACCOUNT_STATE);
    CReplyBuilder results;
    results.AddInt(1);
    results.AddDouble(1234.56);
    const std::vector<uint8_t> tail = results.Finish();
    reply.insert(reply.end(), tail.begin(), tail.end());
    return reply;
}

// The peer's options: Arg(0) is 1 when the peer sets TCP_NODELAY.
bool StartPeer(benchmark::State& state, CBenchPeer& peer, int mode, int tlsMethod)
{
    // The peer's fields must be set before Start, because the worker thread reads them from then
    // on.
    peer.mode = mode;
    peer.tlsMethod = tlsMethod;
    peer.noDelay = state.range(0) != 0;
    peer.callReply = AccountStateReply();
    if (!peer.Start())
    {
        state.SkipWithError(peer.Error().c_str());
        return false;
    }
    return true;
}

// The peer runs in protocol mode, so ConnectClient goes through the full greeting and login. With
// tlsMethod 1 the peer's login answer asks the client to switch to TLS, and every timed call then
// runs over it.
void RunCall(benchmark::State& state, int tlsMethod)
{
    CBenchPeer peer;
    if (!StartPeer(state, peer, PEER_PROTOCOL, tlsMethod))
    {
        return;
    }
    CAccountService service;
    if (!peer.ConnectClient(service))
    {
        state.SkipWithError("connect failed");
        return;
    }
    // Each iteration is one whole round trip: the client sends the call, and the peer answers with
    // acknowledgement and results in one write.
    for (auto _ : state)
    {
        if (service.GetAccountState() != ACC_DONE)
        {
            state.SkipWithError("GetAccountState failed");
            break;
        }
    }
    // The label is read while the connection is still open, so it names the transport the calls
    // actually used.
    state.SetLabel(service.TransportName());
    service.Disconnect();
    state.counters["reply_bytes"] = static_cast<double>(peer.callReply.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_CallPlain(benchmark::State& state)
{
    RunCall(state, 0);
}
// Each benchmark runs twice: once with TCP_NODELAY on the peer's socket (1) and once without (0).
BENCHMARK(BM_CallPlain)->ArgName("peer_nodelay")->Arg(1)->Arg(0)->UseRealTime();

// This is the floor for BM_CallPlain. The raw peer skips the login and answers every 12 bytes it
// receives (rawRequestSize, which equals sizeof CALL_REQUEST) with callReply, so only the socket
// round trip is timed.
void BM_RawTcpPingPong(benchmark::State& state)
{
    CBenchPeer peer;
    if (!StartPeer(state, peer, PEER_RAW, 0))
    {
        return;
    }
    const int fd = CBenchPeer::ConnectRaw(peer.Port());
    if (fd < 0)
    {
        state.SkipWithError("connect failed");
        return;
    }
    // The buffer is sized to the whole reply, so RecvExact returns only once every byte of one
    // answer has arrived.
    std::vector<uint8_t> reply(peer.callReply.size());
    for (auto _ : state)
    {
        // MSG_NOSIGNAL turns a closed peer into a send failure instead of a SIGPIPE, and a short
        // send counts as a failure.
        if (::send(fd, CALL_REQUEST, sizeof CALL_REQUEST, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(sizeof CALL_REQUEST) ||
            !CBenchPeer::RecvExact(fd, reply.data(), reply.size()))
        {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    ::close(fd);
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RawTcpPingPong)->ArgName("peer_nodelay")->Arg(1)->Arg(0)->UseRealTime();

void BM_CallTls(benchmark::State& state)
{
    RunCall(state, 1);
}
BENCHMARK(BM_CallTls)->ArgName("peer_nodelay")->Arg(1)->Arg(0)->UseRealTime();

// In raw mode with tlsMethod 1, the peer begins the TLS handshake right after accept, so the
// client connects with TLS at once, with no login.
void BM_RawTlsPingPong(benchmark::State& state)
{
    CBenchPeer peer;
    if (!StartPeer(state, peer, PEER_RAW, 1))
    {
        return;
    }
    SSL_CTX* ctx = CBenchPeer::NewClientContext();
    const int fd = CBenchPeer::ConnectRaw(peer.Port());
    // No SSL object is made without a context. The failure test below also covers a failed
    // context, a failed socket and a failed handshake.
    SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (fd < 0 || ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1)
    {
        state.SkipWithError("TLS connect failed");
    }
    else
    {
        std::vector<uint8_t> reply(peer.callReply.size());
        for (auto _ : state)
        {
            bool ok = SSL_write(ssl, CALL_REQUEST, sizeof CALL_REQUEST) ==
                      static_cast<int>(sizeof CALL_REQUEST);
            size_t got = 0;
            // SSL_read can return less than was asked for, so the loop keeps reading until the
            // whole reply is in. Any result of 0 or less fails the round.
            while (ok && got < reply.size())
            {
                const int r =
                    SSL_read(ssl, reply.data() + got, static_cast<int>(reply.size() - got));
                ok = r > 0;
                got += ok ? static_cast<size_t>(r) : 0;
            }
            if (!ok)
            {
                state.SkipWithError("TLS ping-pong failed");
                break;
            }
        }
        // The label records the protocol version and the cipher that were actually negotiated.
        state.SetLabel(std::string(SSL_get_version(ssl)) + " " +
                       SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
        state.counters["reply_bytes"] = static_cast<double>(reply.size());
    }
    // The release runs on both the success path and the failure path, and each handle is checked
    // first because the failed connect may have left any of them unset.
    if (ssl != nullptr)
    {
        SSL_free(ssl);
    }
    if (ctx != nullptr)
    {
        SSL_CTX_free(ctx);
    }
    if (fd >= 0)
    {
        ::close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RawTlsPingPong)->ArgName("peer_nodelay")->Arg(1)->Arg(0)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
