/*
 * Decides whether the server offers a newer client. FetchVersionText fetches the one-line version
 * file through the HttpTransfer. FetchNewerVersion keeps that text only when ParseVersion accepts
 * both versions and IsNewer ranks the offer higher. Check first fills in a missing cancel flag and
 * transfer from the service, then stores any newer offer there. Every failure along the way ends
 * as an empty string, which means "not outdated".
 */
#include "CVersionCheck.h"

#include "CAccountService.h"

#include <tuple>

namespace
{
// Reads a run of decimal digits at pos and leaves pos after them. It fails on no digits, on a
// leading zero ("0" passes, "07" does not) and on a tenth digit, so value never exceeds 999999999.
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
    // Compares the three parts in order: 1.10.0 beats 1.9.9, while 2.0.0 against 2.0.0 is not
    // newer.
    return std::tie(a[0], a[1], a[2]) > std::tie(b[0], b[1], b[2]);
}

std::string CVersionCheck::FetchVersionText() const
{
    if (transfer == nullptr || host.empty() || port <= 0 || port > 65535 ||
        (cancel != nullptr && cancel->load(std::memory_order_relaxed)))
    {
        return "";
    }
    HttpGetRequest request;
    request.host = host;
    request.port = port;
    request.path = VERSION_FILE_NAME;
    request.timeoutMs = timeoutMs;
    request.maxBody = VERSION_MAX_BODY;
    request.cancel = cancel;
    std::string body;
    if (transfer->Get(request, body) != HTTP_GET_OK)
    {
        return "";
    }
    // Only line ends are stripped; any other trailing whitespace stays and makes ParseVersion
    // fail.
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
    // Works on a copy, so the fallbacks leave this const object unchanged. serverClientVersion is
    // left untouched when nothing newer is offered.
    CVersionCheck check = *this;
    if (check.cancel == nullptr)
    {
        check.cancel = service.cancelFlag;
    }
    if (check.transfer == nullptr)
    {
        check.transfer = service.httpTransfer.get();
    }
    const std::string offered = check.FetchNewerVersion(own);
    if (offered.empty())
    {
        return false;
    }
    service.serverClientVersion = offered;
    return true;
}
