/*
 * Replaces every global operator new and delete so the process keeps a running count of heap bytes
 * in use and the highest count reached. Each allocation goes through malloc or posix_memalign,
 * then Count adds the block's malloc_usable_size to the total and raises the peak. Each release
 * subtracts that same usable size before free, so the total stays balanced for any block that was
 * counted on the way in. Both counters are relaxed atomics, so each is updated consistently on its
 * own, but they are not ordered against other memory. CHeapCounter's static methods read the
 * counters or restart the peak.
 */
#include "CHeapCounter.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace
{
std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};

// fetch_add returns the old total, so adding size gives the total that includes this block. On
// failure, compare_exchange_weak reloads peak, and the loop ends once the store succeeds or
// another thread has already stored a peak of at least now. Example: peak 100 and now 150, so the
// exchange stores 150.
void Count(void* p)
{
    const auto size = static_cast<int64_t>(malloc_usable_size(p));
    const int64_t now = g_current.fetch_add(size, std::memory_order_relaxed) + size;
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed))
    {
    }
}

void* Allocate(std::size_t size)
{
    // A zero-byte request is sent to malloc as 1 byte, so new(0) still gets a real block rather
    // than a null that would count as failure.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr)
    {
        Count(p);
    }
    return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align)
{
    void* p = nullptr;
    const auto a = static_cast<std::size_t>(align);
    // posix_memalign needs an alignment that is a power-of-two multiple of sizeof(void*), so
    // smaller requests such as 4 are raised to sizeof(void*). A non-zero result means no block was
    // allocated, and nothing is counted.
    if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size == 0 ? 1 : size) != 0)
    {
        return nullptr;
    }
    Count(p);
    return p;
}

void Release(void* p) noexcept
{
    // Deleting a null pointer is a no-op, and returning here keeps null away from
    // malloc_usable_size.
    if (p == nullptr)
    {
        return;
    }
    // The usable size is read before free, while the block still belongs to the process, and it
    // matches what Count added.
    g_current.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

void* AllocateOrThrow(std::size_t size)
{
    void* p = Allocate(size);
    if (p == nullptr)
    {
        throw std::bad_alloc();
    }
    return p;
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t align)
{
    void* p = AllocateAligned(size, align);
    if (p == nullptr)
    {
        throw std::bad_alloc();
    }
    return p;
}
} // namespace

int64_t CHeapCounter::Current()
{
    return g_current.load(std::memory_order_relaxed);
}

int64_t CHeapCounter::Peak()
{
    return g_peak.load(std::memory_order_relaxed);
}

void CHeapCounter::ResetPeak()
{
    // A later Peak() reports the highest total reached since this call, starting from the bytes in
    // use now.
    g_peak.store(g_current.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// The throwing forms turn a null result into std::bad_alloc, and the nothrow forms return the null
// unchanged.
void* operator new(std::size_t size)
{
    return AllocateOrThrow(size);
}
void* operator new[](std::size_t size)
{
    return AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align)
{
    return AllocateAlignedOrThrow(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align)
{
    return AllocateAlignedOrThrow(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept
{
    return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept
{
    return AllocateAligned(size, align);
}

// Every delete form, whether sized or aligned, ignores its extra arguments, because the size comes
// from the block itself and free also releases posix_memalign blocks.
void operator delete(void* p) noexcept
{
    Release(p);
}
void operator delete[](void* p) noexcept
{
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    Release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    Release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    Release(p);
}
