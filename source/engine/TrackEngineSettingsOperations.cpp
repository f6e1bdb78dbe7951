/*
 * Edits and reads a track's step settings under the step-settings lock, and cycles the note mode,
 * an atomic of its own. A step-settings edit is checked against the track kind where that matters,
 * applied to the model, and published as a snapshot before the lock is released, so snapshots
 * follow the order of the edits. The setters over a mask of steps also report false when no masked
 * step would change. Clearing the parameter locks of a step uses a separate lock and separate
 * snapshots, and must first detach the hosted parameters from that step.
 */
#include "engine/TrackEngine.h"

#include <algorithm>

/*  Implementation notes

    Thin locked fronts of the step-settings model: the engine adds only the track-kind limits
    and the publication of the step-settings snapshot for the audio thread. A setter that
    finds no free slot keeps its change; the next publication carries it.
*/

namespace quenova
{
namespace
{
// Upper limit in basis points for a sample track's step length. stepKeepsValue() converts at 100
// millionths per basis point, so 10000 here equals 1000000 millionths.
constexpr int maxSampleTrackLengthBasisPoints = 10000;

// Both ends are inclusive, and freeSync is the lowest index accepted. Only the upper end depends
// on the track kind, matching the limits of setTrackLengthSync().
bool isLengthSyncAllowed (int index, bool sampleTrack) noexcept
{
    return index >= freeSync && index <= (sampleTrack ? maxLengthSyncIndex : maxInstrumentLengthSyncIndex);
}
} // namespace

// The caller must hold stepSettingsLock. The model call is usually written as the argument, so it
// has already run when the body starts and the snapshot includes its change. The result repeats
// `accepted`; it does not tell whether the publication found a slot.
bool TrackEngine::publishStepSettingsIfUnlocked (bool accepted)
{
    if (accepted)
        publishStepSettingsPlaybackSnapshotUnlocked();

    return accepted;
}

// Instrument tracks go retrig, tie, slide and back to retrig; sample tracks alternate between
// retrig and tie, because a sample voice cannot glide.
NotePlaybackMode TrackEngine::cycleNotePlaybackMode()
{
    const juce::ScopedLock editScope (editLock);
    const auto sample = isSampleTrack();
    auto current = notePlaybackMode.load (std::memory_order_acquire);
    std::uint8_t next = 0;

    // The edit lock does not exclude every writer: initialiseSampleTrack() stores the mode without
    // it. When the exchange fails, `current` is reloaded with the stored value and the successor
    // is worked out again, so a concurrent store is never overwritten by a successor of an older
    // mode. The weak form may also fail for no reason, which the loop absorbs.
    do
    {
        const auto retrig = static_cast<std::uint8_t> (NotePlaybackMode::retrig);
        const auto tie = static_cast<std::uint8_t> (NotePlaybackMode::tie);
        const auto slide = static_cast<std::uint8_t> (NotePlaybackMode::slide);

        // A sample track that still holds slide steps to tie, and so leaves the mode it may not
        // use. A stored value outside the three modes also goes to tie.
        if (current == retrig)
            next = tie;
        else if (current == tie)
            next = sample ? retrig : slide;
        else if (current == slide)
            next = sample ? tie : retrig;
        else
            next = tie;
    } while (! notePlaybackMode.compare_exchange_weak (current, next));

    return static_cast<NotePlaybackMode> (next);
}

// Out-of-range notes are clamped instead of refused: 200 becomes 127 and -5 becomes 0.
// setTrackMidiNote() takes the lock and publishes.
bool TrackEngine::setMidiNote (int note)
{
    return setTrackMidiNote (std::clamp (note, 0, 127));
}

// Millionths are accepted on sample tracks only; an instrument track sets its length through
// setTrackLengthBasisPoints().
bool TrackEngine::setTrackLengthMillionths (int millionths)
{
    if (! isSampleTrack())
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return publishStepSettingsIfUnlocked (stepSettings.setTrackLengthMillionths (millionths));
}

// Defines a const getter that evaluates `expression` under the lock. The return value is built
// before the lock is released, so getStepSettings(), which returns the whole model by value, hands
// out a consistent copy. A signature may contain commas only inside parentheses, otherwise the
// preprocessor splits it into further arguments.
#define QUENOVA_STEP_SETTINGS_GETTER(signature, expression) \
    signature const                                          \
    {                                                        \
        const juce::ScopedLock stepSettingsScope (stepSettingsLock); \
        return expression;                                   \
    }

QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getTrackLengthBasisPoints(), stepSettings.getTrackLengthBasisPoints())
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getTrackLengthMillionths(), stepSettings.getTrackLengthMillionths())
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getTrackLengthSync(), stepSettings.getTrackLengthSync())
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getTrackStartMillionths(), stepSettings.getTrackStartMillionths())
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getTrackStartSync(), stepSettings.getTrackStartSync())
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getTrackFadeBasisPoints (StepParameterKind kind), stepSettings.getTrackFadeBasisPoints (kind))
QUENOVA_STEP_SETTINGS_GETTER (SamplePlaybackMode TrackEngine::getTrackSamplePlaybackMode(), stepSettings.getTrackSamplePlaybackMode())
QUENOVA_STEP_SETTINGS_GETTER (bool TrackEngine::hasStepMidiNoteOverride (int step), stepSettings.hasStepNoteOverride (step))
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getEffectiveStepMidiNote (int step), stepSettings.getEffectiveNote (step))
QUENOVA_STEP_SETTINGS_GETTER (bool TrackEngine::hasStepLengthOverride (int step), stepSettings.hasStepLengthOverride (step))
QUENOVA_STEP_SETTINGS_GETTER (std::optional<int> TrackEngine::getStepLengthOverrideMillionths (int step), stepSettings.getStepLengthOverrideMillionths (step))
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getEffectiveStepLengthBasisPoints (int step), stepSettings.getEffectiveLengthBasisPoints (step))
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getEffectiveStepLengthMillionths (int step), stepSettings.getEffectiveLengthMillionths (step))
QUENOVA_STEP_SETTINGS_GETTER (std::optional<int> TrackEngine::getStepLengthSyncOverride (int step), stepSettings.getStepLengthSyncOverride (step))
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getEffectiveStepLengthSync (int step), stepSettings.getEffectiveLengthSync (step))
QUENOVA_STEP_SETTINGS_GETTER (bool TrackEngine::hasStepVelocityOverride (int step), stepSettings.hasStepVelocityOverride (step))
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getEffectiveStepVelocity (int step), stepSettings.getEffectiveVelocity (step))
QUENOVA_STEP_SETTINGS_GETTER (bool TrackEngine::hasStepProbabilityOverride (int step), stepSettings.hasStepProbabilityOverride (step))
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getEffectiveStepProbability (int step), stepSettings.getEffectiveProbability (step))
QUENOVA_STEP_SETTINGS_GETTER (bool TrackEngine::hasStepStartOverride (int step), stepSettings.hasStepStartOverride (step))
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getEffectiveStepStartMillionths (int step), stepSettings.getEffectiveStartMillionths (step))
QUENOVA_STEP_SETTINGS_GETTER (std::optional<int> TrackEngine::getStepStartSyncOverride (int step), stepSettings.getStepStartSyncOverride (step))
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getEffectiveStepStartSync (int step), stepSettings.getEffectiveStartSync (step))
QUENOVA_STEP_SETTINGS_GETTER (std::optional<int> TrackEngine::getStepFadeOverrideBasisPoints (int step, StepParameterKind kind), stepSettings.getStepFadeOverrideBasisPoints (step, kind))
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getEffectiveStepFadeBasisPoints (int step, StepParameterKind kind), stepSettings.getEffectiveFadeBasisPoints (step, kind))
QUENOVA_STEP_SETTINGS_GETTER (bool TrackEngine::hasStepSamplePlaybackModeOverride (int step), stepSettings.hasStepSamplePlaybackModeOverride (step))
QUENOVA_STEP_SETTINGS_GETTER (SamplePlaybackMode TrackEngine::getEffectiveStepSamplePlaybackMode (int step), stepSettings.getEffectiveSamplePlaybackMode (step))
QUENOVA_STEP_SETTINGS_GETTER (bool TrackEngine::hasStepToneOverride (StepToneKind kind, int step), stepSettings.hasStepToneOverride (kind, step))
QUENOVA_STEP_SETTINGS_GETTER (int TrackEngine::getEffectiveStepToneHz (StepToneKind kind, int step), stepSettings.getEffectiveToneHz (kind, step))
QUENOVA_STEP_SETTINGS_GETTER (StepMask TrackEngine::getStepsWithInternalOverridesMask(), stepSettings.getInternalOverrideMask())
QUENOVA_STEP_SETTINGS_GETTER (StepSettingsModel TrackEngine::getStepSettings(), stepSettings)

