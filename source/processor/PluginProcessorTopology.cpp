#include "processor/PluginProcessor.h"

#include <limits>

/*  Implementation notes

    Insert, duplicate and remove run on the message thread while the audio thread keeps
    processing. Each builds the new list aside holding only the state lock (creating, preparing
    and restoring a track takes the engine's own locks, which must never nest inside the
    processor's). Then, with processing suspended, it takes the callback lock (so no block is
    running), configurationMutex (insert and duplicate: the new track was prepared with a copy of
    the configuration, which must still be the live one), trackListMutex and routeMutex, in that
    order, and swaps only when the layout revision and the restore generation it noted are
    unchanged. The old list dies after every lock but the state lock is released, so a track
    engine is never destroyed under a processor lock.

    A new track's latency and host-state callbacks stay off until it has joined the list: loading
    its child or applying its copied state adds no undo step and no latency refresh.
*/

namespace quenova
{
struct PluginProcessor::TopologySwap
{
    enum class Operation
    {
        insert,
        duplicate,
        remove
    };

    Operation operation = Operation::insert;
    int index = 0;
    /** The built list; after the swap, the old one. */
    std::vector<std::shared_ptr<TrackRuntime>> next;
    std::uint64_t layoutRevision = 0;
    std::uint64_t restoreGeneration = 0;
    ProcessingConfiguration configuration;
    std::shared_ptr<TrackRuntime> added, source, removed;
    std::vector<ModulationRoute> routeCopies;

    /** The list as it stands now, with the counters that tell the swap whether it changed meanwhile. */
    void captureCurrent (const PluginProcessor& processor)
    {
        next = processor.getTrackRuntimeSnapshot();
        layoutRevision = processor.getTrackLayoutRevision();
        restoreGeneration = processor.hostStateRestoreGeneration.load();
    }
};

namespace
{
    constexpr auto maximumTrackCount = static_cast<std::size_t> (std::numeric_limits<std::int32_t>::max());

    /** Closes the host-state gesture on every way out of a topology change. */
    struct TopologyGestureScope
    {
        PluginProcessor& processor;
        bool open = false;

        void begin()
        {
            processor.beginHostStateChangeGesture();
            open = true;
        }

        ~TopologyGestureScope()
        {
            if (open)
                processor.endHostStateChangeGesture (false);
        }
    };
}

//==============================================================================
bool PluginProcessor::insertTrackAfter (int index, bool sampleTrack)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load())
        return false;

    TopologySwap swap;
    TopologyGestureScope gesture { *this };

    try
    {
        swap.captureCurrent (*this);

        if (index < 0 || static_cast<std::size_t> (index) >= swap.next.size() || swap.next.size() >= maximumTrackCount)
            return false;

        swap.operation = TopologySwap::Operation::insert;
        swap.index = index;
        gesture.begin();

        swap.added = createTrackRuntime();
        // Track positions 0..15 listen to MIDI channels 1..16; later ones to none.
        swap.added->midiInputChannel.store (index <= 14 ? index + 2 : 0);

        if (sampleTrack)
            swap.added->engine->initialiseSampleTrack();

        swap.configuration = getProcessingConfiguration();

        if (swap.configuration.prepared)
            prepareTrackRuntime (*swap.added, swap.configuration);

        swap.next.insert (swap.next.begin() + index + 1, swap.added);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }

    return swapTrackList (swap);
}

