#include "support/DesktopWindow.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>

#if QUENOVA_TEST_NEEDS_DISPLAY && JUCE_LINUX
 #include <X11/Xlib.h>
#endif

#ifndef QUENOVA_TEST_NEEDS_DISPLAY
 #define QUENOVA_TEST_NEEDS_DISPLAY 0
#endif

namespace
{
/** Turns a JUCE assertion raised while a test runs into a failure of that test: the test
    build logs assertions through juce::Logger instead of only printing them.
*/
class AssertionsFailTests final : public juce::Logger
{
    void logMessage (const juce::String& message) override
    {
        const bool isAssertion = message.startsWith ("JUCE Assertion failure");
        const bool inTest = ::testing::UnitTest::GetInstance()->current_test_info() != nullptr;

        if (isAssertion && inTest)
            ADD_FAILURE() << message;
        else
            std::fprintf (stderr, "%s\n", message.toRawUTF8());
    }
};

/** The GUI test programs open real windows: without an X server they would fail later and in
    odd ways, so they stop at once instead. Other programs never ask. */
#if QUENOVA_TEST_NEEDS_DISPLAY && JUCE_LINUX
constexpr bool needsDisplay = true;
#else
constexpr bool needsDisplay = false;
#endif

int refuseToRunWithoutDisplay (const char* program)
{
    std::fprintf (stderr, "%s needs an X display: run it under xvfb-run -a\n", program);
    return 1;
}

#if QUENOVA_TEST_NEEDS_DISPLAY && JUCE_LINUX
/** JUCE installs an X error handler only in a standalone application; in a plug-in the host's
    handler decides. Without one, Xlib's default handler ends the process at the first protocol
    error, such as a query of a window that a window manager has just destroyed. The GUI test
    programs stand in for the host: they report each error, and go on, as hosts do. */
int reportXError (Display* display, XErrorEvent* event)
{
    char text[128] = {};
    XGetErrorText (display, event->error_code, text, sizeof (text));
    std::fprintf (stderr, "X error: %s (request %d.%d, resource 0x%lx)\n", text,
                  static_cast<int> (event->request_code), static_cast<int> (event->minor_code),
                  event->resourceid);
    return 0;
}

void installHostXErrorHandler() { XSetErrorHandler (reportXError); }
#else
void installHostXErrorHandler() {}
#endif
} // namespace

namespace quenova::test
{
#if QUENOVA_TEST_NEEDS_DISPLAY && JUCE_LINUX
/** A connection of the tests' own, beside JUCE's, for requests JUCE has no call for. */
static Display* testDisplay()
{
    static Display* const display = XOpenDisplay (nullptr);
    return display;
}

void dropDisplayFocus()
{
    if (auto* display = testDisplay())
    {
        XSetInputFocus (display, PointerRoot, RevertToPointerRoot, CurrentTime);
        XFlush (display);
    }
}

void askWindowManagerToActivate (void* nativeWindowHandle)
{
    // A window manager may refuse the focus to an application's own request (openbox's focus
    // stealing prevention does, for a second test window), but it follows a pager's.
    auto* display = testDisplay();

    if (display == nullptr || nativeWindowHandle == nullptr)
        return;

    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window> (reinterpret_cast<juce::pointer_sized_uint> (nativeWindowHandle));
    event.xclient.message_type = XInternAtom (display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // the source: a pager
    event.xclient.data.l[1] = CurrentTime;

    XSendEvent (display, DefaultRootWindow (display), False,
                SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush (display);
}

ForeignWindow::ForeignWindow (juce::Rectangle<int> screenBounds)
{
    if (auto* display = testDisplay())
    {
        window = XCreateSimpleWindow (display, DefaultRootWindow (display), screenBounds.getX(), screenBounds.getY(),
                                      static_cast<unsigned int> (screenBounds.getWidth()),
                                      static_cast<unsigned int> (screenBounds.getHeight()), 0, 0, 0);
        XMapRaised (display, window);
        XSync (display, False);
    }
}

ForeignWindow::~ForeignWindow()
{
    if (auto* display = testDisplay(); display != nullptr && window != 0)
    {
        XDestroyWindow (display, window);
        XSync (display, False);
    }
}

bool ForeignWindow::takeFocus()
{
    auto* display = testDisplay();

    if (display == nullptr || window == 0)
        return false;

    XWindowAttributes attributes {};

    if (XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable)
        XSetInputFocus (display, window, RevertToPointerRoot, CurrentTime);

    askWindowManagerToActivate (reinterpret_cast<void*> (static_cast<juce::pointer_sized_uint> (window)));
    XSync (display, False);

    Window focused = 0;
    int revert = 0;
    XGetInputFocus (display, &focused, &revert);
    return focused == window;
}

NativeWindowState readNativeWindowState (void* nativeWindowHandle)
{
    auto* display = testDisplay();

    if (display == nullptr || nativeWindowHandle == nullptr)
        return {};

    const auto window = static_cast<Window> (reinterpret_cast<juce::pointer_sized_uint> (nativeWindowHandle));
    XWindowAttributes attributes {};
    int x = 0, y = 0;
    Window child = 0;

    if (XGetWindowAttributes (display, window, &attributes) == 0
        || XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child) == 0)
        return {};

    return { { x, y, attributes.width, attributes.height }, attributes.map_state == IsViewable,
             attributes.override_redirect == False };
}
#else
ForeignWindow::ForeignWindow (juce::Rectangle<int>) {}
ForeignWindow::~ForeignWindow() = default;
bool ForeignWindow::takeFocus() { return false; }
void askWindowManagerToActivate (void*) {}
void dropDisplayFocus() {}
NativeWindowState readNativeWindowState (void*) { return {}; }
#endif
} // namespace quenova::test

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // Listing the tests needs no display: ctest lists them wherever it runs.
    const bool checkDisplay = needsDisplay && ! ::testing::GTEST_FLAG (list_tests);
    const auto* displayName = std::getenv ("DISPLAY");

    if (checkDisplay && (displayName == nullptr || *displayName == 0))
        return refuseToRunWithoutDisplay (argv[0]);

    if (checkDisplay)
        installHostXErrorHandler();

    // The main thread is the message thread, as in a host.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    // DISPLAY may name a server that is not there.
    if (checkDisplay && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        return refuseToRunWithoutDisplay (argv[0]);

    AssertionsFailTests assertionLogger;
    juce::Logger::setCurrentLogger (&assertionLogger);

    const int result = RUN_ALL_TESTS();

    juce::Logger::setCurrentLogger (nullptr);
    return result;
}
