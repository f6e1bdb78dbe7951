/*
 * Runs the processor's editing calls and checks the value left behind, the success flag where
 * there is one, and whether a host state change was marked. Most calls are wrapped in marksChange
 * or leavesNoTrace, and many are made twice to show how a repeat without effect is treated. Tests
 * start from makeProcessor, because several edits are accepted for one kind of track and refused
 * for the other. Inside a test, later lines build on the state left by earlier ones, so their
 * order counts; the table of refusals instead takes a fresh processor for each row.
 */
#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"
#include "processor/ProcessorEditObservation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>

namespace quenova
{
namespace
{
using Access = PluginProcessorTestAccess;
using test::leavesNoTrace;
using test::marksChange;

StepMask stepsOf (std::initializer_list<int> steps)
{
    // The mask starts empty, so an empty list gives the empty mask that some edits refuse. Steps
    // are passed on unchecked; callers keep them within 0..255.
    StepMask mask;

    for (const auto step : steps)
        mask.set (step);

    return mask;
}

/** Track 0 instrument, track 1 sample. */
std::unique_ptr<PluginProcessor> makeProcessor()
{
    // A new processor already has one track, so inserting after index 0 puts the sample track at
    // index 1. The check is an EXPECT because a fatal ASSERT can only be used in a function that
    // returns void.
    auto processor = std::make_unique<PluginProcessor>();
    EXPECT_TRUE (processor->insertTrackAfter (0, true));
    return processor;
}

/** The note override of every step that has one, by step. */
std::map<int, int> noteOverrides (PluginProcessor& processor, int track)
{
    // An ordered map lets a test compare two whole sets of overrides with one equality and read
    // the highest overridden step from rbegin().
    std::map<int, int> notes;
    // The reference owns nothing: it is good as long as the processor keeps the track, which holds
    // for this short walk.
    const auto& engine = *processor.getTrackRuntime (track)->engine;

    // All 256 possible steps are visited, not just those inside the pattern length, so an override
    // written past the end of the pattern is counted too. The override flag is asked first because
    // the effective note alone would not tell an overridden step from a plain one.
    for (int step = 0; step < 256; ++step)
        if (engine.hasStepMidiNoteOverride (step))
            notes[step] = engine.getEffectiveStepMidiNote (step);

    return notes;
}
} // namespace

TEST (PluginProcessorEditing, GettersGiveTheirNeutralValueForATrackThatDoesNotExist)
{
    auto processor = makeProcessor();

    // The valid indices are 0 and 1, so -1 and 2 are the nearest misses on either side and 99 lies
    // far outside.
    for (const auto bad : { -1, 2, 99 })
    {
        EXPECT_FALSE (processor->isTrackMuted (bad));
        EXPECT_FALSE (processor->isTrackSoloed (bad));
        EXPECT_EQ (processor->getTrackVolumeDecibels (bad), 0.0f);
        EXPECT_EQ (processor->getTrackPan (bad), 0);
        EXPECT_EQ (processor->getTrackPlaybackMode (bad), PlaybackMode::forward);
        EXPECT_EQ (processor->getTrackNotePlaybackMode (bad), NotePlaybackMode::retrig);
        EXPECT_EQ (processor->getTrackStepSpeed (bad), 18);
        EXPECT_EQ (processor->getTrackPatternLength (bad), 32);
        // Id 0 stands for no track; the recorder uses the same 0 when it follows nothing.
        EXPECT_EQ (processor->getTrackRuntimeId (bad), 0u);
        EXPECT_EQ (processor->getTrackLengthMillionths (bad), 1000000);
        EXPECT_FALSE (processor->isStepEnabled (bad, 0));
        EXPECT_TRUE (processor->getEnabledStepsMask (bad).isEmpty());
        EXPECT_TRUE (processor->getStepsWithInternalOverridesMask (bad).isEmpty());
        EXPECT_TRUE (processor->getStepsWithParameterOverridesMask (bad).isEmpty());
        EXPECT_EQ (processor->getParameterEditTarget (bad), -1);
        // The destination is null although room for 128 events is claimed, so the track has to be
        // rejected before anything is written to it.
        EXPECT_EQ (processor->drainRecorderEvents (bad, nullptr, 128), 0);
        // This one is an edit rather than a getter, yet for a missing track it answers with the
        // same neutral mode as getTrackPlaybackMode.
        EXPECT_EQ (processor->cycleTrackPlaybackMode (bad), PlaybackMode::forward);
    }

    // Here the track exists and the step is out of range: 256 is one past the last step, -1 one
    // before the first.
    EXPECT_FALSE (processor->isStepEnabled (0, 256));
    EXPECT_FALSE (processor->isStepEnabled (0, -1));
}

TEST (PluginProcessorEditing, MixValuesMarkAChangeOnlyWhenTheyReallyChange)
{
    auto processor = makeProcessor();

    // The volume is stored in thousandths of a decibel: -12.3456 dB times 1000 is -12345.6, which
    // rounds to -12346, where cutting off the fraction would give -12345.
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackVolumeDecibels (0, -12.3456f)); }));
    EXPECT_EQ (processor->getTrackRuntime (0)->volumeMilliDecibels.load(), -12346);
    // The repeat still returns true. Success means that the requested value is in place, not that
    // it had to be changed, so callers can't use the result to detect a change.
    EXPECT_FALSE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackVolumeDecibels (0, -12.3456f)); }));

    // -100 is a legal pan, while 101 is among the refused values further down.
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackPan (1, -100)); }));
    EXPECT_FALSE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackPan (1, -100)); }));

    // Solo and mute share the one mixFlags word, so setting one must leave the other alone; the
    // two getters after this check exactly that.
    EXPECT_TRUE (marksChange (*processor, [&] { processor->setTrackSoloed (1, true); }));
    EXPECT_TRUE (processor->isTrackSoloed (1));
    EXPECT_FALSE (processor->isTrackMuted (1));
    EXPECT_FALSE (marksChange (*processor, [&] { processor->setTrackSoloed (1, true); }));
    EXPECT_TRUE (marksChange (*processor, [&] { processor->setTrackMuted (1, true); }));
    // Both flags are now set, 1 + 2 = 3, so muting did not wipe the solo set before it.
    EXPECT_EQ (processor->getTrackRuntime (1)->mixFlags.load(), 3u);

    // Random fixed always draws a new seed, so it always marks; the cycle always marks.
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackPlaybackMode (0, PlaybackMode::randomFixed)); }));
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackPlaybackMode (0, PlaybackMode::randomFixed)); }));
    // Track 1 has not been touched and plays forward from the start, so this asks for what it
    // already has.
    EXPECT_FALSE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackPlaybackMode (1, PlaybackMode::forward)); }));
    // The cycle wraps round: from randomFixed the next mode is forward, and the new mode is what
    // the call returns.
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_EQ (processor->cycleTrackPlaybackMode (0), PlaybackMode::forward); }));
}

