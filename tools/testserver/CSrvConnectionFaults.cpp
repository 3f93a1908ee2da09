// Faults: which of the scenario's faults fire at a step, and what they do to
// the step's packet. A new fault action goes here (and into Scenario.cpp).
#include "CSrvConnection.h"

#include "SrvWire.h"

#include <algorithm>

// Returns every fault for this step whose selectors all match, with an absent selector matching
// anything. Call and runCall use the per-function counters when the fault names a function.
// Example: function 3 with call 2 fires on the second call of function 3 even if it is call 10
// overall. Steps without a call never match function or call selectors, and account faults never
// match before login. ClaimFiring comes last, so a firing is spent only when everything else
// matched.
std::vector<const Fault*> CSrvConnection::Match(Step step, const CallCtx* call)
{
    std::vector<const Fault*> out;
    for (const auto& f : scenario.faults)
    {
        if (f.step != step)
            continue;
        if (f.connection && *f.connection != id)
            continue;
        if (f.account && (login.empty() || *f.account != login))
            continue;
        if (f.function && (call == nullptr || call->function != *f.function))
            continue;
        if (f.call &&
            (call == nullptr || *f.call != (f.function ? call->callOfFunction : call->call)))
            continue;
        if (f.runCall && (call == nullptr ||
                          *f.runCall != (f.function ? call->runCallOfFunction : call->runCall)))
            continue;
        if (!ClaimFiring(*f.fired, f.times))
            continue;
        ojson line = {{"event", "fault"}, {"step", StepName(step)}};
        if (call != nullptr)
            line["function"] = call->function;
        line["fault"] = ojson::parse(f.source.dump());
        Log(line);
        out.push_back(&f);
    }
    return out;
}

