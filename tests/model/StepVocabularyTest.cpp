/*
 * Pins the numbers and texts that step settings are stored with, mostly as tables of input and
 * expected result run through a loop. The speed table is the base and runs from long to short; the
 * sync indexes run from short to long. Instrument lengths put finer lengths in front of it, sample
 * lengths continue with whole notes from 5/1, and sample starts shift the sample lengths up by
 * one. Each kind is checked as text, as text read back, and as quarter notes.
 */
#include "model/StepVocabulary.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>

namespace quenova
{
TEST (StepLength, ValidBasisPointsFollowTheSixHundredTwentyFiveGrid)
{
    // Values up to 10000 need not divide by 625, as 1 and 9999 show; above that 10625 passes as 17
    // * 625 and 10624 fails. Further up, dividing is not enough: 1280625 and 1285000 are multiples
    // too, yet are refused.
    const struct { int lengthBasisPoints; bool valid; } rows[] = {
        { 0, true },          { 1, true },           { 9999, true },         { 10000, true },
        { 10001, false },     { 10624, false },      { 10625, true },        { 11250, true },
        { 1280000, true },    { 1280625, false },    { 1285000, false },     { 1290000, true },
        { 1290625, false },   { -1, false },         { -625, false },        { 2147483647, false },
        { -2147483647 - 1, false },
    };

    for (const auto& row : rows)
        EXPECT_EQ (isValidLengthBasisPoints (row.lengthBasisPoints), row.valid) << row.lengthBasisPoints;
}

TEST (StepLength, ValidPairsKeepHundredthsWithinOneStep)
{
    // Hundredths refine only lengths below 10000: 9999 with 99 passes, 10000 with 1 does not. With
    // hundredths 0, the length alone decides.
    const struct { int lengthBasisPoints; int hundredths; bool valid; } rows[] = {
        { 10000, 0, true },     { 9999, 99, true },     { 0, 0, true },         { 0, 99, true },
        { 10000, 1, false },    { 10625, 1, false },    { 5000, 100, false },   { 5000, -1, false },
        { 10625, 0, true },     { 1290000, 0, true },   { 10001, 0, false },    { -1, 99, false },
    };

    for (const auto& row : rows)
        EXPECT_EQ (isValidLengthParts (row.lengthBasisPoints, row.hundredths), row.valid)
            << row.lengthBasisPoints << ", " << row.hundredths;
}

TEST (StepSpeedTable, RowsRunFromLongestToShortestWithTheirOwnIndex)
{
    // Stops the test on a wrong size, since the fixed rows below go up to index 24 and would read
    // past a shorter table.
    ASSERT_EQ (stepSpeedTable.size(), 25u);

    for (std::size_t row = 0; row < stepSpeedTable.size(); ++row)
    {
        SCOPED_TRACE (row);
        // A speed is its own row number, so moving a row would change what the stored speeds mean.
        EXPECT_EQ (stepSpeedTable[row].speed, row);
        if (row > 0)
        {
            EXPECT_LT (stepSpeedTable[row].quarterNotes, stepSpeedTable[row - 1].quarterNotes);
        }
    }

    EXPECT_EQ (stepSpeedTable[0].label, "4/1");
    EXPECT_EQ (stepSpeedTable[2].quarterNotes, 32.0 / 3.0);
    EXPECT_EQ (stepSpeedTable[2].kind, StepSpeedKind::triplet);
    EXPECT_EQ (stepSpeedTable[16].label, "1/16D");
    EXPECT_EQ (stepSpeedTable[16].kind, StepSpeedKind::dotted);
    EXPECT_EQ (stepSpeedTable[18].label, "1/16");
    EXPECT_EQ (stepSpeedTable[18].quarterNotes, 0.25);
    EXPECT_EQ (stepSpeedTable[23].quarterNotes, 1.0 / 12.0);
    EXPECT_EQ (stepSpeedTable[24].label, "1/64");
    EXPECT_EQ (stepSpeedTable[24].kind, StepSpeedKind::straight);
}

TEST (StepSpeedTable, FineLengthsAreShorterThanTheShortestSpeedAndIncrease)
{
    for (std::size_t i = 0; i < fineInstrumentLengthPpq.size(); ++i)
    {
        // These lengths rise while the speed table falls. Staying under its last row, 0.0625, lets
        // them sit in front of the reversed table as instrument indexes 0 to 5.
        EXPECT_LT (fineInstrumentLengthPpq[i], stepSpeedTable.back().quarterNotes) << i;
        if (i > 0)
        {
            EXPECT_GT (fineInstrumentLengthPpq[i], fineInstrumentLengthPpq[i - 1]) << i;
        }
    }

    EXPECT_EQ (fineInstrumentLengthPpq[1], 1.0 / 48.0);
    EXPECT_EQ (fineInstrumentLengthTokens[5], "1/128D");
}

TEST (StepSpeedTable, AStoredSpeedOutsideTheTableReadsAsOneSixteenth)
{
    // The table ends at 24, so 25 is the first number past it. Both readers must fall back to 18
    // alike, or the index and the definition of one stored value would disagree.
    const struct { int stored; int expected; } rows[] = {
        { 0, 0 }, { 18, 18 }, { 24, 24 }, { 25, 18 }, { 255, 18 }, { -1, 18 },
    };

    for (const auto& row : rows)
    {
        EXPECT_EQ (readStepSpeed (row.stored), row.expected) << row.stored;
        EXPECT_EQ (getStepSpeedDefinition (row.stored).speed, row.expected) << row.stored;
    }

    EXPECT_EQ (defaultStepSpeed, 18);
    EXPECT_EQ (getStepSpeedDefinition (25).label, "1/16");
}

TEST (SyncText, SampleLengthTokens)
{
    // Up to 24 the index mirrors the speed table as row 24 - index, so 6 is row 18, 1/16. From 25
    // on the whole-note count is index - 20, so 100 gives 80/1. Of the negatives only -1 is free;
    // the others here read as index 0.
    const struct { int index; const char* text; } rows[] = {
        { -1, "free" },     { 0, "1/64" },      { 6, "1/16" },      { 18, "1/1" },
        { 24, "4/1" },      { 25, "5/1" },      { 100, "80/1" },    { -5, "1/64" },
        { -2147483647 - 1, "1/64" },            { 2147483645, "2147483625/1" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (sampleLengthSyncToken (row.index), row.text) << row.index;
}

TEST (SyncText, InstrumentLengthTokens)
{
    // After six fine lengths comes the speed table reversed, as row 30 - index: 12 is row 18,
    // 1/16. No whole notes follow 4/1, so the range ends at 30, and -2 is not treated as 0.
    const struct { int index; const char* text; } rows[] = {
        { -1, "free" },   { 0, "1/256" },   { 3, "1/128" },   { 5, "1/128D" },
        { 6, "1/64" },    { 12, "1/16" },   { 30, "4/1" },    { 31, "" },
        { -2, "" },       { 2147483647, "" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (instrumentLengthSyncToken (row.index), row.text) << row.index;
}

TEST (SyncText, SampleStartTokens)
{
    // Index 0 is the start of the sample, which pushes the lengths up by one: the whole-note count
    // becomes index - 21, so 26 gives 5/1.
    const struct { int index; const char* text; } rows[] = {
        { -1, "free" },   { 0, "0" },   { 1, "1/64" },   { 25, "4/1" },   { 26, "5/1" },
        { 2147483646, "2147483625/1" }, { -2, "1/64" },  { -2147483647 - 1, "1/64" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (sampleStartSyncToken (row.index), row.text) << row.index;
}

TEST (SyncText, EveryWrittenTextReadsBackAsItsIndex)
{
    const auto checkRange = [] (const char* kind, int first, int last, auto write, auto read)
    {
        // A refused text reads back as an empty optional, which equals no index and so fails the
        // check without being dereferenced. The last index must stay below 2147483647, or ++index
        // would overflow; the top start range ends one short of it.
        for (int index = first; index <= last; ++index)
            EXPECT_EQ (read (write (index)), index) << kind << " " << index;
    };

    const auto writeSampleLength = [] (int i) { return sampleLengthSyncToken (i); };
    const auto readSampleLength = [] (const std::string& t) { return parseSampleLengthSync (t); };
    const auto writeInstrument = [] (int i) { return instrumentLengthSyncToken (i); };
    const auto readInstrument = [] (const std::string& t) { return parseInstrumentLengthSync (t); };
    const auto writeStart = [] (int i) { return sampleStartSyncToken (i); };
    const auto readStart = [] (const std::string& t) { return parseSampleStartSync (t); };

    checkRange ("sample length", -1, 300, writeSampleLength, readSampleLength);
    checkRange ("sample length top", maxLengthSyncIndex - 3, maxLengthSyncIndex, writeSampleLength, readSampleLength);
    checkRange ("instrument length", -1, maxInstrumentLengthSyncIndex, writeInstrument, readInstrument);
    checkRange ("sample start", -1, 300, writeStart, readStart);
    checkRange ("sample start top", maxStartSyncIndex - 3, maxStartSyncIndex, writeStart, readStart);
}

TEST (SyncText, TextsOutsideTheWrittenSetAreRefused)
{
    // 3/1 is refused because whole notes are counted only from 5 on. Leading zeros, signs and
    // spaces would give one index several texts. 2147483626 still fits an int, so it needs a limit
    // of its own, whereas 99999999999 does not fit at all.
    const struct { const char* why; const char* text; bool sampleLength; bool instrument; bool start; } rows[] = {
        { "empty", "", false, false, false },
        { "case matters", "Free", false, false, false },
        { "whole notes below five are not written", "3/1", false, false, false },
        { "leading zero", "05/1", false, false, false },
        { "sign", "+5/1", false, false, false },
        { "minus", "-5/1", false, false, false },
        { "trailing space", "5/1 ", false, false, false },
        { "no count", "/1", false, false, false },
        { "one above the largest count", "2147483626/1", false, false, false },
        { "overflowing count", "99999999999/1", false, false, false },
        { "other denominator", "5/2", false, false, false },
        { "five whole notes", "5/1", true, false, true },
        { "fine lengths are instrument texts", "1/256", false, true, false },
        { "start of the sample", "0", false, false, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (parseSampleLengthSync (row.text).has_value(), row.sampleLength);
        EXPECT_EQ (parseInstrumentLengthSync (row.text).has_value(), row.instrument);
        EXPECT_EQ (parseSampleStartSync (row.text).has_value(), row.start);
    }
}

TEST (SyncDuration, IndexesConvertToQuarterNotes)
{
    // Function pointers let one loop drive all three conversions. A whole note is 4 quarter notes,
    // so sample index 25, 5/1, gives 20.0. The largest product, 8589934500, exceeds a 32-bit int
    // and is formed in double. For negatives other than -1, sample length acts as index 0, while
    // the other two give 0.0.
    const struct { const char* why; double (*convert) (int) noexcept; int index; double quarterNotes; } rows[] = {
        { "instrument free", instrumentLengthSyncQuarterNotes, -1, 0.0 },
        { "instrument other negative", instrumentLengthSyncQuarterNotes, -2, 0.0 },
        { "instrument 1/256", instrumentLengthSyncQuarterNotes, 0, 0.015625 },
        { "instrument 1/128T", instrumentLengthSyncQuarterNotes, 1, 1.0 / 48.0 },
        { "instrument 1/128D", instrumentLengthSyncQuarterNotes, 5, 0.046875 },
        { "instrument 1/64", instrumentLengthSyncQuarterNotes, 6, 0.0625 },
        { "instrument 1/16", instrumentLengthSyncQuarterNotes, 12, 0.25 },
        { "instrument 4/1T", instrumentLengthSyncQuarterNotes, 28, 32.0 / 3.0 },
        { "instrument 4/1", instrumentLengthSyncQuarterNotes, 30, 16.0 },
        { "instrument above the table", instrumentLengthSyncQuarterNotes, 31, 0.0 },
        { "sample free", sampleLengthSyncQuarterNotes, -1, 0.0 },
        { "sample other negative counts as 0", sampleLengthSyncQuarterNotes, -5, 0.0625 },
        { "sample 1/64", sampleLengthSyncQuarterNotes, 0, 0.0625 },
        { "sample 1/16T", sampleLengthSyncQuarterNotes, 4, 1.0 / 6.0 },
        { "sample 4/1", sampleLengthSyncQuarterNotes, 24, 16.0 },
        { "sample 5/1", sampleLengthSyncQuarterNotes, 25, 20.0 },
        { "sample largest", sampleLengthSyncQuarterNotes, maxLengthSyncIndex, 2147483625.0 * 4.0 },
        { "start free", sampleStartSyncQuarterNotes, -1, 0.0 },
        { "start of the sample", sampleStartSyncQuarterNotes, 0, 0.0 },
        { "start other negative", sampleStartSyncQuarterNotes, -7, 0.0 },
        { "start 1/64", sampleStartSyncQuarterNotes, 1, 0.0625 },
        { "start 5/1", sampleStartSyncQuarterNotes, 26, 20.0 },
        { "start largest", sampleStartSyncQuarterNotes, maxStartSyncIndex, 2147483625.0 * 4.0 },
    };

    for (const auto& row : rows)
        EXPECT_EQ (row.convert (row.index), row.quarterNotes) << row.why;
}

TEST (SyncDuration, EverySyncKindGrowsWithItsIndex)
{
    for (int i = 1; i <= maxInstrumentLengthSyncIndex; ++i)
        EXPECT_GT (instrumentLengthSyncQuarterNotes (i), instrumentLengthSyncQuarterNotes (i - 1)) << i;

    // Going to 100 crosses the seam between table and whole notes, 16.0 to 20.0: at index 25 for
    // lengths and 26 for starts.
    for (int i = 1; i <= 100; ++i)
    {
        EXPECT_GT (sampleLengthSyncQuarterNotes (i), sampleLengthSyncQuarterNotes (i - 1)) << i;
        EXPECT_GT (sampleStartSyncQuarterNotes (i), sampleStartSyncQuarterNotes (i - 1)) << i;
    }
}

TEST (StepEnums, StoredValuesReadAndWriteTheirSavedTexts)
{
    EXPECT_EQ (readPlaybackMode (4), PlaybackMode::forward);
    EXPECT_EQ (readPlaybackMode (255), PlaybackMode::forward);
    EXPECT_EQ (readPlaybackMode (3), PlaybackMode::randomFixed);

    // The casts carry numbers without an enumerator into the function, as a stored byte could;
    // those must give the text of value 0.
    const struct { int stored; const char* text; } playbackRows[] = {
        { 0, "forward" }, { 1, "reverse" }, { 2, "random" }, { 3, "randomFixed" }, { 4, "forward" }, { 200, "forward" },
    };
    for (const auto& row : playbackRows)
        EXPECT_EQ (playbackModeToken (static_cast<PlaybackMode> (row.stored)), row.text) << row.stored;

    // Slide holds on instrument tracks only: 2 becomes retrig on a sample track, while tie holds
    // on both.
    const struct { int stored; bool instrumentTrack; const char* text; } noteRows[] = {
        { 0, true, "retrig" }, { 1, true, "tie" },    { 2, true, "slide" },   { 3, true, "retrig" },
        { 1, false, "tie" },   { 2, false, "retrig" }, { 3, false, "retrig" }, { 9, true, "retrig" },
    };
    for (const auto& row : noteRows)
        EXPECT_EQ (notePlaybackModeToken (static_cast<NotePlaybackMode> (row.stored), row.instrumentTrack), row.text)
            << row.stored << (row.instrumentTrack ? " instrument" : " sample");

    const struct { int stored; const char* text; } sampleRows[] = {
        { 0, "oneShot" }, { 1, "gate" }, { 2, "loopForward" }, { 3, "loopPingPong" }, { 4, "oneShot" }, { 255, "oneShot" },
    };
    for (const auto& row : sampleRows)
        EXPECT_EQ (samplePlaybackModeToken (static_cast<SamplePlaybackMode> (row.stored)), row.text) << row.stored;
}

TEST (StepEnums, KindsAndDirectionsOutsideTheirRangeAreInvalid)
{
    EXPECT_TRUE (isValidStepParameterKind (StepParameterKind::probability));
    EXPECT_FALSE (isValidStepParameterKind (static_cast<StepParameterKind> (7)));
    // Both sides of the range are tried: with a signed enum, a check of the upper end alone would
    // accept -1.
    EXPECT_FALSE (isValidStepParameterKind (static_cast<StepParameterKind> (-1)));
    EXPECT_TRUE (isFadeKind (StepParameterKind::fadeIn));
    EXPECT_TRUE (isFadeKind (StepParameterKind::fadeOut));
    EXPECT_FALSE (isFadeKind (StepParameterKind::start));
    EXPECT_FALSE (isValidStepToneKind (static_cast<StepToneKind> (2)));
    EXPECT_FALSE (isValidStepToneKind (static_cast<StepToneKind> (-1)));
    EXPECT_FALSE (isValidPatternShiftDirection (static_cast<PatternShiftDirection> (2)));
    EXPECT_FALSE (isValidPatternShiftDirection (static_cast<PatternShiftDirection> (-1)));
}

static_assert (sizeof (PlaybackMode) == 1 && sizeof (NotePlaybackMode) == 1 && sizeof (SamplePlaybackMode) == 1);
static_assert (sizeof (StepSpeed) == 1);
static_assert (std::is_same_v<decltype (TransportBlock::transportGeneration), std::uint32_t>);
// Trivially copyable means the block can be copied as raw bytes; a member such as std::string
// would break that and stop the build.
static_assert (std::is_trivially_copyable_v<TransportBlock>);
} // namespace quenova
