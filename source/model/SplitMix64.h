#pragma once

#include <cstdint>

namespace quenova
{
/** The SplitMix64 output function and generator step, on unsigned 64-bit values with
    wrap-around arithmetic. Saved seeds replay the same playback orders and probability
    draws, so these constants must never change.
*/
inline constexpr std::uint64_t splitMix64Increment = 0x9E3779B97F4A7C15ull;

constexpr std::uint64_t mix64 (std::uint64_t z) noexcept
{
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z;
}

constexpr std::uint64_t splitmix64 (std::uint64_t x) noexcept
{
    return mix64 (x + splitMix64Increment);
}
} // namespace quenova
