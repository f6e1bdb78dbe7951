/*
 * Runs a learn session in which the user moves a control of the hosted synth and a modulation
 * route is then pointed at that parameter. begin() records the starting conditions, repeated calls
 * of service() carry the session from arming to listening, and apply() writes the confirmed
 * parameter into the route. The one session member holds all progress, and sessionIsCurrent()
 * compares it with the processor before each step. Success, failure and cancelling all end in
 * finish(), which undoes the temporary changes.
 */
#include "ui/modulation/ParameterLearnController.h"

#include "ui/kit/UiHelpers.h"

#include <algorithm>
#include <utility>

/*  Implementation notes

    finish() swaps an idle session in before it does anything else: cancelling the engine's
    session, removing an abandoned unassigned route and the display callback may re-enter the
    controller, which then sees nothing running.

    The engine may refresh its parameter catalogue as it opens a learn session (its revision then
    rises by one). The session takes the catalogue revision again once the engine session is open,
    so that a learn is not ended by the very step that started it; the load generation must still
    be the one seen at begin.
*/

namespace quenova
{
namespace
{
    // idle means that no session exists. arming repeats its preparations until the engine session
    // and the hosted editor are open; listening polls the engine for the control that was moved.
    enum Phase : int
    {
        idle = 0,
        arming = 1,
        listening = 2
    };

    // The result points into the given catalogue, so the caller must keep that catalogue alive
    // while using it. Null means that the id is not listed.
    const HostedModulationParameterInfo* findParameter (const HostedModulationCatalog& catalogue, const juce::String& id)
    {
        const auto found = std::find_if (catalogue.parameters.begin(), catalogue.parameters.end(),
                                         [&id] (const HostedModulationParameterInfo& info) { return info.parameterId == id; });
        return found != catalogue.parameters.end() ? &*found : nullptr;
    }

    // Returns a copy, so the result stays usable after the list passed in is gone.
    std::optional<ModulationRoute> findRoute (const std::vector<ModulationRoute>& routes, std::int32_t id)
    {
        for (const auto& route : routes)
            if (route.id == id)
                return route;

        return std::nullopt;
    }

    using Status = HostedPluginRuntime::ParameterLearnStatus;

