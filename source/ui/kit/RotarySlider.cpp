/*
 * Turns mouse, wheel, keyboard, typed and assistive input into edits of one slider value, and
 * draws that value as a knob with an arc or as a compact text box. A press is first sorted into a
 * reset, a menu, a typed entry or a drag; a drag then adds up pixel movement as a proportion of
 * the range. Wheel steps, key steps, typed text and assistive changes meet in
 * applyValueInGesture(), which snaps the value and brackets the write with drag start and drag
 * end. A mixed state, shared by input and painting, stands for several differing values until an
 * edit replaces them.
 */
#include "ui/kit/RotarySlider.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/UiHelpers.h"

#include <cmath>
#include <utility>

/*  Implementation notes

    The framework slider still runs every ordinary press and release, so that its drag-start and
    drag-end callbacks bracket the edit and its own bookkeeping (the dragged thumb, the mouse
    source) stays right. Its press also runs one drag step of its own; freezeFrameworkDrag makes
    snapValue hand back the current value during that step, so the press itself never moves the
    value. Every later drag step is this control's own: the framework's mouseDrag is never called.

    Owners may delete the control from inside its callbacks (a refresh that rebuilds a view), so
    the paths that call out and then touch members again check a safe pointer first. The
    framework's release is the exception: it sends the drag end and then goes on working on the
    control, so mouseUp() holds the owner's drag end back until the framework's release is over.
*/

namespace quenova
{
namespace
{
    constexpr float arcStartRadians = 3.926991f;   // 225 degrees: 0 at twelve o'clock, clockwise
    constexpr float arcSweepRadians = 4.712389f;   // 270 degrees
    constexpr float arcStrokePixels = 2.0f;
    constexpr float knobTextStripPixels = 16.0f;
    constexpr float knobTextHeight = 11.0f;
    constexpr float compactTextHeight = 12.0f;
    // One whole unit of wheel movement covers 15 percent of the control's length, so a delta of
    // 0.2 adds 0.03 to the proportion.
    constexpr double wheelProportionPerUnit = 0.15;

    const juce::Colour trackArcColour { 0xff242424 };
    const juce::Colour surfaceColour { 0xff1c1c1c };
    const juce::Colour hoveredSurfaceColour { 0xff2a2a2a };
    const juce::Colour pressedSurfaceColour { 0xff383838 };
    const juce::Colour labelColour { 0xfff2f2f2 };
    const juce::Colour disabledTextColour { 0x73a0a0a0 };
    const juce::Colour dimTextColour { 0xffa0a0a0 };
    const juce::Colour accentColour { 0xffc39cff };

    // Masks out any other bits in the raw flags, so a plain == means exactly these buttons and
    // keys: right button with Alt matches, but the same press with Shift added does not.
    constexpr int buttonAndKeyFlags = juce::ModifierKeys::allKeyboardModifiers
                                      | juce::ModifierKeys::allMouseButtonModifiers;

    // Equal up to double rounding only, so a value that went through a proportion and back does
    // not count as a change merely because of its last bits.
    bool sameValue (double a, double b)
    {
        return juce::approximatelyEqual (a, b);
    }

    /** Buttons and modifier keys of an event, for exact comparisons. */
    int pressedFlags (const juce::MouseEvent& e)
    {
        return e.mods.getRawFlags() & buttonAndKeyFlags;
    }

    // Expects a proportion from 0 to 1. 0 gives 225 degrees, 0.5 gives 360 degrees, which is
    // twelve o'clock, and 1 gives 495 degrees, the lower right end of the arc.
    float arcAngle (double proportion)
    {
        return arcStartRadians + static_cast<float> (proportion) * arcSweepRadians;
    }
} // namespace

//==============================================================================
class RotarySlider::AccessibilityValue : public juce::AccessibilityValueInterface
{
public:
    explicit AccessibilityValue (RotarySlider& controlToWrap) : control (controlToWrap) {}

    bool isReadOnly() const override { return false; }
    double getCurrentValue() const override { return control.getValue(); }
    juce::String getCurrentValueAsString() const override { return control.getTextFromValue (control.getValue()); }

