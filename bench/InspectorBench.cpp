/*
 * Times two parts of the inspector by calling them directly: painting a waveform view, and handing
 * an inspector panel its target values. Each benchmark builds its objects first, so the state loop
 * times only the repeated call, plus the graphics context where something is painted. The waveform
 * benchmarks share one body and differ in the visible range alone. The panel benchmarks push an
 * InspectorBenchTarget through applyBenchTarget, either the same one each time or two in
 * alternation.
 */
#include "ui/kit/LookAndFeel.h"
#include "ui/track/InspectorDisplayPanel.h"
#include "ui/track/SampleWaveformDisplay.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <memory>

// The inspector's per-tick and per-paint costs. Targets: the waveform strip, 300 px wide, paints
// a 10-minute stereo 48 kHz sample in under 1 ms whether zoomed out or fully in; setTarget with
// an unchanged target costs under 2 us, with every field changed under 100 us.

namespace
{
using namespace quenova;

// Fills the peak tables directly, so no ten minutes of audio are held or decoded. The tables,
// bucket counts and frame count must agree, as they describe one sample.
std::shared_ptr<SampleWaveform> makeTenMinuteWaveform()
{
    auto wave = std::make_shared<SampleWaveform>();
    wave->id = "ten minutes";
    // 28,800,000 frames, which still fits a 32-bit int.
    wave->numFrames = 10 * 60 * 48000;
    wave->sampleRateHz = 48000.0;
    wave->numChannels = 2;
    wave->coarseBucketCount = SampleWaveform::maxCoarseBuckets;
    wave->fineBucketCount = SampleWaveform::maxFineBuckets;

    for (size_t channel = 0; channel < 2; ++channel)
    {
        for (size_t i = 0; i < wave->coarsePeaks[channel].size(); ++i)
        {
            // The level swings between 0 and 1, and the channel offset keeps left and right from
            // being identical. Bucket 0 of channel 0 has level 0.5 and stores { -0.5, 0.45 }.
            const auto level = static_cast<float> (0.5 + 0.5 * std::sin (double (i) * 0.01 + double (channel)));
            wave->coarsePeaks[channel][i] = { -level, level * 0.9f };
        }

        // The fine table has to be sized first, because the loop below takes its bound from size()
        // and would otherwise write nothing.
        wave->finePeaks[channel].resize (SampleWaveform::maxFineBuckets);
        for (size_t i = 0; i < wave->finePeaks[channel].size(); ++i)
        {
            const auto level = static_cast<float> (0.5 + 0.5 * std::sin (double (i) * 0.003 + double (channel)));
            wave->finePeaks[channel][i] = { -level, level * 0.8f };
        }
    }
    return wave;
}

void paintWaveform (benchmark::State& state, SampleWaveformDisplay::ViewRange range)
{
    // Declared before the view and image so that JUCE is shut down only after both are destroyed.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    SampleWaveformDisplay view;
    view.setSize (300, 74);
    view.waveform = makeTenMinuteWaveform();
    view.view = range;
    view.regionStartFrame = view.waveform->numFrames * 0.1;
    view.regionEndFrame = view.waveform->numFrames * 0.9;
    view.showFades = true;
    view.fadeInPercent = 20.0;
    view.fadeOutPercent = 30.0;
    view.fadeColour = juce::Colour (0xfff2f2f2);
    // The middle of the visible range, so the playhead lies inside the view at either zoom: 0.5
    // for the whole sample, about 0.508 when zoomed in.
    view.playheadPosition = range.start + (range.end - range.start) * 0.5;

    juce::Image image (juce::Image::ARGB, view.getWidth(), view.getHeight(), true, juce::SoftwareImageType());
    for (auto _ : state)
    {
        // A new context per iteration keeps clip or colour state from leaking into the next paint.
        // The image is not cleared in between.
        juce::Graphics g (image);
        view.paint (g);
        benchmark::ClobberMemory();
    }
}

void BM_WaveformPaintWholeSample (benchmark::State& state)
{
    paintWaveform (state, { 0.0, 1.0 });
}
BENCHMARK (BM_WaveformPaintWholeSample)->Unit (benchmark::kMicrosecond);

void BM_WaveformPaintFullyZoomedIn (benchmark::State& state)
{
    // 1/64 of the sample is 450,000 frames, or 1,500 per pixel at 300 px, against 96,000 per pixel
    // for the whole sample.
    paintWaveform (state, { 0.5, 0.5 + 1.0 / 64.0 });
}
BENCHMARK (BM_WaveformPaintFullyZoomedIn)->Unit (benchmark::kMicrosecond);

// The defaults are the first target of InspectorBenchFlip. Its second target is a positional list,
// so reordering these fields can shift values silently between ints.
struct InspectorBenchTarget
{
    int trackIndex = 0, focusStep = -1, note = 60, length = 10000, velocity = 100, baseNote = 60, baseLength = 10000;
    int lengthSync = -1, start = 0, patternLength = 32, lowCut = 20;
    bool overridden = false, sampleTrack = false;
    TrackModulationState modulation;
    InspectorMultiStepDisplay multiStep;
    InspectorSampleFadeDisplay fades;
    InspectorSampleLengthDisplay sampleLength;
};

// Several fields feed more than one argument, such as velocity, lengthSync and overridden. The
// literals are equal for every target, so only values taken from `t` can change between calls.
void applyBenchTarget (InspectorDisplayPanel& panel, const InspectorBenchTarget& t)
{
    panel.setTarget (t.trackIndex, t.focusStep, t.note, t.length, t.velocity, t.baseNote, t.baseLength, t.lengthSync,
                     t.lengthSync, -1, -1, 120.0, SamplePlaybackMode::oneShot, t.velocity, t.start, t.start,
                     NotePlaybackMode::retrig, 18, 18, t.patternLength, t.patternLength, t.overridden, t.overridden,
                     t.overridden, t.overridden, t.lowCut, 20000, t.lowCut, 20000, t.overridden, t.overridden,
                     t.modulation, 0, t.sampleTrack, t.multiStep, t.fades, t.sampleLength, 100, 100, t.overridden);
}

void BM_InspectorSetTargetUnchanged (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    LookAndFeel lookAndFeel;
    InspectorDisplayPanel panel (lookAndFeel);
    panel.setSize (1600, 96);
    panel.isKnobHeld = [] (const juce::Component&) { return false; };
    const InspectorBenchTarget target;
    // Applied once untimed, so that even the first timed call repeats the target already given.
    applyBenchTarget (panel, target);

    for (auto _ : state)
        applyBenchTarget (panel, target);
}
BENCHMARK (BM_InspectorSetTargetUnchanged)->Unit (benchmark::kMicrosecond);

/** Two targets that differ in every field, shown in turn. */
struct InspectorBenchFlip
{
    InspectorBenchFlip()
    {
        second = { 3, 7, 72, 20000, 64, 70, 20000, 20, 500000, 16, 400, true, true, {}, {}, {}, {} };
        second.modulation.sourceMasks.fill (0x05);
        second.multiStep.selectedSteps = StepMask::forStep (7);
        second.multiStep.selectedSteps.set (9);
        second.multiStep.noteMixed = true;
        second.fades = { 1000, 2000, 1000, 2000, true, false, false, false };
        second.sampleLength = { 400000, 400000 };
    }

