#include "ui/editor/PluginEditor.h"

#include <cmath>

/*  Implementation notes

    Recording is split: the track engine captures notes on the audio thread and queues them
    (512 per track); the tick drains them, 128 at a time, and writes them as step edits.

    - One transport run of live recording is one host gesture, so one undo step. It stays open
      while the run is heard and closes a fixed number of ticks after the run is over, so late
      events still land in it.
    - A live note's length is only known at its note-off. Its slot remembers the step the
      note-on was written to; the slot is never overwritten while it still owes a length: a
      second note-on of the same key first ends the held one at its own position, and the same
      note-on reported twice leaves the held slot alone.
*/

namespace quenova
{
namespace
{
constexpr int recorderDrainBatch = 128;
constexpr int liveRecorderStopDrainTicks = 15;
constexpr int liveRecordingCloseTicks = 14;

/** Basis points of a step: exact up to one step, sixteenths of a step beyond, at most 128 steps. */
int recordedLengthBasisPoints (double ratio)
{
    if (! std::isfinite (ratio) || ratio <= 0.0)
        return 0;

    if (ratio <= 1.0)
        return static_cast<int> (std::round (ratio * 10000.0));

    return static_cast<int> (std::min (std::round (ratio * 16.0), 2048.0)) * 625;
}
} // namespace

//==============================================================================
bool PluginEditor::isRepeatedNoteOn (const LiveRecordingTrackNotes& notes, const RecorderEvent& event)
{
    for (const auto& entry : notes.recentNoteOns)
        if (entry.used && entry.pass == event.pass && entry.absoluteStep == event.absoluteStep
            && std::abs (entry.stepDuration - event.stepLengthQuarterNotes) <= 1.0e-12)
            return true;

    return false;
}

bool PluginEditor::serviceRecorder()
{
    if (recorderMode != RecorderMode::off)
        followRecorderTarget();

    const auto drainedNotes = drainRecorderEventsOfTracks();
    countDownLiveRecordingGesture();
    return drainedNotes;
}

void PluginEditor::followRecorderTarget()
{
    const bool holds = isTrackValid (selectedTrack)
                       && processor.recorderMode.load (std::memory_order_acquire) != static_cast<int> (RecorderMode::off)
                       && findRecorderTrackIndex() >= 0;

    if (! holds)
    {
        if (recorderMode == RecorderMode::live)
            recorderIdleTicks = liveRecorderStopDrainTicks;

        // A key played while recording must not come back as note entry.
        seenNoteEntryPacket = processor.lastNoteOn.load (std::memory_order_acquire);
        recorderMode = RecorderMode::off;
        recorderTrackId = 0;
        processor.setRecorder (RecorderMode::off, selectedTrack);
        refreshRecorderView();
        return;
    }

    const auto selectedId = processor.getTrackRuntimeId (selectedTrack);

    if (selectedId == recorderTrackId)
        return;

    recorderTrackId = selectedId;
    processor.setRecorder (recorderMode, selectedTrack);

    if (recorderMode == RecorderMode::stepRecorder)
        restartStepRecorderCursor();
}

bool PluginEditor::drainRecorderEventsOfTracks()
{
    std::array<RecorderEvent, recorderDrainBatch> events {};
    bool drainedNotes = false;

    for (int i = 0; i < processor.getTrackCount(); ++i)
    {
        const auto id = processor.getTrackRuntimeId (i);
        const bool isTarget = recorderMode != RecorderMode::off && id == recorderTrackId;
        const bool stepMode = isTarget && recorderMode == RecorderMode::stepRecorder;

        for (;;)
        {
            const auto count = processor.drainRecorderEvents (i, events.data(), recorderDrainBatch);

            if (count <= 0)
                break;

            for (int e = 0; e < count; ++e)
            {
                const auto& event = events[static_cast<std::size_t> (e)];
                drainedNotes = drainedNotes || event.kind == RecorderEvent::noteOn || event.kind == RecorderEvent::noteOff;
                handleRecorderEvent (i, id, stepMode, event);
            }
        }
    }

    return drainedNotes;
}

void PluginEditor::handleRecorderEvent (int trackIndex, std::uint64_t trackId, bool stepMode, const RecorderEvent& event)
{
    const bool live = event.mode == static_cast<std::uint8_t> (RecorderMode::live);
    const bool stepRecorder = event.mode == static_cast<std::uint8_t> (RecorderMode::stepRecorder);

    switch (event.kind)
    {
        case RecorderEvent::noteOn:
            if (live)
                handleLiveNoteOn (trackIndex, liveRecordingNotes[trackId], event);
            else if (stepRecorder && stepMode)
                handleStepRecorderNoteOn (trackIndex, event);
            break;

        case RecorderEvent::noteOff:
            if (live)
            {
                const auto found = liveRecordingNotes.find (trackId);

                if (found == liveRecordingNotes.end() || event.note >= 128)
                    break;

                auto& slot = found->second.heldNotes[event.note];
                const auto held = slot;
                slot = {};
                handleLiveNoteOff (trackIndex, held, event);
            }
            else if (event.note < 128 && stepRecorderHeldNotes[event.note])
            {
                stepRecorderHeldNotes[event.note] = false;
                --stepRecorderHeldCount;
            }
            break;

        case RecorderEvent::sustainPedalPressed:
            if (stepRecorder && stepMode)
                handleStepRecorderRest();
            break;

        case RecorderEvent::recordingEnded:
            if (live)
                liveRecordingNotes.erase (trackId);

            if (recorderMode != RecorderMode::live)
            {
                recorderIdleTicks = 0;
                closeLiveRecordingGesture();
            }
            break;

        default:
            break;
    }
}

void PluginEditor::handleLiveNoteOn (int trackIndex, LiveRecordingTrackNotes& notes, const RecorderEvent& event)
{
    if (! event.timed || event.step < 0 || event.note >= 128)
        return;

    auto& slot = notes.heldNotes[event.note];
    const bool repeat = isRepeatedNoteOn (notes, event);

    if (slot.active && slot.hasStep)
    {
        // The same note-on again: the held note keeps its slot, so its note-off still writes
        // its length.
        if (repeat)
            return;

        // A second note-on of a key that is still down ends the held note here.
        const auto held = slot;
        slot = {};
        handleLiveNoteOff (trackIndex, held, event);
    }

    slot = { true, false, -1, event.positionQuarterNotes, event.stepLengthQuarterNotes };

    if (repeat)
        return;

    notes.recentNoteOns[static_cast<std::size_t> (notes.recentWriteIndex)]
        = { true, event.pass, event.absoluteStep, event.stepLengthQuarterNotes };
    notes.recentWriteIndex = (notes.recentWriteIndex + 1) % static_cast<int> (notes.recentNoteOns.size());
    slot.hasStep = true;
    slot.step = event.step;

    keepLiveRecordingGesture (event.transportGeneration);
    processor.applyRecordedStep (trackIndex, event.step, event.note, event.velocity);
}

void PluginEditor::handleLiveNoteOff (int trackIndex, LiveHeldNote held, const RecorderEvent& event)
{
    if (! held.active || ! held.hasStep || ! event.timed || ! (held.stepDuration > 0.0))
        return;

    const auto ratio = (event.positionQuarterNotes - held.startPosition) / held.stepDuration;
    const auto length = recordedLengthBasisPoints (ratio);

    if (processor.isSampleTrack (trackIndex))
        return;

    keepLiveRecordingGesture (event.transportGeneration);
    processor.setStepsParameterOverride (trackIndex, StepParameterKind::length, StepMask::forStep (held.step), length);
}

void PluginEditor::handleStepRecorderNoteOn (int trackIndex, const RecorderEvent& event)
{
    if (event.note >= 128)
        return;

    const bool anotherKeyHeld = stepRecorderHeldCount > 0;

    if (! stepRecorderHeldNotes[event.note])
    {
        stepRecorderHeldNotes[event.note] = true;
        ++stepRecorderHeldCount;
    }

    // Of a chord only the first key records.
    if (anotherKeyHeld)
        return;

    const auto length = juce::jmax (1, processor.getTrackPatternLength (trackIndex));
    const auto step = ((stepRecorderCursor % length) + length) % length;
    stepRecorderCursor = (step + 1) % length;

    recorderIdleTicks = 0;
    closeLiveRecordingGesture();
    processor.applyRecordedStep (trackIndex, step, event.note, event.velocity);
}

void PluginEditor::handleStepRecorderRest()
{
    if (processor.recorderMode.load (std::memory_order_acquire) == static_cast<int> (RecorderMode::off))
        return;

    const auto track = findRecorderTrackIndex();

    if (! isTrackValid (track))
        return;

    const auto length = juce::jmax (1, processor.getTrackPatternLength (track));
    stepRecorderCursor = (((stepRecorderCursor + 1) % length) + length) % length;
    refreshRecorderView();
}

//==============================================================================
void PluginEditor::keepLiveRecordingGesture (std::int32_t transportGeneration)
{
    if (recorderGestureOpen
        && static_cast<std::uint32_t> (transportGeneration) <= static_cast<std::uint32_t> (recorderGestureGeneration))
        return;

    // A new transport run: the take before it is an undo step of its own.
    recorderIdleTicks = 0;
    closeLiveRecordingGesture();
    processor.beginHostStateChangeGesture();
    recorderGestureOpen = true;
    recorderGestureGeneration = transportGeneration;
}

void PluginEditor::closeLiveRecordingGesture()
{
    if (! recorderGestureOpen)
        return;

    recorderGestureOpen = false;
    processor.endHostStateChangeGesture (false);
}

bool PluginEditor::isLiveRecordingRunCurrent() const
{
    if (processor.sequencerRunning.load (std::memory_order_acquire)
        && processor.publishedTransportGeneration.load (std::memory_order_acquire) == recorderGestureGeneration)
        return true;

    // A sample track is heard later than it runs: its take lasts while the run is still heard.
    const auto track = findRecorderTrackIndex();

    if (track < 0 || ! processor.isSampleTrack (track))
        return false;

    const auto runtime = processor.getTrackRuntime (track);

    if (runtime == nullptr || runtime->engine == nullptr)
        return false;

    const auto marker = runtime->engine->getHeardTransportMarker();
    return marker.valid && static_cast<std::int32_t> (marker.transportGeneration) == recorderGestureGeneration;
}

void PluginEditor::countDownLiveRecordingGesture()
{
    const bool current = recorderGestureOpen && isLiveRecordingRunCurrent();

    if (current && recorderMode == RecorderMode::live)
    {
        recorderIdleTicks = 0;
        return;
    }

    if (! current && recorderGestureOpen && recorderIdleTicks == 0)
    {
        recorderIdleTicks = liveRecordingCloseTicks;
        return;
    }

    if (recorderIdleTicks > 0 && --recorderIdleTicks == 0)
        closeLiveRecordingGesture();
}

//==============================================================================
SequencerStepButton* PluginEditor::findHeldNoteEntryButton (int& trackIndex)
{
    for (int i = 0; i < static_cast<int> (trackSessions.size()); ++i)
    {
        auto* row = trackSessions[static_cast<std::size_t> (i)].component.get();

        if (row == nullptr)
            continue;

        for (auto& button : row->stepButtons)
            if (button != nullptr && button->isHeldForNoteEntry() && StepMask::isStepInRange (button->pressedStepIndex))
            {
                trackIndex = i;
                return button.get();
            }
    }

    return nullptr;
}

void PluginEditor::applyNoteEntry()
{
    const auto packet = processor.lastNoteOn.load (std::memory_order_acquire);

    if (packet == seenNoteEntryPacket)
        return;

    seenNoteEntryPacket = packet;
    const bool recorderBusy = recorderMode != RecorderMode::off || recorderIdleTicks > 0;

    // While recording, only a key played onto a held step is note entry.
    if ((recorderBusy && (packet & 0x80u) == 0) || ! sessionsMatchProcessor())
        return;

    int track = -1;
    auto* held = findHeldNoteEntryButton (track);
    StepMask mask;
    int heldStep = -1;

    if (held != nullptr)
    {
        held->pressConsumedByNoteEntry = true;
        heldStep = held->pressedStepIndex;
        mask = StepMask::forStep (heldStep);
    }
    else
    {
        if (recorderBusy || ! isTrackValid (selectedTrack) || selectedSteps.isEmpty())
            return;

        track = selectedTrack;
        mask = selectedSteps;
    }

    bool switchedOn = false;
    processor.beginHostStateChangeGesture();
    const auto changed = processor.setStepsParameterOverride (track, StepParameterKind::note, mask,
                                                              static_cast<int> (packet & 0x7Fu));

    if (heldStep >= 0 && ! processor.isStepEnabled (track, heldStep))
    {
        processor.setStepEnabled (track, heldStep, true);
        switchedOn = processor.isStepEnabled (track, heldStep);

        if (auto& row = trackSessions[static_cast<std::size_t> (track)].component)
            row->setEnabledSteps (processor.getEnabledStepsMask (track));
    }

    processor.endHostStateChangeGesture (false);

    if (switchedOn || changed)
    {
        updateInspectorSelection();
        refreshInspector();
    }
}
} // namespace quenova
