/*
 * Runs the test server program as a child process for a single test and reads back the JSON-lines
 * log it writes. Start makes a private temporary directory, writes the scenario there, forks and
 * execs the program, then reads its stdout until it prints its listening address, and also its
 * HTTP address when that side is enabled. Later queries re-read the log file from disk each time;
 * Packets, Tls and Calls all build on Events, which builds on Log. Stop and Clean end the child,
 * and Clean removes the directory as well, from both the destructor and a failed constructor.
 */
#include "CTestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef ZV_TESTSERVER_PATH
#error "ZV_TESTSERVER_PATH must name the zerkon_testserver program"
#endif

namespace
{
// Hex pairs are converted left to right; a trailing odd character is ignored, so "0a1" gives
// {0x0a}, and std::stoi throws on any non-hex pair.
std::vector<uint8_t> Unhex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

int32_t BigEndian32(const std::vector<uint8_t>& v)
{
    return static_cast<int32_t>((uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) |
                                (uint32_t{v[2]} << 8) | v[3]);
}

bool SplitAddress(const std::string& text, std::string& h, uint16_t& p)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    h = text.substr(0, colon);
    p = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
    return true;
}

// An unopenable file yields an empty string rather than an error.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

bool CTestServer::Packet::Has(int attrCode) const
{
    return Attribute(attrCode).has_value();
}

// Scans the attributes in wire order and returns the first match, so a repeated code shows only
// its first value here.
std::optional<std::vector<uint8_t>> CTestServer::Packet::Attribute(int attrCode) const
{
    for (const auto& [c, d] : attributes)
    {
        if (c == attrCode)
            return d;
    }
    return std::nullopt;
}

// Returns the value only when it is exactly four bytes long, read as big-endian, so {0,0,1,0}
// gives 256.
std::optional<int32_t> CTestServer::Packet::Int(int attrCode) const
{
    auto a = Attribute(attrCode);
    if (!a || a->size() != 4)
        return std::nullopt;
    return BigEndian32(*a);
}

std::vector<std::vector<uint8_t>> CTestServer::Packet::Values() const
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& [c, d] : attributes)
    {
        if (c == 5)
            out.push_back(d);
    }
    return out;
}

std::string CTestServer::Packet::String(int attrCode) const
{
    auto a = Attribute(attrCode);
    return a ? std::string(a->begin(), a->end()) : std::string();
}

std::string CTestServer::ProgramPath()
{
    return ZV_TESTSERVER_PATH;
}

CTestServer::CTestServer(const nlohmann::json& scenario, Options opts) : options(std::move(opts))
{
    StartOrClean(scenario.dump(2));
}

CTestServer::CTestServer(const std::string& scenarioText, Options opts) : options(std::move(opts))
{
    StartOrClean(scenarioText);
}

CTestServer::~CTestServer()
{
    Clean();
}

