/*
 * Applies a track or step target to the inspector's knobs, labels, menus and accessibility texts.
 * setTarget packs its arguments into an AppliedTarget, returns early if nothing changed, and
 * otherwise stores it and runs the update methods in a fixed order. Knob positions hold the base
 * values, while colours, centre text and the modulated value show what an override or modulation
 * does to them. Revision counters and context tokens record when a menu's owner or contents
 * change. The linked start and length helpers at the end turn musical durations into millionths of
 * the current sample, and fall back to the base values without a usable one.
 */
#include "ui/track/InspectorDisplayPanel.h"

#include "ui/kit/UiHelpers.h"
#include "ui/track/InspectorValueTexts.h"

#include <bit>
#include <cmath>

namespace quenova
{
namespace
{
const juce::Colour inspectorOverriddenColour { 0xff39ff88 };
const juce::Colour inspectorModulatedColour { 0xffc39cff };
const juce::Colour plainValueColour { 0xfff2f2f2 };
const juce::Colour plainCaptionColour { 0xffa0a0a0 };

// The value becomes the last decimal digit of the token built by knobContextToken, so it has to
// stay within 0 to 9. All ten digits are taken; an eleventh field needs a larger multiplier there.
enum KnobField : int { noteField, lengthField, velocityField, probabilityField, startField, fadeInField,
                       fadeOutField, lowCutField, highCutField, patternLengthField };

int knobContextToken (int trackIndex, int focusStep, KnobField field) noexcept
{
    // Packs track, step and field into one number. Adding 1 turns a focusStep of -1 into 0, and
    // the factor 257 keeps tracks apart as long as focusStep + 1 stays below 257. Track 2, step 4
    // and velocityField give (3 * 257 + 5) * 10 + 2 = 7762.
    return ((trackIndex + 1) * 257 + (focusStep + 1)) * 10 + field;
}

void writeClearContext (RotarySlider& knob, bool enabled, int token, std::uint64_t revision)
{
    auto& context = knob.clearLockMenu;
    // The token advances when the availability, owner or revision really differs. Without this
    // early return each refresh would look like a new context, even with nothing changed.
    if (context.available == enabled && context.ownerKey == token && context.ownerValue == revision)
        return;
    context.available = enabled;
    context.ownerKey = token;
    context.ownerValue = revision;
    ++context.token;
}

void writeRandomizeContext (RotarySlider& knob, bool enabled, int token, std::uint64_t revision,
                            StepParameterKind kind, int scaleCode)
{
    auto& context = knob.randomizeMenu;
    // Scale entries make sense for the note knob alone, so they are hidden for the other kinds.
    // scaleCode takes part in the comparison, which means that choosing another scale also
    // advances the token.
    const auto hideScaleItems = kind != StepParameterKind::note;
    if (context.available == enabled && context.ownerKey == token && context.ownerValue == revision
        && context.scaleItemsHidden == hideScaleItems && context.scaleCode == scaleCode)
        return;
    context.available = enabled;
    context.ownerKey = token;
    context.ownerValue = revision;
    context.scaleItemsHidden = hideScaleItems;
    context.scaleCode = scaleCode;
    ++context.token;
}

void writeModulationContext (RotarySlider& knob, bool enabled, int token, std::uint64_t revision, std::uint8_t sources)
{
    auto& context = knob.modulationMenu;
    // The routed sources are part of the comparison, so adding or removing a modulation source
    // advances the token even while the owner stays the same.
    if (context.available == enabled && context.ownerKey == token && context.ownerValue == revision
        && context.routedSources == sources)
        return;
    context.available = enabled;
    context.ownerKey = token;
    context.ownerValue = revision;
    context.routedSources = sources;
    ++context.token;
}

void setKnobValueQuietly (RotarySlider& knob, double value)
{
    // Suppressing the notification keeps a display refresh from being reported to listeners as if
    // the user had turned the knob.
    if (knob.getValue() != value)
        knob.setValue (value, juce::dontSendNotification);
}

void setInspectorLabelText (juce::Label& label, const juce::String& text)
{
    // Here and in the two helpers below, an unchanged text is not written again, since these run
    // on every full refresh.
    if (label.getText() != text)
        label.setText (text, juce::dontSendNotification);
}

void setKnobTextsIfChanged (juce::Component& component, const juce::String& title, const juce::String& description)
{
    if (component.getTitle() != title)
        component.setTitle (title);
    if (component.getDescription() != description)
        component.setDescription (description);
}

void setTooltipIfChanged (RotarySlider& knob, const juce::String& tooltip)
{
    if (knob.getTooltip() != tooltip)
        knob.setTooltip (tooltip);
}

int countSelectedSteps (const StepMask& steps) noexcept
{
    int count = 0;
    // Each word holds one bit per step, so the sum of set bits is the selection size: words 0b1011
    // and 0b1 count as 4.
    for (auto word : steps.words)
        count += std::popcount (word);
    return count;
}

juce::String baseNoteText (int baseNote, bool sampleTrack)
{
    // Sample tracks show the distance from defaultNote in semitones, so defaultNote + 3 reads "3
    // st" and defaultNote itself "0 st". Instrument tracks show a note name, clamped first to the
    // valid note range.
    if (sampleTrack)
        return juce::String (baseNote - defaultNote) + " st";
    return midiNoteName (juce::jlimit (minNote, maxNote, baseNote));
}

} // namespace

bool InspectorDisplayPanel::AppliedTarget::sameAs (const AppliedTarget& o) const noexcept
{
    // setTarget skips its whole refresh when this returns true, so every field it fills in has to
    // be compared here. A field left out would change without the inspector showing it. The tempo
    // is compared by its bits: an unchanged NaN then counts as equal, whereas == would force a
    // full refresh on each call.
    return trackIndex == o.trackIndex && focusStep == o.focusStep && note == o.note && length == o.length
        && velocity == o.velocity && probability == o.probability && baseNote == o.baseNote
        && baseLength == o.baseLength && lengthSync == o.lengthSync && baseLengthSync == o.baseLengthSync
        && startSync == o.startSync && baseStartSync == o.baseStartSync
        && std::bit_cast<std::uint64_t> (bpm) == std::bit_cast<std::uint64_t> (o.bpm)
        && samplePlaybackMode == o.samplePlaybackMode && baseVelocity == o.baseVelocity
        && baseProbability == o.baseProbability && start == o.start && baseStart == o.baseStart && fades == o.fades
        && lengthMillionths == o.lengthMillionths && baseLengthMillionths == o.baseLengthMillionths
        && notePlaybackMode == o.notePlaybackMode && trackStepSpeed == o.trackStepSpeed && stepSpeed == o.stepSpeed
        && patternLength == o.patternLength && basePatternLength == o.basePatternLength
        && noteOverridden == o.noteOverridden && lengthOverridden == o.lengthOverridden
        && velocityOverridden == o.velocityOverridden && probabilityOverridden == o.probabilityOverridden
        && startOverridden == o.startOverridden && lowCut == o.lowCut && highCut == o.highCut
        && baseLowCut == o.baseLowCut && baseHighCut == o.baseHighCut && lowCutOverridden == o.lowCutOverridden
        && highCutOverridden == o.highCutOverridden && sourceMasks == o.sourceMasks && scaleCode == o.scaleCode
        && sampleTrack == o.sampleTrack && multiStep == o.multiStep;
}

bool InspectorDisplayPanel::knobHeld (const RotarySlider& knob) const
{
    // The isKnobHeld callback, when set, replaces the mouse test completely. Refresh code asks
    // this before writing a knob value, so that an update arriving during a drag does not pull the
    // knob from under the user.
    return isKnobHeld ? isKnobHeld (knob) : knob.isMouseButtonDown();
}

void InspectorDisplayPanel::closeValueEntries()
{
    // setTarget calls this when the track, step or selection changes, since an entry left open
    // would otherwise outlive the target it was opened for.
    for (auto* knob : valueKnobs())
        knob->finishValueEntry (false);
}

//==============================================================================
void InspectorDisplayPanel::setTarget (int trackIndex, int focusStep, int note, int length, int velocity, int baseNote,
                                       int baseLength, int lengthSync, int baseLengthSync, int startSync,
                                       int baseStartSync, double bpm, SamplePlaybackMode samplePlaybackMode,
                                       int baseVelocity, int start, int baseStart, NotePlaybackMode notePlaybackMode,
                                       StepSpeed trackStepSpeed, StepSpeed stepSpeed, int patternLength,
                                       int basePatternLength, bool noteOverridden, bool lengthOverridden,
                                       bool velocityOverridden, bool startOverridden, int lowCut, int highCut,
                                       int baseLowCut, int baseHighCut, bool lowCutOverridden, bool highCutOverridden,
                                       const TrackModulationState& modulation, int scaleCode, bool sampleTrack,
                                       const InspectorMultiStepDisplay& multiStep,
                                       const InspectorSampleFadeDisplay& fades,
                                       const InspectorSampleLengthDisplay& sampleLength, int probability,
                                       int baseProbability, bool probabilityOverridden)
{
    // The new state is built completely before anything is stored, because the early return and
    // the change flags below need both the old and the new target.
    AppliedTarget t;
    t.trackIndex = trackIndex;
    t.focusStep = focusStep;
    t.note = note;
    t.length = length;
    t.velocity = velocity;
    t.probability = probability;
    t.baseNote = baseNote;
    t.baseLength = baseLength;
    t.lengthSync = lengthSync;
    t.baseLengthSync = baseLengthSync;
    t.startSync = startSync;
    t.baseStartSync = baseStartSync;
    t.bpm = bpm;
    t.samplePlaybackMode = samplePlaybackMode;
    t.baseVelocity = baseVelocity;
    t.baseProbability = baseProbability;
    t.start = start;
    t.baseStart = baseStart;
    t.fades = fades;
    // A negative value means that no precise length was supplied, so it is derived from basis
    // points. One basis point is 100 millionths: a length of 5000 becomes 500000, which is 50
    // percent.
    t.lengthMillionths = sampleLength.lengthMillionths < 0 ? length * 100 : sampleLength.lengthMillionths;
    t.baseLengthMillionths = sampleLength.baseLengthMillionths < 0 ? baseLength * 100 : sampleLength.baseLengthMillionths;
    t.notePlaybackMode = notePlaybackMode;
    t.trackStepSpeed = trackStepSpeed;
    t.stepSpeed = stepSpeed;
    t.patternLength = patternLength;
    t.basePatternLength = basePatternLength;
    t.noteOverridden = noteOverridden;
    t.lengthOverridden = lengthOverridden;
    t.velocityOverridden = velocityOverridden;
    t.probabilityOverridden = probabilityOverridden;
    t.startOverridden = startOverridden;
    t.lowCut = lowCut;
    t.highCut = highCut;
    t.baseLowCut = baseLowCut;
    t.baseHighCut = baseHighCut;
    t.lowCutOverridden = lowCutOverridden;
    t.highCutOverridden = highCutOverridden;

    // Entry i names the destination whose mask is stored at index i, and the rest of the class
    // reads those masks through noteSources, lengthSources and the other index constants. This
    // order has to match those constants, or a knob would show another parameter's modulation. The
    // list also needs at least as many entries as sourceMasks.
    const ModulationDestination maskOrder[] = {
        ModulationDestination::note,    ModulationDestination::length,  ModulationDestination::velocity,
        ModulationDestination::probability, ModulationDestination::start, ModulationDestination::fadeIn,
        ModulationDestination::fadeOut, ModulationDestination::lowCut,  ModulationDestination::highCut,
        ModulationDestination::trackLength, ModulationDestination::speed,
    };
    for (std::size_t i = 0; i < t.sourceMasks.size(); ++i)
        t.sourceMasks[i] = modulation.sourceMasks[static_cast<std::size_t> (maskOrder[i])];

    t.scaleCode = scaleCode;
    t.sampleTrack = sampleTrack;
    t.multiStep = multiStep;

    // deferredRefresh is set when a knob was held during the last pass and so may have kept an
    // outdated value. An identical target must then still go through, or that knob would not catch
    // up after release.
    if (hasTarget && appliedTargetValid && ! deferredRefresh && t.sameAs (appliedTarget))
        return;

    const auto hadTarget = hasTarget;
    const auto wasValid = appliedTargetValid;
    // This is a reference, not a copy, so the three comparisons below have to be made before
    // appliedTarget is overwritten.
    const auto& previous = appliedTarget;
    const auto selectionChanged = ! wasValid || t.multiStep.selectedSteps != previous.multiStep.selectedSteps;
    const auto targetMoved = ! wasValid || t.trackIndex != previous.trackIndex || t.focusStep != previous.focusStep;
    const auto kindChanged = ! wasValid || t.sampleTrack != previous.sampleTrack;

    // The revision is written into every knob context as ownerValue, so a changed selection renews
    // those contexts even if track and step stay the same.
    if (selectionChanged)
        ++selectionRevision;

    // Entries are closed while appliedTarget still holds the old target, so anything that closing
    // sets off sees the target the entry belonged to.
    if (! hadTarget || targetMoved || selectionChanged)
        closeValueEntries();

    // The update methods that follow depend on this being stored first: updateMenuTokens and
    // updateSampleWaveformDisplay read appliedTarget rather than taking the new target as an
    // argument.
    appliedTarget = t;
    if (! hadTarget || targetMoved || kindChanged)
        ++targetRevision;
    appliedTargetValid = true;
    if (kindChanged)
        resized();

    // Runs for the first target after a time without one. It shows the sample-only controls as
    // well; updateVisibility further down hides them again for instrument tracks, so it has to
    // come later.
    if (! hadTarget)
    {
        hasTarget = true;
        stopTimer();
        for (auto* label : { &noteLabel, &lengthLabel, &velocityLabel, &probabilityLabel, &startLabel, &fadeInLabel,
                             &fadeOutLabel, &lowCutLabel, &highCutLabel })
            label->setVisible (true);
        for (auto* knob : { &noteSlider, &lengthSlider, &velocitySlider, &probabilitySlider, &startSlider,
                            &fadeInSlider, &fadeOutSlider, &lowCutSlider, &highCutSlider })
            knob->setVisible (true);
    }

    // A focus step outside 0 to maxSteps - 1 means that the track itself is being edited. The
    // menus handled by updateMenuTokens belong to the track, so a focused step gives them the
    // owner -1.
    const auto focused = focusStep >= 0 && focusStep < maxSteps;
    updateMenuTokens (focused ? -1 : trackIndex, hadTarget);
    updateKnobContexts (t);
    updateVisibility (t);
    updateKindTexts (sampleTrack);

    // Sample tracks accept the mode values 0 and 1, instrument tracks 0 to 2; anything higher is
    // displayed as retrig. The value 2 is therefore shown as it is on an instrument track, but as
    // retrig on a sample track.
    noteModeButton.setDisplayedMode (
        (static_cast<int> (notePlaybackMode) >= (sampleTrack ? 2 : 3)) ? NotePlaybackMode::retrig : notePlaybackMode,
        sampleTrack);
    // The button gets both the track's own speed setting and the speed in effect, which can
    // differ.
    stepSpeedButton.setStepSpeed (readStepSpeed (trackStepSpeed));
    stepSpeedButton.setEffectiveStepSpeed (stepSpeed);
    stepSpeedButton.setModulationAssigned (t.sourceMasks[stepSpeedSources] != 0);

    updateContextLabels (t);
    // Knob values come before the live displays because this call may switch the length knob's
    // range, and applyLiveDisplay clamps the modulated value to the range it finds.
    updateKnobValues (t);
    updateLiveDisplays (t);
    updateMixedMarks (t);
    updateAccessibilityDescription (t);

    updateSampleWaveformDisplay();
    resized();
    repaint();
}

void InspectorDisplayPanel::updateMenuTokens (int owner, bool hadTarget)
{
    for (auto* token : { &noteModeMenuToken, &stepSpeedMenuToken, &audioOutputMenuToken })
    {
        // A new owner advances the revision. The note mode token also advances for the first
        // target after an empty inspector, even if the owner is the same as before.
        if (token->trackIndex != owner || (token == &noteModeMenuToken && ! hadTarget))
        {
            token->trackIndex = owner;
            ++token->revision;
        }
    }

    const auto speedSources = appliedTarget.sourceMasks[stepSpeedSources];
    // The speed menu's contents also depend on its modulation sources, so a change in them
    // advances the revision without a change of owner.
    if (speedSources != stepSpeedModulationSources)
    {
        stepSpeedModulationSources = speedSources;
        ++stepSpeedMenuToken.revision;
    }
}

void InspectorDisplayPanel::updateKnobContexts (const AppliedTarget& t)
{
    const auto focused = t.focusStep >= 0 && t.focusStep < maxSteps;
    // Clearing applies to a focused step that has its own value, and randomizing to a whole track,
    // so the two are not enabled at the same time on one knob.
    const auto trackTarget = ! focused;
    const auto sample = t.sampleTrack;
    const auto revision = selectionRevision;
    const auto token = [&t] (KnobField field) { return knobContextToken (t.trackIndex, t.focusStep, field); };
    // Codes outside 1 to 192 are passed on as 0, so 193 and -1 both end up as 0.
    const auto scale = (t.scaleCode >= 1 && t.scaleCode <= 192) ? t.scaleCode : 0;

    struct Row
    {
        RotarySlider* knob;
        KnobField field;
        bool clearEnabled;
        // An empty kind means that the knob has no randomize menu. Its randomize context is then
        // not written at all, rather than written as disabled.
        std::optional<StepParameterKind> randomizeKind;
        bool randomizeEnabled;
        bool modulationEnabled;
        std::uint8_t sources;
    };

    // START and the fades need a sample track for all three menus. The two cut filters have no
    // randomize kind. The pattern length belongs to the track, so it has no step value to clear
    // and can be modulated only while no step is focused.
    const Row rows[] = {
        { &noteSlider, noteField, focused && t.noteOverridden, StepParameterKind::note, trackTarget, true,
          t.sourceMasks[noteSources] },
        { &lengthSlider, lengthField, focused && t.lengthOverridden, StepParameterKind::length, trackTarget, true,
          t.sourceMasks[lengthSources] },
        { &velocitySlider, velocityField, focused && t.velocityOverridden, StepParameterKind::velocity, trackTarget,
          true, t.sourceMasks[velocitySources] },
        { &probabilitySlider, probabilityField, focused && t.probabilityOverridden, StepParameterKind::probability,
          trackTarget, true, t.sourceMasks[probabilitySources] },
        { &startSlider, startField, focused && sample && t.startOverridden, StepParameterKind::start,
          trackTarget && sample, sample, t.sourceMasks[startSources] },
        { &fadeInSlider, fadeInField, focused && sample && t.fades.fadeInOverridden, StepParameterKind::fadeIn,
          trackTarget && sample, sample, t.sourceMasks[fadeInSources] },
        { &fadeOutSlider, fadeOutField, focused && sample && t.fades.fadeOutOverridden, StepParameterKind::fadeOut,
          trackTarget && sample, sample, t.sourceMasks[fadeOutSources] },
        { &lowCutSlider, lowCutField, focused && t.lowCutOverridden, std::nullopt, false, true, t.sourceMasks[lowCutSources] },
        { &highCutSlider, highCutField, focused && t.highCutOverridden, std::nullopt, false, true,
          t.sourceMasks[highCutSources] },
        { &patternLengthSlider, patternLengthField, false, std::nullopt, false, trackTarget,
          t.sourceMasks[patternLengthSources] },
    };

    for (const auto& row : rows)
    {
        writeClearContext (*row.knob, row.clearEnabled, token (row.field), revision);

        // The scale is passed on for the note knob and replaced by 0 for the rest, so a scale
        // change does not advance their tokens.
        if (row.randomizeKind)
            writeRandomizeContext (*row.knob, row.randomizeEnabled, token (row.field), revision, *row.randomizeKind,
                                   *row.randomizeKind == StepParameterKind::note ? scale : 0);

        // Sample-only destinations and TR LENGTH carry no owner while they cannot be modulated.
        const auto modulationToken = row.modulationEnabled ? token (row.field) : -1;
        // A disabled context gets an empty source mask too, which keeps changes in unused masks
        // from advancing its token.
        writeModulationContext (*row.knob, row.modulationEnabled, modulationToken, revision,
                                row.modulationEnabled ? row.sources : std::uint8_t { 0 });
    }
}

void InspectorDisplayPanel::updateVisibility (const AppliedTarget& t)
{
    const auto trackTarget = ! (t.focusStep >= 0 && t.focusStep < maxSteps);

    // Pattern length, output, note mode and speed are settings of the whole track, so they
    // disappear while a step is focused. The list type is spelled out because pointers to
    // different component classes would not deduce to one type.
    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &patternLengthLabel, &patternLengthSlider, &audioOutputLabel, &audioOutputButton, &noteModeLabel,
             &noteModeButton, &stepSpeedLabel, &stepSpeedButton })
        c->setVisible (trackTarget);

    // These controls follow the track kind alone and stay visible for a sample track whether or
    // not a step is focused.
    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &samplePlaybackModeButton, &startLabel, &startSlider, &fadeInLabel, &fadeInSlider, &fadeOutLabel,
             &fadeOutSlider })
        c->setVisible (t.sampleTrack);
}

