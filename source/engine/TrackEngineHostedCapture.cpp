#include "engine/TrackEngine.h"

#include <algorithm>
#include <limits>
#include <utility>

/*  Implementation notes

    The user edits the child in its own editor, which shows the authoring instance. Everything
    here runs on the message thread and turns those edits into track data:
    - a parameter edit becomes a lock of the step being edited (the runtime's edit target) or,
      with no step targeted, the parameter's new baseline;
    - moving the edit target makes the authoring instance show the new step's values;
    - a change of the child's whole (opaque) state is copied to the render instance once it has
      settled, and becomes the saved child snapshot with a new revision.

    The sequence counter is odd while the engine rewrites the child's state. A host-thread
    restore may hold it odd while it waits for the message thread (JUCE's hosted VST3 takes the
    message manager lock off the message thread), so no writer on the message thread ever waits
    for it: it tries once and, when the counter is odd, posts itself again a moment later
    (tryBeginChildStateRewrite, postMessageThreadRetry).

    The restore mutex is only tried here, never waited for: a restore keeps it across calls,
    and a sync that cannot take it comes back 25 ms later. Lock order below it: the
    parameter-lock lock or the child-snapshot lock, one at a time.
*/

namespace quenova
{
namespace
{
    // A message-thread writer that found the sequence counter odd comes back this much later.
    constexpr int messageThreadRetryMilliseconds = 2;

    bool isOffTheMessageThread()
    {
        const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
        return messageManager != nullptr && ! messageManager->isThisTheMessageThread();
    }

    void raiseAtLeastTo (std::atomic<std::uint64_t>& value, std::uint64_t atLeast)
    {
        auto current = value.load();

        while (current < atLeast && ! value.compare_exchange_weak (current, atLeast))
        {
        }
    }

