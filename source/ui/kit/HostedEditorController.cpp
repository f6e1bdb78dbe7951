/*
 * Opens and closes a track's hosted plugin editor, keeping its window out of sight until the
 * plugin has stopped changing. open() binds the session to the track, begins an engine mount and
 * puts the editor in a hidden window. The owner then calls serviceMount() repeatedly; it waits for
 * steady polls, primes the window, waits again and reveals it. dismount() removes the editor and
 * cancels the mount. State between calls lies in the caller's Session, where revealPending marks
 * unfinished work and mountId the mount still to be finished or cancelled.
 */
#include "ui/kit/HostedEditorController.h"

#include "ui/kit/UiClock.h"

/*  Implementation notes

    - Every operation may be repeated: a refusal of the engine (a child operation or a mount
      cancellation still running) leaves the session pending with a retry requested 20 ms
      later, and the owner's next service pass calls again.
    - The track at an index is compared under the processor's track-list mutex (through
      getTrackRuntimeIfLayoutMatches) and only then is the engine called, with no lock held.
    - A window is destroyed only here or by its owner: the close button and Escape only call
      the owner's handlers, which call back into dismount().
*/

namespace quenova
{
HostedEditorController::HostedEditorController (PluginProcessor& processorToUse)
    : processor (processorToUse)
{
}

HostedEditorController::~HostedEditorController()
{
    onWindowEscape = nullptr;
    onWindowClose = nullptr;
    runParkedCommand = nullptr;
    requestService = nullptr;
    currentTopologyGeneration = nullptr;
    canOpenEditors = nullptr;
}

//==============================================================================
bool HostedEditorController::open (int trackIndex, Session& session)
{
    if (! canOpenEditors || ! canOpenEditors())
        return false;

    // The session may still hold the track that used to sit at this index. It has to be released
    // first, because bindSessionToTrack() never replaces a target that has an engine.
    if (hasEngine (session) && ! isCurrentTarget (trackIndex, session) && ! dismount (trackIndex, session, true))
        return false;

    if (! bindSessionToTrack (trackIndex, session))
        return false;

    auto loadGeneration = loadGenerationOf (session);

    // A successful dismount() also drops the target, which is why the track is bound again before
    // going on.
    if (session.window != nullptr && session.windowLoadGeneration != loadGeneration)
    {
        // The instrument changed since the window was made: its editor belongs to the old one.
        if (! dismount (trackIndex, session, true) || ! bindSessionToTrack (trackIndex, session))
            return false;

        loadGeneration = loadGenerationOf (session);
    }

    const auto topology = topologyGeneration();

    if (session.window != nullptr && session.window->getContentComponent() != nullptr)
    {
        // This window is already on its way to being shown; a second mount would overwrite the
        // mountId that still has to be finished or cancelled.
        if (session.revealPending)
        {
            if (requestService)
                requestService();

            return true;
        }

        if (session.window->isVisible())
        {
            session.window->toFront (true);
            return true;
        }

        auto& engine = *session.target->engine;
        const auto mountId = engine.beginHostedEditorMount (false);

        if (mountId == 0)
            return false;

        const auto poll = engine.pollHostedEditorMount (mountId);

        if (poll.open)
        {
            session.window->hideEditor();
            recordReveal (session, loadGeneration, mountId, poll);
            return true;
        }

        recordMountStart (session, loadGeneration, topology, mountId);
        dismount (trackIndex, session, true);
        return false;
    }

    if (! hasEngine (session))
        return false;

    auto& engine = *session.target->engine;
    const auto mountId = engine.beginHostedEditorMount (false);

    if (mountId == 0)
        return false;

    auto editor = engine.createHostedEditor (mountId);

    if (editor == nullptr)
    {
        // The id is stored before cancelling so that, if the engine refuses, the retry made by
        // serviceMount() still knows which mount to cancel.
        recordMountStart (session, loadGeneration, topology, mountId);

        if (engine.cancelHostedEditorMount (mountId))
            resetSession (session);
        else
            scheduleRetry (session);

        return false;
    }

    if (session.window == nullptr)
        session.window = createWindow (trackIndex);

    session.windowLoadGeneration = loadGeneration;
    // Hidden before it receives the editor, so the editor stays out of sight while the plugin
    // settles. The window owns the editor from here on.
    session.window->hideEditor();
    session.window->setContentOwned (editor.release(), true);
    session.window->centreWithSize (juce::jmax (session.window->getWidth(), HostedEditorWindow::minimumWidth),
                                    juce::jmax (session.window->getHeight(), HostedEditorWindow::minimumHeight));

    const auto poll = engine.pollHostedEditorMount (mountId);

    if (poll.open && session.window->getContentComponent() != nullptr)
    {
        recordReveal (session, loadGeneration, mountId, poll);
        // recordReveal() calls the owner's requestService, which can run any owner code, so the
        // window is looked at again.
        return session.window != nullptr && session.window->getContentComponent() != nullptr;
    }

    recordMountStart (session, loadGeneration, topology, mountId);
    dismount (trackIndex, session, true);
    return false;
}

// Returns true once the session is released, and false when the engine refused and the call must
// be repeated. With destroyWindow false the emptied window stays for open() to fill again.
bool HostedEditorController::dismount (int trackIndex, Session& session, bool destroyWindow)
{
    juce::ignoreUnused (trackIndex);
    const auto loadGeneration = loadGenerationOf (session);

    if (session.window != nullptr)
    {
        const auto showsLiveEditor = session.window->getContentComponent() != nullptr && ! session.revealPending
                                     && session.mountId == 0 && hasEngine (session)
                                     && session.windowLoadGeneration == loadGeneration;

        if (showsLiveEditor)
        {
            // The closing editor may still push values: observe and undo them as at opening.
            const auto mountId = session.target->engine->beginHostedEditorMount (true);

            if (mountId == 0)
                return false;

            // Recorded before the editor is removed: a repeated call then finds this mount to
            // cancel and does not begin another.
            recordMountStart (session, loadGeneration, topologyGeneration(), mountId);
        }

        session.window->hideEditor();
        session.window->clearContentComponent();
    }

    if (destroyWindow)
        session.window.reset();

    // The cancellation comes after the editor is gone, so values pushed while it closes still fall
    // inside the mount. On refusal mountId is kept for the next try.
    if (session.mountId != 0 && hasEngine (session) && ! session.target->engine->cancelHostedEditorMount (session.mountId))
    {
        scheduleRetry (session);
        return false;
    }

    resetSession (session);
    return true;
}

void HostedEditorController::cancelReveal (int trackIndex, Session& session)
{
    juce::ignoreUnused (trackIndex);

    if (session.mountId != 0 && hasEngine (session) && ! session.target->engine->cancelHostedEditorMount (session.mountId))
        scheduleRetry (session);
    else
        resetSession (session);
}

//==============================================================================
void HostedEditorController::serviceMount (int trackIndex, Session& session)
{
    if (! session.revealPending)
        return;

    const auto now = uiClockNowMilliseconds();

    // An existing empty window is kept on a retry, because the first dismount() would have
    // destroyed it had it been asked to.
    if (session.window == nullptr || session.window->getContentComponent() == nullptr)
    {
        // A close or a cancellation the engine has not finished yet.
        if (now >= session.nextPollAt)
            dismount (trackIndex, session, session.window == nullptr);

        return;
    }

    if (! isMountStillValid (trackIndex, session))
    {
        dismount (trackIndex, session, true);
        return;
    }

    // Zero means the clock has not started. Neither priming nor a changed poll restarts it, so one
    // limit covers the whole opening.
    if (session.mountDeadline == 0.0)
        session.mountDeadline = now + mountDeadlineMilliseconds;

    if (now < session.nextPollAt)
        return;

    if (session.mountId == 0)
    {
        serviceWindowWithoutMount (session, now);
        return;
    }

    auto& engine = *session.target->engine;
    const auto poll = engine.pollHostedEditorMount (session.mountId);

    if (! poll.open || now > session.mountDeadline)
    {
        dismount (trackIndex, session, true);
        return;
    }

    if (! poll.settled)
        return;

    // Any difference restarts the wait. Suppose count 3 and revision 7 were recorded at 0 ms. A
    // pass at 20 ms that reads 3 and 7 lowers stablePolls from 1 to 0, and the next pass that
    // reads them goes on to the second poll below. A pass that reads 4 and 7 stores that pair and
    // puts the next poll off by 20 ms.
    if (poll.changeCount != session.mountChangeCount || poll.authoringRevision != session.mountRevision)
    {
        session.mountChangeCount = poll.changeCount;
        session.mountRevision = poll.authoringRevision;
        session.nextPollAt = now + pollIntervalMilliseconds;
        session.stablePolls = 1;
        return;
    }

    if (session.stablePolls >= 1)
    {
        --session.stablePolls;
        return;
    }

    // A second poll just before acting catches a change that arrived since the first, and its
    // values are the ones the engine is later asked to finish with.
    const auto again = engine.pollHostedEditorMount (session.mountId);

    if (! again.open)
    {
        dismount (trackIndex, session, true);
        return;
    }

    if (! again.settled || again.changeCount != session.mountChangeCount || again.authoringRevision != session.mountRevision)
    {
        session.mountChangeCount = again.changeCount;
        session.mountRevision = again.authoringRevision;
        session.nextPollAt = now + pollIntervalMilliseconds;
        session.stablePolls = 1;
        return;
    }

    primeOrReveal (trackIndex, session, again);
}

// Runs when a reveal is pending but mountId is 0. serviceMount() has already checked the window,
// target and engine, so they are used here without null checks.
void HostedEditorController::serviceWindowWithoutMount (Session& session, double now)
{
    // No mount to poll: the window waits for the instrument itself to settle, and is shown after
    // the deadline in any case rather than never.
    const auto endAndReveal = [&session]
    {
        session.revealPending = false;
        session.primed = false;
        session.nextPollAt = 0.0;
        session.mountDeadline = 0.0;
        session.mountRevision = unknownPollValue;
        session.stablePolls = 0;
        session.window->revealEditor();
    };

    if (now > session.mountDeadline)
    {
        endAndReveal();
        return;
    }

    const auto& runtime = session.target->engine->getHostedRuntime();

    if (! runtime.isAuthoringProcessorSettled())
        return;

    const auto revision = runtime.authoringRevision.load (std::memory_order_acquire);

    if (revision != session.mountRevision)
    {
        session.mountRevision = revision;
        session.nextPollAt = now + pollIntervalMilliseconds;
        session.stablePolls = 1;
        return;
    }

    // An unchanged revision needs one further pass, and the last read below must still match
    // before the window is shown.
    if (session.stablePolls >= 1)
    {
        --session.stablePolls;
        return;
    }

    if (runtime.isAuthoringProcessorSettled() && runtime.authoringRevision.load (std::memory_order_acquire) == session.mountRevision)
        endAndReveal();
}

bool HostedEditorController::serviceOpenAfterLoad (int trackIndex, Session& session,
                                                   const PluginProcessor::HostedPluginLoadState& state)
{
    // True means no request is left; false means it stays and has to be tried on a later pass.
    if (! session.openAfterLoad)
        return true;

    const auto expired = session.openAfterLoadDeadline > 0.0 && uiClockNowMilliseconds() > session.openAfterLoadDeadline;

    // Only the load the request was made for opens the editor: with serial 5, revision 5 opens it,
    // while revision 6 drops the request unopened. An expired request or a state without a plugin
    // is dropped too; a deadline of 0.0 does not expire.
    if (! expired && state.valid && state.hasPlugin && state.revision == session.openAfterLoadSerial)
    {
        // A pending reveal can also be an earlier close the engine has not finished, so opening
        // waits for it.
        if (session.revealPending || ! open (trackIndex, session))
            return false;
    }

    session.openAfterLoad = false;
    session.openAfterLoadSerial = 0;
    session.openAfterLoadDeadline = 0.0;
    return true;
}

//==============================================================================
std::shared_ptr<PluginProcessor::TrackRuntime> HostedEditorController::currentTrackAt (int trackIndex) const
{
    return processor.getTrackRuntimeIfLayoutMatches (trackIndex, topologyGeneration());
}

// Compares the track object and not the index, so a session notices when another track has taken
// its index. A null lookup counts as not current.
bool HostedEditorController::isCurrentTarget (int trackIndex, const Session& session) const
{
    const auto current = currentTrackAt (trackIndex);
    return current != nullptr && current == session.target;
}

// Looks up a target only when the session has no engine. True promises the caller a non-null
// target and engine, still at this index and with a plugin loaded.
bool HostedEditorController::bindSessionToTrack (int trackIndex, Session& session)
{
    if (! hasEngine (session))
        session.target = currentTrackAt (trackIndex);

    return hasEngine (session) && isCurrentTarget (trackIndex, session)
           && session.target->engine->getHostedRuntime().hasPlugin();
}

// The callbacks hold this controller while the window lives in the caller's session, so the
// controller has to outlive the windows it made. Handlers are looked up when the event happens,
// not when the window is made.
std::unique_ptr<HostedEditorWindow> HostedEditorController::createWindow (int trackIndex)
{
    const auto title = "Hosted Instrument - Track " + juce::String (trackIndex + 1).paddedLeft ('0', 2);

    return std::make_unique<HostedEditorWindow> (
        title,
        [this] (HostedEditorWindow& window)
        {
            if (onWindowClose)
                onWindowClose (window);
        },
        [this] (HostedEditorWindow& window)
        {
            if (onWindowEscape)
                onWindowEscape (window);
        },
        [this] (bool began)
        {
            if (began)
                processor.beginHostStateChangeGesture();
            else
                processor.endHostStateChangeGesture (true);
        });
}

// Notes what the mount was begun against, for isMountStillValid() to compare later. revealPending
// is set for closing mounts too, since serviceMount() ignores a session without it.
void HostedEditorController::recordMountStart (Session& session, std::uint64_t loadGeneration, std::uint64_t topology,
                                               std::uint64_t mountId)
{
    session.revealPending = true;
    session.mountLoadGeneration = loadGeneration;
    session.mountTopologyGeneration = topology;
    session.mountEditTarget = editTargetOf (session);
    session.mountId = mountId;
}

void HostedEditorController::recordReveal (Session& session, std::uint64_t loadGeneration, std::uint64_t mountId,
                                           const HostedPluginRuntime::EditorMountPoll& poll)
{
    recordMountStart (session, loadGeneration, topologyGeneration(), mountId);
    session.mountChangeCount = poll.changeCount;
    session.mountRevision = poll.authoringRevision;
    session.primed = false;
    session.nextPollAt = uiClockNowMilliseconds() + pollIntervalMilliseconds;
    session.stablePolls = 1;

    // Called last, since the owner's handler may service the session at once and must find it
    // complete.
    if (requestService)
        requestService();
}

void HostedEditorController::scheduleRetry (Session& session)
{
    session.revealPending = true;
    session.nextPollAt = uiClockNowMilliseconds() + pollIntervalMilliseconds;

    if (requestService)
        requestService();
}

bool HostedEditorController::isMountStillValid (int trackIndex, Session& session)
{
    if (session.mountTopologyGeneration != topologyGeneration() || ! hasEngine (session)
        || ! isCurrentTarget (trackIndex, session) || loadGenerationOf (session) != session.mountLoadGeneration)
        return false;

    // Edits captured meanwhile may move the edit target: take them in before comparing.
    session.target->engine->flushHostedParameterChanges();
    return editTargetOf (session) == session.mountEditTarget;
}

// Reached twice in an undisturbed opening: the first call primes the window and starts the wait
// over with a fresh baseline, the second reveals it.
void HostedEditorController::primeOrReveal (int trackIndex, Session& session, const HostedPluginRuntime::EditorMountPoll& poll)
{
    auto& engine = *session.target->engine;
    const auto now = uiClockNowMilliseconds();

    if (! session.primed)
    {
        session.primed = true;
        session.mountChangeCount = unknownPollValue;
        session.mountRevision = unknownPollValue;
        session.stablePolls = 1;
        session.nextPollAt = now + pollIntervalMilliseconds;
        session.window->primeEditorVisible();
        // Showing the editor may move the child again: observe that anew.
        engine.invalidateHostedEditorMount (session.mountId);
        return;
    }

    session.window->revealEditor();

    // The engine gets the exact pair that was found stable. If it refuses, the window goes back to
    // its primed state and waits for a new pair; primed stays true, so the next steady pair leads
    // to another reveal.
    if (engine.finishHostedEditorMount (session.mountId, poll.changeCount, poll.authoringRevision))
    {
        // The window stays; only the mount's bookkeeping ends. The target stays bound.
        session.revealPending = false;
        session.mountId = 0;
        session.primed = false;
        session.nextPollAt = 0.0;
        session.mountDeadline = 0.0;
        session.mountChangeCount = unknownPollValue;
        session.mountRevision = unknownPollValue;
        session.stablePolls = 0;
        return;
    }

    juce::ignoreUnused (trackIndex);
    session.window->primeEditorVisible();
    session.mountChangeCount = unknownPollValue;
    session.mountRevision = unknownPollValue;
    session.nextPollAt = now + pollIntervalMilliseconds;
    session.stablePolls = 1;
}

std::uint64_t HostedEditorController::topologyGeneration() const
{
    return currentTopologyGeneration ? currentTopologyGeneration() : processor.getTrackLayoutRevision();
}

std::uint64_t HostedEditorController::loadGenerationOf (const Session& session)
{
    return hasEngine (session) ? session.target->engine->getLoadGeneration() : 0;
}

int HostedEditorController::editTargetOf (const Session& session)
{
    return hasEngine (session) ? session.target->engine->getHostedRuntime().getParameterEditTarget() : -1;
}

bool HostedEditorController::hasEngine (const Session& session) noexcept
{
    return session.target != nullptr && session.target->engine != nullptr;
}

// The mount must be finished or cancelled before this, as its id is lost here. The window and the
// open-after-load fields are left alone, so a waiting open request survives a dismount() made
// inside open().
void HostedEditorController::resetSession (Session& session)
{
    session.revealPending = false;
    session.mountId = 0;
    session.mountChangeCount = unknownPollValue;
    session.primed = false;
    session.nextPollAt = 0.0;
    session.mountRevision = unknownPollValue;
    session.stablePolls = 0;
    session.mountDeadline = 0.0;
    session.closeRequested = false;
    session.target.reset();
}
} // namespace quenova
