#pragma once

#include "support/MessagePump.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace quenova::test
{
/** A component on the desktop that receives mouse events injected at its window peer, with
    the real pointer kept over the point being pressed (the framework checks it when a press is
    released). Keys held are the framework's current modifiers while an event is delivered. The
    component may be deleted first (an editor the host deletes mid-drag): then nothing is sent. */
class DesktopMouse
{
public:
    explicit DesktopMouse (juce::Component& windowContent, juce::Rectangle<int> screenBounds = { 400, 300, 160, 80 })
        : content (&windowContent)
    {
        windowContent.setBounds (screenBounds);
        windowContent.addToDesktop (0);
        windowContent.setVisible (true);
        pumpMessagesUntil ([this] { return content->isShowing(); });
        pumpMessagesFor (50);   // the first expose and configure events
    }

    ~DesktopMouse()
    {
        juce::ModifierKeys::currentModifiers = {};

        if (content != nullptr && content->isOnDesktop())
            content->removeFromDesktop();
    }

    /** The centre of `target`, a component inside the window, in the window's coordinates. */
    juce::Point<float> centreOf (juce::Component& target) const
    {
        return content->getLocalPoint (&target, target.getLocalBounds().getCentre()).toFloat();
    }

    /** Moves the real pointer to a point of the window and lets the window hear of it. */
    void pointAt (juce::Point<int> positionInWindow)
    {
        juce::Desktop::setMousePosition (content->localPointToGlobal (positionInWindow));
        pumpMessagesFor (30);
    }

    /** One raw event: the mouse buttons held now (16 left, 32 right, 64 middle) and the keys
        (1 shift, 2 ctrl, 4 alt), at a point of the window. */
    void send (juce::Point<float> positionInWindow, int buttonFlags, int keyFlags = 0)
    {
        juce::ModifierKeys::currentModifiers = juce::ModifierKeys (buttonFlags | keyFlags);

        if (auto* peer = content != nullptr ? content->getPeer() : nullptr)
            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, positionInWindow,
                                    juce::ModifierKeys (buttonFlags | keyFlags),
                                    juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                    nextTime());
    }

private:
    juce::int64 nextTime()
    {
        // Far apart, so that no two presses ever count as a double click.
        eventTime += 1000;
        return eventTime;
    }

    juce::Component::SafePointer<juce::Component> content;
    juce::int64 eventTime = juce::Time::currentTimeMillis();
};
} // namespace quenova::test
