#include "engine/TrackEngine.h"

#include "model/WholeNumbers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

/*  Implementation notes

    - Everything but setRecorderCapture(), drainRecorderEvents(), getHeardTransportMarker() and
      applyRecordedStep() runs on the audio thread inside process(): no allocation, no lock. The
      queue is a juce::AbstractFifo with the audio thread as its only writer and the editor's
      timer as its only reader.
    - Positions come in two coordinates. The block's own (quarter notes from the pattern origin)
      recur on every pass of a host loop; the continuous timeline adds the loop offset, which
      grows by the loop length at every detected wrap, so that a note's length and a suppressed
      step's position stay comparable across the wrap.
    - A note may belong to a pass that has not begun yet (played just before the loop wraps).
      It takes the next pass number ahead of time, and the wrap, when it comes, counts that same
      number, so the editor sees one pass.
    - A sample track is heard one heard latency after it is rendered: its notes are mapped back
      through the heard timeline. An instrument track's child sounds the user's own notes at
      once, so it has no heard latency here.
*/

namespace quenova
{
namespace
{
constexpr double stepLengthTolerance = 1.0e-12;
constexpr double boundaryTolerance = 1.0e-9;
constexpr double gridTolerance = 1.0e-12;
constexpr double largestAbsoluteStep = 9.0e18;
constexpr double largestHistoryStepRatio = 9.0e15;
constexpr int maxHeardStepsPerBlock = 64;
constexpr int maxBoundariesChecked = 4096;
constexpr int sustainPedalController = 64;

constexpr int recorderOff = static_cast<int> (RecorderMode::off);
constexpr int recorderLive = static_cast<int> (RecorderMode::live);
constexpr int recorderStep = static_cast<int> (RecorderMode::stepRecorder);

bool sameStepLength (double a, double b) noexcept
{
    return std::abs (a - b) <= stepLengthTolerance;
}

/** Samples per quarter note of a block; 0 when its rate or tempo is not positive. */
double recorderSamplesPerQuarter (const TransportBlock& transport) noexcept
{
    if (! (transport.sampleRate > 0.0) || ! (transport.bpm > 0.0))
        return 0.0;

    const auto samplesPerQuarter = transport.sampleRate * 60.0 / transport.bpm;
    return std::isfinite (samplesPerQuarter) ? samplesPerQuarter : 0.0;
}

std::int32_t generationOf (const TransportBlock& transport) noexcept
{
    return static_cast<std::int32_t> (transport.transportGeneration);
}
} // namespace

/** What the whole block shares: its timing, its host loop, where it lies on the timeline. No
    default values: captureRecorderInput() sets every field, and a zero-fill first would be a slow
    string store in every block.
*/
struct TrackEngine::RecorderBlock
{
    int mode;
    bool sampleTrack;
    int heardLatencySamples;
    bool positional;
    double samplesPerQuarter;
    double lengthQuarterNotes;
    double startPpq;
    double stepLength;
    double wrapTolerance;
    bool loopValid;
    double loopStart, loopEnd;
    std::int32_t transportGeneration;
    std::int64_t startSample;
    int numSamples;
};

/** Where one note was heard, and the musical context in force there. */
struct TrackEngine::RecorderNoteTiming
{
    bool timed = false;
    bool throughHeardTimeline = false;
    double ppq = 0.0;                    // heard position, block coordinates
    double segmentStartPpq = 0.0;
    double samplesPerQuarter = 0.0;
    double stepLength = 0.0;
    double wrapTolerance = 0.0;
    bool loopValid = false;
    double loopStart = 0.0, loopEnd = 0.0;
    std::int32_t pass = 0, previousPass = 0, transportGeneration = 0;
    double loopOffset = 0.0;
    bool afterWrap = false;

