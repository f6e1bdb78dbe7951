#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace quenova
{
/** Whether the window manager takes charge of a desktop window from its next mapping on.

    A window the manager does not manage (X11's override-redirect) goes exactly where it is put,
    also beyond every display, and is neither decorated nor focused. A managed window is kept on
    the screen however far off it asks to go, so a window that must be shown without being seen
    bypasses the manager while it is mapped out of sight, and is handed back before it is mapped
    where the user sees it.

    Only an unmapped window takes the change at once; a shown one keeps its state until it is
    hidden and shown again. Returns false where the platform has no such thing (every platform
    but Linux) or the window has no native peer yet.

    Message thread only.
*/
#if JUCE_LINUX
bool setBypassesWindowManager (juce::Component& desktopWindow, bool bypasses);
#else
inline bool setBypassesWindowManager (juce::Component&, bool) { return false; }
#endif
} // namespace quenova
