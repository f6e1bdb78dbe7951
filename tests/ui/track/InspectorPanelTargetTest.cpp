/*
 * Checks what an inspector panel displays once a track or step target is applied to it. The tests
 * build an InspectorTargetArgs, push it through applyInspectorTarget into a new harness panel,
 * then read the panel's knobs, labels, menu contexts and tokens directly. Several go on to alter
 * the same args and apply them again, so what the earlier call left in the panel is part of the
 * check and the order of calls matters. A negative focusStep means the whole track is the target,
 * and zero or above means a step.
 */
#include "ui/kit/UiHelpers.h"
#include "ui/track/InspectorDisplayPanel.h"

#include "ui/kit/ModifierFlags.h"
#include "ui/kit/RotarySliderTestSupport.h"
#include "ui/track/InspectorTestSupport.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
using test::applyInspectorTarget;
using test::InspectorTargetArgs;

// These are compared exactly. Green marks a value overridden on a step and the accent a modulated
// one. A plain value uses white on the knob but grey on its caption.
const juce::Colour inspectorGreen { 0xff39ff88 };
const juce::Colour inspectorAccent { 0xffc39cff };
const juce::Colour inspectorWhite { 0xfff2f2f2 };
const juce::Colour inspectorGrey { 0xffa0a0a0 };

// Sets two length scales. The step length counts 10000 per step, while sampleLength is in
// millionths, so 1000000 is the whole sample. Base and effective values start equal, so a test
// that wants them apart changes one of them.
InspectorTargetArgs inspectorSampleTarget()
{
    InspectorTargetArgs a;
    a.sampleTrack = true;
    a.length = a.baseLength = 10000;
    a.sampleLength = { 1000000, 1000000 };
    return a;
}

/** Typed entry as the knob applies it: its parser, then its range. */
bool typeIntoInspectorKnob (RotarySlider& knob, const juce::String& text)
{
    const auto parsed = knob.valueParser (text);
    // Rejected text never reaches the knob, so its old value stays. The result reports parsing
    // only: text that parses but lies out of range still returns true and ends at the nearest
    // limit.
    if (parsed)
        knob.applyValueInGesture (*parsed);
    return parsed.has_value();
}

// Captions keep their colour under a JUCE colour id, while the knobs expose arcColour and
// textColour as members.
juce::Colour inspectorCaptionColourOf (const juce::Label& label)
{
    return label.findColour (juce::Label::textColourId);
}
} // namespace

TEST (InspectorPanelTarget, AFreshPanelShowsOnlyTheWelcome)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;

    EXPECT_FALSE (p.hasTarget);
    // With no target the panel must not count as being on a sample track, and a trackIndex of -1
    // marks a menu token that belongs to no track.
    EXPECT_FALSE (p.isTargetOnSampleTrack());
    for (auto* token : { &p.noteModeMenuToken, &p.stepSpeedMenuToken, &p.audioOutputMenuToken })
        EXPECT_EQ (token->trackIndex, -1);

    for (auto* child : p.getChildren())
        EXPECT_FALSE (child->isVisible()) << child->getComponentID();
    // The timer runs only while the welcome is up. The clearTarget test below sees it stopped by a
    // target and started again by the clear.
    EXPECT_TRUE (p.isTimerRunning());
    EXPECT_EQ (p.getComponentID(), "quenova-inspector-display");
}

TEST (InspectorPanelTarget, AnIdenticalTargetIsSkippedUnlessAKnobWasHeld)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    InspectorTargetArgs target;
    target.baseVelocity = 90;

    applyInspectorTarget (p, target);
    EXPECT_EQ (p.velocitySlider.getValue(), 90.0);

    // A skipped refresh writes nothing, so a value the test moves stays where it is.
    p.velocitySlider.setValue (10.0, juce::dontSendNotification);
    // The revision is the second witness: the knob staying at 10 shows nothing was written, and
    // the unchanged revision shows the target was not counted as new.
    const auto revision = p.targetRevision;
    applyInspectorTarget (p, target);
    EXPECT_EQ (p.velocitySlider.getValue(), 10.0);
    EXPECT_EQ (p.targetRevision, revision);

    // A held knob keeps the user's value and makes the next identical refresh run in full.
    target.baseVelocity = 70;
    // The harness flag plays the part of a user holding a knob. The new 70 must wait, and
    // deferredRefresh remembers that it was not shown.
    h.knobsHeld = true;
    applyInspectorTarget (p, target);
    EXPECT_EQ (p.velocitySlider.getValue(), 10.0);
    EXPECT_TRUE (p.deferredRefresh);

    // These args equal those of the previous call, so without deferredRefresh they would be
    // skipped as identical and the knob would stay at 10.
    h.knobsHeld = false;
    applyInspectorTarget (p, target);
    EXPECT_EQ (p.velocitySlider.getValue(), 70.0);
    EXPECT_FALSE (p.deferredRefresh);

    // The tempo compares bit for bit.
    p.velocitySlider.setValue (10.0, juce::dontSendNotification);
    // This is the very next double above 120. A comparison with a tolerance would take the target
    // as unchanged and leave 10 on the knob.
    target.bpm = std::nextafter (120.0, 200.0);
    applyInspectorTarget (p, target);
    EXPECT_EQ (p.velocitySlider.getValue(), 70.0);
}

