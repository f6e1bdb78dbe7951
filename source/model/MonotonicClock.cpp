#include "model/MonotonicClock.h"

#include "model/SplitMix64.h"

#if defined(__APPLE__)
 #include <mach/mach_time.h>
#else
 #include <chrono>
#endif

namespace quenova
{
std::uint64_t readMonotonicClockTicks() noexcept
{
#if defined(__APPLE__)
    return mach_absolute_time();
#else
    const auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t> (std::chrono::duration_cast<std::chrono::nanoseconds> (sinceEpoch).count());
#endif
}

std::uint64_t makeTrackSeed (std::uint64_t clockTicks, std::uint64_t trackId) noexcept
{
    const auto x = clockTicks ^ (trackId * splitMix64Increment);

    // The finaliser maps only 0 to 0; a zero seed would be indistinguishable from "no seed".
    if (x == 0)
        return 0x41A6E9D57C238BF1ull;

    return mix64 (x);
}
} // namespace quenova
