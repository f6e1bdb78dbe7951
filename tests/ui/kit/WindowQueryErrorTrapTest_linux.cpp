#include <gtest/gtest.h>

// The framework's X11 declarations, which only its own sources see otherwise; after the test
// framework, which Xlib's macros (Bool, None) would break.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

namespace quenova
{
namespace
{
/** Stands in for a host's X error handler, which in a plug-in decides what an error does; Xlib's
    default one ends the process. */
int windowQueryHostErrors = 0;

int countWindowQueryHostError (::Display*, XErrorEvent*)
{
    ++windowQueryHostErrors;
    return 0;
}

/** A window of another client that is already gone, as a window manager's frame or another
    application's focused window may be by the time the framework asks about it. */
::Window destroyedForeignWindow()
{
    auto* other = XOpenDisplay (nullptr);

    if (other == nullptr)
        return 0;

    const auto window = XCreateSimpleWindow (other, DefaultRootWindow (other), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow (other, window);
    XCloseDisplay (other);
    return window;
}
} // namespace

TEST (WindowQueryErrorTrap, AQueryOfAWindowDestroyedMeanwhileNeverReachesTheHostsErrorHandler)
{
    auto* windowSystem = juce::XWindowSystem::getInstance();
    auto* display = windowSystem->getDisplay();
    ASSERT_NE (display, nullptr);

    juce::Component ours;
    ours.addToDesktop (0);
    const auto oursHandle = static_cast<::Window> (reinterpret_cast<juce::pointer_sized_uint> (ours.getWindowHandle()));
    const auto gone = destroyedForeignWindow();
    ASSERT_NE (gone, 0u);

    windowQueryHostErrors = 0;
    const auto hostHandler = XSetErrorHandler (countWindowQueryHostError);
    EXPECT_FALSE (windowSystem->isParentWindowOf (oursHandle, gone));
    XSync (display, False);
    EXPECT_EQ (windowQueryHostErrors, 0) << "the query's BadWindow reached the host";

    // Only that query's own error is caught: the host still hears of the others.
    XMapWindow (display, gone);
    XSync (display, False);
    EXPECT_EQ (windowQueryHostErrors, 1);

    XSetErrorHandler (hostHandler);
}
} // namespace quenova
