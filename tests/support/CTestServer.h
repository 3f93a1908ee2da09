#pragma once

// Starts the real zerkon_testserver program for a test and reads its log.
// GoogleTest-independent: failures to start throw std::runtime_error.
//
//   CTestServer server(nlohmann::json{{"accounts", {{{"login", "u"}, {"password", "p"}}}}});
//   ... connect a client to 127.0.0.1:server.Port() ...
//   auto in = server.ReceivedPackets(1);   // what the client sent on connection 1
//
// The scenario format and the log format are described in tools/testserver/README.md.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct CTestServerOptions
{
    std::string listenAddress = "127.0.0.1:0";
    bool http = false;                       // start the HTTP side too
    std::string httpAddress = "127.0.0.1:0"; // e.g. "127.0.0.5:80"
    std::string httpRoot;                    // empty: HttpRoot() is a fresh empty directory
    std::chrono::milliseconds startTimeout{10000};
    std::string program; // empty: the zerkon_testserver of this build
};

class CTestServer
{
public:
    using Options = CTestServerOptions;

    // One packet line of the log.
    struct Packet
    {
        int connection = 0;
        std::string direction; // "in" (client to server) or "out"
        int code = 0;
        int version = 0;
        int length = 0;                                               // header length field
        std::vector<std::pair<int, std::vector<uint8_t>>> attributes; // wire order
        std::vector<uint8_t> raw;
        bool wellFormed = true;
        std::string step;           // out: greeting, loginAnswer, ack, result
        std::optional<size_t> sent; // out: only this many bytes were sent (fault)
        bool tls = false;           // travelled through TLS

        bool Has(int attrCode) const;
        std::optional<std::vector<uint8_t>> Attribute(int attrCode) const; // first occurrence
        std::optional<int32_t> Int(int attrCode) const;                    // 4-byte attribute
        std::vector<std::vector<uint8_t>> Values() const;                  // attribute-5 values
        std::string String(int attrCode) const;                            // "" when absent
    };

    struct TlsInfo
    {
        int method = 0;       // 1 TLS 1.0, 2 SSL 3.0
        std::string protocol; // SSL_get_version: "TLSv1", "SSLv3"
        std::string cipher;   // SSL_CIPHER_get_name: "ADH-RC4-MD5"
    };

    struct Call
    {
        int connection = 0;
        int32_t function = 0;
        std::string name;                 // "GetAccountState" ...; "" for unknown codes
        std::vector<nlohmann::json> args; // 4-byte values as integers, others as hex strings
    };

    explicit CTestServer(const nlohmann::json& scenario) : CTestServer(scenario, Options{}) {}
    CTestServer(const nlohmann::json& scenario, Options options);
    explicit CTestServer(const std::string& scenarioText) : CTestServer(scenarioText, Options{}) {}
    CTestServer(const std::string& scenarioText, Options options);
    explicit CTestServer(const char* scenarioText)
        : CTestServer(std::string(scenarioText), Options{})
    {
    }
    CTestServer(const char* scenarioText, Options options)
        : CTestServer(std::string(scenarioText), std::move(options))
    {
    }
    ~CTestServer();
    CTestServer(const CTestServer&) = delete;
    CTestServer& operator=(const CTestServer&) = delete;

    std::string Host() const { return host; }
    uint16_t Port() const { return port; }
    uint16_t HttpPort() const { return httpPort; }
    std::string HttpHost() const { return httpHost; }
    const std::string& Dir() const { return dir; }
    const std::string& LogPath() const { return logPath; }
    const std::string& HttpRoot() const { return httpRoot; }
    std::string Stderr() const; // what the server wrote to its standard error

    // Parsed log lines (a partly written last line is left out).
    std::vector<nlohmann::json> Log() const;
    // Lines with this "event"; connection 0 = any connection.
    std::vector<nlohmann::json> Events(const std::string& event, int connection = 0) const;
    std::vector<int> Connections() const; // ids in the order the connections were opened
    std::vector<Packet> Packets(int connection = 0) const;
    std::vector<Packet> ReceivedPackets(int connection = 0) const; // sent by the client
    std::vector<Packet> SentPackets(int connection = 0) const;     // sent by the server
    std::optional<TlsInfo> Tls(int connection) const;
    std::vector<Call> Calls(int connection = 0) const;

    // Polls the log until the predicate holds or the time-out passes.
    bool WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    bool WaitForEvent(const std::string& event, size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    // Waits for the "close" line of a connection.
    bool WaitForClose(int connection,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    // SIGTERM, then SIGKILL after 3 s; waits for the process. Idempotent.
    void Stop();
    bool Running() const { return pid > 0; }

    static std::string ProgramPath();

private:
    void Start(const std::string& scenarioText);
    void StartOrClean(const std::string& scenarioText);
    void Clean();

    Options options;
    std::string dir;
    std::string logPath;
    std::string httpRoot;
    std::string host;
    std::string httpHost;
    uint16_t port = 0;
    uint16_t httpPort = 0;
    pid_t pid = -1;
    int stdoutFd = -1;
};
