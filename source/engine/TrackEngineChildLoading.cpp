#include "engine/TrackEngine.h"

#include "hosting/PluginLoadQuarantine.h"

#include <algorithm>
#include <utility>

/*  Implementation notes

    - Every child operation (a load, a clear, a restore) holds the child-operation flag from its
      start until its result is applied. Only one runs at a time; a second is refused with a
      status text and changes nothing else. A refusal never leaves the flag set.
    - A load chosen by file runs in three message-thread turns: the first takes the flag and
      posts the second through the runtime's lifetime fence, so the second never runs once the
      runtime is tearing down, and it gives up (clearing the flag) when the runtime's load
      generation moved meanwhile. The second writes the scan marker and has the file described
      on the runtime's description thread; the third comes back through the same fence with the
      descriptions and, unless the generation moved, starts the load. The engine's pointer in the posted stage and in the load's
      completion is safe for that reason: the runtime, the engine's first member, completes
      nothing after the engine's destructor has begun its teardown.
    - applyLoadResult runs on the message thread for a successful load, but on whatever thread
      delivered the render instance for a superseded or uncreatable one, and on the restoring
      thread for the runtime's immediate refusals. It takes the engine's locks one at a time.
    - The quarantine markers of a load live from the scan until its result is applied: a crash in
      between leaves them behind, and the next restore of that plug-in is deferred.
*/

namespace quenova
{
namespace
{
    const juce::String noChildStatus { "No child instrument loaded" };
    const juce::String operationInProgressStatus { "Another child plug-in operation is still in progress." };
}

/** The scan marker of a load while its file is described: cleared when the description's result
    is dropped unused, unless the load took it over.
*/
class TrackEngine::ScanAttempt
{
public:
    explicit ScanAttempt (juce::String path) : markerPath (std::move (path)) {}
    ~ScanAttempt() { PluginLoadQuarantine::clearAttempt (markerPath); }

    ScanAttempt (const ScanAttempt&) = delete;
    ScanAttempt& operator= (const ScanAttempt&) = delete;

