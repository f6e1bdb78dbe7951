/*
 * Copies, checks, compares and swaps in whole-pattern payloads for one track. A payload's scope
 * selects what it carries: 0 means enabled steps, step overrides and parameter locks, 1 only the
 * overrides, 2 only the locks. Applying one takes the structural-edit flag, validates, changes the
 * live models, prepares playback snapshots and publishes them; clearing is the same path fed with
 * an empty payload. The helpers ending in Unlocked take no lock themselves, and the apply path
 * calls them with parameterLockLock and stepSettingsLock held.
 */
#include "engine/TrackEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

/*  Implementation notes

    Track mutation payloads replace one part of the whole pattern (enabled steps, step
    overrides, parameter locks) as one all-or-nothing structural edit. The live models change
    before the snapshots are secured, so every failure after that point restores the backup:
    the payload copied from the track beforehand and, with locks, the XML of the whole lock
    state. The parameter-lock and step-settings locks are released around the move of the edit
    target, so every check is made again after they are taken back.
*/

namespace quenova
{
namespace
{
// Separates a payload that needs a matching plug-in from one that merely empties the locks, which
// can be applied without one.
bool hasAnyLocks (const TrackStepMutationPayload& payload)
{
    return std::any_of (payload.stepParameterLocks.begin(), payload.stepParameterLocks.end(),
                        [] (const auto& locks) { return ! locks.empty(); });
}

bool carriesLocks (const TrackStepMutationPayload& payload) { return payload.scope == 0 || payload.scope == 2; }
bool carriesOverrides (const TrackStepMutationPayload& payload) { return payload.scope == 0 || payload.scope == 1; }

// Compares bits, not values: 0.0f and -0.0f differ, and a NaN equals itself. A match therefore
// means that writing the value would change nothing at all.
bool samePayloadBits (float a, float b)
{
    return std::memcmp (&a, &b, sizeof (float)) == 0;
}
} // namespace

std::uint64_t TrackEngine::readCatalogueGeneration() const noexcept
{
    return hostedRuntime.getCatalogueGeneration();
}

std::vector<juce::String> TrackEngine::getParameterStableIdsUnlocked() const
{
    return parameterLocks.getBoundParameterStableIds();
}

// An empty list is valid. Each lock is compared with the ones before it, so one parameter can be
// locked only once per step; the matching code relies on that uniqueness.
bool TrackEngine::isStructurallyValidParameterLockSnapshot (const std::vector<ParameterLockStepOverride>& locks)
{
    for (std::size_t i = 0; i < locks.size(); ++i)
    {
        const auto& lock = locks[i];

        // The finite test is needed besides the range: a NaN fails both comparisons and would
        // otherwise pass. The bounds 0 and 1 themselves are accepted.
        if (lock.parameterStableId.isEmpty() || ! std::isfinite (lock.normalizedValue)
            || lock.normalizedValue < 0.0f || lock.normalizedValue > 1.0f)
            return false;

        for (std::size_t j = 0; j < i; ++j)
            if (locks[j].parameterStableId == lock.parameterStableId)
                return false;
    }

    return true;
}

// Fills only the parts that the scope covers and leaves the others at their defaults. Serves both
// as the backup before an edit and as the live side of a comparison.
TrackStepMutationPayload TrackEngine::copyTrackMutationPayloadUnlocked (int scope) const
{
    const auto sample = isSampleTrack();
    TrackStepMutationPayload payload;
    payload.scope = static_cast<std::uint8_t> (scope);
    payload.trackKind = sample ? 1 : 0;

    if (scope == 0)
        payload.enabledSteps = enabledSteps;

    if (scope == 0 || scope == 1)
        for (int step = 0; step < StepMask::stepCount; ++step)
            payload.setEntry (step, StepOverrideEntry::read (stepSettings, step, sample));

    if (scope == 0 || scope == 2)
    {
        payload.pluginDescription = hostedRuntime.getCurrentDescription();

        for (int step = 0; step < StepMask::stepCount; ++step)
        {
            auto& locks = payload.stepParameterLocks[static_cast<std::size_t> (step)];
            // A step without a stored list is read as an empty one, so every step has an entry to
            // compare and to write back.
            locks = parameterLocks.copyStepOverrides (step).value_or (std::vector<ParameterLockStepOverride> {});

            for (const auto& lock : locks)
                payload.parameterStableIds.push_back (lock.parameterStableId);
        }

        // Reduces the collected IDs to a sorted set, the form the shape check demands. With A and
        // B locked on step 0 and B on step 3, the list A, B, B becomes A, B.
        auto& ids = payload.parameterStableIds;
        std::sort (ids.begin(), ids.end());
        ids.erase (std::unique (ids.begin(), ids.end()), ids.end());
    }

    return payload;
}

// Judges the payload by itself and against the track kind, without asking which plug-in is loaded.
// Lock fields of a scope 1 payload are not looked at, since that scope returns early.
bool TrackEngine::isTrackMutationPayloadShapeValidUnlocked (const TrackStepMutationPayload& payload) const
{
    if (payload.scope > 2)
        return false;

    if (carriesOverrides (payload))
    {
        const auto sample = isSampleTrack();

        // The kind decides how each entry is validated here and how it is written later, so a
        // payload taken from the other kind of track is refused.
        if (payload.trackKind != (sample ? 1 : 0))
            return false;

        for (int step = 0; step < StepMask::stepCount; ++step)
            if (! payload.entryAt (step).isValidFor (sample))
                return false;

        if (payload.scope == 1)
            return true;
    }

    std::set<juce::String> listed;

    // The insertion reports false for an ID already seen, so a duplicate in the list is refused
    // along with an empty ID.
    for (const auto& id : payload.parameterStableIds)
        if (id.isEmpty() || ! listed.insert (id).second)
            return false;

    std::set<juce::String> used;

    for (const auto& locks : payload.stepParameterLocks)
    {
        if (! isStructurallyValidParameterLockSnapshot (locks))
            return false;

        for (const auto& lock : locks)
        {
            if (listed.count (lock.parameterStableId) == 0)
                return false;

            used.insert (lock.parameterStableId);
        }
    }

    // Each used ID is known to be listed by now; this catches the reverse. A list of A and B with
    // locks on A alone is refused.
    return used == listed;
}

// Adds to the shape check what depends on the current child. The answer holds only while the locks
// are held, which is why the apply path asks again each time it has let them go or is about to
// publish.
bool TrackEngine::canApplyTrackMutationPayloadUnlocked (const TrackStepMutationPayload& payload) const
{
    if (! isTrackMutationPayloadShapeValidUnlocked (payload))
        return false;

    // Without locks to bind, the plug-in is irrelevant: overrides alone, or a payload that clears
    // everything, pass even with no child loaded.
    if (payload.scope == 1 || ! hasAnyLocks (payload))
        return true;

    if (childOperation.load (std::memory_order_acquire) != 0 || ! payload.pluginDescription.has_value())
        return false;

    const auto current = hostedRuntime.getCurrentDescription();

    // The format name and the instrument flag are compared on their own, in addition to JUCE's
    // duplicate test, so all three must agree before stable IDs are taken to mean the same
    // parameters.
    if (! current.has_value() || current->pluginFormatName != payload.pluginDescription->pluginFormatName
        || current->isInstrument != payload.pluginDescription->isInstrument
        || ! current->isDuplicateOf (*payload.pluginDescription))
        return false;

    // Even the same plug-in may not have each parameter bound at the moment, and one unbound ID
    // refuses the whole payload rather than dropping a lock.
    const auto boundIds = getParameterStableIdsUnlocked();
    const std::set<juce::String> bound (boundIds.begin(), boundIds.end());

    for (const auto& id : payload.parameterStableIds)
        if (bound.count (id) == 0)
            return false;

    for (const auto& locks : payload.stepParameterLocks)
    {
        if (! isStructurallyValidParameterLockSnapshot (locks))
            return false;

        for (const auto& lock : locks)
            if (bound.count (lock.parameterStableId) == 0)
                return false;
    }

    return true;
}

// Compares the live state with a payload, within the payload's scope only. It tells the apply path
// that an edit would be a no-op, and afterwards whether the models still equal the backup.
bool TrackEngine::trackMutationPayloadMatchesUnlocked (const TrackStepMutationPayload& payload) const
{
    const auto current = copyTrackMutationPayloadUnlocked (payload.scope);

    if (payload.scope == 0 && current.enabledSteps != payload.enabledSteps)
        return false;

    if (carriesOverrides (payload)
        && ! (static_cast<const StepOverrideArrays&> (current) == static_cast<const StepOverrideArrays&> (payload)))
        return false;

    if (carriesLocks (payload))
    {
        for (std::size_t step = 0; step < current.stepParameterLocks.size(); ++step)
        {
            const auto& now = current.stepParameterLocks[step];
            const auto& wanted = payload.stepParameterLocks[step];

            // With equal sizes and unique IDs on both sides, finding each live lock in the wanted
            // list is enough; no search the other way is needed, and the order of locks within a
            // step does not matter.
            if (now.size() != wanted.size())
                return false;

            for (const auto& lock : now)
            {
                const auto match = std::find_if (wanted.begin(), wanted.end(), [&lock] (const auto& other)
                                                 { return other.parameterStableId == lock.parameterStableId; });

                if (match == wanted.end() || ! samePayloadBits (match->normalizedValue, lock.normalizedValue))
                    return false;
            }
        }
    }

    return true;
}

// Writes overrides first, then locks, and leaves enabledSteps alone; those are stamped at
// publication. A false return can leave the overrides partly written, so the caller has to roll
// back.
bool TrackEngine::replaceTrackMutationPayloadUnlocked (const TrackStepMutationPayload& payload)
{
    if (carriesOverrides (payload))
    {
        const auto sample = payload.trackKind == 1;
        stepSettings.clearAllStepOverrides();

        for (int step = 0; step < StepMask::stepCount; ++step)
            if (! payload.entryAt (step).replaceIn (stepSettings, step, sample))
                return false;

        if (payload.scope == 1)
            return true;
    }

    return parameterLocks.replaceAllStepOverrides (payload.stepParameterLocks);
}

// Returns true only when the payload was published. False covers a refusal, a payload equal to the
// live state and a rolled-back failure alike. The caller's lock is taken inside, for short
// stretches, and restoreEditTarget matters only after a success.
bool TrackEngine::applyTrackMutationPayloadImpl (const TrackStepMutationPayload& payload,
                                                 const juce::CriticalSection& callerLock, bool restoreEditTarget)
{
    if (payload.scope > 2 || childOperation.load (std::memory_order_acquire) != 0)
        return false;

    const auto withLocks = carriesLocks (payload);

    if (withLocks)
    {
        // The exchange both tests and takes the flag. If it was already set, another edit owns it,
        // so this return must not clear it; the returns further down must.
        if (isEditorMountQuarantining() || structuralEdit.exchange (1) != 0)
            return false;

        // childOperation is read again because an operation may have begun between the first read
        // and the taking of the flag.
        if (! flushHostedParameterChanges() || childOperation.load (std::memory_order_acquire) != 0
            || isEditorMountQuarantining())
        {
            structuralEdit.store (0);
            return false;
        }
    }
    else
    {
        if (structuralEdit.exchange (1) != 0)
            return false;

        if (childOperation.load (std::memory_order_acquire) != 0)
        {
            structuralEdit.store (0);
            return false;
        }
    }

    const juce::ScopedLock editScope (editLock);
    const auto generation = loadGeneration.load (std::memory_order_acquire);
    const auto catalogue = readCatalogueGeneration();
    // Both counters are sampled under editLock. If either moves before publication, the locks may
    // have been checked against parameters that are no longer the current ones.
    const auto generationsMoved = [this, generation, catalogue]
    {
        return loadGeneration.load (std::memory_order_acquire) != generation || readCatalogueGeneration() != catalogue;
    };

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        const juce::ScopedLock stepSettingsScope (stepSettingsLock);

        // An early answer that spares a refused or unchanged payload the move of the edit target.
        // The same questions are asked again below, where the answer decides.
        if (! canApplyTrackMutationPayloadUnlocked (payload) || trackMutationPayloadMatchesUnlocked (payload))
        {
            structuralEdit.store (0);
            return false;
        }
    }

