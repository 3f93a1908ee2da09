/*
 * Runs a loopback server on its own thread that answers benchmark clients with replies built
 * before the run. Start creates the optional TLS context, the two buffers and a listening socket
 * on a free port, then starts the worker in Run. Run accepts one connection at a time: in protocol
 * mode it first plays the greeting and login, may start TLS, and then hands the socket to Serve
 * until the client leaves. Every read goes through Receive and ReadExact, which share the input
 * buffer and its inputStart and inputEnd marks, and every write goes through WriteAll. Stop raises
 * the stopping flag that every wait checks once per receive round, then joins the worker.
 */
#include "CBenchPeer.h"

#include "CAccountService.h"

#include "CPacket.h"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// This flag makes the provider loading in PrepareTls run only once per process.
std::once_flag g_tlsPrepared;

// The function returns null if the context cannot be made or the cipher cannot be set. The caller
// owns the context and must free it.
SSL_CTX* NewContext(const SSL_METHOD* method)
{
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr)
    {
        return nullptr;
    }
    // Anonymous RC4 suites exist only at security level 0.
    SSL_CTX_set_security_level(ctx, 0);
    // An anonymous-DH server needs DH parameters, and this line lets OpenSSL choose them.
    SSL_CTX_set_dh_auto(ctx, 1);
    if (SSL_CTX_set_cipher_list(ctx, "ADH-RC4-MD5") != 1)
    {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// With a receive time-out of PEER_POLL_MS (200 ms gives {0, 200000}), a blocking accept, recv or
// SSL_read on this socket returns at least once per round, so the worker can check the stopping
// flag.
void SetReceiveRound(int fd)
{
    timeval round{0, PEER_POLL_MS * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &round, sizeof round);
}
} // namespace

// Stop joins the worker before the context is freed, because the worker passes serverContext to
// SSL_new.
CBenchPeer::~CBenchPeer()
{
    Stop();
    if (serverContext != nullptr)
    {
        SSL_CTX_free(serverContext);
    }
}

void CBenchPeer::PrepareTls()
{
    std::call_once(g_tlsPrepared,
                   []
                   {
                       // Naming one provider stops the default one from loading by itself.
                       OSSL_PROVIDER_load(nullptr, "legacy");
                       OSSL_PROVIDER_load(nullptr, "default");
                   });
}

// The caller owns the returned context, which is null on failure.
SSL_CTX* CBenchPeer::NewClientContext()
{
    PrepareTls();
    return NewContext(TLSv1_client_method());
}

// The server context, the buffers and the listening socket are all made before the worker starts.
// No reply or buffer is allocated once serving has begun.
bool CBenchPeer::Start()
{
    // A client that goes away mid-reply must not kill the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    if (tlsMethod != 0)
    {
        PrepareTls();
        serverContext = NewContext(TLSv1_server_method());
        if (serverContext == nullptr)
        {
            error = "no TLS 1.0 ADH-RC4-MD5 server context";
            return false;
        }
    }
    // The buffers are allocated only here. The worker reads login packets into buffer and stages
    // received bytes in input.
    buffer.reset(new uint8_t[PEER_BUFFER_SIZE]);
    input.reset(new uint8_t[PEER_BUFFER_SIZE]);
    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back into address.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (listenSocket < 0 ||
        ::bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenSocket, 4) != 0 ||
        ::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    {
        error = "cannot listen on 127.0.0.1";
        return false;
    }
    port = ntohs(address.sin_port);
    // accept honours the receive time-out, so the thread can see Stop.
    SetReceiveRound(listenSocket);
    stopping = false;
    // The worker reads mode, noDelay, tlsMethod and the replies from here on, so they must not
    // change after Start.
    worker = std::thread([this] { Run(); });
    return true;
}

void CBenchPeer::Stop()
{
    // The flag is raised before the join, so the worker leaves within about one receive round. The
    // destructor calls Stop as well, and a second call finds nothing to join or close.
    stopping = true;
    if (worker.joinable())
    {
        worker.join();
    }
    if (listenSocket >= 0)
    {
        ::close(listenSocket);
        listenSocket = -1;
    }
}

