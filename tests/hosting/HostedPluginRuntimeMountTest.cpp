/*
 * Exercises the life of an editor mount, the span in which changes the child reports are put back
 * instead of captured as edits. A test begins a mount, keeps its id, moves the child through the
 * fixture, and polls; the poll reverts drift to the baseline and hands out the change count and
 * revision that a finish must quote. Mounts end by finishing, by cancelling, which settles on the
 * fixture's clock, or by clearing the runtime. The clock moves only when a test advances it, so
 * the timing checks are exact to the millisecond.
 */
#include "hosting/EditorChildRuntime.h"

#include <gtest/gtest.h>

#include <future>

namespace quenova
{
namespace
{
using MountPoll = HostedPluginRuntime::EditorMountPoll;

// Index of the parameter that these tests move and read back; the fixture's child starts with it
// at 0.5.
constexpr int cutoff = 0;

class HostedPluginRuntimeMountTest : public test::EditorChildRuntime
{
protected:
    /** Polls and finishes until the mount closes; returns how many finishes it took. */
    int closeMount (std::uint64_t mountId)
    {
        // Finishing takes more than one step and a poll may report the mount as unsettled, so each
        // attempt polls afresh and passes on exactly what that poll returned. An attempt counts
        // even if its poll was not settled. The limit of 20 turns a mount that never closes into
        // -1 instead of a hang.
        for (int attempt = 1; attempt <= 20; ++attempt)
        {
            const auto poll = runtime.pollCurrentEditorMount (mountId);

            if (poll.open && poll.settled && runtime.finishCurrentEditorMount (mountId, poll.changeCount, poll.authoringRevision))
                return attempt;
        }

        return -1;
    }
};

TEST_F (HostedPluginRuntimeMountTest, AQuietMountClosesInTwoStepsAndOpensThePostMountWindow)
{
    const auto mountId = runtime.beginCurrentEditorMount (false);
    ASSERT_NE (mountId, 0u);
    EXPECT_TRUE (runtime.isEditorMountQuarantining());
    EXPECT_EQ (runtime.beginCurrentEditorMount (false), 0u) << "one mount at a time";

    const auto poll = runtime.pollCurrentEditorMount (mountId);
    EXPECT_TRUE (poll.open);
    EXPECT_TRUE (poll.settled);
    // The first finish is refused even with current values, and it also outdates them: repeating
    // the same pair fails again. A new poll supplies the pair that closes the mount, which is why
    // closeMount then needs a single attempt.
    EXPECT_FALSE (runtime.finishCurrentEditorMount (mountId, poll.changeCount, poll.authoringRevision)) << "first step";
    EXPECT_FALSE (runtime.finishCurrentEditorMount (mountId, poll.changeCount, poll.authoringRevision)) << "stale values";

    EXPECT_EQ (closeMount (mountId), 1);
    EXPECT_FALSE (runtime.isEditorMountQuarantining());
    // A closed mount's id is no longer known, so its poll equals a default-constructed result.
    EXPECT_EQ (runtime.pollCurrentEditorMount (mountId), MountPoll {});
    EXPECT_NE (runtime.getPostRestoreExpectation().program, -1);

    EXPECT_NE (runtime.beginCurrentEditorMount (false), 0u) << "closed mounts free the way for the next";
}

TEST_F (HostedPluginRuntimeMountTest, ChangesWhileOpenAreRevertedAndNeverCaptured)
{
    const auto mountId = runtime.beginCurrentEditorMount (false);
    childMoves (cutoff, 0.9f);

    // The move to 0.9 must not surface as a user edit, neither here nor after the mount has
    // closed.
    EXPECT_TRUE (runtime.drainParameterChanges().empty());
    const auto poll = runtime.pollCurrentEditorMount (mountId);
    EXPECT_TRUE (poll.open);
    EXPECT_FLOAT_EQ (valueOf (cutoff), 0.5f) << "the baseline is back";

    // A value equal to the baseline is no change.
    const auto before = runtime.pollCurrentEditorMount (mountId).changeCount;
    childMoves (cutoff, 0.5f);
    EXPECT_EQ (runtime.pollCurrentEditorMount (mountId).changeCount, before);

    EXPECT_GT (closeMount (mountId), 0);
    EXPECT_TRUE (runtime.drainParameterChanges().empty());
    EXPECT_FLOAT_EQ (valueOf (cutoff), 0.5f);
}

TEST_F (HostedPluginRuntimeMountTest, AChildThatKeepsDriftingIsRevertedEightTimesThenAccepted)
{
    const auto mountId = runtime.beginCurrentEditorMount (false);

    // Each round moves the child to 0.9 and lets one poll pull it back to 0.5. The eight rounds
    // use up the reverts, so the ninth move stays and its poll reports settled; a child that never
    // stops drifting therefore cannot hold the mount open.
    for (int i = 0; i < 8; ++i)
    {
        childMoves (cutoff, 0.9f);
        runtime.pollCurrentEditorMount (mountId);
        EXPECT_FLOAT_EQ (valueOf (cutoff), 0.5f) << i;
    }

    childMoves (cutoff, 0.9f);
    const auto poll = runtime.pollCurrentEditorMount (mountId);
    EXPECT_FLOAT_EQ (valueOf (cutoff), 0.9f) << "the ninth drift stays";
    EXPECT_TRUE (poll.settled);
    EXPECT_GT (closeMount (mountId), 0);
}

TEST_F (HostedPluginRuntimeMountTest, OnlyAProgramOtherThanTheBaselineCountsAsAChange)
{
    const auto mountId = runtime.beginCurrentEditorMount (false);
    const auto count = runtime.pollCurrentEditorMount (mountId).changeCount;

    // Program 0 is the baseline's own program, so selecting it leaves the count alone, while
    // program 2 raises it.
    authoring->setCurrentProgram (0);
    EXPECT_EQ (runtime.pollCurrentEditorMount (mountId).changeCount, count);

    authoring->setCurrentProgram (2);
    const auto poll = runtime.pollCurrentEditorMount (mountId);
    EXPECT_GT (poll.changeCount, count);
    EXPECT_EQ (authoring->getCurrentProgram(), 0) << "the baseline state carries the program back";
}

TEST_F (HostedPluginRuntimeMountTest, InvalidateAsksForAnotherSettleAndUnknownIdsAreRefused)
{
    const auto mountId = runtime.beginCurrentEditorMount (false);
    const auto poll = runtime.pollCurrentEditorMount (mountId);

    // Zero is what a refused begin returns, so it never names a mount.
    EXPECT_FALSE (runtime.invalidateCurrentEditorMount (0));
    EXPECT_FALSE (runtime.invalidateCurrentEditorMount (mountId + 1));
    EXPECT_TRUE (runtime.invalidateCurrentEditorMount (mountId));
    EXPECT_FALSE (runtime.finishCurrentEditorMount (mountId, poll.changeCount, poll.authoringRevision));
    EXPECT_FALSE (runtime.finishCurrentEditorMount (mountId + 1, poll.changeCount, poll.authoringRevision));
    EXPECT_EQ (runtime.pollCurrentEditorMount (mountId + 1), MountPoll {});
    // The result tells whether the id is closed, not whether this call closed something, so an
    // unknown id gives true.
    EXPECT_TRUE (runtime.cancelCurrentEditorMount (mountId + 1)) << "nothing of that id remains open";
}

TEST_F (HostedPluginRuntimeMountTest, ACancellationSettlesForTwentyMillisecondsThenCompletesOnce)
{
    const auto mountId = runtime.beginCurrentEditorMount (false);

    // The first cancel only starts the settling time and returns false. Until that time is over,
    // asking again changes nothing and no new mount can begin.
    EXPECT_FALSE (runtime.cancelCurrentEditorMount (mountId));
    EXPECT_FALSE (runtime.cancelCurrentEditorMount (mountId)) << "still settling";
    EXPECT_FALSE (runtime.completePendingEditorCancellation());
    EXPECT_EQ (runtime.beginCurrentEditorMount (false), 0u) << "closing";

    // At 19 ms the mount still quarantines; the next millisecond reaches 20 and the timer closes
    // it without a further call.
    clock.advance (19);
    EXPECT_TRUE (runtime.isEditorMountQuarantining());
    clock.advance (1);   // the timer completes it

    EXPECT_FALSE (runtime.isEditorMountQuarantining());
    EXPECT_TRUE (runtime.cancelCurrentEditorMount (mountId));
    EXPECT_TRUE (runtime.completePendingEditorCancellation());
    // Running on for another 100 ms shows that the owner hears of the completion once and no timer
    // repeats it.
    clock.advance (100);
    EXPECT_EQ (takeEvents(), std::vector<std::string> { "cancellation complete" });
}

TEST_F (HostedPluginRuntimeMountTest, ACancellationRetriesEveryTenMillisecondsWhileTheChildIsBusy)
{
    const auto mountId = runtime.beginCurrentEditorMount (false);
    childMoves (cutoff, 0.9f);

    // The child answers the next two re-applications with a report of its own, from its own
    // thread, so those polls cannot settle.
    int busyAnswers = 2;
    // Waiting on the future makes the child's report arrive before the re-application returns, yet
    // from a thread other than the one applying the state.
    authoring->onStateApplied = [this, &busyAnswers]
    {
        if (busyAnswers-- > 0)
            std::async (std::launch::async, [this] { authoring->setCurrentProgram (1); }).get();
    };

    EXPECT_FALSE (runtime.cancelCurrentEditorMount (mountId));
    // The tries fall at 20, 30 and 40 ms. The child answers the first two, so the mount is still
    // quarantining at 39 ms, and the third try finds it quiet and completes.
    clock.advance (20);
    clock.advance (10);
    EXPECT_TRUE (runtime.isEditorMountQuarantining());
    clock.advance (9);
    EXPECT_TRUE (runtime.isEditorMountQuarantining());
    clock.advance (1);

    EXPECT_FALSE (runtime.isEditorMountQuarantining());
    EXPECT_FLOAT_EQ (valueOf (cutoff), 0.5f);
    EXPECT_EQ (takeEvents(), std::vector<std::string> { "cancellation complete" });
    // The callback refers to a local of this test body, so it is removed before that local goes
    // away.
    authoring->onStateApplied = nullptr;
}

TEST_F (HostedPluginRuntimeMountTest, ADetachClosesTheMountWithoutTellingTheOwner)
{
    const auto mountId = runtime.beginCurrentEditorMount (false);
    runtime.clear();

    EXPECT_FALSE (runtime.isEditorMountQuarantining());
    EXPECT_EQ (runtime.pollCurrentEditorMount (mountId), MountPoll {});
    // With the mount gone there is no cancellation left to wait for, which counts as complete.
    EXPECT_TRUE (runtime.completePendingEditorCancellation());
    EXPECT_EQ (runtime.beginCurrentEditorMount (false), 0u) << "no child";
    // The clock runs well past the 20 ms settling time to show that no late event reaches the
    // owner.
    clock.advance (100);
    EXPECT_TRUE (takeEvents().empty());
}

TEST_F (HostedPluginRuntimeMountTest, AMountTakesTheEditsMadeBeforeItAndCapturesAgainAfterIt)
{
    childMoves (cutoff, 0.7f);
    const auto mountId = runtime.beginCurrentEditorMount (false);
    ASSERT_NE (mountId, 0u);
    // Beginning the mount takes the pending 0.7 out of the queue and into the baseline, so a later
    // revert returns to 0.7 and not to the child's initial 0.5.
    EXPECT_TRUE (runtime.drainParameterChanges().empty()) << "flushed by the mount";
    runtime.pollCurrentEditorMount (mountId);
    EXPECT_FLOAT_EQ (valueOf (cutoff), 0.7f) << "the baseline holds the user's edit";
    EXPECT_GT (closeMount (mountId), 0);

    // Closing opens the post-mount window, so the clock moves on by 500 ms before a child move is
    // expected to count as an edit again.
    clock.advance (500);
    childMoves (cutoff, 0.2f);
    const auto changes = runtime.drainParameterChanges();
    ASSERT_EQ (changes.size(), 1u);
    EXPECT_FLOAT_EQ (changes[0].value, 0.2f);
}
} // namespace
} // namespace quenova
