// zerkon_testserver: the test billing server of Zerkon Vistel (see README.md).
#include "HttpServer.h"
#include "Log.h"
#include "Scenario.h"
#include "Server.h"
#include "Tls.h"
#include "ZvVersion.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
// Argument errors print usage to stderr; only --help passes stdout.
void Usage(FILE* out = stderr)
{
    std::fprintf(
        out, "usage: zerkon_testserver --listen ADDR:PORT --scenario FILE.json\n"
             "                         [--http ADDR:PORT --http-root DIR] [--log FILE]\n"
             "       zerkon_testserver --help | --version\n"
             "PORT 0 picks a free port. Prints \"listening ADDR:PORT\" (and \"http ADDR:PORT\"),\n"
             "then serves until SIGTERM or SIGINT. See zerkon_testserver(1).\n");
}

bool SplitAddress(const std::string& text, std::string& host, uint16_t& port)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = text.substr(0, colon);
    if (host.empty())
        host = "127.0.0.1";
    char* end = nullptr;
    const long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (end == text.c_str() + colon + 1 || *end != 0 || p < 0 || p > 65535)
        return false;
    port = static_cast<uint16_t>(p);
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    // A peer that has gone is an error like any other on every path (TLS
    // alerts included), never a signal that ends the server.
    std::signal(SIGPIPE, SIG_IGN);
    std::string listen, scenarioPath, http, httpRoot, logPath;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Takes the following argument as the option's value; an option at the end of argv prints
        // usage and exits with 2.
        auto next = [&](std::string& out)
        {
            if (i + 1 >= argc)
            {
                Usage();
                std::exit(2);
            }
            out = argv[++i];
        };
        // A repeated option keeps its last value.
        if (a == "--listen")
            next(listen);
        else if (a == "--scenario")
            next(scenarioPath);
        else if (a == "--http")
            next(http);
        else if (a == "--http-root")
            next(httpRoot);
        else if (a == "--log")
            next(logPath);
        else if (a == "--help" || a == "-h")
        {
            Usage(stdout);
            return 0;
        }
        else if (a == "--version")
        {
            std::printf("zerkon_testserver %s\n", ZV_VERSION_TEXT);
            return 0;
        }
        else
        {
            std::fprintf(stderr, "zerkon_testserver: unknown argument %s\n", a.c_str());
            Usage();
            return 2;
        }
    }
    std::string host, httpHost;
    uint16_t port = 0, httpPort = 0;
    // --listen and --scenario are required; --http is optional but must parse when given.
    if (listen.empty() || scenarioPath.empty() || !SplitAddress(listen, host, port) ||
        (!http.empty() && !SplitAddress(http, httpHost, httpPort)))
    {
        Usage();
        return 2;
    }

    // SIGTERM and SIGINT are taken by sigwait below; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Exceptions from here on reach the catch below and exit with status 1, unlike the status 2 of
    // argument and log errors.
    try
    {
        Scenario scenario = LoadScenarioFile(scenarioPath);
        if (!logPath.empty() && !TheLog().Open(logPath))
        {
            std::fprintf(stderr, "zerkon_testserver: cannot open log %s: %s\n", logPath.c_str(),
                         std::strerror(errno));
            return 2;
        }
        // Built before Listen, so TLS setup problems reach stderr before the listening line.
        ServerContext(1); // loads the providers and builds both TLS contexts up front

        auto server = std::make_unique<CServer>(std::move(scenario));
        // Listen returns the port actually bound, which is what gets printed when 0 was asked for.
        const uint16_t bound = server->Listen(host, port);
        std::unique_ptr<CHttpServer> httpServer;
        uint16_t httpBound = 0;
        if (!http.empty())
        {
            // The HTTP server is given the scenario held by server, since the local one was moved
            // into it.
            httpServer = std::make_unique<CHttpServer>(server->TheScenario(), httpRoot);
            httpBound = httpServer->Listen(httpHost, httpPort);
        }
        TheLog().Write({{"event", "start"},
                        {"pid", static_cast<int>(getpid())},
                        {"listen", server->BoundAddress() + ":" + std::to_string(bound)},
                        {"scenario", scenarioPath}});
        // Launchers read these lines to learn the real addresses; the flush below pushes them out
        // even when stdout is a fully buffered pipe.
        std::printf("listening %s:%u\n", server->BoundAddress().c_str(),
                    static_cast<unsigned>(bound));
        if (httpServer)
        {
            std::printf("http %s:%u\n", httpHost.c_str(), static_cast<unsigned>(httpBound));
            httpServer->Start();
        }
        std::fflush(stdout);

        // Accepting runs on its own thread so the main thread can wait for a stop signal; the
        // thread is never joined.
        std::thread acceptor([&server] { server->Run(); });
        int sig = 0;
        // Returns only on SIGTERM or SIGINT, both blocked above so they stay pending for this
        // call.
        sigwait(&stopSignals, &sig);
        TheLog().Write({{"event", "stop"}, {"signal", sig}});
        // _Exit does not flush stdio, so all C streams are flushed first.
        std::fflush(nullptr);
        // Connection threads may be blocked anywhere; end the process without unwinding them.
        std::_Exit(0);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "zerkon_testserver: %s\n", e.what());
        return 1;
    }
}
