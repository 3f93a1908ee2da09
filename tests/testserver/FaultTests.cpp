// Fault injection of the test server, observed with a bare client.
#include "CRawClient.h"
#include "CTestServer.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace
{
// Builds a scenario with one account "u"/"p" (internet on, balance 2.5, one entry whose first list
// holds one item, two messages) plus the given fault list. Each top-level key of extra is then
// written over the result, so {"encryption", 1} adds TLS to the login answer.
json WithFaults(json faults, json extra = json::object())
{
    json s = {
        {"accounts",
         {{{"login", "u"},
           {"password", "p"},
           {"internet", 1},
           {"balance", 2.5},
           {"entries", {{{"name", "E"}, {"first", {{{"id", 1}, {"name", "I"}, {"amount", 5}}}}}}},
           {"messages",
            {{{"time", 1}, {"subject", "S1"}, {"body", "B1"}},
             {{"time", 2}, {"subject", "S2"}, {"body", "B2"}}}}}}},
        {"faults", faults}};
    // Extra is applied after the defaults, so a key present in both takes extra's value.
    for (auto& [k, v] : extra.items())
        s[k] = v;
    return s;
}

// Connects and logs in as "u" inside the constructor. EXPECT is used instead of ASSERT because a
// constructor cannot leave the test early: a failure is recorded and the test goes on with the
// client as it is.
struct LoggedIn
{
    CRawClient c;
    explicit LoggedIn(const CTestServer& server)
    {
        EXPECT_TRUE(c.Connect(server.Port()));
        EXPECT_EQ(c.Login("u", "p"), PKT_LOGIN_OK) << c.error;
    }
};

// Sends a call request and returns the acknowledgement.
bool Begin(CRawClient& c, int32_t fn, CPacket& ack)
{
    // Only the function attribute is added, so the call carries no arguments. The caller reads the
    // result packets one by one, which lets a test inspect each packet a fault has shaped.
    CPacket call;
    call.code = PKT_CALL;
    call.AddInt(ATTR_FUNCTION, fn);
    // If the send fails, no receive is attempted and the result is false.
    return c.Send(call) && c.Receive(ack);
}
} // namespace

TEST(Faults, RejectLogin)
{
    // The reject action at the login answer makes correct credentials fail, and the login event
    // records the fault as its result.
    CTestServer server(WithFaults({{{"step", "loginAnswer"}, {"action", "reject"}}}));
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    EXPECT_EQ(c.Login("u", "p"), PKT_LOGIN_FAILED);
    ASSERT_TRUE(server.WaitForEvent("fault"));
    // Index 0 is valid because this is the only login the server sees.
    EXPECT_EQ(server.Events("login")[0]["result"], "rejected by fault");
}

TEST(Faults, TimesLimitsAFaultToItsFirstUses)
{
    // With times 1 only the first login answer is rejected. The loop logs in twice on fresh
    // connections and expects a failure, then a success.
    CTestServer server(WithFaults({{{"step", "loginAnswer"}, {"action", "reject"}, {"times", 1}}}));
    for (int expected : {PKT_LOGIN_FAILED, PKT_LOGIN_OK})
    {
        CRawClient c;
        ASSERT_TRUE(c.Connect(server.Port()));
        EXPECT_EQ(c.Login("u", "p"), expected);
    }
}

TEST(Faults, ConnectionSelector)
{
    // The connection selector limits the close to the second accepted connection, counted from 1
    // in accept order.
    CTestServer server(
        WithFaults({{{"step", "greeting"}, {"action", "close"}, {"connection", 2}}}));
    CRawClient a, b, c;
    ASSERT_TRUE(a.Connect(server.Port()));
    CPacket g;
    ASSERT_TRUE(a.Receive(g));
    // Waiting for the packet event of a's greeting before connecting b fixes the accept order, so
    // b is connection 2 however the threads are scheduled.
    ASSERT_TRUE(server.WaitForEvent("packet"));
    ASSERT_TRUE(b.Connect(server.Port()));
    // n starts at 99, so the check below proves that WaitClosed wrote the count.
    size_t n = 99;
    EXPECT_TRUE(b.WaitClosed(3000, &n));
    // Zero bytes arrive because the close happens at the greeting step, before any of it is sent.
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(c.Connect(server.Port()));
    // Connection 3 is not selected and gets its greeting normally.
    EXPECT_TRUE(c.Receive(g));
}

