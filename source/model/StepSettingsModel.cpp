/*
 * Keeps the note settings of one track as track-wide values plus per-step overrides, and hands a
 * copy of them to playback. Each override is a value in a per-step array together with a bit in
 * that parameter's mask; the bit alone decides whether the value counts, and a getEffective call
 * falls back to the track value where it is clear. Setters check their input before they write and
 * return false on a refusal, leaving the model as it was. Length and start each pair a fixed value
 * with a sync index under one mask bit, so the two are stored, cleared and shifted together.
 */
#include "model/StepSettingsModel.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace quenova
{
namespace
{
// Does no range check: a negative step would turn into a huge index. Callers check the step or its
// mask bit first.
std::size_t at (int step) noexcept
{
    return static_cast<std::size_t> (step);
}

// Reads the array only when the bit is set, so a value left behind by a cleared override is never
// reported. Widening to int lets the 8-bit, 16-bit and int arrays share this one reader.
template <typename Element>
std::optional<int> overrideAt (const StepMask& mask, const std::array<Element, maxSteps>& values, int step) noexcept
{
    if (! mask.test (step))
        return std::nullopt;

    return static_cast<int> (values[at (step)]);
}

/** Clears the bits of `steps` in `mask` and says whether any of them was set. */
bool clearSteps (StepMask& mask, const StepMask& steps) noexcept
{
    // The intersection comes first because xor toggles. With mask 0110 and steps 0011, cleared is
    // 0010 and the mask becomes 0100; xor with steps itself would give 0101 and switch on an
    // override nobody set.
    const auto cleared = mask & steps;
    mask ^= cleared;
    return ! cleared.isEmpty();
}

// Only the bit goes; the value stays in its array, unread until a setter writes it again. The
// result is true only if the step had an override, so a caller can tell whether anything changed.
bool clearStep (StepMask& mask, int step) noexcept
{
    return clearSteps (mask, StepMask::forStep (step));
}

// Keeps n at 1 or more, so the modulo in shiftDestination() never divides by zero, and at most
// maxSteps, so the rotated range stays inside the arrays. A length of 0 or less becomes 1, which
// moves nothing.
int clampShiftLength (int length) noexcept
{
    return std::clamp (length, 1, maxSteps);
}

/** Where the content of step i lands when steps 0..n-1 rotate; steps n and up stay. */
int shiftDestination (int step, PatternShiftDirection direction, int n) noexcept
{
    if (step >= n)
        return step;

    // Adding n before taking 1 away keeps the left operand from going negative. With n = 16, a
    // left shift sends step 0 to 15 % 16 = 15, and a right shift sends step 15 to 16 % 16 = 0.
    return direction == PatternShiftDirection::left ? (step + n - 1) % n : (step + 1) % n;
}

// Must move entries exactly as shiftDestination() says, or values would part from their mask bits.
// With n = 4, left turns a b c d into b c d a and right turns it into d a b c. With n = 1 both
// calls leave the array as it is.
template <typename Element>
void rotateSteps (std::array<Element, maxSteps>& values, PatternShiftDirection direction, int n) noexcept
{
    const auto first = values.begin();
    const auto last = first + n;

    if (direction == PatternShiftDirection::left)
        std::rotate (first, first + 1, last);
    else
        std::rotate (first, last - 1, last);
}

// Reads from the untouched mask and writes to a copy, so no bit is overwritten before it has been
// read. Bits at n and above are never written and keep the value they had in the copy.
void rotateSteps (StepMask& mask, PatternShiftDirection direction, int n) noexcept
{
    auto rotated = mask;

    for (int step = 0; step < n; ++step)
        rotated.setTo (shiftDestination (step, direction, n), mask.test (step));

    mask = rotated;
}
} // namespace

//==============================================================================
int StepSettingsPlaybackSnapshot::effectiveProbability (int step) const noexcept
{
    // Gives the same answer as StepSettingsModel::getEffectiveProbability(), but from the
    // snapshot's own copies, so a reader of the snapshot needs no access to the model.
    if (probabilityOverrideMask.test (step))
        return stepProbabilities[at (step)];

    return trackProbability;
}

//==============================================================================
StepSettingsModel::StepSettingsModel() noexcept
{
    // Building on clear() keeps one list of defaults: a new model and a cleared one hold the same
    // values.
    clear();
}

// Resets the track values, drops the overrides of every step and refills the step arrays. A field
// added to the model needs a line here too, since the constructor relies on this method for its
// starting values.
void StepSettingsModel::clear() noexcept
{
    trackNote = defaultNote;
    trackLengthBasisPoints = oneStepBasisPoints;
    trackLengthSubBasisPoints = 0;
    trackLengthSync = freeSync;
    trackVelocity = defaultVelocity;
    trackProbability = maxProbabilityPercent;
    trackStartMillionths = 0;
    trackStartSync = freeSync;
    trackFadeInBasisPoints = 0;
    trackFadeOutBasisPoints = 0;
    // The low cut starts at the bottom of the cutoff range and the high cut at the top, the widest
    // band the range allows.
    trackLowCutHz = minCutoffHz;
    trackHighCutHz = maxCutoffHz;
    samplePlaybackMode = SamplePlaybackMode::oneShot;

    for (auto* mask : { &noteOverrideMask, &lengthOverrideMask, &velocityOverrideMask, &probabilityOverrideMask,
                        &startOverrideMask, &fadeInOverrideMask, &fadeOutOverrideMask, &lowCutOverrideMask,
                        &highCutOverrideMask, &samplePlaybackModeOverrideMask })
        *mask = {};

    // With the masks empty the getters read none of these entries, but createPlaybackSnapshot()
    // copies the arrays whole. Refilling them makes the snapshot of a cleared model equal to that
    // of a new one, with no leftovers.
    stepNotes.fill (static_cast<std::uint8_t> (defaultNote));
    stepLengthBasisPoints.fill (oneStepBasisPoints);
    stepLengthSubBasisPoints.fill (0);
    stepLengthSyncs.fill (freeSync);
    stepVelocities.fill (static_cast<std::uint8_t> (defaultVelocity));
    stepProbabilities.fill (static_cast<std::uint8_t> (maxProbabilityPercent));
    stepStartMillionths.fill (0);
    stepStartSyncs.fill (freeSync);
    stepFadeInBasisPoints.fill (0);
    stepFadeOutBasisPoints.fill (0);
    stepLowCutHz.fill (static_cast<std::uint16_t> (minCutoffHz));
    stepHighCutHz.fill (static_cast<std::uint16_t> (maxCutoffHz));
    stepSamplePlaybackModes.fill (SamplePlaybackMode::oneShot);
}

//==============================================================================
bool StepSettingsModel::setTrackNote (int note) noexcept
{
    if (! isValidNote (note))
        return false;

    trackNote = note;
    return true;
}

bool StepSettingsModel::setTrackLengthBasisPoints (int lengthBasisPoints) noexcept
{
    if (! isValidLengthBasisPoints (lengthBasisPoints))
        return false;

    trackLengthBasisPoints = lengthBasisPoints;
    // A length in whole basis points replaces the earlier one completely: a leftover remainder
    // would be added by getTrackLengthMillionths(), and a leftover sync index would still be
    // reported beside the new fixed length.
    trackLengthSubBasisPoints = 0;
    trackLengthSync = freeSync;
    return true;
}

bool StepSettingsModel::setTrackLengthMillionths (int lengthMillionths) noexcept
{
    if (! isValidLengthMillionths (lengthMillionths))
        return false;

    // Splits the length into whole basis points and a remainder smaller than one basis point.
    // getTrackLengthMillionths() multiplies and adds them back, so the exact value survives the
    // round trip.
    return setTrackLengthParts (lengthMillionths / subBasisPointsPerBasisPoint,
                                lengthMillionths % subBasisPointsPerBasisPoint);
}

bool StepSettingsModel::setTrackLengthParts (int lengthBasisPoints, int subBasisPoints) noexcept
{
    // Both parts are judged as a pair and before the remainder is narrowed to a byte, so a refused
    // pair changes neither field.
    if (! isValidLengthParts (lengthBasisPoints, subBasisPoints))
        return false;

    trackLengthBasisPoints = lengthBasisPoints;
    trackLengthSubBasisPoints = static_cast<std::uint8_t> (subBasisPoints);
    trackLengthSync = freeSync;
    return true;
}

// Accepts freeSync as the lowest value, which switches the sync off. The fixed length is left
// alone in either case, so going from a sync index back to freeSync brings the earlier fixed
// length into use again.
bool StepSettingsModel::setTrackLengthSync (int syncIndex) noexcept
{
    if (syncIndex < freeSync || syncIndex > maxLengthSyncIndex)
        return false;

    trackLengthSync = syncIndex;
    return true;
}

bool StepSettingsModel::setTrackVelocity (int velocity) noexcept
{
    if (! isValidVelocity (velocity))
        return false;

    trackVelocity = velocity;
    return true;
}

bool StepSettingsModel::setTrackProbability (int probabilityPercent) noexcept
{
    if (! isValidProbability (probabilityPercent))
        return false;

    trackProbability = probabilityPercent;
    return true;
}

bool StepSettingsModel::setTrackStartMillionths (int startMillionths) noexcept
{
    if (! isValidStartMillionths (startMillionths))
        return false;

    trackStartMillionths = startMillionths;
    // A fixed start ends any sync, as a fixed length does. Setting a sync index, in contrast,
    // leaves the fixed start in place for a later return to freeSync.
    trackStartSync = freeSync;
    return true;
}

bool StepSettingsModel::setTrackStartSync (int syncIndex) noexcept
{
    if (syncIndex < freeSync || syncIndex > maxStartSyncIndex)
        return false;

    trackStartSync = syncIndex;
    return true;
}

bool StepSettingsModel::setTrackFadeBasisPoints (StepParameterKind fadeKind, int fadeBasisPoints) noexcept
{
    // The kind has to be checked here because the choice below treats everything other than fadeIn
    // as the fade out; a kind such as note would otherwise overwrite that value.
    if (! isFadeKind (fadeKind) || ! isValidFadeBasisPoints (fadeBasisPoints))
        return false;

    (fadeKind == StepParameterKind::fadeIn ? trackFadeInBasisPoints : trackFadeOutBasisPoints) = fadeBasisPoints;
    return true;
}

bool StepSettingsModel::setTrackToneHz (StepToneKind kind, int cutoffHz) noexcept
{
    // As with the fades, the choice below sends every kind other than lowCut to the high cut, so
    // the kind is checked first. The two cutoffs are not compared with each other and can be set
    // in either order.
    if (! isValidStepToneKind (kind) || ! isValidCutoffHz (cutoffHz))
        return false;

    (kind == StepToneKind::lowCut ? trackLowCutHz : trackHighCutHz) = cutoffHz;
    return true;
}

bool StepSettingsModel::setTrackSamplePlaybackMode (SamplePlaybackMode mode) noexcept
{
    // An enum variable can hold a number that matches none of its enumerators, so the mode is
    // checked like any other input.
    if (! isValidSamplePlaybackMode (mode))
        return false;

    samplePlaybackMode = mode;
    return true;
}

int StepSettingsModel::getTrackLengthMillionths() const noexcept
{
    return trackLengthBasisPoints * subBasisPointsPerBasisPoint + trackLengthSubBasisPoints;
}

int StepSettingsModel::getTrackFadeBasisPoints (StepParameterKind fadeKind) const noexcept
{
    if (fadeKind == StepParameterKind::fadeIn)
        return trackFadeInBasisPoints;

    if (fadeKind == StepParameterKind::fadeOut)
        return trackFadeOutBasisPoints;

    // A kind that is not a fade gives 0 and no error. getEffectiveFadeBasisPoints() passes this on
    // for such a kind.
    return 0;
}

//==============================================================================
bool StepSettingsModel::setStepNoteOverride (int step, int note) noexcept
{
    // Neither storeStepValue() nor at() checks the step, so it has to be refused here, before any
    // array is indexed.
    if (! isValidStep (step) || ! isValidNote (note))
        return false;

    storeStepValue (StepParameterKind::note, step, note);
    return true;
}

bool StepSettingsModel::setStepLengthOverrideBasisPoints (int step, int lengthBasisPoints) noexcept
{
    if (! isValidStep (step) || ! isValidLengthBasisPoints (lengthBasisPoints))
        return false;

    // Storing through the length case also zeroes the remainder and sets the sync to freeSync, so
    // a synced override becomes a fixed one in whole basis points.
    storeStepValue (StepParameterKind::length, step, lengthBasisPoints);
    return true;
}

bool StepSettingsModel::setStepLengthOverrideMillionths (int step, int lengthMillionths) noexcept
{
    // Checks only the length before splitting it; the step is checked by
    // setStepLengthOverrideParts(), which writes nothing if it refuses.
    if (! isValidLengthMillionths (lengthMillionths))
        return false;

    return setStepLengthOverrideParts (step,
                                       lengthMillionths / subBasisPointsPerBasisPoint,
                                       lengthMillionths % subBasisPointsPerBasisPoint);
}

bool StepSettingsModel::setStepLengthOverrideParts (int step, int lengthBasisPoints, int subBasisPoints) noexcept
{
    if (! isValidStep (step) || ! isValidLengthParts (lengthBasisPoints, subBasisPoints))
        return false;

    // Written directly and not through storeStepValue(), whose length case would zero the
    // remainder. The sync goes to freeSync here as well, so the new fixed length is the one in
    // force.
    stepLengthBasisPoints[at (step)] = lengthBasisPoints;
    stepLengthSubBasisPoints[at (step)] = static_cast<std::uint8_t> (subBasisPoints);
    stepLengthSyncs[at (step)] = freeSync;
    lengthOverrideMask.set (step);
    return true;
}

// Passing freeSync is valid and still creates an override: the step then keeps a fixed length even
// while the track is synced. To make the step follow the track again, use
// clearStepLengthOverride().
bool StepSettingsModel::setStepLengthSyncOverride (int step, int syncIndex) noexcept
{
    if (! isValidStep (step) || syncIndex < freeSync || syncIndex > maxLengthSyncIndex)
        return false;

    // A synced override keeps a fixed length beside it; a new one starts from the track's.
    if (! lengthOverrideMask.test (step))
    {
        // Both parts are copied because the bit set below makes them visible through the length
        // getters; without this they would report whatever an earlier, cleared override had left.
        // The copy is taken once, so later changes to the track length do not reach it. A step
        // that already has an override keeps its own fixed length.
        stepLengthBasisPoints[at (step)] = trackLengthBasisPoints;
        stepLengthSubBasisPoints[at (step)] = trackLengthSubBasisPoints;
    }

    stepLengthSyncs[at (step)] = syncIndex;
    lengthOverrideMask.set (step);
    return true;
}

bool StepSettingsModel::setStepVelocityOverride (int step, int velocity) noexcept
{
    if (! isValidStep (step) || ! isValidVelocity (velocity))
        return false;

    storeStepValue (StepParameterKind::velocity, step, velocity);
    return true;
}

bool StepSettingsModel::setStepProbabilityOverride (int step, int probabilityPercent) noexcept
{
    if (! isValidStep (step) || ! isValidProbability (probabilityPercent))
        return false;

    storeStepValue (StepParameterKind::probability, step, probabilityPercent);
    return true;
}

bool StepSettingsModel::setStepStartOverrideMillionths (int step, int startMillionths) noexcept
{
    if (! isValidStep (step) || ! isValidStartMillionths (startMillionths))
        return false;

    // The start case also sets the step's sync to freeSync, so a fixed start takes over from a
    // synced one.
    storeStepValue (StepParameterKind::start, step, startMillionths);
    return true;
}

bool StepSettingsModel::setStepStartSyncOverride (int step, int syncIndex) noexcept
{
    if (! isValidStep (step) || syncIndex < freeSync || syncIndex > maxStartSyncIndex)
        return false;

    // Same rule as for a synced length: a new override takes over the track's fixed start, so that
    // getStepStartOverrideMillionths() does not report an old entry once the bit is set.
    if (! startOverrideMask.test (step))
        stepStartMillionths[at (step)] = trackStartMillionths;

    stepStartSyncs[at (step)] = syncIndex;
    startOverrideMask.set (step);
    return true;
}

bool StepSettingsModel::setStepFadeOverrideBasisPoints (int step, StepParameterKind fadeKind, int fadeBasisPoints) noexcept
{
    // storeStepValue() would accept any parameter kind, so without the fade check a fade value
    // could be written as a note or a velocity after passing only the fade range.
    if (! isValidStep (step) || ! isFadeKind (fadeKind) || ! isValidFadeBasisPoints (fadeBasisPoints))
        return false;

    storeStepValue (fadeKind, step, fadeBasisPoints);
    return true;
}

bool StepSettingsModel::setStepToneOverride (StepToneKind kind, int step, int cutoffHz) noexcept
{
    // Tones have their own kind type and do not go through storeStepValue(). The mask is null for
    // a kind that is neither cut, which the test below refuses, so the array choice after it sees
    // only lowCut or highCut.
    auto* mask = findToneMask (kind);

    if (mask == nullptr || ! isValidStep (step) || ! isValidCutoffHz (cutoffHz))
        return false;

    (kind == StepToneKind::lowCut ? stepLowCutHz : stepHighCutHz)[at (step)] = static_cast<std::uint16_t> (cutoffHz);
    mask->set (step);
    return true;
}

bool StepSettingsModel::setStepSamplePlaybackModeOverride (int step, SamplePlaybackMode mode) noexcept
{
    if (! isValidStep (step) || ! isValidSamplePlaybackMode (mode))
        return false;

    stepSamplePlaybackModes[at (step)] = mode;
    samplePlaybackModeOverrideMask.set (step);
    return true;
}

//==============================================================================
bool StepSettingsModel::clearStepNoteOverride (int step) noexcept
{
    // This and the other single-step clears return false when there was no override to remove;
    // that means nothing changed and is not an error.
    return clearStep (noteOverrideMask, step);
}

bool StepSettingsModel::clearStepLengthOverride (int step) noexcept
{
    // Returning early also keeps at() from being reached for a step that had no bit to clear.
    if (! clearStep (lengthOverrideMask, step))
        return false;

    // The whole basis points and the sync index stay in their arrays. They are not read while the
    // bit is clear, and each setter that sets it again writes all three length parts first.
    stepLengthSubBasisPoints[at (step)] = 0;
    return true;
}

bool StepSettingsModel::clearStepVelocityOverride (int step) noexcept
{
    return clearStep (velocityOverrideMask, step);
}

bool StepSettingsModel::clearStepProbabilityOverride (int step) noexcept
{
    return clearStep (probabilityOverrideMask, step);
}

bool StepSettingsModel::clearStepStartOverride (int step) noexcept
{
    // Fixed start and start sync share this bit, so both overrides end together and the step takes
    // both from the track.
    return clearStep (startOverrideMask, step);
}

bool StepSettingsModel::clearStepFadeOverride (int step, StepParameterKind fadeKind) noexcept
{
    // Has to come before the dereference below. It also stops a kind such as note, which does have
    // a mask, from losing its override through the fade call.
    if (! isFadeKind (fadeKind))
        return false;

    return clearStep (*findOverrideMask (fadeKind), step);
}

bool StepSettingsModel::clearStepToneOverride (StepToneKind kind, int step) noexcept
{
    auto* mask = findToneMask (kind);
    return mask != nullptr && clearStep (*mask, step);
}

bool StepSettingsModel::clearStepSamplePlaybackModeOverride (int step) noexcept
{
    return clearStep (samplePlaybackModeOverrideMask, step);
}

//==============================================================================
bool StepSettingsModel::hasStepNoteOverride (int step) const noexcept { return noteOverrideMask.test (step); }
// True for fixed and synced lengths alike, because both live under this bit;
// getStepLengthSyncOverride() tells them apart.
bool StepSettingsModel::hasStepLengthOverride (int step) const noexcept { return lengthOverrideMask.test (step); }
bool StepSettingsModel::hasStepVelocityOverride (int step) const noexcept { return velocityOverrideMask.test (step); }
bool StepSettingsModel::hasStepProbabilityOverride (int step) const noexcept { return probabilityOverrideMask.test (step); }
bool StepSettingsModel::hasStepStartOverride (int step) const noexcept { return startOverrideMask.test (step); }
bool StepSettingsModel::hasStepSamplePlaybackModeOverride (int step) const noexcept { return samplePlaybackModeOverrideMask.test (step); }

bool StepSettingsModel::hasStepToneOverride (StepToneKind kind, int step) const noexcept
{
    const auto* mask = findToneMask (kind);
    return mask != nullptr && mask->test (step);
}

bool StepSettingsModel::hasStepOverrides (int step) const noexcept
{
    // Asks the union of all override masks, so one set bit in any of them is enough.
    return getInternalOverrideMask().test (step);
}

//==============================================================================
std::optional<int> StepSettingsModel::getStepNoteOverride (int step) const noexcept
{
    return overrideAt (noteOverrideMask, stepNotes, step);
}

// Gives the whole basis points only and drops the remainder; getStepLengthOverrideMillionths()
// gives the exact length. For a synced override this is the fixed length kept beside the sync, not
// the synced one.
std::optional<int> StepSettingsModel::getStepLengthOverrideBasisPoints (int step) const noexcept
{
    return overrideAt (lengthOverrideMask, stepLengthBasisPoints, step);
}

std::optional<int> StepSettingsModel::getStepLengthOverrideMillionths (int step) const noexcept
{
    if (! lengthOverrideMask.test (step))
        return std::nullopt;

    return stepLengthBasisPoints[at (step)] * subBasisPointsPerBasisPoint + stepLengthSubBasisPoints[at (step)];
}

// No value means the step follows the track. A value of freeSync is different: the step has its
// own fixed length and ignores the track's sync.
std::optional<int> StepSettingsModel::getStepLengthSyncOverride (int step) const noexcept
{
    return overrideAt (lengthOverrideMask, stepLengthSyncs, step);
}

std::optional<int> StepSettingsModel::getStepVelocityOverride (int step) const noexcept
{
    return overrideAt (velocityOverrideMask, stepVelocities, step);
}

std::optional<int> StepSettingsModel::getStepProbabilityOverride (int step) const noexcept
{
    return overrideAt (probabilityOverrideMask, stepProbabilities, step);
}

std::optional<int> StepSettingsModel::getStepStartOverrideMillionths (int step) const noexcept
{
    return overrideAt (startOverrideMask, stepStartMillionths, step);
}

// As with the length sync, freeSync is a real answer here and differs from having no override.
std::optional<int> StepSettingsModel::getStepStartSyncOverride (int step) const noexcept
{
    return overrideAt (startOverrideMask, stepStartSyncs, step);
}

std::optional<int> StepSettingsModel::getStepFadeOverrideBasisPoints (int step, StepParameterKind fadeKind) const noexcept
{
    if (fadeKind == StepParameterKind::fadeIn)
        return overrideAt (fadeInOverrideMask, stepFadeInBasisPoints, step);

    if (fadeKind == StepParameterKind::fadeOut)
        return overrideAt (fadeOutOverrideMask, stepFadeOutBasisPoints, step);

    return std::nullopt;
}

std::optional<int> StepSettingsModel::getStepToneOverride (StepToneKind kind, int step) const noexcept
{
    if (kind == StepToneKind::lowCut)
        return overrideAt (lowCutOverrideMask, stepLowCutHz, step);

    if (kind == StepToneKind::highCut)
        return overrideAt (highCutOverrideMask, stepHighCutHz, step);

    return std::nullopt;
}

std::optional<SamplePlaybackMode> StepSettingsModel::getStepSamplePlaybackModeOverride (int step) const noexcept
{
    // Read without overrideAt(), which converts to int and would lose the enum type.
    if (! samplePlaybackModeOverrideMask.test (step))
        return std::nullopt;

    return stepSamplePlaybackModes[at (step)];
}

//==============================================================================
int StepSettingsModel::getEffectiveNote (int step) const noexcept
{
    // The pattern of the effective getters: a step's override wins whenever it is present,
    // whatever its value, and the track value fills in otherwise.
    return getStepNoteOverride (step).value_or (trackNote);
}

int StepSettingsModel::getEffectiveLengthBasisPoints (int step) const noexcept
{
    return getStepLengthOverrideBasisPoints (step).value_or (trackLengthBasisPoints);
}

int StepSettingsModel::getEffectiveLengthMillionths (int step) const noexcept
{
    // Both sides include the remainder, so override and track lengths have the same precision.
    return getStepLengthOverrideMillionths (step).value_or (getTrackLengthMillionths());
}

int StepSettingsModel::getEffectiveLengthSync (int step) const noexcept
{
    // The fallback depends on presence, not on the value. With the track synced and a fixed length
    // set on the step, the override holds freeSync, and freeSync is returned in place of the
    // track's index.
    return getStepLengthSyncOverride (step).value_or (trackLengthSync);
}

int StepSettingsModel::getEffectiveVelocity (int step) const noexcept
{
    return getStepVelocityOverride (step).value_or (trackVelocity);
}

int StepSettingsModel::getEffectiveProbability (int step) const noexcept
{
    return getStepProbabilityOverride (step).value_or (trackProbability);
}

int StepSettingsModel::getEffectiveStartMillionths (int step) const noexcept
{
    return getStepStartOverrideMillionths (step).value_or (trackStartMillionths);
}

int StepSettingsModel::getEffectiveStartSync (int step) const noexcept
{
    return getStepStartSyncOverride (step).value_or (trackStartSync);
}

int StepSettingsModel::getEffectiveFadeBasisPoints (int step, StepParameterKind fadeKind) const noexcept
{
    return getStepFadeOverrideBasisPoints (step, fadeKind).value_or (getTrackFadeBasisPoints (fadeKind));
}

int StepSettingsModel::getEffectiveToneHz (StepToneKind kind, int step) const noexcept
{
    // For a kind that is neither cut, getStepToneOverride() has no value and the result is the
    // track's high cut.
    const auto trackHz = kind == StepToneKind::lowCut ? trackLowCutHz : trackHighCutHz;
    return getStepToneOverride (kind, step).value_or (trackHz);
}

SamplePlaybackMode StepSettingsModel::getEffectiveSamplePlaybackMode (int step) const noexcept
{
    return getStepSamplePlaybackModeOverride (step).value_or (samplePlaybackMode);
}

//==============================================================================
StepMask StepSettingsModel::getInternalOverrideMask() const noexcept
{
    // A new kind of override must be added here and to the mask lists in clear(),
    // clearStepOverrides(), clearAllStepOverrides() and shiftSteps(); otherwise it would survive a
    // clear, stay behind on a shift or go unnoticed by hasStepOverrides().
    return noteOverrideMask | lengthOverrideMask | velocityOverrideMask | probabilityOverrideMask
         | startOverrideMask | fadeInOverrideMask | fadeOutOverrideMask | lowCutOverrideMask
         | highCutOverrideMask | samplePlaybackModeOverrideMask;
}

StepMask StepSettingsModel::getFadeOverrideMask (StepParameterKind fadeKind) const noexcept
{
    // Gives an empty mask for other kinds, and keeps the dereference below to kinds that have a
    // mask.
    if (! isFadeKind (fadeKind))
        return {};

    return *findOverrideMask (fadeKind);
}

bool StepSettingsModel::setStepParameterOverrides (StepParameterKind kind, StepMask steps,
                                                   const std::array<int, maxSteps>& values) noexcept
{
    // An empty step set with a valid kind is accepted and returns true without a change, whereas
    // setStepToneOverrides() returns false for an empty set.
    if (! isValidStepParameterKind (kind))
        return false;

    const auto isValidValue = [kind] (int value)
    {
        switch (kind)
        {
            case StepParameterKind::note:           return isValidNote (value);
            case StepParameterKind::length:         return isValidLengthBasisPoints (value);
            case StepParameterKind::velocity:       return isValidVelocity (value);
            case StepParameterKind::start:          return isValidStartMillionths (value);
            case StepParameterKind::fadeIn:
            case StepParameterKind::fadeOut:        return isValidFadeBasisPoints (value);
            case StepParameterKind::probability:    return isValidProbability (value);
        }

        // Reached only by a value outside the enumerators. The switch has no default, so a
        // compiler can warn when a new kind is not handled.
        return false;
    };

    // All values are checked before the first is stored, so one bad value leaves every step
    // unchanged. Entries for steps outside the set are not looked at and may hold anything.
    for (int step = 0; step < maxSteps; ++step)
        if (steps.test (step) && ! isValidValue (values[at (step)]))
            return false;

    for (int step = 0; step < maxSteps; ++step)
        if (steps.test (step))
            storeStepValue (kind, step, values[at (step)]);

    return true;
}

bool StepSettingsModel::clearStepParameterOverrides (StepParameterKind kind, StepMask steps) noexcept
{
    auto* mask = findOverrideMask (kind);

    if (mask == nullptr || steps.isEmpty())
        return false;

    // Zeroes the remainder of each named step, with or without an override. That is harmless for
    // the others, since a remainder is not read while its bit is clear.
    if (kind == StepParameterKind::length)
        for (int step = 0; step < maxSteps; ++step)
            if (steps.test (step))
                stepLengthSubBasisPoints[at (step)] = 0;

    return clearSteps (*mask, steps);
}

bool StepSettingsModel::setStepToneOverrides (StepToneKind kind, StepMask steps, int cutoffHz) noexcept
{
    auto* mask = findToneMask (kind);

    // An empty set is refused, so true means at least one step was written. It does not mean a
    // value differed from before.
    if (mask == nullptr || steps.isEmpty() || ! isValidCutoffHz (cutoffHz))
        return false;

    // A reference, so the loop writes into the model's own array and not into a copy.
    auto& values = kind == StepToneKind::lowCut ? stepLowCutHz : stepHighCutHz;

    for (int step = 0; step < maxSteps; ++step)
        if (steps.test (step))
            values[at (step)] = static_cast<std::uint16_t> (cutoffHz);

    *mask |= steps;
    return true;
}

bool StepSettingsModel::clearStepToneOverrides (StepToneKind kind, StepMask steps) noexcept
{
    auto* mask = findToneMask (kind);

    if (mask == nullptr || steps.isEmpty())
        return false;

    return clearSteps (*mask, steps);
}

bool StepSettingsModel::setStepsLengthOverrideMillionths (StepMask steps, int lengthMillionths) noexcept
{
    // The length is checked once before the first write, so an invalid one changes no step.
    if (steps.isEmpty() || ! isValidLengthMillionths (lengthMillionths))
        return false;

    for (int step = 0; step < maxSteps; ++step)
        if (steps.test (step))
            setStepLengthOverrideMillionths (step, lengthMillionths);

    return true;
}

bool StepSettingsModel::clearStepOverrides (int step) noexcept
{
    if (! isValidStep (step))
        return false;

    // Has to be read before the loop, which clears the very bits it asks about.
    const auto hadAny = hasStepOverrides (step);
    const auto only = StepMask::forStep (step);

    for (auto* mask : { &noteOverrideMask, &lengthOverrideMask, &velocityOverrideMask, &probabilityOverrideMask,
                        &startOverrideMask, &fadeInOverrideMask, &fadeOutOverrideMask, &lowCutOverrideMask,
                        &highCutOverrideMask, &samplePlaybackModeOverrideMask })
        clearSteps (*mask, only);

    stepLengthSubBasisPoints[at (step)] = 0;
    return hadAny;
}

bool StepSettingsModel::clearAllStepOverrides() noexcept
{
    // Taken before the masks are emptied, so the result says whether there was anything to clear.
    const auto hadAny = ! getInternalOverrideMask().isEmpty();

    for (auto* mask : { &noteOverrideMask, &lengthOverrideMask, &velocityOverrideMask, &probabilityOverrideMask,
                        &startOverrideMask, &fadeInOverrideMask, &fadeOutOverrideMask, &lowCutOverrideMask,
                        &highCutOverrideMask, &samplePlaybackModeOverrideMask })
        *mask = {};

    // The other step arrays keep their old entries, which stay unread until a setter sets the bit
    // again.
    stepLengthSubBasisPoints.fill (0);
    return hadAny;
}

//==============================================================================
bool StepSettingsModel::shiftSteps (PatternShiftDirection direction, int length) noexcept
{
    if (! isValidPatternShiftDirection (direction))
        return false;

    // Only steps 0..n-1 rotate; the rest keep their settings. True means the direction was valid,
    // not that something moved: with a length of 1 nothing does. wouldShiftChange() answers that
    // question.
    const auto n = clampShiftLength (length);

    // Masks and arrays must rotate with the same direction and the same n, or a bit would end up
    // beside another step's value. Track values have no position and take no part.
    for (auto* mask : { &noteOverrideMask, &lengthOverrideMask, &velocityOverrideMask, &probabilityOverrideMask,
                        &startOverrideMask, &fadeInOverrideMask, &fadeOutOverrideMask, &lowCutOverrideMask,
                        &highCutOverrideMask, &samplePlaybackModeOverrideMask })
        rotateSteps (*mask, direction, n);

    // Entries move whether or not their bit is set, so a step's stored companions travel with it.
    rotateSteps (stepNotes, direction, n);
    rotateSteps (stepLengthBasisPoints, direction, n);
    rotateSteps (stepLengthSubBasisPoints, direction, n);
    rotateSteps (stepLengthSyncs, direction, n);
    rotateSteps (stepVelocities, direction, n);
    rotateSteps (stepProbabilities, direction, n);
    rotateSteps (stepStartMillionths, direction, n);
    rotateSteps (stepStartSyncs, direction, n);
    rotateSteps (stepFadeInBasisPoints, direction, n);
    rotateSteps (stepFadeOutBasisPoints, direction, n);
    rotateSteps (stepLowCutHz, direction, n);
    rotateSteps (stepHighCutHz, direction, n);
    rotateSteps (stepSamplePlaybackModes, direction, n);
    return true;
}

bool StepSettingsModel::wouldShiftChange (PatternShiftDirection direction, int length) const noexcept
{
    if (! isValidPatternShiftDirection (direction))
        return false;

    const auto n = clampShiftLength (length);

    // Compares what the getters report, not the raw arrays, so leftovers under a clear bit do not
    // count as a difference. The sync is compared as well as the fixed length, since two steps may
    // share one and differ in the other.
    const auto overridesDiffer = [this] (int a, int b)
    {
        return getStepNoteOverride (a) != getStepNoteOverride (b)
            || getStepLengthOverrideBasisPoints (a) != getStepLengthOverrideBasisPoints (b)
            || getStepLengthOverrideMillionths (a) != getStepLengthOverrideMillionths (b)
            || getStepLengthSyncOverride (a) != getStepLengthSyncOverride (b)
            || getStepVelocityOverride (a) != getStepVelocityOverride (b)
            || getStepProbabilityOverride (a) != getStepProbabilityOverride (b)
            || getStepStartOverrideMillionths (a) != getStepStartOverrideMillionths (b)
            || getStepStartSyncOverride (a) != getStepStartSyncOverride (b)
            || getStepFadeOverrideBasisPoints (a, StepParameterKind::fadeIn) != getStepFadeOverrideBasisPoints (b, StepParameterKind::fadeIn)
            || getStepFadeOverrideBasisPoints (a, StepParameterKind::fadeOut) != getStepFadeOverrideBasisPoints (b, StepParameterKind::fadeOut)
            || getStepSamplePlaybackModeOverride (a) != getStepSamplePlaybackModeOverride (b)
            || getStepToneOverride (StepToneKind::lowCut, a) != getStepToneOverride (StepToneKind::lowCut, b)
            || getStepToneOverride (StepToneKind::highCut, a) != getStepToneOverride (StepToneKind::highCut, b);
    };

    // Each step is compared with the place its content would move to. For a left shift with n = 4
    // the pairs are 0-3, 1-0, 2-1 and 3-2, a closed ring: if every pair matches, all four steps
    // are alike and the shift changes nothing. With n = 1 step 0 is compared with itself, giving
    // false.
    for (int step = 0; step < n; ++step)
        if (overridesDiffer (step, shiftDestination (step, direction, n)))
            return true;

    return false;
}

//==============================================================================
StepSettingsPlaybackSnapshot StepSettingsModel::createPlaybackSnapshot() const noexcept
{
    // The snapshot is filled field by field and returned by value, so later edits to the model do
    // not show in it. A setting added to the model reaches playback only if it is also copied
    // here.
    StepSettingsPlaybackSnapshot snapshot;

    snapshot.trackNote = trackNote;
    snapshot.trackLengthBasisPoints = trackLengthBasisPoints;
    snapshot.trackLengthSubBasisPoints = trackLengthSubBasisPoints;
    snapshot.trackLengthSync = trackLengthSync;
    // The narrowing casts here and below count on the ranges the setters enforce: velocity and
    // probability must fit 8 bits, fades and cutoffs 16. Widening a range beyond that would wrap
    // the value without a warning.
    snapshot.trackVelocity = static_cast<std::uint8_t> (trackVelocity);
    snapshot.trackProbability = static_cast<std::uint8_t> (trackProbability);
    snapshot.trackStartMillionths = trackStartMillionths;
    snapshot.trackStartSync = trackStartSync;
    snapshot.trackFadeInBasisPoints = static_cast<std::uint16_t> (trackFadeInBasisPoints);
    snapshot.trackFadeOutBasisPoints = static_cast<std::uint16_t> (trackFadeOutBasisPoints);
    snapshot.trackLowCutHz = static_cast<std::uint16_t> (trackLowCutHz);
    snapshot.trackHighCutHz = static_cast<std::uint16_t> (trackHighCutHz);
    snapshot.samplePlaybackMode = samplePlaybackMode;

    snapshot.noteOverrideMask = noteOverrideMask;
    snapshot.lengthOverrideMask = lengthOverrideMask;
    snapshot.velocityOverrideMask = velocityOverrideMask;
    snapshot.probabilityOverrideMask = probabilityOverrideMask;
    snapshot.startOverrideMask = startOverrideMask;
    snapshot.fadeInOverrideMask = fadeInOverrideMask;
    snapshot.fadeOutOverrideMask = fadeOutOverrideMask;
    snapshot.lowCutOverrideMask = lowCutOverrideMask;
    snapshot.highCutOverrideMask = highCutOverrideMask;
    snapshot.samplePlaybackModeOverrideMask = samplePlaybackModeOverrideMask;

    // The arrays are copied whole, including entries whose bit is clear, so a reader has to test
    // the matching mask first, as effectiveProbability() does.
    snapshot.stepNotes = stepNotes;
    snapshot.stepLengthBasisPoints = stepLengthBasisPoints;
    snapshot.stepLengthSubBasisPoints = stepLengthSubBasisPoints;
    snapshot.stepLengthSyncs = stepLengthSyncs;
    snapshot.stepVelocities = stepVelocities;
    snapshot.stepProbabilities = stepProbabilities;
    snapshot.stepStartMillionths = stepStartMillionths;
    snapshot.stepStartSyncs = stepStartSyncs;
    snapshot.stepFadeInBasisPoints = stepFadeInBasisPoints;
    snapshot.stepFadeOutBasisPoints = stepFadeOutBasisPoints;
    snapshot.stepLowCutHz = stepLowCutHz;
    snapshot.stepHighCutHz = stepHighCutHz;
    snapshot.stepSamplePlaybackModes = stepSamplePlaybackModes;
    return snapshot;
}

//==============================================================================
StepMask* StepSettingsModel::findOverrideMask (StepParameterKind kind) noexcept
{
    // Reuses the const lookup so that the mapping exists once. Casting const away is valid because
    // this overload runs on a non-const object.
    return const_cast<StepMask*> (std::as_const (*this).findOverrideMask (kind));
}

const StepMask* StepSettingsModel::findOverrideMask (StepParameterKind kind) const noexcept
{
    switch (kind)
    {
        case StepParameterKind::note:           return &noteOverrideMask;
        case StepParameterKind::length:         return &lengthOverrideMask;
        case StepParameterKind::velocity:       return &velocityOverrideMask;
        case StepParameterKind::start:          return &startOverrideMask;
        case StepParameterKind::fadeIn:         return &fadeInOverrideMask;
        case StepParameterKind::fadeOut:        return &fadeOutOverrideMask;
        case StepParameterKind::probability:    return &probabilityOverrideMask;
    }

    // Reached only for a value outside the enumerators; callers that take an unchecked kind test
    // for null.
    return nullptr;
}

StepMask* StepSettingsModel::findToneMask (StepToneKind kind) noexcept
{
    // Same approach as findOverrideMask(): the const version holds the mapping and this one only
    // returns a writable pointer.
    return const_cast<StepMask*> (std::as_const (*this).findToneMask (kind));
}

const StepMask* StepSettingsModel::findToneMask (StepToneKind kind) const noexcept
{
    switch (kind)
    {
        case StepToneKind::lowCut:  return &lowCutOverrideMask;
        case StepToneKind::highCut: return &highCutOverrideMask;
    }

    return nullptr;
}

/** Stores an already validated value as the single-step setter of the kind would. */
void StepSettingsModel::storeStepValue (StepParameterKind kind, int step, int value) noexcept
{
    const auto i = at (step);

    switch (kind)
    {
        case StepParameterKind::note:
            stepNotes[i] = static_cast<std::uint8_t> (value);
            break;

        case StepParameterKind::length:
            stepLengthBasisPoints[i] = value;
            // Without this, a step holding 1234 basis points and a remainder of 56 that is then
            // set to 2000 would still read as 2000 and 56 through the millionths getter.
            stepLengthSubBasisPoints[i] = 0;
            stepLengthSyncs[i] = freeSync;
            break;

        case StepParameterKind::velocity:
            stepVelocities[i] = static_cast<std::uint8_t> (value);
            break;

        case StepParameterKind::start:
            stepStartMillionths[i] = value;
            // Clears a sync index left by an earlier synced start, which
            // getStepStartSyncOverride() would otherwise go on reporting beside the new fixed
            // value.
            stepStartSyncs[i] = freeSync;
            break;

        case StepParameterKind::fadeIn:
            stepFadeInBasisPoints[i] = static_cast<std::uint16_t> (value);
            break;

        case StepParameterKind::fadeOut:
            stepFadeOutBasisPoints[i] = static_cast<std::uint16_t> (value);
            break;

        case StepParameterKind::probability:
            stepProbabilities[i] = static_cast<std::uint8_t> (value);
            break;
    }

    // Setting the bit is what puts the stored value into effect. For a kind outside the
    // enumerators the switch has stored nothing and the mask is null, so the call changes nothing.
    if (auto* mask = findOverrideMask (kind))
        mask->set (step);
}
} // namespace quenova
