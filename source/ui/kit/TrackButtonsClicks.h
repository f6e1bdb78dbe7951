#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace quenova::buttonclicks
{
/*  The click terms the small buttons share (TrackButtons*.cpp only). A release reports the flags
    of the buttons that were down; a keyboard or accessibility press reports no button at all.
*/

constexpr int leftFlag = 16;
constexpr int rightFlag = 32;

/** The right button and nothing else. */
inline bool isRightAlone (const juce::ModifierKeys& mods) noexcept
{
    return (mods.getRawFlags() & 0x1ff) == rightFlag;
}

/** No flag but the left button, so a keyboard or accessibility press counts too. */
inline bool isPlain (const juce::ModifierKeys& mods) noexcept
{
    return (mods.getRawFlags() & 0x1ef) == 0;
}

inline int exactFlags (const juce::ModifierKeys& mods) noexcept
{
    return mods.getRawFlags() & 0x1ff;
}
} // namespace quenova::buttonclicks

namespace quenova
{
/** Delivers 2 for a right click alone, 1 for a plain click and 0 (none) for anything else;
    nothing when the callback is empty. */
template <typename Action>
void deliverThreeWayClick (const std::function<void (Action)>& callback, const juce::ModifierKeys& mods)
{
    if (! callback)
        return;

    if (buttonclicks::isRightAlone (mods))
        callback (static_cast<Action> (2));
    else if (buttonclicks::isPlain (mods))
        callback (static_cast<Action> (1));
    else
        callback (static_cast<Action> (0));
}
} // namespace quenova
