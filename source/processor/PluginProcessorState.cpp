#include "processor/PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

/*  Implementation notes

    The host may save and restore from any thread; the history does both on the message thread.
    The locks are taken in the one order PluginProcessor.cpp states. The track engines restore,
    and replacement tracks are built and prepared, under stateLock alone: the callback lock,
    configurationMutex and trackListMutex are held only for the swap.

    A restore checks and decodes everything without any processor lock, then applies under
    stateLock with processing suspended. The layout cannot change meanwhile (its changes all hold
    stateLock) and is checked before any track is touched. A prepare or release on another thread
    may change the configuration between the rebuild's preparation and its swap: the new tracks
    then follow the live configuration and the swap is tried again, so a restore that touched a
    track always swaps. The cached host blob is replaced only when the restore took.
*/

namespace quenova
{
struct PluginProcessor::RestorePlan
{
    pluginState::ParsedState state;
    pluginState::AssetList assets;
    HistoryImage canonicalImage;
    std::shared_ptr<const pluginState::BlobParts> hostBlob;   // host restores only
    bool fromHost = false;
    std::vector<std::shared_ptr<TrackRuntime>> retired;
    /** Suspends processing unless it already is; the restore resumes it at its end. */
    std::function<void()> suspendProcessingOnce;
};

namespace
{
    using AssetList = pluginState::AssetList;

    /** Resumes processing on every path when this restore suspended it. */
    struct SuspensionGuard
    {
        juce::AudioProcessor& processor;
        bool suspendedHere = false;

        void suspend()
        {
            if (! suspendedHere && ! processor.isSuspended())
            {
                processor.suspendProcessing (true);
                suspendedHere = true;
            }
        }

        ~SuspensionGuard()
        {
            if (suspendedHere)
                processor.suspendProcessing (false);
        }
    };

    void raiseToAtLeast (std::atomic<std::uint64_t>& value, std::uint64_t candidate) noexcept
    {
        auto current = value.load();

        while (current < candidate && ! value.compare_exchange_weak (current, candidate))
        {
        }
    }
} // namespace

//==============================================================================
// Host entry points
void PluginProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    try
    {
        captureStateInformation (destination, nullptr, true);
    }
    catch (const std::bad_alloc&)
    {
        destination.reset();
    }
}

void PluginProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    try
    {
        restoreStateInformation (data, sizeInBytes, nullptr);
    }
    catch (const std::bad_alloc&)
    {
    }
}

void PluginProcessor::captureHistoryState (HistoryImage& image)
{
    image.state.reset();
    image.assets.clear();
    captureStateInformation (image.state, &image.assets, false);
}

