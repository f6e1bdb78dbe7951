/*
 * Edits the list of modulation routes and turns it into what its readers need: a flat table for
 * the audio thread, definitions for each track's engine and a form that can be saved. The
 * operations that change single routes hand writeModulationRoutes() a pair of callbacks: a plan
 * that judges the list and an edit that changes it. For an undoable change routeMutex is released
 * between the two while the host gesture opens, so the edit has to check the list again. Each
 * change made here republishes the table and raises modulationRouteRevision under the same lock.
 */
#include "processor/PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <limits>

/*  Implementation notes

    The route list lives under routeMutex on the message thread; the audio thread reads only
    the routing table, a fixed array of 128 entries in each of three snapshot slots. routeMutex
    comes after the state lock and, in a topology change, after the callback lock, the
    configuration mutex and trackListMutex; so nothing here takes trackListMutex or calls a track
    engine while holding it: whatever needs the tracks is read before, or after release.
*/

namespace quenova
{
namespace
{
    // Maps a destination's number to the field it modulates, so the order must follow the numbers
    // of ModulationDestination: value 3 reaches volume. A destination count raised without a new
    // entry here still compiles, but leaves a null member pointer in the last place.
    std::array<float TrackModulationValues::*, modulationDestinationCount> slotsByDestination()
    {
        return { &TrackModulationValues::note,    &TrackModulationValues::length,  &TrackModulationValues::velocity,
                 &TrackModulationValues::volume,  &TrackModulationValues::pan,     &TrackModulationValues::lowCut,
                 &TrackModulationValues::highCut, &TrackModulationValues::patternLength, &TrackModulationValues::speed,
                 &TrackModulationValues::start,   &TrackModulationValues::fadeIn,  &TrackModulationValues::fadeOut,
                 &TrackModulationValues::probability };
    }

    ModulationRoute routeFromSaved (const pluginState::SavedRoute& saved)
    {
        ModulationRoute route;
        route.id = saved.id;
        route.source = static_cast<std::uint8_t> (saved.source);
        route.track = saved.track;
        route.destination = static_cast<ModulationDestination> (saved.destination);
        // Depth is saved in ten-thousandths: 2500 becomes 0.25 and -10000 becomes -1.
        route.amount = static_cast<float> (saved.amountBasisPoints) / 10000.0f;
        route.targetKind = saved.hosted ? ModulationTargetKind::hosted : ModulationTargetKind::track;
        route.bypassed = saved.bypassed;

        // The plugin and parameter identity is filled in for hosted routes; a track route keeps an
        // empty target.
        if (saved.hosted)
        {
            auto& target = route.hostedTarget;
            target.pluginFormat = saved.pluginFormat;
            target.pluginManufacturer = saved.pluginManufacturer;
            target.pluginName = saved.pluginName;
            target.pluginIdentifier = saved.pluginIdentifier;
            target.pluginUniqueId = saved.pluginUniqueId;
            target.pluginDeprecatedUid = saved.pluginDeprecatedUid;
            target.pluginIsInstrument = saved.pluginIsInstrument;
            target.parameterStableId = saved.parameterStableId;
            target.parameterName = saved.parameterName;
        }

        return route;
    }

    pluginState::SavedRoute savedFromRoute (const ModulationRoute& route)
    {
        pluginState::SavedRoute saved;
        saved.id = route.id;
        saved.source = route.source;
        saved.track = route.track;
        // Reverses the division in routeFromSaved(): a depth of 0.25 is saved as 2500.
        saved.amountBasisPoints = pluginState::scaledRoundHalfAwayFromZero (route.amount, 10000.0);
        saved.hosted = route.targetKind == ModulationTargetKind::hosted;
        saved.bypassed = route.bypassed;

        if (saved.hosted)
        {
            const auto& target = route.hostedTarget;
            saved.pluginFormat = target.pluginFormat;
            saved.pluginManufacturer = target.pluginManufacturer;
            saved.pluginName = target.pluginName;
            saved.pluginIdentifier = target.pluginIdentifier;
            saved.pluginUniqueId = target.pluginUniqueId;
            saved.pluginDeprecatedUid = target.pluginDeprecatedUid;
            saved.pluginIsInstrument = target.pluginIsInstrument;
            saved.parameterStableId = target.parameterStableId;
            saved.parameterName = target.parameterName;
        }
        else
        {
            // A hosted route leaves the saved destination at its default, since its target is
            // named by the plugin and parameter fields.
            saved.destination = static_cast<std::int32_t> (route.destination);
        }

        return saved;
    }

