/*
 * Renders a hosted instrument whose output equals its parameter, so the level of each recorded
 * sample shows which parameter value was in force there. The tests lock values to steps, play the
 * pattern in sub-blocks of chosen lengths and compare the recording with the expected levels at
 * step boundaries, fades, macro changes and a speed change. Others check that playback allocates
 * nothing and that lock sets published from one thread are read whole on another. The last group
 * follows the render node references that replaced lock sets hold until they are released.
 */
#include "engine/TrackEngine.h"

#include "engine/ClickGuard.h"
#include "engine/TrackEngineTestAccess.h"
#include "engine/TrackProcessorDouble.h"
#include "support/AllocationCounter.h"
#include "support/ParameterDcInstrument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace quenova
{
namespace
{
/** An instrument track at 48 kHz, 120 BPM, "1/16" (6000 samples a step), all 32 steps on,
    hosting a ParameterDcInstrument whose output is its parameter p0. The engine binds the
    child's parameters as a load does, so lock snapshots carry the runtime's realtime references.
*/
struct LockRig
{
    // A beat at 120 BPM lasts 24000 samples at 48 kHz, and a sixteenth is a quarter of that.
    static constexpr int stepSamples = 6000;

    explicit LockRig (int parameterCount = 1) : processor (false, 48000.0, 512)
    {
        installChild (parameterCount);
        EXPECT_EQ (TrackEngineTestAccess::bindHostedParameters (engine()).size(), static_cast<size_t> (parameterCount));
        engine().setEnabledSteps (StepMask::full());
    }

    /** Installs a fresh pair in the runtime, behind the engine's back, and prepares it. */
    void installChild (int parameterCount = 1)
    {
        auto render = std::make_unique<test::ParameterDcInstrument> (parameterCount);
        // The runtime takes ownership below; this pointer only observes the render child and is
        // replaced with each installation.
        child = render.get();
        auto& runtime = engine().getHostedRuntime();
        EXPECT_TRUE (runtime.installChildPairForTesting (std::move (render),
                                                         std::make_unique<test::ParameterDcInstrument> (parameterCount),
                                                         test::ParameterDcInstrument::describe())
                         .succeeded);
        // The runtime reports itself ready to render only once the new pair has been prepared, so
        // this comes before the check.
        processor.prepare();
        EXPECT_TRUE (runtime.isRenderReady());
    }

    TrackEngine& engine() { return processor.getEngine(); }

    /** Baseline 0.2; step 3 locked to 0.8 and step 5 to 0.6. */
    void lockLevelOnSteps3And5()
    {
        // The fields are id, parameter index, baseline and the locks as step and value. Step 3
        // covers samples 18000 to 23999 and step 5 covers 30000 to 35999.
        TrackEngineTestAccess::lockParameters (engine(), { { "p0", 0, 0.2f, { { 3, 0.8f }, { 5, 0.6f } } } });
    }

    /** Plays from the pattern start in sub-blocks cycling through `blockLengths`. */
    juce::AudioBuffer<float> play (int numSamples, std::initializer_list<int> blockLengths)
    {
        // The list must hold at least one length and the lengths must be positive, or the loop
        // cannot advance. The transport is left running, so a later processSubBlock call continues
        // where the recording ends.
        juce::AudioBuffer<float> recording (2, numSamples);
        processor.start();
        auto length = blockLengths.begin();

        for (int start = 0; start < numSamples;)
        {
            // The last sub-block is shortened to fit the recording.
            const auto n = std::min (*length, numSamples - start);
            const auto& block = processor.processSubBlock (n);
            recording.copyFrom (0, start, block, 0, 0, n);
            recording.copyFrom (1, start, block, 1, 0, n);
            start += n;

            if (++length == blockLengths.end())
                length = blockLengths.begin();
        }

        return recording;
    }

    test::TrackProcessorDouble processor;
    test::ParameterDcInstrument* child = nullptr;
};

// Spans run from the first sample up to but not including the second. Levels are compared exactly,
// which suits recordings made without a click guard, and checking stops at the first wrong sample
// to keep the report short.
void expectSpans (const juce::AudioBuffer<float>& recording, std::initializer_list<std::tuple<int, int, float>> spans)
{
    for (const auto& [from, to, level] : spans)
        for (int channel = 0; channel < 2; ++channel)
            for (int i = from; i < to; ++i)
                if (recording.getSample (channel, i) != level)
                {
                    ADD_FAILURE() << "sample " << i << " of channel " << channel << " is " << recording.getSample (channel, i)
                                  << ", not " << level;
                    return;
                }
}

TEST (TrackEngineHostedRender, ALockIsInForceFromTheFirstSampleOfItsStepToTheFirstSampleOfTheNext)
{
    // With 500 the step boundaries fall on sub-block edges, since 12 x 500 is 6000. With 512 and
    // 64 they fall inside a sub-block, and the mixed list moves the cut around and includes a
    // sub-block of one sample.
    for (const auto blocks : { std::initializer_list<int> { 512 }, { 500 }, { 64 }, { 37, 512, 1, 300 } })
    {
        LockRig rig;
        // No fades, so the level has to jump exactly at the boundary.
        rig.processor.clickGuardMicroseconds = 0;
        rig.lockLevelOnSteps3And5();

        const auto recording = rig.play (8 * LockRig::stepSamples, blocks);
        SCOPED_TRACE (testing::Message() << "first block " << *blocks.begin());
        expectSpans (recording, { { 0, 18000, 0.2f }, { 18000, 24000, 0.8f }, { 24000, 30000, 0.2f },
                                  { 30000, 36000, 0.6f }, { 36000, 48000, 0.2f } });
        EXPECT_TRUE (TrackEngineTestAccess::isRenderStateValid (rig.engine()));
    }
}

TEST (TrackEngineHostedRender, TheClickGuardFadesOutBeforeAChangeAndBackInAfterIt)
{
    LockRig rig;
    rig.processor.clickGuardMicroseconds = 10000;   // 480 samples
    rig.lockLevelOnSteps3And5();
    const auto recording = rig.play (5 * LockRig::stepSamples, { 512 });

    const auto at = [&recording] (int sample) { return recording.getSample (0, sample); };
    // The 480-sample fade-out before sample 18000 starts at 17520, so this is the last sample at
    // full level.
    EXPECT_FLOAT_EQ (at (17519), 0.2f);
    EXPECT_FLOAT_EQ (at (17760), 0.1f) << "half way through the fade-out";
    EXPECT_FLOAT_EQ (at (18000), 0.0f) << "the new value starts in silence";
    EXPECT_FLOAT_EQ (at (18024), 0.4f) << "half way through the 1 ms fade-in";
    EXPECT_FLOAT_EQ (at (18048), 0.8f);
    // Half way through the next fade-out, 240 samples before 24000: half of 0.8. The line after it
    // is 24 samples into the 48-sample fade-in, at half of 0.2.
    EXPECT_FLOAT_EQ (at (23760), 0.4f);
    EXPECT_FLOAT_EQ (at (24024), 0.1f);
    EXPECT_FLOAT_EQ (at (24100), 0.2f);
    EXPECT_FLOAT_EQ (at (12000), 0.2f) << "steps with equal values pass without a fade";
    // This sample would lie inside a fade-out before 12000, which would start at 11520.
    EXPECT_FLOAT_EQ (at (11900), 0.2f);
}

TEST (TrackEngineHostedRender, SegmentsSplitAtStepBoundariesOnlyWhileLocksArePlayed)
{
    LockRig rig;
    rig.processor.clickGuardMicroseconds = 0;
    rig.play (12 * 512, { 512 });   // 6144 samples: one step boundary, at 6000
    EXPECT_EQ (rig.child->processCalls.load(), 12) << "without locks every sub-block renders whole";

    rig.lockLevelOnSteps3And5();
    // Play starts again from the pattern start, so with the counter cleared both runs cover the
    // same 6144 samples.
    rig.child->processCalls = 0;
    rig.play (12 * 512, { 512 });
    // Steps 0 and 1 both play the baseline, so the cut comes from the boundary itself and not from
    // a change of value.
    EXPECT_EQ (rig.child->processCalls.load(), 13) << "the sub-block holding sample 6000 is cut there";
}

TEST (TrackEngineHostedRender, ASnapshotNotMadeForTheRenderChildWritesNothing)
{
    LockRig rig;
    rig.processor.clickGuardMicroseconds = 0;
    rig.lockLevelOnSteps3And5();
    TrackEngineTestAccess::publishParameterLocksForNoChild (rig.engine());

    const auto recording = rig.play (4 * LockRig::stepSamples, { 512 });
    // The span includes step 3. Silence throughout, and not 0.2 or 0.8, shows that neither the
    // baseline nor the lock reached the child.
    expectSpans (recording, { { 0, 24000, 0.0f } });
    EXPECT_FALSE (TrackEngineTestAccess::isRenderStateValid (rig.engine()));
}

TEST (TrackEngineHostedRender, StoppedTheChildHoldsTheEditTargetsValues)
{
    LockRig rig;
    rig.lockLevelOnSteps3And5();

    TrackEngineTestAccess::requestEditTarget (rig.engine(), 3);
    EXPECT_FLOAT_EQ (rig.processor.processSubBlock (512).getSample (0, 100), 0.8f);

    // Played, then stopped with no step targeted: the baseline.
    TrackEngineTestAccess::requestEditTarget (rig.engine(), -1);
    rig.play (4 * 512, { 512 });
    rig.processor.stop();
    // One sub-block is let through after the stop, and the level is read from the one after it.
    rig.processor.processSubBlock (512);
    EXPECT_FLOAT_EQ (rig.processor.processSubBlock (512).getSample (0, 100), 0.2f);
}

TEST (TrackEngineHostedRender, MacrosModulateUnlockedStepsAndAChangeOfAMacroIsAppliedAtOnce)
{
    LockRig rig;
    rig.processor.clickGuardMicroseconds = 0;
    rig.lockLevelOnSteps3And5();
    TrackEngineTestAccess::setModulationAmounts (rig.engine(), "p0", { 0.5f });
    rig.processor.macros = { 1.0f };

    auto recording = rig.play (4 * LockRig::stepSamples, { 512 });
    EXPECT_FLOAT_EQ (recording.getSample (0, 100), 0.6f) << "0.2 moved up by half the remaining distance";
    EXPECT_FLOAT_EQ (recording.getSample (0, 18100), 0.8f) << "a lock is not modulated";

    // Playback stands at sample 24000, the first of the unlocked step 4, so the new macro value
    // has to show in the very first sample.
    rig.processor.macros = { 0.5f };
    EXPECT_FLOAT_EQ (rig.processor.processSubBlock (512).getSample (0, 0), 0.4f) << "step 4: 0.2 + 0.5 x 0.5 x 0.8";
}

TEST (TrackEngineHostedRender, ASpeedChangeWhilePlayingFadesOutAppliesTheLockStateAndFadesBackIn)
{
    LockRig rig;
    rig.processor.clickGuardMicroseconds = 10000;
    rig.lockLevelOnSteps3And5();

    // Into step 3 (0.8), then "1/8": the same position is step 1 at the new speed (0.2).
    rig.play (19 * 1024, { 512 });
    ASSERT_TRUE (rig.engine().setStepSpeed (15));
    auto lowest = 1.0f;
    auto last = 0.0f;

    // Four sub-blocks are 2048 samples, which leaves ample room for a 480-sample fade-out and a
    // 48-sample fade-in.
    for (int block = 0; block < 4; ++block)
    {
        const auto& output = rig.processor.processSubBlock (512);

        for (int i = 0; i < 512; ++i)
            lowest = std::min (lowest, output.getSample (0, i));

        last = output.getSample (0, 511);
    }

    EXPECT_FLOAT_EQ (lowest, 0.0f) << "the output went through silence";
    EXPECT_FLOAT_EQ (last, 0.2f) << "and came back with the new step's values";
}

TEST (TrackEngineHostedRender, ABusyLockPatternAllocatesNothingWithChangingSubBlockLengths)
{
    LockRig rig (8);
    std::vector<TrackEngineTestAccess::LockedParameter> parameters;

    for (int p = 0; p < 8; ++p)
    {
        TrackEngineTestAccess::LockedParameter parameter { "p" + juce::String (p), p, 0.5f, {} };

        for (int step = 0; step < 32; ++step)
            parameter.locks.emplace_back (step, static_cast<float> ((step * 7 + p * 3) % 32) / 31.0f);

        parameters.push_back (parameter);
    }

    TrackEngineTestAccess::lockParameters (rig.engine(), parameters);
    TrackEngineTestAccess::setModulationAmounts (rig.engine(), "p1", { 0.25f, -0.5f });
    rig.processor.start();
    // One sub-block is rendered before counting starts, so the first pass after the start is not
    // part of the measurement.
    rig.processor.processSubBlock (512);

    const int lengths[] = { 64, 512, 37, 300, 1, 128 };
    const test::ScopedAllocationCount allocations;

    // Six lengths add up to 1042 samples, so 2000 sub-blocks play about 347500 samples, or nearly
    // 58 steps. That carries the run across many lock changes while the macro moves with each
    // sub-block.
    for (int block = 0; block < 2000; ++block)
    {
        rig.processor.macros[0] = static_cast<float> (block % 10) / 10.0f;
        rig.processor.processSubBlock (lengths[block % 6]);
    }

    EXPECT_EQ (allocations.count(), 0u);
}

TEST (TrackEngineHostedRender, LocksRepublishedWhileTheAudioThreadPlaysAreOnlyEverReadWhole)
{
    LockRig rig;
    rig.processor.clickGuardMicroseconds = 0;
    std::atomic<bool> done { false };
    std::atomic<int> strayValues { 0 };

    // Every publication locks all steps to one of two values, the baseline being the other.
    const auto publishRound = [&rig] (int round)
    {
        // Even rounds lock to 0.75 over a baseline of 0.25, odd rounds the reverse. Both values
        // are exact in binary floating point, so the audio thread can compare them with !=.
        const auto locked = round % 2 == 0 ? 0.75f : 0.25f;
        TrackEngineTestAccess::LockedParameter parameter { "p0", 0, 1.0f - locked, {} };

        for (int step = 0; step < 32; ++step)
            parameter.locks.emplace_back (step, locked);

        TrackEngineTestAccess::lockParameters (rig.engine(), { parameter });
    };

    // The first set is published before the thread starts, so there is no time at which it could
    // play without locks.
    publishRound (0);
    rig.processor.start();

    std::thread audio ([&]
    {
        while (! done.load())
        {
            const auto value = rig.processor.processSubBlock (256).getSample (0, 255);

            if (value != 0.25f && value != 0.75f)
                ++strayValues;
        }
    });

    for (int round = 1; round < 300; ++round)
    {
        publishRound (round);
        // Released in every round on the publishing thread, so retired nodes do not pile up while
        // the audio thread plays.
        rig.engine().releaseRetiredParameterLockPlaybackNodes();
    }

    done = true;
    // After the join this thread may call the processor itself. Round 299 came last and is odd, so
    // the locked value is 0.25.
    audio.join();
    EXPECT_EQ (strayValues.load(), 0);
    EXPECT_FLOAT_EQ (rig.processor.processSubBlock (256).getSample (0, 0), 0.25f) << "the last publication plays";
}

//==============================================================================
TEST (TrackEngineParameterLockPublication, ReplacedSnapshotsHandTheirRenderNodesToTheMessageThreadOnly)
{
    LockRig rig;
    // Clears whatever building the rig retired, so that the counts below belong to this test's
    // publications.
    rig.engine().releaseRetiredParameterLockPlaybackNodes();

    // The audio thread holds the first set while two more are published over it: every slot
    // holds the render node, and the set replaced in the slot that was filled before is retired.
    rig.lockLevelOnSteps3And5();
    const auto pinned = TrackEngineTestAccess::acquireParameterLocks (rig.engine());
    const auto node = TrackEngineTestAccess::parameterLockSlot (rig.engine(), pinned).parameters.node;
    ASSERT_NE (node, nullptr);
    rig.lockLevelOnSteps3And5();
    rig.lockLevelOnSteps3And5();
    const auto retired = TrackEngineTestAccess::retiredParameterLockNodeCount (rig.engine());
    ASSERT_GT (retired, 0u);
    // Counted while the retired entries still hold their references to the node.
    const auto held = node->getReferenceCount();

    // Another thread never drops them.
    std::thread other ([&rig] { rig.engine().releaseRetiredParameterLockPlaybackNodes(); });
    other.join();
    EXPECT_EQ (TrackEngineTestAccess::retiredParameterLockNodeCount (rig.engine()), retired);
    EXPECT_EQ (node->getReferenceCount(), held);

    rig.engine().releaseRetiredParameterLockPlaybackNodes();
    EXPECT_EQ (TrackEngineTestAccess::retiredParameterLockNodeCount (rig.engine()), 0u);
    const auto steady = node->getReferenceCount();
    // Each retired entry held one reference to this same node, so the count falls by exactly that
    // number.
    EXPECT_EQ (steady, held - static_cast<int> (retired));

    // Once let go, the held set is reclaimed with the next publications.
    TrackEngineTestAccess::releaseParameterLocks (rig.engine(), pinned);

    for (int round = 0; round < 3; ++round)
        rig.lockLevelOnSteps3And5();

    EXPECT_GT (TrackEngineTestAccess::retiredParameterLockNodeCount (rig.engine()), 0u);
    rig.engine().releaseRetiredParameterLockPlaybackNodes();
    // The steady count was taken while the first set was still held. With that set let go and
    // replaced, one reference fewer remains.
    EXPECT_EQ (node->getReferenceCount(), steady - 1);
}

TEST (TrackEngineParameterLockPublication, ASetTheRuntimeRefusesLeavesTheChangePending)
{
    LockRig rig;
    // Read after the rig is built, so only the publication attempted below could change it.
    const auto before = TrackEngineTestAccess::parameterLockPublicationCounter (rig.engine());

    // Index 4 does not exist in a one-parameter child.
    TrackEngineTestAccess::lockParameters (rig.engine(), { { "p4", 4, 0.2f, { { 3, 0.8f } } } });
    EXPECT_EQ (TrackEngineTestAccess::parameterLockPublicationCounter (rig.engine()), before);
    // The unchanged counter shows that nothing was published, and the pending flag keeps the
    // change from being forgotten.
    EXPECT_TRUE (rig.engine().isParameterLockPublicationPending());
}
} // namespace
} // namespace quenova
