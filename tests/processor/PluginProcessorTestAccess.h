/*
 * Static functions through which tests read, set and drive the processor's private members; the
 * struct holds no data, so each call works on the processor it is given. Reads of the cached host
 * state, the route id and the gesture depth take the lock that guards them and hand back a copy,
 * while atomic fields are simply loaded. Functions that change the track list take the callback
 * lock first and the list mutex second, then update list, count and layout revision together.
 * Hooks and clocks are plain assignments, so they belong before the work that will call them.
 */
#pragma once

#include "processor/PluginProcessor.h"

#include <mutex>

namespace quenova
{
/** The processor's test seam: its private locks and the audio-thread fields that no public
    operation shows. Tests only; the processor names this struct a friend.
*/
struct PluginProcessorTestAccess
{
    static std::mutex& configurationMutex (PluginProcessor& processor) { return processor.configurationMutex; }
    // A recursive mutex lets its owning thread lock it again, so a test that wants the processor
    // to find it busy has to hold it on another thread.
    static std::recursive_mutex& stateLock (PluginProcessor& processor) { return processor.stateLock; }
    static int wantedLatencySamples (const PluginProcessor& processor) { return processor.wantedLatencySamples.load(); }
    static bool isLatencyChangePending (const PluginProcessor& processor) { return processor.latencyChangePending.load(); }
    static bool isLatencyTimerRunning (const PluginProcessor& processor) { return processor.hostedLatencyRefreshTimer.isRunning(); }
    /** As a hosted child's latency would: the plug-in latency, and delay lines long enough. */
    static void setReportedLatency (PluginProcessor& processor, int samples)
    {
        // Stored before the loop, so the new latency is already in place when each track is
        // prepared again.
        processor.reportedLatencySamples.store (samples);

        for (const auto& track : processor.getTrackRuntimeSnapshot())
            processor.prepareTrackRuntime (*track, processor.getProcessingConfiguration());
    }

    static std::shared_ptr<const juce::MemoryBlock> cachedHostState (PluginProcessor& processor)
    {
        std::shared_ptr<const pluginState::BlobParts> parts;
        {
            // Only the shared pointer is copied under the mutex. That reference keeps the parts
            // alive, so joining them can happen after the lock is released even if the processor
            // replaces its cache meanwhile.
            const std::scoped_lock cacheScope (processor.cachedHostStateMutex);
            parts = processor.cachedHostState;
        }

        // Null tells a test that nothing is cached, which an empty block would not.
        if (parts == nullptr)
            return nullptr;

        // Each call joins the parts into a new block, so two results must be compared by their
        // bytes; different pointers do not mean that the cache was rebuilt.
        auto blob = std::make_shared<juce::MemoryBlock>();
        parts->writeTo (*blob);
        return blob;
    }

    static int nextModulationRouteId (PluginProcessor& processor)
    {
        const std::scoped_lock routeScope (processor.routeMutex);
        return processor.nextModulationRouteId;
    }

    static void setBeforeRestoreSwap (PluginProcessor& processor, std::function<void()> hook)
    {
        processor.beforeRestoreSwapForTest = std::move (hook);
    }

    /** Off: every block does the full work, for comparing the shortcuts with it. */
    static void setBlockShortcutsEnabled (PluginProcessor& processor, bool enabled) { processor.blockShortcutsEnabled = enabled; }

    static void serviceDeferredHostRequests (PluginProcessor& processor) { processor.serviceDeferredHostRequests(); }

    static void publishRoutes (PluginProcessor& processor, std::initializer_list<ModulationRoutingEntry> entries)
    {
        // The function called next does no locking of its own, so the route mutex must be held
        // around it. Nothing is added to modulationRoutes here: only the given entries are passed
        // on for publishing.
        const std::scoped_lock routeScope (processor.getRouteMutex());
        processor.publishModulationRoutingEntriesUnlocked ({ entries.begin(), entries.size() });
    }

    /** Adds a prepared track at the end of the list, as a topology change would. */
    static std::shared_ptr<PluginProcessor::TrackRuntime> appendTrack (PluginProcessor& processor, bool sampleTrack,
                                                                       int midiChannel)
    {
        // Kind, MIDI channel and preparation are settled while the track is still outside the
        // list, so the audio thread cannot meet it half built.
        auto track = processor.createTrackRuntime();

        if (sampleTrack)
            track->engine->initialiseSampleTrack();

        track->midiInputChannel.store (midiChannel);
        processor.prepareTrackRuntime (*track, processor.getProcessingConfiguration());

        {
            // The callback lock keeps a host block from running during the swap. removeTrack takes
            // the two locks in the same order; taking them the other way round on another thread
            // could deadlock.
            const juce::ScopedLock callbackScope (processor.getCallbackLock());
            const std::scoped_lock trackScope (processor.trackListMutex);
            processor.tracks.push_back (track);
            // The atomic count mirrors the vector's size and has to be stored with every change of
            // the list. The revision rises by one per change, so an index remembered with an older
            // revision can be recognised as stale.
            processor.trackCount.store (static_cast<int> (processor.tracks.size()));
            processor.trackLayoutRevision.fetch_add (1);
        }

        // Callbacks are enabled last, when the track can already be found in the list.
        track->latencyCallbacksEnabled.store (true);
        track->hostStateCallbacksEnabled.store (true);
        return track;
    }

    //==============================================================================
    // Gestures and restores, as the editing tests observe them
    static int gestureDepth (PluginProcessor& processor)
    {
        const juce::SpinLock::ScopedLockType gestureScope (processor.hostGestureLock);
        return processor.hostGestureDepth;
    }

    static bool isHostStateChanged (const PluginProcessor& processor) { return processor.hostStateChanged.load(); }

