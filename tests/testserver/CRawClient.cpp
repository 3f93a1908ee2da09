/*
 * Provides a test client that speaks the packet protocol over TCP, with optional TLS on the same
 * socket. The intended order is Connect, then optionally Login and StartTls, then Call or direct
 * Send and Receive calls. Receive reads a four-byte header whose last two bytes give the total
 * length, reads the rest, and requires Parse to consume exactly that length. A failure is reported
 * through the error text, and rawBytes keeps the bytes of the last Receive.
 */
#include "CRawClient.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace
{
// The contexts are built once, even across threads; index 1 uses TLSv1 and index 2 uses SSLv3, and
// any other method gets nullptr.
SSL_CTX* ClientContext(int method)
{
    static std::once_flag once;
    static SSL_CTX* contexts[3] = {};
    std::call_once(
        once,
        []
        {
            // Explicitly loading one provider stops OpenSSL 3 from loading the default one
            // automatically, so both are loaded; the legacy provider supplies RC4.
            OSSL_PROVIDER_load(nullptr, "legacy");
            OSSL_PROVIDER_load(nullptr, "default");
            const SSL_METHOD* methods[3] = {nullptr, TLSv1_client_method(), SSLv3_client_method()};
            for (int i = 1; i <= 2; ++i)
            {
                contexts[i] = SSL_CTX_new(methods[i]);
                // Level 0 is required, or OpenSSL refuses the anonymous, weak cipher requested
                // below.
                SSL_CTX_set_security_level(contexts[i], 0);
                SSL_CTX_set_cipher_list(contexts[i], "ADH-RC4-MD5");
            }
        });
    return method == 1 || method == 2 ? contexts[method] : nullptr;
}

// The digest covers the salt followed by the password; the buffer is sized for any digest and then
// trimmed to the 16 bytes MD5 actually produces.
Bytes Md5(const Bytes& salt, const std::string& password)
{
    Bytes in = salt;
    in.insert(in.end(), password.begin(), password.end());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_md5(), nullptr);
    out.resize(len);
    return out;
}

Bytes Attr(const CPacket& p, uint8_t code)
{
    auto it = p.attributes.find(code);
    return it == p.attributes.end() ? Bytes{} : it->second.data;
}
} // namespace

// INT32_MIN marks a value that is not four bytes long.
int32_t BigEndian32(const Bytes& v)
{
    if (v.size() != 4)
        return INT32_MIN;
    return static_cast<int32_t>((uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) |
                                (uint32_t{v[2]} << 8) | v[3]);
}

// Reads at most eight bytes; a shorter input gives a smaller number, so {0x01,0x02} gives 258.
int64_t BigEndian64(const Bytes& v)
{
    uint64_t u = 0;
    for (size_t i = 0; i < 8 && i < v.size(); ++i)
        u = (u << 8) | v[i];
    return static_cast<int64_t>(u);
}

// Reinterprets the bits of the big-endian integer as an IEEE double without any numeric
// conversion.
double BigEndianDouble(const Bytes& v)
{
    return std::bit_cast<double>(BigEndian64(v));
}

std::string Text(const Bytes& v)
{
    return std::string(v.begin(), v.end());
}

