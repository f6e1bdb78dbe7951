/*
 * Drives the editor's step clicks, brush strokes, context menus and pattern commands through its
 * private handlers, then checks the processor, the rows' own masks and the undo history. A fixture
 * builds a two-track processor before the editor and captures the menus it opens, so that a test
 * can read a menu's text and answer it by command id. Many cases take the saved state before an
 * edit and compare it again after one undo. Changes made straight on the processor are brought
 * into the rows by a tick, while a track added without a tick leaves the editor stale on purpose.
 */
#include "engine/TrackEngineTestAccess.h"
#include "support/MenuTestSupport.h"
#include "support/MessagePump.h"
#include "ui/editor/EditorTestSupport.h"
#include "ui/editor/PluginEditor.h"
#include "ui/kit/Menu.h"
#include "ui/kit/MenuHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quenova
{
/** The step, selection, brush and menu state of the editor, for these tests only. */
struct PluginEditorStepsTestAccess
{
    explicit PluginEditorStepsTestAccess (PluginEditor& e) : editor (e) {}

    SequencerTrackComponent& row (int i) { return *editor.trackSessions[static_cast<std::size_t> (i)].component; }
    // The reference points into the editor's session vector. Fetch it again after a pass that
    // follows an added or removed track, because the sessions may have been rebuilt.
    PluginEditor::TrackUiSession& session (int i) { return editor.trackSessions[static_cast<std::size_t> (i)]; }
    // Runs one timer pass at once, so that a test decides when the editor takes up processor
    // changes instead of waiting for the real timer.
    void tick() { editor.timerCallback(); }
    void runAsyncUpdate() { editor.handleAsyncUpdate(); }

    // Calls the handler itself, which skips the button's enabled state and its mouse handling.
    void undo() { editor.undoButton.onClick(); }
    void click (int track, int step, StepClickAction action) { editor.handleStepInteraction (track, step, action); }

    /** The centre of a step button of a row in the track list's coordinates. */
    juce::Point<float> stepCentre (int track, int column)
    {
        // The index is a column of the row's buttons, not a step of the pattern; the two agree
        // while the row shows its first page. Converting to the list's coordinates puts points of
        // different rows in one space, which a stroke from row to row needs.
        auto& button = *row (track).stepButtons[static_cast<std::size_t> (column)];
        return editor.trackListContent.getLocalPoint (&button, button.getLocalBounds().getCentre()).toFloat();
    }

    bool brush (int track, int step, StepBrushPhase phase, int pointer, juce::Point<float> at,
                juce::ModifierKeys mods = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier))
    {
        // The time is a fixed value, so the strokes don't depend on the clock. Track and step name
        // the button that was pressed and stay the same for a whole stroke, while the position
        // tells where the pointer is now.
        return editor.runStepBrush (track, step, phase, pointer, at, mods, juce::Time (1000));
    }

    bool brushActive() const { return editor.stepBrush.active; }
    int selectedTrack() const { return editor.selectedTrack; }
    StepMask selectedSteps() const { return editor.selectedSteps; }
    int selectionCount() const { return editor.selectionCount; }
    int cursor() const { return editor.stepRecorderCursor; }
    // Sets the recorder's mode and target directly, without starting the transport. The target is
    // held as a runtime id rather than an index.
    void recordStepsInto (int track)
    {
        editor.recorderMode = RecorderMode::stepRecorder;
        editor.recorderTrackId = editor.processor.getTrackRuntimeId (track);
    }

    bool patternCommand (int track, TrackContextMenuCommand command)
    {
        return editor.applyTrackPatternCommand (track, session (track), command);
    }
    void shift (int track, PatternShiftDirection direction) { editor.handleTrackPatternShift (track, direction); }
    void fill (int track, PatternFillPreset preset) { editor.handleTrackPatternFill (track, preset); }
    void pageAction (int track, int page, TrackPageMenuAction action) { editor.handleTrackPageMenuAction (track, page, action); }

    void trackMenu (int track) { editor.showTrackContextMenu (track, row (track).numberButton); }
    void stepMenu (int track, int step) { editor.showStepContextMenu (track, step); }
    void outputMenu (int track, juce::Button& anchor, std::uint64_t revision) { editor.showTrackAudioOutputMenu (track, anchor, revision); }
    InspectorDisplayPanel& inspector() { return editor.inspectorPanel; }
    void selectTrack (int track) { editor.handleTrackSelect (track); }

    PluginEditor& editor;
};

