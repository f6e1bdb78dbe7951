/*
 * Times PluginEditor::refreshInspector under a heavy selection: every step selected, with
 * differing overrides on each. Both benchmarks prepare a processor, add a track, write its
 * overrides, then open an editor on it and stop the editor's timer. The selection is written
 * straight into the editor's members, followed by updateInspectorSelection and one untimed
 * refresh. The loop then repeats the refresh with nothing changed in between, so it measures the
 * steady cost of a tick.
 */
#include "engine/TrackEngineTestAccess.h"
#include "processor/PluginProcessorTestAccess.h"
#include "ui/editor/PluginEditor.h"

#include <benchmark/benchmark.h>

#include <memory>

// The inspector binding on every editor tick. Target (Release): refreshInspector with all 256
// steps selected, every step overriding every field, under 1 ms: a sample track, and an
// instrument track whose 8 hosted parameters are also locked on every step.

namespace quenova
{
/** Selects steps the way the step grid does, for this benchmark only. */
struct PluginEditorInspectorBenchAccess
{
    // Keeps three members consistent: the set of steps, the order they were picked in, and the
    // count. Afterwards selectionOrder[i] is i and selectionCount equals StepMask::stepCount.
    static void selectEveryStep (PluginEditor& editor, int track)
    {
        editor.selectedTrack = track;
        editor.selectedSteps = {};
        // The count is also the write index below, so it must restart at 0 for the order to fill
        // from its first slot.
        editor.selectionCount = 0;

        for (int step = 0; step < StepMask::stepCount; ++step)
        {
            editor.selectedSteps.set (step);
            editor.selectionOrder[static_cast<std::size_t> (editor.selectionCount++)] = step;
        }
    }
};
} // namespace quenova

namespace
{
using namespace quenova;

void overrideEveryStep (PluginProcessor& processor, int track)
{
    processor.setTrackPatternLength (track, 256);
    StepMask all;

    for (int step = 0; step < StepMask::stepCount; ++step)
        all.set (step);

    // Varied values, so the mixed scans never stop early on equal steps.
    for (int step = 0; step < StepMask::stepCount; ++step)
    {
        // A mask of one step lets each step take its own value; a call with `all` would give them
        // the same one.
        const auto one = StepMask::forStep (step);
        // Runs from 30 to 89 and then wraps: step 59 gets 89, step 60 gets 30 again. Neighbouring
        // steps still differ at the wrap.
        processor.setStepsParameterOverride (track, StepParameterKind::note, one, 30 + step % 60);
        processor.setStepsParameterOverride (track, StepParameterKind::velocity, one, 1 + step % 120);
        processor.setStepsParameterOverride (track, StepParameterKind::probability, one, step % 100);
        processor.setStepsParameterOverride (track, StepParameterKind::start, one, step * 1000);
        processor.setStepsParameterOverride (track, StepParameterKind::fadeIn, one, step * 10);
        processor.setStepsParameterOverride (track, StepParameterKind::fadeOut, one, step * 20);
        processor.setStepsLengthOverrideMillionths (track, one, 1000 + step * 3000);
        // Low cut climbs from 20 to 275 while high cut falls from 20000 to 19745, so the two never
        // cross on any step.
        processor.setStepsToneOverride (track, StepToneKind::lowCut, one, 20 + step);
        processor.setStepsToneOverride (track, StepToneKind::highCut, one, 20000 - step);
        processor.setStepsLengthSyncOverride (track, one, step % 25);
        processor.setStepsStartSyncOverride (track, one, step % 26);
    }

    // The one override here that is equal on all steps, so a single call with the full mask is
    // enough.
    processor.setStepsSamplePlaybackModeOverride (track, all, SamplePlaybackMode::gate);
    processor.addTrackModulationRoute (track, ModulationDestination::note, 0);
    processor.addTrackModulationRoute (track, ModulationDestination::lowCut, 1);
}

void BM_InspectorRefreshEveryStepSelected (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto processor = std::make_unique<PluginProcessor>();
    processor->prepareToPlay (48000.0, 256);
    // The new track lands at index 1, right after track 0, and the calls below use that index.
    processor->insertTrackAfter (0, true);
    overrideEveryStep (*processor, 1);

    PluginEditor editor (*processor);
    // Leaves the explicit calls below as the source of refreshes, rather than the editor's own
    // ticks.
    editor.stopTimer();
    PluginEditorInspectorBenchAccess::selectEveryStep (editor, 1);
    // The selection was set behind the editor's back, so this has to run after it and before the
    // first refresh.
    editor.updateInspectorSelection();
    editor.refreshInspector();

    for (auto _ : state)
        editor.refreshInspector();
}
BENCHMARK (BM_InspectorRefreshEveryStepSelected)->Unit (benchmark::kMicrosecond);
void BM_InspectorRefreshEveryStepSelectedWithLocks (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto processor = std::make_unique<PluginProcessor>();
    processor->prepareToPlay (48000.0, 256);
    const auto track = PluginProcessorTestAccess::appendTrack (*processor, false, 0);
    // Read after the append, when the new track is the last one.
    const auto trackIndex = processor->getTrackCount() - 1;
    std::vector<TrackEngineTestAccess::LockedParameter> parameters;

    for (int p = 0; p < 8; ++p)
    {
        TrackEngineTestAccess::LockedParameter parameter { "p" + juce::String (p), p, 0.5f, {} };

        // The numerator runs from 1 to 32, so each lock lies strictly between 0 and 1 and never
        // equals the 0.5 given above. For p = 0, step 0 gets 1/33 and step 1 gets 8/33; the
        // pattern repeats every 32 steps, with neighbours always different.
        for (int step = 0; step < StepMask::stepCount; ++step)
            parameter.locks.emplace_back (step, static_cast<float> ((step * 7 + p * 3) % 32 + 1) / 33.0f);

        parameters.push_back (std::move (parameter));
    }

    TrackEngineTestAccess::lockParameters (*track->engine, parameters);
    processor->setTrackPatternLength (trackIndex, 256);

    // Writes the same formulas as overrideEveryStep for note, velocity, probability, length and
    // tone, but leaves out start, fades, sync and playback mode.
    for (int step = 0; step < StepMask::stepCount; ++step)
    {
        const auto one = StepMask::forStep (step);
        processor->setStepsParameterOverride (trackIndex, StepParameterKind::note, one, 30 + step % 60);
        processor->setStepsParameterOverride (trackIndex, StepParameterKind::velocity, one, 1 + step % 120);
        processor->setStepsParameterOverride (trackIndex, StepParameterKind::probability, one, step % 100);
        processor->setStepsLengthOverrideMillionths (trackIndex, one, 1000 + step * 3000);
        processor->setStepsToneOverride (trackIndex, StepToneKind::lowCut, one, 20 + step);
        processor->setStepsToneOverride (trackIndex, StepToneKind::highCut, one, 20000 - step);
    }

    // Declared after the processor it refers to, so it is destroyed first.
    PluginEditor editor (*processor);
    editor.stopTimer();
    PluginEditorInspectorBenchAccess::selectEveryStep (editor, trackIndex);
    editor.updateInspectorSelection();
    editor.refreshInspector();

    for (auto _ : state)
        editor.refreshInspector();
}
BENCHMARK (BM_InspectorRefreshEveryStepSelectedWithLocks)->Unit (benchmark::kMicrosecond);
} // namespace
