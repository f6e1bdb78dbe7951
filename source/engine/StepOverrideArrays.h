/*
 * Holds a whole pattern's overrides as parallel arrays and converts one step at a time to and from
 * a StepOverrideEntry. Index i means the same step in every array, so a step is complete only when
 * read or written across all of them. Values pass through unchecked; whether they suit a track is
 * for StepOverrideEntry::isValidFor to say.
 */
#pragma once

#include "engine/StepOverrideEntry.h"
#include "model/StepMask.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quenova
{
/** The step-settings overrides of all 256 steps, one array per value, indexed by step: the
    pattern part of the track clipboard and of the track mutation payloads.
*/
struct StepOverrideArrays
{
    template <typename T>
    using PerStep = std::array<T, StepMask::stepCount>;

    PerStep<std::optional<std::int32_t>> stepNote {};
    PerStep<std::optional<std::int32_t>> stepLengthBasisPoints {};
    // Not optional: 0 stands both for no length and for a length of whole basis points, and
    // stepLengthBasisPoints tells the two apart.
    PerStep<std::uint8_t> stepLengthSubBasisPoints {};
    PerStep<std::optional<std::int32_t>> stepLengthSync {};
    PerStep<std::optional<std::int32_t>> stepVelocity {};
    PerStep<std::optional<std::int32_t>> stepProbability {};
    PerStep<std::optional<std::int32_t>> stepStartMillionths {};
    PerStep<std::optional<std::int32_t>> stepStartSync {};
    PerStep<std::optional<std::int32_t>> stepFadeInBasisPoints {};
    PerStep<std::optional<std::int32_t>> stepFadeOutBasisPoints {};
    PerStep<std::optional<std::int32_t>> stepLowCutHz {};
    PerStep<std::optional<std::int32_t>> stepHighCutHz {};
    PerStep<std::optional<std::uint8_t>> stepSamplePlaybackMode {};

    friend bool operator== (const StepOverrideArrays&, const StepOverrideArrays&) = default;

    /** Step 0..255 (the caller checks the range). */
    StepOverrideEntry entryAt (int step) const noexcept
    {
        const auto i = static_cast<std::size_t> (step);
        // Filled by position, so the order must match the member order of StepOverrideEntry. Many
        // neighbours share a type, and two swapped values would still compile.
        return { stepNote[i], stepLengthBasisPoints[i], stepLengthSubBasisPoints[i], stepLengthSync[i],
                 stepVelocity[i], stepProbability[i], stepStartMillionths[i], stepStartSync[i],
                 stepFadeInBasisPoints[i], stepFadeOutBasisPoints[i], stepLowCutHz[i], stepHighCutHz[i],
                 stepSamplePlaybackMode[i] };
    }

    // Replaces every value of the step, so an absent entry value erases what was there. The step
    // must be 0..255 here too, as the arrays are indexed without a check.
    void setEntry (int step, const StepOverrideEntry& entry) noexcept
    {
        const auto i = static_cast<std::size_t> (step);
        stepNote[i] = entry.note;
        stepLengthBasisPoints[i] = entry.lengthBasisPoints;
        stepLengthSubBasisPoints[i] = entry.lengthSubBasisPoints;
        stepLengthSync[i] = entry.lengthSync;
        stepVelocity[i] = entry.velocity;
        stepProbability[i] = entry.probability;
        stepStartMillionths[i] = entry.startMillionths;
        stepStartSync[i] = entry.startSync;
        stepFadeInBasisPoints[i] = entry.fadeInBasisPoints;
        stepFadeOutBasisPoints[i] = entry.fadeOutBasisPoints;
        stepLowCutHz[i] = entry.lowCutHz;
        stepHighCutHz[i] = entry.highCutHz;
        stepSamplePlaybackMode[i] = entry.samplePlaybackMode;
    }
};
} // namespace quenova