//==============================================================================
// Capture
void PluginProcessor::captureStateInformation (juce::MemoryBlock& destination, AssetList* assets, bool forHost)
{
    std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock())
    {
        const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

        if (messageManager != nullptr && messageManager->isThisTheMessageThread())
        {
            if (! forHost)
                return;

            std::shared_ptr<const pluginState::BlobParts> cached;
            {
                const std::scoped_lock cacheScope (cachedHostStateMutex);
                cached = cachedHostState;
            }

            if (cached != nullptr)
            {
                cached->writeTo (destination);
                return;
            }
        }

        stateScope.lock();
    }

    const auto runtimes = getTrackRuntimeSnapshot();
    pluginState::RootValues values;
    values.trackCount = static_cast<int> (runtimes.size());

    for (std::size_t i = 0; i < std::min<std::size_t> (runtimes.size(), 16); ++i)
    {
        const auto flags = runtimes[i]->mixFlags.load();
        values.mutedTracks |= (flags & TrackRuntime::mutedBit) != 0 ? (1u << i) : 0u;
        values.soloedTracks |= (flags & TrackRuntime::soloedBit) != 0 ? (1u << i) : 0u;
    }

    values.outputGainMilliDecibels = outputGainParameter != nullptr
                                         ? pluginState::scaledRoundHalfAwayFromZero (outputGainParameter->get(), 1000.0)
                                         : 0;
    values.hostUndoRevision = currentHostUndoRevision.load();
    values.selectedScale = globalScaleCode.load();
    values.playMode = playMode.load();

    if (forHost)
        values.play = playParameter == nullptr || static_cast<juce::AudioProcessorParameter*> (playParameter)->getValue() >= 0.5f;

    for (int n = 0; n < 8; ++n)
        values.macroBasisPoints[static_cast<std::size_t> (n)] =
            macroSourceParameters[static_cast<std::size_t> (n)] != nullptr
                ? pluginState::scaledRoundHalfAwayFromZero (macroSourceParameters[static_cast<std::size_t> (n)]->get(), 10000.0)
                : 0;

    values.routes = getSavedModulationRoutes();

    values.wantedOutputBusCount = getWantedOutputBusCount();
    auto root = pluginState::createRootElement (values);
    AssetList perTrack;
    std::vector<TrackEngine::DeferredChildStateText> childStateTexts;

    for (std::size_t i = 0; i < runtimes.size(); ++i)
    {
        const auto& runtime = *runtimes[i];
        pluginState::SavedTrack track;
        track.volumeMilliDecibels = runtime.volumeMilliDecibels.load();
        track.pan = runtime.pan.load();
        track.mixFlags = runtime.mixFlags.load();
        track.audioOutput = runtime.audioOutput.load();
        track.midiInputChannel = runtime.midiInputChannel.load();
        runtime.engine->appendStateToXml (pluginState::appendTrackElement (*root, static_cast<int> (i), track), &childStateTexts);
        perTrack.push_back (runtime.engine->getSampleAsset());
    }

    auto sorted = pluginState::collectAssets (perTrack);
    pluginState::appendSampleAssets (*root, sorted);
    pluginState::writeBlob (*root, childStateTexts, sorted, forHost, destination);

    if (assets != nullptr)
        *assets = sorted;

    if (forHost)
    {
        try
        {
            // Only the framed XML is copied: the sample bytes after it are the assets' own.
            if (const auto framing = pluginState::readFraming (destination.getData(), destination.getSize()))
            {
                auto parts = std::make_shared<const pluginState::BlobParts> (
                    pluginState::BlobParts::fromBlob (destination.getData(), *framing, sorted));
                const std::scoped_lock cacheScope (cachedHostStateMutex);
                std::swap (cachedHostState, parts);
            }
        }
        catch (const std::bad_alloc&)
        {
        }
    }
}

//==============================================================================
// Restore
void PluginProcessor::restoreStateInformation (const void* data, int sizeBytes, const HistoryImage* image)
{
    if (data == nullptr || sizeBytes <= 0 || shuttingDown.load())
        return;

    const auto size = static_cast<std::uint64_t> (sizeBytes);

    // Phases 1 to 3: check everything, decode what is missing, and hold no processor lock.
    const auto framing = pluginState::readFraming (data, size);

    if (! framing)
        return;

    auto xml = pluginState::parseXml (data, *framing);

    if (xml == nullptr)
        return;

    auto parsed = pluginState::readStateXml (*xml);

    if (! parsed)
        return;

    const auto lookup = [this] (const juce::String& id) -> std::shared_ptr<const SampleAsset>
    {
        const std::scoped_lock assetScope (loadedSampleAssetsMutex);
        const auto found = loadedSampleAssets.find (id);
        return found != loadedSampleAssets.end() ? found->second.lock() : nullptr;
    };

    auto assets = pluginState::resolveAssets (*parsed, data, size, *framing, image != nullptr ? &image->assets : nullptr, lookup);

    if (! assets)
        return;

    RestorePlan plan;
    plan.state = std::move (*parsed);
    plan.assets = std::move (*assets);
    plan.fromHost = image == nullptr;
    xml->removeAttribute ("play");
    pluginState::writeBlobKeepingChildStateTexts (*xml, plan.canonicalImage.state);
    plan.canonicalImage.assets = plan.assets;

    if (plan.fromHost)
        plan.hostBlob = std::make_shared<const pluginState::BlobParts> (pluginState::BlobParts::fromBlob (data, *framing, plan.assets));

    // Phase 4: apply.
    std::shared_ptr<const pluginState::BlobParts> releasedBlob;   // freed after stateLock
    const std::scoped_lock stateScope (stateLock);
    std::vector<std::shared_ptr<TrackRuntime>> current;
    bool applied = false;

    {
        beginHostStateRestore();
        const juce::ErasedScopeGuard endRestore ([this] { endHostStateRestore(); });
        SuspensionGuard suspension { *this };
        plan.suspendProcessingOnce = [&suspension] { suspension.suspend(); };

        {
            const std::scoped_lock assetScope (loadedSampleAssetsMutex);

            for (const auto& asset : plan.assets)
                loadedSampleAssets[asset->getId()] = asset;
        }

        stopTimer();
        cancelPendingUpdate();
        current = getTrackRuntimeSnapshot();

        if (current.size() == plan.state.tracks.size())
            applied = applyRestoreInPlace (plan, current);

        if (! applied)
            applied = applyRestoreByRebuild (plan, current);

        if (applied && plan.fromHost)
        {
            const std::scoped_lock cacheScope (cachedHostStateMutex);
            releasedBlob = std::exchange (cachedHostState, plan.hostBlob);
        }

        // The old tracks nobody else holds die here, before processing resumes.
        current.clear();
        plan.retired.clear();
    }
}

