/*
 * Exercises copying, pasting and clearing of track patterns, 32-step pages and single steps. The
 * tests start from the same three-track processor and wrap many edits in leavesNoTrace or
 * marksChange, so they check both the returned result and whether the edit was recorded as a
 * change. Patterns and pages paste onto tracks of the same kind, while a step pastes only onto the
 * track it was copied from. A returned true and a recorded change are separate answers and do not
 * always agree.
 */
#include "processor/PluginProcessor.h"

#include "engine/TrackEngineTestAccess.h"
#include "processor/PluginProcessorTestAccess.h"
#include "processor/ProcessorEditObservation.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
using test::leavesNoTrace;
using test::marksChange;

/** Track 0 instrument, 1 sample, 2 instrument. Track 0: steps 1 and 33 on, a velocity override
    on step 1, pattern length 33 (pages 0 and 1).
*/
std::unique_ptr<PluginProcessor> makeClipboardsProcessor()
{
    // The true flag makes a sample track. Each insert goes in behind the given index, so the
    // second one lands at 2, after the sample track.
    auto processor = std::make_unique<PluginProcessor>();
    EXPECT_TRUE (processor->insertTrackAfter (0, true));
    EXPECT_TRUE (processor->insertTrackAfter (1, false));
    processor->setStepEnabled (0, 1, true);
    processor->setStepEnabled (0, 33, true);
    StepMask one;
    one.set (1);
    EXPECT_TRUE (processor->setStepsParameterOverride (0, StepParameterKind::velocity, one, 20));
    // Steps count from 0, so length 33 covers steps 0 to 32. That is just enough for page 1 to
    // exist, and step 33 lies on that page though past the pattern's end.
    EXPECT_TRUE (processor->setTrackPatternLength (0, 33));
    return processor;
}
} // namespace

TEST (PluginProcessorClipboards, APatternPastesOntoATrackOfTheSameKindAsOneChange)
{
    auto processor = makeClipboardsProcessor();
    // Nothing has been copied yet, so there is no scope to offer and the paste is refused.
    EXPECT_FALSE (processor->getTrackPatternPasteScope (2).has_value());
    EXPECT_FALSE (processor->pasteCopiedTrackPattern (2));

    EXPECT_TRUE (leavesNoTrace (*processor, [&] { processor->copyTrackPattern (0, TrackCopyScope::settingsAndSteps); }));
    EXPECT_EQ (processor->getTrackPatternPasteScope (2), TrackCopyScope::settingsAndSteps);
    EXPECT_FALSE (processor->getTrackPatternPasteScope (1).has_value());   // a sample track

    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->pasteCopiedTrackPattern (2)); }));
    EXPECT_EQ (processor->getEnabledStepsMask (2), processor->getEnabledStepsMask (0));
    // The velocity override on step 1 travels with the steps: 20 is the value set on track 0.
    EXPECT_EQ (processor->getTrackRuntime (2)->engine->getEffectiveStepVelocity (1), 20);

    // Onto its source: identical, so false and no undo step.
    EXPECT_FALSE (marksChange (*processor, [&] { EXPECT_FALSE (processor->pasteCopiedTrackPattern (0)); }));
    EXPECT_TRUE (leavesNoTrace (*processor, [&] { EXPECT_FALSE (processor->pasteCopiedTrackPattern (1)); }));

    // Settings only leave the steps alone.
    processor->setTrackVelocity (0, 64);
    // This copy replaces the earlier one. Step 100 is on only in track 2, so it would be lost if
    // the steps were pasted along with the velocity of 64.
    processor->copyTrackPattern (0, TrackCopyScope::settings);
    processor->setStepEnabled (2, 100, true);
    EXPECT_TRUE (processor->pasteCopiedTrackPattern (2));
    EXPECT_EQ (processor->getTrackRuntime (2)->engine->getTrackVelocity(), 64);
    EXPECT_TRUE (processor->isStepEnabled (2, 100));
}

TEST (PluginProcessorClipboards, PagesExistWithinThePatternLengthAndPasteOntoTheSameKind)
{
    auto processor = makeClipboardsProcessor();
    // With 32 steps only page 0 exists, so copying page 1 stores nothing.
    ASSERT_TRUE (processor->setTrackPatternLength (0, 32));
    processor->copyTrackPage (0, 1);
    EXPECT_FALSE (processor->hasCopiedTrackPage());

    ASSERT_TRUE (processor->setTrackPatternLength (0, 33));
    processor->copyTrackPage (0, 0);
    ASSERT_TRUE (processor->hasCopiedTrackPage());

    // Onto the page it came from: unchanged, so false and no undo step.
    EXPECT_FALSE (marksChange (*processor, [&] { EXPECT_FALSE (processor->pasteCopiedTrackPage (0, 0)); }));
    EXPECT_TRUE (leavesNoTrace (*processor, [&] { EXPECT_FALSE (processor->pasteCopiedTrackPage (1, 0)); }));   // sample track
    EXPECT_TRUE (leavesNoTrace (*processor, [&] { EXPECT_FALSE (processor->pasteCopiedTrackPage (0, 2)); }));   // no page 2

    // Pasting page 0 onto page 1 moves its steps up by 32, so step 1 becomes step 33 and step 32
    // is off like step 0. Step 33 was on before, so its velocity of 20 is what proves the paste.
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->pasteCopiedTrackPage (0, 1)); }));
    auto& engine = *processor->getTrackRuntime (0)->engine;
    EXPECT_TRUE (engine.isStepEnabled (33));
    EXPECT_FALSE (engine.isStepEnabled (32));
    EXPECT_EQ (engine.getEffectiveStepVelocity (33), 20);
    EXPECT_TRUE (engine.isStepEnabled (1));

    // A sample track's page does not paste onto an instrument track either.
    processor->setStepEnabled (1, 0, true);
    processor->copyTrackPage (1, 0);
    EXPECT_FALSE (processor->pasteCopiedTrackPage (2, 0));
    // The kinds match here, but the page goes back onto itself and changes nothing, so the answer
    // is still false.
    EXPECT_TRUE (processor->pasteCopiedTrackPage (1, 0) == false);
}

