/*
 * Renders one audio block for a set of tracks and mixes them into the output buses. Each block
 * first gathers transport, macros, track settings and modulation, works out gains from them, then
 * runs in sub-blocks cut along the transport's segments. Within a sub-block, each track's MIDI is
 * filtered into its own buffer, its engine fills a scratch buffer shared by the tracks, and the
 * result is added to the output, delayed where tracks must line up. A track therefore has to be
 * mixed before the next one renders. Held notes, pedal, bend and pressure are remembered between
 * sub-blocks so that later routing can release them.
 */
#include "processor/PluginProcessor.h"

#include "engine/SegmentPlayHead.h"

#include <bit>
#include <cmath>

/*  Implementation notes

    Everything here runs on the host's audio thread with the framework's callback lock held, and
    takes no other lock and allocates nothing: each track's MIDI buffer is reserved for 524,288
    bytes at preparation, the scratch buffer for the prepared block size, the heard ring and the
    MIDI state are fixed arrays, and the delay lines are sized off the audio thread.

    MIDI limits: a track's buffer carries at most 4,096 events and 131,072 bytes of messages.
    Incoming events stop short of that (2,000 events and 124,784 bytes while recording, 4,094
    events and 131,066 bytes otherwise) so that a release burst always fits after them: a sub-block
    that overflows ends with the messages that release every note, so nothing hangs.
*/

namespace quenova
{
namespace
{
    constexpr int maximumEvents = 4096;
    constexpr int maximumEventBytes = 131072;
    // A release burst is at most 131 events per channel (128 note-offs, pedal, bend, pressure), so
    // 2,096 for 16 channels, and 2,000 + 2,096 is exactly 4,096. In bytes it is 130 * 3 + 2 = 392
    // per channel, 6,272 in all, and 124,784 + 6,272 stays under 131,072. Adding another message
    // to the burst means lowering both limits.
    constexpr int recordingEventLimit = 2000;
    constexpr int recordingByteLimit = 124784;
    constexpr int maximumHeardLatencySamples = 1048576;

    /** Counts what a track's MIDI buffer holds while it is filled. */
    struct MidiFill
    {
        // Held by reference, with the counts starting at zero, so the buffer must be empty when a
        // fill is created or the limits are checked against too small a total.
        juce::MidiBuffer& buffer;
        int events = 0;
        // Message bytes only; what the buffer itself stores around each event is not counted.
        int bytes = 0;

        // The sample is relative to the sub-block, not to the host block. Events added at an equal
        // sample keep the order in which they were added.
        void add (const std::uint8_t* data, int size, int sample) noexcept
        {
            buffer.addEvent (data, size, sample);
            ++events;
            bytes += size;
        }

        void add3 (std::uint8_t status, std::uint8_t first, std::uint8_t second, int sample) noexcept
        {
            const std::uint8_t data[] { status, first, second };
            add (data, 3, sample);
        }

        void add2 (std::uint8_t status, std::uint8_t first, int sample) noexcept
        {
            const std::uint8_t data[] { status, first };
            add (data, 2, sample);
        }
    };

    // Statuses 0x80 to 0xEF carry a channel in their low four bits. From 0xF0 on they are system
    // messages, where those bits mean something else, so the channel must not be read from them.
    bool isChannelMessage (std::uint8_t status) noexcept { return status >= 0x80 && status < 0xF0; }

    // Forgets the state without sending anything, so the releasing messages must already be in the
    // buffer. Takes an index of 0..15, while the functions that write messages take a channel of
    // 1..16.
    void clearChannelState (PluginProcessor::TrackRuntime& track, int channelIndex) noexcept
    {
        std::fill (std::begin (track.heldNotes[channelIndex]), std::end (track.heldNotes[channelIndex]), false);
        track.sustainValues[channelIndex] = 0;
        track.pitchBendOffCentre[channelIndex] = false;
        track.pressureNonZero[channelIndex] = false;
    }

    /** Releases everything the track holds on one channel (1..16) and forgets it. */
    void addReleaseBurst (PluginProcessor::TrackRuntime& track, MidiFill& fill, int channel, int sample) noexcept
    {
        const auto index = channel - 1;
        const auto noteOff = static_cast<std::uint8_t> (0x80 | index);

        // Only notes marked as held get a note-off, which keeps the burst small in the usual case
        // and empty for a channel with nothing held.
        for (int note = 0; note < 128; ++note)
            if (track.heldNotes[index][note])
                fill.add3 (noteOff, static_cast<std::uint8_t> (note), 0, sample);

        if (track.sustainValues[index] != 0)
            fill.add3 (static_cast<std::uint8_t> (0xB0 | index), 64, 0, sample);

        // Data bytes 0 and 64 give 64 * 128 + 0 = 8192, the centre of the 14-bit bend range and
        // the same value updateMidiState compares with.
        if (track.pitchBendOffCentre[index])
            fill.add3 (static_cast<std::uint8_t> (0xE0 | index), 0, 64, sample);

        if (track.pressureNonZero[index])
            fill.add2 (static_cast<std::uint8_t> (0xD0 | index), 0, sample);

        clearChannelState (track, index);
    }

