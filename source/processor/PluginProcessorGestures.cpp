/*
 * Turns edits of the plug-in's state into numbered revisions that the host can undo. Begin and end
 * calls count nesting in hostGestureDepth, edits set hostStateChanged, and the outermost end may
 * publish at once or leave hostNotifyPending or hostSettlePending for later. handleAsyncUpdate and
 * timerCallback try a revision set by the host first, then publish through
 * notifyHostStateChangedOnMessageThread. A restore discards waiting edits when it starts and
 * examines changes of the hosted children when it ends. Drags of automatable parameters take a
 * separate path, which compares an image from before with one from after and adds nodes to the
 * history without a host revision.
 */
#include "processor/PluginProcessor.h"

/*  Implementation notes

    hostGestureLock is a spin lock held only while the gesture flags are read or changed
    together; nothing calls out (host, history, state) while it is held. The flags may be changed
    on any thread: track callbacks and editing calls arrive from hosted children and host threads.

    Publishing (a new revision, its snapshot and history node, the host's notification) happens
    only on the message thread, from the gesture's end, the asynchronous update or the timer. The
    processor's one timer serves both the 300 ms settle delay and the 30 ms poll of queued sample
    work: whichever start came last sets its period, and each tick does both jobs.

    The state lock is only ever tried here. When publication meets it busy, it retries from the
    30 ms poll rather than reposting the asynchronous update, which would spin the message loop
    for as long as a long restore on another thread holds the lock.
*/

namespace quenova
{
namespace
{
    bool isGestureMessageThread()
    {
        const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
        return messageManager != nullptr && messageManager->isThisTheMessageThread();
    }