#undef QUENOVA_STEP_SETTINGS_GETTER

// Setters and clears: `rule` is the engine's limit before the model is asked.
#define QUENOVA_STEP_SETTINGS_EDIT(signature, rule, modelCall)       \
    signature                                                        \
    {                                                                \
        if (! (rule))                                                \
            return false;                                            \
                                                                     \
        const juce::ScopedLock stepSettingsScope (stepSettingsLock); \
        return publishStepSettingsIfUnlocked (modelCall);            \
    }

QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::clearStepMidiNoteOverride (int step), true,
                            stepSettings.clearStepNoteOverride (step))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::setStepLengthOverrideBasisPoints (int step, int basisPoints),
                            ! isSampleTrack() || basisPoints <= maxSampleTrackLengthBasisPoints,
                            stepSettings.setStepLengthOverrideBasisPoints (step, basisPoints))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::setStepLengthOverrideMillionths (int step, int millionths), isSampleTrack(),
                            stepSettings.setStepLengthOverrideMillionths (step, millionths))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::clearStepLengthOverride (int step), true,
                            stepSettings.clearStepLengthOverride (step))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::setStepLengthSyncOverride (int step, int index),
                            isLengthSyncAllowed (index, isSampleTrack()),
                            stepSettings.setStepLengthSyncOverride (step, index))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::clearStepVelocityOverride (int step), true,
                            stepSettings.clearStepVelocityOverride (step))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::setStepProbabilityOverride (int step, int percent), true,
                            stepSettings.setStepProbabilityOverride (step, percent))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::clearStepProbabilityOverride (int step), true,
                            stepSettings.clearStepProbabilityOverride (step))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::setStepStartOverrideMillionths (int step, int millionths), isSampleTrack(),
                            stepSettings.setStepStartOverrideMillionths (step, millionths))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::clearStepStartOverride (int step), true,
                            stepSettings.clearStepStartOverride (step))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::setStepStartSyncOverride (int step, int index), isSampleTrack(),
                            stepSettings.setStepStartSyncOverride (step, index))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::setStepFadeOverrideBasisPoints (int step, StepParameterKind kind, int basisPoints),
                            isSampleTrack(), stepSettings.setStepFadeOverrideBasisPoints (step, kind, basisPoints))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::clearStepFadeOverride (int step, StepParameterKind kind), true,
                            stepSettings.clearStepFadeOverride (step, kind))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::clearStepSamplePlaybackModeOverride (int step), true,
                            stepSettings.clearStepSamplePlaybackModeOverride (step))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::clearStepToneOverride (StepToneKind kind, int step), true,
                            stepSettings.clearStepToneOverride (kind, step))
