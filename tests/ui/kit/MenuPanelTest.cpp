/*
 * Drives MenuPanel through its public methods and checks its size, texts, search, keyboard
 * handling, submenus, results and pixels. Small builders make a MenuModel, and PanelUnderTest
 * builds a panel from it whose callbacks write into a shared Delivered record. Results and text
 * changes arrive as posted messages, so a test must pump the message loop before it reads the
 * record or the filtered rows. Painting tests call the paint methods on an image and read pixels
 * back. Rows and item indices are different counts here: a separator takes an index but no row.
 */
#include "ui/kit/LookAndFeel.h"
#include "ui/kit/Menu.h"

#include "support/DesktopWindow.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace quenova
{
namespace
{
MenuItem command (int id, juce::String label, juce::String detail = {}, bool enabled = true, bool checked = false)
{
    MenuItem item;
    item.kind = MenuItem::Kind::command;
    item.id = id;
    item.label = std::move (label);
    item.detail = std::move (detail);
    item.enabled = enabled;
    item.checked = checked;
    return item;
}

// The empty braces fill the detail argument so that the fourth argument, enabled, can be passed.
MenuItem disabledCommand (int id, juce::String label)
{
    return command (id, std::move (label), {}, false);
}

MenuItem header (juce::String label)
{
    MenuItem item;
    item.kind = MenuItem::Kind::header;
    item.label = std::move (label);
    return item;
}

// Carries nothing but its kind. A separator gets no row of its own, so each one shifts the rows
// after it one below their item index.
MenuItem separator()
{
    MenuItem item;
    item.kind = MenuItem::Kind::separator;
    return item;
}

// The id is left at its default, as it is for a header. Both therefore show up as 0 in the lists
// made by idsOfRows.
MenuItem submenu (juce::String label, std::vector<MenuItem> children, bool enabled = true)
{
    MenuItem item;
    item.kind = MenuItem::Kind::submenu;
    item.label = std::move (label);
    item.children = std::move (children);
    item.enabled = enabled;
    return item;
}

// Width, visibleRows, title and placeholder keep the model's defaults. A test that depends on one
// of them sets it on the returned model before the panel is built.
MenuModel modelOf (std::vector<MenuItem> items, bool showSearch = false)
{
    MenuModel model;
    model.items = std::move (items);
    model.showSearch = showSearch;
    return model;
}

/** What a panel delivered; outlives the panel, as the posted calls may run after it is gone. */
struct Delivered
{
    // Ids in the order they were delivered, so a second delivery would show as an extra element.
    std::vector<int> commands;
    int dismissals = 0;
};

/** A panel with both callbacks recording into `delivered`. */
struct PanelUnderTest
{
    // Each callback captures its own copy of the shared pointer, not `this`. A posted call can
    // therefore still write to the record after the panel, or even this whole object, is gone.
    explicit PanelUnderTest (MenuModel model)
        : panel (std::make_unique<MenuPanel> (
              lookAndFeel, std::move (model),
              [record = delivered] (int id) { record->commands.push_back (id); },
              [record = delivered] { ++record->dismissals; }))
    {
    }

    // With these operators `panel->` reaches the MenuPanel while `panel.` reaches this struct.
    // That is why tests write `panel.panel.reset()` to destroy only the panel.
    MenuPanel& operator*() { return *panel; }
    MenuPanel* operator->() { return panel.get(); }

    /** Types `text` into the search field as a keystroke does: the field posts its change. */
    void search (const juce::String& text)
    {
        // Tells when the posted change has been delivered. Without this wait a test would read the
        // rows of the previous query.
        struct ChangeSeen final : juce::TextEditor::Listener
        {
            void textEditorTextChanged (juce::TextEditor&) override { seen = true; }
            bool seen = false;
        } changeSeen;

        auto& field = panel->getSearchField();
        field.addListener (&changeSeen);
        // The text must differ from what the field already holds, because setText sends no change
        // for equal text and the wait below would then fail.
        field.setText (text, true);
        EXPECT_TRUE (test::pumpMessagesUntil ([&] { return changeSeen.seen; }));
        // The listener is a local object, so it must be taken off before it goes out of scope or
        // the field would keep a dangling pointer.
        field.removeListener (&changeSeen);
    }

    /** Lets every posted result run. */
    void settle() { test::pumpMessagesFor (20); }

    // The order of these members matters. The panel's constructor arguments use the look and feel
    // and the record, so both are declared first; they are also destroyed after the panel, which
    // still uses the look and feel.
    LookAndFeel lookAndFeel;
    std::shared_ptr<Delivered> delivered = std::make_shared<Delivered>();
    // Held by pointer so that a test can destroy the panel early and then watch what still arrives
    // in the record.
    std::unique_ptr<MenuPanel> panel;
};

/** Sends a key the way a window does: the origin's key listeners (the panel) first, then the
    origin itself. */
bool press (MenuPanel& panel, juce::Component& origin, int keyCode, juce::ModifierKeys mods = {})
{
    const juce::KeyPress key (keyCode, mods, 0);

    // A key aimed at the panel itself goes through the one-argument overload. For other origins
    // the panel is asked first as a listener, and the origin sees the key only when the panel
    // returns false.
    if (&origin == &panel)
        return panel.keyPressed (key);

    return panel.keyPressed (key, &origin) || origin.keyPressed (key);
}

// Reads the id of each row from top to bottom. The item pointer is used unchecked, which holds
// because the loop stays below getNumRows.
std::vector<int> idsOfRows (MenuPanel& panel)
{
    std::vector<int> ids;

    for (int row = 0; row < panel.getNumRows(); ++row)
        ids.push_back (panel.getItemForRow (row)->id);

    return ids;
}

// Collects the secondary text of each row. Outside a search that is the item's detail; for a
// search result it holds the path, followed by " // " and the detail when both exist.
std::vector<juce::String> pathsOfRows (MenuPanel& panel)
{
    std::vector<juce::String> paths;

    for (int row = 0; row < panel.getNumRows(); ++row)
        paths.push_back (panel.getSecondaryTextForRow (row));

    return paths;
}

// Builds a single left press without a real mouse. The same point and time serve as current
// position and press position, and the drag flag is false, so it reads as a plain click with no
// movement.
juce::MouseEvent leftPressAt (juce::Component& component, juce::Point<float> position)
{
    const auto mods = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier);
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &component, &component, now, position, now, 1, false);
}

// Runs only the panel's own painting, not that of its children. The search field and the list
// leave no pixels here, so the areas they cover show what the panel itself draws there.
juce::Image paintPanel (MenuPanel& panel)
{
    juce::Image image (juce::Image::ARGB, panel.getWidth(), panel.getHeight(), true);
    juce::Graphics g (image);
    panel.paint (g);
    panel.paintOverChildren (g);
    return image;
}

// Calls the row painter directly on an image that starts fully transparent. An alpha of 0 in the
// result therefore means that the row drew nothing at that pixel.
juce::Image paintRow (MenuPanel& panel, int row, bool selected, int width = 400)
{
    juce::Image image (juce::Image::ARGB, width, MenuPanel::rowHeight, true);
    juce::Graphics g (image);
    panel.paintListBoxItem (row, g, width, MenuPanel::rowHeight, selected);
    return image;
}