    // Skips the route with the wanted id, so that a route being edited does not count as a
    // duplicate of itself.
    bool hasDuplicateBinding (const std::vector<ModulationRoute>& routes, const ModulationRoute& wanted)
    {
        for (const auto& route : routes)
            if (route.id != wanted.id && modulationRouteBindingsMatch (route, wanted))
                return true;

        return false;
    }
}

//==============================================================================
std::vector<ModulationRoute> PluginProcessor::getModulationRoutes() const
{
    // The copy is made before the lock is released, so callers can walk it without holding
    // routeMutex.
    const std::scoped_lock routeScope (routeMutex);
    return modulationRoutes;
}

// The caller must hold routeMutex. Hosted routes are left out because they reach the engines
// through synchroniseHostedParameterModulationRoutes(); bypassed and unassigned ones are left out
// because they modulate nothing. A list of one active track route, one bypassed and one hosted
// route gives a table of one entry.
void PluginProcessor::publishModulationRoutingSnapshotUnlocked()
{
    std::array<ModulationRoutingEntry, ModulationRoutingSnapshot::capacity> entries {};
    std::size_t count = 0;

    for (const auto& route : modulationRoutes)
    {
        // Once the table is full, later track routes in list order are left out of it.
        if (count >= entries.size())
            break;

        if (route.targetKind == ModulationTargetKind::track && ! route.bypassed)
            entries[count++] = { route.id, route.source, route.track, static_cast<std::uint8_t> (route.destination), route.amount };
    }

    publishModulationRoutingEntriesUnlocked ({ entries.data(), count });
}

// Copies routes and tracks one after the other, each call done before the next begins, so
// routeMutex is free while the engines work. Must not be called with routeMutex held, because
// getModulationRoutes() takes it.
void PluginProcessor::synchroniseHostedParameterModulationRoutes()
{
    const auto routes = getModulationRoutes();
    const auto runtimes = getTrackRuntimeSnapshot();

    for (std::size_t index = 0; index < runtimes.size(); ++index)
    {
        // Built afresh for each track and sent even when empty: that is how an engine learns that
        // its last hosted route was removed or bypassed. A route's track number is the position in
        // the snapshot.
        std::vector<HostedParameterModulationRouteDefinition> definitions;

        for (const auto& route : routes)
            if (route.targetKind == ModulationTargetKind::hosted && ! route.bypassed
                && route.track == static_cast<std::int32_t> (index))
                definitions.push_back ({ route.source, route.amount, route.hostedTarget });

        runtimes[index]->engine->setHostedParameterModulationRoutes (std::move (definitions));
    }
}

HostedModulationCatalog PluginProcessor::getHostedModulationCatalog (int track) const
{
    if (const auto runtime = getTrackRuntime (track))
        return runtime->engine->getHostedModulationCatalog();

    return {};
}

HostedModulationCatalogStamp PluginProcessor::getHostedModulationCatalogStamp (int track) const
{
    if (const auto runtime = getTrackRuntime (track))
    {
        auto stamp = runtime->engine->getHostedModulationCatalogStamp();
        // The engine's stamp is completed with the track's id, so that stamps taken from different
        // tracks can be told apart.
        stamp.trackId = runtime->id;
        return stamp;
    }

    return {};
}

std::optional<float> PluginProcessor::getHostedModulationBaseValue (int track, const HostedModulationCatalog& catalogue,
                                                                    size_t parameterIndex) const
{
    if (const auto runtime = getTrackRuntime (track))
        return runtime->engine->getHostedModulationBaseValue (catalogue, parameterIndex);

    return std::nullopt;
}

// Adds up what the macros currently contribute to one track's own destinations. Hosted and
// bypassed routes do not count, and a track out of range gets the default state.
TrackModulationState PluginProcessor::getTrackModulationState (int track) const
{
    TrackModulationState state;

    if (track < 0 || track >= getTrackCount())
        return state;

    std::array<float, 8> macros {};

    // A macro without a parameter reads as 0 and so contributes nothing.
    for (std::size_t n = 0; n < macros.size(); ++n)
        macros[n] = macroSourceParameters[n] != nullptr ? macroSourceParameters[n]->get() : 0.0f;

    const auto slots = slotsByDestination();
    const std::scoped_lock routeScope (routeMutex);

    for (const auto& route : modulationRoutes)
    {
        const auto destination = static_cast<std::size_t> (route.destination);

        // The tests on source and destination also guard the array accesses below: there are eight
        // macros, so source 7 is the last that may index them.
        if (route.track != track || route.targetKind != ModulationTargetKind::track || route.bypassed || route.source > 7
            || destination >= slots.size())
            continue;

        // Macro and amount are clamped before they are multiplied, so the depth stays within -1 to
        // 1: a macro at 0.5 with an amount of -0.4 gives -0.2.
        const auto depth = std::clamp (macros[route.source], 0.0f, 1.0f) * std::clamp (route.amount, -1.0f, 1.0f);
        auto& slot = state.values.*slots[destination];
        // Adds depth times scale to what earlier routes left in the slot. With a depth of -0.2 and
        // a scale of 10 the slot falls by 2. The sum itself is not clamped here.
        slot = std::fma (depth, modulationDestinationScales[destination], slot);
        // One bit per macro: sources 0 and 2 on the same destination give 1 + 4 = 5. The bit is
        // set even when the macro stands at 0.
        state.sourceMasks[destination] = static_cast<std::uint8_t> (state.sourceMasks[destination] | (1u << route.source));
    }

    return state;
}

//==============================================================================
bool PluginProcessor::isSampleTrackAt (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr && runtime->engine->isSampleTrack();
}

bool PluginProcessor::passesModulationRouteRules (const ModulationRoute& route) const
{
    if (! isValidModulationRoute (route, getTrackCount()))
        return false;

    // Some destinations apply to sample tracks alone, so a track route to one of them also needs
    // its track to be a sample track. Hosted and unassigned routes pass on the first check.
    return route.targetKind != ModulationTargetKind::track
        || ! isSampleOnlyModulationDestination (static_cast<int> (route.destination)) || isSampleTrackAt (route.track);
}

// Runs the plan and then, if it allows, the edit. Returns true when the list was changed or the
// plan found it already as wanted, and false when the state is busy, the plan refuses or the edit
// backs out. An edit must leave the list untouched when it returns false, because nothing is
// published then.
bool PluginProcessor::writeModulationRoutes (const RouteWritePlanner& plan, const RouteWriteEdit& edit)
{
    // Tried rather than waited for, so a caller gets false at once while another thread holds the
    // state. It is held until the method returns.
    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load())
        return false;

