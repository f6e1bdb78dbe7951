/*
 * Loads the built instrument bundle in-process and checks what a host sees of it: buses and
 * parameters, tail and latency, rates and block sizes, transport, threaded automation, damaged
 * state, editor, bypass and heap use. Each test builds its own harness and asserts that it loaded
 * before it touches the plug-in, so the tests share no instance. Most of them then push generated
 * MIDI through the harness in blocks and require finite samples. The state test also compares
 * saved bytes and parameter values with a baseline taken before the damage.
 */
#include "support/AllocationCounter.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/Sanitizers.h"
#include "support/Vst3HostHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

// The built VST3 bundle of the product, loaded in-process through JUCE's VST3 hosting as a host
// loads it, and put through what a plug-in validator does at its strictest level.

namespace quenova::test
{
namespace
{
    constexpr double defaultRateHz = 48000.0;
    constexpr int defaultBlockSamples = 512;

    // Creating a JUCE VST3 plug-in leaves ThreadSanitizer counting a lock the wrapper destroys
    // while held (see tests/support/tsan.supp); past 64 such locks on one thread it stops with an
    // internal check. The sanitizer build creates fewer instances in one test.
   #if QUENOVA_THREAD_SANITIZER
    constexpr int repeatedInstances = 2;
   #else
    constexpr int repeatedInstances = 8;
   #endif

    // A failed load is not reported here; the caller has to assert isLoaded() before using the
    // result.
    Vst3HostHarness loadSequencer (double rateHz = defaultRateHz, int blockSamples = defaultBlockSamples)
    {
        return Vst3HostHarness (sequencerBundle(), rateHz, blockSamples);
    }

    // Stops at the first NaN or infinity. A buffer with no channels or no samples counts as
    // finite.
    bool allFinite (const juce::AudioBuffer<float>& buffer)
    {
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            for (int sample = 0; sample < buffer.getNumSamples(); ++sample)
                if (! std::isfinite (buffer.getSample (channel, sample)))
                    return false;

        return true;
    }

    // Spreads events over one block, with `round` picking channel and note so that successive
    // blocks differ. For 512 samples they fall at 0, 170, 255, 255 and, on some rounds, 511; for a
    // block of one sample they all fall at 0.
    juce::MidiBuffer busyMidi (int blockSamples, int round)
    {
        juce::MidiBuffer midi;
        // The clamp keeps the positions at 0 instead of negative when the block is empty.
        const auto last = std::max (0, blockSamples - 1);
        // Channels run from 1 to 16 and notes from 36 to 95; round 17 gives channel 2, note 53.
        // The note-off below must repeat both expressions, or the note would stay on.
        midi.addEvent (juce::MidiMessage::noteOn (1 + round % 16, 36 + round % 60, 0.7f), 0);
        midi.addEvent (juce::MidiMessage::pitchWheel (1, 9000), last / 3);
        midi.addEvent (juce::MidiMessage::noteOff (1 + round % 16, 36 + round % 60), last / 2);
        // Sustain pedal down on channel 1, at the same sample as the note-off and added after it;
        // no pedal-up follows in this block.
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), last / 2);

        // True for rounds 0, 7, 14 and so on, so a caller that passes round 0 gets these two
        // events as well.
        if (round % 7 == 0)
        {
            midi.addEvent (juce::MidiMessage::allNotesOff (1), last);  // CC123
            midi.addEvent (juce::MidiMessage::allSoundOff (2), last);  // CC120
        }

        return midi;
    }

    /** The host's saved form ("VST3PluginState") with `componentBytes` as the plug-in's own state. */
    juce::MemoryBlock hostSaveWithComponent (const juce::MemoryBlock& componentBytes)
    {
        // The outer form has to be valid, so that the host can parse it and the bytes inside are
        // what gets tested as the plug-in's state.
        juce::XmlElement state ("VST3PluginState");
        state.createNewChildElement ("IComponent")->addTextElement (componentBytes.toBase64Encoding());
        juce::MemoryBlock result;
        juce::AudioProcessor::copyXmlToBinary (state, result);
        return result;
    }

    /** The plug-in's own parameters (not the wrapper's emulated "MIDI CC" ones), name and value. */
    std::vector<std::pair<juce::String, float>> parameterValues (const juce::AudioPluginInstance& plugin)
    {
        // Keeps the plug-in's parameter order, so two snapshots can be compared entry by entry,
        // with exact float equality.
        std::vector<std::pair<juce::String, float>> values;

        for (auto* parameter : plugin.getParameters())
            if (const auto name = parameter->getName (64); ! name.startsWith ("MIDI CC "))
                values.emplace_back (name, parameter->getValue());

        return values;
    }
} // namespace

