#include "CConnection.h"

#include "ProtocolErrors.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{
std::atomic<long long> g_idleLimitMs{CONN_IDLE_LIMIT_SECONDS * 1000LL};

// Created once per process on the first TLS upgrade, never freed.
std::once_flag g_tlsOnce;
SSL_CTX* g_tls1Context = nullptr;
SSL_CTX* g_ssl3Context = nullptr;

SSL_CTX* MakeContext(const SSL_METHOD* method)
{
    if (method == nullptr)
    {
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx != nullptr)
    {
        // OpenSSL 3 refuses anonymous RC4 suites above level 0.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, CONN_TLS_CIPHERS);
    }
    return ctx;
}

void CreateTlsContexts()
{
    SSL_library_init();
    // RC4 lives in the legacy provider; loading it explicitly stops the default
    // provider from loading by itself, so both are named.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    g_tls1Context = MakeContext(TLSv1_method());
    g_ssl3Context = MakeContext(SSLv3_method());
}

// TLS writes go through OpenSSL's socket BIO, which uses write() and would
// raise SIGPIPE on a socket the peer has closed. The signal is blocked on this
// thread for the duration and a SIGPIPE it caused is consumed.
class SigPipeBlocker
{
public:
    SigPipeBlocker()
    {
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    }
    ~SigPipeBlocker()
    {
        if (!wasPending)
        {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1)
            {
                const timespec zero{0, 0};
                sigtimedwait(&pipeSet, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }
    SigPipeBlocker(const SigPipeBlocker&) = delete;
    SigPipeBlocker& operator=(const SigPipeBlocker&) = delete;

private:
    sigset_t pipeSet;
    sigset_t oldMask;
    bool wasPending = false;
};
} // namespace

void CConnection::SetIdleLimit(std::chrono::milliseconds limit)
{
    g_idleLimitMs = limit.count();
}

std::chrono::milliseconds CConnection::IdleLimit()
{
    return std::chrono::milliseconds(g_idleLimitMs.load());
}

CConnection::CConnection() : buffer(new uint8_t[PKT_MAX_LENGTH]) {}

CConnection::~CConnection()
{
    if (tls != nullptr)
    {
        SSL_free(tls);
    }
    if (socket >= 0)
    {
        ::close(socket);
    }
}

void CConnection::AttachSocket(int fd)
{
    socket = fd;
    // A blocked recv or SSL_read returns after one round, so reads keep the
    // same one-second rhythm as the waits and can give up on a silent peer.
    timeval round{CONN_WAIT_ROUND_MS / 1000, (CONN_WAIT_ROUND_MS % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &round, sizeof round);
    const auto limit = IdleLimit();
    timeval sendLimit{static_cast<time_t>(limit.count() / 1000),
                      static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
}

bool CConnection::IdleExpired(std::chrono::steady_clock::time_point since) const
{
    return std::chrono::steady_clock::now() - since >= IdleLimit();
}

int CConnection::WaitReadable()
{
    // Decrypted bytes already held by TLS would never wake the socket.
    if (tlsMethod != TLS_METHOD_NONE && tls != nullptr && SSL_pending(tls) > 0)
    {
        return PERR_OK;
    }
    if (socket < 0)
    {
        return -PERR_INVAL;
    }
    // poll rather than select: a descriptor above FD_SETSIZE must not overflow a set.
    pollfd p{socket, POLLIN | POLLPRI, 0};
    errno = 0;
    const int r = ::poll(&p, 1, CONN_WAIT_ROUND_MS);
    if (r < 0)
    {
        return errno == EINTR ? PERR_TIMEDOUT : r;
    }
    if (r == 0)
    {
        return PERR_TIMEDOUT;
    }
    if ((p.revents & POLLIN) == 0 && (p.revents & (POLLPRI | POLLERR | POLLHUP | POLLNVAL)) != 0)
    {
        return -PERR_INVAL;
    }
    return PERR_OK;
}

int CConnection::ReadExact(uint8_t* destination, size_t n)
{
    if (n == 0)
    {
        return 0;
    }
    size_t got = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (got < n)
    {
        if (tlsMethod == TLS_METHOD_NONE)
        {
            const ssize_t r = ::recv(socket, destination + got, n - got, 0);
            if (r > 0)
            {
                got += static_cast<size_t>(r);
                lastProgress = std::chrono::steady_clock::now();
                continue;
            }
            if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            {
                if (errno == EINTR || !IdleExpired(lastProgress))
                {
                    continue;
                }
                errorFlags |= CONN_SOCKET_ERROR;
            }
            break;
        }
        const int want = static_cast<int>(n - got);
        const int r = SSL_read(tls, destination + got, want);
        if (r > 0)
        {
            got += static_cast<size_t>(r);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        const int e = SSL_get_error(tls, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_NONE)
        {
            if (!IdleExpired(lastProgress))
            {
                continue;
            }
            errorFlags |= CONN_SOCKET_ERROR;
        }
        return 0;
    }
    return static_cast<int>(got);
}

int CConnection::Send(const uint8_t* data, size_t size)
{
    if (tlsMethod == TLS_METHOD_NONE)
    {
        // MSG_NOSIGNAL: a peer that has gone must not kill the process. A send
        // cut short by a signal goes on, or the stream would lose its framing.
        size_t sent = 0;
        while (sent < size)
        {
            const ssize_t r = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR)
            {
                continue;
            }
            if (r <= 0)
            {
                return sent > 0 ? static_cast<int>(sent) : -1;
            }
            sent += static_cast<size_t>(r);
        }
        return static_cast<int>(sent);
    }
    if (tls == nullptr)
    {
        return -PERR_INVAL;
    }
    SigPipeBlocker guard;
    for (;;)
    {
        const int r = SSL_write(tls, data, static_cast<int>(size));
        if (r > 0)
        {
            return r;
        }
        if (SSL_get_error(tls, r) != SSL_ERROR_WANT_WRITE)
        {
            return -PERR_INVAL;
        }
    }
}

void CConnection::SendPacket(const CPacket& packet)
{
    const int n = packet.Serialize(buffer.get(), PKT_MAX_LENGTH);
    if (n > 0 && packet.code != 0)
    {
        Send(buffer.get(), static_cast<size_t>(n));
    }
}

int CConnection::ReadPacket()
{
    if (ReadExact(buffer.get(), PKT_HEADER_SIZE) < static_cast<int>(PKT_HEADER_SIZE))
    {
        ERR_print_errors_fp(stderr);
        errorFlags |= CONN_BAD_PACKET;
        return PERR_INVAL;
    }
    const uint8_t* h = buffer.get();
    incoming.code = h[0];
    incoming.version = h[1];
    incoming.length = static_cast<uint16_t>((h[2] << 8) | h[3]);
    const size_t length = incoming.length;
    if (length < PKT_HEADER_SIZE)
    {
        ERR_print_errors_fp(stderr);
        errorFlags |= CONN_BAD_PACKET;
        return PERR_INVAL;
    }
    const size_t body = length - PKT_HEADER_SIZE;
    if (ReadExact(buffer.get() + PKT_HEADER_SIZE, body) < static_cast<int>(body))
    {
        ERR_print_errors_fp(stderr);
        errorFlags |= CONN_BAD_PACKET;
        return PERR_INVAL;
    }
    if (incoming.Parse(buffer.get(), length) != static_cast<int>(length))
    {
        errorFlags |= CONN_BAD_PACKET;
        return PERR_INVAL;
    }
    return PERR_OK;
}

int CConnection::ReceivePacket()
{
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        const int r = WaitReadable();
        if (r == PERR_OK)
        {
            break;
        }
        if (r != PERR_TIMEDOUT || IdleExpired(start))
        {
            errorFlags |= CONN_SOCKET_ERROR;
            return PERR_OK;
        }
    }
    ReadPacket();
    return PERR_OK;
}

int CConnection::ReceiveOnce()
{
    const int r = WaitReadable();
    if (r == PERR_TIMEDOUT)
    {
        return PERR_TIMEDOUT;
    }
    if (r != PERR_OK)
    {
        errorFlags |= CONN_SOCKET_ERROR;
        return PERR_INVAL;
    }
    return ReadPacket();
}

int CConnection::NextResultPacket()
{
    incoming.Clear();
    const auto start = std::chrono::steady_clock::now();
    int r;
    while ((r = ReceiveOnce()) == PERR_TIMEDOUT)
    {
        if (IdleExpired(start))
        {
            errorFlags |= CONN_SOCKET_ERROR;
            return PERR_INVAL;
        }
    }
    if (r != PERR_OK)
    {
        return r;
    }
    return incoming.code == PKT_DATA ? PERR_OK : PERR_BADMSG;
}

int CConnection::StartTls(int method)
{
    if (method != TLS_METHOD_TLSV1 && method != TLS_METHOD_SSLV3)
    {
        return PERR_INVAL;
    }
    std::call_once(g_tlsOnce, CreateTlsContexts);
    SSL_CTX* ctx = method == TLS_METHOD_TLSV1 ? g_tls1Context : g_ssl3Context;
    if (ctx == nullptr)
    {
        return PERR_INVAL;
    }
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr)
    {
        return PERR_INVAL;
    }
    if (tls != nullptr)
    {
        SSL_free(tls);
    }
    tls = ssl;
    tlsMethod = method;
    SSL_set_session(tls, nullptr);
    SSL_set_mode(tls, SSL_MODE_AUTO_RETRY);
    if (SSL_set_fd(tls, socket) != 1)
    {
        return PERR_INVAL;
    }
    return PERR_OK;
}

int CConnection::TlsHandshake(int method)
{
    if (StartTls(method) != PERR_OK)
    {
        return PERR_INVAL;
    }
    SigPipeBlocker guard;
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        const int r = SSL_connect(tls);
        const int e = SSL_get_error(tls, r);
        if (e == SSL_ERROR_NONE)
        {
            return PERR_OK;
        }
        // A receive round that ended without data; the handshake goes on
        // until the idle limit.
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !IdleExpired(start))
        {
            continue;
        }
        ERR_clear_error();
        return PERR_ACCES;
    }
}