    // Remembered because a restore can begin and end while the gesture opens; the flag alone would
    // then read false again.
    const auto restoreGeneration = hostStateRestoreGeneration.load();

    {
        const std::scoped_lock routeScope (routeMutex);

        switch (plan (modulationRoutes))
        {
            case RouteWritePlan::refuse:    return false;
            case RouteWritePlan::unchanged: return true;
            case RouteWritePlan::asUndoStep: break;
            case RouteWritePlan::withoutHistory:
                // Plan and edit share one hold of routeMutex, so nothing can change between them.
                // No gesture, engine update or change mark follows; the operations that choose
                // this plan touch unassigned routes, which are neither saved nor sent to an
                // engine.
                if (! edit (modulationRoutes))
                    return false;

                publishModulationRoutingSnapshotUnlocked();
                modulationRouteRevision.fetch_add (1);
                return true;
        }
    }

    // The gesture calls out to the host: never under routeMutex.
    beginHostStateChangeGesture();
    // Closes the gesture on every way out, including the early returns below. It runs before
    // stateScope is destroyed, so the state lock is still held then.
    const juce::ErasedScopeGuard endGesture ([this] { endHostStateChangeGesture (false); });

    // The gesture may have let a restore or another writer in; the restore check catches the
    // one, the edit's own second look the other.
    if (hostStateRestoreGeneration.load() != restoreGeneration || hostStateRestoreInProgress.load())
        return false;

