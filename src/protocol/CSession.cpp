/*
 * Runs one client session: resolving the server address, opening the TCP socket with a bounded
 * connect, logging in by challenge and digest, and framing remote calls. Login needs a resolved
 * address; the constructor resolves the default host. One call is BeginCall, then value reads and
 * writes through the connection, then EndCall, which receives until the call's final packet so the
 * next call starts clean. The session opens and closes the socket and gives the connection a copy;
 * CloseSocket clears both. Failures are PERR codes, and connectErrno and loginAnswer record why a
 * connect or login failed.
 */
#include "CSession.h"

#include "ProtocolErrors.h"

#include <openssl/md5.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Because the default host is resolved here, a session that is never resolved again connects to
// it.
CSession::CSession()
{
    Resolve(SESSION_DEFAULT_HOST, SESSION_DEFAULT_PORT);
}

// Logout returns at once when not connected, so destroying an unconnected session sends nothing.
CSession::~CSession()
{
    Logout();
}

int CSession::SetCredentials(const std::string& newLogin, const std::string& newPassword)
{
    login = newLogin;
    password = newPassword;
    return PERR_OK;
}

// Only IPv4 is requested, and the first address returned is used, with the port in network byte
// order. On any failure socketAddress keeps its previous value.
int CSession::Resolve(const std::string& host, uint16_t port)
{
    if (host.empty())
    {
        return PERR_NOENT;
    }
    // getaddrinfo instead of gethostbyname: the lookup runs on a worker thread
    // and must not share static result storage. It takes names and dotted addresses alike.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    {
        return PERR_INVAL;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    socketAddress = address;
    return PERR_OK;
}

// A no-op while already connected. On failure the socket is closed, and connectErrno holds the
// reason; it is set to ECONNABORTED when WaitConnected recorded none.
int CSession::ConnectSocket()
{
    if (connected)
    {
        return PERR_OK;
    }
    // CLOEXEC: the updater and a restarted client replace this process and must not inherit it.
    // Non-blocking while connecting, so an address that never answers gives up
    // at the idle limit (or a cancel request) instead of the system's minutes.
    connectErrno = 0;
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0)
    {
        connectErrno = errno;
        socket = -1;
        return PERR_INVAL;
    }
    if (WaitConnected() != PERR_OK)
    {
        if (connectErrno == 0)
        {
            connectErrno = ECONNABORTED;
        }
        ::close(socket);
        socket = -1;
        connected = false;
        return PERR_INVAL;
    }
    // Switches back to blocking mode once connected, before the connection takes the descriptor
    // and sets its time limits.
    const int flags = ::fcntl(socket, F_GETFL);
    ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
    connected = true;
    connection.AttachSocket(socket);
    return PERR_OK;
}

// An immediate success returns at once. EINPROGRESS or EINTR means the connect goes on, and the
// socket becoming writable marks its end. Each poll waits at most CONN_CANCEL_CHECK_MS or the time
// left, so a 30-second limit allows about 120 polls before ETIMEDOUT.
int CSession::WaitConnected()
{
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&socketAddress),
                  sizeof socketAddress) == 0)
    {
        return PERR_OK;
    }
    if (errno != EINPROGRESS && errno != EINTR)
    {
        connectErrno = errno;
        return PERR_INVAL;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto limit = connection.EffectiveIdleLimit();
    for (;;)
    {
        if (connection.IsCancelled())
        {
            connectErrno = ECANCELED;
            return PERR_INVAL;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            start + limit - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            connectErrno = ETIMEDOUT;
            return PERR_TIMEDOUT;
        }
        pollfd p{socket, POLLOUT, 0};
        const int r = ::poll(
            &p, 1, static_cast<int>(std::min<long long>(left.count(), CONN_CANCEL_CHECK_MS)));
        if (r < 0 && errno != EINTR)
        {
            connectErrno = errno;
            return PERR_INVAL;
        }
        if (r > 0)
        {
            int error = 0;
            socklen_t size = sizeof error;
            // Being writable does not mean being connected: SO_ERROR holds the connect result,
            // such as ECONNREFUSED.
            if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            {
                connectErrno = error != 0 ? error : errno;
                return PERR_INVAL;
            }
            return PERR_OK;
        }
    }
}

// Also clears the connection's copy of the descriptor, so the connection no longer holds the
// closed handle.
void CSession::CloseSocket()
{
    if (socket >= 0)
    {
        ::close(socket);
    }
    socket = -1;
    connected = false;
    connection.socket = -1;
}