    void setValue (double newValue) override
    {
        // A NaN or infinity must stop here, because the comparisons and the snapping further on
        // assume a finite number.
        if (! std::isfinite (newValue))
            return;

        // The step is the same one that getRange() announces, which is how a single increment can
        // be recognised. With value 2 and step 1, a request for 3 becomes stepValue (2, 1),
        // whatever that returns, while a request for 5 is taken as a direct value. The tolerance
        // is a millionth of a step.
        const auto value = control.getValue();
        const auto step = control.getAccessibilityStepSize();

        // An assistive increment or decrement arrives as value +- one step: follow the stepper.
        if (control.stepValue && ! sameValue (newValue, value)
            && std::abs (std::abs (newValue - value) - step) <= step * 0.000001)
            newValue = control.stepValue (value, newValue > value ? 1 : -1);

        control.applyValueInGesture (newValue);
    }

    void setValueAsString (const juce::String& text) override
    {
        // Text that does not parse leaves the value alone and starts no edit.
        if (const auto parsed = control.parseTypedValue (text))
            control.applyValueInGesture (*parsed);
    }

    AccessibleValueRange getRange() const override
    {
        return { { control.getMinimum(), control.getMaximum() }, control.getAccessibilityStepSize() };
    }

private:
    RotarySlider& control;
};

//==============================================================================
RotarySlider::RotarySlider()
{
    // Drag direction, modifiers and text are handled in this class, so the framework's text box is
    // off and held keys cannot switch it into velocity mode. A click does not take keyboard focus;
    // the control gets it by keyboard navigation or when asked for in code.
    setSliderStyle (RotaryHorizontalVerticalDrag);
    setTextBoxStyle (NoTextBox, false, 0, 0);
    setWantsKeyboardFocus (true);
    setMouseClickGrabsKeyboardFocus (false);
    setVelocityModeParameters (1.0, 1, 0.0, false, juce::ModifierKeys::ctrlAltCommandModifiers);

    valueFromTextFunction = [this] (const juce::String& text)
    {
        // The framework expects a number in every case, so unreadable text answers with the
        // current value, which amounts to no change.
        return parseTypedValue (text).value_or (getValue());
    };
}

RotarySlider::~RotarySlider()
{
    // Deleted by a callback of the framework's release, which still works on the control after it.
    jassert (! frameworkReleaseRunning);
}

// Afterwards the control still responds to input and moves its value, but no longer calls into its
// owner through these functions. The code that uses them here tests for an empty function first,
// and a new owner callback belongs in this list too. Slider listeners are not touched.
void RotarySlider::detachOwnerCallbacks() noexcept
{
    onDragStart = nullptr;
    onValueChange = nullptr;
    onDragEnd = nullptr;
    resetAction = nullptr;
    dragSnap = nullptr;
    acceptUnchangedDrag = nullptr;
    stepValue = nullptr;
    randomizeAction = nullptr;
    addModulatorAction = nullptr;
    clearModulationAction = nullptr;
}

//==============================================================================
juce::String RotarySlider::getDisplayText()
{
    // Mixed wins over modulation, since no single number would be true for all the values it
    // stands for.
    if (mixed)
        return mixedText;

    const auto shownText = getTextFromValue (modulatedValue.value_or (getValue()));

    // The compact box has no arc to show modulation, so it writes both numbers, for example "50 >
    // 62". When both format to the same text, one is enough.
    if (compact && modulatedValue.has_value())
    {
        const auto setText = getTextFromValue (getValue());
        if (setText != shownText)
            return setText + " > " + shownText;
    }

    return shownText;
}

// Snaps first and compares afterwards, so a request that rounds to the current value causes no
// empty edit. While mixed, even an unchanged value goes through, because the values behind it may
// differ from the one held here.
void RotarySlider::applyValueInGesture (double value)
{
    value = snapToLegalValue (value);

    if (sameValue (value, getValue()) && ! mixed)
        return;

    // Sends drag start now and drag end when the scope closes, so the owner sees the write as one
    // complete edit, just like a mouse drag.
    const ScopedDragNotification gesture (*this);

    // Cleared before the write, so an owner that reads the control from its change callback
    // already finds a single value.
    if (mixed)
    {
        mixed = false;
        repaint();
    }

    writeValueNotifying (value);
}

double RotarySlider::snapValue (double attemptedValue, DragMode)
{
    return freezeFrameworkDrag ? getValue() : attemptedValue;
}

//==============================================================================
void RotarySlider::mouseDown (const juce::MouseEvent& e)
{
    // True marks a press the framework never received; mouseDrag() and mouseUp() then ignore the
    // rest of that press. It is reset here so that an earlier press cannot silence this one.
    pressHandled = false;

    if (entryActive)
    {
        // Text still being typed is applied before the new press does anything, so a drag starts
        // from the typed value. Applying it calls the owner, which may delete the control.
        const SafePointer<RotarySlider> alive (this);
        finishValueEntry (true);
        if (alive == nullptr)
            return;
    }

    const auto pressed = pressedFlags (e);

    if (pressed == (juce::ModifierKeys::rightButtonModifier | juce::ModifierKeys::altModifier))
    {
        pressHandled = true;
        if (resetAction)
            resetAction();
        return;
    }

    // When no parameter menu is shown, a right press falls through and is treated like an ordinary
    // one.
    if (pressed == juce::ModifierKeys::rightButtonModifier && showParameterMenu())
        return;

    if (pressed == (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::commandModifier))
    {
        pressHandled = true;
        showValueEntry();
        return;
    }

    startFrameworkPress (e);
}

void RotarySlider::startFrameworkPress (const juce::MouseEvent& e)
{
    const SafePointer<RotarySlider> alive (this);

    // Must be set before the framework's press and cleared after it; left on, it would pin the
    // value for the drag that follows.
    freezeFrameworkDrag = true;
    Slider::mouseDown (e);   // calls drag-start for an enabled control with a range
    if (alive == nullptr)
        return;
    freezeFrameworkDrag = false;

    // The drag state is read only after the framework's press, because the owner's drag start may
    // already have changed the value. The fine drag limit is copied, so changing it in mid-drag
    // has no effect until the next press.
    wheelAccumulator = 0.0;
    lastDragPosition = e.position;
    dragProportion = proportionOfValue (getValue());
    snappedProportion = dragProportion;
    snapActive = false;
    pressFineDragMax = fineDragMaxPerPixel;
}

void RotarySlider::mouseDrag (const juce::MouseEvent& e)
{
    if (pressHandled || ! isEnabled())
        return;

    // Right and up increase the value; a diagonal right and down cancels out.
    const auto deltaPixels = static_cast<double> ((e.position.x - lastDragPosition.x)
                                                  + (lastDragPosition.y - e.position.y));
    // Movement is measured from the previous event and not from the press, so pressing or
    // releasing Shift changes the speed from here on without making the value jump.
    lastDragPosition = e.position;

    if (! (getMaximum() > getMinimum()))
        return;

    // With a sensitivity of 200, one pixel moves 1/200 = 0.005 of the length. Shift makes that
    // 0.0005, and a positive fine drag limit can lower it further but never raise it.
    const auto fullDragPixels = static_cast<double> (getMouseDragSensitivity());
    auto proportionPerPixel = 1.0 / fullDragPixels;

    if (e.mods.isShiftDown())
    {
        proportionPerPixel = 1.0 / (10.0 * fullDragPixels);
        if (pressFineDragMax > 0.0)
            proportionPerPixel = juce::jmin (proportionPerPixel, pressFineDragMax);
    }

    if (! e.mods.isAltDown() && snapActive)
    {
        dragProportion = snappedProportion;   // letting go of Alt continues from what was shown
        snapActive = false;
    }

    // Keeps the unrounded position, so slow drags are not lost to snapping. On a linear range from
    // 0 to 4 with interval 1 and a sensitivity of 200, a pixel is worth 0.02, and the value
    // changes from 0 to 1 after about 25 pixels. Clamping means that turning back after
    // overshooting an end takes effect at once.
    dragProportion = juce::jlimit (0.0, 1.0, dragProportion + proportionPerPixel * deltaPixels);

    // While Alt is held the owner may replace the position with one of its own. The slider then
    // follows silently, without onValueChange, and dragProportion keeps the raw position so that
    // the next movement can reach another snap point. No answer from dragSnap means an ordinary
    // drag step.
    if (e.mods.isAltDown() && dragSnap)
    {
        if (const auto snapped = dragSnap (dragProportion))
        {
            snappedProportion = juce::jlimit (0.0, 1.0, *snapped);
            snapActive = true;
            setValue (snapValue (proportionOfLengthToValue (snappedProportion), absoluteDrag),
                      juce::dontSendNotification);
            return;
        }
    }

    snapActive = false;

    const auto currentValue = getValue();
    auto value = freezeFrameworkDrag ? currentValue : proportionOfLengthToValue (dragProportion);
    value = snapToLegalValue (value);

    // A stepper's owner may round the value past the dragged position; never step back over it.
    if (stepValue && ! sameValue (value, currentValue) && (value - currentValue) * deltaPixels <= 0.0)
        value = currentValue;

    // A step that does not reach a new legal value is not reported, and a mixed control stays
    // mixed, unless the owner asks for unchanged drags as well.
    if (sameValue (value, currentValue) && ! (acceptUnchangedDrag && acceptUnchangedDrag()))
    {
        setValue (value, juce::dontSendNotification);
        return;
    }

    if (mixed)
    {
        mixed = false;
        repaint();
    }

    writeValueNotifying (value);
}

void RotarySlider::mouseUp (const juce::MouseEvent& e)
{
    if (pressHandled)
    {
        pressHandled = false;   // the framework never saw this press, so it gets no release
        return;
    }

    snapActive = false;

    // The owner's drag end may delete the control (a refresh that rebuilds its row): it runs once
    // the framework's release, which sends it and then goes on working on the control, is over.
    const auto dragEnd = std::exchange (onDragEnd, nullptr);
    // stoppedDragging() sets this during the release. It stays false when the release ended no
    // drag, so the owner never gets a drag end from here without one.
    dragEndedInRelease = false;
    frameworkReleaseRunning = true;
    Slider::mouseUp (e);
    frameworkReleaseRunning = false;
    // Put back before the call, so the next edit finds it again. The call below uses the local
    // copy, which stays alive even if the control, and the member with it, is deleted by it.
    onDragEnd = dragEnd;

    if (std::exchange (dragEndedInRelease, false) && dragEnd)
        dragEnd();   // may delete the control: nothing follows
}

// The framework also calls this for edits made by keys, wheel or typing. Those run outside a
// release with onDragEnd in place, so only a release has to be remembered.
void RotarySlider::stoppedDragging()
{
    if (frameworkReleaseRunning)
        dragEndedInRelease = true;
}

void RotarySlider::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (! isEnabled() || pressedFlags (e) != juce::ModifierKeys::leftButtonModifier)
        return;

