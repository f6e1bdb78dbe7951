/*
 * Paints the history, play and record buttons and turns presses of the record button into actions.
 * Each paintButton() takes a ButtonLook and hands it to the shared painters. For the record
 * button, mouseDown() starts a delay, and longPressElapsed() runs the action and sets
 * longPressFired if the press is still held. mouseUp() then lets the base class call clicked(),
 * which stays silent after a long press, and clears the flag last.
 */
#include "ui/kit/TrackButtons.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/TrackButtonsClicks.h"
#include "ui/kit/TrackButtonsPainting.h"
#include "ui/kit/UiHelpers.h"

namespace quenova
{
using namespace buttonpainting;

namespace
{
constexpr int longPressMilliseconds = 500;

/** The play and record buttons: a surface over the whole bounds, lit in their colour, and a
    three-letter word. */
void paintTransportButton (juce::Graphics& g, const juce::Button& button, const ButtonLook& look, bool lit,
                           juce::Colour litFill, juce::Colour litHovered, juce::Colour litPressed,
                           juce::Colour textColour, const juce::String& word)
{
    // A 60 x 20 button gives a 59 x 19 surface at (0.5, 0.5); a button without size gives an empty
    // one.
    const auto area = juce::Rectangle<float> (0.5f, 0.5f, static_cast<float> (juce::jmax (button.getWidth() - 1, 0)),
                                              static_cast<float> (juce::jmax (button.getHeight() - 1, 0)));
    g.setColour (lit ? pickByState (look, litFill, litHovered, litPressed) : surfaceColour (look));
    g.fillPath (roundedRectanglePath (area, 2.0f));

    // Only the word fades on a disabled button: a lit one keeps its full litFill. The cast selects
    // the byte overload of withAlpha, as a plain int would be ambiguous with the float one.
    g.setColour (look.enabled ? textColour : textColour.withAlpha (static_cast<juce::uint8> (0x52)));
    g.setFont (makeExactFontFor (button, 13.0f, 0.0f));
    g.drawText (word, button.getLocalBounds(), juce::Justification::centred, false);
}
} // namespace

//==============================================================================
HistoryButton::HistoryButton (const juce::String& name)
    : juce::Button (name)
{
}

HistoryButton::~HistoryButton() = default;

void HistoryButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    paintIconBox (g, *this, look, surfaceColour (look), palette::green);
    g.setColour (enabledOr (look, palette::text, palette::disabledGlyph));

    const auto cell = iconCellOrigin (*this);

    // The two glyphs mirror each other across the 16-pixel cell: x becomes 16 - x - w, so { 2, 7,
    // 10, 2 } turns into { 4, 7, 10, 2 }. Change them together.
    if (direction == 0)
        fillCells (g, cell, { { 2, 7, 10, 2 }, { 2, 5 }, { 4, 3 }, { 4, 9 }, { 6, 11 }, { 10, 5 }, { 12, 7, 2, 5 }, { 10, 12 } });
    else
        fillCells (g, cell, { { 4, 7, 10, 2 }, { 12, 5 }, { 10, 3 }, { 10, 9 }, { 8, 11 }, { 4, 5 }, { 2, 7, 2, 5 }, { 4, 12 } });
}

//==============================================================================
PlayButton::PlayButton (const juce::String& name)
    : juce::Button (name)
{
}

PlayButton::~PlayButton() = default;

void PlayButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    static const juce::String word ("PLY");
    const auto lit = isLit();
    // While unlit, a button that is on or pending still differs from an idle one by its yellow
    // word.
    const auto textColour = lit ? palette::black : ((playOn || pending) ? palette::yellow : palette::dimText);

    paintTransportButton (g, *this, lookOf (*this, highlighted, down), lit, palette::yellow,
                          juce::Colour (0xffffd920), juce::Colour (0xffdfbb08), textColour, word);
}

//==============================================================================
RecordButton::RecordButton (const juce::String& name)
    : juce::Button (name)
{
}

RecordButton::~RecordButton() = default;

void RecordButton::mouseDown (const juce::MouseEvent& e)
{
    // A flag left over from an earlier press would swallow this press's click.
    longPressFired = false;

    // Only an exact left press can become a long one; any other press drops a delay still running.
    // The action captures this, so the delay must not outlive the button.
    if (isEnabled() && buttonclicks::exactFlags (e.mods) == buttonclicks::leftFlag)
        longPressDelay.start (longPressMilliseconds, [this] { longPressElapsed(); });
    else
        longPressDelay.cancel();

    juce::Button::mouseDown (e);
}

void RecordButton::mouseUp (const juce::MouseEvent& e)
{
    // The click's action may delete this button, so the flag is touched afterwards only if the
    // button still exists.
    const SafePointer<RecordButton> self (this);

    // Cancelled first, so that no long press is pending while the click's action runs.
    longPressDelay.cancel();
    // The base class calls clicked() from here when the release counts as a click, so
    // longPressFired must keep its value until this returns.
    juce::Button::mouseUp (e);

    if (self != nullptr)
        longPressFired = false;
}

void RecordButton::clicked (const juce::ModifierKeys& mods)
{
    if (longPressFired || ! onClickAction)
        return;

    // In juce's modifier flags, 16 for the left button plus 4 for alt.
    constexpr int leftWithAlt = 20;

    if (buttonclicks::isPlain (mods))
        onClickAction (RecordClickAction::click);
    else if (buttonclicks::exactFlags (mods) == leftWithAlt)
        onClickAction (RecordClickAction::altClickOrLongPress);
    else if (buttonclicks::exactFlags (mods) == buttonclicks::rightFlag)
        onClickAction (RecordClickAction::rightClick);
    else
        onClickAction (RecordClickAction::none);
}

void RecordButton::longPressElapsed()
{
    // The press must still hold the button down: a pointer that wandered off cancels it.
    if (! isDown() || ! isEnabled() || ! isLeftMouseButtonDownNow())
        return;

    // Set before the action, so that the release is already marked as spent while the action runs.
    // Nothing of the button is touched after the action.
    longPressFired = true;

    if (onClickAction)
        onClickAction (RecordClickAction::altClickOrLongPress);
}

void RecordButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    static const juce::String recordWord ("REC");
    static const juce::String stopWord ("STP");
    const auto lit = isLit();
    // Any state but 0 colours the unlit word red; state 3 alone also changes it to STP.
    const auto textColour = lit ? palette::black : (displayState != 0 ? palette::red : palette::dimText);

    paintTransportButton (g, *this, lookOf (*this, highlighted, down), lit, palette::red,
                          juce::Colour (0xffff4064), juce::Colour (0xffdf274a), textColour,
                          displayState == 3 ? stopWord : recordWord);
}
} // namespace quenova
