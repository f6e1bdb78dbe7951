/*
 * Tests how a track engine turns keys and pedal presses arriving in audio blocks into queued
 * recorder events, and how recorded notes affect the pattern it plays. RecorderRig owns an engine
 * and remembers song position and play state between blocks, so a test picks a capture mode, feeds
 * blocks with MIDI at exact sample offsets, then drains the queue and compares the events with
 * hand-computed steps. Call order matters: a continued block starts where the last playing one
 * ended, and draining consumes events. Another group writes recorded steps straight into the step
 * settings and checks what is refused, published or played.
 */
#include "engine/TrackEngine.h"

#include "engine/TrackEngineTestAccess.h"
#include "engine/TrackProcessorDouble.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace quenova
{

namespace
{
using test::TrackProcessorDouble;

// 48 kHz at 120 bpm: 24000 samples per quarter note; a "1/16" step is 0.25 quarter notes.
constexpr double recorderRateHz = 48000.0;
constexpr double recordingSamplesPerQuarter = 24000.0;
constexpr double recorderStepQuarterNotes = 0.25;
// A step is 6000 samples, or about 11.7 of these blocks, so most step starts fall inside a block
// rather than on its first sample.
constexpr int blockSamples = 512;
// Must differ from playedNote: the suppression tests tell a note the pattern plays from a key
// passed through only by its note number.
constexpr int trackNote = 60;
constexpr int playedNote = 72;

// Each pair is a sample offset within the block and its message. MidiBuffer sorts by offset and
// keeps insertion order for equal offsets, so messages listed at one sample stay in the listed
// order.
juce::MidiBuffer midiOf (std::initializer_list<std::pair<int, juce::MidiMessage>> messages)
{
    juce::MidiBuffer buffer;

    for (const auto& [sample, message] : messages)
        buffer.addEvent (message, sample);

    return buffer;
}

juce::MidiMessage keyDown (int note = playedNote, int velocity = 90)
{
    return juce::MidiMessage::noteOn (1, note, static_cast<juce::uint8> (velocity));
}

// The default release velocity is not zero, so a key-up that was really played can be told from
// the releases the engine makes itself, which the tests expect with velocity 0.
juce::MidiMessage keyUp (int note = playedNote, int velocity = 40)
{
    return juce::MidiMessage::noteOff (1, note, static_cast<juce::uint8> (velocity));
}

juce::MidiMessage pedal (int value)
{
    return juce::MidiMessage::controllerEvent (1, 64, value);
}

// Tests call this after a block to see what went on to the child. isNoteOn() does not count a
// note-on with velocity 0, so a release written that way is no match.
bool childReceivesNoteOn (TrackEngine& engine, int note)
{
    for (const auto metadata : TrackEngineTestAccess::childMidi (engine))
    {
        const auto message = metadata.getMessage();

        if (message.isNoteOn() && message.getNoteNumber() == note)
            return true;
    }

    return false;
}

//==============================================================================
/** Drives one track engine block by block with a host transport the test controls exactly:
    where each block starts, whether the host jumped there, a host loop, the heard latency.
    Blocks are the audio thread's; everything runs on the test's thread.
*/
class RecorderRig
{
public:
    explicit RecorderRig (bool sampleTrack = false, int heardLatencySamples = 0)
        : latencySamples (heardLatencySamples)
    {
        engine = std::make_unique<TrackEngine> (nullptr, 0x5eed1234u, nullptr, nullptr);

        // The track kind is settled before prepare(), so prepare() already runs on a sample track.
        if (sampleTrack)
            engine->initialiseSampleTrack();

        engine->setNonRealtime (false);
        engine->prepare (recorderRateHz, 4096, 2);
        // Allocates the largest block up front. process() then only shrinks the buffer within this
        // storage, which keeps the rig itself from allocating in the allocation test.
        output.setSize (2, 4096);
    }

    TrackEngine& get() noexcept { return *engine; }

    void setLoop (double startPpq, double endPpq) noexcept
    {
        looping = true;
        loopStartPpq = startPpq;
        loopEndPpq = endPpq;
    }

    /** One playing block starting at startPpq; the first block after a stop is a restart. */
    void play (double startPpq, int numSamples, const juce::MidiBuffer& midi = {}, bool jumped = false) noexcept
    {
        // Counted before the block is processed, so the first start carries generation 1. A jump
        // or loop wrap while playing keeps the number; only a start after a stop raises it.
        if (! playing)
            ++generation;

        process (true, startPpq, numSamples, midi, jumped || ! playing);
        playing = true;
        // Dividing by a double keeps the fraction: 512 samples move the position by 0.02133
        // quarter notes.
        positionPpq = startPpq + numSamples / recordingSamplesPerQuarter;
    }

    /** Continues from where the last block ended, wrapping at the loop end as a host does. */
    void next (int numSamples = blockSamples, const juce::MidiBuffer& midi = {}) noexcept
    {
        auto jumped = false;

        // Repeatedly adding block lengths can land a hair below the loop end; the tolerance still
        // treats that as reached. Without it one more block would play past the end and the wrap
        // would come a block late.
        if (looping && positionPpq >= loopEndPpq - 1.0e-9)
        {
            // Subtracting the loop length keeps any overshoot, since wraps happen only between
            // blocks. With a loop 0 .. 1 and 512-sample blocks, the 47th block ends at sample
            // 24064, so the next one starts 64 samples into the loop.
            positionPpq -= loopEndPpq - loopStartPpq;
            jumped = true;
        }

        play (positionPpq, numSamples, midi, jumped);
    }

    // Runs a block with the transport stopped, still delivering its MIDI. positionPpq is left
    // alone, so a later next() resumes from where playing ended, as a restart with a new
    // generation.
    void stop (int numSamples = blockSamples, const juce::MidiBuffer& midi = {}) noexcept
    {
        process (false, 0.0, numSamples, midi, false);
        playing = false;
    }

    std::vector<RecorderEvent> drain()
    {
        std::vector<RecorderEvent> events;
        RecorderEvent chunk[64];

        // Reads in chunks until the engine hands over nothing. A full queue of 511 events takes
        // seven chunks of 64, one of 63 and a last call that returns 0.
        for (int n; (n = engine->drainRecorderEvents (chunk, 64)) > 0;)
            events.insert (events.end(), chunk, chunk + n);

        return events;
    }

    // Where the next continued block will start. Public because some tests loop until a given
    // position is reached.
    double positionPpq = 0.0;

private:
    // Describes the same moment twice, as the engine's own transport block and as the host's
    // position info, so the two have to agree on tempo, position and play state. The loop is told
    // only through the host info.
    void process (bool isPlaying, double startPpq, int numSamples, const juce::MidiBuffer& midi, bool restarted) noexcept
    {
        // The last argument avoids reallocation: a block no longer than the buffer allocated in
        // the constructor reuses its memory.
        output.setSize (2, numSamples, false, false, true);

        TransportBlock transport;
        transport.sampleRate = recorderRateHz;
        transport.bpm = 120.0;
        transport.ppqPosition = isPlaying ? startPpq : 0.0;
        transport.numSamples = numSamples;
        transport.positionValid = true;
        transport.playing = isPlaying;
        // A stopped block is never marked as restarted, whatever the caller passes.
        transport.restarted = isPlaying && restarted;
        transport.transportGeneration = generation;

        juce::AudioPlayHead::PositionInfo position;
        position.setBpm (120.0);
        position.setPpqPosition (transport.ppqPosition);
        position.setIsPlaying (isPlaying);
        position.setIsLooping (looping);

        if (looping)
            position.setLoopPoints (juce::AudioPlayHead::LoopPoints { loopStartPpq, loopEndPpq });

        engine->setHeardLatencySamples (latencySamples);
        engine->process (output, midi, transport, juce::Optional<juce::AudioPlayHead::PositionInfo> (position), 10000,
                         modulation, macros);
    }

    std::unique_ptr<TrackEngine> engine;
    juce::AudioBuffer<float> output;
    TrackModulationValues modulation;
    std::array<float, 8> macros {};
    int latencySamples = 0;
    bool playing = false;
    // Starts at 0 and is raised by the first play(), which is why tests that start once expect
    // generation 1.
    std::uint32_t generation = 0;
    bool looping = false;
    double loopStartPpq = 0.0, loopEndPpq = 0.0;
};

//==============================================================================
TEST (TrackEngineRecorder, ALiveNoteLandsOnTheNearestStepOfTheOrderThatPlays)
{
    // Offsets are in steps past step 4: 0.4 puts the key at 4.4 * 0.25 = 1.1 quarter notes. The
    // absolute step counts along the timeline, while step is the pattern step the order plays
    // there: in a backward order of 32 steps, absolute step 4 plays 31 - 4 = 27.
    const struct { const char* why; double stepsAfterStep4; PlaybackMode mode; std::int64_t absoluteStep; int step; } rows[] = {
        { "0.4 steps late stays on the step", 0.4, PlaybackMode::forward, 4, 4 },
        { "0.6 steps late goes to the next step", 0.6, PlaybackMode::forward, 5, 5 },
        { "exactly halfway goes to the later step", 0.5, PlaybackMode::forward, 5, 5 },
        { "a backward order records the step it plays there", 0.4, PlaybackMode::backward, 4, 27 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RecorderRig rig;
        juce::CriticalSection callerLock;
        rig.get().setPlaybackMode (row.mode, callerLock);
        rig.get().setRecorderCapture (RecorderMode::live);

        const auto notePpq = (4.0 + row.stepsAfterStep4) * recorderStepQuarterNotes;
        rig.play (notePpq, blockSamples, midiOf ({ { 0, keyDown (playedNote, 90) } }));
        // The key-up falls 512 + 100 = 612 samples after the key-down, or 0.0255 quarter notes,
        // and the two events must differ by exactly that.
        rig.next (blockSamples, midiOf ({ { 100, keyUp (playedNote, 40) } }));

        const auto events = rig.drain();
        ASSERT_EQ (events.size(), 2u);

        const auto& on = events[0];
        EXPECT_EQ (on.kind, RecorderEvent::noteOn);
        EXPECT_EQ (on.mode, static_cast<int> (RecorderMode::live));
        EXPECT_EQ (on.note, playedNote);
        EXPECT_EQ (on.velocity, 90);
        EXPECT_TRUE (on.timed);
        // The key is on the first sample of its block, so its position is the block start itself
        // and needs no wider tolerance.
        EXPECT_DOUBLE_EQ (on.positionQuarterNotes, notePpq);
        EXPECT_DOUBLE_EQ (on.stepLengthQuarterNotes, recorderStepQuarterNotes);
        EXPECT_EQ (on.transportGeneration, 1);
        EXPECT_EQ (on.absoluteStep, row.absoluteStep);
        EXPECT_EQ (on.step, row.step);

        // The key-up carries where it was heard, so the editor can measure the note.
        const auto& off = events[1];
        EXPECT_EQ (off.kind, RecorderEvent::noteOff);
        EXPECT_EQ (off.velocity, 40);
        EXPECT_TRUE (off.timed);
        EXPECT_EQ (off.pass, on.pass);
        EXPECT_NEAR (off.positionQuarterNotes - on.positionQuarterNotes, (blockSamples + 100) / recordingSamplesPerQuarter, 1.0e-12);
        // A key-up is not assigned to a step; -1 marks that.
        EXPECT_EQ (off.step, -1);
    }
}

// Shows that only a sample track moves a key back by the heard latency. Unshifted, sample 51424 is
// 8.57 steps and rounds to 9; 1024 samples earlier, 50400 is 8.4 steps and rounds to 8.
TEST (TrackEngineRecorder, ASampleTrackRecordsWhereTheNoteWasHeardOneLatencyEarlier)
{
    // The key goes down at rendered sample 51424 (2.1427 quarter notes, 0.57 into step 8).
    // Heard 1024 samples late, the user was hearing 2.1 quarter notes: 0.4 into step 8.
    const struct { const char* why; bool sampleTrack; int latencySamples; std::int64_t absoluteStep; } rows[] = {
        { "sample track, no latency", true, 0, 9 },
        { "sample track heard 1024 samples late", true, 1024, 8 },
        { "an instrument track sounds the key at once", false, 1024, 9 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RecorderRig rig (row.sampleTrack, row.latencySamples);
        rig.get().setRecorderCapture (RecorderMode::live);
        rig.play (0.0, blockSamples);

        // The first play() and these 99 blocks make 100, so the key block starts at sample 51200
        // and offset 224 gives 51424.
        for (int block = 1; block < 100; ++block)
            rig.next();

        rig.next (blockSamples, midiOf ({ { 224, keyDown() } }));

        const auto events = rig.drain();
        ASSERT_EQ (events.size(), 1u);
        EXPECT_TRUE (events[0].timed);
        EXPECT_EQ (events[0].absoluteStep, row.absoluteStep);
        EXPECT_EQ (events[0].step, static_cast<int> (row.absoluteStep));
        // The recorded position is also the heard one: the latency is taken off on a sample track
        // only.
        EXPECT_NEAR (events[0].positionQuarterNotes, (51424 - row.latencySamples * (row.sampleTrack ? 1 : 0)) / recordingSamplesPerQuarter,
                     1.0e-9);
    }
}

// Shows that a late key is matched with the order that was playing when the user heard it, not
// with the order in force when the key arrives.
TEST (TrackEngineRecorder, AHeardNoteTakesTheStepThatPlayedEvenWhenTheOrderChangedSince)
{
    // Two steps of heard latency. The user hears step 8 of the forward order; before the key
    // arrives the order becomes backward and the host jumps back, which rebuilds the order.
    RecorderRig rig (true, 12000);
    juce::CriticalSection callerLock;
    rig.get().setRecorderCapture (RecorderMode::live);
    rig.play (0.0, blockSamples);

    for (int block = 1; block < 118; ++block)   // up to timeline sample 60416
        rig.next();

    rig.get().setPlaybackMode (PlaybackMode::backward, callerLock);
    // Passing jumped by hand marks a restart while the transport keeps playing. This and the next
    // two calls are blocks 118 to 120, which puts the key in block 121.
    rig.play (0.0, blockSamples, {}, true);
    rig.next();
    rig.next();

    // Timeline sample 62400 (block 121, offset 448) was heard at 50400: 2.1 quarter notes.
    rig.next (blockSamples, midiOf ({ { 448, keyDown() } }));

    const auto events = rig.drain();
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].absoluteStep, 8);
    EXPECT_EQ (events[0].step, 8) << "the backward order would play step 23 there";
}

TEST (TrackEngineRecorder, ANoteJustBeforeTheLoopEndOpensTheNextPassAtTheLoopStart)
{
    RecorderRig rig;
    rig.setLoop (0.0, 4.0);
    rig.get().setRecorderCapture (RecorderMode::live);

    // Blocks of 480 samples are 0.02 quarter notes; the key goes down a tenth of a step
    // (0.025 quarter notes) before the loop end.
    rig.play (3.5, 480);

    // Leaves the position at 3.96, so the following block is the one that holds the key. The
    // tolerance absorbs rounding from the repeated additions of 0.02.
    while (rig.positionPpq < 3.96 - 1.0e-9)
        rig.next (480);

    rig.next (480, midiOf ({ { 360, keyDown (playedNote) }, { 400, keyUp (playedNote) } }));
    rig.next (480);
    rig.next (480, midiOf ({ { 240, keyDown (playedNote + 1) } }));   // after the wrap: 0.01 into step 0

    const auto events = rig.drain();
    ASSERT_EQ (events.size(), 3u);

    const auto& early = events[0];
    EXPECT_EQ (early.absoluteStep, 0);
    EXPECT_EQ (early.step, 0);
    // Only the step moves through the wrap; the position stays where the key was heard, before the
    // loop end.
    EXPECT_NEAR (early.positionQuarterNotes, 3.975, 1.0e-9);

    const auto& afterWrap = events[2];
    EXPECT_EQ (afterWrap.absoluteStep, 0);
    EXPECT_NEAR (afterWrap.positionQuarterNotes, 4.01, 1.0e-9);   // continuous timeline
    EXPECT_EQ (early.pass, afterWrap.pass) << "the pass numbered ahead is the one the wrap counts";
    // Rounding forward applies to the key-down alone. Its key-up, at about 3.977, is not rounded
    // to a step and so stays in the pass still playing, one lower.
    EXPECT_EQ (events[1].pass, early.pass - 1) << "the key-up belongs to the pass it was heard in";
}

// The same rounding over the loop end, but the wrap has already happened when the key arrives. The
// pass must not be counted ahead a second time, so both keys end up in one pass.
TEST (TrackEngineRecorder, AHeardNoteBeforeTheLoopEndThatArrivesAfterTheWrapJoinsThePassTheWrapCounted)
{
    // Heard 0.1 quarter notes late on a loop 0 .. 4 played in blocks of 0.02 quarter notes
    // from 3.5: block i covers timeline samples 480 i .. 480 i + 480 and the wrap is block 25.
    RecorderRig rig (true, 2400);
    rig.setLoop (0.0, 4.0);
    rig.get().setRecorderCapture (RecorderMode::live);
    rig.play (3.5, 480);

    // Plays the blocks after the first one, up to but not including the given number, so the next
    // call to rig.next() is that block.
    const auto playUntilBlock = [&] (int block)
    {
        for (int i = 1; i < block; ++i)
            rig.next (480);
    };

    // Rendered after the wrap (timeline 13800), heard at 3.975: a tenth of a step before the end.
    playUntilBlock (28);
    rig.next (480, midiOf ({ { 360, keyDown (playedNote) } }));
    // Heard at the wrap itself (timeline 14400, heard 12000): step 0 of the new pass.
    rig.next (480);
    // Block 30 starts at 30 * 480 = 14400. Less the 2400 samples of latency that is 12000, or 0.5
    // quarter notes after 3.5: exactly the loop end.
    rig.next (480, midiOf ({ { 0, keyDown (playedNote + 1) } }));

    const auto events = rig.drain();
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0].absoluteStep, 0);
    EXPECT_EQ (events[0].step, 0);
    EXPECT_NEAR (events[0].positionQuarterNotes, 3.975, 1.0e-9);
    EXPECT_EQ (events[1].absoluteStep, 0);
    EXPECT_NEAR (events[1].positionQuarterNotes, 4.0, 1.0e-9);
    EXPECT_EQ (events[0].pass, events[1].pass);
}

