#pragma once

#include "model/StepVocabulary.h"

namespace quenova
{
// What the inspector and the track rows show of a setting under live modulation. `modulation`
// is the summed offset of the destination in its own units; a full-scale offset moves the value
// all the way to its bound. Non-finite offsets count as none. Pure functions, any thread.

/** v moved towards hi (modulation > 0) or lo (< 0) by modulation / range of the way. */
float applyContinuousModulation (float value, float modulation, float minimum, float maximum, float range);
/** The same rule for an integer setting, rounded half away from zero. */
int applyIntegralModulation (int value, float modulation, int minimum, int maximum, float range);

/** A cutoff in Hz moved on a logarithmic scale between 20 Hz and 20 kHz (full scale 10). */
int applyCutoffModulation (int hz, float modulation);
/** A pattern length moved only within the pages it uses (full scale 31 steps). */
int applyPatternLengthModulation (int length, float modulation);

/** Shown instrument length sync: the ladder index moved by the length modulation unless the
    step owns its sync or it is longer than one step at the base speed, then capped at one step
    (or 128 steps when it was already longer) at the shown speed. -1 (free) stays -1. */
int shownInstrumentLengthSync (int syncIndex, bool ownSync, float lengthModulation, StepSpeed baseSpeed,
                               StepSpeed shownSpeed);
} // namespace quenova
