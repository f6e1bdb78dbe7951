/*
 * Runs a real VST3 instrument inside a HostedPluginRuntime and checks which parameters it classes
 * as realtime capable, how edits on the authoring instance become captured changes, and how
 * realtime writes reach the audio. The fixture installs a render and an authoring instance, keeps
 * a plain pointer to the authoring one and indexes the parameter descriptors by name. Edits made
 * through that pointer come back through drainParameterChanges(); realtime writes are judged by
 * the rendered samples. Nothing moves by itself on the manual clock or the message queue, so the
 * tests advance one and pump the other before they look.
 */
#include "hosting/AuthoringPreviewRunner.h"
#include "hosting/HostedPluginRuntime.h"

#include "support/AllocationCounter.h"
#include "support/FixtureBundles.h"
#include "support/ManualScheduler.h"
#include "support/MessagePump.h"
#include "support/TestInstrumentLoader.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace quenova
{
namespace
{
// prepare() and both instances get the same rate and block size.
constexpr double vst3ParametersSampleRateHz = 48000.0;
constexpr int vst3ParametersBlockSamples = 64;
using Change = HostedPluginRuntime::CapturedParameterChange;

/** The real VST3 test instrument installed as a prepared, audible pair, with an owner that
    confirms every preparation and a clock the test moves.
*/
class HostedPluginRuntimeVst3ParametersTest : public ::testing::Test
{
protected:
    // The scheduler and the callback go in before prepare(), so that a preparation announced from
    // there on is confirmed and timed by the test's clock. A fatal assertion in here makes the
    // test framework skip the test body, so the tests can rely on a ready pair.
    void SetUp() override
    {
        runtime.setSchedulerForTesting (clock);
        runtime.onRenderPrepared = [this] (HostedPluginRuntime::RenderPreparationToken token, HostedPluginRuntime::PluginSnapshot)
        {
            // The token names the preparation being confirmed, so it is passed on unchanged.
            runtime.markRenderReady (token);
        };

        // JUCE's VST3 instances insist on being prepared on the message thread.
        runtime.prepare (vst3ParametersSampleRateHz, vst3ParametersBlockSamples, 2);
        auto authoringInstance = instrument.create (vst3ParametersSampleRateHz, vst3ParametersBlockSamples);
        // The address must be taken before the move below empties the unique_ptr. The runtime then
        // owns the instance, and this pointer is good for as long as the runtime keeps that pair.
        authoring = authoringInstance.get();
        ASSERT_NE (authoring, nullptr);
        ASSERT_TRUE (runtime.installChildPairForTesting (instrument.create (vst3ParametersSampleRateHz, vst3ParametersBlockSamples),
                                                         std::move (authoringInstance), instrument.description)
                         .succeeded);
        runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
        ASSERT_TRUE (runtime.isRenderReady());
        clock.advance (500);   // the finalisation's post-restore window closes

        // Descriptors are copied under their names. If two parameters shared a name, the later one
        // would replace the earlier.
        for (const auto& descriptor : runtime.getParameterDescriptors())
            descriptors[descriptor.name] = descriptor;
    }

    // Looks up with find() because operator[] would quietly insert an empty descriptor for a
    // misspelt name. The exception fails the test instead. The returned reference stays valid, as
    // the map is not changed after SetUp().
    const HostedPluginRuntime::ParameterDescriptor& descriptor (const juce::String& name)
    {
        const auto found = descriptors.find (name);

        if (found == descriptors.end())
            throw std::logic_error ("no such parameter");

        return found->second;
    }

    juce::AudioProcessorParameter& authoringParameter (const juce::String& name)
    {
        // The descriptor's index is used as the position in the authoring instance's own parameter
        // list. JUCE's array returns null for an index out of range, which the check below turns
        // into an exception.
        auto* parameter = authoring->getParameters()[descriptor (name).index];

        if (parameter == nullptr)
            throw std::logic_error ("no such parameter");

        return *parameter;
    }

    // Members are destroyed in reverse order, so the runtime goes before the clock it was given
    // and before the loader its instances came from.
    test::TestInstrumentLoader instrument { test::testInstrumentBundle() };
    test::ManualScheduler clock;
    HostedPluginRuntime runtime;
    juce::AudioPluginInstance* authoring = nullptr;
    std::map<juce::String, HostedPluginRuntime::ParameterDescriptor> descriptors;
};

// Checks the capability flag by name for six parameters, then by ID for the program parameter that
// JUCE adds.
TEST_F (HostedPluginRuntimeVst3ParametersTest, RealtimeCapabilityLeavesOutProgramSelectorsAndWhatCannotBeAutomated)
{
    const struct { const char* name; bool realtime; } cases[] = {
        { "Level", true }, { "Latency", true }, { "Pitch Mode", true }, { "Follow Level", true },
        { "Program", false },   // discrete, tracks the current program
        { "Hidden", false },    // not automatable
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (descriptor (c.name).realtimeCapable, c.realtime);
        EXPECT_FALSE (descriptor (c.name).id.isEmpty());
    }

    // The program parameter JUCE's VST3 plug-ins publish never is either.
    const auto programChange = std::find_if (descriptors.begin(), descriptors.end(),
                                             [] (const auto& entry) { return entry.second.id == "1886548852"; });
    // Checked before the iterator is dereferenced. The search above goes by ID because the map is
    // keyed by name.
    ASSERT_NE (programChange, descriptors.end());
    EXPECT_FALSE (programChange->second.realtimeCapable);

    // The selector keeps tracking the program the runtime selects.
    ASSERT_TRUE (runtime.setCurrentProgram (2));
    EXPECT_EQ (authoring->getCurrentProgram(), 2);
    // Asked while program 2 is current, with the parameter and the ID both taken from the live
    // instance.
    EXPECT_TRUE (HostedPluginRuntime::isUnsafeProgramSelectionParameter (*authoring, &authoringParameter ("Program"),
                                                                         descriptor ("Program").id));
    EXPECT_TRUE (HostedPluginRuntime::isVst3Child (*authoring));
}

// Follows one edit from the authoring instance's parameter, through the posted notification and
// onAuthoringChange, to the drained change.
TEST_F (HostedPluginRuntimeVst3ParametersTest, AValueMovedAsInTheChildsEditorReachesTheOwnerAsACapturedChange)
{
    std::vector<Change> captured;
    runtime.onAuthoringChange = [this, &captured]
    {
        for (auto& change : runtime.drainParameterChanges())
            captured.push_back (std::move (change));
    };

    // The target is set before the gesture starts, because the captured change carries it: the 4
    // given here comes back as editTarget below.
    ASSERT_TRUE (runtime.setParameterEditTarget (4));
    auto& level = authoringParameter ("Level");
    // The begin, value and end calls together must give one captured change, not three.
    level.beginChangeGesture();
    level.setValueNotifyingHost (0.3f);
    level.endChangeGesture();

    // The child's notifications reach the owner on the message thread, after they return.
    ASSERT_TRUE (test::deliverPostedMessages());
    ASSERT_EQ (captured.size(), 1u);
    EXPECT_EQ (captured[0].id, descriptor ("Level").id);
    EXPECT_EQ (captured[0].index, descriptor ("Level").index);
    EXPECT_EQ (captured[0].editTarget, 4);
    EXPECT_NEAR (captured[0].value, 0.3f, 1.0e-6f);
}

// What a test hands to writeThenRender through the untyped user pointer. Both pointers are
// borrowed, so the runtime and the parameter set must outlive the render call. With write false
// the block is rendered without touching the parameter.
struct RealtimeWrite
{
    HostedPluginRuntime* runtime = nullptr;
    const HostedPluginRuntime::RealtimeParameterReference* reference = nullptr;
    float value = 0.0f;
    bool write = false;
};

void writeThenRender (void* userData, juce::AudioPluginInstance& child, juce::AudioBuffer<float>& buffer,
                      juce::MidiBuffer& midi, int)
{
    // The cast is unchecked: callers of processWithChildRenderer that pass this function must pass
    // a RealtimeWrite as user data.
    auto& write = *static_cast<RealtimeWrite*> (userData);

    // The wrapper holds the child's callback lock here, as the engine's renderer will.
    if (write.write)
        write.runtime->applyRealtimeParameter (*write.reference, write.value);

    child.processBlock (buffer, midi);
}

TEST_F (HostedPluginRuntimeVst3ParametersTest, ARealtimeWriteIsInForceFromTheNextBlockWithoutAllocating)
{
    HostedPluginRuntime::RealtimeParameterSet set;
    // The set is built from a list of indices before allocations are counted. Level is the sole
    // entry, so references[0] is Level.
    ASSERT_TRUE (runtime.createRealtimeParameterSet ({ descriptor ("Level").index }, set));

    RealtimeWrite write { &runtime, &set.references[0], 0.0f, false };
    juce::AudioBuffer<float> buffer (2, vst3ParametersBlockSamples);
    juce::MidiBuffer midi, noMidi;
    // The note starts in the first block and is never released, so the later blocks, which get
    // noMidi, keep sounding and their samples show the current Level.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);

    ASSERT_TRUE (runtime.processWithChildRenderer (buffer, midi, &write, writeThenRender));
    EXPECT_FLOAT_EQ (buffer.getSample (0, vst3ParametersBlockSamples - 1), 0.5f);

    // Eight more blocks run before the counter exists, so whatever the first blocks allocate stays
    // out of the count.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE (runtime.processWithChildRenderer (buffer, noMidi, &write, writeThenRender));

    const test::ScopedAllocationCount allocations;

    // Each value takes two blocks: one that writes it, then one that does not. The second must
    // carry the value from its first sample on channel 0 to its last on channel 1. The three
    // values differ from each other and from the initial 0.5, so a stale level would show, and
    // floats hold them exactly.
    for (const auto value : { 0.25f, 0.75f, 0.125f })
    {
        write = { &runtime, &set.references[0], value, true };
        ASSERT_TRUE (runtime.processWithChildRenderer (buffer, noMidi, &write, writeThenRender));
        write.write = false;
        ASSERT_TRUE (runtime.processWithChildRenderer (buffer, noMidi, &write, writeThenRender));
        EXPECT_FLOAT_EQ (buffer.getSample (0, 0), value);
        EXPECT_FLOAT_EQ (buffer.getSample (1, vst3ParametersBlockSamples - 1), value);
    }

    EXPECT_EQ (allocations.count(), 0u);
}

// Covers an edit whose value arrives after its gesture has closed: the gesture is made under
// target 6, the value appears in a later preview block, and the change must still carry 6.
TEST_F (HostedPluginRuntimeVst3ParametersTest, AValueTheChildReportsInThePreviewBlockAfterAnEmptyGestureBelongsToThatGesture)
{
    auto activity = runtime.getAuthoringPreviewActivity();
    ASSERT_NE (activity, nullptr);
    ASSERT_TRUE (runtime.setParameterEditTarget (6));

    // The preview thread runs while an editor is visible; stop it between two blocks.
    activity->visibleEditorCount.store (1);
    activity->wake.signal();
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return runtime.previewBlocksCompleted.load() >= 2; }));
    activity->visibleEditorCount.store (0);
    ASSERT_TRUE (test::pumpMessagesUntil ([&]
    {
        // Idle means that no block began during the sleep and that none is still running. With 5
        // started and 4 completed, for instance, the condition fails and the pump tries again.
        const auto started = runtime.previewBlocksStarted.load();
        juce::Thread::sleep (30);   // longer than a preview block: the thread has gone idle
        return started == runtime.previewBlocksStarted.load() && started == runtime.previewBlocksCompleted.load();
    }));

    // A gesture on "Follow Level" that carries no value, as an editor that leaves the value to
    // the child's processing: the next preview block moves it.
    auto& follow = authoringParameter ("Follow Level");
    follow.beginChangeGesture();
    follow.endChangeGesture();
    EXPECT_FALSE (runtime.setParameterEditTarget (7)) << "the late window holds the target";
    // setValue() tells no listeners, so moving Level adds no change of its own. Follow Level takes
    // over the 0.9 when the next preview block is processed.
    authoringParameter ("Level").setValue (0.9f);

    std::vector<Change> captured;
    activity->visibleEditorCount.store (1);
    activity->wake.signal();
    ASSERT_TRUE (test::pumpMessagesUntil ([&]
    {
        for (auto& change : runtime.drainParameterChanges())
            captured.push_back (std::move (change));

        return ! captured.empty();
    }));
    // The preview is stopped again before the captured change is examined.
    activity->visibleEditorCount.store (0);

    ASSERT_EQ (captured.size(), 1u);
    EXPECT_EQ (captured[0].id, descriptor ("Follow Level").id);
    EXPECT_EQ (captured[0].editTarget, 6);
    EXPECT_NEAR (captured[0].value, 0.9f, 1.0e-6f);

    // Once that block has completed, the target may move.
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return runtime.setParameterEditTarget (7); }));
}
} // namespace
} // namespace quenova