TEST (PluginProcessorClipboards, ClearingAPageTurnsItsStepsOffAndKeepsTheirLocks)
{
    auto processor = makeClipboardsProcessor();
    auto& engine = *processor->getTrackRuntime (0)->engine;
    // One lock sits on page 0 and one on page 1; both must survive the clearing of page 0.
    TrackEngineTestAccess::lockParameterOnSteps (engine, { 1, 40 });
    ASSERT_TRUE (processor->getStepsWithParameterOverridesMask (0).test (1));

    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->clearTrackPage (0, 0)); }));
    EXPECT_FALSE (engine.isStepEnabled (1));
    EXPECT_TRUE (engine.isStepEnabled (33));
    // The velocity override is internal and goes with the page, whereas the parameter lock on the
    // same step stays.
    EXPECT_FALSE (engine.getStepsWithInternalOverridesMask().test (1));
    EXPECT_TRUE (processor->getStepsWithParameterOverridesMask (0).test (1));
    EXPECT_TRUE (processor->getStepsWithParameterOverridesMask (0).test (40));

    // The lock left on step 1 does not count as something to clear, so a second call reports no
    // change.
    EXPECT_FALSE (marksChange (*processor, [&] { EXPECT_FALSE (processor->clearTrackPage (0, 0)); }));
    EXPECT_FALSE (processor->clearTrackPage (0, 2));
    EXPECT_FALSE (processor->clearTrackPage (-1, 0));
}

TEST (PluginProcessorClipboards, AStepPastesOnlyOntoTheTrackItCameFrom)
{
    auto processor = makeClipboardsProcessor();
    processor->setStepEnabled (2, 4, true);
    processor->copyStep (2, 4, StepCopyScope::all);

    EXPECT_EQ (processor->getStepPasteScope (2), StepCopyScope::all);
    // Tracks 0 and 2 are both instruments, yet the step is not offered to track 0: the match is on
    // the source track, not on its kind.
    EXPECT_FALSE (processor->getStepPasteScope (0).has_value());
    EXPECT_TRUE (leavesNoTrace (*processor, [&] { EXPECT_FALSE (processor->pasteCopiedStep (0, 9)); }));

    // Onto itself: the engine's result, and no undo step.
    EXPECT_FALSE (marksChange (*processor, [&] { EXPECT_TRUE (processor->pasteCopiedStep (2, 4)); }));
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->pasteCopiedStep (2, 9)); }));
    EXPECT_TRUE (processor->isStepEnabled (2, 9));

    // It follows its track when an earlier one goes, and dies with it.
    ASSERT_TRUE (processor->removeTrack (1));
    EXPECT_EQ (processor->getStepPasteScope (1), StepCopyScope::all);
    EXPECT_TRUE (processor->pasteCopiedStep (1, 10));
    ASSERT_TRUE (processor->removeTrack (1));
    EXPECT_FALSE (processor->getStepPasteScope (0).has_value());
    EXPECT_FALSE (processor->pasteCopiedStep (0, 11));
}

TEST (PluginProcessorClipboards, ClearingAStepMarksOnlyWhenItHadSomethingToClear)
{
    auto processor = makeClipboardsProcessor();

    // Step 300, step -1 and track 5 are all out of range and are refused without an edit.
    EXPECT_TRUE (leavesNoTrace (*processor, [&] { EXPECT_FALSE (processor->clearStepPayload (0, 300, StepCopyScope::all)); }));
    EXPECT_FALSE (processor->clearStepPayload (0, -1, StepCopyScope::all));
    EXPECT_FALSE (processor->clearStepPayload (5, 1, StepCopyScope::all));

    // The internal scope takes the velocity override and leaves the step on, so repeating it finds
    // nothing. The full scope still has the enabled state to clear, which makes it a change again.
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->clearStepPayload (0, 1, StepCopyScope::internal)); }));
    EXPECT_TRUE (processor->isStepEnabled (0, 1));
    EXPECT_FALSE (marksChange (*processor, [&] { processor->clearStepPayload (0, 1, StepCopyScope::internal); }));
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->clearStepPayload (0, 1, StepCopyScope::all)); }));
    EXPECT_FALSE (processor->isStepEnabled (0, 1));
}
} // namespace quenova
