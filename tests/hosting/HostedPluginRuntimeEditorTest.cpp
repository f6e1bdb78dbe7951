/*
 * Checks the editor that the runtime hands out for its hosted child: when one may be created, when
 * it counts as visible, and how mouse gestures in it become change events. The tests call the
 * editor's mouse handlers by hand and move a test clock, so delays of a few milliseconds can be
 * pinned exactly. The end of a gesture is posted as a message, so the message loop has to be
 * pumped before its effects are checked. The last tests cover lifetimes: an editor that outlasts
 * its child's place in the runtime, or the runtime itself.
 */
#include "hosting/AuthoringPreviewRunner.h"
#include "hosting/EditorChildRuntime.h"

#include "support/MessagePump.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
constexpr int editorCutoff = 0;

/** A press or release of the left button on `component`, as the framework delivers it. */
juce::MouseEvent mouseEventOn (juce::Component& component)
{
    const auto now = juce::Time::getCurrentTime();
    // The component is passed as both target and originator, and one time serves as event time and
    // press time, which makes this a single click without a drag.
    return { juce::Desktop::getInstance().getMainMouseSource(), {}, juce::ModifierKeys::leftButtonModifier,
             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY,
             &component, &component, now, {}, now, 1, false };
}

class HostedPluginRuntimeEditorTest : public test::EditorChildRuntime
{
protected:
    // Gives -1 when there is no activity object, so a missing one cannot pass for a count of zero.
    int visibleEditors()
    {
        const auto activity = runtime.getAuthoringPreviewActivity();
        return activity != nullptr ? activity->visibleEditorCount.load() : -1;
    }

    /** Press and release on the editor's first child (the child's own editor). */
    void click (juce::Component& editor, const std::function<void()>& whileHeld = {})
    {
        // The event names the inner component but goes straight to the outer editor's handler, so
        // no real mouse input is needed.
        auto& target = editor.getNumChildComponents() > 0 ? *editor.getChildComponent (0) : editor;
        editor.mouseDown (mouseEventOn (target));

        // Runs between press and release, so a change made here falls inside the gesture.
        if (whileHeld)
            whileHeld();

        editor.mouseUp (mouseEventOn (target));
        test::pumpMessagesFor (5);   // the posted end of the gesture
    }

    // Acts as a window through its visible flag alone and is not put on the desktop. A JUCE
    // component starts hidden, so a test has to show it first.
    juce::Component window;
};

TEST_F (HostedPluginRuntimeEditorTest, OneEditorAtATimeWrapsTheChildsOwnEditor)
{
    auto editor = runtime.createCurrentEditor (0);
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWidth(), 200);
    EXPECT_EQ (editor->getHeight(), 120);
    EXPECT_NE (authoring->getActiveEditor(), nullptr);
    EXPECT_EQ (runtime.createCurrentEditor (0), nullptr) << "the child already shows one";

    // Closing the editor frees the child's single slot. The editor created next is a temporary,
    // gone at the end of its statement.
    editor.reset();
    EXPECT_EQ (authoring->getActiveEditor(), nullptr);
    EXPECT_NE (runtime.createCurrentEditor (0), nullptr);

    HostedPluginRuntime empty;
    EXPECT_EQ (empty.createCurrentEditor (0), nullptr);
}

TEST_F (HostedPluginRuntimeEditorTest, WithAMountIdOnlyTheOpenMountGetsAnEditor)
{
    const auto mountId = runtime.beginCurrentEditorMount (false);
    EXPECT_EQ (runtime.createCurrentEditor (0), nullptr) << "a mount is open";
    EXPECT_EQ (runtime.createCurrentEditor (mountId + 1), nullptr);

    auto editor = runtime.createCurrentEditor (mountId);
    ASSERT_NE (editor, nullptr);
    editor.reset();

    // The same id was accepted a moment ago; it is refused as soon as the cancel is requested,
    // with no time passing on the clock.
    runtime.cancelCurrentEditorMount (mountId);
    EXPECT_EQ (runtime.createCurrentEditor (mountId), nullptr) << "cancelling";
}

TEST_F (HostedPluginRuntimeEditorTest, OpeningWithoutAMountUndoesWhatTheEditorChanged)
{
    authoring->onEditorCreated = [] (test::EditorTestChild& child) { child.parameter (editorCutoff).setValueNotifyingHost (0.9f); };
    auto editor = runtime.createCurrentEditor (0);
    ASSERT_NE (editor, nullptr);

    // What the child's editor changes while it is created is put back at once.
    EXPECT_FLOAT_EQ (valueOf (editorCutoff), 0.5f);
    EXPECT_NE (runtime.getPostRestoreExpectation().program, -1) << "the echoes of opening are filtered";
}

