/*
 * Checks the wording, click handling and painting of the track-row buttons through GoogleTest.
 * Tests that sweep several states keep them in a local table of rows and reuse one button, so a
 * row must set each property its expectations depend on. Texts are read back from the JUCE button,
 * while painting is checked by rendering to an image and sampling pixels or the colour of the ink
 * in an area. Clicks are fed straight into the button as modifier flags and observed through its
 * callback. Repaint counting and accessibility handlers need a live window, so those two tests put
 * their components on the desktop first.
 */
#include "ui/kit/ButtonTestSupport.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/TrackButtons.h"

#include <gtest/gtest.h>

#include <vector>

namespace quenova
{
namespace
{
using test::areaHasColour;
using test::ButtonProbe;
using test::paintButtonImage;
using test::flags::shiftKey;
using test::flags::ctrlKey;
using test::flags::altKey;
using test::flags::leftButton;
using test::flags::rightButton;
using test::flags::middleButton;

using test::surface;
const juce::Colour surfaceHovered { 0xff2a2a2a };
const juce::Colour surfacePressed { 0xff383838 };
using test::light;

// Holds juce::String rather than const char pointers so that callers can pass texts joined at run
// time, such as a prefix plus the current mode.
struct Texts
{
    juce::String title, description, tooltip;
};

// Uses EXPECT rather than ASSERT, so a wrong title still lets the description and tooltip be
// compared in the same run. Failures are reported at these lines, which is why looping callers
// open a SCOPED_TRACE first.
void expectTexts (juce::Button& b, const Texts& expected)
{
    EXPECT_EQ (b.getTitle(), expected.title);
    EXPECT_EQ (b.getDescription(), expected.description);
    EXPECT_EQ (b.getTooltip(), expected.tooltip);
}

/** A pixel inside the 18-pixel icon box of a 30 x 24 button, clear of every glyph. */
constexpr int boxX = 6, boxY = 3;

//==============================================================================
TEST (ScaleSelectorButton, ShowsTheRootAndShortScaleNameOrScale)
{
    LookAndFeel lookAndFeel;
    ScaleSelectorButton button ("Scale", lookAndFeel);

    const struct
    {
        // The first number is the root, counted in semitones from C, and the second picks the
        // scale. So 3 and 12 give D# and WHOLE. Root 12 and scale 16 are each one past the last
        // accepted value and must fall back to SCALE.
        std::optional<MusicalScale> scale;
        const char* text;
        bool hasScale;
    } rows[] = {
        { MusicalScale { 3, 12 }, "D#-WHOLE", true },
        { MusicalScale { 6, 10 }, "F#-MIN-PENT", true },
        { MusicalScale { 0, 0 }, "C-MAJ", true },
        { MusicalScale { 11, 15 }, "B-CHROM", true },
        { std::nullopt, "SCALE", false },
        { MusicalScale { 12, 0 }, "SCALE", true },
        { MusicalScale { 0, 16 }, "SCALE", true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.text);
        button.setSelectedScale (row.scale);
        EXPECT_EQ (button.getButtonText(), row.text);
        // hasScale follows whether a value was given, not whether it could be named: the two
        // out-of-range rows show the fallback text yet still expect true.
        EXPECT_EQ (button.hasScale, row.hasScale);
        expectTexts (button, { juce::String ("Global scale: ") + row.text,
                               "Choose the global musical scale used by Quenova sequencing tools",
                               juce::String ("Choose global scale; current: ") + row.text });
    }
}

// State outranks the scale in choosing the text colour. Pressed is tried together with hovered and
// must win, even with no scale set. Disabled beats both: its row passes hovered and pressed as
// true but expects the normal colour with alpha 0x73, about 45 percent.
TEST (ScaleSelectorButton, TextColourFollowsScaleAndState)
{
    LookAndFeel lookAndFeel;
    ButtonProbe<ScaleSelectorButton> button ("Scale", lookAndFeel);
    button.setSize (90, 20);

    const struct
    {
        const char* what;
        bool withScale, enabled, hovered, pressed;
        juce::uint32 colour;
    } rows[] = {
        { "no scale", false, true, false, false, 0xffa0a0a0 },
        { "a scale", true, true, false, false, 0xfff2f2f2 },
        { "hovered", true, true, true, false, 0xffffd60a },
        { "pressed", false, true, true, true, 0xffd4b208 },
        { "disabled with a scale", true, false, true, true, 0x73f2f2f2 },
        { "disabled without", false, false, false, false, 0x73a0a0a0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        // The first branch is wrapped in std::optional explicitly because the conditional operator
        // finds no common type for a bare MusicalScale and std::nullopt.
        button.setSelectedScale (row.withScale ? std::optional<MusicalScale> (MusicalScale { 1, 1 }) : std::nullopt);
        button.setEnabled (row.enabled);
        const auto image = paintButtonImage (button, row.hovered, row.pressed);
        // The button paints no background here, so its text is compared against transparent black
        // over the whole image.
        EXPECT_TRUE (test::inkIs (image, image.getBounds(), juce::Colours::transparentBlack, juce::Colour (row.colour)));
        // The strip is the bottom pixel row of the 20-pixel-high button, y = 19 across all 90
        // columns. Ink there would mean an underline had been drawn.
        EXPECT_TRUE (test::inkedColumns (image, { 0, 19, 90, 1 }, juce::Colours::transparentBlack).isEmpty()) << "no focus line";
    }
}

// Track number 0 is passed on purpose: the texts must still say Track 01, so numbers below 1 are
// raised to 1.
TEST (TrackPluginButton, ShowsTheNameInCapitalsOrNoInstrument)
{
    LookAndFeel lookAndFeel;
    TrackPluginButton button ("Plugin", 0, lookAndFeel);
    EXPECT_EQ (button.getButtonText(), "NO INSTRUMENT");

    button.setPluginName ("Surge xt");
    EXPECT_EQ (button.getButtonText(), "SURGE XT");
    expectTexts (button, { "Choose instrument for Track 01",
                           "Choose or replace the hosted instrument for Track 01; current: SURGE XT",
                           "Choose or replace instrument - Track 01 (current: SURGE XT)" });

    // Clearing the name after one has been shown must bring back the fallback text, so the earlier
    // name may not linger.
    button.setPluginName ({});
    EXPECT_EQ (button.getButtonText(), "NO INSTRUMENT");
}

// The next mode wraps round: mode 3, Random Fixed, is followed by Forward. The unknown mode 9 is
// worded as Forward with Backward next, although an unknown mode gets no icon when painted.
TEST (TrackPlaybackModeButton, TextsNameTheCurrentAndNextOrder)
{
    TrackPlaybackModeButton button ("Order", 7);

    const struct
    {
        std::uint8_t mode;
        const char* current;
        const char* next;
    } rows[] = {
        { 0, "Forward", "Backward" }, { 1, "Backward", "Random" }, { 2, "Random", "Random Fixed" },
        { 3, "Random Fixed", "Forward" }, { 9, "Forward", "Backward" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.current);
        button.mode = row.mode;
        // The mode is written straight to the field, so the texts are rebuilt explicitly before
        // they are compared.
        button.updateAccessibilityText();
        const juce::String current (row.current), next (row.next);
        expectTexts (button, { "Track 07 playback mode: " + current,
                               "Track 07 plays steps " + current + "; press to select " + next + "; right-click to choose a mode",
                               "Playback mode: " + current + " - Track 07 (next: " + next + "; right-click: menu)" });
    }
}

TEST (TrackPageButton, TextsNameThePageItsStepsAndItsMarks)
{
    LookAndFeel lookAndFeel;
    // The track number counts from 1 but the page index counts from 0. Index 2 is therefore page
    // 3, and at 32 steps a page it covers 2 * 32 + 1 = 65 up to 96.
    TrackPageButton button ("Page", 5, 2, lookAndFeel);

    const juce::String tail = "; while the transport plays, holds this page until it stops; right-click for the page menu";
    expectTexts (button, { "Track 05 page 3", "Show steps 65-96 of Track 05" + tail,
                           "Page 3 (steps 65-96) - Track 05 (right-click: menu)" });

    // Setting all three marks at once also fixes the order of their phrases: shown, playing step,
    // beyond the length, and then the unchanging tail.
    button.shown = button.containsPlayingStep = button.beyondPatternLength = true;
    button.updateAccessibilityText();
    EXPECT_EQ (button.getDescription(), "Show steps 65-96 of Track 05; currently shown; contains the playing step"
                                        "; beyond TR LENGTH, so playback skips it" + tail);

    // Both numbers lie below their ranges and must be clamped, track -3 to 1 and page index -1 to
    // 0, which gives steps 1-32.
    TrackPageButton first ("Page", -3, -1, lookAndFeel);
    EXPECT_EQ (first.getTitle(), "Track 01 page 1");
    EXPECT_EQ (first.getTooltip(), "Page 1 (steps 1-32) - Track 01 (right-click: menu)");
}

// The four buttons share one rule for turning modifier flags into an action. A left click with no
// modifier key gives 1, a right click alone gives 2, and combinations with a modifier key or a
// second button give 0. Flags of 0, with no mouse button named, count as a plain click.
TEST (TrackRowButtonClicks, RightAloneIsTwoPlainIsOneAnythingElseIsNone)
{
    LookAndFeel lookAndFeel;
    ButtonProbe<TrackNumberButton> number ("Number", 1, lookAndFeel);
    ButtonProbe<TrackPageButton> page ("Page", 1, 0, lookAndFeel);
    ButtonProbe<TrackPlaybackModeButton> order ("Order", 1);
    ButtonProbe<TrackNoteModeButton> noteMode ("Note mode");

    std::vector<int> delivered;
    // Each button has its own action enum. Casting them all to int lets one vector collect the
    // results, so the tests also pin the numeric values of the enums.
    number.onClickAction = [&] (TrackNumberClickAction a) { delivered.push_back (static_cast<int> (a)); };
    page.onClickAction = [&] (TrackPageClickAction a) { delivered.push_back (static_cast<int> (a)); };
    order.onClickAction = [&] (PlaybackModeClickAction a) { delivered.push_back (static_cast<int> (a)); };
    noteMode.onClickAction = [&] (NoteModeClickAction a) { delivered.push_back (static_cast<int> (a)); };

    const struct
    {
        int flags;
        int expected;
    } rows[] = {
        { leftButton, 1 }, { 0, 1 }, { rightButton, 2 }, { leftButton | shiftKey, 0 }, { rightButton | ctrlKey, 0 }, { leftButton | altKey, 0 },
        { middleButton, 0 }, { leftButton | rightButton, 0 }, { 8, 0 }, { 128, 0 },
    };

    for (const auto& row : rows)
    {
        delivered.clear();
        const juce::ModifierKeys mods (row.flags);
        number.clicked (mods);
        page.clicked (mods);
        order.clicked (mods);
        noteMode.clicked (mods);
        // The parentheses build four copies of the expected value, one per button. A click that
        // maps to 0 is still delivered, so the callback must run four times even in the rows that
        // expect 0.
        EXPECT_EQ (delivered, std::vector<int> (4, row.expected)) << "flags " << row.flags;
    }

    // Without a callback a click is simply dropped.
    ButtonProbe<TrackNumberButton> unwired ("Number", 1, lookAndFeel);
    // Nothing is asserted after this call; the case passes when it returns normally.
    unwired.clicked (juce::ModifierKeys (leftButton));
}

//==============================================================================
TEST (TrackPageButton, PaintsItsMarks)
{
    // The 18-pixel box is centred in the 30 x 24 button: (30 - 18) / 2 = 6 and (24 - 18) / 2 = 3,
    // the values of boxX and boxY.
    LookAndFeel lookAndFeel;
    ButtonProbe<TrackPageButton> button ("Page", 1, 0, lookAndFeel);
    button.setSize (30, 24);

    const struct
    {
        const char* what;
        bool shown, beyond, hovered, pressed;
        juce::uint32 fill;
        // A page beyond the pattern length has its number drawn at alpha 0x8c, about 55 percent,
        // so the expected colour is blended with the fill first. On the plain fill each channel
        // becomes about 28 + 132 * 140 / 255, or 100.
        juce::uint32 number;   // as composited over the fill
    } rows[] = {
        { "plain", false, false, false, false, 0xff1c1c1c, 0xfff2f2f2 },
        { "hovered", false, false, true, false, 0xff2a2a2a, 0xfff2f2f2 },
        { "shown", true, false, false, false, 0xfff2f2f2, 0xff000000 },
        { "shown hovered", true, false, true, false, 0xffe0e0e0, 0xff000000 },
        { "shown pressed", true, false, true, true, 0xffc9c9c9, 0xff000000 },
        { "beyond the length", false, true, false, false, 0xff1c1c1c,
          juce::Colour (0xff1c1c1c).overlaidWith (juce::Colour (0x8ca0a0a0)).getARGB() },
        { "shown beyond", true, true, false, false, 0xfff2f2f2,
          juce::Colour (0xfff2f2f2).overlaidWith (juce::Colour (0x8c000000)).getARGB() },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        button.shown = row.shown;
        button.beyondPatternLength = row.beyond;
        const auto image = paintButtonImage (button, row.hovered, row.pressed);
        EXPECT_TRUE (test::isNear (image.getPixelAt (boxX + 2, boxY + 2), juce::Colour (row.fill)));
        // The area starts two pixels inside the box and is 14 pixels square, which keeps the box
        // edges out of the ink comparison.
        EXPECT_TRUE (test::inkIs (image, { boxX + 2, boxY + 2, 14, 14 }, juce::Colour (row.fill), juce::Colour (row.number)));
        // Yellow is kept for the playing-step ring, so none may appear while that mark is off,
        // whatever the other states are.
        EXPECT_FALSE (areaHasColour (image, image.getBounds(), juce::Colour (0xffffd60a)));
    }

    // The last row left both marks on; they are cleared so that the ring is tested by itself.
    button.shown = button.beyondPatternLength = false;
    button.containsPlayingStep = true;
    const auto ringed = paintButtonImage (button);
    // The box covers x from 6 to 23 and y from 3 to 20. The samples at (4, 13) and (16, 22) lie
    // two pixels beyond its left and bottom edges, so they hit the ring and not the fill.
    EXPECT_TRUE (test::isNear (ringed.getPixelAt (boxX - 2, boxY + 10), juce::Colour (0xffffd60a)));
    EXPECT_TRUE (test::isNear (ringed.getPixelAt (boxX + 10, boxY + 19), juce::Colour (0xffffd60a)));
}

// The number is drawn without a background, and selection changes only its colour. Pressed takes
// precedence over hovered, as the last row passes both.
TEST (TrackNumberButton, PaintsTheSelectionColourAndTheLatencyDot)
{
    LookAndFeel lookAndFeel;
    ButtonProbe<TrackNumberButton> button ("Number", 3, lookAndFeel);
    button.setSize (30, 24);

    const struct
    {
        const char* what;
        bool selected, hovered, pressed;
        juce::uint32 colour;
    } rows[] = {
        { "plain", false, false, false, 0xfff2f2f2 },   { "selected", true, false, false, 0xff39ff88 },
        { "selected hovered", true, true, false, 0xff75ffaa }, { "pressed", true, true, true, 0xff16c962 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        button.trackSelected = row.selected;
        const auto image = paintButtonImage (button, row.hovered, row.pressed);
        // Only the top 18 rows are examined for the number's colour; the latency dot is sampled
        // further down, at y = 21.
        EXPECT_TRUE (test::inkIs (image, { 0, 0, 30, 18 }, juce::Colours::transparentBlack, juce::Colour (row.colour)));
        EXPECT_FALSE (areaHasColour (image, image.getBounds(), juce::Colour (0xffffd60a)));
    }

    // The loop has already shown that no yellow appears while this flag is off, so yellow at the
    // sampled point now comes from the flag.
    button.latencyChangePending = true;
    EXPECT_TRUE (test::isNear (paintButtonImage (button).getPixelAt (15, 21), juce::Colour (0xffffd60a)));
}

// Each glyph is identified by one pixel it must cover and one it must leave clear. Opposite pairs,
// such as previous and next or undo and redo, swap the same two points, so a glyph drawn in the
// wrong direction fails both checks.
TEST (TrackIconButtons, DrawTheirGlyphCellsInTheIconBox)
{
    // The disabled glyph is translucent, alpha 0x52 or about 32 percent, and is painted over the
    // box, so the expected pixel is the blend of the two.
    const auto disabledGlyph = surface.overlaidWith (juce::Colour (0x52f2f2f2));

    ButtonProbe<TrackIconButton> editor ("Open plug-in editor", 0);
    ButtonProbe<TrackIconButton> previous ("Previous sample from source folder", 1);
    ButtonProbe<TrackIconButton> next ("Next sample from source folder", 2);
    ButtonProbe<TrackMutationButton> insert ("Insert track after", 0);
    ButtonProbe<TrackMutationButton> remove ("Remove track", 1);
    ButtonProbe<TrackMutationButton> duplicate ("Duplicate track", 2);
    ButtonProbe<TrackPatternShiftButton> shiftLeft (PatternShiftDirection::left, 1);
    ButtonProbe<TrackPatternShiftButton> shiftRight (PatternShiftDirection::right, 1);
    ButtonProbe<HistoryButton> undo ("Undo");
    ButtonProbe<HistoryButton> redo ("Redo");
    // Both history buttons are built the same way; the direction, not the name, selects the redo
    // arrow.
    redo.direction = 1;

    // Glyph pixels relative to the box origin (6, 3); the 16-pixel cell starts at (7, 4).
    const struct
    {
        const char* what;
        juce::Button& button;
        // The lambda captures the probe with its concrete type, which the plain juce::Button
        // reference in the same row no longer carries.
        std::function<juce::Image()> paint;
        // The points are image coordinates, written as offset plus origin. For shift left, cell
        // (9, 3) plus (7, 4) samples pixel (16, 7).
        juce::Point<int> inked, clear;
    } rows[] = {
        { "editor", editor, [&] { return paintButtonImage (editor); }, { 3 + 6, 14 + 3 }, { 7 + 6, 10 + 3 } },
        { "previous", previous, [&] { return paintButtonImage (previous); }, { 5 + 6, 8 + 3 }, { 11 + 6, 8 + 3 } },
        { "next", next, [&] { return paintButtonImage (next); }, { 11 + 6, 8 + 3 }, { 5 + 6, 8 + 3 } },
        { "insert", insert, [&] { return paintButtonImage (insert); }, { 8 + 6, 4 + 3 }, { 4 + 6, 4 + 3 } },
        { "remove", remove, [&] { return paintButtonImage (remove); }, { 4 + 6, 8 + 3 }, { 8 + 6, 4 + 3 } },
        { "duplicate", duplicate, [&] { return paintButtonImage (duplicate); }, { 15 + 6, 15 + 3 }, { 6 + 6, 6 + 3 } },
        { "shift left", shiftLeft, [&] { return paintButtonImage (shiftLeft); }, { 9 + 7, 3 + 4 }, { 5 + 7, 3 + 4 } },
        { "shift right", shiftRight, [&] { return paintButtonImage (shiftRight); }, { 5 + 7, 3 + 4 }, { 9 + 7, 3 + 4 } },
        { "undo", undo, [&] { return paintButtonImage (undo); }, { 2 + 7, 5 + 4 }, { 12 + 7, 5 + 4 } },
        { "redo", redo, [&] { return paintButtonImage (redo); }, { 12 + 7, 5 + 4 }, { 2 + 7, 5 + 4 } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        row.button.setSize (30, 24);
        auto image = row.paint();
        EXPECT_TRUE (test::isNear (image.getPixelAt (row.inked.x, row.inked.y), light));
        EXPECT_TRUE (test::isNear (image.getPixelAt (row.clear.x, row.clear.y), surface));

        // Disabling comes after the enabled checks because the row's button stays disabled from
        // here on. The image must then be painted again, as the earlier one is only a snapshot.
        row.button.setEnabled (false);
        image = row.paint();
        EXPECT_TRUE (test::isNear (image.getPixelAt (row.inked.x, row.inked.y), disabledGlyph));
    }
}

TEST (TrackPlaybackModeButton, DrawsTheIconOfItsModeAndNoneForAnUnknownMode)
{
    ButtonProbe<TrackPlaybackModeButton> button ("Order", 1);
    button.setSize (30, 24);

    // One cell only this mode's icon covers, in the 16-pixel cell at (7, 4).
    const struct
    {
        std::uint8_t mode;
        juce::Point<int> cell;
    } rows[] = { { 0, { 8, 11 } }, { 1, { 4, 5 } }, { 2, { 12, 1 } }, { 3, { 3, 9 } } };

    for (const auto& row : rows)
    {
        button.mode = row.mode;
        const auto image = paintButtonImage (button);

        // Every image is checked at the cells of all four modes, sixteen checks in total. A cell
        // must be light exactly when it belongs to the current mode, so an icon drawn on top of
        // another one is caught too.
        for (const auto& other : rows)
            EXPECT_EQ (test::isNear (image.getPixelAt (7 + other.cell.x, 4 + other.cell.y), light), other.mode == row.mode)
                << "mode " << int (row.mode) << ", cell of mode " << int (other.mode);
    }

    // Mode 4 is the first value past the known ones. It must leave the whole button free of the
    // glyph colour instead of borrowing the Forward icon.
    button.mode = 4;
    EXPECT_FALSE (areaHasColour (paintButtonImage (button), button.getLocalBounds(), light, 60));
}

// Covers a toggle that fills its box with its own colour while on and with the neutral surface
// colours while off. The disabled row also passes hovered and pressed, and its fill must stay the
// plain on colour while only the letter fades.
TEST (TrackMixButton, FillsWithItsColourAndItsVariantsWhileOn)
{
    ButtonProbe<TrackMixButton> solo ("s", "Solo track", juce::Colour (0xffffd60a));
    solo.setSize (30, 24);
    // The short letter passed first must not leak into the texts: name, button text and title all
    // carry the longer label.
    EXPECT_EQ (solo.getName(), "Solo track");
    EXPECT_EQ (solo.getButtonText(), "Solo track");
    EXPECT_EQ (solo.getTitle(), "Solo track");
    EXPECT_TRUE (solo.getClickingTogglesState());

    const struct
    {
        const char* what;
        bool on, hovered, pressed, enabled;
        // On the disabled row black at alpha 0x52 lies over the yellow, keeping about 68 percent
        // of each channel: 255, 214, 10 become roughly 173, 145, 7.
        juce::uint32 fill, letter;
    } rows[] = {
        { "off", false, false, false, true, 0xff1c1c1c, 0xfff2f2f2 },
        { "off hovered", false, true, false, true, 0xff2a2a2a, 0xfff2f2f2 },
        { "on", true, false, false, true, 0xffffd60a, 0xff000000 },
        { "on hovered", true, true, false, true, 0xffffd920, 0xff000000 },
        { "on pressed", true, true, true, true, 0xffdfbb08, 0xff000000 },
        { "on disabled", true, true, true, false, 0xffffd60a,
          juce::Colour (0xffffd60a).overlaidWith (juce::Colour (0x52000000)).getARGB() },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        solo.setActive (row.on);
        solo.setEnabled (row.enabled);
        EXPECT_EQ (solo.getToggleState(), row.on);
        const auto image = paintButtonImage (solo, row.hovered, row.pressed);
        EXPECT_TRUE (test::isNear (image.getPixelAt (boxX + 2, boxY + 2), juce::Colour (row.fill)));
        EXPECT_TRUE (test::inkIs (image, { boxX + 2, boxY + 2, 14, 14 }, juce::Colour (row.fill), juce::Colour (row.letter)));
    }

    ButtonProbe<TrackMixButton> mute ("m", "Mute track", juce::Colour (0xffff2d55));
    mute.setSize (30, 24);
    mute.setActive (true);
    // A second base colour shows that the pressed shade is derived from the colour given. Both
    // buttons darken to about 0.875 of each channel: here 255, 45, 85 become 223, 39, 74.
    EXPECT_TRUE (test::isNear (paintButtonImage (mute, true, true).getPixelAt (boxX + 2, boxY + 2),
                               juce::Colour (0xffdf274a)));
}

// Setting the state a button already has must not ask for a repaint, and a real change must
// repaint without firing onClick. Paints are counted on a live window, because painting into an
// image directly would not reveal whether a repaint was requested.
TEST (TrackToggleButtons, SetActiveRepaintsOnlyOnAChange)
{
    struct CountingFollow : TrackPageFollowButton
    {
        using TrackPageFollowButton::TrackPageFollowButton;
        // Counts before passing the call on, so the button still paints as usual while being
        // measured.
        void paintButton (juce::Graphics& g, bool h, bool d) override
        {
            ++paints;
            TrackPageFollowButton::paintButton (g, h, d);
        }
        int paints = 0;
    };

    CountingFollow follow ("Follow");
    bool clicked = false;
    follow.onClick = [&] { clicked = true; };
    follow.setBounds (0, 0, 30, 24);
    // Declared after the button and therefore destroyed before it, so the button outlives the
    // helper that refers to it.
    test::DesktopMouse window (follow, { 400, 300, 30, 24 });

    // Waits until the window has settled (a busy machine delivers its first exposures late), then
    // counts the paints a change asks for.
    auto paintsAfter = [&follow] (std::function<void()> change)
    {
        // Stops at the first 150 ms period without a paint. The limit of 40 periods, about 6
        // seconds, keeps a window that never settles from hanging the test.
        for (int quietPeriods = 0; quietPeriods < 40; ++quietPeriods)
        {
            follow.paints = 0;
            test::pumpMessagesFor (150);

            if (follow.paints == 0)
                break;
        }

        // Needed when the loop runs out without a quiet period, since the counter would otherwise
        // still hold paints made before the change.
        follow.paints = 0;
        change();
        test::pumpMessagesFor (150);
        return follow.paints;
    };

    // A late exposure of a busy machine can land in any one count; a repaint the change asks for
    // lands in every count. So "no repaint" holds when one of a few counts is clean.
    auto paintsEveryTime = [&paintsAfter] (std::function<void()> change)
    {
        // Returns at the first count of zero, otherwise after three tries. The change may
        // therefore run up to three times, so this suits only calls that can be repeated without
        // altering the state again.
        for (int attempt = 0; attempt < 3; ++attempt)
            if (paintsAfter (change) == 0)
                return false;

        return true;
    };

    EXPECT_FALSE (paintsEveryTime ([&] { follow.setActive (false); }));
    // Counted once rather than through paintsEveryTime: a second setActive (true) would no longer
    // be a change, so its count could rightly be zero.
    EXPECT_GT (paintsAfter ([&] { follow.setActive (true); }), 0);
    EXPECT_TRUE (follow.getToggleState());
    EXPECT_FALSE (paintsEveryTime ([&] { follow.setActive (true); }));
    EXPECT_FALSE (clicked) << "no notification";
}

// Direction decides both the wording and which end of the pattern wraps: left moves step 01 to the
// end, right moves the last step to the start. Track 0 is again raised to 01.
TEST (TrackPatternShiftButton, NamesItsTrackAndDirection)
{
    TrackPatternShiftButton leftShift (PatternShiftDirection::left, 0);
    EXPECT_EQ (leftShift.getName(), "Shift pattern");
    expectTexts (leftShift, { "Shift Track 01 pattern left",
                              "Shift Track 01 pattern left by one step; step 01 wraps to the last step of the pattern's pages",
                              "Shift pattern left 1 step - Track 01" });
    // Clicking the button must leave keyboard focus where it was, and since shifting is a one-off
    // action it must hold no toggle state.
    EXPECT_FALSE (leftShift.getMouseClickGrabsKeyboardFocus());
    EXPECT_FALSE (leftShift.getClickingTogglesState());

    TrackPatternShiftButton rightShift (PatternShiftDirection::right, 12);
    expectTexts (rightShift, { "Shift Track 12 pattern right",
                               "Shift Track 12 pattern right by one step; the last step of the pattern's pages wraps to step 01",
                               "Shift pattern right 1 step - Track 12" });
}

TEST (TrackButtonFamily, ReportsItsRolesAndTextsToAccessibility)
{
    // Declared before the buttons so that it is destroyed after them; each button can then detach
    // itself from a parent that still exists.
    juce::Component window;
    TrackMixButton solo ("s", "Solo track", juce::Colour (0xffffd60a));
    TrackPatternShiftButton shiftLeft (PatternShiftDirection::left, 4);
    TrackStepSpeedButton speed ("Speed");

    for (auto* b : { static_cast<juce::Button*> (&solo), static_cast<juce::Button*> (&shiftLeft), static_cast<juce::Button*> (&speed) })
    {
        window.addAndMakeVisible (b);
        // The button has already been added when the children are counted, so the three land at x
        // = 40, 80 and 120 without overlapping.
        b->setBounds (window.getNumChildComponents() * 40, 0, 30, 24);
    }

    // JUCE hands out an accessibility handler only for a component that has a native window, so
    // the parent must be on the desktop before the handlers are requested.
    test::DesktopMouse onDesktop (window);

    // Switching solo on lets the one checkable flag in each row serve for the checked state too:
    // solo must report both, the other two neither.
    solo.setActive (true);

    const struct
    {
        juce::Button& button;
        const char* title;
        bool checkable;
    } rows[] = {
        { solo, "Solo track", true },
        { shiftLeft, "Shift Track 04 pattern left", false },
        { speed, "Track step speed: 1/16", false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.title);
        auto* handler = row.button.getAccessibilityHandler();
        // ASSERT is used because the lines below dereference the handler; a null one ends the test
        // here.
        ASSERT_NE (handler, nullptr);
        EXPECT_EQ (handler->getRole(), juce::AccessibilityRole::button);
        EXPECT_EQ (handler->getTitle(), row.title);
        EXPECT_EQ (handler->getCurrentState().isCheckable(), row.checkable);
        EXPECT_EQ (handler->getCurrentState().isChecked(), row.checkable);
    }
}

// The word sits in a box 40 pixels wide and 18 high, centred in the 50 x 24 button. Samples two
// pixels inside opposite corners confirm its extent, and a transparent pixel at x = 2 confirms
// that nothing is painted beside it.
TEST (TrackPatternFillButton, DrawsItsWideBoxAndWord)
{
    LookAndFeel lookAndFeel;
    ButtonProbe<TrackPatternFillButton> fill ("Fill", lookAndFeel);
    fill.setSize (50, 24);

    // The box spans (5, 3) to (44, 20).
    auto image = paintButtonImage (fill, true, false);
    EXPECT_TRUE (test::isNear (image.getPixelAt (7, 5), surfaceHovered));
    EXPECT_TRUE (test::isNear (image.getPixelAt (42, 18), surfaceHovered));
    EXPECT_EQ (image.getPixelAt (2, 10).getAlpha(), 0);
    EXPECT_TRUE (test::inkIs (image, { 9, 5, 32, 14 }, surfaceHovered, light));

    fill.setEnabled (false);
    image = paintButtonImage (fill, true, true);
    EXPECT_TRUE (test::isNear (image.getPixelAt (7, 5), surface)) << "no press or hover while disabled";
    // The disabled word starts from the grey 0xa0a0a0, not from the light text colour, and is then
    // blended over the surface at alpha 0x52.
    EXPECT_TRUE (test::inkIs (image, { 9, 5, 32, 14 }, surface, surface.overlaidWith (juce::Colour (0x52a0a0a0))));
    EXPECT_FALSE (areaHasColour (image, { 9, 4, 32, 16 }, light, 20));
}
} // namespace
} // namespace quenova
