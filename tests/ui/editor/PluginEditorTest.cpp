/*
 * Opens real editors on prepared processors and checks their window sizes and layout, how their
 * rows follow tracks being added, removed or restored, what a tick or an asynchronous pass
 * updates, and that open drags are closed when the editor goes away. Processors are built first
 * and editors second, and the editor goes first, in some cases in the middle of a drag. Changes
 * are made on the processor or through the callbacks the editor has put on its rows, and a tick or
 * the message loop carries them across. Counting history entries shows whether a gesture was
 * closed, because edits inside an open one would share an entry.
 */
#include "support/MessagePump.h"
#include "ui/editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <memory>

namespace quenova
{
/** The editor's private state, for the tests only. */
struct PluginEditorTestAccess
{
    explicit PluginEditorTestAccess (PluginEditor& e) : editor (e) {}

    std::vector<PluginEditor::TrackUiSession>& sessions() { return editor.trackSessions; }
    // The row can be replaced by a tick or a posted track change, so call this again afterwards
    // instead of keeping the reference.
    SequencerTrackComponent& row (int i) { return *editor.trackSessions[static_cast<std::size_t> (i)].component; }
    juce::Component& inspector() { return editor.inspectorPanel; }
    juce::Component& viewport() { return editor.trackViewport; }
    juce::Component& undo() { return editor.undoButton; }
    juce::Component& redo() { return editor.redoButton; }
    juce::Component& help() { return editor.helpButton; }
    juce::Component& play() { return editor.playButton; }
    juce::Component& playMode() { return editor.playModeButton; }
    juce::Component& record() { return editor.recordButton; }
    juce::Component& skip() { return editor.recordSkipButton; }
    juce::Component& outputLabel() { return editor.outputLabel; }
    RotarySlider& outputKnob() { return editor.outputKnob; }
    RotarySlider& macroKnob (int i) { return editor.modulationSourceKnobs[static_cast<std::size_t> (i)]; }
    juce::Component& matrix() { return editor.modulationMatrixPanel; }
    void toggleMatrix() { editor.toggleModulationMatrix(); }
    void tick() { editor.timerCallback(); }
    void inspectorGesture (int slot, bool began) { editor.handleInspectorKnobGesture (slot, began); }
    void selectTrack (int track) { editor.handleTrackSelect (track); }
    void runAsyncUpdate() { editor.handleAsyncUpdate(); }
    // Tells whether a pass has been requested and not yet run by the message loop. Calling the
    // pass directly, as above, does not take back such a request.
    bool updatePending() { return editor.isUpdatePending(); }
    // False goes back in the history and true goes forward. The result may arrive later, so
    // callers run the message loop before they look at it.
    void historyNavigation (bool redo) { editor.performHistoryNavigation (redo); }

    PluginEditor& editor;
};

namespace
{
using EditorRect = juce::Rectangle<int>;

/** A prepared processor whose createEditor builds the sequencer's editor, with `tracks` tracks. */
std::unique_ptr<PluginProcessor> makeEditorTestProcessor (int tracks)
{
    auto processor = std::make_unique<PluginProcessor>();
    // Has to be set before anyone calls createEditor, which openEditorOn does. The processor
    // receives a bare pointer, as JUCE expects, and whoever asked for the editor owns it.
    processor->setEditorFactory ([] (PluginProcessor& owner) -> juce::AudioProcessorEditor* { return new PluginEditor (owner); });
    processor->prepareToPlay (48000.0, 256);

    // Each new track goes behind the last one, and the second argument makes it a sample track.
    // With five tracks, indices 2 and 4 become sample tracks, so larger set-ups mix both kinds.
    for (int i = 1; i < tracks; ++i)
        EXPECT_TRUE (processor->insertTrackAfter (i - 1, i % 2 == 0));

    return processor;
}

// The caller owns the editor and must let it go before the processor; declaring it second does
// that. The pointer is null when the factory delivers some other kind of editor.
std::unique_ptr<PluginEditor> openEditorOn (PluginProcessor& processor)
{
    return std::unique_ptr<PluginEditor> (dynamic_cast<PluginEditor*> (processor.createEditor()));
}

std::size_t historyNodes (const PluginProcessor& processor)
{
    return processor.getLocalHistoryPosition().nodeCount;
}

/** Counts the host's view of a parameter's change gestures. */
struct EditorGestureListener : juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged (int, float) override {}
    // A start counts in one field and an end in the other, so a gesture left open or ended twice
    // shows as unequal numbers.
    void parameterGestureChanged (int, bool starting) override { (starting ? begins : ends)++; }
    int begins = 0, ends = 0;
};
} // namespace

