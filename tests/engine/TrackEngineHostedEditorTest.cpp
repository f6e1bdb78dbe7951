/*
 * Checks how a TrackEngine guards the editor mounts, learn sessions and edits of its hosted
 * plugin. The fixture installs a pair of test children and keeps a pointer to the authoring one,
 * so a test can change the child directly and see what the engine makes of it. Mounts and learn
 * sessions are named by numeric ids, and an id of 0 means the engine refused to begin one. Nothing
 * waits on real time, because the runtime is given a clock that the tests advance.
 */
#include "engine/TrackEngine.h"

#include "engine/TrackEngineEditObservation.h"
#include "engine/TrackEngineTestAccess.h"
#include "support/EditorTestChild.h"
#include "support/ManualScheduler.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
using Access = TrackEngineTestAccess;
using LearnStatus = HostedPluginRuntime::ParameterLearnStatus;

/** An instrument track whose child is an EditorTestChild, with a clock the test moves. */
class TrackEngineHostedEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock goes in before the child pair, so work that the installation schedules already
        // runs on it.
        engine->getHostedRuntime().setSchedulerForTesting (clock);
        auto authoringChild = std::make_unique<test::EditorTestChild>();
        // Taken before the move below, which hands ownership to the runtime and leaves
        // authoringChild empty.
        authoring = authoringChild.get();
        ASSERT_TRUE (engine->getHostedRuntime()
                         .installChildPairForTesting (std::make_unique<test::EditorTestChild>(), std::move (authoringChild),
                                                      test::EditorTestChild::describe())
                         .succeeded);
        clock.advance (500);
    }

    // Declared before the engine so that it is destroyed after it; the engine's runtime is given
    // this object in SetUp.
    test::ManualScheduler clock;
    std::unique_ptr<TrackEngine> engine = test::makeEngine();
    test::EditorTestChild* authoring = nullptr;
};

TEST_F (TrackEngineHostedEditorTest, TheMountAndTheEditorGoThroughTheEngine)
{
    const auto mountId = engine->beginHostedEditorMount (false);
    ASSERT_NE (mountId, 0u);
    EXPECT_EQ (engine->beginHostedEditorMount (false), 0u);

    auto editor = engine->createHostedEditor (mountId);
    EXPECT_NE (editor, nullptr);
    EXPECT_TRUE (engine->invalidateHostedEditorMount (mountId));

    auto closed = false;

    // Bounded, so a mount that never settles fails the test instead of hanging it. The finish call
    // is reached only for an open, settled mount, and it passes back the change count and revision
    // of that same poll.
    for (int i = 0; i < 10 && ! closed; ++i)
    {
        const auto poll = engine->pollHostedEditorMount (mountId);
        closed = poll.open && poll.settled && engine->finishHostedEditorMount (mountId, poll.changeCount, poll.authoringRevision);
    }

    EXPECT_TRUE (closed);
    EXPECT_TRUE (engine->cancelHostedEditorMount (mountId)) << "no longer open";
}

TEST_F (TrackEngineHostedEditorTest, NothingBeginsWhileAChildOperationRuns)
{
    Access::setChildOperation (*engine, true);
    EXPECT_EQ (engine->beginHostedEditorMount (false), 0u);
    EXPECT_EQ (engine->beginHostedParameterLearn(), 0u);

    Access::setChildOperation (*engine, false);
    // The two refusals left nothing behind: a session can begin as soon as the flag is cleared.
    EXPECT_NE (engine->beginHostedParameterLearn(), 0u);
}

TEST_F (TrackEngineHostedEditorTest, ANewMountWaitsForACancelledOneToComplete)
{
    const auto mountId = engine->beginHostedEditorMount (false);
    // False means the cancel has not completed yet. The mount keeps blocking a new one until the
    // clock moves on.
    EXPECT_FALSE (engine->cancelHostedEditorMount (mountId));
    EXPECT_EQ (engine->beginHostedEditorMount (false), 0u);

    clock.advance (20);
    EXPECT_NE (engine->beginHostedEditorMount (false), 0u);
}

TEST_F (TrackEngineHostedEditorTest, LearnIsRefusedWhileTheChildIsUnsettledAndReportsWhatMoved)
{
    authoring->parameter (0).setValueNotifyingHost (0.1f);
    EXPECT_EQ (engine->beginHostedParameterLearn(), 0u) << "the edit is not processed yet";

    // The edit travels in stages, so the order matters: first the authoring child's own changes
    // are processed, then the engine's parameter changes are flushed, then what is left in the
    // runtime is drained.
    engine->getHostedRuntime().flushAuthoringProcessorChanges();
    engine->flushHostedParameterChanges();
    engine->getHostedRuntime().drainParameterChanges();
    const auto session = engine->beginHostedParameterLearn();
    ASSERT_NE (session, 0u);

    // The start of a gesture is enough to make a parameter the candidate; its value is not changed
    // here.
    authoring->parameter (1).beginChangeGesture();
    EXPECT_EQ (static_cast<LearnStatus> (engine->pollHostedParameterLearn (session).status), LearnStatus::candidate);
    const auto confirmed = engine->confirmHostedParameterLearn (session);
    EXPECT_EQ (confirmed.parameterId, "res");
    authoring->parameter (1).endChangeGesture();

    // Confirming ended the first session, so another can begin. Its id can be cancelled once, and
    // a second cancel reports false.
    const auto cancelled = engine->beginHostedParameterLearn();
    EXPECT_TRUE (engine->cancelHostedParameterLearn (cancelled));
    EXPECT_FALSE (engine->cancelHostedParameterLearn (cancelled));
}

TEST_F (TrackEngineHostedEditorTest, ProgramAndParameterEditsReturnWhatTheRuntimeAccepted)
{
    EXPECT_TRUE (engine->setHostedProgram (2));
    EXPECT_EQ (authoring->getCurrentProgram(), 2);
    // Program 2 was accepted above, while 3 and -1 lie outside the child's programs and are
    // refused.
    EXPECT_FALSE (engine->setHostedProgram (3));
    EXPECT_FALSE (engine->setHostedProgram (-1));

    EXPECT_TRUE (engine->setHostedParameterNormalized ("cutoff", 0.3f));
    EXPECT_FLOAT_EQ (authoring->parameter (0).getValue(), 0.3f);
    EXPECT_FALSE (engine->setHostedParameterNormalized ("nothing", 0.3f));

    // An engine with no child installed refuses with the same values: false, a null editor or an
    // id of 0.
    const auto bare = test::makeEngine();
    EXPECT_FALSE (bare->setHostedProgram (0));
    EXPECT_FALSE (bare->setHostedParameterNormalized ("cutoff", 0.3f));
    EXPECT_EQ (bare->createHostedEditor (0), nullptr);
    EXPECT_EQ (bare->beginHostedEditorMount (false), 0u);
    EXPECT_EQ (bare->beginHostedParameterLearn(), 0u);
}
} // namespace
} // namespace quenova