//==============================================================================
TEST (PluginVst3Host, IsAStereoInstrumentWithItsHostParameters)
{
    auto host = loadSequencer();
    ASSERT_TRUE (host.isLoaded());

    EXPECT_EQ (host.getDescription().name, "Quenova Sequencer");
    EXPECT_TRUE (host.getDescription().isInstrument);
    EXPECT_TRUE (host.plugin().acceptsMidi());
    // `true` asks for input buses: an instrument without any audio input.
    EXPECT_EQ (host.plugin().getBusCount (true), 0);
    EXPECT_EQ (host.getComponentOutputBusCount(), 1);
    EXPECT_EQ (host.getComponentOutputBusName (0), "MAIN");
    EXPECT_EQ (host.plugin().getTotalNumOutputChannels(), 2);

    for (const auto* name : { "Output", "MOD 1", "MOD 8", "State Revision", "Play" })
        EXPECT_NE (host.findParameter (name), nullptr) << name;
}

TEST (PluginVst3Host, ReportsAnInfiniteTailAndNoLatencyWithoutChildren)
{
    auto host = loadSequencer();
    ASSERT_TRUE (host.isLoaded());
    EXPECT_TRUE (std::isinf (host.plugin().getTailLengthSeconds()));
    EXPECT_EQ (host.plugin().getLatencySamples(), 0);
}

TEST (PluginVst3Host, SurvivesRepeatedCreateAndDestroy)
{
    auto host = loadSequencer();
    ASSERT_TRUE (host.isLoaded());

    // Replaces the instance inside one harness, 8 times in a normal build and 2 under
    // ThreadSanitizer.
    for (int round = 0; round < repeatedInstances; ++round)
    {
        ASSERT_TRUE (host.recreate());
        EXPECT_TRUE (allFinite (host.processBlock (defaultBlockSamples, busyMidi (defaultBlockSamples, round))));
    }

    // `host` is still alive here, so each of these loads (4, or 1 under ThreadSanitizer) puts a
    // second instance beside it, with another rate and block size.
    for (int round = 0; round < repeatedInstances / 2; ++round)
    {
        auto another = loadSequencer (44100.0, 64);
        ASSERT_TRUE (another.isLoaded());
        another.processBlock (64);
    }
}