//==============================================================================
TEST (PluginEditorWindow, OpensAtTheHeightThatShowsEveryTrack)
{
    // The height is 262 plus 126 for each track, capped at 900. One track gives 388 and five give
    // 892, while six would need 1018 and so open at 900 like nine.
    const struct { int tracks; int height; } rows[] = { { 1, 388 }, { 5, 892 }, { 6, 900 }, { 9, 900 } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.tracks);
        auto processor = makeEditorTestProcessor (row.tracks);
        auto editor = openEditorOn (*processor);
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (editor->getBounds(), EditorRect (0, 0, 1600, row.height));
        PluginEditorTestAccess access (*editor);
        EXPECT_EQ (static_cast<int> (access.sessions().size()), row.tracks);
        EXPECT_TRUE (editor->isResizable());
        ASSERT_NE (editor->getConstrainer(), nullptr);
        EXPECT_EQ (editor->getConstrainer()->getMinimumWidth(), 1280);
        EXPECT_EQ (editor->getConstrainer()->getMaximumHeight(), 900);
    }
}

TEST (PluginEditorWindow, LaysOutTheHeaderContentAndHistoryBarAtTheDefaultSize)
{
    auto processor = makeEditorTestProcessor (1);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);
    ASSERT_EQ (editor->getBounds(), EditorRect (0, 0, 1600, 388));

    // Content keeps 18 pixels from both sides, so 1600 - 36 = 1564. The track list below starts at
    // 212 and gets what the height leaves: 388 - 270 = 118, exactly one row.
    EXPECT_EQ (access.inspector().getBounds(), EditorRect (18, 106, 1564, 96));
    EXPECT_EQ (access.viewport().getBounds(), EditorRect (18, 212, 1564, 118));
    EXPECT_EQ (access.undo().getBounds(), EditorRect (1466, 342, 28, 28));
    EXPECT_EQ (access.redo().getBounds(), EditorRect (1498, 342, 28, 28));
    // The bar is built from the right edge: help ends at 1582, which is 1600 - 18, and undo, redo
    // and help are 4 pixels apart.
    EXPECT_EQ (access.help().getBounds(), EditorRect (1530, 342, 52, 28));

    for (auto* transport : { &access.play(), &access.playMode(), &access.record(), &access.skip() })
    {
        EXPECT_EQ (transport->getWidth(), 44);
        EXPECT_EQ (transport->getHeight(), 44);
        EXPECT_EQ (transport->getY(), 37);
    }

    EXPECT_EQ (access.macroKnob (0).getBounds(), EditorRect (996, 38, 59, 57));
    EXPECT_EQ (access.macroKnob (7).getRight(), 1468);
    // Eight knobs of width 59 stand side by side with no gap, so the last starts at 996 + 413 =
    // 1409 and ends at 1468.
    EXPECT_EQ (access.macroKnob (7).getBounds(), EditorRect (996 + 7 * 59, 38, 59, 57));
    EXPECT_EQ (access.outputLabel().getBounds(), EditorRect (1486, 18, 96, 16));
    // The knob is centred under its label: (96 - 74) / 2 = 11, and 1486 + 11 = 1497.
    EXPECT_EQ (access.outputKnob().getBounds(), EditorRect (1497, 34, 74, 66));
    EXPECT_EQ (access.row (0).getBounds(), EditorRect (0, 0, 1552, 118));
}

