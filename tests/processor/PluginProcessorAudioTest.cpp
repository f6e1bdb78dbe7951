/*
 * Runs whole blocks through a PluginProcessor and checks the results: track gains, the mix on each
 * bus, delays, the MIDI each track receives and the heap allocations made on the way. ProcessorRig
 * supplies the processor, a play head and tracks of a given level. Tests change parameters, track
 * settings or the recorder state between blocks, then read the returned buffer or what the block
 * left in the track. Held notes carry over from one block to the next, so several tests depend on
 * the order of their blocks. An output bus is added only while the processor is released, followed
 * by a new prepareToPlay.
 */
#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"
#include "processor/ProcessorRig.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quenova
{
namespace
{
using test::ProcessorRig;

// Copies up to three bytes of each message and leaves the rest at zero, so a one-byte clock
// message reads as { 0xF8, 0, 0 }. Positions are appended to `samples`, which is not cleared
// first.
std::vector<std::array<std::uint8_t, 3>> eventsOf (const juce::MidiBuffer& midi, std::vector<int>* samples = nullptr)
{
    std::vector<std::array<std::uint8_t, 3>> events;

    for (const auto metadata : midi)
    {
        std::array<std::uint8_t, 3> bytes {};

        for (int i = 0; i < std::min (3, metadata.numBytes); ++i)
            bytes[static_cast<std::size_t> (i)] = metadata.data[i];

        events.push_back (bytes);

        if (samples != nullptr)
            samples->push_back (metadata.samplePosition);
    }

    return events;
}

// All events share one sample position, and JUCE keeps events of equal time in the order they were
// added, so the list order is the order heard.
juce::MidiBuffer midiOf (std::initializer_list<std::array<std::uint8_t, 3>> events, int sample = 0)
{
    juce::MidiBuffer midi;

    for (const auto& event : events)
        midi.addEvent (event.data(), 3, sample);

    return midi;
}

// `index` counts from 0, and `value` is the normalised 0 to 1 that setValueNotifyingHost takes.
void setMacro (PluginProcessor& processor, int index, float value)
{
    processor.getMacroSourceParameter (index)->setValueNotifyingHost (value);
}
} // namespace

//==============================================================================
TEST (PluginProcessorMixing, GainsFollowVolumePanAndTheirModulationRoutes)
{
    // The modulated volume rows fit a route that covers its share of the way left to the end of a
    // scale of -24 to +24 dB: 12 + 0.5 × (24 - 12) = 18 dB, and 12 - 0.5 × (12 + 24) = -6 dB. A
    // gain is 10 to the power of dB / 20, so 18 dB gives 7.943.
    const struct { const char* why; int volumeMilliDecibels; int pan; float volumeRoute; float panRoute; float left; float right; } rows[] = {
        { "unity, centred: no centre dip", 0, 0, 0.0f, 0.0f, 1.0f, 1.0f },
        { "hard left: right side silent", 0, -100, 0.0f, 0.0f, 1.0f, 0.0f },
        { "hard right", 0, 100, 0.0f, 0.0f, 0.0f, 1.0f },
        { "half right: far side at cos (pi/4)", 0, 50, 0.0f, 0.0f, 0.70710678f, 1.0f },
        { "+12 dB with routes summing to +12: +18 dB", 12000, 0, 0.5f, 0.0f, 7.9432823f, 7.9432823f },
        { "+12 dB with routes summing to -12: -6 dB", 12000, 0, -0.5f, 0.0f, 0.50118723f, 0.50118723f },
        { "a PAN route of half scale from the centre", 0, 0, 0.0f, 0.5f, 0.70710678f, 1.0f },
        { "volume beyond the range is held at +24 dB", 30000, 0, 0.0f, 0.0f, 15.848932f, 15.848932f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // A new rig for each row keeps gains and routes of the row before out of the result.
        ProcessorRig rig;
        auto track = rig.addLevelTrack (0.25f);
        track->volumeMilliDecibels.store (row.volumeMilliDecibels);
        track->pan.store (row.pan);
        // With this macro at full, a route's amount counts whole. The fourth route hangs on a
        // macro left at 0, so its amount of 1.0 must add nothing.
        setMacro (*rig.processor, 2, 1.0f);
        // Two VOLUME routes that sum to the row's amount, and one PAN route; macro 3 is at 0.
        PluginProcessorTestAccess::publishRoutes (*rig.processor, {
            { 1, 2, 1, 3, row.volumeRoute / 2.0f },
            { 2, 2, 1, 3, row.volumeRoute / 2.0f },
            { 3, 2, 1, 4, row.panRoute },
            { 4, 3, 1, 3, 1.0f },
        });

        rig.process (64);
        EXPECT_NEAR (track->gainLeft, row.left, 1.0e-5f);
        EXPECT_NEAR (track->gainRight, row.right, 1.0e-5f);
    }
}

TEST (PluginProcessorMixing, SoloedTracksThatAreNotMutedAreTheOnlyOnesHeard)
{
    // Tracks play 1, 2 and 4: the output's level tells which are heard.
    const struct { const char* why; std::uint32_t flags[3]; float heard; } rows[] = {
        { "no solo, no mute", { 0, 0, 0 }, 7.0f },
        { "one muted", { 0, 1, 0 }, 5.0f },
        { "two soloed and one muted-and-soloed", { 2, 2, 3 }, 3.0f },
        { "solo overrides the others", { 0, 0, 2 }, 4.0f },
    };

    // In the flags 1 mutes and 2 solos, so 3 is a soloed track that still stays silent. In the
    // third row the tracks of level 1 and 2 play and the one of level 4 does not, which makes 3.
    auto levelOfTracks = [] (const std::uint32_t (&flags)[3])
    {
        ProcessorRig rig;
        const float levels[] { 1.0f, 2.0f, 4.0f };

        for (int index = 0; index < 3; ++index)
            rig.addLevelTrack (levels[index])->mixFlags.store (flags[index]);

        return rig.process (256).getSample (0, 200);
    };

    // The first track alone gives the output for level 1. The rows are measured against it, so the
    // test needs no knowledge of the fixed gain between a track's level and the output.
    const std::uint32_t onlyFirst[3] { 0, 1, 1 };
    const auto unit = levelOfTracks (onlyFirst);
    // If nothing played at all, every row would compare zero with zero and pass.
    ASSERT_GT (unit, 0.0f);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_NEAR (levelOfTracks (row.flags), row.heard * unit, 1.0e-5f);
    }
}

TEST (PluginProcessorMixing, OutputGainScalesTheMainBusOnlyAndSilencesItAtMinus60)
{
    ProcessorRig rig;
    auto& processor = *rig.processor;
    // The order matters: release, announce the change, add the bus, close the change, then prepare
    // again with the new layout.
    processor.releaseResources();
    ASSERT_TRUE (processor.beginOutputBusChange (2));
    ASSERT_TRUE (processor.addBus (false));
    processor.endOutputBusChange();
    ASSERT_EQ (processor.getBus (false, 1)->getName(), "OUT 1");
    processor.prepareToPlay (48000.0, 512);

    auto mainTrack = rig.addLevelTrack (0.5f);
    auto busTrack = rig.addLevelTrack (0.5f);
    // Track ids count from 1, so this sends the second track to OUT 1. In the four-channel buffer
    // the main bus is channels 0 and 1, and OUT 1 is 2 and 3.
    ASSERT_TRUE (processor.setTrackAudioOutput (2, 1));
    EXPECT_TRUE (processor.isAudioOutputAvailable (1));

    processor.getOutputGainParameter()->setValueNotifyingHost (0.0f);   // -60 dB
    // 15 ms are 720 samples at 48 kHz, so 4096 leave plenty of room. Only the block after it is
    // judged.
    rig.process (4096, {}, 4);   // the 15 ms ramp runs out
    const auto buffer = rig.process (256, {}, 4);

    // The comparison is exact: a true -60 dB gain of 0.001 would leave a faint signal, but the
    // lowest setting has to give zero.
    EXPECT_EQ (buffer.getMagnitude (0, 0, 256), 0.0f);
    EXPECT_EQ (buffer.getMagnitude (1, 0, 256), 0.0f);
    EXPECT_GT (buffer.getMagnitude (2, 0, 256), 0.1f);
    EXPECT_GT (buffer.getMagnitude (3, 0, 256), 0.1f);
}

TEST (PluginProcessorMixing, ATrackIsDelayedByThePluginLatencyLessItsOwnAndStartsSilent)
{
    ProcessorRig rig;
    auto track = rig.addLevelTrack (1.0f);
    const auto undelayed = rig.process (1024);

    // A second rig starts from the same state, so its output can be compared sample by sample with
    // the first one, only shifted.
    ProcessorRig delayedRig;
    auto delayedTrack = delayedRig.addLevelTrack (1.0f);
    // The expected shift is the full 480 samples, as the level track has no latency of its own to
    // take off.
    PluginProcessorTestAccess::setReportedLatency (*delayedRig.processor, 480);
    const auto delayed = delayedRig.process (1024);

    for (int sample = 0; sample < 480; ++sample)
        ASSERT_EQ (delayed.getSample (0, sample), 0.0f) << sample;

    for (int sample = 480; sample < 1024; ++sample)
        ASSERT_EQ (delayed.getSample (0, sample), undelayed.getSample (0, sample - 480)) << sample;
}

TEST (PluginProcessorMixing, WithoutLatencyThePublishedHeardStepIsTheEnginesCurrentStep)
{
    ProcessorRig rig (128);
    auto track = rig.addLevelTrack (1.0f);

    for (int block = 0; block < 40; ++block)
    {
        // 700 samples are five sub-blocks of 128 and one of 60. The published step has to be that
        // of the last sub-block, not the first.
        rig.process (700);   // sub-blocks of 128
        EXPECT_EQ (track->publishedHeardStep.load(), track->engine->getPlayheadStepIndex()) << block;
    }

    // Shows that the playhead moved during the 28000 samples; otherwise two values that never
    // change would satisfy the loop.
    EXPECT_GT (track->publishedHeardStep.load(), 0);
}

TEST (PluginProcessorMixing, BypassIsSilentAndForgetsTheHeardSteps)
{
    ProcessorRig rig;
    auto track = rig.addLevelTrack (1.0f);
    rig.process (512);
    EXPECT_GE (track->publishedHeardStep.load(), 0);

    juce::AudioBuffer<float> buffer (2, 512);
    buffer.applyGain (0.0f);
    // A sample left in the buffer tells silence from pass-through: bypass has to overwrite what
    // the host handed in.
    buffer.setSample (0, 3, 1.0f);
    juce::MidiBuffer midi;
    rig.processor->processBlockBypassed (buffer, midi);

    EXPECT_EQ (buffer.getMagnitude (0, 512), 0.0f);
    // -1 stands for no heard step, while step 0 is a real one.
    EXPECT_EQ (track->publishedHeardStep.load(), -1);
    EXPECT_FALSE (rig.processor->sequencerRunning.load());
}

//==============================================================================
TEST (PluginProcessorMidi, ATrackTakesItsChannelAndSystemMessagesOnly)
{
    ProcessorRig rig;
    auto track = rig.addLevelTrack (1.0f, 3);
    // 0x92 is channel 3, the track's own, and 0x93 is channel 4, which it must not get. 0xF8 is a
    // clock message without a channel, so it passes.
    rig.process (64, midiOf ({ { 0x92, 60, 100 }, { 0x93, 61, 100 }, { 0xF8, 0, 0 } }));

    const auto events = eventsOf (track->midiBuffer);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0][0], 0x92);
    EXPECT_EQ (events[1][0], 0xF8);
    // The first index is the channel counted from 0, so channel 3 is held under 2.
    EXPECT_TRUE (track->heldNotes[2][60]);
}