/** Whether `area` of `painted` equals the same area of a panel-coloured picture with `text`
    drawn as the panel draws its title and empty-list texts. */
bool showsText (const juce::Image& painted, juce::Rectangle<int> area, const juce::String& text,
                juce::Justification justification, const juce::Font& font, juce::Colour colour)
{
    // The reference picture has the size of the painted one so that the text falls on the same
    // pixels. The inner scope ends the Graphics before any pixel is read.
    juce::Image expected (juce::Image::ARGB, painted.getWidth(), painted.getHeight(), true);
    {
        juce::Graphics g (expected);
        g.fillAll (juce::Colour (0xff080808));
        g.setColour (colour);
        g.setFont (font);
        // One line and a minimum scale of 1.0 keep the text from being wrapped or squeezed. The
        // panel has to draw with the same settings for the glyph pixels to agree.
        g.drawFittedText (text, area, justification, 1, 1.0f);
    }

    // The comparison is exact and stops at the first difference. Missing text also fails it, since
    // the glyph pixels of the reference then meet plain background.
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (painted.getPixelAt (x, y) != expected.getPixelAt (x, y))
                return false;

    return true;
}

// Allows each channel, alpha included, to be off by up to 3. ARGB images store colours multiplied
// by alpha, so a translucent colour is rounded on the way in and out: at alpha 51 a stored channel
// has only 52 levels, about 5 apart when read back.
bool isNear (juce::Colour actual, juce::Colour expected)
{
    const auto near = [] (int a, int b) { return std::abs (a - b) <= 3; };
    return near (actual.getAlpha(), expected.getAlpha()) && near (actual.getRed(), expected.getRed())
        && near (actual.getGreen(), expected.getGreen()) && near (actual.getBlue(), expected.getBlue());
}

/** A small instrument menu: headers, a separator, nested and disabled submenus. */
MenuModel instrumentMenu()
{
    // The keywords differ from the label so that a query such as "ramp" can find this command only
    // through them.
    auto saw = command (10, "Saw");
    saw.keywords = { "sawtooth", "ramp" };

    return modelOf ({ command (3, "Gain"),
                      command (4, "Reset", "Ctrl+R"),
                      separator(),
                      header ("Filters"),
                      command (1, "Low Cut", "Hz"),
                      command (2, "High Cut"),
                      header ("Sources"),
                      submenu ("Oscillator", { header ("Shape"),
                                               disabledCommand (11, "Square"),
                                               saw,
                                               submenu ("More", { command (12, "Noise") }) }),
                      submenu ("Hidden", { command (20, "Secret Saw") }, false) },
                    true);
}

// Rows of the top level: Gain, Reset, FILTERS, Low Cut, High Cut, SOURCES, Oscillator, Hidden.
constexpr size_t oscillatorIndex = 7;
// One less than the item index 7, because the separator at index 2 has no row. Selection and
// painting use rows, while enterSubmenu and getSubmenuPath use item indices.
constexpr int oscillatorRow = 6;
// Nine items less the one separator. The children of the submenus are not counted until their
// level is entered.
constexpr int topLevelRows = 8;
} // namespace

