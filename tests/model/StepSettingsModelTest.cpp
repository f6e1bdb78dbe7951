/*
 * Tests the step settings model, which holds track-wide values plus optional per-step overrides
 * for up to 256 steps, and the playback snapshot made from it. Helpers fill a step with known
 * values derived from a seed and read them back, while table-driven helpers run one operation per
 * row on a copy of a start model. Most checks go through return values, the getters and model
 * equality; the snapshot is read where an entry has to be seen after its override bit is gone. The
 * tests run from single setters and clearers through masked operations and rotation to snapshots
 * and allocation counts.
 */
#include "model/StepSettingsModel.h"

#include "support/AllocationCounter.h"
#include "support/StepMaskBuilders.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <type_traits>

namespace quenova
{
namespace
{
using test::maskOf;

using Operation = bool (*) (StepSettingsModel&);

constexpr auto noteKind = StepParameterKind::note;
constexpr auto lengthKind = StepParameterKind::length;
constexpr auto velocityKind = StepParameterKind::velocity;
constexpr auto startKind = StepParameterKind::start;
constexpr auto fadeInKind = StepParameterKind::fadeIn;
constexpr auto fadeOutKind = StepParameterKind::fadeOut;
constexpr auto probabilityKind = StepParameterKind::probability;
constexpr auto lowCut = StepToneKind::lowCut;
constexpr auto highCut = StepToneKind::highCut;
// Left moves an entry inside the rotated length one step earlier, and the entry of step 0 wraps to
// the last step of that length; right does the opposite.
constexpr auto left = PatternShiftDirection::left;
constexpr auto right = PatternShiftDirection::right;

// Fills the whole array with one value, so that a test can then spoil a single index and know that
// nothing else in it can cause a refusal.
std::array<int, maxSteps> valuesOf (int value)
{
    std::array<int, maxSteps> values {};
    values.fill (value);
    return values;
}

/** A model with every kind of override on step `step`, each value derived from `seed`. */
void addEveryOverride (StepSettingsModel& model, int step, int seed)
{
    ASSERT_TRUE (model.setStepNoteOverride (step, 10 + seed));
    // The fixed length has to be written before its sync below, because setting a fixed length
    // puts the sync back to -1. In the other order the sync value would be lost.
    ASSERT_TRUE (model.setStepLengthOverrideParts (step, 2000 + seed, 7));
    ASSERT_TRUE (model.setStepLengthSyncOverride (step, 3 + seed));
    ASSERT_TRUE (model.setStepVelocityOverride (step, 20 + seed));
    // Here 30 + seed must not pass 100, so 70 is the largest seed that works, the tightest limit
    // in this helper. A larger one fails the assertion and leaves this helper early with the later
    // kinds unset, while the calling test goes on running.
    ASSERT_TRUE (model.setStepProbabilityOverride (step, 30 + seed));
    // The same order rule holds for the start: the fixed position first, then its sync, since a
    // fixed start frees the sync.
    ASSERT_TRUE (model.setStepStartOverrideMillionths (step, 400000 + seed));
    ASSERT_TRUE (model.setStepStartSyncOverride (step, 5 + seed));
    ASSERT_TRUE (model.setStepFadeOverrideBasisPoints (step, fadeInKind, 100 + seed));
    ASSERT_TRUE (model.setStepFadeOverrideBasisPoints (step, fadeOutKind, 200 + seed));
    ASSERT_TRUE (model.setStepToneOverride (lowCut, step, 300 + seed));
    ASSERT_TRUE (model.setStepToneOverride (highCut, step, 5000 + seed));
    // Taking the seed modulo 4 keeps the mode within 0 to 3, as mode 4 is refused. Seeds that
    // differ by a multiple of 4 therefore share a mode, though their other values differ.
    ASSERT_TRUE (model.setStepSamplePlaybackModeOverride (step, static_cast<SamplePlaybackMode> (seed % 4)));
}

// Repeats the arithmetic of addEveryOverride, so a changed formula in one of the two helpers has
// to be changed in the other as well.
void expectEveryOverride (const StepSettingsModel& model, int step, int seed)
{
    SCOPED_TRACE (step);
    EXPECT_EQ (model.getStepNoteOverride (step), 10 + seed);
    EXPECT_EQ (model.getStepLengthOverrideBasisPoints (step), 2000 + seed);
    // Millionths combine both stored parts: basis points times 100 plus the hundredths. With seed
    // 1 that is 2001 * 100 + 7 = 200107.
    EXPECT_EQ (model.getStepLengthOverrideMillionths (step), (2000 + seed) * 100 + 7);
    EXPECT_EQ (model.getStepLengthSyncOverride (step), 3 + seed);
    EXPECT_EQ (model.getStepVelocityOverride (step), 20 + seed);
    EXPECT_EQ (model.getStepProbabilityOverride (step), 30 + seed);
    EXPECT_EQ (model.getStepStartOverrideMillionths (step), 400000 + seed);
    EXPECT_EQ (model.getStepStartSyncOverride (step), 5 + seed);
    EXPECT_EQ (model.getStepFadeOverrideBasisPoints (step, fadeInKind), 100 + seed);
    EXPECT_EQ (model.getStepFadeOverrideBasisPoints (step, fadeOutKind), 200 + seed);
    EXPECT_EQ (model.getStepToneOverride (lowCut, step), 300 + seed);
    EXPECT_EQ (model.getStepToneOverride (highCut, step), 5000 + seed);
    EXPECT_EQ (model.getStepSamplePlaybackModeOverride (step), static_cast<SamplePlaybackMode> (seed % 4));
}

// Reads a few kinds one by one; hasStepOverrides stands in for the rest, since it answers for the
// whole step.
void expectNoOverride (const StepSettingsModel& model, int step)
{
    SCOPED_TRACE (step);
    // This must be false for all kinds at once, so a single bit left behind in a kind not read
    // below still fails here.
    EXPECT_FALSE (model.hasStepOverrides (step));
    EXPECT_FALSE (model.getStepNoteOverride (step).has_value());
    EXPECT_FALSE (model.getStepLengthSyncOverride (step).has_value());
    EXPECT_FALSE (model.getStepStartSyncOverride (step).has_value());
    EXPECT_FALSE (model.getStepToneOverride (highCut, step).has_value());
}

/** Runs each operation on a fresh copy of `start`: an accepted one returns true, a refused
    one returns false and leaves the model equal to the copy taken before.
*/
struct OperationRow
{
    // Goes into the failure trace, and is what tells the rows of a table apart when one fails.
    const char* why;
    // A plain function pointer, so the lambdas in the tables must not capture anything; steps and
    // values are written inside them as constants.
    Operation apply;
    // True demands a changed model as well as a true result, so an accepted row needs a value that
    // differs from the start model.
    bool accepted;
};

// An accepted row that rewrites what is already there would fail. Setting track velocity 1 works
// on a default model, for example, because the default is 100; setting 100 would return true but
// leave the model equal to its start.
void expectAcceptedOrUnchanged (const StepSettingsModel& start, std::initializer_list<OperationRow> rows)
{
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // The copy is taken inside the loop, so one row's edit cannot reach the next and rows may
        // be added or reordered freely.
        auto model = start;
        EXPECT_EQ (row.apply (model), row.accepted);

        if (row.accepted)
        {
            EXPECT_NE (model, start);
        }
        else
        {
            EXPECT_EQ (model, start);
        }
    }
}

// Steps 1 to 4 get one override each, of four different kinds. Tables that start from this model
// rely on it: velocity is set on step 1 only, low cut on step 3 only, and high cut nowhere.
StepSettingsModel modelWithSomeOverrides()
{
    StepSettingsModel model;
    model.setStepVelocityOverride (1, 50);
    model.setStepLengthOverrideParts (2, 1234, 56);
    model.setStepToneOverride (lowCut, 3, 800);
    model.setStepStartSyncOverride (4, 9);
    return model;
}
} // namespace

