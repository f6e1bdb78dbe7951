#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace quenova::test
{
/** A child plug-in instance that answers everything but its processing trivially: an instrument
    with one program, no editor, no tail and no state. Test children derive from it and override
    only what they exercise.
*/
class StubPluginInstance : public juce::AudioPluginInstance
{
public:
    using juce::AudioPluginInstance::AudioPluginInstance;

    void fillInPluginDescription (juce::PluginDescription& description) const override { description.name = getName(); }
    const juce::String getName() const override { return "Stub"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};
} // namespace quenova::test