void CBenchPeer::Run()
{
    while (!stopping)
    {
        // The call fails with EAGAIN after each receive round with no client, and the loop then
        // checks stopping again.
        const int fd = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            continue; // a receive round passed, or a transient failure
        }
        SetReceiveRound(fd);
        // The input marks are reset for each new connection, so bytes left over from the previous
        // client are dropped.
        inputStart = inputEnd = 0;
        const int on = noDelay ? 1 : 0;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Only protocol mode has a greeting and login, and they always run in plain TCP.
        if (mode == PEER_PROTOCOL && !ServeLogin(fd))
        {
            ::close(fd);
            continue;
        }
        SSL* ssl = nullptr;
        // The client starts TLS only after the login answer, so nothing of
        // the handshake can be among the bytes already taken.
        if (tlsMethod != 0 && inputStart != inputEnd)
        {
            ::close(fd);
            continue;
        }
        if (tlsMethod != 0)
        {
            // Each handshake read that times out returns SSL_ERROR_WANT_READ, and the loop retries
            // until the handshake ends, fails another way, or Stop is called.
            ssl = SSL_new(serverContext);
            SSL_set_fd(ssl, fd);
            int r;
            while ((r = SSL_accept(ssl)) <= 0 && SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ &&
                   !stopping)
            {
            }
            if (r <= 0)
            {
                SSL_free(ssl);
                ::close(fd);
                continue;
            }
        }
        // Serve returns once the client closes, logs out, sends a bad length, or a write fails;
        // the socket and the SSL object are then released here.
        Serve(fd, ssl);
        if (ssl != nullptr)
        {
            SSL_free(ssl);
        }
        ::close(fd);
    }
}

// The unread bytes are moved to the front first: with start 10 and end 30, 20 bytes move and end
// becomes 20. The function returns after one successful read of any size. Time-outs loop back to
// check stopping, while a close, an error or stopping returns false.
bool CBenchPeer::Receive(int fd, SSL* ssl)
{
    if (inputStart == inputEnd)
    {
        inputStart = inputEnd = 0;
    }
    else if (inputStart > 0)
    {
        std::memmove(input.get(), input.get() + inputStart, inputEnd - inputStart);
        inputEnd -= inputStart;
        inputStart = 0;
    }
    uint8_t* to = input.get() + inputEnd;
    const size_t room = PEER_BUFFER_SIZE - inputEnd;
    for (;;)
    {
        if (stopping)
        {
            return false;
        }
        if (ssl == nullptr)
        {
            const ssize_t r = ::recv(fd, to, room, 0);
            if (r > 0)
            {
                inputEnd += static_cast<size_t>(r);
                return true;
            }
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            {
                return false;
            }
            continue;
        }
        const int r = SSL_read(ssl, to, static_cast<int>(room));
        if (r > 0)
        {
            inputEnd += static_cast<size_t>(r);
            return true;
        }
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ)
        {
            return false;
        }
    }
}

// The function calls Receive until n unread bytes are held, then takes exactly n. Any further
// bytes stay in input for the next request, so one receive can serve several requests.
bool CBenchPeer::ReadExact(int fd, SSL* ssl, uint8_t* to, size_t n)
{
    while (inputEnd - inputStart < n)
    {
        if (!Receive(fd, ssl))
        {
            return false;
        }
    }
    std::memcpy(to, input.get() + inputStart, n);
    inputStart += n;
    return true;
}

