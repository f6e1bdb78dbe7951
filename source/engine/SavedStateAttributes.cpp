/*
 * Reads saved XML strictly: text either has exactly the expected form and range or yields an empty
 * optional, with no clamping or default. The number readers share one digit parser that takes an
 * upper limit, and the block decoder uses it for its size prefix.
 */
#include "engine/SavedStateAttributes.h"

#include <limits>

namespace quenova::savedState
{
// Names are compared case-sensitively. A missing attribute is not noticed here, so an element
// without attributes passes.
bool hasOnlyAttributes (const juce::XmlElement& element, std::span<const char* const> names)
{
    for (int i = 0; i < element.getNumAttributes(); ++i)
    {
        const auto name = element.getAttributeName (i);
        bool known = false;

        for (const auto* allowed : names)
            known = known || name == allowed;

        if (! known)
            return false;
    }

    return true;
}

std::optional<std::uint64_t> parseDigits (juce::String::CharPointerType text, std::uint64_t limit)
{
    std::uint64_t value = 0;
    bool any = false;

    for (; ! text.isEmpty(); ++text)
    {
        const auto c = *text;

        if (c < '0' || c > '9')
            return std::nullopt;

        const auto digit = static_cast<std::uint64_t> (c - '0');

        // Tests before multiplying, so the value cannot wrap even at the full 64-bit limit. With
        // limit 255 and value 25, digit 5 passes since (255 - 5) / 10 = 25, while digit 6 gives 24
        // and is refused.
        if (digit > limit || value > (limit - digit) / 10)
            return std::nullopt;

        value = value * 10 + digit;
        any = true;
    }

    // Empty text is refused rather than read as 0, which also refuses a lone minus sign.
    return any ? std::optional<std::uint64_t> (value) : std::nullopt;
}

std::optional<int> parseIntegerText (const juce::String& text)
{
    auto p = text.getCharPointer();
    const auto negative = *p == '-';

    if (negative)
        ++p;

    // The magnitude of the smallest int is one above the largest, so 2147483648 is accepted only
    // with a minus sign.
    constexpr auto maxMagnitude = static_cast<std::uint64_t> (std::numeric_limits<int>::max()) + 1;
    const auto magnitude = parseDigits (p, maxMagnitude);

    if (! magnitude.has_value() || (! negative && *magnitude == maxMagnitude))
        return std::nullopt;

    // Negated in 64 bits, because that magnitude does not fit an int.
    const auto signedValue = negative ? -static_cast<std::int64_t> (*magnitude) : static_cast<std::int64_t> (*magnitude);
    return static_cast<int> (signedValue);
}

std::optional<int> parseIntegerAttribute (const juce::XmlElement& element, const char* name, int min, int max)
{
    if (! element.hasAttribute (name))
        return std::nullopt;

    const auto value = parseIntegerText (element.getStringAttribute (name));

    if (! value.has_value() || *value < min || *value > max)
        return std::nullopt;

    return value;
}

std::optional<std::uint32_t> parseWordAttribute (const juce::XmlElement& element, const char* name)
{
    if (! element.hasAttribute (name))
        return std::nullopt;

    // The limit is the largest 32-bit value, so the cast loses nothing.
    if (const auto value = parseDigits (element.getStringAttribute (name).getCharPointer(), 0xFFFFFFFFull))
        return static_cast<std::uint32_t> (*value);

    return std::nullopt;
}

std::optional<std::uint64_t> parseUnsigned64Attribute (const juce::XmlElement& element, const char* name)
{
    if (! element.hasAttribute (name))
        return std::nullopt;

    return parseDigits (element.getStringAttribute (name).getCharPointer(), std::numeric_limits<std::uint64_t>::max());
}

bool hasTag (const juce::XmlElement& element, const char* tag)
{
    // Tags, unlike attribute names, match in any letter case.
    return ! element.isTextElement() && element.getTagName().equalsIgnoreCase (tag);
}

int countDirectChildrenWithTag (const juce::XmlElement* firstChild, const char* tag)
{
    int count = 0;

    for (auto* child = firstChild; child != nullptr; child = child->getNextElement())
        if (hasTag (*child, tag))
            ++count;

    return count;
}

// Returns the first match, still owned by the element, or null.
const juce::XmlElement* findDirectChild (const juce::XmlElement& element, const char* tag)
{
    for (auto* child = element.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        if (hasTag (*child, tag))
            return child;

    return nullptr;
}

std::optional<juce::MemoryBlock> decodeMemoryBlockText (const juce::String& text)
{
    const auto dot = text.indexOfChar ('.');

    // Refuses both a missing dot and one with no size before it.
    if (dot <= 0)
        return std::nullopt;

    // Caps the declared size near what the text could hold, which also keeps the multiplication by
    // 8 below from overflowing.
    const auto limit = static_cast<std::uint64_t> (text.length()) * 3 / 4 + 3;
    const auto declared = parseDigits (text.substring (0, dot).getCharPointer(), limit);

    // Only the exact character count can encode back to the same text; checking it first
    // also bounds the decoder's work.
    if (! declared.has_value() || static_cast<std::uint64_t> (text.length() - dot - 1) != (*declared * 8 + 5) / 6)
        return std::nullopt;

    juce::MemoryBlock block;

    // Encoding again and comparing refuses other spellings of the same bytes, such as a size with
    // leading zeros.
    if (! block.fromBase64Encoding (text) || block.toBase64Encoding() != text)
        return std::nullopt;

    return block;
}
} // namespace quenova::savedState
