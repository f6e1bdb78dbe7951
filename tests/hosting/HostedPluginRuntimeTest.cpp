/*
 * Checks how a runtime hosts a pair of child instances, one for rendering and one for authoring,
 * from installation to disposal. A child sounds only after prepare, a finalisation on the message
 * thread and a confirmation with the current token; until then a replaced child keeps playing.
 * Replaced or cleared pairs are queued and taken apart over several message-loop turns, so many
 * tests pump messages between steps. Fake plugins with constant output levels show which child
 * played, and their shared counters show releases and surviving instances.
 */
#include "hosting/HostedPluginRuntime.h"

#include "support/AllocationCounter.h"
#include "support/ChildRenderers.h"
#include "support/FakePluginFormat.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quenova
{
namespace
{
using test::renderChildDirectly;
using test::FakePluginCounters;
using test::FakePluginFormat;
using test::FakePluginSpec;
using Token = HostedPluginRuntime::RenderPreparationToken;

constexpr double sampleRateHz = 48000.0;
constexpr int blockSamples = 64;
// Both levels are exact in binary floating point and differ from silence, so tests can compare
// samples with == and tell from one value which child played.
constexpr float levelA = 0.25f;
constexpr float levelB = 0.75f;

/** One rendered block: whether the child played and the level of its first sample. */
struct RuntimeBlock
{
    bool rendered = false;
    float level = 0.0f;
};

class HostedPluginRuntimeTest : public ::testing::Test
{
protected:
    // The two children differ in latency as well as level, 10 against 20 samples, so a reported
    // latency also identifies its child.
    HostedPluginRuntimeTest()
    {
        formatManager.addFormat (format);   // takes ownership
        countersA = registerLevel ("fake:a", levelA, 10);
        countersB = registerLevel ("fake:b", levelB, 20);
    }

    // The returned counters cover all instances made from this file, so one installed pair shows
    // as two alive.
    std::shared_ptr<FakePluginCounters> registerLevel (const juce::String& file, float level, int latencySamples)
    {
        FakePluginSpec spec;
        spec.name = file;
        spec.dcLevel = level;
        spec.latencySamples = latencySamples;
        return format->registerPlugin (file, spec);
    }

    // Gives an empty description when the format finds nothing under the name.
    juce::PluginDescription describe (const juce::String& file)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, file);

        if (const auto* first = found.getFirst(); first != nullptr)
            return *first;

        return {};
    }

    std::unique_ptr<juce::AudioPluginInstance> create (const juce::String& file)
    {
        juce::String error;
        auto instance = formatManager.createPluginInstance (describe (file), sampleRateHz, blockSamples, error);
        // A non-fatal check is used because the fatal ones need a function returning void; on
        // failure the caller receives null.
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    // Creates two separate instances of the same plugin. The first becomes the render child and
    // the second the authoring child.
    HostedPluginRuntime::LoadResult install (HostedPluginRuntime& runtime, const juce::String& file)
    {
        return runtime.installChildPairForTesting (create (file), create (file), describe (file));
    }

    static RuntimeBlock render (HostedPluginRuntime& runtime)
    {
        juce::AudioBuffer<float> buffer (2, blockSamples);
        // Starting from zeros means that any other level was written during this call.
        buffer.clear();
        juce::MidiBuffer midi;
        RuntimeBlock block;
        block.rendered = runtime.processWithChildRenderer (buffer, midi, nullptr, renderChildDirectly);
        // Reading the last sample of the second channel also catches a block that was filled only
        // in part or only on the left.
        block.level = buffer.getSample (1, blockSamples - 1);
        return block;
    }

    /** Prepared, with child A installed, finalised and confirmed by its owner. */
    void makeAudible (HostedPluginRuntime& runtime)
    {
        runtime.prepare (sampleRateHz, blockSamples, 2);
        ASSERT_TRUE (install (runtime, "fake:a").succeeded);
        runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
        ASSERT_TRUE (render (runtime).rendered);
    }

    // The format manager deletes this object, so the raw pointer is good for as long as the
    // manager lives. It stays here for registering further plugins.
    FakePluginFormat* format = new FakePluginFormat();
    juce::AudioPluginFormatManager formatManager;
    std::shared_ptr<FakePluginCounters> countersA, countersB;
};

//==============================================================================
TEST_F (HostedPluginRuntimeTest, ANewRuntimeIsEmptyAndSilentAndClearStillSupersedesLoads)
{
    HostedPluginRuntime runtime;
    EXPECT_FALSE (runtime.hasPlugin());
    EXPECT_FALSE (runtime.isRenderReady());
    EXPECT_FALSE (render (runtime).rendered);

    const auto generation = runtime.getLoadGeneration();
    runtime.clear();
    // Clearing advances the generation even with nothing installed, so a load begun earlier can be
    // recognised as outdated. No pair is queued, as there was none.
    EXPECT_EQ (runtime.getLoadGeneration(), generation + 1);
    EXPECT_EQ (runtime.getRetiredPairCount(), 0u);
    runtime.release();
}

TEST_F (HostedPluginRuntimeTest, TheChildIsSilentUntilBothFinalisationAndTheOwnersConfirmationThenSounds)
{
    HostedPluginRuntime runtime;
    // Having a callback at all hands the confirmation to the owner. This empty one leaves the
    // child waiting until the test calls markRenderReady.
    runtime.onRenderPrepared = [] (Token, HostedPluginRuntime::PluginSnapshot) {};
    runtime.prepare (sampleRateHz, blockSamples, 2);

    const auto result = install (runtime, "fake:a");
    ASSERT_TRUE (result.succeeded);
    EXPECT_TRUE (runtime.hasPlugin());
    EXPECT_EQ (runtime.getCurrentPluginName(), "fake:a");

    // The install finalised on the message thread; only the owner's confirmation is missing.
    const auto blockBefore = render (runtime);
    EXPECT_FALSE (blockBefore.rendered);
    EXPECT_EQ (blockBefore.level, 0.0f);

    // The child serial is right but the other number is not that of the current preparation, so
    // the token as a whole does not match.
    runtime.markRenderReady ({ result.childSerial, 999 });
    EXPECT_FALSE (render (runtime).rendered) << "a stale token changes nothing";

    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    const auto blockAfter = render (runtime);
    EXPECT_TRUE (blockAfter.rendered);
    EXPECT_EQ (blockAfter.level, levelA);
    EXPECT_TRUE (runtime.isRenderReady());
}

TEST_F (HostedPluginRuntimeTest, AConfirmationBeforeTheFinalisationIsAnsweredWithTheSnapshotAndPublishesOnTheNextOne)
{
    HostedPluginRuntime runtime;
    std::vector<HostedPluginRuntime::PluginSnapshot> snapshots;
    // Plays an owner that confirms as soon as it is given the snapshot.
    runtime.onRenderPrepared = [&] (Token token, HostedPluginRuntime::PluginSnapshot snapshot)
    {
        snapshots.push_back (std::move (snapshot));
        runtime.markRenderReady (token);
    };

    ASSERT_TRUE (install (runtime, "fake:a").succeeded);

    // Prepared off the message thread, the finalisation waits for a message-loop turn.
    std::thread host ([&] { runtime.prepare (sampleRateHz, blockSamples, 2); });
    host.join();

    // This confirmation carries the current token but comes too early, so nothing sounds and no
    // snapshot has arrived. Once the loop runs, the finalisation calls the callback, whose own
    // confirmation makes the child audible.
    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    EXPECT_FALSE (render (runtime).rendered);
    EXPECT_TRUE (snapshots.empty());

    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return ! snapshots.empty(); }));
    EXPECT_EQ (snapshots.front().description.name, "fake:a");
    EXPECT_FALSE (snapshots.front().state.isEmpty());
    EXPECT_EQ (render (runtime).level, levelA);
}

