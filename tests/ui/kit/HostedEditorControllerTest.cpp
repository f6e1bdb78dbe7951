/*
 * Drives the controller that opens, primes, reveals and closes the native editor window of a
 * hosted instrument, against a real processor and a real display. A test calls open, which leaves
 * a hidden window and a pending reveal in the session, and then repeats serviceMount while pumping
 * messages until nothing is pending. Dismounting empties the window and either keeps it for reuse
 * or destroys it. Deadlines run on the manual clock, so a test can cross them at once, while
 * loading and display events need the message pump and real time. Mouse presses are synthetic and
 * are judged by the processor's host gesture depth, which must return to zero.
 */
#include "processor/PluginProcessorTestAccess.h"
#include "support/DesktopWindow.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "ui/kit/HostedEditorController.h"
#include "ui/kit/UiClock.h"

#include <gtest/gtest.h>

#include <memory>

namespace quenova
{
namespace
{
constexpr int hostedEditorLoadTimeoutMilliseconds = 20000;

int hostedEditorThreadCount()
{
    // Linux lists each thread of a process as a directory under /proc/self/task, so the number of
    // directories is the number of threads.
    return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories);
}

// Builds a left-button event at the component's origin, with the same component as target and
// originator. With down false the event carries no button, as after a release.
juce::MouseEvent hostedEditorPress (juce::Component& component, bool down)
{
    const auto mods = down ? juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier) : juce::ModifierKeys();
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, mods,
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &component, &component, now, {}, now, 1, false);
}

/** A prepared processor whose track 0 hosts the VST3 test instrument, a controller wired the way
    the editor wires it, and a manual clock for the service pass's deadlines. The display's own
    events still run in real time: the mount's settling is the child's. */
class HostedEditorControllerTest : public ::testing::Test
{
protected:
    // The callbacks are set before the instrument is loaded, so that they are in place before a
    // test can open an editor. If the load fails, the ASSERT marks the test as failed and its body
    // does not run.
    void SetUp() override
    {
        processor->prepareToPlay (48000.0, 256);
        controller.canOpenEditors = [this] { return editorsInStep; };
        controller.currentTopologyGeneration = [this] { return processor->getTrackLayoutRevision(); };
        controller.requestService = [this] { ++serviceRequests; };
        // Stands in for the owner: the window only reports the close, and the dismount is made
        // here. The false asks for the window to be kept, which the close test relies on.
        controller.onWindowClose = [this] (HostedEditorWindow& window)
        {
            ++closes;
            EXPECT_EQ (&window, session.window.get());
            controller.dismount (0, session, false);
        };
        controller.onWindowEscape = [this] (HostedEditorWindow&) { ++escapes; };
        ASSERT_TRUE (loadInstrument (0, test::testInstrumentBundle()));
    }

    // A dismount may need several passes: it is repeated under the message pump until it returns
    // true, and only then are the processor's resources released.
    void TearDown() override
    {
        controller.dismount (0, session, true);
        test::pumpMessagesUntil ([this] { return controller.dismount (0, session, true); });
        processor->releaseResources();
    }

    // Loads a bundle and waits until that load has finished. On a track that already hosts an
    // instrument, hasPlugin is true from the start, so the revision must also have passed the one
    // read beforehand: with 3 before, a state of 3 is still the old instrument and 4 is the new
    // one.
    bool loadInstrument (int track, const juce::String& bundle)
    {
        const auto before = processor->getHostedPluginRevision (track);

        if (! processor->loadPluginFromFileIfTopologyMatches (track, processor->getTrackLayoutRevision(), juce::File (bundle)))
            return false;

        return test::pumpMessagesUntil ([&]
        {
            const auto state = processor->getHostedPluginLoadState (track, processor->getTrackLayoutRevision());
            return state.hasPlugin && ! state.busy && state.revision > before;
        }, hostedEditorLoadTimeoutMilliseconds);
    }

    /** Runs the owner's service pass, 20 ms of the manual clock apart, until nothing is pending. */
    bool serviceUntilSettled (HostedEditorController::Session& which, int trackIndex = 0)
    {
        // Settled means only that no reveal is pending, which is also so after a mount that was
        // given up. Callers that need a visible window have to check for it, as openAndReveal
        // does.
        return test::pumpMessagesUntil ([&]
        {
            controller.serviceMount (trackIndex, which);
            // Each pass costs 20 ms of manual time however long it really took, so 50 passes bring
            // a deadline one second nearer.
            clock.advance (20);
            return ! which.revealPending;
        }, 10000);
    }

