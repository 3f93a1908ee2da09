// The HTTP side of the test server, read with a plain socket.
#include "CRawClient.h"
#include "CTestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

using nlohmann::json;

namespace
{
// The result of one GET, filled in as far as the exchange got.
struct Response
{
    // Stays 0 when the connect fails or no blank line ends the headers.
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;                           // raw, as it arrived after the headers
    // Set only when recv returns zero or an error after poll reported data; a 5-second silence
    // leaves it false.
    bool closed = false;                        // the server closed the connection
    double seconds = 0;
};

// Sends one GET with Connection: close and reads until the server closes or 5 seconds pass without
// data, then splits headers from body. The body is not decoded, so chunked framing stays in it.
Response Get(uint16_t port, const std::string& path)
{
    Response res;
    const auto t0 = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    {
        ::close(fd);
        return res;
    }
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[4096];
    for (;;)
    {
        pollfd p{fd, POLLIN, 0};
        // A poll time-out or error ends the read loop without marking the connection closed.
        if (::poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
        {
            res.closed = true;
            break;
        }
        all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Covers connect through the last read; SlowBody uses it to see the server's pauses.
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto end = all.find("\r\n\r\n");
    if (end == std::string::npos)
        return res;
    std::string head = all.substr(0, end);
    res.body = all.substr(end + 4);
    // The status line begins with "HTTP/1.1 " (9 characters), so the code is at offsets 9 to 11:
    // "HTTP/1.1 200 OK" gives 200.
    res.status = std::stoi(head.substr(9, 3));
    // The first CRLF ends the status line. Each pass takes the text from one CRLF to the next as a
    // header line, and the last line runs to the end of head, which stops before the blank line.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos)
    {
        const size_t next = head.find("\r\n", pos + 2);
        const std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
        {
            std::string name = line.substr(0, colon);
            for (auto& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // The value starts at the first non-space after the colon. A repeated header keeps its
            // last value.
            res.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        pos = next;
    }
    return res;
}

std::string Archive() // 10000 bytes of a recognisable pattern
{
    std::string s;
    for (int i = 0; s.size() < 10000; ++i)
        s += "line " + std::to_string(i) + "\n";
    s.resize(10000);
    return s;
}

CTestServerOptions WithHttp()
{
    CTestServerOptions o;
    o.http = true;
    return o;
}

// There are no accounts. The HTTP side serves /inline.txt from the scenario itself and applies the
// given faults.
json HttpScenario(json faults)
{
    return {{"accounts", json::array()},
            {"http", {{"files", {{"/inline.txt", "inline body"}}}, {"faults", faults}}}};
}

void PutArchive(const CTestServer& server)
{
    // The temporary stream is flushed and closed at the end of the statement, before any request
    // reads the file.
    std::ofstream(server.HttpRoot() + "/zerkon_vistel-5.1.12.zip", std::ios::binary) << Archive();
}
} // namespace

TEST(Http, ServesFilesFromTheRootAndTheScenario)
{
    CTestServer server(HttpScenario(json::array()), WithHttp());
    // A zero HTTP port would mean the HTTP listener did not start.
    ASSERT_NE(server.HttpPort(), 0);
    PutArchive(server);
    Response r = Get(server.HttpPort(), "/zerkon_vistel-5.1.12.zip");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], "10000");
    EXPECT_EQ(r.headers["content-type"], "application/zip");
    EXPECT_EQ(r.body, Archive());
    r = Get(server.HttpPort(), "/inline.txt");
    EXPECT_EQ(r.body, "inline body");
    EXPECT_EQ(Get(server.HttpPort(), "/missing.zip").status, 404);
    // A path that climbs out of the root gets the same 404 as a missing file.
    EXPECT_EQ(Get(server.HttpPort(), "/../etc/passwd").status, 404);
    // Four requests give four http events, the first of them for the archive.
    ASSERT_TRUE(server.WaitForEvent("http", 4));
    EXPECT_EQ(server.Events("http")[0]["path"], "/zerkon_vistel-5.1.12.zip");
}

TEST(Http, StatusFaults)
{
    CTestServer server(
        HttpScenario({{{"path", "/a.zip"}, {"mode", "404"}}, {{"prefix", "/b"}, {"mode", "500"}}}),
        WithHttp());
    PutArchive(server);
    std::ofstream(server.HttpRoot() + "/a.zip") << "present";
    EXPECT_EQ(Get(server.HttpPort(), "/a.zip").status, 404);
    EXPECT_EQ(Get(server.HttpPort(), "/b/c.zip").status, 500);
    // A path matched by neither fault is served normally.
    EXPECT_EQ(Get(server.HttpPort(), "/zerkon_vistel-5.1.12.zip").status, 200);
}

TEST(Http, TruncatedBody)
{
    // Truncate sends 4000 body bytes under the full Content-Length and then closes.
    CTestServer server(HttpScenario({{{"mode", "truncate"}, {"sendBytes", 4000}}}), WithHttp());
    PutArchive(server);
    Response r = Get(server.HttpPort(), "/zerkon_vistel-5.1.12.zip");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], "10000");
    EXPECT_EQ(r.body, Archive().substr(0, 4000));
    EXPECT_TRUE(r.closed);
}