    const auto requestEditTarget = [this] (int step)
    {
        requestedEditTargetStep.store (step);
        flushHostedParameterChanges();
    };

    const auto editTarget = getHostedParameterEditTarget();
    const auto hadEditTarget = withLocks && StepMask::isStepInRange (editTarget);

    if (hadEditTarget)
    {
        requestEditTarget (-1);

        // The request may not have taken effect, so the target is read back. If it is not -1, the
        // old target is requested again and the edit ends before a model has changed.
        if (getHostedParameterEditTarget() != -1)
        {
            requestEditTarget (editTarget);
            structuralEdit.store (0);
            return false;
        }
    }

    // Nothing returns between here and the end of the method, so each outcome reaches the code
    // that clears this flag, after the edit target is back.
    if (withLocks)
        captureSuspended.store (1);

    auto applied = false;

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        const juce::ScopedLock stepSettingsScope (stepSettingsLock);

        if (canApplyTrackMutationPayloadUnlocked (payload) && ! (withLocks && generationsMoved())
            && ! trackMutationPayloadMatchesUnlocked (payload))
        {
            const auto backup = copyTrackMutationPayloadUnlocked (payload.scope);
            const auto lockBackup = withLocks ? parameterLocks.createXml() : nullptr;
            const auto withOverrides = carriesOverrides (payload);

            // The XML comes second because it restores the whole lock state over the per-step
            // lists just written. Enabled steps need no undoing, as they have not been touched
            // yet.
            const auto rollBack = [&]
            {
                replaceTrackMutationPayloadUnlocked (backup);

                if (withLocks)
                    parameterLocks.restorePersistentStateFromXml (lockBackup.get());
            };

            auto replaced = ! isPayloadFailureForced (PayloadFailurePoint::replace)
                            && replaceTrackMutationPayloadUnlocked (payload);

            // Nothing changed after all: undo whatever the replacement touched.
            if (replaced && trackMutationPayloadMatchesUnlocked (backup)
                && (payload.scope != 0 || payload.enabledSteps == enabledSteps))
                replaced = false;

            if (! replaced)
            {
                rollBack();
            }
            else
            {
                // A slot of -1 means none was obtained, or none was needed.
                const auto forcedSlotFailure = isPayloadFailureForced (PayloadFailurePoint::prepareSnapshots);
                auto lockSlot = withLocks && ! forcedSlotFailure ? prepareParameterLockPlaybackSnapshotUnlocked() : -1;
                auto stepSlot = withOverrides && ! forcedSlotFailure ? prepareStepSettingsPlaybackSnapshotUnlocked() : -1;
                // Only the parts carried need a slot: for scope 1, a lock slot of -1 with a step
                // slot of 2 counts as ready.
                const auto slotsReady = [&] { return (! withLocks || lockSlot >= 0) && (! withOverrides || stepSlot >= 0); };

                if (! slotsReady() && ! forcedSlotFailure)
                {
                    // Under the caller's lock the audio callback pins nothing: busy slots may be free now.
                    const juce::ScopedLock callerScope (callerLock);

                    if (withLocks && lockSlot < 0)
                        lockSlot = prepareParameterLockPlaybackSnapshotUnlocked();

                    if (withOverrides && stepSlot < 0)
                        stepSlot = prepareStepSettingsPlaybackSnapshotUnlocked();
                }

                if (! slotsReady() || isPayloadFailureForced (PayloadFailurePoint::recheck)
                    || ! canApplyTrackMutationPayloadUnlocked (payload) || (withLocks && generationsMoved()))
                {
                    rollBack();
                }
                else
                {
                    // The last test and the publication share one hold of the caller's lock, so
                    // whoever else takes that lock finds either the old state or the new one, not
                    // locks from one and steps from the other.
                    const juce::ScopedLock callerScope (callerLock);

                    if (withLocks
                        && (isPayloadFailureForced (PayloadFailurePoint::publish)
                            || childOperation.load (std::memory_order_acquire) != 0 || generationsMoved()))
                    {
                        rollBack();
                    }
                    else
                    {
                        // Stamped while the slot is still private: once published, a current slot
                        // is not written again.
                        if (payload.scope == 0)
                            stampEnabledStepsUnlocked (stepSlot, payload.enabledSteps);

                        if (withLocks)
                        {
                            parameterLockPlayback.publish (lockSlot);
                            parameterLockPublicationPending = false;
                        }

                        if (withOverrides)
                        {
                            stepSettingsRing.publish (stepSlot);
                            stepSettingsPublicationPending = false;
                        }

                        if (payload.scope == 0)
                            scheduler.reset();

                        applied = true;
                    }
                }
            }
        }

