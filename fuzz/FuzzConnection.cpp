// Feeds arbitrary bytes, as if sent by the server, through a socketpair into
// the whole receive path: a bare connection receiving packets, the login, or
// one of the account service's remote functions. The first byte picks which.
#include "CAccountService.h"
#include "CMessageStore.h"
#include "ProtocolErrors.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Caps the receive calls per input so every run ends, even while the connection keeps working.
constexpr int FUZZ_MAX_PACKETS = 64;
// This value is passed to CConnection::SetIdleLimit once, in LLVMFuzzerInitialize.
constexpr std::chrono::milliseconds FUZZ_IDLE_LIMIT{50};

// MODE_COUNT is the number of modes and the divisor for the first input byte.
enum : uint8_t
{
    MODE_RECEIVE = 0,
    MODE_LOGIN,
    MODE_ACCOUNT_STATE,
    MODE_ACCOUNT_INFO,
    MODE_MESSAGES,
    MODE_TOGGLE,
    MODE_COUNT,
};

void Check(bool ok, const char* what)
{
    if (!ok)
    {
        std::fprintf(stderr, "fuzz_connection: %s\n", what);
        std::abort();
    }
}

// Writes what the socket takes without blocking; the rest is dropped.
void Feed(int fd, const uint8_t* data, size_t size)
{
    while (size > 0)
    {
        // MSG_DONTWAIT stops send from blocking when the socket buffer is full, since the reader
        // runs later on this same thread. MSG_NOSIGNAL turns a broken pipe into an error instead
        // of SIGPIPE.
        const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
        {
            break;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR); // the server has said all it will
}

void ReceiveMany(int fd)
{
    CConnection connection;
    connection.AttachSocket(fd); // the connection closes it
    // Even steps call ReceivePacket and odd steps call NextResultPacket, until the cap or until
    // the connection reports itself broken.
    for (int i = 0; i < FUZZ_MAX_PACKETS && !connection.IsBroken(); ++i)
    {
        if ((i & 1) == 0)
        {
            // This is checked only while the connection was unbroken at the start of the step, and
            // there the result must be PERR_OK.
            Check(connection.ReceivePacket() == PERR_OK, "ReceivePacket result");
        }
        else
        {
            const int r = connection.NextResultPacket();
            Check(r == PERR_OK || r == PERR_INVAL || r == PERR_BADMSG, "NextResultPacket result");
            // PERR_INVAL must always come with the broken flag, while PERR_BADMSG may leave the
            // connection usable.
            Check(r != PERR_INVAL || connection.IsBroken(), "failure without a flag");
        }
        if (!connection.IsBroken())
        {
            // After any step that leaves the connection unbroken, the incoming packet must hold at
            // least a header.
            Check(connection.incoming.length >= PKT_HEADER_SIZE, "received length");
        }
    }
}

void LoginOnce(int fd)
{
    CSession session;
    session.socket = fd;
    session.connected = true;
    session.connection.AttachSocket(fd);
    session.SetCredentials("fuzz", "secret");
    session.Login(0);
    // The destructor logs out and closes the socket.
}

void CallOnce(int fd, uint8_t mode)
{
    CMessageStore store; // in memory only
    CAccountService service;
    service.messageStore = &store;
    service.session = std::make_unique<CSession>();
    service.session->socket = fd;
    service.session->connected = true;
    service.session->connection.AttachSocket(fd);
    service.connected = true;
    // Each branch of the switch overwrites r, so this starting value is never what gets checked.
    int r = ACC_DONE;
    switch (mode)
    {
    case MODE_ACCOUNT_STATE:
        r = service.GetAccountState();
        break;
    case MODE_ACCOUNT_INFO:
        r = service.GetAccountInfo();
        break;
    case MODE_MESSAGES:
    {
        int32_t mark = 0;
        bool newArrived = false;
        r = service.GetMessages(mark, newArrived);
        // On success, newArrived must be true exactly when the store holds at least one message.
        Check(r != ACC_DONE || newArrived == !store.IsEmpty(), "newArrived");
        break;
    }
    default:
        r = service.ToggleInternet();
        break;
    }
    Check(r == ACC_DONE || r == ACC_CALL_FAILED, "remote function result");
    // A call succeeds exactly when the service stays connected, and a failure must also have
    // dropped the session.
    Check((r == ACC_DONE) == service.connected, "connected after the call");
    Check(r == ACC_DONE || service.session == nullptr, "session kept after a failure");
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CConnection::SetIdleLimit(FUZZ_IDLE_LIMIT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input has no mode byte, so there is nothing to run.
    if (size == 0)
    {
        return 0;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    {
        return 0;
    }
    // Everything is written before the reader starts, because both ends run on this one thread.
    // The mode byte is not sent.
    Feed(fds[1], data + 1, size - 1);
    // The modulo maps any byte to a mode. For example, 7 % 6 = 1 gives MODE_LOGIN.
    const uint8_t mode = static_cast<uint8_t>(data[0] % MODE_COUNT);
    switch (mode)
    {
    case MODE_RECEIVE:
        ReceiveMany(fds[0]);
        break;
    case MODE_LOGIN:
        LoginOnce(fds[0]);
        break;
    default:
        CallOnce(fds[0], mode);
        break;
    }
    ::close(fds[1]);
    return 0;
}