//==============================================================================
TEST (MenuPanelSize, ClampsWidthAndRowsToTheLargestPage)
{
    // Forty rows are more than the panel may show at once, so the height must stop at sixteen rows
    // and leave the rest to scrolling.
    std::vector<MenuItem> fortyCommands;
    for (int id = 1; id <= 40; ++id)
        fortyCommands.push_back (command (id, "Item " + juce::String (id)));

    const std::vector<MenuItem> fiveCommands (5, command (1, "x"));
    // Four items but only two rows, as separators add no height of their own: the panel must be 2
    // * 36 + 90 = 162 high, even when two separators stand side by side.
    const std::vector<MenuItem> twoAndSeparators { command (1, "a"), separator(), separator(), command (2, "b") };
    // The top level has 2 rows and the submenu 12. The panel is sized for the larger page, 12 * 36
    // + 52 = 484, so entering the submenu needs no resize.
    const std::vector<MenuItem> bigSubmenu { command (1, "a"), submenu ("Sub", std::vector<MenuItem> (12, command (2, "b"))) };

    // The requested rows are held between 3 and 16 and the width between 280 and 760; the longest
    // page then limits the rows further, with at least one kept. The fixed part of the height is
    // 90 with the search field (list top 74 plus 16 extra in the list) and 52 without it (36 plus
    // 16).
    const struct
    {
        const char* why;
        std::vector<MenuItem> items;
        bool showSearch;
        int width, visibleRows;
        int expectedWidth, expectedHeight;
    } rows[] = {
        { "visibleRows 0 gives three rows", fiveCommands, true, 420, 0, 420, 3 * 36 + 90 },
        { "visibleRows 1 gives three rows", fiveCommands, true, 420, 1, 420, 3 * 36 + 90 },
        { "a page of two wins over visibleRows", twoAndSeparators, true, 420, 9, 420, 2 * 36 + 90 },
        { "forty items scroll in sixteen rows", fortyCommands, true, 420, 40, 420, 16 * 36 + 90 },
        { "narrow width", fiveCommands, true, 100, 5, 280, 5 * 36 + 90 },
        { "wide width", fiveCommands, true, 1000, 5, 760, 5 * 36 + 90 },
        { "no items keep one row", {}, true, 420, 9, 420, 36 + 90 },
        { "without search", fiveCommands, false, 420, 5, 420, 5 * 36 + 52 },
        { "a larger submenu sizes the panel", bigSubmenu, false, 420, 16, 420, 12 * 36 + 52 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto model = modelOf (row.items, row.showSearch);
        model.width = row.width;
        model.visibleRows = row.visibleRows;
        PanelUnderTest panel (std::move (model));

        // Nothing here calls setSize, so the constructor alone must have given the panel its final
        // bounds.
        EXPECT_EQ (panel->getBounds(), juce::Rectangle<int> (0, 0, row.expectedWidth, row.expectedHeight));
        EXPECT_EQ (panel->getSearchField().isVisible(), row.showSearch);
    }
}

TEST (MenuPanelSize, LaysOutTitleSearchFieldAndList)
{
    // The width is not set, so the default of 420 shows up in the expected bounds. The field ends
    // at 36 + 30 = 66 and the list starts 8 below it at 74, ending at 74 + 124 = 198, which is the
    // panel's bottom edge for three rows.
    auto model = modelOf ({ command (1, "a"), command (2, "b"), command (3, "c") }, true);
    PanelUnderTest withSearch (std::move (model));
    EXPECT_EQ (withSearch->getSearchField().getBounds(), juce::Rectangle<int> (12, 36, 420 - 24, 30));
    EXPECT_EQ (withSearch->getList().getBounds(), juce::Rectangle<int> (0, 74, 420, 3 * 36 + 16));

    // Without the field the list moves up to y 36, the place where the field would start.
    PanelUnderTest withoutSearch (modelOf ({ command (1, "a"), command (2, "b"), command (3, "c") }));
    EXPECT_EQ (withoutSearch->getList().getBounds(), juce::Rectangle<int> (0, 36, 420, 3 * 36 + 16));
}

TEST (MenuPanelSize, PendingItemIsScrolledIntoViewByTheNextLayout)
{
    // With no headers or separators, the id, the item index and the row are the same number, so 30
    // means the same thing in each check below.
    std::vector<MenuItem> items;
    for (int id = 0; id < 40; ++id)
        items.push_back (command (id, "Item"));

    PanelUnderTest panel (modelOf (items, true));
    panel->setPendingScrollItem (30);
    // Setting the request does not have to scroll by itself; the layout is what carries it out.
    panel->resized();

    const auto* viewport = panel->getList().getViewport();
    EXPECT_GT (viewport->getViewPositionY(), 0);
    // Row 30 spans y 1080 to 1116. The view must start at or above 1080 and end at or below 1116,
    // so the whole row is visible and not just a part of it.
    EXPECT_LE (viewport->getViewPositionY(), 30 * MenuPanel::rowHeight);
    EXPECT_GE (viewport->getViewPositionY() + viewport->getViewHeight(), 31 * MenuPanel::rowHeight);
    // The request is used up by the layout and goes back to -1. Otherwise each later resize would
    // pull the user's scroll position back.
    EXPECT_EQ (panel->getPendingScrollItem(), -1);

    // While searching the request waits for a later layout.
    panel->setPendingScrollItem (2);
    panel.search ("item");
    panel->resized();
    EXPECT_EQ (panel->getPendingScrollItem(), 2);
}

//==============================================================================
TEST (MenuPanelText, TitleIsUpperCasedAndSubmenusShowTheirLabelBehindABackMark)
{
    auto model = instrumentMenu();
    model.title = "Track 07  /  Step 3";
    PanelUnderTest panel (std::move (model));
    // The font comes from the same LookAndFeel object that the panel uses, since an exact pixel
    // comparison needs identical glyphs.
    const auto titleFont = panel.lookAndFeel.makeExactFont (11.0f, 0.0f);
    // The same strip that reacts to clicks inside a submenu: x from 12 to the width less 12, y
    // from 8 to 28.
    const juce::Rectangle<int> titleStrip (12, 8, panel->getWidth() - 24, 20);
    const juce::Colour accent (0xffc39cff);

    EXPECT_TRUE (showsText (paintPanel (*panel), titleStrip, "TRACK 07  /  STEP 3", juce::Justification::centredLeft, titleFont, accent));

    panel->enterSubmenu (oscillatorIndex);
    EXPECT_TRUE (showsText (paintPanel (*panel), titleStrip, "<  OSCILLATOR", juce::Justification::centredLeft, titleFont, accent));
    // The label without its back mark must not match. This also proves that showsText can tell two
    // similar titles apart.
    EXPECT_FALSE (showsText (paintPanel (*panel), titleStrip, "OSCILLATOR", juce::Justification::centredLeft, titleFont, accent));

    // Index 3 counts within Oscillator's own children: Shape 0, Square 1, Saw 2, More 3. The title
    // then names only the innermost level, not the whole path.
    panel->enterSubmenu (3);
    EXPECT_TRUE (showsText (paintPanel (*panel), titleStrip, "<  MORE", juce::Justification::centredLeft, titleFont, accent));
}

TEST (MenuPanelText, EmptyListSaysNoMatches)
{
    const juce::Colour dim (0xffa0a0a0);

    PanelUnderTest empty (modelOf ({}, true));
    const auto font = empty.lookAndFeel.makeExactFont (11.0f, 0.0f);
    // The text is centred in the list's bounds less 12 on each side. The panel draws it, not the
    // list, which is why paintPanel can see it.
    const auto listArea = empty->getList().getBounds().reduced (12);
    EXPECT_EQ (empty->getNumRows(), 0);
    EXPECT_TRUE (showsText (paintPanel (*empty), listArea, "NO MATCHES", juce::Justification::centred, font, dim));

    PanelUnderTest searched (instrumentMenu());
    searched.search ("nothing like this");
    EXPECT_EQ (searched->getNumRows(), 0);
    EXPECT_TRUE (showsText (paintPanel (*searched), searched->getList().getBounds().reduced (12), "NO MATCHES",
                            juce::Justification::centred, font, dim));

    // Clearing the query brings the rows back, and the text has to go with them.
    searched.search ("");
    EXPECT_FALSE (showsText (paintPanel (*searched), searched->getList().getBounds().reduced (12), "NO MATCHES",
                             juce::Justification::centred, font, dim));
}

TEST (MenuPanelText, IdentifiesItselfToHelpAndAccessibility)
{
    auto model = instrumentMenu();
    model.title = "Track menu";
    PanelUnderTest panel (std::move (model));

    EXPECT_EQ (panel->getComponentID(), "quenova-menu-panel");
    EXPECT_EQ (panel->getTitle(), "Track menu");
    EXPECT_EQ (panel->getDescription(), "Quenova command menu");
    EXPECT_EQ (panel->getSearchField().getComponentID(), "quenova-menu-search");
    EXPECT_EQ (panel->getSearchField().getTextToShowWhenEmpty(), "SEARCH");
    EXPECT_EQ (panel->getList().getComponentID(), "quenova-menu-list");
    EXPECT_EQ (panel->getList().getTitle(), "Commands");
    EXPECT_EQ (panel->getList().getDescription(), "Available menu commands");
    EXPECT_TRUE (panel->getWantsKeyboardFocus());

    // The handler is created directly, so the test needs no window on the desktop.
    const auto handler = panel->createAccessibilityHandler();
    ASSERT_NE (handler, nullptr);
    EXPECT_EQ (handler->getRole(), juce::AccessibilityRole::popupMenu);
    EXPECT_EQ (handler->getTitle(), "Track menu");
    // The panel presents itself as a menu container. A value, a table or a press action on it
    // would offer assistive technology something the panel as a whole does not have.
    EXPECT_EQ (handler->getValueInterface(), nullptr);
    EXPECT_EQ (handler->getTableInterface(), nullptr);
    EXPECT_FALSE (handler->getActions().contains (juce::AccessibilityActionType::press));
}

TEST (MenuPanelText, RowNamesSayStateKindAndSecondaryText)
{
    // Disabled, checked, a submenu and with a detail, all at once, so that one row shows the order
    // of every part of the name.
    auto lockedSubmenu = submenu ("Scales", { command (1, "Major") }, false);
    lockedSubmenu.checked = true;
    lockedSubmenu.detail = "C";

    PanelUnderTest panel (modelOf ({ command (1, "Copy", "Ctrl+C"),
                                     command (2, "Paste", {}, false, true),
                                     header ("More"),
                                     submenu ("Fill", { command (3, "All") }),
                                     lockedSubmenu },
                                   true));

    // The name is built as state, label, kind, secondary text: "Disabled, Checked", then "Scales",
    // "submenu" and "C". The last two entries lie outside the five rows and must give an empty
    // name.
    const struct { int row; const char* name; } rows[] = {
        { 0, "Copy, Ctrl+C" },
        { 1, "Disabled, Checked, Paste" },
        { 2, "More" },
        { 3, "Fill, submenu" },
        { 4, "Disabled, Checked, Scales, submenu, C" },
        { 5, "" },
        { -1, "" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (panel->getNameForRow (row.row), row.name) << row.row;

    // During a search the secondary text is the path, so the spoken name says where the command
    // lives: under the header More, in the submenu Fill.
    panel.search ("all");
    EXPECT_EQ (panel->getNameForRow (0), "All, More / Fill");
}

//==============================================================================
TEST (MenuPanelSearch, MatchesWholeQueryIgnoringCaseOverTheSubtreeWithPaths)
{
    // A query is trimmed at its ends and then matched as one piece against the path, label and
    // detail in that order. So "cut hz" finds Low Cut, but "hz cut" and a doubled space find
    // nothing. An ancestor's name matches all enabled or disabled commands below it, results keep
    // menu order, and the contents of a disabled submenu stay out, as "secret" shows.
    const struct
    {
        const char* query;
        std::vector<int> ids;
        std::vector<juce::String> paths;
    } rows[] = {
        { "cut", { 1, 2 }, { "Filters // Hz", "Filters" } },
        { "FILTERS", { 1, 2 }, { "Filters // Hz", "Filters" } },
        { "oscillator", { 11, 10, 12 }, { "Sources / Oscillator / Shape", "Sources / Oscillator / Shape", "Sources / Oscillator / Shape / More" } },
        { "sources", { 11, 10, 12 }, { "Sources / Oscillator / Shape", "Sources / Oscillator / Shape", "Sources / Oscillator / Shape / More" } },
        { "more", { 12 }, { "Sources / Oscillator / Shape / More" } },
        { "RAMP", { 10 }, { "Sources / Oscillator / Shape" } },
        { "saw", { 10 }, { "Sources / Oscillator / Shape" } },
        { "oscillator shape saw", { 10 }, { "Sources / Oscillator / Shape" } },
        { "cut hz", { 1 }, { "Filters // Hz" } },
        { "cut  hz", {}, {} },
        { "hz cut", {}, {} },
        { "filters high", { 2 }, { "Filters" } },
        { "  gain ", { 3 }, { "" } },
        { "reset", { 4 }, { "Ctrl+R" } },
        { "ctrl+r", { 4 }, { "Ctrl+R" } },
        { "secret", {}, {} },
        { "c*t", {}, {} },
    };

    // One panel serves all queries, so each one also checks that the results of the query before
    // it are fully replaced. Neighbouring queries must differ for search() to see a change.
    PanelUnderTest panel (instrumentMenu());

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.query);
        panel.search (row.query);
        EXPECT_TRUE (panel->isSearching());
        EXPECT_EQ (idsOfRows (*panel), row.ids);
        EXPECT_EQ (pathsOfRows (*panel), row.paths);
    }

    // A query of spaces alone counts as no search, so the normal top level returns.
    panel.search ("   ");
    EXPECT_FALSE (panel->isSearching());
    EXPECT_EQ (panel->getNumRows(), topLevelRows);
}

TEST (MenuPanelSearch, InsideASubmenuSearchesOnlyItsSubtreeFromItsOwnWords)
{
    PanelUnderTest panel (instrumentMenu());
    panel->enterSubmenu (oscillatorIndex);

    // The path starts below the submenu that is open, hence "Shape" and not "Sources / Oscillator
    // / Shape". The open submenu's own name is no longer searchable, which is why "oscillator"
    // finds nothing next.
    panel.search ("saw");
    EXPECT_EQ (idsOfRows (*panel), std::vector<int> ({ 10 }));
    EXPECT_EQ (pathsOfRows (*panel), std::vector<juce::String> ({ "Shape" }));

    panel.search ("oscillator");
    EXPECT_EQ (panel->getNumRows(), 0);

    panel.search ("noise");
    EXPECT_EQ (pathsOfRows (*panel), std::vector<juce::String> ({ "Shape / More" }));
}

TEST (MenuPanelSearch, WithoutTheSearchFieldNothingFilters)
{
    auto model = instrumentMenu();
    model.showSearch = false;
    PanelUnderTest panel (std::move (model));

    // The text is set without a notification, so the rebuild is called by hand. It must ignore the
    // text because the model shows no search field.
    panel->getSearchField().setText ("cut", false);
    panel->rebuildFilter (-1);
    EXPECT_FALSE (panel->isSearching());
    EXPECT_EQ (panel->getNumRows(), topLevelRows);
}

TEST (MenuPanelSearch, SelectsTheFirstEnabledResultAndSkipsDisabledOnes)
{
    PanelUnderTest panel (instrumentMenu());

    panel.search ("oscillator");   // Square (disabled), Saw, Noise
    EXPECT_EQ (panel->getList().getSelectedRow(), 1);

    // The only row above Saw is the disabled Square, so Up has nowhere to go and the selection
    // stays.
    press (*panel, panel->getList(), juce::KeyPress::upKey);
    EXPECT_EQ (panel->getList().getSelectedRow(), 1);
    press (*panel, panel->getList(), juce::KeyPress::downKey);
    EXPECT_EQ (panel->getList().getSelectedRow(), 2);
    press (*panel, panel->getList(), juce::KeyPress::homeKey);
    EXPECT_EQ (panel->getList().getSelectedRow(), 1);

    // The only result is disabled. It is still listed, but neither the search nor the End key may
    // select it.
    panel.search ("square");
    EXPECT_EQ (panel->getNumRows(), 1);
    EXPECT_EQ (panel->getList().getSelectedRow(), -1);
    press (*panel, panel->getList(), juce::KeyPress::endKey);
    EXPECT_EQ (panel->getList().getSelectedRow(), -1);

    // A submenu result does not exist, and Return or a click on a disabled result does nothing.
    panel->activateRow (0, false);
    // Results are posted, so the loop must run first; an empty record right after the call would
    // prove nothing.
    panel.settle();
    EXPECT_TRUE (panel.delivered->commands.empty());
    EXPECT_FALSE (panel->isFinished());
}

TEST (MenuPanelSearch, ReturnInTheSearchFieldChoosesTheSelectedResult)
{
    PanelUnderTest panel (instrumentMenu());
    panel.search ("high");

    // The panel leaves Return to the field, and the field's own key handling then leads to the
    // choice. High Cut needs no explicit selection because a search selects its first enabled
    // result.
    EXPECT_FALSE (panel->keyPressed (juce::KeyPress (juce::KeyPress::returnKey), &panel->getSearchField()));
    EXPECT_TRUE (panel->getSearchField().keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return ! panel.delivered->commands.empty(); }));
    EXPECT_EQ (panel.delivered->commands, std::vector<int> ({ 2 }));
}