    {
        const std::scoped_lock routeScope (routeMutex);

        if (! edit (modulationRoutes))
            return false;

        // Table and revision follow the list under the same lock, so a reader holding routeMutex
        // never sees a new list with an old revision.
        publishModulationRoutingSnapshotUnlocked();
        modulationRouteRevision.fetch_add (1);
    }

    // Waits until routeMutex is released, because it takes that mutex itself. The change is marked
    // while the gesture is still open.
    synchroniseHostedParameterModulationRoutes();
    markHostStateChanged();
    return true;
}

namespace
{
    // Two overloads, because a plan sees a const list while an edit needs an iterator it can write
    // through or erase. Both return end() for an unknown id.
    std::vector<ModulationRoute>::iterator findRoute (std::vector<ModulationRoute>& routes, std::int32_t id)
    {
        return std::find_if (routes.begin(), routes.end(), [id] (const ModulationRoute& route) { return route.id == id; });
    }

    std::vector<ModulationRoute>::const_iterator findRoute (const std::vector<ModulationRoute>& routes, std::int32_t id)
    {
        return std::find_if (routes.begin(), routes.end(), [id] (const ModulationRoute& route) { return route.id == id; });
    }
}

// Replaces the listed route of the same id. With expectedPrevious the call just moves the route to
// a new target and is refused if the route no longer points where the caller last saw it. Returns
// true without a change when the route is already as wanted.
bool PluginProcessor::updateModulationRoute (const ModulationRoute& wantedRoute, const ModulationRoute* expectedPrevious)
{
    // The rules read the track list, which must not be locked under routeMutex.
    if (! passesModulationRouteRules (wantedRoute))
        return false;

    auto wanted = wantedRoute;
    // Carries the route as the plan saw it over to the edit, which compares it with the list once
    // the gesture is open.
    ModulationRoute listedCopy;

    const auto plan = [&] (const std::vector<ModulationRoute>& routes)
    {
        const auto listed = findRoute (routes, wanted.id);

        if (listed == routes.end())
            return RouteWritePlan::refuse;

        if (expectedPrevious != nullptr)
        {
            // If the caller saw the route on pan and it has since moved to volume, the request
            // rests on an old view and is refused.
            if (expectedPrevious->id != wanted.id || ! modulationRouteDestinationMatches (*listed, *expectedPrevious))
                return RouteWritePlan::refuse;

            // Only where the route points changes; its source, depth and bypass stay as listed.
            wanted.source = listed->source;
            wanted.amount = listed->amount;
            wanted.bypassed = listed->bypassed;
        }

        // Comes after the listed source has been taken over, so the route is compared as it will
        // be stored.
        if (hasDuplicateBinding (routes, wanted))
            return RouteWritePlan::refuse;

        if (modulationRoutesExactlyMatch (*listed, wanted))
            return RouteWritePlan::unchanged;

        listedCopy = *listed;

        // Unassigned routes are not saved: pointing one nowhere else is no undo step.
        return listed->targetKind == ModulationTargetKind::unassigned && wanted.targetKind == ModulationTargetKind::unassigned
                   ? RouteWritePlan::withoutHistory
                   : RouteWritePlan::asUndoStep;
    };

    const auto edit = [&] (std::vector<ModulationRoute>& routes)
    {
        const auto listed = findRoute (routes, wanted.id);

        // Both tests repeat what the plan settled: the route may have been edited or removed
        // meanwhile, or another route may have taken the wanted binding.
        if (listed == routes.end() || ! modulationRoutesExactlyMatch (*listed, listedCopy) || hasDuplicateBinding (routes, wanted))
            return false;

        // A track removed while the gesture opened leaves an assigned route pointing past the list.
        if (wanted.targetKind != ModulationTargetKind::unassigned && wanted.track >= getTrackCount())
            return false;

        *listed = wanted;
        return true;
    };

    return writeModulationRoutes (plan, edit);
}