void InspectorDisplayPanel::updateKindTexts (bool sample)
{
    // The same knobs serve both track kinds, so captions, descriptions and tooltips are rewritten
    // for the kind. A sample track's note value reads as a transposition, an instrument's as a
    // MIDI note.
    const auto noteCaption = sample ? "PITCH" : "NOTE";
    setInspectorLabelText (noteLabel, noteCaption);
    setKnobTextsIfChanged (noteSlider, noteCaption,
                       sample ? "Semitone transposition for the selected sample track or step; 0 is the original pitch"
                              : "MIDI note for the selected track or step");
    setTooltipIfChanged (noteSlider,
                         sample ? "PITCH - semitone transposition; 0 is the original pitch; right-click a Track value "
                                  "to randomize its steps, or an overridden Step value to clear it"
                                : "NOTE - right-click a Track value to randomize its steps; choose SCALE and an optional "
                                  "1-4 octave span around Track NOTE; right-click an overridden Step value to clear it; "
                                  "double-click to reset");

    setKnobTextsIfChanged (lengthSlider, "LENGTH",
                       sample ? "Length percentage of the original sample source region before pitch; Alt-drag selects a musical duration"
                              : "Note gate length: a percentage of the sequencer step, up to 128 steps, or INF; "
                                "Alt-drag selects a musical duration");
    setTooltipIfChanged (lengthSlider,
                         sample ? "LENGTH - live source region before pitch; Alt-drag selects a musical duration; ONE SHOT "
                                  "can ring through rests, GATE/LOOP stop at the step or TIE end; TIE uses the first "
                                  "step's settings, including live START/LENGTH/mode edits"
                                : "LENGTH - note gate: up to 100% of the step, then a number of steps such as 1.5, 6.75 "
                                  "or 17 steps; up to 128 steps, then INF, which holds until the next enabled step or "
                                  "Stop; Alt-drag snaps to a musical duration up to 4/1 (at most 128 steps)");

    setKnobTextsIfChanged (velocitySlider, "VELOCITY",
                       sample ? "Live sample volume for the selected track or step; 127 is the original source level"
                              : "MIDI Note On velocity for the selected track or step");
    setTooltipIfChanged (velocitySlider,
                         sample ? "VELOCITY - live sample volume, 1-127; 127 is the original level; TIE uses the first "
                                  "step's settings; right-click a Track value to randomize its steps, or an overridden "
                                  "Step value to clear it; double-click to reset"
                                : "VELOCITY - right-click a Track value to randomize its steps; right-click an overridden "
                                  "Step value to clear it; double-click to reset");

    // An instrument track has no start offset and its START knob is hidden, so the texts are
    // emptied instead of keeping the sample wording.
    setKnobTextsIfChanged (startSlider, "START",
                       sample ? "Start offset from the original sample source before pitch; Alt-drag selects a musical offset"
                              : juce::String());
    setTooltipIfChanged (startSlider,
                         sample ? "START - source offset before pitch; Alt-drag selects a musical offset that follows "
                                  "project tempo; right-click a Track value to randomize its steps, or an overridden Step "
                                  "value to clear it"
                                : juce::String());

    setKnobTextsIfChanged (probabilitySlider, "PROB", "Chance that an enabled step plays when the transport reaches it");
    setTooltipIfChanged (probabilitySlider,
                         "PROB - chance that an enabled step plays; a skipped step breaks TIE and SLIDE; right-click a "
                         "Track value to randomize its steps, or an overridden Step value to clear it; double-click to reset");

    // The reset value has to be in the unit of the current kind: the full sample in millionths, or
    // one step in basis points.
    lengthSlider.setDoubleClickReturnValue (true, sample ? maxLengthMillionths : oneStepBasisPoints, juce::ModifierKeys());
}