TEST (PluginProcessorMidi, ChangingTheInputChannelEndsTheOldChannelsNotesOnce)
{
    ProcessorRig rig;
    auto track = rig.addLevelTrack (1.0f, 3);
    rig.process (64, midiOf ({ { 0x92, 60, 100 } }));
    ASSERT_TRUE (track->heldNotes[2][60]);

    // The change takes effect in the next block, which opens with controllers 123 (all notes off)
    // and 120 (all sound off) on the old channel, both at sample 0.
    ASSERT_TRUE (rig.processor->setTrackMidiInputChannel (1, 5));
    rig.process (64);
    std::vector<int> samples;
    const auto events = eventsOf (track->midiBuffer, &samples);
    const std::vector<std::array<std::uint8_t, 3>> expected { { 0xB2, 123, 0 }, { 0xB2, 120, 0 } };
    EXPECT_EQ (events, expected);
    EXPECT_EQ (samples, (std::vector<int> { 0, 0 }));
    EXPECT_FALSE (track->heldNotes[2][60]);

    // The release must not be repeated in later blocks.
    rig.process (64);
    EXPECT_TRUE (track->midiBuffer.isEmpty());

    // 17 is no MIDI channel, and 5 is already set: both calls return false.
    EXPECT_FALSE (rig.processor->setTrackMidiInputChannel (1, 17));
    EXPECT_FALSE (rig.processor->setTrackMidiInputChannel (1, 5));
}

