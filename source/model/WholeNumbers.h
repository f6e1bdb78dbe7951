#pragma once

#include <cmath>
#include <cstdint>

namespace quenova::wholeNumbers
{
/** std::floor, std::ceil and std::round with the same result bits for every double (signed
    zeros, infinities and NaN included), but without the library call the baseline x86-64 target
    makes for each: the per-block timing of every track rounds a dozen times.

    Below 2^52 in magnitude the conversion to int64 truncates exactly and x - trunc (x) is exact;
    from 2^52 up every double is already whole, and a NaN comes back as it came.
*/
inline constexpr double wholeFrom = 4503599627370496.0;   // 2^52

/** True when x has a fraction that truncation can find: |x| < 2^52. False for NaN. */
inline bool mayHaveFraction (double x) noexcept
{
    return std::abs (x) < wholeFrom;
}

inline double truncated (double x) noexcept
{
    return static_cast<double> (static_cast<std::int64_t> (x));
}

inline double floor (double x) noexcept
{
    if (! mayHaveFraction (x))
        return x;

    auto t = truncated (x);

    if (t > x)
        t -= 1.0;

    // Truncation loses the sign of a zero; the result always has the sign of x.
    return std::copysign (t, x);
}

inline double ceil (double x) noexcept
{
    if (! mayHaveFraction (x))
        return x;

    auto t = truncated (x);

    if (t < x)
        t += 1.0;

    return std::copysign (t, x);
}

/** Halves away from zero, as std::round. */
inline double round (double x) noexcept
{
    if (! mayHaveFraction (x))
        return x;

    auto t = truncated (x);
    const auto fraction = x - t;

    if (fraction >= 0.5)
        t += 1.0;
    else if (fraction <= -0.5)
        t -= 1.0;

    return std::copysign (t, x);
}
} // namespace quenova::wholeNumbers
