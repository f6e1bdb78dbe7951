#pragma once

#include "engine/StepOverrideEntry.h"
#include "model/ParameterLockRecords.h"

#include <cstdint>
#include <vector>

namespace quenova
{
/** A copy of one step: scope 0 its enabled state, step-settings overrides and parameter locks;
    1 the overrides only; 2 the locks only (by stable id). The generations say which loaded
    child and parameter set the locks belong to (0 for scope 1). A plain value.
*/
struct StepClipboardPayload : StepOverrideEntry
{
    std::uint8_t scope = 0;
    std::uint8_t trackKind = 0;   // 1 sample, 0 instrument
    bool enabled = false;
    std::vector<ParameterLockStepOverride> parameterLocks;
    std::uint64_t loadGeneration = 0;
    std::uint64_t catalogueGeneration = 0;

    friend bool operator== (const StepClipboardPayload&, const StepClipboardPayload&) = default;
};
} // namespace quenova
