#pragma once

#include "model/PlaybackOrder.h"
#include "model/StepMask.h"
#include <algorithm>
#include <cstdint>
#include <limits>

/*  The held-target search (and the search for the next event) exactly as they walked one absolute step at a time: the tests
    compare the faster search against it, the benchmarks measure against it. Do not optimise it.
*/

namespace quenova::reference
{

inline constexpr int referencePagesPerWindow = 3;

inline int parameterSearchWindowStepsReference (const PlaybackOrder& order) noexcept
{
    auto longest = static_cast<int> (order.length);

    // A count beyond the array can only come from a damaged value; never read past it.
    const auto usedSegments = std::min<std::uint64_t> (order.segmentCount, PlaybackOrder::maxSegments);

    for (std::uint64_t i = 0; i < usedSegments; ++i)
        longest = std::max (longest, static_cast<int> (order.segments[static_cast<std::size_t> (i)].length));

    const auto pages = (PlaybackOrder::readLength (longest) + StepMask::stepsPerWord - 1) / StepMask::stepsPerWord;
    return pages * referencePagesPerWindow * StepMask::stepsPerWord;
}

inline int resolveHeldParameterTargetReference (std::int64_t absoluteStep, StepMask eventSteps, const PlaybackOrder& order,
                                int fallbackStep) noexcept
{
    if (eventSteps.isEmpty())
        return -1;

    const auto window = parameterSearchWindowStepsReference (order);
    auto a = absoluteStep;

    for (int walked = 0; walked <= window; ++walked)
    {
        const auto source = order.sourceStepForAbsoluteStep (a);

        if (eventSteps.test (source))
            return source;

        if (a == std::numeric_limits<std::int64_t>::min())
            break;

        --a;
    }

    return fallbackStep;
}

inline int stepsToNextParameterEventReference (std::int64_t absoluteStep, StepMask eventSteps, const PlaybackOrder& order) noexcept
{
    if (eventSteps.isEmpty())
        return 0;

    const auto window = parameterSearchWindowStepsReference (order);

    for (int k = 1; k <= window; ++k)
    {
        if (absoluteStep > std::numeric_limits<std::int64_t>::max() - k)
            break;

        if (eventSteps.test (order.sourceStepForAbsoluteStep (absoluteStep + k)))
            return k;
    }

    return 0;
}
} // namespace quenova::reference