// A key rounded forward to the loop start has already sounded that step, so the engine skips it at
// the next wrap, but in that pass only.
TEST (TrackEngineRecorder, ALiveNoteBeforeTheLoopEndSuppressesTheLoopStartOnlyOnTheNextPass)
{
    RecorderRig rig;
    rig.setLoop (0.0, 4.0);
    rig.get().setTrackMidiNote (trackNote);
    rig.get().setStepEnabled (0, true);
    rig.get().setRecorderCapture (RecorderMode::live);

    // Jumps back to 3.9 on each call, so it can run twice on one rig. The blocks start at 3.90,
    // 3.92, 3.94, 3.96 with the keys, 3.98, and then 0 after the wrap; the result is read right
    // after that last block, where step 0 is due.
    const auto stepZeroPlaysAtTheNextWrap = [&] (const juce::MidiBuffer& keys)
    {
        // Blocks of 0.02 quarter notes from 3.9: the key block starts at 3.96, the wrap is the
        // fourth block.
        rig.play (3.9, 480, {}, true);
        rig.next (480);
        rig.next (480);
        rig.next (480, keys);
        rig.next (480);
        rig.next (480);
        return childReceivesNoteOn (rig.get(), trackNote);
    };

    // The control case: it proves that step 0 is heard in this setup, so the silence expected next
    // can only come from the recorded key.
    EXPECT_TRUE (stepZeroPlaysAtTheNextWrap ({})) << "without a recorded key the loop start plays";
    EXPECT_FALSE (stepZeroPlaysAtTheNextWrap (midiOf ({ { 360, keyDown() } })));
    rig.drain();

    // The pass after that plays the step again.
    auto played = false;

    // The position is 0.02 here, so 199 blocks reach the loop end and the 200th starts at 0 again.
    // A lower limit would stop just short of the step.
    for (int block = 0; block < 200 && ! played; ++block)
    {
        rig.next (480);
        played = childReceivesNoteOn (rig.get(), trackNote);
    }

    EXPECT_TRUE (played);
}

