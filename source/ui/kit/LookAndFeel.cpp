/*
 * Gives the framework's widgets a flat dark look and lays out tooltip cards whose text shrinks to
 * fit. The constructor loads the typeface and fills the colour table; afterwards the framework
 * calls the font and drawing methods as it builds and paints components, and these combine that
 * table with palette constants and flags read from a button's properties. A tooltip passes through
 * twice, first to be measured and placed, then to be painted, and both passes share one remembered
 * layout. The font and layout caches change inside const methods without a lock, so an instance
 * must stay on one thread.
 */
#include "ui/kit/LookAndFeel.h"

#include <QuenovaBinaryData.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

/*  Implementation notes

    The embedded typeface is parsed once per process and shared by every instance (the editor's
    and each call-out's). Should parsing throw, the static stays unset and the constructor keeps
    a null typeface instead of passing the exception into the host; the next instance tries again.

    Views ask for fonts while painting, so each instance keeps the fonts it made by (height,
    tracking); a juce::Font copy shares its internals, so handing out copies costs no typeface.
*/

namespace quenova
{
namespace
{
    namespace Palette
    {
        // Colours are written as alpha, red, green, blue, one byte each; the leading ff makes them
        // opaque.
        constexpr juce::uint32 windowBackground = 0xff0b0b0b;
        constexpr juce::uint32 panel = 0xff080808;
        constexpr juce::uint32 surface = 0xff1c1c1c;
        constexpr juce::uint32 surfaceHovered = 0xff2a2a2a;
        constexpr juce::uint32 surfacePressed = 0xff383838;
        // Fills for a button toggled on are light: hovering brightens them and pressing darkens
        // them, while the off fills above brighten for both.
        constexpr juce::uint32 surfaceOn = 0xffa6a6a6;
        constexpr juce::uint32 surfaceOnHovered = 0xffb0b0b0;
        constexpr juce::uint32 surfaceOnPressed = 0xff9a9a9a;
        constexpr juce::uint32 outline = 0xff4c4c4c;
        constexpr juce::uint32 text = 0xfff2f2f2;
        constexpr juce::uint32 black = 0xff000000;
        constexpr juce::uint32 accent = 0xffc39cff;
    } // namespace Palette

    // 0x73 is 115 of 255. Opaque text faded by the factor below lands on the same value (255 *
    // 0.45 = 114.75, rounded to 115), so a disabled button's outline and text match.
    constexpr juce::uint8 disabledOutlineAlpha = 0x73;
    constexpr float disabledTextAlphaFactor = 0.45f;
    // The share of window background mixed into a disabled fill: the grey 0x1c (28) moves 55% of
    // the way to 0x0b (11) and ends near 19.
    constexpr float disabledSurfaceBlend = 0.55f;
    constexpr float buttonCornerPixels = 2.0f;
    constexpr float cardCornerPixels = 5.0f;
    // Applied on both sides, so the text area is 24 pixels smaller than the card each way.
    // Measuring and painting must subtract the same amount, or painting would miss the remembered
    // layout.
    constexpr int cardPaddingPixels = 12;
    constexpr int tooltipAreaMarginPixels = 8;
    // Includes the padding: the widest card leaves 496 pixels for text.
    constexpr int tooltipMaxWidthPixels = 520;

    // These are base sizes; the body is set one unit larger and the title three units larger.
    constexpr float largestCardSize = 14.0f;
    constexpr float smallestCardSize = 10.0f;
    constexpr float cardSizeStep = 0.5f;
    // Tall enough not to limit the layout, so its height tells how much room the text really needs
    // and can be compared with the limit.
    constexpr float unlimitedLayoutHeight = 1.0e7f;

    // Enough for every height and tracking the views use; an owner that keeps inventing new
    // heights must not grow the cache without bound.
    constexpr size_t maxCachedFonts = 128;

    // A null result that comes back without an exception is kept for the life of the process and
    // not retried.
    juce::Typeface::Ptr loadEmbeddedTypeface()
    {
        // Initialised once, thread-safely; an exception leaves it unset and reaches the caller.
        static const juce::Typeface::Ptr embedded = juce::Typeface::createSystemTypefaceFor (
            juce::Span<const std::byte> (reinterpret_cast<const std::byte*> (QuenovaBinaryData::Tiny5Medium_ttf),
                                         static_cast<size_t> (QuenovaBinaryData::Tiny5Medium_ttfSize)));
        return embedded;
    }

