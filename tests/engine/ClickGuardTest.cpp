/*
 * Checks the gain envelope that silences audio around parameter changes, and the sample arithmetic
 * that places those changes. The fixture builds a two-step pattern at fixed timing, so a change
 * falls on every multiple of 6000 samples and expected gains can be worked out by hand. Lock
 * transitions come first, then rebases on their own and combined with the locks. The last tests
 * cover finding the current playback point, cutting a block into segments and locating step
 * boundaries.
 */
#include "engine/ClickGuard.h"

#include "support/StepMaskBuilders.h"

#include <gtest/gtest.h>

#include <limits>

namespace quenova
{
namespace
{
constexpr double clickGuardSampleRateHz = 48000.0;
constexpr double clickGuardSamplesPerQuarter = 24000.0;   // 120 BPM
constexpr double clickGuardStepLength = 0.25;             // "1/16": 6000 samples
constexpr int guardSamples = 480;               // 10 ms
constexpr std::array<float, 8> clickGuardNoMacros {};

/** Steps 0 and 1 of a two-step pattern, step 1 locked to `lockedValue` (baseline 0.5). */
struct TwoStepLocks
{
    // The sequence keeps pointers to this object's own lanes and references, so a copied or moved
    // fixture would still point into its source. Build it in place and keep it alive while the
    // sequence is used.
    explicit TwoStepLocks (float lockedValue)
    {
        ParameterLockPlaybackLane lane;
        lane.baseline = 0.5f;
        lane.values.fill (0.5f);
        lane.values[1] = lockedValue;
        lane.lockedSteps.set (1);
        lanes.push_back (lane);

        sequence.order.length = 2;
        sequence.eventSteps = test::maskOf ({ 0, 1 });
        sequence.lanes = &lanes;
        sequence.references = &references;
        sequence.macroValues = &clickGuardNoMacros;
        sequence.carried.heldStep = 0;
        sequence.invalidateChangeCache();
        // Computed last because it compares the finished lanes at steps 0 and 1. A locked value of
        // 0.9 differs from the 0.5 baseline and gives true; 0.5 gives false.
        sequence.active = parameterLockLanesDiffer (lanes, references, 0, 1, -1, clickGuardNoMacros);
    }

    float gainAt (std::int64_t sample, int latency = 0, const GuardedParameterRebase& rebase = {})
    {
        // The block starts at quarter position 0, so sample counts from the start of the pattern.
        // The default rebase is not armed, which leaves only the lock transitions to shape the
        // gain.
        return getCombinedClickGuardGain (0.0, clickGuardSamplesPerQuarter, clickGuardStepLength, sample, latency, sequence, guardSamples,
                                          clickGuardSampleRateHz, rebase);
    }