// Returns the new route's id, or 0 if none was added, which is why 0 is no usable id.
std::int32_t PluginProcessor::addUnassignedModulationRoute()
{
    std::int32_t addedId = 0;

    const auto plan = [this] (const std::vector<ModulationRoute>& routes)
    {
        // The route must have a track to be assigned to later and room in the list.
        return getTrackCount() < 1 || routes.size() >= static_cast<std::size_t> (maximumModulationRouteCount)
                   ? RouteWritePlan::refuse
                   : RouteWritePlan::withoutHistory;
    };

    // Runs under the same hold of routeMutex as the plan, so the count needs no second check.
    const auto edit = [&] (std::vector<ModulationRoute>& routes)
    {
        // An exhausted search keeps the advanced counter, so the next try starts further on.
        const auto id = takeFreshModulationRouteIdUnlocked();

        if (id == 0)
            return false;

        ModulationRoute route;
        route.id = id;
        route.targetKind = ModulationTargetKind::unassigned;
        routes.push_back (route);
        addedId = id;
        return true;
    };

    return writeModulationRoutes (plan, edit) ? addedId : 0;
}

// Adds an active route at full depth as one undo step. The tracks are examined first, before
// writeModulationRoutes() takes routeMutex.
bool PluginProcessor::addTrackModulationRoute (int track, ModulationDestination destination, int source)
{
    const auto destinationIndex = static_cast<int> (destination);

    if (track < 0 || track >= getTrackCount() || destinationIndex >= modulationDestinationCount || source < 0 || source > 7
        || (isSampleOnlyModulationDestination (destinationIndex) && ! isSampleTrackAt (track)))
        return false;

    ModulationRoute wanted;
    wanted.source = static_cast<std::uint8_t> (source);
    wanted.track = track;
    wanted.destination = destination;
    wanted.amount = 1.0f;
    wanted.targetKind = ModulationTargetKind::track;

    // A bypassed route of the same binding blocks the add as well.
    const auto mayAdd = [&] (const std::vector<ModulationRoute>& routes)
    {
        return routes.size() < static_cast<std::size_t> (maximumModulationRouteCount)
            && std::none_of (routes.begin(), routes.end(),
                             [&] (const ModulationRoute& route) { return modulationRouteBindingsMatch (route, wanted); });
    };

    const auto plan = [&] (const std::vector<ModulationRoute>& routes)
    {
        return mayAdd (routes) ? RouteWritePlan::asUndoStep : RouteWritePlan::refuse;
    };

    // Room and binding are checked again, since both may have been used up while the gesture
    // opened. The id is taken after that, so an add refused here uses none.
    const auto edit = [&] (std::vector<ModulationRoute>& routes)
    {
        if (! mayAdd (routes))
            return false;

        wanted.id = takeFreshModulationRouteIdUnlocked();

        if (wanted.id == 0)
            return false;

        routes.push_back (wanted);
        return true;
    };

    return writeModulationRoutes (plan, edit);
}

// Removes every route from any source to this destination of the track, bypassed ones included, as
// one undo step. Returns false when there is nothing to remove, so no empty undo step arises.
bool PluginProcessor::clearTrackModulationRoutes (int track, ModulationDestination destination)
{
    if (track < 0 || track >= getTrackCount() || static_cast<int> (destination) >= modulationDestinationCount)
        return false;

    const auto isCleared = [&] (const ModulationRoute& route)
    {
        return route.track == track && route.targetKind == ModulationTargetKind::track && route.destination == destination;
    };

    const auto plan = [&] (const std::vector<ModulationRoute>& routes)
    {
        return std::any_of (routes.begin(), routes.end(), isCleared) ? RouteWritePlan::asUndoStep : RouteWritePlan::refuse;
    };

    // Matches again by rule and not by remembered routes, so one added while the gesture opened
    // goes too. If none is left by then, the result is false.
    const auto edit = [&] (std::vector<ModulationRoute>& routes) { return std::erase_if (routes, isCleared) > 0; };

    return writeModulationRoutes (plan, edit);
}

