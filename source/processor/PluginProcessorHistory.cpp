/*
 * Connects the host's undo and the plug-in's own undo steps to stored images of the state. A
 * revision set by the host passes from handleHostUndoRevisionChange to
 * applyPendingHostUndoRevisionOnMessageThread, which restores the matching image or puts the
 * parameter back. A local step in navigatePluginHistory restores a node's image and publishes the
 * result under a new revision, so the host can undo it too. In both cases currentHostUndoRevision
 * shows whether the restore took effect. Steps that meet unstable hosted children become one
 * deferred request, which the navigation timer retries until it completes, expires or is
 * superseded.
 */
#include "processor/PluginProcessor.h"

/*  Implementation notes

    The host's undo reaches the plug-in through stateRevision: every published change writes a
    new revision inside a change gesture, so the host records it as one parameter change, and the
    history keeps the state under that revision. A revision the host sets later lands in
    pendingHostUndoRevision (any thread) and is applied here, on the message thread. The
    processor's own writes raise hostUndoParameterWriteDepth so their echo is not taken for a
    host undo.

    Undo and redo steps run entirely on the message thread with the state lock held; a step whose
    hosted children are still changing is deferred to localHistoryNavigationTimer, which re-checks
    every recorded value under the state lock before it acts. The state lock is only tried.
*/

namespace quenova
{
namespace
{
    bool isMessageThread()
    {
        const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
        return messageManager != nullptr && messageManager->isThisTheMessageThread();
    }

    // Attribute of the state's root element that carries the revision; stepPluginHistoryLocked
    // overwrites it before restoring.
    constexpr const char* hostRevisionAttribute = "hostUndoRevision";
} // namespace

//==============================================================================
// The stateRevision parameter
void PluginProcessor::beginHostUndoParameterGestureOnMessageThread()
{
    // May refuse without telling the caller, so code that depends on an open gesture checks
    // hostUndoGestureOpen afterwards.
    if (! isMessageThread() || stateRevisionParameter == nullptr || shuttingDown.load() || hostStateRestoreInProgress.load())
        return;

    // The exchange lets nested callers share one gesture: only the call that finds the flag false
    // reaches the host.
    if (! hostUndoGestureOpen.exchange (true))
        stateRevisionParameter->beginChangeGesture();
}

// Unlike the begin call this does not test for shutdown or a restore, so a gesture that is already
// open can still be closed then. Repeated calls do nothing.
void PluginProcessor::endHostUndoParameterGestureOnMessageThread()
{
    if (! isMessageThread() || stateRevisionParameter == nullptr)
        return;

    if (hostUndoGestureOpen.exchange (false))
        stateRevisionParameter->endChangeGesture();
}

// Sets the parameter with the echo guard raised. With notifyHost false the plug-in's value changes
// without the host being told, as when the parameter follows a restored state.
void PluginProcessor::writeStateRevision (int revision, bool notifyHost)
{
    if (stateRevisionParameter == nullptr)
        return;

    hostUndoParameterWriteDepth.fetch_add (1);
    const juce::ScopeGuard lowerDepth { [this] { hostUndoParameterWriteDepth.fetch_sub (1); } };
    const auto normalised = stateRevisionParameter->convertTo0to1 (static_cast<float> (revision));

    if (notifyHost)
        stateRevisionParameter->setValueNotifyingHost (normalised);
    else
        static_cast<juce::AudioProcessorParameter*> (stateRevisionParameter)->setValue (normalised);
}

void PluginProcessor::handleHostUndoRevisionChange (int value)
{
    // Accepts 0 to 65535 only: 65536 has a bit above the mask, and a negative value such as -1 has
    // all the upper bits set.
    if ((value & ~0xFFFF) != 0)
        return;

    // The current revision needs no undo, except during a restore, when the current number may be
    // about to change and the host's value has to be kept.
    if (shuttingDown.load() || hostUndoParameterWriteDepth.load() > 0
        || (value == currentHostUndoRevision.load() && ! hostStateRestoreInProgress.load()))
        return;

    // Only the newest value is kept; one that has not been applied yet is overwritten.
    pendingHostUndoRevision.store (value, std::memory_order_release);
    triggerHostStateUpdate();
}

//==============================================================================
// Host undo
void PluginProcessor::captureInitialHistory()
{
    HistoryImage image;
    captureHistoryState (image);

    try
    {
        juce::MemoryBlock hostSave;
        captureStateInformation (hostSave, nullptr, true);
    }
    catch (const std::bad_alloc&)
    {
    }

    // The captured image is filed under revision 0, which is also the current revision from here
    // on.
    currentHostUndoRevision.store (0);
    history.rebase (0, history.storeCurrentRevision (0, image));
}

// Returns true only when the host's revision was restored. False covers nothing pending, a busy
// lock and a refused revision alike, and the callers then go on to publish waiting edits.
bool PluginProcessor::applyPendingHostUndoRevisionOnMessageThread()
{
    if (shuttingDown.load() || hostStateRestoreInProgress.load() || hostGestureDepth.load() > 0)
        return false;

    auto pending = pendingHostUndoRevision.load();

    if (pending < 0)
        return false;

    // The host's value stays pending while the lock is busy: dropping it would leave the host's
    // parameter on a revision the plug-in never restored. The 30 ms poll retries it.
    std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock())
    {
        keepPollingWhileWorkWaits();
        return false;
    }

