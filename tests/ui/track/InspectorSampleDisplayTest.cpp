/*
 * Drives the inspector panel through its setters and then reads the waveform view's public fields,
 * so the region, fades, zoom and button states are checked as numbers with no painting. Region
 * frames come from four inputs that the tests vary: free or synced start and length, note pitch,
 * playback mode and sample size. The target and the sample reach the panel by separate calls, so
 * most tests change one field of the target, apply it again and read the view. State carries over
 * between the steps of a test, so the order of its blocks matters.
 */
#include "ui/track/InspectorDisplayPanel.h"

#include "ui/track/InspectorTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace quenova
{
namespace
{
using test::applyInspectorTarget;
using test::InspectorTargetArgs;

/** A sample track target on a 4 s, 48 kHz sample: start 25 %, length 50 %. */
struct InspectorSampleFixture
{
    // Start and length are in millionths of the sample, so 250000 is a quarter of 192000 frames,
    // frame 48000. The waveform has its own member initialiser, so it already exists when this
    // body hands it to the panel.
    InspectorSampleFixture()
    {
        target.sampleTrack = true;
        target.start = target.baseStart = 250000;
        target.sampleLength = { 500000, 500000 };
        apply();
        h.panel.setSampleDisplay ({ wave, "loop", -1.0 });
    }

    void apply() { applyInspectorTarget (h.panel, target); }
    SampleWaveformDisplay& view() { return h.panel.sampleWaveform; }

    test::InspectorPanelHarness h;
    InspectorTargetArgs target;
    std::shared_ptr<SampleWaveform> wave = test::makeInspectorWaveform (192000, 48000.0, "loop");
};
} // namespace

// At 120 bpm a bar lasts 2 s, or 96000 frames, so length index 18 ends at 48000 + 96000 = 144000
// and index 12, a quarter note, at 48000 + 24000 = 72000. An octave up doubles the bar to 192000
// frames, which would end at 240000 and is cut at the sample's last frame, 192000. Start index 19
// moves the start to 96000, and the free 50 % then ends exactly at 192000.
TEST (InspectorSampleDisplay, RegionFollowsStartLengthSyncAndPitch)
{
    const struct { const char* why; int note, startSync, lengthSync; SamplePlaybackMode mode; double start, end; } rows[] = {
        { "free start and length", 60, -1, -1, SamplePlaybackMode::oneShot, 48000, 144000 },
        { "one bar at the sample's pitch", 60, -1, 18, SamplePlaybackMode::oneShot, 48000, 144000 },
        { "an octave up plays twice the frames", 72, -1, 18, SamplePlaybackMode::oneShot, 48000, 192000 },
        { "a quarter note", 60, -1, 12, SamplePlaybackMode::oneShot, 48000, 72000 },
        { "ping-pong adds a frame", 60, -1, 12, SamplePlaybackMode::loopPingPong, 48000, 72001 },
        { "synced start one bar in", 60, 19, -1, SamplePlaybackMode::oneShot, 96000, 192000 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        InspectorSampleFixture f;
        f.target.note = row.note;
        f.target.startSync = row.startSync;
        f.target.lengthSync = row.lengthSync;
        f.target.samplePlaybackMode = row.mode;
        f.apply();
        EXPECT_TRUE (f.view().isVisible());
        EXPECT_NEAR (f.view().regionStartFrame, row.start, 1e-6);
        EXPECT_NEAR (f.view().regionEndFrame, row.end, 1e-6);
        EXPECT_FALSE (f.view().regionHighlighted);
    }
}

// The fade colour has a rank: plain, then modulated, then overridden. Fades are given in
// hundredths of a percent, so 2500 reads back as 25.0.
TEST (InspectorSampleDisplay, MarksFollowOverridesModulationAndMixedValues)
{
    InspectorSampleFixture f;
    EXPECT_EQ (f.view().fadeColour, juce::Colour (0xfff2f2f2));

    f.target.fades = { 2500, 1000, 2500, 1000, false, false, false, false };
    // A source on the fade-out alone is enough to tint the one colour kept for the fades.
    f.target.sourcesFor (ModulationDestination::fadeOut, 1);
    f.apply();
    EXPECT_EQ (f.view().fadeColour, juce::Colour (0xffc39cff));
    EXPECT_DOUBLE_EQ (f.view().fadeInPercent, 25.0);
    EXPECT_DOUBLE_EQ (f.view().fadeOutPercent, 10.0);
    EXPECT_TRUE (f.view().showFades);

    // The modulation source from the block above is still set, so the changed colour shows that a
    // step override wins over it.
    f.target.focusStep = 4;
    f.target.multiStep.selectedSteps = StepMask::forStep (4);
    f.target.fades.fadeInOverridden = true;
    f.target.startOverridden = true;
    f.apply();
    EXPECT_EQ (f.view().fadeColour, juce::Colour (0xff39ff88));
    EXPECT_TRUE (f.view().regionHighlighted);

    // Steps that disagree have no single value to draw, so a mixed fade-out hides the fades and a
    // mixed start hides the region.
    f.target.fades.fadeOutMixed = true;
    f.target.multiStep.startMixed = true;
    f.apply();
    EXPECT_FALSE (f.view().showFades);
    EXPECT_FALSE (f.view().showRegion);

    f.target.sampleTrack = false;
    f.apply();
    EXPECT_FALSE (f.view().isVisible());
}

TEST (InspectorSampleDisplay, AnotherSampleResetsTheZoomAPlayheadKeepsIt)
{
    InspectorSampleFixture f;
    auto& p = f.h.panel;
    p.setSampleView (3, { 0.25, 0.5 });
    EXPECT_DOUBLE_EQ (f.view().view.start, 0.25);

    p.setSampleDisplay ({ f.wave, "loop", 0.3 });
    EXPECT_DOUBLE_EQ (f.view().playheadPosition, 0.3);
    EXPECT_DOUBLE_EQ (f.view().view.start, 0.25);

    // A drag is faked here so the test can see that a change of sample cancels it as well as
    // resetting the view to 0..1.
    f.view().dragging = true;
    f.view().dragAxis = 1;
    p.setSampleDisplay ({ test::makeInspectorWaveform (192000, 48000.0, "other"), "other", -1.0 });
    EXPECT_DOUBLE_EQ (f.view().view.start, 0.0);
    EXPECT_DOUBLE_EQ (f.view().view.end, 1.0);
    EXPECT_FALSE (f.view().dragging);

    // A remembered view is normalised against the sample; a new key ends a drag.
    f.view().dragging = true;
    // The requested span of 0.001 is narrower than 1/64, so it is widened from its start: 0.9
    // stays and the end moves to 0.915625.
    p.setSampleView (4, { 0.9, 0.901 });
    EXPECT_FALSE (f.view().dragging);
    EXPECT_DOUBLE_EQ (f.view().view.end - f.view().view.start, 1.0 / 64.0);
    EXPECT_DOUBLE_EQ (f.view().view.end, 0.9 + 1.0 / 64.0);
    // A view that is not finite falls back to the whole sample.
    p.setSampleView (4, { std::numeric_limits<double>::infinity(), 0.5 });
    EXPECT_DOUBLE_EQ (f.view().view.start, 0.0);
    EXPECT_DOUBLE_EQ (f.view().view.end, 1.0);

    p.clearTarget();
    EXPECT_EQ (f.view().waveform, nullptr);
    EXPECT_FALSE (f.view().isVisible());
    EXPECT_EQ (p.sampleViewKey, 0u);
}

TEST (InspectorSampleDisplay, AHeldKnobKeepsItsValueWhenTheSampleChanges)
{
    InspectorSampleFixture f;
    auto& p = f.h.panel;
    f.target.baseLengthSync = f.target.lengthSync = 18;
    f.apply();
    EXPECT_EQ (p.lengthSlider.getValue(), 500000.0);

    // Nothing tells the panel when this flag changes; it is read through the isKnobHeld callback,
    // so the sample is handed over again after the release.
    f.h.knobsHeld = true;
    p.setSampleDisplay ({ test::makeInspectorWaveform (96000, 48000.0, "short"), "short", -1.0 });
    EXPECT_EQ (p.lengthSlider.getValue(), 500000.0);
    f.h.knobsHeld = false;
    p.setSampleDisplay ({ test::makeInspectorWaveform (96000, 48000.0, "short"), "short", -1.0 });
    EXPECT_EQ (p.lengthSlider.getValue(), 750000.0);   // from 25 % to the end of a 2 s sample
}

// Out-of-range values fall back to the first entry: bus -3 reads as 0 and mode 9 as 0. The last
// two flags of the mode call are the step override and the mixed state, in that order.
TEST (InspectorSampleDisplay, ModeAndOutputButtonsReadOutOfRangeValuesSafely)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    p.setAudioOutputDisplay (-3, true);
    EXPECT_EQ (p.audioOutputButton.outputBus, 0);
    EXPECT_TRUE (p.audioOutputButton.available);
    p.setAudioOutputDisplay (2, false);
    EXPECT_EQ (p.audioOutputButton.outputBus, 2);
    EXPECT_FALSE (p.audioOutputButton.available);

    p.setSamplePlaybackModeDisplay (static_cast<SamplePlaybackMode> (9), true, false);
    EXPECT_EQ (p.samplePlaybackModeButton.mode, 0);
    EXPECT_TRUE (p.samplePlaybackModeButton.stepOverride);
    p.setSamplePlaybackModeDisplay (SamplePlaybackMode::loopPingPong, false, true);
    EXPECT_EQ (p.samplePlaybackModeButton.mode, 3);
    EXPECT_TRUE (p.samplePlaybackModeButton.mixed);
}
} // namespace quenova
