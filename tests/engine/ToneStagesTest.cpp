/*
 * Exercises the low-cut and high-cut stages of one track, from single blocks with known results to
 * long random runs. A block passes its transport, pattern order, enabled steps and settings to
 * apply, which works out the tone step in force, moves each stage's cut-off towards its target and
 * filters the buffer in place. The stages carry the tone step, glide and filter memory from block
 * to block, so the order of calls matters, and reset drops the tone step and ends a glide. The
 * random runs feed equal input to two or three sets of stages and compare tone steps and samples
 * after every block.
 */
#include "engine/ToneStages.h"

#include "engine/TrackModulation.h"
#include "model/PlaybackOrderShuffleCache.h"
#include "reference/ToneStagesReference.h"
#include "support/AllocationCounter.h"
#include <gtest/gtest.h>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace quenova
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr double tempoBpm = 120.0;
constexpr double toneSamplesPerQuarter = 24000.0;   // 48000 Hz at 120 bpm
constexpr double stepQuarterNotes = 0.25;
// One step is 24000 x 0.25 = 6000 samples, so a block of this size that starts on a step ends
// right before the next.
constexpr int samplesPerStep = 6000;

// The same seed gives the same samples, which makes a failure repeatable. Channels are filled one
// after another from one generator, so they differ from each other.
juce::AudioBuffer<float> noise (int channels, int samples, int seed = 7)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    juce::Random random (seed);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);

    return buffer;
}

juce::AudioBuffer<float> constant (int samples, float value)
{
    juce::AudioBuffer<float> buffer (1, samples);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (0), value, samples);
    return buffer;
}

// A negative count means up to the end of buffer a. The comparison is exact, without a tolerance,
// although 0 and -0 count as equal.
bool sameSamples (const juce::AudioBuffer<float>& a, int channelA, const juce::AudioBuffer<float>& b, int channelB,
                  int start = 0, int count = -1)
{
    if (count < 0)
        count = a.getNumSamples() - start;

    for (int i = start; i < start + count; ++i)
        if (a.getSample (channelA, i) != b.getSample (channelB, i))
            return false;

    return true;
}

/** One track's tone stages at 48000 Hz over a forward 8-step pattern, played at 120 bpm with
    1/16 steps (6000 samples each).
*/
struct ToneRig
{
    ToneStages stages;
    StepSettingsPlaybackSnapshot snapshot;
    PlaybackOrder order;
    StepMask enabled;

    ToneRig()
    {
        order.length = 8;
        stages.reset (rateHz);
    }

    // Plays one block from position ppq. The caller advances ppq itself, and with recompute false
    // the stages carry on from the tone step that the last block left.
    void play (juce::AudioBuffer<float>& buffer, double ppq, bool recompute)
    {
        TransportBlock transport;
        transport.sampleRate = rateHz;
        transport.bpm = tempoBpm;
        transport.ppqPosition = ppq;
        transport.numSamples = buffer.getNumSamples();
        transport.positionValid = true;
        transport.playing = true;

        // The current step comes from the same position and step length that apply receives, so
        // the two cannot disagree.
        const auto current = trackModulation::absoluteStepContaining (ppq, toneSamplesPerQuarter, stepQuarterNotes);
        stages.apply (buffer, transport, toneSamplesPerQuarter, stepQuarterNotes, order, enabled, snapshot, recompute,
                      current);
    }

    void playStep (int absoluteStep, bool recompute = false)
    {
        auto buffer = noise (1, samplesPerStep);
        play (buffer, absoluteStep * stepQuarterNotes, recompute);
    }

    // Leaves playing at its default and asks for a recompute. The 1.0 samples per quarter note is
    // no real tempo, which does no harm here because a stopped block follows no step boundary.
    void stopped (juce::AudioBuffer<float>& buffer, double ppq = 0.0)
    {
        TransportBlock transport;
        transport.sampleRate = rateHz;
        transport.bpm = tempoBpm;
        transport.ppqPosition = ppq;
        transport.numSamples = buffer.getNumSamples();
        stages.apply (buffer, transport, 1.0, stepQuarterNotes, order, enabled, snapshot, true, 0);
    }

    /** A second of stopped silence: any glide settles and every filter state stays at 0. */
    void settle (int channels = 1)
    {
        // At 48000 Hz one second is 100 glide time constants of 480 samples, far more than even
        // the full range from 20 to 20000 Hz needs to reach its target.
        juce::AudioBuffer<float> buffer (channels, static_cast<int> (rateHz));
        buffer.clear();
        stopped (buffer);
    }

    ToneStages::StageState low() const  { return stages.getStageState (StepToneKind::lowCut); }
    ToneStages::StageState high() const { return stages.getStageState (StepToneKind::highCut); }
};
} // namespace

//==============================================================================
TEST (ToneStages, NewStagesAreNeutralSettledAndInactive)
{
    const ToneStages stages;
    EXPECT_EQ (stages.getToneStep(), -1);
    EXPECT_EQ (stages.getSampleRateHz(), 44100.0);

    const struct { StepToneKind kind; int hz; } rows[] = { { StepToneKind::lowCut, 20 }, { StepToneKind::highCut, 20000 } };

    for (const auto& row : rows)
    {
        const auto state = stages.getStageState (row.kind);
        EXPECT_EQ (state.targetCutoffHz, row.hz);
        EXPECT_EQ (state.currentCutoffHz, row.hz);
        EXPECT_EQ (stages.getFilter (row.kind).getCutoffHz(), row.hz);
        EXPECT_TRUE (state.settled);
        EXPECT_FALSE (state.active);
    }
}

