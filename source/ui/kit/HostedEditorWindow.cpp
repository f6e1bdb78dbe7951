#include "ui/kit/HostedEditorWindow.h"

#include "hosting/HostedEditorInteractionMonitor.h"
#include "ui/kit/WindowManagerBypass.h"

/*  Implementation notes

    The window listens to its own mouse events and to those of every nested child, so a press
    may reach mouseDown() twice (once as the window's own event, once as a listener's); the
    interaction flag makes the second one do nothing. The pointer poller reports the same press
    again for components the framework sees, and alone for a native child editor.
*/

namespace quenova
{
HostedEditorWindow::HostedEditorWindow (const juce::String& title, WindowHandler closeHandlerToUse,
                                        WindowHandler escapeHandlerToUse, InteractionHandler interactionHandlerToUse)
    : juce::DocumentWindow (title, juce::Colour (0xff111111), juce::DocumentWindow::allButtons, false),
      closeHandler (std::move (closeHandlerToUse)),
      escapeHandler (std::move (escapeHandlerToUse)),
      interactionHandler (std::move (interactionHandlerToUse))
{
    // Onto the desktop only once styled: restyling a window that is on the desktop recreates it
    // and brings it to the front, which on Linux maps it although it is hidden, so an empty
    // window would show (and a window manager take charge of it) long before its reveal.
    setUsingNativeTitleBar (true);
    setResizable (true, false);
    addToDesktop();
    addMouseListener (this, true);

    pointerPoller = std::make_unique<HostedEditorInteractionMonitor> (*this, [this] (bool begins)
    {
        if (begins)
            beginInteraction();
        else
            endInteraction();
    });
}

HostedEditorWindow::~HostedEditorWindow()
{
    pointerPoller.reset();
    endInteraction();
    removeMouseListener (this);
    closeHandler = nullptr;
    escapeHandler = nullptr;
    interactionHandler = nullptr;
}

//==============================================================================
void HostedEditorWindow::primeEditorVisible()
{
    if (getContentComponent() == nullptr)
        return;

    centreAtEditorSize();
    setReceivesClicks (false);
    setAlpha (0.0f);

    if constexpr (primesOutOfSight())
    {
        // Beyond every display: mapped, so the native editor attaches and shows, but never seen
        // half-built. A window manager would pull a window it manages back onto the screen, and
        // lets go of one only as it is mapped anew (a reveal primed again is shown already).
        if (! bypassingWindowManager)
        {
            if (isVisible())
                setVisible (false);

            bypassingWindowManager = setBypassesWindowManager (*this, true);
        }

        const auto displays = juce::Desktop::getInstance().getDisplays().getTotalBounds (true);
        setTopLeftPosition (displays.getRight() + getWidth() + 100, displays.getBottom() + getHeight() + 100);
    }

    setVisible (true);
}

void HostedEditorWindow::revealEditor()
{
    if (getContentComponent() == nullptr)
        return;

    // Handed back to the window manager (as it hides), which takes a window only as it is mapped.
    const auto mapsAnew = bypassingWindowManager;

    if (mapsAnew)
        setVisible (false);

    centreAtEditorSize();
    setReceivesClicks (true);
    setAlpha (1.0f);
    setVisible (true);

    // Shown anew, the hosted view fits the window to the editor's own size again.
    if (mapsAnew)
        centreAtEditorSize();

    toFront (true);
}

void HostedEditorWindow::hideEditor()
{
    endInteraction();
    setVisible (false);
    setAlpha (1.0f);
    setReceivesClicks (true);
}

//==============================================================================
void HostedEditorWindow::mouseDown (const juce::MouseEvent&)
{
    beginInteraction();
}

void HostedEditorWindow::mouseUp (const juce::MouseEvent&)
{
    endInteraction();
}

void HostedEditorWindow::mouseDrag (const juce::MouseEvent&)
{
    noteInput();
}

void HostedEditorWindow::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&)
{
    noteInput();
}

bool HostedEditorWindow::keyPressed (const juce::KeyPress& key)
{
    noteInput();

    if (key.getKeyCode() != juce::KeyPress::escapeKey || key.getModifiers().isAnyModifierKeyDown())
        return false;

    if (! escapeHandler)
        return false;

    escapeHandler (*this);
    return true;
}

void HostedEditorWindow::closeButtonPressed()
{
    endInteraction();

    if (closeHandler)
    {
        closeHandler (*this);
        return;
    }

    hideEditor();
    clearContentComponent();
}

void HostedEditorWindow::activeWindowStatusChanged()
{
    // A release that happens in another window never reaches this one.
    if (! isActiveWindow())
        endInteraction();
}

void HostedEditorWindow::visibilityChanged()
{
    juce::DocumentWindow::visibilityChanged();

    if (! isVisible())
    {
        endInteraction();
        handBackToWindowManager();
    }
}

//==============================================================================
void HostedEditorWindow::beginInteraction()
{
    if (interactionActive || ! interactionHandler)
        return;

    interactionActive = true;
    idleLimit.start (interactionIdleLimitMilliseconds, [this] { endInteraction(); });
    focusHeldDuringInteraction = holdsFocus();
    focusPoll.start (focusPollMilliseconds, [this] { watchFocus(); });
    interactionHandler (true);
}

void HostedEditorWindow::endInteraction()
{
    if (! interactionActive)
        return;

    interactionActive = false;
    idleLimit.cancel();
    focusPoll.cancel();

    if (interactionHandler)
        interactionHandler (false);
}

void HostedEditorWindow::noteInput()
{
    if (interactionActive)
        idleLimit.start (interactionIdleLimitMilliseconds, [this] { endInteraction(); });
}

void HostedEditorWindow::watchFocus()
{
    // The framework reports a window inactive only when focus moves to another of its own
    // windows or another application; in a plug-in the host's windows are neither. So the
    // focus itself is watched, from the moment the window (or its embedded editor) held it.
    if (! interactionActive)
        return;

    const auto focused = holdsFocus();

    if (focusHeldDuringInteraction && ! focused)
    {
        endInteraction();
        return;
    }

    focusHeldDuringInteraction = focusHeldDuringInteraction || focused;
    focusPoll.start (focusPollMilliseconds, [this] { watchFocus(); });
}

bool HostedEditorWindow::holdsFocus() const
{
    // The peer counts the windows embedded in it (a native child editor) as its own.
    auto* peer = getPeer();
    return peer != nullptr && peer->isFocused();
}

void HostedEditorWindow::centreAtEditorSize()
{
    centreWithSize (juce::jmax (getWidth(), minimumWidth), juce::jmax (getHeight(), minimumHeight));
}

void HostedEditorWindow::handBackToWindowManager()
{
    // Called as the window hides: a manager takes a window only as it is mapped.
    if (bypassingWindowManager)
    {
        setBypassesWindowManager (*this, false);
        bypassingWindowManager = false;
    }
}

void HostedEditorWindow::setReceivesClicks (bool receives)
{
    setInterceptsMouseClicks (receives, receives);
}
} // namespace quenova