    // The order matters: open creates the window, the service passes reveal it, and only then is
    // the visibility worth reading.
    bool openAndReveal()
    {
        return controller.open (0, session) && serviceUntilSettled (session) && session.window != nullptr
               && session.window->isVisible();
    }

    // The member order sets the lifetimes: the session with its window is destroyed first, then
    // the controller, then the processor it refers to, and the clock last.
    ManualUiClock clock;
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    HostedEditorController controller { *processor };
    HostedEditorController::Session session;
    bool editorsInStep = true;
    int serviceRequests = 0, closes = 0, escapes = 0;
};

TEST_F (HostedEditorControllerTest, OpensHiddenPrimesOutOfSightAndRevealsCentredOnceTheMountSettles)
{
    // Open returns with the window created but hidden. The remaining work is left to the service
    // pass, which is why a request for one is expected below.
    ASSERT_TRUE (controller.open (0, session));
    ASSERT_NE (session.window, nullptr);
    EXPECT_EQ (session.window->getName(), "Hosted Instrument - Track 01");
    EXPECT_TRUE (session.window->isOnDesktop());
    EXPECT_FALSE (session.window->isVisible());
    EXPECT_TRUE (session.revealPending);
    EXPECT_NE (session.mountId, 0u);
    EXPECT_GT (serviceRequests, 0);

    // While primed the window is shown but out of the user's reach, also past a window manager,
    // which keeps a window it manages on the screen. The service pass waits while the server
    // has not yet shown it, so that its place is the one the user would see.
    const auto displays = juce::Desktop::getInstance().getDisplays().getTotalBounds (true);
    // Latches once the primed state has been checked, so those checks run once. The expectation
    // after the loop fails if the reveal came without that state ever being seen.
    auto sawPrimed = false;
    ASSERT_TRUE (test::pumpMessagesUntil ([&]
    {
        // Nothing of it reaches the screen before the priming, not even an empty frame.
        if (! session.primed && ! sawPrimed)
        {
            EXPECT_FALSE (test::readNativeWindowState (session.window->getWindowHandle()).viewable);
        }

        if (! sawPrimed && session.primed && session.window->isVisible())
        {
            // Both start as true, so the check fails if the call leaves either of them set.
            auto itself = true, children = true;
            session.window->getInterceptsMouseClicks (itself, children);
            EXPECT_FALSE (itself || children);

            if (HostedEditorWindow::primesOutOfSight())
            {
                const auto primed = test::readNativeWindowState (session.window->getWindowHandle());

                if (! primed.viewable)
                    return false;

                EXPECT_FALSE (displays.intersects (primed.boundsOnRoot)) << primed.boundsOnRoot.toString();
            }

            sawPrimed = true;
        }

        controller.serviceMount (0, session);
        clock.advance (20);
        return ! session.revealPending;
    }, 10000));
    EXPECT_TRUE (sawPrimed);

    auto& window = *session.window;
    EXPECT_TRUE (window.isVisible());
    EXPECT_EQ (window.getAlpha(), 1.0f);
    EXPECT_GE (window.getWidth(), HostedEditorWindow::minimumWidth);
    EXPECT_GE (window.getHeight(), HostedEditorWindow::minimumHeight);
    EXPECT_TRUE (displays.contains (window.getBounds().getCentre()));
    // The framework's own visibility can run ahead of the display server, so the native state is
    // waited for.
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return test::readNativeWindowState (window.getWindowHandle()).viewable; }));
    EXPECT_TRUE (test::readNativeWindowState (window.getWindowHandle()).managed) << "handed back to the window manager";
    EXPECT_NE (window.getContentComponent(), nullptr);
    // A settled mount gives up its ID, and zero stands for no mount in progress; the target now
    // shows what the window holds.
    EXPECT_EQ (session.mountId, 0u);
    EXPECT_NE (session.target, nullptr);

    // Open on a shown window only fronts it; on a pending reveal only asks for a service pass.
    auto* const shown = session.window.get();
    ASSERT_TRUE (controller.open (0, session));
    EXPECT_EQ (session.window.get(), shown);
    EXPECT_FALSE (session.revealPending);
}

TEST_F (HostedEditorControllerTest, RefusesWhileOutOfStepOrWithoutAnInstrument)
{
    editorsInStep = false;
    EXPECT_FALSE (controller.open (0, session));
    EXPECT_EQ (session.window, nullptr);

    editorsInStep = true;
    // Track 1 is new and empty, so this time the refusal comes from the missing instrument and not
    // from canOpenEditors.
    ASSERT_TRUE (processor->insertTrackAfter (0, false));
    EXPECT_FALSE (controller.open (1, session));
    EXPECT_EQ (session.window, nullptr);
    EXPECT_FALSE (session.revealPending);
}

