/*
 * Measures the latency and tail of each track's hosted plugin, sizes the delay lines to match and
 * tells the host; the other methods forward a request to one track's engine. The shared pointer
 * taken for a call keeps the track alive even if it leaves the list meanwhile. Requests that carry
 * a layoutToken are refused once trackLayoutRevision has moved on, so an index from an old layout
 * cannot reach the wrong track. refreshHostedLatency() compares the same revision before and after
 * its work and reports no latency if it changed.
 */
#include "processor/PluginProcessor.h"

/*  Implementation notes

    Every facade operation copies the track's shared pointer under trackListMutex, lets go of it
    and only then calls the engine, so no processor lock is held while the engine works.

    refreshHostedLatency() may run on the message thread, on a host thread through prepareToPlay()
    and on the thread that finished a child change; latencyLock serialises it. Delay lines are
    allocated and cleared before the callback lock is taken and freed after it is released: the
    audio thread only ever waits for the swap of two buffers.
*/

namespace quenova
{
namespace
{
    constexpr int maximumAlignedLatency = 1048576;
    // Leaves a line one sample longer than the cap at the top end: 1047552 + 1025 = 1048577
    // against a cap of 1048576. Change the two limits together.
    constexpr int maximumDelayLineGrowth = 1047552;
}

void PluginProcessor::refreshHostedLatency()
{
    const std::scoped_lock latencyScope (latencyLock);

    if (shuttingDown.load())
        return;

    if (! latencyPrepared)
    {
        latencyRefreshRequested.store (true);
        return;
    }

    try
    {
        const auto revision = trackLayoutRevision.load();
        // Cleared before the latencies are read, so a request made during the work stays set for
        // another pass.
        latencyRefreshRequested.store (false);
        const auto snapshot = getTrackRuntimeSnapshot();

        auto largestLatency = 0;
        auto longestTail = 0.0;

        for (const auto& track : snapshot)
        {
            auto& runtime = track->engine->getHostedRuntime();
            const auto latency = std::max (0, runtime.getLatencySamples());
            track->childLatencySamples.store (latency, std::memory_order_release);
            largestLatency = std::max (largestLatency, latency);
            longestTail = std::max (longestTail, runtime.getTailLengthSeconds());
        }

        maxChildTailSeconds.store (longestTail);

        if (! snapshot.empty() && largestLatency > 0)
        {
            const auto capped = std::min (largestLatency, maximumAlignedLatency);
            // A quarter of headroom plus 1025 samples lets a later, slightly larger latency reuse
            // the line: a latency of 1000 gives 1250 + 1025 = 2275 samples.
            const auto length = std::min (capped + capped / 4, maximumDelayLineGrowth) + 1025;

            for (const auto& track : snapshot)
            {
                // A line already longer than the capped latency is kept, so lines grow here but do
                // not shrink.
                if (track->delayBuffer.getNumSamples() > capped && ! track->delayStamps.empty())
                    continue;

                juce::AudioBuffer<float> line (std::max (track->delayBuffer.getNumChannels(), 1), length);
                line.clear();
                std::vector<std::int32_t> stamps (static_cast<std::size_t> (length), 0);

                {
                    const juce::ScopedLock callbackScope (getCallbackLock());
                    std::swap (track->delayBuffer, line);
                    std::swap (track->delayStamps, stamps);
                    track->delayWritePosition = 0;
                    track->delaySamples = -1;
                    // Steps from -1 to 1 to leave out 0, the value the new stamps hold, so a fresh
                    // stamp does not match the generation set here.
                    track->delayGeneration = track->delayGeneration == -1 ? 1 : track->delayGeneration + 1;
                }
            }
        }

        if (trackLayoutRevision.load() == revision)
        {
            // While the host plays, a changed latency is held back: with 512 reported and 1024
            // found, 1024 becomes the wanted value, the pending flag is set and the host still
            // sees 512. Otherwise it is reported at once.
            if (largestLatency == reportedLatencySamples.load() || ! hostPlaying.load())
            {
                latencyChangePending.store (false);
                reportedLatencySamples.store (largestLatency);
                wantedLatencySamples.store (largestLatency);
                setLatencySamples (largestLatency);
            }
            else
            {
                wantedLatencySamples.store (largestLatency);
                latencyChangePending.store (true);
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        // The request was cleared above, so it is raised again for a later attempt.
        latencyRefreshRequested.store (true);
    }
}

//==============================================================================
PluginProcessor::HostedPluginLoadState PluginProcessor::getHostedPluginLoadState (int track, std::uint64_t layoutToken) const
{
    std::shared_ptr<TrackRuntime> runtime;

    {
        const std::scoped_lock trackScope (trackListMutex);

        // Token and range are tested under the lock that also covers the lookup, so the index is
        // judged against the list it is used on. A refusal returns before valid is set.
        if (layoutToken != trackLayoutRevision.load() || track < 0 || static_cast<std::size_t> (track) >= tracks.size())
            return {};

        runtime = tracks[static_cast<std::size_t> (track)];
    }

    HostedPluginLoadState state;
    state.valid = true;
    state.busy = runtime->engine->isChildOperationRunning();
    state.hasPlugin = runtime->engine->getHostedRuntime().hasPlugin();
    state.revision = runtime->engine->getHostedPluginRevision();
    return state;
}

// Returns false for a stale layout alone: a load the engine refused also gives true, and
// startPluginLoadIfTopologyMatches() tells the two apart.
bool PluginProcessor::loadPluginFromFileIfTopologyMatches (int track, std::uint64_t layoutToken, const juce::File& file)
{
    return startPluginLoadIfTopologyMatches (track, layoutToken, file) != PluginLoadStart::staleLayout;
}

PluginProcessor::PluginLoadStart PluginProcessor::startPluginLoadIfTopologyMatches (int track, std::uint64_t layoutToken,
                                                                                    const juce::File& file)
{
    const auto runtime = getTrackRuntimeIfLayoutMatches (track, layoutToken);

    if (runtime == nullptr)
        return PluginLoadStart::staleLayout;

    return runtime->engine->loadPluginFromFile (file) ? PluginLoadStart::started : PluginLoadStart::refused;
}

bool PluginProcessor::hasQuarantineDeferredChildRestore (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr && runtime->engine->hasQuarantineDeferredChildRestore();
}

void PluginProcessor::retryQuarantineDeferredChildRestoreIfTopologyMatches (int track, std::uint64_t layoutToken)
{
    std::shared_ptr<TrackRuntime> runtime;
    {
        const std::scoped_lock trackScope (trackListMutex);

        if (layoutToken != trackLayoutRevision.load() || track < 0 || static_cast<std::size_t> (track) >= tracks.size())
            return;

        runtime = tracks[static_cast<std::size_t> (track)];
    }

    runtime->engine->retryQuarantineDeferredChildRestore();
}

// A return of 0 also stands for a track that does not exist.
std::uint64_t PluginProcessor::beginHostedParameterLearn (int track)
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->engine->beginHostedParameterLearn() : 0;
}

bool PluginProcessor::hasHostedPlugin (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr && runtime->engine->getHostedRuntime().hasPlugin();
}

std::uint64_t PluginProcessor::getHostedPluginRevision (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->engine->getHostedPluginRevision() : 0;
}

juce::String PluginProcessor::getStatusText (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->engine->getStatusText() : juce::String();
}

void PluginProcessor::flushHostedParameterChanges (int track)
{
    if (const auto runtime = getTrackRuntime (track))
        runtime->engine->flushHostedParameterChanges();
}
} // namespace quenova