TEST (PluginProcessorEditing, TrackValuesMarkOnlyWhatChanged)
{
    auto processor = makeProcessor();

    // The note, velocity, probability and tone setters return nothing, so the mark is the only
    // sign of success that can be observed here.
    EXPECT_TRUE (marksChange (*processor, [&] { processor->setTrackMidiNote (0, 72); }));
    EXPECT_FALSE (marksChange (*processor, [&] { processor->setTrackMidiNote (0, 72); }));
    EXPECT_TRUE (marksChange (*processor, [&] { processor->setTrackVelocity (0, 50); }));
    EXPECT_TRUE (marksChange (*processor, [&] { processor->setTrackProbability (0, 40); }));
    EXPECT_FALSE (marksChange (*processor, [&] { processor->setTrackProbability (0, 40); }));
    EXPECT_TRUE (marksChange (*processor, [&] { processor->setTrackToneHz (0, StepToneKind::highCut, 8000); }));
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackStepSpeed (0, 12)); }));
    EXPECT_FALSE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackStepSpeed (0, 12)); }));
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackPatternLength (0, 40)); }));
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackNotePlaybackMode (0, NotePlaybackMode::slide)); }));
    // The scale belongs to the whole processor, not to a track. Its code is kind * 12 + root + 1,
    // so 13 means kind 1 with root 0.
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setGlobalScaleCode (13)); }));
    EXPECT_FALSE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setGlobalScaleCode (13)); }));

    // A length that clears a sync marks even when the length itself stays.
    auto& sample = *processor->getTrackRuntime (1)->engine;
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackLengthSync (1, 40)); }));
    EXPECT_EQ (sample.getTrackLengthSync(), 40);
    // The length is read back first so that the next call writes exactly the value already stored.
    // Any mark it causes must then come from dropping the sync, which goes from 40 to -1.
    const auto length = processor->getTrackLengthMillionths (1);
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackLengthMillionths (1, length)); }));
    EXPECT_EQ (sample.getTrackLengthSync(), -1);
    // With the sync already gone, the same length is now a true repeat and marks nothing.
    EXPECT_FALSE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackLengthMillionths (1, length)); }));
    // Basis points count in 1/10000 and millionths in 1/1000000, a factor of 100, so 5000 becomes
    // 500000. This setter works on the instrument track, where setTrackLengthMillionths is
    // refused.
    EXPECT_TRUE (marksChange (*processor, [&] { processor->setTrackLengthBasisPoints (0, 5000); }));
    EXPECT_EQ (processor->getTrackLengthMillionths (0), 500000);
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackStartSync (1, 3)); }));
    EXPECT_FALSE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setTrackStartSync (1, 3)); }));
}

