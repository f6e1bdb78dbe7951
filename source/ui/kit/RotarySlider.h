#pragma once

#include "processor/StepRandomizer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace quenova
{
/** The value control of every view: a round knob with a 270-degree arc and its value text
    underneath, or (compact) a flat box showing only the value text.

    Over the framework slider it adds a relative drag (Shift finer, Alt snapping through the
    owner), an accumulating wheel and arrow keys that can follow an owner's stepper, typed entry
    (Command-click or Return), a reset (double-click or Alt + right click), a right-click
    parameter menu, a modulated value shown beside the set one and a "MULTI" state.

    Message thread only. The control holds no model: owners write the public members at each
    refresh (and repaint it when they changed a display member) and receive every edit as one
    bracket of the framework slider's callbacks: onDragStart, then onValueChange, then onDragEnd.
    An edit that leaves the value where it was but must still be written (a "MULTI" selection,
    an owner that accepts unchanged drags) is reported by calling onValueChange directly, so
    owners listen through the callback members rather than a Slider::Listener. The reset, the
    menu actions and a commit made inside dragSnap are the owner's own calls, with their own
    gestures.
*/
class RotarySlider : public juce::Slider
{
public:
    /** What the menu's "CLEAR INTERNAL P-LOCK" acts on. The owner advances `token` whenever any
        other field changes; a menu result made under another token is dropped. */
    struct ClearLockMenuContext
    {
        bool available = false;
        std::int32_t ownerKey = -1;      // the owner's own; the control never reads it
        std::uint64_t ownerValue = 0;    // the owner's own; the control never reads it
        std::uint64_t token = 0;
    };

    /** What the menu's randomise items act on; the same token rule. */
    struct RandomizeMenuContext
    {
        bool available = false;
        std::int32_t ownerKey = -1;
        std::uint64_t ownerValue = 0;
        bool scaleItemsHidden = false;
        std::int32_t scaleCode = 0;      // global scale code: 0 none, else kind x 12 + root + 1
        std::uint64_t token = 0;
    };

    /** What the menu's modulation section acts on; the same token rule. */
    struct ModulationMenuContext
    {
        bool available = false;
        std::int32_t ownerKey = -1;
        std::uint64_t ownerValue = 0;
        std::uint8_t routedSources = 0;  // bit i: macro source i (shown as M(i + 1)) already routed here
        std::uint64_t token = 0;
    };

    // Menu command ids; randomise commands are 1..12.
    static constexpr int clearLockMenuId = 1001;
    static constexpr int firstModulatorMenuId = 1101;   // M1..M8: 1101..1108
    static constexpr int clearModulationMenuId = 1109;

    RotarySlider();
    ~RotarySlider() override;

    /** Reset or clear: a plain double-click, Alt + right click and CLEAR INTERNAL P-LOCK. Empty:
        double-click falls back to the framework's double-click value. */
    std::function<void()> resetAction;
    /** Reads typed text; empty means parseDecimalText. */
    std::function<std::optional<double> (const juce::String&)> valueParser;
    /** Alt-drag: from the dragged proportion (0..1) to the proportion to show, or nothing to drag
        normally. An owner may commit its own value in here; the control only shows the position. */
    std::function<std::optional<double> (double proportion)> dragSnap;
    /** Asked when a drag step leaves the value unchanged; true still reports the step. */
    std::function<bool()> acceptUnchangedDrag;
    /** The next legal value from `value` in `direction` (+1 or -1), for unevenly spaced values. */
    std::function<double (double value, int direction)> stepValue;

    /** Upper bound of a Shift-drag's proportion per pixel; 0 for none. Read at each press. */
    double fineDragMaxPerPixel = 0.0;

    std::function<void (StepRandomizationScope, StepRandomizationConstraint, StepNoteRandomizationRange)> randomizeAction;
    std::function<void (int source)> addModulatorAction;   // set with setModulationCallbacks
    std::function<void()> clearModulationAction;           // set with setModulationCallbacks
    ClearLockMenuContext clearLockMenu;
    RandomizeMenuContext randomizeMenu;
    ModulationMenuContext modulationMenu;

    juce::Colour arcColour { 0xfff2f2f2 };
    juce::Colour textColour { 0xfff2f2f2 };
    juce::String centreLabel;
    std::optional<double> modulatedValue;   // display only, never the source of an edit
    bool bipolar = false;
    bool hoverHighlight = true;
    bool compact = false;                   // while the entry is open, call resized() after a change
    bool mixed = false;                     // cleared by the first edit that writes a value
    juce::String mixedText { "MULTI" };

    /** "MULTI" text, or the shown value's text (in compact form "set > modulated"). */
    juce::String getDisplayText();

    /** Opens typed entry over the value text; nothing while disabled. */
    void showValueEntry();
    /** Closes typed entry; with `apply`, changed text that parses to a finite value is applied. */
    void finishValueEntry (bool apply);
    /** Snaps `value` to a legal one and writes it as one edit bracket; nothing when it changes
        nothing and the control is not mixed. */
    void applyValueInGesture (double value);

    void setModulationCallbacks (std::function<void (int)> addModulator, std::function<void()> clearModulation);
    /** Clears every callback that reaches the owner. A control deleted during a drag still sends
        the framework's drag end from its destructor; an owner calls this first in its own
        destructor, so that the drag end never reaches an owner whose members are already gone.
        The owner closes what the drag had opened itself. */
    void detachOwnerCallbacks() noexcept;
    /** Forwards to randomizeAction when the randomise section is available and the triple is one
        the menu could offer under the current context; otherwise nothing. */
    void dispatchRandomize (StepRandomizationScope, StepRandomizationConstraint, StepNoteRandomizationRange);

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void resized() override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;
    double snapValue (double attemptedValue, DragMode) override;
    void stoppedDragging() override;

    class AccessibilityValue;

private:
    struct MenuTokens
    {
        std::uint64_t clearLock = 0, randomize = 0, modulation = 0;
    };

    void startFrameworkPress (const juce::MouseEvent&);
    bool showParameterMenu();
    juce::PopupMenu buildParameterMenu() const;
    void handleMenuResult (int id, MenuTokens captured);

    void ensureValueEntry();
    juce::Rectangle<int> getEntryBounds() const;
    std::optional<double> parseTypedValue (const juce::String&) const;

    double proportionOfValue (double value);
    double snapToLegalValue (double value) const;
    double getKeyStepSize() const;
    double getAccessibilityStepSize() const;
    void writeValueNotifying (double value);
    void reportValueChange();

    void paintKnob (juce::Graphics&);
    void paintCompactBox (juce::Graphics&);
    void updateKnobPaths (juce::Rectangle<float> arcArea, juce::Rectangle<float> discArea,
                          float valueFromRadians, float valueToRadians);

    std::unique_ptr<juce::TextEditor> valueEntry;
    juce::String entryStartText;
    bool entryActive = false;
    bool entryClosing = false;
    bool pressHandled = false;
    bool freezeFrameworkDrag = false;
    bool frameworkReleaseRunning = false;
    bool dragEndedInRelease = false;

    double wheelAccumulator = 0.0;                                  // proportion of the range
    double lastWheelValue = std::numeric_limits<double>::quiet_NaN();
    std::int64_t lastWheelEventTime = -1;                           // milliseconds

    juce::Point<float> lastDragPosition;                            // pixels
    double dragProportion = 0.0;
    double snappedProportion = 0.0;
    bool snapActive = false;
    double pressFineDragMax = 0.0;

    // Painting caches: rebuilt only when the knob's size or value arc changes.
    juce::Rectangle<float> pathsArcArea { -1.0f, -1.0f, 0.0f, 0.0f };
    juce::Rectangle<float> pathsDiscArea;
    float pathsValueFrom = -1.0f, pathsValueTo = -1.0f;
    juce::Path trackArcOutline, valueArcOutline, discPath, arcScratch;
    juce::Rectangle<float> pathsCompactBox { -1.0f, -1.0f, 0.0f, 0.0f };
    juce::Path compactBoxPath, compactOutlinePath;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RotarySlider)
};
} // namespace quenova
