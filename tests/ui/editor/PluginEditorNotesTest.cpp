/*
 * Drives the editor's note recorder end to end, from MIDI in an audio block to the steps, history
 * and host revision that result. The fixture runs processor blocks and editor ticks by hand on one
 * thread: a block takes in the messages and moves the transport, and the tick after it lets the
 * editor act on what arrived. Since time advances in blocks of a fixed fraction of a step, the
 * tests can demand exact steps and lengths. The message loop turns only where a test pumps it, and
 * there the editor's own timer can tick as well.
 */
#include "support/MessagePump.h"
#include "ui/editor/EditorTestSupport.h"
#include "ui/editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace quenova
{
/** The editor's recorder state, for these tests only. */
struct PluginEditorNotesTestAccess
{
    explicit PluginEditorNotesTestAccess (PluginEditor& e) : editor (e) {}

    // Calls the timer's callback directly, so one call is one tick and nothing waits on real time.
    // Tests that count ticks must not pump messages in between, or the editor's own timer would
    // add to the count.
    void tick() { editor.timerCallback(); }
    void selectTrack (int track) { editor.handleTrackSelect (track); }
    void selectSteps (std::initializer_list<int> steps)
    {
        // The selection lives in three fields that have to agree: a mask, a count and the order of
        // picking. For { 9, 10 } the mask has bits 9 and 10, the order starts 9, 10 and the count
        // is 2. A step listed twice would count twice but set one bit, so pass distinct steps.
        editor.selectedSteps = {};
        editor.selectionCount = 0;

        for (const auto step : steps)
        {
            editor.selectedSteps.set (step);
            editor.selectionOrder[static_cast<std::size_t> (editor.selectionCount++)] = step;
        }
    }

    void setRecorderMode (RecorderMode mode) { editor.setRecorderMode (mode); }
    RecorderMode recorderMode() const { return editor.recorderMode; }
    int cursor() const { return editor.stepRecorderCursor; }
    void setCursor (int step) { editor.stepRecorderCursor = step; }
    bool gestureOpen() const { return editor.recorderGestureOpen; }
    int idleTicks() const { return editor.recorderIdleTicks; }
    // Invokes the button's click handler without a mouse event, so the undo runs before this
    // returns. The editor must have assigned onClick, since calling an empty std::function throws.
    void undo() { editor.undoButton.onClick(); }
    SequencerStepButton& stepButton (int track, int column)
    {
        // Indexes by column, not by pattern step, so a test that needs a certain step should check
        // the button's stepIndex. The track must already have its row component.
        return *editor.trackSessions[static_cast<std::size_t> (track)].component->stepButtons[static_cast<std::size_t> (column)];
    }

    // A plain reference: the access object has to go before the editor does.
    PluginEditor& editor;
};

namespace
{
// Tied to the two constants below. A sixteenth at 120 BPM lasts 0.125 s, so 48000 * 0.125 = 6000
// samples, and 6000 / 250 = 24 blocks exactly. A rate or block size that leaves a fraction would
// put messages off the step boundaries.
constexpr double notesTestRateHz = 48000.0;
constexpr int notesTestBlockSamples = 250;   // 24 blocks to a sixteenth at 120 BPM
constexpr int notesTestBlocksPerStep = 24;

/** The host's transport as the processor sees it: 120 BPM in 4/4, moved on by each block. */
class NotesTestPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (120.0);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setPpqPosition (ppq);
        // Rounds down to a multiple of four quarters, the length of a 4/4 bar: ppq 5.5 gives 5.5 /
        // 4 = 1.375, floored to 1, so the bar began at 4.0.
        info.setPpqPositionOfLastBarStart (std::floor (ppq / 4.0) * 4.0);
        info.setTimeInSamples (sample);
        info.setIsPlaying (playing);
        return info;
    }

    // Position in quarter notes, so a sixteenth step is 0.25. It keeps its value when the
    // transport stops; a test that wants a new run from the pattern's start resets it itself.
    double ppq = 0.0;
    juce::int64 sample = 0;
    bool playing = false;
};

/** A prepared processor with PLAY on, its editor in a window on the virtual display, and a
    host transport the test moves block by block. */
