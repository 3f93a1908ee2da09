#include "Server.h"

#include "CPacket.h"
#include "Tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

using ojson = nlohmann::ordered_json;

namespace
{
// Thrown to end a connection; the reason goes to the "close" log line.
struct Ended
{
    std::string reason;
};

const char* StepName(Step s)
{
    switch (s)
    {
    case Step::Accept:
        return "accept";
    case Step::Greeting:
        return "greeting";
    case Step::LoginAnswer:
        return "loginAnswer";
    case Step::TlsHandshake:
        return "tlsHandshake";
    case Step::Ack:
        return "ack";
    case Step::Result:
        return "result";
    }
    return "?";
}

uint16_t U16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void PutU16(uint8_t* p, size_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The attributes of a raw packet in wire order, walked as the codec's Parse does.
ojson WalkAttributes(const Bytes& raw, bool& wellFormed)
{
    ojson attrs = ojson::array();
    wellFormed = false;
    if (raw.size() < PKT_HEADER_SIZE)
        return attrs;
    const size_t length = U16(raw.data() + 2);
    if (length < PKT_HEADER_SIZE || length > raw.size())
        return attrs;
    size_t pos = PKT_HEADER_SIZE;
    while (pos < length)
    {
        const size_t remaining = length - pos;
        if (remaining < ATTR_HEADER_SIZE || remaining > PKT_MAX_ATTR_AREA)
            return attrs;
        const size_t l = U16(raw.data() + pos + 2);
        if (l < ATTR_HEADER_SIZE || l > remaining)
            return attrs;
        attrs.push_back(ojson::array({raw[pos], ToHex(raw.data() + pos + 4, l - 4)}));
        pos += l;
    }
    wellFormed = length == raw.size();
    return attrs;
}

Bytes RandomBytes(size_t n)
{
    thread_local std::mt19937 rng{std::random_device{}()};
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

Bytes Md5(const Bytes& a, const std::string& b)
{
    Bytes in = a;
    in.insert(in.end(), b.begin(), b.end());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_md5(), nullptr) != 1)
    {
        throw Ended{"MD5 unavailable: " + TlsErrors()};
    }
    out.resize(len);
    return out;
}

ojson ValueJson(const Bytes& v)
{
    if (v.size() == 4)
        return static_cast<int32_t>((uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) |
                                    (uint32_t{v[2]} << 8) | v[3]);
    return ToHex(v);
}

Bytes AttrBytes(const CPacket& p, uint8_t code)
{
    auto it = p.attributes.find(code);
    if (it == p.attributes.end())
        return {};
    return it->second.data;
}

struct CallCtx
{
    int32_t function = 0;
    int call = 0;              // calls on this connection
    int callOfFunction = 0;    // calls of this function on this connection
    int runCall = 0;           // calls in the server run
    int runCallOfFunction = 0; // calls of this function in the server run
};

class CSrvConnection
{
public:
    CSrvConnection(CServer& s, int socketFd, int connectionId, std::string peerName)
        : server(s), scenario(s.TheScenario()), fd(socketFd), id(connectionId),
          peer(std::move(peerName))
    {
    }

    void Run()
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
        if (ssl != nullptr)
            SSL_free(ssl);
        ::close(fd);
        Log({{"event", "close"}, {"reason", reason}});
    }

    // The TLS layer's socket I/O (see SocketBio below).
    int BioWrite(const char* data, int len)
    {
        size_t n = static_cast<size_t>(len);
        if (budget)
        {
            n = std::min(n, *budget);
            *budget -= n;
        }
        const size_t sent = SendRaw(reinterpret_cast<const uint8_t*>(data), n);
        if (sent < n)
            return -1;
        if (budget && n < static_cast<size_t>(len))
        {
            budgetHit = true; // the handshake was cut here
            return -1;
        }
        return static_cast<int>(n);
    }
    int BioRead(char* data, int len)
    {
        for (;;)
        {
            const ssize_t r = ::recv(fd, data, static_cast<size_t>(len), 0);
            if (r < 0 && errno == EINTR)
                continue;
            return static_cast<int>(r);
        }
    }

private:
    CServer& server;
    const Scenario& scenario;
    int fd;
    int id;
    std::string peer;
    SSL* ssl = nullptr;
    std::string login;
    const ScAccount* account = nullptr;
    std::optional<size_t> budget; // bytes the TLS handshake may still send
    bool budgetHit = false;
    const Fault* budgetFault = nullptr;
    int calls = 0;
    std::map<int32_t, int> callsByFunction;