    juce::String handOver() { return std::exchange (markerPath, {}); }

private:
    juce::String markerPath;
};

//==============================================================================
// Status

void TrackEngine::setStatusText (const juce::String& text)
{
    const juce::ScopedLock statusScope (statusLock);
    statusText = text;
}

juce::String TrackEngine::getStatusText() const
{
    const juce::ScopedLock statusScope (statusLock);
    return statusText;
}

//==============================================================================
// Loading a plug-in file

bool TrackEngine::loadPluginFromFile (const juce::File& file)
{
    if (childOperation.load() != 0)
    {
        setStatusText (operationInProgressStatus);
        return false;
    }

    {
        // Briefly: an in-place restore reservation holds this mutex and makes the load wait.
        const std::scoped_lock restoreScope (restoreMutex);

        if (isEditorMountQuarantining())
        {
            setStatusText ("Close the child editor before replacing its plug-in.");
            return false;
        }

        auto expected = std::uint8_t { 0 };

        if (! childOperation.compare_exchange_strong (expected, 1))
        {
            setStatusText (operationInProgressStatus);
            return false;
        }
    }

    setStatusText ("Inspecting " + file.getFileName() + "...");

    const auto generation = hostedRuntime.getLoadGeneration();

    hostedRuntime.postLifetimeFencedStage ([this, file, generation] (HostedPluginRuntime& runtime)
    {
        if (runtime.getLoadGeneration() == generation)
            continueLoadPluginFromFile (file);
        else
            childOperation.store (0);   // a newer load, a clear or a restore took over
    });

    return true;
}

void TrackEngine::continueLoadPluginFromFile (const juce::File& file)
{
    const auto path = file.getFullPathName();
    const auto scanAttempt = std::make_shared<ScanAttempt> (PluginLoadQuarantine::markAttemptStarted (path, "scan"));
    const auto generation = hostedRuntime.getLoadGeneration();

    // Describing a bundle of many plug-ins takes seconds: it runs on the runtime's description
    // thread, and the load goes on here with the result, unless it was superseded meanwhile. A
    // result that never comes back (the runtime tore down) clears the scan marker on its way.
    hostedRuntime.findDescriptionsForFileAsync (path, [this, path, scanAttempt, generation]
                                                      (HostedPluginRuntime& runtime, std::vector<juce::PluginDescription> descriptions)
    {
        if (runtime.getLoadGeneration() != generation)
        {
            childOperation.store (0);   // a newer load, a clear or a restore took over
            return;
        }

        finishLoadPluginFromFile (path, scanAttempt->handOver(), descriptions);
    });
}

void TrackEngine::finishLoadPluginFromFile (const juce::String& path, const juce::String& scanMarker,
                                            const std::vector<juce::PluginDescription>& descriptions)
{
    const auto instrument = std::find_if (descriptions.begin(), descriptions.end(),
                                          [] (const juce::PluginDescription& d) { return d.isInstrument; });

    if (instrument == descriptions.end())
    {
        childOperation.store (0);
        setStatusText (descriptions.empty() ? "No supported plug-in was found in the selected file."
                                            : "The selected plug-in does not expose an instrument class.");
        PluginLoadQuarantine::clearAttempt (scanMarker);
        return;
    }

    const auto description = *instrument;

    requestedEditTargetStep.store (-1);
    flushHostedParameterChanges();
    setStatusText ("Loading " + description.name + "...");

    std::vector<QuarantineAttempt> attempts { { scanMarker, path } };

    // An Audio Unit is created from its identifier, not from the file that was scanned, and gets
    // a marker of its own. A plug-in created from the scanned file keeps the one marker, which
    // from here on must name the stage a crash would happen in.
    if (description.fileOrIdentifier != path)
        attempts.push_back ({ PluginLoadQuarantine::markAttemptStarted (description.fileOrIdentifier, "instantiate"),
                              description.fileOrIdentifier });
    else
        PluginLoadQuarantine::setAttemptStage (scanMarker, "instantiate");

    // The armed list owns the scan marker from here on: applyLoadResult clears it.
    armQuarantineAttempt (std::move (attempts));

    {
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);
        childSynchronisationSuspended = false;
    }

    hostedRuntime.loadAsync (description, {}, [this] (HostedPluginRuntime::LoadResult result)
    {
        applyLoadResult (result, false);
    }, false);
}

//==============================================================================
// Quarantine attempts

void TrackEngine::armQuarantineAttempt (std::vector<QuarantineAttempt> attempts)
{
    finishActiveQuarantineAttempt (false);

    const juce::ScopedLock childSnapshotScope (childSnapshotLock);
    activeQuarantineAttempts = std::move (attempts);
}

void TrackEngine::finishActiveQuarantineAttempt (bool clearDeadMarkers)
{
    std::vector<QuarantineAttempt> finished;

    {
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);
        finished.swap (activeQuarantineAttempts);
        quarantineDeferredRestore = false;
    }

    // File access outside the leaf lock.
    for (const auto& attempt : finished)
    {
        PluginLoadQuarantine::clearAttempt (attempt.markerPath);

        if (clearDeadMarkers)
            PluginLoadQuarantine::clearDeadMarkersForIdentity (attempt.identity);
    }
}

//==============================================================================
// Results

void TrackEngine::beginChildStateRewrite()
{
    auto sequence = sequenceCounter.load();

    for (;;)
    {
        while ((sequence & 1u) != 0)
        {
            juce::Thread::yield();
            sequence = sequenceCounter.load();
        }

        if (sequenceCounter.compare_exchange_weak (sequence, sequence + 1))
            return;
    }
}

void TrackEngine::endChildStateRewrite()
{
    sequenceCounter.fetch_add (1);
}

