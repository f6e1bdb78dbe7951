#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <optional>
#include <utility>

namespace quenova
{
/** The single visual style of every component the plug-in draws itself: the near-black palette,
    the embedded pixel font, flat rounded button surfaces switched per button by component
    properties, the title-and-body tooltip card and the flat call-out background.

    Message thread only. The embedded typeface is made once per process by the first instance
    and shared, read-only, by every later one (other plug-in instances and call-outs included).
*/
class LookAndFeel : public juce::LookAndFeel_V4
{
public:
    LookAndFeel();
    ~LookAndFeel() override;

    /** The embedded pixel font at exactly `height` pixels with `tracking` as its extra kerning
        factor; the framework's plain font of that height when the typeface could not be made.
        Views call this while painting, so fonts are kept per (height, tracking) and a repeated
        call makes no new font. */
    juce::Font makeExactFont (float height, float tracking) const;

    /** Whether the embedded typeface is in use (false: every font is the framework's fallback). */
    bool hasEmbeddedTypeface() const noexcept { return typeface != nullptr; }

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& background,
                               bool highlighted, bool down) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
    juce::Font getPopupMenuFont() override;
    juce::Font getLabelFont (juce::Label&) override;
    juce::Label* createSliderTextBox (juce::Slider&) override;
    juce::Font getSliderPopupFont (juce::Slider&) override;
    juce::Rectangle<int> getTooltipBounds (const juce::String& text, juce::Point<int> screenPosition,
                                           juce::Rectangle<int> parentArea) override;
    void drawTooltip (juce::Graphics&, const juce::String& text, int width, int height) override;
    void drawCallOutBoxBackground (juce::CallOutBox&, juce::Graphics&, const juce::Path&,
                                   juce::Image& cachedImage) override;

private:
    friend struct LookAndFeelTestAccess;

    /** The last tooltip card laid out, and the span of height limits for which the size search
        would choose the same size again: the framework asks for the bounds and then draws the
        same text, each time with its own height limit. */
    struct TooltipCard
    {
        juce::String text;
        float maxWidth = -1.0f;
        float lowestFittingHeight = 0.0f;
        float firstRefusedHeight = 0.0f;
        juce::TextLayout layout;
    };

    using TypefaceLoader = juce::Typeface::Ptr (*)();
    explicit LookAndFeel (TypefaceLoader);

    const juce::TextLayout& tooltipLayoutFor (const juce::String& text, float maxWidth, float maxHeight) const;

    juce::ReferenceCountedObjectPtr<juce::Typeface> typeface;
    std::optional<juce::Font> textButtonFont;
    mutable std::map<std::pair<float, float>, juce::Font> exactFonts;
    mutable std::optional<TooltipCard> lastTooltipCard;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LookAndFeel)
};

/** The font for a component that paints text without holding the look and feel: the embedded
    font when the component's current look and feel is a quenova::LookAndFeel, else the
    framework's plain font of the same height. */
juce::Font makeExactFontFor (const juce::Component&, float height, float tracking);
} // namespace quenova