    // A button with this property set keeps the fill it is given through hover and press and gets
    // no outline, not even for focus. Disabling it still fades the fill.
    const juce::Identifier& staticSurfaceProperty()
    {
        static const juce::Identifier id { "quenovaStaticButtonSurface" };
        return id;
    }

    // With this property set, a button draws a thin outline while toggled on; without it, toggling
    // alone draws none.
    const juce::Identifier& suppressOutlineProperty()
    {
        static const juce::Identifier id { "quenovaSuppressInactiveOutline" };
        return id;
    }

    const juce::Identifier& focusOutlineProperty()
    {
        static const juce::Identifier id { "quenovaShowButtonFocusOutline" };
        return id;
    }

    // A property that was never set reads as an empty value, which converts to false, so each flag
    // is off by default.
    bool readFlag (const juce::Component& component, const juce::Identifier& property)
    {
        return static_cast<bool> (component.getProperties()[property]);
    }

    // Moves the path to pixel centres so that a one-pixel stroke fills whole pixels: at width 100
    // the path runs from 0.5 to 99.5 and the stroke covers 0 to 100. The size stops at zero for an
    // empty component.
    juce::Rectangle<float> insetOutlineBounds (int width, int height)
    {
        return { 0.5f,
                 0.5f,
                 static_cast<float> (std::max (width - 1, 0)),
                 static_cast<float> (std::max (height - 1, 0)) };
    }

    // The order of the tests sets the precedence: disabled beats static, static beats hover and
    // press, and press beats hover. The hover and press shades are fixed palette values, so a
    // button given its own colour shows it only at rest, when static, or blended when disabled.
    juce::Colour buttonFill (const juce::Button& button, juce::Colour background, bool staticSurface,
                             bool highlighted, bool down)
    {
        if (! button.isEnabled())
            return background.interpolatedWith (juce::Colour (Palette::windowBackground), disabledSurfaceBlend);
        if (staticSurface)
            return background;
        if (button.getToggleState())
            return down ? juce::Colour (Palette::surfaceOnPressed)
                        : highlighted ? juce::Colour (Palette::surfaceOnHovered) : background;
        return down ? juce::Colour (Palette::surfacePressed)
                    : highlighted ? juce::Colour (Palette::surfaceHovered) : background;
    }

    juce::TextLayout layOutCardAtSize (const LookAndFeel& lookAndFeel, const juce::String& text,
                                      float size, float maxWidth)
    {
        juce::AttributedString card;
        card.setLineSpacing (0.0f);
        card.setJustification (juce::Justification::topLeft);
        card.setWordWrap (juce::AttributedString::byWord);

        // Only the first blank line splits title from body; later ones stay in the body. Text
        // without one is all body. For "Gain\n\nSets the level" at size 14, "Gain" is set at 17 in
        // the accent colour and the rest at 15.
        const auto separator = text.indexOf ("\n\n");
        const auto bodyFont = lookAndFeel.makeExactFont (size + 1.0f, 0.0f);
        if (separator < 0)
        {
            card.append (text, bodyFont, juce::Colour (Palette::text));
        }
        else
        {
            card.append (text.substring (0, separator) + "\n\n",
                         lookAndFeel.makeExactFont (size + 3.0f, 0.0f),
                         juce::Colour (Palette::accent));
            card.append (text.substring (separator + 2), bodyFont, juce::Colour (Palette::text));
        }

        juce::TextLayout layout;
        layout.createLayout (card, maxWidth, unlimitedLayoutHeight);
        return layout;
    }

    /** The height limits for which the size search chooses the same size: from the chosen
        layout's own height (or any, for the smallest size) up to, not including, the lowest
        height of the larger sizes it refused. */
    struct SameLayoutHeights
    {
        // The infinite defaults mean no limit on that side; the search narrows a side only where
        // another height would have led to another size.
        float lowest = -std::numeric_limits<float>::infinity();
        float firstRefused = std::numeric_limits<float>::infinity();
    };