TEST (ToneStages, NeutralCutoffsLeaveTheSignalBitForBit)
{
    for (const bool playing : { false, true })
    {
        SCOPED_TRACE (playing ? "playing" : "stopped");
        ToneRig rig;
        rig.enabled = StepMask::full();
        // Ten channels include two beyond the eight that are filtered. When playing from 0.1, the
        // boundary at 0.25 falls at sample 0.15 x 24000 = 3600, so the block also crosses a step.
        const auto input = noise (10, 4096);
        auto buffer = input;

        if (playing)
            rig.play (buffer, 0.1, true);
        else
            rig.stopped (buffer);

        for (int c = 0; c < input.getNumChannels(); ++c)
            EXPECT_TRUE (sameSamples (buffer, c, input, c)) << c;

        EXPECT_FALSE (rig.low().active);
        EXPECT_FALSE (rig.high().active);
    }
}

TEST (ToneStages, AStepOverrideHoldsUntilTheNextEnabledStep)
{
    ToneRig rig;
    rig.enabled = StepMask::forStep (0);
    rig.enabled.set (5);
    // Step 2 is not enabled, yet its override alone makes it take over the tone step.
    rig.snapshot.lowCutOverrideMask = StepMask::forStep (2);
    rig.snapshot.stepLowCutHz[2] = 2000;

    // Step 5 is enabled without an override and so brings back the track's 20 Hz. Step 8 wraps to
    // pattern step 0, and step 10 is pattern step 2 again.
    const struct { std::int64_t absoluteStep; int toneStep; int lowTargetHz; } rows[] = {
        { 0, 0, 20 }, { 1, 0, 20 }, { 2, 2, 2000 }, { 3, 2, 2000 }, { 4, 2, 2000 },
        { 5, 5, 20 }, { 6, 5, 20 }, { 7, 5, 20 }, { 8, 0, 20 }, { 10, 2, 2000 },
    };

    for (const auto& row : rows)
    {
        // Each block starts on a boundary, which acts at sample 0, while the one at its end
        // belongs to the next block: step 4 still reports 2, not 5. A recompute is asked for at
        // the first step alone.
        rig.playStep (static_cast<int> (row.absoluteStep), row.absoluteStep == 0);
        EXPECT_EQ (rig.stages.getToneStep(), row.toneStep) << row.absoluteStep;
        EXPECT_EQ (rig.low().targetCutoffHz, row.lowTargetHz) << row.absoluteStep;
        EXPECT_EQ (rig.high().targetCutoffHz, 20000) << row.absoluteStep;
    }
}

TEST (ToneStages, RecomputingFindsTheStepInForceAtTheCurrentStep)
{
    ToneRig rig;
    rig.enabled = StepMask::forStep (0);
    rig.snapshot.highCutOverrideMask = StepMask::forStep (3);
    rig.snapshot.stepHighCutHz[3] = 500;

    // Starting inside step 6: step 3 is the last event step before it.
    auto buffer = noise (1, 64);
    // The block covers 64 samples and the next boundary is 3000 away, so the result can come only
    // from the search backwards, not from a boundary in the block.
    rig.play (buffer, 6.5 * stepQuarterNotes, true);
    EXPECT_EQ (rig.stages.getToneStep(), 3);
    EXPECT_EQ (rig.high().targetCutoffHz, 500);

    // Without a recompute the tone step is carried, even across a jump.
    rig.play (buffer, 1.5 * stepQuarterNotes, false);
    EXPECT_EQ (rig.stages.getToneStep(), 3);
}

TEST (ToneStages, ABoundaryInsideTheBlockSwitchesTheCutoffAtItsSample)
{
    ToneRig rig;
    rig.enabled = StepMask::forStep (0);
    rig.snapshot.lowCutOverrideMask = StepMask::forStep (1);
    rig.snapshot.stepLowCutHz[1] = 2000;

    const auto input = noise (1, samplesPerStep);
    auto buffer = input;
    rig.play (buffer, 0.5 * stepQuarterNotes, true);   // step 1 begins at sample 3000

    // Up to sample 2999 the neutral stage is bypassed and the samples stay untouched. At 3000 the
    // stage comes on with the first move of its glide.
    EXPECT_TRUE (sameSamples (buffer, 0, input, 0, 0, 3000));
    EXPECT_NE (buffer.getSample (0, 3000), input.getSample (0, 3000));
    EXPECT_EQ (rig.stages.getToneStep(), 1);
    EXPECT_TRUE (rig.low().active);
}

TEST (ToneStages, AJumpGlidesAboutTwoThirdsOfTheLogDistanceEvery10Milliseconds)
{
    ToneRig rig;
    rig.snapshot.trackLowCutHz = 20000;
    // 480 samples are one time constant, so the covered part of the distance after each interval
    // is 1 - 1/e, 1 - 1/e^2 and 1 - 1/e^3, about 63, 86 and 95 percent.
    const auto samplesPer10Milliseconds = static_cast<int> (rateHz * 0.01);

    for (int interval = 1; interval <= 3; ++interval)
    {
        auto buffer = noise (1, samplesPer10Milliseconds);
        rig.stopped (buffer);

        // The glide runs evenly in the logarithm of the frequency. From 20 to 20000 Hz the whole
        // distance is ln (1000), so this quotient goes from 0 at the start to 1 at the target.
        const auto covered = std::log (rig.low().currentCutoffHz / 20.0) / std::log (1000.0);
        EXPECT_NEAR (covered, 1.0 - std::exp (-static_cast<double> (interval)), 1e-6) << interval;
        EXPECT_TRUE (rig.low().active);
        EXPECT_FALSE (rig.low().settled);
        // The filter holds the cut-off of the last sub-block's middle sample, 8 samples back:
        // ln (filter / current) = D (o^-8 - 1), under 1.7 % of the remaining log distance D at 48 kHz.
        const auto remaining = std::log (20000.0 / rig.low().currentCutoffHz);
        EXPECT_NEAR (std::log (rig.stages.getFilter (StepToneKind::lowCut).getCutoffHz() / rig.low().currentCutoffHz), 0.0,
                     0.017 * remaining);
    }
}

