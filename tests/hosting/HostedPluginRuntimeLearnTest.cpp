/*
 * Checks how a learn session finds out which of the child's parameters the user means. A session
 * is begun, the child sends gestures or value changes, and polling shows whether the session is
 * still listening, has a candidate, is ambiguous or is over; confirming returns the result and
 * uses the session up. A gesture names its parameter at once, while a value change must first be
 * followed by quiet, so the tests step a clock to just before and onto each limit. The later tests
 * cover what ends a session and what makes a begin return 0, the id that means refusal.
 */
#include "hosting/EditorChildRuntime.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace quenova
{
namespace
{
using Status = HostedPluginRuntime::ParameterLearnStatus;
using LearnSourceKind = HostedPluginRuntime::ParameterLearnSourceKind;
using Poll = HostedPluginRuntime::ParameterLearnPoll;

constexpr int learnCutoff = 0;
constexpr int res = 1;
// Index of the parameter that learning passes over, whether it sends a gesture or a value.
constexpr int anonymous = 2;

// A poll holds its status and source kind as plain values; the casts let the tests compare them
// with named constants.
Status statusOf (const Poll& poll) { return static_cast<Status> (poll.status); }
LearnSourceKind kindOf (const Poll& poll) { return static_cast<LearnSourceKind> (poll.sourceKind); }

class HostedPluginRuntimeLearnTest : public test::EditorChildRuntime
{
protected:
    // Sends no value between begin and end, so whatever is learned from it comes from the gesture
    // alone.
    void gesture (int index)
    {
        authoring->parameter (index).beginChangeGesture();
        authoring->parameter (index).endChangeGesture();
    }

    // Steps through programs 0, 1 and 2 and wraps from 2 to 0, so the program set always differs
    // from the current one.
    void programChange() { authoring->setCurrentProgram ((authoring->getCurrentProgram() + 1) % 3); }

    /** What the track engine does between edits: process the authoring side, take the captures. */
    void settle()
    {
        runtime.flushAuthoringProcessorChanges();
        runtime.drainParameterChanges();
    }
};

TEST_F (HostedPluginRuntimeLearnTest, AGestureStartNamesItsParameterAtOnceAndConfirmReturnsIt)
{
    const auto session = runtime.beginParameterLearn();
    ASSERT_NE (session, 0u);
    EXPECT_EQ (statusOf (runtime.pollParameterLearn (session)), Status::listening);

    // The clock does not move before the next poll, which shows that a gesture needs no quiet
    // time.
    gesture (res);
    const auto poll = runtime.pollParameterLearn (session);
    EXPECT_EQ (statusOf (poll), Status::candidate);
    EXPECT_EQ (kindOf (poll), LearnSourceKind::gesture);
    EXPECT_EQ (poll.parameterIndex, res);
    EXPECT_EQ (poll.parameterId, "res");
    EXPECT_EQ (poll.parameterName, "Resonance");
    EXPECT_EQ (poll.session, session);
    EXPECT_EQ (poll.catalogueGeneration, runtime.getCatalogueGeneration());
    EXPECT_NE (poll.sequence, 0u);

    const auto confirmed = runtime.confirmParameterLearn (session);
    EXPECT_EQ (statusOf (confirmed), Status::candidate);
    EXPECT_EQ (confirmed.parameterId, "res");

    // Confirm consumed the session: it is unknown from now on.
    EXPECT_EQ (statusOf (runtime.pollParameterLearn (session)), Status::none);
}

TEST_F (HostedPluginRuntimeLearnTest, AValueChangeIsNamedOnlyAfterSeventyFiveMillisecondsOfQuiet)
{
    const auto session = runtime.beginParameterLearn();
    childMoves (learnCutoff, 0.9f);

    // At 74 ms the change is still pending; the one further millisecond below completes the 75.
    clock.advance (74);
    EXPECT_EQ (statusOf (runtime.pollParameterLearn (session)), Status::listening);

    clock.advance (1);
    const auto poll = runtime.pollParameterLearn (session);
    EXPECT_EQ (statusOf (poll), Status::candidate);
    EXPECT_EQ (kindOf (poll), LearnSourceKind::valueChange);
    EXPECT_EQ (poll.parameterIndex, learnCutoff);
}

TEST_F (HostedPluginRuntimeLearnTest, TwoParametersWithinTheQuietTimeAreAmbiguousUntilOneMovesAlone)
{
    const auto session = runtime.beginParameterLearn();
    childMoves (learnCutoff, 0.9f);
    clock.advance (40);
    // The second parameter moves 40 ms after the first, before the first has had its 75 ms of
    // quiet. At 115 ms both have gone quiet together, so neither can be named.
    childMoves (res, 0.8f);
    clock.advance (75);

    const auto ambiguous = runtime.pollParameterLearn (session);
    EXPECT_EQ (statusOf (ambiguous), Status::ambiguous);
    EXPECT_EQ (kindOf (ambiguous), LearnSourceKind::valueChange);
    EXPECT_NE (ambiguous.sequence, 0u);

    // Sets the next move well apart from the earlier pair. It reopens the question at once, so the
    // status goes back to listening, and 75 ms later the parameter that moved alone is named with
    // a higher sequence.
    clock.advance (100);
    childMoves (res, 0.7f);
    EXPECT_EQ (statusOf (runtime.pollParameterLearn (session)), Status::listening);
    clock.advance (75);

    const auto named = runtime.pollParameterLearn (session);
    EXPECT_EQ (statusOf (named), Status::candidate);
    EXPECT_EQ (named.parameterIndex, res);
    EXPECT_GT (named.sequence, ambiguous.sequence);
}

TEST_F (HostedPluginRuntimeLearnTest, AProgramChangeClearsTheCandidateAndSuppressesLearningForAQuarterSecond)
{
    const auto session = runtime.beginParameterLearn();
    gesture (learnCutoff);
    ASSERT_EQ (statusOf (runtime.pollParameterLearn (session)), Status::candidate);

    // Starts the 250 ms of suppression, counted from here. The poll at 75 ms finds the earlier
    // gesture's candidate gone and the status ambiguous.
    programChange();
    clock.advance (75);
    EXPECT_EQ (statusOf (runtime.pollParameterLearn (session)), Status::ambiguous);

    // Sent at 75 ms, inside the suppression. By the poll at 175 ms the value has been quiet for
    // 100 ms, so listening means that it was ignored and is not just pending.
    gesture (res);
    childMoves (res, 0.1f);
    clock.advance (100);
    EXPECT_EQ (statusOf (runtime.pollParameterLearn (session)), Status::listening) << "ignored within 250 ms";

    // Brings the time since the program change to 75 + 100 + 75 = 250 ms, the first moment tested
    // at which a gesture counts again.
    clock.advance (75);
    gesture (res);
    const auto poll = runtime.pollParameterLearn (session);
    EXPECT_EQ (statusOf (poll), Status::candidate);
    EXPECT_EQ (poll.parameterIndex, res);
}

TEST_F (HostedPluginRuntimeLearnTest, ConfirmRightAfterAValueChangeReturnsThatParameter)
{
    const auto session = runtime.beginParameterLearn();
    // Makes a candidate at once, so the confirm has to prefer the later value change over a result
    // that is already there.
    gesture (res);
    childMoves (learnCutoff, 0.3f);
    // Only 10 of the 75 ms have passed: a confirm does not wait for the quiet time that a poll
    // would need.
    clock.advance (10);

    const auto confirmed = runtime.confirmParameterLearn (session);
    EXPECT_EQ (statusOf (confirmed), Status::candidate);
    EXPECT_EQ (kindOf (confirmed), LearnSourceKind::valueChange);
    EXPECT_EQ (confirmed.parameterIndex, learnCutoff);
}

TEST_F (HostedPluginRuntimeLearnTest, WhatIsNotRealtimeCapableOrWasTheRuntimesOwnWriteIsNotLearned)
{
    const auto session = runtime.beginParameterLearn();
    gesture (anonymous);
    childMoves (anonymous, 0.4f);
    // This value is written through the runtime and not by the child, so it must not become a
    // candidate even though it changes a parameter that can be learned.
    ASSERT_TRUE (runtime.applyParameterValues ({ { learnCutoff, 0.9f } }, false));
    clock.advance (200);

    EXPECT_EQ (statusOf (runtime.pollParameterLearn (session)), Status::listening);
    // With nothing learned, a confirm answers listening instead of returning a candidate.
    EXPECT_EQ (statusOf (runtime.confirmParameterLearn (session)), Status::listening);
}

TEST_F (HostedPluginRuntimeLearnTest, EndedSessionsAnswerEndedOrNoneAndIdsAreNeverReused)
{
    std::set<std::uint64_t> ids;

    const auto cancelled = runtime.beginParameterLearn();
    ids.insert (cancelled);
    EXPECT_FALSE (runtime.cancelParameterLearn (0));
    EXPECT_TRUE (runtime.cancelParameterLearn (cancelled));
    // A session can be cancelled once; after that its id is unknown and polls as none, as it does
    // after a confirm. A session closed by something else, such as a newer begin or a clear, polls
    // as ended.
    EXPECT_FALSE (runtime.cancelParameterLearn (cancelled));
    EXPECT_EQ (statusOf (runtime.pollParameterLearn (cancelled)), Status::none);
    EXPECT_EQ (statusOf (runtime.pollParameterLearn (0)), Status::none);

    const auto replaced = runtime.beginParameterLearn();
    ids.insert (replaced);
    const auto current = runtime.beginParameterLearn();
    ids.insert (current);
    EXPECT_EQ (statusOf (runtime.pollParameterLearn (replaced)), Status::ended) << "a newer session is open";
    EXPECT_EQ (statusOf (runtime.confirmParameterLearn (replaced)), Status::ended);

    runtime.clear();   // detaches the observer
    EXPECT_EQ (statusOf (runtime.pollParameterLearn (current)), Status::ended);
    EXPECT_EQ (runtime.beginParameterLearn(), 0u) << "no child, no catalogue";

    // Three distinct ids in the set show that neither cancelling nor replacing a session frees its
    // id for reuse.
    EXPECT_EQ (ids.size(), 3u);
    EXPECT_EQ (ids.count (0), 0u);
}

TEST_F (HostedPluginRuntimeLearnTest, ACandidateWhoseCatalogueChangedEndsTheSession)
{
    const auto session = runtime.beginParameterLearn();
    gesture (learnCutoff);

    authoring->updateHostDisplay (juce::AudioProcessor::ChangeDetails().withParameterInfoChanged (true));
    EXPECT_EQ (statusOf (runtime.pollParameterLearn (session)), Status::ended);

    // The next begin refreshes the catalogue against the child and starts a new generation.
    settle();
    // Read after settling and right before the begin, so the step of one can only come from the
    // begin itself.
    const auto generation = runtime.getCatalogueGeneration();
    const auto next = runtime.beginParameterLearn();
    ASSERT_NE (next, 0u);
    EXPECT_EQ (runtime.getCatalogueGeneration(), generation + 1);
    EXPECT_EQ (runtime.pollParameterLearn (next).catalogueGeneration, generation + 1);
}

TEST_F (HostedPluginRuntimeLearnTest, BeginIsRefusedWhileTheMountIsOpenOrCaptureIsDirty)
{
    const auto mount = runtime.beginCurrentEditorMount (false);
    ASSERT_NE (mount, 0u);
    EXPECT_EQ (runtime.beginParameterLearn(), 0u);
    EXPECT_FALSE (runtime.cancelCurrentEditorMount (mount));
    // The quarantine outlasts the cancel call and is over once the clock has moved 20 ms. The 500
    // ms after that rule out the mount as the reason for the next refusal, leaving only the dirty
    // capture.
    clock.advance (20);
    ASSERT_FALSE (runtime.isEditorMountQuarantining());
    clock.advance (500);   // the window after the mount closes

    authoring->updateHostDisplay (juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged (true));
    EXPECT_EQ (runtime.beginParameterLearn(), 0u) << "capture dirty";
    // Processing and draining the pending change clears the dirty state, so the same call now
    // succeeds.
    settle();
    EXPECT_NE (runtime.beginParameterLearn(), 0u);
}

TEST_F (HostedPluginRuntimeLearnTest, ABeginWaitsForCallbacksInFlightAndGivesUpAfterAQuarterSecond)
{
    // A child thread stays inside a value callback: with no owner to capture it and no step
    // targeted, the value goes straight to the render child, whose callback lock is held here as
    // the audio thread holds it while the child renders.
    ASSERT_EQ (runtime.getParameterEditTarget(), -1);
    const auto notificationsBefore = runtime.getExternalNotificationCount();
    // Declared outside the lock's scope because the destructor of a future from std::async waits
    // for its task, and this task cannot finish while the lock is held.
    std::future<void> childThread;

    {
        const juce::ScopedLock audioBlock (render->getCallbackLock());
        childThread = std::async (std::launch::async, [this] { childMoves (learnCutoff, 0.2f); });

        // The count rises once the child thread's callback has been noticed, so the begin below is
        // sure to meet a callback in flight and not a thread that has yet to start.
        while (runtime.getExternalNotificationCount() == notificationsBefore)
            std::this_thread::yield();

        EXPECT_EQ (runtime.beginParameterLearn(), 0u);
    }

    // The lock is released by now, so the child thread can finish; waiting for it here ensures
    // that no callback is in flight when the last begin is tried.
    childThread.get();
    settle();
    EXPECT_NE (runtime.beginParameterLearn(), 0u);
}
} // namespace
} // namespace quenova