// Sends one packet of a step with the packet-level faults applied; returns the bytes
// as sent. packetNo selects among result packets (0 for other steps). Throws Ended.
Bytes CSrvConnection::SendStep(Step step, CPacket& pkt, const std::vector<const Fault*>& faults,
                               int packetNo)
{
    const Fault* ending = nullptr;
    const Fault* raw = nullptr;
    std::vector<const Fault*> malformed;
    std::optional<int> version;
    std::optional<int> length;
    bool faulted = false;
    // Result packets skip value-level faults and apply the rest only to the packet numbered by the
    // fault, which defaults to the first. Other steps pass 0, so every fault applies.
    for (const Fault* f : faults)
    {
        if (packetNo > 0)
        {
            if (f->value)
                continue; // value-level, handled by SendResults
            if (f->packet.value_or(1) != packetNo)
                continue;
        }
        switch (f->action)
        {
        case Action::Delay:
            Sleep(f->ms);
            break;
        // Version and length are kept and patched into the bytes after serialising. Removing the
        // data attribute also empties the value stream and resets its cursor.
        case Action::Modify:
            faulted = true;
            if (f->code)
                pkt.code = static_cast<uint8_t>(*f->code);
            if (f->version)
                version = f->version;
            if (f->length)
                length = f->length;
            for (uint8_t c : f->remove)
            {
                if (c == ATTR_DATA)
                {
                    pkt.stream.clear();
                    pkt.cursor = 0;
                }
                pkt.attributes.erase(c);
            }
            for (const auto& a : f->set)
            {
                // Setting the data attribute appends one more value. Setting any other attribute
                // replaces it.
                if (a.code != ATTR_DATA)
                    pkt.attributes.erase(a.code);
                pkt.AddBytes(a.code, a.data.data(), a.data.size());
            }
            for (const auto& v : f->addValues)
                pkt.AddBytes(ATTR_DATA, v.data(), v.size());
            break;
        case Action::Malformed:
            faulted = true;
            malformed.push_back(f);
            break;
        // Only one Raw fault and one ending take effect: the last of each in scenario order.
        case Action::Raw:
            faulted = true;
            raw = f;
            break;
        case Action::Close:
        case Action::Stall:
            ending = f;
            break;
        default:
            break;
        }
    }
    // Asked first: Serialize's "too large" status is also a valid length.
    if (!pkt.Fits(PKT_MAX_LENGTH))
        throw Ended{"packet too large to serialise"};
    // Serialises into a buffer of the maximum size, then trims it to the bytes written.
    Bytes bytes(PKT_MAX_LENGTH);
    const int n = pkt.Serialize(bytes.data(), bytes.size());
    bytes.resize(static_cast<size_t>(n));
    if (version && bytes.size() > 1)
        bytes[1] = static_cast<uint8_t>(*version);
    // After each malformation the header length is rewritten to the new size, so only the content
    // is malformed. Each added byte is counted in that length.
    for (const Fault* f : malformed)
    {
        if (f->kind == "trailing")
        {
            bytes.insert(bytes.end(), static_cast<size_t>(f->trailing), uint8_t{0});
        }
        else if (f->kind == "oversize")
        {
            // Appends an attribute with code 99 whose declared length is a header plus the whole
            // attribute area, which is more than the area can hold.
            Bytes filler(ATTR_HEADER_SIZE + PKT_MAX_ATTR_AREA, uint8_t{0});
            filler[0] = 99;
            PutU16(filler.data() + 2, filler.size());
            bytes.insert(bytes.end(), filler.begin(), filler.end());
        }
        else // overrun: the last attribute claims more bytes than the packet holds
        {
            // Walks the attributes from the packet header to the last one whose header fits. A
            // length below the header size stops the walk. With no attribute at all, an empty data
            // attribute is appended and used.
            size_t pos = PKT_HEADER_SIZE, last = 0;
            bool any = false;
            while (pos + ATTR_HEADER_SIZE <= bytes.size())
            {
                last = pos;
                any = true;
                const size_t l = U16(bytes.data() + pos + 2);
                if (l < ATTR_HEADER_SIZE)
                    break;
                pos += l;
            }
            if (!any)
            {
                last = bytes.size();
                bytes.insert(bytes.end(), {ATTR_DATA, 0, 0, 4});
            }
            PutU16(bytes.data() + last + 2,
                   U16(bytes.data() + last + 2) + static_cast<size_t>(f->overrunBy));
        }
        if (bytes.size() > PKT_MAX_LENGTH)
            throw Ended{"malformed packet exceeds 65535 bytes"};
        PutU16(bytes.data() + 2, bytes.size());
    }
    // Applied last, so a length fault overrides the length that was recomputed above.
    if (length && bytes.size() > 3)
        PutU16(bytes.data() + 2, static_cast<size_t>(*length));
    // Raw bytes replace everything built above, including all modifications.
    if (raw != nullptr)
        bytes = raw->bytes;

    if (ending != nullptr)
    {
        // Sends only the first afterBytes (default 0) and then ends the connection. The cut is
        // logged with its count before it is sent.
        const size_t sent = std::min(ending->afterBytes.value_or(0), bytes.size());
        LogPacket("out", bytes, StepName(step), sent, true);
        if (!SendApp(bytes.data(), sent))
            throw Ended{"send failed"};
        const std::string why =
            std::string(StepName(step)) + " fault after " + std::to_string(sent) + " bytes";
        if (ending->action == Action::Stall)
            StallNow("stall at " + why);
        CloseNow("close at " + why);
    }
    // Logged before it is sent: once the client holds a packet, the log shows it.
    LogPacket("out", bytes, StepName(step), std::nullopt, faulted);
    if (!SendApp(bytes.data(), bytes.size()))
        throw Ended{"send failed"};
    return bytes;
}

// Faults of steps that send no packet of their own (accept): delay, close, stall.
void CSrvConnection::SimpleStep(Step step, const std::vector<const Fault*>& faults)
{
    // Applied in scenario order, so a delay listed before a close sleeps first.
    for (const Fault* f : faults)
    {
        if (f->action == Action::Delay)
            Sleep(f->ms);
        if (f->action == Action::Close)
            CloseNow(std::string("close at ") + StepName(step));
        if (f->action == Action::Stall)
            StallNow(std::string("stall at ") + StepName(step));
    }
}