TEST (PluginProcessorMidi, OverflowingInputKeeps4094EventsThenEndsWithAllNotesAndSoundOff)
{
    ProcessorRig rig;
    auto track = rig.addLevelTrack (1.0f, 1);
    juce::MidiBuffer midi;

    // 5000 is 9 × 512 + 392, so samples 0 to 391 get ten notes each and the rest nine. The buffer
    // orders them by time, not by the order of adding.
    for (int index = 0; index < 5000; ++index)
    {
        const std::uint8_t note[] { 0x90, static_cast<std::uint8_t> (index % 128), 100 };
        midi.addEvent (note, 3, index % 512);
    }

    rig.process (512, midi);
    std::vector<int> samples;
    const auto events = eventsOf (track->midiBuffer, &samples);
    // The two closing controllers count towards the 4096, which leaves 4094 for input. Without
    // them, notes whose ends were dropped would hang.
    ASSERT_EQ (events.size(), 4096u);
    EXPECT_EQ (events[4094], (std::array<std::uint8_t, 3> { 0xB0, 123, 0 }));
    EXPECT_EQ (events[4095], (std::array<std::uint8_t, 3> { 0xB0, 120, 0 }));
    // The last event sits on the final sample of the 512-sample block, so it cannot come before a
    // kept note.
    EXPECT_EQ (samples.back(), 511);
}

