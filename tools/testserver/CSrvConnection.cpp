/*
 * Serves one client connection of the test server over its binary protocol. Run wraps Serve and
 * turns an Ended exception, or any other std::exception, into the logged close reason. Serve runs
 * the accept step, sends a greeting with a challenge and an optional salt, reads the login, and
 * checks the account, the echoed salt and an MD5 digest. It then sends an answer that faults may
 * alter, upgrades to TLS when that answer asks for it, and enters the call loop. Reads go through
 * ReadApp, which uses the socket until ssl is set and SSL_read after that; CloseNow and StallNow
 * always end by throwing Ended.
 */
#include "CSrvConnection.h"

#include "Log.h"
#include "SrvWire.h"
#include "Tls.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

// The scenario reference is taken from the server once and used for the whole connection.
CSrvConnection::CSrvConnection(CServer& s, int socketFd, int connectionId, std::string peerName)
    : server(s), scenario(s.TheScenario()), fd(socketFd), id(connectionId),
      peer(std::move(peerName))
{
}

void CSrvConnection::Run()
{
    Log({{"event", "open"}, {"peer", peer}});
    std::string reason;
    try
    {
        Serve();
    }
    catch (const Ended& e)
    {
        reason = e.reason;
    }
    catch (const std::exception& e)
    {
        reason = std::string("error: ") + e.what();
    }
    // ssl is non-null only after StartTls. It is freed here, and the socket closed, whether Serve
    // returned, threw Ended or threw another std::exception.
    if (ssl != nullptr)
        SSL_free(ssl);
    ::close(fd);
    Log({{"event", "close"}, {"reason", reason}});
}