TEST (PluginEditorWindow, KeepsEveryViewInsideTheWindowAtTheCornersOfItsSizeRange)
{
    // Seven rows end at 6 * 126 + 118 = 874, more than the 630 pixels the list gets at the
    // greatest height, so the list overflows at every corner of the range.
    auto processor = makeEditorTestProcessor (7);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);

    const struct { int width, height; } corners[] = { { 1280, 388 }, { 1920, 388 }, { 1280, 900 }, { 1920, 900 } };

    for (const auto& corner : corners)
    {
        SCOPED_TRACE (juce::String (corner.width) + " x " + juce::String (corner.height));
        editor->setSize (corner.width, corner.height);
        // The window without its 18 pixel margin on each side. Visible direct children must fit in
        // it; rows are not among them, as they sit inside the viewport.
        const EditorRect inner (18, 18, corner.width - 36, corner.height - 36);

        for (auto* child : editor->getChildren())
        {
            if (child->isVisible() && child != &access.matrix())
            {
                EXPECT_TRUE (inner.contains (child->getBounds())) << child->getComponentID();
            }
        }

        EXPECT_EQ (access.inspector().getBounds(), EditorRect (18, 106, corner.width - 36, 96));
        EXPECT_EQ (access.viewport().getBounds(), EditorRect (18, 212, corner.width - 36, corner.height - 270));
        EXPECT_EQ (access.help().getBounds(), EditorRect (corner.width - 70, corner.height - 46, 52, 28));
        EXPECT_EQ (access.outputKnob().getBounds(), EditorRect (corner.width - 103, 34, 74, 66));
        EXPECT_EQ (access.macroKnob (7).getRight(), corner.width - 132);
        // The knobs and the output label both hang on the right edge, so their gap survives
        // narrowing: at width 1280 the knobs end at 1148, and the label has to start beyond that.
        EXPECT_LT (access.macroKnob (7).getRight(), access.outputLabel().getX());
        // Row positions are relative to the list's content, so they hold whether or not the row is
        // in view. The step of 126 is the row's 118 plus a gap of 8.
        EXPECT_EQ (access.row (6).getBounds(), EditorRect (0, 6 * 126, corner.width - 48, 118));
    }
}

TEST (PluginEditorWindow, TheMatrixViewLaysOutOnlyTheMatrixPanel)
{
    auto processor = makeEditorTestProcessor (1);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);

    access.toggleMatrix();
    // The window shrinks while the matrix is open, which makes it visible which view a resize lays
    // out.
    editor->setSize (1280, 600);
    EXPECT_TRUE (access.matrix().isVisible());
    EXPECT_FALSE (access.inspector().isVisible());
    EXPECT_EQ (access.matrix().getBounds(), EditorRect (18, 106, 1244, 438));
    // The hidden inspector still has the width of the 1600 pixel window. It catches up when the
    // second toggle brings it back, so its bounds can't be relied on while the matrix shows.
    EXPECT_EQ (access.inspector().getBounds(), EditorRect (18, 106, 1564, 96));

    access.toggleMatrix();
    EXPECT_EQ (access.inspector().getBounds(), EditorRect (18, 106, 1244, 96));
}

TEST (PluginEditorWindow, OpeningAndClosingChangesNothingInTheProcessor)
{
    auto processor = makeEditorTestProcessor (3);
    juce::MemoryBlock before, after, second;
    processor->getStateInformation (before);
    const auto nodesBefore = historyNodes (*processor);

    // Opens and closes twice, each time with a tick and some message loop time, so that delayed
    // work gets a chance to run before the states are compared.
    for (int round = 0; round < 2; ++round)
    {
        auto editor = openEditorOn (*processor);
        PluginEditorTestAccess access (*editor);
        access.tick();
        test::pumpMessagesFor (50);
    }

    processor->getStateInformation (after);
    EXPECT_EQ (before, after);
    EXPECT_EQ (historyNodes (*processor), nodesBefore);

    // Two editors on one processor show the same.
    auto first = openEditorOn (*processor);
    auto other = openEditorOn (*processor);
    // Both editors are alive together here, and their rows are compared for the kind of track and
    // the lit steps.
    PluginEditorTestAccess a (*first), b (*other);

    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (a.row (i).isSampleTrack(), b.row (i).isSampleTrack());
        EXPECT_EQ (a.row (i).enabledSteps, b.row (i).enabledSteps);
    }
}

