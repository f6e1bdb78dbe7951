#include "ui/editor/PluginEditor.h"

#include <benchmark/benchmark.h>

#include <memory>

// The inspector binding on every editor tick. Target (Release): refreshInspector with all 256
// steps of a sample track selected, every step overriding every field, under 1 ms.

namespace quenova
{
/** Selects steps the way the step grid does, for this benchmark only. */
struct PluginEditorInspectorBenchAccess
{
    static void selectEveryStep (PluginEditor& editor, int track)
    {
        editor.selectedTrack = track;
        editor.selectedSteps = {};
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
        const auto one = StepMask::forStep (step);
        processor.setStepsParameterOverride (track, StepParameterKind::note, one, 30 + step % 60);
        processor.setStepsParameterOverride (track, StepParameterKind::velocity, one, 1 + step % 120);
        processor.setStepsParameterOverride (track, StepParameterKind::probability, one, step % 100);
        processor.setStepsParameterOverride (track, StepParameterKind::start, one, step * 1000);
        processor.setStepsParameterOverride (track, StepParameterKind::fadeIn, one, step * 10);
        processor.setStepsParameterOverride (track, StepParameterKind::fadeOut, one, step * 20);
        processor.setStepsLengthOverrideMillionths (track, one, 1000 + step * 3000);
        processor.setStepsToneOverride (track, StepToneKind::lowCut, one, 20 + step);
        processor.setStepsToneOverride (track, StepToneKind::highCut, one, 20000 - step);
        processor.setStepsLengthSyncOverride (track, one, step % 25);
        processor.setStepsStartSyncOverride (track, one, step % 26);
    }

    processor.setStepsSamplePlaybackModeOverride (track, all, SamplePlaybackMode::gate);
    processor.addTrackModulationRoute (track, ModulationDestination::note, 0);
    processor.addTrackModulationRoute (track, ModulationDestination::lowCut, 1);
}

void BM_InspectorRefreshEveryStepSelected (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto processor = std::make_unique<PluginProcessor>();
    processor->prepareToPlay (48000.0, 256);
    processor->insertTrackAfter (0, true);
    overrideEveryStep (*processor, 1);

    PluginEditor editor (*processor);
    editor.stopTimer();
    PluginEditorInspectorBenchAccess::selectEveryStep (editor, 1);
    editor.updateInspectorSelection();
    editor.refreshInspector();

    for (auto _ : state)
        editor.refreshInspector();
}
BENCHMARK (BM_InspectorRefreshEveryStepSelected)->Unit (benchmark::kMicrosecond);
} // namespace
