#include "engine/TrackEngine.h"

#include "engine/TrackModulation.h"

#include <cmath>
#include <limits>

/*  Implementation notes

    The five runtime callbacks hold their own copy of the authoring callback gate and run their
    whole action under its recursive mutex. The runtime delivers them on the message thread, never
    inside a child's notification, so no thread waits for the gate while holding a lock of the
    child. The destructor empties the gate before anything else is torn down, so a callback that
    arrives late (queued by a child's thread, or a timer posted 200 ms earlier) finds no engine
    and does nothing, while one already running finishes before the destructor goes on. The
    gate's mutex is taken before any engine lock (the whole order: PluginProcessor.cpp).
*/

namespace quenova
{
namespace
{
    constexpr double fallbackSampleRateHz = 44100.0;
    // Both audio-thread MIDI buffers are reserved this large so process() never grows them.
    constexpr int midiBufferReservationBytes = 0x80000;
}

TrackEngine::TrackEngine (std::function<void()> topologyChangedToUse, std::uint64_t seed,
                          std::function<void (bool, std::uint64_t)> persistentStateChangedToUse,
                          std::function<void (bool, bool)> stateChangeGestureToUse)
    : callbackGate (std::make_shared<AuthoringCallbackGate>()),
      orderSeed (seed),
      topologyChanged (std::move (topologyChangedToUse)),
      persistentStateChanged (std::move (persistentStateChangedToUse)),
      stateChangeGesture (std::move (stateChangeGestureToUse))
{
    statusText = "No child instrument loaded";

    wasPlaying = false;
    lastEffectiveStepSpeed = defaultStepSpeed;
    clickGuardGain = 1.0f;
    orderSwitchStep = 0;
    orderSwitchPending = false;

    appliedOrder.seed = seed;
    pendingOrder.seed = seed;
    cachedOrder.mode = PlaybackMode::forward;
    cachedOrder.length = PlaybackOrder::defaultLength;
    cachedOrder.seed = seed;
    cachedOrder.segmentCount = 0;

    {
        const juce::ScopedLock stepSettingsScope (stepSettingsLock);
        auto snapshot = stepSettings.createPlaybackSnapshot();
        snapshot.enabledSteps = enabledSteps;
        stepSettingsRing.fillAll (snapshot);
    }

    // The gate named no engine until now: nothing could reach a half-built one.
    {
        const std::scoped_lock gateScope (callbackGate->mutex);
        callbackGate->engine = this;
    }

    installRuntimeCallbacks();
}

TrackEngine::~TrackEngine()
{
    hostedRuntime.prepareForOwnerTeardown();

    {
        // Waits for a callback running on another thread; every later one finds no engine.
        const std::scoped_lock gateScope (callbackGate->mutex);
        callbackGate->engine = nullptr;
    }

    hostedRuntime.cancelPendingLoads();
    finishActiveQuarantineAttempt (false);
}

//==============================================================================
void TrackEngine::installRuntimeCallbacks()
{
    hostedRuntime.onAuthoringChange = [gate = callbackGate]
    {
        const std::scoped_lock gateScope (gate->mutex);

        if (auto* engine = gate->engine)
        {
            {
                const juce::ScopedLock parameterLockScope (engine->parameterLockLock);
                engine->capturePendingHostedParameterChangesUnlocked();
            }

            engine->servicePendingOpaqueStateSync (false);
        }
    };

    hostedRuntime.onPersistentStateChanged = [gate = callbackGate] (bool noGestureOpen, int editTarget, bool opaqueOnly)
    {
        const std::scoped_lock gateScope (gate->mutex);

        if (auto* engine = gate->engine)
            engine->handleHostedPersistentStateChanged (noGestureOpen, editTarget, opaqueOnly);
    };

    hostedRuntime.onStateChangeGesture = [gate = callbackGate] (bool begin, bool settle)
    {
        const std::scoped_lock gateScope (gate->mutex);

        if (auto* engine = gate->engine)
            if (engine->stateChangeGesture)
                engine->stateChangeGesture (begin, settle);
    };

    hostedRuntime.onEditorMountCancellationComplete = [gate = callbackGate]
    {
        const std::scoped_lock gateScope (gate->mutex);

        if (auto* engine = gate->engine)
            engine->handleEditorMountCancellationComplete();
    };

    hostedRuntime.onRenderPrepared = [gate = callbackGate] (HostedPluginRuntime::RenderPreparationToken token,
                                                            HostedPluginRuntime::PluginSnapshot snapshot)
    {
        const std::scoped_lock gateScope (gate->mutex);

        if (auto* engine = gate->engine)
            engine->handlePreparedHostedRender (token, std::move (snapshot));
    };
}

//==============================================================================
void TrackEngine::prepare (double sampleRate, int maximumBlockSamples, int outputChannels)
{
    // A non-finite rate would poison every time computation of the audio thread.
    sampleRateHz = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : fallbackSampleRateHz;

    sampleVoice.prepare (sampleRateHz);
    voiceSerial = 0;
    soundingStep = -1;
    triggerPositionQuarterNotes = 0.0;
    triggerPositionValid = false;
    voiceStartedByStep = false;

    dropHeardSamplePlayhead (0);
    resetAudioThreadState();

    childMidi.clear();
    childMidi.ensureSize (midiBufferReservationBytes);
    segmentMidi.clear();
    segmentMidi.ensureSize (midiBufferReservationBytes);

    // The runtime gets the rate as the host gave it and applies its own fallback.
    hostedRuntime.prepare (sampleRate, maximumBlockSamples, outputChannels);
    reportedLatencySamples.store (hostedRuntime.getLatencySamples());
}

void TrackEngine::resetAudioThreadState() noexcept
{
    clearRecorderHeardTransport();
    scheduler.reset();
    toneStages.reset (sampleRateHz);
    restingStopped = false;
    voiceIdleSamples = 0;

    noteFlushRequest.store (false);
    childSoundingNotes.clear();
    hostedRenderState.loadGenerationSeen = loadGeneration.load();
    playheadStepIndex.store (-1);
    playheadResetCount.fetch_add (1);

    rebuildOrderCacheFromStoredValues();
    clearPlaybackState();
    renderBaselineRevision.fetch_add (1);
}

void TrackEngine::silenceSampleVoice() noexcept
{
    sampleVoice.reset();
    dropHeardSamplePlayhead (voiceSerial);

    soundingStep = -1;
    triggerPositionValid = false;
    voiceStartedByStep = false;
}

void TrackEngine::release()
{
    silenceSampleVoice();
    clearRecorderHeardTransport();

    playheadStepIndex.store (-1);
    playheadResetCount.fetch_add (1);
    transportPlaying.store (0);
    noteFlushRequest.store (false);
    childSoundingNotes.clear();

    clearPlaybackState();
    orderSwitchPending = false;

    hostedRuntime.release();
}

void TrackEngine::reset()
{
    silenceSampleVoice();
    resetAudioThreadState();
    transportPlaying.store (0);

    hostedRuntime.reset();
}

void TrackEngine::setNonRealtime (bool isNonRealtime)
{
    hostedRuntime.setNonRealtime (isNonRealtime);
    nonRealtime.store (isNonRealtime);
}

//==============================================================================
PlaybackMode TrackEngine::getPlaybackMode() const noexcept
{
    return readPlaybackMode (playbackMode.load (std::memory_order_acquire));
}

NotePlaybackMode TrackEngine::getNotePlaybackMode() const noexcept
{
    // The same rule process() plays by: a sample voice cannot glide, so slide reads as retrig there.
    return trackModulation::effectiveNotePlaybackMode (notePlaybackMode.load (std::memory_order_acquire),
                                                       ! isSampleTrack());
}

int TrackEngine::getStepSpeed() const noexcept
{
    return readStepSpeed (stepSpeed.load (std::memory_order_acquire));
}

int TrackEngine::getPatternLength() const noexcept
{
    return PlaybackOrder::readLength (patternLength.load (std::memory_order_acquire));
}

std::uint64_t TrackEngine::getOrderSeed() const noexcept
{
    return orderSeed.load (std::memory_order_acquire);
}

bool TrackEngine::isSampleTrack() const noexcept
{
    return sampleTrack.load (std::memory_order_acquire);
}

int TrackEngine::getPlayheadStepIndex() const noexcept
{
    return playheadStepIndex.load (std::memory_order_acquire);
}

int TrackEngine::getPlayheadResetCount() const noexcept
{
    return playheadResetCount.load (std::memory_order_acquire);
}

bool TrackEngine::isTransportPlaying() const noexcept
{
    return transportPlaying.load (std::memory_order_acquire) != 0;
}

//==============================================================================
void TrackEngine::notifyTopologyChanged()
{
    reportedLatencySamples.store (hostedRuntime.getLatencySamples());

    if (topologyChanged)
        topologyChanged();
}

void TrackEngine::notifyTopologyIfLatencyChanged()
{
    const auto latencySamples = hostedRuntime.getLatencySamples();

    if (reportedLatencySamples.exchange (latencySamples) != latencySamples && topologyChanged)
        topologyChanged();
}

void TrackEngine::servicePendingHostedLatency()
{
    if (hostedRuntime.servicePendingRenderLatencyChange())
        notifyTopologyIfLatencyChanged();
}

void TrackEngine::handleHostedPersistentStateChanged (bool noGestureOpen, int, bool opaqueOnly)
{
    if (! opaqueOnly)
    {
        if (persistentStateChanged)
            persistentStateChanged (noGestureOpen, 0);

        return;
    }

    // A load, clear or restore rewrites the child's state itself; its echoes are not changes.
    if (childOperation.load() != 0)
        return;

    if (noGestureOpen)
        opaqueChangePendingWithoutGesture.store (true);

    pendingChangeGeneration.store (loadGeneration.load());
    opaqueChangeCounter.fetch_add (1);
    opaqueSyncDueMilliseconds.store (timingScheduler->getMillisecondCounter() + opaqueSyncSettleMilliseconds);
    schedulePendingOpaqueStateSync (opaqueSyncSettleMilliseconds);
}

void TrackEngine::schedulePendingOpaqueStateSync (unsigned delayMilliseconds)
{
    // One timer at a time: later changes only move the due time, which the timer reads.
    if (opaqueSyncScheduled.exchange (true))
        return;

    const auto delay = static_cast<int> (juce::jlimit (1u, static_cast<unsigned> (std::numeric_limits<int>::max()),
                                                       delayMilliseconds));

    timingScheduler->callAfterDelay (delay, [gate = callbackGate]
    {
        const std::scoped_lock gateScope (gate->mutex);

        if (auto* engine = gate->engine)
            engine->serviceScheduledOpaqueStateSync();
    });
}
} // namespace quenova
