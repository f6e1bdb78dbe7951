/*
 * Reaches the processor's output bus controller through the VST3 extension pointer, as a wrapper
 * would, and checks that a latency set there can be read back from the processor.
 */
#include "processor/PluginProcessor.h"


#include <gtest/gtest.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>

namespace quenova
{
TEST (PluginProcessorOutputBuses, TheProcessorsVst3ExtensionIsItsOutputBusController)
{
    PluginProcessor processor;
    auto* extensions = processor.getVST3ClientExtensions();
    ASSERT_EQ (extensions, &processor.getOutputBusController());

    void* object = nullptr;
    ASSERT_EQ (extensions->queryIAudioProcessor (Steinberg::Vst::IAudioPresentationLatency_iid, &object), Steinberg::kResultOk);
    auto* latency = static_cast<Steinberg::Vst::IAudioPresentationLatency*> (object);
    latency->setAudioPresentationLatencySamples (Steinberg::Vst::kOutput, 0, 480);
    // The query handed out a counted reference, which is given back once the latency is set.
    latency->release();
    EXPECT_EQ (processor.getOutputBusPresentationLatency (0), 480);
    // Bus 64 was given no latency and reads as 0.
    EXPECT_EQ (processor.getOutputBusPresentationLatency (64), 0);

    // Outside a VST3 wrapper the host's activations do not gate the mapping.
    extensions->setAudioBusHostActive (false, 0, false);
    processor.prepareToPlay (48000.0, 256);
    EXPECT_TRUE (processor.isAudioOutputAvailable (0));
    processor.releaseResources();
}
} // namespace quenova
