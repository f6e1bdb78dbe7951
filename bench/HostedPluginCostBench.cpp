#include "processor/PluginProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

// The plug-in's audio-thread cost as a host sees it: the built VST3 bundle loaded through JUCE's
// VST3 hosting, a saved state with N sample tracks restored into it, and every block processed on
// an audio thread of its own (the benchmark's main thread stays the message thread). Each track
// plays one 0.1 s stereo 24-bit sample with fades on every "1/16" step at 120 BPM and 48 kHz.
//
// Counters, from the per-block times of the audio thread:
//   realtime_percent  median block time as a share of the block's duration
//   p99_percent       the 99th percentile block as that share
//   floor_ratio       median block time over that of a plain interpolating stereo player playing
//                     the same tracks busy (in every scenario) at the same block size, timed on
//                     the same thread right after the plug-in's blocks
//   restart_ratio     (host jumps only) median block that starts after a jump over median other block
//   restart_sounding_ratio
//                     (host jumps only) the same over the median of the other blocks that sound:
//                     after a jump into a step the tracks stay silent until the next step, while
//                     the restart block still fades out the voices the jump cut
//
// BM_HostOnly measures a do-nothing plug-in with the same host parameters (the host's own loop
// over the parameters' change flags, every block): the part of every figure here that is the
// host's. Pin the process when measuring (taskset -c 3).

namespace quenova
{
namespace
{
constexpr double hostedRateHz = 48000.0;
constexpr double hostedTempoBpm = 120.0;
constexpr int hostedStepSamples = 6000;   // "1/16" at 120 BPM and 48 kHz
constexpr int hostedSampleFrames = 4800;  // 0.1 s
constexpr int hostedJumpEveryBlocks = 64;

enum HostedScenario
{
    hostedBusy,       // every step on, playing
    hostedStopped,    // every step on, transport stopped
    hostedStepsOff,   // playing, no step on
    hostedJumps       // random order over 256 steps, all on; the host jumps every 64 blocks
};

juce::File bundleBesideBench (const char* pathFromProgramFolder)
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory()
        .getChildFile (pathFromProgramFolder);
}

/** The sample every track plays, decoded, for the plain player. */
const juce::AudioBuffer<float>& hostedSampleAudio()
{
    static const auto audio = []
    {
        juce::AudioBuffer<float> buffer (2, hostedSampleFrames);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < hostedSampleFrames; ++i)
                buffer.setSample (channel, i, 0.5f * std::sin (0.05f * static_cast<float> (i) * static_cast<float> (channel + 1)));

        return buffer;
    }();

    return audio;
}

std::shared_ptr<const SampleAsset> hostedSampleAsset24()
{
    static const auto asset = []
    {
        juce::MemoryBlock bytes;
        juce::WavAudioFormat format;
        auto stream = std::make_unique<juce::MemoryOutputStream> (bytes, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), hostedRateHz, 2, 24, {}, 0));
        stream.release();
        writer->writeFromAudioSampleBuffer (hostedSampleAudio(), 0, hostedSampleFrames);
        writer.reset();
        return SampleAsset::loadFromData (std::move (bytes), "bench", {}).asset;
    }();

    return asset;
}

int hostedPan (int track, int trackCount)
{
    return trackCount > 1 ? -100 + (200 * track) / (trackCount - 1) : 0;
}

/** A saved state with `trackCount` sample tracks, made by a processor in this program as the
    editor would make it. Empty when a step of it was refused. */
juce::MemoryBlock makeHostedState (int trackCount, HostedScenario scenario)
{
    PluginProcessor processor;
    processor.prepareToPlay (hostedRateHz, 512);

    for (int track = 1; track < trackCount; ++track)
        if (! processor.insertTrackAfter (track - 1, true))
            return {};

    for (int track = 0; track < trackCount; ++track)
    {
        const auto runtime = processor.getTrackRuntime (track);

        if (runtime == nullptr)
            return {};

        auto& engine = *runtime->engine;
        engine.initialiseSampleTrack();

        if (! engine.setSampleAsset (hostedSampleAsset24(), "bench", {})
            || ! engine.setTrackFadeBasisPoints (StepParameterKind::fadeIn, 500)
            || ! engine.setTrackFadeBasisPoints (StepParameterKind::fadeOut, 2000)
            || ! processor.setTrackPan (track, hostedPan (track, trackCount)))
            return {};

        if (scenario != hostedStepsOff)
            engine.setEnabledSteps (StepMask::full());

        if (scenario == hostedJumps
            && ! (processor.setTrackPatternLength (track, 256) && processor.setTrackPlaybackMode (track, PlaybackMode::random)))
            return {};
    }

    juce::MemoryBlock state;
    processor.getStateInformation (state);
    return state;
}

