#include "BenchFixtures.h"
#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorTestAccess.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace quenova
{
namespace
{
using bench::sampleRateHz;

class RunningPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (120.0);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setPpqPosition (static_cast<double> (samples) * 120.0 / (60.0 * sampleRateHz));
        info.setTimeInSamples (samples);
        info.setIsPlaying (true);
        return info;
    }

    std::int64_t samples = 0;
};

void prepareSampleEngine (TrackEngine& engine, int blockSamples)
{
    engine.initialiseSampleTrack();
    engine.prepare (sampleRateHz, blockSamples, 2);
    engine.setSampleAsset (bench::shortSampleAsset(), "bench", {});
    engine.setEnabledSteps (StepMask::full());
}

/** One host block of processBlock with N sample tracks at 120 BPM ("1/16", all steps on, each
    track on MAIN with its own pan, one MIDI note per block).

    realtime_share: the time of one processBlock divided by the block's duration.
    overhead_ratio: the processor's own work (transport, MIDI routing, gains, mixing, heard steps)
    as a ratio to the summed TrackEngine::process time of the same blocks, measured on a second
    set of identical engines given the same transport in the same iteration:
    (processBlock - engines alone) / engines alone.
*/
void BM_ProcessBlockSampleTracks (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;   // the processor's timers need a message manager
    const auto trackCount = static_cast<int> (state.range (0));
    const auto blockSamples = static_cast<int> (state.range (1));

    RunningPlayHead playHead;
    auto processor = std::make_unique<PluginProcessor>();
    processor->setPlayHead (&playHead);
    processor->prepareToPlay (sampleRateHz, blockSamples);

    std::vector<std::unique_ptr<TrackEngine>> engines;
    std::vector<juce::AudioBuffer<float>> outputs;

    for (int i = 0; i < trackCount; ++i)
    {
        auto track = PluginProcessorTestAccess::appendTrack (*processor, true, 1 + i % 16);
        prepareSampleEngine (*track->engine, blockSamples);
        track->pan.store (-100 + (200 * i) / std::max (1, trackCount - 1));

        engines.push_back (std::make_unique<TrackEngine> (nullptr, static_cast<std::uint64_t> (i + 1) * 0x9E3779B97F4A7C15ull,
                                                          nullptr, nullptr));
        prepareSampleEngine (*engines.back(), blockSamples);
        outputs.emplace_back (2, blockSamples);
    }

    juce::AudioBuffer<float> buffer (2, blockSamples);
    juce::MidiBuffer midi;
    midi.ensureSize (1024);
    const juce::MidiBuffer noMidi;
    const TrackModulationValues modulation;
    const std::array<float, 8> macros {};
    auto transport = bench::playingTransport (blockSamples);

    double processorSeconds = 0.0, engineSeconds = 0.0;

    for (auto _ : state)
    {
        const std::uint8_t note[] { 0x90, static_cast<std::uint8_t> (playHead.samples % 128), 100 };
        midi.clear();
        midi.addEvent (note, 3, 0);

        const auto hostPosition = bench::advanceTransport (transport, playHead.samples);

        const auto runProcessor = [&]
        {
            const auto start = std::chrono::steady_clock::now();
            processor->processBlock (buffer, midi);
            return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        };

        const auto runEngines = [&]
        {
            const auto start = std::chrono::steady_clock::now();

            for (std::size_t i = 0; i < engines.size(); ++i)
                engines[i]->process (outputs[i], noMidi, transport, hostPosition, 10000, modulation, macros);

            return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        };

        // Alternate the order, so neither side always finds the caches warmed by the other.
        const auto processorFirst = (playHead.samples / blockSamples) % 2 == 0;
        const auto processorTime = processorFirst ? runProcessor() : 0.0;
        engineSeconds += runEngines();
        const auto processorTimeAfter = processorFirst ? processorTime : runProcessor();
        benchmark::ClobberMemory();

        processorSeconds += processorTimeAfter;
        state.SetIterationTime (processorTimeAfter);

        transport.restarted = false;
        playHead.samples += blockSamples;
    }

    const auto blockSeconds = static_cast<double> (blockSamples) / sampleRateHz;
    const auto iterations = static_cast<double> (std::max<benchmark::IterationCount> (1, state.iterations()));
    state.counters["realtime_share"] = processorSeconds / iterations / blockSeconds;
    state.counters["overhead_ratio"] = engineSeconds > 0.0 ? (processorSeconds - engineSeconds) / engineSeconds : 0.0;
    processor->setPlayHead (nullptr);
}
BENCHMARK (BM_ProcessBlockSampleTracks)
    ->ArgNames ({ "tracks", "block" })
    ->Args ({ 16, 64 })
    ->Args ({ 16, 512 })
    ->Args ({ 64, 64 })
    ->Args ({ 64, 512 })
    ->UseManualTime();
} // namespace
} // namespace quenova