// The opposite case: the nearest step may lie behind the loop start, in the pass just finished.
// Distances are measured through the wrap, so 1.059 counts as 5.059.
TEST (TrackEngineRecorder, ANoteHeardJustBeforeTheLoopStartAfterAWrapCanGoBackToTheLastStep)
{
    // A loop off the step grid, 1.06 .. 5.06: its last step (20) starts at 5.0, its first (5) at 1.25.
    RecorderRig rig;
    rig.setLoop (1.06, 5.06);
    rig.get().setRecorderCapture (RecorderMode::live);

    // The key is on the last sample of the block, still before the loop end, and rounds to step
    // 20. It serves only to learn the number of the pass before the wrap.
    rig.play (5.0, 1416, midiOf ({ { 1415, keyDown (playedNote) } }));   // ends at 5.059
    const auto passBefore = rig.drain().at (0).pass;

    // The host wraps to just before the loop start; the key is 0.059 after the last step's
    // start, far nearer than the first step through the wrap.
    // A second key inside the loop at 1.07 would round to step 4, before the loop start: back
    // through the wrap (0.07) the last step is nearer than the first step ahead (0.18).
    rig.play (1.059, blockSamples, midiOf ({ { 0, keyDown (playedNote + 1) }, { 264, keyDown (playedNote + 2) } }), true);

    const auto events = rig.drain();
    ASSERT_EQ (events.size(), 2u);

    for (const auto& event : events)
    {
        EXPECT_EQ (event.absoluteStep, 20);
        EXPECT_EQ (event.step, 20);
        EXPECT_EQ (event.pass, passBefore) << "the previous pass";
    }
}

