/*
 * Loads audio files into sample tracks through a queue and a worker, and holds the queries and
 * edits for those tracks. loadSampleFromFileInternal stamps a request with the track's serial and
 * generation numbers, dispatchSampleLoad posts the front one, and the finished job asks for an
 * async update. serviceSampleLoads later compares the stamps with the live track, then installs
 * the asset, drops the request or keeps it for another pass, and dispatches the next. A request
 * stays in sampleLoadQueue while it is decoded, which is how a second dispatch is held back. The
 * setters try stateLock and put each change inside a host-state gesture.
 */
#include "processor/PluginProcessor.h"

#include <algorithm>
#include <set>

/*  Implementation notes

    Loads run one at a time on the single worker thread; everything else happens on the message
    thread under stateLock, which is only ever tried. A job touches nothing but its own request
    and reaches the processor only through the topology callback gate, so a job that ends after
    the processor is gone just ends.

    The service walks a copy of the queue: opening a host-state gesture may publish a change and
    run host code, which can come back into the queue; each request is looked up again before it
    is touched. servicingSampleLoads is cleared by a scope guard, so no early way out can leave
    it set and stall every later load.

    The destructor sets each request's cancelled flag and stops the worker: the decode polls both
    between pieces, so the wait for the worker stays short without a time limit.
*/

namespace quenova
{
namespace
{
    constexpr auto queueFullText = "Sample load queue is full.";
    constexpr auto workerFailureText = "The sample could not be loaded (decoder or memory error).";
    constexpr auto projectLimitText = "Project sample limit: 256 MiB source data / 512 MiB decoded audio.";
    constexpr int maximumSampleNameCharacters = 255;
    // Timer interval for the cases where the service has to be retried although no job will wake
    // it: stateLock was busy, a restore was running, or the engine could not take the sample yet.
    constexpr int sampleServicePollMilliseconds = 30;

    using LoadRequestPointer = std::shared_ptr<PluginProcessor::SampleLoadRequest>;

    /** Decodes one request's file on the worker and wakes the processor through the gate. */
    class SampleLoadJob final
    {
    public:
        SampleLoadJob (LoadRequestPointer requestToRun, std::shared_ptr<PluginProcessor::TopologyCallbackGate> gateToUse,
                       std::function<bool (SampleAsset::LoadStage)> hookToUse, const SerialWorkerThread& workerToPoll)
            : request (std::move (requestToRun)), gate (std::move (gateToUse)), loadHook (std::move (hookToUse)),
              worker (&workerToPoll)
        {
        }

        // Writes asset and error first, then sets finished, then wakes the processor. No exception
        // leaves the decode: it becomes an error text that the service shows like any other failed
        // load.
        void operator()()
        {
            try
            {
                // Lives to the end of the try block, so the hook is in force for this one decode
                // only. Without a hook it stays empty.
                std::optional<SampleAsset::ScopedLoadHook> hookScope;

                if (loadHook)
                    hookScope.emplace (loadHook);

                // The limits are copied because the cancel callback captures this job. Stored in
                // the request, which the queue shares and may keep longer, it would point at a job
                // that is gone.
                auto limits = request->limits;
                limits.isCancelled = [this] { return worker->isStopRequested() || request->cancelled.load (std::memory_order_relaxed); };
                auto result = SampleAsset::loadFromFile (request->file, limits);
                request->asset = std::move (result.asset);
                request->error = std::move (result.error);
            }
            catch (...)
            {
                // A failed load carries no asset, since the service looks at the asset first and
                // would otherwise install it and ignore the error.
                request->asset.reset();
                request->error = workerFailureText;
            }

            // The release store pairs with the acquire load in serviceSampleLoads: a thread that
            // sees true there also sees the asset and error written above. Nothing in the request
            // may be written after it.
            request->finished.store (true, std::memory_order_release);

            // Held over both the check and the call, so code that takes this mutex cannot change
            // the processor pointer between them. The message manager is only looked up, never
            // created from the worker.
            const std::scoped_lock gateScope (gate->mutex);

            if (gate->processor != nullptr && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
                gate->processor->triggerAsyncUpdate();
        }

    private:
        LoadRequestPointer request;
        std::shared_ptr<PluginProcessor::TopologyCallbackGate> gate;
        std::function<bool (SampleAsset::LoadStage)> loadHook;
        // The worker runs the job and joins before it goes, so it outlives every call.
        const SerialWorkerThread* worker;
    };

