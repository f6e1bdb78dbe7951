/*
 * Turns a track's step locks into timed value changes: a step is resolved to one value per lane,
 * two steps are compared lane by lane, and a change gets its sample position and fade. Both the
 * timed transition and the cached change test find the step being left in the same way, by
 * searching back through the playback order and falling back on the carried state when the window
 * holds no event. The cached answers depend on the sequence's fields, so they hold only until one
 * of those fields changes.
 */
#include "engine/ParameterTransitionSequence.h"

#include "engine/HeldParameterTarget.h"
#include "engine/HostedParameterModulation.h"

#include <cmath>

namespace quenova
{
namespace
{
// Differences up to this size count as the same value, so float rounding alone does not make a
// change.
constexpr float sameValueTolerance = 1.0e-6f;
// These two bounds also serve as the saturation values of sample positions, not only of steps.
constexpr std::int64_t largestStep = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t smallestStep = std::numeric_limits<std::int64_t>::min();

/** The source step of the nearest event step 1..W before absoluteStep, or -1 with found false. */
int previousEventSource (std::int64_t absoluteStep, StepMask eventSteps, const PlaybackOrder& order, int window,
                         std::int64_t& foundAbsoluteStep, bool& found) noexcept
{
    found = false;

    // The search starts at absoluteStep - 1, which would overflow at the smallest value.
    if (absoluteStep == smallestStep)
        return -1;

    long long at = 0;
    const auto source = order.findLatestSourceStep (eventSteps, absoluteStep - 1, window, at);

    if (source < 0)
        return -1;

    found = true;
    foundAbsoluteStep = at;
    return source;
}

// At the very step of the last event the held step is already the new one, so the step before it
// is the one being left. With a last event at 16 that moved from step 12 to step 0, asking for 16
// gives 12 and asking for 20 gives 0.
int carriedFromStep (const CarriedParameterState& carried, std::int64_t absoluteStep) noexcept
{
    return carried.hasLastEvent && carried.lastEventAbsoluteStep == absoluteStep ? carried.stepBeforeLastEvent
                                                                                 : carried.heldStep;
}

std::int64_t floorGroup (std::int64_t absoluteStep) noexcept
{
    // Plain division rounds toward zero and would put -1 into group 0. This form rounds down: -1
    // and -32 give group -1, -33 gives -2. Adding 1 before negating keeps the smallest int64 from
    // overflowing.
    return absoluteStep >= 0 ? absoluteStep / 32 : -((-(absoluteStep + 1)) / 32) - 1;
}
} // namespace

//==============================================================================
float resolveParameterEndpointValue (const ParameterLockPlaybackLane& lane, const RealtimeParameterReference& reference,
                                     int step, int editTarget, const std::array<float, 8>& macroValues) noexcept
{
    auto value = lane.baseline;
    auto locked = false;

    if (StepMask::isStepInRange (step))
    {
        value = lane.values[static_cast<size_t> (step)];
        locked = lane.lockedSteps.test (step);
    }

    // Also true when both are -1: the live edit then replaces the baseline, which stays unlocked
    // and is still moved by the macros.
    if (step == editTarget)
    {
        // What the user moves in the child's own editor is heard at once on the render child.
        if (auto live = value; readRealtimeAuthoringValue (reference, step, live))
        {
            value = live;
            locked = locked || StepMask::isStepInRange (step);
        }
    }

    return applyHostedParameterModulation (value, lane.modulationAmounts, macroValues, locked);
}

bool parameterLockLanesDiffer (const std::vector<ParameterLockPlaybackLane>& lanes,
                               const std::vector<RealtimeParameterReference>& references, int fromStep, int toStep,
                               int editTarget, const std::array<float, 8>& macroValues) noexcept
{
    // Lanes and references are paired by index, so unequal counts must not reach the loop.
    if (lanes.empty() || lanes.size() != references.size())
        return false;

    for (size_t i = 0; i < lanes.size(); ++i)
    {
        // Both ends use the same macro values, so a macro movement is not itself a change. Equal
        // stored values can still differ here when only one of the steps is locked, because the
        // macros move just the unlocked one.
        const auto from = resolveParameterEndpointValue (lanes[i], references[i], fromStep, editTarget, macroValues);
        const auto to = resolveParameterEndpointValue (lanes[i], references[i], toStep, editTarget, macroValues);

        if (std::abs (to - from) > sameValueTolerance)
            return true;
    }

    return false;
}

int stepsToNextParameterEvent (std::int64_t absoluteStep, StepMask eventSteps, const PlaybackOrder& order) noexcept
{
    if (eventSteps.isEmpty() || absoluteStep == largestStep)
        return 0;

    long long at = 0;
    const auto source = order.findEarliestSourceStep (eventSteps, absoluteStep + 1, parameterSearchWindowSteps (order), at);
    // The search begins one step ahead, so a found distance is at least 1 and 0 is free to mean
    // none.
    return source >= 0 ? static_cast<int> (at - absoluteStep) : 0;
}

std::int64_t parameterStepStartSample (double blockStartPpq, double samplesPerQuarter, double stepLengthPpq,
                                       std::int64_t absoluteStep) noexcept
{
    // At 24000 samples per quarter, a step length of 0.25 and a block starting at 1.0, step 5
    // begins at 24000 x (1.25 - 1.0) = sample 6000.
    const auto exact = samplesPerQuarter * (static_cast<double> (absoluteStep) * stepLengthPpq - blockStartPpq);

    // A NaN passes neither range check below and has no defined rounding result, so it is placed
    // at the far end.
    if (std::isnan (exact))
        return largestStep;

    // 2^63 itself does not fit: saturate before converting.
    if (exact >= 9.2233720368547758e18)
        return largestStep;

    if (exact <= -9.2233720368547758e18)
        return smallestStep;

    return static_cast<std::int64_t> (std::llround (exact));
}

AnticipatedParameterTransition makeAnticipatedParameterTransition (double blockStartPpq, double samplesPerQuarter,
                                                                   double stepLengthPpq, std::int64_t absoluteStep,
                                                                   StepMask eventSteps, const PlaybackOrder& order,
                                                                   const CarriedParameterState& carried,
                                                                   int guardLength) noexcept
{
    if (eventSteps.isEmpty())
        return {};

    const auto toStep = order.sourceStepForAbsoluteStep (absoluteStep);

    if (! eventSteps.test (toStep))
        return {};

    AnticipatedParameterTransition transition;
    transition.absoluteStep = absoluteStep;
    transition.toStep = toStep;
    transition.targetSample = parameterStepStartSample (blockStartPpq, samplesPerQuarter, stepLengthPpq, absoluteStep);

    const auto guard = std::max (guardLength, 0);
    std::int64_t previousStep = 0;
    bool found = false;
    const auto previousSource = previousEventSource (absoluteStep, eventSteps, order, parameterSearchWindowSteps (order),
                                                     previousStep, found);

    if (found)
    {
        transition.fromStep = previousSource;
        const auto previousSample = parameterStepStartSample (blockStartPpq, samplesPerQuarter, stepLengthPpq, previousStep);
        // The fade never reaches back to the previous change.
        const auto room = transition.targetSample > previousSample ? transition.targetSample - previousSample - 1 : 0;
        transition.rampSamples = static_cast<int> (std::min<std::int64_t> (guard, std::max<std::int64_t> (room, 0)));
    }
    else
    {
        // No event lies within the window, so there is no earlier change to keep clear of and the
        // guard keeps its full length.
        transition.fromStep = carriedFromStep (carried, absoluteStep);
        transition.rampSamples = guard;
    }

    // Comparing before subtracting keeps a target near the lower int64 bound from wrapping around
    // to a large positive start.
    transition.rampStartSample = transition.targetSample > smallestStep + transition.rampSamples
                                     ? transition.targetSample - transition.rampSamples
                                     : smallestStep;
    transition.valid = true;
    return transition;
}

//==============================================================================
bool ParameterTransitionSequence::endpointValuesDiffer (int fromStep, int toStep) const noexcept
{
    if (lanes == nullptr || references == nullptr || macroValues == nullptr)
        return false;

    return parameterLockLanesDiffer (*lanes, *references, fromStep, toStep, editTarget, *macroValues);
}

// Works out the whole group of 32 steps on a miss and keeps it as one bit per step, so later
// questions about the same group cost a single lookup. The entry is keyed by group alone: after a
// change to the order, event steps, lanes, edit target, carried state or macros,
// invalidateChangeCache must run first.
bool ParameterTransitionSequence::transitionChanges (std::int64_t absoluteStep) noexcept
{
    if (! active)
        return false;

    const auto group = floorGroup (absoluteStep);
    // The double modulo keeps the slot within 0..63 for negative groups. Groups -1 and 63 share
    // slot 63, which is why the stored group is compared before the mask is used.
    auto& entry = changeCache[static_cast<size_t> (((group % 64) + 64) % 64)];
    // Within 0..31 because the group is rounded down: step -1 is bit 31 of group -1.
    const auto bit = static_cast<int> (absoluteStep - group * 32);

    if (entry.valid && entry.group == group)
        return ((entry.changeMask >> bit) & 1u) != 0;

    const auto window = parameterSearchWindowSteps (order);
    std::uint32_t mask = 0;

    for (int i = 0; i < 32; ++i)
    {
        const auto a = group * 32 + i;
        const auto to = order.sourceStepForAbsoluteStep (a);

        // A step without an event keeps the values already held, so its bit stays 0.
        if (! eventSteps.test (to))
            continue;

        std::int64_t previousStep = 0;
        bool found = false;
        const auto previousSource = previousEventSource (a, eventSteps, order, window, previousStep, found);
        const auto from = found ? previousSource : carriedFromStep (carried, a);

        if (endpointValuesDiffer (from, to))
            mask |= 1u << i;
    }

    entry = { group, mask, true };
    return ((mask >> bit) & 1u) != 0;
}

void ParameterTransitionSequence::invalidateChangeCache() noexcept
{
    for (auto& entry : changeCache)
        entry.valid = false;

    // These answers are keyed by step and timing only, so they would outlive a change of locks or
    // order just as the masks would.
    for (auto& search : guardSearches)
        search.valid = false;
}
} // namespace quenova
