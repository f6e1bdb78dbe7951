/*
 * Tests what a TrackEngine does around its processing: construction, prepare, reset and release,
 * latency reports, the callbacks from its hosted runtime, and destruction. A shared ProcessorCalls
 * record receives what the engine tells its processor, so a test can still read it when the engine
 * is gone. In the other direction, RuntimeCallbacks copies the functions the engine installed in
 * its runtime, and the tests call those copies as the runtime would. Opaque changes take a detour
 * through a delayed sync, which one test drives with a manual clock and others with the real
 * message loop. The runtime callbacks and the sync timer share ownership of a gate, and the last
 * tests use its lifetime to show that late calls find no engine.
 */
#include "engine/TrackEngine.h"

#include "engine/TrackEngineTestAccess.h"
#include "support/FakePluginFormat.h"
#include "support/ManualScheduler.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace quenova
{
namespace
{
using Access = TrackEngineTestAccess;
using Token = HostedPluginRuntime::RenderPreparationToken;

// The upper 32 bits are non-zero, so a seed cut to 32 bits on its way through the engine would
// fail the comparison with getOrderSeed.
constexpr std::uint64_t testSeed = 0x1234'5678'9ABC'DEF1ull;
// Differs from the 44100 Hz that a new engine starts with and falls back to, so a kept rate can be
// told from a default.
constexpr double lifecycleSampleRateHz = 48000.0;
constexpr int lifecycleBlockSamples = 64;

/** What the engine told the processor through its three callbacks. */
struct ProcessorCalls
{
    int topologyChanges = 0;
    // Pairs of noGestureOpen and cutoff, in order of arrival.
    std::vector<std::pair<bool, std::uint64_t>> persistentChanges;
    // Pairs of begin and settle, in order of arrival.
    std::vector<std::pair<bool, bool>> gestures;
};

// Each lambda owns a share of the record, so calls made while the engine is being destroyed, or
// after, still write to a live object.
std::unique_ptr<TrackEngine> makeLifecycleEngine (const std::shared_ptr<ProcessorCalls>& calls)
{
    // The callbacks hold the record by shared pointer, as the processor's hold its track runtime.
    return std::make_unique<TrackEngine> ([calls] { ++calls->topologyChanges; },
                                          testSeed,
                                          [calls] (bool noGestureOpen, std::uint64_t cutoff) { calls->persistentChanges.emplace_back (noGestureOpen, cutoff); },
                                          [calls] (bool begin, bool settle) { calls->gestures.emplace_back (begin, settle); });
}

/** Copies of the five callbacks the engine installed into its runtime. */
struct RuntimeCallbacks
{
    // Copy while the engine lives, since the runtime belongs to it. The copies stay callable
    // afterwards, and each one that holds the gate adds to its use count, so a test that counts
    // holders takes its starting count after making them.
    explicit RuntimeCallbacks (HostedPluginRuntime& runtime)
        : authoringChange (runtime.onAuthoringChange),
          persistentStateChanged (runtime.onPersistentStateChanged),
          stateChangeGesture (runtime.onStateChangeGesture),
          editorMountCancellationComplete (runtime.onEditorMountCancellationComplete),
          renderPrepared (runtime.onRenderPrepared)
    {
    }

    std::function<void()> authoringChange;
    // The first flag reaches the processor as noGestureOpen. The last one picks the route: false
    // is a realtime change, forwarded at once; true is an opaque change, which only counts up and
    // schedules the sync.
    std::function<void (bool, int, bool)> persistentStateChanged;
    std::function<void (bool, bool)> stateChangeGesture;
    std::function<void()> editorMountCancellationComplete;
    std::function<void (Token, HostedPluginRuntime::PluginSnapshot)> renderPrepared;
};

/** Fills each audio-thread MIDI buffer with almost 512 KiB of system-exclusive events, as a
    dense block might, then empties it; true when neither buffer had to move its storage.
    (MidiBuffer grows with realloc, which the allocation counter does not see.)
*/
bool midiBuffersHoldABlockInPlace (TrackEngine& engine)
{
    // One event holds at most 65535 bytes; eight of 65000 make 520,048 bytes with their headers.
    std::vector<juce::uint8> sysex (65000, 0x01);
    // System-exclusive data must open with 0xf0 and close with 0xf7. The 0x01 filler is a plain
    // data byte, so MidiBuffer finds no earlier end and stores all 65000 bytes.
    sysex.front() = 0xf0;
    sysex.back() = 0xf7;
    bool inPlace = true;

    // The second buffer is filled even when the first one has moved, so both end up empty whatever
    // the result.
    for (auto* midi : { &Access::childMidi (engine), &Access::segmentMidi (engine) })
    {
        // Taken before the first event. A buffer without any reservation has no storage yet, and
        // the null check below makes that count as a failure.
        const auto* storage = midi->data.begin();

        // Rising sample positions 0 to 7 make every event an append at the end of the buffer.
        for (int event = 0; event < 8; ++event)
            midi->addEvent (sysex.data(), static_cast<int> (sysex.size()), event);

        inPlace = inPlace && storage != nullptr && midi->data.begin() == storage;
        // Clearing keeps the allocated storage, so the helper leaves the reservation as it found
        // it and can run again on the same engine, as it does after a reset.
        midi->clear();
    }

    return inPlace;
}

// Every test starts with an engine that has not been prepared and has no child.
class TrackEngineLifecycle : public ::testing::Test
{
protected:
    // Must stay declared before the engine, whose initialiser copies this pointer into the
    // callbacks.
    std::shared_ptr<ProcessorCalls> calls = std::make_shared<ProcessorCalls>();
    std::unique_ptr<TrackEngine> engine = makeLifecycleEngine (calls);
};

/** An engine whose runtime holds a fake child with a latency, confirmed as a load would. */
class TrackEngineWithChild : public TrackEngineLifecycle
{
protected:
    TrackEngineWithChild()
    {
        formatManager.addFormat (format);   // takes ownership
        test::FakePluginSpec spec;
        // Any latency other than 0 will do: a new engine has reported 0, so 10 counts as a change.
        spec.latencySamples = 10;
        format->registerPlugin ("fake:latency", spec);
    }

    // Returns an empty description when the format does not know the identifier; create() then
    // records the failure.
    juce::PluginDescription describe()
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, "fake:latency");
        if (const auto* first = found.getFirst(); first != nullptr)
            return *first;

        return {};
    }

    // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. On
    // failure the caller gets null and the error text is in the test's output.
    std::unique_ptr<juce::AudioPluginInstance> create()
    {
        juce::String error;
        auto instance = formatManager.createPluginInstance (describe(), lifecycleSampleRateHz, lifecycleBlockSamples, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    /** Prepared, the child installed and confirmed; returns the render instance. */
    juce::AudioPluginInstance* installChild()
    {
        engine->prepare (lifecycleSampleRateHz, lifecycleBlockSamples, 2);
        auto render = create();
        // Taken before the move below empties the unique_ptr. The pointer does not own the
        // instance, so use it only while this child stays installed.
        auto* child = render.get();
        auto& runtime = engine->getHostedRuntime();
        EXPECT_TRUE (runtime.installChildPairForTesting (std::move (render), create(), describe()).succeeded);
        // An install alone does not run the engine's render-prepared callback, so the helper
        // confirms by hand. The token is read after the install so that it names the current
        // preparation.
        runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
        return child;
    }

    // Members of a derived class are destroyed before those of its base. Without the explicit
    // reset, formatManager would delete the format while the engine in the base still held
    // children made by it.
    ~TrackEngineWithChild() override
    {
        engine.reset();   // before the format its children came from
    }

    // A plain pointer for registering and finding plugins; the manager deletes the format, so
    // nothing here may.
    test::FakePluginFormat* format = new test::FakePluginFormat();
    juce::AudioPluginFormatManager formatManager;
};

//==============================================================================
TEST_F (TrackEngineLifecycle, ANewEngineIsAForwardInstrumentTrackAt44100HzWithItsSeedAndNothingPlaying)
{
    EXPECT_FALSE (engine->isSampleTrack());
    EXPECT_EQ (engine->getPlaybackMode(), PlaybackMode::forward);
    EXPECT_EQ (engine->getNotePlaybackMode(), NotePlaybackMode::retrig);
    EXPECT_EQ (engine->getStepSpeed(), 18);
    EXPECT_EQ (engine->getPatternLength(), 32);
    EXPECT_EQ (engine->getOrderSeed(), testSeed);
    EXPECT_EQ (engine->getSampleRate(), 44100.0);
    EXPECT_EQ (engine->getPlayheadStepIndex(), -1);
    EXPECT_EQ (engine->getPlayheadResetCount(), 0);
    EXPECT_FALSE (engine->isTransportPlaying());
    EXPECT_TRUE (engine->getEnabledSteps().isEmpty());
    EXPECT_EQ (Access::reportedLatencySamples (*engine), 0);
    EXPECT_FALSE (midiBuffersHoldABlockInPlace (*engine)) << "reserved only by prepare";

    // All four ring slots hold the model's snapshot; slot 0 is current.
    const auto slot = engine->acquireStepSettingsPlaybackSnapshot();
    EXPECT_EQ (slot, 0);
    // Gives back the same slot that was acquired, so the snapshot is no longer held when the
    // pending state is read.
    engine->releaseStepSettingsPlaybackSnapshot (slot);
    EXPECT_FALSE (engine->isStepSettingsPublicationPending());

    const RuntimeCallbacks installed (engine->getHostedRuntime());
    // An empty std::function reads as false, so a single callback left uninstalled fails the
    // check.
    EXPECT_TRUE (installed.authoringChange && installed.persistentStateChanged && installed.stateChangeGesture
                 && installed.editorMountCancellationComplete && installed.renderPrepared);
}

TEST_F (TrackEngineLifecycle, PrepareTakesAPositiveFiniteRateAndFallsBackTo44100Otherwise)
{
    struct Case
    {
        const char* title;
        double requestedHz;
        double expectedHz;
    };

    const Case cases[] {
        { "a host rate", 48000.0, 48000.0 },
        { "zero", 0.0, 44100.0 },
        { "NaN", std::numeric_limits<double>::quiet_NaN(), 44100.0 },
        { "negative", -96000.0, 44100.0 },
        { "infinite", std::numeric_limits<double>::infinity(), 44100.0 },
    };

    for (const auto& c : cases)
    {
        // A fresh engine for each row, so that no row can pass on the rate left by the one before.
        auto prepared = makeLifecycleEngine (calls);
        prepared->prepare (c.requestedHz, 512, 2);
        EXPECT_EQ (prepared->getSampleRate(), c.expectedHz) << c.title;
        EXPECT_TRUE (prepared->getHostedRuntime().isPrepared()) << c.title << ": the runtime applies its own fallback";
    }
}

// The count is cumulative: prepare, reset, release and the second prepare take it from 0 to 1, 2,
// 3 and 4. A step added in between shifts every later number.
TEST_F (TrackEngineLifecycle, PrepareReleaseAndResetEachCountAPlayheadResetAndKeepTheRateAndMidiReservation)
{
    engine->prepare (lifecycleSampleRateHz, lifecycleBlockSamples, 2);
    EXPECT_EQ (engine->getPlayheadResetCount(), 1);
    EXPECT_EQ (engine->getPlayheadStepIndex(), -1);
    EXPECT_TRUE (midiBuffersHoldABlockInPlace (*engine));

    engine->reset();
    EXPECT_EQ (engine->getPlayheadResetCount(), 2);
    EXPECT_EQ (engine->getSampleRate(), lifecycleSampleRateHz);
    // The reset came between the two checks, so this shows that it did not give up the storage
    // that prepare reserved.
    EXPECT_TRUE (midiBuffersHoldABlockInPlace (*engine));

    engine->release();
    EXPECT_EQ (engine->getPlayheadResetCount(), 3);
    EXPECT_EQ (engine->getPlayheadStepIndex(), -1);
    EXPECT_FALSE (engine->isTransportPlaying());
    // Release, unlike reset, also unprepares the runtime, which is why the engine is prepared
    // again below.
    EXPECT_FALSE (engine->getHostedRuntime().isPrepared());

    engine->prepare (lifecycleSampleRateHz, lifecycleBlockSamples, 2);
    EXPECT_EQ (engine->getPlayheadResetCount(), 4);
    EXPECT_TRUE (engine->getHostedRuntime().isPrepared());
    EXPECT_EQ (calls->topologyChanges, 0) << "preparation stores the latency without notifying";
}

// Two rules apply. An unknown mode or speed falls back to its default, while a pattern length is
// pulled to the nearest limit. In the first row, mode 7 reads as forward, speed 30 as 18 and
// length 0 as 1; in the second, length 300 reads as 256 and speed 24 is still valid.
TEST_F (TrackEngineLifecycle, StoredValuesOutsideTheirRangesReadAsTheirDefaultsOrLimits)
{
    struct Case
    {
        // Unsigned and narrow like the stored values, so 255 and 65535 in the last row are the
        // largest that fit.
        std::uint8_t playbackMode, notePlaybackMode, stepSpeed;
        std::uint16_t patternLength;
        PlaybackMode expectedPlaybackMode;
        NotePlaybackMode expectedNoteModeOnInstrument;
        int expectedStepSpeed, expectedPatternLength;
    };

    const Case cases[] {
        { 7, 2, 30, 0, PlaybackMode::forward, NotePlaybackMode::slide, 18, 1 },
        { 3, 1, 24, 300, PlaybackMode::randomFixed, NotePlaybackMode::tie, 24, 256 },
        { 4, 3, 25, 1, PlaybackMode::forward, NotePlaybackMode::retrig, 18, 1 },
        { 1, 255, 0, 256, PlaybackMode::backward, NotePlaybackMode::retrig, 0, 256 },
        { 255, 0, 255, 65535, PlaybackMode::forward, NotePlaybackMode::retrig, 18, 256 },
    };

    // One engine serves all rows, because each row overwrites all four stored values.
    auto sampleEngine = makeLifecycleEngine (calls);
    sampleEngine->initialiseSampleTrack();

    for (const auto& c : cases)
    {
        const auto title = "stored " + std::to_string (c.playbackMode) + "/" + std::to_string (c.notePlaybackMode) + "/"
                         + std::to_string (c.stepSpeed) + "/" + std::to_string (c.patternLength);

        Access::storeRawTrackValues (*engine, c.playbackMode, c.notePlaybackMode, c.stepSpeed, c.patternLength);
        EXPECT_EQ (engine->getPlaybackMode(), c.expectedPlaybackMode) << title;
        EXPECT_EQ (engine->getNotePlaybackMode(), c.expectedNoteModeOnInstrument) << title;
        EXPECT_EQ (engine->getStepSpeed(), c.expectedStepSpeed) << title;
        EXPECT_EQ (engine->getPatternLength(), c.expectedPatternLength) << title;

        // A sample voice cannot glide: slide reads as retrig on a sample track.
        Access::storeRawTrackValues (*sampleEngine, c.playbackMode, c.notePlaybackMode, c.stepSpeed, c.patternLength);
        // Only slide differs between the two track kinds: the first row's slide becomes retrig
        // here, while the second row's tie stays tie.
        const auto expectedOnSample = c.expectedNoteModeOnInstrument == NotePlaybackMode::slide ? NotePlaybackMode::retrig
                                                                                                : c.expectedNoteModeOnInstrument;
        EXPECT_EQ (sampleEngine->getNotePlaybackMode(), expectedOnSample) << title;
    }
}

//==============================================================================
TEST_F (TrackEngineLifecycle, WithoutAChildNoNotificationButTheExplicitOneCallsTheTopologyCallback)
{
    // Without a child the latency stays at the 0 already reported, so neither call finds a
    // difference.
    engine->notifyTopologyIfLatencyChanged();
    engine->notifyTopologyIfLatencyChanged();
    engine->servicePendingHostedLatency();
    EXPECT_EQ (calls->topologyChanges, 0);

    engine->notifyTopologyChanged();
    EXPECT_EQ (calls->topologyChanges, 1);

    // An engine created without processor callbacks skips them.
    TrackEngine bare ({}, testSeed, {}, {});
    // Calling an empty std::function throws std::bad_function_call, so these three calls pass
    // simply by returning.
    bare.notifyTopologyChanged();
    bare.notifyTopologyIfLatencyChanged();
    bare.handleHostedPersistentStateChanged (true, -1, false);
}

TEST_F (TrackEngineWithChild, AChangedChildLatencyIsReportedOnceAndOnlyWhenTheRuntimeHasOnePending)
{
    auto* child = installChild();
    ASSERT_NE (child, nullptr);
    ASSERT_EQ (engine->getHostedRuntime().getLatencySamples(), 10);

    engine->notifyTopologyIfLatencyChanged();
    engine->notifyTopologyIfLatencyChanged();
    EXPECT_EQ (calls->topologyChanges, 1) << "0 -> 10 once; unchanged the second time";
    EXPECT_EQ (Access::reportedLatencySamples (*engine), 10);

    // Uses up any change left over from the install, so that the service call below really starts
    // with nothing pending.
    while (engine->getHostedRuntime().servicePendingRenderLatencyChange()) {}
    engine->servicePendingHostedLatency();
    EXPECT_EQ (calls->topologyChanges, 1) << "nothing pending";

    // 30 differs from the reported 10, so the next service call finds a pending change and
    // notifies once; the one after it finds none.
    child->setLatencySamples (30);
    engine->servicePendingHostedLatency();
    EXPECT_EQ (calls->topologyChanges, 2);
    EXPECT_EQ (Access::reportedLatencySamples (*engine), 30);

    engine->servicePendingHostedLatency();
    EXPECT_EQ (calls->topologyChanges, 2);

    engine->notifyTopologyChanged();
    EXPECT_EQ (calls->topologyChanges, 3) << "the explicit notification always calls";
}

TEST_F (TrackEngineWithChild, AReprepareIsConfirmedThroughTheEnginesRenderPreparedCallback)
{
    installChild();
    auto& runtime = engine->getHostedRuntime();
    // Ready here only through the helper's own confirmation, so this is the starting point and not
    // yet proof of the engine's callback.
    ASSERT_TRUE (runtime.isRenderReady());
    EXPECT_FALSE (Access::hasSavedChildSnapshot (*engine)) << "an install tells the owner nothing";

    // On the message thread the runtime finalises at once and tells the engine, which confirms:
    // without that confirmation the child would stay silent.
    engine->prepare (lifecycleSampleRateHz * 2, lifecycleBlockSamples, 2);
    EXPECT_TRUE (runtime.isRenderReady());
    // The snapshot was absent before the second prepare, so its presence shows that the engine's
    // own callback ran.
    EXPECT_TRUE (Access::hasSavedChildSnapshot (*engine));
}

//==============================================================================
TEST_F (TrackEngineLifecycle, RuntimeCallbacksReachTheProcessorCallbacksWithTheirArguments)
{
    const RuntimeCallbacks runtime (engine->getHostedRuntime());

    // The middle argument stops at the engine: 5 here and -1 below both reach the processor as
    // just the flag and a cutoff of 0.
    runtime.persistentStateChanged (true, 5, false);
    runtime.persistentStateChanged (false, -1, false);
    runtime.stateChangeGesture (true, true);
    runtime.stateChangeGesture (false, false);

    const std::vector<std::pair<bool, std::uint64_t>> expectedChanges { { true, 0 }, { false, 0 } };
    const std::vector<std::pair<bool, bool>> expectedGestures { { true, true }, { false, false } };
    EXPECT_EQ (calls->persistentChanges, expectedChanges);
    EXPECT_EQ (calls->gestures, expectedGestures);
    EXPECT_EQ (Access::opaqueChangeCounter (*engine), 0u) << "a realtime change needs no opaque sync";

    // The mount cancellation rewrites the edit-target preview as the sequence counter's writer.
    runtime.editorMountCancellationComplete();
    EXPECT_EQ (Access::sequenceCounter (*engine), 2u);
    runtime.authoringChange();
}

TEST_F (TrackEngineLifecycle, TwoQuickOpaqueChangesScheduleOneTimerThatOnlyTheirDueTimeAndCountMove)
{
    test::ManualScheduler clock;
    // Must come before the first opaque change, or that change's timer would go to the real
    // message loop and the manual clock could not drive it.
    Access::setTimingScheduler (*engine, clock);
    const RuntimeCallbacks runtime (engine->getHostedRuntime());
    // A weak pointer, so watching the gate adds nothing to its use count.
    const auto gate = Access::gate (*engine);
    // Already includes the engine and the callback copies above; only the timer can raise it from
    // here.
    const auto holdersWithoutTimer = gate.use_count();
    // An arbitrary value that shows below that an opaque change is stamped with the load
    // generation current when it arrives.
    Access::setLoadGeneration (*engine, 7);

    runtime.persistentStateChanged (false, -1, true);
    EXPECT_EQ (Access::opaqueChangeCounter (*engine), 1u);
    EXPECT_TRUE (Access::isOpaqueSyncScheduled (*engine));
    // The first flag was false, meaning a gesture is open, so the change is not marked as pending
    // without one. The second change passes true and sets the mark.
    EXPECT_FALSE (Access::isOpaqueChangePendingWithoutGesture (*engine));
    EXPECT_EQ (Access::pendingChangeGeneration (*engine), 7u);
    EXPECT_EQ (Access::opaqueSyncDueMilliseconds (*engine), clock.getMillisecondCounter() + 200);
    EXPECT_EQ (gate.use_count(), holdersWithoutTimer + 1) << "the timer holds the gate";

    clock.advance (50);
    // Counted from the first change, this one comes at 50 ms and moves the due time from 200 to
    // 250 ms. The timer already running is kept.
    runtime.persistentStateChanged (true, -1, true);
    EXPECT_EQ (Access::opaqueChangeCounter (*engine), 2u);
    EXPECT_TRUE (Access::isOpaqueChangePendingWithoutGesture (*engine));
    EXPECT_EQ (Access::opaqueSyncDueMilliseconds (*engine), clock.getMillisecondCounter() + 200);
    EXPECT_EQ (clock.pendingCount(), 1u) << "still one timer";
    EXPECT_TRUE (calls->persistentChanges.empty()) << "opaque changes reach the processor only after the sync";

    // The first timer finds the due time moved and waits for it; with no child to copy from,
    // the sync then keeps trying every 25 ms, always with one timer.
    clock.advance (150);
    // At 200 ms the first timer fires, sees that 250 is now due and schedules the remaining 50 ms.
    // The next steps reach 250 ms, where the sync is tried, and 275 ms, its first retry.
    EXPECT_EQ (clock.pendingCount(), 1u);
    clock.advance (50);
    EXPECT_EQ (clock.pendingCount(), 1u);
    clock.advance (25);
    EXPECT_EQ (clock.pendingCount(), 1u);
    EXPECT_TRUE (calls->persistentChanges.empty());

    engine.reset();
    // Counted after the engine has dropped its own share, so the difference below is the timer's
    // alone.
    const auto holdersWithTimer = gate.use_count();
    // Reaches 300 ms, when the retry scheduled at 275 ms is due.
    clock.advance (25);
    EXPECT_EQ (clock.pendingCount(), 0u) << "a timer of a destroyed engine schedules nothing";
    EXPECT_EQ (gate.use_count(), holdersWithTimer - 1) << "and lets go of the gate";
}

TEST_F (TrackEngineLifecycle, AnOpaqueChangeDuringAChildOperationIsIgnored)
{
    const RuntimeCallbacks runtime (engine->getHostedRuntime());
    Access::setChildOperation (*engine, true);

    // Outside a child operation the same call would count, schedule a timer and set the mark; here
    // all three must stay untouched.
    runtime.persistentStateChanged (true, -1, true);
    EXPECT_EQ (Access::opaqueChangeCounter (*engine), 0u);
    EXPECT_FALSE (Access::isOpaqueSyncScheduled (*engine));
    EXPECT_FALSE (Access::isOpaqueChangePendingWithoutGesture (*engine));

    Access::setChildOperation (*engine, false);
    runtime.persistentStateChanged (false, -1, false);
    EXPECT_EQ (calls->persistentChanges.size(), 1u) << "a realtime change is forwarded regardless";
}

TEST_F (TrackEngineLifecycle, AnImmediateSyncRequestWaitsAtLeastOneMillisecond)
{
    engine->schedulePendingOpaqueStateSync (0);
    // Still scheduled right after the call, so a delay of 0 does not run the sync inside the
    // caller.
    EXPECT_TRUE (Access::isOpaqueSyncScheduled (*engine));
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return ! Access::isOpaqueSyncScheduled (*engine); }));
}

