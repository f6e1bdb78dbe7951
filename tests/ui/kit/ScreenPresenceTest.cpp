#include "ui/kit/ScreenPresence.h"

#include "support/MessagePump.h"
#include "ui/kit/UiClock.h"

#include <gtest/gtest.h>

// A host embeds a plug-in's editor as a child window of one of its own windows, and some hosts
// close the plug-in window by hiding theirs: the editor's window is then off the screen although
// neither it nor its window manager state changed.

namespace quenova
{
namespace
{
/** A host's window with a component embedded in it as a child window, both shown. */
struct PresenceHostWindow
{
    PresenceHostWindow()
    {
        host.setSize (300, 200);
        host.addToDesktop (0);
        host.setVisible (true);
        embedded.setSize (200, 100);
        embedded.setVisible (true);
        embedded.addToDesktop (0, host.getWindowHandle());
    }

    ~PresenceHostWindow()
    {
        embedded.removeFromDesktop();
        host.removeFromDesktop();
    }

    bool waitUntilEmbeddedIsOnScreen() const
    {
        return test::pumpMessagesUntil ([this] { return isOnScreen (embedded); });
    }

    juce::Component host, embedded;
};
} // namespace

TEST (ScreenPresence, AWindowIsOffTheScreenWhileItsHostHidesTheWindowItIsEmbeddedIn)
{
    PresenceHostWindow windows;
    ASSERT_TRUE (windows.waitUntilEmbeddedIsOnScreen());

    windows.host.setVisible (false);
    EXPECT_TRUE (windows.embedded.isVisible());
    EXPECT_FALSE (isOnScreen (windows.embedded));

    windows.host.setVisible (true);
    EXPECT_TRUE (windows.waitUntilEmbeddedIsOnScreen());

    windows.embedded.setVisible (false);
    EXPECT_FALSE (isOnScreen (windows.embedded));
    EXPECT_FALSE (isOnScreen (juce::Component())) << "no window";
}

TEST (ScreenPresence, KeepsItsAnswerUntilAChangeAPaintOrHalfASecondMakesItAskTheWindowAgain)
{
    ManualUiClock clock;
    PresenceHostWindow windows;
    ASSERT_TRUE (windows.waitUntilEmbeddedIsOnScreen());
    ScreenPresence presence (windows.embedded);
    ASSERT_TRUE (presence.isShowing());

    // Nothing tells the embedded window that its host hid it: the kept answer stands until the
    // presence asks again.
    windows.host.setVisible (false);
    clock.advance (static_cast<int> (ScreenPresence::windowRecheckMilliseconds) - 1);
    EXPECT_TRUE (presence.isShowing());
    clock.advance (1);
    EXPECT_FALSE (presence.isShowing());

    // A window shown again is painted before anything else tells of it.
    windows.host.setVisible (true);
    ASSERT_TRUE (windows.waitUntilEmbeddedIsOnScreen());
    EXPECT_FALSE (presence.isShowing());
    presence.painted();
    EXPECT_TRUE (presence.isShowing());

    // The component's own visibility counts at every call, and its change asks the window again.
    windows.embedded.setVisible (false);
    EXPECT_FALSE (presence.isShowing());
    windows.embedded.setVisible (true);
    EXPECT_TRUE (presence.isShowing());

    // So does a move to another window.
    windows.embedded.removeFromDesktop();
    EXPECT_FALSE (presence.isShowing());
    windows.embedded.addToDesktop (0, windows.host.getWindowHandle());
    EXPECT_TRUE (presence.isShowing());
}
} // namespace quenova