    // Sends controller 123 (all notes off) and then 120 (all sound off) without looking at the
    // held state. That makes its size fixed at two events and six bytes, which the overflow limits
    // in routeTrackMidi count on.
    void addAllOff (MidiFill& fill, int channel, int sample) noexcept
    {
        const auto status = static_cast<std::uint8_t> (0xB0 | (channel - 1));
        fill.add3 (status, 123, 0, sample);
        fill.add3 (status, 120, 0, sample);
    }

    bool holdsNoteOn (const PluginProcessor::TrackRuntime& track, int channelIndex) noexcept
    {
        for (auto held : track.heldNotes[channelIndex])
            if (held)
                return true;

        return false;
    }

    /** While another track records: only what ends something this track holds reaches it. */
    bool endsSomethingHeld (const PluginProcessor::TrackRuntime& track, const std::uint8_t* data, int size) noexcept
    {
        // Every message that can end something has at least one data byte, so this also makes the
        // later read of data[1] valid. System messages never pass.
        if (size < 2 || ! isChannelMessage (data[0]))
            return false;

        const auto channelIndex = data[0] & 0x0F;
        const auto type = data[0] & 0xF0;

        // Channel pressure has a single data byte, so it is handled before the three-byte check
        // below would reject it.
        if (type == 0xD0)
            return track.pressureNonZero[channelIndex];

        if (size < 3)
            return false;

        switch (type)
        {
            case 0x80: return track.heldNotes[channelIndex][data[1] & 0x7F];
            // A note-on with velocity 0 counts as a note-off.
            case 0x90: return data[2] == 0 && track.heldNotes[channelIndex][data[1] & 0x7F];
            // Any bend passes while the wheel is off centre, not just the one that returns it, so
            // a gradual return arrives complete.
            case 0xE0: return track.pitchBendOffCentre[channelIndex];
            case 0xB0:
                // Only a pedal value below the last one passes: with 127 held, 64 gets through and
                // another 127 does not. With 0 held nothing can pass.
                if (data[1] == 64)
                    return data[2] < track.sustainValues[channelIndex];

                if (data[1] == 123 || data[1] == 120)
                    return holdsNoteOn (track, channelIndex) || track.sustainValues[channelIndex] != 0;

                return false;
            default: return false;
        }
    }

    // Replays the finished buffer in order onto the held state, so the state follows what the
    // track was actually given and not what the host sent. Messages dropped by the routing leave
    // no trace here. Controllers 120 and 123 do not change the state; a caller that sends them has
    // to clear it separately.
    void updateMidiState (PluginProcessor::TrackRuntime& track) noexcept
    {
        for (const auto metadata : track.midiBuffer)
        {
            const auto* data = metadata.data;
            const auto size = metadata.numBytes;

            if (size < 2 || ! isChannelMessage (data[0]))
                continue;

            const auto channelIndex = data[0] & 0x0F;

            switch (data[0] & 0xF0)
            {
                case 0x90:
                    // Velocity 0 clears the note, in agreement with endsSomethingHeld.
                    if (size >= 3)
                        track.heldNotes[channelIndex][data[1] & 0x7F] = data[2] != 0;
                    break;
                case 0x80:
                    track.heldNotes[channelIndex][data[1] & 0x7F] = false;
                    break;
                case 0xB0:
                    if (size >= 3 && data[1] == 64)
                        track.sustainValues[channelIndex] = data[2];
                    break;
                case 0xE0:
                    // The second data byte holds the upper seven bits: bytes 0 and 64 combine to
                    // 8192 and mean centred, while 1 and 64 give 8193 and count as off centre.
                    if (size >= 3)
                        track.pitchBendOffCentre[channelIndex] = ((data[2] & 0x7F) << 7 | (data[1] & 0x7F)) != 8192;
                    break;
                case 0xD0:
                    track.pressureNonZero[channelIndex] = data[1] != 0;
                    break;
                default:
                    break;
            }
        }
    }

    /** Moves a value from its own toward the top (m > 0) or the bottom (m < 0) of its range. */
    double moveWithinRange (double value, double m, double bottom, double top) noexcept
    {
        // The step is scaled by the room left on that side, so m = 1 lands on the top and m = -1
        // on the bottom from any start. In a range of -24..24, a value of -6 with m = 0.5 gives -6
        // + 30 * 0.5 = 9, and with m = -0.5 gives -6 - 18 * 0.5 = -15. The clamp matters because
        // summed modulation can push m beyond 1 either way.
        const auto moved = m >= 0.0 ? value + (top - value) * m : value + (value - bottom) * m;
        return juce::jlimit (bottom, top, moved);
    }
}

//==============================================================================
void PluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto numSamples = buffer.getNumSamples();

    // Comes first because it clears the transport expectation and hostRanInPreviousBlock, both of
    // which are used further down in this same block.
    applyPendingAudioThreadReset();

    // Tracks are added onto the buffer, so whatever the host left in it would otherwise end up in
    // the mix.
    if (! buffer.hasBeenCleared())
        buffer.clear();

    // Must read the host's MIDI before it is cleared at the end of the block.
    publishLastNoteOn (midi);

    const auto configuration = readRealtimeConfiguration();
    // Without a play parameter, play counts as on.
    const auto playOn = playParameter == nullptr || playParameter->get();
    // Any stored value other than 1 means sync.
    const auto mode = playMode.load (std::memory_order_acquire) == 1 ? TransportFollower::PlayMode::trigger
                                                                      : TransportFollower::PlayMode::sync;
    const auto hostPosition = readHostPosition (playOn, numSamples, configuration.sampleRate);
    const auto transport = transportFollower.run (hostPosition, numSamples, configuration.sampleRate, playOn, mode);

