/*
 * Checks how a timeline of heard segments grows: which blocks join the newest segment, which open
 * another, and how a sample is looked up, also after the ring has overflowed. joins() and add()
 * serve as the yardstick for a second path, extendByContinuation(), which is tried first and
 * followed by add() when it returns false. Two randomised tests hold that path to the same result,
 * one on whole timelines and one on the position arithmetic alone.
 */
#include "engine/HeardTimeline.h"

#include "engine/RecorderStateComparison.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace quenova
{
namespace
{
/** A positional segment of `samples` samples at 24000 samples per quarter note, 0.25 steps. */
HeardTimeline::Segment playing (std::int64_t startSample, std::int64_t samples, double startPpq)
{
    // 480 samples at 24000 per quarter note last 0.02 quarter notes, so a block that starts at 1.0
    // is continued by one that starts at 1.02. The join tests below build their positions on that.
    HeardTimeline::Segment segment;
    segment.startSample = startSample;
    segment.endSample = startSample + samples;
    segment.positional = true;
    segment.startPpq = startPpq;
    segment.samplesPerQuarter = 24000.0;
    segment.stepLength = 0.25;
    segment.wrapTolerance = 0.003;
    segment.pass = 1;
    return segment;
}

HeardTimeline::Segment stopped (std::int64_t startSample, std::int64_t samples)
{
    // Only the sample range is set. The other fields keep their defaults, so two such segments
    // share one context and join even when the next block is not reported as continuous.
    HeardTimeline::Segment segment;
    segment.startSample = startSample;
    segment.endSample = startSample + samples;
    return segment;
}

TEST (HeardTimeline, OnlyContinuousBlocksOfOneMusicalContextJoin)
{
    const auto last = playing (0, 480, 1.0);
    auto looping = [] (HeardTimeline::Segment s, double start, double end) { s.loopActive = true; s.loopStart = start; s.loopEnd = end; return s; };

    // The loop rows turn on where each block of 0.02 quarter notes ends. 3.98 runs to exactly 4.0
    // and still joins the block before it; 3.99 runs to 4.01, past the loop end, and must stay
    // apart; a block that starts at 4.0 is refused although its position runs on from 3.98.
    const struct { const char* why; HeardTimeline::Segment last, next; bool continuous; bool joins; } rows[] = {
        { "running on", last, playing (480, 480, 1.02), true, true },
        { "not continuous", last, playing (480, 480, 1.02), false, false },
        { "a jump in position", last, playing (480, 480, 1.5), true, false },
        { "stopped after playing", last, stopped (480, 480), true, false },
        { "two stopped stretches", stopped (0, 480), stopped (480, 480), false, true },
        { "another pass", last, [] { auto s = playing (480, 480, 1.02); s.pass = 2; return s; }(), true, false },
        { "a block across the loop end", looping (playing (0, 480, 3.97), 0.0, 4.0), looping (playing (480, 480, 3.99), 0.0, 4.0), true, false },
        { "running on inside the loop", looping (playing (0, 480, 3.96), 0.0, 4.0), looping (playing (480, 480, 3.98), 0.0, 4.0), true, true },
        { "starting past the loop end", looping (playing (0, 480, 3.98), 0.0, 4.0), looping (playing (480, 480, 4.0), 0.0, 4.0), true, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (HeardTimeline::joins (row.last, row.next, row.continuous), row.joins);
    }
}

TEST (HeardTimeline, ASegmentCrossesItsLoopEndOnlyStrictlyInside)
{
    auto segment = playing (0, 480, 3.99);   // 3.99 .. 4.01
    segment.loopActive = true;
    segment.loopEnd = 4.0;
    EXPECT_TRUE (segment.crossesLoopEnd());

    segment.startPpq = 3.98;                 // ends exactly at the loop end
    EXPECT_FALSE (segment.crossesLoopEnd());

    // The position crosses 4.0 again, so the inactive loop alone gives the false.
    segment.startPpq = 3.99;
    segment.loopActive = false;
    EXPECT_FALSE (segment.crossesLoopEnd());
}

TEST (HeardTimeline, JoiningBlocksExtendOneSegmentAndAFullRingDropsTheOldest)
{
    HeardTimeline timeline;
    timeline.add (playing (0, 480, 1.0), true);
    timeline.add (playing (480, 480, 1.02), true);
    ASSERT_EQ (timeline.size(), 1);
    EXPECT_EQ (timeline.at (0).endSample, 960);
    EXPECT_EQ (timeline.find (959), 0);
    EXPECT_EQ (timeline.find (960), -1) << "not heard yet";
    EXPECT_EQ (timeline.find (-1), -1) << "before the timeline";

    timeline.clear();

    // Playing and stopped blocks alternate, so no two neighbours join and each block takes an
    // entry of its own. One block more than the capacity pushes out block 0, which is why the
    // oldest entry then starts at sample 100.
    for (int i = 0; i < HeardTimeline::capacity + 1; ++i)
        timeline.add (i % 2 == 0 ? playing (i * 100, 100, i) : stopped (i * 100, 100), true);

    EXPECT_EQ (timeline.size(), HeardTimeline::capacity);
    EXPECT_TRUE (timeline.overflowed);
    EXPECT_EQ (timeline.at (0).startSample, 100);
    EXPECT_EQ (timeline.find (150), 0);
    EXPECT_EQ (timeline.find (50), 0) << "before the oldest of an overflowed ring: the oldest";
    // Sample 25650 lies in block 256 (25600 to 25699), which has index 255 once block 0 is gone,
    // so this line holds for a capacity of 256 and must change with it.
    EXPECT_EQ (timeline.find (25650), HeardTimeline::capacity - 1);
}
/*  A continuing block without a loop is offered to the newest segment first; where it does not
    extend it, add() runs as before. Over random timelines whose blocks keep or change each field
    of the context and land just inside or just outside the position tolerance, the timeline must
    end up exactly as add() alone leaves it.
*/
TEST (HeardTimeline, ExtendingByAContinuationLeavesWhatAddLeaves)
{
    std::mt19937 random (2206);
    const auto any = [&random] (int lowest, int highest) { return std::uniform_int_distribution<int> (lowest, highest) (random); };

    for (int run = 0; run < 200; ++run)
    {
        SCOPED_TRACE (run);
        HeardTimeline fast, reference;
        std::int64_t sample = 0;
        // From the origin too, where the position's last bits are the quotient's own.
        double ppq = any (0, 1) == 0 ? 0.0 : std::uniform_real_distribution<double> (-50.0, 5000.0) (random);
        HeardTimeline::Segment next = playing (0, 0, ppq);
        next.samplesPerQuarter = std::uniform_real_distribution<double> (5000.0, 80000.0) (random);

        for (int block = 0; block < 300; ++block)
        {
            const auto samples = any (0, 5) == 0 ? any (0, 64) : 64;
            next.startSample = sample;
            next.endSample = sample + samples;
            next.startPpq = ppq;
            next.wrapTolerance = 0.002 + 0.0001 * any (0, 3);

            // Draws 12 to 30 change nothing, so 19 of 31 blocks on average run on plainly. A
            // changed context field stays in next for the blocks that follow, so a change can
            // split the timeline once and later blocks can extend the new segment.
            switch (any (0, 30))
            {
                case 0: next.samplesPerQuarter *= 1.25; break;
                case 1: next.stepLength = next.stepLength == 0.25 ? 1.0 / 6.0 : 0.25; break;
                case 2: ++next.pass; break;
                case 3: ++next.previousPass; break;
                case 4: ++next.transportGeneration; break;
                case 5: next.loopOffset += 4.0; break;
                case 6: next.afterWrap = ! next.afterWrap; break;
                // A jump just inside or just outside the tolerance.
                case 7: next.startPpq += std::nextafter (1.0e-7, any (0, 1) == 0 ? 0.0 : 1.0) * (any (0, 1) == 0 ? 1 : -1); break;
                case 8: next.startPpq += 0.01; break;
                case 9: case 10: case 11:
                {
                    // A few doubles either side of the tolerance's edge, from where the join test expects it.
                    if (reference.size() == 0)
                        break;

                    const auto& newest = reference.at (reference.size() - 1);
                    const auto expected = newest.startPpq + static_cast<double> (sample - newest.startSample) / newest.samplesPerQuarter;
                    auto edge = expected + (any (0, 1) == 0 ? 1.0e-7 : -1.0e-7);

                    // nudge counts towards zero and its sign picks the direction: 3 moves the edge
                    // three doubles up, -2 two doubles down, and 0 leaves it in place.
                    for (int nudge = any (-4, 4); nudge != 0; nudge += nudge > 0 ? -1 : 1)
                        edge = std::nextafter (edge, nudge > 0 ? 1.0e300 : -1.0e300);

                    next.startPpq = edge;
                    break;
                }
                default: break;
            }

            const auto continuous = any (0, 20) != 0;
            HeardTimeline::Continuation continuation { next.startSample, next.endSample, next.startPpq, next.samplesPerQuarter,
                                                       1.0 / next.samplesPerQuarter, next.stepLength, next.wrapTolerance, next.pass, next.previousPass,
                                                       next.transportGeneration, next.loopOffset, next.afterWrap };

            // A refused continuation is followed by add(), so extendByContinuation() must leave
            // the timeline untouched when it returns false; a partial change could leave it
            // different from the reference.
            if (! (continuous && fast.extendByContinuation (continuation)))
                fast.add (next, continuous);

            reference.add (next, continuous);

            ASSERT_EQ (fast.size(), reference.size()) << "block " << block;

            for (int i = 0; i < fast.size(); ++i)
                ASSERT_TRUE (test::sameSegment (fast.at (i), reference.at (i))) << "block " << block << ", segment " << i;

            sample += samples;
            // Counts on from the start actually used, jump included, so a jump is not undone by
            // the next block and the timeline does not split a second time for it.
            ppq = next.startPpq + samples / next.samplesPerQuarter;
        }
    }
}
/*  Within the sure distance, with the product inside its bound, the position test needs no
    margin of its own: it says the block joins, and so does joins()'s division. Starts drawn a
    few doubles either side of the sure distance and of the tolerance, with bounds from small to
    past where no distance is sure.
*/
TEST (HeardTimeline, WithinTheSureDistanceEveryContinuationJoins)
{
    std::mt19937 random (2207);
    const auto anyReal = [&random] (double lowest, double highest) { return std::uniform_real_distribution<double> (lowest, highest) (random); };
    int sure = 0;

    for (int run = 0; run < 200000; ++run)
    {
        const auto startPpq = run % 4 == 0 ? 0.0 : anyReal (-1.0e4, 1.0e6) * (run % 3 == 0 ? 1.0e-3 : 1.0);
        const auto quarterNotesPerSample = 1.0 / anyReal (5000.0, 80000.0);
        const auto quotientBound = std::ldexp (1.0, std::uniform_int_distribution<int> (6, 50) (random));
        // Up to 1.1 times the bound, so roughly one draw in eleven lands beyond it and is skipped
        // below; floor keeps the count a whole number of samples.
        const auto samples = std::floor (anyReal (0.0, 1.1 * quotientBound / quarterNotesPerSample));
        const auto quotient = samples * quarterNotesPerSample;
        const auto sureDistance = HeardTimeline::surelyJoiningDistance (startPpq, quotientBound);
        const auto edge = run % 2 == 0 ? sureDistance : HeardTimeline::positionTolerance;
        auto nextStartPpq = startPpq + quotient + (run % 5 < 2 ? -edge : edge);

        for (int nudge = std::uniform_int_distribution<int> (-6, 6) (random); nudge != 0; nudge += nudge > 0 ? -1 : 1)
            nextStartPpq = std::nextafter (nextStartPpq, nudge > 0 ? 1.0e300 : -1.0e300);

        if (! (quotient <= quotientBound) || ! (std::abs (startPpq + quotient - nextStartPpq) <= sureDistance))
            continue;

        ++sure;
        ASSERT_EQ (HeardTimeline::continuationVerdict (startPpq, samples, quarterNotesPerSample, nextStartPpq), 1) << run;
        // The same position by division, with 1.0 / quarterNotesPerSample as the samples per
        // quarter note: both forms must agree that the block joins.
        ASSERT_LE (std::abs (startPpq + samples / (1.0 / quarterNotesPerSample) - nextStartPpq), HeardTimeline::positionTolerance)
            << run;
    }

    // The loop skips draws that miss its conditions, so without this count the test could pass
    // having checked next to nothing.
    EXPECT_GT (sure, 15000);
}
} // namespace
} // namespace quenova
