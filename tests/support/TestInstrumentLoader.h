#pragma once

#include "hosting/PluginDescriptionLookup.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace quenova::test
{
/** Finds one of the project's VST3 test instruments (give it testInstrumentBundle() or a
    variant's bundle path) and creates instances of it. For the test binaries that build the
    instruments: hosting and engine.
*/
class TestInstrumentLoader
{
public:
    explicit TestInstrumentLoader (const juce::String& bundlePath)
    {
        formatManager.addDefaultFormats();
        const auto descriptions = findPluginDescriptionsForFile (formatManager, bundlePath);

        if (! descriptions.empty())
            description = descriptions.front();
    }

    /** A new instance, or null with a test failure saying why. */
    std::unique_ptr<juce::AudioPluginInstance> create (double sampleRateHz, int blockSamples)
    {
        juce::String error;
        auto instance = formatManager.createPluginInstance (description, sampleRateHz, blockSamples, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    juce::AudioPluginFormatManager formatManager;
    juce::PluginDescription description;
};
} // namespace quenova::test
