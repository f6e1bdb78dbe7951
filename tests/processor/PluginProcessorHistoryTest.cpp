/*
 * Follows an edit on its way from a marked change to a published stateRevision and a node in the
 * local history, then back through host undo, local undo or a reloaded state. Tests write to the
 * track engine directly, so they must mark the change themselves inside a begin and end pair.
 * HostView records what a listening host would be told. Work that the processor puts off until
 * later is driven by pumping messages, and checks made before pumping show what happens at once
 * and what has to wait.
 */
#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorTestAccess.h"
#include "support/MessagePump.h"
#include "support/ParameterDcInstrument.h"

#include <gtest/gtest.h>

#include <thread>

// The test's main thread is the message thread; the host's side of the stateRevision link is
// watched through an AudioProcessorListener, as a plug-in wrapper listens.

namespace quenova
{
namespace
{
    using Access = PluginProcessorTestAccess;
    using Outcome = PluginProcessor::HistoryNavigationOutcome;
    using DropReason = PluginProcessor::HistoryNavigationDropReason;

    /** What a host sees of the processor: parameter changes and gestures on stateRevision, and
        notifications that the project changed. */
    struct HostView final : public juce::AudioProcessorListener
    {
        // Registers itself with the processor, so the processor has to outlive this object unless
        // attached is cleared first.
        explicit HostView (PluginProcessor& p) : processor (p) { processor.addListener (this); }
        ~HostView() override
        {
            if (attached)
                processor.removeListener (this);
        }

        int revisionIndex() const { return processor.getStateRevisionParameter()->getParameterIndex(); }

        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
        {
            // The value arrives normalised to 0..1. It is turned back into a revision number and
            // rounded, so that tests can compare whole numbers.
            if (index == revisionIndex())
                revisions.push_back (juce::roundToInt (processor.getStateRevisionParameter()->convertFrom0to1 (value)));
            else
                otherParameters.push_back (index);
        }

        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            // Parameter changes can raise this callback with other flags, so only the flag for
            // state outside the parameters is counted.
            if (details.nonParameterStateChanged)
                ++projectChanges;
        }

        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
        {
            if (index == revisionIndex())
            {
                ++gesturesBegun;
                // Remembers how many revisions were known when the gesture opened, so that its end
                // can check that at most one was added.
                revisionsAtGestureBegin = revisions.size();
            }
        }

        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
        {
            if (index == revisionIndex())
            {
                ++gesturesEnded;
                // Every published revision lies inside its own gesture.
                EXPECT_LE (revisions.size(), revisionsAtGestureBegin + 1);
            }
        }

        PluginProcessor& processor;
        // Cleared by a test that destroys the processor first; the destructor then does not touch
        // the dead object.
        bool attached = true;
        std::vector<int> revisions;
        std::vector<int> otherParameters;
        std::size_t revisionsAtGestureBegin = 0;
        int projectChanges = 0, gesturesBegun = 0, gesturesEnded = 0;
    };

    /** One editing call as the editing interface makes it: one gesture, one change. */
    void toggleStep (PluginProcessor& processor, int step)
    {
        // Begin, change, mark and end have to come in this order: the engine does not report the
        // change, and the outermost end is what publishes it. Passing false asks for publication
        // without a settling delay. The step is flipped rather than set, so a call always makes a
        // real change.
        processor.beginHostStateChangeGesture();
        const auto track = processor.getTrackRuntime (0);
        track->engine->setStepEnabled (step, ! track->engine->isStepEnabled (step));
        processor.markHostStateChanged();
        processor.endHostStateChangeGesture (false);
    }

    bool stepOn (PluginProcessor& processor, int step) { return processor.getTrackRuntime (0)->engine->isStepEnabled (step); }

