/*
 * Exercises how a runtime that hosts a pair of plugin instances, one for authoring and one for
 * rendering, tells user edits from its own writes and from echoes of a restore. Values reported by
 * the authoring child are stored under the current edit target until drainParameterChanges()
 * collects them, while the owner's callbacks arrive separately, through the message thread if a
 * child raised them. Restoring or copying a state closes render admission until markRenderReady()
 * is called with the current token. The fixture therefore installs, confirms, lets the
 * post-restore window run out on a manual clock and empties its log before a test starts.
 */
#include "hosting/HostedPluginRuntime.h"

#include "support/ChildRenderers.h"
#include "support/FakePluginFormat.h"
#include "support/ManualScheduler.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quenova
{
namespace
{
using test::FakePluginFormat;
using test::FakePluginSpec;
using Change = HostedPluginRuntime::CapturedParameterChange;

constexpr double captureSampleRateHz = 48000.0;
constexpr int captureBlockSamples = 64;

/** What the owner heard, in order. */
struct OwnerLog
{
    // Read and written only under the mutex, in add() and take().
    std::vector<std::string> events;
    std::mutex mutex;

    void add (std::string event)
    {
        const std::scoped_lock lock (mutex);
        events.push_back (std::move (event));
    }

    std::vector<std::string> take()
    {
        // Copying and emptying happen under one lock, so an event added by another thread lands
        // either in this result or in the next one, and is not lost between the two.
        const std::scoped_lock lock (mutex);
        return std::exchange (events, {});
    }
};

/** A fake child with two realtime-capable parameters and one without a stable ID, with an
    owner that records its callbacks and a clock the test moves.
*/
class HostedPluginRuntimeCaptureTest : public ::testing::Test
{
protected:
    HostedPluginRuntimeCaptureTest()
    {
        // The format manager takes ownership of the format; the raw pointer is kept only to
        // register and look up plugins.
        formatManager.addFormat (format);
        FakePluginSpec spec;
        spec.parameters = { { "cutoff", "Cutoff", 0.5f }, { "res", "Resonance", 0.25f }, { "", "Anonymous", 0.0f } };
        format->registerPlugin ("fake:p", spec);
        // The second plugin is never instantiated. Its description serves to build a snapshot that
        // does not belong to the installed child.
        FakePluginSpec other;
        other.name = "Other";
        other.uniqueId = 2;
        format->registerPlugin ("fake:other", other);

        // Set before anything is installed, so that the time windows follow the test's clock and
        // their edges can be hit to the millisecond.
        runtime.setSchedulerForTesting (clock);
        runtime.onAuthoringChange = [this] { log.add ("authoring"); };
        runtime.onPersistentStateChanged = [this] (bool noGesture, int target, bool opaqueOnly)
        {
            // The flags print as 1 or 0: "persistent 1 5 0" is a change outside a gesture, for
            // target 5, that is not opaque only.
            log.add ("persistent " + std::to_string (noGesture) + " " + std::to_string (target) + " " + std::to_string (opaqueOnly));
        };
        runtime.onStateChangeGesture = [this] (bool begin, bool settle)
        {
            // "gesture 1 1" is a begin; "gesture 0 0" is an end with the settle flag off, as
            // clear() sends for gestures left open.
            log.add ("gesture " + std::to_string (begin) + " " + std::to_string (settle));
        };
    }

    /** What the owner heard once the child's notifications, which reach it through the message
        thread after they have returned, were delivered. */
    std::vector<std::string> deliveredToOwner()
    {
        EXPECT_TRUE (test::deliverPostedMessages());
        return log.take();
    }

    juce::PluginDescription describe (const juce::String& file)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, file);
        // The entry is copied out because the array deletes its elements on return. An unknown
        // file gives an empty description.
        if (const auto* first = found.getFirst(); first != nullptr)
            return *first;

        return {};
    }

    std::unique_ptr<juce::AudioPluginInstance> create (const juce::String& file)
    {
        juce::String error;
        auto instance = formatManager.createPluginInstance (describe (file), captureSampleRateHz, captureBlockSamples, error);
        // An ASSERT macro cannot be used in a function that returns a value, so a failure is only
        // recorded here and the caller still receives the null pointer.
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    /** Installs a pair of fake:p; `authoring` then points at the authoring instance. */
    void install (bool prepareFirst = true)
    {
        // Passing false leaves the runtime unprepared, the case in which a state has to be
        // refused.
        if (prepareFirst)
            runtime.prepare (captureSampleRateHz, captureBlockSamples, 2);

        auto authoringInstance = create ("fake:p");
        // The pointer must be read before ownership moves into the runtime. The render instance is
        // the first argument of the install call, the authoring instance the second.
        authoring = authoringInstance.get();
        renderInstanceState = {};
        ASSERT_TRUE (runtime.installChildPairForTesting (create ("fake:p"), std::move (authoringInstance), describe ("fake:p")).succeeded);
        // Installing does not admit rendering by itself; the owner has to confirm with the token
        // that is current now.
        runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());

        // The finalisation's copy into the render child opened the post-restore window: let it close.
        clock.advance (500);
        log.take();
    }

    juce::AudioProcessorParameter& parameter (int index)
    {
        // The array's index operator yields null for an index out of range, so a missing child and
        // a bad index both end in the exception below instead of a null reference.
        auto* found = authoring != nullptr ? authoring->getParameters()[index] : nullptr;

        if (found == nullptr)
            throw std::logic_error ("no such parameter");

        return *found;
    }

    /** What the child's own editor makes the host see: a gesture, then the values, then its end. */
    void moveAsFromEditor (int index, std::initializer_list<float> values)
    {
        // With an empty list this is a gesture that carries no value, which holds the edit target
        // differently from one whose value was captured.
        parameter (index).beginChangeGesture();

        for (auto value : values)
            parameter (index).setValueNotifyingHost (value);

        parameter (index).endChangeGesture();
    }

    juce::MemoryBlock stateWith (float cutoff)
    {
        // A throwaway instance produces the state, so neither child of the runtime is touched.
        // Only parameter 0 differs from the defaults, and equal arguments must give equal bytes,
        // since tests compare a stored state with a fresh call.
        auto instance = create ("fake:p");
        instance->getParameters()[0]->setValue (cutoff);
        juce::MemoryBlock state;
        instance->getStateInformation (state);
        return state;
    }

    FakePluginFormat* format = new FakePluginFormat();
    juce::AudioPluginFormatManager formatManager;
    test::ManualScheduler clock;
    OwnerLog log;
    // Declared after the clock, the log and the format manager, so it is destroyed before them and
    // its callbacks and timers never refer to something already gone.
    HostedPluginRuntime runtime;
    juce::AudioPluginInstance* authoring = nullptr;
    juce::MemoryBlock renderInstanceState;
};

