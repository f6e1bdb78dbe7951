/*
 * Drives a TrackEngine through TrackProcessorDouble, one sub-block at a time, and compares the
 * audio, the MIDI sent to a hosted child and the engine's stored state with exact expectations.
 * Sample-track tests render into a buffer or count allocations. Most instrument tests use
 * InstrumentRig, whose child writes its MIDI to a shared MidiLog that the test reads afterwards. A
 * rig must have its child installed and its runtime prepared before the child renders. Tests of a
 * missed render prepare from another thread and then pump messages, since that preparation is
 * finalised on the message thread.
 */
#include "engine/TrackEngine.h"

#include "engine/TrackEngineTestAccess.h"
#include "engine/TrackProcessorDouble.h"
#include "model/SampleTestFixtures.h"
#include "support/AllocationCounter.h"
#include "support/FakePluginFormat.h"
#include "support/MessagePump.h"
#include "support/StubPluginInstance.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace quenova
{

namespace
{
using test::TrackProcessorDouble;

// Marks a table row whose note is never cut within its compared length, as opposed to the gate
// row, which gives a stop sample.
constexpr int noStop = SampleVoice::noStopSample;

//==============================================================================
/** Every MIDI event a child received, stamped with its sample since the child was created. */
struct MidiLog
{
    struct Event
    {
        // Counted on the child's own clock, which stands still while the child is not rendered.
        // After one 512-sample block and one missed block, the next rendered block therefore
        // starts at 512, not 1024.
        std::int64_t sample = 0;
        std::array<std::uint8_t, 3> bytes {};
        // The full length of the event, which can exceed the three bytes kept: a 2048-byte sysex
        // is logged with size 2048 but only its first three bytes.
        int size = 0;

        // The length is limited to the stored bytes, so a longer event comes back truncated. That
        // is enough to recognise notes and controllers, but not to compare sysex content.
        juce::MidiMessage message() const { return juce::MidiMessage (bytes.data(), std::min (size, 3), 0.0); }
    };

    // The array is sized up front so that logging inside processBlock needs no allocation. Once it
    // is full, further events are dropped and count stays at 16384.
    static constexpr int capacity = 16384;
    std::array<Event, capacity> events {};
    int count = 0;
    std::int64_t samplesProcessed = 0;
    int renderedBlocks = 0;
    // Index of the first entry the latest block logged. It equals count when that block carried no
    // MIDI, so a loop from here to count covers just that block.
    int firstEventOfLastBlock = 0;
    /** Runs inside the child's processBlock, after the MIDI is logged. */
    std::function<void()> duringProcess;

    // Filters the log in arrival order and returns copies. It allocates, so it belongs in the
    // checks after rendering, not inside duringProcess in an allocation test.
    std::vector<Event> noteOns() const
    {
        std::vector<Event> found;

        for (int i = 0; i < count; ++i)
            if (events[static_cast<size_t> (i)].message().isNoteOn())
                found.push_back (events[static_cast<size_t> (i)]);

        return found;
    }

    // Reduces the note-ons to their numbers. After enableNumberedSteps these are source step
    // indices, so the result can be compared directly with an expected playback order.
    std::vector<int> noteOnNumbers() const
    {
        std::vector<int> numbers;

        for (const auto& event : noteOns())
            numbers.push_back (event.message().getNoteNumber());

        return numbers;
    }
};

/** A child instrument that logs its MIDI into a fixed array and writes a DC level: it neither
    allocates nor locks while processing.
*/
class LoggingInstrument final : public test::StubPluginInstance
{
public:
    // The bus layout, stereo out and no input, has to agree with the channel counts in describe().
    // The log is shared because the test still reads it while the runtime owns the child.
    LoggingInstrument (std::shared_ptr<MidiLog> logToWrite, float level)
        : test::StubPluginInstance (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
          log (std::move (logToWrite)), dcLevel (level)
    {
    }

    // Static so that a test can pass the same description to the runtime that the child later
    // reports about itself through fillInPluginDescription.
    static juce::PluginDescription describe()
    {
        juce::PluginDescription description;
        description.name = "Logging Instrument";
        description.pluginFormatName = "Logging";
        description.fileOrIdentifier = "logging";
        description.isInstrument = true;
        description.numInputChannels = 0;
        description.numOutputChannels = 2;
        return description;
    }

    void fillInPluginDescription (juce::PluginDescription& description) const override { description = describe(); }
    const juce::String getName() const override { return "Logging Instrument"; }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        // Taken before the loop adds anything, so it points at this block's first event even when
        // the block turns out to be empty.
        log->firstEventOfLastBlock = log->count;

        for (const auto metadata : midi)
        {
            if (log->count >= MidiLog::capacity)
                break;

            auto& event = log->events[static_cast<size_t> (log->count++)];
            // samplesProcessed is still the start of this block here, because it advances only
            // after the loop. In a second block of 512 samples, an event at position 10 is stamped
            // 522.
            event.sample = log->samplesProcessed + metadata.samplePosition;
            event.size = metadata.numBytes;
            // The copy is capped at the size of the event's array, since a sysex message can be
            // far longer. The uncapped length has already gone into size.
            std::copy_n (metadata.data, std::min (metadata.numBytes, 3), event.bytes.begin());
        }

        // Overwrites the buffer with the constant level rather than adding to it, so what the
        // engine makes of the signal afterwards can be compared with a known value.
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), dcLevel, buffer.getNumSamples());

        log->samplesProcessed += buffer.getNumSamples();
        ++log->renderedBlocks;

        // Called once the log and both counters are up to date, yet still inside the engine's
        // render call, so a test can change engine state at a moment it could not otherwise reach
        // from a single thread.
        if (log->duringProcess)
            log->duringProcess();
    }

private:
    std::shared_ptr<MidiLog> log;
    float dcLevel;
};