    // Takes the value again instead of using the earlier read: if the host set 7 and then 9 in
    // between, 9 is applied and nothing stays pending.
    const auto revision = pendingHostUndoRevision.exchange (-1);

    if (revision < 0 || revision == currentHostUndoRevision.load())
        return false;

    const auto lookup = history.lookUpHostSetRevision (revision);

    if (lookup.verdict == PluginHistory::HostRevisionVerdict::accepted)
    {
        {
            // Tells beginHostStateRestore to keep a newer host revision that arrives meanwhile,
            // and adoptHostUndoRevisionFromState that the restore comes from the host's undo.
            applyingHostUndoRevision.store (true);
            const juce::ScopeGuard clearFlag { [this] { applyingHostUndoRevision.store (false); } };
            restoreStateInformation (lookup.image->state.getData(), static_cast<int> (lookup.image->state.getSize()),
                                     lookup.image.get());
        }

        // The image alone does not prove success; the restore took effect only if the current
        // revision is now the requested one.
        if (currentHostUndoRevision.load() == revision)
            return true;
    }

    // Evicted, unrelated or refused: the state stays and the parameter returns to it.
    writeStateRevision (currentHostUndoRevision.load(), false);
    return false;
}

// Makes the revision found in a restored state the current one and places the history cursor to
// match. Negative or too large revisions and empty images change nothing.
void PluginProcessor::adoptHostUndoRevisionFromState (int revision, const HistoryImage& image)
{
    if (revision < 0 || revision > PluginHistory::maximumRevision || image.isEmpty())
        return;

    const auto navigating = historyNavigationInProgress.load();
    std::optional<std::uint64_t> match;

    // Looked up before adoptRestoredRevision below stores the image, so the match reflects the
    // history as it was. During a local step it is skipped, because stepPluginHistoryLocked moves
    // the cursor itself.
    if (! navigating)
        match = history.findMatchingNode (revision, image);

    currentHostUndoRevision.store (revision);
    history.raiseRevisionCounter (revision);
    writeStateRevision (revision, false);

    if (navigating)
        return;

    const auto stored = history.adoptRestoredRevision (revision, image, applyingHostUndoRevision.load());

    if (stored == nullptr)
        return;

    // Without a matching node, or when the cursor cannot move there, the history is rebased on the
    // restored image.
    if (! match || ! history.moveCursorToNode (*match, revision))
        history.rebase (revision, stored);
}

