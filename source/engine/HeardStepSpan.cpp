#include "engine/HeardStepSpan.h"

#include "model/DoubleCrossings.h"

#include <cmath>

namespace quenova
{
namespace
{
// Where the heard-step history stops recording (its ratio limit), less a step either side.
constexpr double largestSpannedStep = 9.0e15 - 2.0;
} // namespace

std::optional<HeardStepSpan> HeardStepSpan::of (std::int64_t k, double Y) noexcept
{
    const auto step = static_cast<double> (k);

    if (! (Y > 0.0) || ! std::isfinite (Y) || ! (std::abs (step) < largestSpannedStep))
        return std::nullopt;

    const auto first = doubleCrossings::lowestWithQuotientAtLeast (step, Y);
    const auto last = doubleCrossings::highestWithQuotientAtMost (step + 1.0, Y);

    if (! first.has_value() || ! last.has_value())
        return std::nullopt;

    return HeardStepSpan { *first, *last };
}
} // namespace quenova