namespace
{
/** Keeps the call-outs the editor opens instead of putting them on the desktop. */
class StepsTestCallouts final : public CalloutPresenter
{
public:
    // Takes ownership of the wrapper and ignores the anchor rectangle. Older wrappers stay in the
    // list, so their number also tells whether a request opened a menu at all.
    void present (std::unique_ptr<juce::Component> wrapper, juce::Rectangle<int>) override
    {
        wrappers.push_back (std::move (wrapper));
    }

    // Looks only in the newest wrapper, so once a submenu has opened, this is the submenu. Returns
    // null when nothing was presented or when the wrapper has no menu panel as a direct child.
    MenuPanel* last() const
    {
        if (wrappers.empty())
            return nullptr;

        for (auto* child : wrappers.back()->getChildren())
            if (auto* panel = dynamic_cast<MenuPanel*> (child))
                return panel;

        return nullptr;
    }

    std::vector<std::unique_ptr<juce::Component>> wrappers;
};

/** A prepared processor with two tracks, its editor, and the call-outs the editor opens. */
class PluginEditorStepsTest : public ::testing::Test
{
protected:
    PluginEditorStepsTest()
    {
        // The second track is inserted before the editor exists, so the editor opens with both
        // rows and needs no tick to catch up. The member initialisers have already run here, so
        // the call-out scope is in place before the editor is built.
        processor->prepareToPlay (48000.0, 256);
        EXPECT_TRUE (processor->insertTrackAfter (0, false));
        editor = std::make_unique<PluginEditor> (*processor);
        access = std::make_unique<PluginEditorStepsTestAccess> (*editor);
    }

    ~PluginEditorStepsTest() override
    {
        // Menus go first, then the access object that refers to the editor, then the editor, all
        // while the processor it was built on is still alive.
        callouts.wrappers.clear();
        access.reset();
        editor.reset();
    }

    // Describes the processor alone, so a selection or a shown page in the editor makes no
    // difference to it. Equal strings are how these tests say that nothing changed or that an undo
    // was complete.
    juce::String savedState() { return test::stateWithoutHostRevision (*processor, false); }

    std::size_t historyCursor() const { return processor->getLocalHistoryPosition().cursor; }

    void undo()
    {
        access->undo();
        // Lets messages posted by the undo arrive before the caller compares states.
        test::pumpMessagesFor (10);
    }

    // Returns whether the newest menu held the command and it could be chosen, not whether it had
    // an effect. The tests of outdated menus depend on this: the choice succeeds and the processor
    // still stays as it was.
    bool choose (int id)
    {
        auto* panel = callouts.last();
        const bool chosen = panel != nullptr && test::chooseMenuCommand (*panel, id);
        test::pumpMessagesFor (20);   // the result arrives through the message loop
        return chosen;
    }

    std::string lastMenu() const
    {
        auto* panel = callouts.last();
        return panel == nullptr ? std::string() : test::describeMenu (panel->getModel().items);
    }

    juce::String lastTitle() const
    {
        auto* panel = callouts.last();
        return panel == nullptr ? juce::String() : panel->getModel().title;
    }

    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    std::unique_ptr<PluginEditor> editor;
    std::unique_ptr<PluginEditorStepsTestAccess> access;
    StepsTestCallouts callouts;
    // Declared after the presenter it refers to, so it is destroyed first and never outlives it.
    ScopedCalloutPresenter calloutScope { callouts };
};
} // namespace

//==============================================================================
TEST_F (PluginEditorStepsTest, PasteWithAnEmptyClipboardChangesNothing)
{
    const auto before = savedState();
    // A command left over from earlier is planted here, to show that a new command drops it even
    // when the new one has nothing to do.
    access->session (0).hostedEditor.hasParkedCommand = true;

    EXPECT_FALSE (access->patternCommand (0, TrackContextMenuCommand::paste));
    EXPECT_FALSE (access->session (0).hostedEditor.hasParkedCommand);
    EXPECT_EQ (savedState(), before);
}

TEST_F (PluginEditorStepsTest, ClearAllIsOneUndoStepAndForgetsTheEditTarget)
{
    processor->setStepEnabled (0, 2, true);
    processor->setStepEnabled (0, 9, true);
    // Taken with both steps lit, so a single undo has to bring back steps 2 and 9 together to
    // match it.
    const auto before = savedState();
    access->session (0).hostedEditor.mountEditTarget = 9;

    EXPECT_TRUE (access->patternCommand (0, TrackContextMenuCommand::clearAll));
    EXPECT_TRUE (processor->getEnabledStepsMask (0).isEmpty());
    // No tick has run since the command, so the row's mask must have been refreshed by the command
    // itself.
    EXPECT_TRUE (access->row (0).enabledSteps.isEmpty());
    EXPECT_EQ (access->session (0).hostedEditor.mountEditTarget, -1);

    undo();
    EXPECT_EQ (savedState(), before);
}

