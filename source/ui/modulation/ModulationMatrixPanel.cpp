#include "ui/modulation/ModulationMatrixPanel.h"

#include "ui/kit/LookAndFeel.h"

namespace quenova
{
ModulationMatrixPanel::ModulationMatrixPanel (PluginProcessor& processorToUse, LookAndFeel& lookAndFeelToUse)
    : processor (processorToUse), lookAndFeel (lookAndFeelToUse)
{
    setComponentID ("modulation-matrix");
}

ModulationMatrixPanel::~ModulationMatrixPanel() = default;

void ModulationMatrixPanel::refresh() { juce::ignoreUnused (processor, lookAndFeel); }

void ModulationMatrixPanel::setLearnDisplayState (const ModulationLearnDisplayState& state)
{
    learnDisplayState = state;
    repaint();
}

void ModulationMatrixPanel::paint (juce::Graphics&) {}
void ModulationMatrixPanel::resized() {}
} // namespace quenova
