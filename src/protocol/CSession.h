#pragma once

#include "CConnection.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>

inline constexpr const char* SESSION_DEFAULT_HOST = "127.0.0.1";
inline constexpr uint16_t SESSION_DEFAULT_PORT = 11758;
inline constexpr size_t SESSION_CHALLENGE_SIZE = 16;
inline constexpr int32_t SESSION_LOGOUT_VALUE = 6;

// One logged-in conversation with the billing server over its own connection.
class CSession
{
public:
    CConnection connection;
    sockaddr_in socketAddress{};
    int socket = -1;
    bool connected = false;
    std::string login;
    std::string password;
    int32_t loginOption = 0;
    int32_t encryptionRequest = 0;
    // Why the last ConnectSocket failed: the socket error (ECONNREFUSED,
    // ETIMEDOUT when the idle limit passed, ECANCELED on a cancel request);
    // 0 when it did not fail.
    int connectErrno = 0;
    // Code of the server's answer to the login request (194, 195, ...); 0
    // until one arrived. Tells a rejected login from a failed TLS handshake.
    int loginAnswer = 0;

    CSession();
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    int SetCredentials(const std::string& newLogin, const std::string& newPassword);
    int Resolve(const std::string& host, uint16_t port);
    // Gives up after the connection's idle limit, or soon after its cancel flag is set.
    int ConnectSocket();
    void CloseSocket();
    int Login(int32_t extra);
    int Logout();

    int BeginCall(int32_t function);
    // Raises the error code as an int.
    std::string GetString();
    int EndCall();

private:
    int WaitConnected();
};