//==============================================================================
TEST_F (TrackEngineLifecycle, RuntimeCallbacksArrivingAfterDestructionBeganDoNothing)
{
    // Copied before the reset, because the runtime and its callbacks go with the engine.
    const RuntimeCallbacks runtime (engine->getHostedRuntime());
    const auto gate = Access::gate (*engine);

    engine.reset();
    // If the gate had expired, the calls below would not show that a gate still alive but without
    // its engine is handled.
    ASSERT_FALSE (gate.expired()) << "the callback copies keep the gate alive";

    runtime.authoringChange();
    runtime.persistentStateChanged (true, -1, false);
    runtime.persistentStateChanged (true, -1, true);
    runtime.stateChangeGesture (true, true);
    runtime.editorMountCancellationComplete();
    // The token and the empty snapshot are placeholders; the callback must give up before either
    // matters.
    runtime.renderPrepared ({ 1, 1 }, {});

    EXPECT_EQ (calls->topologyChanges, 0);
    EXPECT_TRUE (calls->persistentChanges.empty());
    EXPECT_TRUE (calls->gestures.empty());
}

TEST_F (TrackEngineLifecycle, ASyncTimerThatFiresAfterDestructionDoesNothing)
{
    const auto gate = Access::gate (*engine);
    // The temporary copies die at the end of this statement and drop their shares of the gate.
    // After the reset, only the pending timer can keep it alive, which the next checks rely on.
    RuntimeCallbacks (engine->getHostedRuntime()).persistentStateChanged (true, -1, true);
    ASSERT_TRUE (Access::isOpaqueSyncScheduled (*engine));

    engine.reset();
    ASSERT_FALSE (gate.expired()) << "the pending timer holds the gate";

    // The timer fires about 200 ms later, finds the gate empty and lets go of it.
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return gate.expired(); }));
    EXPECT_TRUE (calls->persistentChanges.empty());
}
} // namespace
} // namespace quenova
