/*
 * Counts heap allocations and deallocations separately for each thread, so a test can measure what
 * a stretch of its own code does. The replaced operators go through allocate and release, which
 * bump one of two running totals and then call the system allocator; the replaced C functions bump
 * the same totals directly. A ScopedAllocationCount remembers both totals when it is built and
 * later reports the difference, so it must be read on the thread that built it.
 */
#include "support/AllocationCounter.h"
#include "support/Sanitizers.h"

#include <cstdlib>
#include <new>

#include <cerrno>

// Replaces every form of the global operator new and delete in the test binaries and, outside
// the sanitizer builds, the C allocation functions too: JUCE's containers (MidiBuffer, Array,
// HeapBlock) grow through malloc and realloc, never through operator new. Counting is a
// thread-local increment: no lock, no allocation, safe from any thread.
//
// The sanitizers interpose the C allocation functions themselves, so those builds count
// operator new and delete only.

#if QUENOVA_ADDRESS_SANITIZER || QUENOVA_THREAD_SANITIZER
 #define QUENOVA_COUNT_C_ALLOCATIONS 0
#else
 #define QUENOVA_COUNT_C_ALLOCATIONS 1
#endif

namespace
{
thread_local std::size_t allocationCount = 0;
thread_local std::size_t deallocationCount = 0;

#if QUENOVA_COUNT_C_ALLOCATIONS
// These glibc entry points bypass the replacements at the end of the file. Calling malloc from
// here instead would count each operator new twice, and malloc calling itself would never end.
extern "C"
{
    void* __libc_malloc (std::size_t);
    void* __libc_calloc (std::size_t, std::size_t);
    void* __libc_realloc (void*, std::size_t);
    void* __libc_memalign (std::size_t, std::size_t);
    void __libc_free (void*);
}

// The plain operator forms pass alignment 0, which takes the malloc branch. Where max_align_t has
// alignment 16, a request for 64 goes to memalign.
void* systemAllocate (std::size_t bytes, std::size_t alignment) noexcept
{
    return alignment <= alignof (std::max_align_t) ? __libc_malloc (bytes) : __libc_memalign (alignment, bytes);
}

void systemFree (void* p) noexcept { __libc_free (p); }
#else
void* systemAllocate (std::size_t bytes, std::size_t alignment) noexcept
{
    void* p = nullptr;
    // posix_memalign reports failure through its return value, so that is turned into the null
    // pointer the callers test for.
    if (alignment <= alignof (std::max_align_t))
        p = std::malloc (bytes);
    else if (posix_memalign (&p, alignment, bytes) != 0)
        p = nullptr;
    return p;
}

void systemFree (void* p) noexcept { std::free (p); }
#endif

void* allocate (std::size_t bytes, std::size_t alignment)
{
    // Counted before the attempt, so a failed request counts too.
    ++allocationCount;
    // malloc may return null for zero bytes, which allocateOrThrow would take for exhausted
    // memory.
    if (bytes == 0)
        bytes = 1;

    return systemAllocate (bytes, alignment);
}

void* allocateOrThrow (std::size_t bytes, std::size_t alignment)
{
    // The handler may release memory, so the request is tried again after it returns. Each try
    // counts: one failure followed by a success adds two allocations.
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
    systemFree (p);
}
} // namespace

namespace quenova::test
{
// The totals are never reset, so scopes can nest. If the total is 5 here and 8 later,
// allocations() gives 3.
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
// The nothrow forms try once, without the new handler, and hand back null on failure.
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

#if QUENOVA_COUNT_C_ALLOCATIONS
// Every block still comes from glibc's allocator, so memory from any of these functions may be
// freed by any other, as in a program without them.
extern "C"
{
    void* malloc (std::size_t bytes)
    {
        ++allocationCount;
        return __libc_malloc (bytes);
    }

    void* calloc (std::size_t count, std::size_t bytes)
    {
        // Both factors are passed on unmultiplied, leaving the overflow check to glibc.
        ++allocationCount;
        return __libc_calloc (count, bytes);
    }

    void* realloc (void* p, std::size_t bytes)
    {
        // Counts one allocation and no deallocation, even when the block moves. A malloc, realloc
        // and free sequence therefore gives two allocations and one deallocation.
        ++allocationCount;
        return __libc_realloc (p, bytes);
    }

    void free (void* p)
    {
        if (p == nullptr)
            return;
        ++deallocationCount;
        __libc_free (p);
    }

    void* aligned_alloc (std::size_t alignment, std::size_t bytes)
    {
        ++allocationCount;
        return __libc_memalign (alignment, bytes);
    }

    void* memalign (std::size_t alignment, std::size_t bytes)
    {
        ++allocationCount;
        return __libc_memalign (alignment, bytes);
    }

    int posix_memalign (void** out, std::size_t alignment, std::size_t bytes)
    {
        // A power of two shares no bits with the number below it: 32 & 31 is 0, but 24 & 23 is 16,
        // so 24 is refused. Refused calls are not counted, and on either error *out stays
        // untouched.
        if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
            return EINVAL;
        ++allocationCount;
        auto* p = __libc_memalign (alignment, bytes);
        if (p == nullptr)
            return ENOMEM;
        *out = p;
        return 0;
    }
}
#endif
