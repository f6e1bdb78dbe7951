#pragma once

#include "model/SampleAsset.h"
#include "model/StepVocabulary.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <cmath>
#include <cstdint>
#include <memory>

namespace quenova::bench
{
/** What every benchmark here plays at: 48 kHz, 120 BPM. */
constexpr double sampleRateHz = 48000.0;
constexpr double tempoBpm = 120.0;

/** 0.1 s of 48 kHz stereo float: a short one-shot that every "1/16" step retriggers. */
inline std::shared_ptr<const SampleAsset> shortSampleAsset()
{
    static const auto asset = []
    {
        constexpr int frames = 4800;
        juce::AudioBuffer<float> audio (2, frames);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < frames; ++i)
                audio.setSample (channel, i, 0.5f * std::sin (0.05f * static_cast<float> (i) * static_cast<float> (channel + 1)));

        juce::MemoryBlock bytes;
        juce::WavAudioFormat format;
        auto stream = std::make_unique<juce::MemoryOutputStream> (bytes, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), sampleRateHz, 2, 32, {}, 0));
        stream.release();
        writer->writeFromAudioSampleBuffer (audio, 0, frames);
        writer.reset();
        return SampleAsset::loadFromData (std::move (bytes), "bench", {}).asset;
    }();

    return asset;
}

/** A playing transport from the pattern origin, as the processor hands it to every track. */
inline TransportBlock playingTransport (int blockSamples)
{
    TransportBlock transport;
    transport.sampleRate = sampleRateHz;
    transport.bpm = tempoBpm;
    transport.numSamples = blockSamples;
    transport.positionValid = true;
    transport.playing = true;
    transport.restarted = true;
    transport.transportGeneration = 1;
    return transport;
}

/** Moves the transport to `samplesPlayed` and returns the host position that goes with it. */
inline juce::Optional<juce::AudioPlayHead::PositionInfo> advanceTransport (TransportBlock& transport,
                                                                           std::int64_t samplesPlayed)
{
    transport.ppqPosition = static_cast<double> (samplesPlayed) * transport.bpm / (60.0 * sampleRateHz);
    juce::AudioPlayHead::PositionInfo position;
    position.setTimeInSamples (samplesPlayed);
    position.setPpqPosition (transport.ppqPosition);
    position.setBpm (transport.bpm);
    position.setIsPlaying (true);
    return position;
}
} // namespace quenova::bench
