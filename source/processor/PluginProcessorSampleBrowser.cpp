/*
 * Steps a track through the audio files that lie beside its sample. refreshSampleBrowseState()
 * reports what is possible as flag bits and queues a listing where one is needed; browseSample()
 * queues a listing with a direction. Requests wait in sampleFolderScanQueue and go to the worker
 * one at a time; a finished job wakes the processor, and serviceSampleFolderScans() stores the
 * names, loads the neighbour and starts the next request. Each request carries the track's
 * browseSerial and generations, so a result that has been overtaken is dropped.
 */
#include "processor/PluginProcessor.h"

#include <algorithm>

/*  Implementation notes

    Stepping to a neighbouring sample lists the folder of the track's sample on the worker
    thread (shared with the sample loads, one job at a time) and loads the neighbour through the
    ordinary sample load. Everything but the listing runs on the message thread under stateLock,
    which is only tried.

    A scan job sets finished on every way out, cancelled or failed included, and the service
    clears its servicing flag through a scope guard: a request left unfinished or a flag left set
    would stop every later scan.
*/

namespace quenova
{
namespace
{
    constexpr auto folderUnavailableText = "The sample source folder is unavailable.";
    constexpr auto tooManyFilesText = "The sample folder contains too many files to browse.";
    constexpr auto namesTooLargeText = "The sample folder names exceed the browser memory limit.";
    constexpr auto folderReadFailureText = "The sample folder could not be read (filesystem or memory error).";
    constexpr auto noNeighbourText = "No other supported sample was found in the source folder.";
    constexpr auto supportedExtensions = ".wav;.aif;.aiff;.flac";
    // The wait doubles after each fruitless listing up to the limit: 2, 4, 8, 16, 32 and then 60
    // seconds.
    constexpr std::int32_t firstRetryDelayMilliseconds = 2000;
    constexpr std::int32_t longestRetryDelayMilliseconds = 60000;

    using ScanRequestPointer = std::shared_ptr<PluginProcessor::SampleFolderScanRequest>;

    bool isBrowsablePath (const juce::String& path)
    {
        return path.startsWithChar ('/') || path.startsWithChar ('~');
    }

    /** Lists one folder's supported files on the worker and wakes the processor through the gate. */
    class SampleFolderScanJob final
    {
    public:
        SampleFolderScanJob (ScanRequestPointer requestToRun, std::shared_ptr<PluginProcessor::TopologyCallbackGate> gateToUse,
                             std::function<void()> hookToUse, const SerialWorkerThread& workerToPoll)
            : request (std::move (requestToRun)), gate (std::move (gateToUse)), beforeScan (std::move (hookToUse)),
              worker (&workerToPoll)
        {
        }

        void operator()()
        {
            // Nothing may escape to the worker: an exception becomes an ordinary failed result, so
            // finished is still set below.
            try
            {
                if (beforeScan)
                    beforeScan();

                scan();
            }
            catch (...)
            {
                request->resultNames.clear();
                request->resultError = folderReadFailureText;
            }

            // Must follow the last write to the results. The release pairs with the acquire in
            // serviceSampleFolderScans(), which then sees them complete.
            request->finished.store (true, std::memory_order_release);

            // The gate's mutex is held over both the test of the processor pointer and the call
            // through it.
            const std::scoped_lock gateScope (gate->mutex);

            if (gate->processor != nullptr && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
                gate->processor->triggerAsyncUpdate();
        }

    private:
        bool isCancelled() const
        {
            // Relaxed is enough, because the flag carries no other data with it.
            return worker->isStopRequested() || request->cancelled.load (std::memory_order_relaxed);
        }

        // Drops the names gathered so far, so a failed listing does not offer part of a folder.
        void fail (const char* text)
        {
            request->resultNames.clear();
            request->resultError = text;
        }

        void scan()
        {
            // The folder is the path up to its last slash, the slash kept so that "/x.wav" lists "/".
            const auto folderPath = request->samplePath.upToLastOccurrenceOf ("/", true, false);

            // A path without a slash yields an empty folder path and ends here too.
            if (! isBrowsablePath (folderPath))
                return fail (folderUnavailableText);

            const juce::File folder (folderPath);
            request->resultFolder = folder;

            if (! folder.isDirectory())
                return fail (folderUnavailableText);

            auto& names = request->resultNames;
            int examined = 0;
            std::int64_t nameBytes = 0;

            for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*",
                                                                     juce::File::findFiles | juce::File::ignoreHiddenFiles,
                                                                     juce::File::FollowSymlinks::yes))
            {
                if (isCancelled())
                {
                    // Leaves neither names nor an error; the caller of scan() still marks the
                    // request finished.
                    names.clear();
                    return;
                }

                // Counts each file visited, supported or not, which bounds the time spent in a
                // large folder. Exactly the maximum is allowed; the next file fails the listing.
                if (examined == PluginProcessor::maximumSampleFolderFiles)
                    return fail (tooManyFilesText);

                ++examined;
                const auto& file = entry.getFile();

                if (! file.hasFileExtension (supportedExtensions))
                    continue;

                auto name = file.getFileName();
                nameBytes += static_cast<std::int64_t> (name.getNumBytesAsUTF8());

                if (nameBytes > PluginProcessor::maximumSampleFolderNameBytes)
                    return fail (namesTooLargeText);

                names.push_back (std::move (name));
            }