/** The host's transport, read by the hosted plug-in through JUCE's VST3 hosting. Audio thread. */
class HostedClock final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (hostedTempoBpm);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setPpqPosition (static_cast<double> (samples) * hostedTempoBpm / (60.0 * hostedRateHz));
        info.setTimeInSamples (samples);
        info.setIsPlaying (playing);
        return info;
    }

    std::int64_t samples = 0;
    bool playing = true;
};

std::unique_ptr<juce::AudioPluginInstance> loadHostedBundle (const juce::File& bundle, int blockSamples,
                                                             HostedClock& clock, juce::String& error)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());

    if (types.isEmpty())
    {
        error = "no VST3 plug-in in " + bundle.getFullPathName();
        return {};
    }

    auto instance = format.createInstanceFromDescription (*types.getFirst(), hostedRateHz, blockSamples, error);

    if (instance != nullptr)
    {
        instance->setPlayHead (&clock);
        instance->prepareToPlay (hostedRateHz, blockSamples);
    }

    return instance;
}

/** Restores `saved`, the processor's own state, as a host restores a saved project: JUCE's VST3
    hosting keeps the component's state, base64, in an element of its own state. Message thread. */
bool restoreHostedState (juce::AudioPluginInstance& instance, const juce::MemoryBlock& saved)
{
    juce::MemoryBlock hostState;
    instance.getStateInformation (hostState);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
    auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;

    if (component == nullptr)
        return false;

    component->deleteAllTextElements();
    component->addTextElement (saved.toBase64Encoding());
    juce::MemoryBlock restored;
    juce::AudioProcessor::copyXmlToBinary (*xml, restored);
    instance.setStateInformation (restored.getData(), static_cast<int> (restored.getSize()));
    return true;
}

/** The floor: each track a linearly interpolating stereo player of the same sample, retriggered
    on every step, panned like the hosted track. */
class PlainPlayer
{
public:
    explicit PlainPlayer (int trackCount)
    {
        for (int track = 0; track < trackCount; ++track)
        {
            const auto q = hostedPan (track, trackCount) / 100.0;
            const auto far = static_cast<float> (std::cos (std::abs (q) * juce::MathConstants<double>::halfPi));
            voices.push_back ({ q > 0.0 ? far : 1.0f, q < 0.0 ? far : 1.0f, static_cast<double> (hostedSampleFrames) });
        }
    }

    void render (juce::AudioBuffer<float>& output, std::int64_t clock) noexcept
    {
        const auto& sample = hostedSampleAudio();
        const auto* sourceLeft = sample.getReadPointer (0);
        const auto* sourceRight = sample.getReadPointer (1);
        auto* left = output.getWritePointer (0);
        auto* right = output.getWritePointer (1);
        const auto numSamples = output.getNumSamples();
        output.clear();

        for (auto& voice : voices)
        {
            for (int i = 0; i < numSamples; ++i)
            {
                if ((clock + i) % hostedStepSamples == 0)
                    voice.position = 0.0;

                if (voice.position >= hostedSampleFrames - 1)
                    continue;

                const auto index = static_cast<int> (voice.position);
                const auto fraction = static_cast<float> (voice.position - index);
                left[i] += voice.gainLeft * (sourceLeft[index] + fraction * (sourceLeft[index + 1] - sourceLeft[index]));
                right[i] += voice.gainRight * (sourceRight[index] + fraction * (sourceRight[index + 1] - sourceRight[index]));
                voice.position += rateRatio;
            }
        }
    }

private:
    struct Voice
    {
        float gainLeft;
        float gainRight;
        double position;
    };

    static constexpr double rateRatio = 1.0;
    std::vector<Voice> voices;
};

