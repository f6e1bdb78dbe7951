#pragma once

#include "engine/TrackEngine.h"
#include "engine/TrackModulationValues.h"
#include "engine/TripleBufferedSnapshot.h"
#include "hosting/SerialWorkerThread.h"
#include "processor/GuardedServiceTimer.h"
#include "processor/ClipboardScopes.h"
#include "processor/HistoryImage.h"
#include "processor/ModulationRoute.h"
#include "processor/ModulationRoutingSnapshot.h"
#include "processor/OutputBusController.h"
#include "processor/OutputBusHost.h"
#include "processor/PluginHistory.h"
#include "processor/PluginStateFormat.h"
#include "processor/SampleFolder.h"
#include "processor/StandalonePlayHead.h"
#include "processor/StepRandomizer.h"
#include "processor/TransportFollower.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quenova
{
/** The plug-in as the host sees it: the host parameters, the output buses, the track list and
    the audio callback that follows the host transport and mixes every track to its bus.

    Threads:
    - the host's audio thread runs processBlock() and processBlockBypassed() with the framework's
      callback lock held; they take no lock of this class and allocate nothing. They read the
      processing configuration, the bus mapping and the routing table through triple-buffered
      snapshots, and mix settings, parameters and published values through atomics;
    - host threads call prepareToPlay(), releaseResources(), reset(), setNonRealtime(), the state
      calls and the parameters. reset() and setNonRealtime() may arrive on the audio thread: they
      only record the request in atomics; the audio thread and the latency timer do the work;
    - the message thread constructs and destroys the processor, runs the timers, the
      asynchronous update and every editing operation.
    The track vector is swapped only with processing suspended and the callback lock held, so the
    audio thread reads it without trackListMutex; message-thread readers copy a shared pointer
    under trackListMutex and keep it valid after the track is removed.
    Lock order: stateLock, the callback lock, configurationMutex, trackListMutex, routeMutex;
    latencyLock before configurationMutex. The clipboard mutexes are leaves.

    Always created on the heap: the routing table and the tracks' MIDI state are large.
*/
class PluginProcessor : public juce::AudioProcessor,
                        public OutputBusHost,
                        public juce::AsyncUpdater,
                        private juce::Timer
{
public:
    struct TopologyCallbackGate
    {
        std::recursive_mutex mutex;
        PluginProcessor* processor = nullptr;
    };

    struct ProcessingConfiguration
    {
        std::uint64_t generation = 0;
        double sampleRate = 44100.0;
        std::int32_t maximumBlockSize = 512;
        std::int32_t outputChannelCount = 2;
        bool prepared = false;
        bool nonRealtime = false;
    };

    /** What the audio thread reads of the configuration. */
    struct RealtimeConfiguration
    {
        double sampleRate = 44100.0;
        std::int32_t maximumBlockSize = 512;
    };

    /** One entry per output bus: the bus's first channel in the host's process buffer, or -1
        when the audio thread must not write to that bus.
    */
    struct OutputBusMapping
    {
        std::vector<std::int32_t> firstChannels { 0 };
    };

    struct HeardStepEntry
    {
        std::uint64_t sampleTime = 0;
        std::int32_t step = -1;
    };

    /** One track as the processor keeps it. Mix settings and the MIDI input channel are atomics
        written by the editing operations; the per-block fields belong to the audio thread.
    */
    struct TrackRuntime
    {
        static constexpr int heardStepRingSize = 1024;

        std::uint64_t id = 0;
        std::unique_ptr<TrackEngine> engine;

        // Latency alignment
        juce::AudioBuffer<float> delayBuffer;
        std::vector<std::int32_t> delayStamps;
        std::int32_t delayWritePosition = 0;
        std::int32_t delaySamples = -1;
        std::int32_t delayGeneration = 1;
        std::uint64_t appliedChildGeneration = 0;
        std::atomic<std::int32_t> childLatencySamples { 0 };
        std::atomic<std::uint64_t> childGeneration { 0 };

        // Callback bookkeeping
        std::atomic<bool> latencyCallbacksEnabled { false };
        std::atomic<bool> hostStateCallbacksEnabled { false };
        std::atomic<std::int32_t> openGestureCount { 0 };
        std::atomic<std::uint64_t> restoredChildStateCutoff { 0 };
        std::atomic<std::uint64_t> deferredChildStateRevision { 0 };
        std::atomic<bool> deferredChildStateNotifyNow { false };

        // Mix settings
        static constexpr std::uint32_t mutedBit = 1u, soloedBit = 2u;
        std::atomic<std::uint32_t> mixFlags { 0 };
        std::atomic<std::int32_t> volumeMilliDecibels { 0 };
        std::atomic<std::int32_t> pan { 0 };
        std::atomic<std::int32_t> audioOutput { 0 };
        std::atomic<std::int32_t> midiInputChannel { 0 };

        // Per-block audio-thread state
        TrackModulationValues modulation;
        std::uint32_t blockMixFlags = 0;
        float gainLeft = 1.0f, gainRight = 1.0f;
        /** What gainLeft and gainRight were worked out from: the same inputs give the same gains,
            so a block whose volume, pan and their modulation are unchanged skips the pow and cos. */
        struct GainInputs
        {
            std::int32_t volumeMilliDecibels = 0;
            std::uint32_t volumeModulationBits = 0;
            std::int32_t pan = 0;
            std::uint32_t panModulationBits = 0;
            bool operator== (const GainInputs&) const = default;
        };
        GainInputs gainInputs;
        bool gainInputsKnown = false;
        std::int32_t outputChannel = -1;
        std::int32_t activeMidiChannel = 0;
        std::int32_t previousOutputChannel = -1;
        std::int32_t previousMidiChannel = 0;

        // MIDI input state (audio thread)
        bool heldNotes[16][128] {};
        std::uint8_t sustainValues[16] {};
        bool pitchBendOffCentre[16] {};
        bool pressureNonZero[16] {};
        bool midiStateDirty = false;

        // Heard step (audio thread, published for the editor)
        std::int32_t heardLatencySamples = 0;
        std::array<HeardStepEntry, heardStepRingSize> heardStepRing {};
        std::int32_t heardStepHead = 0;
        std::int32_t heardStepCount = 0;
        std::uint64_t sampleClock = 0;
        std::int32_t lastQueuedStep = -1;
        std::int32_t heardStep = -1;
        std::int32_t seenHeardGeneration = 0;
        std::atomic<std::int32_t> publishedHeardStep { -1 };
        std::atomic<std::int32_t> publishedHeardGeneration { 0 };

        // Mixing
        juce::LinearSmoothedValue<float> gainLeftSmoother { 1.0f }, gainRightSmoother { 1.0f };
        bool gainsPrimed = false;
        juce::MidiBuffer midiBuffer;
        std::uint64_t preparedConfigurationGeneration = 0;

        //==============================================================================
        // Sample loading (PluginProcessorSamples.cpp): the flag and the serial are read by any
        // thread; the error text lives under sampleMutex, which the editor's reads take too.
        std::atomic<bool> sampleLoading { false };
        std::atomic<std::uint64_t> sampleLoadSerial { 0 };
        mutable std::mutex sampleMutex;
        juce::String sampleError;

        //==============================================================================
        // Sample browser (PluginProcessorSampleBrowser.cpp): message thread, under stateLock
        juce::String browseBasePath, browseCurrentPath, browseMessage;
        std::uint64_t browseRestoreGeneration = 0;
        std::uint64_t browseSerial = 0;
        bool browseScanPending = false;
        bool browseFolderReady = false;
        double browseRetryTimeMilliseconds = 0.0;
        std::int32_t browseRetryDelayMilliseconds = 2000;
        SampleFolder sampleFolder;

        /** Audio thread: every slot written before reads as silence from now on. */
        void resetDelayLine() noexcept;
        void resetHeardSteps() noexcept;
    };

    PluginProcessor();
    ~PluginProcessor() override;

    //==============================================================================
    // juce::AudioProcessor
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    bool canAddBus (bool isInput) const override;
    bool canRemoveBus (bool isInput) const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    void reset() override;
    void setNonRealtime (bool isNonRealtime) noexcept override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    /** Builds the editor. The editor lives in a layer above the processor, so the plug-in's entry
        point installs it; without one (the processor's own tests) createEditor() gives none. */
    using EditorFactory = juce::AudioProcessorEditor* (*) (PluginProcessor&);
    void setEditorFactory (EditorFactory factory) noexcept { editorFactory = factory; }
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void*, int) override;
    void processorLayoutsChanged() override;
    bool isBusesLayoutSupported (const BusesLayout&) const override;
    bool canApplyBusCountChange (bool isInput, bool isAdding, BusProperties&) override;
    juce::VST3ClientExtensions* getVST3ClientExtensions() override;

    //==============================================================================
    // OutputBusHost (PluginProcessorBuses.cpp): the host wrapper opens a window in which buses
    // may be added, and reports which buses it activated.
    bool beginOutputBusChange (int count) override;
    void endOutputBusChange() override;
    void setOutputBusHostActive (int bus, bool active) override;

    //==============================================================================
    // Tracks (any thread)
    std::shared_ptr<TrackRuntime> createTrackRuntime();
    void prepareTrackRuntime (TrackRuntime&, const ProcessingConfiguration&);
    std::shared_ptr<TrackRuntime> getTrackRuntime (int index) const;
    /** The track at `index`, copied under the track-list mutex only while the track-layout
        revision still equals `layoutRevision`; null otherwise. */
    std::shared_ptr<TrackRuntime> getTrackRuntimeIfLayoutMatches (int index, std::uint64_t layoutRevision) const;
    std::vector<std::shared_ptr<TrackRuntime>> getTrackRuntimeSnapshot() const;
    int getTrackCount() const noexcept { return trackCount.load (std::memory_order_acquire); }
    std::uint64_t getTrackLayoutRevision() const noexcept { return trackLayoutRevision.load (std::memory_order_acquire); }
    ProcessingConfiguration getProcessingConfiguration() const;

    //==============================================================================
    // Host parameters
    juce::AudioParameterFloat* getOutputGainParameter() const noexcept { return outputGainParameter; }
    juce::AudioParameterFloat* getMacroSourceParameter (int index) const noexcept;
    juce::AudioParameterInt* getStateRevisionParameter() const noexcept { return stateRevisionParameter; }
    juce::AudioParameterBool* getPlayParameter() const noexcept { return playParameter; }
    /** A macro's value from its text: only "-0123456789." are kept, read as a percentage; not clamped. */
    static float macroSourceValueFromText (const juce::String&);
    /** 0 at or below -60 dB, else 10^(dB/20). */
    static float outputGainDecibelsToLinear (float decibels) noexcept;

    //==============================================================================
    // Modulation: the routing table the audio thread sums (the route list publishes into it)
    /** Caller holds routeMutex. Publishes the entries (at most 128) as the new routing table;
        nothing when both free slots are being read (the next change publishes again).
    */
    void publishModulationRoutingEntriesUnlocked (std::span<const ModulationRoutingEntry> entries);
    std::mutex& getRouteMutex() noexcept { return routeMutex; }

    //==============================================================================
    // Output buses and per-track routing (PluginProcessorBuses.cpp)
    void publishOutputBusMapping();
    bool isOutputBusMappingValid() const noexcept { return outputBusMappingValid.load (std::memory_order_acquire); }
    bool isAudioOutputAvailable (int bus) const;
    int getTrackAudioOutput (int track) const;
    bool setTrackAudioOutput (int track, int bus);
    /** Sends the track to a new output bus (the old wanted count) and asks the host for it. */
    bool assignTrackToNewOutput (int track);
    int getTrackMidiInputChannel (int track) const;
    bool setTrackMidiInputChannel (int track, int channel);
    int getWantedOutputBusCount() const noexcept { return outputBusController.getWantedOutputBusCount(); }
    int getAvailableOutputBusCount() const noexcept { return outputBusController.getAvailableOutputBusCount(); }
    OutputBusController& getOutputBusController() noexcept { return outputBusController; }
    /** The presentation latency the host reported for an output bus, 0 outside 0..63. */
    int getOutputBusPresentationLatency (int bus) const noexcept;

    //==============================================================================
    // Hosted instruments and latency (PluginProcessorHosting.cpp)
    struct HostedPluginLoadState
    {
        bool valid = false;
        bool busy = false;
        bool hasPlugin = false;
        std::uint64_t revision = 0;
    };

    void refreshHostedLatency();
    HostedPluginLoadState getHostedPluginLoadState (int track, std::uint64_t layoutToken) const;
    bool loadPluginFromFileIfTopologyMatches (int track, std::uint64_t layoutToken, const juce::File&);
    /** What became of a load request: the layout changed (nothing asked), the track's engine
        refused it (its status text says why) or the load started. */
    enum class PluginLoadStart { staleLayout, refused, started };
    /** As loadPluginFromFileIfTopologyMatches(), but tells a refusal of the engine from a start. */
    PluginLoadStart startPluginLoadIfTopologyMatches (int track, std::uint64_t layoutToken, const juce::File&);
    bool hasQuarantineDeferredChildRestore (int track) const;
    void retryQuarantineDeferredChildRestoreIfTopologyMatches (int track, std::uint64_t layoutToken);
    std::uint64_t beginHostedParameterLearn (int track);
    bool hasHostedPlugin (int track) const;
    std::uint64_t getHostedPluginRevision (int track) const;
    juce::String getStatusText (int track) const;
    void flushHostedParameterChanges (int track);
    int getReportedLatencySamples() const noexcept { return reportedLatencySamples.load (std::memory_order_acquire); }
    /** A new instrument latency waits for the next transport stop before it is applied. */
    bool isLatencyChangePending() const noexcept { return latencyChangePending.load (std::memory_order_acquire); }

    //==============================================================================
    // Track topology (PluginProcessorTopology.cpp). Message thread. Each builds the new list
    // aside under the state lock, swaps it in only when nothing moved meanwhile, and is one
    // undoable change; false when refused, with nothing changed.
    bool insertTrackAfter (int index, bool sampleTrack);
    bool duplicateTrack (int index);
    /** Never removes the last track. */
    bool removeTrack (int index);

    //==============================================================================
    // Track and step editing (PluginProcessorEditing.cpp). Message thread. Any track index
    // outside 0..track count - 1 gives a getter's neutral value and changes nothing. Single-
    // setting edits open one host-state gesture around the engine call; guarded edits first try
    // the state lock and refuse during a host restore. A change is marked only when the track
    // really changed.
    bool isTrackMuted (int track) const;
    bool isTrackSoloed (int track) const;
    void setTrackMuted (int track, bool muted);
    void setTrackSoloed (int track, bool soloed);
    float getTrackVolumeDecibels (int track) const;
    /** Finite -24..24 dB, stored in milli-decibels. */
    bool setTrackVolumeDecibels (int track, float decibels);
    int getTrackPan (int track) const;
    bool setTrackPan (int track, int pan);
    PlaybackMode getTrackPlaybackMode (int track) const;
    bool setTrackPlaybackMode (int track, PlaybackMode mode);
    PlaybackMode cycleTrackPlaybackMode (int track);
    NotePlaybackMode getTrackNotePlaybackMode (int track) const;
    bool setTrackNotePlaybackMode (int track, NotePlaybackMode mode);
    StepSpeed getTrackStepSpeed (int track) const;
    bool setTrackStepSpeed (int track, StepSpeed speed);
    int getTrackPatternLength (int track) const;
    bool setTrackPatternLength (int track, int length);
    std::uint64_t getTrackRuntimeId (int track) const;
    /** 0 none, else 1..192 = scale kind x 12 + root + 1. One undoable change when it differs. */
    bool setGlobalScaleCode (int code);
    /** 0 SYNC, 1 TRIGGER, as one undo step; false when refused (busy, a restore). */
    bool setPlayMode (int mode);

    void setTrackMidiNote (int track, int note);
    int getTrackLengthMillionths (int track) const;
    void setTrackLengthBasisPoints (int track, int basisPoints);
    bool setTrackLengthMillionths (int track, int millionths);
    bool setTrackLengthSync (int track, int index);
    bool setTrackStartSync (int track, int index);
    void setTrackVelocity (int track, int velocity);
    void setTrackProbability (int track, int percent);
    void setTrackToneHz (int track, StepToneKind kind, int hz);

    bool isStepEnabled (int track, int step) const;
    StepMask getEnabledStepsMask (int track) const;
    void setStepEnabled (int track, int step, bool enabled);
    /** Presets 1..6 (6: the given mask) over the pattern's pages. */
    bool fillTrackPattern (int track, int preset, StepMask mask);
    bool shiftTrackPattern (int track, PatternShiftDirection direction);
    bool clearTrackPatternPayload (int track, StepCopyScope scope);
    bool setStepsParameterOverride (int track, StepParameterKind kind, StepMask mask, int value);
    void clearStepsParameterOverride (int track, StepParameterKind kind, StepMask mask);
    /** The same seed gives the same values for the same steps. */
    bool randomizeStepParameterOverrides (int track, StepParameterKind kind, StepRandomizationScope scope,
                                          StepRandomizationConstraint constraint, StepNoteRandomizationRange range,
                                          std::uint64_t seed);
    bool setStepsToneOverride (int track, StepToneKind kind, StepMask mask, int hz);
    void clearStepsToneOverride (int track, StepToneKind kind, StepMask mask);
    bool setStepsLengthOverrideMillionths (int track, StepMask mask, int millionths);
    bool setStepsLengthSyncOverride (int track, StepMask mask, int index);
    bool setStepsStartSyncOverride (int track, StepMask mask, int index);
    void clearStepInternalOverrides (int track, int step);
    StepMask getStepsWithInternalOverridesMask (int track) const;
    void clearParameterOverridesForStep (int track, int step);
    StepMask getStepsWithParameterOverridesMask (int track) const;
    /** Not a state change: which step's locks the hosted child shows (-1 none). */
    bool setParameterEditTarget (int track, int step);
    int getParameterEditTarget (int track) const;

    /** Off for a bad index; only the named track records, followed by its stable id. */
    void setRecorder (RecorderMode mode, int track);
    int drainRecorderEvents (int track, RecorderEvent* events, int capacity);
    void applyRecordedStep (int track, int step, int note, int velocity);

    //==============================================================================
    // Clipboards (PluginProcessorClipboards.cpp). Message thread. Shared by all tracks of the
    // instance, never saved. Copies record no undo step; pastes and clears are edits.

    /** One page of 32 steps; all zero is an empty page. */
    struct PageClipboard
    {
        template <typename T>
        using PerStep = std::array<T, 32>;

        std::uint8_t trackKind = 0;   // 0 instrument, 1 sample
        std::uint32_t pageWord = 0;   // bit i: step page x 32 + i enabled
        PerStep<std::int32_t> note {};
        PerStep<bool> notePresent {};
        PerStep<std::int32_t> lengthBasisPoints {};
        PerStep<bool> lengthPresent {};
        PerStep<std::uint8_t> lengthHundredths {};
        PerStep<std::int32_t> lengthSync {};
        PerStep<bool> lengthSyncPresent {};
        PerStep<std::int32_t> velocity {};
        PerStep<bool> velocityPresent {};
        PerStep<std::int32_t> probability {};
        PerStep<bool> probabilityPresent {};
        PerStep<std::int32_t> startMillionths {};
        PerStep<bool> startPresent {};
        PerStep<std::int32_t> startSync {};
        PerStep<bool> startSyncPresent {};
        PerStep<std::int32_t> fadeInBasisPoints {};
        PerStep<bool> fadeInPresent {};
        PerStep<std::int32_t> fadeOutBasisPoints {};
        PerStep<bool> fadeOutPresent {};
        PerStep<std::uint8_t> samplePlaybackMode {};
        PerStep<bool> samplePlaybackModePresent {};
        PerStep<std::int32_t> lowCutHz {};
        PerStep<bool> lowCutPresent {};
        PerStep<std::int32_t> highCutHz {};
        PerStep<bool> highCutPresent {};
    };

    /** One step, pasteable only onto the very track it was copied from. */
    struct StepClipboard
    {
        std::weak_ptr<TrackRuntime> source;
        StepClipboardPayload payload;
    };

    void copyTrackPattern (int track, TrackCopyScope scope);
    std::optional<TrackCopyScope> getTrackPatternPasteScope (int track);
    bool pasteCopiedTrackPattern (int track);
    void copyTrackPage (int track, int page);
    bool hasCopiedTrackPage() const;
    bool pasteCopiedTrackPage (int track, int page);
    /** Turns the page's steps off and drops their step-settings overrides; locks stay. */
    bool clearTrackPage (int track, int page);
    bool applyTrackPage (int track, int page, const PageClipboard& clipboard);
    void copyStep (int track, int step, StepCopyScope scope);
    std::optional<StepCopyScope> getStepPasteScope (int track) const;
    bool pasteCopiedStep (int track, int step);
    bool clearStepPayload (int track, int step, StepCopyScope scope);

    //==============================================================================
    // Modulation routes (PluginProcessorRoutes.cpp). Message thread, except the routing table,
    // which the audio thread reads through its snapshot. Writers follow one protocol: the state
    // lock tried, refused during a restore, a gesture around a change of a saved route, the list
    // changed, published and its revision raised under routeMutex, then the hosted routes handed
    // to the engines.
    static constexpr int maximumModulationRouteCount = 128;

    std::vector<ModulationRoute> getModulationRoutes() const;
    /** Replaces the listed route with the wanted route's id; never adds. With an expected previous
        route only where the route points may change, and only while it still points there.
        True when the list now holds the wanted route.
    */
    bool updateModulationRoute (const ModulationRoute& wanted, const ModulationRoute* expectedPrevious);
    /** Appends an unassigned route (source M1, amount 0) with a fresh id; no undo step, as an
        unassigned route is never saved. The new id, or 0 when refused (state lock busy, a
        restore, no track, 128 routes, or no free id among 129 candidates). */
    std::int32_t addUnassignedModulationRoute();
    /** Appends a track route from macro `source` to the destination at full depth as one undo
        step. Refused when busy, for a bad track, source or destination, a sample-only destination
        on an instrument track, a list of 128, or a route with the same binding (bypassed or not). */
    bool addTrackModulationRoute (int track, ModulationDestination destination, int source);
    /** Removes every track route to the destination on the track as one undo step; false when
        refused or when there was none. */
    bool clearTrackModulationRoutes (int track, ModulationDestination destination);
    /** Removes the route with this id: an unassigned one without an undo step, any other as one
        undo step and only while it is still the route seen before the gesture opened. */
    bool removeModulationRoute (std::int32_t id);
    /** Removes the route only while it is unassigned (an abandoned learn); never an undo step. */
    bool removeUnassignedModulationRoute (std::int32_t id);
    TrackModulationState getTrackModulationState (int track) const;
    /** The parameters of the track's hosted instrument a hosted route may target; empty for a
        bad index or a track without one. */
    HostedModulationCatalog getHostedModulationCatalog (int track) const;
    /** The counters of the track's catalogue with the track's id; all 0 for a bad index. */
    HostedModulationCatalogStamp getHostedModulationCatalogStamp (int track) const;
    /** Entry `parameterIndex` of a catalogue read earlier from this track, with its base value as
        it is now; nothing for a bad index or when the track's child or list changed since. */
    std::optional<float> getHostedModulationBaseValue (int track, const HostedModulationCatalog& catalogue,
                                                       size_t parameterIndex) const;
    std::uint64_t getModulationRouteRevision() const noexcept { return modulationRouteRevision.load (std::memory_order_acquire); }
    /** Caller holds routeMutex: the enabled track routes become the audio thread's routing table. */
    void publishModulationRoutingSnapshotUnlocked();
    /** Hands every track its enabled hosted routes. The caller must not hold routeMutex. */
    void synchroniseHostedParameterModulationRoutes();

    //==============================================================================
    // Sample loading and sample-track settings (PluginProcessorSamples.cpp)
    /** One load of a file into a track, shared by the queue and its worker job. The message
        thread owns every field but these: the job writes asset and error, then sets finished.
    */
    struct SampleLoadRequest
    {
        std::uint64_t trackId = 0;
        std::uint64_t childGeneration = 0;
        std::uint64_t serial = 0;
        std::uint64_t restoreGeneration = 0;
        std::atomic<bool> finished { false };
        /** Set when the processor goes away: the running decode stops early. */
        std::atomic<bool> cancelled { false };
        juce::String name;
        juce::File file;
        SampleAsset::LoadLimits limits;
        bool dispatched = false;
        std::shared_ptr<const SampleAsset> asset;
        juce::String error;
    };

    static constexpr std::int64_t projectEncodedSampleBudgetBytes = 268435456;   // 256 MiB
    static constexpr std::int64_t projectDecodedSampleBudgetBytes = 536870912;   // 512 MiB

    /** Message thread. Queues a load of the file into a sample track; a newer request replaces
        the track's waiting one. Not from the browser: the track's folder browsing starts over.
    */
    void loadSampleFromFileInternal (int track, const juce::File& file, bool fromBrowser);
    /** True when the project's distinct samples, with candidate in place of the track's own,
        stay within the project budgets.
    */
    bool sampleAssetsFitProject (const std::shared_ptr<const SampleAsset>& candidate, int track) const;
    bool isSampleTrack (int track) const;
    bool isSampleLoading (int track) const;
    TrackEngine::SampleDisplayState getSampleDisplay (int track) const;
    juce::String getSampleSourcePath (int track) const;
    juce::String getSampleError (int track) const;
    void setTrackSamplePlaybackMode (int track, SamplePlaybackMode mode);
    void setStepsSamplePlaybackModeOverride (int track, StepMask steps, SamplePlaybackMode mode);
    void clearStepsSamplePlaybackModeOverride (int track, StepMask steps);
    void setTrackFadeBasisPoints (int track, StepParameterKind kind, int basisPoints);
    void setTrackStartMillionths (int track, int millionths);

    //==============================================================================
    // Sample browser (PluginProcessorSampleBrowser.cpp)
    /** One listing of a track's sample folder, shared by the scan queue and its worker job. The
        job reads the request fields and cancelled, and writes the results before finished.
    */
    struct SampleFolderScanRequest
    {
        std::uint64_t trackId = 0;
        std::uint64_t childGeneration = 0;
        std::uint64_t restoreGeneration = 0;
        std::uint64_t requestSerial = 0;
        juce::String samplePath;
        juce::File currentFile;
        std::int32_t direction = 0;   // -1, 0 (refresh) or +1
        bool started = false;
        std::atomic<bool> finished { false };
        std::atomic<bool> cancelled { false };
        juce::File resultFolder;
        std::vector<juce::String> resultNames;
        juce::String resultError;
    };

    static constexpr std::uint32_t sampleBrowseHasSample = 1u;
    static constexpr std::uint32_t sampleBrowseCanBrowse = 1u << 8;
    static constexpr std::uint32_t sampleBrowseBusy = 1u << 16;
    static constexpr int maximumSampleFolderFiles = 65536;
    static constexpr std::int64_t maximumSampleFolderNameBytes = 8388608;   // UTF-8 bytes, 8 MiB

    /** Message thread. The track's browse flags (has a sample, can browse, busy); starts the
        refresh scan of the folder when due. 0 while the state lock is busy or a restore runs.
    */
    std::uint32_t refreshSampleBrowseState (int track);
    /** Message thread. Loads the previous (-1) or next (+1) supported file of the folder. */
    void browseSample (int track, int direction);

    //==============================================================================
    // History, host undo and host notification (PluginProcessorGestures.cpp,
    // PluginProcessorHistory.cpp). Message thread unless said otherwise.

    /** One knob drag on an automatable parameter (output gain, a macro): the state before it,
        and whether the value changed; guarded by the processor's automatable-gesture mutex. */
    struct AutomatableHistoryGesture
    {
        int depth = 0;
        bool changed = false;
        std::uint64_t startRestoreGeneration = 0;
        HistoryImage before;
    };

    enum class HistoryNavigationOutcome { none, deferred, completed, dropped };
    enum class HistoryNavigationDropReason { none, timedOut, superseded };

    /** What became of the last undo or redo that had to wait for the hosted instruments;
        `sequence` rises with every change, so the editor can poll it. */
    struct HistoryNavigationReport
    {
        std::uint64_t sequence = 0;
        HistoryNavigationOutcome outcome = HistoryNavigationOutcome::none;
        int direction = 0;
        HistoryNavigationDropReason reason = HistoryNavigationDropReason::none;
    };

    /** Any thread. Bracket one user change; nested gestures count as one. `settle` asks for the
        300 ms settle delay (gesture ends of a hosted child's editor). */
    void beginHostStateChangeGesture();
    void endHostStateChangeGesture (bool settle);
    /** Any thread, inside a gesture: the change really altered the state. */
    void markHostStateChanged();
    void finishSettlingHostStateChangeBeforeNewGestureOnMessageThread();
    void notifyHostStateChangedOnMessageThread();

    void beginAutomatableHistoryGesture (AutomatableHistoryGesture&);
    /** While dragging: the value changed (only counts while the drag is open). */
    void noteAutomatableHistoryGestureChange (AutomatableHistoryGesture&);
    void endAutomatableHistoryGesture (AutomatableHistoryGesture&);
    void commitAutomatableHistoryChange (const HistoryImage& before, std::uint64_t startRestoreGeneration);
    /** A single value change outside a drag, recorded as its own step (skipped while the state
        lock is busy or a restore runs). */
    void setAutomatableValueWithHistory (juce::AudioProcessorParameter&, float normalisedValue);
    AutomatableHistoryGesture& getOutputGainHistoryGesture() noexcept { return outputGainHistoryGesture; }
    AutomatableHistoryGesture& getMacroHistoryGesture (int index) noexcept;

    /** -1 undo, +1 redo. True when the step was made or accepted as a deferred request; what
        became of a deferred request is in getHistoryNavigationReport(). */
    bool navigatePluginHistory (int direction);
    bool areHostedStatesStableForHistoryNavigation();
    /** Any thread. Drops a deferred undo or redo (reported as superseded). */
    void cancelDeferredPluginHistoryNavigation();
    HistoryNavigationReport getHistoryNavigationReport() const;
    /** Any thread: node count, cursor and generation of the local history. */
    PluginHistory::Position getLocalHistoryPosition() const { return history.getPosition(); }
    int getCurrentHostUndoRevision() const noexcept { return currentHostUndoRevision.load (std::memory_order_acquire); }

    //==============================================================================
    // Values published for the editor, and the ones it writes
    std::atomic<bool> hostPlaying { false }, sequencerRunning { false };
    std::atomic<std::int32_t> publishedTransportGeneration { 0 };
    std::atomic<bool> transitionPending { false };
    std::atomic<std::int32_t> playMode { 0 };   // 0 SYNC, 1 TRIGGER
    std::atomic<bool> playDecided { false };
    std::atomic<std::int32_t> hostTempoMilliBpm { 0 };
    /** Bits 0-6 note, bit 7 note-entry hold, bits 8-31 a sequence that never reads 0. */
    std::atomic<std::uint32_t> lastNoteOn { 0 };
    std::atomic<bool> noteEntryHold { false };
    std::atomic<std::int32_t> recorderMode { 0 };
    std::atomic<std::uint64_t> recorderTrackId { 0 };

    static constexpr int clickGuardMicroseconds = 10000;
    static constexpr int maximumOutputBusCount = OutputBusController::maximumOutputBusCount;

private:
    friend struct PluginProcessorTestAccess;
    class HostUndoRevisionParameter;
    class PlayParameter;

    //==============================================================================
    // Construction helpers
    void addHostParameters();
    void handleHostUndoRevisionChange (int value);

    //==============================================================================
    // Audio thread (PluginProcessorAudio.cpp)
    void applyPendingAudioThreadReset() noexcept;
    void publishLastNoteOn (const juce::MidiBuffer&) noexcept;
    RealtimeConfiguration readRealtimeConfiguration() const noexcept;
    juce::Optional<juce::AudioPlayHead::PositionInfo> readHostPosition (bool playOn, int numSamples, double sampleRate) noexcept;
    const TrackRuntime* findRecordingTarget (std::span<const std::shared_ptr<TrackRuntime>>) const noexcept;
    void prepareTracksForBlock (const juce::AudioBuffer<float>&, std::span<const std::shared_ptr<TrackRuntime>>) noexcept;
    void sumModulation (std::span<const std::shared_ptr<TrackRuntime>>, const std::array<float, 8>& macros) noexcept;
    void computeTrackGains (TrackRuntime&) const noexcept;
    void routeTrackMidi (TrackRuntime&, const juce::MidiBuffer& input, int start, int length,
                         const TrackRuntime* recordingTarget, bool recording) noexcept;
    void renderTrackSubBlock (TrackRuntime&, juce::AudioBuffer<float>& output, int start, int length,
                              const TransportBlock&, const juce::Optional<juce::AudioPlayHead::PositionInfo>&,
                              bool audible, const std::array<float, 8>& macros) noexcept;
    void mixTrackSubBlock (TrackRuntime&, juce::AudioBuffer<float>& output, int start, int length) noexcept;
    static void updateHeardStep (TrackRuntime&, int length) noexcept;
    void applyOutputGain (juce::AudioBuffer<float>&) noexcept;
    std::array<float, 8> readMacroValues() const noexcept;

    //==============================================================================
    // Off the audio thread
    void serviceDeferredHostRequests();
    void onHostedLatencyRefreshTick();
    void addOutputBusesForVst3Request();
    void closeOutputBusChangeWindow();
    void handleAsyncUpdate() override;
    void timerCallback() override;

    //==============================================================================
    // Sample loads and sample-folder scans (PluginProcessorSamples.cpp), serviced on the message
    // thread by the asynchronous update and the timer
    void serviceSampleFolderScans();
    void serviceSampleLoads();
    /** True while loads or folder scans wait, so the timer keeps polling every 30 ms. */
    bool hasQueuedSampleWork() const;

    //==============================================================================
    // Sample loading (PluginProcessorSamples.cpp), message thread
    void dispatchSampleLoad();
    /** Destructor: cancels the folder scans and the running decode, waits a bounded time for
        the worker and drops every queued request.
    */
    void cancelSampleWorkForShutdown();
    void startSampleServicePoll();

    //==============================================================================
    // Sample browser (PluginProcessorSampleBrowser.cpp), message thread under stateLock
    void invalidateSampleBrowse (TrackRuntime&);
    void enqueueSampleFolderScan (const std::shared_ptr<TrackRuntime>&, int direction);
    void dispatchSampleFolderScans();
    double readSampleBrowseClockMilliseconds() const;

    //==============================================================================
    // Topology (PluginProcessorTopology.cpp)
    struct TopologySwap;
    bool swapTrackList (TopologySwap&);
    void enableTrackCallbacks (TrackRuntime&);
    /** Caller holds routeMutex. */
    void remapModulationRoutesForInsertionUnlocked (int newIndex);
    bool duplicateModulationRoutesForTrackUnlocked (std::vector<ModulationRoute>& copies, int newIndex);
    void remapModulationRoutesForRemovalUnlocked (int removedIndex);
    /** Caller holds routeMutex: the first free id from nextModulationRouteId, or 0 when none. */
    std::int32_t takeFreshModulationRouteIdUnlocked();

    //==============================================================================
    // Editing (PluginProcessorEditing.cpp)
    class EditScope;

    //==============================================================================
    // Routes (PluginProcessorRoutes.cpp)
    bool isSampleTrackAt (int track) const;
    bool passesModulationRouteRules (const ModulationRoute&) const;
    /** How a route write goes, decided at the first look at the list under routeMutex. */
    enum class RouteWritePlan { refuse, unchanged, withoutHistory, asUndoStep };
    using RouteWritePlanner = std::function<RouteWritePlan (const std::vector<ModulationRoute>&)>;
    /** Edits the list under routeMutex; false changes nothing (it must then leave it as it was). */
    using RouteWriteEdit = std::function<bool (std::vector<ModulationRoute>&)>;
    /** The one protocol of every route writer: the state lock tried, refused during a restore;
        plan under routeMutex; a change outside the history is made at once; an undo step opens
        a gesture first, then edits only while no restore ran meanwhile, publishes, raises the
        revision, hands the hosted routes over and marks the change. */
    bool writeModulationRoutes (const RouteWritePlanner& plan, const RouteWriteEdit& edit);
    /** Sets a saved global value as one guarded undo step; false when refused. */
    bool exchangeGlobalSettingGuarded (std::atomic<std::int32_t>& setting, std::int32_t value);
    std::vector<pluginState::SavedRoute> getSavedModulationRoutes() const;
    /** Caller holds routeMutex: the checked routes of a restored state become the list. */
    void replaceModulationRoutesFromStateUnlocked (const std::vector<pluginState::SavedRoute>&);

    //==============================================================================
    // Saved state (PluginProcessorState.cpp)
public:
    /** Any thread. Fills the block with the saved state; with `assets`, sets them to the samples
        it names; for the host, appends the sample bytes and refreshes the cached host blob. On the
        message thread with the state lock busy it may leave the block as it was.
    */
    void captureStateInformation (juce::MemoryBlock& destination, std::vector<std::shared_ptr<const SampleAsset>>* assets,
                                  bool forHost);
    /** Empties the image, then captures the state without sample bytes and without play. */
    void captureHistoryState (HistoryImage& image);
    /** Any thread. Checks the whole blob first; an invalid one changes nothing. With an image the
        samples come from it, the cached host blob stays and play is not applied.
    */
    void restoreStateInformation (const void* data, int sizeBytes, const HistoryImage* image);
    int getGlobalScaleCode() const noexcept { return globalScaleCode.load (std::memory_order_acquire); }

private:
    struct RestorePlan;
    bool applyRestoreInPlace (RestorePlan&, const std::vector<std::shared_ptr<TrackRuntime>>& current);
    bool applyRestoreByRebuild (RestorePlan&, const std::vector<std::shared_ptr<TrackRuntime>>& current);
    void applyRestoredTrackSettings (TrackRuntime&, const RestorePlan&, int index);
    void applyRestoreTail (const RestorePlan&);
    void applyStateModulationRoutesLocked (const RestorePlan&);
    void setOutputGainDecibelsFromState (double decibels);
    void adoptPlayFromProject (bool hasPlay, bool play);
    /** The first history image: host-undo revision 0 and the base of the local history. */
    void captureInitialHistory();

    /** Bracket the apply of a restore (any thread, under the state lock). */
    void beginHostStateRestore();
    void endHostStateRestore();
    /** After a restore took: makes its revision current and finds its place in the history. */
    void adoptHostUndoRevisionFromState (int revision, const HistoryImage& canonicalImage);
    /** Stops a retired track's callbacks; the number of host gestures it still held open. */
    int retireTrackHostStateCallbacks (TrackRuntime&);

    //==============================================================================
    // 1. Track callbacks and jobs
    std::shared_ptr<TopologyCallbackGate> topologyCallbackGate;
    /** Sample decodes and folder scans, one at a time; stopped and joined without a time limit. */
    SerialWorkerThread sampleWorker { "Quenova sample worker" };

    // 2. Processing configuration
    mutable std::mutex configurationMutex;
    ProcessingConfiguration processingConfiguration;
    TripleBufferedSnapshot<RealtimeConfiguration, 3> configurationSnapshot;

    // 3. Track list
    mutable std::mutex trackListMutex;

    // 4. Latency
    std::recursive_mutex latencyLock;
    std::atomic<bool> latencyRefreshRequested { false };
    bool latencyPrepared = false;

    // 5. Tracks
    std::vector<std::shared_ptr<TrackRuntime>> tracks;

    // 6. Buses
    OutputBusController outputBusController { *this };
    bool outputBusChangeWindowOpen = false;
    mutable std::mutex busMutex;
    std::vector<bool> outputBusHostActive { true };
    TripleBufferedSnapshot<OutputBusMapping, 3> outputBusMapping;
    std::atomic<bool> outputBusMappingValid { true };

    // 7. Values shared with the editor and the audio thread
    std::atomic<std::int32_t> trackCount { 1 };
    std::atomic<std::uint64_t> trackLayoutRevision { 1 };
    std::atomic<std::uint64_t> nextTrackRuntimeId { 1 };
    std::atomic<std::int32_t> reportedLatencySamples { 0 };
    std::atomic<double> maxChildTailSeconds { 0.0 };

    // 8. Modulation routes: the list and its id counter under routeMutex
    mutable std::mutex routeMutex;
    std::vector<ModulationRoute> modulationRoutes;
    std::int32_t nextModulationRouteId = 1;
    TripleBufferedSnapshot<ModulationRoutingSnapshot, 3> routingSnapshot;
    std::uint64_t routingSnapshotSequence = 1;
    std::atomic<std::uint64_t> modulationRouteRevision { 1 };

    // 9. Latency refresh state
    std::atomic<bool> latencyChangePending { false };
    std::atomic<std::int32_t> wantedLatencySamples { 0 };

    // 10. One track's sub-block
    juce::AudioBuffer<float> scratchBuffer;

    // 12. Parameters, owned by the AudioProcessor base
    juce::AudioParameterFloat* outputGainParameter = nullptr;
    std::array<juce::AudioParameterFloat*, 8> macroSourceParameters {};
    juce::AudioParameterInt* stateRevisionParameter = nullptr;
    juce::AudioParameterBool* playParameter = nullptr;

    // 13. Audio-thread state: the transport follower, the master gain and the Standalone's
    // stand-in for a host transport
    TransportFollower transportFollower;
    juce::LinearSmoothedValue<float> outputGainSmoother { 1.0f };
    StandalonePlayHead standalonePlayHead;
    bool hostRanInPreviousBlock = false;
    bool blockAnySoloed = false;
    /** Off only in the tests that compare the audio thread's shortcuts (gains kept while their
        inputs stay, MIDI routing skipped while there is none) with the full work. */
    bool blockShortcutsEnabled = true;
    std::atomic<bool> audioThreadResetRequested { false };
    std::atomic<bool> engineResetRequested { false };
    std::atomic<bool> nonRealtimeChangePending { false };
    std::atomic<bool> requestedNonRealtime { false };

    // 14. The lock every structural edit tries
    std::recursive_mutex stateLock;

    // 15. History, host undo and host notification
    struct DeferredHistoryNavigation
    {
        int direction = 0;
        std::uint64_t historyGeneration = 0;
        std::uint64_t cursorNodeId = 0;
        std::uint64_t restoreGeneration = 0;
        std::uint32_t deadlineMs = 0;

        bool operator== (const DeferredHistoryNavigation&) const = default;
    };

    static constexpr int settleDelayMilliseconds = 300;
    static constexpr int queuePollMilliseconds = 30;
    static constexpr std::uint32_t deferredNavigationTimeoutMilliseconds = 500;

    int nextAvailableHostUndoRevision (int excluded) { return history.nextAvailableRevision (excluded); }
    void beginHostUndoParameterGestureOnMessageThread();
    void endHostUndoParameterGestureOnMessageThread();
    /** The processor's own write of stateRevision, not taken for a host undo. */
    void writeStateRevision (int revision, bool notifyHost);
    bool applyPendingHostUndoRevisionOnMessageThread();
    void publishLocalHistoryNavigationOnMessageThread (std::uint64_t nodeId, int excluded);
    bool stepPluginHistoryLocked (const PluginHistory::NavigationTarget&);
    bool deferPluginHistoryNavigation (int direction);
    void cancelDeferredPluginHistoryNavigation (HistoryNavigationDropReason);
    void reportHistoryNavigation (HistoryNavigationOutcome, int direction, HistoryNavigationDropReason);
    bool isDeferredNavigationStillValid (const DeferredHistoryNavigation&);
    void onLocalHistoryNavigationTick();
    void triggerHostStateUpdate();
    /** The timer polls every 30 ms while sample work or a host-set revision waits. */
    void keepPollingWhileWorkWaits();

    std::atomic<bool> shuttingDown { false };
    std::atomic<bool> hostStateRestoreInProgress { false };
    std::atomic<bool> applyingHostUndoRevision { false };
    std::atomic<bool> historyNavigationInProgress { false };
    std::atomic<bool> hostUndoGestureOpen { false };
    std::atomic<bool> endHostUndoGestureDeferred { false };
    std::atomic<std::uint64_t> hostStateRestoreGeneration { 0 };
    std::atomic<std::int32_t> currentHostUndoRevision { 0 };
    std::atomic<std::int32_t> pendingHostUndoRevision { -1 };
    std::atomic<std::int32_t> hostUndoParameterWriteDepth { 0 };
    juce::SpinLock hostGestureLock;
    std::atomic<std::int32_t> hostGestureDepth { 0 };
    std::atomic<bool> hostStateChanged { false }, hostSettlePending { false }, hostNotifyPending { false };
    PluginHistory history;
    std::mutex automatableGestureMutex;
    AutomatableHistoryGesture outputGainHistoryGesture;
    std::array<AutomatableHistoryGesture, 8> macroHistoryGestures;
    mutable std::mutex deferredNavigationMutex;
    DeferredHistoryNavigation deferredNavigation;
    HistoryNavigationReport navigationReport;
    /** The deferred step's clock in milliseconds (tests replace it). */
    std::function<std::uint32_t()> navigationClockMilliseconds { [] { return juce::Time::getMillisecondCounter(); } };

    // 17. Saved state: the last host blob written or accepted, the samples the processor knows by
    // content id and the global scale code
    std::mutex cachedHostStateMutex;
    std::shared_ptr<const pluginState::BlobParts> cachedHostState;
    std::mutex loadedSampleAssetsMutex;
    std::map<juce::String, std::weak_ptr<const SampleAsset>> loadedSampleAssets;
    std::atomic<std::int32_t> globalScaleCode { 0 };
    /** Tests only: runs in a rebuild just before the swap's locks are taken. */
    std::function<void()> beforeRestoreSwapForTest;

    //==============================================================================
    // 18. Sample loading: the queue, oldest first (message thread, under stateLock)
    std::vector<std::shared_ptr<SampleLoadRequest>> sampleLoadQueue;
    bool servicingSampleLoads = false;
    /** The project budgets; tests lower them instead of loading hundreds of MiB. */
    std::int64_t sampleEncodedBudgetBytes = projectEncodedSampleBudgetBytes;
    std::int64_t sampleDecodedBudgetBytes = projectDecodedSampleBudgetBytes;
    /** Tests only: handed to each load job, which runs it on the worker at every load stage. */
    std::function<bool (SampleAsset::LoadStage)> sampleLoadHookForTest;

    //==============================================================================
    // 19. Sample browser: the scan queue, first in first out (message thread, under stateLock)
    std::vector<std::shared_ptr<SampleFolderScanRequest>> sampleFolderScanQueue;
    bool servicingSampleFolderScans = false;
    /** Tests only: the retry clock in milliseconds (the high-resolution counter when empty), and
        a hook each scan job runs on the worker before it lists the folder.
    */
    std::function<double()> sampleBrowseClockForTest;
    std::function<void()> beforeSampleFolderScanForTest;

    //==============================================================================
    // 20. Clipboards: each mutex is a leaf, held only to copy a payload in or out
    mutable std::mutex patternClipboardMutex, pageClipboardMutex, stepClipboardMutex;
    std::optional<TrackClipboardPayload> patternClipboard;
    std::optional<PageClipboard> pageClipboard;
    std::optional<StepClipboard> stepClipboard;

    EditorFactory editorFactory = nullptr;

    // 16. The service timers, last so they are destroyed first
    GuardedServiceTimer hostedLatencyRefreshTimer { 25, [this] { onHostedLatencyRefreshTick(); } };
    GuardedServiceTimer localHistoryNavigationTimer { 10, [this] { onLocalHistoryNavigationTick(); } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginProcessor)
};
} // namespace quenova
