/*
 * Answers HTTP GET for any path on a background thread, using the scenario's in-memory files or
 * files under a root directory, with scenario HTTP faults shaping the reply. The scenario is held
 * by reference and is read on every request. Listen binds first, Start runs the accept loop on a
 * thread, and Stop, also called by the destructor, stops it and joins. A request without a fault
 * first tries to stream a root file from disk. Otherwise Find supplies the content and the fault's
 * mode shapes it. Each request writes one JSON log line.
 */
#include "HttpServer.h"

#include <httplib.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using ojson = nlohmann::ordered_json;

struct CHttpServer::Impl
{
    const Scenario& scenario;
    std::string root;
    httplib::Server server;
    std::thread thread;

    Impl(const Scenario& s, std::string r) : scenario(s), root(std::move(r)) {}

    // Chosen by a case-sensitive suffix. Unknown suffixes are served as octet-stream.
    static std::string TypeOf(const std::string& path)
    {
        auto ends = [&](const char* ext)
        {
            const std::string e = ext;
            return path.size() >= e.size() &&
                   path.compare(path.size() - e.size(), e.size(), e) == 0;
        };
        if (ends(".zip"))
            return "application/zip";
        if (ends(".html") || ends(".htm"))
            return "text/html";
        if (ends(".txt") || ends(".version"))
            return "text/plain";
        if (ends(".json"))
            return "application/json";
        return "application/octet-stream";
    }

    // The content of a path, from the scenario's files or the root directory.
    bool Find(const std::string& path, std::string& content, std::string& type) const
    {
        // Scenario files win over the root and are keyed by the exact request path. An empty
        // contentType falls back to the suffix.
        auto f = scenario.httpFiles.find(path);
        if (f != scenario.httpFiles.end())
        {
            content.assign(f->second.content.begin(), f->second.content.end());
            type = f->second.contentType.empty() ? TypeOf(path) : f->second.contentType;
            return true;
        }
        // Root lookups need a non-empty root and a path that starts with '/', contains no "..",
        // and does not end with '/'. The whole file is read into memory.
        if (root.empty() || path.empty() || path[0] != '/' ||
            path.find("..") != std::string::npos || path.back() == '/')
            return false;
        std::ifstream in(root + path, std::ios::binary);
        if (!in)
            return false;
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        type = TypeOf(path);
        return true;
    }