    // An owner's reset replaces the framework's own double-click behaviour entirely.
    if (resetAction)
    {
        resetAction();
        return;
    }

    // The framework's double click may or may not move the value, and comparing before and after
    // tells which. If it moved, the change has been reported and only the mixed state is left to
    // clear.
    const auto valueBefore = getValue();
    const SafePointer<RotarySlider> alive (this);
    Slider::mouseDoubleClick (e);

    if (alive == nullptr || ! mixed)
        return;

    if (! sameValue (getValue(), valueBefore))
    {
        mixed = false;
        repaint();
        return;
    }

    // Every selected value must still be written, so report the unchanged value once more.
    const ScopedDragNotification gesture (*this);
    mixed = false;
    repaint();
    reportValueChange();
}

void RotarySlider::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // Only a control with a stepper needs the accumulation below; in the other cases the framework
    // handles the wheel.
    if (! stepValue || ! isScrollWheelEnabled() || ! isEnabled() || ! (getMaximum() > getMinimum())
        || e.mods.isAnyMouseButtonDown())
    {
        Slider::mouseWheelMove (e, wheel);
        return;
    }

    if (entryActive)
        return;

    const auto eventMilliseconds = e.eventTime.toMilliseconds();
    if (eventMilliseconds == lastWheelEventTime)
        return;   // the same event delivered twice
    lastWheelEventTime = eventMilliseconds;

    // The axis with the larger movement counts, and the vertical one on a tie. The sign is turned
    // back when the system reports reversed scrolling.
    auto wheelDelta = static_cast<double> (std::abs (wheel.deltaX) > std::abs (wheel.deltaY) ? -wheel.deltaX
                                                                                             : wheel.deltaY);
    if (wheel.isReversed)
        wheelDelta = -wheelDelta;

    const auto value = getValue();
    const auto proportion = proportionOfValue (value);

    // Leftover movement is dropped when the value was changed elsewhere or the wheel turns the
    // other way, so an old remainder cannot push the new movement.
    if (! sameValue (value, lastWheelValue) || wheelAccumulator * wheelDelta < 0.0)
        wheelAccumulator = 0.0;
    lastWheelValue = value;

    // Limited to the room left in each direction: at the maximum the upper limit is 0, so further
    // scrolling up collects nothing and scrolling down responds at once.
    wheelAccumulator = juce::jlimit (-proportion, 1.0 - proportion,
                                     wheelAccumulator + wheelProportionPerUnit * wheelDelta);
    if (wheelAccumulator == 0.0)
        return;

    // For a linear range from 0 to 8 with interval 1 at value 4, each wheel delta of 0.2 adds 0.24
    // to the value. The first two reach 4.24 and 4.48 and snap back to 4; the third reaches 4.72
    // and gives 5.
    const auto target = snapToLegalValue (proportionOfLengthToValue (proportion + wheelAccumulator));
    if (sameValue (target, value))
        return;   // small movements add up until they reach the next legal value

    const auto direction = wheelAccumulator > 0.0 ? 1 : -1;
    wheelAccumulator = 0.0;
    // Snapping can land behind the current value when that value is not itself a legal step. The
    // stepper then picks the next value, so the wheel does not move against its direction.
    const auto newValue = (target - value) * direction > 0.0 ? target : stepValue (value, direction);

    const SafePointer<RotarySlider> alive (this);
    applyValueInGesture (newValue);
    if (alive != nullptr)
        lastWheelValue = getValue();
}

