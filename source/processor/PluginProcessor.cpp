#include "processor/PluginProcessor.h"

#include "model/MonotonicClock.h"

#include <algorithm>
#include <cmath>
#include <limits>

/*  Implementation notes

    Lock order of the processor, its track engines and their hosted runtimes, outermost first;
    a thread that holds one takes only locks further down the list:
    1. stateLock (the message thread's edits, topology changes and history only try it);
    2. a track's authoring callback gate (the runtime's callbacks), then the topology callback
       gate (the tracks' callbacks and the worker's jobs);
    3. the track engine's restore mutex, edit lock, parameter-lock lock, step-settings lock;
    4. latencyLock;
    5. the callback lock (the host's, around every block; an edit takes it last, only around its
       final publication), then configurationMutex, trackListMutex, routeMutex;
    6. the hosted runtime's: the message manager lock (off the message thread only), the
       lifetime token's mutex, runtimeLock, parameterLock, expectationLock, the authoring
       child's callback lock, the render child's callback lock (the audio thread's only lock),
       nodeLock.
    The others (cachedHostStateMutex, loadedSampleAssetsMutex, hostGestureLock, the engine's
    child-snapshot, status and sample locks, the runtime's owner-callback queues) are leaves:
    held to copy or assign, with nothing taken inside. A child's own notification, on whatever
    thread, takes only such leaves: what it raises reaches the track on the message thread
    (HostedPluginRuntimeOwnerCallbacks.cpp), so no thread waits for a track while the framework
    or the child holds a lock the message thread needs to call into that child. Topology swaps
    and restores build, prepare and restore tracks under stateLock alone and take the locks of
    step 5 only for the swap.

    The track callbacks hold the topology callback gate by shared pointer and the track by weak
    pointer; each locks the gate's recursive mutex before it touches the processor. The
    destructor empties the gate under that mutex first, so a callback is either finished or finds
    no processor.

    reset() and setNonRealtime() may arrive on the audio thread (the VST3 wrapper calls
    setNonRealtime() before every block and reset() from setProcessing (false)). They record the
    request in atomics only: the audio thread applies its own part at the start of the next block,
    and the 25 ms latency timer (or the next preparation) does the part that takes locks.
*/

namespace quenova
{
namespace
{
    constexpr int midiBufferReservationBytes = 524288;
    constexpr int maximumDelayLineSamples = 1048577;

    juce::String macroSourceText (float value, int)
    {
        return juce::String (value * 100.0f, 1) + "%";
    }
}

//==============================================================================
/** The host-undo link: its value names a history revision; the host's undo writes it back. Not
    automatable: it is written inside gestures, and a host replaying recorded automation would
    otherwise restore old states in the middle of a song.
*/
class PluginProcessor::HostUndoRevisionParameter final : public juce::AudioParameterInt
{
public:
    HostUndoRevisionParameter (const juce::ParameterID& parameterId, int initialValue,
                               std::function<void (int)> callbackToUse)
        : juce::AudioParameterInt (parameterId, "State Revision", 0, 65535, initialValue,
                                   juce::AudioParameterIntAttributes()
                                       .withStringFromValueFunction ([] (int, int) { return juce::String ("Internal"); })
                                       .withAutomatable (false)),
          callback (std::move (callbackToUse))
    {
    }

    ~HostUndoRevisionParameter() override = default;

private:
    void valueChanged (int newValue) override
    {
        if (callback)
            callback (newValue);
    }

    std::function<void (int)> callback;
};

/** PLAY. A change the user makes marks the play value as decided, so a project's stored value
    is no longer adopted on the first host restore.
*/
class PluginProcessor::PlayParameter final : public juce::AudioParameterBool
{
public:
    PlayParameter (const juce::ParameterID& parameterId, std::atomic<bool>& playDecided)
        : juce::AudioParameterBool (parameterId, "Play", true), playDecidedFlag (&playDecided)
    {
    }

    ~PlayParameter() override = default;

private:
    void valueChanged (bool newValue) override
    {
        if (lastValue.exchange (newValue) != newValue)
            playDecidedFlag->store (true, std::memory_order_release);
    }

