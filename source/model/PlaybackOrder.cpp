#include "model/PlaybackOrder.h"

#include "model/PlaybackOrderShuffle.h"
#include <algorithm>

namespace quenova
{
using namespace playback_order_detail;

int PlaybackOrder::sourceStepForAbsoluteStep (long long absoluteStep) const noexcept
{
    const auto inForce = findOrderInForce (*this, absoluteStep);
    const long long n = readLength (inForce.length);

    // Floor division: positions count from the absolute origin, also before it.
    long long pass = 0;
    long long position = 0;
    splitIntoPass (absoluteStep, n, pass, position);

    const auto p = static_cast<int> (position);
    const auto lengthSteps = static_cast<int> (n);

    switch (inForce.mode)
    {
        case PlaybackMode::backward:    return lengthSteps - 1 - p;
        case PlaybackMode::random:      return permutePosition (p, pass, inForce.seed, lengthSteps);
        case PlaybackMode::randomFixed: return permutePosition (p, 0, inForce.seed, lengthSteps);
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
    if (const auto source = walkShuffle (static_cast<std::uint32_t> (position), rounds, n, maxWalk); source >= 0)
        return source;

    // Only a position outside the pattern gets here: keep the walk's last value, as before.
    auto x = static_cast<std::uint32_t> (position) & rounds.mask;

    for (int walk = 0; walk < maxWalk; ++walk)
        x = applyShuffle (x, rounds);

    const auto modulus = n & 255u;
    return static_cast<int> (modulus == 0 ? x : x % modulus);
}
} // namespace quenova
