/*
 * Tests the menu builders and the asynchronous menu host through three kinds of checks. Builder
 * tests flatten one framework menu level into comparable rows and match them against tables of
 * expected entries. Host tests go through a fixture that swaps in a capturing presenter, so the
 * menu's wrapper and panel can be inspected without a window, while chosen ids collect in a
 * vector. Results and focus changes are posted, so those tests act first, check that nothing has
 * happened yet, and then pump messages. The last fixture puts a panel in a real desktop window,
 * because keyboard focus needs one.
 */
#include "support/DesktopWindow.h"
#include "support/MessagePump.h"
#include "ui/kit/LookAndFeel.h"
#include "ui/kit/Menu.h"
#include "ui/kit/MenuHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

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

/** One entry of a framework menu level, as a row to compare. */
struct Entry
{
    // The defaults describe a plain, enabled, unticked command, so a table row may stop early: {
    // 2, "OUT 1" } means enabled, not ticked and not a separator.
    int id = 0;
    juce::String text;
    bool enabled = true;
    bool ticked = false;
    bool separator = false;

    // Compares all five fields, and is what lets EXPECT_EQ compare whole vectors of entries, order
    // included.
    bool operator== (const Entry&) const = default;
};

// Gives every separator one fixed form. entriesOf uses it too, so whatever id, text or flags the
// framework keeps on a separator cannot affect a comparison.
Entry separatorEntry() { return { 0, {}, true, false, true }; }

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it must stay in
// the same namespace as Entry. A disabled row prints as: 3 "OUT 2 / UNAVAILABLE" disabled.
void PrintTo (const Entry& entry, std::ostream* out)
{
    if (entry.separator)
        *out << "----";
    else
        *out << entry.id << " \"" << entry.text << "\"" << (entry.enabled ? "" : " disabled") << (entry.ticked ? " ticked" : "");
}

// Reads a single level: the iterator does not descend into submenus by default, so a submenu would
// appear as one ordinary entry. An empty menu gives an empty vector.
std::vector<Entry> entriesOf (const juce::PopupMenu& menu)
{
    std::vector<Entry> entries;

    // The iterator starts before the first item, so next() has to succeed before getItem() may be
    // called.
    for (juce::PopupMenu::MenuItemIterator iterator (menu); iterator.next();)
    {
        const auto& item = iterator.getItem();
        entries.push_back (item.isSeparator ? separatorEntry()
                                            : Entry { item.itemID, item.text, item.isEnabled, item.isTicked, false });
    }

    return entries;
}

/** Takes the call-outs instead of putting them on the desktop, and keeps them until the test ends
    (or drops them, as a closed call-out would be). */
class CapturingPresenter final : public CalloutPresenter
{
public:
    struct Shown
    {
        std::unique_ptr<juce::Component> wrapper;
        juce::Rectangle<int> screenArea;
    };

    // Takes ownership of the wrapper and shows nothing. Entries are appended, so the index in
    // shown is the order of the calls.
    void present (std::unique_ptr<juce::Component> wrapper, juce::Rectangle<int> screenArea) override
    {
        shown.push_back ({ std::move (wrapper), screenArea });
    }

    // Searches only the wrapper's direct children. Returns null for an index that was never
    // presented or a wrapper with no panel in it, so tests assert on the result before using it.
    // The pointer does not own the panel and must not be used after its entry in shown is erased.
    MenuPanel* panel (size_t index = 0) const
    {
        if (index >= shown.size())
            return nullptr;

        for (auto* child : shown[index].wrapper->getChildren())
            if (auto* menuPanel = dynamic_cast<MenuPanel*> (child))
                return menuPanel;

        return nullptr;
    }

    // Erasing an entry destroys its wrapper, which is how the tests imitate a call-out that
    // closes.
    std::vector<Shown> shown;
};