bool RotarySlider::keyPressed (const juce::KeyPress& key)
{
    // Plain keys only: combinations with a modifier stay with the framework, and so do keys that
    // arrive while the entry is open.
    if (! isEnabled() || entryActive || key.getModifiers().isAnyModifierKeyDown())
        return Slider::keyPressed (key);

    if (key.isKeyCode (juce::KeyPress::returnKey))
    {
        showValueEntry();
        return true;
    }

    const auto code = key.getKeyCode();
    const auto direction = (code == juce::KeyPress::upKey || code == juce::KeyPress::rightKey)    ? 1
                           : (code == juce::KeyPress::downKey || code == juce::KeyPress::leftKey) ? -1
                                                                                                  : 0;
    if (direction == 0)
        return Slider::keyPressed (key);

    const auto value = getValue();
    applyValueInGesture (stepValue ? stepValue (value, direction) : value + direction * getKeyStepSize());
    return true;
}

//==============================================================================
void RotarySlider::showValueEntry()
{
    if (! isEnabled())
        return;

    ensureValueEntry();
    auto& entry = *valueEntry;

    // Set on each opening, since the editor is kept between uses while the component ID, the size
    // and the compact mode may have changed.
    entry.setComponentID (getComponentID().isEmpty() ? juce::String ("rotary-value-entry")
                                                     : getComponentID() + "-entry");
    entry.setFont (makeExactFontFor (*this, compact ? compactTextHeight : knobTextHeight, 0.0f));
    entry.setBounds (getEntryBounds());

    // The set value, never the modulated one: typing edits what the owner stores.
    entryStartText = mixed ? juce::String() : getTextFromValue (getValue());
    entry.setTextToShowWhenEmpty (mixed ? juce::String ("MULTI") : juce::String(), dimTextColour);
    entry.setText (entryStartText, false);
    // Set before the editor is shown and focused, so that a focus loss from then on finds an entry
    // to finish.
    entryActive = true;

    entry.setVisible (true);
    entry.toFront (false);
    if (entry.isShowing())   // focus exists only on screen
        entry.grabKeyboardFocus();
    entry.selectAll();
}

