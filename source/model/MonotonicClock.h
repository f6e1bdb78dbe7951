#pragma once

#include <cstdint>

namespace quenova
{
/** A monotonic tick count for seeding and timing: never goes backwards, unrelated to wall time.
    On macOS it is the host's absolute time; elsewhere a steady clock in nanoseconds.
    Any thread; no allocation, no lock.
*/
std::uint64_t readMonotonicClockTicks() noexcept;

/** A 64-bit seed for a track's random orders and draws, never 0: the clock reading mixed
    with the track's running id. Same inputs, same seed.
*/
std::uint64_t makeTrackSeed (std::uint64_t clockTicks, std::uint64_t trackId) noexcept;
} // namespace quenova
