// Parses arbitrary bytes as a packet. A well-formed packet must serialise and
// parse back to the same code, attributes and stream; the bytes after the
// packet (or the input itself) then drive reads through the stream cursor and
// the attribute lookups, whose results are checked against the parsed values.
#include "CPacket.h"
#include "ProtocolErrors.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
// Caps the number of read operations run per input.
constexpr size_t FUZZ_MAX_OPS = 256;

void Check(bool ok, const char* what)
{
    if (!ok)
    {
        std::fprintf(stderr, "fuzz_packet: %s\n", what);
        std::abort();
    }
}

bool SameAttribute(const CAttribute& a, const CAttribute& b)
{
    return a.code == b.code && a.length == b.length && a.data == b.data;
}

// Reads the first four bytes as a big-endian integer, and callers use it only on four-byte values.
// For example, 00 00 01 02 gives 258.
int32_t Decode(const std::vector<uint8_t>& d)
{
    return static_cast<int32_t>((uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) |
                                (uint32_t{d[2]} << 8) | uint32_t{d[3]});
}

// These shape rules must hold after every parse and every operation, whether or not it succeeded.
// Map attributes sit under their own code and never under ATTR_DATA. Every length is the data size
// plus ATTR_HEADER_SIZE. Stream values are all ATTR_DATA. The cursor may equal the stream size,
// which means it is at the end.
void CheckShape(const CPacket& p)
{
    for (const auto& [code, a] : p.attributes)
    {
        Check(code == a.code && code != ATTR_DATA, "map attribute under the wrong code");
        Check(a.length == a.data.size() + ATTR_HEADER_SIZE, "map attribute length");
    }
    for (const CAttribute& a : p.stream)
    {
        Check(a.code == ATTR_DATA, "stream value with another code");
        Check(a.length == a.data.size() + ATTR_HEADER_SIZE, "stream value length");
    }
    Check(p.cursor <= p.stream.size(), "cursor past the end");
}

void CheckRoundTrip(const CPacket& p)
{
    const int computed = p.ComputedLength();
    Check(computed >= static_cast<int>(PKT_HEADER_SIZE) &&
              computed <= static_cast<int>(PKT_HEADER_SIZE + PKT_MAX_ATTR_AREA),
          "computed length of a parsed packet");
    // The buffer has PKT_HEADER_SIZE spare bytes, so the header-less output of a code-0 packet can
    // be written after the space left for a header.
    std::vector<uint8_t> out(PKT_MAX_LENGTH + PKT_HEADER_SIZE);
    // A code-0 packet is written without its header: one is put in front so
    // the bytes parse again.
    const size_t skip = p.code == 0 ? PKT_HEADER_SIZE : 0;
    const int n = p.Serialize(out.data() + skip, PKT_MAX_LENGTH);
    Check(n == computed - static_cast<int>(skip), "serialised size");
    // A buffer exactly one byte short of the computed length must be refused with PERR_NOMEM.
    Check(p.Serialize(out.data(), static_cast<size_t>(computed) - 1) == PERR_NOMEM,
          "serialise into a buffer one byte short");
    if (skip != 0)
    {
        // For code 0, the header's code and version bytes are written in front here. The length
        // bytes are set just below, for every packet.
        out[0] = 0;
        out[1] = PROTOCOL_VERSION;
    }
    Check(out[1] == PROTOCOL_VERSION, "version byte");
    // For a non-zero code, the serialised length field must already equal the computed length. For
    // code 0, bytes 2 and 3 have not been written yet, so the check is skipped.
    Check(((out[2] << 8) | out[3]) == computed || skip != 0, "length field");
    out[2] = static_cast<uint8_t>(computed >> 8);
    out[3] = static_cast<uint8_t>(computed);

    CPacket q;
    // Parse returns the bytes it consumed, and that must be the whole computed length.
    Check(q.Parse(out.data(), static_cast<size_t>(computed)) == computed,
          "round trip parses short");
    Check(q.code == p.code && q.length == computed, "round trip header");
    Check(q.attributes.size() == p.attributes.size(), "round trip attribute count");
    for (const auto& [code, a] : p.attributes)
    {
        const auto it = q.attributes.find(code);
        Check(it != q.attributes.end() && SameAttribute(it->second, a), "round trip attribute");
    }
    Check(q.stream.size() == p.stream.size(), "round trip stream size");
    for (size_t i = 0; i < p.stream.size(); ++i)
    {
        Check(SameAttribute(q.stream[i], p.stream[i]), "round trip stream value");
    }
    // A fresh parse starts its cursor at the first stream value.
    Check(q.cursor == 0, "cursor of a fresh parse");

    // Serialising the reparsed packet gives the same bytes.
    std::vector<uint8_t> again(PKT_MAX_LENGTH + PKT_HEADER_SIZE);
    // The comparison starts at skip, so the header put in front for code 0 is left out of it.
    Check(q.Serialize(again.data() + skip, PKT_MAX_LENGTH) == n &&
              std::memcmp(again.data() + skip, out.data() + skip, static_cast<size_t>(n)) == 0,
          "second serialisation differs");
}