void RotarySlider::finishValueEntry (bool apply)
{
    if (! entryActive)
        return;

    // Cleared first, so a second call that arrives while the editor is being hidden returns at
    // once. The text is read before hiding.
    entryActive = false;
    const auto text = valueEntry->getText();

    // Hiding a focused editor posts a focus loss; it must not apply the text a second time.
    entryClosing = valueEntry->hasKeyboardFocus (true);
    valueEntry->setVisible (false);

    // Untouched text writes nothing. Otherwise opening and closing the entry would round the value
    // to its display: 0.1234 shown as "0.12" would become 0.12.
    if (! apply || text == entryStartText)
        return;

    // Comes last because the owner's callbacks may delete the control.
    if (const auto parsed = parseTypedValue (text))
        applyValueInGesture (*parsed);
}

// Creates the editor on first use, so a control that is never typed into does not carry one. It is
// added hidden and then reused; its callbacks capture this control, which owns it.
void RotarySlider::ensureValueEntry()
{
    if (valueEntry != nullptr)
        return;

    valueEntry = std::make_unique<juce::TextEditor>();
    auto& entry = *valueEntry;

    entry.setTitle ("VALUE");
    entry.setDescription ("Type a value; Return applies it, Escape keeps the current value");
    entry.setMultiLine (false);
    entry.setReturnKeyStartsNewLine (false);
    entry.setScrollbarsShown (false);
    entry.setPopupMenuEnabled (false);
    entry.setSelectAllWhenFocused (true);
    entry.setJustification (juce::Justification::centred);
    entry.setIndents (2, 0);
    entry.setBorder (juce::BorderSize<int> (1, 2, 1, 2));

    entry.setColour (juce::TextEditor::backgroundColourId, surfaceColour);
    entry.setColour (juce::TextEditor::textColourId, labelColour);
    entry.setColour (juce::TextEditor::outlineColourId, trackArcColour);
    entry.setColour (juce::TextEditor::focusedOutlineColourId, accentColour);
    entry.setColour (juce::TextEditor::highlightColourId, juce::Colour (0x52c39cff));
    entry.setColour (juce::TextEditor::highlightedTextColourId, labelColour);
    entry.setColour (juce::CaretComponent::caretColourId, accentColour);

    entry.onReturnKey = [this] { finishValueEntry (true); };
    entry.onEscapeKey = [this] { finishValueEntry (false); };
    entry.onFocusLost = [this]
    {
        // Takes up the one focus loss announced by finishValueEntry(). Any other one means the
        // user clicked or tabbed away, which applies the text just as Return does.
        if (entryClosing)
            entryClosing = false;
        else
            finishValueEntry (true);
    };

    addChildComponent (entry);
}