TEST(Faults, GreetingWithWrongCodeAndVersion)
{
    // Modify rewrites the code and version in the greeting header, and the client's Receive still
    // parses a packet that carries them.
    CTestServer server(
        WithFaults({{{"step", "greeting"}, {"action", "modify"}, {"code", 191}, {"version", 34}}}));
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    CPacket g;
    ASSERT_TRUE(c.Receive(g)) << c.error;
    EXPECT_EQ(g.code, 191);
    EXPECT_EQ(g.version, 34);
}

TEST(Faults, ChallengeOf15And17Bytes)
{
    for (size_t size : {15u, 17u})
    {
        // Setting code 6 to a given size makes the challenge attribute that long. 15 and 17 bytes
        // sit on either side of the 16-byte challenge that an unmodified greeting carries.
        CTestServer server(WithFaults({{{"step", "greeting"},
                                        {"action", "modify"},
                                        {"set", {{{"code", 6}, {"size", size}}}}}}));
        CRawClient c;
        ASSERT_TRUE(c.Connect(server.Port()));
        CPacket g;
        ASSERT_TRUE(c.Receive(g)) << c.error;
        EXPECT_EQ(g.attributes[ATTR_CHALLENGE].data.size(), size);
    }
}

TEST(Faults, CloseAfterBytesOfTheGreeting)
{
    // afterBytes 3 sends only the first three bytes of the greeting and then closes.
    CTestServer server(
        WithFaults({{{"step", "greeting"}, {"action", "close"}, {"afterBytes", 3}}}));
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    size_t n = 0;
    EXPECT_TRUE(c.WaitClosed(3000, &n));
    EXPECT_EQ(n, 3u);
    // Closing our end too spares the server its wait for the peer.
    c.Close();
    ASSERT_TRUE(server.WaitForClose(1));
    // The log for connection 1 holds one sent packet. Its sent field records the 3 bytes that
    // left, not the packet's full length.
    auto out = server.SentPackets(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].sent, 3u);
}

TEST(Faults, StallAfterBytesKeepsTheConnectionOpen)
{
    // Stall sends two bytes and then holds the connection open without closing it.
    CTestServer server(
        WithFaults({{{"step", "greeting"}, {"action", "stall"}, {"afterBytes", 2}}}));
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    size_t n = 0;
    // A false result within 500 ms means the connection stayed open, and the two bytes are still
    // counted.
    EXPECT_FALSE(c.WaitClosed(500, &n));
    EXPECT_EQ(n, 2u);
    // The stall event confirms that the server reached the stall, so the silence is not just a
    // slow server.
    ASSERT_TRUE(server.WaitForEvent("stall"));
    c.Close();
    EXPECT_TRUE(server.WaitForClose(1));
}

TEST(Faults, StallAtAccept)
{
    // A stall at accept takes the connection but sends nothing, not even the greeting.
    CTestServer server(WithFaults({{{"step", "accept"}, {"action", "stall"}}}));
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    EXPECT_TRUE(c.Silent(500));
}

TEST(Faults, RawGreeting)
{
    // The raw action replaces the greeting with these bytes exactly as given.
    CTestServer server(
        WithFaults({{{"step", "greeting"}, {"action", "raw"}, {"bytes", "c0230004"}}}));
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    CPacket g;
    ASSERT_TRUE(c.Receive(g));
    // rawBytes equals the injected bytes, and the parsed packet has no attributes.
    EXPECT_EQ(c.rawBytes, FromHexForTest("c0230004"));
    EXPECT_TRUE(g.attributes.empty());
}

