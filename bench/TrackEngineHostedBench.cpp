#include "BenchFixtures.h"
#include "engine/TrackEngine.h"
#include "engine/TrackEngineTestAccess.h"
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
constexpr int lockedParameterCount = 8;
constexpr int stepSamples = 6000;   // "1/16" at 120 BPM

/** 16 instrument tracks, each with an in-process child, at 120 BPM, "1/16", all 32 steps on;
    with locks, each track has 8 locked parameters whose values change on every step, played
    with the 10 ms click guard. realtime_share is the time per block for all tracks divided by
    the block's duration. The cost of one lock transition is the time per block over the same
    tracks without locks divided by lock_transitions_per_block (8 parameter changes per step
    boundary and track).
*/
void BM_TrackEngineHostedTracks (benchmark::State& state)
{
    // Installing a child takes the message manager; it lives as long as the tracks.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto withLocks = state.range (0) != 0;
    const auto blockSamples = static_cast<int> (state.range (1));
    constexpr int trackCount = 16;

    std::vector<std::unique_ptr<TrackEngine>> tracks;
    std::vector<juce::AudioBuffer<float>> outputs;

    for (int i = 0; i < trackCount; ++i)
    {
        auto engine = std::make_unique<TrackEngine> (nullptr, static_cast<std::uint64_t> (i + 1) * 0x9E3779B97F4A7C15ull,
                                                     nullptr, nullptr);
        engine->getHostedRuntime().installChildPairForTesting (std::make_unique<test::ParameterDcInstrument> (lockedParameterCount),
                                                               std::make_unique<test::ParameterDcInstrument> (lockedParameterCount),
                                                               test::ParameterDcInstrument::describe());
        engine->prepare (sampleRateHz, blockSamples, 2);
        engine->setEnabledSteps (StepMask::full());

        if (withLocks)
        {
            TrackEngineTestAccess::bindHostedParameters (*engine);
            std::vector<TrackEngineTestAccess::LockedParameter> parameters;

            for (int p = 0; p < lockedParameterCount; ++p)
            {
                TrackEngineTestAccess::LockedParameter parameter { "p" + juce::String (p), p, 0.5f, {} };

                for (int step = 0; step < 32; ++step)
                    parameter.locks.emplace_back (step, static_cast<float> ((step * 7 + p * 3) % 32 + 1) / 33.0f);

                parameters.push_back (std::move (parameter));
            }

            TrackEngineTestAccess::lockParameters (*engine, parameters);
        }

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
    state.counters["lock_transitions_per_block"] = withLocks ? trackCount * lockedParameterCount
                                                                   * static_cast<double> (blockSamples) / stepSamples
                                                             : 0.0;
}
BENCHMARK (BM_TrackEngineHostedTracks)
    ->ArgNames ({ "locks", "block" })
    ->Args ({ 0, 64 })
    ->Args ({ 1, 64 })
    ->Args ({ 0, 512 })
    ->Args ({ 1, 512 });
} // namespace
} // namespace quenova
