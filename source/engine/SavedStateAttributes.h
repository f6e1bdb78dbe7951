#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <span>

/*  Strict readers of saved-state text: each accepts the whole text or nothing, never a prefix,
    a blank, a sign where none belongs, or an overflowing number. Pure; any thread.
*/
namespace quenova::savedState
{
/** True when every attribute name of `element` is one of `names` (exact case). */
bool hasOnlyAttributes (const juce::XmlElement& element, std::span<const char* const> names);

/** Decimal digits only, at least one, leading zeros allowed; the value when it is at most `limit`. */
std::optional<std::uint64_t> parseDigits (juce::String::CharPointerType text, std::uint64_t limit);

/** A decimal int: an optional leading minus, digits, no blank, no plus sign, no overflow. */
std::optional<int> parseIntegerText (const juce::String& text);

/** None when absent, not an int, or outside min..max. */
std::optional<int> parseIntegerAttribute (const juce::XmlElement& element, const char* name, int min, int max);
/** Unsigned decimal up to 4294967295; none when absent. */
std::optional<std::uint32_t> parseWordAttribute (const juce::XmlElement& element, const char* name);
/** Unsigned decimal up to 18446744073709551615; none when absent. */
std::optional<std::uint64_t> parseUnsigned64Attribute (const juce::XmlElement& element, const char* name);

/** Tags match ignoring case, as XmlElement::hasTagName does, without its debug assertion on a
    tag in other letter case (which a saved state may well hold). A text node has no tag.
*/
bool hasTag (const juce::XmlElement& element, const char* tag);
int countDirectChildrenWithTag (const juce::XmlElement* firstChild, const char* tag);
const juce::XmlElement* findDirectChild (const juce::XmlElement& element, const char* tag);

/** The framework's text form of a memory block ("size.chars", MemoryBlock::toBase64Encoding).
    Decoded only when the declared size is at most 3/4 of the text's length + 3 and the text has
    exactly the characters that size needs, and only when encoding the result gives back the very
    same text. (The framework's own decoder allocates whatever size the text declares first.)
*/
std::optional<juce::MemoryBlock> decodeMemoryBlockText (const juce::String& text);
} // namespace quenova::savedState
