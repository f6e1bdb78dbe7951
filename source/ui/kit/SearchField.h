#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace quenova
{
/** The one-line search box of the menus and the parameter picker. Its hint shows while it is
    empty, focused or not: the menus give it the keyboard focus as they open, and a stock text
    editor hides its hint while it has the focus, so the hint would never be seen.

    Message thread only.
*/
class SearchField : public juce::TextEditor
{
public:
    /** The grey text shown while the field is empty. */
    void setHint (const juce::String& text, juce::Colour colour);

    void paintOverChildren (juce::Graphics&) override;

private:
    juce::Colour hintColour;
};
} // namespace quenova