bool PluginProcessor::applyRestoreInPlace (RestorePlan& plan, const std::vector<std::shared_ptr<TrackRuntime>>& current)
{
    const auto revision = getTrackLayoutRevision();
    const auto count = current.size();

    for (std::size_t i = 0; i < count; ++i)
        if (! current[i]->engine->canRestoreStateInPlace (plan.state.tracks[i].engineState))
            return false;

    std::size_t reserved = 0;

    const auto cancelFrom = [&] (std::size_t first)
    {
        for (auto i = first; i < reserved; ++i)
            current[i]->engine->cancelStateRestoreInPlace();
    };

    for (; reserved < count; ++reserved)
        if (! current[reserved]->engine->reserveStateRestoreInPlace (plan.state.tracks[reserved].engineState))
        {
            cancelFrom (0);
            return false;
        }

    plan.suspendProcessingOnce();

    std::vector<std::uint64_t> cutoffs (count, 0);

    // The engines restore under no processor lock: their locks come before the callback lock and
    // trackListMutex (an edit takes them, then the callback lock around its final publication).
    // Processing is suspended, so no block runs meanwhile, and stateLock, held here, keeps the
    // track list as it was checked.
    if (getTrackLayoutRevision() != revision)
    {
        cancelFrom (0);
        return false;
    }

    for (std::size_t i = 0; i < count; ++i)
    {
        cutoffs[i] = current[i]->engine->getReservedOpaqueRestoreCutoff();

        if (! current[i]->engine->restoreStateInPlace (plan.state.tracks[i].engineState))
        {
            cancelFrom (i + 1);
            return false;
        }
    }

    {
        const juce::SpinLock::ScopedLockType gestureScope (hostGestureLock);

        for (std::size_t i = 0; i < count; ++i)
            raiseToAtLeast (current[i]->restoredChildStateCutoff, cutoffs[i]);
    }

    for (std::size_t i = 0; i < count; ++i)
        applyRestoredTrackSettings (*current[i], plan, static_cast<int> (i));

    globalScaleCode.store (plan.state.selectedScale);
    playMode.store (plan.state.playMode);

    {
        const std::scoped_lock routeScope (routeMutex);
        applyStateModulationRoutesLocked (plan);
    }

    applyRestoreTail (plan);
    return true;
}

