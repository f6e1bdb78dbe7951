#pragma once

#include "model/SampleTestFixtures.h"
#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorTestAccess.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace quenova::test
{
/** A host play head the test moves: it reports the transport it holds and advances it by each
    processed block at its tempo while playing.
*/
class TestPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! givesPosition)
            return {};

        PositionInfo info;
        info.setBpm (bpm);
        info.setPpqPosition (ppq);
        info.setIsPlaying (playing);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setTimeInSamples (samples);
        return info;
    }

    void advance (int numSamples, double sampleRateHz)
    {
        if (playing)
        {
            ppq += numSamples * bpm / (60.0 * sampleRateHz);
            samples += numSamples;
        }
    }

    bool givesPosition = true;
    bool playing = true;
    double bpm = 120.0;
    double ppq = 0.0;
    std::int64_t samples = 0;
};

/** A prepared processor with a host play head, and sample tracks that play a constant level from
    step 0 on: what a track contributes is its level times its gains.
    Threads: the test's thread plays the message thread and the audio thread in turn.
*/
struct ProcessorRig
{
    explicit ProcessorRig (int maximumBlockSamples = 512, double rateHz = 48000.0)
        : sampleRateHz (rateHz)
    {
        processor->setPlayHead (&playHead);
        processor->prepareToPlay (rateHz, maximumBlockSamples);
    }

    ~ProcessorRig() { processor->setPlayHead (nullptr); }

    /** A sample track on MAIN whose step 0 starts a second of `level` (mono). */
    std::shared_ptr<PluginProcessor::TrackRuntime> addLevelTrack (float level, int midiChannel = 0)
    {
        auto track = PluginProcessorTestAccess::appendTrack (*processor, true, midiChannel);
        const std::vector<float> values (static_cast<std::size_t> (sampleRateHz), level);
        const auto asset = makeAsset ({ values }, static_cast<std::uint32_t> (sampleRateHz));
        track->engine->setSampleAsset (asset, "level", {});
        track->engine->setStepEnabled (0, true);
        return track;
    }

    juce::AudioBuffer<float> process (int numSamples, juce::MidiBuffer midi = {}, int channels = 2)
    {
        juce::AudioBuffer<float> buffer (channels, numSamples);
        buffer.clear();
        processor->processBlock (buffer, midi);
        playHead.advance (numSamples, sampleRateHz);
        return buffer;
    }

    const double sampleRateHz;
    TestPlayHead playHead;
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
};
} // namespace quenova::test