class PluginEditorNotesTest : public ::testing::Test
{
protected:
    PluginEditorNotesTest()
    {
        processor->setPlayHead (&playHead);
        processor->prepareToPlay (notesTestRateHz, notesTestBlockSamples);

        // Parameters are found by walking the list: PLAY by its ID, the revision by its display
        // name. If no name matches, revisionParameter stays null and hostRevision() gives -1,
        // which is why the test that relies on it asserts the pointer first.
        for (auto* parameter : processor->getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
            {
                if (withId->paramID == "play")
                    withId->setValueNotifyingHost (1.0f);
                else if (withId->getName (64) == "State Revision")
                    revisionParameter = withId;
            }

        editor = std::make_unique<PluginEditor> (*processor);
        window.setSize (editor->getWidth(), editor->getHeight());
        window.addAndMakeVisible (*editor);
        window.addToDesktop (0);
        window.setVisible (true);
        test::pumpMessagesFor (20);
        access = std::make_unique<PluginEditorNotesTestAccess> (*editor);
        access->selectTrack (0);
    }

    ~PluginEditorNotesTest() override
    {
        // Teardown runs from the outside in: the access object refers to the editor, and the
        // editor was built on the processor, so each goes before what it uses. The processor lets
        // go of the play head last, because it holds only a raw pointer to it.
        access.reset();
        window.removeFromDesktop();
        editor.reset();
        processor->releaseResources();
        processor->setPlayHead (nullptr);
    }

    void processBlock (juce::MidiBuffer& midi)
    {
        juce::AudioBuffer<float> buffer (juce::jmax (2, processor->getTotalNumOutputChannels()), notesTestBlockSamples);
        buffer.clear();
        processor->processBlock (buffer, midi);

        if (playHead.playing)
        {
            // The position moves after the block, so a block sees the position of its own first
            // sample. At 120 BPM a quarter is 48000 * 0.5 = 24000 samples; 250 / 24000 is 1/96 of
            // a quarter, and 24 blocks make 0.25, one step.
            playHead.ppq += notesTestBlockSamples / (notesTestRateHz * 0.5);
            playHead.sample += notesTestBlockSamples;
        }
    }

    void runBlocks (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            juce::MidiBuffer midi;
            processBlock (midi);
        }
    }

    /** One block with the messages at its start, then one editor tick. */
    void sendAndTick (std::initializer_list<juce::MidiMessage> messages)
    {
        juce::MidiBuffer midi;

        for (const auto& message : messages)
            midi.addEvent (message, 0);

        // The block has to come first: it is what hands the messages to the processor, and the
        // tick then finds the resulting events waiting.
        processBlock (midi);
        access->tick();
    }

    void noteOn (int note, int velocity) { sendAndTick ({ juce::MidiMessage::noteOn (1, note, static_cast<juce::uint8> (velocity)) }); }
    void noteOff (int note) { sendAndTick ({ juce::MidiMessage::noteOff (1, note) }); }

    /** Starts the host transport at the pattern's start and runs until `step` begins. */
    void startTransportAt (int step)
    {
        playHead.playing = true;
        // The first block lets the processor notice that the host plays, and it counts towards the
        // distance. For step 2 that is 1 + (2 * 24 - 1) = 48 blocks, so the next block starts
        // exactly on step 2. Steps start from 1 here: for 0 the first block would already have run
        // past the start. The count is from the current ppq, which must be 0.
        runBlocks (1);
        ASSERT_TRUE (processor->sequencerRunning.load()) << "PLAY is on and the host plays";
        runBlocks (step * notesTestBlocksPerStep - 1);
    }

    /** Runs whole steps, less the one block a note message took. */
    void runStepsAfterMessage (double steps) { runBlocks (static_cast<int> (std::lround (steps * notesTestBlocksPerStep)) - 1); }

    void stopTransportAndCloseTheTake()
    {
        playHead.playing = false;
        runBlocks (2);

        // Twenty ticks are more than the fifteen a take needs to close once the transport has
        // stopped, counting the tick that first sees the stop.
        for (int i = 0; i < 20; ++i)
            access->tick();

        EXPECT_FALSE (access->gestureOpen());
        test::pumpMessagesFor (20);   // the host hears of the change
    }

    StepSettingsModel steps (int track = 0) const { return processor->getTrackRuntime (track)->engine->getStepSettings(); }

