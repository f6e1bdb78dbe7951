/*
 * Tests how a desktop call-out is tied to the editor that holds its anchor, on a real X display
 * with real windows and focus. The fixture puts an editor and an anchor button in a window on the
 * screen; a case opens a call-out or menu, changes something, and pumps messages until the box
 * appears or goes. Counters shared with the panel's callbacks tell how often it reported a command
 * or a dismissal. Further cases cover hover help inside the call-out, the repaint of the area it
 * covered, and an anchor that has no editor above it.
 */
#include "support/DesktopWindow.h"
#include "support/MessagePump.h"
#include "ui/editor/PluginEditor.h"
#include "ui/editor/XTestInput.h"
#include "ui/kit/Menu.h"
#include "ui/kit/MenuHost.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <functional>
#include <memory>

namespace quenova
{
namespace
{
MenuItem commandItem (int id, const juce::String& label)
{
    MenuItem item;
    item.id = id;
    item.label = label;
    return item;
}

// Looks only at components placed directly on the desktop and returns the first call-out box, so
// the cases keep at most one open at a time.
juce::CallOutBox* findDesktopCallout()
{
    auto& desktop = juce::Desktop::getInstance();

    for (int index = 0; index < desktop.getNumComponents(); ++index)
        if (auto* box = dynamic_cast<juce::CallOutBox*> (desktop.getComponent (index)))
            return box;

    return nullptr;
}

juce::Component* findVisibleDesktopComponent (const juce::String& componentID)
{
    auto& desktop = juce::Desktop::getInstance();

    for (int index = 0; index < desktop.getNumComponents(); ++index)
        if (auto* component = desktop.getComponent (index); component->getComponentID() == componentID && component->isVisible())
            return component;

    return nullptr;
}

// A box can be on the desktop before it is showing, so both are awaited.
bool calloutShowsOnScreen()
{
    return test::pumpMessagesUntil ([] { auto* box = findDesktopCallout(); return box != nullptr && box->isShowing(); });
}

// Waits until the box itself has left the desktop. Its content may be deleted earlier, which the
// cases check through CountingPanel::panel.
bool calloutIsGone()
{
    return test::pumpMessagesUntil ([] { return findDesktopCallout() == nullptr; });
}

/** Records every area a window is asked to repaint through its components (an X server's
    expose request goes to the window's peer and is not recorded), and paints it as usual. */
class CalloutRepaintRecorder final : public juce::CachedComponentImage
{
public:
    explicit CalloutRepaintRecorder (juce::Component& ownerToWatch) : owner (ownerToWatch) {}

    // Nothing is cached: the component is painted afresh each time, so installing the recorder
    // leaves the window's look unchanged.
    void paint (juce::Graphics& g) override { owner.paintEntireComponent (g, true); }
    bool invalidateAll() override { return invalidate (owner.getLocalBounds()); }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        areas.add (area);
        // True lets JUCE pass the repaint on to the window; false would stop it here and the area
        // would stay unpainted.
        return true;
    }
    void releaseResources() override {}

    // In the watched component's own coordinates. Overlapping and adjoining areas add up, so a
    // region repainted in several pieces still counts as repainted.
    juce::RectangleList<int> areas;

private:
    juce::Component& owner;
};

/** A menu panel with counters on both of its callbacks. The counters outlive the test's stack: a
    call-out still open when a case ends reports its dismissal from the fixture's destructor. */
struct CountingPanel
{
    struct Counts
    {
        int commands = 0;
        int dismissals = 0;
    };

    explicit CountingPanel (LookAndFeel& lookAndFeel, bool showSearch = false)
    {
        MenuModel model;
        model.showSearch = showSearch;
        model.items.push_back (commandItem (1, "ONE"));
        // Both callbacks copy the shared pointer rather than capture `this`, so they can still run
        // after this struct has gone.
        owned = std::make_unique<MenuPanel> (lookAndFeel, std::move (model),
                                             [counts = counts] (int) { ++counts->commands; },
                                             [counts = counts] { ++counts->dismissals; });
        panel = owned.get();
    }

    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
    // Empty once launch has moved the panel into a call-out, so one CountingPanel serves one
    // launch.
    std::unique_ptr<MenuPanel> owned;
    // Keeps watching the panel after ownership has moved on, and turns null the moment the panel
    // is deleted.
    juce::Component::SafePointer<MenuPanel> panel;
};

/** The editor as a host shows it: inside a window on the screen, with a control to anchor
    call-outs to. */
class EditorBoundCalloutTest : public ::testing::Test
{
public:
    EditorBoundCalloutTest()
    {
        editor->setSize (640, 400);
        anchor.setBounds (20, 20, 80, 24);
        editor->addAndMakeVisible (anchor);

        window.setSize (640, 400);
        window.addAndMakeVisible (*editor);
        // Kept in a member because a constructor cannot use ASSERT_TRUE; cases that need the focus
        // assert it first.
        focused = test::showOnDesktopWithFocus (window);
    }

