/*
 * Shows the selected track's note mode, sample playback mode, step speed and audio output as
 * compact buttons, and reports clicks and wheel movement to their owner. The buttons don't change
 * their own values: a gesture goes out through a callback, and the display moves when the owner
 * calls a setter. The setters store the value and rebuild the title, description and tooltip
 * before a title change is announced, so that a screen reader finds the new text. Painting reads
 * the same stored fields, and out-of-range modes are mapped to a valid label index before a label
 * is looked up.
 */
#include "ui/kit/TrackButtons.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/TrackButtonsClicks.h"
#include "ui/kit/TrackButtonsPainting.h"

#include <array>
#include <cmath>

namespace quenova
{
using namespace buttonpainting;

namespace
{
// Indexed by the numeric mode, so the order must match the mode values. The same holds for the
// sample playback labels below.
constexpr std::array<const char*, 3> noteModeLabels { "RETRIG", "TIE", "SLIDE" };
constexpr std::array<const char*, 4> samplePlaybackModeLabels { "ONE SHOT", "GATE", "LOOP FORWARD", "LOOP FORWARD & BACKWARD" };

/** Smooth-wheel movement that makes one speed step. */
constexpr float wheelStepDelta = 0.2f;

void announceTitleChange (juce::Component& component)
{
    // There may be no handler, for instance while the component isn't in a window; then nothing is
    // announced.
    if (auto* handler = component.getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::titleChanged);
}

/** The text area of the inspector's compact buttons: the bounds inset by `sideInset` and 2. */
juce::Rectangle<int> compactTextArea (const juce::Component& c, int sideInset)
{
    // With an inset of 8, a button of 60 by 22 gives a text area of 44 by 18. The clamps keep the
    // size from going negative on a button smaller than its insets.
    return { sideInset, 2, juce::jmax (c.getWidth() - 2 * sideInset, 0), juce::jmax (c.getHeight() - 4, 0) };
}

void paintCompactText (juce::Graphics& g, const juce::Button& button, const ButtonLook& look, juce::Colour colour,
                       const juce::String& text, int sideInset)
{
    paintCompactButtonSurface (g, button, button.getLocalBounds(), surfaceColour (look), palette::text);
    g.setColour (colour);
    g.setFont (makeExactFontFor (button, 12.0f, 0.0f));
    drawFittedLine (g, text, compactTextArea (button, sideInset), juce::Justification::centred);
}

//==============================================================================
int shownNoteModeIndex (std::uint8_t mode, bool sampleTrack)
{
    // Sample tracks have no SLIDE, so a stored 2 is shown there as index 0, as is a value beyond
    // the list. The result is therefore a valid index into noteModeLabels.
    const auto highest = sampleTrack ? 1 : 2;
    return mode <= highest ? mode : 0;
}

// The mode a plain click leads to, used for the "next" texts. A note track cycles 0, 1, 2 and back
// to 0, while a sample track switches between 0 and 1.
int nextNoteModeIndex (std::uint8_t mode, bool sampleTrack)
{
    if (sampleTrack)
        return mode == 0 ? 1 : 0;

    if (mode == 1)
        return 2;

    // Mode 0 leads to 1, and so does an unknown value, because that is shown as mode 0.
    return mode == 2 ? 0 : 1;
}

//==============================================================================
int shownSampleModeIndex (std::uint8_t mode)
{
    // An invalid mode falls back to 0, ONE SHOT, which keeps the label lookup inside the array.
    return isValidSamplePlaybackMode (static_cast<SamplePlaybackMode> (mode)) ? mode : 0;
}

int nextSampleModeIndex (std::uint8_t mode)
{
    // Cycles through the four modes: 0, 1, 2, 3 and back to 0. Larger values also return 0, so the
    // result can always index the labels.
    return mode < 3 ? mode + 1 : 0;
}

// Joins the lines into one path of 2-pixel strokes, so a whole glyph is painted with a single
// fill.
juce::Path lineGlyph (std::initializer_list<juce::Line<float>> lines)
{
    juce::Path path;

    for (const auto& line : lines)
        path.addLineSegment (line, 2.0f);

    return path;
}

/** The glyphs of the four modes, relative to the icon square's origin, made once. */
const juce::Path* samplePlaybackModeGlyph (std::uint8_t mode)
{
    using L = juce::Line<float>;
    static const std::array<juce::Path, 4> glyphs {
        lineGlyph ({ L (4, 9, 13, 9), L (11, 6, 14, 9), L (11, 12, 14, 9) }),
        lineGlyph ({ L (6, 9, 12, 9) }),   // the gate's frame is a rectangle, drawn apart
        lineGlyph ({ L (4, 6, 13, 6), L (12, 4, 14, 6), L (12, 8, 14, 6), L (14, 6, 14, 12), L (14, 12, 5, 12) }),
        lineGlyph ({ L (4, 9, 14, 9), L (4, 9, 7, 6), L (4, 9, 7, 12), L (14, 9, 11, 6), L (14, 9, 11, 12) }),
    };

    // A mode beyond the array yields null, so the caller has to test the pointer before drawing.
    return mode < glyphs.size() ? &glyphs[mode] : nullptr;
}

//==============================================================================
juce::String stepSpeedLabel (int speed)
{
    const auto label = getStepSpeedDefinition (speed).label;
    // The length is passed explicitly, so the label's characters need no terminating zero, and
    // non-ASCII characters survive as UTF-8.
    return juce::String::fromUTF8 (label.data(), static_cast<int> (label.size()));
}

juce::String outputName (int bus)
{
    // Bus 0 is the main output and the others carry their own number, so bus 3 becomes "OUT 3".
    return bus == 0 ? juce::String ("MAIN") : "OUT " + juce::String (bus);
}
} // namespace

//==============================================================================
TrackNoteModeButton::TrackNoteModeButton (const juce::String& name)
    : juce::Button (name)
{
    updateAccessibilityText();
}

TrackNoteModeButton::~TrackNoteModeButton() = default;

// Must run after each change of mode or sampleTrack, since the texts are stored copies. The
// constructor calls it too, so that a new button has a title before the first setter call.
void TrackNoteModeButton::updateAccessibilityText()
{
    const juce::String current = noteModeLabels[static_cast<size_t> (shownNoteModeIndex (mode, sampleTrack))];
    const juce::String next = noteModeLabels[static_cast<size_t> (nextNoteModeIndex (mode, sampleTrack))];

    setTitle ((sampleTrack ? "Sample playback mode: " : "Track note mode: ") + current);
    setDescription ((sampleTrack ? "Controls sample playback for the selected track; press to select "
                                 : "Controls note articulation for the selected track; press to select ")
                    + next + "; right-click to choose a mode");
    setTooltip ("NOTE MODE: " + current + " (next: " + next + "; right-click: menu)");
}

void TrackNoteModeButton::setDisplayedMode (NotePlaybackMode newMode, bool isSampleTrack)
{
    // Kept as a raw number, so a value outside the known modes is stored as it came and only
    // mapped when it is shown.
    const auto modeValue = static_cast<std::uint8_t> (newMode);

    // Both fields count, because the same mode can need other texts on a sample track: mode 0
    // leads to TIE on both, but the title's wording differs.
    if (mode == modeValue && sampleTrack == isSampleTrack)
        return;

    mode = modeValue;
    sampleTrack = isSampleTrack;
    updateAccessibilityText();
    repaint();
    announceTitleChange (*this);
}

void TrackNoteModeButton::clicked (const juce::ModifierKeys& mods)
{
    // Only the kind of click is reported; the mode stays as it is until setDisplayedMode is
    // called.
    deliverThreeWayClick (onClickAction, mods);
}

void TrackNoteModeButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    // The labels are turned into juce::String once, on the first paint, rather than on each
    // repaint.
    static const std::array<juce::String, 3> labels { noteModeLabels[0], noteModeLabels[1], noteModeLabels[2] };
    const auto look = lookOf (*this, highlighted, down);
    paintCompactText (g, *this, look, enabledOr (look, palette::text, palette::disabledText),
                      labels[static_cast<size_t> (shownNoteModeIndex (mode, sampleTrack))], 8);
}