    /** `extra` over `values`: an entry whose parameter is listed replaces its value, others are appended. */
    void mergeParameterValues (std::vector<ParameterValue>& values, const std::vector<ParameterValue>& extra)
    {
        for (const auto& entry : extra)
        {
            const auto listed = std::find_if (values.begin(), values.end(), [&entry] (const ParameterValue& v)
                                              { return v.parameterIndex == entry.parameterIndex; });

            if (listed != values.end())
                listed->normalizedValue = entry.normalizedValue;
            else
                values.push_back (entry);
        }
    }
} // namespace

//==============================================================================
// The sequence counter on the message thread

bool TrackEngine::tryBeginChildStateRewrite()
{
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

    // Off the message thread (or with none) nothing that holds the counter waits for this thread.
    if (messageManager == nullptr || ! messageManager->isThisTheMessageThread())
    {
        beginChildStateRewrite();
        return true;
    }

    auto sequence = sequenceCounter.load();
    return (sequence & 1u) == 0 && sequenceCounter.compare_exchange_strong (sequence, sequence | 1u);
}

void TrackEngine::postMessageThreadRetry (std::function<void (TrackEngine&)> call)
{
    timingScheduler->callAfterDelay (messageThreadRetryMilliseconds, [gate = callbackGate, call = std::move (call)]
    {
        const std::scoped_lock gateScope (gate->mutex);

        if (auto* engine = gate->engine)
            call (*engine);
    });
}

void TrackEngine::handleEditorMountCancellationComplete()
{
    if (! tryBeginChildStateRewrite())
    {
        postMessageThreadRetry ([] (TrackEngine& engine) { engine.handleEditorMountCancellationComplete(); });
        return;
    }

    restoreHostedParameterEditTargetPreview();
    endChildStateRewrite();
}

//==============================================================================
// Capture

void TrackEngine::capturePendingHostedParameterChangesUnlocked()
{
    // While suspended the edits stay queued in the runtime's mailboxes for a later call.
    if (captureSuspended.load (std::memory_order_acquire) != 0)
        return;

    auto anyCaptured = false;

    for (const auto& change : hostedRuntime.drainParameterChanges())
        anyCaptured = parameterLocks.capture (change.id, change.index, change.editTarget, change.value) || anyCaptured;

    // A publication that finds no free slot stays pending and is retried by the next flush.
    if (anyCaptured)
        publishParameterLockPlaybackSnapshotUnlocked();

    reclaimUnusedParameterLockPlaybackSnapshotsUnlocked();
}

void TrackEngine::capturePendingHostedParameterChanges()
{
    const juce::ScopedLock parameterLockScope (parameterLockLock);
    capturePendingHostedParameterChangesUnlocked();
}

bool TrackEngine::flushHostedParameterChanges()
{
    capturePendingHostedParameterChanges();

    if (! isOffTheMessageThread())
    {
        hostedRuntime.flushAuthoringProcessorChanges();
        capturePendingHostedParameterChanges();
        servicePendingOpaqueStateSync (false);
        applyRequestedParameterEditTarget();
    }

    // A lock publication an earlier edit could not hand over gets its next chance here.
    servicePendingParameterLockPublication();
    releaseRetiredParameterLockPlaybackNodes();
    notifyTopologyIfLatencyChanged();
    return childOperation.load (std::memory_order_acquire) == 0;
}

//==============================================================================
// Edit target

int TrackEngine::getHostedParameterEditTarget() const
{
    return hostedRuntime.getParameterEditTarget();
}

bool TrackEngine::applyRuntimeParameterEditTarget (int step)
{
    return hostedRuntime.setParameterEditTarget (step);
}

void TrackEngine::applyRequestedParameterEditTarget()
{
    if (childOperation.load (std::memory_order_acquire) != 0)
        return;

    const auto from = hostedRuntime.getParameterEditTarget();
    const auto to = requestedEditTargetStep.load (std::memory_order_acquire);

    if (from == to)
        return;

    // The child's state is given back below: a change not yet copied must be copied first.
    const auto opaqueChangePending = [this]
    {
        return opaqueChangeCounter.load (std::memory_order_acquire) > lastSynchronisedOpaqueChange.load (std::memory_order_acquire);
    };

    if (opaqueChangePending())
    {
        servicePendingOpaqueStateSync (true);

        if (opaqueChangePending())
            return;   // the next flush tries again
    }

    if (! tryBeginChildStateRewrite())
    {
        if (! editTargetRetryPosted.exchange (true))
        {
            postMessageThreadRetry ([] (TrackEngine& engine)
            {
                engine.editTargetRetryPosted.store (false);
                engine.flushHostedParameterChanges();
            });
        }

        return;
    }

    const auto hasChild = hostedRuntime.hasPlugin();
    auto savedStateGivenBack = false;

    if (from == ParameterLockModel::baselineTarget)
    {
        // Leaving the baseline while stopped: what the child shows now becomes the baselines.
        if (hasChild && transportPlaying.load (std::memory_order_acquire) == 0)
            bindHostedParameters (false, false);
    }
    else if (hasChild)
    {
        // Edits made for the old step become its locks before the child's state is given back.
        capturePendingHostedParameterChanges();
        juce::MemoryBlock savedState;

        {
            const juce::ScopedLock childSnapshotScope (childSnapshotLock);

            // Copy-construct: JUCE's copy assignment hands memcpy a null pointer for an empty state.
            if (savedChildSnapshot.has_value() && ! savedChildSnapshot->state.isEmpty())
                savedState = juce::MemoryBlock (savedChildSnapshot->state);
        }

        if (! savedState.isEmpty())
            savedStateGivenBack = hostedRuntime.applyAuthoringState (savedState);
    }

    std::vector<ParameterValue> values;
    auto moved = false;

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        capturePendingHostedParameterChangesUnlocked();
        moved = hostedRuntime.setParameterEditTarget (to);

        if (moved)
        {
            capturePendingHostedParameterChangesUnlocked();
            values = parameterLocks.valuesForTransition (from, to);

            if (savedStateGivenBack)
                mergeParameterValues (values, parameterLocks.valuesForTransition (ParameterLockModel::baselineTarget, to));
        }
    }

    // Refused (a gesture or a late value still belongs to the old step): the next flush tries again.
    if (moved)
        applyHostedParameterValues (values);

    endChildStateRewrite();
}

//==============================================================================
// Baselines

