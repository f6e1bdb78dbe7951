#include "ui/kit/WindowManagerBypass.h"

// Compiled on its own (never in a batch): Xlib's macros (None, Status, KeyPress...) would break
// the files that follow it.
#include <X11/Xlib.h>

/*  Implementation notes

    JUCE loads libX11 at run time and keeps its connection to itself, so this opens the loaded
    library again and makes a short connection of its own: window attributes belong to the server,
    and any client may change them. The change is synchronised before returning, so it is in
    force when JUCE's own connection maps the window afterwards. Errors (a window destroyed
    meanwhile) are trapped: in a plug-in the host's X error handler is in charge, and a default
    handler ends the process.
*/

namespace quenova
{
namespace
{
int ignoreXError (Display*, XErrorEvent*) { return 0; }

class X11Calls
{
public:
    X11Calls()
    {
        // The library JUCE itself loads; where it is missing there is no window to change.
        if (! library.open ("libX11.so.6"))
            return;

        openDisplay = reinterpret_cast<decltype (openDisplay)> (library.getFunction ("XOpenDisplay"));
        closeDisplay = reinterpret_cast<decltype (closeDisplay)> (library.getFunction ("XCloseDisplay"));
        changeAttributes = reinterpret_cast<decltype (changeAttributes)> (library.getFunction ("XChangeWindowAttributes"));
        setErrorHandler = reinterpret_cast<decltype (setErrorHandler)> (library.getFunction ("XSetErrorHandler"));
        sync = reinterpret_cast<decltype (sync)> (library.getFunction ("XSync"));
    }

    bool isComplete() const noexcept
    {
        return openDisplay != nullptr && closeDisplay != nullptr && changeAttributes != nullptr
            && setErrorHandler != nullptr && sync != nullptr;
    }

    juce::DynamicLibrary library;
    decltype (&XOpenDisplay) openDisplay = nullptr;
    decltype (&XCloseDisplay) closeDisplay = nullptr;
    decltype (&XChangeWindowAttributes) changeAttributes = nullptr;
    decltype (&XSetErrorHandler) setErrorHandler = nullptr;
    decltype (&XSync) sync = nullptr;
};
} // namespace

bool setBypassesWindowManager (juce::Component& desktopWindow, bool bypasses)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto* peer = desktopWindow.getPeer();

    if (peer == nullptr || peer->getNativeHandle() == nullptr)
        return false;

    const X11Calls x11;

    if (! x11.isComplete())
        return false;

    auto* display = x11.openDisplay (nullptr);

    if (display == nullptr)
        return false;

    XSetWindowAttributes attributes {};
    attributes.override_redirect = bypasses ? True : False;
    const auto window = static_cast<Window> (reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle()));

    const auto previousHandler = x11.setErrorHandler (ignoreXError);
    x11.changeAttributes (display, window, CWOverrideRedirect, &attributes);
    x11.sync (display, False);
    x11.setErrorHandler (previousHandler);
    x11.closeDisplay (display);
    return true;
}
} // namespace quenova
