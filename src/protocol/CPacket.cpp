/*
 * Encodes and decodes protocol packets. A packet is a 4-byte header (code, version, big-endian
 * 16-bit total length) followed by attribute records. Each record has a 4-byte header (code, a
 * zero byte, a big-endian 16-bit length that counts the header) and then its data. Keyed
 * attributes live in a map and data values in an ordered stream. Serialize writes the map in
 * ascending code order, then the stream in insertion order. GetBytes and GetInt read keyed
 * attributes directly but take data values one at a time through cursor. Parse first resets the
 * packet with Clear, then fills it from received bytes.
 */
#include "CPacket.h"

#include "ProtocolErrors.h"

#include <cstring>
#include <new>

namespace
{
// Big-endian: the bytes 0x01 0x02 give 258.
uint16_t ReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Only the low 16 bits are written, high byte first, so a length of 12 becomes 0x00 0x0C.
void WriteU16(uint8_t* p, size_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Returns the position just past the record, so calls chain. The header carries a.length, but the
// advance uses a.data.size(), so the next record starts ATTR_HEADER_SIZE plus the data size later.
uint8_t* WriteAttribute(uint8_t* out, const CAttribute& a)
{
    out[0] = a.code;
    out[1] = 0;
    WriteU16(out + 2, a.length);
    if (!a.data.empty())
    {
        std::memcpy(out + ATTR_HEADER_SIZE, a.data.data(), a.data.size());
    }
    return out + ATTR_HEADER_SIZE + a.data.size();
}

// A null or too-small buffer gets PERR_INVAL with size set to the needed length, so the caller can
// allocate and retry. For example, a 10-byte value with size 8 returns PERR_INVAL and size 10. On
// success size becomes the number of bytes copied.
int CopyOut(const CAttribute& a, void* buffer, size_t& size)
{
    const size_t needed = a.data.size();
    if (buffer == nullptr || size < needed)
    {
        size = needed;
        return PERR_INVAL;
    }
    if (needed > 0)
    {
        std::memcpy(buffer, a.data.data(), needed);
    }
    size = needed;
    return PERR_OK;
}

// Only a value of exactly 4 bytes is an int. The bytes are assembled as unsigned and then cast, so
// FF FF FF FE decodes to -2 without a signed shift.
int DecodeInt(const CAttribute& a, int32_t& value)
{
    if (a.data.size() != 4)
    {
        return PERR_INVAL;
    }
    const uint8_t* p = a.data.data();
    value = static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                 (uint32_t{p[2]} << 8) | uint32_t{p[3]});
    return PERR_OK;
}
} // namespace

// Also returns the cursor to 0, so the next data read starts at the first stream value.
void CPacket::Clear()
{
    attributes.clear();
    stream.clear();
    cursor = 0;
    code = 0;
    version = 0;
    length = 0;
}

