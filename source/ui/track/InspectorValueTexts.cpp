/*
 * Converts control travel, stored values and text into one another for a step's length, filter
 * cutoff, notes, sync choices and a sample window. A length travels through one ascending table
 * built at compile time: the proportion functions, the arrow-key nudge and the range object read
 * it, while snapping works on a finer grid of its own. Parsers return an empty optional for text
 * they can't read and leave limits to the caller. Apart from SampleWindow, which keeps its last
 * start and end, nothing here holds mutable state, so calls need no order.
 */
#include "ui/track/InspectorValueTexts.h"

#include "ui/kit/UiHelpers.h"

#include <algorithm>
#include <cmath>

namespace quenova
{
namespace
{
constexpr std::array<int, instrumentLengthRungCount> buildInstrumentLengthRungs() noexcept
{
    std::array<int, instrumentLengthRungCount> rungs {};
    std::size_t next = 0;

    // Seventeen rungs including both ends, 10000 to 20000 in strides of 625. The loops below start
    // at i = 1 because the previous stretch already wrote their lower end; a repeated rung would
    // break the strict ascent the binary searches and the interpolation divide by.
    for (int i = 0; i <= 16; ++i)
        rungs[next++] = oneStepBasisPoints + i * longLengthGranularityBasisPoints;

    // Strides double with the length: 1250 between 20000 and 40000, 2500 up to 80000. Six
    // doublings of 16 rungs bring the count to 113, leaving index 113 for the infinite value.
    for (int lower = 2 * oneStepBasisPoints; lower < maxFiniteLengthBasisPoints; lower *= 2)
        for (int i = 1; i <= 16; ++i)
            rungs[next++] = lower + i * (lower / 16);

    rungs[next] = infiniteLengthBasisPoints;
    return rungs;
}

constexpr auto rungTable = buildInstrumentLengthRungs();
// These pin the seams of the table: index 16 closes the first stretch, and index 112 is the
// longest finite length, directly before the infinite rung.
static_assert (rungTable[16] == 2 * oneStepBasisPoints);
static_assert (rungTable[112] == maxFiniteLengthBasisPoints);

constexpr int lastRungIndex = instrumentLengthRungCount - 1;

// Only these four characters count as blanks; a non-breaking space stays in the text and makes the
// parsers refuse it.
bool isTypedBlank (juce::juce_wchar c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

juce::String withoutTypedBlanks (const juce::String& text)
{
    juce::String result;
    result.preallocateBytes (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isTypedBlank (*p))
            result += *p;
    return result;
}

// The dotted whole-bar values read as bars: "3/1" says more than "2/1D".
juce::String stepSpeedRowLabel (int row)
{
    // A row outside the table shows the nearest end row instead of reading past the array.
    const auto label = stepSpeedTable[static_cast<std::size_t> (std::clamp (row, 0, stepSpeedCount - 1))].label;
    if (label == "2/1D") return "3/1";
    if (label == "1/1D") return "3/2";
    if (label == "1/2D") return "3/4";
    return juce::String (label.data(), label.size());
}

// Knows capitals only, so callers upper-case first. The -1 must be tested before an accidental is
// applied, because a flat C legitimately yields -1 as well.
int semitoneForLetter (juce::juce_wchar letter) noexcept
{
    switch (letter)
    {
        case 'C': return 0;
        case 'D': return 2;
        case 'E': return 4;
        case 'F': return 5;
        case 'G': return 7;
        case 'A': return 9;
        case 'B': return 11;
        default:  return -1;
    }
}

// Accepts one optional minus followed by digits, so "-1" passes while "+4", "4.5" and "--1" are
// refused. The value stays a double, which lets a very long run of digits through without integer
// overflow.
std::optional<double> parseOctave (const juce::String& text)
{
    auto digits = text.startsWithChar ('-') ? text.substring (1) : text;
    if (digits.isEmpty() || ! digits.containsOnly ("0123456789"))
        return std::nullopt;

    const auto magnitude = digits.getDoubleValue();
    return text.startsWithChar ('-') ? -magnitude : magnitude;
}
} // namespace

double roundHalfEven (double value) noexcept
{
    // Follows the current floating-point rounding mode; in the default mode 60.5 gives 60 and 61.5
    // gives 62.
    return std::nearbyint (value);
}

const std::array<int, instrumentLengthRungCount>& instrumentLengthRungs() noexcept
{
    return rungTable;
}

double instrumentLengthFromProportion (double proportion) noexcept
{
    const auto p = std::isfinite (proportion) ? std::clamp (proportion, 0.0, 1.0) : 0.0;
    if (p <= instrumentLengthLinearTravel)
        return p / instrumentLengthLinearTravel * oneStepBasisPoints;

    // The remaining travel is spread evenly over rung indices, not over lengths, so each rung gets
    // a similar share of the knob. Just above 0.4 the index is 0, which is again 10000, so the two
    // parts join without a jump; 1.0 gives index 113, infinite.
    const auto t = std::min ((p - instrumentLengthLinearTravel) / (1.0 - instrumentLengthLinearTravel), 1.0);
    const auto index = static_cast<std::size_t> (std::round (t * lastRungIndex));
    return rungTable[index];
}

double instrumentLengthToProportion (double lengthBasisPoints) noexcept
{
    const auto v = std::isfinite (lengthBasisPoints)
                       ? std::clamp (lengthBasisPoints, 0.0, static_cast<double> (infiniteLengthBasisPoints))
                       : 0.0;
    if (v <= oneStepBasisPoints)
        return v / oneStepBasisPoints * instrumentLengthLinearTravel;

    // Finds the first rung not below v. The clamp above keeps v within the last rung, so the
    // search can't end past the table.
    const auto above = std::lower_bound (rungTable.begin(), rungTable.end(), v,
                                         [] (int rung, double value) { return rung < value; });
    const auto i = static_cast<int> (above - rungTable.begin());
    if (i == 0)
        return instrumentLengthLinearTravel;

    const auto low = static_cast<double> (rungTable[static_cast<std::size_t> (i - 1)]);
    const auto high = static_cast<double> (rungTable[static_cast<std::size_t> (i)]);
    // Interpolates between neighbouring rungs so that a length off the table still has its own
    // position: 10300 lies 300/625 = 0.48 of the way from rung 0 to rung 1, giving about 0.4025.
    // The inverse mapping returns rungs only, so such a value doesn't survive a round trip.
    const auto position = (i - 1) + (v - low) / (high - low);
    return instrumentLengthLinearTravel + (1.0 - instrumentLengthLinearTravel) * position / lastRungIndex;
}

double snapInstrumentLength (double lengthBasisPoints) noexcept
{
    if (! std::isfinite (lengthBasisPoints))
        return 0.0;

    if (lengthBasisPoints <= oneStepBasisPoints)
        return std::round (std::max (lengthBasisPoints, 0.0));

    // Above one step the grid is 625 throughout, finer than the rungs of long lengths: 41000
    // becomes 41250, although the neighbouring rungs are 40000 and 42500.
    if (lengthBasisPoints <= maxFiniteLengthBasisPoints)
        return std::round (lengthBasisPoints / longLengthGranularityBasisPoints) * longLengthGranularityBasisPoints;

    // Nothing is legal between the longest finite length and infinite, so the nearer one wins:
    // 1284000 falls back to 1280000, while the midpoint 1285000 already goes to infinite.
    const auto toFinite = lengthBasisPoints - maxFiniteLengthBasisPoints;
    const auto toInfinite = std::abs (infiniteLengthBasisPoints - lengthBasisPoints);
    return toFinite < toInfinite ? maxFiniteLengthBasisPoints : infiniteLengthBasisPoints;
}

juce::NormalisableRange<double> instrumentLengthRange()
{
    juce::NormalisableRange<double> range (
        0.0, infiniteLengthBasisPoints,
        [] (double, double, double p) { return instrumentLengthFromProportion (p); },
        [] (double, double, double v) { return instrumentLengthToProportion (v); },
        [] (double, double, double v) { return snapInstrumentLength (v); });
    // The constructor taking mapping functions has no interval argument, so it is set afterwards.
    // Snapping still goes through the snap function.
    range.interval = 1.0;
    return range;
}

double nudgeInstrumentLength (double lengthBasisPoints, int direction) noexcept
{
    const auto value = lengthBasisPoints;
    // Exactly one step belongs to both regions: downwards it moves by one basis point to 9999,
    // upwards it goes on to the rung 10625. The result isn't limited here, so 0 nudged down gives
    // -1.
    if (value < oneStepBasisPoints || (value <= oneStepBasisPoints && direction < 0))
        return value + direction;

    if (direction > 0)
    {
        // Strictly above the value, so a value on a rung moves on and one between rungs goes to
        // the next: 41250 rises to 42500. Infinite stays where it is.
        const auto above = std::upper_bound (rungTable.begin(), rungTable.end(), value,
                                             [] (double v, int rung) { return v < rung; });
        return above == rungTable.end() ? rungTable.back() : *above;
    }

    // The rung before the first one not below the value is strictly lower: 42500 and 41250 both
    // drop to 40000.
    const auto notBelow = std::lower_bound (rungTable.begin(), rungTable.end(), value,
                                            [] (int rung, double v) { return rung < v; });
    return notBelow == rungTable.begin() ? rungTable.front() : *(notBelow - 1);
}

double cutoffHzFromProportion (double proportion) noexcept
{
    const auto p = std::isfinite (proportion) ? std::clamp (proportion, 0.0, 1.0) : 0.0;
    // The factor 1000 is the ratio of the highest to the lowest cutoff and must match those
    // constants, here and in the inverse. Half travel gives about 632 Hz.
    return minCutoffHz * std::pow (1000.0, p);
}

double cutoffHzToProportion (double hz) noexcept
{
    const auto clamped = std::isfinite (hz) ? std::clamp (hz, double (minCutoffHz), double (maxCutoffHz)) : double (minCutoffHz);
    return std::log (clamped / minCutoffHz) / std::log (1000.0);
}

double snapCutoffHz (double hz) noexcept
{
    // Positive infinity goes to the top; NaN fails the comparison and goes to the bottom with
    // negative infinity.
    if (! std::isfinite (hz))
        return hz > 0.0 ? maxCutoffHz : minCutoffHz;
    return std::clamp (std::round (hz), double (minCutoffHz), double (maxCutoffHz));
}

juce::NormalisableRange<double> makeCutoffRange()
{
    juce::NormalisableRange<double> range (
        minCutoffHz, maxCutoffHz,
        [] (double, double, double p) { return cutoffHzFromProportion (p); },
        [] (double, double, double v) { return cutoffHzToProportion (v); },
        [] (double, double, double v) { return snapCutoffHz (v); });
    range.interval = 1.0;
    return range;
}

juce::String midiNoteName (int note)
{
    static constexpr const char* names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    // Clamping first keeps the remainder non-negative for the name lookup. Note 0 reads "C-1" and
    // 127 reads "G9".
    const auto clamped = std::clamp (note, minNote, maxNote);
    return juce::String (names[clamped % 12]) + juce::String (clamped / 12 - 1);
}

std::optional<double> parseMidiNoteText (const juce::String& text)
{
    const auto trimmed = text.trim();
    // Plain numbers are tried first; what isn't one is read as a note name.
    if (const auto number = parseDecimalText (trimmed))
        return roundHalfEven (*number);

    // Text after the first space is dropped, so "C4 x" reads as C4, but "C 4" loses its octave and
    // is refused.
    const auto name = withoutTypedBlanks (trimmed.upToFirstOccurrenceOf (" ", false, false)).toUpperCase();
    if (name.isEmpty())
        return std::nullopt;

    auto semitone = semitoneForLetter (name[0]);
    if (semitone < 0)
        return std::nullopt;

    auto octaveStart = 1;
    if (name.length() >= 2 && name[1] == '#')
    {
        ++semitone;
        octaveStart = 2;
    }
    else if (name.length() > 2 && name[1] == 'B')
    {
        --semitone;
        octaveStart = 2;
    }

    const auto octave = parseOctave (name.substring (octaveStart));
    if (! octave)
        return std::nullopt;
    // Octave -1 starts at note 0, hence the extra 12: "Eb4" is 3 + 48 + 12 = 63. "Cb4" gives 59,
    // crossing into the octave below.
    return semitone + 12.0 * *octave + 12.0;
}

std::optional<double> parseSemitoneNoteText (const juce::String& text)
{
    const auto trimmed = text.trim();
    const auto cut = trimmed.upToFirstOccurrenceOf ("ST", false, true).trim();
    if (const auto offset = parseDecimalText (cut))
        return *offset + defaultNote;
    return std::nullopt;
}

std::optional<double> parseCutoffText (const juce::String& text, StepToneKind kind)
{
    auto cleaned = withoutTypedBlanks (text).toUpperCase();
    // The open end is where the filter removes least: the bottom for a low cut, the top for the
    // other kinds.
    if (cleaned == "OFF")
        return kind == StepToneKind::lowCut ? minCutoffHz : maxCutoffHz;

    // The unit has to go before the K test: "2kHz" becomes "2KHZ", then "2K", then 2 times 1000.
    if (cleaned.endsWith ("HZ"))
        cleaned = cleaned.dropLastCharacters (2);

    auto scale = 1.0;
    if (cleaned.endsWith ("K"))
    {
        cleaned = cleaned.dropLastCharacters (1);
        scale = 1000.0;
    }

    if (const auto number = parseDecimalText (cleaned))
        return *number * scale;
    return std::nullopt;
}

juce::String instrumentLengthSyncLabel (int syncIndex)
{
    if (syncIndex == freeSync)
        return "FREE";
    if (syncIndex >= 0 && syncIndex < fineInstrumentLengthCount)
    {
        const auto token = fineInstrumentLengthTokens[static_cast<std::size_t> (syncIndex)];
        return juce::String (token.data(), token.size());
    }
    // Table rows run against the sync indices: the highest index takes row 0 and each lower index
    // one row further.
    if (syncIndex >= fineInstrumentLengthCount && syncIndex <= maxInstrumentLengthSyncIndex)
        return stepSpeedRowLabel (maxInstrumentLengthSyncIndex - syncIndex);
    // Past the engine's range the label goes on in whole notes; only the saved text of such an
    // index is empty.
    if (syncIndex > maxInstrumentLengthSyncIndex)
        return juce::String (sampleLengthSyncToken (syncIndex - fineInstrumentLengthCount));
    return {};
}

juce::String sampleLengthSyncLabel (int syncIndex)
{
    // A negative index reads like index 0, the last row of the table.
    if (syncIndex < stepSpeedCount)
        return stepSpeedRowLabel (stepSpeedCount - 1 - std::max (syncIndex, 0));
    return juce::String (sampleLengthSyncToken (syncIndex));
}

juce::String sampleStartSyncLabel (int syncIndex)
{
    if (syncIndex == 0)
        return "0";
    if (syncIndex == freeSync)
        return "FREE";
    // Index 0 is taken by the sample's beginning, so start index n carries the label of length
    // index n - 1, here and past the table.
    if (syncIndex > 0 && syncIndex <= stepSpeedCount)
        return stepSpeedRowLabel (stepSpeedCount - syncIndex);
    if (syncIndex > stepSpeedCount)
        return juce::String (sampleLengthSyncToken (syncIndex - 1));
    return {};
}

int instrumentSyncLengthBasisPoints (int syncIndex, StepSpeed trackSpeed) noexcept
{
    const auto syncQuarterNotes = instrumentLengthSyncQuarterNotes (syncIndex);
    const auto stepQuarterNotes = getStepSpeedDefinition (trackSpeed).quarterNotes;
    if (stepQuarterNotes <= 0.0)
        return oneStepBasisPoints;

    const auto steps = syncQuarterNotes / stepQuarterNotes;
    // Written as a negation so that NaN is caught along with negative lengths.
    if (! (steps >= 0.0))
        return 0;
    // The cap comes before the multiplication and the cast, keeping the result at 1280000 or less
    // and within an int. A quarter note over sixteenth steps is 1 / 0.25 = 4 steps, or 40000.
    return static_cast<int> (roundHalfEven (std::min (steps, 128.0) * oneStepBasisPoints));
}

double usableBpm (double bpm) noexcept
{
    return std::isfinite (bpm) && bpm > 0.0 ? bpm : 120.0;
}

double quarterNotesToSeconds (double quarterNotes, double bpm) noexcept
{
    return quarterNotes * 60.0 / usableBpm (bpm);
}

void SampleWindow::setStart (int frames, double sampleRate, double seconds, double lengthPercent) noexcept
{
    if (seconds < 0.0 || ! std::isfinite (seconds) || ! std::isfinite (sampleRate) || sampleRate <= 0.0)
        return;

    const auto total = static_cast<double> (frames);
    startFrame = std::min (sampleRate * seconds, total);
    const auto percent = std::isfinite (lengthPercent) ? std::clamp (lengthPercent, 0.0, 100.0) : 0.0;
    // The percentage is of the whole sample, not of what follows the start. With 48000 frames at
    // 48 kHz, a start of 0.25 s and 50 % select 12000 to 36000; 80 % would reach 50400 and stops
    // at 48000. A start past the end leaves an empty window.
    endFrame = std::min (percent / 100.0 * total + startFrame, total);
}
} // namespace quenova
