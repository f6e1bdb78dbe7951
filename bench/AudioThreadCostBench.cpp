#include "BenchFixtures.h"
#include "engine/TrackEngine.h"
#include "support/ParameterDcInstrument.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

namespace quenova
{
namespace
{
using bench::sampleRateHz;
constexpr int costTrackCount = 32;
constexpr int costBlockSamples = 64;

enum Scenario
{
    busy,          // "1/16", every step on
    stepsOff,      // playing, no step on
    stopped,       // transport stopped
    filtersOn,     // busy, low cut 200 Hz and high cut 5 kHz settled
    gliding,       // busy, the low cut's target moves every block: it never settles
    instrument     // an instrument track whose child does nothing but write DC
};

/** ns_per_track: the time per block for one track. realtime_percent: the share of real time
    the 32 tracks take, 1 % being the goal.
*/
void addPerTrackCounters (benchmark::State& state)
{
    constexpr auto blockSeconds = costBlockSamples / sampleRateHz;
    const auto flags = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
    state.counters["ns_per_track"] = benchmark::Counter (static_cast<double> (costTrackCount) * 1.0e-9, flags);
    state.counters["realtime_percent"] = benchmark::Counter (blockSeconds / 100.0, flags);
}

/** The audio thread's own cost per track: 32 tracks at 48 kHz in 64-sample blocks, each with
    its own buffer as the processor calls them. ns_per_track is the time per block for one
    track; 417 ns is 1 % of real time for 32 tracks.
*/
void BM_AudioThreadCostPerTrack (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto scenario = static_cast<Scenario> (state.range (0));
    std::vector<std::unique_ptr<TrackEngine>> tracks;
    std::vector<juce::AudioBuffer<float>> outputs;

    for (int i = 0; i < costTrackCount; ++i)
    {
        auto engine = std::make_unique<TrackEngine> (nullptr, static_cast<std::uint64_t> (i + 1) * 0x9E3779B97F4A7C15ull,
                                                     nullptr, nullptr);

        if (scenario == instrument)
        {
            engine->getHostedRuntime().installChildPairForTesting (std::make_unique<test::ParameterDcInstrument> (1),
                                                                   std::make_unique<test::ParameterDcInstrument> (1),
                                                                   test::ParameterDcInstrument::describe());
        }
        else
        {
            engine->initialiseSampleTrack();
        }

        engine->prepare (sampleRateHz, costBlockSamples, 2);

        if (scenario != instrument)
            engine->setSampleAsset (bench::shortSampleAsset(), "bench", {});

        if (scenario != stepsOff)
            engine->setEnabledSteps (StepMask::full());

        tracks.push_back (std::move (engine));
        outputs.emplace_back (2, costBlockSamples);
    }

    const juce::MidiBuffer noMidi;
    TrackModulationValues modulation;
    TrackModulationValues otherModulation;

    if (scenario == filtersOn || scenario == gliding)
    {
        modulation.lowCut = 3.0f;    // about 160 Hz
        modulation.highCut = -3.0f;  // about 2.5 kHz
        otherModulation = modulation;
        otherModulation.lowCut = scenario == gliding ? 3.5f : 3.0f;
    }

    const std::array<float, 8> macros {};
    auto transport = bench::playingTransport (costBlockSamples);
    transport.playing = scenario != stopped;
    std::int64_t samplesPlayed = 0;
    std::int64_t blocks = 0;

    // A second of warm-up: filters settle, voices reach their steady pattern.
    const auto runBlock = [&]
    {
        const auto hostPosition = bench::advanceTransport (transport, samplesPlayed);
        const auto& values = (blocks % 2 == 0) ? modulation : otherModulation;

        // The processor calls its tracks inside its own denormal scope.
        const juce::ScopedNoDenormals noDenormals;

        for (size_t i = 0; i < tracks.size(); ++i)
            tracks[i]->process (outputs[i], noMidi, transport, hostPosition, 10000, values, macros);

        transport.restarted = false;
        samplesPlayed += costBlockSamples;
        ++blocks;
    };

    for (int i = 0; i < 750; ++i)
        runBlock();

    for (auto _ : state)
    {
        runBlock();
        benchmark::ClobberMemory();
    }

    addPerTrackCounters (state);
}
BENCHMARK (BM_AudioThreadCostPerTrack)
    ->ArgName ("scenario")
    ->Arg (busy)->Arg (stepsOff)->Arg (stopped)->Arg (filtersOn)->Arg (gliding)->Arg (instrument);

/** What a silent track is measured against: clearing the 32 buffers and nothing else. */
void BM_ClearTrackBuffers (benchmark::State& state)
{
    std::vector<juce::AudioBuffer<float>> outputs;

    for (int i = 0; i < costTrackCount; ++i)
        outputs.emplace_back (2, costBlockSamples);

    for (auto _ : state)
    {
        for (auto& output : outputs)
        {
            // As the processor hands a track its buffer: written to by the last block.
            output.setNotClear();
            output.clear();
        }

        benchmark::ClobberMemory();
    }

    addPerTrackCounters (state);
}
BENCHMARK (BM_ClearTrackBuffers);
} // namespace
} // namespace quenova
