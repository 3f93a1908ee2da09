#pragma once

#include "HttpTransfer.h"

#include <atomic>
#include <string>

class CAccountService;

inline constexpr const char* VERSION_FILE_NAME = "zerkon_vistel.version";
inline constexpr int VERSION_HTTP_PORT = 80;
inline constexpr long VERSION_TIMEOUT_MS = 3000;
inline constexpr size_t VERSION_MAX_BODY = 64; // a version file is one short line
inline constexpr int VERSION_MAX_DIGITS = 9;   // per component, so it fits an int

// Asks the billing server's web side which client version it offers. Any
// failure (no server, an error status, a slow or garbage answer) simply means
// "not outdated": nothing here is ever shown to the user.
class CVersionCheck
{
public:
    std::string host;
    int port = VERSION_HTTP_PORT;
    long timeoutMs = VERSION_TIMEOUT_MS;
    // Set by whoever may have to stop the check early (exit, sleep, session
    // end); the transfer ends soon after it becomes true. Check() falls back
    // to the service's own cancel flag.
    const std::atomic<bool>* cancel = nullptr;
    // Carries the request; not owned. Check() falls back to the service's
    // own transfer; without one there is no check ("not outdated").
    HttpTransfer* transfer = nullptr;

    // The body of http://host:port/zerkon_vistel.version without its line
    // end, or an empty string on any failure: an error status, a redirect
    // (never followed), more than VERSION_MAX_BODY bytes, timeoutMs passed.
    std::string FetchVersionText() const;
    // The offered version when it is canonical and newer than own, else empty.
    std::string FetchNewerVersion(const std::string& ownVersion) const;
    // Stores a newer offered version in the service; true when outdated.
    bool Check(CAccountService& service) const;

    // Only the canonical form "a.b.c" passes: decimal numbers without sign,
    // spaces or leading zeros, as "%d.%d.%d" would print them.
    static bool ParseVersion(const std::string& text, int& major, int& minor, int& patch);
    static bool IsNewer(const std::string& offered, const std::string& own);
};
