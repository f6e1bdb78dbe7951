#include "BenchFixtures.h"
#include "engine/TrackEngine.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <cmath>
#include <memory>
#include <vector>

namespace quenova
{
namespace
{
using bench::sampleRateHz;

/** One host block of N sample tracks at 120 BPM, "1/16", all 32 steps on, each track with its
    own output buffer, as the processor calls them. realtime_share is the time spent per block
    for all tracks divided by the block's duration: 1 would use the whole real-time budget.
*/
void BM_TrackEngineSampleTracks (benchmark::State& state)
{
    const auto trackCount = static_cast<int> (state.range (0));
    const auto blockSamples = static_cast<int> (state.range (1));

    std::vector<std::unique_ptr<TrackEngine>> tracks;
    std::vector<juce::AudioBuffer<float>> outputs;

    for (int i = 0; i < trackCount; ++i)
    {
        auto engine = std::make_unique<TrackEngine> (nullptr, static_cast<std::uint64_t> (i + 1) * 0x9E3779B97F4A7C15ull,
                                                     nullptr, nullptr);
        engine->initialiseSampleTrack();
        engine->prepare (sampleRateHz, blockSamples, 2);
        engine->setSampleAsset (bench::shortSampleAsset(), "bench", {});
        engine->setEnabledSteps (StepMask::full());
        tracks.push_back (std::move (engine));
        outputs.emplace_back (2, blockSamples);
    }

    const juce::MidiBuffer noMidi;
    const TrackModulationValues modulation;
    const std::array<float, 8> macros {};
    auto transport = bench::playingTransport (blockSamples);
    std::int64_t samplesPlayed = 0;

    for (auto _ : state)
    {
        const auto hostPosition = bench::advanceTransport (transport, samplesPlayed);

        for (size_t i = 0; i < tracks.size(); ++i)
            tracks[i]->process (outputs[i], noMidi, transport, hostPosition, 10000, modulation, macros);

        benchmark::ClobberMemory();
        transport.restarted = false;
        samplesPlayed += blockSamples;
    }

    const auto blockSeconds = static_cast<double> (blockSamples) / sampleRateHz;
    state.counters["realtime_share"] = benchmark::Counter (blockSeconds, benchmark::Counter::kIsIterationInvariantRate
                                                                             | benchmark::Counter::kInvert);
}
BENCHMARK (BM_TrackEngineSampleTracks)
    ->ArgNames ({ "tracks", "block" })
    ->Args ({ 16, 64 })
    ->Args ({ 16, 512 })
    ->Args ({ 64, 64 })
    ->Args ({ 64, 512 });
} // namespace
} // namespace quenova