// The key at sample 29896 is 4.98 steps in and rounds to step 5, which is due 104 samples later in
// the same block. The engine therefore has to drop that step before it reaches the child.
TEST (TrackEngineRecorder, ALiveNoteSuppressesTheStepItAlreadySoundedOnlyOnce)
{
    TrackProcessorDouble track (false, recorderRateHz, blockSamples);
    auto& engine = track.getEngine();
    engine.setTrackMidiNote (trackNote);
    engine.setStepEnabled (5, true);
    engine.setRecorderCapture (RecorderMode::live);

    // Step 5 starts at sample 30000, in block 58 (29696 .. 30208) at offset 304. The key goes
    // down at offset 200, just before it: the user already played that step.
    track.start (0.0);

    for (int block = 0; block < 58; ++block)
        track.processSubBlock (blockSamples);

    track.processSubBlock (blockSamples, midiOf ({ { 200, keyDown() } }));
    EXPECT_FALSE (childReceivesNoteOn (engine, trackNote)) << "the step plays no second time";
    EXPECT_TRUE (childReceivesNoteOn (engine, playedNote)) << "the played key still reaches the child";

    // One pattern (32 steps, 192000 samples = 375 blocks) later the step plays again.
    auto played = false;

    // The step returns in block 58 + 375 = 433, which is the last one this loop allows.
    for (int block = 59; block < 59 + 375 && ! played; ++block)
    {
        track.processSubBlock (blockSamples);
        played = childReceivesNoteOn (engine, trackNote);
    }

    EXPECT_TRUE (played);
}