    std::atomic<bool>* playDecidedFlag;
    std::atomic<bool> lastValue { true };
};

//==============================================================================
void PluginProcessor::TrackRuntime::resetDelayLine() noexcept
{
    delayWritePosition = 0;
    delaySamples = -1;
    delayGeneration = delayGeneration == -1 ? 1 : delayGeneration + 1;
}

void PluginProcessor::TrackRuntime::resetHeardSteps() noexcept
{
    heardStepCount = 0;
    heardStepHead = 0;
    lastQueuedStep = -1;
    heardStep = -1;
}

//==============================================================================
PluginProcessor::PluginProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("MAIN", juce::AudioChannelSet::stereo(), true)),
      topologyCallbackGate (std::make_shared<TopologyCallbackGate>())
{
    addHostParameters();

    {
        const std::scoped_lock gateScope (topologyCallbackGate->mutex);
        topologyCallbackGate->processor = this;
    }

    {
        const std::scoped_lock routeScope (routeMutex);
        modulationRoutes.reserve (maximumModulationRouteCount);
        publishModulationRoutingSnapshotUnlocked();
    }

    auto first = createTrackRuntime();
    first->midiInputChannel.store (1);
    {
        const std::scoped_lock trackScope (trackListMutex);
        tracks.push_back (first);
        trackCount.store (1, std::memory_order_release);
    }
    first->latencyCallbacksEnabled.store (true);
    first->hostStateCallbacksEnabled.store (true);

    captureInitialHistory();
}

PluginProcessor::~PluginProcessor()
{
    outputBusController.shutDown();
    shuttingDown.store (true);

    {
        const std::scoped_lock gateScope (topologyCallbackGate->mutex);
        topologyCallbackGate->processor = nullptr;
    }

    localHistoryNavigationTimer.shutdown();

    // Sample work: cancel the folder scans and the running decode, wait a bounded time for the
    // worker, drop the queued requests (PluginProcessorSamples.cpp).
    cancelSampleWorkForShutdown();

    hostedLatencyRefreshTimer.shutdown();
    stopTimer();
    cancelPendingUpdate();
    endHostUndoParameterGestureOnMessageThread();

    std::vector<std::shared_ptr<TrackRuntime>> released;
    {
        const std::scoped_lock trackScope (trackListMutex);
        released.swap (tracks);
        trackCount.store (0, std::memory_order_release);
    }
    released.clear();
    history.clear();
}

//==============================================================================
void PluginProcessor::addHostParameters()
{
    auto outputGain = std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { "outputGain", 1 }, "Output",
        juce::NormalisableRange<float> (-60.0f, 0.0f, 0.01f, 3.1062839f), 0.0f,
        juce::AudioParameterFloatAttributes().withLabel ("dB"));
    outputGainParameter = outputGain.get();
    addParameter (outputGain.release());

    for (int index = 0; index < 8; ++index)
    {
        const auto number = juce::String (index + 1);
        auto macro = std::make_unique<juce::AudioParameterFloat> (
            juce::ParameterID { "modulationSource" + number, 1 }, "MOD " + number,
            juce::NormalisableRange<float> (0.0f, 1.0f, 0.0001f, 1.0f), 0.0f,
            juce::AudioParameterFloatAttributes()
                .withLabel ("%")
                .withStringFromValueFunction (macroSourceText)
                .withValueFromStringFunction (macroSourceValueFromText));
        macroSourceParameters[static_cast<std::size_t> (index)] = macro.get();
        addParameter (macro.release());
    }

    auto revision = std::make_unique<HostUndoRevisionParameter> (
        juce::ParameterID { "stateRevision", 1 }, 0, [this] (int value) { handleHostUndoRevisionChange (value); });
    stateRevisionParameter = revision.get();
    addParameter (revision.release());

    auto play = std::make_unique<PlayParameter> (juce::ParameterID { "play", 2 }, playDecided);
    playParameter = play.get();
    addParameter (play.release());
}

juce::AudioParameterFloat* PluginProcessor::getMacroSourceParameter (int index) const noexcept
{
    return juce::isPositiveAndBelow (index, 8) ? macroSourceParameters[static_cast<std::size_t> (index)] : nullptr;
}

float PluginProcessor::macroSourceValueFromText (const juce::String& text)
{
    return static_cast<float> (text.retainCharacters ("-0123456789.").getDoubleValue() / 100.0);
}

float PluginProcessor::outputGainDecibelsToLinear (float decibels) noexcept
{
    if (! (decibels > -60.0f))
        return 0.0f;

    return std::pow (10.0f, decibels / 20.0f);
}