void InspectorDisplayPanel::updateContextLabels (const AppliedTarget& t)
{
    // Track and step indices start at zero, so 1 is added for display.
    setInspectorLabelText (trackContextLabel, "TR " + twoDigitTrackNumber (t.trackIndex + 1));
    trackContextLabel.setVisible (true);

    const auto focused = t.focusStep >= 0 && t.focusStep < maxSteps;
    if (! focused)
    {
        setInspectorLabelText (contextLabel, {});
        contextLabel.setVisible (false);
        return;
    }

    // Two or more selected steps show their count, such as "ST x3". With fewer, the label names
    // the focused step.
    const auto selected = countSelectedSteps (t.multiStep.selectedSteps);
    setInspectorLabelText (contextLabel, selected >= 2 ? "ST x" + juce::String (selected)
                                              : "ST " + twoDigitTrackNumber (t.focusStep + 1));
    contextLabel.setVisible (true);
}

void InspectorDisplayPanel::updateKnobValues (const AppliedTarget& t)
{
    // The knobs are set to base values, also while a step is focused or modulation is active; live
    // values are handed over separately by updateLiveDisplays. Each knob is skipped while held,
    // and each value is clamped to its parameter's limits.
    if (! knobHeld (noteSlider))
        setKnobValueQuietly (noteSlider, juce::jlimit (minNote, maxNote, t.baseNote));

    // The length knob counts millionths of the sample on sample tracks and basis points of a step
    // on instrument tracks. The range has to change before the value is set, or the new value
    // would be limited by the old range. The switch happens even while the knob is held.
    if (lengthRangeIsSample != t.sampleTrack)
    {
        if (t.sampleTrack)
        {
            lengthSlider.setNormalisableRange (juce::NormalisableRange<double> (0.0, maxLengthMillionths, 1.0));
            lengthSlider.stepValue = nullptr;
        }
        else
        {
            setInstrumentLengthRange();
        }
        lengthRangeIsSample = t.sampleTrack;
    }

    if (! knobHeld (lengthSlider))
    {
        double value = 0.0;
        // A free length is used directly. A linked one is converted to the knob's unit: from the
        // sample's duration for sample tracks, and from the track's step speed for instruments.
        // updateLiveDisplays uses the effective step speed instead, since it shows the current
        // rather than the base state.
        if (t.baseLengthSync == freeSync)
            value = t.sampleTrack ? t.baseLengthMillionths : t.baseLength;
        else
            value = t.sampleTrack ? linkedLengthMillionths (t, t.baseLengthSync)
                                  : instrumentSyncLengthBasisPoints (t.baseLengthSync, t.trackStepSpeed);
        setKnobValueQuietly (lengthSlider, juce::jlimit (0.0, t.sampleTrack ? double (maxLengthMillionths)
                                                                        : double (infiniteLengthBasisPoints), value));
    }

    if (! knobHeld (velocitySlider))
        setKnobValueQuietly (velocitySlider, juce::jlimit (minVelocity, maxVelocity, t.baseVelocity));
    if (! knobHeld (probabilitySlider))
        setKnobValueQuietly (probabilitySlider, juce::jlimit (0, maxProbabilityPercent, t.baseProbability));
    // A linked start is turned into a share of the sample; a free one, or one without a usable
    // sample, falls back to baseStart.
    if (! knobHeld (startSlider))
        setKnobValueQuietly (startSlider, juce::jlimit (0.0, double (maxStartMillionths), linkedStartOrBase (t, t.baseStartSync)));
    if (! knobHeld (fadeInSlider))
        setKnobValueQuietly (fadeInSlider, juce::jlimit (0, maxFadeBasisPoints, t.fades.baseFadeIn));
    if (! knobHeld (fadeOutSlider))
        setKnobValueQuietly (fadeOutSlider, juce::jlimit (0, maxFadeBasisPoints, t.fades.baseFadeOut));
    if (! knobHeld (lowCutSlider))
        setKnobValueQuietly (lowCutSlider, juce::jlimit (minCutoffHz, maxCutoffHz, t.baseLowCut));
    if (! knobHeld (highCutSlider))
        setKnobValueQuietly (highCutSlider, juce::jlimit (minCutoffHz, maxCutoffHz, t.baseHighCut));
    if (! knobHeld (patternLengthSlider))
        setKnobValueQuietly (patternLengthSlider, juce::jlimit (1, maxSteps, t.basePatternLength));

    // Computed afresh on each pass: if any value knob is held now, the next setTarget call runs in
    // full even with an identical target.
    deferredRefresh = false;
    for (auto* knob : valueKnobs())
        deferredRefresh = deferredRefresh || knobHeld (*knob);
}