    /** The host's undo or redo: it writes an earlier value of stateRevision. */
    void hostSetsRevision (PluginProcessor& processor, int revision)
    {
        auto* parameter = processor.getStateRevisionParameter();
        // The listeners are told of this write as well, so a HostView also lists revisions that
        // the host itself has set.
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (static_cast<float> (revision)));
    }

    bool pumpUntilRevision (PluginProcessor& processor, int revision)
    {
        // Returns false if the revision is not reached while pumping, so callers assert on it
        // before they look at the restored state.
        return test::pumpMessagesUntil ([&] { return processor.getCurrentHostUndoRevision() == revision; });
    }

    // The starting state counts as a node: a fresh processor has one node with the cursor at 0,
    // and n edits give n + 1 nodes.
    std::size_t nodeCount (PluginProcessor& processor) { return processor.getLocalHistoryPosition().nodeCount; }
    std::size_t cursor (PluginProcessor& processor) { return processor.getLocalHistoryPosition().cursor; }

    /** A host child whose authoring instance the test can hold a gesture on. */
    test::ParameterDcInstrument* installChild (PluginProcessor& processor)
    {
        auto authoring = std::make_unique<test::ParameterDcInstrument> (1);
        // The raw pointer is taken before the move below hands the instance over. It is borrowed
        // and good only while the processor keeps this child.
        auto* raw = authoring.get();
        const auto result = processor.getTrackRuntime (0)->engine->getHostedRuntime().installChildPairForTesting (
            std::make_unique<test::ParameterDcInstrument> (1), std::move (authoring), test::ParameterDcInstrument::describe());
        EXPECT_TRUE (result.succeeded);
        // Lets messages posted by the installation arrive now, so they can't be mistaken later for
        // effects of the test.
        test::pumpMessagesFor (20);
        return raw;
    }
} // namespace

//==============================================================================
// Gestures and publication
TEST (PluginProcessorHistory, NestedGesturesPublishOneRevisionAndOneNodeAtTheOutermostEnd)
{
    PluginProcessor processor;
    HostView host (processor);
    ASSERT_EQ (nodeCount (processor), 1u);

    // The depth goes to 2 here. Both marks fall inside it and are merged, so the two step changes
    // become one revision and one undo step.
    processor.beginHostStateChangeGesture();
    processor.beginHostStateChangeGesture();
    processor.getTrackRuntime (0)->engine->setStepEnabled (1, true);
    processor.markHostStateChanged();
    processor.getTrackRuntime (0)->engine->setStepEnabled (2, true);
    processor.markHostStateChanged();
    processor.endHostStateChangeGesture (false);
    // Pumping here proves that the open outer gesture holds publication back, and not merely that
    // no message has been handled yet.
    test::pumpMessagesFor (20);
    EXPECT_TRUE (host.revisions.empty()) << "an inner end publishes nothing";

    processor.endHostStateChangeGesture (false);
    // Checked without pumping: on the message thread the outermost end publishes before it
    // returns.
    EXPECT_EQ (host.revisions, std::vector<int> { 1 });
    EXPECT_EQ (processor.getCurrentHostUndoRevision(), 1);
    EXPECT_EQ (host.gesturesBegun, 1);
    EXPECT_EQ (host.gesturesEnded, 1);
    EXPECT_EQ (host.projectChanges, 1);
    EXPECT_EQ (nodeCount (processor), 2u);
    EXPECT_EQ (cursor (processor), 1u);
    EXPECT_TRUE (Access::history (processor).hasSnapshot (1));

    test::pumpMessagesFor (20);
    EXPECT_EQ (host.revisions.size(), 1u) << "the asynchronous update publishes nothing twice";
}

TEST (PluginProcessorHistory, AGestureThatChangedNothingLeavesNoStepAndClosesTheRevisionGesture)
{
    PluginProcessor processor;
    HostView host (processor);

    processor.beginHostStateChangeGesture();
    // The revision gesture opens at the begin, before it is known whether anything will change, so
    // it has to be closed even when nothing was marked.
    EXPECT_TRUE (Access::isHostUndoGestureOpen (processor));
    processor.endHostStateChangeGesture (false);
    processor.endHostStateChangeGesture (false);   // an end without a begin keeps the depth at 0
    test::pumpMessagesFor (20);

    EXPECT_FALSE (Access::isHostUndoGestureOpen (processor));
    EXPECT_EQ (host.gesturesBegun, 1);
    EXPECT_EQ (host.gesturesEnded, 1);
    EXPECT_TRUE (host.revisions.empty());
    EXPECT_EQ (nodeCount (processor), 1u);

    toggleStep (processor, 3);
    EXPECT_EQ (host.revisions, std::vector<int> { 1 }) << "the depth came back to 0, so the next edit publishes";
}