TEST_F (HostedPluginRuntimeTest, WithoutAnOwnerCallbackThePreparationConfirmsItself)
{
    HostedPluginRuntime runtime;
    ASSERT_TRUE (install (runtime, "fake:a").succeeded);
    // No messages are pumped here: called on the message thread, prepare finalises before it
    // returns, and with no callback set it confirms too.
    runtime.prepare (sampleRateHz, blockSamples, 2);
    EXPECT_EQ (render (runtime).level, levelA);
}

TEST_F (HostedPluginRuntimeTest, PrepareClampsItsArgumentsAndAMonoChildFeedsEveryOutput)
{
    FakePluginSpec monoSpec;
    monoSpec.dcLevel = 0.5f;
    monoSpec.outputBus = juce::AudioChannelSet::mono();
    format->registerPlugin ("fake:mono", monoSpec);

    HostedPluginRuntime runtime;
    ASSERT_TRUE (install (runtime, "fake:mono").succeeded);
    runtime.prepare (sampleRateHz, blockSamples, 2);

    juce::AudioBuffer<float> buffer (2, blockSamples);
    juce::MidiBuffer midi;
    ASSERT_TRUE (runtime.processWithChildRenderer (buffer, midi, nullptr, renderChildDirectly));
    // The child has a single output channel, yet its 0.5 must reach both channels of the host
    // buffer.
    EXPECT_EQ (buffer.getSample (0, 10), 0.5f);
    EXPECT_EQ (buffer.getSample (1, 10), 0.5f);

    // The block rendered next still has 64 samples, far more than the clamped size of 1, and must
    // be rendered all the same.
    runtime.prepare (0.0, 0, 0);
    EXPECT_EQ (render (runtime).rendered, true) << "rate 0 falls back to 44100 Hz, sizes to 1";
}

