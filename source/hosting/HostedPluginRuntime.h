#pragma once

#include "hosting/CallingThreadMarks.h"
#include "hosting/RenderLatencyObserver.h"
#include "hosting/RuntimeScheduler.h"
#include "hosting/SerialWorkerThread.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quenova
{
class AuthoringPreviewRunner;
struct AuthoringPreviewActivity;
class LockableHostedInstrument;

/** Hosts one child instrument plug-in for one instrument track, as a pair of instances: a
    render instance played only by the audio thread inside a private graph, and an authoring
    instance that owns the editor and the canonical state. A replaced child keeps sounding
    until its successor is admitted; retired pairs are taken apart on the message thread, one
    phase per turn.

    Threads: the message thread installs, clears, finalises, services latency and reaps; the
    host's threads prepare and release; the audio thread calls processWithChildRenderer() and
    publishPreviewPosition() and takes no lock of the runtime: it compares atomic admission
    words and renders silence when they do not match.
    Lock order, outermost first: message manager lock, LifetimeToken mutex, runtimeLock,
    parameter lock, expectation lock, authoring callback lock, render child callback lock,
    nodeLock (innermost: pointer copies only); with the owner's locks: PluginProcessor.cpp.
    The owner callbacks run on the message thread and never inside a child's notification.
*/
class HostedPluginRuntime : public juce::AudioProcessorParameter::Listener,
                            public juce::AudioProcessorListener
{
public:
    struct RenderPreparationToken
    {
        std::uint64_t childSerial = 0;
        std::uint64_t prepareSerial = 0;

        bool isNone() const noexcept { return childSerial == 0 || prepareSerial == 0; }
        bool operator== (const RenderPreparationToken&) const noexcept = default;
    };

    struct PluginSnapshot
    {
        juce::PluginDescription description;
        juce::MemoryBlock state;
        std::uint64_t childSerial = 0;
    };

    struct LoadResult
    {
        bool succeeded = false;
        juce::String message;
        std::uint64_t childSerial = 0;
    };

    /** Shared by every posted message; the owner is null once destruction has begun. */
    struct LifetimeToken
    {
        std::recursive_mutex mutex;
        HostedPluginRuntime* owner = nullptr;
    };

    /** A pair taken out of service, waiting for the reaper. */
    struct RetiredChildPair
    {
        RetiredChildPair() = default;
        RetiredChildPair (juce::AudioProcessorGraph::Node::Ptr, std::shared_ptr<juce::AudioPluginInstance>,
                          std::shared_ptr<AuthoringPreviewRunner>, bool authoringPrepared);
        RetiredChildPair (RetiredChildPair&&) noexcept = default;
        RetiredChildPair& operator= (RetiredChildPair&&) noexcept = default;
        RetiredChildPair (const RetiredChildPair&) = delete;
        RetiredChildPair& operator= (const RetiredChildPair&) = delete;
        ~RetiredChildPair();

        juce::AudioProcessorGraph::Node::Ptr renderNode;
        std::shared_ptr<juce::AudioPluginInstance> authoringInstance;
        std::shared_ptr<AuthoringPreviewRunner> previewRunner;
        bool authoringPrepared = false;
        int phase = 0;
    };

    /** Renders the child for one stretch of a sub-block; `startSample` says where in the
        sub-block `buffer` starts. `midi` is always the whole sub-block's MIDI. Audio thread.
    */
    using ChildRenderCallback = void (*) (void* userData, juce::AudioPluginInstance& child,
                                          juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                                          int startSample);

    /** What one processWithChildRenderer() call hands the render wrapper. The runtime owns one;
        the graph holds it as its play head from construction on, so the graph hands it to the
        wrapper's node with every block: nothing thread-local is read on the audio thread (a
        plug-in loaded as a shared library gets its thread-local storage allocated lazily, on
        first use in each thread), and no play head is set per call. Outside a call it has no
        MIDI and no renderer. It reports no position: the renderer gives the child its own
        play head.
    */
    struct ChildRenderBridge final : public juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override { return {}; }

        HostedPluginRuntime* runtime = nullptr;
        juce::MidiBuffer* midi = nullptr;
        void* userData = nullptr;
        ChildRenderCallback renderer = nullptr;
        std::uint64_t childSerial = 0;
        std::uint64_t prepareSerial = 0;
        std::uint64_t counter = 0;
        const std::atomic<std::uint64_t>* admittedChildSerial = nullptr;
        const std::atomic<std::uint64_t>* admittedPrepareSerial = nullptr;
        const std::atomic<std::uint64_t>* expectedPrepareSerial = nullptr;
        const std::atomic<std::uint64_t>* publicationCounter = nullptr;
        int sampleOffset = 0;
        bool rendered = false;
    };

    HostedPluginRuntime();
    ~HostedPluginRuntime() override;

    HostedPluginRuntime (const HostedPluginRuntime&) = delete;
    HostedPluginRuntime& operator= (const HostedPluginRuntime&) = delete;

    //==============================================================================
    // Hosted parameters (HostedPluginRuntimeParameters.cpp)

    /** One authoring parameter as the catalogue knows it. */
    struct ParameterDescriptor
    {
        juce::String id;       // stable parameter ID, empty when it has none
        juce::String name;
        int index = 0;
        float value = 0.0f;    // last known normalised value
        bool realtimeCapable = false;
    };

    struct ParameterValue
    {
        int index = 0;
        float value = 0.0f;
    };

    /** Everything the audio thread needs to write one render parameter and read the latest
        authoring edit of it, without a lock.
    */
    struct RealtimeParameterReference
    {
        juce::AudioProcessorParameter* parameter = nullptr;
        void* audioUnit = nullptr;
        std::uint32_t audioUnitParameterId = 0;
        float minimum = 0.0f;
        float range = 1.0f;
        const std::atomic<std::uint64_t>* authoringMailbox = nullptr;
    };

    struct ParameterCaptureSlot;

    /** The references of one parameter-lock playback snapshot. Keeps the render instance and
        the capture mailboxes alive while it exists, even past a detach.
    */
    struct RealtimeParameterSet
    {
        juce::AudioProcessorGraph::Node::Ptr node;
        juce::AudioPluginInstance* renderInstance = nullptr;
        std::shared_ptr<ParameterCaptureSlot[]> captureSlots;
        std::vector<RealtimeParameterReference> references;
    };

    /** A user edit of the authoring instance, as the drain reports it. */
    struct CapturedParameterChange
    {
        juce::String id;
        int index = 0;
        int editTarget = -1;
        float value = 0.0f;
    };

    /** Per authoring parameter: the lock-free mailboxes between the listener callbacks (any
        thread), the drain (message thread) and the audio thread.
    */
    struct ParameterCaptureSlot
    {
        std::atomic<bool> gestureOpen { false };
        std::atomic<std::int32_t> gestureEditTarget { -1 };
        std::atomic<std::uint32_t> gestureStartSequence { 0 };
        std::atomic<std::uint64_t> lateValueSerial { 0 };
        std::atomic<std::uint32_t> lateValueDeadline { 0 };
        std::atomic<std::uint32_t> valueSequence { 0 };
        std::atomic<float> internalValue { 0.0f };
        std::atomic<bool> internalValueChanged { false };
        std::atomic<float> mountBaselineValue { 0.0f };
        std::atomic<bool> mountBaselineSet { false };
        std::atomic<float> restoreBaselineValue { 0.0f };
        std::atomic<bool> restoreBaselineArmed { false };
        std::atomic<std::uint64_t> pendingCapture { 0 };
        std::atomic<std::uint64_t> authoringMailbox { 0 };
        bool realtimeCapable = false;   // written before the slot is published
        bool observed = false;
    };

    /** Packs a captured value: bits 0-31 the float, 32-47 the edit target, 48-63 the tag. */
    static std::uint64_t packCapture (float value, int editTarget, std::uint32_t sequence) noexcept;
    static float capturedValueOf (std::uint64_t word) noexcept;
    static int capturedEditTargetOf (std::uint64_t word) noexcept;

    void attachParameterObserver (std::shared_ptr<juce::AudioPluginInstance> authoring,
                                  juce::AudioProcessorGraph::Node::Ptr renderNode);
    /** Returns how many parameter gestures were open; close them towards the owner. */
    unsigned detachParameterObserver();
    std::vector<ParameterDescriptor> getParameterDescriptors() const;
    /** Acts like a user edit of the parameter with this stable ID (or, failing that, name). */
    bool setParameterNormalized (const juce::String& idOrName, float value);
    std::optional<float> getParameterNormalized (const juce::String& idOrName) const;
    /** The last known normalised value of the descriptor at `position` of the list, while that
        entry still has `stableId`; nothing otherwise. Copies nothing: for frequent readers. */
    std::optional<float> getDescriptorValue (int position, const juce::String& stableId) const;
    /** Writes realtime-capable values into the authoring instance and, with `alsoRender` and no
        edit target in force, the render instance. False when an entry was refused or the pair
        changed meanwhile.
    */
    bool applyParameterValues (const std::vector<ParameterValue>& values, bool alsoRender);
    bool createRealtimeParameterSet (const std::vector<int>& indices, RealtimeParameterSet& set) const;
    /** Audio thread, under the render child's callback lock: no lock, no allocation. */
    void applyRealtimeParameter (const RealtimeParameterReference&, float value) const noexcept;
    static bool getRealtimeAuthoringValue (const RealtimeParameterReference&, int editTarget, float& value) noexcept;
    static float resolveRealtimeAuthoringValue (const RealtimeParameterReference&, int editTarget, float fallback) noexcept;

    std::uint64_t getCatalogueGeneration() const noexcept { return catalogueGeneration.load(); }
    std::uint64_t getParameterInfoRevision() const noexcept { return parameterInfoRevision.load(); }
    bool hasUnobservedAuthoringParameters() const noexcept { return hasUnobservedParameters.load(); }

    //==============================================================================
    // Change capture and edit target (HostedPluginRuntimeCapture.cpp). The listener callbacks
    // run on whatever thread the child reports from; only the authoring instance is observed.
    void parameterValueChanged (int index, float value) override;
    void parameterGestureChanged (int index, bool gestureIsStarting) override;
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override;
    void audioProcessorChanged (juce::AudioProcessor*, const juce::AudioProcessorListener::ChangeDetails&) override;

    /** Message thread: the user edits captured since the last drain, one per parameter. */
    std::vector<CapturedParameterChange> drainParameterChanges();
    /** False while a gesture or a late window still attributes values to the old target. */
    bool setParameterEditTarget (int editTarget);
    int getParameterEditTarget() const noexcept;
    bool isAuthoringProcessorSettled() const noexcept;
    bool isOpaqueStateStableForReuse() const noexcept;
    void publishParameterMailboxRevision() noexcept { mailboxRevision.fetch_add (1); }
    /** Bit 63 of the callback gate: an editor mount is open. Lock-free. */
    bool isEditorMountQuarantining() const noexcept;
    std::uint64_t getExternalNotificationCount() const noexcept { return externalNotificationCount.load(); }
    std::uint64_t getOpaqueChangeCount() const noexcept { return opaqueChangeCount.load(); }

    //==============================================================================
    // Owner callbacks (HostedPluginRuntimeOwnerCallbacks.cpp). While deferral is active they
    // are queued and delivered in order by the outermost end. A call runs where it is raised
    // only on the message thread outside a child's notification; any other goes to the message
    // thread, in the order raised (see the notes there).
    void beginOwnerCallbackDeferral();
    void endOwnerCallbackDeferral();
    void emitAuthoringChange();
    void emitPersistentStateChanged (bool noGestureOpen, int editTarget, bool opaqueOnly);
    void emitStateChangeGesture (bool begin, bool settle);
    void dispatchOwnerCallback (std::function<void()> call);

    /** Defers owner callbacks for its lifetime; declare it before any lock it must outlive. */
    class ScopedOwnerCallbackDeferral
    {
    public:
        explicit ScopedOwnerCallbackDeferral (HostedPluginRuntime& r) : runtime (r) { runtime.beginOwnerCallbackDeferral(); }
        ~ScopedOwnerCallbackDeferral() { runtime.endOwnerCallbackDeferral(); }

    private:
        HostedPluginRuntime& runtime;
        JUCE_DECLARE_NON_COPYABLE (ScopedOwnerCallbackDeferral)
    };

    /** Test seam: the clock and the delayed calls of the timing rules (late window, post-restore
        window). Set before the runtime is used; the scheduler must outlive the runtime.
    */
    void setSchedulerForTesting (RuntimeScheduler&) noexcept;

    //==============================================================================
    // ---- Hosted editors, editor mount and parameter learn: begin ----
    // Message thread, unless noted.

    /** Hosted editors (HostedPluginRuntimeEditor.cpp). The editor of the authoring instance (or
        a generic one for a child without its own), wrapped so that the instance outlives it,
        its visibility drives the preview thread, and pointer gestures in it are reported. Null
        when there is no child, it already has an editor, or `mountId` (0: none) is not the open
        mount.
    */
    std::unique_ptr<juce::AudioProcessorEditor> createCurrentEditor (std::uint64_t mountId);
    void notifyHostedEditorPointerGestureStarted (juce::AudioPluginInstance*);
    void notifyHostedEditorPointerGestureCompleted (std::uint64_t externalCountAtStart, juce::AudioPluginInstance*);
    /** Pointer gestures whose end started the 20 ms opaque-change check. */
    std::uint64_t getPointerGestureSerial() const noexcept { return pointerGestureSerial.load(); }

    /** Editor mount protocol (HostedPluginRuntimeMount.cpp). */
    struct EditorMountParameter
    {
        int index = 0;
        juce::String id;
        float value = 0.0f;
    };

    struct EditorMountBaseline
    {
        std::uint64_t loadGeneration = 0;
        juce::AudioPluginInstance* authoringInstance = nullptr;
        int program = -1;
        juce::MemoryBlock state;
        std::vector<EditorMountParameter> parameters;
    };

    struct EditorMountSnapshot
    {
        std::uint64_t mountId = 0;
        std::shared_ptr<const EditorMountBaseline> baseline;
        std::uint64_t acceptedChangeCount = 0;
        int reapplyCount = 0;
    };

    struct EditorMountPoll
    {
        bool open = false;
        bool settled = false;
        std::uint64_t changeCount = 0;
        std::uint64_t authoringRevision = 0;

        bool operator== (const EditorMountPoll&) const noexcept = default;
    };

    static constexpr int maximumMountReapplications = 8;
    static constexpr int mountCancellationSettleMilliseconds = 20;
    static constexpr int mountCancellationRetryMilliseconds = 10;

    /** `longWait`: wait 250 ms instead of 20 ms for listener callbacks in flight. 0: refused. */
    std::uint64_t beginCurrentEditorMount (bool longWait);
    EditorMountPoll pollCurrentEditorMount (std::uint64_t mountId);
    /** The first call that finds everything settled returns false (first of two steps). */
    bool finishCurrentEditorMount (std::uint64_t mountId, std::uint64_t changeCount, std::uint64_t authoringRevisionSeen);
    bool invalidateCurrentEditorMount (std::uint64_t mountId);
    /** True once no such mount remains open; call again until it is. */
    bool cancelCurrentEditorMount (std::uint64_t mountId);
    bool completePendingEditorCancellation();

    /** Parameter learn (HostedPluginRuntimeLearn.cpp). */
    enum class ParameterLearnSourceKind : std::uint8_t { none = 0, gesture = 1, valueChange = 2 };
    enum class ParameterLearnStatus : std::uint8_t { none = 0, listening = 1, candidate = 2, ambiguous = 3, ended = 4 };

    struct ParameterLearnPoll
    {
        std::uint8_t status = 0;
        std::uint8_t sourceKind = 0;
        std::uint64_t session = 0;
        std::uint64_t catalogueGeneration = 0;
        std::uint32_t sequence = 0;
        juce::String parameterId;
        juce::String parameterName;
        int parameterIndex = -1;
    };

    static constexpr std::uint32_t learnQuietMilliseconds = 75;
    static constexpr std::uint32_t learnSuppressionMilliseconds = 250;

    /** 0 when refused: unsettled, capture dirty, a mount open, another begin running, no catalogue. */
    std::uint64_t beginParameterLearn();
    ParameterLearnPoll pollParameterLearn (std::uint64_t session);
    ParameterLearnPoll confirmParameterLearn (std::uint64_t session);
    bool cancelParameterLearn (std::uint64_t session);
    // ---- Hosted editors, editor mount and parameter learn: end ----

    //==============================================================================
    // Opaque state and snapshots (HostedPluginRuntimeState.cpp)
    std::optional<PluginSnapshot> getCurrentSnapshot() const;
    juce::MemoryBlock getCurrentState() const;
    std::optional<PluginSnapshot> syncRenderOpaqueStateFromAuthoring();
    bool applyCapturedAuthoringSnapshotToRender (const PluginSnapshot&);
    bool applyCurrentState (const juce::MemoryBlock&);
    bool applyCurrentSnapshot (const PluginSnapshot&);
    bool applyAuthoringState (const juce::MemoryBlock&);
    bool setCurrentProgram (int program);
    /** "Is this a VST3 child": through the instance's own extensions, not its description. */
    static bool isVst3Child (juce::AudioPluginInstance&);

    //==============================================================================
    // Lifetime
    void release();
    void clear();
    void cancelPendingLoads();
    void prepareForOwnerTeardown();
    void closeAbandonedStateChangeGestures (unsigned count);

    bool hasPlugin() const;
    juce::String getCurrentPluginName() const;
    std::optional<juce::PluginDescription> getCurrentDescription() const;
    std::uint64_t getCurrentChildSerial() const;
    std::uint64_t getLoadGeneration() const noexcept { return loadGeneration.load(); }
    bool isPrepared() const;

    static bool callsWaitForMessageThread (const std::optional<juce::PluginDescription>&);
    bool childCallsWaitForMessageThread() const;
    /** True when the description names a VST3 plug-in: the one place that decides it. */
    static bool isVst3Description (const juce::PluginDescription&);

    /** Holds runtimeLock, taking the message manager lock first when calls into a VST3 child
        from this thread must wait for the message thread. Never waits for the message manager
        lock while holding runtimeLock.
    */
    class ScopedChildCallLock
    {
    public:
        explicit ScopedChildCallLock (const HostedPluginRuntime&);
        ~ScopedChildCallLock();
        bool holdsMessageManagerLock() const noexcept { return messageManagerLock != nullptr; }

    private:
        const HostedPluginRuntime& runtime;
        std::unique_ptr<juce::MessageManagerLock> messageManagerLock;

        JUCE_DECLARE_NON_COPYABLE (ScopedChildCallLock)
    };

    //==============================================================================
    // Render path and admission
    void prepare (double sampleRateHz, int blockSamples, int outputChannelCount);
    void reset();
    void setNonRealtime (bool);
    bool isRenderReady() const noexcept;
    /** Whether the expected render token names a child: a block that then does not render
        missed a render that was due. Lock-free, for the audio thread.
    */
    bool isRenderExpected() const noexcept { return expectedRenderToken.childSerial.load (std::memory_order_acquire) != 0; }

    /** For the render wrapper, audio thread: whether the play head its graph handed it is this
        runtime's bridge (then only the bridge's fields say whether a call is in progress).
    */
    bool isOwnRenderBridge (const juce::AudioPlayHead* playHead) const noexcept { return playHead == &renderBridge; }

    /** The authoring instance's block size: 10 ms rounded up to a power of two in 64..2048. */
    static int previewBlockSamplesFor (double sampleRateHz) noexcept;

    // Audio thread
    bool processWithChildRenderer (juce::AudioBuffer<float>&, juce::MidiBuffer&, void* userData,
                                   ChildRenderCallback) noexcept;
    bool process (juce::AudioBuffer<float>&, juce::MidiBuffer&, juce::AudioPlayHead*) noexcept;
    void publishPreviewPosition (const juce::Optional<juce::AudioPlayHead::PositionInfo>&) noexcept;

    /** Preview thread: the latest published host position; false when the writer kept it busy. */
    bool readPreviewPosition (juce::Optional<juce::AudioPlayHead::PositionInfo>& out,
                              std::uint64_t& sequence) const noexcept;

    //==============================================================================
    // Finalisation and latency
    RenderPreparationToken getCurrentRenderPreparationToken() const;
    void schedulePreparedRenderFinalisation (RenderPreparationToken, bool notifyOwner);
    void finalisePreparedRenderOnMessageThread (RenderPreparationToken, bool notifyOwner);
    void markRenderReady (RenderPreparationToken);
    bool servicePendingRenderLatencyChange();
    int getLatencySamples() const;
    double getTailLengthSeconds() const;
    void attachRenderLatencyObserver (juce::AudioProcessor&, std::uint64_t childSerial);
    void invalidateRenderLatencyObserver (juce::AudioProcessor&);

    //==============================================================================
    // Authoring processing (read by the preview runner)
    void requestAuthoringProcess() noexcept;
    void flushAuthoringProcessorChanges();

    std::atomic<bool> authoringProcessRequested { false };
    std::atomic<std::uint64_t> authoringRevision { 0 };
    std::atomic<std::uint64_t> processedAuthoringRevision { 0 };
    std::atomic<std::uint64_t> previewBlocksStarted { 0 };
    std::atomic<std::uint64_t> previewBlocksCompleted { 0 };

    /** Marks calls the runtime itself makes into a child, so listeners can tell them apart. */
    class ScopedInternalApplication
    {
    public:
        explicit ScopedInternalApplication (const HostedPluginRuntime*) noexcept;

    private:
        ScopedCallingThreadMark mark;
    };

    /** The visible-editor count and wake event of the installed pair's preview thread, or null:
        what keeps that thread processing while an editor of the child is shown.
    */
    std::shared_ptr<AuthoringPreviewActivity> getAuthoringPreviewActivity() const;

    /** Whether the calling thread is inside one of this runtime's own calls into its child /
        inside one of its preview blocks (always also an own call).
    */
    bool isInternallyApplyingOnThisThread() const noexcept { return internalApplicationMarks.isMarked(); }
    bool isPreviewProcessingOnThisThread() const noexcept { return previewProcessingMarks.isMarked(); }

    /** Posts one delivery of onAuthoringChange; at most one is pending at a time. */
    void scheduleAuthoringControlService();

    //==============================================================================
    // Loading. A load creates the render instance asynchronously (delivered on any thread),
    // then runs five message-thread turns: create the authoring instance, configure the render
    // instance, configure the authoring instance, copy the canonical state across, install.
    // Every turn checks the load generation; a newer load, clear() or cancelPendingLoads()
    // ends an older load with "The load was superseded.". The completion runs at most once,
    // and not at all when the runtime is destroyed or tearing down first.

    /** Any thread. Refusals call the completion before this returns. */
    void loadAsync (const juce::PluginDescription&, const juce::MemoryBlock& savedState,
                    std::function<void (LoadResult)> completion, bool projectRestore);
    /** Creates, configures and installs on the calling thread, then confirms the render. */
    LoadResult loadSynchronously (const juce::PluginDescription&, const juce::MemoryBlock& savedState);

    /** The plug-ins in the file or bundle at `path`, through the process-wide lookup cache. */
    std::vector<juce::PluginDescription> findDescriptionsForFile (const juce::String& path);
    /** Any thread. Does what findDescriptionsForFile does on the runtime's description thread,
        so that a bundle that takes seconds to describe never blocks the message thread, then
        calls `onResult` with the descriptions on the message thread as a lifetime-fenced stage
        (dropped unrun once the runtime tears down).
    */
    void findDescriptionsForFileAsync (const juce::String& path,
                                       std::function<void (HostedPluginRuntime&, std::vector<juce::PluginDescription>)> onResult);

    /** Posts `stage` to the message thread; it runs only while the runtime lives and is not
        tearing down, with the lifetime mutex held.
    */
    void postLifetimeFencedStage (std::function<void (HostedPluginRuntime&)> stage);

    /** True for a VST3 child's parameter that selects programs or presets: it is kept away from
        realtime writes and from the parameter copy into the render instance. Message thread.
    */
    static bool isUnsafeProgramSelectionParameter (juce::AudioPluginInstance&, const juce::AudioProcessorParameter*,
                                                   const juce::String& id);

    /** Configures one instance for this runtime: empty on success, else the reason. */
    juce::String configureChildInstance (juce::AudioPluginInstance&, const juce::MemoryBlock& savedState);

    /** After the owner has applied a successful project-restore load: expects the authoring
        instance's current program and state for the post-restore window. Message thread.
    */
    void finalizeProjectStateRestore();
    /** Opens the post-restore window for `authoring` with `program` and `state`, re-arming every
        observed parameter's baseline; nothing unless it is the current, observed authoring instance.
    */
    void armPostEditorMountExpectation (const std::shared_ptr<juce::AudioPluginInstance>& authoring, int program,
                                        const juce::MemoryBlock& state);

    /** The post-restore expectation as it stands (tests and diagnostics). */
    struct PostRestoreExpectation
    {
        int program = -1;   // -1: no window is open; -2: open, and the child reported no valid program
        bool settled = false;
        bool restoreFlag = false;
        juce::MemoryBlock state;
        const juce::AudioPluginInstance* instance = nullptr;
    };

    PostRestoreExpectation getPostRestoreExpectation() const;

    /** Installs a configured pair: the load pipeline's final stage. */
    LoadResult installConfiguredInstances (std::unique_ptr<juce::AudioPluginInstance> render,
                                           std::unique_ptr<juce::AudioPluginInstance> authoring,
                                           const juce::PluginDescription&, const juce::MemoryBlock& savedState,
                                           const juce::MemoryBlock& canonicalState, bool projectRestore);
    /** Configures both instances, copies the canonical state, then installs. */
    LoadResult installInstances (std::unique_ptr<juce::AudioPluginInstance> render,
                                 std::unique_ptr<juce::AudioPluginInstance> authoring,
                                 const juce::PluginDescription&, const juce::MemoryBlock& savedState,
                                 bool projectRestore);

    /** Installs ready-made instances without configuring them (tests of the later Parts). */
    LoadResult installChildPairForTesting (std::unique_ptr<juce::AudioPluginInstance> render,
                                           std::unique_ptr<juce::AudioPluginInstance> authoring,
                                           const juce::PluginDescription&,
                                           const juce::MemoryBlock& savedState = {});

    /** Test seam: adds a format to the runtime's format manager, which takes ownership. */
    void addPluginFormatForTesting (std::unique_ptr<juce::AudioPluginFormat>);

    /** Test seam: while set, an install off the message thread behaves as if the message
        manager lock could not be gained. JUCE's lock, taken without a thread to watch, waits
        until it is gained, so nothing else reaches that failure.
    */
    void refuseMessageThreadSynchronisationForTesting (bool refuse);

    /** Retired pairs waiting for the reaper (message thread, for tests and diagnostics). */
    size_t getRetiredPairCount() const;
    int getOldestRetiredPairPhase() const;

private:
    struct StashedChildPair
    {
        juce::AudioProcessorGraph::Node::Ptr renderNode;
        std::shared_ptr<juce::AudioPluginInstance> authoringInstance;
        std::shared_ptr<AuthoringPreviewRunner> previewRunner;
        bool authoringPrepared = false;
    };

    struct AtomicToken
    {
        std::atomic<std::uint64_t> childSerial { 0 };
        std::atomic<std::uint64_t> prepareSerial { 0 };

        RenderPreparationToken load() const noexcept { return { childSerial.load (std::memory_order_acquire), prepareSerial.load (std::memory_order_acquire) }; }
        void store (RenderPreparationToken t) noexcept { childSerial.store (t.childSerial); prepareSerial.store (t.prepareSerial); }
    };

    class PreviewAccess;

    /** One asynchronous load, shared by the creation callback and the posted stages. */
    struct AsyncLoadChain
    {
        juce::PluginDescription description;
        juce::MemoryBlock savedState;
        bool projectRestore = false;
        std::function<void (LoadResult)> completion;
        std::unique_ptr<juce::AudioPluginInstance> renderInstance;
        std::unique_ptr<juce::AudioPluginInstance> authoringInstance;
        juce::MemoryBlock canonicalState;
    };

    using LoadChainPtr = std::shared_ptr<AsyncLoadChain>;

    static void deliverRenderInstance (const std::shared_ptr<LifetimeToken>&, std::uint64_t generation,
                                       const LoadChainPtr&, std::unique_ptr<juce::AudioPluginInstance>,
                                       const juce::String& error);
    void postFencedLoadStage (std::uint64_t generation, std::function<void (HostedPluginRuntime&)> stage);
    /** The sample rate and block size new child instances are created and configured with. */
    std::pair<double, int> getInstanceConfiguration() const;
    void runCreateAuthoringLoadStage (const LoadChainPtr&, std::uint64_t generation);
    void runConfigureRenderLoadStage (const LoadChainPtr&, std::uint64_t generation);
    void runConfigureAuthoringLoadStage (const LoadChainPtr&, std::uint64_t generation);
    using LoadStage = void (HostedPluginRuntime::*) (const LoadChainPtr&, std::uint64_t generation);
    /** Configures one instance of the chain, then posts `nextStage`. */
    void runConfigureLoadStage (const LoadChainPtr&, std::uint64_t generation,
                                const std::unique_ptr<juce::AudioPluginInstance>& instance,
                                const char* missingInstanceMessage, LoadStage nextStage);
    void runCloneCanonicalStateLoadStage (const LoadChainPtr&, std::uint64_t generation);
    void runInstallLoadStage (const LoadChainPtr&, std::uint64_t generation);
    bool abandonSupersededLoadStage (const LoadChainPtr&, std::uint64_t generation);
    void failLoadStage (const LoadChainPtr&, const juce::String& message);
    void stageChainInstancesForTeardown (AsyncLoadChain&);
    /** True when the caller may install: it holds the message thread, or `lock` now does. */
    bool lockMessageThreadForInstall (std::optional<juce::MessageManagerLock>& lock) const;
    std::shared_ptr<AuthoringPreviewRunner> makePreviewRunner (std::shared_ptr<juce::AudioPluginInstance> authoring);
    void copyCanonicalState (juce::AudioPluginInstance& authoring, juce::AudioPluginInstance& render,
                             juce::MemoryBlock& canonicalState);

    void initialiseGraph();
    void closeRenderAdmissionLocked() noexcept;
    bool isTokenCurrentLocked (RenderPreparationToken) const;
    bool commitDeferredRenderPublicationLocked (RenderPreparationToken);
    void commitDeferralWithoutAdmissionLocked (RenderPreparationToken);
    void publishRenderTokenLocked (RenderPreparationToken);
    void releaseCurrentRenderLatencyPinLocked();
    bool synchronisePreparedRenderStateFromAuthoring (PluginSnapshot* out);
    void connectRenderNodeLocked (juce::AudioProcessorGraph::NodeID);
    void prepareAuthoringInstanceLocked (juce::AudioPluginInstance&);
    void resizeFlushBufferFor (const juce::AudioPluginInstance*);
    bool isObservedAuthoringLocked (const std::shared_ptr<juce::AudioPluginInstance>&) const;
    void armRestoreBaselinesLocked();
    void disarmRestoreBaselinesLocked();
    bool applyCurrentStateInternal (const juce::MemoryBlock&, const juce::PluginDescription* description);
    void refreshPostRestoreExpectedState (const std::shared_ptr<juce::AudioPluginInstance>&);
    bool schedulePostRestoreStateVerification (bool noGestureOpen, int editTarget);
    void verifyPostRestoreState (std::uint64_t generation, std::uint64_t token);
    /** Counts one listener callback in flight; returns the gate word it entered with. */
    std::uint64_t enterCallbackGate() noexcept;
    void waitForCallbacksInFlight() const noexcept;
    /** The post-restore filter of a report the runtime did not cause: true swallows it. */
    bool postRestoreFilterSwallows (ParameterCaptureSlot&, float value, bool clearRestoreFlagOnGesture) noexcept;
    void writeRenderValueDirectly (int index, float value) noexcept;
    std::uint32_t nowMilliseconds() const noexcept;
    // ---- Hosted editors, editor mount and parameter learn (private): begin ----
    /** Waits, yielding, until no listener callback is in flight; false after `limitMs` of real time. */
    bool waitForCallbacksInFlightFor (double limitMs) const noexcept;
    void checkPointerGestureOpaqueChange (std::uint64_t serial, std::uint64_t opaqueCount, std::uint64_t generation,
                                          juce::AudioPluginInstance* instance);
    void abortEditorMount (std::uint64_t mountId);
    bool isMountSnapshotValidLocked (std::uint64_t mountId, const std::shared_ptr<const EditorMountBaseline>& expected) const;
    void clearEditorMountCaptureMailboxesLocked (bool includingBaseline);
    /** Detach forces the mount closed with the catalogue it watched: caller holds parameterLock. */
    void forceCloseEditorMountLocked();
    void schedulePendingEditorCancellationCompletion (std::uint64_t mountId, std::uint64_t cancellationId, int delayMs, bool replace);
    void servicePendingEditorCancellation (std::uint64_t mountId, std::uint64_t cancellationId);
    // Parameter learn hooks of the listener callbacks (any thread, lock-free).
    void observeParameterLearnGesture (int index, std::uint64_t gate) noexcept;
    void observeParameterLearnValue (int index, std::uint64_t gate) noexcept;
    void observeParameterLearnBulkChange (std::uint64_t gate) noexcept;
    bool learnObservationCounts (std::uint64_t gate, bool checkGeneration, std::uint64_t& session) const noexcept;
    bool isLearnSuppressed() noexcept;
    void publishParameterLearnCandidate (int index, ParameterLearnSourceKind, std::uint32_t sequence, std::uint64_t session);
    void resetParameterLearnMailboxes() noexcept;
    /** Ends the open session and records it as ended by the runtime. */
    void endParameterLearnSession() noexcept;
    /** Attach: forgets the session without recording it. */
    void clearParameterLearnForAttach() noexcept;
    bool refreshLearnCatalogueLocked();
    /** Fills status, kind, sequence and the descriptor's data when the candidate still matches the catalogue. */
    bool describeLearnCandidateLocked (ParameterLearnPoll&, int index, ParameterLearnSourceKind, std::uint32_t sequence) const;
    std::uint32_t learnNowMilliseconds() const noexcept;
    // ---- Hosted editors, editor mount and parameter learn (private): end ----
    int expectRestoredAuthoringStateLocked (juce::AudioPluginInstance& authoring);
    void armPostRestoreProgramExpectation (int program);
    void closePostRestoreWindowIfCurrent (std::uint64_t generation);
    void applyPreparedAuthoringRestoreState (const std::shared_ptr<juce::AudioPluginInstance>&, const juce::MemoryBlock&);
    static LockableHostedInstrument* getWrapper (const juce::AudioProcessorGraph::Node::Ptr&) noexcept;
    /** Copies the values of parameters both instances name by one unique stable ID. */
    static void copyMatchingParameterValues (const juce::AudioPluginInstance& source, juce::AudioPluginInstance& destination);

    // Retirement
    /** The installed pair, taken out of the runtime: caller holds runtimeLock. */
    struct InstalledPair
    {
        juce::AudioProcessorGraph::Node::Ptr node;
        std::shared_ptr<juce::AudioPluginInstance> authoring;
        std::shared_ptr<AuthoringPreviewRunner> runner;
        bool wasPrepared = false;
    };
    InstalledPair takeInstalledPairLocked();
    unsigned stashCurrentChildPairForRetirementLocked();
    void retireStashedChildPairLocked();
    unsigned removeCurrentNode();
    void clearPublishedRenderStateLocked();
    void enqueueRetiredChildPairLocked (RetiredChildPair);
    void scheduleChildReaperTurnLocked();
    void runChildReaperTurn();
    void drainChildReaperQueueLocked();
    void takeNodeOutOfGraphLocked (const juce::AudioProcessorGraph::Node::Ptr&);

    static void renderWholeHostedChild (void* context, juce::AudioPluginInstance&, juce::AudioBuffer<float>&,
                                        juce::MidiBuffer&, int startSample);

    // Hosting
    RenderLatencyObserver renderLatencyObserver;
    // Before previewAccess: the preview thread marks itself through it until it stops.
    mutable CallingThreadMarks internalApplicationMarks, previewProcessingMarks;
    std::unique_ptr<PreviewAccess> previewAccess;
    std::atomic<bool> authoringControlServiceScheduled { false };
    juce::AudioPluginFormatManager formatManager;
    // Uses formatManager; stopped first thing in the destructor.
    SerialWorkerThread descriptionWorker { "Quenova plug-in description" };
    // The graph's play head: declared first, so it outlives the graph.
    ChildRenderBridge renderBridge;
    juce::AudioProcessorGraph renderGraph;
    juce::AudioProcessorGraph::Node::Ptr midiInputNode, audioOutputNode;
    juce::MidiBuffer graphMidi, wholeChildMidi, flushMidi;
    juce::AudioBuffer<float> flushBuffer { 1, 1 };

    // Locks
    mutable juce::CriticalSection runtimeLock, nodeLock;

    // Installed pair (nodeLock) and its bookkeeping (runtimeLock)
    juce::AudioProcessorGraph::Node::Ptr renderNode;
    std::uint64_t currentChildSerial = 0;
    std::shared_ptr<juce::AudioPluginInstance> authoringInstance;
    std::shared_ptr<AuthoringPreviewRunner> previewRunner;
    std::optional<juce::PluginDescription> currentDescription;
    std::uint64_t childSerialCounter = 0;
    bool authoringPrepared = false;

    // Retirement (runtimeLock)
    StashedChildPair stashedChildPair;
    std::vector<RetiredChildPair> childReaperQueue;
    bool childReaperTurnScheduled = false;

    // Admission (atomic words) and finalisation (runtimeLock)
    AtomicToken expectedRenderToken, admittedRenderToken;
    std::atomic<std::uint64_t> renderPublicationCounter { 1 };
    std::uint64_t prepareSerialCounter = 0;
    RenderPreparationToken deferredRenderToken, finalisedRenderToken, confirmedRenderToken;
    juce::MemoryBlock lastAppliedRenderState;
    std::uint64_t lastAppliedRenderStateChildSerial = 0;
    juce::MemoryBlock preparedAuthoringRestoreState;
    std::uint64_t preparedAuthoringRestoreStateChildSerial = 0;

    // Parameter observation and the post-restore expectation. Lock order: parameterLock, then
    // expectationLock; expectedState and expectedInstance are guarded by expectationLock. The
    // catalogue (vectors and slot array) is replaced only together, under parameterLock; the
    // listener callbacks reach it through the raw atomics, which stay valid while they are in
    // flight because detach waits for them before releasing anything.
    mutable juce::CriticalSection parameterLock, expectationLock;
    std::shared_ptr<juce::AudioPluginInstance> observedAuthoring;
    std::atomic<juce::AudioPluginInstance*> observedAuthoringRaw { nullptr };
    juce::AudioProcessorGraph::Node::Ptr observedRenderNode;
    std::atomic<juce::AudioPluginInstance*> observedRenderChildRaw { nullptr };
    std::vector<juce::AudioProcessorParameter*> observedParameters;
    std::vector<ParameterDescriptor> parameterDescriptors;
    std::vector<RealtimeParameterReference> realtimeReferences;
    std::atomic<const RealtimeParameterReference*> realtimeReferencesRaw { nullptr };
    std::shared_ptr<ParameterCaptureSlot[]> captureSlots, sharedCaptureSlots;
    std::atomic<ParameterCaptureSlot*> captureSlotsRaw { nullptr };
    std::atomic<std::size_t> captureSlotCount { 0 };
    std::atomic<bool> observerDetached { true }, hasUnobservedParameters { false };
    std::atomic<std::uint64_t> catalogueGeneration { 0 }, parameterInfoRevision { 0 };
    std::atomic<bool> catalogueRefreshNeeded { true };

    // Capture words
    std::atomic<std::uint64_t> editTargetState { 0xffffffffu };   // target -1, no gesture
    std::atomic<std::uint64_t> callbackGateWord { 0 };
    std::atomic<bool> captureDirty { false };
    std::atomic<std::uint64_t> mailboxRevision { 0 }, drainedMailboxRevision { 0 };
    std::atomic<bool> mountFlushInProgress { false };
    std::atomic<int> mountBaselineProgram { -1 };
    std::atomic<std::uint64_t> externalNotificationCount { 0 }, opaqueChangeCount { 0 };
    std::atomic<std::uint64_t> learnGate { 0 };

    // ---- Hosted editors, editor mount and parameter learn (members): begin ----
    std::atomic<std::uint64_t> pointerGestureSerial { 0 };
    // Mount: atomics changed by compare-exchange; the snapshot under parameterLock; the deadline
    // on the message thread only.
    std::atomic<std::uint64_t> currentMountId { 0 }, mountIdCounter { 0 };
    std::atomic<bool> mountClosing { false }, mountCancelling { false };
    std::atomic<std::uint64_t> cancellationIdCounter { 0 }, pendingCancellationId { 0 }, scheduledCancellationId { 0 };
    std::optional<std::uint32_t> cancellationSettleDeadline;
    std::optional<EditorMountSnapshot> mountSnapshot;
    // Learn: lock-free words (see HostedPluginRuntimeLearn.cpp)
    std::atomic<std::uint64_t> learnSession { 0 }, learnSessionCounter { 0 }, endedLearnSession { 0 },
                               learnSessionGeneration { 0 }, armedLearnGate { 0 };
    std::atomic<std::uint32_t> learnEventCounter { 0 }, learnCandidateTime { 0 };
    std::atomic<std::uint64_t> learnCandidate { 0 }, learnPendingValue { 0 }, learnBulkCount { 0 };
    std::atomic<std::uint32_t> learnPendingValueTime { 0 }, learnSuppressUntil { 0 };
    // ---- Hosted editors, editor mount and parameter learn (members): end ----

    // Post-restore expectation
    std::atomic<int> expectedProgram { -1 };
    std::atomic<bool> expectationSettled { false }, restoreFlag { false };
    std::atomic<std::uint64_t> expectationGeneration { 0 }, pendingVerification { 0 }, verificationCounter { 0 };
    juce::MemoryBlock expectedState;
    const juce::AudioPluginInstance* expectedInstance = nullptr;

    // Owner callback deferral (ownerCallbackMutex is a leaf)
    std::mutex ownerCallbackMutex;
    int ownerCallbackDeferralDepth = 0;
    std::vector<std::function<void()>> deferredOwnerCallbacks;

    /** Owner callbacks on their way to the message thread. Shared with the posted drain, which
        needs no runtime: each call holds the callback it was raised with. Its mutex is a leaf. */
    struct OwnerCallbackMailbox
    {
        std::mutex mutex;
        std::deque<std::function<void()>> calls;
        bool drainPosted = false;
        bool closed = false;
    };

    std::shared_ptr<OwnerCallbackMailbox> ownerCallbackMailbox = std::make_shared<OwnerCallbackMailbox>();
    /** Written and read by the message thread only: how deep it is inside the child's
        notifications to this runtime's listeners. */
    std::atomic<int> messageThreadNotificationDepth { 0 };

    /** Counts the message thread's stay inside one of the child's notifications. */
    class ScopedChildNotification
    {
    public:
        explicit ScopedChildNotification (HostedPluginRuntime&) noexcept;
        ~ScopedChildNotification();

    private:
        std::atomic<int>* depth = nullptr;
        JUCE_DECLARE_NON_COPYABLE (ScopedChildNotification)
    };

    bool ownerCallbacksRunWhereRaised() const noexcept;
    void deliverOwnerCallback (std::function<void()>);
    void postOwnerCallbackToMessageThread (std::function<void()>);
    void closeOwnerCallbackMailbox();
    static void postOwnerCallbackDrain (const std::shared_ptr<OwnerCallbackMailbox>&);
    static void runQueuedOwnerCallbacks (const std::shared_ptr<OwnerCallbackMailbox>&);

    RuntimeScheduler* scheduler = &RuntimeScheduler::getDefault();

    // Preview position: single writer (audio thread), single reader (preview thread)
    std::atomic<std::uint64_t> previewPositionSequence { 0 };
    static constexpr size_t publishedPositionWordCount =
        (sizeof (juce::Optional<juce::AudioPlayHead::PositionInfo>) + sizeof (std::uint64_t) - 1) / sizeof (std::uint64_t);
    std::array<std::atomic<std::uint64_t>, publishedPositionWordCount> publishedPositionWords {};

    // Configuration and life
    double sampleRate = 44100.0;
    int blockSize = 512;
    int outputChannels = 2;
    bool prepared = false;
    std::atomic<bool> nonRealtime { false };
    std::atomic<std::uint64_t> loadGeneration { 0 };
    std::atomic<bool> shuttingDown { false };
    std::atomic<bool> messageThreadSynchronisationRefusedForTesting { false };

    std::shared_ptr<LifetimeToken> lifetimeToken;

public:
    // Owner callbacks, installed once by the owner right after construction.
    std::function<void()> onAuthoringChange;
    std::function<void (bool, int, bool)> onPersistentStateChanged;
    std::function<void (bool, bool)> onStateChangeGesture;
    std::function<void()> onEditorMountCancellationComplete;
    std::function<void (RenderPreparationToken, PluginSnapshot)> onRenderPrepared;
};
} // namespace quenova