/** An instrument track at 48 kHz and 120 BPM ("1/16" steps of 6000 samples) with a logging child. */
struct InstrumentRig
{
    // At 120 BPM a quarter note is 0.5 s or 24000 samples, and a sixteenth is a quarter of that.
    // Tests build their sample positions from this value, so it holds only while the tempo and
    // step speed keep their initial settings.
    static constexpr int stepSamples = 6000;

    // The first argument selects the track kind: false gives an instrument track and true, as
    // other tests use it, a sample track. Without a child the test can load its own or check
    // behaviour that needs none.
    explicit InstrumentRig (bool installChild = true) : processor (false, 48000.0, 512)
    {
        if (installChild)
            install();
    }

    // A separate void function because the ASSERT macros return from the function they stand in,
    // which a constructor does not allow. A failure therefore ends install() but not the test,
    // which carries on with a rig that is not ready.
    void install()
    {
        auto& runtime = engine().getHostedRuntime();
        // The runtime takes two instances. Only the first writes to the rig's log; the second gets
        // a log of its own, so its events could never mix with the ones under test.
        ASSERT_TRUE (runtime.installChildPairForTesting (std::make_unique<LoggingInstrument> (log, 0.5f),
                                                         std::make_unique<LoggingInstrument> (std::make_shared<MidiLog>(), 0.5f),
                                                         LoggingInstrument::describe())
                         .succeeded);
        // A preparation finalises the render, and the engine confirms it.
        processor.prepare();
        ASSERT_TRUE (runtime.isRenderReady());
    }

    TrackEngine& engine() { return processor.getEngine(); }

    // Renders exactly numSamples by shortening the last block. For 2012 samples in blocks of 512
    // the blocks are 512, 512, 512 and 476. Where the block edges fall matters to tests that
    // change settings between calls.
    void renderSamples (int numSamples, int blockSamples = 500)
    {
        for (int done = 0; done < numSamples; done += blockSamples)
            processor.processSubBlock (std::min (blockSamples, numSamples - done));
    }

    /** Step i plays note i, so the note numbers show the order of the source steps. */
    void enableNumberedSteps (int count)
    {
        StepMask mask;

        for (int step = 0; step < count; ++step)
        {
            mask.set (step);
            // A step's note number is its own index, which works for up to 32 steps without
            // leaving the MIDI note range.
            ASSERT_TRUE (engine().setStepMidiNoteOverride (step, step));
        }

        engine().setEnabledSteps (mask);
    }

    // Declared before the processor, so it is built first and destroyed last. The children hold
    // their own shared references as well.
    std::shared_ptr<MidiLog> log = std::make_shared<MidiLog>();
    TrackProcessorDouble processor;
};

