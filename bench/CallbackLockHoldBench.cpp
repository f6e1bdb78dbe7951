#include "engine/TrackEngine.h"
#include "engine/TrackEngineTestAccess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

// How long a pattern edit keeps the audio callback waiting. A paste of a whole 256-step payload
// with every override, onto a track whose 8 hosted parameters are locked on every step, and a
// pattern shift of such a track, each take the callback lock around their final publication.
// Target (Release): every hold under 0.2 ms (a 64-sample block at 48 kHz lasts 1.33 ms).
// hold_max_us and hold_p50_us are the holds a spinning stand-in for the audio thread saw.

namespace quenova
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr int holdBenchParameterCount = 8;

/** Spins on the lock as an audio callback would, and records how long each hold kept it out. */
class CallbackHoldProbe
{
public:
    explicit CallbackHoldProbe (const juce::CriticalSection& lockToWatch) : lock (lockToWatch)
    {
        holds.reserve (1 << 16);
        thread = std::thread ([this] { run(); });
    }

    ~CallbackHoldProbe()
    {
        running.store (false);

        if (thread.joinable())
            thread.join();
    }

    /** Stops the probe and reports its holds; call once, from the benchmark's thread. */
    void report (benchmark::State& state)
    {
        running.store (false);

        if (thread.joinable())
            thread.join();

        std::sort (holds.begin(), holds.end());
        state.counters["holds"] = static_cast<double> (holds.size());
        state.counters["hold_max_us"] = holds.empty() ? 0.0 : holds.back();
        state.counters["hold_p50_us"] = holds.empty() ? 0.0 : holds[holds.size() / 2];
    }

private:
    void run()
    {
        while (running.load (std::memory_order_relaxed))
        {
            if (lock.tryEnter())
            {
                lock.exit();
                continue;
            }

            const auto start = Clock::now();

            while (! lock.tryEnter())
                if (! running.load (std::memory_order_relaxed))
                    return;

            const auto held = std::chrono::duration<double, std::micro> (Clock::now() - start).count();
            lock.exit();

            if (holds.size() < holds.capacity())
                holds.push_back (held);
        }
    }

    const juce::CriticalSection& lock;
    std::atomic<bool> running { true };
    std::vector<double> holds;
    std::thread thread;
};

/** An instrument track with every step on, overridden and locked; values vary with the seed. */
std::unique_ptr<TrackEngine> makeBusyInstrumentTrack (int seed)
{
    auto engine = std::make_unique<TrackEngine> (nullptr, static_cast<std::uint64_t> (seed + 1), nullptr, nullptr);
    std::vector<TrackEngineTestAccess::LockedParameter> parameters;

    for (int p = 0; p < holdBenchParameterCount; ++p)
    {
        TrackEngineTestAccess::LockedParameter parameter { "p" + juce::String (p), p, 0.5f, {} };

        for (int step = 0; step < StepMask::stepCount; ++step)
            parameter.locks.emplace_back (step, static_cast<float> ((step * 7 + p * 3 + seed) % 32 + 1) / 33.0f);

        parameters.push_back (std::move (parameter));
    }

    TrackEngineTestAccess::lockParameters (*engine, parameters);
    engine->prepare (48000.0, 64, 2);
    engine->setPatternLength (StepMask::stepCount);
    engine->setEnabledSteps (StepMask::full());

    for (int step = 0; step < StepMask::stepCount; ++step)
    {
        const auto value = step + seed;
        engine->setStepMidiNoteOverride (step, 30 + value % 60);
        engine->setStepVelocityOverride (step, 1 + value % 120);
        engine->setStepProbabilityOverride (step, value % 100);
        engine->setStepLengthOverrideMillionths (step, 1000 + value * 3000);
        engine->setStepToneOverride (StepToneKind::lowCut, step, 20 + value);
        engine->setStepToneOverride (StepToneKind::highCut, step, 20000 - value);
    }

    return engine;
}

void BM_CallbackHoldOfFullPaste (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const juce::CriticalSection callbackLock;
    const auto first = makeBusyInstrumentTrack (0)->copyTrackPayload (1);
    const auto second = makeBusyInstrumentTrack (1)->copyTrackPayload (1);
    auto destination = makeBusyInstrumentTrack (2);

    if (! first || ! second)
    {
        state.SkipWithError ("no payload");
        return;
    }

    CallbackHoldProbe probe (callbackLock);
    auto useFirst = true;

    for (auto _ : state)
    {
        // Alternating payloads, so every paste changes the whole track.
        benchmark::DoNotOptimize (destination->pasteTrackPayload (useFirst ? *first : *second, callbackLock, false));
        useFirst = ! useFirst;
    }

    probe.report (state);
}
BENCHMARK (BM_CallbackHoldOfFullPaste)->Unit (benchmark::kMicrosecond);

void BM_CallbackHoldOfPatternShift (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const juce::CriticalSection callbackLock;
    auto engine = makeBusyInstrumentTrack (3);
    CallbackHoldProbe probe (callbackLock);
    auto left = true;

    for (auto _ : state)
    {
        bool changed = false;
        benchmark::DoNotOptimize (engine->shiftPattern (left ? PatternShiftDirection::left : PatternShiftDirection::right,
                                                        callbackLock, &changed));
        left = ! left;
    }

    probe.report (state);
}
BENCHMARK (BM_CallbackHoldOfPatternShift)->Unit (benchmark::kMicrosecond);
} // namespace
} // namespace quenova
