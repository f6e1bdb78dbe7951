#include "engine/TrackEngine.h"
#include "engine/TrackEngineTestAccess.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace quenova
{
namespace
{
constexpr double sampleRateHz = 48000.0;
constexpr int lockedParameterCount = 8;
constexpr int stepSamples = 6000;   // "1/16" at 120 BPM

/** An in-process instrument: writes its first parameter as DC, with eight parameters to lock. */
class DcChild final : public juce::AudioPluginInstance
{
public:
    class Parameter final : public juce::HostedAudioProcessorParameter
    {
    public:
        explicit Parameter (int indexToUse) : index (indexToUse) {}
        juce::String getParameterID() const override { return "p" + juce::String (index); }
        float getValue() const override { return value.load (std::memory_order_relaxed); }
        void setValue (float newValue) override { value.store (newValue, std::memory_order_relaxed); }
        float getDefaultValue() const override { return 0.0f; }
        juce::String getName (int) const override { return getParameterID(); }
        juce::String getLabel() const override { return {}; }
        float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }

    private:
        const int index;
        std::atomic<float> value { 0.0f };
    };

    DcChild() : juce::AudioPluginInstance (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        for (int i = 0; i < lockedParameterCount; ++i)
        {
            auto parameter = std::make_unique<Parameter> (i);
            levels[static_cast<size_t> (i)] = parameter.get();
            addHostedParameter (std::move (parameter));
        }
    }

    static juce::PluginDescription describe()
    {
        juce::PluginDescription description;
        description.name = "Bench DC";
        description.pluginFormatName = "Bench";
        description.fileOrIdentifier = "bench-dc";
        description.isInstrument = true;
        description.numOutputChannels = 2;
        return description;
    }

    void fillInPluginDescription (juce::PluginDescription& description) const override { description = describe(); }
    const juce::String getName() const override { return "Bench DC"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const auto value = levels[0]->getValue();

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), value, buffer.getNumSamples());
    }

private:
    std::array<Parameter*, lockedParameterCount> levels {};
};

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
        engine->getHostedRuntime().installChildPairForTesting (std::make_unique<DcChild>(), std::make_unique<DcChild>(),
                                                               DcChild::describe());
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
    TransportBlock transport;
    transport.sampleRate = sampleRateHz;
    transport.bpm = 120.0;
    transport.numSamples = blockSamples;
    transport.positionValid = true;
    transport.playing = true;
    transport.restarted = true;
    transport.transportGeneration = 1;
    std::int64_t samplesPlayed = 0;

    for (auto _ : state)
    {
        transport.ppqPosition = static_cast<double> (samplesPlayed) * transport.bpm / (60.0 * sampleRateHz);
        juce::AudioPlayHead::PositionInfo position;
        position.setTimeInSamples (samplesPlayed);
        position.setPpqPosition (transport.ppqPosition);
        position.setBpm (transport.bpm);
        position.setIsPlaying (true);
        const juce::Optional<juce::AudioPlayHead::PositionInfo> hostPosition (position);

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