TEST(Faults, LoginAnswerWithAnEncryptionAttributeOfTwoBytesStaysPlain)
{
    // Sets attribute 10 (the encryption attribute, as the check below reads it) to two bytes in
    // the login answer, while the scenario's encryption 1 would otherwise start TLS.
    CTestServer server(
        WithFaults({{{"step", "loginAnswer"}, {"action", "modify"}, {"set", {{10, "0001"}}}}},
                   {{"encryption", 1}}));
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    CPacket answer;
    ASSERT_EQ(c.Login("u", "p", nullptr, &answer), PKT_LOGIN_OK);
    EXPECT_EQ(answer.attributes[ATTR_ENCRYPTION].data, FromHexForTest("0001"));
    std::vector<Bytes> r;
    // The call succeeds without StartTls, and the server records no TLS for connection 1.
    EXPECT_TRUE(c.Call(-16422, {}, r)) << c.error;
    EXPECT_FALSE(server.Tls(1).has_value());
}

TEST(Faults, AckWithoutAttribute3OrWithAnotherCode)
{
    // Two ack faults are selected by function name: GetAccountState loses attribute 3 and
    // GetAccountInfo gets code 195. The calls below use -16422 and -16423, which the server tests
    // show are these two functions.
    CTestServer server(WithFaults(
        {{{"step", "ack"}, {"function", "GetAccountState"}, {"action", "modify"}, {"remove", {3}}},
         {{"step", "ack"}, {"function", "GetAccountInfo"}, {"action", "modify"}, {"code", 195}}}));
    LoggedIn l(server);
    CPacket ack;
    ASSERT_TRUE(Begin(l.c, -16422, ack));
    EXPECT_EQ(ack.code, PKT_DATA);
    // Removing attribute 3 drops the function attribute, while the packet code stays PKT_DATA.
    EXPECT_FALSE(ack.HasAttribute(ATTR_FUNCTION));
    CPacket rest;
    // This result must be drained, so that the next Begin reads its own acknowledgement and not
    // this packet.
    ASSERT_TRUE(l.c.Receive(rest)); // the results still follow
    ASSERT_TRUE(Begin(l.c, -16423, ack));
    // The code 195 set by the fault is what is compared with PKT_LOGIN_FAILED here.
    EXPECT_EQ(ack.code, PKT_LOGIN_FAILED);
}

TEST(Faults, ValuesInsideTheAcknowledgement)
{
    // addValues appends the int 42 and the string "x" to the acknowledgement's value stream, and
    // the function attribute stays.
    CTestServer server(WithFaults(
        {{{"step", "ack"}, {"action", "modify"}, {"addValues", {42, {{"string", "x"}}}}}}));
    LoggedIn l(server);
    CPacket ack;
    ASSERT_TRUE(Begin(l.c, -16422, ack));
    EXPECT_TRUE(ack.HasAttribute(ATTR_FUNCTION));
    // One stream entry per added value. The first decodes as the big-endian 42.
    ASSERT_EQ(ack.stream.size(), 2u);
    EXPECT_EQ(BigEndian32(ack.stream[0].data), 42);
}

TEST(Faults, CloseAtTheSecondCallOfAFunction)
{
    // The call counter counts only calls to -16422, and the -16423 calls in between do not advance
    // it. The fourth call overall, the second to -16422, therefore meets the close.
    CTestServer server(
        WithFaults({{{"step", "ack"}, {"function", -16422}, {"call", 2}, {"action", "close"}}}));
    LoggedIn l(server);
    std::vector<Bytes> r;
    ASSERT_TRUE(l.c.Call(-16423, {}, r));
    ASSERT_TRUE(l.c.Call(-16422, {}, r));
    ASSERT_TRUE(l.c.Call(-16423, {}, r));
    EXPECT_FALSE(l.c.Call(-16422, {}, r));
    // The close arrives while the client waits for the acknowledgement, and it reports it as end
    // of stream.
    EXPECT_EQ(l.c.error, "end of stream");
}

