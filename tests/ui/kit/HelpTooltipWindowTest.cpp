/*
 * Checks when the help tooltip window hands out a card and when it stays silent. HelpFixture
 * builds an owner with a card ID, a control inside it and a window whose predicate reads a flag.
 * The tests change one condition at a time (the flag, the mouse buttons, a modal component, the
 * component asked about) and call getTipFor directly, so no hover or timer is involved. Tests that
 * expect an empty tip mostly also ask where a card is due, which shows that the lookup itself
 * still works.
 */
#include "ui/kit/HelpTooltipWindow.h"

#include "ui/kit/ContextHelpText.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
/** Makes the framework believe mouse buttons are held, for as long as it lives. */
class ScopedMouseButtonsDown
{
public:
    // The modifiers are one static value shared by the whole process, so the copy is taken before
    // the body changes them and the destructor puts it back.
    explicit ScopedMouseButtonsDown (int buttonFlags) : saved (juce::ModifierKeys::currentModifiers)
    {
        // withFlags adds to the saved flags, so keys that were already held stay held.
        juce::ModifierKeys::currentModifiers = saved.withFlags (buttonFlags);
    }

    ~ScopedMouseButtonsDown() { juce::ModifierKeys::currentModifiers = saved; }

private:
    juce::ModifierKeys saved;
};

/** An editor stand-in whose ID has a card, so that everything inside it without an ID of its own
    would show that card: a missing tip then comes from the window's tests, not from the lookup. */
struct HelpFixture
{
    // The control gets no ID on purpose: its card is the one found through the owner's ID.
    HelpFixture()
    {
        owner.setComponentID ("output");
        owner.setBounds (0, 0, 200, 100);
        control.setBounds (10, 10, 40, 20);
        owner.addAndMakeVisible (control);
    }

    juce::Component owner;
    juce::Component control;
    // Declared before the window, whose predicate reads it through this; the window is also
    // destroyed before the flag and the two components.
    bool helpOn = true;
    HelpTooltipWindow window { owner, [this] { return helpOn; }, false };
};

const juce::String mainOutputTitle = "MAIN OUTPUT\n\n";
} // namespace

TEST (HelpTooltipWindow, IsAQuietDesktopWindowWithTheHelpIdAndAShortDelay)
{
    HelpFixture fixture;
    const auto& window = fixture.window;

    EXPECT_EQ (window.getComponentID(), "editor-help-tooltip");
    EXPECT_EQ (window.getParentComponent(), nullptr);
    EXPECT_FALSE (window.isOpaque());

    // Both start as true, so a call that left them untouched would fail the test.
    bool clicksForItself = true, clicksForChildren = true;
    window.getInterceptsMouseClicks (clicksForItself, clicksForChildren);
    EXPECT_FALSE (clicksForItself);
    EXPECT_FALSE (clicksForChildren);
    EXPECT_EQ (HelpTooltipWindow::tipDelayMilliseconds, 450);
}

TEST (HelpTooltipWindow, ShowsCardsOnlyWhileThePredicateSaysHelpIsOn)
{
    HelpFixture fixture;
    EXPECT_TRUE (fixture.window.getTipFor (fixture.control).startsWith (mainOutputTitle));
    EXPECT_EQ (fixture.window.getTipFor (fixture.control), contextHelpTextFor (fixture.control));

    fixture.helpOn = false;   // asked at every tip, so this takes effect at once
    EXPECT_FALSE (fixture.window.isHelpEnabled());
    EXPECT_EQ (fixture.window.getTipFor (fixture.control), "");

    fixture.helpOn = true;
    EXPECT_TRUE (fixture.window.getTipFor (fixture.control).startsWith (mainOutputTitle));
}

