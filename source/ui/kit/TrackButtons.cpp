/*
 * Turns state written by the owner into the faces and accessibility texts of the track row and
 * header buttons. setSelectedScale() and setPluginName() refresh the texts and repaint at once;
 * for the play order and page buttons the owner writes the public fields, then calls
 * updateAccessibilityText(), which does not repaint, so the owner must ask for that too. Painting
 * reads the fields afresh and picks colours from the state lookOf() reports. A click changes no
 * field here: it only goes out to the owner, who writes the new state back. The buttons that draw
 * text keep a reference to the LookAndFeel, which must outlive them.
 */
#include "ui/kit/TrackButtons.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/TrackButtonsClicks.h"
#include "ui/kit/TrackButtonsPainting.h"

#include <array>

namespace quenova
{
using namespace buttonpainting;

namespace
{
// Indexed by semitones above C and spelt with sharps only, so root 10 reads "A#".
constexpr std::array<const char*, 12> sharpNoteNames { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
// The order is that of the mode numbers and must match the cases of paintPlaybackModeIcon().
constexpr std::array<const char*, 4> playbackModeLabels { "Forward", "Backward", "Random", "Random Fixed" };

juce::String scaleText (const std::optional<MusicalScale>& scale)
{
    // The presence test comes first because the others read the value. The two range tests keep a
    // bad root or kind, such as root 12, from indexing past its table; it reads as no scale
    // instead.
    if (! scale.has_value() || scale->root >= sharpNoteNames.size() || scale->kind >= scaleKinds.size())
        return "SCALE";

    return juce::String (sharpNoteNames[scale->root]) + "-" + scaleKinds[scale->kind].shortName;
}

// The result indexes playbackModeLabels, so the stored byte goes through readPlaybackMode() rather
// than being used directly.
int readPlaybackModeIndex (std::uint8_t mode)
{
    return static_cast<int> (readPlaybackMode (mode));
}

void paintPlaybackModeIcon (juce::Graphics& g, juce::Point<int> cell, std::uint8_t mode)
{
    switch (mode)
    {
        case 0:
            fillCells (g, cell, { { 2, 7, 9, 2 }, { 8, 3 }, { 10, 5 }, { 12, 7 }, { 10, 9 }, { 8, 11 } });
            break;
        case 1:
            // The forward arrow mirrored: its points at x 8, 10 and 12 move to 6, 4 and 2, so a
            // change to one arrow needs the same change in the other.
            fillCells (g, cell, { { 5, 7, 9, 2 }, { 6, 3 }, { 4, 5 }, { 2, 7 }, { 4, 9 }, { 6, 11 } });
            break;
        case 2:
            fillCells (g, cell, { { 1, 3, 4, 2 }, { 1, 11, 4, 2 }, { 5, 3 }, { 5, 11 }, { 6, 4 }, { 6, 10 },
                                  { 7, 5 }, { 7, 9 }, { 8, 6 }, { 8, 8 }, { 9, 7 }, { 10, 8 }, { 10, 6 },
                                  { 11, 9 }, { 11, 5 }, { 12, 10 }, { 12, 4 }, { 12, 1 }, { 14, 3 },
                                  { 12, 5 }, { 12, 9 }, { 14, 11 }, { 12, 13 } });
            break;
        case 3:
            fillCells (g, cell, { { 2, 2, 12, 2 }, { 2, 12, 12, 2 }, { 2, 4, 2, 8 }, { 12, 4, 2, 8 },
                                  { 5, 5 }, { 9, 4 }, { 6, 9 }, { 10, 9 } });
            break;
        default:
            break;
    }
}
} // namespace

juce::String twoDigitTrackNumber (int trackNumber)
{
    // Padding only adds digits: 7 gives "07", while 100 stays "100".
    return juce::String (trackNumber).paddedLeft ('0', 2);
}

//==============================================================================
ScaleSelectorButton::ScaleSelectorButton (const juce::String& name, LookAndFeel& lf)
    : juce::Button (name), lookAndFeel (lf)
{
    // The framework starts a button's text as its component name; this replaces it before the
    // first paint.
    setSelectedScale (std::nullopt);
}

ScaleSelectorButton::~ScaleSelectorButton() = default;

void ScaleSelectorButton::setSelectedScale (std::optional<MusicalScale> scale)
{
    hasScale = scale.has_value();
    // The same text is drawn by paintButton() and spoken in the title, so the two cannot differ.
    const auto shownText = scaleText (scale);

    if (getButtonText() != shownText)
        setButtonText (shownText);

    setTitle ("Global scale: " + shownText);
    setDescription ("Choose the global musical scale used by Quenova sequencing tools");
    setTooltip ("Choose global scale; current: " + shownText);
    repaint();
}

void ScaleSelectorButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    // Disabled outranks pressed, and pressed outranks hovered or focused. The disabled colours are
    // the light and the grey text at 45 % opacity (0x73 of 0xff), so a chosen scale still stands
    // out from none.
    const auto look = lookOf (*this, highlighted, down);
    auto colour = hasScale ? palette::text : palette::dimText;