//==============================================================================
TEST (StepSettingsModel, ADefaultModelHasNoOverridesAndTheTrackDefaults)
{
    const StepSettingsModel model;

    // The getters below use step 5, which has no override, so they show the track's own defaults
    // coming through.
    EXPECT_TRUE (model.getInternalOverrideMask().isEmpty());
    EXPECT_EQ (model.getEffectiveNote (5), 60);
    // A sync of -1 means that no sync is set and the fixed value counts; the start sync below uses
    // the same marker.
    EXPECT_EQ (model.getEffectiveLengthSync (5), -1);
    EXPECT_EQ (model.getEffectiveLengthBasisPoints (5), 10000);
    // The same length as the 10000 basis points above: 10000 * 100 + 0 hundredths = 1000000
    // millionths.
    EXPECT_EQ (model.getEffectiveLengthMillionths (5), 1000000);
    EXPECT_EQ (model.getEffectiveVelocity (5), 100);
    EXPECT_EQ (model.getEffectiveProbability (5), 100);
    EXPECT_EQ (model.getEffectiveStartMillionths (5), 0);
    EXPECT_EQ (model.getEffectiveStartSync (5), -1);
    EXPECT_EQ (model.getEffectiveFadeBasisPoints (5, fadeInKind), 0);
    EXPECT_EQ (model.getEffectiveToneHz (lowCut, 5), 20);
    EXPECT_EQ (model.getEffectiveToneHz (highCut, 5), 20000);
    EXPECT_EQ (model.getEffectiveSamplePlaybackMode (5), SamplePlaybackMode::oneShot);

    for (int step = 0; step < maxSteps; ++step)
        expectNoOverride (model, step);
}

TEST (StepSettingsModel, ClearReturnsEverythingToTheDefaults)
{
    auto model = modelWithSomeOverrides();
    model.setTrackNote (12);
    // Set before the sync on the next line, since a fixed length would otherwise free that sync
    // and leave less for clear to undo.
    model.setTrackLengthParts (3000, 4);
    model.setTrackLengthSync (7);
    model.setTrackFadeBasisPoints (fadeOutKind, 900);
    model.setTrackSamplePlaybackMode (SamplePlaybackMode::loopPingPong);
    model.shiftSteps (right, 256);   // moves default entries too

    model.clear();
    EXPECT_EQ (model, StepSettingsModel {});
}

//==============================================================================
TEST (StepSettingsModel, TrackSettersTakeValidValuesAndRefuseTheRestWithoutChange)
{
    // The rows sit on the edges of each range, with the first refused value next to the last
    // accepted one where both are listed. Velocity starts at 1 but probability at 0. Length sync
    // ends at 2147483645, one below the top of start sync. Hundredths go only with lengths below
    // 10000 basis points: 9999 with 99 is taken, which is 999999 millionths, while 10625 with 1 is
    // refused.
    expectAcceptedOrUnchanged (StepSettingsModel {}, {
        { "note 0", [] (StepSettingsModel& m) { return m.setTrackNote (0); }, true },
        { "note 128", [] (StepSettingsModel& m) { return m.setTrackNote (128); }, false },
        { "note -1", [] (StepSettingsModel& m) { return m.setTrackNote (-1); }, false },
        { "length INF", [] (StepSettingsModel& m) { return m.setTrackLengthBasisPoints (1290000); }, true },
        { "length off the grid", [] (StepSettingsModel& m) { return m.setTrackLengthBasisPoints (10001); }, false },
        { "millionths 0", [] (StepSettingsModel& m) { return m.setTrackLengthMillionths (0); }, true },
        { "millionths above one step", [] (StepSettingsModel& m) { return m.setTrackLengthMillionths (1000001); }, false },
        { "parts with hundredths", [] (StepSettingsModel& m) { return m.setTrackLengthParts (9999, 99); }, true },
        { "parts long with hundredths", [] (StepSettingsModel& m) { return m.setTrackLengthParts (10625, 1); }, false },
        { "length sync top", [] (StepSettingsModel& m) { return m.setTrackLengthSync (2147483645); }, true },
        { "length sync above top", [] (StepSettingsModel& m) { return m.setTrackLengthSync (2147483646); }, false },
        { "length sync -2", [] (StepSettingsModel& m) { return m.setTrackLengthSync (-2); }, false },
        { "velocity 1", [] (StepSettingsModel& m) { return m.setTrackVelocity (1); }, true },
        { "velocity 0", [] (StepSettingsModel& m) { return m.setTrackVelocity (0); }, false },
        { "velocity 128", [] (StepSettingsModel& m) { return m.setTrackVelocity (128); }, false },
        { "probability 0", [] (StepSettingsModel& m) { return m.setTrackProbability (0); }, true },
        { "probability 101", [] (StepSettingsModel& m) { return m.setTrackProbability (101); }, false },
        { "start end", [] (StepSettingsModel& m) { return m.setTrackStartMillionths (1000000); }, true },
        { "start past the end", [] (StepSettingsModel& m) { return m.setTrackStartMillionths (1000001); }, false },
        { "start sync top", [] (StepSettingsModel& m) { return m.setTrackStartSync (2147483646); }, true },
        { "start sync -2", [] (StepSettingsModel& m) { return m.setTrackStartSync (-2); }, false },
        { "fade in", [] (StepSettingsModel& m) { return m.setTrackFadeBasisPoints (fadeInKind, 10000); }, true },
        { "fade out", [] (StepSettingsModel& m) { return m.setTrackFadeBasisPoints (fadeOutKind, 1); }, true },
        { "fade too long", [] (StepSettingsModel& m) { return m.setTrackFadeBasisPoints (fadeInKind, 10001); }, false },
        { "fade of another kind", [] (StepSettingsModel& m) { return m.setTrackFadeBasisPoints (startKind, 100); }, false },
        { "low cut", [] (StepSettingsModel& m) { return m.setTrackToneHz (lowCut, 20000); }, true },
        { "high cut", [] (StepSettingsModel& m) { return m.setTrackToneHz (highCut, 20); }, true },
        { "cut below range", [] (StepSettingsModel& m) { return m.setTrackToneHz (lowCut, 19); }, false },
        { "cut above range", [] (StepSettingsModel& m) { return m.setTrackToneHz (highCut, 20001); }, false },
        { "tone kind 2", [] (StepSettingsModel& m) { return m.setTrackToneHz (static_cast<StepToneKind> (2), 100); }, false },
        { "sample mode 3", [] (StepSettingsModel& m) { return m.setTrackSamplePlaybackMode (SamplePlaybackMode::loopPingPong); }, true },
        { "sample mode 4", [] (StepSettingsModel& m) { return m.setTrackSamplePlaybackMode (static_cast<SamplePlaybackMode> (4)); }, false },
    });
}

// The millionths setter divides by 100: 123456 gives 1234 basis points and a remainder of 56
// hundredths, and the getter joins the two again without loss.
TEST (StepSettingsModel, TrackLengthInMillionthsSplitsIntoBasisPointsAndHundredthsAndFreesTheLength)
{
    StepSettingsModel model;
    // A sync has to be in place first, or the -1 expected further down would only show the
    // default.
    ASSERT_TRUE (model.setTrackLengthSync (12));

    ASSERT_TRUE (model.setTrackLengthMillionths (123456));
    EXPECT_EQ (model.getTrackLengthBasisPoints(), 1234);
    EXPECT_EQ (model.getTrackLengthSubBasisPoints(), 56);
    EXPECT_EQ (model.getTrackLengthSync(), -1);
    EXPECT_EQ (model.getTrackLengthMillionths(), 123456);
}

TEST (StepSettingsModel, TrackSyncKeepsTheFixedValueAndAFixedValueFreesTheSync)
{
    StepSettingsModel model;
    // Gives the fixed length a non-zero hundredths part, so that the later write in basis points
    // can be seen to reset it.
    ASSERT_TRUE (model.setTrackLengthParts (4000, 25));
    ASSERT_TRUE (model.setTrackLengthSync (12));
    // Setting the sync leaves the fixed length stored beneath it: 4000 * 100 + 25 = 400025.
    EXPECT_EQ (model.getTrackLengthMillionths(), 400025);
    EXPECT_EQ (model.getTrackLengthSync(), 12);

    ASSERT_TRUE (model.setTrackLengthBasisPoints (20000));
    // A length given in plain basis points has no hundredths. If the old 25 stayed, the 20000
    // would read back as 2000025 millionths.
    EXPECT_EQ (model.getTrackLengthSubBasisPoints(), 0);
    EXPECT_EQ (model.getTrackLengthSync(), -1);

    ASSERT_TRUE (model.setTrackStartMillionths (250000));
    ASSERT_TRUE (model.setTrackStartSync (3));
    EXPECT_EQ (model.getTrackStartMillionths(), 250000);
    EXPECT_EQ (model.getTrackStartSync(), 3);
    // The start follows the same pattern as the length: the sync kept 250000 untouched, and a new
    // fixed start puts the sync back to -1.
    ASSERT_TRUE (model.setTrackStartMillionths (1));
    EXPECT_EQ (model.getTrackStartSync(), -1);
}