    // (14 - 10) / 0.5 + 1 gives 9 sizes. The cast truncates, which is exact here because these
    // values have exact binary forms; a step such as 0.3 could lose the last size.
    constexpr int cardSizeCount = static_cast<int> ((largestCardSize - smallestCardSize) / cardSizeStep) + 1;

    // Index 0 is the largest size and a higher index means smaller text: index 5 is 11.5 and index
    // 8 is 10.
    constexpr float cardSizeAt (int index) noexcept
    {
        return largestCardSize - cardSizeStep * static_cast<float> (index);
    }

    /** The card at the largest size whose layout fits `maxHeight`; below the smallest size the
        text overflows the card. The largest size goes first, as nearly every card fits at it.
        Otherwise a smaller size never lays the card out taller, so the answer lies between a
        size that is too tall and one that fits: the first guess comes from the card's area,
        which grows about with the square of the size, its neighbour usually closes the gap, and
        bisection finishes it. A long card in a short area costs two to four layouts (six at
        most), where trying every size cost up to nine. */
    juce::TextLayout createTooltipLayout (const LookAndFeel& lookAndFeel, const juce::String& text, float maxWidth,
                                          float maxHeight, SameLayoutHeights& sameLayout)
    {
        sameLayout = {};
        auto refused = layOutCardAtSize (lookAndFeel, text, largestCardSize, maxWidth);
        const auto tallest = refused.getHeight();
        if (tallest <= maxHeight)
        {
            sameLayout.lowest = tallest;
            return refused;
        }

        // refusedIndex is too tall; fittingIndex fits, or lies past the smallest size.
        auto refusedIndex = 0;
        // One past the last index marks that no fitting size has been found yet; it is never laid
        // out itself.
        auto fittingIndex = cardSizeCount;
        juce::TextLayout fitting;
        sameLayout.firstRefused = tallest;

        // Lays out one size and moves one end of the gap to it. The index must lie strictly
        // between refusedIndex and fittingIndex, otherwise the gap could widen again and the
        // stored layouts would no longer match the indices.
        const auto tryIndex = [&] (int index)
        {
            auto layout = layOutCardAtSize (lookAndFeel, text, cardSizeAt (index), maxWidth);
            const auto height = layout.getHeight();
            if (height <= maxHeight)
            {
                fittingIndex = index;
                fitting = std::move (layout);
                return true;
            }
            refusedIndex = index;
            refused = std::move (layout);
            // The smallest size is used whether it fits or not, so its own height must not limit
            // the range in which the result can be reused.
            if (index < cardSizeCount - 1)
                sameLayout.firstRefused = std::min (sameLayout.firstRefused, height);
            return false;
        };

        // A limit of zero or less, as in an area smaller than the padding, gives ratio 0 and so
        // leads to the smallest size, and the square root never sees a negative number.
        const auto areaRatio = tallest > 0.0f && maxHeight > 0.0f ? maxHeight / tallest : 0.0f;
        // The body font is one unit above the base size, so the scaling is done on size + 1 and
        // the unit is taken off again.
        const auto predictedSize = (largestCardSize + 1.0f) * std::sqrt (areaRatio) - 1.0f;
        // For a card 400 high at size 14 and a limit of 300, the ratio is 0.75 and the predicted
        // size about 11.99; (14 - 11.99) / 0.5 is about 4.02, rounded up to index 5, size 11.5.
        // The clamp keeps the guess off index 0, which has already been refused.
        const auto guess = std::clamp (static_cast<int> (std::ceil ((largestCardSize - predictedSize) / cardSizeStep)),
                                       1, cardSizeCount - 1);
        if (tryIndex (guess))
        {
            // The next larger size may fit as well; if it is refused, the guess is the answer.
            if (guess - 1 > refusedIndex)
                tryIndex (guess - 1);
        }
        else if (guess + 1 < fittingIndex)
        {
            tryIndex (guess + 1);
        }

        // Ends with the two indices adjacent. If 5 and 6 were both refused, the ends are 6 and 9:
        // index 7 is tried, and 8 only if 7 is refused too.
        while (fittingIndex - refusedIndex > 1)
            tryIndex ((refusedIndex + fittingIndex) / 2);

        // With no fitting size the loop can only stop at refusedIndex 8, so the layout held in
        // refused is the one at size 10.
        if (fittingIndex == cardSizeCount)
            return refused;   // the smallest size, overflowing

        // At the smallest size the lower bound stays open, since an even lower limit would choose
        // that size again.
        if (fittingIndex < cardSizeCount - 1)
            sameLayout.lowest = fitting.getHeight();
        return fitting;
    }
} // namespace

LookAndFeel::LookAndFeel()
    : LookAndFeel (loadEmbeddedTypeface)
{
}

// Takes the loader as a parameter so that the typeface source can be replaced; whatever it throws
// is caught here.
LookAndFeel::LookAndFeel (TypefaceLoader loadTypeface)
{
    try
    {
        typeface = loadTypeface();
    }
    catch (...)
    {
        // A look and feel without its typeface still works: every font falls back to the
        // framework's face. An exception must not leave an editor constructor inside the host.
        typeface = nullptr;
    }

    setColour (juce::ResizableWindow::backgroundColourId, juce::Colour (Palette::windowBackground));
    setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    setColour (juce::Label::textColourId, juce::Colour (Palette::text));
    setColour (juce::Label::outlineColourId, juce::Colours::transparentBlack);
    // The framework picks one of these two by toggle state and passes it to drawButtonBackground
    // as the resting fill.
    setColour (juce::TextButton::buttonColourId, juce::Colour (Palette::surface));
    setColour (juce::TextButton::buttonOnColourId, juce::Colour (Palette::surfaceOn));
    setColour (juce::TextButton::textColourOffId, juce::Colour (Palette::text));
    setColour (juce::TextButton::textColourOnId, juce::Colour (Palette::black));
    setColour (juce::ComboBox::backgroundColourId, juce::Colour (Palette::surface));
    setColour (juce::ComboBox::textColourId, juce::Colour (Palette::text));
    setColour (juce::ComboBox::outlineColourId, juce::Colour (Palette::outline));
    setColour (juce::ComboBox::arrowColourId, juce::Colour (Palette::text));
    setColour (juce::TextEditor::backgroundColourId, juce::Colour (Palette::surface));
    setColour (juce::TextEditor::textColourId, juce::Colour (Palette::text));
    setColour (juce::TextEditor::outlineColourId, juce::Colour (Palette::outline));
    setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (Palette::text));
    setColour (juce::TextEditor::highlightColourId, juce::Colour (Palette::text));
    setColour (juce::TextEditor::highlightedTextColourId, juce::Colour (Palette::black));
    setColour (juce::PopupMenu::backgroundColourId, juce::Colour (Palette::black));
    setColour (juce::PopupMenu::textColourId, juce::Colour (Palette::text));
    setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (Palette::text));
    setColour (juce::PopupMenu::highlightedTextColourId, juce::Colour (Palette::black));
    setColour (juce::TooltipWindow::backgroundColourId, juce::Colour (Palette::panel));
    setColour (juce::TooltipWindow::textColourId, juce::Colour (Palette::text));
    setColour (juce::TooltipWindow::outlineColourId, juce::Colour (Palette::outline));
}

