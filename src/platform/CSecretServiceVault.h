#pragma once

#include "PasswordVault.h"

#include <string>

inline constexpr const char* KEYRING_SCHEMA_NAME = "org.korvan.zerkon_vistel.Password";
inline constexpr const char* KEYRING_ATTR_SERVER = "server";
inline constexpr const char* KEYRING_ATTR_LOGIN = "login";
inline constexpr const char* KEYRING_SERVICE_NAME = "org.freedesktop.secrets";
// A provider that answers at all answers a plain call at once; this bounds a
// hung one.
inline constexpr int KEYRING_CALL_TIMEOUT_MS = 3000;
// Time the user has to answer the provider's unlock dialog.
inline constexpr int KEYRING_UNLOCK_TIMEOUT_MS = 60000;

// The password in the desktop keyring through the Secret Service API
// (libsecret): GNOME Keyring, KWallet, KeePassXC. Plain C++ over GLib, so the
// command-line client uses it without Qt. Only a provider that already runs
// on the session bus is used; none is started. Every call is bounded: a
// provider that does not answer counts as no keyring.
class CSecretServiceVault : public PasswordVault
{
public:
    // Whether a locked keyring may be unlocked: the provider then shows its
    // own dialog. Off where the program must not wait for the user (exit).
    bool allowUnlock = true;
    int callTimeoutMs = KEYRING_CALL_TIMEOUT_MS;
    int unlockTimeoutMs = KEYRING_UNLOCK_TIMEOUT_MS;

    // True when a Secret Service provider owns its name on the session bus.
    bool IsProviderRunning() const;

    VaultResult Lookup(const std::string& server, const std::string& login,
                       std::string& password) override;
    bool Store(const std::string& server, const std::string& login,
               const std::string& password) override;
    bool Clear(const std::string& server, const std::string& login) override;
};
