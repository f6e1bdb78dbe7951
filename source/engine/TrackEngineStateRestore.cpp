/*
 * Puts a validated saved state back into a track in one of two ways. The in-place way keeps the
 * loaded child plug-in and rewrites its state only if it differs; the full way clears the child
 * and loads it again asynchronously. Both pass through applyValidatedSequencerState, which stores
 * the sequencer values and asks the audio thread for a reset. The childOperation flag, taken by
 * moving it from 0 to 1, keeps these operations apart, and each path that ends early has to give
 * it back. A child that may not be loaded stays in the saved snapshot, so the next save still
 * writes it.
 */
#include "engine/TrackEngine.h"

#include "hosting/PluginDescriptionLookup.h"
#include "hosting/PluginLoadQuarantine.h"

#include <chrono>
#include <thread>

/*  Implementation notes

    - An in-place restore is two calls: reserveStateRestoreInPlace takes the child-operation
      flag and the restore mutex, restoreStateInPlace (or cancelStateRestoreInPlace) gives them
      back. The restore mutex knows its holder, so both calls must run on the reserving thread;
      a save on that thread in between enters the mutex again instead of deadlocking, and the
      opaque-state synchronisation, which only tries the mutex, stays out.
    - A running child load is cancelled only once the reservation is ours: a reservation that
      is refused must not have cost the user their load.
    - A restore never touches the audio thread's playback state itself (the caller holds no
      lock the audio thread respects while it runs): it raises restorePlaybackResetRequest, and
      the audio thread resets at the start of its next block from the values stored here.
    - A saved plug-in description names native code. A restore loads only an absolute path to an
      existing VST3 bundle (or, on macOS, an Audio Unit identifier); anything else keeps the
      saved child data unloaded, as a quarantine deferral does.
*/

namespace quenova
{
namespace
{
    const juce::String restoreNoChildStatus { "No child instrument loaded" };
    const juce::String restoreOperationInProgressStatus { "Another child plug-in operation is still in progress." };

    constexpr double reservationPatienceMilliseconds = 500.0;
    // At 500 microseconds a poll, 500 ms of patience allows at most about 1000 attempts; sleep_for
    // may sleep longer, so there are usually fewer.
    constexpr auto reservationPollInterval = std::chrono::microseconds (500);

    // Bits of restorePlaybackResetRequest, which can be combined: both together are 3.
    constexpr std::uint8_t resetPlayback = 1;
    constexpr std::uint8_t resetHostedRenderState = 2;

    bool isMessageThreadOrHoldsItsLock()
    {
        // A thread that holds the message manager lock counts as well, since the message thread
        // cannot proceed until it lets go.
        const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
        return messageManager != nullptr
               && (messageManager->isThisTheMessageThread() || messageManager->currentThreadHasLockedMessageManager());
    }

    void raiseTo (std::atomic<std::uint64_t>& value, std::uint64_t atLeast)
    {
        // Only ever moves the value up: 3 raised to 5 becomes 5, while 7 stays 7. A failed
        // exchange reloads current, so the loop also ends when another thread has stored something
        // high enough.
        auto current = value.load();

        while (current < atLeast && ! value.compare_exchange_weak (current, atLeast))
        {
        }
    }

