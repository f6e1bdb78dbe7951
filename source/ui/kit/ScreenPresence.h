#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace quenova
{
/** Whether `component` and its parents are visible and it lies in a window. Asks the window
    system nothing. Message thread. */
bool isShownInWindow (const juce::Component& component);

/** Whether `component` can be seen now: it is shown in a window (isShownInWindow), and that
    window is on the screen. On Linux a window is on the screen while it is mapped and so is
    every window it lies in: a minimised window is not, nor a plug-in's window whose host hides its
    own window around it. Asks the window system: on Linux a synchronous round trip to the X
    server. Message thread. */
bool isOnScreen (const juce::Component& component);

/** Keeps isOnScreen's answer for one component and asks the window system again only now and
    then: asking costs an idle editor more than its whole tick.

    The component's own visibility and that of its parents are checked at every call, which costs
    nothing. The window is asked again after the component's visibility or parents changed, when it
    or a parent has been shown again, when it has moved to another window, after painted() while
    the window was thought hidden, and otherwise once `windowRecheckMilliseconds` have passed on the UI clock (UiClock.h) since the
    last question: a window manager minimising the window, or a host hiding the window the
    component is embedded in, tells the component nothing.

    Message thread only.
*/
class ScreenPresence final : private juce::ComponentListener
{
public:
    static constexpr double windowRecheckMilliseconds = 500.0;

    explicit ScreenPresence (juce::Component& componentToWatch);
    ~ScreenPresence() override;

    bool isShowing();

    /** For the watched component's paint: a window being shown again is exposed, and so painted,
        before anything else tells of it. */
    void painted() noexcept;

private:
    void componentVisibilityChanged (juce::Component&) override;
    void componentParentHierarchyChanged (juce::Component&) override;

    juce::Component& watched;
    const juce::ComponentPeer* askedWindow = nullptr;
    double askedAtMilliseconds = 0.0;
    bool shownInWindow = false;
    bool windowOnScreen = false;
    bool windowAnswerStale = true;

    JUCE_DECLARE_NON_COPYABLE (ScreenPresence)
};
} // namespace quenova
