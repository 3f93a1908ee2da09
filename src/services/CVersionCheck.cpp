#include "CVersionCheck.h"

#include "CAccountService.h"

#include <curl/curl.h>

#include <mutex>
#include <tuple>

namespace
{
std::once_flag g_curlOnce;

size_t CollectBody(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > VERSION_MAX_BODY)
    {
        return 0; // too long to be a version: abort the transfer
    }
    body->append(data, n);
    return n;
}

int StopOnCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel != nullptr && cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

bool ParseNumber(const std::string& text, size_t& pos, int& value)
{
    const size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
    {
        if (pos - start >= static_cast<size_t>(VERSION_MAX_DIGITS))
        {
            return false;
        }
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    const size_t digits = pos - start;
    return digits > 0 && !(digits > 1 && text[start] == '0');
}
} // namespace

bool CVersionCheck::ParseVersion(const std::string& text, int& major, int& minor, int& patch)
{
    size_t pos = 0;
    int parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
    {
        if (i > 0)
        {
            if (pos >= text.size() || text[pos] != '.')
            {
                return false;
            }
            ++pos;
        }
        if (!ParseNumber(text, pos, parts[i]))
        {
            return false;
        }
    }
    if (pos != text.size())
    {
        return false;
    }
    major = parts[0];
    minor = parts[1];
    patch = parts[2];
    return true;
}

bool CVersionCheck::IsNewer(const std::string& offered, const std::string& own)
{
    int a[3];
    int b[3];
    if (!ParseVersion(offered, a[0], a[1], a[2]) || !ParseVersion(own, b[0], b[1], b[2]))
    {
        return false;
    }
    return std::tie(a[0], a[1], a[2]) > std::tie(b[0], b[1], b[2]);
}

std::string CVersionCheck::FetchVersionText() const
{
    if (host.empty() || port <= 0 || port > 65535 ||
        (cancel != nullptr && cancel->load(std::memory_order_relaxed)))
    {
        return "";
    }
    std::call_once(g_curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
    {
        return "";
    }
    // A bracketed host keeps an IPv6 literal apart from the port.
    const bool v6 = host.find(':') != std::string::npos;
    const std::string url = std::string("http://") + (v6 ? "[" + host + "]" : host) + ":" +
                            std::to_string(port) + "/" + VERSION_FILE_NAME;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); // runs on a worker thread
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, StopOnCancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK)
    {
        return "";
    }
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
    {
        body.pop_back();
    }
    return body;
}

std::string CVersionCheck::FetchNewerVersion(const std::string& ownVersion) const
{
    const std::string offered = FetchVersionText();
    return IsNewer(offered, ownVersion) ? offered : std::string();
}

bool CVersionCheck::Check(CAccountService& service) const
{
    const std::string own = service.clientVersion.empty() ? CLIENT_VERSION : service.clientVersion;
    CVersionCheck check = *this;
    if (check.cancel == nullptr)
    {
        check.cancel = service.cancelFlag;
    }
    const std::string offered = check.FetchNewerVersion(own);
    if (offered.empty())
    {
        return false;
    }
    service.serverClientVersion = offered;
    return true;
}