    ~EditorBoundCalloutTest() override
    {
        // Deleting the editor closes a call-out still bound to it while the window is on the
        // desktop. The last wait then lets the box go before the fixture's members are destroyed,
        // among them the LookAndFeel it was opened with.
        editor.reset();
        window.removeFromDesktop();
        calloutIsGone();
    }

    /** The window takes the focus back from the last call-out, which kept it when it closed. */
    bool focusWindow() { return test::focusDesktopWindow (window); }

    void launch (CountingPanel& panel)
    {
        const auto area = anchor.getScreenBounds();
        launchDesktopCallout (std::move (panel.owned), anchor, area);
    }

    LookAndFeel lookAndFeel;
    // Declared before the editor, which refers to it, so that it is destroyed after it.
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    std::unique_ptr<PluginEditor> editor = std::make_unique<PluginEditor> (*processor);
    juce::Component window;
    juce::TextButton anchor { "anchor" };
    bool focused = false;
};
} // namespace

// Each row takes the editor away in another way. The panel has to be deleted inside that very
// call, while the box may take a few messages longer, and exactly one dismissal and no command are
// reported.
TEST_F (EditorBoundCalloutTest, ClosesWhenTheEditorStopsShowingOrIsDeleted)
{
    const struct
    {
        const char* why;
        std::function<void (EditorBoundCalloutTest&)> takeAway;
    } rows[] = {
        { "editor hidden", [] (EditorBoundCalloutTest& t) { t.editor->setVisible (false); } },
        { "editor taken out of its window", [] (EditorBoundCalloutTest& t) { t.window.removeChildComponent (t.editor.get()); } },
        { "editor deleted", [] (EditorBoundCalloutTest& t) { t.editor.reset(); } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        if (editor == nullptr)
            editor = std::make_unique<PluginEditor> (*processor);
        // Undoes the previous row, which may have hidden the editor or taken it out of the window.
        editor->setVisible (true);
        window.addAndMakeVisible (*editor);
        ASSERT_TRUE (focusWindow());

        CountingPanel panel (lookAndFeel);
        launch (panel);
        ASSERT_TRUE (calloutShowsOnScreen());

        row.takeAway (*this);
        // No message is pumped between the change and this check, so a deletion that was merely
        // posted would fail it.
        EXPECT_EQ (panel.panel, nullptr) << "the panel goes at once, not when the box goes";
        EXPECT_TRUE (calloutIsGone());
        // Time for a second, late dismissal to arrive; without it the exact count below could pass
        // too early.
        test::pumpMessagesFor (50);
        EXPECT_EQ (panel.counts->dismissals, 1);
        EXPECT_EQ (panel.counts->commands, 0);
    }
}

// The same binding seen through showMenuAsync: its result callback stays silent when the editor
// goes, where a bare panel reports a dismissal.
TEST_F (EditorBoundCalloutTest, AMenuReportsNothingWhenItsEditorGoesAway)
{
    ASSERT_TRUE (focused);
    juce::PopupMenu menu;
    menu.addItem (1, "ONE");
    int calls = 0;
    showMenuAsync (lookAndFeel, anchor, menu, "MENU", [&calls] (int) { ++calls; }, false, false, 300, 10);
    ASSERT_TRUE (calloutShowsOnScreen());

    editor->setVisible (false);
    EXPECT_TRUE (calloutIsGone());
    test::pumpMessagesFor (50);
    EXPECT_EQ (calls, 0);
}

// The counterpart of the closing cases: hiding the anchor, or moving and resizing the editor while
// it stays visible, must not close the call-out.
TEST_F (EditorBoundCalloutTest, KeepsShowingWhileOtherComponentsChange)
{
    ASSERT_TRUE (focused);
    CountingPanel panel (lookAndFeel);
    launch (panel);
    ASSERT_TRUE (calloutShowsOnScreen());

    anchor.setVisible (false);
    editor->setBounds (10, 10, 600, 380);
    test::pumpMessagesFor (50);

    EXPECT_NE (panel.panel, nullptr);
    EXPECT_NE (findDesktopCallout(), nullptr);
}

TEST_F (EditorBoundCalloutTest, HidesTheEditorsTipWhenACalloutOpens)
{
    ASSERT_TRUE (focused);
    editor->setHelpModeForTesting (true);
    auto& editorTip = editor->getHelpTooltipWindow();
    editorTip.displayTip (anchor.getScreenBounds().getCentre(), "TIP\n\nbody");
    ASSERT_TRUE (editorTip.isVisible());

    CountingPanel panel (lookAndFeel);
    launch (panel);
    // Checked without pumping messages, so the tip has to be hidden by the launch itself.
    EXPECT_FALSE (editorTip.isVisible());
}

/** Hover help inside a call-out follows the editor's help switch, read at every tip. */
class CalloutHelpTest : public EditorBoundCalloutTest,
                        public ::testing::WithParamInterface<bool>
{
};

// Runs once with the editor's help on and once with it off. Only a visible help window counts,
// found on the desktop by its component ID.
TEST_P (CalloutHelpTest, ShowsHelpCardsInTheCalloutExactlyWhenTheEditorsHelpIsOn)
{
    ASSERT_TRUE (focused);
    const bool helpOn = GetParam();
    editor->setHelpModeForTesting (helpOn);

    // With the search field shown, since that is what the pointer hovers over.
    CountingPanel panel (lookAndFeel, true);
    launch (panel);
    ASSERT_TRUE (calloutShowsOnScreen());
    ASSERT_NE (panel.panel, nullptr);

    // The pointer goes over the field, and arrives there as the window's own X motion event would
    // deliver it: a virtual display without a window manager does not reliably report the warp
    // to the window.
    auto& searchField = panel.panel->getSearchField();
    auto* peer = searchField.getPeer();
    ASSERT_NE (peer, nullptr);
    const auto fieldCentre = searchField.getScreenBounds().getCentre();
    juce::Desktop::setMousePosition (fieldCentre);
    ASSERT_TRUE (test::pumpMessagesUntil ([fieldCentre] { return juce::Desktop::getMousePosition() == fieldCentre; }));
    // The peer expects positions relative to its own window, not to the screen.
    const auto pointer = peer->globalToLocal (fieldCentre.toFloat());
    // The empty modifiers mean no button is held, so this arrives as a plain move and not as a
    // press or a drag.
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, pointer, {},
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                            juce::Time::currentTimeMillis());
    // Passing true accepts a child of the field under the pointer as well.
    ASSERT_TRUE (searchField.isMouseOver (true));

    if (! helpOn)
    {
        // Absence can only be shown by waiting: the pointer rests on the field for 1.5 seconds and
        // no help card may have appeared.
        test::pumpMessagesFor (1500);
        EXPECT_EQ (findVisibleDesktopComponent ("callout-help-tooltip"), nullptr);
        return;
    }

    ASSERT_TRUE (test::pumpMessagesUntil ([] { return findVisibleDesktopComponent ("callout-help-tooltip") != nullptr; }, 10000));
    auto* helpWindow = dynamic_cast<HelpTooltipWindow*> (findVisibleDesktopComponent ("callout-help-tooltip"));
    ASSERT_NE (helpWindow, nullptr);
    EXPECT_TRUE (helpWindow->getTipFor (searchField).startsWith ("SEARCH MENU\n\n"));
    EXPECT_TRUE (helpWindow->getTipFor (panel.panel->getList()).startsWith ("MENU COMMANDS\n\n"));

    // The same help window is asked again after the switch is turned off. An empty tip shows that
    // the switch is read on each request and not remembered from when the call-out opened.
    editor->setHelpModeForTesting (false);
    EXPECT_TRUE (helpWindow->getTipFor (searchField).isEmpty());
}