TEST_F (HostedPluginRuntimeTest, ThePreviewBlockIsTenMillisecondsAsAPowerOfTwoBetween64And2048)
{
    // Ten milliseconds at 44100 Hz are 441 samples, which round up to 512, and at 96000 Hz 960
    // become 1024. At 1000 Hz the 10 samples would give 16, so the lower limit of 64 applies; at
    // 1.0e7 Hz the 100000 samples are cut to 2048. A rate of 0 also ends at 64.
    const struct { double rateHz; int expected; } cases[] = {
        { 44100.0, 512 }, { 48000.0, 512 }, { 96000.0, 1024 }, { 192000.0, 2048 },
        { 8000.0, 128 }, { 1000.0, 64 }, { 0.0, 64 }, { 1.0e7, 2048 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (HostedPluginRuntime::previewBlockSamplesFor (c.rateHz), c.expected) << c.rateHz;
}

TEST (HostedPluginRuntime, OnlyVst3ChildCallsOffTheMessageThreadWaitForIt)
{
    const auto describedAs = [] (const char* formatName)
    {
        juce::PluginDescription description;
        description.pluginFormatName = formatName;
        return std::optional<juce::PluginDescription> (description);
    };

    const struct { std::optional<juce::PluginDescription> description; bool offMessageThread; bool expected; } cases[] = {
        { describedAs ("VST3"), true, true },
        { describedAs ("VST3"), false, false },
        { describedAs ("AudioUnit"), true, false },
        { std::nullopt, true, false },
    };

    for (const auto& c : cases)
    {
        // Starts with the wrong answer, so a case passes only if the call really delivered the
        // right one.
        bool waits = ! c.expected;

        // The test body runs on the message thread, so the other side of the rule needs a thread
        // of its own. It is joined at once, which makes its result safe to read.
        if (c.offMessageThread)
            std::thread ([&] { waits = HostedPluginRuntime::callsWaitForMessageThread (c.description); }).join();
        else
            waits = HostedPluginRuntime::callsWaitForMessageThread (c.description);

        EXPECT_EQ (waits, c.expected);
    }
}

//==============================================================================
TEST_F (HostedPluginRuntimeTest, AReplacementKeepsTheOldChildSoundingWithItsLatencyUntilTheNewOneIsConfirmed)
{
    HostedPluginRuntime runtime;
    runtime.onRenderPrepared = [] (Token, HostedPluginRuntime::PluginSnapshot) {};
    makeAudible (runtime);
    EXPECT_EQ (runtime.getLatencySamples(), 10);

    ASSERT_TRUE (install (runtime, "fake:b").succeeded);

    // Several message-loop turns pass between the install and the confirmation: no silent block.
    for (int turn = 0; turn < 3; ++turn)
    {
        EXPECT_EQ (render (runtime).level, levelA);
        test::pumpMessagesFor (2);
    }

    // The host must go on compensating for the child it hears, so B's 20 samples are not reported
    // while A still plays.
    EXPECT_EQ (runtime.getLatencySamples(), 10) << "pinned to the audible child";
    EXPECT_EQ (countersA->instancesAlive.load(), 2) << "the old pair is kept in the stash";

    // The confirmation is the moment of the switch: level and latency change together, and the old
    // pair moves from the stash to the retired queue. No messages are pumped in between, so it is
    // still counted there.
    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    EXPECT_EQ (render (runtime).level, levelB);
    EXPECT_EQ (runtime.getLatencySamples(), 20);
    EXPECT_EQ (runtime.getRetiredPairCount(), 1u);
}

TEST_F (HostedPluginRuntimeTest, ALatencyChangeDuringADeferralKeepsThePinUntilTheCommit)
{
    HostedPluginRuntime runtime;
    runtime.onRenderPrepared = [] (Token, HostedPluginRuntime::PluginSnapshot) {};
    makeAudible (runtime);

    auto renderB = create ("fake:b");
    // The runtime owns the instance after the install; the raw pointer lets the test change the
    // latency of the render child from outside.
    auto* childB = renderB.get();
    ASSERT_TRUE (runtime.installChildPairForTesting (std::move (renderB), create ("fake:b"), describe ("fake:b")).succeeded);

    childB->setLatencySamples (30);
    // The change is accepted as serviced, yet the reported value stays at A's 10. The commit then
    // reports 30, the child's latest latency, not the 20 it was registered with.
    EXPECT_TRUE (runtime.servicePendingRenderLatencyChange());
    EXPECT_EQ (runtime.getLatencySamples(), 10);

    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    EXPECT_EQ (runtime.getLatencySamples(), 30);
    EXPECT_FALSE (runtime.servicePendingRenderLatencyChange()) << "already serviced";

    // With no replacement pending there is no pin, so the new latency shows as soon as it is
    // serviced.
    childB->setLatencySamples (40);
    EXPECT_TRUE (runtime.servicePendingRenderLatencyChange());
    EXPECT_EQ (runtime.getLatencySamples(), 40);
}

TEST_F (HostedPluginRuntimeTest, PrepareDuringADeferralEndsItAndStaysSilentUntilTheNewChildIsConfirmed)
{
    HostedPluginRuntime runtime;
    runtime.onRenderPrepared = [] (Token, HostedPluginRuntime::PluginSnapshot) {};
    makeAudible (runtime);
    ASSERT_TRUE (install (runtime, "fake:b").succeeded);

    runtime.prepare (sampleRateHz, blockSamples, 2);
    // Preparing again gives up the old child at once. A is already queued for disposal while B
    // still lacks its confirmation, so neither may sound.
    EXPECT_FALSE (render (runtime).rendered);
    EXPECT_EQ (runtime.getRetiredPairCount(), 1u);

    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    EXPECT_EQ (render (runtime).level, levelB);
}

TEST_F (HostedPluginRuntimeTest, AReplacementOfAReplacementTearsTheMiddleChildDownAndKeepsTheFirstSounding)
{
    FakePluginSpec middleSpec;
    middleSpec.dcLevel = 0.5f;
    const auto countersMiddle = format->registerPlugin ("fake:middle", middleSpec);

    HostedPluginRuntime runtime;
    runtime.onRenderPrepared = [] (Token, HostedPluginRuntime::PluginSnapshot) {};
    makeAudible (runtime);

    ASSERT_TRUE (install (runtime, "fake:middle").succeeded);
    ASSERT_TRUE (install (runtime, "fake:b").succeeded);
    // Only the child that is actually sounding is kept. The middle one was never confirmed, so the
    // second install discards it and A plays on until B is confirmed.
    EXPECT_EQ (render (runtime).level, levelA);

    // The middle pair's graph node outlives it until the graph drops its render sequence.
    render (runtime);
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return countersMiddle->instancesAlive.load() == 0; }, 3000));

    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    EXPECT_EQ (render (runtime).level, levelB);
}