TEST(Faults, ResultsSplitAtEveryValue)
{
    // Split sends each result value in its own packet and puts attribute 4 on the last one.
    CTestServer server(WithFaults({{{"step", "result"}, {"action", "split"}}}));
    LoggedIn l(server);
    std::vector<Bytes> r;
    int packets = 0;
    ASSERT_TRUE(l.c.Call(-16422, {}, r, &packets));
    // GetAccountState yields two values, so two packets arrive.
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(packets, 2);
    ASSERT_TRUE(l.c.Call(-16391, {0}, r, &packets)); // no values: one packet with attribute 4
    EXPECT_EQ(packets, 1);
    // Waiting for two call events makes sure both calls are logged before connection 1's sent
    // packets are read.
    ASSERT_TRUE(server.WaitForEvent("call", 2));
    auto out = server.SentPackets(1);
    // greeting, answer, ack, [v1], [v2 + end]
    ASSERT_GE(out.size(), 5u);
    // Indexes 3 and 4 follow the order in the comment above, after greeting 0, answer 1 and ack 2.
    EXPECT_EQ(out[3].Values().size(), 1u);
    EXPECT_FALSE(out[3].Has(ATTR_END));
    EXPECT_EQ(out[4].Values().size(), 1u);
    EXPECT_TRUE(out[4].Has(ATTR_END));
}

TEST(Faults, EmptyPacketWhereAResultIsDue)
{
    // With value 2, emptyPacket puts a data packet with no values in front of the second result
    // value. Three packets follow the ack: the first value, the empty packet, then the second
    // value with the end attribute.
    CTestServer server(WithFaults({{{"step", "result"},
                                    {"function", "GetAccountState"},
                                    {"action", "emptyPacket"},
                                    {"value", 2}}}));
    LoggedIn l(server);
    CPacket ack, p1, p2, p3;
    ASSERT_TRUE(Begin(l.c, -16422, ack));
    ASSERT_TRUE(l.c.Receive(p1));
    ASSERT_TRUE(l.c.Receive(p2));
    ASSERT_TRUE(l.c.Receive(p3));
    EXPECT_EQ(p1.stream.size(), 1u);
    EXPECT_FALSE(p1.HasAttribute(ATTR_END));
    EXPECT_EQ(p2.code, PKT_DATA);
    EXPECT_TRUE(p2.stream.empty());
    EXPECT_FALSE(p2.HasAttribute(ATTR_END));
    EXPECT_EQ(p3.stream.size(), 1u);
    EXPECT_TRUE(p3.HasAttribute(ATTR_END));
}

TEST(Faults, CloseInsteadOfTheThirdValueOfAccountInfo)
{
    CTestServer server(WithFaults(
        {{{"step", "result"}, {"function", "GetAccountInfo"}, {"value", 3}, {"action", "close"}}}));
    LoggedIn l(server);
    CPacket ack, p;
    ASSERT_TRUE(Begin(l.c, -16423, ack));
    ASSERT_TRUE(l.c.Receive(p));
    EXPECT_EQ(p.stream.size(), 2u);
    EXPECT_FALSE(p.HasAttribute(ATTR_END));
    EXPECT_TRUE(l.c.WaitClosed(3000));
}

TEST(Faults, CloseAfterBytesOfTheFirstResultPacket)
{
    // packet 1 picks the first result packet. afterBytes 10 sends ten bytes of it and then closes,
    // so WaitClosed counts 10.
    CTestServer server(WithFaults({{{"step", "result"},
                                    {"function", "GetAccountState"},
                                    {"packet", 1},
                                    {"afterBytes", 10},
                                    {"action", "close"}}}));
    LoggedIn l(server);
    CPacket ack;
    ASSERT_TRUE(Begin(l.c, -16422, ack));
    size_t n = 0;
    EXPECT_TRUE(l.c.WaitClosed(3000, &n));
    EXPECT_EQ(n, 10u);
}

TEST(Faults, MessageCountFarAboveTheMessagesSent)
{
    // Value indexes are 1-based, so value 2 is the message count, replaced by 1000000. Only the
    // two messages' values follow, 2 + 2×4 = 10 in all. Truncate with then endPacket sends them
    // without attribute 4 and follows with a packet that holds only that attribute.
    CTestServer server(WithFaults({{{"step", "result"},
                                    {"function", "GetMessages"},
                                    {"action", "replaceValue"},
                                    {"value", 2},
                                    {"replacement", 1000000}},
                                   {{"step", "result"},
                                    {"function", "GetMessages"},
                                    {"action", "truncate"},
                                    {"then", "endPacket"}}}));
    LoggedIn l(server);
    std::vector<Bytes> r;
    int packets = 0;
    ASSERT_TRUE(l.c.Call(-16424, {1}, r, &packets)) << l.c.error;
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(BigEndian32(r[1]), 1000000);
    EXPECT_EQ(packets, 2) << "the values, then a packet holding only attribute 4";
}

