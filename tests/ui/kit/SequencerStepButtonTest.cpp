/*
 * Checks how a step cell turns mouse input into actions, first through the bare mapping from
 * modifier flags to an action and then through whole gestures. The fixture puts one cell in a
 * window and feeds it button and key states through a simulated mouse, while a manual clock and a
 * replaceable left-button query stand in for real time and hardware. The cell answers through its
 * callbacks, which append to the action and brush records or bump a counter, and the tests compare
 * these. The records outlive a single gesture, so tests that run several clear them in between or
 * expect the combined result.
 */
#include "ui/kit/ButtonTestSupport.h"

#include "ui/kit/SequencerStepButton.h"
#include "ui/kit/UiClock.h"
#include "ui/kit/UiHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quenova
{
namespace
{
using test::flags::shiftKey;
using test::flags::ctrlKey;
using test::flags::altKey;
using test::flags::leftButton;
using test::flags::rightButton;
using test::flags::middleButton;
using test::flags::backButton;
using test::flags::forwardButton;
using test::flags::macCommandKey;

// classifyClick is called without a cell, so this covers the mapping alone. The match is on the
// whole combination: left + Ctrl edits the locks, but adding Alt to it gives none rather than
// falling back to either shorter match.
TEST (StepClickClassification, EachExactCombinationMapsToItsActionAndEveryOtherToNone)
{
    // Zero flags, with no button at all, must toggle like a plain left click, while a key without
    // a button, such as Shift alone, must give none.
    const struct
    {
        int flags;
        StepClickAction expected;
    } rows[] = {
        { 0, StepClickAction::toggleStep },
        { leftButton, StepClickAction::toggleStep },
        { leftButton | ctrlKey, StepClickAction::editSynthLocks },
        { leftButton | altKey, StepClickAction::selectStep },
        { leftButton | altKey | shiftKey, StepClickAction::addStepToSelection },
        { leftButton | rightButton, StepClickAction::selectStep },
        { leftButton | rightButton | shiftKey, StepClickAction::addStepToSelection },
        { middleButton, StepClickAction::selectStep },
        { middleButton | shiftKey, StepClickAction::addStepToSelection },
        { rightButton, StepClickAction::showStepMenu },
        { rightButton | ctrlKey, StepClickAction::clearSynthLocks },
        { rightButton | altKey, StepClickAction::clearInternalOverrides },
        // Not in the table: a near miss of each row, and the keys and buttons Linux never sends.
        { leftButton | shiftKey, StepClickAction::none },
        { leftButton | macCommandKey, StepClickAction::none },
        { macCommandKey, StepClickAction::none },
        { leftButton | ctrlKey | altKey, StepClickAction::none },
        { rightButton | shiftKey, StepClickAction::none },
        { leftButton | rightButton | altKey, StepClickAction::none },
        { middleButton | altKey, StepClickAction::none },
        { leftButton | middleButton, StepClickAction::none },
        { backButton, StepClickAction::none },
        { leftButton | forwardButton, StepClickAction::none },
        { shiftKey, StepClickAction::none },
        // Bits above the nine known flags are ignored.
        { leftButton | 0x200, StepClickAction::toggleStep },
    };

    // The rows carry no names, so the message prints the raw flags in decimal to identify a
    // failing one.
    for (const auto& row : rows)
        EXPECT_EQ (SequencerStepButton::classifyClick (juce::ModifierKeys (row.flags)), row.expected) << "flags " << row.flags;
}

//==============================================================================
/** A step cell in a window on the virtual display, wired to record what it delivers, with a
    clock the test turns and the left button reported physically down. */
class StepButtonGesture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.addAndMakeVisible (*button);
        button->setBounds (20, 20, 40, 40);
        // The framework reports a second button pressed during a drag only to components that set
        // this property to true. Without it the chord tests would never see the right button
        // arrive.
        button->getProperties().set ("quenova-step-button-chords", true);
        button->setMouseClickGrabsKeyboardFocus (false);
        // A value to look for in pressedStepIndex. The note entry test changes it to 69 in the
        // middle of a press to tell the live index from the one kept at the press.
        button->stepIndex = 37;

        button->onClickAction = [this] (StepClickAction a) { actions.push_back (a); };
        // The return value matters at begin: true lets painting start, false refuses it. The event
        // is only borrowed for the call, so the parts that the tests compare are copied out.
        button->onBrush = [this] (StepBrushPhase phase, const juce::MouseEvent& e)
        {
            brush.push_back ({ phase, e.position, e.mods.getRawFlags() });
            return brushAnswer;
        };
        button->onPressStateChanged = [this] { ++pressStateChanges; };

        mouse = std::make_unique<test::DesktopMouse> (window);
        mouse->pointAt (centre.toInt());
    }

    void press (int buttons, int keys = 0) { mouse->send (centre, buttons, keys); }
    // The offset is counted from the centre, not from the last position: dragBy (2) followed by
    // dragBy (3) leaves the pointer 3 pixels from the press, not 5.
    void dragBy (float dx, int buttons, int keys = 0) { mouse->send (centre + juce::Point<float> (dx, 0), buttons, keys); }
    // A release is a state with no button down, in which keys may still be held. Pass the offset
    // of the last drag, or the release itself moves the pointer.
    void release (float dx = 0, int keys = 0) { mouse->send (centre + juce::Point<float> (dx, 0), 0, keys); }

    struct BrushCall
    {
        StepBrushPhase phase;
        juce::Point<float> position;   // in the button
        int flags;
    };

    // Declared before the button, so that it exists for the whole life of the cell, which is never
    // handed the clock directly.
    ManualUiClock clock;
    bool leftDown = true;
    // Reads leftDown at each query, so a test can change the answer between gestures while the
    // mouse events still claim that the button is down.
    ScopedLeftMouseButtonQuery leftQuery { [this] { return leftDown; } };

    juce::Component window;
    // Held by pointer because the deletion test destroys and replaces the cell while the window
    // and the mouse stay.
    std::unique_ptr<SequencerStepButton> button = std::make_unique<SequencerStepButton>();
    std::vector<StepClickAction> actions;
    std::vector<BrushCall> brush;
    bool brushAnswer = true;
    int pressStateChanges = 0;

    const juce::Point<float> centre { 40.0f, 40.0f };   // in the window: the cell's middle
    // The same point as centre, seen from the cell: (40, 40) in the window less the cell's origin
    // (20, 20).
    const juce::Point<float> centreInButton { 20.0f, 20.0f };
    // Declared after the window it is built on, so it is destroyed first.
    std::unique_ptr<test::DesktopMouse> mouse;
};