TEST (ToneStages, AStageComingOnIsActiveAndPrimedOnTheFirstSampleOfTheChange)
{
    ToneRig rig;
    // A one-sample buffer moves the glide by one sample per call, so the second call shows the
    // very first sample after the change.
    auto buffer = constant (1, 0.5f);
    rig.stopped (buffer);
    EXPECT_FALSE (rig.high().active);

    rig.snapshot.trackHighCutHz = 100;
    rig.stopped (buffer);

    // A primed low-pass passes a steady input at once instead of rising from silence.
    EXPECT_TRUE (rig.high().active);
    EXPECT_EQ (buffer.getSample (0, 0), 0.5f);
}

TEST (ToneStages, ReturningToNeutralKeepsTheStageActiveUntilTheGlideSnaps)
{
    ToneRig rig;
    rig.snapshot.trackLowCutHz = 2000;
    // The stage has to stand still at 2000 Hz first, or the sample count below would start from an
    // unknown distance.
    rig.settle();
    ASSERT_TRUE (rig.low().active);
    ASSERT_TRUE (rig.low().settled);

    rig.snapshot.trackLowCutHz = 20;
    int samplesUntilSnap = 0;

    do
    {
        // The count serves as the seed, so the one-sample blocks do not all carry the same value.
        auto buffer = noise (1, 1, samplesUntilSnap);
        rig.stopped (buffer);
        ++samplesUntilSnap;
        // On the way back the stage must go on filtering, since its cut-off is still above
        // neutral, and it may drop out in the same sample in which the glide snaps. The failure
        // text gives the sample.
        EXPECT_EQ (rig.low().active, ! rig.low().settled) << samplesUntilSnap;
    }
    while (! rig.low().settled && samplesUntilSnap < 10000);

    // A log distance of ln (100) shrinks below the 0.05 Hz snap, ln (1.0025) at 20 Hz.
    EXPECT_NEAR (samplesUntilSnap, 480.0 * std::log (std::log (100.0) / std::log1p (0.0025)), 1.0);
    EXPECT_EQ (rig.low().currentCutoffHz, 20.0);

    // Once snapped to 20 Hz the stage is bypassed again, so new noise comes out unchanged.
    const auto input = noise (1, 256);
    auto buffer = input;
    rig.stopped (buffer);
    EXPECT_TRUE (sameSamples (buffer, 0, input, 0));
}

TEST (ToneStages, StoppedTransportAppliesTheTrackValuesAndFollowsNoBoundary)
{
    ToneRig rig;
    rig.enabled = StepMask::full();
    rig.snapshot.lowCutOverrideMask = StepMask::full();
    rig.snapshot.stepLowCutHz.fill (3000);
    rig.snapshot.trackLowCutHz = 400;

    // Playing step 2 first leaves an override in force, which the stopped block then has to drop.
    rig.playStep (2, true);
    ASSERT_EQ (rig.low().targetCutoffHz, 3000);

    // Two steps long from the middle of a step, the block spans boundaries at samples 3000 and
    // 9000. Every step has an override to 3000 Hz, so following either one would show in the
    // target.
    auto buffer = noise (1, 2 * samplesPerStep);
    rig.stopped (buffer, 0.5 * stepQuarterNotes);
    EXPECT_EQ (rig.stages.getToneStep(), -1);
    EXPECT_EQ (rig.low().targetCutoffHz, 400);
}

TEST (ToneStages, OnlyTheFirstEightChannelsAreFiltered)
{
    ToneRig rig;
    rig.snapshot.trackLowCutHz = 2000;
    rig.snapshot.trackHighCutHz = 5000;
    // All ten channels are settled, so no glide runs in the block that is compared and every
    // filter starts from zero.
    rig.settle (10);

    const auto oneChannel = noise (1, 1024);
    juce::AudioBuffer<float> input (10, 1024);

    // The same input goes into every channel. Filters that shared memory between channels would
    // then give different output for channels 0 and 1.
    for (int c = 0; c < 10; ++c)
        input.copyFrom (c, 0, oneChannel, 0, 0, 1024);

    auto buffer = input;
    rig.stopped (buffer);

    for (int c = 0; c < 8; ++c)
    {
        EXPECT_FALSE (sameSamples (buffer, c, input, c)) << c;
        EXPECT_TRUE (sameSamples (buffer, c, buffer, 0)) << c;   // each channel keeps its own state
    }

    EXPECT_TRUE (sameSamples (buffer, 8, input, 8));
    EXPECT_TRUE (sameSamples (buffer, 9, input, 9));
}