bool TrackEngine::refreshGlobalParameterBaselinesIfStable()
{
    const auto sequence = sequenceCounter.load (std::memory_order_acquire);
    const auto catalogue = hostedRuntime.getCatalogueGeneration();

    const auto stable = [this, sequence, catalogue]
    {
        return childOperation.load (std::memory_order_acquire) == 0
               && (sequence & 1u) == 0
               && sequenceCounter.load (std::memory_order_acquire) == sequence
               && hostedRuntime.getCatalogueGeneration() == catalogue
               && ! isEditorMountQuarantining()
               && transportPlaying.load (std::memory_order_acquire) == 0
               && hostedRuntime.getParameterEditTarget() == ParameterLockModel::baselineTarget;
    };

    if (! stable())
        return false;

    const auto bindings = collectRealtimeParameterBindings();
    const juce::ScopedLock parameterLockScope (parameterLockLock);

    if (! stable())
        return false;

    const auto before = parameterLocks;

    if (! parameterLocks.bind (bindings, false, false))
        return false;

    // Every save comes here: an unchanged model needs no new snapshot.
    if (! (parameterLocks == before) || parameterLockPublicationPending)
        publishParameterLockPlaybackSnapshotUnlocked();

    return true;
}

//==============================================================================
// Opaque-state sync

void TrackEngine::serviceScheduledOpaqueStateSync()
{
    opaqueSyncScheduled.store (false);
    servicePendingOpaqueStateSync (false);

    if (opaqueChangeCounter.load (std::memory_order_acquire) <= lastSynchronisedOpaqueChange.load (std::memory_order_acquire))
        return;

    // Compared by signed difference: the millisecond counter wraps after 49.7 days.
    const auto remaining = static_cast<std::int32_t> (opaqueSyncDueMilliseconds.load() - timingScheduler->getMillisecondCounter());
    schedulePendingOpaqueStateSync (remaining > 0 ? static_cast<unsigned> (remaining) : opaqueSyncRetryMilliseconds);
}

void TrackEngine::servicePendingOpaqueStateSync (bool force)
{
    const auto change = opaqueChangeCounter.load (std::memory_order_acquire);

    if (change <= lastSynchronisedOpaqueChange.load (std::memory_order_acquire))
        return;

    if (isOffTheMessageThread())
        return;

    if (! force)
    {
        const auto remaining = static_cast<std::int32_t> (opaqueSyncDueMilliseconds.load() - timingScheduler->getMillisecondCounter());

        if (remaining > 0)
        {
            schedulePendingOpaqueStateSync (static_cast<unsigned> (remaining));
            return;
        }
    }

    const auto retryLater = [this] { schedulePendingOpaqueStateSync (opaqueSyncRetryMilliseconds); };

    if (! restoreMutex.try_lock())
    {
        retryLater();
        return;
    }

    // Released on every path; before the processor hears of the copy on the successful one.
    struct RestoreMutexHold
    {
        RestoreMutex& mutex;
        bool held = true;
        void release() { if (std::exchange (held, false)) mutex.unlock(); }
        ~RestoreMutexHold() { release(); }
    } restoreMutexHold { restoreMutex };

    const auto generation = loadGeneration.load (std::memory_order_acquire);
    const auto changeGeneration = pendingChangeGeneration.load (std::memory_order_acquire);

    // Reported for a child since replaced or cleared: the change belongs to no child loaded now.
    // Dropped before the checks below, so a cleared track does not retry for ever.
    if (changeGeneration != generation)
    {
        raiseAtLeastTo (lastSynchronisedOpaqueChange, change);
        return;
    }

    if (childOperation.load (std::memory_order_acquire) != 0 || structuralEdit.load (std::memory_order_acquire) != 0
        || ! hostedRuntime.hasPlugin() || ! hostedRuntime.isOpaqueStateStableForReuse())
    {
        retryLater();
        return;
    }

    const auto sequence = sequenceCounter.load (std::memory_order_acquire);
    const auto catalogue = hostedRuntime.getCatalogueGeneration();
    const auto editTarget = hostedRuntime.getParameterEditTarget();

    if ((sequence & 1u) != 0)
    {
        retryLater();
        return;
    }

    juce::String lineage;
    std::uint64_t revision = 0;

    {
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);

        if (childSynchronisationSuspended || childStateLineage.isEmpty() || childStateRevision == 0)
        {
            retryLater();
            return;
        }

        lineage = childStateLineage;
        revision = childStateRevision;
    }

    auto snapshot = hostedRuntime.getCurrentSnapshot();

    if (! snapshot.has_value())
    {
        retryLater();
        return;
    }

    // Everything read above must still hold: a change during the copy is the next round's.
    const auto description = hostedRuntime.getCurrentDescription();
    const auto catalogueNow = hostedRuntime.getCatalogueGeneration();
    const auto editTargetNow = hostedRuntime.getParameterEditTarget();

    {
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);

        const auto unchanged = opaqueChangeCounter.load (std::memory_order_acquire) == change
                               && childOperation.load (std::memory_order_acquire) == 0
                               && ! childSynchronisationSuspended
                               && loadGeneration.load (std::memory_order_acquire) == generation
                               && pendingChangeGeneration.load (std::memory_order_acquire) == changeGeneration
                               && sequenceCounter.load (std::memory_order_acquire) == sequence
                               && catalogueNow == catalogue && editTargetNow == editTarget
                               && childStateLineage == lineage && childStateRevision == revision
                               && description.has_value() && pluginDescriptionsMatch (*description, snapshot->description);

        if (! unchanged)
        {
            retryLater();
            return;
        }
    }

    renderBaselineRevision.fetch_add (1);
    const auto copied = hostedRuntime.applyCapturedAuthoringSnapshotToRender (*snapshot);
    renderBaselineRevision.fetch_add (1);

    if (! copied)
    {
        retryLater();
        return;
    }

    hostedRuntime.markRenderReady (hostedRuntime.getCurrentRenderPreparationToken());

    {
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);

        if (childStateRevision == std::numeric_limits<std::uint64_t>::max())
        {
            childStateLineage = juce::Uuid().toString();
            childStateRevision = 1;
        }
        else
        {
            ++childStateRevision;
        }

        savedChildSnapshot.reset();
        savedChildSnapshot.emplace (std::move (*snapshot));
        lastSavedChildStateLineage = childStateLineage;
        lastSavedChildStateRevision = childStateRevision;
    }

    // A restore may have raised it past this change meanwhile: never lower it.
    raiseAtLeastTo (lastSynchronisedOpaqueChange, change);

    restoreMutexHold.release();

    if (persistentStateChanged)
        persistentStateChanged (opaqueChangePendingWithoutGesture.exchange (false), change);
}