void InspectorDisplayPanel::updateLiveDisplays (const AppliedTarget& t)
{
    const auto focused = t.focusStep >= 0 && t.focusStep < maxSteps;
    const auto masks = t.sourceMasks;

    // The four values are: overridden, modulated, the live value, and the base value as text. An
    // override counts only while a step is focused. applyLiveDisplay decides which of them become
    // visible.
    applyLiveDisplay (noteSlider, noteLabel,
                      { focused && t.noteOverridden, masks[noteSources] != 0, double (t.note),
                        baseNoteText (t.baseNote, t.sampleTrack) });

    // The live length has to be in the unit of the knob's current range, so it follows the same
    // split by track kind as the knob value, but with the live sync setting.
    double shownLength = 0.0;
    if (t.lengthSync != freeSync)
        shownLength = t.sampleTrack ? linkedLengthMillionths (t, t.lengthSync)
                                    : instrumentSyncLengthBasisPoints (t.lengthSync, t.stepSpeed);
    else
        shownLength = t.sampleTrack ? t.lengthMillionths : t.length;

    juce::String lengthBase;
    // The base text describes the base setting, not the live one: a linked length is named by its
    // musical label, and a free sample length of 123456 millionths reads "12.3456%".
    if (t.baseLengthSync == freeSync)
        lengthBase = t.sampleTrack ? juce::String (t.baseLengthMillionths / 10000.0, 4) + "%" : compactLengthText (t.baseLength);
    else
        lengthBase = t.sampleTrack ? sampleLengthSyncLabel (t.baseLengthSync) : instrumentLengthSyncLabel (t.baseLengthSync);
    applyLiveDisplay (lengthSlider, lengthLabel, { focused && t.lengthOverridden, masks[lengthSources] != 0, shownLength, lengthBase });

    applyLiveDisplay (velocitySlider, velocityLabel,
                      { focused && t.velocityOverridden, masks[velocitySources] != 0, double (t.velocity),
                        juce::String (t.baseVelocity) });
    applyLiveDisplay (probabilitySlider, probabilityLabel,
                      { focused && t.probabilityOverridden, masks[probabilitySources] != 0, double (t.probability),
                        juce::String (t.baseProbability) + "%" });

    // Fields without a base prefix give the live position and baseStartSync the text, so
    // modulation can show a linked start over a free base, or the reverse.
    const auto shownStart = t.startSync != freeSync ? linkedStartOrBase (t, t.startSync) : double (t.start);
    const auto startBase = (t.sampleTrack && t.baseStartSync != freeSync) ? sampleStartSyncLabel (t.baseStartSync)
                                                                           : juce::String (t.baseStart / 10000.0, 4) + "%";
    applyLiveDisplay (startSlider, startLabel, { focused && t.startOverridden, masks[startSources] != 0, shownStart, startBase });

    // Fades are stored in basis points, so a base value of 1250 reads "12.5%".
    applyLiveDisplay (fadeInSlider, fadeInLabel,
                      { focused && t.fades.fadeInOverridden, masks[fadeInSources] != 0, double (t.fades.fadeIn),
                        juce::String (t.fades.baseFadeIn / 100.0, 1) + "%" });
    applyLiveDisplay (fadeOutSlider, fadeOutLabel,
                      { focused && t.fades.fadeOutOverridden, masks[fadeOutSources] != 0, double (t.fades.fadeOut),
                        juce::String (t.fades.baseFadeOut / 100.0, 1) + "%" });
    applyLiveDisplay (lowCutSlider, lowCutLabel,
                      { focused && t.lowCutOverridden, masks[lowCutSources] != 0, double (t.lowCut),
                        cutoffText (StepToneKind::lowCut, t.baseLowCut) });
    applyLiveDisplay (highCutSlider, highCutLabel,
                      { focused && t.highCutOverridden, masks[highCutSources] != 0, double (t.highCut),
                        cutoffText (StepToneKind::highCut, t.baseHighCut) });
    // Pattern length has no step override, so the first flag is fixed to false and modulation
    // alone can colour it.
    applyLiveDisplay (patternLengthSlider, patternLengthLabel,
                      { false, masks[patternLengthSources] != 0, double (t.patternLength),
                        juce::String (t.basePatternLength) });
}