            // The file system's order is arbitrary, so the names are sorted to give stepping a
            // fixed order.
            std::sort (names.begin(), names.end(), SampleFolder::nameLess);
        }

        ScanRequestPointer request;
        std::shared_ptr<PluginProcessor::TopologyCallbackGate> gate;
        std::function<void()> beforeScan;
        // The worker runs the job and joins before it goes, so it outlives every call.
        const SerialWorkerThread* worker;
    };

    void removeScanRequest (std::vector<ScanRequestPointer>& queue, const ScanRequestPointer& request)
    {
        queue.erase (std::remove (queue.begin(), queue.end(), request), queue.end());
    }

    /** Clears the track's error text when browsing put it there, and forgets the message. */
    void clearBrowseMessage (PluginProcessor::TrackRuntime& track)
    {
        if (track.browseMessage.isEmpty())
            return;

        {
            const std::scoped_lock sampleScope (track.sampleMutex);

            // An error that came from elsewhere, such as a failed load, differs from the browse
            // message and is left alone.
            if (track.sampleError == track.browseMessage)
                track.sampleError.clear();
        }

        track.browseMessage.clear();
    }
} // namespace

//==============================================================================
std::uint32_t PluginProcessor::refreshSampleBrowseState (int track)
{
    // A result of 0 can mean that the state is busy or being restored, as well as that the track
    // has no sample to browse.
    const std::unique_lock stateScope (stateLock, std::try_to_lock);
    const auto runtime = getTrackRuntime (track);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load() || runtime == nullptr
        || ! runtime->engine->isSampleTrack())
        return 0;

    auto& state = *runtime;
    const auto sampleName = state.engine->getSampleName();
    const auto sourcePath = state.engine->getSampleSourcePath();
    const auto restoreGeneration = hostStateRestoreGeneration.load();

    // A new source path or a finished restore makes the old listing worthless, so browsing starts
    // over from the engine's path.
    if (sourcePath != state.browseBasePath || restoreGeneration != state.browseRestoreGeneration)
    {
        invalidateSampleBrowse (state);
        state.browseBasePath = sourcePath;
        state.browseCurrentPath = sourcePath;
        state.browseRestoreGeneration = restoreGeneration;
    }

    const bool loading = state.sampleLoading.load();
    bool busy = loading;
    bool canBrowse = false;

    if (sampleName.isNotEmpty() && isBrowsablePath (sourcePath))
    {
        const juce::File current (state.browseCurrentPath.isNotEmpty() ? state.browseCurrentPath : sourcePath);
        canBrowse = state.browseFolderReady && state.sampleFolder.canNavigate (current);

        if (! loading)
        {
            // A folder is listed if it has no result yet, or if its result offers nothing to step
            // to and the retry time has come. After a fruitless listing at 10000 ms with a wait of
            // 2000, polling queues nothing before 12000.
            if (! state.browseScanPending
                && (! state.browseFolderReady
                    || (! canBrowse && readSampleBrowseClockMilliseconds() >= state.browseRetryTimeMilliseconds)))
                enqueueSampleFolderScan (runtime, 0);

            // Read after the call above, which may just have set it.
            busy = state.browseScanPending;
        }
    }
    else
    {
        // A path that is not absolute is never listed.
        state.browseFolderReady = true;
    }

    return (sampleName.isNotEmpty() ? sampleBrowseHasSample : 0u) | (canBrowse ? sampleBrowseCanBrowse : 0u)
           | (busy ? sampleBrowseBusy : 0u);
}