// With TLS, a blocking SSL_write without partial writes sends everything or fails, so one call is
// enough. Plain sends loop over partial sends, retry on EINTR, and use MSG_NOSIGNAL.
bool CBenchPeer::WriteAll(int fd, SSL* ssl, const uint8_t* from, size_t n)
{
    if (ssl != nullptr)
    {
        return n == 0 || SSL_write(ssl, from, static_cast<int>(n)) == static_cast<int>(n);
    }
    size_t sent = 0;
    while (sent < n)
    {
        const ssize_t r = ::send(fd, from + sent, n - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
        {
            continue;
        }
        if (r <= 0)
        {
            return false;
        }
        sent += static_cast<size_t>(r);
    }
    return true;
}

// The login runs in plain TCP, before any TLS, so every read and write here passes a null SSL.
bool CBenchPeer::ServeLogin(int fd)
{
    CPacket greeting;
    greeting.code = PKT_CHALLENGE;
    const uint8_t challenge[PEER_CHALLENGE_SIZE] = {0x5a, 1, 2,  3,  4,  5,  6,  7,
                                                    8,    9, 10, 11, 12, 13, 14, 15};
    greeting.AddBytes(ATTR_CHALLENGE, challenge, sizeof challenge);
    int n = greeting.Serialize(buffer.get(), PEER_BUFFER_SIZE);
    if (!WriteAll(fd, nullptr, buffer.get(), static_cast<size_t>(n)))
    {
        return false;
    }
    // Any login is accepted: the benchmarks measure calls, not the login.
    uint8_t* b = buffer.get();
    if (!ReadExact(fd, nullptr, b, PKT_HEADER_SIZE))
    {
        return false;
    }
    // The length is big-endian in bytes 2 and 3: 0x01 and 0x20 give 288. Its largest value, 65535,
    // is below PEER_BUFFER_SIZE, so any packet fits the buffer.
    const size_t length = static_cast<size_t>((b[2] << 8) | b[3]);
    if (b[0] != PKT_LOGIN || length < PKT_HEADER_SIZE ||
        !ReadExact(fd, nullptr, b + PKT_HEADER_SIZE, length - PKT_HEADER_SIZE))
    {
        return false;
    }
    CPacket answer;
    answer.code = PKT_LOGIN_OK;
    // The answer carries tlsMethod, and Run starts the TLS handshake right after this packet when
    // it is nonzero.
    answer.AddInt(ATTR_ENCRYPTION, tlsMethod);
    n = answer.Serialize(buffer.get(), PEER_BUFFER_SIZE);
    return WriteAll(fd, nullptr, buffer.get(), static_cast<size_t>(n));
}

void CBenchPeer::Serve(int fd, SSL* ssl)
{
    uint8_t* b = buffer.get();
    // In raw mode the content of the request is ignored: every rawRequestSize bytes get the whole
    // callReply.
    if (mode == PEER_RAW)
    {
        while (ReadExact(fd, ssl, b, rawRequestSize))
        {
            if (!WriteAll(fd, ssl, callReply.data(), callReply.size()))
            {
                return;
            }
        }
        return;
    }
    while (ReadExact(fd, ssl, b, PKT_HEADER_SIZE))
    {
        const size_t length = static_cast<size_t>((b[2] << 8) | b[3]);
        if (length < PKT_HEADER_SIZE ||
            !ReadExact(fd, ssl, b + PKT_HEADER_SIZE, length - PKT_HEADER_SIZE))
        {
            return;
        }
        // A packet with any other code is read whole and gets no answer.
        const std::vector<uint8_t>* reply = nullptr;
        if (b[0] == PKT_CALL)
        {
            reply = &callReply;
        }
        else if (b[0] == PKT_DATA)
        {
            reply = &argsReply;
        }
        else if (b[0] == PKT_LOGOUT)
        {
            return;
        }
        // An empty reply means that packet type gets no answer at all.
        if (reply != nullptr && !reply->empty() && !WriteAll(fd, ssl, reply->data(), reply->size()))
        {
            return;
        }
    }
}

// The user name and password are fixed, because ServeLogin accepts any login.
bool CBenchPeer::ConnectClient(CAccountService& service) const
{
    service.SetServer("127.0.0.1", port);
    service.SetCredentials("bench", "secret");
    service.SetClientVersion(CLIENT_VERSION);
    return service.Connect() == ACC_CONNECTED;
}

// The function also returns -1 when the socket cannot be made, since fd is then already negative.
int CBenchPeer::ConnectRaw(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The loop reads until all n bytes are in. A recv result of 0 or less ends it with false.
bool CBenchPeer::RecvExact(int fd, uint8_t* to, size_t n)
{
    size_t got = 0;
    while (got < n)
    {
        const ssize_t r = ::recv(fd, to + got, n - got, 0);
        if (r <= 0)
        {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}