    std::vector<ParameterLockPlaybackLane> lanes;
    std::vector<RealtimeParameterReference> references = std::vector<RealtimeParameterReference> (1);
    ParameterTransitionSequence sequence;
};

TEST (ClickGuard, SmoothstepRunsFromZeroToOneAndIsHeldOutside)
{
    // The curve is 3x² - 2x³: at 0.25 that is 0.1875 - 0.03125 = 0.15625. NaN has to land on 0 and
    // must not pass through into the gain.
    const struct { double x; float y; } rows[] = {
        { -1.0, 0.0f }, { 0.0, 0.0f }, { 0.25, 0.15625f }, { 0.5, 0.5f }, { 0.75, 0.84375f }, { 1.0, 1.0f }, { 2.0, 1.0f },
        { std::numeric_limits<double>::quiet_NaN(), 0.0f },
    };

    for (const auto& row : rows)
        EXPECT_FLOAT_EQ (clickGuardSmoothstep (row.x), row.y) << row.x;

    // The length is given in microseconds: 48000 * 10000 / 1000000 = 480 samples. A negative
    // length gives no guard at all.
    EXPECT_EQ (clickGuardLengthSamples (48000.0, 10000), 480);
    EXPECT_EQ (clickGuardLengthSamples (44100.0, 10000), 441);
    EXPECT_EQ (clickGuardLengthSamples (48000.0, -5), 0);
    EXPECT_EQ (clickGuardFadeInSamples (48000.0), 48);
    // At 100 Hz one millisecond is only a tenth of a sample, so the minimum takes over.
    EXPECT_EQ (clickGuardFadeInSamples (100.0), 1) << "at least one sample";
}

TEST (ClickGuard, DifferingLocksFadeOutOverTheGuardAndBackInOver1Millisecond)
{
    TwoStepLocks locks (0.9f);
    ASSERT_TRUE (locks.sequence.active);

    // The change is at 6000 and the guard is 480 samples, so the fade-out starts at 5520 and
    // sample 5640 is 120 / 480 = 0.25 through it. The pattern wraps at 12000, where the locked
    // value returns to the baseline and the same envelope repeats.
    const struct { std::int64_t sample; float gain; } rows[] = {
        { 5000, 1.0f },
        { 5519, 1.0f },
        { 5520, 1.0f },                  // the fade-out's first sample: smooth (0)
        { 5640, 1.0f - 0.15625f },       // a quarter through
        { 5760, 0.5f },                  // half way
        { 5999, 1.0f - clickGuardSmoothstep (479.0 / 480.0) },
        { 6000, 0.0f },                  // the new values start in silence
        { 6024, 0.5f },                  // half way through the 1 ms fade-in
        { 6048, 1.0f },
        { 9000, 1.0f },
        { 11760, 0.5f },                 // and back to the baseline at step 2
        { 12024, 0.5f },
    };

    for (const auto& row : rows)
        EXPECT_FLOAT_EQ (locks.gainAt (row.sample), row.gain) << "sample " << row.sample;
}

TEST (ClickGuard, EqualValuesNeedNoFade)
{
    TwoStepLocks locks (0.5f);
    EXPECT_FALSE (locks.sequence.active);

    // Step 1 still begins at 6000, but with equal values the gain must stay exactly 1 through the
    // whole window, hence the exact comparison.
    for (const std::int64_t sample : { 5520, 5760, 5999, 6000, 6024 })
        EXPECT_EQ (locks.gainAt (sample), 1.0f) << sample;
}

TEST (ClickGuard, AChildWithLatencyIsGuardedAtTheNominalAndTheDelayedPositions)
{
    TwoStepLocks locks (0.9f);
    const auto latency = 64;

    for (const std::int64_t sample : { 5700, 5760, 6000, 6024, 6040, 6064, 6088, 6100 })
    {
        // The combined gain is the lower of the undelayed envelope and the one shifted by the
        // latency, so both positions are covered.
        const auto expected = std::min (locks.gainAt (sample), locks.gainAt (sample - latency));
        EXPECT_FLOAT_EQ (locks.gainAt (sample, latency), expected) << sample;
    }

    // Undelayed, sample 6064 is already past the fade-in that ends at 6048; the delayed envelope
    // is at 6064 - 64 = 6000, its silent point.
    EXPECT_FLOAT_EQ (locks.gainAt (6064, latency), 0.0f) << "the delayed change arrives in silence";
    EXPECT_FLOAT_EQ (locks.gainAt (6088, latency), 0.5f);
}

//==============================================================================
TEST (ClickGuardRebase, TheEnvelopeFadesOutFromTheStartGainAppliesAndFadesIn)
{
    GuardedParameterRebase rebase;
    rebase.armed = true;
    rebase.applyAtSamples = 100;
    rebase.fadeOutSamples = 100;
    rebase.fadeInSamples = 48;
    rebase.startGain = 0.8f;
    rebase.endGain = 0.0f;

    // Position b counts from the start of the rebase. The fade-out scales the start gain, so b =
    // 50 gives 0.8 * 0.5 = 0.4, and b = 124 is 24 of 48 samples into the fade-in. Before the start
    // the rebase leaves the gain at 1.
    const struct { std::int64_t b; float gain; } rows[] = {
        { -1, 1.0f }, { 0, 0.8f }, { 50, 0.4f }, { 99, 0.8f * (1.0f - clickGuardSmoothstep (0.99)) },
        { 100, 0.0f }, { 124, 0.5f }, { 148, 1.0f }, { 1000, 1.0f },
    };

    for (const auto& row : rows)
        EXPECT_FLOAT_EQ (guardedRebaseGain (rebase, row.b), row.gain) << row.b;

    rebase.fadeOutSamples = 0;
    EXPECT_EQ (guardedRebaseGain (rebase, 10), 0.0f) << "no fade-out: silent until applied";
}

TEST (ClickGuardRebase, ASpeedChangeArmsWhatTheLockStateNeeds)
{
    // The largest sample value stands for no coming switch.
    constexpr auto none = std::numeric_limits<std::int64_t>::max();

    const struct
    {
        const char* why;
        float previousGain;
        std::int64_t next;
        int guard;
        bool differs;
        bool armed, applied;
        std::int64_t applyAt;
        float startGain, endGain;
    } rows[] = {
        { "values differ: fade out over the guard", 1.0f, none, 480, true, true, false, 480, 1.0f, 0.0f },
        { "from a lower gain the fade is shorter", 0.5f, none, 480, true, true, false, 240, 0.5f, 0.0f },
        { "a switch before the guard ends comes first", 1.0f, 100, 480, false, true, false, 100, 1.0f, 0.0f },
        { "a switch after the guard is not soon", 1.0f, 600, 480, false, false, false, 0, 1.0f, 0.0f },
        { "nothing differs, gain below 1: only fade back in", 0.25f, none, 480, false, true, true, 0, 0.25f, 0.25f },
        { "no guard: nothing differs", 1.0f, 10, 0, true, false, false, 0, 1.0f, 0.0f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        GuardedParameterRebase rebase;
        // A leftover count shows that setup restarts the clock, even when nothing is armed.
        rebase.elapsedSamples = 77;
        setUpGuardedParameterRebase (rebase, clickGuardSampleRateHz, row.previousGain, { 1, row.next }, row.guard, row.differs, true);
        EXPECT_EQ (rebase.armed, row.armed);
        EXPECT_EQ (rebase.applied, row.applied);
        EXPECT_EQ (rebase.elapsedSamples, 0);

        // The remaining fields are checked only for an armed rebase.
        if (! row.armed)
            continue;

        EXPECT_EQ (rebase.applyAtSamples, row.applyAt);
        EXPECT_EQ (rebase.fadeOutSamples, row.applied ? 0 : row.applyAt);
        EXPECT_EQ (rebase.fadeInSamples, 48);
        EXPECT_FLOAT_EQ (rebase.startGain, row.startGain);
        EXPECT_FLOAT_EQ (rebase.endGain, row.endGain);
        EXPECT_EQ (rebase.fullReapply, ! row.applied);
    }
}

TEST (ClickGuardRebase, APendingRebaseCarriesItsFullReapplyIntoTheNextOne)
{
    GuardedParameterRebase rebase;
    rebase.armed = true;
    rebase.fullReapply = true;
    // Both flags are false and the previous gain is 1, so arming can come only from the rebase
    // still pending.
    setUpGuardedParameterRebase (rebase, clickGuardSampleRateHz, 1.0f, {}, 480, false, false);
    EXPECT_TRUE (rebase.armed) << "a carried rebase always differs";
    EXPECT_FALSE (rebase.applied);
    EXPECT_TRUE (rebase.fullReapply);
}

TEST (ClickGuardRebase, AnArmedRebaseShapesTheCombinedGain)
{
    TwoStepLocks locks (0.5f);   // no lock transitions: only the rebase acts
    GuardedParameterRebase rebase;
    rebase.armed = true;
    rebase.applyAtSamples = 480;
    rebase.fadeOutSamples = 480;
    rebase.fadeInSamples = 48;
    rebase.startGain = 1.0f;
    rebase.elapsedSamples = 240;   // half way through the fade-out at the block's first sample

    // The rebase position is elapsedSamples plus the sample: 240 + 0 is half of the fade-out, 240
    // + 240 = 480 is the apply point, and 240 + 264 = 504 is 24 of 48 samples into the fade-in.
    EXPECT_FLOAT_EQ (locks.gainAt (0, 0, rebase), 0.5f);
    EXPECT_FLOAT_EQ (locks.gainAt (240, 0, rebase), 0.0f);
    EXPECT_FLOAT_EQ (locks.gainAt (264, 0, rebase), 0.5f);
    // With a latency of 24 the delayed position is 504 - 24 = 480, still silent, and the lower
    // gain wins.
    EXPECT_FLOAT_EQ (locks.gainAt (264, 24, rebase), 0.0f) << "the latency delays the fade-in";
    EXPECT_FLOAT_EQ (locks.gainAt (400, 0, rebase), 1.0f);
}

//==============================================================================
TEST (ParameterPlaybackPoint, ThePointMovesPastEveryChangeAlreadyReached)
{
    TwoStepLocks locks (0.9f);
    // A change counts as reached on its own sample: 5999 still plays point 0, while 6000 plays
    // point 1 and looks ahead to 12000. There the point wraps to 0.
    const struct { std::int64_t sample; int point; std::int64_t next; } rows[] = {
        { 0, 0, 6000 }, { 5999, 0, 6000 }, { 6000, 1, 12000 }, { 11999, 1, 12000 }, { 12000, 0, 18000 },
    };

    for (const auto& row : rows)
    {
        const auto resolved = resolveParameterPlaybackPoint (0.0, clickGuardSamplesPerQuarter, clickGuardStepLength, row.sample, locks.sequence,
                                                             guardSamples);
        EXPECT_EQ (resolved.point, row.point) << row.sample;
        EXPECT_EQ (resolved.nextSwitchSample, row.next) << row.sample;
    }

    // Without event steps there is no point to play, reported as -1, and no switch to wait for.
    locks.sequence.eventSteps = {};
    EXPECT_EQ (resolveParameterPlaybackPoint (0.0, clickGuardSamplesPerQuarter, clickGuardStepLength, 0, locks.sequence, guardSamples).point, -1);
    EXPECT_FALSE (resolveParameterPlaybackPoint (0.0, clickGuardSamplesPerQuarter, clickGuardStepLength, 0, locks.sequence, guardSamples).hasNextSwitch());
}

TEST (HostedSegments, ASegmentEndsAtTheFirstOfBoundarySwitchAndRebasePoint)
{
    constexpr auto none = std::numeric_limits<std::int64_t>::max();
    GuardedParameterRebase pending;
    pending.armed = true;
    pending.applyAtSamples = 300;
    pending.elapsedSamples = 100;   // applies at sample 200 of this sub-block

    // Segment start and end count from the part's first sample, while boundary and switch count
    // from the sub-block's. A part starting at 256 with a boundary at 300 therefore ends at 300 -
    // 256 = 44.
    const struct
    {
        const char* why;
        int segmentStart, startSample, partSamples;
        std::int64_t boundary, next;
        bool rebase;
        int end;
    } rows[] = {
        { "no boundary in the part", 0, 0, 512, 6000, none, false, 512 },
        { "a step boundary", 0, 0, 512, 100, none, false, 100 },
        { "a lock switch before the boundary", 0, 0, 512, 400, 250, false, 250 },
        { "a pending rebase's apply point", 0, 0, 512, 400, none, true, 200 },
        { "a part later in the sub-block", 0, 256, 256, 300, none, false, 44 },
        { "at least one sample", 10, 0, 512, 5, 3, false, 11 },
        { "never beyond the part", 500, 0, 512, 9000, none, false, 512 },
    };

    for (const auto& row : rows)
        EXPECT_EQ (hostedSegmentEnd (row.segmentStart, row.startSample, row.partSamples, row.boundary, { 0, row.next },
                                     row.rebase ? pending : GuardedParameterRebase {}),
                   row.end)
            << row.why;
}

TEST (HostedSegments, TheNextStepBoundaryIsTheFirstAfterTheSample)
{
    EXPECT_EQ (nextStepBoundarySample (0.0, clickGuardSamplesPerQuarter, clickGuardStepLength, 0), 6000);
    EXPECT_EQ (nextStepBoundarySample (0.0, clickGuardSamplesPerQuarter, clickGuardStepLength, 5999), 6000);
    // The search is strict: a sample on a boundary gets the following one, not itself.
    EXPECT_EQ (nextStepBoundarySample (0.0, clickGuardSamplesPerQuarter, clickGuardStepLength, 6000), 12000);
    // From quarter position 0.1 the next step is 0.25 - 0.1 = 0.15 quarters away, or 0.15 * 24000
    // = 3600 samples.
    EXPECT_EQ (nextStepBoundarySample (0.1, clickGuardSamplesPerQuarter, clickGuardStepLength, 0), 3600);
    EXPECT_EQ (nextStepBoundarySample (0.0, std::numeric_limits<double>::quiet_NaN(), clickGuardStepLength, 7), 8)
        << "no boundary found: one sample on";
}
} // namespace
} // namespace quenova