QUENOVA_STEP_SETTINGS_EDIT (bool TrackEngine::clearStepInternalOverrides (int step), true,
                            stepSettings.clearStepOverrides (step))

#undef QUENOVA_STEP_SETTINGS_EDIT

//==============================================================================
// Operations over a mask of steps

namespace
{
/** Visits the masked steps in ascending order; true when `visit` reported a change for any. */
template <typename Visit>
bool forEachMaskedStep (StepMask steps, Visit&& visit)
{
    auto changed = false;

    // visit() stands on the left of the `||` on purpose. With the operands swapped, the first
    // change would short-circuit the call and leave the remaining steps unvisited.
    for (int step = 0; step < StepMask::stepCount; ++step)
        if (steps.test (step))
            changed = visit (step) || changed;

    return changed;
}

// Start and the fades exist for sample tracks only; the other kinds apply to both track kinds.
bool isKindWithinInstrumentTrack (StepParameterKind kind) noexcept
{
    return kind != StepParameterKind::start && ! isFadeKind (kind);
}

// Tells whether writing `value` would leave the step's own override as it is. The model getters
// return optionals, and an empty optional never equals a number, so a step without an override
// counts as a change even if the value it inherits is the same.
bool stepKeepsValue (const StepSettingsModel& model, StepParameterKind kind, int step, int value) noexcept
{
    switch (kind)
    {
        case StepParameterKind::note:        return model.getStepNoteOverride (step) == value;
        // The value arrives in basis points and is stored in millionths: 2500 is compared as
        // 250000. A step that is synced to an index other than freeSync does not keep its value
        // even when the number matches, because a free length is being asked for.
        case StepParameterKind::length:      return model.getStepLengthOverrideMillionths (step) == value * 100
                                                    && model.getStepLengthSyncOverride (step).value_or (freeSync) == freeSync;
        case StepParameterKind::velocity:    return model.getStepVelocityOverride (step) == value;
        // Start values are already in millionths, so nothing is converted. As with length, an
        // active sync counts as a difference.
        case StepParameterKind::start:       return model.getStepStartOverrideMillionths (step) == value
                                                    && model.getStepStartSyncOverride (step).value_or (freeSync) == freeSync;
        case StepParameterKind::fadeIn:
        case StepParameterKind::fadeOut:     return model.getStepFadeOverrideBasisPoints (step, kind) == value;
        case StepParameterKind::probability: return model.getStepProbabilityOverride (step) == value;
    }

    // Reached only by a kind outside the enumeration, which then counts as a change.
    return false;
}
} // namespace

