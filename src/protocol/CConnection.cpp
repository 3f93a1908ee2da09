#include "CConnection.h"

#include "ProtocolErrors.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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
// raise SIGPIPE on a socket the peer has closed (a read may write an alert).
// Unless the process ignores SIGPIPE (every program of the system does), the
// signal is blocked on this thread for the duration and a SIGPIPE it caused is
// consumed.
class SigPipeBlocker
{
public:
    explicit SigPipeBlocker(bool needed) : active(needed)
    {
        if (!active)
        {
            return;
        }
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
        if (!active)
        {
            return;
        }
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
    bool active;
    sigset_t pipeSet;
    sigset_t oldMask;
    bool wasPending = false;
};

bool SigPipeIgnored()
{
    struct sigaction current
    {
    };
    return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}
} // namespace

void CConnection::SetIdleLimit(std::chrono::milliseconds limit)
{
    g_idleLimitMs = limit.count();
}

std::chrono::milliseconds CConnection::IdleLimit()
{
    return std::chrono::milliseconds(g_idleLimitMs.load());
}

CConnection::CConnection()
    : buffer(new uint8_t[PKT_MAX_LENGTH]), receiveBuffer(new uint8_t[PKT_MAX_LENGTH])
{
}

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
    // Blocked receives and sends return after one slice, so every wait can
    // look at the cancel flag, the one-second round and the idle limit.
    timeval slice{0, CONN_CANCEL_CHECK_MS * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
}

bool CConnection::IsCancelled() const
{
    return cancelFlag != nullptr && cancelFlag->load(std::memory_order_relaxed);
}

std::chrono::milliseconds CConnection::EffectiveIdleLimit() const
{
    return idleLimit.count() > 0 ? idleLimit : IdleLimit();
}

bool CConnection::IdleExpired(std::chrono::steady_clock::time_point since) const
{
    return std::chrono::steady_clock::now() - since >= EffectiveIdleLimit();
}

int CConnection::WaitReadable()
{
    // Bytes already received, or decrypted bytes held by TLS, would never wake the socket.
    if (receiveEnd > receiveStart)
    {
        return PERR_OK;
    }
    if (tlsMethod != TLS_METHOD_NONE && tls != nullptr && SSL_pending(tls) > 0)
    {
        return PERR_OK;
    }
    if (socket < 0)
    {
        return -PERR_INVAL;
    }
    const auto roundEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(CONN_WAIT_ROUND_MS);
    for (;;)
    {
        if (IsCancelled())
        {
            return -PERR_INVAL;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            roundEnd - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            return PERR_TIMEDOUT;
        }
        // poll rather than select: a descriptor above FD_SETSIZE must not overflow a set.
        pollfd p{socket, POLLIN | POLLPRI, 0};
        errno = 0;
        const int r = ::poll(
            &p, 1, static_cast<int>(std::min<long long>(left.count(), CONN_CANCEL_CHECK_MS)));
        if (r < 0)
        {
            return errno == EINTR ? PERR_TIMEDOUT : r;
        }
        if (r == 0)
        {
            continue;
        }
        if ((p.revents & POLLIN) == 0 &&
            (p.revents & (POLLPRI | POLLERR | POLLHUP | POLLNVAL)) != 0)
        {
            return -PERR_INVAL;
        }
        return PERR_OK;
    }
}

int CConnection::FillOnce()
{
    if (receiveStart == receiveEnd)
    {
        receiveStart = receiveEnd = 0;
    }
    else if (receiveEnd == PKT_MAX_LENGTH)
    {
        // A packet is at most as long as the buffer, so moving the unparsed
        // bytes to the front always makes room for the rest of it.
        std::memmove(receiveBuffer.get(), receiveBuffer.get() + receiveStart,
                     receiveEnd - receiveStart);
        receiveEnd -= receiveStart;
        receiveStart = 0;
    }
    uint8_t* to = receiveBuffer.get() + receiveEnd;
    const size_t room = PKT_MAX_LENGTH - receiveEnd;
    if (tlsMethod == TLS_METHOD_NONE)
    {
        const ssize_t r = ::recv(socket, to, room, 0);
        if (r > 0)
        {
            receiveEnd += static_cast<size_t>(r);
            return static_cast<int>(r);
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        {
            return FILL_TIMEOUT;
        }
        return FILL_FAILED;
    }
    if (tls == nullptr)
    {
        return FILL_FAILED;
    }
    // A read may answer the peer (an alert): a peer that has gone must not
    // raise SIGPIPE here.
    SigPipeBlocker guard(!sigPipeIgnored);
    const int r = SSL_read(tls, to, static_cast<int>(std::min<size_t>(room, INT32_MAX)));
    if (r > 0)
    {
        receiveEnd += static_cast<size_t>(r);
        return r;
    }
    const int e = SSL_get_error(tls, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_NONE)
    {
        return FILL_TIMEOUT;
    }
    return FILL_FAILED;
}

int CConnection::ReadExact(uint8_t* destination, size_t n)
{
    size_t got = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (got < n)
    {
        const size_t buffered = receiveEnd - receiveStart;
        if (buffered > 0)
        {
            const size_t take = std::min(buffered, n - got);
            std::memcpy(destination + got, receiveBuffer.get() + receiveStart, take);
            receiveStart += take;
            got += take;
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (socket < 0 || IsCancelled())
        {
            errorFlags |= CONN_SOCKET_ERROR;
            break;
        }
        const int r = FillOnce();
        if (r == FILL_TIMEOUT)
        {
            if (!IdleExpired(lastProgress))
            {
                continue;
            }
            errorFlags |= CONN_SOCKET_ERROR;
        }
        if (r < 0)
        {
            return tlsMethod == TLS_METHOD_NONE ? static_cast<int>(got) : 0;
        }
    }
    return static_cast<int>(got);
}

int CConnection::SendPlain(const uint8_t* data, size_t size)
{
    // MSG_NOSIGNAL: a peer that has gone must not kill the process. A send
    // cut short by a signal or by a slice goes on, or the stream would lose
    // its framing; only the idle limit or a cancel request end it.
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (sent < size)
    {
        if (IsCancelled())
        {
            return -1;
        }
        const ssize_t r = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL);
        if (r > 0)
        {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) &&
            !IdleExpired(start))
        {
            continue;
        }
        return -1;
    }
    return static_cast<int>(sent);
}

