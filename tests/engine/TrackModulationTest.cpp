/*
 * Pins the arithmetic that turns stored track settings and modulation amounts into the values a
 * step plays, mostly through tables of rows with exact expected results. Data passes through two
 * stages: modulateTrackValues rewrites track fields of a snapshot, such as note, velocity, cutoffs
 * and length, and sampleStepValues then reads that snapshot and works out the start, fades and
 * sample sync times for one step. Both stages take the same modulation without applying it twice,
 * because each moves different fields. A step's own override wins over the modulated track value.
 * The transport tests stand apart and cover the conversion between song position, samples and step
 * numbers.
 */
#include "engine/TrackModulation.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace quenova
{
namespace
{
using namespace trackModulation;

// Transport values are doubles and modulation amounts are floats, so the non-finite inputs exist
// in both widths.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr float nanf = std::numeric_limits<float>::quiet_NaN();
constexpr float inff = std::numeric_limits<float>::infinity();
constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();

// Takes the snapshot by value because modulateTrackValues changes its argument in place. Callers
// keep their original, which the override test needs for its comparison. The defaults describe a
// sample track at the default step speed.
StepSettingsPlaybackSnapshot modulated (StepSettingsPlaybackSnapshot snapshot, const TrackModulationValues& modulation,
                                        bool instrumentTrack = false, int storedStepSpeed = defaultStepSpeed)
{
    modulateTrackValues (snapshot, modulation, instrumentTrack, storedStepSpeed);
    return snapshot;
}
} // namespace

//==============================================================================
TEST (TrackModulation, SamplesPerQuarterNoteNeedPlaybackAndAPositiveFiniteRateAndTempo)
{
    // Samples per quarter note are rate * 60 / tempo: 48000 * 60 / 120 = 24000. All the unusable
    // cases give 1.0 rather than 0, so a caller can still divide by the result. The last row has a
    // valid rate and tempo whose quotient overflows to infinity, so the result needs a check as
    // well as the inputs.
    const struct { const char* why; double rateHz; double bpm; bool playing; double expected; } rows[] = {
        { "playing", 48000.0, 120.0, true, 24000.0 },
        { "stopped", 48000.0, 120.0, false, 1.0 },
        { "no rate", 0.0, 120.0, true, 1.0 },
        { "negative tempo", 48000.0, -1.0, true, 1.0 },
        { "NaN tempo", 48000.0, nan, true, 1.0 },
        { "infinite rate", inf, 120.0, true, 1.0 },
        { "quotient beyond double", 1e300, 1e-300, true, 1.0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        TransportBlock transport;
        transport.sampleRate = row.rateHz;
        transport.bpm = row.bpm;
        transport.playing = row.playing;
        EXPECT_EQ (samplesPerQuarterNote (transport), row.expected);
    }
}

// The position is taken half a sample after the block start before it is divided into steps. This
// keeps a start that falls on a step boundary from dropping into the previous step through a tiny
// rounding error, while a start one whole sample early still belongs to the earlier step.
TEST (TrackModulation, TheCurrentStepHoldsTheMiddleOfTheFirstSample)
{
    constexpr double samplesPerQuarter = 24000.0;
    constexpr double oneSample = 1.0 / samplesPerQuarter;

    // Division rounds down, not towards zero: -0.1 / 0.25 = -0.4 gives step -1. Unusable input
    // gives step 0. Huge positions are limited to the int64 range, since converting an
    // out-of-range double to an integer is undefined in C++. The low limit is int64Min + 1, so
    // negating a result cannot overflow.
    const struct { const char* why; double ppq; double stepLength; std::int64_t expected; } rows[] = {
        { "origin", 0.0, 0.25, 0 },
        { "exactly on step 1", 0.25, 0.25, 1 },
        { "one sample before step 1", 0.25 - oneSample, 0.25, 0 },
        { "before the origin", -0.1, 0.25, -1 },
        { "NaN position", nan, 0.25, 0 },
        { "zero step length", 1.0, 0.0, 0 },
        { "far beyond the int64 range", 1e300, 0.25, int64Max },
        { "far before the int64 range", -1e300, 0.25, int64Min + 1 },
        { "-2^63 itself is kept out", -0.25 * 9223372036854775808.0, 0.25, int64Min + 1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (absoluteStepContaining (row.ppq, samplesPerQuarter, row.stepLength), row.expected);
    }
}

TEST (TrackModulation, AStepStartsInTheBlockWhenItsStartLiesInTheBlocksHalfOpenSpan)
{
    constexpr double samplesPerQuarter = 24000.0;
    constexpr int blockSamples = 512;
    // 512 / 24000 is about 0.0213 quarter notes, so the offset of 0.01 in the second row lies
    // inside the block.
    constexpr double blockQuarterNotes = blockSamples / samplesPerQuarter;

    // Step 4 starts at 4 * 0.25 = 1.0. A step at the very end of the span is left to the next
    // block, which begins exactly there, so that it is not triggered twice. The tolerance row
    // allows for rounding in the host position: a block that begins 0.5e-10 late still owns the
    // step, but one 0.001 late does not.
    const struct { const char* why; std::int64_t step; double ppq; bool expected; } rows[] = {
        { "at the first sample", 4, 1.0, true },
        { "inside", 4, 1.0 - 0.01, true },
        { "at the end of the block", 4, 1.0 - blockQuarterNotes, false },
        { "before the block", 4, 1.001, false },
        { "within 1e-10 before the block", 4, 1.0 + 0.5e-10, true },
        { "negative steps too", -2, -0.5, true },
        { "NaN position", 4, nan, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (stepStartsInBlock (row.step, 0.25, row.ppq, blockSamples, samplesPerQuarter), row.expected);
    }
}

// The modulation is a share of the room left in its direction, with 24 as full scale. From index
// 18 there are 6 indexes up to 24 and 18 down to 0, so equal amounts up and down move by different
// distances.
TEST (TrackModulation, SpeedModulationMovesTowardsTheShortestOrLongestStep)
{
    // Traced: 18 + 6 * 12 / 24 = 21, and 16 + 8 * 1.5 / 24 = 16.5, which rounds to 17. Infinity
    // counts as no modulation, while a huge finite amount is limited to full scale. An
    // out-of-range stored speed falls back to 18 and is not clamped to 24.
    const struct { const char* why; int stored; float modulation; int expected; } rows[] = {
        { "+24 on 1/16 plays 1/64", 18, 24.0f, 24 },
        { "-24 on 1/16 plays 4/1", 18, -24.0f, 0 },
        { "+12 lands halfway at 1/32", 18, 12.0f, 21 },
        { "none", 18, 0.0f, 18 },
        { "NaN is none", 18, nanf, 18 },
        { "infinity is none", 18, inff, 18 },
        { "beyond full scale is limited", 18, 1e30f, 24 },
        { "far below full scale is limited", 18, -1e30f, 0 },
        { "a stored 25 reads as 1/16", 25, 0.0f, 18 },
        { "a half rounds away from zero", 16, 1.5f, 17 },
        { "down from the shortest", 24, -12.0f, 12 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (effectiveStepSpeed (row.stored, row.modulation), row.expected);
    }

    // Ties the bare indexes to the table's labels, so reordering stepSpeedTable fails here even if
    // the index arithmetic still holds.
    EXPECT_EQ (stepSpeedTable[static_cast<std::size_t> (effectiveStepSpeed (18, 24.0f))].label, "1/64");
    EXPECT_EQ (stepSpeedTable[static_cast<std::size_t> (effectiveStepSpeed (18, -24.0f))].label, "4/1");
    EXPECT_EQ (stepSpeedTable[static_cast<std::size_t> (effectiveStepSpeed (18, 12.0f))].label, "1/32");
}

// The upper limit depends on the stored length: it is the end of the last page that the pattern
// already uses, so 20 can reach 32 and 33 can reach 64. The lower limit is one step, which keeps a
// pattern from becoming empty.
TEST (TrackModulation, PatternLengthModulationStaysWithinTheLengthsPages)
{
    // Full scale is 31. Half up from 20 is 20 + 12 * 0.5 = 26. Half down is 20 - 19 * 0.5 = 10.5,
    // which rounds to 11. Stored lengths are limited to 1 to 256 before the modulation is applied.
    const struct { const char* why; int stored; float modulation; int expected; } rows[] = {
        { "+31 on 20 plays the whole page", 20, 31.0f, 32 },
        { "-31 on 20 plays one step", 20, -31.0f, 1 },
        { "none", 20, 0.0f, 20 },
        { "NaN is none", 20, nanf, 20 },
        { "half up", 20, 15.5f, 26 },
        { "half down rounds away from zero", 20, -15.5f, 11 },
        { "beyond full scale is limited", 20, 1e30f, 32 },
        { "a stored 0 reads as 1", 0, 0.0f, 1 },
        { "a stored 300 reads as 256", 300, 0.0f, 256 },
        { "256 cannot grow", 256, 31.0f, 256 },
        { "33 grows to two pages", 33, 31.0f, 64 },
        { "1 cannot shrink", 1, -31.0f, 1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (effectivePatternLength (row.stored, row.modulation), row.expected);
    }
}

//==============================================================================
TEST (TrackModulation, NoteVelocityAndProbabilityMoveTowardsTheirLimits)
{
    // Halfway up from 60 covers half of the 67 notes left: 60 + 33.5 = 93.5, rounded to 94. The
    // stored note is limited even when there is no modulation.
    const struct { const char* why; int note; float modulation; int expected; } notes[] = {
        { "+48 on 60", 60, 48.0f, 127 },
        { "-48 on 60", 60, -48.0f, 0 },
        { "halfway up rounds away from zero", 60, 24.0f, 94 },
        { "beyond full scale is limited", 60, 96.0f, 127 },
        { "NaN is none", 60, nanf, 60 },
        { "a stored note above range is limited", 200, 0.0f, 127 },
    };

    for (const auto& row : notes)
    {
        SCOPED_TRACE (row.why);
        StepSettingsPlaybackSnapshot snapshot;
        snapshot.trackNote = row.note;
        TrackModulationValues modulation;
        modulation.note = row.modulation;
        EXPECT_EQ (modulated (snapshot, modulation).trackNote, row.expected);
    }

    // The floor is 1 because a MIDI note-on with velocity 0 means note-off. It also sets the room
    // downwards: from 100 there are 99 values, so half down is 100 - 49.5 = 50.5, rounded to 51.
    const struct { const char* why; int velocity; float modulation; int expected; } velocities[] = {
        { "-126 gives 1, never 0", 100, -126.0f, 1 },
        { "+126 gives 127", 100, 126.0f, 127 },
        { "halfway down", 100, -63.0f, 51 },
        { "a stored 0 reads as 1", 0, 0.0f, 1 },
        { "-126 on 1 stays 1", 1, -126.0f, 1 },
        { "a stored velocity above range is limited", 200, 0.0f, 127 },
    };

    for (const auto& row : velocities)
    {
        SCOPED_TRACE (row.why);
        StepSettingsPlaybackSnapshot snapshot;
        // The row holds an int and the snapshot field is narrower, so new rows must stay within 0
        // to 255 or the cast wraps them before the code under test sees them.
        snapshot.trackVelocity = static_cast<std::uint8_t> (row.velocity);
        TrackModulationValues modulation;
        modulation.velocity = row.modulation;
        EXPECT_EQ (modulated (snapshot, modulation).trackVelocity, row.expected);
    }

    // Full scale is 100 in both directions, and 50 + 50 * 0.5 = 75. Unlike velocity, probability
    // may reach 0.
    const struct { const char* why; int probability; float modulation; int expected; } probabilities[] = {
        { "+100", 50, 100.0f, 100 },
        { "-100", 50, -100.0f, 0 },
        { "halfway up", 50, 50.0f, 75 },
        { "infinity is none", 50, inff, 50 },
        { "a stored probability above range is limited", 150, 0.0f, 100 },
    };

    for (const auto& row : probabilities)
    {
        SCOPED_TRACE (row.why);
        StepSettingsPlaybackSnapshot snapshot;
        snapshot.trackProbability = static_cast<std::uint8_t> (row.probability);
        TrackModulationValues modulation;
        modulation.probability = row.modulation;
        EXPECT_EQ (modulated (snapshot, modulation).trackProbability, row.expected);
    }
}

// Equal modulation steps multiply the frequency by equal factors instead of adding equal amounts
// of Hz. The amount is again a share of the remaining way to the limit, with 10 as full scale.
TEST (TrackModulation, CutoffsMoveInLogFrequencyAcrossTheAudibleRange)
{
    // The middle of 20 and 20000 is their geometric mean, sqrt(20 * 20000) = 632.5, stored as 632.
    // From 1000 Hz, half up is 1000 * sqrt(20) = 4472 and half down is 1000 * sqrt(0.02) = 141.
    const struct { const char* why; StepToneKind kind; int storedHz; float modulation; int expectedHz; } rows[] = {
        { "+10 on 20 Hz reaches 20000 Hz", StepToneKind::lowCut, 20, 10.0f, 20000 },
        { "-10 on 20000 Hz reaches 20 Hz", StepToneKind::highCut, 20000, -10.0f, 20 },
        { "+5 on 20 Hz is the log middle", StepToneKind::lowCut, 20, 5.0f, 632 },
        { "+5 on 1000 Hz", StepToneKind::lowCut, 1000, 5.0f, 4472 },
        { "-5 on 1000 Hz", StepToneKind::highCut, 1000, -5.0f, 141 },
        { "beyond full scale is limited", StepToneKind::highCut, 1000, 1e30f, 20000 },
        { "0 leaves it as it is", StepToneKind::lowCut, 1000, 0.0f, 1000 },
        { "0 limits a stored 5 Hz", StepToneKind::lowCut, 5, 0.0f, 20 },
        { "0 limits a stored 30000 Hz", StepToneKind::highCut, 30000, 0.0f, 20000 },
        { "NaN is none", StepToneKind::lowCut, 1000, nanf, 1000 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        StepSettingsPlaybackSnapshot snapshot;
        TrackModulationValues modulation;
        const bool low = row.kind == StepToneKind::lowCut;
        (low ? snapshot.trackLowCutHz : snapshot.trackHighCutHz) = static_cast<std::uint16_t> (row.storedHz);
        (low ? modulation.lowCut : modulation.highCut) = row.modulation;

        const auto result = modulated (snapshot, modulation);
        EXPECT_EQ (low ? result.trackLowCutHz : result.trackHighCutHz, row.expectedHz);
        // The cutoff that was not set must still hold its wide-open default. This catches a
        // modulation that lands on the wrong filter.
        EXPECT_EQ (low ? result.trackHighCutHz : result.trackLowCutHz, low ? maxCutoffHz : minCutoffHz);
    }
}

// A length is held as basis points of a step plus hundredths of a basis point, so 10000 and 0 make
// exactly one step. The hundredths shrink by the modulated share in either direction, because at
// full scale any left over would push the result past one step or keep it above zero.
TEST (TrackModulation, LengthModulationMovesLengthsOfAtMostOneStepAndFadesTheirHundredths)
{
    // Half up from 5000 and 40 gives 5000 + 5000 * 0.5 = 7500 and 40 * 0.5 = 20. The small case is
    // 3 + 9997 * 0.0025 = 27.99, rounded to 28, while 50 * 0.9975 = 49.9 rounds back to 50.
    // Lengths above one step, including INF, pass through unchanged even when modulated down.
    const struct { const char* why; int basisPoints; int hundredths; float modulation; int expectedBasisPoints; int expectedHundredths; } rows[] = {
        { "full up", 5000, 0, 10000.0f, 10000, 0 },
        { "full down", 5000, 0, -10000.0f, 0, 0 },
        { "none keeps the hundredths", 5000, 40, 0.0f, 5000, 40 },
        { "half up halves the hundredths", 5000, 40, 5000.0f, 7500, 20 },
        { "half down halves the hundredths", 5000, 40, -5000.0f, 2500, 20 },
        { "one step cannot grow", 10000, 0, 5000.0f, 10000, 0 },
        { "a quarter down from one step", 10000, 0, -2500.0f, 7500, 0 },
        { "full modulation drops the hundredths", 0, 99, 10000.0f, 10000, 0 },
        { "a small modulation rounds", 3, 50, 25.0f, 28, 50 },
        { "NaN is none", 5000, 40, nanf, 5000, 40 },
        { "a length above one step is left alone", 20000, 0, -10000.0f, 20000, 0 },
        { "INF is left alone", infiniteLengthBasisPoints, 0, 10000.0f, infiniteLengthBasisPoints, 0 },
        { "a damaged negative length reads as 0", -2000000000, 0, 0.0f, 0, 0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        StepSettingsPlaybackSnapshot snapshot;
        snapshot.trackLengthBasisPoints = row.basisPoints;
        snapshot.trackLengthSubBasisPoints = static_cast<std::uint8_t> (row.hundredths);
        TrackModulationValues modulation;
        modulation.length = row.modulation;

        const auto result = modulated (snapshot, modulation);
        EXPECT_EQ (result.trackLengthBasisPoints, row.expectedBasisPoints);
        EXPECT_EQ (result.trackLengthSubBasisPoints, row.expectedHundredths);
    }
}

// A synced length moves only if it is no longer than the step at its stored speed. That decision
// and the step's length are kept in the snapshot, so later code can read them after the index
// itself has changed.
TEST (TrackModulation, InstrumentLengthSyncFollowsTheModulationOnlyWhenItFitsTheUnmodulatedStep)
{
    // Index 12 is a 1/16 note and 24 a whole note in this numbering, which differs from the one
    // sample tracks use. Half down takes 12 to 0, not to 6, so the amount moves by a number of
    // indexes and not by a share of the room left. The result is limited to 0 to 30. Sample tracks
    // are skipped here because sampleStepValues moves their index later.
    const struct { const char* why; bool instrument; int storedSpeed; int sync; float modulation;
                   int expectedSync; bool expectedWithinStep; double expectedStepQuarterNotes; } rows[] = {
        { "free is within the step", true, 18, freeSync, 10000.0f, freeSync, true, 0.25 },
        { "a whole note on a 1/16 step stays", true, 18, 24, 10000.0f, 24, false, 0.25 },
        { "1/16 on a 1/16 step moves up", true, 18, 12, 10000.0f, 30, true, 0.25 },
        { "1/16 on a 1/16 step moves down to the shortest", true, 18, 12, -5000.0f, 0, true, 0.25 },
        { "none keeps the index", true, 18, 12, 0.0f, 12, true, 0.25 },
        { "NaN is none", true, 18, 12, nanf, 12, true, 0.25 },
        { "a stored speed 25 reads as 1/16", true, 25, 12, 0.0f, 12, true, 0.25 },
        { "a whole note on a whole-note step moves", true, 6, 24, -10000.0f, 0, true, 4.0 },
        { "an index near the int32 limit has no length and is limited", true, 18, 2147483645, 10000.0f, 30, true, 0.25 },
        { "sample tracks keep their sync", false, 18, 12, 10000.0f, 12, false, 0.0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        StepSettingsPlaybackSnapshot snapshot;
        snapshot.trackLengthSync = row.sync;
        TrackModulationValues modulation;
        modulation.length = row.modulation;

        const auto result = modulated (snapshot, modulation, row.instrument, row.storedSpeed);
        EXPECT_EQ (result.trackLengthSync, row.expectedSync);
        EXPECT_EQ (result.trackLengthWithinStep, row.expectedWithinStep);
        EXPECT_EQ (result.unmodulatedStepQuarterNotes, row.expectedStepQuarterNotes);
    }
}

TEST (TrackModulation, StepOverridesAreNeverModulated)
{
    // Step 3 carries overrides that differ from the track values, and the modulation below is at
    // full scale, so a leak into the step arrays would show.
    StepSettingsPlaybackSnapshot snapshot;
    snapshot.noteOverrideMask = StepMask::forStep (3);
    snapshot.stepNotes[3] = 40;
    snapshot.velocityOverrideMask = StepMask::forStep (3);
    snapshot.stepVelocities[3] = 30;
    snapshot.lengthOverrideMask = StepMask::forStep (3);
    snapshot.stepLengthBasisPoints[3] = 2500;
    snapshot.stepLengthSyncs[3] = 12;
    snapshot.lowCutOverrideMask = StepMask::forStep (3);
    snapshot.stepLowCutHz[3] = 500;

    TrackModulationValues modulation;
    modulation.note = 48.0f;
    modulation.velocity = 126.0f;
    modulation.length = 10000.0f;
    modulation.lowCut = 10.0f;
    modulation.probability = -100.0f;

    const auto result = modulated (snapshot, modulation, true);
    // Proves that the modulation took effect. Without this check, the comparison below would also
    // pass if nothing had been modulated.
    EXPECT_EQ (result.trackNote, 127);

    // Puts back the track fields that this modulation may change and then compares the whole
    // snapshot, so a change to any other compared field fails. If modulateTrackValues starts to
    // write another track field, that field must be restored here too.
    auto overridesOnly = result;
    overridesOnly.trackNote = snapshot.trackNote;
    overridesOnly.trackVelocity = snapshot.trackVelocity;
    overridesOnly.trackProbability = snapshot.trackProbability;
    overridesOnly.trackLengthBasisPoints = snapshot.trackLengthBasisPoints;
    overridesOnly.trackLengthSubBasisPoints = snapshot.trackLengthSubBasisPoints;
    overridesOnly.trackLengthSync = snapshot.trackLengthSync;
    overridesOnly.trackLengthWithinStep = snapshot.trackLengthWithinStep;
    overridesOnly.unmodulatedStepQuarterNotes = snapshot.unmodulatedStepQuarterNotes;
    overridesOnly.trackLowCutHz = snapshot.trackLowCutHz;
    EXPECT_EQ (overridesOnly, snapshot);
}

TEST (TrackModulation, SlideIsAnInstrumentModeAndEverythingUnknownIsRetrig)
{
    // Stored 2 on a sample track falls back to retrig, not to tie. Negative and large values take
    // the same fallback, so unexpected stored data still gives a usable mode.
    const struct { int stored; bool instrument; NotePlaybackMode expected; } rows[] = {
        { 0, true, NotePlaybackMode::retrig },  { 0, false, NotePlaybackMode::retrig },
        { 1, true, NotePlaybackMode::tie },     { 1, false, NotePlaybackMode::tie },
        { 2, true, NotePlaybackMode::slide },   { 2, false, NotePlaybackMode::retrig },
        { 3, true, NotePlaybackMode::retrig },  { 3, false, NotePlaybackMode::retrig },
        { -1, true, NotePlaybackMode::retrig }, { 200, true, NotePlaybackMode::retrig },
    };

    for (const auto& row : rows)
        EXPECT_EQ (effectiveNotePlaybackMode (row.stored, row.instrument), row.expected)
            << row.stored << (row.instrument ? " instrument" : " sample");
}

//==============================================================================
namespace
{
// Two neighbouring steps, so an override lookup that is off by one shows up in one of them.
constexpr int overriddenStep = 5;
constexpr int plainStep = 6;

/** A sample track with every override on step 5 and plain track values elsewhere. */
StepSettingsPlaybackSnapshot sampleTrackWithOverridesOnStep5()
{
    StepSettingsPlaybackSnapshot s;
    s.trackNote = 60;
    s.trackVelocity = 100;
    s.trackLengthBasisPoints = 5000;
    s.trackLengthSubBasisPoints = 0;
    s.trackStartMillionths = 500000;
    s.trackFadeInBasisPoints = 2000;
    s.trackFadeOutBasisPoints = 4000;
    s.samplePlaybackMode = SamplePlaybackMode::gate;

    const auto step = StepMask::forStep (overriddenStep);
    s.noteOverrideMask = step;
    s.velocityOverrideMask = step;
    s.lengthOverrideMask = step;
    s.startOverrideMask = step;
    s.fadeInOverrideMask = step;
    s.fadeOutOverrideMask = step;
    s.samplePlaybackModeOverrideMask = step;
    s.stepNotes[overriddenStep] = 72;
    s.stepVelocities[overriddenStep] = 20;
    s.stepLengthBasisPoints[overriddenStep] = 3000;
    s.stepLengthSubBasisPoints[overriddenStep] = 50;
    s.stepLengthSyncs[overriddenStep] = 4;
    s.stepStartMillionths[overriddenStep] = 250000;
    s.stepStartSyncs[overriddenStep] = 3;
    s.stepFadeInBasisPoints[overriddenStep] = 1000;
    s.stepFadeOutBasisPoints[overriddenStep] = 2000;
    s.stepSamplePlaybackModes[overriddenStep] = SamplePlaybackMode::loopForward;
    return s;
}
} // namespace

TEST (SampleStepValues, AStepsOverrideWinsOverTheModulatedTrackValue)
{
    TrackModulationValues modulation;
    modulation.note = 24.0f;
    modulation.velocity = -63.0f;
    modulation.length = 5000.0f;
    modulation.start = 500000.0f;
    modulation.fadeIn = 5000.0f;
    modulation.fadeOut = -10000.0f;

    // First stage: moves note, velocity and length. Start and fades are still at their stored
    // values here and move inside sampleStepValues, which is why the same modulation is passed
    // again below.
    const auto snapshot = modulated (sampleTrackWithOverridesOnStep5(), modulation);

    const auto overridden = sampleStepValues (snapshot, overriddenStep, modulation, 120.0);
    EXPECT_EQ (overridden.note, 72);
    EXPECT_EQ (overridden.velocity, 20);
    EXPECT_FLOAT_EQ (overridden.startPercent, 25.0f);
    // 3000 basis points and 50 hundredths are 3000.50 basis points, or 30.005 percent.
    EXPECT_FLOAT_EQ (overridden.lengthPercent, 30.005f);
    EXPECT_FLOAT_EQ (overridden.fadeInPercent, 10.0f);
    EXPECT_FLOAT_EQ (overridden.fadeOutPercent, 20.0f);
    EXPECT_EQ (overridden.mode, SamplePlaybackMode::loopForward);
    // Override sync indexes are not modulated: length 4 is "1/16T", start 3 the length "1/64D".
    EXPECT_DOUBLE_EQ (overridden.syncedLengthQuarterNotes, 1.0 / 6.0);
    EXPECT_DOUBLE_EQ (overridden.syncedLengthSeconds, 1.0 / 12.0);
    EXPECT_DOUBLE_EQ (overridden.syncedStartSeconds, 0.09375 / 2.0);

    const auto plain = sampleStepValues (snapshot, plainStep, modulation, 120.0);
    // Note 60 + 67 * 0.5 = 93.5 gives 94, and velocity 100 - 99 * 0.5 = 50.5 gives 51. Start and
    // length are each 50 + 50 * 0.5 = 75 percent; applying the amount in both stages would give
    // 87.5. Fade-in is 20 + 80 * 0.5 = 60 percent.
    EXPECT_EQ (plain.note, 94);
    EXPECT_EQ (plain.velocity, 51);
    EXPECT_FLOAT_EQ (plain.startPercent, 75.0f);
    EXPECT_FLOAT_EQ (plain.lengthPercent, 75.0f);
    EXPECT_FLOAT_EQ (plain.fadeInPercent, 60.0f);
    EXPECT_FLOAT_EQ (plain.fadeOutPercent, 0.0f);
    EXPECT_EQ (plain.mode, SamplePlaybackMode::gate);
    // A free length reports 0, but a free start reports -1, because 0 seconds is a valid synced
    // start at the very beginning of the sample.
    EXPECT_EQ (plain.syncedLengthQuarterNotes, 0.0);
    EXPECT_EQ (plain.syncedLengthSeconds, 0.0);
    EXPECT_EQ (plain.syncedStartSeconds, -1.0);
}

TEST (SampleStepValues, StepsOutsideThePatternPlayTheTrackValues)
{
    auto snapshot = sampleTrackWithOverridesOnStep5();
    // With all mask bits set, a step number that wrapped or was masked into range would find an
    // override. Steps run from 0 to 255, so -1 and 256 are the nearest values outside, and the
    // range must be checked before the mask or arrays are read.
    snapshot.noteOverrideMask = StepMask::full();
    snapshot.startOverrideMask = StepMask::full();
    snapshot.samplePlaybackModeOverrideMask = StepMask::full();

    for (const int step : { -1, 256, 300 })
    {
        const auto values = sampleStepValues (snapshot, step, {}, 120.0);
        EXPECT_EQ (values.note, 60) << step;
        EXPECT_FLOAT_EQ (values.startPercent, 50.0f) << step;
        EXPECT_EQ (values.mode, SamplePlaybackMode::gate) << step;
    }
}

TEST (SampleStepValues, TrackStartAndFadesAreModulatedWithinTheirRange)
{
    // Start counts in millionths and fades in basis points, so full scale is 1000000 for one and
    // 10000 for the other. Half down takes 500000 to 250000, or 25 percent, and a fade of 4000 to
    // 2000, or 20 percent.
    const struct { const char* why; int start; float startModulation; float expectedStartPercent;
                   int fade; float fadeModulation; float expectedFadePercent; } rows[] = {
        { "full up", 0, 1000000.0f, 100.0f, 2000, 10000.0f, 100.0f },
        { "half down", 500000, -500000.0f, 25.0f, 4000, -5000.0f, 20.0f },
        { "none", 500000, 0.0f, 50.0f, 4000, 0.0f, 40.0f },
        { "NaN is none", 250000, nanf, 25.0f, 4000, nanf, 40.0f },
        { "beyond full scale is limited", 250000, -1e30f, 0.0f, 4000, 1e30f, 100.0f },
        { "stored values above range are limited", 2000000, 0.0f, 100.0f, 12000, 0.0f, 100.0f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        StepSettingsPlaybackSnapshot snapshot;
        snapshot.trackStartMillionths = row.start;
        snapshot.trackFadeInBasisPoints = static_cast<std::uint16_t> (row.fade);
        snapshot.trackFadeOutBasisPoints = static_cast<std::uint16_t> (row.fade);
        TrackModulationValues modulation;
        modulation.start = row.startModulation;
        modulation.fadeIn = row.fadeModulation;

        const auto values = sampleStepValues (snapshot, 0, modulation, 120.0);
        EXPECT_FLOAT_EQ (values.startPercent, row.expectedStartPercent);
        EXPECT_FLOAT_EQ (values.fadeInPercent, row.expectedFadePercent);
        // Fade-out gets no modulation, so it must show the stored fade, limited to its maximum.
        // This catches a fade-in amount applied to both fades.
        EXPECT_FLOAT_EQ (values.fadeOutPercent, std::min (row.fade, maxFadeBasisPoints) / 100.0f);
    }
}

// Full scale moves the index by 24, added directly and not as a share of the room left. An index
// that starts at 24 or below stops at 24, which is 4/1, while one already above it may keep
// growing. The lower limit is 0.
TEST (SampleStepValues, LengthModulationMovesTheTrackLengthSyncIndex)
{
    // Half up is 6 + 12 = 18, a whole note of 4 quarter notes. From 25, full up gives 49, and (49
    // - 20) * 4 = 116 quarter notes; full down gives 1, a 1/32 triplet of 1/12 quarter note.
    const struct { const char* why; int sync; float modulation; double expectedQuarterNotes; } rows[] = {
        { "1/16, none", 6, 0.0f, 0.25 },
        { "1/16, full up stops at 4/1", 6, 10000.0f, 16.0 },
        { "1/16, full down stops at 1/64", 6, -10000.0f, 0.0625 },
        { "1/16, half up", 6, 5000.0f, 4.0 },
        { "1/16, NaN is none", 6, nanf, 0.25 },
        { "5/1 down", 25, -10000.0f, 1.0 / 12.0 },
        { "5/1 up has no ceiling", 25, 10000.0f, 116.0 },
        { "free stays free", freeSync, 10000.0f, 0.0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        StepSettingsPlaybackSnapshot snapshot;
        snapshot.trackLengthSync = row.sync;
        TrackModulationValues modulation;
        modulation.length = row.modulation;

        // Runs both stages as playback does. For a sample track the first must leave the sync
        // index alone, or the shift would be applied twice.
        const auto values = sampleStepValues (modulated (snapshot, modulation), 0, modulation, 120.0);
        EXPECT_DOUBLE_EQ (values.syncedLengthQuarterNotes, row.expectedQuarterNotes);
        EXPECT_DOUBLE_EQ (values.syncedLengthSeconds, row.expectedQuarterNotes / 2.0);
    }
}

// Start indexes are the length indexes plus one, because 0 means the start of the sample. Full
// scale is therefore 25 instead of 24, so that full up from 0 reaches 25, which is 4/1.
TEST (SampleStepValues, StartModulationMovesTheTrackStartSyncIndex)
{
    // 4/1 is 16 quarter notes, or 8 seconds at 120 bpm. From 26, full down gives 26 - 25 = 1, a
    // 1/64 of 0.0625 quarter notes, or 0.03125 seconds. From 5 it would give -20, which is limited
    // to 0.
    const struct { const char* why; int sync; float modulation; double expectedSeconds; } rows[] = {
        { "the start, none", 0, 0.0f, 0.0 },
        { "the start, full up stops at 4/1", 0, 1000000.0f, 8.0 },
        { "1/16T, none", 5, 0.0f, 1.0 / 12.0 },
        { "below the start is the start", 5, -1000000.0f, 0.0 },
        { "5/1 down", 26, -1000000.0f, 0.03125 },
        { "free stays free", freeSync, 1000000.0f, -1.0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        StepSettingsPlaybackSnapshot snapshot;
        snapshot.trackStartSync = row.sync;
        TrackModulationValues modulation;
        modulation.start = row.modulation;
        EXPECT_DOUBLE_EQ (sampleStepValues (snapshot, 0, modulation, 120.0).syncedStartSeconds, row.expectedSeconds);
    }
}

TEST (SampleStepValues, SyncIndexesNearTheInt32LimitDoNotOverflow)
{
    // The expected values are written as doubles because index + 24 does not fit in int32. Above
    // index 20 each index adds a whole note, so the length is (index - 20) * 4 quarter notes;
    // starts use 21 because of their offset of one. Single precision would not do, since floats
    // this large are too far apart to keep a shift of 24.
    const struct { const char* why; bool overridden; int lengthSync; int startSync; float modulation;
                   double expectedLengthQuarterNotes; double expectedStartQuarterNotes; } rows[] = {
        { "track values modulated up", false, maxLengthSyncIndex, maxStartSyncIndex, 1.0f,
          (2147483645.0 + 24.0 - 20.0) * 4.0, (2147483646.0 + 25.0 - 21.0) * 4.0 },
        { "track values modulated down", false, maxLengthSyncIndex, maxStartSyncIndex, -1.0f,
          (2147483645.0 - 24.0 - 20.0) * 4.0, (2147483646.0 - 25.0 - 21.0) * 4.0 },
        { "overrides", true, maxLengthSyncIndex, maxStartSyncIndex, 1.0f,
          (2147483645.0 - 20.0) * 4.0, (2147483646.0 - 21.0) * 4.0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        StepSettingsPlaybackSnapshot snapshot;
        snapshot.trackLengthSync = row.lengthSync;
        snapshot.trackStartSync = row.startSync;

        // The override uses the same indexes as the track, and only the modulation tells them
        // apart. If the track value were read by mistake, the length would be 24 * 4 = 96 quarter
        // notes too long.
        if (row.overridden)
        {
            snapshot.lengthOverrideMask = StepMask::forStep (0);
            snapshot.startOverrideMask = StepMask::forStep (0);
            snapshot.stepLengthSyncs[0] = row.lengthSync;
            snapshot.stepStartSyncs[0] = row.startSync;
        }

        TrackModulationValues modulation;
        modulation.length = row.modulation * 10000.0f;
        modulation.start = row.modulation * 1000000.0f;

        const auto values = sampleStepValues (snapshot, 0, modulation, 120.0);
        EXPECT_DOUBLE_EQ (values.syncedLengthQuarterNotes, row.expectedLengthQuarterNotes);
        EXPECT_DOUBLE_EQ (values.syncedLengthSeconds, row.expectedLengthQuarterNotes / 2.0);
        EXPECT_DOUBLE_EQ (values.syncedStartSeconds, row.expectedStartQuarterNotes / 2.0);
    }
}

TEST (SampleStepValues, ATempoThatIsNotPositiveAndFiniteCountsAs120)
{
    // At 60 bpm a 1/16 note is 0.25 quarter notes of one second each, and at 120 it takes half as
    // long. The fallback to 120 keeps synced times finite when the host reports no usable tempo.
    const struct { double bpm; double expectedSeconds; } rows[] = {
        { 60.0, 0.25 }, { 120.0, 0.125 }, { 0.0, 0.125 }, { -5.0, 0.125 }, { nan, 0.125 }, { inf, 0.125 },
    };

    StepSettingsPlaybackSnapshot snapshot;
    snapshot.trackLengthSync = 6;   // "1/16"
    snapshot.trackStartSync = 7;    // the length "1/16"

    for (const auto& row : rows)
    {
        const auto values = sampleStepValues (snapshot, 0, {}, row.bpm);
        EXPECT_DOUBLE_EQ (values.syncedLengthSeconds, row.expectedSeconds) << row.bpm;
        EXPECT_DOUBLE_EQ (values.syncedStartSeconds, row.expectedSeconds) << row.bpm;
    }
}
} // namespace quenova
