#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One tag-length-value record of a packet.
class CAttribute
{
public:
    uint8_t code = 0;
    uint8_t reserved = 0;
    uint16_t length = 4; // data length + its own 4-byte header
    std::vector<uint8_t> data;

    CAttribute() = default;
    CAttribute(uint8_t attrCode, const uint8_t* bytes, size_t size);
};