std::vector<std::string> events (std::initializer_list<const char*> list)
{
    return { list.begin(), list.end() };
}

//==============================================================================
TEST_F (HostedPluginRuntimeCaptureTest, TheCatalogueMarksOnlyParametersWithAStableIdRealtimeCapable)
{
    install();
    const auto descriptors = runtime.getParameterDescriptors();
    ASSERT_EQ (descriptors.size(), 3u);

    const struct { const char* id; bool realtime; float value; } expected[] = {
        { "cutoff", true, 0.5f }, { "res", true, 0.25f }, { "", false, 0.0f },
    };

    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (descriptors[i].id, expected[i].id);
        EXPECT_EQ (descriptors[i].index, static_cast<int> (i));
        EXPECT_EQ (descriptors[i].realtimeCapable, expected[i].realtime);
        EXPECT_FLOAT_EQ (descriptors[i].value, expected[i].value);
    }

    HostedPluginRuntime::RealtimeParameterSet set;
    // The indices need not be in ascending order.
    EXPECT_TRUE (runtime.createRealtimeParameterSet ({ 1, 0 }, set));
    EXPECT_EQ (set.references.size(), 2u);
    EXPECT_NE (set.renderInstance, nullptr);

    HostedPluginRuntime::RealtimeParameterSet untouched;
    // One ineligible index refuses the whole list: 0 alone would be accepted, but 2 has no stable
    // ID. The output set must then stay as it was, without references or node.
    EXPECT_FALSE (runtime.createRealtimeParameterSet ({ 0, 2 }, untouched));
    EXPECT_TRUE (untouched.references.empty());
    EXPECT_EQ (untouched.node, nullptr);

    HostedPluginRuntime empty;
    // Without a child an empty list still succeeds, as there is nothing to look up, while index 0
    // fails.
    EXPECT_TRUE (empty.createRealtimeParameterSet ({}, untouched));
    EXPECT_FALSE (empty.createRealtimeParameterSet ({ 0 }, untouched));
}

