/*
 * Tests step bounds down to the last bit: the first two tests try each bound together with the
 * very next double beyond it, so a result one rounding step off fails. Expected values are
 * recomputed here with plain floor and division. Inputs mix chosen extremes with draws from seeded
 * generators. The last test follows the scheduler from a position to its absolute step, then to
 * source step and span.
 */
#include "model/StepSpan.h"

#include "model/StepScheduler.h"
#include "model/StepVocabulary.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quenova
{
namespace
{
constexpr double infinity = std::numeric_limits<double>::infinity();

double below (double x) { return std::nextafter (x, -infinity); }
double above (double x) { return std::nextafter (x, infinity); }

/** The scheduler's sample offset, as its blocks work it out. */
double offsetOf (double stepPpq, double startPpq, double samplesPerQuarter)
{
    // Adding 0.5 before floor rounds halves upward. With 24000 samples a quarter and a 64-sample
    // block, a step 63.5 samples ahead gets offset 64 and so falls outside the block.
    return std::floor ((stepPpq - startPpq) * samplesPerQuarter + 0.5);
}
} // namespace

/*  A span's bounds must be exactly where the step changes: both bounds divide to the step, and
    one double further out divides to its neighbour. Every step speed and a few odd lengths,
    steps around the origin, far out and at random.
*/
TEST (StepSpan, BoundsAreTheExactDoublesWhereTheStepChanges)
{
    std::mt19937_64 random (2206);
    std::vector<long long> steps { 0, 1, -1, 2, -2, 15, 16, 255, 256, 1000003, -1000003, (1ll << 40) + 7,
                                   -(1ll << 45) - 3, (1ll << 52) - 2, -(1ll << 52) + 2 };

    for (int i = 0; i < 300; ++i)
        steps.push_back (static_cast<long long> (random() % 2000000) - 1000000);

    // Dropping 12 of the 64 bits leaves 0 to 2^52 - 1, so these steps span -2^51 to 2^51 - 1,
    // where a double still holds every whole number.
    for (int i = 0; i < 100; ++i)
        steps.push_back (static_cast<long long> (random() >> 12) - (1ll << 51));

    std::vector<double> lengths { 1.0 / 3.0, 0.1, 3.7, 1.0e-3 };

    for (const auto& speed : stepSpeedTable)
        lengths.push_back (speed.quarterNotes);

    for (const auto L : lengths)
    {
        for (const auto k : steps)
        {
            SCOPED_TRACE (testing::Message() << "step length " << L << ", step " << k);
            const auto span = StepSpan::of (k, L);
            ASSERT_TRUE (span.has_value());

            const auto q = static_cast<double> (k);
            EXPECT_EQ (span->absoluteStep, k);
            // With length 0.25 and step 4, the first position is 1.0: it divides to 4, and the
            // double below it to 3. The last is the double just under 1.25, since 1.25 itself
            // already gives 5.
            EXPECT_EQ (std::floor (span->firstPpq / L), q);
            EXPECT_EQ (std::floor (span->lastPpq / L), q);
            EXPECT_EQ (std::floor (below (span->firstPpq) / L), q - 1.0);
            EXPECT_EQ (std::floor (above (span->lastPpq) / L), q + 1.0);
        }
    }
}

/*  The last block start before a step must be exactly where the step's offset reaches the
    block's end: at the bound the step lies at or past the end, one double later it lies inside.
*/
TEST (StepSpan, TheLastStartBeforeAStepIsWhereItsOffsetReachesTheBlockEnd)
{
    std::mt19937_64 random (2208);
    const auto any = [&random] (double lowest, double highest) { return std::uniform_real_distribution<double> (lowest, highest) (random); };

    for (int i = 0; i < 4000; ++i)
    {
        const auto stepLength = stepSpeedTable[random() % stepSpeedTable.size()].quarterNotes;
        const auto stepPpq = std::floor (any (-1.0e6, 1.0e6) / stepLength) * stepLength * (i % 4 == 0 ? 1.0e6 : 1.0);
        const auto samplesPerQuarter = std::array { 44100.0, 48000.0, 96000.0, 8000.0 }[random() % 4] * 60.0 / any (20.0, 999.0);
        const auto numSamples = std::array { 1, 2, 17, 64, 512, 4096 }[random() % 6];
        SCOPED_TRACE (testing::Message() << "step at " << stepPpq << ", " << samplesPerQuarter << " samples a quarter, block "
                                         << numSamples);

        const auto last = StepSpan::lastStartBefore (stepPpq, samplesPerQuarter, numSamples);
        ASSERT_TRUE (last.has_value());
        // For a step at 1.0, 24000 samples a quarter and 64 samples, the offset is 64 at a start
        // near 0.99735, 63.5 samples ahead. A later start makes the offset smaller, so the next
        // double must drop below 64.
        EXPECT_GE (offsetOf (stepPpq, *last, samplesPerQuarter), numSamples);
        EXPECT_LT (offsetOf (stepPpq, above (*last), samplesPerQuarter), numSamples);
        EXPECT_EQ (StepSpan::sampleOffset (stepPpq, *last, samplesPerQuarter), offsetOf (stepPpq, *last, samplesPerQuarter));
    }
}

TEST (StepSpan, NoBoundWhereTheInputsAreUnusable)
{
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    // NaN needs its own row because every ordered comparison with it is false, so a check for
    // length <= 0 alone would let it pass. The step limit is tight: 2^52 is refused here, while
    // 2^52 - 2 is accepted above.
    const struct { const char* why; long long k; double L; } spans[] = {
        { "zero length", 4, 0.0 },          { "negative length", 4, -0.25 },
        { "no length", 4, nan },            { "endless length", 4, infinity },
        { "too far out", 1ll << 52, 0.25 }, { "too far back", -(1ll << 52), 0.25 },
    };

    for (const auto& row : spans)
    {
        SCOPED_TRACE (row.why);
        EXPECT_FALSE (StepSpan::of (row.k, row.L).has_value());
    }

    const struct { const char* why; double stepPpq, samplesPerQuarter; int numSamples; } starts[] = {
        { "no block", 1.0, 24000.0, 0 },   { "no tempo", 1.0, 0.0, 64 },       { "no rate", 1.0, nan, 64 },
        { "no step", nan, 24000.0, 64 },   { "endless step", infinity, 24000.0, 64 },
    };

    for (const auto& row : starts)
    {
        SCOPED_TRACE (row.why);
        EXPECT_FALSE (StepSpan::lastStartBefore (row.stepPpq, row.samplesPerQuarter, row.numSamples).has_value());
    }
}

/*  The playhead's kept step must be the step getStepIndexAtPpq() finds, and must hold its
    position; where that finds none, there is no span.
*/
TEST (StepSpan, TheSpanAtAPositionHoldsTheStepThePlayheadFinds)
{
    std::mt19937_64 random (2209);
    PlaybackOrder order;
    order.mode = PlaybackMode::random;
    order.length = 29;
    order.seed = 77;
    const auto nan = std::numeric_limits<double>::quiet_NaN();

    for (int i = 0; i < 5000; ++i)
    {
        const auto L = std::array { 0.25, 1.0 / 3.0, 0.0625, 0.01, -1.0, 0.0, nan }[random() % 7];
        auto ppq = std::uniform_real_distribution<double> (-1.0e4, 1.0e4) (random) * (i % 10 == 0 ? 1.0e12 : 1.0);

        // Moves the position right beside a step edge, where rounding in the division matters
        // most. L > 0.0 is false for NaN too, so unusable lengths skip the division.
        if (i % 3 == 0 && L > 0.0)
            ppq = std::nextafter (std::round (ppq / L) * L, random() % 2 == 0 ? infinity : -infinity);
        if (i % 97 == 0)
            ppq = std::array { nan, infinity, -infinity, 1.0e300 }[random() % 4];

        SCOPED_TRACE (testing::Message() << "position " << ppq << ", step length " << L);
        const auto expected = StepScheduler::getStepIndexAtPpq (ppq, L, order);
        const auto step = StepScheduler::absoluteStepAtPpq (ppq, L);
        ASSERT_EQ (step.has_value(), expected != -1);

        if (! step.has_value())
            continue;

        // Only 29 source steps exist, so different absolute steps can share one. This match cannot
        // prove the absolute step alone; the span check below completes it.
        EXPECT_EQ (order.sourceStepForAbsoluteStep (*step), expected);
        const auto span = StepScheduler::stepSpanOf (*step, L);

        if (! span.has_value())
        {
            // 2^52 steps of the shortest usable length here, 0.01, reach about 4.5e13, so a
            // missing span is acceptable only far out.
            EXPECT_GT (std::abs (ppq), 1.0e13);
            continue;
        }

        EXPECT_EQ (span->absoluteStep, *step);
        EXPECT_TRUE (span->contains (ppq));
    }
}
} // namespace quenova
