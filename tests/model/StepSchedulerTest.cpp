/*
 * Renders blocks of musical time through a step scheduler and compares the note-ons, note-offs and
 * stops it writes with sample positions worked out by hand. A test describes a pattern as a Track
 * and gives it to a Playback, which turns block offsets into absolute samples so that blocks of
 * different sizes share one timeline. The order of blocks matters, because a sounding note and the
 * last scheduled step carry over between calls. Other tests call the static helpers directly, and
 * the last one runs two schedulers side by side over random input.
 */
#include "model/StepScheduler.h"

#include "model/StepSchedulerTestAccess.h"
#include "support/AllocationCounter.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

namespace quenova
{
namespace
{
using Kind = ScheduledNoteEvent::Kind;

// 120 BPM at 48 kHz: 24000 samples per quarter note, 6000 per sixteenth step.
constexpr double testSampleRate = 48000.0;
constexpr double testBpm = 120.0;
constexpr double samplesPerQuarterNote = 24000.0;
constexpr long long samplesPerStep = 6000;

/** An event placed on the timeline: block start plus offset. */
struct TimedEvent
{
    Kind kind;
    long long sample;
    int note;
    int velocity;
    int sourceStep;

    // Compares all five fields, so the filler values in off() and stop(), velocity 0 and source
    // step -1, are part of what the scheduler must write.
    friend bool operator== (const TimedEvent&, const TimedEvent&) = default;
};

// Googletest finds this by argument-dependent lookup and uses it in failure messages. Velocity and
// source step are printed for note-ons alone, so two note-offs that differ just there look the
// same in the output.
void PrintTo (const TimedEvent& e, std::ostream* out)
{
    // Indexed by the value of the kind, so the names must keep the enumerators' order.
    const char* names[] = { "on", "off", "stop" };
    *out << names[static_cast<int> (e.kind)] << "@" << e.sample << " note " << e.note;
    if (e.kind == Kind::noteOn)
        *out << " vel " << e.velocity << " src " << e.sourceStep;
}

TimedEvent on (long long sample, int note = 60, int sourceStep = 0, int velocity = 100)
{
    return { Kind::noteOn, sample, note, velocity, sourceStep };
}

TimedEvent off (long long sample, int note = 60) { return { Kind::noteOff, sample, note, 0, -1 }; }
TimedEvent stop (long long sample, int note = 60) { return { Kind::stop, sample, note, 0, -1 }; }

StepMask stepsOn (std::initializer_list<int> steps)
{
    StepMask mask;
    for (int step : steps)
        mask.set (step);
    return mask;
}

// The position is in quarter notes: at the default tempo and rate, 0.25 is sample 6000, the start
// of step 1.
TransportBlock playingBlock (double ppq, int numSamples, double bpm = testBpm, double sampleRate = testSampleRate)
{
    TransportBlock block;
    block.sampleRate = sampleRate;
    block.bpm = bpm;
    block.ppqPosition = ppq;
    block.numSamples = numSamples;
    block.positionValid = true;
    block.playing = true;
    return block;
}

/** One track's inputs to the scheduler; the defaults are a plain instrument track. */
struct Track
{
    StepSettingsPlaybackSnapshot settings;
    StepMask enabled;
    PlaybackOrder order;
    NotePlaybackMode noteMode = NotePlaybackMode::retrig;
    double stepLength = 0.25;
    bool sampleTrack = false;
    unsigned char velocityOverride = 0;

    // The setters return the object itself so that calls can be chained on a temporary. Keep the
    // result by value, as in auto track = Track().withSteps (...), since a reference would dangle
    // once the statement ends.
    Track& withSteps (std::initializer_list<int> steps) { enabled = stepsOn (steps); return *this; }
    Track& withMode (NotePlaybackMode mode) { noteMode = mode; return *this; }
    // 10000 basis points are one step, so 5000 gives a gate of 3000 samples on the sixteenth grid.
    // With a sync index other than freeSync, the index picks a note value instead.
    Track& withLength (int basisPoints, int sync = freeSync)
    {
        settings.trackLengthBasisPoints = basisPoints;
        settings.trackLengthSync = sync;
        return *this;
    }
    Track& withStepNote (int step, int note)
    {
        // The mask bit makes the step's own value count; without it the note written below would
        // be ignored in favour of the track's.
        settings.noteOverrideMask.set (step);
        settings.stepNotes[static_cast<std::size_t> (step)] = static_cast<std::uint8_t> (note);
        return *this;
    }
    Track& withStepLength (int step, int basisPoints, int sync = freeSync)
    {
        // The override bit covers both values: the step's length and its sync replace the track's
        // together.
        settings.lengthOverrideMask.set (step);
        settings.stepLengthBasisPoints[static_cast<std::size_t> (step)] = basisPoints;
        settings.stepLengthSyncs[static_cast<std::size_t> (step)] = sync;
        return *this;
    }
    Track& withProbability (int percent) { settings.trackProbability = static_cast<std::uint8_t> (percent); return *this; }
};

/** Drives one scheduler through contiguous sub-blocks from a start position, collecting the
    events on one timeline.
*/
struct Playback
{
    // The track is copied in, so several playbacks can start from one description, and a test that
    // wants to change a setting midway has to edit playback.track.
    explicit Playback (Track t, long long firstSample = 0) : track (t), nextSample (firstSample) {}

    // Converts with the default tempo and rate, so sample 13000 becomes about 0.5417 quarter
    // notes. A test that needs another tempo must build its block itself.
    TransportBlock blockAt (long long startSample, int numSamples) const
    {
        return playingBlock (static_cast<double> (startSample) / samplesPerQuarterNote, numSamples);
    }

    // Leaves nextSample alone. A test that passes its own block here has to set nextSample before
    // it goes on with renderBlock(), or the next block continues from the old place.
    std::vector<TimedEvent> render (const TransportBlock& block, long long startSample)
    {
        // The track's settings are passed anew with each call, which lets a test change the mode
        // or the step length between two blocks.
        scheduler.render (block, track.stepLength, track.enabled, track.settings, track.order,
                          track.noteMode, track.velocityOverride, track.sampleTrack);
        std::vector<TimedEvent> timed;
        for (const auto& e : scheduler.getEventBuffer().written())
            timed.push_back ({ e.kind, startSample + e.sampleOffset, e.note, e.velocity, e.sourceStep });
        return timed;
    }

    std::vector<TimedEvent> renderBlock (int numSamples)
    {
        // The start is saved before nextSample moves on, because it serves both as the block's
        // position and as the base for the event times.
        const auto start = nextSample;
        nextSample += numSamples;
        return render (blockAt (start, numSamples), start);
    }

    std::vector<TimedEvent> renderFor (long long totalSamples, int blockSamples)
    {
        std::vector<TimedEvent> all;
        const auto end = nextSample + totalSamples;
        while (nextSample < end)
        {
            // The last block is cut to what remains: 6000 samples in blocks of 512 are eleven full
            // blocks and one of 368. Playback therefore ends exactly at the requested sample.
            const auto events = renderBlock (static_cast<int> (std::min<long long> (blockSamples, end - nextSample)));
            all.insert (all.end(), events.begin(), events.end());
        }
        return all;
    }

    // Renders a block with the transport stopped. The timeline still moves on by its length, so a
    // following call describes a later block.
    std::vector<TimedEvent> stopBlock (int numSamples = 512)
    {
        auto block = blockAt (nextSample, numSamples);
        block.playing = false;
        const auto start = nextSample;
        nextSample += numSamples;
        return render (block, start);
    }

