#pragma once

#include "model/WholeNumbers.h"
#include <optional>

namespace quenova
{
/** The exact positions of one absolute step on a step grid, found once so that later blocks
    compare with two doubles instead of dividing.

    Every ppq from firstPpq to lastPpq (both included), and no other, has
    floor (ppq / L) == absoluteStep as doubles, L being the grid's step length in quarter notes.
    A rounded quotient never falls as its dividend grows, so the bounds are where the quotient
    crosses absoluteStep and absoluteStep + 1.

    Plain value, any thread.
*/
struct StepSpan
{
    long long absoluteStep = 0;
    double firstPpq = 0.0;
    double lastPpq = -1.0;

    /** The span of step k on a grid of step length L (quarter notes); none where L is not
        positive and finite, or |k| is 2^52 - 1 or more (there the steps are no longer whole
        numbers apart as doubles).
    */
    static std::optional<StepSpan> of (long long absoluteStep, double stepLength) noexcept;

    bool contains (double ppq) const noexcept { return ppq >= firstPpq && ppq <= lastPpq; }

    /** The offset in samples of `ppq` in a block starting at startPpq, rounded to the nearest
        sample (halves up): the scheduler's rounding. It never falls as ppq grows and never rises
        as startPpq grows.
    */
    static double sampleOffset (double ppq, double startPpq, double samplesPerQuarter) noexcept
    {
        return wholeNumbers::floor ((ppq - startPpq) * samplesPerQuarter + 0.5);
    }

    /** The largest block start at which a step at stepPpq lies at or past the block's end:
        sampleOffset (stepPpq, start, samplesPerQuarter) >= numSamples. None where the inputs are
        not finite or positive.
    */
    static std::optional<double> lastStartBefore (double stepPpq, double samplesPerQuarter, int numSamples) noexcept;
};
} // namespace quenova
