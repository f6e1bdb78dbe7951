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

/** A plain window of another program, as far as JUCE can tell: made on the tests' own X
    connection, which JUCE does not own. Message thread of the test program. */
class ForeignWindow
{
public:
    /** Made and mapped at once; nothing where there is no X server. */
    explicit ForeignWindow (juce::Rectangle<int> screenBounds);
    ~ForeignWindow();

    ForeignWindow (const ForeignWindow&) = delete;
    ForeignWindow& operator= (const ForeignWindow&) = delete;

    /** Asks for the display's input focus, as a click on another program gives it (through the
        window manager when one runs), and says whether the window holds it. Call it again
        until it does: a window manager maps the window in its own time. */
    bool takeFocus();

private:
    [[maybe_unused]] unsigned long window = 0;   // the programs without a display never make one
};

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
