#pragma once

#include "Log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Function codes the server knows by name.
inline constexpr int32_t FN_TOGGLE_INTERNET = -16391;
inline constexpr int32_t FN_GET_ACCOUNT_STATE = -16422;
inline constexpr int32_t FN_GET_ACCOUNT_INFO = -16423;
inline constexpr int32_t FN_GET_MESSAGES = -16424;
inline constexpr int32_t FN_SET_SWITCH_OFF_ON_EXIT = -16432;

std::string FunctionName(int32_t code); // "" for unknown codes

struct ScItem
{
    int32_t id = 0;
    std::string name;
    int64_t amount = 0;
};

struct ScEntry
{
    int32_t marker = 1; // the non-zero int32 sent before the entry
    std::string name;
    std::vector<ScItem> lists[3];
    int32_t listEnd = 0; // the flag that ends each item list
};

struct ScMessage
{
    int64_t number = 0; // sequence number used by the mark rule
    int32_t time = 0;
    int32_t extra = 0;
    std::string subject;
    std::string body;
    int visibleFromCall = 1; // first GetMessages call (server-wide, per account) that sees it
};

// A function answered from the scenario instead of the built-in behaviour.
struct ScFunction
{
    int args = 0;               // number of argument values to expect in a packet 200
    std::vector<Bytes> results; // the result values
};

struct ScAccount
{
    std::string login;
    std::string password;
    bool hasEncryption = false;        // overrides the global choice
    std::optional<int32_t> encryption; // nullopt: attribute 10 absent
    int32_t internet = 0;
    double balance = 0;
    int32_t amountScale = 100;
    std::vector<ScEntry> entries;
    std::vector<ScMessage> messages;
    std::map<int32_t, ScFunction> functions;
};

enum class Step
{
    Accept,
    Greeting,
    LoginAnswer,
    TlsHandshake,
    Ack,
    Result,
};

enum class Action
{
    Close,
    Stall,
    Delay,
    Reject,
    Modify,
    Malformed,
    Raw,
    Split,
    ReplaceValue,
    Truncate,
    EmptyPacket,
};

struct AttrSpec
{
    uint8_t code = 0;
    Bytes data;
};

struct Fault
{
    nlohmann::json source; // the fault as written, for the log
    Step step = Step::Accept;
    Action action = Action::Close;

    // Selectors (absent = any).
    std::optional<int> connection;
    std::optional<std::string> account;
    std::optional<int32_t> function;
    std::optional<int> call;    // per connection; per function when "function" is given
    std::optional<int> runCall; // per server run; per function when "function" is given
    std::optional<int> packet;  // result packet number (1-based)
    std::optional<int> value;   // result value number (1-based)
    std::optional<int> times;   // fires at most this many times in the server run
    std::shared_ptr<std::atomic<int>> fired = std::make_shared<std::atomic<int>>(0);

    // Parameters.
    std::optional<size_t> afterBytes;
    std::optional<int> code;
    std::optional<int> version;
    std::optional<int> length;
    std::vector<uint8_t> remove;
    std::vector<AttrSpec> set;
    std::vector<Bytes> addValues;
    std::string kind; // malformed: overrun, trailing, oversize
    int trailing = 1;
    int overrunBy = 4;
    Bytes bytes;              // raw: packet bytes; replaceValue: the new value
    std::string then = "end"; // truncate: end, endPacket, close, stall
    int ms = 0;
};

struct HttpFault
{
    nlohmann::json source;
    std::string path;   // exact path, or
    std::string prefix; // path prefix; both empty = every path
    std::string mode;   // status, truncate, nolength, slow
    int status = 200;
    std::string location;           // status: a Location header to send, e.g. for a 302
    std::optional<size_t> declared; // truncate: Content-Length to declare
    size_t sendBytes = 0;           // truncate: bytes actually sent
    bool chunked = true;            // nolength: chunked (true) or close-delimited (false)
    size_t chunk = 1024;            // slow: piece size
    int delayMs = 100;              // slow: delay between pieces
    std::optional<int> times;
    std::shared_ptr<std::atomic<int>> fired = std::make_shared<std::atomic<int>>(0);
};

struct HttpFile
{
    Bytes content;
    std::string contentType;
};

struct Scenario
{
    bool greetingSalt = false;
    Bytes salt;      // fixed salt (16 bytes) or empty for random
    Bytes challenge; // fixed challenge or empty for random 16 bytes
    std::optional<int32_t> encryption;
    std::vector<ScAccount> accounts;
    std::vector<Fault> faults;
    std::map<int32_t, ScFunction> functions;
    std::vector<HttpFault> httpFaults;
    std::map<std::string, HttpFile> httpFiles;
};

// Counts one firing of a fault limited to `times` firings in the run; false
// when the limit is reached. Safe from any connection's thread.
bool ClaimFiring(std::atomic<int>& fired, const std::optional<int>& times);

// Throws std::runtime_error with a readable message on a bad scenario.
Scenario LoadScenario(const nlohmann::json& json);
Scenario LoadScenarioFile(const std::string& path);

// Typed value from JSON: {"int":n} {"int64":n} {"double":x} {"string":s} {"hex":h}
// {"size":n,"fill":b}; a bare integer is an int32, a bare string a string.
Bytes ValueFromJson(const nlohmann::json& v);
Bytes Int32Bytes(int32_t v);
Bytes Int64Bytes(int64_t v);
Bytes DoubleBytes(double v);