TEST (PluginProcessorEditing, StepEditsMarkOnlyWhatChanged)
{
    auto processor = makeProcessor();

    // Step 4 of a new pattern is off, so switching it off is a repeat even though it is the first
    // edit of the test.
    EXPECT_TRUE (leavesNoTrace (*processor, [&] { processor->setStepEnabled (0, 4, false); }));
    EXPECT_TRUE (marksChange (*processor, [&] { processor->setStepEnabled (0, 4, true); }));
    EXPECT_TRUE (processor->isStepEnabled (0, 4));
    EXPECT_TRUE (leavesNoTrace (*processor, [&] { processor->setStepEnabled (0, 4, true); }));

    // Presets 1 to 6 lie between the refused 0 and 7. Preset 5 is given an empty mask and still
    // succeeds, and running it again yields the same pattern, hence no mark.
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->fillTrackPattern (0, 5, {})); }));
    EXPECT_FALSE (marksChange (*processor, [&] { EXPECT_TRUE (processor->fillTrackPattern (0, 5, {})); }));
    // Preset 6 takes its steps from the mask and replaces the pattern instead of adding to it:
    // whatever preset 5 left on is gone and just steps 1 and 2 remain.
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->fillTrackPattern (0, 6, stepsOf ({ 1, 2 }))); }));
    EXPECT_EQ (processor->getEnabledStepsMask (0), stepsOf ({ 1, 2 }));

    // A shift to the right adds one to the enabled steps, so { 1, 2 } becomes { 2, 3 }. Neither is
    // near the end of the pattern, so wrapping plays no part here.
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->shiftTrackPattern (0, PatternShiftDirection::right)); }));
    EXPECT_EQ (processor->getEnabledStepsMask (0), stepsOf ({ 2, 3 }));

    // Step 9 is not enabled at this point, since only 2 and 3 are. An override is stored for it
    // all the same, independent of whether the step plays.
    EXPECT_TRUE (marksChange (*processor, [&]
                              { EXPECT_TRUE (processor->setStepsParameterOverride (0, StepParameterKind::velocity, stepsOf ({ 2, 9 }), 33)); }));
    EXPECT_EQ (processor->getStepsWithInternalOverridesMask (0), stepsOf ({ 2, 9 }));
    EXPECT_TRUE (marksChange (*processor, [&]
                              { EXPECT_TRUE (processor->setStepsToneOverride (0, StepToneKind::lowCut, stepsOf ({ 5 }), 300)); }));
    EXPECT_TRUE (marksChange (*processor, [&] { processor->clearStepsToneOverride (0, StepToneKind::lowCut, stepsOf ({ 5 })); }));
    EXPECT_FALSE (marksChange (*processor, [&] { processor->clearStepsToneOverride (0, StepToneKind::lowCut, stepsOf ({ 5 })); }));
    // The velocity overrides on { 2, 9 } are removed in two ways: step 9 by parameter kind here,
    // step 2 by clearing whatever it holds on the next line. Together they empty the mask.
    EXPECT_TRUE (marksChange (*processor, [&]
                              { processor->clearStepsParameterOverride (0, StepParameterKind::velocity, stepsOf ({ 9 })); }));
    EXPECT_TRUE (marksChange (*processor, [&] { processor->clearStepInternalOverrides (0, 2); }));
    EXPECT_TRUE (processor->getStepsWithInternalOverridesMask (0).isEmpty());

    // Track 1 is used because start sync and length in millionths are refused on an instrument
    // track. Steps 0 and 1 then carry different overrides, which one clearTrackPatternPayload call
    // has to remove together.
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setStepsLengthSyncOverride (1, stepsOf ({ 0 }), 40)); }));
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->setStepsStartSyncOverride (1, stepsOf ({ 0 }), 2)); }));
    EXPECT_TRUE (marksChange (*processor, [&]
                              { EXPECT_TRUE (processor->setStepsLengthOverrideMillionths (1, stepsOf ({ 1 }), 250000)); }));
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->clearTrackPatternPayload (1, StepCopyScope::internal)); }));
    EXPECT_TRUE (processor->getStepsWithInternalOverridesMask (1).isEmpty());

    // The edit target is not a state change.
    EXPECT_TRUE (leavesNoTrace (*processor, [&] { EXPECT_TRUE (processor->setParameterEditTarget (0, 7)); }));
    EXPECT_EQ (processor->getParameterEditTarget (0), 7);
}

