#include "engine/HeardStepSpan.h"

#include <cmath>
#include <limits>

namespace quenova
{
namespace
{
// Where the heard-step history stops recording (its ratio limit), less a step either side.
constexpr double largestSpannedStep = 9.0e15 - 2.0;

// From q * y the crossing lies a few doubles away; a search that runs longer gives up.
constexpr int maxSearchSteps = 64;

constexpr double infinity = std::numeric_limits<double>::infinity();

/** The smallest x with x / y >= q, as doubles. */
std::optional<double> lowestReaching (double q, double y) noexcept
{
    auto x = q * y;

    if (! std::isfinite (x))
        return std::nullopt;

    if (x / y >= q)
    {
        for (int i = 0; i < maxSearchSteps; ++i)
        {
            const auto below = std::nextafter (x, -infinity);

            if (! (below / y >= q))
                return x;

            x = below;
        }

        return std::nullopt;
    }

    for (int i = 0; i < maxSearchSteps; ++i)
    {
        x = std::nextafter (x, infinity);

        if (x / y >= q)
            return x;
    }

    return std::nullopt;
}

/** The largest x with x / y <= q, as doubles. */
std::optional<double> highestWithin (double q, double y) noexcept
{
    auto x = q * y;

    if (! std::isfinite (x))
        return std::nullopt;

    if (x / y <= q)
    {
        for (int i = 0; i < maxSearchSteps; ++i)
        {
            const auto above = std::nextafter (x, infinity);

            if (! (above / y <= q))
                return x;

            x = above;
        }

        return std::nullopt;
    }

    for (int i = 0; i < maxSearchSteps; ++i)
    {
        x = std::nextafter (x, -infinity);

        if (x / y <= q)
            return x;
    }

    return std::nullopt;
}
} // namespace

std::optional<HeardStepSpan> HeardStepSpan::of (std::int64_t k, double Y) noexcept
{
    const auto step = static_cast<double> (k);

    if (! (Y > 0.0) || ! std::isfinite (Y) || ! (std::abs (step) < largestSpannedStep))
        return std::nullopt;

    const auto first = lowestReaching (step, Y);
    const auto last = highestWithin (step + 1.0, Y);

    if (! first.has_value() || ! last.has_value())
        return std::nullopt;

    return HeardStepSpan { *first, *last };
}
} // namespace quenova