TEST (PluginProcessorHistory, AChangeFromAnotherThreadIsPublishedByTheNextUpdate)
{
    PluginProcessor processor;
    HostView host (processor);

    // The edit runs entirely on the worker, and the join comes before the checks, so both threads
    // never touch the processor at once. Nothing is published off the message thread; the change
    // waits for the next update there.
    std::thread editor ([&] { toggleStep (processor, 4); });
    editor.join();
    EXPECT_TRUE (host.revisions.empty());

    ASSERT_TRUE (pumpUntilRevision (processor, 1));
    EXPECT_EQ (host.revisions, std::vector<int> { 1 });
    EXPECT_EQ (host.projectChanges, 1);

    // A change marked outside any gesture (a child's state) is published the same way.
    processor.getTrackRuntime (0)->engine->setStepEnabled (5, true);
    processor.markHostStateChanged();
    EXPECT_TRUE (pumpUntilRevision (processor, 2));
}

TEST (PluginProcessorHistory, ASettledChangeIsPublishedAfterTheDelayOrFirstWhenANewEditBegins)
{
    PluginProcessor processor;
    HostView host (processor);

    // A child editor's gesture: ended with settle.
    processor.beginHostStateChangeGesture();
    processor.getTrackRuntime (0)->engine->setStepEnabled (6, true);
    processor.markHostStateChanged();
    // With true the end leaves the change settling: the service timer runs and publishes it later,
    // so a burst of child changes can end up as one step.
    processor.endHostStateChangeGesture (true);
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return Access::isServiceTimerRunning (processor); }));
    EXPECT_TRUE (host.revisions.empty()) << "settling";
    ASSERT_TRUE (pumpUntilRevision (processor, 1));
    EXPECT_FALSE (Access::isHostUndoGestureOpen (processor));

    // Settling again, then a new edit: the settling change becomes its own step first.
    processor.beginHostStateChangeGesture();
    processor.getTrackRuntime (0)->engine->setStepEnabled (7, true);
    processor.markHostStateChanged();
    processor.endHostStateChangeGesture (true);
    // The begin inside toggleStep finds step 7 still settling and publishes it as revision 2
    // before its own change becomes 3. Without that order both edits would be undone together.
    // Three edits and the start make four nodes.
    toggleStep (processor, 8);
    EXPECT_EQ (host.revisions, (std::vector<int> { 1, 2, 3 }));
    EXPECT_EQ (nodeCount (processor), 4u);
}

TEST (PluginProcessorHistory, AChildChangeReportedDuringARestoreIsPublishedAfterItOnlyForALiveTrack)
{
    PluginProcessor processor;
    HostView host (processor);
    const auto track = processor.getTrackRuntime (0);

    // The order of the loop matters because the host's list is shared: after the first pass it
    // must still be empty, after the second it holds one revision.
    for (const auto callbacksEnabled : { false, true })
    {
        SCOPED_TRACE (callbacksEnabled);
        track->hostStateCallbacksEnabled.store (callbacksEnabled);
        Access::beginHostStateRestore (processor);
        // Stands in for a child reporting a change during the restore. A non-zero number means
        // that a report is waiting; the 5 itself is never compared.
        track->deferredChildStateRevision.store (5);
        track->deferredChildStateNotifyNow.store (true);
        Access::endHostStateRestore (processor);
        test::pumpMessagesFor (30);
        EXPECT_EQ (host.revisions.size(), callbacksEnabled ? 1u : 0u);
        // The report is used up in both passes. With callbacks disabled it is discarded, not kept
        // for a later restore to publish.
        EXPECT_EQ (track->deferredChildStateRevision.load(), 0u);
    }
}