TEST_F (HostedEditorControllerTest, CloseButtonAndEscapeReachTheOwnerAndShiftEscapeDoesNot)
{
    ASSERT_TRUE (openAndReveal());
    auto& window = *session.window;

    // Shift+Escape goes first, while the counter is still zero, and must come back unhandled so
    // that it stays available to others.
    EXPECT_FALSE (window.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_EQ (escapes, 0);
    EXPECT_TRUE (window.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    EXPECT_EQ (escapes, 1);
    // Escape only calls the owner's callback, and the fixture's callback just counts, so the
    // window stays open.
    EXPECT_TRUE (window.isVisible());

    window.closeButtonPressed();
    EXPECT_EQ (closes, 1);
    ASSERT_TRUE (serviceUntilSettled (session));
    ASSERT_NE (session.window, nullptr);   // a close keeps the window for the next open
    EXPECT_FALSE (session.window->isVisible());
    EXPECT_EQ (session.window->getContentComponent(), nullptr);
    EXPECT_EQ (session.target, nullptr);

    // The kept window is reused and filled again.
    auto* const kept = session.window.get();
    // Reopening must fill the kept window: the same pointer comes back, now with content again.
    ASSERT_TRUE (openAndReveal());
    EXPECT_EQ (session.window.get(), kept);
    EXPECT_NE (session.window->getContentComponent(), nullptr);
}

// Presses twice and ends the gesture in four different ways. The depth must go from 0 to 1, not 2,
// and back to 0, and a release that arrives afterwards must not take it below zero.
TEST_F (HostedEditorControllerTest, EveryPressIsOneHostGestureThatNeverStaysOpen)
{
    ASSERT_TRUE (openAndReveal());
    auto& window = *session.window;
    auto* const inside = window.getContentComponent();
    const auto depth = [this] { return PluginProcessorTestAccess::hostGestureDepth (*processor); };

    struct Case
    {
        const char* name;
        std::function<void()> endWithoutRelease;
    };

    // Only the first case ends with a release; the other three end the press by hiding the window,
    // by letting the idle limit pass or by the close button.
    const std::vector<Case> cases {
        { "release", [&] { window.mouseUp (hostedEditorPress (*inside, false)); } },
        { "hidden", [&] { window.hideEditor(); } },
        { "idle limit", [&] { clock.advance (HostedEditorWindow::interactionIdleLimitMilliseconds); } },
        { "close button", [&] { window.closeButtonPressed(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // The hidden case leaves its content in place but the window out of sight, so the next
        // case has to show it again before pressing.
        if (! window.isVisible() && window.getContentComponent() != nullptr)
            window.revealEditor();

        ASSERT_EQ (depth(), 0);
        window.mouseDown (hostedEditorPress (*inside, true));
        window.mouseDown (hostedEditorPress (*inside, true));   // the listener's copy of the same press
        EXPECT_TRUE (window.isInteractionActive());
        EXPECT_EQ (depth(), 1);

        c.endWithoutRelease();
        EXPECT_FALSE (window.isInteractionActive());
        EXPECT_EQ (depth(), 0);
        window.mouseUp (hostedEditorPress (*inside, false));   // a late release changes nothing
        EXPECT_EQ (depth(), 0);
    }
}

TEST_F (HostedEditorControllerTest, LosingTheFocusEndsAPressWhoseReleaseNeverCame)
{
    // Native editors often grab the pointer: the release may land in another window.
    ASSERT_TRUE (openAndReveal());
    auto& window = *session.window;
    // The window needs the focus first, or there would be none to lose.
    ASSERT_TRUE (test::focusDesktopWindow (window));
    window.mouseDown (hostedEditorPress (*window.getContentComponent(), true));
    ASSERT_EQ (PluginProcessorTestAccess::hostGestureDepth (*processor), 1);

    // A window of the host's own: the framework still counts the process as in front.
    juce::Component elsewhere;
    elsewhere.setSize (200, 100);
    ASSERT_TRUE (test::showOnDesktopWithFocus (elsewhere));
    EXPECT_TRUE (test::pumpMessagesUntil ([&]
    {
        // Each step is one focus poll interval of manual time, so every pump pass makes the next
        // poll due.
        clock.advance (HostedEditorWindow::focusPollMilliseconds);
        return ! window.isInteractionActive();
    }));
    EXPECT_EQ (PluginProcessorTestAccess::hostGestureDepth (*processor), 0);
}

// With L as the idle limit, the press is at 0 and the drag at L - 1000. The gesture must still be
// open at 2L - 2000 and closed at 2L - 1000, which is L after the drag. The limit is therefore
// counted from the last input and not from the press.
TEST_F (HostedEditorControllerTest, InputDuringAPressKeepsItsGestureOpenPastTheIdleLimit)
{
    ASSERT_TRUE (openAndReveal());
    auto& window = *session.window;
    auto* const inside = window.getContentComponent();

    window.mouseDown (hostedEditorPress (*inside, true));
    clock.advance (HostedEditorWindow::interactionIdleLimitMilliseconds - 1000);
    window.mouseDrag (hostedEditorPress (*inside, true));
    clock.advance (HostedEditorWindow::interactionIdleLimitMilliseconds - 1000);
    EXPECT_TRUE (window.isInteractionActive());
    EXPECT_EQ (PluginProcessorTestAccess::hostGestureDepth (*processor), 1);

    clock.advance (1000);
    EXPECT_FALSE (window.isInteractionActive());
    EXPECT_EQ (PluginProcessorTestAccess::hostGestureDepth (*processor), 0);
}

TEST_F (HostedEditorControllerTest, AChildParameterGestureIsOneUndoableHostChange)
{
    ASSERT_TRUE (openAndReveal());
    // The window's content is the child's own editor, which gives access to the child processor
    // and its parameters.
    auto* editor = dynamic_cast<juce::AudioProcessorEditor*> (session.window->getContentComponent());
    ASSERT_NE (editor, nullptr);

    // What the VST3 host does when the child calls beginEdit, performEdit and endEdit.
    juce::AudioProcessorParameter* level = nullptr;

    for (auto* parameter : editor->getAudioProcessor()->getParameters())
        if (parameter->getName (64) == "Level")
            level = parameter;

    ASSERT_NE (level, nullptr);
    // Read before the gesture, so that the whole gesture can be measured as exactly one more
    // history entry.
    const auto entries = processor->getLocalHistoryPosition().nodeCount;

    level->beginChangeGesture();
    // The child's gesture reaches the host side through the message loop. Waiting for depth 1
    // makes sure that the value change falls inside the open gesture.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return PluginProcessorTestAccess::hostGestureDepth (*processor) == 1; }));
    level->setValueNotifyingHost (0.8f);
    level->endChangeGesture();
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return PluginProcessorTestAccess::hostGestureDepth (*processor) == 0; }));
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return processor->getLocalHistoryPosition().nodeCount == entries + 1; }))
        << processor->getLocalHistoryPosition().nodeCount << " entries, " << entries << " before";
}

