#pragma once

#include "HttpTransfer.h"

// HttpTransfer over libevent's HTTP client. Each Get runs an event base of
// its own in the calling thread, with an asynchronous resolver, so a cancel
// or the time-out ends it at any step, the name lookup included; nothing of
// it outlives the call. Plain HTTP only: no TLS library is ever loaded. The
// environment's http_proxy (and no_proxy) apply, as for the updater.
class CEventHttpTransfer : public HttpTransfer
{
public:
    int Get(const HttpGetRequest& request, std::string& body) override;
};

// How often a running transfer looks at its cancel flag.
inline constexpr int HTTP_CANCEL_POLL_MS = 10;
// A response whose status line and headers are longer is refused.
inline constexpr long HTTP_MAX_HEADERS_BYTES = 16384;
