/*
 * Turns a button's state into colours, rounded surfaces and pixel glyphs. A paint routine first
 * takes a ButtonLook from lookOf(), picks its fill with pickByState() or surfaceColour(), paints
 * the surface, and then lays a glyph over it from the matching cell origin. Surfaces share one
 * cache of rounded paths, held in roundedRectanglePath().
 */
#include "ui/kit/TrackButtonsPainting.h"

#include <map>
#include <tuple>

namespace quenova::buttonpainting
{
ButtonLook lookOf (const juce::Button& button, bool highlighted, bool down)
{
    // The four flags are filled by position and are all bool, so reordering ButtonLook's fields
    // would still compile but mix up the states.
    return { button.isEnabled(), button.hasKeyboardFocus (true), highlighted, down };
}

juce::Colour surfaceColour (const ButtonLook& look)
{
    return pickByState (look, palette::surface, palette::surfaceHovered, palette::surfacePressed);
}

juce::Colour pickByState (const ButtonLook& look, juce::Colour normal, juce::Colour hovered, juce::Colour pressed)
{
    // Pressed is tested first because a button held down is normally hovered too. A disabled
    // button falls through both tests to the normal colour.
    if (look.pressed && look.enabled)
        return pressed;

    if (look.hovered && look.enabled)
        return hovered;

    return normal;
}

// The reference points into the cache and lasts only until a later call clears it, so use it
// before asking for another shape. Position is part of the key: the same size elsewhere is a
// separate entry.
const juce::Path& roundedRectanglePath (juce::Rectangle<float> area, float cornerSize)
{
    using Key = std::tuple<float, float, float, float, float>;
    // Made first, so that the framework's count of live paths outlives the cache at exit.
    static const juce::Path firstPath;
    static std::map<Key, juce::Path> paths;

    // A few shapes serve every button; a window resized many times must not grow this for ever.
    constexpr size_t maxKeptShapes = 64;

    const Key key { area.getX(), area.getY(), area.getWidth(), area.getHeight(), cornerSize };

    if (auto found = paths.find (key); found != paths.end())
        return found->second;

    // Reached only on a miss and before the insertion, so the map never holds more than 64 shapes.
    if (paths.size() >= maxKeptShapes)
        paths.clear();

    auto& path = paths[key];
    path.addRoundedRectangle (area, cornerSize);
    return path;
}

void paintCompactButtonSurface (juce::Graphics& g, const juce::Button& button, juce::Rectangle<int> area,
                                juce::Colour fill, juce::Colour outline)
{
    // An area of 24 x 18 at the origin becomes 23 x 17 at (0.5, 0.5). The jmax keeps an empty area
    // from getting a negative size.
    const auto inset = juce::Rectangle<float> (static_cast<float> (area.getX()) + 0.5f,
                                               static_cast<float> (area.getY()) + 0.5f,
                                               static_cast<float> (juce::jmax (area.getWidth() - 1, 0)),
                                               static_cast<float> (juce::jmax (area.getHeight() - 1, 0)));
    const auto& path = roundedRectanglePath (inset, 2.0f);
    g.setColour (fill);
    g.fillPath (path);

    if (button.hasKeyboardFocus (true))
    {
        g.setColour (outline);
        g.strokePath (path, juce::PathStrokeType (2.0f));
    }
}

juce::Point<int> iconBoxOrigin (const juce::Component& component)
{
    return { (component.getWidth() - 18) / 2, (component.getHeight() - 18) / 2 };
}

juce::Point<int> iconCellOrigin (const juce::Component& component)
{
    // In a component 24 wide the cell starts at 4 and the box at 3, so the glyph sits one pixel
    // inside the box.
    return { (component.getWidth() - 16) / 2, (component.getHeight() - 16) / 2 };
}

void paintIconBox (juce::Graphics& g, const juce::Component& component, const ButtonLook& look,
                   juce::Colour fill, juce::Colour focusOutline)
{
    const auto origin = iconBoxOrigin (component).toFloat();
    const auto& path = roundedRectanglePath ({ origin.x + 0.5f, origin.y + 0.5f, 17.0f, 17.0f }, 2.0f);
    g.setColour (fill);
    g.fillPath (path);

    if (look.focused)
    {
        g.setColour (focusOutline);
        g.strokePath (path, juce::PathStrokeType (2.0f));
    }
}

void fillCells (juce::Graphics& g, juce::Point<int> origin, std::initializer_list<Cell> cells)
{
    // Cells overlap: filled one by one, a translucent (disabled) glyph would darken where they meet.
    juce::RectangleList<int> glyph;

    for (const auto& cell : cells)
        glyph.add (origin.x + cell.x, origin.y + cell.y, cell.w, cell.h);

    g.fillRectList (glyph);
}

void drawRectOutlines (juce::Graphics& g, juce::Point<int> origin, std::initializer_list<juce::Rectangle<int>> outlines,
                       int thickness)
{
    juce::RectangleList<int> glyph;

    for (const auto& r : outlines)
    {
        const auto moved = r + origin;
        // Each rectangle is hollowed out on its own before it joins the glyph; subtracting from
        // the whole glyph would also erase outlines that cross its interior.
        juce::RectangleList<int> outline (moved);
        outline.subtract (moved.reduced (thickness));
        glyph.add (outline);
    }

    g.fillRectList (glyph);
}

void drawFittedLine (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area,
                     juce::Justification justification)
{
    // One line at a minimum horizontal scale of 1.0: text that is too long is cut with an
    // ellipsis.
    g.drawFittedText (text, area, justification, 1, 1.0f);
}
} // namespace quenova::buttonpainting
