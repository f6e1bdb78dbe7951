/*
 * Draws the small track buttons entirely in code, from pixel cells, outlines and letters. In each
 * paintButton, lookOf first folds the enabled, hover and press state into one look, then the
 * surface is painted, then the glyph goes on top, so these steps can't be swapped. Glyph
 * coordinates count from an origin obtained for the button rather than from its corner. The two
 * lettered toggles keep their on state in the juce::Button base, where setActive updates it
 * without telling listeners.
 */
#include "ui/kit/TrackButtons.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/TrackButtonsPainting.h"

namespace quenova
{
using namespace buttonpainting;

namespace
{
juce::uint8 brighterChannel (juce::uint8 channel)
{
    // The distance to white shrinks by a factor of 1.1, so the result can't pass 255 and the cast
    // can't overflow: 0 gives 23, 100 gives 114 and 255 stays 255.
    return static_cast<juce::uint8> (255.0 - (255.0 - channel) / 1.1);
}

juce::uint8 darkerChannel (juce::uint8 channel)
{
    // Dividing keeps the value between 0 and 255, and the cast drops the fraction: 255 gives 223,
    // 100 gives 87 and 0 stays 0.
    return static_cast<juce::uint8> (channel / 1.14);
}

/** The hovered and pressed forms of an active toggle's colour. */
juce::Colour brighterActive (juce::Colour c)
{
    // Alpha is carried over unchanged, here and in the darker form, so a translucent colour stays
    // equally translucent under the mouse.
    return juce::Colour (brighterChannel (c.getRed()), brighterChannel (c.getGreen()), brighterChannel (c.getBlue()), c.getAlpha());
}

juce::Colour darkerActive (juce::Colour c)
{
    return juce::Colour (darkerChannel (c.getRed()), darkerChannel (c.getGreen()), darkerChannel (c.getBlue()), c.getAlpha());
}

/** The letter of a toggle, centred in its 18-pixel square. */
void drawToggleLetter (juce::Graphics& g, const juce::Component& button, const ButtonLook& look, bool on,
                       const juce::String& letter)
{
    // An active toggle has a coloured or light fill, hence a black letter. When disabled it is the
    // same black at alpha 0x52, which lets the fill show through.
    const auto onColour = look.enabled ? palette::black : juce::Colour (0x52000000);
    const auto offColour = look.enabled ? palette::text : palette::disabledGlyph;
    const auto box = iconBoxOrigin (button);

    g.setColour (on ? onColour : offColour);
    g.setFont (makeExactFontFor (button, 13.0f, 0.0f));
    g.drawText (letter, box.x, box.y, 18, 18, juce::Justification::centred, false);
}

// Brings a toggle in line with a state decided elsewhere. Listeners hear nothing, so an owner can
// call this from its own change handling without starting a loop.
void setToggleQuietly (juce::Button& button, bool on)
{
    // An unchanged state costs no repaint, which makes repeated calls cheap.
    if (button.getToggleState() == on)
        return;

    button.setToggleState (on, juce::dontSendNotification);
    button.repaint();
}
} // namespace

//==============================================================================
TrackIconButton::TrackIconButton (const juce::String& name, int iconKind)
    : juce::Button (name), kind (iconKind)
{
    setTitle (name);
}

TrackIconButton::~TrackIconButton() = default;

void TrackIconButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    paintIconBox (g, *this, look, surfaceColour (look), palette::text);
    // Set after the box is painted, because fillCells takes no colour and uses the one the
    // graphics context holds at that moment.
    g.setColour (enabledOr (look, palette::text, palette::disabledGlyph));

    const auto box = iconBoxOrigin (*this);

    // An unknown kind is accepted and leaves the box without a glyph.
    switch (kind)
    {
        case 0:
            fillCells (g, box, { { 3, 5, 2, 10 }, { 3, 13, 10, 2 }, { 4, 5, 6, 2 }, { 11, 3, 4, 2 },
                                 { 13, 3, 2, 4 }, { 9, 5, 4, 2 }, { 11, 7 }, { 9, 9 } });
            break;
        case 1:
            // A chevron pointing left: the tip is at x 5, and the arms step 2 pixels right for
            // each 2 pixels up or down.
            fillCells (g, box, { { 5, 8 }, { 7, 6 }, { 7, 10 }, { 9, 4 }, { 9, 12 } });
            break;
        case 2:
            // The mirror image of kind 1, with the tip at x 11 and the arms ending at x 7.
            fillCells (g, box, { { 11, 8 }, { 9, 6 }, { 9, 10 }, { 7, 4 }, { 7, 12 } });
            break;
        default:
            break;
    }
}

//==============================================================================
TrackMutationButton::TrackMutationButton (const juce::String& name, int iconKind)
    : juce::Button (name), kind (iconKind)
{
    setTitle (name);
}

TrackMutationButton::~TrackMutationButton() = default;

void TrackMutationButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    paintIconBox (g, *this, look, surfaceColour (look), palette::text);
    g.setColour (enabledOr (look, palette::text, palette::disabledGlyph));

    const auto box = iconBoxOrigin (*this);

    switch (kind)
    {
        case 0:
            // A plus: both bars are 10 long and 2 thick and span 4 to 14, so they cross at (9, 9),
            // the middle of the 18-pixel box.
            fillCells (g, box, { { 4, 8, 10, 2 }, { 8, 4, 2, 10 } });
            break;
        case 1:
            fillCells (g, box, { { 4, 8, 10, 2 } });
            break;
        case 2:
            // Two 8-pixel squares offset by 5, so they overlap between 8 and 11 on both axes.
            drawRectOutlines (g, box, { { 3, 3, 8, 8 }, { 8, 8, 8, 8 } }, 2);
            break;
        default:
            break;
    }
}