    using GestureScope = juce::SpinLock::ScopedLockType;
} // namespace

// Callable from any thread: the update is only posted here, and handleAsyncUpdate does the work
// later. Without a message manager there is no loop to deliver it, so the call does nothing.
void PluginProcessor::triggerHostStateUpdate()
{
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        triggerAsyncUpdate();
}

// Rearms the 30 ms poll once a tick or an update has stopped the timer, provided sample work or a
// host revision still waits. A running timer is left alone, since starting it again would replace
// a 300 ms settle delay with the shorter period.
void PluginProcessor::keepPollingWhileWorkWaits()
{
    if (shuttingDown.load())
        return;

    if ((hasQueuedSampleWork() || pendingHostUndoRevision.load() >= 0) && ! isTimerRunning())
        startTimer (queuePollMilliseconds);
}

//==============================================================================
// Gestures
void PluginProcessor::beginHostStateChangeGesture()
{
    if (shuttingDown.load())
        return;

    // A new edit supersedes an undo step that still waits for the hosted children, and an earlier
    // edit that is still settling is published now so that the two do not share one revision.
    cancelDeferredPluginHistoryNavigation();
    finishSettlingHostStateChangeBeforeNewGestureOnMessageThread();

    {
        const GestureScope scope (hostGestureLock);

        // fetch_add returns the old depth, so only the outermost begin gets past this line. The
        // shutdown test comes first in the condition, which keeps the depth untouched once
        // shutdown has started.
        if (shuttingDown.load() || hostGestureDepth.fetch_add (1) > 0)
            return;
    }

    if (! hostStateRestoreInProgress.load())
        beginHostUndoParameterGestureOnMessageThread();
}

void PluginProcessor::markHostStateChanged()
{
    {
        const GestureScope scope (hostGestureLock);

        if (shuttingDown.load())
            return;

        // Inside a gesture only this flag is set, and the outermost end decides how to publish.
        // Outside one, hostNotifyPending asks for publication at the next update.
        hostStateChanged.store (true);

        if (hostGestureDepth.load() == 0)
            hostNotifyPending.store (true);
    }

    // During a restore the flags are kept but no update is posted; endHostStateRestore looks at
    // them and posts one.
    if (! hostStateRestoreInProgress.load())
        triggerHostStateUpdate();
}

// Closes one nesting level. With settle true the change waits for the 300 ms delay instead of
// being published at once. The decision is taken under the spin lock and carried out after its
// release, because publishing calls the host.
void PluginProcessor::endHostStateChangeGesture (bool settle)
{
    enum class Then { nothing, endRevisionGesture, publishNow, update };
    auto then = Then::nothing;

    {
        const GestureScope scope (hostGestureLock);

        if (shuttingDown.load())
            return;

        // An end without a matching begin leaves the depth at 0, so a later gesture still starts
        // from the right count.
        if (hostGestureDepth.load() <= 0)
        {
            hostGestureDepth.store (0);
            return;
        }

        // fetch_sub returns the old depth: going from 2 to 1 yields 2 and returns here, while
        // going from 1 to 0 yields 1 and continues.
        if (hostGestureDepth.fetch_sub (1) != 1)
            return;

        if (pendingHostUndoRevision.load() >= 0)
        {
            then = Then::update;   // the asynchronous update applies the host's revision first
        }
        else if (settle)
        {
            hostSettlePending.store (true);
            then = Then::update;
        }
        else if (! hostStateChanged.load())
        {
            // Nothing was edited, so the parameter gesture opened by the begin call is closed
            // without spending a revision.
            then = Then::endRevisionGesture;
        }
        else if (isGestureMessageThread() && ! hostStateRestoreInProgress.load())
        {
            // Both requests are covered by the publication that follows, so a later update must
            // not act on them again.
            hostNotifyPending.store (false);
            hostSettlePending.store (false);
            then = Then::publishNow;
        }
        else
        {
            hostNotifyPending.store (true);
            then = Then::update;
        }
    }

    switch (then)
    {
        case Then::endRevisionGesture: endHostUndoParameterGestureOnMessageThread(); break;
        case Then::publishNow:         notifyHostStateChangedOnMessageThread(); break;
        case Then::update:
            if (! hostStateRestoreInProgress.load())
                triggerHostStateUpdate();
            break;
        case Then::nothing:            break;
    }
}

//==============================================================================
// Publishing
void PluginProcessor::notifyHostStateChangedOnMessageThread()
{
    // Publishes the pending change as one revision: parameter write, snapshot, history node and
    // host notification, all inside one parameter change gesture. navigatePluginHistory reaches
    // this with stateLock already held on the same thread, so the lock has to admit its owner
    // again.
    if (! isGestureMessageThread())
        return;

    std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock())
    {
        // hostStateChanged has not been cleared yet, so the next tick still finds the change.
        if (! isTimerRunning())
            startTimer (queuePollMilliseconds);

        return;
    }

    {
        const GestureScope scope (hostGestureLock);

        // The exchange claims the change, so a second call finds nothing left to publish. It has
        // to stay last in the condition: placed earlier, it would clear the flag even when a
        // restore or an open gesture prevents publication, and the edit would be lost.
        if (shuttingDown.load() || hostStateRestoreInProgress.load() || hostGestureDepth.load() > 0
            || ! hostStateChanged.exchange (false))
            return;
    }

    if (stateRevisionParameter != nullptr)
    {
        // Has no effect when beginHostStateChangeGesture already opened the parameter gesture;
        // otherwise it opens one here so that the write below is enclosed.
        beginHostUndoParameterGestureOnMessageThread();
        const auto revision = nextAvailableHostUndoRevision (-1);
        currentHostUndoRevision.store (revision);
        // writeStateRevision raises the same counter for the write alone. This outer count lasts
        // until the snapshot is stored, so an echo that the host delivers later in this block is
        // ignored too.
        hostUndoParameterWriteDepth.fetch_add (1);
        const juce::ScopeGuard lowerDepth { [this] { hostUndoParameterWriteDepth.fetch_sub (1); } };
        writeStateRevision (revision, true);

        try
        {
            HistoryImage image;
            captureHistoryState (image);

            // A node is added only when the snapshot was stored, so history never gains a step
            // from here without a state behind it.
            if (const auto stored = history.publishRevision (revision, image))
                history.addNodeAfterCursor (stored, revision);
        }
        catch (const std::bad_alloc&)
        {
            // The host still learns of the change; this step has no snapshot to return to.
        }
    }

