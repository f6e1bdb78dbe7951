/*
 * Runs a processor through prepare, one block and release, first with ordinary settings and then
 * with a zero rate and block size.
 */
#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quenova
{
namespace
{
// Starts from a cleared stereo buffer, so whatever the returned copy holds was written by
// processBlock, which works in place.
juce::AudioBuffer<float> processOneBlock (PluginProcessor& processor, int numSamples, juce::MidiBuffer midi = {})
{
    juce::AudioBuffer<float> buffer (2, numSamples);
    buffer.clear();
    processor.processBlock (buffer, midi);
    return buffer;
}
} // namespace

TEST (PluginProcessorLifecycle, AFreshProcessorPreparesAndProcessesSilence)
{
    auto processor = std::make_unique<PluginProcessor>();
    EXPECT_EQ (processor->getTrackCount(), 1);
    EXPECT_EQ (processor->getTrackMidiInputChannel (0), 1);

    processor->prepareToPlay (48000.0, 512);
    const auto buffer = processOneBlock (*processor, 512);

    for (int channel = 0; channel < 2; ++channel)
        EXPECT_EQ (buffer.getMagnitude (channel, 0, 512), 0.0f);

    processor->releaseResources();
}

TEST (PluginProcessorLifecycle, PreparingWithZeroRateAndBlockUsesFallbacks)
{
    PluginProcessor processor;
    // Zeros are replaced, not refused: the processor ends up prepared at 44100 Hz with a maximum
    // block of 1, so the 300-sample block below is far over the maximum.
    processor.prepareToPlay (0.0, 0);
    const auto configuration = processor.getProcessingConfiguration();
    EXPECT_EQ (configuration.sampleRate, 44100.0);
    EXPECT_EQ (configuration.maximumBlockSize, 1);
    EXPECT_TRUE (configuration.prepared);

    // Host blocks larger than the prepared maximum are cut into sub-blocks.
    processOneBlock (processor, 300);
}
} // namespace quenova