// Green for a step's own value beats the accent of modulation, which beats plain white.
void InspectorDisplayPanel::applyLiveDisplay (RotarySlider& knob, juce::Label& caption, const KnobDisplay& d)
{
    const auto colour = d.overridden ? inspectorOverriddenColour : (d.modulated ? inspectorModulatedColour : plainValueColour);
    auto changed = false;
    if (knob.arcColour != colour || knob.textColour != colour)
    {
        knob.arcColour = colour;
        knob.textColour = colour;
        changed = true;
    }

    // An override hides the modulation display completely: even with sources assigned, the centre
    // text is emptied and the modulated value removed.
    const auto showModulation = d.modulated && ! d.overridden;
    const auto captionColourNow = d.overridden ? inspectorOverriddenColour : (showModulation ? inspectorModulatedColour : plainCaptionColour);
    if (caption.findColour (juce::Label::textColourId) != captionColourNow)
        caption.setColour (juce::Label::textColourId, captionColourNow);

    const auto baseText = showModulation ? d.baseText : juce::String();
    std::optional<double> displayValue;
    // The live value is limited to the knob's current range, which is why the range must already
    // fit the track kind.
    if (showModulation)
        displayValue = juce::jlimit (knob.getMinimum(), knob.getMaximum(), d.shownValue);

    if (knob.centreLabel != baseText)
    {
        knob.centreLabel = baseText;
        changed = true;
    }
    if (knob.modulatedValue != displayValue)
    {
        knob.modulatedValue = displayValue;
        changed = true;
    }
    // Colour, centre text and modulated value share one repaint request, made if at least one of
    // them changed.
    if (changed)
        knob.repaint();
}

