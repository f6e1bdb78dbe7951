#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace quenova::test
{
/** A child renderer for HostedPluginRuntime::processWithChildRenderer that plays the child over
    the whole stretch it is given, with the sub-block's MIDI as it is.
*/
inline void renderChildDirectly (void*, juce::AudioPluginInstance& child, juce::AudioBuffer<float>& buffer,
                                 juce::MidiBuffer& midi, int)
{
    child.processBlock (buffer, midi);
}
} // namespace quenova::test
