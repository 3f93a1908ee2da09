// Calls: the loop that reads call requests and arguments, the built-in
// answers of the five functions (or the scenario's own), and the result
// packets with the value-level faults applied.
#include "CSrvConnection.h"

#include "SrvWire.h"

#include <algorithm>
#include <mutex>

// Looks in the logged-in account's functions first and then in the scenario's. It returns nullptr
// when neither defines fn, which sends callers to the built-in behaviour. The pointer points into
// those maps.
const ScFunction* CSrvConnection::Custom(int32_t fn) const
{
    if (account != nullptr)
    {
        auto it = account->functions.find(fn);
        if (it != account->functions.end())
            return &it->second;
    }
    auto it = scenario.functions.find(fn);
    return it != scenario.functions.end() ? &it->second : nullptr;
}

// Decides whether CallLoop reads a second packet holding arguments. A custom function declares its
// own count. Of the built-ins, toggle, switch-off-on-exit and messages read one argument packet,
// even though toggle never uses it.
int CSrvConnection::ArgCount(int32_t fn) const
{
    if (const ScFunction* c = Custom(fn))
        return c->args;
    switch (fn)
    {
    case FN_TOGGLE_INTERNET:
    case FN_SET_SWITCH_OFF_ON_EXIT:
    case FN_GET_MESSAGES:
        return 1;
    default:
        return 0;
    }
}

// Decodes a 4-byte big-endian value, for example 00 00 01 2C gives 300. A missing argument, or one
// of any other size, reads as 0.
int32_t CSrvConnection::IntArg(const std::vector<Bytes>& args, size_t i)
{
    if (i >= args.size() || args[i].size() != 4)
        return 0;
    const Bytes& v = args[i];
    return static_cast<int32_t>((uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) |
                                (uint32_t{v[2]} << 8) | v[3]);
}

// Custom results are returned exactly as configured, with no state change and no log line.
// Built-in answers hold stateMutex throughout because the state lives on the server, keyed by
// login. The [] creates a default state the first time a login calls.
std::vector<Bytes> CSrvConnection::Results(int32_t fn, const std::vector<Bytes>& args)
{
    if (const ScFunction* c = Custom(fn))
        return c->results;
    std::vector<Bytes> out;
    auto put = [&out](Bytes b) { out.push_back(std::move(b)); };
    auto str = [&out](const std::string& s) { out.emplace_back(s.begin(), s.end()); };
    std::lock_guard<std::mutex> lock(server.stateMutex);
    CServer::AccountState& state = server.states[login];
    switch (fn)
    {
    case FN_GET_ACCOUNT_STATE:
        put(Int32Bytes(state.internet));
        put(DoubleBytes(account->balance));
        break;
    // Layout: the scale; then for each entry its marker and name; then for each of its lists,
    // items each led by an int 1, with the list closed by the entry's listEnd. A final 0 closes
    // the whole answer. One entry with one two-item list gives 1+2+8+1+1 = 13 values.
    case FN_GET_ACCOUNT_INFO:
        put(Int32Bytes(account->amountScale));
        for (const auto& e : account->entries)
        {
            put(Int32Bytes(e.marker));
            str(e.name);
            for (const auto& list : e.lists)
            {
                for (const auto& it : list)
                {
                    put(Int32Bytes(1));
                    put(Int32Bytes(it.id));
                    str(it.name);
                    put(Int64Bytes(it.amount));
                }
                put(Int32Bytes(e.listEnd));
            }
        }
        put(Int32Bytes(0));
        break;
    case FN_GET_MESSAGES:
    {
        // messageCalls counts this login's message calls, so a message is only offered from the
        // call numbered visibleFromCall onward. The mark is the number of the last chosen message
        // in account order, or from-1 when none qualify. Example: from 5 with no visible message
        // gives mark 4 and count 0.
        const int callNo = ++state.messageCalls;
        const int64_t from = int64_t{IntArg(args, 0)};
        std::vector<const ScMessage*> chosen;
        for (const auto& m : account->messages)
        {
            if (m.number >= from && m.visibleFromCall <= callNo)
                chosen.push_back(&m);
        }
        const int64_t mark = chosen.empty() ? from - 1 : chosen.back()->number;
        put(Int32Bytes(static_cast<int32_t>(mark)));
        put(Int32Bytes(static_cast<int32_t>(chosen.size())));
        for (const ScMessage* m : chosen)
        {
            put(Int32Bytes(m->time));
            put(Int32Bytes(m->extra));
            str(m->subject);
            str(m->body);
        }
        break;
    }
    case FN_TOGGLE_INTERNET:
        // Any nonzero value becomes 0, and 0 becomes 1. No values are returned, so SendResults
        // sends a single packet that carries only the end attribute.
        state.internet = state.internet != 0 ? 0 : 1;
        Log({{"event", "toggleInternet"}, {"login", login}, {"internet", state.internet}});
        break;
    case FN_SET_SWITCH_OFF_ON_EXIT:
        state.switchOffOnExit = IntArg(args, 0);
        Log({{"event", "switchOffOnExit"}, {"login", login}, {"value", state.switchOffOnExit}});
        break;
    default:
        // Answered with no values, which means just the ending packet.
        Log({{"event", "unknownFunction"}, {"function", fn}});
        break;
    }
    return out;
}