    // Toggles before choosing: the first call returns `second`, the next `first`, so consecutive
    // calls always differ. The reference stays valid as long as this object lives.
    const InspectorBenchTarget& next()
    {
        flip = ! flip;
        return flip ? second : first;
    }

    InspectorBenchTarget first, second;
    bool flip = false;
};

void BM_InspectorSetTargetEveryFieldChanged (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    LookAndFeel lookAndFeel;
    InspectorDisplayPanel panel (lookAndFeel);
    panel.setSize (1600, 96);
    panel.isKnobHeld = [] (const juce::Component&) { return false; };
    InspectorBenchFlip targets;

    for (auto _ : state)
        applyBenchTarget (panel, targets.next());
}
BENCHMARK (BM_InspectorSetTargetEveryFieldChanged)->Unit (benchmark::kMicrosecond);

/** The same change followed by the full repaint it asks for (panel and children, software renderer). */
void BM_InspectorSetTargetEveryFieldChangedAndPaint (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    LookAndFeel lookAndFeel;
    InspectorDisplayPanel panel (lookAndFeel);
    panel.setLookAndFeel (&lookAndFeel);
    panel.setSize (1600, 96);
    panel.isKnobHeld = [] (const juce::Component&) { return false; };
    InspectorBenchFlip targets;
    juce::Image image (juce::Image::ARGB, panel.getWidth(), panel.getHeight(), true, juce::SoftwareImageType());

    for (auto _ : state)
    {
        applyBenchTarget (panel, targets.next());
        juce::Graphics g (image);
        // Draws the panel and its children synchronously into the image, without waiting for a
        // repaint message.
        panel.paintEntireComponent (g, false);
    }
    // Detaches the look-and-feel before the locals are destroyed, so the panel no longer refers to
    // it by then.
    panel.setLookAndFeel (nullptr);
}
BENCHMARK (BM_InspectorSetTargetEveryFieldChangedAndPaint)->Unit (benchmark::kMicrosecond);
} // namespace
