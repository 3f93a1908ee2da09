// The test server itself: greeting, login, the five functions, TLS, the log.
#include "CRawClient.h"
#include "CTestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

using nlohmann::json;

namespace
{
// Alice has amount scale 100 and one entry "Internet" whose three lists hold one item, none and
// two items. The second message carries an extra field of 5.
json Account()
{
    return {{"login", "alice"},
            {"password", "s3cret"},
            {"internet", 1},
            {"balance", 123.45},
            {"amountScale", 100},
            {"entries",
             {{{"name", "Internet"},
               {"first", {{{"id", 7}, {"name", "Fee"}, {"amount", -1500}}}},
               {"second", json::array()},
               {"third",
                {{{"id", 9}, {"name", "Bonus"}, {"amount", 250}},
                 {{"id", 10}, {"name", "X"}, {"amount", 1}}}}}}},
            {"messages",
             {{{"time", 1000}, {"subject", "One"}, {"body", "<p>1</p>"}},
              {{"time", 2000}, {"extra", 5}, {"subject", "Two"}, {"body", "<p>2</p>"}},
              {{"time", 3000}, {"subject", "Three"}, {"body", "<p>3</p>"}}}}};
}

// Keys of extra overwrite or extend the scenario after the default account is set.
json Scenario(json extra = json::object())
{
    json s = {{"accounts", {Account()}}};
    for (auto& [k, v] : extra.items())
        s[k] = v;
    return s;
}

std::vector<int32_t> Ints(const std::vector<Bytes>& values)
{
    std::vector<int32_t> out;
    for (const auto& v : values)
        out.push_back(BigEndian32(v));
    return out;
}
} // namespace

TEST(TestServer, StartsAndPrintsItsPort)
{
    CTestServer server(Scenario());
    EXPECT_NE(server.Port(), 0);
    EXPECT_EQ(server.Host(), "127.0.0.1");
    // The start event shows the server logged its start before Stop is called.
    ASSERT_TRUE(server.WaitForEvent("start"));
    server.Stop();
    EXPECT_FALSE(server.Running());
}

TEST(TestServer, BadScenarioFailsToStartWithoutHanging)
{
    const auto t0 = std::chrono::steady_clock::now();
    // Malformed JSON and an unknown fault step both make the constructor throw. The time bound
    // checks that this happens within 5 seconds rather than after waiting on a server that never
    // starts.
    EXPECT_THROW(CTestServer server(std::string("{ not json")), std::runtime_error);
    EXPECT_THROW(CTestServer server(json{{"faults", {{{"step", "nowhere"}}}}}), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(TestServer, GreetingWithoutSalt)
{
    CTestServer server(Scenario());
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port())) << c.error;
    CPacket g;
    ASSERT_TRUE(c.Receive(g)) << c.error;
    EXPECT_EQ(g.code, PKT_CHALLENGE);
    EXPECT_EQ(g.version, PROTOCOL_VERSION);
    ASSERT_TRUE(g.HasAttribute(ATTR_CHALLENGE));
    // Without a greeting section in the scenario, the challenge is 16 bytes and no salt attribute
    // is sent.
    EXPECT_EQ(g.attributes[ATTR_CHALLENGE].data.size(), 16u);
    EXPECT_FALSE(g.HasAttribute(ATTR_SALT));
    // Closing first lets the server finish connection 1, so its packet log is complete when read.
    c.Close();
    ASSERT_TRUE(server.WaitForClose(1));
    auto sent = server.SentPackets(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].step, "greeting");
    // The server's record of the greeting matches the bytes the client received.
    EXPECT_EQ(sent[0].raw, c.rawBytes);
}