juce::Rectangle<int> RotarySlider::getEntryBounds() const
{
    // A compact box is covered completely, while a knob shows the editor over its text strip at
    // the bottom. A knob 66 pixels high gets an editor from y 50 to 66, and one lower than 16
    // pixels is covered entirely.
    if (compact)
        return getLocalBounds();

    const auto stripHeight = juce::jmin (getHeight(), static_cast<int> (knobTextStripPixels));
    return { 0, getHeight() - stripHeight, getWidth(), stripHeight };
}

std::optional<double> RotarySlider::parseTypedValue (const juce::String& text) const
{
    // The single gate for text from the entry, the framework and assistive tools. The owner's
    // parser is preferred, but its result must be finite as well.
    const auto parsed = valueParser ? valueParser (text) : parseDecimalText (text);
    if (! parsed.has_value() || ! std::isfinite (*parsed))
        return std::nullopt;
    return parsed;
}

void RotarySlider::resized()
{
    Slider::resized();

    if (valueEntry != nullptr)
        valueEntry->setBounds (getEntryBounds());
}

//==============================================================================
double RotarySlider::proportionOfValue (double value)
{
    return juce::jlimit (0.0, 1.0, valueToProportionOfLength (value));
}

double RotarySlider::snapToLegalValue (double value) const
{
    // The range's own snap: its custom function when it has one, else the nearest interval step.
    const auto range = getNormalisableRange();
    value = range.snapToLegalValue (value);

    // A custom snap function may return something outside the range, so the result is limited once
    // more: if it rounds 10 up to 12 in a range from 0 to 10, the answer is 10. A range without
    // length gives its start.
    if (value <= range.start || range.end <= range.start)
        return range.start;
    return juce::jmin (value, range.end);
}

double RotarySlider::getKeyStepSize() const
{
    // The interval if there is one, else a hundredth of the range: 2 for a continuous range from 0
    // to 200.
    const auto interval = getInterval();
    if (std::abs (interval) > std::numeric_limits<double>::min())
        return interval;

    return (juce::jmax (getMinimum(), getMaximum()) - getMinimum()) * 0.01;
}