INSTANTIATE_TEST_SUITE_P (EditorBoundCallout, CalloutHelpTest, ::testing::Bool(),
                          [] (const auto& paramInfo) { return paramInfo.param ? "HelpOn" : "HelpOff"; });

//==============================================================================
TEST_F (EditorBoundCalloutTest, WhateverClosesACalloutTheEditorRepaintsTheAreaItCovered)
{
    // Sends key presses and clicks through the X server, so they take the same path as a user's
    // input.
    test::XTestInput input;
    ASSERT_TRUE (input.isAvailable());
    // A margin of the window beside the editor, still the plug-in's own window.
    editor->setSize (window.getWidth() - 60, window.getHeight() - 60);
    // The window takes ownership of the recorder in the next call; this pointer is only for
    // reading the areas and stays valid as long as the recorder is installed.
    auto* recorder = new CalloutRepaintRecorder (window);
    window.setCachedComponentImage (recorder);

    const struct
    {
        const char* why;
        std::function<void (EditorBoundCalloutTest&, test::XTestInput&)> close;
    } ways[] = {
        { "Escape", [] (auto&, auto& keys) { keys.tapKey (XK_Escape); } },
        { "a chosen command", [] (auto&, auto& keys)
          {
              keys.tapKey (XK_Down);   // selects the one command
              keys.tapKey (XK_Return);
          } },
        { "a click elsewhere in the plug-in's window", [] (auto& t, auto& mouse)
          {
              // The window sees the pointer arrive before the press, which it could lose otherwise.
              const auto margin = t.window.getScreenBounds().getBottomRight() - juce::Point<int> (10, 10);
              // The window is 640 x 400 and the editor now 580 x 340 at its corner, so the point
              // at 630, 390 lies in the window but outside the editor.
              mouse.moveTo (margin);
              test::pumpMessagesFor (150);
              mouse.click (margin);
          } },
        { "another program taking the focus", [] (auto&, auto&)
          {
              test::ForeignWindow other ({ 1500, 800, 200, 150 });
              // Asks for the focus again on each pass until the call-out has gone. The box is only
              // looked for after takeFocus has succeeded, so a box that closed earlier does not
              // end the wait by itself.
              EXPECT_TRUE (test::pumpMessagesUntil ([&other] { return other.takeFocus() && findDesktopCallout() == nullptr; }));
          } },
        { "the editor hidden", [] (auto& t, auto&) { t.editor->setVisible (false); } },
    };

    for (const auto& way : ways)
    {
        SCOPED_TRACE (way.why);
        // The row that hides the editor is undone here, so the rows can stand in any order.
        editor->setVisible (true);
        ASSERT_TRUE (focusWindow());
        juce::PopupMenu menu;
        menu.addItem (1, "ONE");
        showMenuAsync (lookAndFeel, anchor, menu, "MENU", [] (int) {}, false, false, 300, 10);
        ASSERT_TRUE (calloutShowsOnScreen());
        auto* box = findDesktopCallout();
        auto* panel = dynamic_cast<MenuPanel*> (
            box->findChildWithID ("quenova-desktop-callout-content")->findChildWithID ("quenova-menu-panel"));
        ASSERT_NE (panel, nullptr);
        // Key presses go to whatever holds the keyboard focus, so the panel must have it before a
        // row types Escape or Down.
        ASSERT_TRUE (test::pumpMessagesUntil ([panel] { return panel->hasKeyboardFocus (true); }));

        // The box's screen area is turned into window coordinates, which are also those of the
        // editor's bounds and the recorder's areas. Only the part over the editor is kept.
        const auto covered = window.getLocalArea (nullptr, box->getScreenBounds()).getIntersection (editor->getBounds());
        // An empty area would make the repaint check below meaningless.
        ASSERT_FALSE (covered.isEmpty()) << "the call-out lies over the editor";
        // Drops the repaints caused by opening the menu, so that only those from closing it are
        // judged.
        recorder->areas.clear();

        way.close (*this, input);
        ASSERT_TRUE (calloutIsGone());
        EXPECT_TRUE (recorder->areas.containsRectangle (covered))
            << "covered " << covered.toString() << ", repainted " << recorder->areas.getBounds().toString();
    }
}

