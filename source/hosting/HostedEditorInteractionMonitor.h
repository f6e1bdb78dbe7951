#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>

namespace quenova
{
/** Reports pointer gestures in a hosted editor that the framework's mouse listeners never see.
    A child's native editor is a window of its own embedded in ours (an X11 window on Linux), so
    its clicks go to the child, not to JUCE: the monitor watches the pointer itself and calls
    back true when a gesture begins over the watched component and false when it ends.

    Events are judged as a native event monitor judges them: a button press over the watched
    component's area of its top-level window (or anywhere in a child window of it) begins a
    gesture that the release of the same button ends; a key press or a scroll wheel turn is a
    whole gesture; nothing else while a button is held counts. On Linux (and wherever no native
    monitor exists) the events come from polling the pointer's button state and position every
    `pollIntervalMilliseconds` while the component is showing; without a display the monitor
    stays empty. A press shorter than one poll may go unseen, and key presses and scrolling are
    not seen by polling.

    Threads: message thread only, construction to destruction; the callback runs there.
*/
class HostedEditorInteractionMonitor
{
public:
    enum class EventType { mouseDown, mouseUp, keyDown, scrollWheel };
    enum class EventWindow { other, watched, child };

    /** One native event, positions in screen coordinates. */
    struct Event
    {
        EventType type = EventType::mouseDown;
        int button = 0;
        juce::Point<int> screenPosition;
        EventWindow window = EventWindow::watched;
    };

    /** The pointer as polling reads it: one bit per pressed button (bit 0 left, 1 right, 2
        middle), and where it is on the screen.
    */
    struct PointerState
    {
        int buttons = 0;
        juce::Point<int> screenPosition;
    };

    /** Reads the pointer; nothing when it cannot be read. */
    using PointerReader = std::function<std::optional<PointerState>()>;

    static constexpr int pollIntervalMilliseconds = 10;

    /** Watches `component` with the platform's pointer reader. */
    HostedEditorInteractionMonitor (juce::Component& component, std::function<void (bool)> callback);
    /** Watches `component` with `reader` (null: an empty monitor); polls by itself only when
        `pollByTimer` is set.
    */
    HostedEditorInteractionMonitor (juce::Component& component, std::function<void (bool)> callback,
                                    PointerReader reader, bool pollByTimer);
    ~HostedEditorInteractionMonitor();

    /** Judges one event (the native feed, or a test's synthetic one). */
    void handleEvent (const Event&);
    /** Reads the pointer once and turns button changes into events. */
    void poll();

    /** The platform's pointer, or null where it cannot be read (no display). */
    static PointerReader makePlatformPointerReader();

private:
    class Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (HostedEditorInteractionMonitor)
};
} // namespace quenova
