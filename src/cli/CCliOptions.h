#pragma once

#include <optional>
#include <string>

// Exit codes of vistelctl. The connection codes are those of the account
// service's Connect; a failed remote call exits with the service's result.
enum : int
{
    CLI_OK = 0,
    CLI_MISSING_SETTING = 2,
    CLI_UNRESOLVED = 3,
    CLI_CONNECT_FAILED = 4,
    CLI_CALL_FAILED = 7,
    CLI_STORE_FAILED = 8,   // messages: the store could not be saved; the mark stays
    CLI_MARK_FAILED = 9,    // messages: stored, but the new mark could not be written
    CLI_OUTPUT_FAILED = 10, // the result could not be written to standard output
    CLI_USAGE = 64,
};

// The parsed command line: vistelctl COMMAND [options].
class CCliOptions
{
public:
    std::string command;
    std::string argument; // switch-off-on-exit 0|1
    bool json = false;
    std::optional<std::string> server;
    std::optional<int> port;
    std::optional<std::string> login;
    std::optional<std::string> passwordFile;

    // Returns an empty string on success, else the reason for a usage error.
    std::string Parse(int argc, const char* const* argv);
    static std::string Usage();
};