//==============================================================================
// Modulation catalogue

HostedModulationCatalog TrackEngine::getHostedModulationCatalog() const
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        HostedModulationCatalog catalogue;
        catalogue.childLoadGeneration = loadGeneration.load (std::memory_order_acquire);
        catalogue.parameterCatalogRevision = hostedRuntime.getCatalogueGeneration();
        catalogue.description = hostedRuntime.getCurrentDescription();

        if (catalogue.description.has_value())
        {
            const auto descriptors = hostedRuntime.getParameterDescriptors();

            for (size_t position = 0; position < descriptors.size(); ++position)
            {
                const auto& descriptor = descriptors[position];

                if (! descriptor.realtimeCapable)
                    continue;

                const auto baseline = parameterLocks.getBoundBaselineNormalized (descriptor.id);
                catalogue.parameters.push_back ({ descriptor.id, descriptor.name, baseline.value_or (descriptor.value),
                                                  static_cast<int> (position) });
            }
        }

        if (loadGeneration.load (std::memory_order_acquire) == catalogue.childLoadGeneration
            && hostedRuntime.getCatalogueGeneration() == catalogue.parameterCatalogRevision)
            return catalogue;
    }

    return {};
}

HostedModulationCatalogStamp TrackEngine::getHostedModulationCatalogStamp() const noexcept
{
    return { 0, loadGeneration.load (std::memory_order_acquire), hostedRuntime.getCatalogueGeneration() };
}

std::optional<float> TrackEngine::getHostedModulationBaseValue (const HostedModulationCatalog& catalogue, size_t parameterIndex) const
{
    if (parameterIndex >= catalogue.parameters.size()
        || loadGeneration.load (std::memory_order_acquire) != catalogue.childLoadGeneration
        || hostedRuntime.getCatalogueGeneration() != catalogue.parameterCatalogRevision)
        return std::nullopt;

    const auto& parameter = catalogue.parameters[parameterIndex];

    if (const auto baseline = parameterLocks.getBoundBaselineNormalized (parameter.parameterId))
        return baseline;

    return hostedRuntime.getDescriptorValue (parameter.descriptorPosition, parameter.parameterId);
}
} // namespace quenova