// In this mode events carry no position, and step stays -1. The pedal reports only the move from
// up to down, with 64 as the lowest value that counts as down; further values while it is held and
// other controllers add nothing.
TEST (TrackEngineRecorder, TheStepRecorderReportsKeysAndPedalPressesWithoutTiming)
{
    RecorderRig rig;
    rig.get().setRecorderCapture (RecorderMode::stepRecorder);

    // Works while stopped: the editor writes at its own cursor.
    rig.stop (blockSamples, midiOf ({ { 0, keyDown (64, 80) }, { 10, keyUp (64, 0) },
                                      { 20, pedal (127) }, { 30, pedal (100) },   // held: nothing more
                                      { 40, pedal (0) }, { 50, pedal (64) },      // up, then down again
                                      { 60, juce::MidiMessage::controllerEvent (1, 7, 127) } }));

    const auto events = rig.drain();
    ASSERT_EQ (events.size(), 4u);

    EXPECT_EQ (events[0].kind, RecorderEvent::noteOn);
    EXPECT_EQ (events[0].mode, static_cast<int> (RecorderMode::stepRecorder));
    EXPECT_EQ (events[0].note, 64);
    EXPECT_EQ (events[0].velocity, 80);
    EXPECT_FALSE (events[0].timed);
    EXPECT_EQ (events[0].step, -1);
    EXPECT_EQ (events[0].absoluteStep, 0);

    EXPECT_EQ (events[1].kind, RecorderEvent::noteOff) << "the editor must see the key go up";

    for (const auto index : { 2, 3 })
    {
        EXPECT_EQ (events[static_cast<size_t> (index)].kind, RecorderEvent::sustainPedalPressed);
        EXPECT_EQ (events[static_cast<size_t> (index)].note, 64);
    }

    // A pedal event carries the controller value in its velocity field. The values 127 and 64 show
    // that each event is the one that first pressed the pedal, not the 100 sent while it was held.
    EXPECT_EQ (events[2].velocity, 127);
    EXPECT_EQ (events[3].velocity, 64);
}