TEST (InspectorPanelTarget, SettingATargetCallsNoValueCallback)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    int calls = 0;
    // All callbacks share one counter, so a single stray notification from any of these knobs
    // fails the test.
    const auto count = [&calls] (int) { ++calls; };
    p.setNoteValueCallback (count);
    p.setLengthValueCallback (count);
    p.setVelocityValueCallback (count);
    p.setPatternLengthValueCallback (count);
    p.setToneValueCallback ([&calls] (StepToneKind, int) { ++calls; });

    InspectorTargetArgs target;
    target.baseNote = 40;
    target.baseLength = 20000;
    target.baseVelocity = 5;
    target.basePatternLength = 16;
    target.baseLowCut = 300;
    applyInspectorTarget (p, target);

    // The knobs have to show the new values first; otherwise a count of zero could simply mean
    // that nothing was applied.
    EXPECT_EQ (p.noteSlider.getValue(), 40.0);
    EXPECT_EQ (p.lengthSlider.getValue(), 20000.0);
    EXPECT_EQ (p.lowCutSlider.getValue(), 300.0);
    EXPECT_EQ (calls, 0);
}

TEST (InspectorPanelTarget, StoredValuesAreClampedIntoTheKnobs)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    InspectorTargetArgs target;
    // Each stored value lies outside its knob's range, some below and some above, and must land on
    // the nearest end: note 300 becomes 127, velocity 0 becomes 1.
    target.baseNote = 300;
    target.baseVelocity = 0;
    target.baseProbability = 140;
    target.baseLowCut = 5;
    target.baseHighCut = 90000;
    target.basePatternLength = 0;
    // This is 900 steps at 10000 per step. The length knob ends at 1290000, the position whose
    // text is INF.
    target.baseLength = 9000000;
    applyInspectorTarget (p, target);

    EXPECT_EQ (p.noteSlider.getValue(), 127.0);
    EXPECT_EQ (p.velocitySlider.getValue(), 1.0);
    EXPECT_EQ (p.probabilitySlider.getValue(), 100.0);
    EXPECT_EQ (p.lowCutSlider.getValue(), 20.0);
    EXPECT_EQ (p.highCutSlider.getValue(), 20000.0);
    EXPECT_EQ (p.patternLengthSlider.getValue(), 1.0);
    EXPECT_EQ (p.lengthSlider.getValue(), 1290000.0);
}

TEST (InspectorPanelTarget, LiveDisplayPrefersOverriddenThenModulatedThenPlain)
{
    // Sources is a bit mask in which any set bit counts as modulation, so both 4 and 1 give the
    // accent. An override wins over it, but only when focusStep names a step.
    const struct { const char* why; int focusStep; bool overridden; std::uint8_t sources; juce::Colour colour;
                   juce::Colour caption; bool showsModulation; } rows[] = {
        { "plain", -1, false, 0, inspectorWhite, inspectorGrey, false },
        { "modulated", -1, false, 4, inspectorAccent, inspectorAccent, true },
        { "overridden step beats modulation", 3, true, 4, inspectorGreen, inspectorGreen, false },
        { "an override counts only for a step target", -1, true, 0, inspectorWhite, inspectorGrey, false },
        { "modulated step without override", 3, false, 1, inspectorAccent, inspectorAccent, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        test::InspectorPanelHarness h;
        auto& p = h.panel;
        InspectorTargetArgs target;
        target.focusStep = row.focusStep;
        // A step target needs its step in the selection as well as in focusStep; a track target
        // keeps an empty mask.
        target.multiStep.selectedSteps = row.focusStep >= 0 ? StepMask::forStep (row.focusStep) : StepMask {};
        target.velocityOverridden = row.overridden;
        // Base and effective values differ so the checks can tell them apart: the knob must stay
        // on 100, and 120 may appear only as the modulated value.
        target.baseVelocity = 100;
        target.velocity = 120;
        target.sourcesFor (ModulationDestination::velocity, row.sources);
        applyInspectorTarget (p, target);

        EXPECT_EQ (p.velocitySlider.arcColour, row.colour);
        EXPECT_EQ (p.velocitySlider.textColour, row.colour);
        EXPECT_EQ (inspectorCaptionColourOf (p.velocityLabel), row.caption);
        // While modulation shows, the centre label carries the base value. In the override row
        // both it and the modulated value stay empty although a source is still routed.
        EXPECT_EQ (p.velocitySlider.centreLabel, row.showsModulation ? "100" : "");
        EXPECT_EQ (p.velocitySlider.modulatedValue, row.showsModulation ? std::optional<double> (120.0) : std::nullopt);
        EXPECT_EQ (p.velocitySlider.getValue(), 100.0);
    }
}

TEST (InspectorPanelTarget, ModulatedSampleNoteShowsItsOffsetAsBaseText)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    auto target = inspectorSampleTarget();
    // Sample notes read as an offset from 60, so 64 gives 4 st. The base text has no plus sign,
    // unlike the knob's own text, which writes +5 st for 65.
    target.baseNote = 64;
    target.note = 71;
    target.sourcesFor (ModulationDestination::note, 1);
    applyInspectorTarget (p, target);

    EXPECT_EQ (p.noteSlider.centreLabel, "4 st");
    EXPECT_EQ (p.noteSlider.arcColour, inspectorAccent);
    EXPECT_EQ (inspectorCaptionColourOf (p.noteLabel), inspectorAccent);
    // The modulated value stays on the note scale, 71, even though the base text is an offset.
    EXPECT_EQ (p.noteSlider.modulatedValue, 71.0);
    EXPECT_EQ (p.noteLabel.getText(), "PITCH");

    // A base below 60 gives a negative offset: 53 - 60 = -7.
    target.baseNote = 53;
    applyInspectorTarget (p, target);
    EXPECT_EQ (p.noteSlider.centreLabel, "-7 st");

    // Modulated values beyond the range are drawn at its end.
    target.note = 400;
    applyInspectorTarget (p, target);
    EXPECT_EQ (p.noteSlider.modulatedValue, 127.0);
}