//==============================================================================
TEST (MenuPanelKeyboard, ArrowsHomeAndEndSkipHeadersAndDisabledRows)
{
    // Rows: header, 1, 2 (disabled), 3, 4, header.
    PanelUnderTest panel (modelOf ({ header ("A"), command (1, "a"), disabledCommand (2, "b"), command (3, "c"),
                                     separator(), command (4, "d"), header ("Z") },
                                   true));
    auto& list = panel->getList();
    // Outside a search a newly opened menu has no selection, unlike a search, which selects a
    // result at once.
    EXPECT_EQ (list.getSelectedRow(), -1);

    // Rows 0 and 5 are headers, row 2 is disabled and the separator has no row, which leaves 1, 3
    // and 4 selectable. Movement does not wrap around: at either end of these the selection stays.
    const struct { const char* why; int startRow; int key; int expectedRow; } rows[] = {
        { "up with nothing selected takes the last", -1, juce::KeyPress::upKey, 4 },
        { "down with nothing selected takes the first", -1, juce::KeyPress::downKey, 1 },
        { "down skips a disabled row", 1, juce::KeyPress::downKey, 3 },
        { "up skips a disabled row", 3, juce::KeyPress::upKey, 1 },
        { "down before a trailing header stays", 4, juce::KeyPress::downKey, 4 },
        { "up after a leading header stays", 1, juce::KeyPress::upKey, 1 },
        { "home", 4, juce::KeyPress::homeKey, 1 },
        { "end", 1, juce::KeyPress::endKey, 4 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        if (row.startRow < 0)
            list.deselectAllRows();
        else
            list.selectRow (row.startRow);

        // The key counts as handled even when the selection cannot move, so it does not travel on
        // to some other component.
        EXPECT_TRUE (press (*panel, list, row.key));
        EXPECT_EQ (list.getSelectedRow(), row.expectedRow);
        EXPECT_EQ (list.getNumSelectedRows(), 1);
    }
}

TEST (MenuPanelKeyboard, PageKeysMoveAPageLessOneAndStopAtTheEdge)
{
    // Three visible rows: a page moves two selectable rows.
    const auto five = std::vector<MenuItem> (5, command (1, "x"));
    auto endingInHeader = five;
    endingInHeader.back() = header ("end");
    auto endingDisabled = five;
    endingDisabled.back() = disabledCommand (9, "off");
    const auto seven = std::vector<MenuItem> (7, command (1, "x"));
    auto gapped = seven;
    // Same number of rows as `seven`, but row 2 cannot be selected and must not be counted as a
    // step.
    gapped[2] = disabledCommand (9, "off");

    // From row 0 in `gapped`, the two steps land on 1 and 3, not 2. With fewer than two steps left
    // the target is the very last row, and if that row cannot be selected the selection does not
    // change, even though row 3 is free. With nothing selected, counting starts outside the list:
    // down gives 0 then 1, up gives 6 then 5.
    const struct { const char* why; std::vector<MenuItem> items; int startRow; int key; int expectedRow; } rows[] = {
        { "a full page down", seven, 0, juce::KeyPress::pageDownKey, 2 },
        { "a full page up", seven, 4, juce::KeyPress::pageUpKey, 2 },
        { "disabled rows do not count", gapped, 0, juce::KeyPress::pageDownKey, 3 },
        { "short of a page reaches the last row", five, 3, juce::KeyPress::pageDownKey, 4 },
        { "a trailing header keeps the selection", endingInHeader, 2, juce::KeyPress::pageDownKey, 2 },
        { "a trailing disabled row keeps the selection", endingDisabled, 2, juce::KeyPress::pageDownKey, 2 },
        { "page down with nothing selected", seven, -1, juce::KeyPress::pageDownKey, 1 },
        { "page up with nothing selected", seven, -1, juce::KeyPress::pageUpKey, 5 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto model = modelOf (row.items, true);
        model.visibleRows = 3;
        PanelUnderTest panel (std::move (model));
        // The list is 3 * 36 + 16 = 124 high, and integer division by 36 drops the extra 16. The
        // expected rows below hold only for a page of three.
        ASSERT_EQ (panel->getList().getHeight() / MenuPanel::rowHeight, 3);

        if (row.startRow >= 0)
            panel->getList().selectRow (row.startRow);

        // Page keys work from the search field as well as from the list.
        EXPECT_TRUE (press (*panel, panel->getSearchField(), row.key));
        EXPECT_EQ (panel->getList().getSelectedRow(), row.expectedRow);
    }
}

TEST (MenuPanelKeyboard, RightOpensSubmenusOnlyAndLeftReturnsWithTheSubmenuRowSelected)
{
    PanelUnderTest panel (instrumentMenu());
    auto& list = panel->getList();

    list.selectRow (3);   // Low Cut
    // Right on a command is taken but chooses nothing, so a user moving through submenus cannot
    // start a command by accident.
    EXPECT_TRUE (press (*panel, list, juce::KeyPress::rightKey));
    EXPECT_TRUE (panel->getSubmenuPath().empty());
    EXPECT_FALSE (panel->isFinished());

    // Left at the top level is taken too, and neither ends the menu nor changes the selection.
    EXPECT_TRUE (press (*panel, list, juce::KeyPress::leftKey));
    EXPECT_TRUE (panel->getSubmenuPath().empty());
    EXPECT_EQ (list.getSelectedRow(), 3);

    list.selectRow (oscillatorRow);
    EXPECT_TRUE (press (*panel, list, juce::KeyPress::rightKey));
    // The path stores item indices, so it holds 7 although the selected row was 6. A submenu opens
    // with nothing selected.
    EXPECT_EQ (panel->getSubmenuPath(), std::vector<size_t> ({ oscillatorIndex }));
    EXPECT_EQ (list.getSelectedRow(), -1);

    // This level has no separators, so row 3 is also item index 3.
    list.selectRow (3);   // More
    EXPECT_TRUE (press (*panel, *panel, juce::KeyPress::returnKey));
    EXPECT_EQ (panel->getSubmenuPath(), std::vector<size_t> ({ oscillatorIndex, size_t { 3 } }));

    // Leaving selects the row of the submenu just left, one level per key press, so the user
    // continues from where they went in.
    EXPECT_TRUE (press (*panel, list, juce::KeyPress::leftKey));
    EXPECT_EQ (list.getSelectedRow(), 3);
    EXPECT_EQ (panel->getItemForRow (3)->label, "More");

    EXPECT_TRUE (press (*panel, list, juce::KeyPress::leftKey));
    EXPECT_TRUE (panel->getSubmenuPath().empty());
    EXPECT_EQ (list.getSelectedRow(), oscillatorRow);
    EXPECT_EQ (panel->getItemForRow (oscillatorRow)->label, "Oscillator");
    panel.settle();
    EXPECT_TRUE (panel.delivered->commands.empty());
}

TEST (MenuPanelKeyboard, TheSearchFieldKeepsItsEditingKeys)
{
    PanelUnderTest panel (instrumentMenu());
    panel.search ("cut");
    auto& field = panel->getSearchField();

    // These keys edit or move within the text, or are handled by the field itself, so the panel
    // must return false for them and let the field act.
    for (const auto key : { juce::KeyPress::leftKey, juce::KeyPress::rightKey, juce::KeyPress::homeKey,
                            juce::KeyPress::endKey, juce::KeyPress::spaceKey, juce::KeyPress::returnKey })
        EXPECT_FALSE (panel->keyPressed (juce::KeyPress (key), &field)) << key;

    // "cut" has two results with row 0 selected. Up and Down are of no use in a one-line field, so
    // the panel takes them and moves the selection while the focus stays put.
    EXPECT_TRUE (press (*panel, field, juce::KeyPress::downKey));
    EXPECT_EQ (panel->getList().getSelectedRow(), 1);
    EXPECT_TRUE (press (*panel, field, juce::KeyPress::upKey));
    EXPECT_EQ (panel->getList().getSelectedRow(), 0);
}

TEST (MenuPanelKeyboard, AnyModifierLeavesTheKeyUnhandled)
{
    // On Windows and Linux the command modifier is the same flag as ctrl; on macOS they differ, so
    // both are listed.
    const juce::ModifierKeys modifiers[] = { juce::ModifierKeys::shiftModifier, juce::ModifierKeys::ctrlModifier,
                                             juce::ModifierKeys::altModifier, juce::ModifierKeys::commandModifier };
    const int keys[] = { juce::KeyPress::escapeKey, juce::KeyPress::upKey, juce::KeyPress::downKey,
                         juce::KeyPress::pageDownKey, juce::KeyPress::returnKey, juce::KeyPress::spaceKey,
                         juce::KeyPress::rightKey, juce::KeyPress::endKey };

    PanelUnderTest panel (instrumentMenu());
    auto& list = panel->getList();
    // An enabled submenu row is selected so that a Right or Return wrongly let through would show
    // up as a changed path.
    list.selectRow (oscillatorRow);

    for (const auto mods : modifiers)
        for (const auto key : keys)
        {
            EXPECT_FALSE (panel->keyPressed (juce::KeyPress (key, mods, 0), &list)) << key;
            EXPECT_FALSE (panel->keyPressed (juce::KeyPress (key, mods, 0))) << key;
        }

    EXPECT_EQ (list.getSelectedRow(), oscillatorRow);
    EXPECT_TRUE (panel->getSubmenuPath().empty());
    EXPECT_FALSE (panel->isFinished());
    // Plain letters are not menu keys and must be left unhandled as well.
    EXPECT_FALSE (panel->keyPressed (juce::KeyPress ('a'), &list));
}

//==============================================================================
TEST (MenuPanelSubmenus, EnterOnlyEnabledSubmenusOfTheCurrentLevel)
{
    PanelUnderTest panel (instrumentMenu());

    for (const size_t index : { size_t { 1 }, size_t { 8 }, size_t { 2 }, size_t { 3 }, size_t { 99 } })   // command, disabled, separator, header, none
    {
        panel->enterSubmenu (index);
        EXPECT_TRUE (panel->getSubmenuPath().empty()) << index;
    }

    panel->enterSubmenu (oscillatorIndex);
    panel->enterSubmenu (oscillatorIndex);   // not a submenu of the Oscillator level
    EXPECT_EQ (panel->getSubmenuPath(), std::vector<size_t> ({ oscillatorIndex }));
    // The zeros are the header Shape and the submenu More, which have no id. The disabled Square
    // is still listed.
    EXPECT_EQ (idsOfRows (*panel), std::vector<int> ({ 0, 11, 10, 0 }));

    panel->leaveSubmenu();
    panel->leaveSubmenu();   // at the top level: nothing
    EXPECT_TRUE (panel->getSubmenuPath().empty());
    EXPECT_EQ (panel->getList().getSelectedRow(), oscillatorRow);
}

TEST (MenuPanelSubmenus, ChangingLevelClearsTheSearchAndItsUndoHistory)
{
    PanelUnderTest panel (instrumentMenu());
    panel->enterSubmenu (oscillatorIndex);
    // Leaves a query in the field so that the change of level has something to clear.
    panel.search ("noi");

    // Clicking the title strip leaves, and a late text notification must not undo the selection.
    panel->mouseDown (leftPressAt (*panel, { 40.0f, 15.0f }));
    // Clearing the field may itself post a text change. Running it now shows that such a late
    // message does not rebuild the rows and lose the selection restored by leaving.
    panel.settle();
    EXPECT_TRUE (panel->getSubmenuPath().empty());
    EXPECT_TRUE (panel->getSearchField().isEmpty());
    // With its history kept, an undo would bring back a query typed for another level.
    EXPECT_FALSE (panel->getSearchField().undo());
    EXPECT_FALSE (panel->isSearching());
    EXPECT_EQ (panel->getList().getSelectedRow(), oscillatorRow);

    panel.search ("osc");
    panel->enterSubmenu (oscillatorIndex);   // what a click does while not searching
    panel.settle();
    EXPECT_TRUE (panel->getSearchField().isEmpty());
    EXPECT_FALSE (panel->getSearchField().undo());
    // Shape, Square, Saw and More: the full level, not the results of the "osc" query.
    EXPECT_EQ (panel->getNumRows(), 4);
}

TEST (MenuPanelSubmenus, WhileSearchingASubmenuRowDoesNotOpen)
{
    // The command One does not contain the query; it is found through the name of its parent
    // Alpha. The submenu itself is not a result, so two rows are expected, not three.
    PanelUnderTest panel (modelOf ({ submenu ("Alpha", { command (1, "One") }), command (2, "Alphabet") }, true));
    panel.search ("alpha");
    EXPECT_EQ (idsOfRows (*panel), std::vector<int> ({ 1, 2 }));

    // Only commands are results; the menu still opens submenus by the list outside a search.
    panel.search ("");
    panel->activateRow (0, true);
    EXPECT_EQ (panel->getSubmenuPath(), std::vector<size_t> ({ size_t { 0 } }));
}

TEST (MenuPanelSubmenus, TitleStripClickLeavesOnlyInsideTheStrip)
{
    PanelUnderTest panel (instrumentMenu());
    const auto w = static_cast<float> (panel->getWidth());
    panel->enterSubmenu (oscillatorIndex);

    // Each point lies just outside one edge: left of 12, at the right end, above 8, and at 8 + 20
    // = 28. The right and bottom edges are exclusive, so points exactly on them do not count.
    for (const auto outside : { juce::Point<float> (11.0f, 15.0f), juce::Point<float> (w - 12.0f, 15.0f),
                                juce::Point<float> (40.0f, 7.0f), juce::Point<float> (40.0f, 28.0f) })
    {
        panel->mouseDown (leftPressAt (*panel, outside));
        EXPECT_EQ (panel->getSubmenuPath().size(), 1u) << outside.toString();
    }

    // The top left corner is the first point that belongs to the strip.
    panel->mouseDown (leftPressAt (*panel, { 12.0f, 8.0f }));
    EXPECT_TRUE (panel->getSubmenuPath().empty());

    panel->mouseDown (leftPressAt (*panel, { 12.0f, 8.0f }));   // top level: nothing
    EXPECT_TRUE (panel->getSubmenuPath().empty());
}

//==============================================================================
TEST (MenuPanelResult, ChosenCommandArrivesOnceLaterAndNeverWithADismissal)
{
    PanelUnderTest panel (instrumentMenu());
    panel->getList().selectRow (4);   // High Cut

    EXPECT_TRUE (press (*panel, panel->getList(), juce::KeyPress::returnKey));
    EXPECT_TRUE (panel->isFinished());
    EXPECT_TRUE (panel.delivered->commands.empty());   // not inside the key handler

    // The menu has already ended with High Cut. A click on another row, Escape and a dismissal
    // request must all be ignored, because only the first ending counts.
    panel->listBoxItemClicked (1, leftPressAt (panel->getList(), {}));
    press (*panel, panel->getList(), juce::KeyPress::escapeKey);
    panel->requestDismiss();
    // Destroying a panel that has not ended counts as a dismissal, but here a choice was made
    // first. The posted command must still arrive without the panel.
    panel.panel.reset();
    panel.settle();

    EXPECT_EQ (panel.delivered->commands, std::vector<int> ({ 2 }));
    EXPECT_EQ (panel.delivered->dismissals, 0);
}

TEST (MenuPanelResult, DismissalIsDeliveredOnceWhicheverWayTheMenuEnds)
{
    const struct { const char* why; bool escape; bool escapeFromField; } rows[] = {
        { "Escape from the list, then destruction", true, false },
        { "Escape from the search field, then destruction", true, true },
        { "destruction alone", false, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        PanelUnderTest panel (instrumentMenu());

        if (row.escape)
        {
            // The casts give both branches one common type, which the conditional operator needs
            // to form a reference.
            auto& origin = row.escapeFromField ? static_cast<juce::Component&> (panel->getSearchField())
                                               : static_cast<juce::Component&> (panel->getList());
            // The second Escape is still reported as handled but must not add a second dismissal.
            // The count stays 0 until the loop runs.
            EXPECT_TRUE (press (*panel, origin, juce::KeyPress::escapeKey));
            EXPECT_TRUE (press (*panel, origin, juce::KeyPress::escapeKey));
            EXPECT_EQ (panel.delivered->dismissals, 0);
            EXPECT_TRUE (panel->isFinished());

            panel->getList().selectRow (1);
            // The command must not replace or join the dismissal that is already on its way.
            panel->activateRow (1, false);   // a choice after the dismissal
        }

        panel.panel.reset();
        // Destruction does not call back directly either. The owner may be in the middle of its
        // own clean-up, so the dismissal waits for the message loop.
        EXPECT_EQ (panel.delivered->dismissals, 0);
        panel.settle();
        EXPECT_EQ (panel.delivered->dismissals, 1);
        EXPECT_TRUE (panel.delivered->commands.empty());
    }
}

TEST (MenuPanelResult, EmptyCallbacksStillEndTheMenu)
{
    LookAndFeel lookAndFeel;
    // Covers each way a menu can end with no callbacks set: a choice, a dismissal and plain
    // destruction. The look and feel is declared first so that it outlives all three panels.
    auto chosen = std::make_unique<MenuPanel> (lookAndFeel, instrumentMenu(), nullptr, nullptr);
    chosen->activateRow (1, false);
    EXPECT_TRUE (chosen->isFinished());

    auto dismissed = std::make_unique<MenuPanel> (lookAndFeel, instrumentMenu(), nullptr, nullptr);
    dismissed->requestDismiss();
    EXPECT_TRUE (dismissed->isFinished());

    auto abandoned = std::make_unique<MenuPanel> (lookAndFeel, instrumentMenu(), nullptr, nullptr);
    chosen.reset();
    dismissed.reset();
    abandoned.reset();
    // Runs whatever the three panels have posted, so that a call through an empty callback would
    // surface inside this test.
    test::pumpMessagesFor (20);
}

TEST (MenuPanelResult, APanelDestroyedMidUseDeliversWithoutTouchingIt)
{
    // Chosen inside a submenu while searching, then gone before the result runs.
    PanelUnderTest chosen (instrumentMenu());
    chosen->enterSubmenu (oscillatorIndex);
    chosen.search ("noise");
    chosen->getSearchField().keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    // Waits only until the panel has ended, not for the delivery, so that the panel can be
    // destroyed as early as possible after the choice.
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return chosen->isFinished(); }));
    chosen.panel.reset();
    chosen.settle();
    EXPECT_EQ (chosen.delivered->commands, std::vector<int> ({ 12 }));
    EXPECT_EQ (chosen.delivered->dismissals, 0);

    // Typed into, then destroyed before the field's text change arrives.
    PanelUnderTest typing (instrumentMenu());
    // search() is not used here because it waits for the change to arrive; the message must still
    // be queued when the panel goes.
    typing->getSearchField().setText ("cut", true);
    typing.panel.reset();
    typing.settle();
    // No choice was made, so the destruction counts as one dismissal.
    EXPECT_EQ (typing.delivered->dismissals, 1);
}

