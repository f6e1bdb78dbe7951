#pragma once

#include "model/PlaybackOrder.h"
#include "model/ScheduledEventBuffer.h"
#include "model/StepMask.h"
#include "model/StepSettingsModel.h"
#include "model/StepSpan.h"
#include "model/StepVocabulary.h"
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

namespace quenova
{
/** Turns one sub-block of host time into the note events of one track.

    render() finds every step that starts in the sub-block, decides whether it plays (enabled,
    probability) and writes note-on, note-off and stop events with sample offsets into a fixed
    buffer of 1024 events. Between sub-blocks it remembers the one note still sounding, so a
    gate may end in a later block, a step may tie onto it or slide from it, and a step that
    fell between two sub-blocks is still played once. Instrument tracks get fixed, synced and
    INF gates; sample tracks only get note boundaries (the sample voice decides how long the
    sound lasts, and nextGateEndSampleOffset() tells where a tied gate ends).

    A playing block with no note sounding and no step enabled, inside a step already scheduled
    and ending before the next, only moves the previous block's end. The exact range of block
    starts for which that holds is kept from the full render that found it, so the blocks after
    it compare instead of dividing.

    Musical positions and lengths are in quarter notes; offsets in samples from the start of
    the sub-block. An INF gate ends 10^9 quarter notes ahead, so every offset is computed in
    double and only narrowed once it lies inside the sub-block.

    Threads: one scheduler per track engine, no lock and no atomic. render(),
    retunePendingSampleNote() and nextGateEndSampleOffset() run on the audio thread inside the
    engine's process call; reset() runs there too, or while processing is stopped, or under the
    processor's callback lock. The static functions are pure and callable from any thread.
    Nothing here allocates, and the work per call is bounded whatever the inputs.
*/
class StepScheduler
{
public:
    /** Stands in for a step length that is not positive and finite: one sixteenth note. */
    static constexpr double defaultStepQuarterNotes = 0.25;
    /** No step is shorter than the shortest step speed, "1/64". */
    static constexpr double shortestStepQuarterNotes = stepSpeedTable.back().quarterNotes;
    /** At most this many steps are visited per sub-block. At 9999 BPM, 48 kHz and "1/64" a step
        lasts 18 samples, so no real sub-block comes near it; an absurd rate or tempo cannot
        stall the audio thread. Reaching it drops the rest of the block and sets `overflow`.
    */
    static constexpr long long maxStepsPerBlock = 8192;
    /** nextGateEndSampleOffset() when the gate's end is not within reach. */
    static constexpr int gateEndOutOfReach = 2147483647;

    StepScheduler() noexcept = default;

    //==============================================================================
    // Audio thread

    /** Fills the event buffer for one sub-block.
        stepLength is the step length in quarter notes; velocityOverride 0 takes each step's
        velocity, 1..255 gives every note on min (velocityOverride, 127). `shuffles`, when given,
        is the caller's kept shuffle for the order's source steps.
        Inline, so that the quiet block most blocks of a silent track are costs the caller only
        the comparisons.
    */
    void render (const TransportBlock& block, double stepLength, StepMask enabled,
                 const StepSettingsPlaybackSnapshot& settings, const PlaybackOrder& order,
                 NotePlaybackMode noteMode, unsigned char velocityOverride, bool sampleTrack,
                 PlaybackOrderShuffleCache* shuffles = nullptr) noexcept
    {
        if (enabled.isEmpty())
            renderWithNoStepEnabled (block, stepLength, settings, order, noteMode, velocityOverride, sampleTrack, shuffles);
        else
            renderInFull (block, stepLength, enabled, settings, order, noteMode, velocityOverride, sampleTrack, shuffles);
    }

    /** render() with no step enabled, for a caller that knows it: the mask is not looked at. */
    void renderWithNoStepEnabled (const TransportBlock& block, double stepLength,
                                  const StepSettingsPlaybackSnapshot& settings, const PlaybackOrder& order,
                                  NotePlaybackMode noteMode, unsigned char velocityOverride, bool sampleTrack,
                                  PlaybackOrderShuffleCache* shuffles = nullptr) noexcept
    {
        if (continuesQuietlyWithNoStepEnabled (block, stepLength, noteMode))
            continueQuietly (block);
        else
            renderInFull (block, stepLength, StepMask {}, settings, order, noteMode, velocityOverride, sampleTrack, shuffles);
    }