void InspectorDisplayPanel::updateMixedMarks (const AppliedTarget& t)
{
    // Marks the knobs whose value differs between the selected steps. The two fades keep their
    // flags in the fade display, the others in multiStep. Pattern length is absent because it
    // belongs to the track.
    const std::pair<RotarySlider*, bool> marks[] = {
        { &noteSlider, t.multiStep.noteMixed },           { &lengthSlider, t.multiStep.lengthMixed },
        { &velocitySlider, t.multiStep.velocityMixed },   { &probabilitySlider, t.multiStep.probabilityMixed },
        { &startSlider, t.multiStep.startMixed },         { &fadeInSlider, t.fades.fadeInMixed },
        { &fadeOutSlider, t.fades.fadeOutMixed },         { &lowCutSlider, t.multiStep.lowCutMixed },
        { &highCutSlider, t.multiStep.highCutMixed },
    };

    for (auto [knob, mixed] : marks)
    {
        if (knob->mixed != mixed)
        {
            knob->mixed = mixed;
            knob->repaint();
        }
    }

    // START and LENGTH carry a wording of their own for mixed values, which changes with the track
    // kind.
    const juce::String regionMixedText = t.sampleTrack ? "MLTPL" : "MULTI";
    for (auto* knob : { &lengthSlider, &startSlider })
    {
        if (knob->mixedText != regionMixedText)
        {
            knob->mixedText = regionMixedText;
            knob->repaint();
        }
    }
}

