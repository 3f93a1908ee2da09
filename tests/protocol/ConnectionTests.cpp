/*
 * Tests CConnection's packet reading and writing by attaching one end of a Unix socket pair and
 * playing the server by hand on the other end. SetUp sets a 1 s idle limit through the static
 * SetIdleLimit, so silent or stalled peers fail quickly, and TearDown restores the default. Most
 * tests feed raw packets with PeerSend and check the result codes of ReceiveOnce, ReceivePacket,
 * NextResultPacket and the result readers. Others check that error flags, once set, stop further
 * sends and waits, that packets over PKT_MAX_LENGTH never reach the wire, and that a TLS peer
 * which stops reading ends the connection through the idle limit or the cancel flag.
 */
#include "CConnection.h"
#include "CSession.h"
#include "ProtocolErrors.h"

#include <gtest/gtest.h>

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A connection on one end of a socket pair; the test plays the server on the other.
class ConnectionTest : public ::testing::Test
{
protected:
    // conn takes the socket fds[0]; the test keeps peer, the raw other end, and TearDown closes it
    // unless a test already did so and set it to -1.
    CConnection conn;
    int peer = -1;

    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn.AttachSocket(fds[0]);
        peer = fds[1];
        // SetIdleLimit is static, so TearDown must put the default back for later tests.
        CConnection::SetIdleLimit(1s);
    }
    void TearDown() override
    {
        CConnection::SetIdleLimit(std::chrono::seconds(CONN_IDLE_LIMIT_SECONDS));
        if (peer >= 0)
        {
            ::close(peer);
        }
    }
    void PeerSend(const Bytes& b)
    {
        // The whole buffer is expected to go out in one send call.
        ASSERT_EQ(::send(peer, b.data(), b.size(), 0), (ssize_t)b.size());
    }
    Bytes PeerReceive()
    {
        Bytes b(PKT_MAX_LENGTH);
        // MSG_DONTWAIT makes this a single non-blocking read. It returns what has arrived so far,
        // and an empty buffer when nothing has (recv then gives -1).
        const ssize_t n = ::recv(peer, b.data(), b.size(), MSG_DONTWAIT);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

// A TLS 1.0 server context offering the client's ADH-RC4-MD5 suite.
SSL_CTX* TestServerTlsContext()
{
    // Built once and shared by every later call. The legacy provider is loaded for RC4 and MD5,
    // and the default provider must then be loaded explicitly. Security level 0 admits the
    // anonymous suite over TLS 1.0, and automatic DH parameters are needed for anonymous DH. If
    // creation fails the result is null, and the server thread then skips the handshake.
    static SSL_CTX* ctx = []
    {
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        SSL_CTX* c = SSL_CTX_new(TLSv1_server_method());
        if (c != nullptr)
        {
            SSL_CTX_set_security_level(c, 0);
            SSL_CTX_set_cipher_list(c, CONN_TLS_CIPHERS);
            SSL_CTX_set_dh_auto(c, 1);
        }
        return c;
    }();
    return ctx;
}

// A complete data packet that carries ATTR_END, as InterruptedWaitIsRetried checks after receiving
// it.
const Bytes END_PACKET = {0xC8, 0x23, 0x00, 0x0C, 0x04, 0x00, 0x00, 0x08, 0, 0, 0, 0};
} // namespace

TEST_F(ConnectionTest, HeaderOnlyPacketIsReceived)
{
    PeerSend({0xC8, 0x23, 0x00, 0x04});
    EXPECT_EQ(conn.ReceiveOnce(), PERR_OK);
    EXPECT_EQ(conn.incoming.code, PKT_DATA);
    EXPECT_EQ(conn.incoming.length, 4);
    EXPECT_EQ(conn.errorFlags, 0u);
}

TEST_F(ConnectionTest, NothingArrivingIsATimeoutRound)
{
    // One empty round returns PERR_TIMEDOUT, which on its own does not break the connection.
    EXPECT_EQ(conn.ReceiveOnce(), PERR_TIMEDOUT);
    EXPECT_FALSE(conn.IsBroken());
}