TEST_F (PluginEditorStepsTest, AClearTheTrackCannotTakeIsParkedAndRetriedOncePerService)
{
    // Step 3 needs an override here. With nothing to clear, the command would return false without
    // being parked, and the busy engine would play no part.
    ASSERT_TRUE (processor->setStepsParameterOverride (0, StepParameterKind::velocity, StepMask::forStep (3), 40));
    auto& engine = *processor->getTrackRuntime (0)->engine;
    // Marks the engine as busy with a child operation, which makes it refuse the clear until the
    // flag is taken back below.
    TrackEngineTestAccess::setChildOperation (engine, true);

    EXPECT_FALSE (access->patternCommand (0, TrackContextMenuCommand::clearInternalParams));
    auto& hosted = access->session (0).hostedEditor;
    EXPECT_TRUE (hosted.hasParkedCommand);
    EXPECT_EQ (hosted.parkedCommand, static_cast<int> (TrackContextMenuCommand::clearInternalParams));
    EXPECT_TRUE (processor->getStepsWithInternalOverridesMask (0).test (3));

    // Still busy: the service pass parks it again without asking for another pass at once.
    editor->cancelPendingUpdate();
    // Any update still pending was cancelled first, so the check after this pass sees only a
    // request made by the pass itself. Asking again at once would keep the message loop spinning
    // while the engine is busy.
    access->runAsyncUpdate();
    EXPECT_TRUE (hosted.hasParkedCommand);
    EXPECT_FALSE (editor->isUpdatePending());

    TrackEngineTestAccess::setChildOperation (engine, false);
    // The same parked command now succeeds, without anyone choosing it again, and leaves its slot
    // empty.
    access->runAsyncUpdate();
    EXPECT_FALSE (hosted.hasParkedCommand);
    EXPECT_FALSE (processor->getStepsWithInternalOverridesMask (0).test (3));
}

TEST_F (PluginEditorStepsTest, AClearWithNothingToClearIsNotParked)
{
    // A false result has several meanings: here there is nothing to clear, and the copy command
    // below returns false as well. Only a command refused for the moment is parked, so the parked
    // flag tells the cases apart.
    EXPECT_FALSE (access->patternCommand (0, TrackContextMenuCommand::clearSynthParams));
    EXPECT_FALSE (access->session (0).hostedEditor.hasParkedCommand);
    EXPECT_FALSE (access->patternCommand (0, TrackContextMenuCommand::copySteps));
}

TEST_F (PluginEditorStepsTest, AShiftMovesTheRememberedEditTargetsWithinThePatternsPages)
{
    // A length of 40 reaches into the second page of 32 steps, so the shift turns over 64 steps,
    // not 40. Step 0 moved left becomes 63, and moved right again it goes from 63 back to 0.
    ASSERT_TRUE (processor->setTrackPatternLength (0, 40));
    processor->setStepEnabled (0, 0, true);
    auto& hosted = access->session (0).hostedEditor;
    hosted.mountEditTarget = 0;
    // Step 70 lies beyond the 64 steps that turn, so this target has to stay where it is.
    hosted.pendingEditTarget = 70;

    access->shift (0, PatternShiftDirection::left);

    EXPECT_EQ (hosted.mountEditTarget, 63);
    EXPECT_EQ (hosted.pendingEditTarget, 70);
    EXPECT_TRUE (processor->isStepEnabled (0, 63));
    EXPECT_TRUE (access->row (0).enabledSteps.test (63));

    access->shift (0, PatternShiftDirection::right);
    EXPECT_EQ (hosted.mountEditTarget, 0);
}

