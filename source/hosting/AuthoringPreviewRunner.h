#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace quenova
{
/** How many editors of one authoring instance are visible, and the event that wakes its preview
    thread. Shared by the runner and the retained editor wrappers: a wrapper adds 1 when one of
    its editors becomes shown inside a visible top-level window, subtracts 1 when it stops being
    shown, and signals `wake` after each change.
*/
struct AuthoringPreviewActivity
{
    std::atomic<int> visibleEditorCount { 0 };
    juce::WaitableEvent wake { false };
};

/** Runs an authoring instance (never part of the audio graph) on silent blocks at real-time pace
    while at least one of its editors is visible, so that instruments that animate their editors
    or apply edits only while processing keep doing so. The play head it gives the instance
    follows the host position the audio thread publishes and advances by itself while nothing new
    is published. With no visible editor the thread sleeps, waking every 250 ms or when signalled.

    Threads: the constructor, prepare(), stop() and the destructor run on the owner's threads
    (the message thread, or the host's thread under the runtime lock); stop() waits for the
    preview thread to end without a time limit, so it must never run on the preview thread. The
    preview thread takes only the authoring instance's callback lock and reaches the runtime only
    through RuntimeAccess. markRetired(), requestImmediateProcess() and the queries are safe from
    any thread. The runner keeps the authoring instance and the activity record alive; the
    destructor stops the thread first.
*/
class AuthoringPreviewRunner final : public juce::Thread
{
public:
    /** What the preview thread needs of the runtime that owns the pair. The runtime implements
        it (for instance with a small member object) and outlives every runner it creates.
        All functions are called on the preview thread; the ones marked "under the callback
        lock" while the authoring instance's callback lock is held, so they must take no lock
        of the runtime (the callback lock comes after the runtime's locks).
    */
    class RuntimeAccess
    {
    public:
        virtual ~RuntimeAccess() = default;

        /** Under the callback lock: `authoringRevision`. Also read after a block. */
        virtual std::uint64_t getAuthoringRevision() const noexcept = 0;
        /** Under the callback lock: atomically exchanges `authoringProcessRequested` with false
            and returns the old value. */
        virtual bool takeAuthoringProcessRequest() noexcept = 0;
        /** After a block: whether `authoringProcessRequested` is set. */
        virtual bool isAuthoringProcessRequested() const noexcept = 0;
        /** After a block: sets `authoringProcessRequested` (the revision is left alone). */
        virtual void setAuthoringProcessRequested() noexcept = 0;
        /** Under the callback lock: returns `previewBlocksStarted`, then increments it. */
        virtual std::uint64_t beginPreviewBlock() noexcept = 0;
        /** Under the callback lock, after processBlock: `previewBlocksCompleted` := startedSerial
            + 1, then `processedAuthoringRevision` := revision. */
        virtual void completePreviewBlock (std::uint64_t startedSerial, std::uint64_t revision) noexcept = 0;
        /** Under the callback lock: marks the calling thread as inside one of the runtime's own
            calls and inside its preview block, so the child's callbacks read as the preview's. */
        virtual void enterPreviewProcessing() noexcept = 0;
        /** Under the callback lock: takes back the marks of enterPreviewProcessing(). */
        virtual void leavePreviewProcessing() noexcept = 0;
        /** Under the callback lock: the lock-free read of the published host position
            (`readPreviewPosition`); false leaves both outputs untouched. */
        virtual bool readPreviewPosition (juce::Optional<juce::AudioPlayHead::PositionInfo>& position,
                                          std::uint64_t& sequence) const noexcept = 0;
        /** After a block, outside the callback lock: posts at most one `emitAuthoringChange`. */
        virtual void scheduleAuthoringControlService() = 0;
    };

    /** The play head the authoring instance sees during a preview block. Only the preview
        thread (and the instance, inside processBlock on that thread) touches it.
    */
    class PreviewPlayHead final : public juce::AudioPlayHead
    {
    public:
        explicit PreviewPlayHead (RuntimeAccess* owningRuntime) noexcept : runtime (owningRuntime) {}
        ~PreviewPlayHead() override {}

        juce::Optional<PositionInfo> getPosition() const override { return position; }

        void setPosition (const juce::Optional<PositionInfo>& newPosition) noexcept { position = newPosition; }
        /** Moves the stored position on by one block of `numSamples` at `rateHz`: host
            time always, samples, seconds and quarter notes (wrapped inside an active loop, with
            the last bar start and bar count following) only while it says playing. Fields are
            changed only when present; presence never changes. */
        void advancePosition (double rateHz, int numSamples) noexcept;

    private:
        [[maybe_unused]] RuntimeAccess* runtime = nullptr;   // the owner; the position is pushed in
        juce::Optional<PositionInfo> position;
    };

    static constexpr auto previewThreadName = "Quenova hosted editor DSP";
    static constexpr int idleWaitMilliseconds = 250;
    static constexpr int reservedMidiBytes = 4096;

    /** Creates the activity record (count 0); the thread is not started. */
    AuthoringPreviewRunner (RuntimeAccess&, std::shared_ptr<juce::AudioPluginInstance> authoringInstance);
    /** Stops the thread, then releases the buffers, the activity and the authoring instance. */
    ~AuthoringPreviewRunner() override;

    /** Stops the thread, sizes the silent buffer (channels x block, each at least 1) and the MIDI
        storage, then starts the thread at high priority and wakes it. */
    void prepare (double sampleRateHz, int channels, int blockSamples);
    /** Clears the active flag, asks the thread to exit, wakes it and waits for it to end. */
    void stop();
    /** Wakes a waiting thread, so that a due block is processed at once. */
    void requestImmediateProcess() noexcept;
    /** Sets the retired flag (never cleared) and wakes the thread: from now on it processes
        nothing and only idles until stopped. */
    void markRetired() noexcept;

    bool isActive() const noexcept { return active.load(); }
    bool isRetired() const noexcept { return retired.load(); }
    /** At least one editor of the authoring instance is visible. */
    bool hasVisibleEditor() const noexcept { return activity->visibleEditorCount.load() >= 1; }
    std::shared_ptr<AuthoringPreviewActivity> getActivity() const noexcept { return activity; }
    double getPreparedSampleRateHz() const noexcept { return sampleRateHz; }
    int getPreparedBlockSamples() const noexcept { return blockSamples; }
    int getPreparedChannels() const noexcept { return previewBuffer.getNumChannels(); }

private:
    void run() override;
    /** Returns false when the block was skipped (retired, inactive, exiting or suspended). */
    bool processDueBlock (std::uint64_t& revision, bool& requested);
    void takeOverPosition() noexcept;

    RuntimeAccess& runtime;
    PreviewPlayHead previewPlayHead;
    std::uint64_t lastPositionSequence = 0;
    bool hasPositionSequence = false;
    std::shared_ptr<juce::AudioPluginInstance> authoringInstance;
    std::shared_ptr<AuthoringPreviewActivity> activity;
    juce::AudioBuffer<float> previewBuffer;
    juce::MidiBuffer previewMidi;
    std::atomic<bool> active { false };
    std::atomic<bool> retired { false };
    double sampleRateHz = 44100.0;
    int blockSamples = 512;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AuthoringPreviewRunner)
};
} // namespace quenova
