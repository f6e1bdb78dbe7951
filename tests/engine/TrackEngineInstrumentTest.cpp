#include "engine/TrackEngine.h"

#include "engine/TrackEngineTestAccess.h"
#include "engine/TrackProcessorDouble.h"
#include "support/AllocationCounter.h"
#include "support/FixtureBundles.h"
#include "support/TestInstrumentLoader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

namespace quenova
{
namespace
{
/** An instrument track hosting the real VST3 test instrument, which writes its level (0.5) as
    DC while a note is held. 48 kHz and 120 BPM: a "1/16" step lasts 6000 samples.
*/
class TrackEngineInstrumentTest : public ::testing::Test
{
protected:
    static constexpr double sampleRateHz = 48000.0;
    static constexpr int blockSamples = 512;

    std::unique_ptr<juce::AudioPluginInstance> create() { return instrument.create (sampleRateHz, blockSamples); }

    /** Installs a fresh pair and binds its parameters as a load does. Returns the binding of
        "Level" (a hosted VST3 parameter's stable ID is a number JUCE derives from the child's
        own ID, so it is found by name).
    */
    ParameterBinding installWithRealtimeParameters (test::TrackProcessorDouble& processor)
    {
        auto& engine = processor.getEngine();
        auto& runtime = engine.getHostedRuntime();
        EXPECT_TRUE (runtime.installChildPairForTesting (create(), create(), description).succeeded);
        processor.prepare();
        EXPECT_TRUE (runtime.isRenderReady());

        const auto bindings = TrackEngineTestAccess::bindHostedParameters (engine);

        for (const auto& descriptor : runtime.getParameterDescriptors())
            if (descriptor.name == "Level")
                for (const auto& binding : bindings)
                    if (binding.stableId == descriptor.id)
                        return binding;

        ADD_FAILURE() << "the test instrument has no realtime level parameter";
        return {};
    }

