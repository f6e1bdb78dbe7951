#pragma once

#include "engine/RealtimeParameterSeam.h"
#include "model/ParameterLockRecords.h"
#include "model/PlaybackOrder.h"
#include "model/StepMask.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace quenova
{
/*  Parameter-lock playback on the audio thread: which step's values the hosted child holds at
    an absolute step, how far the next change is, the exact sample of that change, and whether
    a step changes any value at all.

    Times are quarter notes from the pattern origin; samplesPerQuarter is sample rate x 60 /
    tempo; sample positions are relative to the first sample of the current sub-block.
    Everything here is pure or works on a sequence built on the audio thread's stack once per
    block: no allocation, no lock, every search bounded by the window W
    (parameterSearchWindowSteps, at most 768 steps).
*/

/** What a block carries to the next: the step whose values the child holds when it starts,
    and the last change of that step since playback (re)started.
*/
struct CarriedParameterState
{
    int heldStep = -1;
    std::int64_t lastEventAbsoluteStep = 0;
    int stepBeforeLastEvent = -1;
    bool hasLastEvent = false;
};

/** The change of values at one absolute step, with the click guard's fade-out before it. */
struct AnticipatedParameterTransition
{
    std::int64_t rampStartSample = std::numeric_limits<std::int64_t>::max();
    std::int64_t targetSample = std::numeric_limits<std::int64_t>::max();
    std::int64_t absoluteStep = 0;
    int fromStep = -1;
    int toStep = -1;
    int rampSamples = 0;   // targetSample - rampStartSample, >= 0
    bool valid = false;
};

/** One block's view of the parameter locks, built on the audio thread's stack. */
struct ParameterTransitionSequence
{
    PlaybackOrder order;
    StepMask eventSteps;   // enabled steps and steps with locks
    const std::vector<ParameterLockPlaybackLane>* lanes = nullptr;
    const std::vector<RealtimeParameterReference>* references = nullptr;
    int editTarget = -1;
    CarriedParameterState carried;
    const std::array<float, 8>* macroValues = nullptr;
    bool active = false;   // some step of eventSteps resolves to other values than another

    struct CacheEntry
    {
        std::int64_t group = 0;
        std::uint32_t changeMask = 0;
        bool valid = false;
    };

    std::array<CacheEntry, 64> changeCache {};

    /** The click guard's searches from one step: the next and the last transition that change
        values. The guard asks them for every sample of a segment, so the answers for the last two
        steps asked (the nominal one and the latency-shifted one) are kept, keyed by their timing.
    */
    struct GuardSearch
    {
        std::int64_t step = 0;
        double ppqPosition = 0.0, samplesPerQuarter = 0.0, stepLength = 0.0;
        int guardLength = 0;
        AnticipatedParameterTransition fadeOut, fadeIn;   // invalid: none within the window
        bool valid = false;
    };

    std::array<GuardSearch, 2> guardSearches {};
    int nextGuardSearch = 0;

    /** Whether some lane's values for the two steps differ by more than 1e-6; false while the
        lanes and references disagree in count or there are none.
    */
    bool endpointValuesDiffer (int fromStep, int toStep) const noexcept;

    /** Whether the values change where absoluteStep begins; false while not active. Answers for
        32 steps at a time are cached.
    */
    bool transitionChanges (std::int64_t absoluteStep) noexcept;

    /** The block's caches start empty: every entry invalid. */
    void invalidateChangeCache() noexcept;
};

// Audio thread

/** The value `lane` plays on `step` (outside 0..255: the baseline, unlocked): on the edit-target
    step a live authoring edit replaces it; then the macros modulate it unless it is locked.
*/
float resolveParameterEndpointValue (const ParameterLockPlaybackLane&, const RealtimeParameterReference&, int step,
                                     int editTarget, const std::array<float, 8>& macroValues) noexcept;

/** Whether the values of the two steps differ by more than 1e-6 in some lane. */
bool parameterLockLanesDiffer (const std::vector<ParameterLockPlaybackLane>&, const std::vector<RealtimeParameterReference>&,
                               int fromStep, int toStep, int editTarget, const std::array<float, 8>& macroValues) noexcept;

/** Steps from absoluteStep to the next one (1..W ahead) whose source step is in eventSteps; 0 when none. */
int stepsToNextParameterEvent (std::int64_t absoluteStep, StepMask eventSteps, const PlaybackOrder&) noexcept;

/** round (samplesPerQuarter x (absoluteStep x stepLength - blockStartPpq)), halves away from zero,
    saturated to the int64 range.
*/
std::int64_t parameterStepStartSample (double blockStartPpq, double samplesPerQuarter, double stepLengthPpq,
                                       std::int64_t absoluteStep) noexcept;

/** The change at absoluteStep: the sample it takes effect, the step held before it (the previous
    event step within W, else the carried state) and a fade-out of guardLength samples that
    never reaches back to the previous change. The empty transition when absoluteStep's source
    step is not an event step.
*/
AnticipatedParameterTransition makeAnticipatedParameterTransition (double blockStartPpq, double samplesPerQuarter,
                                                                   double stepLengthPpq, std::int64_t absoluteStep,
                                                                   StepMask eventSteps, const PlaybackOrder&,
                                                                   const CarriedParameterState&, int guardLength) noexcept;
} // namespace quenova
