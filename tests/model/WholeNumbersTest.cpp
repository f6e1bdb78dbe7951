#include "model/WholeNumbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quenova
{
namespace
{
/** Compares result bits, so a lost sign of zero counts as a difference. Whether a signalling
    NaN comes back quiet is the library's own choice: a NaN need only stay a NaN.
*/
void expectSameBits (double x)
{
    if (std::isnan (x))
    {
        ASSERT_TRUE (std::isnan (wholeNumbers::floor (x)) && std::isnan (wholeNumbers::ceil (x))
                     && std::isnan (wholeNumbers::round (x)));
        return;
    }

    const auto bits = [] (double v) { return std::bit_cast<std::uint64_t> (v); };
    ASSERT_EQ (bits (wholeNumbers::floor (x)), bits (std::floor (x))) << "floor of " << x;
    ASSERT_EQ (bits (wholeNumbers::ceil (x)), bits (std::ceil (x))) << "ceil of " << x;
    ASSERT_EQ (bits (wholeNumbers::round (x)), bits (std::round (x))) << "round of " << x;
}

/** The doubles next to x on both sides, x itself, and the same for -x. */
void expectSameBitsAround (double x)
{
    for (const auto sign : { 1.0, -1.0 })
    {
        const auto v = sign * x;
        expectSameBits (v);
        expectSameBits (std::nextafter (v, std::numeric_limits<double>::infinity()));
        expectSameBits (std::nextafter (v, -std::numeric_limits<double>::infinity()));
    }
}
} // namespace

TEST (WholeNumbers, MatchTheLibraryAtEveryEdge)
{
    constexpr auto edgeInfinity = std::numeric_limits<double>::infinity();
    const std::vector<double> edges {
        0.0, 0.5, 1.0, 1.5, 2.5, 0.49999999999999994, 1.0e-300, std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(), 4503599627370495.5, 4503599627370496.0, 9007199254740992.0,
        9223372036854775808.0, 1.0e300, std::numeric_limits<double>::max(), edgeInfinity,
        std::numeric_limits<double>::quiet_NaN(),
    };

    for (const auto x : edges)
        expectSameBitsAround (x);

    // Every whole number and half in the range step counts, notes and cutoffs use, and its neighbours.
    for (int i = -70000; i <= 70000; ++i)
    {
        expectSameBitsAround (i);
        expectSameBitsAround (i + 0.5);
    }

    // Each power of two up to 2^64, where the fraction bits run out, and the halves next to it.
    for (int e = 0; e <= 64; ++e)
    {
        const auto p = std::ldexp (1.0, e);
        expectSameBitsAround (p);
        expectSameBitsAround (p + 0.5);
        expectSameBitsAround (p - 0.5);
    }
}

TEST (WholeNumbers, MatchTheLibraryOnRandomDoubles)
{
    std::mt19937_64 random (22);
    std::uniform_real_distribution<double> musical (-1.0e7, 1.0e7);
    std::uniform_int_distribution<int> exponent (-60, 60);

    for (int i = 0; i < 2000000; ++i)
    {
        // Any bit pattern at all, values in the musical range, and values of every scale.
        expectSameBits (std::bit_cast<double> (random()));
        expectSameBits (musical (random));
        expectSameBits (std::ldexp (musical (random) / 1.0e7, exponent (random)));
    }
}
} // namespace quenova
