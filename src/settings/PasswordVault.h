#pragma once

#include <string>

// Results of PasswordVault::Lookup.
enum VaultResult : int
{
    VAULT_FOUND = 0,
    VAULT_NOT_FOUND = 1,
    // No provider, a locked store the user did not unlock, or no answer in time.
    VAULT_UNAVAILABLE = 2,
};

// A place for the password apart from the settings file (a desktop keyring),
// one password per server address and login.
class PasswordVault
{
public:
    virtual ~PasswordVault() = default;

    virtual VaultResult Lookup(const std::string& server, const std::string& login,
                               std::string& password) = 0;
    // True when the vault now holds the password.
    virtual bool Store(const std::string& server, const std::string& login,
                       const std::string& password) = 0;
    // True when the vault now holds no password for server and login.
    virtual bool Clear(const std::string& server, const std::string& login) = 0;
};
