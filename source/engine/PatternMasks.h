#pragma once

#include "model/StepMask.h"
#include "model/StepVocabulary.h"

namespace quenova
{
/*  Pure mask arithmetic behind the pattern edits of a track: the fill presets, the one-step
    shift that wraps inside a span, and the span itself (the pattern length rounded up to
    whole 32-step pages). Any thread; no allocation, no lock.
*/

/** The fill presets of a pattern, passed around as int: 0 and anything above 6 are none.
    Step numbers in the names count from 1, as the user does.
*/
enum class PatternFillPreset : int
{
    none = 0,
    everyFourthStep = 1,   // steps 1, 5, 9, ...
    everyEighthStep = 2,   // steps 1, 9, 17, ...
    oddSteps = 3,          // steps 1, 3, 5, ...
    evenSteps = 4,         // steps 2, 4, 6, ...
    allSteps = 5,
    random = 6             // the mask the caller gives
};

constexpr bool isValidPatternFillPreset (int preset) noexcept
{
    return preset >= static_cast<int> (PatternFillPreset::everyFourthStep)
        && preset <= static_cast<int> (PatternFillPreset::random);
}

/** The pattern length clamped to 1..256 and rounded up to whole 32-step pages: 32, 64, ... 256. */
int patternSpanSteps (int patternLength) noexcept;

/** The enabled steps a preset gives for steps 0..count-1 (count limited to 256); the given mask
    matters only for the random preset. Empty for an invalid preset or a count below 1; steps
    at count and above are always off.
*/
StepMask makePatternFillMask (int preset, StepMask given, int count) noexcept;

/** Moves every set step below n = length clamped to 1..256 one place left or right, wrapping
    at 0 and n - 1; steps at n and above stay where they are. An invalid direction returns
    the mask unchanged.
*/
StepMask shiftStepMask (StepMask mask, PatternShiftDirection direction, int length) noexcept;
} // namespace quenova