bool PluginProcessor::applyRestoreByRebuild (RestorePlan& plan, const std::vector<std::shared_ptr<TrackRuntime>>& current)
{
    auto configuration = getProcessingConfiguration();
    const auto revision = getTrackLayoutRevision();
    const auto count = plan.state.tracks.size();
    std::vector<bool> reservedAt (count, false);
    std::vector<std::shared_ptr<TrackRuntime>> next (count);

    for (std::size_t i = 0; i < std::min (count, current.size()); ++i)
        reservedAt[i] = current[i]->engine->canRestoreStateInPlace (plan.state.tracks[i].engineState)
                     && current[i]->engine->reserveStateRestoreInPlace (plan.state.tracks[i].engineState);

    const auto buildTrack = [&] (std::size_t i)
    {
        auto track = createTrackRuntime();
        applyRestoredTrackSettings (*track, plan, static_cast<int> (i));

        if (configuration.prepared)
            prepareTrackRuntime (*track, configuration);

        track->engine->restoreState (std::move (plan.state.tracks[i].engineState));
        return track;
    };

    for (std::size_t i = 0; i < count; ++i)
        if (! reservedAt[i])
            next[i] = buildTrack (i);

    plan.suspendProcessingOnce();

    if (beforeRestoreSwapForTest)
        beforeRestoreSwapForTest();

    {
        // A running block finishes before any track changes.
        const juce::ScopedLock callbackScope (getCallbackLock());
    }

    // Checked before any track is touched. Every path that changes the layout holds stateLock,
    // as this one does, so it stays as checked.
    if (getTrackLayoutRevision() != revision)
    {
        for (std::size_t i = 0; i < count; ++i)
            if (reservedAt[i])
                current[i]->engine->cancelStateRestoreInPlace();

        return false;
    }

    // The engines restore, and replacements are built, under no processor lock: the engines'
    // locks come before the callback lock, as in an edit. Processing is suspended.
    std::vector<std::uint64_t> cutoffs (count, 0);

    for (std::size_t i = 0; i < count; ++i)
    {
        if (! reservedAt[i])
            continue;

        cutoffs[i] = current[i]->engine->getReservedOpaqueRestoreCutoff();

        if (current[i]->engine->restoreStateInPlace (plan.state.tracks[i].engineState))
        {
            next[i] = current[i];
        }
        else
        {
            cutoffs[i] = 0;
            next[i] = buildTrack (i);
        }
    }

    const auto isNew = [&] (std::size_t i) { return i >= current.size() || next[i] != current[i]; };

    for (;;)
    {
        {
            const juce::ScopedLock callbackScope (getCallbackLock());
            const std::scoped_lock configurationScope (configurationMutex);
            const std::scoped_lock trackScope (trackListMutex);

            if (getTrackLayoutRevision() != revision)
                return false;

            const auto& live = processingConfiguration;

            if (live.generation == configuration.generation && live.prepared == configuration.prepared
                && live.nonRealtime == configuration.nonRealtime)
            {
                for (std::size_t i = 0; i < current.size(); ++i)
                    if (i >= count || next[i] != current[i])
                    {
                        current[i]->latencyCallbacksEnabled.store (false);
                        current[i]->hostStateCallbacksEnabled.store (false);
                        plan.retired.push_back (current[i]);
                    }

                tracks = next;
                trackCount.store (static_cast<int> (count), std::memory_order_release);
                trackLayoutRevision.fetch_add (1, std::memory_order_acq_rel);
                globalScaleCode.store (plan.state.selectedScale);
                playMode.store (plan.state.playMode);

                const std::scoped_lock routeScope (routeMutex);
                applyStateModulationRoutesLocked (plan);
                break;
            }

            configuration = live;
        }

        // A prepare or release on another thread changed the configuration. It reached the
        // kept tracks, which are in the list, but not the new ones: they follow it here, outside
        // the locks, and the swap is tried again. The tracks restored in place stay restored.
        for (std::size_t i = 0; i < count; ++i)
        {
            if (! isNew (i))
                continue;

            if (configuration.prepared)
            {
                prepareTrackRuntime (*next[i], configuration);
            }
            else
            {
                next[i]->engine->release();
                next[i]->preparedConfigurationGeneration = 0;
                next[i]->resetDelayLine();
            }
        }
    }

    {
        const juce::SpinLock::ScopedLockType gestureScope (hostGestureLock);

        for (std::size_t i = 0; i < count; ++i)
            raiseToAtLeast (next[i]->restoredChildStateCutoff, cutoffs[i]);
    }

    for (std::size_t i = 0; i < count; ++i)
    {
        next[i]->latencyCallbacksEnabled.store (true);
        next[i]->hostStateCallbacksEnabled.store (true);
        applyRestoredTrackSettings (*next[i], plan, static_cast<int> (i));
    }

    int openGestures = 0;

    for (const auto& retired : plan.retired)
        openGestures += retireTrackHostStateCallbacks (*retired);

    for (int i = 0; i < openGestures; ++i)
        endHostStateChangeGesture (true);

    applyRestoreTail (plan);
    return true;
}