TEST_F (HostedEditorControllerTest, ANewInstrumentOrAClearDestroysTheOldWindow)
{
    ASSERT_TRUE (openAndReveal());
    // A SafePointer turns null when its component is deleted. A raw pointer could not show this,
    // since a new window may get the same address.
    const juce::Component::SafePointer<HostedEditorWindow> first (session.window.get());

    // Swap: the shown window holds the old instrument's editor; the next open replaces it.
    ASSERT_TRUE (loadInstrument (0, test::testInstrumentBundle())) << processor->getStatusText (0);
    ASSERT_TRUE (controller.open (0, session));
    // The open call itself must have destroyed the old window, before any service pass has run.
    EXPECT_EQ (first, nullptr);
    ASSERT_TRUE (serviceUntilSettled (session));
    ASSERT_NE (session.window, nullptr);
    EXPECT_TRUE (session.window->isVisible());

    // Clear: nothing left to open, and the owner's dismount (on the revision change) closes it.
    processor->getTrackRuntime (0)->engine->clearHostedPlugin();
    // The clear finishes in the background, so the refusal is tested only once the processor
    // reports that the instrument is gone.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return ! processor->hasHostedPlugin (0); }));
    EXPECT_FALSE (controller.open (0, session));
    // Dismount returns true if it could finish at once; otherwise the service passes complete it.
    ASSERT_TRUE (controller.dismount (0, session, true) || serviceUntilSettled (session));
    EXPECT_EQ (session.window, nullptr);
    EXPECT_FALSE (controller.open (0, session));
    EXPECT_EQ (session.window, nullptr);
    EXPECT_FALSE (session.revealPending);
}

