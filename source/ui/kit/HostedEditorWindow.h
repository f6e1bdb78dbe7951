#pragma once

#include "ui/kit/UiClock.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace quenova
{
class HostedEditorInteractionMonitor;

/** The desktop window that shows one track's hosted instrument editor.

    Each press inside it, on the window or anywhere in the hosted editor, is one interaction
    reported through `interactionHandler` (true when it begins, false when it ends), which the
    controller turns into one host state-change gesture. A child's native editor is an X11
    window of its own whose clicks never reach the framework's listeners, so a pointer poller
    reports those presses too. An interaction never stays open: hiding, closing or destroying
    the window ends it, so do losing the focus and `interactionIdleLimitMilliseconds` without
    any input (a release the window never saw must not merge every later edit into one undo
    step). The close button and Escape go to the owner's handlers.

    On Linux a window cannot be made transparent (the framework's X11 peer ignores the alpha),
    so priming puts it out of sight instead, past the window manager (which would keep it on the
    screen), and the reveal hands it back and moves it into place.

    Message thread only.
*/
class HostedEditorWindow : public juce::DocumentWindow
{
public:
    using WindowHandler = std::function<void (HostedEditorWindow&)>;
    using InteractionHandler = std::function<void (bool began)>;

    static constexpr int minimumWidth = 320;
    static constexpr int minimumHeight = 160;
    static constexpr int interactionIdleLimitMilliseconds = 10000;
    /** How often a running interaction checks that the window (or the editor embedded in it)
        still holds the input focus. */
    static constexpr int focusPollMilliseconds = 50;

    HostedEditorWindow (const juce::String& title, WindowHandler closeHandler, WindowHandler escapeHandler,
                        InteractionHandler interactionHandler);
    ~HostedEditorWindow() override;

    /** Shows the window with its content but out of the user's reach: transparent where the
        platform can, out of sight on Linux; it takes no clicks. Nothing without content. */
    void primeEditorVisible();
    /** Shows the window centred, opaque, clickable, in front and focused. Nothing without content. */
    void revealEditor();
    /** Ends a running interaction and hides the window, leaving it opaque and clickable. */
    void hideEditor();

    bool isInteractionActive() const noexcept { return interactionActive; }
    /** Whether the window is primed out of sight (Linux) rather than transparent. */
    static constexpr bool primesOutOfSight() noexcept;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void closeButtonPressed() override;
    void activeWindowStatusChanged() override;
    void visibilityChanged() override;

    WindowHandler closeHandler;
    WindowHandler escapeHandler;
    InteractionHandler interactionHandler;
    bool interactionActive = false;

private:
    void beginInteraction();
    void endInteraction();
    void noteInput();
    void watchFocus();
    bool holdsFocus() const;
    void centreAtEditorSize();
    void setReceivesClicks (bool);
    void handBackToWindowManager();

    bool bypassingWindowManager = false;
    OneShotDelay idleLimit;
    OneShotDelay focusPoll;
    bool focusHeldDuringInteraction = false;
    std::unique_ptr<HostedEditorInteractionMonitor> pointerPoller;

    JUCE_DECLARE_NON_COPYABLE (HostedEditorWindow)
};

constexpr bool HostedEditorWindow::primesOutOfSight() noexcept
{
   #if JUCE_LINUX
    return true;
   #else
    return false;
   #endif
}
} // namespace quenova
