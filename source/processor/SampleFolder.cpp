/*
 * Steps from one sample file to the one before or after it in a sorted list of names.
 */
#include "processor/SampleFolder.h"

#include <algorithm>

namespace quenova
{
bool SampleFolder::canNavigate (const juce::File& current) const
{
    if (names.empty())
        return false;

    if (names.size() == 1)
        return names.front() != current.getFileName();

    return true;
}

std::optional<juce::File> SampleFolder::neighbour (const juce::File& current, int direction) const
{
    const auto currentName = current.getFileName();

    if (names.empty() || (names.size() == 1 && names.front() == currentName))
        return std::nullopt;

    if (direction != -1 && direction != 1)
        return std::nullopt;

    const auto count = names.size();
    // The binary search needs `names` sorted by nameLess. A name missing from the list gives its
    // insertion point: with a and c listed and b current, the position is 1, so the previous file
    // is a and the next is c.
    const auto position = static_cast<std::size_t> (
        std::lower_bound (names.begin(), names.end(), currentName, nameLess) - names.begin());

    std::size_t index = 0;

    if (direction < 0)
        index = position == 0 ? count - 1 : position - 1;
    else
        index = (position + (position < count && names[position] == currentName ? 1u : 0u)) % count;

    return folder.getChildFile (names[index]);
}

bool SampleFolder::nameLess (const juce::String& a, const juce::String& b)
{
    if (const auto natural = a.compareNatural (b, false); natural != 0)
        return natural < 0;

    return a.compare (b) < 0;
}
} // namespace quenova