// The hold is lifted between key-down and key-up. The key-up must still stay silent, because its
// key-down was never reported and an editor would receive a release with no note to end.
TEST (TrackEngineRecorder, NotesPlayedForNoteEntryAreNeitherRecordedNorReleased)
{
    for (const auto mode : { RecorderMode::live, RecorderMode::stepRecorder })
    {
        SCOPED_TRACE (static_cast<int> (mode));
        RecorderRig rig;
        rig.get().setRecorderCapture (mode);
        rig.get().setRecorderNoteEntryHold (true);
        rig.play (0.0, blockSamples, midiOf ({ { 0, keyDown() } }));
        rig.get().setRecorderNoteEntryHold (false);
        rig.next (blockSamples, midiOf ({ { 0, keyUp() } }));

        EXPECT_TRUE (rig.drain().empty());
    }
}

// Each case has its own scope and rig, so no capture mode or held key carries over to the next.
TEST (TrackEngineRecorder, NothingIsRecordedWhileOffRenderingOfflineOrWithoutATransport)
{
    {
        RecorderRig rig;
        rig.play (0.0, blockSamples, midiOf ({ { 0, keyDown() } }));
        EXPECT_TRUE (rig.drain().empty()) << "off";
    }
    {
        RecorderRig rig;
        rig.get().setNonRealtime (true);
        // The step recorder needs no running transport, so here only the offline setting can be
        // what keeps the key out.
        rig.get().setRecorderCapture (RecorderMode::stepRecorder);
        rig.play (0.0, blockSamples, midiOf ({ { 0, keyDown() } }));
        EXPECT_TRUE (rig.drain().empty()) << "offline";
    }
    {
        // A live note needs a position on the timeline. Without one neither the key-down nor its
        // key-up is reported.
        RecorderRig rig;
        rig.get().setRecorderCapture (RecorderMode::live);
        rig.stop (blockSamples, midiOf ({ { 0, keyDown() } }));
        rig.stop (blockSamples, midiOf ({ { 0, keyUp() } }));
        EXPECT_TRUE (rig.drain().empty()) << "live without a transport";
    }
}

// An editor must not be left with open notes, so switching off closes each held key before the end
// marker. The first two events are the key-downs, then come two releases and recordingEnded.
TEST (TrackEngineRecorder, EndingALiveRecordingReleasesHeldKeysThenSaysItEnded)
{
    RecorderRig rig;
    rig.get().setRecorderCapture (RecorderMode::live);
    rig.play (1.0, blockSamples, midiOf ({ { 0, keyDown (60) }, { 5, keyDown (64) } }));
    rig.get().setRecorderCapture (RecorderMode::off);
    rig.next();

    const auto events = rig.drain();
    ASSERT_EQ (events.size(), 5u);

    for (const auto index : { 2, 3 })
    {
        const auto& off = events[static_cast<size_t> (index)];
        EXPECT_EQ (off.kind, RecorderEvent::noteOff);
        EXPECT_EQ (off.mode, static_cast<int> (RecorderMode::live));
        EXPECT_EQ (off.velocity, 0);
        EXPECT_TRUE (off.timed);
        // The releases are timed at the start of the block after the switch: 1.0 + 512 / 24000,
        // about 1.0213 quarter notes.
        EXPECT_DOUBLE_EQ (off.positionQuarterNotes, 1.0 + blockSamples / recordingSamplesPerQuarter);
    }

    EXPECT_EQ (events[2].note, 60);
    EXPECT_EQ (events[3].note, 64);
    EXPECT_EQ (events[4].kind, RecorderEvent::recordingEnded);
    EXPECT_EQ (events[4].mode, static_cast<int> (RecorderMode::live));
    EXPECT_EQ (events[4].transportGeneration, 1);
}

// The stop itself releases the key, with velocity 0. The played key-up in the same block, with
// velocity 40, must not add a second release.
TEST (TrackEngineRecorder, StoppingTheTransportReleasesHeldLiveKeys)
{
    RecorderRig rig;
    rig.get().setRecorderCapture (RecorderMode::live);
    rig.play (1.0, blockSamples, midiOf ({ { 0, keyDown() } }));
    rig.stop (blockSamples, midiOf ({ { 0, keyUp() } }));

    const auto events = rig.drain();
    ASSERT_EQ (events.size(), 2u) << "the key-up after the stop finds nothing held";
    EXPECT_EQ (events[1].kind, RecorderEvent::noteOff);
    EXPECT_EQ (events[1].velocity, 0);
}