//==============================================================================
// Host answers
const juce::String PluginProcessor::getName() const { return "Quenova Sequencer"; }
bool PluginProcessor::acceptsMidi() const { return true; }
bool PluginProcessor::producesMidi() const { return false; }
bool PluginProcessor::isMidiEffect() const { return false; }
bool PluginProcessor::hasEditor() const { return true; }
int PluginProcessor::getNumPrograms() { return 1; }
int PluginProcessor::getCurrentProgram() { return 0; }
void PluginProcessor::setCurrentProgram (int) {}
const juce::String PluginProcessor::getProgramName (int) { return "Default"; }
void PluginProcessor::changeProgramName (int, const juce::String&) {}

double PluginProcessor::getTailLengthSeconds() const
{
    // A VST3 host would otherwise stop calling an instrument whose tracks keep playing.
    if (wrapperType == wrapperType_VST3)
        return std::numeric_limits<double>::infinity();

    return maxChildTailSeconds.load();
}

juce::AudioProcessorEditor* PluginProcessor::createEditor()
{
    return editorFactory != nullptr ? editorFactory (*this) : nullptr;
}

//==============================================================================
std::shared_ptr<PluginProcessor::TrackRuntime> PluginProcessor::createTrackRuntime()
{
    auto track = std::make_shared<TrackRuntime>();
    track->id = nextTrackRuntimeId.fetch_add (1);

    const auto seed = makeTrackSeed (readMonotonicClockTicks(), track->id);
    const std::weak_ptr<TrackRuntime> weakTrack = track;
    const auto gate = topologyCallbackGate;

    auto childChanged = [gate, weakTrack]
    {
        const std::scoped_lock gateScope (gate->mutex);

        if (const auto runtime = weakTrack.lock())
        {
            runtime->childGeneration.fetch_add (1, std::memory_order_release);

            if (gate->processor != nullptr && runtime->latencyCallbacksEnabled.load())
                gate->processor->refreshHostedLatency();
        }
    };

    auto persistentStateChanged = [gate, weakTrack] (bool settle, std::uint64_t childStateRevision)
    {
        const std::scoped_lock gateScope (gate->mutex);
        const auto runtime = weakTrack.lock();
        auto* processor = gate->processor;

        if (runtime == nullptr || processor == nullptr || ! runtime->hostStateCallbacksEnabled.load())
            return;

        const juce::SpinLock::ScopedLockType gestureScope (processor->hostGestureLock);

        if (childStateRevision != 0)
        {
            // A revision at or below what a restore installed came from that restore.
            const auto cutoff = std::max (runtime->restoredChildStateCutoff.load(),
                                          runtime->engine != nullptr ? runtime->engine->getLastSuccessfulOpaqueRestoreCutoff() : 0);

            if (processor->shuttingDown.load() || cutoff >= childStateRevision)
                return;

            if (processor->hostStateRestoreInProgress.load())
            {
                auto deferred = runtime->deferredChildStateRevision.load();

                while (deferred < childStateRevision
                       && ! runtime->deferredChildStateRevision.compare_exchange_weak (deferred, childStateRevision))
                {
                }

                if (! settle)
                    runtime->deferredChildStateNotifyNow.store (true);

                return;
            }
        }
        else if (processor->shuttingDown.load())
            return;

        processor->hostStateChanged.store (true);

        if (settle)
            processor->hostSettlePending.store (true);
        else if (processor->hostGestureDepth == 0)
            processor->hostNotifyPending.store (true);

        if (! processor->hostStateRestoreInProgress.load() && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            processor->triggerAsyncUpdate();
    };

    auto stateChangeGesture = [gate, weakTrack] (bool begin, bool settle)
    {
        const std::scoped_lock gateScope (gate->mutex);
        const auto runtime = weakTrack.lock();
        auto* processor = gate->processor;

        if (runtime == nullptr || processor == nullptr)
            return;

        if (begin)
        {
            if (runtime->hostStateCallbacksEnabled.load())
            {
                runtime->openGestureCount.fetch_add (1);
                processor->beginHostStateChangeGesture();
            }

            return;
        }

        auto open = runtime->openGestureCount.load();

        while (open > 0)
            if (runtime->openGestureCount.compare_exchange_weak (open, open - 1))
            {
                processor->endHostStateChangeGesture (settle);
                return;
            }
    };

    track->engine = std::make_unique<TrackEngine> (std::move (childChanged), seed, std::move (persistentStateChanged),
                                                   std::move (stateChangeGesture));
    track->appliedChildGeneration = track->childGeneration.load();
    return track;
}

void PluginProcessor::prepareTrackRuntime (TrackRuntime& track, const ProcessingConfiguration& configuration)
{
    track.midiBuffer.clear();
    track.midiBuffer.ensureSize (midiBufferReservationBytes);

    track.engine->setNonRealtime (configuration.nonRealtime);
    track.engine->prepare (configuration.sampleRate, configuration.maximumBlockSize, 2);

    const auto rampSamples = static_cast<int> (std::floor (configuration.sampleRate * 0.005));

    for (auto* smoother : { &track.gainLeftSmoother, &track.gainRightSmoother })
    {
        smoother->reset (std::max (rampSamples, 0));
        smoother->setCurrentAndTargetValue (1.0f);
    }

    track.gainsPrimed = false;

    const auto latency = std::max (reportedLatencySamples.load(), wantedLatencySamples.load());
    const auto length = latency < 1 ? 1 : static_cast<int> (std::min<std::int64_t> (
                                                  static_cast<std::int64_t> (latency) + latency / 4 + 1025,
                                                  maximumDelayLineSamples));

    if (track.delayBuffer.getNumSamples() != length || track.delayBuffer.getNumChannels() != 2)
        track.delayBuffer.setSize (2, length);

    track.delayBuffer.clear();
    track.delayStamps.assign (static_cast<std::size_t> (length), 0);

    track.delayWritePosition = 0;
    track.delaySamples = -1;
    track.delayGeneration = 1;
    track.appliedChildGeneration = track.childGeneration.load (std::memory_order_acquire);
    track.preparedConfigurationGeneration = configuration.generation;
}

std::shared_ptr<PluginProcessor::TrackRuntime> PluginProcessor::getTrackRuntime (int index) const
{
    const std::scoped_lock trackScope (trackListMutex);

    if (index < 0 || static_cast<std::size_t> (index) >= tracks.size())
        return {};

    return tracks[static_cast<std::size_t> (index)];
}

std::shared_ptr<PluginProcessor::TrackRuntime> PluginProcessor::getTrackRuntimeIfLayoutMatches (int index, std::uint64_t layoutRevision) const
{
    const std::scoped_lock trackScope (trackListMutex);

    if (layoutRevision != trackLayoutRevision.load (std::memory_order_acquire) || index < 0
        || static_cast<std::size_t> (index) >= tracks.size())
        return {};

    return tracks[static_cast<std::size_t> (index)];
}

std::vector<std::shared_ptr<PluginProcessor::TrackRuntime>> PluginProcessor::getTrackRuntimeSnapshot() const
{
    const std::scoped_lock trackScope (trackListMutex);
    return tracks;
}

PluginProcessor::ProcessingConfiguration PluginProcessor::getProcessingConfiguration() const
{
    const std::scoped_lock configurationScope (configurationMutex);
    return processingConfiguration;
}

//==============================================================================
void PluginProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    closeOutputBusChangeWindow();

    {
        const std::scoped_lock latencyScope (latencyLock);
        latencyPrepared = false;
    }

    // A reset or an offline switch asked for earlier is covered by this preparation.
    audioThreadResetRequested.store (false);
    engineResetRequested.store (false);
    nonRealtimeChangePending.store (false);

    ProcessingConfiguration configuration;
    {
        const std::scoped_lock configurationScope (configurationMutex);
        ++processingConfiguration.generation;
        processingConfiguration.sampleRate = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 44100.0;
        processingConfiguration.maximumBlockSize = std::max (1, maximumExpectedSamplesPerBlock);
        processingConfiguration.outputChannelCount = getTotalNumOutputChannels();
        processingConfiguration.prepared = true;
        processingConfiguration.nonRealtime = isNonRealtime();
        configurationSnapshot.publishValue ({ processingConfiguration.sampleRate, processingConfiguration.maximumBlockSize });
        configuration = processingConfiguration;
    }

    transportFollower.prepare();
    standalonePlayHead = {};
    hostRanInPreviousBlock = false;
    hostPlaying.store (false);
    sequencerRunning.store (false);
    transitionPending.store (false);
    hostTempoMilliBpm.store (0);

    outputGainSmoother.reset (static_cast<int> (std::floor (configuration.sampleRate * 0.015)));
    outputGainSmoother.setCurrentAndTargetValue (outputGainDecibelsToLinear (outputGainParameter->get()));

    if (scratchBuffer.getNumChannels() != 2 || scratchBuffer.getNumSamples() != configuration.maximumBlockSize)
        scratchBuffer.setSize (2, configuration.maximumBlockSize);

    scratchBuffer.clear();

    for (const auto& track : getTrackRuntimeSnapshot())
        prepareTrackRuntime (*track, configuration);

    {
        const std::scoped_lock latencyScope (latencyLock);
        latencyPrepared = true;
    }

    refreshHostedLatency();

    {
        const std::scoped_lock latencyScope (latencyLock);

        if (latencyPrepared && ! shuttingDown.load())
        {
            const std::scoped_lock configurationScope (configurationMutex);

            if (processingConfiguration.prepared && processingConfiguration.generation == configuration.generation)
                hostedLatencyRefreshTimer.start();
        }
    }

    try
    {
        juce::MemoryBlock hostSave;
        captureStateInformation (hostSave, nullptr, true);
    }
    catch (const std::bad_alloc&)
    {
    }
}

