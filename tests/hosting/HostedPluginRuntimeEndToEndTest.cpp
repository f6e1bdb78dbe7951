#include "hosting/HostedPluginRuntime.h"

#include "support/ChildRenderers.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/TestInstrumentModule.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quenova
{
namespace
{
using test::renderChildDirectly;
using LoadResult = HostedPluginRuntime::LoadResult;
using Token = HostedPluginRuntime::RenderPreparationToken;

constexpr double endToEndSampleRateHz = 48000.0;
constexpr int endToEndBlockSamples = 64;
constexpr float defaultLevel = 0.5f;
constexpr float replacementLevel = 0.75f;

/** What one rendered block held: whether the child was admitted, and the extremes of every
    sample on both channels.
*/
struct Block
{
    bool rendered = false;
    float lowest = 0.0f;
    float highest = 0.0f;

    bool soundsAt (float level) const noexcept { return rendered && lowest == level && highest == level; }
    bool isSilent() const noexcept { return ! rendered && lowest == 0.0f && highest == 0.0f; }
};

/** A render thread that plays one 64-sample block whenever the message thread asks, with a
    note-on at the start of every block (the instrument sounds while a note is held, and a
    replacement child must sound from its first block).

    While a test waits, the request is a message that posts itself again until the wait is
    over, so a block is rendered between any two turns of the message thread: a gap in sound
    between two load stages cannot slip through unseen. (JUCE's message loop runs every message
    queued meanwhile before it returns, so the chain must end by itself.)
*/
class RenderTicks
{
public:
    explicit RenderTicks (HostedPluginRuntime& runtimeToPlay)
        : runtime (runtimeToPlay),
          thread ([this] { run(); })
    {
        blocks.reserve (1 << 16);
    }

    ~RenderTicks()
    {
        {
            const std::scoped_lock lock (mutex);
            quit = true;
        }

        changed.notify_all();
        thread.join();
    }

    /** Message thread: renders a block in every message turn until `goal` holds, at most
        `maximumBlocks` of them; returns whether the goal was reached.
    */
    bool renderUntil (std::function<bool()> goal, size_t maximumBlocks = 20000)
    {
        currentGoal = std::move (goal);
        blockBudget = maximumBlocks;
        chainRunning = true;
        postTick();
        test::pumpMessagesUntil ([this] { return ! chainRunning; }, 120000);
        return currentGoal();
    }

    bool renderMore (size_t count)
    {
        const auto target = blocks.size() + count;
        return renderUntil ([this, target] { return blocks.size() >= target; });
    }

    std::vector<Block> blocks;   // message thread

private:
    void postTick()
    {
        juce::MessageManager::callAsync ([this]
        {
            blocks.push_back (renderOneBlock());

            if (currentGoal() || --blockBudget == 0)
                chainRunning = false;
            else
                postTick();
        });
    }

    Block renderOneBlock()
    {
        std::unique_lock lock (mutex);
        requested = true;
        changed.notify_all();
        changed.wait (lock, [this] { return ! requested; });
        return lastBlock;
    }

    // Render thread
    void run()
    {
        juce::AudioBuffer<float> buffer (2, endToEndBlockSamples);
        juce::MidiBuffer midi;
        midi.ensureSize (64);

        std::unique_lock lock (mutex);

        for (;;)
        {
            changed.wait (lock, [this] { return requested || quit; });

            if (quit)
                return;

            midi.clear();
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);

            Block block;
            block.rendered = runtime.processWithChildRenderer (buffer, midi, nullptr, renderChildDirectly);
            const auto left = juce::FloatVectorOperations::findMinAndMax (buffer.getReadPointer (0), endToEndBlockSamples);
            const auto right = juce::FloatVectorOperations::findMinAndMax (buffer.getReadPointer (1), endToEndBlockSamples);
            block.lowest = juce::jmin (left.getStart(), right.getStart());
            block.highest = juce::jmax (left.getEnd(), right.getEnd());

            lastBlock = block;
            requested = false;
            changed.notify_all();
        }
    }

    HostedPluginRuntime& runtime;

    // Message thread
    std::function<bool()> currentGoal;
    size_t blockBudget = 0;
    bool chainRunning = false;

    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false, quit = false;
    Block lastBlock;

    std::thread thread;
};

/** Every completion a load delivers; the owner's confirmation runs inside, as the track does. */
struct EndToEndCompletions
{
    std::vector<LoadResult> results;
    std::mutex mutex;

    std::function<void (LoadResult)> record (HostedPluginRuntime* confirmingRuntime = nullptr)
    {
        return [this, confirmingRuntime] (LoadResult result)
        {
            if (confirmingRuntime != nullptr && result.succeeded)
                confirmingRuntime->markRenderReady (confirmingRuntime->getCurrentRenderPreparationToken());

            const std::scoped_lock lock (mutex);
            results.push_back (std::move (result));
        };
    }

    size_t count()
    {
        const std::scoped_lock lock (mutex);
        return results.size();
    }
};

juce::AudioProcessorParameter* findEndToEndParameterNamed (juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (64) == name)
            return parameter;

    return nullptr;
}

/** A saved state of the test instrument whose level is `level`. */
juce::MemoryBlock savedStateWithLevel (const juce::PluginDescription& description, float level)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    juce::String error;
    auto instance = formats.createPluginInstance (description, endToEndSampleRateHz, endToEndBlockSamples, error);
    juce::MemoryBlock state;

    if (auto* parameter = instance != nullptr ? findEndToEndParameterNamed (*instance, "Level") : nullptr)
    {
        parameter->setValueNotifyingHost (level);
        instance->getStateInformation (state);
    }

    return state;
}

class HostedPluginRuntimeEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (module.isOpen());
        ASSERT_EQ (module.liveInstances(), 0);

        const auto descriptions = runtime->findDescriptionsForFile (test::testInstrumentBundle());
        ASSERT_EQ (descriptions.size(), 1u);
        description = descriptions.front();
        ASSERT_EQ (description.pluginFormatName, "VST3");

        runtime->onRenderPrepared = [this] (Token token, HostedPluginRuntime::PluginSnapshot)
        {
            runtime->markRenderReady (token);
        };

        // JUCE's VST3 instances insist on being prepared on the message thread.
        runtime->prepare (endToEndSampleRateHz, endToEndBlockSamples, 2);
    }

    test::TestInstrumentModule module;
    std::unique_ptr<HostedPluginRuntime> runtime = std::make_unique<HostedPluginRuntime>();
    juce::PluginDescription description;
};

//==============================================================================
TEST_F (HostedPluginRuntimeEndToEndTest, TheTestInstrumentPlaysSwapsWithoutAGapAndLeavesNoInstanceBehind)
{
    const auto replacementState = savedStateWithLevel (description, replacementLevel);
    ASSERT_FALSE (replacementState.isEmpty());
    ASSERT_EQ (module.liveInstances(), 0);

    RenderTicks ticks (*runtime);

    // Load: silent through every stage and after the install, until the owner confirms.
    EndToEndCompletions first;
    runtime->loadAsync (description, {}, first.record(), false);
    ASSERT_TRUE (ticks.renderUntil ([&] { return first.count() == 1; }));
    ASSERT_TRUE (first.results[0].succeeded) << first.results[0].message;
    EXPECT_EQ (module.liveInstances(), 2);
    ASSERT_TRUE (ticks.renderMore (8));

    for (const auto& block : ticks.blocks)
        ASSERT_TRUE (block.isSilent());

    const auto confirmedAt = ticks.blocks.size();
    runtime->markRenderReady (runtime->getCurrentRenderPreparationToken());
    ASSERT_TRUE (ticks.renderMore (8));
    EXPECT_TRUE (ticks.blocks[confirmedAt].soundsAt (defaultLevel));

    // Swap: the old child sounds in every block until the new one is admitted, then the new one.
    const auto swapStartedAt = ticks.blocks.size();
    EndToEndCompletions second;
    runtime->loadAsync (description, replacementState, second.record (runtime.get()), false);
    ASSERT_TRUE (ticks.renderUntil ([&] { return second.count() == 1; }));
    ASSERT_TRUE (second.results[0].succeeded) << second.results[0].message;
    const auto loadedAt = ticks.blocks.size();
    ASSERT_TRUE (ticks.renderMore (8));

    // The retired pair is taken apart while the render thread plays on. The graph frees its old
    // render sequence, which still holds the retired node, on a 500 ms timer of its own: bound the
    // wait by time (the pump's limit), not by a block count a fast machine renders sooner.
    EXPECT_TRUE (ticks.renderUntil ([&] { return module.liveInstances() == 2; }, 100'000'000));

    // One block per stage turn at least: the load really ran between rendered blocks.
    EXPECT_GE (loadedAt - swapStartedAt, 5u);

    size_t oldLevelBlocks = 0, newLevelBlocks = 0;

    for (auto i = swapStartedAt; i < ticks.blocks.size(); ++i)
    {
        const auto& block = ticks.blocks[i];
        ASSERT_TRUE (block.soundsAt (defaultLevel) || block.soundsAt (replacementLevel))
            << "block " << i - swapStartedAt << " of the swap: " << block.lowest << ".." << block.highest;
        ASSERT_FALSE (newLevelBlocks > 0 && block.soundsAt (defaultLevel)) << "the old child sounded again";
        (block.soundsAt (defaultLevel) ? oldLevelBlocks : newLevelBlocks) += 1;
    }

    EXPECT_GE (oldLevelBlocks, 5u);
    EXPECT_GE (newLevelBlocks, 8u);
    EXPECT_TRUE (ticks.blocks.back().soundsAt (replacementLevel));

    // Teardown: clear silences at once and the reaper takes the pair apart; destroying the
    // runtime then leaves no instance alive.
    runtime->clear();
    const auto clearedAt = ticks.blocks.size();
    ASSERT_TRUE (ticks.renderMore (4));
    EXPECT_TRUE (ticks.renderUntil ([&] { return runtime->getRetiredPairCount() == 0; }));

    for (auto i = clearedAt; i < ticks.blocks.size(); ++i)
        EXPECT_TRUE (ticks.blocks[i].isSilent()) << "block " << i - clearedAt << " after clear";

    runtime.reset();
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return module.liveInstances() == 0; }));
}

TEST_F (HostedPluginRuntimeEndToEndTest, DestroyingTheRuntimeWithAnAudibleChildLeavesNoInstanceAlive)
{
    {
        RenderTicks ticks (*runtime);
        EndToEndCompletions load;
        runtime->loadAsync (description, {}, load.record (runtime.get()), false);
        ASSERT_TRUE (ticks.renderUntil ([&] { return load.count() == 1; }));
        ASSERT_TRUE (load.results[0].succeeded) << load.results[0].message;
        ASSERT_TRUE (ticks.renderMore (4));
        EXPECT_TRUE (ticks.blocks.back().soundsAt (defaultLevel));
        EXPECT_EQ (module.liveInstances(), 2);
    }

    runtime.reset();
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return module.liveInstances() == 0; }));
}
} // namespace
} // namespace quenova