    // A file of the root directory, opened to be streamed: large bodies are
    // never held in memory. -1 when there is none.
    int OpenRootFile(const std::string& path, uint64_t& size) const
    {
        // Uses the same path rules as Find, and also skips paths the scenario defines so its
        // content wins. A non-regular file, such as a directory, is closed and -1 returned. A
        // failed open returns -1 with size 0.
        if (scenario.httpFiles.count(path) != 0 || root.empty() || path.empty() || path[0] != '/' ||
            path.find("..") != std::string::npos || path.back() == '/')
            return -1;
        const int fd = open((root + path).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st
        {
        };
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
        {
            close(fd);
            return -1;
        }
        size = fd >= 0 ? static_cast<uint64_t>(st.st_size) : 0;
        return fd;
    }

    // Returns the first fault in scenario order whose path and prefix match, empty meaning any,
    // and which can still fire. An exhausted fault is passed over in favour of later ones.
    const HttpFault* Match(const std::string& path) const
    {
        for (const auto& f : scenario.httpFaults)
        {
            if (!f.path.empty() && f.path != path)
                continue;
            if (!f.prefix.empty() && path.compare(0, f.prefix.size(), f.prefix) != 0)
                continue;
            if (!ClaimFiring(*f.fired, f.times))
                continue;
            return &f;
        }
        return nullptr;
    }

    void Handle(const httplib::Request& req, httplib::Response& res)
    {
        const HttpFault* fault = Match(req.path);
        std::string content, type;
        ojson line = {{"event", "http"}, {"method", req.method}, {"path", req.path}};
        // What a downloader asked with, for tests of its request.
        for (const auto& [header, key] :
             {std::pair{"User-Agent", "userAgent"}, std::pair{"Accept", "accept"},
              std::pair{"Cache-Control", "cacheControl"}})
        {
            if (req.has_header(header))
                line[key] = req.get_header_value(header);
        }
        if (fault == nullptr)
        {
            uint64_t size = 0;
            const int fd = OpenRootFile(req.path, size);
            if (fd >= 0)
            {
                // The shared_ptr closes the descriptor once httplib drops the provider after the
                // response.
                auto file = std::shared_ptr<int>(new int(fd),
                                                 [](int* f)
                                                 {
                                                     close(*f);
                                                     delete f;
                                                 });
                res.status = 200;
                res.set_content_provider(
                    size, TypeOf(req.path),
                    [file](size_t offset, size_t length, httplib::DataSink& sink)
                    {
                        // Sends at most 64 KiB per call at the given offset. A read that fails or
                        // hits end of file returns false and ends the response early.
                        char piece[65536];
                        const ssize_t n =
                            pread(*file, piece, std::min(length, sizeof piece), offset);
                        if (n <= 0)
                            return false;
                        sink.write(piece, static_cast<size_t>(n));
                        return true;
                    });
                line["status"] = res.status;
                line["streamed"] = size;
                TheLog().Write(line);
                return;
            }
        }
        // Reached for faulted requests and for paths that could not be opened from the root, such
        // as scenario files or missing ones.
        const bool found = Find(req.path, content, type);
        if (fault != nullptr)
            line["fault"] = ojson::parse(fault->source.dump());

        // The real body is sent only for status 200 with content found. Every other status gets a
        // short text body. Location allows redirect tests.
        if (fault != nullptr && fault->mode == "status")
        {
            res.status = fault->status;
            if (!fault->location.empty())
                res.set_header("Location", fault->location);
            if (fault->status == 200 && found)
                res.set_content(content, type);
            else
                res.set_content("status " + std::to_string(fault->status) + "\n", "text/plain");
        }
        else if (!found)
        {
            res.status = 404;
            res.set_content("not found\n", "text/plain");
        }
        else if (fault == nullptr)
        {
            res.status = 200;
            res.set_content(content, type);
        }
        else if (fault->mode == "truncate")
        {
            // Sends sendBytes, or half the content when it is 0, capped at the size. It declares
            // at least one byte more than it sends, so the body always falls short. Example: 1000
            // bytes with nothing set sends 500 and declares 1000; declaring 300 becomes 501.
            const size_t send = std::min(
                fault->sendBytes != 0 ? fault->sendBytes : content.size() / 2, content.size());
            const size_t declared = std::max(fault->declared.value_or(content.size()), send + 1);
            line["declared"] = declared;
            line["sent"] = send;
            auto body = std::make_shared<std::string>(content.substr(0, send));
            res.status = 200;
            res.set_content_provider(declared, type,
                                     [body](size_t offset, size_t length, httplib::DataSink& sink)
                                     {
                                         if (offset >= body->size())
                                             return false; // cut: httplib drops the connection
                                         sink.write(body->data() + offset,
                                                    std::min(length, body->size() - offset));
                                         return true;
                                     });
        }
        else if (fault->mode == "nolength")
        {
            // No Content-Length is sent. The body ends with the last chunk, or with the connection
            // close that Listen's one-request limit ensures. Everything is written on the first
            // call.
            auto body = std::make_shared<std::string>(content);
            res.status = 200;
            line["chunked"] = fault->chunked;
            auto provider = [body](size_t offset, httplib::DataSink& sink)
            {
                if (offset < body->size())
                    sink.write(body->data() + offset, body->size() - offset);
                sink.done();
                return true;
            };
            if (fault->chunked)
                res.set_chunked_content_provider(type, provider);
            else
                res.set_content_provider(type, provider); // the close ends the body
        }
        else // slow
        {
            // Content-Length is the full size, but at most chunk bytes go out per call. Each call
            // after the first waits delay ms.
            auto body = std::make_shared<std::string>(content);
            const size_t chunk = fault->chunk;
            const int delay = fault->delayMs;
            res.status = 200;
            res.set_content_provider(
                body->size(), type,
                [body, chunk, delay](size_t offset, size_t length, httplib::DataSink& sink)
                {
                    if (offset > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    sink.write(body->data() + offset, std::min(length, chunk));
                    return true;
                });
        }
        line["status"] = res.status;
        TheLog().Write(line);
    }
};

CHttpServer::CHttpServer(const Scenario& scenario, std::string root)
    : impl(std::make_unique<Impl>(scenario, std::move(root)))
{
    // The ".*" pattern routes every GET path to Handle.
    impl->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res)
                     { impl->Handle(req, res); });
}

CHttpServer::~CHttpServer()
{
    Stop();
}

uint16_t CHttpServer::Listen(const std::string& address, uint16_t port)
{
    int bound = -1;
    // One request per connection: a body without any length ends with the
    // close, which a kept-alive connection would hold back.
    impl->server.set_keep_alive_max_count(1);
    // Port 0 lets the system pick a port. The port actually bound is returned so a caller can
    // learn it.
    if (port == 0)
    {
        bound = impl->server.bind_to_any_port(address);
    }
    else if (impl->server.bind_to_port(address, port))
    {
        bound = port;
    }
    if (bound <= 0)
        throw std::runtime_error("HTTP bind " + address + ":" + std::to_string(port) + " failed");
    return static_cast<uint16_t>(bound);
}

void CHttpServer::Start()
{
    // Requires Listen first, since listen_after_bind uses the socket bound there.
    impl->thread = std::thread([this] { impl->server.listen_after_bind(); });
}

void CHttpServer::Stop()
{
    // Does nothing when Start never ran, or after an earlier Stop, because the thread is then not
    // joinable.
    if (impl->thread.joinable())
    {
        impl->server.stop();
        impl->thread.join();
    }
}
