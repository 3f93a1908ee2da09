#pragma once

#include "AccountEntry.h"
#include "CSession.h"
#include "ZvVersion.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CMessageStore;
class HttpTransfer;

// Results of Connect.
enum : int
{
    ACC_CONNECTED = 0,
    ACC_MISSING_SETTING = 2,
    ACC_UNRESOLVED = 3,
    ACC_CONNECT_FAILED = 4,
};

// What made the last Connect fail with ACC_CONNECT_FAILED.
enum : int
{
    CONNECT_FAIL_NONE = 0,
    CONNECT_FAIL_SOCKET = 1,   // no TCP connection (refused, time-out, cancel): connectErrno
    CONNECT_FAIL_REJECTED = 2, // the server rejected the login (packet 195)
    CONNECT_FAIL_TLS = 3,      // the login was accepted, the TLS handshake failed
    CONNECT_FAIL_PROTOCOL = 4, // the greeting or the answer was missing or not understood
};

// Results of the remote functions.
enum : int
{
    ACC_DONE = 0,
    ACC_NOT_CONNECTED = 1,
    ACC_CALL_FAILED = 7,
};

enum : int32_t
{
    FN_TOGGLE_INTERNET = -16391,
    FN_GET_ACCOUNT_STATE = -16422,
    FN_GET_ACCOUNT_INFO = -16423,
    FN_GET_MESSAGES = -16424,
    FN_SET_SWITCH_OFF_ON_EXIT = -16432,
};

inline constexpr const char* CLIENT_VERSION = ZV_VERSION_TEXT;

// The one object through which the client reaches the billing server.
class CAccountService
{
public:
    std::unique_ptr<CSession> session;
    bool connected = false;
    std::string serverAddress;
    int32_t serverPort = 0;
    std::string login;
    std::string password;
    int32_t amountScale = 0;
    double balance = 0.0;
    int32_t internetState = 0;
    std::string serverClientVersion;
    std::string clientVersion;
    std::vector<AccountEntry> entries;
    CMessageStore* messageStore = nullptr;
    // Handed to every new session: once it reads true, the session's waits
    // (connect, handshake, receive, send) end within CONN_CANCEL_CHECK_MS and
    // the operation fails as on a broken connection. Not owned; may be set
    // from another thread only through the flag itself.
    const std::atomic<bool>* cancelFlag = nullptr;
    // Carries the version check's one HTTP request (CVersionCheck); shared,
    // as a worker may hold the service past the program's own objects.
    std::shared_ptr<HttpTransfer> httpTransfer;
    // Why the last Connect failed (CONNECT_FAIL_...), and the socket error
    // for CONNECT_FAIL_SOCKET; the result code stays ACC_CONNECT_FAILED for all.
    int connectFailure = CONNECT_FAIL_NONE;
    int connectErrno = 0;
    // Idle limit of new sessions; zero means the process-wide default.
    std::chrono::milliseconds idleLimit{0};

    void SetServer(const std::string& address, int32_t port);
    void SetCredentials(const std::string& newLogin, const std::string& newPassword);
    void SetClientVersion(const std::string& version);
    std::string GetServerClientVersion() const { return serverClientVersion; }

    int Connect();
    void Disconnect();
    // Sets the idle limit of later sessions and of the live one, e.g. to bound
    // the calls made at exit.
    void SetIdleLimit(std::chrono::milliseconds limit);

    int GetAccountState();
    int GetAccountInfo();
    int ToggleInternet();
    int SetSwitchOffOnExit(bool flag);
    int GetMessages(int32_t& mark, bool& newArrived);
    // The TLS protocol and cipher in use, or "plain".
    std::string TransportName() const;
    // The displayed value of an item amount; a scale of 0 shows the amount unscaled.
    static double ScaledAmount(int64_t amount, int32_t scale);

private:
    void FailCall();
    // A function with one integer argument and no results.
    int CallWithArgument(int32_t function, int32_t argument);
};