void TrackEngine::applyLoadResult (const HostedPluginRuntime::LoadResult& result, bool fromRestore)
{
    if (! result.succeeded)
    {
        // The attempt markers go; the plug-in's dead markers stay, it may still be the culprit.
        finishActiveQuarantineAttempt (false);

        if (fromRestore)
        {
            const juce::ScopedLock childSnapshotScope (childSnapshotLock);
            childSynchronisationSuspended = false;
        }

        childOperation.store (0);
        setStatusText ("Load failed: " + result.message);
        return;
    }

    // A host-thread restore may hold the counter while it waits for the message thread.
    if (! tryBeginChildStateRewrite())
    {
        postMessageThreadRetry ([result, fromRestore] (TrackEngine& engine) { engine.applyLoadResult (result, fromRestore); });
        return;
    }

    loadGeneration.fetch_add (1);
    hostedPluginRevision.fetch_add (1);
    requestedEditTargetStep.store (-1);
    hostedRuntime.setParameterEditTarget (-1);

    bool keepUnlockedLanes = false;

    if (fromRestore)
    {
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);
        keepUnlockedLanes = childSynchronisationSuspended && savedChildSnapshot.has_value()
                            && ! savedChildSnapshot->state.isEmpty();
    }
    else
    {
        // A new plug-in: locks of the old one mean nothing to it. No hosted modulation bindings
        // are kept by the engine yet, so there are none to forget.
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        parameterLocks.clear();
        publishParameterLockPlaybackSnapshotUnlocked();
    }

    const auto bound = bindHostedParameters (fromRestore, keepUnlockedLanes);

    if (! fromRestore)
    {
        // The previous plug-in's saved state and lineage must never be saved for the new one:
        // forget them now; the new child's first snapshot brings its own.
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);
        savedChildSnapshot.reset();
        childStateLineage.clear();
        lastSavedChildStateLineage.clear();
        childStateRevision = 0;
        lastSavedChildStateRevision = 0;
    }

    if (bound)
    {
        if (auto snapshot = takeCurrentChildSnapshot())
        {
            const juce::ScopedLock childSnapshotScope (childSnapshotLock);
            savedChildSnapshot = std::move (snapshot);

            // A restore continues the lineage it saved; a new plug-in starts its own.
            if (! fromRestore || childStateLineage.isEmpty() || childStateRevision == 0)
            {
                childStateLineage = juce::Uuid().toString();
                childStateRevision = 1;
            }

            lastSavedChildStateLineage = childStateLineage;
            lastSavedChildStateRevision = childStateRevision;
            childSynchronisationSuspended = false;
        }

        if (fromRestore)
            hostedRuntime.finalizeProjectStateRestore();

        renderBaselineRevision.fetch_add (1);
    }

    // Audible also when the parameters could not be bound: the child itself is fine.
    hostedRuntime.markRenderReady (hostedRuntime.getCurrentRenderPreparationToken());
    finishActiveQuarantineAttempt (true);
    childOperation.store (0);

    auto status = "Loaded " + hostedRuntime.getCurrentPluginName();

    if (! bound)
        status << ", but its parameter-lock catalog could not be prepared.";

    setStatusText (status);
    notifyTopologyChanged();

    if (! fromRestore && persistentStateChanged)
        persistentStateChanged (false, 0);

    endChildStateRewrite();
}

//==============================================================================
// Parameters and prepared renders

bool TrackEngine::bindHostedParameters (bool keepLaneBaselines, bool dropUnlockedLanesAtValue)
{
    const auto bindings = collectRealtimeParameterBindings();
    std::vector<ParameterValue> baselines, targetValues;

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);

        if (! parameterLocks.bind (bindings, keepLaneBaselines, dropUnlockedLanesAtValue))
            return false;

        rebuildHostedParameterModulationBindingsUnlocked();
        publishParameterLockPlaybackSnapshotUnlocked();

        if (keepLaneBaselines)
            baselines = parameterLocks.baselineValues();

        if (const auto editTarget = getHostedParameterEditTarget(); editTarget != ParameterLockModel::baselineTarget)
            targetValues = parameterLocks.valuesForTransition (ParameterLockModel::baselineTarget, editTarget);
    }

    // The child shows the saved baselines and, while a step is being edited, that step's locks.
    return applyHostedParameterValues (baselines) && applyHostedParameterValues (targetValues);
}

