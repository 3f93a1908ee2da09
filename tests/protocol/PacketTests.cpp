/*
 * Checks CPacket's wire format by building packets with AddInt and AddBytes, serialising them,
 * parsing them back and reading them with GetInt and GetBytes. A packet is a 4-byte header (code,
 * version, then the total length as two big-endian bytes, as Header builds it) followed by
 * attributes. Each attribute has its own 4-byte header, and its last two bytes give the
 * attribute's full length. A code is stored once as a map attribute and can be looked up freely.
 * Repeated ATTR_DATA entries form a stream read in order through a cursor that only a successful
 * read advances. A parameterised suite feeds malformed buffers to Parse and checks its result and
 * what it keeps.
 */
#include "CPacket.h"
#include "ProtocolErrors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// Trims the buffer to the count Serialize reports; on an error result the expectation fails and an
// empty vector comes back, so the caller's comparison fails too.
Bytes Serialize(const CPacket& p)
{
    Bytes out(PKT_MAX_LENGTH);
    const int n = p.Serialize(out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// A length above 65535 keeps only its low 16 bits here.
Bytes Header(uint8_t code, size_t length)
{
    return {code, PROTOCOL_VERSION, static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length)};
}

void Append(Bytes& b, std::initializer_list<uint8_t> more)
{
    b.insert(b.end(), more);
}
} // namespace

TEST(Packet, CallRequestSerialisesToKnownBytes)
{
    CPacket p;
    p.code = PKT_CALL;
    ASSERT_EQ(p.AddInt(ATTR_FUNCTION, -16423), PERR_OK);
    // The 12 bytes are the 4-byte header plus one 8-byte attribute (4-byte attribute header,
    // 4-byte value), hence length bytes 0x00, 0x0C; -16423 appears as big-endian two's complement.
    EXPECT_EQ(Serialize(p),
              (Bytes{0xC9, 0x23, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x08, 0xFF, 0xFF, 0xBF, 0xD9}));
}

// Map attributes come out once each in ascending code order, then the ATTR_DATA stream in the
// order it was added, with ints and byte strings mixed.
TEST(Packet, MapAttributesAreWrittenByCodeThenStreamInAddedOrder)
{
    CPacket p;
    p.code = PKT_LOGIN;
    p.AddInt(ATTR_DATA, 1);
    p.AddInt(ATTR_ENCRYPTION, 2);
    p.AddBytes(ATTR_LOGIN, "u", 1);
    p.AddInt(ATTR_DATA, 2);
    p.AddBytes(ATTR_DIGEST, "dd", 2);
    p.AddBytes(ATTR_SALT, "s", 1);
    p.AddBytes(ATTR_DATA, "", 0);

    const Bytes b = Serialize(p);
    std::vector<uint8_t> order;
    // Steps by each attribute's length from bytes 2 and 3 of its header; that length counts the
    // header itself, so pos lands on the next code.
    for (size_t pos = PKT_HEADER_SIZE; pos < b.size(); pos += (b[pos + 2] << 8) | b[pos + 3])
    {
        order.push_back(b[pos]);
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{2, 8, 9, 10, 5, 5, 5}));
    EXPECT_EQ(p.ComputedLength(), static_cast<int>(b.size()));
    // Worked: login "u" and salt "s" take 4+1 each, digest "dd" takes 4+2, and the three ints take
    // 4+4 each.
    EXPECT_EQ(b.size(), 4u + 5 + 5 + 6 + 8 + 8 + 8 + 4); // the empty string is a bare header

    CPacket q;
    ASSERT_EQ(q.Parse(b.data(), b.size()), static_cast<int>(b.size()));
    int32_t v = 0;
    // Stream reads consume in order: 1, then 2, then the empty byte string, after which the stream
    // is exhausted.
    ASSERT_EQ(q.GetInt(ATTR_DATA, v), PERR_OK);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(q.GetInt(ATTR_DATA, v), PERR_OK);
    EXPECT_EQ(v, 2);
    size_t size = 8;
    char buf[8];
    ASSERT_EQ(q.GetBytes(ATTR_DATA, buf, size), PERR_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(q.GetInt(ATTR_DATA, v), PERR_NOENT);
    // Map lookups ignore the stream cursor, so the encryption value is still found after the
    // stream is used up.
    EXPECT_EQ(q.GetInt(ATTR_ENCRYPTION, v), PERR_OK);
    EXPECT_EQ(v, 2);
}