TEST (PluginEditorKeys, EscapeIsLeftToTheHostWhileNoLearnRuns)
{
    auto processor = makeEditorTestProcessor (1);
    auto editor = openEditorOn (*processor);
    // False means the key was not used, so JUCE passes it on and the host can act on it.
    EXPECT_FALSE (editor->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    EXPECT_FALSE (editor->keyPressed (juce::KeyPress ('a')));
}

//==============================================================================
TEST (PluginEditorTrackSessions, FollowInsertRemoveAndRestoreKeepingRowsOfUnmovedTracks)
{
    auto processor = makeEditorTestProcessor (2);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);
    auto* firstRow = &access.row (0);
    auto* secondRow = &access.row (1);
    EXPECT_FALSE (firstRow->removeButton.isEnabled() && processor->getTrackCount() == 1);

    // Inserted between the two tracks, so the old second track moves from index 1 to 2. A row is
    // kept only while both its track's id and its number stay the same.
    ASSERT_TRUE (processor->insertTrackAfter (0, true));
    access.tick();
    ASSERT_EQ (access.sessions().size(), 3u);
    EXPECT_EQ (&access.row (0), firstRow);          // same id, same number: kept
    EXPECT_NE (&access.row (2), secondRow);         // renumbered: a new row
    EXPECT_EQ (access.row (2).trackNumber, 3);
    EXPECT_TRUE (access.row (1).isSampleTrack());
    EXPECT_EQ (access.sessions()[2].trackRuntimeId, processor->getTrackRuntimeId (2));

    juce::MemoryBlock twoTracks;
    ASSERT_TRUE (processor->removeTrack (1));
    access.tick();
    ASSERT_EQ (access.sessions().size(), 2u);
    EXPECT_TRUE (access.row (1).removeButton.isEnabled());
    // Saved while two tracks exist, to be restored once only one is left, so the restore has to
    // bring a row back.
    processor->getStateInformation (twoTracks);

    // One track remains. It can't be removed, so its button is disabled, while duplicating it is
    // still allowed.
    ASSERT_TRUE (processor->removeTrack (1));
    access.tick();
    ASSERT_EQ (access.sessions().size(), 1u);
    EXPECT_FALSE (access.row (0).removeButton.isEnabled());
    EXPECT_TRUE (access.row (0).duplicateButton.isEnabled());

    processor->setStateInformation (twoTracks.getData(), static_cast<int> (twoTracks.getSize()));
    // Restoring may leave work for the message loop, so that runs first and the tick then compares
    // the rows with the restored tracks.
    test::pumpMessagesFor (20);
    access.tick();
    EXPECT_EQ (access.sessions().size(), 2u);
    EXPECT_EQ (access.viewport().getHeight(), editor->getHeight() - 270);
}

TEST (PluginEditorTrackSessions, AStaleRowCallbackDoesNothing)
{
    auto processor = makeEditorTestProcessor (2);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);
    // These are copies of the callbacks, not references, so they can still be called after the
    // rebuild has replaced the row they came from.
    auto staleVolume = access.row (1).onVolumeChange;
    auto staleReset = access.row (1).onMixReset;
    ASSERT_TRUE (processor->setTrackVolumeDecibels (1, 6.0f));

    ASSERT_TRUE (processor->insertTrackAfter (0, false));   // track 1 becomes track 2
    access.tick();

    // Index 1 now belongs to the inserted track and the 6 dB track sits at index 2. The old
    // callbacks must write to neither, since their index no longer means the track they were made
    // for.
    staleVolume (-3.0f);
    staleReset (ModulationDestination::volume);
    EXPECT_FLOAT_EQ (processor->getTrackVolumeDecibels (1), 0.0f);
    EXPECT_FLOAT_EQ (processor->getTrackVolumeDecibels (2), 6.0f);

    access.row (2).onVolumeChange (-3.0f);                  // the rewired row writes
    EXPECT_FLOAT_EQ (processor->getTrackVolumeDecibels (2), -3.0f);
}