void TrackEngine::handlePreparedHostedRender (HostedPluginRuntime::RenderPreparationToken token,
                                              HostedPluginRuntime::PluginSnapshot snapshot)
{
    if (token != hostedRuntime.getCurrentRenderPreparationToken() || token.childSerial != snapshot.childSerial)
        return;

    if (bindHostedParameters (true, false))
    {
        if (token != hostedRuntime.getCurrentRenderPreparationToken())
            return;

        if (! snapshot.state.isEmpty())
        {
            const juce::ScopedLock childSnapshotScope (childSnapshotLock);
            savedChildSnapshot = std::move (snapshot);
            lastSavedChildStateLineage = childStateLineage;
            lastSavedChildStateRevision = childStateRevision;
        }

        renderBaselineRevision.fetch_add (1);
    }

    hostedRuntime.markRenderReady (token);
}

void TrackEngine::setParameterEditTarget (int step)
{
    requestedEditTargetStep.store (step >= 0 && step < StepMask::stepCount ? step : -1);
    flushHostedParameterChanges();
}

//==============================================================================
// Clearing the child

void TrackEngine::clearHostedPlugin()
{
    bool hadChild = hostedRuntime.hasPlugin();

    {
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);
        hadChild = hadChild || savedChildSnapshot.has_value();
    }

    if (auto expected = std::uint8_t { 0 }; ! childOperation.compare_exchange_strong (expected, 1))
    {
        setStatusText (operationInProgressStatus);
        return;
    }

    requestedEditTargetStep.store (-1);
    flushHostedParameterChanges();
    loadGeneration.fetch_add (1);
    hostedRuntime.clear();
    finishClearHostedPlugin (hadChild);
}

void TrackEngine::finishClearHostedPlugin (bool hadChild)
{
    // A host-thread restore may hold the counter while it waits for the message thread.
    if (! tryBeginChildStateRewrite())
    {
        postMessageThreadRetry ([hadChild] (TrackEngine& engine) { engine.finishClearHostedPlugin (hadChild); });
        return;
    }

    requestedEditTargetStep.store (-1);
    hostedRuntime.setParameterEditTarget (-1);
    hostedPluginRevision.fetch_add (1);

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        parameterLocks.clear();
        publishParameterLockPlaybackSnapshotUnlocked();
    }

    {
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);
        savedChildSnapshot.reset();
        childStateLineage.clear();
        lastSavedChildStateLineage.clear();
        childStateRevision = 0;
        lastSavedChildStateRevision = 0;
        childSynchronisationSuspended = false;
        quarantineDeferredRestore = false;
    }

    childOperation.store (0);
    setStatusText (noChildStatus);
    notifyTopologyChanged();

    if (hadChild && persistentStateChanged)
        persistentStateChanged (false, 0);

    endChildStateRewrite();
}

//==============================================================================
// The child's parameters and snapshots, through the hosted runtime

std::vector<ParameterBinding> TrackEngine::collectRealtimeParameterBindings() const
{
    std::vector<ParameterBinding> bindings;

    for (const auto& descriptor : hostedRuntime.getParameterDescriptors())
        if (descriptor.realtimeCapable)
            bindings.push_back ({ descriptor.id, descriptor.index, descriptor.value });

    return bindings;
}

bool TrackEngine::applyHostedParameterValues (const std::vector<ParameterValue>& values)
{
    if (values.empty())
        return true;

    std::vector<HostedPluginRuntime::ParameterValue> entries;
    entries.reserve (values.size());

    for (const auto& value : values)
        entries.push_back ({ value.parameterIndex, value.normalizedValue });

    // Before and after: the audio thread re-applies the whole lock state when it sees a change.
    renderBaselineRevision.fetch_add (1);
    const auto applied = hostedRuntime.applyParameterValues (entries, true);
    renderBaselineRevision.fetch_add (1);
    return applied;
}

std::optional<HostedPluginRuntime::PluginSnapshot> TrackEngine::takeCurrentChildSnapshot() const
{
    return hostedRuntime.getCurrentSnapshot();
}
} // namespace quenova