TEST (PluginProcessorMidi, WhileATrackRecordsOthersOnlyHearWhatEndsTheirHeldNotes)
{
    ProcessorRig rig;
    auto target = rig.addLevelTrack (1.0f, 1);
    auto other = rig.addLevelTrack (1.0f, 2);
    rig.process (64, midiOf ({ { 0x91, 50, 100 } }));
    ASSERT_TRUE (other->heldNotes[1][50]);

    rig.processor->recorderTrackId.store (target->id);
    rig.processor->recorderMode.store (1);
    // The block ends the note the other track holds, starts a new one on that track's channel and
    // a third on channel 3. Only the first may reach the other track, whose held note would
    // otherwise hang.
    rig.process (64, midiOf ({ { 0x81, 50, 0 }, { 0x91, 51, 100 }, { 0x92, 70, 100 } }));

    EXPECT_EQ (eventsOf (other->midiBuffer), (std::vector<std::array<std::uint8_t, 3>> { { 0x81, 50, 0 } }));
    // The recording target hears all three events, although its own input channel is 1.
    EXPECT_EQ (eventsOf (target->midiBuffer).size(), 3u);
    EXPECT_TRUE (target->heldNotes[2][70]);

    // Recording stops: the target releases what it holds on channels other than its own.
    rig.processor->recorderMode.store (0);
    rig.process (64);
    // Note 50 is not among the releases: the target got its end but never its start. Notes 51 and
    // 70 it does hold, on channels 2 and 3.
    EXPECT_EQ (eventsOf (target->midiBuffer), (std::vector<std::array<std::uint8_t, 3>> { { 0x81, 51, 0 }, { 0x82, 70, 0 } }));
    EXPECT_FALSE (target->heldNotes[2][70]);
}

TEST (PluginProcessorMidi, TheLastNoteOnIsPublishedWithTheHoldBitAndANonZeroSequence)
{
    ProcessorRig rig;
    auto& processor = *rig.processor;

    // A note-on with velocity 0 is a note-off in MIDI, so 64 is the last real one, not 70. It
    // counts on whichever channel it comes.
    rig.process (64, midiOf ({ { 0x90, 60, 100 }, { 0x93, 64, 90 }, { 0x90, 70, 0 } }));
    // The low seven bits are the note, bit 7 is the hold flag and the sequence starts at bit 8: 64
    // + 256 = 320 for the first note published.
    EXPECT_EQ (processor.lastNoteOn.load(), 64u | (1u << 8));

    processor.noteEntryHold.store (true);
    rig.process (64, midiOf ({ { 0x90, 72, 1 } }));
    EXPECT_EQ (processor.lastNoteOn.load(), 72u | 0x80u | (2u << 8));

    rig.process (64, midiOf ({ { 0x80, 72, 0 } }));
    EXPECT_EQ (processor.lastNoteOn.load() >> 8, 2u) << "a block without a note-on publishes nothing";

    // This is the largest sequence that fits in the upper 24 bits. One more would give 0, which is
    // skipped.
    processor.lastNoteOn.store (0xFFFFFFu << 8);
    rig.process (64, midiOf ({ { 0x90, 1, 1 } }));
    EXPECT_EQ (processor.lastNoteOn.load(), 1u | 0x80u | (1u << 8)) << "the sequence wraps to 1, never 0";
}

