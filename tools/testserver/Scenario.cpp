/*
 * Turns a JSON scenario into the Scenario structure used by the test server, failing with a
 * "scenario: " runtime_error on any bad entry. LoadScenarioFile reads and parses the file with
 * comments allowed, and LoadScenario walks the top-level keys, calling per-kind parsers for
 * accounts, functions, faults and HTTP entries. Faults declared inside an account go into the same
 * shared fault list as the global ones, tagged with that account's login. Typed values become
 * big-endian byte strings via ValueFromJson, which the parsers share.
 */
#include "Scenario.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

using nlohmann::json;

std::string FunctionName(int32_t code)
{
    // Reverse of the name lookup in FunctionCode; only these five codes have names.
    switch (code)
    {
    case FN_TOGGLE_INTERNET:
        return "ToggleInternet";
    case FN_GET_ACCOUNT_STATE:
        return "GetAccountState";
    case FN_GET_ACCOUNT_INFO:
        return "GetAccountInfo";
    case FN_GET_MESSAGES:
        return "GetMessages";
    case FN_SET_SWITCH_OFF_ON_EXIT:
        return "SetSwitchOffOnExit";
    default:
        return "";
    }
}

Bytes Int32Bytes(int32_t v)
{
    // Big-endian through the unsigned form: 1 gives 00 00 00 01 and -1 gives ff ff ff ff.
    const auto u = static_cast<uint32_t>(v);
    return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
}

Bytes Int64Bytes(int64_t v)
{
    const auto u = static_cast<uint64_t>(v);
    Bytes out(8);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
    return out;
}

Bytes DoubleBytes(double v)
{
    // Sends the IEEE-754 bit pattern big-endian: 1.0 gives 3f f0 followed by six zero bytes.
    return Int64Bytes(std::bit_cast<int64_t>(v));
}

