#include "engine/TrackEngine.h"

/*  Implementation notes

    Hosted parameter modulation, message thread. Routes and amounts are written only under the
    parameter-lock lock and reach the audio thread only inside a published parameter-lock
    snapshot (each lane's modulation amounts).
*/

namespace quenova
{
bool TrackEngine::setHostedParameterModulationRoutes (std::vector<HostedParameterModulationRouteDefinition> routes)
{
    if (! areHostedParameterModulationRoutesValid (routes))
        return false;

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);

        // The same list again changes nothing, unless its last publication is still owed.
        if (areHostedParameterModulationRoutesIdentical (routes, hostedModulationRoutes) && ! parameterLockPublicationPending)
            return true;

        hostedModulationRoutes = std::move (routes);
        rebuildHostedParameterModulationBindingsUnlocked();
        publishParameterLockPlaybackSnapshotUnlocked();
    }

    releaseRetiredParameterLockPlaybackNodes();
    return true;
}

void TrackEngine::rebuildHostedParameterModulationBindingsUnlocked()
{
    const auto description = hostedRuntime.getCurrentDescription();
    juce::StringArray realtimeParameterIds;

    if (description.has_value())
        for (const auto& binding : collectRealtimeParameterBindings())
            realtimeParameterIds.add (binding.stableId);

    rebuildHostedModulationAmounts (hostedModulationRoutes, description, realtimeParameterIds, hostedModulationAmounts,
                                    hostedModulationAmountsDescription);
}
} // namespace quenova
