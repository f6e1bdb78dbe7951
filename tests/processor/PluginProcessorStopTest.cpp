#include "processor/PluginProcessor.h"

#include "processor/ProcessorRig.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quenova
{
namespace
{
/** The test instrument in its variant that ignores controller 123: only a note-off ends a note. */
struct StopTestIgnoringAllNotesOff
{
    StopTestIgnoringAllNotesOff() { ::setenv ("QUENOVA_TEST_INSTRUMENT_VARIANT", "ignoresAllNotesOff", 1); }
    ~StopTestIgnoringAllNotesOff() { ::unsetenv ("QUENOVA_TEST_INSTRUMENT_VARIANT"); }
};

juce::AudioParameterBool* findStopTestPlayParameter (PluginProcessor& processor)
{
    for (auto* parameter : processor.getParameters())
        if (auto* withId = dynamic_cast<juce::AudioParameterBool*> (parameter); withId != nullptr && withId->paramID == "play")
            return withId;

    return nullptr;
}

/** Plays the test instrument on track 0, turns PLAY off so that the stop falls inside a block
    whose input starts a note before it, and checks the note ends at the stop. */
void checkStopEndsTheInputsNotes (RecorderMode recorder)
{
    constexpr double rateHz = 48000.0;
    constexpr int blockSamples = 512;
    constexpr std::int64_t barSamples = 96000;   // 4/4 at 120 BPM
    const StopTestIgnoringAllNotesOff variant;

    test::TestPlayHead playHead;
    PluginProcessor processor;
    processor.setPlayHead (&playHead);
    processor.prepareToPlay (rateHz, blockSamples);
    const auto channel = processor.getTrackMidiInputChannel (0);
    ASSERT_GE (channel, 1) << "the first track listens to one channel";
    ASSERT_TRUE (processor.loadPluginFromFileIfTopologyMatches (0, processor.getTrackLayoutRevision(),
                                                                juce::File (test::testInstrumentBundle())));
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return processor.hasHostedPlugin (0); }, 20000));
    auto* play = findStopTestPlayParameter (processor);
    ASSERT_NE (play, nullptr);
    processor.setRecorder (recorder, 0);

    const auto process = [&] (const juce::MidiBuffer& midi)
    {
        juce::AudioBuffer<float> buffer (2, blockSamples);
        buffer.clear();
        auto input = midi;
        processor.processBlock (buffer, input);
        playHead.advance (blockSamples, rateHz);
        return buffer;
    };

    // Playing, a few blocks before the bar line; PLAY goes off and waits for it.
    playHead.samples = barSamples - 4 * blockSamples - blockSamples / 2;
    playHead.ppq = static_cast<double> (playHead.samples) / 24000.0;
    process ({});
    play->setValueNotifyingHost (0.0f);

    while (playHead.samples + blockSamples <= barSamples)
        process ({});

    // The block the stop falls in: a note-on before the stop, none after.
    const auto stopOffset = static_cast<int> (barSamples - playHead.samples);
    ASSERT_GT (stopOffset, 1);
    juce::MidiBuffer noteBeforeStop;
    noteBeforeStop.addEvent (juce::MidiMessage::noteOn (channel, 64, 0.5f), stopOffset / 2);
    const auto stopBlock = process (noteBeforeStop);
    EXPECT_GT (stopBlock.getMagnitude (0, stopOffset / 2, stopOffset / 2), 0.1f) << "the note sounds until the stop";
    EXPECT_EQ (stopBlock.getSample (0, blockSamples - 1), 0.0f) << "and ends there";

    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (process ({}).getMagnitude (0, 0, blockSamples), 0.0f) << "stopped block " << i;

    processor.setPlayHead (nullptr);
    processor.releaseResources();
}
} // namespace

TEST (PluginProcessorStop, AStopInMidBlockEndsTheNotesTheInputStartedEarlierInThatBlock)
{
    checkStopEndsTheInputsNotes (RecorderMode::off);
}

TEST (PluginProcessorStop, AStopInMidBlockEndsTheNotesRecordedEarlierInThatBlock)
{
    checkStopEndsTheInputsNotes (RecorderMode::live);
}
} // namespace quenova