TEST_F (HostedPluginRuntimeCaptureTest, AUserValueIsCapturedForTheEditTargetAndTheLastOneBeforeADrainWins)
{
    install();
    ASSERT_TRUE (runtime.setParameterEditTarget (5));

    parameter (0).setValueNotifyingHost (0.1f);
    parameter (0).setValueNotifyingHost (0.7f);

    // Two writes leave one entry, because the 0.7 replaces the undrained 0.1. The owner is still
    // told about both, as the two "persistent" events below show.
    const auto changes = runtime.drainParameterChanges();
    ASSERT_EQ (changes.size(), 1u);
    EXPECT_EQ (changes[0].id, "cutoff");
    EXPECT_EQ (changes[0].index, 0);
    EXPECT_EQ (changes[0].editTarget, 5);
    EXPECT_FLOAT_EQ (changes[0].value, 0.7f);
    EXPECT_TRUE (runtime.drainParameterChanges().empty());
    EXPECT_EQ (deliveredToOwner(), events ({ "persistent 1 5 0", "persistent 1 5 0" }));

    // A parameter that is not realtime-capable reaches the owner as an opaque change only.
    parameter (2).setValueNotifyingHost (1.0f);
    EXPECT_TRUE (runtime.drainParameterChanges().empty());
    // The last field is 1 here: the drain has nothing to offer for this parameter, so the owner
    // learns of the change only through the opaque flag.
    EXPECT_EQ (deliveredToOwner(), events ({ "persistent 1 5 1" }));
}

TEST_F (HostedPluginRuntimeCaptureTest, AGestureKeepsTheTargetItBeganWithAndHoldsTheTargetInPlace)
{
    install();
    ASSERT_TRUE (runtime.setParameterEditTarget (5));

    parameter (0).beginChangeGesture();
    // Refusing the move keeps the gesture's later value with the step on which the user started
    // it.
    EXPECT_FALSE (runtime.setParameterEditTarget (7));
    EXPECT_EQ (runtime.getParameterEditTarget(), 5);
    parameter (0).setValueNotifyingHost (0.3f);
    parameter (0).endChangeGesture();

    const auto changes = runtime.drainParameterChanges();
    ASSERT_EQ (changes.size(), 1u);
    EXPECT_EQ (changes[0].editTarget, 5);
    // The gesture has ended and its value has been drained, so nothing holds the target any longer
    // and no waiting time is needed.
    EXPECT_TRUE (runtime.setParameterEditTarget (7));
    EXPECT_EQ (deliveredToOwner(), events ({ "gesture 1 1", "authoring", "persistent 0 5 0", "gesture 0 1" }));
}

TEST_F (HostedPluginRuntimeCaptureTest, AGestureWithoutAValueHoldsTheTargetFor250MillisecondsWhileNoPreviewBlockEnds)
{
    install();
    ASSERT_TRUE (runtime.setParameterEditTarget (5));
    moveAsFromEditor (1, {});

    EXPECT_FALSE (runtime.setParameterEditTarget (7));
    // The hold is tested on both sides of its end: refused at 249 ms, allowed at 249 + 1 = 250 ms.
    clock.advance (249);
    EXPECT_FALSE (runtime.setParameterEditTarget (7));
    clock.advance (1);
    EXPECT_TRUE (runtime.setParameterEditTarget (7));
    EXPECT_EQ (runtime.getParameterEditTarget(), 7);
}