TEST (StepSettingsModel, TrackFadeGetterAnswersOnlyForFadeKinds)
{
    StepSettingsModel model;
    model.setTrackFadeBasisPoints (fadeInKind, 111);
    model.setTrackFadeBasisPoints (fadeOutKind, 222);

    EXPECT_EQ (model.getTrackFadeBasisPoints (fadeInKind), 111);
    EXPECT_EQ (model.getTrackFadeBasisPoints (fadeOutKind), 222);
    // For a kind that is not a fade the getter answers 0, which is also a valid fade, so a caller
    // cannot tell the two apart by the result alone.
    EXPECT_EQ (model.getTrackFadeBasisPoints (noteKind), 0);
    EXPECT_EQ (model.getTrackFadeBasisPoints (static_cast<StepParameterKind> (9)), 0);
    // Step 3 has no override, so the effective getter has no step value to give, and for a kind
    // that is not a fade it too answers 0.
    EXPECT_EQ (model.getEffectiveFadeBasisPoints (3, velocityKind), 0);
}

//==============================================================================
TEST (StepSettingsModel, StepSettersRefuseABadStepKindOrValueWithoutChange)
{
    // Starting from a model with overrides means a refused call is compared with real settings,
    // not just defaults. Valid steps run from 0 to 255. Start sync 2147483647 is refused here
    // because the top is 2147483646, and a length of 10000 basis points already allows no
    // hundredths.
    expectAcceptedOrUnchanged (modelWithSomeOverrides(), {
        { "note on step 255", [] (StepSettingsModel& m) { return m.setStepNoteOverride (255, 127); }, true },
        { "note on step 256", [] (StepSettingsModel& m) { return m.setStepNoteOverride (256, 60); }, false },
        { "note on step -1", [] (StepSettingsModel& m) { return m.setStepNoteOverride (-1, 60); }, false },
        { "note 128", [] (StepSettingsModel& m) { return m.setStepNoteOverride (0, 128); }, false },
        { "length off the grid", [] (StepSettingsModel& m) { return m.setStepLengthOverrideBasisPoints (0, 1280625); }, false },
        { "length on a bad step", [] (StepSettingsModel& m) { return m.setStepLengthOverrideBasisPoints (300, 5000); }, false },
        { "length millionths", [] (StepSettingsModel& m) { return m.setStepLengthOverrideMillionths (0, 999999); }, true },
        { "length millionths too long", [] (StepSettingsModel& m) { return m.setStepLengthOverrideMillionths (0, 1000001); }, false },
        { "length millionths on a bad step", [] (StepSettingsModel& m) { return m.setStepLengthOverrideMillionths (-1, 1); }, false },
        { "length parts", [] (StepSettingsModel& m) { return m.setStepLengthOverrideParts (0, 10000, 1); }, false },
        { "length sync -2", [] (StepSettingsModel& m) { return m.setStepLengthSyncOverride (0, -2); }, false },
        { "length sync above top", [] (StepSettingsModel& m) { return m.setStepLengthSyncOverride (0, 2147483646); }, false },
        { "length sync on a bad step", [] (StepSettingsModel& m) { return m.setStepLengthSyncOverride (256, 3); }, false },
        { "velocity 0", [] (StepSettingsModel& m) { return m.setStepVelocityOverride (0, 0); }, false },
        { "probability 101", [] (StepSettingsModel& m) { return m.setStepProbabilityOverride (0, 101); }, false },
        { "start past the end", [] (StepSettingsModel& m) { return m.setStepStartOverrideMillionths (0, 1000001); }, false },
        { "start sync top", [] (StepSettingsModel& m) { return m.setStepStartSyncOverride (0, 2147483646); }, true },
        { "start sync above top", [] (StepSettingsModel& m) { return m.setStepStartSyncOverride (0, 2147483647); }, false },
        { "fade of the start kind", [] (StepSettingsModel& m) { return m.setStepFadeOverrideBasisPoints (0, startKind, 10); }, false },
        { "fade of kind 7", [] (StepSettingsModel& m) { return m.setStepFadeOverrideBasisPoints (0, static_cast<StepParameterKind> (7), 10); }, false },
        { "fade too long", [] (StepSettingsModel& m) { return m.setStepFadeOverrideBasisPoints (0, fadeOutKind, 10001); }, false },
        { "tone kind 2", [] (StepSettingsModel& m) { return m.setStepToneOverride (static_cast<StepToneKind> (2), 0, 100); }, false },
        { "tone kind -1", [] (StepSettingsModel& m) { return m.setStepToneOverride (static_cast<StepToneKind> (-1), 0, 100); }, false },
        { "tone 19 Hz", [] (StepSettingsModel& m) { return m.setStepToneOverride (lowCut, 0, 19); }, false },
        { "tone on a bad step", [] (StepSettingsModel& m) { return m.setStepToneOverride (highCut, 256, 100); }, false },
        { "sample mode 4", [] (StepSettingsModel& m) { return m.setStepSamplePlaybackModeOverride (0, static_cast<SamplePlaybackMode> (4)); }, false },
        { "sample mode gate", [] (StepSettingsModel& m) { return m.setStepSamplePlaybackModeOverride (0, SamplePlaybackMode::gate); }, true },
    });
}

TEST (StepSettingsModel, EveryOverrideKindIsStoredAndReadBackPerStep)
{
    StepSettingsModel model;
    // Steps 0 and 255 are the two ends of the valid range, and their different seeds show whether
    // one step's values leak into the other.
    addEveryOverride (model, 0, 1);
    addEveryOverride (model, 255, 2);

    expectEveryOverride (model, 0, 1);
    expectEveryOverride (model, 255, 2);
    // Step 1 lies next to a written step, so a write that spilled over by one index would be seen
    // here.
    expectNoOverride (model, 1);
    EXPECT_EQ (model.getInternalOverrideMask(), maskOf ({ 0, 255 }));

    EXPECT_EQ (model.getEffectiveNote (0), 11);
    EXPECT_EQ (model.getEffectiveLengthBasisPoints (0), 2001);
    // Effective values come from the step once its bit is set: (2000 + 1) * 100 + 7 = 200107. The
    // step is synced at the same time, so the fixed length stays readable beside the sync of 4
    // below.
    EXPECT_EQ (model.getEffectiveLengthMillionths (0), 200107);
    EXPECT_EQ (model.getEffectiveLengthSync (0), 4);
    EXPECT_EQ (model.getEffectiveVelocity (255), 22);
    EXPECT_EQ (model.getEffectiveProbability (255), 32);
    EXPECT_EQ (model.getEffectiveStartMillionths (255), 400002);
    EXPECT_EQ (model.getEffectiveStartSync (255), 7);
    EXPECT_EQ (model.getEffectiveFadeBasisPoints (0, fadeInKind), 101);
    EXPECT_EQ (model.getEffectiveFadeBasisPoints (0, fadeOutKind), 201);
    EXPECT_EQ (model.getEffectiveToneHz (lowCut, 0), 301);
    EXPECT_EQ (model.getEffectiveToneHz (highCut, 0), 5001);
    // Seed 2 gives mode 2 % 4 = 2, which is loopForward.
    EXPECT_EQ (model.getEffectiveSamplePlaybackMode (255), SamplePlaybackMode::loopForward);
    EXPECT_EQ (model.getFadeOverrideMask (fadeInKind), maskOf ({ 0, 255 }));
    // A kind that is not a fade gets an empty mask, although step 0 does have a note override.
    EXPECT_TRUE (model.getFadeOverrideMask (noteKind).isEmpty());
}

