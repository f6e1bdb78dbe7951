/*
 * Computes the values shown for settings under live modulation, without touching the settings
 * themselves. Each function turns its offset into a fraction of full scale and covers that share
 * of the distance from the value to the upper or lower bound, so a partial offset never
 * overshoots. The cutoff does this on a log2 scale, the pattern length within its last used page,
 * and the length sync on an index into a ladder of note lengths.
 */
#include "ui/editor/InspectorModulation.h"

#include "processor/ModulationRoute.h"

#include <algorithm>
#include <cmath>

namespace quenova
{
namespace
{
constexpr double log2MinimumCutoff = 4.321928;    // log2 20
constexpr double log2MaximumCutoff = 14.287712;   // log2 20000
constexpr double syncToleranceQuarterNotes = 1.0e-9;

float finiteOr (float value, float fallback) noexcept
{
    return std::isfinite (value) ? value : fallback;
}

double stepQuarterNotes (int speed) noexcept
{
    return getStepSpeedDefinition (speed).quarterNotes;
}
} // namespace

// A range of 0 gives infinity or NaN in the division, which the second finiteOr turns into no
// modulation. Example: 0.25 in 0..1 with modulation 5 and range 10 gives n = 0.5 and 0.25 + 0.5 *
// 0.75 = 0.625.
float applyContinuousModulation (float value, float modulation, float minimum, float maximum, float range)
{
    auto n = finiteOr (modulation, 0.0f) / range;
    n = finiteOr (n, 0.0f);

    const auto v = std::clamp (finiteOr (value, minimum), minimum, maximum);
    const auto shown = n >= 0.0f ? std::fma (n, maximum - v, v) : std::fma (n, v - minimum, v);
    return std::clamp (shown, minimum, maximum);
}

// Example: 4 in 1..8 with modulation -5 and range 10 gives 4 - 0.5 * 3 = 2.5, which rounds to 3.
// Clamping before the cast keeps the float within what an int can hold.
int applyIntegralModulation (int value, float modulation, int minimum, int maximum, float range)
{
    const auto magnitude = std::abs (range);
    auto n = magnitude > 0.0f && std::isfinite (magnitude) ? finiteOr (modulation, 0.0f) / magnitude : 0.0f;
    n = finiteOr (n, 0.0f);

    const auto v = static_cast<float> (std::clamp (value, minimum, maximum));
    const auto lo = static_cast<float> (minimum), hi = static_cast<float> (maximum);
    const auto shown = std::clamp (n >= 0.0f ? std::fma (n, hi - v, v) : std::fma (n, v - lo, v), lo, hi);
    return std::clamp (static_cast<int> (std::round (shown)), minimum, maximum);
}

int applyCutoffModulation (int hz, float modulation)
{
    const auto n = static_cast<double> (finiteOr (modulation / 10.0f, 0.0f));
    const auto clamped = std::clamp (hz, 20, 20000);

    // Without an offset the integer goes back untouched, so the trip through log2 and exp2 cannot
    // alter it.
    if (n == 0.0)
        return clamped;

    auto l = std::log2 (static_cast<double> (clamped));
    l = std::isfinite (l) ? std::clamp (l, log2MinimumCutoff, log2MaximumCutoff) : log2MinimumCutoff;
    // Example: 200 Hz with modulation 5 goes halfway from log2 200 to log2 20000, which is 2000
    // Hz.
    const auto x = std::clamp (n >= 0.0 ? l + n * (log2MaximumCutoff - l) : l + n * (l - log2MinimumCutoff),
                               log2MinimumCutoff, log2MaximumCutoff);
    return std::clamp (static_cast<int> (std::round (std::exp2 (x))), 20, 20000);
}

int applyPatternLengthModulation (int length, float modulation)
{
    // Rounds up to whole pages of 32 steps: 40 becomes 71 / 32 * 32 = 64. With modulation 15.5 the
    // length 40 then shows as 40 + 0.5 * 24 = 52.
    const auto pagesEnd = (std::clamp (length, 1, 256) + 31) / 32 * 32;
    const auto l = static_cast<double> (std::clamp (length, 1, pagesEnd));
    const auto n = static_cast<double> (finiteOr (modulation / 31.0f, 0.0f));
    const auto shown = n >= 0.0 ? l + n * (pagesEnd - l) : l + n * (l - 1.0);
    return std::clamp (static_cast<int> (std::round (shown)), 1, pagesEnd);
}

int shownInstrumentLengthSync (int syncIndex, bool ownSync, float lengthModulation, StepSpeed baseSpeed,
                               StepSpeed shownSpeed)
{
    if (syncIndex == -1)
        return -1;

    // Indexes past the ladder have no length, so they never count as longer than a step.
    const bool longer = instrumentLengthSyncQuarterNotes (syncIndex) > stepQuarterNotes (baseSpeed) + syncToleranceQuarterNotes;
    const auto moved = ownSync || longer ? syncIndex : modulatedInstrumentLengthSync (syncIndex, lengthModulation);
    // The tolerance lets a length equal to the limit pass despite rounding in the quarter-note
    // values.
    const auto limit = (longer ? 128.0 : 1.0) * stepQuarterNotes (shownSpeed) + syncToleranceQuarterNotes;

    int cap = 0;

    // Stops at the first entry above the limit, so the ladder has to ascend. If even entry 0 is
    // too long, the cap stays 0.
    for (int i = 0; i <= maxInstrumentLengthSyncIndex && instrumentLengthSyncQuarterNotes (i) <= limit; ++i)
        cap = i;

    return std::min (cap, moved);
}
} // namespace quenova