TEST (InspectorPanelTarget, MixedMarksFollowTheSelection)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    auto target = inspectorSampleTarget();
    target.focusStep = 2;
    // Two steps are selected, yet the marks come from the separate mixed flags. Velocity and fade
    // in have no flag set, so they must stay unmarked.
    target.multiStep.selectedSteps = StepMask::forStep (2);
    target.multiStep.selectedSteps.set (4);
    target.multiStep.noteMixed = true;
    target.multiStep.lengthMixed = true;
    target.multiStep.highCutMixed = true;
    target.fades.fadeOutMixed = true;
    applyInspectorTarget (p, target);

    EXPECT_TRUE (p.noteSlider.mixed);
    EXPECT_TRUE (p.lengthSlider.mixed);
    EXPECT_TRUE (p.highCutSlider.mixed);
    EXPECT_TRUE (p.fadeOutSlider.mixed);
    EXPECT_FALSE (p.velocitySlider.mixed);
    EXPECT_FALSE (p.fadeInSlider.mixed);
    // The wording depends on the track kind and not on the mark: start has no mixed flag set here,
    // and still gets the sample text for its millionths knob.
    EXPECT_EQ (p.lengthSlider.mixedText, "MLTPL");
    EXPECT_EQ (p.startSlider.mixedText, "MLTPL");
    EXPECT_EQ (p.noteSlider.mixedText, "MULTI");

    // Changing the same panel to an instrument track must bring the length knob's usual wording
    // back, not leave the sample one behind.
    target.sampleTrack = false;
    target.multiStep.lengthMixed = false;
    applyInspectorTarget (p, target);
    EXPECT_FALSE (p.lengthSlider.mixed);
    EXPECT_EQ (p.lengthSlider.mixedText, "MULTI");
}

TEST (InspectorPanelTarget, ContextLabelsNameTheTrackAndSteps)
{
    // Indices count from zero and labels from one, padded to two digits: track 11 reads TR 12 and
    // step 6 reads ST 07. Several steps show their count instead of a number. The last row reaches
    // step 255, near the top of the mask.
    const struct { int track, focus; std::vector<int> steps; const char* trackText; const char* stepText; } rows[] = {
        { 11, -1, {}, "TR 12", "" },
        { 0, 6, { 6 }, "TR 01", "ST 07" },
        { 2, 2, { 2, 4, 8 }, "TR 03", "ST x3" },
        { 0, 200, { 200, 255 }, "TR 01", "ST x2" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.trackText);
        test::InspectorPanelHarness h;
        InspectorTargetArgs target;
        target.trackIndex = row.track;
        target.focusStep = row.focus;
        for (auto step : row.steps)
            target.multiStep.selectedSteps.set (step);
        applyInspectorTarget (h.panel, target);

        EXPECT_EQ (h.panel.trackContextLabel.getText(), row.trackText);
        EXPECT_TRUE (h.panel.trackContextLabel.isVisible());
        EXPECT_EQ (h.panel.contextLabel.getText(), row.stepText);
        // Without a focused step the step label is hidden as well as empty, while the track label
        // stays visible.
        EXPECT_EQ (h.panel.contextLabel.isVisible(), row.focus >= 0);
    }
}