// Steps to the previous (-1) or next (1) file; other directions are ignored. stateLock is tried
// again inside refreshSampleBrowseState() while held here, so it must be recursive.
void PluginProcessor::browseSample (int track, int direction)
{
    if (direction != -1 && direction != 1)
        return;

    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load())
        return;

    // Brings the browse state up to date first. If that queues a listing, the busy bit is set and
    // this step is dropped.
    const auto flags = refreshSampleBrowseState (track);
    const auto runtime = getTrackRuntime (track);

    // The folder is listed again even if its names are known, so the neighbour is picked from its
    // present content.
    if (runtime != nullptr && (flags & sampleBrowseCanBrowse) != 0 && (flags & sampleBrowseBusy) == 0)
        enqueueSampleFolderScan (runtime, direction);
}

void PluginProcessor::invalidateSampleBrowse (TrackRuntime& track)
{
    // Makes any request still under way for this track out of date, even one that finishes later.
    ++track.browseSerial;
    track.browseBasePath.clear();
    track.browseCurrentPath.clear();
    clearBrowseMessage (track);
    track.browseRestoreGeneration = 0;
    track.browseScanPending = false;
    track.browseFolderReady = false;
    track.browseRetryTimeMilliseconds = 0.0;
    track.browseRetryDelayMilliseconds = firstRetryDelayMilliseconds;
    track.sampleFolder = {};

    std::erase_if (sampleFolderScanQueue, [&track] (const ScanRequestPointer& request)
    {
        if (request->trackId != track.id)
            return false;

        // Set on each of the track's requests, but waiting and finished ones can leave the queue
        // at once.
        request->cancelled.store (true);

        // A running job sees the flag and stops; it is removed once it has finished.
        return ! (request->started && ! request->finished.load (std::memory_order_acquire));
    });
}

void PluginProcessor::enqueueSampleFolderScan (const std::shared_ptr<TrackRuntime>& track, int direction)
{
    // Bounds the queue at one more than the number of tracks: four tracks allow five requests. A
    // request beyond that is dropped and browseScanPending stays as it was.
    if (sampleFolderScanQueue.size() >= static_cast<std::size_t> (getTrackCount()) + 1)
        return;

    auto request = std::make_shared<SampleFolderScanRequest>();
    request->trackId = track->id;
    // These stamps are compared with the track's state when the result arrives. Raising the serial
    // also outdates the track's earlier request.
    request->childGeneration = track->childGeneration.load();
    request->restoreGeneration = track->browseRestoreGeneration;
    request->requestSerial = ++track->browseSerial;
    request->samplePath = track->browseBasePath;
    request->currentFile = juce::File (track->browseCurrentPath.isNotEmpty() ? track->browseCurrentPath
                                                                             : track->browseBasePath);
    request->direction = direction;

    sampleFolderScanQueue.push_back (std::move (request));
    track->browseScanPending = true;
    dispatchSampleFolderScans();
}

void PluginProcessor::dispatchSampleFolderScans()
{
    // One started request blocks the rest until it is removed from the queue, which keeps the
    // worker at one listing at a time.
    if (sampleFolderScanQueue.empty()
        || std::any_of (sampleFolderScanQueue.begin(), sampleFolderScanQueue.end(),
                        [] (const ScanRequestPointer& request) { return request->started; }))
        return;

    const auto request = sampleFolderScanQueue.front();
    request->started = true;

    try
    {
        sampleWorker.post (SampleFolderScanJob (request, topologyCallbackGate, beforeSampleFolderScanForTest, sampleWorker));
    }
    catch (...)
    {
        // A job that could not be posted is turned into a finished, failed request. It then goes
        // through the normal service and does not block the queue.
        request->resultNames.clear();
        request->resultError = folderReadFailureText;
        request->finished.store (true, std::memory_order_release);

        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            triggerAsyncUpdate();
    }
}