    // Shorthands: sixteenth-note steps on an instrument track; default settings with the given
    // track note, the default order (forward, 32 steps, seed 0) and retrig where not given.
    void render (const TransportBlock&, StepMask enabled, int note, unsigned char velocityOverride) noexcept;
    void render (const TransportBlock&, StepMask enabled, int note, NotePlaybackMode, unsigned char velocityOverride) noexcept;
    void render (const TransportBlock&, StepMask enabled, int note, const PlaybackOrder&, unsigned char velocityOverride) noexcept;
    void render (const TransportBlock&, StepMask enabled, int note, const PlaybackOrder&, NotePlaybackMode, unsigned char velocityOverride) noexcept;
    void render (const TransportBlock&, StepMask enabled, const StepSettingsPlaybackSnapshot&, unsigned char velocityOverride) noexcept;
    void render (const TransportBlock&, StepMask enabled, const StepSettingsPlaybackSnapshot&, NotePlaybackMode, unsigned char velocityOverride) noexcept;
    void render (const TransportBlock&, StepMask enabled, const StepSettingsPlaybackSnapshot&, const PlaybackOrder&, unsigned char velocityOverride) noexcept;
    void render (const TransportBlock&, StepMask enabled, const StepSettingsPlaybackSnapshot&, const PlaybackOrder&, NotePlaybackMode, unsigned char velocityOverride) noexcept;

    /** The events of the last render: events 0..count - 1 and the overflow flag. */
    const ScheduledEventBuffer& getEventBuffer() const noexcept { return events; }

    /** Moves a sounding sample note to `note` (clamped to 0..127), so that ties compare
        against the note actually heard when modulation moved it.
    */
    void retunePendingSampleNote (int note) noexcept;

    /** Sample tracks: the offset in this sub-block at which the sounding gate ends, following
        tied steps with the same note; gateEndOutOfReach when it lies beyond numSamples +
        guardSamples or no gate is sounding.
    */
    int nextGateEndSampleOffset (const TransportBlock& block, StepMask enabled,
                                 const StepSettingsPlaybackSnapshot& settings, const PlaybackOrder& order,
                                 int guardSamples, PlaybackOrderShuffleCache* shuffles = nullptr) const noexcept;

    /** Back to the reset state without writing any event. */
    void reset() noexcept;

    /** A render of this block would write no event and set no overflow: stopped with nothing
        running, or playing on from the last render with no note sounding and no step enabled.
        Cheap and conservative: false where a render is needed to tell (a new rate, tempo or
        block size since the last render, a position beyond 2^55 quarter notes).
    */
    bool rendersNoEvent (const TransportBlock& block, StepMask enabled) const noexcept
    {
        return (! block.playing || enabled.isEmpty()) && rendersNoEventWithNoStepEnabled (block);
    }
    /** rendersNoEvent() with no step enabled. */
    bool rendersNoEventWithNoStepEnabled (const TransportBlock& block) const noexcept
    {
        if (! block.playing)
            return ! running;

        return running && ! block.restarted && ! notePending && withinStepBudget (block);
    }

    /** Off only in the tests that compare with the path that schedules every step it visits
        and works out every block's steps.
    */
    void setQuietStepSkips (bool enabled) noexcept
    {
        quietStepSkipsEnabled = enabled;
        quietSpan.valid = false;
    }
    /** Off only in the tests that compare with the path that works out every block's steps. */
    void setQuietSpans (bool enabled) noexcept
    {
        quietSpansEnabled = enabled;
        quietSpan.valid = false;
    }

    /** Stopped, in the reset state, and the last render wrote no event: a stopped render
        would change nothing.
    */
    bool isAtRest() const noexcept
    {
        return ! running && ! notePending && ! pendingTieable && ! lastNoteModeValid && ! lastStepLengthValid
            && ! hasPreviousBlock && events.count == 0 && ! events.overflow;
    }

