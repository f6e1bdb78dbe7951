#include "hosting/HostedPluginRuntime.h"

#include "support/FakePluginFormat.h"
#include "support/ManualScheduler.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace quenova
{
namespace
{
using test::FakePluginFormat;
using test::FakePluginSpec;

constexpr double concurrencySampleRateHz = 48000.0;
constexpr int concurrencyBlockSamples = 64;
constexpr int parameterCount = 8;

class HostedPluginRuntimeConcurrencyTest : public ::testing::Test
{
protected:
    HostedPluginRuntimeConcurrencyTest()
    {
        formatManager.addFormat (format);
        FakePluginSpec spec;
        spec.parameters.clear();

        for (int i = 0; i < parameterCount; ++i)
            spec.parameters.push_back ({ "p" + juce::String (i), "Parameter " + juce::String (i), 0.5f });

        // Like a hosted VST3 instance: state calls off the message thread wait for it.
        spec.stateWaitsForMessageThread = true;
        format->registerPlugin ("fake:s", spec);
        runtime.setSchedulerForTesting (clock);
    }

    juce::PluginDescription describe()
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, "fake:s");

        if (const auto* first = found.getFirst(); first != nullptr)
            return *first;

        return {};
    }

    std::unique_ptr<juce::AudioPluginInstance> create()
    {
        juce::String error;
        auto instance = formatManager.createPluginInstance (describe(), concurrencySampleRateHz, concurrencyBlockSamples, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    /** Installs a prepared, audible pair whose description names VST3, so that every call into
        it from another thread takes the message manager lock first.
    */
    void install()
    {
        runtime.prepare (concurrencySampleRateHz, concurrencyBlockSamples, 2);
        auto description = describe();
        description.pluginFormatName = "VST3";
        auto authoringInstance = create();
        authoring = authoringInstance.get();
        ASSERT_TRUE (runtime.installChildPairForTesting (create(), std::move (authoringInstance), description).succeeded);
        runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
        clock.advance (500);
    }

    juce::MemoryBlock stateWith (float value)
    {
        auto instance = create();

        for (auto* parameter : instance->getParameters())
            parameter->setValue (value);

        juce::MemoryBlock state;
        instance->getStateInformation (state);
        return state;
    }

    FakePluginFormat* format = new FakePluginFormat();
    juce::AudioPluginFormatManager formatManager;
    test::ManualScheduler clock;
    HostedPluginRuntime runtime;
    juce::AudioPluginInstance* authoring = nullptr;
};

// A fault mended: a host thread that held the child's lock while it waited for the message
// thread hung against a message thread waiting for that lock inside the runtime.
TEST_F (HostedPluginRuntimeConcurrencyTest, HostThreadCallsFinishWhileTheMessageThreadIsBusyInTheRuntime)
{
    install();
    const auto stateA = stateWith (0.25f);
    const auto stateB = stateWith (0.75f);

    std::atomic<int> rounds { 0 };
    std::atomic<bool> finished { false };

    std::thread host ([&]
    {
        for (int i = 0; i < 40; ++i)
        {
            const auto& state = (i % 2) == 0 ? stateA : stateB;
            EXPECT_TRUE (runtime.getCurrentSnapshot().has_value());
            EXPECT_TRUE (runtime.applyAuthoringState (state));
            EXPECT_TRUE (runtime.applyCurrentState (state));
            EXPECT_TRUE (runtime.setCurrentProgram (0));
            EXPECT_TRUE (runtime.setParameterNormalized ("p1", 0.1f * static_cast<float> (i % 10)));
            EXPECT_TRUE (runtime.getParameterNormalized ("p1").has_value());
            runtime.applyParameterValues ({ { 2, 0.5f } }, true);
            runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
            rounds.fetch_add (1);
        }

        finished.store (true);
    });

    // The message thread keeps working in the runtime, and between its calls serves its queue.
    const auto busy = test::pumpMessagesUntil ([&]
    {
        runtime.requestAuthoringProcess();
        runtime.flushAuthoringProcessorChanges();
        runtime.drainParameterChanges();
        runtime.setParameterEditTarget (rounds.load() % 3);
        runtime.applyParameterValues ({ { 3, 0.25f } }, true);
        runtime.getCurrentSnapshot();
        return finished.load();
    }, 60000);

    EXPECT_TRUE (busy) << "the host thread is still waiting after " << rounds.load() << " rounds";
    host.join();
}

// Threads storm the listener callbacks as a child's own threads would, while the message thread
// drains, moves the edit target and restores in place (which detaches and attaches again).
TEST_F (HostedPluginRuntimeConcurrencyTest, AStormOfReportsLosesNoLastValueAndDetachCountsTheOpenGestures)
{
    install();
    std::atomic<int> gestureBalance { 0 }, persistentChanges { 0 };
    runtime.onStateChangeGesture = [&] (bool begin, bool) { gestureBalance.fetch_add (begin ? 1 : -1); };
    runtime.onPersistentStateChanged = [&] (bool, int, bool) { persistentChanges.fetch_add (1); };

    constexpr int threadCount = 4;
    std::atomic<bool> stop { false };
    std::vector<std::thread> storm;

    for (int t = 0; t < threadCount; ++t)
    {
        storm.emplace_back ([&, t]
        {
            std::mt19937 random (static_cast<unsigned> (t) + 1u);
            std::uniform_real_distribution<float> value (0.0f, 1.0f);

            while (! stop.load())
            {
                for (const auto index : { 2 * t, 2 * t + 1 })
                {
                    runtime.parameterGestureChanged (index, true);
                    runtime.parameterValueChanged (index, value (random));
                    runtime.parameterGestureChanged (index, false);
                    runtime.parameterValueChanged (index, value (random));
                    runtime.audioProcessorParameterChanged (authoring, index, value (random));
                }
            }
        });
    }

    const auto restored = stateWith (0.5f);

    for (int round = 0; round < 200; ++round)
    {
        runtime.drainParameterChanges();
        runtime.setParameterEditTarget (round % 4);

        if (round % 40 == 39)
        {
            ASSERT_TRUE (runtime.applyCurrentState (restored));
            clock.advance (500);   // the post-restore window closes; reports count again
        }
    }

    stop.store (true);

    for (auto& thread : storm)
        thread.join();

    storm.clear();
    runtime.drainParameterChanges();
    ASSERT_TRUE (runtime.setParameterEditTarget (9));

    // Each thread's last values, written concurrently; two threads leave a gesture open.
    for (int t = 0; t < threadCount; ++t)
    {
        storm.emplace_back ([&, t]
        {
            for (const auto index : { 2 * t, 2 * t + 1 })
                runtime.parameterValueChanged (index, 0.05f + 0.1f * static_cast<float> (index));

            if (t < 2)
                runtime.parameterGestureChanged (2 * t, true);
        });
    }

    for (auto& thread : storm)
        thread.join();

    std::map<int, float> last;

    for (const auto& change : runtime.drainParameterChanges())
    {
        EXPECT_EQ (change.editTarget, 9);
        last[change.index] = change.value;
    }

    ASSERT_EQ (last.size(), static_cast<size_t> (parameterCount));

    for (int index = 0; index < parameterCount; ++index)
        EXPECT_FLOAT_EQ (last[index], 0.05f + 0.1f * static_cast<float> (index)) << "parameter " << index;

    const auto openGestures = runtime.detachParameterObserver();
    EXPECT_EQ (openGestures, 2u);
    // What the threads raised reaches the owner on the message thread.
    ASSERT_TRUE (test::deliverPostedMessages());
    EXPECT_EQ (gestureBalance.load(), 2);
    runtime.closeAbandonedStateChangeGestures (openGestures);
    EXPECT_EQ (gestureBalance.load(), 0);
    EXPECT_GT (persistentChanges.load(), 0);
}
} // namespace
} // namespace quenova
