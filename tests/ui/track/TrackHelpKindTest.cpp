/*
 * Checks that the help card for a step or a note knob speaks of the right track kind, instrument
 * or sample. The tests build small parent chains of components with IDs, call contextHelpTextFor()
 * on the innermost one and compare the card's title and paragraphs. The kind comes from the
 * enclosing row or inspector and is looked up at each call, so the same component gives another
 * card once that parent changes.
 */
#include "ui/kit/ContextHelpText.h"
#include "ui/kit/LookAndFeel.h"
#include "ui/track/InspectorDisplayPanel.h"
#include "ui/track/SequencerTrackComponent.h"
#include "ui/track/InspectorTestSupport.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
// The leading blank line belongs to the text, so a match also shows that the sentence starts its
// own paragraph.
const juce::String noteKeyText = "\n\nPress a key on a MIDI keyboard to set the NOTE of the selected steps.";
const juce::String pitchKeyText =
    "\n\nPress a key on a MIDI keyboard to set the PITCH of the selected steps, relative to C4 (C4 is 0).";
const juce::String synthEditParagraph =
    "\n\nCtrl-click opens synth edit focus (red). Changes in the instrument editor can then belong to this step. "
    "Ctrl-right-click clears its synth parameter locks.";

void showInspectorTargetKind (InspectorDisplayPanel& inspector, bool onSampleTrack)
{
    test::InspectorTargetArgs target;
    target.sampleTrack = onSampleTrack;
    test::applyInspectorTarget (inspector, target);
}

// A card's title is the text before its first blank line; a card without one comes back whole.
juce::String titleOf (const juce::String& card)
{
    return card.upToFirstOccurrenceOf ("\n\n", false, false);
}
} // namespace

TEST (TrackHelpKind, StepButtonsInARowSpeakOfTheRowsTrackKind)
{
    LookAndFeel lookAndFeel;
    SequencerTrackComponent row (2, lookAndFeel);
    row.setComponentID ("quenova-track-02");
    // A plain component will do, because all it brings to the lookup is its ID and its parent.
    juce::Component stepButton;
    stepButton.setComponentID ("quenova-track-02-step-07");
    row.addAndMakeVisible (stepButton);

    const auto instrumentCard = contextHelpTextFor (stepButton);
    EXPECT_EQ (titleOf (instrumentCard), "STEP");
    EXPECT_TRUE (instrumentCard.contains (noteKeyText));
    EXPECT_TRUE (instrumentCard.endsWith (synthEditParagraph));

    row.setSampleTrack (true);
    EXPECT_TRUE (row.isSampleTrack());
    const auto sampleCard = contextHelpTextFor (stepButton);
    EXPECT_EQ (titleOf (sampleCard), "STEP");
    EXPECT_TRUE (sampleCard.contains (pitchKeyText));
    EXPECT_FALSE (sampleCard.contains (noteKeyText));
    EXPECT_FALSE (sampleCard.contains ("Ctrl-click"));

    // Comparing the whole card shows that nothing of the sample wording remains after switching
    // back.
    row.setSampleTrack (false);
    EXPECT_EQ (contextHelpTextFor (stepButton), instrumentCard);
}

TEST (TrackHelpKind, InspectorNoteIsTitledByTheShownTargetsTrackKind)
{
    LookAndFeel lookAndFeel;
    InspectorDisplayPanel inspector (lookAndFeel);
    juce::Component noteKnob, noteCaption;
    noteKnob.setComponentID ("inspector-note");
    noteCaption.setComponentID ("inspector-note-label");
    inspector.addAndMakeVisible (noteKnob);
    inspector.addAndMakeVisible (noteCaption);

    // The third pass returns to an instrument target, so a kind that stuck after the sample target
    // would show.
    for (const bool onSample : { false, true, false })
    {
        SCOPED_TRACE (onSample ? "sample target" : "instrument target");
        showInspectorTargetKind (inspector, onSample);
        EXPECT_EQ (inspector.isTargetOnSampleTrack(), onSample);
        EXPECT_EQ (titleOf (contextHelpTextFor (noteKnob)), onSample ? "PITCH" : "NOTE");
        // The caption has an ID of its own but must give the same card as its knob.
        EXPECT_EQ (contextHelpTextFor (noteCaption), contextHelpTextFor (noteKnob));
    }
}

TEST (TrackHelpKind, TheNearestOfRowAndInspectorDecides)
{
    // Row and inspector disagree in every case, so the title reveals which was asked. In the
    // first, the inspector is the inner one and shows a sample target, hence PITCH although the
    // row is an instrument row.
    const struct { const char* why; bool rowIsOuter; bool rowSample; bool inspectorSample; const char* title; } rows[] = {
        { "sample inspector inside an instrument row", true, false, true, "PITCH" },
        { "instrument inspector inside a sample row", true, true, false, "NOTE" },
        { "sample row inside an instrument inspector", false, true, false, "PITCH" },
        { "instrument row inside a sample inspector", false, false, true, "NOTE" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        LookAndFeel lookAndFeel;
        SequencerTrackComponent trackRow (1, lookAndFeel);
        InspectorDisplayPanel inspector (lookAndFeel);
        trackRow.setSampleTrack (row.rowSample);
        showInspectorTargetKind (inspector, row.inspectorSample);

        // The cast gives both branches of the conditional a common type, as the row and the
        // inspector are different classes.
        juce::Component& outer = row.rowIsOuter ? static_cast<juce::Component&> (trackRow) : inspector;
        juce::Component& inner = row.rowIsOuter ? static_cast<juce::Component&> (inspector) : trackRow;
        juce::Component noteKnob;
        noteKnob.setComponentID ("inspector-note");
        outer.addAndMakeVisible (inner);
        inner.addAndMakeVisible (noteKnob);

        EXPECT_EQ (titleOf (contextHelpTextFor (noteKnob)), row.title);
    }
}
} // namespace quenova