//==============================================================================
// The host's undo
TEST (PluginProcessorHistory, TheHostsUndoAndRedoRestoreTheStatesOfTheirRevisions)
{
    PluginProcessor processor;
    toggleStep (processor, 2);   // revision 1
    toggleStep (processor, 5);   // revision 2
    // The layout revision is compared after the undo: had the restore rebuilt the tracks instead
    // of changing them in place, it would have moved.
    const auto revisionBefore = processor.getTrackLayoutRevision();

    hostSetsRevision (processor, 1);
    ASSERT_TRUE (pumpUntilRevision (processor, 1));
    EXPECT_TRUE (stepOn (processor, 2));
    EXPECT_FALSE (stepOn (processor, 5));
    EXPECT_EQ (cursor (processor), 1u) << "the cursor moves to the node of revision 1";
    EXPECT_EQ (nodeCount (processor), 3u);
    EXPECT_EQ (processor.getTrackLayoutRevision(), revisionBefore) << "restored in place";

    // Revision 0 is the state before the first edit, and the host can return to it like any other.
    hostSetsRevision (processor, 0);
    ASSERT_TRUE (pumpUntilRevision (processor, 0));
    EXPECT_FALSE (stepOn (processor, 2));

    hostSetsRevision (processor, 2);
    ASSERT_TRUE (pumpUntilRevision (processor, 2));
    EXPECT_TRUE (stepOn (processor, 5));
    EXPECT_EQ (cursor (processor), 2u);

    // The current revision is ignored.
    hostSetsRevision (processor, 2);
    EXPECT_EQ (Access::pendingHostUndoRevision (processor), -1);
}

TEST (PluginProcessorHistory, AnEvictedRevisionRestoresNothingAndTheParameterReturns)
{
    PluginProcessor processor;

    // Counting the start, 258 edits make 259 states, more than are kept, so revision 1 loses its
    // snapshot. Steps 0 and 1 are flipped five times and end up on, the other 62 four times and
    // end up off. Revision 1 had step 0 alone, so a wrong restore would be visible.
    for (int i = 0; i < 258; ++i)
        toggleStep (processor, i % 64);

    ASSERT_EQ (processor.getCurrentHostUndoRevision(), 258);
    EXPECT_FALSE (Access::history (processor).hasSnapshot (1));
    const auto steps = processor.getTrackRuntime (0)->engine->getEnabledSteps();

    hostSetsRevision (processor, 1);
    // The host has already moved the parameter to 1, so the processor has to write 258 back to
    // keep it in line with the state really held.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return processor.getStateRevisionParameter()->get() == 258; }));
    EXPECT_EQ (processor.getCurrentHostUndoRevision(), 258);
    EXPECT_EQ (processor.getTrackRuntime (0)->engine->getEnabledSteps(), steps);
}

TEST (PluginProcessorHistory, AHostRevisionPendingWhenAGestureEndsIsAppliedBeforeAnythingIsPublished)
{
    PluginProcessor processor;
    HostView host (processor);
    toggleStep (processor, 2);   // revision 1

    processor.beginHostStateChangeGesture();
    processor.getTrackRuntime (0)->engine->setStepEnabled (9, true);
    processor.markHostStateChanged();
    // The host's write arrives while an edit is marked but unpublished. Ending the gesture must
    // let it win: publishing first would give the edit to step 9 a revision of its own.
    hostSetsRevision (processor, 0);
    processor.endHostStateChangeGesture (false);
    ASSERT_TRUE (pumpUntilRevision (processor, 0));
    test::pumpMessagesFor (20);

    EXPECT_EQ (host.revisions, (std::vector<int> { 1, 0 })) << "the host's own write, and the edit inside the gesture is not published";
    EXPECT_FALSE (stepOn (processor, 2));
    EXPECT_FALSE (stepOn (processor, 9));
}

