#pragma once

// One client connection of the test server, served on its own thread.
// Its parts live in files of their own, by concern:
//   CSrvConnection.cpp        life cycle, socket I/O, greeting and login
//   CSrvConnectionCalls.cpp   the call loop, the five functions, result packets
//   CSrvConnectionFaults.cpp  matching faults and applying them to a step's packet
//   CSrvConnectionTls.cpp     the TLS upgrade over the connection's own BIO
//   CSrvConnectionLog.cpp     the JSON-lines log of events and packets

#include "CPacket.h"
#include "Scenario.h"
#include "Server.h"

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using ojson = nlohmann::ordered_json;

// Where a call stands, for the faults' selectors.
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
    CSrvConnection(CServer& s, int socketFd, int connectionId, std::string peerName);

    void Run();

    // The TLS layer's socket I/O (see SocketBio).
    int BioWrite(const char* data, int len);
    int BioRead(char* data, int len);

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

    // Log
    void Log(ojson line);
    void LogPacket(const char* direction, const Bytes& raw, const char* step,
                   std::optional<size_t> sent, bool faulted);

    // Socket and application I/O
    size_t SendRaw(const uint8_t* p, size_t n);
    bool SendApp(const uint8_t* p, size_t n);
    size_t ReadApp(uint8_t* p, size_t n);
    Bytes ReadPacket();
    void Drain(int limitMs);
    [[noreturn]] void CloseNow(const std::string& reason);
    [[noreturn]] void StallNow(const std::string& reason);
    static void Sleep(int ms);

    // Faults
    std::vector<const Fault*> Match(Step step, const CallCtx* call);
    Bytes SendStep(Step step, CPacket& pkt, const std::vector<const Fault*>& faults, int packetNo);
    void SimpleStep(Step step, const std::vector<const Fault*>& faults);

    // Greeting and login
    void Serve();

    // TLS
    void StartTls(int method);
    static BIO_METHOD* SocketBio();

    // Calls
    const ScFunction* Custom(int32_t fn) const;
    int ArgCount(int32_t fn) const;
    static int32_t IntArg(const std::vector<Bytes>& args, size_t i);
    std::vector<Bytes> Results(int32_t fn, const std::vector<Bytes>& args);
    void CallLoop();
    void SendResults(const CallCtx& ctx, std::vector<Bytes> values);
};

// Each value of a call in the log: 4-byte values as integers, others in hex.
ojson ValueJson(const Bytes& v);