TEST_F (HostedEditorControllerTest, AMountThatNeverSettlesClosesAfterFifteenSeconds)
{
    ASSERT_TRUE (controller.open (0, session));
    controller.serviceMount (0, session);
    // The manual clock has not moved since the open, so the deadline can be compared exactly.
    EXPECT_EQ (session.mountDeadline, clock.nowMilliseconds() + HostedEditorController::mountDeadlineMilliseconds);

    // One millisecond past the deadline. The two service passes run without pumping messages in
    // between, so the mount gets no chance to settle first.
    clock.advance (static_cast<int> (HostedEditorController::mountDeadlineMilliseconds) + 1);
    controller.serviceMount (0, session);
    // The window goes in the same pass that finds the deadline over, while the mount ID may need
    // further passes before it returns to zero.
    EXPECT_EQ (session.window, nullptr);
    ASSERT_TRUE (serviceUntilSettled (session));
    EXPECT_EQ (session.mountId, 0u);
}

TEST_F (HostedEditorControllerTest, AStaleMountClosesInsteadOfRevealing)
{
    ASSERT_TRUE (controller.open (0, session));
    // The insertion falls between the open and its first service pass. The fixture reports the
    // track layout revision as the topology generation, so the pass meets another layout than the
    // one the mount was opened for. It must close even though the instrument is still on track 0.
    ASSERT_TRUE (processor->insertTrackAfter (0, false));
    controller.serviceMount (0, session);
    EXPECT_EQ (session.window, nullptr);
    ASSERT_TRUE (serviceUntilSettled (session));
}

TEST_F (HostedEditorControllerTest, ReopenAfterLoadWaitsForItsInstrumentAtMostThirtySeconds)
{
    const auto token = processor->getTrackLayoutRevision();
    // Read once for all cases: none of them loads anything, so this revision stays that of the
    // loaded instrument.
    const auto state = processor->getHostedPluginLoadState (0, token);

    struct Case
    {
        const char* name;
        std::uint64_t serial;
        int waitMilliseconds;
        bool opens;
    };

    // Only the first case matches the serial in time. The second waits for a revision one higher
    // than the loaded one, and the third has the right serial but comes one millisecond after the
    // deadline.
    const Case cases[] {
        { "its instrument", state.revision, 0, true },
        { "another instrument", state.revision + 1, 0, false },
        { "too late", state.revision, static_cast<int> (HostedEditorController::openAfterLoadDeadlineMilliseconds) + 1, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        session.openAfterLoad = true;
        session.openAfterLoadSerial = c.serial;
        // Set anew for each case, because the clock keeps running from one case to the next.
        session.openAfterLoadDeadline = clock.nowMilliseconds() + HostedEditorController::openAfterLoadDeadlineMilliseconds;
        clock.advance (c.waitMilliseconds);

        // The request is used up in all three cases, whether or not it opens anything; the pending
        // reveal is what tells them apart.
        EXPECT_TRUE (controller.serviceOpenAfterLoad (0, session, state));
        EXPECT_FALSE (session.openAfterLoad);
        EXPECT_EQ (session.revealPending, c.opens);
        ASSERT_TRUE (serviceUntilSettled (session));
        ASSERT_TRUE (controller.dismount (0, session, true) || serviceUntilSettled (session));
    }
}

TEST_F (HostedEditorControllerTest, AHundredOpenCloseCyclesLeaveNothingBehind)
{
    // One cycle runs before the counts are taken, so that the kept window and whatever the first
    // open sets up belong to the baseline.
    ASSERT_TRUE (openAndReveal());
    session.window->closeButtonPressed();
    ASSERT_TRUE (serviceUntilSettled (session));

    const auto desktopComponents = juce::Desktop::getInstance().getNumComponents();
    const auto threads = hostedEditorThreadCount();

    for (int cycle = 0; cycle < 100; ++cycle)
    {
        ASSERT_TRUE (openAndReveal()) << cycle;
        // Exactly one child each time: a reopened editor must not pile up hosting components from
        // earlier cycles.
        ASSERT_EQ (session.window->getContentComponent()->getNumChildComponents(), 1) << cycle;
        session.window->closeButtonPressed();
        ASSERT_TRUE (serviceUntilSettled (session)) << cycle;
    }

    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), desktopComponents);
    EXPECT_EQ (session.window->getContentComponent(), nullptr);
    // Threads may end a little after their work, so the count is polled, and a count below the
    // baseline is fine too.
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return hostedEditorThreadCount() <= threads; }))
        << hostedEditorThreadCount() << " threads, " << threads << " before";
    EXPECT_EQ (PluginProcessorTestAccess::hostGestureDepth (*processor), 0);
}
} // namespace
} // namespace quenova