// Has no exit except an exception from reading or sending. Logout is only logged and reading goes
// on. Any other non-call packet, or a call without a function attribute, is logged and gets no
// reply.
void CSrvConnection::CallLoop()
{
    for (;;)
    {
        const Bytes raw = ReadPacket();
        CPacket p;
        p.Parse(raw.data(), raw.size());
        if (p.code == PKT_LOGOUT)
        {
            Log({{"event", "logout"}});
            continue;
        }
        int32_t fn = 0;
        if (p.code != PKT_CALL || p.GetInt(ATTR_FUNCTION, fn) != 0)
        {
            Log({{"event", "unexpected"}, {"code", p.code}});
            continue;
        }
        CallCtx ctx;
        ctx.function = fn;
        // Counters from 1: per connection here, and run-wide under the server mutex because other
        // connections share them. Match compares a fault's call and runCall selectors against
        // these.
        ctx.call = ++calls;
        ctx.callOfFunction = ++callsByFunction[fn];
        {
            std::lock_guard<std::mutex> lock(server.stateMutex);
            ctx.runCall = ++server.runCalls;
            ctx.runCallOfFunction = ++server.runCallsByFunction[fn];
        }
        CPacket ack;
        ack.code = PKT_DATA;
        ack.AddInt(ATTR_FUNCTION, fn);
        // The ack goes out before the arguments are read, so Ack faults can delay, alter or end
        // the connection ahead of the argument packet.
        SendStep(Step::Ack, ack, Match(Step::Ack, &ctx), 0);

        std::vector<Bytes> args;
        if (ArgCount(fn) > 0)
        {
            const Bytes rawArgs = ReadPacket();
            CPacket a;
            a.Parse(rawArgs.data(), rawArgs.size());
            // A non-data argument packet is only logged. Its stream values are still taken as the
            // arguments.
            if (a.code != PKT_DATA)
            {
                Log({{"event", "unexpected"}, {"code", a.code}, {"expected", "arguments"}});
            }
            // Every value in the stream is kept, whatever ArgCount says. The count only decides
            // whether a packet is read at all.
            for (const auto& v : a.stream)
                args.push_back(v.data);
        }
        ojson argList = ojson::array();
        for (const auto& v : args)
            argList.push_back(ValueJson(v));
        Log({{"event", "call"},
             {"function", fn},
             {"name", FunctionName(fn)},
             {"call", ctx.call},
             {"callOfFunction", ctx.callOfFunction},
             {"runCall", ctx.runCall},
             {"args", argList}});
        SendResults(ctx, Results(fn, args));
    }
}

