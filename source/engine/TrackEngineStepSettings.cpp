#include "engine/TrackEngine.h"

#include <cmath>

/*  Implementation notes

    Publication of a track's step settings and parameter locks to the audio thread.
    Writers run on the message thread: the step-settings ring under the step-settings lock,
    the parameter-lock playback snapshot under the parameter-lock lock. The ring and the
    triple buffer carry the Dekker pairing (the reader's pin against the writer's check of the
    reader count), so nothing here needs more than those locks.

    The parameter-lock lanes are heap vectors: they are built and replaced only here, and a
    slot that nobody reads any longer gives its lanes back in the reclaim, on the message
    thread, never on the audio thread.
*/

namespace quenova
{
//==============================================================================
// Step-settings ring

int TrackEngine::acquireStepSettingsPlaybackSnapshot() const noexcept
{
    return stepSettingsRing.acquire();
}

void TrackEngine::releaseStepSettingsPlaybackSnapshot (int slot) const noexcept
{
    stepSettingsRing.release (slot);
}

int TrackEngine::prepareStepSettingsPlaybackSnapshotUnlocked()
{
    return prepareStepSettingsPlaybackSnapshotUnlocked (stepSettings);
}

int TrackEngine::prepareStepSettingsPlaybackSnapshotUnlocked (const StepSettingsModel& model)
{
    const auto slot = stepSettingsRing.findFreeSlot();

    if (slot < 0)
        return -1;

    auto& snapshot = stepSettingsRing.writable (slot);
    snapshot = model.createPlaybackSnapshot();
    // The model leaves the enabled steps empty: the engine keeps them.
    snapshot.enabledSteps = enabledSteps;
    return slot;
}

void TrackEngine::publishStepSettingsPlaybackSnapshotUnlocked()
{
    const auto slot = prepareStepSettingsPlaybackSnapshotUnlocked();

    // No free slot: the change stays in the model and the next edit publishes it.
    if (slot < 0)
    {
        stepSettingsPublicationPending = true;
        return;
    }

    stepSettingsRing.publish (slot);
    stepSettingsPublicationPending = false;
}

void TrackEngine::setEnabledStepsUnlocked (StepMask mask)
{
    if (mask == enabledSteps && ! stepSettingsPublicationPending)
        return;

    enabledSteps = mask;
    publishStepSettingsPlaybackSnapshotUnlocked();
}

bool TrackEngine::isStepSettingsPublicationPending() const noexcept
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return stepSettingsPublicationPending;
}

//==============================================================================
// Parameter-lock playback snapshot

int TrackEngine::prepareParameterLockPlaybackSnapshotUnlocked()
{
    const auto slot = parameterLockPlayback.findFreeSlot();

    if (slot < 0)
        return -1;

    auto& snapshot = parameterLockPlayback.writable (slot);
    // The slot's old lanes are freed by this assignment, here on the message thread.
    snapshot.lanes = parameterLocks.createPlaybackSnapshot();
    snapshot.lockedSteps = {};
    snapshot.modulatedSources = 0;

    for (const auto& lane : snapshot.lanes)
    {
        snapshot.lockedSteps |= lane.lockedSteps;

        for (int source = 0; source < parameterLockMacroSourceCount; ++source)
            if (std::abs (lane.modulationAmounts[static_cast<std::size_t> (source)]) > 1.0e-9f)
                snapshot.modulatedSources = static_cast<std::uint8_t> (snapshot.modulatedSources | (1u << source));
    }

    snapshot.serial = ++parameterLockSnapshotCounter;
    return slot;
}

void TrackEngine::publishParameterLockPlaybackSnapshotUnlocked()
{
    const auto slot = prepareParameterLockPlaybackSnapshotUnlocked();

    // No free slot: the audio thread keeps the previous snapshot until the next publication.
    if (slot < 0)
        return;

    parameterLockPlayback.publish (slot);
    reclaimUnusedParameterLockPlaybackSnapshotsUnlocked();
}

void TrackEngine::reclaimUnusedParameterLockPlaybackSnapshotsUnlocked()
{
    parameterLockPlayback.reclaim ([] (ParameterLockPlaybackSnapshot& snapshot)
    {
        // Swap with an empty vector: clear() alone would keep the memory.
        std::vector<ParameterLockPlaybackLane>().swap (snapshot.lanes);
        snapshot.lockedSteps = {};
        snapshot.modulatedSources = 0;
        snapshot.serial = 0;
    });
}

void TrackEngine::releaseRetiredParameterLockPlaybackNodes()
{
    // Snapshots hold no render-node references until hosted parameters join them: nothing to release.
}
} // namespace quenova
