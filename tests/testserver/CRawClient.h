#pragma once

// A bare protocol client for testing the test server: packets through the
// codec, TLS through the private OpenSSL. Every read has a time-out.

#include "CPacket.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class CRawClient
{
public:
    ~CRawClient();

    bool Connect(uint16_t port, const char* host = "127.0.0.1");
    void Close();

    bool Send(const CPacket& packet);
    bool SendRaw(const uint8_t* data, size_t size);
    // Reads one packet; false on time-out, end of stream or a short packet.
    // rawBytes holds what was read of it.
    bool Receive(CPacket& packet, int timeoutMs = 5000);
    // True when the server closes the connection within the time-out
    // (bytes that arrive before are counted in received).
    bool WaitClosed(int timeoutMs, size_t* received = nullptr);
    // True when nothing at all arrives within the time and the connection stays open.
    bool Silent(int timeoutMs);

    // Greeting, login request, answer. Returns the answer's code (0 on failure).
    int Login(const std::string& login, const std::string& password, CPacket* greetingOut = nullptr,
              CPacket* answerOut = nullptr);
    // TLS client handshake with "ADH-RC4-MD5" over TLS 1.0 (1) or SSL 3.0 (2).
    bool StartTls(int method);
    std::string TlsProtocol() const;
    std::string TlsCipher() const;

    // One remote call: 201, acknowledgement, arguments, result packets up to
    // the one holding attribute 4. Returns false on any deviation.
    bool Call(int32_t function, const std::vector<int32_t>& args, std::vector<Bytes>& results,
              int* resultPackets = nullptr);

    Bytes rawBytes;
    std::string error;

private:
    bool ReadExact(uint8_t* p, size_t n, int timeoutMs);
    bool WaitReadable(int timeoutMs);

    int fd = -1;
    SSL* ssl = nullptr;
};

int32_t BigEndian32(const Bytes& v);
int64_t BigEndian64(const Bytes& v);
double BigEndianDouble(const Bytes& v);
std::string Text(const Bytes& v);
Bytes FromHexForTest(const std::string& hex);
