/*
 * Begins a parameter learn on track 0 first without a child and then with one, showing that 0 is
 * the refusal and that a non-zero session id is one the track's own hosted runtime can cancel.
 */
#include "processor/PluginProcessor.h"

#include "support/EditorTestChild.h"

#include <gtest/gtest.h>

namespace quenova
{
TEST (PluginProcessorHostedLearn, ALearnSessionOpensOnTheTracksChildAndIsRefusedWithoutOne)
{
    PluginProcessor processor;
    EXPECT_EQ (processor.beginHostedParameterLearn (0), 0u) << "no child";
    EXPECT_EQ (processor.beginHostedParameterLearn (-1), 0u);
    EXPECT_EQ (processor.beginHostedParameterLearn (1), 0u);

    // The child pair goes straight into the track's runtime, so the same call that returned 0
    // above now succeeds.
    auto& runtime = processor.getTrackRuntime (0)->engine->getHostedRuntime();
    ASSERT_TRUE (runtime.installChildPairForTesting (std::make_unique<test::EditorTestChild>(), std::make_unique<test::EditorTestChild>(),
                                                     test::EditorTestChild::describe())
                     .succeeded);

    const auto session = processor.beginHostedParameterLearn (0);
    EXPECT_NE (session, 0u);
    EXPECT_TRUE (runtime.cancelParameterLearn (session));
}
} // namespace quenova
