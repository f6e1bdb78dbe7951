#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace quenova
{
/** One scanned sample folder: the supported file names it held, in natural order, and the
    scan's error text. A plain value: the worker fills one in its scan request, the message
    thread moves it into the track and asks it for neighbours.
*/
struct SampleFolder
{
    juce::File folder;
    std::vector<juce::String> names;   // sorted by nameLess
    juce::String error;                // empty when the scan succeeded

    /** False with no names; true with two or more; with one, only when it is not current's name. */
    bool canNavigate (const juce::File& current) const;

    /** The previous (-1) or next (+1) file around current's name, wrapping at either end; also
        well defined when current is not among the names (deleted meanwhile).
    */
    std::optional<juce::File> neighbour (const juce::File& current, int direction) const;

    /** Natural order ignoring case (digit runs by value); ties broken by exact code points, so
        names differing only in case or leading zeros still have a fixed order.
    */
    static bool nameLess (const juce::String& a, const juce::String& b);
};
} // namespace quenova