TEST(TestServer, GreetingWithFixedSaltAndChallenge)
{
    // A fixed challenge and salt make the greeting reproducible.
    CTestServer server(Scenario({{"greeting",
                                  {{"challenge", "000102030405060708090a0b0c0d0e0f"},
                                   {"salt", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"}}}}));
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    CPacket g, answer;
    EXPECT_EQ(c.Login("alice", "s3cret", &g, &answer), PKT_LOGIN_OK) << c.error;
    EXPECT_EQ(g.attributes[ATTR_SALT].data, FromHexForTest("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
    // The scenario sets no encryption, so the answer carries no encryption attribute.
    EXPECT_FALSE(answer.HasAttribute(ATTR_ENCRYPTION));
    ASSERT_TRUE(server.WaitForEvent("login"));
    auto in = server.ReceivedPackets(1);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].code, PKT_LOGIN);
    ASSERT_EQ(in[0].attributes.size(), 4u); // wire order 2, 8, 9, 10
    EXPECT_EQ(in[0].attributes[0].first, ATTR_LOGIN);
    EXPECT_EQ(in[0].attributes[1].first, ATTR_SALT);
    EXPECT_EQ(in[0].attributes[2].first, ATTR_DIGEST);
    EXPECT_EQ(in[0].attributes[3].first, ATTR_ENCRYPTION);
    EXPECT_EQ(in[0].String(ATTR_LOGIN), "alice");
    EXPECT_EQ(*in[0].Attribute(ATTR_SALT), FromHexForTest("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
    // The raw client's login request offers encryption method 2.
    EXPECT_EQ(in[0].Int(ATTR_ENCRYPTION), 2);
}

TEST(TestServer, CorrectLoginIsAccepted)
{
    // Encryption 0 yields an explicit encryption attribute of 0, unlike a scenario without the
    // key, where the attribute is absent.
    CTestServer server(Scenario({{"encryption", 0}}));
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    CPacket answer;
    EXPECT_EQ(c.Login("alice", "s3cret", nullptr, &answer), PKT_LOGIN_OK) << c.error;
    int32_t method = -1;
    // GetInt returns 0 when the attribute is read and writes the value into method, overwriting
    // the -1.
    EXPECT_EQ(answer.GetInt(ATTR_ENCRYPTION, method), 0);
    EXPECT_EQ(method, 0);
    ASSERT_TRUE(server.WaitForEvent("login"));
    auto login = server.Events("login");
    EXPECT_TRUE(login[0]["accepted"].get<bool>());
    EXPECT_EQ(login[0]["login"], "alice");
}

TEST(TestServer, WrongPasswordAndUnknownLoginAreRejected)
{
    CTestServer server(Scenario());
    // A wrong password for a known login comes first, then an unknown login, and the login events
    // keep that order.
    for (auto [login, password] : {std::pair{"alice", "wrong"}, std::pair{"bob", "s3cret"}})
    {
        CRawClient c;
        ASSERT_TRUE(c.Connect(server.Port()));
        EXPECT_EQ(c.Login(login, password), PKT_LOGIN_FAILED) << c.error;
        EXPECT_TRUE(c.WaitClosed(3000)) << "the server closes after a rejection";
    }
    auto logins = server.Events("login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0]["result"], "wrong digest");
    EXPECT_EQ(logins[1]["result"], "unknown login");
}

TEST(TestServer, CallRoundTripInPlainTcp)
{
    CTestServer server(Scenario());
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_EQ(c.Login("alice", "s3cret"), PKT_LOGIN_OK);
    std::vector<Bytes> r;
    ASSERT_TRUE(c.Call(-16422, {}, r)) << c.error;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(BigEndian32(r[0]), 1);
    // The balance arrives as an 8-byte big-endian double.
    EXPECT_DOUBLE_EQ(BigEndianDouble(r[1]), 123.45);
    EXPECT_EQ(r[1].size(), 8u);

    // The documented toggle exchange, byte for byte.
    ASSERT_TRUE(server.WaitForEvent("call"));
    auto in = server.ReceivedPackets(1);
    auto out = server.SentPackets(1);
    ASSERT_GE(in.size(), 2u);
    // The call request as the server logged it, compared with the expected bytes.
    EXPECT_EQ(in[1].raw, FromHexForTest("c923000c03000008ffffbfda"));
    ASSERT_GE(out.size(), 4u); // greeting, login answer, ack, result
    EXPECT_EQ(out[1].step, "loginAnswer");
    EXPECT_EQ(out[2].step, "ack");
    EXPECT_EQ(out[2].Int(ATTR_FUNCTION), -16422);
    EXPECT_EQ(out[3].step, "result");
    EXPECT_TRUE(out[3].Has(ATTR_END));
    EXPECT_EQ(out[3].Values().size(), 2u);
    // Calls(1) lists connection 1's calls by function name.
    auto calls = server.Calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "GetAccountState");
}

// The internet state belongs to the account, so it survives from one connection to the next.
TEST(TestServer, ToggleFlipsTheStateAcrossConnections)
{
    CTestServer server(Scenario());
    std::vector<Bytes> r;
    {
        CRawClient c;
        ASSERT_TRUE(c.Connect(server.Port()));
        ASSERT_EQ(c.Login("alice", "s3cret"), PKT_LOGIN_OK);
        // Calling -16391 with 0 returns no values, and the next state read shows internet 0.
        ASSERT_TRUE(c.Call(-16391, {0}, r)) << c.error;
        EXPECT_TRUE(r.empty());
        ASSERT_TRUE(c.Call(-16422, {}, r));
        EXPECT_EQ(BigEndian32(r[0]), 0);
        // Calling -16432 with 1 also returns nothing. It is followed by a single switchOffOnExit
        // event with value 1, checked at the end.
        ASSERT_TRUE(c.Call(-16432, {1}, r)) << c.error;
        EXPECT_TRUE(r.empty());
    }
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_EQ(c.Login("alice", "s3cret"), PKT_LOGIN_OK);
    ASSERT_TRUE(c.Call(-16422, {}, r));
    EXPECT_EQ(BigEndian32(r[0]), 0) << "the toggle of the first connection persists";
    ASSERT_TRUE(c.Call(-16391, {0}, r));
    ASSERT_TRUE(c.Call(-16422, {}, r));
    EXPECT_EQ(BigEndian32(r[0]), 1);

    auto s = server.Events("switchOffOnExit");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["value"], 1);
    auto calls = server.Calls(1);
    // Calls(1) covers the first connection only: three calls, the first with argument 0 and the
    // third with 1.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "ToggleInternet");
    EXPECT_EQ(calls[0].args, std::vector<json>{0});
    EXPECT_EQ(calls[2].args, std::vector<json>{1});
}

TEST(TestServer, AccountInfoStream)
{
    CTestServer server(Scenario());
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_EQ(c.Login("alice", "s3cret"), PKT_LOGIN_OK);
    std::vector<Bytes> r;
    ASSERT_TRUE(c.Call(-16423, {}, r)) << c.error;
    // scale, marker, name, [1 id name amount] 0, 0, [1 ..][1 ..] 0, 0
    ASSERT_EQ(r.size(), 1u + 2u + 4u + 1u + 1u + 8u + 1u + 1u);
    // Walks the stream in order. Each list item is marker 1, id, name, amount, and a 0 marker
    // closes each list.
    size_t i = 0;
    EXPECT_EQ(BigEndian32(r[i++]), 100);
    EXPECT_EQ(BigEndian32(r[i++]), 1);
    EXPECT_EQ(Text(r[i++]), "Internet");
    EXPECT_EQ(BigEndian32(r[i++]), 1);
    EXPECT_EQ(BigEndian32(r[i++]), 7);
    EXPECT_EQ(Text(r[i++]), "Fee");
    // Amounts are 8 bytes and read as int64.
    EXPECT_EQ(r[i].size(), 8u);
    EXPECT_EQ(BigEndian64(r[i++]), -1500);
    EXPECT_EQ(BigEndian32(r[i++]), 0); // end of the first list
    EXPECT_EQ(BigEndian32(r[i++]), 0); // empty second list
    EXPECT_EQ(BigEndian32(r[i++]), 1);
    EXPECT_EQ(BigEndian32(r[i++]), 9);
    EXPECT_EQ(Text(r[i++]), "Bonus");
    EXPECT_EQ(BigEndian64(r[i++]), 250);
    // Skips the second item of the third list: marker 1, id 10, "X", amount 1.
    i += 4;
    EXPECT_EQ(BigEndian32(r[i++]), 0); // end of the third list
    EXPECT_EQ(BigEndian32(r[i++]), 0); // no more entries
    EXPECT_EQ(i, r.size());
}

// The argument is the mark plus one. The result is the new mark, the count, then four values per
// message: time, extra int32, subject and body.
TEST(TestServer, MessagesFollowTheMarkRule)
{
    json s = Scenario();
    // This fourth message carries visibleFromCall 3, so the first two GetMessages calls leave it
    // out.
    s["accounts"][0]["messages"].push_back(
        {{"time", 4000}, {"subject", "Late"}, {"body", "b"}, {"visibleFromCall", 3}});
    CTestServer server(s);
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_EQ(c.Login("alice", "s3cret"), PKT_LOGIN_OK);
    std::vector<Bytes> r;
    ASSERT_TRUE(c.Call(-16424, {0 + 1}, r)) << c.error; // mark 0
    // Three visible messages with four values each, after the mark and the count, make 14.
    ASSERT_EQ(r.size(), 2u + 3u * 4u);
    EXPECT_EQ(BigEndian32(r[0]), 3); // new mark: the last message's number
    EXPECT_EQ(BigEndian32(r[1]), 3);
    EXPECT_EQ(BigEndian32(r[2]), 1000);
    EXPECT_EQ(BigEndian32(r[7]), 5); // the extra int32 of message 2
    EXPECT_EQ(Text(r[4]), "One");
    EXPECT_EQ(Text(r[13]), "<p>3</p>");

    ASSERT_TRUE(c.Call(-16424, {3 + 1}, r)); // mark 3: nothing new yet
    EXPECT_EQ(Ints(r), (std::vector<int32_t>{3, 0}));

    ASSERT_TRUE(c.Call(-16424, {2 + 1}, r)); // third call: message 4 is visible now
    // From mark 2, messages 3 and 4 are newer: new mark 4, count 2. r[4] is message 3's subject
    // and r[8] is message 4's.
    ASSERT_EQ(r.size(), 2u + 2u * 4u);
    EXPECT_EQ(BigEndian32(r[0]), 4);
    EXPECT_EQ(BigEndian32(r[1]), 2);
    EXPECT_EQ(Text(r[4]), "Three");
    EXPECT_EQ(Text(r[8]), "Late");
}

TEST(TestServer, CustomFunctionResults)
{
    // A function defined in the scenario: code -16500 takes two arguments and returns a plain int,
    // a typed int64 and a string.
    CTestServer server(Scenario(
        {{"functions", {{"-16500", {{"args", 2}, {"results", {7, {{"int64", -2}}, "text"}}}}}}}));
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_EQ(c.Login("alice", "s3cret"), PKT_LOGIN_OK);
    std::vector<Bytes> r;
    ASSERT_TRUE(c.Call(-16500, {4, 5}, r)) << c.error;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(BigEndian32(r[0]), 7);
    EXPECT_EQ(BigEndian64(r[1]), -2);
    EXPECT_EQ(Text(r[2]), "text");
    // Without a connection number, Calls still lists this call with its arguments as JSON.
    EXPECT_EQ(server.Calls()[0].args, (std::vector<json>{4, 5}));
}

TEST(TestServer, LogoutIsAcceptedWithoutAnswer)
{
    CTestServer server(Scenario());
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_EQ(c.Login("alice", "s3cret"), PKT_LOGIN_OK);
    CPacket logout;
    logout.code = PKT_LOGOUT;
    // Logout carries attribute 4 with 6. The server answers nothing and waits for the client to
    // close, hence the close reason "peer closed".
    logout.AddInt(ATTR_END, 6);
    ASSERT_TRUE(c.Send(logout));
    EXPECT_TRUE(c.Silent(300));
    c.Close();
    ASSERT_TRUE(server.WaitForClose(1));
    EXPECT_EQ(server.Events("logout").size(), 1u);
    EXPECT_EQ(server.Events("close")[0]["reason"], "peer closed");
}

TEST(TestServer, ConnectionsAreIndependent)
{
    CTestServer server(Scenario());
    CRawClient a, b;
    ASSERT_TRUE(a.Connect(server.Port()));
    ASSERT_TRUE(b.Connect(server.Port()));
    // b logs in first, but connections are numbered in accept order, so a is connection 1 and its
    // call is GetAccountInfo.
    ASSERT_EQ(b.Login("alice", "s3cret"), PKT_LOGIN_OK);
    ASSERT_EQ(a.Login("alice", "s3cret"), PKT_LOGIN_OK);
    std::vector<Bytes> r;
    ASSERT_TRUE(b.Call(-16422, {}, r));
    ASSERT_TRUE(a.Call(-16423, {}, r));
    ASSERT_TRUE(server.WaitForEvent("call", 2));
    EXPECT_EQ(server.Connections().size(), 2u);
    EXPECT_EQ(server.Calls(1).at(0).name, "GetAccountInfo");
    EXPECT_EQ(server.Calls(2).at(0).name, "GetAccountState");
}

// Each parameter pairs an encryption method with the protocol name OpenSSL reports for it.
class TlsHandshake : public ::testing::TestWithParam<std::pair<int, const char*>>
{
};

TEST_P(TlsHandshake, AdhRc4Md5)
{
    const auto [method, protocol] = GetParam();
    CTestServer server(Scenario({{"encryption", method}}));
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    CPacket answer;
    ASSERT_EQ(c.Login("alice", "s3cret", nullptr, &answer), PKT_LOGIN_OK);
    int32_t chosen = 0;
    ASSERT_EQ(answer.GetInt(ATTR_ENCRYPTION, chosen), 0);
    // The login answer echoes the method the scenario chose.
    EXPECT_EQ(chosen, method);
    ASSERT_TRUE(c.StartTls(method)) << c.error;
    EXPECT_EQ(c.TlsCipher(), "ADH-RC4-MD5");
    EXPECT_EQ(c.TlsProtocol(), protocol);
    std::vector<Bytes> r;
    ASSERT_TRUE(c.Call(-16422, {}, r)) << c.error;
    EXPECT_DOUBLE_EQ(BigEndianDouble(r.at(1)), 123.45);

    ASSERT_TRUE(server.WaitForEvent("call"));
    auto tls = server.Tls(1);
    ASSERT_TRUE(tls.has_value());
    EXPECT_EQ(tls->cipher, "ADH-RC4-MD5");
    EXPECT_EQ(tls->protocol, protocol);
    EXPECT_EQ(tls->method, method);
    // The login request went plain and the call went inside TLS, and the log marks each packet
    // accordingly.
    auto in = server.ReceivedPackets(1);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_FALSE(in[0].tls);
    EXPECT_TRUE(in[1].tls);
    EXPECT_EQ(in[1].raw, FromHexForTest("c923000c03000008ffffbfda")); // plaintext in the log
}

INSTANTIATE_TEST_SUITE_P(Methods, TlsHandshake,
                         ::testing::Values(std::pair{1, "TLSv1"}, std::pair{2, "SSLv3"}),
                         [](const auto& info) {
                             return info.param.first == 1 ? std::string("Tls10")
                                                          : std::string("Ssl30");
                         });

TEST(TestServer, PerAccountEncryptionOverridesTheGlobalOne)
{
    // The "plain" account sets encryption "none", overriding the global 1. Its answer then has no
    // encryption attribute, and the client stays plain.
    json s = Scenario({{"encryption", 1}});
    json plain = Account();
    plain["login"] = "plain";
    plain["encryption"] = "none";
    s["accounts"].push_back(plain);
    CTestServer server(s);
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    CPacket answer;
    ASSERT_EQ(c.Login("plain", "s3cret", nullptr, &answer), PKT_LOGIN_OK);
    EXPECT_FALSE(answer.HasAttribute(ATTR_ENCRYPTION));
}

TEST(TestServer, DemoScenariosLoad)
{
    for (const char* name : {"demo.json", "demo-tls.json"})
    {
        // Both demo files are read from ZV_SCENARIO_DIR and must accept login demo/demo.
        std::ifstream in(std::string(ZV_SCENARIO_DIR) + "/" + name);
        ASSERT_TRUE(in) << name;
        const json demo = json::parse(in);
        CTestServer server(demo);
        CRawClient c;
        ASSERT_TRUE(c.Connect(server.Port()));
        CPacket answer;
        ASSERT_EQ(c.Login("demo", "demo", nullptr, &answer), PKT_LOGIN_OK) << name;
        int32_t method = 0;
        // The return value is ignored, so method stays 0 unless the answer sets it, and TLS starts
        // only when a method was named.
        answer.GetInt(ATTR_ENCRYPTION, method);
        if (method != 0)
        {
            ASSERT_TRUE(c.StartTls(method)) << c.error;
        }
        std::vector<Bytes> r;
        ASSERT_TRUE(c.Call(-16423, {}, r)) << c.error;
        EXPECT_GT(r.size(), 20u);
        ASSERT_TRUE(c.Call(-16424, {1}, r)) << c.error;
        // r[1] is the message count in a GetMessages result, read here from mark 0.
        EXPECT_GE(BigEndian32(r.at(1)), 3);
    }
}

TEST(TestServer, ALaterServerHoldsNoSocketOfTheTest)
{
    CTestServer a(Scenario());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0); // without CLOEXEC, as a client may make it
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.Port());
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(a.WaitForEvent("open"));
    CTestServer b(Scenario()); // forked while the socket is open
    ::close(fd);
    // If server b had inherited fd, closing it here would not end a's connection, and this wait
    // would run out after 3 seconds.
    EXPECT_TRUE(a.WaitForClose(1, std::chrono::milliseconds(3000)));
}

// A result packet of exactly 65535 bytes goes out; one byte more takes the
// server's "too large" path and nothing is sent (before, 12 zero bytes were).
TEST(TestServer, ResultPacketTooLargeIsNotSent)
{
    // Header 4, attribute 4 (end) 8, attribute 5 header 4: 65519 data bytes fill 65535.
    for (const int size : {65519, 65520})
    {
        SCOPED_TRACE(size);
        CTestServer server(Scenario(
            {{"functions", {{"-16500", {{"args", 0}, {"results", {{{"size", size}}}}}}}}}));
        CRawClient c;
        ASSERT_TRUE(c.Connect(server.Port()));
        ASSERT_EQ(c.Login("alice", "s3cret"), PKT_LOGIN_OK);
        std::vector<Bytes> r;
        if (size == 65519)
        {
            // Whole on the wire, though no parser accepts an attribute area that large.
            c.Call(-16500, {}, r);
            // rawBytes holds the whole 65535-byte packet, whatever Call returned.
            EXPECT_EQ(c.rawBytes.size(), 65535u);
            const auto out = server.SentPackets(1);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back().length, 65535);
            // sent stays empty for a packet that left whole, whereas a partial send records its
            // byte count.
            EXPECT_FALSE(out.back().sent.has_value());
            continue;
        }
        EXPECT_FALSE(c.Call(-16500, {}, r));
        size_t after = 0;
        EXPECT_TRUE(c.WaitClosed(3000, &after));
        // Nothing at all arrives before the close.
        EXPECT_EQ(after, 0u);
        c.Close();
        ASSERT_TRUE(server.WaitForClose(1));
        EXPECT_EQ(server.Events("close")[0]["reason"], "packet too large to serialise");
    }
}

// The raw client refuses a packet one byte too large instead of sending stale bytes.
TEST(TestServer, RawClientDoesNotSendAPacketTooLarge)
{
    CTestServer server(Scenario());
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    CPacket greeting;
    ASSERT_TRUE(c.Receive(greeting));
    // One byte over the limit comes first, then exactly the limit. Only the second is sent, so the
    // server logs a single packet of 65535 bytes.
    for (const size_t total : {PKT_MAX_LENGTH + 1, PKT_MAX_LENGTH})
    {
        CPacket p;
        p.code = PKT_DATA;
        // The data size is the total minus the packet and attribute headers, so ComputedLength
        // comes out at exactly that total.
        const Bytes data(total - PKT_HEADER_SIZE - ATTR_HEADER_SIZE, 0x11);
        ASSERT_EQ(p.AddBytes(ATTR_DATA, data.data(), data.size()), 0);
        ASSERT_EQ(static_cast<size_t>(p.ComputedLength()), total);
        EXPECT_EQ(c.Send(p), total == PKT_MAX_LENGTH);
    }
    c.Close();
    ASSERT_TRUE(server.WaitForClose(1));
    const auto in = server.ReceivedPackets(1);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].length, 65535);
}