using Actions = std::vector<StepClickAction>;

// Two kinds of nothing are told apart here: left + Shift calls the callback with none, while
// middle + Alt does not call it at all.
TEST_F (StepButtonGesture, AReleasedPressDeliversTheClassifiedActionOnce)
{
    const struct
    {
        const char* what;
        int buttons;
        int keys;
        Actions expected;
    } rows[] = {
        { "left", leftButton, 0, { StepClickAction::toggleStep } },
        { "right", rightButton, 0, { StepClickAction::showStepMenu } },
        { "right + Alt", rightButton, altKey, { StepClickAction::clearInternalOverrides } },
        { "right + Ctrl", rightButton, ctrlKey, { StepClickAction::clearSynthLocks } },
        { "left + Ctrl", leftButton, ctrlKey, { StepClickAction::editSynthLocks } },
        { "left + Alt", leftButton, altKey, { StepClickAction::selectStep } },
        { "left + Shift is still delivered", leftButton, shiftKey, { StepClickAction::none } },
        { "middle", middleButton, 0, { StepClickAction::selectStep } },
        { "middle + Shift", middleButton, shiftKey, { StepClickAction::addStepToSelection } },
        { "middle + Alt arms nothing", middleButton, altKey, {} },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        actions.clear();
        press (row.buttons, row.keys);
        // The keys stay held through the release, so the result does not depend on whether they
        // are read at the press or at the release.
        release (0, row.keys);
        EXPECT_EQ (actions, row.expected);
    }
}

// The second press replaces what the first one armed, using the keys held at that moment. With Alt
// the combination maps to none, so the toggle armed by the left press is lost as well and nothing
// is delivered.
TEST_F (StepButtonGesture, ASecondButtonDuringAPressMakesAChordDeliveredOnceAtRelease)
{
    const struct
    {
        const char* what;
        int keysAtSecondPress;
        Actions expected;
    } rows[] = {
        { "left then right", 0, { StepClickAction::selectStep } },
        { "with Shift", shiftKey, { StepClickAction::addStepToSelection } },
        { "with Alt the chord arms none", altKey, {} },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        actions.clear();
        press (leftButton);
        EXPECT_TRUE (button->isHeldForNoteEntry());

        mouse->send (centre, leftButton | rightButton, row.keysAtSecondPress);
        EXPECT_FALSE (button->isHeldForNoteEntry());

        // The buttons come up one after the other, left first. The chord must still deliver once,
        // not once for each button let go.
        mouse->send (centre, rightButton, row.keysAtSecondPress);
        release (0, row.keysAtSecondPress);
        EXPECT_EQ (actions, row.expected);
    }
}

