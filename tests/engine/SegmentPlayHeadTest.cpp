/*
 * Checks a play head that reports a host position moved forward by a number of samples, for a part
 * of a block that starts after the block does. The offset becomes seconds through the sample rate,
 * then quarter notes through the tempo, and the bar start and bar count follow from the new
 * musical position. Each stage needs usable input: without it, the fields that depend on it stay
 * as the host gave them while the others still move. Fields the host left out stay absent.
 */
#include "engine/SegmentPlayHead.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <limits>

namespace quenova
{
namespace
{
using PositionInfo = juce::AudioPlayHead::PositionInfo;

/** A playing host at 120 BPM in 4/4, half a quarter note before the end of bar 3 (counted from 0). */
PositionInfo hostPosition()
{
    // The values agree with one another: 48000 samples are 1 s at the 48 kHz most cases use, and
    // bar 3 of 4/4 starts at 3 * 4 = 12 quarter notes. Cases change single fields of a fresh copy.
    PositionInfo position;
    position.setIsPlaying (true);
    position.setTimeInSamples (48000);
    position.setTimeInSeconds (1.0);
    position.setHostTimeNs (std::uint64_t { 5000000000 });
    position.setBpm (120.0);
    position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    position.setPpqPosition (15.5);
    position.setPpqPositionOfLastBarStart (12.0);
    position.setBarCount (std::int64_t { 3 });
    return position;
}

// Sends a position through a play head and returns what it reports. If nothing is reported, the
// expectation fails and an empty position is returned, so the missing value is not dereferenced.
PositionInfo moved (const PositionInfo& position, int sampleOffset, double sampleRate)
{
    const SegmentPlayHead playHead (position, sampleOffset, sampleRate);
    const auto result = playHead.getPosition();
    EXPECT_TRUE (result.hasValue());
    return result.orFallback (PositionInfo {});
}
} // namespace

TEST (SegmentPlayHead, NoOffsetOrAnUnusableRateReportsTheHostPositionExactly)
{
    const struct { const char* why; int sampleOffset; double sampleRate; } rows[] = {
        { "offset 0", 0, 48000.0 },
        { "negative offset", -64, 48000.0 },
        { "rate 0", 480, 0.0 },
        { "negative rate", 480, -48000.0 },
        { "rate not a number", 480, std::numeric_limits<double>::quiet_NaN() },
        { "infinite rate", 480, std::numeric_limits<double>::infinity() },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // The rate is a divisor, so zero, negative and non-finite rates must be caught before any
        // field is moved. The empty position on the next line shows that no field is made up
        // either.
        EXPECT_EQ (moved (hostPosition(), row.sampleOffset, row.sampleRate), hostPosition());
        EXPECT_EQ (moved (PositionInfo {}, row.sampleOffset, row.sampleRate), PositionInfo {});
    }
}

TEST (SegmentPlayHead, AnOffsetMovesTimeAndMusicalPositionTogether)
{
    const auto position = moved (hostPosition(), 4800, 48000.0);    // 0.1 s = 0.2 quarter notes

    // 4800 samples add 0.1 s, or 100000000 ns of host time. The musical position reaches 15.7,
    // still short of the bar line at 16, so the bar start and count stay.
    EXPECT_EQ (*position.getTimeInSamples(), 52800);
    EXPECT_DOUBLE_EQ (*position.getTimeInSeconds(), 1.1);
    EXPECT_EQ (*position.getHostTimeNs(), 5100000000u);
    EXPECT_DOUBLE_EQ (*position.getPpqPosition(), 15.7);
    EXPECT_EQ (*position.getPpqPositionOfLastBarStart(), 12.0);
    EXPECT_EQ (*position.getBarCount(), 3);
    EXPECT_TRUE (position.getIsPlaying());
    EXPECT_EQ (position.getBpm(), hostPosition().getBpm());
    EXPECT_EQ (position.getTimeSignature(), hostPosition().getTimeSignature());
}

TEST (SegmentPlayHead, WithoutATempoTimeAdvancesButTheMusicalPositionDoesNot)
{
    // A negative tempo would move the position backwards and an infinite one would make it
    // infinite, so both are treated like no tempo.
    for (const double bpm : { 0.0, -120.0, std::numeric_limits<double>::infinity() })
    {
        SCOPED_TRACE (bpm);
        auto withBadTempo = hostPosition();
        withBadTempo.setBpm (bpm);
        auto withoutTempo = hostPosition();
        withoutTempo.setBpm (juce::nullopt);

        for (const auto& original : { withBadTempo, withoutTempo })
        {
            // This is one second, which at 120 BPM would be 2 quarter notes and would cross the
            // bar line at 16. The unchanged 15.5, 12 and 3 show that the bars stay put as well.
            const auto position = moved (original, 48000, 48000.0);
            EXPECT_EQ (*position.getTimeInSamples(), 96000);
            EXPECT_DOUBLE_EQ (*position.getTimeInSeconds(), 2.0);
            EXPECT_EQ (*position.getPpqPosition(), 15.5);
            EXPECT_EQ (*position.getPpqPositionOfLastBarStart(), 12.0);
            EXPECT_EQ (*position.getBarCount(), 3);
        }
    }
}

TEST (SegmentPlayHead, CrossingBarLinesMovesTheLastBarStartAndTheBarCount)
{
    // 480 samples are 0.02 quarter notes and 288000 are 12. A bar lasts numerator * 4 /
    // denominator, so 6/8 gives 3. The bars passed are rounded down, not towards zero: 7.02 is
    // 4.98 before 12, which is two bars back, hence start 4 and count 1. The last row ends about
    // 1e-12 short of 16 and must still count as having reached it.
    const struct { const char* why; int numerator; int denominator; double ppq; double lastBarStart;
                   int sampleOffset; double expectedLastBarStart; std::int64_t expectedBarCount; } rows[] = {
        { "4/4 just before the line", 4, 4, 15.99, 12.0, 480, 16.0, 4 },
        { "4/4 three bars on", 4, 4, 15.5, 12.0, 288000, 24.0, 6 },
        { "6/8 bars of 3 quarter notes", 6, 8, 8.99, 6.0, 480, 9.0, 4 },
        { "within the bar", 4, 4, 12.0, 12.0, 480, 12.0, 3 },
        { "a host behind its own bar start", 4, 4, 7.0, 12.0, 480, 4.0, 1 },
        { "a bar line reached within rounding", 4, 4, 15.98 - 1e-12, 12.0, 480, 16.0, 4 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto original = hostPosition();
        original.setTimeSignature (juce::AudioPlayHead::TimeSignature { row.numerator, row.denominator });
        original.setPpqPosition (row.ppq);
        original.setPpqPositionOfLastBarStart (row.lastBarStart);

        const auto position = moved (original, row.sampleOffset, 48000.0);
        EXPECT_DOUBLE_EQ (*position.getPpqPositionOfLastBarStart(), row.expectedLastBarStart);
        EXPECT_EQ (*position.getBarCount(), row.expectedBarCount);

        // The bar start has to move without a bar count too, and a count the host did not give
        // must not appear.
        original.setBarCount (juce::nullopt);
        const auto withoutBarCount = moved (original, row.sampleOffset, 48000.0);
        EXPECT_DOUBLE_EQ (*withoutBarCount.getPpqPositionOfLastBarStart(), row.expectedLastBarStart);
        EXPECT_FALSE (withoutBarCount.getBarCount().hasValue());
    }
}

TEST (SegmentPlayHead, BarsAreLeftAloneWithoutAUsableTimeSignatureOrBarStart)
{
    // Signatures of 0/4 and 4/-4 would give bars of zero or negative length, which cannot be
    // divided by or counted.
    auto zeroNumerator = hostPosition();
    zeroNumerator.setTimeSignature (juce::AudioPlayHead::TimeSignature { 0, 4 });
    auto negativeDenominator = hostPosition();
    negativeDenominator.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, -4 });
    auto noSignature = hostPosition();
    noSignature.setTimeSignature (juce::nullopt);
    auto noBarStart = hostPosition();
    noBarStart.setPpqPositionOfLastBarStart (juce::nullopt);
    auto notANumber = hostPosition();
    notANumber.setPpqPosition (std::numeric_limits<double>::quiet_NaN());

