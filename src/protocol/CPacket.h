#pragma once

#include "CAttribute.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

enum : uint8_t
{
    PKT_CHALLENGE = 192,
    PKT_LOGIN = 193,
    PKT_LOGIN_OK = 194,
    PKT_LOGIN_FAILED = 195,
    PKT_DATA = 200,
    PKT_CALL = 201,
    PKT_LOGOUT = 203,
};

enum : uint8_t
{
    ATTR_OPTION = 1,
    ATTR_LOGIN = 2,
    ATTR_FUNCTION = 3,
    ATTR_END = 4,
    ATTR_DATA = 5,
    ATTR_CHALLENGE = 6,
    ATTR_EXTRA = 7,
    ATTR_SALT = 8,
    ATTR_DIGEST = 9,
    ATTR_ENCRYPTION = 10,
};

inline constexpr uint8_t PROTOCOL_VERSION = 35;
inline constexpr size_t PKT_HEADER_SIZE = 4;
inline constexpr size_t PKT_MAX_LENGTH = 65535;    // 16-bit length field, the I/O buffer size
inline constexpr size_t PKT_MAX_ATTR_AREA = 32768; // largest attribute area a parse accepts
inline constexpr size_t ATTR_HEADER_SIZE = 4;
inline constexpr size_t ATTR_MAX_DATA = 65531;

// One protocol packet: single-valued attributes keyed by code, and an ordered
// stream of data values (code 5) read through a cursor.
class CPacket
{
public:
    std::map<uint8_t, CAttribute> attributes;
    std::vector<CAttribute> stream;
    size_t cursor = 0; // index into stream; stream.size() means at the end
    uint8_t code = 0;
    uint8_t version = 0;
    uint16_t length = 0;

    void Clear();

    int AddBytes(uint8_t attrCode, const void* data, size_t size);
    int AddInt(uint8_t attrCode, int32_t value);
    bool HasAttribute(uint8_t attrCode) const;

    // size is the capacity on entry and the value's length on return.
    int GetBytes(uint8_t attrCode, void* buffer, size_t& size);
    int GetInt(uint8_t attrCode, int32_t& value);

    int ComputedLength() const;
    // Whether the serialised packet fits capacity bytes (and the 16-bit length).
    // Callers ask this before Serialize: its "does not fit" status, 12, is
    // also the length of a valid 12-byte packet.
    bool Fits(size_t capacity) const;
    // Returns the bytes written, or PERR_NOMEM when the packet does not fit.
    int Serialize(uint8_t* buffer, size_t capacity) const;
    // Returns the bytes the packet occupied (compare with the header length), or PERR_BADMSG.
    int Parse(const uint8_t* bytes, size_t available);

    bool AtEnd() const { return cursor >= stream.size(); }
};
