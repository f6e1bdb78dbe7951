#pragma once

#include "support/MessagePump.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace quenova::test
{
/** Waits until the desktop window `window` holds the display's input focus, asking for it again
    while it has not. JUCE counts the process as the active application only while one
    of its windows has the focus, and a desktop call-out closes itself when it is not; the ui
    test programs therefore run one at a time (RESOURCE_LOCK in tests/CMakeLists.txt).
    Returns whether the window got the focus in time. Message thread. */
inline bool focusDesktopWindow (juce::Component& window)
{
    return pumpMessagesUntil ([&window]
    {
        if (window.getPeer() == nullptr)
            return false;

        if (! window.getPeer()->isFocused())
            window.toFront (true);

        return window.getPeer()->isFocused() && juce::Process::isForegroundProcess();
    });
}

/** Puts `window` on the desktop as a plain top-level window, shows it and gives it the focus. */
inline bool showOnDesktopWithFocus (juce::Component& window)
{
    window.addToDesktop (0);
    window.setVisible (true);
    return focusDesktopWindow (window);
}
} // namespace quenova::test