    bool isSameDescription (const juce::PluginDescription& a, const juce::PluginDescription& b)
    {
        // isDuplicateOf compares the file and the plug-in ids but neither the format nor the
        // instrument flag, so those are tested separately.
        return a.pluginFormatName == b.pluginFormatName && a.isInstrument == b.isInstrument && a.isDuplicateOf (b);
    }
} // namespace

//==============================================================================
// Applying the sequencer part

bool TrackEngine::applyValidatedSequencerState (const ValidatedRestoreState& record, bool syncSuspended,
                                                bool keepParameterLocks, bool keepChildSnapshot)
{
    // The kind is switched before the sample is set, and the old kind is kept so that a refused
    // sample can put it back. None of the sequencer values below have been stored at that point.
    const auto wasSample = sampleTrack.exchange (record.sampleTrack);

    if (record.sampleTrack)
    {
        if (! setSampleAsset (record.sampleAsset, record.sampleName, record.sampleSourcePath))
        {
            sampleTrack.store (wasSample);
            return false;
        }

        playbackMode.store (record.playbackMode);
        notePlaybackMode.store (record.notePlaybackMode);
        stepSpeed.store (record.stepSpeed);
        patternLength.store (static_cast<std::uint16_t> (record.patternLength));
        orderSeed.store (record.randomSeed);

        const juce::ScopedLock stepSettingsScope (stepSettingsLock);
        enabledSteps = record.enabledSteps;
        stepSettings = record.stepSettings;
        publishStepSettingsPlaybackSnapshotUnlocked();
        return true;
    }

    if (! keepParameterLocks)
    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        // Newly loaded locks are left unbound; restoreStateInPlace binds them to the child's
        // parameters afterwards. The audio thread's copy is published before the lock is released,
        // so no other edit can slip in between.
        parameterLocks.loadFromXml (record.parameterLocks.get(), StepMask::stepCount);
        parameterLocks.unbind();
        publishParameterLockPlaybackSnapshotUnlocked();
    }

    {
        const juce::ScopedLock stepSettingsScope (stepSettingsLock);
        enabledSteps = record.enabledSteps;
    }

    playbackMode.store (record.playbackMode);
    notePlaybackMode.store (record.notePlaybackMode);
    stepSpeed.store (record.stepSpeed);
    // Clamped before narrowing, so the 16-bit value always lies between 1 and the step count; a
    // length of 0 becomes 1.
    patternLength.store (static_cast<std::uint16_t> (juce::jlimit (1, StepMask::stepCount, static_cast<int> (record.patternLength))));
    orderSeed.store (record.randomSeed);

    // The audio thread resets its own playback state from the values stored above.
    playheadStepIndex.store (-1);
    transportPlaying.store (0);
    // Or-ed in rather than stored, so a request the audio thread has not yet served is not lost: a
    // pending 2 joined by 1 becomes 3. It comes after the mode, speed, length and seed, so an
    // audio thread that sees the bit also sees those values.
    restorePlaybackResetRequest.fetch_or (keepParameterLocks ? resetPlayback : std::uint8_t (resetPlayback | resetHostedRenderState));

    {
        const juce::ScopedLock stepSettingsScope (stepSettingsLock);
        stepSettings = record.stepSettings;
        publishStepSettingsPlaybackSnapshotUnlocked();
    }

    const juce::ScopedLock childSnapshotScope (childSnapshotLock);

    if (! keepChildSnapshot)
    {
        // Snapshot and identity are replaced together, because the lineage and revision are only
        // meaningful for the state they were saved with. A record without a child clears the
        // snapshot.
        savedChildSnapshot.reset();

        // Copy-construct: JUCE's copy assignment hands memcpy a null pointer for an empty state.
        if (record.childSnapshot.has_value())
            savedChildSnapshot.emplace (*record.childSnapshot);

        childStateLineage = lastSavedChildStateLineage = record.childStateLineage;
        childStateRevision = lastSavedChildStateRevision = record.childStateRevision;
    }

    childSynchronisationSuspended = syncSuspended;
    quarantineDeferredRestore = false;
    return true;
}

void TrackEngine::serviceRestorePlaybackResetRequest() noexcept
{
    // Takes all raised bits at once and clears them; a bit raised after this point waits for the
    // next call. The acquire half pairs with the fetch_or in applyValidatedSequencerState.
    const auto request = restorePlaybackResetRequest.exchange (0, std::memory_order_acq_rel);
    restingStopped = false;  // the order cache is rebuilt without the block's modulation
    restingPlaying = false;

    rebuildOrderCacheFromStoredValues();
    scheduler.reset();
    playheadStepIndex.store (-1);
    playheadResetCount.fetch_add (1);
    transportPlaying.store (0);

    // The heavier reset is requested whenever the parameter locks were replaced. If they were
    // kept, the rest of this method is enough.
    if ((request & resetHostedRenderState) != 0)
    {
        clearPlaybackState();
        return;
    }

    // The locks stay applied; only where playback stood is forgotten, a rebase included.
    wasPlaying = false;
    clickGuardGain = 1.0f;
    guardedRebase.clear();
    hostedRenderState.lastPlaybackPoint = -1;
    hostedRenderState.carried = {};
}

