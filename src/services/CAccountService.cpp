#include "CAccountService.h"

#include "ProtocolErrors.h"

#include <openssl/ssl.h>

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

int CAccountService::Connect()
{
    if (serverAddress.empty() || login.empty() || password.empty() || serverPort == 0)
    {
        return ACC_MISSING_SETTING;
    }
    // At most one session: a previous one is logged out by its destructor.
    connected = false;
    session = std::make_unique<CSession>();
    session->SetCredentials(login, password);
    if (session->Resolve(serverAddress, static_cast<uint16_t>(serverPort & 0xFFFF)) != PERR_OK)
    {
        session.reset();
        return ACC_UNRESOLVED;
    }
    session->encryptionRequest = TLS_METHOD_SSLV3;
    if (session->Login(0) != PERR_OK)
    {
        session->CloseSocket();
        session.reset();
        return ACC_CONNECT_FAILED;
    }
    connected = true;
    return ACC_CONNECTED;
}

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