// One read through the cursor, checked against the value under it.
void StreamOp(CPacket& p, uint8_t op)
{
    // The cursor and the value under it are captured before the call, so each result is checked
    // against the earlier state.
    const size_t before = p.cursor;
    const bool atEnd = p.AtEnd();
    const std::vector<uint8_t>* value = atEnd ? nullptr : &p.stream[before].data;
    // The low two bits pick the read: 0 is GetInt, 1 is a length query with a null buffer, and 2
    // or 3 is a copy.
    switch (op & 3)
    {
    case 0:
    {
        int32_t v = 0;
        // At the end the result is PERR_NOENT, and a wrong-sized value gives PERR_INVAL. Neither
        // moves the cursor, while a successful read advances it by exactly one.
        const int r = p.GetInt(ATTR_DATA, v);
        if (atEnd)
            Check(r == PERR_NOENT && p.cursor == before, "GetInt at the end");
        else if (value->size() != 4)
            Check(r == PERR_INVAL && p.cursor == before, "GetInt of a wrong-sized value");
        else
            Check(r == PERR_OK && v == Decode(*value) && p.cursor == before + 1, "GetInt");
        break;
    }
    case 1:
    {
        // size starts as the op byte, which is arbitrary, so the check shows that the query writes
        // the real size whatever came in. It must also report PERR_INVAL without advancing.
        size_t size = op;
        const int r = p.GetBytes(ATTR_DATA, nullptr, size);
        if (atEnd)
            Check(r == PERR_NOENT && p.cursor == before, "GetBytes at the end");
        else
            Check(r == PERR_INVAL && size == value->size() && p.cursor == before,
                  "GetBytes length query");
        break;
    }
    default:
    {
        // Capacities around the value's size: short, exact and roomy.
        const size_t want = value == nullptr ? 0 : value->size();
        // With bit 2 set, capacity is want plus op>>3, which is exact when that is 0. Otherwise it
        // is want minus op>>3, floored at 0. Example: want 10 and op 0x1A (26) give bit 2 clear
        // and 26>>3 = 3, so the capacity is 7, a short buffer.
        size_t capacity =
            (op & 4) != 0 ? want + (op >> 3) : (want > (op >> 3) ? want - (op >> 3) : 0);
        // The extra byte keeps data() pointing at real storage even when the capacity is 0.
        std::vector<uint8_t> buffer(capacity + 1);
        size_t size = capacity;
        const int r = p.GetBytes(ATTR_DATA, buffer.data(), size);
        if (atEnd)
            Check(r == PERR_NOENT && p.cursor == before, "GetBytes at the end");
        else if (capacity < want)
            Check(r == PERR_INVAL && size == want && p.cursor == before, "GetBytes too small");
        else
            Check(r == PERR_OK && size == want && p.cursor == before + 1 &&
                      std::equal(value->begin(), value->end(), buffer.begin()),
                  "GetBytes");
        break;
    }
    }
}