    bool movedAway = false;              // the transport later left this pass without wrapping
    bool passedLoopEnd = false;          // the loop end was passed without wrapping
    bool laterWrapped = false;           // this pass later wrapped into `wrappedPass`
    std::int32_t wrappedPass = 0;
};

//==============================================================================
// Message thread

void TrackEngine::setRecorderCapture (RecorderMode mode) noexcept
{
    recorderMode.store (static_cast<int> (mode), std::memory_order_release);
}

int TrackEngine::drainRecorderEvents (RecorderEvent* out, int maxCount) noexcept
{
    if (out == nullptr || maxCount <= 0)
        return 0;

    int copied = 0;
    const auto scope = recorderQueue.read (maxCount);
    scope.forEach ([&] (int index) { out[copied++] = recorderEvents[static_cast<std::size_t> (index)]; });
    return copied;
}

TrackEngine::HeardTransportMarker TrackEngine::getHeardTransportMarker() const noexcept
{
    return { heardTransportValid.load (std::memory_order_acquire),
             heardTransportGeneration.load (std::memory_order_acquire) };
}

bool TrackEngine::applyRecordedStep (int step, int note, int velocity, const juce::CriticalSection& callerLock)
{
    if (! StepSettingsModel::isValidStep (step) || ! StepSettingsModel::isValidNote (note)
        || ! StepSettingsModel::isValidVelocity (velocity))
        return false;

    const juce::ScopedLock editScope (editLock);
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    auto mask = enabledSteps;
    mask.set (step);

    if (mask == enabledSteps && stepSettings.getStepNoteOverride (step) == note
        && stepSettings.getStepVelocityOverride (step) == velocity)
        return false;

    auto working = stepSettings;

    if (! working.setStepNoteOverride (step, note) || ! working.setStepVelocityOverride (step, velocity))
        return false;

    auto slot = prepareStepSettingsPlaybackSnapshotUnlocked (working);

    // While the caller holds its lock the audio callback is between blocks: a slot it pinned
    // a moment ago is free again.
    const juce::ScopedLock callerScope (callerLock);

    if (slot < 0)
        slot = prepareStepSettingsPlaybackSnapshotUnlocked (working);

    if (slot < 0)
        return false;

    stepSettings = working;
    stampEnabledStepsUnlocked (slot, mask);
    stepSettingsRing.publish (slot);
    stepSettingsPublicationPending = false;
    return true;
}

void TrackEngine::stampEnabledStepsUnlocked (int slot, StepMask mask)
{
    enabledSteps = mask;

    if (slot >= 0)
        stepSettingsRing.writable (slot).enabledSteps = mask;
}

//==============================================================================
// Audio thread

void TrackEngine::setRecorderNoteEntryHold (bool held) noexcept
{
    recorderNoteEntryHold = held;
}

void TrackEngine::pushRecorderEvent (const RecorderEvent& event) noexcept
{
    const auto scope = recorderQueue.write (1);
    scope.forEach ([&] (int index) { recorderEvents[static_cast<std::size_t> (index)] = event; });
}

void TrackEngine::releaseRecorderHeldNotes() noexcept
{
    auto& state = recorder;

    for (int note = 0; note < 128; ++note)
    {
        auto& held = state.heldNotes[static_cast<std::size_t> (note)];

        if (! held)
            continue;

        held = false;

        RecorderEvent event;
        event.kind = RecorderEvent::noteOff;
        event.mode = state.lastMode;
        event.note = static_cast<std::uint8_t> (note);
        event.velocity = 0;
        event.timed = state.lastPositional;
        event.positionQuarterNotes = state.lastEndPpq + state.loopOffsetQuarterNotes;
        event.stepLengthQuarterNotes = 0.0;
        event.pass = state.pass;
        event.transportGeneration = state.lastTransportGeneration;
        pushRecorderEvent (event);
    }
}

void TrackEngine::dropRecorderTimeline() noexcept
{
    recorder.timeline.clear();
    recorder.stoppedNewestSlot = -1;
    recorder.playingNewestSlot = -1;
    recorder.heardStepStart = 0;
    recorder.heardStepCount = 0;
    recorder.heardSpanValid = false;
    clearRecorderHeardTransport();
}

void TrackEngine::clearRecorderHeardTransport() noexcept
{
    heardTransportValid.store (false, std::memory_order_release);
}

// Flattened: the short paths are inlined into it; the general path is never inlined.
[[gnu::flatten]] void TrackEngine::captureRecorderInput (const juce::MidiBuffer& midiInput, const TransportBlock& transport,
                                                         const juce::Optional<juce::AudioPlayHead::PositionInfo>& hostPosition,
                                                         double stepLength, const PlaybackOrder& order) noexcept
{
    const auto mode = recorderModeForBlock();
    const auto isSampleTrack = sampleTrack.load (std::memory_order_acquire);

    // The short paths first: the general path's frame is set up only where they decline.
    if (transport.playing ? (blockCachesEnabled && mode == recorderOff && recorder.lastMode == recorderOff
                             && continuePlayingRecorderBlock (transport, hostPosition, stepLength, isSampleTrack, order))
                          : continueStoppedRecorderBlockIfOff (transport, isSampleTrack, mode))
        return;

    captureRecorderInputInGeneral (midiInput, transport, hostPosition, stepLength, order, mode, isSampleTrack);
}

void TrackEngine::captureRecorderInputInGeneral (const juce::MidiBuffer& midiInput, const TransportBlock& transport,
                                                 const juce::Optional<juce::AudioPlayHead::PositionInfo>& hostPosition,
                                                 double stepLength, const PlaybackOrder& order, int mode,
                                                 bool isSampleTrack) noexcept
{
    auto& state = recorder;

    // The general path may move the newest segment.
    state.stoppedNewestSlot = -1;
    state.playingNewestSlot = -1;

    // A playing sample track reads and usually extends the newest heard segment below: its line
    // is fetched while the block's timing is worked out.
    if (isSampleTrack)
        state.timeline.prefetchNewest();

    // 1. Block timing
    const auto& timing = recorderTimingForBlock (transport);
    RecorderBlock block;
    block.mode = mode;
    block.sampleTrack = isSampleTrack;
    block.heardLatencySamples = block.sampleTrack ? std::max (heardLatencySamples.load (std::memory_order_relaxed), 0) : 0;
    block.numSamples = timing.numSamples;
    block.samplesPerQuarter = timing.samplesPerQuarter;
    block.lengthQuarterNotes = timing.lengthQuarterNotes;
    block.startPpq = transport.ppqPosition;
    block.stepLength = stepLength;
    block.wrapTolerance = timing.wrapTolerance;
    block.transportGeneration = generationOf (transport);
    block.positional = transport.playing && transport.positionValid && std::isfinite (block.startPpq)
                    && stepLength > 0.0 && std::isfinite (stepLength) && block.samplesPerQuarter > 0.0;
    block.loopValid = false;
    block.loopStart = 0.0;
    block.loopEnd = 0.0;
    block.startSample = 0;

    if (hostPosition.hasValue() && hostPosition->getIsLooping())
    {
        if (const auto loop = hostPosition->getLoopPoints(); loop.hasValue())
        {
            block.loopStart = loop->ppqStart - transport.originPpq;
            block.loopEnd = loop->ppqEnd - transport.originPpq;
            block.loopValid = std::isfinite (block.loopStart) && std::isfinite (block.loopEnd) && block.loopEnd > block.loopStart;
        }
    }

    const auto S = block.startPpq;
    const auto e = block.wrapTolerance;
    const auto halfSample = timing.halfSampleQuarterNotes;

    // A restart that continues from the loop start as far as the last block ran past the loop end.
    const auto wrapped = block.loopValid && block.positional && transport.restarted && state.lastPositional
                      && state.lastEndPpq >= block.loopEnd - e && S >= block.loopStart - e && S < block.loopEnd
                      && std::abs (state.lastEndPpq - block.loopEnd - (S - block.loopStart)) <= e;
    const auto continues = block.positional && state.lastPositional && (wrapped || ! transport.restarted);

    if (continues && ! wrapped)
        state.captureReferencePpq = std::max (state.lastEndLessHalfSamplePpq, S - stepLength);
    else
        state.captureReferencePpq = block.positional ? S - halfSample : S;

    if (state.lastMode == recorderLive && (block.mode != recorderLive || ! continues))
        releaseRecorderHeldNotes();

    if (block.mode != state.lastMode)
    {
        if (state.lastMode != recorderOff)
        {
            RecorderEvent ended;
            ended.kind = RecorderEvent::recordingEnded;
            ended.mode = state.lastMode;
            ended.transportGeneration = state.lastTransportGeneration;
            pushRecorderEvent (ended);
        }

        state.lastMode = static_cast<std::uint8_t> (block.mode);
        state.heldNotes.fill (false);
        state.sustainPedalDown = false;
        state.suppressedCount = 0;
    }

    if (wrapped)
    {
        state.loopOffsetQuarterNotes += block.loopEnd - block.loopStart;
        state.previousPass = state.pass;
        state.pass = std::max (state.nextPass, state.pass + 1);
        state.afterWrap = true;
    }
    else if (! continues)
    {
        state.lastPositional = false;
        state.afterWrap = false;
        state.suppressedCount = 0;
        state.loopOffsetQuarterNotes = 0.0;

        if (block.positional)
            state.pass = std::max (state.pass, state.nextPass) + 1;
    }

    if (block.positional)
    {
        state.lastTransportGeneration = block.transportGeneration;
        state.lastEndPpq = S + block.lengthQuarterNotes;
        state.lastEndLessHalfSamplePpq = state.lastEndPpq - halfSample;
        state.lastPositional = true;
    }

    // 2. Heard timeline and heard-step history
    block.startSample = state.timelineSamples;
    state.timelineSamples += block.numSamples;

    const auto resetCount = playheadResetCount.load (std::memory_order_acquire);

    if (resetCount != state.lastSeenPlayheadResetCount)
    {
        state.lastSeenPlayheadResetCount = resetCount;
        dropRecorderTimeline();
    }

    // A block that continues the last one without a wrap, with no host loop to cross or pass,
    // usually extends the newest segment: tested in place, with no segment of its own filled in.
    const auto extended = blockCachesEnabled && block.sampleTrack && block.positional && continues && ! wrapped
                       && ! block.loopValid
                       && state.timeline.extendByContinuation ({ block.startSample, state.timelineSamples, S,
                                                                 block.samplesPerQuarter, timing.quarterNotesPerSample,
                                                                 stepLength, e, state.pass,
                                                                 state.previousPass, block.transportGeneration,
                                                                 state.loopOffsetQuarterNotes, state.afterWrap });

    if (block.sampleTrack && ! extended)
    {
        // Filled in place, every field: a fresh segment would be zero-filled first.
        auto& segment = state.blockSegment;
        segment.startSample = block.startSample;
        segment.endSample = state.timelineSamples;
        segment.positional = block.positional;
        segment.startPpq = block.positional ? S : 0.0;
        segment.samplesPerQuarter = block.positional ? block.samplesPerQuarter : 0.0;
        segment.stepLength = block.positional ? stepLength : 0.0;
        segment.wrapTolerance = block.positional ? e : 0.0;
        segment.loopActive = block.positional && block.loopValid;
        segment.loopStart = block.positional && block.loopValid ? block.loopStart : 0.0;
        segment.loopEnd = block.positional && block.loopValid ? block.loopEnd : 0.0;
        segment.pass = block.positional ? state.pass : 0;
        segment.previousPass = block.positional ? state.previousPass : 0;
        segment.transportGeneration = block.positional ? block.transportGeneration : 0;
        segment.loopOffset = block.positional ? state.loopOffsetQuarterNotes : 0.0;
        segment.afterWrap = block.positional && state.afterWrap;

        state.timeline.add (segment, continues && ! wrapped);
    }

    // Kept only by a block that continued the last one: the block after a restart or a
    // relocation keeps it, so the restart itself, already the costliest block, does not.
    if (blockCachesEnabled && block.sampleTrack && block.positional && ! block.loopValid && continues && ! wrapped)
        keepPlayingNewestSegment (block);

    if (block.sampleTrack && block.positional)
        recordHeardSteps (S, block.lengthQuarterNotes, stepLength, order);

    // 3. Heard-transport marker
    const auto heardSample = publishHeardTransportMarker (block.heardLatencySamples, block.transportGeneration,
                                                          block.positional);

    // 4. Notes
    if (block.mode != recorderOff)
        for (const auto metadata : midiInput)
            captureRecorderMessage (block, metadata, order);

    state.lastHeardSample = std::max (heardSample, state.lastHeardSample);
}

const TrackEngine::RecorderTiming& TrackEngine::recorderTimingForBlock (const TransportBlock& transport) noexcept
{
    auto& kept = recorder.keptTiming;
    const auto numSamples = std::max (transport.numSamples, 0);
    const auto rateBits = std::bit_cast<std::uint64_t> (transport.sampleRate);
    const auto bpmBits = std::bit_cast<std::uint64_t> (transport.bpm);

    // Four divisions, the same for every block of one tempo and length.
    if (! (blockCachesEnabled && kept.valid && kept.rateBits == rateBits && kept.bpmBits == bpmBits
           && kept.numSamples == numSamples))
    {
        const auto samplesPerQuarter = recorderSamplesPerQuarter (transport);
        const auto lengthQuarterNotes = samplesPerQuarter > 0.0 ? numSamples / samplesPerQuarter : 0.0;
        kept = { true, numSamples, rateBits, bpmBits, samplesPerQuarter, lengthQuarterNotes,
                 0.02 * lengthQuarterNotes + 0.0025, samplesPerQuarter > 0.0 ? 0.5 / samplesPerQuarter : 0.0,
                 samplesPerQuarter > 0.0 ? 1.0 / samplesPerQuarter : 0.0 };
    }

    return kept;
}

// Flattened: what the stopped path calls in this file is inlined into it.
[[gnu::flatten]] bool TrackEngine::continueStoppedRecorderBlockIfOff (const TransportBlock& transport, bool isSampleTrack,
                                                                    int mode) noexcept
{
    return idleEarlyOutEnabled && ! transport.playing && mode == recorderOff && recorder.lastMode == recorderOff
        && continueStoppedRecorderBlock (transport, isSampleTrack);
}

bool TrackEngine::continueStoppedRecorderBlock (const TransportBlock& transport, bool isSampleTrack) noexcept
{
    // A stopped block with the recorder off, on a timeline whose newest segment is not positional
    // either: the general path would only move the timeline on, extend that segment, keep the
    // loop bookkeeping reset and publish the marker.
    auto& state = recorder;
    const auto numSamples = std::max (transport.numSamples, 0);

    if (playheadResetCount.load (std::memory_order_acquire) != state.lastSeenPlayheadResetCount)
        return false;

    const auto extends = isSampleTrack && numSamples > 0;

    // A block that moves the timeline on without extending the segment leaves it behind.
    if (! extends && numSamples > 0)
        state.stoppedNewestSlot = -1;

    if (extends && state.stoppedNewestSlot < 0)
    {
        const auto slot = state.timeline.newestSlot();

        if (slot < 0)
            return false;

        const auto& segment = state.timeline.segments[static_cast<std::size_t> (slot)];

        if (segment.positional || segment.endSample != state.timelineSamples)
            return false;

        state.stoppedNewestSlot = slot;
        state.stoppedNewestStartSample = segment.startSample;
    }

    // The slot the last stopped block extended is still the newest segment as that block left it:
    // nothing else has touched the timeline since (the general path and a drop forget the slot).
    // Only written, never read: a block touches its line only to store the new end.
    auto* const newest = extends ? &state.timeline.segments[static_cast<std::size_t> (state.stoppedNewestSlot)] : nullptr;
    jassert (newest == nullptr
             || (state.stoppedNewestSlot == state.timeline.newestSlot() && ! newest->positional
                 && newest->endSample == state.timelineSamples && newest->startSample == state.stoppedNewestStartSample));

    state.captureReferencePpq = transport.ppqPosition;
    state.lastPositional = false;
    state.playingNewestSlot = -1;
    state.afterWrap = false;
    state.suppressedCount = 0;
    state.loopOffsetQuarterNotes = 0.0;
    state.timelineSamples += numSamples;

    if (newest != nullptr)
    {
        // What HeardTimeline::extendNewest() does, on the slot already at hand.
        newest->endSample = state.timelineSamples;
        newest->wrapTolerance = 0.0;
    }

    const auto latency = isSampleTrack ? std::max (heardLatencySamples.load (std::memory_order_relaxed), 0) : 0;
    const auto generation = generationOf (transport);
    const auto heardSample = std::max (state.timelineSamples - latency - 1, state.lastHeardSample);

    // Heard inside the newest segment, which is not positional: what the search would find.
    if (latency > 0 && newest != nullptr && heardSample >= state.stoppedNewestStartSample && heardSample < state.timelineSamples)
        storeHeardTransportMarker (false, generation, false);
    else
        publishHeardTransportMarker (latency, generation, false);

    state.lastHeardSample = std::max (heardSample, state.lastHeardSample);
    return true;
}

// Flattened: what the short path calls in this file is inlined into it.
[[gnu::flatten]] bool TrackEngine::continuePlayingRecorderBlock (const TransportBlock& transport,
                                                                 const juce::Optional<juce::AudioPlayHead::PositionInfo>& hostPosition,
                                                                 double stepLength, bool isSampleTrack,
                                                                 const PlaybackOrder& order) noexcept
{
    // A playing block with the recorder off now and in the last block, continuing that block
    // without a wrap and with no host loop: the general path would only keep the block's end and
    // capture reference, move the timeline on, extend the newest segment, record the heard steps
    // and publish the marker. Every test below is one the general path makes, on the values it
    // would compare; anything else (including a position too close to the tolerance's edge to
    // tell without dividing) goes to the general path, with nothing changed here.
    auto& state = recorder;
    const auto& timing = state.keptTiming;
    const auto S = transport.ppqPosition;

    // Not restarted (so no wrap either), positional, in the kept timing (the same rate, tempo and
    // length: the same samples per quarter note) and the last block's generation.
    if (transport.restarted || ! transport.positionValid || transport.numSamples <= 0
        || timing.numSamples != transport.numSamples || timing.rateBits != std::bit_cast<std::uint64_t> (transport.sampleRate)
        || timing.bpmBits != std::bit_cast<std::uint64_t> (transport.bpm)
        || generationOf (transport) != state.lastTransportGeneration
        || (hostPosition.hasValue() && hostPosition->getIsLooping())
        || playheadResetCount.load (std::memory_order_acquire) != state.lastSeenPlayheadResetCount)
        return false;

    jassert (state.stoppedNewestSlot < 0);

    if (isSampleTrack)
    {
        // The block extends the newest heard segment: the one the last playing block left, in
        // the pass, generation, loop offset and timing this block has (so the last block was
        // positional, and the timing's samples per quarter note is positive), at the step length
        // kept with it (so that is positive and finite). Only the position is left to test, and
        // a position that is not finite fails it.
        if (state.playingNewestSlot < 0 || state.playingNewestStepLengthBits != std::bit_cast<std::uint64_t> (stepLength))
            return false;

        jassert (state.lastPositional && timing.samplesPerQuarter > 0.0);

        const auto quotient = static_cast<double> (state.timelineSamples - state.playingNewestStartSample)
                            * timing.quarterNotesPerSample;

        if (! (quotient <= state.playingNewestQuotientBound)
            || ! (std::abs (state.playingNewestStartPpq + quotient - S) <= state.playingNewestSureDistance))
            return false;

        jassert (HeardTimeline::continuationVerdict (state.playingNewestStartPpq,
                                                     static_cast<double> (state.timelineSamples - state.playingNewestStartSample),
                                                     timing.quarterNotesPerSample, S) > 0);
    }
    else if (! state.lastPositional || ! timing.valid || ! (timing.samplesPerQuarter > 0.0) || ! std::isfinite (S)
             || ! (stepLength > 0.0) || ! std::isfinite (stepLength))
    {
        return false;
    }

    state.captureReferencePpq = std::max (state.lastEndLessHalfSamplePpq, S - stepLength);
    state.lastEndPpq = S + timing.lengthQuarterNotes;
    state.lastEndLessHalfSamplePpq = state.lastEndPpq - timing.halfSampleQuarterNotes;
    state.timelineSamples += timing.numSamples;

    const auto generation = state.lastTransportGeneration;

    if (! isSampleTrack)
    {
        // Moving the timeline on without extending a segment leaves the kept one behind.
        state.playingNewestSlot = -1;
        storeHeardTransportMarker (true, generation, true);
        state.lastHeardSample = std::max (state.timelineSamples - 1, state.lastHeardSample);
        return true;
    }

    // What extendByContinuation() does, on the slot at hand (the tolerance it stores is the one
    // there already: the same timing set it).
    auto& newest = state.timeline.segments[static_cast<std::size_t> (state.playingNewestSlot)];
    jassert (state.playingNewestSlot == state.timeline.newestSlot() && newest.positional && ! newest.loopActive
             && newest.endSample == state.timelineSamples - timing.numSamples
             && newest.startSample == state.playingNewestStartSample && newest.startPpq == state.playingNewestStartPpq
             && newest.transportGeneration == generation && newest.pass == state.pass
             && newest.wrapTolerance == timing.wrapTolerance && newest.samplesPerQuarter == timing.samplesPerQuarter);
    newest.endSample = state.timelineSamples;

    recordHeardSteps (S, timing.lengthQuarterNotes, stepLength, order);

    // Heard inside the newest segment, which is positional and of this generation: what the
    // search would find.
    const auto latency = std::max (heardLatencySamples.load (std::memory_order_relaxed), 0);
    const auto heardSample = std::max (state.timelineSamples - latency - 1, state.lastHeardSample);

    if (latency == 0 || (heardSample >= state.playingNewestStartSample && heardSample < state.timelineSamples))
        storeHeardTransportMarker (true, generation, true);
    else
        publishHeardTransportMarker (latency, generation, true);

    state.lastHeardSample = std::max (heardSample, state.lastHeardSample);
    return true;
}

void TrackEngine::keepPlayingNewestSegment (const RecorderBlock& block) noexcept
{
    auto& state = recorder;
    const auto slot = state.timeline.newestSlot();

    if (slot < 0)
        return;

    const auto& newest = state.timeline.segments[static_cast<std::size_t> (slot)];

    // Everything extendByContinuation() compares besides the position, as a block continuing this
    // one in the same timing, generation and step length would give it: the pass, the loop
    // offset and the rest change only in the general path, which forgets the slot first.
    if (newest.endSample != state.timelineSamples || ! newest.positional || newest.loopActive || newest.loopStart != 0.0
        || newest.loopEnd != 0.0 || newest.samplesPerQuarter != block.samplesPerQuarter
        || newest.stepLength != block.stepLength || newest.wrapTolerance != block.wrapTolerance
        || newest.pass != state.pass || newest.previousPass != state.previousPass
        || newest.transportGeneration != block.transportGeneration || newest.loopOffset != state.loopOffsetQuarterNotes
        || newest.afterWrap != state.afterWrap)
        return;

    // A bound on the product well past where the segment ends now: a block past it takes the
    // general path once, which keeps a larger one.
    const auto quotient = static_cast<double> (state.timelineSamples - newest.startSample)
                        * state.keptTiming.quarterNotesPerSample;
    const auto quotientBound = std::max (4.0 * quotient, 4096.0);

    state.playingNewestSlot = slot;
    state.playingNewestStartSample = newest.startSample;
    state.playingNewestStartPpq = newest.startPpq;
    state.playingNewestStepLengthBits = std::bit_cast<std::uint64_t> (block.stepLength);
    state.playingNewestQuotientBound = quotientBound;
    state.playingNewestSureDistance = HeardTimeline::surelyJoiningDistance (newest.startPpq, quotientBound);
}

std::int64_t TrackEngine::publishHeardTransportMarker (int latencySamples, std::int32_t transportGeneration,
                                                       bool positional) noexcept
{
    const auto& state = recorder;
    const auto heardSample = std::max (state.timelineSamples - latencySamples - 1, state.lastHeardSample);

    if (latencySamples == 0)
    {
        storeHeardTransportMarker (positional, transportGeneration, true);
    }
    else
    {
        const auto index = state.timeline.find (heardSample);
        const auto heard = index >= 0 && state.timeline.at (index).positional;
        storeHeardTransportMarker (heard, heard ? state.timeline.at (index).transportGeneration : 0, heard);
    }

    return heardSample;
}

void TrackEngine::storeHeardTransportMarker (bool valid, std::int32_t transportGeneration, bool withGeneration) noexcept
{
    // A store that would write what is there already is left out, so a reader keeps its copy of
    // the line (the full path, which the tests compare with, always stores). A new generation is
    // still stored before the flag's release store, and the flag is stored after it even
    // unchanged: a reader that acquires the flag sees the generation stored with it.
    const auto skipsUnchanged = idleEarlyOutEnabled;

    if (withGeneration
        && (! skipsUnchanged || heardTransportGeneration.load (std::memory_order_relaxed) != transportGeneration))
    {
        heardTransportGeneration.store (transportGeneration, std::memory_order_relaxed);
        heardTransportValid.store (valid, std::memory_order_release);
        return;
    }

    if (! skipsUnchanged || heardTransportValid.load (std::memory_order_relaxed) != valid)
        heardTransportValid.store (valid, std::memory_order_release);
}

void TrackEngine::recordHeardSteps (double startPpq, double lengthQuarterNotes, double stepLength,
                                    const PlaybackOrder& order) noexcept
{
    auto& state = recorder;
    const auto Y = stepLength;
    const auto S = startPpq;

    // Most blocks lie inside the newest heard step: nothing to add.
    if (blockCachesEnabled && state.heardSpanValid && state.heardSpanPass == state.pass
        && state.heardSpanStepLengthBits == std::bit_cast<std::uint64_t> (Y)
        && state.heardSpan.covers (S, S + lengthQuarterNotes))
        return;

    const auto end = wholeNumbers::ceil ((S + lengthQuarterNotes) / Y);

    if (! (std::abs (S / Y) < largestHistoryStepRatio) || ! (std::abs (end) < largestHistoryStepRatio))
        return;

    const auto last = static_cast<std::int64_t> (end);
    const auto first = std::max (static_cast<std::int64_t> (wholeNumbers::floor (S / Y)), last - maxHeardStepsPerBlock);
    bool heardNewStep = false;

    for (auto k = first; k < last; ++k)
    {
        if (state.heardStepCount > 0)
        {
            const auto& newest = state.heardSteps[static_cast<std::size_t> ((state.heardStepStart + state.heardStepCount - 1)
                                                                            % recorderHistorySize)];

            if (newest.pass == state.pass && newest.absoluteStep == k && sameStepLength (newest.stepLength, Y))
                continue;
        }

        if (state.heardStepCount == recorderHistorySize)
        {
            state.heardStepStart = (state.heardStepStart + 1) % recorderHistorySize;
            --state.heardStepCount;
        }

        auto& entry = state.heardSteps[static_cast<std::size_t> ((state.heardStepStart + state.heardStepCount) % recorderHistorySize)];
        entry = { state.pass, order.sourceStepForAbsoluteStep (k, shufflesForBlock()), k, Y };
        ++state.heardStepCount;
        state.heardSpanValid = false;
        heardNewStep = true;
    }

    // The span is searched for in a step's second block: a block after a restart always hears a
    // new step, and a restart, already the costliest block, then does not pay the search too.
    if (blockCachesEnabled && ! heardNewStep)
        keepHeardStepSpan (Y);
}

void TrackEngine::keepHeardStepSpan (double stepLength) noexcept
{
    auto& state = recorder;
    const auto stepLengthBits = std::bit_cast<std::uint64_t> (stepLength);

    if (state.heardStepCount == 0
        || (state.heardSpanValid && state.heardSpanPass == state.pass && state.heardSpanStepLengthBits == stepLengthBits))
        return;

    const auto& newest = state.heardSteps[static_cast<std::size_t> ((state.heardStepStart + state.heardStepCount - 1)
                                                                    % recorderHistorySize)];

    // The span stands for "the newest step is already heard", which holds only in its pass and
    // at its step length.
    if (newest.pass != state.pass || ! sameStepLength (newest.stepLength, stepLength))
    {
        state.heardSpanValid = false;
        return;
    }

    const auto span = HeardStepSpan::of (newest.absoluteStep, stepLength);
    state.heardSpanValid = span.has_value();
    state.heardSpanPass = state.pass;
    state.heardSpanStepLengthBits = stepLengthBits;

    if (span.has_value())
        state.heardSpan = *span;
}

TrackEngine::RecorderNoteTiming TrackEngine::findRecorderNoteTiming (const RecorderBlock& block, int sampleOffset) noexcept
{
    auto& state = recorder;
    RecorderNoteTiming timing;

    if (block.heardLatencySamples == 0)
    {
        if (! block.positional)
            return timing;

        timing.timed = true;
        timing.ppq = block.startPpq + sampleOffset / block.samplesPerQuarter;
        timing.segmentStartPpq = block.startPpq;
        timing.samplesPerQuarter = block.samplesPerQuarter;
        timing.stepLength = block.stepLength;
        timing.wrapTolerance = block.wrapTolerance;
        timing.loopValid = block.loopValid;
        timing.loopStart = block.loopStart;
        timing.loopEnd = block.loopEnd;
        timing.pass = state.pass;
        timing.previousPass = state.previousPass;
        timing.transportGeneration = block.transportGeneration;
        timing.loopOffset = state.loopOffsetQuarterNotes;
        timing.afterWrap = state.afterWrap;
        return timing;
    }

    const auto heardSample = std::max (block.startSample + sampleOffset - block.heardLatencySamples, state.lastHeardSample);
    state.lastHeardSample = heardSample;

    const auto index = state.timeline.find (heardSample);

    if (index < 0 || ! state.timeline.at (index).positional)
        return timing;

    const auto& segment = state.timeline.at (index);
    timing.timed = true;
    timing.throughHeardTimeline = true;
    timing.ppq = segment.startPpq + static_cast<double> (heardSample - segment.startSample) / segment.samplesPerQuarter;
    timing.segmentStartPpq = segment.startPpq;
    timing.samplesPerQuarter = segment.samplesPerQuarter;
    timing.stepLength = segment.stepLength;
    timing.wrapTolerance = segment.wrapTolerance;
    timing.loopValid = segment.loopActive;
    timing.loopStart = segment.loopStart;
    timing.loopEnd = segment.loopEnd;
    timing.pass = segment.pass;
    timing.previousPass = segment.previousPass;
    timing.transportGeneration = segment.transportGeneration;
    timing.loopOffset = segment.loopOffset;
    timing.afterWrap = segment.afterWrap;

    // What became of this pass after the note was heard decides where a note near the loop end goes.
    for (int later = index + 1; later < state.timeline.size(); ++later)
    {
        const auto& next = state.timeline.at (later);

        if (! next.positional)
        {
            timing.movedAway = true;
            break;
        }

        if (next.pass == segment.pass)
        {
            if (segment.loopActive && next.startPpq >= segment.loopEnd)
                timing.passedLoopEnd = true;

            continue;
        }

        const auto followsByWrap = (next.afterWrap && next.previousPass == segment.pass)
                                || (segment.loopActive && next.loopActive
                                    && std::abs (next.startPpq - next.loopStart) <= next.wrapTolerance);

        if (followsByWrap)
        {
            timing.laterWrapped = true;
            timing.wrappedPass = next.pass;
        }
        else
        {
            timing.movedAway = true;
        }

        break;
    }

    return timing;
}

void TrackEngine::captureRecorderMessage (const RecorderBlock& block, const juce::MidiMessageMetadata& metadata,
                                          const PlaybackOrder& order) noexcept
{
    if (metadata.numBytes < 3 || metadata.data == nullptr)
        return;

    auto& state = recorder;
    const auto status = static_cast<int> (metadata.data[0]);
    const auto kind = status & 0xf0;
    const auto data1 = static_cast<int> (metadata.data[1]) & 0x7f;
    const auto data2 = static_cast<int> (metadata.data[2]) & 0x7f;

    const auto isNoteOff = kind == 0x80 || (kind == 0x90 && data2 == 0);
    const auto isNoteOn = kind == 0x90 && data2 > 0;
    const auto isPedal = kind == 0xb0 && data1 == sustainPedalController;

    if (! isNoteOff && ! isNoteOn && ! isPedal)
        return;

    const auto sampleOffset = std::clamp (metadata.samplePosition, 0, block.numSamples);
    const auto timing = findRecorderNoteTiming (block, sampleOffset);

    // The live timing fields every event of this message carries.
    RecorderEvent event;
    event.mode = static_cast<std::uint8_t> (block.mode);

    if (block.mode == recorderLive && timing.timed)
    {
        event.timed = true;
        event.positionQuarterNotes = timing.ppq + timing.loopOffset;
        event.stepLengthQuarterNotes = timing.stepLength;
        event.pass = timing.pass;
        event.transportGeneration = timing.transportGeneration;
    }

    if (isNoteOff)
    {
        auto& held = state.heldNotes[static_cast<std::size_t> (data1)];

        if (! held)
            return;

        held = false;
        event.kind = RecorderEvent::noteOff;
        event.note = static_cast<std::uint8_t> (data1);
        event.velocity = static_cast<std::uint8_t> (data2);
        pushRecorderEvent (event);
        return;
    }

    if (isPedal)
    {
        const auto down = (data2 & 0x40) != 0;

        if (down && ! state.sustainPedalDown && block.mode == recorderStep)
        {
            event.kind = RecorderEvent::sustainPedalPressed;
            event.note = static_cast<std::uint8_t> (sustainPedalController);
            event.velocity = static_cast<std::uint8_t> (data2);
            pushRecorderEvent (event);
        }

        state.sustainPedalDown = down;
        return;
    }

    if (recorderNoteEntryHold)
        return;

    if (block.mode == recorderStep)
    {
        // Held too, so the editor hears the key go up and the next key press records again.
        state.heldNotes[static_cast<std::size_t> (data1)] = true;
        event.kind = RecorderEvent::noteOn;
        event.note = static_cast<std::uint8_t> (data1);
        event.velocity = static_cast<std::uint8_t> (data2);
        pushRecorderEvent (event);
        return;
    }

    if (timing.timed)
        captureLiveNoteOn (block, timing, event, data1, data2, order);
}

TrackEngine::RecorderPlacement TrackEngine::placeLiveNote (const RecorderBlock& block, const RecorderNoteTiming& timing) noexcept
{
    const auto Y = timing.stepLength;
    const auto loopStart = timing.loopStart;
    const auto loopEnd = timing.loopEnd;
    const auto loopLength = loopEnd - loopStart;
    auto Z = timing.ppq;

    // Near the loop: a note heard past the loop end belongs to the next pass, one heard just
    // before the loop start after a wrap to the previous one.
    auto nearLoop = false;

    if (timing.loopValid)
    {
        if (! timing.throughHeardTimeline)
            nearLoop = block.startPpq < loopEnd && Z >= loopStart - block.wrapTolerance;
        else
            nearLoop = (Z < loopEnd && Z >= loopStart - timing.wrapTolerance)
                    || (Z >= loopEnd && timing.segmentStartPpq >= loopStart - timing.wrapTolerance
                        && timing.segmentStartPpq < loopEnd);
    }

    auto movedToNextPass = false;
    auto movedToPreviousPass = false;

    if (nearLoop)
    {
        if (Z >= loopEnd && ! timing.movedAway)
        {
            Z -= loopLength;
            movedToNextPass = true;
        }
        else if (Z < loopStart && timing.afterWrap)
        {
            Z += loopLength;
            movedToPreviousPass = true;
        }
    }

    // 5. Quantisation
    int passShift = movedToNextPass ? 1 : (movedToPreviousPass ? -1 : 0);
    auto k = wholeNumbers::round (Z / Y);
    auto d = k * Y - Z;

    if (nearLoop)
    {
        const auto firstInLoop = wholeNumbers::ceil (loopStart / Y - boundaryTolerance);
        const auto nextBoundary = Y * wholeNumbers::ceil (Z / Y - gridTolerance);

        if (! movedToNextPass && ! timing.passedLoopEnd && nextBoundary >= loopEnd - boundaryTolerance)
        {
            // A note never lands on the loop end itself: either the step it was played in, or
            // through the wrap on the first step of the loop.
            const auto current = wholeNumbers::floor (Z / Y + gridTolerance);
            const auto throughWrap = (loopEnd - Z) + (firstInLoop * Y - loopStart);

            if (! timing.movedAway && throughWrap < Z - current * Y)
            {
                passShift += 1;
                k = firstInLoop;
                d = throughWrap;
            }
            else
            {
                k = current;
                d = current * Y - Z;
            }
        }
        else if (movedToPreviousPass)
        {
            passShift = -1;
        }
        else if (k * Y < loopStart - boundaryTolerance)
        {
            d = firstInLoop * Y - Z;
            k = firstInLoop;

            if (timing.afterWrap)
            {
                const auto lastInLoop = wholeNumbers::ceil (loopEnd / Y - boundaryTolerance) - 1.0;
                const auto backThroughWrap = (Z - loopStart) + (loopEnd - lastInLoop * Y);

                if (backThroughWrap < d)
                {
                    passShift -= 1;
                    k = lastInLoop;
                    d = -backThroughWrap;
                }
            }
            else
            {
                passShift = 0;
            }
        }
    }

    return { k, d, passShift };
}

void TrackEngine::captureLiveNoteOn (const RecorderBlock& block, const RecorderNoteTiming& timing, const RecorderEvent& timingFields,
                                     int note, int velocity, const PlaybackOrder& order) noexcept
{
    auto& state = recorder;
    const auto placement = placeLiveNote (block, timing);
    const auto k = placement.absoluteStep;

    if (! std::isfinite (k) || std::abs (k) >= largestAbsoluteStep)
        return;

    const auto absoluteStep = static_cast<std::int64_t> (k);
    const auto passShift = placement.passShift;
    const auto Y = timing.stepLength;

    std::int32_t pass = timing.pass;

    if (timing.laterWrapped && passShift > 0)
    {
        pass = timing.wrappedPass;
    }
    else if (passShift < 0)
    {
        pass = timing.previousPass;
    }
    else if (passShift > 0)
    {
        // Numbered ahead of the wrap; the wrap counts the same number.
        pass = std::max (timing.pass + 1, state.nextPass);
        state.nextPass = pass;
    }

    auto sourceStep = -1;

    if (timing.throughHeardTimeline)
    {
        // The order may have changed since the step was heard: take the step that played.
        for (int i = state.heardStepCount - 1; i >= 0; --i)
        {
            const auto& entry = state.heardSteps[static_cast<std::size_t> ((state.heardStepStart + i) % recorderHistorySize)];

            if (entry.pass == pass && entry.absoluteStep == absoluteStep && sameStepLength (entry.stepLength, Y))
            {
                sourceStep = entry.sourceStep;
                break;
            }
        }
    }

    if (sourceStep < 0)
        sourceStep = order.sourceStepForAbsoluteStep (absoluteStep);

    if (! block.sampleTrack && placement.distanceQuarterNotes > 0.0)
        suppressRecordedStep (absoluteStep, Y, timingFields.positionQuarterNotes + placement.distanceQuarterNotes, timing.samplesPerQuarter);

    state.heldNotes[static_cast<std::size_t> (note)] = true;

    auto event = timingFields;
    event.kind = RecorderEvent::noteOn;
    event.note = static_cast<std::uint8_t> (note);
    event.velocity = static_cast<std::uint8_t> (velocity);
    event.pass = pass;
    event.absoluteStep = absoluteStep;
    event.step = sourceStep;
    pushRecorderEvent (event);
}

void TrackEngine::suppressRecordedStep (std::int64_t absoluteStep, double stepLength, double positionQuarterNotes,
                                        double samplesPerQuarter) noexcept
{
    auto& state = recorder;

    if (state.suppressedCount >= maxSuppressedRecordedSteps || ! (samplesPerQuarter > 0.0))
        return;

    const auto oneSample = 1.0 / samplesPerQuarter;

    for (int i = 0; i < state.suppressedCount; ++i)
    {
        const auto& entry = state.suppressed[static_cast<std::size_t> (i)];

        if (entry.absoluteStep == absoluteStep && sameStepLength (entry.stepLength, stepLength)
            && std::abs (entry.positionQuarterNotes - positionQuarterNotes) <= oneSample)
            return;
    }

    state.suppressed[static_cast<std::size_t> (state.suppressedCount++)] = { absoluteStep, stepLength, positionQuarterNotes };
}

StepMask TrackEngine::withoutSuppressedRecordedSteps (StepMask enabled, const TransportBlock& transport,
                                                      double stepLength, const PlaybackOrder& order) noexcept
{
    // Only live notes on an instrument track suppress steps: most blocks have none, and return
    // here before the work below sets up its frame.
    if (recorder.suppressedCount == 0)
        return enabled;

    return withoutSuppressedRecordedStepsInBlock (enabled, transport, stepLength, order);
}

StepMask TrackEngine::withoutSuppressedRecordedStepsInBlock (StepMask enabled, const TransportBlock& transport,
                                                             double stepLength, const PlaybackOrder& order) noexcept
{
    auto& state = recorder;
    const auto samplesPerQuarter = recorderSamplesPerQuarter (transport);
    const auto Y = stepLength;

    if (! (samplesPerQuarter > 0.0) || ! (Y > 0.0) || ! std::isfinite (Y)
        || ! std::isfinite (transport.ppqPosition))
        return enabled;

    const auto S = transport.ppqPosition;
    const auto oneSample = 1.0 / samplesPerQuarter;
    const auto L = std::max (transport.numSamples, 0) / samplesPerQuarter;
    const auto offset = state.loopOffsetQuarterNotes;
    const auto reference = state.captureReferencePpq;
    const auto windowEnd = S + L - oneSample / 2.0;
    const auto windowStart = std::min (S - oneSample, reference - boundaryTolerance);
    const auto continuousStart = S + offset;

    // Whether `sourceStep` also begins at another boundary of this block, away from the entry.
    const auto playsElsewhere = [&] (int sourceStep, double entryPosition)
    {
        const auto firstAfter = wholeNumbers::ceil (windowEnd / Y);

        if (! std::isfinite (firstAfter) || ! std::isfinite (reference) || firstAfter < wholeNumbers::floor (windowStart / Y))
            return false;

        const auto first = wholeNumbers::ceil ((reference - boundaryTolerance) / Y);

        if (! (std::abs (first) < largestAbsoluteStep) || ! (std::abs (firstAfter) < largestAbsoluteStep))
            return false;

        int checked = 0;

        for (auto j = static_cast<std::int64_t> (first); j * Y < windowEnd && checked < maxBoundariesChecked; ++j, ++checked)
        {
            const auto boundary = static_cast<double> (j) * Y;

            if (boundary < reference - boundaryTolerance)
                continue;

            if (order.sourceStepForAbsoluteStep (j) == sourceStep && std::abs (boundary + offset - entryPosition) > oneSample)
                return true;
        }

        return false;
    };

    int kept = 0;

    for (int i = 0; i < state.suppressedCount; ++i)
    {
        const auto entry = state.suppressed[static_cast<std::size_t> (i)];

        // Passed, or of another step speed: it can no longer be heard twice.
        if (! sameStepLength (entry.stepLength, Y) || ! (entry.positionQuarterNotes >= continuousStart - Y))
            continue;

        state.suppressed[static_cast<std::size_t> (kept++)] = entry;

        if (entry.positionQuarterNotes >= windowStart + offset && entry.positionQuarterNotes < continuousStart + L)
        {
            const auto sourceStep = order.sourceStepForAbsoluteStep (entry.absoluteStep);

            if (! playsElsewhere (sourceStep, entry.positionQuarterNotes))
                enabled.clear (sourceStep);
        }
    }

    state.suppressedCount = kept;
    return enabled;
}
} // namespace quenova
