/*
 * Computes step masks and spans from plain values, keeping no state. Lengths and counts are
 * limited to the mask's size before a loop or division uses them, so callers may pass raw numbers.
 */
#include "engine/PatternMasks.h"

#include <algorithm>

namespace quenova
{
int patternSpanSteps (int patternLength) noexcept
{
    const auto length = std::clamp (patternLength, 1, StepMask::stepCount);
    // Rounds up: a length of 33 gives (33 + 31) / 32 = 2 pages, hence 64 steps.
    const auto pages = (length + StepMask::stepsPerWord - 1) / StepMask::stepsPerWord;
    return pages * StepMask::stepsPerWord;
}

StepMask makePatternFillMask (int preset, StepMask given, int count) noexcept
{
    StepMask mask;

    if (! isValidPatternFillPreset (preset) || count < 1)
        return mask;

    const auto steps = std::min (count, StepMask::stepCount);

    for (int step = 0; step < steps; ++step)
    {
        switch (static_cast<PatternFillPreset> (preset))
        {
            case PatternFillPreset::everyFourthStep: mask.setTo (step, step % 4 == 0); break;
            case PatternFillPreset::everyEighthStep: mask.setTo (step, step % 8 == 0); break;
            // Indices count from 0 while the preset names count from 1, so the odd steps are the
            // even indices.
            case PatternFillPreset::oddSteps:        mask.setTo (step, step % 2 == 0); break;
            case PatternFillPreset::evenSteps:       mask.setTo (step, step % 2 == 1); break;
            case PatternFillPreset::allSteps:        mask.set (step); break;
            case PatternFillPreset::random:          mask.setTo (step, given.test (step)); break;
            case PatternFillPreset::none:            break;
        }
    }

    return mask;
}

StepMask shiftStepMask (StepMask mask, PatternShiftDirection direction, int length) noexcept
{
    if (! isValidPatternShiftDirection (direction))
        return mask;

    const auto steps = std::clamp (length, 1, StepMask::stepCount);
    // A left move is written as steps - 1 to the right, which keeps the sum non-negative for the
    // modulo: with 16 steps, step 0 goes to 15.
    const auto offset = direction == PatternShiftDirection::left ? steps - 1 : 1;

    // Steps from the span on keep their place; only the span rotates.
    StepMask shifted = mask;

    for (int step = 0; step < steps; ++step)
        shifted.clear (step);

    // Reads the untouched mask, so a step already moved is not moved again.
    for (int step = 0; step < steps; ++step)
        if (mask.test (step))
            shifted.set ((step + offset) % steps);

    return shifted;
}
} // namespace quenova
