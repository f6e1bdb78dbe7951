#pragma once

#include "engine/TrackEngine.h"
#include "model/StepSchedulerTestAccess.h"
#include "support/ParameterDcInstrument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quenova
{
/** The track engine's test seam: what no public operation shows or sets.

    - Writes stored track values that no setter accepts (out of range), to prove the read rules
      of the lock-free getters.
    - Reads the opaque-state sync bookkeeping, the callback gate and the audio-thread buffers'
      reservations, which only later stages and the audio thread use.
    - Pins the sample playback snapshot and step-settings slots as the audio thread does, to
      make publications fail.
    - Holds the structural-edit and child-operation flags as a concurrent edit or a child load
      would, and edits the parameter locks, which have no public editing operation yet.
    - Reads the hosted render state and the child bookkeeping kept between calls.
    Tests only; the engine names this struct a friend.
*/
struct TrackEngineTestAccess
{
    static void storeRawTrackValues (TrackEngine& engine, std::uint8_t playbackMode, std::uint8_t notePlaybackMode,
                                     std::uint8_t stepSpeed, std::uint16_t patternLength)
    {
        engine.playbackMode.store (playbackMode);
        engine.notePlaybackMode.store (notePlaybackMode);
        engine.stepSpeed.store (stepSpeed);
        engine.patternLength.store (patternLength);
    }

    /** Off: every block modulates its settings, works out the sounding step's values, the
        playhead's step and the scheduler's steps afresh.
    */
    static void setBlockCaches (TrackEngine& engine, bool enabled)
    {
        engine.blockCachesEnabled = enabled;
        engine.scheduler.setQuietSpans (enabled);
        engine.toneStages.setQuietSpans (enabled);
    }
    /** Off: every hosted block resolves every playback point, empties the transition caches and
        works out the click guard's length.
    */
    static void setHostedSkips (TrackEngine& engine, bool enabled)      { engine.hostedSkipsEnabled = enabled; }
    /** Off: a stopped track at rest runs the whole block, and the recorder its general path; a
        silent block pins its sample slot, the scheduler schedules every step it visits, and the
        tone stages run even while they rest bypassed.
    */
    static void setIdleEarlyOut (TrackEngine& engine, bool enabled)
    {
        engine.idleEarlyOutEnabled = enabled;
        engine.scheduler.setQuietStepSkips (enabled);
    }
    /** The events the scheduler wrote in the last block, bit for bit. */
    static bool sameSchedulerEvents (const TrackEngine& a, const TrackEngine& b)
    {
        return StepSchedulerTestAccess::sameEvents (a.scheduler.getEventBuffer(), b.scheduler.getEventBuffer());
    }
    /** The scheduler's whole state kept between blocks, bit for bit (its kept quiet span aside). */
    static bool sameSchedulerState (const TrackEngine& a, const TrackEngine& b)
    {
        return StepSchedulerTestAccess::sameState (a.scheduler, b.scheduler);
    }
    /** The first and last block start of the scheduler's kept quiet span, if it keeps one. */
    static std::optional<std::pair<double, double>> schedulerQuietSpan (const TrackEngine& engine)
    {
        return StepSchedulerTestAccess::quietSpan (engine.scheduler);
    }
    /** The playhead's kept step and its exact positions, if one is kept. */
    static std::optional<StepSpan> keptPlayheadSpan (const TrackEngine& engine)
    {
        if (! engine.keptPlayheadStep.valid)
            return std::nullopt;

        return engine.keptPlayheadStep.span;
    }
    /** Both tone stages as they stand (cut-off bit for bit, target, settled, active), and the tone step. */
    static bool sameToneStages (const TrackEngine& a, const TrackEngine& b)
    {
        for (const auto kind : { StepToneKind::lowCut, StepToneKind::highCut })
        {
            const auto x = a.toneStages.getStageState (kind);
            const auto y = b.toneStages.getStageState (kind);

            if (! (std::memcmp (&x.currentCutoffHz, &y.currentCutoffHz, sizeof (double)) == 0
                   && x.targetCutoffHz == y.targetCutoffHz && x.settled == y.settled && x.active == y.active))
                return false;
        }

        return a.toneStages.getToneStep() == b.toneStages.getToneStep();
    }
    /** The pattern step whose cut-offs are in force, -1 for the track values. */
    static int toneStep (const TrackEngine& engine)                       { return engine.toneStages.getToneStep(); }
    /** Whether the block about to run may leave its sample slot unpinned: no publication since
        the last pin, no flush, a silent voice, and a scheduler that will write nothing for the
        stored steps.
    */
    static bool mayLeaveSampleSlotUnpinned (const TrackEngine& engine, const TransportBlock& transport)
    {
        return engine.sampleSlotNotNeeded (transport, engine.enabledSteps);
    }
    /** Whether the next block, at `transport` with `modulation`, takes the playing-track early-out. */
    static bool takesPlayingRestPath (const TrackEngine& engine, const TransportBlock& transport,
                                      const TrackModulationValues& modulation)
    {
        return engine.playingBlockChangesNothing (transport, modulation);
    }
    /** The rest bookkeeping: the samples the voice rendered idle, as far as a guard length (all
        that is asked of them: a stopped block at rest counts no further), and the stopped rest mark.
    */
    static bool sameRestBookkeeping (const TrackEngine& a, const TrackEngine& b)
    {
        const auto guard = static_cast<std::int64_t> (a.sampleVoice.getGuardSamples());
        return std::min (a.voiceIdleSamples, guard) == std::min (b.voiceIdleSamples, guard)
            && a.restingStopped == b.restingStopped;
    }
    /** Whether the last full block left the track stopped and at rest. */
    static bool isRestingStopped (const TrackEngine& engine)             { return engine.restingStopped; }
    /** The order kept between blocks: the cached order's header, the applied and pending order
        states, a pending switch and the effective step speed last seen.
    */
    static bool sameKeptOrder (const TrackEngine& a, const TrackEngine& b)
    {
        const auto& x = a.cachedOrder;
        const auto& y = b.cachedOrder;
        return x.mode == y.mode && x.seed == y.seed && x.length == y.length && x.segmentCount == y.segmentCount
            && a.appliedOrder == b.appliedOrder && a.pendingOrder == b.pendingOrder
            && a.orderSwitchPending == b.orderSwitchPending && a.orderSwitchStep == b.orderSwitchStep
            && a.lastEffectiveStepSpeed == b.lastEffectiveStepSpeed;
    }
    /** As a restore or a missed child block asks for: the next block stops every note. */
    static void requestNoteFlush (TrackEngine& engine)                   { engine.noteFlushRequest.store (true); }
    /** What an in-place restore asks of the audio thread (1: playback; 3: the hosted render state too). */
    static void requestRestorePlaybackReset (TrackEngine& engine, std::uint8_t request)
    {
        engine.restorePlaybackResetRequest.fetch_or (request);
    }
    /** The sample playhead as published, with the serial of the sample it belongs to. */
    static std::pair<std::uint64_t, double> publishedSamplePlayhead (const TrackEngine& engine)
    {
        const decltype (engine.samplePlayhead)::Pin pin (engine.samplePlayhead);
        return { pin.value().serial, pin.value().position };
    }
    /** Pins the sample playhead's current slot, as the sample view does while it reads it. */
    static auto pinSamplePlayhead (const TrackEngine& engine)
    {
        return std::make_unique<decltype (engine.samplePlayhead)::Pin> (engine.samplePlayhead);
    }
    /** The recorder's state kept between blocks: the heard timeline, the heard steps, the passes. */
    static const auto& recorderState (const TrackEngine& engine)         { return engine.recorder; }
    static void setChildOperation (TrackEngine& engine, bool running)  { engine.childOperation.store (running ? 1 : 0); }
    static void setLoadGeneration (TrackEngine& engine, std::uint64_t generation) { engine.loadGeneration.store (generation); }

    static std::uint64_t opaqueChangeCounter (const TrackEngine& engine)          { return engine.opaqueChangeCounter.load(); }
    static std::uint64_t pendingChangeGeneration (const TrackEngine& engine)      { return engine.pendingChangeGeneration.load(); }
    static std::uint32_t opaqueSyncDueMilliseconds (const TrackEngine& engine)    { return engine.opaqueSyncDueMilliseconds.load(); }
    static bool isOpaqueSyncScheduled (const TrackEngine& engine)                 { return engine.opaqueSyncScheduled.load(); }
    static bool isOpaqueChangePendingWithoutGesture (const TrackEngine& engine)   { return engine.opaqueChangePendingWithoutGesture.load(); }
    static std::uint64_t sequenceCounter (const TrackEngine& engine)              { return engine.sequenceCounter.load(); }
    static int reportedLatencySamples (const TrackEngine& engine)                 { return engine.reportedLatencySamples.load(); }

    static std::weak_ptr<TrackEngine::AuthoringCallbackGate> gate (const TrackEngine& engine) { return engine.callbackGate; }

    static bool hasSavedChildSnapshot (TrackEngine& engine)
    {
        const juce::ScopedLock childSnapshotScope (engine.childSnapshotLock);
        return engine.savedChildSnapshot.has_value();
    }

    /** The two MIDI buffers only the audio thread fills. */
    static juce::MidiBuffer& childMidi (TrackEngine& engine)   { return engine.childMidi; }
    static juce::MidiBuffer& segmentMidi (TrackEngine& engine) { return engine.segmentMidi; }

    /** The sample playback mode of the step settings the audio thread would read now. */
    static SamplePlaybackMode publishedSamplePlaybackMode (const TrackEngine& engine)
    {
        const StepSettingsRing::Pin pin (engine.stepSettingsRing);
        return pin.value().samplePlaybackMode;
    }

    /** Pins the current sample playback slot as the audio thread would; release with the slot. */
    static int pinSamplePlayback (const TrackEngine& engine)             { return engine.samplePlayback.acquire(); }
    static void unpinSamplePlayback (const TrackEngine& engine, int slot) { engine.samplePlayback.release (slot); }
    static std::uint64_t currentSampleSerial (const TrackEngine& engine)
    {
        const decltype (engine.samplePlayback)::Pin pin (engine.samplePlayback);
        return pin.value().serial;
    }

    // Editing: the structural-edit and child-operation flags as a concurrent edit or a child load
    // holds them, the parameter locks (no public lock-editing operation exists yet), the
    // requested edit target and the published slots.
    static std::atomic<std::uint8_t>& structuralEditFlag (TrackEngine& engine) { return engine.structuralEdit; }
    static std::atomic<std::uint8_t>& childOperationFlag (TrackEngine& engine) { return engine.childOperation; }
    static std::atomic<std::uint8_t>& captureSuspendedFlag (TrackEngine& engine) { return engine.captureSuspended; }
    static std::atomic<std::uint8_t>& storedPlaybackMode (TrackEngine& engine) { return engine.playbackMode; }

    /** Puts the edit target in force at once, as a completed move would, without writing the
        step's values into the child.
    */
    static void requestEditTarget (TrackEngine& engine, int step)
    {
        engine.requestedEditTargetStep.store (step);
        EXPECT_TRUE (engine.hostedRuntime.setParameterEditTarget (step));
    }
    static int editTarget (const TrackEngine& engine) { return engine.getHostedParameterEditTarget(); }

    /** Binds one parameter (baseline 0.5), locks it to 0.9 on the given steps and publishes.
        Locks play through a child: a track without one gets a one-parameter ParameterDcInstrument.
    */
    static void lockParameterOnSteps (TrackEngine& engine, std::initializer_list<int> steps)
    {
        if (! engine.hostedRuntime.hasPlugin())
            engine.hostedRuntime.installChildPairForTesting (std::make_unique<test::ParameterDcInstrument>(),
                                                             std::make_unique<test::ParameterDcInstrument>(),
                                                             test::ParameterDcInstrument::describe());

        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        engine.parameterLocks.bind ({ { "cutoff", 0, 0.5f } }, true, false);

        for (const auto step : steps)
            engine.parameterLocks.capture ("cutoff", 0, step, 0.9f);

        engine.publishParameterLockPlaybackSnapshotUnlocked();
    }

    /** Binds parameters by stable ID at their index in the child, locks steps to values and publishes. */
    struct LockedParameter
    {
        juce::String stableId;
        int index = 0;
        float baseline = 0.5f;
        std::vector<std::pair<int, float>> locks;
    };

    static void lockParameters (TrackEngine& engine, const std::vector<LockedParameter>& parameters)
    {
        // Locks play through a child: a track without one gets a ParameterDcInstrument with a
        // parameter for every index locked here.
        if (! engine.hostedRuntime.hasPlugin())
        {
            int parameterCount = 1;

            for (const auto& parameter : parameters)
                parameterCount = std::max (parameterCount, parameter.index + 1);

            engine.hostedRuntime.installChildPairForTesting (std::make_unique<test::ParameterDcInstrument> (parameterCount),
                                                             std::make_unique<test::ParameterDcInstrument> (parameterCount),
                                                             test::ParameterDcInstrument::describe());
        }

        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        std::vector<ParameterBinding> bindings;

        for (const auto& parameter : parameters)
            bindings.push_back ({ parameter.stableId, parameter.index, parameter.baseline });

        engine.parameterLocks.bind (bindings, false, false);

        for (const auto& parameter : parameters)
            for (const auto& [step, value] : parameter.locks)
                engine.parameterLocks.capture (parameter.stableId, parameter.index, step, value);

        engine.publishParameterLockPlaybackSnapshotUnlocked();
    }

    /** Binds the loaded child's realtime-capable parameters as a load does; their bindings,
        none when the binding failed.
    */
    static std::vector<ParameterBinding> bindHostedParameters (TrackEngine& engine)
    {
        if (! engine.bindHostedParameters (false, false))
            return {};

        return engine.collectRealtimeParameterBindings();
    }

    /** Publishes the locks again in a snapshot that names no render child, as a set made for
        a child since replaced.
    */
    static void publishParameterLocksForNoChild (TrackEngine& engine)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        const auto slot = engine.prepareParameterLockPlaybackSnapshotUnlocked();
        ASSERT_GE (slot, 0);
        engine.parameterLockPlayback.writable (slot).parameters.renderInstance = nullptr;
        engine.parameterLockPlayback.publish (slot);
        engine.reclaimUnusedParameterLockPlaybackSnapshotsUnlocked();
    }

    /** Modulation amounts as routes to a loaded child would give them, then a publication. */
    static void setModulationAmounts (TrackEngine& engine, const juce::String& stableId, ParameterModulationAmounts amounts)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        engine.hostedModulationAmounts[stableId] = amounts;
        engine.publishParameterLockPlaybackSnapshotUnlocked();
    }

    static std::size_t retiredParameterLockNodeCount (TrackEngine& engine)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        return engine.retiredParameterLockNodes.size();
    }

    /** Captures a lock of a parameter the engine has bound, as the capture stage will. */
    static bool captureLock (TrackEngine& engine, const juce::String& stableId, int index, int step, float value)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        return engine.parameterLocks.capture (stableId, index, step, value);
    }

    static bool hasLocks (TrackEngine& engine, int step)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        return engine.parameterLocks.hasLocks (step);
    }

    static StepMask stepsWithLocks (TrackEngine& engine)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        return engine.parameterLocks.stepsWithLocksMask();
    }

    /** The locked steps of the current parameter-lock snapshot, read through a reader pin. */
    static StepMask publishedLockedSteps (const TrackEngine& engine)
    {
        const TripleBufferedSnapshot<TrackEngine::ParameterLockPlaybackSnapshot, 3>::Pin pin (engine.parameterLockPlayback);
        return pin.value().lockedSteps;
    }

    static void publishParameterLocks (TrackEngine& engine)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        engine.publishParameterLockPlaybackSnapshotUnlocked();
    }

    static int acquireParameterLocks (const TrackEngine& engine) { return engine.parameterLockPlayback.acquire(); }
    static void releaseParameterLocks (const TrackEngine& engine, int slot) { engine.parameterLockPlayback.release (slot); }
    static int currentParameterLockSlot (const TrackEngine& engine) { return engine.parameterLockPlayback.currentSlot(); }

    /** Any slot, pinned or not: for single-threaded tests of what the writer left in it. */
    static const TrackEngine::ParameterLockPlaybackSnapshot& parameterLockSlot (const TrackEngine& engine, int slot)
    {
        return engine.parameterLockPlayback.get (slot);
    }

    static std::uint64_t parameterLockPublicationCounter (const TrackEngine& engine)
    {
        return engine.parameterLockPlayback.publishedCounter();
    }

    static std::uint64_t stepSettingsPublicationCounter (const TrackEngine& engine)
    {
        return engine.stepSettingsRing.publishedCounter();
    }

    /** A slot pinned by TrackEngine::acquireStepSettingsPlaybackSnapshot. */
    static const StepSettingsPlaybackSnapshot& stepSettingsSlot (const TrackEngine& engine, int slot)
    {
        return engine.stepSettingsRing.get (slot);
    }

    // Child loading: the bookkeeping no public operation shows, and the runtime's render-prepared answer.
    static bool isChildOperationRunning (const TrackEngine& engine) { return engine.childOperation.load() != 0; }

    static std::size_t activeQuarantineAttemptCount (TrackEngine& engine)
    {
        const juce::ScopedLock childSnapshotScope (engine.childSnapshotLock);
        return engine.activeQuarantineAttempts.size();
    }

    static std::optional<HostedPluginRuntime::PluginSnapshot> savedChildSnapshot (TrackEngine& engine)
    {
        const juce::ScopedLock childSnapshotScope (engine.childSnapshotLock);
        return engine.savedChildSnapshot;
    }

    static void handlePreparedHostedRender (TrackEngine& engine, HostedPluginRuntime::RenderPreparationToken token,
                                            HostedPluginRuntime::PluginSnapshot snapshot)
    {
        engine.handlePreparedHostedRender (token, std::move (snapshot));
    }

    // Per-block processing: the hosted render state kept between blocks; a write into the render child.
    static std::uint64_t storedRenderBaselineRevision (const TrackEngine& engine) { return engine.hostedRenderState.renderBaselineRevision; }
    static bool isRenderStateValid (const TrackEngine& engine)                  { return engine.hostedRenderState.valid; }
    static bool areMacrosStored (const TrackEngine& engine)                     { return engine.hostedRenderState.macrosStored; }
    static void moveRenderBaselineRevision (TrackEngine& engine)                { engine.renderBaselineRevision.fetch_add (1); }

    // Recorder: step-settings slots pinned as the audio thread pins them.
    static int pinCurrentStepSettings (const TrackEngine& engine)          { return engine.stepSettingsRing.acquire(); }
    static void unpinStepSettings (const TrackEngine& engine, int slot)    { engine.stepSettingsRing.release (slot); }
    static std::uint64_t publishedStepSettings (const TrackEngine& engine) { return engine.stepSettingsRing.publishedCounter(); }

    // Saved state: whole track values set at once, as only a restore would set them otherwise.
    static void setStepSettings (TrackEngine& engine, const StepSettingsModel& model, StepMask enabled)
    {
        const juce::ScopedLock stepSettingsScope (engine.stepSettingsLock);
        engine.stepSettings = model;
        engine.enabledSteps = enabled;
        engine.publishStepSettingsPlaybackSnapshotUnlocked();
    }

    static StepSettingsModel stepSettings (TrackEngine& engine)
    {
        const juce::ScopedLock stepSettingsScope (engine.stepSettingsLock);
        return engine.stepSettings;
    }

    static void setOrderSeed (TrackEngine& engine, std::uint64_t seed) { engine.orderSeed.store (seed); }

    // Track mutation payloads: the unlocked checks under the locks they expect, and the failure
    // points of a structural payload edit forced one at a time.
    using PayloadFailurePoint = TrackEngine::PayloadFailurePoint;

    static void forcePayloadFailure (TrackEngine& engine, std::function<bool (PayloadFailurePoint)> seam)
    {
        engine.payloadFailureSeam = std::move (seam);
    }

    static TrackStepMutationPayload copyMutationPayload (TrackEngine& engine, int scope)
    {
        const juce::ScopedLock editScope (engine.editLock);
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        const juce::ScopedLock stepSettingsScope (engine.stepSettingsLock);
        return engine.copyTrackMutationPayloadUnlocked (scope);
    }

    static bool isMutationPayloadShapeValid (TrackEngine& engine, const TrackStepMutationPayload& payload)
    {
        const juce::ScopedLock editScope (engine.editLock);
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        const juce::ScopedLock stepSettingsScope (engine.stepSettingsLock);
        return engine.isTrackMutationPayloadShapeValidUnlocked (payload);
    }

    static bool mutationPayloadMatches (TrackEngine& engine, const TrackStepMutationPayload& payload)
    {
        const juce::ScopedLock editScope (engine.editLock);
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        const juce::ScopedLock stepSettingsScope (engine.stepSettingsLock);
        return engine.trackMutationPayloadMatchesUnlocked (payload);
    }

    static bool loadParameterLocks (TrackEngine& engine, const juce::XmlElement& element)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        return engine.parameterLocks.loadFromXml (&element, StepMask::stepCount);
    }

    /** A saved child as a load and a preparation would leave it, without loading anything. */
    static void setSavedChild (TrackEngine& engine, const HostedPluginRuntime::PluginSnapshot& snapshot,
                               const juce::String& lineage, std::uint64_t revision)
    {
        const juce::ScopedLock childSnapshotScope (engine.childSnapshotLock);
        engine.savedChildSnapshot.reset();
        engine.savedChildSnapshot.emplace (snapshot);
        engine.childStateLineage = engine.lastSavedChildStateLineage = lineage;
        engine.childStateRevision = engine.lastSavedChildStateRevision = revision;
    }

    // Capture, edit target and opaque-state sync: the clock, the child's bookkeeping and the
    // sequence counter as a restore on another thread would hold it.
    static void setTimingScheduler (TrackEngine& engine, RuntimeScheduler& scheduler) { engine.timingScheduler = &scheduler; }
    static void setTransportPlaying (TrackEngine& engine, bool playing) { engine.transportPlaying.store (playing ? 1 : 0); }
    static void beginChildStateRewrite (TrackEngine& engine) { engine.beginChildStateRewrite(); }
    static void endChildStateRewrite (TrackEngine& engine) { engine.endChildStateRewrite(); }
    static bool refreshBaselines (TrackEngine& engine) { return engine.refreshGlobalParameterBaselinesIfStable(); }
    static std::uint64_t lastSynchronisedOpaqueChange (const TrackEngine& engine) { return engine.lastSynchronisedOpaqueChange.load(); }

    static std::optional<float> baseline (TrackEngine& engine, const juce::String& stableId)
    {
        return engine.parameterLocks.getBoundBaselineNormalized (stableId);
    }

    /** The step's locked value of a parameter, none when the step does not lock it. */
    static std::optional<float> lockValue (TrackEngine& engine, int step, int parameterIndex)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);

        for (const auto& value : engine.parameterLocks.valuesForTransition (ParameterLockModel::baselineTarget, step))
            if (value.parameterIndex == parameterIndex)
                return value.normalizedValue;

        return std::nullopt;
    }

    static std::pair<juce::String, std::uint64_t> childStateIdentity (TrackEngine& engine)
    {
        const juce::ScopedLock childSnapshotScope (engine.childSnapshotLock);
        return { engine.childStateLineage, engine.childStateRevision };
    }

    static void setChildSynchronisationSuspended (TrackEngine& engine, bool suspended)
    {
        const juce::ScopedLock childSnapshotScope (engine.childSnapshotLock);
        engine.childSynchronisationSuspended = suspended;
    }

    /** Where the audio thread's playback stood: a rebase half done and a held step. */
    static void setPlaybackInFlight (TrackEngine& engine)
    {
        engine.guardedRebase.armed = true;
        engine.guardedRebase.applyAtSamples = 4800;
        engine.guardedRebase.startGain = 0.5f;
        engine.hostedRenderState.lastPlaybackPoint = 5;
        engine.hostedRenderState.carried.heldStep = 5;
        engine.hostedRenderState.carried.hasLastEvent = true;
        engine.hostedRenderState.valid = true;
    }

    static bool isRebaseArmed (const TrackEngine& engine)         { return engine.guardedRebase.armed; }
    static int carriedHeldStep (const TrackEngine& engine)        { return engine.hostedRenderState.carried.heldStep; }
    static int lastPlaybackPoint (TrackEngine& engine)
    {
        engine.resolveDeferredPlaybackPoint();
        return engine.hostedRenderState.lastPlaybackPoint;
    }
    /** What process() does first: the playback reset a restore asked for. */
    static void serviceRestorePlaybackReset (TrackEngine& engine) { engine.serviceRestorePlaybackResetRequest(); }

    static RestoreMutex& restoreMutex (TrackEngine& engine) { return engine.restoreMutex; }
    static std::uint8_t restorePlaybackResetRequest (const TrackEngine& engine) { return engine.restorePlaybackResetRequest.load(); }
    static void advanceOpaqueChangeCounter (TrackEngine& engine) { engine.opaqueChangeCounter.fetch_add (1); }
    static void setNotePlaybackModeRaw (TrackEngine& engine, std::uint8_t mode) { engine.notePlaybackMode.store (mode); }
};
} // namespace quenova