double RotarySlider::getAccessibilityStepSize() const
{
    const auto interval = getInterval();
    return juce::approximatelyEqual (interval, 0.0) ? (getMaximum() - getMinimum()) * 0.01 : interval;
}

// Tells the owner about a write even when the number stays the same, which a mixed control and
// accepted unchanged drags depend on. Slider listeners hear only of real moves.
void RotarySlider::writeValueNotifying (double value)
{
    // Decided before writing: an owner may move the value again from inside the notification.
    const auto moves = ! sameValue (value, getValue());
    setValue (value, juce::sendNotificationSync);   // notifies only when the value moved

    // Tests a local only, so when the notification has deleted the control, no member is read
    // here.
    if (! moves)
        reportValueChange();
}

void RotarySlider::reportValueChange()
{
    if (onValueChange)
        onValueChange();
}

//==============================================================================
std::unique_ptr<juce::AccessibilityHandler> RotarySlider::createAccessibilityHandler()
{
    class Handler : public juce::AccessibilityHandler
    {
    public:
        explicit Handler (RotarySlider& controlToWrap)
            : juce::AccessibilityHandler (controlToWrap, juce::AccessibilityRole::slider, juce::AccessibilityActions {},
                                          Interfaces { std::make_unique<AccessibilityValue> (controlToWrap) }),
              control (controlToWrap)
        {
        }

        // Screen readers get the same words as the hover help, read anew on each request.
        juce::String getHelp() const override { return control.getTooltip(); }

    private:
        RotarySlider& control;
    };

    return std::make_unique<Handler> (*this);
}

//==============================================================================
void RotarySlider::paint (juce::Graphics& g)
{
    if (compact)
        paintCompactBox (g);
    else
        paintKnob (g);
}

void RotarySlider::paintKnob (juce::Graphics& g)
{
    const auto width = static_cast<float> (getWidth());
    const auto height = static_cast<float> (getHeight());

    // The text strip is served first and the knob gets the rest. At 60 by 66 the strip takes 16,
    // the knob is 50, the arc 44 wide starting at x 8, and the disc 34. At 16 pixels or lower the
    // sizes reach 0 and do not turn negative.
    const auto stripHeight = juce::jmin (height, knobTextStripPixels);
    const auto knobAreaHeight = height - stripHeight;
    const auto knobSize = juce::jmin (width, knobAreaHeight);
    const auto diameter = juce::jmax (knobSize - 6.0f, 0.0f);
    const auto left = (width - knobSize) / 2.0f + 3.0f;
    const auto top = (knobAreaHeight - knobSize) / 2.0f + 3.0f;
    const auto discSize = juce::jmax (diameter - 10.0f, 0.0f);

    const auto shownProportion = proportionOfValue (modulatedValue.value_or (getValue()));
    auto valueFrom = arcStartRadians;
    auto valueTo = arcAngle (shownProportion);

    if (bipolar)
    {
        // A bipolar arc grows from zero, or from the end nearest to it when the range does not
        // contain zero. For -12 to 12 at -6 it runs from 292.5 to 360 degrees; ordering the two
        // angles lets it extend to either side.
        const auto start = getMinimum();
        const auto origin = start > 0.0 ? start : juce::jmin (getMaximum(), 0.0);
        const auto originAngle = arcAngle (proportionOfValue (origin));
        valueFrom = juce::jmin (valueTo, originAngle);
        valueTo = juce::jmax (valueTo, originAngle);
    }

    updateKnobPaths ({ left, top, diameter, diameter }, { left + 5.0f, top + 5.0f, discSize, discSize },
                     valueFrom, valueTo);

    g.setColour (trackArcColour);
    g.fillPath (trackArcOutline);

    if (! valueArcOutline.isEmpty())
    {
        g.setColour (arcColour);
        g.fillPath (valueArcOutline);
    }

    g.setColour (hoverHighlight && isMouseOverOrDragging() ? hoveredSurfaceColour : surfaceColour);
    g.fillPath (discPath);

    if (centreLabel.isNotEmpty())
    {
        const auto side = juce::jmax (juce::roundToInt (discSize) - 6, 0);
        g.setColour (labelColour);
        g.setFont (makeExactFontFor (*this, knobTextHeight, 0.0f));
        g.drawFittedText (centreLabel,
                          { juce::roundToInt (left + 5.0f) + 3, juce::roundToInt (top + 5.0f) + 3, side, side },
                          juce::Justification::centred, 1, 0.65f);
    }

    g.setColour (textColour);
    g.setFont (makeExactFontFor (*this, knobTextHeight, 0.0f));
    g.drawFittedText (getDisplayText(),
                      { 0, juce::roundToInt (knobAreaHeight), getWidth(), juce::roundToInt (stripHeight) },
                      juce::Justification::centred, 1);
}

