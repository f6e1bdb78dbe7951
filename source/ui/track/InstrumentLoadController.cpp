#include "ui/track/InstrumentLoadController.h"

#include "ui/kit/UiClock.h"

/*  Implementation notes

    The engine loads asynchronously: a started load keeps its child-operation flag (the load
    state's busy) until the result is applied, which raises the hosted plug-in revision by one.
    So "this load succeeded" is: the engine is idle again, holds a plug-in, and its revision is
    exactly one above the revision read just before the start. A refusal of the engine is told
    apart from a start by the processor's answer, not by the busy flag, which another child
    operation (a restore from a host thread) may hold at the same moment.
*/

namespace quenova
{
InstrumentLoadController::InstrumentLoadController (PluginProcessor& processorToUse, HostedEditorController& hostedEditorsToUse)
    : processor (processorToUse), hostedEditors (hostedEditorsToUse)
{
}

InstrumentLoadController::~InstrumentLoadController()
{
    onLoadCompleted = nullptr;
    requestService = nullptr;
    isTrackAvailable = nullptr;
    getTopologyGeneration = nullptr;
    isTopologyCurrent = nullptr;
}

//==============================================================================
void InstrumentLoadController::load (int trackIndex, const juce::File& file, Session& session,
                                     HostedEditorController::Session& editorSession)
{
    if (! isTrackReady (trackIndex))
        return;

    if (file.getFullPathName().isEmpty() || ! file.exists())
        return;

    editorSession.pendingEditTarget = -1;
    editorSession.hasParkedCommand = false;
    editorSession.openAfterLoad = false;
    editorSession.openAfterLoadDeadline = 0.0;

    session.topologyToken = getTopologyGeneration ? getTopologyGeneration() : 0;
    session.pendingFile = file;

    if (! session.loadInFlight)
        hostedEditors.dismount (trackIndex, editorSession, true);

    service (trackIndex, session, editorSession);

    if (requestService)
        requestService();
}

void InstrumentLoadController::service (int trackIndex, Session& session, HostedEditorController::Session& editorSession)
{
    if (! isTrackReady (trackIndex))
        return;

    const auto state = processor.getHostedPluginLoadState (trackIndex, session.topologyToken);

    if (! state.valid)
    {
        resetSession (session, editorSession);
        return;
    }

    if (session.loadInFlight)
    {
        if (state.busy)
            return;

        finishLoadInFlight (trackIndex, session, editorSession, state);
    }

    if (! session.pendingFile.has_value() || session.loadInFlight || state.busy
        || isEditorMountBlocking (processor, trackIndex, session.topologyToken, editorSession))
        return;

    startWaitingFile (trackIndex, session, editorSession);
}

bool InstrumentLoadController::needsService (const Session& session) noexcept
{
    return session.pendingFile.has_value() || session.loadInFlight;
}

//==============================================================================
FileChooserRequest InstrumentLoadController::instrumentChooserRequest()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
   #if JUCE_MAC
    const juce::String title ("Choose a VST3 or Audio Unit instrument");
   #else
    const juce::String title ("Choose a VST3 instrument");
   #endif
    return { title, firstExistingFolder (instrumentFolders (home), home), instrumentFilePatterns(), instrumentChooserFlags };
}

juce::Array<juce::File> InstrumentLoadController::instrumentFolders (const juce::File& home)
{
   #if JUCE_MAC
    return { home.getChildFile ("Library/Audio/Plug-Ins") };
   #else
    return { home.getChildFile (".vst3"), juce::File ("/usr/lib/vst3"), juce::File ("/usr/local/lib/vst3") };
   #endif
}

juce::File InstrumentLoadController::firstExistingFolder (const juce::Array<juce::File>& candidates, const juce::File& fallback)
{
    for (const auto& candidate : candidates)
        if (candidate.isDirectory())
            return candidate;

    return fallback;
}

juce::String InstrumentLoadController::instrumentFilePatterns()
{
   #if JUCE_MAC
    return "*.vst3;*.component";
   #else
    return "*.vst3";
   #endif
}

//==============================================================================
bool InstrumentLoadController::isTrackReady (int trackIndex) const
{
    return isTopologyCurrent && isTopologyCurrent() && isTrackAvailable && isTrackAvailable (trackIndex);
}

void InstrumentLoadController::finishLoadInFlight (int trackIndex, Session& session, HostedEditorController::Session& editorSession,
                                                   const PluginProcessor::HostedPluginLoadState& state)
{
    const auto expected = session.expectedRevision;
    session.loadInFlight = false;
    session.expectedRevision = 0;

    if (state.hasPlugin && ! session.pendingFile.has_value() && state.revision == expected)
    {
        // The token stays: the reopen asks for the load state with it.
        editorSession.openAfterLoadSerial = state.revision;
        editorSession.openAfterLoad = true;
        editorSession.openAfterLoadDeadline = uiClockNowMilliseconds() + HostedEditorController::openAfterLoadDeadlineMilliseconds;

        if (onLoadCompleted)
            onLoadCompleted (trackIndex);

        return;
    }

    if (! session.pendingFile.has_value())
        session.topologyToken = 0;
}

void InstrumentLoadController::startWaitingFile (int trackIndex, Session& session, HostedEditorController::Session& editorSession)
{
    if (! hostedEditors.dismount (trackIndex, editorSession, true))
        return;

    const auto file = *session.pendingFile;
    session.pendingFile.reset();

    const auto state = processor.getHostedPluginLoadState (trackIndex, session.topologyToken);

    if (! state.valid)
    {
        resetSession (session, editorSession);
        return;
    }

    if (state.busy || isEditorMountBlocking (processor, trackIndex, session.topologyToken, editorSession))
    {
        session.pendingFile = file;
        return;
    }

    session.expectedRevision = state.revision + 1;
    session.loadInFlight = true;

    switch (processor.startPluginLoadIfTopologyMatches (trackIndex, session.topologyToken, file))
    {
        case PluginProcessor::PluginLoadStart::staleLayout:
            resetSession (session, editorSession);
            return;

        case PluginProcessor::PluginLoadStart::refused:
            // The engine said why in the track's status text; the file waits for the engine to
            // be free rather than being lost.
            session.loadInFlight = false;
            session.expectedRevision = 0;
            session.pendingFile = file;

            if (requestService)
                requestService();

            return;

        case PluginProcessor::PluginLoadStart::started:
            break;
    }

    const auto after = processor.getHostedPluginLoadState (trackIndex, session.topologyToken);

    if (! after.valid)
        resetSession (session, editorSession);
    else if (! after.busy)
        service (trackIndex, session, editorSession);   // it ended at once
}

bool InstrumentLoadController::isEditorMountBlocking (const PluginProcessor& processor, int trackIndex, std::uint64_t token,
                                                      const HostedEditorController::Session& editorSession)
{
    if (editorSession.revealPending)
        return true;

    // A mount opened elsewhere (a parameter learn's reopen) refuses a load until it ends.
    const auto runtime = processor.getTrackRuntimeIfLayoutMatches (trackIndex, token);
    return runtime != nullptr && runtime->engine->getHostedRuntime().isEditorMountQuarantining();
}

void InstrumentLoadController::resetSession (Session& session, HostedEditorController::Session& editorSession)
{
    session.pendingFile.reset();
    session.loadInFlight = false;
    session.topologyToken = 0;
    session.expectedRevision = 0;
    editorSession.openAfterLoad = false;
    editorSession.openAfterLoadDeadline = 0.0;
}
} // namespace quenova