//==============================================================================
TrackMixButton::TrackMixButton (const juce::String& labelText, const juce::String& name, juce::Colour colour)
    : juce::Button (name), label (labelText), activeColour (colour)
{
    setButtonText (name);
    setTitle (name);
    // A click flips the state in the base class by itself; setActive is for changes that come from
    // elsewhere.
    setClickingTogglesState (true);
}

TrackMixButton::~TrackMixButton() = default;

void TrackMixButton::setActive (bool on)
{
    setToggleQuietly (*this, on);
}

void TrackMixButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    const auto on = getToggleState();
    // The hover and press colours are derived from the button's own active colour, so a button
    // given another colour needs no further palette entries.
    const auto fill = on ? pickByState (look, activeColour, brighterActive (activeColour), darkerActive (activeColour))
                         : surfaceColour (look);
    paintIconBox (g, *this, look, fill, palette::text);
    drawToggleLetter (g, *this, look, on, label);
}

//==============================================================================
TrackPageFollowButton::TrackPageFollowButton (const juce::String& name)
    : juce::Button (name)
{
}

TrackPageFollowButton::~TrackPageFollowButton() = default;

// The constructor doesn't make clicks flip the state, unlike the mix button's, so the lit look
// follows what is passed here.
void TrackPageFollowButton::setActive (bool on)
{
    setToggleQuietly (*this, on);
}

void TrackPageFollowButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    const auto on = getToggleState();
    const auto fill = on ? pickByState (look, palette::lightSurface, palette::lightSurfaceHovered,
                                        palette::lightSurfacePressed)
                         : surfaceColour (look);
    paintIconBox (g, *this, look, fill, palette::text);

    // Made once and shared by all instances, so painting doesn't build a string each time.
    static const juce::String letter ("F");
    drawToggleLetter (g, *this, look, on, letter);
}

//==============================================================================
TrackPatternShiftButton::TrackPatternShiftButton (PatternShiftDirection shiftDirection, int trackNumber)
    : juce::Button ("Shift pattern"), direction (shiftDirection)
{
    // Zero and negative track numbers are raised to 1, so the texts never name a track below the
    // first.
    const auto nn = twoDigitTrackNumber (juce::jmax (trackNumber, 1));
    const auto left = direction == PatternShiftDirection::left;
    const juce::String word = left ? "left" : "right";

    setTitle ("Shift Track " + nn + " pattern " + word);
    setDescription ("Shift Track " + nn + " pattern " + word + " by one step; "
                    + (left ? "step 01 wraps to the last step of the pattern's pages"
                            : "the last step of the pattern's pages wraps to step 01"));
    setTooltip ("Shift pattern " + word + " 1 step - Track " + nn);
    // A mouse click leaves the keyboard focus where it was, so shifting a pattern doesn't take key
    // input away from another component.
    setMouseClickGrabsKeyboardFocus (false);
}

TrackPatternShiftButton::~TrackPatternShiftButton() = default;

void TrackPatternShiftButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    paintIconBox (g, *this, look, surfaceColour (look), palette::text);
    g.setColour (enabledOr (look, palette::text, palette::disabledGlyph));

    const auto cell = iconCellOrigin (*this);

    // Both chevrons use the same five rows, 3 to 11; only the x positions are mirrored, with the
    // tip at 5 for left and 9 for right.
    if (direction == PatternShiftDirection::left)
        fillCells (g, cell, { { 9, 3 }, { 7, 5 }, { 5, 7 }, { 7, 9 }, { 9, 11 } });
    else
        fillCells (g, cell, { { 5, 3 }, { 7, 5 }, { 9, 7 }, { 7, 9 }, { 5, 11 } });
}

//==============================================================================
TrackPatternFillButton::TrackPatternFillButton (const juce::String& name, LookAndFeel& lf)
    : juce::Button (name), lookAndFeel (lf)
{
}

TrackPatternFillButton::~TrackPatternFillButton() = default;

void TrackPatternFillButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    // Centres a 40 by 18 box. A button of 60 by 24 puts it at (10, 3); an odd spare pixel ends up
    // on the right or bottom.
    const auto box = juce::Point<int> ((getWidth() - 40) / 2, (getHeight() - 18) / 2);
    // The outline is one pixel smaller than the box and moved by half a pixel, so its edges run
    // through pixel centres, from 0.5 to 39.5 across the box.
    const auto& path = roundedRectanglePath (juce::Rectangle<float> (39.0f, 17.0f).withPosition (box.toFloat() + juce::Point<float> (0.5f, 0.5f)), 2.0f);

    g.setColour (surfaceColour (look));
    g.fillPath (path);

    // Drawn after the fill, which would otherwise cover the inner half of the 2-pixel line.
    if (look.focused)
    {
        g.setColour (palette::text);
        g.strokePath (path, juce::PathStrokeType (2.0f));
    }

    static const juce::String fillText ("FILL");
    g.setColour (enabledOr (look, palette::text, juce::Colour (0x52a0a0a0)));
    g.setFont (lookAndFeel.makeExactFont (11.0f, 0.0f));
    // The text area lies inside the 40 by 18 box, with 4 pixels free at each side and 1 above and
    // below.
    drawFittedLine (g, fillText, { box.x + 4, box.y + 1, 32, 16 }, juce::Justification::centred);
}
} // namespace quenova
