// GetAccountInfo of 10k, 100k and 1M items over loopback: time, and the heap
// the call takes beside the size of the list it leaves in `entries`.
#include "CAccountService.h"
#include "CBenchPeer.h"
#include "CHeapCounter.h"
#include "CReplyBuilder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

namespace
{
constexpr int ENTRY_COUNT = 100;
constexpr int32_t AMOUNT_SCALE = 100;
// How an entry's items are spread over its three lists, in percent.
constexpr int FIRST_SHARE = 50;
constexpr int SECOND_SHARE = 30;

const char* const ITEM_KINDS[] = {"Internet", "Traffic", "Phone", "Static IP",
                                  "TV pack",  "Cloud",   "Rent",  "Discount"};

// Item names of about 16 bytes ("Static IP #0001234"), as a tariff line reads.
std::string ItemName(int64_t i)
{
    char text[48];
    std::snprintf(text, sizeof text, "%s #%07lld", ITEM_KINDS[i % 8], static_cast<long long>(i));
    return text;
}

std::vector<uint8_t> BuildReply(int64_t items)
{
    std::vector<uint8_t> reply = CReplyBuilder::Acknowledgement(FN_GET_ACCOUNT_INFO);
    CReplyBuilder results;
    results.AddInt(AMOUNT_SCALE);
    int64_t next = 0;
    for (int e = 0; e < ENTRY_COUNT; ++e)
    {
        // Items are dealt evenly; the first entries take the remainder.
        const int64_t inEntry = items / ENTRY_COUNT + (e < items % ENTRY_COUNT ? 1 : 0);
        const int64_t first = inEntry * FIRST_SHARE / 100;
        const int64_t second = inEntry * SECOND_SHARE / 100;
        const int64_t lists[3] = {first, second, inEntry - first - second};
        results.AddInt(1);
        char name[48];
        std::snprintf(name, sizeof name, "Contract 2024/%04d", e);
        results.AddString(name);
        for (int64_t count : lists)
        {
            for (int64_t k = 0; k < count; ++k, ++next)
            {
                results.AddInt(1);
                results.AddInt(static_cast<int32_t>(100000 + next));
                results.AddString(ItemName(next));
                results.AddInt64(-150 + (next % 10000) * 7);
            }
            results.AddInt(0);
        }
    }
    results.AddInt(0);
    const std::vector<uint8_t> tail = results.Finish();
    reply.insert(reply.end(), tail.begin(), tail.end());
    return reply;
}

// Replies are built once per size: the 1M reply takes a while.
const std::vector<uint8_t>& ReplyFor(int64_t items)
{
    static std::map<int64_t, std::vector<uint8_t>> built;
    auto it = built.find(items);
    if (it == built.end())
    {
        it = built.emplace(items, BuildReply(items)).first;
    }
    return it->second;
}

// A string's own heap block: nothing while it fits the small-string buffer.
size_t StringHeap(const std::string& s)
{
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

size_t ItemsHeld(const std::vector<AccountItem>& items)
{
    size_t bytes = items.capacity() * sizeof(AccountItem);
    for (const AccountItem& item : items)
    {
        bytes += StringHeap(item.name);
    }
    return bytes;
}

// The data held in `entries`: the vectors' blocks (by capacity) and the
// strings' heap blocks (capacity + terminator), as requested from the heap.
size_t EntriesHeld(const std::vector<AccountEntry>& entries)
{
    size_t bytes = entries.capacity() * sizeof(AccountEntry);
    for (const AccountEntry& entry : entries)
    {
        bytes += StringHeap(entry.name) + ItemsHeld(entry.firstItems) +
                 ItemsHeld(entry.secondItems) + ItemsHeld(entry.thirdItems);
    }
    return bytes;
}

int64_t CountItems(const std::vector<AccountEntry>& entries)
{
    int64_t n = 0;
    for (const AccountEntry& entry : entries)
    {
        n += static_cast<int64_t>(entry.firstItems.size() + entry.secondItems.size() +
                                  entry.thirdItems.size());
    }
    return n;
}

void BM_GetAccountInfo(benchmark::State& state)
{
    const int64_t items = state.range(0);
    CBenchPeer peer;
    peer.callReply = ReplyFor(items);
    if (!peer.Start())
    {
        state.SkipWithError(peer.Error().c_str());
        return;
    }
    CAccountService service;
    if (!peer.ConnectClient(service))
    {
        state.SkipWithError("connect failed");
        return;
    }

    // A first fetch into an empty list, untimed: the heap it leaves behind is
    // the list itself.
    const int64_t beforeFirst = CHeapCounter::Current();
    CHeapCounter::ResetPeak();
    if (service.GetAccountInfo() != ACC_DONE || CountItems(service.entries) != items)
    {
        state.SkipWithError("first GetAccountInfo failed");
        return;
    }
    const int64_t heldHeap = CHeapCounter::Current() - beforeFirst;
    int64_t peakDelta = CHeapCounter::Peak() - beforeFirst;

    for (auto _ : state)
    {
        // The old list is part of the baseline; it is freed when the new one
        // takes its place at the end of the call.
        const int64_t before = CHeapCounter::Current();
        CHeapCounter::ResetPeak();
        if (service.GetAccountInfo() != ACC_DONE)
        {
            state.SkipWithError("GetAccountInfo failed");
            break;
        }
        peakDelta = std::max(peakDelta, CHeapCounter::Peak() - before);
    }
    const auto held = static_cast<double>(EntriesHeld(service.entries));
    service.Disconnect();

    state.SetItemsProcessed(state.iterations() * items);
    state.SetComplexityN(items);
    state.counters["held_bytes"] = held;
    state.counters["held_heap_bytes"] = static_cast<double>(heldHeap);
    state.counters["peak_delta_bytes"] = static_cast<double>(peakDelta);
    state.counters["peak_per_held"] = static_cast<double>(peakDelta) / held;
    state.counters["reply_bytes"] = static_cast<double>(peer.callReply.size());
}
BENCHMARK(BM_GetAccountInfo)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
} // namespace

BENCHMARK_MAIN();