//==============================================================================
// In-place restore

bool TrackEngine::isStateRestoreTopologyCompatible (const ValidatedRestoreState& record) const
{
    if (record.sampleTrack != isSampleTrack())
        return false;

    const auto current = hostedRuntime.getCurrentDescription();

    // A record without a child fits only a track with no plug-in loaded.
    if (! record.childSnapshot.has_value())
        return ! current.has_value();

    // An empty saved state is refused too, so a reserved in-place restore never has an empty state
    // to apply.
    return current.has_value() && ! record.childSnapshot->state.isEmpty()
           && isSameDescription (record.childSnapshot->description, *current);
}

bool TrackEngine::canRestoreStateInPlace (const ValidatedRestoreState& record) const
{
    // Takes no flag or lock, so the answer can be out of date by the time it is used;
    // reserveStateRestoreInPlace tests again. Unlike that method, this one does not wait for a
    // busy childOperation.
    if (childOperation.load() != 0 || structuralEdit.load() != 0 || isEditorMountQuarantining())
        return false;

    return isStateRestoreTopologyCompatible (record);
}

bool TrackEngine::reserveStateRestoreInPlace (const ValidatedRestoreState& record)
{
    const auto takeFlag = [this]
    {
        // Declared inside the lambda because a failed exchange overwrites it with the value found;
        // reused, it could let a later call succeed from 1.
        auto expected = std::uint8_t { 0 };
        return childOperation.compare_exchange_strong (expected, 1);
    };

    if (! takeFlag())
    {
        // What holds the flag may need the message thread to finish: never wait there.
        if (isMessageThreadOrHoldsItsLock())
            return false;

        const auto firstAttempt = juce::Time::getMillisecondCounterHiRes();

        while (! takeFlag())
        {
            // Giving up here leaves nothing to undo, as neither the flag nor the mutex has been
            // taken.
            if (juce::Time::getMillisecondCounterHiRes() - firstAttempt > reservationPatienceMilliseconds)
                return false;

            std::this_thread::sleep_for (reservationPollInterval);
        }
    }

    // The reservation is ours: only now may a running load be given up for it.
    hostedRuntime.cancelPendingLoads();

    // Only the holder reads restoreReservationHeld: check the holder first.
    if (restoreMutex.isHeldByCurrentThread() && restoreReservationHeld)
    {
        // Drops a hold this thread still has from an earlier reservation. The mutex is re-entrant,
        // so without this it would be held twice and the single unlock at the end would not free
        // it.
        restoreReservationHeld = false;
        restoreMutex.unlock();
    }

    restoreMutex.lock();
    restoreReservationHeld = true;

    // Tested again now that the flag and the mutex are both held. A refusal returns both, and the
    // caller has nothing to cancel.
    if (structuralEdit.load() != 0 || isEditorMountQuarantining() || ! isStateRestoreTopologyCompatible (record))
    {
        childOperation.store (0);
        restoreReservationHeld = false;
        restoreMutex.unlock();
        return false;
    }

    restoreReserved.store (true);

    {
        // No runtime callback is halfway through while the gate is held.
        const std::scoped_lock gateScope (callbackGate->mutex);
        // Marks which opaque changes the restore supersedes. Changes counted after this point are
        // newer than the reservation and must stay pending.
        reservedOpaqueRestoreCutoff.store (opaqueChangeCounter.load());
    }

    return true;
}