TEST(Packet, AddRejectsDuplicatesAndOversizedData)
{
    CPacket p;
    p.code = PKT_DATA;
    ASSERT_EQ(p.AddInt(ATTR_END, 1), PERR_OK);
    // A second value for a map code is refused and the first stays, as the read below shows.
    EXPECT_EQ(p.AddInt(ATTR_END, 2), PERR_INVAL);
    int32_t v = 0;
    p.GetInt(ATTR_END, v);
    EXPECT_EQ(v, 1);
    std::vector<uint8_t> big(ATTR_MAX_DATA + 1);
    EXPECT_EQ(p.AddBytes(ATTR_DATA, big.data(), big.size()), PERR_INVAL);
    // ATTR_MAX_DATA is the inclusive payload limit for one attribute; one byte more is refused.
    EXPECT_EQ(p.AddBytes(ATTR_DATA, big.data(), ATTR_MAX_DATA), PERR_OK);
    // Too large for any buffer: nothing is written.
    Bytes out(PKT_MAX_LENGTH, 0xAA);
    EXPECT_EQ(p.Serialize(out.data(), out.size()), PERR_NOMEM);
    EXPECT_EQ(out[0], 0xAA);
    CPacket small;
    small.code = PKT_DATA;
    small.AddInt(ATTR_DATA, 1);
    // A header plus one 8-byte int attribute needs exactly 12 bytes: 11 is refused, and 12
    // succeeds and returns the count.
    EXPECT_EQ(small.Serialize(out.data(), 11), PERR_NOMEM);
    EXPECT_EQ(small.Serialize(out.data(), 12), 12);
}

TEST(Packet, ReadingRulesForMapAndStream)
{
    // Declared 37 = 4-byte header + two 8-byte challenge attributes + an 11-byte and a 6-byte data
    // attribute, so the whole buffer parses.
    Bytes b = Header(PKT_CHALLENGE, 4 + 8 + 8 + 11 + 6);
    Append(b, {ATTR_CHALLENGE, 0, 0, 8, 'f', 'i', 'r', 's'});
    Append(b, {ATTR_CHALLENGE, 0, 0, 8, 's', 'e', 'c', 'o'}); // a repeated code: dropped
    Append(b, {ATTR_DATA, 0, 0, 11, 1, 2, 3, 4, 5, 6, 7});
    Append(b, {ATTR_DATA, 0, 0, 6, 9, 9});
    CPacket p;
    ASSERT_EQ(p.Parse(b.data(), b.size()), static_cast<int>(b.size()));
    EXPECT_EQ(p.code, PKT_CHALLENGE);
    EXPECT_EQ(p.version, PROTOCOL_VERSION);

    char buf[16];
    size_t size = sizeof buf;
    ASSERT_EQ(p.GetBytes(ATTR_CHALLENGE, buf, size), PERR_OK);
    EXPECT_EQ(std::string(buf, size), "firs");
    // HasAttribute sees only map attributes, so it reports ATTR_DATA absent although two data
    // attributes were parsed.
    EXPECT_TRUE(p.HasAttribute(ATTR_CHALLENGE));
    EXPECT_FALSE(p.HasAttribute(ATTR_DATA));
    size = sizeof buf;
    EXPECT_EQ(p.GetBytes(ATTR_SALT, buf, size), PERR_NOENT);

    // Asking for the length first: null buffer, cursor stays.
    size = 1234;
    // A refused GetBytes reports the needed size, 7 (11 minus the 4-byte header), and the cursor
    // stays, so a retry with room reads the same entry.
    EXPECT_EQ(p.GetBytes(ATTR_DATA, nullptr, size), PERR_INVAL);
    EXPECT_EQ(size, 7u);
    size = 3;
    EXPECT_EQ(p.GetBytes(ATTR_DATA, buf, size), PERR_INVAL);
    EXPECT_EQ(size, 7u);
    int32_t v = 0;
    EXPECT_EQ(p.GetInt(ATTR_DATA, v), PERR_INVAL); // not 4 bytes: nothing consumed
    size = sizeof buf;
    ASSERT_EQ(p.GetBytes(ATTR_DATA, buf, size), PERR_OK);
    EXPECT_EQ(size, 7u);
    // The next entry holds 2 bytes, so GetInt refuses it as well; GetBytes then takes it and the
    // stream ends.
    EXPECT_EQ(p.GetInt(ATTR_DATA, v), PERR_INVAL);
    size = sizeof buf;
    ASSERT_EQ(p.GetBytes(ATTR_DATA, buf, size), PERR_OK);
    EXPECT_EQ(p.GetBytes(ATTR_DATA, buf, size), PERR_NOENT);
    EXPECT_EQ(p.GetInt(ATTR_DATA, v), PERR_NOENT);

    p.Clear();
    EXPECT_EQ(p.code, 0);
    EXPECT_TRUE(p.AtEnd());
    EXPECT_FALSE(p.HasAttribute(ATTR_CHALLENGE));
}

