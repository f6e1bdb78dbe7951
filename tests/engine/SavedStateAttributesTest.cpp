/*
 * Checks the strict reading of numbers and binary blocks from saved XML text. The number parsers
 * accept plain decimal digits, with a minus sign for the signed one, and give no value for
 * anything else. The block decoder accepts text only in the form JUCE itself writes, so a damaged
 * text yields no value instead of a partial block.
 */
#include "engine/SavedStateAttributes.h"

#include <gtest/gtest.h>

#include <limits>

namespace quenova
{
TEST (SavedStateAttributes, NumbersAreReadWholeOrNotAtAll)
{
    // The columns are the signed int, the word up to 4294967295 and the 64-bit value. One past a
    // limit gives no value, neither a wrapped nor a clamped one. Leading zeros are fine, but the
    // unsigned readers refuse even "-0".
    const struct { const char* text; std::optional<int> integer; std::optional<std::uint64_t> word; std::optional<std::uint64_t> long64; } rows[] = {
        { "0", 0, 0, 0 },
        { "007", 7, 7, 7 },
        { "-0", 0, std::nullopt, std::nullopt },
        { "-2147483648", std::numeric_limits<int>::min(), std::nullopt, std::nullopt },
        { "2147483647", std::numeric_limits<int>::max(), 2147483647u, 2147483647u },
        { "2147483648", std::nullopt, 2147483648u, 2147483648u },
        { "-2147483649", std::nullopt, std::nullopt, std::nullopt },
        { "4294967295", std::nullopt, 4294967295u, 4294967295u },
        { "4294967296", std::nullopt, std::nullopt, 4294967296u },
        { "18446744073709551615", std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max() },
        { "18446744073709551616", std::nullopt, std::nullopt, std::nullopt },
        { "", std::nullopt, std::nullopt, std::nullopt },
        { "-", std::nullopt, std::nullopt, std::nullopt },
        { "+1", std::nullopt, std::nullopt, std::nullopt },
        { " 1", std::nullopt, std::nullopt, std::nullopt },
        { "1 ", std::nullopt, std::nullopt, std::nullopt },
        { "1e3", std::nullopt, std::nullopt, std::nullopt },
        { "0x10", std::nullopt, std::nullopt, std::nullopt },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.text);
        juce::XmlElement element ("E");
        element.setAttribute ("a", row.text);
        EXPECT_EQ (savedState::parseIntegerText (row.text), row.integer);
        EXPECT_EQ (savedState::parseWordAttribute (element, "a"), row.word);
        EXPECT_EQ (savedState::parseUnsigned64Attribute (element, "a"), row.long64);
    }

    // A missing attribute gives no value. It must not read as 0, which would pass the 0 to 1 range
    // given here.
    const juce::XmlElement empty ("E");
    EXPECT_FALSE (savedState::parseWordAttribute (empty, "a").has_value());
    EXPECT_FALSE (savedState::parseIntegerAttribute (empty, "a", 0, 1).has_value());
}

TEST (SavedStateAttributes, AMemoryBlockTextIsDecodedOnlyWhenItIsExactlyTheFrameworksOwn)
{
    // JUCE writes the byte count, a dot, then six bits per character: 17 bytes are 136 bits, so
    // "17." is followed by 23 characters.
    const auto bytes = juce::MemoryBlock ("some opaque state", 17);
    const auto text = bytes.toBase64Encoding();
    // Stops the test on failure, because most of the bad texts below are made by altering this
    // one.
    ASSERT_EQ (savedState::decodeMemoryBlockText (text), bytes);
    // Not compared with ==: JUCE compares two empty blocks with memcmp on null pointers.
    const auto empty = savedState::decodeMemoryBlockText ("0.");
    EXPECT_TRUE (empty.has_value() && empty->isEmpty());

    // None of these may allocate what they declare or read past what they hold.
    for (const auto& bad : { juce::String ("-1."), juce::String ("2000000000."), juce::String ("18446744073709551615.AAAA"),
                             juce::String ("99999999999999999999999."), "0" + text, text + "A", text.dropLastCharacters (1),
                             text.fromFirstOccurrenceOf (".", false, false), juce::String ("17") + text.fromFirstOccurrenceOf (".", true, false) + "\n",
                             juce::String ("."), juce::String() })
    {
        // The texts cover sizes that are negative, far larger than the data or too big for 64
        // bits, one character too many or too few, and a missing size. "017." is refused although
        // it names the right size, since JUCE writes no leading zero.
        SCOPED_TRACE (bad);
        EXPECT_FALSE (savedState::decodeMemoryBlockText (bad).has_value());
    }
}
} // namespace quenova