//==============================================================================
SamplePlaybackModeButton::SamplePlaybackModeButton (const juce::String& name)
    : juce::Button (name)
{
    updateAccessibilityText();
}

SamplePlaybackModeButton::~SamplePlaybackModeButton() = default;

void SamplePlaybackModeButton::updateAccessibilityText()
{
    // With mixed modes there is no single current mode to name, so the stored one is left out of
    // the texts.
    if (mixed)
    {
        setTitle ("MLTPL");
        setDescription ("Multiple playback modes. Click to set ONE SHOT; right-click for the playback mode menu. "
                        "Alt-click resets selected step overrides.");
        setTooltip ("MLTPL: click sets ONE SHOT; right-click: playback mode menu; Alt-click: reset step overrides");
        return;
    }

    const juce::String current = samplePlaybackModeLabels[static_cast<size_t> (shownSampleModeIndex (mode))];
    const juce::String next = samplePlaybackModeLabels[static_cast<size_t> (nextSampleModeIndex (mode))];

    auto description = "Current playback mode: " + current + ". Click to select " + next
                     + "; right-click for the playback mode menu.";
    auto tooltip = "Current: " + current + "; click: " + next + "; right-click: playback mode menu";

    // The Alt-click hint appears only when there is an override to reset.
    if (stepOverride)
    {
        description << " Alt-click resets the step override to the track default.";
        tooltip << "; Alt-click: reset step override";
    }

    setTitle (current);
    setDescription (description);
    setTooltip (tooltip);
}

