/*
 * Small helpers used by the connection code: step names for the log, big-endian 16-bit access,
 * random bytes, MD5 over a byte string and text, and attribute lookup on a parsed CPacket.
 */
#include "SrvWire.h"

#include "Tls.h"

#include <openssl/evp.h>

#include <random>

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
    // Reads two bytes big-endian: 12 34 gives 0x1234.
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void PutU16(uint8_t* p, size_t v)
{
    // Writes only the low 16 bits, big-endian: 0x1234 gives 12 34.
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

Bytes RandomBytes(size_t n)
{
    // One generator per thread, seeded once, so threads draw without sharing state; each byte is
    // the low 8 bits of one draw.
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
    // The buffer is sized for any digest and cut to the length reported, 16 bytes for MD5.
    out.resize(len);
    return out;
}

Bytes AttrBytes(const CPacket& p, uint8_t code)
{
    auto it = p.attributes.find(code);
    if (it == p.attributes.end())
        return {};
    // Returns a copy of the attribute's data.
    return it->second.data;
}
