/*
 * Works out the gain that dips the output around changes of held parameter values, so that a
 * change lands where the output is faded down. getCombinedClickGuardGain takes the lowest of the
 * fades around step transitions and the envelope of a rebase, which setUpGuardedParameterRebase
 * prepares from the previous block's gain. resolveParameterPlaybackPoint finds the values in force
 * and the next switch, and hostedSegmentEnd uses that switch, a step boundary and a pending rebase
 * to cut a block into segments. Sample positions count from the point where `ppqPosition` holds,
 * and may be negative.
 */
#include "engine/ClickGuard.h"

#include "engine/HeldParameterTarget.h"

#include <algorithm>
#include <cmath>

namespace quenova
{
namespace
{
// Means both "there is no such sample" and "too late to represent", so comparing a position
// against it needs no special case.
constexpr auto noSample = std::numeric_limits<std::int64_t>::max();
constexpr auto lowestSample = std::numeric_limits<std::int64_t>::min();
// This is 2^63. The largest int64 has no exact double, so range checks compare against this with
// >= before converting.
constexpr double int64Limit = 9.2233720368547758e18;
// Both limits bound the work of a single call, however short the steps or dense the events are.
constexpr int maxTransitionsPerSearch = 768;
constexpr int maxBoundarySearchSteps = 512;

// NaN becomes noSample, and out-of-range values stop at the ends, because llround has no defined
// result for them.
std::int64_t saturatedRound (double value) noexcept
{
    if (std::isnan (value) || value >= int64Limit)
        return noSample;

    if (value <= -int64Limit)
        return lowestSample;

    return static_cast<std::int64_t> (std::llround (value));
}

std::int64_t saturatedAdd (std::int64_t a, std::int64_t b) noexcept
{
    if (b > 0 && a > noSample - b)
        return noSample;

    if (b < 0 && a < lowestSample - b)
        return lowestSample;

    return a + b;
}

/** The next and the last transition that change values, seen from step n (cached in the sequence). */
const ParameterTransitionSequence::GuardSearch& findGuardTransitions (double ppq, double samplesPerQuarter, double stepLength,
                                                                     std::int64_t n, ParameterTransitionSequence& sequence,
                                                                     int guardLength) noexcept
{
    // A cached search is reused only when every input is exactly equal. The events, their order
    // and the carried state are not part of the comparison, so changing them requires `valid` to
    // be cleared.
    for (const auto& search : sequence.guardSearches)
        if (search.valid && search.step == n && search.ppqPosition == ppq && search.samplesPerQuarter == samplesPerQuarter
            && search.stepLength == stepLength && search.guardLength == guardLength)
            return search;

    // Two entries are replaced in turn. With child latency, each gain looks at two positions that
    // can lie in different steps, and one entry would be overwritten on every call.
    auto& search = sequence.guardSearches[static_cast<size_t> (sequence.nextGuardSearch)];
    sequence.nextGuardSearch = 1 - sequence.nextGuardSearch;
    search = { n, ppq, samplesPerQuarter, stepLength, guardLength, {}, {}, true };

    const auto window = parameterSearchWindowSteps (sequence.order);

    // Forwards starts at n + 1, while backwards starts at n itself, because the transition into
    // the current step is the one still fading in. The extra loop conditions keep n + k and n - k
    // from overflowing.
    for (int k = 1; k <= window && n <= noSample - k; ++k)
    {
        if (sequence.transitionChanges (n + k))
        {
            search.fadeOut = makeAnticipatedParameterTransition (ppq, samplesPerQuarter, stepLength, n + k, sequence.eventSteps,
                                                                 sequence.order, sequence.carried, guardLength);
            break;
        }
    }

    for (int k = 0; k <= window && n >= lowestSample + k; ++k)
    {
        if (sequence.transitionChanges (n - k))
        {
            search.fadeIn = makeAnticipatedParameterTransition (ppq, samplesPerQuarter, stepLength, n - k, sequence.eventSteps,
                                                                sequence.order, sequence.carried, guardLength);
            break;
        }
    }

    return search;
}

/** The guard around lock changes alone, at one sample position. */
float lockChangeGain (double ppq, double samplesPerQuarter, double stepLength, std::int64_t x,
                      ParameterTransitionSequence& sequence, int guardLength, double sampleRateHz,
                      const GuardedParameterRebase& rebase) noexcept
{
    if (guardLength <= 0 || sequence.eventSteps.isEmpty() || ! sequence.active)
        return 1.0f;

    const auto n = parameterStepContainingSample (ppq, samplesPerQuarter, stepLength, x);
    const auto& search = findGuardTransitions (ppq, samplesPerQuarter, stepLength, n, sequence, guardLength);
    auto gain = 1.0f;

    // Fade-out before the next change; not while a rebase still has its state to apply.
    const auto anticipationAllowed = ! rebase.armed || rebase.applied || saturatedAdd (x, rebase.elapsedSamples) >= rebase.applyAtSamples;

    // With a ramp of 4 samples starting at 96 and a target of 100, sample 98 gives 1 - 0.5 = 0.5.
    // From the target on, the fade-in takes over, starting at 0.
    if (const auto& t = search.fadeOut; anticipationAllowed && t.valid && t.rampSamples >= 1 && t.rampStartSample <= x && x < t.targetSample)
        gain = 1.0f - clickGuardSmoothstep (static_cast<double> (x - t.rampStartSample) / t.rampSamples);

    // Fade-in after the last change.
    if (const auto& t = search.fadeIn; t.valid && t.rampSamples >= 1)
    {
        const auto fadeIn = clickGuardFadeInSamples (sampleRateHz);
        // A transition from before the rebase began gets no fade-in here; the rebase's own
        // envelope covers that stretch.
        const auto afterRebaseStart = ! rebase.armed || t.targetSample >= -rebase.elapsedSamples;

        // At 48 kHz the fade-in lasts 48 samples, so 24 samples past the target the gain is 0.5.
        // Where steps are so short that both fades overlap, the lower one wins.
        if (afterRebaseStart && t.targetSample <= x && x < saturatedAdd (t.targetSample, fadeIn))
            gain = std::min (gain, clickGuardSmoothstep (static_cast<double> (x - t.targetSample) / fadeIn));
    }

    return gain;
}
} // namespace

//==============================================================================
float clickGuardSmoothstep (double x) noexcept
{
    // NaN counts as 0, since clamp would let it through. The curve is flat at both ends: 0.25
    // gives about 0.156 and 0.5 gives 0.5.
    const auto v = std::isnan (x) ? 0.0 : std::clamp (x, 0.0, 1.0);
    return static_cast<float> (v * v * (3.0 - 2.0 * v));
}

// 2000 microseconds at 48 kHz give 96 samples. Negative and non-finite results become 0, which
// turns the guard off.
int clickGuardLengthSamples (double sampleRateHz, int clickGuardMicroseconds) noexcept
{
    const auto samples = std::round (sampleRateHz * clickGuardMicroseconds / 1000000.0);
    return std::isfinite (samples) ? static_cast<int> (std::clamp (samples, 0.0, 2147483647.0)) : 0;
}

// One millisecond, so 44 samples at 44.1 kHz. It is at least 1 because callers divide by it.
int clickGuardFadeInSamples (double sampleRateHz) noexcept
{
    const auto samples = std::round (sampleRateHz * 0.001);
    return std::isfinite (samples) ? static_cast<int> (std::clamp (samples, 1.0, 2147483647.0)) : 1;
}

// Judges a sample by its centre, and a centre exactly on a boundary still belongs to the earlier
// step. With 24000 samples per quarter, a step length of 0.25 and a position of 0, a step is 6000
// samples: sample 5999 is in step 0 and sample 6000 in step 1.
std::int64_t parameterStepContainingSample (double ppqPosition, double samplesPerQuarter, double stepLength,
                                            std::int64_t samplePosition) noexcept
{
    const auto step = std::ceil ((ppqPosition + (static_cast<double> (samplePosition) + 0.5) / samplesPerQuarter) / stepLength) - 1.0;

    if (! std::isfinite (step))
        return 0;

    if (step >= int64Limit)
        return noSample;

    // -2^63 is kept out, so a search may always step one further back.
    if (step <= -int64Limit)
        return lowestSample + 1;

    return static_cast<std::int64_t> (step);
}

// Starts from the step the grid gives and walks forward from event to event. A transition whose
// target sample is already reached makes its `toStep` the current point; the first one still ahead
// becomes the next switch. Without a later event, a valid transition or any turns left, the switch
// is noSample.
ParameterPlaybackPoint resolveParameterPlaybackPoint (double ppqPosition, double samplesPerQuarter, double stepLength,
                                                      std::int64_t samplePosition, ParameterTransitionSequence& sequence,
                                                      int guardLength) noexcept
{
    if (sequence.eventSteps.isEmpty())
        return {};

    auto h = parameterStepContainingSample (ppqPosition, samplesPerQuarter, stepLength, samplePosition);
    auto point = resolveHeldParameterTarget (h, sequence.eventSteps, sequence.order, sequence.carried.heldStep);
    auto d = stepsToNextParameterEvent (h, sequence.eventSteps, sequence.order);

    if (d < 1)
        return { point, noSample };

    h = saturatedAdd (h, d);

    for (int i = 0; i < maxTransitionsPerSearch; ++i)
    {
        const auto t = makeAnticipatedParameterTransition (ppqPosition, samplesPerQuarter, stepLength, h, sequence.eventSteps,
                                                           sequence.order, sequence.carried, guardLength);

        if (! t.valid)
            break;

        if (samplePosition < t.targetSample)
            return { point, t.targetSample };

        point = t.toStep;
        d = stepsToNextParameterEvent (h, sequence.eventSteps, sequence.order);

        if (d < 1)
            break;

        h = saturatedAdd (h, d);
    }

    return { point, noSample };
}

// `b` counts samples since the rebase began, and is negative for latency-shifted positions from
// before it. With a start gain of 0.8 and a fade-out of 100 samples, b = 50 gives 0.4; from
// `applyAtSamples` on, the gain climbs from `endGain` to 1.
float guardedRebaseGain (const GuardedParameterRebase& rebase, std::int64_t b) noexcept
{
    if (b < 0)
        return 1.0f;

    if (b < rebase.applyAtSamples)
    {
        // Without a fade-out the output stays silent until the state is applied, which also avoids
        // dividing by zero.
        if (rebase.fadeOutSamples < 1)
            return 0.0f;

        return rebase.startGain * (1.0f - clickGuardSmoothstep (static_cast<double> (b) / rebase.fadeOutSamples));
    }

    const auto sinceApply = b - rebase.applyAtSamples;

    if (sinceApply < rebase.fadeInSamples)
        return rebase.endGain + (1.0f - rebase.endGain)
                                    * clickGuardSmoothstep (static_cast<double> (sinceApply) / rebase.fadeInSamples);

    return 1.0f;
}

// Guards are combined by minimum and not multiplied, so overlapping ones do not dip deeper than
// the strongest alone.
float getCombinedClickGuardGain (double ppqPosition, double samplesPerQuarter, double stepLength,
                                 std::int64_t samplePosition, int childLatencySamples,
                                 ParameterTransitionSequence& sequence, int guardLength, double sampleRateHz,
                                 const GuardedParameterRebase& rebase) noexcept
{
    auto gain = lockChangeGain (ppqPosition, samplesPerQuarter, stepLength, samplePosition, sequence, guardLength,
                                sampleRateHz, rebase);

    // What the child outputs now was rendered `latency` samples earlier: guard that too.
    if (childLatencySamples > 0)
        gain = std::min (gain, lockChangeGain (ppqPosition, samplesPerQuarter, stepLength, samplePosition - childLatencySamples,
                                               sequence, guardLength, sampleRateHz, rebase));

    if (rebase.armed)
    {
        gain = std::min (gain, guardedRebaseGain (rebase, saturatedAdd (samplePosition, rebase.elapsedSamples)));

        if (childLatencySamples > 0)
            gain = std::min (gain, guardedRebaseGain (rebase, saturatedAdd (samplePosition - childLatencySamples,
                                                                            rebase.elapsedSamples)));
    }

    return std::clamp (gain, 0.0f, 1.0f);
}

void setUpGuardedParameterRebase (GuardedParameterRebase& rebase, double sampleRateHz, float previousBlockGain,
                                  ParameterPlaybackPoint next, int guardLength, bool lockStateDiffers,
                                  bool stateChanged) noexcept
{
    const auto fadeIn = clickGuardFadeInSamples (sampleRateHz);
    // Both carried flags must be read before `rebase.clear()`. They keep a change that was still
    // waiting, and its need for a full reapply, from being lost when a new block starts.
    const auto carried = rebase.isPending();
    const auto carriedFullReapply = carried && rebase.fullReapply;
    const auto g = std::isfinite (previousBlockGain) ? std::clamp (previousBlockGain, 0.0f, 1.0f) : 1.0f;

    const auto differs = guardLength > 0 && (carried || lockStateDiffers);
    // A switch closer than the guard length leaves no room for its full fade-out, so the rebase
    // takes over with a shorter one.
    const auto soon = guardLength > 0 && next.hasNextSwitch() && next.nextSwitchSample < guardLength;

    rebase.clear();

    if (differs || soon)
    {
        // The fade-out shrinks with the current gain and ends no later than the next switch. A
        // guard of 96 samples at gain 0.5 gives 48, and a switch at sample 30 cuts that to 30. At
        // gain 0 the state can be applied at once.
        auto fadeOut = saturatedRound (static_cast<double> (guardLength) * g);

        if (next.hasNextSwitch())
            fadeOut = std::min (next.nextSwitchSample, fadeOut);

        fadeOut = std::max<std::int64_t> (fadeOut, 0);

        rebase.armed = true;
        rebase.fullReapply = stateChanged || carriedFullReapply;
        rebase.fadeOutSamples = static_cast<std::int32_t> (std::min<std::int64_t> (fadeOut, std::numeric_limits<std::int32_t>::max()));
        rebase.applyAtSamples = fadeOut;
        rebase.fadeInSamples = fadeIn;
        rebase.startGain = g;
        rebase.endGain = 0.0f;
    }
    else if (g < 1.0f)
    {
        // Nothing to apply: the output only fades back in from where it stands.
        rebase.armed = true;
        rebase.applied = true;
        rebase.fadeInSamples = fadeIn;
        rebase.startGain = g;
        rebase.endGain = g;
    }
}

// Returns the first boundary strictly after `t`. Rounding can put a boundary on or before `t`, and
// tiny steps can share a sample, so the search tries further steps. With 6000-sample steps from
// position 0, t = 5999 gives 6000 and t = 6000 gives 12000.
std::int64_t nextStepBoundarySample (double ppqPosition, double samplesPerQuarter, double stepLength,
                                     std::int64_t t) noexcept
{
    const auto first = std::ceil (((static_cast<double> (t) + 0.5) / samplesPerQuarter + ppqPosition) / stepLength);

    // The margin keeps k + i within range for the whole search; NaN and infinity skip it too.
    if (std::isfinite (first) && std::abs (first) < int64Limit - 2.0 * maxBoundarySearchSteps)
    {
        const auto k = static_cast<std::int64_t> (first);

        for (std::int64_t i = 0; i < maxBoundarySearchSteps; ++i)
        {
            const auto boundary = saturatedRound (samplesPerQuarter * (stepLength * static_cast<double> (k + i) - ppqPosition));

            if (boundary > t)
                return boundary;
        }
    }

    // Falling back to the next sample keeps the result ahead of `t`, short of saturation.
    return saturatedAdd (t, 1);
}

// `segmentStart` and the result are offsets within the part, while the boundary and the switch are
// block positions. With `startSample` 100, `segmentStart` 20, a 256-sample part, a boundary at
// 6000, a switch at 200 and no pending rebase, the segment ends at offset 100.
int hostedSegmentEnd (int segmentStart, int startSample, int partSamples, std::int64_t stepBoundary,
                      ParameterPlaybackPoint resolved, const GuardedParameterRebase& rebase) noexcept
{
    const auto t = static_cast<std::int64_t> (startSample) + segmentStart;
    auto end = std::max (stepBoundary, t + 1);
    end = std::min (end, static_cast<std::int64_t> (startSample) + partSamples);

    if (resolved.hasNextSwitch())
        end = std::min (end, resolved.nextSwitchSample);

    // `applyAtSamples` counts from the start of the rebase, so the elapsed samples are taken off
    // to get a position in this block.
    if (rebase.isPending())
        end = std::min (end, rebase.applyAtSamples - rebase.elapsedSamples);

    // A limit at or before `t` must not give an empty segment, or a caller stepping from end to
    // end would stop advancing.
    end = std::max (end, t + 1);

    const auto withinPart = std::min<std::int64_t> (end - startSample, partSamples);
    const auto length = std::max<std::int64_t> (withinPart - segmentStart, 1);
    return static_cast<int> (std::min<std::int64_t> (segmentStart + length, partSamples));
}
} // namespace quenova
