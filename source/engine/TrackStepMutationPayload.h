#pragma once

#include "engine/StepOverrideArrays.h"
#include "model/ParameterLockRecords.h"
#include "model/StepMask.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quenova
{
/** One part of a track's whole pattern, replaced as one change: scope 0 the enabled steps, the
    step overrides and the parameter locks; 1 the step overrides only; 2 the locks only. Parts
    outside the scope stay empty. `parameterStableIds` lists every id the locks use, sorted and
    without repeats; `pluginDescription` names the child the locks belong to.
*/
struct TrackStepMutationPayload : StepOverrideArrays
{
    std::uint8_t scope = 0;
    std::uint8_t trackKind = 0;   // 1 sample, 0 instrument
    StepMask enabledSteps;
    std::array<std::vector<ParameterLockStepOverride>, StepMask::stepCount> stepParameterLocks {};
    std::optional<juce::PluginDescription> pluginDescription;
    std::vector<juce::String> parameterStableIds;
};
} // namespace quenova
