#include "processor/PluginProcessor.h"
#include "ui/editor/PluginEditor.h"

// The framework's plug-in wrappers create one processor per plug-in instance through this.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    auto* processor = new quenova::PluginProcessor();
    processor->setEditorFactory ([] (quenova::PluginProcessor& owner) -> juce::AudioProcessorEditor*
                                 { return new quenova::PluginEditor (owner); });
    return processor;
}