TEST (ToneStages, ADegenerateTempoStopsFollowingBoundariesAfterTheBudget)
{
    ToneRig rig;
    rig.enabled = StepMask::full();

    // Every boundary rounds to sample 0; one sample allows 2 x 1 + 4 of them: steps 4 to 9.
    TransportBlock transport;
    // Position 1.0 at 0.25 per step is the start of absolute step 4, which is also passed as the
    // current step.
    transport.ppqPosition = 1.0;
    transport.numSamples = 1;
    transport.playing = true;
    auto buffer = noise (1, 1);
    // At 1e-9 samples per quarter note, billions of steps round to sample 0, so without a limit
    // this call would be kept busy walking them.
    rig.stages.apply (buffer, transport, 1e-9, stepQuarterNotes, rig.order, rig.enabled, rig.snapshot, false, 4);

    // The budget of six is used up by steps 4, 5, 6, 7, 8 and 9, and step 9 of an 8-step pattern
    // is step 1.
    EXPECT_EQ (rig.stages.getToneStep(), 9 % 8);
}

TEST (ToneStages, EmptyBuffersChangeNothing)
{
    ToneRig rig;
    rig.snapshot.trackLowCutHz = 2000;
    juce::AudioBuffer<float> noSamples (2, 0);
    juce::AudioBuffer<float> noChannels (0, 64);
    rig.stopped (noSamples);
    rig.stopped (noChannels);
    // The target is still neutral although the track asks for 2000 Hz: a block without samples or
    // without channels returns before the settings are taken over.
    EXPECT_EQ (rig.low().targetCutoffHz, 20);
}

//==============================================================================
TEST (ToneStages, ResetReappliesTheStagesCutoffToTheFilterAtTheNewRate)
{
    ToneRig rig;
    rig.snapshot.trackHighCutHz = 15000;
    rig.settle();
    ASSERT_TRUE (rig.high().settled);

    rig.stages.reset (22050.0);
    // The filter is limited to 0.49 of the sample rate, here 10804.5 Hz, which is below the 15000
    // Hz that the stage asks for.
    EXPECT_EQ (rig.stages.getFilter (StepToneKind::highCut).getCutoffHz(), 0.49 * 22050.0);

    // Back at a rate that allows 15000 Hz, the filter must not keep the lower rate's limit.
    rig.stages.reset (44100.0);
    // A fresh filter set straight to 15000 Hz at this rate gives the coefficients to match. They
    // are compared exactly, because a matching cut-off alone would not show coefficients left over
    // from the lower rate.
    ToneFilter expected (ToneFilter::Mode::lowPass);
    expected.setSampleRate (44100.0);
    expected.setCutoffHz (15000.0);

    const auto& filter = rig.stages.getFilter (StepToneKind::highCut);
    EXPECT_EQ (rig.high().currentCutoffHz, 15000.0);
    EXPECT_EQ (filter.getCutoffHz(), 15000.0);
    EXPECT_EQ (filter.getCoefficients().a1, expected.getCoefficients().a1);
    EXPECT_EQ (filter.getCoefficients().a2, expected.getCoefficients().a2);
    EXPECT_EQ (filter.getCoefficients().a3, expected.getCoefficients().a3);
}

TEST (ToneStages, ResetInTheMiddleOfAGlideLandsStageAndFilterOnTheTarget)
{
    ToneRig rig;
    rig.snapshot.trackLowCutHz = 2000;
    rig.enabled = StepMask::forStep (0);
    // 100 samples are well under the 480 of one time constant, so the glide is still under way
    // when reset is called.
    auto buffer = noise (1, 100);
    rig.play (buffer, 0.0, true);
    ASSERT_EQ (rig.stages.getToneStep(), 0);
    ASSERT_FALSE (rig.low().settled);

    rig.stages.reset (96000.0);
    EXPECT_EQ (rig.stages.getSampleRateHz(), 96000.0);
    EXPECT_EQ (rig.stages.getToneStep(), -1);
    EXPECT_EQ (rig.low().currentCutoffHz, 2000.0);
    EXPECT_TRUE (rig.low().settled);
    // The stage is inactive after a reset even at 2000 Hz, which is not neutral; the cut-off and
    // the active state are kept separately.
    EXPECT_FALSE (rig.low().active);
    EXPECT_EQ (rig.stages.getFilter (StepToneKind::lowCut).getCutoffHz(), 2000.0);
    EXPECT_EQ (rig.stages.getFilter (StepToneKind::lowCut).getSampleRateHz(), 96000.0);
}