// Data values (ATTR_DATA) append to the stream and may repeat. Any other code may be added once; a
// second add returns PERR_INVAL and keeps the first value. Allocation failure is returned as
// PERR_NOMEM instead of propagating.
int CPacket::AddBytes(uint8_t attrCode, const void* data, size_t size)
{
    // The 16-bit attribute length cannot describe more.
    if (size > ATTR_MAX_DATA || (data == nullptr && size != 0))
    {
        return PERR_INVAL;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    try
    {
        if (attrCode == ATTR_DATA)
        {
            stream.emplace_back(attrCode, bytes, size);
            return PERR_OK;
        }
        if (attributes.count(attrCode) != 0)
        {
            return PERR_INVAL;
        }
        attributes.emplace(attrCode, CAttribute(attrCode, bytes, size));
    }
    catch (const std::bad_alloc&)
    {
        return PERR_NOMEM;
    }
    return PERR_OK;
}

// Stores the value as 4 big-endian bytes, the form DecodeInt reads back; for example, 1 becomes 00
// 00 00 01.
int CPacket::AddInt(uint8_t attrCode, int32_t value)
{
    const auto u = static_cast<uint32_t>(value);
    const uint8_t bytes[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                              static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
    return AddBytes(attrCode, bytes, sizeof bytes);
}

// Data values cannot be found by code here; only keyed attributes count.
bool CPacket::HasAttribute(uint8_t attrCode) const
{
    return attrCode != ATTR_DATA && attributes.count(attrCode) != 0;
}

// For ATTR_DATA, the value at the cursor is read, and the cursor steps past it only when the copy
// succeeded. A call with too small a buffer can therefore be retried with the returned size
// without skipping the value. Keyed attributes can be read any number of times.
int CPacket::GetBytes(uint8_t attrCode, void* buffer, size_t& size)
{
    if (attrCode == ATTR_DATA)
    {
        if (AtEnd())
        {
            return PERR_NOENT;
        }
        const int rc = CopyOut(stream[cursor], buffer, size);
        if (rc == PERR_OK)
        {
            ++cursor;
        }
        return rc;
    }
    const auto it = attributes.find(attrCode);
    if (it == attributes.end())
    {
        return PERR_NOENT;
    }
    return CopyOut(it->second, buffer, size);
}

// Same cursor rule as GetBytes: a data value that is not 4 bytes long returns PERR_INVAL and
// leaves the cursor in place.
int CPacket::GetInt(uint8_t attrCode, int32_t& value)
{
    if (attrCode == ATTR_DATA)
    {
        if (AtEnd())
        {
            return PERR_NOENT;
        }
        const int rc = DecodeInt(stream[cursor], value);
        if (rc == PERR_OK)
        {
            ++cursor;
        }
        return rc;
    }
    const auto it = attributes.find(attrCode);
    if (it == attributes.end())
    {
        return PERR_NOENT;
    }
    return DecodeInt(it->second, value);
}

// Sums the packet header and each record's length field. Any total above 65535 is reported as
// 65536, which Fits and Serialize both reject; for example, a sum of 70000 reports 65536.
int CPacket::ComputedLength() const
{
    size_t total = PKT_HEADER_SIZE;
    for (const auto& [c, a] : attributes)
    {
        total += a.length;
    }
    for (const auto& a : stream)
    {
        total += a.length;
    }
    // Anything past the 16-bit limit never fits a buffer; saturate instead of wrapping.
    return total > PKT_MAX_LENGTH + 1 ? static_cast<int>(PKT_MAX_LENGTH + 1)
                                      : static_cast<int>(total);
}

// Both bounds are checked because a capacity larger than 65535 would otherwise accept a length the
// header cannot hold.
bool CPacket::Fits(size_t capacity) const
{
    const int total = ComputedLength();
    return total >= 0 && static_cast<size_t>(total) <= capacity &&
           static_cast<size_t>(total) <= PKT_MAX_LENGTH;
}

// The header is written only for a non-zero code, and it carries PROTOCOL_VERSION rather than the
// packet's version field. For example, code 201 with one int attribute serialises to 4 + 8 = 12
// bytes.
int CPacket::Serialize(uint8_t* buffer, size_t capacity) const
{
    const int total = ComputedLength();
    if (static_cast<size_t>(total) > capacity || static_cast<size_t>(total) > PKT_MAX_LENGTH)
    {
        return PERR_NOMEM;
    }
    uint8_t* out = buffer;
    if (code != 0)
    {
        out[0] = code;
        out[1] = PROTOCOL_VERSION;
        WriteU16(out + 2, static_cast<size_t>(total));
        out += PKT_HEADER_SIZE;
    }
    for (const auto& [c, a] : attributes)
    {
        out = WriteAttribute(out, a);
    }
    for (const auto& a : stream)
    {
        out = WriteAttribute(out, a);
    }
    // A headerless (code 0) packet is 4 bytes shorter than its computed length.
    return static_cast<int>(out - buffer);
}

// The header must fit within available, and its length must be non-zero and no greater than
// available; otherwise the result is PERR_BADMSG, with code, version and length already set.
// Records are then read until one does not fit or cannot be allocated. The returned position stops
// there, and the records read so far stay in the packet.
int CPacket::Parse(const uint8_t* bytes, size_t available)
{
    Clear();
    if (available < PKT_HEADER_SIZE)
    {
        return PERR_BADMSG;
    }
    code = bytes[0];
    version = bytes[1];
    length = ReadU16(bytes + 2);
    if (length == 0 || length > available)
    {
        return PERR_BADMSG;
    }
    size_t pos = PKT_HEADER_SIZE;
    while (pos < length)
    {
        const size_t remaining = length - pos;
        // An attribute area larger than PKT_MAX_ATTR_AREA stops the parse at once. For example, a
        // 40000-byte packet has 39996 bytes remaining at its first record, so Parse returns 4.
        if (remaining < ATTR_HEADER_SIZE || remaining > PKT_MAX_ATTR_AREA)
        {
            break;
        }
        const uint8_t* rec = bytes + pos;
        const size_t attrLength = ReadU16(rec + 2);
        // A record length below its own header size would never advance pos, and one past the
        // packet end would read beyond it.
        if (attrLength < ATTR_HEADER_SIZE || attrLength > remaining)
        {
            break;
        }
        try
        {
            CAttribute attr(rec[0], rec + ATTR_HEADER_SIZE, attrLength - ATTR_HEADER_SIZE);
            if (attr.code == ATTR_DATA)
            {
                // An index cursor at the old end now points at the new value.
                stream.push_back(std::move(attr));
            }
            else
            {
                attributes.emplace(attr.code, std::move(attr)); // first occurrence wins
            }
        }
        catch (const std::bad_alloc&)
        {
            break;
        }
        pos += attrLength;
    }
    return static_cast<int>(pos);
}
