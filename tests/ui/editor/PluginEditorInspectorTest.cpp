/*
 * Checks how the inspector shows a track or a step selection and how its edits reach the
 * processor. Plain modulation functions are tested first without an editor; the other tests call
 * the panel's sliders and callbacks, then read the panel's applied values, the track's step
 * settings, the routes and the undo history. Edits take effect before the call returns, so no
 * messages are pumped here. Most edits are judged by two readings, the saved state and the
 * history, taken before and after: an accepted edit is one undo step, and a refused one leaves
 * both as they were.
 */
#include "processor/PluginProcessorTestAccess.h"
#include "support/MessagePump.h"
#include "ui/editor/EditorTestSupport.h"
#include "ui/editor/InspectorModulation.h"
#include "ui/editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace quenova
{
/** The inspector's binding and the editor state behind it, for these tests only. */
struct PluginEditorInspectorTestAccess
{
    explicit PluginEditorInspectorTestAccess (PluginEditor& e) : editor (e) {}

    InspectorDisplayPanel& panel() { return editor.inspectorPanel; }
    // Refers to the panel's own record, so a reference kept by a test follows later refreshes. It
    // describes a target only while showsTarget() is true.
    const InspectorDisplayPanel::AppliedTarget& shown() { return editor.inspectorPanel.appliedTarget; }
    bool showsTarget() { return editor.inspectorPanel.appliedTargetValid; }
    RotarySlider& macroKnob (int i) { return editor.modulationSourceKnobs[static_cast<std::size_t> (i)]; }
    // Slots follow the panel's sliders: these tests use 0 for the note and 2 for the velocity.
    const PluginEditor::InspectorGesture& gesture (int slot) { return editor.inspectorGestures[static_cast<std::size_t> (slot)]; }

    void selectTrack (int track) { editor.handleTrackSelect (track); }
    /** Selects the steps in this order; the last one is the focus. */
    void selectSteps (std::initializer_list<int> steps)
    {
        // The set and the order list describe the same selection and are cleared together; steps
        // left in one of them would make the two disagree.
        editor.selectedSteps = {};
        editor.selectionCount = 0;

        for (const auto step : steps)
        {
            editor.selectedSteps.set (step);
            editor.selectionOrder[static_cast<std::size_t> (editor.selectionCount++)] = step;
        }

        // Running drags are cancelled first, then the inspector takes the new selection, and only
        // then are the shown values read again. This is what makes a selection change in the
        // middle of a drag visible to the tests.
        editor.cancelInspectorSelectionGestures();
        editor.updateInspectorSelection();
        editor.refreshInspector();
    }
    void refresh() { editor.refreshInspector(); }
    // Passing false goes back through the history.
    void undo() { editor.performHistoryNavigation (false); }
    void togglePlayMode() { editor.togglePlayMode(); }
    // Uses the current menu token, so the result is not dropped as coming from an older menu.
    void scaleResult (int id) { editor.handleScaleMenuResult (id, editor.scaleMenuToken); }
    void addModulator (int track, ModulationDestination destination, int source) { editor.addModulatorToTarget (track, destination, source); }
    void clearModulation (int track, ModulationDestination destination) { editor.clearTargetModulation (track, destination); }
    // Moves the editor's remembered generation away from the processor's, as if the tracks had
    // changed since the last rebuild; the tracks themselves stay as they are.
    void pretendStaleLayout() { ++editor.knownTopologyGeneration; }

    PluginEditor& editor;
};

namespace
{
/** A processor with an instrument track 0 and a sample track 1, and its editor. */
class PluginEditorInspectorTest : public ::testing::Test
{
protected:
    PluginEditorInspectorTest()
    {
        processor->prepareToPlay (48000.0, 256);
        // Passing true makes the new track a sample track. It has to exist before the editor is
        // built from the processor.
        EXPECT_TRUE (processor->insertTrackAfter (0, true));
        editor = std::make_unique<PluginEditor> (*processor);
        access = std::make_unique<PluginEditorInspectorTestAccess> (*editor);
    }

    ~PluginEditorInspectorTest() override
    {
        // The accessor refers to the editor and the editor to the processor, so they are released
        // in that order.
        access.reset();
        editor.reset();
    }

    juce::String saved() { return test::savedStateWithoutHostRevision (*processor); }
    std::size_t historyNodes() const { return processor->getLocalHistoryPosition().nodeCount; }
    std::size_t historyCursor() const { return processor->getLocalHistoryPosition().cursor; }
    // Returned by value, so the result is a snapshot and tests call this again after each edit.
    // The track must exist, as its runtime is not checked.
    StepSettingsModel model (int track) const { return processor->getTrackRuntime (track)->engine->getStepSettings(); }

    /** Turns a knob as the mouse would: drag start, values, drag end. */
    static void dragInspectorKnob (RotarySlider& knob, std::initializer_list<double> values)
    {
        // Everything between start and end belongs to one gesture. A setValue() outside such a
        // pair, as other tests use it, is an edit of its own.
        knob.onDragStart();

        for (const auto value : values)
            knob.setValue (value, juce::sendNotificationSync);

        knob.onDragEnd();
    }

    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    std::unique_ptr<PluginEditor> editor;
    std::unique_ptr<PluginEditorInspectorTestAccess> access;
};

//==============================================================================
TEST (InspectorModulationRules, MoveValuesTowardTheirBoundsAndIgnoreNonFiniteOffsets)
{
    constexpr auto nan = std::numeric_limits<float>::quiet_NaN();
    // The offset is taken as a share of the range and moves the value by that share of the way to
    // the bound: 12 of 24 is one half, and half of the way from 0 to 24 is 12. A share beyond 1
    // stops at the bound.
    EXPECT_FLOAT_EQ (applyContinuousModulation (0.0f, 12.0f, -24.0f, 24.0f, 24.0f), 12.0f);
    EXPECT_FLOAT_EQ (applyContinuousModulation (0.0f, -48.0f, -24.0f, 24.0f, 24.0f), -24.0f);
    // A value that is not a number falls to the lower bound, whereas an offset that is not a
    // number is ignored and leaves the value alone.
    EXPECT_FLOAT_EQ (applyContinuousModulation (nan, 0.0f, -24.0f, 24.0f, 24.0f), -24.0f);
    EXPECT_FLOAT_EQ (applyContinuousModulation (6.0f, nan, -24.0f, 24.0f, 24.0f), 6.0f);

    // The distance depends on the direction. From 60, an offset of -24 in a range of 48 goes half
    // of the way down to 0 and gives 30, while +48 goes the full way up to 127.
    const struct { int value; float modulation; int lo, hi; float range; int shown; } integral[] = {
        { 0, 50.0f, -100, 100, 100.0f, 50 },
        { 60, 48.0f, 0, 127, 48.0f, 127 },
        { 60, -24.0f, 0, 127, 48.0f, 30 },
        { 60, nan, 0, 127, 48.0f, 60 },
        { 60, 10.0f, 0, 127, 0.0f, 60 },        // no range: no modulation
        { 500, 0.0f, 0, 127, 48.0f, 127 },      // the value itself is clamped
        { 1, 63.0f, 1, 127, 126.0f, 64 },       // 1 + 0.5 x 126 = 64
    };

    for (const auto& row : integral)
        EXPECT_EQ (applyIntegralModulation (row.value, row.modulation, row.lo, row.hi, row.range), row.shown)
            << row.value << " " << row.modulation;
}

TEST (InspectorModulationRules, CutoffPatternLengthSampleLengthAndSyncFollowTheirOwnRules)
{
    // An offset of 10 carries the cutoff from one end of 20 to 20000 to the other, and a value
    // below 20 is raised to 20 even without modulation.
    EXPECT_EQ (applyCutoffModulation (20, 0.0f), 20);
    EXPECT_EQ (applyCutoffModulation (20, 10.0f), 20000);
    EXPECT_EQ (applyCutoffModulation (20000, -10.0f), 20);
    EXPECT_EQ (applyCutoffModulation (5, 0.0f), 20);

    // The two directions have different ends: from 40, +31 stops at 64 while -31 goes down to 1. A
    // length of 0 is raised to 1.
    EXPECT_EQ (applyPatternLengthModulation (40, 31.0f), 64);
    EXPECT_EQ (applyPatternLengthModulation (40, -31.0f), 1);
    EXPECT_EQ (applyPatternLengthModulation (0, 0.0f), 1);

    // Without an offset the length comes back exactly, with no rounding to a coarser grid; a full
    // push upwards ends at 1000000.
    EXPECT_EQ (applySampleLengthModulation (500050, 0.0f), 500050);
    EXPECT_EQ (applySampleLengthModulation (500050, 10000.0f), 1000000);

    // "1/16" is ladder rung 12; at speed "1/16" a full upward push still stops at one step.
    constexpr StepSpeed sixteenth = 18;
    // Rungs and speeds are numbered on separate scales: rung 12 and speed 18 both stand for 1/16.
    // A rung of -1 is passed through whatever the offset.
    EXPECT_EQ (shownInstrumentLengthSync (12, false, 10000.0f, sixteenth, sixteenth), 12);
    EXPECT_EQ (shownInstrumentLengthSync (12, false, -10000.0f, sixteenth, sixteenth), 0);
    EXPECT_EQ (shownInstrumentLengthSync (-1, false, 10000.0f, sixteenth, sixteenth), -1);
    // Already longer than a step: unmodulated, capped at 128 steps of the shown speed.
    EXPECT_EQ (shownInstrumentLengthSync (30, false, -10000.0f, sixteenth, sixteenth), 30);
    // The cap works without any offset too: 2/1 is rung 27, so rung 30 is brought down to it.
    EXPECT_EQ (shownInstrumentLengthSync (30, false, 0.0f, sixteenth, 24), 27) << "128 x 1/64 is 2/1";
}

//==============================================================================
TEST_F (PluginEditorInspectorTest, ATrackTargetShowsTrackValuesWithoutMarks)
{
    processor->setTrackMidiNote (0, 64);
    processor->setTrackPatternLength (0, 40);
    access->selectTrack (0);

    ASSERT_TRUE (access->showsTarget());
    const auto& shown = access->shown();
    EXPECT_EQ (shown.trackIndex, 0);
    // A focus step of -1 means that the target is the whole track.
    EXPECT_EQ (shown.focusStep, -1);
    EXPECT_EQ (shown.note, 64);
    // No modulation route exists here, so the shown note and the base note are the same.
    EXPECT_EQ (shown.baseNote, 64);
    EXPECT_EQ (shown.patternLength, 40);
    EXPECT_FALSE (shown.sampleTrack);
    EXPECT_FALSE (shown.noteOverridden || shown.lengthOverridden || shown.velocityOverridden || shown.startOverridden
                  || shown.lowCutOverridden || shown.highCutOverridden || shown.probabilityOverridden);
    EXPECT_EQ (shown.multiStep, InspectorMultiStepDisplay {});
}

TEST_F (PluginEditorInspectorTest, ASelectionShowsTheFocusValueWithOverriddenAndMixedMarks)
{
    access->selectTrack (0);
    processor->setTrackMidiNote (0, 60);
    ASSERT_TRUE (processor->setStepsParameterOverride (0, StepParameterKind::note, StepMask::forStep (3), 72));
    ASSERT_TRUE (processor->setStepsParameterOverride (0, StepParameterKind::velocity, StepMask::forStep (3), 90));
    ASSERT_TRUE (processor->setStepsParameterOverride (0, StepParameterKind::velocity, StepMask::forStep (5), 90));

    // The last step listed is the focus, so the panel shows the values of step 3, while step 5
    // only affects the mixed marks.
    access->selectSteps ({ 5, 3 });

    const auto& shown = access->shown();
    EXPECT_EQ (shown.focusStep, 3);
    EXPECT_EQ (shown.note, 72);
    EXPECT_TRUE (shown.noteOverridden);
    // Mixed compares the values the steps play and not whether they own one: 72 on step 3 against
    // the track's 60 on step 5.
    EXPECT_TRUE (shown.multiStep.noteMixed) << "step 5 plays the track note";
    EXPECT_EQ (shown.velocity, 90);
    EXPECT_TRUE (shown.velocityOverridden);
    EXPECT_FALSE (shown.multiStep.velocityMixed) << "both steps own 90";
    EXPECT_FALSE (shown.multiStep.probabilityMixed);
    EXPECT_TRUE (shown.multiStep.selectedSteps.test (5));

    // With step 5 alone, the note falls back to the track's 60 and loses both marks, although step
    // 3 still has its override.
    access->selectSteps ({ 5 });
    EXPECT_EQ (access->shown().note, 60);
    EXPECT_FALSE (access->shown().noteOverridden);
    EXPECT_FALSE (access->shown().multiStep.noteMixed);
}

TEST_F (PluginEditorInspectorTest, AStaleLayoutShowsNothingAndRefusesEdits)
{
    access->selectTrack (0);
    ASSERT_TRUE (access->showsTarget());
    const auto before = saved();

    access->pretendStaleLayout();
    access->refresh();
    EXPECT_FALSE (access->showsTarget());

    // A slider change, a reset and a new modulator enter the editor by different ways, and each
    // has to be refused while the layout is out of date.
    auto& panel = access->panel();
    panel.noteSlider.setValue (90.0, juce::sendNotificationSync);
    panel.velocitySlider.resetAction();
    access->addModulator (0, ModulationDestination::note, 0);
    EXPECT_EQ (saved(), before);
}

//==============================================================================
TEST_F (PluginEditorInspectorTest, AKnobDragOverSelectedStepsIsOneUndoStep)
{
    access->selectTrack (0);
    access->selectSteps ({ 1, 2, 3 });
    const auto before = saved();
    const auto nodes = historyNodes();

    dragInspectorKnob (access->panel().velocitySlider, { 80.0, 70.0, 64.0 });

    // Each selected step holds the last value of the drag, 64, and the track's own velocity of 100
    // is not touched.
    for (const auto step : { 1, 2, 3 })
        EXPECT_EQ (model (0).getEffectiveVelocity (step), 64) << step;

    EXPECT_EQ (model (0).getTrackVelocity(), 100);
    // Three values on three steps still make one step in the history, because the drag is recorded
    // as a whole.
    EXPECT_EQ (historyNodes(), nodes + 1);
    EXPECT_FALSE (access->gesture (2).active);
    EXPECT_EQ (access->shown().velocity, 64) << "the release refreshes the inspector";

    access->undo();
    EXPECT_EQ (saved(), before);
}

TEST_F (PluginEditorInspectorTest, ASelectionChangeMidDragClosesTheStepAndBlocksTheRestOfTheDrag)
{
    access->selectTrack (0);
    access->selectSteps ({ 4 });
    auto& note = access->panel().noteSlider;

    note.onDragStart();
    note.setValue (70.0, juce::sendNotificationSync);
    EXPECT_TRUE (access->gesture (0).active);

    access->selectSteps ({ 6 });
    EXPECT_TRUE (access->gesture (0).blocked);
    // Read after the selection change, so it already contains the 70 that the drag wrote to step
    // 4.
    const auto afterChange = saved();

    note.setValue (75.0, juce::sendNotificationSync);
    EXPECT_EQ (saved(), afterChange) << "the blocked drag changes nothing";

    // Releasing the knob lifts the block; until then, values from the old drag must not land on
    // step 6.
    note.onDragEnd();
    EXPECT_FALSE (access->gesture (0).blocked);
    EXPECT_FALSE (access->gesture (0).active);
    EXPECT_EQ (model (0).getEffectiveNote (4), 70);

    note.setValue (77.0, juce::sendNotificationSync);
    EXPECT_EQ (model (0).getEffectiveNote (6), 77) << "a new edit acts on the new selection";
}

TEST_F (PluginEditorInspectorTest, EachTypedOrMenuEditIsOneUndoStep)
{
    // The sample track is used because the list includes start, fade and playback mode edits,
    // which an instrument track does not have.
    access->selectTrack (1);
    auto& panel = access->panel();

    const std::function<void()> edits[] = {
        [&] { panel.noteSlider.setValue (50.0, juce::sendNotificationSync); },
        [&] { panel.probabilitySlider.setValue (40.0, juce::sendNotificationSync); },
        [&] { panel.startSlider.setValue (250000.0, juce::sendNotificationSync); },
        [&] { panel.fadeInSlider.setValue (1200.0, juce::sendNotificationSync); },
        [&] { panel.lowCutSlider.setValue (400.0, juce::sendNotificationSync); },
        [&] { panel.patternLengthSlider.setValue (48.0, juce::sendNotificationSync); },
        [&] { panel.stepSpeedCallback (12); },
        [&] { panel.samplePlaybackModeCallback (SamplePlaybackMode::loopForward, false); },
        [&] { panel.startSyncCallback (3); },
    };

    for (std::size_t i = 0; i < std::size (edits); ++i)
    {
        const auto before = saved();
        // The cursor is the position that an undo moves back, so it can be compared in the same
        // way in each round.
        const auto cursor = historyCursor();
        edits[i]();
        EXPECT_EQ (historyCursor(), cursor + 1) << "edit " << i;
        EXPECT_NE (saved(), before) << "edit " << i;
        // Undoing before the next round gives each edit the same starting state and shows that a
        // single undo takes it back completely.
        access->undo();
        EXPECT_EQ (saved(), before) << "edit " << i;
    }
}

TEST_F (PluginEditorInspectorTest, ClearsResetTrackValuesOrRemoveStepOverrides)
{
    access->selectTrack (0);
    processor->setTrackMidiNote (0, 40);
    processor->setTrackToneHz (0, StepToneKind::lowCut, 500);
    processor->setTrackToneHz (0, StepToneKind::highCut, 5000);
    auto& panel = access->panel();

    // With no steps selected, a reset writes the track's default: note 60 and the fully open
    // cutoffs of 20 and 20000 Hz.
    panel.noteSlider.resetAction();
    panel.lowCutSlider.resetAction();
    panel.highCutSlider.resetAction();
    EXPECT_EQ (model (0).getTrackNote(), 60);
    EXPECT_EQ (model (0).getTrackLowCutHz(), 20);
    EXPECT_EQ (model (0).getTrackHighCutHz(), 20000);

    processor->setTrackMidiNote (0, 40);
    ASSERT_TRUE (processor->setStepsParameterOverride (0, StepParameterKind::note, StepMask::forStep (2), 80));
    access->selectSteps ({ 2 });
    // With a step selected, the same action removes the override of 80 and leaves the track's 40,
    // which the step then plays again.
    panel.noteSlider.resetAction();
    EXPECT_FALSE (model (0).hasStepNoteOverride (2));
    EXPECT_EQ (model (0).getTrackNote(), 40);

    const auto before = saved();
    panel.startSlider.resetAction();
    panel.fadeOutSlider.resetAction();
    EXPECT_EQ (saved(), before) << "an instrument track has no start or fades";
}

TEST_F (PluginEditorInspectorTest, RefusedValuesChangeNothing)
{
    access->selectTrack (0);
    auto& panel = access->panel();
    // Read once for the whole series. Selecting tracks and steps in between must not change the
    // saved state or the history either.
    const auto before = saved();
    const auto nodes = historyNodes();

    panel.lengthSyncCallback (31);                      // past the instrument ladder
    panel.noteModeCallback (NotePlaybackMode::legacyOneShot);
    panel.randomizeCallback (StepParameterKind::velocity, StepRandomizationScope::patternPages,
                             StepRandomizationConstraint::inScale, StepNoteRandomizationRange {});
    access->selectTrack (1);
    panel.noteModeCallback (NotePlaybackMode::slide);   // no slide on a sample track
    panel.setPatternLengthValueCallback ({});
    access->selectSteps ({ 0 });
    panel.stepSpeedCallback (3);                        // track only

    EXPECT_EQ (saved(), before);
    EXPECT_EQ (historyNodes(), nodes);

    // Back to the whole track. The 31 that the instrument track refused is accepted here, so the
    // limit depends on the kind of track.
    access->selectSteps ({});
    panel.lengthSyncCallback (31);                      // a sample track takes it
    EXPECT_EQ (model (1).getTrackLengthSync(), 31);
}

//==============================================================================
TEST_F (PluginEditorInspectorTest, AddingAModulatorIsOneUndoStepAndNeverDuplicates)
{
    const auto before = saved();
    const auto nodes = historyNodes();

    access->addModulator (0, ModulationDestination::volume, 2);
    // The second call asks for the same track, destination and source, so it must add neither a
    // route nor an undo step.
    access->addModulator (0, ModulationDestination::volume, 2);

    auto routes = processor->getModulationRoutes();
    ASSERT_EQ (routes.size(), 1u);
    EXPECT_EQ (routes[0].source, 2);
    EXPECT_EQ (routes[0].amount, 1.0f);
    // The new route gets an id of its own; 0 is not a valid result here.
    EXPECT_NE (routes[0].id, 0);
    EXPECT_EQ (historyNodes(), nodes + 1);

    access->addModulator (0, ModulationDestination::start, 0);   // instrument track
    access->addModulator (0, ModulationDestination::note, 8);    // no such macro
    access->addModulator (5, ModulationDestination::note, 0);    // no such track
    EXPECT_EQ (processor->getModulationRoutes().size(), 1u);

    // One undo is enough to return to the start, since the repeated and refused calls left nothing
    // in the history.
    access->undo();
    EXPECT_EQ (saved(), before);
}

TEST_F (PluginEditorInspectorTest, ClearingModulationRemovesEveryRouteToTheDestinationInOneStep)
{
    // Two pan routes on track 0 are the ones to remove. The note route and the pan route on track
    // 1 each differ in one respect and have to stay.
    access->addModulator (0, ModulationDestination::pan, 0);
    access->addModulator (0, ModulationDestination::note, 1);
    access->addModulator (0, ModulationDestination::pan, 3);
    access->addModulator (1, ModulationDestination::pan, 0);
    const auto before = saved();
    const auto nodes = historyNodes();

    access->clearModulation (0, ModulationDestination::pan);

    const auto routes = processor->getModulationRoutes();
    ASSERT_EQ (routes.size(), 2u);
    // The remaining routes keep their order, so the note route moves to the front and track 1's
    // route follows.
    EXPECT_EQ (routes[0].destination, ModulationDestination::note);
    EXPECT_EQ (routes[1].track, 1);
    EXPECT_EQ (historyNodes(), nodes + 1);

    const auto cleared = saved();
    access->clearModulation (0, ModulationDestination::pan);
    EXPECT_EQ (historyNodes(), nodes + 1) << "nothing to clear is no undo step";
    EXPECT_EQ (saved(), cleared);

    access->undo();
    EXPECT_EQ (saved(), before);
}

//==============================================================================
TEST_F (PluginEditorInspectorTest, ARefusedTypedMacroValueGoesBackOnTheNextRefresh)
{
    auto& knob = access->macroKnob (0);
    const auto parameterValue = knob.getValue();

    // Both ways of editing are tried while the restore is marked as running: a drag, then a single
    // value outside a drag.
    PluginProcessorTestAccess::setRestoreInProgress (*processor, true);
    knob.onDragStart();
    knob.setValue (0.75, juce::sendNotificationSync);
    knob.onDragEnd();
    knob.setValue (0.5, juce::sendNotificationSync);   // a depth-0 commit, refused as well
    PluginProcessorTestAccess::setRestoreInProgress (*processor, false);

    // The knob keeps the refused value until this refresh reads the parameter again.
    access->refresh();
    EXPECT_NEAR (knob.getValue(), parameterValue, 1.0e-4);
}

TEST_F (PluginEditorInspectorTest, PlayModeAndScaleWaitForNoRestore)
{
    const auto before = saved();

    PluginProcessorTestAccess::setRestoreInProgress (*processor, true);
    access->togglePlayMode();
    // The menu token is current, so the running restore is the only reason for this result to be
    // refused.
    access->scaleResult (5);
    PluginProcessorTestAccess::setRestoreInProgress (*processor, false);

    EXPECT_EQ (processor->playMode.load(), 0);
    EXPECT_EQ (processor->getGlobalScaleCode(), 0);
    EXPECT_EQ (saved(), before);

    // The same call works once the flag is cleared, so the refusal above came from the restore.
    access->togglePlayMode();
    EXPECT_EQ (processor->playMode.load(), 1);
}
} // namespace
} // namespace quenova
