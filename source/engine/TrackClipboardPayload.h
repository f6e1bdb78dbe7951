#pragma once

#include "engine/StepOverrideArrays.h"
#include "model/StepMask.h"

#include <cstdint>

namespace quenova
{
/** What a track copy holds: scope 0 the track settings, scope 1 also the enabled steps and
    every step override of all 256 steps (StepOverrideArrays). Never parameter locks, playback
    mode, step speed, pattern length or seed. A plain value.
*/
struct TrackClipboardPayload : StepOverrideArrays
{
    std::uint8_t scope = 1;
    std::uint8_t trackKind = 0;   // 1 sample, 0 instrument
    std::int32_t trackNote = 60;
    std::int32_t trackLengthBasisPoints = 10000;
    std::uint8_t trackLengthSubBasisPoints = 0;
    std::int32_t trackLengthSync = -1;
    std::int32_t trackVelocity = 100;
    std::int32_t trackProbability = 100;
    std::int32_t trackStartMillionths = 0;
    std::int32_t trackStartSync = -1;
    std::int32_t trackFadeInBasisPoints = 0;
    std::int32_t trackFadeOutBasisPoints = 0;
    std::int32_t trackLowCutHz = 20;
    std::int32_t trackHighCutHz = 20000;
    std::uint8_t notePlaybackMode = 0;
    std::uint8_t samplePlaybackMode = 0;
    StepMask enabledSteps;

    friend bool operator== (const TrackClipboardPayload&, const TrackClipboardPayload&) = default;
};
} // namespace quenova