TEST_F (PluginEditorStepsTest, TheRandomFillStaysWithinThePatternsFirstPage)
{
    // With 20 steps the pattern needs one page, so the fill may light steps 0 to 31, including
    // those past the length, but none from 32 to 255.
    ASSERT_TRUE (processor->setTrackPatternLength (0, 20));
    const auto before = savedState();

    access->fill (0, PatternFillPreset::random);
    access->fill (0, PatternFillPreset::random);   // two empty draws in a row are all but impossible

    const auto enabled = processor->getEnabledStepsMask (0);
    EXPECT_FALSE (enabled.isEmpty());
    for (int step = 32; step < 256; ++step)
        ASSERT_FALSE (enabled.test (step)) << step;
    EXPECT_EQ (access->row (0).enabledSteps, enabled);

    access->fill (0, PatternFillPreset::allSteps);
    // The first word of the mask holds steps 0 to 31, and all 32 bits are set although the pattern
    // plays 20 steps: the preset fills the page, not the length.
    EXPECT_EQ (processor->getEnabledStepsMask (0).words[0], 0xffffffffu);
    juce::ignoreUnused (before);
}

TEST_F (PluginEditorStepsTest, PageCopyChangesNothingAndPageClearKeepsLocks)
{
    processor->setStepEnabled (0, 1, true);
    const auto before = savedState();

    access->pageAction (0, 0, TrackPageMenuAction::copy);
    // The copied page is kept outside the saved state, so copying leaves nothing to save or undo.
    EXPECT_EQ (savedState(), before);
    EXPECT_TRUE (processor->hasCopiedTrackPage());

    // The page was copied from track 0 and goes into track 1, so the copy is not tied to its
    // source track.
    access->pageAction (1, 0, TrackPageMenuAction::paste);
    EXPECT_TRUE (processor->isStepEnabled (1, 1));
    EXPECT_TRUE (access->row (1).enabledSteps.test (1));

    access->pageAction (1, 0, TrackPageMenuAction::clear);
    EXPECT_FALSE (processor->isStepEnabled (1, 1));
    EXPECT_FALSE (access->row (1).enabledSteps.test (1));

    // Pages count from 0, and 256 steps of 32 to a page give pages 0 to 7. Index 8 is therefore
    // one past the last and must be turned away, although a copied page is ready.
    access->pageAction (1, 8, TrackPageMenuAction::paste);
    EXPECT_FALSE (processor->isStepEnabled (1, 1)) << "no page 9";
}

//==============================================================================
TEST_F (PluginEditorStepsTest, TheTrackMenuOffersWhatTheTrackHolds)
{
    // Channel 0 stands for no MIDI input and reads as OFF in the menu. Setting it here keeps the
    // expected text independent of the channel a new track starts with.
    ASSERT_TRUE (processor->setTrackMidiInputChannel (1, 0));
    access->trackMenu (1);
    EXPECT_EQ (lastTitle(), "TRACK 02");
    EXPECT_EQ (lastMenu(), "1 CLEAR ALL off | 2 CLEAR INTERNAL PARAMS off | 3 CLEAR SYNTH PARAMS off | - | "
                           "4 COPY TRACK PARAMS | 5 COPY STEPS | - | 6 PASTE off | - | 7 MIDI IN: OFF");

    processor->setStepEnabled (0, 0, true);
    // The lit step belongs to track 0 while the menu is opened for track 1. That is why paste
    // becomes available and CLEAR ALL stays off.
    processor->copyTrackPattern (0, TrackCopyScope::settingsAndSteps);
    access->trackMenu (1);
    EXPECT_EQ (lastMenu(), "1 CLEAR ALL off | 2 CLEAR INTERNAL PARAMS off | 3 CLEAR SYNTH PARAMS off | - | "
                           "4 COPY TRACK PARAMS | 5 COPY STEPS | - | 6 PASTE STEPS | - | 7 MIDI IN: OFF");

    const auto before = savedState();
    ASSERT_TRUE (choose (6));
    EXPECT_TRUE (processor->isStepEnabled (1, 0));
    undo();
    EXPECT_EQ (savedState(), before);
}

TEST_F (PluginEditorStepsTest, AMenuAnsweredAfterATopologyChangeDoesNothing)
{
    processor->setStepEnabled (0, 0, true);
    access->trackMenu (0);
    // The new track goes in behind the last one, so track 0 keeps its index and its steps. The
    // open menu must still be ignored, because any change of the track list makes it outdated.
    EXPECT_TRUE (processor->insertTrackAfter (1, false));

    ASSERT_TRUE (choose (1));
    EXPECT_TRUE (processor->isStepEnabled (0, 0));

    // Lets the editor take up the third track, so that the step menu opens from a current state
    // and only the next insert outdates it.
    access->tick();
    access->stepMenu (0, 0);
    EXPECT_TRUE (processor->insertTrackAfter (2, false));
    ASSERT_TRUE (choose (1));
    EXPECT_TRUE (processor->isStepEnabled (0, 0));
}

