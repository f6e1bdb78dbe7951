/*
 * Maps an absolute step to the pattern step that sounds there. The order in force is found first,
 * its length splits the step into a pass and a position, and its mode turns the position into a
 * source step. Only the shuffled modes use the seed, with rounds from the caller's cache or made
 * anew.
 */
#include "model/PlaybackOrder.h"

#include "model/PlaybackOrderShuffle.h"
#include "model/PlaybackOrderShuffleCache.h"
#include <algorithm>

namespace quenova
{
using namespace playback_order_detail;

int PlaybackOrder::sourceStepForAbsoluteStep (long long absoluteStep) const noexcept
{
    return sourceStepForAbsoluteStep (absoluteStep, nullptr);
}

int PlaybackOrder::sourceStepForAbsoluteStep (long long absoluteStep, PlaybackOrderShuffleCache* shuffles) const noexcept
{
    const auto inForce = findOrderInForce (*this, absoluteStep);
    const long long n = readLength (inForce.length);

    // Floor division: positions count from the absolute origin, also before it.
    long long pass = 0;
    long long position = 0;
    // A segment's start does not restart the pass: one starting at step 20 with length 16 begins
    // at position 4.
    splitIntoPass (absoluteStep, n, pass, position);

    const auto p = static_cast<int> (position);
    const auto lengthSteps = static_cast<int> (n);
    const auto smallDomain = lengthSteps <= 32;

    // The rounds of a pass's shuffle, from the caller's kept shuffle when there is one.
    const auto shuffle = [&] (long long cycle)
    {
        return shuffles != nullptr ? permuteWithRounds (p, shuffles->roundsFor (cycle, inForce.seed, smallDomain), lengthSteps, smallDomain)
                                   : permutePosition (p, cycle, inForce.seed, lengthSteps);
    };

    switch (inForce.mode)
    {
        // With length 16, step -1 is position 15 of pass -1 and plays source 0.
        case PlaybackMode::backward:    return lengthSteps - 1 - p;
        case PlaybackMode::random:      return shuffle (pass);
        // The constant cycle 0 gives every pass the same rounds.
        case PlaybackMode::randomFixed: return shuffle (0);
        case PlaybackMode::forward:
        default:                        return p;
    }
}

std::uint64_t PlaybackOrder::seedForNewSteps() const noexcept
{
    // Clamped so that a count above 256 reads the last array element, not past it.
    const auto usedSegments = std::min<std::uint64_t> (segmentCount, maxSegments);
    return usedSegments > 0 ? segments[static_cast<std::size_t> (usedSegments - 1)].seed : seed;
}

int PlaybackOrder::permutePosition (int position, long long cycle, unsigned long long seed, int length) noexcept
{
    const bool smallDomain = length <= 32;
    return permuteWithRounds (position, makeShuffleRounds (cycle, seed, smallDomain), length, smallDomain);
}

} // namespace quenova
