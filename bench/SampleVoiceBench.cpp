/*
 * Measures the cost of rendering one sample voice in each playback mode. A two-channel sine signal
 * is encoded as WAV in memory and decoded through SampleAsset, once for the whole program and
 * before the timed loop starts. Each run then triggers a voice on that shared asset and renders
 * block after block into one reused buffer, reporting the time per sample.
 */
#include "model/SampleVoice.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <cmath>
#include <memory>

namespace quenova
{
namespace
{
/** 10 s of 48 kHz stereo float, decoded once. */
std::shared_ptr<const SampleAsset> benchAsset()
{
    static const auto asset = []
    {
        constexpr int frames = 480000;
        juce::AudioBuffer<float> audio (2, frames);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < frames; ++i)
                audio.setSample (channel, i, 0.5f * std::sin (0.01f * static_cast<float> (i) * static_cast<float> (channel + 1)));

        juce::MemoryBlock bytes;
        juce::WavAudioFormat format;
        auto stream = std::make_unique<juce::MemoryOutputStream> (bytes, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 48000.0, 2, 32, {}, 0));
        // The writer owns the stream from here, so the unique_ptr must let go or the stream would
        // be deleted twice.
        stream.release();
        writer->writeFromAudioSampleBuffer (audio, 0, frames);
        // Destroying the writer completes the WAV header and deletes the stream, so it must happen
        // before the bytes are moved out.
        writer.reset();
        return SampleAsset::loadFromData (std::move (bytes), "bench", {}).asset;
    }();

    return asset;
}

/** One voice rendering 512-sample stereo blocks at +3 semitones (a fractional increment) with
    fades; the one-shot and gate notes are triggered again whenever they end.
*/
void BM_SampleVoiceRender (benchmark::State& state)
{
    const auto mode = static_cast<SamplePlaybackMode> (state.range (0));
    const auto asset = benchAsset();
    constexpr int blockSamples = 512;
    SampleVoice voice;
    voice.prepare (48000.0);
    juce::AudioBuffer<float> buffer (2, blockSamples);
    const auto isLoop = mode == SamplePlaybackMode::loopForward || mode == SamplePlaybackMode::loopPingPong;
    // At +3 semitones a voice advances about 1.189 frames per output sample, so 4800 frames last
    // about 4036 samples, roughly eight blocks.
    const auto lengthPercent = isLoop ? 1.0f : 100.0f;   // a loop of 0.1 s wraps often

    const auto trigger = [&]
    {
        voice.trigger (*asset, 10.0f, lengthPercent, 3, 0.8f, mode, 0.0, 0.0, -1.0, 5.0f, 5.0f);
    };

    trigger();

    for (auto _ : state)
    {
        if (! voice.isActive())
            trigger();

        buffer.clear();
        voice.render (*asset, buffer, 0, blockSamples, SampleVoice::noStopSample);
        benchmark::ClobberMemory();
    }

    state.SetItemsProcessed (static_cast<std::int64_t> (state.iterations()) * blockSamples);
    // The inverted rate is the time per sample: a block rendered in 5.12 µs shows as 10 ns.
    state.counters["per_sample"] = benchmark::Counter (static_cast<double> (blockSamples),
                                                       benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_SampleVoiceRender)
    ->ArgName ("mode")
    ->Arg (static_cast<int> (SamplePlaybackMode::oneShot))
    ->Arg (static_cast<int> (SamplePlaybackMode::gate))
    ->Arg (static_cast<int> (SamplePlaybackMode::loopForward))
    ->Arg (static_cast<int> (SamplePlaybackMode::loopPingPong));
} // namespace
} // namespace quenova
