#include "model/PlaybackOrder.h"

#include "model/SplitMix64.h"
#include <algorithm>

namespace quenova
{
namespace
{
/** The parameters of one keyed shuffle: its bit domain and its four rounds. */
struct ShuffleRounds
{
    int widthBits;
    std::uint32_t mask;
    std::array<std::uint32_t, 4> add;
    std::array<std::uint32_t, 4> mul;
    std::array<int, 4> rot;
};

ShuffleRounds makeShuffleRounds (long long cycle, std::uint64_t seed, bool smallDomain) noexcept
{
    std::array<std::uint64_t, 4> keys {};
    keys[0] = splitmix64 (splitmix64 (seed ^ splitmix64 (static_cast<std::uint64_t> (cycle))));

    for (std::size_t r = 1; r < keys.size(); ++r)
        keys[r] = mix64 (keys[r - 1] + splitMix64Increment + r);

    ShuffleRounds rounds {};
    rounds.widthBits = smallDomain ? 5 : 8;
    rounds.mask = smallDomain ? 31u : 255u;

    for (std::size_t r = 0; r < keys.size(); ++r)
    {
        const auto key = keys[r];

        if (smallDomain)
        {
            rounds.add[r] = static_cast<std::uint32_t> (key & 31u);
            rounds.mul[r] = static_cast<std::uint32_t> ((key >> 5) & 31u) | 1u;
            rounds.rot[r] = static_cast<int> ((key >> 10) & 3u) + 1;
        }
        else
        {
            rounds.add[r] = static_cast<std::uint32_t> (key & 255u);
            rounds.mul[r] = static_cast<std::uint32_t> ((key >> 8) & 255u) | 1u;
            rounds.rot[r] = static_cast<int> ((key >> 16) % 7u) + 1;
        }
    }

    return rounds;
}

std::uint32_t rotateLeft (std::uint32_t y, int bits, const ShuffleRounds& rounds) noexcept
{
    return ((y << bits) | (y >> (rounds.widthBits - bits))) & rounds.mask;
}

/** One application of the shuffle; a bijection of the domain because every multiplier is
    odd and every other step (add, xor-shift, rotate) is invertible.
*/
std::uint32_t applyShuffle (std::uint32_t x, const ShuffleRounds& rounds) noexcept
{
    auto y = ((x + rounds.add[0]) * rounds.mul[0]) & rounds.mask;
    y ^= y >> 1;

    for (std::size_t r = 1; r < 4; ++r)
    {
        y = ((rotateLeft (y, rounds.rot[r - 1], rounds) + rounds.add[r]) * rounds.mul[r]) & rounds.mask;
        y ^= y >> 1;
    }

    return rotateLeft (y, rounds.rot[3], rounds);
}
} // namespace

int PlaybackOrder::sourceStepForAbsoluteStep (long long absoluteStep) const noexcept
{
    auto modeInForce = mode;
    auto lengthInForce = static_cast<int> (length);
    auto seedInForce = seed;

    // A count beyond the array can only come from a damaged value; never read past it.
    const auto usedSegments = static_cast<std::size_t> (std::min<std::uint64_t> (segmentCount, maxSegments));

    if (usedSegments > 0)
    {
        std::size_t low = 0;
        std::size_t high = usedSegments;

        while (low < high)
        {
            const auto middle = low + (high - low) / 2;

            if (segments[middle].startAbsoluteStep > absoluteStep)
                high = middle;
            else
                low = middle + 1;
        }

        if (low > 0)
        {
            const auto& segment = segments[low - 1];
            modeInForce = segment.mode;
            lengthInForce = segment.length;
            seedInForce = segment.seed;
        }
    }

    const long long n = readLength (lengthInForce);

    // Floor division: positions count from the absolute origin, also before it.
    auto position = absoluteStep % n;
    auto pass = absoluteStep / n;

    if (position < 0)
    {
        position += n;
        --pass;
    }

    const auto p = static_cast<int> (position);
    const auto lengthSteps = static_cast<int> (n);

    switch (modeInForce)
    {
        case PlaybackMode::backward:    return lengthSteps - 1 - p;
        case PlaybackMode::random:      return permutePosition (p, pass, seedInForce, lengthSteps);
        case PlaybackMode::randomFixed: return permutePosition (p, 0, seedInForce, lengthSteps);
        case PlaybackMode::forward:
        default:                        return p;
    }
}

std::uint64_t PlaybackOrder::seedForNewSteps() const noexcept
{
    const auto usedSegments = std::min<std::uint64_t> (segmentCount, maxSegments);
    return usedSegments > 0 ? segments[static_cast<std::size_t> (usedSegments - 1)].seed : seed;
}

int PlaybackOrder::permutePosition (int position, long long cycle, unsigned long long seed, int length) noexcept
{
    const auto n = static_cast<std::uint32_t> (std::clamp (length, 1, maxLength));
    const bool smallDomain = length <= 32;
    const auto rounds = makeShuffleRounds (cycle, seed, smallDomain);
    const int maxWalk = smallDomain ? 32 : 256;

    // Cycle walking: π permutes the whole domain, so from a position below n the walk
    // meets a value below n again within one orbit.
    auto x = static_cast<std::uint32_t> (position) & rounds.mask;

    for (int walk = 0; walk < maxWalk; ++walk)
    {
        x = applyShuffle (x, rounds);

        if (x < n)
            return static_cast<int> (x);
    }

    const auto modulus = n & 255u;
    return static_cast<int> (modulus == 0 ? x : x % modulus);
}
} // namespace quenova