//==============================================================================
TEST_F (HostedPluginRuntimeTest, ClearSilencesAtOnceAndTheReaperTakesThePairApartOnePhasePerTurnInOrder)
{
    HostedPluginRuntime runtime;
    makeAudible (runtime);
    // Releases are counted relative to this point, because setting up the pair may already have
    // caused some.
    const auto releasesBefore = countersA->releaseCalls.load();

    runtime.clear();
    EXPECT_FALSE (runtime.hasPlugin());
    EXPECT_FALSE (render (runtime).rendered);
    ASSERT_EQ (runtime.getRetiredPairCount(), 1u);
    EXPECT_EQ (runtime.getOldestRetiredPairPhase(), 0);

    // A probe that reposts itself lands between two reaper turns, since each turn posts the next.
    struct Sample
    {
        int phase;
        int releases;
        int alive;
    };

    std::vector<Sample> samples;
    // Each posted copy still refers to this function object and to the samples by reference, so
    // the test must not leave the scope while a copy is waiting in the queue.
    std::function<void()> probe = [&]
    {
        samples.push_back ({ runtime.getOldestRetiredPairPhase(), countersA->releaseCalls.load() - releasesBefore,
                             countersA->instancesAlive.load() });

        if (runtime.getRetiredPairCount() != 0)
            juce::MessageManager::callAsync (probe);
    };

    // Clearing has already posted the first reaper turn, so the first probe runs after it and sees
    // phase 1. From then on the two alternate.
    juce::MessageManager::callAsync (probe);
    // An empty queue is not enough to stop on: the last probe must also have seen it, recorded -1
    // and not reposted itself.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return runtime.getRetiredPairCount() == 0 && ! samples.empty() && samples.back().phase == -1; }));

    // Columns are the phase, the releases since the clear and the instances alive. A phase of -1
    // means that no pair is queued.
    const std::vector<Sample> expected {
        { 1, 0, 2 },    // the preview thread was stopped
        { 2, 1, 2 },    // the authoring instance was released
        { 3, 1, 1 },    // runner and authoring instance were dropped
        { -1, 1, 1 },   // the render node was dropped; the graph still holds it
    };

    // The loop below indexes both lists, so a difference in length has to end the test first.
    ASSERT_EQ (samples.size(), expected.size());

    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ (samples[i].phase, expected[i].phase) << i;
        EXPECT_EQ (samples[i].releases, expected[i].releases) << i;
        EXPECT_EQ (samples[i].alive, expected[i].alive) << i;
    }

    // The graph's running render sequence holds the node until the next block it processes.
    ASSERT_TRUE (install (runtime, "fake:b").succeeded);
    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    EXPECT_EQ (render (runtime).level, levelB);
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return countersA->instancesAlive.load() == 0; }, 3000));
}