    template <typename Request>
    bool isQueued (const std::vector<std::shared_ptr<Request>>& queue, const std::shared_ptr<Request>& request)
    {
        // Compares pointers, not contents: two requests for the same file and track are still
        // different entries.
        return std::find (queue.begin(), queue.end(), request) != queue.end();
    }

    template <typename Request>
    void removeFromQueue (std::vector<std::shared_ptr<Request>>& queue, const std::shared_ptr<Request>& request)
    {
        queue.erase (std::remove (queue.begin(), queue.end(), request), queue.end());
    }

    void setSampleError (PluginProcessor::TrackRuntime& track, const juce::String& text)
    {
        // The same mutex guards the read in getSampleError, so a reader never sees the text half
        // replaced.
        const std::scoped_lock sampleScope (track.sampleMutex);
        track.sampleError = text;
    }

    /** The path the engine would keep for this source path. */
    juce::String storedSourcePath (const juce::String& path)
    {
        // An unusable path becomes empty here, so serviceSampleLoads can compare it with what the
        // engine reports and still recognise a repeated load of the same file.
        return TrackEngine::isSampleSourcePathValid (path) ? path : juce::String();
    }
} // namespace

//==============================================================================
// Queuing
void PluginProcessor::loadSampleFromFileInternal (int track, const juce::File& file, bool fromBrowser)
{
    // When the lock is busy the load is dropped without an error text; nothing is queued for
    // later.
    const std::unique_lock stateScope (stateLock, std::try_to_lock);
    const auto runtime = getTrackRuntime (track);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load() || runtime == nullptr
        || ! runtime->engine->isSampleTrack())
        return;

    if (! fromBrowser)
        invalidateSampleBrowse (*runtime);

    // The budgets left for this track: every other track's distinct samples count once.
    SampleAsset::LoadLimits limits;
    // Two sets are needed. If the target track 0 and track 1 both hold sample A, track 0 puts A
    // into knownIds, yet A must still be charged because track 1 keeps it. countedIds has not seen
    // it, so it is counted at track 1, once.
    std::set<juce::String> knownIds, countedIds;
    std::int64_t encodedBytes = 0, decodedBytes = 0;
    const auto snapshot = getTrackRuntimeSnapshot();

    for (const auto& other : snapshot)
    {
        const auto asset = other->engine->getSampleAsset();

        if (asset == nullptr)
            continue;

        if (knownIds.insert (asset->getId()).second)
            limits.knownAssets.push_back (asset);

        if (other != runtime && countedIds.insert (asset->getId()).second)
        {
            encodedBytes += asset->getEncodedSizeBytes();
            decodedBytes += asset->getDecodedSizeBytes();
        }
    }

    {
        // Adds samples that no track holds but something else still keeps alive. They are offered
        // for reuse but not charged to the budget; expired entries are skipped.
        const std::scoped_lock assetScope (loadedSampleAssetsMutex);

        for (const auto& [id, weak] : loadedSampleAssets)
            if (auto asset = weak.lock(); asset != nullptr && knownIds.insert (id).second)
                limits.knownAssets.push_back (asset);
    }

    // Never negative: with 200 MiB of a 256 MiB budget held by other tracks, 56 MiB remain; with
    // more than the budget in use, 0 remain. The target track's own sample is not deducted, as the
    // new one replaces it.
    limits.encodedBytesRemaining = std::max<std::int64_t> (0, sampleEncodedBudgetBytes - encodedBytes);
    limits.decodedBytesRemaining = std::max<std::int64_t> (0, sampleDecodedBudgetBytes - decodedBytes);

