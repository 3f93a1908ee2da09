// Login, transport and call framing against the test billing server over loopback.
#include "CAccountService.h"
#include "CSession.h"
#include "CTestServer.h"
#include "ProtocolErrors.h"

#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <chrono>

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

namespace
{
// Faults that stall must end quickly in tests.
const bool g_shortIdleLimit = (CConnection::SetIdleLimit(std::chrono::seconds(2)), true);

// Each string is 32 hex digits, which is 16 bytes.
const std::string CHALLENGE_HEX = "000102030405060708090a0b0c0d0e0f";
const std::string SALT_HEX = "f0e0d0c0b0a090807060504030201000";

// An odd final digit is ignored, and a non-hex pair makes std::stoi throw.
Bytes FromHex(const std::string& hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return b;
}

// MD5 over the salt followed by the password: the digest the login request is expected to carry.
Bytes Md5(const Bytes& salt, const std::string& password)
{
    Bytes digest(MD5_DIGEST_LENGTH);
    MD5_CTX c;
    MD5_Init(&c);
    MD5_Update(&c, salt.data(), salt.size());
    MD5_Update(&c, password.data(), password.size());
    MD5_Final(digest.data(), &c);
    return digest;
}

// The only account served; GetAccountState is expected to return its internet value 1 and balance
// 42.25.
json Account()
{
    return {{"login", "alice"}, {"password", "secret"}, {"internet", 1}, {"balance", 42.25}};
}

// update replaces whole top-level keys rather than merging, so a caller that passes greeting must
// repeat the challenge, as the salt test does.
json Scenario(json faults = json::array(), json top = json::object())
{
    json s = {{"greeting", {{"challenge", CHALLENGE_HEX}}},
              {"accounts", {Account()}},
              {"faults", faults}};
    s.update(top);
    return s;
}

// Runs the whole connect through CAccountService and returns its ACC_ result.
int Connect(CAccountService& service, const CTestServer& server,
            const std::string& password = "secret")
{
    service.SetServer("127.0.0.1", server.Port());
    service.SetCredentials("alice", password);
    service.SetClientVersion(CLIENT_VERSION);
    return service.Connect();
}

// Codes in the order the received packet's attributes container holds them.
std::vector<int> AttributeCodes(const CTestServer::Packet& p)
{
    std::vector<int> codes;
    for (const auto& a : p.attributes)
    {
        codes.push_back(a.first);
    }
    return codes;
}
} // namespace

TEST(Login, RequestCarriesDigestOverChallengeAndLogoutEnds)
{
    CTestServer server(Scenario());
    CSession session;
    ASSERT_EQ(session.Resolve("127.0.0.1", server.Port()), PERR_OK);
    session.SetCredentials("alice", "secret");
    // The scenario sets no encryption, so this request still leaves the connection without TLS.
    session.encryptionRequest = 2;
    ASSERT_EQ(session.Login(0), PERR_OK);
    EXPECT_EQ(session.connection.tlsMethod, TLS_METHOD_NONE);
    EXPECT_EQ(session.Logout(), PERR_OK);
    EXPECT_EQ(session.Logout(), PERR_INVAL); // not connected any more: nothing sent
    ASSERT_TRUE(server.WaitForClose(1));

    // What the server received on connection 1: the login request and the logout, nothing from the
    // refused second Logout.
    const auto in = server.ReceivedPackets(1);
    ASSERT_EQ(in.size(), 2u);
    const auto& login = in[0];
    EXPECT_EQ(login.code, PKT_LOGIN);
    EXPECT_EQ(login.version, PROTOCOL_VERSION);
    EXPECT_EQ(AttributeCodes(login), (std::vector<int>{2, 8, 9, 10}));
    EXPECT_EQ(login.String(ATTR_LOGIN), "alice");
    // With no separate salt in the greeting, the challenge goes back as the salt and the digest is
    // taken over it.
    EXPECT_EQ(*login.Attribute(ATTR_SALT), FromHex(CHALLENGE_HEX));
    EXPECT_EQ(*login.Attribute(ATTR_DIGEST), Md5(FromHex(CHALLENGE_HEX), "secret"));
    EXPECT_EQ(login.Int(ATTR_ENCRYPTION), 2);
    EXPECT_EQ(in[1].code, PKT_LOGOUT);
    EXPECT_EQ(AttributeCodes(in[1]), (std::vector<int>{4}));
    EXPECT_EQ(in[1].Int(ATTR_END), 6);
}