std::int64_t medianOf (std::vector<std::int64_t> values)
{
    if (values.empty())
        return 0;

    const auto middle = values.begin() + static_cast<std::ptrdiff_t> (values.size() / 2);
    std::nth_element (values.begin(), middle, values.end());
    return *middle;
}

std::int64_t percentileOf (std::vector<std::int64_t> values, double fraction)
{
    if (values.empty())
        return 0;

    const auto at = values.begin() + static_cast<std::ptrdiff_t> (fraction * static_cast<double> (values.size() - 1));
    std::nth_element (values.begin(), at, values.end());
    return *at;
}

std::int64_t nanosecondsSince (std::chrono::steady_clock::time_point start) noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count();
}

/** Runs the timed loop on an audio thread of its own while this (message) thread waits. */
template <typename Body>
void runOnAudioThread (Body&& body)
{
    std::thread audio (std::forward<Body> (body));
    audio.join();
}

struct HostedRun
{
    std::vector<std::int64_t> ordinary;
    std::vector<std::int64_t> sounding;   // the ordinary blocks whose output was not silent
    std::vector<std::int64_t> restarts;
    float peak = 0.0f;
};

/** Processes blocks of the hosted plug-in: a warm-up second, then the benchmark's iterations,
    one block each. Audio thread. */
HostedRun processHostedBlocks (benchmark::State& state, juce::AudioPluginInstance& instance, HostedClock& clock,
                               int blockSamples, HostedScenario scenario)
{
    HostedRun run;
    juce::AudioBuffer<float> buffer (std::max (2, instance.getTotalNumOutputChannels()), blockSamples);
    juce::MidiBuffer midi;
    std::mt19937 jumps (1234);
    std::uniform_int_distribution<std::int64_t> jumpTarget (0, 1000000);
    std::int64_t block = 0;
    clock.playing = scenario != hostedStopped;

    const auto processOne = [&]
    {
        const auto jumped = scenario == hostedJumps && block > 0 && block % hostedJumpEveryBlocks == 0;

        if (jumped)
            clock.samples = jumpTarget (jumps) * blockSamples;

        midi.clear();
        const auto start = std::chrono::steady_clock::now();
        instance.processBlock (buffer, midi);
        const auto elapsed = nanosecondsSince (start);

        if (clock.playing)
            clock.samples += blockSamples;

        ++block;
        return std::pair { elapsed, jumped };
    };

    const auto warmUpBlocks = static_cast<int> (hostedRateHz) / blockSamples;

    for (int i = 0; i < warmUpBlocks; ++i)
    {
        processOne();
        run.peak = std::max ({ run.peak, buffer.getMagnitude (0, 0, blockSamples), buffer.getMagnitude (1, 0, blockSamples) });
    }

    run.ordinary.reserve (1 << 20);
    run.sounding.reserve (1 << 20);
    run.restarts.reserve (1 << 16);

    for (auto _ : state)
    {
        const auto [elapsed, jumped] = processOne();

        if (run.ordinary.size() < run.ordinary.capacity() && run.restarts.size() < run.restarts.capacity())
        {
            (jumped ? run.restarts : run.ordinary).push_back (elapsed);

            if (! jumped && scenario == hostedJumps && buffer.getMagnitude (0, 0, blockSamples) > 0.0f)
                run.sounding.push_back (elapsed);
        }

        benchmark::ClobberMemory();
    }

    return run;
}

/** The floor is the busy player in every case: what playing the tracks plainly costs. */
std::int64_t medianPlainPlayerBlock (int trackCount, int blockSamples, std::size_t blocks)
{
    PlainPlayer player (trackCount);
    juce::AudioBuffer<float> output (2, blockSamples);
    std::vector<std::int64_t> times;
    times.reserve (blocks);
    std::int64_t clock = 0;

    for (std::size_t i = 0; i < blocks + 200; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        player.render (output, clock);
        const auto elapsed = nanosecondsSince (start);
        benchmark::DoNotOptimize (output.getReadPointer (0));
        clock += blockSamples;

        if (i >= 200)
            times.push_back (elapsed);
    }

    return medianOf (std::move (times));
}