void CTestServer::Clean()
{
    Stop();
    // Setting ZV_KEEP_TESTSERVER leaves the scenario, log and stderr on disk for inspection; the
    // error_code overload keeps remove_all from throwing out of the destructor.
    if (!dir.empty() && std::getenv("ZV_KEEP_TESTSERVER") == nullptr)
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

void CTestServer::StartOrClean(const std::string& scenarioText)
{
    try
    {
        Start(scenarioText);
    }
    catch (...)
    {
        Clean(); // the destructor does not run when a constructor throws
        throw;
    }
}

void CTestServer::Start(const std::string& scenarioText)
{
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated
    // buffer; that is why the path is copied into a vector.
    const std::string base =
        std::filesystem::temp_directory_path().string() + "/zv-testserver-XXXXXX";
    std::vector<char> tmpl(base.begin(), base.end());
    tmpl.push_back(0);
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("CTestServer: mkdtemp failed");
    dir = tmpl.data();
    logPath = dir + "/log.jsonl";
    const std::string scenarioPath = dir + "/scenario.json";
    const std::string stderrPath = dir + "/stderr.txt";
    {
        std::ofstream out(scenarioPath, std::ios::binary);
        out << scenarioText;
        if (!out)
            throw std::runtime_error("CTestServer: cannot write " + scenarioPath);
    }
    httpRoot = options.httpRoot;
    // A caller-supplied root is used as given; otherwise an empty directory inside the temporary
    // directory is created.
    if (options.http && httpRoot.empty())
    {
        httpRoot = dir + "/http";
        std::filesystem::create_directories(httpRoot);
    }

    std::vector<std::string> args = {options.program.empty() ? ProgramPath() : options.program,
                                     "--listen",
                                     options.listenAddress,
                                     "--scenario",
                                     scenarioPath,
                                     "--log",
                                     logPath};
    if (options.http)
    {
        args.insert(args.end(), {"--http", options.httpAddress, "--http-root", httpRoot});
    }
    // execv takes non-const char pointers ending in nullptr; these point into args, which must
    // outlive the exec.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of other programs; the child duplicates the write end
    // onto stdout, and dup2 clears that flag on the copy.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("CTestServer: pipe failed");
    const int errFd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The parent pid is taken before fork so the child can detect that its parent has already
    // gone.
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0)
    {
        ::close(fds[0]);
        ::close(fds[1]);
        if (errFd >= 0)
            ::close(errFd);
        throw std::runtime_error("CTestServer: fork failed");
    }
    if (pid == 0)
    {
        // The server is killed if the test process dies; the getppid check covers a parent that
        // died before prctl ran, when that signal could no longer arrive.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(fds[1], 1);
        if (errFd >= 0)
            dup2(errFd, 2);
        // Leave no descriptor of the test process open in the server (a client socket
        // inherited here would keep its connection alive after the test closes it).
        if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
        {
            for (int fd = 3; fd < 65536; ++fd)
                ::close(fd);
        }
        // A signal mask is inherited across exec, so it is cleared here to let the server receive
        // SIGTERM from Stop.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(fds[1]);
    if (errFd >= 0)
        ::close(errFd);
    stdoutFd = fds[0];

    // Bounded wait for "listening ADDR:PORT" (and "http ADDR:PORT").
    const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    std::string text;
    bool haveListen = false, haveHttp = !options.http;
    std::string problem;
    // Output can arrive in pieces; text holds any unfinished line until its newline comes, and
    // lines that match neither prefix are skipped.
    while (!(haveListen && haveHttp))
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
        {
            problem = "no port line within the start time-out";
            break;
        }
        pollfd p{stdoutFd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        // A time-out or poll error goes back to the top, where the deadline check ends the loop.
        if (r <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(stdoutFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            problem = "the server ended before printing its port";
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = text.find('\n')) != std::string::npos)
        {
            const std::string line = text.substr(0, nl);
            text.erase(0, nl + 1);
            if (line.rfind("listening ", 0) == 0 && SplitAddress(line.substr(10), host, port))
                haveListen = true;
            else if (line.rfind("http ", 0) == 0 &&
                     SplitAddress(line.substr(5), httpHost, httpPort))
                haveHttp = true;
        }
    }
    // Stop is called before throwing because the constructor is failing; StartOrClean then removes
    // the directory.
    if (!problem.empty())
    {
        Stop();
        throw std::runtime_error("CTestServer: " + problem + "; stderr: " + ReadFile(stderrPath));
    }
}

void CTestServer::Stop()
{
    // Gives the server 300 polls of 10 ms, about 3 s, to exit after SIGTERM before sending
    // SIGKILL; ECHILD counts as done because the child has already been reaped.
    if (pid > 0)
    {
        kill(pid, SIGTERM);
        int status = 0;
        bool done = false;
        for (int i = 0; i < 300 && !done; ++i)
        {
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno == ECHILD))
                done = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done)
        {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
        }
        pid = -1;
    }
    // The stdout pipe stays open from Start until this point.
    if (stdoutFd >= 0)
    {
        ::close(stdoutFd);
        stdoutFd = -1;
    }
}

std::string CTestServer::Stderr() const
{
    return ReadFile(dir + "/stderr.txt");
}

