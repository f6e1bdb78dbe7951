/*
 * Finds the latest step, going back from a given one, whose source step is in a set.
 * resolveHeldParameterTarget() leaves the walk to the playback order and takes its limit from
 * parameterSearchWindowSteps().
 */
#include "engine/HeldParameterTarget.h"

#include <algorithm>

namespace quenova
{
namespace
{
constexpr int pagesPerWindow = 3;
}

int parameterSearchWindowSteps (const PlaybackOrder& order) noexcept
{
    auto longest = static_cast<int> (order.length);

    // A count beyond the array can only come from a damaged value; never read past it.
    const auto usedSegments = std::min<std::uint64_t> (order.segmentCount, PlaybackOrder::maxSegments);

    for (std::uint64_t i = 0; i < usedSegments; ++i)
        longest = std::max (longest, static_cast<int> (order.segments[static_cast<std::size_t> (i)].length));

    // Rounds up to whole pages: a longest length of 33 gives 2 pages, so 2 x 3 x 32 = 192 steps.
    const auto pages = (PlaybackOrder::readLength (longest) + StepMask::stepsPerWord - 1) / StepMask::stepsPerWord;
    return pages * pagesPerWindow * StepMask::stepsPerWord;
}

int resolveHeldParameterTarget (std::int64_t absoluteStep, StepMask eventSteps, const PlaybackOrder& order,
                                int fallbackStep, const PlaybackOrderShuffleCache* shuffles) noexcept
{
    if (eventSteps.isEmpty())
        return -1;

    long long found = 0;
    // The + 1 counts absoluteStep itself on top of the window behind it.
    const auto source = order.findLatestSourceStep (eventSteps, absoluteStep, parameterSearchWindowSteps (order) + 1, found,
                                                      shuffles);
    return source >= 0 ? source : fallbackStep;
}
} // namespace quenova