    // The newest request of a track supersedes its waiting ones.
    const auto queuedBefore = sampleLoadQueue.size();
    // A dispatched request stays, because dispatchSampleLoad must still see that the worker is
    // busy. Its older serial makes the service discard its result.
    std::erase_if (sampleLoadQueue, [&runtime] (const LoadRequestPointer& request)
                   { return request->trackId == runtime->id && ! request->dispatched; });
    const bool supersededOne = sampleLoadQueue.size() != queuedBefore;

    // Leaves room for one waiting request per track plus the dispatched one: with 4 tracks, a
    // queue that already has 5 entries refuses the load.
    if (sampleLoadQueue.size() >= snapshot.size() + 1)
    {
        setSampleError (*runtime, queueFullText);

        // The superseded request would have cleared the flag; with nothing of this track left
        // the flag would otherwise read "loading" for ever.
        if (supersededOne && std::none_of (sampleLoadQueue.begin(), sampleLoadQueue.end(),
                                           [&runtime] (const LoadRequestPointer& request) { return request->trackId == runtime->id; }))
            runtime->sampleLoading.store (false);

        return;
    }

    auto request = std::make_shared<SampleLoadRequest>();
    request->trackId = runtime->id;
    request->childGeneration = runtime->childGeneration.load();
    // fetch_add returns the old value, so the 1 makes request and track agree: a counter at 4
    // becomes 5 and the request carries 5. The next load makes it 6, and this request is then
    // stale. A refused load returns before this point and leaves an earlier dispatched request
    // current.
    request->serial = runtime->sampleLoadSerial.fetch_add (1) + 1;
    request->restoreGeneration = hostStateRestoreGeneration.load();
    request->name = file.getFileName().substring (0, maximumSampleNameCharacters);
    request->file = file;
    request->limits = std::move (limits);

    runtime->sampleLoading.store (true);
    setSampleError (*runtime, {});
    sampleLoadQueue.push_back (std::move (request));
    dispatchSampleLoad();
}

// Posts the front request unless one is already dispatched. A finished request also counts until
// the service removes it, so the next decode starts only after the last result has been settled.
void PluginProcessor::dispatchSampleLoad()
{
    if (sampleLoadQueue.empty()
        || std::any_of (sampleLoadQueue.begin(), sampleLoadQueue.end(), [] (const LoadRequestPointer& request) { return request->dispatched; }))
        return;

    const auto request = sampleLoadQueue.front();
    // Set before posting and left set if posting throws, so the request cannot be posted twice.
    request->dispatched = true;

    try
    {
        sampleWorker.post (SampleLoadJob (request, topologyCallbackGate, sampleLoadHookForTest, sampleWorker));
    }
    catch (...)
    {
        // A failed post is made to look like a finished job with an error. The service then
        // reports it, clears the loading flag and removes the request by the usual route; without
        // this the request would block the queue.
        request->asset.reset();
        request->error = workerFailureText;
        request->finished.store (true, std::memory_order_release);

        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            triggerAsyncUpdate();
    }
}

//==============================================================================
// Installing
void PluginProcessor::serviceSampleLoads()
{
    if (servicingSampleLoads)
        return;

    servicingSampleLoads = true;
    const juce::ErasedScopeGuard stopServicing ([this] { servicingSampleLoads = false; });
    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    // The requests stay untouched and the timer tries again. With an empty queue there is nothing
    // to retry, so no timer is started.
    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load())
    {
        if (! sampleLoadQueue.empty())
            startSampleServicePoll();

        return;
    }

    const auto walk = sampleLoadQueue;

