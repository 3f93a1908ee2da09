#include "CEventHttpTransfer.h"

#include <event2/buffer.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace
{
using Clock = std::chrono::steady_clock;

// libevent's few globals (the resolver's random ids, its debug hooks) are
// locked only once it is told to use threads; transfers run on any thread.
std::once_flag g_threadsOnce;

struct Transfer
{
    const HttpGetRequest* request = nullptr;
    event_base* base = nullptr;
    evhttp_request* pending = nullptr; // owned by the connection until it completes
    Clock::time_point deadline;
    int result = HTTP_GET_FAILED;
    bool done = false;
    int error = -1; // enum evhttp_request_error, -1 none
    std::string body;
};

struct BaseFree
{
    void operator()(event_base* b) const { event_base_free(b); }
};
struct DnsFree
{
    void operator()(evdns_base* d) const { evdns_base_free(d, 0); }
};
struct ConnectionFree
{
    void operator()(evhttp_connection* c) const { evhttp_connection_free(c); }
};
struct EventFree
{
    void operator()(event* e) const { event_free(e); }
};
struct UriFree
{
    void operator()(evhttp_uri* u) const { evhttp_uri_free(u); }
};

bool Cancelled(const std::atomic<bool>* cancel)
{
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

std::string Lower(std::string s)
{
    for (char& c : s)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// no_proxy: a comma-separated list of host names or domain suffixes, or "*".
bool BypassesProxy(const std::string& host)
{
    std::string list = Env("no_proxy");
    if (list.empty())
        list = Env("NO_PROXY");
    const std::string h = Lower(host);
    size_t start = 0;
    while (start <= list.size())
    {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string entry = list.substr(start, end - start);
        const size_t first = entry.find_first_not_of(" \t");
        const size_t last = entry.find_last_not_of(" \t");
        entry = first == std::string::npos ? "" : Lower(entry.substr(first, last - first + 1));
        if (!entry.empty() && entry[0] == '.')
            entry.erase(0, 1);
        if (entry == "*" || (!entry.empty() &&
                             (h == entry || (h.size() > entry.size() && h.ends_with("." + entry)))))
        {
            return true;
        }
        start = end + 1;
    }
    return false;
}

void OnError(evhttp_request_error error, void* arg)
{
    static_cast<Transfer*>(arg)->error = static_cast<int>(error);
}

void OnDone(evhttp_request* req, void* arg)
{
    auto* t = static_cast<Transfer*>(arg);
    t->pending = nullptr; // freed by libevent when this returns
    if (t->done)
        return;
    t->done = true;
    if (t->error == EVREQ_HTTP_DATA_TOO_LONG)
        t->result = HTTP_GET_TOO_LARGE;
    else if (req == nullptr || t->error >= 0 || evhttp_request_get_response_code(req) == 0)
        t->result = HTTP_GET_FAILED;
    else if (const int status = evhttp_request_get_response_code(req); status < 200 || status > 299)
        t->result = HTTP_GET_STATUS;
    else
    {
        evbuffer* in = evhttp_request_get_input_buffer(req);
        const size_t n = evbuffer_get_length(in);
        if (n > t->request->maxBody)
        {
            t->result = HTTP_GET_TOO_LARGE;
        }
        else
        {
            t->body.resize(n);
            evbuffer_remove(in, t->body.data(), n);
            t->result = HTTP_GET_OK;
        }
    }
    event_base_loopbreak(t->base);
}

// Every HTTP_CANCEL_POLL_MS: the cancel flag and the whole transfer's deadline.
void OnTick(evutil_socket_t, short, void* arg)
{
    auto* t = static_cast<Transfer*>(arg);
    if (t->done)
    {
        // Finished before the loop ran (a failure reported at once).
        event_base_loopbreak(t->base);
        return;
    }
    const bool cancelled = Cancelled(t->request->cancel);
    if (!cancelled && Clock::now() < t->deadline)
        return;
    t->done = true;
    t->result = cancelled ? HTTP_GET_CANCELLED : HTTP_GET_TIMEOUT;
    if (t->pending != nullptr)
    {
        // Frees the request and resets the connection; no callback follows.
        evhttp_cancel_request(t->pending);
        t->pending = nullptr;
    }
    event_base_loopbreak(t->base);
}
} // namespace

int CEventHttpTransfer::Get(const HttpGetRequest& request, std::string& body)
{
    body.clear();
    if (request.host.empty() || request.port <= 0 || request.port > 65535 ||
        request.timeoutMs <= 0 ||
        request.host.find_first_of(" \t\r\n/?#@[]") != std::string::npos ||
        request.path.find_first_of(" \t\r\n?#") != std::string::npos)
    {
        return HTTP_GET_BAD_REQUEST;
    }
    if (Cancelled(request.cancel))
        return HTTP_GET_CANCELLED;
    std::call_once(g_threadsOnce, [] { evthread_use_pthreads(); });

    // A bracketed host keeps an IPv6 literal apart from the port.
    const bool v6 = request.host.find(':') != std::string::npos;
    const std::string authority =
        (v6 ? "[" + request.host + "]" : request.host) + ":" + std::to_string(request.port);
    std::string target = "/" + request.path;
    std::string connectHost = request.host;
    int connectPort = request.port;
    const std::string proxy = Env("http_proxy");
    if (!proxy.empty() && !BypassesProxy(request.host))
    {
        std::unique_ptr<evhttp_uri, UriFree> uri(evhttp_uri_parse(proxy.c_str()));
        const char* proxyHost = uri ? evhttp_uri_get_host(uri.get()) : nullptr;
        if (proxyHost == nullptr || *proxyHost == '\0')
            return HTTP_GET_BAD_REQUEST;
        connectHost = proxyHost;
        connectPort = evhttp_uri_get_port(uri.get()) > 0 ? evhttp_uri_get_port(uri.get()) : 1080;
        target = "http://" + authority + target; // a proxy is asked for the absolute URL
    }

    Transfer t;
    t.request = &request;
    t.deadline = Clock::now() + std::chrono::milliseconds(request.timeoutMs);
    std::unique_ptr<event_base, BaseFree> base(event_base_new());
    if (!base)
        return HTTP_GET_FAILED;
    t.base = base.get();
    // Lookups are asynchronous, so they end with the cancel too; a resolver
    // that cannot be set up leaves libevent's blocking lookup.
    std::unique_ptr<evdns_base, DnsFree> dns(evdns_base_new(
        base.get(), EVDNS_BASE_INITIALIZE_NAMESERVERS | EVDNS_BASE_DISABLE_WHEN_INACTIVE));
    std::unique_ptr<evhttp_connection, ConnectionFree> connection(evhttp_connection_base_new(
        base.get(), dns.get(), connectHost.c_str(), static_cast<unsigned short>(connectPort)));
    if (!connection)
        return HTTP_GET_FAILED;
    evhttp_connection_set_retries(connection.get(), 0);
    // A name is looked up as the billing connection looks it up (IPv4); an
    // IPv6 literal stays one.
    if (connectHost.find(':') == std::string::npos)
        evhttp_connection_set_family(connection.get(), AF_INET);
    evhttp_connection_set_max_body_size(connection.get(), static_cast<ev_ssize_t>(request.maxBody));
    evhttp_connection_set_max_headers_size(connection.get(), HTTP_MAX_HEADERS_BYTES);
    // Our own deadline ends the transfer; libevent's would only come later.
    const timeval whole{request.timeoutMs / 1000 + 1, 0};
    evhttp_connection_set_timeout_tv(connection.get(), &whole);

    std::unique_ptr<event, EventFree> tick(event_new(base.get(), -1, EV_PERSIST, OnTick, &t));
    const timeval every{0, HTTP_CANCEL_POLL_MS * 1000};
    if (!tick || event_add(tick.get(), &every) != 0)
        return HTTP_GET_FAILED;

    evhttp_request* req = evhttp_request_new(OnDone, &t);
    if (req == nullptr)
        return HTTP_GET_FAILED;
    evhttp_request_set_error_cb(req, OnError);
    evkeyvalq* headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Host", authority.c_str());
    evhttp_add_header(headers, "Accept", "*/*");
    evhttp_add_header(headers, "Connection", "close");
    // Takes the request. A failure may be reported through OnDone at once,
    // which clears pending first.
    t.pending = req;
    if (evhttp_make_request(connection.get(), req, EVHTTP_REQ_GET, target.c_str()) != 0)
    {
        t.pending = nullptr;
        return HTTP_GET_FAILED;
    }

    if (!t.done)
        event_base_dispatch(base.get());
    if (!t.done)
    {
        // The loop ran out of events without an answer.
        if (t.pending != nullptr)
            evhttp_cancel_request(t.pending);
        t.result = HTTP_GET_FAILED;
    }
    tick.reset();
    connection.reset();
    dns.reset();
    base.reset();
    if (t.result == HTTP_GET_OK)
        body = std::move(t.body);
    return t.result;
}