TEST_F (HostedPluginRuntimeEditorTest, TheVisibleCountFollowsTheEditorAndItsWindow)
{
    auto editor = runtime.createCurrentEditor (0);
    EXPECT_EQ (visibleEditors(), 0) << "not in a window yet";

    window.setVisible (true);
    window.addAndMakeVisible (*editor);
    EXPECT_EQ (visibleEditors(), 1);

    // Only the parent's flag changes; the editor's own stays true, so the count has to follow the
    // parent too.
    window.setVisible (false);
    EXPECT_EQ (visibleEditors(), 0);
    window.setVisible (true);
    EXPECT_EQ (visibleEditors(), 1);

    juce::Component hiddenWindow;
    hiddenWindow.addChildComponent (*editor);   // moved into a hidden window
    EXPECT_EQ (visibleEditors(), 0);
    window.addAndMakeVisible (*editor);
    EXPECT_EQ (visibleEditors(), 1);

    // The editor is destroyed while still shown, so the count must drop without a hide coming
    // first.
    editor.reset();
    EXPECT_EQ (visibleEditors(), 0);
}

TEST_F (HostedPluginRuntimeEditorTest, AChildWithoutAnEditorGetsAGenericOneThatLeavesThePreviewIdle)
{
    runtime.clear();
    install (false);

    auto editor = runtime.createCurrentEditor (0);
    ASSERT_NE (editor, nullptr);
    window.setVisible (true);
    window.addAndMakeVisible (*editor);
    // Window and editor are both visible, as in the case that counts 1, so the 0 comes from the
    // generic editor not being counted.
    EXPECT_EQ (visibleEditors(), 0);
}

TEST_F (HostedPluginRuntimeEditorTest, AClickTheChildDoesNotReportBecomesOneOpaqueChangeTwentyMillisecondsLater)
{
    auto editor = runtime.createCurrentEditor (0);
    // Moves past the opening and discards what it queued, so the events compared below come from
    // the clicks.
    clock.advance (500);
    takeEvents();

    // The child reports its own edit while the button is held. That event is taken out first, so
    // the empty list after 20 ms shows that the gesture adds no second one.
    click (*editor, [this] { childMoves (editorCutoff, 0.8f); });
    runtime.drainParameterChanges();
    takeEvents();
    clock.advance (20);
    EXPECT_TRUE (takeEvents().empty()) << "the child reported its edit itself";

    click (*editor);
    clock.advance (19);
    EXPECT_TRUE (takeEvents().empty());
    clock.advance (1);
    EXPECT_EQ (takeEvents(), std::vector<std::string> { "persistent 1 -1 1" });

    // Two quick gestures: only the later one may count.
    click (*editor);
    // Comes before the first click's 20 ms are up and replaces its pending change; otherwise two
    // events would be listed.
    click (*editor);
    clock.advance (20);
    EXPECT_EQ (takeEvents(), std::vector<std::string> { "persistent 1 -1 1" });
}

TEST_F (HostedPluginRuntimeEditorTest, APressBeginsOneGestureThatSettlesThePostRestoreWindow)
{
    auto editor = runtime.createCurrentEditor (0);
    // Opening must leave an expectation that is present but unsettled, or the check after the
    // press would prove nothing.
    ASSERT_NE (runtime.getPostRestoreExpectation().program, -1);
    ASSERT_FALSE (runtime.getPostRestoreExpectation().settled);

    editor->mouseDown (mouseEventOn (*editor));
    EXPECT_TRUE (runtime.getPostRestoreExpectation().settled);

    // A second press while one is held, and a second release before the first is handled, are ignored.
    editor->mouseDown (mouseEventOn (*editor));
    editor->mouseUp (mouseEventOn (*editor));
    editor->mouseUp (mouseEventOn (*editor));
    test::pumpMessagesFor (5);
    const auto serial = runtime.getPointerGestureSerial();
    EXPECT_EQ (serial, 1u);
}

TEST_F (HostedPluginRuntimeEditorTest, TheEditorKeepsAReplacedChildAliveUntilItCloses)
{
    bool authoringDeleted = false;
    authoring->onDestroyed = [&authoringDeleted] { authoringDeleted = true; };
    auto editor = runtime.createCurrentEditor (0);
    runtime.clear();
    // Waits until the runtime has let go of the retired pair; from then on the open editor is what
    // keeps the child alive.
    test::pumpMessagesUntil ([this] { return runtime.getRetiredPairCount() == 0; });
    EXPECT_FALSE (authoringDeleted);

    // A gesture in the stale editor changes nothing.
    const auto count = runtime.getExternalNotificationCount();
    click (*editor);
    clock.advance (20);
    EXPECT_EQ (runtime.getExternalNotificationCount(), count);
    EXPECT_TRUE (takeEvents().empty());

    // No message pumping follows, so closing the editor must delete the child right away.
    editor.reset();
    EXPECT_TRUE (authoringDeleted);
}

TEST_F (HostedPluginRuntimeEditorTest, AnEditorOutlivingItsRuntimeDoesNothing)
{
    // Declared outside the block so that it outlives `other`, which is destroyed at the closing
    // brace.
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    {
        HostedPluginRuntime other;
        other.prepare (48000.0, 64, 2);
        ASSERT_TRUE (other.installChildPairForTesting (std::make_unique<test::EditorTestChild>(), std::make_unique<test::EditorTestChild>(),
                                                       test::EditorTestChild::describe())
                         .succeeded);
        editor = other.createCurrentEditor (0);
        ASSERT_NE (editor, nullptr);
    }

    click (*editor);
    clock.advance (100);
    editor.reset();
}
} // namespace
} // namespace quenova