// A refused edit must return false and leave no sign of having been tried. The rows cover values
// just outside a range, enum values past the last one, missing tracks, the wrong kind of track,
// empty masks, a busy state lock and a running restore.
TEST (PluginProcessorEditing, EveryRefusedEditReturnsFalseAndOpensNoGesture)
{
    struct Case
    {
        // Streamed into the failure messages, since the rows share one loop and a failing line
        // number would not tell them apart.
        const char* name;
        std::function<bool (PluginProcessor&)> edit;   // true when it reported success
    };

    const auto one = stepsOf ({ 3 });
    // Wraps an edit so that it runs while a restore is marked as in progress. The result is held
    // in a local so that the flag can be lowered before returning; otherwise the checks after the
    // edit would still run under a restore.
    const auto restoring = [] (auto edit)
    {
        return [edit] (PluginProcessor& p)
        {
            Access::setRestoreInProgress (p, true);
            const auto done = edit (p);
            Access::setRestoreInProgress (p, false);
            return done;
        };
    };
    // Runs an edit while the state lock is held elsewhere. The edit has to give up and report
    // failure instead of waiting for the lock.
    const auto busy = [] (auto edit)
    { return [edit] (PluginProcessor& p) { return test::callWhileStateLockHeld (p, [&p, edit] { return edit (p); }); }; };

    // Gives a setter without a result the shape the table needs. The false it returns is fixed, so
    // for these rows the refusal is proved by leavesNoTrace and the state checks in the loop, not
    // by the result.
    const auto voidEdit = [] (auto edit) { return [edit] (PluginProcessor& p) { edit (p); return false; }; };

    // This and the next two are edits with acceptable arguments. They are used under both busy and
    // restoring, so the lock or the restore is the one reason left for refusing them.
    const auto length = [] (PluginProcessor& p) { return p.setTrackLengthSync (1, 4); };
    const auto override = [one] (PluginProcessor& p) { return p.setStepsParameterOverride (0, StepParameterKind::note, one, 64); };
    const auto randomise = [] (PluginProcessor& p)
    {
        return p.randomizeStepParameterOverrides (0, StepParameterKind::velocity, StepRandomizationScope::patternPages,
                                                  StepRandomizationConstraint::none, 0, 1);
    };

    // Limits are probed from just outside: pan 101, pattern lengths 0 and 257, note 128, velocity
    // 0. The casts build enum values that have no name, which the processor must reject by number.
    // Some rows are about the track kind, such as slide on the sample track or start sync on the
    // instrument track. The randomise rows also cover combinations: a range without the scale, or
    // velocity in scale, is refused though either argument alone would be valid.
    const std::vector<Case> cases {
        { "volume above 24 dB", [] (PluginProcessor& p) { return p.setTrackVolumeDecibels (0, 24.0005f); } },
        { "volume not finite", [] (PluginProcessor& p) { return p.setTrackVolumeDecibels (0, std::numeric_limits<float>::quiet_NaN()); } },
        { "volume on a bad track", [] (PluginProcessor& p) { return p.setTrackVolumeDecibels (-1, 0.0f); } },
        { "pan 101", [] (PluginProcessor& p) { return p.setTrackPan (0, 101); } },
        { "pan on a bad track", [] (PluginProcessor& p) { return p.setTrackPan (2, 0); } },
        { "playback mode 4", [] (PluginProcessor& p) { return p.setTrackPlaybackMode (0, static_cast<PlaybackMode> (4)); } },
        { "playback mode on a bad track", [] (PluginProcessor& p) { return p.setTrackPlaybackMode (7, PlaybackMode::backward); } },
        { "mute a bad track", voidEdit ([] (PluginProcessor& p) { p.setTrackMuted (-1, true); }) },
        { "slide on a sample track", [] (PluginProcessor& p) { return p.setTrackNotePlaybackMode (1, NotePlaybackMode::slide); } },
        { "step speed 25", [] (PluginProcessor& p) { return p.setTrackStepSpeed (0, 25); } },
        { "pattern length 0", [] (PluginProcessor& p) { return p.setTrackPatternLength (0, 0); } },
        { "pattern length 257", [] (PluginProcessor& p) { return p.setTrackPatternLength (0, 257); } },
        { "scale code 193", [] (PluginProcessor& p) { return p.setGlobalScaleCode (193); } },
        { "track note 128", voidEdit ([] (PluginProcessor& p) { p.setTrackMidiNote (0, 128); }) },
        { "track velocity 0", voidEdit ([] (PluginProcessor& p) { p.setTrackVelocity (0, 0); }) },
        { "probability 101", voidEdit ([] (PluginProcessor& p) { p.setTrackProbability (0, 101); }) },
        { "tone 19 Hz", voidEdit ([] (PluginProcessor& p) { p.setTrackToneHz (0, StepToneKind::lowCut, 19); }) },
        { "instrument length sync 31", [] (PluginProcessor& p) { return p.setTrackLengthSync (0, 31); } },
        { "length millionths on an instrument track", [] (PluginProcessor& p) { return p.setTrackLengthMillionths (0, 500000); } },
        { "start sync on an instrument track", [] (PluginProcessor& p) { return p.setTrackStartSync (0, 1); } },
        { "start sync -2", [] (PluginProcessor& p) { return p.setTrackStartSync (1, -2); } },
        { "step 256", voidEdit ([] (PluginProcessor& p) { p.setStepEnabled (0, 256, true); }) },
        { "fill preset 0", [] (PluginProcessor& p) { return p.fillTrackPattern (0, 0, {}); } },
        { "fill preset 7", [] (PluginProcessor& p) { return p.fillTrackPattern (0, 7, {}); } },
        { "shift direction 2", [] (PluginProcessor& p) { return p.shiftTrackPattern (0, static_cast<PatternShiftDirection> (2)); } },
        { "clear payload scope 3", [] (PluginProcessor& p) { return p.clearTrackPatternPayload (0, static_cast<StepCopyScope> (3)); } },
        { "override with an empty mask", [] (PluginProcessor& p) { return p.setStepsParameterOverride (0, StepParameterKind::note, {}, 60); } },
        { "note override 128", [one] (PluginProcessor& p) { return p.setStepsParameterOverride (0, StepParameterKind::note, one, 128); } },
        { "velocity override 0", [one] (PluginProcessor& p) { return p.setStepsParameterOverride (0, StepParameterKind::velocity, one, 0); } },
        { "start override 1000001", [one] (PluginProcessor& p) { return p.setStepsParameterOverride (0, StepParameterKind::start, one, 1000001); } },
        { "fade override 10001", [one] (PluginProcessor& p) { return p.setStepsParameterOverride (1, StepParameterKind::fadeOut, one, 10001); } },
        { "probability override 101", [one] (PluginProcessor& p) { return p.setStepsParameterOverride (0, StepParameterKind::probability, one, 101); } },
        { "override kind 7", [one] (PluginProcessor& p) { return p.setStepsParameterOverride (0, static_cast<StepParameterKind> (7), one, 50); } },
        { "override on a bad track", [one] (PluginProcessor& p) { return p.setStepsParameterOverride (5, StepParameterKind::note, one, 60); } },
        { "clear overrides with an empty mask", voidEdit ([] (PluginProcessor& p) { p.clearStepsParameterOverride (0, StepParameterKind::note, {}); }) },
        { "tone override 20001 Hz", [one] (PluginProcessor& p) { return p.setStepsToneOverride (0, StepToneKind::highCut, one, 20001); } },
        { "tone override kind 2", [one] (PluginProcessor& p) { return p.setStepsToneOverride (0, static_cast<StepToneKind> (2), one, 500); } },
        { "length override on an instrument track", [one] (PluginProcessor& p) { return p.setStepsLengthOverrideMillionths (0, one, 1000); } },
        { "length sync override 31 on an instrument track", [one] (PluginProcessor& p) { return p.setStepsLengthSyncOverride (0, one, 31); } },
        { "start sync override on an instrument track", [one] (PluginProcessor& p) { return p.setStepsStartSyncOverride (0, one, 1); } },
        { "recorded step 256", voidEdit ([] (PluginProcessor& p) { p.applyRecordedStep (0, 256, 60, 100); }) },
        { "recorded velocity 0", voidEdit ([] (PluginProcessor& p) { p.applyRecordedStep (0, 1, 60, 0); }) },
        { "randomise range 5", [] (PluginProcessor& p)
          { return p.randomizeStepParameterOverrides (0, StepParameterKind::note, StepRandomizationScope::patternPages,
                                                      StepRandomizationConstraint::inScale, 5, 1); } },
        { "randomise velocity in scale", [] (PluginProcessor& p)
          { return p.randomizeStepParameterOverrides (0, StepParameterKind::velocity, StepRandomizationScope::patternPages,
                                                      StepRandomizationConstraint::inScale, 0, 1); } },
        { "randomise a range without the scale", [] (PluginProcessor& p)
          { return p.randomizeStepParameterOverrides (0, StepParameterKind::note, StepRandomizationScope::patternPages,
                                                      StepRandomizationConstraint::none, 1, 1); } },
        { "randomise in scale with no scale chosen", [] (PluginProcessor& p)
          { return p.randomizeStepParameterOverrides (0, StepParameterKind::note, StepRandomizationScope::patternPages,
                                                      StepRandomizationConstraint::inScale, 0, 1); } },
        { "randomise the enabled steps of an empty pattern", [] (PluginProcessor& p)
          { return p.randomizeStepParameterOverrides (0, StepParameterKind::velocity, StepRandomizationScope::enabledSteps,
                                                      StepRandomizationConstraint::none, 0, 1); } },
        { "randomise a bad track", [] (PluginProcessor& p)
          { return p.randomizeStepParameterOverrides (2, StepParameterKind::velocity, StepRandomizationScope::patternPages,
                                                      StepRandomizationConstraint::none, 0, 1); } },
        { "length sync while the state lock is busy", busy (length) },
        { "override while the state lock is busy", busy (override) },
        { "randomise while the state lock is busy", busy (randomise) },
        { "recorded step while the state lock is busy", busy (voidEdit ([] (PluginProcessor& p) { p.applyRecordedStep (0, 1, 60, 100); })) },
        { "length sync during a restore", restoring (length) },
        { "override during a restore", restoring (override) },
        { "randomise during a restore", restoring (randomise) },
        { "probability during a restore", restoring (voidEdit ([] (PluginProcessor& p) { p.setTrackProbability (0, 5); })) },
    };

    for (const auto& refused : cases)
    {
        // A fresh processor keeps rows independent, and two rows rely on its starting state:
        // randomising in scale needs no scale to be chosen, and randomising the enabled steps
        // needs an empty pattern.
        auto processor = makeProcessor();
        EXPECT_TRUE (leavesNoTrace (*processor, [&] { EXPECT_FALSE (refused.edit (*processor)) << refused.name; }))
            << refused.name;
        // These three values catch edits that slipped through without a mark: the note override 64
        // would show in the mask, the probability 5 instead of 100, and the length sync 4 instead
        // of -1.
        EXPECT_TRUE (processor->getStepsWithInternalOverridesMask (0).isEmpty()) << refused.name;
        EXPECT_EQ (processor->getTrackRuntime (0)->engine->getTrackProbability(), 100) << refused.name;
        EXPECT_EQ (processor->getTrackRuntime (1)->engine->getTrackLengthSync(), -1) << refused.name;
    }
}

