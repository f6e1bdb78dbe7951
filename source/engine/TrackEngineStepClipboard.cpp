/*
 * Moves one step's content between the engine's models and a payload value, and clears a step by
 * pasting an otherwise default payload. A payload that holds parameter locks also holds the load
 * and catalogue generations, which the paste compares again at several points up to publication. A
 * paste edits the models first, prepares playback slots from them, then publishes under the
 * caller's lock; when no slot can be had, the backup goes back. Locks nest in the order edit,
 * parameter locks, step settings, caller.
 */
#include "engine/TrackEngine.h"

/*  Implementation notes

    The step clipboard: one step copied out as a value and pasted onto a step of the same
    track. Scope 1 touches only the step-settings model (copy-and-swap of one step, undone from
    a backup when no slot can be had); scopes 0 and 2 change the parameter locks too, so they
    are structural edits that hold the structural-edit flag and move the edit target off the
    step while the locks change. Locks belong to one loaded child and parameter set: a copy or
    paste across a reload or a catalogue change fails.
*/

namespace quenova
{
// Scope 0 copies the enabled flag, settings and parameter locks, scope 1 the settings alone, scope
// 2 the locks alone.
std::optional<StepClipboardPayload> TrackEngine::copyStepPayload (int step, int scope)
{
    if (! StepMask::isStepInRange (step) || scope < 0 || scope > 2 || childOperation.load (std::memory_order_acquire) != 0)
        return std::nullopt;

    const auto sample = isSampleTrack();
    StepClipboardPayload payload;
    payload.scope = static_cast<std::uint8_t> (scope);
    payload.trackKind = sample ? 1 : 0;

    // No generations are recorded here, because step settings do not depend on the loaded child.
    if (scope == 1)
    {
        const juce::ScopedLock stepSettingsScope (stepSettingsLock);
        static_cast<StepOverrideEntry&> (payload) = StepOverrideEntry::read (stepSettings, step, sample);
        return payload;
    }

    // The flush runs before the locks are taken; childOperation is read again because it may have
    // changed meanwhile.
    if (! flushHostedParameterChanges() || childOperation.load (std::memory_order_acquire) != 0)
        return std::nullopt;

    const juce::ScopedLock editScope (editLock);
    // Both generations are read before the copy and compared after it, so a reload in between
    // discards the payload instead of stamping old locks as current.
    const auto generation = loadGeneration.load (std::memory_order_acquire);
    const auto catalogue = readCatalogueGeneration();
    const juce::ScopedLock parameterLockScope (parameterLockLock);
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (scope == 0)
    {
        payload.enabled = enabledSteps.test (step);
        static_cast<StepOverrideEntry&> (payload) = StepOverrideEntry::read (stepSettings, step, sample);
    }

    // A missing result counts as a step without locks.
    payload.parameterLocks = parameterLocks.copyStepOverrides (step).value_or (std::vector<ParameterLockStepOverride> {});
    payload.loadGeneration = generation;
    payload.catalogueGeneration = catalogue;

    if (loadGeneration.load (std::memory_order_acquire) != generation || readCatalogueGeneration() != catalogue)
        return std::nullopt;

    return payload;
}

// Scope 1 needs the same track kind but no generations, scope 2 the generations but no track kind,
// and scope 0 needs both.
bool TrackEngine::isStepPayloadCompatible (const StepClipboardPayload& payload) const
{
    if (payload.scope > 2)
        return false;

    if (payload.scope != 2)
    {
        const auto sample = isSampleTrack();

        if (payload.trackKind != (sample ? 1 : 0) || ! payload.isValidFor (sample))
            return false;

        if (payload.scope == 1)
            return true;
    }

    return childOperation.load (std::memory_order_acquire) == 0
        && payload.loadGeneration == loadGeneration.load (std::memory_order_acquire)
        && payload.catalogueGeneration == readCatalogueGeneration();
}

// Returns true only after the new snapshots are published. callerLock is held just for the slot
// retry and the publication.
bool TrackEngine::pasteStepPayload (int step, const StepClipboardPayload& payload, const juce::CriticalSection& callerLock)
{
    if (! StepMask::isStepInRange (step) || ! isStepPayloadCompatible (payload)
        || childOperation.load (std::memory_order_acquire) != 0)
        return false;

    const auto sample = isSampleTrack();
    const auto payloadSample = payload.trackKind == 1;

    if (payload.scope == 1)
    {
        const juce::ScopedLock stepSettingsScope (stepSettingsLock);
        // The whole entry is read before the edit, so both failure paths below can write it back.
        const auto backup = StepOverrideEntry::read (stepSettings, step, sample);

        if (! payload.replaceIn (stepSettings, step, payloadSample))
        {
            backup.replaceIn (stepSettings, step, sample);
            return false;
        }

        // The first try runs without the caller's lock, so that lock is not held while the
        // snapshot is built, unless a retry is needed.
        auto slot = prepareStepSettingsPlaybackSnapshotUnlocked();
        const juce::ScopedLock callerScope (callerLock);

        // Under the caller's lock the audio callback pins nothing: a busy slot may be free now.
        if (slot < 0)
            slot = prepareStepSettingsPlaybackSnapshotUnlocked();

        // Unlike an ordinary publish, which leaves the change pending, a paste without a slot is
        // taken back, so false means nothing waits in the model.
        if (slot < 0)
        {
            backup.replaceIn (stepSettings, step, sample);
            return false;
        }

        // The snapshot is built from the whole model, so it also delivers an earlier change that
        // was still pending.
        stepSettingsRing.publish (slot);
        stepSettingsPublicationPending = false;
        return true;
    }

    // The exchange works as a try-lock: a former value other than 0 means another structural edit
    // is running. Each return from here on must store 0 again.
    if (structuralEdit.exchange (1) != 0)
        return false;

    if (! flushHostedParameterChanges() || childOperation.load (std::memory_order_acquire) != 0
        || ! isStepPayloadCompatible (payload))
    {
        structuralEdit.store (0);
        return false;
    }

    const juce::ScopedLock editScope (editLock);

    // The flush follows the request at once; callers read the target back to learn whether it
    // moved.
    const auto requestEditTarget = [this] (int target)
    {
        requestedEditTargetStep.store (target);
        flushHostedParameterChanges();
    };

    const auto wasEditTarget = getHostedParameterEditTarget() == step;

    if (wasEditTarget)
    {
        requestEditTarget (-1);

        // The target did not leave the step, so the old one is requested again and the paste ends
        // before either model has changed.
        if (getHostedParameterEditTarget() != -1)
        {
            requestEditTarget (step);
            structuralEdit.store (0);
            return false;
        }
    }

    // Stays set while the locks change and until the edit target is back on the step.
    captureSuspended.store (1);
    auto applied = false;
    const auto withOverrides = payload.scope == 0;

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        const juce::ScopedLock stepSettingsScope (stepSettingsLock);

        const auto backupEntry = StepOverrideEntry::read (stepSettings, step, sample);
        const auto backupLocks = parameterLocks.copyStepOverrides (step).value_or (std::vector<ParameterLockStepOverride> {});

        // The payload is checked again under the locks, since its generations may have gone stale
        // while they were being taken.
        if (isStepPayloadCompatible (payload) && parameterLocks.replaceStepOverrides (step, payload.parameterLocks))
        {
            // The enabled flag needs no undo: it is changed only at publication, after the last
            // check.
            const auto undo = [&]
            {
                parameterLocks.replaceStepOverrides (step, backupLocks);

                if (withOverrides)
                    backupEntry.replaceIn (stepSettings, step, sample);
            };

            if (withOverrides && ! payload.replaceIn (stepSettings, step, payloadSample))
            {
                undo();
            }
            else
            {
                // In scope 2 stepSlot stays -1, and slotsReady ignores it.
                auto lockSlot = prepareParameterLockPlaybackSnapshotUnlocked();
                auto stepSlot = withOverrides ? prepareStepSettingsPlaybackSnapshotUnlocked() : -1;
                const auto slotsReady = [&] { return lockSlot >= 0 && (! withOverrides || stepSlot >= 0); };

                if (! slotsReady())
                {
                    // Only the slot that is still missing is tried again.
                    const juce::ScopedLock callerScope (callerLock);

                    if (lockSlot < 0)
                        lockSlot = prepareParameterLockPlaybackSnapshotUnlocked();

                    if (withOverrides && stepSlot < 0)
                        stepSlot = prepareStepSettingsPlaybackSnapshotUnlocked();
                }

                if (! slotsReady())
                {
                    undo();
                }
                else
                {
                    const juce::ScopedLock callerScope (callerLock);

                    // Last look before publishing, because building the slots took time in which a
                    // child operation or reload may have begun.
                    if (childOperation.load (std::memory_order_acquire) != 0
                        || payload.loadGeneration != loadGeneration.load (std::memory_order_acquire)
                        || payload.catalogueGeneration != readCatalogueGeneration())
                    {
                        undo();
                    }
                    else
                    {
                        if (withOverrides)
                        {
                            // The prepared slot was filled with the old enabled steps, so the new
                            // mask has to be stamped on it before it goes out.
                            auto mask = enabledSteps;
                            mask.setTo (step, payload.enabled);
                            stampEnabledStepsUnlocked (stepSlot, mask);
                        }

                        // Both snapshots go out under one hold of the caller's lock, so the audio
                        // callback does not meet new locks with old settings.
                        parameterLockPlayback.publish (lockSlot);
                        parameterLockPublicationPending = false;

                        if (withOverrides)
                        {
                            stepSettingsRing.publish (stepSlot);
                            stepSettingsPublicationPending = false;
                        }

                        applied = true;
                    }
                }
            }
        }

        // Runs after success and failure alike, and must stay inside the parameter-lock scope
        // because it adds to the list of retired nodes.
        reclaimUnusedParameterLockPlaybackSnapshotsUnlocked();
    }

    if (wasEditTarget)
    {
        requestEditTarget (step);
        restoreHostedParameterEditTargetPreview();
    }

    captureSuspended.store (0);
    flushHostedParameterChanges();
    structuralEdit.store (0);
    // Called once the parameter-lock scope has closed, so a retired child is not destroyed under
    // that lock.
    releaseRetiredParameterLockPlaybackNodes();
    notifyTopologyIfLatencyChanged();
    return applied;
}

// The payload carries an empty lock list, and the range check of the step is left to the paste.
bool TrackEngine::clearStepPayload (int step, int scope, const juce::CriticalSection& callerLock)
{
    if (scope < 0 || scope > 2)
        return false;

    StepClipboardPayload payload;
    payload.scope = static_cast<std::uint8_t> (scope);
    payload.trackKind = isSampleTrack() ? 1 : 0;

    // Stamped with the current generations, or the paste would refuse the payload as stale.
    if (scope != 1)
    {
        payload.loadGeneration = loadGeneration.load (std::memory_order_acquire);
        payload.catalogueGeneration = readCatalogueGeneration();
    }

    return pasteStepPayload (step, payload, callerLock);
}
} // namespace quenova