    // Sent before the gesture closes, and also when there is no revision parameter, in which case
    // this is the host's only news of the change.
    updateHostDisplay (juce::AudioProcessor::ChangeDetails {}.withNonParameterStateChanged (true));
    endHostUndoParameterGestureOnMessageThread();
}

// Publishes an edit still waiting for its settle delay, then closes its parameter gesture. If an
// edit ends and another begins 100 ms later, the first gets its revision now instead of merging
// with the second when the 300 ms run out.
void PluginProcessor::finishSettlingHostStateChangeBeforeNewGestureOnMessageThread()
{
    if (! isGestureMessageThread())
        return;

    {
        const GestureScope scope (hostGestureLock);

        if (shuttingDown.load() || hostStateRestoreInProgress.load() || hostGestureDepth.load() > 0 || ! hostUndoGestureOpen.load())
            return;

        // The gesture is open but no change, settle request or timer is outstanding, so there is
        // nothing to finish.
        if (! hostStateChanged.load() && ! hostSettlePending.load() && ! isTimerRunning())
            return;

        hostNotifyPending.store (false);
        hostSettlePending.store (false);
    }

    // Must precede publication, which may start the timer again when the state lock is busy;
    // stopping it afterwards would cancel that retry.
    stopTimer();
    notifyHostStateChangedOnMessageThread();

    // Checked again without the spin lock, because publication calls the host, which may have
    // begun a gesture or a restore in the meantime.
    if (hostGestureDepth.load() == 0 && ! hostStateRestoreInProgress.load())
        endHostUndoParameterGestureOnMessageThread();

    // The stop above may also have ended the poll for queued sample work.
    keepPollingWhileWorkWaits();
}