LookAndFeel::~LookAndFeel() = default;

// Returns a font in the embedded face, or in the framework's plain face when none was loaded. Keys
// compare exactly, so 13.0 and 13.01 are separate entries.
juce::Font LookAndFeel::makeExactFont (float height, float tracking) const
{
    const auto makeFont = [this, height, tracking]
    {
        if (typeface != nullptr)
            return juce::Font (juce::FontOptions (typeface).withHeight (height).withKerningFactor (tracking));
        return juce::Font (juce::FontOptions (height, juce::Font::plain).withKerningFactor (tracking));
    };

    // A NaN key would break the map's ordering.
    if (! std::isfinite (height) || ! std::isfinite (tracking))
        return makeFont();

    const auto key = std::make_pair (height, tracking);
    if (const auto found = exactFonts.find (key); found != exactFonts.end())
        return found->second;

    // Drops the whole cache instead of single entries. Fonts handed out earlier are copies and
    // stay valid.
    if (exactFonts.size() >= maxCachedFonts)
        exactFonts.clear();
    return exactFonts.emplace (key, makeFont()).first->second;
}

void LookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& background,
                                        bool highlighted, bool down)
{
    const auto staticSurface = readFlag (button, staticSurfaceProperty());
    const auto suppressInactiveOutline = readFlag (button, suppressOutlineProperty());
    const auto showFocusOutline = readFlag (button, focusOutlineProperty());

    const auto bounds = insetOutlineBounds (button.getWidth(), button.getHeight());
    g.setColour (buttonFill (button, background, staticSurface, highlighted, down));
    g.fillRoundedRectangle (bounds, buttonCornerPixels);

    // Focus on a child component counts too. When both outlines apply, focus wins and is drawn
    // brighter and two pixels wide.
    const auto focusOutline = showFocusOutline && button.hasKeyboardFocus (true);
    const auto activeOutline = suppressInactiveOutline && button.getToggleState();
    if (staticSurface || ! (focusOutline || activeOutline))
        return;

    auto outlineColour = juce::Colour (focusOutline ? Palette::text : Palette::outline);
    if (! button.isEnabled())
        outlineColour = outlineColour.withAlpha (disabledOutlineAlpha);
    g.setColour (outlineColour);
    g.drawRoundedRectangle (bounds, buttonCornerPixels, focusOutline ? 2.0f : 1.0f);
}