// Sets one override per masked step, taking each value from the array entry of the same step
// index. The edit is all or nothing: false means that the input was refused, nothing would change
// or no snapshot slot was free, and in each case the stored settings are untouched.
bool TrackEngine::setStepParameterOverrides (StepParameterKind kind, StepMask steps,
                                             const std::array<int, StepMask::stepCount>& values,
                                             const juce::CriticalSection& callerLock)
{
    if (! isValidStepParameterKind (kind) || steps.isEmpty())
        return false;

    const auto sample = isSampleTrack();

    if (! sample && ! isKindWithinInstrumentTrack (kind))
        return false;

    // One masked value above the limit refuses the whole edit. Entries outside the mask are not
    // looked at.
    if (sample && kind == StepParameterKind::length)
        for (int step = 0; step < StepMask::stepCount; ++step)
            if (steps.test (step) && values[static_cast<std::size_t> (step)] > maxSampleTrackLengthBasisPoints)
                return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    // The edit goes to a copy, so that a refusal by the model or a lack of slots needs no
    // rollback.
    auto working = stepSettings;

    if (! working.setStepParameterOverrides (kind, steps, values))
        return false;

    auto anyChange = false;

    // Compares the requested values with the settings still in force and stops at the first step
    // that differs. An edit that changes nothing uses no slot.
    for (int step = 0; step < StepMask::stepCount && ! anyChange; ++step)
        anyChange = steps.test (step) && ! stepKeepsValue (stepSettings, kind, step, values[static_cast<std::size_t> (step)]);

    if (! anyChange)
        return false;

    // The snapshot is prepared before the caller's lock is taken, which keeps that lock short in
    // the usual case. The lock order is step settings first, then the caller's lock.
    auto slot = prepareStepSettingsPlaybackSnapshotUnlocked (working);
    const juce::ScopedLock callerScope (callerLock);

    // Second and last attempt, now under the caller's lock, since a slot may have become free in
    // the meantime.
    if (slot < 0)
        slot = prepareStepSettingsPlaybackSnapshotUnlocked (working);

    if (slot < 0)
        return false;

    // From here nothing can be refused. Model and snapshot change together while both locks are
    // held, so whoever takes the caller's lock sees neither one without the other.
    stepSettings = working;
    stepSettingsRing.publish (slot);
    // The snapshot was built from the complete model, so it also carries earlier changes that were
    // still waiting for a slot.
    stepSettingsPublicationPending = false;
    return true;
}