TEST_F (HostedPluginRuntimeTest, TeardownFinishesEachRemainingStepOfQueuedPairsOnce)
{
    const struct { int teardownAtPhase; int expectedAuthoringReleases; } cases[] = {
        { 0, 1 },   // nothing done yet: the drain releases the authoring instance
        { 2, 1 },   // already released by the reaper: not released again
    };

    // Both cases share the same counters, so releases are compared as differences and the inner
    // scope destroys the runtime before the count of living instances is checked.
    for (const auto& c : cases)
    {
        {
            HostedPluginRuntime runtime;
            makeAudible (runtime);
            runtime.clear();
            const auto releasesAtClear = countersA->releaseCalls.load();
            bool tornDown = false;

            std::function<void()> probe = [&]
            {
                // For phase 0 the probe is called directly, before any reaper turn. For phase 2 it
                // is posted, sees phase 1, reposts itself and tears down on its next turn, when
                // the reaper has already made the one expected release.
                if (runtime.getOldestRetiredPairPhase() == c.teardownAtPhase)
                {
                    runtime.prepareForOwnerTeardown();
                    tornDown = true;
                    return;
                }

                juce::MessageManager::callAsync (probe);
            };

            if (c.teardownAtPhase == 0)
                probe();
            else
                juce::MessageManager::callAsync (probe);

            ASSERT_TRUE (test::pumpMessagesUntil ([&] { return tornDown; })) << c.teardownAtPhase;
            EXPECT_EQ (runtime.getRetiredPairCount(), 0u);
            EXPECT_EQ (countersA->releaseCalls.load() - releasesAtClear, c.expectedAuthoringReleases) << c.teardownAtPhase;
            test::pumpMessagesFor (5);   // a reaper turn posted before the teardown arrives and does nothing
            EXPECT_EQ (countersA->releaseCalls.load() - releasesAtClear, c.expectedAuthoringReleases) << c.teardownAtPhase;
        }

        EXPECT_EQ (countersA->instancesAlive.load(), 0) << c.teardownAtPhase;
    }
}