TEST (PluginProcessorEditing, RandomisedValuesFollowTheSeedExactly)
{
    auto processor = makeProcessor();
    // Randomises one parameter on track 0 and ties the two signals together: a change must be
    // marked exactly when the call reports that it applied something. Callers still decide which
    // of the two outcomes they expect.
    const auto draw = [&] (StepParameterKind kind, std::uint64_t seed)
    {
        bool applied = false;
        const auto marked = marksChange (*processor, [&]
        {
            applied = processor->randomizeStepParameterOverrides (0, kind, StepRandomizationScope::patternPages,
                                                                  StepRandomizationConstraint::none, 0, seed);
        });
        EXPECT_EQ (marked, applied);
        return applied;
    };

    // The 48-bit generator's first four velocities and notes for seed 12345, worked out by hand.
    ASSERT_TRUE (draw (StepParameterKind::velocity, 12345));
    const auto& engine = *processor->getTrackRuntime (0)->engine;
    EXPECT_EQ (engine.getEffectiveStepVelocity (0), 14);
    EXPECT_EQ (engine.getEffectiveStepVelocity (1), 102);
    EXPECT_EQ (engine.getEffectiveStepVelocity (2), 3);
    EXPECT_EQ (engine.getEffectiveStepVelocity (3), 85);

    // The same seed starts the sequence over for another kind: notes 13, 102, 2, 84 lie within one
    // of velocities 14, 102, 3, 85. The earlier velocity draw therefore has no influence on the
    // notes.
    ASSERT_TRUE (draw (StepParameterKind::note, 12345));
    // A copy is kept to compare against after the repeat. Reading it with at() throws when a step
    // has no override, which fails the test instead of quietly adding a zero.
    const auto first = noteOverrides (*processor, 0);
    EXPECT_EQ (first.at (0), 13);
    EXPECT_EQ (first.at (1), 102);
    EXPECT_EQ (first.at (2), 2);
    EXPECT_EQ (first.at (3), 84);

    // The pattern's one page; the same seed again changes nothing.
    EXPECT_EQ (first.size(), 32u);
    // The result is left unasserted because a repeat has nothing to apply; draw itself still
    // checks that the mark and the result agree.
    draw (StepParameterKind::note, 12345);
    EXPECT_EQ (noteOverrides (*processor, 0), first);

    // Pattern length 40 covers two pages: steps 0..63.
    ASSERT_TRUE (processor->setTrackPatternLength (0, 40));
    ASSERT_TRUE (draw (StepParameterKind::note, 99));
    EXPECT_EQ (noteOverrides (*processor, 0).size(), 64u);
    EXPECT_EQ (noteOverrides (*processor, 0).rbegin()->first, 63);
}