void TrackEngine::endStateRestoreReservation()
{
    restoreReserved.store (false);
    reservedOpaqueRestoreCutoff.store (0);
    // The flag is freed while the mutex is still held. Another reservation may take the flag at
    // once, but it then waits at the mutex until the unlock below.
    childOperation.store (0);

    if (restoreMutex.isHeldByCurrentThread() && restoreReservationHeld)
    {
        restoreReservationHeld = false;
        restoreMutex.unlock();
    }
}

void TrackEngine::cancelStateRestoreInPlace()
{
    // restoreStateInPlace ends the reservation itself, so a cancel after it finds nothing reserved
    // and returns.
    if (! restoreReserved.load())
        return;

    // Only the reserving thread holds the mutex; ending the reservation elsewhere would leave it
    // locked for ever.
    if (! restoreMutex.isHeldByCurrentThread())
    {
        jassertfalse;
        return;
    }

    endStateRestoreReservation();
}

bool TrackEngine::restoreStateInPlace (const ValidatedRestoreState& record)
{
    // Without a reservation held by this thread, nothing is changed and nothing is released.
    if (! restoreReserved.load() || ! restoreMutex.isHeldByCurrentThread() || ! restoreReservationHeld)
        return false;

    const auto cutoff = reservedOpaqueRestoreCutoff.load();
    const auto lastSynchronised = lastSynchronisedOpaqueChange.load();

    beginChildStateRewrite();

    // Runs on every return below, failures included: the child rewrite is closed first, then the
    // reservation is given back. The caller must reserve again before another attempt.
    struct ExitScope
    {
        TrackEngine& engine;
        ~ExitScope()
        {
            engine.endChildStateRewrite();
            engine.endStateRestoreReservation();
        }
    } exitScope { *this };

    // Remembered so that the user's edit step can be selected again at the end. The request is set
    // to -1, no step, both before and after the flush, so that an edit target asked for meanwhile
    // does not survive into the restore.
    const auto rememberedTarget = getHostedParameterEditTarget();
    requestedEditTargetStep.store (-1);
    flushHostedParameterChanges();
    requestedEditTargetStep.store (-1);

    const auto hasChild = record.childSnapshot.has_value();
    auto reapply = false;

    if (hasChild)
    {
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);
        // The child is left alone only if the plug-in and a real identity match and no opaque
        // change is waiting. With lineage and revision equal and both counters at 9, nothing is
        // reapplied; if the child has since reported a change, the cutoff is 10 against 9 and the
        // state is applied although the identity matches.
        const auto alreadyThere = cutoff == lastSynchronised && savedChildSnapshot.has_value()
                                  && isSameDescription (savedChildSnapshot->description, record.childSnapshot->description)
                                  && childStateLineage.isNotEmpty() && childStateLineage == record.childStateLineage
                                  && childStateRevision != 0 && childStateRevision == record.childStateRevision;
        reapply = ! alreadyThere;
    }

    auto locksUnchanged = false;

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        const auto current = parameterLocks.createXml();
        // The true argument ignores attribute order; the order of child elements still counts.
        locksUnchanged = current != nullptr && record.parameterLocks != nullptr
                         && current->isEquivalentTo (record.parameterLocks.get(), true);
    }

    if (reapply)
    {
        // Done before any sequencer value is stored, so a child that refuses its state leaves
        // those values as they were.
        if (! applySnapshotToLoadedChild (*record.childSnapshot))
            return false;

        noteFlushRequest.store (true);
    }

    if (! applyRuntimeParameterEditTarget (-1))
        return false;

    // Locks stay bound only if they are identical and the child was not rewritten. After a reapply
    // they are loaded and bound again even when their XML is equal.
    const auto keepLocks = locksUnchanged && ! reapply && hasChild;

    // The second argument suspends child synchronisation during a reapply; the last one keeps the
    // snapshot and its identity when the child already matched.
    if (! applyValidatedSequencerState (record, reapply, keepLocks, ! reapply && hasChild))
        return false;

    if (hasChild && ! keepLocks
        && ! bindHostedParameters (true, ! record.childSnapshot->state.isEmpty() && reapply))
        return false;

    if (reapply)
    {
        // Reads the state back from the child, so that the saved snapshot is what the plug-in now
        // reports. If it gives none, the record's snapshot stored above remains. Synchronisation
        // resumes in either case.
        auto snapshot = takeCurrentChildSnapshot();
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);

        if (snapshot.has_value())
        {
            savedChildSnapshot = std::move (snapshot);
            lastSavedChildStateLineage = childStateLineage;
            lastSavedChildStateRevision = childStateRevision;
        }

        childSynchronisationSuspended = false;
    }

    if (hasChild && rememberedTarget != -1)
    {
        requestedEditTargetStep.store (rememberedTarget);

        if (! applyRuntimeParameterEditTarget (rememberedTarget))
            return false;

        if (! keepLocks)
            restoreHostedParameterEditTargetPreview();
    }

    setStatusText (hasChild ? "Loaded " + hostedRuntime.getCurrentPluginName() : restoreNoChildStatus);
    reportedLatencySamples.store (hostedRuntime.getLatencySamples());

    // Raised, not stored, so that a higher value is never moved back.
    raiseTo (lastSynchronisedOpaqueChange, cutoff);

    // With a cutoff of 12 and the counter still at 12 the pending mark is cleared; a counter of 13
    // means a change arrived after the reservation, and the mark stays.
    if (cutoff >= opaqueChangeCounter.load())
        opaqueChangePendingWithoutGesture.store (false);

    if (reapply)
    {
        renderBaselineRevision.fetch_add (1);
        hostedRuntime.markRenderReady (hostedRuntime.getCurrentRenderPreparationToken());
    }

    raiseTo (lastSuccessfulOpaqueRestoreCutoff, cutoff);
    return true;
}

