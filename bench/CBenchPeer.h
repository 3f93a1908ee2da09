#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

enum : int
{
    PEER_PROTOCOL = 0, // greeting, login, then one reply per call packet
    PEER_RAW = 1,      // no protocol: a fixed-size request answered by a fixed reply
};

inline constexpr size_t PEER_BUFFER_SIZE = 65536;
inline constexpr size_t PEER_CHALLENGE_SIZE = 16;
inline constexpr int PEER_POLL_MS = 200; // how soon the thread notices Stop

// A billing-server stand-in on 127.0.0.1 for the benchmarks, served by one
// thread, one connection at a time. Its replies are built before Start, so
// serving a call allocates nothing on the heap.
class CAccountService;

class CBenchPeer
{
public:
    int mode = PEER_PROTOCOL;
    int tlsMethod = 0;   // 0 plain; 1 TLS 1.0 (ADH-RC4-MD5) after the login, or at once in raw mode
    bool noDelay = true; // TCP_NODELAY on the peer's socket
    size_t rawRequestSize = 12;
    std::vector<uint8_t> callReply; // sent in one write after each packet 201 (raw: each request)
    std::vector<uint8_t> argsReply; // sent in one write after each packet 200, if not empty

    CBenchPeer() = default;
    ~CBenchPeer();
    CBenchPeer(const CBenchPeer&) = delete;
    CBenchPeer& operator=(const CBenchPeer&) = delete;

    // Listens on port 0 and starts serving; false with the reason in error.
    bool Start();
    void Stop();
    uint16_t Port() const { return port; }
    const std::string& Error() const { return error; }
    // Connects and logs the real client in to this peer.
    bool ConnectClient(CAccountService& service) const;
    // A plain loopback socket to the peer, without TCP_NODELAY like the client; -1 on failure.
    static int ConnectRaw(uint16_t port);
    static bool RecvExact(int fd, uint8_t* to, size_t n);

    // Loads the providers that hold RC4 and makes the anonymous-DH contexts
    // possible; safe to call more than once.
    static void PrepareTls();
    // A client context for TLS 1.0 with ADH-RC4-MD5 (the raw TLS floor).
    static SSL_CTX* NewClientContext();

private:
    int listenSocket = -1;
    uint16_t port = 0;
    std::string error;
    std::atomic<bool> stopping{false};
    std::thread worker;
    SSL_CTX* serverContext = nullptr;
    std::unique_ptr<uint8_t[]> buffer; // the packet being read, and outgoing login packets
    // Bytes received but not yet taken: one receive serves as many requests as
    // arrived, so the peer costs the same per round trip in every mode.
    std::unique_ptr<uint8_t[]> input;
    size_t inputStart = 0;
    size_t inputEnd = 0;

    void Run();
    void Serve(int fd, SSL* ssl);
    bool ReadExact(int fd, SSL* ssl, uint8_t* to, size_t n);
    bool Receive(int fd, SSL* ssl);
    bool WriteAll(int fd, SSL* ssl, const uint8_t* from, size_t n);
    bool ServeLogin(int fd);
};