TEST_F (HostedPluginRuntimeTest, AFinalisationPostedBeforeDestructionArrivesAfterwardsAndDoesNothing)
{
    auto runtime = std::make_unique<HostedPluginRuntime>();
    ASSERT_TRUE (install (*runtime, "fake:a").succeeded);

    std::thread host ([&] { runtime->prepare (sampleRateHz, blockSamples, 2); });
    host.join();
    // The runtime is destroyed while its finalisation is still queued, since nothing has been
    // pumped since prepare. Delivering that message afterwards must not touch the destroyed
    // object.
    runtime.reset();

    test::pumpMessagesFor (5);
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return countersA->instancesAlive.load() == 0; }, 3000));
}

TEST_F (HostedPluginRuntimeTest, ReleaseReleasesTheAuthoringInstanceOnceAndSilences)
{
    HostedPluginRuntime runtime;
    runtime.release();
    makeAudible (runtime);

    const auto releases = countersA->releaseCalls.load();
    runtime.release();
    EXPECT_FALSE (render (runtime).rendered);
    const auto afterFirst = countersA->releaseCalls.load();
    // The two releases are there as soon as the call returns, with no messages pumped. A second
    // call finds the pair already released and adds none.
    EXPECT_EQ (afterFirst, releases + 2) << "render child through the graph, and the authoring instance";

    runtime.release();
    EXPECT_EQ (countersA->releaseCalls.load(), afterFirst);
}