namespace
{
[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error("scenario: " + what);
}

int32_t FunctionCode(const json& j)
{
    // Integers are taken as the code itself; strings are tried as a known name first, then as a
    // decimal number.
    if (j.is_number_integer())
        return j.get<int32_t>();
    if (j.is_string())
    {
        const std::string s = j.get<std::string>();
        for (int32_t c : {FN_TOGGLE_INTERNET, FN_GET_ACCOUNT_STATE, FN_GET_ACCOUNT_INFO,
                          FN_GET_MESSAGES, FN_SET_SWITCH_OFF_ON_EXIT})
        {
            if (FunctionName(c) == s)
                return c;
        }
        try
        {
            size_t used = 0;
            // The whole string must be consumed: "-16424" yields -16424, while "12x" stops at used
            // 2 and falls through to Fail.
            const long v = std::stol(s, &used);
            if (used == s.size())
                return static_cast<int32_t>(v);
        }
        catch (const std::exception&)
        {
        }
    }
    Fail("unknown function " + j.dump());
}

std::optional<int32_t> Encryption(const json& j)
{
    // A JSON null, "none" and "absent" all mean the encryption attribute is left out.
    if (j.is_null())
        return std::nullopt;
    if (j.is_string())
    {
        const std::string s = j.get<std::string>();
        if (s == "none" || s == "absent")
            return std::nullopt;
        if (s == "tls1" || s == "TLSv1")
            return 1;
        if (s == "ssl3" || s == "SSLv3")
            return 2;
        Fail("unknown encryption " + j.dump());
    }
    // Any other type goes through get<int32_t>; a non-number throws a JSON exception that
    // LoadScenario rewraps.
    return j.get<int32_t>();
}

Bytes BytesOf(const json& j, const char* what)
{
    // Only hex text is accepted here, unlike ValueFromJson where a bare string means its raw
    // characters.
    if (j.is_string())
        return FromHex(j.get<std::string>());
    Fail(std::string(what) + " must be a hex string");
}

Step StepOf(const std::string& s)
{
    if (s == "accept")
        return Step::Accept;
    if (s == "greeting")
        return Step::Greeting;
    // Each step accepts a short and a long spelling; StepName in SrvWire gives the long ones back
    // for the log.
    if (s == "login" || s == "loginAnswer")
        return Step::LoginAnswer;
    if (s == "tls" || s == "tlsHandshake")
        return Step::TlsHandshake;
    if (s == "ack")
        return Step::Ack;
    if (s == "result" || s == "results")
        return Step::Result;
    Fail("unknown step \"" + s + "\"");
}

Action ActionOf(const std::string& s)
{
    if (s == "close")
        return Action::Close;
    if (s == "stall")
        return Action::Stall;
    if (s == "delay")
        return Action::Delay;
    if (s == "reject")
        return Action::Reject;
    if (s == "modify")
        return Action::Modify;
    if (s == "malformed")
        return Action::Malformed;
    if (s == "raw")
        return Action::Raw;
    if (s == "split")
        return Action::Split;
    if (s == "replaceValue")
        return Action::ReplaceValue;
    if (s == "truncate")
        return Action::Truncate;
    if (s == "emptyPacket")
        return Action::EmptyPacket;
    Fail("unknown action \"" + s + "\"");
}

AttrSpec AttrOf(const json& j)
{
    AttrSpec a;
    // The pair form [code, value] reads a string value as hex, so ["5", ...] is not text; [5,
    // "0a0b"] gives code 5 and bytes 0a 0b.
    if (j.is_array() && j.size() == 2)
    {
        a.code = j[0].get<uint8_t>();
        a.data = j[1].is_string() ? FromHex(j[1].get<std::string>()) : ValueFromJson(j[1]);
        return a;
    }
    if (!j.is_object() || !j.contains("code"))
        Fail("attribute needs a code: " + j.dump());
    a.code = j["code"].get<uint8_t>();
    // The object form drops "code" and hands the rest to ValueFromJson: {"code":5,"int":7} gives
    // code 5 and data 00 00 00 07.
    json v = j;
    v.erase("code");
    a.data = ValueFromJson(v);
    return a;
}

Fault FaultOf(const json& j, const std::optional<std::string>& account)
{
    if (!j.is_object())
        Fail("a fault must be an object: " + j.dump());
    Fault f;
    // The fault is kept as written so log lines can show it.
    f.source = j;
    if (!j.contains("step"))
        Fail("fault without step: " + j.dump());
    f.step = StepOf(j["step"].get<std::string>());
    // With no "action" the fault closes the connection.
    f.action = ActionOf(j.value("action", std::string("close")));
    // A fault listed under an account is preset to that login; an explicit "account" key below
    // replaces it.
    f.account = account;
    if (j.contains("connection"))
        f.connection = j["connection"].get<int>();
    if (j.contains("account"))
        f.account = j["account"].get<std::string>();
    if (j.contains("function"))
        f.function = FunctionCode(j["function"]);
    if (j.contains("call"))
        f.call = j["call"].get<int>();
    if (j.contains("runCall"))
        f.runCall = j["runCall"].get<int>();
    if (j.contains("packet"))
        f.packet = j["packet"].get<int>();
    if (j.contains("value"))
        f.value = j["value"].get<int>();
    if (j.contains("times"))
        f.times = j["times"].get<int>();
    if (j.contains("afterBytes"))
        f.afterBytes = j["afterBytes"].get<size_t>();
    if (j.contains("code"))
        f.code = j["code"].get<int>();
    if (j.contains("version"))
        f.version = j["version"].get<int>();
    if (j.contains("length"))
        f.length = j["length"].get<int>();
    if (j.contains("remove"))
    {
        for (const auto& c : j["remove"])
            f.remove.push_back(c.get<uint8_t>());
    }
    if (j.contains("set"))
    {
        for (const auto& a : j["set"])
            f.set.push_back(AttrOf(a));
    }
    if (j.contains("addValues"))
    {
        for (const auto& v : j["addValues"])
            f.addValues.push_back(ValueFromJson(v));
    }
    f.kind = j.value("kind", std::string());
    f.trailing = j.value("trailing", 1);
    // The JSON key is "by", stored as overrunBy, default 4.
    f.overrunBy = j.value("by", 4);
    if (j.contains("bytes"))
        f.bytes = BytesOf(j["bytes"], "bytes");
    // "replacement" is read after "bytes" and also writes f.bytes, so it wins when both are
    // present.
    if (j.contains("replacement"))
        f.bytes = ValueFromJson(j["replacement"]);
    f.then = j.value("then", std::string("end"));
    f.ms = j.value("ms", 0);

    // Checks run after all fields are read so every message can show the full fault; each needed
    // parameter is checked against its action.
    if (f.action == Action::Malformed && f.kind != "overrun" && f.kind != "trailing" &&
        f.kind != "oversize")
        Fail("malformed needs kind overrun, trailing or oversize: " + j.dump());
    if (f.action == Action::Malformed && f.kind == "trailing" && (f.trailing < 1 || f.trailing > 3))
        Fail("trailing must be 1 to 3: " + j.dump());
    if ((f.action == Action::ReplaceValue || f.action == Action::EmptyPacket) && !f.value)
        Fail("this action needs \"value\": " + j.dump());
    if (f.action == Action::ReplaceValue && !j.contains("replacement"))
        Fail("replaceValue needs \"replacement\": " + j.dump());
    if (f.action == Action::Raw && !j.contains("bytes"))
        Fail("raw needs \"bytes\": " + j.dump());
    if (f.then != "end" && f.then != "endPacket" && f.then != "close" && f.then != "stall")
        Fail("then must be end, endPacket, close or stall: " + j.dump());
    return f;
}

void FaultsOf(const json& j, const std::optional<std::string>& account, std::vector<Fault>& out)
{
    // A single object is accepted as a one-fault list.
    if (j.is_object())
    {
        out.push_back(FaultOf(j, account));
        return;
    }
    if (!j.is_array())
        Fail("faults must be a list");
    for (const auto& f : j)
        out.push_back(FaultOf(f, account));
}

std::map<int32_t, ScFunction> FunctionsOf(const json& j)
{
    std::map<int32_t, ScFunction> out;
    for (const auto& [key, value] : j.items())
    {
        // "args" defaults to 0 and "results" to none, giving a function that answers with no
        // values.
        ScFunction f;
        f.args = value.value("args", 0);
        if (value.contains("results"))
        {
            for (const auto& r : value["results"])
                f.results.push_back(ValueFromJson(r));
        }
        // Keys may be names or numeric strings; two keys for the same code keep the one later in
        // key order, since the object iterates sorted: "GetMessages" beats "-16424".
        out[FunctionCode(json(key))] = std::move(f);
    }
    return out;
}

ScItem ItemOf(const json& j)
{
    ScItem it;
    // The triple form is [id, name, amount]; objects fall back to 0, "" and 0 for missing keys.
    if (j.is_array() && j.size() == 3)
    {
        it.id = j[0].get<int32_t>();
        it.name = j[1].get<std::string>();
        it.amount = j[2].get<int64_t>();
        return it;
    }
    it.id = j.value("id", 0);
    it.name = j.value("name", std::string());
    it.amount = j.value("amount", int64_t{0});
    return it;
}

ScAccount AccountOf(const json& j, std::vector<Fault>& faults)
{
    ScAccount a;
    // The login is required because it selects the account and tags its faults.
    if (!j.contains("login"))
        Fail("account without login: " + j.dump());
    a.login = j["login"].get<std::string>();
    a.password = j.value("password", std::string());
    if (j.contains("encryption"))
    {
        // The key's presence alone sets hasEncryption, so "encryption": "none" on an account
        // forces the attribute out even when the global setting has one.
        a.hasEncryption = true;
        a.encryption = Encryption(j["encryption"]);
    }
    if (j.contains("internet"))
    {
        const auto& v = j["internet"];
        // Booleans map to 1 and 0; other values must be integers.
        a.internet = v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<int32_t>();
    }
    a.balance = j.value("balance", 0.0);
    a.amountScale = j.value("amountScale", 100);
    if (j.contains("entries"))
    {
        for (const auto& e : j["entries"])
        {
            ScEntry entry;
            entry.name = e.value("name", std::string());
            entry.marker = e.value("marker", 1);
            entry.listEnd = e.value("listEnd", 0);
            // Item lists come from the keys "first", "second" and "third", in that order; missing
            // ones stay empty.
            const char* names[3] = {"first", "second", "third"};
            for (int i = 0; i < 3; ++i)
            {
                if (!e.contains(names[i]))
                    continue;
                for (const auto& it : e[names[i]])
                    entry.lists[i].push_back(ItemOf(it));
            }
            a.entries.push_back(std::move(entry));
        }
    }
    if (j.contains("messages"))
    {
        // Unnumbered messages continue from the previous number: none, none, 10, none give 1, 2,
        // 10, 11.
        int64_t next = 1;
        for (const auto& m : j["messages"])
        {
            ScMessage msg;
            msg.number = m.value("number", next);
            next = msg.number + 1;
            msg.time = m.value("time", 0);
            msg.extra = m.value("extra", 0);
            msg.subject = m.value("subject", std::string());
            msg.body = m.value("body", std::string());
            msg.visibleFromCall = m.value("visibleFromCall", 1);
            a.messages.push_back(std::move(msg));
        }
    }
    if (j.contains("functions"))
        a.functions = FunctionsOf(j["functions"]);
    // Account faults are appended to the shared list, so they come before the global faults that
    // LoadScenario adds later.
    if (j.contains("faults"))
        FaultsOf(j["faults"], a.login, faults);
    return a;
}

HttpFault HttpFaultOf(const json& j)
{
    HttpFault f;
    f.source = j;
    f.path = j.value("path", std::string());
    f.prefix = j.value("prefix", std::string());
    f.mode = j.value("mode", std::string("status"));
    // "404" and "500" are shorthand for mode status with that code; an explicit "status" below
    // still overrides, so {"mode":"500","status":503} gives 503.
    if (f.mode == "404" || f.mode == "500")
    {
        f.status = std::stoi(f.mode);
        f.mode = "status";
    }
    f.status = j.value("status", f.status);
    f.location = j.value("location", std::string());
    if (j.contains("declared"))
        f.declared = j["declared"].get<size_t>();
    f.sendBytes = j.value("sendBytes", size_t{0});
    // Defaults: chunked transfer, 1024-byte pieces and 100 ms between them.
    f.chunked = j.value("chunked", true);
    f.chunk = j.value("chunk", size_t{1024});
    f.delayMs = j.value("delayMs", 100);
    if (j.contains("times"))
        f.times = j["times"].get<int>();
    if (f.mode != "status" && f.mode != "truncate" && f.mode != "nolength" && f.mode != "slow")
        Fail("http fault mode must be status, 404, 500, truncate, nolength or slow: " + j.dump());
    // A zero piece size is refused up front.
    if (f.chunk == 0)
        Fail("http chunk must be positive");
    return f;
}
} // namespace

