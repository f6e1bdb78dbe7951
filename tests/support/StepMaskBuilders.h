#pragma once

#include "model/StepMask.h"

#include <initializer_list>
#include <vector>

namespace quenova::test
{
/** Step masks written the way a test reads them. */
inline StepMask maskOf (std::initializer_list<int> steps)
{
    StepMask mask;
    for (const auto step : steps)
        mask.set (step);
    return mask;
}

/** Steps first, first + stride, ... below end. */
inline StepMask maskOfRange (int first, int end, int stride = 1)
{
    StepMask mask;
    for (int step = first; step < end; step += stride)
        mask.set (step);
    return mask;
}

inline std::vector<int> stepsOf (const StepMask& mask)
{
    std::vector<int> steps;
    for (int step = 0; step < StepMask::stepCount; ++step)
        if (mask.test (step))
            steps.push_back (step);
    return steps;
}
} // namespace quenova::test
