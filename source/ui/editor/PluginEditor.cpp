#include "ui/editor/PluginEditor.h"

namespace quenova
{
PluginEditor::PluginEditor (PluginProcessor& processorToEdit)
    : juce::AudioProcessorEditor (processorToEdit),
      helpTooltipWindow (*this, [this] { return helpModeOn; }, false)
{
    setLookAndFeel (&lookAndFeel);
    helpTooltipWindow.setLookAndFeel (&lookAndFeel);
}

PluginEditor::~PluginEditor()
{
    // The look and feel dies before the component base: nothing may still point at it.
    helpTooltipWindow.setLookAndFeel (nullptr);
    setLookAndFeel (nullptr);
}
} // namespace quenova