bool ClaimFiring(std::atomic<int>& fired, const std::optional<int>& times)
{
    // Unlimited faults only count their firings and always fire.
    if (!times)
    {
        fired.fetch_add(1);
        return true;
    }
    // compare_exchange_weak reloads cur on failure, spurious ones included, so the loop retries
    // until it claims a slot or sees the limit: with times 2 the third caller finds cur 2 and gets
    // false without incrementing; times 0 or less never fires.
    int cur = fired.load();
    while (cur < *times)
    {
        if (fired.compare_exchange_weak(cur, cur + 1))
            return true;
    }
    return false;
}

Bytes ValueFromJson(const json& v)
{
    // Bare numbers are typed by JSON kind: 7 is an int32, 7.0 a double.
    if (v.is_number_integer())
        return Int32Bytes(v.get<int32_t>());
    if (v.is_number_float())
        return DoubleBytes(v.get<double>());
    if (v.is_string())
    {
        const auto s = v.get<std::string>();
        return Bytes(s.begin(), s.end());
    }
    if (!v.is_object())
        Fail("bad value " + v.dump());
    // Keys are tried in this order and the first one present wins, so {"int":1,"hex":"ff"} gives
    // 00 00 00 01.
    if (v.contains("int"))
        return Int32Bytes(v["int"].get<int32_t>());
    if (v.contains("int64"))
        return Int64Bytes(v["int64"].get<int64_t>());
    if (v.contains("double"))
        return DoubleBytes(v["double"].get<double>());
    if (v.contains("string"))
    {
        const auto s = v["string"].get<std::string>();
        return Bytes(s.begin(), s.end());
    }
    if (v.contains("hex"))
        return FromHex(v["hex"].get<std::string>());
    // {"size":3,"fill":255} gives ff ff ff; fill defaults to zero bytes.
    if (v.contains("size"))
        return Bytes(v["size"].get<size_t>(), v.value("fill", uint8_t{0}));
    Fail("bad value " + v.dump());
}