//==============================================================================
// Full restore

void TrackEngine::restoreState (ValidatedRestoreState record)
{
    // A busy engine keeps its present state and only reports the fact.
    if (auto expected = std::uint8_t { 0 }; ! childOperation.compare_exchange_strong (expected, 1))
    {
        setStatusText (restoreOperationInProgressStatus);
        return;
    }

    requestedEditTargetStep.store (-1);
    // Has to come before clear(), while the plug-in whose changes are pending is still there.
    flushHostedParameterChanges();
    hostedRuntime.cancelPendingLoads();
    loadGeneration.fetch_add (1);
    hostedRuntime.clear();
    hostedPluginRevision.fetch_add (1);
    requestedEditTargetStep.store (-1);
    applyRuntimeParameterEditTarget (-1);

    const auto hasChild = record.childSnapshot.has_value();

    beginChildStateRewrite();
    // Nothing is kept from the old track. If the record has a child, synchronisation starts
    // suspended, because the saved snapshot is then the only copy of its state until the load is
    // done.
    const auto applied = applyValidatedSequencerState (record, hasChild, false, false);
    endChildStateRewrite();

    notifyTopologyChanged();

    if (! applied)
    {
        childOperation.store (0);
        setStatusText ("The saved sample could not be restored.");
        return;
    }

    if (! hasChild)
    {
        childOperation.store (0);
        setStatusText (restoreNoChildStatus);
        return;
    }

    const auto& description = record.childSnapshot->description;
    const auto identity = description.fileOrIdentifier;

    if (! isRestorablePluginDescription (description))
    {
        // The child stays unloaded, so the changes counted so far are marked as synchronised. The
        // snapshot was stored above and is written again by the next save.
        raiseTo (lastSynchronisedOpaqueChange, opaqueChangeCounter.load());
        childOperation.store (0);
        setStatusText ("Saved plug-in " + description.name + " is not an installed instrument - click the name to choose an instrument");
        return;
    }

    if (PluginLoadQuarantine::isQuarantined (identity))
    {
        // A first interrupted load leaves the restore deferred, so
        // retryQuarantineDeferredChildRestore can try again. If that retry was interrupted as
        // well, the deferral is cleared and the same call does nothing.
        const auto interrupted = PluginLoadQuarantine::wasRetryInterrupted (identity);

        {
            const juce::ScopedLock childSnapshotScope (childSnapshotLock);
            quarantineDeferredRestore = ! interrupted;
        }

        raiseTo (lastSynchronisedOpaqueChange, opaqueChangeCounter.load());
        childOperation.store (0);
        setStatusText (interrupted ? "Retrying " + description.name + " was interrupted too - click the name to choose an instrument"
                                   : "Last load of " + description.name + " was interrupted - click the name to retry");
        return;
    }

    // childOperation is still held on return here, unlike on the early exits, because the load
    // continues after this method ends.
    startChildRestoreLoad (description, record.childSnapshot->state, "restore");
}