//==============================================================================
TEST (TrackEngineProcess, ASampleTrackTriggersEachStepWithItsNoteVelocityStartAndFadeAtTheExactSample)
{
    // 400 Hz and 150 BPM: a "1/16" step lasts 40 samples and the voice's guard G is 4 samples.
    // Each note must match a lone voice triggered with the step's values at the step's sample;
    // a retriggered note may differ from it only in its first G samples (the crossfade).
    constexpr double rateHz = 400.0;
    // The first samples of a retriggered note also contain the fading tail of the previous one,
    // which a lone reference voice cannot reproduce, so the comparison skips them.
    constexpr int guardSamples = 4;
    // The asset's rate equals the playback rate, so an unshifted note reads one frame per sample.
    // With 2000 frames, a one-shot is still sounding 80 samples later, when the next enabled step
    // retriggers it.
    const auto asset = test::makeAsset ({ test::rampValues (2000) }, 400);
    ASSERT_NE (asset, nullptr);

    TrackProcessorDouble processor (true, rateHz, 12);
    processor.bpm = 150.0;
    auto& engine = processor.getEngine();
    ASSERT_TRUE (engine.setSampleAsset (asset, "ramp", {}));
    // 100000 millionths is 10 percent, and so are the 1000 basis points of the fade-in below.
    // These are the two 10.0f arguments given to the reference voice.
    ASSERT_TRUE (engine.setTrackStartMillionths (100000));
    ASSERT_TRUE (engine.setTrackFadeBasisPoints (StepParameterKind::fadeIn, 1000));
    ASSERT_TRUE (engine.setStepMidiNoteOverride (3, 72));
    ASSERT_TRUE (engine.setStepVelocityOverride (5, 64));
    ASSERT_TRUE (engine.setStepSamplePlaybackModeOverride (7, SamplePlaybackMode::gate));

    for (const auto step : { 1, 3, 5, 7 })
        engine.setStepEnabled (step, true);

    juce::AudioBuffer<float> recording (2, 480);
    processor.start();
    // Step 1 begins at sample 40, which is sample 4 of the fourth 12-sample block. An engine that
    // started notes only at block edges would fail the exact comparison below.
    processor.render (recording, 12);   // step boundaries fall inside blocks

    const auto trackGain = static_cast<float> (engine.getTrackVelocity()) / 127.0f;
    // Steps 1, 3, 5 and 7 start at 40 times their index. Step 3 is raised from note 60 to 72,
    // hence 12 semitones, and step 5 replaces the track velocity by 64. The stop sample is
    // relative to the note's start, so 40 after 280 means 320.
    const struct { int startSample; int length; int semitones; float gain; SamplePlaybackMode mode; int stopSample; } notes[] = {
        { 40, 80, 0, trackGain, SamplePlaybackMode::oneShot, noStop },
        { 120, 80, 12, trackGain, SamplePlaybackMode::oneShot, noStop },
        { 200, 80, 0, 64.0f / 127.0f, SamplePlaybackMode::oneShot, noStop },
        { 280, 40, 0, trackGain, SamplePlaybackMode::gate, 40 },   // the gate ends where step 8 would start
    };

    for (int i = 0; i < 40; ++i)
        ASSERT_EQ (recording.getSample (0, i), 0.0f) << "before the first step, sample " << i;

    for (const auto& note : notes)
    {
        SCOPED_TRACE (note.startSample);
        SampleVoice reference;
        reference.prepare (rateHz);
        reference.trigger (*asset, 10.0f, 100.0f, note.semitones, note.gain, note.mode, 0.0, 0.0, -1.0, 10.0f, 0.0f);
        juce::AudioBuffer<float> expected (2, note.length);
        expected.clear();
        reference.render (*asset, expected, 0, note.length, note.stopSample);

        // The note at 40 follows silence, so it has no crossfade and is compared from its first
        // sample. The others start comparing at sample 4.
        for (int k = note.startSample == 40 ? 0 : guardSamples; k < note.length; ++k)
            ASSERT_EQ (recording.getSample (0, note.startSample + k), expected.getSample (0, k)) << "sample " << k << " of the note";
    }

    for (int i = 320; i < 480; ++i)
        ASSERT_EQ (recording.getSample (0, i), 0.0f) << "after the gate, sample " << i;
}

TEST (TrackEngineProcess, SpeedModulationMovesTheStepSpeedAlongTheTable)
{
    // At 48 kHz and 120 BPM a 1/64 step is 1500 samples and a 4/1 step is sixteen quarters, or
    // 384000. The offset applies to the default 1/16 step of 6000.
    const struct { float speed; int stepSamples; } rows[] = {
        { 24.0f, 1500 },      // "1/64"
        { -24.0f, 384000 },   // "4/1"
        { 12.0f, 3000 },      // halfway: "1/32"
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.speed);
        InstrumentRig rig;
        rig.engine().setEnabledSteps (StepMask::full());
        rig.processor.modulation.speed = row.speed;
        rig.processor.start();
        // The extra 512 samples bring in the second step but not a third: at the shortest step,
        // 2012 samples hold the starts at 0 and 1500 while the next would be at 3000.
        rig.renderSamples (row.stepSamples + 512, 512);

        const auto ons = rig.log->noteOns();
        ASSERT_EQ (ons.size(), 2u);
        EXPECT_EQ (ons[0].sample, 0);
        EXPECT_EQ (ons[1].sample, row.stepSamples);
    }
}

TEST (TrackEngineProcess, PatternLengthModulationReachesTheWholePageOrASingleStep)
{
    // The base length is 20, so adding 31 gives 51 and is limited to 32, while subtracting 31
    // gives -11 and is limited to 1.
    const struct { float modulation; int expectedLength; } rows[] = {
        { 0.0f, 20 },
        { 31.0f, 32 },
        { -31.0f, 1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.modulation);
        InstrumentRig rig;
        ASSERT_TRUE (rig.engine().setPatternLength (20));
        rig.enableNumberedSteps (32);
        rig.processor.modulation.patternLength = row.modulation;
        rig.processor.start();
        // 34 steps are two more than the longest pattern, so even the 32-step row has to wrap and
        // ends with notes 0 and 1. Step 34 would start at the first sample not rendered.
        rig.renderSamples (34 * InstrumentRig::stepSamples, 2000);

        std::vector<int> expected;

        for (int k = 0; k < 34; ++k)
            expected.push_back (k % row.expectedLength);

        EXPECT_EQ (rig.log->noteOnNumbers(), expected);
    }
}