TEST (PluginEditorTrackSessions, MixResetAndSoloGoThroughTheProcessor)
{
    auto processor = makeEditorTestProcessor (1);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);
    auto& row = access.row (0);
    ASSERT_TRUE (processor->setTrackVolumeDecibels (0, 7.5f));
    ASSERT_TRUE (processor->setTrackPan (0, 40));

    // Note is not one of the mixer's two knobs, so this reset leaves the 7.5 dB in place. Volume
    // and pan below each go back to 0.
    row.onMixReset (ModulationDestination::note);
    EXPECT_FLOAT_EQ (processor->getTrackVolumeDecibels (0), 7.5f);
    row.onMixReset (ModulationDestination::volume);
    row.onMixReset (ModulationDestination::pan);
    EXPECT_FLOAT_EQ (processor->getTrackVolumeDecibels (0), 0.0f);
    EXPECT_EQ (processor->getTrackPan (0), 0);

    row.onMixAction (TrackMixAction::solo);
    EXPECT_TRUE (processor->isTrackSoloed (0));
    row.onMixAction (TrackMixAction::mute);
    // The action toggles, so the second call takes the first one back and the track ends unmuted.
    row.onMixAction (TrackMixAction::mute);
    EXPECT_FALSE (processor->isTrackMuted (0));
}

TEST (PluginEditorTrackSessions, AMutationPostedFromARowRebuildsAndResizes)
{
    auto processor = makeEditorTestProcessor (2);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);
    access.selectTrack (1);

    access.row (0).onTrackMutation (TrackMutationAction::duplicate);
    // The row only posts its request, because carrying it out replaces rows, possibly the one
    // whose callback is running. The message loop has to run before the track count changes.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return processor->getTrackCount() == 3; }));
    EXPECT_EQ (access.sessions().size(), 3u);
    // Three tracks need 3 * 126 + 262 = 640 pixels, and the window grows to that without a tick.
    EXPECT_EQ (editor->getHeight(), 3 * 126 + 262);
    EXPECT_TRUE (access.row (2).inspectorShowsTrack);       // the selection moved with its track

    // This removes the very track the inspector shows. The selection is then empty and does not
    // pass to a neighbour.
    access.row (2).onTrackMutation (TrackMutationAction::remove);
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return processor->getTrackCount() == 2; }));
    EXPECT_EQ (access.sessions().size(), 2u);
    EXPECT_FALSE (access.row (0).inspectorShowsTrack || access.row (1).inspectorShowsTrack);
}

//==============================================================================
TEST (PluginEditorTick, AnIdleTickRepaintsNothingButBlinkers)
{
    auto processor = makeEditorTestProcessor (4);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);
    // The first tick takes up whatever opening left to do, so the second one below starts from a
    // settled editor.
    access.tick();

    // Names, lit steps and a macro value stand in for what the views show; all three must be the
    // same after a tick with no change behind it.
    std::array<juce::String, 4> names;
    std::array<StepMask, 4> steps;

    for (int i = 0; i < 4; ++i)
    {
        names[static_cast<std::size_t> (i)] = access.sessions()[static_cast<std::size_t> (i)].shownName;
        steps[static_cast<std::size_t> (i)] = access.row (i).enabledSteps;
    }

    const auto macroValue = access.macroKnob (0).getValue();
    access.tick();

    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (access.sessions()[static_cast<std::size_t> (i)].shownName, names[static_cast<std::size_t> (i)]);
        EXPECT_EQ (access.row (i).enabledSteps, steps[static_cast<std::size_t> (i)]);
    }

    EXPECT_EQ (access.macroKnob (0).getValue(), macroValue);
}

TEST (PluginEditorTick, PushesProcessorChangesIntoTheViews)
{
    auto processor = makeEditorTestProcessor (1);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);

    processor->setStepEnabled (0, 3, true);
    ASSERT_TRUE (processor->setTrackPatternLength (0, 16));
    // Set through the parameter, as a host would do it, so the knob has to find the new value by
    // itself at the tick.
    processor->getMacroSourceParameter (2)->setValueNotifyingHost (0.25f);
    processor->hostTempoMilliBpm.store (123456);
    access.tick();

    EXPECT_TRUE (access.row (0).enabledSteps.test (3));
    EXPECT_EQ (access.row (0).patternLength, 16);
    EXPECT_NEAR (access.macroKnob (2).getValue(), 0.25, 1.0e-6);
    // The step and length edits above went into the history, which enables undo. Nothing has been
    // undone, so redo stays off.
    EXPECT_TRUE (access.undo().isEnabled());
    EXPECT_FALSE (access.redo().isEnabled());

    // The tempo is held in thousandths of a BPM and shown with up to two decimals: 123456 is
    // 123.456 and reads 123.46, while 99500 drops its last zero and reads 99.5. Zero means the
    // tempo is unknown and shows dashes.
    const struct { int milliBpm; const char* text; } tempos[] = {
        { 0, "-- BPM" }, { 120000, "120 BPM" }, { 123456, "123.46 BPM" }, { 99500, "99.5 BPM" }
    };

    for (const auto& tempo : tempos)
    {
        processor->hostTempoMilliBpm.store (tempo.milliBpm);
        access.tick();
        auto* label = dynamic_cast<juce::Label*> (editor->findChildWithID ("transport-bpm"));
        ASSERT_NE (label, nullptr);
        EXPECT_EQ (label->getText(), juce::String (tempo.text));
    }
}