void BM_HostedPlugin (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto trackCount = static_cast<int> (state.range (0));
    const auto blockSamples = static_cast<int> (state.range (1));
    const auto scenario = static_cast<HostedScenario> (state.range (2));

    const auto saved = makeHostedState (trackCount, scenario);

    if (saved.isEmpty())
    {
        state.SkipWithError ("the state could not be made");
        return;
    }

    HostedClock clock;
    juce::String error;
    const auto instance = loadHostedBundle (bundleBesideBench (QUENOVA_SEQUENCER_VST3_RELATIVE), blockSamples, clock, error);

    if (instance == nullptr)
    {
        state.SkipWithError (error.toRawUTF8());
        return;
    }

    if (! restoreHostedState (*instance, saved))
    {
        state.SkipWithError ("the hosted plug-in's state has no component part");
        return;
    }

    // Whatever the restore leaves to the message thread is done before the audio starts.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);

    HostedRun run;
    std::int64_t floorNanoseconds = 0;
    const auto playing = scenario != hostedStopped;
    const auto triggers = playing && scenario != hostedStepsOff;

    runOnAudioThread ([&]
    {
        run = processHostedBlocks (state, *instance, clock, blockSamples, scenario);
        floorNanoseconds = medianPlainPlayerBlock (trackCount, blockSamples, std::min<std::size_t> (run.ordinary.size(), 20000));
    });

    instance->releaseResources();

    if (triggers && ! (run.peak > 1.0e-4f))
    {
        state.SkipWithError ("the restored tracks stayed silent");
        return;
    }

    const auto blockNanoseconds = blockSamples * 1.0e9 / hostedRateHz;
    const auto median = static_cast<double> (medianOf (run.ordinary));
    state.counters["realtime_percent"] = 100.0 * median / blockNanoseconds;
    state.counters["p99_percent"] = 100.0 * static_cast<double> (percentileOf (run.ordinary, 0.99)) / blockNanoseconds;
    state.counters["median_ns"] = median;
    state.counters["floor_ratio"] = floorNanoseconds > 0 ? median / static_cast<double> (floorNanoseconds) : 0.0;
    state.counters["host_parameters"] = static_cast<double> (instance->getParameters().size());

    if (scenario == hostedJumps && median > 0.0)
        state.counters["restart_ratio"] = static_cast<double> (medianOf (run.restarts)) / median;

    if (const auto sounding = static_cast<double> (medianOf (run.sounding)); sounding > 0.0)
        state.counters["restart_sounding_ratio"] = static_cast<double> (medianOf (run.restarts)) / sounding;
}
BENCHMARK (BM_HostedPlugin)
    ->ArgNames ({ "tracks", "block", "scenario" })
    ->ArgsProduct ({ { 1, 8, 32, 64 }, { 64, 512 }, { hostedBusy } })
    ->Args ({ 32, 64, hostedStopped })->Args ({ 32, 64, hostedStepsOff })
    ->Args ({ 32, 512, hostedStopped })->Args ({ 32, 512, hostedStepsOff })
    ->Args ({ 32, 64, hostedJumps })->Args ({ 32, 512, hostedJumps })
    ->UseRealTime()->MinTime (2.0);

/** The host's own work per block: a plug-in with the product's parameters that does nothing. */
void BM_HostOnly (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto blockSamples = static_cast<int> (state.range (0));
    HostedClock clock;
    juce::String error;
    const auto instance = loadHostedBundle (bundleBesideBench (QUENOVA_NULL_SEQUENCER_VST3_RELATIVE), blockSamples, clock, error);

    if (instance == nullptr)
    {
        state.SkipWithError (error.toRawUTF8());
        return;
    }

    HostedRun run;
    runOnAudioThread ([&] { run = processHostedBlocks (state, *instance, clock, blockSamples, hostedBusy); });
    instance->releaseResources();

    const auto blockNanoseconds = blockSamples * 1.0e9 / hostedRateHz;
    const auto median = static_cast<double> (medianOf (run.ordinary));
    state.counters["realtime_percent"] = 100.0 * median / blockNanoseconds;
    state.counters["median_ns"] = median;
    state.counters["host_parameters"] = static_cast<double> (instance->getParameters().size());
}
BENCHMARK (BM_HostOnly)->ArgName ("block")->Arg (64)->Arg (512)->UseRealTime()->MinTime (2.0);
} // namespace
} // namespace quenova
