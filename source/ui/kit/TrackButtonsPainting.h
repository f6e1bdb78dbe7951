#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <initializer_list>

namespace quenova::buttonpainting
{
/*  Drawing shared by the small buttons' source files (TrackButtons*.cpp) and nothing else.
    Message thread only.
*/

namespace palette
{
    inline const juce::Colour surface { 0xff1c1c1c };
    inline const juce::Colour surfaceHovered { 0xff2a2a2a };
    inline const juce::Colour surfacePressed { 0xff383838 };
    inline const juce::Colour outline { 0xff4c4c4c };
    inline const juce::Colour text { 0xfff2f2f2 };
    inline const juce::Colour dimText { 0xffa0a0a0 };
    inline const juce::Colour accent { 0xffc39cff };
    inline const juce::Colour yellow { 0xffffd60a };
    inline const juce::Colour green { 0xff39ff88 };
    inline const juce::Colour red { 0xffff2d55 };
    inline const juce::Colour black { 0xff000000 };
    inline const juce::Colour disabledGlyph { 0x52f2f2f2 };
    inline const juce::Colour disabledText { 0x73a0a0a0 };
    inline const juce::Colour lightSurface { 0xfff2f2f2 };
    inline const juce::Colour lightSurfaceHovered { 0xffe0e0e0 };
    inline const juce::Colour lightSurfacePressed { 0xffc9c9c9 };
} // namespace palette

/** The state a button paints: enabled counts its parents, focused its children, and pressed
    and hovered are the framework's draw flags. */
struct ButtonLook
{
    bool enabled;
    bool focused;
    bool hovered;
    bool pressed;
};

ButtonLook lookOf (const juce::Button&, bool highlighted, bool down);

/** Pressed and enabled, hovered and enabled, or the plain surface. */
juce::Colour surfaceColour (const ButtonLook&);

/** The same choice among three given colours. */
juce::Colour pickByState (const ButtonLook&, juce::Colour normal, juce::Colour hovered, juce::Colour pressed);

/** A cached rounded-rectangle path: painting asks for the same few shapes every frame. */
const juce::Path& roundedRectanglePath (juce::Rectangle<float>, float cornerSize);

/** Fills `area` inset by half a pixel as a rounded rectangle (corner 2), and strokes it with a
    2-pixel outline while the button is focused. For text buttons covering their bounds. */
void paintCompactButtonSurface (juce::Graphics&, const juce::Button&, juce::Rectangle<int> area,
                                juce::Colour fill, juce::Colour outline);

/** The origin of the centred 18-pixel icon box and of the centred 16-pixel icon cell. */
juce::Point<int> iconBoxOrigin (const juce::Component&);
juce::Point<int> iconCellOrigin (const juce::Component&);

/** Fills the 17-pixel rounded icon box and strokes its focus outline while focused. */
void paintIconBox (juce::Graphics&, const juce::Component&, const ButtonLook&, juce::Colour fill,
                   juce::Colour focusOutline);

/** A glyph rectangle, 2 x 2 pixels unless a size is given. */
struct Cell
{
    int x;
    int y;
    int w = 2;
    int h = 2;
};

void fillCells (juce::Graphics&, juce::Point<int> origin, std::initializer_list<Cell>);

/** Rectangle outlines of the given thickness, drawn inside each rectangle, as one glyph. */
void drawRectOutlines (juce::Graphics&, juce::Point<int> origin, std::initializer_list<juce::Rectangle<int>>,
                       int thickness);

/** Text on one line, never squeezed. */
void drawFittedLine (juce::Graphics&, const juce::String&, juce::Rectangle<int>, juce::Justification);

/** The given colour, or its disabled form when the button is disabled. */
inline juce::Colour enabledOr (const ButtonLook& look, juce::Colour colour, juce::Colour disabled)
{
    return look.enabled ? colour : disabled;
}
} // namespace quenova::buttonpainting