    hostTempoMilliBpm.store (transport.hostTempoMilliBpm, std::memory_order_release);
    hostPlaying.store (transport.hostPlaying, std::memory_order_release);
    publishedTransportGeneration.store (static_cast<std::int32_t> (transport.transportGeneration), std::memory_order_release);
    sequencerRunning.store (transport.sequencerRunning, std::memory_order_release);
    transitionPending.store (transport.transitionPending, std::memory_order_release);

    // The track vector changes only with processing suspended and the callback lock held.
    const std::span<const std::shared_ptr<TrackRuntime>> blockTracks (tracks);
    // Read once, so all tracks and sub-blocks of this block work with the same macro values.
    const auto macros = readMacroValues();

    // The order of these steps matters: prepareTracksForBlock zeroes each track's modulation,
    // sumModulation adds the routings to it, and computeTrackGains below reads the finished volume
    // and pan sums.
    prepareTracksForBlock (buffer, blockTracks);
    sumModulation (blockTracks, macros);

    // Has to be settled over all tracks before the first one renders, since a solo on the last
    // track silences the first.
    blockAnySoloed = false;

    for (const auto& track : blockTracks)
    {
        computeTrackGains (*track);
        blockAnySoloed = blockAnySoloed || (track->blockMixFlags & TrackRuntime::soloedBit) != 0;
    }

    // Acts only on the block in which the host goes from stopped to running. Emptying the delay
    // lines keeps audio from before the stop out of the new start, and the queued heard steps go
    // for the same reason.
    if (transport.hostRunning && ! hostRanInPreviousBlock)
    {
        for (const auto& track : blockTracks)
            track->resetDelayLine();

        for (const auto& track : blockTracks)
        {
            track->resetHeardSteps();
            track->engine->dropHeardHistory();
        }
    }

    hostRanInPreviousBlock = transport.hostRunning;

    // Null means not recording, which includes a recorder that is on but whose track id matches no
    // current track.
    const auto* recordingTarget = findRecordingTarget (blockTracks);
    const auto recording = recordingTarget != nullptr;
    // At 48,000 Hz and 120 BPM this is 48,000 * 60 / 120 = 24,000 samples.
    const auto samplesPerQuarterFor = [&configuration] (double bpm)
    { return configuration.sampleRate * 60.0 / bpm; };

    for (int position = 0; position < numSamples;)
    {
        const auto subBlock = nextSubBlock (transport, position, numSamples, configuration.maximumBlockSize);
        const auto& segment = transport.segments[static_cast<std::size_t> (subBlock.segmentIndex)];
        const auto length = subBlock.length;

        // A length of zero would never advance the position, so the loop ends here. The rest of
        // the buffer then stays as cleared above.
        if (length <= 0)
            break;

        // The segment is copied and trimmed to the sub-block. When a segment is cut into several,
        // only the piece at its first sample may keep the restart flag, or one restart would be
        // reported several times.
        auto block = segment.block;
        block.numSamples = length;
        block.restarted = segment.block.restarted && position == segment.startSample;

        // Moves the musical position on to where this sub-block starts: 12,000 samples into a
        // segment at 48,000 Hz and 120 BPM adds 0.5 quarter notes. The tempo test keeps zero,
        // infinite and NaN values out of the division.
        if (block.positionValid && std::isnormal (block.bpm) && block.bpm > 0.0)
            block.ppqPosition += (position - segment.startSample) / samplesPerQuarterFor (block.bpm);

        juce::Optional<juce::AudioPlayHead::PositionInfo> subBlockPosition;

        // The first sub-block passes on the host's position unchanged; later ones get one made for
        // their offset in the block. Without a host position it stays empty.
        if (hostPosition.hasValue())
            subBlockPosition = position == 0 ? hostPosition
                                             : SegmentPlayHead (*hostPosition, position, configuration.sampleRate).getPosition();

        // The last argument reuses the memory already held, so a sub-block within the prepared
        // size allocates nothing. The contents are not cleared.
        scratchBuffer.setSize (2, length, false, false, true);

        for (const auto& track : blockTracks)
        {
            // Mute wins over solo: a track with both flags is silent, yet still counts as soloed
            // and silences the others. Inaudible tracks are routed and rendered all the same, with
            // their gains heading for zero, so they keep their place and can fade back in.
            const auto audible = (track->blockMixFlags & TrackRuntime::mutedBit) == 0
                                 && (! blockAnySoloed || (track->blockMixFlags & TrackRuntime::soloedBit) != 0);

            routeTrackMidi (*track, midi, position, length, recordingTarget, recording);
            renderTrackSubBlock (*track, buffer, position, length, block, subBlockPosition, audible, macros);
        }

        position += length;
    }

    applyOutputGain (buffer);

    // The host's buffer serves as MIDI input and output, so clearing it stops incoming events from
    // being passed on.
    if (! midi.isEmpty())
        midi.clear();
}