TEST (ToneStages, ARateThatIsNotPositiveAndFiniteCountsAs44100)
{
    // NaN compares false with everything, so a test for rate <= 0 alone would let it through, and
    // infinity passes such a test as well.
    for (const double rate : { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
    {
        ToneStages stages;
        stages.reset (rate);
        EXPECT_EQ (stages.getSampleRateHz(), 44100.0) << rate;
        EXPECT_EQ (stages.getFilter (StepToneKind::lowCut).getSampleRateHz(), 44100.0) << rate;
    }
}

TEST (ToneStages, ApplyingAllocatesNothing)
{
    ToneRig rig;
    rig.enabled = StepMask::full();
    rig.snapshot.lowCutOverrideMask = StepMask::forStep (3);
    rig.snapshot.stepLowCutHz[3] = 3000;
    rig.snapshot.trackHighCutHz = 8000;
    rig.order.mode = PlaybackMode::random;
    // The buffer is made before the counter starts, so the count covers the calls to apply and
    // nothing else.
    auto buffer = noise (10, 2 * samplesPerStep);

    const test::ScopedAllocationCount allocations;
    rig.play (buffer, 0.3, true);
    // 0.3 plus 12000 / 24000 is 0.8, so this block follows on directly from the one before and can
    // go without a recompute.
    rig.play (buffer, 0.8, false);
    rig.stopped (buffer);
    EXPECT_EQ (allocations.count(), 0u);
}

//==============================================================================
namespace
{
// Like the rig's transports but with a free sample rate, for the runs that change it.
TransportBlock toneTransport (double rate, double ppq, int numSamples, bool playing)
{
    TransportBlock transport;
    transport.sampleRate = rate;
    transport.bpm = tempoBpm;
    transport.ppqPosition = ppq;
    transport.numSamples = numSamples;
    transport.positionValid = true;
    transport.playing = playing;
    return transport;
}
} // namespace

TEST (ToneStages, SettledAndBypassedStagesFilterTheSameBitsAsThePerSampleWalk)
{
    // Targets never move after the set-up, so no glide runs: the arithmetic is today's, stretch
    // by stretch instead of sample by sample, and the tone step follows the same boundaries.
    for (int s = 0; s < 60; ++s)
    {
        SCOPED_TRACE (s);
        std::mt19937 random (static_cast<unsigned> (99 + s));
        // Both ends are included. All choices come from this one generator, so the number s in a
        // failure message is enough to repeat the run.
        const auto pick = [&random] (int low, int high) { return std::uniform_int_distribution<int> (low, high) (random); };
        const double rates[] = { 44100.0, 48000.0, 96000.0 };
        const auto rate = rates[pick (0, 2)];
        const auto spq = rate * 60.0 / tempoBpm;
        // Neutral is listed twice in both tables, so each stage is bypassed in about half of the
        // runs.
        const int lows[] = { 20, 20, 150, 2000 };
        const int highs[] = { 20000, 20000, 9000, 300 };

        StepSettingsPlaybackSnapshot snapshot;
        snapshot.trackLowCutHz = lows[pick (0, 3)];
        snapshot.trackHighCutHz = highs[pick (0, 3)];

        // Without overrides, neutral stages are passed over whole while the tone step is followed.
        const auto withOverrides = pick (0, 1) == 0;

        for (int step = 0; step < maxSteps; ++step)
        {
            // Overrides that equal the track values move the tone step but never a target.
            if (withOverrides && pick (0, 3) == 0)
                snapshot.lowCutOverrideMask.set (step);

            if (withOverrides && pick (0, 3) == 0)
                snapshot.highCutOverrideMask.set (step);

            // The values are filled in for every step, overridden or not, so whichever step comes
            // into force leads to the same target as the track value.
            snapshot.stepLowCutHz[static_cast<size_t> (step)] = static_cast<std::uint16_t> (snapshot.trackLowCutHz);
            snapshot.stepHighCutHz[static_cast<size_t> (step)] = static_cast<std::uint16_t> (snapshot.trackHighCutHz);
        }

        PlaybackOrder order;
        order.mode = static_cast<PlaybackMode> (pick (0, 3));
        order.length = static_cast<std::uint16_t> (pick (1, 64));
        order.seed = static_cast<std::uint64_t> (pick (0, 1 << 30));
        StepMask enabled;

        for (int step = 0; step < 64; ++step)
            if (pick (0, 2) == 0)
                enabled.set (step);

        ToneStages ours;
        reference::ToneStagesReference theirs;
        ours.reset (rate);
        theirs.reset (rate);

        // Glide to the targets, then start both from the same settled state.
        juce::AudioBuffer<float> silence (1, static_cast<int> (rate));
        silence.clear();
        const auto stopped = toneTransport (rate, 0.0, silence.getNumSamples(), false);
        ours.apply (silence, stopped, spq, stepQuarterNotes, order, enabled, snapshot, true, 0);
        theirs.apply (silence, stopped, spq, stepQuarterNotes, order, enabled, snapshot, true, 0);
        // The two may end their glide by different routes. Reset puts both on the target and
        // clears what the silence left behind, so that any later difference comes from the
        // filtering itself.
        ours.reset (rate);
        theirs.reset (rate);

        const int channels = pick (1, 10);
        double ppq = pick (0, 40) * 0.1;

        for (int block = 0; block < 80; ++block)
        {
            const auto numSamples = pick (1, 3000);
            const auto playing = pick (0, 5) != 0;
            // A stopped block drops the tone step, so the stages are told to search again there,
            // and now and then while playing.
            const auto recompute = ! playing || pick (0, 4) == 0;
            auto a = noise (channels, numSamples, pick (0, 1000));
            auto b = a;
            const auto transport = toneTransport (rate, ppq, numSamples, playing);
            const auto current = trackModulation::absoluteStepContaining (ppq, spq, stepQuarterNotes);
            ours.apply (a, transport, spq, stepQuarterNotes, order, enabled, snapshot, recompute, current);
            theirs.apply (b, transport, spq, stepQuarterNotes, order, enabled, snapshot, recompute, current);

            // A byte comparison is stricter than comparing floats, as it also tells 0 from -0.
            for (int c = 0; c < channels; ++c)
                ASSERT_EQ (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * static_cast<size_t> (numSamples)), 0)
                    << "block " << block << " channel " << c;

            ASSERT_EQ (ours.getToneStep(), theirs.getToneStep()) << block;

            for (const auto kind : { StepToneKind::lowCut, StepToneKind::highCut })
            {
                ASSERT_EQ (ours.getStageState (kind).active, theirs.getStageState (kind).active);
                ASSERT_EQ (ours.getStageState (kind).settled, theirs.getStageState (kind).settled);
            }

            // About one block in seven is followed by a jump. It can come without a recompute, in
            // which case both sides must carry the old tone step alike.
            ppq = pick (0, 6) == 0 ? pick (0, 400) * 0.05 : ppq + numSamples / spq;
        }
    }
}

TEST (ToneStages, AHeldToneStepMadeOnlyWhenNeededIsTheOneFoundAtTheStart)
{
    // A start's held-step search waits until a stage needs the tone step; meanwhile the steps,
    // the overrides, the order and the track cut-offs change, and stages come on and go neutral.
    // Stages given the same order with one more segment, from the last absolute step on (so it
    // governs nothing here), make the search at once: both must hear the same bits, and report
    // the tone step that the reference reports, in every block.
    for (int s = 0; s < 80; ++s)
    {
        SCOPED_TRACE (s);
        std::mt19937 random (static_cast<unsigned> (4100 + s));
        const auto pick = [&random] (int low, int high) { return std::uniform_int_distribution<int> (low, high) (random); };
        const auto rate = 48000.0;
        const auto spq = rate * 60.0 / tempoBpm;

        // The same step can be drawn twice, so the mask holds at most this many steps, and with 0
        // members it is empty.
        const auto randomMask = [&] (int members)
        {
            StepMask mask;

            for (int i = 0; i < members; ++i)
                mask.set (pick (0, 255));

            return mask;
        };

        const auto randomOrder = [&]
        {
            PlaybackOrder order;
            order.mode = static_cast<PlaybackMode> (pick (0, 3));
            // Most orders are 256 steps long while few steps are enabled, so the step to be held
            // can lie far back and the search has real work to do.
            order.length = static_cast<std::uint16_t> (pick (0, 3) == 0 ? pick (1, 40) : 256);
            order.seed = static_cast<std::uint64_t> (pick (0, 1 << 30));

            // Sometimes segments, which the stages look up at once.
            if (pick (0, 5) == 0)
            {
                order.segments[0] = { pick (-50, 500), static_cast<std::uint64_t> (pick (0, 99)), PlaybackMode::random, 64 };
                order.segmentCount = 1;
            }

            return order;
        };

        StepSettingsPlaybackSnapshot snapshot;
        auto order = randomOrder();
        auto enabled = randomMask (pick (0, 3));
        // One cache lives through all blocks of a run, even when the order changes, so an entry
        // kept for an old order must not be used for a new one.
        PlaybackOrderShuffleCache kept;
        // Takes the order by value, so the caller's copy stays as it is. The extra segment goes
        // behind those in use: at index 0 for an order without segments, at index 1 for one that
        // has a segment.
        const auto searchingAtOnce = [] (PlaybackOrder o)
        {
            o.segments[static_cast<size_t> (o.segmentCount)] = { std::numeric_limits<std::int64_t>::max(), o.seed, o.mode, o.length };
            ++o.segmentCount;
            return o;
        };

        ToneStages ours, eager;
        reference::ToneStagesReference theirs;
        ours.reset (rate);
        eager.reset (rate);
        theirs.reset (rate);
        double ppq = pick (0, 4000) * 0.25;

        for (int block = 0; block < 120; ++block)
        {
            // Seven of the thirteen numbers change nothing, so several blocks in a row often run
            // with the same settings, while the other six alter something that the delayed search
            // depends on.
            switch (pick (0, 12))
            {
                case 0: enabled = randomMask (pick (0, 3)); break;
                case 1: order = randomOrder(); break;
                case 2: snapshot.lowCutOverrideMask = randomMask (pick (0, 2)); break;
                case 3: snapshot.trackHighCutHz = pick (0, 1) == 0 ? maxCutoffHz : pick (300, 9000); break;
                case 4: snapshot.stepLowCutHz[static_cast<size_t> (pick (0, 255))] = static_cast<std::uint16_t> (pick (20, 5000)); break;
                // Clearing both the overrides and the high cut sends the two stages back to
                // neutral, where the tone step is not needed.
                case 5: snapshot.lowCutOverrideMask = {}; snapshot.trackHighCutHz = maxCutoffHz; break;
                default: break;
            }

            const auto numSamples = pick (1, 600);
            const auto playing = pick (0, 12) != 0;
            const auto recompute = ! playing || pick (0, 5) == 0;

            // The position jumps only together with a recompute, since otherwise the old step
            // would be carried. The range includes positions before the origin, and the added
            // quarters of a step put some starts inside a step.
            if (recompute && pick (0, 1) == 0)
                ppq = pick (-400, 40000) * 0.25 + pick (0, 3) * 0.0625;

            auto a = noise (2, numSamples, pick (0, 1000));
            auto b = a;
            auto c = a;
            const auto transport = toneTransport (rate, ppq, numSamples, playing);
            const auto current = trackModulation::absoluteStepContaining (ppq, spq, stepQuarterNotes);
            ours.apply (a, transport, spq, stepQuarterNotes, order, enabled, snapshot, recompute, current,
                        pick (0, 3) == 0 ? nullptr : &kept);
            eager.apply (b, transport, spq, stepQuarterNotes, searchingAtOnce (order), enabled, snapshot, recompute, current);
            theirs.apply (c, transport, spq, stepQuarterNotes, order, enabled, snapshot, recompute, current);

            // The sound is compared between the two real sets of stages. The reference glides
            // sample by sample and so differs in its samples during a glide; it serves here for
            // the tone step.
            for (int channel = 0; channel < 2; ++channel)
                ASSERT_EQ (std::memcmp (a.getReadPointer (channel), b.getReadPointer (channel),
                                        sizeof (float) * static_cast<size_t> (numSamples)), 0)
                    << "block " << block << " channel " << channel;

            ASSERT_EQ (ours.getToneStep(), theirs.getToneStep()) << block;
            ASSERT_EQ (eager.getToneStep(), theirs.getToneStep()) << block;

            if (playing)
                ppq += numSamples / spq;
        }
    }
}

TEST (ToneStages, KeptQuietSpansSkipOnlyBlocksThatActOnNoBoundary)
{
    // A bypassed block inside a kept quiet span skips the boundaries. Stages that follow every
    // block's boundaries must report the same tone step after every block and hear the same bits
    // once a stage comes on: over steady runs of one block size (where spans form) at uneven
    // tempos, rates and step lengths, with starts put within a sample of a boundary's rounding
    // and jumps, block size changes and tempo changes between.
    constexpr std::array rates { 22050.0, 44100.0, 48000.0, 96000.0 };
    // A third of a quarter note has no exact double, so its boundaries fall beside whole samples
    // through rounding.
    constexpr std::array stepLengths { 0.0625, 0.25, 1.0 / 3.0, 0.75, 1.0 };
    constexpr std::array blockSizes { 1, 16, 64, 100, 512, 1000 };

    for (int s = 0; s < 60; ++s)
    {
        SCOPED_TRACE (s);
        std::mt19937 random (static_cast<unsigned> (7300 + s));
        const auto pick = [&random] (int low, int high) { return std::uniform_int_distribution<int> (low, high) (random); };
        const auto rate = rates[static_cast<size_t> (pick (0, 3))];
        auto bpm = pick (40, 300) + pick (0, 999) / 1000.0;
        auto spq = rate * 60.0 / bpm;
        const auto stepLength = stepLengths[static_cast<size_t> (pick (0, 4))];
        auto numSamples = blockSizes[static_cast<size_t> (pick (0, 5))];

        PlaybackOrder order;
        order.length = 16;
        order.mode = pick (0, 1) == 0 ? PlaybackMode::forward : PlaybackMode::random;
        order.seed = static_cast<std::uint64_t> (pick (0, 1 << 20));
        StepMask enabled;

        // At least one step is enabled, so the tone step has something to change to.
        for (int i = pick (1, 5); i > 0; --i)
            enabled.set (pick (0, 15));

        StepSettingsPlaybackSnapshot snapshot;
        // 60 to 400 Hz lies above the neutral 20, so an override in force always turns the low cut
        // on.
        snapshot.stepLowCutHz.fill (static_cast<std::uint16_t> (pick (60, 400)));

        ToneStages spans, plain;
        plain.setQuietSpans (false);
        spans.reset (rate);
        plain.reset (rate);
        auto ppq = pick (0, 400) * stepLength;

        for (int block = 0; block < 1500; ++block)
        {
            // Mostly bypassed; now and then a low cut in each enabled step, which hears the tone step.
            const auto filtering = block % 300 >= 270;
            snapshot.lowCutOverrideMask = filtering ? enabled : StepMask {};

            // Four of the 61 numbers change something, about one block in fifteen, which leaves
            // steady runs between the changes.
            switch (pick (0, 60))
            {
                case 0:
                {
                    // A start at a boundary's rounding edge: half a sample before or after a step,
                    // or the next step half a sample from the block's end, give or take a double;
                    // often in the step that is playing, whose span may be kept.
                    const auto here = std::floor (ppq / stepLength);
                    // Half of the starts are placed at the playing step or the one after it, the
                    // other half anywhere in the first 5000 steps.
                    const auto k = (pick (0, 1) == 0 ? here + pick (0, 1) : pick (0, 5000)) * stepLength;
                    // The last offset puts step k half a sample before the block's end. With 64
                    // samples the block starts 63.5 samples before k, so k rounds to sample 63,
                    // inside the block, or to 64, outside it.
                    const std::array offsets { -0.5, 0.5, 0.0, -static_cast<double> (numSamples) + 0.5 };
                    ppq = k + offsets[static_cast<size_t> (pick (0, 3))] / spq;

                    // Counts n down to 0 and moves the position by one double per pass, so -2
                    // means two doubles earlier. Such a tiny shift decides to which side a half
                    // sample rounds.
                    for (int n = pick (-2, 2); n != 0; n += n > 0 ? -1 : 1)
                        ppq = std::nextafter (ppq, n > 0 ? 1.0e300 : -1.0e300);

                    break;
                }
                case 1: numSamples = blockSizes[static_cast<size_t> (pick (0, 5))]; break;
                // Samples per quarter note has to be worked out again with the tempo, because
                // boundaries and the advance of ppq are calculated from it.
                case 2: bpm += 0.25; spq = rate * 60.0 / bpm; break;
                case 3:
                {
                    const auto step = pick (0, 15);
                    enabled.setTo (step, ! enabled.test (step));
                    break;
                }
                default: break;
            }

            auto a = noise (1, numSamples, block);
            auto b = a;
            const auto transport = toneTransport (rate, ppq, numSamples, true);
            const auto current = trackModulation::absoluteStepContaining (ppq, spq, stepLength);
            // After the first block the tone step lives on followed boundaries alone. A boundary
            // skipped by mistake is therefore not repaired by a new search and shows in the
            // comparison.
            const auto recompute = block == 0;
            spans.apply (a, transport, spq, stepLength, order, enabled, snapshot, recompute, current);
            plain.apply (b, transport, spq, stepLength, order, enabled, snapshot, recompute, current);

            // Checked in bypassed blocks as well, where the samples would be equal even with a
            // wrong tone step.
            ASSERT_EQ (spans.getToneStep(), plain.getToneStep()) << "block " << block;
            ASSERT_EQ (std::memcmp (a.getReadPointer (0), b.getReadPointer (0), sizeof (float) * static_cast<size_t> (numSamples)), 0)
                << "block " << block;

            ppq += numSamples / spq;
        }
    }
}

TEST (ToneStages, AGlideHearsEverySampleWithinTheStatedBoundOfThePerSampleGlide)
{
    // The per-sample walk gives each sample's cut-off; the stages compute one per sub-block, from
    // its middle sample, and must stay within exp (+-|D| (1 - o^8)) of every sample of it.
    const struct { double rate; int fromHz; int toHz; StepToneKind kind; } rows[] = {
        { 44100.0, 20, 20000, StepToneKind::lowCut },  { 48000.0, 20000, 20, StepToneKind::highCut },
        { 48000.0, 20, 2000, StepToneKind::lowCut },   { 96000.0, 300, 12000, StepToneKind::highCut },
        { 44100.0, 8000, 20, StepToneKind::lowCut },   { 22050.0, 20, 20000, StepToneKind::lowCut },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.rate);
        SCOPED_TRACE (row.toHz);
        const auto lowCut = row.kind == StepToneKind::lowCut;
        StepSettingsPlaybackSnapshot snapshot;
        (lowCut ? snapshot.trackLowCutHz : snapshot.trackHighCutHz) = row.fromHz;
        const PlaybackOrder order;
        const StepMask none;

        ToneStages ours;
        reference::ToneStagesReference theirs;
        ours.reset (row.rate);
        theirs.reset (row.rate);
        // One second at the starting value lets both glides snap to exactly fromHz, so they set
        // off from the same point.
        juce::AudioBuffer<float> settle (1, static_cast<int> (row.rate));
        settle.clear();
        const auto stoppedLong = toneTransport (row.rate, 0.0, settle.getNumSamples(), false);
        ours.apply (settle, stoppedLong, 1.0, stepQuarterNotes, order, none, snapshot, true, 0);
        theirs.apply (settle, stoppedLong, 1.0, stepQuarterNotes, order, none, snapshot, true, 0);

        (lowCut ? snapshot.trackLowCutHz : snapshot.trackHighCutHz) = row.toHz;
        // The part of the log distance that remains after one sample. At 48000 Hz it is exp
        // (-1/480), about 0.9979, and the spread over 8 samples is then about 0.0165.
        const auto o = std::exp (-1.0 / (row.rate * ToneStages::glideTimeConstantSeconds));
        const auto spread = 1.0 - std::pow (o, ToneStages::glideSubBlockSamples / 2);
        const auto sub = ToneStages::glideSubBlockSamples;
        const auto stopped = toneTransport (row.rate, 0.0, sub, false);
        const auto stoppedOne = toneTransport (row.rate, 0.0, 1, false);
        int oursSettledAt = -1, theirsSettledAt = -1;

        // Ends as soon as both have settled, or after one second of samples if one of them does
        // not.
        for (int block = 0; block * sub < static_cast<int> (row.rate) && (oursSettledAt < 0 || theirsSettledAt < 0); ++block)
        {
            // Has to be measured before either side moves, as the bound is a share of the distance
            // at the start of the sub-block.
            const auto distanceAtStart = std::abs (std::log (theirs.getStageState (row.kind).currentCutoffHz / row.toHz));
            juce::AudioBuffer<float> buffer (1, sub);
            buffer.clear();
            ours.apply (buffer, stopped, 1.0, stepQuarterNotes, order, none, snapshot, true, 0);
            // The one cut-off that was used for the whole sub-block; each of the reference's
            // samples is held against it.
            const auto heard = ours.getFilter (row.kind).getCutoffHz();
            // In the sub-block where the glide snaps, the filter is already on the target while
            // the reference may still be on its way, so the bound is not applied there.
            const auto stillGliding = ! ours.getStageState (row.kind).settled;

            for (int i = 0; i < sub; ++i)
            {
                juce::AudioBuffer<float> one (1, 1);
                one.clear();
                // One sample per call, so that the reference's cut-off can be read after every
                // sample.
                theirs.apply (one, stoppedOne, 1.0, stepQuarterNotes, order, none, snapshot, true, 0);

                if (stillGliding)
                {
                    ASSERT_LE (std::abs (std::log (heard / theirs.getFilter (row.kind).getCutoffHz())), distanceAtStart * spread + 1e-9)
                        << "block " << block << " sample " << i;
                }

                if (theirsSettledAt < 0 && theirs.getStageState (row.kind).settled)
                    theirsSettledAt = block * sub + i;
            }

            if (oursSettledAt < 0 && ! stillGliding)
                oursSettledAt = block * sub;

            if (stillGliding)
            {
                // The stages' own position must match the reference at the end of each sub-block.
                // The difference allowed above is in what the filter uses, and it does not add up.
                ASSERT_NEAR (std::log (ours.getStageState (row.kind).currentCutoffHz / theirs.getStageState (row.kind).currentCutoffHz),
                             0.0, 1e-9);
            }
        }

        // Both glides snap in the same sub-block: the glide's duration is unchanged.
        ASSERT_GE (theirsSettledAt, 0);
        // The settling of our stages is known to the sub-block only, so both are divided down. A
        // reference that settles at sample 3609 gives 3609 / 16 = 225, as do all samples from 3600
        // to 3615.
        EXPECT_EQ (oursSettledAt / sub, theirsSettledAt / sub);
        EXPECT_EQ (ours.getStageState (row.kind).currentCutoffHz, static_cast<double> (row.toHz));
        // After the snap no tolerance is left: both filters stand on the same cut-off, with the
        // same limit for the sample rate.
        EXPECT_EQ (ours.getFilter (row.kind).getCutoffHz(), theirs.getFilter (row.kind).getCutoffHz());
    }
}
} // namespace quenova