TEST (PluginEditorTick, TheAsynchronousUpdateNeverRetriggersItself)
{
    auto processor = makeEditorTestProcessor (1);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);

    // A parked edit target waits for a mount that cannot run: work that stays waiting.
    access.sessions()[0].hostedEditor.pendingEditTarget = 5;
    // The target can't be handled yet and stays waiting. The pass must not ask for another one, or
    // the message loop would never come to rest.
    access.runAsyncUpdate();
    EXPECT_FALSE (access.updatePending());

    access.tick();                                   // the tick paces the retries
    EXPECT_TRUE (access.updatePending());
    access.runAsyncUpdate();
    // The direct call above did not clear the request made by the tick, so it is cancelled here,
    // and the waiting target is reset, before the editor is destroyed.
    editor->cancelPendingUpdate();
    access.sessions()[0].hostedEditor.pendingEditTarget = -1;
}

//==============================================================================
// Gestures the framework never ends: the editor deleted in the middle of a drag.

TEST (PluginEditorTeardown, ClosesAnOpenRowKnobDragSoLaterEditsAreTheirOwnUndoSteps)
{
    for (const auto destination : { ModulationDestination::volume, ModulationDestination::pan })
    {
        auto processor = makeEditorTestProcessor (1);
        auto editor = openEditorOn (*processor);
        PluginEditorTestAccess access (*editor);
        auto& row = access.row (0);

        // Begins the gesture as a mouse press would and never ends it, which is how a drag looks
        // when the host closes the window under the mouse.
        row.onMixGesture (destination, true);
        if (destination == ModulationDestination::volume)
        {
            row.onVolumeChange (4.0f);
        }
        else
        {
            row.onPanChange (30);
        }

        editor.reset();

        // Counted after the editor has gone, since closing the drag may add an entry of its own.
        // The row reference is dead from here on.
        const auto nodes = historyNodes (*processor);
        ASSERT_TRUE (processor->setTrackVolumeDecibels (0, -5.0f));
        // If the gesture were still open, this edit and the pan edit after it would be gathered
        // into one entry, and the counts would fall short.
        EXPECT_EQ (historyNodes (*processor), nodes + 1);
        ASSERT_TRUE (processor->setTrackPan (0, -20));
        EXPECT_EQ (historyNodes (*processor), nodes + 2);
    }
}

TEST (PluginEditorTeardown, ClosesAnOpenInspectorKnobDrag)
{
    auto processor = makeEditorTestProcessor (1);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);
    access.selectTrack (0);
    access.inspectorGesture (2, true);
    editor.reset();

    const auto nodes = historyNodes (*processor);
    ASSERT_TRUE (processor->setTrackVolumeDecibels (0, 2.0f));
    // The same value is set twice in a row on purpose: two entries show that nothing is still
    // grouping the edits.
    ASSERT_TRUE (processor->setTrackVolumeDecibels (0, 3.0f));
    EXPECT_EQ (historyNodes (*processor), nodes + 2);
}