    for (const auto& request : walk)
    {
        if (! isQueued (sampleLoadQueue, request))
            continue;

        // Taken anew for each request, because installing the one before may have run host code
        // that changed the track list.
        const auto snapshot = getTrackRuntimeSnapshot();
        const auto found = std::find_if (snapshot.begin(), snapshot.end(),
                                         [&request] (const std::shared_ptr<TrackRuntime>& track) { return track->id == request->trackId; });
        const auto runtime = found != snapshot.end() ? *found : nullptr;
        // Equals the snapshot size when the track is gone, but such a request is handled as
        // superseded before the index is used.
        const auto index = static_cast<int> (found - snapshot.begin());
        const auto finished = request->finished.load (std::memory_order_acquire);

        // Stale: the track is gone, a newer load was asked for, or the track changed under it.
        const bool superseded = runtime == nullptr || runtime->sampleLoadSerial.load() != request->serial;
        // Testing superseded first keeps a null runtime from being dereferenced. The track still
        // waits for this very request, but its type, child or restore generation no longer
        // matches.
        const bool changed = ! superseded
                             && (! runtime->engine->isSampleTrack() || runtime->childGeneration.load() != request->childGeneration
                                 || hostStateRestoreGeneration.load() != request->restoreGeneration);

        if (superseded || changed)
        {
            // Only here does the flag still belong to this request. When a newer load superseded
            // it, that load has set the flag for itself and will clear it.
            if (changed)
                runtime->sampleLoading.store (false);

            // A request still being decoded is kept until it finishes, or dispatchSampleLoad would
            // take the worker for idle and post another job. A later pass removes it.
            if (! (request->dispatched && ! finished))
                removeFromQueue (sampleLoadQueue, request);

            continue;
        }

        if (! finished)
            continue;

        // Starts as the decoder's error and ends as the text shown on the track; an empty text
        // means success and clears an older error.
        juce::String outcome = request->error;

        if (auto sample = request->asset)
        {
            {
                // Identical files share one object across tracks, history and saved state.
                const std::scoped_lock assetScope (loadedSampleAssetsMutex);
                // The subscript creates an empty entry for a new id. If another object with this
                // id is alive, it replaces the fresh decode; otherwise the entry, new or expired,
                // now points at this one.
                auto& entry = loadedSampleAssets[sample->getId()];

                if (auto live = entry.lock())
                    sample = std::move (live);
                else
                    entry = sample;
            }

            const auto sourcePath = request->file.getFullPathName();
            auto& engine = *runtime->engine;

            // Checked again because the limits in the request date from when it was queued, and
            // other tracks may have taken samples since then.
            if (! sampleAssetsFitProject (sample, index))
            {
                outcome = projectLimitText;
            }
            else if (engine.getSampleAsset() == sample && engine.getSampleName() == request->name
                     && engine.getSampleSourcePath() == storedSourcePath (sourcePath))
            {
                // The track already holds this sample under the same name and path, so the load
                // succeeds without a gesture or a changed host state. Comparing pointers is enough
                // because identical samples were merged just above.
                outcome = {};
            }
            else
            {
                beginHostStateChangeGesture();
                // Closes the gesture on every way out below, including the early returns.
                const juce::ErasedScopeGuard endGesture ([this] { endHostStateChangeGesture (false); });

                // The request was removed while the gesture opened. Returning skips the dispatch
                // after the loop, so it is done here, or the waiting requests would stand still.
                if (! isQueued (sampleLoadQueue, request))
                {
                    dispatchSampleLoad();
                    return;
                }

                // The engine and index were looked up before the gesture. Comparing the track now
                // at that index catches both a replaced track and one that moved to another
                // position.
                const auto current = getTrackRuntime (index);

                if (hostStateRestoreGeneration.load() != request->restoreGeneration || current != runtime
                    || runtime->sampleLoadSerial.load() != request->serial
                    || runtime->childGeneration.load() != request->childGeneration)
                {
                    // If a newer load has raised the serial, the flag is that load's and must stay
                    // set.
                    if (runtime->sampleLoadSerial.load() == request->serial)
                        runtime->sampleLoading.store (false);

                    removeFromQueue (sampleLoadQueue, request);
                    // The rest of the walk is abandoned, so the timer brings the service back for
                    // the remaining requests and the next dispatch.
                    startSampleServicePoll();
                    return;
                }

                // On refusal the request stays queued and finished, and the track still reads as
                // loading. The next pass installs the same decoded asset without reading the file
                // again.
                if (! engine.setSampleAsset (sample, request->name, sourcePath))
                {
                    // The engine's publication slots are still being read: try again shortly.
                    startSampleServicePoll();
                    return;
                }

                markHostStateChanged();
                outcome = {};
            }
        }
        else if (outcome.isEmpty())
        {
            // No asset and no error text would otherwise look like success.
            outcome = workerFailureText;
        }

        // Opening the gesture or marking the state may have let a newer load in; the error text
        // and the flag then belong to that one.
        if (runtime->sampleLoadSerial.load() == request->serial)
        {
            setSampleError (*runtime, outcome);
            runtime->sampleLoading.store (false);
        }

        removeFromQueue (sampleLoadQueue, request);
    }

