/*
 * Drives a session for the account client. Settings are stored first; Connect builds a new session
 * from them and logs in. Each remote function then runs BeginCall, argument writes, result reads
 * and EndCall inside one try block. Reads signal failure by throwing an int, from the connection
 * or from Check. Any exception ends the call through FailCall, which drains and then drops the
 * session, so a failed call leaves the service disconnected. Results go into members such as
 * balance, entries and amountScale, or into the message store when one is set.
 */
#include "CAccountService.h"

#include "CMessageStore.h"
#include "ProtocolErrors.h"

#include <openssl/ssl.h>

#include <ctime>

void CAccountService::SetServer(const std::string& address, int32_t port)
{
    serverAddress = address;
    serverPort = port;
}

void CAccountService::SetCredentials(const std::string& newLogin, const std::string& newPassword)
{
    login = newLogin;
    password = newPassword;
}

void CAccountService::SetClientVersion(const std::string& version)
{
    clientVersion = version;
}

// All four settings must be present. Only the port's low 16 bits are used, so 70000 becomes 4464.
// A failed login is classified in order: a socket errno first, then a rejected login (195), then
// an accepted login whose TLS step failed (194), and otherwise a protocol failure.
int CAccountService::Connect()
{
    if (serverAddress.empty() || login.empty() || password.empty() || serverPort == 0)
    {
        return ACC_MISSING_SETTING;
    }
    // At most one session: a previous one is logged out by its destructor.
    connected = false;
    connectFailure = CONNECT_FAIL_NONE;
    connectErrno = 0;
    // The cancel flag and idle limit must be set before Login, since both connecting and receiving
    // read them.
    session = std::make_unique<CSession>();
    session->connection.cancelFlag = cancelFlag;
    session->connection.idleLimit = idleLimit;
    session->SetCredentials(login, password);
    if (session->Resolve(serverAddress, static_cast<uint16_t>(serverPort & 0xFFFF)) != PERR_OK)
    {
        session.reset();
        return ACC_UNRESOLVED;
    }
    // The login request asks the server for encryption method 2.
    session->encryptionRequest = TLS_METHOD_SSLV3;
    if (session->Login(0) != PERR_OK)
    {
        connectErrno = session->connectErrno;
        connectFailure = connectErrno != 0                          ? CONNECT_FAIL_SOCKET
                         : session->loginAnswer == PKT_LOGIN_FAILED ? CONNECT_FAIL_REJECTED
                         : session->loginAnswer == PKT_LOGIN_OK     ? CONNECT_FAIL_TLS
                                                                    : CONNECT_FAIL_PROTOCOL;
        session->CloseSocket();
        session.reset();
        return ACC_CONNECT_FAILED;
    }
    connected = true;
    return ACC_CONNECTED;
}

// Logout sends the logout packet and closes the socket. The reset then destroys the session, whose
// destructor finds it already disconnected.
void CAccountService::Disconnect()
{
    if (!connected)
    {
        return;
    }
    session->Logout();
    session.reset();
    connected = false;
}

// Also applied to a live session, so the new limit covers the current connection as well.
void CAccountService::SetIdleLimit(std::chrono::milliseconds limit)
{
    idleLimit = limit;
    if (session != nullptr)
    {
        session->connection.idleLimit = limit;
    }
}

// Reports the TLS version and cipher name as OpenSSL gives them, or "plain" when there is no
// connected TLS session.
std::string CAccountService::TransportName() const
{
    if (!connected || session == nullptr || session->connection.tls == nullptr)
    {
        return "plain";
    }
    SSL* tls = session->connection.tls;
    return std::string(SSL_get_version(tls)) + " " +
           SSL_CIPHER_get_name(SSL_get_current_cipher(tls));
}

namespace
{
// Remote functions raise protocol failures as a bare int and catch them at
// their boundary.
void Check(int result)
{
    if (result != PERR_OK)
    {
        throw result;
    }
}

// "%d.%m.%Y %X" in the C locale; spelled out because a Qt application runs
// with the user's locale, whose %X may differ.
std::string FormatMessageTime(int32_t seconds)
{
    // The seconds are taken as a Unix time in the local zone; the text stays empty when
    // localtime_r fails.
    const time_t t = seconds;
    tm local{};
    char text[256] = "";
    if (localtime_r(&t, &local) != nullptr)
    {
        strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local);
    }
    return text;
}

std::string ReadString(CConnection& c)
{
    std::vector<uint8_t> bytes;
    Check(c.GetData(bytes));
    return std::string(bytes.begin(), bytes.end());
}

