/*
 * Turns raw pointer readings into begin and end callbacks for gestures over one component. Each
 * poll compares the pressed buttons with those of the previous poll and passes the differences as
 * events to the same judging routine that outside callers can feed directly. That routine
 * remembers the one button that opened the current gesture, so a begin from a press is matched by
 * the release of that button alone. The first reading after the component was hidden serves only
 * as a baseline, and a null reader leaves polling without effect.
 */
#include "hosting/HostedEditorInteractionMonitor.h"

namespace quenova
{
namespace
{
/** The watched component's top-level window: the one that holds the native editor. */
juce::Component* findTopLevelWindow (juce::Component& component)
{
    return component.getTopLevelComponent();
}

int lowestButton (int buttons) noexcept
{
    // Lower bits win: with buttons 6 (bits 1 and 2) the result is 1, and with 0 it is -1.
    for (int bit = 0; bit < 3; ++bit)
        if ((buttons & (1 << bit)) != 0)
            return bit;

    return -1;
}
} // namespace

class HostedEditorInteractionMonitor::Impl final : private juce::Timer
{
public:
    // The component is held by reference, so it must outlive this object.
    Impl (juce::Component& watched, std::function<void (bool)> gestureCallback, PointerReader pointerReader, bool pollByTimer)
        : component (watched), callback (std::move (gestureCallback)), reader (std::move (pointerReader))
    {
        if (reader != nullptr && pollByTimer)
            startTimer (pollIntervalMilliseconds);
    }

    ~Impl() override
    {
        stopTimer();
        callback = nullptr;
    }

    void handleEvent (const Event& event)
    {
        if (! callback)
            return;

        if (event.type == EventType::mouseUp)
        {
            // Releases of other buttons, or with no gesture open, are ignored. The field is reset
            // before the callback, so an event handled from inside the callback already sees the
            // gesture as ended.
            if (pressedButton >= 0 && pressedButton == event.button)
            {
                pressedButton = -1;
                callback (false);
            }

            return;
        }

        if (pressedButton >= 0 || event.window == EventWindow::other)
            return;

        if (event.type == EventType::keyDown || event.type == EventType::scrollWheel)
        {
            // Begin and end come together and pressedButton stays -1, so no later release is
            // awaited.
            callback (true);
            callback (false);
            return;
        }

        // A press in a child window counts wherever it lies; the area test below is skipped.
        if (event.window == EventWindow::child)
        {
            pressedButton = event.button;
            callback (true);
            return;
        }

        auto* topLevel = findTopLevelWindow (component);

        if (topLevel == nullptr)
            return;

        // Measured in the top-level window: left and top edges inside, right and bottom outside.
        const auto position = topLevel->getLocalPoint (nullptr, event.screenPosition);
        const auto area = topLevel == &component ? component.getLocalBounds()
                                                 : topLevel->getLocalArea (&component, component.getLocalBounds());

        // Both tests are needed: the component's area can reach beyond the window's edges, and a
        // press out there must not count.
        if (! topLevel->getLocalBounds().contains (position) || ! area.contains (position))
            return;

        pressedButton = event.button;
        callback (true);
    }

    void poll()
    {
        if (reader == nullptr)
            return;

        const auto state = reader();

        if (! state.has_value())
            return;

        // The first reading is the baseline: a button already held then began nothing here.
        if (! hasPreviousButtons)
        {
            hasPreviousButtons = true;
            previousButtons = state->buttons;
            return;
        }

        // Going from buttons 1 to 3 gives pressed = 3 & ~1 = 2 and released = 1 & ~3 = 0.
        const auto pressed = state->buttons & ~previousButtons;
        const auto released = previousButtons & ~state->buttons;
        previousButtons = state->buttons;

        // The release goes first. If one poll sees buttons change from 1 to 2, the left gesture
        // ends before the right press is judged; in the other order that press would be dropped as
        // arriving during a gesture.
        if (pressedButton >= 0 && (released & (1 << pressedButton)) != 0)
            handleEvent ({ EventType::mouseUp, pressedButton, state->screenPosition, EventWindow::watched });

        // At most one press is reported per poll. If bits 0 and 1 appear together, only button 0
        // is judged, and button 1 is already in previousButtons, so it must be released and
        // pressed again to count.
        if (const auto button = lowestButton (pressed); button >= 0)
            handleEvent ({ EventType::mouseDown, button, state->screenPosition, windowAt (state->screenPosition) });
    }

private:
    // An open gesture keeps the polling going even when the component is hidden, so its release is
    // still noticed. Otherwise hiding drops the baseline, and a button pressed meanwhile does not
    // look new when the component shows again.
    void timerCallback() override
    {
        // Only a shown editor can be clicked; a hidden one costs nothing but this test.
        if (component.isShowing() || pressedButton >= 0)
            poll();
        else
            hasPreviousButtons = false;
    }

    /** Whether our window is the one under the pointer: the topmost of the application's windows
        there must be the watched component's own.
    */
    EventWindow windowAt (juce::Point<int> screenPosition) const
    {
        auto* topLevel = findTopLevelWindow (component);

        if (topLevel == nullptr || ! topLevel->isOnDesktop())
            return EventWindow::watched;   // not a window of its own: judged by the area alone

        auto* found = juce::Desktop::getInstance().findComponentAt (screenPosition);
        // The search can return a component nested inside the window, hence the parent test.
        // Finding none of the application's components there counts as another window.
        return found != nullptr && (found == topLevel || topLevel->isParentOf (found)) ? EventWindow::watched
                                                                                      : EventWindow::other;
    }

    juce::Component& component;
    std::function<void (bool)> callback;
    PointerReader reader;
    int previousButtons = 0;
    bool hasPreviousButtons = false;
    // Button index that opened the current gesture, or -1 when none is open.
    int pressedButton = -1;
};

//==============================================================================
HostedEditorInteractionMonitor::HostedEditorInteractionMonitor (juce::Component& component, std::function<void (bool)> callback)
    : HostedEditorInteractionMonitor (component, std::move (callback), makePlatformPointerReader(), true)
{
}

HostedEditorInteractionMonitor::HostedEditorInteractionMonitor (juce::Component& component, std::function<void (bool)> callback,
                                                                PointerReader reader, bool pollByTimer)
    : impl (std::make_unique<Impl> (component, std::move (callback), std::move (reader), pollByTimer))
{
}

HostedEditorInteractionMonitor::~HostedEditorInteractionMonitor() = default;

void HostedEditorInteractionMonitor::handleEvent (const Event& event)
{
    impl->handleEvent (event);
}

void HostedEditorInteractionMonitor::poll()
{
    impl->poll();
}

HostedEditorInteractionMonitor::PointerReader HostedEditorInteractionMonitor::makePlatformPointerReader()
{
    // Without a display there is no pointer to read.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        return nullptr;

    return []() -> std::optional<PointerState>
    {
        const auto modifiers = juce::ComponentPeer::getCurrentModifiersRealtime();
        PointerState state;
        // Bit positions match the button indices used in events: right and middle together give 2
        // | 4 = 6.
        state.buttons = (modifiers.isLeftButtonDown() ? 1 : 0) | (modifiers.isRightButtonDown() ? 2 : 0)
                      | (modifiers.isMiddleButtonDown() ? 4 : 0);
        state.screenPosition = juce::Desktop::getMousePosition();
        return state;
    };
}
} // namespace quenova