TEST (PluginEditorTeardown, EndsAnOpenMacroOrOutputDragAndItsHostGesture)
{
    // Slots 0 and 7 are the first and last macro knobs. In this loop 8 stands for the output knob,
    // which has a parameter of its own.
    for (const auto slot : { 0, 7, 8 })
    {
        SCOPED_TRACE (slot);
        auto processor = makeEditorTestProcessor (1);
        auto editor = openEditorOn (*processor);
        PluginEditorTestAccess access (*editor);
        auto& knob = slot == 8 ? access.outputKnob() : access.macroKnob (slot);
        juce::AudioProcessorParameter* parameter = slot == 8 ? static_cast<juce::AudioProcessorParameter*> (processor->getOutputGainParameter())
                                                             : processor->getMacroSourceParameter (slot);
        EditorGestureListener listener;
        parameter->addListener (&listener);

        const auto nodes = historyNodes (*processor);
        knob.onDragStart();
        // The synchronous notification runs the knob's callback before the next line, so the value
        // has reached the parameter when the editor is destroyed.
        knob.setValue (slot == 8 ? -20.0 : 0.6, juce::sendNotificationSync);
        editor.reset();

        EXPECT_EQ (listener.begins, 1);
        // The host must hear one end for the one start. A parameter left in a gesture would look
        // to the host as if it were still being held.
        EXPECT_EQ (listener.ends, 1);
        EXPECT_EQ (historyNodes (*processor), nodes + 1);   // the drag's own step
        ASSERT_TRUE (processor->setTrackVolumeDecibels (0, 2.0f));
        EXPECT_EQ (historyNodes (*processor), nodes + 2);
        // The listener is destroyed before the processor at the end of the round, so it has to be
        // taken off the parameter first.
        parameter->removeListener (&listener);
    }
}

TEST (PluginEditorTeardown, UndoEndsOpenDragsBeforeItRestores)
{
    auto processor = makeEditorTestProcessor (1);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);
    ASSERT_TRUE (processor->setTrackPan (0, 10));
    ASSERT_TRUE (processor->setTrackPan (0, 20));
    access.tick();

    // A volume drag is open when the undo arrives. It has to be closed first, or the restored
    // state would fall inside the gesture.
    access.row (0).onMixGesture (ModulationDestination::volume, true);
    access.row (0).onVolumeChange (5.0f);
    access.historyNavigation (false);
    // Waits until either value has moved, without fixing which edit the undo takes back.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return processor->getTrackPan (0) != 20 || processor->getTrackVolumeDecibels (0) != 5.0f; }));

    const auto cursor = processor->getLocalHistoryPosition().cursor;
    ASSERT_TRUE (processor->setTrackPan (0, 33));
    ASSERT_TRUE (processor->setTrackPan (0, 44));
    // Two pan edits advance the cursor by two, so the interrupted drag no longer groups what
    // follows.
    EXPECT_EQ (processor->getLocalHistoryPosition().cursor, cursor + 2);
}

TEST (PluginEditorTrackSessions, ARebuildDuringAVolumeDragClosesItAndDropsItsLaterValues)
{
    auto processor = makeEditorTestProcessor (1);
    auto editor = openEditorOn (*processor);
    PluginEditorTestAccess access (*editor);

    access.row (0).onMixGesture (ModulationDestination::volume, true);
    access.row (0).onVolumeChange (4.0f);
    // The new track goes in behind track 0, whose index stays valid. The drag is cut off all the
    // same, because the tick rebuilds the sessions.
    ASSERT_TRUE (processor->insertTrackAfter (0, false));
    access.tick();

    const auto nodes = historyNodes (*processor);
    access.row (0).onVolumeChange (9.0f);                   // the same drag, after the rebuild
    EXPECT_FLOAT_EQ (processor->getTrackVolumeDecibels (0), 4.0f);
    // The mouse release of the cut-off drag still arrives. It must add nothing to the history, as
    // that gesture was closed by the rebuild.
    access.row (0).onMixGesture (ModulationDestination::volume, false);
    EXPECT_EQ (historyNodes (*processor), nodes);

    // A fresh start lifts the block, so the value of 9 dB that was dropped above is now written,
    // as one entry.
    access.row (0).onMixGesture (ModulationDestination::volume, true);   // a new drag writes again
    access.row (0).onVolumeChange (9.0f);
    access.row (0).onMixGesture (ModulationDestination::volume, false);
    EXPECT_FLOAT_EQ (processor->getTrackVolumeDecibels (0), 9.0f);
    EXPECT_EQ (historyNodes (*processor), nodes + 1);
}
} // namespace quenova
