/*
 * Converts sync indexes to quarter notes and to saved text, and parses that text back, for sample
 * lengths, instrument lengths and sample starts. The sample length scheme is the base: sample
 * starts shift it up by one to make room for 0, and instrument lengths put the fine lengths before
 * its step speeds. The text functions of the other two schemes adjust the index and delegate to
 * the sample length ones, so a change there reaches all three. Nothing here keeps state; the
 * results come from constant tables and arithmetic.
 */
#include "model/StepVocabulary.h"

#include <cstddef>
#include <cstdint>

namespace quenova
{
namespace
{
// The table runs from longest to shortest while sync indexes grow with duration, so rows are read
// backwards: index 0 is row 24, "1/64", and index 24 is row 0, "4/1".
constexpr int lastStepSpeedRow = stepSpeedCount - 1;
constexpr int firstWholeNoteSyncIndex = stepSpeedCount;   // 25 = "5/1"
constexpr int wholeNoteSyncOffset = 20;                   // index i >= 25 stands for i - 20 whole notes
constexpr double quarterNotesPerWholeNote = 4.0;
// 25 - 20 = 5, so "4/1" and "2/1" are known only as table labels and "5/1" is the first computed
// text.
constexpr int minWholeNotesCount = firstWholeNoteSyncIndex - wholeNoteSyncOffset;
constexpr std::int64_t maxWholeNotesCount = std::int64_t { maxLengthSyncIndex } - wholeNoteSyncOffset;

constexpr std::string_view freeToken = "free";
constexpr std::string_view sampleStartToken = "0";
constexpr std::string_view wholeNotesSuffix = "/1";

/** The step-speed row a sample length sync index 0..24 stands for: shortest first. */
const StepSpeedDefinition& rowOfSampleLengthSync (int syncIndex) noexcept
{
    // Needs an index in 0..24; the callers deal with free, other negatives and whole notes first.
    return stepSpeedTable[static_cast<std::size_t> (lastStepSpeedRow - syncIndex)];
}

/** "N/1" with N a decimal number without sign or leading zero, minWholeNotesCount..maxWholeNotesCount. */
std::optional<int> parseWholeNotesCount (std::string_view text) noexcept
{
    if (! text.ends_with (wholeNotesSuffix))
        return std::nullopt;

    const auto digits = text.substr (0, text.size() - wholeNotesSuffix.size());

    // More than ten digits cannot be in range; the check also keeps the sum below from overflowing.
    if (digits.empty() || digits.size() > 10 || digits.front() == '0')
        return std::nullopt;

    // Ten digits can reach 9,999,999,999, which a 32-bit int cannot hold, so the sum and the range
    // check use 64 bits.
    std::int64_t count = 0;

    for (const auto c : digits)
    {
        if (c < '0' || c > '9')
            return std::nullopt;

        count = count * 10 + (c - '0');
    }

    if (count < minWholeNotesCount || count > maxWholeNotesCount)
        return std::nullopt;

    return static_cast<int> (count);
}
} // namespace

//==============================================================================
double instrumentLengthSyncQuarterNotes (int syncIndex) noexcept
{
    if (syncIndex >= 0 && syncIndex < fineInstrumentLengthCount)
        return fineInstrumentLengthPpq[static_cast<std::size_t> (syncIndex)];

    // Index 6 reads row 24 (0.0625 quarter notes) and index 30 reads row 0 (16).
    if (syncIndex >= fineInstrumentLengthCount && syncIndex <= maxInstrumentLengthSyncIndex)
        return stepSpeedTable[static_cast<std::size_t> (maxInstrumentLengthSyncIndex - syncIndex)].quarterNotes;

    return 0.0;
}

double sampleLengthSyncQuarterNotes (int syncIndex) noexcept
{
    if (syncIndex == freeSync)
        return 0.0;

    if (syncIndex < 0)
        syncIndex = 0;

    if (syncIndex < firstWholeNoteSyncIndex)
        return rowOfSampleLengthSync (syncIndex).quarterNotes;

    // The product is taken in double because the highest indexes times four would overflow an int.
    // Index 25 gives 5 * 4 = 20 quarter notes.
    return static_cast<double> (syncIndex - wholeNoteSyncOffset) * quarterNotesPerWholeNote;
}

double sampleStartSyncQuarterNotes (int syncIndex) noexcept
{
    if (syncIndex >= 1)
        return sampleLengthSyncQuarterNotes (syncIndex - 1);

    return 0.0;
}

//==============================================================================
std::string sampleLengthSyncToken (int syncIndex)
{
    if (syncIndex == freeSync)
        return std::string (freeToken);

    if (syncIndex < 0)
        syncIndex = 0;

    if (syncIndex < firstWholeNoteSyncIndex)
        return std::string (rowOfSampleLengthSync (syncIndex).label);

    return std::to_string (syncIndex - wholeNoteSyncOffset) + std::string (wholeNotesSuffix);
}

std::string instrumentLengthSyncToken (int syncIndex)
{
    if (syncIndex == freeSync)
        return std::string (freeToken);

    if (syncIndex >= 0 && syncIndex < fineInstrumentLengthCount)
        return std::string (fineInstrumentLengthTokens[static_cast<std::size_t> (syncIndex)]);

    // The result of the subtraction stays in 0..24, so neither "free" nor a whole-note text can
    // come back from this call.
    if (syncIndex >= fineInstrumentLengthCount && syncIndex <= maxInstrumentLengthSyncIndex)
        return sampleLengthSyncToken (syncIndex - fineInstrumentLengthCount);

    return {};
}

std::string sampleStartSyncToken (int syncIndex)
{
    if (syncIndex == freeSync)
        return std::string (freeToken);

    if (syncIndex == 0)
        return std::string (sampleStartToken);

    // Other negative indexes are never stored. They write what s - 1 would under the sample
    // length rule ("1/64"), without computing s - 1, which could overflow.
    if (syncIndex < 0)
        return sampleLengthSyncToken (0);

    return sampleLengthSyncToken (syncIndex - 1);
}

//==============================================================================
std::optional<int> parseSampleLengthSync (std::string_view text) noexcept
{
    if (text == freeToken)
        return freeSync;

    // "1/16" is row 18 and gives 24 - 18 = 6, the reverse of rowOfSampleLengthSync.
    for (const auto& row : stepSpeedTable)
        if (row.label == text)
            return lastStepSpeedRow - static_cast<int> (row.speed);

    if (const auto wholeNotes = parseWholeNotesCount (text))
        return *wholeNotes + wholeNoteSyncOffset;

    return std::nullopt;
}

std::optional<int> parseInstrumentLengthSync (std::string_view text) noexcept
{
    for (std::size_t i = 0; i < fineInstrumentLengthTokens.size(); ++i)
        if (fineInstrumentLengthTokens[i] == text)
            return static_cast<int> (i);

    if (text == freeToken)
        return freeSync;

    // The upper bound refuses texts such as "5/1", sample index 25, for which instrument lengths
    // have no index. "1/64" has sample index 0 and becomes 6.
    if (const auto sampleIndex = parseSampleLengthSync (text))
        if (*sampleIndex >= 0 && *sampleIndex <= lastStepSpeedRow)
            return *sampleIndex + fineInstrumentLengthCount;

    return std::nullopt;
}

std::optional<int> parseSampleStartSync (std::string_view text) noexcept
{
    if (text == sampleStartToken)
        return 0;

    if (text == freeToken)
        return freeSync;

    // The highest sample length index, 2147483645, becomes 2147483646, which still fits an int.
    if (const auto sampleIndex = parseSampleLengthSync (text))
        if (*sampleIndex >= 0)
            return *sampleIndex + 1;

    return std::nullopt;
}
} // namespace quenova