TEST (TrackEngineRecorder, AFullQueueDropsNewEventsAndDrainingHandsThemOverInOrder)
{
    RecorderRig rig;
    rig.get().setRecorderCapture (RecorderMode::stepRecorder);

    juce::MidiBuffer keys;

    // All keys share sample 0 and keep their insertion order. The velocity runs from 1 to 127 and
    // never reaches 0, since a note-on with velocity 0 counts as a release in MIDI.
    for (int i = 0; i < 600; ++i)
        keys.addEvent (keyDown (i % 128, 1 + i % 127), 0);

    rig.stop (blockSamples, keys);

    RecorderEvent untouched;
    untouched.note = 99;
    // With no room or no destination the call returns 0 and takes nothing, so the full count is
    // still there to drain below.
    EXPECT_EQ (rig.get().drainRecorderEvents (&untouched, 0), 0);
    EXPECT_EQ (rig.get().drainRecorderEvents (nullptr, 10), 0);
    EXPECT_EQ (untouched.note, 99);

    // juce::AbstractFifo keeps one of its 512 entries free.
    const auto events = rig.drain();
    ASSERT_EQ (events.size(), 511u);

    // The velocities follow the order in which the keys were added, from the first key on. This
    // shows that the oldest 511 events survive and the 89 that came later were dropped.
    for (size_t i = 0; i < events.size(); ++i)
        ASSERT_EQ (events[i].velocity, 1 + static_cast<int> (i) % 127) << i;

    rig.stop (blockSamples, midiOf ({ { 0, keyDown (1) } }));
    EXPECT_EQ (rig.drain().size(), 1u) << "room again once drained";
}

// The marker tells whether a playing transport can be heard now. On an instrument track it follows
// the block just processed; on a sample track it lags by the heard latency.
TEST (TrackEngineRecorder, TheHeardTransportMarkerFollowsWhatIsAudible)
{
    RecorderRig instrument;
    EXPECT_FALSE (instrument.get().getHeardTransportMarker().valid);
    instrument.play (0.0, blockSamples);
    EXPECT_TRUE (instrument.get().getHeardTransportMarker().valid);
    EXPECT_EQ (instrument.get().getHeardTransportMarker().transportGeneration, 1);
    instrument.stop();
    EXPECT_FALSE (instrument.get().getHeardTransportMarker().valid);

    // Heard 1024 samples late: the start is audible only from the third block on.
    RecorderRig sample (true, 1024);
    // Two stopped blocks are 1024 samples, exactly the latency. They are what the user still hears
    // while the first two playing blocks are rendered.
    sample.stop();
    sample.stop();
    sample.play (0.0, blockSamples);
    EXPECT_FALSE (sample.get().getHeardTransportMarker().valid);
    sample.next();
    EXPECT_FALSE (sample.get().getHeardTransportMarker().valid);
    sample.next();
    EXPECT_TRUE (sample.get().getHeardTransportMarker().valid);

    // With the history gone the engine cannot say what is heard, even though it is still playing.
    // Three more blocks, 1536 samples, cover the latency of 1024 again.
    sample.get().dropHeardHistory();
    EXPECT_FALSE (sample.get().getHeardTransportMarker().valid);

    for (int block = 0; block < 3; ++block)
        sample.next();

    EXPECT_TRUE (sample.get().getHeardTransportMarker().valid);
    sample.get().reset();
    EXPECT_FALSE (sample.get().getHeardTransportMarker().valid);
}

// A live key on a sample track needs a record of what was heard one latency earlier. After a drop
// that record is missing, and the key is discarded rather than reported with a wrong position.
TEST (TrackEngineRecorder, DroppingTheHeardHistoryLeavesLateNotesWithoutTiming)
{
    RecorderRig rig (true, 2048);
    rig.get().setRecorderCapture (RecorderMode::live);
    rig.play (0.0, blockSamples);

    for (int block = 0; block < 8; ++block)
        rig.next();

    rig.get().dropHeardHistory();
    rig.next (blockSamples, midiOf ({ { 0, keyDown() } }));
    EXPECT_TRUE (rig.drain().empty()) << "what the user heard then is forgotten";

    // Eight blocks are 4096 samples, twice the latency, so the moment the next key refers to lies
    // after the drop.
    for (int block = 0; block < 8; ++block)
        rig.next();

    rig.next (blockSamples, midiOf ({ { 0, keyDown (playedNote + 1) } }));
    EXPECT_EQ (rig.drain().size(), 1u);
}