TEST_F(ConnectionTest, PeerClosingBetweenPacketsMarksBadPacket)
{
    PeerSend(END_PACKET);
    // The first packet is read cleanly, so the later flag comes only from the close.
    conn.ReceivePacket();
    EXPECT_FALSE(conn.IsBroken());
    ::close(peer);
    // Set to -1 so that TearDown does not close the descriptor a second time.
    peer = -1;
    conn.ReceivePacket();
    EXPECT_TRUE(conn.errorFlags & CONN_BAD_PACKET);
    // The flags are sticky.
    EXPECT_EQ(conn.NextResultPacket(), PERR_INVAL);
    EXPECT_TRUE(conn.IsBroken());
}

TEST_F(ConnectionTest, MalformedPacketKeepsHeaderAndGoodAttributes)
{
    // Attribute 4, then an attribute-5 record that claims more bytes than remain.
    PeerSend(
        {0xC8, 0x23, 0x00, 0x12, 0x04, 0x00, 0x00, 0x08, 0, 0, 0, 1, 0x05, 0x00, 0x00, 0x09, 1, 2});
    // The packet is rejected, but its header and the attribute before the bad record are kept.
    EXPECT_EQ(conn.ReceiveOnce(), PERR_INVAL);
    EXPECT_EQ(conn.errorFlags & CONN_BAD_PACKET, CONN_BAD_PACKET);
    EXPECT_EQ(conn.incoming.code, PKT_DATA);
    EXPECT_TRUE(conn.incoming.HasAttribute(ATTR_END));
}

TEST_F(ConnectionTest, NonDataResultPacketIsBadMessage)
{
    PeerSend({0xC3, 0x23, 0x00, 0x04});
    // A packet with another code is refused as a result, yet the connection stays usable.
    EXPECT_EQ(conn.NextResultPacket(), PERR_BADMSG);
    EXPECT_FALSE(conn.IsBroken());
}

TEST_F(ConnectionTest, ClosedSocketFailsAtOnce)
{
    ::close(conn.socket);
    conn.socket = -1;
    // A descriptor of -1 fails at once with a socket error rather than a wait.
    conn.ReceivePacket();
    EXPECT_EQ(conn.errorFlags & CONN_SOCKET_ERROR, CONN_SOCKET_ERROR);
}

TEST_F(ConnectionTest, SilentPeerGivesUpAtTheIdleLimit)
{
    struct Case
    {
        const char* name;
        Bytes sent;
    };
    // No bytes, part of a header or part of a body all have to end at the idle limit with a socket
    // error.
    for (const Case& c : {Case{"nothing", {}}, Case{"half a header", {0xC8, 0x23}},
                          Case{"half a body", {0xC8, 0x23, 0x00, 0x0C, 0x04, 0x00}}})
    {
        SCOPED_TRACE(c.name);
        // Each case uses its own connection, so flags from one case cannot carry into the next.
        CConnection fresh;
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        fresh.AttachSocket(fds[0]);
        if (!c.sent.empty())
        {
            ASSERT_EQ(::send(fds[1], c.sent.data(), c.sent.size(), 0), (ssize_t)c.sent.size());
        }
        fresh.ReceivePacket();
        EXPECT_EQ(fresh.errorFlags & CONN_SOCKET_ERROR, CONN_SOCKET_ERROR);
        ::close(fds[1]);
    }
    // Unlike ReceiveOnce, NextResultPacket on a silent peer waits out the limit and marks the
    // connection broken.
    EXPECT_EQ(conn.NextResultPacket(), PERR_INVAL);
    EXPECT_EQ(conn.errorFlags & CONN_SOCKET_ERROR, CONN_SOCKET_ERROR);
}