int CConnection::SendTls(const uint8_t* data, size_t size)
{
    if (tls == nullptr)
    {
        return -PERR_INVAL;
    }
    SigPipeBlocker guard(!sigPipeIgnored);
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        if (IsCancelled())
        {
            return -PERR_INVAL;
        }
        // Retried with the same arguments, as TLS requires after WANT_WRITE.
        const int r = SSL_write(tls, data, static_cast<int>(size));
        if (r > 0)
        {
            return r;
        }
        const int e = SSL_get_error(tls, r);
        if ((e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) || IdleExpired(start))
        {
            ERR_clear_error();
            return -PERR_INVAL;
        }
    }
}

int CConnection::Send(const uint8_t* data, size_t size)
{
    if (socket < 0)
    {
        errorFlags |= CONN_SOCKET_ERROR;
        return -PERR_INVAL;
    }
    const int r = tlsMethod == TLS_METHOD_NONE ? SendPlain(data, size) : SendTls(data, size);
    if (r < 0 || static_cast<size_t>(r) != size)
    {
        errorFlags |= CONN_SOCKET_ERROR;
        return r < 0 ? r : -PERR_INVAL;
    }
    return r;
}

int CConnection::SendPacket(const CPacket& packet)
{
    // Checked before serialising: the serialiser's "too large" status is also
    // a valid packet length, and sending that many bytes of the buffer would
    // repeat whatever it held before.
    if (!packet.Fits(PKT_MAX_LENGTH))
    {
        return PERR_NOMEM;
    }
    const int total = packet.ComputedLength();
    if (packet.code == 0)
    {
        return PERR_OK; // a headerless packet is never sent
    }
    const int n = packet.Serialize(buffer.get(), PKT_MAX_LENGTH);
    if (n != total)
    {
        return PERR_NOMEM;
    }
    return Send(buffer.get(), static_cast<size_t>(n)) == n ? PERR_OK : PERR_PIPE;
}

int CConnection::ReadPacket(std::chrono::steady_clock::time_point firstByteDeadline)
{
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;)
    {
        const size_t have = receiveEnd - receiveStart;
        const uint8_t* h = receiveBuffer.get() + receiveStart;
        if (have >= PKT_HEADER_SIZE)
        {
            incoming.code = h[0];
            incoming.version = h[1];
            incoming.length = static_cast<uint16_t>((h[2] << 8) | h[3]);
            const size_t length = incoming.length;
            if (length < PKT_HEADER_SIZE)
            {
                // The stream has lost its framing; nothing after this can be trusted.
                receiveStart = receiveEnd;
                errorFlags |= CONN_BAD_PACKET;
                return PERR_INVAL;
            }
            if (have >= length)
            {
                receiveStart += length;
                if (incoming.Parse(h, length) != static_cast<int>(length))
                {
                    errorFlags |= CONN_BAD_PACKET;
                    return PERR_INVAL;
                }
                return PERR_OK;
            }
        }
        if (socket < 0 || IsCancelled())
        {
            errorFlags |= CONN_SOCKET_ERROR;
            return PERR_INVAL;
        }
        const auto now = std::chrono::steady_clock::now();
        if (have == 0 && now >= firstByteDeadline)
        {
            return PERR_TIMEDOUT;
        }
        if (have > 0 && now - lastProgress >= EffectiveIdleLimit())
        {
            errorFlags |= CONN_SOCKET_ERROR;
            return PERR_INVAL;
        }
        const int r = FillOnce();
        if (r > 0)
        {
            lastProgress = std::chrono::steady_clock::now();
        }
        else if (r == FILL_FAILED)
        {
            // The peer closed or the socket failed: the packet cannot be read whole.
            ERR_print_errors_fp(stderr);
            errorFlags |= CONN_BAD_PACKET;
            return PERR_INVAL;
        }
    }
}

int CConnection::ReceivePacket()
{
    if (IsBroken())
    {
        // The stream's framing is gone; a later packet could not be trusted.
        return PERR_OK;
    }
    // No overall limit beyond the idle limit: rounds repeat while nothing arrives.
    const int r = ReadPacket(std::chrono::steady_clock::now() + EffectiveIdleLimit());
    if (r == PERR_TIMEDOUT)
    {
        errorFlags |= CONN_SOCKET_ERROR;
    }
    return PERR_OK;
}

int CConnection::ReceiveOnce()
{
    if (IsBroken())
    {
        return PERR_INVAL;
    }
    return ReadPacket(std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(CONN_WAIT_ROUND_MS));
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
    // Asked once per connection rather than around every TLS read and write.
    sigPipeIgnored = SigPipeIgnored();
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
    SigPipeBlocker guard(!sigPipeIgnored);
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        if (IsCancelled())
        {
            errorFlags |= CONN_SOCKET_ERROR;
            ERR_clear_error();
            return PERR_ACCES;
        }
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
    const int r = SendPacket(outgoing);
    outgoing.Clear();
    if (r != PERR_OK)
    {
        // Nothing or only part went out: the caller must not wait for results.
        throw r;
    }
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