Scenario LoadScenario(const json& j)
{
    if (!j.is_object())
        Fail("the scenario must be a JSON object");
    Scenario s;
    try
    {
        if (j.contains("greeting"))
        {
            const auto& g = j["greeting"];
            if (g.contains("salt"))
            {
                // A boolean salt only turns the salt on or off; any other value must be hex and
                // also turns it on.
                if (g["salt"].is_boolean())
                {
                    s.greetingSalt = g["salt"].get<bool>();
                }
                else
                {
                    s.greetingSalt = true;
                    s.salt = BytesOf(g["salt"], "salt");
                }
            }
            if (g.contains("challenge"))
                s.challenge = BytesOf(g["challenge"], "challenge");
        }
        if (j.contains("encryption"))
            s.encryption = Encryption(j["encryption"]);
        if (j.contains("functions"))
            s.functions = FunctionsOf(j["functions"]);
        // Accounts are read before the top-level faults, which fixes their order in s.faults.
        if (j.contains("accounts"))
        {
            for (const auto& a : j["accounts"])
                s.accounts.push_back(AccountOf(a, s.faults));
        }
        if (j.contains("faults"))
            FaultsOf(j["faults"], std::nullopt, s.faults);
        if (j.contains("http"))
        {
            const auto& h = j["http"];
            if (h.contains("faults"))
            {
                const auto& fs = h["faults"];
                if (fs.is_object())
                    s.httpFaults.push_back(HttpFaultOf(fs));
                else
                    for (const auto& f : fs)
                        s.httpFaults.push_back(HttpFaultOf(f));
            }
            if (h.contains("files"))
            {
                for (const auto& [path, file] : h["files"].items())
                {
                    HttpFile hf;
                    // A string file is served as its raw text with an empty content type; other
                    // values go through ValueFromJson and may name a contentType.
                    if (file.is_string())
                    {
                        const auto t = file.get<std::string>();
                        hf.content.assign(t.begin(), t.end());
                    }
                    else
                    {
                        hf.content = ValueFromJson(file);
                        hf.contentType = file.value("contentType", std::string());
                    }
                    // Paths gain a leading "/": "a.txt" is stored as "/a.txt" and "" as "/"; keys
                    // "x" and "/x" then collide, and "x", iterated later, wins.
                    s.httpFiles[path.empty() || path[0] != '/' ? "/" + path : path] = std::move(hf);
                }
            }
        }
    }
    catch (const nlohmann::json::exception& e)
    {
        Fail(e.what());
    }
    catch (const std::invalid_argument& e)
    {
        Fail(e.what());
    }
    return s;
}

Scenario LoadScenarioFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open scenario file " + path);
    std::stringstream text;
    text << in.rdbuf();
    json j;
    try
    {
        // The last argument enables comments in the scenario file; parse errors name the file.
        j = json::parse(text.str(), nullptr, true, true);
    }
    catch (const nlohmann::json::exception& e)
    {
        throw std::runtime_error("scenario " + path + ": " + e.what());
    }
    return LoadScenario(j);
}