// Keeps the output silent while bypassed and drops delayed audio and queued steps in each bypassed
// block, so nothing old is heard or shown afterwards. The tracks' engines are not run, the
// incoming MIDI is left in place, and -1 is published instead of a step.
void PluginProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (! buffer.hasBeenCleared())
        buffer.clear();

    sequencerRunning.store (false, std::memory_order_release);
    transitionPending.store (false, std::memory_order_release);

    for (const auto& track : tracks)
    {
        track->resetDelayLine();
        track->resetHeardSteps();
        track->publishedHeardStep.store (-1, std::memory_order_release);
        track->engine->dropHeardHistory();
    }
}

//==============================================================================
void PluginProcessor::applyPendingAudioThreadReset() noexcept
{
    // The exchange takes the request and clears it in one step, so a request arriving just
    // afterwards is kept for the next block.
    if (! audioThreadResetRequested.exchange (false, std::memory_order_acq_rel))
        return;

    transportFollower.resetExpectation();
    hostRanInPreviousBlock = false;
    hostPlaying.store (false, std::memory_order_release);
    sequencerRunning.store (false, std::memory_order_release);
    transitionPending.store (false, std::memory_order_release);

    const auto gain = outputGainDecibelsToLinear (outputGainParameter->get());
    // Jumps straight to the gain; a ramp here would start from the level used before the reset.
    outputGainSmoother.setCurrentAndTargetValue (gain);

    for (const auto& track : tracks)
    {
        // Makes the next renderTrackSubBlock set the track gains at once instead of gliding to
        // them.
        track->gainsPrimed = false;
        track->resetDelayLine();
    }
}

// Publishes the last note-on of the block as one word, so a reader can never see a note paired
// with another note's flag. Bits 0-6 hold the note, bit 7 the hold flag and the upper 24 bits a
// sequence number. Note 60 with hold after sequence 4 gives 60 + 128 + 5 * 256 = 1468. A block
// without a note-on leaves the word alone.
void PluginProcessor::publishLastNoteOn (const juce::MidiBuffer& midi) noexcept
{
    const auto hold = noteEntryHold.load (std::memory_order_acquire);
    auto note = -1;

    for (const auto metadata : midi)
        if (metadata.numBytes >= 3 && (metadata.data[0] & 0xF0) == 0x90 && metadata.data[2] != 0)
            note = metadata.data[1] & 0x7F;

    if (note < 0)
        return;

    const auto previousSequence = lastNoteOn.load (std::memory_order_relaxed) >> 8;
    // The sequence makes a repeated note change the word. It wraps from 0xFFFFFF to 1, so the word
    // stored is never 0, not even for note 0 without hold.
    const auto sequence = previousSequence >= 0xFFFFFFu ? 1u : previousSequence + 1u;
    lastNoteOn.store (static_cast<std::uint32_t> (note) | (hold ? 0x80u : 0u) | (sequence << 8), std::memory_order_release);
}

// Returns a copy taken while the pin is in scope, so the block goes on with one consistent set of
// values after the pin is gone.
PluginProcessor::RealtimeConfiguration PluginProcessor::readRealtimeConfiguration() const noexcept
{
    const TripleBufferedSnapshot<RealtimeConfiguration, 3>::Pin pin (configurationSnapshot);
    return pin.value();
}

// The standalone wrapper has no host to ask, so the plugin's own play head is moved on by the
// block length instead. Must be called from within processBlock, where the host's play head is
// valid. The result is empty if there is no play head or it has no position to give.
juce::Optional<juce::AudioPlayHead::PositionInfo> PluginProcessor::readHostPosition (bool playOn, int numSamples,
                                                                                      double sampleRate) noexcept
{
    if (wrapperType == wrapperType_Standalone)
        return standalonePlayHead.advance (playOn, numSamples, sampleRate);

    if (auto* hostPlayHead = getPlayHead())
        return hostPlayHead->getPosition();

    return {};
}

// A macro without a parameter reads as 0 and so adds nothing in sumModulation.
std::array<float, 8> PluginProcessor::readMacroValues() const noexcept
{
    std::array<float, 8> values {};

    for (std::size_t index = 0; index < values.size(); ++index)
        if (const auto* parameter = macroSourceParameters[index])
            values[index] = parameter->get();

    return values;
}

// Offline rendering never has a recording target. The pointer returned is compared by address in
// routeTrackMidi and is owned by the track list, so it is good for the current block only.
const PluginProcessor::TrackRuntime* PluginProcessor::findRecordingTarget (
    std::span<const std::shared_ptr<TrackRuntime>> blockTracks) const noexcept
{
    if (recorderMode.load (std::memory_order_acquire) == 0 || isNonRealtime())
        return nullptr;

    const auto targetId = recorderTrackId.load (std::memory_order_acquire);

    for (const auto& track : blockTracks)
        if (track->id == targetId)
            return track.get();

    return nullptr;
}