TEST (TrackEngineProcess, APlaybackModeChangeWhilePlayingSwitchesAtAStepBoundary)
{
    // Blocks of 500 samples: step 2 starts exactly on the block at 12000, step 3 at 18000.
    const struct { const char* why; int changeAt; std::int64_t switchStep; } rows[] = {
        { "a block that begins on a boundary switches at that step", 12000, 2 },
        { "mid-step the switch waits for the next boundary", 14000, 3 },
        { "in the step's last block the switch waits for the next block", 17500, 3 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        InstrumentRig rig;
        ASSERT_TRUE (rig.engine().setPatternLength (8));
        rig.enableNumberedSteps (8);
        rig.processor.start();
        // changeAt is a multiple of the 500-sample block, so the mode changes exactly between two
        // blocks. The next block starts at that sample and is the first that can see the new mode.
        rig.renderSamples (row.changeAt);
        ASSERT_TRUE (rig.engine().setPlaybackMode (PlaybackMode::backward, rig.processor.callbackLock));
        rig.renderSamples (12 * InstrumentRig::stepSamples - row.changeAt);

        // The expected notes come from a PlaybackOrder with one segment that begins at the switch
        // step and uses the engine's own seed. The test therefore checks when the switch takes
        // effect and leaves the order within the mode to PlaybackOrder.
        PlaybackOrder order;
        order.length = 8;
        order.seed = rig.engine().getOrderSeed();
        order.segments[0] = { row.switchStep, order.seed, PlaybackMode::backward, 8 };
        order.segmentCount = 1;

        std::vector<int> expected;

        for (int k = 0; k < 12; ++k)
            expected.push_back (order.sourceStepForAbsoluteStep (k));

        EXPECT_EQ (rig.log->noteOnNumbers(), expected);
    }
}

TEST (TrackEngineProcess, AModeChangedAndChangedBackBeforeTheSwitchStepLeavesTheOrderUntouched)
{
    InstrumentRig rig;
    ASSERT_TRUE (rig.engine().setPatternLength (8));
    rig.enableNumberedSteps (8);
    rig.processor.start();
    // Sample 14000 lies inside step 2, which runs from 12000 to 18000. The change back at 15000
    // still comes before step 3, where the first change would have taken effect, so the notes must
    // run forward without a jump.
    rig.renderSamples (14000);
    ASSERT_TRUE (rig.engine().setPlaybackMode (PlaybackMode::backward, rig.processor.callbackLock));
    rig.renderSamples (1000);
    ASSERT_TRUE (rig.engine().setPlaybackMode (PlaybackMode::forward, rig.processor.callbackLock));
    rig.renderSamples (12 * InstrumentRig::stepSamples - 15000);

    EXPECT_EQ (rig.log->noteOnNumbers(), (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3 }));
}

TEST (TrackEngineProcess, ThePlayheadShowsTheSourceStepWhilePlayingAndNoneWhenStopped)
{
    // No child is installed: the playhead and the playing flag follow the transport even when
    // nothing can render.
    InstrumentRig rig (false);
    ASSERT_TRUE (rig.engine().setPatternLength (8));
    ASSERT_TRUE (rig.engine().setPlaybackMode (PlaybackMode::backward, rig.processor.callbackLock));
    EXPECT_EQ (rig.engine().getPlayheadStepIndex(), -1);

    rig.processor.start();
    rig.renderSamples (3 * InstrumentRig::stepSamples + 500);   // the last block begins absolute step 3
    // Backward over 8 steps plays source step 7 first, so absolute step 3 shows 7 - 3 = 4. The
    // playhead reports the source step and not the absolute one.
    EXPECT_EQ (rig.engine().getPlayheadStepIndex(), 4);
    EXPECT_TRUE (rig.engine().isTransportPlaying());

    rig.processor.stop();
    rig.processor.processSubBlock (512);
    EXPECT_EQ (rig.engine().getPlayheadStepIndex(), -1);
    EXPECT_FALSE (rig.engine().isTransportPlaying());
}

TEST (TrackEngineProcess, NoteAndVelocityModulationStayInsideTheMidiRange)
{
    // Velocity starts from 100, so -126 would give -26 and is held at 1, and +126 would give 226
    // and is held at 127. The lower limit is 1 because a MIDI note-on with velocity 0 counts as a
    // note-off. Values that are not finite leave the note and velocity unmodulated.
    const struct { float note; float velocity; int expectedNote; int expectedVelocity; } rows[] = {
        { 48.0f, 0.0f, 127, 100 },
        { -48.0f, 0.0f, 0, 100 },
        { 0.0f, -126.0f, 60, 1 },
        { 0.0f, 126.0f, 60, 127 },
        { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 60, 100 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.expectedNote);
        InstrumentRig rig;
        rig.engine().setStepEnabled (0, true);
        rig.processor.modulation.note = row.note;
        rig.processor.modulation.velocity = row.velocity;
        rig.processor.start();
        // One block of 512 samples is much shorter than a step, so step 0 is the only one that can
        // send a note.
        rig.renderSamples (512, 512);

        const auto ons = rig.log->noteOns();
        ASSERT_EQ (ons.size(), 1u);
        EXPECT_EQ (ons[0].message().getNoteNumber(), row.expectedNote);
        EXPECT_EQ (ons[0].message().getVelocity(), row.expectedVelocity);
        EXPECT_EQ (ons[0].message().getChannel(), 1);
    }
}

TEST (TrackEngineProcess, LowCutModulationGlidesTheFilterAndNoModulationLeavesTheSignalUntouched)
{
    // The child writes DC 0.5: a low cut that reaches 20 kHz removes it, an inactive one passes it bit for bit.
    const struct { float lowCut; bool passesDc; } rows[] = {
        { 0.0f, true },
        { 10.0f, false },
        { -10.0f, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.lowCut);
        InstrumentRig rig;
        rig.processor.modulation.lowCut = row.lowCut;
        // One second of audio gives the cutoff time to glide to its target and the DC time to
        // decay.
        juce::AudioBuffer<float> recording (2, 48000);
        rig.processor.render (recording, 512);

        const auto last = recording.getSample (0, recording.getNumSamples() - 1);

        if (row.passesDc)
        {
            // A range whose minimum and maximum are both 0.5 shows that no sample in the channel
            // was altered, which a check of the last sample alone would not.
            EXPECT_EQ (recording.findMinMax (0, 0, recording.getNumSamples()), juce::Range<float> (0.5f, 0.5f));
        }
        else
        {
            // Only the last sample is checked here, because DC still passes while the cutoff is on
            // its way up.
            EXPECT_NEAR (last, 0.0f, 1.0e-4f);
        }
    }
}

