/*
 * Finds exact double bounds for rounded positions, so that later checks compare instead of
 * dividing or rounding. One function bounds the positions that belong to a step, the other the
 * block starts that leave a step outside the block.
 */
#include "model/StepSpan.h"

#include "model/DoubleCrossings.h"
#include <cmath>
#include <limits>

namespace quenova
{
namespace
{
// Below 2^52 every whole double and its successor are whole numbers apart, and the quotient's
// floor is exact.
constexpr long long largestSpannedStep = (1ll << 52) - 2;
} // namespace

std::optional<StepSpan> StepSpan::of (long long absoluteStep, double stepLength) noexcept
{
    if (! (stepLength > 0.0) || ! std::isfinite (stepLength)
        || absoluteStep > largestSpannedStep || absoluteStep < -largestSpannedStep)
        return std::nullopt;

    const auto step = static_cast<double> (absoluteStep);
    const auto first = doubleCrossings::lowestWithQuotientAtLeast (step, stepLength);
    const auto next = doubleCrossings::lowestWithQuotientAtLeast (step + 1.0, stepLength);

    if (! first.has_value() || ! next.has_value())
        return std::nullopt;

    // The last position is the double just below the next step's first one, so neighbouring spans
    // meet without gap or overlap.
    return StepSpan { absoluteStep, *first, std::nextafter (*next, -std::numeric_limits<double>::infinity()) };
}

std::optional<double> StepSpan::lastStartBefore (double stepPpq, double samplesPerQuarter, int numSamples) noexcept
{
    if (! std::isfinite (stepPpq) || ! (samplesPerQuarter > 0.0) || ! std::isfinite (samplesPerQuarter) || numSamples < 1)
        return std::nullopt;

    const auto blockEnd = static_cast<double> (numSamples);
    // Halves round up, so the offset reaches numSamples at numSamples - 0.5: for 512 samples,
    // 511.5 samples before the step. Rounding can shift this slightly, so the predicate decides.
    const auto guess = stepPpq - (blockEnd - 0.5) / samplesPerQuarter;

    return doubleCrossings::lastWhere (guess, [=] (double start)
                                       { return sampleOffset (stepPpq, start, samplesPerQuarter) >= blockEnd; });
}
} // namespace quenova