TEST(Login, SaltOfSixteenBytesReplacesTheChallenge)
{
    struct Case
    {
        const char* name;
        std::string saltHex;
        std::string expectedSaltHex;
    };
    // A 16-byte salt replaces the challenge in both the salt attribute and the digest; a 15-byte
    // salt is ignored and the challenge is used.
    for (const Case& c : {Case{"16-byte salt", SALT_HEX, SALT_HEX},
                          Case{"15-byte salt", SALT_HEX.substr(0, 30), CHALLENGE_HEX}})
    {
        SCOPED_TRACE(c.name);
        CTestServer server(Scenario(
            json::array(), {{"greeting", {{"challenge", CHALLENGE_HEX}, {"salt", c.saltHex}}}}));
        CSession session;
        session.Resolve("127.0.0.1", server.Port());
        session.SetCredentials("alice", "secret");
        // The server accepts only the digest over the salt it meant.
        const int r = session.Login(0);
        session.Logout();
        ASSERT_TRUE(server.WaitForClose(1));
        const auto login = server.ReceivedPackets(1).at(0);
        EXPECT_EQ(*login.Attribute(ATTR_SALT), FromHex(c.expectedSaltHex));
        EXPECT_EQ(*login.Attribute(ATTR_DIGEST), Md5(FromHex(c.expectedSaltHex), "secret"));
        // encryptionRequest is left unset in this test, and the request carries 0.
        EXPECT_EQ(login.Int(ATTR_ENCRYPTION), 0);
        // The login result is checked only where the client's digest is over the 16-byte salt the
        // server sent.
        if (c.saltHex.size() == 32)
        {
            EXPECT_EQ(r, PERR_OK);
        }
    }
}

TEST(Transport, ServerChosenEncryption)
{
    struct Case
    {
        json encryption;
        const char* transport;
        const char* protocol;
    };
    for (const Case& c :
         {Case{nullptr, "plain", ""}, Case{0, "plain", ""}, Case{1, "TLSv1 ADH-RC4-MD5", "TLSv1"},
          Case{2, "SSLv3 ADH-RC4-MD5", "SSLv3"}})
    {
        SCOPED_TRACE(c.transport);
        json top = json::object();
        // A null case stands for a scenario with no encryption value and is sent as the string
        // absent.
        top["encryption"] = c.encryption.is_null() ? json("absent") : c.encryption;
        CTestServer server(Scenario(json::array(), top));
        CAccountService service;
        ASSERT_EQ(Connect(service, server), ACC_CONNECTED);
        EXPECT_EQ(service.TransportName(), c.transport);
        // A call and the logout travel through the negotiated transport.
        ASSERT_EQ(service.GetAccountState(), ACC_DONE);
        EXPECT_EQ(service.internetState, 1);
        EXPECT_DOUBLE_EQ(service.balance, 42.25);
        service.Disconnect();
        ASSERT_TRUE(server.WaitForClose(1));

        // Empty when the server set up no TLS session on connection 1.
        const auto tls = server.Tls(1);
        const auto in = server.ReceivedPackets(1);
        ASSERT_EQ(in.size(), 3u);
        EXPECT_FALSE(in[0].tls); // the login always travels in the clear
        EXPECT_EQ(in[1].code, PKT_CALL);
        EXPECT_EQ(in[2].code, PKT_LOGOUT);
        // An empty protocol marks the plain cases, where no TLS session exists and the call
        // arrived unencrypted.
        if (std::string(c.protocol).empty())
        {
            EXPECT_FALSE(tls.has_value());
            EXPECT_FALSE(in[1].tls);
        }
        else
        {
            ASSERT_TRUE(tls.has_value());
            EXPECT_EQ(tls->protocol, c.protocol);
            EXPECT_EQ(tls->cipher, "ADH-RC4-MD5");
            EXPECT_TRUE(in[1].tls);
            EXPECT_TRUE(in[2].tls);
        }
    }
}