Bytes FromHexForTest(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

CRawClient::~CRawClient()
{
    Close();
}

bool CRawClient::Connect(uint16_t port, const char* host)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, host, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    {
        error = std::string("connect: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void CRawClient::Close()
{
    if (ssl != nullptr)
    {
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
}

bool CRawClient::SendRaw(const uint8_t* data, size_t size)
{
    if (ssl != nullptr)
        return SSL_write(ssl, data, static_cast<int>(size)) == static_cast<int>(size);
    return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

bool CRawClient::Send(const CPacket& packet)
{
    // Asked first: Serialize's "too large" status is also a valid length.
    if (!packet.Fits(PKT_MAX_LENGTH))
    {
        error = "packet too large to send";
        return false;
    }
    // Serialize writes into this fixed maximum-size buffer; a result of 0 or less is treated as a
    // failure.
    Bytes buf(PKT_MAX_LENGTH);
    const int n = packet.Serialize(buf.data(), buf.size());
    return n > 0 && SendRaw(buf.data(), static_cast<size_t>(n));
}

bool CRawClient::WaitReadable(int timeoutMs)
{
    // TLS can hold already-decrypted bytes that a poll of the socket cannot see, so these are
    // checked first.
    if (ssl != nullptr && SSL_pending(ssl) > 0)
        return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

bool CRawClient::ReadExact(uint8_t* p, size_t n, int timeoutMs)
{
    // A single deadline covers every partial read, so timeoutMs bounds the whole call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < n)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || !WaitReadable(static_cast<int>(left)))
        {
            error = "time-out";
            return false;
        }
        if (ssl != nullptr)
        {
            const int r = SSL_read(ssl, p + done, static_cast<int>(n - done));
            if (r <= 0)
            {
                const int e = SSL_get_error(ssl, r);
                // A TLS record can arrive only in part; the loop polls again until the record is
                // complete or the deadline passes.
                if (e == SSL_ERROR_WANT_READ)
                    continue;
                error = "TLS read failed";
                return false;
            }
            rawBytes.insert(rawBytes.end(), p + done, p + done + r);
            done += static_cast<size_t>(r);
        }
        else
        {
            const ssize_t r = ::recv(fd, p + done, n - done, 0);
            if (r <= 0)
            {
                error = "end of stream";
                return false;
            }
            rawBytes.insert(rawBytes.end(), p + done, p + done + r);
            done += static_cast<size_t>(r);
        }
    }
    return true;
}

bool CRawClient::Receive(CPacket& packet, int timeoutMs)
{
    rawBytes.clear();
    uint8_t header[4];
    if (!ReadExact(header, 4, timeoutMs))
        return false;
    // Bytes 2 and 3 give the big-endian total length, including the header: 01 00 00 14 means 20
    // bytes, so 16 more are read.
    const size_t length = (size_t{header[2]} << 8) | header[3];
    if (length < 4)
    {
        error = "length below 4";
        return false;
    }
    Bytes buf(length);
    std::memcpy(buf.data(), header, 4);
    if (!ReadExact(buf.data() + 4, length - 4, timeoutMs))
        return false;
    const int r = packet.Parse(buf.data(), buf.size());
    if (r != static_cast<int>(length))
    {
        error = "malformed packet";
        return false;
    }
    return true;
}

// Returns true on end of stream or a receive error, and false if data keeps arriving or nothing
// happens until the deadline. It reads the socket directly, so under TLS it counts encrypted
// bytes.
bool CRawClient::WaitClosed(int timeoutMs, size_t* received)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t count = 0;
    uint8_t buf[4096];
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
        {
            if (received != nullptr)
                *received = count;
            return true;
        }
        count += static_cast<size_t>(r);
    }
    if (received != nullptr)
        *received = count;
    return false;
}

// Also returns false if poll fails, because only a result of 0 means nothing arrived in the
// window.
bool CRawClient::Silent(int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 0;
}

// Returns 0 for any failure in receiving or sending, and otherwise the answer's packet code.
int CRawClient::Login(const std::string& login, const std::string& password, CPacket* greetingOut,
                      CPacket* answerOut)
{
    CPacket greeting;
    if (!Receive(greeting))
        return 0;
    if (greetingOut != nullptr)
        *greetingOut = greeting;
    // The salt attribute is used if it is 16 bytes long; otherwise the challenge attribute is
    // used.
    Bytes salt = Attr(greeting, ATTR_SALT);
    if (salt.size() != 16)
        salt = Attr(greeting, ATTR_CHALLENGE);
    CPacket req;
    req.code = PKT_LOGIN;
    req.AddBytes(ATTR_LOGIN, login.data(), login.size());
    const Bytes digest = Md5(salt, password);
    req.AddBytes(ATTR_DIGEST, digest.data(), digest.size());
    req.AddBytes(ATTR_SALT, salt.data(), salt.size());
    req.AddInt(ATTR_ENCRYPTION, 2);
    if (!Send(req))
        return 0;
    CPacket answer;
    if (!Receive(answer))
        return 0;
    if (answerOut != nullptr)
        *answerOut = answer;
    return answer.code;
}

bool CRawClient::StartTls(int method)
{
    // StartTls must follow Connect, because the handshake runs over the existing socket.
    SSL_CTX* ctx = ClientContext(method);
    if (ctx == nullptr)
        return false;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1)
    {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        error = std::string("SSL_connect: ") + buf;
        return false;
    }
    return true;
}

std::string CRawClient::TlsProtocol() const
{
    return ssl != nullptr ? SSL_get_version(ssl) : "";
}

std::string CRawClient::TlsCipher() const
{
    return ssl != nullptr ? SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)) : "";
}

// First sends the call packet, which must be answered by a DATA packet that carries the function.
// Arguments follow in one DATA packet only when there are any. Results are then gathered from DATA
// packets until one carries the end attribute, and resultPackets is set only when the call
// succeeds.
bool CRawClient::Call(int32_t function, const std::vector<int32_t>& args,
                      std::vector<Bytes>& results, int* resultPackets)
{
    results.clear();
    CPacket call;
    call.code = PKT_CALL;
    call.AddInt(ATTR_FUNCTION, function);
    if (!Send(call))
        return false;
    CPacket ack;
    if (!Receive(ack))
        return false;
    if (ack.code != PKT_DATA || !ack.HasAttribute(ATTR_FUNCTION))
    {
        error = "not acknowledged";
        return false;
    }
    if (!args.empty())
    {
        CPacket a;
        a.code = PKT_DATA;
        for (int32_t v : args)
            a.AddInt(ATTR_DATA, v);
        if (!Send(a))
            return false;
    }
    int packets = 0;
    for (;;)
    {
        CPacket r;
        if (!Receive(r))
            return false;
        ++packets;
        if (r.code != PKT_DATA)
        {
            error = "result packet of code " + std::to_string(r.code);
            return false;
        }
        for (const auto& v : r.stream)
            results.push_back(v.data);
        if (r.HasAttribute(ATTR_END))
            break;
    }
    if (resultPackets != nullptr)
        *resultPackets = packets;
    return true;
}
