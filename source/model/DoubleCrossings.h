#pragma once

#include <cmath>
#include <limits>
#include <optional>

namespace quenova::doubleCrossings
{
/** The exact double at which a condition on a double switches, for conditions that switch only
    once as the double grows (a rounded quotient crossing a whole number, a rounded offset
    crossing a block's end). Found once by stepping from a close guess one double at a time, so
    that later callers compare with the bound instead of working the condition out again.

    Pure functions, any thread. A search gives up after 64 doubles, where no real crossing lies.
*/
inline constexpr int maxSearchSteps = 64;

/** The smallest x with holds (x), for a condition false below some double and true from it on;
    none where the guess is not finite or the crossing lies too far from it.
*/
template <typename Condition>
std::optional<double> firstWhere (double guess, Condition holds) noexcept
{
    constexpr auto infinity = std::numeric_limits<double>::infinity();
    auto x = guess;

    if (! std::isfinite (x))
        return std::nullopt;

    if (holds (x))
    {
        for (int i = 0; i < maxSearchSteps; ++i)
        {
            const auto below = std::nextafter (x, -infinity);

            if (! holds (below))
                return x;

            x = below;
        }

        return std::nullopt;
    }

    for (int i = 0; i < maxSearchSteps; ++i)
    {
        x = std::nextafter (x, infinity);

        if (holds (x))
            return x;
    }

    return std::nullopt;
}

/** The largest x with holds (x), for a condition true up to some double and false above it;
    none where the guess is not finite or the crossing lies too far from it.
*/
template <typename Condition>
std::optional<double> lastWhere (double guess, Condition holds) noexcept
{
    // The mirror image of firstWhere(): negating a double is exact, and nextafter() steps through
    // the same doubles in either direction.
    const auto mirrored = firstWhere (-guess, [&holds] (double x) { return holds (-x); });
    return mirrored.has_value() ? std::optional<double> (-*mirrored) : std::nullopt;
}

/** The smallest x with x / y >= q, as doubles (y > 0). */
inline std::optional<double> lowestWithQuotientAtLeast (double q, double y) noexcept
{
    return firstWhere (q * y, [q, y] (double x) { return x / y >= q; });
}

/** The largest x with x / y <= q, as doubles (y > 0). */
inline std::optional<double> highestWithQuotientAtMost (double q, double y) noexcept
{
    return lastWhere (q * y, [q, y] (double x) { return x / y <= q; });
}
} // namespace quenova::doubleCrossings