void InspectorDisplayPanel::updateAccessibilityDescription (const AppliedTarget& t)
{
    const auto focused = t.focusStep >= 0 && t.focusStep < maxSteps;
    // Lists the parameters that can be edited at the moment, so it changes with track kind and
    // focus. The track-wide controls are named only without a focused step, matching what
    // updateVisibility shows. An instrument step ends in "for Track", its number, then ", Step"
    // and its number.
    auto text = juce::String ("Editing ")
              + (t.sampleTrack ? "PROB, START, LENGTH, FADE IN, FADE OUT, PITCH, VELOCITY" : "PROB, NOTE, LENGTH, VELOCITY")
              + ", LOW CUT, and HIGH CUT" + (focused ? "" : ", plus TR LENGTH, SPEED, and NOTE MODE") + " for Track "
              + twoDigitTrackNumber (t.trackIndex + 1);
    if (focused)
        text << ", Step " << twoDigitTrackNumber (t.focusStep + 1);

    if (getDescription() != text)
        setDescription (text);
}

//==============================================================================
bool InspectorDisplayPanel::sampleUsable() const noexcept
{
    // The linked helpers divide by numFrames and multiply by the rate, so they ask this first. It
    // needs a waveform with at least one frame and a finite rate above zero.
    const auto* wave = sampleDisplay.waveform.get();
    return wave != nullptr && wave->numFrames >= 1 && std::isfinite (wave->sampleRateHz) && wave->sampleRateHz > 0.0;
}