TEST (InspectorPanelTarget, VisibilityFollowsTargetAndTrackKind)
{
    // The four rows pair both track kinds with a track and a step target, because visibility
    // depends on the two independently.
    const struct { bool sample; int focus; } rows[] = { { false, -1 }, { false, 5 }, { true, -1 }, { true, 5 } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.sample ? "sample " : "instrument ") + juce::String (row.focus));
        test::InspectorPanelHarness h;
        auto& p = h.panel;
        auto target = row.sample ? inspectorSampleTarget() : InspectorTargetArgs {};
        target.focusStep = row.focus;
        applyInspectorTarget (p, target);

        const auto trackTarget = row.focus < 0;
        // These settings belong to the whole track, so a step target hides them on either kind.
        // The casts give the braced list a single element type, which the loop needs to deduce it.
        for (juce::Component* c : { static_cast<juce::Component*> (&p.patternLengthSlider), static_cast<juce::Component*> (&p.audioOutputButton),
                                    static_cast<juce::Component*> (&p.noteModeButton), static_cast<juce::Component*> (&p.stepSpeedButton),
                                    static_cast<juce::Component*> (&p.stepSpeedLabel) })
            EXPECT_EQ (c->isVisible(), trackTarget) << c->getComponentID();
        // These depend on the track kind alone and stay visible for steps of a sample track.
        for (juce::Component* c : { static_cast<juce::Component*> (&p.startSlider), static_cast<juce::Component*> (&p.fadeInSlider),
                                    static_cast<juce::Component*> (&p.fadeOutLabel), static_cast<juce::Component*> (&p.samplePlaybackModeButton),
                                    static_cast<juce::Component*> (&p.sampleWaveform) })
            EXPECT_EQ (c->isVisible(), row.sample) << c->getComponentID();
        for (juce::Component* c : { static_cast<juce::Component*> (&p.noteSlider), static_cast<juce::Component*> (&p.highCutSlider),
                                    static_cast<juce::Component*> (&p.probabilityLabel) })
            EXPECT_TRUE (c->isVisible()) << c->getComponentID();

        EXPECT_EQ (p.noteLabel.getText(), row.sample ? "PITCH" : "NOTE");
        // The title is what assistive technology reads, so it has to change together with the
        // visible caption.
        EXPECT_EQ (p.noteSlider.getTitle(), row.sample ? "PITCH" : "NOTE");
        EXPECT_EQ (p.isTargetOnSampleTrack(), row.sample);
    }
}

TEST (InspectorPanelTarget, AccessibilityDescriptionSaysWhatIsEdited)
{
    test::InspectorPanelHarness h;
    // Default args describe track index 0 with no focused step, so the text ends in Track 01 and
    // includes the track-only controls.
    applyInspectorTarget (h.panel, {});
    EXPECT_EQ (h.panel.getDescription(), "Editing PROB, NOTE, LENGTH, VELOCITY, LOW CUT, and HIGH CUT, plus TR LENGTH, "
                                         "SPEED, and NOTE MODE for Track 01");

    // A sample step swaps NOTE for PITCH, adds START and the fades, and drops the track-only
    // controls from the sentence.
    auto target = inspectorSampleTarget();
    target.trackIndex = 3;
    target.focusStep = 8;
    applyInspectorTarget (h.panel, target);
    EXPECT_EQ (h.panel.getDescription(), "Editing PROB, START, LENGTH, FADE IN, FADE OUT, PITCH, VELOCITY, LOW CUT, and "
                                         "HIGH CUT for Track 04, Step 09");
}

TEST (InspectorPanelTarget, MenuTokensBelongToTrackTargetsOnly)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    InspectorTargetArgs target;
    target.trackIndex = 4;
    applyInspectorTarget (p, target);
    for (auto* token : { &p.noteModeMenuToken, &p.stepSpeedMenuToken, &p.audioOutputMenuToken })
        EXPECT_EQ (token->trackIndex, 4);
    // Copies are taken because the panel changes its tokens in place; a reference would compare a
    // token with itself.
    const auto speedToken = p.stepSpeedMenuToken;
    const auto outputToken = p.audioOutputMenuToken;

    // A new SPEED modulation source moves only the SPEED token.
    target.sourcesFor (ModulationDestination::speed, 0x04);
    applyInspectorTarget (p, target);
    EXPECT_EQ (p.stepSpeedModulationSources, 0x04);
    EXPECT_NE (p.stepSpeedMenuToken, speedToken);
    EXPECT_EQ (p.audioOutputMenuToken, outputToken);
    EXPECT_TRUE (p.stepSpeedButton.modulationAssigned);

    // Step 0 is a valid step, so this is already a step target. Treating zero as no step would
    // leave the tokens on track 4.
    target.focusStep = 0;
    applyInspectorTarget (p, target);
    for (auto* token : { &p.noteModeMenuToken, &p.stepSpeedMenuToken, &p.audioOutputMenuToken })
        EXPECT_EQ (token->trackIndex, -1);
    // The output token survived the speed change above but must not survive the move to a step.
    EXPECT_NE (p.audioOutputMenuToken, outputToken);

    // Clearing counts as a target change too, so the revision has to rise.
    const auto revisionBeforeClear = p.targetRevision;
    p.clearTarget();
    EXPECT_GT (p.targetRevision, revisionBeforeClear);
    EXPECT_EQ (p.stepSpeedModulationSources, 0);
    EXPECT_FALSE (p.stepSpeedButton.modulationAssigned);
}