//==============================================================================
TEST (TrackEngineRecordedStep, InvalidValuesAreRefusedAndChangeNothing)
{
    // Each row breaks one limit by a single unit and keeps the other two values valid, so a
    // refusal can only come from that value.
    const struct { const char* why; int step, note, velocity; } rows[] = {
        { "step below range", -1, 60, 100 }, { "step above range", 256, 60, 100 },
        { "note below range", 3, -1, 100 },  { "note above range", 3, 128, 100 },
        { "velocity 0", 3, 60, 0 },          { "velocity above range", 3, 60, 128 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RecorderRig rig;
        juce::CriticalSection callerLock;
        // Compared again after the call: a refused step must not publish new settings, even ones
        // with the same content.
        const auto published = TrackEngineTestAccess::publishedStepSettings (rig.get());

        EXPECT_FALSE (rig.get().applyRecordedStep (row.step, row.note, row.velocity, callerLock));
        EXPECT_TRUE (rig.get().getEnabledSteps().isEmpty());
        EXPECT_EQ (TrackEngineTestAccess::publishedStepSettings (rig.get()), published);
    }
}

// The return value says whether anything changed: false for the same note and velocity, true once
// either differs. Step 2 is the only enabled step, so any note-on heard here belongs to it.
TEST (TrackEngineRecordedStep, ARecordedStepPlaysItsNoteAndVelocity)
{
    RecorderRig rig;
    juce::CriticalSection callerLock;
    ASSERT_TRUE (rig.get().applyRecordedStep (2, 67, 101, callerLock));
    EXPECT_TRUE (rig.get().isStepEnabled (2));

    EXPECT_FALSE (rig.get().applyRecordedStep (2, 67, 101, callerLock)) << "nothing would change";
    EXPECT_TRUE (rig.get().applyRecordedStep (2, 67, 102, callerLock)) << "a new velocity";

    // Step 2 starts at 0.5 quarter notes, 12000 samples in.
    auto heard = false;
    rig.play (0.0, blockSamples);

    // The limit at 1.0 ends the loop if the step never sounds; the final check then reports it.
    while (! heard && rig.positionPpq < 1.0)
    {
        rig.next();

        for (const auto metadata : TrackEngineTestAccess::childMidi (rig.get()))
        {
            const auto message = metadata.getMessage();

            if (message.isNoteOn())
            {
                heard = true;
                EXPECT_EQ (message.getNoteNumber(), 67);
                EXPECT_EQ (message.getVelocity(), 102);
            }
        }
    }

    EXPECT_TRUE (heard);
}

// Being enabled is not enough to count as already recorded. The first call still stores the note
// and velocity, and only the second finds nothing to change.
TEST (TrackEngineRecordedStep, AnEnabledStepWithoutTheOverridesStillTakesThem)
{
    RecorderRig rig;
    juce::CriticalSection callerLock;
    rig.get().setStepEnabled (4, true);
    EXPECT_TRUE (rig.get().applyRecordedStep (4, 60, 100, callerLock));
    EXPECT_FALSE (rig.get().applyRecordedStep (4, 60, 100, callerLock));
}

// Published settings live in a limited number of slots, and a pinned slot must not be overwritten.
// If none is free, applyRecordedStep() has to give up before it touches the enabled steps, or the
// two would no longer match.
TEST (TrackEngineRecordedStep, WithEverySlotPinnedTheStepIsRefusedAndNothingChanges)
{
    using RecorderAccess = TrackEngineTestAccess;
    RecorderRig rig;
    juce::CriticalSection callerLock;
    auto& engine = rig.get();
    std::vector<int> pinned;

    // Pin a slot, publish a new one, pin that too, until the ring has no free slot left.
    for (int step = 10; step < 14; ++step)
    {
        // Pinning before the change forces the new settings into another slot. The steps 10 to 13
        // are all different, so every call is a real change.
        pinned.push_back (RecorderAccess::pinCurrentStepSettings (engine));
        engine.setStepEnabled (step, true);
    }

    // Pins the slot published by the last change too, which the loop leaves unpinned.
    pinned.push_back (RecorderAccess::pinCurrentStepSettings (engine));
    const auto enabledBefore = engine.getEnabledSteps();
    const auto published = RecorderAccess::publishedStepSettings (engine);

    EXPECT_FALSE (engine.applyRecordedStep (2, 67, 101, callerLock));
    EXPECT_EQ (engine.getEnabledSteps(), enabledBefore);
    EXPECT_EQ (RecorderAccess::publishedStepSettings (engine), published);

    for (const auto slot : pinned)
        RecorderAccess::unpinStepSettings (engine, slot);

    // The same call succeeds once the slots are released, so the refusal came from the pins and
    // not from the values.
    EXPECT_TRUE (engine.applyRecordedStep (2, 67, 101, callerLock));
}

//==============================================================================
TEST (TrackEngineRecorder, RecordingBlocksAllocateNothing)
{
    for (const auto sampleTrack : { false, true })
    {
        SCOPED_TRACE (sampleTrack ? "sample track" : "instrument track");
        RecorderRig rig (sampleTrack, sampleTrack ? 1024 : 0);
        rig.setLoop (0.0, 1.0);
        rig.get().setStepEnabled (0, true);
        rig.get().setStepEnabled (1, true);
        rig.get().setRecorderCapture (RecorderMode::live);

        juce::MidiBuffer keys;

        // The keys do not overlap: each is held for 30 samples and the next starts 30 samples
        // later. The last key-up is at 450, inside the 512-sample block.
        for (int i = 0; i < 8; ++i)
        {
            keys.addEvent (keyDown (40 + i), i * 60);
            keys.addEvent (keyUp (40 + i), i * 60 + 30);
        }

        const auto pedalPresses = midiOf ({ { 0, pedal (127) }, { 10, pedal (0) } });
        rig.play (0.0, blockSamples);

        // Counting starts after both MIDI buffers are built and one block has played, so only the
        // work of recording blocks is measured.
        const test::ScopedAllocationCount allocations;

        // Two loop passes with keys in every block, then a switch to the step recorder.
        for (int block = 0; block < 100; ++block)
            rig.next (blockSamples, keys);

        rig.get().setRecorderCapture (RecorderMode::stepRecorder);
        rig.next (blockSamples, pedalPresses);
        rig.stop (blockSamples, keys);

        EXPECT_EQ (allocations.count(), 0u);
        EXPECT_FALSE (rig.drain().empty());
    }
}
} // namespace
} // namespace quenova
