#pragma once

#include "support/StubPluginInstance.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>

namespace quenova::test
{
/** An in-process instrument whose output is the value of its first parameter, as DC on both
    channels, whatever the MIDI: where that value changes shows in the output sample for sample.
    Its parameters have stable IDs "p0", "p1", ... and start at 0. It counts its processBlock
    calls, so a test sees how a sub-block was cut into segments.
    Threads: as any plug-in; processBlock neither allocates nor locks.
*/
class ParameterDcInstrument final : public StubPluginInstance
{
public:
    class Parameter final : public juce::HostedAudioProcessorParameter
    {
    public:
        explicit Parameter (int indexToUse) : index (indexToUse) {}

        juce::String getParameterID() const override { return "p" + juce::String (index); }
        float getValue() const override { return value.load(); }
        void setValue (float newValue) override { value.store (newValue); }
        float getDefaultValue() const override { return 0.0f; }
        juce::String getName (int) const override { return getParameterID(); }
        juce::String getLabel() const override { return {}; }
        float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }

    private:
        const int index;
        std::atomic<float> value { 0.0f };
    };

    explicit ParameterDcInstrument (int parameterCount = 1)
        : StubPluginInstance (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        for (int i = 0; i < std::max (parameterCount, 1); ++i)
        {
            auto parameter = std::make_unique<Parameter> (i);

            if (i == 0)
                level = parameter.get();

            addHostedParameter (std::move (parameter));
        }
    }

    static juce::PluginDescription describe()
    {
        juce::PluginDescription description;
        description.name = "Parameter DC";
        description.pluginFormatName = "Test";
        description.fileOrIdentifier = "parameter-dc";
        description.isInstrument = true;
        description.numOutputChannels = 2;
        return description;
    }

    void fillInPluginDescription (juce::PluginDescription& description) const override { description = describe(); }
    const juce::String getName() const override { return "Parameter DC"; }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) noexcept override
    {
        const auto value = level->getValue();

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), value, buffer.getNumSamples());

        processCalls.fetch_add (1);
    }

    std::atomic<int> processCalls { 0 };

private:
    Parameter* level = nullptr;
};
} // namespace quenova::test
