#pragma once

#include "engine/ParameterTransitionSequence.h"

#include <cstdint>
#include <limits>

namespace quenova
{
/*  The click guard of a hosted instrument track: where the child's rendering is cut into
    segments, which step's lock values hold in each, and the gain that hides the jump of the
    values (a smoothstep fade-out over the guard before each change, a 1 ms fade-in after it,
    both also shifted by the child's latency), plus the rebase envelope that fades the output
    out and back in around a step-speed change while playing.

    Audio thread: pure functions over the block's ParameterTransitionSequence (whose change
    cache they fill) and the engine's rebase state; no allocation, no lock.
    Sample positions are relative to the first sample of the current sub-block.
*/

/** A rebase in progress: the whole lock state is applied at `applyAtSamples`, counted from the
    rebase's start, inside a fade-out and a fade-in of the output.
*/
struct GuardedParameterRebase
{
    bool armed = false;
    bool applied = false;
    bool fullReapply = false;
    std::int64_t elapsedSamples = 0;   // counted at the end of each block
    std::int64_t applyAtSamples = 0;
    std::int32_t fadeOutSamples = 0;
    std::int32_t fadeInSamples = 0;
    float startGain = 1.0f;
    float endGain = 0.0f;

    void clear() noexcept { *this = {}; }
    bool isPending() const noexcept { return armed && ! applied; }
};

/** The step held from a sample on, and the first later sample where that changes. */
struct ParameterPlaybackPoint
{
    int point = -1;
    std::int64_t nextSwitchSample = std::numeric_limits<std::int64_t>::max();   // max: none

    bool hasNextSwitch() const noexcept { return nextSwitchSample != std::numeric_limits<std::int64_t>::max(); }
};

// Audio thread

/** x^2 (3 - 2x) for x limited to 0..1. */
float clickGuardSmoothstep (double x) noexcept;

/** round (sampleRate x microseconds / 1e6), at least 0. */
int clickGuardLengthSamples (double sampleRateHz, int clickGuardMicroseconds) noexcept;

/** The 1 ms fade-in: round (sampleRate x 0.001), at least 1. */
int clickGuardFadeInSamples (double sampleRateHz) noexcept;

/** ceil ((ppq + (samplePosition + 0.5) / samplesPerQuarter) / stepLength) - 1, saturated. */
std::int64_t parameterStepContainingSample (double ppqPosition, double samplesPerQuarter, double stepLength,
                                            std::int64_t samplePosition) noexcept;

/** The playback point in force at samplePosition: the held step, moved past every change
    already reached, and the sample of the next change (none past W steps or 768 changes).
*/
ParameterPlaybackPoint resolveParameterPlaybackPoint (double ppqPosition, double samplesPerQuarter, double stepLength,
                                                      std::int64_t samplePosition, ParameterTransitionSequence&,
                                                      int guardLength) noexcept;

/** The rebase envelope at b samples after the rebase began (1 before it began). */
float guardedRebaseGain (const GuardedParameterRebase&, std::int64_t b) noexcept;

/** The output gain 0..1 at samplePosition: the guard around lock changes, at the nominal
    position and `childLatencySamples` later, and the rebase envelope while one is armed.
*/
float getCombinedClickGuardGain (double ppqPosition, double samplesPerQuarter, double stepLength,
                                 std::int64_t samplePosition, int childLatencySamples, ParameterTransitionSequence&,
                                 int guardLength, double sampleRateHz, const GuardedParameterRebase&) noexcept;

/** Arms a rebase for a speed change while playing (the rebase is cleared first).
    `previousBlockGain` is the guard gain at the end of the previous block, `next` the next switch
    from the block start, `lockStateDiffers` whether the values held before and after differ.
    A pending rebase carries its full re-apply flag into the new one and always re-applies.
*/
void setUpGuardedParameterRebase (GuardedParameterRebase&, double sampleRateHz, float previousBlockGain,
                                  ParameterPlaybackPoint next, int guardLength, bool lockStateDiffers,
                                  bool stateChanged) noexcept;

/** The first step boundary after sample t (at most 512 steps ahead); t + 1 when none is found. */
std::int64_t nextStepBoundarySample (double ppqPosition, double samplesPerQuarter, double stepLength,
                                     std::int64_t t) noexcept;

/** Where the segment starting at `segmentStart` (within a part of `partSamples` samples that
    begins at `startSample` in the sub-block) ends: at the next step boundary, the next lock
    switch or a pending rebase's apply point, whichever comes first; at least one sample.
*/
int hostedSegmentEnd (int segmentStart, int startSample, int partSamples, std::int64_t stepBoundary,
                      ParameterPlaybackPoint resolved, const GuardedParameterRebase&) noexcept;
} // namespace quenova