double InspectorDisplayPanel::linkedStartOrBase (const AppliedTarget& t, int syncIndex) const
{
    // Returns double so that the result can go straight to the knob. The sample is tested here and
    // again in linkedStartMillionths, which can also be called directly.
    return syncIndex != freeSync && sampleUsable() ? linkedStartMillionths (t, syncIndex) : double (t.baseStart);
}

int InspectorDisplayPanel::linkedStartMillionths (const AppliedTarget& t, int syncIndex) const
{
    if (syncIndex == freeSync || ! sampleUsable())
        return t.baseStart;

    const auto& wave = *sampleDisplay.waveform;
    const auto total = static_cast<double> (wave.numFrames);
    // The offset is measured in source frames, without the pitch ratio. With 96000 frames at 48000
    // Hz, an offset of 0.5 s is frame 24000, or 250000 millionths. An offset beyond the end gives
    // 1000000, a negative one 0.
    const auto frames = wave.sampleRateHz * quarterNotesToSeconds (sampleStartSyncQuarterNotes (syncIndex), t.bpm);
    if (frames < 0.0)
        return 0;
    return static_cast<int> (juce::jlimit (0.0, 1000000.0, roundHalfEven (std::min (frames, total) * 1000000.0 / total)));
}

int InspectorDisplayPanel::linkedLengthMillionths (const AppliedTarget& t, int syncIndex) const
{
    if (syncIndex == freeSync || ! sampleUsable())
        return t.baseLengthMillionths;

    const auto& wave = *sampleDisplay.waveform;
    const auto total = static_cast<double> (wave.numFrames);
    const auto rate = wave.sampleRateHz;
    // Twelve semitones above defaultNote double the ratio. It uses the live note, so transposing a
    // step changes the share of the sample that a fixed musical length covers.
    const auto ratio = std::pow (2.0, (t.note - defaultNote) / 12.0);

    auto startFrame = 0.0;
    auto endFrame = 0.0;
    // Until a valid linked length is found below, the region runs from the start offset to the end
    // of the sample. An unusable ratio leaves it empty at 0.
    if (std::isfinite (ratio) && ratio > 0.0)
    {
        startFrame = juce::jlimit (0.0, 100.0, t.start / 10000.0) / 100.0 * total;
        endFrame = total;
    }

    // A linked start replaces the free offset. If its time is negative or not finite, the offset
    // taken from t.start remains.
    if (t.startSync != freeSync)
    {
        const auto startSeconds = quarterNotesToSeconds (sampleStartSyncQuarterNotes (t.startSync), t.bpm);
        if (startSeconds >= 0.0 && std::isfinite (startSeconds))
        {
            startFrame = std::min (rate * startSeconds, total);
            endFrame = total;
        }
    }

    const auto lengthSeconds = quarterNotesToSeconds (sampleLengthSyncQuarterNotes (syncIndex), t.bpm);
    const auto framesPerSecond = rate * ratio;
    if (lengthSeconds > 0.0 && std::isfinite (lengthSeconds) && std::isfinite (framesPerSecond) && framesPerSecond > 0.0)
    {
        const auto pingPongFrame = t.samplePlaybackMode == SamplePlaybackMode::loopPingPong ? 1.0 : 0.0;
        // 0.5 s at 48000 Hz, an octave up, takes 48000 frames; in a sample of 96000 that is 500000
        // millionths. Ping-pong looping adds one frame. Starting at frame 72000, the end is cut at
        // 96000 and the result drops to 250000.
        endFrame = std::min (startFrame + lengthSeconds * framesPerSecond + pingPongFrame, total);
    }

    return static_cast<int> (juce::jlimit (0.0, 1000000.0, roundHalfEven ((endFrame - startFrame) * 1000000.0 / total)));
}
} // namespace quenova