    dispatchSampleLoad();
}

// Adds up the project as if the candidate already sat on the given track. For tracks holding A, A
// and B, with C meant for the second, it counts A, C and B; a sample shared by several tracks
// counts once, and a null asset adds nothing.
bool PluginProcessor::sampleAssetsFitProject (const std::shared_ptr<const SampleAsset>& candidate, int track) const
{
    const auto snapshot = getTrackRuntimeSnapshot();
    std::set<juce::String> counted;
    std::int64_t encodedBytes = 0, decodedBytes = 0;

    for (std::size_t index = 0; index < snapshot.size(); ++index)
    {
        const auto asset = static_cast<int> (index) == track ? candidate : snapshot[index]->engine->getSampleAsset();

        if (asset != nullptr && counted.insert (asset->getId()).second)
        {
            encodedBytes += asset->getEncodedSizeBytes();
            decodedBytes += asset->getDecodedSizeBytes();
        }
    }

    // Both totals must fit, and a total exactly at its budget still does.
    return encodedBytes <= sampleEncodedBudgetBytes && decodedBytes <= sampleDecodedBudgetBytes;
}

// Covers running work as well as waiting work, since a dispatched load stays in the queue until it
// is settled.
bool PluginProcessor::hasQueuedSampleWork() const
{
    return ! sampleLoadQueue.empty() || ! sampleFolderScanQueue.empty();
}

void PluginProcessor::startSampleServicePoll()
{
    // Once shutdown has begun no new timer is started, so the service is not called back into a
    // processor that is closing.
    if (! shuttingDown.load())
        startTimer (sampleServicePollMilliseconds);
}

// The flags must be set before the stop, which waits for the running job: that job polls its flag
// to end early. The queues are emptied only once the worker has stopped.
void PluginProcessor::cancelSampleWorkForShutdown()
{
    for (const auto& request : sampleFolderScanQueue)
        request->cancelled.store (true);

    for (const auto& request : sampleLoadQueue)
        request->cancelled.store (true);

    // A cancelled decode or scan stops within one piece of reading, decoding or listing. The wait
    // has no time limit: a worker the scheduler is slow to wake must be waited for, never killed.
    sampleWorker.stop();
    sampleLoadQueue.clear();
    sampleFolderScanQueue.clear();
}

//==============================================================================
// Queries
bool PluginProcessor::isSampleTrack (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr && runtime->engine->isSampleTrack();
}

bool PluginProcessor::isSampleLoading (int track) const
{
    const auto runtime = getTrackRuntime (track);
    // The flag stays true from queuing until the service settles the request, so it covers waiting
    // and retried installs as well as the decode.
    return runtime != nullptr && runtime->sampleLoading.load();
}

TrackEngine::SampleDisplayState PluginProcessor::getSampleDisplay (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->engine->getSampleDisplay() : TrackEngine::SampleDisplayState {};
}

juce::String PluginProcessor::getSampleSourcePath (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->engine->getSampleSourcePath() : juce::String();
}

juce::String PluginProcessor::getSampleError (int track) const
{
    const auto runtime = getTrackRuntime (track);

    if (runtime == nullptr)
        return {};

    // The text is copied into the return value while the mutex is held, so the caller gets its own
    // string.
    const std::scoped_lock sampleScope (runtime->sampleMutex);
    return runtime->sampleError;
}