TEST_F (HostedPluginRuntimeCaptureTest, TheEditTargetIsLimitedAndMovingItClearsOnlyTheOldTargetsMailboxes)
{
    install();
    HostedPluginRuntime::RealtimeParameterSet set;
    ASSERT_TRUE (runtime.createRealtimeParameterSet ({ 0, 1 }, set));

    ASSERT_TRUE (runtime.setParameterEditTarget (40000));
    // Targets are clamped to the range from -1, meaning no step, to 32767. An excessive request
    // therefore succeeds with the nearest limit: 40000 becomes 32767 and -7 becomes -1.
    EXPECT_EQ (runtime.getParameterEditTarget(), 32767);
    ASSERT_TRUE (runtime.setParameterEditTarget (-7));
    EXPECT_EQ (runtime.getParameterEditTarget(), -1);

    parameter (1).setValueNotifyingHost (0.4f);   // for no step (-1)
    ASSERT_TRUE (runtime.setParameterEditTarget (5));
    parameter (0).setValueNotifyingHost (0.9f);   // for step 5

    float value = 0.0f;
    EXPECT_TRUE (HostedPluginRuntime::getRealtimeAuthoringValue (set.references[0], 5, value));
    EXPECT_FLOAT_EQ (value, 0.9f);
    // The mailbox holds its value for step 5 only, so a reader asking on behalf of step 4 gets
    // nothing.
    EXPECT_FALSE (HostedPluginRuntime::getRealtimeAuthoringValue (set.references[0], 4, value));
    // -1 was the old target when 5 was set: its mailbox went then.
    EXPECT_FALSE (HostedPluginRuntime::getRealtimeAuthoringValue (set.references[1], -1, value));
    // With no value waiting, the caller's own fallback of 0.125 comes back unchanged.
    EXPECT_FLOAT_EQ (HostedPluginRuntime::resolveRealtimeAuthoringValue (set.references[1], -1, 0.125f), 0.125f);

    ASSERT_TRUE (runtime.setParameterEditTarget (6));
    EXPECT_FALSE (HostedPluginRuntime::getRealtimeAuthoringValue (set.references[0], 5, value));

    // A set outlives a detach: its mailbox pointers stay valid.
    runtime.clear();
    EXPECT_FALSE (HostedPluginRuntime::getRealtimeAuthoringValue (set.references[0], 6, value));
}

TEST_F (HostedPluginRuntimeCaptureTest, TheRuntimesOwnWritesAreNotCapturedButAProgramChangeIsPolledOnce)
{
    install();
    ASSERT_TRUE (runtime.setParameterEditTarget (3));

    ASSERT_TRUE (runtime.applyParameterValues ({ { 0, 0.9f }, { 1, 0.1f } }, true));
    EXPECT_TRUE (runtime.drainParameterChanges().empty());
    EXPECT_TRUE (log.take().empty());
    // Index 2 has no stable ID, which makes it unfit for this call as well as for capture.
    EXPECT_FALSE (runtime.applyParameterValues ({ { 2, 0.5f } }, true)) << "not realtime-capable";

    // The child changes values without telling the listeners, then reports a program change.
    parameter (1).setValue (0.6f);
    // The silent write to "res" becomes visible only through this report, which reaches the owner
    // as an opaque change for target 3.
    authoring->updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withProgramChanged (true));
    EXPECT_EQ (deliveredToOwner(), events ({ "persistent 1 3 1" }));
    EXPECT_FALSE (runtime.isOpaqueStateStableForReuse());

    // Only once the child has settled are its live values compared, as the owner's flush does.
    EXPECT_TRUE (runtime.drainParameterChanges().empty());
    // The flush compares live values with the known ones. "res" went from 0.1 to 0.6 and is
    // captured; "cutoff" still has the 0.9 that the runtime wrote itself, so it is not.
    runtime.flushAuthoringProcessorChanges();
    const auto changes = runtime.drainParameterChanges();
    ASSERT_EQ (changes.size(), 1u);
    EXPECT_EQ (changes[0].id, "res");
    EXPECT_EQ (changes[0].editTarget, 3);
    EXPECT_FLOAT_EQ (changes[0].value, 0.6f);
    EXPECT_TRUE (runtime.drainParameterChanges().empty());
    EXPECT_TRUE (runtime.isOpaqueStateStableForReuse());
}

