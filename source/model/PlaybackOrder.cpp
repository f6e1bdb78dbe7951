#include "model/PlaybackOrder.h"

#include "model/PlaybackOrderShuffle.h"
#include "model/PlaybackOrderShuffleCache.h"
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

int PlaybackOrder::sourceStepForAbsoluteStep (long long absoluteStep, PlaybackOrderShuffleCache* shuffles) const noexcept
{
    if (shuffles == nullptr)
        return sourceStepForAbsoluteStep (absoluteStep);

    const auto inForce = findOrderInForce (*this, absoluteStep);
    const long long n = readLength (inForce.length);
    long long pass = 0;
    long long position = 0;
    splitIntoPass (absoluteStep, n, pass, position);

    const auto p = static_cast<int> (position);
    const auto lengthSteps = static_cast<int> (n);
    const auto smallDomain = lengthSteps <= 32;

    switch (inForce.mode)
    {
        case PlaybackMode::backward:    return lengthSteps - 1 - p;
        case PlaybackMode::random:      return permuteWithRounds (p, shuffles->roundsFor (pass, inForce.seed, smallDomain), lengthSteps, smallDomain);
        case PlaybackMode::randomFixed: return permuteWithRounds (p, shuffles->roundsFor (0, inForce.seed, smallDomain), lengthSteps, smallDomain);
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
    const bool smallDomain = length <= 32;
    return permuteWithRounds (position, makeShuffleRounds (cycle, seed, smallDomain), length, smallDomain);
}

} // namespace quenova