void PluginProcessor::serviceSampleFolderScans()
{
    // A nested call returns at once, for instance if loading a neighbour leads back here.
    if (servicingSampleFolderScans)
        return;

    servicingSampleFolderScans = true;
    const juce::ErasedScopeGuard stopServicing ([this] { servicingSampleFolderScans = false; });
    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load())
    {
        // The results cannot be taken now, so polling is started to try again later.
        if (! sampleFolderScanQueue.empty())
            startSampleServicePoll();

        return;
    }

    // Works on a copy, because the steps below change the queue. The copy also keeps each request
    // alive after its removal.
    const auto walk = sampleFolderScanQueue;

    for (const auto& request : walk)
    {
        // An earlier turn of the loop may have removed this request.
        if (std::find (sampleFolderScanQueue.begin(), sampleFolderScanQueue.end(), request) == sampleFolderScanQueue.end())
            continue;

        const auto snapshot = getTrackRuntimeSnapshot();
        const auto found = std::find_if (snapshot.begin(), snapshot.end(),
                                         [&request] (const std::shared_ptr<TrackRuntime>& track) { return track->id == request->trackId; });
        const auto runtime = found != snapshot.end() ? *found : nullptr;
        const auto finished = request->finished.load (std::memory_order_acquire);

        // The track must still exist as a sample track with the same child, restore, serial and
        // source path; otherwise the listing belongs to a past state.
        const bool current = runtime != nullptr && runtime->engine->isSampleTrack()
                             && runtime->childGeneration.load() == request->childGeneration
                             && hostStateRestoreGeneration.load() == request->restoreGeneration
                             && runtime->browseSerial == request->requestSerial
                             && runtime->engine->getSampleSourcePath() == request->samplePath;

        if (! current)
        {
            request->cancelled.store (true);

            // A stale job that is still running stays queued, so dispatchSampleFolderScans() does
            // not start another beside it. A later service removes it.
            if (! (request->started && ! finished))
                removeScanRequest (sampleFolderScanQueue, request);

            continue;
        }

        if (! finished)
            continue;

        auto& state = *runtime;
        state.sampleFolder.folder = std::move (request->resultFolder);
        state.sampleFolder.names = std::move (request->resultNames);
        state.sampleFolder.error = std::move (request->resultError);
        state.browseScanPending = false;
        state.browseFolderReady = true;

        const auto& names = state.sampleFolder.names;
        const auto& currentFile = request->currentFile;

        // Nothing to step to: no names, which includes a failed listing, or just the current file.
        if (names.empty() || (names.size() == 1 && names.front() == currentFile.getFileName()))
        {
            // Uses the wait before it is doubled: at 5000 ms with a wait of 2000 the next try is
            // due at 7000, and the wait after that is 4000.
            state.browseRetryTimeMilliseconds = readSampleBrowseClockMilliseconds() + state.browseRetryDelayMilliseconds;
            state.browseRetryDelayMilliseconds = std::min (2 * state.browseRetryDelayMilliseconds, longestRetryDelayMilliseconds);
        }
        else
        {
            state.browseRetryTimeMilliseconds = 0.0;
            state.browseRetryDelayMilliseconds = firstRetryDelayMilliseconds;
            clearBrowseMessage (state);
        }

        std::optional<juce::File> neighbour;

        if (request->direction != 0)
        {
            neighbour = state.sampleFolder.neighbour (currentFile, request->direction);

            if (! neighbour)
            {
                // The text is remembered as well as shown, so clearBrowseMessage() can later
                // recognise it as its own.
                state.browseMessage = state.sampleFolder.error.isNotEmpty() ? state.sampleFolder.error : juce::String (noNeighbourText);
                const std::scoped_lock sampleScope (state.sampleMutex);
                state.sampleError = state.browseMessage;
            }
        }

        // Removed before the load, so that whatever the load sets off no longer finds this request
        // in the queue.
        removeScanRequest (sampleFolderScanQueue, request);

        if (neighbour)
        {
            state.browseCurrentPath = neighbour->getFullPathName();
            // The index comes from the snapshot in which the track was found.
            loadSampleFromFileInternal (static_cast<int> (found - snapshot.begin()), *neighbour, true);
        }
    }

    // With the finished requests gone, the next waiting one can start.
    dispatchSampleFolderScans();
}

double PluginProcessor::readSampleBrowseClockMilliseconds() const
{
    // A clock set for tests takes precedence, so that retry times can be controlled.
    return sampleBrowseClockForTest ? sampleBrowseClockForTest() : juce::Time::getMillisecondCounterHiRes();
}
} // namespace quenova