TEST (MenuPanelResult, EndingClosesTheEnclosingCallOutBox)
{
    for (const bool choose : { true, false })
    {
        SCOPED_TRACE (choose ? "chosen" : "dismissed");
        // The box refers to both the panel and the window, so it is declared last and destroyed
        // first.
        PanelUnderTest panel (instrumentMenu());
        juce::Component window;
        window.setSize (800, 600);
        juce::CallOutBox box (*panel, { 100, 100, 10, 10 }, &window);
        box.setVisible (true);

        if (choose)
            panel->activateRow (1, false);
        else
            panel->requestDismiss();

        // The box closes through the message loop, not inside the call, hence the wait.
        EXPECT_TRUE (test::pumpMessagesUntil ([&] { return ! box.isVisible(); }));
        panel.settle();
        // Row 1 is Reset with id 4. Closing the box after a choice must not add a dismissal of its
        // own.
        EXPECT_EQ (panel.delivered->commands, choose ? std::vector<int> ({ 4 }) : std::vector<int>());
        EXPECT_EQ (panel.delivered->dismissals, choose ? 0 : 1);
    }
}

//==============================================================================
TEST (MenuPanelPainting, RowAfterASeparatorDrawsTheLineAndMovesDownFivePixels)
{
    PanelUnderTest panel (modelOf ({ command (1, "a"), separator(), command (2, "b") }));
    const juce::Colour line (0xff242424);
    // The accent colour at alpha 0x33, which is 51 of 255 or 20 percent, so row fills stay
    // translucent.
    const juce::Colour selectedFill (0x33c39cff);
    const int w = 400;

    const auto afterSeparator = paintRow (*panel, 1, true, w);
    // The line runs from x 8 to x 391 in a row 400 wide. The next two checks look one pixel beyond
    // each end.
    EXPECT_TRUE (isNear (afterSeparator.getPixelAt (8, 1), line));
    EXPECT_TRUE (isNear (afterSeparator.getPixelAt (w - 9, 1), line));
    EXPECT_FALSE (isNear (afterSeparator.getPixelAt (7, 1), line));
    EXPECT_FALSE (isNear (afterSeparator.getPixelAt (w - 8, 1), line));
    // The sample column x 398 lies to the right of the line's end, so it shows the fill alone:
    // empty up to y 4 and filled from y 5 down to the last pixel row 35.
    EXPECT_EQ (afterSeparator.getPixelAt (w - 2, 4).getAlpha(), 0);
    EXPECT_TRUE (isNear (afterSeparator.getPixelAt (w - 2, 5), selectedFill));
    EXPECT_TRUE (isNear (afterSeparator.getPixelAt (w - 2, 35), selectedFill));

    // Without a separator above it the fill starts at y 0, and the place where a line would be
    // shows only the fill.
    const auto plain = paintRow (*panel, 0, true, w);
    EXPECT_TRUE (isNear (plain.getPixelAt (w - 2, 0), selectedFill));
    EXPECT_TRUE (isNear (plain.getPixelAt (w / 2, 1), selectedFill));

    const auto unselected = paintRow (*panel, 0, false, w);
    EXPECT_EQ (unselected.getPixelAt (w - 2, 0).getAlpha(), 0);

    // Separators are not rows, and out-of-range rows draw nothing.
    EXPECT_EQ (panel->getNumRows(), 2);
    const auto outside = paintRow (*panel, 2, true, w);
    EXPECT_EQ (outside.getPixelAt (w - 2, 10).getAlpha(), 0);
}

