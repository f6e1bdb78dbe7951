#include "engine/DisplayDelay.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <string>

namespace quenova
{
namespace
{
constexpr std::int64_t nothingYet = -1;

/** A delay of block numbers that starts out holding nothingYet. */
struct Delay
{
    Delay() { delay.clear (nothingYet); }

    DisplayDelay<std::int64_t> delay;
};
} // namespace

TEST (DisplayDelay, WithNoLatencyTheValueOfTheSameBlockIsHeard)
{
    Delay d;

    for (std::int64_t block = 0; block < 5; ++block)
        EXPECT_EQ (d.delay.advance (block, 64, 0), block);

    for (std::int64_t block = 5; block < 40; ++block)
        d.delay.advance (block, 64, 1024);

    // Dropping to 0 forgets the delayed history at once.
    EXPECT_EQ (d.delay.advance (100, 64, 0), 100);
    EXPECT_EQ (d.delay.advance (101, 64, -5), 101);
    EXPECT_EQ (d.delay.advance (102, 64, 1024), 101) << "nothing older is left to hear";
}

TEST (DisplayDelay, TheHeardValueIsTheOnePublishedLatencySamplesEarlier)
{
    const struct { int latencySamples; int blockSamples; int pushEverySamples; } rows[] = {
        { 1024, 256, 256 },
        { 1024, 100, 100 },
        { 300, 8, 8 },       // up to 511 samples every block writes an entry
        { 4096, 8, 16 },     // 4096 / 256 = 16: every second 8-sample block writes one
        { 512, 1, 2 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE ("latency " + std::to_string (row.latencySamples) + ", blocks of " + std::to_string (row.blockSamples));
        Delay d;

        for (std::int64_t block = 0; block < 2000; ++block)
        {
            const auto clockSamples = block * row.blockSamples;
            const auto heardClock = clockSamples - row.latencySamples;
            const auto expected = heardClock < 0 ? nothingYet
                                                 : heardClock / row.pushEverySamples * row.pushEverySamples / row.blockSamples;

            ASSERT_EQ (d.delay.advance (block, row.blockSamples, row.latencySamples), expected) << "block " << block;
        }
    }
}

TEST (DisplayDelay, AFullRingHandsItsOldestValueOutEarly)
{
    // 511 one-sample entries under a latency of 511, then a latency of 2000 (an entry every
    // 7 samples): the ring fills at clock 517, and from then on every new entry pushes the
    // oldest out, heard early rather than dropped or overwritten in place.
    Delay d;

    for (std::int64_t clock = 0; clock < 511; ++clock)
        ASSERT_EQ (d.delay.advance (clock, 1, 511), nothingYet) << "clock " << clock;

    for (std::int64_t clock = 511; clock < 1500; ++clock)
        ASSERT_EQ (d.delay.advance (clock, 1, 2000), clock < 524 ? nothingYet : (clock - 524) / 7) << "clock " << clock;
}

TEST (DisplayDelay, ClearHoldsTheGivenValueUntilNewValuesAreOldEnough)
{
    Delay d;

    for (std::int64_t block = 0; block < 20; ++block)
        d.delay.advance (block, 100, 500);

    ASSERT_EQ (d.delay.getHeld(), 14);
    d.delay.clear (-7);
    EXPECT_EQ (d.delay.getHeld(), -7);

    // The clock keeps running across the clear: block 20 is heard 500 samples after it was pushed.
    for (std::int64_t block = 20; block < 25; ++block)
        EXPECT_EQ (d.delay.advance (block, 100, 500), -7) << block;

    EXPECT_EQ (d.delay.advance (25, 100, 500), 20);
}

TEST (DisplayDelay, ABlockOfNoOrNegativeSamplesDoesNotMoveTheClock)
{
    Delay d;
    d.delay.advance (1, 10, 20);     // stamped 0
    d.delay.advance (2, 0, 20);      // stamped 10
    d.delay.advance (3, -50, 20);    // still at 10: not written
    EXPECT_EQ (d.delay.advance (4, 10, 20), nothingYet) << "only 10 samples have passed";
    EXPECT_EQ (d.delay.advance (5, 10, 20), 1);
    EXPECT_EQ (d.delay.advance (6, 10, 20), 2);
    EXPECT_EQ (d.delay.advance (7, 10, 20), 5) << "values given at an already stamped sample are never heard";
}

TEST (DisplayDelay, AdvanceAllocatesNothing)
{
    Delay d;
    const quenova::test::ScopedAllocationCount allocations;

    for (std::int64_t block = 0; block < 2000; ++block)
        d.delay.advance (block, 8, block < 1000 ? 4096 : 0);

    d.delay.clear (0);
    EXPECT_EQ (allocations.count(), 0u);
}
} // namespace quenova