    // The host sees a parameter value from 0 to 1; scaling by 65535 and rounding recovers the
    // whole number, so 3 / 65535 reads back as 3 despite float error.
    int hostRevision() const { return revisionParameter == nullptr ? -1 : juce::roundToInt (revisionParameter->getValue() * 65535.0f); }

    juce::String stateWithoutHostRevision() { return test::stateWithoutHostRevision (*processor, false); }

    // Declared before the processor and so destroyed after it, which keeps the processor's pointer
    // to it valid throughout.
    NotesTestPlayHead playHead;
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    juce::AudioProcessorParameterWithID* revisionParameter = nullptr;
    juce::Component window;
    std::unique_ptr<PluginEditor> editor;
    std::unique_ptr<PluginEditorNotesTestAccess> access;
};

TEST_F (PluginEditorNotesTest, ALiveTakeWritesStepsNotesVelocitiesAndLengthsAsOneUndoStep)
{
    ASSERT_NE (revisionParameter, nullptr);
    // State, history size and revision are all taken before recording is switched on, so the later
    // comparisons cover everything the take changes.
    const auto before = stateWithoutHostRevision();
    const auto nodes = processor->getLocalHistoryPosition().nodeCount;
    const auto revision = hostRevision();

    access->setRecorderMode (RecorderMode::live);
    ASSERT_EQ (access->recorderMode(), RecorderMode::live);
    startTransportAt (2);

    noteOn (60, 100);                  // on step 2, held two and a half steps
    runStepsAfterMessage (2.5);
    noteOff (60);
    runStepsAfterMessage (1.5);        // step 6
    noteOn (62, 80);                   // held half a step
    runStepsAfterMessage (0.5);
    noteOff (62);
    runStepsAfterMessage (1.5);        // step 8
    noteOn (64, 90);                   // held 200 steps: capped at 128
    runStepsAfterMessage (200.0);
    noteOff (64);
    access->tick();
    EXPECT_TRUE (access->gestureOpen()) << "the take stays open while the transport runs";

    stopTransportAndCloseTheTake();

    const auto model = steps();
    // Lengths are in ten-thousandths of a step: 2.5 steps are 25000, half a step is 5000, and the
    // cap of 128 steps is 1280000.
    const struct { int step, note, velocity, lengthBasisPoints; } expected[] = {
        { 2, 60, 100, 25000 },
        { 6, 62, 80, 5000 },
        { 8, 64, 90, 1280000 },
    };

    for (const auto& row : expected)
    {
        SCOPED_TRACE (row.step);
        EXPECT_TRUE (processor->isStepEnabled (0, row.step));
        EXPECT_EQ (model.getEffectiveNote (row.step), row.note);
        EXPECT_EQ (model.getEffectiveVelocity (row.step), row.velocity);
        EXPECT_EQ (model.getEffectiveLengthBasisPoints (row.step), row.lengthBasisPoints);
    }

    // Compares the whole mask, so a stray step switched on anywhere else in the track fails too.
    EXPECT_EQ (processor->getEnabledStepsMask (0), []
    {
        StepMask mask;
        mask.set (2);
        mask.set (6);
        mask.set (8);
        return mask;
    }());
    EXPECT_EQ (processor->getLocalHistoryPosition().nodeCount, nodes + 1) << "one undo step";
    EXPECT_EQ (hostRevision(), revision + 1) << "one change the host records";

    access->undo();
    test::pumpMessagesFor (20);
    EXPECT_EQ (stateWithoutHostRevision(), before);
}

TEST_F (PluginEditorNotesTest, TheTakeClosesFourteenTicksAfterTheTransportStopsAndANewRunIsANewUndoStep)
{
    const auto nodes = processor->getLocalHistoryPosition().nodeCount;
    access->setRecorderMode (RecorderMode::live);
    startTransportAt (1);
    noteOn (60, 100);
    noteOff (60);

    playHead.playing = false;
    runBlocks (2);
    access->tick();
    EXPECT_TRUE (access->gestureOpen());
    EXPECT_EQ (access->idleTicks(), 14);

    // The first tick after the stop left the countdown at 14. Thirteen more bring it to 1 with the
    // take still open, and the next one closes it.
    for (int i = 0; i < 13; ++i)
        access->tick();

    EXPECT_TRUE (access->gestureOpen()) << "late events still land in the take";
    access->tick();
    EXPECT_FALSE (access->gestureOpen());
    EXPECT_EQ (processor->getLocalHistoryPosition().nodeCount, nodes + 1);

    // Without this rewind the second run would carry on from where the first stopped, and the note
    // would not fall on step 3.
    playHead.ppq = 0.0;
    startTransportAt (3);
    noteOn (62, 100);
    EXPECT_TRUE (access->gestureOpen());
    stopTransportAndCloseTheTake();
    EXPECT_EQ (processor->getLocalHistoryPosition().nodeCount, nodes + 2);
    EXPECT_EQ (steps().getEffectiveNote (3), 62);
}