void SamplePlaybackModeButton::setDisplayedMode (SamplePlaybackMode newMode, bool overridden, bool mixedModes)
{
    const auto modeValue = static_cast<std::uint8_t> (newMode);
    // Compared before the fields are overwritten. The texts are refreshed on each call, but a
    // repaint is asked for only when one of the three values differs.
    const auto changed = mode != modeValue || stepOverride != overridden || mixed != mixedModes;

    mode = modeValue;
    stepOverride = overridden;
    mixed = mixedModes;
    updateAccessibilityText();

    if (changed)
        repaint();
}

void SamplePlaybackModeButton::clicked (const juce::ModifierKeys& mods)
{
    if (! onClickAction)
        return;

    const auto current = static_cast<SamplePlaybackMode> (shownSampleModeIndex (mode));
    // Leaves out the left button's bit, so a left click and a keyboard press, which reports no
    // button, are treated alike.
    const auto flagsBesideLeft = mods.getRawFlags() & 0x1ef;
    constexpr int altFlag = 4;

    // The order decides the outcome. A right click alone is taken first, as its flag would
    // otherwise reach the "none" branch. Alt with the left button leaves exactly 4 and counts as
    // an Alt-click, while Alt with the right button leaves 36 and is reported as none.
    if (buttonclicks::isRightAlone (mods))
        onClickAction (SamplePlaybackModeClickAction::rightClick, current);
    else if (flagsBesideLeft == altFlag)
        onClickAction (SamplePlaybackModeClickAction::altClick, current);
    else if (flagsBesideLeft != 0)
        onClickAction (SamplePlaybackModeClickAction::none, current);
    else
        onClickAction (SamplePlaybackModeClickAction::click,
                       mixed ? SamplePlaybackMode::oneShot : static_cast<SamplePlaybackMode> (nextSampleModeIndex (mode)));
}

void SamplePlaybackModeButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    const auto origin = iconBoxOrigin (*this);

    g.setColour (surfaceColour (look));
    g.fillRect (origin.x, origin.y, 18, 18);
    g.setColour (palette::outline);
    g.drawRect (origin.x, origin.y, 18, 18, 1);

    // Disabled wins over the override, so the green mark shows only on a button that can be used.
    g.setColour (! look.enabled ? palette::disabledText : (stepOverride ? palette::green : palette::text));

    // Returns early, so the glyph of the stored mode isn't drawn over the mixed sign.
    if (mixed)
    {
        fillCells (g, origin, { { 4, 5, 2, 8 }, { 12, 5, 2, 8 }, { 6, 6 }, { 10, 6 }, { 8, 8 } });
        return;
    }

    // The frame is drawn with drawRect, and the short line from the glyph table then falls inside
    // it.
    if (mode == static_cast<std::uint8_t> (SamplePlaybackMode::gate))
        g.drawRect (origin.x + 4, origin.y + 5, 10, 8, 2);

    // The shared glyphs are relative to the icon square, so they are moved while drawing and the
    // cached paths stay unchanged.
    if (const auto* glyph = samplePlaybackModeGlyph (mode))
        g.fillPath (*glyph, juce::AffineTransform::translation (origin.toFloat()));
}