// The long press would deliver selectStep too, the same action as the chord, so it is the length
// of the record that shows the timer was cancelled.
TEST_F (StepButtonGesture, AChordKeepsTheLongPressFromFiring)
{
    press (leftButton);
    mouse->send (centre, leftButton | rightButton);
    clock.advance (1000);
    release();

    EXPECT_EQ (actions, Actions { StepClickAction::selectStep });
}

// The Shift row shows that a long press has its own mapping: left + Shift gives none as a click,
// but adds to the selection when held.
TEST_F (StepButtonGesture, AHeldLeftPressSelectsAfterHalfASecondAndItsReleaseDeliversNothing)
{
    const struct
    {
        const char* what;
        int keys;
        StepClickAction expected;
    } rows[] = {
        { "plain", 0, StepClickAction::selectStep },
        { "with Shift", shiftKey, StepClickAction::addStepToSelection },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        actions.clear();
        press (leftButton, row.keys);
        // 499 ms must do nothing, and the 1 ms that follows completes the 500.
        clock.advance (499);
        EXPECT_TRUE (actions.empty());

        clock.advance (1);
        EXPECT_EQ (actions, Actions { row.expected });

        // Holding on for longer must not repeat the action, and the release must not add a click
        // to it.
        clock.advance (2000);
        release (0, row.keys);
        EXPECT_EQ (actions, Actions { row.expected });
    }
}

TEST_F (StepButtonGesture, ALongPressNeedsTheLeftButtonStillDownAndAStillPointer)
{
    // Three pixels would also start painting, which swallows the click. Refusing the brush keeps
    // the toggle at release visible, so only the long press is under test.
    brushAnswer = false;

    // A move of 3 pixels cancels it; 2 pixels do not.
    press (leftButton);
    dragBy (2.0f, leftButton);
    clock.advance (500);
    EXPECT_EQ (actions, Actions { StepClickAction::selectStep });
    release (2.0f);

    actions.clear();
    press (leftButton);
    dragBy (3.0f, leftButton);
    clock.advance (500);
    EXPECT_TRUE (actions.empty());
    release (3.0f);
    EXPECT_EQ (actions, Actions { StepClickAction::toggleStep });

    // The platform no longer reports the left button down (its release went elsewhere).
    actions.clear();
    // The press event still carries the left button; only the query denies it. That stops the
    // timer's action but leaves the click at release intact.
    leftDown = false;
    press (leftButton);
    clock.advance (500);
    EXPECT_TRUE (actions.empty());
    release();
    EXPECT_EQ (actions, Actions { StepClickAction::toggleStep });

    // Other presses never start one.
    actions.clear();
    // Back to true, so that the kind of press is the only thing left that can hold the long press
    // back.
    leftDown = true;
    press (rightButton);
    clock.advance (500);
    release();
    press (leftButton, ctrlKey);
    clock.advance (500);
    release (0, ctrlKey);
    EXPECT_EQ (actions, (Actions { StepClickAction::showStepMenu, StepClickAction::editSynthLocks }));
}

TEST_F (StepButtonGesture, ALeftDragOfThreePixelsPaintsFromThePressEventUntilTheRelease)
{
    press (leftButton);
    dragBy (2.0f, leftButton);
    EXPECT_TRUE (brush.empty());

    dragBy (3.0f, leftButton);
    // One move yields two calls. Begin carries the press at (20, 20), so the step under the press
    // is painted too, and drag carries the move to (23, 20).
    ASSERT_EQ (brush.size(), 2u);
    EXPECT_EQ (brush[0].phase, StepBrushPhase::begin);
    EXPECT_EQ (brush[0].position, centreInButton);   // the stored press event
    EXPECT_EQ (brush[1].phase, StepBrushPhase::drag);   // the event that began it
    EXPECT_EQ (brush[1].position, centreInButton + juce::Point<float> (3.0f, 0.0f));
    EXPECT_FALSE (button->isHeldForNoteEntry());

    dragBy (9.0f, leftButton);
    clock.advance (1000);
    release (9.0f);

    // Begin, two drags and end. The release at 9 pixels, where the pointer already was, adds no
    // drag of its own.
    ASSERT_EQ (brush.size(), 4u);
    EXPECT_EQ (brush[2].phase, StepBrushPhase::drag);
    EXPECT_EQ (brush[3].phase, StepBrushPhase::end);
    EXPECT_TRUE (actions.empty()) << "no click and no long press after painting";
}