    //==============================================================================
    // Any thread

    /** The source step at `ppq`, or -1 for a position that is not finite, a step length that
        is not positive and finite, or a step count outside the 64-bit range.
    */
    static int getStepIndexAtPpq (double ppq) noexcept;
    static int getStepIndexAtPpq (double ppq, const PlaybackOrder& order) noexcept;
    static int getStepIndexAtPpq (double ppq, double stepLength, const PlaybackOrder& order) noexcept;
    /** The same, through the caller's kept shuffle (see PlaybackOrder::sourceStepForAbsoluteStep). */
    static int getStepIndexAtPpq (double ppq, double stepLength, const PlaybackOrder& order,
                                  PlaybackOrderShuffleCache* shuffles) noexcept;
    /** The absolute step at `ppq` on the grid render() plays on and getStepIndexAtPpq() reads;
        none where getStepIndexAtPpq() gives -1.
    */
    static std::optional<long long> absoluteStepAtPpq (double ppq, double stepLength) noexcept;
    /** The exact positions of an absolute step on that grid (see StepSpan::of). */
    static std::optional<StepSpan> stepSpanOf (long long absoluteStep, double stepLength) noexcept;

    /** The probability draw of one step: a keyed hash of the absolute step, the source step
        and the seed, so a saved seed replays the same decisions.
    */
    static bool passesProbability (int probability, long long absoluteStep, int sourceStep,
                                   unsigned long long seed) noexcept;

private:
    friend struct StepSchedulerTestAccess;
    struct BlockTiming;
    struct KeptTempo
    {
        bool valid = false;
        std::uint64_t rateBits = 0, bpmBits = 0;
        int numSamples = 0;
        double samplesPerQuarter = 0.0;
        double blockQuarterNotes = 0.0;              // N / S
        double lastSampleMiddleQuarterNotes = 0.0;   // (N - 0.5) / S
    };

    /** The block's samples per quarter note and its length and last sample's middle in quarter
        notes, worked out again only when the rate, the tempo or the block size changes.
    */
    const KeptTempo& tempoFor (const TransportBlock&) noexcept;

    /** The kept tempo is this block's, and the block's steps fit 64 bits and number far fewer
        than maxStepsPerBlock: every step is at least "1/64" (1/16 quarter note) long, so
        |position| < 2^55 keeps the step indexes below 2^59, and a block under 256 quarter notes
        visits at most 4098 steps.
    */
    bool withinStepBudget (const TransportBlock& block) const noexcept
    {
        return keptTempo.valid && keptTempo.rateBits == std::bit_cast<std::uint64_t> (block.sampleRate)
            && keptTempo.bpmBits == std::bit_cast<std::uint64_t> (block.bpm) && keptTempo.numSamples == block.numSamples
            && keptTempo.blockQuarterNotes < 256.0 && std::abs (block.ppqPosition) < 0x1p55;
    }