// Stroking paths is the costly part, so the outlines are kept between paints. The track and the
// disc depend on the size only, the value arc on its angles too. The disc area is derived from the
// arc area, so comparing the arc area covers both.
void RotarySlider::updateKnobPaths (juce::Rectangle<float> arcArea, juce::Rectangle<float> discArea,
                                    float valueFromRadians, float valueToRadians)
{
    const juce::PathStrokeType stroke (arcStrokePixels, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    // Half of the 2 pixel stroke lies outside the radius, so the radius is 1 smaller to keep the
    // arc inside its area.
    const auto arcRadius = arcArea.getWidth() / 2.0f - 1.0f;
    const auto sizeChanged = arcArea != pathsArcArea;

    const auto strokeArc = [&] (juce::Path& outline, float fromRadians, float toRadians)
    {
        arcScratch.clear();
        arcScratch.addCentredArc (arcArea.getCentreX(), arcArea.getCentreY(), arcRadius, arcRadius, 0.0f,
                                  fromRadians, toRadians, true);
        stroke.createStrokedPath (outline, arcScratch);
    };

    if (sizeChanged)
    {
        pathsArcArea = arcArea;
        pathsDiscArea = discArea;
        strokeArc (trackArcOutline, arcStartRadians, arcStartRadians + arcSweepRadians);
        discPath.clear();
        discPath.addEllipse (discArea);
    }

    if (sizeChanged || valueFromRadians != pathsValueFrom || valueToRadians != pathsValueTo)
    {
        pathsValueFrom = valueFromRadians;
        pathsValueTo = valueToRadians;

        // With rounded ends even an arc without length would leave a dot, so it is emptied and
        // paintKnob() skips it.
        if (std::abs (valueToRadians - valueFromRadians) > 0.0001f)
            strokeArc (valueArcOutline, valueFromRadians, valueToRadians);
        else
            valueArcOutline.clear();
    }
}

void RotarySlider::paintCompactBox (juce::Graphics& g)
{
    const auto box = juce::Rectangle<float> (0.5f, 0.5f,
                                             static_cast<float> (juce::jmax (getWidth() - 1, 0)),
                                             static_cast<float> (juce::jmax (getHeight() - 1, 0)));
    const auto enabled = isEnabled();

    auto fill = surfaceColour;
    if (hoverHighlight && enabled)
    {
        // Pressed is tested first, because a pressed control also counts as hovered or dragged.
        if (isMouseButtonDown())
            fill = pressedSurfaceColour;
        else if (isMouseOverOrDragging())
            fill = hoveredSurfaceColour;
    }

    // Rebuilt only when the size changes; colours are applied on each paint and need no new path.
    if (box != pathsCompactBox)
    {
        pathsCompactBox = box;
        compactBoxPath.clear();
        compactBoxPath.addRoundedRectangle (box, 2.0f);
        juce::PathStrokeType (2.0f).createStrokedPath (compactOutlinePath, compactBoxPath);
    }

    g.setColour (fill);
    g.fillPath (compactBoxPath);

    // Counts focus in child components too, so the outline stays on while the value entry is being
    // typed into.
    if (hasKeyboardFocus (true))
    {
        g.setColour (labelColour);
        g.fillPath (compactOutlinePath);
    }

    g.setColour (enabled ? textColour : disabledTextColour);
    g.setFont (makeExactFontFor (*this, compactTextHeight, 0.0f));
    g.drawFittedText (getDisplayText(),
                      { 6, 2, juce::jmax (getWidth() - 12, 0), juce::jmax (getHeight() - 4, 0) },
                      juce::Justification::centred, 1);
}
} // namespace quenova