//==============================================================================
TEST_F (HostedPluginRuntimeTest, TheRefusedAndTheAdmittedRenderPathsAllocateNothing)
{
    HostedPluginRuntime runtime;
    juce::AudioBuffer<float> buffer (2, blockSamples);
    juce::MidiBuffer midi;
    // The MIDI storage is grown and filled before counting starts, so an allocation inside the
    // scopes belongs to the render call.
    midi.ensureSize (1024);
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 3);

    {
        const test::ScopedAllocationCount allocations;
        EXPECT_FALSE (runtime.processWithChildRenderer (buffer, midi, nullptr, renderChildDirectly));
        EXPECT_EQ (allocations.count(), 0u);
    }

    makeAudible (runtime);

    {
        const test::ScopedAllocationCount allocations;
        EXPECT_TRUE (runtime.processWithChildRenderer (buffer, midi, nullptr, renderChildDirectly));
        // The ordinary entry point is measured as well, not just the one that takes a renderer
        // from outside.
        EXPECT_TRUE (runtime.process (buffer, midi, nullptr));
        EXPECT_EQ (allocations.count(), 0u);
    }

    ASSERT_TRUE (install (runtime, "fake:b").succeeded);
    // This is the other way of being refused: a child is installed but released, whereas the first
    // scope had no child at all.
    runtime.release();

    {
        const test::ScopedAllocationCount allocations;
        EXPECT_FALSE (runtime.processWithChildRenderer (buffer, midi, nullptr, renderChildDirectly));
        EXPECT_EQ (allocations.count(), 0u);
    }
}

TEST_F (HostedPluginRuntimeTest, TheRendererSeesAccumulatedStartOffsetsAndTheWholeMidi)
{
    HostedPluginRuntime runtime;
    makeAudible (runtime);

    struct Seen
    {
        std::vector<int> starts;
        std::vector<int> midiEvents;
    } seen;

    // The renderer captures nothing and reaches its record through the user data pointer that the
    // runtime passes along.
    const auto recorder = [] (void* userData, juce::AudioPluginInstance&, juce::AudioBuffer<float>& buffer,
                              juce::MidiBuffer& midi, int start)
    {
        auto& s = *static_cast<Seen*> (userData);
        s.starts.push_back (start);
        s.midiEvents.push_back (midi.getNumEvents());
        buffer.clear();
    };

    juce::AudioBuffer<float> buffer (2, blockSamples);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 3);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 40);
    // Reserving ahead keeps the recorder from allocating while a block is being rendered.
    seen.starts.reserve (4);
    seen.midiEvents.reserve (4);

    EXPECT_TRUE (runtime.processWithChildRenderer (buffer, midi, &seen, recorder));
    // The 64 samples fit the prepared block size, so the renderer is called once, from offset 0,
    // and sees both events, at samples 3 and 40.
    EXPECT_EQ (seen.starts, std::vector<int> { 0 });
    EXPECT_EQ (seen.midiEvents, std::vector<int> { 2 });
}

TEST (HostedPluginRuntime, APublishedPositionReadsBackWithExactlyItsFieldsAndAnEmptyOneAsNone)
{
    HostedPluginRuntime runtime;
    juce::AudioPlayHead::PositionInfo info;
    info.setBpm (128.0);
    info.setPpqPosition (6.5);
    info.setIsPlaying (true);

    juce::Optional<juce::AudioPlayHead::PositionInfo> read;
    std::uint64_t sequence = 0;

    runtime.publishPreviewPosition (info);
    ASSERT_TRUE (runtime.readPreviewPosition (read, sequence));
    ASSERT_TRUE (read.hasValue());
    EXPECT_EQ (read->getBpm(), juce::makeOptional (128.0));
    EXPECT_EQ (read->getPpqPosition(), juce::makeOptional (6.5));
    // A field that was not set must come back as absent and not as zero.
    EXPECT_FALSE (read->getTimeInSamples().hasValue());
    EXPECT_TRUE (read->getIsPlaying());
    const auto firstSequence = sequence;

    // An empty position still counts as a publication: the read succeeds, replaces the earlier
    // value with none, and the sequence goes up.
    runtime.publishPreviewPosition ({});
    ASSERT_TRUE (runtime.readPreviewPosition (read, sequence));
    EXPECT_FALSE (read.hasValue());
    EXPECT_GT (sequence, firstSequence);
    EXPECT_EQ (sequence % 2, 0u);
}

