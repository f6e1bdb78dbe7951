/*
 * Checks that HeardStepSpan::of gives the widest range of positions whose quotient by the step
 * length still belongs to the step, and that it refuses input it cannot serve. The bounds are
 * proved by dividing rather than against stored numbers: each bound must satisfy its comparison
 * and the neighbouring double must fail it. With a step length of 0.25, step 3 therefore spans
 * 0.75 to 1.0.
 */
#include "engine/HeardStepSpan.h"

#include "model/StepVocabulary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quenova
{
namespace
{
constexpr double infinity = std::numeric_limits<double>::infinity();
} // namespace

/*  The span's bounds must be exactly where the rounded quotients cross: one double further out
    and the quotient leaves the step, as dividing would tell. Every step length, steps around the
    origin, far out and at random.
*/
TEST (HeardStepSpan, BoundsAreTheExactDoublesWhereTheQuotientsCross)
{
    std::mt19937_64 random (2205);
    std::vector<std::int64_t> steps { 0, 1, -1, 2, -2, 3, 15, 16, 255, 256, 1000003, -1000003,
                                      (std::int64_t { 1 } << 40) + 7, -(std::int64_t { 1 } << 45) - 3,
                                      4503599627370495, 8999999999999990 };

    for (int i = 0; i < 400; ++i)
        steps.push_back (static_cast<std::int64_t> (random() % 2000000) - 1000000);

    for (int i = 0; i < 100; ++i)
        steps.push_back (static_cast<std::int64_t> (random() >> 12) - (std::int64_t { 1 } << 51));

    for (int speed = 0; speed < stepSpeedCount; ++speed)
    {
        const auto Y = getStepSpeedDefinition (speed).quarterNotes;

        for (const auto k : steps)
        {
            SCOPED_TRACE (testing::Message() << "step length " << Y << ", step " << k);
            const auto span = HeardStepSpan::of (k, Y);
            ASSERT_TRUE (span.has_value());

            // Every step in the list is below 2^53 in magnitude, where doubles hold whole numbers
            // exactly, so neither this cast nor q + 1.0 rounds and the comparisons test the span
            // alone.
            const auto q = static_cast<double> (k);
            EXPECT_GE (span->firstStartPpq / Y, q);
            EXPECT_LT (std::nextafter (span->firstStartPpq, -infinity) / Y, q);
            EXPECT_LE (span->lastEndPpq / Y, q + 1.0);
            EXPECT_GT (std::nextafter (span->lastEndPpq, infinity) / Y, q + 1.0);
        }
    }
}

TEST (HeardStepSpan, NoSpanOutsideTheRecordedRangeOrForABadStepLength)
{
    // 9000000000000000 is refused while the other test gets a span for 8999999999999990; both fit
    // a double exactly, so the range limit decides here, not lost precision.
    const struct { const char* why; std::int64_t k; double Y; } rows[] = {
        { "past the history's range", 9000000000000000, 0.25 },
        { "before it", -9000000000000000, 0.25 },
        { "far past it", std::numeric_limits<std::int64_t>::max(), 0.25 },
        { "zero length", 4, 0.0 },
        { "negative length", 4, -0.25 },
        { "no length", 4, std::numeric_limits<double>::quiet_NaN() },
        { "endless length", 4, infinity },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_FALSE (HeardStepSpan::of (row.k, row.Y).has_value());
    }
}
} // namespace quenova