    /** This block plays on quietly inside the kept span: playing, not restarted, no step enabled,
        and the kept note mode, step length and tempo. The span holds only while its render's
        state stands (running, no note sounding, a previous block, the note mode and step length
        set): every render outside it drops the span first.
    */
    bool continuesQuietlyWithNoStepEnabled (const TransportBlock& block, double stepLength,
                                            NotePlaybackMode noteMode) const noexcept
    {
        return quietSpan.valid && block.playing && ! block.restarted
            && block.ppqPosition >= quietSpan.firstStartPpq && block.ppqPosition <= quietSpan.lastStartPpq
            && noteMode == lastNoteMode
            && std::bit_cast<std::uint64_t> (stepLength) == quietSpan.stepLengthBits
            && keptTempo.rateBits == std::bit_cast<std::uint64_t> (block.sampleRate)
            && keptTempo.bpmBits == std::bit_cast<std::uint64_t> (block.bpm) && keptTempo.numSamples == block.numSamples;
    }
    // Step k is scheduled and step k + 1 starts past this block: nothing is taken, nothing
    // sounds, and the next block goes on from this one's end.
    void continueQuietly (const TransportBlock& block) noexcept
    {
        events.clear();
        previousBlockEndPpq = block.ppqPosition + keptTempo.lastSampleMiddleQuarterNotes;
        lastRenderQuiet = true;
    }
    void renderInFull (const TransportBlock& block, double stepLength, StepMask enabled,
                       const StepSettingsPlaybackSnapshot& settings, const PlaybackOrder& order,
                       NotePlaybackMode noteMode, unsigned char velocityOverride, bool sampleTrack,
                       PlaybackOrderShuffleCache* shuffles) noexcept;
    /** After a full playing render with no step enabled: the starts of a quiet block in the step
        the next block most likely starts in, where that step is already scheduled.
    */
    void keepQuietSpan (const BlockTiming& timing, double blockQuarterNotes, double stepLength) noexcept;
    void writeEvent (ScheduledNoteEvent::Kind kind, int sampleOffset, int note, int velocity, int sourceStep) noexcept;
    void endPendingNote (const BlockTiming& timing, double endPpq) noexcept;
    void stopEverything (int trackNote) noexcept;
    void returnToResetState() noexcept;
    void beginPlayingBlock (bool restarted, NotePlaybackMode noteMode, int trackNote) noexcept;
    void settleHeldNote (const BlockTiming& timing) noexcept;
    void scheduleSteps (const BlockTiming& timing, StepMask enabled, const StepSettingsPlaybackSnapshot& settings,
                        const PlaybackOrder& order, NotePlaybackMode noteMode, unsigned char velocityOverride,
                        bool sampleTrack, PlaybackOrderShuffleCache* shuffles) noexcept;
    bool takesStep (const BlockTiming& timing, long long absoluteStep, double stepPpq) const noexcept;
    double firstScheduledPpq (const BlockTiming& timing) const noexcept;
    void endPendingNoteBeforeSteps (const BlockTiming& timing) noexcept;
    void scheduleStep (const BlockTiming& timing, long long absoluteStep, StepMask enabled,
                       const StepSettingsPlaybackSnapshot& settings, const PlaybackOrder& order,
                       NotePlaybackMode noteMode, unsigned char velocityOverride, bool sampleTrack,
                       PlaybackOrderShuffleCache* shuffles) noexcept;
    void startGate (const BlockTiming& timing, double stepPpq, double eventPpq, int sourceStep, int note,
                    const StepSettingsPlaybackSnapshot& settings, bool sampleTrack) noexcept;

    ScheduledEventBuffer events;
    KeptTempo keptTempo;

    bool running = false;               // the previous render saw a playing transport
    bool notePending = false;           // a note sounds whose note off is not written yet
    double pendingEndPpq = 0.0;         // where that note ends
    std::int32_t pendingNote = 0;
    bool pendingTieable = false;        // it reaches the next step boundary, so a step may continue it
    NotePlaybackMode lastNoteMode = NotePlaybackMode::retrig;
    bool lastNoteModeValid = false;
    double lastStepLength = defaultStepQuarterNotes;   // quarter notes
    bool lastStepLengthValid = false;
    double lastScheduledStepPpq = 0.0;  // start of the last step scheduled
    double previousBlockEndPpq = 0.0;   // middle of the previous sub-block's last sample
    bool hasPreviousBlock = false;      // the two positions above are valid
    bool quietStepSkipsEnabled = true;
    bool quietSpansEnabled = true;
    // The last render had no step enabled and the tempo, rate and block size of the one before:
    // only then is the next quiet span worth its search (a busy track or a host that changes
    // its block size every block would pay it every block for nothing).
    bool lastRenderQuiet = false;
    // Block starts at which a render would only move previousBlockEndPpq: inside step k (already
    // scheduled) and before step k + 1 reaches the block. For the step length as passed to render().
    struct QuietSpan
    {
        bool valid = false;
        std::uint64_t stepLengthBits = 0;
        double firstStartPpq = 0.0;
        double lastStartPpq = -1.0;
    } quietSpan;
};
} // namespace quenova