class MenuHostTest : public ::testing::Test
{
protected:
    MenuHostTest()
    {
        // A position away from the origin and a size other than 1 by 1 keep the anchor's screen
        // area distinct from a default rectangle and from the one-pixel area used for the mouse.
        anchor.setBounds (30, 40, 100, 20);
    }

    void show (const juce::PopupMenu& menu, bool showSearch = false, bool atMouse = false)
    {
        // The callback captures the fixture, so it may only run while the test is alive. The last
        // two arguments are the width and the visible row count, which the model test expects back
        // as 333 and 7.
        showMenuAsync (lookAndFeel, anchor, menu, "TITLE", [this] (int id) { commands.push_back (id); },
                       showSearch, atMouse, 333, 7);
    }

    // Members are destroyed in reverse order, so being first keeps this alive until the captured
    // wrappers and the anchor are gone.
    LookAndFeel lookAndFeel;
    juce::Component anchor;
    CapturingPresenter presenter;
    // Declared after the presenter it refers to, so the scope ends before that presenter is
    // destroyed.
    ScopedCalloutPresenter presenterScope { presenter };
    std::vector<int> commands;
};
} // namespace

//==============================================================================
TEST (StepContextMenu, EntriesFollowTheStepsFacts)
{
    using Scope = std::optional<StepCopyScope>;

    // Each state lists enabled, selected, hosted track, overrides, locks and the copied scope. The
    // rows pin these rules: SELECT is off for a selected step, EDIT SYNTH needs a hosted track,
    // and CLEAR ALL needs an enabled step, overrides or locks. The two narrower clears follow
    // overrides and locks respectively. Paste needs a copied scope, which also picks its label.
    const struct
    {
        const char* why;
        StepContextMenuState state;
        const char* first;
        const char* paste;
        std::array<bool, 10> enabled; // ids 1..10
    } rows[] = {
        { "enabled, selected, nothing else", { true, true, false, false, false, Scope {} },
          "DISABLE", "PASTE", { true, false, false, true, false, false, true, true, true, false } },
        { "off step of a hosted track", { false, false, true, false, false, Scope {} },
          "ENABLE", "PASTE", { true, true, true, false, false, false, true, true, true, false } },
        { "off step with overrides", { false, false, false, true, false, StepCopyScope::all },
          "ENABLE", "PASTE ALL", { true, true, false, true, true, false, true, true, true, true } },
        { "off step with locks", { false, false, false, false, true, StepCopyScope::internal },
          "ENABLE", "PASTE INTERNAL PARAMS", { true, true, false, true, false, true, true, true, true, true } },
        { "everything", { true, true, true, true, true, StepCopyScope::locks },
          "DISABLE", "PASTE SYNTH PARAMS", { true, false, true, true, true, true, true, true, true, true } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const auto& e = row.enabled;
        // Separators take no id, so the ids run from 1 to 10 across the groups and the entry with
        // id n reads e[n - 1].
        const std::vector<Entry> expected {
            { 1, row.first, e[0] }, { 2, "SELECT", e[1] }, separatorEntry(),
            { 3, "EDIT SYNTH", e[2] }, separatorEntry(),
            { 4, "CLEAR ALL", e[3] }, { 5, "CLEAR INTERNAL PARAMS", e[4] }, { 6, "CLEAR SYNTH PARAMS", e[5] }, separatorEntry(),
            { 7, "COPY ALL", e[6] }, { 8, "COPY INTERNAL PARAMS", e[7] }, { 9, "COPY SYNTH PARAMS", e[8] }, separatorEntry(),
            { 10, row.paste, e[9] },
        };
        EXPECT_EQ (entriesOf (createStepContextMenu (row.state)), expected);
    }
}

TEST (TrackAudioOutputMenu, ListsEveryOutputWithItsAvailabilityAndTicksTheCurrentOne)
{
    // Outputs are counted from zero with MAIN as 0, and an id is the output index plus one.
    // Current output 1 therefore ticks id 2, and with three outputs NEW OUTPUT gets id 4.
    const std::vector<Entry> expected {
        { 1, "MAIN", true, false },
        { 2, "OUT 1", true, true },
        { 3, "OUT 2 / UNAVAILABLE", false, false },
        separatorEntry(),
        { 4, "NEW OUTPUT", true, false },
    };
    EXPECT_EQ (entriesOf (createTrackAudioOutputMenu (1, 3, { true, true, false })), expected);
}

TEST (TrackAudioOutputMenu, OffersMainAndANewOutputWhateverTheCountAndReadsMissingOutputsAsUnavailable)
{
    // A count below one still lists MAIN, so NEW OUTPUT gets id 2 for counts 0 and -4, and surplus
    // availability flags are ignored. Missing flags read as unavailable, yet an unavailable
    // current output keeps its tick. A current index past the end, such as 7 of 3, ticks nothing.
    const struct
    {
        const char* why;
        int current;
        int count;
        std::vector<bool> available;
        std::vector<Entry> expected;
    } rows[] = {
        { "no outputs", 0, 0, { true },
          { { 1, "MAIN", true, true }, separatorEntry(), { 2, "NEW OUTPUT" } } },
        { "negative count", 0, -4, { true, true },
          { { 1, "MAIN", true, true }, separatorEntry(), { 2, "NEW OUTPUT" } } },
        { "no availability at all", 0, 1, {},
          { { 1, "MAIN / UNAVAILABLE", false, true }, separatorEntry(), { 2, "NEW OUTPUT" } } },
        { "short availability, current beyond the list", 7, 3, { true },
          { { 1, "MAIN", true, false }, { 2, "OUT 1 / UNAVAILABLE", false, false },
            { 3, "OUT 2 / UNAVAILABLE", false, false }, separatorEntry(), { 4, "NEW OUTPUT" } } },
        { "two-digit outputs", 11, 12, std::vector<bool> (12, true),
          { { 1, "MAIN", true, false }, { 2, "OUT 1" }, { 3, "OUT 2" }, { 4, "OUT 3" }, { 5, "OUT 4" }, { 6, "OUT 5" },
            { 7, "OUT 6" }, { 8, "OUT 7" }, { 9, "OUT 8" }, { 10, "OUT 9" }, { 11, "OUT 10" },
            { 12, "OUT 11", true, true }, separatorEntry(), { 13, "NEW OUTPUT" } } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (entriesOf (createTrackAudioOutputMenu (row.current, row.count, row.available)), row.expected);
    }
}

TEST (SamplePlaybackModeMenu, TicksTheShownModeUnlessTheStepsDisagree)
{
    const struct
    {
        const char* why;
        SamplePlaybackMode mode;
        bool mixed;
        int tickedId; // 0 for none
    } rows[] = {
        { "one shot", SamplePlaybackMode::oneShot, false, 1 },
        { "gate", SamplePlaybackMode::gate, false, 2 },
        { "loop forward", SamplePlaybackMode::loopForward, false, 3 },
        { "loop forward and backward", SamplePlaybackMode::loopPingPong, false, 4 },
        { "unknown value reads as one shot", static_cast<SamplePlaybackMode> (9), false, 1 },
        { "mixed", SamplePlaybackMode::gate, true, 0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // No entry has id 0, so the mixed row expects four unticked entries even though its mode
        // is gate.
        const std::vector<Entry> expected {
            { 1, "ONE SHOT", true, row.tickedId == 1 },
            { 2, "GATE", true, row.tickedId == 2 },
            { 3, "LOOP FORWARD", true, row.tickedId == 3 },
            { 4, "LOOP FORWARD & BACKWARD", true, row.tickedId == 4 },
        };
        EXPECT_EQ (entriesOf (createSamplePlaybackModeMenu (row.mode, row.mixed)), expected);
    }
}

//==============================================================================
TEST_F (MenuHostTest, ShowsTheFrameworkMenuAsMenuItemsOneLevelAtATime)
{
    // Menus are filled from the deepest level up because addSubMenu stores a copy; items added to
    // inner afterwards would not reach the outer menu.
    juce::PopupMenu inner;
    inner.addItem (21, "DEEP");
    inner.addItem (22, "DEEPER", false, true);

    juce::PopupMenu submenu;
    submenu.addItem (11, "CHILD");
    submenu.addSubMenu ("GRANDCHILDREN", inner);

    juce::PopupMenu menu;
    menu.addSectionHeader ("SECTION");
    // Built as an Item because the addItem overloads with plain arguments cannot set a shortcut
    // description, which is expected to arrive as the model item's detail.
    juce::PopupMenu::Item command ("COMMAND");
    command.setID (5).setEnabled (false).setTicked (true);
    command.shortcutKeyDescription = "DETAIL";
    menu.addItem (command);
    menu.addSeparator();
    menu.addSubMenu ("MORE", submenu, true);

    show (menu, true);

    auto* panel = presenter.panel();
    ASSERT_NE (panel, nullptr);
    const auto& model = panel->getModel();
    EXPECT_EQ (model.title, "TITLE");
    EXPECT_EQ (model.searchPlaceholder, "SEARCH");
    EXPECT_TRUE (model.showSearch);
    EXPECT_EQ (model.width, 333);
    EXPECT_EQ (model.visibleRows, 7);

    using Kind = MenuItem::Kind;
    const auto& items = model.items;
    // Stops the test here on a wrong count, since the checks below index into the vector. Submenu
    // entries stay nested in children and do not add to the four top-level items.
    ASSERT_EQ (items.size(), 4u);

    EXPECT_EQ (items[0].kind, Kind::header);
    EXPECT_EQ (items[0].label, "SECTION");
    EXPECT_EQ (items[0].id, 0);

    EXPECT_EQ (items[1].kind, Kind::command);
    EXPECT_EQ (items[1].id, 5);
    EXPECT_EQ (items[1].label, "COMMAND");
    EXPECT_EQ (items[1].detail, "DETAIL");
    EXPECT_FALSE (items[1].enabled);
    EXPECT_TRUE (items[1].checked);
    EXPECT_TRUE (items[1].keywords.isEmpty());

    EXPECT_EQ (items[2].kind, Kind::separator);

    EXPECT_EQ (items[3].kind, Kind::submenu);
    EXPECT_EQ (items[3].label, "MORE");
    EXPECT_EQ (items[3].id, 0);
    ASSERT_EQ (items[3].children.size(), 2u);
    EXPECT_EQ (items[3].children[0].kind, Kind::command);
    EXPECT_EQ (items[3].children[0].id, 11);
    const auto& grandchildren = items[3].children[1];
    EXPECT_EQ (grandchildren.kind, Kind::submenu);
    ASSERT_EQ (grandchildren.children.size(), 2u);
    EXPECT_EQ (grandchildren.children[1].id, 22);
    EXPECT_EQ (grandchildren.children[1].label, "DEEPER");
    EXPECT_FALSE (grandchildren.children[1].enabled);
    EXPECT_TRUE (grandchildren.children[1].checked);
}

TEST_F (MenuHostTest, ScrollsTheFirstTickedTopLevelItemIntoView)
{
    // The expected value is a zero-based item index, not an id: a tick on the third item gives 2.
    // With several ticks the first wins, and -1 means nothing to scroll to.
    const struct
    {
        const char* why;
        std::vector<bool> ticked; // top level
        bool tickedInSubmenu;
        int expected;
    } rows[] = {
        { "third item ticked", { false, false, true, false }, false, 2 },
        { "first of two ticked", { false, true, false, true }, false, 1 },
        { "none ticked", { false, false, false, false }, false, -1 },
        { "only a submenu entry ticked", { false, false, false, false }, true, -1 },
    };

    // Panels from earlier rows stay in the presenter, so the row index also selects the panel this
    // row has just shown.
    for (size_t index = 0; index < std::size (rows); ++index)
    {
        const auto& row = rows[index];
        SCOPED_TRACE (row.why);

        juce::PopupMenu menu;
        // Ids start at 1 because the framework reserves 0 for "nothing chosen".
        for (size_t item = 0; item < row.ticked.size(); ++item)
            menu.addItem (static_cast<int> (item) + 1, "ITEM " + juce::String (item), true, row.ticked[item]);

        juce::PopupMenu submenu;
        // The submenu is present in every row and only its tick varies, which shows that a nested
        // tick does not count for the top level.
        submenu.addItem (99, "INNER", true, row.tickedInSubmenu);
        menu.addSubMenu ("SUB", submenu);

        show (menu);
        ASSERT_NE (presenter.panel (index), nullptr);
        EXPECT_EQ (presenter.panel (index)->getPendingScrollItem(), row.expected);
    }
}

TEST_F (MenuHostTest, PointsAtTheTargetOnScreenOrAtTheMouse)
{
    juce::PopupMenu menu;
    menu.addItem (1, "ONE");

    show (menu, false, false);
    show (menu, false, true);

    ASSERT_EQ (presenter.shown.size(), 2u);
    EXPECT_EQ (presenter.shown[0].screenArea, anchor.getScreenBounds());

    const auto mouse = juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt();
    EXPECT_EQ (presenter.shown[1].screenArea, juce::Rectangle<int> (mouse.x, mouse.y, 1, 1));
}

TEST_F (MenuHostTest, WrapsThePanelAtItsOwnSize)
{
    juce::PopupMenu menu;
    menu.addItem (1, "ONE");
    show (menu);

    auto* panel = presenter.panel();
    ASSERT_NE (panel, nullptr);
    auto& wrapper = *presenter.shown[0].wrapper;
    EXPECT_EQ (wrapper.getComponentID(), "quenova-desktop-callout-content");
    EXPECT_EQ (wrapper.getLocalBounds(), panel->getBounds());
    EXPECT_TRUE (panel->isVisible());

    // Resizing the wrapper after the fact checks that the panel keeps filling it, not just that
    // the two sizes matched at the start.
    wrapper.setSize (500, 321);
    EXPECT_EQ (panel->getBounds(), wrapper.getLocalBounds());
}

TEST_F (MenuHostTest, DeliversAChosenCommandOnceAndOnlyLater)
{
    juce::PopupMenu menu;
    menu.addItem (7, "SEVEN");
    menu.addItem (8, "EIGHT");
    show (menu);

    auto* panel = presenter.panel();
    ASSERT_NE (panel, nullptr);
    // Rows are zero-based, so this picks EIGHT with id 8. The second activation, of SEVEN, comes
    // before any message is pumped and must be dropped: the first choice wins.
    panel->activateRow (1, false);
    panel->activateRow (0, false);
    EXPECT_TRUE (commands.empty()) << "the result must arrive as a posted call";

    ASSERT_TRUE (test::pumpMessagesUntil ([this] { return ! commands.empty(); }));
    // Closing the menu and pumping on gives a second result, or one caused by the closing, time to
    // arrive before the exact comparison with { 8 }.
    presenter.shown.clear();
    test::pumpMessagesFor (50);
    EXPECT_EQ (commands, std::vector<int> { 8 });
}

TEST_F (MenuHostTest, ReportsNothingWhenTheMenuIsDismissed)
{
    juce::PopupMenu menu;
    menu.addItem (7, "SEVEN");
    show (menu);
    show (menu);

    // A second panel implies that the first was presented too, so both ways of closing can be
    // tried: a dismiss request from the panel, and destruction without any choice.
    ASSERT_NE (presenter.panel (1), nullptr);
    presenter.panel (0)->requestDismiss();
    presenter.shown.clear();   // the second one closed by a click outside it
    test::pumpMessagesFor (50);

    EXPECT_TRUE (commands.empty());
}

TEST_F (MenuHostTest, AFocusRequestLeavesAPanelThatIsGoneOrNotShowingAlone)
{
    // A null panel must be accepted and ignored.
    focusMenuAsync (nullptr);

    juce::PopupMenu menu;
    menu.addItem (1, "ONE");
    show (menu, true);   // never on screen: its own request finds it not showing
    show (menu, true);   // closed before its request runs
    // Destroys the second wrapper before any message is pumped, so its queued focus request runs
    // with the panel already gone.
    presenter.shown.pop_back();

    test::pumpMessagesFor (50);
    ASSERT_NE (presenter.panel(), nullptr);
    EXPECT_FALSE (presenter.panel()->getSearchField().hasKeyboardFocus (false));
}

//==============================================================================
/** A panel inside a window on the screen, for the focus requests. */
class FocusMenuAsyncTest : public ::testing::TestWithParam<bool>
{
protected:
    // The test parameter decides whether the panel shows its search field. The field gets its two
    // characters in both cases, so that a selection of the whole text can be recognised later.
    FocusMenuAsyncTest()
    {
        MenuModel model;
        model.showSearch = GetParam();
        model.items.push_back (commandItem (1, "ONE"));
        panel = std::make_unique<MenuPanel> (lookAndFeel, std::move (model), nullptr, nullptr);
        panel->getSearchField().setText ("ON");

        window.setSize (panel->getWidth(), panel->getHeight());
        // Adding a child does not transfer ownership; the panel still belongs to the unique_ptr.
        window.addAndMakeVisible (*panel);
        // The outcome is stored because ASSERT macros cannot be used in a constructor; the test
        // body asserts on it.
        windowFocused = test::showOnDesktopWithFocus (window);
    }

    ~FocusMenuAsyncTest() override
    {
        // The panel goes first, and its destructor detaches it from the window while the window
        // still exists.
        panel.reset();
        window.removeFromDesktop();
    }

    LookAndFeel lookAndFeel;
    juce::Component window;
    std::unique_ptr<MenuPanel> panel;
    bool windowFocused = false;
};

TEST_P (FocusMenuAsyncTest, FocusesTheSearchFieldWithItsTextSelectedOrElseTheList)
{
    const bool withSearch = GetParam();
    ASSERT_TRUE (windowFocused);

    focusMenuAsync (panel.get());
    // Checked before any pumping, so a focus change made directly inside the call would fail here.
    EXPECT_FALSE (panel->getSearchField().hasKeyboardFocus (false)) << "focus is a posted request";
    EXPECT_FALSE (panel->getList().hasKeyboardFocus (true));

    // The casts give both branches the common base type that the conditional operator needs to
    // yield a reference.
    auto& focused = withSearch ? static_cast<juce::Component&> (panel->getSearchField())
                               : static_cast<juce::Component&> (panel->getList());
    // Passing true also accepts focus held by a child, so the list counts as focused when a
    // component inside it has the focus.
    ASSERT_TRUE (test::pumpMessagesUntil ([&focused] { return focused.hasKeyboardFocus (true); }));

    if (withSearch)
    {
        // The range covers both characters of "ON", so typing would replace the old text.
        EXPECT_EQ (panel->getSearchField().getHighlightedRegion(), juce::Range<int> (0, 2));
    }
}

// Bool() runs the test once with false and once with true, and the lambda turns the value into a
// readable test name suffix.
INSTANTIATE_TEST_SUITE_P (MenuHost, FocusMenuAsyncTest, ::testing::Bool(),
                          [] (const auto& paramInfo) { return paramInfo.param ? "WithSearch" : "WithoutSearch"; });
} // namespace quenova