TEST (InspectorPanelTarget, KnobMenuContextsCarryTheTargetsToken)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    InspectorTargetArgs target;
    target.trackIndex = 1;
    target.scaleCode = 13;
    // Two separate bits are set, so the check on routedSources fails if only one source is carried
    // over.
    target.sourcesFor (ModulationDestination::lowCut, 0x81);
    applyInspectorTarget (p, target);

    // Track target: randomise on, clear off; the token is ((track + 1) x 257 + 0) x 10 + field.
    EXPECT_TRUE (p.noteSlider.randomizeMenu.available);
    // Scale items make sense only for notes, so the note knob offers them and the length knob
    // hides them.
    EXPECT_FALSE (p.noteSlider.randomizeMenu.scaleItemsHidden);
    EXPECT_EQ (p.noteSlider.randomizeMenu.scaleCode, 13);
    // Track 1 gives (1 + 1) x 257 = 514, and field 0 makes 5140. The factor 257 leaves room for 0
    // as the track itself and 1 to 256 for its steps, so keys of neighbouring tracks cannot meet.
    EXPECT_EQ (p.noteSlider.randomizeMenu.ownerKey, 2 * 257 * 10 + 0);
    EXPECT_TRUE (p.lengthSlider.randomizeMenu.scaleItemsHidden);
    EXPECT_FALSE (p.noteSlider.clearLockMenu.available);
    // Low cut is field 7, giving 5147, and pattern length below is field 9, giving 5149. Fields
    // stay under ten, so the last digit alone tells them apart.
    EXPECT_EQ (p.lowCutSlider.modulationMenu.ownerKey, 2 * 257 * 10 + 7);
    EXPECT_EQ (p.lowCutSlider.modulationMenu.routedSources, 0x81);
    EXPECT_TRUE (p.patternLengthSlider.modulationMenu.available);
    EXPECT_EQ (p.patternLengthSlider.modulationMenu.ownerKey, 2 * 257 * 10 + 9);
    // Sample-only destinations offer nothing on an instrument track.
    EXPECT_FALSE (p.startSlider.modulationMenu.available);
    // An unavailable context carries -1, which no real track, step and field can produce.
    EXPECT_EQ (p.startSlider.modulationMenu.ownerKey, -1);
    EXPECT_FALSE (p.fadeInSlider.randomizeMenu.available);

    const auto lowCutToken = p.lowCutSlider.modulationMenu.token;
    const auto noteClearToken = p.noteSlider.clearLockMenu.token;

    // Moving to a step reverses the offers: clearing becomes available for overridden fields,
    // while randomising and the pattern length context go away.
    target.focusStep = 9;
    target.multiStep.selectedSteps = StepMask::forStep (9);
    target.noteOverridden = true;
    target.highCutOverridden = true;
    applyInspectorTarget (p, target);

    EXPECT_TRUE (p.noteSlider.clearLockMenu.available);
    // Step 9 is stored as 10, so the key is (514 + 10) x 10 + 0 = 5240.
    EXPECT_EQ (p.noteSlider.clearLockMenu.ownerKey, (2 * 257 + 10) * 10 + 0);
    // The clear menu also carries the selection revision, because the key names only the focused
    // step and not the other selected ones.
    EXPECT_EQ (p.noteSlider.clearLockMenu.ownerValue, p.selectionRevision);
    EXPECT_NE (p.noteSlider.clearLockMenu.token, noteClearToken);
    EXPECT_NE (p.lowCutSlider.modulationMenu.token, lowCutToken);
    EXPECT_TRUE (p.highCutSlider.clearLockMenu.available);
    // Clearing is offered per field. Velocity has no override, so it gets none even though note
    // and high cut do.
    EXPECT_FALSE (p.velocitySlider.clearLockMenu.available);
    EXPECT_FALSE (p.noteSlider.randomizeMenu.available);
    EXPECT_FALSE (p.patternLengthSlider.modulationMenu.available);
    EXPECT_EQ (p.patternLengthSlider.modulationMenu.ownerKey, -1);

    // A refresh that changes nothing of a context leaves its token alone.
    const auto unchanged = p.velocitySlider.modulationMenu.token;
    // The effective velocity changes, so the refresh is not skipped as identical. No source is
    // routed to it, though, and its menu context stays as it was.
    target.velocity = 12;
    applyInspectorTarget (p, target);
    EXPECT_EQ (p.velocitySlider.modulationMenu.token, unchanged);
}

TEST (InspectorPanelTarget, SyncedInstrumentLengthShowsItsStepsAndLabel)
{
    // Speed 18 makes a step a sixteenth, so 4/1 is 64 steps, or 640000, and 1/16D is 1.5 steps, or
    // 15000. At speed 24 a step is 1/64, which gives 10000.
    const struct { int sync; StepSpeed speed; double knob; const char* text; } rows[] = {
        { 30, 18, 640000.0, "4/1" }, { 14, 18, 15000.0, "1/16D" }, { 31, 18, 0.0, "5/1" }, { 6, 24, 10000.0, "1/64" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.sync);
        test::InspectorPanelHarness h;
        InspectorTargetArgs target;
        target.lengthSync = target.baseLengthSync = row.sync;
        target.trackStepSpeed = target.stepSpeed = row.speed;
        applyInspectorTarget (h.panel, target);
        EXPECT_EQ (h.panel.lengthSlider.getValue(), row.knob);
        // The text comes from the sync and not from the knob position: the third row sits at 0 and
        // still reads 5/1.
        EXPECT_EQ (h.panel.lengthSlider.getTextFromValue (h.panel.lengthSlider.getValue()), row.text);
    }
}

