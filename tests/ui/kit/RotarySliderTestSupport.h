#pragma once

#include "ui/kit/RotarySlider.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <utility>

namespace quenova::test
{
/** Records the framework slider's callbacks as one string: "[" drag start, "v" value change,
    "]" drag end, so that one edit reads "[v]". */
struct GestureLog
{
    explicit GestureLog (RotarySlider& slider)
    {
        slider.onDragStart = [this] { events += "["; };
        slider.onValueChange = [this] { events += "v"; };
        slider.onDragEnd = [this] { events += "]"; };
    }

    std::string take() { return std::exchange (events, {}); }

    std::string events;
};

/** A hand-made mouse event on `slider`: the position in its own coordinates, the buttons and
    keys as raw modifier flags. */
inline juce::MouseEvent makeMouseEvent (RotarySlider& slider, juce::Point<float> position, int flags,
                                        juce::Time time = juce::Time::getCurrentTime(), int clicks = 1)
{
    return { juce::Desktop::getInstance().getMainMouseSource(),
             position,
             juce::ModifierKeys (flags),
             0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
             &slider, &slider,
             time, position, time,
             clicks, false };
}

/** A knob with range 0..1 at `value`, sized like the track rows' knobs. */
inline void setUpKnob (RotarySlider& slider, double value, double interval = 0.0)
{
    slider.setRange (0.0, 1.0, interval);
    slider.setValue (value, juce::dontSendNotification);
    slider.setSize (60, 60);
}
} // namespace quenova::test
