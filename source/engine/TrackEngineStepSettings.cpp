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

namespace
{
/** Empties what a slot owns on the heap, except its node reference (retired by the caller). */
void emptyParameterLockSlot (TrackEngine::ParameterLockPlaybackSnapshot& snapshot)
{
    // Swap with empty vectors: clear() alone would keep the memory.
    std::vector<ParameterLockPlaybackLane>().swap (snapshot.lanes);
    std::vector<RealtimeParameterReference>().swap (snapshot.parameters.references);
    snapshot.parameters.renderInstance = nullptr;
    snapshot.lockedSteps = {};
    snapshot.modulatedSources = 0;
    snapshot.serial = 0;
}
} // namespace

int TrackEngine::prepareParameterLockPlaybackSnapshotUnlocked()
{
    const auto slot = parameterLockPlayback.findFreeSlot();

    if (slot < 0)
        return -1;

    auto& snapshot = parameterLockPlayback.writable (slot);
    retireParameterLockPlaybackNodeUnlocked (snapshot.parameters);
    emptyParameterLockSlot (snapshot);

    snapshot.lanes = parameterLocks.createPlaybackSnapshot (hostedModulationAmounts);

    for (const auto& lane : snapshot.lanes)
    {
        snapshot.lockedSteps |= lane.lockedSteps;

        for (int source = 0; source < parameterLockMacroSourceCount; ++source)
            if (std::abs (lane.modulationAmounts[static_cast<std::size_t> (source)]) > 1.0e-9f)
                snapshot.modulatedSources = static_cast<std::uint8_t> (snapshot.modulatedSources | (1u << source));
    }

    realtimeParameterIndexScratch.clear();

    for (const auto& lane : snapshot.lanes)
        realtimeParameterIndexScratch.push_back (lane.parameterIndex);

    if (! createRealtimeParameterSetSeam (realtimeParameterIndexScratch, snapshot.parameters))
    {
        // The one node reference dropped under the lock: the set just made never reached a reader.
        snapshot.parameters.node = nullptr;
        emptyParameterLockSlot (snapshot);
        return -1;
    }

    snapshot.serial = ++parameterLockSnapshotCounter;
    return slot;
}

void TrackEngine::publishParameterLockPlaybackSnapshotUnlocked()
{
    const auto slot = prepareParameterLockPlaybackSnapshotUnlocked();

    // Nothing could be prepared: the audio thread keeps the previous snapshot, and the change
    // waits in the model until the next chance to publish.
    if (slot < 0)
    {
        parameterLockPublicationPending = true;
        return;
    }

    parameterLockPlayback.publish (slot);
    parameterLockPublicationPending = false;
    reclaimUnusedParameterLockPlaybackSnapshotsUnlocked();
}

void TrackEngine::reclaimUnusedParameterLockPlaybackSnapshotsUnlocked()
{
    parameterLockPlayback.reclaim ([this] (ParameterLockPlaybackSnapshot& snapshot)
    {
        retireParameterLockPlaybackNodeUnlocked (snapshot.parameters);
        emptyParameterLockSlot (snapshot);
    });
}

void TrackEngine::retireParameterLockPlaybackNodeUnlocked (RealtimeParameterSet& set)
{
    if (set.node != nullptr)
        retiredParameterLockNodes.push_back (std::move (set.node));

    set.node = nullptr;
    set.renderInstance = nullptr;
    set.references.clear();
}

void TrackEngine::releaseRetiredParameterLockPlaybackNodes()
{
    if (auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
        messageManager != nullptr && ! messageManager->isThisTheMessageThread())
        return;

    std::vector<juce::AudioProcessorGraph::Node::Ptr> released;

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        released.swap (retiredParameterLockNodes);
    }

    // Outside the lock: the last reference to a retired child destroys it here.
    while (! released.empty())
        released.pop_back();
}

bool TrackEngine::isParameterLockPublicationPending() const
{
    const juce::ScopedLock parameterLockScope (parameterLockLock);
    return parameterLockPublicationPending;
}

void TrackEngine::servicePendingParameterLockPublication()
{
    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);

        if (! parameterLockPublicationPending)
            return;

        publishParameterLockPlaybackSnapshotUnlocked();
    }

    releaseRetiredParameterLockPlaybackNodes();
}
} // namespace quenova