TEST(Http, NoContentLengthChunkedOrCloseDelimited)
{
    CTestServer server(
        HttpScenario(
            {{{"path", "/chunked.zip"}, {"mode", "nolength"}},
             {{"path", "/zerkon_vistel-5.1.12.zip"}, {"mode", "nolength"}, {"chunked", false}}}),
        WithHttp());
    PutArchive(server);
    std::ofstream(server.HttpRoot() + "/chunked.zip", std::ios::binary) << Archive();
    Response c = Get(server.HttpPort(), "/chunked.zip");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.headers.count("content-length"), 0u);
    EXPECT_EQ(c.headers["transfer-encoding"], "chunked");
    // The raw body still holds the chunk-size lines, so only a fragment of the archive is searched
    // for.
    EXPECT_NE(c.body.find("line 0\n"), std::string::npos);
    Response d = Get(server.HttpPort(), "/zerkon_vistel-5.1.12.zip");
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.headers.count("content-length"), 0u);
    EXPECT_EQ(d.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(d.body, Archive());
    EXPECT_TRUE(d.closed);
}

TEST(Http, SlowBody)
{
    // 10000 bytes in 2500-byte chunks make four chunks, so there are at least three 100 ms gaps,
    // hence the 0.3-second bound.
    CTestServer server(HttpScenario({{{"mode", "slow"}, {"chunk", 2500}, {"delayMs", 100}}}),
                       WithHttp());
    PutArchive(server);
    Response r = Get(server.HttpPort(), "/zerkon_vistel-5.1.12.zip");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Archive());
    EXPECT_GE(r.seconds, 0.3);
}

TEST(Http, RootFilesAreStreamedWhole)
{
    CTestServer server(HttpScenario(json::array()), WithHttp());
    // Larger than any single piece the server sends.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The pattern depends on each byte's position, so a dropped or repeated piece breaks the
    // equality.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) >> 7);
    std::ofstream(server.HttpRoot() + "/big.zip", std::ios::binary) << big;
    Response r = Get(server.HttpPort(), "/big.zip");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], std::to_string(big.size()));
    // Comparing with == reports only the expression on failure, not both 3 MiB strings.
    EXPECT_TRUE(r.body == big);
    ASSERT_TRUE(server.WaitForEvent("http"));
    // The event's streamed count equals the whole file size.
    EXPECT_EQ(server.Events("http")[0]["streamed"], big.size());
}

TEST(Http, DeclaredLengthOverFourGigabytes)
{
    // 5 << 30 is 5368709120, above 2^32, so the header must carry a length wider than 32 bits.
    const uint64_t declared = 5ull << 30;
    CTestServer server(
        HttpScenario({{{"mode", "truncate"}, {"sendBytes", 6000}, {"declared", declared}}}),
        WithHttp());
    PutArchive(server);
    Response r = Get(server.HttpPort(), "/zerkon_vistel-5.1.12.zip");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], std::to_string(declared));
    EXPECT_EQ(r.body, Archive().substr(0, 6000));
    EXPECT_TRUE(r.closed);
}

TEST(Http, TlsAndHttpInOneProcess)
{
    // One account with TLS method 1, plus the HTTP listener. The GETs before and after the TLS
    // call show that both sides serve from the same server.
    json s = HttpScenario(json::array());
    s["accounts"] = {{{"login", "u"}, {"password", "p"}}};
    s["encryption"] = 1;
    CTestServer server(s, WithHttp());
    PutArchive(server);
    EXPECT_EQ(Get(server.HttpPort(), "/zerkon_vistel-5.1.12.zip").body, Archive());
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_EQ(c.Login("u", "p"), PKT_LOGIN_OK);
    ASSERT_TRUE(c.StartTls(1)) << c.error;
    EXPECT_EQ(c.TlsCipher(), "ADH-RC4-MD5");
    std::vector<Bytes> r;
    EXPECT_TRUE(c.Call(-16422, {}, r));
    EXPECT_EQ(Get(server.HttpPort(), "/inline.txt").body, "inline body");
}