TEST_F (PluginEditorStepsTest, TheMidiInputMenuSetsTheChannel)
{
    // The command id is the channel plus one: id 1 gives channel 0, which is off, and id 17 gives
    // channel 16. The row for channel 1 comes last because the menu text below is read with that
    // setting.
    const struct { int id; int channel; } rows[] = { { 17, 16 }, { 1, 0 }, { 2, 1 } };

    for (const auto& row : rows)
    {
        access->trackMenu (0);
        // Choosing 7 presents a second menu, which becomes the newest one, so the next choice is
        // made among its channels.
        ASSERT_TRUE (choose (7));
        EXPECT_EQ (lastTitle(), "MIDI INPUT");
        ASSERT_TRUE (choose (row.id)) << row.id;
        EXPECT_EQ (processor->getTrackMidiInputChannel (0), row.channel) << row.id;
    }

    access->trackMenu (0);
    EXPECT_NE (lastMenu().find ("7 MIDI IN: 1"), std::string::npos);
}

TEST_F (PluginEditorStepsTest, TheStepMenuIsTitledAndActsOnItsStep)
{
    ASSERT_TRUE (processor->setTrackPatternLength (1, 64));
    // The row learns the new length here. With 64 steps it has two pages, and the second one can
    // then be shown.
    access->tick();
    access->row (1).showPage (1, true);
    ASSERT_EQ (access->row (1).getShownPage(), 1);
    // Step 32 is the first button of the second page. Titles count from one, hence STEP 33 and
    // TRACK 02.
    access->stepMenu (1, 32);
    EXPECT_EQ (lastTitle(), "TRACK 02  /  STEP 33");

    const auto before = savedState();
    ASSERT_TRUE (choose (1));
    EXPECT_TRUE (processor->isStepEnabled (1, 32));
    EXPECT_TRUE (access->row (1).enabledSteps.test (32));
    undo();
    EXPECT_EQ (savedState(), before);

    access->stepMenu (1, 33);
    // Command 2 selects the step, whereas command 1 above switches it on or off.
    ASSERT_TRUE (choose (2));
    EXPECT_EQ (access->selectedTrack(), 1);
    EXPECT_TRUE (access->selectedSteps().test (33));

    // Step 3 is on the first page while the second is shown, so there is no button to attach a
    // menu to. An unchanged number of wrappers proves that none was opened.
    const auto count = callouts.wrappers.size();
    access->stepMenu (1, 3);
    EXPECT_EQ (callouts.wrappers.size(), count) << "a step off the shown page has no button";
}

TEST_F (PluginEditorStepsTest, TheOutputMenuActsOnlyWhileTheInspectorShowsTheTrack)
{
    // The inspector shows track 0 itself, as it does after a click on the track's number.
    access->selectTrack (0);
    auto& inspector = access->inspector();
    ASSERT_TRUE (inspector.audioOutputButton.isVisible());
    ASSERT_EQ (inspector.audioOutputMenuToken.trackIndex, 0);

    // The menu is opened with the revision the inspector holds at this moment, which ties the
    // later answer to what the inspector shows now.
    access->outputMenu (0, inspector.audioOutputButton, inspector.audioOutputMenuToken.revision);
    EXPECT_EQ (lastTitle(), "OUTPUT");
    // The inspector moves to another track between opening and answering. The choice is still
    // found in the menu but must not reach track 0.
    access->selectTrack (1);
    ASSERT_TRUE (choose (2));
    EXPECT_EQ (processor->getTrackAudioOutput (0), 0) << "the inspector moved on";

    access->selectTrack (0);
    // The revision is read again after the track was reselected; the one used for the first menu
    // belongs to an earlier view.
    access->outputMenu (0, inspector.audioOutputButton, inspector.audioOutputMenuToken.revision);
    ASSERT_TRUE (choose (2));
    EXPECT_EQ (processor->getTrackAudioOutput (0), 1) << "NEW OUTPUT of a project with MAIN only";
}

//==============================================================================
TEST_F (PluginEditorStepsTest, AToggleIsOneUndoStepAndShowsAtOnce)
{
    const auto before = savedState();

    access->click (0, 3, StepClickAction::toggleStep);

    EXPECT_TRUE (processor->isStepEnabled (0, 3));
    // The row's mask and the button's own state are both checked without a tick, since a click has
    // to be visible straight away.
    EXPECT_TRUE (access->row (0).enabledSteps.test (3));
    EXPECT_TRUE (access->row (0).stepButtons[3]->getToggleState());
    EXPECT_NE (savedState(), before);

    undo();
    EXPECT_FALSE (processor->isStepEnabled (0, 3));
    EXPECT_EQ (savedState(), before);
}

