/*
 * Exercises the fake plugin format through a real JUCE format manager, from registering a spec
 * under an identifier, through looking up its description, to creating an instance. Each test
 * registers its plugin first, because the lookup expects exactly one match. What comes back is
 * checked against the spec's values, the call counters, the creation error or the bus layout. One
 * test also holds an asynchronous creation back, to control when it is delivered.
 */
#include "support/FakePluginFormat.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <thread>

namespace quenova
{
namespace
{
using test::FakePluginFormat;
using test::FakePluginSpec;

/** The fake format is a test tool; these check the behaviour later hosting tests rely on. */
class FakePluginFormatTest : public ::testing::Test
{
protected:
    FakePluginFormatTest()
    {
        formatManager.addFormat (format);   // takes ownership
    }

    // Returns a copy, because the array deletes its descriptions when it goes out of scope. A
    // failed lookup records a test failure and yields an empty description, as a fatal assertion
    // cannot be used in a function that returns a value.
    juce::PluginDescription describe (const juce::String& file)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, file);
        EXPECT_EQ (found.size(), 1);

        if (const auto* first = found.getFirst(); first != nullptr)
            return *first;

        return {};
    }

    // Created before the constructor body runs, which hands it to the manager. The manager deletes
    // it, so this pointer is only for configuring the fake and must not be deleted here.
    FakePluginFormat* format = new FakePluginFormat();
    juce::AudioPluginFormatManager formatManager;
};

TEST_F (FakePluginFormatTest, AnInstanceWritesItsLevelCountsItsCallsAndRoundTripsItsParameters)
{
    FakePluginSpec spec;
    spec.dcLevel = 0.75f;
    spec.latencySamples = 64;
    spec.parameters = { { "cutoff", "Cutoff", 0.25f }, { "drive", "Drive", 0.5f } };
    const auto counters = format->registerPlugin ("fake:dc", spec);

    juce::String error;
    auto instance = formatManager.createPluginInstance (describe ("fake:dc"), 48000.0, 64, error);
    ASSERT_NE (instance, nullptr) << error;
    EXPECT_EQ (instance->getLatencySamples(), 64);
    ASSERT_EQ (instance->getParameters().size(), 2);
    EXPECT_EQ (instance->getHostedParameter (1)->getParameterID(), "drive");

    instance->prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 3);
    instance->processBlock (buffer, midi);
    // The first sample of one channel and the last of the other are read, so a block filled only
    // in part is likely to show. 0.75 is exact in a float, so plain equality works.
    EXPECT_EQ (buffer.getSample (0, 0), 0.75f);
    EXPECT_EQ (buffer.getSample (1, 63), 0.75f);

    juce::MemoryBlock state;
    instance->getStateInformation (state);
    // Cutoff was 0.25 when the state was saved; moving it to 1 first means that reading 0.25
    // afterwards proves the restore took effect.
    instance->getParameters()[0]->setValue (1.0f);
    instance->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    EXPECT_EQ (instance->getParameters()[0]->getValue(), 0.25f);
    instance->releaseResources();

    EXPECT_EQ (counters->prepareCalls, 1);
    EXPECT_EQ (counters->processCalls, 1);
    EXPECT_EQ (counters->midiEventsReceived, 1);
    EXPECT_EQ (counters->getStateCalls, 1);
    EXPECT_EQ (counters->setStateCalls, 1);
    EXPECT_EQ (counters->releaseCalls, 1);
    EXPECT_EQ (counters->instancesAlive, 1);
    // The counters are held apart from the instance, so they can still be read after it is
    // destroyed, when the count of live instances falls from 1 to 0.
    instance.reset();
    EXPECT_EQ (counters->instancesAlive, 0);
}

TEST_F (FakePluginFormatTest, AHeldWorkerCreationIsDeliveredFromAnotherThreadOnlyOnceReleased)
{
    format->registerPlugin ("fake:slow", {});
    format->setDelivery (FakePluginFormat::Delivery::onWorkerThread);
    // The hold is set before the request, otherwise the creation could complete before the check
    // that nothing has arrived.
    format->holdCreations();

    std::atomic<bool> delivered { false };
    std::atomic<bool> onOtherThread { false };
    std::unique_ptr<juce::AudioPluginInstance> instance;
    const auto messageThread = std::this_thread::get_id();

    formatManager.createPluginInstanceAsync (describe ("fake:slow"), 44100.0, 512,
                                             [&] (std::unique_ptr<juce::AudioPluginInstance> created, const juce::String&)
                                             {
                                                 instance = std::move (created);
                                                 onOtherThread = std::this_thread::get_id() != messageThread;
                                                 // Set last, so once the waiting loop sees true, the
                                                 // instance and the thread result written above are
                                                 // visible too.
                                                 delivered = true;
                                             });

    test::pumpMessagesFor (20);
    EXPECT_FALSE (delivered);

    format->releaseCreations();
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return delivered.load(); }));
    EXPECT_TRUE (onOtherThread);
    EXPECT_NE (instance, nullptr);
}

TEST_F (FakePluginFormatTest, ACreationErrorIsReportedWithoutAnInstance)
{
    FakePluginSpec spec;
    spec.creationError = "Refused to start.";
    format->registerPlugin ("fake:broken", spec);

    juce::String error;
    EXPECT_EQ (formatManager.createPluginInstance (describe ("fake:broken"), 44100.0, 512, error), nullptr);
    EXPECT_EQ (error, "Refused to start.");
}

TEST_F (FakePluginFormatTest, AnInputBusThatCannotBeDisabledRefusesLayoutsWithoutIt)
{
    FakePluginSpec spec;
    spec.inputBus = juce::AudioChannelSet::stereo();
    spec.inputBusCanBeDisabled = false;
    format->registerPlugin ("fake:input", spec);

    juce::String error;
    const auto instance = formatManager.createPluginInstance (describe ("fake:input"), 44100.0, 512, error);
    ASSERT_NE (instance, nullptr) << error;
    // Asks for no input and a stereo output. The refusal must also leave the current layout alone,
    // hence the two input channels still expected below.
    EXPECT_FALSE (instance->setBusesLayout ({ { juce::AudioChannelSet::disabled() }, { juce::AudioChannelSet::stereo() } }));
    EXPECT_EQ (instance->getTotalNumInputChannels(), 2);
}
} // namespace
} // namespace quenova