// Loops until all n bytes are sent and retries on EINTR. Any other error, or a zero-byte send,
// stops the loop and returns the count so far. MSG_NOSIGNAL makes a closed peer give an error
// return instead of SIGPIPE.
size_t CSrvConnection::SendRaw(const uint8_t* p, size_t n)
{
    size_t done = 0;
    while (done < n)
    {
        const ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

// A zero length succeeds without touching the socket. On the TLS path WANT_WRITE and WANT_READ are
// retried at once, and any other SSL error fails the whole send.
bool CSrvConnection::SendApp(const uint8_t* p, size_t n)
{
    if (n == 0)
        return true;
    if (ssl == nullptr)
        return SendRaw(p, n) == n;
    size_t done = 0;
    while (done < n)
    {
        const int r = SSL_write(ssl, p + done, static_cast<int>(n - done));
        if (r <= 0)
        {
            const int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
                continue;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

// Returns the number of bytes read (n unless the peer closed or failed).
size_t CSrvConnection::ReadApp(uint8_t* p, size_t n)
{
    // Fills p completely unless the peer closes or an error occurs. Callers tell a clean close (0)
    // from a cut-off read (between 0 and n).
    size_t done = 0;
    while (done < n)
    {
        if (ssl != nullptr)
        {
            const int r = SSL_read(ssl, p + done, static_cast<int>(n - done));
            if (r <= 0)
            {
                const int e = SSL_get_error(ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                    continue;
                break;
            }
            done += static_cast<size_t>(r);
        }
        else
        {
            const ssize_t r = ::recv(fd, p + done, n - done, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            done += static_cast<size_t>(r);
        }
    }
    return done;
}

// Reads a header of PKT_HEADER_SIZE bytes, then the rest of the packet. Every outcome, whole or
// cut off, is logged as inbound before it returns or throws.
Bytes CSrvConnection::ReadPacket()
{
    Bytes raw(PKT_HEADER_SIZE);
    const size_t got = ReadApp(raw.data(), raw.size());
    if (got == 0)
        throw Ended{"peer closed"};
    if (got < raw.size())
    {
        raw.resize(got);
        LogPacket("in", raw, nullptr, std::nullopt, false);
        throw Ended{"peer closed inside a packet header"};
    }
    // The length at offset 2 counts the header too. For example, with a 4-byte header a length of
    // 12 makes the read below fetch 8 more bytes.
    const size_t length = U16(raw.data() + 2);
    if (length < PKT_HEADER_SIZE)
    {
        LogPacket("in", raw, nullptr, std::nullopt, false);
        throw Ended{"received a packet length below 4"};
    }
    raw.resize(length);
    const size_t body = ReadApp(raw.data() + PKT_HEADER_SIZE, length - PKT_HEADER_SIZE);
    if (body < length - PKT_HEADER_SIZE)
    {
        raw.resize(PKT_HEADER_SIZE + body);
        LogPacket("in", raw, nullptr, std::nullopt, false);
        throw Ended{"peer closed inside a packet"};
    }
    LogPacket("in", raw, nullptr, std::nullopt, false);
    return raw;
}

// Waits until the peer closes (limit in ms; negative = no limit), discarding what arrives.
void CSrvConnection::Drain(int limitMs)
{
    // With a negative limit, until is computed but never consulted: wait stays 1000 ms and only a
    // close or an error ends the loop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    uint8_t buf[4096];
    for (;;)
    {
        int wait = 1000;
        if (limitMs >= 0)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return;
            // Each poll waits at most 1 s so the deadline is rechecked. A 2000 ms limit, for
            // example, gives one 1000 ms wait, then whatever time is left.
            wait = static_cast<int>(std::min<long long>(left, 1000));
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR)
            return;
        if (r <= 0)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // What arrives is discarded. An orderly close (0) or a hard error ends the wait; EINTR and
        // EAGAIN keep it going.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return;
    }
}

// Ends the connection: FIN first, so what was sent arrives; then waits briefly for the peer.
void CSrvConnection::CloseNow(const std::string& reason)
{
    ::shutdown(fd, SHUT_WR);
    // The shutdown above sends FIN. The drain of up to 2 s gives the peer time to read what was
    // sent and close first. The Ended exception then unwinds to Run, which closes the socket.
    Drain(2000);
    throw Ended{reason};
}

// Keeps the connection open without answering until the peer gives up, however long that takes.
void CSrvConnection::StallNow(const std::string& reason)
{
    Log({{"event", "stall"}, {"reason", reason}});
    Drain(-1);
    throw Ended{reason + "; peer closed while stalled"};
}

void CSrvConnection::Serve()
{
    // The accept step runs before anything is sent. Its faults are matched without a call context.
    SimpleStep(Step::Accept, Match(Step::Accept, nullptr));

    // Greeting.
    CPacket greeting;
    greeting.code = PKT_CHALLENGE;
    // The scenario's fixed challenge is used when it has one, otherwise 16 random bytes. The salt
    // follows the same rule but is added only when greetingSalt is set.
    const Bytes challenge = scenario.challenge.empty() ? RandomBytes(16) : scenario.challenge;
    greeting.AddBytes(ATTR_CHALLENGE, challenge.data(), challenge.size());
    if (scenario.greetingSalt)
    {
        const Bytes salt = scenario.salt.empty() ? RandomBytes(16) : scenario.salt;
        greeting.AddBytes(ATTR_SALT, salt.data(), salt.size());
    }
    // SendStep returns the bytes actually sent, which faults may have changed. The expected salt
    // is read back from them, so the login is judged against what the client really received.
    const Bytes sentGreeting =
        SendStep(Step::Greeting, greeting, Match(Step::Greeting, nullptr), 0);
    CPacket sentG;
    sentG.Parse(sentGreeting.data(), sentGreeting.size());
    Bytes expectedSalt = AttrBytes(sentG, ATTR_SALT);
    // If the sent greeting has no 16-byte salt, for example because a fault removed or shortened
    // it, the challenge takes the salt's place.
    if (expectedSalt.size() != 16)
        expectedSalt = AttrBytes(sentG, ATTR_CHALLENGE);

    // Login.
    const Bytes rawLogin = ReadPacket();
    CPacket in;
    in.Parse(rawLogin.data(), rawLogin.size());
    if (in.code != PKT_LOGIN)
    {
        Log({{"event", "unexpected"}, {"code", in.code}, {"expected", PKT_LOGIN}});
        // CloseNow never returns, so everything below handles only a login packet.
        CloseNow("expected a login packet 193");
    }
    const Bytes loginBytes = AttrBytes(in, ATTR_LOGIN);
    login.assign(loginBytes.begin(), loginBytes.end());
    const Bytes digest = AttrBytes(in, ATTR_DIGEST);
    const Bytes echoedSalt = AttrBytes(in, ATTR_SALT);
    // If several accounts share a login, the last one matched wins.
    for (const auto& a : scenario.accounts)
    {
        if (a.login == login)
            account = &a;
    }
    std::string result = "accepted";
    // The checks run in order, and the first one that fails names the result.
    if (account == nullptr)
        result = "unknown login";
    else if (echoedSalt != expectedSalt)
        result = "salt mismatch";
    else if (digest != Md5(expectedSalt, account->password))
        result = "wrong digest";

    const auto answerFaults = Match(Step::LoginAnswer, nullptr);
    // A Reject fault only downgrades a login that would have been accepted. A login that already
    // failed keeps its own reason.
    for (const Fault* f : answerFaults)
    {
        if (f->action == Action::Reject && result == "accepted")
            result = "rejected by fault";
    }
    const bool accepted = result == "accepted";
    ojson loginLine = {
        {"event", "login"}, {"login", login}, {"accepted", accepted}, {"result", result}};
    if (in.attributes.count(ATTR_ENCRYPTION) != 0)
        loginLine["encryptionRequest"] = ValueJson(AttrBytes(in, ATTR_ENCRYPTION));
    Log(loginLine);

    CPacket answer;
    answer.code = accepted ? PKT_LOGIN_OK : PKT_LOGIN_FAILED;
    if (accepted)
    {
        // The account's own encryption setting takes precedence when it has one; otherwise the
        // scenario's default applies. If neither is set, no encryption attribute is sent.
        const std::optional<int32_t> method =
            account->hasEncryption ? account->encryption : scenario.encryption;
        if (method)
            answer.AddInt(ATTR_ENCRYPTION, *method);
        // Per-login state is created under the server's mutex only when it is missing. A later
        // connection with the same login keeps that state, and internet is seeded from the account
        // only the first time.
        std::lock_guard<std::mutex> lock(server.stateMutex);
        if (server.states.count(login) == 0)
            server.states[login].internet = account->internet;
    }
    // Reuses the fault list that was already matched for the Reject check above instead of
    // matching again.
    const Bytes sentAnswer = SendStep(Step::LoginAnswer, answer, answerFaults, 0);
    if (!accepted)
        CloseNow("login rejected: " + result);

    // TLS is decided from the answer as it was sent. If a fault changed the code or removed the
    // attribute, the connection stays plain; only method 1 or 2, read with GetInt returning 0,
    // starts TLS.
    CPacket sentA;
    sentA.Parse(sentAnswer.data(), sentAnswer.size());
    int32_t method = 0;
    if (sentA.code == PKT_LOGIN_OK && sentA.GetInt(ATTR_ENCRYPTION, method) == 0 &&
        (method == 1 || method == 2))
    {
        StartTls(method);
    }
    CallLoop();
}

void CSrvConnection::Sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