TEST_F (HostedPluginRuntimeCaptureTest, AWriteIsTheRuntimesOwnOnlyOnTheThreadThatMakesIt)
{
    install();
    ASSERT_TRUE (runtime.setParameterEditTarget (4));

    // Another thread (the audio thread writing a lock) is inside one of the runtime's own calls
    // while the user moves a value here: the user's edit is captured, the own write is not.
    std::promise<void> marked, userEdited;
    // The two promises fix the order: the writer enters its scope, the user edits on this thread,
    // then the writer writes. The user's edit thus falls while the other thread's scope is
    // certainly open.
    auto userEditedSeen = userEdited.get_future();
    std::thread ownWriter ([&]
    {
        // The mark lasts until the lambda returns, so it also covers the write after the wait.
        const HostedPluginRuntime::ScopedInternalApplication ownCall (&runtime);
        marked.set_value();
        userEditedSeen.wait();
        parameter (0).setValueNotifyingHost (0.9f);
    });

    marked.get_future().wait();
    parameter (1).setValueNotifyingHost (0.8f);
    // This must come before the join, or the writer would wait for it forever.
    userEdited.set_value();
    ownWriter.join();

    const auto changes = runtime.drainParameterChanges();
    // Only the edit made here is captured; the 0.9 written to "cutoff" inside the scope is absent.
    ASSERT_EQ (changes.size(), 1u);
    EXPECT_EQ (changes[0].id, "res");
    EXPECT_EQ (changes[0].editTarget, 4);
    EXPECT_FLOAT_EQ (changes[0].value, 0.8f);

    // Another runtime's own call on this thread does not make this runtime's child's edit its own.
    HostedPluginRuntime otherRuntime;
    {
        // The mark belongs to one runtime as well as to one thread, so here the child's report
        // still counts as a user edit.
        const HostedPluginRuntime::ScopedInternalApplication otherOwnCall (&otherRuntime);
        parameter (0).setValueNotifyingHost (0.2f);
    }

    const auto laterChanges = runtime.drainParameterChanges();
    ASSERT_EQ (laterChanges.size(), 1u);
    EXPECT_EQ (laterChanges[0].id, "cutoff");
}

//==============================================================================
TEST_F (HostedPluginRuntimeCaptureTest, SetParameterNormalizedDeliversTheOwnerCallbacksInOrderAfterTheLocksAreReleased)
{
    install();
    ASSERT_TRUE (runtime.setParameterEditTarget (2));

    bool runtimeLockWasFree = false;
    runtime.onStateChangeGesture = [this, &runtimeLockWasFree] (bool begin, bool settle)
    {
        // Another thread can take the runtime's lock: the callback does not run under it.
        auto other = std::async (std::launch::async, [this] { return runtime.isPrepared(); });
        // The task needs std::launch::async: a deferred one would not start under wait_for(),
        // which would then not return ready. A second thread is needed because a reentrant lock
        // would let the calling thread in anyway.
        runtimeLockWasFree = other.wait_for (std::chrono::seconds (10)) == std::future_status::ready;
        log.add ("gesture " + std::to_string (begin) + " " + std::to_string (settle));
    };

    EXPECT_TRUE (runtime.setParameterNormalized ("cutoff", 0.8f));
    // The log is read without pumping messages: the callbacks have already run when the call
    // returns.
    EXPECT_EQ (log.take(), events ({ "gesture 1 1", "authoring", "persistent 0 2 0", "gesture 0 1" }));
    EXPECT_TRUE (runtimeLockWasFree);
    // The display name finds the parameter just as its ID does.
    EXPECT_EQ (runtime.getParameterNormalized ("Cutoff"), 0.8f);

    // Equal within 1e-7: nothing happens, and that is still a success.
    EXPECT_TRUE (runtime.setParameterNormalized ("cutoff", 0.8f + 5.0e-8f));
    // The sum rounds to the float next to 0.8f, about 6e-8 away and so inside the tolerance.
    EXPECT_TRUE (log.take().empty());
    EXPECT_FALSE (runtime.setParameterNormalized ("nothing", 0.5f));
    EXPECT_FALSE (runtime.getParameterNormalized ("nothing").has_value());
}

TEST_F (HostedPluginRuntimeCaptureTest, NestedDeferralDeliversEverythingAtTheOutermostEndInOrder)
{
    runtime.beginOwnerCallbackDeferral();
    runtime.beginOwnerCallbackDeferral();
    runtime.emitStateChangeGesture (true, true);
    runtime.emitPersistentStateChanged (true, 4, true);
    // This end only brings the depth from two to one, so the two queued calls keep waiting and the
    // authoring change below joins them in third place.
    runtime.endOwnerCallbackDeferral();
    EXPECT_TRUE (log.take().empty());
    runtime.emitAuthoringChange();
    runtime.endOwnerCallbackDeferral();
    EXPECT_EQ (log.take(), events ({ "gesture 1 1", "persistent 1 4 1", "authoring" }));

    // An unmatched end does nothing, and calls run at once again.
    runtime.endOwnerCallbackDeferral();
    // Had the unmatched end pushed the depth below zero, later deferrals would be out of step;
    // this call runs at once because the depth is still zero.
    runtime.emitStateChangeGesture (false, false);
    EXPECT_EQ (log.take(), events ({ "gesture 0 0" }));
    // Only one of the emissions above carried the opaque flag, and deferring it did not count it
    // twice.
    EXPECT_EQ (runtime.getOpaqueChangeCount(), 1u);
}