    if (! look.enabled)
        colour = hasScale ? juce::Colour (0x73f2f2f2) : juce::Colour (0x73a0a0a0);
    else if (look.pressed)
        colour = juce::Colour (0xffd4b208);
    else if (look.hovered || look.focused)
        colour = palette::yellow;

    g.setColour (colour);
    g.setFont (lookAndFeel.makeExactFont (12.0f, 0.0f));
    drawFittedLine (g, getButtonText(), getLocalBounds(), juce::Justification::centredLeft);

    // Hover and focus share the yellow text; the one-pixel line along the bottom edge tells
    // keyboard focus apart.
    if (look.focused && getWidth() > 0)
        g.fillRect (0, getHeight() - 1, getWidth(), 1);
}

//==============================================================================
TrackNumberButton::TrackNumberButton (const juce::String& name, int number, LookAndFeel& lf)
    : juce::Button (name), trackNumber (juce::jmax (number, 1)), lookAndFeel (lf)
{
}

TrackNumberButton::~TrackNumberButton() = default;

void TrackNumberButton::clicked (const juce::ModifierKeys& mods)
{
    // The framework runs this for a press of any mouse button, so the modifiers are what tell a
    // right click from a left one.
    deliverThreeWayClick (onClickAction, mods);
}

void TrackNumberButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    auto colour = trackSelected ? palette::green : palette::text;

    // A press shows green whether or not the track is selected, while hover and focus brighten
    // only a selected number.
    if (look.pressed)
        colour = juce::Colour (0xff16c962);
    else if (look.hovered || look.focused)
        colour = trackSelected ? juce::Colour (0xff75ffaa) : palette::text;

    g.setColour (colour);
    g.setFont (lookAndFeel.makeExactFont (17.0f, 0.04f));
    g.drawText (twoDigitTrackNumber (trackNumber), getLocalBounds(), juce::Justification::centred, false);

    if (latencyChangePending)
    {
        g.setColour (palette::yellow);
        // A 4-pixel dot, centred across the width and ending one pixel above the bottom edge: at
        // height 30 it covers 25 to 29.
        g.fillEllipse (static_cast<float> (getWidth()) * 0.5f - 2.0f, static_cast<float> (getHeight() - 5), 4.0f, 4.0f);
    }
}

//==============================================================================
TrackPluginButton::TrackPluginButton (const juce::String& name, int number, LookAndFeel& lf)
    : juce::Button (name), trackNumber (juce::jmax (number, 1)), lookAndFeel (lf)
{
    // Replaces the component name, which the framework uses as the first button text, with the
    // text for no instrument.
    setPluginName ({});
}

TrackPluginButton::~TrackPluginButton() = default;

void TrackPluginButton::setPluginName (const juce::String& pluginName)
{
    // Upper case goes into the spoken texts as well as the face.
    const auto shownText = pluginName.isEmpty() ? juce::String ("NO INSTRUMENT") : pluginName.toUpperCase();

    if (getButtonText() != shownText)
        setButtonText (shownText);

    const auto nn = twoDigitTrackNumber (trackNumber);
    setTitle ("Choose instrument for Track " + nn);
    setDescription ("Choose or replace the hosted instrument for Track " + nn + "; current: " + shownText);
    setTooltip ("Choose or replace instrument - Track " + nn + " (current: " + shownText + ")");
    repaint();
}

void TrackPluginButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    auto colour = palette::dimText;

    if (look.pressed)
        colour = palette::green;
    else if (look.hovered || look.focused)
        colour = palette::text;

    g.setColour (colour);
    g.setFont (lookAndFeel.makeExactFont (13.0f, 0.0f));
    drawFittedLine (g, getButtonText(), getLocalBounds(), juce::Justification::centredLeft);
}

//==============================================================================
TrackPlaybackModeButton::TrackPlaybackModeButton (const juce::String& name, int number)
    : juce::Button (name), trackNumber (juce::jmax (number, 1))
{
    updateAccessibilityText();
}

TrackPlaybackModeButton::~TrackPlaybackModeButton() = default;

