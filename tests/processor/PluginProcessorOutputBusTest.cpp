#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"

#include <gtest/gtest.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>

namespace quenova
{
TEST (PluginProcessorOutputBuses, NewOutputsTakeTheNextBusIndexAndWaitForTheHost)
{
    PluginProcessor processor;
    PluginProcessorTestAccess::appendTrack (processor, true, 2);

    ASSERT_TRUE (processor.assignTrackToNewOutput (0));
    EXPECT_EQ (processor.getTrackAudioOutput (0), 1);
    EXPECT_EQ (processor.getWantedOutputBusCount(), 2);
    EXPECT_FALSE (processor.isAudioOutputAvailable (1)) << "until the host adds the bus";

    ASSERT_TRUE (processor.assignTrackToNewOutput (1));
    EXPECT_EQ (processor.getTrackAudioOutput (1), 2);
    EXPECT_EQ (processor.getWantedOutputBusCount(), 3);

    EXPECT_FALSE (processor.assignTrackToNewOutput (2)) << "no such track";
    EXPECT_FALSE (processor.assignTrackToNewOutput (-1));
    EXPECT_EQ (processor.getWantedOutputBusCount(), 3);

    EXPECT_FALSE (processor.setTrackAudioOutput (0, 3)) << "beyond the wanted count";
    EXPECT_TRUE (processor.setTrackAudioOutput (0, 2));
}

TEST (PluginProcessorOutputBuses, TheProcessorsVst3ExtensionIsItsOutputBusController)
{
    PluginProcessor processor;
    auto* extensions = processor.getVST3ClientExtensions();
    ASSERT_EQ (extensions, &processor.getOutputBusController());

    void* object = nullptr;
    ASSERT_EQ (extensions->queryIAudioProcessor (Steinberg::Vst::IAudioPresentationLatency_iid, &object), Steinberg::kResultOk);
    auto* latency = static_cast<Steinberg::Vst::IAudioPresentationLatency*> (object);
    latency->setAudioPresentationLatencySamples (Steinberg::Vst::kOutput, 0, 480);
    latency->release();
    EXPECT_EQ (processor.getOutputBusPresentationLatency (0), 480);
    EXPECT_EQ (processor.getOutputBusPresentationLatency (64), 0);

    // Outside a VST3 wrapper the host's activations do not gate the mapping.
    extensions->setAudioBusHostActive (false, 0, false);
    processor.prepareToPlay (48000.0, 256);
    EXPECT_TRUE (processor.isAudioOutputAvailable (0));
    processor.releaseResources();
}
} // namespace quenova
