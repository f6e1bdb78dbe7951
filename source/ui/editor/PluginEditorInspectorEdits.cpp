/*
 * Turns input from the inspector panel into processor edits, made either on a track's own settings
 * or as overrides on its selected steps. The wiring function routes each panel callback to a
 * handler, which finds a track index and a StepMask; an empty mask means the track itself. Knob
 * and sync changes get that target through the resolve functions, keyed by gesture slot or
 * parameter kind, while resets, modes, randomisation and the sample mode menu take the current
 * selection through inspectorSelectionTarget. Successful edits then push the new state back to the
 * track rows and the panel, mostly through finishInspectorEdit. The gesture records in
 * inspectorGestures are shared with the knob drag code, which fills them when a drag starts.
 */
#include "ui/editor/PluginEditor.h"

#include "ui/kit/MenuHost.h"

/*  Implementation notes

    Each command resolves its target, calls one processor editing operation (which opens and
    closes its own host gesture and marks a change only when something changed) and refreshes.
    A knob drag also holds an outer gesture from drag start to drag end, so the drag is one undo
    step; its values go to the track and steps where it began, and stop once the selection
    changed under it (the slot is then blocked until the mouse is released).
*/

namespace quenova
{
namespace
{
// Slot numbers index inspectorGestures. The tone knobs use 7 plus their kind, so those numbers are
// taken although they have no name here. The knob gesture handler compares against a literal 9 to
// give the pattern length an empty step mask, so patternLengthSlot and that literal must change
// together.
constexpr int noteSlot = 0, lengthSlot = 1, velocitySlot = 2, probabilitySlot = 3, startSlot = 4,
              patternLengthSlot = 9;

// Each thread gets its own generator, so drawing from it needs no lock.
juce::Random& inspectorRandom()
{
    // Seeded from the system's entropy the first time each thread asks.
    thread_local juce::Random random;
    return random;
}
} // namespace

// The callbacks capture a raw this pointer, so the panel must not call them once the editor is
// gone.
void PluginEditor::setUpInspectorCallbacks()
{
    auto& panel = inspectorPanel;
    panel.setNoteValueCallback ([this] (int value) { handleInspectorValueChanged (noteSlot, value); });
    panel.setLengthValueCallback ([this] (int value) { handleInspectorValueChanged (lengthSlot, value); });
    panel.setVelocityValueCallback ([this] (int value) { handleInspectorValueChanged (velocitySlot, value); });
    panel.setProbabilityValueCallback ([this] (int value) { handleInspectorValueChanged (probabilitySlot, value); });
    panel.setStartValueCallback ([this] (int value) { handleInspectorValueChanged (startSlot, value); });
    panel.setFadeInValueCallback ([this] (int value) { handleInspectorFadeChanged (StepParameterKind::fadeIn, value); });
    panel.setFadeOutValueCallback ([this] (int value) { handleInspectorFadeChanged (StepParameterKind::fadeOut, value); });
    panel.setPatternLengthValueCallback ([this] (int value) { handleInspectorPatternLengthChanged (value); });
    panel.setToneValueCallback ([this] (StepToneKind kind, int hz) { handleInspectorToneChanged (kind, hz); });
    panel.setToneClearCallback ([this] (StepToneKind kind) { clearInspectorTone (kind); });
    panel.lengthSyncCallback = [this] (int index) { handleInspectorSyncChanged (lengthSlot, index); };
    panel.startSyncCallback = [this] (int index) { handleInspectorSyncChanged (startSlot, index); };

    // A reset goes to a clear handler instead of the value callback: with steps selected it
    // removes their override, where sending the default value would store that default as a new
    // override.
    panel.noteSlider.resetAction = [this] { clearInspectorValue (noteSlot); };
    panel.lengthSlider.resetAction = [this] { clearInspectorValue (lengthSlot); };
    panel.velocitySlider.resetAction = [this] { clearInspectorValue (velocitySlot); };
    panel.probabilitySlider.resetAction = [this] { clearInspectorValue (probabilitySlot); };
    panel.startSlider.resetAction = [this] { clearInspectorValue (startSlot); };
    panel.fadeInSlider.resetAction = [this] { clearInspectorFade (StepParameterKind::fadeIn); };
    panel.fadeOutSlider.resetAction = [this] { clearInspectorFade (StepParameterKind::fadeOut); };

    panel.noteModeCallback = [this] (NotePlaybackMode mode) { handleInspectorNoteModeChanged (mode); };
    panel.stepSpeedCallback = [this] (StepSpeed speed) { handleInspectorStepSpeedChanged (speed); };
    panel.samplePlaybackModeCallback = [this] (SamplePlaybackMode mode, bool clear)
    {
        handleInspectorSamplePlaybackModeChanged (mode, clear);
    };
    panel.samplePlaybackModeMenuCallback = [this] (juce::Component& button)
    {
        // The panel hands over a plain Component; if it is not the expected button type, the
        // request is ignored.
        if (auto* modeButton = dynamic_cast<SamplePlaybackModeButton*> (&button))
            showSamplePlaybackModeMenu (*modeButton);
    };
    panel.audioOutputMenuCallback = [this] (juce::Component& button)
    {
        if (auto* outputButton = dynamic_cast<juce::Button*> (&button))
            openInspectorAudioOutputMenu (*outputButton);
    };
    panel.randomizeCallback = [this] (StepParameterKind kind, StepRandomizationScope scope,
                                      StepRandomizationConstraint constraint, StepNoteRandomizationRange range)
    {
        handleInspectorRandomize (kind, scope, constraint, range);
    };
    panel.sampleViewCallback = [this] (std::uint64_t key, SampleWaveformDisplay::ViewRange range)
    {
        storeInspectorSampleView (key, range);
    };
    // selectedTrack is read when the callback runs, not when it is wired, so the modulation edit
    // goes to the track selected at that moment.
    panel.setModulationCallbacks ([this] (ModulationDestination destination, int source)
                                  { addModulatorToTarget (selectedTrack, destination, source); },
                                  [this] (ModulationDestination destination)
                                  { clearTargetModulation (selectedTrack, destination); });
}

void PluginEditor::finishInspectorEdit()
{
    // The rows are updated first, because an edit may have added or removed overrides and each row
    // shows its mask of overridden steps. The inspector refresh then rebinds the panel and, if
    // that succeeds, syncs the header knobs.
    updateInspectorSelection();
    refreshInspector();
}

//==============================================================================
void PluginEditor::handleInspectorValueChanged (int slot, int value)
{
    int t = -1;
    StepMask steps;

    // Nothing is written or refreshed when the slot has no usable target; t and steps may only be
    // read after this succeeds.
    if (! resolveInspectorSlotTarget (slot, t, steps))
        return;

    const bool track = steps.isEmpty();
    const bool sample = processor.isSampleTrack (t);

    switch (slot)
    {
        case noteSlot:
            // The void casts on the step calls give both arms of the conditional the same type,
            // since the track setter returns nothing.
            track ? processor.setTrackMidiNote (t, value)
                  : void (processor.setStepsParameterOverride (t, StepParameterKind::note, steps, value));
            break;
        case lengthSlot:
            // The unit of value depends on the track type: sample tracks count length in
            // millionths, others in basis points. One half is therefore 500000 on a sample track
            // but 5000 on an instrument track, and passing one to the other's setter would be
            // wrong by a factor of 100.
            if (sample)
                track ? void (processor.setTrackLengthMillionths (t, value))
                      : void (processor.setStepsLengthOverrideMillionths (t, steps, value));
            else
                track ? processor.setTrackLengthBasisPoints (t, value)
                      : void (processor.setStepsParameterOverride (t, StepParameterKind::length, steps, value));
            break;
        case velocitySlot:
            track ? processor.setTrackVelocity (t, value)
                  : void (processor.setStepsParameterOverride (t, StepParameterKind::velocity, steps, value));
            break;
        case probabilitySlot:
            track ? processor.setTrackProbability (t, value)
                  : void (processor.setStepsParameterOverride (t, StepParameterKind::probability, steps, value));
            break;
        case startSlot:
            // Start applies to sample tracks only; on other tracks this leaves without an edit or
            // a refresh.
            if (! sample)
                return;

            track ? processor.setTrackStartMillionths (t, value)
                  : void (processor.setStepsParameterOverride (t, StepParameterKind::start, steps, value));
            break;
        default:
            return;
    }

    finishInspectorEdit();
}

void PluginEditor::handleInspectorSyncChanged (int slot, int index)
{
    int t = -1;
    StepMask steps;

    if (! resolveInspectorSlotTarget (slot, t, steps))
        return;

    const bool sample = processor.isSampleTrack (t);
    const bool track = steps.isEmpty();

    if (slot == lengthSlot)
    {
        // -1 is the lowest index accepted. The upper limit depends on the track type: sample
        // tracks go up to two below the largest 32-bit int, instrument tracks stop at
        // maxInstrumentLengthSyncIndex.
        if (index < -1 || index > (sample ? 2147483645 : maxInstrumentLengthSyncIndex))
            return;

        track ? void (processor.setTrackLengthSync (t, index)) : void (processor.setStepsLengthSyncOverride (t, steps, index));
    }
    else
    {
        // Every slot other than lengthSlot is handled as start, so callers must pass only these
        // two. Instrument tracks are refused, and no upper limit is applied to the index here.
        if (index < -1 || ! sample)
            return;

        track ? void (processor.setTrackStartSync (t, index)) : void (processor.setStepsStartSyncOverride (t, steps, index));
    }

    finishInspectorEdit();
}

void PluginEditor::handleInspectorToneChanged (StepToneKind kind, int hz)
{
    // The kind is checked first because the slot number below is computed from it.
    if (! isValidStepToneKind (kind))
        return;

    int t = -1;
    StepMask steps;

    if (! resolveInspectorSlotTarget (7 + static_cast<int> (kind), t, steps))
        return;

    // A step override is stored only when hz is a valid cutoff. Otherwise nothing is written for
    // the steps, but the refresh below still runs. The track value goes to the processor without
    // that check.
    if (steps.isEmpty())
        processor.setTrackToneHz (t, kind, hz);
    else if (StepSettingsModel::isValidCutoffHz (hz))
        processor.setStepsToneOverride (t, kind, steps, hz);

    finishInspectorEdit();
}

void PluginEditor::handleInspectorFadeChanged (StepParameterKind kind, int basisPoints)
{
    int t = -1;
    StepMask steps;

    // The order matters: the kind is checked before it selects a gesture, and isSampleTrack needs
    // the t that the resolve call fills in.
    if ((kind != StepParameterKind::fadeIn && kind != StepParameterKind::fadeOut)
        || ! resolveInspectorGestureTarget (kind, t, steps) || ! processor.isSampleTrack (t))
        return;

    if (steps.isEmpty())
        processor.setTrackFadeBasisPoints (t, kind, basisPoints);
    else
        processor.setStepsParameterOverride (t, kind, steps, basisPoints);

    finishInspectorEdit();
}

//==============================================================================
bool PluginEditor::inspectorSelectionTarget (int& trackIndex, StepMask& steps) const
{
    // On failure the output arguments stay untouched, so callers must test the result before using
    // them. Unlike the resolve functions, this takes no slot or kind and reads only the current
    // selection.
    if (! inspectorLayoutMatches() || ! isTrackValid (selectedTrack))
        return false;

    trackIndex = selectedTrack;
    // The mask is passed on only while a step selection counts as active; otherwise callers get an
    // empty mask and edit the track.
    steps = hasInspectorStepSelection() ? selectedSteps : StepMask {};
    return true;
}

void PluginEditor::clearInspectorValue (int slot)
{
    int t = -1;
    StepMask steps;

    if (! inspectorSelectionTarget (t, steps))
        return;

    // Steps can fall back to the track's value, so their override is removed. The track has
    // nothing to fall back to, so a default is written instead.
    const bool track = steps.isEmpty();
    const auto clearSteps = [&] (StepParameterKind kind) { processor.clearStepsParameterOverride (t, kind, steps); };

    switch (slot)
    {
        // The track default is MIDI note 60, middle C.
        case noteSlot:        track ? processor.setTrackMidiNote (t, 60) : clearSteps (StepParameterKind::note); break;
        // 10000 basis points is 100 percent. Sample tracks are also reset in this unit, although
        // their knob edits arrive in millionths.
        case lengthSlot:      track ? processor.setTrackLengthBasisPoints (t, 10000) : clearSteps (StepParameterKind::length); break;
        case velocitySlot:    track ? processor.setTrackVelocity (t, 100) : clearSteps (StepParameterKind::velocity); break;
        case probabilitySlot: track ? processor.setTrackProbability (t, 100) : clearSteps (StepParameterKind::probability); break;
        case startSlot:
            if (! processor.isSampleTrack (t))
                return;

            // As with edits, start can be reset on sample tracks only; the track default is zero.
            track ? processor.setTrackStartMillionths (t, 0) : clearSteps (StepParameterKind::start);
            break;
        default:
            return;
    }

    finishInspectorEdit();
}

void PluginEditor::clearInspectorFade (StepParameterKind kind)
{
    int t = -1;
    StepMask steps;

    if ((kind != StepParameterKind::fadeIn && kind != StepParameterKind::fadeOut) || ! inspectorSelectionTarget (t, steps)
        || ! processor.isSampleTrack (t))
        return;

    // For the track, no fade is stored as zero; steps lose their override and follow the track
    // again.
    if (steps.isEmpty())
        processor.setTrackFadeBasisPoints (t, kind, 0);
    else
        processor.clearStepsParameterOverride (t, kind, steps);

    finishInspectorEdit();
}

void PluginEditor::clearInspectorTone (StepToneKind kind)
{
    int t = -1;
    StepMask steps;

    if (! isValidStepToneKind (kind) || ! inspectorSelectionTarget (t, steps))
        return;

    // The track's low cut goes to 20 Hz and any other kind to 20000 Hz, the nominal ends of the
    // audible range.
    if (steps.isEmpty())
        processor.setTrackToneHz (t, kind, kind == StepToneKind::lowCut ? 20 : 20000);
    else
        processor.clearStepsToneOverride (t, kind, steps);

    finishInspectorEdit();
}

//==============================================================================
void PluginEditor::handleInspectorPatternLengthChanged (int steps)
{
    const auto& gesture = inspectorGestures[patternLengthSlot];

    // A blocked slot means the selection changed during the drag, so further values are dropped
    // until the knob gesture ends and clears the flag.
    if (gesture.blocked || ! inspectorLayoutMatches())
        return;

    int t = -1;

    if (gesture.active)
    {
        // The remembered track index is only meaningful while the layout is the one the drag began
        // with. After tracks are added, removed or moved, the same index could name another track,
        // so a changed revision drops the value.
        if (gesture.topologyGeneration != processor.getTrackLayoutRevision() || ! isTrackValid (gesture.trackIndex))
            return;

        t = gesture.trackIndex;
    }
    else
    {
        // Without a drag the length goes to the selected track, and only when no steps are
        // selected, because pattern length belongs to the track as a whole.
        if (! isTrackValid (selectedTrack) || hasInspectorStepSelection())
            return;

        t = selectedTrack;
    }

    // A length outside 1 to 256 is not written, yet the refreshes below still run, so the views
    // are updated from the stored length. For example, 257 changes nothing in the processor.
    if (steps >= 1 && steps <= 256)
        processor.setTrackPatternLength (t, steps);

    refreshTrack (t);
    finishInspectorEdit();
}

void PluginEditor::handleInspectorNoteModeChanged (NotePlaybackMode mode)
{
    int t = -1;
    StepMask steps;

    // Note mode exists per track only, so the change is refused while steps are selected, as are
    // mode values above 3.
    if (static_cast<int> (mode) > 3 || ! inspectorSelectionTarget (t, steps) || ! steps.isEmpty())
        return;

    processor.setTrackNotePlaybackMode (t, mode);
    // Only a track setting was written, so the rows' override marks need no update and the
    // inspector refresh is enough.
    refreshInspector();
}

void PluginEditor::handleInspectorStepSpeedChanged (StepSpeed speed)
{
    int t = -1;
    StepMask steps;

    // Speeds up to and including 24 are accepted, and like the note mode this is a track setting
    // that refuses a step selection.
    if (speed > 24 || ! inspectorSelectionTarget (t, steps) || ! steps.isEmpty())
        return;

    processor.setTrackStepSpeed (t, speed);
    refreshInspector();
}

//==============================================================================
void PluginEditor::handleInspectorSamplePlaybackModeChanged (SamplePlaybackMode mode, bool clear)
{
    int t = -1;
    StepMask steps;

    if (static_cast<int> (mode) > 3 || ! inspectorSelectionTarget (t, steps) || ! processor.isSampleTrack (t))
        return;

    // Selected steps either take the mode as an override or, with clear set, lose their override;
    // mode is then not used beyond the range check above.
    if (! steps.isEmpty())
    {
        if (clear)
            processor.clearStepsSamplePlaybackModeOverride (t, steps);
        else
            processor.setStepsSamplePlaybackModeOverride (t, steps, mode);
    }
    else if (! clear)
    {
        // Clear has no meaning for the track, which must keep some mode, so that combination
        // writes nothing and only refreshes.
        processor.setTrackSamplePlaybackMode (t, mode);
    }

    finishInspectorEdit();
}

bool PluginEditor::inspectorShowsSampleTarget (int trackIndex) const
{
    // appliedTarget is consulted only once it is marked valid. The panel can lag behind the
    // selection, so this asks what it currently displays, not what is selected.
    return inspectorPanel.appliedTargetValid && inspectorPanel.appliedTarget.trackIndex == trackIndex
        && inspectorPanel.appliedTarget.sampleTrack && inspectorPanel.samplePlaybackModeButton.isVisible();
}

void PluginEditor::openInspectorAudioOutputMenu (juce::Button& button)
{
    // Only while the inspector shows this track itself (no focused step) with its OUTPUT button;
    // the menu's result checks the token's revision again.
    const auto t = selectedTrack;
    const auto& token = inspectorPanel.audioOutputMenuToken;

    // The token must name the same track as the selection and the panel, otherwise its revision
    // would be checked against the wrong track.
    if (! inspectorLayoutMatches() || ! isTrackValid (t) || ! inspectorPanel.appliedTargetValid
        || inspectorPanel.appliedTarget.trackIndex != t || inspectorPanel.appliedTarget.focusStep >= 0
        || ! inspectorPanel.audioOutputButton.isVisible() || token.trackIndex != t)
        return;

    showTrackAudioOutputMenu (t, button, token.revision);
}

void PluginEditor::showSamplePlaybackModeMenu (SamplePlaybackModeButton& button)
{
    // Track, layout and panel revision are recorded before the menu opens, because the choice
    // arrives later and any of them may have changed by then.
    const auto t = selectedTrack;
    const auto generation = processor.getTrackLayoutRevision();
    const auto revision = inspectorPanel.targetRevision;

    if (! inspectorLayoutMatches() || ! isTrackValid (t) || ! processor.isSampleTrack (t) || ! inspectorShowsSampleTarget (t))
        return;

    const auto menu = createSamplePlaybackModeMenu (static_cast<SamplePlaybackMode> (button.mode), button.mixed);

    // The callback can outlive the editor, so it holds a SafePointer, which becomes null when the
    // component is deleted, and copies of the recorded values.
    showMenuAsync (lookAndFeel, button, menu, "SAMPLE MODE",
                   [editor = juce::Component::SafePointer<PluginEditor> (this), t, generation, revision] (int result)
                   {
                       if (editor == nullptr || result < 1 || result > 4)
                           return;

                       auto& e = *editor;

                       // If anything differs from what was recorded, the choice is dropped, so it
                       // cannot land on a target other than the one the menu was opened for.
                       if (! e.inspectorLayoutMatches() || e.processor.getTrackLayoutRevision() != generation
                           || e.selectedTrack != t || ! e.inspectorShowsSampleTarget (t)
                           || e.inspectorPanel.targetRevision != revision)
                           return;

                       // Menu results start at 1 and modes at 0, so result 3 selects mode 2. The
                       // handler looks up the selection itself and writes to the selected steps
                       // or, without any, to the track.
                       e.handleInspectorSamplePlaybackModeChanged (static_cast<SamplePlaybackMode> (result - 1), false);
                   },
                   false, true, 400, 10);
}

//==============================================================================
void PluginEditor::handleInspectorRandomize (StepParameterKind kind, StepRandomizationScope scope,
                                             StepRandomizationConstraint constraint, StepNoteRandomizationRange range)
{
    int t = -1;
    StepMask steps;

    // Randomising writes step overrides but is started from the track view only; which steps are
    // affected comes from scope, not from a selection.
    if (! inspectorSelectionTarget (t, steps) || ! steps.isEmpty())
        return;

    const auto rangeIndex = static_cast<int> (range);
    const bool inScale = constraint == StepRandomizationConstraint::inScale;

    // The enums are checked as plain integers, both ends included, so a value outside the expected
    // sets never reaches the processor.
    if (rangeIndex < 0 || rangeIndex > 4 || static_cast<int> (kind) < 0 || static_cast<int> (kind) > 6
        || static_cast<int> (scope) < 0 || static_cast<int> (scope) > 1 || static_cast<int> (constraint) < 0
        || static_cast<int> (constraint) > 1)
        return;

    // Only note randomisation within the scale may narrow the range.
    if ((inScale && kind != StepParameterKind::note) || (! inScale && rangeIndex != 0))
        return;

    auto& random = inspectorRandom();
    // Two 32-bit draws form one 64-bit seed. Going through uint32 first matters for the low half:
    // a draw of -1 becomes 0x00000000FFFFFFFF, whereas widening it directly would set the upper 32
    // bits too and overwrite the high half in the OR. Separate statements also fix the order of
    // the draws.
    const auto high = static_cast<std::uint64_t> (static_cast<std::uint32_t> (random.nextInt()));
    const auto low = static_cast<std::uint64_t> (static_cast<std::uint32_t> (random.nextInt()));

    // Both refreshes are skipped when the processor returns false.
    if (processor.randomizeStepParameterOverrides (t, kind, scope, constraint, range, (high << 32) | low))
    {
        refreshTrack (t);
        finishInspectorEdit();
    }
}
} // namespace quenova
