/*
 * Drives an AuthoringPreviewRunner, a thread that feeds silent blocks to a hosted plugin while its
 * editor is visible, against a recording plugin and a counting runtime. PreviewProbe notes what
 * each block looked like from inside processBlock and then runs a test hook; FakePreviewRuntime
 * supplies revisions, requests and positions and counts the runner's calls. Both notify one
 * Signal, on which the test thread waits for progress. A typical test installs the hook, prepares,
 * shows the editor, waits for some blocks and stops the runner before reading results. The tests
 * at the end check the play head's arithmetic alone, without a thread.
 */
#include "hosting/AuthoringPreviewRunner.h"

#include "support/AllocationCounter.h"
#include "support/MessagePump.h"
#include "support/StubPluginInstance.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quenova
{
namespace
{
using PositionInfo = juce::AudioPlayHead::PositionInfo;
using OptionalPosition = juce::Optional<PositionInfo>;
using RuntimeAccess = AuthoringPreviewRunner::RuntimeAccess;

constexpr double previewRateHz = 48000.0;
constexpr int previewBlockSamples = 512;
constexpr int previewChannels = 2;

// Stand-ins for the runtime's own thread-local markers.
thread_local const void* internallyApplyingMarker = nullptr;
// Thread-local, so the probe sees a marker set by enterPreviewProcessing() only when processBlock
// runs on the same thread between enter and leave.
thread_local const void* previewProcessingMarker = nullptr;

// Two empty positions count as equal. Set ones are compared exactly, floating-point fields
// included, which holds only if both sides went through the same arithmetic.
bool samePosition (const OptionalPosition& a, const OptionalPosition& b)
{
    return a.hasValue() == b.hasValue() && (! a.hasValue() || *a == *b);
}

/** Lets the test thread wait for anything the preview thread changes; every writer notifies. */
class Signal
{
public:
    void notify()
    {
        {
            // The conditions read state that is changed without holding this mutex. Taking it once
            // before notifying means a waiter has either not yet tested its condition, and will
            // see the change, or is already asleep and gets woken; without it the wake-up could
            // fall between the test and the sleep.
            const std::lock_guard lock (mutex);
        }

        changed.notify_all();
    }

    bool waitUntil (const std::function<bool()>& condition)
    {
        // The condition runs with the mutex held, so it must not call notify(), which would lock
        // the same mutex again. The result is the condition's last value; after ten seconds
        // without success it is false, so a stuck test ends instead of hanging.
        std::unique_lock lock (mutex);
        return changed.wait_for (lock, std::chrono::seconds (10), condition);
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
};

/** What the authoring instance saw in one block. */
struct BlockRecord
{
    OptionalPosition position;
    double entryMilliseconds = 0.0;
    int channels = 0;
    int samples = 0;
    bool bufferWasSilent = false;
    bool midiWasEmpty = false;
    const void* thread = nullptr;
    const void* internallyApplying = nullptr;
    const void* previewProcessing = nullptr;
};

/** An authoring instance that records every block it is given and can run a test hook inside
    it. The hook is set before the runner is prepared and read only on the preview thread. */
class PreviewProbe final : public test::StubPluginInstance
{
public:
    // Storage is fixed so that recording a block allocates nothing. From the 257th block on
    // nothing more is stored, blockCount() stays at 256 and the hook gets index 256 each time.
    static constexpr int capacity = 256;

    explicit PreviewProbe (Signal& signalToUse)
        : test::StubPluginInstance (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
          signal (signalToUse)
    {
    }

    std::function<void (int blockIndex)> onBlock;

    int blockCount() const
    {
        const std::lock_guard lock (recordsMutex);
        return recorded;
    }

    BlockRecord record (int index) const
    {
        const std::lock_guard lock (recordsMutex);
        return records[static_cast<size_t> (index)];
    }

    void fillInPluginDescription (juce::PluginDescription& description) const override { description.name = "Probe"; }
    const juce::String getName() const override { return "Probe"; }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        BlockRecord entry;
        // Taken first, so the time lies as close as possible to the start of the block for the
        // pacing test.
        entry.entryMilliseconds = juce::Time::getMillisecondCounterHiRes();
        entry.position = getPlayHead() != nullptr ? getPlayHead()->getPosition() : OptionalPosition();
        entry.channels = buffer.getNumChannels();
        entry.samples = buffer.getNumSamples();
        entry.bufferWasSilent = true;

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            entry.bufferWasSilent = entry.bufferWasSilent && buffer.getMagnitude (channel, 0, buffer.getNumSamples()) == 0.0f;

        entry.midiWasEmpty = midi.isEmpty();
        entry.thread = juce::Thread::getCurrentThread();
        entry.internallyApplying = internallyApplyingMarker;
        entry.previewProcessing = previewProcessingMarker;

        // Output is discarded; writing it proves the runner silences the next block again.
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), 0.5f, buffer.getNumSamples());

        int index = 0;
        {
            const std::lock_guard lock (recordsMutex);
            index = recorded;

            if (recorded < capacity)
                records[static_cast<size_t> (recorded++)] = entry;
        }

        // The hook runs after the record is stored and outside recordsMutex, so it may block for
        // long while the test thread still calls blockCount(). Waiting on blockCount() can
        // therefore succeed while the block is still running.
        if (onBlock)
            onBlock (index);

        signal.notify();
    }

    using juce::AudioPluginInstance::processBlock;

private:
    Signal& signal;
    mutable std::mutex recordsMutex;
    std::array<BlockRecord, capacity> records {};
    int recorded = 0;
};

/** The runtime side as the runner sees it, with counters. */
class FakePreviewRuntime final : public RuntimeAccess
{
public:
    explicit FakePreviewRuntime (Signal& signalToUse) : signal (signalToUse) {}

    std::atomic<std::uint64_t> authoringRevision { 0 };
    std::atomic<bool> authoringProcessRequested { false };
    std::atomic<std::uint64_t> previewBlocksStarted { 0 };
    std::atomic<std::uint64_t> previewBlocksCompleted { 0 };
    std::atomic<std::uint64_t> processedAuthoringRevision { 0 };
    std::atomic<int> controlServiceCalls { 0 };
    std::atomic<bool> failPositionReads { false };
    std::atomic<bool> markersWereClearAtEveryBlockStart { true };
    std::atomic<std::size_t> mostAllocationsInABlock { 0 };

    void publish (const OptionalPosition& position)
    {
        const std::lock_guard lock (positionMutex);
        published = position;
        // Any change of the sequence tells the runner that the position is new: the first
        // publication gives 2, the next 4, while 0 goes with the empty position.
        sequence += 2;
    }

    std::uint64_t getAuthoringRevision() const noexcept override { return authoringRevision.load(); }
    // The exchange reads and clears in one step, so a request set at the same moment is either
    // returned now or left for the next call.
    bool takeAuthoringProcessRequest() noexcept override { return authoringProcessRequested.exchange (false); }
    bool isAuthoringProcessRequested() const noexcept override { return authoringProcessRequested.load(); }
    void setAuthoringProcessRequested() noexcept override { authoringProcessRequested.store (true); }

    std::uint64_t beginPreviewBlock() noexcept override
    {
        // A marker still set here would mean that the previous block ended without
        // leavePreviewProcessing(). The flag is never set back to true, so one bad block is enough
        // to fail the test.
        if (internallyApplyingMarker != nullptr || previewProcessingMarker != nullptr)
            markersWereClearAtEveryBlockStart.store (false);

        return previewBlocksStarted.fetch_add (1);
    }

    void completePreviewBlock (std::uint64_t startedSerial, std::uint64_t revision) noexcept override
    {
        // Counts allocations since enterPreviewProcessing(), which includes the probe's own
        // processBlock. The load and store pair needs no compare-exchange because only the preview
        // thread writes the maximum.
        if (blockAllocations.has_value())
            mostAllocationsInABlock.store (std::max (mostAllocationsInABlock.load(), blockAllocations->count()));

        previewBlocksCompleted.store (startedSerial + 1);
        // Stored after the completed count, so a test released by waitForBlocks() stops the runner
        // before it reads the revision.
        processedAuthoringRevision.store (revision);
        signal.notify();
    }

    void enterPreviewProcessing() noexcept override
    {
        // Saves the old markers so that leavePreviewProcessing() can put them back; emplace()
        // starts a fresh allocation count for this block.
        previousMarkers = { internallyApplyingMarker, previewProcessingMarker };
        internallyApplyingMarker = this;
        previewProcessingMarker = this;
        blockAllocations.emplace();
    }

    void leavePreviewProcessing() noexcept override
    {
        internallyApplyingMarker = previousMarkers.first;
        previewProcessingMarker = previousMarkers.second;
    }

    // Only the preview thread enters and leaves.
    std::pair<const void*, const void*> previousMarkers {};

    bool readPreviewPosition (OptionalPosition& position, std::uint64_t& sequenceRead) const noexcept override
    {
        // On failure neither output is written, and the caller has to go on with the position it
        // has.
        if (failPositionReads.load())
            return false;

        const std::lock_guard lock (positionMutex);
        position = published;
        sequenceRead = sequence;
        return true;
    }

    void scheduleAuthoringControlService() override
    {
        // Only counts the call. No control service runs, so a request flag set by the runner stays
        // visible to the test.
        ++controlServiceCalls;
        signal.notify();
    }

private:
    Signal& signal;
    mutable std::mutex positionMutex;
    OptionalPosition published;
    std::uint64_t sequence = 0;
    std::optional<test::ScopedAllocationCount> blockAllocations;   // preview thread only
};

class AuthoringPreviewRunnerTest : public ::testing::Test
{
protected:
    void prepare() { runner->prepare (previewRateHz, previewChannels, previewBlockSamples); }

    void showEditor()
    {
        // The count is raised before the wake-up, so the thread it wakes finds the editor visible.
        runner->getActivity()->visibleEditorCount.fetch_add (1);
        runner->getActivity()->wake.signal();
    }

    /** The probe hides the editor inside block `count`, so exactly `count` blocks run. */
    void hideEditorAfterBlocks (int count, std::function<void (int)> alsoDo = {})
    {
        probe->onBlock = [activity = runner->getActivity(), count, alsoDo] (int index)
        {
            if (alsoDo)
                alsoDo (index);

            // The comparison also covers later blocks: with count 3 the editor is hidden in block
            // index 2, and if it is shown again each further block hides it once more. Storing 0
            // hides every editor at once, however often showEditor() was called.
            if (index + 1 >= count)
                activity->visibleEditorCount.store (0);
        };
    }

    bool waitForBlocks (int count)
    {
        // Counts completed blocks, not the probe's records, which appear while a block is still
        // running. The counter lives in the runtime and outlasts a replaced runner, so loops that
        // create several runners reset it or wait on the probe.
        return signal.waitUntil ([this, count] { return runtime.previewBlocksCompleted.load() >= static_cast<std::uint64_t> (count); });
    }

    /** Blocks processed so far, once a block in flight has finished: every later block checks
        under the callback lock whether it may run. */
    int settledBlockCount()
    {
        const juce::ScopedLock callbackLock (probe->getCallbackLock());
        return probe->blockCount();
    }

    // Declaration order matters: the runner is built last from the runtime and the probe, and
    // destroyed first, so its thread has ended before the objects it uses go away.
    Signal signal;
    FakePreviewRuntime runtime { signal };
    std::shared_ptr<PreviewProbe> probe = std::make_shared<PreviewProbe> (signal);
    std::unique_ptr<AuthoringPreviewRunner> runner = std::make_unique<AuthoringPreviewRunner> (runtime, probe);
};

TEST_F (AuthoringPreviewRunnerTest, TheThreadCarriesItsFullNameAndStartsOnlyWhenPrepared)
{
    EXPECT_EQ (runner->getThreadName(), "Quenova hosted editor DSP");
    EXPECT_FALSE (runner->isThreadRunning());
    EXPECT_FALSE (runner->isActive());
    EXPECT_FALSE (runner->isRetired());
    EXPECT_EQ (runner->getActivity()->visibleEditorCount.load(), 0);

    prepare();
    EXPECT_TRUE (runner->isThreadRunning());
    EXPECT_TRUE (runner->isActive());

    // The hook may be set after prepare() here because no block runs, and nothing reads it, until
    // the editor is shown.
    hideEditorAfterBlocks (1);
    showEditor();
    ASSERT_TRUE (waitForBlocks (1));
    // The runner is itself the juce::Thread, so the current thread seen in processBlock must be
    // the runner object.
    EXPECT_EQ (probe->record (0).thread, static_cast<juce::Thread*> (runner.get()));
}

TEST_F (AuthoringPreviewRunnerTest, BlocksRunOnlyWhileAnEditorIsVisible)
{
    // Hidden from inside the third block (and every later one), so no block can be on its
    // way once the count is read.
    hideEditorAfterBlocks (3);
    prepare();
    // 100 ms is more than nine block durations of 10.67 ms, enough for a block that should not run
    // to show up.
    test::pumpMessagesFor (100);
    EXPECT_EQ (settledBlockCount(), 0);

    showEditor();
    ASSERT_TRUE (waitForBlocks (3));
    test::pumpMessagesFor (100);
    EXPECT_EQ (settledBlockCount(), 3);
    EXPECT_FALSE (runner->hasVisibleEditor());

    showEditor();
    ASSERT_TRUE (waitForBlocks (4));
}

TEST_F (AuthoringPreviewRunnerTest, NothingIsProcessedWhileRetiredSuspendedOrStopped)
{
    struct Case
    {
        const char* title;
        std::function<void (AuthoringPreviewRunner&, PreviewProbe&)> pause;
        bool threadKeepsRunning;
    };

    const Case cases[] = {
        { "retired", [] (AuthoringPreviewRunner& r, PreviewProbe&) { r.markRetired(); }, true },
        { "suspended", [] (AuthoringPreviewRunner&, PreviewProbe& p) { p.suspendProcessing (true); }, true },
        { "stopped", [] (AuthoringPreviewRunner& r, PreviewProbe&) { r.stop(); }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        probe = std::make_shared<PreviewProbe> (signal);
        runner = std::make_unique<AuthoringPreviewRunner> (runtime, probe);
        prepare();
        showEditor();
        ASSERT_TRUE (signal.waitUntil ([this] { return probe->blockCount() >= 1; }));

        c.pause (*runner, *probe);
        // Read after the pause under the callback lock, so a block that was already running is
        // included and cannot be mistaken for a later one.
        const auto pausedCount = settledBlockCount();
        test::pumpMessagesFor (60);
        EXPECT_EQ (settledBlockCount(), pausedCount);
        EXPECT_EQ (runner->isThreadRunning(), c.threadKeepsRunning);
        // The editor still counts as visible, so the pause alone explains the missing blocks.
        EXPECT_EQ (runner->hasVisibleEditor(), true);

        runner->stop();
        EXPECT_FALSE (runner->isThreadRunning());
    }
}

TEST_F (AuthoringPreviewRunnerTest, ASuspendedInstanceResumesWhenProcessingIsResumed)
{
    probe->suspendProcessing (true);
    prepare();
    showEditor();
    test::pumpMessagesFor (60);
    EXPECT_EQ (settledBlockCount(), 0);

    probe->suspendProcessing (false);
    EXPECT_TRUE (signal.waitUntil ([this] { return probe->blockCount() >= 1; }));
}

TEST_F (AuthoringPreviewRunnerTest, EachBlockIsSilentMarkedAsPreviewCountedAndFreeOfAllocations)
{
    runtime.authoringRevision.store (5);
    runtime.authoringProcessRequested.store (true);
    hideEditorAfterBlocks (3);
    prepare();
    showEditor();
    ASSERT_TRUE (waitForBlocks (3));
    runner->stop();

    EXPECT_EQ (probe->blockCount(), 3);
    EXPECT_EQ (runtime.previewBlocksStarted.load(), 3u);
    EXPECT_EQ (runtime.previewBlocksCompleted.load(), 3u);
    EXPECT_EQ (runtime.processedAuthoringRevision.load(), 5u);
    EXPECT_FALSE (runtime.authoringProcessRequested.load());
    EXPECT_TRUE (runtime.markersWereClearAtEveryBlockStart.load());
    EXPECT_EQ (runtime.mostAllocationsInABlock.load(), 0u);

    for (int index = 0; index < 3; ++index)
    {
        SCOPED_TRACE (index);
        const auto block = probe->record (index);
        EXPECT_EQ (block.channels, previewChannels);
        EXPECT_EQ (block.samples, previewBlockSamples);
        EXPECT_TRUE (block.bufferWasSilent);
        EXPECT_TRUE (block.midiWasEmpty);
        EXPECT_EQ (block.internallyApplying, &runtime);
        EXPECT_EQ (block.previewProcessing, &runtime);
    }

    EXPECT_EQ (probe->getPlayHead(), nullptr);
}

TEST_F (AuthoringPreviewRunnerTest, AfterABlockTheOwnerIsToldAboutConsumedRequestsAndLateEdits)
{
    struct Case
    {
        const char* title;
        bool requestedBefore;
        bool editDuringBlock;
        int expectedServiceCalls;
        bool expectedRequestAfter;
    };

    // The last two columns follow from the after-block step: a consumed request or a revision that
    // differs from the one read before the block leads to a single service call, and only the
    // changed revision sets the request again.
    const Case cases[] = {
        { "A block with nothing requested tells nobody", false, false, 0, false },
        { "A consumed request schedules the control service once", true, false, 1, false },
        { "An edit made while the block ran asks for another block", false, true, 1, true },
        { "A consumed request and a late edit schedule the service once", true, true, 1, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        // The runtime is reused for all cases, so its state is reset here; the previous case's
        // runner has been stopped and can no longer touch it.
        runtime.authoringRevision.store (10);
        runtime.authoringProcessRequested.store (c.requestedBefore);
        runtime.controlServiceCalls.store (0);
        runtime.previewBlocksCompleted.store (0);
        probe = std::make_shared<PreviewProbe> (signal);
        runner = std::make_unique<AuthoringPreviewRunner> (runtime, probe);

        const bool edit = c.editDuringBlock;
        // The edit happens inside processBlock and takes the revision from 10 to 11, after the
        // runner has read it for this block.
        hideEditorAfterBlocks (1, [this, edit] (int)
        {
            if (edit)
                runtime.authoringRevision.fetch_add (1);
        });
        prepare();
        showEditor();
        ASSERT_TRUE (waitForBlocks (1));
        runner->stop();   // the thread has finished its after-block step once stop returns

        // The revision reported is the one from before the block, 10 even with a late edit, so the
        // edit is not taken for processed.
        EXPECT_EQ (runtime.processedAuthoringRevision.load(), 10u);
        EXPECT_EQ (runtime.controlServiceCalls.load(), c.expectedServiceCalls);
        // A request set again stays pending, since the editor is hidden and no further block can
        // take it.
        EXPECT_EQ (runtime.authoringProcessRequested.load(), c.expectedRequestAfter);
    }
}

TEST_F (AuthoringPreviewRunnerTest, ThePlayHeadTakesOverNewPositionsAndAdvancesBetweenThem)
{
    PositionInfo first;
    first.setIsPlaying (true);
    first.setTimeInSamples (1000);
    first.setTimeInSeconds (1000.0 / previewRateHz);
    first.setBpm (120.0);
    first.setPpqPosition (1.0);
    first.setHostTimeNs (5000u);

    PositionInfo second = first;
    second.setTimeInSamples (96000);
    second.setPpqPosition (8.0);

    runtime.publish (first);

    // Block 0 takes over the first position; a failed read (block 1) and an unchanged
    // sequence (block 3) advance the previous one; block 2 takes over the second position.
    hideEditorAfterBlocks (4, [this, second] (int index)
    {
        // The second position is published while reads fail, so block 1 cannot see it and reports
        // 1000 + 512 = 1512 samples. Once reads work again, block 2 finds the new sequence and
        // starts at 96000; block 3 sees no change and reports 96512.
        if (index == 0)
        {
            runtime.failPositionReads.store (true);
            runtime.publish (second);
        }

        if (index == 1)
            runtime.failPositionReads.store (false);
    });
    prepare();
    showEditor();
    ASSERT_TRUE (waitForBlocks (4));
    runner->stop();

    // Expected values come from the play head's own advancePosition(), so samePosition() can
    // compare exactly; this test checks which position is advanced, and the table further down
    // checks the arithmetic.
    const auto advanced = [] (const PositionInfo& position)
    {
        AuthoringPreviewRunner::PreviewPlayHead playHead (nullptr);
        playHead.setPosition (position);
        playHead.advancePosition (previewRateHz, previewBlockSamples);
        return playHead.getPosition();
    };

    EXPECT_TRUE (samePosition (probe->record (0).position, first));
    EXPECT_TRUE (samePosition (probe->record (1).position, advanced (first)));
    EXPECT_TRUE (samePosition (probe->record (2).position, second));
    EXPECT_TRUE (samePosition (probe->record (3).position, advanced (second)));
    EXPECT_EQ (probe->record (1).position->getTimeInSamples(), 1000 + previewBlockSamples);
}

TEST_F (AuthoringPreviewRunnerTest, WithNothingPublishedTheInstanceSeesNoPosition)
{
    hideEditorAfterBlocks (2);
    prepare();
    showEditor();
    ASSERT_TRUE (waitForBlocks (2));
    runner->stop();

    EXPECT_FALSE (probe->record (0).position.hasValue());
    EXPECT_FALSE (probe->record (1).position.hasValue());
}

TEST_F (AuthoringPreviewRunnerTest, BlocksArePacedOneBlockDurationApartFromTheirStart)
{
    constexpr int blocks = 6;
    hideEditorAfterBlocks (blocks);
    prepare();
    showEditor();
    ASSERT_TRUE (waitForBlocks (blocks));
    runner->stop();

    // 48 kHz with 512-sample blocks: one block every 10.67 ms, never sooner. A block starts
    // at least one duration after the previous block's start, and the probe notes its entry
    // just after that start, so the tolerance only covers the time before processBlock.
    const auto blockMilliseconds = previewBlockSamples * 1000.0 / previewRateHz;
    const auto elapsed = probe->record (blocks - 1).entryMilliseconds - probe->record (0).entryMilliseconds;
    // Six blocks span five intervals: 5 * 10.67 ms is 53.33 ms, so at least 52.33 ms must pass.
    // There is no upper bound, because a busy machine may delay blocks.
    EXPECT_GE (elapsed, (blocks - 1) * blockMilliseconds - 1.0);
}

TEST_F (AuthoringPreviewRunnerTest, PrepareSanitisesItsArgumentsAndRestartsWithTheNewShape)
{
    struct Case
    {
        const char* title;
        double sampleRateHz;
        int channels;
        int blockSamples;
        double expectedRateHz;
        int expectedChannels;
        int expectedBlockSamples;
    };

    const Case cases[] = {
        { "Ordinary values are kept", 48000.0, 2, 512, 48000.0, 2, 512 },
        { "Zero and negative values become one", 0.0, -3, 0, 1.0, 1, 1 },
        { "A rate that is not a number falls back to 44.1 kHz", std::numeric_limits<double>::quiet_NaN(), 1, 64, 44100.0, 1, 64 },
        { "An infinite rate falls back to 44.1 kHz", std::numeric_limits<double>::infinity(), 4, 128, 44100.0, 4, 128 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        // From the second case on, prepare() meets a thread that is already running and must
        // replace the shape it was using.
        runner->prepare (c.sampleRateHz, c.channels, c.blockSamples);
        EXPECT_TRUE (runner->isThreadRunning());
        EXPECT_TRUE (runner->isActive());
        EXPECT_EQ (runner->getPreparedSampleRateHz(), c.expectedRateHz);
        EXPECT_EQ (runner->getPreparedChannels(), c.expectedChannels);
        EXPECT_EQ (runner->getPreparedBlockSamples(), c.expectedBlockSamples);
    }

    // No block has run so far because no editor was visible, so record 0 must carry this last
    // shape rather than one of the earlier ones.
    runner->prepare (previewRateHz, 3, 256);
    showEditor();
    ASSERT_TRUE (signal.waitUntil ([this] { return probe->blockCount() >= 1; }));
    EXPECT_EQ (probe->record (0).channels, 3);
    EXPECT_EQ (probe->record (0).samples, 256);
}

TEST_F (AuthoringPreviewRunnerTest, StopOnTheMessageThreadWaitsForTheBlockInProgress)
{
    std::atomic<bool> inBlock { false };
    std::atomic<bool> stopCalled { false };
    std::atomic<bool> releaseBlock { false };

    probe->onBlock = [&] (int)
    {
        inBlock.store (true);
        signal.notify();
        // Keeps the block in progress until the releaser thread allows it to end, which happens
        // only after stopCalled is set.
        signal.waitUntil ([&] { return releaseBlock.load(); });
    };
    prepare();
    showEditor();
    ASSERT_TRUE (signal.waitUntil ([&] { return inBlock.load(); }));

    std::thread releaser ([&]
    {
        signal.waitUntil ([&] { return stopCalled.load(); });
        releaseBlock.store (true);
        signal.notify();
    });

    ASSERT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
    stopCalled.store (true);
    signal.notify();
    runner->stop();

    // The flag would be false if stop() came back before the releaser let the block go. The
    // completed count of 1 shows that the block ran to its end and no second one followed.
    EXPECT_TRUE (releaseBlock.load());
    EXPECT_FALSE (runner->isThreadRunning());
    EXPECT_FALSE (runner->isActive());
    EXPECT_EQ (runtime.previewBlocksCompleted.load(), 1u);
    releaser.join();

    runner->stop();   // a second stop is harmless
    EXPECT_FALSE (runner->isThreadRunning());
}

TEST_F (AuthoringPreviewRunnerTest, TheDestructorStopsTheThreadAndReleasesTheInstanceAndActivity)
{
    prepare();
    showEditor();
    ASSERT_TRUE (signal.waitUntil ([this] { return probe->blockCount() >= 2; }));

    // Weak pointers watch both objects without owning them. After probe.reset() the fixture no
    // longer holds the instance, so both expire only if the runner's destructor ends the thread
    // and lets go.
    const std::weak_ptr<PreviewProbe> instance = probe;
    const std::weak_ptr<AuthoringPreviewActivity> activity = runner->getActivity();
    probe.reset();
    runner.reset();

    EXPECT_TRUE (instance.expired());
    EXPECT_TRUE (activity.expired());
}

TEST_F (AuthoringPreviewRunnerTest, ARunnerThatWasNeverStartedStopsAndDiesQuietly)
{
    runner->stop();
    runner->markRetired();
    runner->requestImmediateProcess();
    EXPECT_TRUE (runner->isRetired());
    EXPECT_FALSE (runner->isThreadRunning());
    runner.reset();
    EXPECT_EQ (probe->blockCount(), 0);
}

//==============================================================================
struct AdvanceCase
{
    const char* title;
    std::function<OptionalPosition()> start;
    double sampleRateHz;
    int numSamples;
    std::function<OptionalPosition()> expected;
};

// The fields do not describe one consistent moment: 100 samples, 2 s and the given quarter notes
// are independent. Each must therefore advance by its own amount and not be derived from another.
PositionInfo playingAt (double quarterNotes)
{
    PositionInfo position;
    position.setIsPlaying (true);
    position.setHostTimeNs (1000u);
    position.setTimeInSamples (100);
    position.setTimeInSeconds (2.0);
    position.setBpm (120.0);
    position.setPpqPosition (quarterNotes);
    return position;
}

constexpr double blockSeconds = 512.0 / 48000.0;
constexpr std::uint64_t blockNanoseconds = 10666667u;   // 10,666,666.67 rounded
constexpr double blockQuarterNotes = blockSeconds * 120.0 / 60.0;

const AdvanceCase advanceCases[] = {
    { "Without a position nothing appears", [] { return OptionalPosition(); }, 48000.0, 512,
      [] { return OptionalPosition(); } },

    { "A stopped transport advances only the host time",
      []
      {
          auto p = playingAt (2.0);
          p.setIsPlaying (false);
          return OptionalPosition (p);
      },
      48000.0, 512,
      []
      {
          auto p = playingAt (2.0);
          p.setIsPlaying (false);
          // The host clock runs on whether or not the transport plays.
          p.setHostTimeNs (1000u + blockNanoseconds);
          return OptionalPosition (p);
      } },

    { "A playing transport advances samples, seconds and quarter notes",
      [] { return OptionalPosition (playingAt (2.0)); }, 48000.0, 512,
      []
      {
          auto p = playingAt (2.0 + blockQuarterNotes);
          p.setHostTimeNs (1000u + blockNanoseconds);
          p.setTimeInSamples (612);
          p.setTimeInSeconds (2.0 + blockSeconds);
          return OptionalPosition (p);
      } },

    { "Crossing a bar line moves the last bar start and the bar count",
      []
      {
          auto p = playingAt (3.99);
          p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
          p.setPpqPositionOfLastBarStart (0.0);
          p.setBarCount (0);
          return OptionalPosition (p);
      },
      48000.0, 512,
      []
      {
          auto p = playingAt (3.99 + blockQuarterNotes);
          p.setHostTimeNs (1000u + blockNanoseconds);
          p.setTimeInSamples (612);
          p.setTimeInSeconds (2.0 + blockSeconds);
          p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
          // 3.99 + 0.0213 is 4.0113, past the bar end at 0 + 4, so the bar start moves to 4 and
          // the count goes from 0 to 1.
          p.setPpqPositionOfLastBarStart (4.0);
          p.setBarCount (1);
          return OptionalPosition (p);
      } },

    { "A three-four bar is three quarter notes long",
      []
      {
          auto p = playingAt (5.99);
          p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
          p.setPpqPositionOfLastBarStart (3.0);
          p.setBarCount (1);
          return OptionalPosition (p);
      },
      48000.0, 512,
      []
      {
          auto p = playingAt (5.99 + blockQuarterNotes);
          p.setHostTimeNs (1000u + blockNanoseconds);
          p.setTimeInSamples (612);
          p.setTimeInSeconds (2.0 + blockSeconds);
          p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
          // Three quarter-note beats make a bar of 3 * 4 / 4 = 3, so the bar begun at 3 ends at 6
          // and 6.0113 lies in the next one.
          p.setPpqPositionOfLastBarStart (6.0);
          p.setBarCount (2);
          return OptionalPosition (p);
      } },

    { "The loop end wraps quarter notes back and the bar start follows",
      []
      {
          auto p = playingAt (5.99);
          p.setIsLooping (true);
          p.setLoopPoints (juce::AudioPlayHead::LoopPoints { 2.0, 6.0 });
          p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
          p.setPpqPositionOfLastBarStart (4.0);
          p.setBarCount (1);
          return OptionalPosition (p);
      },
      48000.0, 512,
      []
      {
          // 5.99 + 0.0213 is 6.0113, which is 4.0113 past the loop start; the remainder after the
          // loop length of 4 is 0.0113, giving 2.0113.
          auto p = playingAt (2.0 + std::fmod (5.99 + blockQuarterNotes - 2.0, 4.0));
          p.setIsLooping (true);
          p.setLoopPoints (juce::AudioPlayHead::LoopPoints { 2.0, 6.0 });
          p.setHostTimeNs (1000u + blockNanoseconds);
          // Sample time and seconds do not wrap with the loop; they go on counting up.
          p.setTimeInSamples (612);
          p.setTimeInSeconds (2.0 + blockSeconds);
          p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
          // 2.0113 lies in the bar that starts at 0, so bar start and bar count move backwards
          // from 4 and 1.
          p.setPpqPositionOfLastBarStart (0.0);
          p.setBarCount (0);
          return OptionalPosition (p);
      } },

    { "Without the looping flag the loop points are ignored",
      []
      {
          auto p = playingAt (5.99);
          p.setLoopPoints (juce::AudioPlayHead::LoopPoints { 2.0, 6.0 });
          return OptionalPosition (p);
      },
      48000.0, 512,
      []
      {
          auto p = playingAt (5.99 + blockQuarterNotes);
          p.setLoopPoints (juce::AudioPlayHead::LoopPoints { 2.0, 6.0 });
          p.setHostTimeNs (1000u + blockNanoseconds);
          p.setTimeInSamples (612);
          p.setTimeInSeconds (2.0 + blockSeconds);
          return OptionalPosition (p);
      } },

    { "A tempo of zero leaves quarter notes and bar start alone",
      []
      {
          auto p = playingAt (3.99);
          p.setBpm (0.0);
          p.setPpqPositionOfLastBarStart (0.0);
          return OptionalPosition (p);
      },
      48000.0, 512,
      []
      {
          auto p = playingAt (3.99);
          p.setBpm (0.0);
          p.setPpqPositionOfLastBarStart (0.0);
          // Samples, seconds and host time depend on the block length and rate, not on the tempo,
          // so they still advance.
          p.setHostTimeNs (1000u + blockNanoseconds);
          p.setTimeInSamples (612);
          p.setTimeInSeconds (2.0 + blockSeconds);
          return OptionalPosition (p);
      } },

    { "Host time and samples at their limits stay where they are",
      []
      {
          auto p = playingAt (1.0);
          p.setHostTimeNs (std::numeric_limits<std::uint64_t>::max() - 5u);
          p.setTimeInSamples (std::numeric_limits<juce::int64>::max() - 10);
          return OptionalPosition (p);
      },
      48000.0, 512,
      []
      {
          auto p = playingAt (1.0 + blockQuarterNotes);
          // Adding the block would overflow both integers, so they keep their values; they are
          // neither wrapped nor raised to the maximum.
          p.setHostTimeNs (std::numeric_limits<std::uint64_t>::max() - 5u);
          p.setTimeInSamples (std::numeric_limits<juce::int64>::max() - 10);
          p.setTimeInSeconds (2.0 + blockSeconds);
          return OptionalPosition (p);
      } },

    { "Absent fields stay absent",
      []
      {
          PositionInfo p;
          p.setIsPlaying (true);
          p.setTimeInSamples (0);
          return OptionalPosition (p);
      },
      48000.0, 512,
      []
      {
          // Only the sample time was given, so only it advances; tempo, seconds and quarter notes
          // must not be invented.
          PositionInfo p;
          p.setIsPlaying (true);
          p.setTimeInSamples (512);
          return OptionalPosition (p);
      } },

    { "Zero samples at zero hertz count as one sample at one hertz",
      [] { return OptionalPosition (playingAt (1.0)); }, 0.0, 0,
      []
      {
          // One sample at 1 Hz lasts one second: two quarter notes at 120 bpm, 1000000000 ns of
          // host time, one sample more and 2 s to 3 s.
          auto p = playingAt (3.0);
          p.setHostTimeNs (1000u + 1000000000u);
          p.setTimeInSamples (101);
          p.setTimeInSeconds (3.0);
          return OptionalPosition (p);
      } },
};

TEST (AuthoringPreviewPlayHead, AdvancesItsPositionByOneBlockAsTheTransportSays)
{
    for (const auto& c : advanceCases)
    {
        SCOPED_TRACE (c.title);
        AuthoringPreviewRunner::PreviewPlayHead playHead (nullptr);
        playHead.setPosition (c.start());
        playHead.advancePosition (c.sampleRateHz, c.numSamples);
        const auto result = playHead.getPosition();
        const auto expected = c.expected();

        ASSERT_EQ (result.hasValue(), expected.hasValue());

        if (! expected.hasValue())
            continue;

        EXPECT_EQ (result->getIsPlaying(), expected->getIsPlaying());
        EXPECT_EQ (result->getHostTimeNs(), expected->getHostTimeNs());
        EXPECT_EQ (result->getTimeInSamples(), expected->getTimeInSamples());
        EXPECT_EQ (result->getBarCount(), expected->getBarCount());
        EXPECT_EQ (result->getTimeSignature(), expected->getTimeSignature());
        EXPECT_EQ (result->getLoopPoints(), expected->getLoopPoints());
        EXPECT_EQ (result->getBpm(), expected->getBpm());

        // Floating-point results are compared with EXPECT_DOUBLE_EQ, which allows a few units in
        // the last place, because the expected sums may be rounded in a different order.
        const auto expectNear = [] (juce::Optional<double> actual, juce::Optional<double> wanted)
        {
            ASSERT_EQ (actual.hasValue(), wanted.hasValue());

            if (wanted.hasValue())
            {
                EXPECT_DOUBLE_EQ (*actual, *wanted);
            }
        };

        expectNear (result->getTimeInSeconds(), expected->getTimeInSeconds());
        expectNear (result->getPpqPosition(), expected->getPpqPosition());
        expectNear (result->getPpqPositionOfLastBarStart(), expected->getPpqPositionOfLastBarStart());
    }
}

TEST (AuthoringPreviewPlayHead, ANonFiniteTempoOrPositionLeavesQuarterNotesAlone)
{
    struct Case
    {
        const char* title;
        double tempo;
        double quarterNotes;
    };

    // No case uses a quarter-note position that is not a number, as such a value never equals
    // itself and the check against the start would fail.
    const Case cases[] = {
        { "tempo not a number", std::numeric_limits<double>::quiet_NaN(), 1.0 },
        { "tempo infinite", std::numeric_limits<double>::infinity(), 1.0 },
        { "negative tempo", -120.0, 1.0 },
        { "position infinite", 120.0, std::numeric_limits<double>::infinity() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        auto start = playingAt (c.quarterNotes);
        start.setBpm (c.tempo);
        start.setPpqPositionOfLastBarStart (0.0);
        start.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });

        AuthoringPreviewRunner::PreviewPlayHead playHead (nullptr);
        playHead.setPosition (start);
        playHead.advancePosition (48000.0, 512);
        const auto result = playHead.getPosition();

        ASSERT_TRUE (result.hasValue());
        EXPECT_EQ (result->getPpqPosition(), start.getPpqPosition());
        EXPECT_EQ (result->getPpqPositionOfLastBarStart(), start.getPpqPositionOfLastBarStart());
        // Sample time still moves from 100 to 612, so a bad tempo or position does not stop the
        // rest of the advance.
        EXPECT_EQ (result->getTimeInSamples(), *start.getTimeInSamples() + 512);
    }
}
} // namespace
} // namespace quenova