TEST (MenuPanelPainting, TheSearchHintShowsWhileTheFieldIsEmptyFocusedOrNot)
{
    auto model = modelOf ({ command (1, "one") }, true);
    model.searchPlaceholder = "FIND TRACK OR DESTINATION";
    PanelUnderTest panel (std::move (model));
    juce::Component window;
    window.setSize (panel->getWidth(), panel->getHeight());
    // A real window is needed because keyboard focus works only for a component that is on the
    // desktop.
    window.addAndMakeVisible (*panel);
    ASSERT_TRUE (test::showOnDesktopWithFocus (window));

    auto& field = panel->getSearchField();
    // The hint's grey pixels, right of where the caret blinks and inside the outline.
    const auto hintPixels = [&field]
    {
        // Cutting 2 pixels on each side leaves out the outline, and 8 more at the left leave out
        // the caret, whose blinking would otherwise change the count from one snapshot to the
        // next.
        const auto image = field.createComponentSnapshot (field.getLocalBounds().reduced (2).withTrimmedLeft (8));
        int count = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                count += isNear (image.getPixelAt (x, y), juce::Colour (0xffa0a0a0)) ? 1 : 0;
        return count;
    };

    const auto unfocused = hintPixels();
    // The minimum makes sure that a hint was drawn at all; without it the equality checks below
    // could pass with 0 on both sides.
    EXPECT_GT (unfocused, 50) << unfocused;

    field.grabKeyboardFocus();
    ASSERT_TRUE (test::pumpMessagesUntil ([&field] { return field.hasKeyboardFocus (false); }));
    EXPECT_EQ (hintPixels(), unfocused) << "the same hint while the field has the focus";

    panel.search ("TR");
    EXPECT_LT (hintPixels(), 10) << "typed text replaces the hint (its edges may touch the grey)";
    panel.search ({});
    EXPECT_EQ (hintPixels(), unfocused);

    // A JUCE component takes itself out of its parent when destroyed, so the panel can go while
    // the window still exists.
    panel.panel.reset();
    window.removeFromDesktop();
}