// Without an editor above the anchor, its top-level component takes the editor's place. Hiding the
// component in between leaves the call-out open, although the anchor no longer shows; hiding the
// window deletes the panel at once.
TEST (CalloutWithoutEditor, BindsToTheAnchorsTopLevelComponent)
{
    LookAndFeel lookAndFeel;
    juce::Component window;
    juce::Component middle;
    juce::TextButton anchor { "anchor" };
    window.setSize (300, 200);
    middle.setBounds (0, 0, 300, 200);
    anchor.setBounds (10, 10, 80, 24);
    middle.addAndMakeVisible (anchor);
    window.addAndMakeVisible (middle);
    ASSERT_TRUE (test::showOnDesktopWithFocus (window));

    CountingPanel panel (lookAndFeel);
    launchDesktopCallout (std::move (panel.owned), anchor, anchor.getScreenBounds());
    ASSERT_TRUE (calloutShowsOnScreen());

    middle.setVisible (false);
    test::pumpMessagesFor (50);
    EXPECT_NE (panel.panel, nullptr) << "only the top-level component binds the call-out";

    window.setVisible (false);
    EXPECT_EQ (panel.panel, nullptr);
    EXPECT_TRUE (calloutIsGone());
    window.removeFromDesktop();
}
} // namespace quenova