TEST_F(ConnectionTest, InterruptedWaitIsRetried)
{
    struct sigaction sa
    {
    };
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: poll returns EINTR
    struct sigaction old
    {
    };
    // The previous handler is saved so it can be restored after the test.
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    const pthread_t self = pthread_self();
    std::thread server(
        [&]
        {
            std::this_thread::sleep_for(200ms);
            // The signal at 200 ms interrupts the wait; the packet follows 300 ms later, 500 ms in
            // all, within the 1 s limit.
            pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(300ms);
            PeerSend(END_PACKET);
        });
    conn.ReceivePacket();
    server.join();
    sigaction(SIGUSR1, &old, nullptr);
    // The interrupted wait is retried rather than counted as an error.
    EXPECT_EQ(conn.errorFlags, 0u);
    EXPECT_TRUE(conn.incoming.HasAttribute(ATTR_END));
}

TEST_F(ConnectionTest, SendToClosedPeerDoesNotRaiseSigpipe)
{
    // With the default disposition SIGPIPE would end the test process.
    ::close(peer);
    peer = -1;
    CPacket p;
    p.code = PKT_CALL;
    p.AddInt(ATTR_FUNCTION, -16422);
    // Three sends, so that sends on a connection that has already failed stay quiet as well.
    for (int i = 0; i < 3; ++i)
    {
        conn.SendPacket(p);
    }
    // Reaching this line shows that no SIGPIPE ended the process.
    SUCCEED();
}

TEST_F(ConnectionTest, UnknownTlsMethodStaysPlain)
{
    // Methods 0 and 3 are both refused, and the connection stays plain.
    EXPECT_EQ(conn.StartTls(3), PERR_INVAL);
    EXPECT_EQ(conn.StartTls(0), PERR_INVAL);
    EXPECT_EQ(conn.tlsMethod, TLS_METHOD_NONE);
    EXPECT_EQ(conn.tls, nullptr);
}