// The keys at the press and at the move both count: a press that could paint stops qualifying once
// Shift is added or let go. Each drag is 5 pixels, past the threshold of 3, so distance is never
// what prevents painting.
TEST_F (StepButtonGesture, OnlyAPlainOrAltShiftLeftPressWithUnchangedKeysPaints)
{
    const struct
    {
        const char* what;
        int pressKeys;
        int dragKeys;
        bool paints;
    } rows[] = {
        { "left + Alt + Shift", altKey | shiftKey, altKey | shiftKey, true },
        { "left + Alt", altKey, altKey, false },
        { "left + Ctrl", ctrlKey, ctrlKey, false },
        { "Shift added during the drag", 0, shiftKey, false },
        { "Shift let go during the drag", altKey | shiftKey, altKey, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        brush.clear();
        press (leftButton, row.pressKeys);
        dragBy (5.0f, leftButton, row.dragKeys);
        release (5.0f, row.dragKeys);

        EXPECT_EQ (! brush.empty(), row.paints);

        if (row.paints)
        {
            // The mask keeps the nine known modifier bits and drops whatever else the event's
            // flags may hold.
            EXPECT_EQ (brush.front().flags & 0x1ff, leftButton | altKey | shiftKey);
        }
    }
}

// Every move past the threshold asks again with begin, never with drag. Since painting never
// started, no end follows and the press remains an ordinary click.
TEST_F (StepButtonGesture, PaintingRefusedAtBeginIsAskedAgainAndTheReleaseStillToggles)
{
    brushAnswer = false;
    press (leftButton);
    dragBy (3.0f, leftButton);
    dragBy (4.0f, leftButton);
    release (4.0f);

    ASSERT_EQ (brush.size(), 2u);
    EXPECT_EQ (brush[0].phase, StepBrushPhase::begin);
    EXPECT_EQ (brush[1].phase, StepBrushPhase::begin);
    EXPECT_EQ (actions, Actions { StepClickAction::toggleStep });
}

// The cell copies its stepIndex into pressedStepIndex at the press, and the note editor reads that
// copy while the button is held.
TEST_F (StepButtonGesture, APlainLeftPressIsHeldForNoteEntryUntilTheEditorConsumesIt)
{
    EXPECT_FALSE (button->isHeldForNoteEntry());

    press (leftButton);
    EXPECT_TRUE (button->isHeldForNoteEntry());
    EXPECT_EQ (button->pressedStepIndex, 37);

    // A page change during the press leaves the held step where it was.
    button->stepIndex = 69;
    EXPECT_EQ (button->pressedStepIndex, 37);

    // The test plays the editor's part here. The flag suppresses only the click at release; the
    // hold lasts until the button comes up.
    button->pressConsumedByNoteEntry = true;
    EXPECT_TRUE (button->isHeldForNoteEntry()) << "consumption does not end the hold";

    release();
    EXPECT_TRUE (actions.empty());
    EXPECT_FALSE (button->isHeldForNoteEntry());

    // The next press starts afresh.
    press (leftButton);
    EXPECT_EQ (button->pressedStepIndex, 69);
    EXPECT_FALSE (button->pressConsumedByNoteEntry);
    release();
    EXPECT_EQ (actions, Actions { StepClickAction::toggleStep });

    press (leftButton, ctrlKey);
    EXPECT_FALSE (button->isHeldForNoteEntry()) << "only a press that would toggle holds";
    release (0, ctrlKey);
}

// Only growth of the counter is checked, as one change may be announced more than once.
TEST_F (StepButtonGesture, EveryChangeOfThePressIsAnnounced)
{
    press (leftButton);
    const auto afterPress = pressStateChanges;
    EXPECT_GE (afterPress, 1);

    dragBy (3.0f, leftButton);
    EXPECT_GT (pressStateChanges, afterPress) << "painting began";

    const auto afterPainting = pressStateChanges;
    release (3.0f);
    EXPECT_GT (pressStateChanges, afterPainting);
}

TEST_F (StepButtonGesture, ADisabledCellOrParentArmsNothingAndDeliversNothing)
{
    // The second pass disables the window while the cell's own flag stays enabled, because a
    // component counts as disabled when any parent is. The casts give both pointers the one type
    // that the list needs.
    for (auto* disabled : { static_cast<juce::Component*> (button.get()), static_cast<juce::Component*> (&window) })
    {
        disabled->setEnabled (false);

        press (leftButton);
        EXPECT_FALSE (button->isHeldForNoteEntry());
        mouse->send (centre, leftButton | rightButton);
        clock.advance (1000);
        dragBy (6.0f, leftButton);
        release (6.0f);

        press (middleButton);
        release();

        // Undone before the next pass, which has to test the window's state alone.
        disabled->setEnabled (true);
    }

    EXPECT_TRUE (actions.empty());
    EXPECT_TRUE (brush.empty());
}

TEST_F (StepButtonGesture, APressThatLostItsReleaseEndsItsPaintingWhenTheNextOneStarts)
{
    press (leftButton);
    dragBy (3.0f, leftButton);
    ASSERT_EQ (brush.back().phase, StepBrushPhase::drag);

    // The platform swallowed the release: the next mouse-down arrives straight away.
    const auto& source = juce::Desktop::getInstance().getMainMouseSource();
    // Built by hand and given straight to mouseDown: the mouse source still holds the left button
    // down, so sending the same state again would not produce a new press.
    const juce::MouseEvent nextDown (source, centreInButton, juce::ModifierKeys (leftButton), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                     button.get(), button.get(), juce::Time::getCurrentTime(), centreInButton,
                                     juce::Time::getCurrentTime(), 1, false);
    button->mouseDown (nextDown);

    // The new press must first close the old stroke with end, and only then start its own hold.
    EXPECT_EQ (brush.back().phase, StepBrushPhase::end);
    EXPECT_TRUE (button->isHeldForNoteEntry());
    release (3.0f);
}

// Each row deletes the cell from inside one of its callbacks, while the cell's own gesture code is
// still running. That code must not touch its members once the callback returns.
TEST_F (StepButtonGesture, ACellDeletedByItsOwnCallbackStopsAtOnce)
{
    // Watches the fixture's first cell, which the first row replaces with a new one.
    const juce::Component::SafePointer<SequencerStepButton> watched (button.get());

    enum class Deleter { clickAction, brushBegin, brushEnd, pressStateAtPress, longPress };
    const struct
    {
        const char* what;
        Deleter where;
    } rows[] = {
        { "the click", Deleter::clickAction },   { "painting's begin", Deleter::brushBegin },
        { "painting's end", Deleter::brushEnd }, { "the press announcement", Deleter::pressStateAtPress },
        { "the long press", Deleter::longPress },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        button = std::make_unique<SequencerStepButton>();
        window.addAndMakeVisible (*button);
        button->setBounds (20, 20, 40, 40);
        // Becomes null when the component is destroyed, which tells deletion apart from a mere
        // change of the owning pointer.
        const juce::Component::SafePointer<SequencerStepButton> cell (button.get());

        auto deleteNow = [this] { button.reset(); };
        // The click and the long press arrive through the same callback; the rows differ in how
        // far the clock is advanced before the release.
        button->onClickAction = [&, deleteNow] (StepClickAction) { if (row.where == Deleter::clickAction || row.where == Deleter::longPress) deleteNow(); };
        button->onBrush = [&, deleteNow] (StepBrushPhase phase, const juce::MouseEvent&)
        {
            if ((phase == StepBrushPhase::begin && row.where == Deleter::brushBegin)
                || (phase == StepBrushPhase::end && row.where == Deleter::brushEnd))
                deleteNow();

            // Nothing captured is used after deleteNow, since this callback may have been
            // destroyed together with the cell.
            return true;
        };
        button->onPressStateChanged = [&, deleteNow] { if (row.where == Deleter::pressStateAtPress) deleteNow(); };

        // Painting needs a drag; a click or a long press needs a still pointer.
        const auto dx = (row.where == Deleter::brushBegin || row.where == Deleter::brushEnd) ? 4.0f : 0.0f;
        press (leftButton);
        // 500 ms fires the long press during the hold. If the cell is already gone, the drag and
        // the release that follow simply go to the window without it.
        clock.advance (row.where == Deleter::longPress ? 500 : 0);
        dragBy (dx, leftButton);
        release (dx);

        EXPECT_EQ (cell, nullptr);
        EXPECT_EQ (button, nullptr);
    }

    EXPECT_EQ (watched, nullptr);
}
} // namespace
} // namespace quenova
