#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

std::string ToHex(const uint8_t* data, size_t size);
inline std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}
// Throws std::invalid_argument on odd length or a non-hex digit. Spaces are ignored.
Bytes FromHex(const std::string& text);

// The JSON-lines log: one object per line, appended and flushed per line.
// Every line starts with "time" (seconds since the epoch, with microseconds).
class CLog
{
public:
    bool Open(const std::string& path);
    void Write(const nlohmann::ordered_json& line);

private:
    std::mutex mutex;
    FILE* file = nullptr;
};

CLog& TheLog();