TEST_F (HostedPluginRuntimeCaptureTest, AProgramOutOfRangeIsRefusedWithoutLosingTheDeferral)
{
    install();
    EXPECT_FALSE (runtime.setCurrentProgram (-1));
    // The number of programs is itself one past the last valid index.
    EXPECT_FALSE (runtime.setCurrentProgram (authoring->getNumPrograms()));
    EXPECT_TRUE (runtime.setCurrentProgram (0));

    // If a refused call had returned without ending its deferral, this event would stay queued and
    // the log would be empty.
    runtime.emitAuthoringChange();
    EXPECT_EQ (log.take(), events ({ "authoring" }));
}

TEST_F (HostedPluginRuntimeCaptureTest, ADetachReturnsTheOpenGesturesWhichTheClearClosesTowardsTheOwner)
{
    install();
    parameter (0).beginChangeGesture();
    parameter (1).beginChangeGesture();
    // A repeated begin must not raise the count, or the clear would send three ends for two
    // begins.
    runtime.parameterGestureChanged (1, true);   // already open: nothing
    EXPECT_EQ (deliveredToOwner(), events ({ "gesture 1 1", "gesture 1 1" }));

    runtime.clear();
    EXPECT_EQ (log.take(), events ({ "gesture 0 0", "gesture 0 0" }));

    // Reports after the detach are dropped.
    parameter (0).endChangeGesture();
    parameter (0).setValueNotifyingHost (0.1f);
    parameter (1).endChangeGesture();
    EXPECT_TRUE (log.take().empty());
    // The gestures closed by the detach no longer hold the target, even though the child's own
    // ends came late.
    EXPECT_TRUE (runtime.setParameterEditTarget (4));
}

// A gesture the child begins on its own thread waits for the message thread: a thread inside the
// child's notification never runs the owner, whose callbacks the message thread may hold while it
// calls into the child. The runtime's own end of it, on the message thread, still comes after.
TEST_F (HostedPluginRuntimeCaptureTest, ACallbackRaisedOnTheChildsThreadReachesTheOwnerOnTheMessageThreadInOrder)
{
    install();
    std::vector<bool> onMessageThread;
    runtime.onStateChangeGesture = [this, &onMessageThread] (bool begin, bool settle)
    {
        onMessageThread.push_back (juce::MessageManager::getInstance()->isThisTheMessageThread());
        log.add ("gesture " + std::to_string (begin) + " " + std::to_string (settle));
    };

    std::thread ([this] { parameter (0).beginChangeGesture(); }).join();
    // The thread has been joined, so the begin has been raised by now, but it waits because no
    // messages were pumped since.
    EXPECT_TRUE (log.take().empty()) << "nothing ran on the child's thread";

    runtime.clear();   // closes the gesture left open, on the message thread
    // The log is again read without pumping: the clear itself delivers the waiting begin before
    // its own end. Were the end to overtake it, the owner would be left with a gesture that never
    // closes.
    EXPECT_EQ (log.take(), events ({ "gesture 1 1", "gesture 0 0" }));
    EXPECT_EQ (onMessageThread, std::vector<bool> ({ true, true }));
    // JUCE's debug builds assert when a processor is destroyed with a parameter gesture still
    // open, so the child's side is closed although its report is dropped.
    parameter (0).endChangeGesture();
}

//==============================================================================
TEST_F (HostedPluginRuntimeCaptureTest, AfterAnInPlaceRestoreEchoesAreSwallowedUntilTheWindowCloses)
{
    install();
    ASSERT_TRUE (runtime.applyCurrentState (stateWith (0.8f)));
    log.take();

    const auto expectation = runtime.getPostRestoreExpectation();
    // A program of -1 means that no window is open; the tests use this to see when it closes.
    EXPECT_NE (expectation.program, -1);
    EXPECT_TRUE (expectation.restoreFlag);
    EXPECT_EQ (expectation.instance, authoring);

    // The restored value, and after a project restore any other value as well, are echoes.
    parameter (0).setValueNotifyingHost (0.8f);
    parameter (0).setValueNotifyingHost (0.3f);
    EXPECT_TRUE (runtime.drainParameterChanges().empty());
    EXPECT_TRUE (log.take().empty());

    // The window covers 499 ms and is gone at 500. The 0.3 swallowed above is then captured when
    // it is reported again.
    clock.advance (499);
    EXPECT_NE (runtime.getPostRestoreExpectation().program, -1);
    clock.advance (1);
    EXPECT_EQ (runtime.getPostRestoreExpectation().program, -1);

    parameter (0).setValueNotifyingHost (0.3f);
    EXPECT_EQ (runtime.drainParameterChanges().size(), 1u);
}