// Items follow while the flag is 1; any other flag ends the list.
std::vector<AccountItem> ReadItems(CSession& s)
{
    std::vector<AccountItem> items;
    // Each item is a flag, an id, a name and a 64-bit amount. A failed GetInt throws, so the loop
    // ends only on a flag that was actually read and is not 1.
    while (s.connection.GetInt() == 1)
    {
        AccountItem item;
        item.id = s.connection.GetInt();
        item.name = s.GetString();
        Check(s.connection.GetInt64(item.amount));
        items.push_back(std::move(item));
    }
    return items;
}
} // namespace

// A zero scale is treated as 1. With scale 100, an amount of 12345 gives 123.45.
double CAccountService::ScaledAmount(int64_t amount, int32_t scale)
{
    return scale == 0 ? static_cast<double>(amount)
                      : static_cast<double>(amount) / static_cast<double>(scale);
}

// EndCall's result is ignored, since the session is dropped either way.
void CAccountService::FailCall()
{
    if (session != nullptr)
    {
        session->EndCall();
    }
    Disconnect();
}

// The results are an int state followed by a double balance.
int CAccountService::GetAccountState()
{
    if (!connected)
    {
        return ACC_NOT_CONNECTED;
    }
    try
    {
        Check(session->BeginCall(FN_GET_ACCOUNT_STATE));
        internetState = session->connection.GetInt();
        Check(session->connection.GetDouble(balance));
        Check(session->EndCall());
        return ACC_DONE;
    }
    catch (...)
    {
        FailCall();
        return ACC_CALL_FAILED;
    }
}

int CAccountService::GetAccountInfo()
{
    // Entries are built in fresh and replace entries only after EndCall succeeds, so a failed call
    // keeps the previous list. Not being connected clears the list instead.
    std::vector<AccountEntry> fresh;
    if (!connected)
    {
        entries.clear();
        return ACC_NOT_CONNECTED;
    }
    try
    {
        Check(session->BeginCall(FN_GET_ACCOUNT_INFO));
        CConnection& c = session->connection;
        amountScale = c.GetInt();
        // Entries follow while the int read is non-zero; each one has a name and three item lists.
        while (c.GetInt() != 0)
        {
            AccountEntry entry;
            entry.name = session->GetString();
            entry.firstItems = ReadItems(*session);
            entry.secondItems = ReadItems(*session);
            entry.thirdItems = ReadItems(*session);
            fresh.push_back(std::move(entry));
        }
        Check(session->EndCall());
        entries = std::move(fresh);
        return ACC_DONE;
    }
    catch (...)
    {
        FailCall();
        return ACC_CALL_FAILED;
    }
}

// Sends one int argument and reads no result values before EndCall.
int CAccountService::CallWithArgument(int32_t function, int32_t argument)
{
    if (!connected)
    {
        return ACC_NOT_CONNECTED;
    }
    try
    {
        Check(session->BeginCall(function));
        session->connection.PutInt(argument);
        session->connection.SendArguments();
        Check(session->EndCall());
        return ACC_DONE;
    }
    catch (...)
    {
        FailCall();
        return ACC_CALL_FAILED;
    }
}

int CAccountService::ToggleInternet()
{
    return CallWithArgument(FN_TOGGLE_INTERNET, 0);
}

int CAccountService::SetSwitchOffOnExit(bool flag)
{
    return CallWithArgument(FN_SET_SWITCH_OFF_ON_EXIT, flag ? 1 : 0);
}

// Sends the previous mark plus one and stores the mark the server returns; 2147483647 wraps to
// -2147483648.
int CAccountService::GetMessages(int32_t& mark, bool& newArrived)
{
    newArrived = false;
    if (!connected)
    {
        return ACC_NOT_CONNECTED;
    }
    try
    {
        Check(session->BeginCall(FN_GET_MESSAGES));
        CConnection& c = session->connection;
        // The mark is opaque; wrap instead of overflowing at the top of the range.
        c.PutInt(static_cast<int32_t>(static_cast<uint32_t>(mark) + 1u));
        c.SendArguments();
        mark = c.GetInt();
        // The count is only a loop bound: nothing is reserved from it.
        const auto count = static_cast<uint32_t>(c.GetInt());
        for (uint32_t i = 0; i < count; ++i)
        {
            const int32_t time = c.GetInt();
            // The second int of each message is read and discarded.
            c.GetInt();
            std::string subject = ReadString(c);
            std::string body = ReadString(c);
            // Messages are added as they are read, so a failure midway leaves the earlier ones in
            // the store without a Save.
            if (messageStore != nullptr)
            {
                messageStore->Add(subject, body, FormatMessageTime(time));
            }
        }
        // newArrived and Save only happen after EndCall succeeded.
        Check(session->EndCall());
        newArrived = count != 0;
        if (messageStore != nullptr)
        {
            messageStore->Save();
        }
        return ACC_DONE;
    }
    catch (...)
    {
        FailCall();
        return ACC_CALL_FAILED;
    }
}