//==============================================================================
// Local undo and redo
bool PluginProcessor::areHostedStatesStableForHistoryNavigation()
{
    // Flushes the hosted plug-ins of all tracks before checking the first one, so that no check
    // runs while another track still holds unflushed parameter changes. Tracks without a plug-in
    // count as stable.
    const auto runtimes = getTrackRuntimeSnapshot();

    for (const auto& track : runtimes)
        if (track->engine->getHostedRuntime().hasPlugin())
            track->engine->flushHostedParameterChanges();

    for (const auto& track : runtimes)
    {
        const auto& runtime = track->engine->getHostedRuntime();

        if (runtime.hasPlugin() && ! runtime.isOpaqueStateStableForReuse())
            return false;
    }

    return true;
}

// Performs one step in direction -1 or 1, or defers it. True means done or queued; false means
// refused, so a caller cannot take true as proof that the state has changed.
bool PluginProcessor::navigatePluginHistory (int direction)
{
    if ((direction != -1 && direction != 1) || ! isMessageThread() || shuttingDown.load())
        return false;

    // Held for the whole step. The publishing and revision calls below try the same lock again on
    // this thread.
    std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock())
        return false;

    // When the navigation timer is the caller, its request is still set, so deferring returns
    // false and the timer simply tries again.
    if (! areHostedStatesStableForHistoryNavigation())
        return deferPluginHistoryNavigation (direction);

    if (endHostUndoGestureDeferred.exchange (false))
        endHostUndoParameterGestureOnMessageThread();

    // A waiting edit is published first, so that it has its own node before the cursor moves away
    // from it.
    finishSettlingHostStateChangeBeforeNewGestureOnMessageThread();

    // Publishing calls the host, which can set the hosted plug-ins changing again.
    if (! areHostedStatesStableForHistoryNavigation())
        return deferPluginHistoryNavigation (direction);

    if (pendingHostUndoRevision.load() >= 0)
    {
        applyPendingHostUndoRevisionOnMessageThread();

        // Still pending means the host's revision could not be taken up, and a local step must not
        // overtake it.
        if (pendingHostUndoRevision.load() >= 0)
            return false;

        if (! areHostedStatesStableForHistoryNavigation())
            return deferPluginHistoryNavigation (direction);
    }

    if (hostStateRestoreInProgress.load() || hostGestureDepth.load() > 0)
        return false;

    const auto target = history.getNavigationTarget (direction);

    // The exchange comes last, so the flag is raised only for a usable target, and the guard below
    // lowers it on every way out.
    if (! target || ! PluginHistory::isUsable (target->image.get()) || historyNavigationInProgress.exchange (true))
        return false;

    const juce::ScopeGuard endStep { [this] { historyNavigationInProgress.store (false); } };
    return stepPluginHistoryLocked (*target);
}