// Lookups and adds of a single-valued attribute; reading never changes the map.
void MapOp(CPacket& p, uint8_t code, uint8_t op)
{
    // ATTR_DATA values live in the stream, not the map, so map operations skip that code.
    if (code == ATTR_DATA)
    {
        return;
    }
    const auto it = p.attributes.find(code);
    const bool present = it != p.attributes.end();
    Check(p.HasAttribute(code) == present, "HasAttribute");
    const size_t count = p.attributes.size();
    int32_t v = 0;
    const int ri = p.GetInt(code, v);
    if (!present)
        Check(ri == PERR_NOENT, "GetInt of an absent attribute");
    else if (it->second.data.size() != 4)
        Check(ri == PERR_INVAL, "GetInt of a wrong-sized attribute");
    else
        Check(ri == PERR_OK && v == Decode(it->second.data), "GetInt of an attribute");
    // One spare byte: an empty attribute must not be read into a null buffer.
    std::vector<uint8_t> buffer((present ? it->second.data.size() : 0) + 1);
    // The size passed is exactly the attribute's data size, or 0 when the attribute is absent.
    size_t size = buffer.size() - 1;
    const int rb = p.GetBytes(code, buffer.data(), size);
    Check(present ? rb == PERR_OK && size == it->second.data.size() &&
                        std::equal(buffer.begin(), buffer.begin() + static_cast<long>(size),
                                   it->second.data.begin())
                  : rb == PERR_NOENT,
          "GetBytes of an attribute");
    Check(p.attributes.size() == count, "a read changed the map");
    // Bit 7 of op adds an integer under the code. An existing code must be refused with PERR_INVAL
    // and leave the map as it was, while an absent one must be added.
    if ((op & 0x80) != 0)
    {
        const int ra = p.AddInt(code, static_cast<int32_t>(op));
        Check(present ? ra == PERR_INVAL && p.attributes.size() == count
                      : ra == PERR_OK && p.attributes.size() == count + 1 && p.HasAttribute(code),
              "AddInt to the map");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CPacket packet;
    // Parse runs on every input, and the shape rules must hold even when it fails.
    const int r = packet.Parse(data, size);
    CheckShape(packet);
    if (size < PKT_HEADER_SIZE)
    {
        Check(r == PERR_BADMSG, "short input");
        return 0;
    }
    // Bytes 2 and 3 hold the packet's total length, header included, most significant byte first.
    const size_t length = static_cast<size_t>((data[2] << 8) | data[3]);
    if (length == 0 || length > size)
    {
        Check(r == PERR_BADMSG, "impossible length accepted");
        return 0;
    }
    // A length of 1 to 3 cannot even hold the header: the walk finds no area
    // and the result (4) stays unequal to it.
    Check(r >= static_cast<int>(PKT_HEADER_SIZE) &&
              r <= static_cast<int>(std::max(length, PKT_HEADER_SIZE)),
          "parse result outside the packet");
    Check(packet.code == data[0] && packet.version == data[1] && packet.length == length,
          "header fields");
    // Only a packet whose parse consumed exactly its stated length must survive a round trip.
    const bool wellFormed = r == static_cast<int>(length);
    if (wellFormed)
    {
        CheckRoundTrip(packet);
    }

    // The bytes after the packet drive the reads; without any, the input does.
    const uint8_t* ops = length < size ? data + length : data;
    const size_t opCount = std::min(length < size ? size - length : size, FUZZ_MAX_OPS);
    for (size_t i = 0; i < opCount; ++i)
    {
        // A byte with bit 6 set that has a byte after it starts a map operation, with the next
        // byte as the code, and the pair is consumed together. For example, C5 03 looks up code 3
        // and, since bit 7 is set, adds the value 197.
        if ((ops[i] & 0x40) != 0 && i + 1 < opCount)
        {
            MapOp(packet, ops[i + 1], ops[i]);
            ++i;
        }
        else
        {
            StreamOp(packet, ops[i]);
        }
        CheckShape(packet);
    }

    // After Clear, the packet must be empty with a computed length of 4, the header alone.
    packet.Clear();
    Check(packet.attributes.empty() && packet.stream.empty() && packet.AtEnd() &&
              packet.code == 0 && packet.length == 0 && packet.ComputedLength() == 4,
          "Clear");
    return 0;
}
