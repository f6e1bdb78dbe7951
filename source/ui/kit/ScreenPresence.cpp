#include "ui/kit/ScreenPresence.h"

#include "ui/kit/UiClock.h"

#include <utility>

namespace quenova
{
namespace
{
bool isWindowOnScreen (const juce::Component& component)
{
   #if JUCE_LINUX
    // The framework's own question (is the window minimised?) misses a host hiding the window
    // around an embedded one; the peer's asks whether the window is viewable.
    const auto* window = component.getPeer();
    return window != nullptr && window->isShowing();
   #else
    return component.isShowing();
   #endif
}
} // namespace

bool isShownInWindow (const juce::Component& component)
{
    for (auto* shown = &component; shown != nullptr; shown = shown->getParentComponent())
        if (! shown->isVisible())
            return false;

    return component.getPeer() != nullptr;
}

bool isOnScreen (const juce::Component& component)
{
    return isShownInWindow (component) && isWindowOnScreen (component);
}

ScreenPresence::ScreenPresence (juce::Component& componentToWatch) : watched (componentToWatch)
{
    watched.addComponentListener (this);
}

ScreenPresence::~ScreenPresence()
{
    watched.removeComponentListener (this);
}

bool ScreenPresence::isShowing()
{
    if (! isShownInWindow (watched))
    {
        shownInWindow = false;
        return false;
    }

    // Shown again: a parent's visibility tells the watched component nothing.
    if (! std::exchange (shownInWindow, true))
        windowAnswerStale = true;

    const auto* window = watched.getPeer();
    const auto now = uiClockNowMilliseconds();

    if (windowAnswerStale || window != askedWindow || now - askedAtMilliseconds >= windowRecheckMilliseconds)
    {
        windowOnScreen = isWindowOnScreen (watched);
        askedWindow = window;
        askedAtMilliseconds = now;
        windowAnswerStale = false;
    }

    return windowOnScreen;
}

void ScreenPresence::painted() noexcept
{
    if (! windowOnScreen)
        windowAnswerStale = true;
}

void ScreenPresence::componentVisibilityChanged (juce::Component&)
{
    windowAnswerStale = true;
}

void ScreenPresence::componentParentHierarchyChanged (juce::Component&)
{
    windowAnswerStale = true;
}
} // namespace quenova
