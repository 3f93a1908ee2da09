/*
 * Encodes reply values as big-endian byte strings and packs them into PKT_DATA packets that are
 * serialised one after another into a single byte vector. AddBytes queues each value for the
 * current packet. When the value plus a reserved closing record would pass REPLY_MAX_ATTR_AREA, it
 * first flushes the queued values as a finished packet. Finish flushes the last packet with
 * ATTR_END and hands over all bytes. Acknowledgement builds its single packet apart from any
 * builder state.
 */
#include "CReplyBuilder.h"

#include "CPacket.h"

#include <bit>
#include <stdexcept>

namespace
{
// Grows out by the packet's computed length, serialises into the new tail, then trims the vector
// to the n bytes actually written.
void Append(std::vector<uint8_t>& out, const CPacket& packet)
{
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(packet.ComputedLength()));
    const int n = packet.Serialize(out.data() + at, out.size() - at);
    if (n <= 0)
    {
        throw std::runtime_error("reply packet does not serialise");
    }
    out.resize(at + static_cast<size_t>(n));
}

// Writes the low width bytes of word, most significant first. For example, 0x01020304 with width 4
// gives 01 02 03 04.
void PutBigEndian(uint8_t* out, uint64_t word, size_t width)
{
    for (size_t i = 0; i < width; ++i)
    {
        out[i] = static_cast<uint8_t>(word >> (8 * (width - 1 - i)));
    }
}
} // namespace

std::vector<uint8_t> CReplyBuilder::Acknowledgement(int32_t function)
{
    CPacket ack;
    ack.code = PKT_DATA;
    ack.AddInt(ATTR_FUNCTION, function);
    std::vector<uint8_t> out;
    Append(out, ack);
    return out;
}

void CReplyBuilder::AddInt(int32_t value)
{
    uint8_t b[4];
    // The unsigned cast keeps the two's-complement bits, so -1 is sent as FF FF FF FF.
    PutBigEndian(b, static_cast<uint32_t>(value), sizeof b);
    AddBytes(b, sizeof b);
}

void CReplyBuilder::AddInt64(int64_t value)
{
    uint8_t b[8];
    PutBigEndian(b, static_cast<uint64_t>(value), sizeof b);
    AddBytes(b, sizeof b);
}

void CReplyBuilder::AddDouble(double value)
{
    uint8_t b[8];
    PutBigEndian(b, std::bit_cast<uint64_t>(value), sizeof b);
    AddBytes(b, sizeof b);
}

void CReplyBuilder::AddBytes(const void* data, size_t size)
{
    const size_t record = ATTR_HEADER_SIZE + size;
    // Room is kept for the closing attribute 4 (an integer) in every packet.
    const size_t endRecord = ATTR_HEADER_SIZE + 4;
    // A value that cannot fit even in an empty packet throws here, before any flush, so the
    // current packet is left as it was.
    if (record + endRecord > REPLY_MAX_ATTR_AREA)
    {
        throw std::length_error("reply value too large for one packet");
    }
    // Every packet keeps room for the end record, because any packet may turn out to be the last
    // one.
    if (area + record + endRecord > REPLY_MAX_ATTR_AREA)
    {
        FlushPacket(false);
    }
    const auto* p = static_cast<const uint8_t*>(data);
    values.emplace_back(p, p + size);
    area += record;
}

void CReplyBuilder::FlushPacket(bool last)
{
    CPacket packet;
    packet.code = PKT_DATA;
    for (const auto& v : values)
    {
        packet.AddBytes(ATTR_DATA, v.data(), v.size());
    }
    if (last)
    {
        packet.AddInt(ATTR_END, 0);
    }
    Append(bytes, packet);
    values.clear();
    // Clearing values and resetting area starts the next packet empty. A Finish with nothing
    // queued therefore yields a packet that holds only ATTR_END.
    area = 0;
}

std::vector<uint8_t> CReplyBuilder::Finish()
{
    FlushPacket(true);
    std::vector<uint8_t> out;
    // The swap moves the finished bytes out and leaves the member empty, ready for reuse.
    out.swap(bytes);
    return out;
}
