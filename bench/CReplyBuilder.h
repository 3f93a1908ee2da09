#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Builds the bytes a billing server sends for one call: the acknowledgement
// (packet 200 with attribute 3) and the results as attribute-5 values packed
// into packets 200 of at most REPLY_MAX_ATTR_AREA attribute bytes each, the last
// one carrying attribute 4.
inline constexpr size_t REPLY_MAX_ATTR_AREA = 32 * 1024;

class CReplyBuilder
{
public:
    // The acknowledgement of a call to the given function, on its own.
    static std::vector<uint8_t> Acknowledgement(int32_t function);

    void AddInt(int32_t value);
    void AddInt64(int64_t value);
    void AddDouble(double value);
    void AddBytes(const void* data, size_t size);
    void AddString(const std::string& text) { AddBytes(text.data(), text.size()); }

    // Closes the last packet with attribute 4 and returns every packet's bytes;
    // the builder is empty afterwards.
    std::vector<uint8_t> Finish();

private:
    std::vector<std::vector<uint8_t>> values; // the current packet's values
    size_t area = 0;                          // attribute bytes of the current packet
    std::vector<uint8_t> bytes;               // the finished packets

    void FlushPacket(bool last);
};
