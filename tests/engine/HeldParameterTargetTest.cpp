/*
 * Checks the searches that find, for an absolute step, the source step whose parameter event is
 * held and the distance to the next event. Their answers are compared with plain step-by-step
 * walks, either a reference function or a loop written out here, over thousands of random orders
 * that include damaged ones and steps at the ends of the 64-bit range. The last test shares one
 * shuffle cache between all its scenarios, where an answer taken from the wrong shuffle could
 * differ.
 */
#include "engine/HeldParameterTarget.h"
#include "engine/ParameterTransitionSequence.h"
#include "model/PlaybackOrderShuffleCache.h"
#include "reference/HeldParameterTargetReference.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <random>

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

/** Random orders as the engine writes them (a header and up to a few hundred segments in order
    of start, every mode, lengths 1..256 with the 32/33 domain edge) and, now and then, damaged
    ones: starts out of order, a count beyond the array, lengths out of range, unknown modes.
*/
struct RandomScenarios
{
    // Every draw comes from this one engine with a fixed seed, so scenario i depends on all draws
    // before it. To repeat a failing scenario, run from 0; adding, removing or moving a draw
    // changes the scenarios after it.
    std::mt19937_64 random { 0x5eed };

    long long between (long long lo, long long hi) { return std::uniform_int_distribution<long long> (lo, hi) (random); }
    bool chance (int percent) { return between (1, 100) <= percent; }

    PlaybackMode mode()
    {
        if (chance (2))
            return static_cast<PlaybackMode> (between (4, 200));

        return static_cast<PlaybackMode> (between (0, 3));
    }

    std::uint16_t length()
    {
        if (chance (5))
            return static_cast<std::uint16_t> (chance (50) ? 0 : between (257, 65535));

        const long long favourites[] = { 1, 2, 16, 31, 32, 33, 64, 100, 129, 255, 256 };
        return static_cast<std::uint16_t> (chance (50) ? favourites[between (0, 10)] : between (1, 256));
    }

    PlaybackOrder order (long long around)
    {
        PlaybackOrder result;
        result.mode = mode();
        result.length = length();
        result.seed = random();

        // Of 100 orders about 40 have no segments, 48 have 1 to 6 and 12 have 7 to 256, so the
        // loop below writes no further than index 255.
        const auto count = chance (40) ? 0 : (chance (80) ? between (1, 6) : between (7, 256));
        // Saturated: the cases reach the ends of the step range.
        constexpr auto lowest = std::numeric_limits<long long>::min();
        constexpr auto highest = std::numeric_limits<long long>::max();
        const auto back = between (0, 1500);
        // The comparison comes before the subtraction because signed overflow is undefined. With
        // around 100 above lowest and back 500, lowest + back is the larger and start becomes
        // lowest; otherwise counting begins up to 1500 steps before the step under test, which
        // puts segments on both sides of it.
        auto start = around < lowest + back ? lowest : around - back;

        for (long long i = 0; i < count; ++i)
        {
            // About one draw in ten is 0, which puts a segment at the same start as the one before
            // it.
            const auto forward = chance (10) ? 0 : between (1, 400);
            start = start > highest - forward ? highest : start + forward;
            // A braced list is evaluated from left to right, so the three draws happen in this
            // order with every compiler; as function arguments their order would be open.
            result.segments[static_cast<std::size_t> (i)] = { start, random(), mode(), length() };
        }

        result.segmentCount = static_cast<std::uint64_t> (count);

        if (chance (3) && count > 1)
            std::swap (result.segments[0].startAbsoluteStep, result.segments[1].startAbsoluteStep);

        // Set after the loop, which counts by its own variable, so only readers of the order meet
        // a count larger than the number of entries written.
        if (chance (2))
            result.segmentCount = 1000;

        return result;
    }

    StepMask steps()
    {
        StepMask mask;
        const auto kind = between (0, 5);
        const auto members = kind == 0 ? 1 : (kind == 1 ? between (2, 4) : (kind == 2 ? between (5, 40) : between (0, 256)));

        // Kind 5 draws evenly over 0 to 255; the others first draw an upper limit, which crowds
        // the members towards the low steps that short patterns reach. A step drawn twice is set
        // once, so a mask can hold fewer steps than members says, and zero members leave it empty.
        for (long long i = 0; i < members; ++i)
            mask.set (static_cast<int> (between (0, kind == 5 ? 255 : between (0, 255))));

        return mask;
    }

    std::int64_t absoluteStep()
    {
        if (chance (3))
            return std::numeric_limits<std::int64_t>::min() + between (0, 1000);

        if (chance (3))
            return std::numeric_limits<std::int64_t>::max() - between (0, 1000);

        return between (-5000, 5000);
    }
};
} // namespace

