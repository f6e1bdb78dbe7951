#include "engine/TrackEngine.h"

#include "engine/NoDenormalsScope.h"
#include "engine/TrackModulation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

/*  Implementation notes

    - Everything here runs on the audio thread inside process(): no allocation, no lock, no I/O.
      The working order and the modulated step-settings copy are members, copied whole only when
      they change; the MIDI buffers
      were reserved at prepare, and the pass-through cap keeps the child MIDI within that.
    - An order change while playing never takes effect mid-step: it becomes a pending segment
      that starts at the next step boundary (or at the current step when the block begins on
      it), every block plays from the cached order plus that segment, and the cache takes the
      segment over only once the block holding its first step has been rendered.
*/

namespace quenova
{
namespace
{
constexpr int largestInt = std::numeric_limits<int>::max();
// JUCE's VST3 hosting hands a child at most this many MIDI events per block and drops the rest.
constexpr int maxChildEventsPerBlock = 2048;
constexpr int maxPassThroughBytes = 131072;
constexpr int midiChannel = 1;

int roundedUpToPage (int length) noexcept
{
    const auto clamped = PlaybackOrder::readLength (length);
    return (clamped + 31) / 32 * 32;
}

std::int64_t saturatingSubtract (std::int64_t value, std::int64_t amount) noexcept
{
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    return value < lowest + amount ? lowest : value - amount;
}

/** The first segment becomes the header's state and leaves the list. */
void foldFirstSegmentIntoHeader (PlaybackOrder& order) noexcept
{
    const auto count = static_cast<int> (std::min<std::uint64_t> (order.segmentCount, PlaybackOrder::maxSegments));

    if (count == 0)
        return;

    const auto& first = order.segments[0];
    order.mode = first.mode;
    order.seed = first.seed;
    order.length = first.length;
    std::copy (order.segments.begin() + 1, order.segments.begin() + count, order.segments.begin());
    order.segmentCount = static_cast<std::uint64_t> (count - 1);
}

/** Segments lying more than three rounded pattern lengths behind the playhead can never
    govern a step again: they are folded into the header so the list stays short.
*/
void pruneOrderHistory (PlaybackOrder& order, std::int64_t currentStep) noexcept
{
    const auto count = static_cast<int> (std::min<std::uint64_t> (order.segmentCount, PlaybackOrder::maxSegments));

    if (count == 0)
        return;

    int longest = order.length;

    for (int i = 0; i < count; ++i)
        longest = std::max (longest, static_cast<int> (order.segments[static_cast<size_t> (i)].length));

    const auto threshold = saturatingSubtract (currentStep, 3 * static_cast<std::int64_t> (roundedUpToPage (longest)));
    int folded = 0;

    while (folded < count && order.segments[static_cast<size_t> (folded)].startAbsoluteStep <= threshold)
    {
        const auto& segment = order.segments[static_cast<size_t> (folded)];
        order.mode = segment.mode;
        order.seed = segment.seed;
        order.length = segment.length;
        ++folded;
    }

    if (folded == 0)
        return;

    std::copy (order.segments.begin() + folded, order.segments.begin() + count, order.segments.begin());
    order.segmentCount = static_cast<std::uint64_t> (count - folded);
}

SamplePlaybackMode stepSamplePlaybackMode (const StepSettingsPlaybackSnapshot& settings, int step) noexcept
{
    if (step >= 0 && step < maxSteps && settings.samplePlaybackModeOverrideMask.test (step))
        return settings.stepSamplePlaybackModes[static_cast<size_t> (step)];

    return settings.samplePlaybackMode;
}

int stepNote (const StepSettingsPlaybackSnapshot& settings, int step) noexcept
{
    const auto note = (step >= 0 && step < maxSteps && settings.noteOverrideMask.test (step))
                          ? static_cast<int> (settings.stepNotes[static_cast<size_t> (step)])
                          : settings.trackNote;
    return std::clamp (note, 0, 127);
}

bool isLoopMode (SamplePlaybackMode mode) noexcept
{
    return mode == SamplePlaybackMode::loopForward || mode == SamplePlaybackMode::loopPingPong;
}

/** The `index`th 8-byte word of `bytes`, of `size` bytes; a last, partial word is zero-filled. */
template <std::size_t size>
std::uint64_t wordAt (const unsigned char* bytes, std::size_t index) noexcept
{
    std::uint64_t value = 0;
    std::memcpy (&value, bytes + index * sizeof (value), std::min (sizeof (value), size - index * sizeof (value)));
    return value;
}

/** Byte-for-byte equality, what memcmp() == 0 says, in a few word compares instead of a call. */
template <typename T>
bool sameValueBits (const T& a, const T& b) noexcept
{
    static_assert (std::is_trivially_copyable_v<T>);
    const auto* x = reinterpret_cast<const unsigned char*> (&a);
    const auto* y = reinterpret_cast<const unsigned char*> (&b);
    const auto difference = [x, y]<std::size_t... i> (std::index_sequence<i...>)
    {
        return ((wordAt<sizeof (T)> (x, i) ^ wordAt<sizeof (T)> (y, i)) | ...);
    };

    return difference (std::make_index_sequence<(sizeof (T) + 7) / 8>()) == 0;
}
} // namespace

//==============================================================================
void TrackEngine::rebuildOrderCacheFromStoredValues() noexcept
{
    const auto mode = readPlaybackMode (playbackMode.load (std::memory_order_acquire));
    const auto seed = orderSeed.load (std::memory_order_acquire);
    const auto length = PlaybackOrder::readLength (patternLength.load (std::memory_order_acquire));

    appliedOrder = { mode, seed, length };
    pendingOrder = appliedOrder;
    lastEffectiveStepSpeed = readStepSpeed (stepSpeed.load (std::memory_order_acquire));

    cachedOrder.mode = mode;
    cachedOrder.seed = seed;
    cachedOrder.length = static_cast<std::uint16_t> (length);
    cachedOrder.segmentCount = 0;
    orderSwitchStep = 0;
    orderSwitchPending = false;
}

void TrackEngine::clearPlaybackState() noexcept
{
    wasPlaying = false;
    restingPlaying = false;
    clickGuardGain = 1.0f;

    hostedRenderState.lockSnapshotSerial = std::numeric_limits<std::uint64_t>::max();
    hostedRenderState.renderBaselineRevision = std::numeric_limits<std::uint64_t>::max();
    hostedRenderState.clickGuardMicroseconds = -1;
    hostedRenderState.lastPlaybackPoint = -1;
    hostedRenderState.valid = false;
    hostedRenderState.macros = {};
    hostedRenderState.macrosStored = false;
    hostedRenderState.locksAppliedWhilePlaying = false;
    hostedRenderState.carried = {};
    guardedRebase.clear();
}

//==============================================================================
// Audio thread
void TrackEngine::process (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiInput,
                           const TransportBlock& transport,
                           const juce::Optional<juce::AudioPlayHead::PositionInfo>& hostPosition,
                           int clickGuardMicroseconds, const TrackModulationValues& modulation,
                           const std::array<float, 8>& macros) noexcept
{
    // Neither the restore service nor the clearing does arithmetic: the stopped block at rest,
    // which only copies and counts, runs outside the denormal scope. A plain load first: the
    // service's exchange, a write, is only needed in the rare block after a restore.
    if (restorePlaybackResetRequest.load (std::memory_order_acquire) != 0)
        serviceRestorePlaybackResetRequest();

    if (! buffer.hasBeenCleared())
        buffer.clear();

    // Only an instrument track's block fills the child MIDI, and every full block empties it first.
    if (finishStoppedBlockAtRest (buffer, midiInput, transport, hostPosition, modulation)
        || finishPlayingBlockAtRest (buffer, midiInput, transport, hostPosition, modulation))
        return;

    childMidi.clear();

    const NoDenormalsScope noDenormals;
    const auto numSamples = buffer.getNumSamples();
    const auto isSample = sampleTrack.load (std::memory_order_acquire);
    const auto& tempo = tempoForBlock (transport);
    const auto samplesPerQuarter = tempo.samplesPerQuarter;

    const auto storedMode = playbackMode.load (std::memory_order_acquire);
    const auto mode = readPlaybackMode (storedMode);
    const auto seed = orderSeed.load (std::memory_order_acquire);
    const int storedSpeed = readStepSpeed (stepSpeed.load (std::memory_order_acquire));
    const auto storedLength = patternLength.load (std::memory_order_acquire);

    const auto effectiveSpeed = effectiveStepSpeedForBlock (storedSpeed, modulation.speed);
    const auto effectiveLength = effectivePatternLengthForBlock (storedLength, modulation.patternLength);
    restingPlaybackMode = storedMode;
    restingPatternLength = storedLength;
    restingOrderSeed = seed;

    const auto speedChanged = transport.playing && wasPlaying && effectiveSpeed != lastEffectiveStepSpeed;
    lastEffectiveStepSpeed = effectiveSpeed;
    const auto stepLength = getStepSpeedDefinition (effectiveSpeed).quarterNotes;

    // Only a playing block or an instrument's render reads the step under the playhead, and a
    // playing sample track only for the order's history, an order switch or the tone step of a
    // start: worked out once, when first asked for (in every block while the block caches are
    // off, as the reference path does).
    std::int64_t currentStepValue = 0;
    bool currentStepKnown = ! (transport.playing || ! isSample);
    const auto currentStep = [&]
    {
        if (! currentStepKnown)
        {
            currentStepValue = trackModulation::absoluteStepContainingAfterHalfSample (transport.ppqPosition,
                                                                                     tempo.halfSampleQuarterNotes, stepLength);
            currentStepKnown = true;
        }

        return currentStepValue;
    };
    const auto startsInBlock = [&] (std::int64_t step)
    {
        return trackModulation::stepStartsInBlock (step, stepLength, transport.ppqPosition, numSamples, samplesPerQuarter);
    };

    // Order: switch only at a step boundary while playing continues.
    const OrderState requested { mode, seed, PlaybackOrder::readLength (effectiveLength) };
    const PlaybackOrder* workingOrder = &cachedOrder;
    bool switchInBlock = false;

    const auto applySwitch = [&]
    {
        auto& order = switchedOrder;
        order = cachedOrder;
        auto count = static_cast<int> (std::min<std::uint64_t> (order.segmentCount, PlaybackOrder::maxSegments));

        while (count > 0 && order.segments[static_cast<size_t> (count - 1)].startAbsoluteStep >= orderSwitchStep)
            --count;

        order.segmentCount = static_cast<std::uint64_t> (count);

        const auto& last = order.segments[static_cast<size_t> (std::max (count - 1, 0))];
        const OrderState inForce = count > 0 ? OrderState { last.mode, last.seed, last.length }
                                             : OrderState { order.mode, order.seed, order.length };
        const OrderState target { pendingOrder.mode, pendingOrder.seed, PlaybackOrder::readLength (pendingOrder.length) };

        if (inForce != target)
        {
            if (order.segmentCount >= PlaybackOrder::maxSegments)
                foldFirstSegmentIntoHeader (order);

            auto& segment = order.segments[static_cast<size_t> (order.segmentCount)];
            segment.startAbsoluteStep = orderSwitchStep;
            segment.seed = target.seed;
            segment.mode = target.mode;
            segment.length = static_cast<std::uint16_t> (target.length);
            ++order.segmentCount;
        }

        workingOrder = &order;
        switchInBlock = startsInBlock (orderSwitchStep);
    };

    if (! transport.playing || transport.restarted || speedChanged || ! wasPlaying)
    {
        appliedOrder = requested;
        pendingOrder = appliedOrder;
        orderSwitchPending = false;
        cachedOrder.mode = mode;
        cachedOrder.seed = seed;
        cachedOrder.length = static_cast<std::uint16_t> (requested.length);
        cachedOrder.segmentCount = 0;
    }
    else
    {
        if (cachedOrder.segmentCount != 0 || ! blockCachesEnabled)
            pruneOrderHistory (cachedOrder, currentStep());

        if (orderSwitchPending)
        {
            pendingOrder = requested;

            if (pendingOrder == appliedOrder)
                orderSwitchPending = false;
            else
                applySwitch();
        }
        else if (requested != appliedOrder)
        {
            pendingOrder = requested;
            const auto step = currentStep();
            const auto startsHere = startsInBlock (step) || step == std::numeric_limits<std::int64_t>::max();
            orderSwitchStep = startsHere ? step : step + 1;
            orderSwitchPending = true;
            applySwitch();
        }
    }

    // Playhead for the processor and the recorder.
    if (transport.playing)
    {
        transportPlaying.store (1, std::memory_order_release);
        playheadStepIndex.store (playheadStepAt (transport.ppqPosition, stepLength, *workingOrder), std::memory_order_release);
    }
    else
    {
        playheadStepIndex.store (-1, std::memory_order_release);
    }

    captureRecorderInput (midiInput, transport, hostPosition, stepLength, *workingOrder);

    const auto generation = loadGeneration.load (std::memory_order_acquire);

    if (generation != hostedRenderState.loadGenerationSeen)
    {
        scheduler.reset();
        hostedRenderState.loadGenerationSeen = generation;
        hostedRenderState.valid = false;
        hostedRenderState.macrosStored = false;
    }

    // Read before the pin: the pinned slot is at least this new, so a copy is never taken for newer
    // than it is.
    const auto settingsCounter = stepSettingsRing.publishedCounter();

    // The step settings: a pinned ring slot, copied whole only after a publication, and modulated.
    // With no publication since the copy and the same modulation, the copy is all this block
    // reads: the current slot is never written, so its track values are still the ones modulated.
    const auto keptSettings = blockCachesEnabled && settingsForBlockValid && settingsCounter == settingsForBlockCounter
                           && settingsModulatedFrom (modulation, ! isSample, storedSpeed);
    const auto settingsSlot = keptSettings ? -1 : stepSettingsRing.acquire();
    const auto& modulated = keptSettings ? settingsForBlock
                                         : modulatedSettingsForBlock (settingsSlot, settingsCounter, modulation, ! isSample, storedSpeed);
    const auto effectiveSteps = withoutSuppressedRecordedSteps (modulated.enabledSteps, transport, stepLength, *workingOrder);
    const auto noteMode = trackModulation::effectiveNotePlaybackMode (notePlaybackMode.load (std::memory_order_acquire), ! isSample);

    const auto voiceWasActive = sampleVoice.isActive();
    const auto samplePlaybackSlot = isSample ? beginSampleTrackBlock (transport, modulated, effectiveSteps, numSamples) : -1;

    scheduler.render (transport, stepLength, effectiveSteps, modulated, *workingOrder, noteMode, 0, isSample,
                      shufflesForBlock());
    if (settingsSlot >= 0)
        stepSettingsRing.release (settingsSlot);

    // A step that began between two blocks, as one may across a host's tempo change, had its
    // boundary in neither: the tone step is found again from the position.
    const auto tempoChanged = transport.playing && wasPlaying && std::bit_cast<std::uint64_t> (transport.bpm)
                                                                    != std::bit_cast<std::uint64_t> (lastPlayingBpm);
    lastPlayingBpm = transport.bpm;
    const auto recomputeToneStep = ! transport.playing || transport.restarted || ! wasPlaying || speedChanged || tempoChanged;
    restingStopped = false;
    restingPlaying = false;

    if (isSample)
    {
        const auto& events = scheduler.getEventBuffer();
        const auto voiceStaysIdle = ! voiceWasActive && events.count == 0 && ! events.overflow;

        // The tone stages read the current step only where they recompute the tone step.
        processSampleTrack (buffer, transport, samplesPerQuarter, stepLength, *workingOrder, effectiveSteps, modulated,
                            modulation, recomputeToneStep,
                            (recomputeToneStep || ! blockCachesEnabled) ? currentStep() : std::int64_t { 0 },
                            samplePlaybackSlot);

        noteRestingStoppedBlock (transport, voiceStaysIdle, numSamples > 0 && buffer.getNumChannels() > 0, numSamples);
    }
    else
        processInstrumentTrack (buffer, midiInput, transport, hostPosition, samplesPerQuarter, stepLength, *workingOrder,
                                effectiveSteps, modulated, recomputeToneStep, speedChanged, currentStep(),
                                clickGuardMicroseconds, macros);

    // Commit a switch whose first step was rendered in this block.
    if (transport.playing && switchInBlock && orderSwitchPending)
    {
        cachedOrder = *workingOrder;
        appliedOrder = pendingOrder;
        orderSwitchPending = false;
    }

    // After the commit: the mark asks for no switch pending.
    if (isSample)
        restingPlaying = leftPlayingTrackAtRest (transport, modulated.enabledSteps);

    wasPlaying = transport.playing;

    if (! transport.playing)
        transportPlaying.store (0, std::memory_order_release);
}

//==============================================================================
/*  A stopped sample track at rest: what "nothing can change" means.

    While the transport stays stopped, the block's second half (step settings, scheduler, voice,
    tone stages) is a pure function of its inputs and of state that a stopped block leaves as it
    found it, once the track has come to rest. The last full block left it at rest when it was
    stopped and
    - the scheduler was back in its reset state with no event written, so a stopped render
      writes nothing and changes nothing;
    - the voice was idle from the block's start, with no event to trigger it, and had rendered
      at least a guard length of samples idle before that block: any declick (never longer than
      the guard) had ended, so that block took the voice's idle path and cleared its last output;
    - both tone stages were settled on their neutral cut-offs and bypassed, with no tone step.
    A later block can then change nothing as long as it is stopped too, and nothing arrived since:
    no step-settings or sample publication (their counters are unchanged), the same modulation
    and stored speed (so the same modulated settings and tone targets), no note flush, no
    topology load, no restore or prepare (they clear the mark). The playhead, the recorder and the
    sample playhead's display delay still run; the order section is skipped as well, its inputs
    being unchanged too (restingInputsUnchanged).
*/
bool TrackEngine::stoppedBlockChangesNothing (const TrackModulationValues& modulation) const noexcept
{
    return restingStopped && ! wasPlaying && restingInputsUnchanged (modulation);
}

/*  What a track at rest, stopped or playing, read in the last full block and still finds: the
    order section's inputs (stored mode, seed, pattern length and speed, and the modulation, bit
    for bit), no note flush, the load generation that block saw (only a full block or a reset,
    which clears the marks, moves what the render state saw), and no step-settings or sample
    publication since.
*/
bool TrackEngine::restingInputsUnchanged (const TrackModulationValues& modulation) const noexcept
{
    return idleEarlyOutEnabled
        && playbackMode.load (std::memory_order_acquire) == restingPlaybackMode
        && orderSeed.load (std::memory_order_acquire) == restingOrderSeed
        && patternLength.load (std::memory_order_acquire) == restingPatternLength
        && ! noteFlushRequest.load (std::memory_order_acquire)
        && loadGeneration.load (std::memory_order_acquire) == restingLoadGeneration
        && samplePlayback.publishedCounter() == samplePlaybackCounterSeen
        && settingsForBlockValid && stepSettingsRing.publishedCounter() == settingsForBlockCounter
        && settingsModulatedFrom (modulation, false, readStepSpeed (stepSpeed.load (std::memory_order_acquire)));
}

/*  The order section of a stopped block sets the order from the stored mode, seed and pattern
    length, the stored speed and the modulation. With all of them as the last full block read
    them (each stopped block since changed nothing), it would write what it finds: the working
    order is the cached one, and the step length the one of the speed already in force.
*/
// Flattened: the checks and publications it calls in this file are inlined into it; a stopped
// track at rest would otherwise spend most of its block in calls.
[[gnu::flatten]] bool TrackEngine::finishStoppedBlockAtRest (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiInput,
                                                             const TransportBlock& transport,
                                                             const juce::Optional<juce::AudioPlayHead::PositionInfo>& hostPosition,
                                                             const TrackModulationValues& modulation) noexcept
{
    if (transport.playing || ! restingStopped || ! sampleTrack.load (std::memory_order_acquire)
        || ! stoppedBlockChangesNothing (modulation))
        return false;

    // The published playhead and playing flag are stored only when they change (a stopped track
    // at rest shows -1 and 0 block after block), so a reader keeps its copy of their line.
    // Nothing a reader acquires them for is written by this block.
    const auto numSamples = buffer.getNumSamples();

    if (playheadStepIndex.load (std::memory_order_relaxed) != -1)
        playheadStepIndex.store (-1, std::memory_order_release);

    if (! continueStoppedRecorderBlockIfOff (transport, true, recorderModeForBlock()))
    {
        const NoDenormalsScope noDenormals;
        captureRecorderInput (midiInput, transport, hostPosition, getStepSpeedDefinition (lastEffectiveStepSpeed).quarterNotes,
                              cachedOrder);
    }

    // What the rest of the block would have done: the tone stages mark the buffer as written,
    // and the idle voice shows no position.
    if (numSamples > 0 && buffer.getNumChannels() > 0)
        buffer.setNotClear();

    publishHeardSamplePlayhead (voiceSerial, -1.0, numSamples);

    if (transportPlaying.load (std::memory_order_relaxed) != 0)
        transportPlaying.store (0, std::memory_order_release);

    return true;
}

void TrackEngine::noteRestingStoppedBlock (const TransportBlock& transport, bool voiceStaysIdle, bool rendered,
                                           int numSamples) noexcept
{
    const auto idleBefore = voiceIdleSamples;
    const auto counted = voiceStaysIdle && rendered;
    voiceIdleSamples = counted ? std::min (idleBefore, std::numeric_limits<std::int64_t>::max() / 2) + numSamples : 0;

    restingStopped = counted && ! transport.playing && idleBefore >= sampleVoice.getGuardSamples()
                  && scheduler.isAtRest() && toneStages.isBypassedAtRest();
    restingLoadGeneration = hostedRenderState.loadGenerationSeen;
}

//==============================================================================
/*  A playing sample track at rest: what "nothing can change" means.

    With no step enabled, a silent voice and a scheduler with nothing pending, a playing block
    that plays on (not restarted, no speed change) sounds nothing: its order section finds the
    order in force, the voice takes no event and renders nothing, and the tone stages are passed
    over. The last full block left the track so (leftPlayingTrackAtRest) when
    - it played, with no step enabled in its modulated settings and none suppressed (only an
      instrument track's live notes suppress steps, so none can be added later);
    - it passed the tone stages over: both rest bypassed, and its settings ask for no cut-off;
    - the voice ended it silent (no declick left, a last output of zero) in one-shot mode, so a
      block with no event takes processSampleTrack's silent path whether or not it pins the slot;
    - no order switch was pending and the cached order held no history to prune: its order
      section with the same inputs leaves the order as it is.
    A later block that plays on changes nothing more than the path below does, as long as
    nothing arrived since: the same stored mode, seed, pattern length and speed, the same
    modulation bit for bit (so the same effective speed, pattern length, order and modulated
    settings), no step-settings or sample publication, no note flush, no load, and a scheduler
    that says it writes no event in this block (which needs it running, not restarted, with no
    note pending and the tempo and block size of its last render). A restore, a prepare, a
    reset or a release clears the mark; each full block sets it afresh.
*/
bool TrackEngine::leftPlayingTrackAtRest (const TransportBlock& transport, StepMask modulatedSteps) const noexcept
{
    return transport.playing && toneStagesPassedOver && modulatedSteps.isEmpty() && recorder.suppressedCount == 0
        && sampleVoice.isSilent() && sampleVoice.getMode() == SamplePlaybackMode::oneShot && ! orderSwitchPending
        && cachedOrder.segmentCount == 0;
}

bool TrackEngine::playingBlockChangesNothing (const TransportBlock& transport,
                                              const TrackModulationValues& modulation) const noexcept
{
    // The mark is only ever set by a playing block, and every block since played on, so the
    // order in force is the cached one and the speed the one last seen.
    jassert (! restingPlaying || wasPlaying);

    return restingPlaying && transport.playing && ! transport.restarted && sampleTrack.load (std::memory_order_acquire)
        && restingInputsUnchanged (modulation) && voiceSerial == samplePlaybackSerialSeen
        && scheduler.rendersNoEventWithNoStepEnabled (transport);
}

// Flattened as the stopped block at rest is: what it calls in this file is inlined into it.
[[gnu::flatten]] bool TrackEngine::finishPlayingBlockAtRest (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiInput,
                                                             const TransportBlock& transport,
                                                             const juce::Optional<juce::AudioPlayHead::PositionInfo>& hostPosition,
                                                             const TrackModulationValues& modulation) noexcept
{
    if (! playingBlockChangesNothing (transport, modulation))
        return false;

    const auto numSamples = buffer.getNumSamples();
    const auto stepLength = getStepSpeedDefinition (lastEffectiveStepSpeed).quarterNotes;
    const auto noteMode = trackModulation::effectiveNotePlaybackMode (notePlaybackMode.load (std::memory_order_acquire), false);

    {
        // The playhead, the recorder and the scheduler work on positions: kept in the scope the
        // full block gives them, so that their results stay bit for bit the same.
        const NoDenormalsScope noDenormals;

        // Stored only when they change, as in the stopped block at rest: nothing a reader
        // acquires them for is written before them in this block.
        if (transportPlaying.load (std::memory_order_relaxed) != 1)
            transportPlaying.store (1, std::memory_order_release);

        const auto playhead = playheadStepAt (transport.ppqPosition, stepLength, cachedOrder);

        if (playheadStepIndex.load (std::memory_order_relaxed) != playhead)
            playheadStepIndex.store (playhead, std::memory_order_release);

        captureRecorderInput (midiInput, transport, hostPosition, stepLength, cachedOrder);

        // Its state moves on exactly as in the full block; it writes no event.
        scheduler.renderWithNoStepEnabled (transport, stepLength, settingsForBlock, cachedOrder, noteMode, 0, true,
                                           shufflesForBlock());
        jassert (scheduler.getEventBuffer().count == 0 && ! scheduler.getEventBuffer().overflow);
    }

    // What the rest of the block would have done: the tone stages, passed over, mark the buffer
    // as written; the silent voice shows no position; and it counts as idle.
    const auto rendered = numSamples > 0 && buffer.getNumChannels() > 0;

    if (rendered)
        buffer.setNotClear();

    publishHeardSamplePlayhead (voiceSerial, -1.0, numSamples);
    voiceIdleSamples = rendered ? std::min (voiceIdleSamples, std::numeric_limits<std::int64_t>::max() / 2) + numSamples : 0;
    return true;
}

//==============================================================================
// The sample view's playhead, in the same file as every block that publishes it, so that the
// stopped block at rest calls no function for it.
void TrackEngine::publishHeardSamplePlayhead (std::uint64_t serial, double position, int numSamples) noexcept
{
    const auto& heard = playheadDisplayDelay.advance ({ serial, position }, numSamples,
                                                      heardLatencySamples.load (std::memory_order_relaxed));
    publishSamplePlayhead (heard.serial, heard.position);
}

void TrackEngine::publishSamplePlayhead (std::uint64_t serial, double position) noexcept
{
    // A silent track shows the same playhead block after block: publishing it again would change
    // nothing a reader sees.
    auto& shown = shownSamplePlayhead;

    if (shown.serial == serial && std::bit_cast<std::uint64_t> (shown.position) == std::bit_cast<std::uint64_t> (position))
        return;

    const auto slot = samplePlayhead.findFreeSlot();

    // The sample view reads the slots; when it pins both spare ones, the next block publishes.
    if (slot < 0)
        return;

    samplePlayhead.writable (slot) = { serial, position };
    samplePlayhead.publish (slot);
    shown = { serial, position };
}

//==============================================================================
const TrackEngine::KeptTempo& TrackEngine::tempoForBlock (const TransportBlock& transport) noexcept
{
    auto& kept = keptTempo;
    const auto rateBits = std::bit_cast<std::uint64_t> (transport.sampleRate);
    const auto bpmBits = std::bit_cast<std::uint64_t> (transport.bpm);

    // Two divisions on the way to the playhead's step, the same for every block at one tempo.
    if (! (blockCachesEnabled && kept.valid && kept.rateBits == rateBits && kept.bpmBits == bpmBits
           && kept.playing == transport.playing))
    {
        const auto samplesPerQuarter = trackModulation::samplesPerQuarterNote (transport);
        kept = { true, transport.playing, rateBits, bpmBits, samplesPerQuarter, 0.5 / samplesPerQuarter };
    }

    return kept;
}

int TrackEngine::playheadStepAt (double ppq, double stepLength, const PlaybackOrder& order) noexcept
{
    auto& kept = keptPlayheadStep;
    const auto stepLengthBits = std::bit_cast<std::uint64_t> (stepLength);

    // One division a block otherwise; a step lasts some hundred blocks at "1/16".
    if (! (blockCachesEnabled && kept.valid && kept.stepLengthBits == stepLengthBits && kept.span.contains (ppq)))
    {
        const auto absoluteStep = StepScheduler::absoluteStepAtPpq (ppq, stepLength);
        const auto secondBlock = kept.lastStepValid && absoluteStep == kept.lastAbsoluteStep
                              && kept.lastStepLengthBits == stepLengthBits;
        kept.valid = false;
        kept.lastStepValid = absoluteStep.has_value();
        kept.lastAbsoluteStep = absoluteStep.value_or (0);
        kept.lastStepLengthBits = stepLengthBits;

        if (! absoluteStep.has_value())
            return -1;

        const auto span = blockCachesEnabled && secondBlock ? StepScheduler::stepSpanOf (*absoluteStep, stepLength)
                                                            : std::nullopt;

        if (! span.has_value())
            return order.sourceStepForAbsoluteStep (*absoluteStep, shufflesForBlock());

        kept.valid = true;
        kept.stepLengthBits = stepLengthBits;
        kept.span = *span;
        kept.sourceValid = false;
    }

    if (order.segmentCount != 0)
        return order.sourceStepForAbsoluteStep (kept.span.absoluteStep, shufflesForBlock());

    if (! (blockCachesEnabled && kept.sourceValid && kept.mode == order.mode && kept.length == order.length
           && kept.seed == order.seed))
    {
        kept.sourceValid = true;
        kept.mode = order.mode;
        kept.length = order.length;
        kept.seed = order.seed;
        kept.sourceStep = order.sourceStepForAbsoluteStep (kept.span.absoluteStep, shufflesForBlock());
    }

    return kept.sourceStep;
}

//==============================================================================
int TrackEngine::effectiveStepSpeedForBlock (int storedSpeed, float speedModulation) noexcept
{
    auto& kept = keptStepSpeed;

    if (! (blockCachesEnabled && kept.valid && kept.stored == storedSpeed
           && std::bit_cast<std::uint32_t> (speedModulation) == kept.modulationBits))
        kept = { true, storedSpeed, std::bit_cast<std::uint32_t> (speedModulation),
                 trackModulation::effectiveStepSpeed (storedSpeed, speedModulation) };

    return kept.effective;
}

int TrackEngine::effectivePatternLengthForBlock (int storedLength, float lengthModulation) noexcept
{
    auto& kept = keptPatternLength;

    if (! (blockCachesEnabled && kept.valid && kept.stored == storedLength
           && std::bit_cast<std::uint32_t> (lengthModulation) == kept.modulationBits))
        kept = { true, storedLength, std::bit_cast<std::uint32_t> (lengthModulation),
                 trackModulation::effectivePatternLength (storedLength, lengthModulation) };

    return kept.effective;
}

//==============================================================================
const StepSettingsPlaybackSnapshot& TrackEngine::modulatedSettingsForBlock (int slot, std::uint64_t counter,
                                                                          const TrackModulationValues& modulation,
                                                                          bool instrumentTrack, int storedStepSpeed) noexcept
{
    static_assert (std::is_trivially_copyable_v<StepSettingsPlaybackSnapshot>
                   && std::is_standard_layout_v<StepSettingsPlaybackSnapshot>);

    const auto& published = stepSettingsRing.get (slot);
    const auto fresh = ! settingsForBlockValid || counter != settingsForBlockCounter;

    // Modulation is a function of the published track values and the block's modulation alone.
    if (! fresh && blockCachesEnabled && settingsModulationUnchanged (published, modulation, instrumentTrack, storedStepSpeed))
        return settingsForBlock;

    if (fresh)
    {
        settingsForBlock = published;
        settingsForBlockCounter = counter;
        settingsForBlockValid = true;
    }
    else
    {
        // Modulation writes only the track values, which all come before the override masks:
        // bring back the published ones, and leave the per-step arrays as they are.
        std::memcpy (static_cast<void*> (&settingsForBlock), &published, settingsTrackValuesSource.size());
    }

    std::memcpy (settingsTrackValuesSource.data(), &published, settingsTrackValuesSource.size());
    settingsModulationSource = modulation;
    settingsModulatedForInstrument = instrumentTrack;
    settingsModulatedStepSpeed = storedStepSpeed;
    ++settingsForBlockRevision;

    trackModulation::modulateTrackValues (settingsForBlock, modulation, instrumentTrack, storedStepSpeed);
    return settingsForBlock;
}

bool TrackEngine::settingsModulatedFrom (const TrackModulationValues& modulation, bool instrumentTrack,
                                         int storedStepSpeed) const noexcept
{
    // Bit for bit: the floats hold no padding, and a NaN or a signed zero only ever misses.
    static_assert (sizeof (TrackModulationValues) == 13 * sizeof (float));

    return instrumentTrack == settingsModulatedForInstrument && storedStepSpeed == settingsModulatedStepSpeed
        && sameValueBits (modulation, settingsModulationSource);
}

bool TrackEngine::settingsModulationUnchanged (const StepSettingsPlaybackSnapshot& published,
                                               const TrackModulationValues& modulation, bool instrumentTrack,
                                               int storedStepSpeed) const noexcept
{
    return settingsModulatedFrom (modulation, instrumentTrack, storedStepSpeed)
        && std::memcmp (&published, settingsTrackValuesSource.data(), settingsTrackValuesSource.size()) == 0;
}

const trackModulation::SampleStepValues& TrackEngine::soundingStepValues (const StepSettingsPlaybackSnapshot& modulated,
                                                                          int step, const TrackModulationValues& modulation,
                                                                          double bpm) noexcept
{
    // The modulation is part of the revision: settingsForBlock changes with it.
    if (! (blockCachesEnabled && soundingValuesValid && &modulated == &settingsForBlock
           && soundingValuesRevision == settingsForBlockRevision && soundingValuesStep == step
           && std::memcmp (&soundingValuesBpm, &bpm, sizeof (double)) == 0))
    {
        soundingValues = trackModulation::sampleStepValues (modulated, step, modulation, bpm);
        soundingValuesRevision = settingsForBlockRevision;
        soundingValuesStep = step;
        soundingValuesBpm = bpm;
        soundingValuesValid = true;
    }

    return soundingValues;
}

trackModulation::SampleStepValues TrackEngine::soundingNoteValues (const StepSettingsPlaybackSnapshot& modulated,
                                                                   const TrackModulationValues& modulation,
                                                                   const TransportBlock& transport) noexcept
{
    // A loop follows the tempo, so that it stays in step with the song.
    if (isLoopMode (stepSamplePlaybackMode (modulated, soundingStep)))
        return soundingStepValues (modulated, soundingStep, modulation, transport.bpm);

    // A note that sounds keeps the region of the sample its trigger chose: a tempo change
    // neither moves its synced start nor cuts it, and it ends where the rest of its synced
    // length ends at the new tempo.
    auto values = soundingStepValues (modulated, soundingStep, modulation, noteTriggerBpm);
    const auto bpm = transport.bpm;

    // At a tempo change: what has sounded, and the rest of the length at the new tempo.
    if (std::bit_cast<std::uint64_t> (bpm) != std::bit_cast<std::uint64_t> (noteRetimedAtBpm))
    {
        noteRetimedAtBpm = bpm;
        const auto remainingQuarterNotes = triggerPositionQuarterNotes + values.syncedLengthQuarterNotes - transport.ppqPosition;

        if (values.syncedLengthSeconds > 0.0 && triggerPositionValid && transport.positionValid
            && std::isfinite (bpm) && bpm > 0.0 && std::isfinite (remainingQuarterNotes))
        {
            const auto soundedSeconds = static_cast<double> (sampleVoice.getRenderedSamples()) / sampleVoice.getOutputRateHz();
            noteRetimedSeconds = soundedSeconds + std::max (remainingQuarterNotes, 0.0) * 60.0 / bpm - values.syncedLengthSeconds;
        }
    }

    // A length cut below what has sounded ends the note now: 0 would mean no synced length.
    if (values.syncedLengthSeconds > 0.0)
        values.syncedLengthSeconds = std::max (values.syncedLengthSeconds + noteRetimedSeconds,
                                               std::numeric_limits<double>::min());

    return values;
}

//==============================================================================
bool TrackEngine::settingsAskForNoCutoff (const StepSettingsPlaybackSnapshot& modulated) noexcept
{
    // Every change to settingsForBlock moves its revision on.
    if (! (blockCachesEnabled && &modulated == &settingsForBlock))
        return ToneStages::asksNoCutoff (modulated);

    if (! (settingsNoCutoffValid && settingsNoCutoffRevision == settingsForBlockRevision))
    {
        settingsAskNoCutoff = ToneStages::asksNoCutoff (modulated);
        settingsNoCutoffRevision = settingsForBlockRevision;
        settingsNoCutoffValid = true;
    }

    return settingsAskNoCutoff;
}

//==============================================================================
/*  A sample track's block without the pin: what "the slot is not needed" means.

    With no publication since the last pin, the slot it pinned is still the current one (a
    current slot is never written) and the voice already follows its serial: the serial check
    would change nothing. Only a block that renders the voice reads the asset, and whether it
    will is known before the scheduler runs: with no note flush to take, a silent voice that no
    playing block's gate can end (a one-shot, or a stopped block), and a scheduler that will write
    no event, processSampleTrack takes its silent path, which reads nothing of the slot. The
    serial kept beside the counter catches a prepare, which forgets the voice's serial.
*/
bool TrackEngine::sampleSlotNotNeeded (const TransportBlock& transport, StepMask effectiveSteps) const noexcept
{
    return idleEarlyOutEnabled && samplePlayback.publishedCounter() == samplePlaybackCounterSeen
        && voiceSerial == samplePlaybackSerialSeen && ! noteFlushRequest.load (std::memory_order_acquire)
        && sampleVoice.isSilent() && (! transport.playing || sampleVoice.getMode() == SamplePlaybackMode::oneShot)
        && scheduler.rendersNoEvent (transport, effectiveSteps);
}

int TrackEngine::beginSampleTrackBlock (const TransportBlock& transport, const StepSettingsPlaybackSnapshot& modulated,
                                        StepMask effectiveSteps, int numSamples) noexcept
{
    // A silent voice is not active, so nothing below would retune either. A playing block with
    // a step enabled always pins: it is not asked the rest, which costs a busy track its time.
    if ((effectiveSteps.isEmpty() || ! transport.playing) && sampleSlotNotNeeded (transport, effectiveSteps))
        return noSamplePlaybackSlot;

    // A plain load first: the exchange, a write, is only needed in the rare block that flushes.
    const auto flush = numSamples >= 1 && noteFlushRequest.load (std::memory_order_acquire)
                    && noteFlushRequest.exchange (false, std::memory_order_acq_rel);

    // Read before the pin: the pinned slot is at least this new.
    samplePlaybackCounterSeen = samplePlayback.publishedCounter();
    const auto slot = samplePlayback.acquire();
    const auto& snapshot = samplePlayback.get (slot);

    if (voiceSerial != snapshot.serial || flush)
    {
        sampleVoice.stop();
        soundingStep = -1;
        voiceStartedByStep = false;
        scheduler.reset();
        voiceSerial = snapshot.serial;
    }

    samplePlaybackSerialSeen = voiceSerial;

    // A looping note follows the modulated note, so a tie compares against what is heard.
    if (sampleVoice.isActive() && soundingStep >= 0 && transport.playing && ! transport.restarted
        && isLoopMode (stepSamplePlaybackMode (modulated, soundingStep)))
        scheduler.retunePendingSampleNote (stepNote (modulated, soundingStep));

    return slot;
}

void TrackEngine::processSampleTrack (juce::AudioBuffer<float>& buffer, const TransportBlock& transport,
                                      double samplesPerQuarter, double stepLength, const PlaybackOrder& workingOrder,
                                      StepMask effectiveSteps, const StepSettingsPlaybackSnapshot& modulated,
                                      const TrackModulationValues& modulation, bool recomputeToneStep,
                                      std::int64_t currentStep, int samplePlaybackSlot) noexcept
{
    const auto numSamples = buffer.getNumSamples();
    const auto& events = scheduler.getEventBuffer();
    const auto overflowed = events.overflow;
    const auto playing = transport.playing;

    // A silent voice with no event and no gate to end (a one-shot voice, or a stopped block)
    // would render silence over silence and keep its idle state: only the tone stages run.
    // This block's publication is the one the voice follows, and a voice that is not active
    // shows no position. A block that pinned no slot was found to be such a block before the
    // scheduler ran.
    const auto applyToneStages = [&]
    {
        // Only a block with no step enabled can pass over them: the settings are asked only then.
        toneStagesPassedOver = idleEarlyOutEnabled && effectiveSteps.isEmpty()
                            && toneStages.passOverAtRest (buffer, playing, recomputeToneStep, effectiveSteps,
                                                          settingsAskForNoCutoff (modulated));

        if (! toneStagesPassedOver)
            toneStages.apply (buffer, transport, samplesPerQuarter, stepLength, workingOrder, effectiveSteps, modulated,
                              recomputeToneStep, currentStep, shufflesForBlock());
    };
    const auto pinned = samplePlaybackSlot != noSamplePlaybackSlot;
    jassert (pinned || (events.count == 0 && ! overflowed && sampleVoice.isSilent()));

    if (! pinned
        || (idleEarlyOutEnabled && events.count == 0 && ! overflowed && sampleVoice.isSilent()
            && (! playing || sampleVoice.getMode() == SamplePlaybackMode::oneShot)))
    {
        applyToneStages();
        publishHeardSamplePlayhead (voiceSerial, -1.0, numSamples);

        if (pinned)
            samplePlayback.release (samplePlaybackSlot);

        return;
    }

    const auto& snapshot = samplePlayback.get (samplePlaybackSlot);
    const auto* asset = snapshot.asset.get();

    if (overflowed)
    {
        sampleVoice.stop();
        soundingStep = -1;
        voiceStartedByStep = false;
    }

    // Only a gated sound needs where its gate ends, and most blocks hold none: asked for after
    // the events, with the guard as it stands before them.
    const auto guardSamples = sampleVoice.getGuardSamples();
    const auto gateEnd = [&]
    {
        return scheduler.nextGateEndSampleOffset (transport, effectiveSteps, modulated, workingOrder, guardSamples,
                                                  shufflesForBlock());
    };

    if (asset == nullptr || overflowed)
    {
        sampleVoice.renderTail (buffer, 0, numSamples);
    }
    else
    {
        const auto ppq = transport.ppqPosition;

        if (sampleVoice.isActive() && soundingStep >= 0)
        {
            const auto values = soundingNoteValues (modulated, modulation, transport);
            const auto elapsedSeconds = (triggerPositionValid && transport.positionValid && std::isfinite (ppq)
                                         && std::isfinite (transport.bpm) && transport.bpm > 0.0)
                                            ? std::max (ppq - triggerPositionQuarterNotes, 0.0) * 60.0 / transport.bpm
                                            : -1.0;

            sampleVoice.updatePlayback (*asset, static_cast<float> (values.startPercent), static_cast<float> (values.lengthPercent),
                                        values.mode, values.syncedLengthSeconds, elapsedSeconds,
                                        values.syncedLengthQuarterNotes, static_cast<int> (values.note) - 60,
                                        values.syncedStartSeconds);
            sampleVoice.setGain (static_cast<float> (values.velocity) / 127.0f);
            sampleVoice.setFades (static_cast<float> (values.fadeInPercent), static_cast<float> (values.fadeOutPercent));
        }

        // A gated or looping sound that no step holds any more ends now.
        if (playing && sampleVoice.isActive() && sampleVoice.getMode() != SamplePlaybackMode::oneShot && ! voiceStartedByStep)
            sampleVoice.stop();

        int previous = 0;

        for (const auto& event : events.written())
        {
            const auto end = std::clamp (static_cast<int> (event.sampleOffset), previous, std::max (previous, numSamples));
            const auto holdsGate = playing && sampleVoice.getMode() != SamplePlaybackMode::oneShot;
            const auto stopSample = holdsGate && event.kind == ScheduledNoteEvent::Kind::noteOff ? end : largestInt;
            sampleVoice.render (*asset, buffer, previous, end - previous, stopSample);

            switch (event.kind)
            {
                case ScheduledNoteEvent::Kind::noteOff:
                    voiceStartedByStep = false;

                    if (playing && sampleVoice.getMode() != SamplePlaybackMode::oneShot && ! (transport.restarted && end == 0))
                        sampleVoice.reset();

                    break;

                case ScheduledNoteEvent::Kind::stop:
                    sampleVoice.stop();
                    soundingStep = -1;
                    voiceStartedByStep = false;
                    break;

                case ScheduledNoteEvent::Kind::noteOn:
                {
                    const auto step = static_cast<int> (event.sourceStep);
                    soundingStep = step;
                    voiceStartedByStep = true;

                    if (transport.positionValid && std::isfinite (ppq))
                    {
                        triggerPositionValid = std::isfinite (samplesPerQuarter) && samplesPerQuarter > 0.0;
                        triggerPositionQuarterNotes = triggerPositionValid ? end / samplesPerQuarter + ppq : 0.0;
                    }
                    else
                    {
                        triggerPositionValid = false;
                        triggerPositionQuarterNotes = 0.0;
                    }

                    noteTriggerBpm = noteRetimedAtBpm = transport.bpm;
                    noteRetimedSeconds = 0.0;

                    const auto values = trackModulation::sampleStepValues (modulated, step, modulation, transport.bpm);
                    sampleVoice.trigger (*asset, static_cast<float> (values.startPercent), static_cast<float> (values.lengthPercent),
                                         static_cast<int> (event.note) - 60, static_cast<float> (event.velocity) / 127.0f,
                                         stepSamplePlaybackMode (modulated, step), values.syncedLengthSeconds,
                                         values.syncedLengthQuarterNotes, values.syncedStartSeconds,
                                         static_cast<float> (values.fadeInPercent), static_cast<float> (values.fadeOutPercent));
                    break;
                }

                default:
                    break;
            }

            previous = end;
        }

        const auto holdsGate = playing && sampleVoice.getMode() != SamplePlaybackMode::oneShot;
        sampleVoice.render (*asset, buffer, previous, numSamples - previous, holdsGate ? gateEnd() : largestInt);
    }

    applyToneStages();

    auto position = -1.0;

    if (asset != nullptr && sampleVoice.isActive() && asset->getNumFrames() > 0)
        position = std::clamp (sampleVoice.getPositionFrames() / static_cast<double> (asset->getNumFrames()), 0.0, 1.0);

    publishHeardSamplePlayhead (snapshot.serial, position, numSamples);
    samplePlayback.release (samplePlaybackSlot);

    if (overflowed)
        scheduler.reset();
}

//==============================================================================
void TrackEngine::processInstrumentTrack (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiInput,
                                          const TransportBlock& transport,
                                          const juce::Optional<juce::AudioPlayHead::PositionInfo>& hostPosition,
                                          double samplesPerQuarter, double stepLength, const PlaybackOrder& workingOrder,
                                          StepMask effectiveSteps, const StepSettingsPlaybackSnapshot& modulated,
                                          bool recomputeToneStep, bool speedChanged, std::int64_t currentStep,
                                          int clickGuardMicroseconds, const std::array<float, 8>& macros) noexcept
{
    const auto numSamples = buffer.getNumSamples();
    const auto flush = numSamples >= 1 && noteFlushRequest.exchange (false, std::memory_order_acq_rel);
    const auto& events = scheduler.getEventBuffer();
    const auto lastSample = std::max (numSamples, 1) - 1;

    // Where the child is silenced, every note it was sent gets a note-off of its own: most VST3
    // children never see controller 123. `sounding` follows the scheduler's notes as they are
    // added; the pass-through input is followed at the cap, from the whole buffer.
    auto sounding = childSoundingNotes;

    // The input is in time order; raw bytes, since a long system-exclusive message would allocate.
    const auto inputNoteOnAt = [&midiInput, lastSample] (int sample)
    {
        for (const auto metadata : midiInput)
        {
            const auto position = std::clamp (metadata.samplePosition, 0, lastSample);

            if (position > sample)
                break;

            if (position == sample && metadata.numBytes >= 3 && (metadata.data[0] & 0xf0) == 0x90 && metadata.data[2] != 0)
                return true;
        }

        return false;
    };

    if (events.overflow)
    {
        addChildAllNotesOff (sounding, 0, inputNoteOnAt (0));
        scheduler.reset();
    }
    else
    {
        const auto written = events.written();
        const auto stopsAtStart = std::any_of (written.begin(), written.end(), [] (const ScheduledNoteEvent& e)
                                               { return e.kind == ScheduledNoteEvent::Kind::stop && e.sampleOffset == 0; });

        const auto noteOnFollows = [&] (std::size_t from, int sample)
        {
            const auto rest = written.subspan (std::min (from, written.size()));
            const auto later = std::any_of (rest.begin(), rest.end(), [sample] (const ScheduledNoteEvent& e)
                                            { return e.kind == ScheduledNoteEvent::Kind::noteOn && e.sampleOffset == sample; });
            return later || inputNoteOnAt (sample);
        };

        if (flush && ! stopsAtStart)
            addChildAllNotesOff (sounding, 0, noteOnFollows (0, 0));

        for (std::size_t index = 0; index < written.size(); ++index)
        {
            const auto& event = written[index];

            switch (event.kind)
            {
                case ScheduledNoteEvent::Kind::stop:
                    addChildAllNotesOff (sounding, event.sampleOffset, noteOnFollows (index + 1, event.sampleOffset));
                    break;

                case ScheduledNoteEvent::Kind::noteOff:
                {
                    const auto message = juce::MidiMessage::noteOff (midiChannel, event.note);
                    childMidi.addEvent (message, event.sampleOffset);
                    sounding.track (message.getRawData(), message.getRawDataSize());
                    break;
                }

                case ScheduledNoteEvent::Kind::noteOn:
                {
                    const auto message = juce::MidiMessage::noteOn (midiChannel, event.note,
                                                                    static_cast<float> (event.velocity) / 127.0f);
                    childMidi.addEvent (message, event.sampleOffset);
                    sounding.track (message.getRawData(), message.getRawDataSize());
                    break;
                }

                default:
                    break;
            }
        }
    }

    // Pass-through, after the sequencer's own events: capped so the child MIDI stays within its
    // reservation, and so the child's own event limit never drops anything. A cut must still have
    // room for a note-off per note that may then be held, and for controller 123. Without input
    // there is nothing to pass or cut, and counting the held notes is most of the work.
    if (! midiInput.isEmpty())
    {
        const auto room = maxChildEventsPerBlock - childMidi.getNumEvents();
        auto mayBeHeld = childSoundingNotes;

        for (const auto metadata : childMidi)
            mayBeHeld.includeNoteOn (metadata.data, metadata.numBytes);

        auto mayBeHeldCount = mayBeHeld.count();
        int copiedEvents = 0;
        int copiedBytes = 0;
        bool cut = false;

        for (const auto metadata : midiInput)
        {
            const auto startsNote = metadata.numBytes >= 3 && (metadata.data[0] & 0xf0) == 0x90 && metadata.data[2] != 0
                                 && ! mayBeHeld.isSounding ((metadata.data[0] & 0x0f) + 1, metadata.data[1] & 0x7f);
            const auto heldAfter = mayBeHeldCount + (startsNote ? 1 : 0);

            if (copiedBytes + metadata.numBytes > maxPassThroughBytes || copiedEvents + 1 + heldAfter + 1 > room)
            {
                cut = true;
                break;
            }

            childMidi.addEvent (metadata.data, metadata.numBytes, std::clamp (metadata.samplePosition, 0, lastSample));
            mayBeHeld.includeNoteOn (metadata.data, metadata.numBytes);
            mayBeHeldCount = heldAfter;
            ++copiedEvents;
            copiedBytes += metadata.numBytes;
        }

        if (cut)
        {
            // The note-offs that were cut away never reach the child: end everything it holds.
            auto held = childSoundingNotes;
            held.track (childMidi);
            addChildAllNotesOff (held, lastSample, false);
        }
    }

    const auto rendered = renderHostedBlock (buffer, transport, hostPosition, samplesPerQuarter, stepLength, workingOrder,
                                             effectiveSteps, currentStep, speedChanged, clickGuardMicroseconds, macros);

    if (rendered)
    {
        // The child took this block's MIDI: follow its notes in time order.
        childSoundingNotes.track (childMidi);

        toneStages.apply (buffer, transport, samplesPerQuarter, stepLength, workingOrder, effectiveSteps, modulated,
                          recomputeToneStep, currentStep, shufflesForBlock());
    }
    else if (numSamples >= 1 && hostedRuntime.isRenderExpected())
    {
        // A child that should have sounded missed this block: its notes may hang.
        noteFlushRequest.store (true, std::memory_order_release);
    }
}

void TrackEngine::addChildAllNotesOff (SoundingNotes& sounding, int sample, bool noteOnFollows) noexcept
{
    sounding.forEach ([this, sample] (int channel, int note)
    {
        childMidi.addEvent (juce::MidiMessage::noteOff (channel, note), sample);
    });

    sounding.clear();

    if (! noteOnFollows)
        childMidi.addEvent (juce::MidiMessage::allNotesOff (midiChannel), sample);
}
} // namespace quenova
