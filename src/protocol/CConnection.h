#pragma once

#include "CPacket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

typedef struct ssl_st SSL;

// Sticky error flags: any bit of CONN_BROKEN_MASK means the connection is broken.
enum : uint32_t
{
    CONN_BAD_PACKET = 0x0400,
    CONN_SOCKET_ERROR = 0x8000,
    CONN_BROKEN_MASK = 0xFF00,
};

enum : int
{
    TLS_METHOD_NONE = 0,
    TLS_METHOD_TLSV1 = 1,
    TLS_METHOD_SSLV3 = 2,
};

inline constexpr int CONN_WAIT_ROUND_MS = 1000;
// A receive that hears nothing for this long gives the connection up, so a
// silent server can never freeze the thread that waits on it.
inline constexpr int CONN_IDLE_LIMIT_SECONDS = 30;
inline constexpr const char* CONN_TLS_CIPHERS = "ADH-RC4-MD5";

// Carries packets over one TCP socket, in the clear or through TLS.
class CConnection
{
public:
    bool argsStarted = false;
    int tlsMethod = TLS_METHOD_NONE;
    SSL* tls = nullptr;
    int socket = -1; // a copy of the session's handle; the session closes it
    std::unique_ptr<uint8_t[]> buffer;
    CPacket incoming;
    CPacket outgoing;
    uint32_t errorFlags = 0;

    CConnection();
    ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // Takes a copy of a connected socket and gives it one-second receive rounds.
    void AttachSocket(int fd);
    bool IsBroken() const { return (errorFlags & CONN_BROKEN_MASK) != 0; }

    int WaitReadable();
    int ReadExact(uint8_t* destination, size_t n);
    int Send(const uint8_t* data, size_t size);
    void SendPacket(const CPacket& packet);
    int ReceivePacket();
    int ReceiveOnce();
    int NextResultPacket();
    int StartTls(int method);
    int TlsHandshake(int method);

    // Call arguments and results. PutInt and GetInt raise the error code as an int.
    void PutInt(int32_t value);
    void SendArguments();
    int32_t GetInt();
    int GetDouble(double& value);
    int GetInt64(int64_t& value);
    int GetData(std::vector<uint8_t>& data);

    // Process-wide idle limit of a receive; tests shorten it.
    static void SetIdleLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds IdleLimit();

private:
    int ReadPacket();
    int PrepareValue();
    int Get8Bytes(uint64_t& word);
    bool IdleExpired(std::chrono::steady_clock::time_point since) const;
};