void CConnection::PutInt(int32_t value)
{
    if (!argsStarted)
    {
        outgoing.Clear();
        outgoing.code = PKT_DATA;
        argsStarted = true;
    }
    const int r = outgoing.AddInt(ATTR_DATA, value);
    if (r != PERR_OK)
    {
        throw r;
    }
}

void CConnection::SendArguments()
{
    if (!argsStarted)
    {
        return;
    }
    argsStarted = false;
    SendPacket(outgoing);
    outgoing.Clear();
}

int CConnection::PrepareValue()
{
    if (incoming.AtEnd())
    {
        return NextResultPacket();
    }
    return PERR_OK;
}

int32_t CConnection::GetInt()
{
    int r = PrepareValue();
    int32_t value = 0;
    if (r == PERR_OK)
    {
        r = incoming.GetInt(ATTR_DATA, value);
    }
    if (r != PERR_OK)
    {
        throw r;
    }
    return value;
}

int CConnection::Get8Bytes(uint64_t& word)
{
    const int r = PrepareValue();
    if (r != PERR_OK)
    {
        return r;
    }
    if (incoming.AtEnd())
    {
        return PERR_NOENT;
    }
    // A shorter value would leave bytes undefined; only full 8-byte values pass.
    if (incoming.stream[incoming.cursor].data.size() != 8)
    {
        return PERR_INVAL;
    }
    uint8_t bytes[8];
    size_t size = sizeof bytes;
    const int g = incoming.GetBytes(ATTR_DATA, bytes, size);
    if (g != PERR_OK)
    {
        return g;
    }
    word = 0;
    for (uint8_t b : bytes)
    {
        word = (word << 8) | b;
    }
    return PERR_OK;
}

int CConnection::GetDouble(double& value)
{
    uint64_t word = 0;
    const int r = Get8Bytes(word);
    if (r == PERR_OK)
    {
        value = std::bit_cast<double>(word);
    }
    return r;
}

int CConnection::GetInt64(int64_t& value)
{
    uint64_t word = 0;
    const int r = Get8Bytes(word);
    if (r == PERR_OK)
    {
        value = static_cast<int64_t>(word);
    }
    return r;
}

int CConnection::GetData(std::vector<uint8_t>& data)
{
    const int r = PrepareValue();
    if (r != PERR_OK)
    {
        return r;
    }
    if (incoming.AtEnd())
    {
        return PERR_NOENT;
    }
    try
    {
        data = incoming.stream[incoming.cursor].data;
    }
    catch (const std::bad_alloc&)
    {
        return PERR_NOMEM;
    }
    ++incoming.cursor;
    return PERR_OK;
}
