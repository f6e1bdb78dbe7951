#include "model/MonotonicClock.h"
#include "model/SplitMix64.h"

#include <gtest/gtest.h>

namespace quenova
{
TEST (SplitMix64, MatchesThePublishedGeneratorOutput)
{
    // The first outputs of SplitMix64 seeded with 0: splitmix64 applied to the running state.
    EXPECT_EQ (splitmix64 (0), 0xE220A8397B1DCDAFull);
    EXPECT_EQ (splitmix64 (splitMix64Increment), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ (mix64 (0), 0u);
}

TEST (TrackSeed, IsTheFinalisedClockAndIdAndNeverZero)
{
    EXPECT_EQ (makeTrackSeed (12345, 0), mix64 (12345));
    EXPECT_EQ (makeTrackSeed (0, 3), mix64 (3 * splitMix64Increment));

    // The only input the finaliser maps to 0 gets a fixed replacement instead.
    EXPECT_EQ (makeTrackSeed (7 * splitMix64Increment, 7), 0x41A6E9D57C238BF1ull);
    EXPECT_EQ (makeTrackSeed (0, 0), 0x41A6E9D57C238BF1ull);
}

TEST (MonotonicClock, NeverGoesBackwards)
{
    auto previous = readMonotonicClockTicks();
    for (int i = 0; i < 1000; ++i)
    {
        const auto now = readMonotonicClockTicks();
        ASSERT_GE (now, previous);
        previous = now;
    }
}
} // namespace quenova