//==============================================================================
// Sample-track settings: guarded edits, one gesture each
void PluginProcessor::setTrackSamplePlaybackMode (int track, SamplePlaybackMode mode)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);
    const auto runtime = getTrackRuntime (track);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load() || runtime == nullptr
        || ! runtime->engine->isSampleTrack())
        return;

    // Read before the edit, so setting the mode the track already has opens and closes a gesture
    // but does not mark the state as changed.
    const auto old = runtime->engine->getTrackSamplePlaybackMode();
    beginHostStateChangeGesture();

    if (runtime->engine->setTrackSamplePlaybackMode (mode) && mode != old)
        markHostStateChanged();

    endHostStateChangeGesture (false);
}

// Sets one mode for all the given steps. An empty mask is refused before the gesture opens; after
// that, the engine's return value alone decides whether the state is marked.
void PluginProcessor::setStepsSamplePlaybackModeOverride (int track, StepMask steps, SamplePlaybackMode mode)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);
    const auto runtime = getTrackRuntime (track);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load() || runtime == nullptr || steps.isEmpty()
        || ! runtime->engine->isSampleTrack())
        return;

    beginHostStateChangeGesture();

    if (runtime->engine->setStepSamplePlaybackModeOverrides (steps, mode))
        markHostStateChanged();

    endHostStateChangeGesture (false);
}

// Follows the same guards as the setter above and removes the overrides of the given steps
// instead.
void PluginProcessor::clearStepsSamplePlaybackModeOverride (int track, StepMask steps)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);
    const auto runtime = getTrackRuntime (track);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load() || runtime == nullptr || steps.isEmpty()
        || ! runtime->engine->isSampleTrack())
        return;

    beginHostStateChangeGesture();

    if (runtime->engine->clearStepSamplePlaybackModeOverrides (steps))
        markHostStateChanged();

    endHostStateChangeGesture (false);
}

// Accepts only the two fade kinds and a valid basis-point value, and checks both before the host
// hears of a gesture. Unlike the playback-mode edits, it does not ask for a sample track.
void PluginProcessor::setTrackFadeBasisPoints (int track, StepParameterKind kind, int basisPoints)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);
    const auto runtime = getTrackRuntime (track);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load() || runtime == nullptr
        || ! StepSettingsModel::isValidFadeBasisPoints (basisPoints)
        || (kind != StepParameterKind::fadeIn && kind != StepParameterKind::fadeOut))
        return;

    const auto old = runtime->engine->getTrackFadeBasisPoints (kind);
    // Remembered because opening the gesture can run host code, which may restore a state or
    // replace the track.
    const auto generation = hostStateRestoreGeneration.load();
    beginHostStateChangeGesture();

    // The order matters: the engine is written only after the generation, the restore flag and the
    // track have proved unchanged, so the value cannot land on a replaced track. The gesture is
    // closed either way.
    if (hostStateRestoreGeneration.load() == generation && ! hostStateRestoreInProgress.load()
        && getTrackRuntime (track) == runtime && runtime->engine->setTrackFadeBasisPoints (kind, basisPoints)
        && basisPoints != old)
        markHostStateChanged();

    endHostStateChangeGesture (false);
}

// Has no range check of its own: the state is marked only if the engine accepts the value.
void PluginProcessor::setTrackStartMillionths (int track, int millionths)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);
    const auto runtime = getTrackRuntime (track);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load() || runtime == nullptr)
        return;

    const auto old = runtime->engine->getTrackStartMillionths();
    const auto oldSync = runtime->engine->getStepSettings().getTrackStartSync();
    const auto generation = hostStateRestoreGeneration.load();
    beginHostStateChangeGesture();

    // The start is read back rather than compared with the argument, so what the engine stored
    // decides. An earlier sync other than -1 counts as a change too: setting 250000 over 250000
    // still marks the state in that case.
    if (hostStateRestoreGeneration.load() == generation && ! hostStateRestoreInProgress.load()
        && getTrackRuntime (track) == runtime && runtime->engine->setTrackStartMillionths (millionths)
        && (runtime->engine->getTrackStartMillionths() != old || oldSync != -1))
        markHostStateChanged();

    endHostStateChangeGesture (false);
}
} // namespace quenova