TEST (HelpTooltipWindow, ListensToTheDesktopsMouseOnlyWhileHelpIsOn)
{
    // A desktop mouse listener makes the framework poll the pointer: nothing is shown, and so
    // nothing is dismissed, while help is off.
    HelpFixture fixture;
    ASSERT_TRUE (fixture.window.isListeningToDesktopMouse());

    fixture.helpOn = false;
    // This request has to come before the listener check, because it is what makes the window
    // notice that the flag has changed.
    EXPECT_EQ (fixture.window.getTipFor (fixture.control), "");
    EXPECT_FALSE (fixture.window.isListeningToDesktopMouse()) << "the next tip asked for stops it";

    fixture.helpOn = true;
    fixture.window.helpSwitched();
    EXPECT_TRUE (fixture.window.isListeningToDesktopMouse());
    fixture.helpOn = false;
    fixture.window.helpSwitched();
    EXPECT_FALSE (fixture.window.isListeningToDesktopMouse());

    // Here the predicate is false already at construction, and no tip or switch follows before the
    // check.
    HelpTooltipWindow offFromTheStart (fixture.owner, [] { return false; }, false);
    EXPECT_FALSE (offFromTheStart.isListeningToDesktopMouse());
}

TEST (HelpTooltipWindow, WithoutAPredicateHelpIsOffWhateverTheFlag)
{
    juce::Component owner, control;
    owner.setComponentID ("output");
    owner.addAndMakeVisible (control);

    for (const bool flag : { false, true })
    {
        SCOPED_TRACE (flag);
        HelpTooltipWindow window (owner, {}, flag);
        EXPECT_FALSE (window.isHelpEnabled());
        EXPECT_EQ (window.getTipFor (control), "");
    }
}

TEST (HelpTooltipWindow, GivesNoTipToTheOwnerToOutsidersOrToItself)
{
    HelpFixture fixture;
    EXPECT_EQ (fixture.window.getTipFor (fixture.owner), "");

    juce::Component otherWindow, outsider;
    // The same card ID as the fixture's owner: what sets this tree apart is that it lies outside
    // that owner.
    otherWindow.setComponentID ("output");
    otherWindow.addAndMakeVisible (outsider);
    outsider.setComponentID ("editor-play");
    EXPECT_EQ (fixture.window.getTipFor (outsider), "");

    // As a child of the owner the window would pass a test for being inside it, so the empty tip
    // needs a rule of its own.
    fixture.owner.addChildComponent (fixture.window);
    EXPECT_EQ (fixture.window.getTipFor (fixture.window), "");
    EXPECT_TRUE (fixture.window.getTipFor (fixture.control).startsWith (mainOutputTitle));
    fixture.owner.removeChildComponent (&fixture.window);
}

TEST (HelpTooltipWindow, GivesNoTipWhileAnyMouseButtonIsDown)
{
    HelpFixture fixture;

    // The last row holds Shift and Alt without a button: modifier keys alone must not suppress the
    // tip.
    const struct { const char* why; int flags; bool tipShown; } rows[] = {
        { "left button", juce::ModifierKeys::leftButtonModifier, false },
        { "right button", juce::ModifierKeys::rightButtonModifier, false },
        { "middle button", juce::ModifierKeys::middleButtonModifier, false },
        { "keys only", juce::ModifierKeys::shiftModifier | juce::ModifierKeys::altModifier, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const ScopedMouseButtonsDown held (row.flags);
        EXPECT_EQ (fixture.window.getTipFor (fixture.control).isNotEmpty(), row.tipShown);
    }
    // Each guard ended with its loop pass, so the buttons are up again here.
    EXPECT_TRUE (fixture.window.getTipFor (fixture.control).startsWith (mainOutputTitle));
}

TEST (HelpTooltipWindow, GivesNoTipToControlsAModalComponentBlocks)
{
    HelpFixture fixture;
    juce::Component dialog, dialogControl;
    dialog.setBounds (100, 10, 80, 60);
    dialog.addAndMakeVisible (dialogControl);
    // Added hidden; enterModalState shows it. Neither the dialog nor its control has an ID, so
    // their card also comes from the owner above them.
    fixture.owner.addChildComponent (dialog);

    dialog.enterModalState (false);
    EXPECT_EQ (fixture.window.getTipFor (fixture.control), "");
    EXPECT_TRUE (fixture.window.getTipFor (dialogControl).startsWith (mainOutputTitle));

    dialog.exitModalState (0);
    EXPECT_TRUE (fixture.window.getTipFor (fixture.control).startsWith (mainOutputTitle));
}
} // namespace quenova