TEST(Packet, HeaderOnlyPacketParsesToFour)
{
    const Bytes b = Header(PKT_DATA, 4);
    CPacket p;
    EXPECT_EQ(p.Parse(b.data(), b.size()), 4);
    CPacket q;
    q.code = PKT_DATA;
    EXPECT_EQ(Serialize(q), b);
}

// expected is Parse's result; attributesKept counts the map and stream entries left after it.
struct MalformedCase
{
    const char* name;
    Bytes bytes;
    int expected; // PERR_BADMSG, or the short count
    size_t attributesKept;
};

// Lets gtest show a case by its name instead of its bytes.
void PrintTo(const MalformedCase& c, std::ostream* os)
{
    *os << c.name;
}

class PacketMalformed : public ::testing::TestWithParam<MalformedCase>
{
};

// Parse stops at the first bad attribute, returns the byte count of the good prefix and keeps
// those attributes; a bad packet header gives PERR_BADMSG.
TEST_P(PacketMalformed, ParseReportsShortOrBad)
{
    const auto& c = GetParam();
    CPacket p;
    const int r = p.Parse(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(p.attributes.size() + p.stream.size(), c.attributesKept);
}

Bytes WithAttrs(size_t declared, Bytes attrs)
{
    Bytes b = Header(PKT_DATA, declared);
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
}

Bytes OversizedArea()
{
    // 32769 bytes of attribute area, made of well-formed attributes.
    Bytes attrs;
    // Adds 1028-byte attributes while the total stays at most 32765: 31 of them (31868 bytes),
    // leaving a last one of 32769 - 31868 = 901. The minus 4 keeps that remainder a valid
    // attribute length of at least 4.
    while (attrs.size() + 1028 <= 32769 - 4)
    {
        Bytes a{ATTR_DATA, 0, 0x04, 0x04};
        a.resize(1028, 0x11);
        attrs.insert(attrs.end(), a.begin(), a.end());
    }
    const size_t rest = 32769 - attrs.size();
    Bytes a{ATTR_DATA, 0, static_cast<uint8_t>(rest >> 8), static_cast<uint8_t>(rest)};
    a.resize(rest, 0x22);
    attrs.insert(attrs.end(), a.begin(), a.end());
    // Declared 4 + 32769 = 32773 fits the 16-bit field, so only the attribute-area limit can
    // reject it.
    return WithAttrs(4 + attrs.size(), attrs);
}

// The trailing cases keep the 8-byte attribute and return 12, because 1 or 3 leftover bytes cannot
// hold an attribute header. In LastAttributeRunsPastEnd the second attribute claims 9 bytes where
// 6 remain, so Parse returns 4 + 6 = 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketMalformed,
    ::testing::Values(
        MalformedCase{"LengthZero", Header(PKT_DATA, 0), PERR_BADMSG, 0},
        MalformedCase{"LengthBeyondAvailable", WithAttrs(13, {4, 0, 0, 8, 0, 0, 0, 1}), PERR_BADMSG,
                      0},
        MalformedCase{"TooShortForHeader", Bytes{PKT_DATA, 35}, PERR_BADMSG, 0},
        MalformedCase{"OneTrailingByte", WithAttrs(13, {4, 0, 0, 8, 0, 0, 0, 1, 7}), 12, 1},
        MalformedCase{"ThreeTrailingBytes", WithAttrs(15, {4, 0, 0, 8, 0, 0, 0, 1, 7, 7, 7}), 12,
                      1},
        MalformedCase{"LastAttributeRunsPastEnd",
                      WithAttrs(16, {5, 0, 0, 6, 1, 2, 5, 0, 0, 9, 1, 2, 3, 4}), 10, 1},
        MalformedCase{"AttributeLengthBelowFour", WithAttrs(12, {5, 0, 0, 3, 1, 2, 3, 4}), 4, 0},
        MalformedCase{"AttributeAreaOver32768", OversizedArea(), 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });
