/*
 * Checks the fonts, palette, button surfaces, tooltip cards and call-out background that the look
 * and feel supplies. Most drawing tests paint into an in-memory image and compare single pixels
 * with a colour worked out beforehand, while the tooltip tests read the runs of the text layout to
 * see which sizes were chosen. LookAndFeelTestAccess reaches the private loader constructor and
 * the card search. Because a look and feel keeps its last tooltip card, tests that need an
 * unbiased search create a fresh instance. The headless peer and window exist so that a button can
 * hold keyboard focus without a native window.
 */
#include "ui/kit/LookAndFeel.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quenova
{
/** Reaches what no public operation shows: a look and feel whose typeface loader fails, and the
    tooltip card search behind the two tooltip operations. Tests only; the look and feel names
    this struct a friend. */
struct LookAndFeelTestAccess
{
    static std::unique_ptr<LookAndFeel> makeWithLoader (juce::Typeface::Ptr (*loader)())
    {
        // Plain new instead of make_unique: the friendship covers this struct, not the standard
        // library's function.
        return std::unique_ptr<LookAndFeel> (new LookAndFeel (loader));
    }

    // Returns a reference to a layout held by the look and feel, and a later request may replace
    // what it holds. Callers copy out the heights or fonts they need before asking again.
    static const juce::TextLayout& tooltipLayout (const LookAndFeel& lookAndFeel, const juce::String& text,
                                                  float maxWidth, float maxHeight)
    {
        return lookAndFeel.tooltipLayoutFor (text, maxWidth, maxHeight);
    }
};
} // namespace quenova

namespace
{
using quenova::LookAndFeel;
using quenova::LookAndFeelTestAccess;

const juce::String embeddedFamily { "Tiny5" };

// A title, a blank line and forty repeated sentences: long enough to force shrinking in small
// areas and to give a card of several hundred pixels in large ones.
const juce::String longCard { "STEP LENGTH\n\n"
                              + juce::String::repeatedString ("Sets how long each played step holds its note before the "
                                                              "next one, in fractions of a step. ",
                                                              40) };

// Plain copies of a run's values, so that they can still be compared after the layout they came
// from has been replaced.
struct RunFont
{
    float height;
    juce::uint32 argb;
    juce::String family;
};

// Collects the runs line by line, so the first entry belongs to the title, if there is one, and
// the last to the body. An empty layout gives an empty list, hence the checks before front and
// back are used.
std::vector<RunFont> runFonts (const juce::TextLayout& layout)
{
    std::vector<RunFont> fonts;
    for (const auto& line : layout)
        for (const auto* run : line.runs)
            fonts.push_back ({ run->font.getHeight(), run->colour.getARGB(), run->font.getTypefaceName() });
    return fonts;
}

// Compares each channel on its own, which leaves room for rounding in blending: 0x4c against 0x4e
// passes at the default tolerance of 2, while 0x4c against 0x4f does not. The 8-bit channels
// become int before the subtraction, so a negative difference does not wrap.
bool channelsNear (juce::Colour actual, juce::Colour expected, int tolerance = 2)
{
    return std::abs (actual.getAlpha() - expected.getAlpha()) <= tolerance
        && std::abs (actual.getRed() - expected.getRed()) <= tolerance
        && std::abs (actual.getGreen() - expected.getGreen()) <= tolerance
        && std::abs (actual.getBlue() - expected.getBlue()) <= tolerance;
}

//==============================================================================
TEST (LookAndFeelFont, EveryInstanceSharesTheOneEmbeddedTypeface)
{
    const LookAndFeel first;
    const LookAndFeel second;   // a second plug-in instance or a call-out

    ASSERT_TRUE (first.hasEmbeddedTypeface());
    ASSERT_TRUE (second.hasEmbeddedTypeface());
    const auto firstTypeface = first.makeExactFont (13.0f, 0.0f).getTypefacePtr();
    // The two fonts differ in height and tracking, yet both must point to the same typeface object
    // and not merely to one of the same name.
    EXPECT_EQ (firstTypeface.get(), second.makeExactFont (17.0f, 0.1f).getTypefacePtr().get());
    EXPECT_EQ (firstTypeface->getName(), embeddedFamily);
}

TEST (LookAndFeelFont, ExactFontsHaveTheAskedHeightTrackingAndFamily)
{
    LookAndFeel lookAndFeel;
    juce::Slider slider;
    juce::TextButton button;

    // The fonts are made in row order. The third row repeats the second to get a cached font, and
    // the fourth changes only the tracking, which would fail with a cache that looked at the
    // height alone. The slider's text box comes as a raw pointer that the caller must delete, so a
    // temporary unique_ptr owns it while its font is copied.
    const struct
    {
        const char* why;
        juce::Font font;
        float height;
        float tracking;
    } rows[] = {
        { "made directly", lookAndFeel.makeExactFont (11.0f, 0.0f), 11.0f, 0.0f },
        { "made directly with tracking", lookAndFeel.makeExactFont (19.5f, 0.08f), 19.5f, 0.08f },
        { "made again from the cache", lookAndFeel.makeExactFont (19.5f, 0.08f), 19.5f, 0.08f },
        { "same height, other tracking", lookAndFeel.makeExactFont (19.5f, 0.0f), 19.5f, 0.0f },
        { "popup menu", lookAndFeel.getPopupMenuFont(), 12.0f, 0.0f },
        { "slider popup", lookAndFeel.getSliderPopupFont (slider), 16.0f, 0.0f },
        { "text button, any height", lookAndFeel.getTextButtonFont (button, 40), 13.0f, 0.0f },
        { "slider text box", std::unique_ptr<juce::Label> (lookAndFeel.createSliderTextBox (slider))->getFont(), 16.0f,
          0.0f },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_FLOAT_EQ (row.font.getHeight(), row.height);
        EXPECT_FLOAT_EQ (row.font.getExtraKerningFactor(), row.tracking);
        EXPECT_EQ (row.font.getTypefaceName(), embeddedFamily);
    }
}

// The drawn height is the larger of the label's own height and 13: 9 becomes 13, 13 stays and 20
// stays. The tracking is passed on even when the height is raised, as with 0.12 in the first row.
TEST (LookAndFeelFont, LabelsNeverGetSmallerThanThirteenPixelsAndKeepTheirTracking)
{
    LookAndFeel lookAndFeel;
    const struct
    {
        float labelHeight;
        float tracking;
        float drawnHeight;
    } rows[] = { { 9.0f, 0.12f, 13.0f }, { 13.0f, 0.0f, 13.0f }, { 20.0f, 0.05f, 20.0f } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.labelHeight);
        juce::Label label;
        label.setFont (juce::FontOptions (row.labelHeight).withKerningFactor (row.tracking));
        const auto font = lookAndFeel.getLabelFont (label);
        EXPECT_FLOAT_EQ (font.getHeight(), row.drawnHeight);
        EXPECT_FLOAT_EQ (font.getExtraKerningFactor(), row.tracking);
        EXPECT_EQ (font.getTypefaceName(), embeddedFamily);
    }
}

TEST (LookAndFeelFont, WithoutItsTypefaceEveryFontIsTheFrameworkFaceAtTheAskedSize)
{
    // Lambdas without captures convert to the plain function pointer that the loader parameter
    // takes.
    const struct
    {
        const char* why;
        juce::Typeface::Ptr (*loader)();
    } rows[] = {
        { "loader returns null", [] { return juce::Typeface::Ptr(); } },
        { "loader throws", []() -> juce::Typeface::Ptr { throw std::runtime_error ("bad font data"); } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // Declared outside the assertion, so that the object built inside it can be used
        // afterwards.
        std::unique_ptr<LookAndFeel> lookAndFeel;
        ASSERT_NO_THROW (lookAndFeel = LookAndFeelTestAccess::makeWithLoader (row.loader));

        EXPECT_FALSE (lookAndFeel->hasEmbeddedTypeface());
        const auto font = lookAndFeel->makeExactFont (13.0f, 0.1f);
        EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
        EXPECT_FLOAT_EQ (font.getHeight(), 13.0f);
        EXPECT_FLOAT_EQ (font.getExtraKerningFactor(), 0.1f);
        // One colour from the palette shows that the constructor still did the rest of its work
        // after the loader had failed.
        EXPECT_EQ (lookAndFeel->findColour (juce::TooltipWindow::outlineColourId), juce::Colour (0xff4c4c4c));
    }
}

TEST (LookAndFeelFont, ComponentsWithoutTheLookAndFeelGetThePlainFont)
{
    LookAndFeel ours;
    juce::LookAndFeel_V4 framework;
    juce::Component parent;
    juce::Component child;
    parent.addAndMakeVisible (child);

    parent.setLookAndFeel (&ours);
    // The child has no look and feel of its own at this point, so JUCE finds the parent's by
    // walking up the tree.
    EXPECT_EQ (quenova::makeExactFontFor (child, 11.0f, 0.0f).getTypefaceName(), embeddedFamily)
        << "inherited from the parent";

    // An explicit look and feel on the child hides the parent's. The helper must then fall back to
    // the default sans serif face, still at the asked height and tracking.
    child.setLookAndFeel (&framework);
    const auto plain = quenova::makeExactFontFor (child, 11.0f, 0.2f);
    EXPECT_EQ (plain.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
    EXPECT_FLOAT_EQ (plain.getHeight(), 11.0f);
    EXPECT_FLOAT_EQ (plain.getExtraKerningFactor(), 0.2f);

    // JUCE expects that no component still refers to a look and feel when that is destroyed, so
    // both are detached here.
    child.setLookAndFeel (nullptr);
    parent.setLookAndFeel (nullptr);
}

//==============================================================================
TEST (LookAndFeelColours, ConstructorSetsThePaletteAndKeepsTheDarkSchemeElsewhere)
{
    const LookAndFeel lookAndFeel;
    const struct
    {
        int colourId;
        juce::uint32 argb;
    } rows[] = {
        { juce::ResizableWindow::backgroundColourId, 0xff0b0b0b },
        { juce::Label::backgroundColourId, 0x00000000 },
        { juce::Label::textColourId, 0xfff2f2f2 },
        { juce::Label::outlineColourId, 0x00000000 },
        { juce::TextButton::buttonColourId, 0xff1c1c1c },
        { juce::TextButton::buttonOnColourId, 0xffa6a6a6 },
        { juce::TextButton::textColourOffId, 0xfff2f2f2 },
        { juce::TextButton::textColourOnId, 0xff000000 },
        { juce::ComboBox::backgroundColourId, 0xff1c1c1c },
        { juce::ComboBox::textColourId, 0xfff2f2f2 },
        { juce::ComboBox::outlineColourId, 0xff4c4c4c },
        { juce::ComboBox::arrowColourId, 0xfff2f2f2 },
        { juce::TextEditor::backgroundColourId, 0xff1c1c1c },
        { juce::TextEditor::textColourId, 0xfff2f2f2 },
        { juce::TextEditor::outlineColourId, 0xff4c4c4c },
        { juce::TextEditor::focusedOutlineColourId, 0xfff2f2f2 },
        { juce::TextEditor::highlightColourId, 0xfff2f2f2 },
        { juce::TextEditor::highlightedTextColourId, 0xff000000 },
        { juce::PopupMenu::backgroundColourId, 0xff000000 },
        { juce::PopupMenu::textColourId, 0xfff2f2f2 },
        { juce::PopupMenu::highlightedBackgroundColourId, 0xfff2f2f2 },
        { juce::PopupMenu::highlightedTextColourId, 0xff000000 },
        { juce::TooltipWindow::backgroundColourId, 0xff080808 },
        { juce::TooltipWindow::textColourId, 0xfff2f2f2 },
        { juce::TooltipWindow::outlineColourId, 0xff4c4c4c },
    };
    // Compares the full ARGB value, so a transparent entry such as the label background is checked
    // for its alpha as well.
    for (const auto& row : rows)
        EXPECT_EQ (lookAndFeel.findColour (row.colourId).getARGB(), row.argb) << juce::String::toHexString (row.colourId);

    const juce::LookAndFeel_V4 darkScheme;
    // Three IDs that the palette table above does not list. They must equal those of a default
    // LookAndFeel_V4, and the casts give the differing enum types one common type for the list.
    for (const auto colourId : { static_cast<int> (juce::Slider::thumbColourId),
                                 static_cast<int> (juce::ScrollBar::thumbColourId),
                                 static_cast<int> (juce::ToggleButton::tickColourId) })
        EXPECT_EQ (lookAndFeel.findColour (colourId), darkScheme.findColour (colourId))
            << juce::String::toHexString (colourId);
}

//==============================================================================
/** A desktop window with no native window behind it, always focused: keyboard focus needs a
    peer, and a real X11 window cannot be shown on a display without a window manager. */
class HeadlessPeer final : public juce::ComponentPeer
{
public:
    using ComponentPeer::ComponentPeer;

    void* getNativeHandle() const override { return nullptr; }
    void setVisible (bool) override {}
    void setTitle (const juce::String&) override {}
    // The bounds are only stored, and the coordinate conversions and the hit test below work from
    // them.
    void setBounds (const juce::Rectangle<int>& newBounds, bool) override { bounds = newBounds; }
    juce::Rectangle<int> getBounds() const override { return bounds; }
    // Adds the window's position, and globalToLocal takes it off again: with bounds at (30, 20),
    // local (5, 5) becomes (35, 25) and converts back to (5, 5).
    juce::Point<float> localToGlobal (juce::Point<float> point) override { return point + bounds.getPosition().toFloat(); }
    juce::Point<float> globalToLocal (juce::Point<float> point) override { return point - bounds.getPosition().toFloat(); }
    void setMinimised (bool) override {}
    bool isMinimised() const override { return false; }
    bool isShowing() const override { return true; }
    void setFullScreen (bool) override {}
    bool isFullScreen() const override { return false; }
    void setIcon (const juce::Image&) override {}
    // The point is relative to the window, so it is tested against the bounds moved to the origin.
    bool contains (juce::Point<int> point, bool) const override { return bounds.withZeroOrigin().contains (point); }
    OptionalBorderSize getFrameSizeIfPresent() const override { return {}; }
    juce::BorderSize<int> getFrameSize() const override { return {}; }
    bool setAlwaysOnTop (bool) override { return true; }
    void toFront (bool) override {}
    void toBehind (ComponentPeer*) override {}
    // JUCE gives a component keyboard focus only if its peer reports being focused, so with false
    // here grabKeyboardFocus would have no effect.
    bool isFocused() const override { return true; }
    void grabFocus() override {}
    void repaint (const juce::Rectangle<int>&) override {}
    void performAnyPendingRepaintsNow() override {}
    void setAlpha (float) override {}
    juce::StringArray getAvailableRenderingEngines() override { return {}; }
    void textInputRequired (juce::Point<int>, juce::TextInputTarget&) override {}

private:
    juce::Rectangle<int> bounds;
};

// addToDesktop asks createNewPeer for the native side of a window, so this override is the one
// place where the headless peer comes in. The component takes ownership of the returned peer.
class HeadlessWindow final : public juce::Component
{
    juce::ComponentPeer* createNewPeer (int styleFlags, void*) override { return new HeadlessPeer (*this, styleFlags); }
};

/** A text button on a headless desktop window, so that it can hold keyboard focus, painted into
    an image by the look and feel alone. */
class ButtonSurfaceTest : public ::testing::Test
{
protected:
    static constexpr int width = 40;
    static constexpr int height = 20;

    void SetUp() override
    {
        window.setBounds (0, 0, 100, 60);
        window.addAndMakeVisible (button);
        button.setBounds (10, 10, width, height);
        button.setWantsKeyboardFocus (true);
        // Set on the window only; the button inherits it from its parent.
        window.setLookAndFeel (&lookAndFeel);
    }

    void TearDown() override
    {
        window.setLookAndFeel (nullptr);
    }

    /** Paints the surface on an image already filled with the expected fill, so that any pixel
        of another colour along the edge is the outline. */
    juce::Image paintSurface (juce::Colour passed, juce::Colour expectedFill, bool highlighted, bool down)
    {
        juce::Image image (juce::Image::ARGB, width, height, true);
        image.clear (image.getBounds(), expectedFill);
        juce::Graphics g (image);
        // Hover and press are passed as arguments, so no mouse events are needed. Enablement,
        // toggle state, properties and focus are read from the button itself and must be set
        // before this call.
        lookAndFeel.drawButtonBackground (g, button, passed, highlighted, down);
        return image;
    }

    LookAndFeel lookAndFeel;
    HeadlessWindow window;
    juce::TextButton button { "STEP" };
};

TEST_F (ButtonSurfaceTest, FillAndOutlineFollowStatePropertiesAndFocus)
{
    // The button can take the focus only inside a showing window with a peer, so this comes before
    // the table is run.
    window.addToDesktop (0);
    window.setVisible (true);

    const auto surface = juce::Colour (0xff1c1c1c);
    // Disabled surfaces move 55 percent of the way to the window background: per channel 28 + (11
    // - 28) * 0.55, about 19.
    const auto disabledSurface = surface.interpolatedWith (juce::Colour (0xff0b0b0b), 0.55f);
    const auto outline = juce::Colour (0xff4c4c4c);
    const auto focus = juce::Colour (0xfff2f2f2);

    // Each row gives the button's state, the two arguments of the call and the expected result. An
    // empty outline colour means that the edge must show the plain fill. The disabled outline
    // keeps 45 percent of its alpha: 255 * 0.45 is about 115, or 0x73. Rows with two conditions at
    // once settle which one wins, such as focus over toggle and static surface over focus.
    const struct
    {
        const char* why;
        bool enabled, toggled, focused, staticSurface, suppressOutline, focusOutline, highlighted, down;
        juce::Colour fill;
        std::optional<juce::Colour> outlineColour;
        float outlinePixels;
    } rows[] = {
        // clang-format off
        { "idle",                           true,  false, false, false, false, false, false, false, surface, {}, 0 },
        { "hovered",                        true,  false, false, false, false, false, true,  false, juce::Colour (0xff2a2a2a), {}, 0 },
        { "pressed",                        true,  false, false, false, false, false, true,  true,  juce::Colour (0xff383838), {}, 0 },
        { "toggled hovered",                true,  true,  false, false, false, false, true,  false, juce::Colour (0xffb0b0b0), {}, 0 },
        { "toggled pressed",                true,  true,  false, false, false, false, false, true,  juce::Colour (0xff9a9a9a), {}, 0 },
        { "disabled ignores hover, press",  false, false, false, false, false, false, true,  true,  disabledSurface, {}, 0 },
        { "static keeps the passed colour", true,  true,  false, true,  true,  false, true,  true,  surface, {}, 0 },
        { "toggled with suppressed outline",true,  true,  false, false, true,  false, false, false, surface, outline, 1 },
        { "untoggled, suppressed outline",  true,  false, false, false, true,  false, false, false, surface, {}, 0 },
        { "disabled toggled, suppressed",   false, true,  false, false, true,  false, false, false, disabledSurface, outline.withAlpha (static_cast<juce::uint8> (0x73)), 1 },
        { "focused with focus outline",     true,  false, true,  false, false, true,  false, false, surface, focus, 2 },
        { "focus outline wins over toggle", true,  true,  true,  false, true,  true,  false, false, surface, focus, 2 },
        { "focused without the property",   true,  false, true,  false, false, false, false, false, surface, {}, 0 },
        { "focused on a static surface",    true,  false, true,  true,  false, true,  false, true,  surface, {}, 0 },
        { "focus property, not focused",    true,  false, false, false, false, true,  false, false, surface, {}, 0 },
        // clang-format on
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        button.setEnabled (row.enabled);
        button.setToggleState (row.toggled, juce::dontSendNotification);
        button.getProperties().set ("quenovaStaticButtonSurface", row.staticSurface);
        button.getProperties().set ("quenovaSuppressInactiveOutline", row.suppressOutline);
        button.getProperties().set ("quenovaShowButtonFocusOutline", row.focusOutline);
        if (row.focused)
        {
            // The assertion guards the row: if the focus were not really taken, a missing outline
            // would say nothing about the drawing.
            button.grabKeyboardFocus();
            ASSERT_TRUE (button.hasKeyboardFocus (false));
        }
        else
        {
            // The button may still hold the focus from an earlier row, so it is dropped
            // explicitly.
            juce::Component::unfocusAllComponents();
        }

        // The same surface colour is passed in for every row, so the hover, press, toggle and
        // disabled fills must come from the drawing code. Only the image underneath is filled with
        // the expected colour.
        const auto image = paintSurface (surface, row.fill, row.highlighted, row.down);
        const auto middle = height / 2;
        EXPECT_TRUE (channelsNear (image.getPixelAt (width / 2, middle), row.fill))
            << image.getPixelAt (width / 2, middle).toDisplayString (true);

        // Read at half height, away from the corners, where only the left edge of the outline can
        // affect the first two columns.
        const auto edge = image.getPixelAt (0, middle);
        const auto inside = image.getPixelAt (1, middle);
        if (! row.outlineColour.has_value())
        {
            EXPECT_TRUE (channelsNear (edge, row.fill)) << edge.toDisplayString (true);
            continue;
        }
        // An opaque outline replaces the fill. The translucent one on a disabled button blends
        // with it: 19 + (76 - 19) * 115 / 255, about 45 per channel.
        const auto stroked = row.fill.overlaidWith (*row.outlineColour);
        EXPECT_TRUE (channelsNear (edge, stroked)) << edge.toDisplayString (true);
        // A 2 px stroke centred half a pixel in covers half of the second column as well.
        const auto expectedInside = row.outlinePixels > 1.5f ? row.fill.overlaidWith (row.outlineColour->withMultipliedAlpha (0.5f))
                                                             : row.fill;
        EXPECT_TRUE (channelsNear (inside, expectedInside, 3)) << inside.toDisplayString (true);
    }
}

TEST_F (ButtonSurfaceTest, DisabledTextKeepsFortyFivePercentOfItsAlpha)
{
    // Draws only the text on a transparent image and returns the highest alpha found. A pixel that
    // a glyph covers completely has the alpha of the text colour, while partly covered pixels have
    // less and do not matter.
    const auto strongestAlpha = [this]
    {
        juce::Image image (juce::Image::ARGB, width, height, true);
        {
            juce::Graphics g (image);
            lookAndFeel.drawButtonText (g, button, true, true);
        }
        int strongest = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                strongest = std::max (strongest, static_cast<int> (image.getPixelAt (x, y).getAlpha()));
        return strongest;
    };

    // The expected alphas are 45 percent of the text's own: 255 * 0.45 = 114.75 gives 115, and 128
    // * 0.45 = 57.6 gives 58. The reduction therefore multiplies the colour's alpha instead of
    // replacing it.
    const struct
    {
        const char* why;
        bool enabled, toggled;
        juce::uint8 textAlpha;
        int drawnAlpha;
    } rows[] = {
        { "enabled", true, false, 0xff, 0xff },
        { "disabled", false, false, 0xff, 115 },
        { "disabled and toggled on", false, true, 0xff, 115 },
        { "disabled, translucent text", false, false, 0x80, 58 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        button.setEnabled (row.enabled);
        button.setToggleState (row.toggled, juce::dontSendNotification);
        // The unused state's colour is transparent: text in it would draw nothing.
        button.setColour (row.toggled ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId,
                          juce::Colour (0xff39ff88).withAlpha (row.textAlpha));
        button.setColour (row.toggled ? juce::TextButton::textColourOffId : juce::TextButton::textColourOnId,
                          juce::Colours::transparentBlack);
        // One step of tolerance allows for rounding the product either way.
        EXPECT_NEAR (strongestAlpha(), row.drawnAlpha, 1);
    }
}

//==============================================================================
TEST (TooltipCard, TitleAndBodyTakeTheirOwnSizesAndColours)
{
    const LookAndFeel lookAndFeel;
    // The blank line is what separates title from body. A single line break, as in the first row,
    // leaves the whole text in the body's size and colour.
    const struct
    {
        const char* why;
        juce::String text;
        std::vector<std::pair<float, juce::uint32>> runs;
    } rows[] = {
        { "no separator: all body", "PLY\nPlays the pattern.", { { 15.0f, 0xfff2f2f2 } } },
        { "title and body", "PLY\n\nPlays the pattern.", { { 17.0f, 0xffc39cff }, { 15.0f, 0xfff2f2f2 } } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const auto fonts = runFonts (LookAndFeelTestAccess::tooltipLayout (lookAndFeel, row.text, 496.0f, 800.0f));
        ASSERT_FALSE (fonts.empty());
        // Only the first and last runs are compared with the table, since wrapping may split the
        // text into more runs than the row lists. The family is checked on all of them.
        EXPECT_EQ (fonts.front().height, row.runs.front().first);
        EXPECT_EQ (fonts.front().argb, row.runs.front().second);
        EXPECT_EQ (fonts.back().height, row.runs.back().first);
        EXPECT_EQ (fonts.back().argb, row.runs.back().second);
        for (const auto& font : fonts)
            EXPECT_EQ (font.family, embeddedFamily);
    }
}

TEST (TooltipCard, ShrinksInHalfPixelStepsUntilItFitsAndStopsAtSizeTen)
{
    const LookAndFeel lookAndFeel;
    const auto card = "GATE\n\n" + juce::String::repeatedString ("Holds the note while the step is on. ", 6);
    // With a limit this high nothing has to shrink, so this is the card's height at its full
    // sizes, 17 for the title and 15 for the body.
    const auto fullSize = LookAndFeelTestAccess::tooltipLayout (lookAndFeel, card, 200.0f, 1.0e6f).getHeight();

    // One pixel less than the full height just fails to fit, so the search must take one step of
    // 0.5: 17 to 16.5 and 15 to 14.5.
    const auto shrunk = runFonts (LookAndFeelTestAccess::tooltipLayout (lookAndFeel, card, 200.0f, fullSize - 1.0f));
    ASSERT_FALSE (shrunk.empty());
    EXPECT_EQ (shrunk.front().height, 16.5f) << "title one half step down";
    EXPECT_EQ (shrunk.back().height, 14.5f);

    // No size fits into five pixels. The search stops at base size 10, which gives 13 for the
    // title and 11 for the body, and returns a layout taller than the limit.
    const auto& overflowing = LookAndFeelTestAccess::tooltipLayout (lookAndFeel, card, 200.0f, 5.0f);
    const auto smallest = runFonts (overflowing);
    EXPECT_EQ (smallest.front().height, 13.0f);
    EXPECT_EQ (smallest.back().height, 11.0f);
    EXPECT_GT (overflowing.getHeight(), 5.0f);
}

TEST (TooltipCard, TheChosenSizeIsTheLargestThatFits)
{
    // Every base size's own height, laid out as a card is: the title three pixels and the body one
    // pixel above the base size. Limits at each height and just below it must choose that size and
    // the next smaller one; below every height the smallest size overflows. A narrow and a wide
    // card wrap differently, so the search starts from different guesses.
    const LookAndFeel lookAndFeel;
    const auto card = "GATE\n\n" + juce::String::repeatedString ("Holds the note while the step is on. ", 24);
    // Lays out the card independently of the code under test, with the same spacing, justification
    // and wrapping, and with a height limit too large to matter. If the card's layout rules
    // change, this has to change with them.
    const auto heightAtSize = [&] (float size, float width)
    {
        juce::AttributedString text;
        text.setLineSpacing (0.0f);
        text.setJustification (juce::Justification::topLeft);
        text.setWordWrap (juce::AttributedString::byWord);
        text.append ("GATE\n\n", lookAndFeel.makeExactFont (size + 3.0f, 0.0f));
        // The body starts after the first blank line. That separator is already part of the title
        // run, so it is not added twice.
        text.append (card.fromFirstOccurrenceOf ("\n\n", false, false), lookAndFeel.makeExactFont (size + 1.0f, 0.0f));
        juce::TextLayout layout;
        layout.createLayout (text, width, 1.0e7f);
        return layout.getHeight();
    };

    for (const auto width : { 140.0f, 496.0f })
    {
        SCOPED_TRACE (width);
        std::vector<std::pair<float, float>> sizeHeights;   // largest size first
        // Nine sizes from 14 down to 10. Halves are exact in binary floating point, so the loop
        // does reach 10 and includes it.
        for (auto size = 14.0f; size >= 10.0f; size -= 0.5f)
            sizeHeights.emplace_back (size, heightAtSize (size, width));
        // The search for the first fitting entry below gives the largest fitting size only if the
        // heights never grow as the size falls, so this is made certain first.
        for (size_t i = 1; i < sizeHeights.size(); ++i)
            ASSERT_LE (sizeHeights[i].second, sizeHeights[i - 1].second) << "a smaller size is never taller";

        // The reference answer is a plain scan from the largest size down. If nothing fits it
        // returns 10, the size at which the real search stops as well.
        const auto largestFitting = [&sizeHeights] (float maxHeight)
        {
            for (const auto& [size, height] : sizeHeights)
                if (height <= maxHeight)
                    return size;
            return 10.0f;
        };
        for (const auto& [size, height] : sizeHeights)
            for (const auto limit : { height, height - 0.25f })
            {
                // A new instance for each limit, so that no kept card can influence the search.
                const LookAndFeel fresh;
                const auto fonts = runFonts (LookAndFeelTestAccess::tooltipLayout (fresh, card, width, limit));
                ASSERT_FALSE (fonts.empty());
                // The body is one pixel above the base size, so taking one off its height gives
                // the size chosen: a body of 14.5 means 13.5.
                EXPECT_EQ (fonts.back().height - 1.0f, largestFitting (limit)) << "limit " << limit;
            }
    }
}

TEST (TooltipCard, AKeptCardIsTheOneAFreshSearchWouldChoose)
{
    // The card is kept between the bounds and the drawing, which ask with different height
    // limits; whatever the order of requests, the kept card must be the one a fresh search
    // chooses. The limits probe the edges: a card's own height still fits it, a quarter pixel
    // less must not.
    const auto freshSizes = [] (const juce::String& text, float maxWidth, float maxHeight)
    {
        const LookAndFeel fresh;
        return runFonts (LookAndFeelTestAccess::tooltipLayout (fresh, text, maxWidth, maxHeight));
    };

    // Lives through all cards and limits, so each request meets whatever the previous one left
    // behind.
    const LookAndFeel warm;
    const struct
    {
        juce::String text;
        float maxWidth;
    } cards[] = { { longCard, 496.0f }, { "SPEED\n\nHow fast the track steps through its pattern.", 120.0f }, { "short", 496.0f } };
    for (const auto& card : cards)
    {
        // A fresh search depends on its arguments alone, and the limits repeat: each height's
        // answer is searched once per card.
        std::map<float, std::vector<RunFont>> freshByHeight;

        // The limits fall to zero and then rise to 700, so a card that was shrunk for a small
        // limit must not be reused when there is room for a larger one.
        for (const auto limit : { 1000.0f, 520.0f, 300.0f, 150.0f, 60.0f, 0.0f, 700.0f })
        {
            const auto& kept = LookAndFeelTestAccess::tooltipLayout (warm, card.text, card.maxWidth, limit);
            // Copied before the inner loop, whose requests may replace the layout behind the
            // reference.
            const auto keptHeight = kept.getHeight();
            // Asks again at the same limit, at the card's exact height, just below it and once
            // more at the first limit, so the kept card is tried from both sides of its own edge.
            for (const auto maxHeight : { limit, keptHeight, keptHeight - 0.25f, limit })
            {
                // The keys are exact floats, which works here because repeated limits come from
                // the very same values and are not recalculated.
                auto found = freshByHeight.find (maxHeight);

                if (found == freshByHeight.end())
                    found = freshByHeight.emplace (maxHeight, freshSizes (card.text, card.maxWidth, maxHeight)).first;

                const auto& expected = found->second;
                const auto actual = runFonts (LookAndFeelTestAccess::tooltipLayout (warm, card.text, card.maxWidth, maxHeight));
                ASSERT_EQ (actual.size(), expected.size());
                // The title and body sizes move together, so with the same number of runs the
                // first height is enough to tell which size was chosen.
                EXPECT_EQ (actual.front().height, expected.front().height)
                    << card.text.substring (0, 5) << " limit " << limit << " asked " << maxHeight;
            }
        }
    }
}

//==============================================================================
TEST (TooltipBounds, CardSitsBesideThePointerAndInsideTheArea)
{
    LookAndFeel lookAndFeel;
    const juce::Rectangle<int> area { 100, 50, 1000, 800 };   // centre (600, 450); cards fit 108..1092, 58..842
    const juce::String shortCard { "PLY\n\nPlays the pattern." };

    // The card starts 24 px right of and 6 px below the pointer, or ends 12 px left of and 6 px
    // above it: (300, 200) gives 324 and 206, (900, 700) gives 888 and 694. It is then pushed
    // inside the margins. From x = 600 it would end at 624 + 520 = 1144, so its right edge moves
    // to 1092; from x = 610 it would start at 598 - 520 = 78, so its left edge moves to 108.
    const struct
    {
        const char* why;
        const juce::String& text;
        juce::Point<int> pointer;
        int x;   // the card's left edge, less its width when `xLessWidth`
        bool xLessWidth;
        int y;   // the card's top edge, less its height when `yLessHeight`
        bool yLessHeight;
    } rows[] = {
        { "upper left: right of and below the pointer", shortCard, { 300, 200 }, 324, false, 206, false },
        { "lower right: left of and above the pointer", shortCard, { 900, 700 }, 888, true, 694, true },
        { "the centre counts as the left and upper half", shortCard, { 600, 450 }, 1092, true, 456, false },
        { "left half near the right edge", shortCard, { 590, 100 }, 1092, true, 106, false },
        { "right half, card would start left of the area", shortCard, { 610, 100 }, 108, false, 106, false },
        { "tall card above a pointer just below the centre", longCard, { 300, 451 }, 324, false, 58, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const auto bounds = lookAndFeel.getTooltipBounds (row.text, row.pointer, area);
        // The width does not depend on the text: even the short card is 520 wide where the area
        // allows it.
        EXPECT_EQ (bounds.getWidth(), 520);
        EXPECT_EQ (bounds.getX(), row.x - (row.xLessWidth ? bounds.getWidth() : 0));
        EXPECT_EQ (bounds.getY(), row.y - (row.yLessHeight ? bounds.getHeight() : 0));
    }

    // Below a pointer just above the centre, a tall card is pushed up to end at the area's edge.
    const auto tall = lookAndFeel.getTooltipBounds (longCard, { 300, 449 }, area);
    // The pointer at 449 puts the top of the card at 455, which leaves 387 px down to the limit of
    // 842. A card over 400 px tall cannot fit there, so the next check really tests the push
    // upwards.
    ASSERT_GT (tall.getHeight(), 400);
    EXPECT_EQ (tall.getBottom(), 842);
}

TEST (TooltipBounds, CardSizeFollowsTheTextAndNeverLeavesTheArea)
{
    LookAndFeel lookAndFeel;
    // The rows go from ample room to an area smaller than its own margins, where the card must
    // shrink to nothing instead of getting a negative size.
    const struct
    {
        const char* why;
        juce::String text;
        juce::Rectangle<int> area;
        juce::Point<int> pointer;
    } rows[] = {
        { "short card, wide area", "PLY\n\nPlays the pattern.", { 0, 0, 1600, 900 }, { 200, 200 } },
        { "long card, wide area", longCard, { 0, 0, 1600, 900 }, { 1500, 850 } },
        { "long card, narrow area", longCard, { 20, 30, 300, 700 }, { 40, 60 } },
        { "long card, low area", longCard, { 0, 0, 1000, 120 }, { 900, 100 } },
        { "area smaller than the margins", longCard, { 0, 0, 12, 10 }, { 5, 5 } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const auto bounds = lookAndFeel.getTooltipBounds (row.text, row.pointer, row.area);
        // The 8 px margins take 16 px from each dimension: 300 leaves 284, while 12 would leave -4
        // and is raised to 0.
        const auto availableWidth = std::max (row.area.getWidth() - 16, 0);
        const auto availableHeight = std::max (row.area.getHeight() - 16, 0);
        EXPECT_EQ (bounds.getWidth(), std::min (availableWidth, 520));
        EXPECT_LE (bounds.getHeight(), availableHeight);
        // The left and top margins hold even for the smallest area, where the card has no size
        // left.
        EXPECT_GE (bounds.getX(), row.area.getX() + 8);
        EXPECT_GE (bounds.getY(), row.area.getY() + 8);

        // Asks for the layout with the limits that belong to the bounds: the card's width and the
        // available height, each less 12 px of padding on both sides. Other limits could choose
        // another font size and make the height comparison meaningless.
        const auto& layout = LookAndFeelTestAccess::tooltipLayout (lookAndFeel, row.text,
                                                                   static_cast<float> (bounds.getWidth() - 24),
                                                                   static_cast<float> (availableHeight - 24));
        // The height is the text height rounded up to whole pixels plus 24 px of padding, capped
        // at the available height when even the smallest size overflows.
        EXPECT_EQ (bounds.getHeight(),
                   std::min (static_cast<int> (std::ceil (layout.getHeight())) + 24, availableHeight));
    }

    // The low area leaves 120 - 16 - 24 = 80 px for the text, too little for this card at any
    // size.
    const auto& lowArea = LookAndFeelTestAccess::tooltipLayout (lookAndFeel, longCard, 1000.0f - 16 - 24, 120.0f - 16 - 24);
    const auto lowFonts = runFonts (lowArea);
    EXPECT_EQ (lowFonts.front().height, 13.0f) << "title at size ten when nothing fits";
    EXPECT_EQ (lowFonts.back().height, 11.0f);
}

// Alternates two texts on one look and feel. The second must not get the first one's layout, and
// going back to the first must give the same bounds as before.
TEST (TooltipBounds, AnotherTextIsLaidOutAgain)
{
    LookAndFeel lookAndFeel;
    const juce::Rectangle<int> area { 0, 0, 1600, 900 };
    const auto shortCard = lookAndFeel.getTooltipBounds ("PLY\n\nPlays the pattern.", { 10, 10 }, area);
    const auto tallCard = lookAndFeel.getTooltipBounds (longCard, { 10, 10 }, area);
    EXPECT_GT (tallCard.getHeight(), shortCard.getHeight() + 100);
    EXPECT_EQ (lookAndFeel.getTooltipBounds ("PLY\n\nPlays the pattern.", { 10, 10 }, area), shortCard);
}

//==============================================================================
TEST (TooltipDrawing, CardIsAPanelWithAnOutlineAndTextInsideThePadding)
{
    LookAndFeel lookAndFeel;
    const auto text = juce::String ("PLY\n\nPlays the pattern.");
    // The drawing uses the size found here, so the image is exactly as large as the card and its
    // edges are the image's edges.
    const auto bounds = lookAndFeel.getTooltipBounds (text, { 10, 10 }, { 0, 0, 800, 600 });

    juce::Image image (juce::Image::ARGB, bounds.getWidth(), bounds.getHeight(), true);
    {
        juce::Graphics g (image);
        lookAndFeel.drawTooltip (g, text, bounds.getWidth(), bounds.getHeight());
    }
    const auto middle = bounds.getHeight() / 2;
    // Column 0 holds the outline. Column 5 and its mirror on the right lie inside the outline but
    // within the 12 px padding, where the text must not reach.
    EXPECT_TRUE (channelsNear (image.getPixelAt (0, middle), juce::Colour (0xff4c4c4c)));
    EXPECT_TRUE (channelsNear (image.getPixelAt (5, middle), juce::Colour (0xff080808)));
    EXPECT_TRUE (channelsNear (image.getPixelAt (bounds.getWidth() - 6, middle), juce::Colour (0xff080808)));

    bool lilacInTitleRow = false;
    // Searches the title's row, 17 px high below the 12 px padding, and stops at the first hit.
    // The exact match needs a pixel fully covered by a glyph, since smoothed edges mix with the
    // panel colour.
    for (int x = 12; x < bounds.getWidth() - 12 && ! lilacInTitleRow; ++x)
        for (int y = 12; y < 12 + 17 && ! lilacInTitleRow; ++y)
            lilacInTitleRow = image.getPixelAt (x, y) == juce::Colour (0xffc39cff);
    EXPECT_TRUE (lilacInTitleRow);
    // Row 0 is left out because it belongs to the outline; rows 1 to 11 make up the rest of the
    // top padding.
    for (int y = 1; y < 12; ++y)
        EXPECT_TRUE (channelsNear (image.getPixelAt (bounds.getWidth() / 2, y), juce::Colour (0xff080808)))
            << "nothing drawn in the top padding, row " << y;
}

TEST (CallOutBackground, DropsTheCachedImageAndPaintsAFlatOutlinedPanel)
{
    LookAndFeel lookAndFeel;
    juce::Component parent;
    parent.setBounds (0, 0, 400, 300);
    juce::Component content;
    content.setSize (100, 60);
    // Given a parent, the box becomes its child and needs no desktop window. It is declared after
    // the content and the parent, so it is destroyed before them.
    juce::CallOutBox box (content, { 150, 20, 20, 20 }, &parent);

    // Covers 10 to 90 by 10 to 50 in an image of 100 by 60, which leaves a margin where a shadow
    // would show up.
    juce::Path panel;
    panel.addRectangle (10.0f, 10.0f, 80.0f, 40.0f);
    // Starts as a valid image, so that the null check afterwards proves that the drawing call
    // dropped it.
    juce::Image cached (juce::Image::ARGB, 4, 4, true);
    juce::Image image (juce::Image::ARGB, 100, 60, true);
    {
        juce::Graphics g (image);
        lookAndFeel.drawCallOutBoxBackground (box, g, panel, cached);
    }
    EXPECT_TRUE (cached.isNull());
    EXPECT_EQ (image.getPixelAt (50, 30), juce::Colour (0xff080808));
    // The 1 px line is centred on the path's edge: half of it lies over the fill.
    const auto halfOutline = juce::Colour (0xff080808).overlaidWith (juce::Colour (0xff4c4c4c).withMultipliedAlpha (0.5f));
    // Half of the outline over the fill gives 8 + (76 - 8) * 0.5 = 42 per channel, compared with a
    // tolerance of 3 for rounding.
    EXPECT_TRUE (channelsNear (image.getPixelAt (50, 10), halfOutline, 3))
        << image.getPixelAt (50, 10).toDisplayString (true);
    EXPECT_EQ (image.getPixelAt (5, 5).getAlpha(), 0) << "no shadow outside the path";
}
} // namespace