//==============================================================================
void PluginProcessor::prepareTracksForBlock (const juce::AudioBuffer<float>& buffer,
                                             std::span<const std::shared_ptr<TrackRuntime>> blockTracks) noexcept
{
    const auto hold = noteEntryHold.load (std::memory_order_acquire);
    const auto pluginLatency = reportedLatencySamples.load (std::memory_order_acquire);
    // The pin must live until the method ends, because firstChannels refers into the pinned
    // snapshot.
    const TripleBufferedSnapshot<OutputBusMapping, 3>::Pin mapping (outputBusMapping);
    const auto mappingValid = outputBusMappingValid.load (std::memory_order_acquire);
    const auto& firstChannels = mapping.value().firstChannels;

    for (const auto& trackPointer : blockTracks)
    {
        auto& track = *trackPointer;
        const auto bus = track.audioOutput.load (std::memory_order_acquire);

        // Summed in 64 bits so that two large latencies cannot overflow before the clamp.
        const auto latency = static_cast<std::int64_t> (getOutputBusPresentationLatency (bus)) + pluginLatency;
        track.heardLatencySamples = static_cast<std::int32_t> (juce::jlimit<std::int64_t> (0, maximumHeardLatencySamples, latency));
        track.engine->setHeardLatencySamples (track.heardLatencySamples);
        track.engine->setRecorderNoteEntryHold (hold);

        // sumModulation only adds, so without this reset the modulation would grow from block to
        // block.
        track.modulation = {};
        track.activeMidiChannel = track.midiInputChannel.load (std::memory_order_acquire);

        auto channel = -1;

        if (mappingValid && bus >= 0 && static_cast<std::size_t> (bus) < firstChannels.size())
            channel = firstChannels[static_cast<std::size_t> (bus)];

        // A track needs a left and a right channel: first channel 2 requires a buffer of at least
        // 4. With -1 the track still renders but is not mixed into the output.
        if (channel < 0 || buffer.getNumChannels() < channel + 2)
            channel = -1;

        track.outputChannel = channel;

        // Audio still in the delay line was meant for the previous output and must not come out of
        // the new one.
        if (channel != track.previousOutputChannel)
        {
            track.resetDelayLine();
            track.previousOutputChannel = channel;
        }
    }
}

// Adds macro * amount * scale to the chosen field for each routing. Macro 0.5 with amount -0.5 on
// destination 3 (volume, scale 24) contributes -6. Routings to the same field add up without a
// limit here; for volume and pan, moveWithinRange clamps the result.
void PluginProcessor::sumModulation (std::span<const std::shared_ptr<TrackRuntime>> blockTracks,
                                     const std::array<float, 8>& macros) noexcept
{
    // fields and scales are both indexed by entry.destination, so they must keep the same order
    // and length, and the bound of 13 below must match them.
    static constexpr std::array<float TrackModulationValues::*, 13> fields {
        &TrackModulationValues::note,    &TrackModulationValues::length,  &TrackModulationValues::velocity,
        &TrackModulationValues::volume,  &TrackModulationValues::pan,     &TrackModulationValues::lowCut,
        &TrackModulationValues::highCut, &TrackModulationValues::patternLength, &TrackModulationValues::speed,
        &TrackModulationValues::start,   &TrackModulationValues::fadeIn,  &TrackModulationValues::fadeOut,
        &TrackModulationValues::probability
    };
    static constexpr std::array<float, 13> scales { 48.0f, 10000.0f, 126.0f, 24.0f, 100.0f, 10.0f, 10.0f,
                                                    31.0f, 24.0f, 1000000.0f, 10000.0f, 10000.0f, 100.0f };

    const TripleBufferedSnapshot<ModulationRoutingSnapshot, 3>::Pin pin (routingSnapshot);
    const auto& table = pin.value();

    for (int index = 0; index < std::min<int> (table.count, ModulationRoutingSnapshot::capacity); ++index)
    {
        const auto& entry = table.entries[static_cast<std::size_t> (index)];

        // Skips entries whose indexes do not fit. entry.track is a position in the track list, not
        // a track id.
        if (entry.source >= 8 || entry.track < 0 || static_cast<std::size_t> (entry.track) >= blockTracks.size()
            || entry.destination >= 13)
            continue;

        const auto contribution = juce::jlimit (0.0f, 1.0f, macros[entry.source])
                                  * juce::jlimit (-1.0f, 1.0f, entry.amount) * scales[entry.destination];
        blockTracks[static_cast<std::size_t> (entry.track)]->modulation.*fields[entry.destination] += contribution;
    }
}

// Turns volume, pan and their modulation into a left and a right gain. Mute and solo are left to
// the caller through blockMixFlags, which is why the flags are loaded before the early return:
// they are not among the compared inputs.
void PluginProcessor::computeTrackGains (TrackRuntime& track) const noexcept
{
    track.blockMixFlags = track.mixFlags.load (std::memory_order_acquire);

    // Modulation is compared by its bits, so even a NaN equals itself and does not force a new
    // calculation in each block.
    const TrackRuntime::GainInputs inputs { track.volumeMilliDecibels.load (std::memory_order_acquire),
                                            std::bit_cast<std::uint32_t> (track.modulation.volume),
                                            track.pan.load (std::memory_order_acquire),
                                            std::bit_cast<std::uint32_t> (track.modulation.pan) };

    if (blockShortcutsEnabled && track.gainInputsKnown && inputs == track.gainInputs)
        return;

    track.gainInputs = inputs;
    track.gainInputsKnown = true;

    const auto volume = juce::jlimit (-24.0, 24.0, inputs.volumeMilliDecibels / 1000.0);
    const auto volumeModulation = static_cast<double> (track.modulation.volume) / 24.0;
    // The modulation is divided by the scale sumModulation applied, which gives the fraction
    // moveWithinRange expects. A sum that is not finite counts as no modulation.
    const auto modulatedVolume = moveWithinRange (volume, std::isfinite (volumeModulation) ? volumeModulation : 0.0, -24.0, 24.0);
    const auto volumeGain = static_cast<float> (std::pow (10.0, modulatedVolume / 20.0));

    const auto pan = juce::jlimit (-100.0, 100.0, static_cast<double> (inputs.pan));
    const auto panModulation = static_cast<double> (track.modulation.pan) / 100.0;
    const auto modulatedPan = moveWithinRange (pan, std::isfinite (panModulation) ? panModulation : 0.0, -100.0, 100.0);
    // Pan is rounded to whole steps before use, so modulation moves it in steps of 1 out of 100.
    const auto q = juce::jlimit (-100.0, 100.0, std::round (modulatedPan)) / 100.0;
    // Pan 50 gives q = 0.5 and cos(45 degrees), about 0.707, for the left gain, while the right
    // keeps the full volume gain. Pan -50 mirrors this, and at the centre both sides are equal.
    const auto farSide = static_cast<float> (std::cos (std::abs (q) * juce::MathConstants<double>::halfPi));

    // The near side keeps full level; only the far side is attenuated.
    track.gainLeft = volumeGain * (q > 0.0 ? farSide : 1.0f);
    track.gainRight = volumeGain * (q < 0.0 ? farSide : 1.0f);
}

