#pragma once

#include "engine/ClickGuard.h"
#include "engine/DisplayDelay.h"
#include "engine/HeardStepSpan.h"
#include "engine/HeardTimeline.h"
#include "engine/HostedParameterModulation.h"
#include "engine/ParameterTransitionSequence.h"
#include "engine/RealtimeParameterSeam.h"
#include "engine/RecorderEvent.h"
#include "engine/RestoreMutex.h"
#include "engine/SoundingNotes.h"
#include "engine/StepClipboardPayload.h"
#include "engine/StepSettingsRing.h"
#include "engine/ToneStages.h"
#include "engine/TrackClipboardPayload.h"
#include "engine/TrackModulation.h"
#include "engine/TrackModulationValues.h"
#include "engine/TrackStepMutationPayload.h"
#include "engine/TripleBufferedSnapshot.h"
#include "hosting/HostedPluginRuntime.h"
#include "hosting/RuntimeScheduler.h"
#include "model/ParameterLockModel.h"
#include "model/ParameterLockRecords.h"
#include "model/PlaybackOrder.h"
#include "model/PlaybackOrderShuffleCache.h"
#include "model/SampleAsset.h"
#include "model/SampleVoice.h"
#include "model/StepMask.h"
#include "model/StepScheduler.h"
#include "model/StepSettingsModel.h"
#include "model/StepSpan.h"
#include "model/StepVocabulary.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quenova
{
/** One track of the sequencer: its step model, its hosted child instrument or its sample,
    everything the audio thread needs to play it, and the locks that keep the message thread's
    edits away from the audio thread.

    Threads: process() and dropHeardHistory() run on the audio thread and take no lock but the
    render child's own callback lock (around the child's rendering and the lock values written
    into it): they read the step settings, the sample and the parameter-lock playback through
    pinned snapshots, and the track values through atomics. Editing, loading and the runtime's
    callbacks run on the message thread; the host may call prepare(), release(), reset() and
    setNonRealtime() from its own threads, never during process().
    Lock order, outermost first: restore mutex, edit lock, parameter-lock lock, step-settings
    lock, the caller's lock (the processor's callback lock, held by the host around every
    audio callback: taken last, only around the final publication of an edit). The
    child-snapshot lock, the status lock and the sample mutex are leaves. Every runtime
    callback takes the authoring callback gate's mutex before any engine lock.

    Always created on the heap: the ring, the scheduler's event buffer and the display delay
    are large fixed arrays.
*/
class TrackEngine
{
public:
    struct SamplePlaybackSnapshot
    {
        std::shared_ptr<const SampleAsset> asset;
        std::uint64_t serial = 0;
    };

    struct SamplePlayheadSnapshot
    {
        std::uint64_t serial = 0;
        double position = -1.0;   // 0..1 of the sample, -1 for none
    };

    struct SampleDisplayState
    {
        std::shared_ptr<SampleWaveform> waveform;
        juce::String name;
        double playheadPosition = -1.0;
    };

    /** The flattened parameter locks the audio thread plays from: one lane per bound parameter
        with locks or modulation, and the render child's parameters they write, parallel to the
        lanes whenever the slot was filled successfully.
    */
    struct ParameterLockPlaybackSnapshot
    {
        std::uint64_t serial = 0;
        StepMask lockedSteps;
        std::uint8_t modulatedSources = 0;   // bit k: some lane is modulated by macro k
        std::vector<ParameterLockPlaybackLane> lanes;
        RealtimeParameterSet parameters;
    };

    struct AuthoringCallbackGate
    {
        std::recursive_mutex mutex;
        TrackEngine* engine = nullptr;
    };

    /** One running quarantine attempt: the marker PluginLoadQuarantine::markAttemptStarted
        returned (empty when none could be written) and the plug-in identity it was started for.
    */
    struct QuarantineAttempt
    {
        juce::String markerPath;
        juce::String identity;
    };

    TrackEngine (std::function<void()> topologyChanged, std::uint64_t seed,
                 std::function<void (bool, std::uint64_t)> persistentStateChanged,
                 std::function<void (bool, bool)> stateChangeGesture);
    ~TrackEngine();

    TrackEngine (const TrackEngine&) = delete;
    TrackEngine& operator= (const TrackEngine&) = delete;

    //==============================================================================
    // Life (message thread or host thread, never during process())
    void prepare (double sampleRateHz, int maximumBlockSamples, int outputChannels);
    void release();
    void reset();
    void setNonRealtime (bool);

    //==============================================================================
    // Lock-free getters, any thread
    PlaybackMode getPlaybackMode() const noexcept;
    NotePlaybackMode getNotePlaybackMode() const noexcept;
    int getStepSpeed() const noexcept;
    int getPatternLength() const noexcept;
    std::uint64_t getOrderSeed() const noexcept;
    bool isSampleTrack() const noexcept;
    double getSampleRate() const noexcept { return sampleRateHz; }

    /** The step under the playhead after the last process() call, -1 when stopped. */
    int getPlayheadStepIndex() const noexcept;
    int getPlayheadResetCount() const noexcept;
    bool isTransportPlaying() const noexcept;

    //==============================================================================
    // Notifications to the processor (message thread)
    void notifyTopologyChanged();
    void notifyTopologyIfLatencyChanged();
    void servicePendingHostedLatency();
    void handleHostedPersistentStateChanged (bool noGestureOpen, int editTarget, bool opaqueOnly);
    void schedulePendingOpaqueStateSync (unsigned delayMilliseconds);

    //==============================================================================
    // Audio thread
    void process (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiInput,
                  const TransportBlock& transport,
                  const juce::Optional<juce::AudioPlayHead::PositionInfo>& hostPosition,
                  int clickGuardMicroseconds, const TrackModulationValues& modulation,
                  const std::array<float, 8>& macros) noexcept;
    void setHeardLatencySamples (int latencySamples) noexcept;
    /** While set, note-ons are not recorded (the editor uses the keys for note entry). */
    void setRecorderNoteEntryHold (bool held) noexcept;
    void dropHeardHistory() noexcept;
    void dropHeardSamplePlayhead (std::uint64_t serial) noexcept;
    void publishHeardSamplePlayhead (std::uint64_t serial, double position, int numSamples) noexcept;
    void publishSamplePlayhead (std::uint64_t serial, double position) noexcept;

    //==============================================================================
    // MIDI recorder (message thread)

    /** What the recorder heard in the last block: whether a transport was audible, and which
        run of it. Written by the audio thread, read by the editor.
    */
    struct HeardTransportMarker
    {
        bool valid = false;
        std::int32_t transportGeneration = 0;
    };

    void setRecorderCapture (RecorderMode mode) noexcept;
    /** Moves up to maxCount queued events into `out`, oldest first; 0 when out is null or
        maxCount is not positive. The queue's single consumer.
    */
    int drainRecorderEvents (RecorderEvent* out, int maxCount) noexcept;
    /** Switches the step on and gives it the note and velocity as overrides, in one
        publication under the caller's lock. False when refused or nothing would change.
    */
    bool applyRecordedStep (int step, int note, int velocity, const juce::CriticalSection& callerLock);
    HeardTransportMarker getHeardTransportMarker() const noexcept;

    //==============================================================================
    // Sample side (message thread)
    void initialiseSampleTrack();
    bool setSampleAsset (std::shared_ptr<const SampleAsset> asset, juce::String name, juce::String sourcePath);
    std::shared_ptr<const SampleAsset> getSampleAsset() const;
    juce::String getSampleName() const;
    juce::String getSampleSourcePath() const;
    SampleDisplayState getSampleDisplay() const;
    static bool isSampleSourcePathValid (const juce::String& path);

    //==============================================================================
    // Step-settings publication (all but acquire/release: caller holds the step-settings lock)
    int acquireStepSettingsPlaybackSnapshot() const noexcept;
    void releaseStepSettingsPlaybackSnapshot (int slot) const noexcept;
    int prepareStepSettingsPlaybackSnapshotUnlocked();
    /** As above, filled from `model` instead of the engine's own. */
    int prepareStepSettingsPlaybackSnapshotUnlocked (const StepSettingsModel& model);
    /** Stores the mask as the engine's enabled steps and, when slot >= 0, into that prepared slot. */
    void stampEnabledStepsUnlocked (int slot, StepMask mask);
    void publishStepSettingsPlaybackSnapshotUnlocked();
    void setEnabledStepsUnlocked (StepMask mask);
    bool isStepSettingsPublicationPending() const noexcept;

    //==============================================================================
    // Pattern editing (message thread)
    bool isStepEnabled (int step) const;
    StepMask getEnabledSteps() const;
    void setStepEnabled (int step, bool on);
    void setEnabledSteps (StepMask mask);
    bool fillPattern (int preset, StepMask randomMask);
    bool shiftPattern (PatternShiftDirection direction, const juce::CriticalSection& callerLock, bool* changed);
    bool clearPattern (const juce::CriticalSection& callerLock);
    void restoreHostedParameterEditTargetPreview();

    //==============================================================================
    // Modes, speed, length and track values (message thread)
    bool setPlaybackMode (PlaybackMode mode, const juce::CriticalSection& callerLock);
    PlaybackMode cyclePlaybackMode (const juce::CriticalSection& callerLock);
    bool setNotePlaybackMode (NotePlaybackMode mode);
    bool setStepSpeed (int speed);
    bool setPatternLength (int length);

    bool setTrackMidiNote (int note);
    int getTrackMidiNote() const;
    bool setTrackVelocity (int velocity);
    int getTrackVelocity() const;
    bool setTrackProbability (int percent);
    int getTrackProbability() const;
    bool setTrackToneHz (StepToneKind kind, int hz);
    int getTrackToneHz (StepToneKind kind) const;
    bool setTrackLengthBasisPoints (int basisPoints);
    bool setTrackLengthSync (int index);
    bool setTrackStartMillionths (int millionths);
    bool setTrackStartSync (int index);
    bool setTrackFadeBasisPoints (StepParameterKind kind, int basisPoints);
    bool setTrackSamplePlaybackMode (SamplePlaybackMode mode);

    bool setStepMidiNoteOverride (int step, int note);
    bool setStepVelocityOverride (int step, int velocity);
    bool setStepToneOverride (StepToneKind kind, int step, int hz);
    bool setStepSamplePlaybackModeOverride (int step, SamplePlaybackMode mode);

    //==============================================================================
    // More settings operations (TrackEngineSettingsOperations.cpp, message thread)
    NotePlaybackMode cycleNotePlaybackMode();
    /** Clamps the note to 0..127 first. */
    bool setMidiNote (int note);
    bool setTrackLengthMillionths (int millionths);
    int getTrackLengthBasisPoints() const;
    int getTrackLengthMillionths() const;
    int getTrackLengthSync() const;
    int getTrackStartMillionths() const;
    int getTrackStartSync() const;
    int getTrackFadeBasisPoints (StepParameterKind kind) const;
    SamplePlaybackMode getTrackSamplePlaybackMode() const;

    bool clearStepMidiNoteOverride (int step);
    bool hasStepMidiNoteOverride (int step) const;
    int getEffectiveStepMidiNote (int step) const;
    bool setStepLengthOverrideBasisPoints (int step, int basisPoints);
    bool setStepLengthOverrideMillionths (int step, int millionths);
    bool clearStepLengthOverride (int step);
    bool hasStepLengthOverride (int step) const;
    std::optional<int> getStepLengthOverrideMillionths (int step) const;
    int getEffectiveStepLengthBasisPoints (int step) const;
    int getEffectiveStepLengthMillionths (int step) const;
    bool setStepLengthSyncOverride (int step, int index);
    std::optional<int> getStepLengthSyncOverride (int step) const;
    int getEffectiveStepLengthSync (int step) const;
    bool clearStepVelocityOverride (int step);
    bool hasStepVelocityOverride (int step) const;
    int getEffectiveStepVelocity (int step) const;
    bool setStepProbabilityOverride (int step, int percent);
    bool clearStepProbabilityOverride (int step);
    bool hasStepProbabilityOverride (int step) const;
    int getEffectiveStepProbability (int step) const;
    bool setStepStartOverrideMillionths (int step, int millionths);
    bool clearStepStartOverride (int step);
    bool hasStepStartOverride (int step) const;
    int getEffectiveStepStartMillionths (int step) const;
    bool setStepStartSyncOverride (int step, int index);
    std::optional<int> getStepStartSyncOverride (int step) const;
    int getEffectiveStepStartSync (int step) const;
    bool setStepFadeOverrideBasisPoints (int step, StepParameterKind kind, int basisPoints);
    bool clearStepFadeOverride (int step, StepParameterKind kind);
    std::optional<int> getStepFadeOverrideBasisPoints (int step, StepParameterKind kind) const;
    int getEffectiveStepFadeBasisPoints (int step, StepParameterKind kind) const;
    bool clearStepSamplePlaybackModeOverride (int step);
    bool hasStepSamplePlaybackModeOverride (int step) const;
    SamplePlaybackMode getEffectiveStepSamplePlaybackMode (int step) const;
    bool clearStepToneOverride (StepToneKind kind, int step);
    bool hasStepToneOverride (StepToneKind kind, int step) const;
    int getEffectiveStepToneHz (StepToneKind kind, int step) const;

    // Over a mask of steps: all or nothing, one publication when anything changed.
    bool setStepParameterOverrides (StepParameterKind kind, StepMask steps, const std::array<int, StepMask::stepCount>& values,
                                    const juce::CriticalSection& callerLock);
    bool clearStepParameterOverrides (StepParameterKind kind, StepMask steps);
    bool setStepToneOverrides (StepToneKind kind, StepMask steps, int hz);
    bool clearStepToneOverrides (StepToneKind kind, StepMask steps);
    bool setStepsLengthSyncOverrides (StepMask steps, int index);
    bool setStepsLengthOverrideMillionths (StepMask steps, int millionths);
    bool setStepsStartSyncOverrides (StepMask steps, int index);
    bool setStepSamplePlaybackModeOverrides (StepMask steps, SamplePlaybackMode mode);
    bool clearStepSamplePlaybackModeOverrides (StepMask steps);

    bool clearStepInternalOverrides (int step);
    StepMask getStepsWithInternalOverridesMask() const;
    StepSettingsModel getStepSettings() const;
    /** Removes one step's parameter locks; false when nothing was removed or the removal
        could not reach the audio thread (it then stays in the model, pending publication).
    */
    bool clearParameterOverridesForStep (int step);
    /** For the state reader: a start override, with its sync, on a model being built. */
    static bool setStartOverride (StepSettingsModel& model, int step, std::optional<int> start,
                                  std::optional<int> startSync);

    //==============================================================================
    // Step clipboard (TrackEngineStepClipboard.cpp, message thread). Scope 0: enabled state,
    // overrides and locks; 1: the overrides; 2: the locks.
    /** Empty when refused, or when the child or its parameter set changed during the copy. */
    std::optional<StepClipboardPayload> copyStepPayload (int step, int scope);
    bool isStepPayloadCompatible (const StepClipboardPayload&) const;
    /** True when the paste was applied (also when it changed nothing). */
    bool pasteStepPayload (int step, const StepClipboardPayload&, const juce::CriticalSection& callerLock);
    bool clearStepPayload (int step, int scope, const juce::CriticalSection& callerLock);

    //==============================================================================
    // Track clipboard (TrackEngineClipboard.cpp, message thread). Scope 0: the track settings;
    // 1: also the enabled steps and every step override. Parameter locks are never copied.
    std::optional<TrackClipboardPayload> copyTrackPayload (int scope);
    bool canPasteTrackPayload (const TrackClipboardPayload&);
    /** Copy-and-swap; true only when the payload was applied and changed the track. */
    bool pasteTrackPayload (const TrackClipboardPayload&, const juce::CriticalSection& callerLock, bool resetScheduler);
    // The same work for a caller holding the edit lock and the step-settings lock.
    TrackClipboardPayload copyTrackClipboardPayloadUnlocked (int scope) const;
    bool isTrackClipboardPayloadShapeValidUnlocked (const TrackClipboardPayload&) const;
    bool trackClipboardPayloadMatchesUnlocked (const TrackClipboardPayload&) const;

    //==============================================================================
    // Track mutation payloads (TrackEnginePayloads.cpp, message thread). Scope 0: enabled
    // steps, step overrides and parameter locks; 1: step overrides; 2: parameter locks.
    /** Clears the scope's part of every step; true when something was cleared. */
    bool clearTrackPayload (int scope, const juce::CriticalSection& callerLock);
    /** Whether a clear of this scope would be refused now for a reason that passes with time. */
    bool isTrackPayloadMutationBlocked (int scope) const;
    /** A structural edit: all or nothing, rolled back through a backup on any failure. */
    bool applyTrackMutationPayloadImpl (const TrackStepMutationPayload&, const juce::CriticalSection& callerLock,
                                        bool restoreEditTarget);
    // For a caller holding the edit lock, the parameter-lock lock and the step-settings lock.
    TrackStepMutationPayload copyTrackMutationPayloadUnlocked (int scope) const;
    bool isTrackMutationPayloadShapeValidUnlocked (const TrackStepMutationPayload&) const;
    bool canApplyTrackMutationPayloadUnlocked (const TrackStepMutationPayload&) const;
    bool trackMutationPayloadMatchesUnlocked (const TrackStepMutationPayload&) const;
    bool replaceTrackMutationPayloadUnlocked (const TrackStepMutationPayload&);
    std::vector<juce::String> getParameterStableIdsUnlocked() const;
    /** Non-empty ids, finite values within 0..1, no id twice. */
    static bool isStructurallyValidParameterLockSnapshot (const std::vector<ParameterLockStepOverride>&);

    //==============================================================================
    // Parameter-lock publication (caller holds the parameter-lock lock)
    int prepareParameterLockPlaybackSnapshotUnlocked();
    void publishParameterLockPlaybackSnapshotUnlocked();
    void reclaimUnusedParameterLockPlaybackSnapshotsUnlocked();
    void retireParameterLockPlaybackNodeUnlocked (RealtimeParameterSet&);
    /** Message thread: drops the render-node references taken out of emptied slots. */
    void releaseRetiredParameterLockPlaybackNodes();
    /** A change the last publication could not hand over (no free slot, or the realtime set
        could not be made) waits for the next chance: servicePendingParameterLockPublication(),
        which the flush of hosted parameter changes calls, or any later publication.
    */
    bool isParameterLockPublicationPending() const;
    void servicePendingParameterLockPublication();

    //==============================================================================
    // Parameter-lock playback, audio thread (lock-free, no allocation)
    int acquireParameterLockPlaybackSnapshot() const noexcept;
    void releaseParameterLockPlaybackSnapshot (int slot) const noexcept;
    /** Writes every lane whose value differs between the two steps (every lane when forced). */
    void applyParameterLockPlaybackState (int slot, int fromStep, int toStep, bool force,
                                          const std::array<float, 8>& macroValues) noexcept;
    bool parameterLockPlaybackStateDiffers (int slot, int fromStep, int toStep,
                                            const std::array<float, 8>& macroValues) const noexcept;

    //==============================================================================
    // Hosted parameter modulation (message thread)
    /** Takes the track's hosted routes as a whole; false, changing nothing, when one is invalid. */
    bool setHostedParameterModulationRoutes (std::vector<HostedParameterModulationRouteDefinition> routes);
    /** The loaded child's parameters a hosted route may target, with the counters they were
        read under; empty when no consistent copy could be read in three attempts.
    */
    HostedModulationCatalog getHostedModulationCatalog() const;
    /** Only the counters of the catalogue (the track id left 0): cheap enough for every tick. */
    HostedModulationCatalogStamp getHostedModulationCatalogStamp() const noexcept;
    /** The base value entry `parameterIndex` of `catalogue` has now, as a fresh catalogue would
        give it, without building one; nothing when the child or its list changed since. */
    std::optional<float> getHostedModulationBaseValue (const HostedModulationCatalog& catalogue, size_t parameterIndex) const;

    /** The hosted child (message thread). */
    HostedPluginRuntime& getHostedRuntime() noexcept { return hostedRuntime; }

    //==============================================================================
    // Child plug-in loading and status (TrackEngineChildLoading.cpp). Loading and clearing
    // start on the message thread; every outcome is reported in the status text.
    /** Starts loading the first instrument of a plug-in file or bundle; false when refused
        (another child operation runs, or an editor mount is open), with the reason in the
        status text. */
    bool loadPluginFromFile (const juce::File&);
    /** Completes every child load; runs on whatever thread the runtime completes on. */
    void applyLoadResult (const HostedPluginRuntime::LoadResult&, bool fromRestore);
    void clearHostedPlugin();
    /** Requests a step (0..255; anything else means none, -1) whose locks the child shows. */
    void setParameterEditTarget (int step);
    /** Any thread: the text the editor shows in the track row. */
    juce::String getStatusText() const;
    /** Raised each time the child is cleared or a load installs one. */
    std::uint64_t getHostedPluginRevision() const noexcept { return hostedPluginRevision.load (std::memory_order_acquire); }
    /** Any thread: a load, a restore or an in-place restore holds the child-operation flag. */
    bool isChildOperationRunning() const noexcept { return childOperation.load (std::memory_order_acquire) != 0; }
    /** Pending child parameter changes become locks or baselines; false when a child operation
        began meanwhile.
    */
    bool flushHostedParameterChanges();

    //==============================================================================
    // Queries of the processor's editing interface (TrackEngineProcessorQueries.cpp, message thread)
    /** The steps that hold parameter locks, under the parameter-lock lock. */
    StepMask getStepsWithParameterLocksMask() const;
    /** The edit-target step in force, -1 for none. */
    int getParameterEditTarget() const;

    //==============================================================================
    // ---- Hosted editor, editor mount, parameter learn and child edits: begin ----
    // Forwards to the hosted runtime (TrackEngineHostedEditor.cpp), all on the message thread.
    /** The runtime's setCurrentProgram; on success the reported latency is checked. */
    bool setHostedProgram (int program);
    /** The runtime's setParameterNormalized (a user edit); on success the latency is checked. */
    bool setHostedParameterNormalized (const juce::String& stableId, float value);
    std::unique_ptr<juce::AudioProcessorEditor> createHostedEditor (std::uint64_t mountId);
    /** 0 while a child operation runs or a cancelled mount has not completed. */
    std::uint64_t beginHostedEditorMount (bool waitLonger);
    HostedPluginRuntime::EditorMountPoll pollHostedEditorMount (std::uint64_t mountId);
    bool invalidateHostedEditorMount (std::uint64_t mountId);
    bool finishHostedEditorMount (std::uint64_t mountId, std::uint64_t changeCount, std::uint64_t authoringRevision);
    bool cancelHostedEditorMount (std::uint64_t mountId);
    /** 0 while a child operation runs or the authoring side is not settled. */
    std::uint64_t beginHostedParameterLearn();
    bool cancelHostedParameterLearn (std::uint64_t session);
    HostedPluginRuntime::ParameterLearnPoll pollHostedParameterLearn (std::uint64_t session);
    HostedPluginRuntime::ParameterLearnPoll confirmHostedParameterLearn (std::uint64_t session);
    // ---- Hosted editor, editor mount, parameter learn and child edits: end ----

    //==============================================================================
    // Child bookkeeping read by later stages of the engine and by tests
    std::uint64_t getLoadGeneration() const noexcept { return loadGeneration.load (std::memory_order_acquire); }
    std::uint64_t getRenderBaselineRevision() const noexcept { return renderBaselineRevision.load (std::memory_order_acquire); }

    //==============================================================================
    // Saved state (TrackEngineState.cpp, TrackEngineStateValidation.cpp, TrackEngineStateRestore.cpp)

    /** One TRACK element read and checked against its schema, ready to apply to an engine.
        Move-only; built by validateRestoreState, which touches no engine.
    */
    struct ValidatedRestoreState
    {
        ValidatedRestoreState();
        ValidatedRestoreState (ValidatedRestoreState&&) noexcept;
        ValidatedRestoreState& operator= (ValidatedRestoreState&&) noexcept;
        ~ValidatedRestoreState();

        StepMask enabledSteps;
        std::uint8_t playbackMode = 0;
        std::uint8_t notePlaybackMode = 0;
        std::uint8_t stepSpeed = defaultStepSpeed;
        std::int32_t patternLength = 32;
        std::uint64_t randomSeed = 0x41A6E9D57C238BF1ull;
        StepSettingsModel stepSettings;
        bool sampleTrack = false;
        juce::String sampleAssetId, sampleName, sampleSourcePath;
        /** Not filled by validation: the caller resolves sampleAssetId before restoring. */
        std::shared_ptr<const SampleAsset> sampleAsset;
        std::optional<HostedPluginRuntime::PluginSnapshot> childSnapshot;
        juce::String childStateLineage;
        std::uint64_t childStateRevision = 0;
        /** A deep copy of the saved PARAMETER_LOCKS element. */
        std::unique_ptr<juce::XmlElement> parameterLocks;
    };

    /** The encoded text of one CHILD_STATE, left out of its element for the writer to place:
        `element` is the element's (empty) text node. */
    struct DeferredChildStateText
    {
        juce::XmlElement* element = nullptr;
        juce::String text;
    };

    /** Any thread: appends the engine's attributes and children to the caller's TRACK element.
        With `deferredTexts`, CHILD_STATE's text node stays empty and its text is added to the
        list instead, so a writer can copy it into the document as it is rather than have the
        XML writer escape it character by character.
    */
    void appendStateToXml (juce::XmlElement& trackElement, std::vector<DeferredChildStateText>* deferredTexts = nullptr);

    /** Pure: checks a TRACK element saved with schema 20..39. On failure returns none and sets
        one sentence into `error`; on success leaves `error` as it was.
    */
    static std::optional<ValidatedRestoreState> validateRestoreState (const juce::XmlElement& trackElement,
                                                                      int schemaVersion, juce::String& error);

    bool canRestoreStateInPlace (const ValidatedRestoreState&) const;
    bool isStateRestoreTopologyCompatible (const ValidatedRestoreState&) const;
    /** Takes the in-place reservation (child-operation flag and restore mutex); may poll for up
        to 500 ms off the message thread. The reservation belongs to the calling thread: apply or
        cancel it there.
    */
    bool reserveStateRestoreInPlace (const ValidatedRestoreState&);
    void cancelStateRestoreInPlace();
    std::uint64_t getReservedOpaqueRestoreCutoff() const noexcept { return reservedOpaqueRestoreCutoff.load (std::memory_order_acquire); }
    std::uint64_t getLastSuccessfulOpaqueRestoreCutoff() const noexcept { return lastSuccessfulOpaqueRestoreCutoff.load (std::memory_order_acquire); }
    /** Applies a reserved record; always ends the reservation. */
    bool restoreStateInPlace (const ValidatedRestoreState&);
    /** Full restore: the child is cleared and loaded again; outcomes go to the status text. */
    void restoreState (ValidatedRestoreState);
    void startChildRestoreLoad (const juce::PluginDescription&, const juce::MemoryBlock& state, const juce::String& stage);
    bool hasQuarantineDeferredChildRestore() const;
    void retryQuarantineDeferredChildRestore();

    /** Whether a saved plug-in description names native code a restore may load: an absolute
        path to an existing VST3 bundle (or an Audio Unit identifier on macOS).
    */
    static bool isRestorablePluginDescription (const juce::PluginDescription&);

private:
    /** Test seam (tests/engine only): reads and sets what no public operation shows, such as
        flags held by concurrent edits, stored values no setter accepts and pinned slots.
    */
    friend struct TrackEngineTestAccess;

    //==============================================================================
    // Audio thread helpers (TrackEngineProcess.cpp)
    struct OrderState
    {
        PlaybackMode mode = PlaybackMode::forward;
        std::uint64_t seed = 0;
        int length = PlaybackOrder::defaultLength;
        bool operator== (const OrderState&) const noexcept = default;
    };

    /** The voice stops at once and the sample view shows no playhead (release and reset). */
    void silenceSampleVoice() noexcept;
    /** The audio-thread state right after preparation, which reset() returns to as well. */
    void resetAudioThreadState() noexcept;
    void rebuildOrderCacheFromStoredValues() noexcept;
    /** The kept shuffle that a block's source-step look-ups share; none while the block caches are
        off, so that every look-up makes its own as the reference path does.
    */
    PlaybackOrderShuffleCache* shufflesForBlock() noexcept { return blockCachesEnabled ? &orderShuffles : nullptr; }
    void clearPlaybackState() noexcept;
    /** The pinned step settings with this block's modulation applied to the track values: copied
        whole only after a publication, and modulated again only when its inputs changed.
    */
    const StepSettingsPlaybackSnapshot& modulatedSettingsForBlock (int slot, std::uint64_t counter,
                                                                   const TrackModulationValues&, bool instrumentTrack,
                                                                   int storedStepSpeed) noexcept;
    /** The modulated step speed and pattern length, worked out again only when the stored value
        or the modulation changed: both are pure functions of the two.
    */
    int effectiveStepSpeedForBlock (int storedSpeed, float speedModulation) noexcept;
    int effectivePatternLengthForBlock (int storedLength, float lengthModulation) noexcept;
    struct KeptTempo;
    /** The block's samples per quarter note and half a sample in quarter notes, worked out again
        only when the rate, the tempo or playing changes.
    */
    const KeptTempo& tempoForBlock (const TransportBlock&) noexcept;
    /** The playhead's source step at `ppq`, as StepScheduler::getStepIndexAtPpq() gives it. The
        absolute step is kept with its exact positions (from the step's second block on) and
        found again only when the block's position leaves them or the step length changes; the
        source step is kept with it while the order has no segments and the same mode, length
        and seed, and asked of the order otherwise.
    */
    int playheadStepAt (double ppq, double stepLength, const PlaybackOrder& order) noexcept;
    /** settingsForBlock was modulated from this modulation, track kind and stored speed. */
    bool settingsModulatedFrom (const TrackModulationValues&, bool instrumentTrack, int storedStepSpeed) const noexcept;
    bool settingsModulationUnchanged (const StepSettingsPlaybackSnapshot& published, const TrackModulationValues&,
                                      bool instrumentTrack, int storedStepSpeed) const noexcept;
    /** The sounding step's values, worked out again only when the step, the tempo or the
        modulated settings changed.
    */
    const trackModulation::SampleStepValues& soundingStepValues (const StepSettingsPlaybackSnapshot& modulated, int step,
                                                                 const TrackModulationValues&, double bpm) noexcept;
    /** The values the sounding voice follows: a loop's at the block's tempo; a one-shot or gate
        note's at its trigger's tempo, with what is left of a synced length re-timed at every
        tempo change since.
    */
    trackModulation::SampleStepValues soundingNoteValues (const StepSettingsPlaybackSnapshot& modulated,
                                                          const TrackModulationValues&, const TransportBlock&) noexcept;
    /** Sample track, before the scheduler renders: takes the note-flush request, pins the sample
        playback snapshot (returns its slot, or noSamplePlaybackSlot where the block provably
        reads nothing of it) and keeps the voice and the scheduler in step with it.
    */
    int beginSampleTrackBlock (const TransportBlock&, const StepSettingsPlaybackSnapshot& modulated,
                               StepMask effectiveSteps, int numSamples) noexcept;
    /** The conditions are set out beside the definition. */
    bool sampleSlotNotNeeded (const TransportBlock&, StepMask effectiveSteps) const noexcept;
    static constexpr int noSamplePlaybackSlot = -1;
    /** ToneStages::asksNoCutoff() of the block's settings, kept per revision of settingsForBlock. */
    bool settingsAskForNoCutoff (const StepSettingsPlaybackSnapshot& modulated) noexcept;
    /** A stopped sample track at rest whose inputs have not changed: the block needs only its
        first half. The conditions are set out beside the definition.
    */
    bool stoppedBlockChangesNothing (const TrackModulationValues&) const noexcept;
    /** The inputs both early-outs ask to be as the last full block read them (see the definition). */
    bool restingInputsUnchanged (const TrackModulationValues&) const noexcept;
    /** The whole of such a block, run before the order and the playhead are worked out: false,
        having changed nothing, where the block must run in full.
    */
    bool finishStoppedBlockAtRest (juce::AudioBuffer<float>&, const juce::MidiBuffer&, const TransportBlock&,
                                   const juce::Optional<juce::AudioPlayHead::PositionInfo>&,
                                   const TrackModulationValues&) noexcept;
    void noteRestingStoppedBlock (const TransportBlock&, bool voiceStaysIdle, bool rendered, int numSamples) noexcept;
    /** A playing sample track at rest whose inputs have not changed, playing on: the block needs
        only the playhead, the recorder, the scheduler's pass and the publications. The conditions
        are set out beside the definition.
    */
    bool playingBlockChangesNothing (const TransportBlock&, const TrackModulationValues&) const noexcept;
    /** The whole of such a block, run before the order is worked out: false, having changed
        nothing, where the block must run in full.
    */
    bool finishPlayingBlockAtRest (juce::AudioBuffer<float>&, const juce::MidiBuffer&, const TransportBlock&,
                                   const juce::Optional<juce::AudioPlayHead::PositionInfo>&,
                                   const TrackModulationValues&) noexcept;
    /** After a full sample-track block: whether it left the track playing at rest. */
    bool leftPlayingTrackAtRest (const TransportBlock&, StepMask modulatedSteps) const noexcept;
    void processSampleTrack (juce::AudioBuffer<float>&, const TransportBlock&, double samplesPerQuarter,
                             double stepLength, const PlaybackOrder& workingOrder, StepMask effectiveSteps,
                             const StepSettingsPlaybackSnapshot& modulated, const TrackModulationValues&,
                             bool recomputeToneStep, std::int64_t currentStep, int samplePlaybackSlot) noexcept;
    void processInstrumentTrack (juce::AudioBuffer<float>&, const juce::MidiBuffer& midiInput,
                                 const TransportBlock&, const juce::Optional<juce::AudioPlayHead::PositionInfo>&,
                                 double samplesPerQuarter, double stepLength, const PlaybackOrder& workingOrder,
                                 StepMask effectiveSteps, const StepSettingsPlaybackSnapshot& modulated,
                                 bool recomputeToneStep, bool speedChanged, std::int64_t currentStep,
                                 int clickGuardMicroseconds, const std::array<float, 8>& macros) noexcept;
    /** Adds to the child MIDI, at `sample`, a note-off for every note of `sounding` and clears
        it; then controller 123 unless a note-on follows at that sample (a child that applies
        the controller once per block would end that note too).
    */
    void addChildAllNotesOff (SoundingNotes& sounding, int sample, bool noteOnFollows) noexcept;

    //==============================================================================
    // MIDI recorder, audio thread (TrackEngineRecorder.cpp)
    struct RecorderBlock;
    struct RecorderNoteTiming;

    /** Once per block, before scheduling: follows the transport and its loop passes, keeps the
        heard timeline and queues the block's notes as RecorderEvents.
    */
    void captureRecorderInput (const juce::MidiBuffer&, const TransportBlock&,
                               const juce::Optional<juce::AudioPlayHead::PositionInfo>&,
                               double stepLength, const PlaybackOrder&) noexcept;
    /** captureRecorderInput's stopped block with the recorder off, after a stopped block (for a
        sample track, its newest heard segment is not positional): false, having changed nothing,
        where the general path is needed.
    */
    bool continueStoppedRecorderBlock (const TransportBlock&, bool isSampleTrack) noexcept;
    /** captureRecorderInput where no short path applies: the recorder mode and the track kind
        as it read them.
    */
    [[gnu::noinline]] void captureRecorderInputInGeneral (const juce::MidiBuffer&, const TransportBlock&,
                                                          const juce::Optional<juce::AudioPlayHead::PositionInfo>&,
                                                          double stepLength, const PlaybackOrder&, int mode,
                                                          bool isSampleTrack) noexcept;
    /** The same shortcut with its preconditions (recorder off now, `mode`, and in the last block):
        false, having changed nothing, where captureRecorderInput must run.
    */
    bool continueStoppedRecorderBlockIfOff (const TransportBlock&, bool isSampleTrack, int mode) noexcept;
    /** captureRecorderInput's playing block with the recorder off, continuing the last block
        (positional, not restarted, no host loop, same timing, step length and generation; for a
        sample track, extending the newest heard segment): false, having changed nothing, where
        captureRecorderInput's general path must run.
    */
    bool continuePlayingRecorderBlock (const TransportBlock&, const juce::Optional<juce::AudioPlayHead::PositionInfo>&,
                                       double stepLength, bool isSampleTrack, const PlaybackOrder&) noexcept;
    /** Keeps the newest heard segment's slot for continuePlayingRecorderBlock, where the general
        path left it as a continuing block would extend it.
    */
    void keepPlayingNewestSegment (const RecorderBlock&) noexcept;
    /** The recorder mode a block works in: off in a non-realtime render, which records nothing.
        Inline: the stopped block at rest asks for it too.
    */
    int recorderModeForBlock() const noexcept
    {
        constexpr auto off = static_cast<int> (RecorderMode::off);
        const auto stored = recorderMode.load (std::memory_order_acquire);
        const auto valid = stored >= off && stored <= static_cast<int> (RecorderMode::stepRecorder);
        return nonRealtime.load (std::memory_order_relaxed) || ! valid ? off : stored;
    }
    /** Publishes whether the transport heard now was playing; returns the heard sample. */
    std::int64_t publishHeardTransportMarker (int latencySamples, std::int32_t transportGeneration, bool positional) noexcept;
    /** Stores the heard-transport marker, the generation (when `withGeneration`) before the flag. */
    void storeHeardTransportMarker (bool valid, std::int32_t transportGeneration, bool withGeneration) noexcept;
    /** The enabled steps to schedule in this block: live notes already sounding take their
        step's next occurrence out once.
    */
    StepMask withoutSuppressedRecordedSteps (StepMask enabled, const TransportBlock&, double stepLength,
                                             const PlaybackOrder&) noexcept;
    /** withoutSuppressedRecordedSteps with at least one step suppressed. */
    StepMask withoutSuppressedRecordedStepsInBlock (StepMask enabled, const TransportBlock&, double stepLength,
                                                    const PlaybackOrder&) noexcept;
    /** Writes one event when the queue has room; otherwise drops it. */
    void pushRecorderEvent (const RecorderEvent&) noexcept;
    /** A note-off event for every held note; then no note is held. */
    void releaseRecorderHeldNotes() noexcept;
    /** Forgets the heard timeline and the heard-step history; no transport is heard. */
    void dropRecorderTimeline() noexcept;
    void clearRecorderHeardTransport() noexcept;
    void recordHeardSteps (double startPpq, double lengthQuarterNotes, double stepLength, const PlaybackOrder&) noexcept;
    struct RecorderTiming;
    /** The block's samples per quarter note, length, wrap tolerance and half a sample, worked out
        again only when the rate, the tempo or the block length changes.
    */
    const RecorderTiming& recorderTimingForBlock (const TransportBlock&) noexcept;
    /** Keeps the span of positions over which a block adds no heard step after the newest one. */
    void keepHeardStepSpan (double stepLength) noexcept;
    RecorderNoteTiming findRecorderNoteTiming (const RecorderBlock&, int sampleOffset) noexcept;
    void captureRecorderMessage (const RecorderBlock&, const juce::MidiMessageMetadata&, const PlaybackOrder&) noexcept;
    /** A live note's place: the absolute step (not yet checked for range), its distance ahead
        of the note in quarter notes, and the pass shift (+1 next pass, -1 previous pass).
    */
    struct RecorderPlacement
    {
        double absoluteStep = 0.0;
        double distanceQuarterNotes = 0.0;
        int passShift = 0;
    };
    static RecorderPlacement placeLiveNote (const RecorderBlock&, const RecorderNoteTiming&) noexcept;
    void captureLiveNoteOn (const RecorderBlock&, const RecorderNoteTiming&, const RecorderEvent& timingFields, int note,
                            int velocity, const PlaybackOrder&) noexcept;
    void suppressRecordedStep (std::int64_t absoluteStep, double stepLength, double positionQuarterNotes,
                               double samplesPerQuarter) noexcept;

    //==============================================================================
    // Hosted segment rendering, audio thread (TrackEngineHostedRender.cpp)
    struct HostedRenderContext;

    /** Prepares the block's lock playback, renders the child in segments and keeps the
        bookkeeping for the next block; true when the child rendered.
    */
    bool renderHostedBlock (juce::AudioBuffer<float>&, const TransportBlock&,
                            const juce::Optional<juce::AudioPlayHead::PositionInfo>&, double samplesPerQuarter,
                            double stepLength, const PlaybackOrder& workingOrder, StepMask effectiveSteps,
                            std::int64_t currentStep, bool speedChanged, int clickGuardMicroseconds,
                            const std::array<float, 8>& macros) noexcept;
    /** The runtime's child renderer: one call per child block part. */
    static void renderHostedSegments (void* renderContext, juce::AudioPluginInstance& child,
                                      juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int startSample);
    /** A part rendered without lock segments; the point it ends on becomes the current one
        (deferred: worked out only when a later block needs it).
    */
    void renderHostedPartWhole (HostedRenderContext&, juce::AudioPluginInstance& child, juce::AudioBuffer<float>& buffer,
                                const juce::MidiBuffer& midi, int startSample, bool deferPoint);
    void processHostedSegment (juce::AudioPluginInstance& child, juce::AudioBuffer<float>& buffer,
                               const juce::MidiBuffer& midi, int startSample, int segmentStart, int segmentLength,
                               const juce::Optional<juce::AudioPlayHead::PositionInfo>& hostPosition) noexcept;
    /** The hosted render state's last playback point, resolved now when a block deferred it. */
    void resolveDeferredPlaybackPoint() noexcept;
    void storeCarriedParameterState (const TransportBlock&, const ParameterTransitionSequence&, double samplesPerQuarter,
                                     double stepLength, int numSamples) noexcept;

    // The hosted runtime's realtime parameters (see RealtimeParameterSeam.h).
    /** The one realtime write into the render child: the runtime's applyRealtimeParameter.
        Audio thread, under the child's callback lock.
    */
    void writeRealtimeParameterSeam (const RealtimeParameterReference&, float value) noexcept;
    /** The edit target in force, for the audio thread: the runtime's getParameterEditTarget(). */
    int readParameterEditTargetSeam() const noexcept;
    /** Fills `set` with the runtime's references to the render child's parameters at `indices`.
        Message thread, parameter-lock lock held.
    */
    bool createRealtimeParameterSetSeam (const std::vector<int>& indices, RealtimeParameterSet& set);

    void rebuildHostedParameterModulationBindingsUnlocked();

    //==============================================================================
    // Message-thread helpers
    void installRuntimeCallbacks();
    void finishActiveQuarantineAttempt (bool clearDeadMarkers);
    void handlePreparedHostedRender (HostedPluginRuntime::RenderPreparationToken, HostedPluginRuntime::PluginSnapshot);
    void continueLoadPluginFromFile (const juce::File&);
    /** The rest of continueLoadPluginFromFile, back on the message thread with the descriptions
        of the file at `path`; owns `scanMarker` from here on.
    */
    void finishLoadPluginFromFile (const juce::String& path, const juce::String& scanMarker,
                                   const std::vector<juce::PluginDescription>& descriptions);
    class ScanAttempt;
    void armQuarantineAttempt (std::vector<QuarantineAttempt> attempts);
    bool bindHostedParameters (bool keepLaneBaselines, bool dropUnlockedLanesAtValue);
    void setStatusText (const juce::String&);
    /** Sequence counter as its writer: waits for even, makes it odd; the end makes it even. */
    void beginChildStateRewrite();
    void endChildStateRewrite();
    /** The same for a writer on the message thread, which must never wait for it: a host-thread
        restore may hold the counter odd while it waits for the message thread. There it tries
        once and returns false when the counter is odd; elsewhere it waits as above.
    */
    bool tryBeginChildStateRewrite();
    /** Runs `call` on the message thread a moment later, unless the engine is gone by then. */
    void postMessageThreadRetry (std::function<void (TrackEngine&)> call);
    /** Callback 4 of the runtime: the child shows the edit target's values again. */
    void handleEditorMountCancellationComplete();
    /** The part of clearHostedPlugin after the runtime let go of the child. */
    void finishClearHostedPlugin (bool hadChild);
    /** One binding per realtime-capable parameter of the child, at its current value. */
    std::vector<ParameterBinding> collectRealtimeParameterBindings() const;
    /** Writes values into the child (the authoring instance, and the render instance while no
        step is being edited); false when the runtime refused one.
    */
    bool applyHostedParameterValues (const std::vector<ParameterValue>& values);
    /** The authoring instance's snapshot, or none without a child. */
    std::optional<HostedPluginRuntime::PluginSnapshot> takeCurrentChildSnapshot() const;
    /** Copies a settled change of the child's opaque state into its render instance and the
        saved child snapshot. Message thread; retries itself every 25 ms until it can.
    */
    void servicePendingOpaqueStateSync (bool force);
    /** The body of the timer that schedulePendingOpaqueStateSync sets. */
    void serviceScheduledOpaqueStateSync();
    /** Child parameter edits become locks of their edit target or baselines. Parameter-lock lock held. */
    void capturePendingHostedParameterChangesUnlocked();
    void capturePendingHostedParameterChanges();
    /** Moves the runtime's edit target to the requested step; the child then shows that step's values. */
    void applyRequestedParameterEditTarget();
    /** The edit-target step the runtime reports as in force. */
    int getHostedParameterEditTarget() const;
    bool isEditorMountQuarantining() const;
    void reclaimSampleSlotsLocked (std::vector<std::shared_ptr<const SampleAsset>>& released) const;

    //==============================================================================
    // Saved-state helpers (TrackEngineState*.cpp)
    /** Writes the sequencer part of a record; false (and nothing changed) when a sample track's
        sample could not be published.
    */
    bool applyValidatedSequencerState (const ValidatedRestoreState&, bool syncSuspended, bool keepParameterLocks,
                                       bool keepChildSnapshot);
    /** Audio thread, first thing in process() when a restore asked for it: the playback reset. */
    void serviceRestorePlaybackResetRequest() noexcept;
    void endStateRestoreReservation();
    /** Publishes the step settings when `accepted`; returns it. Step-settings lock held. */
    bool publishStepSettingsIfUnlocked (bool accepted);
    /** The runtime's parameter catalogue generation: a paste refuses when it moved meanwhile. */
    std::uint64_t readCatalogueGeneration() const noexcept;
    /** Points where a structural payload edit can still fail after the models changed. */
    enum class PayloadFailurePoint { replace, prepareSnapshots, recheck, publish };
    /** Test seam: true forces the failure at that point (tests/engine only sets it). */
    std::function<bool (PayloadFailurePoint)> payloadFailureSeam;
    bool isPayloadFailureForced (PayloadFailurePoint point) const { return payloadFailureSeam && payloadFailureSeam (point); }
    /** The child's current values become the baselines of every bound parameter, when nothing
        rewrites the child, edits a step or plays; false when refused.
    */
    bool refreshGlobalParameterBaselinesIfStable();
    /** Applies a saved opaque state to the loaded pair: the runtime's applyCurrentSnapshot. */
    bool applySnapshotToLoadedChild (const HostedPluginRuntime::PluginSnapshot&);
    /** Sets the runtime's edit target directly (a restore, which moves the child's values itself). */
    bool applyRuntimeParameterEditTarget (int step);

    //==============================================================================
    // 1. Hosted instrument: constructed first, destroyed last.
    HostedPluginRuntime hostedRuntime;

    // 2. Sample side
    mutable std::mutex sampleMutex;
    std::shared_ptr<const SampleAsset> currentSampleAsset;
    juce::String sampleName, sampleSourcePath;
    std::uint64_t sampleSerialCounter = 0;
    SampleVoice sampleVoice;
    int soundingStep = -1;
    double triggerPositionQuarterNotes = 0.0;
    bool triggerPositionValid = false;
    bool voiceStartedByStep = false;
    // A one-shot or gate note is timed at its trigger's tempo; the last tempo change since
    // re-timed what was left of its synced length, adding these seconds to it (audio thread).
    double noteTriggerBpm = 0.0;
    double noteRetimedAtBpm = 0.0;
    double noteRetimedSeconds = 0.0;

    // 3. Authoring callback gate
    std::shared_ptr<AuthoringCallbackGate> callbackGate;

    // 4.-7. Locks model, scheduler, audio-thread MIDI, parameter-lock playback
    ParameterLockModel parameterLocks;
    StepScheduler scheduler;
    juce::MidiBuffer childMidi, segmentMidi;
    // The notes the hosted child was sent and not yet released (audio thread).
    SoundingNotes childSoundingNotes;
    mutable TripleBufferedSnapshot<ParameterLockPlaybackSnapshot, 3> parameterLockPlayback;
    std::uint64_t parameterLockSnapshotCounter = 0;
    // Under the parameter-lock lock: the preparation's scratch list, the node references taken
    // out of emptied slots, the publication left pending, and the hosted modulation.
    std::vector<int> realtimeParameterIndexScratch;
    std::vector<juce::AudioProcessorGraph::Node::Ptr> retiredParameterLockNodes;
    bool parameterLockPublicationPending = false;
    std::vector<HostedParameterModulationRouteDefinition> hostedModulationRoutes;
    ParameterLockModel::ModulationAmountsById hostedModulationAmounts;
    std::optional<juce::PluginDescription> hostedModulationAmountsDescription;

    // 10. Track values kept by the engine
    StepMask enabledSteps;
    bool stepSettingsPublicationPending = false;

    // 11. Child bookkeeping
    std::atomic<std::uint64_t> pendingChangeGeneration { 0 };
    std::atomic<std::uint64_t> opaqueChangeCounter { 0 };
    std::atomic<std::uint32_t> opaqueSyncDueMilliseconds { 0 };
    std::atomic<bool> opaqueSyncScheduled { false };
    std::atomic<bool> opaqueChangePendingWithoutGesture { false };
    std::atomic<std::uint64_t> sequenceCounter { 0 };
    std::atomic<std::uint64_t> renderBaselineRevision { 0 };
    std::atomic<std::uint64_t> hostedPluginRevision { 0 };
    // An opaque change is copied once it has settled this long, then retried this often.
    static constexpr unsigned opaqueSyncSettleMilliseconds = 200;
    static constexpr unsigned opaqueSyncRetryMilliseconds = 25;
    // The clock and delayed calls of the opaque-state sync and of the message-thread retries.
    RuntimeScheduler* timingScheduler = &RuntimeScheduler::getDefault();
    // One edit-target move waits for a retry at a time.
    std::atomic<bool> editTargetRetryPosted { false };

    // 12. Engine flags
    std::atomic<std::uint8_t> childOperation { 0 };
    std::atomic<std::uint8_t> structuralEdit { 0 };
    std::atomic<std::uint8_t> captureSuspended { 0 };

    // 13. Requested edit-target step
    std::atomic<std::int32_t> requestedEditTargetStep { -1 };

    // 15. MIDI recorder. The queue (one producer: the audio thread; one consumer: the message
    // thread), the mode and the heard-transport marker cross threads; the rest is the audio
    // thread's alone.
    static constexpr int recorderQueueSize = 512;
    static constexpr int recorderHistorySize = 256;
    static constexpr int maxSuppressedRecordedSteps = 16;

    struct HeardStep
    {
        std::int32_t pass = 0;
        std::int32_t sourceStep = -1;
        std::int64_t absoluteStep = 0;
        double stepLength = 0.0;
    };

    struct SuppressedRecordedStep
    {
        std::int64_t absoluteStep = 0;
        double stepLength = 0.0;
        double positionQuarterNotes = 0.0;   // continuous timeline
    };

    struct RecorderTiming
    {
        bool valid = false;
        int numSamples = 0;
        std::uint64_t rateBits = 0, bpmBits = 0;
        double samplesPerQuarter = 0.0;    // 0 when the rate or the tempo is not positive
        double lengthQuarterNotes = 0.0;
        double wrapTolerance = 0.0;        // quarter notes
        double halfSampleQuarterNotes = 0.0;
        double quarterNotesPerSample = 0.0;
    };

    struct RecorderState
    {
        // What a stopped block reads and writes comes first, in one cache line.
        std::uint8_t lastMode = 0;
        bool lastPositional = false;
        bool afterWrap = false;
        int suppressedCount = 0;
        std::int32_t lastSeenPlayheadResetCount = 0;
        // The ring slot and start of the timeline's newest segment as the last stopped block left
        // it (not positional, ending at timelineSamples), so the next one need neither look it up
        // nor read it; -1 for none. Only the stopped path sets it: the general path and a dropped
        // timeline forget it.
        int stoppedNewestSlot = -1;
        std::int64_t stoppedNewestStartSample = 0;
        double captureReferencePpq = 0.0;
        double loopOffsetQuarterNotes = 0.0;
        std::int64_t timelineSamples = 0;
        std::int64_t lastHeardSample = std::numeric_limits<std::int64_t>::min();
        // The ring slot of the timeline's newest segment as the last playing block left it
        // (positional, no loop, ending at timelineSamples, in this pass and transport generation),
        // for a playing block that continues it; -1 for none. Only the general path sets it, and
        // only while the block caches are on; every other path that moves the timeline forgets it.
        int playingNewestSlot = -1;
        std::int32_t lastTransportGeneration = 0;

        // What a playing block that continues the last one reads and writes besides, from the next
        // line on: the block's end, the newest segment's start and step length as kept with its
        // slot, the newest heard step's span, then the block timing.
        alignas (64) double lastEndPpq = 0.0;
        double lastEndLessHalfSamplePpq = 0.0;
        std::int64_t playingNewestStartSample = 0;
        double playingNewestStartPpq = 0.0;
        std::uint64_t playingNewestStepLengthBits = 0;
        // While the product of the samples since the segment's start and the quarter notes per
        // sample stays within this bound, a block starting within the sure distance of where
        // that product puts it extends the segment (HeardTimeline::surelyJoiningDistance).
        double playingNewestQuotientBound = 0.0;
        double playingNewestSureDistance = -1.0;
        std::int32_t pass = 0;
        // Kept from block to block while the block caches are on: the newest heard step's span
        // with what it was worked out for (dropped whenever the heard-step history changes), and
        // the timing of the last rate, tempo and length.
        std::int32_t heardSpanPass = 0;
        std::uint64_t heardSpanStepLengthBits = 0;
        HeardStepSpan heardSpan;
        bool heardSpanValid = false;
        RecorderTiming keptTiming;

        std::int32_t previousPass = 0, nextPass = 0;

        std::array<bool, 128> heldNotes {};
        bool sustainPedalDown = false;

        HeardTimeline timeline;
        HeardTimeline::Segment blockSegment;   // this block's, filled in place: a fresh one is zero-filled first
        std::array<HeardStep, recorderHistorySize> heardSteps {};
        int heardStepStart = 0, heardStepCount = 0;

        std::array<SuppressedRecordedStep, maxSuppressedRecordedSteps> suppressed {};
    };

    juce::AbstractFifo recorderQueue { recorderQueueSize };
    std::array<RecorderEvent, recorderQueueSize> recorderEvents {};
    bool recorderNoteEntryHold = false;

    // 15b. What every block touches, a track at rest (stopped or playing) included, in a few
    // adjacent cache lines: spread over the ~180 KB engine, the same members cost a stopped block
    // some 25 lines.
    // The publication counters of the step-settings ring and of the sample are the last members
    // of the two buffers, just before the lines that follow.
    StepSettingsRing stepSettingsRing;
    mutable TripleBufferedSnapshot<SamplePlaybackSnapshot, 3> samplePlayback;

    // Atomics the audio thread reads every block: the message thread writes them only at an edit,
    // a load, a restore or a reset. Those it writes often (section 11) live on other lines.
    // The audio thread's own publications here are stored only when they change.
    alignas (64) std::atomic<std::uint64_t> orderSeed { 0 };
    std::atomic<std::uint64_t> loadGeneration { 0 };
    std::atomic<std::int32_t> playheadStepIndex { -1 };    // published playhead
    std::atomic<std::int32_t> playheadResetCount { 0 };
    std::atomic<int> recorderMode { static_cast<int> (RecorderMode::off) };
    std::atomic<int> heardLatencySamples { 0 };
    std::atomic<std::int32_t> heardTransportGeneration { 0 };
    std::atomic<std::uint16_t> patternLength { 32 };
    std::atomic<bool> sampleTrack { false };
    std::atomic<std::uint8_t> playbackMode { static_cast<std::uint8_t> (PlaybackMode::forward) };
    std::atomic<std::uint8_t> stepSpeed { 18 };
    std::atomic<std::uint8_t> transportPlaying { 0 };
    std::atomic<std::uint8_t> notePlaybackMode { static_cast<std::uint8_t> (NotePlaybackMode::retrig) };
    std::atomic<bool> noteFlushRequest { false };
    std::atomic<bool> nonRealtime { false };
    std::atomic<bool> heardTransportValid { false };
    /** Set by a restore, taken by the audio thread: reset the playback state (1) and also the
        hosted render state (2).
    */
    std::atomic<std::uint8_t> restorePlaybackResetRequest { 0 };

    // The audio thread's own. The stopped-track early-out: the last full block left the track at
    // rest, and what it read (the order section's inputs, the sample publication and the load
    // generation it saw): a stopped block with the same values leaves the order as it found it.
    alignas (64) std::uint64_t restingOrderSeed = 0;
    std::uint64_t samplePlaybackCounterSeen = 0;
    // The serial of the slot last pinned: with the counter unchanged, the current slot's.
    std::uint64_t samplePlaybackSerialSeen = 0;
    std::uint64_t settingsForBlockCounter = 0;
    std::uint64_t voiceSerial = 0;
    int settingsModulatedStepSpeed = 0;
    int lastEffectiveStepSpeed = 18;
    double lastPlayingBpm = 0.0;   // the previous playing block's tempo: a change re-finds the tone step
    std::uint16_t restingPatternLength = 0;
    std::uint8_t restingPlaybackMode = 0;
    bool idleEarlyOutEnabled = true;  // off only in the tests that compare with the full path
    bool restingStopped = false;
    // The playing-track early-out: the last full block played and left the track at rest, and
    // its tone stages were passed over (that block's own, set where they run).
    bool restingPlaying = false;
    bool toneStagesPassedOver = false;
    bool wasPlaying = false;
    bool settingsForBlockValid = false;
    bool settingsModulatedForInstrument = false;
    std::uint64_t restingLoadGeneration = 0;
    TrackModulationValues settingsModulationSource;
    // The samples the voice has rendered idle since it last could sound (the stopped-track early-out).
    std::int64_t voiceIdleSamples = 0;
    bool blockCachesEnabled = true;   // off only in the tests that compare with the uncached path
    // The playhead's absolute step with its exact positions, and its source step under an order
    // of no segments with the header kept here (which alone then decides it). The span is
    // searched for only in a step's second block: a step shorter than two blocks would pay the
    // search every block.
    struct KeptPlayheadStep
    {
        // What a block inside the kept step reads, in one line; the search's own after it.
        bool valid = false;
        bool sourceValid = false;
        PlaybackMode mode = PlaybackMode::forward;
        std::uint16_t length = 0;
        int sourceStep = -1;
        std::uint64_t stepLengthBits = 0;
        std::uint64_t seed = 0;
        StepSpan span;
        bool lastStepValid = false;
        long long lastAbsoluteStep = 0;
        std::uint64_t lastStepLengthBits = 0;
    } keptPlayheadStep;
    mutable TripleBufferedSnapshot<SamplePlayheadSnapshot, 3> samplePlayhead;
    // What the last publication made current: the audio thread is its only writer, so its own
    // copy answers "unchanged?" without finding the current slot (a division by three and two
    // more lines every block).
    SamplePlayheadSnapshot shownSamplePlayhead;
    DisplayDelay<SamplePlayheadSnapshot> playheadDisplayDelay;
    // Its first line: what a stopped block reads and writes.
    RecorderState recorder;

    // 16. Status
    juce::CriticalSection statusLock;
    juce::String statusText;

    // 17. Restore mutex: held from an in-place reservation to its end, by the reserving thread.
    RestoreMutex restoreMutex;
    bool restoreReservationHeld = false;   // restoreMutex is held for the reservation
    std::atomic<bool> restoreReserved { false };
    std::atomic<std::uint64_t> reservedOpaqueRestoreCutoff { 0 };
    std::atomic<std::uint64_t> lastSynchronisedOpaqueChange { 0 };
    std::atomic<std::uint64_t> lastSuccessfulOpaqueRestoreCutoff { 0 };

    // 18. Engine locks
    juce::CriticalSection editLock, parameterLockLock, stepSettingsLock, childSnapshotLock;

    // 19. Under the child-snapshot lock
    std::optional<HostedPluginRuntime::PluginSnapshot> savedChildSnapshot;
    /** The last CHILD_STATE text and the exact state bytes it encodes, as one pair: every save
        and undo capture writes every child's state, and encoding an unchanged one again is most
        of a capture's cost. Reused only while the saved snapshot holds the same bytes.
    */
    juce::MemoryBlock encodedChildStateSource;
    juce::String encodedChildStateText;
    juce::String childStateLineage, lastSavedChildStateLineage;
    std::uint64_t childStateRevision = 0, lastSavedChildStateRevision = 0;
    bool childSynchronisationSuspended = false;
    std::vector<QuarantineAttempt> activeQuarantineAttempts;
    bool quarantineDeferredRestore = false;

    // 20. Hosted render state (audio thread only)
    struct HostedRenderState
    {
        std::uint64_t lockSnapshotSerial = 0;
        std::uint64_t renderBaselineRevision = 0;
        std::int32_t clickGuardMicroseconds = 10000;
        std::int32_t lastPlaybackPoint = -1;
        bool valid = false;
        std::uint64_t loadGenerationSeen = 0;
        std::array<float, 8> macros {};
        bool macrosStored = false;
        bool locksAppliedWhilePlaying = false;
        CarriedParameterState carried;
    } hostedRenderState;

    // 21. Step settings
    StepSettingsModel stepSettings;

    // 22. Tone stages
    ToneStages toneStages;

    // 23. Playback state of the audio thread
    float clickGuardGain = 1.0f;   // at the end of the last block: where a rebase fades out from
    GuardedParameterRebase guardedRebase;
    PlaybackOrder cachedOrder;
    OrderState appliedOrder, pendingOrder;
    std::int64_t orderSwitchStep = 0;
    bool orderSwitchPending = false;
    // Working copies of process(), kept here so a block copies them only when they change: the
    // order with a pending switch, and the step settings of the last publication seen, with this
    // block's modulation applied to its track values.
    PlaybackOrder switchedOrder;
    PlaybackOrderShuffleCache orderShuffles;
    StepSettingsPlaybackSnapshot settingsForBlock;
    // What the track values of settingsForBlock were modulated from: the published bytes and the
    // modulation, compared bit for bit. The revision counts every change to settingsForBlock.
    std::array<std::byte, offsetof (StepSettingsPlaybackSnapshot, noteOverrideMask)> settingsTrackValuesSource {};
    std::uint64_t settingsForBlockRevision = 0;
    // Whether settingsForBlock asks for no cut-off, as of the revision beside it.
    std::uint64_t settingsNoCutoffRevision = 0;
    bool settingsNoCutoffValid = false;
    bool settingsAskNoCutoff = false;
    struct KeptModulatedValue
    {
        bool valid = false;
        int stored = 0;
        std::uint32_t modulationBits = 0;
        int effective = 0;
    };
    KeptModulatedValue keptStepSpeed, keptPatternLength;
    struct KeptTempo
    {
        bool valid = false;
        bool playing = false;
        std::uint64_t rateBits = 0, bpmBits = 0;
        double samplesPerQuarter = 1.0;
        double halfSampleQuarterNotes = 0.5;
    };
    KeptTempo keptTempo;
    trackModulation::SampleStepValues soundingValues;
    std::uint64_t soundingValuesRevision = 0;
    int soundingValuesStep = -1;
    double soundingValuesBpm = 0.0;
    bool soundingValuesValid = false;
    // The hosted block's transition sequences: each holds a whole playback order, which a fresh
    // local would zero-fill and copy every block; only the segments in use are copied in. A block
    // uses one of them; the other may hold the sequence a deferred playback point is resolved in.
    std::array<ParameterTransitionSequence, 2> hostedSequences;
    int hostedSequenceIndex = 0;
    // Where a block without lanes left the child, resolved only when a later block has lanes (the
    // hosted render state then holds deferredPlaybackPointMark as its last playback point).
    struct DeferredPlaybackPoint
    {
        double ppqPosition = 0.0;
        double samplesPerQuarter = 1.0;
        double stepLength = 0.25;
        std::int64_t samplePosition = 0;
        int guardLength = 0;
        int sequence = 0;
    } deferredPlaybackPoint;
    static constexpr std::int32_t deferredPlaybackPointMark = std::numeric_limits<std::int32_t>::min();
    // The click guard's length in samples, kept while the rate and the time stay bit for bit the same.
    struct KeptClickGuardLength
    {
        double sampleRateHz = 0.0;
        int microseconds = -1;
        int samples = 0;
    } keptClickGuardLength;
    // Off only in the tests that compare with the path that, in every hosted block, lanes or not,
    // resolves every playback point, empties the transition caches and works out the guard length.
    bool hostedSkipsEnabled = true;

    // 24. Sample rate
    double sampleRateHz = 44100.0;

    // 25. Processor callbacks
    std::function<void()> topologyChanged;
    std::function<void (bool, std::uint64_t)> persistentStateChanged;
    std::function<void (bool, bool)> stateChangeGesture;

    // 26. Reported latency
    std::atomic<std::int32_t> reportedLatencySamples { 0 };

    JUCE_LEAK_DETECTOR (TrackEngine)
};
} // namespace quenova