// Kinds that an instrument track does not have are refused here as well, although the single-step
// clears accept them on either track kind.
bool TrackEngine::clearStepParameterOverrides (StepParameterKind kind, StepMask steps)
{
    if (! isValidStepParameterKind (kind) || steps.isEmpty() || (! isSampleTrack() && ! isKindWithinInstrumentTrack (kind)))
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return publishStepSettingsIfUnlocked (stepSettings.clearStepParameterOverrides (kind, steps));
}

// Gives every masked step the same cutoff. The limits are those of the model, without regard to
// the track kind.
bool TrackEngine::setStepToneOverrides (StepToneKind kind, StepMask steps, int hz)
{
    if (! isValidStepToneKind (kind) || steps.isEmpty() || ! StepSettingsModel::isValidCutoffHz (hz))
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    auto working = stepSettings;

    if (! working.setStepToneOverrides (kind, steps, hz))
        return false;

    // The copy already holds the edit for all masked steps. The first step whose own override
    // differs is enough to commit the copy as a whole; if none differs, the copy is dropped and
    // nothing is published.
    for (int step = 0; step < StepMask::stepCount; ++step)
    {
        if (steps.test (step) && stepSettings.getStepToneOverride (kind, step) != hz)
        {
            stepSettings = working;
            publishStepSettingsPlaybackSnapshotUnlocked();
            return true;
        }
    }

    return false;
}

bool TrackEngine::clearStepToneOverrides (StepToneKind kind, StepMask steps)
{
    if (! isValidStepToneKind (kind) || steps.isEmpty())
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return publishStepSettingsIfUnlocked (stepSettings.clearStepToneOverrides (kind, steps));
}

// The index is checked against the track kind once, before any step is touched.
bool TrackEngine::setStepsLengthSyncOverrides (StepMask steps, int index)
{
    if (steps.isEmpty() || ! isLengthSyncAllowed (index, isSampleTrack()))
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return publishStepSettingsIfUnlocked (forEachMaskedStep (steps, [this, index] (int step)
    {
        // Edits the model in place. A step without a sync override differs from every index,
        // freeSync included, so choosing freeSync writes an explicit override instead of leaving
        // the step to inherit.
        return stepSettings.getStepLengthSyncOverride (step) != index && stepSettings.setStepLengthSyncOverride (step, index);
    }));
}

bool TrackEngine::setStepsLengthOverrideMillionths (StepMask steps, int millionths)
{
    if (! isSampleTrack() || steps.isEmpty() || ! StepSettingsModel::isValidLengthMillionths (millionths))
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return publishStepSettingsIfUnlocked (forEachMaskedStep (steps, [this, millionths] (int step)
    {
        // A step counts as unchanged only if it has the same length and no active sync. With an
        // equal length but a sync index in force, the length is written again.
        const auto unchanged = stepSettings.getStepLengthOverrideMillionths (step) == millionths
                            && stepSettings.getStepLengthSyncOverride (step).value_or (freeSync) == freeSync;
        return ! unchanged && stepSettings.setStepLengthOverrideMillionths (step, millionths);
    }));
}

bool TrackEngine::setStepsStartSyncOverrides (StepMask steps, int index)
{
    // Only the lower bound is checked here. An index that the model refuses counts as no change
    // for that step.
    if (! isSampleTrack() || steps.isEmpty() || index < freeSync)
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return publishStepSettingsIfUnlocked (forEachMaskedStep (steps, [this, index] (int step)
    {
        return stepSettings.getStepStartSyncOverride (step) != index && stepSettings.setStepStartSyncOverride (step, index);
    }));
}