TEST (MenuPanelPainting, SelectionFillsOnlySelectableRowsAndCheckedItemsShowASquare)
{
    PanelUnderTest panel (modelOf ({ header ("Head"), disabledCommand (1, "off"), command (2, "on", {}, true, true) }));
    const juce::Colour accent (0xffc39cff);
    const int w = 400;

    // The row painter is told that the row is selected, yet a header and a disabled row must draw
    // no fill.
    EXPECT_EQ (paintRow (*panel, 0, true, w).getPixelAt (w - 2, 18).getAlpha(), 0);
    EXPECT_EQ (paintRow (*panel, 1, true, w).getPixelAt (w - 2, 18).getAlpha(), 0);

    // The square: column 6 wide from x 10, its 5 pixels centred from x 10 and y 2 + (32 - 5) / 2.
    const auto checked = paintRow (*panel, 2, false, w);
    // With integer division the top is 2 + 27 / 2 = 15, so the square covers x 10 to 14 and y 15
    // to 19. Two opposite corners are checked, then the nearest pixel outside each side.
    EXPECT_TRUE (isNear (checked.getPixelAt (10, 15), accent));
    EXPECT_TRUE (isNear (checked.getPixelAt (14, 19), accent));
    EXPECT_EQ (checked.getPixelAt (9, 17).getAlpha(), 0);
    EXPECT_EQ (checked.getPixelAt (15, 17).getAlpha(), 0);
    EXPECT_EQ (checked.getPixelAt (12, 14).getAlpha(), 0);
    EXPECT_EQ (checked.getPixelAt (12, 20).getAlpha(), 0);
}