//==============================================================================
void PluginProcessor::routeTrackMidi (TrackRuntime& track, const juce::MidiBuffer& input, int start, int length,
                                      const TrackRuntime* recordingTarget, bool recording) noexcept
{
    // No input, nothing to release and no channel change: the full routing below would only
    // empty the track's buffer and scan nothing.
    if (blockShortcutsEnabled && ! recording && input.isEmpty() && ! track.midiStateDirty
        && track.previousMidiChannel == track.activeMidiChannel)
    {
        // The engine receives this buffer on each sub-block, so events left from the previous one
        // would play again.
        if (! track.midiBuffer.isEmpty())
            track.midiBuffer.clear();

        return;
    }

    // Clearing before the fill is created keeps its counts true.
    track.midiBuffer.clear();
    MidiFill fill { track.midiBuffer };
    const auto isTarget = &track == recordingTarget;
    const auto active = track.activeMidiChannel;
    const auto previous = track.previousMidiChannel;

    // While it was the recording target, the track took events on all channels. Once it no longer
    // is, this releases every channel but its own, whose note-offs can still arrive in the normal
    // way. It also applies when the recording has moved on to another track.
    if (! isTarget && track.midiStateDirty)
    {
        for (int channel = 1; channel <= 16; ++channel)
            if (channel != active)
                addReleaseBurst (track, fill, channel, 0);

        track.midiStateDirty = false;
    }

    if (length > 0)
    {
        const auto end = start + length;

        if (recording)
        {
            for (const auto metadata : input)
            {
                // The range includes start and excludes end, so an event on the border of two
                // sub-blocks is delivered exactly once.
                if (metadata.samplePosition < start || metadata.samplePosition >= end || metadata.numBytes <= 0)
                    continue;

                // The target takes messages on any channel, system messages included.
                if (! isTarget && ! endsSomethingHeld (track, metadata.data, metadata.numBytes))
                    continue;

                if (fill.events >= recordingEventLimit || fill.bytes + metadata.numBytes > recordingByteLimit)
                {
                    for (int channel = 1; channel <= 16; ++channel)
                        addReleaseBurst (track, fill, channel, length - 1);

                    break;
                }

                // Rebases the time to the sub-block: an event at sample 300 in a sub-block
                // starting at 256 goes in at 44.
                fill.add (metadata.data, metadata.numBytes, metadata.samplePosition - start);
            }

            if (isTarget)
                track.midiStateDirty = true;
        }
        else
        {
            // The new channel will not bring note-offs for notes begun on the old one, so the old
            // one is silenced first, at sample 0.
            if (previous >= 1 && previous <= 16 && previous != active)
                addAllOff (fill, previous, 0);

            if (active >= 1 && active <= 16)
            {
                const auto takes = [active] (const juce::MidiMessageMetadata& metadata)
                {
                    const auto status = metadata.data[0];
                    // System messages pass whatever the track's channel. A first byte below 0x80
                    // is no status and is rejected.
                    return status >= 0xF0 || (isChannelMessage (status) && (status & 0x0F) == active - 1);
                };

                // Counts first, starting from what the buffer already holds, so a sub-block that
                // fits may use the whole limit. Room for the two closing messages is set aside
                // only when it does not fit.
                auto events = fill.events, bytes = fill.bytes;

                for (const auto metadata : input)
                    if (metadata.samplePosition >= start && metadata.samplePosition < end && metadata.numBytes > 0
                        && takes (metadata))
                    {
                        ++events;
                        bytes += metadata.numBytes;
                    }

                const auto overflows = events > maximumEvents || bytes > maximumEventBytes;

                for (const auto metadata : input)
                {
                    if (metadata.samplePosition < start || metadata.samplePosition >= end || metadata.numBytes <= 0
                        || ! takes (metadata))
                        continue;

                    // Stops at 4,094 events or 131,066 bytes, which leaves the two events and six
                    // bytes addAllOff needs.
                    if (overflows && (fill.events + 1 > maximumEvents - 2 || fill.bytes + metadata.numBytes > maximumEventBytes - 6))
                        break;

                    fill.add (metadata.data, metadata.numBytes, metadata.samplePosition - start);
                }

                // Placed on the last sample, and so behind all events added above.
                if (overflows)
                    addAllOff (fill, active, length - 1);
            }
        }
    }

    // Runs before the engine is handed the buffer, and before the old channel is cleared below.
    updateMidiState (track);

    // While recording, the previous channel is kept, so a change made in the meantime is handled
    // in the first sub-block after the recording.
    if (! recording)
    {
        // updateMidiState ignores the two controllers sent to the old channel, so its state has to
        // be cleared by hand.
        if (previous >= 1 && previous <= 16 && previous != active)
            clearChannelState (track, previous - 1);

        track.previousMidiChannel = active;
    }
}