// Only text that ends in a newline is parsed, so a line the server is still writing is left for a
// later call; lines that fail to parse are dropped without an error.
std::vector<nlohmann::json> CTestServer::Log() const
{
    std::vector<nlohmann::json> out;
    const std::string text = ReadFile(logPath);
    size_t pos = 0;
    for (;;)
    {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            break;
        const std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty())
            continue;
        try
        {
            out.push_back(nlohmann::json::parse(line));
        }
        catch (const nlohmann::json::exception&)
        {
        }
    }
    return out;
}

// A line without "connection" reads as 0 and is kept only when no connection filter is given.
std::vector<nlohmann::json> CTestServer::Events(const std::string& event, int connection) const
{
    std::vector<nlohmann::json> out;
    for (auto& line : Log())
    {
        if (line.value("event", "") != event)
            continue;
        if (connection != 0 && line.value("connection", 0) != connection)
            continue;
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<int> CTestServer::Connections() const
{
    std::vector<int> out;
    for (const auto& line : Events("open"))
        out.push_back(line.value("connection", 0));
    return out;
}

// "attributes" must be present, since at() throws otherwise; each entry is a [code, hex] pair, and
// "sent" is set only for lines that carry it.
std::vector<CTestServer::Packet> CTestServer::Packets(int connection) const
{
    std::vector<Packet> out;
    for (const auto& line : Events("packet", connection))
    {
        Packet p;
        p.connection = line.value("connection", 0);
        p.direction = line.value("direction", "");
        p.code = line.value("code", 0);
        p.version = line.value("version", 0);
        p.length = line.value("length", 0);
        for (const auto& a : line.at("attributes"))
            p.attributes.emplace_back(a.at(0).get<int>(), Unhex(a.at(1).get<std::string>()));
        p.raw = Unhex(line.value("raw", ""));
        p.wellFormed = line.value("wellFormed", true);
        p.step = line.value("step", "");
        if (line.contains("sent"))
            p.sent = line["sent"].get<size_t>();
        p.tls = line.value("tls", false);
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<CTestServer::Packet> CTestServer::ReceivedPackets(int connection) const
{
    std::vector<Packet> out;
    for (auto& p : Packets(connection))
    {
        if (p.direction == "in")
            out.push_back(std::move(p));
    }
    return out;
}

std::vector<CTestServer::Packet> CTestServer::SentPackets(int connection) const
{
    std::vector<Packet> out;
    for (auto& p : Packets(connection))
    {
        if (p.direction == "out")
            out.push_back(std::move(p));
    }
    return out;
}

// Only the first "tls" line for the connection is returned.
std::optional<CTestServer::TlsInfo> CTestServer::Tls(int connection) const
{
    for (const auto& line : Events("tls", connection))
    {
        TlsInfo t;
        t.method = line.value("method", 0);
        t.protocol = line.value("protocol", "");
        t.cipher = line.value("cipher", "");
        return t;
    }
    return std::nullopt;
}

std::vector<CTestServer::Call> CTestServer::Calls(int connection) const
{
    std::vector<Call> out;
    for (const auto& line : Events("call", connection))
    {
        Call c;
        c.connection = line.value("connection", 0);
        c.function = line.value("function", 0);
        c.name = line.value("name", "");
        for (const auto& a : line.at("args"))
            c.args.push_back(a);
        out.push_back(std::move(c));
    }
    return out;
}

// The predicate runs at least once, even with a zero time-out, and sees the whole log re-read
// every 10 ms.
bool CTestServer::WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& predicate,
                          std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (predicate(Log()))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Counts matching lines across all connections, so a count of 2 can be met by two different
// connections.
bool CTestServer::WaitForEvent(const std::string& event, size_t count,
                               std::chrono::milliseconds timeout) const
{
    return WaitFor(
        [&](const std::vector<nlohmann::json>& log)
        {
            size_t n = 0;
            for (const auto& l : log)
                n += l.value("event", "") == event ? 1 : 0;
            return n >= count;
        },
        timeout);
}

bool CTestServer::WaitForClose(int connection, std::chrono::milliseconds timeout) const
{
    return WaitFor(
        [&](const std::vector<nlohmann::json>& log)
        {
            for (const auto& l : log)
            {
                if (l.value("event", "") == "close" && l.value("connection", 0) == connection)
                    return true;
            }
            return false;
        },
        timeout);
}