// Restores the target under a temporary revision and then publishes it. If the restore does not
// take effect, the state from before is restored and the cursor stays put.
bool PluginProcessor::stepPluginHistoryLocked (const PluginHistory::NavigationTarget& target)
{
    const auto previousRevision = currentHostUndoRevision.load();
    const auto& source = *target.image;
    const auto framing = pluginState::readFraming (source.state.getData(), source.state.getSize());
    auto xml = framing ? pluginState::parseXml (source.state.getData(), *framing) : nullptr;

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase ("QUENOVA_SEQUENCER_STATE") || ! xml->hasAttribute (hostRevisionAttribute))
        return false;

    // The target is restored under a revision nobody stores, then published as a new one, so the
    // host's undo of that change returns to the snapshot of the state before the step.
    const auto transient = nextAvailableHostUndoRevision (previousRevision);
    xml->setAttribute (hostRevisionAttribute, transient);
    HistoryImage copy;
    pluginState::writeBlobKeepingChildStateTexts (*xml, copy.state);
    copy.assets = source.assets;

    HistoryImage before;
    captureHistoryState (before);

    if (! before.isEmpty())
    {
        // Refreshes the image under the old revision and ties it to the node being left. If that
        // revision is 5, a later host undo to 5 finds the state exactly as it was before this
        // step.
        history.storeCurrentRevision (previousRevision, before);
        history.associateRevisionWithNode (previousRevision, target.fromNodeId);
    }

    // Opened before the restore, because a gesture cannot begin while one is in progress. If it
    // was refused, the step stops with the state untouched.
    beginHostUndoParameterGestureOnMessageThread();

    if (! hostUndoGestureOpen.load())
        return false;

    const juce::ScopeGuard endGesture { [this] { endHostUndoParameterGestureOnMessageThread(); } };
    restoreStateInformation (copy.state.getData(), static_cast<int> (copy.state.getSize()), &copy);

    // Equality shows that the restored state was adopted; a failed restore leaves another number
    // here.
    if (currentHostUndoRevision.load() == transient)
    {
        // The restore saw the open gesture and asked for it to be closed later. The guard closes
        // it on return, and a request left behind could end a gesture that begins afterwards.
        endHostUndoGestureDeferred.store (false);

        if (! history.moveCursorToNode (target.targetNodeId, -1))
            return false;

        publishLocalHistoryNavigationOnMessageThread (target.targetNodeId, previousRevision);
        return true;
    }

    if (! before.isEmpty())
        restoreStateInformation (before.state.getData(), static_cast<int> (before.state.getSize()), &before);

    endHostUndoGestureDeferred.store (false);
    return false;
}

// Gives the state reached by a local step a fresh revision. The revision is linked to the existing
// node instead of adding one, so the nodes ahead of the cursor remain available. The excluded
// number is the one that identifies the state before the step.
void PluginProcessor::publishLocalHistoryNavigationOnMessageThread (std::uint64_t nodeId, int excluded)
{
    if (! isMessageThread() || nodeId == 0 || stateRevisionParameter == nullptr || shuttingDown.load()
        || hostStateRestoreInProgress.load())
        return;

    beginHostUndoParameterGestureOnMessageThread();

    // The gesture is normally open already from stepPluginHistoryLocked; without one the host
    // would not record the write as a single change.
    if (! hostUndoGestureOpen.load())
        return;

    const auto revision = nextAvailableHostUndoRevision (excluded);
    currentHostUndoRevision.store (revision);
    hostUndoParameterWriteDepth.fetch_add (1);
    const juce::ScopeGuard lowerDepth { [this] { hostUndoParameterWriteDepth.fetch_sub (1); } };
    writeStateRevision (revision, true);

    HistoryImage image;
    captureHistoryState (image);

    if (history.publishRevision (revision, image) != nullptr)
        history.associateRevisionWithNode (revision, nodeId);

    updateHostDisplay (juce::AudioProcessor::ChangeDetails {}.withNonParameterStateChanged (true));
    // Closes the gesture the caller opened, and the caller's own guard then finds nothing left to
    // end.
    endHostUndoParameterGestureOnMessageThread();
}

//==============================================================================
// Deferred steps
bool PluginProcessor::deferPluginHistoryNavigation (int direction)
{
    // Stores the step along with the history position and restore generation it was requested for,
    // so that a later tick can tell whether it still means the same thing.
    const auto position = history.getPosition();

    {
        const std::scoped_lock scope (deferredNavigationMutex);

        // One request waits at a time; a second is refused and the first keeps its deadline.
        if (deferredNavigation.direction != 0)
            return false;

        deferredNavigation = { direction, position.generation, position.cursorNodeId, hostStateRestoreGeneration.load(),
                               navigationClockMilliseconds() + deferredNavigationTimeoutMilliseconds };
    }

    // Reported after the mutex is released, because reportHistoryNavigation locks it again.
    reportHistoryNavigation (HistoryNavigationOutcome::deferred, direction, HistoryNavigationDropReason::none);
    localHistoryNavigationTimer.start();
    return true;
}

void PluginProcessor::cancelDeferredPluginHistoryNavigation()
{
    cancelDeferredPluginHistoryNavigation (HistoryNavigationDropReason::superseded);
}