    /** As a host restore's bracket does: the generation rises as a restore begins. */
    static void setRestoreInProgress (PluginProcessor& processor, bool inProgress)
    {
        // Only the start of a restore counts: a true and false pair raises the generation by one.
        // It rises before the flag is set, so a thread that sees the flag sees the new generation
        // as well.
        if (inProgress)
            processor.hostStateRestoreGeneration.fetch_add (1);

        processor.hostStateRestoreInProgress.store (inProgress);
    }

    /** Adds a route as the editor's writers do (no gesture, no checks). */
    static void addRoute (PluginProcessor& processor, const ModulationRoute& route)
    {
        // List, published table and revision change under one hold of the mutex, so whoever takes
        // it finds them in step. The caller picks the id; nextModulationRouteId is not advanced
        // here.
        const std::scoped_lock routeScope (processor.routeMutex);
        processor.modulationRoutes.push_back (route);
        processor.publishModulationRoutingSnapshotUnlocked();
        processor.modulationRouteRevision.fetch_add (1);
    }

    static void setNextModulationRouteId (PluginProcessor& processor, std::int32_t id)
    {
        const std::scoped_lock routeScope (processor.routeMutex);
        processor.nextModulationRouteId = id;
    }

    static ModulationRoutingSnapshot routingTable (PluginProcessor& processor)
    {
        // The pin keeps this buffer from being reused while it is read. The return value is copied
        // before the pin is destroyed, so the caller owns an independent table.
        const TripleBufferedSnapshot<ModulationRoutingSnapshot, 3>::Pin pin (processor.routingSnapshot);
        return pin.value();
    }

    static const TransportFollower& follower (const PluginProcessor& processor) { return processor.transportFollower; }

    // History, host undo and host notification
    static PluginHistory& history (PluginProcessor& processor) { return processor.history; }
    static int pendingHostUndoRevision (const PluginProcessor& processor) { return processor.pendingHostUndoRevision.load(); }
    static bool isHostUndoGestureOpen (const PluginProcessor& processor) { return processor.hostUndoGestureOpen.load(); }
    static bool isServiceTimerRunning (const PluginProcessor& processor) { return processor.isTimerRunning(); }
    static bool isNavigationTimerRunning (const PluginProcessor& processor) { return processor.localHistoryNavigationTimer.isRunning(); }
    static void beginHostStateRestore (PluginProcessor& processor) { processor.beginHostStateRestore(); }
    static void endHostStateRestore (PluginProcessor& processor) { processor.endHostStateRestore(); }
    static void setNavigationClock (PluginProcessor& processor, std::function<std::uint32_t()> clock)
    {
        processor.navigationClockMilliseconds = std::move (clock);
    }

    /** Removes a track from the list, as a topology change would. */
    static void removeTrack (PluginProcessor& processor, int index)
    {
        // Declared outside the locked scope, so the track survives its removal from the vector
        // and, if this is the last reference, is destroyed with neither lock held.
        std::shared_ptr<PluginProcessor::TrackRuntime> removed;
        {
            const juce::ScopedLock callbackScope (processor.getCallbackLock());
            const std::scoped_lock trackScope (processor.trackListMutex);
            // The index is used as it comes and must lie between 0 and the track count minus one.
            // The pointer is copied before the erase, which invalidates the position.
            const auto position = processor.tracks.begin() + index;
            removed = *position;
            processor.tracks.erase (position);
            processor.trackCount.store (static_cast<int> (processor.tracks.size()));
            processor.trackLayoutRevision.fetch_add (1);
        }
        processor.retireTrackHostStateCallbacks (*removed);
    }

    //==============================================================================
    // Sample loading and browsing
    /** What the asynchronous update and the timer do for the sample queues. */
    static void serviceSampleWork (PluginProcessor& processor)
    {
        // Scans come first, so a load that this step puts in the queue is picked up by the same
        // call.
        processor.serviceSampleFolderScans();
        processor.serviceSampleLoads();
    }

    static void serviceSampleLoads (PluginProcessor& processor) { processor.serviceSampleLoads(); }
    static void serviceSampleFolderScans (PluginProcessor& processor) { processor.serviceSampleFolderScans(); }
    static bool hasQueuedSampleWork (const PluginProcessor& processor) { return processor.hasQueuedSampleWork(); }
    static std::size_t sampleLoadQueueSize (const PluginProcessor& processor) { return processor.sampleLoadQueue.size(); }
    static std::size_t sampleFolderScanQueueSize (const PluginProcessor& processor) { return processor.sampleFolderScanQueue.size(); }
    static int hostGestureDepth (PluginProcessor& processor)
    {
        const juce::SpinLock::ScopedLockType scope (processor.hostGestureLock);
        return processor.hostGestureDepth;
    }

    static void setSampleBudgets (PluginProcessor& processor, std::int64_t encodedBytes, std::int64_t decodedBytes)
    {
        processor.sampleEncodedBudgetBytes = encodedBytes;
        processor.sampleDecodedBudgetBytes = decodedBytes;
    }

    /** Runs on the worker at every stage of every load dispatched from now on. */
    static void setSampleLoadHook (PluginProcessor& processor, std::function<bool (SampleAsset::LoadStage)> hook)
    {
        // The hook runs on a worker thread: what it captures must outlive the loads and be safe to
        // share between threads.
        processor.sampleLoadHookForTest = std::move (hook);
    }

    static void setSampleBrowseClock (PluginProcessor& processor, std::function<double()> clock)
    {
        processor.sampleBrowseClockForTest = std::move (clock);
    }

    /** Runs on the worker before each folder scan dispatched from now on lists its folder. */
    static void setBeforeSampleFolderScan (PluginProcessor& processor, std::function<void()> hook)
    {
        processor.beforeSampleFolderScanForTest = std::move (hook);
    }
};
} // namespace quenova