TEST_F (PluginEditorStepsTest, StaleOrOutOfRangeClicksChangeNothing)
{
    const auto before = savedState();
    const auto cursor = historyCursor();

    // One past the last step, which is 255. The next two calls name track 2, which doesn't exist
    // among tracks 0 and 1, and a negative track.
    access->click (0, 256, StepClickAction::toggleStep);
    access->click (2, 0, StepClickAction::toggleStep);
    access->click (-1, 0, StepClickAction::toggleStep);
    EXPECT_TRUE (processor->insertTrackAfter (1, false));   // the editor has not seen it yet
    // Track 0 and step 0 are valid by number in both the editor and the processor. The clicks are
    // refused because the editor's rows don't yet match the new track list.
    access->click (0, 0, StepClickAction::toggleStep);
    access->click (0, 0, StepClickAction::selectStep);

    EXPECT_FALSE (processor->isStepEnabled (0, 0));
    EXPECT_EQ (access->selectedTrack(), -1);
    EXPECT_EQ (historyCursor(), cursor + 1) << "only the insert";
    juce::ignoreUnused (before);
}

TEST_F (PluginEditorStepsTest, APlainClickWhileTheStepRecorderRecordsMovesItsCursor)
{
    ASSERT_TRUE (processor->setTrackPatternLength (0, 32));
    access->recordStepsInto (0);

    // Step 40 lies past the pattern's 32 steps, so the cursor wraps to 40 - 32 = 8. The click is
    // used up by the cursor and leaves the step unlit.
    access->click (0, 40, StepClickAction::toggleStep);

    EXPECT_EQ (access->cursor(), 8);
    EXPECT_FALSE (processor->isStepEnabled (0, 40));

    access->click (1, 5, StepClickAction::toggleStep);
    EXPECT_TRUE (processor->isStepEnabled (1, 5)) << "another track toggles as usual";
    EXPECT_EQ (access->cursor(), 8);
}

TEST_F (PluginEditorStepsTest, SelectionClicksKeepTheirOrderAndOpenNoUndoStep)
{
    const auto cursor = historyCursor();

    access->click (0, 4, StepClickAction::selectStep);
    access->click (0, 9, StepClickAction::addStepToSelection);
    access->click (0, 2, StepClickAction::addStepToSelection);
    // Adding a step that is already selected takes it out again. The four clicks give {4}, {4, 9},
    // {4, 9, 2} and finally {4, 2}, hence a count of 2.
    access->click (0, 9, StepClickAction::addStepToSelection);

    EXPECT_EQ (access->selectedTrack(), 0);
    EXPECT_EQ (access->selectionCount(), 2);
    EXPECT_TRUE (access->selectedSteps().test (4));
    EXPECT_TRUE (access->selectedSteps().test (2));
    EXPECT_FALSE (access->selectedSteps().test (9));
    EXPECT_EQ (access->row (0).selectedSteps, access->selectedSteps());

    // A selection belongs to one track, so step 7 replaces the old selection instead of joining
    // it, and the row of track 0 loses its highlight.
    access->click (1, 7, StepClickAction::addStepToSelection);
    EXPECT_EQ (access->selectedTrack(), 1);
    EXPECT_EQ (access->selectionCount(), 1) << "another track starts a new selection";
    EXPECT_TRUE (access->row (0).selectedSteps.isEmpty());
    EXPECT_EQ (historyCursor(), cursor);
}

TEST_F (PluginEditorStepsTest, AnAltRightClickWithoutOverridesChangesNothing)
{
    access->click (0, 1, StepClickAction::selectStep);
    const auto before = savedState();
    const auto cursor = historyCursor();

    // Step 1 has neither kind of override. The clears must not add an empty entry to the history,
    // nor take the inspector away from the selected track.
    access->click (0, 1, StepClickAction::clearInternalOverrides);
    access->click (0, 1, StepClickAction::clearSynthLocks);

    EXPECT_EQ (savedState(), before);
    EXPECT_EQ (historyCursor(), cursor);
    EXPECT_TRUE (access->row (0).inspectorShowsTrack);
}