TEST_F (HostedPluginRuntimeCaptureTest, AfterAnEditorMountExpectationADifferentValueEndsTheFilteringInstead)
{
    install();
    runtime.finalizeProjectStateRestore();
    // This flag separates the two kinds of window: set, any value is taken for an echo; clear, a
    // value that differs from the one at arming is a real edit.
    EXPECT_FALSE (runtime.getPostRestoreExpectation().restoreFlag);

    parameter (0).setValueNotifyingHost (0.5f);   // its value at arming: an echo
    EXPECT_TRUE (runtime.drainParameterChanges().empty());
    parameter (0).setValueNotifyingHost (0.6f);   // a real change: captured, filtering ends
    EXPECT_EQ (runtime.drainParameterChanges().size(), 1u);
    EXPECT_TRUE (runtime.getPostRestoreExpectation().settled);
}

TEST_F (HostedPluginRuntimeCaptureTest, ArmingAgainExtendsTheWindowTo500MillisecondsAfterTheLastArming)
{
    install();
    runtime.finalizeProjectStateRestore();
    clock.advance (400);
    runtime.finalizeProjectStateRestore();
    // This makes 500 ms since the first arming, when its window would have closed, but only 100
    // since the second. The next two steps reach 499 and then 500 after the second.
    clock.advance (100);
    EXPECT_NE (runtime.getPostRestoreExpectation().program, -1);
    clock.advance (399);
    EXPECT_NE (runtime.getPostRestoreExpectation().program, -1);
    clock.advance (1);
    EXPECT_EQ (runtime.getPostRestoreExpectation().program, -1);
}

TEST_F (HostedPluginRuntimeCaptureTest, StateNotificationsInTheWindowPostOneVerificationAndAreSwallowed)
{
    install();
    ASSERT_TRUE (runtime.applyCurrentState (stateWith (0.8f)));
    log.take();

    const auto stateChange = juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged (true);
    authoring->updateHostDisplay (stateChange);
    authoring->updateHostDisplay (stateChange);
    EXPECT_TRUE (log.take().empty());

    // The verification finds the child in the restored state: the window stays open, unsettled.
    test::pumpMessagesFor (50);
    const auto expectation = runtime.getPostRestoreExpectation();
    EXPECT_NE (expectation.program, -1);
    // Unsettled means that the filtering goes on; had the verification met another state, these
    // two reports would not count as echoes.
    EXPECT_FALSE (expectation.settled);
    EXPECT_EQ (expectation.state, stateWith (0.8f));
}

//==============================================================================
TEST_F (HostedPluginRuntimeCaptureTest, AnInPlaceRestoreGivesBothInstancesTheStateAndCopiesValuesById)
{
    install();
    runtime.onRenderPrepared = [] (HostedPluginRuntime::RenderPreparationToken, HostedPluginRuntime::PluginSnapshot) {};
    const auto state = stateWith (0.8f);

    // An empty state is refused rather than applied as a reset.
    EXPECT_FALSE (runtime.applyCurrentState ({}));
    // The copy keeps the serial of the installed child and a state that fits it, so the foreign
    // description is what gets it refused. The check of parameter 0 shows that nothing was applied
    // first.
    auto otherSnapshot = runtime.getCurrentSnapshot().value();
    otherSnapshot.description = describe ("fake:other");
    otherSnapshot.state = state;
    EXPECT_FALSE (runtime.applyCurrentSnapshot (otherSnapshot));
    EXPECT_FLOAT_EQ (parameter (0).getValue(), 0.5f);

    ASSERT_TRUE (runtime.applyCurrentState (state));
    const auto snapshot = runtime.getCurrentSnapshot();
    ASSERT_TRUE (snapshot.has_value());
    EXPECT_EQ (snapshot->state, state);
    EXPECT_EQ (snapshot->childSerial, runtime.getCurrentChildSerial());
    EXPECT_EQ (runtime.getCurrentState(), state);

    // The restore closed admission; the owner's confirmation opens it on the restored child.
    EXPECT_FALSE (runtime.isRenderReady());
    // The token is fetched anew after the restore instead of being kept from the installation.
    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    EXPECT_TRUE (runtime.isRenderReady());

    HostedPluginRuntime::RealtimeParameterSet set;
    ASSERT_TRUE (runtime.createRealtimeParameterSet ({ 0 }, set));
    // The set refers to the render instance, so this shows that the restore reached it and not
    // just the authoring child.
    EXPECT_FLOAT_EQ (set.references[0].parameter->getValue(), 0.8f);
}