void PluginProcessor::releaseResources()
{
    {
        const std::scoped_lock latencyScope (latencyLock);
        latencyPrepared = false;
    }

    hostPlaying.store (false);
    sequencerRunning.store (false);
    transitionPending.store (false);
    hostTempoMilliBpm.store (0);

    hostedLatencyRefreshTimer.stopWaiting();

    {
        const std::scoped_lock configurationScope (configurationMutex);
        ++processingConfiguration.generation;
        processingConfiguration.prepared = false;
    }

    for (const auto& track : getTrackRuntimeSnapshot())
    {
        track->engine->release();
        track->preparedConfigurationGeneration = 0;
        track->resetDelayLine();
    }

    addOutputBusesForVst3Request();
}

void PluginProcessor::reset()
{
    audioThreadResetRequested.store (true, std::memory_order_release);
    engineResetRequested.store (true, std::memory_order_release);
}

void PluginProcessor::setNonRealtime (bool isNonRealtimeNow) noexcept
{
    if (isNonRealtimeNow == isNonRealtime())
        return;

    juce::AudioProcessor::setNonRealtime (isNonRealtimeNow);
    requestedNonRealtime.store (isNonRealtimeNow, std::memory_order_release);
    nonRealtimeChangePending.store (true, std::memory_order_release);
}

