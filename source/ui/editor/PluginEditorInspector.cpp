#include "ui/editor/PluginEditor.h"

#include "ui/editor/InspectorModulation.h"

#include <cmath>

/*  Implementation notes

    The inspector holds no processor: every value it shows is computed here from one copy of
    the track's step settings taken per refresh, so a refresh reads the model once however many
    steps are selected. A field's base value is what is stored (the step's own value where it
    has one, else the track's); its shown value adds the track's live modulation, except where
    the step owns the value, since modulation never moves a step's own value.
*/

namespace quenova
{
namespace
{
/** The shown and stored value of one field at the focus, and its marks over the selection. */
struct InspectorField
{
    int base = 0, shown = 0;
    bool overridden = false, mixed = false;
};

/** Computes a field over the focus and every selected step. `base (step)` reads the stored
    value, `owned (step)` whether the step overrides it, `modulate (value)` the shown value. */
template <typename Base, typename Owned, typename Modulate>
InspectorField scanInspectorField (int focus, bool stepMode, const StepMask& selected, Base&& base, Owned&& owned,
                                   Modulate&& modulate)
{
    InspectorField field;
    field.base = base (focus);
    field.shown = stepMode && owned (focus) ? field.base : modulate (field.base);

    for (int j = 0; j < StepMask::stepCount; ++j)
    {
        if (! selected.test (j))
            continue;

        const auto baseJ = base (j);
        const bool ownJ = owned (j);
        const auto shownJ = ownJ ? baseJ : modulate (baseJ);
        field.overridden |= ownJ;
        field.mixed |= shownJ != field.shown || baseJ != field.base;
    }

    return field;
}

/** A sync index with its selection marks: whether it differs among the steps and whether
    every step is synced. */
struct InspectorSyncField
{
    int base = -1, shown = -1;
    bool mixed = false, allSynced = false;
};

template <typename Base, typename Own, typename Shown>
InspectorSyncField scanInspectorSync (int focus, bool stepMode, const StepMask& selected, Base&& base, Own&& own,
                                      Shown&& shownOf)
{
    InspectorSyncField field;
    field.base = base (focus);
    field.shown = shownOf (field.base, stepMode && own (focus));
    field.allSynced = field.base != -1;

    if (! stepMode)
        return field;

    field.allSynced = true;

    for (int j = 0; j < StepMask::stepCount; ++j)
    {
        if (! selected.test (j))
            continue;

        const auto baseJ = base (j);
        const auto shownJ = shownOf (baseJ, own (j));
        field.mixed |= baseJ != field.base || shownJ != field.shown;
        field.allSynced &= baseJ != -1;
    }

    return field;
}

int shownSampleLengthSync (int index, bool own, float modulation)
{
    return own || index == -1 ? index : modulatedSampleLengthSync (index, modulation);
}

int shownSampleStartSync (int index, bool own, float modulation)
{
    return own || index == -1 ? index : modulatedSampleStartSync (index, modulation);
}
} // namespace

//==============================================================================
bool PluginEditor::hasInspectorStepSelection() const noexcept
{
    return inspectorFocusStep() >= 0;
}

int PluginEditor::inspectorFocusStep() const noexcept
{
    if (selectionCount < 1 || selectionCount > static_cast<int> (selectionOrder.size()))
        return -1;

    const auto focus = selectionOrder[static_cast<std::size_t> (selectionCount - 1)];
    return StepMask::isStepInRange (focus) ? focus : -1;
}

bool PluginEditor::inspectorLayoutMatches() const
{
    return knownTopologyGeneration == processor.getTrackLayoutRevision() && sessionsMatchProcessor();
}

//==============================================================================
bool PluginEditor::bindInspectorTarget()
{
    const auto t = selectedTrack;

    if (! inspectorLayoutMatches() || ! isTrackValid (t))
    {
        inspectorPanel.clearTarget();
        return true;
    }

    const auto runtime = processor.getTrackRuntime (t);

    if (runtime == nullptr || runtime->engine == nullptr)
    {
        inspectorPanel.clearTarget();
        return false;
    }

    const auto model = runtime->engine->getStepSettings();
    const auto modulation = processor.getTrackModulationState (t);
    const auto& m = modulation.values;
    const bool sample = processor.isSampleTrack (t);
    const auto focus = inspectorFocusStep();
    const bool stepMode = focus >= 0;
    const auto selected = stepMode ? selectedSteps : StepMask {};

    const auto scan = [&] (auto&& base, auto&& owned, auto&& modulate)
    {
        return scanInspectorField (focus, stepMode, selected, base, owned, modulate);
    };
    const auto integral = [] (float mod, int lo, int hi, float range)
    {
        return [=] (int v) { return applyIntegralModulation (v, mod, lo, hi, range); };
    };

    const auto note = scan ([&] (int s) { return model.getEffectiveNote (s); },
                            [&] (int s) { return model.hasStepNoteOverride (s); }, integral (m.note, 0, 127, 48.0f));

    const auto lengthOwned = [&] (int s) { return model.hasStepLengthOverride (s); };
    const auto length = sample
        ? scan ([&] (int s) { return model.getEffectiveLengthMillionths (s); }, lengthOwned,
                [&] (int v) { return applySampleLengthModulation (v, m.length); })
        : scan ([&] (int s) { return model.getEffectiveLengthBasisPoints (s); }, lengthOwned,
                [&] (int v) { return v > 10000 ? v : applyIntegralModulation (v, m.length, 0, 10000, 10000.0f); });

    const auto velocity = scan ([&] (int s) { return model.getEffectiveVelocity (s); },
                                [&] (int s) { return model.hasStepVelocityOverride (s); },
                                integral (m.velocity, 1, 127, 126.0f));
    const auto probability = scan ([&] (int s) { return model.getEffectiveProbability (s); },
                                   [&] (int s) { return model.hasStepProbabilityOverride (s); },
                                   integral (m.probability, 0, 100, 100.0f));

    InspectorField start, fadeIn, fadeOut;

    if (sample)
    {
        start = scan ([&] (int s) { return model.getEffectiveStartMillionths (s); },
                      [&] (int s) { return model.hasStepStartOverride (s); }, integral (m.start, 0, 1000000, 1000000.0f));

        const auto fade = [&] (StepParameterKind kind, float mod)
        {
            return scan ([&, kind] (int s) { return model.getEffectiveFadeBasisPoints (s, kind); },
                         [&, kind] (int s) { return model.getStepFadeOverrideBasisPoints (s, kind).has_value(); },
                         integral (mod, 0, 10000, 10000.0f));
        };
        fadeIn = fade (StepParameterKind::fadeIn, m.fadeIn);
        fadeOut = fade (StepParameterKind::fadeOut, m.fadeOut);
    }

    const auto tone = [&] (StepToneKind kind, float mod)
    {
        return scan ([&, kind] (int s) { return model.getEffectiveToneHz (kind, s); },
                     [&, kind] (int s) { return model.hasStepToneOverride (kind, s); },
                     [mod] (int v) { return applyCutoffModulation (v, mod); });
    };
    const auto lowCut = tone (StepToneKind::lowCut, m.lowCut);
    const auto highCut = tone (StepToneKind::highCut, m.highCut);

    const auto baseSpeed = readStepSpeed (processor.getTrackStepSpeed (t));
    const auto shownSpeed = applyStepSpeedModulation (baseSpeed, m.speed);
    const auto basePatternLength = processor.getTrackPatternLength (t);
    const auto shownPatternLength = applyPatternLengthModulation (basePatternLength, m.patternLength);

    const auto lengthSync = scanInspectorSync (
        focus, stepMode, selected,
        [&] (int s) { return s >= 0 ? model.getEffectiveLengthSync (s) : model.getTrackLengthSync(); },
        [&] (int s) { return model.getStepLengthSyncOverride (s).has_value(); },
        [&] (int index, bool own)
        {
            return sample ? shownSampleLengthSync (index, own, m.length)
                          : shownInstrumentLengthSync (index, own, m.length, baseSpeed, shownSpeed);
        });

    InspectorSyncField startSync;

    if (sample)
        startSync = scanInspectorSync (
            focus, stepMode, selected,
            [&] (int s) { return s >= 0 ? model.getEffectiveStartSync (s) : model.getTrackStartSync(); },
            [&] (int s) { return model.getStepStartSyncOverride (s).has_value(); },
            [&] (int index, bool own) { return shownSampleStartSync (index, own, m.start); });

    const auto baseMode = model.getEffectiveSamplePlaybackMode (focus);
    bool modeOverridden = false, modeMixed = false;

    if (sample)
    {
        for (int j = 0; j < StepMask::stepCount; ++j)
        {
            if (selected.test (j))
            {
                modeOverridden |= model.hasStepSamplePlaybackModeOverride (j);
                modeMixed |= model.getEffectiveSamplePlaybackMode (j) != baseMode;
            }
        }
    }

    InspectorMultiStepDisplay multiStep;
    multiStep.selectedSteps = selected;
    multiStep.noteMixed = note.mixed;
    multiStep.lengthMixed = lengthSync.mixed || (! lengthSync.allSynced && length.mixed);
    multiStep.velocityMixed = velocity.mixed;
    multiStep.probabilityMixed = probability.mixed;
    multiStep.startMixed = sample ? startSync.mixed || (! startSync.allSynced && start.mixed) : start.mixed;
    multiStep.lowCutMixed = lowCut.mixed;
    multiStep.highCutMixed = highCut.mixed;

    InspectorSampleFadeDisplay fades;
    fades.fadeIn = fadeIn.shown;
    fades.fadeOut = fadeOut.shown;
    fades.baseFadeIn = fadeIn.base;
    fades.baseFadeOut = fadeOut.base;
    fades.fadeInOverridden = fadeIn.overridden;
    fades.fadeOutOverridden = fadeOut.overridden;
    fades.fadeInMixed = fadeIn.mixed;
    fades.fadeOutMixed = fadeOut.mixed;

    InspectorSampleLengthDisplay sampleLength;

    if (sample)
    {
        sampleLength.lengthMillionths = length.shown;
        sampleLength.baseLengthMillionths = length.base;
    }

    const auto tempoMilli = processor.hostTempoMilliBpm.load (std::memory_order_acquire);
    const auto bpm = tempoMilli < 1000 ? 120.0 : static_cast<double> (tempoMilli) / 1000.0;
    const auto scaleCode = processor.getGlobalScaleCode();
    const auto lengthUnits = [sample] (int v) { return sample ? v / 100 : v; };

    inspectorPanel.setTarget (t, focus, note.shown, lengthUnits (length.shown), velocity.shown, note.base,
                              lengthUnits (length.base), lengthSync.shown, lengthSync.base, startSync.shown,
                              startSync.base, bpm, baseMode, velocity.base, start.shown, start.base,
                              processor.getTrackNotePlaybackMode (t), baseSpeed, shownSpeed, shownPatternLength,
                              basePatternLength, note.overridden, length.overridden, velocity.overridden,
                              start.overridden, lowCut.shown, highCut.shown, lowCut.base, highCut.base,
                              lowCut.overridden, highCut.overridden, modulation,
                              scaleCode >= 1 && scaleCode <= 192 ? scaleCode : 0, sample, multiStep, fades,
                              sampleLength, probability.shown, probability.base, probability.overridden);

    bindInspectorSample (t, sample);
    inspectorPanel.setSamplePlaybackModeDisplay (baseMode, modeOverridden, modeMixed);

    const auto bus = processor.getTrackAudioOutput (t);
    inspectorPanel.setAudioOutputDisplay (bus, processor.isAudioOutputAvailable (bus));
    return true;
}

void PluginEditor::bindInspectorSample (int trackIndex, bool sample)
{
    const auto display = sample ? processor.getSampleDisplay (trackIndex) : TrackEngine::SampleDisplayState {};
    inspectorPanel.setSampleDisplay (display);

    auto& session = trackSessions[static_cast<std::size_t> (trackIndex)];
    const auto key = display.waveform != nullptr ? display.waveform->id : juce::String();

    // Each track keeps its zoom until its sample changes.
    if (key != session.sampleViewKey)
    {
        session.sampleViewKey = key;
        session.sampleView = { 0.0, 1.0 };
    }

    inspectorPanel.setSampleView (session.trackRuntimeId, session.sampleView);
}

void PluginEditor::storeInspectorSampleView (std::uint64_t key, SampleWaveformDisplay::ViewRange range)
{
    for (auto& session : trackSessions)
    {
        if (session.trackRuntimeId == key)
        {
            session.sampleView = range;
            return;
        }
    }
}

//==============================================================================
int PluginEditor::inspectorSlotFor (StepParameterKind kind) noexcept
{
    static constexpr int slots[] = { 0, 1, 2, 4, 5, 6, 3 };
    const auto index = static_cast<int> (kind);
    return index >= 0 && index < 7 ? slots[index] : -1;
}

bool PluginEditor::resolveInspectorSlotTarget (int slot, int& trackIndex, StepMask& steps) const
{
    if (slot < 0 || slot >= static_cast<int> (inspectorGestures.size()) || ! inspectorLayoutMatches())
        return false;

    const auto& gesture = inspectorGestures[static_cast<std::size_t> (slot)];

    if (gesture.active)
    {
        if (gesture.topologyGeneration != processor.getTrackLayoutRevision() || ! isTrackValid (gesture.trackIndex))
            return false;

        trackIndex = gesture.trackIndex;
        steps = gesture.steps;
        return true;
    }

    if (gesture.blocked || ! isTrackValid (selectedTrack))
        return false;

    trackIndex = selectedTrack;
    steps = hasInspectorStepSelection() ? selectedSteps : StepMask {};
    return true;
}

bool PluginEditor::resolveInspectorGestureTarget (StepParameterKind kind, int& trackIndex, StepMask& steps) const
{
    return resolveInspectorSlotTarget (inspectorSlotFor (kind), trackIndex, steps);
}
} // namespace quenova
