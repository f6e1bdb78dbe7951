#pragma once

#include "model/StepMask.h"
#include "model/StepVocabulary.h"
#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace quenova
{
/** The flat copy of a track's step settings that the audio thread reads.

    Built by StepSettingsModel::createPlaybackSnapshot on the message thread; the track engine
    fills `enabledSteps` and the two step-length fields, then publishes it into a preallocated
    slot. Fixed size, trivially copyable, no heap memory. Array entries mean something only
    while the step's bit is set in the governing mask.
*/
struct StepSettingsPlaybackSnapshot
{
    StepMask enabledSteps;      // empty as produced by the model; the engine copies its mask in

    std::int32_t trackNote = defaultNote;
    std::int32_t trackLengthBasisPoints = oneStepBasisPoints;
    std::uint8_t trackLengthSubBasisPoints = 0;
    std::int32_t trackLengthSync = freeSync;

    /** Quarter notes of one step at the track's own, unmodulated speed; 0 from the model. */
    double unmodulatedStepQuarterNotes = 0.0;
    /** The track length is free or synced to at most one step; false from the model. */
    bool trackLengthWithinStep = false;

    std::uint8_t trackVelocity = defaultVelocity;
    std::uint8_t trackProbability = maxProbabilityPercent;
    std::int32_t trackStartMillionths = 0;
    std::int32_t trackStartSync = freeSync;
    std::uint16_t trackFadeInBasisPoints = 0;
    std::uint16_t trackFadeOutBasisPoints = 0;
    std::uint16_t trackLowCutHz = minCutoffHz;
    std::uint16_t trackHighCutHz = maxCutoffHz;
    SamplePlaybackMode samplePlaybackMode = SamplePlaybackMode::oneShot;

    StepMask noteOverrideMask;
    StepMask lengthOverrideMask;
    StepMask velocityOverrideMask;
    StepMask probabilityOverrideMask;
    StepMask startOverrideMask;
    StepMask fadeInOverrideMask;
    StepMask fadeOutOverrideMask;
    StepMask lowCutOverrideMask;
    StepMask highCutOverrideMask;
    StepMask samplePlaybackModeOverrideMask;

    std::array<std::uint8_t, maxSteps> stepNotes {};
    std::array<std::int32_t, maxSteps> stepLengthBasisPoints {};
    std::array<std::uint8_t, maxSteps> stepLengthSubBasisPoints {};
    std::array<std::int32_t, maxSteps> stepLengthSyncs {};
    std::array<std::uint8_t, maxSteps> stepVelocities {};
    std::array<std::uint8_t, maxSteps> stepProbabilities {};
    std::array<std::int32_t, maxSteps> stepStartMillionths {};
    std::array<std::int32_t, maxSteps> stepStartSyncs {};
    std::array<std::uint16_t, maxSteps> stepFadeInBasisPoints {};
    std::array<std::uint16_t, maxSteps> stepFadeOutBasisPoints {};
    std::array<std::uint16_t, maxSteps> stepLowCutHz {};
    std::array<std::uint16_t, maxSteps> stepHighCutHz {};
    std::array<SamplePlaybackMode, maxSteps> stepSamplePlaybackModes {};

    // Audio thread
    /** The step's probability override when it has one, else the track probability
        (also for a step outside 0..255).
    */
    int effectiveProbability (int step) const noexcept;

    friend bool operator== (const StepSettingsPlaybackSnapshot&, const StepSettingsPlaybackSnapshot&) = default;
};

static_assert (std::is_trivially_copyable_v<StepSettingsPlaybackSnapshot>,
               "the engine copies snapshots into preallocated slots");

//==============================================================================
/** Everything a track plays per step apart from the enabled steps and the parameter locks:
    the track's own values and, for each of the 256 steps, an optional override of each.

    A plain copyable value with no lock of its own. The track engine changes it only under its
    step-settings lock, often on a copy that takes this one's place once a whole edit succeeded,
    and publishes snapshots to the audio thread, which never reads the model itself.

    Every setter validates first: a refused call returns false (or an empty optional) and
    changes nothing, the many-step operations included. Nothing throws or allocates.
    Units and kinds are those of StepVocabulary.h.
*/
class StepSettingsModel
{
public:
    StepSettingsModel() noexcept;

    /** Back to the defaults: every track value, mask and array entry. */
    void clear() noexcept;

    //==============================================================================
    // Validators
    static constexpr bool isValidStep (int step) noexcept { return step >= 0 && step < maxSteps; }
    static constexpr bool isValidNote (int note) noexcept { return note >= minNote && note <= maxNote; }
    static constexpr bool isValidLengthBasisPoints (int bp) noexcept { return quenova::isValidLengthBasisPoints (bp); }
    static constexpr bool isValidLengthParts (int bp, int sub) noexcept { return quenova::isValidLengthParts (bp, sub); }
    static constexpr bool isValidLengthMillionths (int m) noexcept { return m >= 0 && m <= maxLengthMillionths; }
    static constexpr bool isValidVelocity (int v) noexcept { return v >= minVelocity && v <= maxVelocity; }
    static constexpr bool isValidProbability (int p) noexcept { return p >= 0 && p <= maxProbabilityPercent; }
    static constexpr bool isValidStartMillionths (int m) noexcept { return m >= 0 && m <= maxStartMillionths; }
    static constexpr bool isValidFadeBasisPoints (int bp) noexcept { return bp >= 0 && bp <= maxFadeBasisPoints; }
    static constexpr bool isValidCutoffHz (int hz) noexcept { return hz >= minCutoffHz && hz <= maxCutoffHz; }

    //==============================================================================
    // Track values
    bool setTrackNote (int note) noexcept;
    /** A fixed length: sub 0, sync free. */
    bool setTrackLengthBasisPoints (int lengthBasisPoints) noexcept;
    /** A fixed length of m millionths: bp = m / 100, sub = m mod 100, sync free. */
    bool setTrackLengthMillionths (int lengthMillionths) noexcept;
    bool setTrackLengthParts (int lengthBasisPoints, int subBasisPoints) noexcept;
    /** -1..maxLengthSyncIndex; the fixed length stays stored beside it. */
    bool setTrackLengthSync (int syncIndex) noexcept;
    bool setTrackVelocity (int velocity) noexcept;
    bool setTrackProbability (int probabilityPercent) noexcept;
    /** A fixed start: sync free. */
    bool setTrackStartMillionths (int startMillionths) noexcept;
    /** -1..maxStartSyncIndex; the fixed start stays stored beside it. */
    bool setTrackStartSync (int syncIndex) noexcept;
    bool setTrackFadeBasisPoints (StepParameterKind fadeKind, int fadeBasisPoints) noexcept;
    bool setTrackToneHz (StepToneKind kind, int cutoffHz) noexcept;
    bool setTrackSamplePlaybackMode (SamplePlaybackMode mode) noexcept;

    int getTrackNote() const noexcept { return trackNote; }
    int getTrackLengthBasisPoints() const noexcept { return trackLengthBasisPoints; }
    int getTrackLengthSubBasisPoints() const noexcept { return trackLengthSubBasisPoints; }
    int getTrackLengthMillionths() const noexcept;
    int getTrackLengthSync() const noexcept { return trackLengthSync; }
    int getTrackVelocity() const noexcept { return trackVelocity; }
    int getTrackProbability() const noexcept { return trackProbability; }
    int getTrackStartMillionths() const noexcept { return trackStartMillionths; }
    int getTrackStartSync() const noexcept { return trackStartSync; }
    /** Fade in for kind 4, fade out for 5, 0 for any other kind. */
    int getTrackFadeBasisPoints (StepParameterKind fadeKind) const noexcept;
    int getTrackFadeInBasisPoints() const noexcept { return trackFadeInBasisPoints; }
    int getTrackFadeOutBasisPoints() const noexcept { return trackFadeOutBasisPoints; }
    int getTrackLowCutHz() const noexcept { return trackLowCutHz; }
    int getTrackHighCutHz() const noexcept { return trackHighCutHz; }
    SamplePlaybackMode getTrackSamplePlaybackMode() const noexcept { return samplePlaybackMode; }

    //==============================================================================
    // Single-step overrides. A step outside 0..255 or an invalid value is refused.
    bool setStepNoteOverride (int step, int note) noexcept;
    bool setStepLengthOverrideBasisPoints (int step, int lengthBasisPoints) noexcept;
    bool setStepLengthOverrideMillionths (int step, int lengthMillionths) noexcept;
    bool setStepLengthOverrideParts (int step, int lengthBasisPoints, int subBasisPoints) noexcept;
    /** A step without a length override first takes the track's fixed length. */
    bool setStepLengthSyncOverride (int step, int syncIndex) noexcept;
    bool setStepVelocityOverride (int step, int velocity) noexcept;
    bool setStepProbabilityOverride (int step, int probabilityPercent) noexcept;
    bool setStepStartOverrideMillionths (int step, int startMillionths) noexcept;
    /** A step without a start override first takes the track's fixed start. */
    bool setStepStartSyncOverride (int step, int syncIndex) noexcept;
    bool setStepFadeOverrideBasisPoints (int step, StepParameterKind fadeKind, int fadeBasisPoints) noexcept;
    bool setStepToneOverride (StepToneKind kind, int step, int cutoffHz) noexcept;
    bool setStepSamplePlaybackModeOverride (int step, SamplePlaybackMode mode) noexcept;

    /** Each clearer returns true only when the step had that override. */
    bool clearStepNoteOverride (int step) noexcept;
    /** Also resets the step's sub basis points to 0. */
    bool clearStepLengthOverride (int step) noexcept;
    bool clearStepVelocityOverride (int step) noexcept;
    bool clearStepProbabilityOverride (int step) noexcept;
    bool clearStepStartOverride (int step) noexcept;
    bool clearStepFadeOverride (int step, StepParameterKind fadeKind) noexcept;
    bool clearStepToneOverride (StepToneKind kind, int step) noexcept;
    bool clearStepSamplePlaybackModeOverride (int step) noexcept;

    bool hasStepNoteOverride (int step) const noexcept;
    /** Fixed or synced. */
    bool hasStepLengthOverride (int step) const noexcept;
    bool hasStepVelocityOverride (int step) const noexcept;
    bool hasStepProbabilityOverride (int step) const noexcept;
    /** Fixed or synced. */
    bool hasStepStartOverride (int step) const noexcept;
    bool hasStepSamplePlaybackModeOverride (int step) const noexcept;
    bool hasStepToneOverride (StepToneKind kind, int step) const noexcept;
    /** Any of the ten kinds. */
    bool hasStepOverrides (int step) const noexcept;

    std::optional<int> getStepNoteOverride (int step) const noexcept;
    std::optional<int> getStepLengthOverrideBasisPoints (int step) const noexcept;
    std::optional<int> getStepLengthOverrideMillionths (int step) const noexcept;
    /** Present whenever the step has a length override: -1 for a fixed one. */
    std::optional<int> getStepLengthSyncOverride (int step) const noexcept;
    std::optional<int> getStepVelocityOverride (int step) const noexcept;
    std::optional<int> getStepProbabilityOverride (int step) const noexcept;
    std::optional<int> getStepStartOverrideMillionths (int step) const noexcept;
    /** Present whenever the step has a start override: -1 for a fixed one. */
    std::optional<int> getStepStartSyncOverride (int step) const noexcept;
    std::optional<int> getStepFadeOverrideBasisPoints (int step, StepParameterKind fadeKind) const noexcept;
    std::optional<int> getStepToneOverride (StepToneKind kind, int step) const noexcept;
    std::optional<SamplePlaybackMode> getStepSamplePlaybackModeOverride (int step) const noexcept;

    //==============================================================================
    // Effective values: the step's override, else the track value (also for a bad step)
    int getEffectiveNote (int step) const noexcept;
    int getEffectiveLengthBasisPoints (int step) const noexcept;
    int getEffectiveLengthMillionths (int step) const noexcept;
    int getEffectiveLengthSync (int step) const noexcept;
    int getEffectiveVelocity (int step) const noexcept;
    int getEffectiveProbability (int step) const noexcept;
    int getEffectiveStartMillionths (int step) const noexcept;
    int getEffectiveStartSync (int step) const noexcept;
    /** 0 for a kind other than fade in and fade out. */
    int getEffectiveFadeBasisPoints (int step, StepParameterKind fadeKind) const noexcept;
    /** For a kind other than 0 and 1, the track's high cut. */
    int getEffectiveToneHz (StepToneKind kind, int step) const noexcept;
    SamplePlaybackMode getEffectiveSamplePlaybackMode (int step) const noexcept;

    //==============================================================================
    // Masks and many-step operations. Each validates everything before writing anything.

    /** The steps carrying any step-settings override. */
    StepMask getInternalOverrideMask() const noexcept;
    /** Fade in for kind 4, fade out for 5, empty otherwise. */
    StepMask getFadeOverrideMask (StepParameterKind fadeKind) const noexcept;

    /** Stores values[step] on every step of `steps` as the single-step setter of the kind
        would. One invalid masked value refuses the whole call.
    */
    bool setStepParameterOverrides (StepParameterKind kind, StepMask steps,
                                    const std::array<int, maxSteps>& values) noexcept;
    /** False for a bad kind or an empty mask; else whether any of the steps had the override. */
    bool clearStepParameterOverrides (StepParameterKind kind, StepMask steps) noexcept;
    bool setStepToneOverrides (StepToneKind kind, StepMask steps, int cutoffHz) noexcept;
    bool clearStepToneOverrides (StepToneKind kind, StepMask steps) noexcept;
    bool setStepsLengthOverrideMillionths (StepMask steps, int lengthMillionths) noexcept;

    /** All ten kinds of one step; whether it had any. */
    bool clearStepOverrides (int step) noexcept;
    /** Every override of every step; whether any existed. */
    bool clearAllStepOverrides() noexcept;

    /** Rotates every mask and array inside steps 0..n-1, n = length clamped to 1..256;
        entries move with or without their bit. Refuses a direction other than left or right.
    */
    bool shiftSteps (PatternShiftDirection direction, int length) noexcept;
    /** Whether shiftSteps with the same arguments would change any override. */
    bool wouldShiftChange (PatternShiftDirection direction, int length) const noexcept;

    /** Every track value, mask and array; enabledSteps empty, the step-length fields zero. */
    StepSettingsPlaybackSnapshot createPlaybackSnapshot() const noexcept;

    friend bool operator== (const StepSettingsModel&, const StepSettingsModel&) = default;

private:
    std::int32_t trackNote = defaultNote;
    std::int32_t trackLengthBasisPoints = oneStepBasisPoints;
    std::uint8_t trackLengthSubBasisPoints = 0;
    std::int32_t trackLengthSync = freeSync;
    std::int32_t trackVelocity = defaultVelocity;
    std::int32_t trackProbability = maxProbabilityPercent;
    std::int32_t trackStartMillionths = 0;
    std::int32_t trackStartSync = freeSync;
    std::int32_t trackFadeInBasisPoints = 0;
    std::int32_t trackFadeOutBasisPoints = 0;
    std::int32_t trackLowCutHz = minCutoffHz;
    std::int32_t trackHighCutHz = maxCutoffHz;
    SamplePlaybackMode samplePlaybackMode = SamplePlaybackMode::oneShot;

    StepMask noteOverrideMask;
    StepMask lengthOverrideMask;
    StepMask velocityOverrideMask;
    StepMask probabilityOverrideMask;
    StepMask startOverrideMask;
    StepMask fadeInOverrideMask;
    StepMask fadeOutOverrideMask;
    StepMask lowCutOverrideMask;
    StepMask highCutOverrideMask;
    StepMask samplePlaybackModeOverrideMask;

    std::array<std::uint8_t, maxSteps> stepNotes {};
    std::array<std::int32_t, maxSteps> stepLengthBasisPoints {};
    std::array<std::uint8_t, maxSteps> stepLengthSubBasisPoints {};
    std::array<std::int32_t, maxSteps> stepLengthSyncs {};
    std::array<std::uint8_t, maxSteps> stepVelocities {};
    std::array<std::uint8_t, maxSteps> stepProbabilities {};
    std::array<std::int32_t, maxSteps> stepStartMillionths {};
    std::array<std::int32_t, maxSteps> stepStartSyncs {};
    std::array<std::uint16_t, maxSteps> stepFadeInBasisPoints {};
    std::array<std::uint16_t, maxSteps> stepFadeOutBasisPoints {};
    std::array<std::uint16_t, maxSteps> stepLowCutHz {};
    std::array<std::uint16_t, maxSteps> stepHighCutHz {};
    std::array<SamplePlaybackMode, maxSteps> stepSamplePlaybackModes {};

    StepMask* findOverrideMask (StepParameterKind kind) noexcept;
    const StepMask* findOverrideMask (StepParameterKind kind) const noexcept;
    StepMask* findToneMask (StepToneKind kind) noexcept;
    const StepMask* findToneMask (StepToneKind kind) const noexcept;
    void storeStepValue (StepParameterKind kind, int step, int value) noexcept;
};
} // namespace quenova
