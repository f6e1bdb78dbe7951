/*
 * Drives the transport follower block by block with a simulated host and checks when the pattern
 * starts, stops or restarts and where a block is split. FollowerRig hands the host's present
 * position to the follower and then moves the host on, so a case changes host fields, playOn or
 * mode between two blocks to shape the next one. runUntilBlockContains halts just before the block
 * that holds a bar line, which makes the next result the one to check. Positions are in quarter
 * notes, and most numbers rest on 48000 Hz and 120 BPM, that is 24000 samples per quarter note.
 */
#include "processor/TransportFollower.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quenova
{
namespace
{
using PlayMode = TransportFollower::PlayMode;

/** A host transport that moves on by exactly the samples of each block. */
struct HostTransport
{
    double rateHz = 48000.0;
    // Empty means a host that reports no tempo; position() then leaves the tempo unset.
    juce::Optional<double> bpm = 120.0;
    double ppq = 0.0;
    bool playing = true;
    int numerator = 4, denominator = 4;
    bool looping = false;
    double loopStart = 0.0, loopEnd = 0.0;

    juce::Optional<juce::AudioPlayHead::PositionInfo> position() const
    {
        juce::AudioPlayHead::PositionInfo info;

        if (bpm.hasValue())
            info.setBpm (*bpm);

        info.setPpqPosition (ppq);
        info.setIsPlaying (playing);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { numerator, denominator });
        info.setIsLooping (looping);

        // Loop points are reported only while looping, so a host that does not loop shows none.
        if (looping)
            info.setLoopPoints (juce::AudioPlayHead::LoopPoints { loopStart, loopEnd });

        return info;
    }

    // 48000 x 60 / 120 = 24000. Without a tempo it counts with 120, the value the follower is
    // expected to assume too.
    double samplesPerQuarter() const { return rateHz * 60.0 / (bpm.hasValue() ? *bpm : 120.0); }
    // Rounds down to the sample that holds the target. The added 0.001 keeps a whole distance that
    // computes as 319.9999999 from becoming 319.
    int samplesUntil (double target) const { return static_cast<int> (std::floor (samplesPerQuarter() * (target - ppq) + 0.001)); }
};

struct FollowerRig
{
    TransportFollower follower;
    HostTransport host;
    bool playOn = true;
    PlayMode mode = PlayMode::trigger;

    TransportFollower::Result block (int numSamples)
    {
        // The follower sees the position of the block's first sample, so the host may move on only
        // after this call.
        const auto result = follower.run (host.position(), numSamples, host.rateHz, playOn, mode);

        // A stopped host, or one without a tempo, stays where it is.
        if (host.playing && host.bpm.hasValue())
            host.ppq += numSamples / host.samplesPerQuarter();

        return result;
    }

    /** Runs blocks until the one that contains `target` is next. */
    void runUntilBlockContains (double target, int blockSamples)
    {
        // A block that ends exactly on the target still runs, because the target is then the first
        // sample of the next block. The host must be playing with a tempo above 0, or the position
        // stays put and the loop does not end.
        while (host.ppq + blockSamples / host.samplesPerQuarter() <= target)
            block (blockSamples);
    }
};

// Needs at least one segment. The reference points into the result, which must outlive it.
const TransportBlock& lastSegmentOf (const TransportFollower::Result& result)
{
    return result.segments[static_cast<std::size_t> (result.segmentCount - 1)].block;
}
} // namespace