TEST(Connect, SettingsAndAddressFailures)
{
    // One service is reused for every case, so each case also checks that a failure left it
    // disconnected with no session before the next one starts.
    CAccountService service;
    struct Case
    {
        const char* name;
        std::string host;
        int32_t port;
        std::string login;
        std::string password;
        int expected;
    };
    // Port 1 on loopback refuses the connection.
    for (const Case& c :
         {Case{"no host", "", 11758, "a", "b", ACC_MISSING_SETTING},
          Case{"port 0", "127.0.0.1", 0, "a", "b", ACC_MISSING_SETTING},
          Case{"no login", "127.0.0.1", 11758, "", "b", ACC_MISSING_SETTING},
          Case{"no password", "127.0.0.1", 11758, "a", "", ACC_MISSING_SETTING},
          Case{"unresolvable", "no-such-host.invalid", 11758, "a", "b", ACC_UNRESOLVED},
          Case{"refused", "127.0.0.1", 1, "a", "b", ACC_CONNECT_FAILED}})
    {
        SCOPED_TRACE(c.name);
        service.SetServer(c.host, c.port);
        service.SetCredentials(c.login, c.password);
        EXPECT_EQ(service.Connect(), c.expected);
        EXPECT_FALSE(service.connected);
        EXPECT_EQ(service.session, nullptr);
    }
}