    void Log(ojson line)
    {
        ojson out = ojson::object();
        out["connection"] = id;
        for (auto& [k, v] : line.items())
            out[k] = v;
        TheLog().Write(out);
    }

    void LogPacket(const char* direction, const Bytes& raw, const char* step,
                   std::optional<size_t> sent, bool faulted)
    {
        bool wellFormed = false;
        ojson attrs = WalkAttributes(raw, wellFormed);
        ojson line = {{"event", "packet"}, {"direction", direction}};
        line["code"] = raw.empty() ? 0 : raw[0];
        line["version"] = raw.size() > 1 ? raw[1] : 0;
        line["length"] = raw.size() >= 4 ? U16(raw.data() + 2) : 0;
        line["attributes"] = attrs;
        line["raw"] = ToHex(raw);
        if (!wellFormed)
            line["wellFormed"] = false;
        if (step != nullptr)
            line["step"] = step;
        if (sent)
            line["sent"] = *sent;
        if (faulted)
            line["fault"] = true;
        if (ssl != nullptr)
            line["tls"] = true;
        Log(line);
    }

    // ---- raw and application I/O ----

    size_t SendRaw(const uint8_t* p, size_t n)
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

    bool SendApp(const uint8_t* p, size_t n)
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
    size_t ReadApp(uint8_t* p, size_t n)
    {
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

    Bytes ReadPacket()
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
    void Drain(int limitMs)
    {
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
                wait = static_cast<int>(std::min<long long>(left, 1000));
            }
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, wait);
            if (r < 0 && errno != EINTR)
                return;
            if (r <= 0)
                continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return;
        }
    }

    // Ends the connection: FIN first, so what was sent arrives; then waits briefly for the peer.
    [[noreturn]] void CloseNow(const std::string& reason)
    {
        ::shutdown(fd, SHUT_WR);
        Drain(2000);
        throw Ended{reason};
    }

    [[noreturn]] void StallNow(const std::string& reason)
    {
        Log({{"event", "stall"}, {"reason", reason}});
        Drain(-1);
        throw Ended{reason + "; peer closed while stalled"};
    }

    // ---- faults ----

    std::vector<const Fault*> Match(Step step, const CallCtx* call)
    {
        std::vector<const Fault*> out;
        for (const auto& f : scenario.faults)
        {
            if (f.step != step)
                continue;
            if (f.connection && *f.connection != id)
                continue;
            if (f.account && (login.empty() || *f.account != login))
                continue;
            if (f.function && (call == nullptr || call->function != *f.function))
                continue;
            if (f.call &&
                (call == nullptr || *f.call != (f.function ? call->callOfFunction : call->call)))
                continue;
            if (f.runCall && (call == nullptr ||
                              *f.runCall != (f.function ? call->runCallOfFunction : call->runCall)))
                continue;
            if (!ClaimFiring(*f.fired, f.times))
                continue;
            ojson line = {{"event", "fault"}, {"step", StepName(step)}};
            if (call != nullptr)
                line["function"] = call->function;
            line["fault"] = ojson::parse(f.source.dump());
            Log(line);
            out.push_back(&f);
        }
        return out;
    }

    static void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    // Sends one packet of a step with the packet-level faults applied; returns the bytes
    // as sent. packetNo selects among result packets (0 for other steps). Throws Ended.
    Bytes SendStep(Step step, CPacket& pkt, const std::vector<const Fault*>& faults, int packetNo)
    {
        const Fault* ending = nullptr;
        const Fault* raw = nullptr;
        std::vector<const Fault*> malformed;
        std::optional<int> version;
        std::optional<int> length;
        bool faulted = false;
        for (const Fault* f : faults)
        {
            if (packetNo > 0)
            {
                if (f->value)
                    continue; // value-level, handled by SendResults
                if (f->packet.value_or(1) != packetNo)
                    continue;
            }
            switch (f->action)
            {
            case Action::Delay:
                Sleep(f->ms);
                break;
            case Action::Modify:
                faulted = true;
                if (f->code)
                    pkt.code = static_cast<uint8_t>(*f->code);
                if (f->version)
                    version = f->version;
                if (f->length)
                    length = f->length;
                for (uint8_t c : f->remove)
                {
                    if (c == ATTR_DATA)
                    {
                        pkt.stream.clear();
                        pkt.cursor = 0;
                    }
                    pkt.attributes.erase(c);
                }
                for (const auto& a : f->set)
                {
                    if (a.code != ATTR_DATA)
                        pkt.attributes.erase(a.code);
                    pkt.AddBytes(a.code, a.data.data(), a.data.size());
                }
                for (const auto& v : f->addValues)
                    pkt.AddBytes(ATTR_DATA, v.data(), v.size());
                break;
            case Action::Malformed:
                faulted = true;
                malformed.push_back(f);
                break;
            case Action::Raw:
                faulted = true;
                raw = f;
                break;
            case Action::Close:
            case Action::Stall:
                ending = f;
                break;
            default:
                break;
            }
        }
        // Asked first: Serialize's "too large" status is also a valid length.
        if (!pkt.Fits(PKT_MAX_LENGTH))
            throw Ended{"packet too large to serialise"};
        Bytes bytes(PKT_MAX_LENGTH);
        const int n = pkt.Serialize(bytes.data(), bytes.size());
        bytes.resize(static_cast<size_t>(n));
        if (version && bytes.size() > 1)
            bytes[1] = static_cast<uint8_t>(*version);
        for (const Fault* f : malformed)
        {
            if (f->kind == "trailing")
            {
                bytes.insert(bytes.end(), static_cast<size_t>(f->trailing), uint8_t{0});
            }
            else if (f->kind == "oversize")
            {
                Bytes filler(ATTR_HEADER_SIZE + PKT_MAX_ATTR_AREA, uint8_t{0});
                filler[0] = 99;
                PutU16(filler.data() + 2, filler.size());
                bytes.insert(bytes.end(), filler.begin(), filler.end());
            }
            else // overrun: the last attribute claims more bytes than the packet holds
            {
                size_t pos = PKT_HEADER_SIZE, last = 0;
                bool any = false;
                while (pos + ATTR_HEADER_SIZE <= bytes.size())
                {
                    last = pos;
                    any = true;
                    const size_t l = U16(bytes.data() + pos + 2);
                    if (l < ATTR_HEADER_SIZE)
                        break;
                    pos += l;
                }
                if (!any)
                {
                    last = bytes.size();
                    bytes.insert(bytes.end(), {ATTR_DATA, 0, 0, 4});
                }
                PutU16(bytes.data() + last + 2,
                       U16(bytes.data() + last + 2) + static_cast<size_t>(f->overrunBy));
            }
            if (bytes.size() > PKT_MAX_LENGTH)
                throw Ended{"malformed packet exceeds 65535 bytes"};
            PutU16(bytes.data() + 2, bytes.size());
        }
        if (length && bytes.size() > 3)
            PutU16(bytes.data() + 2, static_cast<size_t>(*length));
        if (raw != nullptr)
            bytes = raw->bytes;

        if (ending != nullptr)
        {
            const size_t sent = std::min(ending->afterBytes.value_or(0), bytes.size());
            LogPacket("out", bytes, StepName(step), sent, true);
            if (!SendApp(bytes.data(), sent))
                throw Ended{"send failed"};
            const std::string why =
                std::string(StepName(step)) + " fault after " + std::to_string(sent) + " bytes";
            if (ending->action == Action::Stall)
                StallNow("stall at " + why);
            CloseNow("close at " + why);
        }
        // Logged before it is sent: once the client holds a packet, the log shows it.
        LogPacket("out", bytes, StepName(step), std::nullopt, faulted);
        if (!SendApp(bytes.data(), bytes.size()))
            throw Ended{"send failed"};
        return bytes;
    }

    // Faults of steps that send no packet of their own (accept): delay, close, stall.
    void SimpleStep(Step step, const std::vector<const Fault*>& faults)
    {
        for (const Fault* f : faults)
        {
            if (f->action == Action::Delay)
                Sleep(f->ms);
            if (f->action == Action::Close)
                CloseNow(std::string("close at ") + StepName(step));
            if (f->action == Action::Stall)
                StallNow(std::string("stall at ") + StepName(step));
        }
    }

    // ---- protocol ----

    void Serve()
    {
        SimpleStep(Step::Accept, Match(Step::Accept, nullptr));

        // Greeting.
        CPacket greeting;
        greeting.code = PKT_CHALLENGE;
        const Bytes challenge = scenario.challenge.empty() ? RandomBytes(16) : scenario.challenge;
        greeting.AddBytes(ATTR_CHALLENGE, challenge.data(), challenge.size());
        if (scenario.greetingSalt)
        {
            const Bytes salt = scenario.salt.empty() ? RandomBytes(16) : scenario.salt;
            greeting.AddBytes(ATTR_SALT, salt.data(), salt.size());
        }
        const Bytes sentGreeting =
            SendStep(Step::Greeting, greeting, Match(Step::Greeting, nullptr), 0);
        CPacket sentG;
        sentG.Parse(sentGreeting.data(), sentGreeting.size());
        Bytes expectedSalt = AttrBytes(sentG, ATTR_SALT);
        if (expectedSalt.size() != 16)
            expectedSalt = AttrBytes(sentG, ATTR_CHALLENGE);

        // Login.
        const Bytes rawLogin = ReadPacket();
        CPacket in;
        in.Parse(rawLogin.data(), rawLogin.size());
        if (in.code != PKT_LOGIN)
        {
            Log({{"event", "unexpected"}, {"code", in.code}, {"expected", PKT_LOGIN}});
            CloseNow("expected a login packet 193");
        }
        const Bytes loginBytes = AttrBytes(in, ATTR_LOGIN);
        login.assign(loginBytes.begin(), loginBytes.end());
        const Bytes digest = AttrBytes(in, ATTR_DIGEST);
        const Bytes echoedSalt = AttrBytes(in, ATTR_SALT);
        for (const auto& a : scenario.accounts)
        {
            if (a.login == login)
                account = &a;
        }
        std::string result = "accepted";
        if (account == nullptr)
            result = "unknown login";
        else if (echoedSalt != expectedSalt)
            result = "salt mismatch";
        else if (digest != Md5(expectedSalt, account->password))
            result = "wrong digest";

        const auto answerFaults = Match(Step::LoginAnswer, nullptr);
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
            const std::optional<int32_t> method =
                account->hasEncryption ? account->encryption : scenario.encryption;
            if (method)
                answer.AddInt(ATTR_ENCRYPTION, *method);
            std::lock_guard<std::mutex> lock(server.stateMutex);
            if (server.states.count(login) == 0)
                server.states[login].internet = account->internet;
        }
        const Bytes sentAnswer = SendStep(Step::LoginAnswer, answer, answerFaults, 0);
        if (!accepted)
            CloseNow("login rejected: " + result);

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

    void StartTls(int method)
    {
        for (const Fault* f : Match(Step::TlsHandshake, nullptr))
        {
            if (f->action == Action::Delay)
                Sleep(f->ms);
            if (f->action == Action::Close || f->action == Action::Stall)
            {
                if (f->afterBytes.value_or(0) == 0)
                {
                    if (f->action == Action::Stall)
                        StallNow("stall at tlsHandshake");
                    CloseNow("close at tlsHandshake");
                }
                budget = *f->afterBytes;
                budgetFault = f;
            }
        }
        SSL_CTX* ctx = ServerContext(method);
        if (ctx == nullptr)
            throw Ended{"no TLS context for method " + std::to_string(method)};
        ssl = SSL_new(ctx);
        BIO* bio = BIO_new(SocketBio());
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl, bio, bio);
        const int r = SSL_accept(ssl);
        budget.reset(); // the byte limit holds for the handshake only
        if (budgetHit)
        {
            const std::string why =
                "tlsHandshake fault after " + std::to_string(*budgetFault->afterBytes) + " bytes";
            SSL_free(ssl);
            ssl = nullptr;
            if (budgetFault->action == Action::Stall)
                StallNow("stall at " + why);
            CloseNow("close at " + why);
        }
        if (r != 1)
        {
            const int e = SSL_get_error(ssl, r);
            Log({{"event", "tlsFailed"},
                 {"method", method},
                 {"sslError", e},
                 {"errors", TlsErrors()}});
            SSL_free(ssl);
            ssl = nullptr;
            throw Ended{"TLS handshake failed"};
        }
        const char* cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
        Log({{"event", "tls"},
             {"method", method},
             {"protocol", SSL_get_version(ssl)},
             {"cipher", cipher ? cipher : ""}});
    }

    static BIO_METHOD* SocketBio();

    const ScFunction* Custom(int32_t fn) const
    {
        if (account != nullptr)
        {
            auto it = account->functions.find(fn);
            if (it != account->functions.end())
                return &it->second;
        }
        auto it = scenario.functions.find(fn);
        return it != scenario.functions.end() ? &it->second : nullptr;
    }

    int ArgCount(int32_t fn) const
    {
        if (const ScFunction* c = Custom(fn))
            return c->args;
        switch (fn)
        {
        case FN_TOGGLE_INTERNET:
        case FN_SET_SWITCH_OFF_ON_EXIT:
        case FN_GET_MESSAGES:
            return 1;
        default:
            return 0;
        }
    }

    static int32_t IntArg(const std::vector<Bytes>& args, size_t i)
    {
        if (i >= args.size() || args[i].size() != 4)
            return 0;
        const Bytes& v = args[i];
        return static_cast<int32_t>((uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) |
                                    (uint32_t{v[2]} << 8) | v[3]);
    }

    std::vector<Bytes> Results(int32_t fn, const std::vector<Bytes>& args)
    {
        if (const ScFunction* c = Custom(fn))
            return c->results;
        std::vector<Bytes> out;
        auto put = [&out](Bytes b) { out.push_back(std::move(b)); };
        auto str = [&out](const std::string& s) { out.emplace_back(s.begin(), s.end()); };
        std::lock_guard<std::mutex> lock(server.stateMutex);
        CServer::AccountState& state = server.states[login];
        switch (fn)
        {
        case FN_GET_ACCOUNT_STATE:
            put(Int32Bytes(state.internet));
            put(DoubleBytes(account->balance));
            break;
        case FN_GET_ACCOUNT_INFO:
            put(Int32Bytes(account->amountScale));
            for (const auto& e : account->entries)
            {
                put(Int32Bytes(e.marker));
                str(e.name);
                for (const auto& list : e.lists)
                {
                    for (const auto& it : list)
                    {
                        put(Int32Bytes(1));
                        put(Int32Bytes(it.id));
                        str(it.name);
                        put(Int64Bytes(it.amount));
                    }
                    put(Int32Bytes(e.listEnd));
                }
            }
            put(Int32Bytes(0));
            break;
        case FN_GET_MESSAGES:
        {
            const int callNo = ++state.messageCalls;
            const int64_t from = int64_t{IntArg(args, 0)};
            std::vector<const ScMessage*> chosen;
            for (const auto& m : account->messages)
            {
                if (m.number >= from && m.visibleFromCall <= callNo)
                    chosen.push_back(&m);
            }
            const int64_t mark = chosen.empty() ? from - 1 : chosen.back()->number;
            put(Int32Bytes(static_cast<int32_t>(mark)));
            put(Int32Bytes(static_cast<int32_t>(chosen.size())));
            for (const ScMessage* m : chosen)
            {
                put(Int32Bytes(m->time));
                put(Int32Bytes(m->extra));
                str(m->subject);
                str(m->body);
            }
            break;
        }
        case FN_TOGGLE_INTERNET:
            state.internet = state.internet != 0 ? 0 : 1;
            Log({{"event", "toggleInternet"}, {"login", login}, {"internet", state.internet}});
            break;
        case FN_SET_SWITCH_OFF_ON_EXIT:
            state.switchOffOnExit = IntArg(args, 0);
            Log({{"event", "switchOffOnExit"}, {"login", login}, {"value", state.switchOffOnExit}});
            break;
        default:
            Log({{"event", "unknownFunction"}, {"function", fn}});
            break;
        }
        return out;
    }

    void CallLoop()
    {
        for (;;)
        {
            const Bytes raw = ReadPacket();
            CPacket p;
            p.Parse(raw.data(), raw.size());
            if (p.code == PKT_LOGOUT)
            {
                Log({{"event", "logout"}});
                continue;
            }
            int32_t fn = 0;
            if (p.code != PKT_CALL || p.GetInt(ATTR_FUNCTION, fn) != 0)
            {
                Log({{"event", "unexpected"}, {"code", p.code}});
                continue;
            }
            CallCtx ctx;
            ctx.function = fn;
            ctx.call = ++calls;
            ctx.callOfFunction = ++callsByFunction[fn];
            {
                std::lock_guard<std::mutex> lock(server.stateMutex);
                ctx.runCall = ++server.runCalls;
                ctx.runCallOfFunction = ++server.runCallsByFunction[fn];
            }
            CPacket ack;
            ack.code = PKT_DATA;
            ack.AddInt(ATTR_FUNCTION, fn);
            SendStep(Step::Ack, ack, Match(Step::Ack, &ctx), 0);

            std::vector<Bytes> args;
            if (ArgCount(fn) > 0)
            {
                const Bytes rawArgs = ReadPacket();
                CPacket a;
                a.Parse(rawArgs.data(), rawArgs.size());
                if (a.code != PKT_DATA)
                {
                    Log({{"event", "unexpected"}, {"code", a.code}, {"expected", "arguments"}});
                }
                for (const auto& v : a.stream)
                    args.push_back(v.data);
            }
            ojson argList = ojson::array();
            for (const auto& v : args)
                argList.push_back(ValueJson(v));
            Log({{"event", "call"},
                 {"function", fn},
                 {"name", FunctionName(fn)},
                 {"call", ctx.call},
                 {"callOfFunction", ctx.callOfFunction},
                 {"runCall", ctx.runCall},
                 {"args", argList}});
            SendResults(ctx, Results(fn, args));
        }
    }

    void SendResults(const CallCtx& ctx, std::vector<Bytes> values)
    {
        const auto faults = Match(Step::Result, &ctx);
        bool split = false;
        std::string then = "end";
        std::map<size_t, int> empties; // before value index (0-based) -> number of empty packets
        // Value numbers count from 1; negative ones from the end (-1 = the last value).
        const long count = static_cast<long>(values.size());
        auto number = [count](const Fault* f) -> long
        { return *f->value < 0 ? count + 1 + *f->value : *f->value; };
        for (const Fault* f : faults)
        {
            if (f->action == Action::ReplaceValue && number(f) >= 1 && number(f) <= count)
                values[static_cast<size_t>(number(f)) - 1] = f->bytes;
        }
        for (const Fault* f : faults)
        {
            switch (f->action)
            {
            case Action::Split:
                split = true;
                break;
            case Action::Truncate:
            case Action::Close:
            case Action::Stall:
                if (!f->value)
                {
                    if (f->action == Action::Truncate)
                        then = f->then; // nothing dropped, only the ending
                    break;
                }
                if (number(f) >= 1 && number(f) <= static_cast<long>(values.size()))
                    values.resize(static_cast<size_t>(number(f)) - 1);
                then = f->action == Action::Truncate
                           ? f->then
                           : (f->action == Action::Close ? "close" : "stall");
                break;
            case Action::EmptyPacket:
                empties[static_cast<size_t>(std::clamp(number(f) - 1, 0L, count))]++;
                break;
            case Action::Delay:
                if (f->value)
                    Sleep(f->ms);
                break;
            default:
                break;
            }
        }

        struct Group
        {
            std::vector<const Bytes*> values;
            bool empty = false;
            bool end = false;
        };
        std::vector<Group> groups;
        Group current;
        auto flush = [&]()
        {
            if (!current.values.empty())
                groups.push_back(current);
            current = Group{};
        };
        for (size_t i = 0; i <= values.size(); ++i)
        {
            // Empty packets due here (at the end: also those due after truncated values).
            auto e = empties.find(i);
            auto last = e == empties.end() ? e : std::next(e);
            if (i == values.size())
            {
                e = empties.lower_bound(i);
                last = empties.end();
            }
            for (; e != last; ++e)
            {
                flush();
                for (int k = 0; k < e->second; ++k)
                    groups.push_back(Group{{}, true, false});
            }
            if (i == values.size())
                break;
            current.values.push_back(&values[i]);
            if (split)
                flush();
        }
        flush();
        if (!split && groups.empty() && then != "close" && then != "stall")
            groups.push_back(Group{});
        if (then == "end")
        {
            if (!groups.empty() && !groups.back().empty)
                groups.back().end = true;
            else
                groups.push_back(Group{{}, false, true});
        }
        else if (then == "endPacket")
        {
            groups.push_back(Group{{}, false, true});
        }

        int k = 0;
        for (const auto& g : groups)
        {
            CPacket r;
            r.code = PKT_DATA;
            if (g.end)
                r.AddInt(ATTR_END, 0);
            for (const Bytes* v : g.values)
                r.AddBytes(ATTR_DATA, v->data(), v->size());
            SendStep(Step::Result, r, faults, ++k);
        }
        if (then == "close")
            CloseNow("close after the truncated results of call " + std::to_string(ctx.call));
        if (then == "stall")
            StallNow("stall after the truncated results of call " + std::to_string(ctx.call));
    }
};