TEST_F (PluginEditorNotesTest, ASecondNoteOnOfAHeldKeyKeepsTheFirstNotesLength)
{
    access->setRecorderMode (RecorderMode::live);
    startTransportAt (1);

    noteOn (60, 100);                  // step 1
    runStepsAfterMessage (2.0);
    noteOn (60, 70);                   // step 3, the key never released
    runStepsAfterMessage (1.0);
    noteOff (60);
    stopTransportAndCloseTheTake();

    const auto model = steps();
    // The second note-on comes 2 * 24 = 48 blocks after the first, which gives 20000. The single
    // note-off, 24 blocks later, ends only the second note, at 10000.
    EXPECT_EQ (model.getEffectiveLengthBasisPoints (1), 20000) << "the first note ends where the second begins";
    EXPECT_EQ (model.getEffectiveVelocity (1), 100);
    EXPECT_EQ (model.getEffectiveLengthBasisPoints (3), 10000);
    EXPECT_EQ (model.getEffectiveVelocity (3), 70);
}

TEST_F (PluginEditorNotesTest, TheStepRecorderWritesTheFirstKeyOfAChordAndThePedalRests)
{
    // Five steps, 0 to 4, put the end of the pattern within reach: from step 2 two notes and a
    // rest fill it, and the cursor wraps from 4 to 0. The transport stands still throughout.
    ASSERT_TRUE (processor->setTrackPatternLength (0, 5));
    access->setRecorderMode (RecorderMode::stepRecorder);
    ASSERT_EQ (access->recorderMode(), RecorderMode::stepRecorder);
    access->setCursor (2);

    noteOn (60, 100);
    noteOn (64, 90);                   // a chord: only C records
    EXPECT_EQ (access->cursor(), 3);
    noteOff (60);
    noteOff (64);
    noteOn (64, 80);
    noteOff (64);
    EXPECT_EQ (access->cursor(), 4);

    sendAndTick ({ juce::MidiMessage::controllerEvent (1, 64, 127) });   // a rest on the last step
    EXPECT_EQ (access->cursor(), 0);
    sendAndTick ({ juce::MidiMessage::controllerEvent (1, 64, 0) });

    const auto model = steps();
    EXPECT_TRUE (processor->isStepEnabled (0, 2));
    EXPECT_EQ (model.getEffectiveNote (2), 60);
    EXPECT_EQ (model.getEffectiveVelocity (2), 100);
    EXPECT_TRUE (processor->isStepEnabled (0, 3));
    EXPECT_EQ (model.getEffectiveNote (3), 64);
    EXPECT_EQ (model.getEffectiveVelocity (3), 80);
    EXPECT_FALSE (processor->isStepEnabled (0, 4)) << "the pedal writes nothing";
}

TEST_F (PluginEditorNotesTest, AnEditorNobodySeesStillRecordsAndItsRowCatchesUpWhenShown)
{
    ASSERT_TRUE (processor->setTrackPatternLength (0, 5));
    access->setRecorderMode (RecorderMode::stepRecorder);
    access->setCursor (2);
    window.setVisible (false);   // minimised, or hidden by its host

    noteOn (60, 100);
    noteOff (60);
    EXPECT_TRUE (processor->isStepEnabled (0, 2)) << "the note is written while nobody sees the editor";
    EXPECT_EQ (access->cursor(), 3);
    EXPECT_FALSE (access->stepButton (0, 2).getToggleState()) << "its row is left alone meanwhile";

    window.setVisible (true);
    // Pumping lets the editor's real timer run; no tick is called by hand here, so the row must
    // catch up by itself.
    EXPECT_TRUE (test::pumpMessagesUntil ([this] { return access->stepButton (0, 2).getToggleState(); }))
        << "the editor's own ticks catch its row up once the window shows";
}

