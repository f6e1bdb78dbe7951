/*
 * Checks how an absolute step number, which may be negative, is mapped to a step inside a pattern.
 * A PlaybackOrder holds a mode, a length and a seed, and may hold segments that take over from a
 * given step on. The tests pin down permutePosition by itself first, then the split of a step into
 * a pass and a position that feeds it, and last the choice of the segment in force. Small helpers
 * build orders and collect results, so the tests share no state.
 */
#include "model/PlaybackOrder.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace quenova
{
namespace
{
// The cast to 16 bits would turn a negative length into a large one (-4 becomes 65532), which is
// why negative lengths are tested on permutePosition directly.
PlaybackOrder makeOrder (PlaybackMode mode, int length, std::uint64_t seed = 0)
{
    PlaybackOrder order;
    order.mode = mode;
    order.length = static_cast<std::uint16_t> (length);
    order.seed = seed;
    return order;
}

void appendSegment (PlaybackOrder& order, std::int64_t start, PlaybackMode mode, int length, std::uint64_t seed = 0)
{
    // The initialiser follows the order start, seed, mode, length, unlike the parameters. Nothing
    // checks the bound, so callers must append no more than maxSegments entries; the tests here
    // also append in ascending start order.
    order.segments[static_cast<std::size_t> (order.segmentCount++)] = { start, seed, mode, static_cast<std::uint16_t> (length) };
}

// firstStep may be negative: -8 with a count of 8 collects steps -8 to -1, in playing order.
std::vector<int> sourcesOver (const PlaybackOrder& order, long long firstStep, int count)
{
    std::vector<int> sources;
    for (long long k = firstStep; k < firstStep + count; ++k)
        sources.push_back (order.sourceStepForAbsoluteStep (k));
    return sources;
}

std::vector<int> permutationOf (long long cycle, std::uint64_t seed, int length)
{
    std::vector<int> results;
    for (int position = 0; position < length; ++position)
        results.push_back (PlaybackOrder::permutePosition (position, cycle, seed, length));
    return results;
}
} // namespace

TEST (PlaybackOrder, TheShuffleMatchesItsReferenceValues)
{
    // A row may give just the first results of its pattern: the loop below runs over the expected
    // values, not over the length, so the sixteen-step row compares positions 0 to 3.
    const struct { const char* why; int length; long long cycle; std::uint64_t seed; std::vector<int> expected; } rows[] = {
        { "eight steps, first pass", 8, 0, 0, { 0, 3, 6, 2, 7, 1, 5, 4 } },
        { "eight steps, second pass", 8, 1, 0, { 0, 7, 6, 1, 5, 3, 2, 4 } },
        { "sixteen steps, seeded", 16, 0, 12345, { 2, 7, 6, 10 } },
        { "forty steps walk the 8-bit domain", 40, 0, 0, { 37, 35, 12, 27 } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        for (std::size_t position = 0; position < row.expected.size(); ++position)
            EXPECT_EQ (PlaybackOrder::permutePosition (static_cast<int> (position), row.cycle, row.seed, row.length),
                       row.expected[position]) << "position " << position;
    }
}

TEST (PlaybackOrder, EveryCycleSeedAndLengthGivesAPermutation)
{
    // Passes before the origin have negative numbers, so the cycle has to accept the whole signed
    // range, both ends included.
    const long long cycles[] = { 0, 1, -1, 7, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max() };
    const std::uint64_t seeds[] = { 0, 12345, 0x9E3779B97F4A7C15ull, ~0ull };

    for (int length = 1; length <= 256; ++length)
    {
        std::vector<int> identity (static_cast<std::size_t> (length));
        std::iota (identity.begin(), identity.end(), 0);

        for (auto cycle : cycles)
            for (auto seed : seeds)
            {
                auto results = permutationOf (cycle, seed, length);
                // Sorting turns any permutation of 0 to length - 1 into the identity. A repeated
                // step leaves a gap: { 2, 0, 1 } sorts to { 0, 1, 2 }, but { 2, 0, 2 } to { 0, 2,
                // 2 }.
                std::sort (results.begin(), results.end());
                ASSERT_EQ (results, identity) << "length " << length << " cycle " << cycle << " seed " << seed;
            }
    }
}

TEST (PlaybackOrder, ShuffleLengthsOutsideTheRangeAreClamped)
{
    // Lengths of 0 and below read as 1, which leaves 0 as the one possible result.
    EXPECT_EQ (PlaybackOrder::permutePosition (0, 3, 99, 0), 0);
    EXPECT_EQ (PlaybackOrder::permutePosition (0, 3, 99, -4), 0);
    // Compares all 256 positions at length 256 with the same positions at length 300, so a length
    // above the maximum must give the very same shuffle, not merely results in range.
    EXPECT_EQ (permutationOf (5, 42, 256), [] {
        std::vector<int> v;
        for (int p = 0; p < 256; ++p)
            v.push_back (PlaybackOrder::permutePosition (p, 5, 42, 300));
        return v;
    }());
}

TEST (PlaybackOrder, APositionOutsideThePatternStillGivesAStepInsideIt)
{
    // Some pairs are in range (40 with length 100) and most are not. The checks ask only for a
    // result from 0 to length - 1, not for a particular step.
    for (int length : { 1, 5, 8, 31, 32, 33, 100, 255 })
        for (int position : { -1, -200, length, 40, 255, 1000 })
        {
            const auto result = PlaybackOrder::permutePosition (position, 2, 7, length);
            EXPECT_GE (result, 0) << length << " " << position;
            EXPECT_LT (result, length) << length << " " << position;
        }
}

TEST (PlaybackOrder, ForwardAndBackwardCountFromTheAbsoluteOrigin)
{
    // The position is the step modulo the length, never negative, and backward mirrors it.
    // Backward 17 over 16 has position 1 and gives 16 - 1 - 1 = 14; step -1 has position 15 and
    // gives 0. The lowest step is a multiple of 32, hence 0, and the highest is one below such a
    // multiple, hence 31.
    const struct { const char* why; PlaybackMode mode; int length; long long step; int expected; } rows[] = {
        { "forward wraps", PlaybackMode::forward, 32, 40, 8 },
        { "forward before the origin", PlaybackMode::forward, 32, -1, 31 },
        { "forward one pass before the origin", PlaybackMode::forward, 32, -32, 0 },
        { "backward starts at the end", PlaybackMode::backward, 16, 0, 15 },
        { "backward wraps", PlaybackMode::backward, 16, 17, 14 },
        { "backward before the origin", PlaybackMode::backward, 16, -1, 0 },
        { "length 0 reads as 1", PlaybackMode::forward, 0, 12345, 0 },
        { "length 1", PlaybackMode::backward, 1, -7, 0 },
        { "length 300 reads as 256", PlaybackMode::forward, 300, 300, 44 },
        { "an unknown mode plays forward", static_cast<PlaybackMode> (9), 16, 21, 5 },
        { "lowest absolute step", PlaybackMode::forward, 32, std::numeric_limits<long long>::min(), 0 },
        { "highest absolute step", PlaybackMode::forward, 32, std::numeric_limits<long long>::max(), 31 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (makeOrder (row.mode, row.length).sourceStepForAbsoluteStep (row.step), row.expected);
    }
}

TEST (PlaybackOrder, EveryLengthSplitsAbsoluteStepsIntoPassesByFloorDivision)
{
    // Plain truncating division, corrected towards minus infinity: what the faster split for
    // power-of-two lengths must agree with, at the ends of the step range too.
    const auto floorSplit = [] (long long step, long long n, long long& pass, long long& position)
    {
        pass = step / n;
        position = step % n;

        // C++ division truncates towards zero, so step -1 over 8 first gives pass 0 and position
        // -1, corrected to pass -1 and position 7. Step -8 divides evenly, already gives pass -1
        // and position 0, and must not be corrected.
        if (position < 0)
        {
            position += n;
            --pass;
        }
    };

    constexpr auto lowest = std::numeric_limits<long long>::min();
    constexpr auto highest = std::numeric_limits<long long>::max();
    // The fixed seed makes every run test the same steps, so a failure can be repeated.
    std::mt19937_64 random { 0x5eed5 };

    for (int length = 1; length <= PlaybackOrder::maxLength; ++length)
    {
        std::vector<long long> steps { lowest, lowest + 1, highest, highest - 1, 0, -1, length, -length, length - 1, -length - 1 };

        // Even rounds keep all 64 bits; odd rounds shift 50 of them out, which leaves small steps
        // from -8192 to 8191, near the origin.
        for (int i = 0; i < 40; ++i)
            steps.push_back (static_cast<long long> (random()) >> (i % 2 == 0 ? 0 : 50));

        for (const auto step : steps)
        {
            long long pass = 0;
            long long position = 0;
            floorSplit (step, length, pass, position);
            const auto p = static_cast<int> (position);

            ASSERT_EQ (makeOrder (PlaybackMode::forward, length).sourceStepForAbsoluteStep (step), p) << length << " " << step;
            ASSERT_EQ (makeOrder (PlaybackMode::backward, length).sourceStepForAbsoluteStep (step), length - 1 - p)
                << length << " " << step;
            // The pass number serves as the shuffle's cycle, so a wrong pass shows up here even
            // where the position is right.
            ASSERT_EQ (makeOrder (PlaybackMode::random, length, 77).sourceStepForAbsoluteStep (step),
                       PlaybackOrder::permutePosition (p, pass, 77, length))
                << length << " " << step;
        }
    }
}

TEST (PlaybackOrder, RandomShufflesEachPassAnewAndRandomFixedRepeatsTheFirst)
{
    const auto random = makeOrder (PlaybackMode::random, 8);
    EXPECT_EQ (sourcesOver (random, 0, 8), permutationOf (0, 0, 8));
    EXPECT_EQ (sourcesOver (random, 8, 8), permutationOf (1, 0, 8));
    // Steps -8 to -1 form pass -1, which has a shuffle of its own.
    EXPECT_EQ (sourcesOver (random, -8, 8), permutationOf (-1, 0, 8));

    const auto fixed = makeOrder (PlaybackMode::randomFixed, 8, 12345);
    // Every pass, negative ones too, must equal the shuffle of cycle 0.
    for (long long pass : { -3, 0, 1, 1000 })
        EXPECT_EQ (sourcesOver (fixed, pass * 8, 8), permutationOf (0, 12345, 8)) << pass;

    const auto seeded = makeOrder (PlaybackMode::random, 16, 12345);
    EXPECT_EQ (sourcesOver (seeded, 0, 4), (std::vector<int> { 2, 7, 6, 10 }));
}

TEST (PlaybackOrder, SegmentsGovernFromTheirStartAndKeepAbsolutePositions)
{
    auto order = makeOrder (PlaybackMode::forward, 32);
    appendSegment (order, 64, PlaybackMode::backward, 8);
    appendSegment (order, 70, PlaybackMode::forward, 8);
    appendSegment (order, 100, PlaybackMode::randomFixed, 16, 12345);

    // Positions count from step 0, not from the segment's start. Step 70 is the first of its
    // segment yet gives 70 mod 8 = 6, and step 100 uses position 100 mod 16 = 4. Steps before 64
    // still follow the order's own forward 32.
    const struct { long long step; int expected; } rows[] = {
        { -1, 31 }, { 63, 31 }, { 64, 7 }, { 65, 6 }, { 69, 2 },
        { 70, 6 }, { 71, 7 }, { 99, 3 },
        { 100, PlaybackOrder::permutePosition (4, 0, 12345, 16) },
    };

    for (const auto& row : rows)
        EXPECT_EQ (order.sourceStepForAbsoluteStep (row.step), row.expected) << row.step;
}

TEST (PlaybackOrder, TheSearchFindsTheRightSegmentAmongAFullHistory)
{
    auto order = makeOrder (PlaybackMode::forward, 32, 1);
    // Since 37 is odd, the lengths do not repeat within 256 segments: 1, 38, 75 and so on. Seeds
    // start at 2, so no segment shares the order's own seed of 1.
    for (int i = 0; i < PlaybackOrder::maxSegments; ++i)
        appendSegment (order, 10 * i - 500, static_cast<PlaybackMode> (i % 4), 1 + (i * 37) % 256, static_cast<std::uint64_t> (i + 2));

    for (long long step = -520; step < 2100; ++step)
    {
        // Before the first segment the order's own settings apply. The start of 0 is a filler that
        // is not read afterwards.
        PlaybackOrder::Segment inForce { 0, order.seed, order.mode, order.length };
        // A plain scan in which the last match wins. That is right because the starts ascend and
        // the history is full, so no unused entry takes part.
        for (const auto& segment : order.segments)
            if (segment.startAbsoluteStep <= step)
                inForce = segment;

        const auto expected = makeOrder (inForce.mode, inForce.length, inForce.seed);
        ASSERT_EQ (order.sourceStepForAbsoluteStep (step), expected.sourceStepForAbsoluteStep (step)) << step;
    }
}

TEST (PlaybackOrder, NewStepsUseTheSeedOfTheLastSegment)
{
    auto order = makeOrder (PlaybackMode::random, 16, 11);
    EXPECT_EQ (order.seedForNewSteps(), 11u);

    appendSegment (order, 4, PlaybackMode::random, 16, 22);
    // The last segment plays forward and does not shuffle, yet its seed is still the one reported.
    appendSegment (order, 9, PlaybackMode::forward, 16, 33);
    EXPECT_EQ (order.seedForNewSteps(), 33u);
}

TEST (PlaybackOrder, ADamagedSegmentCountNeverReadsPastTheHistory)
{
    auto order = makeOrder (PlaybackMode::forward, 32);
    for (int i = 0; i < PlaybackOrder::maxSegments; ++i)
        appendSegment (order, i, PlaybackMode::forward, 8, static_cast<std::uint64_t> (i));

    order.segmentCount = 100000;
    // The last segment starts at 255 and has length 8, so step 1000 gives 0; the order's own
    // length of 32 would give 8. The oversized count thus reads as a full history.
    EXPECT_EQ (order.sourceStepForAbsoluteStep (1000), 0);
    EXPECT_EQ (order.seedForNewSteps(), 255u);
}
} // namespace quenova