TEST (InspectorPanelTarget, LinkedSamplePositionsFollowTempoRateAndPitch)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    // 192000 frames at 48000 Hz last 4 s, the length every fraction below is measured against.
    p.setSampleDisplay ({ test::makeInspectorWaveform (192000, 48000.0), "kick", -1.0 });

    auto target = inspectorSampleTarget();
    applyInspectorTarget (p, target);
    // This is a copy, so the edits below feed the two calculations without touching the panel's
    // own target.
    auto applied = p.appliedTarget;

    EXPECT_EQ (p.linkedLengthMillionths (applied, 18), 500000);   // 1/1 at 120 BPM: 2 s of 4 s
    // An octave above 60 plays twice as fast, so the same 2 s use up all 4 s of the sample.
    applied.note = 72;
    EXPECT_EQ (p.linkedLengthMillionths (applied, 18), 1000000);
    applied.note = 60;
    // Doubling the tempo halves 1/1 to 1 s, a quarter of the sample.
    applied.bpm = 240.0;
    EXPECT_EQ (p.linkedLengthMillionths (applied, 18), 250000);
    applied.bpm = std::numeric_limits<double>::quiet_NaN();   // an unknown tempo reads as 120
    EXPECT_EQ (p.linkedLengthMillionths (applied, 18), 500000);
    applied.bpm = 120.0;
    // One frame of 192000 is about 5.2 millionths, which takes 500000 to 500005.
    applied.samplePlaybackMode = SamplePlaybackMode::loopPingPong;
    EXPECT_EQ (p.linkedLengthMillionths (applied, 18), 500005);   // one more frame of 192,000
    applied.samplePlaybackMode = SamplePlaybackMode::oneShot;
    applied.startSync = 19;                                       // start at 2 s
    EXPECT_EQ (p.linkedLengthMillionths (applied, 18), 500000);
    // 4/1 lasts 8 s, but with the start at 2 s only 2 s remain, which is 500000.
    EXPECT_EQ (p.linkedLengthMillionths (applied, 24), 500000);  // 4/1 capped at the end of the sample
    EXPECT_EQ (p.linkedStartMillionths (applied, 19), 500000);
    EXPECT_EQ (p.linkedStartMillionths (applied, 0), 0);
    // A sync of -1 means not linked, so the stored base value comes back unchanged.
    applied.baseStart = 1234;
    EXPECT_EQ (p.linkedStartMillionths (applied, -1), 1234);
    applied.baseLengthMillionths = 777;
    EXPECT_EQ (p.linkedLengthMillionths (applied, -1), 777);

    // Without a usable sample both fall back to the stored millionths.
    for (const auto& unusable : { test::makeInspectorWaveform (0, 48000.0), test::makeInspectorWaveform (1000, 0.0),
                                  std::shared_ptr<SampleWaveform>() })
    {
        // Zero frames, a zero sample rate and a null waveform each leave no duration to divide by.
        // The syncs passed below are still linked ones, yet the stored 777 and 1234 must come
        // back.
        p.setSampleDisplay ({ unusable, {}, -1.0 });
        EXPECT_EQ (p.linkedLengthMillionths (applied, 18), 777);
        EXPECT_EQ (p.linkedStartMillionths (applied, 19), 1234);
        EXPECT_EQ (p.lengthSlider.fineDragMaxPerPixel, 0.0);
    }
}

TEST (InspectorPanelTarget, SampleLengthAndStartKnobsShowLinkedPositions)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    auto target = inspectorSampleTarget();
    target.lengthSync = target.baseLengthSync = 18;
    target.startSync = target.baseStartSync = 19;
    // 42 is far from any linked position here, so it shows plainly whether the knob uses the
    // stored value or the link.
    target.baseStart = 42;
    applyInspectorTarget (p, target);

    // No sample yet: the stored values.
    EXPECT_EQ (p.lengthSlider.getValue(), 1000000.0);
    EXPECT_EQ (p.startSlider.getValue(), 42.0);

    // No target is applied again: the arrival of a sample alone must move the linked knobs.
    p.setSampleDisplay ({ test::makeInspectorWaveform (192000, 48000.0), "kick", -1.0 });
    EXPECT_EQ (p.lengthSlider.getValue(), 500000.0);
    EXPECT_EQ (p.startSlider.getValue(), 500000.0);
    // The limit is 0.001 divided by the sample's 4 s, or 0.00025, so longer samples get a finer
    // drag.
    EXPECT_NEAR (p.lengthSlider.fineDragMaxPerPixel, 0.001 / 4.0, 1e-15);
    // An unlinked knob at the same 500000 would read 50.0000%. The length and start syncs are
    // numbered differently: 18 and 19 both mean 1/1.
    EXPECT_EQ (p.lengthSlider.getTextFromValue (p.lengthSlider.getValue()), "1/1");
    EXPECT_EQ (p.startSlider.getTextFromValue (p.startSlider.getValue()), "1/1");
}

