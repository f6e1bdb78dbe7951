/*
 * Times the building blocks that pass values from a publisher to a reader: pinning and publishing
 * on the triple buffer and the step-settings ring, and advancing the display delay. Each benchmark
 * runs on one thread, so the figures are uncontended costs.
 */
#include "engine/DisplayDelay.h"
#include "engine/StepSettingsRing.h"
#include "engine/TripleBufferedSnapshot.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>

namespace quenova
{
namespace
{
/** The shape of the sample playback snapshot: an owning pointer and a serial. */
struct SampleLike
{
    std::shared_ptr<const int> asset;
    std::uint64_t serial = 0;
};

void BM_TripleBufferPinAndRead (benchmark::State& state)
{
    TripleBufferedSnapshot<SampleLike> buffer;
    buffer.publishValue ({ std::make_shared<const int> (1), 1 });

    for (auto _ : state)
    {
        // The pin ends with the iteration, so its release is timed along with taking it.
        const TripleBufferedSnapshot<SampleLike>::Pin pin (buffer);
        benchmark::DoNotOptimize (pin.value().serial);
    }
}
BENCHMARK (BM_TripleBufferPinAndRead);

void BM_TripleBufferPublishAndReclaim (benchmark::State& state)
{
    TripleBufferedSnapshot<SampleLike> buffer;
    // Shared by all publications, so an iteration pays for reference counting and not for an
    // allocation.
    const auto asset = std::make_shared<const int> (1);
    std::uint64_t serial = 0;

    for (auto _ : state)
    {
        buffer.publishValue ({ asset, ++serial });
        // Drops the asset reference held by a value handed back for reclaiming; the local pointer
        // keeps the asset itself alive.
        buffer.reclaim ([] (SampleLike& value) { value.asset.reset(); });
    }
}
BENCHMARK (BM_TripleBufferPublishAndReclaim);

void BM_StepSettingsRingPinAndRead (benchmark::State& state)
{
    StepSettingsRing ring;

    for (auto _ : state)
    {
        const StepSettingsRing::Pin pin (ring);
        benchmark::DoNotOptimize (pin.value().trackNote);
    }
}
BENCHMARK (BM_StepSettingsRingPinAndRead);

/** One full snapshot copy and one store, as every step-settings edit pays. */
void BM_StepSettingsRingPublish (benchmark::State& state)
{
    StepSettingsRing ring;
    StepSettingsPlaybackSnapshot snapshot;
    snapshot.enabledSteps = StepMask::full();

    for (auto _ : state)
    {
        // The order matters: a slot is filled while free and only then published, so a reader
        // can't pin a half-written snapshot.
        const auto slot = ring.findFreeSlot();
        ring.writable (slot) = snapshot;
        ring.publish (slot);
        benchmark::ClobberMemory();
    }
}
BENCHMARK (BM_StepSettingsRingPublish);

void BM_DisplayDelayAdvance (benchmark::State& state)
{
    DisplayDelay<std::uint64_t> delay;
    const auto latencySamples = static_cast<int> (state.range (0));
    std::uint64_t block = 0;

    for (auto _ : state)
        benchmark::DoNotOptimize (delay.advance (++block, 64, latencySamples));
}
// 300 is not a multiple of the 64 passed to advance (4 * 64 = 256, 44 over), while 4096 is exactly
// 64 * 64.
BENCHMARK (BM_DisplayDelayAdvance)->Arg (300)->Arg (4096);
} // namespace
} // namespace quenova
