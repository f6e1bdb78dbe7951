/*
 * Moves a copy of the host's position forward by a number of samples, once, in the constructor;
 * getPosition then returns that stored copy. Time is moved first, then the quarter-note position,
 * then the bar fields worked out from it. A field the host left out stays out, and integer counts
 * stop at the end of their range instead of wrapping.
 */
#include "engine/SegmentPlayHead.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace quenova
{
namespace
{
// Slack, in bars, for rounding error: 0.99999999999 of a bar counts as 1 full bar, where a bare
// floor would give 0.
constexpr double barRoundingBars = 1e-10;

// 2^63 and 2^64 as doubles: the first values outside int64 and uint64.
constexpr double int64LimitAsDouble = 9223372036854775808.0;
constexpr double uint64LimitAsDouble = 18446744073709551616.0;

std::int64_t addSaturating (std::int64_t value, std::int64_t delta) noexcept
{
    std::int64_t sum = 0;

    if (! __builtin_add_overflow (value, delta, &sum))
        return sum;

    // A sum can only overflow when both values have the same sign, so the sign of delta tells
    // which end was passed.
    return delta > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

/** Host time moves forward only; a sum past the largest nanosecond count stays there. */
std::uint64_t addNanosecondsSaturating (std::uint64_t hostTimeNs, double seconds) noexcept
{
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    const auto deltaNs = std::round (seconds * 1e9);

    // The negated test also catches NaN, which a plain deltaNs <= 0.0 would let through.
    if (! (deltaNs > 0.0))
        return hostTimeNs;

    // Converting a double of 2^64 or more to uint64 is undefined, so this test comes before the
    // cast.
    if (deltaNs >= uint64LimitAsDouble)
        return largest;

    const auto delta = static_cast<std::uint64_t> (deltaNs);
    return hostTimeNs > largest - delta ? largest : hostTimeNs + delta;
}

void moveTime (juce::AudioPlayHead::PositionInfo& position, int sampleOffset, double seconds) noexcept
{
    if (const auto samples = position.getTimeInSamples())
        position.setTimeInSamples (addSaturating (*samples, sampleOffset));

    if (const auto timeSeconds = position.getTimeInSeconds())
        position.setTimeInSeconds (*timeSeconds + seconds);

    if (const auto hostTimeNs = position.getHostTimeNs())
        position.setHostTimeNs (addNanosecondsSaturating (*hostTimeNs, seconds));
}

void moveMusicalPosition (juce::AudioPlayHead::PositionInfo& position, double seconds) noexcept
{
    const auto ppq = position.getPpqPosition();
    const auto bpm = position.getBpm();

    // Half a second at 120 bpm adds 0.5 * 120 / 60 = 1 quarter note. Without a usable tempo the
    // position stays put.
    if (ppq && bpm && std::isfinite (*bpm) && *bpm > 0.0)
        position.setPpqPosition (*ppq + seconds * *bpm / 60.0);
}

/** Keeps the last bar start and the bar count in step with a musical position that may have
    crossed bar lines (in either direction).
*/
void moveBar (juce::AudioPlayHead::PositionInfo& position) noexcept
{
    const auto ppq = position.getPpqPosition();
    const auto signature = position.getTimeSignature();
    const auto lastBarStart = position.getPpqPositionOfLastBarStart();

    if (! ppq || ! signature || ! lastBarStart || signature->numerator <= 0 || signature->denominator <= 0)
        return;

    const auto barQuarterNotes = signature->numerator * 4.0 / signature->denominator;

    if (! std::isfinite (barQuarterNotes) || barQuarterNotes <= 0.0)
        return;

    // In 4/4 with the last bar start at 4, a position of 8.5 gives floor (1.125) = 1 bar, so the
    // start becomes 8. A position before the bar start gives a negative count.
    const auto bars = std::floor ((*ppq - *lastBarStart) / barQuarterNotes + barRoundingBars);

    // A non-finite host position gives no bar count to move by; nor does one beyond int64.
    if (! (std::abs (bars) < int64LimitAsDouble) || bars == 0.0)
        return;

    position.setPpqPositionOfLastBarStart (*lastBarStart + bars * barQuarterNotes);

    if (const auto barCount = position.getBarCount())
        position.setBarCount (addSaturating (*barCount, static_cast<std::int64_t> (bars)));
}
} // namespace

SegmentPlayHead::SegmentPlayHead (const juce::AudioPlayHead::PositionInfo& position, int sampleOffset, double sampleRate) noexcept
    : segmentPosition (position)
{
    if (sampleOffset < 1 || ! std::isfinite (sampleRate) || sampleRate <= 0.0)
        return;

    const auto seconds = sampleOffset / sampleRate;
    moveTime (segmentPosition, sampleOffset, seconds);
    moveMusicalPosition (segmentPosition, seconds);
    // Must follow moveMusicalPosition, whose new quarter-note position it reads.
    moveBar (segmentPosition);
}

juce::Optional<juce::AudioPlayHead::PositionInfo> SegmentPlayHead::getPosition() const
{
    return segmentPosition;
}
} // namespace quenova