int BioWriteCb(BIO* b, const char* data, int len)
{
    BIO_clear_retry_flags(b);
    return static_cast<CSrvConnection*>(BIO_get_data(b))->BioWrite(data, len);
}

int BioReadCb(BIO* b, char* data, int len)
{
    BIO_clear_retry_flags(b);
    return static_cast<CSrvConnection*>(BIO_get_data(b))->BioRead(data, len);
}

long BioCtrlCb(BIO*, int cmd, long, void*)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* CSrvConnection::SocketBio()
{
    static BIO_METHOD* method = []
    {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zv-socket");
        BIO_meth_set_write(m, BioWriteCb);
        BIO_meth_set_read(m, BioReadCb);
        BIO_meth_set_ctrl(m, BioCtrlCb);
        return m;
    }();
    return method;
}
} // namespace

CServer::CServer(Scenario s) : scenario(std::move(s)) {}

uint16_t CServer::Listen(const std::string& address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    if (::listen(listenFd, 64) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    socklen_t len = sizeof sa;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    boundAddress = text;
    return ntohs(sa.sin_port);
}

void CServer::Run()
{
    while (!stopping)
    {
        pollfd p{listenFd, POLLIN, 0};
        const int r = ::poll(&p, 1, 200);
        if (r <= 0)
            continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const std::string peerName = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
        const int id = nextConnection++;
        std::thread(
            [this, fd, id, peerName]
            {
                CSrvConnection c(*this, fd, id, peerName);
                c.Run();
            })
            .detach();
    }
    ::close(listenFd);
}