//==============================================================================
// The service entry points
void PluginProcessor::handleAsyncUpdate()
{
    if (shuttingDown.load())
        return;

    try
    {
        serviceSampleFolderScans();
        serviceSampleLoads();

        // A restore may run off the message thread, where the parameter gesture cannot be closed,
        // so beginHostStateRestore leaves that to this point.
        if (endHostUndoGestureDeferred.exchange (false))
            endHostUndoParameterGestureOnMessageThread();

        // When a host revision was restored, the edit flags are not examined in this pass.
        if (! applyPendingHostUndoRevisionOnMessageThread())
        {
            enum class Then { nothing, publish, settle };
            auto then = Then::nothing;

            {
                const GestureScope scope (hostGestureLock);

                if (! shuttingDown.load() && ! hostStateRestoreInProgress.load() && hostGestureDepth.load() == 0)
                {
                    if (hostNotifyPending.exchange (false))
                    {
                        // An immediate request outranks a settle request, and the one publication
                        // serves both.
                        hostSettlePending.store (false);
                        then = Then::publish;
                    }
                    else if (hostSettlePending.exchange (false))
                    {
                        then = Then::settle;
                    }
                    else if (hostStateChanged.load())
                    {
                        // Catches a change that carries neither request, such as a gesture that
                        // ended while a host revision was pending.
                        then = Then::publish;
                    }
                }
            }

            if (then == Then::publish)
            {
                stopTimer();
                notifyHostStateChangedOnMessageThread();
            }
            else if (then == Then::settle)
            {
                // Starting a running timer restarts its countdown, so a series of settling edits
                // is published 300 ms after the last one.
                startTimer (settleDelayMilliseconds);
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        // Nothing was published; the flags stay for the next update.
    }

    keepPollingWhileWorkWaits();
}

void PluginProcessor::timerCallback()
{
    // Makes each tick a one-shot. The timer runs on only if publication finds the state lock busy
    // or keepPollingWhileWorkWaits sees work.
    stopTimer();

    if (shuttingDown.load())
        return;

    try
    {
        serviceSampleFolderScans();
        serviceSampleLoads();

        // A host-set revision that met a busy state lock is retried here.
        const auto restored = pendingHostUndoRevision.load() >= 0 && applyPendingHostUndoRevisionOnMessageThread();

        if (! restored)
        {
            bool publish = false;

            {
                const GestureScope scope (hostGestureLock);
                publish = ! shuttingDown.load() && ! hostStateRestoreInProgress.load() && hostGestureDepth.load() == 0;

                if (publish)
                    hostSettlePending.store (false);
            }

            if (publish)
            {
                notifyHostStateChangedOnMessageThread();

                // If the state lock was busy, hostStateChanged is still set and the parameter
                // gesture stays open for the retry.
                if (! hostStateChanged.load() && hostGestureDepth.load() == 0 && ! hostStateRestoreInProgress.load())
                    endHostUndoParameterGestureOnMessageThread();
            }
        }
    }
    catch (const std::bad_alloc&)
    {
    }

    keepPollingWhileWorkWaits();
}

//==============================================================================
// Restores
void PluginProcessor::beginHostStateRestore()
{
    outputBusController.setSuspended (true);

    // When the restore is itself an undo step, a deferred request stays in place so that
    // onLocalHistoryNavigationTick can still report it as completed.
    if (! historyNavigationInProgress.load())
        cancelDeferredPluginHistoryNavigation();

    // Invalidates knob drags and deferred steps that recorded the earlier generation, since their
    // images or positions belong to the replaced state.
    hostStateRestoreGeneration.fetch_add (1);

    const GestureScope scope (hostGestureLock);
    hostStateRestoreInProgress.store (true);
    // Edits made before the restore are dropped with the state they belonged to. Marks that arrive
    // from here on set the flags anew and are handled by endHostStateRestore.
    hostStateChanged.store (false);
    hostNotifyPending.store (false);
    hostSettlePending.store (false);

    // An unrelated restore overrides an undo the host asked for earlier. During a step or a host
    // undo the value is kept, because it may be a newer request than the one being served.
    if (! historyNavigationInProgress.load() && ! applyingHostUndoRevision.load())
        pendingHostUndoRevision.store (-1);

    if (hostUndoGestureOpen.load())
        endHostUndoGestureDeferred.store (true);
}

void PluginProcessor::endHostStateRestore()
{
    // Updates and ticks requested before this point are replaced by the single update posted at
    // the end.
    stopTimer();
    cancelPendingUpdate();
    const auto runtimes = getTrackRuntimeSnapshot();

    {
        const GestureScope scope (hostGestureLock);
        hostStateRestoreInProgress.store (false);

        for (const auto& track : runtimes)
        {
            // Both fields are reset even for tracks whose callbacks are disabled, so no leftover
            // carries into the next restore.
            const auto revision = track->deferredChildStateRevision.exchange (0);
            const auto notifyNow = track->deferredChildStateNotifyNow.exchange (false);

            // Only changes after the restore's cutoff count as edits: with a cutoff of 12,
            // revision 12 is ignored and 13 marks the state as changed.
            if (track->hostStateCallbacksEnabled.load() && revision != 0
                && revision > track->engine->getLastSuccessfulOpaqueRestoreCutoff())
            {
                hostStateChanged.store (true);

                if (! notifyNow)
                    hostSettlePending.store (true);
                else if (hostGestureDepth.load() == 0)
                    hostNotifyPending.store (true);
            }
        }

        // Gives a change without a request an immediate one. With a gesture open, its end takes
        // care of that.
        if (hostStateChanged.load() && hostGestureDepth.load() == 0 && ! hostNotifyPending.load() && ! hostSettlePending.load())
            hostNotifyPending.store (true);
    }

    triggerHostStateUpdate();
    outputBusController.setSuspended (false);
}

//==============================================================================
// Knob drags of automatable parameters
PluginProcessor::AutomatableHistoryGesture& PluginProcessor::getMacroHistoryGesture (int index) noexcept
{
    // Out-of-range indices map to the nearest record: 9 becomes 7 and -2 becomes 0.
    return macroHistoryGestures[static_cast<std::size_t> (std::clamp (index, 0, 7))];
}

// Captures the state before a drag. If the state lock is busy the depth is not raised, and without
// an outer drag the later change and end calls then record nothing. The state lock is taken before
// automatableGestureMutex, an order the other methods must keep.
void PluginProcessor::beginAutomatableHistoryGesture (AutomatableHistoryGesture& record)
{
    finishSettlingHostStateChangeBeforeNewGestureOnMessageThread();
    std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock())
        return;

    const std::scoped_lock gestureScope (automatableGestureMutex);

    if (record.depth++ > 0)
        return;

    record.changed = false;
    record.before = {};
    record.startRestoreGeneration = hostStateRestoreGeneration.load();

    // During a restore the image stays empty, which makes commitAutomatableHistoryChange discard
    // the drag.
    if (! hostStateRestoreInProgress.load())
        captureHistoryState (record.before);
}

void PluginProcessor::noteAutomatableHistoryGestureChange (AutomatableHistoryGesture& record)
{
    const std::scoped_lock gestureScope (automatableGestureMutex);

    if (record.depth > 0)
        record.changed = true;
}

// Moves the record out under the mutex and commits after releasing it, because the commit takes
// the state lock and must not do so while holding the mutex.
void PluginProcessor::endAutomatableHistoryGesture (AutomatableHistoryGesture& record)
{
    HistoryImage before;
    bool changed = false;
    std::uint64_t generation = 0;

    {
        const std::scoped_lock gestureScope (automatableGestureMutex);

        if (record.depth > 1)
        {
            --record.depth;
            return;
        }

        if (record.depth == 1)
        {
            before = std::move (record.before);
            changed = record.changed;
            generation = record.startRestoreGeneration;
        }

        // Also clears a record whose depth was already 0, so an unmatched end leaves nothing
        // behind.
        record = {};
    }

    if (changed)
        commitAutomatableHistoryChange (before, generation);
}

void PluginProcessor::commitAutomatableHistoryChange (const HistoryImage& before, std::uint64_t startRestoreGeneration)
{
    std::unique_lock stateScope (stateLock, std::try_to_lock);

    // A changed generation means a restore replaced the state during the drag, so the image from
    // before no longer describes where the edit began.
    if (! stateScope.owns_lock() || before.isEmpty() || shuttingDown.load() || hostStateRestoreInProgress.load()
        || hostStateRestoreGeneration.load() != startRestoreGeneration)
        return;

    auto after = std::make_shared<HistoryImage>();
    captureHistoryState (*after);

    // A drag that ends where it started adds no node.
    if (! PluginHistory::isUsable (after.get())
        || PluginHistory::historySnapshotsMatch (before, after->state.getData(), static_cast<int> (after->state.getSize())))
        return;

    const auto cursorImage = history.getCursorImage();

    // Covers a state that changed without a node of its own. If the cursor holds A and the drag
    // goes from B to C, both B and C are added; if the cursor already holds B, only C is.
    if (cursorImage == nullptr || ! PluginHistory::isUsable (&before)
        || ! PluginHistory::historySnapshotsMatch (*cursorImage, before.state.getData(), static_cast<int> (before.state.getSize())))
        history.addNodeAfterCursor (std::make_shared<const HistoryImage> (before), -1);

    history.addNodeAfterCursor (std::move (after), -1);
}

// Wraps a single parameter change in the same before-and-after comparison as a drag. A busy state
// lock, a restore or shutdown makes it return with the parameter unchanged.
void PluginProcessor::setAutomatableValueWithHistory (juce::AudioProcessorParameter& parameter, float normalisedValue)
{
    finishSettlingHostStateChangeBeforeNewGestureOnMessageThread();
    HistoryImage before;
    std::uint64_t generation = 0;

    {
        std::unique_lock stateScope (stateLock, std::try_to_lock);

        if (! stateScope.owns_lock() || hostStateRestoreInProgress.load() || shuttingDown.load())
            return;

        generation = hostStateRestoreGeneration.load();
        captureHistoryState (before);
    }

    // Called with this function's state lock released, since the host and listeners run inside
    // this call.
    parameter.setValueNotifyingHost (normalisedValue);
    commitAutomatableHistoryChange (before, generation);
}
} // namespace quenova
