#include "engine/HeldParameterTarget.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <limits>

namespace quenova
{
namespace
{
StepMask stepsOf (std::initializer_list<int> steps)
{
    StepMask mask;

    for (const auto step : steps)
        mask.set (step);

    return mask;
}

PlaybackOrder forwardOrder (int length)
{
    PlaybackOrder order;
    order.length = static_cast<std::uint16_t> (length);
    return order;
}

/** Forward over 32 steps until absolute step 1000, then a one-step pattern (always step 0). */
PlaybackOrder orderShrinkingToOneStepAt1000()
{
    auto order = forwardOrder (32);
    order.segments[0] = { 1000, 0, PlaybackMode::forward, 1 };
    order.segmentCount = 1;
    return order;
}
} // namespace

TEST (HeldParameterTarget, TheWindowCoversThreePassesOfTheLongestPatternInWholePages)
{
    const struct { const char* why; int length; int segmentLength; int expected; } rows[] = {
        { "one page", 32, 0, 96 },
        { "one step more than a page", 33, 0, 192 },
        { "the longest pattern", 256, 0, 768 },
        { "a length of 0 reads as 1", 0, 0, 96 },
        { "a longer segment wins", 16, 100, 384 },
        { "a shorter segment does not", 100, 16, 384 },
        { "a damaged segment length reads as 256", 16, 4000, 768 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto order = forwardOrder (row.length);

        if (row.segmentLength > 0)
        {
            order.segments[0] = { 50, 0, PlaybackMode::forward, static_cast<std::uint16_t> (row.segmentLength) };
            order.segmentCount = 1;
        }

        EXPECT_EQ (parameterSearchWindowSteps (order), row.expected);
    }
}

TEST (HeldParameterTarget, TheLastEventStepAtOrBeforeTheAbsoluteStepIsHeld)
{
    constexpr int fallback = 9;
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();

    const struct { const char* why; PlaybackOrder order; std::int64_t absoluteStep; StepMask events; int expected; } rows[] = {
        { "no event steps", forwardOrder (16), 5, {}, -1 },
        { "the step itself", forwardOrder (16), 3, stepsOf ({ 3 }), 3 },
        { "an earlier step", forwardOrder (16), 5, stepsOf ({ 3, 7 }), 3 },
        { "the previous pass", forwardOrder (16), 2, stepsOf ({ 3 }), 3 },
        { "before the origin", forwardOrder (16), -20, stepsOf ({ 10 }), 10 },
        { "a step outside the pattern is never reached", forwardOrder (16), 5, stepsOf ({ 200 }), fallback },
        { "the last step of the window is searched", orderShrinkingToOneStepAt1000(), 997 + 96, stepsOf ({ 5 }), 5 },
        { "one step beyond the window is not", orderShrinkingToOneStepAt1000(), 997 + 97, stepsOf ({ 5 }), fallback },
        { "the lowest absolute step does not wrap", forwardOrder (16), int64Min, stepsOf ({ 200 }), fallback },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (resolveHeldParameterTarget (row.absoluteStep, row.events, row.order, fallback), row.expected);
    }
}
} // namespace quenova
