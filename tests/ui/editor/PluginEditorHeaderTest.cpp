/*
 * Drives the header of a real editor on a real processor: play, play mode, help, matrix view,
 * knobs, scale menu and recorder. The tests call the controls' handlers directly through an
 * accessor, then compare parameters, saved state and undo history with readings taken before.
 * Menus collect in a list instead of opening on the desktop, and a chosen command travels through
 * the message loop, so the tests pump it before they check the result. Values the editor copies
 * from the processor are read after a tick made by hand. The processor has to outlive the editor,
 * and the editor the accessor, which fixes the order of set-up and teardown.
 */
#include "ui/editor/EditorTestSupport.h"
#include "processor/PluginProcessorTestAccess.h"
#include "support/MenuTestSupport.h"
#include "support/MessagePump.h"
#include "ui/kit/RotarySliderTestSupport.h"
#include "ui/editor/PluginEditor.h"
#include "ui/kit/Menu.h"
#include "ui/kit/MenuHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quenova
{
/** The header's controls and the editor state behind them, for these tests only. */
struct PluginEditorHeaderTestAccess
{
    explicit PluginEditorHeaderTestAccess (PluginEditor& e) : editor (e) {}

    juce::Button& play() { return editor.playButton; }
    juce::TextButton& playMode() { return editor.playModeButton; }
    juce::TextButton& help() { return editor.helpButton; }
    juce::TextButton& matrixToggle() { return editor.modulationMatrixToggle; }
    juce::Component& matrix() { return editor.modulationMatrixPanel; }
    juce::Component& inspector() { return editor.inspectorPanel; }
    juce::Component& viewport() { return editor.trackViewport; }
    RecordButton& record() { return editor.recordButton; }
    juce::Button& skip() { return editor.recordSkipButton; }
    juce::Button& scale() { return editor.scaleSelectorButton; }
    juce::Button& undo() { return editor.undoButton; }
    // Slots 0 to 7 are the macro knobs and slot 8 is the output knob, the same numbering
    // automatable() uses. The slot is not checked, so callers have to stay within 0 to 8.
    RotarySlider& knob (int slot) { return slot == 8 ? editor.outputKnob : editor.modulationSourceKnobs[static_cast<std::size_t> (slot)]; }
    // Dereferences the row's component, so track i must exist and the editor must already have
    // built its row.
    SequencerTrackComponent& row (int i) { return *editor.trackSessions[static_cast<std::size_t> (i)].component; }

    // Runs one timer pass at once, so a test does not wait for the real timer and knows exactly
    // how many ticks have passed.
    void tick() { editor.timerCallback(); }
    void selectTrack (int track) { editor.handleTrackSelect (track); }
    // Writes the selection fields directly and refreshes nothing; a test that needs the editor to
    // react calls tick() afterwards.
    void selectSteps (std::initializer_list<int> steps)
    {
        editor.selectionCount = 0;
        for (const auto step : steps)
        {
            editor.selectedSteps.set (step);
            // The order of the list is kept, and its last entry becomes the focus step: { 5, 12 }
            // stores 5 at index 0 and 12 at index 1, leaves the count at 2 and makes 12 the focus.
            editor.selectionOrder[static_cast<std::size_t> (editor.selectionCount++)] = step;
        }
    }

    RecorderMode recorderMode() const { return editor.recorderMode; }
    int cursor() const { return editor.stepRecorderCursor; }
    void setCursor (int step) { editor.stepRecorderCursor = step; }
    int idleTicks() const { return editor.recorderIdleTicks; }
    bool recorderGestureOpen() const { return editor.recorderGestureOpen; }
    // Puts the editor in the state of a recording that already holds a host gesture. The
    // processor's gesture and the editor's flag have to be set together: the flag is how the
    // editor knows it has a gesture to close.
    void openRecorderGesture()
    {
        editor.processor.beginHostStateChangeGesture();
        editor.recorderGestureOpen = true;
    }
    // Goes up by one with each scale menu opened; a result that carries an older number is
    // dropped.
    std::uint64_t scaleMenuToken() const { return editor.scaleMenuToken; }

    PluginEditor& editor;
};

namespace
{
/** Keeps the call-outs the header opens instead of putting them on the desktop. */
class HeaderTestCallouts final : public CalloutPresenter
{
public:
    // Takes ownership of the wrapper and ignores the target area, since nothing is placed on a
    // screen.
    void present (std::unique_ptr<juce::Component> wrapper, juce::Rectangle<int>) override
    {
        wrappers.push_back (std::move (wrapper));
    }

    // Returns a borrowed pointer that stays valid while the wrapper is in the list. The result is
    // null for an index past the end, or for a wrapper without a menu panel among its direct
    // children.
    MenuPanel* panel (size_t index) const
    {
        if (index >= wrappers.size())
            return nullptr;

        for (auto* child : wrappers[index]->getChildren())
            if (auto* menuPanel = dynamic_cast<MenuPanel*> (child))
                return menuPanel;

        return nullptr;
    }

    // The empty check has to come first, because size() - 1 on an empty list would wrap round to a
    // huge index.
    MenuPanel* last() const { return wrappers.empty() ? nullptr : panel (wrappers.size() - 1); }

    // In opening order. Earlier menus are kept when a new one opens, so a test can still choose
    // from an outdated one.
    std::vector<std::unique_ptr<juce::Component>> wrappers;
};

/** Counts the host's view of one parameter: its change gestures and its values. */
struct HeaderTestParameterListener : juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged (int, float value) override { values.push_back (value); }
    // The flag is true when a gesture starts and false when it ends, so equal counts mean that
    // each start was matched by an end.
    void parameterGestureChanged (int, bool starting) override { (starting ? begins : ends)++; }
    std::vector<float> values;
    int begins = 0, ends = 0;
};

/** A prepared processor with its editor and the call-outs the editor opens. */
class PluginEditorHeaderTest : public ::testing::Test
{
protected:
    // The second track is inserted before the editor is built, so the editor finds both tracks
    // when it is constructed. Tests use track 1 as the other track to select.
    PluginEditorHeaderTest()
    {
        processor->prepareToPlay (48000.0, 256);
        EXPECT_TRUE (processor->insertTrackAfter (0, false));

        editor = std::make_unique<PluginEditor> (*processor);
        access = std::make_unique<PluginEditorHeaderTestAccess> (*editor);
    }

    // The menus go first, while the editor that opened them still exists. The accessor holds a
    // reference to the editor and goes next, then the editor, which itself refers to the
    // processor.
    ~PluginEditorHeaderTest() override
    {
        callouts.wrappers.clear();
        access.reset();
        editor.reset();
    }

    // The complete state, host revision included. Comparing it is stricter than comparing
    // savedStateWithoutHostRevision(), which the undo tests use because an undo restores the
    // content but need not restore the revision.
    juce::MemoryBlock savedState()
    {
        juce::MemoryBlock state;
        processor->getStateInformation (state);
        return state;
    }

    juce::String savedStateWithoutHostRevision() { return test::savedStateWithoutHostRevision (*processor); }

    std::size_t historyNodes() const { return processor->getLocalHistoryPosition().nodeCount; }

    // Clicks the button's handler, then runs the message loop briefly so that queued work is done
    // before the caller reads the state.
    void undo()
    {
        access->undo().onClick();
        test::pumpMessagesFor (10);
    }

    /** Types `text` into a header knob and commits it, as Return in its value entry would. */
    void typeInto (RotarySlider& knob, const juce::String& text)
    {
        // The entry is a child of the knob, found by the knob's own ID plus a suffix, so it has to
        // be opened before it can be looked up.
        knob.showValueEntry();
        auto* entry = dynamic_cast<juce::TextEditor*> (knob.findChildWithID (knob.getComponentID() + "-entry"));
        // A failed ASSERT returns from this helper only; the calling test goes on with nothing
        // typed.
        ASSERT_NE (entry, nullptr);
        // Passing false sends no text-change message, which leaves finishValueEntry() as the step
        // that commits the value.
        entry->setText (text, false);
        knob.finishValueEntry (true);
    }

    juce::RangedAudioParameter& automatable (int slot)
    {
        // The cast gives both branches the same type, which the conditional needs in order to
        // yield a reference.
        return slot == 8 ? static_cast<juce::RangedAudioParameter&> (*processor->getOutputGainParameter())
                         : *processor->getMacroSourceParameter (slot);
    }

    // Declared before the editor, so it is destroyed after it even without the explicit resets in
    // the destructor.
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    std::unique_ptr<PluginEditor> editor;
    std::unique_ptr<PluginEditorHeaderTestAccess> access;
    HeaderTestCallouts callouts;
    // Declared after callouts, which it refers to, so the presenter is released before the list
    // behind it goes away.
    ScopedCalloutPresenter calloutScope { callouts };
};

//==============================================================================
TEST_F (PluginEditorHeaderTest, PlayFlipsTheHostParameterInItsOwnGestureOutsideTheHistory)
{
    auto& play = *processor->getPlayParameter();
    HeaderTestParameterListener listener;
    play.addListener (&listener);
    const auto nodes = historyNodes();
    // Cleared by hand so that the check below proves the click itself sets it.
    processor->playDecided.store (false);

    access->play().onClick();

    EXPECT_TRUE (processor->playDecided.load());
    EXPECT_FALSE (play.get());
    EXPECT_EQ (listener.begins, 1);
    EXPECT_EQ (listener.ends, 1);
    // The parameter starts switched on, so the first click reports a single change, to 0.0.
    EXPECT_EQ (listener.values, std::vector<float> { 0.0f });
    EXPECT_EQ (historyNodes(), nodes) << "PLAY is no undo step";

    access->play().onClick();
    EXPECT_TRUE (play.get());
    EXPECT_EQ (listener.begins, 2);
    EXPECT_EQ (historyNodes(), nodes);
    // The listener lives on the stack and the parameter lives in the processor, so it has to be
    // removed before the test returns.
    play.removeListener (&listener);
}

// Two clicks go from mode 0 to 1 and back to 0, then two undos walk the same way backwards. The
// saved state is compared at each stop, so an undo that restored the mode but left something else
// changed would fail.
TEST_F (PluginEditorHeaderTest, PlayModeIsOneUndoStepPerClickAndShowsItsMode)
{
    const auto sync = savedStateWithoutHostRevision();
    const auto nodes = historyNodes();

    access->playMode().onClick();
    EXPECT_EQ (processor->playMode.load(), 1);
    EXPECT_EQ (access->playMode().getButtonText(), "TRG");
    const auto trigger = savedStateWithoutHostRevision();
    EXPECT_NE (trigger, sync);

    access->playMode().onClick();
    EXPECT_EQ (processor->playMode.load(), 0);
    EXPECT_EQ (access->playMode().getButtonText(), "SNC");
    // This is a lower bound only. The exact number of steps is checked through the cursor at the
    // end, which must lie two places back after two undos.
    EXPECT_GE (historyNodes(), nodes + 2);
    const auto cursorAfterTwo = processor->getLocalHistoryPosition().cursor;

    undo();
    EXPECT_EQ (processor->playMode.load(), 1);
    EXPECT_EQ (savedStateWithoutHostRevision(), trigger);
    undo();
    EXPECT_EQ (processor->playMode.load(), 0);
    EXPECT_EQ (savedStateWithoutHostRevision(), sync);
    // Adding 2 to the present cursor avoids subtracting from a position that could be smaller than
    // 2.
    EXPECT_EQ (processor->getLocalHistoryPosition().cursor + 2, cursorAfterTwo);
}

// The synchronous notification runs the button's handlers before setToggleState() returns, so help
// mode can be read on the next line without pumping messages.
TEST_F (PluginEditorHeaderTest, HelpFollowsTheButtonAndTheMatrixToggleSwapsTheViews)
{
    access->help().setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (editor->isHelpModeOn());
    access->help().setToggleState (false, juce::sendNotificationSync);
    EXPECT_FALSE (editor->isHelpModeOn());

    // The host revision is part of this comparison, so switching views may not even register as a
    // change of state.
    const auto state = savedState();
    access->matrixToggle().onClick();
    EXPECT_TRUE (access->matrixToggle().getToggleState());
    EXPECT_TRUE (access->matrix().isVisible());
    EXPECT_FALSE (access->inspector().isVisible());
    EXPECT_FALSE (access->viewport().isVisible());

    access->matrixToggle().onClick();
    EXPECT_FALSE (access->matrixToggle().getToggleState());
    EXPECT_FALSE (access->matrix().isVisible());
    EXPECT_TRUE (access->inspector().isVisible());
    EXPECT_TRUE (access->viewport().isVisible());
    EXPECT_EQ (savedState(), state) << "neither help nor the matrix view is saved";
}

//==============================================================================
TEST (PluginEditorHeaderKnobTexts, ShowAndReadPercentAndDecibels)
{
    PluginProcessor processor;
    PluginEditor editor (processor);
    PluginEditorHeaderTestAccess access (editor);
    auto& macro = access.knob (0);
    auto& output = access.knob (8);

    // Whole percentages drop the decimal and others keep one: 0.5 reads 50%, while 0.123 reads
    // 12.3%.
    const struct { double value; const char* text; } macroTexts[] = { { 0.5, "50%" }, { 0.123, "12.3%" }, { 0.0, "0%" }, { 1.0, "100%" } };
    for (const auto& row : macroTexts)
        EXPECT_EQ (macro.getTextFromValue (row.value), row.text) << row.value;

    // The rows at -59.95 and -59.9 bracket the point where the text changes from -INF to a number.
    const struct { double value; const char* text; } outputTexts[] = {
        { -6.0, "-6.0 dB" }, { -59.96, "-INF" }, { -59.95, "-INF" }, { -59.9, "-59.9 dB" }, { 0.0, "0.0 dB" }
    };
    for (const auto& row : outputTexts)
        EXPECT_EQ (output.getTextFromValue (row.value), row.text) << row.value;

    // A bare number is taken as a percentage, so 50 becomes 0.5. Text that is no number gives an
    // empty optional rather than zero, which would be a valid value.
    EXPECT_EQ (macro.valueParser ("50"), std::optional<double> (0.5));
    EXPECT_FALSE (macro.valueParser ("loud").has_value());
    for (const auto* minusInfinity : { "-inf", "-INF", "-inf dB" })
        EXPECT_EQ (output.valueParser (minusInfinity), std::optional<double> (-60.0)) << minusInfinity;
}

// The parameter is a knob slot. Each test of this suite runs once per slot, so expected values are
// picked by whether the slot is 8, in decibels, or a macro, from 0 to 1.
class PluginEditorHeaderKnobTest : public PluginEditorHeaderTest, public ::testing::WithParamInterface<int>
{
};

TEST_P (PluginEditorHeaderKnobTest, ATypedValueIsOneUndoStepInsideOneHostGesture)
{
    const auto slot = GetParam();
    auto& parameter = automatable (slot);
    HeaderTestParameterListener listener;
    parameter.addListener (&listener);
    const auto before = savedStateWithoutHostRevision();
    const auto nodes = historyNodes();

    typeInto (access->knob (slot), slot == 8 ? "-inf" : "50");

    // getValue() is normalised to 0 to 1, so it is converted to the parameter's own range first:
    // -60 dB for the typed -inf, 0.5 for the typed 50.
    EXPECT_FLOAT_EQ (parameter.convertFrom0to1 (parameter.getValue()), slot == 8 ? -60.0f : 0.5f);
    EXPECT_EQ (access->knob (slot).getTextFromValue (access->knob (slot).getValue()), slot == 8 ? "-INF" : "50%");
    EXPECT_EQ (listener.begins, 1);
    EXPECT_EQ (listener.ends, 1);
    EXPECT_GT (historyNodes(), nodes);

    undo();
    EXPECT_EQ (savedStateWithoutHostRevision(), before);
    parameter.removeListener (&listener);
}

TEST_P (PluginEditorHeaderKnobTest, ADragWritesItsUndoStepAtTheRelease)
{
    const auto slot = GetParam();
    auto& knob = access->knob (slot);
    auto& parameter = automatable (slot);
    // The starting value is set before the cursor is read and the listener added, so this edit
    // counts neither as an undo step nor as a gesture of the drag.
    knob.setValue (slot == 8 ? -30.0 : 0.2, juce::sendNotificationSync);
    const auto before = savedStateWithoutHostRevision();
    const auto cursor = processor->getLocalHistoryPosition().cursor;
    HeaderTestParameterListener listener;
    parameter.addListener (&listener);

    knob.onDragStart();
    // Several values in one drag show that intermediate positions leave no steps of their own. The
    // parameter must end on the last one, -6 dB or 0.7.
    for (const auto value : slot == 8 ? std::vector<double> { -20.0, -12.0, -6.0 } : std::vector<double> { 0.4, 0.55, 0.7 })
        knob.setValue (value, juce::sendNotificationSync);

    EXPECT_EQ (processor->getLocalHistoryPosition().cursor, cursor) << "nothing before the release";
    knob.onDragEnd();

    EXPECT_FLOAT_EQ (parameter.convertFrom0to1 (parameter.getValue()), slot == 8 ? -6.0f : 0.7f);
    EXPECT_EQ (listener.begins, 1);
    EXPECT_EQ (listener.ends, 1);
    EXPECT_EQ (processor->getLocalHistoryPosition().cursor, cursor + 1);

    undo();
    // The undo has to go back to the value before the drag, such as 0.2 for a macro, and not to
    // 0.55, the last position before the final one.
    EXPECT_EQ (savedStateWithoutHostRevision(), before);
    parameter.removeListener (&listener);
}

TEST_P (PluginEditorHeaderKnobTest, ADoubleClickResetIsOneUndoStep)
{
    const auto slot = GetParam();
    auto& knob = access->knob (slot);
    auto& parameter = automatable (slot);
    knob.setValue (slot == 8 ? -30.0 : 0.6, juce::sendNotificationSync);
    // The knob gets a known size so that the click at 30, 30 falls in its centre; the 2 in the
    // event is the number of clicks.
    knob.setSize (60, 60);
    const auto before = savedStateWithoutHostRevision();
    const auto cursor = processor->getLocalHistoryPosition().cursor;

    knob.mouseDoubleClick (test::makeMouseEvent (knob, { 30.0f, 30.0f }, juce::ModifierKeys::leftButtonModifier, juce::Time::getCurrentTime(), 2));

    // Both kinds reset to 0.0, which is 0 dB for the output and 0% for a macro.
    EXPECT_FLOAT_EQ (parameter.convertFrom0to1 (parameter.getValue()), 0.0f);
    EXPECT_EQ (processor->getLocalHistoryPosition().cursor, cursor + 1);
    undo();
    EXPECT_EQ (savedStateWithoutHostRevision(), before);
}

TEST_P (PluginEditorHeaderKnobTest, AValueTypedDuringARestoreIsDroppedAndTheKnobReturns)
{
    const auto slot = GetParam();
    auto& parameter = automatable (slot);
    const auto value = parameter.getValue();
    const auto nodes = historyNodes();

    // The flag is raised only around the typing. The edit must be refused while it is set, and the
    // tick further down runs after it is cleared.
    PluginProcessorTestAccess::setRestoreInProgress (*processor, true);
    typeInto (access->knob (slot), slot == 8 ? "-30" : "30");
    PluginProcessorTestAccess::setRestoreInProgress (*processor, false);

    EXPECT_EQ (parameter.getValue(), value);
    EXPECT_EQ (historyNodes(), nodes);
    // The refused text can leave the knob showing a value the parameter never took; the tick
    // copies the parameter's value back.
    access->tick();
    EXPECT_NEAR (access->knob (slot).getValue(), parameter.convertFrom0to1 (value), 1.0e-4);
}

TEST_P (PluginEditorHeaderKnobTest, HostAutomationMovesTheKnobWithinOneTick)
{
    const auto slot = GetParam();
    auto& parameter = automatable (slot);
    parameter.setValueNotifyingHost (0.25f);
    access->tick();
    // The expected value goes through the parameter's own conversion, since 0.25 is a normalised
    // value and the output knob works in decibels.
    EXPECT_NEAR (access->knob (slot).getValue(), parameter.convertFrom0to1 (0.25f), 1.0e-4);
}

// The first macro, the last macro and the output: both ends of the macro range and the one knob
// with other units.
INSTANTIATE_TEST_SUITE_P (MacrosAndOutput, PluginEditorHeaderKnobTest, ::testing::Values (0, 7, 8));

//==============================================================================
TEST_F (PluginEditorHeaderTest, TheScaleMenuOffersEveryKindAndRootAndTicksTheCurrentOne)
{
    access->scale().onClick();
    auto* panel = callouts.last();
    ASSERT_NE (panel, nullptr);

    const auto& model = panel->getModel();
    EXPECT_EQ (model.title, "SCALE");
    EXPECT_TRUE (model.showSearch);
    EXPECT_EQ (model.width, 420);
    EXPECT_EQ (model.visibleRows, 10);
    ASSERT_EQ (model.items.size(), 16u);
    EXPECT_EQ (model.items[0].label, "MAJOR");
    EXPECT_EQ (model.items[15].label, "CHROMATIC");
    // Each kind holds twelve roots, and a command is kind x 12 + root + 1, which leaves 0 free for
    // no scale. Kind 10 therefore runs from 121 to 132, and the last command of the last kind is
    // 15 x 12 + 11 + 1 = 192.
    ASSERT_EQ (model.items[10].children.size(), 12u);
    EXPECT_EQ (test::describeMenu ({ model.items[10].children[0], model.items[10].children[11] }), "121 C-MIN-PENT | 132 B-MIN-PENT");
    EXPECT_EQ (test::describeMenu (model.items).find (" x"), std::string::npos) << "code 0 ticks nothing";

    // Kind 4 is Dorian and root 2 is D, so the code is 51.
    ASSERT_TRUE (processor->setGlobalScaleCode (4 * 12 + 2 + 1));
    access->scale().onClick();
    const auto ticked = test::describeMenu (callouts.last()->getModel().items);
    EXPECT_NE (ticked.find ("51 D-DOR x"), std::string::npos);
    // The text "51 D-DOR" is 8 characters long, so the first tick in the whole menu has to stand
    // directly behind it.
    EXPECT_EQ (ticked.find (" x"), ticked.find ("51 D-DOR x") + 8) << "one tick only";
}

TEST_F (PluginEditorHeaderTest, ChoosingAScaleIsOneUndoStepAndTheSameScaleAgainNone)
{
    const auto before = savedStateWithoutHostRevision();
    const auto nodes = historyNodes();

    access->scale().onClick();
    ASSERT_TRUE (test::chooseMenuCommand (*callouts.last(), 51));   // DORIAN, root D
    // The choice arrives through the message loop, so the test waits for the code to change
    // instead of reading it at once.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return processor->getGlobalScaleCode() != 0; }));
    EXPECT_EQ (processor->getGlobalScaleCode(), 51);
    const auto withScale = historyNodes();
    EXPECT_GT (withScale, nodes);

    // The button's text is read after a tick, which brings it in line with the processor's scale.
    access->tick();
    EXPECT_EQ (access->scale().getButtonText(), "D-DOR");

    access->scale().onClick();
    ASSERT_TRUE (test::chooseMenuCommand (*callouts.last(), 51));
    // No change is expected, so there is no condition to wait for; the loop simply runs long
    // enough for a result to arrive.
    test::pumpMessagesFor (20);
    EXPECT_EQ (historyNodes(), withScale) << "the ticked scale again changes nothing";

    // One undo has to be enough to clear the scale, which also shows that the second choice added
    // no step.
    undo();
    EXPECT_EQ (processor->getGlobalScaleCode(), 0);
    EXPECT_EQ (savedStateWithoutHostRevision(), before);
}

TEST_F (PluginEditorHeaderTest, AResultFromAnOlderScaleMenuIsDropped)
{
    access->scale().onClick();
    // Still owned by the call-out list after the second menu opens, so the old menu can answer
    // late.
    auto* stale = callouts.last();
    access->scale().onClick();
    EXPECT_EQ (access->scaleMenuToken(), 2u);
    const auto nodes = historyNodes();

    ASSERT_TRUE (test::chooseMenuCommand (*stale, 1));
    test::pumpMessagesFor (20);
    EXPECT_EQ (processor->getGlobalScaleCode(), 0);
    EXPECT_EQ (historyNodes(), nodes);

    ASSERT_TRUE (test::chooseMenuCommand (*callouts.last(), 192));   // B-CHROM in the newest menu
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return processor->getGlobalScaleCode() == 192; }));
}

