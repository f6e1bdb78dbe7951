/*
 * Drives a track row through clicks, direct handler calls, menus and typed values, and checks the
 * text lines its callbacks produce. WiredTrackRow joins a row, a presenter that keeps opened
 * menus, and a log that the callbacks append to and take() empties. A check therefore sees what
 * happened since the log was last taken. Clicks and menu results may arrive through the message
 * loop, so click() and choose() pump messages before they read the log. The last cases compare the
 * volume and pan texts and parsers with tables of values.
 */
#include "ui/track/TrackRowTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace quenova
{
namespace
{
/** A row whose every callback writes one line into `log`. */
struct WiredTrackRow
{
    explicit WiredTrackRow (int trackNumber = 7) : harness (trackNumber)
    {
        auto& row = *harness.row;
        // The lambda holds `this`, and the callbacks below copy it, so they write into this very
        // object. A copied or moved fixture would leave them writing to the old log.
        const auto note = [this] (std::string line) { log.push_back (std::move (line)); };
        // Enums are logged by value, so "step 68 click 5" names a click action by its number, and
        // reordering such an enum changes the expected lines.
        const auto n = [] (auto value) { return std::to_string (static_cast<int> (value)); };

        row.onStepClick = [=] (int step, StepClickAction a) { note ("step " + n (step) + " click " + n (a)); };
        row.onStepBrush = [=, this] (int step, StepBrushPhase p, const juce::MouseEvent&)
        {
            note ("step " + n (step) + " brush " + n (p));
            return brushAnswer;
        };
        row.onNoteEntryHoldChanged = [=] { note ("hold changed"); };
        row.onTrackAction = [=] (TrackAction a) { note ("track action " + n (a)); };
        row.onSampleStep = [=] (int d) { note ("sample step " + n (d)); };
        row.onTrackMutation = [=] (TrackMutationAction a) { note ("mutation " + n (a)); };
        row.onMixAction = [=] (TrackMixAction a) { note ("mix " + n (a)); };
        row.onVolumeChange = [=] (float db) { note ("volume " + juce::String (db, 1).toStdString()); };
        row.onPanChange = [=] (int pan) { note ("pan " + n (pan)); };
        row.onMixGesture = [=] (ModulationDestination d, bool begins) { note ("gesture " + n (d) + (begins ? " begins" : " ends")); };
        row.onAddModulation = [=] (ModulationDestination d, int source) { note ("add modulation " + n (d) + " from " + n (source)); };
        row.onClearModulation = [=] (ModulationDestination d) { note ("clear modulation " + n (d)); };
        row.onMixReset = [=] (ModulationDestination d) { note ("reset " + n (d)); };
        row.onPlaybackModeCycle = [=] { note ("cycle play mode"); };
        row.onPlaybackModeSelect = [=] (PlaybackMode m) { note ("play mode " + n (m)); };
        row.onPatternShift = [=] (PatternShiftDirection d) { note ("shift " + n (d)); };
        row.onPatternFill = [=] (PatternFillPreset p) { note ("fill " + n (p)); };
        row.onTrackSelect = [=] { note ("select track"); };
        // Comparing addresses shows that the menu is anchored at this row's own number button;
        // another button yields a line that no expectation matches.
        row.onTrackMenu = [=, &row] (TrackNumberButton& b) { note (&b == &row.numberButton ? "track menu" : "track menu, wrong anchor"); };
        row.onPageMenuAction = [=] (int page, TrackPageMenuAction a) { note ("page " + n (page) + " menu " + n (a)); };
        // Read when the row asks, not when it is wired, so a test can open one menu without a
        // copied page and the next with one.
        row.canPastePage = [this] { return pasteAvailable; };
    }

    std::vector<std::string> take() { return std::exchange (log, {}); }

    /** A click through the framework's own path, with the mouse buttons the release reports. */
    std::vector<std::string> click (juce::Button& button, int buttonFlags = 0)
    {
        // triggerClick() posts the click, so the modifiers must stay set while messages are
        // pumped, and are cleared afterwards to keep them from the next click. The wait ends at
        // the first logged line; a click that logs nothing runs to the limit of 500 and returns an
        // empty list. Call it with an empty log, or the wait ends at once.
        juce::ModifierKeys::currentModifiers = juce::ModifierKeys (buttonFlags);
        button.triggerClick();
        test::pumpMessagesUntil ([this] { return ! log.empty(); }, 500);
        juce::ModifierKeys::currentModifiers = {};
        return take();
    }

    /** Chooses `id` in the call-out at `index` and lets its result arrive. */
    std::vector<std::string> choose (size_t index, int id)
    {
        auto* panel = callouts.panel (index);
        // The marker line keeps a missing panel or a refused item apart from an empty list, which
        // means that the choice was accepted but no callback fired.
        if (panel == nullptr || ! test::KeptCallouts::choose (*panel, id))
            return { "no such item" };

        // Pumps for a fixed time instead of waiting for a line, because some tests expect that
        // nothing arrives.
        test::pumpMessagesFor (30);
        return take();
    }

    test::TrackRowHarness harness;
    test::KeptCallouts callouts;
    // Initialised from `callouts`, so it must be declared after it; members are destroyed in
    // reverse, which ends the scope while the presenter still exists.
    ScopedCalloutPresenter calloutScope { callouts };
    std::vector<std::string> log;
    bool brushAnswer = true;
    bool pasteAvailable = false;
};

using ControlLines = std::vector<std::string>;

juce::MouseEvent controlsPressOn (juce::Component& target)
{
    return { juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
             &target, &target, juce::Time(), {}, juce::Time(), 1, false };
}
constexpr int controlsRightButton = juce::ModifierKeys::rightButtonModifier;

struct ShownMenuItem
{
    int id;
    juce::String label;
    bool enabled;
    bool ticked;
    juce::String detail;

    bool operator== (const ShownMenuItem&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ShownMenuItem. A disabled item prints as `2 "PASTE PAGE" disabled [No page copied yet]`.
void PrintTo (const ShownMenuItem& item, std::ostream* out)
{
    *out << item.id << " \"" << item.label << "\"" << (item.enabled ? "" : " disabled") << (item.ticked ? " ticked" : "")
         << " [" << item.detail << "]";
}

// Turns separators into one fixed entry, id 0 and "----", so the expected lists don't depend on
// what a separator's other fields hold.
std::vector<ShownMenuItem> shownItemsOf (const MenuPanel& panel)
{
    std::vector<ShownMenuItem> items;
    for (const auto& item : panel.getModel().items)
        items.push_back (item.kind == MenuItem::Kind::separator ? ShownMenuItem { 0, "----", true, false, {} }
                                                               : ShownMenuItem { item.id, item.label, item.enabled, item.checked, item.detail });
    return items;
}
} // namespace

//==============================================================================
TEST (TrackRowControls, StepGesturesReportTheStepOfTheShownPage)
{
    WiredTrackRow wired;
    auto& row = *wired.harness.row;
    // With 32 columns to a page, 96 steps give three pages, so page 2 exists. Column 4 there is
    // step 2 * 32 + 4 = 68; back on page 0 the same button reports step 4.
    row.setPatternLengths (96, 96);
    row.showPage (2, false);

    auto& column4 = *row.stepButtons[4];
    column4.onClickAction (StepClickAction::toggleStep);
    EXPECT_TRUE (column4.onBrush (StepBrushPhase::begin, controlsPressOn (column4)));
    column4.onPressStateChanged();
    EXPECT_EQ (wired.take(), (ControlLines { "step 68 click 5", "step 68 brush 0", "hold changed" }));

    row.showPage (0, false);
    column4.onClickAction (StepClickAction::showStepMenu);
    EXPECT_EQ (wired.take(), (ControlLines { "step 4 click 3" })) << "no rebuild needed after a page switch";

    // Calling an empty std::function throws, so the button's handler has to test for it and answer
    // false.
    row.onStepBrush = nullptr;
    EXPECT_FALSE (column4.onBrush (StepBrushPhase::drag, controlsPressOn (column4)))
        << "an unset brush paints nothing";
}

TEST (TrackRowControls, EachButtonFiresItsCallback)
{
    WiredTrackRow wired;
    auto& row = *wired.harness.row;
    row.setPatternLengths (64, 64);
    row.setSampleTrack (true);
    row.setSampleBrowseState (true, true);

    // The number button is listed twice: without flags its click selects the track, with the right
    // button it asks for the track menu. The order of the entries doesn't matter, since click()
    // empties the log each time.
    const struct
    {
        juce::Button* button;
        int buttons;
        ControlLines expected;
    } rows[] = {
        { &row.numberButton, 0, { "select track" } },
        { &row.numberButton, controlsRightButton, { "track menu" } },
        { &row.pluginButton, 0, { "track action 0" } },
        { &row.previousSampleButton, 0, { "sample step -1" } },
        { &row.nextSampleButton, 0, { "sample step 1" } },
        { &row.removeButton, 0, { "mutation 2" } },
        { &row.duplicateButton, 0, { "mutation 3" } },
        { &row.soloButton, 0, { "mix 0" } },
        { &row.muteButton, 0, { "mix 1" } },
        { &row.playbackModeButton, 0, { "cycle play mode" } },
        { &row.shiftLeftButton, 0, { "shift 0" } },
        { &row.shiftRightButton, 0, { "shift 1" } },
    };

    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.button->getComponentID() + (r.buttons != 0 ? " right" : ""));
        EXPECT_EQ (wired.click (*r.button, r.buttons), r.expected);
    }

    row.setSampleTrack (false);
    row.setHostedPluginPresent (true);
    EXPECT_EQ (wired.click (row.openEditorButton), (ControlLines { "track action 1" }));

    // A page click has no callback here, so click() waits out its limit, and the effect is read
    // from the row itself.
    EXPECT_TRUE (wired.click (*row.pageButtons[1]).empty());
    EXPECT_EQ (row.getShownPage(), 1) << "a page click shows the page";
}

TEST (TrackRowControls, KnobsReportValuesGesturesResetsAndModulation)
{
    WiredTrackRow wired;
    auto& row = *wired.harness.row;

    // The synchronous notification runs the callback inside setValue(), so the log can be read
    // without pumping messages. In the expected lines volume is destination 3 and pan is 4.
    row.volumeSlider.setValue (3.0, juce::sendNotificationSync);
    row.panSlider.setValue (-25.0, juce::sendNotificationSync);
    row.volumeSlider.onDragStart();
    row.volumeSlider.onDragEnd();
    row.panSlider.onDragStart();
    row.panSlider.resetAction();
    row.volumeSlider.resetAction();
    row.volumeSlider.addModulatorAction (2);
    row.panSlider.clearModulationAction();

    EXPECT_EQ (wired.take(), (ControlLines { "volume 3.0", "pan -25", "gesture 3 begins", "gesture 3 ends", "gesture 4 begins",
                                      "reset 4", "reset 3", "add modulation 3 from 2", "clear modulation 4" }));
}

//==============================================================================
TEST (TrackRowMenus, ThePageMenuOffersPasteOnlyWhenSomethingWasCopied)
{
    WiredTrackRow wired;
    auto& row = *wired.harness.row;
    row.setPatternLengths (96, 96);

    // The first menu is opened before pasteAvailable changes and the second after it, and the
    // presenter keeps both, as 0 and 1. The first must still show PASTE PAGE disabled, so the
    // paste state is settled when a menu opens.
    wired.click (*row.pageButtons[2], controlsRightButton);
    wired.pasteAvailable = true;
    row.showPageMenu (2);

    ASSERT_NE (wired.callouts.panel (1), nullptr);
    const auto& model = wired.callouts.panel (0)->getModel();
    // The fixture's default track number 7 is padded to two digits, and page index 2 is shown as
    // 3, counted from one.
    EXPECT_EQ (model.title, "TRACK 07  /  PAGE 3");
    EXPECT_FALSE (model.showSearch);
    EXPECT_EQ (model.width, 400);
    EXPECT_EQ (model.visibleRows, 10);

    const auto withPaste = [] (bool enabled)
    {
        return std::vector<ShownMenuItem> {
            { 1, "COPY PAGE", true, false, "Copy this page's triggers and step values" },
            { 2, "PASTE PAGE", enabled, false,
              enabled ? "Paste the copied page here, replacing this page" : "No page copied yet" },
            { 0, "----", true, false, {} },
            { 3, "CLEAR PAGE", true, false, "Clear this page's triggers and step values" },
        };
    };
    EXPECT_EQ (shownItemsOf (*wired.callouts.panel (0)), withPaste (false));
    EXPECT_EQ (shownItemsOf (*wired.callouts.panel (1)), withPaste (true));

    // Menu ids start at 1 and the logged actions at 0, so id 3 arrives as 2 and id 2 as 1, both
    // with the page the menu was opened for.
    EXPECT_EQ (wired.choose (0, 3), (ControlLines { "page 2 menu 2" }));
    EXPECT_EQ (wired.choose (1, 2), (ControlLines { "page 2 menu 1" }));

    row.showPageMenu (5);
    EXPECT_EQ (wired.callouts.wrappers.size(), 2u) << "no menu for a hidden page";
}

TEST (TrackRowMenus, APageMenuResultIsDroppedWhenThePageCountChangedOrTheRowIsGone)
{
    WiredTrackRow wired;
    auto& row = *wired.harness.row;
    row.setPatternLengths (96, 96);

    row.showPageMenu (1);
    row.setPatternLengths (100, 100);   // a fourth page: the token moves
    EXPECT_TRUE (wired.choose (0, 3).empty());

    row.showPageMenu (1);
    // A visible length of 90 alone would need three pages, but the pattern length of 100 still
    // needs four, so the token stays and the choice goes through.
    row.setPatternLengths (90, 100);    // same page count: still valid
    EXPECT_EQ (wired.choose (1, 1), (ControlLines { "page 1 menu 0" }));

    row.showPageMenu (1);
    wired.callouts.panel (2)->requestDismiss();
    test::pumpMessagesFor (30);
    EXPECT_TRUE (wired.take().empty()) << "dismissing fires nothing";

    row.showPageMenu (1);
    // The panel is fetched first because the row is destroyed next, and `row` dangles from then
    // on. choose() is called directly so that its true result proves the item was accepted; the
    // empty log then means the result was dropped.
    auto* panel = wired.callouts.panel (3);
    wired.harness.row.reset();
    ASSERT_TRUE (test::KeptCallouts::choose (*panel, 1));
    test::pumpMessagesFor (30);
    EXPECT_TRUE (wired.take().empty());
}

TEST (TrackRowMenus, AddTrackPlayModeAndFillMenusCarryTheirItemsAndFireWithTheChosenId)
{
    WiredTrackRow wired;
    auto& row = *wired.harness.row;
    row.setPlaybackMode (PlaybackMode::random);

    // The order of these clicks fixes the panel indices 0, 1 and 2, and the table below must list
    // the menus in the same order.
    wired.click (row.insertAfterButton);
    wired.click (row.playbackModeButton, controlsRightButton);
    wired.click (row.fillButton);
    ASSERT_NE (wired.callouts.panel (2), nullptr);

    const struct
    {
        const char* title;
        int width;
        std::vector<ShownMenuItem> items;
    } menus[] = {
        { "ADD TRACK", 340, { { 1, "INSTRUMENT", true, false, {} }, { 2, "SAMPLE", true, false, {} } } },
        { "PLAY MODE", 340, { { 1, "FORWARD", true, false, {} }, { 2, "BACKWARD", true, false, {} },
                              { 3, "RANDOM", true, true, {} }, { 4, "RANDOM FIXED", true, false, {} } } },
        { "FILL", 360, { { 1, "EVERY 4TH  [1, 5, 9...]", true, false, {} }, { 2, "EVERY 8TH  [1, 9, 17...]", true, false, {} },
                         { 0, "----", true, false, {} },
                         { 3, "ODD  [1, 3, 5...]", true, false, {} }, { 4, "EVEN  [2, 4, 6...]", true, false, {} },
                         { 0, "----", true, false, {} },
                         { 5, "ALL  [1, 2, 3...]", true, false, {} }, { 6, "RANDOM  [50%]", true, false, {} } } },
    };

    for (size_t i = 0; i < std::size (menus); ++i)
    {
        SCOPED_TRACE (menus[i].title);
        const auto& model = wired.callouts.panel (i)->getModel();
        EXPECT_EQ (model.title, menus[i].title);
        EXPECT_EQ (model.width, menus[i].width);
        EXPECT_EQ (model.visibleRows, 10);
        EXPECT_FALSE (model.showSearch);
        EXPECT_EQ (shownItemsOf (*wired.callouts.panel (i)), menus[i].items);
    }

    // ADD TRACK and PLAY MODE ids are one above the logged value, 2 to 1 and 4 to 3, while the
    // FILL id 6 arrives unchanged.
    EXPECT_EQ (wired.choose (0, 2), (ControlLines { "mutation 1" }));
    EXPECT_EQ (wired.choose (1, 4), (ControlLines { "play mode 3" }));
    EXPECT_EQ (wired.choose (2, 6), (ControlLines { "fill 6" }));

    row.onTrackMutation = nullptr;
    wired.click (row.insertAfterButton);
    EXPECT_EQ (wired.callouts.wrappers.size(), 3u) << "no ADD TRACK menu without its callback";
}

//==============================================================================
TEST (TrackRowKnobTexts, VolumeAndPanTextsAndParsersAgree)
{
    // Values that round to zero at one decimal lose their sign, so 0.02 and -0.02 both read "0.0
    // dB", without the plus of a gain.
    const struct
    {
        const char* why;
        double value;
        const char* text;
    } shown[] = {
        { "volume up", 3.46, "+3.5 dB" }, { "volume near zero", 0.02, "0.0 dB" }, { "volume just below zero", -0.02, "0.0 dB" },
        { "volume down", -12.0, "-12.0 dB" },
    };
    for (const auto& row : shown)
        EXPECT_EQ (trackVolumeText (row.value), row.text) << row.why;

    // Halves round to the even number: 12.5 gives 12 and 13.5 gives 14. 0.4 rounds to 0 and so
    // reads CENTER.
    const struct
    {
        double value;
        const char* text;
    } panShown[] = { { -25.0, "L 25" }, { 100.0, "R 100" }, { 0.0, "CENTER" }, { 0.4, "CENTER" }, { 12.5, "R 12" }, { -13.5, "L 14" } };
    for (const auto& row : panShown)
        EXPECT_EQ (trackPanText (row.value), row.text) << row.value;

    // An empty optional means that the parser rejects the text. A comma counts as a decimal point,
    // so "-6,5" is -6.5 dB, while pan rounds it to the even -6. A side letter needs an unsigned
    // number after it: "l 30" gives -30, but "R-30" and "R+5" are refused.
    const struct
    {
        const char* text;
        std::optional<double> volume;
        std::optional<double> pan;
    } typed[] = {
        { "-inf", std::nullopt, std::nullopt },
        { "3 dB", 3.0, std::nullopt },
        { "l 30", std::nullopt, -30.0 },
        { "R-30", std::nullopt, std::nullopt },
        { "R+5", std::nullopt, std::nullopt },
        { "R", std::nullopt, std::nullopt },
        { "12.5", 12.5, 12.0 },
        { "13.5", 13.5, 14.0 },
        { "mid", std::nullopt, 0.0 },
        { " Centre ", std::nullopt, 0.0 },
        { "c", std::nullopt, 0.0 },
        { "", std::nullopt, std::nullopt },
        { "-6,5", -6.5, -6.0 },
        // Far outside the range: limited before anything is rounded.
        { "3000000000", 24.0, 100.0 },
        { "-99999999999", -24.0, -100.0 },
        { "R 99999999999", std::nullopt, 100.0 },
        { "L 99999999999", std::nullopt, -100.0 },
    };
    for (const auto& row : typed)
    {
        SCOPED_TRACE (row.text);
        EXPECT_EQ (parseTrackVolumeText (row.text), row.volume);
        EXPECT_EQ (parseTrackPanText (row.text), row.pan);
    }
}

TEST (TrackRowKnobTexts, AHugeTypedValueEndsAtTheEndOfTheRange)
{
    WiredTrackRow wired;
    auto& row = *wired.harness.row;

    // Follows the path of typed input: open the entry, fill the text editor found among the knob's
    // children, then commit. The false argument sets the text without a change notification.
    const auto type = [] (RotarySlider& knob, const juce::String& text)
    {
        knob.showValueEntry();
        for (auto* child : knob.getChildren())
            if (auto* entry = dynamic_cast<juce::TextEditor*> (child))
                entry->setText (text, false);
        knob.finishValueEntry (true);
    };

    type (row.panSlider, "R 99999999999");
    type (row.volumeSlider, "3000000000");
    // Text that can't be parsed leaves no line, not even a gesture, so the six expected lines come
    // from the two numbers before it, each limited to its range end inside one gesture.
    type (row.volumeSlider, "-inf");
    EXPECT_EQ (wired.take(), (ControlLines { "gesture 4 begins", "pan 100", "gesture 4 ends", "gesture 3 begins", "volume 24.0", "gesture 3 ends" }));
    EXPECT_EQ (row.panSlider.getTextFromValue (row.panSlider.getValue()), "R 100");
}
} // namespace quenova
