// The log: one JSON line per event, and every packet in both directions with
// its attributes as the codec would walk them.
#include "CSrvConnection.h"

#include "Log.h"
#include "SrvWire.h"

namespace
{
// The attributes of a raw packet in wire order, walked as the codec's Parse does.
ojson WalkAttributes(const Bytes& raw, bool& wellFormed)
{
    // Returns the attributes it could walk. wellFormed is true only when every attribute fits and
    // the declared length equals the raw size, so trailing bytes make it false. Each entry is
    // [code, hex of the data after the 4-byte header].
    ojson attrs = ojson::array();
    wellFormed = false;
    if (raw.size() < PKT_HEADER_SIZE)
        return attrs;
    const size_t length = U16(raw.data() + 2);
    if (length < PKT_HEADER_SIZE || length > raw.size())
        return attrs;
    size_t pos = PKT_HEADER_SIZE;
    while (pos < length)
    {
        const size_t remaining = length - pos;
        if (remaining < ATTR_HEADER_SIZE || remaining > PKT_MAX_ATTR_AREA)
            return attrs;
        const size_t l = U16(raw.data() + pos + 2);
        if (l < ATTR_HEADER_SIZE || l > remaining)
            return attrs;
        attrs.push_back(ojson::array({raw[pos], ToHex(raw.data() + pos + 4, l - 4)}));
        pos += l;
    }
    wellFormed = length == raw.size();
    return attrs;
}

} // namespace

// A 4-byte value is shown as a signed big-endian int, anything else as hex, so a 4-character
// string logs as a number.
ojson ValueJson(const Bytes& v)
{
    if (v.size() == 4)
        return static_cast<int32_t>((uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) |
                                    (uint32_t{v[2]} << 8) | v[3]);
    return ToHex(v);
}

// The connection id comes first. A "connection" key in the line overwrites it.
void CSrvConnection::Log(ojson line)
{
    ojson out = ojson::object();
    out["connection"] = id;
    for (auto& [k, v] : line.items())
        out[k] = v;
    TheLog().Write(out);
}

void CSrvConnection::LogPacket(const char* direction, const Bytes& raw, const char* step,
                               std::optional<size_t> sent, bool faulted)
{
    bool wellFormed = false;
    ojson attrs = WalkAttributes(raw, wellFormed);
    ojson line = {{"event", "packet"}, {"direction", direction}};
    // Header fields are read only when their bytes exist. The length is the declared one, not the
    // actual size.
    line["code"] = raw.empty() ? 0 : raw[0];
    line["version"] = raw.size() > 1 ? raw[1] : 0;
    line["length"] = raw.size() >= 4 ? U16(raw.data() + 2) : 0;
    line["attributes"] = attrs;
    line["raw"] = ToHex(raw);
    if (!wellFormed)
        line["wellFormed"] = false;
    if (step != nullptr)
        line["step"] = step;
    if (sent)
        line["sent"] = *sent;
    if (faulted)
        line["fault"] = true;
    if (ssl != nullptr)
        line["tls"] = true;
    Log(line);
}