    test::TestInstrumentLoader instrument { test::testInstrumentBundle() };
    juce::AudioPluginFormatManager& formatManager = instrument.formatManager;
    const juce::PluginDescription& description = instrument.description;
};

TEST_F (TrackEngineInstrumentTest, APatternPlaysThroughTheChildWithExactNoteOnAndNoteOffSamples)
{
    ASSERT_EQ (description.pluginFormatName, "VST3");

    test::TrackProcessorDouble processor (false, sampleRateHz, blockSamples);
    auto& engine = processor.getEngine();
    auto& runtime = engine.getHostedRuntime();
    ASSERT_TRUE (runtime.installChildPairForTesting (create(), create(), description).succeeded);

    // The preparation finalises the render child and the engine confirms it: audible.
    processor.prepare();
    ASSERT_TRUE (runtime.isRenderReady());

    // Half-step notes on steps 0, 2 and 3; step 3 plays a note of its own.
    ASSERT_TRUE (engine.setTrackLengthBasisPoints (5000));
    engine.setStepEnabled (0, true);
    engine.setStepEnabled (2, true);
    engine.setStepEnabled (3, true);
    ASSERT_TRUE (engine.setStepMidiNoteOverride (3, 64));

    juce::AudioBuffer<float> recording (2, 30000);
    processor.start();
    processor.render (recording, blockSamples);

    const struct { int from; int to; float level; } spans[] = {
        { 0, 3000, 0.5f },
        { 3000, 12000, 0.0f },
        { 12000, 15000, 0.5f },
        { 15000, 18000, 0.0f },
        { 18000, 21000, 0.5f },
        { 21000, 30000, 0.0f },
    };

    for (const auto& span : spans)
    {
        SCOPED_TRACE (span.from);

        for (int channel = 0; channel < 2; ++channel)
            EXPECT_EQ (recording.findMinMax (channel, span.from, span.to - span.from), juce::Range<float> (span.level, span.level));
    }
}

TEST_F (TrackEngineInstrumentTest, ABusyPatternThroughTheVst3ChildAllocatesNothingOnTheAudioThread)
{
    test::TrackProcessorDouble processor (false, sampleRateHz, blockSamples);
    auto& engine = processor.getEngine();
    ASSERT_TRUE (engine.getHostedRuntime().installChildPairForTesting (create(), create(), description).succeeded);
    processor.prepare();
    ASSERT_TRUE (engine.getHostedRuntime().isRenderReady());

    // "1/64" with every step on: a note on and off in every 1500-sample step.
    ASSERT_TRUE (engine.setStepSpeed (24));
    engine.setEnabledSteps (StepMask::full());
    processor.start();

    const test::ScopedAllocationCount allocations;
    float loudest = 0.0f;

    for (int block = 0; block < 400; ++block)
    {
        const auto& output = processor.processSubBlock (block % 5 == 0 ? 64 : blockSamples);
        loudest = std::max (loudest, output.getMagnitude (0, 0, output.getNumSamples()));
    }

    EXPECT_EQ (allocations.count(), 0u);
    EXPECT_EQ (loudest, 0.5f);
}
TEST_F (TrackEngineInstrumentTest, ALockIsInForceFromTheFirstSampleOfItsStepThroughTheVst3Child)
{
    test::TrackProcessorDouble processor (false, sampleRateHz, blockSamples);
    auto& engine = processor.getEngine();
    const auto level = installWithRealtimeParameters (processor);

    // Whole-step notes on every step; the level's baseline 0.25, step 3 locked to 0.75.
    engine.setEnabledSteps (StepMask::full());
    ASSERT_TRUE (engine.setTrackLengthBasisPoints (10000));
    TrackEngineTestAccess::lockParameters (engine, { { level.stableId, level.parameterIndex, 0.25f, { { 3, 0.75f } } } });
    processor.clickGuardMicroseconds = 0;

    juce::AudioBuffer<float> recording (2, 36000);
    processor.start();
    processor.render (recording, 500);

    const struct { int from; int to; float level; } spans[] = {
        { 0, 18000, 0.25f }, { 18000, 24000, 0.75f }, { 24000, 36000, 0.25f },
    };

    for (const auto& span : spans)
    {
        SCOPED_TRACE (span.from);

        for (int channel = 0; channel < 2; ++channel)
            EXPECT_EQ (recording.findMinMax (channel, span.from, span.to - span.from), juce::Range<float> (span.level, span.level));
    }
}

TEST_F (TrackEngineInstrumentTest, ABusyLockPatternThroughTheVst3ChildAllocatesNothingOnTheAudioThread)
{
    test::TrackProcessorDouble processor (false, sampleRateHz, blockSamples);
    auto& engine = processor.getEngine();
    const auto level = installWithRealtimeParameters (processor);

    // "1/64", every step on and locked to its own level: a lock change and a guard in every 1500-sample step.
    ASSERT_TRUE (engine.setStepSpeed (24));
    engine.setEnabledSteps (StepMask::full());
    TrackEngineTestAccess::LockedParameter locks { level.stableId, level.parameterIndex, 0.5f, {} };

    for (int step = 0; step < 32; ++step)
        locks.locks.emplace_back (step, static_cast<float> (step % 8 + 1) / 10.0f);

    TrackEngineTestAccess::lockParameters (engine, { locks });
    processor.start();
    processor.processSubBlock (blockSamples);

    const test::ScopedAllocationCount allocations;
    float loudest = 0.0f;

    for (int block = 0; block < 400; ++block)
    {
        const auto& output = processor.processSubBlock (block % 5 == 0 ? 64 : (block % 7 == 0 ? 37 : blockSamples));
        loudest = std::max (loudest, output.getMagnitude (0, 0, output.getNumSamples()));
    }

    EXPECT_EQ (allocations.count(), 0u);
    EXPECT_GT (loudest, 0.7f);
}

TEST_F (TrackEngineInstrumentTest, TheAudioThreadPathsThroughTheVst3ChildAllocateNothing)
{
    // Each path runs its blocks through the real VST3 child after a warm-up block. The input is
    // reserved up front: the host, not the engine, owns that buffer.
    enum class Path { midiPassThrough, passThroughCapAndFlush, schedulerOverflow, nonRealtime };

    const struct { const char* why; Path path; } rows[] = {
        { "MIDI passed through to the child", Path::midiPassThrough },
        { "the pass-through cap and the note flush at each stop", Path::passThroughCapAndFlush },
        { "a scheduler overflow", Path::schedulerOverflow },
        { "non-realtime rendering with locks", Path::nonRealtime },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        test::TrackProcessorDouble processor (false, sampleRateHz, blockSamples);
        auto& engine = processor.getEngine();
        const auto level = installWithRealtimeParameters (processor);
        ASSERT_TRUE (engine.setStepSpeed (24));   // "1/64"
        engine.setEnabledSteps (StepMask::full());

        juce::MidiBuffer input;
        input.ensureSize (65536);

        if (row.path == Path::midiPassThrough)
        {
            for (int i = 0; i < 64; ++i)
            {
                input.addEvent (juce::MidiMessage::noteOn (2, 40 + i % 24, 0.5f), i * 8);
                input.addEvent (juce::MidiMessage::controllerEvent (2, 1, i), i * 8 + 1);
                input.addEvent (juce::MidiMessage::noteOff (2, 40 + (i + 12) % 24), i * 8 + 2);
            }
        }
        else if (row.path == Path::passThroughCapAndFlush)
        {
            // More events than the child takes in a block: the pass-through stops at its limit.
            input.addEvent (juce::MidiMessage::noteOn (2, 64, 0.5f), 0);

            for (int i = 0; i < 3000; ++i)
                input.addEvent (juce::MidiMessage::controllerEvent (2, 20, i % 128), 1 + i / 6);
        }
        else if (row.path == Path::schedulerOverflow)
        {
            // Thousands of steps in one block overflow the scheduler's event buffer.
            processor.bpm = 1.0e6;
        }
        else
        {
            engine.setNonRealtime (true);
            TrackEngineTestAccess::LockedParameter locks { level.stableId, level.parameterIndex, 0.5f, {} };

            for (int step = 0; step < 32; ++step)
                locks.locks.emplace_back (step, static_cast<float> (step % 8 + 1) / 10.0f);

            TrackEngineTestAccess::lockParameters (engine, { locks });
        }

        processor.start();
        processor.processSubBlock (blockSamples, input);

        const test::ScopedAllocationCount allocations;

        for (int block = 0; block < 40; ++block)
        {
            if (row.path == Path::passThroughCapAndFlush && block % 10 == 9)
                processor.stop();
            else if (row.path == Path::passThroughCapAndFlush && block % 10 == 0)
                processor.start();

            processor.processSubBlock (block % 5 == 0 ? 64 : blockSamples, input);
        }

        EXPECT_EQ (allocations.count(), 0u);
    }
}

//==============================================================================
// Children that never see controller 123 (All notes off), or apply it once per block

/** Chooses the test instrument's variant for the instances created while it lives. */
struct ScopedInstrumentVariant
{
    explicit ScopedInstrumentVariant (const char* variant) { ::setenv ("QUENOVA_TEST_INSTRUMENT_VARIANT", variant, 1); }
    ~ScopedInstrumentVariant() { ::unsetenv ("QUENOVA_TEST_INSTRUMENT_VARIANT"); }
};

TEST_F (TrackEngineInstrumentTest, EveryAllNotesOffPathSilencesAChildThatIgnoresController123)
{
    // Each path ends a note that the child was sent through the MIDI input and never released.
    // The cap is reached by bytes: JUCE hands a VST3 child at most 2048 events per block, so a
    // cut by count would lose its own note-offs on the way.
    const struct { const char* path; int systemExclusiveMessages; bool stopTransport; } rows[] = {
        { "the pass-through cap", 100, false },
        { "a transport stop", 0, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        const ScopedInstrumentVariant variant ("ignoresAllNotesOff");
        test::TrackProcessorDouble processor (false, sampleRateHz, blockSamples);
        auto& engine = processor.getEngine();
        ASSERT_TRUE (engine.getHostedRuntime().installChildPairForTesting (create(), create(), description).succeeded);
        processor.prepare();
        ASSERT_TRUE (engine.getHostedRuntime().isRenderReady());
        processor.start();

        juce::MidiBuffer input;
        input.addEvent (juce::MidiMessage::noteOn (2, 64, 0.5f), 0);
        std::array<juce::uint8, 2048> systemExclusive {};
        systemExclusive.fill (0x01);
        systemExclusive.front() = 0xf0;
        systemExclusive.back() = 0xf7;

        for (int i = 0; i < row.systemExclusiveMessages; ++i)
            input.addEvent (systemExclusive.data(), static_cast<int> (systemExclusive.size()), 1 + i);

        processor.processSubBlock (blockSamples, input);

        if (row.stopTransport)
        {
            EXPECT_EQ (processor.processSubBlock (blockSamples).getSample (0, blockSamples - 1), 0.5f);
            processor.stop();
            processor.processSubBlock (blockSamples);
        }

        const auto& after = processor.processSubBlock (blockSamples);
        EXPECT_EQ (after.getMagnitude (0, blockSamples), 0.0f);
    }
}

TEST_F (TrackEngineInstrumentTest, DenseInputNeverCrowdsTheSequencersOwnNoteOffOutOfTheChildsEventLimit)
{
    // JUCE hands a VST3 child at most 2048 events per block, in time order, and drops the rest.
    // 3000 controllers before the step's note-off would push that note-off out and leave the note
    // hanging; the pass-through stops where the child would start dropping.
    test::TrackProcessorDouble processor (false, sampleRateHz, 2048);
    auto& engine = processor.getEngine();
    ASSERT_TRUE (engine.getHostedRuntime().installChildPairForTesting (create(), create(), description).succeeded);
    processor.prepare();
    ASSERT_TRUE (engine.getHostedRuntime().isRenderReady());
    ASSERT_TRUE (engine.setStepSpeed (24));   // "1/64": 1500-sample steps
    engine.setStepEnabled (0, true);
    processor.start();

    juce::MidiBuffer input;

    for (int i = 0; i < 3000; ++i)
        input.addEvent (juce::MidiMessage::controllerEvent (2, 20, i % 128), 1 + i / 3);

    const auto& block = processor.processSubBlock (2048, input);
    EXPECT_EQ (block.getSample (0, 100), 0.5f) << "the step sounds";
    EXPECT_EQ (block.getSample (0, 2047), 0.0f) << "its note-off reached the child";
    EXPECT_EQ (processor.processSubBlock (512).getMagnitude (0, 512), 0.0f);
}

TEST_F (TrackEngineInstrumentTest, TheFirstStepAfterAStartSoundsOnAChildThatAppliesController123PerBlock)
{
    const ScopedInstrumentVariant variant ("blockAllNotesOff");
    test::TrackProcessorDouble processor (false, sampleRateHz, blockSamples);
    auto& engine = processor.getEngine();
    ASSERT_TRUE (engine.getHostedRuntime().installChildPairForTesting (create(), create(), description).succeeded);
    processor.prepare();
    ASSERT_TRUE (engine.getHostedRuntime().isRenderReady());

    ASSERT_TRUE (engine.setTrackLengthBasisPoints (5000));
    engine.setStepEnabled (0, true);

    // Two starts: the second follows a stop, with the first step sounding again.
    for (int start = 0; start < 2; ++start)
    {
        SCOPED_TRACE (start);
        juce::AudioBuffer<float> recording (2, 6000);
        processor.start();
        processor.render (recording, blockSamples);
        processor.stop();
        processor.processSubBlock (blockSamples);

        EXPECT_EQ (recording.findMinMax (0, 0, 3000), juce::Range<float> (0.5f, 0.5f));
        EXPECT_EQ (recording.findMinMax (0, 3000, 3000), juce::Range<float> (0.0f, 0.0f));
    }
}
TEST_F (TrackEngineInstrumentTest, AChildThatReadsItsSwitchedOffInputBusGetsSilenceThere)
{
    // It adds whatever its input bus holds to its output: the bus is off, so exactly its level.
    // Loaded as a file's child is, configured with its input bus switched off.
    const ScopedInstrumentVariant variant ("readsInput");
    test::TrackProcessorDouble processor (false, sampleRateHz, blockSamples);
    auto& engine = processor.getEngine();
    ASSERT_TRUE (engine.getHostedRuntime().loadSynchronously (description, {}).succeeded);
    processor.prepare();
    ASSERT_TRUE (engine.getHostedRuntime().isRenderReady());

    ASSERT_TRUE (engine.setTrackLengthBasisPoints (5000));
    engine.setStepEnabled (0, true);
    processor.start();

    juce::AudioBuffer<float> recording (2, 6000);
    const test::ScopedAllocationCount allocations;
    processor.render (recording, 64);
    EXPECT_EQ (allocations.count(), 0u);

    for (int channel = 0; channel < 2; ++channel)
    {
        EXPECT_EQ (recording.findMinMax (channel, 0, 3000), juce::Range<float> (0.5f, 0.5f));
        EXPECT_EQ (recording.findMinMax (channel, 3000, 3000), juce::Range<float> (0.0f, 0.0f));
    }
}

} // namespace
} // namespace quenova
