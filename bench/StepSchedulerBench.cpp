/*
 * Times how long a set of step schedulers takes to process one host block while playback moves
 * forward. makeTracks derives the patterns from a fixed start value, so repeated runs measure the
 * same input. renderBlock keeps its tracks across iterations, advances the transport by one block
 * each time and renders the tracks in turn, so scheduler state carries over between blocks.
 */
#include "model/SplitMix64.h"
#include "model/StepScheduler.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace quenova
{
namespace
{
/** One track as the engine would hand it to the scheduler: a 256-step pattern in random order,
    about half the steps enabled, mixed gates and probabilities.
*/
struct BenchTrack
{
    StepScheduler scheduler;
    StepMask enabled;
    StepSettingsPlaybackSnapshot settings;
    PlaybackOrder order;
};

std::vector<BenchTrack> makeTracks (int count)
{
    std::vector<BenchTrack> tracks (static_cast<std::size_t> (count));
    std::uint64_t state = 0x5EEDull;

    for (auto& track : tracks)
    {
        track.order.mode = PlaybackMode::random;
        track.order.length = 256;
        track.order.seed = splitmix64 (state++);
        track.settings.trackLengthBasisPoints = 5000;
        track.settings.trackProbability = 80;

        for (int step = 0; step < 256; ++step)
        {
            // Separate bits of one draw decide the step: bit 0 enables it (half of them), bits 1
            // and 2 both clear give it its own length (a quarter), bits 4 and 5 both clear its own
            // note (a quarter).
            const auto bits = splitmix64 (state++);

            if ((bits & 1u) != 0)
                track.enabled.set (step);

            if ((bits & 6u) == 0)
            {
                track.settings.lengthOverrideMask.set (step);
                // 200% or 6.25%, in place of the track's 50%.
                track.settings.stepLengthBasisPoints[static_cast<std::size_t> (step)] = (bits & 8u) != 0 ? 20000 : 625;
                track.settings.stepLengthSyncs[static_cast<std::size_t> (step)] = freeSync;
            }

            if ((bits & 0x30u) == 0)
            {
                track.settings.noteOverrideMask.set (step);
                // Bits 8 and up choose a note from 36 to 83.
                track.settings.stepNotes[static_cast<std::size_t> (step)] = static_cast<std::uint8_t> (36 + (bits >> 8) % 48);
            }
        }
    }

    return tracks;
}

/** Arguments: tracks, block samples, step speed row (18 "1/16", 24 "1/64"). */
void renderBlock (benchmark::State& state)
{
    const auto trackCount = static_cast<int> (state.range (0));
    const auto blockSamples = static_cast<int> (state.range (1));
    const auto stepLength = stepSpeedTable[static_cast<std::size_t> (state.range (2))].quarterNotes;

    auto tracks = makeTracks (trackCount);
    TransportBlock block;
    block.sampleRate = 48000.0;
    block.bpm = 120.0;
    block.numSamples = blockSamples;
    block.positionValid = true;
    block.playing = true;

    // At 120 BPM, 512 samples are about 0.0213 quarter notes; a "1/16" step is 0.25, so most
    // blocks cross no step boundary.
    const auto blockQuarterNotes = blockSamples * block.bpm / (60.0 * block.sampleRate);
    long long blockIndex = 0;

    for (auto _ : state)
    {
        // Multiplying the block index, instead of adding to the last position, keeps rounding
        // errors from building up over many iterations.
        block.ppqPosition = static_cast<double> (blockIndex++) * blockQuarterNotes;

        for (auto& track : tracks)
        {
            track.scheduler.render (block, stepLength, track.enabled, track.settings, track.order,
                                    NotePlaybackMode::retrig, 0, false);
            benchmark::DoNotOptimize (track.scheduler.getEventBuffer().count);
        }
    }

    state.SetLabel (std::string (stepSpeedTable[static_cast<std::size_t> (state.range (2))].label));
    // Time per render call: 16 tracks in 3.2 µs show as 200 ns.
    state.counters["perCall"] = benchmark::Counter (static_cast<double> (trackCount),
                                                    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK (renderBlock)
    ->ArgNames ({ "tracks", "samples", "speed" })
    ->ArgsProduct ({ { 1, 16, 64 }, { 64, 512 }, { 18, 24 } });
} // namespace
} // namespace quenova