void TrackEngine::startChildRestoreLoad (const juce::PluginDescription& description, const juce::MemoryBlock& state,
                                         const juce::String& stage)
{
    // The attempt is recorded before the load starts, so that a load which takes the process down
    // leaves its marker behind.
    const auto token = PluginLoadQuarantine::markAttemptStarted (description.fileOrIdentifier, stage);
    armQuarantineAttempt ({ { token, description.fileOrIdentifier } });
    setStatusText ("Restoring " + description.name + "...");

    hostedRuntime.loadAsync (description, state, [this] (HostedPluginRuntime::LoadResult result)
    {
        applyLoadResult (result, true);
    }, true);
}

bool TrackEngine::hasQuarantineDeferredChildRestore() const
{
    const juce::ScopedLock childSnapshotScope (childSnapshotLock);
    return quarantineDeferredRestore && savedChildSnapshot.has_value();
}

void TrackEngine::retryQuarantineDeferredChildRestore()
{
    if (auto expected = std::uint8_t { 0 }; ! childOperation.compare_exchange_strong (expected, 1))
        return;

    // Copied under the lock, so that the load can be started without holding childSnapshotLock.
    std::optional<HostedPluginRuntime::PluginSnapshot> copy;

    {
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);

        if (quarantineDeferredRestore && savedChildSnapshot.has_value())
            copy.emplace (*savedChildSnapshot);
    }

    if (! copy.has_value() || ! isRestorablePluginDescription (copy->description))
    {
        childOperation.store (0);
        return;
    }

    // Removes the old markers first; startChildRestoreLoad then records this attempt under the
    // stage "retry".
    PluginLoadQuarantine::clearDeadMarkersForIdentity (copy->description.fileOrIdentifier);
    startChildRestoreLoad (copy->description, copy->state, "retry");
}

//==============================================================================
bool TrackEngine::isRestorablePluginDescription (const juce::PluginDescription& description)
{
    const auto& identity = description.fileOrIdentifier;

   #if JUCE_MAC
    // "AudioUnit:" is 10 characters long, so the length test demands something after the prefix.
    if (description.pluginFormatName == "AudioUnit")
        return identity.startsWith ("AudioUnit:") && ! identity.containsAnyOf ("\r\n") && identity.length() > 10;
   #endif

    if (description.pluginFormatName != "VST3" || ! juce::File::isAbsolutePath (identity)
        || ! identity.endsWithIgnoreCase (".vst3") || identity.containsChar (0))
        return false;

    const juce::File bundle (identity);
    // The path must already be in JUCE's resolved form: "/plugins/x/../a.vst3" resolves to
    // "/plugins/a.vst3", differs from the saved text and is refused.
    return bundle.getFullPathName() == identity && isVst3PluginFileOnThisPlatform (bundle);
}

//==============================================================================
// Child operations of the hosted runtime

bool TrackEngine::applySnapshotToLoadedChild (const HostedPluginRuntime::PluginSnapshot& snapshot)
{
    // A false result makes restoreStateInPlace give up before it stores any sequencer value.
    return hostedRuntime.applyCurrentSnapshot (snapshot);
}
} // namespace quenova
