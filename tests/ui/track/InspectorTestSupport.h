#pragma once

#include "ui/kit/LookAndFeel.h"
#include "ui/track/InspectorDisplayPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace quenova::test
{
/** Every argument of InspectorDisplayPanel::setTarget with the values of a plain instrument
    track target (track 1, default note, one step long, nothing overridden or modulated), so a
    test names only what it changes. */
struct InspectorTargetArgs
{
    int trackIndex = 0, focusStep = -1, note = 60, length = 10000, velocity = 100, baseNote = 60, baseLength = 10000,
        lengthSync = -1, baseLengthSync = -1, startSync = -1, baseStartSync = -1;
    double bpm = 120.0;
    SamplePlaybackMode samplePlaybackMode = SamplePlaybackMode::oneShot;
    int baseVelocity = 100, start = 0, baseStart = 0;
    NotePlaybackMode notePlaybackMode = NotePlaybackMode::retrig;
    StepSpeed trackStepSpeed = 18, stepSpeed = 18;
    int patternLength = 32, basePatternLength = 32;
    bool noteOverridden = false, lengthOverridden = false, velocityOverridden = false, startOverridden = false;
    int lowCut = 20, highCut = 20000, baseLowCut = 20, baseHighCut = 20000;
    bool lowCutOverridden = false, highCutOverridden = false;
    TrackModulationState modulation;
    int scaleCode = 0;
    bool sampleTrack = false;
    InspectorMultiStepDisplay multiStep;
    InspectorSampleFadeDisplay fades;
    InspectorSampleLengthDisplay sampleLength;
    int probability = 100, baseProbability = 100;
    bool probabilityOverridden = false;

    InspectorTargetArgs& sourcesFor (ModulationDestination destination, std::uint8_t mask)
    {
        modulation.sourceMasks[static_cast<std::size_t> (destination)] = mask;
        return *this;
    }
};

inline void applyInspectorTarget (InspectorDisplayPanel& panel, const InspectorTargetArgs& a)
{
    panel.setTarget (a.trackIndex, a.focusStep, a.note, a.length, a.velocity, a.baseNote, a.baseLength, a.lengthSync,
                     a.baseLengthSync, a.startSync, a.baseStartSync, a.bpm, a.samplePlaybackMode, a.baseVelocity,
                     a.start, a.baseStart, a.notePlaybackMode, a.trackStepSpeed, a.stepSpeed, a.patternLength,
                     a.basePatternLength, a.noteOverridden, a.lengthOverridden, a.velocityOverridden,
                     a.startOverridden, a.lowCut, a.highCut, a.baseLowCut, a.baseHighCut, a.lowCutOverridden,
                     a.highCutOverridden, a.modulation, a.scaleCode, a.sampleTrack, a.multiStep, a.fades,
                     a.sampleLength, a.probability, a.baseProbability, a.probabilityOverridden);
}

/** A sample of `frames` frames at `rate` Hz with every coarse peak at +-`level` (stereo
    unless `channels` is 1) and, when `finePeaks` is set, as many fine peaks at +-`level` / 2. */
inline std::shared_ptr<SampleWaveform> makeInspectorWaveform (int frames, double rate, juce::String id = "wave",
                                                              int channels = 2, float level = 1.0f, int finePeaks = 0)
{
    auto wave = std::make_shared<SampleWaveform>();
    wave->id = id;
    wave->numFrames = frames;
    wave->sampleRateHz = rate;
    wave->numChannels = channels;
    wave->coarseBucketCount = SampleWaveform::maxCoarseBuckets;
    for (int c = 0; c < std::min (channels, 2); ++c)
    {
        for (auto& peak : wave->coarsePeaks[static_cast<std::size_t> (c)])
            peak = { -level, level };
        wave->finePeaks[static_cast<std::size_t> (c)].assign (static_cast<std::size_t> (finePeaks), { -level / 2, level / 2 });
    }
    wave->fineBucketCount = finePeaks;
    return wave;
}

/** A panel with its own look and feel, sized like the editor's inspector. */
struct InspectorPanelHarness
{
    LookAndFeel lookAndFeel;
    InspectorDisplayPanel panel { lookAndFeel };
    bool knobsHeld = false;

    explicit InspectorPanelHarness (int width = 1600, int height = 96)
    {
        panel.isKnobHeld = [this] (const juce::Component&) { return knobsHeld; };
        panel.setSize (width, height);
    }
};
} // namespace quenova::test