TEST(Faults, UnterminatedEntryListThenClose)
{
    // Value -1 drops the last value of GetAccountInfo and then closes. With this account's single
    // entry that leaves 10 values and no end attribute.
    CTestServer server(WithFaults({{{"step", "result"},
                                    {"function", "GetAccountInfo"},
                                    {"action", "truncate"},
                                    {"value", -1},
                                    {"then", "close"}}}));
    LoggedIn l(server);
    CPacket ack, p;
    ASSERT_TRUE(Begin(l.c, -16423, ack));
    ASSERT_TRUE(l.c.Receive(p));
    EXPECT_FALSE(p.HasAttribute(ATTR_END));
    // scale, marker, name, 1 id name amount 0, 0, 0 -- and no final marker 0
    EXPECT_EQ(p.stream.size(), 10u) << "the final marker 0 is missing";
    EXPECT_TRUE(l.c.WaitClosed(3000));
}

TEST(Faults, MalformedResultPackets)
{
    // Each malformed kind runs against a fresh server. The step and action are filled in per
    // iteration, so the list holds only what differs.
    for (json fault : {json{{"kind", "overrun"}}, json{{"kind", "trailing"}, {"trailing", 3}},
                       json{{"kind", "oversize"}}})
    {
        fault["step"] = "result";
        fault["action"] = "malformed";
        CTestServer server(WithFaults({fault}));
        LoggedIn l(server);
        std::vector<Bytes> r;
        EXPECT_FALSE(l.c.Call(-16422, {}, r)) << fault.dump();
        // Each kind must make the client's parse fail as a malformed packet, and the server log
        // must hold a line marked wellFormed false.
        EXPECT_EQ(l.c.error, "malformed packet") << fault.dump();
        ASSERT_TRUE(server.WaitFor(
            [](const auto& log)
            {
                for (const auto& line : log)
                    if (line.value("wellFormed", true) == false)
                        return true;
                return false;
            }))
            << fault.dump();
    }
}

TEST(Faults, CloseInsideTheTlsHandshake)
{
    // The close comes 10 bytes into the server's side of the handshake. Login succeeds before it,
    // so the failure shows up inside StartTls.
    CTestServer server(
        WithFaults({{{"step", "tlsHandshake"}, {"action", "close"}, {"afterBytes", 10}}},
                   {{"encryption", 1}}));
    CRawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_EQ(c.Login("u", "p"), PKT_LOGIN_OK);
    EXPECT_FALSE(c.StartTls(1));
    // Closing the client end lets the server finish the connection and log the close reason
    // checked below.
    c.Close();
    ASSERT_TRUE(server.WaitForClose(1));
    EXPECT_EQ(server.Events("close")[0]["reason"], "close at tlsHandshake fault after 10 bytes");
}

TEST(Faults, PerAccountFaults)
{
    // No global faults. The stall is attached to account "u" only, and a second account "v" is
    // added with none.
    json s = WithFaults(json::array());
    s["accounts"][0]["faults"] = {{{"step", "result"}, {"action", "stall"}}};
    s["accounts"].push_back({{"login", "v"}, {"password", "p"}});
    CTestServer server(s);
    {
        CRawClient c;
        ASSERT_TRUE(c.Connect(server.Port()));
        // Account "v" is served normally, call included, so the stall does not apply to every
        // account.
        ASSERT_EQ(c.Login("v", "p"), PKT_LOGIN_OK);
        std::vector<Bytes> r;
        EXPECT_TRUE(c.Call(-16422, {}, r));
    }
    // "u" logs in on a new connection. Its call gets the acknowledgement, then the result stalls
    // and nothing more arrives.
    LoggedIn l(server);
    CPacket ack;
    ASSERT_TRUE(Begin(l.c, -16422, ack));
    EXPECT_TRUE(l.c.Silent(500));
}