TEST_F (PluginEditorHeaderTest, AScaleChosenAfterTheEditorClosedChangesNothing)
{
    access->scale().onClick();
    auto* panel = callouts.last();
    // The command is chosen while the editor exists, but its result is still queued when the
    // editor is destroyed. Pumping afterwards delivers it, and it must neither reach the deleted
    // editor nor change the scale.
    ASSERT_TRUE (test::chooseMenuCommand (*panel, 1));
    access.reset();
    editor.reset();
    test::pumpMessagesFor (20);
    EXPECT_EQ (processor->getGlobalScaleCode(), 0);
}

//==============================================================================
TEST_F (PluginEditorHeaderTest, RecClicksToggleLiveRecordingAndAltClicksTheStepRecorder)
{
    access->record().onClickAction (RecordClickAction::click);
    EXPECT_EQ (access->recorderMode(), RecorderMode::off) << "no inspector track";
    EXPECT_EQ (processor->recorderMode.load(), 0);

    access->selectTrack (1);
    access->record().onClickAction (RecordClickAction::click);
    EXPECT_EQ (access->recorderMode(), RecorderMode::live);
    EXPECT_EQ (processor->recorderMode.load(), 1);
    // The processor is given the track's runtime id and not its index; an id of 0 means that no
    // track is being recorded.
    EXPECT_EQ (processor->recorderTrackId.load(), processor->getTrackRuntimeId (1));

    access->record().onClickAction (RecordClickAction::click);
    EXPECT_EQ (access->recorderMode(), RecorderMode::off);
    EXPECT_EQ (processor->recorderTrackId.load(), 0u);

    access->record().onClickAction (RecordClickAction::altClickOrLongPress);
    EXPECT_EQ (access->recorderMode(), RecorderMode::stepRecorder);
    EXPECT_TRUE (access->skip().isVisible());
    access->record().onClickAction (RecordClickAction::click);
    EXPECT_EQ (access->recorderMode(), RecorderMode::off) << "a click stops any recorder";
    EXPECT_FALSE (access->skip().isVisible());
}