//==============================================================================
void PluginProcessor::renderTrackSubBlock (TrackRuntime& track, juce::AudioBuffer<float>& output, int start, int length,
                                           const TransportBlock& block,
                                           const juce::Optional<juce::AudioPlayHead::PositionInfo>& position,
                                           bool audible, const std::array<float, 8>& macros) noexcept
{
    // Leaves the track's audio in the shared scratch buffer, which mixTrackSubBlock below must use
    // before the next track overwrites it.
    track.engine->process (scratchBuffer, track.midiBuffer, block, position, clickGuardMicroseconds, track.modulation, macros);

    const auto targetLeft = audible ? track.gainLeft : 0.0f;
    const auto targetRight = audible ? track.gainRight : 0.0f;

    // The first sub-block after a reset starts at the right level; later changes, including mute
    // and solo, glide to avoid clicks.
    if (! track.gainsPrimed)
    {
        track.gainLeftSmoother.setCurrentAndTargetValue (targetLeft);
        track.gainRightSmoother.setCurrentAndTargetValue (targetRight);
        track.gainsPrimed = true;
    }
    else
    {
        track.gainLeftSmoother.setTargetValue (targetLeft);
        track.gainRightSmoother.setTargetValue (targetRight);
    }

    // Makes up the difference between the reported latency and the track's own, so tracks come out
    // aligned: 512 reported and 128 of its own give a delay of 384. A track with more latency than
    // reported gets no delay.
    const auto delay = juce::jlimit (0, maximumHeardLatencySamples,
                                     reportedLatencySamples.load (std::memory_order_acquire)
                                         - track.childLatencySamples.load (std::memory_order_acquire));
    const auto childGeneration = track.childGeneration.load (std::memory_order_acquire);

    // A new generation means the audio in the line belongs to an earlier state of the child, so it
    // is dropped.
    if (childGeneration != track.appliedChildGeneration)
    {
        track.appliedChildGeneration = childGeneration;
        track.resetDelayLine();
    }

    if (delay != track.delaySamples)
    {
        // Samples already in the line were stored for a different distance between writing and
        // reading.
        track.resetDelayLine();
        track.delaySamples = delay;
    }

    mixTrackSubBlock (track, output, start, length);
    updateHeardStep (track, length);
}

// Adds the track to its output pair, either directly or through the delay line. Without an output
// channel the pointers are null and nothing is added, but gains and delay line still move on, so
// the track is up to date when it gets an output again.
void PluginProcessor::mixTrackSubBlock (TrackRuntime& track, juce::AudioBuffer<float>& output, int start, int length) noexcept
{
    const auto delay = track.delaySamples;
    const auto lineLength = track.delayBuffer.getNumSamples();
    const auto* sourceLeft = scratchBuffer.getReadPointer (0);
    const auto* sourceRight = scratchBuffer.getNumChannels() > 1 ? scratchBuffer.getReadPointer (1) : nullptr;
    const auto channel = track.outputChannel;
    auto* left = channel >= 0 ? output.getWritePointer (channel, start) : nullptr;
    auto* right = channel >= 0 && sourceRight != nullptr ? output.getWritePointer (channel + 1, start) : nullptr;
    auto& leftGain = track.gainLeftSmoother;
    auto& rightGain = track.gainRightSmoother;

    // The delayed path needs a line longer than the delay; that keeps the read index in range
    // after a single wrap. Otherwise the track is mixed directly.
    if (delay < 1 || lineLength <= delay || track.delayStamps.empty())
    {
        // With both gains steady the whole run can be added in one vector operation; a ramp needs
        // the sample loop below.
        if (! leftGain.isSmoothing() && ! rightGain.isSmoothing())
        {
            if (left != nullptr)
                juce::FloatVectorOperations::addWithMultiply (left, sourceLeft, leftGain.getCurrentValue(), length);

            if (right != nullptr)
                juce::FloatVectorOperations::addWithMultiply (right, sourceRight, rightGain.getCurrentValue(), length);

            return;
        }

        for (int sample = 0; sample < length; ++sample)
        {
            const auto gainLeft = leftGain.getNextValue();
            const auto gainRight = rightGain.getNextValue();

            if (left != nullptr)
                left[sample] += gainLeft * sourceLeft[sample];

            if (right != nullptr)
                right[sample] += gainRight * sourceRight[sample];
        }

        return;
    }

    auto* lineLeft = track.delayBuffer.getWritePointer (0);
    auto* lineRight = track.delayBuffer.getNumChannels() > 1 ? track.delayBuffer.getWritePointer (1) : nullptr;
    auto* stamps = track.delayStamps.data();
    // A slot counts only if its stamp equals the current generation; otherwise it reads as
    // silence. Changing the generation thus empties the line at once, without wiping its samples
    // on the audio thread.
    const auto generation = track.delayGeneration;
    auto writePosition = track.delayWritePosition;

    for (int sample = 0; sample < length; ++sample)
    {
        const auto gainLeft = leftGain.getNextValue();
        const auto gainRight = rightGain.getNextValue();
        // With a line of 1,000, write position 100 and delay 384, this gives -284, which wraps to
        // 716.
        auto readPosition = writePosition - delay;

        if (readPosition < 0)
            readPosition += lineLength;

        const auto valid = stamps[readPosition] == generation;
        const auto delayedLeft = valid ? lineLeft[readPosition] : 0.0f;
        const auto delayedRight = valid && lineRight != nullptr ? lineRight[readPosition] : 0.0f;

        // The sample is stored before any gain. Gain is applied on the way out, so volume and mute
        // changes are heard without the delay.
        lineLeft[writePosition] = sourceLeft[sample];

        if (lineRight != nullptr && sourceRight != nullptr)
            lineRight[writePosition] = sourceRight[sample];

        stamps[writePosition] = generation;

        if (left != nullptr)
            left[sample] += gainLeft * delayedLeft;

        if (right != nullptr)
            right[sample] += gainRight * delayedRight;

        if (++writePosition >= lineLength)
            writePosition = 0;
    }

    track.delayWritePosition = writePosition;
}

