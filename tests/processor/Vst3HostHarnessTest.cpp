/*
 * Runs the test instrument through the harness and checks note timing, transport motion,
 * parameters and state, the editor and direct bus processing. Each case builds its own harness and
 * asserts isLoaded() first, because the calls after it need a loaded plug-in. Sound is checked
 * through a single note-on and the first sample it makes audible.
 */
#include "support/Vst3HostHarness.h"

#include "support/FixtureBundles.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

// The harness is what the plug-in's host-level tests stand on: these cases prove it against the
// project's VST3 test instrument (a held note writes the "Level" parameter's value on every
// output channel) before it is trusted with the product.

namespace quenova::test
{
namespace
{
    constexpr double sampleRateHz = 48000.0;
    constexpr int maximumBlockSamples = 512;

    juce::MidiBuffer noteOnAt (int sample)
    {
        juce::MidiBuffer midi;
        // No note-off follows, so the note is held to the end of whatever is rendered.
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), sample);
        return midi;
    }

    // Looks at the first channel only. A silent buffer gives -1, which cannot pass for a sample
    // position.
    int firstNonSilentSample (const juce::AudioBuffer<float>& buffer)
    {
        for (int sample = 0; sample < buffer.getNumSamples(); ++sample)
            if (buffer.getSample (0, sample) != 0.0f)
                return sample;

        return -1;
    }
} // namespace

TEST (Vst3HostHarness, DeliversMidiAtItsSampleWhateverTheHostBlockSize)
{
    Vst3HostHarness host (testInstrumentBundle(), sampleRateHz, maximumBlockSamples);
    ASSERT_TRUE (host.isLoaded());

    // 2000 is larger than the prepared maximum of 512. With blocks of 37 the note falls at offset
    // 13 of the 34th block, since 33 x 37 = 1221.
    for (const int hostBlockSamples : { 1, 37, 512, 2000 })
    {
        SCOPED_TRACE (hostBlockSamples);
        // The note of the round before was not released, so each round recreates the instrument to
        // hear only its own.
        ASSERT_TRUE (host.recreate());
        const auto output = host.render (3000, hostBlockSamples, noteOnAt (1234));
        EXPECT_EQ (firstNonSilentSample (output), 1234);
        EXPECT_FLOAT_EQ (output.getSample (1, 2999), 0.5f);
    }
}

TEST (Vst3HostHarness, MovesItsTransportOnWhilePlayingAndWrapsAtTheLoopEnd)
{
    Vst3HostHarness host (testInstrumentBundle(), sampleRateHz, maximumBlockSamples);
    ASSERT_TRUE (host.isLoaded());

    HostTransport transport;
    transport.bpm = 120.0;
    transport.ppqPosition = 3.0;
    transport.looping = true;
    transport.loopStartPpq = 0.0;
    transport.loopEndPpq = 4.0;
    host.setTransport (transport);

    host.render (36000, 500); // 1.5 quarter notes at 120 BPM
    // 3.0 + 1.5 = 4.5 passes the loop end at 4.0 and wraps to 0.5, while the time in samples runs
    // on without wrapping.
    EXPECT_NEAR (host.transport().ppqPosition, 0.5, 1e-9);
    EXPECT_EQ (host.transport().timeInSamples, 36000);

    // Changed in place through the returned reference; the count must then stand still.
    host.transport().playing = false;
    host.render (1000, 500);
    EXPECT_EQ (host.transport().timeInSamples, 36000);

    HostTransport threeEight;
    threeEight.numerator = 3;
    threeEight.denominator = 8;
    threeEight.ppqPosition = 4.0;
    // Bars of 3/8 last 1.5 quarter notes, so 4.0 lies in the bar 3.0..4.5.
    EXPECT_DOUBLE_EQ (threeEight.lastBarStartPpq(), 3.0);
}

TEST (Vst3HostHarness, SetsParametersAndRestoresTheStateItSaved)
{
    Vst3HostHarness host (testInstrumentBundle(), sampleRateHz, maximumBlockSamples);
    ASSERT_TRUE (host.isLoaded());
    auto* level = host.findParameter ("Level");
    ASSERT_NE (level, nullptr);
    EXPECT_EQ (host.findParameter ("No Such Parameter"), nullptr);

    level->setValueNotifyingHost (0.25f);
    const auto saved = host.getState();
    // Moved away from the saved value, so that only a real restore can bring 0.25 back.
    level->setValueNotifyingHost (1.0f);
    host.setState (saved);
    EXPECT_NEAR (level->getValue(), 0.25f, 1e-6f);

    // The rendered level shows that the restored value reached the processing and not only the
    // parameter object.
    const auto output = host.render (1024, 256, noteOnAt (0));
    EXPECT_NEAR (output.getSample (0, 1000), 0.25f, 1e-6f);
}

TEST (Vst3HostHarness, OpensAndClosesTheEditorRepeatedly)
{
    Vst3HostHarness host (testInstrumentBundle(), sampleRateHz, maximumBlockSamples);
    ASSERT_TRUE (host.isLoaded());

    for (int round = 0; round < 3; ++round)
    {
        ASSERT_TRUE (host.openEditor());
        EXPECT_TRUE (host.isEditorOpen());
        // A block is processed while the editor is open, so that both are in use together.
        host.processBlock (256);
        host.closeEditor();
        EXPECT_FALSE (host.isEditorOpen());
    }
}

TEST (Vst3HostHarness, ProcessesEveryOutputBusDirectlyAfterReloadingThem)
{
    Vst3HostHarness host (testInstrumentBundle(), sampleRateHz, maximumBlockSamples);
    ASSERT_TRUE (host.isLoaded());
    EXPECT_EQ (host.getComponentOutputBusCount(), 1);

    ASSERT_EQ (host.reloadOutputBuses(), 1);
    host.processAllBuses (100, noteOnAt (0));
    // This block brings no MIDI: the note held from the block before sounds on at the default
    // level of 0.5.
    const auto buses = host.processAllBuses (100, {}, false);
    ASSERT_EQ (buses.size(), 1u);
    EXPECT_FLOAT_EQ (buses[0].getSample (0, 50), 0.5f);
    EXPECT_FLOAT_EQ (buses[0].getSample (1, 99), 0.5f);

    // Back to JUCE's own processing.
    host.prepare (sampleRateHz, maximumBlockSamples);
    EXPECT_EQ (host.processBlock (64).getNumChannels(), 2);
}
} // namespace quenova::test