TEST (InspectorPanelTarget, ValueTextsFollowTheTargetKind)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    const auto text = [] (RotarySlider& knob, double v) { return knob.getTextFromValue (v); };

    // No target has been applied yet, so these are the texts a new panel starts with, and they
    // match the instrument ones.
    EXPECT_EQ (text (p.noteSlider, 60), "C4 60");
    EXPECT_EQ (text (p.noteSlider, 49), "C#3 49");
    // Up to one step, 10000, the length reads as a percentage of it; above that it counts steps,
    // so 15000 reads 1.5.
    EXPECT_EQ (text (p.lengthSlider, 5000), "50.0%");
    EXPECT_EQ (text (p.lengthSlider, 10000), "100.0%");
    EXPECT_EQ (text (p.lengthSlider, 15000), "1.5");
    EXPECT_EQ (text (p.lengthSlider, 1290000), "INF");
    EXPECT_EQ (text (p.startSlider, 500000), "50.0000%");
    EXPECT_EQ (text (p.fadeInSlider, 1250), "12.5%");
    EXPECT_EQ (text (p.probabilitySlider, 75), "75%");
    EXPECT_EQ (text (p.patternLengthSlider, 32), "32");
    // Each cut reads OFF at the end where it removes nothing: 20 for the low cut and 20000 for the
    // high cut.
    EXPECT_EQ (text (p.lowCutSlider, 20), "OFF");
    EXPECT_EQ (text (p.highCutSlider, 20000), "OFF");
    EXPECT_EQ (text (p.highCutSlider, 440), "440");

    applyInspectorTarget (p, inspectorSampleTarget());
    // Offsets are taken from 60, and only positive ones get a sign added.
    EXPECT_EQ (text (p.noteSlider, 65), "+5 st");
    EXPECT_EQ (text (p.noteSlider, 53), "-7 st");
    EXPECT_EQ (text (p.noteSlider, 48), "-12 st");
    EXPECT_EQ (text (p.noteSlider, 60), "0 st");
    EXPECT_EQ (text (p.lengthSlider, 500000), "50.0000%");

    auto synced = inspectorSampleTarget();
    synced.lengthSync = synced.baseLengthSync = 17;
    synced.startSync = synced.baseStartSync = 26;
    applyInspectorTarget (p, synced);
    // The value 1 is arbitrary, since a synced knob takes its text from the sync.
    EXPECT_EQ (text (p.lengthSlider, 1), "3/4");
    EXPECT_EQ (text (p.startSlider, 1), "5/1");
}

TEST (InspectorPanelTarget, TypedValuesAreParsedAndBroughtIntoRange)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    applyInspectorTarget (p, {});

    // Several numbers exceed a 32-bit int, such as 3000000000. They must end at the limit instead
    // of wrapping, and the k suffix must not overflow when it multiplies by 1000.
    const struct { RotarySlider* knob; const char* text; double expected; } rows[] = {
        { &p.noteSlider, "Eb4", 63 },         { &p.noteSlider, "130", 127 },
        { &p.noteSlider, "3000000000", 127 }, { &p.noteSlider, "-3000000000", 0 },
        { &p.highCutSlider, "OFF", 20000 },   { &p.lowCutSlider, "OFF", 20 },
        { &p.lowCutSlider, "2k", 2000 },      { &p.highCutSlider, "25000", 20000 },
        { &p.lowCutSlider, "99999999999999k", 20000 }, { &p.lowCutSlider, "1.5KHZ", 1500 },
        { &p.probabilitySlider, "999999999999%", 100 }, { &p.velocitySlider, "99999999999", 127 },
        { &p.fadeInSlider, "12.5%", 1250 },   { &p.fadeInSlider, "99999999999", 10000 },
        { &p.startSlider, "25", 250000 },     { &p.startSlider, "-99999999999", 0 },
        { &p.patternLengthSlider, "99999999999", 256 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.knob->getComponentID()) + " " + row.text);
        // Out-of-range text still has to parse, because limiting belongs to the step after the
        // parser.
        EXPECT_TRUE (typeIntoInspectorKnob (*row.knob, row.text));
        EXPECT_EQ (row.knob->getValue(), row.expected);
    }

    // A note name without an octave does not name one pitch, so it is rejected.
    EXPECT_FALSE (typeIntoInspectorKnob (p.noteSlider, "C"));

    auto sample = inspectorSampleTarget();
    applyInspectorTarget (p, sample);
    // On a sample track typed text is an offset, so +7 st gives 60 + 7 = 67.
    EXPECT_TRUE (typeIntoInspectorKnob (p.noteSlider, "+7 st"));
    EXPECT_EQ (p.noteSlider.getValue(), 67.0);
    EXPECT_TRUE (typeIntoInspectorKnob (p.lengthSlider, "25%"));
    EXPECT_EQ (p.lengthSlider.getValue(), 250000.0);
}

