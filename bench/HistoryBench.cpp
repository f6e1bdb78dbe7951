#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorTestAccess.h"
#include "support/StubPluginInstance.h"

#include <benchmark/benchmark.h>

#include <memory>

// What one edit costs the undo history, and what an undo costs: the capture of the whole state
// (every track's CHILD_STATE included) that each published change stores, and the restore of a
// history image in place (same track count, the loaded children kept) against a rebuild (the
// track count differs, so every track is built anew).

namespace quenova
{
namespace
{
/** A child whose saved state is `stateBytes` of fixed noise, as a synth's patch would be. */
class StateBlobInstrument final : public test::StubPluginInstance
{
public:
    explicit StateBlobInstrument (int stateBytes)
        : StubPluginInstance (BusesProperties().withOutput ("Out", juce::AudioChannelSet::stereo(), true))
    {
        juce::Random random (stateBytes);

        for (int i = 0; i < stateBytes; ++i)
        {
            const auto byte = static_cast<char> (random.nextInt (256));
            state.append (&byte, 1);
        }
    }

    static juce::PluginDescription describe()
    {
        juce::PluginDescription description;
        description.name = "State Blob";
        description.pluginFormatName = "Test";
        description.fileOrIdentifier = "state-blob";
        description.isInstrument = true;
        description.numOutputChannels = 2;
        return description;
    }

    void fillInPluginDescription (juce::PluginDescription& description) const override { description = describe(); }
    const juce::String getName() const override { return "State Blob"; }
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.clear(); }
    void getStateInformation (juce::MemoryBlock& destination) override { destination = state; }
    void setStateInformation (const void* data, int size) override { state.replaceAll (data, static_cast<std::size_t> (size)); }

private:
    juce::MemoryBlock state;
};

/** A processor of `trackCount` instrument tracks, each with a child of `childStateBytes` (none
    at 0) and a few steps on. The calling thread is its message thread. */
std::unique_ptr<PluginProcessor> makeProcessor (int trackCount, int childStateBytes)
{
    auto processor = std::make_unique<PluginProcessor>();

    for (int i = 1; i < trackCount; ++i)
        PluginProcessorTestAccess::appendTrack (*processor, false, 1 + i % 16);

    for (const auto& track : processor->getTrackRuntimeSnapshot())
    {
        if (childStateBytes > 0)
        {
            // As a finished load would: the engine takes the child's state as its saved snapshot.
            const auto result = track->engine->getHostedRuntime().installChildPairForTesting (
                std::make_unique<StateBlobInstrument> (childStateBytes), std::make_unique<StateBlobInstrument> (childStateBytes),
                StateBlobInstrument::describe());
            track->engine->applyLoadResult (result, false);
        }

        for (int step = 0; step < 64; step += 5)
            track->engine->setStepEnabled (step, true);
    }

    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    return processor;
}

void toggleStep (PluginProcessor& processor, int step)
{
    processor.beginHostStateChangeGesture();
    const auto track = processor.getTrackRuntime (0);
    track->engine->setStepEnabled (step, ! track->engine->isStepEnabled (step));
    processor.markHostStateChanged();
    processor.endHostStateChangeGesture (false);
}

/** One published edit: the gesture's end captures the whole state, stores it under a new
    revision and adds it to the local history. */
void BM_HistoryPublishEdit (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto processor = makeProcessor (static_cast<int> (state.range (0)), static_cast<int> (state.range (1)));
    int step = 0;

    for (auto _ : state)
        toggleStep (*processor, step++ % 64);

    HistoryImage image;
    processor->captureHistoryState (image);
    state.counters["image_KiB"] = static_cast<double> (image.state.getSize()) / 1024.0;
}
BENCHMARK (BM_HistoryPublishEdit)
    ->ArgNames ({ "tracks", "child_state_bytes" })
    ->Args ({ 1, 0 })
    ->Args ({ 16, 0 })
    ->Args ({ 64, 0 })
    ->Args ({ 1, 4096 })
    ->Args ({ 16, 4096 })
    ->Args ({ 64, 4096 })
    ->Args ({ 16, 65536 })
    ->Args ({ 64, 65536 })
    ->Unit (benchmark::kMillisecond);

/** The capture alone, as a host save or a knob drag's before-image takes it. */
void BM_HistoryCapture (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto processor = makeProcessor (static_cast<int> (state.range (0)), static_cast<int> (state.range (1)));
    HistoryImage image;

    for (auto _ : state)
    {
        processor->captureHistoryState (image);
        benchmark::DoNotOptimize (image.state.getData());
    }
}
BENCHMARK (BM_HistoryCapture)
    ->ArgNames ({ "tracks", "child_state_bytes" })
    ->Args ({ 1, 0 })
    ->Args ({ 16, 0 })
    ->Args ({ 64, 0 })
    ->Args ({ 16, 4096 })
    ->Args ({ 64, 4096 })
    ->Args ({ 64, 65536 })
    ->Unit (benchmark::kMillisecond);

/** Restoring a history image, alternating between two states: in place (mode 0: the states
    differ by one step, every track and child is kept) or by rebuild (mode 1: they differ by one
    track, so the whole list is built again). Only tracks without children are rebuilt here: the
    benchmark's child cannot be loaded from a file, and a real rebuild reloads every child, which
    costs what that plug-in's load costs. */
void BM_HistoryRestore (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto trackCount = static_cast<int> (state.range (0));
    const auto rebuild = state.range (1) != 0;
    auto processor = makeProcessor (trackCount, static_cast<int> (state.range (2)));

    HistoryImage first, second;
    processor->captureHistoryState (first);

    if (rebuild)
        PluginProcessorTestAccess::appendTrack (*processor, false, 1);
    else
        processor->getTrackRuntime (0)->engine->setStepEnabled (63, true);

    processor->captureHistoryState (second);
    const auto layoutRevision = processor->getTrackLayoutRevision();
    bool useFirst = true;

    for (auto _ : state)
    {
        const auto& image = useFirst ? first : second;
        processor->restoreStateInformation (image.state.getData(), static_cast<int> (image.state.getSize()), &image);
        useFirst = ! useFirst;
    }

    const auto swaps = static_cast<double> (processor->getTrackLayoutRevision() - layoutRevision);
    state.counters["rebuilt_share"] = swaps / static_cast<double> (std::max<benchmark::IterationCount> (1, state.iterations()));
}
BENCHMARK (BM_HistoryRestore)
    ->ArgNames ({ "tracks", "rebuild", "child_state_bytes" })
    ->Args ({ 1, 0, 0 })
    ->Args ({ 16, 0, 0 })
    ->Args ({ 64, 0, 0 })
    ->Args ({ 1, 1, 0 })
    ->Args ({ 16, 1, 0 })
    ->Args ({ 64, 1, 0 })
    ->Args ({ 16, 0, 4096 })
    ->Args ({ 64, 0, 4096 })
    ->Args ({ 16, 0, 65536 })
    ->Unit (benchmark::kMillisecond);

/** One local undo step as the editor's button makes it (restore in place, then publish the
    step as a new revision), alternating undo and redo. */
void BM_HistoryUndoStep (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto processor = makeProcessor (static_cast<int> (state.range (0)), 4096);
    toggleStep (*processor, 63);
    int direction = -1;

    for (auto _ : state)
    {
        if (! processor->navigatePluginHistory (direction))
            state.SkipWithError ("the step was refused");

        direction = -direction;
    }
}
BENCHMARK (BM_HistoryUndoStep)->ArgNames ({ "tracks" })->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond);
} // namespace
} // namespace quenova