TEST_F (PluginEditorStepsTest, AnAltRightClickClearsTheStepsOverridesInOneUndoStep)
{
    ASSERT_TRUE (processor->setStepsParameterOverride (0, StepParameterKind::velocity, StepMask::forStep (6), 40));
    // The override was set on the processor, so the row needs a tick before it marks step 6.
    access->tick();
    const auto before = savedState();
    ASSERT_TRUE (access->row (0).overriddenSteps.test (6));

    access->click (0, 6, StepClickAction::clearInternalOverrides);
    EXPECT_FALSE (processor->getStepsWithInternalOverridesMask (0).test (6));
    EXPECT_FALSE (access->row (0).overriddenSteps.test (6));

    undo();
    EXPECT_EQ (savedState(), before);
}

TEST_F (PluginEditorStepsTest, ACtrlClickOnTheEditTargetSwitchesTheFocusOff)
{
    ASSERT_TRUE (processor->setParameterEditTarget (0, 12));

    // Clicking the step that already has the focus turns it off, in the processor, in the
    // session's pending target and in the row alike.
    access->click (0, 12, StepClickAction::editSynthLocks);

    EXPECT_EQ (processor->getParameterEditTarget (0), -1);
    EXPECT_EQ (access->session (0).hostedEditor.pendingEditTarget, -1);
    EXPECT_EQ (access->row (0).editTargetStep, -1);

    access->click (0, 3, StepClickAction::editSynthLocks);
    EXPECT_EQ (processor->getParameterEditTarget (0), -1) << "no instrument: no focus";
}

//==============================================================================
TEST_F (PluginEditorStepsTest, AnEnableBrushPaintsAcrossRowsInOneUndoStep)
{
    const auto before = savedState();
    const auto cursor = historyCursor();
    const auto start = access->stepCentre (0, 0);
    // Column 0 of the second row lies straight below the start, so the stroke crosses rows without
    // crossing columns.
    const auto end = access->stepCentre (1, 0);

    ASSERT_TRUE (access->brush (0, 0, StepBrushPhase::begin, 0, start));
    // Track and step still name the pressed button; the row below is reached through the position
    // alone. The final call returns false because the stroke is over, not because it failed.
    EXPECT_TRUE (access->brush (0, 0, StepBrushPhase::drag, 0, end));
    EXPECT_FALSE (access->brush (0, 0, StepBrushPhase::end, 0, end));

    EXPECT_TRUE (processor->isStepEnabled (0, 0));
    EXPECT_TRUE (processor->isStepEnabled (1, 0)) << "the path crossed into the row below";
    EXPECT_TRUE (access->row (1).stepButtons[0]->getToggleState());
    EXPECT_FALSE (access->brushActive());
    // Both rows share one history entry, since the whole stroke is one gesture.
    EXPECT_EQ (historyCursor(), cursor + 1);

    undo();
    EXPECT_FALSE (processor->isStepEnabled (0, 0));
    EXPECT_FALSE (processor->isStepEnabled (1, 0));
    EXPECT_EQ (savedState(), before);
}

TEST_F (PluginEditorStepsTest, TheBrushSamplesEverySixPixelsAlongARow)
{
    for (const int step : { 0, 1, 2, 3, 4, 5 })
        processor->setStepEnabled (0, step, true);

    access->tick();
    ASSERT_TRUE (access->brush (0, 0, StepBrushPhase::begin, 0, access->stepCentre (0, 0)));
    // One jump from column 0 to column 5 with no events between. Steps 1 to 4 can only be cleared
    // if the brush fills in the path between the two points.
    EXPECT_TRUE (access->brush (0, 0, StepBrushPhase::drag, 0, access->stepCentre (0, 5)));
    access->brush (0, 0, StepBrushPhase::end, 0, access->stepCentre (0, 5));

    EXPECT_TRUE (processor->getEnabledStepsMask (0).isEmpty()) << "a brush from a lit step clears every step it crosses";
}

