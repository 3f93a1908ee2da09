// Serialise + parse of a packet filled with 1 KiB values, beside memcpy of the
// same bytes.
#include "CPacket.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{
// With each attribute header added, the count below is PKT_MAX_ATTR_AREA divided by
// (ATTR_HEADER_SIZE + 1024), rounded down.
constexpr size_t VALUE_SIZE = 1024;
// As many 1 KiB values as fit the attribute area a parse accepts.
constexpr size_t VALUE_COUNT = PKT_MAX_ATTR_AREA / (ATTR_HEADER_SIZE + VALUE_SIZE);

// Each value is filled with (i * 31 + j) truncated to a byte, so the values differ from one
// another. For example, value 1 starts with byte 31.
CPacket MakePacket()
{
    CPacket packet;
    packet.code = PKT_DATA;
    std::vector<uint8_t> value(VALUE_SIZE);
    for (size_t i = 0; i < VALUE_COUNT; ++i)
    {
        for (size_t j = 0; j < VALUE_SIZE; ++j)
        {
            value[j] = static_cast<uint8_t>(i * 31 + j);
        }
        packet.AddBytes(ATTR_DATA, value.data(), value.size());
    }
    return packet;
}

void BM_CodecSerializeParse(benchmark::State& state)
{
    const CPacket source = MakePacket();
    // The expected length drives the round-trip check and the bytes-per-second figure.
    const size_t length = static_cast<size_t>(source.ComputedLength());
    // The buffer is given the largest packet size, so Serialize always has room.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[PKT_MAX_LENGTH]);
    CPacket parsed;
    for (auto _ : state)
    {
        // Parse gets exactly the bytes Serialize wrote. If it takes back fewer than the computed
        // length, the round trip is reported as an error.
        const int n = source.Serialize(buffer.get(), PKT_MAX_LENGTH);
        const int p = parsed.Parse(buffer.get(), static_cast<size_t>(n));
        if (p != static_cast<int>(length))
        {
            state.SkipWithError("packet did not parse back whole");
            break;
        }
        // Marking the parsed bytes as used, and memory as clobbered, keeps the compiler from
        // dropping the work.
        benchmark::DoNotOptimize(parsed.stream.data());
        benchmark::ClobberMemory();
    }
    // Throughput is counted in packet bytes, the same unit the memcpy floor uses.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
    state.counters["packet_bytes"] = static_cast<double>(length);
    state.counters["values"] = static_cast<double>(VALUE_COUNT);
}
BENCHMARK(BM_CodecSerializeParse);

void BM_CodecSerialize(benchmark::State& state)
{
    const CPacket source = MakePacket();
    const size_t length = static_cast<size_t>(source.ComputedLength());
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[PKT_MAX_LENGTH]);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(source.Serialize(buffer.get(), PKT_MAX_LENGTH));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_CodecSerialize);

void BM_CodecParse(benchmark::State& state)
{
    const CPacket source = MakePacket();
    const size_t length = static_cast<size_t>(source.ComputedLength());
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[PKT_MAX_LENGTH]);
    // The packet is serialised once before the loop, so only the parse is timed, and each parse
    // refills the same object.
    source.Serialize(buffer.get(), PKT_MAX_LENGTH);
    CPacket parsed;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(parsed.Parse(buffer.get(), length));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_CodecParse);

// The floor: one copy of the packet's bytes.
void BM_MemcpyFloor(benchmark::State& state)
{
    // The same packet is serialised into the source buffer, so the copy moves exactly the bytes
    // the codec works on.
    const CPacket source = MakePacket();
    const size_t length = static_cast<size_t>(source.ComputedLength());
    std::unique_ptr<uint8_t[]> from(new uint8_t[PKT_MAX_LENGTH]);
    std::unique_ptr<uint8_t[]> to(new uint8_t[PKT_MAX_LENGTH]);
    source.Serialize(from.get(), PKT_MAX_LENGTH);
    for (auto _ : state)
    {
        // Only the packet's length is copied, not the whole buffer.
        std::memcpy(to.get(), from.get(), length);
        benchmark::DoNotOptimize(to.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_MemcpyFloor);
} // namespace

BENCHMARK_MAIN();