void TrackPlaybackModeButton::updateAccessibilityText()
{
    const auto currentIndex = readPlaybackModeIndex (mode);
    const juce::String current = playbackModeLabels[static_cast<size_t> (currentIndex)];
    // Wraps from the last mode to the first: index 3 gives (3 + 1) % 4 = 0, "Forward". The button
    // only announces this mode, so the owner's click handling must advance in the same order for
    // the text to hold.
    const juce::String next = playbackModeLabels[static_cast<size_t> ((currentIndex + 1) % 4)];
    const auto nn = twoDigitTrackNumber (trackNumber);

    setTitle ("Track " + nn + " playback mode: " + current);
    setDescription ("Track " + nn + " plays steps " + current + "; press to select " + next
                    + "; right-click to choose a mode");
    setTooltip ("Playback mode: " + current + " - Track " + nn + " (next: " + next + "; right-click: menu)");
}

void TrackPlaybackModeButton::clicked (const juce::ModifierKeys& mods)
{
    deliverThreeWayClick (onClickAction, mods);
}

void TrackPlaybackModeButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    // The box goes first, since the icon is drawn on top of it.
    paintIconBox (g, *this, look, surfaceColour (look), palette::text);
    g.setColour (enabledOr (look, palette::text, palette::disabledGlyph));
    paintPlaybackModeIcon (g, iconCellOrigin (*this), mode);
}

//==============================================================================
TrackPageButton::TrackPageButton (const juce::String& name, int number, int index, LookAndFeel& lf)
    : juce::Button (name), trackNumber (juce::jmax (number, 1)), pageIndex (juce::jmax (index, 0)), lookAndFeel (lf)
{
    updateAccessibilityText();
}

TrackPageButton::~TrackPageButton() = default;

void TrackPageButton::updateAccessibilityText()
{
    const auto page = juce::String (pageIndex + 1);
    // Pages hold 32 steps, counted from 1 in the text: page index 2 gives "65-96".
    const auto steps = juce::String (pageIndex * 32 + 1) + "-" + juce::String (pageIndex * 32 + 32);
    const auto nn = twoDigitTrackNumber (trackNumber);

    auto description = "Show steps " + steps + " of Track " + nn;

    // The three flags are independent, so their phrases can add up. Call this again after changing
    // one of them, or the spoken text falls behind the face.
    if (shown)
        description << "; currently shown";

    if (containsPlayingStep)
        description << "; contains the playing step";

    if (beyondPatternLength)
        description << "; beyond TR LENGTH, so playback skips it";

    description << "; while the transport plays, holds this page until it stops; right-click for the page menu";

    setTitle ("Track " + nn + " page " + page);
    setDescription (description);
    setTooltip ("Page " + page + " (steps " + steps + ") - Track " + nn + " (right-click: menu)");
}

void TrackPageButton::clicked (const juce::ModifierKeys& mods)
{
    deliverThreeWayClick (onClickAction, mods);
}

void TrackPageButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const auto look = lookOf (*this, highlighted, down);
    // A shown page has a light fill, which is why its number turns black below.
    const auto fill = shown ? pickByState (look, palette::lightSurface, palette::lightSurfaceHovered,
                                           palette::lightSurfacePressed)
                            : surfaceColour (look);
    paintIconBox (g, *this, look, fill, palette::text);

    auto colour = shown ? palette::black : palette::text;

    // Dims to 55 % opacity (0x8c of 0xff), keeping dark on light or grey on dark. Being disabled
    // multiplies that again, to about 18 %.
    if (beyondPatternLength)
        colour = shown ? juce::Colour (0x8c000000) : juce::Colour (0x8ca0a0a0);

    if (! look.enabled)
        colour = colour.withMultipliedAlpha (0.32f);

    const auto box = iconBoxOrigin (*this);
    static const juce::String pageNumbers[] { "1", "2", "3", "4", "5", "6", "7", "8" };
    // The usual eight numbers are built once rather than at every paint; index 8 and up makes its
    // own text. A negative index would read before the table: the constructor clamps it to 0, and
    // later writes to the public field must keep to that.
    const auto& number = pageIndex < 8 ? pageNumbers[pageIndex] : juce::String (pageIndex + 1);

    g.setColour (colour);
    g.setFont (lookAndFeel.makeExactFont (13.0f, 0.0f));
    g.drawText (number, box.x, box.y, 18, 18, juce::Justification::centred, false);

    if (containsPlayingStep)
    {
        // The ring's path runs 2 pixels outside the 18-pixel box. Its 2-pixel stroke reaches 1
        // pixel to either side, leaving a 1-pixel gap and needing 3 free pixels around the box to
        // avoid being clipped.
        const auto ring = juce::Rectangle<int> (box.x - 2, box.y - 2, 22, 22).toFloat();
        g.setColour (palette::yellow);
        g.strokePath (roundedRectanglePath (ring, 3.0f), juce::PathStrokeType (2.0f));
    }
}
} // namespace quenova
