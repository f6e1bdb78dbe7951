#include "ui/kit/SequencerStepButton.h"

#include "ui/kit/UiHelpers.h"

/*  Implementation notes

    Every callback may delete the button (an owner rebuilding its row, for example), and so may
    the framework's own drag and mouse-up handling, which run the click. Each of those calls is
    followed by a check of a safe pointer to this button, and the handler stops at once when the
    button is gone, touching no member.

    The framework reports a release with the flags of the buttons that were down, so a plain
    left click reaches clicked() as 16 and a right click as 32. A chord (left and right, or the
    middle button) is remembered as the pending chord action while the press lasts and delivered
    at release in place of the click's own classification.
*/

namespace quenova
{
namespace
{
constexpr int shiftFlag = 1;
constexpr int ctrlFlag = 2;
constexpr int altFlag = 4;
constexpr int leftFlag = 16;
constexpr int rightFlag = 32;
constexpr int middleFlag = 64;
constexpr int allKnownFlags = 0x1ff;

constexpr int longPressMilliseconds = 500;
constexpr float dragThresholdPixels = 3.0f;

int flagsOf (const juce::ModifierKeys& mods) noexcept
{
    return mods.getRawFlags() & allKnownFlags;
}

bool isChord (const juce::ModifierKeys& mods) noexcept
{
    const auto flags = flagsOf (mods);
    return (flags & middleFlag) != 0 || (flags & (leftFlag | rightFlag)) == (leftFlag | rightFlag);
}
} // namespace

SequencerStepButton::SequencerStepButton() = default;

SequencerStepButton::~SequencerStepButton() = default;

StepClickAction SequencerStepButton::classifyClick (const juce::ModifierKeys& mods) noexcept
{
    switch (flagsOf (mods))
    {
        case 0:                                   return StepClickAction::toggleStep;
        case leftFlag:                            return StepClickAction::toggleStep;
        case leftFlag | ctrlFlag:                 return StepClickAction::editSynthLocks;
        case leftFlag | altFlag:                  return StepClickAction::selectStep;
        case leftFlag | altFlag | shiftFlag:      return StepClickAction::addStepToSelection;
        case leftFlag | rightFlag:                return StepClickAction::selectStep;
        case leftFlag | rightFlag | shiftFlag:    return StepClickAction::addStepToSelection;
        case middleFlag:                          return StepClickAction::selectStep;
        case middleFlag | shiftFlag:              return StepClickAction::addStepToSelection;
        case rightFlag:                           return StepClickAction::showStepMenu;
        case rightFlag | ctrlFlag:                return StepClickAction::clearSynthLocks;
        case rightFlag | altFlag:                 return StepClickAction::clearInternalOverrides;
        default:                                  return StepClickAction::none;
    }
}

bool SequencerStepButton::isHeldForNoteEntry() const
{
    return isPressInProgress()
        && ! brushActive
        && ! chordActionPending
        && isEnabled()
        && classifyClick (pressEvent->mods) == StepClickAction::toggleStep;
}

//==============================================================================
void SequencerStepButton::mouseDown (const juce::MouseEvent& e)
{
    const SafePointer<SequencerStepButton> self (this);

    // A previous gesture that lost its release: close its painting before this one starts.
    if (! endBrushIfActive (e))
        return;

    chordAction = StepClickAction::none;
    chordActionPending = false;
    pressConsumedByNoteEntry = false;
    longPressFired = false;
    pressedStepIndex = stepIndex;
    pressEvent.emplace (e);

    if (isEnabled() && isChord (e.mods))
    {
        chordAction = classifyClick (e.mods);
        chordActionPending = true;
        notifyPressStateChanged();

        if (self == nullptr)
            return;
    }

    // Shift is allowed: a long Shift press adds the step to the selection.
    const auto leftAloneMaybeShift = (e.mods.getRawFlags() & 0x1fe) == leftFlag;

    if (isEnabled() && ! chordActionPending && leftAloneMaybeShift)
        longPressDelay.start (longPressMilliseconds, [this] { longPressElapsed(); });
    else
        longPressDelay.cancel();

    notifyPressStateChanged();

    if (self != nullptr)
        juce::TextButton::mouseDown (e);
}

void SequencerStepButton::mouseDrag (const juce::MouseEvent& e)
{
    const SafePointer<SequencerStepButton> self (this);

    if (isPressInProgress())
    {
        if (mayArmChord (e.mods) && ! armChord (e.mods))
            return;

        if (isPressInProgress() && isFarFromPress (e))
            longPressDelay.cancel();
    }

    juce::TextButton::mouseDrag (e);

    if (self == nullptr)
        return;

    if (brushMayBegin (e) && isFarFromPress (e))
    {
        const auto began = onBrush (StepBrushPhase::begin, *pressEvent);

        if (self == nullptr)
            return;

        brushActive = began;

        if (brushActive)
        {
            longPressDelay.cancel();
            notifyPressStateChanged();

            if (self == nullptr)
                return;
        }
    }

    if (brushActive && onBrush)
        onBrush (StepBrushPhase::drag, e);
}

void SequencerStepButton::mouseUp (const juce::MouseEvent& e)
{
    const SafePointer<SequencerStepButton> self (this);

    longPressDelay.cancel();
    juce::TextButton::mouseUp (e);

    if (self == nullptr)
        return;

    pressEvent.reset();
    chordActionPending = false;
    pressConsumedByNoteEntry = false;
    longPressFired = false;
    chordAction = StepClickAction::none;

    if (endBrushIfActive (e))
        notifyPressStateChanged();
}

bool SequencerStepButton::endBrushIfActive (const juce::MouseEvent& e)
{
    if (! brushActive)
        return true;

    const SafePointer<SequencerStepButton> self (this);
    brushActive = false;

    if (onBrush)
        onBrush (StepBrushPhase::end, e);

    return self != nullptr;
}

void SequencerStepButton::modifierKeysChanged (const juce::ModifierKeys& mods)
{
    if (mayArmChord (mods))
        armChord (mods);
}

void SequencerStepButton::clicked (const juce::ModifierKeys& mods)
{
    if (brushActive || pressConsumedByNoteEntry || longPressFired)
        return;

    if (chordActionPending)
    {
        if (chordAction != StepClickAction::none && onClickAction)
            onClickAction (chordAction);

        return;
    }

    if (onClickAction)
        onClickAction (classifyClick (mods));
}

//==============================================================================
void SequencerStepButton::longPressElapsed()
{
    if (! isPressInProgress() || brushActive || chordActionPending || ! isEnabled()
        || ! isLeftMouseButtonDownNow())
        return;

    longPressFired = true;

    if (onClickAction)
        onClickAction (pressEvent->mods.isShiftDown() ? StepClickAction::addStepToSelection
                                                      : StepClickAction::selectStep);
}

bool SequencerStepButton::mayArmChord (const juce::ModifierKeys& mods) const
{
    return isPressInProgress()
        && ! brushActive
        && ! pressConsumedByNoteEntry
        && isEnabled()
        && isChord (mods)
        && ! chordActionPending;
}

bool SequencerStepButton::armChord (const juce::ModifierKeys& mods)
{
    const SafePointer<SequencerStepButton> self (this);

    chordAction = classifyClick (mods);
    chordActionPending = true;
    notifyPressStateChanged();

    return self != nullptr;
}

bool SequencerStepButton::brushMayBegin (const juce::MouseEvent& e) const
{
    if (brushActive || chordActionPending || pressConsumedByNoteEntry || longPressFired
        || ! isPressInProgress() || ! onBrush || ! isEnabled())
        return false;

    // Only a plain left or a left + Alt + Shift press paints, and only while its keys stay put.
    const auto pressFlags = flagsOf (pressEvent->mods);
    const auto paintingPress = pressFlags == leftFlag || pressFlags == (leftFlag | altFlag | shiftFlag);
    return paintingPress && flagsOf (e.mods) == pressFlags;
}

bool SequencerStepButton::isFarFromPress (const juce::MouseEvent& e) const
{
    return e.position.getDistanceFrom (pressEvent->position) >= dragThresholdPixels;
}

void SequencerStepButton::notifyPressStateChanged()
{
    if (onPressStateChanged)
        onPressStateChanged();
}
} // namespace quenova
