/*
 * Checks how parameter locks on a step pattern turn into timed fades: which event step is held at
 * an absolute step, how far off the next one is, and where the ramp towards it starts and ends in
 * samples. The builders below make a play order and a lane of locked values, which the cases pass
 * to free functions or to a sequence object. That object holds pointers to its lanes, references
 * and macro values, and answers from a cache whether a step changes anything. The last cases cover
 * the value comparison and the endpoint value under those answers.
 */
#include "engine/ParameterTransitionSequence.h"

#include "engine/HeldParameterTarget.h"
#include "support/StepMaskBuilders.h"

#include <gtest/gtest.h>

#include <limits>

namespace quenova
{
namespace
{
// Sets the length alone and leaves the other members at their defaults. Cases that need a mid-run
// change add segments to the result themselves.
PlaybackOrder forwardTransitionOrder (int length)
{
    PlaybackOrder order;
    order.length = static_cast<std::uint16_t> (length);
    return order;
}

/** One bound parameter at baseline 0.5 with the given locks. */
ParameterLockPlaybackLane laneWithLocks (std::initializer_list<std::pair<int, float>> locks, float baseline = 0.5f)
{
    ParameterLockPlaybackLane lane;
    lane.baseline = baseline;
    // The baseline goes in first so that unlocked steps read as 0.5 rather than zero. A lock then
    // needs both its value and its bit in lockedSteps. Steps index the array unchecked, so they
    // must lie inside the pattern.
    lane.values.fill (baseline);

    for (const auto& [step, value] : locks)
    {
        lane.values[static_cast<size_t> (step)] = value;
        lane.lockedSteps.set (step);
    }

    return lane;
}

constexpr std::array<float, 8> noMacros {};

TEST (ParameterEventSearch, EmptyEventStepsHoldNothingFindNothingAndAnticipateNothing)
{
    const auto order = forwardTransitionOrder (16);
    // With no events at all the answer is -1, not the fallback 5 passed as the last argument. The
    // fallback is for a mask that has events the order never plays, as in the second row of the
    // next case.
    EXPECT_EQ (resolveHeldParameterTarget (37, {}, order, 5), -1);
    EXPECT_EQ (stepsToNextParameterEvent (37, {}, order), 0);
    EXPECT_FALSE (makeAnticipatedParameterTransition (0.0, 24000.0, 0.25, 37, {}, order, {}, 480).valid);
}

TEST (ParameterEventSearch, HeldAndNextStepsFollowTheOrderWithinTheWindow)
{
    // At 37 with length 16, the next event is at 48, so 48 - 37 = 11. An event on the current step
    // is held at once but does not count as the next one, hence a full 16 from step 21. Negative
    // positions wrap downwards: with length 4, step 1 plays at -7 and -3, so from -6 it is held
    // and comes again in 3.
    const struct { const char* why; int length; StepMask events; std::int64_t from; int held; int next; } rows[] = {
        { "step 0 of 16: held since 32, next at 48", 16, test::maskOf ({ 0 }), 37, 0, 11 },
        { "a step the order never reaches: fallback, none ahead", 32, test::maskOf ({ 40 }), 37, 7, 0 },
        { "on the event step itself", 16, test::maskOf ({ 5 }), 21, 5, 16 },
        { "before the origin", 4, test::maskOf ({ 1 }), -6, 1, 3 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const auto order = forwardTransitionOrder (row.length);
        EXPECT_EQ (resolveHeldParameterTarget (row.from, row.events, order, 7), row.held);
        EXPECT_EQ (stepsToNextParameterEvent (row.from, row.events, order), row.next);
    }
}

TEST (AnticipatedParameterTransition, TheFadeNeverReachesBackToThePreviousChange)
{
    // 40 samples per quarter, "1/16": a step lasts 10 samples.
    const auto t = makeAnticipatedParameterTransition (0.0, 40.0, 0.25, 1, test::maskOf ({ 0, 1 }), forwardTransitionOrder (2), {}, 441);
    ASSERT_TRUE (t.valid);
    // Step 1 falls on sample 10 and the previous change on sample 0. The requested 441 samples are
    // cut to 9, so the ramp begins on sample 1, just after that change.
    EXPECT_EQ (t.targetSample, 10);
    EXPECT_EQ (t.rampSamples, 9);
    EXPECT_EQ (t.rampStartSample, 1);
    EXPECT_EQ (t.fromStep, 0);
    EXPECT_EQ (t.toStep, 1);
    EXPECT_EQ (t.absoluteStep, 1);
}

TEST (AnticipatedParameterTransition, TargetSamplesAreRoundedHalvesAwayFromZeroFromTheBlockStart)
{
    // 6000 samples per step; the block starts 2.5 samples into step 0.
    const auto ppq = 2.5 / 24000.0;
    const auto forward = makeAnticipatedParameterTransition (ppq, 24000.0, 0.25, 1, test::maskOf ({ 0, 1 }), forwardTransitionOrder (2), {}, 480);
    // Step 1 lies 6000 - 2.5 = 5997.5 samples ahead, which rounds up to 5998. The previous change
    // is far enough back for the full 480 sample ramp.
    EXPECT_EQ (forward.targetSample, 5998);
    EXPECT_EQ (forward.rampSamples, 480);

    const auto behind = makeAnticipatedParameterTransition (ppq, 24000.0, 0.25, 0, test::maskOf ({ 0, 1 }), forwardTransitionOrder (2), {}, 480);
    // Step 0 lies at -2.5, which rounds to -3 and not -2. A target before the block start is still
    // reported.
    EXPECT_EQ (behind.targetSample, -3);
}

TEST (AnticipatedParameterTransition, WithoutAnEarlierEventTheCarriedStateGivesTheFromStepAndTheFullGuard)
{
    // Length 4 until absolute step 1000, then 256: step 232 first plays at 1000, and no step of
    // the 4-step pattern before it is an event.
    auto order = forwardTransitionOrder (4);
    // 1000 = 3 * 256 + 232, which is why the longer pattern lands on step 232 there.
    order.segments[0] = { 1000, 0, PlaybackMode::forward, 256 };
    order.segmentCount = 1;
    const auto events = test::maskOf ({ 232 });

    // The carried event is at 1000, the very step being faded to, so the carried step 7 already
    // belongs to the far side of the change. The fade must start from 9, the step held before it.
    CarriedParameterState carried { 7, 1000, 9, true };
    auto t = makeAnticipatedParameterTransition (0.0, 40.0, 0.25, 1000, events, order, carried, 441);
    ASSERT_TRUE (t.valid);
    EXPECT_EQ (t.toStep, 232);
    EXPECT_EQ (t.fromStep, 9) << "the step held before the change just carried over";
    EXPECT_EQ (t.rampSamples, 441);

    // An event at 999 lies before the target, so the carried step 7 is what sounds on the way in.
    carried.lastEventAbsoluteStep = 999;
    EXPECT_EQ (makeAnticipatedParameterTransition (0.0, 40.0, 0.25, 1000, events, order, carried, 441).fromStep, 7);

    // The step number goes back to 1000 so that the cleared flag alone decides: without a last
    // event its number is ignored.
    carried.hasLastEvent = false;
    carried.lastEventAbsoluteStep = 1000;
    EXPECT_EQ (makeAnticipatedParameterTransition (0.0, 40.0, 0.25, 1000, events, order, carried, 441).fromStep, 7);

    EXPECT_FALSE (makeAnticipatedParameterTransition (0.0, 40.0, 0.25, 999, events, order, carried, 441).valid)
        << "a step whose source is not an event changes nothing";
}

//==============================================================================
TEST (ParameterTransitionSequence, OnlyStepsWhoseValuesDifferFromTheHeldStepAreTransitions)
{
    const std::vector<ParameterLockPlaybackLane> lanes { laneWithLocks ({ { 1, 0.9f } }) };
    const std::vector<RealtimeParameterReference> references (1);

    ParameterTransitionSequence sequence;
    sequence.order = forwardTransitionOrder (4);
    sequence.eventSteps = test::maskOf ({ 0, 1, 2, 3 });
    // The sequence keeps addresses, so the lanes, references and macro values must outlive it. The
    // cache is cleared after they are set, because its answers are derived from them.
    sequence.lanes = &lanes;
    sequence.references = &references;
    sequence.macroValues = &noMacros;
    sequence.invalidateChangeCache();
    sequence.active = true;

    // Step 1 goes from 0.5 to 0.9 and step 2 back again, so both change; steps 3 and 0 repeat 0.5
    // and do not, although they are event steps. Other positions wrap by 4: 5 and -3 play step 1,
    // 40 plays step 0.
    const struct { std::int64_t step; bool changes; } rows[] = {
        { 1, true }, { 2, true }, { 3, false }, { 4, false }, { 5, true }, { 40, false }, { -3, true }, { -2, true }, { -1, false },
    };

    for (int pass = 0; pass < 2; ++pass)   // the second pass answers from the cache
        for (const auto& row : rows)
            EXPECT_EQ (sequence.transitionChanges (row.step), row.changes) << "step " << row.step << ", pass " << pass;

    // Step 1 was answered with true in both passes above, so the flag has to win over the cached
    // answer.
    sequence.active = false;
    EXPECT_FALSE (sequence.transitionChanges (1)) << "an inactive sequence has no transitions";
}

TEST (ParameterTransitionSequence, LanesAndReferencesThatDisagreeNeverDiffer)
{
    const std::vector<ParameterLockPlaybackLane> lanes { laneWithLocks ({ { 1, 0.9f } }) };
    const std::vector<RealtimeParameterReference> none;
    const std::vector<RealtimeParameterReference> one (1);

    // The control: the same lane with a matching reference does differ, so the false below comes
    // from the unequal list sizes.
    EXPECT_TRUE (parameterLockLanesDiffer (lanes, one, 0, 1, -1, noMacros));
    EXPECT_FALSE (parameterLockLanesDiffer (lanes, none, 0, 1, -1, noMacros));
    EXPECT_FALSE (parameterLockLanesDiffer ({}, {}, 0, 1, -1, noMacros));
}

TEST (ParameterTransitionSequence, ValuesWithin1eMinus6AreTheSame)
{
    // The distances from the 0.5 baseline are about 9e-7 and 2e-6, one on either side of the limit
    // and far enough from it that float rounding cannot swap them.
    const std::vector<ParameterLockPlaybackLane> close { laneWithLocks ({ { 1, 0.5000009f } }) };
    const std::vector<ParameterLockPlaybackLane> apart { laneWithLocks ({ { 1, 0.500002f } }) };
    const std::vector<RealtimeParameterReference> one (1);

    EXPECT_FALSE (parameterLockLanesDiffer (close, one, 0, 1, -1, noMacros));
    EXPECT_TRUE (parameterLockLanesDiffer (apart, one, 0, 1, -1, noMacros));
}

TEST (ParameterEndpointValue, LocksAreHeldAsTheyAreAndEverythingElseIsModulated)
{
    auto lane = laneWithLocks ({ { 3, 0.9f } }, 0.5f);
    // An amount of 0.5 with the first macro at 1 lifts the baseline to 0.75, not to the 1.0 a
    // plain sum would give. Steps -1 and 256 must take this path too, since neither is a valid
    // index into the lane's values.
    lane.modulationAmounts[0] = 0.5f;
    const std::array<float, 8> macros { 1.0f };
    const RealtimeParameterReference reference;

    const struct { const char* why; int step; float value; } rows[] = {
        { "no step: the baseline, modulated", -1, 0.75f },
        { "beyond the pattern: the baseline, modulated", 256, 0.75f },
        { "an unlocked step: the baseline, modulated", 2, 0.75f },
        { "a locked step: the lock, never modulated", 3, 0.9f },
        { "the edit target without a live edit: the stored lock", 3, 0.9f },
    };

    for (const auto& row : rows)
        EXPECT_FLOAT_EQ (resolveParameterEndpointValue (lane, reference, row.step, 3, macros), row.value) << row.why;
}
} // namespace
} // namespace quenova
