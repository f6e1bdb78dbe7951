#include "ui/kit/HelpTooltipWindow.h"

#include "ui/kit/ContextHelpText.h"

namespace quenova
{
// No parent: the window lives on the desktop, so a card may overhang the editor's edges.
HelpTooltipWindow::HelpTooltipWindow (juce::Component& ownerToUse, std::function<bool()> isHelpEnabledToUse, bool)
    : juce::TooltipWindow (nullptr, tipDelayMilliseconds),
      owner (ownerToUse),
      helpPredicate (std::move (isHelpEnabledToUse))
{
    setComponentID ("editor-help-tooltip");
    setInterceptsMouseClicks (false, false);
    setOpaque (false);   // the look and feel paints a rounded card

    // The base listens where the pointer can hover.
    listeningToDesktopMouse = juce::Desktop::getInstance().getMainMouseSource().canHover();
    helpSwitched();
}

HelpTooltipWindow::~HelpTooltipWindow() = default;

void HelpTooltipWindow::helpSwitched()
{
    listenToDesktopMouse (isHelpEnabled());
}

void HelpTooltipWindow::listenToDesktopMouse (bool shouldListen)
{
    if (listeningToDesktopMouse == shouldListen)
        return;

    listeningToDesktopMouse = shouldListen;
    auto& desktop = juce::Desktop::getInstance();

    if (shouldListen)
        desktop.addGlobalMouseListener (this);
    else
        desktop.removeGlobalMouseListener (this);
}

bool HelpTooltipWindow::isHelpEnabled() const
{
    return helpPredicate ? helpPredicate() : fallbackHelpEnabled;
}

juce::String HelpTooltipWindow::getTipFor (juce::Component& component)
{
    // The framework asks for a tip whenever the pointer rests on a component, so the listening
    // follows a help switch nobody told of from the first hover after it.
    listenToDesktopMouse (isHelpEnabled());

    if (! isHelpEnabled())
        return {};

    // Only the owner's descendants: the editor and each call-out have their own window, and a
    // card over the owner's bare background would follow the pointer everywhere.
    if (! owner.isParentOf (&component) || &component == this)
        return {};

    // A card must not appear over a drag, nor over a control a modal window keeps from the user.
    if (juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown()
        || component.isCurrentlyBlockedByAnotherModalComponent())
        return {};

    return contextHelpTextFor (component);
}
} // namespace quenova