//==============================================================================
TrackStepSpeedButton::TrackStepSpeedButton (const juce::String& name)
    : juce::Button (name)
{
    updateAccessibilityText();
}

TrackStepSpeedButton::~TrackStepSpeedButton() = default;

void TrackStepSpeedButton::updateAccessibilityText()
{
    const auto base = readStepSpeed (baseStepSpeed);
    const auto effective = readStepSpeed (effectiveStepSpeed);
    const auto baseLabel = stepSpeedLabel (base);

    auto title = "Track step speed: " + baseLabel;

    // A differing effective speed takes precedence: the title then names that speed, and
    // "modulation assigned" is used only while both speeds are equal.
    if (base != effective)
        title << ", modulated to " << stepSpeedLabel (effective);
    else if (modulationAssigned)
        title << ", modulation assigned";

    setTitle (title);
    setDescription ("Duration of one sequencer step; press to choose a speed; scroll to step through the speeds");
    setTooltip ("SPEED: " + baseLabel + " (click: menu; wheel: faster or slower)");
}

void TrackStepSpeedButton::setStepSpeed (StepSpeed speed)
{
    const auto stored = readStepSpeed (speed);

    if (baseStepSpeed == stored)
        return;

    baseStepSpeed = stored;
    // Wheel movement gathered before the change is dropped, so it can't add to the first step away
    // from the new speed.
    wheelAccumulator = 0.0f;
    showChange();
}

void TrackStepSpeedButton::setEffectiveStepSpeed (StepSpeed speed)
{
    const auto stored = readStepSpeed (speed);

    if (effectiveStepSpeed == stored)
        return;

    effectiveStepSpeed = stored;
    showChange();
}

void TrackStepSpeedButton::setModulationAssigned (bool assigned)
{
    if (modulationAssigned == assigned)
        return;

    modulationAssigned = assigned;
    showChange();
}

// The shared end of the three setters. The texts come first, because the announcement makes
// assistive tools read the title.
void TrackStepSpeedButton::showChange()
{
    updateAccessibilityText();
    repaint();
    announceTitleChange (*this);
}

void TrackStepSpeedButton::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    if (! isEnabled())
        return;

    // The coasting after a flick is ignored and clears the count, so the speed stops changing when
    // the fingers leave the trackpad.
    if (wheel.isInertial)
    {
        wheelAccumulator = 0.0f;
        return;
    }

    // Undoes the system's reversed scrolling, so the same physical movement gives the same
    // direction under either setting.
    const auto delta = wheel.isReversed ? -wheel.deltaY : wheel.deltaY;

    // A notched wheel gives one step per event whatever its delta, and a delta of zero gives none.
    if (! wheel.isSmooth)
    {
        wheelAccumulator = 0.0f;

        if (delta > 0.0f)
            deliverWheelSteps (1, StepSpeedClickAction::wheelUp);
        else if (delta < 0.0f)
            deliverWheelSteps (1, StepSpeedClickAction::wheelDown);

        return;
    }

    // A change of direction starts the count afresh.
    if ((delta > 0.0f && wheelAccumulator < 0.0f) || (delta < 0.0f && wheelAccumulator > 0.0f))
        wheelAccumulator = 0.0f;

    wheelAccumulator += delta;
    // The cast rounds down to whole steps. A stored 0.15 plus a delta of 0.35 makes 0.5, which is
    // 2.5 times the step size, so 2 steps are sent and about 0.1 is kept.
    const auto steps = static_cast<int> (std::abs (wheelAccumulator) / wheelStepDelta);

    if (steps <= 0)
        return;

    const auto up = wheelAccumulator > 0.0f;
    const auto remaining = std::abs (wheelAccumulator) - static_cast<float> (steps) * wheelStepDelta;
    // The remainder keeps its sign, which the direction test above relies on. It is stored before
    // the steps are delivered, because a callback may reset it through setStepSpeed or delete the
    // button.
    wheelAccumulator = up ? remaining : -remaining;
    deliverWheelSteps (steps, up ? StepSpeedClickAction::wheelUp : StepSpeedClickAction::wheelDown);
}