TEST (PluginProcessorHistory, AHostUndoThatMeetsABusyStateLockWaitsAndIsAppliedLater)
{
    PluginProcessor processor;
    toggleStep (processor, 2);   // revision 1

    std::atomic<bool> held { false }, release { false };
    // The lock is taken on another thread so that the message thread really meets it as busy. held
    // makes sure that the lock is owned before the host writes, and release keeps it owned until
    // the checks are done.
    std::thread holder ([&]
    {
        const std::scoped_lock scope (Access::stateLock (processor));
        held.store (true);

        while (! release.load())
            std::this_thread::yield();
    });

    while (! held.load())
        std::this_thread::yield();

    hostSetsRevision (processor, 0);
    // The message thread has to stay responsive: pumping comes back although the lock is held, and
    // the request remains pending.
    test::pumpMessagesFor (100);
    EXPECT_EQ (processor.getCurrentHostUndoRevision(), 1);
    EXPECT_EQ (Access::pendingHostUndoRevision (processor), 0) << "kept, not dropped";

    // The flag comes before the join; the other way round the join would wait for a thread that is
    // never released.
    release.store (true);
    holder.join();
    ASSERT_TRUE (pumpUntilRevision (processor, 0));
    EXPECT_FALSE (stepOn (processor, 2));
}

TEST (PluginProcessorHistory, ReloadingAKnownStateMovesTheCursorAndAnyOtherRestartsTheHistory)
{
    PluginProcessor processor;
    toggleStep (processor, 2);
    juce::MemoryBlock atRevisionOne;
    processor.getStateInformation (atRevisionOne);
    toggleStep (processor, 3);
    ASSERT_EQ (nodeCount (processor), 3u);

    // This state matches a node already in the history, so just the cursor moves and the later
    // node stays available for redo.
    processor.setStateInformation (atRevisionOne.getData(), static_cast<int> (atRevisionOne.getSize()));
    EXPECT_EQ (nodeCount (processor), 3u);
    EXPECT_EQ (cursor (processor), 1u);
    EXPECT_EQ (processor.getCurrentHostUndoRevision(), 1);

    PluginProcessor other;
    toggleStep (other, 40);
    toggleStep (other, 41);
    juce::MemoryBlock foreign;
    other.getStateInformation (foreign);
    // A state from another processor matches no node, so the old nodes are dropped and the loaded
    // state becomes the single starting point.
    processor.setStateInformation (foreign.getData(), static_cast<int> (foreign.getSize()));
    EXPECT_EQ (nodeCount (processor), 1u);
    EXPECT_EQ (processor.getCurrentHostUndoRevision(), 2);
    EXPECT_TRUE (stepOn (processor, 41));
}

//==============================================================================
// Local undo and redo
TEST (PluginProcessorHistory, UndoAndRedoWalkTheLocalHistoryAndArePublishedAsNewRevisions)
{
    PluginProcessor processor;
    HostView host (processor);
    EXPECT_FALSE (processor.navigatePluginHistory (-1)) << "nothing to undo";

    toggleStep (processor, 2);   // revision 1
    toggleStep (processor, 5);   // revision 2
    // The cursor is at the newest node, so a step forward fails, and a direction of 0 is no step
    // at all.
    EXPECT_FALSE (processor.navigatePluginHistory (1)) << "nothing to redo";
    EXPECT_FALSE (processor.navigatePluginHistory (0));

    // The undo restores the state of revision 1 but is published as revision 3, because for the
    // host it is one more change. This is why the test compares with the last revision heard and
    // not with 1.
    ASSERT_TRUE (processor.navigatePluginHistory (-1));
    EXPECT_FALSE (stepOn (processor, 5));
    EXPECT_TRUE (stepOn (processor, 2));
    EXPECT_EQ (cursor (processor), 1u);
    EXPECT_EQ (processor.getCurrentHostUndoRevision(), host.revisions.back());
    EXPECT_EQ (host.revisions.size(), 3u) << "one new revision for the step";

    // The cursor goes 1, 0, 1, 2 without adding nodes, since navigation moves through the history
    // and doesn't extend it.
    ASSERT_TRUE (processor.navigatePluginHistory (-1));
    ASSERT_TRUE (processor.navigatePluginHistory (1));
    ASSERT_TRUE (processor.navigatePluginHistory (1));
    EXPECT_TRUE (stepOn (processor, 5));
    EXPECT_EQ (cursor (processor), 2u);
    EXPECT_EQ (nodeCount (processor), 3u);

    // A new edit after an undo drops the redo tail.
    ASSERT_TRUE (processor.navigatePluginHistory (-1));
    // From the cursor at 1 the edit discards node 2 and appends its own, so the count remains 3
    // and nothing is left to redo.
    toggleStep (processor, 9);
    EXPECT_EQ (nodeCount (processor), 3u);
    EXPECT_FALSE (processor.navigatePluginHistory (1));
}

