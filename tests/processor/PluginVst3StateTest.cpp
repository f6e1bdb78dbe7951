#include "model/SampleTestFixtures.h"
#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorTestAccess.h"
#include "processor/PluginStateFormat.h"
#include "support/FixtureBundles.h"
#include "support/Sanitizers.h"
#include "support/Vst3HostHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

// The saved state through a real host path: JUCE's VST3 hosting saves and restores the product's
// bundle, whose wrapper appends and strips its own private data and reads the host's stream in
// small steps.

namespace quenova::test
{
namespace
{
    constexpr double stateRateHz = 48000.0;
    constexpr int stateBlockSamples = 512;

    /** The host's saved form of a VST3 plug-in, with `componentBytes` as the plug-in's own state. */
    juce::MemoryBlock hostStateWithComponent (const juce::MemoryBlock& componentBytes)
    {
        juce::XmlElement state ("VST3PluginState");
        state.createNewChildElement ("IComponent")->addTextElement (componentBytes.toBase64Encoding());
        juce::MemoryBlock result;
        juce::AudioProcessor::copyXmlToBinary (state, result);
        return result;
    }

    juce::MemoryBlock componentOf (const juce::MemoryBlock& hostState)
    {
        const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
        juce::MemoryBlock component;

        if (xml != nullptr)
            if (const auto* element = xml->getChildByName ("IComponent"))
                component.fromBase64Encoding (element->getAllSubText());

        return component;
    }

    /** A mono 32-bit float WAV holding `frames` of `level`, written straight into one block: the
        large states would spend seconds on copies through a vector per channel. */
    juce::MemoryBlock constantFloatWav (float level, int frames)
    {
        const auto dataBytes = static_cast<std::size_t> (frames) * sizeof (float);
        auto wav = makeWav (WavFormat::ieeeFloat, 1, static_cast<std::uint32_t> (stateRateHz), 32,
                            static_cast<std::uint32_t> (dataBytes));
        const auto headerBytes = wav.getSize();
        wav.setSize (headerBytes + dataBytes);

        // The header's RIFF size counts the data that follows it.
        const auto riffBytes = juce::ByteOrder::swapIfBigEndian (static_cast<std::uint32_t> (headerBytes - 8 + dataBytes));
        std::memcpy (static_cast<char*> (wav.getData()) + 4, &riffBytes, sizeof (riffBytes));

        auto* data = static_cast<char*> (wav.getData()) + headerBytes;

        for (std::size_t offset = 0; offset < dataBytes; offset += sizeof (float))
            std::memcpy (data + offset, &level, sizeof (float));

        return wav;
    }

    /** A saved state made by the processor itself: sample tracks of the given levels and lengths,
        each sounding from step 0. */
    juce::MemoryBlock savedStateWithSamples (std::initializer_list<std::pair<float, int>> levelsAndFrames)
    {
        PluginProcessor processor;
        auto first = true;

        for (const auto& [level, frames] : levelsAndFrames)
        {
            auto track = first ? processor.getTrackRuntime (0) : PluginProcessorTestAccess::appendTrack (processor, true, 0);

            if (first)
                track->engine->initialiseSampleTrack();

            first = false;
            auto loaded = SampleAsset::loadFromData (constantFloatWav (level, frames), "level", {});
            EXPECT_NE (loaded.asset, nullptr) << loaded.error;
            track->engine->setSampleAsset (loaded.asset, "level", {});
            track->engine->setStepEnabled (0, true);
        }

        juce::MemoryBlock blob;
        processor.getStateInformation (blob);
        return blob;
    }

    float peak (const juce::AudioBuffer<float>& buffer)
    {
        return buffer.getMagnitude (0, 0, buffer.getNumSamples());
    }
} // namespace

TEST (PluginVst3State, AHostSaveAndRestoreRoundTripsThePluginWithItsSampleBytes)
{
    const auto component = savedStateWithSamples ({ { 0.5f, 4000 } });
    Vst3HostHarness host (sequencerBundle(), stateRateHz, stateBlockSamples);
    ASSERT_TRUE (host.isLoaded());

    host.setState (hostStateWithComponent (component));
    const auto saved = host.getState();
    const auto savedComponent = componentOf (saved);

    // The wrapper appends its private data after the processor's blob and strips it again on the
    // way back in: the processor refuses any byte after its last sample.
    ASSERT_GT (savedComponent.getSize(), component.getSize());
    EXPECT_EQ (std::memcmp (savedComponent.getData(), component.getData(), component.getSize()), 0);

    ASSERT_TRUE (host.recreate());
    host.setTransport (HostTransport {});
    EXPECT_LT (peak (host.render (stateBlockSamples * 8, stateBlockSamples)), 1.0e-6f);
    host.setState (saved);
    EXPECT_EQ (host.getState(), saved);
    host.setTransport (HostTransport {});
    EXPECT_GT (peak (host.render (stateBlockSamples * 8, stateBlockSamples)), 0.1f) << "the restored sample track sounds";
}

TEST (PluginVst3State, AStateCarryingAbout150MiBOfSamplesRoundTrips)
{
    // Two mono float samples of 75 MiB each: under the 128 MiB per sample and 256 MiB per state.
    // The sanitizer builds take minutes over that much audio, so they carry 12 MiB each: still
    // thousands of the 4 KiB reads JUCE's wrapper makes. The state goes in and out as a binary
    // stream, as a host such as Ardour hands it over: the host XML path is the case above's, and
    // its base64 of this much audio would take most of the time.
   #if QUENOVA_ADDRESS_SANITIZER || QUENOVA_THREAD_SANITIZER
    constexpr int sampleMiB = 12;
   #else
    constexpr int sampleMiB = 75;
   #endif
    constexpr int frames = sampleMiB * 1024 * 1024 / 4 - 16;
    juce::MemoryBlock saved;

    {
        const auto component = savedStateWithSamples ({ { 0.25f, frames }, { 0.125f, frames } });
        ASSERT_GT (component.getSize(), std::size_t { 2 * sampleMiB - 1 } * 1024 * 1024);

        Vst3HostHarness host (sequencerBundle(), stateRateHz, stateBlockSamples);
        ASSERT_TRUE (host.isLoaded());
        ASSERT_TRUE (host.setComponentState (component));
        saved = host.getComponentState();
        ASSERT_GT (saved.getSize(), component.getSize());
        EXPECT_EQ (std::memcmp (saved.getData(), component.getData(), component.getSize()), 0);
    }

    Vst3HostHarness restored (sequencerBundle(), stateRateHz, stateBlockSamples);
    ASSERT_TRUE (restored.isLoaded());
    ASSERT_TRUE (restored.setComponentState (saved));
    EXPECT_TRUE (restored.getComponentState() == saved);
}
} // namespace quenova::test