void TrackStepSpeedButton::deliverWheelSteps (int count, StepSpeedClickAction action)
{
    // A callback may delete this button. The loop tests the pointer before it touches
    // onClickAction, so a deleted button's member is not read, and it also stops if the callback
    // has been cleared.
    const SafePointer<TrackStepSpeedButton> self (this);

    for (int i = 0; i < count && self != nullptr && onClickAction; ++i)
        onClickAction (action);
}

void TrackStepSpeedButton::clicked (const juce::ModifierKeys& mods)
{
    if (! onClickAction)
        return;

    const auto releaseFlags = buttonclicks::exactFlags (mods);
    // Left, right and keyboard presses all count as a click. A modifier key or a second button
    // changes the exact flags, and the owner is then told none.
    const auto plainLeftOrRight = releaseFlags == 0 || releaseFlags == buttonclicks::leftFlag || releaseFlags == buttonclicks::rightFlag;
    onClickAction (plainLeftOrRight ? StepSpeedClickAction::click : StepSpeedClickAction::none);
}

void TrackStepSpeedButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    const auto base = readStepSpeed (baseStepSpeed);
    const auto effective = readStepSpeed (effectiveStepSpeed);
    const auto differ = base != effective;

    // The accent colour marks modulation even while it leaves the speed unchanged, so an
    // assignment is visible before it has an effect.
    auto colour = (differ || modulationAssigned) ? palette::accent : palette::text;

    if (! look.enabled)
        colour = palette::disabledText;

    // Both speeds are shown only when they differ, with the base first and the modulated one after
    // the sign.
    const auto shownText = differ ? stepSpeedLabel (base) + " > " + stepSpeedLabel (effective) : stepSpeedLabel (base);
    paintCompactText (g, *this, look, colour, shownText, 6);
}

//==============================================================================
TrackAudioOutputButton::TrackAudioOutputButton (const juce::String& name)
    : juce::Button (name)
{
    updateAccessibilityText();
}

TrackAudioOutputButton::~TrackAudioOutputButton() = default;

void TrackAudioOutputButton::updateAccessibilityText()
{
    const auto name = outputName (outputBus);
    const juce::String unavailable = available ? "" : "; unavailable";

    setTitle ("Track audio output: " + name + unavailable);
    setDescription ("Audio output bus for the selected track; press to choose an output" + unavailable);
    setTooltip ("OUTPUT: " + name + (available ? "" : " (unavailable)") + " (click to choose)");
}

void TrackAudioOutputButton::setOutput (int bus, bool isAvailable)
{
    // Taken before the fields change. The texts are rebuilt either way, but the repaint and the
    // announcement are kept for a real change, so repeated calls don't make a screen reader speak
    // again.
    const auto changed = outputBus != bus || available != isAvailable;

    outputBus = bus;
    available = isAvailable;
    updateAccessibilityText();

    if (! changed)
        return;

    repaint();
    announceTitleChange (*this);
}

void TrackAudioOutputButton::clicked (const juce::ModifierKeys& mods)
{
    const auto releaseFlags = buttonclicks::exactFlags (mods);

    // The flags must be 0, 16 or 32. A left click with Shift gives 17, for example, and this test
    // then fails.
    if ((releaseFlags == 0 || releaseFlags == buttonclicks::leftFlag || releaseFlags == buttonclicks::rightFlag) && onClick)
        onClick();
}

void TrackAudioOutputButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    // An unavailable bus stays on display, dimmed and with an exclamation mark, so the user can
    // see which output is chosen. The disabled colour replaces the dimmed one.
    auto colour = available ? palette::text : palette::dimText;

    if (! look.enabled)
        colour = palette::disabledText;

    const auto shownText = available ? outputName (outputBus) : outputName (outputBus) + " !";
    paintCompactText (g, *this, look, colour, shownText, 6);
}
} // namespace quenova
