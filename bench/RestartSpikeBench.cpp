#include "BenchFixtures.h"
#include "engine/HeldParameterTarget.h"
#include "engine/TrackEngine.h"
#include "engine/TrackEngineTestAccess.h"
#include "model/PlaybackOrderShuffleCache.h"
#include "reference/HeldParameterTargetReference.h"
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
constexpr int spikeTrackCount = 32;
constexpr int spikeBlockSamples = 64;
constexpr int patternLength = 256;
constexpr double stepQuarterNotes = 0.25;   // "1/16"

enum TrackKind
{
    sampleTracks,
    instrumentTracks   // a child with one parameter locked on the track's steps
};

/** The few steps a track plays: sparse, so the search for the step in force at a restart has
    to look far back through the shuffled passes.
*/
StepMask sparseSteps (int track)
{
    StepMask steps;
    steps.set ((track * 37) % patternLength);
    steps.set ((track * 91 + 11) % patternLength);
    return steps;
}

std::uint64_t trackSeed (int track)
{
    return static_cast<std::uint64_t> (track + 1) * 0x9E3779B97F4A7C15ull;
}

/** Where the n-th restart lands: spread over many passes of the pattern, always on a block. */
double restartQuarterNotes (std::int64_t n)
{
    const auto step = (n * 7919) % (patternLength * 40);
    return static_cast<double> (step) * stepQuarterNotes + 0.0625 * static_cast<double> (n % 3);
}

/** 32 tracks playing a 256-step pattern in random order, in 64-sample blocks at 48 kHz: each
    iteration is an ordinary block (restart 0) or a block on which the transport restarted at
    another place (restart 1). ns_per_track is the time per block for one track.
*/
void BM_RandomOrderTracksBlock (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto kind = static_cast<TrackKind> (state.range (0));
    const auto restarting = state.range (1) != 0;
    const juce::CriticalSection callerLock;
    std::vector<std::unique_ptr<TrackEngine>> tracks;
    std::vector<juce::AudioBuffer<float>> outputs;

    for (int i = 0; i < spikeTrackCount; ++i)
    {
        auto engine = std::make_unique<TrackEngine> (nullptr, trackSeed (i), nullptr, nullptr);

        if (kind == sampleTracks)
            engine->initialiseSampleTrack();

        engine->prepare (sampleRateHz, spikeBlockSamples, 2);
        engine->setPatternLength (patternLength);
        engine->setPlaybackMode (PlaybackMode::random, callerLock);
        engine->setEnabledSteps (sparseSteps (i));

        if (kind == sampleTracks)
        {
            engine->setSampleAsset (bench::shortSampleAsset(), "bench", {});
        }
        else
        {
            TrackEngineTestAccess::LockedParameter parameter { "p0", 0, 0.5f, {} };

            for (int step = 0; step < patternLength; ++step)
                if (sparseSteps (i).test (step))
                    parameter.locks.emplace_back (step, 0.25f + 0.001f * static_cast<float> (step));

            TrackEngineTestAccess::lockParameters (*engine, { parameter });
        }

        tracks.push_back (std::move (engine));
        outputs.emplace_back (2, spikeBlockSamples);
    }

    const juce::MidiBuffer noMidi;
    const TrackModulationValues modulation;
    const std::array<float, 8> macros {};
    auto transport = bench::playingTransport (spikeBlockSamples);
    std::int64_t samplesPlayed = 0;
    std::int64_t restarts = 0;

    const auto runBlock = [&] (bool restart)
    {
        if (restart)
        {
            transport.restarted = true;
            samplesPlayed = static_cast<std::int64_t> (restartQuarterNotes (restarts++) * 60.0 * sampleRateHz / transport.bpm);
        }

        const auto hostPosition = bench::advanceTransport (transport, samplesPlayed);

        for (size_t i = 0; i < tracks.size(); ++i)
            tracks[i]->process (outputs[i], noMidi, transport, hostPosition, 10000, modulation, macros);

        transport.restarted = false;
        samplesPlayed += spikeBlockSamples;
    };

    for (int i = 0; i < 200; ++i)
        runBlock (false);

    for (auto _ : state)
    {
        runBlock (restarting);
        benchmark::ClobberMemory();
    }

    state.counters["ns_per_track"] = benchmark::Counter (static_cast<double> (spikeTrackCount) * 1.0e-9,
                                                         benchmark::Counter::kIsIterationInvariantRate
                                                             | benchmark::Counter::kInvert);
}
BENCHMARK (BM_RandomOrderTracksBlock)
    ->ArgNames ({ "instrument", "restart" })
    ->Args ({ sampleTracks, 0 })->Args ({ sampleTracks, 1 })
    ->Args ({ instrumentTracks, 0 })->Args ({ instrumentTracks, 1 });

/** The held-step search a sample track makes at a restart, for the same 32 orders, steps and
    restart places as above: path 0 is the old step-by-step walk (kept as the tests' reference),
    path 1 the search on its own, path 2 the search as a track makes it, after the playhead's
    look-up has kept the current pass's shuffle. ns_per_track is one search (path 2: with that
    look-up); the old restart block is the new one plus the difference.
*/
void BM_HeldTargetAtRestart (benchmark::State& state)
{
    const auto path = state.range (0);
    std::vector<PlaybackOrder> orders (spikeTrackCount);
    std::vector<PlaybackOrderShuffleCache> shuffles (spikeTrackCount);

    for (int i = 0; i < spikeTrackCount; ++i)
    {
        orders[static_cast<size_t> (i)].mode = PlaybackMode::random;
        orders[static_cast<size_t> (i)].length = patternLength;
        orders[static_cast<size_t> (i)].seed = trackSeed (i);
    }

    std::int64_t restarts = 0;

    for (auto _ : state)
    {
        const auto absoluteStep = static_cast<std::int64_t> (restartQuarterNotes (restarts++) / stepQuarterNotes);
        int sum = 0;

        for (int i = 0; i < spikeTrackCount; ++i)
        {
            const auto& order = orders[static_cast<size_t> (i)];

            if (path == 0)
            {
                sum += reference::resolveHeldParameterTargetReference (absoluteStep, sparseSteps (i), order, -1);
            }
            else if (path == 1)
            {
                sum += resolveHeldParameterTarget (absoluteStep, sparseSteps (i), order, -1);
            }
            else
            {
                auto& kept = shuffles[static_cast<size_t> (i)];
                sum += order.sourceStepForAbsoluteStep (absoluteStep, &kept);
                sum += resolveHeldParameterTarget (absoluteStep, sparseSteps (i), order, -1, &kept);
            }
        }

        benchmark::DoNotOptimize (sum);
    }

    state.counters["ns_per_track"] = benchmark::Counter (static_cast<double> (spikeTrackCount) * 1.0e-9,
                                                         benchmark::Counter::kIsIterationInvariantRate
                                                             | benchmark::Counter::kInvert);
}
BENCHMARK (BM_HeldTargetAtRestart)->ArgName ("path")->Arg (0)->Arg (1)->Arg (2);
} // namespace
} // namespace quenova