TEST (PluginProcessorEditing, NotesRandomisedInTheScaleStayInTheScaleAndTheRange)
{
    auto processor = makeProcessor();
    ASSERT_TRUE (processor->setGlobalScaleCode (1));   // C MAJOR
    // The track's note is the centre that the range is measured from.
    processor->setTrackMidiNote (0, 60);
    // A full-length pattern gives 256 draws for only seven possible notes, enough for the fixed
    // seed 7 to produce every one of them.
    ASSERT_TRUE (processor->setTrackPatternLength (0, 256));

    ASSERT_TRUE (processor->randomizeStepParameterOverrides (0, StepParameterKind::note, StepRandomizationScope::patternPages,
                                                             StepRandomizationConstraint::inScale, 1, 7));
    std::set<int> seen;

    for (const auto& [step, note] : noteOverrides (*processor, 0))
        seen.insert (note);

    // Equality checks both directions, no note outside the set and none missing from it. The notes
    // reach five semitones to either side of 60; the next ones of C major, 53 and 67, are seven
    // away and stay out.
    EXPECT_EQ (seen, (std::set<int> { 55, 57, 59, 60, 62, 64, 65 }));

    // The scale table: kind and root from the code; the candidates of D DORIAN over one octave.
    const auto scale = scaleFromCode (4 * 12 + 2 + 1);
    ASSERT_TRUE (scale.has_value());
    EXPECT_STREQ (scaleKinds[scale->kind].name, "DORIAN");
    // Both ends of the range count, so the octave from 62 to 74 yields eight candidates with D at
    // either end.
    EXPECT_EQ (scaleNoteCandidates (*scale, 62, 74), (std::vector<int> { 62, 64, 65, 67, 69, 71, 72, 74 }));
    EXPECT_FALSE (scaleFromCode (0).has_value());
    // 193 would decode to kind 16 with root 0, and setGlobalScaleCode refuses the same number.
    EXPECT_FALSE (scaleFromCode (193).has_value());
}