TEST_F (PluginEditorHeaderTest, TheRecorderMenuNamesWhatEachItemDoes)
{
    access->selectTrack (0);
    access->tick();   // REC is enabled once there is an inspector track
    access->record().onClickAction (RecordClickAction::rightClick);
    auto* panel = callouts.last();
    ASSERT_NE (panel, nullptr);
    EXPECT_EQ (panel->getModel().title, "REC");
    EXPECT_FALSE (panel->getModel().showSearch);
    EXPECT_EQ (panel->getModel().width, 320);
    // Command 1 is live recording and command 2 the step recorder. The numbers stay the same,
    // while the word START or STOP follows the mode that is running.
    EXPECT_EQ (test::describeMenu (panel->getModel().items), "1 START RECORD | 2 START RECORD STEPS");

    ASSERT_TRUE (test::chooseMenuCommand (*panel, 2));
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return access->recorderMode() == RecorderMode::stepRecorder; }));

    access->record().onClickAction (RecordClickAction::rightClick);
    EXPECT_EQ (test::describeMenu (callouts.last()->getModel().items), "1 START RECORD | 2 STOP RECORD STEPS");
    // Starting the other recorder from the menu switches directly, with no stop in between.
    ASSERT_TRUE (test::chooseMenuCommand (*callouts.last(), 1));
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return access->recorderMode() == RecorderMode::live; }));

    access->record().onClickAction (RecordClickAction::rightClick);
    EXPECT_EQ (test::describeMenu (callouts.last()->getModel().items), "1 STOP RECORD | 2 START RECORD STEPS");
}