bool TrackEngine::setStepSamplePlaybackModeOverrides (StepMask steps, SamplePlaybackMode mode)
{
    if (! isSampleTrack() || static_cast<int> (mode) > 3 || steps.isEmpty())
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return publishStepSettingsIfUnlocked (forEachMaskedStep (steps, [this, mode] (int step)
    {
        // The effective mode alone is not enough: it can equal `mode` because the step inherits it
        // from the track. Such a step still receives an override of its own, which keeps it fixed
        // when the track mode changes later.
        const auto unchanged = stepSettings.hasStepSamplePlaybackModeOverride (step)
                            && stepSettings.getEffectiveSamplePlaybackMode (step) == mode;
        return ! unchanged && stepSettings.setStepSamplePlaybackModeOverride (step, mode);
    }));
}

// Does not ask for the track kind. A single snapshot is published after the last step, and only if
// at least one clear succeeded.
bool TrackEngine::clearStepSamplePlaybackModeOverrides (StepMask steps)
{
    if (steps.isEmpty())
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return publishStepSettingsIfUnlocked (forEachMaskedStep (steps, [this] (int step)
    {
        return stepSettings.clearStepSamplePlaybackModeOverride (step);
    }));
}

//==============================================================================
// Parameter locks of one step and the state reader's start override

bool TrackEngine::clearParameterOverridesForStep (int step)
{
    if (! StepMask::isStepInRange (step))
        return false;

    // Changes that are still queued are handled first, while the current edit target applies, so
    // that they are not left over for after the removal.
    flushHostedParameterChanges();

    // Storing the request is not enough: the flush that follows gives it the chance to take
    // effect, and the caller reads the target back where it matters.
    const auto requestEditTarget = [this] (int target)
    {
        requestedEditTargetStep.store (target);
        flushHostedParameterChanges();
    };

    const auto wasEditTarget = getHostedParameterEditTarget() == step;

    if (wasEditTarget)
    {
        requestEditTarget (-1);

        // The target did not move away, so the locks stay as they are. The step is requested again
        // before giving up, to withdraw the pending -1.
        if (getHostedParameterEditTarget() != -1)
        {
            requestEditTarget (step);
            return false;
        }
    }

    auto removed = false;
    auto published = false;

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        removed = parameterLocks.clearStepOverrides (step);

        if (removed)
        {
            // No slot: the removal stays in the model and waits for the next publication,
            // which is not yet a success to report.
            publishParameterLockPlaybackSnapshotUnlocked();
            // Read while the lock is still held, so the flag belongs to this publication.
            published = ! parameterLockPublicationPending;
        }
        else
        {
            // Nothing was removed and no snapshot is needed; the lock already held is used to
            // reclaim old ones.
            reclaimUnusedParameterLockPlaybackSnapshotsUnlocked();
        }
    }

    // The target returns to the step whether or not a lock was removed.
    if (wasEditTarget)
        requestEditTarget (step);

    // Runs after the scope above has released parameterLockLock, so retired nodes are not released
    // while it is held.
    releaseRetiredParameterLockPlaybackNodes();
    return removed && published;
}

// Works on the model passed in, not on the engine's own settings, and neither locks nor publishes.
// An absent start succeeds without touching the model, but only if the sync is absent too: a sync
// index without a start is refused.
bool TrackEngine::setStartOverride (StepSettingsModel& model, int step, std::optional<int> start,
                                    std::optional<int> startSync)
{
    if (! start.has_value())
        return ! startSync.has_value();

    // Checked before the first write, so an index below freeSync leaves the model unchanged.
    if (startSync.has_value() && *startSync < freeSync)
        return false;

    if (! model.setStepStartOverrideMillionths (step, *start))
        return false;

    // The start is already written at this point. If the model refuses the sync index, the result
    // is false but the new start remains in `model`. An explicit freeSync adds no sync override
    // and counts as success.
    if (startSync.has_value() && *startSync != freeSync)
        return model.setStepStartSyncOverride (step, *startSync);

    return true;
}
} // namespace quenova