bool PluginProcessor::duplicateTrack (int index)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load())
        return false;

    TopologySwap swap;
    TopologyGestureScope gesture { *this };

    try
    {
        swap.captureCurrent (*this);

        if (index < 0 || static_cast<std::size_t> (index) >= swap.next.size() || swap.next.size() >= maximumTrackCount)
            return false;

        swap.operation = TopologySwap::Operation::duplicate;
        swap.index = index;
        swap.source = swap.next[static_cast<std::size_t> (index)];

        if (swap.source == nullptr)
            return false;

        const auto isSourceRoute = [index] (const ModulationRoute& route)
        { return route.targetKind != ModulationTargetKind::unassigned && route.track == index; };

        {
            const std::scoped_lock routeScope (routeMutex);
            const auto count = std::count_if (modulationRoutes.begin(), modulationRoutes.end(), isSourceRoute);

            if (static_cast<std::size_t> (count) + modulationRoutes.size() > maximumModulationRouteCount)
                return false;
        }

        const auto& source = *swap.source;
        juce::XmlElement element ("TRACK");
        element.setAttribute ("index", index);
        element.setAttribute ("volumeMilliDecibels", source.volumeMilliDecibels.load());
        element.setAttribute ("pan", source.pan.load());
        source.engine->appendStateToXml (element);

        juce::String error;
        auto validated = TrackEngine::validateRestoreState (element, pluginState::schemaVersion, error);

        if (! validated.has_value())
            return false;

        // Both tracks share the one immutable sample object.
        validated->sampleAsset = source.engine->getSampleAsset();

        swap.added = createTrackRuntime();
        auto& added = *swap.added;
        added.audioOutput.store (source.audioOutput.load());
        added.midiInputChannel.store (source.midiInputChannel.load());
        added.mixFlags.store (source.mixFlags.load() & (TrackRuntime::mutedBit | TrackRuntime::soloedBit));
        added.volumeMilliDecibels.store (source.volumeMilliDecibels.load());
        added.pan.store (source.pan.load());

        swap.configuration = getProcessingConfiguration();

        if (swap.configuration.prepared)
            prepareTrackRuntime (added, swap.configuration);

        // A full restore: the copy reloads the child from its saved description and state.
        added.engine->restoreState (std::move (*validated));

        std::vector<HostedParameterModulationRouteDefinition> hosted;

        {
            const std::scoped_lock routeScope (routeMutex);

            for (const auto& route : modulationRoutes)
                if (isSourceRoute (route))
                    swap.routeCopies.push_back (route);
        }

        for (const auto& route : swap.routeCopies)
            if (route.targetKind == ModulationTargetKind::hosted && ! route.bypassed)
                hosted.push_back ({ route.source, route.amount, route.hostedTarget });

        if (! added.engine->setHostedParameterModulationRoutes (std::move (hosted)))
            return false;

        swap.next.insert (swap.next.begin() + index + 1, swap.added);
        gesture.begin();
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }

    return swapTrackList (swap);
}

bool PluginProcessor::removeTrack (int index)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load())
        return false;

    TopologySwap swap;
    TopologyGestureScope gesture { *this };

    try
    {
        swap.captureCurrent (*this);

        // The last track can never be removed.
        if (index < 0 || static_cast<std::size_t> (index) >= swap.next.size() || swap.next.size() < 2)
            return false;

        swap.operation = TopologySwap::Operation::remove;
        swap.index = index;
        swap.removed = swap.next[static_cast<std::size_t> (index)];
        swap.next.erase (swap.next.begin() + index);
        gesture.begin();
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }

    return swapTrackList (swap);
}

//==============================================================================
bool PluginProcessor::swapTrackList (TopologySwap& swap)
{
    using Operation = TopologySwap::Operation;

    const auto suspendedHere = ! isSuspended();

    if (suspendedHere)
        suspendProcessing (true);

    const auto adds = swap.operation != Operation::remove;
    bool swapped = false;

    {
        const juce::ScopedLock callbackScope (getCallbackLock());
        std::unique_lock configurationScope (configurationMutex, std::defer_lock);

        if (adds)
            configurationScope.lock();

        const std::scoped_lock trackScope (trackListMutex);
        const auto size = tracks.size();
        const auto index = static_cast<std::size_t> (swap.index);

        auto unchanged = index < size && getTrackLayoutRevision() == swap.layoutRevision
                      && hostStateRestoreGeneration.load() == swap.restoreGeneration
                      && (adds ? size < maximumTrackCount : size >= 2);

        if (unchanged && adds)
        {
            const auto& live = processingConfiguration;
            unchanged = live.generation == swap.configuration.generation && live.prepared == swap.configuration.prepared
                     && live.nonRealtime == swap.configuration.nonRealtime
                     && (! live.prepared || swap.added->preparedConfigurationGeneration == live.generation);
        }

        if (unchanged && swap.operation == Operation::duplicate)
            unchanged = tracks[index] == swap.source;

        if (unchanged)
        {
            const std::scoped_lock routeScope (routeMutex);

            switch (swap.operation)
            {
                case Operation::insert:
                    remapModulationRoutesForInsertionUnlocked (swap.index + 1);
                    swapped = true;
                    break;
                case Operation::duplicate:
                    swapped = duplicateModulationRoutesForTrackUnlocked (swap.routeCopies, swap.index + 1);
                    break;
                case Operation::remove:
                    swap.removed->latencyCallbacksEnabled.store (false);
                    swap.removed->hostStateCallbacksEnabled.store (false);
                    remapModulationRoutesForRemovalUnlocked (swap.index);
                    swapped = true;
                    break;
            }

            if (swapped)
            {
                tracks.swap (swap.next);

                if (adds)
                    enableTrackCallbacks (*swap.added);

                trackCount.store (static_cast<std::int32_t> (tracks.size()), std::memory_order_release);
                trackLayoutRevision.fetch_add (1, std::memory_order_acq_rel);
            }
        }
    }

    if (swapped && swap.removed != nullptr)
    {
        // Gestures the removed child's editor left open would otherwise never close.
        const auto openGestures = retireTrackHostStateCallbacks (*swap.removed);

        for (int i = 0; i < openGestures; ++i)
            endHostStateChangeGesture (true);
    }

    if (swapped)
    {
        refreshHostedLatency();
        markHostStateChanged();
    }

    if (suspendedHere)
        suspendProcessing (false);

    return swapped;
}