// Each login fault ends in the code the login gives, and Connect in 4.
TEST(Login, Faults)
{
    struct Case
    {
        const char* name;
        json fault;
        int loginResult;
        json top = json::object();
    };
    // Stalls end within the two-second idle limit set above and come back as PERR_BADMSG, like a
    // close. Extra bytes and an unknown encryption method give PERR_INVAL. A rejection or a broken
    // TLS handshake gives PERR_ACCES.
    const std::vector<Case> cases = {
        {"rejected", {{"step", "loginAnswer"}, {"action", "reject"}}, PERR_ACCES},
        {"greeting of another code",
         {{"step", "greeting"}, {"action", "modify"}, {"code", 193}},
         PERR_BADMSG},
        {"greeting of another version",
         {{"step", "greeting"}, {"action", "modify"}, {"version", 34}},
         PERR_BADMSG},
        {"challenge of 15 bytes",
         {{"step", "greeting"}, {"action", "modify"}, {"set", {{6, CHALLENGE_HEX.substr(0, 30)}}}},
         PERR_BADMSG},
        {"challenge of 17 bytes",
         {{"step", "greeting"}, {"action", "modify"}, {"set", {{6, CHALLENGE_HEX + "aa"}}}},
         PERR_BADMSG},
        {"no challenge",
         {{"step", "greeting"}, {"action", "modify"}, {"remove", {6}}},
         PERR_BADMSG},
        {"closed inside the greeting", {{"step", "greeting"}, {"afterBytes", 6}}, PERR_BADMSG},
        {"stalled before the greeting", {{"step", "greeting"}, {"action", "stall"}}, PERR_BADMSG},
        {"stalled inside the greeting",
         {{"step", "greeting"}, {"action", "stall"}, {"afterBytes", 3}},
         PERR_BADMSG},
        {"greeting with trailing bytes",
         {{"step", "greeting"}, {"action", "malformed"}, {"kind", "trailing"}, {"trailing", 2}},
         PERR_INVAL},
        {"closed inside the login answer's header",
         {{"step", "loginAnswer"}, {"afterBytes", 2}},
         PERR_BADMSG},
        {"stalled before the login answer",
         {{"step", "loginAnswer"}, {"action", "stall"}},
         PERR_BADMSG},
        {"unknown encryption method",
         {{"step", "loginAnswer"}, {"action", "modify"}, {"set", {{10, "00000003"}}}},
         PERR_INVAL},
        {"closed during the TLS handshake",
         {{"step", "tlsHandshake"}, {"afterBytes", 10}},
         PERR_ACCES,
         {{"encryption", 1}}},
        {"stalled during the TLS handshake",
         {{"step", "tlsHandshake"}, {"action", "stall"}},
         PERR_ACCES,
         {{"encryption", 2}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh server and runs twice: a bare CSession shows the exact login
        // result, then CAccountService must turn it into ACC_CONNECT_FAILED and drop its session.
        CTestServer server(Scenario(json::array({c.fault}), c.top));
        CSession session;
        session.Resolve("127.0.0.1", server.Port());
        session.SetCredentials("alice", "secret");
        session.encryptionRequest = 2;
        EXPECT_EQ(session.Login(0), c.loginResult);

        CAccountService service;
        EXPECT_EQ(Connect(service, server), ACC_CONNECT_FAILED);
        EXPECT_FALSE(service.connected);
        EXPECT_EQ(service.session, nullptr);
    }
}

TEST(Login, AnswerCutAfterItsHeaderSurfacesAtTheFirstCall)
{
    // Only the answer's code decides the login; the broken connection shows
    // when the first call begins.
    CTestServer server(
        Scenario(json::array({{{"step", "loginAnswer"}, {"afterBytes", 6}}}), {{"encryption", 0}}));
    // afterBytes 6 delivers the 4-byte header with the code and two more bytes, so Connect
    // succeeds while the rest of the answer never arrives.
    CAccountService service;
    ASSERT_EQ(Connect(service, server), ACC_CONNECTED);
    EXPECT_TRUE(service.session->connection.IsBroken());
    EXPECT_EQ(service.GetAccountState(), ACC_CALL_FAILED);
    EXPECT_FALSE(service.connected);
}

TEST(Login, WrongPasswordAndOddAnswersToTheEncryptionRequest)
{
    {
        CTestServer server(Scenario());
        CAccountService service;
        // The server rejects a digest taken over the wrong password, and Connect reports the
        // failure as ACC_CONNECT_FAILED.
        EXPECT_EQ(Connect(service, server, "wrong"), ACC_CONNECT_FAILED);
    }
    // Attribute 10 that is not a 4-byte integer leaves the session plain.
    CTestServer server(Scenario(
        json::array({{{"step", "loginAnswer"}, {"action", "modify"}, {"set", {{10, "0001"}}}}}),
        {{"encryption", 1}}));
    CAccountService service;
    // Despite the server offering encryption 1, Connect succeeds and the following call works
    // unencrypted.
    ASSERT_EQ(Connect(service, server), ACC_CONNECTED);
    EXPECT_EQ(service.TransportName(), "plain");
    EXPECT_EQ(service.GetAccountState(), ACC_DONE);
}

TEST(Call, WithoutArgumentsSendsOnlyTheCallRequest)
{
    CTestServer server(Scenario());
    CSession session;
    session.Resolve("127.0.0.1", server.Port());
    session.SetCredentials("alice", "secret");
    ASSERT_EQ(session.Login(0), PERR_OK);
    // BeginCall sends the request and takes the acknowledgement; the results are then read
    // straight from the connection in the server's order, internet state then balance.
    ASSERT_EQ(session.BeginCall(FN_GET_ACCOUNT_STATE), PERR_OK);
    EXPECT_EQ(session.connection.GetInt(), 1);
    double balance = 0;
    ASSERT_EQ(session.connection.GetDouble(balance), PERR_OK);
    EXPECT_EQ(session.EndCall(), PERR_OK); // attribute 4 already read: returns at once

    // Stopping early: EndCall drains the rest, and the next call starts clean.
    ASSERT_EQ(session.BeginCall(FN_GET_ACCOUNT_STATE), PERR_OK);
    EXPECT_EQ(session.EndCall(), PERR_OK);
    // PutInt only queues the argument; SendArguments sends it as a packet of its own after the
    // call request.
    ASSERT_EQ(session.BeginCall(FN_TOGGLE_INTERNET), PERR_OK);
    session.connection.PutInt(0);
    session.connection.SendArguments();
    EXPECT_EQ(session.EndCall(), PERR_OK);
    session.Logout();
    ASSERT_TRUE(server.WaitForClose(1));

    const auto in = server.ReceivedPackets(1);
    // Six packets: the login, three call requests, the argument packet and the logout.
    ASSERT_EQ(in.size(), 6u);
    // The two GetAccountState requests are byte-identical, and the toggle request differs only in
    // the last byte of the function value.
    EXPECT_EQ(in[1].raw, FromHex("c923000c03000008ffffbfda"));
    EXPECT_EQ(in[2].raw, FromHex("c923000c03000008ffffbfda"));
    EXPECT_EQ(in[3].raw, FromHex("c923000c03000008ffffbff9"));
    EXPECT_EQ(in[4].raw, FromHex("c823000c0500000800000000"));
    EXPECT_EQ(in[5].code, PKT_LOGOUT);
}

TEST(Call, ConnectionFoundBrokenWhenTheNextCallBegins)
{
    // The acknowledgement parses short but still holds attribute 3: the call
    // goes through, and the next one finds the connection broken.
    CTestServer server(Scenario(json::array(
        {{{"step", "ack"}, {"call", 1}, {"action", "malformed"}, {"kind", "trailing"}}})));
    CSession session;
    session.Resolve("127.0.0.1", server.Port());
    session.SetCredentials("alice", "secret");
    ASSERT_EQ(session.Login(0), PERR_OK);
    ASSERT_EQ(session.BeginCall(FN_GET_ACCOUNT_STATE), PERR_OK);
    // The short parse sets CONN_BAD_PACKET on the connection, yet BeginCall succeeds because
    // attribute 3 was kept.
    EXPECT_TRUE(session.connection.errorFlags & CONN_BAD_PACKET);
    EXPECT_EQ(session.EndCall(), PERR_BADMSG);
    // The flagged connection is closed when the next call begins, which returns PERR_PIPE and
    // resets socket to -1; once disconnected, BeginCall returns PERR_INVAL.
    EXPECT_EQ(session.BeginCall(FN_GET_ACCOUNT_STATE), PERR_PIPE);
    EXPECT_FALSE(session.connected);
    EXPECT_EQ(session.socket, -1);
    EXPECT_EQ(session.BeginCall(FN_GET_ACCOUNT_STATE), PERR_INVAL);
}

// Every call fault ends in result 7 with the service disconnected; the values
// read before the fault stay.
TEST(Call, FaultsEndTheSession)
{
    struct Case
    {
        const char* name;
        json fault;
    };
    // Per the case names, value numbers the results from 1: the integer, then the double, then
    // attribute 4 in the split test below; ack faults hit the acknowledgement before any value.
    const std::vector<Case> cases = {
        {"ack closed", {{"step", "ack"}, {"afterBytes", 2}}},
        {"ack stalled", {{"step", "ack"}, {"action", "stall"}}},
        {"ack of another code", {{"step", "ack"}, {"action", "modify"}, {"code", 195}}},
        {"ack without attribute 3", {{"step", "ack"}, {"action", "modify"}, {"remove", {3}}}},
        {"results closed", {{"step", "result"}, {"afterBytes", 9}}},
        {"results stalled", {{"step", "result"}, {"action", "stall"}, {"value", 2}}},
        {"attribute running past the end",
         {{"step", "result"}, {"action", "malformed"}, {"kind", "overrun"}}},
        {"trailing bytes",
         {{"step", "result"}, {"action", "malformed"}, {"kind", "trailing"}, {"trailing", 3}}},
        {"attribute area over 32768 bytes",
         {{"step", "result"}, {"action", "malformed"}, {"kind", "oversize"}}},
        {"packet without values where a result is due",
         {{"step", "result"}, {"action", "emptyPacket"}, {"value", 2}}},
        {"integer of 2 bytes",
         {{"step", "result"},
          {"action", "replaceValue"},
          {"value", 1},
          {"replacement", {{"hex", "0001"}}}}},
        {"double of 4 bytes",
         {{"step", "result"}, {"action", "replaceValue"}, {"value", 2}, {"replacement", 7}}},
        {"results end early", {{"step", "result"}, {"action", "truncate"}, {"value", 2}}},
        {"results closed after one value",
         {{"step", "result"}, {"action", "truncate"}, {"value", 2}, {"then", "close"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        // Limits each fault to the GetAccountState call.
        fault["function"] = "GetAccountState";
        CTestServer server(Scenario(json::array({fault})));
        CAccountService service;
        ASSERT_EQ(Connect(service, server), ACC_CONNECTED);
        // Sentinels that show which results were stored before the fault.
        service.internetState = -5;
        service.balance = -5;
        EXPECT_EQ(service.GetAccountState(), ACC_CALL_FAILED);
        EXPECT_FALSE(service.connected);
        EXPECT_EQ(service.session, nullptr);
        // After the failure the service stays disconnected, so a further call is refused without a
        // session.
        EXPECT_EQ(service.GetAccountState(), ACC_NOT_CONNECTED);
        // Only result faults at value 2 let the integer arrive: "results stalled" leaves
        // internetState 1, while "results closed" has no value and keeps -5. In no case is the
        // balance stored.
        const bool firstValueArrived = fault["step"] == "result" && fault.value("value", 0) == 2;
        EXPECT_EQ(service.internetState, firstValueArrived ? 1 : -5);
        EXPECT_EQ(service.balance, -5);
    }
}

TEST(Call, ResultsSplitOrPaddedAreReadAlike)
{
    struct Case
    {
        const char* name;
        json fault;
    };
    // The same results framed three ways must read alike; two calls in a row show that nothing is
    // left over for the next call.
    for (const Case& c :
         {Case{"split at every value", {{"step", "result"}, {"action", "split"}}},
          Case{"values inside the acknowledgement",
               {{"step", "ack"}, {"action", "modify"}, {"addValues", {99, 98}}}},
          Case{"attribute 4 in a packet of its own",
               {{"step", "result"}, {"action", "truncate"}, {"value", 3}, {"then", "endPacket"}}}})
    {
        SCOPED_TRACE(c.name);
        CTestServer server(Scenario(json::array({c.fault})));
        CAccountService service;
        ASSERT_EQ(Connect(service, server), ACC_CONNECTED);
        for (int i = 0; i < 2; ++i)
        {
            ASSERT_EQ(service.GetAccountState(), ACC_DONE);
            EXPECT_EQ(service.internetState, 1);
            EXPECT_DOUBLE_EQ(service.balance, 42.25);
        }
    }
}

// A login request is 56 bytes plus the login. Up to a login of 65479 bytes it
// fits one packet; from 65480 (to 65531, the most one attribute holds) it does
// not and is not sent at all: before, the greeting went back to the server.
TEST(Login, RequestTooLargeForOnePacketIsNotSent)
{
    // 56 + 65479 = 65535, the largest 16-bit length, while 65480 would need 65536.
    for (const size_t length : {size_t{65479}, size_t{65480}, size_t{65531}})
    {
        SCOPED_TRACE(length);
        CTestServer server(Scenario());
        CAccountService service;
        service.SetServer("127.0.0.1", server.Port());
        service.SetCredentials(std::string(length, 'a'), "secret");
        EXPECT_EQ(service.Connect(), ACC_CONNECT_FAILED);
        ASSERT_TRUE(server.WaitForClose(1));
        const auto in = server.ReceivedPackets(1);
        if (length == 65479)
        {
            ASSERT_EQ(in.size(), 1u);
            EXPECT_EQ(in[0].code, PKT_LOGIN);
            // The request is exactly 56 + 65479 bytes long.
            EXPECT_EQ(in[0].length, 65535);
        }
        else
        {
            // The streamed message, and with it in[0], is evaluated only when the expectation
            // fails, which is exactly when in holds a packet.
            EXPECT_TRUE(in.empty()) << "code " << in[0].code << ", " << in[0].length << " bytes";
        }
    }
}
