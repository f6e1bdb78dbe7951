#include "processor/PluginProcessor.h"

// The framework's plug-in wrappers create one processor per plug-in instance through this.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new quenova::PluginProcessor();
}
