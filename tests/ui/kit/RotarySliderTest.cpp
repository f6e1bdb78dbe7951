/*
 * Exercises RotarySlider through its own handlers: dragging, wheel, keys, typed entry, reset,
 * accessibility, shown text and painting. Most tests set up a knob, attach a GestureLog, send
 * hand-made events and compare the log and the value. In the log "[" is a drag start, "v" a
 * reported value and "]" a drag end, so "[v]" is one complete edit and "" means that the owner
 * heard nothing. Reading the log with take starts it afresh. Tests that need real keyboard focus
 * put the component on the desktop through OnDesktop and wait with pumped messages, because focus
 * and hiding take effect later.
 */
#include "ui/kit/LookAndFeel.h"
#include "ui/kit/RotarySlider.h"

#include "support/DesktopMouse.h"
#include "support/MessagePump.h"
#include "ui/kit/ModifierFlags.h"
#include "ui/kit/RotarySliderTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quenova
{
namespace
{
using Mods = juce::ModifierKeys;

using test::flags::leftButton;
using test::flags::rightButton;
using test::flags::shiftKey;
using test::flags::altKey;
// Taken from JUCE and not from the test flags, because it differs by platform: the command flag on
// a Mac, the Ctrl flag elsewhere.
constexpr int commandKey = Mods::commandModifier;

using test::GestureLog;
using test::setUpKnob;

// The default time is evaluated anew at each call, so events made without one carry the moment
// they were built. Wheel tests pass their own time because the stamp decides whether a move
// counts.
juce::MouseEvent makeEvent (RotarySlider& slider, juce::Point<float> position, int flags,
                            juce::Time time = juce::Time::getCurrentTime(), int clicks = 1)
{
    return test::makeMouseEvent (slider, position, flags, time, clicks);
}

/** Drives one press, drag path and release with hand-made events. The drag path is relative to
    the press point; each point is one drag event. */
struct Pointer
{
    RotarySlider& slider;
    // Carries over from one call to the next, so successive drags add up and the release happens
    // where the last drag ended.
    juce::Point<float> at { 30.0f, 30.0f };

    void press (int flags) { slider.mouseDown (makeEvent (slider, at, flags)); }

    void dragBy (float dx, float dy, int flags, int events = 1)
    {
        for (int i = 0; i < events; ++i)
        {
            // Moves before sending, so the last event lies at the full distance: 250 pixels in 10
            // events are ten steps of 25, the first already 25 away from the press.
            at += { dx / static_cast<float> (events), dy / static_cast<float> (events) };
            slider.mouseDrag (makeEvent (slider, at, flags));
        }
    }

    void release (int flags) { slider.mouseUp (makeEvent (slider, at, flags)); }
};

//==============================================================================
TEST (RotarySliderDrag, AClickWithoutMovementIsAnEmptyGesture)
{
    RotarySlider slider;
    setUpKnob (slider, 0.3);
    GestureLog log (slider);
    Pointer pointer { slider };

    pointer.press (leftButton);
    pointer.release (0);

    EXPECT_EQ (log.take(), "[]");
    EXPECT_DOUBLE_EQ (slider.getValue(), 0.3);
}

// Right and up both count as positive, so the travel is dx - dy divided by the extent. Left 100
// and down 25 give -125 / 250 = -0.5, which takes 1.0 to 0.5; equal movement right and down
// cancels out.
TEST (RotarySliderDrag, MovesByTheDragExtentPerPixel)
{
    const struct
    {
        const char* why;
        double start;
        float dx, dy;
        int flags;
        int extentPixels;
        // The most that one pixel may move the value while Shift is held; 0 sets no cap. At an
        // extent of 250 the fine rate is 1 / 2500 = 0.0004 per pixel. A cap of 0.0001 therefore
        // limits 250 pixels to 0.025, while a cap of 0.01 lies above the rate and leaves 0.1.
        double fineLimit;
        double expected;
    } rows[] = {
        { "right across the extent", 0.0, 250.0f, 0.0f, leftButton, 250, 0.0, 1.0 },
        { "up across the extent", 0.0, 0.0f, -250.0f, leftButton, 250, 0.0, 1.0 },
        { "left and down", 1.0, -100.0f, 25.0f, leftButton, 250, 0.0, 0.5 },
        { "diagonal right and down cancels", 0.5, 100.0f, 100.0f, leftButton, 250, 0.0, 0.5 },
        { "clamped at the end", 0.8, 250.0f, 0.0f, leftButton, 250, 0.0, 1.0 },
        { "a doubled extent", 0.0, 250.0f, 0.0f, leftButton, 500, 0.0, 0.5 },
        { "shift is ten times finer", 0.0, 250.0f, 0.0f, leftButton | shiftKey, 250, 0.0, 0.1 },
        { "shift within its cap", 0.0, 250.0f, 0.0f, leftButton | shiftKey, 250, 0.0001, 0.025 },
        { "a cap above the fine rate", 0.0, 250.0f, 0.0f, leftButton | shiftKey, 250, 0.01, 0.1 },
        { "the cap binds shift only", 0.0, 125.0f, 0.0f, leftButton, 250, 0.0001, 0.5 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RotarySlider slider;
        setUpKnob (slider, row.start);
        slider.setMouseDragSensitivity (row.extentPixels);
        slider.fineDragMaxPerPixel = row.fineLimit;
        Pointer pointer { slider };

        pointer.press (leftButton);
        // Ten events and not one, so that errors in adding up the steps would show in the final
        // value.
        pointer.dragBy (row.dx, row.dy, row.flags, 10);
        pointer.release (0);

        EXPECT_NEAR (slider.getValue(), row.expected, 1e-9);
    }
}

TEST (RotarySliderDrag, TheFineCapInForceAtThePressHoldsForTheWholeDrag)
{
    RotarySlider slider;
    setUpKnob (slider, 0.0);
    slider.fineDragMaxPerPixel = 0.0001;
    Pointer pointer { slider };

    pointer.press (leftButton);
    // Lifting the cap after the press must have no effect. With it, 100 pixels give 100 * 0.0001 =
    // 0.01; without it they would give 0.04.
    slider.fineDragMaxPerPixel = 0.0;
    pointer.dragBy (100.0f, 0.0f, leftButton | shiftKey, 4);

    EXPECT_NEAR (slider.getValue(), 0.01, 1e-9);
}

TEST (RotarySliderDrag, EachMovingStepIsReportedInsideOneBracket)
{
    RotarySlider slider;
    setUpKnob (slider, 0.0, 0.1);
    GestureLog log (slider);
    Pointer pointer { slider };

    pointer.press (leftButton);
    pointer.dragBy (25.0f, 0.0f, leftButton);    // 0.1
    pointer.dragBy (5.0f, 0.0f, leftButton);     // 0.12 snaps back to 0.1: nothing
    pointer.dragBy (20.0f, 0.0f, leftButton);    // 0.2
    pointer.release (0);

    EXPECT_EQ (log.take(), "[vv]");
    EXPECT_NEAR (slider.getValue(), 0.2, 1e-9);
}

// With an interval of 0.5 the 10 pixels reach only 0.04, which snaps back to 0. Whether such a
// step is still reported is up to the owner, for whom writing the same value matters when the
// selection is mixed.
TEST (RotarySliderDrag, AnUnchangedStepIsReportedOnlyWhenTheOwnerAcceptsIt)
{
    for (const bool accept : { false, true })
    {
        SCOPED_TRACE (accept);
        RotarySlider slider;
        setUpKnob (slider, 0.0, 0.5);
        slider.acceptUnchangedDrag = [accept] { return accept; };
        slider.mixed = true;
        GestureLog log (slider);
        Pointer pointer { slider };

        pointer.press (leftButton);
        pointer.dragBy (10.0f, 0.0f, leftButton);
        pointer.release (0);

        EXPECT_EQ (log.take(), accept ? "[v]" : "[]");
        EXPECT_EQ (slider.mixed, ! accept);   // an edit that writes nothing keeps the selection mixed
        EXPECT_DOUBLE_EQ (slider.getValue(), 0.0);
    }
}

TEST (RotarySliderDrag, AltSnapShowsTheSnappedPositionAndTheDragContinuesFromIt)
{
    RotarySlider slider;
    setUpKnob (slider, 0.0);
    // Receives the dragged position as a proportion and returns where to show it, or nothing to
    // leave the position as dragged. Quarters are used here, so 0.2 becomes round (0.8) / 4 =
    // 0.25.
    slider.dragSnap = [] (double proportion) -> std::optional<double>
    {
        if (proportion > 0.6)
            return std::nullopt;   // the owner snaps only the lower part
        return std::round (proportion * 4.0) / 4.0;
    };
    GestureLog log (slider);
    Pointer pointer { slider };

    pointer.press (leftButton);
    pointer.dragBy (50.0f, 0.0f, leftButton | altKey);   // 0.2 shows as 0.25
    // The snapped position is shown but not reported: the bracket has opened and no "v" follows,
    // although the value already reads 0.25.
    EXPECT_EQ (log.take(), "[");
    EXPECT_NEAR (slider.getValue(), 0.25, 1e-9);

    pointer.dragBy (25.0f, 0.0f, leftButton);         // from 0.25, not 0.3
    EXPECT_NEAR (slider.getValue(), 0.35, 1e-9);
    EXPECT_EQ (log.take(), "v");

    // From 0.35 another 75 pixels add 0.3. At 0.65 the snap function returns nothing, so the step
    // is handled and reported like an ordinary one in spite of Alt.
    pointer.dragBy (75.0f, 0.0f, leftButton | altKey);   // 0.65: the owner does not snap
    EXPECT_NEAR (slider.getValue(), 0.65, 1e-9);
    EXPECT_EQ (log.take(), "v");

    pointer.release (0);
    EXPECT_EQ (log.take(), "]");
}

TEST (RotarySliderDrag, AStepperNeverMovesAgainstTheDrag)
{
    // The owner rounds each reported value up to its next legal tenth, so the dragged position
    // trails the value; following the position would report values behind it.
    RotarySlider slider;
    setUpKnob (slider, 0.0);
    // One pixel is 1 / 256. The reports fall on the first pixel past each settled value: pixel 1
    // past 0, pixel 26 (0.1016) past 0.1, pixel 52 (0.2031) past 0.2 and pixel 77 (0.3008) past
    // 0.3. The drag ends at 100 / 256 = 0.39, short of the settled 0.4, so no fifth report comes.
    slider.setMouseDragSensitivity (256);   // whole pixels land on exact proportions
    slider.stepValue = [] (double value, int direction) { return value + 0.1 * direction; };
    double settled = 0.0;
    int reports = 0;
    slider.onValueChange = [&]
    {
        EXPECT_GT (slider.getValue(), settled) << "report " << reports;
        ++reports;
        // The small subtraction keeps a value that already sits on a tenth, apart from rounding
        // error, from being lifted to the next one. The value is written back without a
        // notification, since one would call this handler again.
        settled = std::ceil (slider.getValue() * 10.0 - 1e-9) / 10.0;
        slider.setValue (settled, juce::dontSendNotification);
    };
    Pointer pointer { slider };

    pointer.press (leftButton);
    pointer.dragBy (100.0f, 0.0f, leftButton, 100);
    pointer.release (0);

    EXPECT_EQ (reports, 4);   // past 0, 0.1, 0.2 and 0.3
    EXPECT_NEAR (slider.getValue(), 0.4, 1e-9);
}

TEST (RotarySliderDrag, AnOwnerMayDeleteTheControlInTheDragEndOfARealRelease)
{
    // The framework's release goes on working on the control after the drag end it sends; an
    // owner whose drag end rebuilds its row deletes the control there.
    juce::Component window;
    auto knob = std::make_unique<RotarySlider>();
    test::setUpKnob (*knob, 0.5);
    knob->setTopLeftPosition (50, 10);
    window.addAndMakeVisible (*knob);
    test::DesktopMouse mouse (window);

    // Declared outside the control, so the record survives the deletion in the drag end.
    std::string events;
    knob->onDragStart = [&events] { events += "["; };
    knob->onValueChange = [&events] { events += "v"; };
    knob->onDragEnd = [&events, &knob]
    {
        // Recorded before the reset, because deleting the knob also destroys this callback and its
        // captures; nothing captured may be used afterwards.
        events += "]";
        knob.reset();
    };

    // Worked out while the knob exists and kept as a plain point, so the release can still be sent
    // to the same place. Moving 20 right and 20 up changes the value once, which gives the single
    // "v".
    const auto centre = mouse.centreOf (*knob);
    mouse.pointAt (centre.toInt());
    mouse.send (centre, leftButton);
    mouse.send (centre.translated (20.0f, -20.0f), leftButton);
    mouse.send (centre.translated (20.0f, -20.0f), 0);
    test::pumpMessagesFor (20);

    EXPECT_EQ (knob, nullptr);
    EXPECT_EQ (events, "[v]");
}

TEST (RotarySliderDrag, ADisabledControlIgnoresTheDrag)
{
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    GestureLog log (slider);
    Pointer pointer { slider };

    slider.setEnabled (false);
    pointer.press (leftButton);
    pointer.dragBy (100.0f, 0.0f, leftButton);
    pointer.release (0);

    EXPECT_EQ (log.take(), "");
    EXPECT_DOUBLE_EQ (slider.getValue(), 0.5);
}

//==============================================================================
/** A control with a stepper over 0..100 in steps of 10 that the wheel follows. */
void setUpSteppedKnob (RotarySlider& slider, double value)
{
    slider.setRange (0.0, 100.0, 10.0);
    slider.setValue (value, juce::dontSendNotification);
    slider.setSize (60, 60);
    // Steps by the same 10 as the range's interval and holds the result within 0 to 100, so a
    // stepped value is one that the range accepts too.
    slider.stepValue = [] (double v, int direction) { return juce::jlimit (0.0, 100.0, v + 10.0 * direction); };
}

// The caller gives the time stamp, because a second move with the same stamp is ignored. Fields of
// the details not set here stay zero or false.
void wheel (RotarySlider& slider, float deltaY, juce::int64 timeMilliseconds, int flags = 0, bool reversed = false)
{
    juce::MouseWheelDetails details {};
    details.deltaY = deltaY;
    details.isReversed = reversed;
    slider.mouseWheelMove (makeEvent (slider, { 30.0f, 30.0f }, flags, juce::Time (timeMilliseconds)), details);
}

TEST (RotarySliderWheel, FollowsTheStepperAsOneEditPerMove)
{
    // A delta of 1 is 0.15 of the range, here 15: up from 50 gives 65, which snaps to 70, and down
    // gives 35, which snaps to 40. Deltas of 0.2 are worth 3 each; one alone moves nothing, two in
    // the same direction move one step. In the last row the second move finds the value at the end
    // already and reports nothing.
    const struct
    {
        const char* why;
        std::vector<float> deltas;
        bool reversed;
        double expected;
        const char* events;
    } rows[] = {
        { "one notch up: 0.15 of the range, snapped", { 1.0f }, false, 70.0, "[v]" },
        { "one notch down", { -1.0f }, false, 40.0, "[v]" },
        { "reversed wheel", { 1.0f }, true, 40.0, "[v]" },
        { "small moves add up", { 0.2f, 0.2f }, false, 60.0, "[v]" },
        { "a change of direction starts over", { 0.2f, -0.2f, -0.2f }, false, 40.0, "[v]" },
        { "clamped at the end", { 10.0f, 10.0f }, false, 100.0, "[v]" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RotarySlider slider;
        setUpSteppedKnob (slider, 50.0);
        GestureLog log (slider);

        // Counts up with each move, so that no two share a time stamp and every delta is taken.
        juce::int64 time = 1000;
        for (const auto delta : row.deltas)
            wheel (slider, delta, time++, 0, row.reversed);

        EXPECT_DOUBLE_EQ (slider.getValue(), row.expected);
        EXPECT_EQ (log.take(), row.events);
    }
}

TEST (RotarySliderWheel, ARepeatedTimeStampMovesOnce)
{
    RotarySlider slider;
    setUpSteppedKnob (slider, 50.0);

    wheel (slider, 1.0f, 1000);
    wheel (slider, 1.0f, 1000);
    EXPECT_DOUBLE_EQ (slider.getValue(), 70.0);

    // A new stamp counts again: 70 + 15 = 85, which snaps to 90.
    wheel (slider, 1.0f, 1001);
    EXPECT_DOUBLE_EQ (slider.getValue(), 90.0);
}

TEST (RotarySliderWheel, AValueChangedElsewhereDropsTheAccumulatedMovement)
{
    RotarySlider slider;
    setUpSteppedKnob (slider, 50.0);

    wheel (slider, 0.2f, 1000);   // 3 of the 10 needed
    // The 3 gathered so far must go. If they were kept, the next 3 would make 6 and move the value
    // on to 30.
    slider.setValue (20.0, juce::dontSendNotification);
    wheel (slider, 0.2f, 1001);   // starts over at 20
    EXPECT_DOUBLE_EQ (slider.getValue(), 20.0);
}

// The framework uses the same 0.15 per notch, and its edit arrives in a single bracket as well.
TEST (RotarySliderWheel, WithoutAStepperTheFrameworkHandlesTheWheel)
{
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    GestureLog log (slider);

    wheel (slider, 1.0f, 1000);

    EXPECT_NEAR (slider.getValue(), 0.65, 1e-9);
    EXPECT_EQ (log.take(), "[v]");
}

TEST (RotarySliderWheel, IgnoredWhileAButtonIsHeldOrTheControlIsDisabled)
{
    for (const bool disabled : { false, true })
    {
        SCOPED_TRACE (disabled);
        RotarySlider slider;
        setUpSteppedKnob (slider, 50.0);
        slider.setEnabled (! disabled);

        // Each pass has only one reason to ignore the wheel: the disabled control gets no button
        // flag, and the enabled one has the left button held.
        wheel (slider, 1.0f, 1000, disabled ? 0 : leftButton);
        EXPECT_DOUBLE_EQ (slider.getValue(), 50.0);
    }
}

//==============================================================================
TEST (RotarySliderKeys, ArrowsStepByTheIntervalOrTheStepperAsOneEdit)
{
    // Up and right step forwards, down and left backwards. The step comes from the stepper if
    // there is one, else from the interval, else it is 1 % of the range. An arrow with Shift or
    // Command returns false and changes nothing, which leaves the key to others.
    const struct
    {
        const char* why;
        double interval;
        bool withStepper;
        int key;
        int flags;
        bool handled;
        double expected;
    } rows[] = {
        { "no interval: 1 % up", 0.0, false, juce::KeyPress::upKey, 0, true, 0.51 },
        { "no interval: 1 % left", 0.0, false, juce::KeyPress::leftKey, 0, true, 0.49 },
        { "the interval right", 0.25, false, juce::KeyPress::rightKey, 0, true, 0.75 },
        { "the interval down", 0.25, false, juce::KeyPress::downKey, 0, true, 0.25 },
        { "the stepper up", 0.0, true, juce::KeyPress::upKey, 0, true, 0.8 },
        { "the stepper down", 0.0, true, juce::KeyPress::downKey, 0, true, 0.2 },
        { "shift leaves it to the framework", 0.0, false, juce::KeyPress::upKey, shiftKey, false, 0.5 },
        { "command leaves it to the framework", 0.0, true, juce::KeyPress::upKey, commandKey, false, 0.5 },
        { "another key", 0.0, false, 'a', 0, false, 0.5 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RotarySlider slider;
        setUpKnob (slider, 0.5, row.interval);
        if (row.withStepper)
            slider.stepValue = [] (double v, int direction) { return v + 0.3 * direction; };
        GestureLog log (slider);

        EXPECT_EQ (slider.keyPressed (juce::KeyPress (row.key, Mods (row.flags), 0)), row.handled);
        EXPECT_NEAR (slider.getValue(), row.expected, 1e-9);
        EXPECT_EQ (log.take(), row.handled ? "[v]" : "");
    }
}

TEST (RotarySliderKeys, AStepThatChangesNothingReportsNothing)
{
    RotarySlider slider;
    setUpKnob (slider, 1.0);
    GestureLog log (slider);

    // The key still counts as handled at the end of the range, so it is not passed on, but not
    // even an empty bracket is sent.
    EXPECT_TRUE (slider.keyPressed (juce::KeyPress (juce::KeyPress::upKey)));
    EXPECT_EQ (log.take(), "");
}

//==============================================================================
/** A control on the desktop, so that keyboard focus really moves. */
struct OnDesktop
{
    // Keeps only a reference, so declare it after the component it shows: it is then destroyed
    // first and takes the component off the desktop while that still exists.
    explicit OnDesktop (juce::Component& c) : component (c)
    {
        component.setVisible (true);
        component.addToDesktop (0);
    }

    ~OnDesktop() { component.removeFromDesktop(); }

    juce::Component& component;
};

/** Gives `c` keyboard focus once its window can take it (the display maps windows later). */
bool focus (juce::Component& c)
{
    // Asks for focus again on each poll, since a request made before the window is mapped can be
    // lost. Passing false to hasKeyboardFocus means that focus in a child does not count.
    return test::pumpMessagesUntil ([&c]
    {
        c.grabKeyboardFocus();
        return c.hasKeyboardFocus (false);
    });
}

// The entry is a child text editor of the slider. It is null until one has been created, and a
// closed entry is still found but hidden, so tests look at isVisible as well. The slider keeps
// ownership.
juce::TextEditor* findEntry (RotarySlider& slider)
{
    for (auto* child : slider.getChildren())
        if (auto* editor = dynamic_cast<juce::TextEditor*> (child))
            return editor;
    return nullptr;
}

TEST (RotarySliderEntry, ReturnOpensTheEntryWithTheValueTextSelected)
{
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    slider.setComponentID ("inspector-velocity");
    slider.textFromValueFunction = [] (double v) { return juce::String (juce::roundToInt (v * 100.0)); };
    const OnDesktop shown (slider);
    ASSERT_TRUE (focus (slider));

    EXPECT_TRUE (slider.keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));

    auto* entry = findEntry (slider);
    ASSERT_NE (entry, nullptr);
    EXPECT_TRUE (entry->isVisible());
    EXPECT_TRUE (entry->hasKeyboardFocus (false));
    EXPECT_EQ (entry->getText(), "50");
    EXPECT_EQ (entry->getHighlightedText(), "50");
    // The entry's id is the control's own with "-entry" added, so the id is set before the entry
    // opens.
    EXPECT_EQ (entry->getComponentID(), "inspector-velocity-entry");
    EXPECT_EQ (entry->getBounds(), juce::Rectangle<int> (0, 44, 60, 16));   // the text strip
}

TEST (RotarySliderEntry, TypedTextIsAppliedOnlyWhenItChangedAndParses)
{
    // Typed text leads to an edit only if it differs from what the entry showed and can be parsed.
    // A decimal comma is accepted. On a mixed selection the entry opens empty, so typing "0.5"
    // counts as a change and is written although the value is already 0.5.
    const struct
    {
        const char* why;
        const char* typed;
        bool mixed;
        const char* events;
        double expected;
    } rows[] = {
        { "a new value", "0,25", false, "[v]", 0.25 },
        { "out of range is clamped by the range", "7", false, "[v]", 1.0 },
        { "the shown text again", "0.5", false, "", 0.5 },
        { "text that does not parse", "abc", false, "", 0.5 },
        { "an empty entry", "", false, "", 0.5 },
        { "the same value on a mixed selection", "0.5", true, "[v]", 0.5 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RotarySlider slider;
        setUpKnob (slider, 0.5);
        slider.mixed = row.mixed;
        GestureLog log (slider);

        slider.showValueEntry();
        findEntry (slider)->setText (row.typed, false);
        // True applies the text and false would discard it. Either way the entry is closed.
        slider.finishValueEntry (true);

        EXPECT_EQ (log.take(), row.events);
        EXPECT_DOUBLE_EQ (slider.getValue(), row.expected);
        EXPECT_FALSE (findEntry (slider)->isVisible());
    }
}

TEST (RotarySliderEntry, UsesTheOwnersParser)
{
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    // An owner's parser can refuse in two ways, with no value or with NaN. The texts are
    // arbitrary: "HALF" and "NAN" pick fixed answers and anything else reads as 0.1, which proves
    // that the built-in parsing is not used.
    slider.valueParser = [] (const juce::String& text) -> std::optional<double>
    {
        if (text == "HALF")
            return 0.5;
        if (text == "NAN")
            return std::nan ("");
        return 0.1;
    };

    slider.showValueEntry();
    findEntry (slider)->setText ("NAN", false);
    slider.finishValueEntry (true);
    EXPECT_DOUBLE_EQ (slider.getValue(), 0.5);

    slider.showValueEntry();
    findEntry (slider)->setText ("anything", false);
    slider.finishValueEntry (true);
    EXPECT_DOUBLE_EQ (slider.getValue(), 0.1);

    // The framework's own text-to-value goes through the same parser and keeps the value on a refusal.
    EXPECT_DOUBLE_EQ (slider.getValueFromText ("HALF"), 0.5);
    // By now the value is 0.1 from the step before, so a refusal has to return that and not NaN.
    EXPECT_DOUBLE_EQ (slider.getValueFromText ("NAN"), slider.getValue());
}

TEST (RotarySliderEntry, EscapeKeepsTheValueAndClickingElsewhereApplies)
{
    // A shared parent holds the slider and a second editor, so focus has somewhere to go within
    // the same window.
    juce::Component parent;
    parent.setSize (200, 100);
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    juce::TextEditor elsewhere;
    elsewhere.setBounds (100, 0, 80, 20);
    parent.addAndMakeVisible (slider);
    parent.addAndMakeVisible (elsewhere);
    const OnDesktop shown (parent);
    ASSERT_TRUE (focus (slider));
    GestureLog log (slider);

    slider.showValueEntry();
    auto* entry = findEntry (slider);
    entry->setText ("0.75", false);
    EXPECT_TRUE (entry->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    ASSERT_TRUE (test::pumpMessagesUntil ([entry] { return ! entry->isVisible(); }));
    test::pumpMessagesFor (50);   // the focus loss of the hidden entry must not apply anything
    EXPECT_EQ (log.take(), "");
    EXPECT_DOUBLE_EQ (slider.getValue(), 0.5);

    slider.showValueEntry();
    // Uses the pointer from the first opening, which relies on the slider reusing its editor and
    // not making a new one each time.
    entry->setText ("0.75", false);
    elsewhere.grabKeyboardFocus();
    ASSERT_TRUE (test::pumpMessagesUntil ([entry] { return ! entry->isVisible(); }));
    test::pumpMessagesFor (50);
    EXPECT_EQ (log.take(), "[v]");
    EXPECT_DOUBLE_EQ (slider.getValue(), 0.75);
}

TEST (RotarySliderEntry, ReturnInTheEntryAppliesOnce)
{
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    const OnDesktop shown (slider);
    ASSERT_TRUE (focus (slider));
    GestureLog log (slider);

    slider.showValueEntry();
    auto* entry = findEntry (slider);
    entry->setText ("0.2", false);
    // Return applies the text and hides the entry, and hiding it makes it lose focus, which on its
    // own would also apply. Pumping on after the entry is gone gives a second edit time to appear;
    // only one bracket may be logged.
    EXPECT_TRUE (entry->keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
    ASSERT_TRUE (test::pumpMessagesUntil ([entry] { return ! entry->isVisible(); }));
    test::pumpMessagesFor (50);

    EXPECT_EQ (log.take(), "[v]");
    EXPECT_DOUBLE_EQ (slider.getValue(), 0.2);
    // Focus returns to the control, so the arrow keys work again straight after typing.
    EXPECT_TRUE (slider.hasKeyboardFocus (false));
}

TEST (RotarySliderEntry, CommandClickOpensTheEntryAndANewPressAppliesIt)
{
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    slider.compact = true;
    GestureLog log (slider);
    Pointer pointer { slider };

    pointer.press (leftButton | commandKey);
    pointer.dragBy (50.0f, 0.0f, leftButton | commandKey);
    pointer.release (commandKey);
    EXPECT_EQ (log.take(), "");   // the press belongs to the entry, not to a drag

    auto* entry = findEntry (slider);
    ASSERT_NE (entry, nullptr);
    EXPECT_TRUE (entry->isVisible());
    EXPECT_EQ (entry->getBounds(), slider.getLocalBounds());   // compact: over the whole box
    EXPECT_FLOAT_EQ (entry->getFont().getHeight(), 12.0f);

    entry->setText ("0.9", false);
    pointer.press (leftButton);
    // The new press first applies the open entry as a complete edit and only then opens its own
    // drag, hence a closed bracket followed by an open one. Starting the drag first would nest the
    // two edits.
    EXPECT_EQ (log.take(), "[v][");
    pointer.release (0);
    EXPECT_DOUBLE_EQ (slider.getValue(), 0.9);
}

TEST (RotarySliderEntry, AMixedControlOpensAnEmptyEntryHintingMulti)
{
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    slider.mixed = true;

    slider.showValueEntry();

    auto* entry = findEntry (slider);
    EXPECT_EQ (entry->getText(), "");
    EXPECT_EQ (entry->getTextToShowWhenEmpty(), "MULTI");
    EXPECT_FLOAT_EQ (entry->getFont().getHeight(), 11.0f);
}

TEST (RotarySliderEntry, ADisabledControlOpensNoEntry)
{
    juce::Component parent;
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    parent.addAndMakeVisible (slider);
    // Disabled through the parent: the slider's own flag is still set, so a check of that flag
    // alone would miss it.
    parent.setEnabled (false);

    slider.showValueEntry();
    // Either outcome will do: no entry was ever created, or one exists and is hidden.
    EXPECT_TRUE (findEntry (slider) == nullptr || ! findEntry (slider)->isVisible());
}

//==============================================================================
TEST (RotarySliderReset, DoubleClickAndAltRightClickCallTheResetAction)
{
    const struct
    {
        const char* why;
        int flags;
        bool doubleClick;
        int resets;
    } rows[] = {
        { "plain double-click", leftButton, true, 1 },
        { "Alt + right click", rightButton | altKey, false, 1 },
        { "double-click with Shift", leftButton | shiftKey, true, 0 },
        { "right click with Alt and Shift", rightButton | altKey | shiftKey, false, 0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RotarySlider slider;
        setUpKnob (slider, 0.5);
        // Gives the framework a return value of 0 to jump to. The value staying at 0.5 shows that
        // its own double-click reset did not run in any row, including the one with Shift where
        // the reset action is not called either.
        slider.setDoubleClickReturnValue (true, 0.0);
        int resets = 0;
        slider.resetAction = [&resets] { ++resets; };

        if (row.doubleClick)
            slider.mouseDoubleClick (makeEvent (slider, { 30.0f, 30.0f }, row.flags, {}, 2));
        else
            slider.mouseDown (makeEvent (slider, { 30.0f, 30.0f }, row.flags));

        EXPECT_EQ (resets, row.resets);
        EXPECT_DOUBLE_EQ (slider.getValue(), 0.5);
    }
}

TEST (RotarySliderReset, AltRightClickIsAHandledPressWithoutAResetAction)
{
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    GestureLog log (slider);
    Pointer pointer { slider };

    // The press is taken even though there is nothing to reset. Otherwise the drag that follows
    // would start an ordinary gesture and change the value.
    pointer.press (rightButton | altKey);
    pointer.dragBy (100.0f, 0.0f, rightButton | altKey);
    pointer.release (0);

    EXPECT_EQ (log.take(), "");
    EXPECT_DOUBLE_EQ (slider.getValue(), 0.5);
}

TEST (RotarySliderReset, WithoutAResetActionDoubleClickReturnsToTheFrameworkValue)
{
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    slider.setDoubleClickReturnValue (true, 0.25);
    GestureLog log (slider);

    slider.mouseDoubleClick (makeEvent (slider, { 30.0f, 30.0f }, leftButton, {}, 2));

    EXPECT_DOUBLE_EQ (slider.getValue(), 0.25);
    EXPECT_EQ (log.take(), "[v]");
}

// The framework sends a bracket round its reset even if the value stays the same, which gives the
// empty "[]". A mixed selection needs the value written all the same, so the control adds "[v]"
// itself. When the value really changes, the framework's edit is enough and a second one would
// write twice.
TEST (RotarySliderReset, DoubleClickOnAMixedControlWritesEvenAnUnchangedValue)
{
    const struct
    {
        const char* why;
        double returnValue;
        const char* events;
    } rows[] = {
        { "unchanged: reported once more", 0.5, "[][v]" },
        { "changed: the framework's edit only", 0.25, "[v]" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RotarySlider slider;
        setUpKnob (slider, 0.5);
        slider.setDoubleClickReturnValue (true, row.returnValue);
        slider.mixed = true;
        GestureLog log (slider);

        slider.mouseDoubleClick (makeEvent (slider, { 30.0f, 30.0f }, leftButton, {}, 2));

        EXPECT_EQ (log.take(), row.events);
        EXPECT_FALSE (slider.mixed);
    }
}

//==============================================================================
TEST (RotarySliderGesture, EveryOneShotEditIsExactlyOneBracket)
{
    const struct
    {
        const char* why;
        // Each edit must move the value away from 0.5, or the check after it fails; a new row
        // needs a target other than that.
        std::function<void (RotarySlider&)> edit;
    } rows[] = {
        { "arrow key", [] (RotarySlider& s) { s.keyPressed (juce::KeyPress (juce::KeyPress::upKey)); } },
        { "stepper wheel",
          [] (RotarySlider& s)
          {
              // Set inside the edit, so the next wheel row runs on a slider without a stepper and
              // takes the framework's path.
              s.stepValue = [] (double v, int d) { return v + 0.1 * d; };
              wheel (s, 1.0f, 5000);
          } },
        { "framework wheel", [] (RotarySlider& s) { wheel (s, 1.0f, 5000); } },
        { "typed entry",
          [] (RotarySlider& s)
          {
              s.showValueEntry();
              findEntry (s)->setText ("0.7", false);
              s.finishValueEntry (true);
          } },
        { "applied value", [] (RotarySlider& s) { s.applyValueInGesture (0.9); } },
        { "framework double-click",
          [] (RotarySlider& s)
          {
              s.setDoubleClickReturnValue (true, 0.0);
              s.mouseDoubleClick (makeEvent (s, { 30.0f, 30.0f }, leftButton, {}, 2));
          } },
        { "accessible value",
          [] (RotarySlider& s) { s.createAccessibilityHandler()->getValueInterface()->setValue (0.2); } },
        { "accessible text",
          [] (RotarySlider& s) { s.createAccessibilityHandler()->getValueInterface()->setValueAsString ("0.3"); } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RotarySlider slider;
        setUpKnob (slider, 0.5);
        GestureLog log (slider);

        row.edit (slider);

        EXPECT_EQ (log.take(), "[v]");
        EXPECT_FALSE (juce::approximatelyEqual (slider.getValue(), 0.5));
    }
}

TEST (RotarySliderGesture, AnAppliedValueIsSnappedAndAnUnchangedOneReportsNothingUnlessMixed)
{
    RotarySlider slider;
    setUpKnob (slider, 0.5, 0.25);
    GestureLog log (slider);

    // Snapping comes before the comparison: 0.55 becomes 0.5 on the 0.25 grid, which is the
    // present value, so nothing is sent. 0.7 becomes 0.75 and is reported.
    slider.applyValueInGesture (0.55);
    EXPECT_EQ (log.take(), "");

    slider.applyValueInGesture (0.7);
    EXPECT_EQ (log.take(), "[v]");
    EXPECT_DOUBLE_EQ (slider.getValue(), 0.75);

    slider.mixed = true;
    slider.applyValueInGesture (0.75);
    EXPECT_EQ (log.take(), "[v]");
    EXPECT_FALSE (slider.mixed);
}

//==============================================================================
TEST (RotarySliderAccessibility, ExposesASliderWithTheSetValue)
{
    RotarySlider slider;
    setUpKnob (slider, 0.5, 0.1);
    slider.setTooltip ("Track volume");
    slider.textFromValueFunction = [] (double v) { return juce::String (v, 1) + " dB"; };
    // Modulated and mixed on purpose: assistive technology must still be given the set value 0.5
    // and its text, not 0.8 or the mixed text.
    slider.modulatedValue = 0.8;
    slider.mixed = true;

    // Built directly: the framework hands out a handler only for a control in a window.
    const auto handler = slider.createAccessibilityHandler();
    ASSERT_NE (handler, nullptr);
    EXPECT_EQ (handler->getRole(), juce::AccessibilityRole::slider);
    EXPECT_EQ (handler->getHelp(), "Track volume");

    auto* value = handler->getValueInterface();
    ASSERT_NE (value, nullptr);
    EXPECT_FALSE (value->isReadOnly());
    EXPECT_DOUBLE_EQ (value->getCurrentValue(), 0.5);
    EXPECT_EQ (value->getCurrentValueAsString(), "0.5 dB");
    const auto range = value->getRange();
    EXPECT_DOUBLE_EQ (range.getMinimumValue(), 0.0);
    EXPECT_DOUBLE_EQ (range.getMaximumValue(), 1.0);
    EXPECT_DOUBLE_EQ (range.getInterval(), 0.1);
}

TEST (RotarySliderAccessibility, OneStepFollowsTheStepperAndOtherValuesAreTakenAsGiven)
{
    // Assistive technology asks for a step by setting the value one interval away. Without an
    // interval that is 1 % of the range, so 0.51 and 0.49 count as steps and the stepper turns
    // them into 0.8 and 0.2. Any other value, such as 0.6, is taken directly.
    const struct
    {
        const char* why;
        double requested;
        double expected;
    } rows[] = {
        { "one step up", 0.51, 0.8 },
        { "one step down", 0.49, 0.2 },
        { "any other value", 0.6, 0.6 },
        { "text that does not parse", -1.0, 0.5 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RotarySlider slider;
        setUpKnob (slider, 0.5);
        slider.stepValue = [] (double v, int direction) { return v + 0.3 * direction; };
        const auto handler = slider.createAccessibilityHandler();
        auto* value = handler->getValueInterface();

        // A negative request lies outside the range 0 to 1 and marks the row that sends unparsable
        // text.
        if (row.requested < 0.0)
            value->setValueAsString ("loud");
        else
            value->setValue (row.requested);

        EXPECT_NEAR (slider.getValue(), row.expected, 1e-9);
    }
}

//==============================================================================
TEST (RotarySliderDisplay, ShowsMultiOrTheModulatedValue)
{
    // Mixed outranks the modulated value. A knob shows the modulated value in place of its own,
    // while a compact box shows both. The box compares the texts and not the numbers: 0.501 also
    // reads "50", so it is shown once.
    const struct
    {
        const char* why;
        bool compact;
        std::optional<double> modulated;
        bool mixed;
        const char* expected;
    } rows[] = {
        { "plain", false, std::nullopt, false, "50" },
        { "mixed", true, 0.9, true, "MULTI" },
        { "knob shows the modulated value", false, 0.9, false, "90" },
        { "box shows both when they differ", true, 0.9, false, "50 > 90" },
        { "box shows one when they read the same", true, 0.501, false, "50" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RotarySlider slider;
        setUpKnob (slider, 0.5);
        slider.textFromValueFunction = [] (double v) { return juce::String (juce::roundToInt (v * 100.0)); };
        slider.compact = row.compact;
        slider.modulatedValue = row.modulated;
        slider.mixed = row.mixed;

        EXPECT_EQ (slider.getDisplayText(), row.expected);
    }
}

/** Paints the control alone on a black image. */
juce::Image paintControl (RotarySlider& slider)
{
    juce::Image image (juce::Image::ARGB, slider.getWidth(), slider.getHeight(), true);
    juce::Graphics g (image);
    // Filling with opaque black first gives unpainted pixels an exact colour that the tests can
    // compare with.
    g.fillAll (juce::Colours::black);
    slider.paintEntireComponent (g, false);
    return image;
}

/** Whether the knob's arc is painted in red at `degrees` (0 at twelve o'clock, clockwise) on a
    60 x 76 knob: knob area 60 x 60, so the arc's centre is (30, 30) and its radius 26. */
bool redArcAt (const juce::Image& image, double degrees)
{
    const auto radians = juce::degreesToRadians (degrees);
    // The image's y axis points down, so the cosine is subtracted. At 20 degrees this samples x =
    // 30 + 8.9 and y = 30 - 24.4, which is pixel (38, 5).
    const auto pixel = image.getPixelAt (static_cast<int> (30.0 + 26.0 * std::sin (radians)),
                                         static_cast<int> (30.0 - 26.0 * std::cos (radians)));
    // Limits and not an exact colour, because the arc's edges are blended. Grey has equal red and
    // green, so a grey pixel can't pass both tests.
    return pixel.getRed() > 0x80 && pixel.getGreen() < 0x60;
}

TEST (RotarySliderPainting, TheValueArcRunsFromItsOriginToTheShownValue)
{
    const struct
    {
        const char* why;
        double start, value;
        bool bipolar;
        std::optional<double> modulated;
        // The angles lie well to either side of where an arc should start or stop, so rounded ends
        // and blending do not decide the result. A unipolar arc begins at the lower left and
        // reaches twelve o'clock at half the range; a bipolar one begins at twelve o'clock and
        // grows to either side.
        std::vector<std::pair<double, bool>> arcAt;   // degrees, red there
    } rows[] = {
        { "unipolar from the start", 0.0, 0.5, false, std::nullopt,
          { { 240.0, true }, { 350.0, true }, { 30.0, false }, { 120.0, false } } },
        { "unipolar follows the modulated value", 0.0, 0.5, false, 0.0,
          { { 240.0, false }, { 350.0, false } } },
        { "bipolar at the centre draws nothing", -1.0, 0.0, true, std::nullopt,
          { { 240.0, false }, { 350.0, false }, { 10.0, false }, { 120.0, false } } },
        { "bipolar above the centre", -1.0, 0.5, true, std::nullopt,
          { { 240.0, false }, { 20.0, true }, { 60.0, true }, { 120.0, false } } },
        { "bipolar below the centre", -1.0, -1.0, true, std::nullopt,
          { { 240.0, true }, { 340.0, true }, { 20.0, false } } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RotarySlider slider;
        slider.setRange (row.start, 1.0, 0.0);
        slider.setValue (row.value, juce::dontSendNotification);
        // redArcAt and the fixed pixels below depend on this size; change them together.
        slider.setSize (60, 76);
        slider.bipolar = row.bipolar;
        slider.modulatedValue = row.modulated;
        slider.arcColour = juce::Colour (0xffff0000);

        const auto image = paintControl (slider);
        for (const auto& [degrees, red] : row.arcAt)
            EXPECT_EQ (redArcAt (image, degrees), red) << degrees << " degrees";

        EXPECT_EQ (image.getPixelAt (30, 30), juce::Colour (0xff1c1c1c));   // the disc
        // Pixel (30, 56) is 26 below the centre, on the arc's radius at 180 degrees, where the arc
        // is left open.
        EXPECT_EQ (image.getPixelAt (30, 56), juce::Colours::black);        // the gap at the bottom
    }
}

TEST (RotarySliderPainting, TheCompactBoxShowsItsSurfaceAndFocus)
{
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    slider.setSize (80, 24);
    slider.compact = true;
    // Mixed with an empty mixed text leaves the box without a label, which would otherwise cover
    // the pixel sampled at the centre.
    slider.mixedText = {};
    slider.mixed = true;   // no text over the sampled pixels

    auto image = paintControl (slider);
    EXPECT_EQ (image.getPixelAt (40, 12), juce::Colour (0xff1c1c1c));
    // Taken before the box has focus, as the counterpart to the check further down: the edge pixel
    // must change with focus while the centre keeps its colour.
    EXPECT_NE (image.getPixelAt (0, 12), juce::Colour (0xfff2f2f2));

    const OnDesktop shown (slider);
    ASSERT_TRUE (focus (slider));
    image = paintControl (slider);
    EXPECT_EQ (image.getPixelAt (0, 12), juce::Colour (0xfff2f2f2));   // the focus outline
    EXPECT_EQ (image.getPixelAt (40, 12), juce::Colour (0xff1c1c1c));
}

TEST (RotarySliderPainting, FontsComeFromTheProgramsLookAndFeel)
{
    LookAndFeel lookAndFeel;
    RotarySlider slider;
    setUpKnob (slider, 0.5);
    slider.setLookAndFeel (&lookAndFeel);

    slider.showValueEntry();
    const auto entryFont = findEntry (slider)->getFont();
    // The entry of a knob uses height 11, so the expected font is asked for at that height and
    // only the typeface name and the height are compared.
    const auto expected = lookAndFeel.makeExactFont (11.0f, 0.0f);
    EXPECT_EQ (entryFont.getTypefaceName(), expected.getTypefaceName());
    EXPECT_FLOAT_EQ (entryFont.getHeight(), 11.0f);

    // Closes the entry without applying it, then detaches the look and feel before it can be
    // destroyed.
    slider.finishValueEntry (false);
    slider.setLookAndFeel (nullptr);
}
} // namespace
} // namespace quenova
