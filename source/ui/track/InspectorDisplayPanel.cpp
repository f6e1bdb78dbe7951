/*
 * Builds the inspector's labels, knobs and buttons, gives each knob its range, text and parser,
 * and passes user edits out through callbacks. The constructor runs the setup steps in a fixed
 * order and ends in clearTarget, so the panel starts with nothing selected. Knob texts and parsers
 * read appliedTarget when they are called, so one knob can show semitones or note names,
 * percentages or musical durations, depending on the current target. Gesture and randomize hooks
 * look up their callback members when they fire, while the value, tone and modulation setters copy
 * the callback into the knobs. Units differ by knob: percent, basis points, millionths, Hz or
 * plain numbers.
 */
#include "ui/track/InspectorDisplayPanel.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/UiHelpers.h"
#include "ui/track/InspectorValueTexts.h"

#include <cmath>

namespace quenova
{
namespace
{
const juce::Colour inspectorHeaderTextColour { 0xfff2f2f2 };
const juce::Colour inspectorCaptionTextColour { 0xffa0a0a0 };

juce::String fadeTooltip (const juce::String& caption)
{
    return caption + " - region-relative linear fade from 0 to 100%; right-click a Track value to randomize its steps, "
                     "right-click an overridden Step value to clear it; double-click to reset";
}

// Takes a value that is already in percent and always prints the given number of decimals: a fade
// of 1250 basis points arrives as 12.5 and reads "12.5%", a start of 500000 millionths arrives as
// 50 and reads "50.0000%" with four decimals.
juce::String inspectorPercentText (double value, int decimals)
{
    return juce::String (value, decimals) + "%";
}

// Typed percentages arrive as doubles, so an absurd number only meets the range's clamp.
std::function<std::optional<double> (const juce::String&)> scaledPercentParser (double unitsPerPercent)
{
    // The factor is the number of knob units in one percent and is copied into the parser. With
    // 10000 a typed 25 percent becomes 250000 millionths; with 100 a typed 12.5 percent becomes
    // 1250 basis points.
    return [unitsPerPercent] (const juce::String& text) -> std::optional<double>
    {
        // Text that does not parse gives an empty result, which stays distinct from a typed 0, a
        // valid value for the knobs that use this parser.
        if (const auto percent = parsePercentText (text))
            return *percent * unitsPerPercent;
        return std::nullopt;
    };
}
} // namespace

// The order matters towards the end: setUpKnobActions makes the knobs children of the panel, and
// setUpButtons then places its buttons relative to one of them.
InspectorDisplayPanel::InspectorDisplayPanel (LookAndFeel& lookAndFeelToUse)
    : lookAndFeel (lookAndFeelToUse)
{
    // isMouseButtonDown leaves out child components by default, so a press on a child of the knob
    // does not count as holding it.
    isKnobHeld = [] (const juce::Component& knob) { return knob.isMouseButtonDown(); };

    samplePlaybackModeButton.updateAccessibilityText();
    noteModeButton.updateAccessibilityText();
    stepSpeedButton.updateAccessibilityText();
    audioOutputButton.updateAccessibilityText();
    welcomeTypewriter.randomState = 1;
    welcomeTypewriter.shuffleOrder (-1);

    setComponentID ("quenova-inspector-display");
    setTitle ("Track and step inspector");
    setDescription ("Edits PROB, NOTE, LENGTH, VELOCITY, LOW CUT, and HIGH CUT for tracks or steps, plus TR LENGTH, "
                    "SPEED, and NOTE MODE for track targets");

    // The range goes out together with the key of the sample it belongs to. Key 0 means there is
    // no sample to attach it to, so the change is dropped.
    sampleWaveform.onViewRangeChanged = [this] (SampleWaveformDisplay::ViewRange range)
    {
        if (sampleViewCallback && sampleViewKey != 0)
            sampleViewCallback (sampleViewKey, range);
    };
    // Unlike addAndMakeVisible, addChildComponent leaves the waveform hidden until it is shown
    // explicitly; the playback mode button below is added the same way.
    addChildComponent (sampleWaveform);

    samplePlaybackModeButton.setComponentID ("inspector-sample-playback-mode");
    samplePlaybackModeButton.onClickAction = [this] (SamplePlaybackModeClickAction action, SamplePlaybackMode mode)
    {
        handleSamplePlaybackModeClick (action, mode);
    };
    addChildComponent (samplePlaybackModeButton);

    for (auto [label, id] : { std::pair { &contextLabel, "inspector-context" },
                              std::pair { &trackContextLabel, "inspector-track-context" } })
    {
        label->setComponentID (id);
        label->setFont (lookAndFeel.makeExactFont (17.0f, 0.0f));
        label->setJustificationType (juce::Justification::centred);
        label->setColour (juce::Label::textColourId, inspectorHeaderTextColour);
        addAndMakeVisible (*label);
    }

    setUpCaption (patternLengthLabel, "TR LENGTH", "inspector-pattern-length-label");
    setUpCaption (audioOutputLabel, "OUTPUT", "inspector-audio-output-label");
    setUpCaption (stepSpeedLabel, "SPEED", "inspector-step-speed-label");
    setUpCaption (noteLabel, "NOTE", "inspector-note-label");
    setUpCaption (lengthLabel, "LENGTH", "inspector-length-label");
    setUpCaption (velocityLabel, "VELOCITY", "inspector-velocity-label");
    setUpCaption (probabilityLabel, "PROB", "inspector-probability-label");
    setUpCaption (startLabel, "START", "inspector-start-label");
    setUpCaption (fadeInLabel, "FADE IN", "inspector-fade-in-label");
    setUpCaption (fadeOutLabel, "FADE OUT", "inspector-fade-out-label");
    setUpCaption (lowCutLabel, "LOW CUT", "inspector-low-cut-label");
    setUpCaption (highCutLabel, "HIGH CUT", "inspector-high-cut-label");
    setUpCaption (noteModeLabel, "NOTE MODE", "inspector-note-mode-label");

    audioOutputButton.setComponentID ("inspector-audio-output");
    audioOutputButton.onClick = [this] { handleAudioOutputClick(); };
    addAndMakeVisible (audioOutputButton);

    setUpKnobs();
    setUpKnobTexts();
    setUpKnobActions();
    setUpButtons();

    // The panel's own background lets clicks through to whatever lies behind it, while its child
    // controls still receive theirs.
    setInterceptsMouseClicks (false, true);

    // The flag is false by default. Raising it first makes clearTarget see a target to clear, so
    // the new panel goes through the same path as one whose selection has just ended.
    hasTarget = true;
    clearTarget();
}

InspectorDisplayPanel::~InspectorDisplayPanel()
{
    // The Timer base class would stop itself too, but only after the members that timerCallback
    // works on have been destroyed.
    stopTimer();

    // A knob deleted mid-drag sends its drag end as it dies, into an owner that is going away.
    for (auto* knob : valueKnobs())
        knob->detachOwnerCallbacks();
}

void InspectorDisplayPanel::setUpCaption (juce::Label& label, const juce::String& text, const juce::String& id)
{
    label.setText (text, juce::dontSendNotification);
    label.setComponentID (id);
    label.setFont (lookAndFeel.makeExactFont (12.0f, 0.0f));
    label.setJustificationType (juce::Justification::centred);
    label.setColour (juce::Label::textColourId, inspectorCaptionTextColour);
    addAndMakeVisible (label);
}

void InspectorDisplayPanel::setUpKnob (RotarySlider& knob, const juce::String& title, const juce::String& id,
                                       const juce::String& description, const juce::String& tooltip)
{
    knob.setTitle (title);
    knob.setComponentID (id);
    knob.setDescription (description);
    knob.setTooltip (tooltip);
}

// The constructor's setup adds the knobs as children through this list and the destructor detaches
// them through it, so a new knob has to be entered here. The array size must grow with it: an
// unfilled slot would be a null pointer, and the loops do not test for one. The order given here
// is also the order in which the knobs become children.
std::array<RotarySlider*, 10> InspectorDisplayPanel::valueKnobs() noexcept
{
    return { &patternLengthSlider, &noteSlider, &lengthSlider, &velocitySlider, &probabilitySlider,
             &startSlider, &fadeInSlider, &fadeOutSlider, &lowCutSlider, &highCutSlider };
}

// On instrument tracks the length counts in basis points of a step, and a double-click returns to
// one full step. Nudging goes through nudgeInstrumentLength instead of a fixed increment.
void InspectorDisplayPanel::setInstrumentLengthRange()
{
    lengthSlider.setNormalisableRange (instrumentLengthRange());
    lengthSlider.stepValue = [] (double value, int direction) { return nudgeInstrumentLength (value, direction); };
    // The empty modifier set switches off the slider's Alt-click reset, which JUCE enables by
    // default. Alt is needed on this knob for dragging to musical durations.
    lengthSlider.setDoubleClickReturnValue (true, oneStepBasisPoints, juce::ModifierKeys());
}

// Every knob whose help promises "double-click to reset" returns to the track default; the cuts
// return to their open ends (20 Hz and 20 kHz), the values that leave the sound unfiltered.
void InspectorDisplayPanel::setUpKnobs()
{
    // Passed as the third argument below to turn off JUCE's default Alt-click reset. A
    // double-click resets only while the return value lies within the slider's range, so the two
    // have to be changed together.
    const juce::ModifierKeys noSingleClickReset;

    patternLengthSlider.setRange (1.0, 256.0, 1.0);
    patternLengthSlider.compact = true;
    // Setting compact is a plain assignment and the knob's size has not changed, so the layout is
    // run by hand to take the new setting into account.
    patternLengthSlider.resized();
    patternLengthSlider.setDoubleClickReturnValue (true, 32.0, noSingleClickReset);

    noteSlider.setRange (minNote, maxNote, 1.0);
    // The sensitivity is the distance in pixels for a drag across the full range, so doubling it
    // makes the knob finer, not faster.
    noteSlider.setMouseDragSensitivity (noteSlider.getMouseDragSensitivity() * 2);
    noteSlider.setDoubleClickReturnValue (true, defaultNote, noSingleClickReset);

    setInstrumentLengthRange();

    velocitySlider.setRange (minVelocity, maxVelocity, 1.0);
    velocitySlider.setDoubleClickReturnValue (true, defaultVelocity, noSingleClickReset);

    probabilitySlider.setRange (0.0, maxProbabilityPercent, 1.0);
    // This knob keeps Alt-click as a second way to reset, next to the double-click. Its default is
    // the top of the range, where an enabled step is certain to play.
    probabilitySlider.setDoubleClickReturnValue (true, maxProbabilityPercent, juce::ModifierKeys::altModifier);

    // One unit is a millionth of the region, or 0.0001 percent, which is why the text shows four
    // decimals: every unit is then visible. The longer drag distance helps with so many values.
    startSlider.setRange (0.0, maxStartMillionths, 1.0);
    startSlider.setMouseDragSensitivity (startSlider.getMouseDragSensitivity() * 2);
    startSlider.setDoubleClickReturnValue (true, 0.0, noSingleClickReset);

    // Fades move in basis points but show one decimal, so neighbouring values can read alike: 1234
    // and 1230 both show "12.3%".
    for (auto* fade : { &fadeInSlider, &fadeOutSlider })
    {
        fade->setRange (0.0, maxFadeBasisPoints, 1.0);
        fade->setDoubleClickReturnValue (true, 0.0, noSingleClickReset);
    }

    // Both cuts share one range and differ in their neutral end: the low cut resets to the minimum
    // and the high cut to the maximum.
    lowCutSlider.setNormalisableRange (makeCutoffRange());
    lowCutSlider.setDoubleClickReturnValue (true, minCutoffHz, noSingleClickReset);
    highCutSlider.setNormalisableRange (makeCutoffRange());
    highCutSlider.setDoubleClickReturnValue (true, maxCutoffHz, noSingleClickReset);

    setUpKnob (patternLengthSlider, "TR LENGTH", "inspector-pattern-length",
               "Pattern length in steps for the selected track; steps beyond it never play",
               "TR LENGTH - pattern length in steps; right-click to modulate it; double-click to reset");
    setUpKnob (noteSlider, "NOTE", "inspector-note", "MIDI note for the selected track or step",
               "NOTE - right-click a Track value to randomize its steps; choose SCALE and an optional 1-4 octave span "
               "around Track NOTE; right-click an overridden Step value to clear it; double-click to reset");
    setUpKnob (lengthSlider, "LENGTH", "inspector-length",
               "Gate length from a one-sample minimum to the complete sequencer step",
               "LENGTH - right-click a Track value to randomize its steps; right-click an overridden Step value to "
               "clear it; Alt-drag a sample or instrument track for a musical duration; double-click to reset");
    setUpKnob (velocitySlider, "VELOCITY", "inspector-velocity", "MIDI Note On velocity for the selected track or step",
               "VELOCITY - right-click a Track value to randomize its steps; right-click an overridden Step value to "
               "clear it; double-click to reset");
    setUpKnob (probabilitySlider, "PROB", "inspector-probability",
               "Chance that an enabled step plays when the transport reaches it",
               "PROB - chance that an enabled step plays; right-click a Track value to randomize its steps; "
               "right-click an overridden Step value to clear it; double-click to reset");
    setUpKnob (startSlider, "START", "inspector-start",
               "Start percentage of the original sample source region before pitch",
               "START - percentage of the original sample source region before pitch; right-click a Track value to "
               "randomize its steps; right-click an overridden Step value to clear it; Alt-drag a sample track for a "
               "musical offset; double-click to reset");
    setUpKnob (fadeInSlider, "FADE IN", "inspector-fade-in", "Linear fade duration relative to the selected sample region",
               fadeTooltip ("FADE IN"));
    setUpKnob (fadeOutSlider, "FADE OUT", "inspector-fade-out",
               "Linear fade duration relative to the selected sample region", fadeTooltip ("FADE OUT"));
    setUpKnob (lowCutSlider, "LOW CUT", "inspector-low-cut",
               "High-pass filter cutoff for the selected track or step, OFF at the left end",
               "LOW CUT - right-click to modulate it or to clear an overridden Step value; double-click to reset");
    setUpKnob (highCutSlider, "HIGH CUT", "inspector-high-cut",
               "Low-pass filter cutoff for the selected track or step, OFF at the right end",
               "HIGH CUT - right-click to modulate it or to clear an overridden Step value; double-click to reset");
}

// Each text function has a parser that reads back the same unit, so what a knob shows can be typed
// again. A change to one side needs the matching change to the other.
void InspectorDisplayPanel::setUpKnobTexts()
{
    const auto wholeText = [] (double v) { return juce::String (juce::roundToInt (v)); };
    patternLengthSlider.textFromValueFunction = wholeText;
    velocitySlider.textFromValueFunction = wholeText;
    probabilitySlider.textFromValueFunction = [] (double v) { return juce::String (juce::roundToInt (v)) + "%"; };
    fadeInSlider.textFromValueFunction = [] (double v) { return inspectorPercentText (v / 100.0, 1); };
    // This copies the function as it is now, so the assignment must come after the one for fade
    // in. The shared parsers below depend on order in the same way.
    fadeOutSlider.textFromValueFunction = fadeInSlider.textFromValueFunction;
    lowCutSlider.textFromValueFunction = [] (double v) { return cutoffText (StepToneKind::lowCut, v); };
    highCutSlider.textFromValueFunction = [] (double v) { return cutoffText (StepToneKind::highCut, v); };

    noteSlider.textFromValueFunction = [this] (double v)
    {
        const auto note = juce::roundToInt (v);
        // On sample tracks the note is a transposition counted from defaultNote. Three above it
        // reads "+3 st", the note itself "0 st" and five below "-5 st"; only positive offsets need
        // a sign added, since negative ones bring their own.
        if (isTargetOnSampleTrack())
        {
            const auto offset = note - defaultNote;
            return (offset > 0 ? "+" : "") + juce::String (offset) + " st";
        }
        // The name and the number both come from the clamped note, so they agree with each other
        // even for a value outside the MIDI note limits.
        const auto clamped = juce::jlimit (minNote, maxNote, note);
        return midiNoteName (clamped) + " " + juce::String (clamped);
    };
    lengthSlider.textFromValueFunction = [this] (double v) { return lengthValueText (v); };
    startSlider.textFromValueFunction = [this] (double v) { return startValueText (v); };

    patternLengthSlider.valueParser = [] (const juce::String& text) { return parseDecimalText (text); };
    velocitySlider.valueParser = patternLengthSlider.valueParser;
    probabilitySlider.valueParser = [] (const juce::String& text) { return parsePercentText (text); };
    // The factors follow the knob units: start counts in millionths, 10000 to the percent, and the
    // fades in basis points, 100 to the percent.
    startSlider.valueParser = scaledPercentParser (10000.0);
    fadeInSlider.valueParser = scaledPercentParser (100.0);
    fadeOutSlider.valueParser = fadeInSlider.valueParser;
    lowCutSlider.valueParser = [] (const juce::String& text) { return parseCutoffText (text, StepToneKind::lowCut); };
    highCutSlider.valueParser = [] (const juce::String& text) { return parseCutoffText (text, StepToneKind::highCut); };
    // The track kind is looked up when text is entered, not when the parser is installed, because
    // the same knob serves both kinds as the selection changes.
    noteSlider.valueParser = [this] (const juce::String& text)
    {
        return isTargetOnSampleTrack() ? parseSemitoneNoteText (text) : parseMidiNoteText (text);
    };
    lengthSlider.valueParser = [this] (const juce::String& text) { return parseLengthText (text); };
}

// A musical duration is named by its label and hides the number, so it is tested first. A free
// length on a sample track is then read in millionths, and on an instrument track in basis points
// of a step.
juce::String InspectorDisplayPanel::lengthValueText (double value) const
{
    if (appliedTargetValid && appliedTarget.lengthSync != freeSync)
        return appliedTarget.sampleTrack ? sampleLengthSyncLabel (appliedTarget.lengthSync)
                                         : instrumentLengthSyncLabel (appliedTarget.lengthSync);

    if (isTargetOnSampleTrack())
        return inspectorPercentText (value / 10000.0, 4);

    // Rounding comes before the comparison, so a value 0.4 above one step still counts as exactly
    // one step and stays a percentage. Only longer lengths switch to the compact form; half a
    // step, 5000 basis points, reads "50.0%".
    const auto rounded = juce::roundToInt (value);
    if (rounded > oneStepBasisPoints)
        return compactLengthText (rounded);
    return inspectorPercentText (value / 100.0, 1);
}

// Labels for musical offsets apply to sample tracks alone; on any other target, or with none
// applied, the start reads as a percentage whatever startSync holds.
juce::String InspectorDisplayPanel::startValueText (double value) const
{
    if (isTargetOnSampleTrack() && appliedTarget.startSync != freeSync)
        return sampleStartSyncLabel (appliedTarget.startSync);
    return inspectorPercentText (value / 10000.0, 4);
}

// Returns knob units: millionths for a sample track, basis points of a step otherwise. On
// instrument tracks the text is first tried as a step length and then as a percentage, and an
// empty result means that neither reading fits.
std::optional<double> InspectorDisplayPanel::parseLengthText (const juce::String& text) const
{
    if (isTargetOnSampleTrack())
    {
        if (const auto percent = parsePercentText (text))
            return *percent * 10000.0;
        return std::nullopt;
    }

    // Without an applied target there is no track speed to read step lengths against, so the
    // default speed stands in.
    const auto speed = appliedTargetValid ? appliedTarget.trackStepSpeed : defaultStepSpeed;
    const auto current = juce::roundToInt (lengthSlider.getValue());

    // A bare number is read in the unit the knob currently shows. Beyond one step that is steps,
    // so a typed 3 is offered as three steps; at or below one step it is left to the percentage
    // reading. Mixed selections and musical durations show no single free length, so they do not
    // turn bare numbers into steps.
    auto bareNumbersAreSteps = false;
    if (current > oneStepBasisPoints && ! lengthSlider.mixed)
        bareNumbersAreSteps = ! appliedTargetValid || appliedTarget.lengthSync == freeSync;

    if (const auto basisPoints = parseStepLengthText (text, speed, bareNumbersAreSteps))
        return static_cast<double> (*basisPoints);

    // A bare number refused as a step count must end here. If it fell through, a rejected 300
    // would be taken as 300 percent and set 30000 basis points, a length the user never meant.
    if (bareNumbersAreSteps && parseDecimalText (text.trim()).has_value())
        return std::nullopt;

    if (const auto percent = parsePercentText (text))
        return *percent * 100.0;
    return std::nullopt;
}

// The lambdas test their callback member each time they run, so the owner may assign or replace
// these members after construction and an empty one is ignored. Drag start and drag end send true
// and false, which lets the receiver treat the value changes between them as one gesture.
void InspectorDisplayPanel::setUpKnobActions()
{
    patternLengthSlider.onDragStart = [this] { if (patternLengthGestureCallback) patternLengthGestureCallback (true); };
    patternLengthSlider.onDragEnd = [this] { if (patternLengthGestureCallback) patternLengthGestureCallback (false); };

    const std::pair<RotarySlider*, StepParameterKind> parameterKnobs[] = {
        { &noteSlider, StepParameterKind::note },         { &lengthSlider, StepParameterKind::length },
        { &velocitySlider, StepParameterKind::velocity }, { &probabilitySlider, StepParameterKind::probability },
        { &startSlider, StepParameterKind::start },       { &fadeInSlider, StepParameterKind::fadeIn },
        { &fadeOutSlider, StepParameterKind::fadeOut },
    };

    for (auto [knob, kind] : parameterKnobs)
    {
        // Each lambda takes its own copy of kind, because the loop's binding is gone by the time
        // the user drags.
        knob->onDragStart = [this, kind = kind] { if (parameterGestureCallback) parameterGestureCallback (kind, true); };
        knob->onDragEnd = [this, kind = kind] { if (parameterGestureCallback) parameterGestureCallback (kind, false); };
        knob->randomizeAction = [this, kind = kind] (StepRandomizationScope scope, StepRandomizationConstraint constraint,
                                                     StepNoteRandomizationRange range)
        {
            if (randomizeCallback)
                randomizeCallback (kind, scope, constraint, range);
        };
    }

    // The cuts report through the tone callback with their own kind type, and they get no
    // randomize action, unlike the seven knobs above.
    for (auto [knob, kind] : { std::pair { &lowCutSlider, StepToneKind::lowCut }, std::pair { &highCutSlider, StepToneKind::highCut } })
    {
        knob->onDragStart = [this, kind = kind] { if (toneGestureCallback) toneGestureCallback (kind, true); };
        knob->onDragEnd = [this, kind = kind] { if (toneGestureCallback) toneGestureCallback (kind, false); };
    }

    lengthSlider.dragSnap = [this] (double proportion) { return snapLengthDrag (proportion); };
    // While a musical duration is applied, an equal number does not mean an equal setting: a
    // linked length and a free one can share the same slider value and differ only in lengthSync.
    lengthSlider.acceptUnchangedDrag = [this] { return appliedTargetValid && appliedTarget.lengthSync != freeSync; };
    startSlider.dragSnap = [this] (double proportion) { return snapStartDrag (proportion); };
    startSlider.acceptUnchangedDrag = [this]
    {
        // The extra sample track test matches startValueText, which ignores startSync on other
        // tracks.
        return appliedTargetValid && appliedTarget.sampleTrack && appliedTarget.startSync != freeSync;
    };

    for (auto* knob : valueKnobs())
        addAndMakeVisible (*knob);
}

void InspectorDisplayPanel::setUpButtons()
{
    stepSpeedButton.setComponentID ("inspector-step-speed");
    stepSpeedButton.onClickAction = [this] (StepSpeedClickAction action) { handleStepSpeedClick (action); };
    addAndMakeVisible (stepSpeedButton);
    addAndMakeVisible (noteModeButton);
    noteModeButton.setComponentID ("inspector-note-mode");
    noteModeButton.onClickAction = [this] (NoteModeClickAction action) { handleNoteModeClick (action); };

    // Children become visible in the order the header, captions, output, TR LENGTH, SPEED and
    // NOTE MODE and then the value knobs were built; the knobs went in through setUpKnobActions.
    noteModeButton.toBehind (&noteSlider);
    // This must follow the move of the note mode button, because it takes its place from that
    // button's new position. The result is SPEED, NOTE MODE, NOTE in child order; with the two
    // moves swapped, SPEED would stay after the last knob. Both calls need the components to share
    // a parent already.
    stepSpeedButton.toBehind (&noteModeButton);
}

//==============================================================================
namespace
{
// The hook reads the knob when it fires and hands on a whole number, so 63.6 arrives as 64. It
// holds the knob by reference and is meant to be stored in that same knob's onValueChange, so it
// does not outlive what it refers to. An empty callback gives a hook that does nothing.
std::function<void()> roundedValueHook (RotarySlider& knob, std::function<void (int)> callback)
{
    return [&knob, callback = std::move (callback)]
    {
        if (callback)
            callback (juce::roundToInt (knob.getValue()));
    };
}
} // namespace

// The callback receives the MIDI note number on sample tracks too, although the knob shows
// semitones there. As in the setters below, a new callback replaces the earlier one.
void InspectorDisplayPanel::setNoteValueCallback (std::function<void (int)> callback)
{
    noteSlider.onValueChange = roundedValueHook (noteSlider, std::move (callback));
}

// The unit of the number depends on the target: millionths of the region on sample tracks, basis
// points of a step on instrument tracks. The receiver has to know which kind is selected.
void InspectorDisplayPanel::setLengthValueCallback (std::function<void (int)> callback)
{
    lengthSlider.onValueChange = roundedValueHook (lengthSlider, std::move (callback));
}

void InspectorDisplayPanel::setVelocityValueCallback (std::function<void (int)> callback)
{
    velocitySlider.onValueChange = roundedValueHook (velocitySlider, std::move (callback));
}

void InspectorDisplayPanel::setProbabilityValueCallback (std::function<void (int)> callback)
{
    probabilitySlider.onValueChange = roundedValueHook (probabilitySlider, std::move (callback));
}

// The value is in millionths of the sample region, so a start of 25 percent is reported as 250000.
void InspectorDisplayPanel::setStartValueCallback (std::function<void (int)> callback)
{
    startSlider.onValueChange = roundedValueHook (startSlider, std::move (callback));
}

// Both fades report basis points of the region, so 12.5 percent arrives as 1250.
void InspectorDisplayPanel::setFadeInValueCallback (std::function<void (int)> callback)
{
    fadeInSlider.onValueChange = roundedValueHook (fadeInSlider, std::move (callback));
}

void InspectorDisplayPanel::setFadeOutValueCallback (std::function<void (int)> callback)
{
    fadeOutSlider.onValueChange = roundedValueHook (fadeOutSlider, std::move (callback));
}

void InspectorDisplayPanel::setPatternLengthValueCallback (std::function<void (int)> callback)
{
    patternLengthSlider.onValueChange = roundedValueHook (patternLengthSlider, std::move (callback));
}

// One callback serves both cuts and is copied into each knob; the kind tells the receiver which
// one moved, and the number is the cutoff rounded to whole Hz.
void InspectorDisplayPanel::setToneValueCallback (std::function<void (StepToneKind, int)> callback)
{
    for (auto [knob, kind] : { std::pair { &lowCutSlider, StepToneKind::lowCut }, std::pair { &highCutSlider, StepToneKind::highCut } })
    {
        knob->onValueChange = [knob = knob, kind = kind, callback]
        {
            if (callback)
                callback (kind, juce::roundToInt (knob->getValue()));
        };
    }
}

// Without a callback the knob's resetAction itself is left empty, not wrapped in a function that
// does nothing, so the knob can tell that there is nothing to clear.
void InspectorDisplayPanel::setToneClearCallback (std::function<void (StepToneKind)> callback)
{
    for (auto [knob, kind] : { std::pair { &lowCutSlider, StepToneKind::lowCut }, std::pair { &highCutSlider, StepToneKind::highCut } })
    {
        if (callback)
            knob->resetAction = [kind = kind, callback] { callback (kind); };
        else
            knob->resetAction = nullptr;
    }
}

// The callbacks are kept in the panel and also copied into every value knob. Assigning the members
// directly would therefore leave the knobs with the old ones; changes have to come through here.
void InspectorDisplayPanel::setModulationCallbacks (std::function<void (ModulationDestination, int)> add,
                                                    std::function<void (ModulationDestination)> clear)
{
    modulationAddCallback = std::move (add);
    modulationClearCallback = std::move (clear);

    // This table holds the same ten knobs as valueKnobs. Step speed is absent because it is edited
    // with a button, and dispatchStepSpeedClearModulation covers its clearing from the stored
    // member.
    const std::pair<RotarySlider*, ModulationDestination> destinations[] = {
        { &noteSlider, ModulationDestination::note },           { &lengthSlider, ModulationDestination::length },
        { &velocitySlider, ModulationDestination::velocity },   { &probabilitySlider, ModulationDestination::probability },
        { &startSlider, ModulationDestination::start },         { &fadeInSlider, ModulationDestination::fadeIn },
        { &fadeOutSlider, ModulationDestination::fadeOut },     { &lowCutSlider, ModulationDestination::lowCut },
        { &highCutSlider, ModulationDestination::highCut },     { &patternLengthSlider, ModulationDestination::trackLength },
    };

    for (auto [knob, destination] : destinations)
    {
        knob->setModulationCallbacks (
            [add = modulationAddCallback, destination = destination] (int source)
            {
                if (add)
                    add (destination, source);
            },
            [clear = modulationClearCallback, destination = destination]
            {
                if (clear)
                    clear (destination);
            });
    }
}

// Acts only for a track target, since the token's index is -1 for a step or no selection, and only
// while at least one modulation source is recorded for the speed. Otherwise the request is dropped
// without a call.
void InspectorDisplayPanel::dispatchStepSpeedClearModulation()
{
    if (stepSpeedMenuToken.trackIndex >= 0 && modulationClearCallback && stepSpeedModulationSources != 0)
        modulationClearCallback (ModulationDestination::speed);
}
} // namespace quenova