// Holds back the engine's current step by the output latency, so the published step matches what
// is being heard. Step changes wait in a ring with the time they were seen. Must run once per
// sub-block after the engine has processed, since it reads the engine's new step and moves the
// sample clock on.
void PluginProcessor::updateHeardStep (TrackRuntime& track, int length) noexcept
{
    const auto generation = track.engine->getPlayheadResetCount();
    const auto currentStep = track.engine->getPlayheadStepIndex();

    // After a playhead reset, the queued steps belong to the previous run and must not be
    // published any more.
    if (generation != track.seenHeardGeneration)
    {
        track.seenHeardGeneration = generation;
        track.resetHeardSteps();
    }

    constexpr auto ringSize = TrackRuntime::heardStepRingSize;

    // With no latency the step is heard at once. The ring is emptied so that nothing old appears
    // if latency returns.
    if (track.heardLatencySamples <= 0)
    {
        track.heardStepCount = 0;
        track.heardStepHead = 0;
        track.lastQueuedStep = track.heardStep = currentStep;
    }
    else
    {
        if (currentStep != track.lastQueuedStep)
        {
            // When the ring is full, the oldest step is taken as heard early to make room, so the
            // newest is never lost.
            if (track.heardStepCount == ringSize)
            {
                track.heardStep = track.heardStepRing[static_cast<std::size_t> (track.heardStepHead)].step;
                track.heardStepHead = (track.heardStepHead + 1) % ringSize;
                --track.heardStepCount;
            }

            const auto tail = (track.heardStepHead + track.heardStepCount) % ringSize;
            track.heardStepRing[static_cast<std::size_t> (tail)] = { track.sampleClock, currentStep };
            ++track.heardStepCount;
            track.lastQueuedStep = currentStep;
        }

        const auto latency = static_cast<std::uint64_t> (track.heardLatencySamples);

        while (track.heardStepCount > 0)
        {
            const auto& oldest = track.heardStepRing[static_cast<std::size_t> (track.heardStepHead)];

            // With a latency of 512, a step queued at clock 1,000 is due once the clock reaches
            // 1,512. Entries are in time order, so the first one not yet due ends the search. If
            // several are due, the latest wins.
            if (oldest.sampleTime + latency > track.sampleClock)
                break;

            track.heardStep = oldest.step;
            track.heardStepHead = (track.heardStepHead + 1) % ringSize;
            --track.heardStepCount;
        }
    }

    // Advanced after the check, so both queueing and checking use the time at which the sub-block
    // starts.
    track.sampleClock += static_cast<std::uint64_t> (length);
    // The step is stored before the generation, so a reader that loads the new generation first
    // also gets a step at least as recent.
    track.publishedHeardStep.store (track.heardStep, std::memory_order_release);
    track.publishedHeardGeneration.store (generation, std::memory_order_release);
}

// Applies the output gain as one linear ramp over the whole block, from the smoother's value
// before it to the value after it. The smoother moves on even when the buffer is silent, so a gain
// change does not stall and then glide audibly when sound returns. Without a parameter the gain is
// 1.
void PluginProcessor::applyOutputGain (juce::AudioBuffer<float>& buffer) noexcept
{
    const auto target = outputGainParameter != nullptr ? outputGainDecibelsToLinear (outputGainParameter->get()) : 1.0f;
    outputGainSmoother.setTargetValue (target);

    const auto numSamples = buffer.getNumSamples();
    const auto startGain = outputGainSmoother.getCurrentValue();
    outputGainSmoother.skip (std::max (0, numSamples));
    const auto endGain = outputGainSmoother.getCurrentValue();

    if (buffer.getNumChannels() < 1 || numSamples < 1 || buffer.hasBeenCleared())
        return;

    // Only the bus "MAIN"; the other output buses keep their level.
    for (int channel = 0; channel < std::min (2, buffer.getNumChannels()); ++channel)
        buffer.applyGainRamp (channel, 0, numSamples, startGain, endGain);
}
} // namespace quenova