juce::Font LookAndFeel::getTextButtonFont (juce::TextButton&, int)
{
    // Kept apart from the font map so that painting a button needs no lookup. drawButtonText fills
    // the same member, since either method may be called first.
    if (! textButtonFont.has_value())
        textButtonFont = makeExactFont (13.0f, 0.0f);
    return *textButtonFont;
}

void LookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    if (! textButtonFont.has_value())
        textButtonFont = makeExactFont (13.0f, 0.0f);
    g.setFont (*textButtonFont);

    const auto colourId = button.getToggleState() ? juce::TextButton::textColourOnId
                                                  : juce::TextButton::textColourOffId;
    auto colour = button.findColour (colourId, false);
    if (! button.isEnabled())
    {
        // Scales the colour's own alpha, so text that is already translucent fades further. The
        // 255L matches the long that lround returns, as std::min needs equal types.
        const auto alpha = std::min (std::lround (colour.getAlpha() * disabledTextAlphaFactor), 255L);
        colour = colour.withAlpha (static_cast<juce::uint8> (alpha));
    }
    g.setColour (colour);

    const juce::Rectangle<int> textArea { 7, 1, std::max (button.getWidth() - 14, 0), std::max (button.getHeight() - 2, 0) };
    g.drawFittedText (button.getButtonText(), textArea, juce::Justification::centred, 1);
}

juce::Font LookAndFeel::getPopupMenuFont()
{
    return makeExactFont (12.0f, 0.0f);
}

juce::Font LookAndFeel::getLabelFont (juce::Label& label)
{
    // Keeps only the label's height and tracking; its typeface and style are replaced. A label
    // asking for height 10 gets 13, one asking for 16 keeps 16.
    const auto current = label.getFont();
    return makeExactFont (std::max (current.getHeight(), 13.0f), current.getExtraKerningFactor());
}

juce::Label* LookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    auto* label = LookAndFeel_V4::createSliderTextBox (slider);
    // At 16 the height is above the minimum in getLabelFont, so the text box is painted at this
    // size.
    label->setFont (makeExactFont (16.0f, 0.0f));
    return label;
}

juce::Font LookAndFeel::getSliderPopupFont (juce::Slider&)
{
    return makeExactFont (16.0f, 0.0f);
}

// The reference points into the single remembered card and is valid only until a call with other
// text or limits replaces that card.
const juce::TextLayout& LookAndFeel::tooltipLayoutFor (const juce::String& text, float maxWidth, float maxHeight) const
{
    // Any height in the remembered range would choose the same size, so equal heights are not
    // required. The text comparison comes last because it costs the most.
    if (lastTooltipCard.has_value() && lastTooltipCard->maxWidth == maxWidth
        && lastTooltipCard->lowestFittingHeight <= maxHeight && maxHeight < lastTooltipCard->firstRefusedHeight
        && lastTooltipCard->text == text)
        return lastTooltipCard->layout;

    SameLayoutHeights sameLayout;
    auto layout = createTooltipLayout (*this, text, maxWidth, maxHeight, sameLayout);
    lastTooltipCard = TooltipCard { text, maxWidth, sameLayout.lowest, sameLayout.firstRefused, std::move (layout) };
    return lastTooltipCard->layout;
}

