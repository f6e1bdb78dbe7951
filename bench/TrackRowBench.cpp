#include "ui/kit/LookAndFeel.h"
#include "ui/track/SequencerTrackComponent.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

// The whole track row as the editor drives it. Targets: an idle tick's setters (nothing changed)
// and refreshChangedStepAreas with nothing on the shown page under 5 us a row, without
// allocating; a full paint of a 1920 px row with every step on, locks on a third of them, the
// trail and the playhead under 2 ms in the software renderer.

namespace
{
using namespace quenova;

struct TrackRowBenchState
{
    TrackRowBenchState()
    {
        row.setLookAndFeel (&lookAndFeel);
        row.setBounds (0, 0, 1920, 126);

        for (int step = 0; step < StepMask::stepCount; ++step)
            if (step % 3 == 0)
                locks.set (step);

        modulation.sourceMasks[static_cast<size_t> (ModulationDestination::volume)] = 1;
        pushTick();
    }

    ~TrackRowBenchState() { row.setLookAndFeel (nullptr); }

    void pushTick()
    {
        row.setPatternLengths (64, 64);
        row.setEnabledSteps (StepMask::full());
        row.setPlaybackState (playingStep, -1, locks);
        row.setInspectorState (true, -1, locks, selection);
        row.setRecordingActive (false);
        row.setStepRecorderCursor (-1);
        row.setMixState (false, false);
        row.setMixValues (-3.0f, -1.5f, 10, 10, modulation);
        row.setPlaybackMode (PlaybackMode::forward);
        row.setPluginName (name);
        row.setSampleTrack (false);
        row.setHostedPluginPresent (true);
        row.setSampleBrowseState (false, false);
        row.advancePlaybackTrail();
    }

    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    LookAndFeel lookAndFeel;
    SequencerTrackComponent row { 1, lookAndFeel };
    StepMask locks;
    StepMask selection;
    TrackModulationState modulation;
    juce::String name { "Some Synth" };
    int playingStep = 6;
};

void BM_TrackRowIdleTick (benchmark::State& state)
{
    TrackRowBenchState bench;

    for (auto _ : state)
    {
        bench.pushTick();
        bench.row.refreshChangedStepAreas (StepMask::forStep (200));
        benchmark::DoNotOptimize (bench.row.pageLayoutToken);
    }

    state.SetLabel ("every setter with nothing changed, one row");
}
BENCHMARK (BM_TrackRowIdleTick)->Unit (benchmark::kMicrosecond);

void BM_TrackRowPaint (benchmark::State& state)
{
    TrackRowBenchState bench;

    // The playhead on step 6 with a fresh trail behind it.
    bench.row.setPlaybackState (2, -1, bench.locks);
    bench.row.setPlaybackState (3, -1, bench.locks);
    bench.row.setPlaybackState (4, -1, bench.locks);
    bench.row.setPlaybackState (5, -1, bench.locks);
    bench.row.setPlaybackState (6, -1, bench.locks);

    juce::Image image (juce::Image::ARGB, bench.row.getWidth(), bench.row.getHeight(), true, juce::SoftwareImageType());

    for (auto _ : state)
    {
        juce::Graphics g (image);
        bench.row.paintEntireComponent (g, false);
        benchmark::DoNotOptimize (image.getPixelAt (0, 0));
    }

    state.SetLabel ("one track row at 1920 px: all steps on, locks on a third, trail and playhead");
}
BENCHMARK (BM_TrackRowPaint)->Unit (benchmark::kMicrosecond);
} // namespace