TEST (StepSettingsModel, StepsWithoutAnOverrideAndBadStepsGetTheTrackValues)
{
    StepSettingsModel model;
    // The overrides on step 0 prove that the track values read below are chosen per step, and they
    // also serve the checks of bad kinds at the end.
    addEveryOverride (model, 0, 1);
    model.setTrackNote (40);
    // The fixed length comes before the sync, and the fixed start before its sync further down;
    // swapped, the expected 9 and 2 would both read -1.
    model.setTrackLengthParts (7000, 3);
    model.setTrackLengthSync (9);
    model.setTrackVelocity (90);
    model.setTrackStartMillionths (5);
    model.setTrackStartSync (2);
    model.setTrackToneHz (lowCut, 55);

    // Step 1 is valid but has no override; the other three are outside 0 to 255. The effective
    // getters treat both cases alike and return the track value instead of failing.
    for (const auto step : { 1, -1, 256, 100000 })
    {
        SCOPED_TRACE (step);
        EXPECT_EQ (model.getEffectiveNote (step), 40);
        EXPECT_EQ (model.getEffectiveLengthBasisPoints (step), 7000);
        // Both parts of the track length are used: 7000 * 100 + 3.
        EXPECT_EQ (model.getEffectiveLengthMillionths (step), 700003);
        EXPECT_EQ (model.getEffectiveLengthSync (step), 9);
        EXPECT_EQ (model.getEffectiveVelocity (step), 90);
        EXPECT_EQ (model.getEffectiveStartMillionths (step), 5);
        EXPECT_EQ (model.getEffectiveStartSync (step), 2);
        EXPECT_EQ (model.getEffectiveToneHz (lowCut, step), 55);
        EXPECT_FALSE (model.hasStepOverrides (step));
        EXPECT_FALSE (model.hasStepLengthOverride (step));
        EXPECT_FALSE (model.getStepFadeOverrideBasisPoints (step, fadeInKind).has_value());
    }

    // Step 0 does have both fades and both tones, so the empty answers here can only come from the
    // kind, not from a missing override.
    EXPECT_FALSE (model.getStepFadeOverrideBasisPoints (0, noteKind).has_value());
    EXPECT_FALSE (model.getStepToneOverride (static_cast<StepToneKind> (2), 0).has_value());
    EXPECT_FALSE (model.hasStepToneOverride (static_cast<StepToneKind> (2), 0));
}

TEST (StepSettingsModel, ALengthSyncOverrideStartsFromTheTrackLengthAndAFixedLengthFreesIt)
{
    StepSettingsModel model;
    // An uneven length with hundredths, so the step's copy can be checked for both parts.
    ASSERT_TRUE (model.setTrackLengthParts (4321, 12));

    ASSERT_TRUE (model.setStepLengthSyncOverride (3, 18));
    EXPECT_EQ (model.getStepLengthSyncOverride (3), 18);
    // The step had no length of its own, so setting the sync also gave it the track's fixed
    // length, 4321 with 12 hundredths, which reads as 432112 millionths. Without that the step
    // would show a default length under its sync.
    EXPECT_EQ (model.getStepLengthOverrideBasisPoints (3), 4321);
    EXPECT_EQ (model.getStepLengthOverrideMillionths (3), 432112);
    EXPECT_EQ (model.getEffectiveLengthSync (3), 18);

    // A step that already has a length keeps it when it becomes synced.
    ASSERT_TRUE (model.setStepLengthOverrideBasisPoints (3, 5000));
    // The step's sync is now stored as -1. It still has a value, because length and length sync
    // share one override, and that override is still set.
    EXPECT_EQ (model.getStepLengthSyncOverride (3), -1);
    ASSERT_TRUE (model.setStepLengthSyncOverride (3, 20));
    EXPECT_EQ (model.getStepLengthOverrideBasisPoints (3), 5000);
    // The hundredths taken over from the track are gone since the basis points write, so this is
    // 5000 * 100 and not 500012.
    EXPECT_EQ (model.getStepLengthOverrideMillionths (3), 500000);

    // The millionths setter frees the sync just as the basis points setter does, and drops the
    // last two digits from the basis points: 123456 becomes 1234 with 56 hundredths.
    ASSERT_TRUE (model.setStepLengthOverrideMillionths (3, 123456));
    EXPECT_EQ (model.getStepLengthSyncOverride (3), -1);
    EXPECT_EQ (model.getEffectiveLengthBasisPoints (3), 1234);
}

TEST (StepSettingsModel, AStartSyncOverrideStartsFromTheTrackStartAndAFixedStartFreesIt)
{
    StepSettingsModel model;
    ASSERT_TRUE (model.setTrackStartMillionths (333));

    ASSERT_TRUE (model.setStepStartSyncOverride (9, 4));
    // Only a sync was set, yet the step now has a fixed start, copied from the track's 333.
    EXPECT_EQ (model.getStepStartOverrideMillionths (9), 333);
    EXPECT_EQ (model.getStepStartSyncOverride (9), 4);

    ASSERT_TRUE (model.setStepStartOverrideMillionths (9, 777));
    // The override remains after the fixed start is written, so the optional holds -1 instead of
    // being empty.
    EXPECT_EQ (model.getStepStartSyncOverride (9), -1);
    EXPECT_EQ (model.getEffectiveStartSync (9), -1);
    EXPECT_EQ (model.getEffectiveStartMillionths (9), 777);
}

TEST (StepSettingsModel, ClearersReportWhetherTheStepHadTheOverride)
{
    StepSettingsModel model;
    addEveryOverride (model, 7, 0);

    // Ten rows for ten override kinds. Length sync and start sync have no clearer in the table, as
    // they go away with the length and the start.
    const struct { const char* why; Operation clear; } rows[] = {
        { "note", [] (StepSettingsModel& m) { return m.clearStepNoteOverride (7); } },
        { "length", [] (StepSettingsModel& m) { return m.clearStepLengthOverride (7); } },
        { "velocity", [] (StepSettingsModel& m) { return m.clearStepVelocityOverride (7); } },
        { "probability", [] (StepSettingsModel& m) { return m.clearStepProbabilityOverride (7); } },
        { "start", [] (StepSettingsModel& m) { return m.clearStepStartOverride (7); } },
        { "fade in", [] (StepSettingsModel& m) { return m.clearStepFadeOverride (7, fadeInKind); } },
        { "fade out", [] (StepSettingsModel& m) { return m.clearStepFadeOverride (7, fadeOutKind); } },
        { "low cut", [] (StepSettingsModel& m) { return m.clearStepToneOverride (lowCut, 7); } },
        { "high cut", [] (StepSettingsModel& m) { return m.clearStepToneOverride (highCut, 7); } },
        { "sample mode", [] (StepSettingsModel& m) { return m.clearStepSamplePlaybackModeOverride (7); } },
    };

    // The model is carried from row to row, unlike in the other tables, so that it loses one kind
    // at a time.
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // This also guards against a clearer that removes too much: at the last row it holds only
        // if the sample mode bit has survived the nine clears before it.
        EXPECT_TRUE (model.hasStepOverrides (7));
        EXPECT_TRUE (row.clear (model));

        const auto afterFirst = model;
        // The second clear finds no bit, so it returns false and must leave the model as the first
        // clear left it.
        EXPECT_FALSE (row.clear (model));
        EXPECT_EQ (model, afterFirst);
    }

    EXPECT_EQ (model.getInternalOverrideMask(), StepMask {});
}

TEST (StepSettingsModel, ClearersRefuseABadStepOrKindWithoutChange)
{
    // Both end steps are filled, so a bad index that was folded into range, such as 256 to 0 or -1
    // to 255, would remove something real and show up as a change.
    StepSettingsModel start;
    addEveryOverride (start, 0, 0);
    addEveryOverride (start, 255, 1);

    expectAcceptedOrUnchanged (start, {
        { "note step 256", [] (StepSettingsModel& m) { return m.clearStepNoteOverride (256); }, false },
        { "length step -1", [] (StepSettingsModel& m) { return m.clearStepLengthOverride (-1); }, false },
        { "velocity step 256", [] (StepSettingsModel& m) { return m.clearStepVelocityOverride (256); }, false },
        { "fade of the note kind", [] (StepSettingsModel& m) { return m.clearStepFadeOverride (0, noteKind); }, false },
        { "fade of kind 7", [] (StepSettingsModel& m) { return m.clearStepFadeOverride (0, static_cast<StepParameterKind> (7)); }, false },
        { "tone kind 2", [] (StepSettingsModel& m) { return m.clearStepToneOverride (static_cast<StepToneKind> (2), 0); }, false },
        { "sample mode step 256", [] (StepSettingsModel& m) { return m.clearStepSamplePlaybackModeOverride (256); }, false },
        { "all kinds of step 300", [] (StepSettingsModel& m) { return m.clearStepOverrides (300); }, false },
        { "all kinds of step -1", [] (StepSettingsModel& m) { return m.clearStepOverrides (-1); }, false },
    });
}

