#pragma once

#include <cstdint>

// Heap bytes in use in the whole process, counted by the replaced global
// operator new and delete of CHeapCounter.cpp (linked only into the benchmark
// that measures memory). Sizes are the allocator's usable sizes, so a count
// includes the allocator's rounding but not its bookkeeping.
class CHeapCounter
{
public:
    static int64_t Current();
    static int64_t Peak();
    // Starts a new peak from the bytes in use now.
    static void ResetPeak();
};