    Track track;
    StepScheduler scheduler;
    long long nextSample = 0;
};

// Starting playback writes a stop first. Tests about gates and modes drop it here, so their
// expected lists hold note events alone.
std::vector<TimedEvent> withoutStops (std::vector<TimedEvent> events)
{
    std::erase_if (events, [] (const TimedEvent& e) { return e.kind == Kind::stop; });
    return events;
}

std::vector<int> sourcesOfNoteOns (const std::vector<TimedEvent>& events)
{
    std::vector<int> sources;
    for (const auto& e : events)
        if (e.kind == Kind::noteOn)
            sources.push_back (e.sourceStep);
    return sources;
}
} // namespace

//==============================================================================
TEST (StepScheduler, AShortGateOfTheFirstStepEndsInTheSixthBlock)
{
    // The gate is half of 6000 samples and ends at 3000. Five blocks cover samples 0 to 2559, so
    // the note-off falls in the sixth, at offset 3000 - 2560 = 440.
    Playback playback (Track().withSteps ({ 0 }).withLength (5000));

    EXPECT_EQ (playback.renderBlock (512), (std::vector<TimedEvent> { stop (0), on (0) }));
    for (int block = 1; block < 5; ++block)
        EXPECT_TRUE (playback.renderBlock (512).empty()) << block;

    const auto sixth = playback.renderBlock (512);
    ASSERT_EQ (sixth, (std::vector<TimedEvent> { off (3000) }));
    EXPECT_EQ (playback.scheduler.getEventBuffer().events[0].sampleOffset, 440);
}

TEST (StepScheduler, EventsDoNotDependOnBlockSize)
{
    // Mixes ties, a gate of zero length, a two-step gate, another pitch and a random order, so
    // that notes cross block edges in many ways. The 192000 samples are 32 steps, two passes of
    // the 16-step pattern.
    auto track = Track().withSteps ({ 0, 1, 3, 5, 6, 9, 12, 15 }).withLength (7500).withMode (NotePlaybackMode::tie);
    track.withStepLength (3, 20000).withStepLength (9, 0).withStepNote (6, 64).withStepLength (12, 1290000);
    track.order.mode = PlaybackMode::random;
    track.order.length = 16;
    track.order.seed = 99;

    const auto reference = Playback (track).renderFor (2 * 96000, 512);
    // Guards the comparison below: if nothing played at all, empty lists would match for each
    // block size.
    ASSERT_FALSE (withoutStops (reference).empty());

    for (int blockSamples : { 1, 63, 64, 500, 4096 })
        EXPECT_EQ (Playback (track).renderFor (2 * 96000, blockSamples), reference) << blockSamples;
}

TEST (StepScheduler, StepsAtBlockBoundariesPlayOnceAndLateStepsPlayAtOffsetZero)
{
    // Step 1 starts at sample 6000. In the first row the earlier block ends at 5488 + 512 = 6000,
    // and that end is exclusive. In the second, blocks cover up to 5512 and from 6010, so the step
    // falls between them. In the third, the first block reaches 6100 and has already played it.
    const struct { const char* why; long long firstBlockStart; int firstBlockSamples; long long secondBlockStart;
                   std::vector<TimedEvent> secondBlock; std::vector<TimedEvent> thirdBlock; } rows[] = {
        { "a step on the boundary belongs to the later block",
          5488, 512, 6000, { on (6000, 60, 1) }, {} },
        { "a step in the gap between blocks plays late at offset 0",
          5000, 512, 6010, { on (6010, 60, 1) }, {} },
        { "a step the previous block played is not played again",
          5000, 1100, 6100, {}, {} },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        Playback playback (Track().withSteps ({ 0, 1, 2 }).withLength (10000));
        playback.nextSample = row.firstBlockStart;
        playback.renderBlock (row.firstBlockSamples);

        playback.nextSample = row.secondBlockStart;
        EXPECT_EQ (withoutStops (playback.renderBlock (512)), row.secondBlock);
        // Not filtered for stops: a block that simply follows on must write nothing, which also
        // shows that a late step is not repeated.
        EXPECT_EQ (playback.renderBlock (512), row.thirdBlock);
    }
}

TEST (StepScheduler, PlaybackThatStartsInsideAStepNeverPlaysThatStep)
{
    // Playback begins 100 samples into step 0. Its start has passed without being missed by an
    // earlier block, so it stays silent, unlike a step that falls into a gap during playback.
    Playback playback (Track().withSteps ({ 0, 1 }).withLength (10000), 100);
    EXPECT_EQ (playback.renderFor (6000, 256), (std::vector<TimedEvent> { stop (100), on (6000, 60, 1) }));
}

TEST (StepScheduler, ARestartInsideAStepForgetsTheStepsScheduledBefore)
{
    Playback playback (Track().withSteps ({ 1, 20 }).withLength (5000));
    // Runs to the end of step 20, so the scheduler has moved far past step 1. Were that progress
    // kept over the restart, step 1 would count as already played and stay silent below.
    playback.renderFor (21 * samplesPerStep, 512);

    auto restarted = playback.blockAt (100, 512);
    restarted.restarted = true;
    EXPECT_EQ (playback.render (restarted, 100), (std::vector<TimedEvent> { stop (100) }));

    playback.nextSample = 612;
    EXPECT_EQ (playback.renderFor (9000, 512), (std::vector<TimedEvent> { on (6000, 60, 1), off (9000) }));
}

TEST (StepScheduler, AJumpPastTheEndOfANoteEndsItAtTheBlockStart)
{
    // The gate of two steps should end at 12000, which no block covers. The next block starts at
    // 13000 and has to write the overdue note-off at its first sample, or the note would hang.
    Playback playback (Track().withSteps ({ 0 }).withLength (20000));
    playback.renderBlock (512);

    playback.nextSample = 13000;   // the host skipped ahead without a restart
    EXPECT_EQ (playback.renderBlock (512), (std::vector<TimedEvent> { off (13000) }));
}

TEST (StepScheduler, ALateShortGateIsMeasuredFromTheBlockStartButEndsByTheNextStep)
{
    // Step 1 is due at 6000 but plays at 6010. A gate of 600 samples then ends at 6610. One of
    // 5994 samples would end at 12004, past the start of step 2, and is cut to 12000.
    const struct { int lengthBasisPoints; long long expectedOff; } rows[] = {
        { 1000, 6010 + 600 }, { 9990, 12000 },
    };

    for (const auto& row : rows)
    {
        Playback playback (Track().withSteps ({ 1 }).withLength (row.lengthBasisPoints));
        playback.nextSample = 5000;
        playback.renderBlock (512);
        playback.nextSample = 6010;
        EXPECT_EQ (playback.renderFor (12000, 512), (std::vector<TimedEvent> { on (6010, 60, 1), off (row.expectedOff) }))
            << row.lengthBasisPoints;
    }
}

//==============================================================================
TEST (StepScheduler, TheProbabilityDrawMatchesItsReferenceValues)
{
    // Each entry is the draw for one absolute step with seed 0. A step plays when its percentage
    // is greater than the draw: step 0 draws 94, so 94 fails and 95 passes. Changing these values
    // would change which steps existing patterns play.
    const int hashMod100[] = { 94, 50, 26, 9, 27, 16, 2, 55 };

    for (int k = 0; k < 8; ++k)
    {
        EXPECT_FALSE (StepScheduler::passesProbability (hashMod100[k], k, k % 16, 0)) << k;
        EXPECT_TRUE (StepScheduler::passesProbability (hashMod100[k] + 1, k, k % 16, 0)) << k;
    }

    // Percentages outside 0 to 100 are accepted: -5 fails like 0, and 150 passes like 100.
    EXPECT_FALSE (StepScheduler::passesProbability (-5, 2, 2, 0));
    EXPECT_TRUE (StepScheduler::passesProbability (150, 0, 0, 0));
}

TEST (StepScheduler, ProbabilityDecidesWhichEnabledStepsPlay)
{
    // With seed 0 the draws for steps 0 to 7 are 94, 50, 26, 9, 27, 16, 2 and 55. At 50 percent
    // those below 50 play, which are steps 2 to 6; step 1 draws exactly 50 and fails.
    const struct { const char* why; int percent; std::vector<int> playing; } rows[] = {
        { "never", 0, {} },
        { "always", 100, { 0, 1, 2, 3, 4, 5, 6, 7 } },
        { "half, by the seeded draw", 50, { 2, 3, 4, 5, 6 } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto track = Track().withSteps ({ 0, 1, 2, 3, 4, 5, 6, 7 }).withLength (5000);
        track.order.length = 16;
        track.settings.probabilityOverrideMask = stepsOn ({ 0, 1, 2, 3, 4, 5, 6, 7 });
        for (std::size_t step = 0; step < 8; ++step)
            track.settings.stepProbabilities[step] = static_cast<std::uint8_t> (row.percent);

        EXPECT_EQ (sourcesOfNoteOns (Playback (track).renderFor (8 * samplesPerStep, 512)), row.playing);
    }
}

TEST (StepScheduler, TheDrawUsesTheSeedOfTheNewestSegment)
{
    auto track = Track().withSteps ({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 }).withProbability (50).withLength (5000);
    track.order.seed = 1;
    // The segment begins at absolute step 1000, far beyond the 16 steps played, yet its seed
    // already governs the draw. The order of steps changes at the segment's start, the probability
    // seed does not wait for it.
    track.order.segments[0] = { 1000, 777, PlaybackMode::forward, 32 };
    track.order.segmentCount = 1;

    std::vector<int> expected, withHeaderSeed;
    for (int k = 0; k < 16; ++k)
    {
        if (StepScheduler::passesProbability (50, k, k, 777))
            expected.push_back (k);
        if (StepScheduler::passesProbability (50, k, k, 1))
            withHeaderSeed.push_back (k);
    }

    // If both seeds picked the same steps, the test could not tell which one was used.
    ASSERT_NE (expected, withHeaderSeed);
    EXPECT_EQ (sourcesOfNoteOns (Playback (track).renderFor (16 * samplesPerStep, 512)), expected);
}

//==============================================================================
TEST (StepScheduler, GateLengthsFollowFixedAndSyncedLengths)
{
    // Free lengths scale with the step, synced ones name a note value: index 9 is 1/32 or 3000
    // samples, index 18 is 1/4 or 24000. Two settings can cap a synced track length at one step:
    // lengthWithinStep, or an unmodulated step at least as long as the synced length. A length set
    // on the step itself escapes the first cap, as the row with 24000 shows.
    const struct { const char* why; int basisPoints; int sync; bool ownLength; bool lengthWithinStep;
                   double unmodulatedStep; long long expectedOff; } rows[] = {
        { "half a step", 5000, freeSync, false, false, 0.0, 3000 },
        { "zero lasts one sample", 0, freeSync, false, false, 0.0, 1 },
        { "one step", 10000, freeSync, false, false, 0.0, 6000 },
        { "one and a half steps run over an idle step", 15000, freeSync, false, false, 0.0, 9000 },
        { "two steps", 20000, freeSync, true, false, 0.0, 12000 },
        { "synced 1/32", 10000, 9, false, false, 0.0, 3000 },
        { "synced 1/256", 10000, 0, false, false, 0.0, 375 },
        { "synced 1/16 is one step", 10000, 12, false, false, 0.0, 6000 },
        { "synced 1/4 may exceed the step", 10000, 18, false, false, 0.0, 24000 },
        { "synced 1/4 within the step is capped", 10000, 18, false, true, 0.0, 6000 },
        { "a step's own sync ignores the track's cap", 10000, 18, true, true, 0.0, 24000 },
        { "synced up to the unmodulated step is capped", 10000, 15, false, false, 1.0, 6000 },
        { "synced 4/1 is 64 steps", 10000, 30, false, false, 0.0, 64 * samplesPerStep },
        { "an unknown sync index lasts one sample", 10000, 31, false, false, 0.0, 1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto track = Track().withSteps ({ 0 });
        if (row.ownLength)
            track.withStepLength (0, row.basisPoints, row.sync);
        else
            track.withLength (row.basisPoints, row.sync);
        track.settings.trackLengthWithinStep = row.lengthWithinStep;
        track.settings.unmodulatedStepQuarterNotes = row.unmodulatedStep;
        // Step 0 must not come round again during the 65 steps rendered. With the default pattern
        // of 32 steps it would retrigger at step 32 and cut the gate of 64 steps.
        track.order.length = 256;

        EXPECT_EQ (withoutStops (Playback (track).renderFor (65 * samplesPerStep, 512)),
                   (std::vector<TimedEvent> { on (0), off (row.expectedOff) }));
    }
}

TEST (StepScheduler, SubBasisPointsDoNotShortenAGate)
{
    auto track = Track().withSteps ({ 0 }).withLength (5000);
    // The extra fraction leaves the note-off at 3000, exactly where 5000 basis points alone put
    // it.
    track.settings.trackLengthSubBasisPoints = 99;
    EXPECT_EQ (withoutStops (Playback (track).renderFor (2 * samplesPerStep, 512)),
               (std::vector<TimedEvent> { on (0), off (3000) }));
}

TEST (StepScheduler, AnInfGateHoldsUntilTheNextStepThatPlays)
{
    // Step 8 starts at 8 * 6000 = 48000. Being enabled is not enough to end the held note: in the
    // last row step 8 has a probability of 0, so it does not play and the note sounds on. In tie
    // mode the same pitch is carried over, and since step 8 is held as well, no note-off appears.
    const struct { const char* why; NotePlaybackMode mode; int secondNote; int secondProbability;
                   std::vector<TimedEvent> expected; } rows[] = {
        { "retriggered by the next active step", NotePlaybackMode::retrig, 60, 100,
          { on (0), off (48000), on (48000, 60, 8) } },
        { "continued in tie mode with the same note", NotePlaybackMode::tie, 60, 100, { on (0) } },
        { "cut by a different note in tie mode", NotePlaybackMode::tie, 62, 100,
          { on (0), off (48000), on (48000, 62, 8) } },
        { "an enabled step that fails its draw does not end it", NotePlaybackMode::retrig, 60, 0, { on (0) } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto track = Track().withSteps ({ 0, 8 }).withMode (row.mode).withStepLength (0, infiniteLengthBasisPoints);
        track.withStepLength (8, infiniteLengthBasisPoints).withStepNote (8, row.secondNote);
        track.settings.probabilityOverrideMask.set (8);
        track.settings.stepProbabilities[8] = static_cast<std::uint8_t> (row.secondProbability);
        track.order.length = 16;

        EXPECT_EQ (withoutStops (Playback (track).renderFor (12 * samplesPerStep, 512)), row.expected);
    }
}

TEST (StepScheduler, AnInfGateEndsAtAStop)
{
    Playback playback (Track().withSteps ({ 0 }).withLength (infiniteLengthBasisPoints));
    playback.renderFor (40 * samplesPerStep, 4096);
    const auto at = playback.nextSample;
    // The note-off comes before the stop at the same sample. The second stopped block is silent
    // because the stop is written on the change from playing to stopped.
    EXPECT_EQ (playback.stopBlock(), (std::vector<TimedEvent> { off (at), stop (at) }));
    EXPECT_TRUE (playback.stopBlock().empty());
}

TEST (StepScheduler, ANewStepLengthCutsAHeldNoteAtItsFirstStep)
{
    // Both rows hold the note of step 0 in tie mode. On the old grid an idle step would let it
    // sound and an active one would continue it, but a note does not carry over to a grid of
    // another step length.
    const struct { const char* why; StepMask enabled; std::vector<TimedEvent> afterChange; } rows[] = {
        { "an idle step ends the note", stepsOn ({ 0 }), { off (6000) } },
        { "an active step no longer ties on", stepsOn ({ 0, 2 }), { off (6000), on (6000, 60, 2) } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto track = Track().withLength (infiniteLengthBasisPoints).withMode (NotePlaybackMode::tie);
        track.enabled = row.enabled;
        Playback playback (track);
        playback.renderFor (6000, 512);   // step 0 sounds, its note held

        // From 0.25 quarter notes on, steps last 1/32 (3000 samples): absolute step 2 starts at 6000.
        playback.track.stepLength = 0.125;
        EXPECT_EQ (withoutStops (playback.renderFor (6000, 512)), row.afterChange);
    }
}

TEST (StepScheduler, AnInfGateFarAheadStaysInSixtyFourBits)
{
    // Deep into a long session the note's end lies 10^9 quarter notes ahead: ~2.4 * 10^13 samples.
    const long long start = 1000000LL * 24000LL;
    Playback playback (Track().withSteps ({ 0 }).withLength (infiniteLengthBasisPoints), start);
    const auto events = withoutStops (playback.renderFor (64 * samplesPerStep, 4096));
    const auto retrigger = start + 32 * samplesPerStep;
    EXPECT_EQ (events, (std::vector<TimedEvent> { on (start), off (retrigger), on (retrigger) }));

    const auto at = playback.nextSample;
    EXPECT_EQ (playback.stopBlock(), (std::vector<TimedEvent> { off (at), stop (at) }));
}

//==============================================================================
TEST (StepScheduler, NoteModesJoinConsecutiveSteps)
{
    // Joining depends on the gate reaching the next step at 6000. A length of 9999 gives 5999.4
    // samples, so the note ends at 5999 and step 1 starts a new one even in tie mode. Where slide
    // changes pitch, the new note-on comes before the old note-off at the same sample, while tie
    // writes the note-off first.
    const struct { const char* why; NotePlaybackMode mode; int secondNote; int lengthBasisPoints;
                   std::vector<TimedEvent> expected; } rows[] = {
        { "retrig restarts the same note", NotePlaybackMode::retrig, 60, 10000,
          { on (0), off (6000), on (6000, 60, 1), off (12000) } },
        { "tie continues the same note", NotePlaybackMode::tie, 60, 10000, { on (0), off (12000) } },
        { "tie restarts a different note", NotePlaybackMode::tie, 62, 10000,
          { on (0), off (6000), on (6000, 62, 1), off (12000, 62) } },
        { "tie needs a note that reaches the step", NotePlaybackMode::tie, 60, 9999,
          { on (0), off (5999), on (6000, 60, 1), off (11999) } },
        { "slide continues the same note", NotePlaybackMode::slide, 60, 10000, { on (0), off (12000) } },
        { "slide overlaps a different note", NotePlaybackMode::slide, 62, 10000,
          { on (0), on (6000, 62, 1), off (6000), off (12000, 62) } },
        { "slide needs a note that reaches the step", NotePlaybackMode::slide, 62, 5000,
          { on (0), off (3000), on (6000, 62, 1), off (9000, 62) } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto track = Track().withSteps ({ 0, 1 }).withMode (row.mode).withLength (row.lengthBasisPoints).withStepNote (1, row.secondNote);
        EXPECT_EQ (withoutStops (Playback (track).renderFor (3 * samplesPerStep, 512)), row.expected);
    }
}

TEST (StepScheduler, AContinuedNoteKeepsItsFirstVelocityAndTakesTheNewGate)
{
    // Step 1 continues the note, so its velocity of 30 appears nowhere. Its gate of half a step
    // does count, measured from its own start: 6000 + 3000 = 9000.
    auto track = Track().withSteps ({ 0, 1 }).withMode (NotePlaybackMode::tie).withStepLength (1, 5000);
    track.settings.velocityOverrideMask.set (1);
    track.settings.stepVelocities[1] = 30;
    EXPECT_EQ (withoutStops (Playback (track).renderFor (3 * samplesPerStep, 512)),
               (std::vector<TimedEvent> { on (0), off (9000) }));
}

TEST (StepScheduler, SwitchingTheNoteModeBreaksATie)
{
    Playback playback (Track().withSteps ({ 0, 1 }).withMode (NotePlaybackMode::tie));
    // Eleven blocks of 512 end at 5632, shortly before step 1 at 6000. The mode thus changes while
    // the first note is still held. Slide would also continue the same pitch, but not a note that
    // began under another mode.
    playback.renderFor (5632, 512);
    playback.track.noteMode = NotePlaybackMode::slide;
    EXPECT_EQ (playback.renderFor (1024, 512), (std::vector<TimedEvent> { off (6000), on (6000, 60, 1) }));
}

TEST (StepScheduler, SampleTracksMarkNoteBoundariesOnly)
{
    const struct { const char* why; NotePlaybackMode mode; std::vector<TimedEvent> expected; } rows[] = {
        { "retrig", NotePlaybackMode::retrig, { on (0), off (6000), on (6000, 60, 1), off (12000) } },
        { "tie", NotePlaybackMode::tie, { on (0), off (12000) } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // A length of 500 would end an instrument note after 300 samples. On a sample track the
        // note lasts to the end of its step, 6000, or to the end of the tied run, 12000.
        auto track = Track().withSteps ({ 0, 1 }).withMode (row.mode).withLength (500);
        track.sampleTrack = true;
        EXPECT_EQ (withoutStops (Playback (track).renderFor (3 * samplesPerStep, 512)), row.expected);
    }
}

TEST (StepScheduler, ARetunedSampleNoteNoLongerTiesToTheOldNote)
{
    auto track = Track().withSteps ({ 0, 1 }).withMode (NotePlaybackMode::tie);
    track.sampleTrack = true;
    Playback playback (track);
    playback.renderBlock (512);
    // The new number is limited to 127, and the note-off at 6000 carries it in place of 60. Step 1
    // plays 60, which no longer equals the pending note, so the tie breaks.
    playback.scheduler.retunePendingSampleNote (200);
    EXPECT_EQ (playback.renderFor (6000, 512), (std::vector<TimedEvent> { off (6000, 127), on (6000, 60, 1) }));
}

TEST (StepScheduler, VelocityComesFromTheStepUnlessOverridden)
{
    // An override of 0 means none: step 0 then plays its own 90 and step 1 the default 100. Any
    // other value applies to both steps and is limited to 127, so 255 gives 127.
    const struct { unsigned char velocityOverride; int expectedStep0; int expectedStep1; } rows[] = {
        { 0, 90, 100 }, { 50, 50, 50 }, { 127, 127, 127 }, { 255, 127, 127 },
    };

    for (const auto& row : rows)
    {
        auto track = Track().withSteps ({ 0, 1 }).withLength (5000);
        track.settings.velocityOverrideMask.set (0);
        track.settings.stepVelocities[0] = 90;
        track.velocityOverride = row.velocityOverride;
        EXPECT_EQ (withoutStops (Playback (track).renderFor (2 * samplesPerStep, 512)),
                   (std::vector<TimedEvent> { on (0, 60, 0, row.expectedStep0), off (3000),
                                              on (6000, 60, 1, row.expectedStep1), off (9000) }))
            << int (row.velocityOverride);
    }
}

//==============================================================================
TEST (StepScheduler, NoteOnsFollowThePlaybackOrder)
{
    // The 300 steps rendered are more than the longest pattern of 256, so each row wraps at least
    // once and the random ones show more than their first pass.
    const struct { const char* why; PlaybackMode mode; int length; std::uint64_t seed; } rows[] = {
        { "forward 16", PlaybackMode::forward, 16, 0 },
        { "backward 7", PlaybackMode::backward, 7, 0 },
        { "random 8", PlaybackMode::random, 8, 5 },
        { "random 40", PlaybackMode::random, 40, 12345 },
        { "random 256", PlaybackMode::random, 256, 3 },
        { "random fixed 13", PlaybackMode::randomFixed, 13, 77 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto track = Track().withLength (5000);
        track.enabled = StepMask::full();
        track.order.mode = row.mode;
        track.order.length = static_cast<std::uint16_t> (row.length);
        track.order.seed = row.seed;

        std::vector<int> expected;
        // The expected steps come from the order itself. This checks that the scheduler asks for
        // them by absolute step number, not that the orders are right.
        for (long long k = 0; k < 300; ++k)
            expected.push_back (track.order.sourceStepForAbsoluteStep (k));

        EXPECT_EQ (sourcesOfNoteOns (Playback (track).renderFor (300 * samplesPerStep, 1000)), expected);
    }
}

TEST (StepScheduler, NoteOnsFollowSegmentChanges)
{
    auto track = Track().withLength (5000);
    track.enabled = StepMask::full();
    track.order.segments[0] = { 10, 0, PlaybackMode::backward, 8 };
    track.order.segments[1] = { 20, 4, PlaybackMode::random, 16 };
    track.order.segmentCount = 2;

    const auto sources = sourcesOfNoteOns (Playback (track).renderFor (24 * samplesPerStep, 512));
    ASSERT_EQ (sources.size(), 24u);
    // Steps 10 and 11 run backward over 8 steps. The place in the pattern follows from the
    // absolute step, not from the segment's start: 10 % 8 = 2 gives 7 - 2 = 5, and 11 gives 4.
    // Counting from the segment's start would give 7 and 6.
    EXPECT_EQ (std::vector<int> (sources.begin(), sources.begin() + 12), (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 5, 4 }));
    // With a length of 16, steps 20 to 23 are positions 4 to 7 of pass 1, shuffled with the
    // segment's seed of 4.
    for (int k = 20; k < 24; ++k)
        EXPECT_EQ (sources[static_cast<std::size_t> (k)], PlaybackOrder::permutePosition (k % 16, 1, 4, 16)) << k;
}

//==============================================================================
TEST (StepScheduler, StartStopAndRestartWriteStops)
{
    Playback playback (Track().withSteps ({ 0, 2 }).withLength (20000));

    // A scheduler that has not started yet has nothing to end, so a stopped block writes no stop.
    auto stopped = playback.blockAt (0, 512);
    stopped.playing = false;
    EXPECT_TRUE (playback.render (stopped, 0).empty()) << "never started";

    EXPECT_EQ (playback.renderBlock (512), (std::vector<TimedEvent> { stop (0), on (0) }));
    EXPECT_TRUE (playback.renderFor (5000, 512).empty());

    // Moves back to sample 0 while the note of step 0, due to end at 12000, still sounds. The
    // order of the three events matters: the note-off and the stop must precede the new note-on,
    // or they would silence it.
    auto restarted = playback.blockAt (0, 512);
    restarted.restarted = true;
    EXPECT_EQ (playback.render (restarted, 0), (std::vector<TimedEvent> { off (0), stop (0), on (0) }))
        << "a restart ends the note and plays the step under the new position";

    playback.nextSample = 512;
    EXPECT_EQ (playback.stopBlock(), (std::vector<TimedEvent> { off (512), stop (512) }));
    EXPECT_TRUE (playback.stopBlock().empty()) << "further stopped blocks";

    // The new start is 100 samples before step 2, which therefore plays at its proper time of
    // 12000, after the stop at the block's first sample.
    playback.nextSample = 2 * samplesPerStep - 100;
    EXPECT_EQ (playback.renderBlock (512), (std::vector<TimedEvent> { stop (11900), on (12000, 60, 2) }))
        << "starting again writes a stop first";
}

TEST (StepScheduler, ABlockWithoutTimeChangesNothing)
{
    const struct { const char* why; int numSamples; double sampleRate; double bpm; } rows[] = {
        { "no samples", 0, testSampleRate, testBpm },
        { "negative samples", -5, testSampleRate, testBpm },
        { "no rate", 512, 0.0, testBpm },
        { "no tempo", 512, testSampleRate, -1.0 },
        { "rate not a number", 512, std::nan (""), testBpm },
        { "tempo infinite", 512, testSampleRate, std::numeric_limits<double>::infinity() },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        Playback playback (Track().withSteps ({ 0, 1 }).withLength (20000));
        playback.renderBlock (512);

        auto empty = playingBlock (512.0 / samplesPerQuarterNote, row.numSamples, row.bpm, row.sampleRate);
        // The block also claims that playback has stopped. Without a usable length, rate or tempo
        // even that is ignored, so the held note is not ended.
        empty.playing = false;
        EXPECT_TRUE (playback.render (empty, 512).empty());

        // Still running with the note held: step 1 retriggers it and no stop is written.
        EXPECT_EQ (playback.renderFor (6000, 512), (std::vector<TimedEvent> { off (6000), on (6000, 60, 1) }));
    }
}

TEST (StepScheduler, APositionThatIsNotANumberStopsPlayback)
{
    Playback playback (Track().withSteps ({ 0, 1 }).withLength (20000));
    playback.renderBlock (512);

    // 1.0e300 is a finite number, but the step count it implies does not fit 64 bits, so it is
    // treated like the two others. Each of these blocks ends with a stop, although the transport
    // still says it is playing.
    for (double broken : { std::nan (""), 1.0e300, -std::numeric_limits<double>::infinity() })
    {
        auto block = playingBlock (broken, 512);
        const auto events = playback.render (block, 0);
        ASSERT_FALSE (events.empty()) << broken;
        // Looks at the last event alone, since the first of these blocks may also end the note
        // that was sounding.
        EXPECT_EQ (events.back(), stop (0)) << broken;
    }

    playback.nextSample = 6000;
    // No note-off appears before the new note, which shows that the bad blocks already ended the
    // held one. Step 1 plays because the new start falls exactly on it.
    EXPECT_EQ (playback.renderBlock (512), (std::vector<TimedEvent> { stop (6000), on (6000, 60, 1) }))
        << "the next good block starts afresh";
}

//==============================================================================
TEST (StepScheduler, AnOverflowingBlockKeepsTheFirst1024EventsAndSaysSo)
{
    // 9999 BPM, "1/64" steps: 18 samples a step; each step writes a note on and a note off.
    StepScheduler scheduler;
    auto settings = StepSettingsPlaybackSnapshot {};
    settings.trackLengthBasisPoints = 5000;
    // At 18 samples a step, 65536 samples hold about 3640 steps, so more than 7000 events compete
    // for 1024 places.
    const auto block = playingBlock (0.0, 65536, 9999.0, 48000.0);
    scheduler.render (block, 0.0625, StepMask::full(), settings, PlaybackOrder {}, NotePlaybackMode::retrig, 0, false);

    const auto& buffer = scheduler.getEventBuffer();
    EXPECT_TRUE (buffer.overflow);
    ASSERT_EQ (buffer.count, ScheduledEventBuffer::capacity);

    // The events kept must still be usable: offsets that do not go backwards and that lie inside
    // the block.
    int previousOffset = 0;
    for (const auto& e : buffer.written())
    {
        EXPECT_GE (e.sampleOffset, previousOffset);
        EXPECT_LT (e.sampleOffset, block.numSamples);
        previousOffset = e.sampleOffset;
    }

    // A reset clears the overflow flag together with the events, so an earlier overflow does not
    // show in later results.
    scheduler.reset();
    EXPECT_EQ (scheduler.getEventBuffer().count, 0u);
    EXPECT_FALSE (scheduler.getEventBuffer().overflow);
}

TEST (StepScheduler, TheEventBufferNeverWritesPastItsEnd)
{
    struct Guarded
    {
        ScheduledEventBuffer buffer;
        // Lies behind the buffer in memory, so a write past the last event would change these
        // bytes.
        std::array<std::uint8_t, 64> canary;
    } guarded {};
    guarded.canary.fill (0xA5);

    // push() reports whether the event was stored: calls 0 to 1023 succeed and the rest are
    // refused. The event in the last place must still be number 1023, not a later one written over
    // it.
    for (int i = 0; i < 2000; ++i)
        EXPECT_EQ (guarded.buffer.push ({ Kind::noteOn, i, 60, 100, 0 }), i < 1024);

    EXPECT_EQ (guarded.buffer.count, 1024u);
    EXPECT_TRUE (guarded.buffer.overflow);
    EXPECT_EQ (guarded.buffer.events.back().sampleOffset, 1023);
    for (auto byte : guarded.canary)
        EXPECT_EQ (byte, 0xA5);
}

TEST (StepScheduler, TinyStepLengthsPlayOnTheShortestStepGrid)
{
    const auto shortest = StepScheduler::shortestStepQuarterNotes;
    auto reference = Track().withSteps ({ 0, 1, 5, 31 }).withLength (5000);
    reference.stepLength = shortest;
    const auto expected = Playback (reference).renderFor (96000, 512);

    // Positive lengths below the shortest step are raised to it and play the same events. The
    // smallest double is included because a quarter note divided by it overflows to infinity. Zero
    // and negative lengths are a different case, where the step index is -1.
    for (double tiny : { shortest / 2, 1.0e-9, std::numeric_limits<double>::denorm_min() })
    {
        auto track = reference;
        track.stepLength = tiny;
        EXPECT_EQ (Playback (track).renderFor (96000, 512), expected) << tiny;
        EXPECT_EQ (StepScheduler::getStepIndexAtPpq (1.0, tiny, PlaybackOrder {}), 16) << tiny;
    }
}

TEST (StepScheduler, AnAbsurdTempoVisitsABoundedNumberOfSteps)
{
    // About 10^10 steps would start in this block: the scheduler stops after its bound.
    StepScheduler scheduler;
    // No step is enabled, so the buffer does not fill up. Here the overflow flag tells of steps
    // left unvisited, not of events that found no room.
    const auto block = playingBlock (0.0, 4096, 1.0e12, 48000.0);
    scheduler.render (block, 0.0625, StepMask {}, StepSettingsPlaybackSnapshot {}, PlaybackOrder {}, NotePlaybackMode::retrig, 0, false);

    EXPECT_TRUE (scheduler.getEventBuffer().overflow);
    EXPECT_EQ (scheduler.getEventBuffer().count, 1u) << "only the start's stop";
}

//==============================================================================
TEST (StepScheduler, TheGateEndOfATiedSampleNoteIsFoundAhead)
{
    // The reach is the block's length plus the guard: 512 + 1000 = 1512 samples. A run of four
    // tied steps ends at 24000, which is 960 samples from 23040 and 1472 from 22528, but 1984 from
    // 22016 and so too far. From 5120 the first step ends in 880 samples, within reach, yet in tie
    // mode step 1 carries the note on. A guard of -100 leaves a reach of 512.
    const struct { const char* why; NotePlaybackMode mode; int stepTwoNote; long long blockStart; int guardSamples; int expected; } rows[] = {
        { "tie: end of step 3 within the guard", NotePlaybackMode::tie, 60, 23040, 1000, 960 },
        { "tie: end of step 3 at the reach", NotePlaybackMode::tie, 60, 22528, 1000, 1472 },
        { "tie: beyond the reach", NotePlaybackMode::tie, 60, 22016, 1000, StepScheduler::gateEndOutOfReach },
        { "tie: the next tied step pushes the end away", NotePlaybackMode::tie, 60, 5120, 1000, StepScheduler::gateEndOutOfReach },
        { "tie: a different note ends the gate", NotePlaybackMode::tie, 64, 11264, 1000, 736 },
        { "retrig: the step's own end", NotePlaybackMode::retrig, 60, 5120, 1000, 880 },
        { "a negative guard counts as none", NotePlaybackMode::retrig, 60, 5120, -100, StepScheduler::gateEndOutOfReach },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto track = Track().withSteps ({ 0, 1, 2, 3 }).withMode (row.mode).withStepNote (2, row.stepTwoNote);
        track.sampleTrack = true;
        Playback playback (track);
        // The look-ahead starts from the note the scheduler holds, so the block asked about has to
        // be rendered first.
        playback.renderFor (row.blockStart + 512, 512);   // the last block rendered starts at blockStart

        const auto block = playback.blockAt (row.blockStart, 512);
        EXPECT_EQ (playback.scheduler.nextGateEndSampleOffset (block, track.enabled, track.settings, track.order, row.guardSamples),
                   row.expected);
    }
}

TEST (StepScheduler, TheGateEndLooksAheadWithTheDrawOfTheNewestSeed)
{
    constexpr std::uint64_t headerSeed = 0, newestSeed = 4242;
    // Finds the lowest percentage at which the two seeds disagree about step 1, so that using the
    // wrong seed gives the wrong answer. The seeds must be chosen so that their draws for this
    // step differ, or the loop finds no such value.
    int percent = 1;
    while (StepScheduler::passesProbability (percent, 1, 1, headerSeed) == StepScheduler::passesProbability (percent, 1, 1, newestSeed))
        ++percent;

    auto track = Track().withSteps ({ 0, 1 }).withMode (NotePlaybackMode::tie);
    track.sampleTrack = true;
    track.settings.probabilityOverrideMask.set (1);
    track.settings.stepProbabilities[1] = static_cast<std::uint8_t> (percent);
    track.order.segments[0] = { 1000, newestSeed, PlaybackMode::forward, 32 };
    track.order.segmentCount = 1;

    Playback playback (track);
    playback.renderFor (5632, 512);
    // If step 1 plays, it ties the note on and the end moves out of reach. If it fails its draw,
    // the note ends at 6000, which is 880 samples after the block's start at 5120.
    const auto expected = StepScheduler::passesProbability (percent, 1, 1, newestSeed) ? StepScheduler::gateEndOutOfReach : 880;
    EXPECT_EQ (playback.scheduler.nextGateEndSampleOffset (playback.blockAt (5120, 512), track.enabled, track.settings, track.order, 1000),
               expected);
}

TEST (StepScheduler, NoGateEndIsWithinReachWithoutASoundingNote)
{
    auto track = Track().withSteps ({ 0 }).withMode (NotePlaybackMode::tie);
    track.sampleTrack = true;
    Playback playback (track);
    // One block serves three questions: before anything was rendered, with the transport stopped,
    // and while the note sounds. The last answer is 6000, the end of step 0, so the earlier ones
    // were not caused by the distance.
    const auto block = playback.blockAt (0, 512);
    EXPECT_EQ (playback.scheduler.nextGateEndSampleOffset (block, track.enabled, track.settings, track.order, 100000),
               StepScheduler::gateEndOutOfReach) << "before the first block";

    playback.renderBlock (512);
    auto stopped = block;
    stopped.playing = false;
    EXPECT_EQ (playback.scheduler.nextGateEndSampleOffset (stopped, track.enabled, track.settings, track.order, 100000),
               StepScheduler::gateEndOutOfReach);
    EXPECT_EQ (playback.scheduler.nextGateEndSampleOffset (block, track.enabled, track.settings, track.order, 100000), 6000);
}

//==============================================================================
TEST (StepScheduler, TheStepIndexAtAPositionFollowsTheOrder)
{
    PlaybackOrder backward;
    backward.mode = PlaybackMode::backward;
    backward.length = 16;

    // The index is the position divided by the step length, rounded down and wrapped into the
    // pattern. -0.1 / 0.25 = -0.4 rounds down to -1 and wraps to 31; rounding towards zero would
    // give 0. Backward over 16 steps, position 4 becomes 15 - 4 = 11. Input that gives no usable
    // step count yields -1.
    const struct { const char* why; double ppq; double stepLength; const PlaybackOrder* order; int expected; } rows[] = {
        { "one quarter note in", 1.0, 0.25, nullptr, 4 },
        { "before the origin", -0.1, 0.25, nullptr, 31 },
        { "backward order", 1.0, 0.25, &backward, 11 },
        { "quarter-note steps", 5.5, 1.0, nullptr, 5 },
        { "position not a number", std::nan (""), 0.25, nullptr, -1 },
        { "position infinite", std::numeric_limits<double>::infinity(), 0.25, nullptr, -1 },
        { "step length zero", 1.0, 0.0, nullptr, -1 },
        { "step length negative", 1.0, -0.25, nullptr, -1 },
        { "step length not a number", 1.0, std::nan (""), nullptr, -1 },
        { "step count beyond 64 bits", 1.0e300, 0.25, nullptr, -1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (StepScheduler::getStepIndexAtPpq (row.ppq, row.stepLength, row.order != nullptr ? *row.order : PlaybackOrder {}),
                   row.expected);
    }

    EXPECT_EQ (StepScheduler::getStepIndexAtPpq (1.0), 4);
    EXPECT_EQ (StepScheduler::getStepIndexAtPpq (1.0, backward), 11);
}

TEST (StepScheduler, TheShorthandsPlaySixteenthsWithTheGivenNote)
{
    const auto block = playingBlock (0.0, 12000);
    StepScheduler scheduler;
    // The note 300 is limited to 127, in the opening stop as well as in the note-ons. The block of
    // 12000 samples holds two steps, and the second note ends exactly at its exclusive end, so
    // four events remain.
    scheduler.render (block, stepsOn ({ 0, 1 }), 300, 0);

    const auto written = scheduler.getEventBuffer().written();
    ASSERT_EQ (written.size(), 4u);
    EXPECT_EQ (written[0], (ScheduledNoteEvent { Kind::stop, 0, 127, 0, -1 }));
    EXPECT_EQ (written[1], (ScheduledNoteEvent { Kind::noteOn, 0, 127, 100, 0 }));
    EXPECT_EQ (written[3], (ScheduledNoteEvent { Kind::noteOn, 6000, 127, 100, 1 }));

    PlaybackOrder backward;
    backward.mode = PlaybackMode::backward;
    StepScheduler tied;
    // Backward over the default 32 steps, 31 plays first and 30 second. Both have the same note,
    // so tie mode joins them and the stop and one note-on are all that is written.
    tied.render (block, stepsOn ({ 30, 31 }), 60, backward, NotePlaybackMode::tie, 7);
    ASSERT_EQ (tied.getEventBuffer().count, 2u);
    EXPECT_EQ (tied.getEventBuffer().events[1], (ScheduledNoteEvent { Kind::noteOn, 0, 60, 7, 31 }));
}

TEST (StepScheduler, RenderingAllocatesNothing)
{
    auto track = Track().withSteps ({ 0, 2, 3, 7, 8, 12 }).withMode (NotePlaybackMode::tie).withLength (7500);
    track.withStepLength (3, infiniteLengthBasisPoints).withStepLength (8, 10000, 18).withProbability (70);
    track.order.mode = PlaybackMode::random;
    track.order.length = 256;
    track.order.segments[0] = { 40, 9, PlaybackMode::randomFixed, 13 };
    track.order.segmentCount = 1;
    // Uses the scheduler directly, because Playback gathers events in vectors and would add
    // allocations of its own.
    StepScheduler scheduler;
    auto block = playingBlock (0.0, 512);
    // Sums something from each call, so the check at the end can show that the counted calls did
    // produce results.
    std::size_t observed = 0;

    // Counting begins here, after the set-up, so only what follows has to do without allocations.
    const quenova::test::ScopedAllocationCount allocations;
    for (int i = 0; i < 400; ++i)
    {
        block.ppqPosition = i * 512 / samplesPerQuarterNote;
        // Stops playback for blocks 149 and 299, so the paths for stopping and starting again are
        // counted too. The second half of the run switches to a sample track.
        block.playing = (i % 150) != 149;
        const bool sampleTrack = i >= 200;
        scheduler.render (block, 0.25, track.enabled, track.settings, track.order, track.noteMode, 0, sampleTrack);
        observed += scheduler.getEventBuffer().count;
        observed += static_cast<std::size_t> (scheduler.nextGateEndSampleOffset (block, track.enabled, track.settings, track.order, 256) != 0);
        observed += static_cast<std::size_t> (StepScheduler::getStepIndexAtPpq (block.ppqPosition, 0.25, track.order) >= 0);
    }
    scheduler.render (block, stepsOn ({ 1 }), 64, 0);
    scheduler.reset();

    EXPECT_EQ (allocations.count(), 0u);
    EXPECT_GT (observed, 0u);
}
} // namespace quenova

namespace quenova
{
/*  With no note sounding and no step enabled, a render passes over the steps it visits without
    scheduling them, and rendersNoEvent() says so before it runs; inside a step already scheduled
    and before the next, it only compares the block's start with the span it kept. A scheduler
    that schedules every step and works out every block is the reference: over random runs of
    masks switched off and on mid-step (often empty), note modes, instrument and sample tracks,
    step lengths, tempo, block sizes, relocations, restarts and stops, and unflagged jumps to
    block starts on a step, to blocks whose end falls on, one sample before or after a step, and
    to the kept span's bounds and the doubles just outside, both must write the same events, keep
    the same state and give the same gate ends; and wherever rendersNoEvent() is true, the render
    must write nothing.
*/
TEST (StepScheduler, QuietBlocksPassOverTheirStepsExactlyAsSchedulingThem)
{
    // The fixed seed makes a failing scenario repeatable. The engine's sequence is the same
    // everywhere, but the standard leaves the distributions' results to the library, so another
    // library may see other runs.
    std::mt19937 random (2202);
    // Both bounds are included: any (0, 20) == 0 is true about once in 21 calls.
    const auto any = [&random] (int lowest, int highest) { return std::uniform_int_distribution<int> (lowest, highest) (random); };
    // One third has no exact binary form, so its step starts are rounded values. -1.0 is a length
    // without a grid, to check that both schedulers treat it alike.
    const std::array lengths { 0.0625, 0.25, 1.0 / 3.0, 0.5, 4.0, -1.0 };
    // These counters feed the checks at the end, which make sure that the shortcut was taken often
    // enough for the comparison to mean something.
    int quietBlocks = 0;
    int spannedBlocks = 0;
    int spanEdgeBlocks = 0;
    using Access = StepSchedulerTestAccess;
    const auto nudged = [&] (double x)
    {
        // Moves x by up to two neighbouring doubles in either direction; n counts down to 0 from
        // either side. Such tiny shifts decide whether a step counts as before or after a block's
        // start.
        for (int n = any (-2, 2); n != 0; n += n > 0 ? -1 : 1)
            x = std::nextafter (x, n > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
        return x;
    };

    for (int scenario = 0; scenario < 60; ++scenario)
    {
        SCOPED_TRACE (scenario);
        StepScheduler quiet, reference;
        // This is the one difference between the two schedulers: the reference schedules the steps
        // that the other may pass over.
        reference.setQuietStepSkips (false);
        const auto sampleTrack = any (0, 1) == 0;

        StepSettingsPlaybackSnapshot settings;
        settings.trackLengthBasisPoints = std::array { 2500, 10000, 20000, infiniteLengthBasisPoints }[static_cast<size_t> (any (0, 3))];
        settings.trackProbability = any (0, 1) == 0 ? 100 : 60;

        TransportBlock block;
        block.sampleRate = 48000.0;
        block.bpm = 120.0;
        block.positionValid = true;
        block.playing = true;
        block.restarted = true;
        auto stepLength = lengths[static_cast<size_t> (any (0, static_cast<int> (lengths.size()) - 1))];
        auto noteMode = NotePlaybackMode::retrig;
        StepMask enabled;

        for (int i = 0; i < 1500; ++i)
        {
            // About once in 21 blocks the mask is emptied, and in a third of those cases about a
            // quarter of the first 16 steps are switched on. Empty masks thus prevail, and a note
            // can lose its steps while it sounds.
            if (any (0, 20) == 0)
            {
                enabled = {};

                if (any (0, 2) == 0)
                    for (int s = 0; s < 16; ++s)
                        if (any (0, 3) == 0)
                            enabled.set (s);
            }

            if (any (0, 60) == 0)
                noteMode = static_cast<NotePlaybackMode> (any (0, 2));

            if (any (0, 80) == 0)
                stepLength = lengths[static_cast<size_t> (any (0, static_cast<int> (lengths.size()) - 1))];

            if (any (0, 90) == 0)
                block.bpm = std::uniform_real_distribution<double> (40.0, 400.0) (random);

            if (any (0, 70) == 0)
            {
                block.playing = ! block.playing;
                // Starting again is flagged as a restart, stopping is not.
                block.restarted = block.playing;
            }

            if (any (0, 100) == 0)
            {
                block.ppqPosition = std::uniform_real_distribution<double> (-8.0, 64.0) (random);
                // A flagged relocation. While stopped, the position moves without the flag, since
                // the next start sets it anyway.
                block.restarted = block.playing;
            }

            // A jump the host does not flag, at the same block size so that a kept span may hold.
            const auto jump = block.playing && ! block.restarted && i > 0 ? any (0, 9) : 9;

            // Values below 3 are jumps and keep the last block's size. The first block takes 9 and
            // so gets a size here before it is used. Four in five of the others have 64 samples,
            // so that a kept span is not discarded too often.
            if (jump >= 3)
                block.numSamples = any (0, 4) == 0 ? any (1, 64) : 64;

            // Stands in for the invalid length of -1.0, since the positions below are worked out
            // by dividing by the grid.
            const auto grid = stepLength > 0.0 ? stepLength : 0.25;
            const auto samplesPerQuarter = block.sampleRate * 60.0 / block.bpm;
            // Read before the position changes: it is the span kept from the last render, and its
            // bounds are among the targets below.
            const auto span = Access::quietSpan (quiet);

            if (jump == 0)
            {
                // A block that starts on a step.
                block.ppqPosition = nudged ((std::floor (block.ppqPosition / grid) + any (0, 1)) * grid);
            }
            else if (jump == 1)
            {
                // A block whose end falls on the next step, or one sample either side.
                const auto next = (std::floor (block.ppqPosition / grid) + 1.0) * grid;
                // At 64 samples and no offset the step lies 63.5 samples after the start, behind
                // the last sample but before the block's end. The offsets of -1 and 1 move it to
                // 62.5, clearly inside, and to 64.5, just outside. The half sample keeps the step
                // clear of a sample's exact position before the nudge.
                block.ppqPosition = nudged (next - (block.numSamples - 0.5 + any (-1, 1)) / samplesPerQuarter);
            }
            else if (jump == 2 && span.has_value())
            {
                // Aims at either bound of the span, where a wrong choice between less-than and
                // less-or-equal would show.
                block.ppqPosition = nudged (any (0, 1) == 0 ? span->first : span->second);
            }

            if (span.has_value())
            {
                const auto inf = std::numeric_limits<double>::infinity();
                const auto x = block.ppqPosition;
                // Counts starts exactly on a bound or one double outside it, the places where the
                // comparison changes its answer.
                spanEdgeBlocks += x == span->first || x == span->second || x == std::nextafter (span->first, -inf)
                                        || x == std::nextafter (span->second, inf)
                                    ? 1 : 0;
            }

            const auto order = PlaybackOrder {};
            // This and the prediction below must be asked before render(), which moves the
            // scheduler's state on to the next block.
            spannedBlocks += Access::continuesQuietly (quiet, block, stepLength, enabled, noteMode) ? 1 : 0;

            const auto expectNoEvent = quiet.rendersNoEvent (block, enabled);
            quietBlocks += expectNoEvent ? 1 : 0;
            quiet.render (block, stepLength, enabled, settings, order, noteMode, 0, sampleTrack);
            reference.render (block, stepLength, enabled, settings, order, noteMode, 0, sampleTrack);

            const auto& a = quiet.getEventBuffer();
            const auto& b = reference.getEventBuffer();
            // An ASSERT ends the test at the first difference, since later blocks would just
            // repeat it. Equal counts also keep the loop below within the reference's events.
            ASSERT_EQ (a.count, b.count) << "block " << i;
            ASSERT_EQ (a.overflow, b.overflow) << "block " << i;

            // Works one way: a promise of no event must hold, but a silent block without a promise
            // is allowed.
            ASSERT_TRUE (! expectNoEvent || (a.count == 0 && ! a.overflow)) << "block " << i;

            for (size_t e = 0; e < a.written().size(); ++e)
            {
                const auto& x = a.written()[e];
                const auto& y = b.written()[e];
                ASSERT_TRUE (x.kind == y.kind && x.sampleOffset == y.sampleOffset && x.note == y.note
                             && x.velocity == y.velocity && x.sourceStep == y.sourceStep)
                    << "block " << i << ", event " << e;
            }

            // Asked after the render, as the look-ahead needs the current note. A skipped step
            // that left the wrong state behind would show here before it led to a wrong event.
            ASSERT_EQ (quiet.nextGateEndSampleOffset (block, enabled, settings, order, 480),
                       reference.nextGateEndSampleOffset (block, enabled, settings, order, 480))
                << "block " << i;
            ASSERT_EQ (quiet.isAtRest(), reference.isAtRest()) << "block " << i;
            // Compares the inner state as well, so a difference is caught in the block that caused
            // it and not many blocks later.
            ASSERT_TRUE (Access::sameState (quiet, reference)) << "block " << i;

            // At 120 BPM a block of 64 samples moves the position on by 64 * 120 / (60 * 48000),
            // about 0.0027 quarter notes. While stopped it stays put.
            if (block.playing)
                block.ppqPosition += block.numSamples * block.bpm / (60.0 * block.sampleRate);

            // The flag applies to one block; left set, it would restart playback each time and no
            // span could be kept.
            block.restarted = false;
        }
    }

    // Of 60 * 1500 = 90000 blocks, more than one in nine must be predicted silent. Otherwise the
    // runs could agree without having tried the shortcut.
    EXPECT_GT (quietBlocks, 10000);
    // The span is taken in most quiet blocks, and its bounds are met often.
    EXPECT_GT (spannedBlocks, 8000);
    // Fails if changes to the random choices make starts at the span's bounds rare, which would
    // leave its edge comparisons hardly tested.
    EXPECT_GT (spanEdgeBlocks, 1000);
}
} // namespace quenova