// Removes the request and reports its end. The reason none stands for a completed step, any other
// for a dropped one. The navigation timer is not stopped here; its next tick finds direction 0 and
// stops itself.
void PluginProcessor::cancelDeferredPluginHistoryNavigation (HistoryNavigationDropReason reason)
{
    int direction = 0;

    {
        const std::scoped_lock scope (deferredNavigationMutex);
        // Reading and clearing under one lock means that of two competing calls only one sees the
        // direction and reports.
        direction = std::exchange (deferredNavigation, {}).direction;
    }

    if (direction != 0)
        reportHistoryNavigation (reason == HistoryNavigationDropReason::none ? HistoryNavigationOutcome::completed
                                                                            : HistoryNavigationOutcome::dropped,
                                 direction, reason);
}

void PluginProcessor::reportHistoryNavigation (HistoryNavigationOutcome outcome, int direction, HistoryNavigationDropReason reason)
{
    const std::scoped_lock scope (deferredNavigationMutex);
    // The growing sequence lets a reader tell a new report from an earlier one with the same
    // contents.
    navigationReport = { navigationReport.sequence + 1, outcome, direction, reason };
}

PluginProcessor::HistoryNavigationReport PluginProcessor::getHistoryNavigationReport() const
{
    const std::scoped_lock scope (deferredNavigationMutex);
    return navigationReport;
}

// Has a side effect: a request that has expired or been overtaken is cancelled and reported before
// false is returned.
bool PluginProcessor::isDeferredNavigationStillValid (const DeferredHistoryNavigation& request)
{
    const auto position = history.getPosition();

    // Subtracting before comparing survives a wrap of the millisecond counter: with a deadline of
    // 20 and a clock at 4294967290 the signed difference is -26, so the request is still in time.
    if (static_cast<std::int32_t> (navigationClockMilliseconds() - request.deadlineMs) >= 0)
    {
        cancelDeferredPluginHistoryNavigation (HistoryNavigationDropReason::timedOut);
        return false;
    }

    // A moved cursor, a new history generation, a restore or a waiting host revision would each
    // make the step start from a different state than the one the user saw.
    if (pendingHostUndoRevision.load() >= 0 || position.generation != request.historyGeneration
        || position.cursorNodeId != request.cursorNodeId || hostStateRestoreGeneration.load() != request.restoreGeneration)
    {
        cancelDeferredPluginHistoryNavigation (HistoryNavigationDropReason::superseded);
        return false;
    }

    return true;
}

// Retries the deferred step on each tick. The tests run once without the state lock, to leave
// early, and the validity test again with it, since another thread may have restored a state in
// between.
void PluginProcessor::onLocalHistoryNavigationTick()
{
    if (shuttingDown.load())
    {
        cancelDeferredPluginHistoryNavigation();
        localHistoryNavigationTimer.stopWaiting();
        return;
    }

    DeferredHistoryNavigation request;

    {
        const std::scoped_lock scope (deferredNavigationMutex);
        request = deferredNavigation;
    }

    if (request.direction == 0)
    {
        localHistoryNavigationTimer.stopWaiting();
        return;
    }

    if (! isDeferredNavigationStillValid (request) || ! areHostedStatesStableForHistoryNavigation())
        return;

    std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock() || ! isDeferredNavigationStillValid (request))
        return;

    {
        const std::scoped_lock scope (deferredNavigationMutex);

        // The request may have been cancelled or replaced since it was copied, so the step runs
        // only if the stored one is still identical.
        if (! (deferredNavigation == request))
            return;
    }

    // The request stays set during the step. On failure it is left in place and later ticks try
    // again until it expires or is superseded.
    if (navigatePluginHistory (request.direction))
    {
        cancelDeferredPluginHistoryNavigation (HistoryNavigationDropReason::none);
        localHistoryNavigationTimer.stopWaiting();
    }
}
} // namespace quenova