TEST_F(ConnectionTest, ArgumentsGoOutAsOneDataPacket)
{
    conn.SendArguments(); // nothing collected: nothing sent
    EXPECT_TRUE(PeerReceive().empty());
    conn.PutInt(7);
    conn.PutInt(-1);
    conn.SendArguments();
    // Both values go out in one data packet, in the order they were put.
    EXPECT_EQ(PeerReceive(), (Bytes{0xC8, 0x23, 0x00, 0x14, 0x05, 0x00, 0x00, 0x08, 0,    0,
                                    0,    7,    0x05, 0x00, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Cleared after sending, so the next PutInt starts a new argument packet.
    EXPECT_FALSE(conn.argsStarted);
}

TEST_F(ConnectionTest, ResultReadersAcrossPackets)
{
    // int 5 | a 7-byte string, a double, an int64, a short 8-byte value, attribute 4
    PeerSend({0xC8, 0x23, 0x00, 0x0C, 0x05, 0x00, 0x00, 0x08, 0, 0, 0, 5});
    PeerSend({0xC8, 0x23, 0x00, 0x39, 0x05, 0x00, 0x00, 0x0B, 'a',  'b',  0,    'c',  'd',  'e',
              'f',  0x05, 0x00, 0x00, 0x0C, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18, //
              0x05, 0x00, 0x00, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x6A,       //
              0x05, 0x00, 0x00, 0x0A, 1,    2,    3,    4,    5,    6,                      //
              0x04, 0x00, 0x00, 0x08, 0,    0,    0,    0});
    EXPECT_EQ(conn.GetInt(), 5);
    std::vector<uint8_t> data;
    ASSERT_EQ(conn.GetData(data), PERR_OK);
    // The embedded zero byte is kept, since the length comes from the record and not from a
    // terminator.
    EXPECT_EQ(std::string(data.begin(), data.end()), std::string("ab\0cdef", 7));
    double d = 0;
    ASSERT_EQ(conn.GetDouble(d), PERR_OK);
    EXPECT_DOUBLE_EQ(d, 3.141592653589793);
    int64_t v = 0;
    ASSERT_EQ(conn.GetInt64(v), PERR_OK);
    EXPECT_EQ(v, -150);
    // The failed read leaves v with its earlier value.
    EXPECT_EQ(conn.GetInt64(v), PERR_INVAL); // 6 bytes: not a full 8-byte value
    EXPECT_EQ(v, -150);
}

TEST_F(ConnectionTest, ResultReaderErrors)
{
    // A 2-byte integer, then a data packet without values.
    PeerSend({0xC8, 0x23, 0x00, 0x0A, 0x05, 0x00, 0x00, 0x06, 0, 1});
    // GetInt reports errors by throwing the int code, whereas the other readers return it.
    try
    {
        conn.GetInt();
        FAIL() << "no error raised";
    }
    catch (int e)
    {
        EXPECT_EQ(e, PERR_INVAL);
    }
    // The rest of the rejected packet is dropped before the next one is read.
    conn.incoming.Clear();
    PeerSend({0xC8, 0x23, 0x00, 0x0C, 0x04, 0x00, 0x00, 0x08, 0, 0, 0, 0});
    double d = 0;
    // A data packet with no value records gives PERR_NOENT.
    EXPECT_EQ(conn.GetDouble(d), PERR_NOENT);
}

namespace
{
// Everything the peer can read now, in several receives if need be.
Bytes DrainPeer(int fd)
{
    Bytes all;
    Bytes chunk(PKT_MAX_LENGTH);
    ssize_t n;
    // Loops until recv returns 0 or fails (for example with EAGAIN once nothing is left),
    // collecting every byte now readable.
    while ((n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0)
    {
        all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    }
    return all;
}

// A packet 200 of exactly total bytes: header and one attribute 5.
CPacket PacketOfLength(size_t total)
{
    CPacket p;
    p.code = PKT_DATA;
    // The payload size is total minus both headers, so the packet comes to exactly total bytes.
    // total must be at least the two header sizes, since the subtraction is unsigned.
    const Bytes data(total - PKT_HEADER_SIZE - ATTR_HEADER_SIZE, 0x5A);
    p.AddBytes(ATTR_DATA, data.data(), data.size());
    return p;
}
} // namespace

// A packet that does not fit is not sent at all, whatever the buffer held.
TEST_F(ConnectionTest, OversizedPacketIsNeverSent)
{
    // A packet of exactly PKT_MAX_LENGTH fits and arrives whole.
    EXPECT_EQ(conn.SendPacket(PacketOfLength(PKT_MAX_LENGTH)), PERR_OK);
    EXPECT_EQ(DrainPeer(peer).size(), PKT_MAX_LENGTH);
    CPacket tooLarge = PacketOfLength(PKT_MAX_LENGTH);
    // Any further attribute takes it over the limit.
    tooLarge.AddInt(ATTR_END, 0);
    EXPECT_EQ(conn.SendPacket(tooLarge), PERR_NOMEM);
    EXPECT_TRUE(DrainPeer(peer).empty());
    // An oversized packet is the caller's error, so the connection is not marked broken.
    EXPECT_FALSE(conn.IsBroken());
}

// The reproduction: after an acknowledgement, 8192 arguments make a packet of
// 65540 bytes. Nothing goes out (before, the peer got its own acknowledgement
// back) and the caller gets the error; 8191 arguments still fit.
TEST_F(ConnectionTest, ArgumentsThatDoNotFitAreNotSent)
{
    // The expected sizes 65532 and 65540 differ by 8, so each PutInt adds 8 bytes, and 8192
    // arguments no longer fit.
    for (const int count : {8191, 8192})
    {
        SCOPED_TRACE(count);
        // An acknowledgement carrying ATTR_FUNCTION, as the assert below checks, starts each
        // round.
        PeerSend({0xC8, 0x23, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x08, 0xFF, 0xFF, 0xBF, 0xDA});
        conn.ReceivePacket();
        ASSERT_TRUE(conn.incoming.HasAttribute(ATTR_FUNCTION));
        for (int i = 0; i < count; ++i)
        {
            conn.PutInt(i);
        }
        int raised = PERR_OK;
        // SendArguments reports failure by throwing the int code.
        try
        {
            conn.SendArguments();
        }
        catch (int e)
        {
            raised = e;
        }
        const Bytes sent = DrainPeer(peer);
        if (count == 8191)
        {
            EXPECT_EQ(raised, PERR_OK);
            EXPECT_EQ(sent.size(), 65532u);
        }
        else
        {
            EXPECT_EQ(raised, PERR_NOMEM);
            EXPECT_TRUE(sent.empty()) << sent.size() << " bytes sent";
        }
        // On both paths the argument state is reset and the outgoing buffer emptied, so the next
        // round starts clean.
        EXPECT_FALSE(conn.argsStarted);
        EXPECT_EQ(conn.outgoing.stream.size(), 0u);
    }
}

// A peer that stops reading: the send gives up at the idle limit and the
// connection is broken, instead of half a packet left on a healthy-looking one.
TEST_F(ConnectionTest, StalledSendBreaksTheConnection)
{
    // The peer never reads, so the socket buffers fill and a send eventually blocks until the idle
    // limit ends it.
    const CPacket big = PacketOfLength(PKT_MAX_LENGTH);
    int sends = 0;
    // The cap of 1000 ends the loop even if no send ever stalls; EXPECT_LT below shows that the
    // stall happened.
    while (!conn.IsBroken() && sends < 1000)
    {
        conn.SendPacket(big);
        ++sends;
    }
    EXPECT_EQ(conn.errorFlags & CONN_SOCKET_ERROR, CONN_SOCKET_ERROR);
    EXPECT_LT(sends, 1000);
    // Nothing more is sent or awaited on a broken connection.
    EXPECT_EQ(conn.SendPacket(big), PERR_PIPE);
    EXPECT_EQ(conn.ReceiveOnce(), PERR_INVAL);
}

// The same through TLS, and a cancel request ends such a send as well.
TEST_F(ConnectionTest, StalledTlsSendBreaksTheConnection)
{
    for (const bool cancel : {false, true})
    {
        SCOPED_TRACE(cancel ? "cancelled" : "idle limit");
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        CConnection client;
        client.AttachSocket(fds[0]);
        std::atomic<bool> flag{false};
        client.cancelFlag = &flag;
        if (cancel)
        {
            // In the cancel case the idle limit is raised to the default, so only the flag can end
            // the send within the 2 s bound.
            client.idleLimit = std::chrono::seconds(CONN_IDLE_LIMIT_SECONDS);
        }
        // The peer completes the handshake and then reads nothing.
        std::atomic<bool> accepted{false};
        std::thread server(
            [&]
            {
                SSL_CTX* ctx = TestServerTlsContext();
                // The server accepts on its own thread because the client's handshake and
                // SSL_accept each wait on the other.
                SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
                if (ssl != nullptr)
                {
                    SSL_set_fd(ssl, fds[1]);
                    accepted = SSL_accept(ssl) == 1;
                    // SSL_free leaves fds[1] open, and it is never read until the close below:
                    // that is what stalls the client's sends.
                    SSL_free(ssl);
                }
            });
        ASSERT_EQ(client.TlsHandshake(TLS_METHOD_TLSV1), PERR_OK);
        server.join();
        ASSERT_TRUE(accepted);
        std::thread canceller;
        if (cancel)
        {
            canceller = std::thread(
                [&]
                {
                    // The flag is raised 300 ms into the sends.
                    std::this_thread::sleep_for(300ms);
                    flag = true;
                });
        }
        const auto start = std::chrono::steady_clock::now();
        const CPacket big = PacketOfLength(PKT_MAX_LENGTH);
        int sends = 0;
        while (!client.IsBroken() && sends < 1000)
        {
            client.SendPacket(big);
            ++sends;
        }
        if (canceller.joinable())
        {
            canceller.join();
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        }
        EXPECT_EQ(client.errorFlags & CONN_SOCKET_ERROR, CONN_SOCKET_ERROR);
        EXPECT_LT(sends, 1000);
        ::close(fds[1]);
    }
}