// Value-level faults rewrite the list first. The values are then grouped into packets, and each
// packet passes through SendStep with its 1-based number.
void CSrvConnection::SendResults(const CallCtx& ctx, std::vector<Bytes> values)
{
    const auto faults = Match(Step::Result, &ctx);
    bool split = false;
    std::string then = "end";
    std::map<size_t, int> empties; // before value index (0-based) -> number of empty packets
    // Value numbers count from 1; negative ones from the end (-1 = the last value).
    const long count = static_cast<long>(values.size());
    // Example with 5 values: 2 gives 2, -1 gives 5, -5 gives 1, and 0 gives 0, which falls outside
    // every range check.
    auto number = [count](const Fault* f) -> long
    { return *f->value < 0 ? count + 1 + *f->value : *f->value; };
    // Replacements run before any truncation. The bound here is the original count, so once values
    // has been shortened an index could reach past its end.
    for (const Fault* f : faults)
    {
        if (f->action == Action::ReplaceValue && number(f) >= 1 && number(f) <= count)
            values[static_cast<size_t>(number(f)) - 1] = f->bytes;
    }
    for (const Fault* f : faults)
    {
        switch (f->action)
        {
        case Action::Split:
            split = true;
            break;
        case Action::Truncate:
        case Action::Close:
        case Action::Stall:
            // With no value, Close and Stall do nothing here. SendStep later applies them to the
            // packet, because it only skips faults that have a value.
            if (!f->value)
            {
                if (f->action == Action::Truncate)
                    then = f->then; // nothing dropped, only the ending
                break;
            }
            // Keeps the values before the numbered one. Of 5 values, 3 keeps 2 and -1 keeps 4. A
            // number past an earlier cut removes nothing but still sets the ending, and the last
            // such fault decides it.
            if (number(f) >= 1 && number(f) <= static_cast<long>(values.size()))
                values.resize(static_cast<size_t>(number(f)) - 1);
            then = f->action == Action::Truncate ? f->then
                                                 : (f->action == Action::Close ? "close" : "stall");
            break;
        case Action::EmptyPacket:
            // The position is clamped into 0..count, so a number that is too high lands before the
            // end and one that is too low lands at the start. Example: with 3 values, 10 lands at
            // index 3.
            empties[static_cast<size_t>(std::clamp(number(f) - 1, 0L, count))]++;
            break;
        case Action::Delay:
            // A Delay with a value sleeps once here, before any packet. One without a value is
            // handled per packet by SendStep.
            if (f->value)
                Sleep(f->ms);
            break;
        default:
            break;
        }
    }

    // One result packet: the values it carries, whether it is an injected empty packet, and
    // whether it carries the end attribute.
    struct Group
    {
        std::vector<const Bytes*> values;
        bool empty = false;
        bool end = false;
    };
    std::vector<Group> groups;
    Group current;
    auto flush = [&]()
    {
        if (!current.values.empty())
            groups.push_back(current);
        current = Group{};
    };
    // Runs to size inclusive so that empties due after the last value are placed. At size,
    // lower_bound collects every key from size on, including positions removed by a truncation.
    for (size_t i = 0; i <= values.size(); ++i)
    {
        // Empty packets due here (at the end: also those due after truncated values).
        auto e = empties.find(i);
        auto last = e == empties.end() ? e : std::next(e);
        if (i == values.size())
        {
            e = empties.lower_bound(i);
            last = empties.end();
        }
        for (; e != last; ++e)
        {
            // Flushing first puts the pending values in their own packet, ahead of the empty ones.
            flush();
            for (int k = 0; k < e->second; ++k)
                groups.push_back(Group{{}, true, false});
        }
        if (i == values.size())
            break;
        current.values.push_back(&values[i]);
        if (split)
            flush();
    }
    flush();
    // With no values and no empties, one packet still goes out to carry the ending. This does not
    // happen when the connection is to be closed or stalled.
    if (!split && groups.empty() && then != "close" && then != "stall")
        groups.push_back(Group{});
    // The end attribute rides on the last value packet. If that packet is an injected empty one,
    // or there is none, a separate end packet follows so empty packets stay empty. Any other
    // ending name sends no end attribute.
    if (then == "end")
    {
        if (!groups.empty() && !groups.back().empty)
            groups.back().end = true;
        else
            groups.push_back(Group{{}, false, true});
    }
    else if (then == "endPacket")
    {
        groups.push_back(Group{{}, false, true});
    }

    int k = 0;
    for (const auto& g : groups)
    {
        CPacket r;
        r.code = PKT_DATA;
        if (g.end)
            r.AddInt(ATTR_END, 0);
        for (const Bytes* v : g.values)
            r.AddBytes(ATTR_DATA, v->data(), v->size());
        // Numbering from 1 lets a packet selector on a Result fault pick one packet.
        SendStep(Step::Result, r, faults, ++k);
    }
    // The connection is ended only after the kept packets have gone out, so the client receives a
    // partial answer.
    if (then == "close")
        CloseNow("close after the truncated results of call " + std::to_string(ctx.call));
    if (then == "stall")
        StallNow("stall after the truncated results of call " + std::to_string(ctx.call));
}
