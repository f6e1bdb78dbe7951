/*
 * Checks the right-click menu of RotarySlider: which sections it offers, which items are disabled,
 * and what a chosen item asks the owner to do. MenuFixture holds a knob whose menus are caught by
 * CapturedCallouts and whose actions write into an ActionLog. A test sets the section fields on
 * the slider, sends a right click, then reads the caught panel's model or picks a command id from
 * it. The result of a pick is posted, so messages have to be pumped before the log is read. The
 * last test goes round the menu and calls dispatchRandomize directly.
 */
#include "ui/kit/LookAndFeel.h"
#include "ui/kit/Menu.h"
#include "ui/kit/MenuHost.h"
#include "ui/kit/RotarySlider.h"

#include "support/MenuTestSupport.h"
#include "support/MessagePump.h"
#include "ui/kit/ModifierFlags.h"
#include "ui/kit/RotarySliderTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenova
{
namespace
{
using test::GestureLog;
using test::setUpKnob;

using test::flags::rightButton;

/** Keeps every call-out instead of showing it, and answers the menus inside. */
struct CapturedCallouts : CalloutPresenter
{
    void present (std::unique_ptr<juce::Component> wrapper, juce::Rectangle<int>) override
    {
        // Owning the wrapper keeps its panel alive after this call returns, so a test can still
        // read or answer it. Wrappers are only added, so their count tells how many menus were
        // opened.
        wrappers.push_back (std::move (wrapper));
    }

    // Searches only the direct children of the newest wrapper. Null means that nothing was
    // presented yet or that this wrapper holds no MenuPanel, so callers check before use. The
    // pointer is borrowed from `wrappers`.
    MenuPanel* lastPanel() const
    {
        if (wrappers.empty())
            return nullptr;
        for (auto* child : wrappers.back()->getChildren())
            if (auto* panel = dynamic_cast<MenuPanel*> (child))
                return panel;
        return nullptr;
    }

    std::vector<std::unique_ptr<juce::Component>> wrappers;
};

/** What the menu's actions were asked to do, as text. */
struct ActionLog
{
    // The callbacks hold the address of this log, so it must stay in place while the slider can
    // still call them. A test that needs a missing action overwrites the slider's callback after
    // this has run.
    void wire (RotarySlider& slider)
    {
        slider.resetAction = [this] { add ("reset"); };
        slider.randomizeAction = [this] (StepRandomizationScope scope, StepRandomizationConstraint constraint,
                                          StepNoteRandomizationRange range)
        {
            // The three numbers are joined without a gap: scope 0, constraint 1 and range 2 give
            // "random 012".
            add ("random " + std::to_string (static_cast<int> (scope)) + std::to_string (static_cast<int> (constraint))
                 + std::to_string (range));
        };
        slider.setModulationCallbacks ([this] (int source) { add ("add " + std::to_string (source)); },
                                       [this] { add ("clear modulation"); });
    }

    // Joins actions with a comma, so one that fires twice reads "reset, reset" and fails the
    // comparison with "reset".
    void add (const std::string& action)
    {
        if (! text.empty())
            text += ", ";
        text += action;
    }

    // Empties the log while returning it. An empty result means that no action was called.
    std::string take() { return std::exchange (text, {}); }

    std::string text;
};

/** A knob under the program's look and feel whose menus land in `callouts`. */
struct MenuFixture
{
    MenuFixture()
    {
        setUpKnob (slider, 0.5);
        slider.setLookAndFeel (&lookAndFeel);
        actions.wire (slider);
    }

    // JUCE asserts when a look and feel is destroyed while something still refers to it, so the
    // slider lets go before the members are torn down.
    ~MenuFixture() { slider.setLookAndFeel (nullptr); }

    // Switches on the three sections whose actions the constructor has wired. Any non-zero
    // `scaleCode` will do to enable the scale items; the routed sources stay as they were, so a
    // test sets those itself.
    void offerEverything (std::int32_t scaleCode = 13)
    {
        slider.clearLockMenu.available = true;
        slider.randomizeMenu.available = true;
        slider.randomizeMenu.scaleCode = scaleCode;
        slider.modulationMenu.available = true;
    }

    void rightClick()
    {
        slider.mouseDown (test::makeMouseEvent (slider, { 30.0f, 30.0f }, rightButton));
        slider.mouseUp (test::makeMouseEvent (slider, { 30.0f, 30.0f }, 0));
    }

    /** Opens the menu, lets `meanwhile` change the control, chooses `id` and waits for the result. */
    std::string chooseAfter (int id, const std::function<void (RotarySlider&)>& meanwhile)
    {
        // The order matters: the menu is built from the state at the click, `meanwhile` then
        // alters the control behind the open menu, and only after that is the item picked. The
        // texts "no menu" and "no such item" keep a broken setup apart from a dropped result,
        // which is the empty string.
        rightClick();
        auto* panel = callouts.lastPanel();
        if (panel == nullptr)
            return "no menu";

        meanwhile (slider);
        if (! test::chooseMenuCommand (*panel, id))
            return "no such item";

        test::pumpMessagesFor (20);   // the result is posted
        return actions.take();
    }

    // `callouts` comes before `presenter`, which is built from it, and `lookAndFeel` before the
    // slider that uses it. Destruction runs the other way, so the kept wrappers outlive the slider
    // that opened them.
    CapturedCallouts callouts;
    ScopedCalloutPresenter presenter { callouts };
    LookAndFeel lookAndFeel;
    RotarySlider slider;
    ActionLog actions;
};

// The form compared with describeMenu: the command id and the text of each item, " | " between
// entries, "-" for a dividing line, "off" after a disabled item and braces round nested items. The
// ids do not follow the menu order: the all-steps group has 1, 3 and 5 to 8, the active-steps
// group 2, 4 and 9 to 12.
const std::string allRandomizeItems =
    "1 RANDOM ALL STEPS | 3 RANDOM ALL STEPS IN SCALE | 5 RANDOM ALL STEPS IN SCALE 1 OCTAVE"
    " | 6 RANDOM ALL STEPS IN SCALE 2 OCTAVES | 7 RANDOM ALL STEPS IN SCALE 3 OCTAVES"
    " | 8 RANDOM ALL STEPS IN SCALE 4 OCTAVES | - | 2 RANDOM ACTIVE STEPS | 4 RANDOM ACTIVE STEPS IN SCALE"
    " | 9 RANDOM ACTIVE STEPS IN SCALE 1 OCTAVE | 10 RANDOM ACTIVE STEPS IN SCALE 2 OCTAVES"
    " | 11 RANDOM ACTIVE STEPS IN SCALE 3 OCTAVES | 12 RANDOM ACTIVE STEPS IN SCALE 4 OCTAVES";

const std::string disabledScaleItems =
    "1 RANDOM ALL STEPS | 3 RANDOM ALL STEPS IN SCALE off | 5 RANDOM ALL STEPS IN SCALE 1 OCTAVE off"
    " | 6 RANDOM ALL STEPS IN SCALE 2 OCTAVES off | 7 RANDOM ALL STEPS IN SCALE 3 OCTAVES off"
    " | 8 RANDOM ALL STEPS IN SCALE 4 OCTAVES off | - | 2 RANDOM ACTIVE STEPS | 4 RANDOM ACTIVE STEPS IN SCALE off"
    " | 9 RANDOM ACTIVE STEPS IN SCALE 1 OCTAVE off | 10 RANDOM ACTIVE STEPS IN SCALE 2 OCTAVES off"
    " | 11 RANDOM ACTIVE STEPS IN SCALE 3 OCTAVES off | 12 RANDOM ACTIVE STEPS IN SCALE 4 OCTAVES off";

// Here source 2, counted from zero, is routed: M3 can't be added again, and clearing is possible
// because something is routed.
const std::string modulationWithM3 =
    "#MODULATION | ADD MODULATOR{1101 M1 | 1102 M2 | 1103 M3 off x | 1104 M4 | 1105 M5 | 1106 M6 | 1107 M7"
    " | 1108 M8} | 1109 CLEAR MODULATION";

TEST (RotarySliderMenu, OffersTheAvailableSectionsWhoseActionsAreSet)
{
    // Each `setUp` starts from a new fixture with its actions wired and changes only what its row
    // is about. Fields that a row leaves alone keep the control's defaults; the second row relies
    // on the default scale code meaning no scale.
    const struct
    {
        const char* why;
        std::function<void (RotarySlider&)> setUp;
        std::string expected;
    } rows[] = {
        { "randomise alone stands at the top level",
          [] (RotarySlider& s)
          {
              s.randomizeMenu.available = true;
              s.randomizeMenu.scaleCode = 13;
          },
          allRandomizeItems },
        { "no scale: the scale items are disabled",
          [] (RotarySlider& s) { s.randomizeMenu.available = true; },
          disabledScaleItems },
        { "scale items hidden",
          [] (RotarySlider& s)
          {
              s.randomizeMenu.available = true;
              s.randomizeMenu.scaleItemsHidden = true;
              s.randomizeMenu.scaleCode = 13;
          },
          "1 RANDOM ALL STEPS | 2 RANDOM ACTIVE STEPS" },
        { "clear lock and randomise",
          [] (RotarySlider& s)
          {
              // With a second section present the randomise items move into a RANDOMIZE submenu;
              // alone they stand at the top level.
              s.clearLockMenu.available = true;
              s.randomizeMenu.available = true;
              s.randomizeMenu.scaleItemsHidden = true;
          },
          "1001 CLEAR INTERNAL P-LOCK | - | RANDOMIZE{1 RANDOM ALL STEPS | 2 RANDOM ACTIVE STEPS}" },
        { "modulation with M3 routed",
          [] (RotarySlider& s)
          {
              s.modulationMenu.available = true;
              // Bit n stands for source n counted from zero, so 0b100 is M3.
              s.modulationMenu.routedSources = 0b100;
          },
          modulationWithM3 },
        { "modulation with nothing routed",
          [] (RotarySlider& s) { s.modulationMenu.available = true; },
          "#MODULATION | ADD MODULATOR{1101 M1 | 1102 M2 | 1103 M3 | 1104 M4 | 1105 M5 | 1106 M6 | 1107 M7"
          " | 1108 M8} | 1109 CLEAR MODULATION off" },
        { "clear lock and modulation",
          [] (RotarySlider& s)
          {
              s.clearLockMenu.available = true;
              s.modulationMenu.available = true;
              s.modulationMenu.routedSources = 0b100;
          },
          "1001 CLEAR INTERNAL P-LOCK | - | " + modulationWithM3 },
        { "a section without its action is left out",
          [] (RotarySlider& s)
          {
              s.clearLockMenu.available = true;
              s.resetAction = nullptr;
              s.randomizeMenu.available = true;
              s.randomizeMenu.scaleItemsHidden = true;
              s.modulationMenu.available = true;
              // One callback is not enough: the section needs both adding and clearing. With the
              // reset action gone as well, randomise is the only section left and returns to the
              // top level.
              s.setModulationCallbacks ([] (int) {}, nullptr);
          },
          "1 RANDOM ALL STEPS | 2 RANDOM ACTIVE STEPS" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        MenuFixture fixture;
        row.setUp (fixture.slider);

        fixture.rightClick();

        auto* panel = fixture.callouts.lastPanel();
        ASSERT_NE (panel, nullptr);
        EXPECT_EQ (test::describeMenu (panel->getModel().items), row.expected);
        EXPECT_EQ (panel->getModel().title, "PARAMETER");
        EXPECT_FALSE (panel->getModel().showSearch);
        EXPECT_EQ (panel->getModel().width, 390);
        EXPECT_EQ (panel->getModel().visibleRows, 10);
    }
}

// The same press, drag and release runs twice. With a menu the press opens it and the drag must
// leave the value alone; without one the 50 pixels to the right add 50 / 250 = 0.2, which takes
// 0.5 to 0.7 within one gesture.
TEST (RotarySliderMenu, ARightClickWithAMenuIsNoDragAndOneWithoutIsAnOrdinaryPress)
{
    for (const bool withMenu : { true, false })
    {
        SCOPED_TRACE (withMenu);
        MenuFixture fixture;
        fixture.slider.clearLockMenu.available = withMenu;
        GestureLog log (fixture.slider);
        const juce::Point<float> at { 30.0f, 30.0f };

        fixture.slider.mouseDown (test::makeMouseEvent (fixture.slider, at, rightButton));
        fixture.slider.mouseDrag (test::makeMouseEvent (fixture.slider, at + juce::Point<float> (50.0f, 0.0f), rightButton));
        fixture.slider.mouseUp (test::makeMouseEvent (fixture.slider, at + juce::Point<float> (50.0f, 0.0f), 0));

        EXPECT_EQ (fixture.callouts.wrappers.size(), withMenu ? 1u : 0u);
        EXPECT_EQ (log.take(), withMenu ? "" : "[v]");
        EXPECT_DOUBLE_EQ (fixture.slider.getValue(), withMenu ? 0.5 : 0.7);
    }
}

TEST (RotarySliderMenu, AResultIsDroppedWhenItsSectionChangedMeanwhile)
{
    // The rows expect "" and not "no such item", so the open menu still holds the item and it is
    // the control that turns the late result down. A row with an empty `meanwhile` is the
    // counterpart that proves the id works.
    const struct
    {
        const char* why;
        int id;
        std::function<void (RotarySlider&)> meanwhile;
        std::string expected;
    } rows[] = {
        { "clear lock", RotarySlider::clearLockMenuId, [] (RotarySlider&) {}, "reset" },
        { "clear lock after its token moved", RotarySlider::clearLockMenuId,
          [] (RotarySlider& s) { ++s.clearLockMenu.token; }, "" },
        { "clear lock after it became unavailable", RotarySlider::clearLockMenuId,
          [] (RotarySlider& s) { s.clearLockMenu.available = false; }, "" },
        { "clear lock after its action went", RotarySlider::clearLockMenuId,
          [] (RotarySlider& s) { s.resetAction = nullptr; }, "" },
        { "randomise", 6, [] (RotarySlider&) {}, "random 012" },
        { "randomise after its token moved", 6, [] (RotarySlider& s) { ++s.randomizeMenu.token; }, "" },
        { "randomise after the scale went", 6, [] (RotarySlider& s) { s.randomizeMenu.scaleCode = 0; }, "" },
        { "randomise after its action went", 6, [] (RotarySlider& s) { s.randomizeAction = nullptr; }, "" },
        { "M4", RotarySlider::firstModulatorMenuId + 3, [] (RotarySlider&) {}, "add 3" },
        { "M4 after the modulation token moved", RotarySlider::firstModulatorMenuId + 3,
          [] (RotarySlider& s) { ++s.modulationMenu.token; }, "" },
        { "M4 after another section's token moved", RotarySlider::firstModulatorMenuId + 3,
          [] (RotarySlider& s)
          {
              // Tokens count per section: moving the other two must not cancel a modulation
              // result.
              ++s.clearLockMenu.token;
              ++s.randomizeMenu.token;
          },
          "add 3" },
        { "M4 once it is routed", RotarySlider::firstModulatorMenuId + 3,
          [] (RotarySlider& s) { s.modulationMenu.routedSources |= 0b1000; }, "" },
        { "M4 after the callbacks went", RotarySlider::firstModulatorMenuId + 3,
          [] (RotarySlider& s) { s.setModulationCallbacks (nullptr, nullptr); }, "" },
        { "clear modulation", RotarySlider::clearModulationMenuId, [] (RotarySlider&) {}, "clear modulation" },
        { "clear modulation once nothing is routed", RotarySlider::clearModulationMenuId,
          [] (RotarySlider& s) { s.modulationMenu.routedSources = 0; }, "" },
        { "clear modulation after it became unavailable", RotarySlider::clearModulationMenuId,
          [] (RotarySlider& s) { s.modulationMenu.available = false; }, "" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        MenuFixture fixture;
        fixture.offerEverything();
        // M1 is routed in every row, so clearing modulation is enabled while M4 can still be
        // added.
        fixture.slider.modulationMenu.routedSources = 0b1;

        EXPECT_EQ (fixture.chooseAfter (row.id, row.meanwhile), row.expected);
    }
}

TEST (RotarySliderMenu, EveryRandomiseItemAsksForItsScopeConstraintAndRange)
{
    // Indexed by id - 1. Ids 1 to 4 alternate between all and active steps, first unconstrained
    // and then in scale; 5 to 8 and 9 to 12 add a range of one to four octaves for each scope. Id
    // 10, for example, expects "random 112".
    const std::array<const char*, 12> expected { "random 000", "random 100", "random 010", "random 110",
                                                 "random 011", "random 012", "random 013", "random 014",
                                                 "random 111", "random 112", "random 113", "random 114" };

    for (int id = 1; id <= 12; ++id)
    {
        SCOPED_TRACE (id);
        MenuFixture fixture;
        fixture.slider.randomizeMenu.available = true;
        fixture.slider.randomizeMenu.scaleCode = 1;

        EXPECT_EQ (fixture.chooseAfter (id, [] (RotarySlider&) {}), expected[static_cast<size_t> (id - 1)]);
    }
}

// Built without MenuFixture because the slider has to die in the middle of the test.
TEST (RotarySliderMenu, AControlDeletedWhileItsMenuIsOpenIgnoresTheResult)
{
    CapturedCallouts callouts;
    const ScopedCalloutPresenter presenter { callouts };
    LookAndFeel lookAndFeel;
    auto slider = std::make_unique<RotarySlider>();
    setUpKnob (*slider, 0.5);
    slider->setLookAndFeel (&lookAndFeel);
    slider->clearLockMenu.available = true;
    int resets = 0;
    slider->resetAction = [&resets] { ++resets; };

    slider->mouseDown (test::makeMouseEvent (*slider, { 30.0f, 30.0f }, rightButton));
    auto* panel = callouts.lastPanel();
    ASSERT_NE (panel, nullptr);
    ASSERT_TRUE (test::chooseMenuCommand (*panel, RotarySlider::clearLockMenuId));   // posts the result

    slider->setLookAndFeel (nullptr);
    // The result is already posted but not delivered, so pumping afterwards brings it to a control
    // that no longer exists. `resets` outlives the slider and would show a call.
    slider.reset();
    test::pumpMessagesFor (20);
    EXPECT_EQ (resets, 0);
}

TEST (RotarySliderMenu, RandomiseRequestsOutsideTheOfferedOnesAreRefused)
{
    using Scope = StepRandomizationScope;
    using Constraint = StepRandomizationConstraint;

    // The rules behind the rows: scope and constraint are 0 or 1, the range is 0 to 4, a range
    // above 0 needs constraint 1, and constraint 1 needs a non-zero scale code with the scale
    // items shown. Scope and constraint are plain ints here so that values outside the enums can
    // be cast and passed in.
    const struct
    {
        const char* why;
        bool available;
        bool scaleHidden;
        std::int32_t scaleCode;
        int scope, constraint, range;
        bool called;
    } rows[] = {
        { "plain, no scale needed", true, false, 0, 1, 0, 0, true },
        { "an octave range needs the scale constraint", true, false, 13, 0, 0, 2, false },
        { "in scale with a scale", true, false, 13, 1, 1, 4, true },
        { "in scale without a scale", true, false, 0, 0, 1, 0, false },
        { "in scale with the scale items hidden", true, true, 13, 0, 1, 1, false },
        { "range beyond four octaves", true, false, 13, 0, 1, 5, false },
        { "negative range", true, false, 13, 0, 1, -1, false },
        { "unknown scope", true, false, 13, 2, 0, 0, false },
        { "unknown constraint", true, false, 13, 0, 2, 0, false },
        { "section unavailable", false, false, 13, 0, 0, 0, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        RotarySlider slider;
        bool called = false;
        slider.randomizeAction = [&called] (Scope, Constraint, StepNoteRandomizationRange) { called = true; };
        slider.randomizeMenu.available = row.available;
        slider.randomizeMenu.scaleItemsHidden = row.scaleHidden;
        slider.randomizeMenu.scaleCode = row.scaleCode;

        slider.dispatchRandomize (static_cast<Scope> (row.scope), static_cast<Constraint> (row.constraint), row.range);
        EXPECT_EQ (called, row.called);
    }
}
} // namespace
} // namespace quenova