TEST (TransportFollower, TheFirstRunningBlockStartsAtOnceAnchoredByThePlayMode)
{
    // In 4/4 the position 7.0 lies in the bar 4..8: TRIGGER counts from 4.0 and stands at 3.0,
    // SYNC counts from 0.0 and stands at 7.0.
    const struct { const char* why; PlayMode mode; double origin; double ppq; } rows[] = {
        { "TRIGGER: the bar the host started in", PlayMode::trigger, 4.0, 3.0 },
        { "SYNC: as if the pattern had played from the start", PlayMode::sync, 0.0, 7.0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        FollowerRig rig;
        rig.mode = row.mode;
        rig.host.ppq = 7.0;
        const auto result = rig.block (512);

        ASSERT_EQ (result.segmentCount, 1);
        const auto& block = result.segments[0].block;
        EXPECT_TRUE (block.playing);
        EXPECT_TRUE (block.restarted);
        EXPECT_EQ (block.originPpq, row.origin);
        EXPECT_DOUBLE_EQ (block.ppqPosition, row.ppq);
        EXPECT_EQ (block.transportGeneration, 1u);
        EXPECT_TRUE (result.sequencerRunning);
    }
}

TEST (TransportFollower, PlayWaitsForTheNextBarLineAndSplitsTheBlockThere)
{
    for (const auto mode : { PlayMode::trigger, PlayMode::sync })
    {
        SCOPED_TRACE (mode == PlayMode::trigger ? "TRIGGER" : "SYNC");
        FollowerRig rig;
        rig.mode = mode;
        rig.playOn = false;
        // PLAY goes on near 5.5, inside the bar 4..8, so the pattern has to stay silent until 8.0.
        rig.host.ppq = 5.0;
        rig.runUntilBlockContains (5.5, 512);
        rig.playOn = true;

        rig.block (512);
        EXPECT_FALSE (rig.block (512).segments[0].block.playing);
        EXPECT_TRUE (rig.block (512).transitionPending);

        rig.runUntilBlockContains (8.0, 512);
        // From 5.0 to 8.0 there are 72000 samples, or 140 blocks of 512 and 320 more: the segments
        // are 320 and 192 samples long. Both this and the generation must be read before block()
        // moves the state on.
        const auto split = rig.host.samplesUntil (8.0);
        const auto generationBefore = rig.follower.getTransportGeneration();
        const auto result = rig.block (512);

        ASSERT_EQ (result.segmentCount, 2);
        EXPECT_EQ (result.segments[0].startSample, 0);
        EXPECT_FALSE (result.segments[0].block.playing);
        EXPECT_EQ (result.segments[0].block.numSamples, split);
        EXPECT_EQ (result.segments[1].startSample, split);
        EXPECT_EQ (result.segments[1].block.numSamples, 512 - split);
        EXPECT_TRUE (result.segments[1].block.playing);
        EXPECT_TRUE (result.segments[1].block.restarted);
        // Origin and pattern position add up to the bar line, 8.0, in both modes: 8 + 0 for
        // TRIGGER, 0 + 8 for SYNC.
        EXPECT_EQ (result.segments[1].block.ppqPosition, mode == PlayMode::trigger ? 0.0 : 8.0);
        EXPECT_EQ (result.segments[1].block.originPpq, mode == PlayMode::trigger ? 8.0 : 0.0);
        EXPECT_EQ (result.transportGeneration, generationBefore + 1);
        EXPECT_FALSE (result.transitionPending);
    }
}

TEST (TransportFollower, PlaySwitchedOnJustAfterABarLineStartsAtTheBlockStartWithItsLateness)
{
    // Blocks of 4096 samples (0.17 quarter notes): the bar line at 8.0 fell in the previous block.
    FollowerRig rig;
    // PLAY is still off in the block that crosses 8.0, so nothing can start at the line itself.
    rig.playOn = false;
    rig.host.ppq = 7.93;
    rig.block (4096);
    ASSERT_NEAR (rig.host.ppq, 8.1007, 1.0e-3);

    rig.playOn = true;
    const auto result = rig.block (4096);
    // The bar line is already past, so there is no sample to split at; the origin still goes back
    // to 8.0 and the pattern joins about 0.1 quarter notes in.
    ASSERT_EQ (result.segmentCount, 1);
    EXPECT_EQ (result.segments[0].startSample, 0);
    EXPECT_TRUE (result.segments[0].block.playing);
    EXPECT_EQ (result.segments[0].block.originPpq, 8.0);
    EXPECT_NEAR (result.segments[0].block.ppqPosition, 0.1007, 1.0e-3);   // late by more than 0.0625
}

TEST (TransportFollower, TriggerOffThenOnBeforeTheBarLineRestartsThePatternThereAndKeepsPlaying)
{
    FollowerRig rig;
    // From 0.0 the 192000 samples to 8.0 would be exactly 375 blocks, and the line would fall on a
    // block edge with nothing to split. From 0.1 it falls 160 samples into a block.
    rig.host.ppq = 0.1;   // keeps the bar line inside a block
    rig.block (512);
    rig.runUntilBlockContains (5.0, 512);
    rig.playOn = false;
    // This block lets the follower see the stop request; without it off and on would cancel out
    // unseen.
    rig.block (512);
    rig.playOn = true;
    EXPECT_TRUE (rig.block (512).transitionPending);

    rig.runUntilBlockContains (8.0, 512);
    const auto generationBefore = rig.follower.getTransportGeneration();
    const auto result = rig.block (512);

    ASSERT_EQ (result.segmentCount, 2);
    // The stop was withdrawn before its bar line, so the pattern sounds right up to the restart.
    EXPECT_TRUE (result.segments[0].block.playing);
    EXPECT_TRUE (result.segments[1].block.playing);
    EXPECT_TRUE (result.segments[1].block.restarted);
    EXPECT_EQ (result.segments[1].block.ppqPosition, 0.0);
    EXPECT_EQ (result.segments[1].block.originPpq, 8.0);
    EXPECT_EQ (result.transportGeneration, generationBefore + 1);
}

TEST (TransportFollower, SwitchingFromTriggerToSyncReturnsTheOriginToZeroAtTheNextBarLine)
{
    FollowerRig rig;
    rig.host.ppq = 5.0;
    EXPECT_EQ (rig.block (512).segments[0].block.originPpq, 4.0);

    rig.mode = PlayMode::sync;
    EXPECT_TRUE (rig.block (512).transitionPending);
    rig.runUntilBlockContains (8.0, 512);
    const auto result = rig.block (512);

    ASSERT_EQ (result.segmentCount, 2);
    EXPECT_EQ (lastSegmentOf (result).originPpq, 0.0);
    // With the origin at zero the pattern position equals the host's own position.
    EXPECT_EQ (lastSegmentOf (result).ppqPosition, 8.0);
    EXPECT_TRUE (lastSegmentOf (result).playing);
}

TEST (TransportFollower, UnusableTemposStopThePatternAndAMissingTempoCountsAs120)
{
    // The host says it is playing in every row, yet hostRunning follows the tempo too: 9999 still
    // runs, 10000 does not. A refused tempo is still passed on in the block as it came.
    const struct { const char* why; juce::Optional<double> bpm; bool running; double blockBpm; } rows[] = {
        { "0 BPM", 0.0, false, 0.0 },
        { "10000 BPM", 10000.0, false, 10000.0 },
        { "no tempo", juce::nullopt, true, 120.0 },
        { "9999 BPM", 9999.0, true, 9999.0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        FollowerRig rig;
        rig.host.bpm = row.bpm;
        rig.host.ppq = 1.0;
        const auto result = rig.block (512);
        EXPECT_EQ (result.hostRunning, row.running);
        EXPECT_EQ (result.segments[0].block.playing, row.running);
        EXPECT_EQ (result.segments[0].block.bpm, row.blockBpm);
    }
}

TEST (TransportFollower, TheTimeSignatureSetsTheBarLength)
{
    // In 3/8 the position 2.0 lies in the second bar, 1.5..3.0, so the origin is 1.5 and the
    // pattern stands at 0.5. Bars of 4 or 7 quarter notes still have 2.0 in their first bar.
    const struct { const char* why; int numerator, denominator; double origin; } rows[] = {
        { "3/8: bars of 1.5 quarter notes", 3, 8, 1.5 },
        { "denominator 0: bars of 4", 3, 0, 0.0 },
        { "7/4", 7, 4, 0.0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        FollowerRig rig;
        rig.host.numerator = row.numerator;
        rig.host.denominator = row.denominator;
        rig.host.ppq = 2.0;
        const auto result = rig.block (512);
        const auto& block = result.segments[0].block;
        EXPECT_EQ (block.originPpq, row.origin);
        EXPECT_DOUBLE_EQ (block.ppqPosition, 2.0 - row.origin);
    }
}

TEST (TransportFollower, AHostJumpBeyondTheToleranceRestartsTheFirstSegment)
{
    FollowerRig rig;
    rig.host.ppq = 0.0;
    rig.block (512);
    EXPECT_FALSE (rig.block (512).segments[0].block.restarted);

    // 512 / 24000 = 0.02133 quarter notes, so the jumps below are about 0.00243 and 0.00343; the
    // tolerance has to lie between them.
    const auto blockPpq = 512 / rig.host.samplesPerQuarter();
    rig.host.ppq += 0.02 * blockPpq + 0.002;   // inside the tolerance
    EXPECT_FALSE (rig.block (512).segments[0].block.restarted);

    rig.host.ppq += 0.02 * blockPpq + 0.003;   // beyond it
    const auto result = rig.block (512);
    EXPECT_TRUE (result.segments[0].block.restarted);
    EXPECT_TRUE (result.segments[0].block.playing);
}

TEST (TransportFollower, ATransitionAtTheLoopEndWaitsForTheWrapExceptAStop)
{
    // Loop 4..8; PLAY goes on at 6 (TRIGGER): its bar line 8 is the loop end, so it waits for the
    // wrap and then starts at the loop's first bar, 4.
    {
        FollowerRig rig;
        rig.host.looping = true;
        rig.host.loopStart = 4.0;
        rig.host.loopEnd = 8.0;
        rig.playOn = false;
        rig.host.ppq = 5.0;
        rig.block (512);
        rig.runUntilBlockContains (6.0, 512);
        rig.playOn = true;

        // Leaves off before the block that reaches 8.0, so each block here is whole and the
        // pending start cuts none of them.
        while (rig.host.ppq + 512 / rig.host.samplesPerQuarter() < 8.0)
            EXPECT_EQ (rig.block (512).segmentCount, 1);

        EXPECT_TRUE (rig.block (512).transitionPending);   // contains the loop end: deferred
        // The rig does not loop by itself, so the position is set back by hand.
        rig.host.ppq = 4.0;                                 // the wrap
        const auto result = rig.block (512);
        EXPECT_TRUE (lastSegmentOf (result).playing);
        EXPECT_EQ (lastSegmentOf (result).originPpq, 4.0);
        EXPECT_EQ (lastSegmentOf (result).ppqPosition, 0.0);
    }

    // A stop waiting at the loop end applies at the wrap.
    {
        FollowerRig rig;
        rig.host.looping = true;
        rig.host.loopStart = 4.0;
        rig.host.loopEnd = 8.0;
        rig.host.ppq = 5.0;
        rig.block (512);
        rig.runUntilBlockContains (6.0, 512);
        rig.playOn = false;
        rig.block (512);

        // Leaves off near 7.88, so the host jumps back before any block has reached 8.0. The stop
        // must take effect at that jump and not wait for the next 8.0.
        while (rig.host.ppq + 512 / rig.host.samplesPerQuarter() < 7.9)
            EXPECT_TRUE (rig.block (512).sequencerRunning);

        rig.host.ppq = 4.0;
        const auto result = rig.block (512);
        EXPECT_FALSE (lastSegmentOf (result).playing);
        EXPECT_FALSE (result.sequencerRunning);
    }
}

TEST (TransportFollower, AStoppedHostOrNoPositionGivesOneSilentSegment)
{
    FollowerRig rig;
    rig.host.ppq = 3.0;
    rig.host.playing = false;
    auto result = rig.block (256);
    ASSERT_EQ (result.segmentCount, 1);
    EXPECT_FALSE (result.segments[0].block.playing);
    // A stopped host still has a valid position, which is passed on unchanged.
    EXPECT_EQ (result.segments[0].block.ppqPosition, 3.0);
    EXPECT_TRUE (result.segments[0].block.positionValid);

    // The empty argument is a host that gives no position at all: the reported host tempo is 0,
    // while the block itself carries the fallback of 120.
    result = rig.follower.run ({}, 256, 48000.0, true, PlayMode::sync);
    EXPECT_FALSE (result.hostRunning);
    EXPECT_EQ (result.hostTempoMilliBpm, 0);
    EXPECT_FALSE (result.segments[0].block.positionValid);
    EXPECT_EQ (result.segments[0].block.bpm, 120.0);
}

TEST (TransportFollower, SubBlocksStopAtSegmentEndsAndAtThePreparedMaximum)
{
    TransportFollower::Result transport;
    transport.segmentCount = 2;
    // The second segment starts at 300, inside what would be the sub-block 256..512.
    transport.segments[1].startSample = 300;

    std::vector<std::pair<int, int>> spans;

    for (int position = 0; position < 1024;)
    {
        // Traced: 256 is the maximum, 44 ends at the segment start, then 256 twice, and 212 ends
        // at the block's last sample. Each length must be above 0 for this loop to end.
        const auto subBlock = nextSubBlock (transport, position, 1024, 256);
        spans.emplace_back (position, position + subBlock.length);
        position += subBlock.length;
    }

    const std::vector<std::pair<int, int>> expected { { 0, 256 }, { 256, 300 }, { 300, 556 }, { 556, 812 }, { 812, 1024 } };
    EXPECT_EQ (spans, expected);
}
} // namespace quenova