void PluginProcessor::enableTrackCallbacks (TrackRuntime& track)
{
    track.latencyCallbacksEnabled.store (true);
    track.hostStateCallbacksEnabled.store (true);
}

//==============================================================================
// Routes that name tracks by index follow the list. Unassigned routes name no track.
void PluginProcessor::remapModulationRoutesForInsertionUnlocked (int newIndex)
{
    bool moved = false;

    for (auto& route : modulationRoutes)
        if (route.targetKind != ModulationTargetKind::unassigned
            && static_cast<std::uint32_t> (route.track) >= static_cast<std::uint32_t> (newIndex))
        {
            ++route.track;
            moved = true;
        }

    if (moved)
    {
        publishModulationRoutingSnapshotUnlocked();
        modulationRouteRevision.fetch_add (1);
    }
}

std::int32_t PluginProcessor::takeFreshModulationRouteIdUnlocked()
{
    auto candidate = nextModulationRouteId < 2 ? 1 : nextModulationRouteId;

    for (int attempt = 0; attempt <= maximumModulationRouteCount; ++attempt)
    {
        const auto taken = std::any_of (modulationRoutes.begin(), modulationRoutes.end(),
                                        [candidate] (const ModulationRoute& route) { return route.id == candidate; });
        nextModulationRouteId = candidate == std::numeric_limits<std::int32_t>::max() ? 1 : candidate + 1;

        if (! taken)
            return candidate;

        candidate = nextModulationRouteId;
    }

    return 0;
}

bool PluginProcessor::duplicateModulationRoutesForTrackUnlocked (std::vector<ModulationRoute>& copies, int newIndex)
{
    if (modulationRoutes.size() + copies.size() > static_cast<std::size_t> (maximumModulationRouteCount))
        return false;

    const auto nextIdBefore = nextModulationRouteId;

    for (auto& copy : copies)
    {
        copy.id = takeFreshModulationRouteIdUnlocked();
        copy.track = newIndex;

        // Copies take ascending ids from one counter, so they never collide with each other.
        if (copy.id == 0)
        {
            nextModulationRouteId = nextIdBefore;
            return false;
        }
    }

    bool moved = false;

    for (auto& route : modulationRoutes)
        if (route.targetKind != ModulationTargetKind::unassigned
            && static_cast<std::uint32_t> (route.track) >= static_cast<std::uint32_t> (newIndex))
        {
            ++route.track;
            moved = true;
        }

    modulationRoutes.insert (modulationRoutes.end(), copies.begin(), copies.end());

    if (moved || ! copies.empty())
    {
        publishModulationRoutingSnapshotUnlocked();
        modulationRouteRevision.fetch_add (1);
    }

    return true;
}

void PluginProcessor::remapModulationRoutesForRemovalUnlocked (int removedIndex)
{
    const auto sizeBefore = modulationRoutes.size();
    std::erase_if (modulationRoutes, [removedIndex] (const ModulationRoute& route)
                   { return route.targetKind != ModulationTargetKind::unassigned && route.track == removedIndex; });
    auto changed = modulationRoutes.size() != sizeBefore;

    for (auto& route : modulationRoutes)
        if (route.targetKind != ModulationTargetKind::unassigned
            && static_cast<std::uint32_t> (route.track) > static_cast<std::uint32_t> (removedIndex))
        {
            --route.track;
            changed = true;
        }

    if (changed)
    {
        publishModulationRoutingSnapshotUnlocked();
        modulationRouteRevision.fetch_add (1);
    }
}
} // namespace quenova
