#include "engine/HeardTimeline.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
/** A positional segment of `samples` samples at 24000 samples per quarter note, 0.25 steps. */
HeardTimeline::Segment playing (std::int64_t startSample, std::int64_t samples, double startPpq)
{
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
    HeardTimeline::Segment segment;
    segment.startSample = startSample;
    segment.endSample = startSample + samples;
    return segment;
}

TEST (HeardTimeline, OnlyContinuousBlocksOfOneMusicalContextJoin)
{
    const auto last = playing (0, 480, 1.0);
    auto looping = [] (HeardTimeline::Segment s, double start, double end) { s.loopActive = true; s.loopStart = start; s.loopEnd = end; return s; };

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

    for (int i = 0; i < HeardTimeline::capacity + 1; ++i)
        timeline.add (i % 2 == 0 ? playing (i * 100, 100, i) : stopped (i * 100, 100), true);

    EXPECT_EQ (timeline.size(), HeardTimeline::capacity);
    EXPECT_TRUE (timeline.overflowed);
    EXPECT_EQ (timeline.at (0).startSample, 100);
    EXPECT_EQ (timeline.find (150), 0);
    EXPECT_EQ (timeline.find (50), 0) << "before the oldest of an overflowed ring: the oldest";
    EXPECT_EQ (timeline.find (25650), HeardTimeline::capacity - 1);
}
} // namespace
} // namespace quenova