TEST_F (HostedPluginRuntimeTest, ALatencyChangeIsServicedOnlyWhilePreparedAndTheSameLatencyCountsAsServiced)
{
    HostedPluginRuntime runtime;
    auto renderA = create ("fake:a");
    auto* childA = renderA.get();
    ASSERT_TRUE (runtime.installChildPairForTesting (std::move (renderA), create ("fake:a"), describe ("fake:a")).succeeded);

    childA->setLatencySamples (50);
    // A change made before prepare is refused but not forgotten; the same change is serviced once
    // the runtime is prepared.
    EXPECT_FALSE (runtime.servicePendingRenderLatencyChange()) << "released";

    runtime.prepare (sampleRateHz, blockSamples, 2);
    EXPECT_TRUE (runtime.servicePendingRenderLatencyChange());
    EXPECT_EQ (runtime.getLatencySamples(), 50);

    // The latency ends where it began, but a change was still signalled. It is answered once with
    // true and leaves nothing pending.
    childA->setLatencySamples (51);
    childA->setLatencySamples (50);
    EXPECT_TRUE (runtime.servicePendingRenderLatencyChange());
    EXPECT_EQ (runtime.getLatencySamples(), 50);
    EXPECT_FALSE (runtime.servicePendingRenderLatencyChange());

    // Begins as true so that only a real refusal from the other thread can turn it false.
    bool answeredOffTheMessageThread = true;
    childA->setLatencySamples (60);
    std::thread ([&] { answeredOffTheMessageThread = runtime.servicePendingRenderLatencyChange(); }).join();
    EXPECT_FALSE (answeredOffTheMessageThread);
}

//==============================================================================
TEST_F (HostedPluginRuntimeTest, AdmissionFlipsAgainstARenderingThreadNeverMixTwoChildrenInOneBlock)
{
    HostedPluginRuntime runtime;
    runtime.onRenderPrepared = [] (Token, HostedPluginRuntime::PluginSnapshot) {};
    makeAudible (runtime);

    std::atomic<bool> stop { false };
    std::atomic<int> badBlocks { 0 };
    std::atomic<int> blocks { 0 };

    // Renders without pause while the main thread swaps children. A good block holds one value
    // throughout, which must be silence or one of the two levels; a mixture within a block would
    // mean that two children had shared it.
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, blockSamples);
        juce::MidiBuffer midi;

        while (! stop.load())
        {
            runtime.processWithChildRenderer (buffer, midi, nullptr, renderChildDirectly);
            const auto first = buffer.getSample (0, 0);
            const auto known = first == 0.0f || first == levelA || first == levelB;
            bool uniform = true;

            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < blockSamples; ++i)
                    uniform = uniform && buffer.getSample (channel, i) == first;

            if (! known || ! uniform)
                ++badBlocks;

            ++blocks;
        }
    });

    for (int flip = 0; flip < 40; ++flip)
    {
        // Begins with B because A is already audible, so each install asks for the child that is
        // not playing.
        const auto* file = flip % 2 == 0 ? "fake:b" : "fake:a";
        ASSERT_TRUE (install (runtime, file).succeeded);
        const auto blocksAtInstall = blocks.load();
        // Waits until at least three more blocks have finished between install and confirmation,
        // so that the deferral itself is exercised by the audio thread.
        test::pumpMessagesUntil ([&] { return blocks.load() > blocksAtInstall + 2; }, 1000);
        runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());

        // Clears after flips 7, 15, 23, 31 and 39, so the install that follows such a flip starts
        // without an old child to keep sounding.
        if (flip % 8 == 7)
            runtime.clear();

        // Gives the reaper turns to dismantle old pairs while the audio thread is still rendering.
        test::pumpMessagesFor (1);
    }

    stop.store (true);
    // Joining before the checks makes the counters final and ends the thread before the runtime it
    // uses is destroyed.
    audio.join();
    EXPECT_EQ (badBlocks.load(), 0);
    EXPECT_GT (blocks.load(), 40);
}
} // namespace
} // namespace quenova