TEST_F (PluginEditorHeaderTest, TheRecorderMenuDoesNothingOnceTheButtonIsDisabled)
{
    access->selectTrack (0);
    access->tick();
    access->record().onClickAction (RecordClickAction::rightClick);
    // Disabling the editor disables the button inside it as well, because a component counts as
    // enabled only if its parents are. The menu was opened before that, so the check has to happen
    // when the result arrives.
    editor->setEnabled (false);
    ASSERT_TRUE (test::chooseMenuCommand (*callouts.last(), 1));
    test::pumpMessagesFor (20);
    EXPECT_EQ (access->recorderMode(), RecorderMode::off);
}

TEST_F (PluginEditorHeaderTest, TheStepRecorderStartsAtTheFocusStepOrTheShownPage)
{
    // Step 12 in a pattern of 8 wraps to 12 - 8 = 4. With nothing selected, page 2 of 32 steps
    // each begins at 2 x 32 = 64.
    const struct { int patternLength; int shownPage; std::initializer_list<int> steps; int cursor; } cases[] = {
        { 8, 0, { 5, 12 }, 4 },      // the last selected step, wrapped into TR LENGTH
        { 256, 2, {}, 64 },          // the first step of the shown page
        { 16, 0, { 15 }, 15 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.cursor);
        // On the first pass there is no inspector track yet, so this click is refused and changes
        // nothing.
        access->record().onClickAction (RecordClickAction::click);   // whatever ran stops
        // None of the cases expects 0, so a cursor that was not set by the start of the recorder
        // fails the check.
        access->setCursor (0);
        ASSERT_TRUE (processor->setTrackPatternLength (0, c.patternLength));
        access->selectTrack (0);
        access->selectSteps (c.steps);
        access->tick();
        access->row (0).showPage (c.shownPage, false);

        access->record().onClickAction (RecordClickAction::altClickOrLongPress);
        ASSERT_EQ (access->recorderMode(), RecorderMode::stepRecorder);
        EXPECT_EQ (access->cursor(), c.cursor);
        access->selectTrack (1);
        access->selectTrack (0);
    }
}

