#pragma once

#include "support/DesktopMouse.h"
#include "support/MessagePump.h"
#include "ui/kit/ModifierFlags.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace quenova::test
{
/*  Helpers of the button tests: painting into an image, reading pixels, and real mouse events
    injected at a window peer under the virtual display.
*/

/** Colours of the kit's palette that the button tests look for in painted pixels. */
inline const juce::Colour surface { 0xff1c1c1c };
inline const juce::Colour light { 0xfff2f2f2 };

/** Opens a button's painting and click entry points to a test. */
template <typename ButtonType>
struct ButtonProbe : ButtonType
{
    using ButtonType::ButtonType;
    using ButtonType::clicked;
    using ButtonType::paintButton;
};

/** Paints `button` as the framework would with the given hover and press flags. */
template <typename ButtonType>
juce::Image paintButtonImage (ButtonProbe<ButtonType>& button, bool hovered = false, bool pressed = false)
{
    juce::Image image (juce::Image::ARGB, juce::jmax (button.getWidth(), 1), juce::jmax (button.getHeight(), 1), true,
                       juce::SoftwareImageType());
    juce::Graphics g (image);
    button.paintButton (g, hovered, pressed);
    return image;
}

inline bool isNear (juce::Colour a, juce::Colour b, int tolerance = 2)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance && std::abs (a.getAlpha() - b.getAlpha()) <= tolerance;
}

/** Whether some pixel of `area` has (about) the colour: a glyph's fully covered pixels do. */
inline bool areaHasColour (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 2)
{
    area = area.getIntersection (image.getBounds());

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (isNear (image.getPixelAt (x, y), colour, tolerance))
                return true;

    return false;
}

/** Whether the most strongly inked pixel of `area` shows `ink` over `background`: text in the
    pixel font rarely covers a whole pixel, so its colour is read where it covers most. Over a
    transparent background that pixel has the ink's own colour; over a surface it lies between
    the surface and the ink, at least half way to the ink. */
inline int colourDistance (juce::Colour a, juce::Colour b)
{
    return std::abs (a.getAlpha() - b.getAlpha()) + std::abs (a.getRed() - b.getRed())
         + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue());
}

/** The pixel of `area` that differs most from the background. */
inline juce::Colour strongestInk (const juce::Image& image, juce::Rectangle<int> area, juce::Colour background)
{
    area = area.getIntersection (image.getBounds());
    auto strongest = background;

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            // Over nothing, the faintest pixels have meaningless colours: coverage alone counts.
            const auto pixel = image.getPixelAt (x, y);
            const auto stronger = background.getAlpha() == 0 ? pixel.getAlpha() > strongest.getAlpha()
                                                             : colourDistance (pixel, background) > colourDistance (strongest, background);
            if (stronger)
                strongest = pixel;
        }

    return strongest;
}

inline bool inkIs (const juce::Image& image, juce::Rectangle<int> area, juce::Colour background, juce::Colour ink)
{
    const auto distance = colourDistance;
    const auto strongest = strongestInk (image, area, background);

    if (background.getAlpha() == 0)
        return strongest.getAlpha() > ink.getAlpha() / 3 && strongest.getAlpha() <= ink.getAlpha() + 2
            && isNear (strongest.withAlpha (ink.getAlpha()), ink, 12);

    const auto coverage = static_cast<float> (distance (strongest, background)) / static_cast<float> (juce::jmax (1, distance (ink, background)));
    return coverage >= 0.5f && coverage <= 1.1f
        && isNear (strongest, background.interpolatedWith (ink, juce::jmin (coverage, 1.0f)), 10);
}

/** Two spans of columns that agree within a column at each end. */
inline bool sameSpan (juce::Range<int> a, juce::Range<int> b)
{
    return ! a.isEmpty() && std::abs (a.getStart() - b.getStart()) <= 1 && std::abs (a.getEnd() - b.getEnd()) <= 1;
}

/** The leftmost and one past the rightmost column of `area` holding a pixel that differs from
    `background`: where text or a glyph was drawn. Empty when nothing was. */
inline juce::Range<int> inkedColumns (const juce::Image& image, juce::Rectangle<int> area, juce::Colour background)
{
    int first = -1;
    int last = -1;

    for (int x = area.getX(); x < area.getRight(); ++x)
        for (int y = area.getY(); y < area.getBottom(); ++y)
            if (! isNear (image.getPixelAt (x, y), background, 8))
            {
                if (first < 0)
                    first = x;

                last = x;
                break;
            }

    return first < 0 ? juce::Range<int>() : juce::Range<int> (first, last + 1);
}

/** The columns one line of text covers when drawn as the buttons draw it. */
inline juce::Range<int> inkedColumnsOfText (const juce::String& text, const juce::Font& font, juce::Rectangle<int> area,
                                            juce::Justification justification, juce::Rectangle<int> imageBounds)
{
    juce::Image image (juce::Image::ARGB, imageBounds.getWidth(), imageBounds.getHeight(), true, juce::SoftwareImageType());
    {
        juce::Graphics g (image);
        g.setColour (juce::Colours::white);
        g.setFont (font);
        g.drawFittedText (text, area, justification, 1, 1.0f);
    }
    return inkedColumns (image, image.getBounds(), juce::Colours::transparentBlack);
}

} // namespace quenova::test
