#pragma once

#include "support/MessagePump.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace quenova::test
{
/*  Helpers of the button tests: painting into an image, reading pixels, and real mouse events
    injected at a window peer under the virtual display.
*/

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

/** A component on the desktop that receives mouse events injected at its window peer, with
    the real pointer kept over the point being pressed (the framework checks it when a press is
    released). Keys held are the framework's current modifiers while an event is delivered. */
class DesktopMouse
{
public:
    explicit DesktopMouse (juce::Component& windowContent, juce::Rectangle<int> screenBounds = { 400, 300, 160, 80 })
        : content (windowContent)
    {
        content.setBounds (screenBounds);
        content.addToDesktop (0);
        content.setVisible (true);
        pumpMessagesFor (30);
    }

    ~DesktopMouse()
    {
        juce::ModifierKeys::currentModifiers = {};

        if (content.isOnDesktop())
            content.removeFromDesktop();
    }

    /** Moves the real pointer to a point of the window and lets the window hear of it. */
    void pointAt (juce::Point<int> positionInWindow)
    {
        juce::Desktop::setMousePosition (content.localPointToGlobal (positionInWindow));
        pumpMessagesFor (30);
    }

    /** One raw event: the mouse buttons held now (16 left, 32 right, 64 middle) and the keys
        (1 shift, 2 ctrl, 4 alt), at a point of the window. */
    void send (juce::Point<float> positionInWindow, int buttonFlags, int keyFlags = 0)
    {
        juce::ModifierKeys::currentModifiers = juce::ModifierKeys (buttonFlags | keyFlags);

        if (auto* peer = content.getPeer())
            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, positionInWindow,
                                    juce::ModifierKeys (buttonFlags | keyFlags),
                                    juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                    nextTime());
    }

private:
    juce::int64 nextTime()
    {
        // Far apart, so that no two presses ever count as a double click.
        eventTime += 1000;
        return eventTime;
    }

    juce::Component& content;
    juce::int64 eventTime = juce::Time::currentTimeMillis();
};
} // namespace quenova::test
