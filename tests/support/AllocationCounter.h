#pragma once

#include <cstddef>

namespace quenova::test
{
/** Counts calls of the global operator new and operator delete (and, outside the sanitizer
    builds, of malloc, calloc, realloc and free) made on the constructing thread
    while this object lives. Tests wrap an audio-thread path in one to prove it allocates nothing:

        const ScopedAllocationCount allocations;
        voice.render (buffer, 0, 512);
        EXPECT_EQ (allocations.count(), 0u);

    The counters are thread-local, so work on other threads (a message pump, a worker) never
    shows up; nested scopes on one thread each see their own share.
*/
class ScopedAllocationCount
{
public:
    ScopedAllocationCount() noexcept;
    ~ScopedAllocationCount() = default;

    ScopedAllocationCount (const ScopedAllocationCount&) = delete;
    ScopedAllocationCount& operator= (const ScopedAllocationCount&) = delete;

    /** Allocations plus deallocations since construction. */
    std::size_t count() const noexcept;
    std::size_t allocations() const noexcept;
    std::size_t deallocations() const noexcept;

private:
    std::size_t allocationsAtStart;
    std::size_t deallocationsAtStart;
};
} // namespace quenova::test
