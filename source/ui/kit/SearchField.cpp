#include "ui/kit/SearchField.h"

namespace quenova
{
void SearchField::setHint (const juce::String& text, juce::Colour colour)
{
    hintColour = colour;
    setTextToShowWhenEmpty (text, colour);
}

void SearchField::paintOverChildren (juce::Graphics& g)
{
    // The base class draws the hint only without the focus, and the outline in either case.
    if (hasKeyboardFocus (false) && isEmpty() && getTextToShowWhenEmpty().isNotEmpty())
    {
        const auto area = getLocalBounds().withTrimmedLeft (getLeftIndent()).withTrimmedTop (getTopIndent())
                              .withTrimmedRight (getBorder().getLeftAndRight());
        g.setColour (hintColour);
        g.setFont (getFont());
        g.drawText (getTextToShowWhenEmpty(), area, getJustificationType(), true);
    }

    juce::TextEditor::paintOverChildren (g);
}
} // namespace quenova
