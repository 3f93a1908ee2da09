/*
 * Runs one parsed vistelctl command. The connection values come from the client's settings
 * profile, each can be replaced by a command-line option or the password file, and all are checked
 * before CAccountService connects. Run then calls the method for the command and always
 * disconnects afterwards. Each Run* method returns a CLI_ exit code; Run turns CLI_CALL_FAILED
 * into its message and reports a failed write to standard output. Only the messages command opens
 * the CMessageStore, whose path is resolved on first use through the locator. Server strings reach
 * text output only through CTerminalText, and diagnostics go to err with the "vistelctl: " prefix.
 */
#include "CCliRunner.h"

#include "CAccountService.h"
#include "CMessageFetch.h"
#include "CMessageStore.h"
#include "CTerminalText.h"
#include "ClientSettings.h"
#include "DataFileLocator.h"
#include "ProfileStore.h"
#include "RegularFile.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

using nlohmann::json;

namespace
{
// The password file's first line is read up to this many bytes.
inline constexpr size_t CLI_MAX_PASSWORD_LINE = 4096;

// Server strings are not trusted to be valid UTF-8; broken sequences are
// replaced rather than aborting the output.
void PrintJson(std::ostream& out, const json& document)
{
    // Indent of two spaces, non-ASCII kept as UTF-8 rather than escaped, and invalid sequences
    // replaced instead of throwing.
    out << document.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

std::string TwoDecimals(double value)
{
    char text[64];
    // Fixed two decimals, for example 1234.5 gives "1234.50".
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Returns the code so callers can write "return Fail(...)".
int Fail(std::ostream& err, int code, const std::string& line)
{
    err << "vistelctl: " << line << '\n';
    return code;
}

int CallFailed(std::ostream& err)
{
    return Fail(err, CLI_CALL_FAILED, "the server call failed and the connection was closed");
}

// Only a regular file is read (a FIFO would block, a device could be endless),
// and only its first line, up to CLI_MAX_PASSWORD_LINE bytes.
bool ReadPassword(const std::string& path, std::string& password, std::string& why)
{
    // EINVAL from OpenRegularFile is reported as "not a regular file"; any other errno is shown
    // with strerror.
    const int fd = OpenRegularFile(path);
    if (fd < 0)
    {
        why = "cannot read the password file '" + path +
              "': " + (errno == EINVAL ? std::string("not a regular file") : std::strerror(errno));
        return false;
    }
    std::string line;
    char chunk[512];
    bool ended = false;
    // Reading stops once the line has passed the limit, so a file with no line feed is never read
    // to its end; the line can hold up to one chunk more than the limit.
    while (!ended && line.size() <= CLI_MAX_PASSWORD_LINE)
    {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // An interrupted read is retried instead of being reported as a failure.
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // End of file counts as the end of the line, so a file without a final line feed, or an
        // empty file, is accepted. A read error leaves ended false.
        if (n <= 0)
        {
            ended = n == 0;
            break;
        }
        // Only the bytes before the first line feed are kept, and nothing after it is read.
        const char* newline = static_cast<const char*>(std::memchr(chunk, '\n', n));
        line.append(chunk, newline != nullptr ? static_cast<size_t>(newline - chunk) : n);
        ended = newline != nullptr;
    }
    // errno is saved first because close may change it.
    const int readErrno = errno;
    ::close(fd);
    // The loop ended without a line end: either the limit was passed or a read failed, and the
    // line length tells which.
    if (!ended)
    {
        why = line.size() > CLI_MAX_PASSWORD_LINE
                  ? "the first line of the password file '" + path + "' is longer than " +
                        std::to_string(CLI_MAX_PASSWORD_LINE) + " bytes"
                  : "cannot read the password file '" + path + "': " + std::strerror(readErrno);
        return false;
    }
    // The line feed can come in the chunk that also passes the limit: 4000 bytes, then a chunk
    // with its line feed at byte 200, gives 4200 bytes and is refused.
    if (line.size() > CLI_MAX_PASSWORD_LINE)
    {
        why = "the first line of the password file '" + path + "' is longer than " +
              std::to_string(CLI_MAX_PASSWORD_LINE) + " bytes";
        return false;
    }
    // A CRLF file's carriage return is dropped. An empty first line gives an empty password, which
    // Run reports as missing.
    if (!line.empty() && line.back() == '\r')
    {
        line.pop_back();
    }
    password = line;
    return true;
}

// Every connection value the settings file holds, whether or not a full load
// of the record would reach it (a missing RefreshTime stops that load early).
void ReadConnectionValues(ProfileStore& profile, ClientSettings& settings)
{
    // A present Port replaces the record's value; a missing one leaves the value the load set or
    // the record's default.
    const std::string net = SETTINGS_SECTION_NETWORK;
    settings.Address = profile.GetProfileString(net, "Address", "");
    const int32_t port = profile.GetProfileInt(net, "Port", SETTINGS_MISSING);
    if (port != SETTINGS_MISSING)
    {
        settings.Port = port;
    }
    settings.Login = profile.GetProfileString(net, "Login", "");
    // A scrambled password in the file is used before the keyring.
    const std::string scrambled = profile.GetProfileString(net, SETTINGS_VALUE_PASSWORD, "");
    if (!scrambled.empty())
    {
        settings.Password = ClientSettings::UnscramblePassword(scrambled);
        return;
    }
    // Kept in the desktop keyring: the load may have asked it already.
    const VaultRecord& asked = settings.vaultRecord;
    // The load's keyring answer, including a refusal, is reused only when it was given for the
    // same server and login, so the keyring is not asked twice.
    if ((asked.known || asked.refused) && asked.server == settings.Address &&
        asked.login == settings.Login)
    {
        settings.Password = asked.password;
        return;
    }
    // If the keyring gives nothing, the password is cleared, so Run reports it as missing instead
    // of using an older value.
    if (!settings.LoadPasswordFromVault())
        settings.Password.clear();
}

std::string ConnectFailure(const CAccountService& service, const std::string& where)
{
    // Each known failure gets its own text; any other value gets the default text about an
    // incomplete login.
    switch (service.connectFailure)
    {
    case CONNECT_FAIL_SOCKET:
        return "cannot connect to " + where + ": " + std::strerror(service.connectErrno);
    case CONNECT_FAIL_REJECTED:
        return "the server at " + where + " rejected the login of '" + service.login +
               "' (wrong login or password)";
    case CONNECT_FAIL_TLS:
        return "the server at " + where + " accepted the login but the TLS handshake failed";
    default:
        return "the server at " + where +
               " did not complete the login (its greeting or answer was missing or not understood)";
    }
}

// The account state; the text form names the balance only where it was asked for.
void PrintState(const CAccountService& service, bool asJson, bool withBalance, std::ostream& out)
{
    if (asJson)
    {
        // JSON always includes the balance; withBalance affects only the text form.
        PrintJson(out, {{"internet", service.internetState != 0},
                        {"internetState", service.internetState},
                        {"balance", service.balance}});
        return;
    }
    out << "Internet: " << (service.internetState != 0 ? "on" : "off") << '\n';
    if (withBalance)
    {
        out << "Balance: " << TwoDecimals(service.balance) << '\n';
    }
}

// Each item keeps its raw amount next to the scaled value and that value's two-decimal text.
json ItemsJson(const std::vector<AccountItem>& items, int32_t scale)
{
    json list = json::array();
    for (const auto& item : items)
    {
        const double value = CAccountService::ScaledAmount(item.amount, scale);
        list.push_back({{"id", item.id},
                        {"name", item.name},
                        {"amount", item.amount},
                        {"amountScaled", value},
                        {"amountText", TwoDecimals(value)}});
    }
    return list;
}

void PrintItems(std::ostream& out, const char* caption, const std::vector<AccountItem>& items,
                int32_t scale)
{
    out << "  " << caption << ":\n";
    for (const auto& item : items)
    {
        out << "    " << CTerminalText::Escape(item.name) << " (" << item.id
            << "): " << TwoDecimals(CAccountService::ScaledAmount(item.amount, scale)) << '\n';
    }
}
} // namespace

int CCliRunner::Run(const CCliOptions& o, std::ostream& out, std::ostream& err)
{
    // The record reads from the runner's profile and asks the runner's vault when the password is
    // kept in the keyring.
    ClientSettings settings(profile, nullptr);
    settings.vault = vault;
    if (profile != nullptr)
    {
        // A partial load stops at the first missing value; the connection
        // values are then read one by one, and each flag overrides only its own.
        settings.LoadSettings();
        ReadConnectionValues(*profile, settings);
    }
    // Each option given replaces the value from the settings; a missing profile leaves the
    // record's defaults.
    const std::string server = o.server.value_or(settings.Address);
    const int port = o.port.value_or(settings.Port);
    const std::string login = o.login.value_or(settings.Login);
    // A password file replaces the stored password even when one was found.
    std::string password = settings.Password;
    if (o.passwordFile)
    {
        std::string why;
        if (!ReadPassword(*o.passwordFile, password, why))
        {
            return Fail(err, CLI_MISSING_SETTING, why);
        }
    }
    if (server.empty())
    {
        return Fail(err, CLI_MISSING_SETTING,
                    "no server address: give --server or set it in the client's settings");
    }
    // The option is already range-checked by Parse, but the port from the settings can be any
    // 32-bit value.
    if (port <= 0 || port > 65535)
    {
        return Fail(err, CLI_MISSING_SETTING,
                    "no valid server port: give --port or set it in the client's settings");
    }
    if (login.empty())
    {
        return Fail(err, CLI_MISSING_SETTING,
                    "no login: give --login or set it in the client's settings");
    }
    // The checks run in the order server, port, login, password, and only the first missing value
    // is reported.
    if (password.empty())
    {
        return Fail(err, CLI_MISSING_SETTING,
                    "no password: give --password-file or set it in the client's settings");
    }

    CAccountService service;
    service.SetServer(server, port);
    service.SetCredentials(login, password);
    service.SetClientVersion(CLIENT_VERSION);
    const std::string where = server + ":" + std::to_string(port);
    // Only a missing setting or an unresolved host get their own exit codes; every other failure
    // becomes CLI_CONNECT_FAILED with the service's reason.
    switch (service.Connect())
    {
    case ACC_CONNECTED:
        break;
    case ACC_MISSING_SETTING:
        return Fail(err, CLI_MISSING_SETTING, "a connection setting is missing");
    case ACC_UNRESOLVED:
        return Fail(err, CLI_UNRESOLVED, "cannot resolve the server host '" + server + "'");
    default:
        return Fail(err, CLI_CONNECT_FAILED, ConnectFailure(service, where));
    }

    // A command that matches no branch below connects, disconnects and exits with CLI_OK.
    int rc = CLI_OK;
    if (o.command == "login")
    {
        rc = RunLogin(service, o, out);
    }
    else if (o.command == "status")
    {
        rc = RunStatus(service, o, out);
    }
    else if (o.command == "info")
    {
        rc = RunInfo(service, o, out);
    }
    else if (o.command == "messages")
    {
        rc = RunMessages(service, settings, o, out, err);
    }
    else if (o.command == "toggle")
    {
        rc = RunToggle(service, o, out);
    }
    else if (o.command == "switch-off-on-exit")
    {
        rc = RunSwitchOffOnExit(service, o, out);
    }
    // The connection is closed on every path that reaches this point, whatever the command
    // returned.
    service.Disconnect();
    // A failed call returns before the output check, so its exit code is kept.
    if (rc == CLI_CALL_FAILED)
    {
        return CallFailed(err);
    }
    // A full disk or a closed pipe must not pass for a shown result.
    out.flush();
    // The flush pushes out buffered text so that a write error shows in the stream's state before
    // the exit code is chosen.
    if (!out)
    {
        return Fail(err, CLI_OUTPUT_FAILED, "cannot write the result to the standard output");
    }
    return rc;
}

int CCliRunner::RunLogin(CAccountService& service, const CCliOptions& o, std::ostream& out)
{
    // The transport name comes from the connected service and is printed as it is, without
    // terminal escaping.
    const std::string transport = service.TransportName();
    if (o.json)
    {
        PrintJson(out, {{"server", service.serverAddress},
                        {"port", service.serverPort},
                        {"login", service.login},
                        {"transport", transport}});
    }
    else
    {
        out << "Logged in as " << CTerminalText::Escape(service.login) << " at "
            << CTerminalText::Escape(service.serverAddress) << ':' << service.serverPort
            << "\nTransport: " << transport << '\n';
    }
    return CLI_OK;
}

int CCliRunner::RunStatus(CAccountService& service, const CCliOptions& o, std::ostream& out)
{
    // The state call fills internetState and balance, which PrintState reads.
    if (service.GetAccountState() != ACC_DONE)
    {
        return CLI_CALL_FAILED;
    }
    PrintState(service, o.json, true, out);
    return CLI_OK;
}

int CCliRunner::RunInfo(CAccountService& service, const CCliOptions& o, std::ostream& out)
{
    if (service.GetAccountInfo() != ACC_DONE)
    {
        return CLI_CALL_FAILED;
    }
    // The amount scale applies to every item of every entry.
    const int32_t scale = service.amountScale;
    if (o.json)
    {
        json entries = json::array();
        for (const auto& e : service.entries)
        {
            entries.push_back({{"name", e.name},
                               {"firstItems", ItemsJson(e.firstItems, scale)},
                               {"secondItems", ItemsJson(e.secondItems, scale)},
                               {"thirdItems", ItemsJson(e.thirdItems, scale)}});
        }
        PrintJson(out, {{"amountScale", scale}, {"entries", entries}});
        return CLI_OK;
    }
    out << "Amount scale: " << scale << '\n';
    // The text form says so when there are no entries; JSON gives an empty array.
    if (service.entries.empty())
    {
        out << "No entries\n";
    }
    for (const auto& e : service.entries)
    {
        out << "Entry: " << CTerminalText::Escape(e.name) << '\n';
        PrintItems(out, "First items", e.firstItems, scale);
        PrintItems(out, "Second items", e.secondItems, scale);
        PrintItems(out, "Third items", e.thirdItems, scale);
    }
    return CLI_OK;
}

int CCliRunner::RunMessages(CAccountService& service, ClientSettings& settings,
                            const CCliOptions& o, std::ostream& out, std::ostream& err)
{
    // The store and the mark are read, extended and written back under the
    // store lock, so a client refreshing at the same time cannot interleave.
    // Only this command finds (and creates the folder of) the store.
    if (messagesPath.empty() && locator != nullptr)
    {
        // The path is resolved only when it was not set and a locator exists, and it is kept in
        // the member for later calls.
        messagesPath = locator->ResolveDataFile(MessagesFile);
    }
    CMessageStore store(messagesPath);
    bool newArrived = false;
    size_t fetched = 0;
    bool markFailed = false;
    // The lock is held only around reading and writing the store, never
    // across the call, so a slow server (or this command stopped with
    // Ctrl-Z) never keeps the tray client from its refresh.
    CMessageFetch fetch;
    // On success the fetch sets newArrived and fetched, the number of new messages in the store.
    switch (fetch.Run(service, store, settings, newArrived, fetched))
    {
    case FETCH_DONE:
        break;
    // Each failure to save or lock the store is reported as CLI_STORE_FAILED; the message says the
    // mark was not moved.
    case FETCH_STORE_FAILED:
    case FETCH_STORE_BUSY:     // not with an unbounded wait
    case FETCH_KEPT_IN_MEMORY: // likewise
        return Fail(err, CLI_STORE_FAILED,
                    "cannot save the message store '" + messagesPath +
                        "'; the mark was left where it was, so the next run fetches these "
                        "messages again");
    // The messages were saved: they are still printed, and exit code 9 is returned after them.
    case FETCH_MARK_FAILED:
        // The messages are stored; they are shown, and the failure still counts.
        markFailed = true;
        break;
    // Any other result counts as a failed call, so Run reports it after disconnecting.
    default:
        return CLI_CALL_FAILED;
    }
    // Read after the fetch, so it is the record's value once the fetch returns.
    const int32_t mark = settings.LastMessageCheck;

    // The fetched messages are the newest ones; walk back to the first of them.
    struct Fetched
    {
        std::string subject, body, dateText;
    };
    // The list is filled from the back while the store moves to older messages, so it ends oldest
    // first. With fetched = 3, the current message goes to list[2], then list[1] and list[0].
    std::vector<Fetched> list(fetched);
    for (size_t i = fetched; i > 0; --i)
    {
        store.GetCurrent(list[i - 1].subject, list[i - 1].body, list[i - 1].dateText);
        store.MoveOlder();
    }
    if (o.json)
    {
        json messages = json::array();
        for (const auto& m : list)
        {
            // Subject, body and date are put into JSON unescaped; PrintJson handles invalid UTF-8.
            messages.push_back(
                {{"dateText", m.dateText}, {"subject", m.subject}, {"body", m.body}});
        }
        PrintJson(out, {{"mark", mark}, {"newArrived", newArrived}, {"messages", messages}});
    }
    else
    {
        // Server strings reach the terminal only escaped; bodies as readable text.
        for (const auto& m : list)
        {
            // The body is turned into plain text before escaping; the subject and date are only
            // escaped.
            out << CTerminalText::Escape(m.dateText) << "  " << CTerminalText::Escape(m.subject)
                << '\n'
                << CTerminalText::Escape(CTerminalText::HtmlToText(m.body), true) << "\n\n";
        }
        // Plural only when the count is not one: "1 new message", "0 new messages".
        out << list.size() << " new message" << (list.size() == 1 ? "" : "s") << "; mark " << mark
            << '\n';
    }
    // The failed mark is reported after the output, so the fetched messages are shown even though
    // the exit code is 9.
    if (markFailed)
    {
        return Fail(err, CLI_MARK_FAILED,
                    "the messages were stored but the new mark could not be written to the "
                    "settings; the next run fetches them again");
    }
    return CLI_OK;
}

int CCliRunner::RunToggle(CAccountService& service, const CCliOptions& o, std::ostream& out)
{
    // The server flips the state; read it back to show where it ended.
    if (service.ToggleInternet() != ACC_DONE || service.GetAccountState() != ACC_DONE)
    {
        return CLI_CALL_FAILED;
    }
    // The text form leaves out the balance here; JSON still includes it.
    PrintState(service, o.json, false, out);
    return CLI_OK;
}

int CCliRunner::RunSwitchOffOnExit(CAccountService& service, const CCliOptions& o,
                                   std::ostream& out)
{
    // Parse allows only "0" or "1" here, so anything but "1" means off.
    const bool flag = o.argument == "1";
    if (service.SetSwitchOffOnExit(flag) != ACC_DONE)
    {
        return CLI_CALL_FAILED;
    }
    if (o.json)
    {
        PrintJson(out, {{"switchOffOnExit", flag}});
    }
    else
    {
        out << "Switch off on exit: " << (flag ? "on" : "off") << '\n';
    }
    return CLI_OK;
}