// Connects, receives the challenge, then sends the login name, the MD5 of salt followed by
// password, and the salt. Then it reads the verdict. loginOption and extra are sent only when
// non-zero. A PKT_LOGIN_OK that names a non-zero encryption method goes on to the TLS handshake,
// and Login returns the handshake's result.
int CSession::Login(int32_t extra)
{
    loginAnswer = 0;
    if (ConnectSocket() != PERR_OK)
    {
        return PERR_INVAL;
    }
    // Whether a greeting arrived is judged below from the packet's version and code, not from this
    // return value.
    connection.ReceivePacket();
    CPacket& greeting = connection.incoming;
    if (greeting.version != PROTOCOL_VERSION || greeting.code != PKT_CHALLENGE)
    {
        CloseSocket();
        return PERR_BADMSG;
    }
    uint8_t challenge[SESSION_CHALLENGE_SIZE];
    size_t size = sizeof challenge;
    if (greeting.GetBytes(ATTR_CHALLENGE, challenge, size) != PERR_OK || size != sizeof challenge)
    {
        return PERR_BADMSG;
    }
    uint8_t salt[SESSION_CHALLENGE_SIZE];
    size = sizeof salt;
    // When the server sends no salt, or one of the wrong size, the challenge is used as the salt.
    if (greeting.GetBytes(ATTR_SALT, salt, size) != PERR_OK || size != sizeof salt)
    {
        std::memcpy(salt, challenge, sizeof salt);
    }

    // digest = MD5(salt followed by the password bytes), 16 bytes.
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5_CTX md5;
    MD5_Init(&md5);
    MD5_Update(&md5, salt, sizeof salt);
    MD5_Update(&md5, password.data(), password.size());
    MD5_Final(digest, &md5);

    CPacket request;
    request.code = PKT_LOGIN;
    // Chained adds: the first failing add keeps its code, and the later adds are skipped.
    int r = request.AddBytes(ATTR_LOGIN, login.data(), login.size());
    r = r != PERR_OK ? r : request.AddBytes(ATTR_DIGEST, digest, sizeof digest);
    r = r != PERR_OK ? r : request.AddBytes(ATTR_SALT, salt, sizeof salt);
    if (r == PERR_OK && loginOption != 0)
    {
        r = request.AddInt(ATTR_OPTION, loginOption);
    }
    r = r != PERR_OK ? r : request.AddInt(ATTR_ENCRYPTION, encryptionRequest);
    if (r == PERR_OK && extra != 0)
    {
        r = request.AddInt(ATTR_EXTRA, extra);
    }
    if (r != PERR_OK)
    {
        // A login too long for one attribute would otherwise go out incomplete.
        CloseSocket();
        return PERR_INVAL;
    }
    // A login too large for one packet is not sent at all.
    if (connection.SendPacket(request) != PERR_OK || connection.IsBroken())
    {
        CloseSocket();
        return PERR_INVAL;
    }

    connection.ReceivePacket();
    CPacket& answer = connection.incoming;
    // Recorded before any exit, so the caller can tell a rejection (195) from an accepted login
    // whose TLS step failed (194).
    loginAnswer = answer.code;
    if (answer.code == PKT_LOGIN_FAILED)
    {
        CloseSocket();
        return PERR_ACCES;
    }
    if (answer.code == PKT_LOGIN_OK)
    {
        int32_t method = 0;
        if (answer.GetInt(ATTR_ENCRYPTION, method) == PERR_OK && method != 0)
        {
            return connection.TlsHandshake(method);
        }
        return PERR_OK;
    }
    CloseSocket();
    return PERR_BADMSG;
}

// Sends PKT_LOGOUT with ATTR_END whatever the send result. It shuts TLS down only when TLS was
// requested and exists, then closes the socket.
int CSession::Logout()
{
    if (!connected)
    {
        return PERR_INVAL;
    }
    CPacket packet;
    packet.code = PKT_LOGOUT;
    packet.AddInt(ATTR_END, SESSION_LOGOUT_VALUE);
    connection.SendPacket(packet);
    if (encryptionRequest != 0 && connection.tls != nullptr)
    {
        // Quiet: no close-notify is exchanged with the server.
        SSL_set_quiet_shutdown(connection.tls, 1);
        // A return of 0 means only the first shutdown stage is done; the second call completes it.
        if (SSL_shutdown(connection.tls) == 0)
        {
            SSL_shutdown(connection.tls);
        }
    }
    CloseSocket();
    return PERR_OK;
}

// Sends PKT_CALL with the function code and expects PKT_DATA echoing ATTR_FUNCTION. A connection
// broken by the send closes the socket and returns PERR_PIPE. A wrong acknowledgement returns
// PERR_ACCES and leaves the socket open. Clearing the acknowledgement sets its code to 0, which
// EndCall treats as still inside the call.
int CSession::BeginCall(int32_t function)
{
    if (!connected)
    {
        return PERR_INVAL;
    }
    CPacket request;
    request.code = PKT_CALL;
    request.AddInt(ATTR_FUNCTION, function);
    connection.SendPacket(request);
    if (connection.IsBroken())
    {
        CloseSocket();
        return PERR_PIPE;
    }
    connection.ReceivePacket();
    CPacket& ack = connection.incoming;
    if (ack.code != PKT_DATA || !ack.HasAttribute(ATTR_FUNCTION))
    {
        return PERR_ACCES;
    }
    // Values riding on the acknowledgement are not results.
    ack.Clear();
    return PERR_OK;
}

// A GetData failure is thrown as its int code, like the connection's GetInt.
std::string CSession::GetString()
{
    std::vector<uint8_t> bytes;
    const int r = connection.GetData(bytes);
    if (r != PERR_OK)
    {
        throw r;
    }
    return std::string(bytes.begin(), bytes.end());
}

// Receives until the current packet has a code other than 0 or PKT_DATA, or carries ATTR_END. For
// example, after BeginCall cleared the acknowledgement, a call that read no results forces at
// least one receive. Both packets are then cleared for the next call.
int CSession::EndCall()
{
    CPacket& in = connection.incoming;
    for (;;)
    {
        if ((in.code != 0 && in.code != PKT_DATA) || in.HasAttribute(ATTR_END))
        {
            break;
        }
        // A connection already known broken has nothing more to deliver;
        // waiting on it would only add another idle limit to the failure path.
        if (connection.IsBroken())
        {
            return PERR_BADMSG;
        }
        connection.ReceivePacket();
        if (connection.IsBroken())
        {
            return PERR_BADMSG;
        }
    }
    in.Clear();
    connection.outgoing.Clear();
    return PERR_OK;
}
