/*
 * Checks the free functions that turn inspector values into knob travel, snapped values and text,
 * and turn typed text back into values. Most tests are tables of input and expected result, with
 * rows placed on the limits, on rounding midpoints and far out of range. Lengths are in basis
 * points of a step, 10000 to a step, and travel runs from 0 to 1. The parsers leave large numbers
 * unclamped, while the snapping and travel functions hold them to the knob's range.
 */
#include "ui/kit/UiHelpers.h"
#include "ui/track/InspectorValueTexts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quenova
{
namespace
{
// Travel between two neighbouring rungs. The 113 gaps share the upper 60 % of the knob, and the
// first 40 % covers lengths below one step.
constexpr double inspectorRungTravel = 0.6 / 113.0;
} // namespace

// Each doubling of the length is split into 16 equal rungs: 625 apart from 10000, 1250 from 20000,
// 2500 from 40000. Seven doublings put 1280000 at index 112, and one last rung of 1290000 follows.
TEST (InspectorValueTexts, InstrumentLengthRungsClimbInSixteenthsOfTheLowerBound)
{
    const auto& rungs = instrumentLengthRungs();
    EXPECT_EQ (rungs.front(), 10000);
    EXPECT_EQ (rungs[1], 10625);
    EXPECT_EQ (rungs[16], 20000);
    EXPECT_EQ (rungs[17], 21250);
    EXPECT_EQ (rungs[33], 42500);   // 4..8 steps by 2,500
    EXPECT_EQ (rungs[112], 1280000);
    EXPECT_EQ (rungs[113], 1290000);

    // Strict growth keeps the mapping from travel to length reversible, and 625 is the smallest
    // gap, which divides all the larger ones.
    for (size_t i = 1; i < rungs.size(); ++i)
    {
        EXPECT_LT (rungs[i - 1], rungs[i]) << i;
        EXPECT_EQ (rungs[i] % 625, 0) << i;
    }
}

TEST (InspectorValueTexts, InstrumentLengthTravelRoundTripsOverEveryRung)
{
    const auto& rungs = instrumentLengthRungs();
    for (int i = 0; i < instrumentLengthRungCount; ++i)
    {
        const auto travel = 0.4 + i * inspectorRungTravel;
        EXPECT_NEAR (instrumentLengthToProportion (rungs[size_t (i)]), travel, 1e-12) << i;
        EXPECT_EQ (instrumentLengthFromProportion (travel), rungs[size_t (i)]) << i;
        EXPECT_EQ (snapInstrumentLength (rungs[size_t (i)]), rungs[size_t (i)]) << i;
    }

    // Below one step the travel is value / 25000, so 2500 sits at 0.1. This part has no rungs, so
    // the value comes back unsnapped.
    const struct { double value, travel; } linear[] = { { 0, 0.0 }, { 2500, 0.1 }, { 5000, 0.2 }, { 10000, 0.4 } };
    for (const auto& row : linear)
    {
        EXPECT_NEAR (instrumentLengthToProportion (row.value), row.travel, 1e-12);
        EXPECT_NEAR (instrumentLengthFromProportion (row.travel), row.value, 1e-9);
    }

    // Between rungs a value sits proportionally between its neighbours' travels.
    EXPECT_NEAR (instrumentLengthToProportion (10312.5), 0.4 + 0.5 * inspectorRungTravel, 1e-12);
    // Reading travel back picks the nearest rung, so 0.6 of a gap goes up and 0.4 goes down.
    EXPECT_EQ (instrumentLengthFromProportion (0.4 + 0.6 * inspectorRungTravel), 10625);
    EXPECT_EQ (instrumentLengthFromProportion (0.4 + 0.4 * inspectorRungTravel), 10000);
    EXPECT_EQ (instrumentLengthFromProportion (1.0), 1290000);
    EXPECT_EQ (instrumentLengthFromProportion (7.0), 1290000);
    EXPECT_EQ (instrumentLengthToProportion (5.0e9), 1.0);
    EXPECT_EQ (instrumentLengthToProportion (-3.0), 0.0);
}

// A midpoint goes up: 10312.5 lies halfway between 10000 and 10625 and gives 10625, and 1285000
// gives 1290000. Below one step, lengths round to whole basis points.
TEST (InspectorValueTexts, InstrumentLengthSnapsToLegalLengths)
{
    const struct { double in, out; } rows[] = {
        { -40.0, 0.0 },         { 4999.5, 5000.0 },     { 10000.0, 10000.0 },  { 10312.4, 10000.0 },
        { 10312.5, 10625.0 },   { 1284999.0, 1280000.0 }, { 1285000.0, 1290000.0 }, { 3.0e12, 1290000.0 },
    };
    for (const auto& row : rows)
        EXPECT_EQ (snapInstrumentLength (row.in), row.out) << row.in;
}

// A third of the travel multiplies the frequency by ten, so 1/3 gives 20 x 10 = 200 Hz. Snapping
// rounds to whole hertz, halves upwards, and holds the result between 20 and 20000.
TEST (InspectorValueTexts, CutoffTravelIsTwentyTimesAThousandToThePower)
{
    const struct { double travel, hz; } rows[] = { { 0.0, 20.0 }, { 1.0 / 3.0, 200.0 }, { 0.5, 20.0 * std::sqrt (1000.0) },
                                                   { 2.0 / 3.0, 2000.0 }, { 1.0, 20000.0 } };
    for (const auto& row : rows)
    {
        EXPECT_NEAR (cutoffHzFromProportion (row.travel), row.hz, 1e-9);
        EXPECT_NEAR (cutoffHzToProportion (row.hz), row.travel, 1e-12);
    }

    EXPECT_EQ (snapCutoffHz (632.4555), 632.0);
    EXPECT_EQ (snapCutoffHz (632.5), 633.0);
    EXPECT_EQ (snapCutoffHz (3.0e12), 20000.0);
    EXPECT_EQ (snapCutoffHz (-7.0), 20.0);
    EXPECT_EQ (cutoffHzToProportion (1.0e9), 1.0);
}

// The step size changes at 10000: up from there goes to the rung 10625, down goes a single basis
// point to 9999. A value between rungs moves to the neighbour on that side, so 10300 goes down to
// 10000 instead of being snapped first and then stepped to 9999. The top rung stays where it is.
TEST (InspectorValueTexts, LengthArrowsStepByBasisPointsThenByRungs)
{
    const struct { double value; int direction; double expected; } rows[] = {
        { 10000, 1, 10625 },   { 10625, -1, 10000 }, { 10000, -1, 9999 },      { 5000, 1, 5001 },
        { 10300, 1, 10625 },   { 10300, -1, 10000 }, { 1280000, 1, 1290000 }, { 1290000, 1, 1290000 },
        { 1290000, -1, 1280000 },
    };
    for (const auto& row : rows)
        EXPECT_EQ (nudgeInstrumentLength (row.value, row.direction), row.expected) << row.value << " " << row.direction;
}

// The three label tables share one index range but not its meaning: index 18 is a quarter note for
// instrument length, a whole bar for sample length and three quarters for sample start. An index
// must therefore be read with the table of its own parameter.
TEST (InspectorValueTexts, SyncLabelsNameTheEnginesIndices)
{
    const struct { int index; const char* instrument; const char* sampleLength; const char* sampleStart; } rows[] = {
        { -2, "", "1/64", "" },         { -1, "FREE", "1/64", "FREE" }, { 0, "1/256", "1/64", "0" },
        { 1, "1/128T", "1/32T", "1/64" }, { 5, "1/128D", "1/32D", "1/16T" }, { 6, "1/64", "1/16", "1/32D" },
        { 17, "1/8D", "3/4", "1/1T" },  { 18, "1/4", "1/1", "3/4" },    { 19, "1/2T", "2/1T", "1/1" },
        { 24, "1/1", "4/1", "3/1" },    { 25, "2/1T", "5/1", "4/1" },   { 26, "3/2", "6/1", "5/1" },
        { 29, "3/1", "9/1", "8/1" },    { 30, "4/1", "10/1", "9/1" },   { 31, "5/1", "11/1", "10/1" },
        { 36, "10/1", "16/1", "15/1" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.index);
        EXPECT_EQ (instrumentLengthSyncLabel (row.index), row.instrument);
        // The sample length table is not compared at the free index -1, so the text in that row's
        // column has no effect.
        if (row.index != -1)
        {
            EXPECT_EQ (sampleLengthSyncLabel (row.index), row.sampleLength);
        }
        EXPECT_EQ (sampleStartSyncLabel (row.index), row.sampleStart);
    }
}

// The result is the note length divided by the step length: 4/1 holds 64 sixteenths, hence 640000.
// Index 31 has a label in the table above but gives 0 here, as the free index does.
TEST (InspectorValueTexts, InstrumentSyncLengthsAreStepsOfTheTrackSpeed)
{
    const struct { int index; StepSpeed speed; int basisPoints; } rows[] = {
        { 30, 18, 640000 },   // 4/1 at 1/16: 64 steps
        { 30, 24, 1280000 },  // capped at 128 steps
        { 6, 18, 2500 },      // 1/64 at 1/16: a quarter step
        { 14, 18, 15000 },    // 1/16D: one and a half steps
        { 31, 18, 0 },
        { -1, 18, 0 },
        { 30, 99, 640000 },   // an unknown speed reads as 1/16
    };
    for (const auto& row : rows)
        EXPECT_EQ (instrumentSyncLengthBasisPoints (row.index, row.speed), row.basisPoints) << row.index;
}

// The octave is note / 12 - 1, so 49 is 4 octaves and 1 semitone, C#3. Notes outside 0..127 take
// the name of the nearest end.
TEST (InspectorValueTexts, MidiNoteNamesUseSharpsAndMiddleCFour)
{
    const struct { int note; const char* name; } rows[] = {
        { 60, "C4" }, { 49, "C#3" }, { 0, "C-1" }, { 127, "G9" }, { 70, "A#4" }, { -5, "C-1" }, { 300, "G9" },
    };
    for (const auto& row : rows)
        EXPECT_EQ (midiNoteName (row.note), row.name) << row.note;
}

// Case does not matter, and a B after the note letter is a flat: BB3 is 59 - 1 = 58. A name needs
// its octave directly behind it, so "G 9" fails, while words after a space are ignored, as in "C#4
// sharp". Plain numbers are rounded, 61.6 to 62, but not limited to 127.
TEST (InspectorValueTexts, TypedNotesParseNumbersAndNames)
{
    const struct { const char* text; std::optional<double> note; } rows[] = {
        { "C4", 60.0 },   { "c-1", 0.0 },   { "BB3", 58.0 },   { "F#2", 42.0 },  { "Eb4", 63.0 },
        { " 61.6 ", 62.0 }, { "130", 130.0 }, { "C#4 sharp", 61.0 }, { "G 9", std::nullopt },
        { "C", std::nullopt }, { "H4", std::nullopt }, { "C4x", std::nullopt }, { "", std::nullopt },
        { "B", std::nullopt }, { "C--1", std::nullopt },
        // Far outside any note: kept as a double, so the knob's range clamps it instead of an
        // int conversion overflowing.
        { "3000000000", 3.0e9 }, { "C99999999999", 12.0 * 99999999999.0 + 12.0 },
    };
    for (const auto& row : rows)
        EXPECT_EQ (parseMidiNoteText (row.text), row.note) << row.text;

    // Semitone text is an offset from note 60, so +7 gives 67.
    EXPECT_EQ (parseSemitoneNoteText ("+7 st"), 67.0);
    EXPECT_EQ (parseSemitoneNoteText ("-12ST"), 48.0);
    EXPECT_EQ (parseSemitoneNoteText ("0"), 60.0);
    EXPECT_EQ (parseSemitoneNoteText ("up"), std::nullopt);
}

// OFF depends on the kind of filter: it is the bottom of the range, 20, for a low cut and the top,
// 20000, for a high cut. Numbers above the range, such as 25000, come back unchanged.
TEST (InspectorValueTexts, TypedCutoffsReadOffHertzAndKilohertz)
{
    const struct { const char* text; StepToneKind kind; std::optional<double> hz; } rows[] = {
        { "OFF", StepToneKind::lowCut, 20.0 },   { "off", StepToneKind::highCut, 20000.0 },
        { "1.5KHZ", StepToneKind::lowCut, 1500.0 }, { "2k", StepToneKind::highCut, 2000.0 },
        { "440", StepToneKind::lowCut, 440.0 },  { " 440 Hz\t", StepToneKind::lowCut, 440.0 },
        { "25000", StepToneKind::highCut, 25000.0 }, { "fast", StepToneKind::lowCut, std::nullopt },
        { "99999999999999999999k", StepToneKind::lowCut, 99999999999999999999.0 * 1000.0 },
    };
    for (const auto& row : rows)
        EXPECT_EQ (parseCutoffText (row.text, row.kind), row.hz) << row.text;
}

// An offset of 0.25 starts at frame 12000 and 50 % of 48000 frames adds 24000. At 0.9 the end
// would be 43200 + 24000 = 67200, so it is cut at 48000 and the start stays put.
TEST (InspectorValueTexts, SampleWindowStartsAtTheOffsetAndKeepsItsLength)
{
    SampleWindow window { 5.0, 7.0 };
    window.setStart (48000, 48000.0, 0.25, 50.0);
    EXPECT_EQ (window.startFrame, 12000.0);
    EXPECT_EQ (window.endFrame, 36000.0);

    window.setStart (48000, 48000.0, 0.9, 50.0);
    EXPECT_EQ (window.startFrame, 43200.0);
    EXPECT_EQ (window.endFrame, 48000.0);

    // Each pair holds the offset first, although setStart takes it after the other value. An
    // unusable number in either place leaves both ends of the window as they were.
    for (const auto& bad : { std::pair { -1.0, 48000.0 }, std::pair { std::numeric_limits<double>::infinity(), 48000.0 },
                             std::pair { 0.1, 0.0 }, std::pair { 0.1, std::numeric_limits<double>::quiet_NaN() } })
    {
        SampleWindow unchanged { 1.0, 2.0 };
        unchanged.setStart (48000, bad.second, bad.first, 50.0);
        EXPECT_EQ (unchanged.startFrame, 1.0);
        EXPECT_EQ (unchanged.endFrame, 2.0);
    }
}
} // namespace quenova