        reclaimUnusedParameterLockPlaybackSnapshotsUnlocked();
    }

    // The target stays at -1 only after a success that asked for it. Clearing with scope 0 leaves
    // it there, while the same clear rolled back returns to the earlier step.
    if (hadEditTarget && ! (applied && ! restoreEditTarget))
    {
        requestEditTarget (editTarget);
        restoreHostedParameterEditTargetPreview();
    }

    if (withLocks)
    {
        captureSuspended.store (0);
        flushHostedParameterChanges();
    }

    structuralEdit.store (0);
    releaseRetiredParameterLockPlaybackNodes();

    if (applied)
        notifyTopologyIfLatencyChanged();

    return applied;
}

// The range is tested before narrowing, since 256 would otherwise turn into scope 0. A track that
// is already clear yields false, because the empty payload then matches the live state.
bool TrackEngine::clearTrackPayload (int scope, const juce::CriticalSection& callerLock)
{
    if (scope < 0 || scope > 2)
        return false;

    TrackStepMutationPayload payload;
    payload.scope = static_cast<std::uint8_t> (scope);
    payload.trackKind = isSampleTrack() ? 1 : 0;
    return applyTrackMutationPayloadImpl (payload, callerLock, scope != 0);
}

// A momentary answer that reserves nothing, so the apply path repeats these tests itself. An
// unknown scope counts as blocked.
bool TrackEngine::isTrackPayloadMutationBlocked (int scope) const
{
    if (scope < 0 || scope > 2)
        return true;

    if (childOperation.load (std::memory_order_acquire) != 0 || structuralEdit.load (std::memory_order_acquire) != 0)
        return true;

    // Overrides alone do not involve the hosted parameters, so an editor mount holds up scopes 0
    // and 2 but not 1, as in the apply path.
    return scope != 1 && isEditorMountQuarantining();
}
} // namespace quenova
