/*
 * Turns vistelctl's arguments into the public fields and reports the first problem as text.
 * argv[1] is the command: the help and version aliases return at once, any other word must be in
 * COMMANDS, and switch-off-on-exit also takes a positional 0 or 1 before its options. The options
 * come after that. Fields set before an error keep their values, so callers check the returned
 * string first. Usage returns the matching help text.
 */
#include "CCliOptions.h"

#include <charconv>
#include <set>

namespace
{
// The commands that take options; the help and version words are matched before this lookup.
const std::set<std::string> COMMANDS = {"login",    "status", "info",
                                        "messages", "toggle", "switch-off-on-exit"};
}

std::string CCliOptions::Usage()
{
    return "usage: vistelctl COMMAND [--json] [--server HOST] [--port N] [--login L] "
           "[--password-file FILE]\n"
           "       vistelctl --help | --version\n"
           "commands: login | status | info | messages | toggle | switch-off-on-exit 0|1\n"
           "Options not given are taken from the client's settings.\n"
           "Exit codes: 0 done, 2 a setting missing, 3 server not found, 4 connection or\n"
           "login failed, 7 a call failed, 8 store not saved, 9 mark not saved,\n"
           "10 output failed, 64 usage. See vistelctl(1).\n";
}

std::string CCliOptions::Parse(int argc, const char* const* argv)
{
    if (argc < 2)
    {
        return "no command given";
    }
    command = argv[1];
    // Help returns before the options are read, so anything after it is ignored, as it is for
    // --version.
    if (command == "--help" || command == "-h" || command == "help")
    {
        command = "help";
        return "";
    }
    if (command == "--version")
    {
        command = "version";
        return "";
    }
    if (COMMANDS.count(command) == 0)
    {
        return "unknown command '" + command + "'";
    }
    int i = 2;
    if (command == "switch-off-on-exit")
    {
        // Only the exact texts "0" and "1" are accepted; "01" or "true" give the usage error.
        if (argc < 3 || (std::string(argv[2]) != "0" && std::string(argv[2]) != "1"))
        {
            return "switch-off-on-exit takes 0 or 1";
        }
        argument = argv[2];
        i = 3;
    }
    for (; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (name == "--json")
        {
            json = true;
            continue;
        }
        if (name != "--server" && name != "--port" && name != "--login" &&
            name != "--password-file")
        {
            return "unknown option '" + name + "'";
        }
        // A value option in last place is an error. Otherwise the next argument is taken as it is,
        // even if it starts with dashes: "--login --json" sets login to "--json". A repeated
        // option keeps its last value.
        if (i + 1 >= argc)
        {
            return "option " + name + " needs a value";
        }
        const std::string value = argv[++i];
        if (name == "--server")
        {
            server = value;
        }
        else if (name == "--login")
        {
            login = value;
        }
        else if (name == "--password-file")
        {
            passwordFile = value;
        }
        else
        {
            // from_chars needs the whole text to be digits, so "8080x", " 80" and "+80" fail. "-5"
            // parses but fails the range check, as do "0" and "65536".
            int n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 65535)
            {
                return "--port takes a number from 1 to 65535";
            }
            port = n;
        }
    }
    return "";
}
