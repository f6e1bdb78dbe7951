#pragma once

#include "engine/DisplayDelay.h"
#include "engine/StepSettingsRing.h"
#include "engine/ToneStages.h"
#include "engine/TrackModulationValues.h"
#include "engine/TripleBufferedSnapshot.h"
#include "hosting/HostedPluginRuntime.h"
#include "model/ParameterLockModel.h"
#include "model/ParameterLockRecords.h"
#include "model/PlaybackOrder.h"
#include "model/SampleAsset.h"
#include "model/SampleVoice.h"
#include "model/StepMask.h"
#include "model/StepScheduler.h"
#include "model/StepSettingsModel.h"
#include "model/StepVocabulary.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quenova
{
/** One track of the sequencer: its step model, its hosted child instrument or its sample,
    everything the audio thread needs to play it, and the locks that keep the message thread's
    edits away from the audio thread.

    Threads: process() and dropHeardHistory() run on the audio thread and take no lock: they
    read the step settings, the sample and the parameter-lock playback through pinned
    snapshots, and the track values through atomics. Editing, loading and the runtime's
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

    /** The flattened parameter locks the audio thread plays from. Only what the pattern
        edits publish today; the realtime parameter references join with hosted parameters.
    */
    struct ParameterLockPlaybackSnapshot
    {
        std::uint64_t serial = 0;
        StepMask lockedSteps;
        std::uint8_t modulatedSources = 0;
        std::vector<ParameterLockPlaybackLane> lanes;
    };

    struct AuthoringCallbackGate
    {
        std::recursive_mutex mutex;
        TrackEngine* engine = nullptr;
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
    void dropHeardHistory() noexcept;
    void dropHeardSamplePlayhead (std::uint64_t serial) noexcept;
    void publishHeardSamplePlayhead (std::uint64_t serial, double position, int numSamples) noexcept;
    void publishSamplePlayhead (std::uint64_t serial, double position) noexcept;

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
    // Parameter-lock publication (caller holds the parameter-lock lock)
    int prepareParameterLockPlaybackSnapshotUnlocked();
    void publishParameterLockPlaybackSnapshotUnlocked();
    void reclaimUnusedParameterLockPlaybackSnapshotsUnlocked();
    void releaseRetiredParameterLockPlaybackNodes();

    /** The hosted child (message thread): loading and status come with child management. */
    HostedPluginRuntime& getHostedRuntime() noexcept { return hostedRuntime; }

    //==============================================================================
    // Child bookkeeping read by later stages of the engine and by tests
    std::uint64_t getLoadGeneration() const noexcept { return loadGeneration.load (std::memory_order_acquire); }
    std::uint64_t getRenderBaselineRevision() const noexcept { return renderBaselineRevision.load (std::memory_order_acquire); }

private:
    /** Test seam (tests/engine only): reads the opaque-sync bookkeeping and writes stored
        values no setter accepts, to prove the read rules of the getters.
    */
    friend struct TrackEngineTestAccess;
    /** Test seam of the editing tests (tests/engine only): holds the structural-edit and
        child-operation flags the way a concurrent edit or a child load would, edits the
        parameter locks, which have no public editing operation yet, and reads published slots.
    */
    friend struct TrackEngineEditingTestAccess;
    /** Test seam of the per-block processing tests (tests/engine only): reads the hosted render
        state the audio thread keeps between blocks and moves the render baseline revision the
        way a write into the render child would.
    */
    friend struct TrackEngineProcessTestAccess;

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
    void rebuildOrderCacheFromStoredValues() noexcept;
    void clearPlaybackState() noexcept;
    /** Sample track, before the scheduler renders: takes the note-flush request, pins the sample
        playback snapshot (returns its slot) and keeps the voice and the scheduler in step with it.
    */
    int beginSampleTrackBlock (const TransportBlock&, const StepSettingsPlaybackSnapshot& modulated,
                               int numSamples) noexcept;
    void processSampleTrack (juce::AudioBuffer<float>&, const TransportBlock&, double samplesPerQuarter,
                             double stepLength, const PlaybackOrder& workingOrder, StepMask effectiveSteps,
                             const StepSettingsPlaybackSnapshot& modulated, const TrackModulationValues&,
                             bool recomputeToneStep, std::int64_t currentStep, int samplePlaybackSlot) noexcept;
    void processInstrumentTrack (juce::AudioBuffer<float>&, const juce::MidiBuffer& midiInput,
                                 const TransportBlock&, const juce::Optional<juce::AudioPlayHead::PositionInfo>&,
                                 double samplesPerQuarter, double stepLength, const PlaybackOrder& workingOrder,
                                 StepMask effectiveSteps, const StepSettingsPlaybackSnapshot& modulated,
                                 bool recomputeToneStep, std::int64_t currentStep, int clickGuardMicroseconds,
                                 const std::array<float, 8>& macros) noexcept;

    // Seams of stages still to come; each does the least that keeps today's behaviour honest.
    /** MIDI recorder capture: nothing is recorded yet. */
    void captureRecorderInput (const juce::MidiBuffer&, const TransportBlock&,
                               const juce::Optional<juce::AudioPlayHead::PositionInfo>&,
                               double stepLength, const PlaybackOrder&) noexcept;
    /** Steps the recorder suppresses in this block: none yet. */
    StepMask withoutSuppressedRecordedSteps (StepMask enabled, const TransportBlock&, double stepLength,
                                             const PlaybackOrder&) const noexcept;
    /** Renders the child for a whole sub-block in one segment, without parameter locks or click
        guard (they come with segmented hosted rendering).
    */
    static void renderWholeBlockSegment (void* renderContext, juce::AudioPluginInstance& child,
                                         juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                                         int startSample);

    //==============================================================================
    // Message-thread helpers
    void installRuntimeCallbacks();
    void finishActiveQuarantineAttempt (bool clearDeadMarkers);
    void handlePreparedHostedRender (HostedPluginRuntime::RenderPreparationToken, HostedPluginRuntime::PluginSnapshot);
    void servicePendingOpaqueStateSync (bool force);
    void capturePendingHostedParameterChangesUnlocked();
    /** Pending child parameter changes become locks or baselines; false when a child operation
        began meanwhile.
    */
    bool flushHostedParameterChanges();
    /** The edit-target step the runtime reports as in force. */
    int getHostedParameterEditTarget() const;
    bool isEditorMountQuarantining() const;
    void reclaimSampleSlotsLocked (std::vector<std::shared_ptr<const SampleAsset>>& released) const;

    //==============================================================================
    // 1. Hosted instrument: constructed first, destroyed last.
    HostedPluginRuntime hostedRuntime;

    // 2. Sample side
    std::atomic<bool> sampleTrack { false };
    mutable std::mutex sampleMutex;
    std::shared_ptr<const SampleAsset> currentSampleAsset;
    juce::String sampleName, sampleSourcePath;
    mutable TripleBufferedSnapshot<SamplePlaybackSnapshot, 3> samplePlayback;
    std::uint64_t sampleSerialCounter = 0;
    std::uint64_t voiceSerial = 0;
    SampleVoice sampleVoice;
    int soundingStep = -1;
    double triggerPositionQuarterNotes = 0.0;
    bool triggerPositionValid = false;
    bool voiceStartedByStep = false;
    mutable TripleBufferedSnapshot<SamplePlayheadSnapshot, 3> samplePlayhead;
    DisplayDelay<SamplePlayheadSnapshot> playheadDisplayDelay;

    // 3. Authoring callback gate
    std::shared_ptr<AuthoringCallbackGate> callbackGate;

    // 4.-7. Locks model, scheduler, audio-thread MIDI, parameter-lock playback
    ParameterLockModel parameterLocks;
    StepScheduler scheduler;
    juce::MidiBuffer childMidi, segmentMidi;
    mutable TripleBufferedSnapshot<ParameterLockPlaybackSnapshot, 3> parameterLockPlayback;
    std::uint64_t parameterLockSnapshotCounter = 0;

    // 8. Step-settings ring
    StepSettingsRing stepSettingsRing;

    // 10. Track values kept by the engine
    StepMask enabledSteps;
    bool stepSettingsPublicationPending = false;
    std::atomic<std::uint8_t> playbackMode { static_cast<std::uint8_t> (PlaybackMode::forward) };
    std::atomic<std::uint8_t> notePlaybackMode { static_cast<std::uint8_t> (NotePlaybackMode::retrig) };
    std::atomic<std::uint8_t> stepSpeed { 18 };
    std::atomic<std::uint16_t> patternLength { 32 };
    std::atomic<std::uint64_t> orderSeed { 0 };

    // 11. Child bookkeeping
    std::atomic<std::uint64_t> loadGeneration { 0 };
    std::atomic<std::uint64_t> pendingChangeGeneration { 0 };
    std::atomic<std::uint64_t> opaqueChangeCounter { 0 };
    std::atomic<std::uint32_t> opaqueSyncDueMilliseconds { 0 };
    std::atomic<bool> opaqueSyncScheduled { false };
    std::atomic<bool> opaqueChangePendingWithoutGesture { false };
    std::atomic<std::uint64_t> sequenceCounter { 0 };
    std::atomic<std::uint64_t> renderBaselineRevision { 0 };

    // 12. Engine flags
    std::atomic<std::uint8_t> childOperation { 0 };
    std::atomic<std::uint8_t> structuralEdit { 0 };
    std::atomic<std::uint8_t> captureSuspended { 0 };
    std::atomic<std::uint8_t> transportPlaying { 0 };
    std::atomic<bool> noteFlushRequest { false };

    // 13. Requested edit-target step
    std::atomic<std::int32_t> requestedEditTargetStep { -1 };

    // 14. Published playhead
    std::atomic<std::int32_t> playheadStepIndex { -1 };
    std::atomic<std::int32_t> playheadResetCount { 0 };

    // 15. Recorder state used today
    std::atomic<int> heardLatencySamples { 0 };
    std::atomic<bool> nonRealtime { false };

    // 16. Status
    juce::CriticalSection statusLock;
    juce::String statusText;

    // 17. Restore mutex
    std::mutex restoreMutex;

    // 18. Engine locks
    juce::CriticalSection editLock, parameterLockLock, stepSettingsLock, childSnapshotLock;

    // 19. Under the child-snapshot lock
    std::optional<HostedPluginRuntime::PluginSnapshot> savedChildSnapshot;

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
    } hostedRenderState;

    // 21. Step settings
    StepSettingsModel stepSettings;

    // 22. Tone stages
    ToneStages toneStages;

    // 23. Playback state of the audio thread
    bool wasPlaying = false;
    int lastEffectiveStepSpeed = 18;
    float clickGuardGain = 1.0f;
    PlaybackOrder cachedOrder;
    OrderState appliedOrder, pendingOrder;
    std::int64_t orderSwitchStep = 0;
    bool orderSwitchPending = false;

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
