#include "ui/editor/PluginEditor.h"

/*  Implementation notes

    The asynchronous update never triggers itself. A step that must be retried (a mount poll not
    yet due, a refused dismount, a parked clear that a child operation blocks, a load that waits)
    stays recorded in its session, and the next tick triggers the update again while any session
    has work: retries are paced by the 33 ms tick, so the message thread never spins while a
    plug-in loads.
*/

namespace quenova
{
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
        return isTrackValid (track) && hostedEditorController.dismount (track, trackSessions[static_cast<std::size_t> (track)].hostedEditor, false);
    };
    host.openHostedEditor = [this] (int track)
    {
        return isTrackValid (track) && hostedEditorController.open (track, trackSessions[static_cast<std::size_t> (track)].hostedEditor);
    };
    return host;
}

bool PluginEditor::hasWaitingWork (const TrackUiSession& session)
{
    const auto& editor = session.hostedEditor;
    return editor.revealPending || editor.closeRequested || editor.openAfterLoad || editor.hasParkedCommand
           || (editor.pendingEditTarget >= 0 && editor.pendingEditTarget < 256)
           || InstrumentLoadController::needsService (session.instrumentLoad);
}

void PluginEditor::handleAsyncUpdate()
{
    for (int i = 0; i < static_cast<int> (trackSessions.size()); ++i)
        serviceTrackSession (i, trackSessions[static_cast<std::size_t> (i)]);
}

void PluginEditor::serviceTrackSession (int trackIndex, TrackUiSession& session)
{
    if (! sessionsMatchProcessor())
        return;

    if (InstrumentLoadController::needsService (session.instrumentLoad))
        instrumentLoadController.service (trackIndex, session.instrumentLoad, session.hostedEditor);

    if (session.hostedEditor.openAfterLoad
        && hostedEditorController.serviceOpenAfterLoad (trackIndex, session.hostedEditor,
                                                        processor.getHostedPluginLoadState (trackIndex, session.instrumentLoad.topologyToken)))
        session.instrumentLoad.topologyToken = 0;

    if (session.hostedEditor.revealPending)
        hostedEditorController.serviceMount (trackIndex, session.hostedEditor);
    else if (session.hostedEditor.closeRequested)
        hostedEditorController.dismount (trackIndex, session.hostedEditor, true);

    serviceParkedTrackCommand (trackIndex, session);
}

//==============================================================================
// Entry points of the step, menu, file, modulation and header work. Each keeps the editor
// consistent and changes nothing of the processor until its behaviour is built.

void PluginEditor::chooseSample (int) {}
void PluginEditor::choosePlugin (int) {}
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
