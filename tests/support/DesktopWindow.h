#pragma once

#include "support/MessagePump.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace quenova::test
{
/** Asks the display's window manager, if one runs, to give the window the focus, as a pager
    would (tests/support/TestMain.cpp). */
void askWindowManagerToActivate (void* nativeWindowHandle);
/** Moves the display's input focus to the pointer's root window. */
void dropDisplayFocus();

/** A desktop window as the X server has it, read through the tests' own connection. */
struct NativeWindowState
{
    juce::Rectangle<int> boundsOnRoot;   // physical pixels
    bool viewable = false;               // mapped, and every ancestor mapped
    bool managed = false;                // a window manager may manage it (not override-redirect)
};

/** Empty (not viewable) where there is no X server or no such window. */
NativeWindowState readNativeWindowState (void* nativeWindowHandle);

/** Waits until the desktop window `window` holds the display's input focus, asking for it again
    while it has not. JUCE counts the process as the active application only while one
    of its windows has the focus, and a desktop call-out closes itself when it is not; the ui
    test programs therefore run one at a time (RESOURCE_LOCK in tests/CMakeLists.txt).
    Returns whether the window got the focus in time. Message thread. */
inline bool focusDesktopWindow (juce::Component& window)
{
    int pollsFocusedButInactive = 0;

    return pumpMessagesUntil ([&window, &pollsFocusedButInactive]
    {
        auto* peer = window.getPeer();

        if (peer == nullptr)
            return false;

        if (! peer->isFocused())
        {
            window.toFront (true);
            askWindowManagerToActivate (peer->getNativeHandle());
        }
        else if (! juce::Process::isForegroundProcess() && ++pollsFocusedButInactive % 10 == 0)
        {
            // Under a window manager JUCE can miss the focus-in of a window the manager focused
            // as it mapped it: the X focus is the window's, yet JUCE counts the process as in the
            // background. Taking the focus away makes the next activation report it afresh.
            dropDisplayFocus();
        }

        return peer->isFocused() && juce::Process::isForegroundProcess();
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