TEST (InspectorPanelTarget, TypedLengthCountsStepsOnlyAboveOneStep)
{
    // The same 17 means 17 steps, 170000, or 17 percent of a step, 1700, depending on the current
    // length, mix and sync. 1/8 is two sixteenth steps, 20000. 500 steps would pass the knob's
    // end, and the parser refuses them instead of limiting them.
    const struct { const char* why; int stored; bool mixed; int sync; const char* text; std::optional<double> result; } rows[] = {
        { "holding 2 steps, a bare number is steps", 20000, false, -1, "17", 170000 },
        { "holding 50 %, a bare number is percent", 5000, false, -1, "17", 1700 },
        { "mixed values read percent", 20000, true, -1, "17", 1700 },
        { "synced: a bare number is percent", 20000, false, 14, "17", 1700 },
        { "steps with a unit", 5000, false, -1, "3 steps", 30000 },
        { "INF", 5000, false, -1, "INF", 1290000 },
        { "a fraction of the step speed", 5000, false, -1, "1/8", 20000 },
        { "more steps than exist", 20000, false, -1, "500", std::nullopt },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        test::InspectorPanelHarness h;
        auto& p = h.panel;
        InspectorTargetArgs target;
        target.baseLength = target.length = row.stored;
        target.lengthSync = row.sync;
        target.multiStep.lengthMixed = row.mixed;
        applyInspectorTarget (p, target);
        // Calling the parser directly shows its own result, before the knob's range could alter
        // it.
        EXPECT_EQ (p.lengthSlider.valueParser (row.text), row.result);
    }
}

TEST (InspectorPanelTarget, DoubleClickResetsToTheValuesTheHelpPromises)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    applyInspectorTarget (p, inspectorSampleTarget());

    const struct { RotarySlider* knob; double moved, reset; } rows[] = {
        { &p.lowCutSlider, 800, 20 },           { &p.highCutSlider, 800, 20000 },
        { &p.noteSlider, 20, 60 },              { &p.velocitySlider, 20, 100 },
        { &p.probabilitySlider, 20, 100 },      { &p.startSlider, 5000, 0 },
        { &p.fadeInSlider, 5000, 0 },           { &p.fadeOutSlider, 5000, 0 },
        { &p.lengthSlider, 5000, 1000000 },     { &p.patternLengthSlider, 7, 32 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.knob->getComponentID());
        // The knob needs a size so that the click at (30, 30) falls inside it.
        row.knob->setSize (74, 66);
        // Each knob is moved off its reset value first, so a double click that did nothing would
        // be noticed.
        row.knob->setValue (row.moved, juce::dontSendNotification);
        row.knob->mouseDoubleClick (test::makeMouseEvent (*row.knob, { 30.0f, 30.0f }, test::flags::leftButton));
        EXPECT_EQ (row.knob->getValue(), row.reset);
    }

    // The length reset follows the track kind: the whole sample, 1000000, above, and one full
    // step, 10000, on an instrument track.
    applyInspectorTarget (p, {});
    p.lengthSlider.setValue (5000, juce::dontSendNotification);
    p.lengthSlider.mouseDoubleClick (test::makeMouseEvent (p.lengthSlider, { 30.0f, 30.0f }, test::flags::leftButton));
    EXPECT_EQ (p.lengthSlider.getValue(), 10000.0);

    // With a clear callback the cut knobs clear the step value instead of resetting.
    std::vector<StepToneKind> cleared;
    p.setToneClearCallback ([&cleared] (StepToneKind kind) { cleared.push_back (kind); });
    p.highCutSlider.setValue (800, juce::dontSendNotification);
    p.highCutSlider.mouseDoubleClick (test::makeMouseEvent (p.highCutSlider, { 30.0f, 30.0f }, test::flags::leftButton));
    // The callback must run exactly once with the right kind, and the knob stays at 800 because
    // the panel leaves the new value to whoever handles the clear.
    EXPECT_EQ (cleared, std::vector<StepToneKind> { StepToneKind::highCut });
    EXPECT_EQ (p.highCutSlider.getValue(), 800.0);

    // Removing the callback has to bring the plain reset back.
    p.setToneClearCallback (nullptr);
    p.highCutSlider.mouseDoubleClick (test::makeMouseEvent (p.highCutSlider, { 30.0f, 30.0f }, test::flags::leftButton));
    EXPECT_EQ (p.highCutSlider.getValue(), 20000.0);
}

TEST (InspectorPanelTarget, ClearTargetHidesEverythingAndDropsTheMarks)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    InspectorTargetArgs target;
    // A routed source and a mixed flag give the clear something to remove.
    target.sourcesFor (ModulationDestination::note, 1);
    target.multiStep.velocityMixed = true;
    applyInspectorTarget (p, target);
    EXPECT_FALSE (p.isTimerRunning());
    // The test stops here if no modulation is showing, since finding none after the clear would
    // then prove nothing.
    ASSERT_TRUE (p.noteSlider.modulatedValue.has_value());

    p.clearTarget();
    EXPECT_FALSE (p.hasTarget);
    EXPECT_FALSE (p.appliedTargetValid);
    EXPECT_TRUE (p.isTimerRunning());
    for (auto* child : p.getChildren())
        EXPECT_FALSE (child->isVisible()) << child->getComponentID();
    // The knobs are hidden by now, but their marks and menu contexts must go as well, or they
    // could reappear with the next target.
    EXPECT_FALSE (p.noteSlider.modulatedValue.has_value());
    EXPECT_EQ (p.noteSlider.centreLabel, "");
    EXPECT_FALSE (p.velocitySlider.mixed);
    EXPECT_FALSE (p.noteSlider.modulationMenu.available);
    EXPECT_EQ (p.noteSlider.modulationMenu.ownerKey, -1);
    EXPECT_TRUE (p.getDescription().startsWith ("No track or step selected."));
}
} // namespace quenova
