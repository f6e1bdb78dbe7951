#pragma once

#include "model/StepSettingsModel.h"

#include <cstdint>
#include <optional>

namespace quenova
{
/** Every step-settings override of one step, as the clipboards and payloads carry it: the length
    split into basis points and hundredths, the sync indexes beside their values, each entry
    absent when the step has no such override.
*/
struct StepOverrideEntry
{
    std::optional<std::int32_t> note;
    std::optional<std::int32_t> lengthBasisPoints;
    std::uint8_t lengthSubBasisPoints = 0;
    std::optional<std::int32_t> lengthSync;
    std::optional<std::int32_t> velocity;
    std::optional<std::int32_t> probability;
    std::optional<std::int32_t> startMillionths;
    std::optional<std::int32_t> startSync;
    std::optional<std::int32_t> fadeInBasisPoints;
    std::optional<std::int32_t> fadeOutBasisPoints;
    std::optional<std::int32_t> lowCutHz;
    std::optional<std::int32_t> highCutHz;
    std::optional<std::uint8_t> samplePlaybackMode;

    friend bool operator== (const StepOverrideEntry&, const StepOverrideEntry&) = default;

    /** The step's overrides; the sample-only ones only when `sampleTrack`. */
    static StepOverrideEntry read (const StepSettingsModel& model, int step, bool sampleTrack) noexcept;

    /** Whether the entry fits a track of the given kind, value by value. */
    bool isValidFor (bool sampleTrack) const noexcept;

    /** Writes the entry over the step's overrides (which it clears first). False at the first
        refused value, leaving the step partly written: callers restore a backup.
    */
    bool replaceIn (StepSettingsModel& model, int step, bool sampleTrack) const noexcept;
};
} // namespace quenova
