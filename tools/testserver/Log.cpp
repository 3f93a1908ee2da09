/*
 * Hex conversion for byte buffers, plus the process-wide JSON-lines log. Write stamps each object
 * with the current time and appends it under the mutex, so lines from several threads do not
 * interleave. Lines written before a successful Open are dropped.
 */
#include "Log.h"

#include <chrono>
#include <stdexcept>

// Emits two lowercase digits per byte, high nibble first: {0x0a, 0xff} gives "0aff".
std::string ToHex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i)
    {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

namespace
{
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

Bytes FromHex(const std::string& text)
{
    Bytes out;
    int high = -1;
    // Digits pair up across the skipped separators, so "ab:cd" and "a b c d" both give {0xab,
    // 0xcd}; a digit left unpaired at the end throws below.
    for (char c : text)
    {
        if (c == ' ' || c == ':' || c == '\n' || c == '\t')
            continue;
        const int d = HexDigit(c);
        if (d < 0)
            throw std::invalid_argument("bad hex digit in \"" + text + "\"");
        if (high < 0)
        {
            high = d;
        }
        else
        {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits in \"" + text + "\"");
    return out;
}

bool CLog::Open(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    file = std::fopen(path.c_str(), "a");
    return file != nullptr;
}

void CLog::Write(const nlohmann::ordered_json& line)
{
    // The timestamp and the serialization are done before the lock is taken, so only the file
    // write is serialized.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const double seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) /
        1e6;
    // "time" is inserted first so it leads the line; a "time" key in the caller's object replaces
    // the value but keeps that first position.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["time"] = seconds;
    for (auto& [key, value] : line.items())
        out[key] = value;
    const std::string text =
        out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(mutex);
    if (file == nullptr)
        return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
}

CLog& TheLog()
{
    static CLog log;
    return log;
}
