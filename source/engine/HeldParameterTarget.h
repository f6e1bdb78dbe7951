#pragma once

#include "model/PlaybackOrder.h"
#include "model/StepMask.h"
#include <cstdint>

namespace quenova
{
/*  Which pattern step's values are in force at an absolute step: the last step at or before
    it whose source step belongs to a set of event steps (enabled steps, steps with locks or
    with cut-off overrides). The parameter-lock playback and the tone stages share it.

    Pure and bounded, for the audio thread: the search never looks back further than the
    window W, so its cost does not depend on where the playhead is.
*/

// Audio thread

/** W = ceil (L / 32) x 96 absolute steps, L being the longest pattern length of the order and
    its segments in use, read as 1..256: three passes over the pattern in whole 32-step pages.
*/
int parameterSearchWindowSteps (const PlaybackOrder& order) noexcept;

/** The source step of the first of absoluteStep, absoluteStep - 1, ... (at most W + 1 steps)
    that is in eventSteps; fallbackStep when none is; -1 when eventSteps is empty. A shuffle that
    `shuffles` keeps is used rather than made again (see PlaybackOrder::findLatestSourceStep).
*/
int resolveHeldParameterTarget (std::int64_t absoluteStep, StepMask eventSteps, const PlaybackOrder& order,
                                int fallbackStep, const PlaybackOrderShuffleCache* shuffles = nullptr) noexcept;
} // namespace quenova