TEST (PluginProcessorHistory, TheHostsUndoOfALocalUndoReturnsToTheStateBeforeIt)
{
    PluginProcessor processor;
    toggleStep (processor, 2);
    toggleStep (processor, 5);   // revision 2
    ASSERT_TRUE (processor.navigatePluginHistory (-1));
    ASSERT_FALSE (stepOn (processor, 5));

    // The local undo was published as revision 3, so the host's own undo goes back to 2, the state
    // before it, and the cursor moves from 1 to 2.
    hostSetsRevision (processor, 2);
    ASSERT_TRUE (pumpUntilRevision (processor, 2));
    EXPECT_TRUE (stepOn (processor, 5));
    EXPECT_EQ (cursor (processor), 2u) << "the cursor follows the host back";
}

TEST (PluginProcessorHistory, AKnobDragRecordsTheStatesBeforeAndAfterAndAnUnchangedOneNothing)
{
    PluginProcessor processor;
    auto& gain = processor.getOutputGainHistoryGesture();
    auto* parameter = processor.getOutputGainParameter();

    // The first drag never calls noteAutomatableHistoryGestureChange, so the history gesture ends
    // without adding a node.
    processor.beginAutomatableHistoryGesture (gain);
    parameter->beginChangeGesture();
    parameter->endChangeGesture();
    processor.endAutomatableHistoryGesture (gain);
    EXPECT_EQ (nodeCount (processor), 1u);

    processor.beginAutomatableHistoryGesture (gain);
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (0.5f);
    processor.noteAutomatableHistoryGestureChange (gain);
    parameter->endChangeGesture();
    processor.endAutomatableHistoryGesture (gain);
    EXPECT_EQ (nodeCount (processor), 2u) << "the node at the cursor already held the state before";
    EXPECT_EQ (processor.getCurrentHostUndoRevision(), 0) << "the host undoes the knob through its own record";

    // A knob turned without history (by the host's automation): the drag adds both states.
    parameter->setValueNotifyingHost (0.25f);
    // The value is 0.25 while the node at the cursor holds 0.5. The drag therefore stores 0.25 as
    // the state before and 0.75 as the state after: 2 + 2 = 4 nodes. Without the first of them,
    // the undo below would jump to 0.5.
    processor.beginAutomatableHistoryGesture (gain);
    parameter->setValueNotifyingHost (0.75f);
    processor.noteAutomatableHistoryGestureChange (gain);
    processor.endAutomatableHistoryGesture (gain);
    EXPECT_EQ (nodeCount (processor), 4u);

    ASSERT_TRUE (processor.navigatePluginHistory (-1));
    // Read through the base class as a normalised value, the same scale as the 0.25 written above.
    EXPECT_FLOAT_EQ (static_cast<juce::AudioProcessorParameter*> (parameter)->getValue(), 0.25f);
}

TEST (PluginProcessorHistory, AnUndoTellsTheHostTheRestoredGainAndMacros)
{
    PluginProcessor processor;
    HostView host (processor);
    auto* macro = processor.getMacroSourceParameter (3);
    processor.setAutomatableValueWithHistory (*macro, 0.6f);
    ASSERT_EQ (nodeCount (processor), 2u);
    // Forgets the notification from setting the macro, so what follows is due to the undo alone.
    host.otherParameters.clear();

    ASSERT_TRUE (processor.navigatePluginHistory (-1));
    EXPECT_FLOAT_EQ (macro->get(), 0.0f);
    // Exactly one entry: the host is told once about the macro that changed, and not about values
    // that stayed as they were.
    EXPECT_EQ (host.otherParameters, std::vector<int> { macro->getParameterIndex() });
}

/** A processor with two steps to undo whose track holds a child; the child's first parameter
    can hold an editor gesture, which keeps the child's state unsettled. */