bool PluginProcessor::removeModulationRoute (std::int32_t id)
{
    if (id == 0)
        return false;

    // Filled by the plan and compared by the edit.
    ModulationRoute seen;

    const auto plan = [&] (const std::vector<ModulationRoute>& routes)
    {
        const auto listed = findRoute (routes, id);

        if (listed == routes.end())
            return RouteWritePlan::refuse;

        seen = *listed;
        // Unassigned routes are never saved: removing one is no undo step.
        return seen.targetKind == ModulationTargetKind::unassigned ? RouteWritePlan::withoutHistory : RouteWritePlan::asUndoStep;
    };

    // The route must still be the one seen: a change made while the gesture opened wins.
    const auto edit = [&] (std::vector<ModulationRoute>& routes)
    {
        const auto listed = findRoute (routes, id);

        if (listed == routes.end() || ! modulationRoutesExactlyMatch (*listed, seen))
            return false;

        routes.erase (listed);
        return true;
    };

    return writeModulationRoutes (plan, edit);
}

// Removes a route just as long as it is still unassigned. If it has been given a target since the
// caller looked, the call is refused and the route stays.
bool PluginProcessor::removeUnassignedModulationRoute (std::int32_t id)
{
    const auto isUnassignedRoute = [id] (const ModulationRoute& route)
    {
        return id != 0 && route.id == id && route.targetKind == ModulationTargetKind::unassigned;
    };

    const auto plan = [&] (const std::vector<ModulationRoute>& routes)
    {
        return std::any_of (routes.begin(), routes.end(), isUnassignedRoute) ? RouteWritePlan::withoutHistory
                                                                              : RouteWritePlan::refuse;
    };

    const auto edit = [&] (std::vector<ModulationRoute>& routes) { return std::erase_if (routes, isUnassignedRoute) > 0; };

    return writeModulationRoutes (plan, edit);
}

//==============================================================================
// The saved state's view of the list
std::vector<pluginState::SavedRoute> PluginProcessor::getSavedModulationRoutes() const
{
    std::vector<pluginState::SavedRoute> saved;
    const std::scoped_lock routeScope (routeMutex);
    saved.reserve (modulationRoutes.size());

    for (const auto& route : modulationRoutes)
        if (route.targetKind != ModulationTargetKind::unassigned)
            saved.push_back (savedFromRoute (route));

    return saved;
}

// The caller must hold routeMutex. The engines are not told here:
// synchroniseHostedParameterModulationRoutes() takes that mutex itself and so belongs after its
// release.
void PluginProcessor::replaceModulationRoutesFromStateUnlocked (const std::vector<pluginState::SavedRoute>& routes)
{
    std::vector<ModulationRoute> restored;
    // The swap hands this capacity to the live list, so adding routes up to the maximum does not
    // reallocate it.
    restored.reserve (maximumModulationRouteCount);
    std::int32_t largest = 0;

    for (const auto& saved : routes)
    {
        restored.push_back (routeFromSaved (saved));
        largest = std::max (largest, saved.id);
    }

    // Unassigned routes are not saved, so a restore drops them with the rest of the list.
    modulationRoutes.swap (restored);
    // Goes on after the largest saved id: ids 3 and 7 give 8. An empty list starts at 1, and so
    // does a list that holds the largest possible id, where adding one would overflow.
    nextModulationRouteId = largest == 0 || largest == std::numeric_limits<std::int32_t>::max() ? 1 : largest + 1;
    publishModulationRoutingSnapshotUnlocked();
    modulationRouteRevision.fetch_add (1);
}
} // namespace quenova