juce::Rectangle<int> LookAndFeel::getTooltipBounds (const juce::String& text, juce::Point<int> screenPosition,
                                                    juce::Rectangle<int> parentArea)
{
    const auto margin = tooltipAreaMarginPixels;
    const auto availableWidth = std::max (parentArea.getWidth() - 2 * margin, 0);
    const auto availableHeight = std::max (parentArea.getHeight() - 2 * margin, 0);
    const auto width = std::min (availableWidth, tooltipMaxWidthPixels);

    const auto& layout = tooltipLayoutFor (text,
                                           static_cast<float> (width - 2 * cardPaddingPixels),
                                           static_cast<float> (availableHeight - 2 * cardPaddingPixels));
    // Rounding up keeps the later paint within the remembered range: a layout 123.4 high gives a
    // card of 124 + 24 = 148, and drawTooltip then asks for 124, which still fits.
    const auto height = std::min (static_cast<int> (std::ceil (layout.getHeight())) + 2 * cardPaddingPixels,
                                  availableHeight);

    // The card opens towards the roomier half of the area. In an area 1000 wide starting at 0, a
    // pointer at x = 700 puts a 520-wide card at 700 - 520 - 12 = 168.
    auto x = parentArea.getX() + parentArea.getWidth() / 2 < screenPosition.x ? screenPosition.x - width - 12
                                                                                : screenPosition.x + 24;
    // The left margin is applied last, so it wins if both edges cannot be kept.
    x = std::max (std::min (x, parentArea.getX() + margin + availableWidth - width), parentArea.getX() + margin);

    auto y = parentArea.getY() + parentArea.getHeight() / 2 < screenPosition.y ? screenPosition.y - height - 6
                                                                                 : screenPosition.y + 6;
    y = std::max (std::min (y, parentArea.getY() + margin + std::max (availableHeight - height, 0)),
                  parentArea.getY() + margin);

    return { x, y, width, height };
}

void LookAndFeel::drawTooltip (juce::Graphics& g, const juce::String& text, int width, int height)
{
    g.setColour (findColour (juce::TooltipWindow::backgroundColourId));
    g.fillRoundedRectangle (juce::Rectangle<int> (width, height).toFloat(), cardCornerPixels);
    g.setColour (findColour (juce::TooltipWindow::outlineColourId));
    g.drawRoundedRectangle (insetOutlineBounds (width, height), cardCornerPixels, 1.0f);

    // The text colours are stored in the layout and come from the palette, so changing the tooltip
    // text colour in the colour table does not affect them.
    const auto& layout = tooltipLayoutFor (text,
                                           static_cast<float> (width - 2 * cardPaddingPixels),
                                           static_cast<float> (height - 2 * cardPaddingPixels));
    layout.draw (g, juce::Rectangle<int> (cardPaddingPixels, cardPaddingPixels,
                                          std::max (width - 2 * cardPaddingPixels, 0),
                                          std::max (height - 2 * cardPaddingPixels, 0))
                        .toFloat());
}

void LookAndFeel::drawCallOutBoxBackground (juce::CallOutBox&, juce::Graphics& g, const juce::Path& path,
                                            juce::Image& cachedImage)
{
    // No shadow, and no cached rendering left behind for the framework to reuse.
    cachedImage = juce::Image();
    g.setColour (juce::Colour (Palette::panel));
    g.fillPath (path);
    g.setColour (juce::Colour (Palette::outline));
    g.strokePath (path, juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

// For components that may run under another look and feel: there the cast yields null and the
// framework's plain face is used at the same height and tracking, without caching.
juce::Font makeExactFontFor (const juce::Component& component, float height, float tracking)
{
    if (const auto* lookAndFeel = dynamic_cast<const LookAndFeel*> (&component.getLookAndFeel()))
        return lookAndFeel->makeExactFont (height, tracking);
    return juce::Font (juce::FontOptions (height, juce::Font::plain).withKerningFactor (tracking));
}
} // namespace quenova
