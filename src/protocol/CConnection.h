#pragma once

#include "CPacket.h"

#include <atomic>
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
// Every wait is cut into slices this long, so a cancel request is seen soon.
inline constexpr int CONN_CANCEL_CHECK_MS = 250;
// A receive that hears nothing for this long gives the connection up, so a
// silent server can never freeze the thread that waits on it.
inline constexpr int CONN_IDLE_LIMIT_SECONDS = 30;
inline constexpr const char* CONN_TLS_CIPHERS = "ADH-RC4-MD5";

// Carries packets over one TCP socket, in the clear or through TLS.
//
// Received bytes go into receiveBuffer as the socket delivers them and packets
// are parsed from there, so one receive usually brings a whole answer. Sends
// are serialised into buffer; the two never share memory, so bytes already
// received but not yet parsed survive a send.
class CConnection
{
public:
    bool argsStarted = false;
    int tlsMethod = TLS_METHOD_NONE;
    SSL* tls = nullptr;
    int socket = -1; // a copy of the session's handle; the session closes it
    std::unique_ptr<uint8_t[]> buffer;
    std::unique_ptr<uint8_t[]> receiveBuffer;
    size_t receiveStart = 0; // first byte of receiveBuffer not yet parsed
    size_t receiveEnd = 0;   // one past the last byte received
    CPacket incoming;
    CPacket outgoing;
    uint32_t errorFlags = 0;
    // This connection's idle limit; zero means the process-wide one (IdleLimit()).
    std::chrono::milliseconds idleLimit{0};
    // When set and it becomes true, every wait ends within CONN_CANCEL_CHECK_MS
    // and the operation fails with CONN_SOCKET_ERROR. Not owned.
    const std::atomic<bool>* cancelFlag = nullptr;

    CConnection();
    ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // Takes a copy of a connected socket; its blocking calls return after
    // CONN_CANCEL_CHECK_MS so waits can notice a cancel request and the idle limit.
    void AttachSocket(int fd);
    bool IsBroken() const { return (errorFlags & CONN_BROKEN_MASK) != 0; }
    bool IsCancelled() const;
    std::chrono::milliseconds EffectiveIdleLimit() const;

    // One round of at most CONN_WAIT_ROUND_MS: 0 readable (or bytes already
    // buffered), PERR_TIMEDOUT, or a negative value on failure or cancel.
    int WaitReadable();
    // Takes buffered bytes first, then reads the socket.
    int ReadExact(uint8_t* destination, size_t n);
    // Sends the whole block or marks the connection broken (CONN_SOCKET_ERROR):
    // a send that cannot finish within the idle limit, fails or is cancelled
    // would otherwise leave part of a packet on the wire. Returns the bytes
    // sent, or a negative value.
    int Send(const uint8_t* data, size_t size);
    // PERR_OK when the packet went out whole. PERR_NOMEM when it does not fit
    // the buffer: nothing is sent. PERR_PIPE when the send failed (the
    // connection is then broken).
    int SendPacket(const CPacket& packet);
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
    enum : int
    {
        FILL_TIMEOUT = -1,
        FILL_FAILED = -2,
    };
    // Receives one packet into incoming, parsing it from receiveBuffer. When no
    // byte of it has arrived by firstByteDeadline, returns PERR_TIMEDOUT.
    int ReadPacket(std::chrono::steady_clock::time_point firstByteDeadline);
    // One receive into receiveBuffer: bytes added, FILL_TIMEOUT after a slice
    // without data, or FILL_FAILED (peer closed, socket or TLS error).
    int FillOnce();
    int PrepareValue();
    int Get8Bytes(uint64_t& word);
    bool IdleExpired(std::chrono::steady_clock::time_point since) const;
    bool sigPipeIgnored = false; // the process ignored SIGPIPE when TLS started
    int SendPlain(const uint8_t* data, size_t size);
    int SendTls(const uint8_t* data, size_t size);
};