TEST_F (HostedPluginRuntimeCaptureTest, AStateIsAppliedOnlyOnceThePairWasPrepared)
{
    install (false);
    // The refusal leaves the child at its default of 0.5 and does not keep half of the restore.
    EXPECT_FALSE (runtime.applyCurrentState (stateWith (0.8f)));
    EXPECT_FLOAT_EQ (parameter (0).getValue(), 0.5f);
}

TEST_F (HostedPluginRuntimeCaptureTest, TheSameSnapshotCopiedToTheRenderChildTwiceLeavesAdmissionOpen)
{
    install();
    ASSERT_TRUE (runtime.isRenderReady());
    // setValue() tells no listener, so the authoring child now differs from the render child
    // without any captured change.
    parameter (0).setValue (0.3f);
    const auto snapshot = runtime.getCurrentSnapshot();
    ASSERT_TRUE (snapshot.has_value());

    ASSERT_TRUE (runtime.applyCapturedAuthoringSnapshotToRender (snapshot.value()));
    EXPECT_FALSE (runtime.isRenderReady());
    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    ASSERT_TRUE (runtime.isRenderReady());

    // The render child already holds this snapshot, so nothing is copied and rendering need not
    // pause for another confirmation.
    EXPECT_TRUE (runtime.applyCapturedAuthoringSnapshotToRender (snapshot.value()));
    EXPECT_TRUE (runtime.isRenderReady());

    auto stale = snapshot.value();
    // A serial that is not the installed child's marks a snapshot of another child, which must not
    // be copied even though its state would fit.
    stale.childSerial += 1;
    EXPECT_FALSE (runtime.applyCapturedAuthoringSnapshotToRender (stale));
    EXPECT_TRUE (runtime.syncRenderOpaqueStateFromAuthoring().has_value());
}

// A fault mended: after release, a state copied into the child and the owner's confirmation
// used to reopen admission on the released graph.
TEST_F (HostedPluginRuntimeCaptureTest, AfterReleaseNoStateCopyOrConfirmationReopensAdmission)
{
    install();
    ASSERT_TRUE (runtime.isRenderReady());
    runtime.release();
    ASSERT_FALSE (runtime.isRenderReady());

    parameter (0).setValue (0.3f);
    // The copy itself still succeeds after a release; only admission stays shut, even with the
    // current token.
    ASSERT_TRUE (runtime.applyCapturedAuthoringSnapshotToRender (runtime.getCurrentSnapshot().value()));
    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    EXPECT_FALSE (runtime.isRenderReady());

    ASSERT_TRUE (runtime.applyCurrentState (stateWith (0.7f)));
    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    EXPECT_FALSE (runtime.isRenderReady());

    // Two channels of 64 samples match what was prepared, so the refusal comes from the release
    // and not from the buffer's size.
    juce::AudioBuffer<float> buffer (2, captureBlockSamples);
    juce::MidiBuffer midi;
    EXPECT_FALSE (runtime.processWithChildRenderer (buffer, midi, nullptr, test::renderChildDirectly));

    // The next preparation finalises the restored state and the confirmation admits it.
    runtime.onRenderPrepared = [this] (HostedPluginRuntime::RenderPreparationToken token, HostedPluginRuntime::PluginSnapshot snapshot)
    {
        // The state restored last, with 0.7, must survive the release, not the 0.3 copied before
        // it.
        EXPECT_EQ (snapshot.state, stateWith (0.7f));
        runtime.markRenderReady (token);
    };
    runtime.prepare (captureSampleRateHz, captureBlockSamples, 2);
    // No messages are pumped after prepare(), so the handler must have confirmed the token before
    // that call returned.
    EXPECT_TRUE (runtime.isRenderReady());
}
} // namespace
} // namespace quenova