TEST (PluginProcessorEditing, TheRecorderFollowsItsTrackByIdentity)
{
    auto processor = makeProcessor();
    ASSERT_TRUE (processor->insertTrackAfter (1, false));

    // Track 7 does not exist, so the request is dropped as a whole: the mode stays off too, not
    // just the track id.
    processor->setRecorder (RecorderMode::live, 7);
    EXPECT_EQ (processor->recorderMode.load(), 0);
    EXPECT_EQ (processor->recorderTrackId.load(), 0u);

    // Held across the insertion below to prove that the same track object, not a rebuilt one, ends
    // up at the new index.
    const auto recording = processor->getTrackRuntime (1);
    processor->setRecorder (RecorderMode::stepRecorder, 1);
    EXPECT_EQ (processor->recorderMode.load(), 2);
    EXPECT_EQ (processor->recorderTrackId.load(), recording->id);

    // Inserting before it moves the track, not the recording.
    ASSERT_TRUE (processor->insertTrackAfter (0, false));
    EXPECT_EQ (processor->getTrackRuntime (2), recording);
    EXPECT_EQ (processor->recorderTrackId.load(), processor->getTrackRuntimeId (2));

    // applyRecordedStep takes an index, so the caller has to pass the current one, 2. One call
    // switches the step on and gives it its own note.
    EXPECT_TRUE (marksChange (*processor, [&] { processor->applyRecordedStep (2, 5, 67, 90); }));
    EXPECT_TRUE (processor->isStepEnabled (2, 5));
    EXPECT_EQ (recording->engine->getEffectiveStepMidiNote (5), 67);
    // The step is already on with this note and velocity, so recording it again marks nothing.
    EXPECT_FALSE (marksChange (*processor, [&] { processor->applyRecordedStep (2, 5, 67, 90); }));

    // Switching off clears the id even though a valid track is passed along.
    processor->setRecorder (RecorderMode::off, 2);
    EXPECT_EQ (processor->recorderTrackId.load(), 0u);
}
} // namespace quenova