TEST (HeldParameterTarget, TheWindowCoversThreePassesOfTheLongestPatternInWholePages)
{
    // The pattern is rounded up to whole pages of 32 steps before it is tripled: 33 steps fill two
    // pages, and 3 * 64 gives 192; 100 steps fill four, and 3 * 128 gives 384.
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

    // Without event steps the answer is -1, not the fallback. From step 2 the search for 3 walks
    // back through 0 to -13, which is step 3 of the pass before; from -20 it reaches 10 at -22. In
    // the window rows 997 is source step 5 (997 - 31 * 32), the last such step before the order
    // shrinks at 1000, so 96 steps back is still found and 97 is not.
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

TEST (HeldParameterTarget, TheStretchSearchesAnswerAsTheStepByStepWalksOverRandomOrders)
{
    RandomScenarios scenarios;

    for (int i = 0; i < 20000; ++i)
    {
        const auto absoluteStep = scenarios.absoluteStep();
        const auto order = scenarios.order (absoluteStep);
        const auto events = scenarios.steps();
        const auto fallback = static_cast<int> (scenarios.between (-1, 255));

        ASSERT_EQ (resolveHeldParameterTarget (absoluteStep, events, order, fallback),
                   reference::resolveHeldParameterTargetReference (absoluteStep, events, order, fallback))
            << "scenario " << i;
        ASSERT_EQ (stepsToNextParameterEvent (absoluteStep, events, order),
                   reference::stepsToNextParameterEventReference (absoluteStep, events, order))
            << "scenario " << i;
    }
}

TEST (HeldParameterTarget, TheStretchSearchesFindTheSameAbsoluteStepAsTheWalksBothWays)
{
    RandomScenarios scenarios;

    for (int i = 0; i < 20000; ++i)
    {
        const auto absoluteStep = scenarios.absoluteStep();
        const auto order = scenarios.order (absoluteStep);
        const auto events = scenarios.steps();
        // The count includes the starting step, so 0 searches nothing and must give -1 both ways.
        const auto stepCount = scenarios.between (0, 1200);

        for (const auto direction : { -1, 1 })
        {
            auto expectedSource = -1;
            long long expectedStep = 0;
            const auto last = direction < 0 ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();

            for (long long a = absoluteStep, k = 0; k < stepCount; a += direction, ++k)
            {
                if (events.test (order.sourceStepForAbsoluteStep (a)))
                {
                    expectedSource = order.sourceStepForAbsoluteStep (a);
                    expectedStep = a;
                    break;
                }

                // At the end of the range the walk has to stop before a += direction runs, which
                // would overflow a signed number.
                if (a == last)
                    break;
            }

            long long foundStep = 0;
            const auto found = direction < 0 ? order.findLatestSourceStep (events, absoluteStep, stepCount, foundStep)
                                             : order.findEarliestSourceStep (events, absoluteStep, stepCount, foundStep);
            ASSERT_EQ (found, expectedSource) << "scenario " << i << ", direction " << direction;

            if (expectedSource >= 0)
            {
                ASSERT_EQ (foundStep, expectedStep) << "scenario " << i << ", direction " << direction;
            }
        }
    }
}

/*  One kept shuffle serves every look-up and search, whatever order, pass, seed or length asked
    before: it is keyed on the shuffle's own inputs, so a new order, a reshuffle, a new length or a
    seek to another pass must never be answered from the shuffle kept for the last.
*/
TEST (HeldParameterTarget, AKeptShuffleAnswersAsMakingItAfreshAcrossOrdersPassesAndSeeds)
{
    RandomScenarios scenarios;
    PlaybackOrderShuffleCache kept;

    for (int i = 0; i < 20000; ++i)
    {
        const auto absoluteStep = scenarios.absoluteStep();
        // Adding 1 to a length of 65535 wraps to 0 in the cast, so that scenario gets one of the
        // damaged lengths.
        auto order = scenarios.order (absoluteStep);

        // Now and then the same order reshuffled or with another length: the keys that differ least.
        if (scenarios.chance (20))
            order.seed ^= std::uint64_t { 1 } << scenarios.between (0, 63);
        else if (scenarios.chance (20))
            order.length = static_cast<std::uint16_t> (order.length + 1);

        const auto events = scenarios.steps();

        // Look-ups around the step, across the pass boundaries near it, in an order that hops.
        for (int k = 0; k < 6; ++k)
        {
            const auto offset = scenarios.between (-300, 300);
            // Stays at the step itself when the offset would leave the range: a step 100 above the
            // minimum with an offset of -300 compares below minimum + 300, so a is absoluteStep.
            const auto a = offset < 0 ? (absoluteStep < std::numeric_limits<long long>::min() - offset ? absoluteStep : absoluteStep + offset)
                                      : (absoluteStep > std::numeric_limits<long long>::max() - offset ? absoluteStep : absoluteStep + offset);
            ASSERT_EQ (order.sourceStepForAbsoluteStep (a, &kept), order.sourceStepForAbsoluteStep (a)) << "scenario " << i;
        }

        ASSERT_EQ (order.sourceStepForAbsoluteStep (absoluteStep, &kept), order.sourceStepForAbsoluteStep (absoluteStep))
            << "scenario " << i;

        // The searches read the shuffle kept for the step itself, which the look-up just made.
        const auto fallback = static_cast<int> (scenarios.between (-1, 255));
        ASSERT_EQ (resolveHeldParameterTarget (absoluteStep, events, order, fallback, &kept),
                   reference::resolveHeldParameterTargetReference (absoluteStep, events, order, fallback))
            << "scenario " << i;

        const auto stepCount = scenarios.between (0, 1200);
        // Both start at 0, so they can be compared even after a search without a hit, provided the
        // cache makes no difference to what is written.
        long long foundWith = 0;
        long long foundWithout = 0;
        ASSERT_EQ (order.findEarliestSourceStep (events, absoluteStep, stepCount, foundWith, &kept),
                   order.findEarliestSourceStep (events, absoluteStep, stepCount, foundWithout))
            << "scenario " << i;
        ASSERT_EQ (foundWith, foundWithout) << "scenario " << i;
    }
}
} // namespace quenova
