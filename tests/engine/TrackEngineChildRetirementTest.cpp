#include "engine/TrackEngine.h"

#include "engine/TrackEngineTestAccess.h"
#include "engine/TrackProcessorDouble.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/TestInstrumentModule.h"

#include <gtest/gtest.h>

/*  A child pair that leaves service is taken apart one phase per message-loop turn. An engine
    destroyed between those turns must finish the job itself: a pair left behind keeps its
    instances, their VST3 host contexts and the module alive until the process exits.
*/

namespace quenova
{
namespace
{
using RetirementAccess = TrackEngineTestAccess;

enum class RetirementEnd { afterPlaying, rightAfterASwap, rightAfterAClear, afterASwapAndAClear };

class TrackEngineChildRetirement : public ::testing::TestWithParam<RetirementEnd>
{
protected:
    TrackEngine& engine() { return processor->getEngine(); }

    bool loadTestInstrument()
    {
        engine().loadPluginFromFile (juce::File (test::testInstrumentBundle()));
        return test::pumpMessagesUntil ([this] { return ! RetirementAccess::isChildOperationRunning (engine()); }, 20000)
            && engine().getHostedRuntime().hasPlugin();
    }

    void play (int blocks)
    {
        for (int i = 0; i < blocks; ++i)
            processor->processSubBlock (256);
    }

    test::TestInstrumentModule module;
    std::unique_ptr<test::TrackProcessorDouble> processor = std::make_unique<test::TrackProcessorDouble> (false);
};
} // namespace

TEST_P (TrackEngineChildRetirement, DestroyingTheEngineWhileAPairIsBeingRetiredLeavesNoChildInstanceAlive)
{
    ASSERT_TRUE (module.isOpen());
    ASSERT_EQ (module.liveInstances(), 0);

    ASSERT_TRUE (loadTestInstrument());
    engine().setStepEnabled (0, true);
    processor->start();
    play (8);
    EXPECT_EQ (module.liveInstances(), 2) << "a render and an authoring instance";

    const auto end = GetParam();

    if (end != RetirementEnd::afterPlaying && end != RetirementEnd::rightAfterAClear)
    {
        ASSERT_TRUE (loadTestInstrument());
        play (4);
    }

    if (end == RetirementEnd::rightAfterAClear || end == RetirementEnd::afterASwapAndAClear)
        engine().clearHostedPlugin();

    processor.reset();
    EXPECT_TRUE (test::pumpMessagesUntil ([this] { return module.liveInstances() == 0; }, 2000))
        << module.liveInstances() << " instances left";
}

INSTANTIATE_TEST_SUITE_P (Ends, TrackEngineChildRetirement,
                          ::testing::Values (RetirementEnd::afterPlaying, RetirementEnd::rightAfterASwap,
                                             RetirementEnd::rightAfterAClear, RetirementEnd::afterASwapAndAClear));
} // namespace quenova