struct UnsettledChildRig
{
    UnsettledChildRig()
    {
        // The navigation clock reads nowMs, so a deadline passes only when a test moves the time
        // forward, however slowly the test runs.
        Access::setNavigationClock (processor, [this] { return nowMs.load(); });
        child = installChild (processor);
        // The edits come before the child's gesture opens, because from then on the child counts
        // as unsettled and an undo would wait.
        toggleStep (processor, 2);
        toggleStep (processor, 3);
        child->getParameters()[0]->beginChangeGesture();
        // The child's gesture reaches the processor through the message thread.
        EXPECT_TRUE (test::deliverPostedMessages());
    }

    // Ends the gesture that the constructor began, after which the child's state can count as
    // stable again.
    void settle() { child->getParameters()[0]->endChangeGesture(); }
    PluginProcessor::HistoryNavigationReport report() const { return processor.getHistoryNavigationReport(); }

    PluginProcessor processor;
    std::atomic<std::uint32_t> nowMs { 1000 };
    test::ParameterDcInstrument* child = nullptr;
};

TEST (PluginProcessorHistory, AnUndoWaitsForAnUnsettledChildAndIsReportedWhenItHappens)
{
    UnsettledChildRig rig;
    ASSERT_FALSE (rig.processor.areHostedStatesStableForHistoryNavigation());

    // True means that the request was accepted, not that it has happened: the report says deferred
    // and step 3 is still on. Callers have to read the report for the outcome.
    EXPECT_TRUE (rig.processor.navigatePluginHistory (-1));
    EXPECT_EQ (rig.report().outcome, Outcome::deferred);
    EXPECT_FALSE (rig.processor.navigatePluginHistory (-1)) << "one request at a time";
    EXPECT_TRUE (stepOn (rig.processor, 3));

    rig.settle();
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return rig.report().outcome == Outcome::completed; }));
    EXPECT_FALSE (stepOn (rig.processor, 3));
    EXPECT_EQ (rig.report().direction, -1);
    // The polling timer has to stop once nothing is waiting any more.
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return ! Access::isNavigationTimerRunning (rig.processor); }));
}

TEST (PluginProcessorHistory, AWaitingUndoIsDroppedAtItsDeadlineOrByANewEditAndSaysSo)
{
    {
        UnsettledChildRig rig;
        ASSERT_TRUE (rig.processor.navigatePluginHistory (-1));
        // Moves the clock from 1000 to 1500, which reaches the deadline without any real waiting.
        rig.nowMs += 500;
        ASSERT_TRUE (test::pumpMessagesUntil ([&] { return rig.report().outcome == Outcome::dropped; }));
        EXPECT_EQ (rig.report().reason, DropReason::timedOut);
        // Settling after the drop must not bring the request back; pumping gives a leftover one
        // the chance to show itself.
        rig.settle();
        test::pumpMessagesFor (30);
        EXPECT_TRUE (stepOn (rig.processor, 3)) << "nothing was undone";
    }

    UnsettledChildRig rig;
    ASSERT_TRUE (rig.processor.navigatePluginHistory (-1));
    // The sequence number tells a new report from the old one. The edit drops the waiting undo at
    // once, so the report is checked without pumping.
    const auto sequence = rig.report().sequence;
    toggleStep (rig.processor, 10);
    EXPECT_GT (rig.report().sequence, sequence);
    EXPECT_EQ (rig.report().outcome, Outcome::dropped);
    EXPECT_EQ (rig.report().reason, DropReason::superseded);
    rig.settle();
    test::pumpMessagesFor (30);
    EXPECT_TRUE (stepOn (rig.processor, 3));
    EXPECT_TRUE (stepOn (rig.processor, 10));
}

TEST (PluginProcessorHistory, TheDestructorClosesAnOpenRevisionGesture)
{
    auto processor = std::make_unique<PluginProcessor>();
    HostView host (*processor);
    processor->beginHostStateChangeGesture();
    ASSERT_EQ (host.gesturesBegun, 1);

    // HostView stays registered so that it still hears the gesture end from the destructor;
    // clearing the flag merely keeps it from unregistering at a processor that no longer exists.
    host.attached = false;
    processor.reset();
    EXPECT_EQ (host.gesturesEnded, 1);
}
} // namespace quenova