TEST (PluginVst3Host, PreparesAtEveryRateAndBlockSizeAndTakesHostBlocksLongerThanPrepared)
{
    auto host = loadSequencer();
    ASSERT_TRUE (host.isLoaded());

    for (const double rateHz : { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
    {
        for (const int maximumBlockSamples : { 1, 64, 511, 8192 })
        {
            SCOPED_TRACE (juce::String (rateHz) + " Hz, " + juce::String (maximumBlockSamples) + " samples");
            host.prepare (rateHz, maximumBlockSamples);

            // The last size exceeds what was prepared: 9 samples for a maximum of 1, 16391 for
            // 8192. The size also serves as the MIDI round, so 511, a multiple of 7, brings in the
            // all-notes-off and all-sound-off events.
            for (const int blockSamples : { maximumBlockSamples, 1, 3, 2 * maximumBlockSamples + 7 })
                EXPECT_TRUE (allFinite (host.processBlock (blockSamples, busyMidi (blockSamples, blockSamples))));
        }
    }
}

TEST (PluginVst3Host, ProcessesWithAndWithoutAPlayHead)
{
    auto host = loadSequencer();
    ASSERT_TRUE (host.isLoaded());

    host.removePlayHead();
    for (int round = 0; round < 50; ++round)
        EXPECT_TRUE (allFinite (host.processBlock (256, busyMidi (256, round))));

    host.restorePlayHead();
    // Resumes away from the start of the timeline, so the first block with a play head again does
    // not begin at position 0.
    host.transport().ppqPosition = 7.0;
    for (int round = 0; round < 50; ++round)
        EXPECT_TRUE (allFinite (host.processBlock (256, busyMidi (256, round))));

    host.transport().playing = false;
    for (int round = 0; round < 10; ++round)
        EXPECT_TRUE (allFinite (host.processBlock (256)));
}

TEST (PluginVst3Host, TakesRandomParameterValuesFromSeveralThreadsWhileProcessing)
{
    auto host = loadSequencer();
    ASSERT_TRUE (host.isLoaded());
    const auto parameters = host.plugin().getParameters();
    ASSERT_FALSE (parameters.isEmpty());

    // These flags and the harness are captured by reference, so every thread has to be joined
    // before the test returns.
    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> finite { true };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 128);
        juce::MidiBuffer midi;

        while (running.load())
        {
            buffer.clear();
            midi.clear();
            host.processInto (buffer, midi);
            // Only the audio thread writes this flag, so the separate load and store cannot lose
            // an update; once false, it stays false.
            finite = finite.load() && allFinite (buffer);
            ++blocks;
        }
    });

    std::vector<std::thread> automation;

    for (unsigned seed = 1; seed <= 3; ++seed)
    {
        // The seed is captured by value because the loop changes it; fixed seeds give each thread
        // its own repeatable sequence.
        automation.emplace_back ([&, seed]
        {
            std::mt19937 random (seed);
            std::uniform_real_distribution<float> value (0.0f, 1.0f);

            for (int round = 0; round < 200; ++round)
                for (auto* parameter : parameters)
                    parameter->setValueNotifyingHost (value (random));
        });
    }

    for (auto& thread : automation)
        thread.join();

    // Automation has ended by now. Pumping lets pending messages run while the audio thread
    // carries on, normally until it has passed 50 blocks.
    pumpMessagesUntil ([&] { return blocks.load() > 50; });
    // Must come before the join, since the audio loop ends only on this flag. The final block
    // below then has the plug-in to itself.
    running = false;
    audio.join();

    EXPECT_TRUE (finite.load());
    EXPECT_TRUE (allFinite (host.processBlock (512)));
}

TEST (PluginVst3Host, RefusesGarbageAndTruncatedStateAndChangesNothing)
{
    auto host = loadSequencer();
    ASSERT_TRUE (host.isLoaded());
    const auto savedBefore = host.getState();
    const auto parametersBefore = parameterValues (host.plugin());

    // A fixed seed makes the garbage the same on every run.
    std::mt19937 random (7);
    std::vector<juce::MemoryBlock> blobs;

    for (const int size : { 0, 1, 7, 64, 4096 })
    {
        juce::MemoryBlock garbage (static_cast<std::size_t> (size));

        for (int i = 0; i < size; ++i)
            garbage[i] = static_cast<char> (random());

        blobs.push_back (garbage);                          // not even the host's format
        blobs.push_back (hostSaveWithComponent (garbage)); // the host's format, garbage inside
    }

    // Cuts bytes off the end: a save of 1000 bytes gives 999, 991 and 500. The guard keeps the
    // unsigned subtraction from wrapping when the save is shorter than the cut.
    for (const auto cut : { 1, 9, static_cast<int> (savedBefore.getSize()) / 2 })
        if (cut < static_cast<int> (savedBefore.getSize()))
            blobs.emplace_back (savedBefore.getData(), savedBefore.getSize() - static_cast<std::size_t> (cut));

    // The baselines are not renewed between blobs, so a change left by one also shows in later
    // rounds. A block runs before the comparison, so a change that only takes effect during
    // processing is caught too.
    for (const auto& blob : blobs)
    {
        SCOPED_TRACE (static_cast<int> (blob.getSize()));
        host.setState (blob);
        EXPECT_TRUE (allFinite (host.processBlock (256, busyMidi (256, 1))));
        EXPECT_EQ (parameterValues (host.plugin()), parametersBefore);
        EXPECT_EQ (host.getState(), savedBefore);
    }
}

