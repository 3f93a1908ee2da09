#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// Results of HttpTransfer::Get.
inline constexpr int HTTP_GET_OK = 0;
inline constexpr int HTTP_GET_FAILED = 1;      // no connection, a reset, a body cut short
inline constexpr int HTTP_GET_STATUS = 2;      // any status but 2xx, redirects included
inline constexpr int HTTP_GET_TOO_LARGE = 3;   // declared or received body over maxBody
inline constexpr int HTTP_GET_TIMEOUT = 4;     // not complete within timeoutMs
inline constexpr int HTTP_GET_CANCELLED = 5;   // the cancel flag became true
inline constexpr int HTTP_GET_BAD_REQUEST = 6; // no host, a port out of range

// One plain-HTTP GET: http://host:port/path.
struct HttpGetRequest
{
    std::string host; // a name or an address; an IPv6 literal without brackets
    int port = 80;
    std::string path; // without the leading slash
    long timeoutMs = 3000;
    size_t maxBody = 0;
    // Once it reads true the transfer ends soon (within tens of milliseconds).
    const std::atomic<bool>* cancel = nullptr;
};

// The one HTTP request of the services layer goes through this, so the
// layer needs no HTTP library of its own; the program hands in one from its
// platform layer. Plain HTTP only, never a redirect followed, the whole
// transfer (connect included) bounded by timeoutMs. Callable from any thread.
class HttpTransfer
{
public:
    virtual ~HttpTransfer() = default;

    // On HTTP_GET_OK body holds the whole body; otherwise it is empty.
    virtual int Get(const HttpGetRequest& request, std::string& body) = 0;
};
