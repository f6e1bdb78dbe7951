/*
 * Drives a track engine with a fake hosted child and checks how the child's parameter edits and
 * state changes reach the engine's locks, baselines and saved child snapshot. Edits made through
 * the runtime are captured only when hosted parameter changes are flushed: they become a lock on
 * the edited step, or move the baseline when no step is edited. Changes of the child's whole state
 * go through a separate sync, which waits for 200 ms of quiet and then copies the authoring
 * instance's state to the render instance. A sequence counter, odd while the child's state is
 * being rewritten, keeps these paths apart, and message-thread work that meets an odd counter
 * finishes later instead of waiting.
 */
#include "engine/TrackEngine.h"

#include "engine/TrackEngineTestAccess.h"
#include "support/FakePluginFormat.h"
#include "support/ManualScheduler.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace quenova
{
namespace
{
using Access = TrackEngineTestAccess;

// These follow the order in which the rig registers its parameters. Reordering the list in the
// constructor without changing them would make the tests write to one parameter and check another.
constexpr int gainIndex = 0, toneIndex = 1;

/** An instrument track hosting a fake child with two parameters ("gain" 0.5, "tone" 0.25), a
    clock the test moves for the opaque-state sync, and a record of what the processor heard.
*/
class CaptureRig
{
public:
    // The raw pointer to the format is taken before ownership moves to the runtime, because
    // description() still has to query it afterwards. The engine must exist before the format can
    // be handed over, and is prepared last.
    CaptureRig()
    {
        auto format = std::make_unique<test::FakePluginFormat>();
        fakeFormat = format.get();
        test::FakePluginSpec spec;
        spec.parameters = { { "gain", "Gain", 0.5f }, { "tone", "Tone", 0.25f } };
        counters = fakeFormat->registerPlugin ("fake:capture", spec);

        engine = std::make_unique<TrackEngine> (nullptr, 1, [this] (bool noGestureOpen, std::uint64_t change)
                                                { persistentChanges.emplace_back (noGestureOpen, change); },
                                                nullptr);
        runtime().addPluginFormatForTesting (std::move (format));
        engine->prepare (48000.0, 512, 2);
    }

    HostedPluginRuntime& runtime() { return engine->getHostedRuntime(); }

    // If the format finds nothing, an empty description comes back and the load made with it is
    // left to report the failure.
    juce::PluginDescription description() const
    {
        juce::OwnedArray<juce::PluginDescription> found;
        fakeFormat->findAllTypesForFile (found, "fake:capture");
        juce::PluginDescription description;

        if (const auto* first = found.getFirst(); first != nullptr)
            description = *first;

        return description;
    }

    /** Loads the child as a user's load ends (without the quarantine markers of a file load). */
    void loadChild()
    {
        // Set by hand because a synchronous load does not go through the engine's own load path.
        // applyLoadResult is what ends the operation, and the assertion after it makes sure that
        // tests start with the flag down. Reports caused by the load are then dropped, so that
        // persistentChanges counts only what the test itself provokes.
        Access::setChildOperation (*engine, true);
        const auto result = runtime().loadSynchronously (description(), {});
        ASSERT_TRUE (result.succeeded) << result.message;
        engine->applyLoadResult (result, false);
        ASSERT_FALSE (Access::isChildOperationRunning (*engine));
        persistentChanges.clear();
    }

    /** The opaque-state sync's clock is the test's from here on. */
    void useManualClock() { Access::setTimingScheduler (*engine, clock); }

    /** The child reports a change of its whole state, after `gain` moved in the authoring
        instance only (the runtime's own write, which captures nothing).
    */
    void changeChildState (float gain)
    {
        // Writing to the authoring instance alone makes the two instances differ, so the sync has
        // something real to copy. The report that follows is what starts the settle time; the
        // write by itself starts nothing.
        ASSERT_TRUE (runtime().applyParameterValues ({ { gainIndex, gain } }, false));
        engine->handleHostedPersistentStateChanged (true, -1, true);
    }

    // Normalized values lie between 0 and 1, so -1 for an unknown id cannot match an expected
    // value by accident.
    float childValue (const juce::String& id) { return runtime().getParameterNormalized (id).value_or (-1.0f); }

    test::ManualScheduler clock;
    test::FakePluginFormat* fakeFormat = nullptr;
    std::shared_ptr<test::FakePluginCounters> counters;
    std::vector<std::pair<bool, std::uint64_t>> persistentChanges;
    // Declared last and therefore destroyed first: the engine's callback writes to
    // persistentChanges and its sync may use the clock, so both have to outlive it.
    std::unique_ptr<TrackEngine> engine;
};

//==============================================================================
// Capture

TEST (TrackEngineHostedCapture, AnEditOnTheEditedStepBecomesItsLockAndGoesWhenItReturnsToTheBaseline)
{
    CaptureRig rig;
    rig.loadChild();
    rig.engine->setParameterEditTarget (4);
    ASSERT_EQ (rig.runtime().getParameterEditTarget(), 4);

    // The edit only reaches the runtime here; the lock appears with the flush on the next line.
    // With step 4 as the target, 0.8 becomes that step's lock while the baseline stays at 0.5.
    ASSERT_TRUE (rig.runtime().setParameterNormalized ("gain", 0.8f));
    EXPECT_TRUE (rig.engine->flushHostedParameterChanges());
    EXPECT_EQ (Access::lockValue (*rig.engine, 4, gainIndex), 0.8f);
    EXPECT_TRUE (Access::publishedLockedSteps (*rig.engine).test (4)) << "the audio thread plays it";
    EXPECT_EQ (Access::baseline (*rig.engine, "gain"), 0.5f);

    // 0.5 equals the baseline, so keeping a lock would store a difference that does not exist. The
    // flush removes it from the model and from the published mask.
    ASSERT_TRUE (rig.runtime().setParameterNormalized ("gain", 0.5f));
    rig.engine->flushHostedParameterChanges();
    EXPECT_FALSE (Access::hasLocks (*rig.engine, 4));
    EXPECT_FALSE (Access::publishedLockedSteps (*rig.engine).test (4));
}

TEST (TrackEngineHostedCapture, WithoutAnEditedStepAnEditMovesTheBaseline)
{
    CaptureRig rig;
    rig.loadChild();

    ASSERT_TRUE (rig.runtime().setParameterNormalized ("tone", 0.6f));
    rig.engine->flushHostedParameterChanges();
    EXPECT_EQ (Access::baseline (*rig.engine, "tone"), 0.6f);
    EXPECT_TRUE (Access::stepsWithLocks (*rig.engine).isEmpty());
}

TEST (TrackEngineHostedCapture, EditsMadeWhileCaptureIsSuspendedAreTakenByTheFirstFlushAfterIt)
{
    CaptureRig rig;
    rig.loadChild();
    rig.engine->setParameterEditTarget (4);

    // Suspension delays a capture without discarding it. The second flush follows no new edit, so
    // the lock it creates can only come from the 0.8 written while the flag was up.
    Access::captureSuspendedFlag (*rig.engine).store (1);
    ASSERT_TRUE (rig.runtime().setParameterNormalized ("gain", 0.8f));
    rig.engine->flushHostedParameterChanges();
    EXPECT_FALSE (Access::hasLocks (*rig.engine, 4));

    Access::captureSuspendedFlag (*rig.engine).store (0);
    rig.engine->flushHostedParameterChanges();
    EXPECT_EQ (Access::lockValue (*rig.engine, 4, gainIndex), 0.8f);
}

TEST (TrackEngineHostedCapture, ACaptureThatFindsNoFreeSlotReachesTheAudioThreadWithTheNextFlush)
{
    CaptureRig rig;
    rig.loadChild();
    rig.engine->setParameterEditTarget (4);

    // Two readers pin both slots that are not current: nothing can be prepared.
    const auto first = Access::acquireParameterLocks (*rig.engine);
    // Publishing between the two acquires moves the current slot on, so the second reader pins a
    // different one. After the second publication the third slot is current and the other two are
    // pinned, which leaves the writer none of the three.
    Access::publishParameterLocks (*rig.engine);
    const auto second = Access::acquireParameterLocks (*rig.engine);
    Access::publishParameterLocks (*rig.engine);

    ASSERT_TRUE (rig.runtime().setParameterNormalized ("gain", 0.8f));
    rig.engine->flushHostedParameterChanges();
    // The model takes the lock at once even though the audio thread cannot see it yet. The pending
    // flag records that difference, and the later flush publishes because of it, without a new
    // edit.
    EXPECT_TRUE (Access::hasLocks (*rig.engine, 4));
    EXPECT_TRUE (rig.engine->isParameterLockPublicationPending());
    EXPECT_FALSE (Access::publishedLockedSteps (*rig.engine).test (4));

    Access::releaseParameterLocks (*rig.engine, first);
    Access::releaseParameterLocks (*rig.engine, second);
    rig.engine->flushHostedParameterChanges();
    EXPECT_FALSE (rig.engine->isParameterLockPublicationPending());
    EXPECT_TRUE (Access::publishedLockedSteps (*rig.engine).test (4));
}

//==============================================================================
// Edit target

TEST (TrackEngineHostedCapture, LeavingTheBaselineWhileStoppedRebindsTheChildThenShowsTheStepsLocks)
{
    // The two passes differ only in the transport. Stopped, moving to step 2 first takes the
    // child's gain of 0.7 as the baseline; playing, the baseline stays at 0.5, since what the
    // child shows then need not be its resting value. The step's lock is shown in both.
    for (const auto playing : { false, true })
    {
        SCOPED_TRACE (playing ? "playing" : "stopped");
        CaptureRig rig;
        rig.loadChild();
        ASSERT_TRUE (Access::captureLock (*rig.engine, "tone", toneIndex, 2, 0.9f));
        // The child's gain moves without a capture: only a rebind makes it the baseline.
        ASSERT_TRUE (rig.runtime().applyParameterValues ({ { gainIndex, 0.7f } }, true));
        Access::setTransportPlaying (*rig.engine, playing);

        rig.engine->setParameterEditTarget (2);
        EXPECT_EQ (rig.runtime().getParameterEditTarget(), 2);
        EXPECT_FLOAT_EQ (rig.childValue ("tone"), 0.9f);
        EXPECT_EQ (Access::baseline (*rig.engine, "gain"), playing ? 0.5f : 0.7f);
    }
}

TEST (TrackEngineHostedCapture, LeavingAStepGivesTheChildItsSavedStateBackAndShowsTheBaselines)
{
    CaptureRig rig;
    rig.loadChild();
    ASSERT_TRUE (Access::captureLock (*rig.engine, "tone", toneIndex, 2, 0.9f));
    rig.engine->setParameterEditTarget (2);
    ASSERT_FLOAT_EQ (rig.childValue ("tone"), 0.9f);

    // Something the step's values do not cover, changed in the authoring instance only.
    ASSERT_TRUE (rig.runtime().applyParameterValues ({ { gainIndex, 0.3f } }, false));
    // Counted just before the step is left, so that a later increase can only come from leaving
    // it. Parameter writes alone would not raise this counter.
    const auto stateWrites = rig.counters->setStateCalls.load();

    // -1 means no edited step. The two values show the two parts of the return: gain goes from 0.3
    // to 0.5 through the restored state, and tone goes from the locked 0.9 to its baseline of
    // 0.25.
    rig.engine->setParameterEditTarget (-1);
    EXPECT_EQ (rig.runtime().getParameterEditTarget(), -1);
    EXPECT_GT (rig.counters->setStateCalls.load(), stateWrites);
    EXPECT_FLOAT_EQ (rig.childValue ("gain"), 0.5f) << "the saved state";
    EXPECT_FLOAT_EQ (rig.childValue ("tone"), 0.25f) << "the baseline";
}

TEST (TrackEngineHostedCapture, AMoveBetweenStepsShowsTheNewStepOverTheSavedState)
{
    CaptureRig rig;
    rig.loadChild();
    ASSERT_TRUE (Access::captureLock (*rig.engine, "tone", toneIndex, 2, 0.9f));
    ASSERT_TRUE (Access::captureLock (*rig.engine, "gain", gainIndex, 5, 0.1f));
    rig.engine->setParameterEditTarget (2);

    // Step 5 locks gain but not tone, so tone must fall back to 0.25. If the new step's locks were
    // simply laid over what step 2 had shown, tone would stay at 0.9.
    rig.engine->setParameterEditTarget (5);
    EXPECT_EQ (rig.runtime().getParameterEditTarget(), 5);
    EXPECT_FLOAT_EQ (rig.childValue ("gain"), 0.1f);
    EXPECT_FLOAT_EQ (rig.childValue ("tone"), 0.25f);
}

//==============================================================================
// Never waiting on the message thread

/** Holds the sequence counter odd on a thread of its own, as a host-thread restore does, until
    the test lets it go on; then, like JUCE's hosted VST3, it takes the message manager lock
    before it ends. A message-thread writer that waited for the counter would never let the
    test get that far: the holder then gives up after 5 s and says so.
*/
class RestoreLikeHolder
{
public:
    // Returns only once the counter is odd. Without that wait the test could act before the holder
    // has begun, and would then pass without having met a rewrite in progress.
    explicit RestoreLikeHolder (TrackEngine& engineToHold) : engine (engineToHold)
    {
        std::promise<void> holding;
        auto held = holding.get_future();

        thread = std::thread ([this, &holding]
        {
            Access::beginChildStateRewrite (engine);
            holding.set_value();

            if (goOn.get_future().wait_for (std::chrono::seconds (5)) == std::future_status::ready)
            {
                // Granted only when the message thread gets round to its messages, so the test has
                // to pump after letting go. It is taken while the counter is still odd: a message
                // thread waiting for the counter and a holder waiting for the message thread would
                // block each other.
                const juce::MessageManagerLock messageThreadLock;
            }
            else
            {
                gaveUp = true;
            }

            Access::endChildStateRewrite (engine);
        });

        held.wait();
    }

    ~RestoreLikeHolder()
    {
        letGo();
        thread.join();
    }

    void letGo()
    {
        // A promise can be fulfilled once, and a second set_value throws. The flag lets the
        // destructor call this again after the test has already done so, and still frees the
        // thread when a test leaves early.
        if (! released)
            goOn.set_value();

        released = true;
    }

    std::atomic<bool> gaveUp { false };

private:
    TrackEngine& engine;
    std::promise<void> goOn;
    bool released = false;
    std::thread thread;
};

TEST (TrackEngineHostedCapture, MessageThreadWritersNeverWaitForARestoreHoldingTheChildStateAndFinishAfterIt)
{
    // act starts the work while the counter is held, and done tells whether it has finished. done
    // also has to be called once before act, because one case uses that first call to remember its
    // starting point.
    struct Case
    {
        const char* name;
        std::function<void (CaptureRig&)> act;
        std::function<bool (CaptureRig&)> done;
    };

    // Odd means a rewrite is in progress and even means none is, so the lowest bit is enough to
    // tell them apart.
    const auto counterEven = [] (CaptureRig& rig) { return (Access::sequenceCounter (*rig.engine) & 1u) == 0; };

    const Case cases[] = {
        { "the edit-target move",
          [] (CaptureRig& rig) { rig.engine->setParameterEditTarget (3); },
          [] (CaptureRig& rig) { return rig.runtime().getParameterEditTarget() == 3; } },
        { "a clear",
          [] (CaptureRig& rig) { rig.engine->clearHostedPlugin(); },
          [] (CaptureRig& rig) { return ! Access::isChildOperationRunning (*rig.engine)
                                        && ! Access::hasSavedChildSnapshot (*rig.engine); } },
        { "the end of an editor mount's cancellation",
          [] (CaptureRig& rig) { rig.runtime().onEditorMountCancellationComplete(); },
          [revision = std::uint64_t { 0 }] (CaptureRig& rig) mutable
          {
              // The child shows the baselines again: written around a revision move of 2.
              if (revision == 0)
                  revision = rig.engine->getRenderBaselineRevision();

              // The first call stores the current revision, say 4, and returns false because 4 is
              // less than 6. It turns true only when the child has been written again and the
              // revision has reached 6.
              return rig.engine->getRenderBaselineRevision() >= revision + 2;
          } },
        { "a load's result",
          [] (CaptureRig& rig)
          {
              Access::setChildOperation (*rig.engine, true);
              rig.runtime().loadAsync (rig.description(), {}, [&rig] (HostedPluginRuntime::LoadResult result)
                                       { rig.engine->applyLoadResult (result, false); }, false);
              // Pumping is what lets the load and its callback run. The child can be present
              // before the engine has been given the result, so another 20 ms of messages let the
              // callback meet the held counter.
              ASSERT_TRUE (test::pumpMessagesUntil ([&rig] { return rig.runtime().hasPlugin(); }));
              test::pumpMessagesFor (20);
          },
          [] (CaptureRig& rig) { return ! Access::isChildOperationRunning (*rig.engine)
                                        && rig.engine->getStatusText() == "Loaded Fake Instrument"; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        CaptureRig rig;

        // The load case has to start from an empty track, as it brings in the child itself. The
        // others need a loaded child, and the lock gives step 3 a value that differs from the
        // baseline.
        if (juce::String (c.name) != "a load's result")
        {
            rig.loadChild();
            ASSERT_TRUE (Access::captureLock (*rig.engine, "gain", gainIndex, 3, 0.9f));
        }

        // The same copy is used for all calls of a pass, because the revision remembered by the
        // mount case lives inside the function object.
        const auto done = c.done;
        auto started = std::make_unique<RestoreLikeHolder> (*rig.engine);
        done (rig);   // notes where it started, for the cases that count

        c.act (rig);
        // Reaching this line with the counter still odd proves that act returned without waiting.
        // The next check makes sure it did not go ahead with the rewrite either, but left it for
        // later.
        EXPECT_FALSE (counterEven (rig)) << "the holder still holds the counter";
        EXPECT_FALSE (done (rig)) << "nothing was rewritten under the holder";

        started->letGo();
        // Pumping both grants the holder its message lock and runs the postponed work. Waiting for
        // an even counter as well means the rewrite is complete, and that the holder is past its
        // lock before reset() joins its thread.
        EXPECT_TRUE (test::pumpMessagesUntil ([&] { return done (rig) && counterEven (rig); }));
        EXPECT_FALSE (started->gaveUp.load()) << "the message thread waited for the counter";
        started.reset();
    }
}

//==============================================================================
// Baselines before a save

TEST (TrackEngineHostedCapture, ASaveTakesTheChildsValuesAsBaselinesOnlyWhileNothingRewritesEditsOrPlaysIt)
{
    struct Case
    {
        const char* name;
        std::function<void (TrackEngine&)> hold;
        bool refreshed;
    };

    // Each entry after the first puts one obstacle in the way, so a refused refresh points to that
    // condition alone. The child's gain is 0.7 in all of them: it becomes the baseline only in the
    // first, and the others keep 0.5.
    const Case cases[] = {
        { "nothing in the way", [] (TrackEngine&) {}, true },
        { "the transport playing", [] (TrackEngine& e) { Access::setTransportPlaying (e, true); }, false },
        { "a step being edited", [] (TrackEngine& e) { Access::requestEditTarget (e, 2); }, false },
        { "a child operation", [] (TrackEngine& e) { Access::setChildOperation (e, true); }, false },
        { "the child's state being rewritten", [] (TrackEngine& e) { Access::beginChildStateRewrite (e); }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        CaptureRig rig;
        rig.loadChild();
        ASSERT_TRUE (rig.runtime().applyParameterValues ({ { gainIndex, 0.7f } }, true));
        c.hold (*rig.engine);

        EXPECT_EQ (Access::refreshBaselines (*rig.engine), c.refreshed);
        EXPECT_EQ (Access::baseline (*rig.engine, "gain"), c.refreshed ? 0.7f : 0.5f);
    }

    // A save refreshes them; a locked parameter writes its baseline.
    CaptureRig rig;
    rig.loadChild();
    ASSERT_TRUE (Access::captureLock (*rig.engine, "gain", gainIndex, 3, 0.9f));
    ASSERT_TRUE (rig.runtime().applyParameterValues ({ { gainIndex, 0.7f } }, true));
    juce::XmlElement element ("TRACK");
    rig.engine->appendStateToXml (element);
    const auto* gain = element.getChildByName ("PARAMETER_LOCKS")->getChildByAttribute ("id", "gain");
    ASSERT_NE (gain, nullptr);
    // 0.7 has no exact float form; the nearest float is about 0.699999988. Nine significant digits
    // are enough to read the same float back, which a shorter text would not guarantee in general.
    EXPECT_EQ (gain->getStringAttribute ("baseline"), "0.699999988");
}

//==============================================================================
// Opaque-state sync

TEST (TrackEngineHostedCapture, TwoChangesAHundredMillisecondsApartAreCopiedOnceTwoHundredAfterTheSecond)
{
    CaptureRig rig;
    rig.loadChild();
    rig.useManualClock();
    const auto [lineage, revision] = Access::childStateIdentity (*rig.engine);
    const auto stateWrites = rig.counters->setStateCalls.load();

    // The second change restarts the settle time. Changes at 0 and 100 ms make the copy due at
    // 300, so nothing may have happened at 299 and the last millisecond triggers it. Counting from
    // the first change would have copied at 200.
    rig.changeChildState (0.6f);
    rig.clock.advance (100);
    rig.changeChildState (0.7f);
    rig.clock.advance (199);
    EXPECT_EQ (Access::childStateIdentity (*rig.engine).second, revision);
    EXPECT_EQ (rig.counters->setStateCalls.load(), stateWrites);
    EXPECT_TRUE (rig.persistentChanges.empty());

    const auto renderRevision = rig.engine->getRenderBaselineRevision();
    rig.clock.advance (1);
    EXPECT_EQ (Access::childStateIdentity (*rig.engine), std::make_pair (lineage, revision + 1));
    EXPECT_EQ (rig.counters->setStateCalls.load(), stateWrites + 1) << "one copy into the render instance";
    EXPECT_EQ (rig.engine->getRenderBaselineRevision(), renderRevision + 2);
    EXPECT_EQ (Access::savedChildSnapshot (*rig.engine)->state, rig.runtime().getCurrentState());
    // Two changes lead to one report, which carries the number of the later one. The same number
    // is then recorded as synchronised, so change 1 needs no copy of its own.
    EXPECT_EQ (rig.persistentChanges, (std::vector<std::pair<bool, std::uint64_t>> { { true, 2 } }));
    EXPECT_EQ (Access::lastSynchronisedOpaqueChange (*rig.engine), 2u);
    EXPECT_TRUE (rig.runtime().isRenderReady()) << "the render instance is confirmed again";

    rig.clock.advance (1000);
    EXPECT_EQ (rig.counters->setStateCalls.load(), stateWrites + 1) << "nothing more to copy";
    EXPECT_EQ (rig.clock.pendingCount(), 0u);
}

TEST (TrackEngineHostedCapture, AChangeReportedBeforeTheChildWasReplacedOrClearedIsDroppedForGood)
{
    for (const auto cleared : { false, true })
    {
        SCOPED_TRACE (cleared ? "cleared" : "replaced");
        CaptureRig rig;
        rig.loadChild();
        rig.useManualClock();
        const auto identity = Access::childStateIdentity (*rig.engine);
        const auto stateWrites = rig.counters->setStateCalls.load();

        rig.changeChildState (0.6f);

        // Raising the load generation stands in for a new child without loading one. The pending
        // change belongs to the old generation, and copying it would store the state of one child
        // under the identity of another.
        if (cleared)
            rig.engine->clearHostedPlugin();
        else
            Access::setLoadGeneration (*rig.engine, rig.engine->getLoadGeneration() + 1);

        rig.persistentChanges.clear();
        rig.clock.advance (200);

        // The dropped change still counts as dealt with. If the number stayed at 0, the sync would
        // see an outstanding change and go on scheduling attempts for a child that is gone.
        EXPECT_EQ (Access::lastSynchronisedOpaqueChange (*rig.engine), 1u);
        EXPECT_EQ (rig.counters->setStateCalls.load(), stateWrites);
        EXPECT_TRUE (rig.persistentChanges.empty());
        EXPECT_EQ (rig.clock.pendingCount(), 0u) << "nothing left to retry";

        // The identity is compared only after the replacement, where the saved child stays in
        // place. A clear takes the saved child away, so there is nothing to hold it to.
        if (! cleared)
        {
            EXPECT_EQ (Access::childStateIdentity (*rig.engine), identity);
        }
    }
}

TEST (TrackEngineHostedCapture, ASyncThatCannotCopyYetTriesAgainEvery25Milliseconds)
{
    struct Case
    {
        const char* name;
        std::function<void (TrackEngine&)> block, unblock;
    };

    // Declared outside the table because the last case's two functions share them. Promises work
    // once, so that case can run a single time per test.
    std::promise<void> restoreHeld, restoreEnds;
    std::thread restoreThread;

    const Case cases[] = {
        { "a child operation", [] (TrackEngine& e) { Access::setChildOperation (e, true); },
          [] (TrackEngine& e) { Access::setChildOperation (e, false); } },
        { "a structural edit", [] (TrackEngine& e) { Access::structuralEditFlag (e).store (1); },
          [] (TrackEngine& e) { Access::structuralEditFlag (e).store (0); } },
        { "a restore suspending the sync", [] (TrackEngine& e) { Access::setChildSynchronisationSuspended (e, true); },
          [] (TrackEngine& e) { Access::setChildSynchronisationSuspended (e, false); } },
        { "the child's state being rewritten", [] (TrackEngine& e) { Access::beginChildStateRewrite (e); },
          [] (TrackEngine& e) { Access::endChildStateRewrite (e); } },
        { "a restore on another thread holding the restore mutex",
          [&] (TrackEngine& e)
          {
              // The mutex has to be unlocked by the thread that locked it, so the unblocking
              // function only signals this thread and joins it. The wait below makes sure the
              // mutex is held before the clock moves.
              restoreThread = std::thread ([&e, &restoreHeld, &restoreEnds]
              {
                  Access::restoreMutex (e).lock();
                  restoreHeld.set_value();
                  restoreEnds.get_future().wait();
                  Access::restoreMutex (e).unlock();
              });
              restoreHeld.get_future().wait();
          },
          [&] (TrackEngine&)
          {
              restoreEnds.set_value();
              restoreThread.join();
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        CaptureRig rig;
        rig.loadChild();
        rig.useManualClock();
        const auto revision = Access::childStateIdentity (*rig.engine).second;

        rig.changeChildState (0.6f);
        c.block (*rig.engine);
        // The first attempt at 200 ms and the retry at 225 both find the obstacle. It is removed
        // at 225, so the next attempt is due at 250: 24 ms later nothing has changed, and one more
        // completes the copy. A single pending entry shows that retries replace each other and do
        // not pile up.
        rig.clock.advance (200);
        rig.clock.advance (25);
        EXPECT_EQ (Access::childStateIdentity (*rig.engine).second, revision);
        EXPECT_EQ (rig.clock.pendingCount(), 1u);

        c.unblock (*rig.engine);
        rig.clock.advance (24);
        EXPECT_EQ (Access::childStateIdentity (*rig.engine).second, revision);
        rig.clock.advance (1);
        EXPECT_EQ (Access::childStateIdentity (*rig.engine).second, revision + 1);
        EXPECT_EQ (rig.persistentChanges.size(), 1u);
    }
}

TEST (TrackEngineHostedCapture, TheRevisionStartsANewLineageOnlyWhereItWouldOverflow)
{
    CaptureRig rig;
    rig.loadChild();
    rig.useManualClock();
    const auto saved = Access::savedChildSnapshot (*rig.engine);
    ASSERT_TRUE (saved.has_value());
    const auto lineage = juce::Uuid().toString();
    // At the largest 64-bit value the next increment would wrap to 0 and make the newest state
    // look like the oldest. The sync starts a new lineage at revision 1 instead, so the pair still
    // differs from those used before.
    Access::setSavedChild (*rig.engine, *saved, lineage, std::numeric_limits<std::uint64_t>::max());

    rig.changeChildState (0.6f);
    rig.clock.advance (200);

    const auto [newLineage, revision] = Access::childStateIdentity (*rig.engine);
    EXPECT_EQ (revision, 1u);
    EXPECT_NE (newLineage, lineage);
    // A juce::Uuid is written as 32 hexadecimal digits without dashes.
    EXPECT_EQ (newLineage.length(), 32);

    juce::XmlElement element ("TRACK");
    rig.engine->appendStateToXml (element);
    EXPECT_EQ (element.getStringAttribute ("childStateLineage"), newLineage);
    EXPECT_EQ (element.getStringAttribute ("childStateRevision"), "1");
}

TEST (TrackEngineHostedCapture, TheSettleTimeHoldsAcrossTheMillisecondCounterWrap)
{
    CaptureRig rig;
    rig.loadChild();
    // 100 ms before the 32-bit counter wraps: the due time lies after the wrap.
    rig.clock.advance (std::numeric_limits<std::uint32_t>::max() - rig.clock.getMillisecondCounter() - 99);
    // The clock now stands at 2^32 - 100. A change made here is due 200 ms later, which the
    // wrapped counter shows as 100.
    rig.useManualClock();
    const auto revision = Access::childStateIdentity (*rig.engine).second;

    rig.changeChildState (0.6f);
    rig.clock.advance (50);
    // The counter reads 2^32 - 50 and the due time is 100, so a plain "now is at least due" would
    // call the change settled 150 ms early. Only the wrapped difference between the two gives the
    // right order.
    rig.engine->flushHostedParameterChanges();
    EXPECT_EQ (Access::childStateIdentity (*rig.engine).second, revision) << "not yet settled";

    rig.clock.advance (150);
    EXPECT_EQ (Access::childStateIdentity (*rig.engine).second, revision + 1);
}

TEST (TrackEngineHostedCapture, ASaveCopiesAPendingChangeAtOnce)
{
    CaptureRig rig;
    rig.loadChild();
    rig.useManualClock();
    const auto revision = Access::childStateIdentity (*rig.engine).second;

    // The clock is not advanced after this, so the settle time cannot have run out. The new
    // revision in the element can only come from the save doing the copy itself; otherwise the
    // file would hold the state from before the change.
    rig.changeChildState (0.6f);
    juce::XmlElement element ("TRACK");
    rig.engine->appendStateToXml (element);

    EXPECT_EQ (element.getStringAttribute ("childStateRevision"), juce::String (revision + 1));
    EXPECT_EQ (Access::savedChildSnapshot (*rig.engine)->state, rig.runtime().getCurrentState());
}

TEST (TrackEngineHostedCapture, ASaveWritesTheChildStateItHoldsNowEvenWhenItsIdentityStays)
{
    // The encoded text is kept between saves; a replaced state of the same size, even under an
    // unchanged lineage and revision, must never be written from the old text.
    CaptureRig rig;
    rig.loadChild();
    auto snapshot = Access::savedChildSnapshot (*rig.engine);
    ASSERT_TRUE (snapshot.has_value());
    const auto [lineage, revision] = Access::childStateIdentity (*rig.engine);

    // Saves once and decodes the child's state from wherever that kind of save puts it. A missing
    // element or an unmatched text gives an empty block, which then fails the caller's comparison.
    const auto savedChildStateBytes = [&rig] (bool deferred)
    {
        juce::XmlElement element ("TRACK");
        std::vector<TrackEngine::DeferredChildStateText> texts;
        rig.engine->appendStateToXml (element, deferred ? &texts : nullptr);
        const auto* childState = element.getChildByName ("CHILD_STATE");
        juce::MemoryBlock decoded;

        if (childState == nullptr)
            return decoded;

        if (deferred)
        {
            EXPECT_EQ (texts.size(), 1u);
            EXPECT_EQ (childState->getAllSubText(), juce::String()) << "the text node is left for the writer";

            // The deferred text names the node it belongs to. Checking that this is the node
            // inside CHILD_STATE catches a text that is right but would be written in the wrong
            // place.
            if (texts.size() == 1 && texts.front().element == childState->getFirstChildElement())
                decoded.fromBase64Encoding (texts.front().text);
        }
        else
        {
            decoded.fromBase64Encoding (childState->getAllSubText());
        }

        return decoded;
    };

    // Both additions are five bytes long, so the two states differ in content but not in size. A
    // kept text that was checked by size, lineage and revision alone would pass for either.
    auto first = snapshot->state;
    first.append ("first", 5);
    auto second = snapshot->state;
    second.append ("other", 5);

    // The order covers a changed state, the same state again and a return to an earlier one. Each
    // is saved in place, deferred and in place again, so a text kept by one kind of save is also
    // put to the test by the other.
    for (const auto& state : { first, second, second, first })
    {
        snapshot->state = state;
        Access::setSavedChild (*rig.engine, *snapshot, lineage, revision);

        for (const auto deferred : { false, true, false })
            EXPECT_EQ (savedChildStateBytes (deferred), state) << (deferred ? "deferred" : "in place");
    }
}

//==============================================================================
// Modulation catalogue

TEST (TrackEngineHostedCapture, TheModulationCatalogueListsTheChildsRoutableParametersAtTheirBaselines)
{
    CaptureRig rig;
    // Without a child the catalogue is empty but can still be asked for, so a caller has to check
    // the description before using it.
    auto catalogue = rig.engine->getHostedModulationCatalog();
    EXPECT_FALSE (catalogue.description.has_value());
    EXPECT_TRUE (catalogue.parameters.empty());

    rig.loadChild();
    // The child's gain moves without a capture: the catalogue still offers the bound baseline.
    ASSERT_TRUE (rig.runtime().applyParameterValues ({ { gainIndex, 0.9f } }, true));
    catalogue = rig.engine->getHostedModulationCatalog();

    ASSERT_TRUE (catalogue.description.has_value());
    EXPECT_EQ (catalogue.description->name, "Fake Instrument");
    // The load generation and catalogue revision tie the list to the child it was read from, so a
    // holder of the list can notice that either has moved on since.
    EXPECT_EQ (catalogue.childLoadGeneration, rig.engine->getLoadGeneration());
    EXPECT_EQ (catalogue.parameterCatalogRevision, rig.runtime().getCatalogueGeneration());
    ASSERT_EQ (catalogue.parameters.size(), 2u);
    EXPECT_EQ (catalogue.parameters[0].parameterId, "gain");
    EXPECT_EQ (catalogue.parameters[0].name, "Gain");
    EXPECT_EQ (catalogue.parameters[0].baseValue, 0.5f);
    EXPECT_EQ (catalogue.parameters[1].parameterId, "tone");
    EXPECT_EQ (catalogue.parameters[1].baseValue, 0.25f);
}
} // namespace
} // namespace quenova