TEST (StepSettingsModel, ClearingALengthOverrideAlsoClearsItsHundredths)
{
    StepSettingsModel model;
    ASSERT_TRUE (model.setStepLengthOverrideParts (5, 1000, 42));
    ASSERT_TRUE (model.clearStepLengthOverride (5));

    // The getters answer per override bit and would hide the entry now, so the stored arrays have
    // to be read through the snapshot.
    const auto snapshot = model.createPlaybackSnapshot();
    // The hundredths are zeroed on a clear while the 1000 basis points stay. A stored entry is
    // thus not fully reset, and code that reads these arrays has to look at the mask first.
    EXPECT_EQ (snapshot.stepLengthSubBasisPoints[5], 0);
    EXPECT_EQ (snapshot.stepLengthBasisPoints[5], 1000);   // the rest of the entry stays
    EXPECT_FALSE (model.hasStepLengthOverride (5));
}

TEST (StepSettingsModel, ClearStepOverridesReportsWhetherTheStepHadAnyKind)
{
    // Length sync has a row of its own although it shares the length's bit: on a step without a
    // length it must create the override by itself.
    const struct { const char* why; Operation add; } rows[] = {
        { "note", [] (StepSettingsModel& m) { return m.setStepNoteOverride (7, 1); } },
        { "length", [] (StepSettingsModel& m) { return m.setStepLengthOverrideParts (7, 100, 5); } },
        { "length sync", [] (StepSettingsModel& m) { return m.setStepLengthSyncOverride (7, 3); } },
        { "velocity", [] (StepSettingsModel& m) { return m.setStepVelocityOverride (7, 1); } },
        { "probability", [] (StepSettingsModel& m) { return m.setStepProbabilityOverride (7, 1); } },
        { "start", [] (StepSettingsModel& m) { return m.setStepStartOverrideMillionths (7, 1); } },
        { "fade in", [] (StepSettingsModel& m) { return m.setStepFadeOverrideBasisPoints (7, fadeInKind, 1); } },
        { "fade out", [] (StepSettingsModel& m) { return m.setStepFadeOverrideBasisPoints (7, fadeOutKind, 1); } },
        { "low cut", [] (StepSettingsModel& m) { return m.setStepToneOverride (lowCut, 7, 100); } },
        { "high cut", [] (StepSettingsModel& m) { return m.setStepToneOverride (highCut, 7, 100); } },
        { "sample mode", [] (StepSettingsModel& m) { return m.setStepSamplePlaybackModeOverride (7, SamplePlaybackMode::gate); } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        StepSettingsModel model;
        // Step 8 is the neighbour that has to keep its note when step 7 is cleared.
        model.setStepNoteOverride (8, 1);
        ASSERT_TRUE (row.add (model));
        EXPECT_TRUE (model.hasStepOverrides (7));

        EXPECT_TRUE (model.clearStepOverrides (7));
        expectNoOverride (model, 7);
        // Matters for the length row, which stored 5 hundredths; in the other rows the entry was 0
        // from the start.
        EXPECT_EQ (model.createPlaybackSnapshot().stepLengthSubBasisPoints[7], 0);
        EXPECT_TRUE (model.hasStepNoteOverride (8));
        // Nothing is left on step 7, so the same call now reports false, even though step 8 still
        // has an override.
        EXPECT_FALSE (model.clearStepOverrides (7));
    }
}

TEST (StepSettingsModel, ClearAllStepOverridesRemovesEveryOverride)
{
    StepSettingsModel model;
    EXPECT_FALSE (model.clearAllStepOverrides());

    // Visits 16 steps, from 0 to 255 in strides of 17. The seed is taken modulo 50 because the
    // bare step number would leave the valid ranges: step 255 would ask for note 265, while 255 %
    // 50 = 5 asks for 15.
    for (int step = 0; step < maxSteps; step += 17)
        addEveryOverride (model, step, step % 50);

    model.setTrackNote (33);
    EXPECT_TRUE (model.clearAllStepOverrides());
    EXPECT_TRUE (model.getInternalOverrideMask().isEmpty());
    // Clearing the steps leaves the track values alone, in contrast to clear, which resets those
    // too.
    EXPECT_EQ (model.getTrackNote(), 33);

    const auto snapshot = model.createPlaybackSnapshot();
    // Checks the whole array, since each filled step had stored 7 hundredths that the clear must
    // take away.
    for (const auto sub : snapshot.stepLengthSubBasisPoints)
        EXPECT_EQ (sub, 0);

    // With no bit left the call reports false, as it did on the default model at the top.
    EXPECT_FALSE (model.clearAllStepOverrides());
}

//==============================================================================
TEST (StepSettingsModel, ManyStepSettersValidateEveryMaskedValueBeforeWritingAny)
{
    // The mask covers both ends of the range and the neighbours 31 and 32.
    const auto steps = maskOf ({ 0, 31, 32, 200, 255 });

    // Each good value lies on an edge of its range. The bad one is just past an edge, except for
    // start, whose bad value lies past the opposite edge, and length, whose 1285000 lies below the
    // accepted 1290000 but is not an allowed length.
    const struct { const char* why; StepParameterKind kind; int goodValue; int badValue; } rows[] = {
        { "note", noteKind, 127, 128 },
        { "length", lengthKind, 1290000, 1285000 },
        { "velocity", velocityKind, 1, 0 },
        { "start", startKind, 1000000, -1 },
        { "fade in", fadeInKind, 10000, 10001 },
        { "fade out", fadeOutKind, 0, -1 },
        { "probability", probabilityKind, 0, 101 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const auto before = modelWithSomeOverrides();

        // One bad value on the last masked step refuses the whole call.
        auto values = valuesOf (row.goodValue);
        // The bad value sits on the last masked step on purpose. A setter that wrote while it
        // checked would already have changed steps 0, 31, 32 and 200 by then, and the comparison
        // below would fail.
        values[255] = row.badValue;
        auto model = before;
        EXPECT_FALSE (model.setStepParameterOverrides (row.kind, steps, values));
        EXPECT_EQ (model, before);

        // A bad value on a step outside the mask does not matter.
        values = valuesOf (row.goodValue);
        // Step 1 also has a velocity override of 50 from the start model, so the comparison at the
        // end shows that it is neither checked nor overwritten.
        values[1] = row.badValue;
        EXPECT_TRUE (model.setStepParameterOverrides (row.kind, steps, values));

        // The expected model is built with the single-step setters, so the masked call must have
        // the same effect as one call per step, including what it does to syncs and hundredths.
        auto expected = before;
        for (const auto step : { 0, 31, 32, 200, 255 })
        {
            switch (row.kind)
            {
                case StepParameterKind::note:        expected.setStepNoteOverride (step, row.goodValue); break;
                case StepParameterKind::length:      expected.setStepLengthOverrideBasisPoints (step, row.goodValue); break;
                case StepParameterKind::velocity:    expected.setStepVelocityOverride (step, row.goodValue); break;
                case StepParameterKind::start:       expected.setStepStartOverrideMillionths (step, row.goodValue); break;
                // Both fades share one setter, which takes the kind from the row.
                case StepParameterKind::fadeIn:
                case StepParameterKind::fadeOut:     expected.setStepFadeOverrideBasisPoints (step, row.kind, row.goodValue); break;
                case StepParameterKind::probability: expected.setStepProbabilityOverride (step, row.goodValue); break;
            }
        }

        EXPECT_EQ (model, expected);
    }
}

TEST (StepSettingsModel, ManyStepVelocitiesAreAllOrNothing)
{
    const auto steps = maskOf ({ 2, 4, 6 });
    auto values = valuesOf (64);
    // Zero is below the lowest velocity of 1, and it lies in the middle of the mask, with valid
    // steps on both sides.
    values[4] = 0;

    StepSettingsModel model;
    EXPECT_FALSE (model.setStepParameterOverrides (velocityKind, steps, values));
    // Step 2 had a valid 64 and comes before the bad one, but it must not have been written
    // either.
    EXPECT_EQ (model, StepSettingsModel {});

    values[4] = 127;
    EXPECT_TRUE (model.setStepParameterOverrides (velocityKind, steps, values));
    EXPECT_EQ (model.getStepVelocityOverride (2), 64);
    EXPECT_EQ (model.getStepVelocityOverride (4), 127);
    EXPECT_EQ (model.getStepVelocityOverride (6), 64);
    // Exactly the three masked steps have an override, although the values array held a valid
    // entry for all the others too.
    EXPECT_EQ (model.getInternalOverrideMask(), steps);
}

TEST (StepSettingsModel, ManyStepLengthsAndStartsBecomeFixed)
{
    StepSettingsModel model;
    // Leaves 9 hundredths and, after the next two lines, a sync on both length and start, so there
    // is something for the masked writes to reset.
    ASSERT_TRUE (model.setStepLengthOverrideParts (1, 3000, 9));
    ASSERT_TRUE (model.setStepLengthSyncOverride (1, 12));
    ASSERT_TRUE (model.setStepStartSyncOverride (1, 5));

    ASSERT_TRUE (model.setStepParameterOverrides (lengthKind, maskOf ({ 1 }), valuesOf (20000)));
    ASSERT_TRUE (model.setStepParameterOverrides (startKind, maskOf ({ 1 }), valuesOf (500)));

    // Reads 20000 * 100. Had the old hundredths stayed, it would be 2000009.
    EXPECT_EQ (model.getStepLengthOverrideMillionths (1), 2000000);
    EXPECT_EQ (model.getStepLengthSyncOverride (1), -1);
    EXPECT_EQ (model.getStepStartOverrideMillionths (1), 500);
    EXPECT_EQ (model.getStepStartSyncOverride (1), -1);
}

TEST (StepSettingsModel, ManyStepOperationsRefuseBadKindsMasksAndValuesWithoutChange)
{
    // The clear rows depend on where the start model has its overrides: velocity is on step 1, so
    // the mask of 0 and 2 clears nothing and returns false, while 1 and 2 returns true because one
    // step with the override is enough. A full mask works the same way, giving false for high cut,
    // which no step has, and true for low cut on step 3. The empty masks listed here are refused.
    expectAcceptedOrUnchanged (modelWithSomeOverrides(), {
        { "set kind 7", [] (StepSettingsModel& m) { return m.setStepParameterOverrides (static_cast<StepParameterKind> (7), maskOf ({ 0 }), valuesOf (50)); }, false },
        { "set kind -1", [] (StepSettingsModel& m) { return m.setStepParameterOverrides (static_cast<StepParameterKind> (-1), maskOf ({ 0 }), valuesOf (50)); }, false },
        { "clear kind 7", [] (StepSettingsModel& m) { return m.clearStepParameterOverrides (static_cast<StepParameterKind> (7), StepMask::full()); }, false },
        { "clear with an empty mask", [] (StepSettingsModel& m) { return m.clearStepParameterOverrides (velocityKind, StepMask {}); }, false },
        { "clear steps without the override", [] (StepSettingsModel& m) { return m.clearStepParameterOverrides (velocityKind, maskOf ({ 0, 2 })); }, false },
        { "clear steps with the override", [] (StepSettingsModel& m) { return m.clearStepParameterOverrides (velocityKind, maskOf ({ 1, 2 })); }, true },
        { "tone with an empty mask", [] (StepSettingsModel& m) { return m.setStepToneOverrides (lowCut, StepMask {}, 100); }, false },
        { "tone kind 2", [] (StepSettingsModel& m) { return m.setStepToneOverrides (static_cast<StepToneKind> (2), maskOf ({ 0 }), 100); }, false },
        { "tone 20001 Hz", [] (StepSettingsModel& m) { return m.setStepToneOverrides (highCut, maskOf ({ 0 }), 20001); }, false },
        { "tone 20 Hz", [] (StepSettingsModel& m) { return m.setStepToneOverrides (highCut, maskOf ({ 0 }), 20); }, true },
        { "clear tone with an empty mask", [] (StepSettingsModel& m) { return m.clearStepToneOverrides (lowCut, StepMask {}); }, false },
        { "clear tone kind 2", [] (StepSettingsModel& m) { return m.clearStepToneOverrides (static_cast<StepToneKind> (2), StepMask::full()); }, false },
        { "clear tone without overrides", [] (StepSettingsModel& m) { return m.clearStepToneOverrides (highCut, StepMask::full()); }, false },
        { "clear tone", [] (StepSettingsModel& m) { return m.clearStepToneOverrides (lowCut, StepMask::full()); }, true },
        { "lengths with an empty mask", [] (StepSettingsModel& m) { return m.setStepsLengthOverrideMillionths (StepMask {}, 5); }, false },
        { "lengths too long", [] (StepSettingsModel& m) { return m.setStepsLengthOverrideMillionths (maskOf ({ 0 }), 1000001); }, false },
        { "lengths negative", [] (StepSettingsModel& m) { return m.setStepsLengthOverrideMillionths (maskOf ({ 0 }), -1); }, false },
        { "lengths", [] (StepSettingsModel& m) { return m.setStepsLengthOverrideMillionths (maskOf ({ 0 }), 1); }, true },
    });
}

TEST (StepSettingsModel, ClearingLengthOverridesOverAMaskAlsoClearsTheirHundredths)
{
    StepSettingsModel model;
    ASSERT_TRUE (model.setStepLengthOverrideParts (10, 5000, 11));
    ASSERT_TRUE (model.setStepLengthOverrideParts (11, 5000, 22));
    // Step 12 stays outside the cleared mask and has its own hundredths value, so a clear that
    // reached too far would lose the 33.
    ASSERT_TRUE (model.setStepLengthOverrideParts (12, 5000, 33));

    EXPECT_TRUE (model.clearStepParameterOverrides (lengthKind, maskOf ({ 10, 11 })));

    const auto snapshot = model.createPlaybackSnapshot();
    EXPECT_EQ (snapshot.stepLengthSubBasisPoints[10], 0);
    EXPECT_EQ (snapshot.stepLengthSubBasisPoints[11], 0);
    EXPECT_EQ (snapshot.stepLengthSubBasisPoints[12], 33);
    EXPECT_EQ (model.getInternalOverrideMask(), maskOf ({ 12 }));
}

TEST (StepSettingsModel, ManyStepTonesAndLengthsWriteEveryMaskedStep)
{
    StepSettingsModel model;
    const auto steps = maskOf ({ 0, 100, 255 });

    ASSERT_TRUE (model.setStepToneOverrides (highCut, steps, 1500));
    // Step 100 is synced first, so that the masked length write can be seen to free it.
    ASSERT_TRUE (model.setStepLengthSyncOverride (100, 8));
    ASSERT_TRUE (model.setStepsLengthOverrideMillionths (steps, 654321));

    for (const auto step : { 0, 100, 255 })
    {
        SCOPED_TRACE (step);
        EXPECT_EQ (model.getStepToneOverride (highCut, step), 1500);
        EXPECT_FALSE (model.hasStepToneOverride (lowCut, step));
        // One value is split for all masked steps: 654321 gives 6543 basis points and 21
        // hundredths.
        EXPECT_EQ (model.getStepLengthOverrideBasisPoints (step), 6543);
        EXPECT_EQ (model.getStepLengthOverrideMillionths (step), 654321);
        EXPECT_EQ (model.getStepLengthSyncOverride (step), -1);
    }

    EXPECT_EQ (model.getInternalOverrideMask(), steps);
    // Step 1 has no high cut, but step 0 does, and that is enough for a true result. The overrides
    // on 100 and 255 are outside this mask and stay.
    EXPECT_TRUE (model.clearStepToneOverrides (highCut, maskOf ({ 0, 1 })));
    EXPECT_FALSE (model.hasStepToneOverride (highCut, 0));
    EXPECT_TRUE (model.hasStepToneOverride (highCut, 100));
}

//==============================================================================
TEST (StepSettingsModelShift, LeftRotatesOnlyTheStepsInsideTheLength)
{
    StepSettingsModel model;
    // Each step gets its own number as seed, so the seed read back later tells which step an entry
    // came from. Step 4 lies just past the rotated length of 4.
    for (int step = 0; step <= 4; ++step)
        addEveryOverride (model, step, step);

    ASSERT_TRUE (model.shiftSteps (left, 4));

    // Step 0 wraps to the last step of the length, 3, while steps 1 to 3 each move one down. Step
    // 4 is not part of the rotation and stays where it was.
    expectEveryOverride (model, 3, 0);
    expectEveryOverride (model, 0, 1);
    expectEveryOverride (model, 1, 2);
    expectEveryOverride (model, 2, 3);
    expectEveryOverride (model, 4, 4);
    expectNoOverride (model, 5);
}

TEST (StepSettingsModelShift, RightWithALengthAbove256RotatesEveryStep)
{
    StepSettingsModel model;
    addEveryOverride (model, 0, 1);
    addEveryOverride (model, 255, 2);
    addEveryOverride (model, 100, 3);

    // A length of 300 is accepted and acts as the full 256 steps, so step 255 wraps to 0 and step
    // 0 moves to 1.
    ASSERT_TRUE (model.shiftSteps (right, 300));

    expectEveryOverride (model, 1, 1);
    expectEveryOverride (model, 0, 2);
    expectEveryOverride (model, 101, 3);
    EXPECT_EQ (model.getInternalOverrideMask(), maskOf ({ 0, 1, 101 }));
}

TEST (StepSettingsModelShift, LengthsBelowOneShiftNothing)
{
    StepSettingsModel model;
    addEveryOverride (model, 0, 1);
    const auto before = model;

    // Length 1 belongs here too, since a single step rotated lands on itself.
    for (const auto length : { 1, 0, -5 })
    {
        SCOPED_TRACE (length);
        // A length with nothing to rotate still counts as success, so true does not mean that
        // something moved; wouldShiftChange answers that question.
        EXPECT_TRUE (model.shiftSteps (right, length));
        EXPECT_EQ (model, before);
        EXPECT_FALSE (model.wouldShiftChange (left, length));
    }
}

TEST (StepSettingsModelShift, ADirectionAbove1IsRefusedWithoutChange)
{
    StepSettingsModel model;
    addEveryOverride (model, 0, 1);
    const auto before = model;

    for (const auto direction : { 2, -1 })
    {
        SCOPED_TRACE (direction);
        // A bad direction returns false, unlike a short length, which returns true without moving
        // anything.
        EXPECT_FALSE (model.shiftSteps (static_cast<PatternShiftDirection> (direction), 16));
        EXPECT_FALSE (model.wouldShiftChange (static_cast<PatternShiftDirection> (direction), 16));
        EXPECT_EQ (model, before);
    }
}

TEST (StepSettingsModelShift, StoredEntriesTravelWithTheirStepEvenWithoutTheirBit)
{
    StepSettingsModel model;
    ASSERT_TRUE (model.setStepNoteOverride (2, 77));
    ASSERT_TRUE (model.clearStepNoteOverride (2));   // the entry stays behind the cleared bit

    ASSERT_TRUE (model.shiftSteps (right, 8));
    // The note 77 moved from step 2 to step 3 although its bit was cleared before the shift. Only
    // the snapshot shows it, because the bit did not come back on the new step.
    EXPECT_EQ (model.createPlaybackSnapshot().stepNotes[3], 77);
    EXPECT_FALSE (model.hasStepNoteOverride (3));

    ASSERT_TRUE (model.shiftSteps (left, 8));
    EXPECT_EQ (model.createPlaybackSnapshot().stepNotes[2], 77);
}

TEST (StepSettingsModelShift, ShiftingRightThenLeftRestoresTheModel)
{
    StepSettingsModel model;
    // Steps 63 and 64 get seeds 0 and 1, and 31 gets 3, so entries on either side of a length's
    // end can be told apart.
    for (const auto step : { 0, 5, 31, 40, 63, 64, 200 })
        addEveryOverride (model, step, step % 7);
    const auto before = model;

    // The lengths put the wrap in different places. With 64, the right shift sends step 63 to 0
    // and leaves step 64 alone; with 32 it is step 31 that wraps. The model is carried through the
    // loop, so an error in one length also shows in the next.
    for (const auto length : { 2, 32, 64, 100, 256 })
    {
        SCOPED_TRACE (length);
        ASSERT_TRUE (model.shiftSteps (right, length));
        ASSERT_TRUE (model.shiftSteps (left, length));
        EXPECT_EQ (model, before);
    }
}

TEST (StepSettingsModelShift, WouldShiftChangeComparesEveryOverrideKind)
{
    // Every step inside the length carries the same overrides: rotating them changes nothing.
    StepSettingsModel uniform;
    for (int step = 0; step < 16; ++step)
        addEveryOverride (uniform, step, 3);
    addEveryOverride (uniform, 20, 1);   // outside the length: never compared

    EXPECT_FALSE (StepSettingsModel {}.wouldShiftChange (left, 16));
    EXPECT_FALSE (uniform.wouldShiftChange (left, 16));
    EXPECT_FALSE (uniform.wouldShiftChange (right, 16));
    // With length 32 the filled steps 0 to 15 meet the empty step 16, so step 15 would lose its
    // overrides and the rotation does change something.
    EXPECT_TRUE (uniform.wouldShiftChange (left, 32));

    // Each row makes step 9 differ from its neighbours. The hundredths row rewrites 2003 with 8
    // instead of 7, then restores the sync to 6, which the fixed length had freed; the start row
    // restores its sync to 8 likewise. What remains is a difference in the one field named, so
    // leaving it out of the comparison would fail that row.
    const struct { const char* why; Operation change; } rows[] = {
        { "note", [] (StepSettingsModel& m) { return m.setStepNoteOverride (9, 1); } },
        { "note removed", [] (StepSettingsModel& m) { return m.clearStepNoteOverride (9); } },
        { "length basis points", [] (StepSettingsModel& m) { return m.setStepLengthOverrideBasisPoints (9, 1); } },
        { "length hundredths", [] (StepSettingsModel& m) { return m.setStepLengthOverrideParts (9, 2003, 8) && m.setStepLengthSyncOverride (9, 6); } },
        { "length sync", [] (StepSettingsModel& m) { return m.setStepLengthSyncOverride (9, 1); } },
        { "velocity", [] (StepSettingsModel& m) { return m.setStepVelocityOverride (9, 1); } },
        { "probability", [] (StepSettingsModel& m) { return m.setStepProbabilityOverride (9, 1); } },
        { "start", [] (StepSettingsModel& m) { return m.setStepStartOverrideMillionths (9, 1) && m.setStepStartSyncOverride (9, 8); } },
        { "start sync", [] (StepSettingsModel& m) { return m.setStepStartSyncOverride (9, 1); } },
        { "fade in", [] (StepSettingsModel& m) { return m.setStepFadeOverrideBasisPoints (9, fadeInKind, 1); } },
        { "fade out", [] (StepSettingsModel& m) { return m.setStepFadeOverrideBasisPoints (9, fadeOutKind, 1); } },
        { "sample mode", [] (StepSettingsModel& m) { return m.setStepSamplePlaybackModeOverride (9, SamplePlaybackMode::oneShot); } },
        { "low cut", [] (StepSettingsModel& m) { return m.setStepToneOverride (lowCut, 9, 21); } },
        { "high cut", [] (StepSettingsModel& m) { return m.setStepToneOverride (highCut, 9, 21); } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // Starts from the uniform model again, so the difference under test is the only one inside
        // the length.
        auto model = uniform;
        ASSERT_TRUE (row.change (model));
        // One odd step inside the length is enough for both directions, as it lands on a neighbour
        // with other values either way.
        EXPECT_TRUE (model.wouldShiftChange (left, 16));
        EXPECT_TRUE (model.wouldShiftChange (right, 16));
    }
}

TEST (StepSettingsModelShift, WouldShiftChangeIgnoresEntriesWithoutTheirBit)
{
    StepSettingsModel model;
    ASSERT_TRUE (model.setStepNoteOverride (2, 77));
    ASSERT_TRUE (model.clearStepNoteOverride (2));

    // The stored 77 differs from the notes around it, but no step uses it. A false answer here is
    // about overrides in effect; shiftSteps would still move the stored entry, as the test on
    // travelling entries shows.
    EXPECT_FALSE (model.wouldShiftChange (right, 16));
}

//==============================================================================
TEST (StepSettingsPlaybackSnapshot, CopiesEveryTrackValueMaskAndArray)
{
    StepSettingsModel model;
    model.setTrackNote (48);
    // The fixed length and, further down, the fixed start are set before their syncs, so both the
    // fixed value and the sync end up in the snapshot.
    model.setTrackLengthParts (2500, 50);
    model.setTrackLengthSync (14);
    model.setTrackVelocity (127);
    model.setTrackProbability (42);
    model.setTrackStartMillionths (123);
    model.setTrackStartSync (3);
    model.setTrackFadeBasisPoints (fadeInKind, 10000);
    model.setTrackFadeBasisPoints (fadeOutKind, 9000);
    model.setTrackToneHz (lowCut, 150);
    model.setTrackToneHz (highCut, 18000);
    model.setTrackSamplePlaybackMode (SamplePlaybackMode::loopForward);
    addEveryOverride (model, 0, 1);
    addEveryOverride (model, 130, 2);

    const auto snapshot = model.createPlaybackSnapshot();

    // These three fields still hold empty, 0 and false after all the track and step setters above;
    // none of those calls feeds them.
    EXPECT_TRUE (snapshot.enabledSteps.isEmpty());
    EXPECT_EQ (snapshot.unmodulatedStepQuarterNotes, 0.0);
    EXPECT_FALSE (snapshot.trackLengthWithinStep);
    EXPECT_EQ (snapshot.trackNote, 48);
    EXPECT_EQ (snapshot.trackLengthBasisPoints, 2500);
    EXPECT_EQ (snapshot.trackLengthSubBasisPoints, 50);
    EXPECT_EQ (snapshot.trackLengthSync, 14);
    EXPECT_EQ (snapshot.trackVelocity, 127);
    EXPECT_EQ (snapshot.trackProbability, 42);
    EXPECT_EQ (snapshot.trackStartMillionths, 123);
    EXPECT_EQ (snapshot.trackStartSync, 3);
    EXPECT_EQ (snapshot.trackFadeInBasisPoints, 10000);
    EXPECT_EQ (snapshot.trackFadeOutBasisPoints, 9000);
    EXPECT_EQ (snapshot.trackLowCutHz, 150);
    EXPECT_EQ (snapshot.trackHighCutHz, 18000);
    EXPECT_EQ (snapshot.samplePlaybackMode, SamplePlaybackMode::loopForward);

    // The ten masks must be equal, because addEveryOverride sets a bit of each kind on steps 0 and
    // 130.
    const auto both = maskOf ({ 0, 130 });
    for (const auto& mask : { snapshot.noteOverrideMask, snapshot.lengthOverrideMask, snapshot.velocityOverrideMask,
                              snapshot.probabilityOverrideMask, snapshot.startOverrideMask, snapshot.fadeInOverrideMask,
                              snapshot.fadeOutOverrideMask, snapshot.lowCutOverrideMask, snapshot.highCutOverrideMask,
                              snapshot.samplePlaybackModeOverrideMask })
        EXPECT_EQ (mask, both);

    // The values on step 130 follow from seed 2, such as 10 + 2 = 12 for the note; the hundredths
    // are 7 for any seed.
    EXPECT_EQ (snapshot.stepNotes[130], 12);
    EXPECT_EQ (snapshot.stepLengthBasisPoints[130], 2002);
    EXPECT_EQ (snapshot.stepLengthSubBasisPoints[130], 7);
    EXPECT_EQ (snapshot.stepLengthSyncs[130], 5);
    EXPECT_EQ (snapshot.stepVelocities[130], 22);
    EXPECT_EQ (snapshot.stepProbabilities[130], 32);
    EXPECT_EQ (snapshot.stepStartMillionths[130], 400002);
    EXPECT_EQ (snapshot.stepStartSyncs[130], 7);
    EXPECT_EQ (snapshot.stepFadeInBasisPoints[130], 102);
    EXPECT_EQ (snapshot.stepFadeOutBasisPoints[130], 202);
    EXPECT_EQ (snapshot.stepLowCutHz[130], 302);
    EXPECT_EQ (snapshot.stepHighCutHz[130], 5002);
    EXPECT_EQ (snapshot.stepSamplePlaybackModes[130], SamplePlaybackMode::loopForward);

    // Entries without an override keep the model's defaults.
    EXPECT_EQ (snapshot.stepNotes[1], 60);
    // These are the entries' own defaults, not the track's: step 1 reads 10000 here while the
    // track length is 2500. A reader has to pick the track value itself when the mask bit is not
    // set.
    EXPECT_EQ (snapshot.stepLengthBasisPoints[1], 10000);
    EXPECT_EQ (snapshot.stepLengthSyncs[1], -1);
    EXPECT_EQ (snapshot.stepVelocities[1], 100);
    EXPECT_EQ (snapshot.stepProbabilities[1], 100);
    EXPECT_EQ (snapshot.stepStartSyncs[1], -1);
    EXPECT_EQ (snapshot.stepLowCutHz[1], 20);
    EXPECT_EQ (snapshot.stepHighCutHz[1], 20000);
}

TEST (StepSettingsPlaybackSnapshot, EffectiveProbabilityFallsBackToTheTrack)
{
    StepSettingsModel model;
    model.setTrackProbability (70);
    // Zero is a real override and must not be taken for a missing one.
    model.setStepProbabilityOverride (4, 0);
    // Step 5 has an override of another kind, which must not stop its probability from falling
    // back to the track.
    model.setStepNoteOverride (5, 1);

    const auto snapshot = model.createPlaybackSnapshot();

    // Steps 256, 300 and -1 are out of range and get the track's 70, like a step without an
    // override.
    const struct { int step; int expected; } rows[] = {
        { 4, 0 }, { 5, 70 }, { 0, 70 }, { 255, 70 }, { 256, 70 }, { 300, 70 }, { -1, 70 },
    };
    for (const auto& row : rows)
        EXPECT_EQ (snapshot.effectiveProbability (row.step), row.expected) << row.step;
}

TEST (StepSettingsPlaybackSnapshot, IsAFixedSizeValueCopiedWithoutAllocation)
{
    // Trivially copyable means that a copy is a plain copy of its bytes, so the type cannot have a
    // member that manages heap memory through its own copy operations.
    static_assert (std::is_trivially_copyable_v<StepSettingsPlaybackSnapshot>);

    StepSettingsModel model;
    addEveryOverride (model, 3, 1);
    // Model and target exist before counting starts, so only making, assigning and reading the
    // snapshot is measured.
    StepSettingsPlaybackSnapshot slot;

    const quenova::test::ScopedAllocationCount allocations;
    slot = model.createPlaybackSnapshot();
    // Kept in a local so that its check can come after the count has been read.
    const auto probability = slot.effectiveProbability (3);
    EXPECT_EQ (allocations.count(), 0u);
    EXPECT_EQ (probability, 31);
}

TEST (StepSettingsModel, EditsAllocateNothing)
{
    StepSettingsModel model;
    // Built before the counter, so that only the edits themselves are counted.
    const auto values = valuesOf (90);

    const quenova::test::ScopedAllocationCount allocations;
    model.setTrackLengthMillionths (5000);
    model.setStepParameterOverrides (velocityKind, StepMask::full(), values);
    model.setStepToneOverrides (lowCut, StepMask::full(), 440);
    model.setStepLengthSyncOverride (7, 12);
    model.shiftSteps (right, 64);
    // The right shift moved the synced length from step 7 to step 8. The other steps inside the 64
    // have no length override, so a left shift would change the model and this is true. The result
    // is checked only after the count.
    const auto changes = model.wouldShiftChange (left, 64);
    model.clearStepOverrides (8);
    model.clearAllStepOverrides();
    EXPECT_EQ (allocations.count(), 0u);
    EXPECT_TRUE (changes);
}
} // namespace quenova
