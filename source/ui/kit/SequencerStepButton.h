#pragma once

#include "ui/kit/UiClock.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace quenova
{
/** What a gesture on a step cell asks its owner to do. */
enum class StepClickAction : int
{
    none = 0,
    clearInternalOverrides = 1,
    clearSynthLocks = 2,
    showStepMenu = 3,
    editSynthLocks = 4,
    toggleStep = 5,
    selectStep = 6,
    addStepToSelection = 7
};

/** The phases of one drag-painting gesture over the step grid. */
enum class StepBrushPhase : int
{
    begin = 0,
    drag = 1,
    end = 2
};

/** One cell of a track row's 32-step grid. Turns each press into exactly one outcome: a click
    action classified from the buttons and keys, a two-button chord, a 500 ms long press, drag
    painting, or nothing when the editor used the press to enter a MIDI note.

    Message thread only. It holds no pattern data: the owner writes `stepIndex` and the toggle
    state, and acts on the three callbacks, any of which may delete the button. A second mouse
    button pressed during the press reaches modifierKeysChanged() through the framework's
    patched mouse routing, for components carrying the property "quenova-step-button-chords".
    The painting is the look and feel's (an empty text button). */
class SequencerStepButton : public juce::TextButton
{
public:
    SequencerStepButton();
    ~SequencerStepButton() override;

    /** The action of an exact combination of mouse buttons and keys (raw flags masked with
        0x1ff); every combination it does not name is `none`. */
    static StepClickAction classifyClick (const juce::ModifierKeys&) noexcept;

    /** A plain left press is in progress on an enabled cell and has turned into nothing else
        yet: the editor may enter an incoming MIDI note into `pressedStepIndex`. */
    bool isHeldForNoteEntry() const;

    std::function<void (StepClickAction)> onClickAction;
    /** At `begin` (given the press event) returns whether painting starts; `drag` and `end`
        get the current event. */
    std::function<bool (StepBrushPhase, const juce::MouseEvent&)> onBrush;
    std::function<void()> onPressStateChanged;

    /** Set by the editor once it entered a note into the held step: the release then does nothing. */
    bool pressConsumedByNoteEntry = false;
    /** The absolute step (0..255) the cell shows, written by the owner on every page change. */
    std::int32_t stepIndex = -1;
    /** `stepIndex` as it was at the last mouse-down; read-only for others. */
    std::int32_t pressedStepIndex = -1;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void modifierKeysChanged (const juce::ModifierKeys&) override;

protected:
    void clicked (const juce::ModifierKeys&) override;

private:
    void longPressElapsed();
    bool isPressInProgress() const noexcept { return pressEvent.has_value(); }
    bool mayArmChord (const juce::ModifierKeys&) const;
    /** Returns false when the button was deleted by the owner's callback. */
    bool armChord (const juce::ModifierKeys&);
    bool brushMayBegin (const juce::MouseEvent&) const;
    /** Ends a painting gesture in progress; false when the button was deleted by its callback. */
    bool endBrushIfActive (const juce::MouseEvent&);
    bool isFarFromPress (const juce::MouseEvent&) const;
    void notifyPressStateChanged();

    bool brushActive = false;
    bool longPressFired = false;
    std::optional<juce::MouseEvent> pressEvent;
    StepClickAction chordAction = StepClickAction::none;
    bool chordActionPending = false;
    OneShotDelay longPressDelay;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SequencerStepButton)
};
} // namespace quenova