    for (const auto& original : { zeroNumerator, negativeDenominator, noSignature, noBarStart, notANumber })
    {
        const auto position = moved (original, 288000, 48000.0);    // three bars on in 4/4
        // Compares the optional values themselves, so the original without a bar start must come
        // back without one.
        EXPECT_EQ (position.getPpqPositionOfLastBarStart(), original.getPpqPositionOfLastBarStart());
        EXPECT_EQ (*position.getBarCount(), 3);
    }
}

TEST (SegmentPlayHead, HostTimeSaturatesInsteadOfWrappingAround)
{
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    // 480 samples are 10000000 ns, so the first row would wrap past zero and the second lands
    // exactly on the limit. In the third the rate is positive and finite, yet the quotient exceeds
    // the range of double; it has to be limited before the conversion, as turning such a value
    // into an integer is undefined in C++. One sample at 1e9 Hz is 1 ns.
    const struct { const char* why; std::uint64_t hostTimeNs; int sampleOffset; double sampleRate; std::uint64_t expected; } rows[] = {
        { "just below the limit", largest - 5, 480, 48000.0, largest },
        { "exactly reaching it", largest - 10000000, 480, 48000.0, largest },
        { "a step too large for the type", 0, std::numeric_limits<int>::max(), 1e-300, largest },
        { "an ordinary step", 1000, 1, 1e9, 1001 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto original = hostPosition();
        original.setHostTimeNs (row.hostTimeNs);
        EXPECT_EQ (*moved (original, row.sampleOffset, row.sampleRate).getHostTimeNs(), row.expected);
    }
}
} // namespace quenova