//==============================================================================
TEST (PluginProcessorRealtime, ManyBlocksWithMidiRoutesAndBusChangesAllocateNothing)
{
    ProcessorRig rig (256);
    auto& processor = *rig.processor;
    processor.releaseResources();
    ASSERT_TRUE (processor.beginOutputBusChange (2));
    ASSERT_TRUE (processor.addBus (false));
    processor.endOutputBusChange();
    processor.prepareToPlay (48000.0, 256);

    for (int index = 0; index < 4; ++index)
        rig.addLevelTrack (0.1f, index + 1);

    setMacro (processor, 0, 0.7f);
    // The processor is prepared for 256 samples, so 600 and 512 go through it in several
    // sub-blocks, while 1 and 255 cover short ones.
    const int blockLengths[] { 256, 64, 600, 1, 255, 512 };
    std::size_t allocations = 0;

    for (int block = 0; block < 600; ++block)
    {
        // These changes are made outside the counted scope. What is measured is only how
        // processBlock takes them up.
        if (block % 50 == 0)
        {
            PluginProcessorTestAccess::publishRoutes (processor, { { 1, 0, block % 4, 3, 0.5f }, { 2, 0, 1, 4, -1.0f } });
            processor.setTrackAudioOutput (1 + block % 4, (block / 50) % 2);
            processor.setTrackMidiInputChannel (1 + block % 4, 1 + block % 16);
        }

        juce::MidiBuffer midi;
        const std::uint8_t noteOn[] { static_cast<std::uint8_t> (0x90 | (block % 16)), static_cast<std::uint8_t> (block % 128), 100 };
        const std::uint8_t noteOff[] { static_cast<std::uint8_t> (0x80 | ((block + 7) % 16)), static_cast<std::uint8_t> ((block + 3) % 128), 0 };
        midi.addEvent (noteOn, 3, 0);
        midi.addEvent (noteOff, 3, 0);
        // Room is reserved up front, so that events written into this buffer during the block need
        // not grow it.
        midi.ensureSize (4096);

        const auto length = blockLengths[block % 6];
        juce::AudioBuffer<float> buffer (4, length);
        buffer.clear();

        {
            // The scope holds processBlock alone; the buffers are built before it and the play
            // head moves after it.
            const test::ScopedAllocationCount counter;
            processor.processBlock (buffer, midi);
            allocations += counter.count();
        }

        rig.playHead.advance (length, 48000.0);
    }

    EXPECT_EQ (allocations, 0u);
}
} // namespace quenova

namespace quenova
{
TEST (PluginProcessorRealtime, RenderingOfflineAndSwitchingInAndOutOfItAllocateNothing)
{
    // A host announces offline rendering from its audio thread before a block (the VST3 wrapper
    // does before every one); the switch reaches the tracks off that thread, between blocks.
    ProcessorRig rig (512);
    auto& processor = *rig.processor;

    for (int index = 0; index < 4; ++index)
        rig.addLevelTrack (0.1f, index + 1);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    // Reserving once is enough, since clearing a MidiBuffer keeps its storage for the next round.
    midi.ensureSize (4096);
    std::size_t allocations = 0;
    float loudest = 0.0f;

    for (int block = 0; block < 400; ++block)
    {
        // Blocks 0 to 149 are offline, 150 to 199 are not, and the pattern repeats from 200, so
        // the mode switches at 150, 200 and 350.
        const auto offline = block % 200 < 150;
        midi.clear();
        midi.addEvent (juce::MidiMessage::noteOn (1 + block % 4, 60, 0.5f), block % 512);
        buffer.clear();

        {
            const test::ScopedAllocationCount counter;
            // The switch is counted too, because a host may make it on the audio thread.
            processor.setNonRealtime (offline);
            processor.processBlock (buffer, midi);
            allocations += counter.count();
        }

        loudest = std::max (loudest, buffer.getMagnitude (0, 0, 512));
        rig.playHead.advance (512, 48000.0);

        // All three switches fall on a multiple of 50, so each is serviced right after the first
        // block in the new mode. This runs outside the counted scope, where allocating is allowed.
        if (block % 50 == 0)
        {
            PluginProcessorTestAccess::serviceDeferredHostRequests (processor);
            EXPECT_EQ (processor.isNonRealtime(), offline);
        }
    }

    EXPECT_EQ (allocations, 0u);
    // A processor that rendered nothing would allocate nothing either, so some sound has to have
    // come out.
    EXPECT_GT (loudest, 0.0f);
}
} // namespace quenova