void PluginProcessor::applyRestoredTrackSettings (TrackRuntime& track, const RestorePlan& plan, int index)
{
    const auto& saved = plan.state.tracks[static_cast<std::size_t> (index)];
    track.volumeMilliDecibels.store (saved.volumeMilliDecibels);
    track.pan.store (saved.pan);
    track.mixFlags.store (saved.mixFlags);
    track.audioOutput.store (saved.audioOutput);
    track.midiInputChannel.store (saved.midiInputChannel);

    // Processing is suspended: the audio thread does not read the delay line now.
    track.delayWritePosition = 0;
    track.delaySamples = -1;
    track.delayGeneration = track.delayGeneration == -1 ? 1 : track.delayGeneration + 1;
}

void PluginProcessor::applyStateModulationRoutesLocked (const RestorePlan& plan)
{
    replaceModulationRoutesFromStateUnlocked (plan.state.routes);
}

void PluginProcessor::applyRestoreTail (const RestorePlan& plan)
{
    std::array<float, 9> before {};
    std::array<juce::AudioProcessorParameter*, 9> automatable { outputGainParameter };

    for (std::size_t n = 0; n < 8; ++n)
        automatable[n + 1] = macroSourceParameters[n];

    for (std::size_t i = 0; i < automatable.size(); ++i)
        before[i] = automatable[i] != nullptr ? automatable[i]->getValue() : 0.0f;

    setOutputGainDecibelsFromState (plan.state.outputGainMilliDecibels / 1000.0);

    for (int n = 0; n < 8; ++n)
        if (auto* macro = macroSourceParameters[static_cast<std::size_t> (n)])
            static_cast<juce::AudioProcessorParameter*> (macro)->setValue (std::clamp (plan.state.macroBasisPoints[static_cast<std::size_t> (n)] / 10000.0f, 0.0f, 1.0f));

    // A host restore's wrapper re-reads every parameter afterwards; an undo must tell the host
    // itself, or its controller keeps showing the values from before.
    if (! plan.fromHost)
        for (std::size_t i = 0; i < automatable.size(); ++i)
            if (automatable[i] != nullptr && automatable[i]->getValue() != before[i])
                automatable[i]->sendValueChangedMessageToListeners (automatable[i]->getValue());

    if (plan.fromHost)
        adoptPlayFromProject (plan.state.play.has_value(), plan.state.play.value_or (false));

    synchroniseHostedParameterModulationRoutes();
    refreshHostedLatency();
    adoptHostUndoRevisionFromState (plan.state.hostUndoRevision, plan.canonicalImage);
    outputBusController.requestAtLeast (plan.state.outputBusCount);
}

void PluginProcessor::setOutputGainDecibelsFromState (double decibels)
{
    if (! std::isfinite (decibels) || outputGainParameter == nullptr)
        return;

    const auto clamped = static_cast<float> (std::clamp (decibels, -60.0, 0.0));
    static_cast<juce::AudioProcessorParameter*> (outputGainParameter)->setValue (outputGainParameter->convertTo0to1 (clamped));
}

void PluginProcessor::adoptPlayFromProject (bool hasPlay, bool play)
{
    if (playDecided.exchange (true))
        return;

    if (hasPlay && playParameter != nullptr)
        static_cast<juce::AudioProcessorParameter*> (playParameter)->setValue (play ? 1.0f : 0.0f);
}

int PluginProcessor::retireTrackHostStateCallbacks (TrackRuntime& track)
{
    track.latencyCallbacksEnabled.store (false);
    track.hostStateCallbacksEnabled.store (false);

    // Under the gate's mutex: a gesture callback that saw the flags still set has finished counting.
    const std::scoped_lock gateScope (topologyCallbackGate->mutex);
    return track.openGestureCount.exchange (0);
}
} // namespace quenova