TEST_F (PluginEditorHeaderTest, SkipMovesTheStepRecorderCursorOnAndWrapsAtThePatternEnd)
{
    ASSERT_TRUE (processor->setTrackPatternLength (0, 16));
    access->selectTrack (0);
    access->skip().onClick();
    EXPECT_EQ (access->cursor(), 0) << "no step recorder";

    // Starting one step before the end lets two skips cover both the plain move, 14 to 15, and the
    // wrap, 15 to 0.
    access->selectSteps ({ 14 });
    access->record().onClickAction (RecordClickAction::altClickOrLongPress);
    ASSERT_EQ (access->cursor(), 14);
    access->skip().onClick();
    EXPECT_EQ (access->cursor(), 15);
    access->skip().onClick();
    EXPECT_EQ (access->cursor(), 0);

    // The stop goes straight to the processor with no editor tick after it, yet skip must already
    // leave the cursor at 0 instead of moving it to 1.
    processor->setRecorder (RecorderMode::off, -1);   // the processor stopped it
    access->skip().onClick();
    EXPECT_EQ (access->cursor(), 0);
}

TEST_F (PluginEditorHeaderTest, LeavingLiveRecordingKeepsItsGestureOpenForTheTickToClose)
{
    access->selectTrack (0);
    access->record().onClickAction (RecordClickAction::click);
    access->openRecorderGesture();

    access->record().onClickAction (RecordClickAction::altClickOrLongPress);   // live, straight to steps
    EXPECT_EQ (access->recorderMode(), RecorderMode::stepRecorder);
    // Leaving live mode sets a countdown of 15 ticks and leaves the gesture open meanwhile.
    EXPECT_EQ (access->idleTicks(), 15);
    EXPECT_TRUE (access->recorderGestureOpen());
    EXPECT_EQ (PluginProcessorTestAccess::gestureDepth (*processor), 1);

    access->record().onClickAction (RecordClickAction::click);                 // off
    // No tick runs in this test, so it is the second start of the step recorder that closes the
    // leftover gesture and brings the depth back to 0.
    access->record().onClickAction (RecordClickAction::altClickOrLongPress);   // steps again, within the ticks
    EXPECT_EQ (access->idleTicks(), 0);
    EXPECT_FALSE (access->recorderGestureOpen());
    EXPECT_EQ (PluginProcessorTestAccess::gestureDepth (*processor), 0);
}

TEST_F (PluginEditorHeaderTest, LiveRecordingAgainWithinTheDrainTicksReusesTheOpenGesture)
{
    access->selectTrack (0);
    access->record().onClickAction (RecordClickAction::click);
    access->openRecorderGesture();
    access->record().onClickAction (RecordClickAction::click);
    EXPECT_EQ (access->idleTicks(), 15);

    access->record().onClickAction (RecordClickAction::click);
    EXPECT_EQ (access->recorderMode(), RecorderMode::live);
    EXPECT_EQ (access->idleTicks(), 0);
    EXPECT_TRUE (access->recorderGestureOpen());
    // The depth stays at 1: live mode takes over the gesture that is still open, where beginning
    // another would make it 2. The countdown is cleared so that the ticks do not close it during
    // the new recording.
    EXPECT_EQ (PluginProcessorTestAccess::gestureDepth (*processor), 1);
}
} // namespace
} // namespace quenova