TEST_F (PluginEditorNotesTest, MoreEventsThanTheQueueHoldsAreDrainedInOneTickWithoutHarm)
{
    // 512 events are 256 presses, one for each step from 0 to 255, so what the queue can hold fits
    // without wrapping. Press 256 would land on step 0 again with note 20 + 56 = 76 in place of
    // 20.
    ASSERT_TRUE (processor->setTrackPatternLength (0, 256));
    access->setRecorderMode (RecorderMode::stepRecorder);
    access->setCursor (0);

    // 400 key presses in one block: 800 events for a queue of 512. Press k plays its own note,
    // so a step overwritten by a press beyond the queue's capacity would show it.
    const auto noteOfPress = [] (int press) { return 20 + press % 100; };
    juce::MidiBuffer midi;

    for (int press = 0; press < 400; ++press)
    {
        // Two presses share each sample offset, from 0 to 199, which keeps all of them inside the
        // 250-sample block. Events at an equal offset stay in the order they were added, so each
        // note-on precedes its note-off.
        midi.addEvent (juce::MidiMessage::noteOn (1, noteOfPress (press), static_cast<juce::uint8> (100)), press / 2);
        midi.addEvent (juce::MidiMessage::noteOff (1, noteOfPress (press)), press / 2);
    }

    processBlock (midi);
    access->tick();

    std::array<RecorderEvent, 4> rest {};
    EXPECT_EQ (processor->drainRecorderEvents (0, rest.data(), 4), 0) << "the tick drained everything";

    const auto model = steps();
    int written = 0;

    for (int step = 0; step < 256; ++step)
    {
        if (! processor->isStepEnabled (0, step))
            continue;

        ++written;
        EXPECT_EQ (model.getEffectiveNote (step), noteOfPress (step)) << "step " << step;
    }

    EXPECT_GT (written, 128) << "more than one batch was drained";
    EXPECT_LE (written, 256) << "at most the queue's 512 events were delivered";
}

TEST_F (PluginEditorNotesTest, AHeldStepTakesTheNextKeyAndSelectedStepsDoWhenNothingIsHeld)
{
    auto& button = access->stepButton (0, 5);
    ASSERT_EQ (button.stepIndex, 5);
    ASSERT_FALSE (processor->isStepEnabled (0, 5));

    const juce::Point<float> centre (4.0f, 4.0f);
    const auto now = juce::Time::getCurrentTime();
    // The event is built by hand and passed straight to the button, so the press does not depend
    // on where the real pointer is. The same event serves for the release.
    const juce::MouseEvent press (juce::Desktop::getInstance().getMainMouseSource(), centre,
                                  juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                  &button, &button, now, centre, now, 1, false);
    button.mouseDown (press);
    ASSERT_TRUE (button.isHeldForNoteEntry());
    access->tick();                    // publishes the held flag for the audio thread

    noteOn (67, 100);
    EXPECT_TRUE (button.pressConsumedByNoteEntry);
    EXPECT_TRUE (processor->isStepEnabled (0, 5)) << "the held step is switched on";
    EXPECT_EQ (steps().getEffectiveNote (5), 67);
    button.mouseUp (press);
    EXPECT_TRUE (processor->isStepEnabled (0, 5)) << "the release of a used press does nothing";

    // Nothing held: the selected steps take the key, while the recorder is idle.
    access->selectSteps ({ 9, 10 });
    // The tick comes before the key for the same reason as with the held step: noteOn() runs its
    // audio block before its own tick.
    access->tick();
    noteOn (70, 100);
    EXPECT_EQ (steps().getEffectiveNote (9), 70);
    EXPECT_EQ (steps().getEffectiveNote (10), 70);

    // While recording only a held step is note entry (the transport stands: nothing records).
    access->setRecorderMode (RecorderMode::live);
    access->selectSteps ({ 12 });
    access->tick();
    // Read before the key is played, so the check compares with whatever note step 12 already had
    // rather than assuming a default.
    const auto noteOfTwelve = steps().getEffectiveNote (12);
    noteOn (72, 100);
    EXPECT_EQ (steps().getEffectiveNote (12), noteOfTwelve);
    EXPECT_EQ (steps().getEffectiveNote (9), 70);
}
} // namespace
} // namespace quenova