TEST (PluginVst3Host, AcceptsOnlyAStereoMainBusAndKeepsPlayingAfterARefusal)
{
    auto host = loadSequencer();
    ASSERT_TRUE (host.isLoaded());
    auto& plugin = host.plugin();
    host.release();

    const struct { const char* why; juce::AudioChannelSet main; bool accepted; } rows[] = {
        { "stereo", juce::AudioChannelSet::stereo(), true },
        { "mono", juce::AudioChannelSet::mono(), false },
        { "5.1", juce::AudioChannelSet::create5point1(), false },
        // A VST3 host may always deactivate a bus; the plug-in then simply writes nowhere.
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // Each row starts from a fresh copy of the current layout and replaces only the main
        // output.
        auto layout = plugin.getBusesLayout();
        layout.outputBuses.getReference (0) = row.main;
        EXPECT_EQ (plugin.checkBusesLayoutSupported (layout), row.accepted);
    }

    // After the refused layouts the plug-in must still prepare and render in stereo.
    host.prepare (defaultRateHz, defaultBlockSamples);
    EXPECT_EQ (plugin.getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ (host.processBlock (128).getNumChannels(), 2);
}

TEST (PluginVst3Host, OpensAndClosesItsEditorWhileProcessing)
{
    auto host = loadSequencer();
    ASSERT_TRUE (host.isLoaded());

    for (int round = 0; round < 3; ++round)
    {
        ASSERT_TRUE (host.openEditor());
        host.processBlock (256, busyMidi (256, round));
        host.closeEditor();
        host.processBlock (256);
    }
}

TEST (PluginVst3Host, BypassGivesSilence)
{
    auto host = loadSequencer();
    ASSERT_TRUE (host.isLoaded());
    auto* bypass = host.plugin().getBypassParameter();
    ASSERT_NE (bypass, nullptr);

    bypass->setValueNotifyingHost (1.0f);
    // Gives the bypass change one block to take effect before silence is measured.
    host.processBlock (256);
    // 4096 samples in steps of 256 make 16 blocks, with a note held from sample 0 to 2047, so the
    // exact zero is not just the result of missing input.
    const auto output = host.render (4096, 256, busyMidi (4096, 0));
    EXPECT_EQ (output.getMagnitude (0, output.getNumSamples()), 0.0f);
}

TEST (PluginVst3Host, TheAudioCallbackAllocatesNothingThroughTheWrapper)
{
    auto host = loadSequencer();
    ASSERT_TRUE (host.isLoaded());

    juce::AudioBuffer<float> buffer (2, defaultBlockSamples);
    std::vector<juce::MidiBuffer> midi;

    // Built ahead so the measured loop only copies events; round 64 starts again at entry 0.
    for (int round = 0; round < 64; ++round)
        midi.push_back (busyMidi (defaultBlockSamples, round));

    // The host takes the block's events out of the buffer it passes: refill a reserved one.
    juce::MidiBuffer events;
    events.ensureSize (8192);

    const auto processRound = [&] (int round)
    {
        events.clear();
        events.addEvents (midi[static_cast<std::size_t> (round % 64)], 0, -1, 0);
        buffer.clear();
    };

    for (int round = 0; round < 8; ++round) // warm-up: first-block work of the host and the plug-in
    {
        processRound (round);
        host.processInto (buffer, events);
    }

    // Rewinds after the warm-up so that the measured run starts at the beginning of the timeline.
    host.transport().ppqPosition = 0.0;
    std::size_t allocations = 0;

    for (int round = 0; round < 400; ++round)
    {
        processRound (round);
        // Created after the refill and gone at the end of the iteration, so the count covers just
        // the processing call.
        const ScopedAllocationCount count;
        host.processInto (buffer, events);
        allocations += count.count();
    }

    EXPECT_EQ (allocations, 0u);
}
} // namespace quenova::test