void PluginProcessor::serviceDeferredHostRequests()
{
    if (nonRealtimeChangePending.exchange (false))
    {
        const auto flag = requestedNonRealtime.load (std::memory_order_acquire);

        {
            const std::scoped_lock configurationScope (configurationMutex);
            processingConfiguration.nonRealtime = flag;
        }

        for (const auto& track : getTrackRuntimeSnapshot())
            track->engine->setNonRealtime (flag);
    }

    if (engineResetRequested.exchange (false))
    {
        const auto snapshot = getTrackRuntimeSnapshot();

        {
            // The engines' audio-thread state must not change under a running block.
            const juce::ScopedLock callbackScope (getCallbackLock());

            for (const auto& track : snapshot)
                track->engine->reset();
        }

        const std::scoped_lock latencyScope (latencyLock);
        const std::scoped_lock configurationScope (configurationMutex);
        latencyPrepared = processingConfiguration.prepared;
    }
}

void PluginProcessor::onHostedLatencyRefreshTick()
{
    serviceDeferredHostRequests();

    for (const auto& track : getTrackRuntimeSnapshot())
        track->engine->servicePendingHostedLatency();

    if (latencyRefreshRequested.load())
        refreshHostedLatency();

    if (shuttingDown.load() || ! latencyChangePending.load() || hostPlaying.load())
        return;

    const std::scoped_lock latencyScope (latencyLock);

    if (latencyPrepared && ! shuttingDown.load() && ! hostPlaying.load() && latencyChangePending.exchange (false))
    {
        const auto latency = std::max (0, wantedLatencySamples.load());
        reportedLatencySamples.store (latency);
        setLatencySamples (latency);
    }
}

//==============================================================================
void PluginProcessor::publishModulationRoutingEntriesUnlocked (std::span<const ModulationRoutingEntry> entries)
{
    const auto slot = routingSnapshot.findFreeSlot();

    if (slot < 0)
        return;

    auto& table = routingSnapshot.writable (slot);
    table = {};
    table.sequence = routingSnapshotSequence++;

    for (const auto& entry : entries)
    {
        if (table.count >= ModulationRoutingSnapshot::capacity)
            break;

        table.entries[table.count++] = entry;
    }

    routingSnapshot.publish (slot);
}
} // namespace quenova
