/*
 * Times a sample voice and a set of tone stages, one 64-sample stereo block per iteration. Both
 * benchmarks are templates over the class under test, so the current class and its reference
 * counterpart receive exactly the same calls. The benchmark argument selects an enum case; setup
 * happens before the timed loop, and the result is reported as nanoseconds per block.
 */
#include "BenchFixtures.h"
#include "engine/ToneStages.h"
#include "model/SampleVoice.h"
#include "reference/SampleVoiceReference.h"
#include "reference/ToneStagesReference.h"

#include <benchmark/benchmark.h>

namespace quenova
{
namespace
{
/*  Each benchmark runs today's code and the per-sample form it replaced (kept in tests/reference
    for the equivalence tests), in the same binary and run: compare the two rows of each pair.
*/
constexpr int componentsBlockSamples = 64;

// The enumerator values are the benchmark arguments: DenseRange (0, 3) below is cast straight to
// this type, so a new case also needs a wider range on both registrations.
enum VoiceCase { oneShotBusy, loopWithFades, pingPong, idle };

template <typename Voice>
void BM_SampleVoiceBlock (benchmark::State& state)
{
    const auto which = static_cast<VoiceCase> (state.range (0));
    const auto asset = bench::shortSampleAsset();
    Voice voice;
    voice.prepare (bench::sampleRateHz);
    juce::AudioBuffer<float> buffer (2, componentsBlockSamples);

    const auto trigger = [&]
    {
        switch (which)
        {
            case oneShotBusy:   voice.trigger (*asset, 0.0f, 100.0f, 3, 0.8f, SamplePlaybackMode::oneShot, 0.0, 0.0, -1.0, 0.0f, 0.0f); break;
            case loopWithFades: voice.trigger (*asset, 10.0f, 20.0f, 3, 0.8f, SamplePlaybackMode::loopForward, 0.0, 0.0, -1.0, 5.0f, 5.0f); break;
            case pingPong:      voice.trigger (*asset, 10.0f, 20.0f, 3, 0.8f, SamplePlaybackMode::loopPingPong, 0.0, 0.0, -1.0, 0.0f, 0.0f); break;
            case idle:          break;
        }
    };

    trigger();

    for (auto _ : state)
    {
        // A voice that has run out is started again, so the busy cases keep timing a sounding
        // voice. The idle case is left untriggered throughout.
        if (which != idle && ! voice.isActive())
            trigger();

        buffer.clear();
        voice.render (*asset, buffer, 0, componentsBlockSamples, Voice::noStopSample);
        benchmark::ClobberMemory();
    }

    // The rate is 1e-9 times iterations over elapsed time, then inverted: 1000 iterations in 50
    // microseconds give 0.02, reported as 50 ns.
    state.counters["ns_per_block"] = benchmark::Counter (1.0e-9, benchmark::Counter::kIsIterationInvariantRate
                                                                      | benchmark::Counter::kInvert);
}
BENCHMARK_TEMPLATE (BM_SampleVoiceBlock, SampleVoice)->ArgName ("case")->DenseRange (0, 3);
BENCHMARK_TEMPLATE (BM_SampleVoiceBlock, reference::SampleVoiceReference)->ArgName ("case")->DenseRange (0, 3);

enum ToneCase { bypassed, settled, glidingCutoff };

template <typename Stages>
void BM_ToneStagesBlock (benchmark::State& state)
{
    const auto which = static_cast<ToneCase> (state.range (0));
    Stages stages;
    stages.reset (bench::sampleRateHz);
    StepSettingsPlaybackSnapshot snapshot;

    if (which != bypassed)
    {
        snapshot.trackLowCutHz = 160;
        snapshot.trackHighCutHz = 2500;
    }

    const PlaybackOrder order;
    const auto transport = bench::playingTransport (componentsBlockSamples);
    juce::AudioBuffer<float> buffer (2, componentsBlockSamples);
    // The fixed seed gives both classes identical noise, between -0.5 and 0.5.
    juce::Random random (1);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < componentsBlockSamples; ++i)
            buffer.setSample (c, i, random.nextFloat() - 0.5f);

    const auto input = buffer;
    std::int64_t block = 0;

    // 750 blocks of 64 samples are 48000 samples, one second at 48 kHz, so start-up transients
    // stay out of the timing.
    for (int i = 0; i < 750; ++i)
        stages.apply (buffer, transport, 24000.0, 0.25, order, StepMask(), snapshot, false, 0);

    for (auto _ : state)
    {
        // Gliding: the low cut's target moves every block, so it never settles.
        if (which == glidingCutoff)
            snapshot.trackLowCutHz = (++block % 2 == 0) ? 160 : 220;

        // Restores the same noise each time; otherwise every block would filter the previous
        // block's output. Passing true avoids reallocating inside the timed loop.
        buffer.makeCopyOf (input, true);
        stages.apply (buffer, transport, 24000.0, 0.25, order, StepMask(), snapshot, false, 0);
        benchmark::ClobberMemory();
    }

    state.counters["ns_per_block"] = benchmark::Counter (1.0e-9, benchmark::Counter::kIsIterationInvariantRate
                                                                      | benchmark::Counter::kInvert);
}
BENCHMARK_TEMPLATE (BM_ToneStagesBlock, ToneStages)->ArgName ("case")->DenseRange (0, 2);
BENCHMARK_TEMPLATE (BM_ToneStagesBlock, reference::ToneStagesReference)->ArgName ("case")->DenseRange (0, 2);
} // namespace
} // namespace quenova
