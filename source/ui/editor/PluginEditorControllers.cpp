#include "ui/editor/PluginEditor.h"

#include "ui/kit/UiClock.h"

/*  Implementation notes

    The asynchronous update never triggers itself. A step that must be retried (a mount poll not
    yet due, a refused dismount, a parked clear that a child operation blocks, a load that waits)
    stays recorded in its session, and the next tick triggers the update again while any session
    has work: retries are paced by the 33 ms tick, so the message thread never spins while a
    plug-in loads. The controllers' service requests are therefore ignored while the update runs.

    Per track the update runs: the instrument load; a close that had to wait; a parked edit
    target or track command (only while no mount runs); the reopen after a load; the mount and
    reveal handshake.
*/

namespace quenova
{
void PluginEditor::setUpControllers()
{
    hostedEditorController.canOpenEditors = [this] { return sessionsMatchProcessor(); };
    hostedEditorController.currentTopologyGeneration = [this] { return knownTopologyGeneration; };
    hostedEditorController.requestService = [this] { requestControllerService(); };
    hostedEditorController.runParkedCommand = [this] (int track, TrackContextMenuCommand command)
    {
        return isTrackValid (track)
               && applyTrackPatternCommand (track, trackSessions[static_cast<std::size_t> (track)], command);
    };
    hostedEditorController.onWindowClose = [this] (HostedEditorWindow& window) { handleHostedEditorWindowClosed (window); };
    hostedEditorController.onWindowEscape = [this] (HostedEditorWindow& window) { handleHostedEditorWindowEscape (window); };

    instrumentLoadController.isTopologyCurrent = [this] { return sessionsMatchProcessor(); };
    instrumentLoadController.getTopologyGeneration = [this] { return knownTopologyGeneration; };
    instrumentLoadController.isTrackAvailable = [this] (int track) { return isTrackValid (track); };
    instrumentLoadController.requestService = [this] { requestControllerService(); };
    instrumentLoadController.onLoadCompleted = [this] (int track) { refreshTrack (track); };
}

ParameterLearnController::Host PluginEditor::makeLearnHost()
{
    ParameterLearnController::Host host;
    host.isTopologyCurrent = [this] { return sessionsMatchProcessor(); };
    host.getTopologyGeneration = [this] { return knownTopologyGeneration; };
    host.isTrackAvailable = [this] (int track) { return isTrackValid (track); };
    host.isMatrixVisible = [this] { return modulationMatrixVisible; };
    host.showLearnDisplay = [this] (ModulationLearnDisplayState state) { modulationMatrixPanel.setLearnDisplayState (state); };
    host.onRouteLearned = [this]
    {
        if (modulationMatrixVisible)
            modulationMatrixPanel.refresh();
    };
    host.isHostedEditorMountActive = [this] (int track)
    {
        return isTrackValid (track) && trackSessions[static_cast<std::size_t> (track)].hostedEditor.revealPending;
    };
    host.dismountHostedEditor = [this] (int track)
    {
        return isTrackValid (track) && hostedEditorController.dismount (track, trackSessions[static_cast<std::size_t> (track)].hostedEditor, true);
    };
    host.openHostedEditor = [this] (int track) { return openHostedEditor (track); };
    return host;
}

void PluginEditor::requestControllerService()
{
    if (! servicingControllers)
        triggerAsyncUpdate();
}

bool PluginEditor::openHostedEditor (int trackIndex)
{
    return isTrackValid (trackIndex)
           && hostedEditorController.open (trackIndex, trackSessions[static_cast<std::size_t> (trackIndex)].hostedEditor);
}

//==============================================================================
int PluginEditor::findHostedEditorSession (const HostedEditorWindow& window) const
{
    for (int i = 0; i < static_cast<int> (trackSessions.size()); ++i)
        if (trackSessions[static_cast<std::size_t> (i)].hostedEditor.window.get() == &window)
            return trackSessions[static_cast<std::size_t> (i)].component != nullptr ? i : -1;

    return -1;
}

void PluginEditor::handleHostedEditorWindowClosed (HostedEditorWindow& window)
{
    const auto track = findHostedEditorSession (window);

    if (track < 0)
        return;

    auto& session = trackSessions[static_cast<std::size_t> (track)];
    auto& hosted = session.hostedEditor;

    if (! hostedEditorController.dismount (track, hosted, false) && hosted.window != nullptr
        && hosted.window->getContentComponent() != nullptr)
    {
        // The engine has not let go of a mount yet: the update repeats this close.
        hosted.closeRequested = true;
        requestControllerService();
        return;
    }

    if (! sessionsMatchProcessor())
        return;

    // Closing the window ends the editing of a step's parameter locks.
    processor.setParameterEditTarget (track, -1);
    session.shownEditTargetStep = processor.getParameterEditTarget (track);
    session.shownLockedSteps = processor.getStepsWithParameterOverridesMask (track);
    session.component->setPlaybackState (session.shownPlayingStep, session.shownEditTargetStep, session.shownLockedSteps);
}

void PluginEditor::handleHostedEditorWindowEscape (HostedEditorWindow& window)
{
    const auto track = findHostedEditorSession (window);

    if (track < 0 || ! sessionsMatchProcessor())
        return;

    const auto& learn = parameterLearnController.getSession();

    if (learn.phase != 0 && learn.trackIndex == track)
        parameterLearnController.finish (true, false);
}

//==============================================================================
bool PluginEditor::hasWaitingWork (const TrackUiSession& session)
{
    const auto& editor = session.hostedEditor;
    return editor.revealPending || editor.closeRequested || editor.openAfterLoad || editor.hasParkedCommand
           || (editor.pendingEditTarget >= 0 && editor.pendingEditTarget < 256)
           || InstrumentLoadController::needsService (session.instrumentLoad);
}

void PluginEditor::handleAsyncUpdate()
{
    if (! sessionsMatchProcessor() || trackSessions.empty())
        return;

    const juce::ScopedValueSetter<bool> servicing (servicingControllers, true);

    for (int i = 0; i < static_cast<int> (trackSessions.size()); ++i)
    {
        // A parked command may rebuild nothing, but a callback may: stop at a changed layout.
        if (! sessionsMatchProcessor())
            return;

        serviceTrackSession (i, trackSessions[static_cast<std::size_t> (i)]);
    }
}

void PluginEditor::serviceTrackSession (int trackIndex, TrackUiSession& session)
{
    auto& hosted = session.hostedEditor;

    instrumentLoadController.service (trackIndex, session.instrumentLoad, hosted);

    if (hosted.closeRequested)
    {
        hosted.closeRequested = false;

        if (hosted.window != nullptr)
            handleHostedEditorWindowClosed (*hosted.window);
    }

    if (! hosted.revealPending && serviceParkedHostedWork (trackIndex, session))
        return;

    serviceReopenAfterLoad (trackIndex, session);

    if (hosted.revealPending)
        serviceHostedEditorMount (trackIndex, session);
}

bool PluginEditor::serviceParkedHostedWork (int trackIndex, TrackUiSession& session)
{
    auto& hosted = session.hostedEditor;

    if (hosted.pendingEditTarget >= 0 && hosted.pendingEditTarget < 256)
    {
        const auto step = hosted.pendingEditTarget;
        hosted.pendingEditTarget = -1;
        processor.setParameterEditTarget (trackIndex, step);

        if (! hostedEditorController.open (trackIndex, hosted))
            hosted.pendingEditTarget = step;

        return true;
    }

    if (hosted.hasParkedCommand)
    {
        serviceParkedTrackCommand (trackIndex, session);
        return true;
    }

    return false;
}

void PluginEditor::serviceReopenAfterLoad (int trackIndex, TrackUiSession& session)
{
    auto& hosted = session.hostedEditor;

    if (! hosted.openAfterLoad)
        return;

    const auto state = processor.getHostedPluginLoadState (trackIndex, session.instrumentLoad.topologyToken);

    if (hostedEditorController.serviceOpenAfterLoad (trackIndex, hosted, state))
        session.instrumentLoad.topologyToken = 0;
}

void PluginEditor::serviceHostedEditorMount (int trackIndex, TrackUiSession& session)
{
    auto& hosted = session.hostedEditor;

    if (hosted.window == nullptr || hosted.window->getContentComponent() == nullptr)
    {
        finishInterruptedMount (trackIndex, session);
        return;
    }

    hostedEditorController.serviceMount (trackIndex, hosted);
}

void PluginEditor::finishInterruptedMount (int trackIndex, TrackUiSession& session)
{
    // A close or a cancellation the engine has not finished yet: retry it, and once it is over
    // run what waited for it.
    auto& hosted = session.hostedEditor;

    if (uiClockNowMilliseconds() < hosted.nextPollAt)
        return;

    const auto editTarget = hosted.pendingEditTarget;
    const auto hadCommand = hosted.hasParkedCommand;
    const auto command = static_cast<TrackContextMenuCommand> (hosted.parkedCommand);

    if (! hostedEditorController.dismount (trackIndex, hosted, hosted.window == nullptr))
        return;

    if (hadCommand)
    {
        hostedEditorController.runParkedCommand (trackIndex, command);
    }
    else if (editTarget >= 0 && editTarget < 256)
    {
        hosted.pendingEditTarget = -1;
        processor.setParameterEditTarget (trackIndex, editTarget);
        hostedEditorController.open (trackIndex, hosted);
    }
}

//==============================================================================
// Entry points of the row callbacks, forwarding to the step, menu, pattern and modulation work.

void PluginEditor::addModulatorToTarget (int trackIndex, ModulationDestination destination, int source)
{
    addModulatorFromControl (trackIndex, destination, source);
}

void PluginEditor::clearTargetModulation (int trackIndex, ModulationDestination destination)
{
    clearModulationFromControl (trackIndex, destination);
}

void PluginEditor::handleTrackPatternShift (int track, PatternShiftDirection direction) { runPatternShift (track, direction); }
void PluginEditor::handleTrackPatternFill (int track, PatternFillPreset preset) { runPatternFill (track, preset); }
void PluginEditor::handleStepInteraction (int track, int step, StepClickAction action) { runStepClick (track, step, action); }
bool PluginEditor::handleStepBrush (int track, int step, StepBrushPhase phase, const juce::MouseEvent& event)
{
    return runStepBrush (track, step, phase, event.source.getIndex(), event.getEventRelativeTo (&trackListContent).position,
                         event.mods, event.mouseDownTime);
}
void PluginEditor::showTrackContextMenu (int track, TrackNumberButton& button) { openTrackContextMenu (track, button); }
void PluginEditor::handleTrackPageMenuAction (int track, int page, TrackPageMenuAction action) { runPageMenuAction (track, page, action); }
} // namespace quenova
