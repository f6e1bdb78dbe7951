#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

// Replaces every form of the global operator new and delete in the test binaries. Counting is
// a thread-local increment: no lock, no allocation, safe from any thread.

namespace
{
thread_local std::size_t allocationCount = 0;
thread_local std::size_t deallocationCount = 0;

void* allocate (std::size_t bytes, std::size_t alignment)
{
    ++allocationCount;
    if (bytes == 0)
        bytes = 1;

    void* p = nullptr;
    if (alignment <= alignof (std::max_align_t))
        p = std::malloc (bytes);
    else if (posix_memalign (&p, alignment, bytes) != 0)
        p = nullptr;
    return p;
}

void* allocateOrThrow (std::size_t bytes, std::size_t alignment)
{
    for (;;)
    {
        if (auto* p = allocate (bytes, alignment))
            return p;

        auto* handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void release (void* p) noexcept
{
    if (p == nullptr)
        return;
    ++deallocationCount;
    std::free (p);
}
} // namespace

namespace quenova::test
{
ScopedAllocationCount::ScopedAllocationCount() noexcept
    : allocationsAtStart (allocationCount), deallocationsAtStart (deallocationCount)
{
}

std::size_t ScopedAllocationCount::allocations() const noexcept { return allocationCount - allocationsAtStart; }
std::size_t ScopedAllocationCount::deallocations() const noexcept { return deallocationCount - deallocationsAtStart; }
std::size_t ScopedAllocationCount::count() const noexcept { return allocations() + deallocations(); }
} // namespace quenova::test

void* operator new (std::size_t bytes) { return allocateOrThrow (bytes, 0); }
void* operator new[] (std::size_t bytes) { return allocateOrThrow (bytes, 0); }
void* operator new (std::size_t bytes, std::align_val_t a) { return allocateOrThrow (bytes, static_cast<std::size_t> (a)); }
void* operator new[] (std::size_t bytes, std::align_val_t a) { return allocateOrThrow (bytes, static_cast<std::size_t> (a)); }
void* operator new (std::size_t bytes, const std::nothrow_t&) noexcept { return allocate (bytes, 0); }
void* operator new[] (std::size_t bytes, const std::nothrow_t&) noexcept { return allocate (bytes, 0); }
void* operator new (std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate (bytes, static_cast<std::size_t> (a)); }
void* operator new[] (std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate (bytes, static_cast<std::size_t> (a)); }

void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, std::size_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p); }