TEST_F (PluginEditorStepsTest, ASecondPointerNeitherPaintsNorEndsTheBrush)
{
    const auto start = access->stepCentre (0, 0);
    ASSERT_TRUE (access->brush (0, 0, StepBrushPhase::begin, 0, start));

    // Pointer 0 owns the stroke, so pointer 1 is refused for both drag and end, and the stroke
    // stays open for its owner.
    EXPECT_FALSE (access->brush (0, 0, StepBrushPhase::drag, 1, access->stepCentre (0, 8)));
    EXPECT_FALSE (access->brush (0, 0, StepBrushPhase::end, 1, start));
    EXPECT_FALSE (processor->isStepEnabled (0, 8));
    EXPECT_TRUE (access->brushActive());

    EXPECT_TRUE (access->brush (0, 0, StepBrushPhase::drag, 0, access->stepCentre (0, 1)));
    EXPECT_TRUE (processor->isStepEnabled (0, 1));
    access->brush (0, 0, StepBrushPhase::end, 0, start);
    EXPECT_FALSE (access->brushActive());
}

TEST_F (PluginEditorStepsTest, ATopologyChangeEndsTheBrushAndItsGesture)
{
    const auto cursor = historyCursor();
    ASSERT_TRUE (access->brush (0, 0, StepBrushPhase::begin, 0, access->stepCentre (0, 0)));
    EXPECT_TRUE (processor->insertTrackAfter (1, false));

    // The drag is where the stroke notices the added track: it paints nothing, ends itself and
    // returns false.
    EXPECT_FALSE (access->brush (0, 0, StepBrushPhase::drag, 0, access->stepCentre (0, 4)));
    EXPECT_FALSE (access->brushActive());
    EXPECT_FALSE (processor->isStepEnabled (0, 4));

    // The gesture is closed: the next edit is an undo step of its own.
    access->tick();
    const auto afterBrush = historyCursor();
    // Compared loosely because the stroke and the inserted track both add to the history in
    // between; the exact check is the one after the click.
    EXPECT_GT (afterBrush, cursor);
    access->click (0, 9, StepClickAction::toggleStep);
    EXPECT_EQ (historyCursor(), afterBrush + 1);
}

TEST_F (PluginEditorStepsTest, ASelectionBrushTouchesOnlyItsOwnTrackAndOpensNoUndoStep)
{
    const juce::ModifierKeys chord (juce::ModifierKeys::shiftModifier | juce::ModifierKeys::altModifier
                                    | juce::ModifierKeys::leftButtonModifier);
    const auto cursor = historyCursor();
    const auto before = savedState();

    ASSERT_TRUE (access->brush (0, 0, StepBrushPhase::begin, 0, access->stepCentre (0, 0), chord));
    EXPECT_TRUE (access->brush (0, 0, StepBrushPhase::drag, 0, access->stepCentre (0, 2), chord));
    // The pointer is now over track 1. The brush still takes the drag, but a selection can't span
    // tracks, so the count stays at steps 0, 1 and 2.
    EXPECT_TRUE (access->brush (0, 0, StepBrushPhase::drag, 0, access->stepCentre (1, 2), chord));
    access->brush (0, 0, StepBrushPhase::end, 0, access->stepCentre (1, 2), chord);

    EXPECT_EQ (access->selectedTrack(), 0);
    EXPECT_EQ (access->selectionCount(), 3);
    for (const int step : { 0, 1, 2 })
        EXPECT_TRUE (access->selectedSteps().test (step)) << step;
    EXPECT_TRUE (processor->getEnabledStepsMask (0).isEmpty());
    EXPECT_EQ (historyCursor(), cursor);
    EXPECT_EQ (savedState(), before);

    // Shift + Alt with another button is no selection brush.
    const juce::ModifierKeys extra (chord.getRawFlags() | juce::ModifierKeys::rightButtonModifier);
    // With the right button added the chord no longer matches, so the press starts an ordinary
    // brush and lights step 4.
    ASSERT_TRUE (access->brush (1, 4, StepBrushPhase::begin, 0, access->stepCentre (1, 4), extra));
    access->brush (1, 4, StepBrushPhase::end, 0, access->stepCentre (1, 4), extra);
    EXPECT_TRUE (processor->isStepEnabled (1, 4));
}

TEST_F (PluginEditorStepsTest, ABrushPressOnTheStepRecordersTrackMovesTheCursorOnce)
{
    ASSERT_TRUE (processor->setTrackPatternLength (0, 16));
    access->recordStepsInto (0);

    // The press moves the cursor to 20 - 16 = 4 and returns false. No stroke begins, so a
    // following drag has nothing to paint with.
    EXPECT_FALSE (access->brush (0, 20, StepBrushPhase::begin, 0, access->stepCentre (0, 20)));
    EXPECT_EQ (access->cursor(), 4);
    EXPECT_FALSE (access->brushActive());
    EXPECT_FALSE (processor->isStepEnabled (0, 20));
}
} // namespace quenova