TEST (MenuPanelPainting, SubmenuRowsDrawAChevronAtTheRight)
{
    PanelUnderTest panel (modelOf ({ submenu ("Open", { command (1, "x") }), submenu ("Closed", { command (2, "y") }, false) }));
    const int w = 400;

    // Reserve 20 at the right of the text area (x 370..390); chevron 12 wide from x 373, y 13..23.
    const auto enabled = paintRow (*panel, 0, false, w);
    const auto disabled = paintRow (*panel, 1, false, w);
    // Returns the pixel with the highest alpha in the area, or transparent black when nothing was
    // drawn. Edges are antialiased, so a fixed pixel would be a fragile thing to test.
    const auto strongestInk = [] (const juce::Image& image, juce::Rectangle<int> area)
    {
        juce::Colour strongest;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (image.getPixelAt (x, y).getAlpha() > strongest.getAlpha())
                    strongest = image.getPixelAt (x, y);
        return strongest;
    };

    const auto tip = strongestInk (enabled, { 385, 16, 4, 5 });
    EXPECT_GT (tip.getAlpha(), 0xc0);
    // Alpha is set to full before comparing, so that only the colour counts and not how much of
    // the pixel the stroke covers.
    EXPECT_TRUE (isNear (tip.withAlpha (1.0f), juce::Colour (0xfff2f2f2)));
    // The three areas around the chevron, to its right, to its left and above it, must stay empty.
    EXPECT_EQ (strongestInk (enabled, { 390, 0, 10, 36 }).getAlpha(), 0);
    EXPECT_EQ (strongestInk (enabled, { 370, 0, 9, 36 }).getAlpha(), 0);
    EXPECT_EQ (strongestInk (enabled, { 379, 0, 11, 11 }).getAlpha(), 0);
    // The disabled chevron must be visible but dim: above 64 and at most 115 of 255, about 45
    // percent. The enabled one is above 192, so the two cannot be confused.
    EXPECT_GT (strongestInk (disabled, { 379, 12, 11, 13 }).getAlpha(), 0x40);
    EXPECT_LE (strongestInk (disabled, { 379, 12, 11, 13 }).getAlpha(), 0x73);
}
} // namespace quenova