    bool hasStatus (const HostedPluginRuntime::ParameterLearnPoll& poll, Status status)
    {
        return poll.status == static_cast<std::uint8_t> (status);
    }
} // namespace

ParameterLearnController::ParameterLearnController (PluginProcessor& processorToUse, Host hostToUse)
    : processor (processorToUse), host (std::move (hostToUse))
{
}

void ParameterLearnController::begin (std::int32_t routeId, int trackIndex)
{
    // Learning the same route again must not lose it: an unassigned route stays for the new learn.
    if (session.phase != idle && session.routeId == routeId)
        session.routeWasUnassigned = false;

    // The running session ends before the checks below, so a refused begin also leaves the
    // controller idle.
    finish (true, false);

    // A missing callback counts as a refusal, because the condition it would report cannot be
    // confirmed.
    if (! host.isMatrixVisible || ! host.isMatrixVisible() || ! host.isTopologyCurrent || ! host.isTopologyCurrent()
        || ! host.isTrackAvailable || ! host.isTrackAvailable (trackIndex))
        return;

    const auto route = findRoute (processor.getModulationRoutes(), routeId);
    const auto catalogue = processor.getHostedModulationCatalog (trackIndex);

    if (! route.has_value() || ! catalogue.description.has_value() || catalogue.parameters.empty())
        return;

    // The session is filled in a local object and moved in as a whole, after the last check that
    // can refuse. The previous edit target has to be read here, before it is set to -1 below.
    Session started;
    started.phase = arming;
    started.routeId = routeId;
    started.trackIndex = trackIndex;
    started.previousEditTarget = processor.getParameterEditTarget (trackIndex);
    // Later checks compare this number with the processor's track layout revision, so the host
    // must hand out that same count.
    started.topologyGeneration = host.getTopologyGeneration ? host.getTopologyGeneration() : 0;
    started.hostedPluginRevision = processor.getHostedPluginRevision (trackIndex);
    started.catalogRevision = catalogue.parameterCatalogRevision;
    started.catalogLoadGeneration = catalogue.childLoadGeneration;
    // Remembered so that finish() can remove a route that never received a destination.
    started.routeWasUnassigned = route->targetKind == ModulationTargetKind::unassigned;
    started.routeAtStart = *route;
    session = std::move (started);

    // While learning, edits in the hosted editor must not become locks of a step.
    processor.setParameterEditTarget (trackIndex, -1);
    // The prompt appears at once, and the first arming step runs now instead of waiting for the
    // next tick.
    publishDisplay();
    service();
}

void ParameterLearnController::service()
{
    if (session.phase == idle)
        return;

    // Checked ahead of either phase, so no step works on a track, plugin or route that has changed
    // since begin().
    if (! sessionIsCurrent())
    {
        finish (true, false);
        return;
    }

    if (session.phase == arming)
        serviceArming();
    else
        serviceListening();
}

// Each early return leaves the phase at arming, and the next tick starts again from the top. The
// order matters: pending parameter changes are flushed and the edit target is cleared before the
// engine session opens, and the editor opens after it.
void ParameterLearnController::serviceArming()
{
    const auto track = session.trackIndex;
    processor.flushHostedParameterChanges (track);

    // Something else may have chosen a step meanwhile. The target is cleared again and the rest
    // waits for the next tick, which starts with another flush.
    if (processor.getParameterEditTarget (track) != -1)
    {
        processor.setParameterEditTarget (track, -1);
        return;
    }

    if (const auto runtime = processor.getTrackRuntime (track))
        if (! runtime->engine->getHostedRuntime().isAuthoringProcessorSettled())
            return;

    // An editor already open is closed first, so that it mounts again after the session opened.
    if (host.isHostedEditorMountActive && host.isHostedEditorMountActive (track))
    {
        if (host.dismountHostedEditor)
            host.dismountHostedEditor (track);

        return;
    }

    session.learnSessionId = processor.beginHostedParameterLearn (track);

    if (session.learnSessionId == 0)
        return;   // refused for now: tried again next tick

    // If the load generation differs, the recorded values stay as they are and the next
    // sessionIsCurrent() ends the session.
    const auto catalogue = processor.getHostedModulationCatalog (track);

    if (catalogue.childLoadGeneration == session.catalogLoadGeneration && catalogue.description.has_value())
        session.catalogRevision = catalogue.parameterCatalogRevision;

    if (host.openHostedEditor && host.openHostedEditor (track))
    {
        session.phase = listening;
        publishDisplay();
        return;
    }

    // Staying in arming would open another engine session on the next tick. finish() cancels the
    // one just opened, because its id is already stored.
    finish (true, false);
}

void ParameterLearnController::serviceListening()
{
    const auto runtime = processor.getTrackRuntime (session.trackIndex);
    HostedPluginRuntime::ParameterLearnPoll poll;

    // Without a runtime there is nothing to poll, so a status is filled in that ends the session
    // just below.
    if (runtime != nullptr)
        poll = runtime->engine->pollHostedParameterLearn (session.learnSessionId);
    else
        poll.status = static_cast<std::uint8_t> (session.learnSessionId == 0 ? Status::none : Status::ended);

    if (hasStatus (poll, Status::none) || hasStatus (poll, Status::ended))
    {
        finish (true, false);
        return;
    }

    if (hasStatus (poll, Status::candidate))
    {
        // The engine can report the same candidate on many ticks; an unchanged sequence number
        // means that it is already on display.
        if (poll.sequence == session.lastCandidateSerial)
            return;

        const auto catalogue = processor.getHostedModulationCatalog (session.trackIndex);
        const auto* parameter = findParameter (catalogue, poll.parameterId);

        if (! catalogue.description.has_value() || parameter == nullptr)
        {
            finish (true, false);
            return;
        }

        // This candidate is for display only; apply() builds its target again from what the engine
        // confirms.
        session.candidate = makeHostedParameterModulationTarget (*catalogue.description, *parameter);
        session.lastCandidateSerial = poll.sequence;
        publishDisplay();
        return;
    }

    // A newer ambiguous result withdraws the candidate, so the row returns to its prompt and its
    // apply button is disabled. An older one must not clear a later candidate.
    if (hasStatus (poll, Status::ambiguous) && poll.sequence > session.lastCandidateSerial)
    {
        session.candidate.reset();
        session.lastCandidateSerial = poll.sequence;
        publishDisplay();
    }
}

// A call for another route, or for a session that is no longer current, changes nothing; in the
// second case the next service() ends the session.
void ParameterLearnController::apply (std::int32_t routeId)
{
    if (session.phase == idle || routeId != session.routeId || ! sessionIsCurrent())
        return;

    const auto runtime = processor.getTrackRuntime (session.trackIndex);
    HostedPluginRuntime::ParameterLearnPoll outcome;

    if (runtime != nullptr)
        outcome = runtime->engine->confirmHostedParameterLearn (session.learnSessionId);

    // With the id at 0, finish() does not try to cancel a session that confirming has already used
    // up.
    session.learnSessionId = 0;   // consumed by the engine whatever the outcome

    if (runtime == nullptr || ! hasStatus (outcome, Status::candidate))
    {
        finish (true, false);
        return;
    }

    const auto catalogue = processor.getHostedModulationCatalog (session.trackIndex);
    const auto* parameter = findParameter (catalogue, outcome.parameterId);

    // The confirmed id belongs to the catalogue revision named in the outcome; looked up in
    // another revision it could describe a different parameter.
    if (! catalogue.description.has_value() || catalogue.parameterCatalogRevision != outcome.catalogueGeneration
        || parameter == nullptr)
    {
        finish (true, false);
        return;
    }

    const auto target = makeHostedParameterModulationTarget (*catalogue.description, *parameter);
    const auto current = findRoute (processor.getModulationRoutes(), routeId);

    if (! current.has_value())
    {
        finish (true, false);
        return;
    }

    // Starts from the route as it is now, so settings changed during the learn, such as the
    // amount, are kept. Only the track and the target are replaced.
    auto updated = *current;
    updated.track = session.trackIndex;
    updated.targetKind = ModulationTargetKind::hosted;
    updated.hostedTarget = target;
    // A local copy keeps the pointer passed below valid even if the session is replaced during the
    // call.
    const auto expected = session.routeAtStart;

    if (processor.updateModulationRoute (updated, &expected))
    {
        // The session ends first, so the callback finds the controller idle and may begin another
        // learn.
        finish (true, true);

        if (host.onRouteLearned)
            host.onRouteLearned();

        return;
    }

    finish (true, false);
}

void ParameterLearnController::cancel (std::int32_t routeId)
{
    if (session.phase != idle && routeId == session.routeId)
        finish (true, false);
}

// The common end of a session; does nothing when idle, so it may be called more than once. The
// engine session is cancelled first, then an unused route removed, the display cleared and the
// edit target restored, all from the copy in ended.
void ParameterLearnController::finish (bool restoreEditTargetToo, bool applied)
{
    if (session.phase == idle)
        return;

    const auto ended = std::exchange (session, Session {});

    if (ended.learnSessionId != 0)
        if (const auto runtime = processor.getTrackRuntime (ended.trackIndex))
            runtime->engine->cancelHostedParameterLearn (ended.learnSessionId);

    if (! applied && ended.routeWasUnassigned)
        removeRouteIfStillUnassigned (ended.routeId);

    if (host.showLearnDisplay)
        host.showLearnDisplay (ModulationLearnDisplayState {});

    if (restoreEditTargetToo)
        restoreEditTarget (ended);
}

void ParameterLearnController::removeRouteIfStillUnassigned (std::int32_t routeId)
{
    // Not saved and no undo step; refused quietly while the state lock is busy or a restore runs.
    processor.removeUnassignedModulationRoute (routeId);
}

void ParameterLearnController::restoreEditTarget (const Session& ended)
{
    // After a change of layout or plugin the old edit target may no longer fit the track, so it is
    // not put back.
    if (processor.getTrackLayoutRevision() != ended.topologyGeneration || ! host.isTrackAvailable
        || ! host.isTrackAvailable (ended.trackIndex)
        || processor.getHostedPluginRevision (ended.trackIndex) != ended.hostedPluginRevision)
        return;

    // An edit target the user chose meanwhile stays.
    const auto current = processor.getParameterEditTarget (ended.trackIndex);

    // If the target was 5 before the learn, a current -1 goes back to 5, while a 3 chosen in the
    // meantime stays.
    if (current == -1 || current == ended.previousEditTarget)
        processor.setParameterEditTarget (ended.trackIndex, ended.previousEditTarget);
}

void ParameterLearnController::publishDisplay()
{
    // When idle the default state goes out as it is. With a candidate, track index 0 is written as
    // "TR 01".
    ModulationLearnDisplayState state;

    if (session.phase != idle)
    {
        state.routeId = session.routeId;
        state.active = true;

        if (session.candidate.has_value())
        {
            const auto& candidate = *session.candidate;
            state.hasCandidate = true;
            state.candidateText = "TR " + juce::String (session.trackIndex + 1).paddedLeft ('0', 2) + " / SYNTH / "
                                + (candidate.parameterName.isNotEmpty() ? candidate.parameterName : candidate.parameterStableId);
        }
    }

    if (host.showLearnDisplay)
        host.showLearnDisplay (state);
}

// Only reports; ending an outdated session is left to the callers. An idle controller counts as
// not current.
bool ParameterLearnController::sessionIsCurrent() const
{
    if (session.phase == idle || processor.getTrackLayoutRevision() != session.topologyGeneration
        || ! host.isTrackAvailable || ! host.isTrackAvailable (session.trackIndex)
        || processor.getHostedPluginRevision (session.trackIndex) != session.hostedPluginRevision)
        return false;

    const auto catalogue = processor.getHostedModulationCatalog (session.trackIndex);

    if (! catalogue.description.has_value() || catalogue.parameterCatalogRevision != session.catalogRevision
        || catalogue.childLoadGeneration != session.catalogLoadGeneration)
        return false;

    // The route must still exist and match its snapshot, so a route deleted or pointed elsewhere
    // during the learn is not overwritten.
    const auto route = findRoute (processor.getModulationRoutes(), session.routeId);
    return route.has_value() && modulationRouteDestinationMatches (*route, session.routeAtStart);
}
} // namespace quenova
