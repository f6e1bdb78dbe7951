#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace quenova
{
/** A tooltip window that shows the hover-help cards of the owner's descendants while help is on.
    The editor makes one with itself as owner; every desktop call-out makes one of its own.

    Message thread only. The help predicate is asked at every tip, so switching help off takes
    effect at the next tip the framework asks for. While help is off the window also stops
    listening to the desktop's mouse events, which only dismiss a shown card: a desktop listener
    makes the framework ask the X server for the pointer ten times a second. An owner whose help
    switch changes tells the window through helpSwitched(). */
class HelpTooltipWindow : public juce::TooltipWindow
{
public:
    static constexpr int tipDelayMilliseconds = 450;

    /** `unusedFlag` has no effect; an empty predicate means help is off. */
    HelpTooltipWindow (juce::Component& owner, std::function<bool()> isHelpEnabled, bool unusedFlag);
    ~HelpTooltipWindow() override;

    juce::String getTipFor (juce::Component&) override;

    /** The help switch as this window sees it: the predicate's answer, or the fallback flag
        (always false) when there is no predicate. */
    bool isHelpEnabled() const;

    /** The predicate's answer may have changed: the window listens to the desktop's mouse events
        while help is on. */
    void helpSwitched();

    bool isListeningToDesktopMouse() const noexcept { return listeningToDesktopMouse; }

private:
    void listenToDesktopMouse (bool shouldListen);

    juce::Component& owner;
    std::function<bool()> helpPredicate;
    bool fallbackHelpEnabled = false;
    bool listeningToDesktopMouse = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HelpTooltipWindow)
};
} // namespace quenova