TEST (TrackEngineProcess, OversizedMidiInputIsCutAndFollowedByAnAllNotesOffAtTheLastSample)
{
    const struct { const char* why; int events; int bytesEach; int expectedPassed; } rows[] = {
        // A VST3 child takes 2048 events a block: 1919 note ons leave room for the cut's 128
        // note-offs and its controller 123.
        { "5000 note ons: the first 1919 pass", 5000, 3, 1919 },
        { "sysex messages of 2048 bytes: 64 fill 131072 bytes exactly, the 65th is cut", 100, 2048, 64 },
        { "1919 note ons pass whole, without a cut", 1919, 3, 1919 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        InstrumentRig rig;
        juce::MidiBuffer input;
        std::array<std::uint8_t, 2048> sysex {};
        sysex.fill (0x01);
        sysex[0] = 0xf0;
        // Closes the message at the row's length. The note-on rows write it too but never send the
        // array.
        sysex[static_cast<size_t> (row.bytesEach - 1)] = 0xf7;

        // Positions wrap at 400 and a MidiBuffer keeps its events in time order, so the events
        // that pass are the earliest in time and not the first ones added. The 1919 that pass
        // still include every one of the 128 notes.
        for (int i = 0; i < row.events; ++i)
        {
            if (row.bytesEach == 3)
                input.addEvent (juce::MidiMessage::noteOn (2, i % 128, 0.5f), i % 400);
            else
                input.addEvent (sysex.data(), row.bytesEach, i % 400);
        }

        rig.processor.processSubBlock (512, input);

        // A cut also ends every note the child was sent, one note-off each (channel 2, 128 notes).
        const auto cut = row.expectedPassed < row.events;
        const auto noteOffs = cut && row.bytesEach == 3 ? 128 : 0;
        // For 5000 note-ons this is 1919 + 128 + 1 = 2048, the full event limit. For the sysex row
        // it is 64 + 0 + 1, as no note was ever started. The uncut row must contain nothing beyond
        // its input.
        ASSERT_EQ (rig.log->count, row.expectedPassed + noteOffs + (cut ? 1 : 0));

        for (int i = 0; i < noteOffs; ++i)
        {
            const auto& noteOff = rig.log->events[static_cast<size_t> (row.expectedPassed + i)];
            EXPECT_TRUE (noteOff.message().isNoteOff());
            EXPECT_EQ (noteOff.message().getChannel(), 2);
            EXPECT_EQ (noteOff.message().getNoteNumber(), i);
            EXPECT_EQ (noteOff.sample, 511);
        }

        if (cut)
        {
            const auto& last = rig.log->events[static_cast<size_t> (rig.log->count - 1)];
            EXPECT_TRUE (last.message().isAllNotesOff());
            EXPECT_EQ (last.message().getChannel(), 1);
            // The child has rendered one block only, so 511 is that block's last sample, after
            // every event that passed.
            EXPECT_EQ (last.sample, 511);
        }
    }
}

TEST (TrackEngineProcess, AnInstrumentTrackWhoseChildIsLoadingIsSilentAndRequestsNoFlush)
{
    InstrumentRig rig (false);
    auto& runtime = rig.engine().getHostedRuntime();
    // A plain pointer is kept because the test goes on controlling the format after the runtime
    // has taken ownership of it below. It stays usable only as long as the runtime holds the
    // format.
    auto* format = new test::FakePluginFormat();
    const auto counters = format->registerPlugin ("fake:slow", {});
    format->setDelivery (test::FakePluginFormat::Delivery::onWorkerThread);
    // Keeps the load pending until releaseCreations(), so the blocks rendered in between are sure
    // to meet a child that is not there yet.
    format->holdCreations();
    runtime.addPluginFormatForTesting (std::unique_ptr<juce::AudioPluginFormat> (format));

    juce::OwnedArray<juce::PluginDescription> found;
    format->findAllTypesForFile (found, "fake:slow");
    ASSERT_EQ (found.size(), 1);
    // Set by the completion callback through a reference, so it has to outlive the load. The test
    // polls it while pumping messages.
    std::atomic<bool> loaded { false };
    runtime.loadAsync (*found[0], {}, [&loaded] (HostedPluginRuntime::LoadResult result) { loaded = result.succeeded; }, false);

    rig.engine().setStepEnabled (0, true);
    rig.processor.start();
    juce::AudioBuffer<float> recording (2, 2048);
    rig.processor.render (recording, 512);
    EXPECT_EQ (recording.getMagnitude (0, recording.getNumSamples()), 0.0f);

    // Once the load is installed and confirmed, the child's first block carries no all-notes-off.
    format->releaseCreations();
    ASSERT_TRUE (test::pumpMessagesUntil ([&loaded] { return loaded.load(); }));
    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    ASSERT_TRUE (runtime.isRenderReady());

    const auto& block = rig.processor.processSubBlock (512);
    EXPECT_EQ (counters->processCalls.load(), 1);
    // Playback stands at sample 2048 inside step 0, and the next step is not due before 6000. No
    // note belongs in this block, so any event would have to be a flush, and none is owed for a
    // child that was never missed.
    EXPECT_EQ (counters->midiEventsReceived.load(), 0);
    EXPECT_EQ (block.getSample (0, 0), 0.5f);
}

TEST (TrackEngineProcess, AMissedRenderOfAnExpectedChildMakesTheNextRenderedBlockStartWithAllNotesOff)
{
    InstrumentRig rig;
    rig.processor.processSubBlock (512);
    ASSERT_EQ (rig.log->renderedBlocks, 1);

    // A preparation on a host thread closes admission until the message thread finalises it.
    std::thread hostThread ([&rig] { rig.engine().getHostedRuntime().prepare (48000.0, 512, 2); });
    // Joining before the next block makes the order certain: the preparation has closed admission,
    // and nothing can finalise it until this thread pumps messages.
    hostThread.join();

    const auto& missed = rig.processor.processSubBlock (512);
    EXPECT_EQ (rig.log->renderedBlocks, 1);
    EXPECT_EQ (missed.getMagnitude (0, 512), 0.0f);

    ASSERT_TRUE (test::pumpMessagesUntil ([&rig] { return rig.engine().getHostedRuntime().isRenderReady(); }));
    rig.processor.processSubBlock (512);
    ASSERT_EQ (rig.log->renderedBlocks, 2);
    // The transport is stopped and there is no MIDI input, so the all-notes-off must be the only
    // event so far.
    ASSERT_EQ (rig.log->count, 1);
    EXPECT_TRUE (rig.log->events[0].message().isAllNotesOff());
    // The missed block never reached the child, so its clock went from 512 straight to this block
    // and the event is on the block's first sample.
    EXPECT_EQ (rig.log->events[0].sample, 512);

    // The request is used up.
    rig.processor.processSubBlock (512);
    EXPECT_EQ (rig.log->count, 1);
}

TEST (TrackEngineProcess, TheFlushAfterAMissedRenderSendsANoteOffForEveryNoteTheChildHolds)
{
    InstrumentRig rig;
    juce::MidiBuffer input;
    input.addEvent (juce::MidiMessage::noteOn (3, 70, 0.5f), 10);
    input.addEvent (juce::MidiMessage::noteOn (1, 40, 0.5f), 20);
    // Ends note 40 before the missed render, so the flush must tell released notes from held ones,
    // by channel as well as by number.
    input.addEvent (juce::MidiMessage::noteOff (1, 40), 30);
    rig.processor.processSubBlock (512, input);
    ASSERT_EQ (rig.log->count, 3);

    std::thread hostThread ([&rig] { rig.engine().getHostedRuntime().prepare (48000.0, 512, 2); });
    hostThread.join();
    rig.processor.processSubBlock (512);
    ASSERT_TRUE (test::pumpMessagesUntil ([&rig] { return rig.engine().getHostedRuntime().isRenderReady(); }));

    // Only the note still held is ended, before the controller that most VST3 children never see.
    rig.processor.processSubBlock (512);
    // Three input events, then one note-off for channel 3 note 70 and one all-notes-off. A count
    // of 6 would mean that the released note 40 was ended a second time.
    ASSERT_EQ (rig.log->count, 5);
    EXPECT_TRUE (rig.log->events[3].message().isNoteOff());
    EXPECT_EQ (rig.log->events[3].message().getChannel(), 3);
    EXPECT_EQ (rig.log->events[3].message().getNoteNumber(), 70);
    EXPECT_TRUE (rig.log->events[4].message().isAllNotesOff());
    EXPECT_EQ (rig.log->events[3].sample, rig.log->events[4].sample);
}

TEST (TrackEngineProcess, AnOverflowingSchedulerSilencesTheChildWithANoteOffForEachNoteItHolds)
{
    InstrumentRig rig;
    juce::MidiBuffer input;
    input.addEvent (juce::MidiMessage::noteOn (5, 33, 0.5f), 100);
    rig.processor.processSubBlock (512, input);
    ASSERT_EQ (rig.log->count, 1);

    // "1/64" steps with every step on at a tempo that puts thousands of steps into one block.
    ASSERT_TRUE (rig.engine().setStepSpeed (24));
    rig.engine().setEnabledSteps (StepMask::full());
    // A quarter note lasts 60 microseconds or 2.88 samples at this tempo, so a 1/64 step lasts
    // 0.18 samples and one block of 512 holds about 2844 steps.
    rig.processor.bpm = 1.0e6;
    rig.processor.start();
    rig.processor.processSubBlock (512);

    // None of the block's own steps reaches the child: the log grows only by the note-off for the
    // held note and the all-notes-off.
    ASSERT_EQ (rig.log->count, 3);
    EXPECT_TRUE (rig.log->events[1].message().isNoteOff());
    EXPECT_EQ (rig.log->events[1].message().getChannel(), 5);
    EXPECT_EQ (rig.log->events[1].message().getNoteNumber(), 33);
    EXPECT_TRUE (rig.log->events[2].message().isAllNotesOff());
    EXPECT_EQ (rig.log->events[1].sample, rig.log->events[2].sample);
}

TEST (TrackEngineProcess, AStartSendsNoController123AtTheSampleOfItsFirstNoteOn)
{
    InstrumentRig rig;
    rig.engine().setStepEnabled (0, true);

    // A start on step 0, which plays at once, and one inside step 2, which is off.
    const struct { double position; bool noteOnAtStart; } starts[] = { { 0.0, true }, { 0.6, false }, { 0.0, true } };

    for (const auto& row : starts)
    {
        SCOPED_TRACE (row.position);
        rig.processor.start (row.position);
        rig.processor.processSubBlock (512);

        bool controllerAtStart = false, noteOnAtStart = false;

        for (int i = rig.log->firstEventOfLastBlock; i < rig.log->count; ++i)
        {
            const auto& event = rig.log->events[static_cast<size_t> (i)];
            // samplesProcessed already includes the block just rendered, so taking off its 512
            // samples gives the block's first sample.
            const auto atStart = event.sample == rig.log->samplesProcessed - 512;
            controllerAtStart = controllerAtStart || (atStart && event.message().isAllNotesOff());
            noteOnAtStart = noteOnAtStart || (atStart && event.message().isNoteOn());
        }

        EXPECT_EQ (noteOnAtStart, row.noteOnAtStart);
        // Exactly one of the two may sit on the first sample. A controller 123 next to the note-on
        // could end the new note at once, while a start without a note still has to silence what
        // sounded before.
        EXPECT_NE (controllerAtStart, noteOnAtStart);
    }
}

TEST (TrackEngineProcess, AWriteIntoTheChildWhileItRendersCountsAsAChangeForTheNextBlock)
{
    InstrumentRig rig;
    rig.processor.processSubBlock (512);
    ASSERT_TRUE (TrackEngineTestAccess::isRenderStateValid (rig.engine()));

    // The write lands after the render read the revision and before the block's bookkeeping.
    const auto revisionRendered = rig.engine().getRenderBaselineRevision();
    // The callback sits in the log and refers to the rig, and it stays set for every later block
    // of this test's child.
    rig.log->duringProcess = [&rig] { TrackEngineTestAccess::moveRenderBaselineRevision (rig.engine()); };
    rig.processor.processSubBlock (512);
    ASSERT_EQ (rig.log->renderedBlocks, 2);

    // The engine must keep the revision it read before rendering. Storing the newer one would make
    // the write look as if it had been rendered, and the next block would not notice it.
    EXPECT_EQ (TrackEngineTestAccess::storedRenderBaselineRevision (rig.engine()), revisionRendered);
    EXPECT_NE (TrackEngineTestAccess::storedRenderBaselineRevision (rig.engine()),
               rig.engine().getRenderBaselineRevision());
}

TEST (TrackEngineProcess, AMissedRenderLeavesTheRenderStateInvalidWithNoMacroValuesStored)
{
    InstrumentRig rig;
    rig.processor.macros = { 0.25f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f };
    rig.processor.processSubBlock (512);
    // Shows that a rendered block does set both flags, so the two false results after the missed
    // block are a change and not the initial state.
    ASSERT_TRUE (TrackEngineTestAccess::isRenderStateValid (rig.engine()));
    ASSERT_TRUE (TrackEngineTestAccess::areMacrosStored (rig.engine()));

    std::thread hostThread ([&rig] { rig.engine().getHostedRuntime().prepare (48000.0, 512, 2); });
    hostThread.join();
    rig.processor.processSubBlock (512);
    ASSERT_EQ (rig.log->renderedBlocks, 1);

    EXPECT_FALSE (TrackEngineTestAccess::isRenderStateValid (rig.engine()));
    EXPECT_FALSE (TrackEngineTestAccess::areMacrosStored (rig.engine()));
    // Finalises the preparation that is still pending, so the runtime is ready again before the
    // rig is destroyed.
    EXPECT_TRUE (test::pumpMessagesUntil ([&rig] { return rig.engine().getHostedRuntime().isRenderReady(); }));
}

//==============================================================================
TEST (TrackEngineProcess, SwappingTheSampleWhileItPlaysAllocatesAndFreesNothingOnTheAudioThread)
{
    // Each swap brings a new asset and lets go of the test's reference to the old one, so the
    // engine's references are the last: none of them may end on the audio thread.
    TrackProcessorDouble sampleTrack (true, 48000.0, 512);
    auto& engine = sampleTrack.getEngine();
    ASSERT_TRUE (engine.setSampleAsset (test::makeAsset ({ test::rampValues (4800) }, 48000), "first", {}));
    ASSERT_TRUE (engine.setStepSpeed (24));   // "1/64": a new voice every 1500 samples
    ASSERT_TRUE (engine.setStepSamplePlaybackModeOverride (3, SamplePlaybackMode::loopForward));
    engine.setEnabledSteps (StepMask::full());
    sampleTrack.start();
    // Starts the first voice on the first asset, so the swap at block 0 already replaces a sample
    // that is playing.
    sampleTrack.processSubBlock (512);

    std::size_t audioThreadAllocations = 0;
    float loudest = 0.0f;

    for (int block = 0; block < 300; ++block)
    {
        if (block % 3 == 0)
        {
            // Lengths vary between 300 and 9299 frames. With the alternating rates and the change
            // from one channel to two, a swap can leave a voice with a shorter or differently
            // shaped asset than the one it started on.
            const auto frames = 300 + (block * 37) % 9000;
            ASSERT_TRUE (engine.setSampleAsset (test::makeAsset ({ test::rampValues (frames), test::rampValues (frames, 0.5f) },
                                                                 block % 2 == 0 ? 48000 : 44100),
                                                "swap", {}));
        }

        // Block 150 is also a swap block, so the new asset is removed again at once. The track has
        // no sample until the next swap at block 153.
        if (block == 150)
        {
            ASSERT_TRUE (engine.setSampleAsset (nullptr, {}, {}));
        }

        // Created after the swaps above, which allocate on the test's side. The count then covers
        // just the block render.
        const test::ScopedAllocationCount allocations;
        const auto& output = sampleTrack.processSubBlock (block % 7 == 0 ? 64 : 512);
        audioThreadAllocations += allocations.count();
        loudest = std::max (loudest, output.getMagnitude (0, 0, output.getNumSamples()));
    }

    EXPECT_EQ (audioThreadAllocations, 0u);
    // Without this, an engine that never played anything would pass the allocation check too.
    EXPECT_GT (loudest, 0.0f);
}

TEST (TrackEngineProcess, BusySampleAndInstrumentTracksAllocateNothingOverManyBlocks)
{
    const auto asset = test::makeAsset ({ test::rampValues (4800), test::rampValues (4800) }, 48000);
    ASSERT_NE (asset, nullptr);

    TrackProcessorDouble sampleTrack (true, 48000.0, 512);
    ASSERT_TRUE (sampleTrack.getEngine().setSampleAsset (asset, "ramp", {}));
    ASSERT_TRUE (sampleTrack.getEngine().setStepSamplePlaybackModeOverride (1, SamplePlaybackMode::loopForward));
    ASSERT_TRUE (sampleTrack.getEngine().setStepSamplePlaybackModeOverride (2, SamplePlaybackMode::gate));
    ASSERT_TRUE (sampleTrack.getEngine().setStepToneOverride (StepToneKind::lowCut, 3, 2000));
    sampleTrack.getEngine().setEnabledSteps (StepMask::full());

    auto format = std::make_unique<test::FakePluginFormat>();
    // The counters are returned separately from the format, so they can still be read after the
    // manager has taken the format over.
    const auto childCounters = format->registerPlugin ("fake:dc", {});
    juce::OwnedArray<juce::PluginDescription> found;
    format->findAllTypesForFile (found, "fake:dc");
    ASSERT_EQ (found.size(), 1);
    juce::AudioPluginFormatManager formats;
    formats.addFormat (format.release());
    juce::String error;

    TrackProcessorDouble instrumentTrack (false, 48000.0, 512);
    auto& runtime = instrumentTrack.getEngine().getHostedRuntime();
    ASSERT_TRUE (runtime.installChildPairForTesting (formats.createPluginInstance (*found[0], 48000.0, 512, error),
                                                     formats.createPluginInstance (*found[0], 48000.0, 512, error), *found[0])
                     .succeeded);
    instrumentTrack.prepare();
    ASSERT_TRUE (runtime.isRenderReady());
    instrumentTrack.getEngine().setEnabledSteps (StepMask::full());
    ASSERT_TRUE (instrumentTrack.getEngine().setStepMidiNoteOverride (5, 72));

    juce::MidiBuffer input;
    // Reserves room before the events are added. The same buffer is then reused for every block
    // without being changed.
    input.ensureSize (4096);

    for (int i = 0; i < 16; ++i)
        input.addEvent (juce::MidiMessage::controllerEvent (1, 1, i), i * 8);

    for (auto* processor : { &sampleTrack, &instrumentTrack })
    {
        processor->modulation.speed = 3.0f;
        processor->modulation.lowCut = 2.0f;
        processor->start();
        // One block per track runs before counting starts, with transport, modulation and MIDI
        // input already active, so one-time setup on the first block is not counted.
        processor->processSubBlock (512, input);
    }

    const test::ScopedAllocationCount allocations;

    for (int block = 0; block < 2000; ++block)
    {
        for (auto* processor : { &sampleTrack, &instrumentTrack })
        {
            // Sweeps the note offset from -24 to 23 and the length offset from -31 to 30. The
            // periods of 48 and 62 blocks differ, so the two combine in changing ways over the
            // run.
            processor->modulation.note = static_cast<float> (block % 48) - 24.0f;
            processor->modulation.patternLength = static_cast<float> (block % 62) - 31.0f;
            // Sub-blocks of changing length, as the processor cuts them at segment boundaries.
            processor->processSubBlock (block % 7 == 0 ? 64 : 512, input);
        }

        // A restart in the middle of the counted run puts the transport jump under the same
        // no-allocation rule as steady playback.
        if (block == 1000)
        {
            sampleTrack.start();
            instrumentTrack.start();
        }
    }

    EXPECT_EQ (allocations.count(), 0u);
    // Confirms that the child really rendered throughout. A child shut out of the render would
    // allocate nothing and make the check above meaningless.
    EXPECT_GE (childCounters->processCalls.load(), 2000);
}
} // namespace
} // namespace quenova
