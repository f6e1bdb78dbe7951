/*
 * Shows one level of a MenuModel as list rows and turns clicks and keys into a single posted
 * result. submenuPath holds item indices from the top level down to the open submenu, so a change
 * of level edits the path, empties the search field and then calls rebuildFilter. That method
 * fills either rowItems or searchResults, sets searching to tell which one counts, and refreshes
 * the list, whose painting and activation read rows back through getItemForRow. A choice or a
 * dismissal sets finished first, which turns later ones into no-ops. The index and the results
 * keep pointers into model, so model.items must not change after construction.
 */
#include "ui/kit/Menu.h"

#include "ui/kit/LookAndFeel.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

/*  Implementation notes

    The panel usually lives in a call-out box that deletes it (through its wrapper) as soon as
    the box closes, so every result is posted and the posted calls own copies of what they need.

    Text-change notifications of juce::TextEditor are posted too. Changing level empties the
    search field with clear(), which sends none (and forgets the undo history): a late
    notification would rebuild the rows once more and drop the selection just made.

    A search scans an index of the commands below the current level, built when the level is
    shown: each command's whole search text (enclosing submenus and headers included) lower-cased
    once into one UTF-8 buffer. Matching a lower-cased query byte by byte in UTF-8 finds exactly
    the texts that hold its characters in sequence, so a keystroke builds no text per item.
*/

namespace quenova
{
namespace
{
namespace palette
{
const juce::Colour panel { 0xff080808 };
const juce::Colour surface { 0xff1c1c1c };
const juce::Colour darkOutline { 0xff242424 };
const juce::Colour text { 0xfff2f2f2 };
const juce::Colour dimText { 0xffa0a0a0 };
// Colours are ARGB with the opacity in the leading byte: this is dimText at 0x73 of 0xff, about 45
// %. The two accent tints below work the same way, at 20 % and 32 %.
const juce::Colour disabledText { 0x73a0a0a0 };
const juce::Colour accent { 0xffc39cff };
const juce::Colour selectedRow { 0x33c39cff };
const juce::Colour textHighlight { 0x52c39cff };
} // namespace palette

constexpr int minimumWidth = 280;
constexpr int maximumWidth = 760;
constexpr int minimumRows = 3;
constexpr int maximumRows = 16;
// Panel height that is not rows. resized() puts 8 + 20 + 8 + 30 + 8 = 74 pixels above the list,
// which leaves the list 16 pixels taller than its rows; without the field it is 36 above and the
// same 16 spare. Change these together with resized().
constexpr int chromeWithSearch = 90;
constexpr int chromeWithoutSearch = 52;
constexpr int outerMargin = 8;
constexpr int sideInset = 12;
constexpr int separatorInset = 5;
constexpr int secondaryReserve = 150;
constexpr int chevronReserve = 20;

const juce::String submenuTitlePrefix { "<  " };

/** The largest number of non-separator items on any one level of the tree; 0 for no items. */
size_t getLargestPageSize (const std::vector<MenuItem>& items)
{
    // Separators are left out because they get no row of their own: paintListBoxItem draws them as
    // a line inside the row that follows.
    size_t largest = static_cast<size_t> (std::count_if (items.begin(), items.end(), [] (const MenuItem& item)
                                                         { return item.kind != MenuItem::Kind::separator; }));

    for (const auto& item : items)
        if (item.kind == MenuItem::Kind::submenu)
            largest = std::max (largest, getLargestPageSize (item.children));

    return largest;
}

// Queues the call for a later turn of the message loop, so it never runs inside the caller. An
// empty function is dropped here, which lets callers pass on a callback that was never set.
void postToMessageThread (std::function<void()> call)
{
    if (call != nullptr)
        juce::MessageManager::callAsync (std::move (call));
}

/** The innermost open submenu item, or null at the top level and for a path that no longer
    leads through submenus. */
const MenuItem* findOpenSubmenu (const std::vector<MenuItem>& topLevel, const std::vector<size_t>& path)
{
    const MenuItem* open = nullptr;
    const auto* level = &topLevel;

    for (const auto index : path)
    {
        // Checks each step before following it, so an index past the end or one that now names a
        // command gives null instead of a bad access.
        if (index >= level->size() || (*level)[index].kind != MenuItem::Kind::submenu)
            return nullptr;

        open = &(*level)[index];
        level = &open->children;
    }

    return open;
}

/** The items shown: the innermost open submenu's, else the top level. */
const std::vector<MenuItem>& findCurrentLevel (const std::vector<MenuItem>& topLevel, const std::vector<size_t>& path)
{
    const auto* open = findOpenSubmenu (topLevel, path);
    return open != nullptr ? open->children : topLevel;
}

// Headers and disabled items can occupy a row but never take the selection. Null is accepted, so
// the result of getItemForRow can be passed straight in.
bool isSelectable (const MenuItem* item)
{
    return item != nullptr && item->enabled
        && (item->kind == MenuItem::Kind::command || item->kind == MenuItem::Kind::submenu);
}

// Strokes a right-pointing angle 6 pixels wide and 10 high, with (x0, y0) as its top left corner.
void drawChevron (juce::Graphics& g, float x0, float y0, juce::Colour colour)
{
    juce::Path chevron;
    chevron.startNewSubPath (x0, y0);
    chevron.lineTo (x0 + 6.0f, y0 + 5.0f);
    chevron.lineTo (x0, y0 + 10.0f);
    g.setColour (colour);
    g.strokePath (chevron, juce::PathStrokeType (1.5f));
}
} // namespace

// The fonts are made once here and kept as members, so painting a row looks none up. The parameter
// is moved from in the initialiser list, so the body has to read `model`.
MenuPanel::MenuPanel (LookAndFeel& kitLookAndFeel, MenuModel menuModel, std::function<void (int)> commandCallback,
                      std::function<void()> dismissCallback)
    : model (std::move (menuModel)),
      onCommand (std::move (commandCallback)),
      onDismiss (std::move (dismissCallback)),
      titleFont (kitLookAndFeel.makeExactFont (11.0f, 0.0f)),
      detailFont (kitLookAndFeel.makeExactFont (10.0f, 0.0f)),
      labelFont (kitLookAndFeel.makeExactFont (12.0f, 0.0f)),
      searchFont (kitLookAndFeel.makeExactFont (13.0f, 0.0f))
{
    searchField.setHint (model.searchPlaceholder, palette::dimText);
    searchField.setColour (juce::TextEditor::backgroundColourId, palette::surface);
    searchField.setColour (juce::TextEditor::textColourId, palette::text);
    searchField.setColour (juce::TextEditor::outlineColourId, palette::darkOutline);
    searchField.setColour (juce::TextEditor::focusedOutlineColourId, palette::accent);
    searchField.setColour (juce::TextEditor::highlightColourId, palette::textHighlight);
    searchField.setColour (juce::TextEditor::highlightedTextColourId, palette::text);
    searchField.setColour (juce::CaretComponent::caretColourId, palette::accent);
    searchField.setFont (searchFont);
    searchField.setIndents (4, 0);
    searchField.setJustification (juce::Justification::centredLeft);
    // Typing keeps no preferred item: a search selects its first selectable result, and an emptied
    // field goes back to the plain level with nothing selected.
    searchField.onTextChange = [this] { rebuildFilter (-1); };
    // With no row selected the list reports -1, which activateRow ignores.
    searchField.onReturnKey = [this] { activateRow (list.getSelectedRow(), false); };
    searchField.onEscapeKey = [this] { requestDismiss(); };
    searchField.setComponentID ("quenova-menu-search");
    // Key listeners are asked before the component they are attached to, so the arrow and page
    // keys move the list selection while the caret stays in the field.
    searchField.addKeyListener (this);
    addChildComponent (searchField);
    searchField.setVisible (model.showSearch);

    setComponentID ("quenova-menu-panel");
    setTitle (model.title);
    setDescription ("Quenova command menu");
    setWantsKeyboardFocus (true);

    list.setModel (this);
    list.setRowHeight (rowHeight);
    list.setMultipleSelectionEnabled (false);
    list.setColour (juce::ListBox::backgroundColourId, palette::panel);
    list.setOutlineThickness (0);
    list.setComponentID ("quenova-menu-list");
    list.setTitle ("Commands");
    list.setDescription ("Available menu commands");
    list.addKeyListener (this);
    addAndMakeVisible (list);

    const auto widthPixels = juce::jlimit (minimumWidth, maximumWidth, static_cast<int> (model.width));
    // The page size is capped while still a size_t, so the cast to int cannot overflow.
    const auto largestPage = static_cast<int> (std::min (getLargestPageSize (model.items), static_cast<size_t> (maximumRows)));
    // The page size wins over minimumRows: 9 wanted rows with a largest page of 5 give 5 rows, and
    // 5 * 36 + 90 = 270 pixels with the search field. A largest page of 2 gives 2 rows. An empty
    // menu keeps one row of height, where paintOverChildren writes its message. Sizing for the
    // largest page of the whole tree means that opening a submenu needs no resize.
    const auto rows = std::min ({ std::max (minimumRows, static_cast<int> (model.visibleRows)),
                                  std::max (1, largestPage),
                                  maximumRows });
    setSize (widthPixels, rows * rowHeight + (model.showSearch ? chromeWithSearch : chromeWithoutSearch));

    rebuildFilter (-1);
}

MenuPanel::~MenuPanel()
{
    // The field and the list are members and are destroyed after this body, so they are detached
    // first and cannot call back into a half-destroyed panel.
    searchField.removeKeyListener (this);
    list.removeKeyListener (this);
    list.setModel (nullptr);

    // Being destroyed without a result counts as a dismissal. After a choice or an earlier
    // dismissal, finished is set and nothing more is posted.
    if (! finished)
        postToMessageThread (std::exchange (onDismiss, nullptr));
}

//==============================================================================
void MenuPanel::requestDismiss()
{
    if (finished)
        return;

    finished = true;
    // The callback moves into a local before the box is told to close, so nothing below the
    // dismiss() call reads a member of the panel.
    auto dismissal = std::exchange (onDismiss, nullptr);
    // Dropping the other callback also releases whatever it captured.
    onCommand = nullptr;

    if (auto* box = findParentComponentOfClass<juce::CallOutBox>())
        box->dismiss();

    postToMessageThread (std::move (dismissal));
}

// The counterpart of requestDismiss for a chosen command, with the same order: mark finished, take
// the callback, close the box, post. A chosen command never reports a dismissal as well, even when
// onCommand is empty.
void MenuPanel::finishWithCommand (int id)
{
    if (finished)
        return;

    finished = true;
    auto command = std::exchange (onCommand, nullptr);
    onDismiss = nullptr;

    if (auto* box = findParentComponentOfClass<juce::CallOutBox>())
        box->dismiss();

    // The test has to be made here: the lambda is never empty itself, so postToMessageThread would
    // accept it and the empty function inside would throw when called.
    if (command != nullptr)
        postToMessageThread ([command = std::move (command), id] { command (id); });
}

//==============================================================================
void MenuPanel::rebuildFilter (int preferredItem)
{
    // Trimming makes a query of blanks count as no search, and keeps stray spaces at either end
    // from preventing a match.
    const auto query = model.showSearch ? searchField.getText().trim() : juce::String();
    const auto& level = findCurrentLevel (model.items, submenuPath);

    // The address of the level's vector serves as its identity, which holds because model.items
    // stays put. Typing on one level therefore reuses the index, and only a change of level
    // rebuilds it.
    if (model.showSearch && indexedLevel != &level)
    {
        // Both are emptied together, since each entry's textEnd is an offset into searchTexts.
        searchIndex.clear();
        searchTexts.clear();
        indexSearchableItems (level, {}, {});
        indexedLevel = &level;
    }

    rowItems.clear();
    searchResults.clear();
    searching = query.isNotEmpty();

    if (searching)
    {
        collectSearchResults (query);
        // The list box asks getNumRows here, so the results must be complete by now. The old
        // selection is then dropped, because the same row number may mean another item; if no
        // result can be selected, none stays selected.
        list.updateContent();
        list.deselectAllRows();
        selectBoundary (false);
    }
    else
    {
        // Maps rows to item indices by skipping separators: command, separator, command gives
        // rowItems {0, 2}, so row 1 shows item 2.
        for (size_t index = 0; index < level.size(); ++index)
            if (level[index].kind != MenuItem::Kind::separator)
                rowItems.push_back (index);

        list.updateContent();

        // preferredItem is an item index and is turned into a row here: with rowItems {0, 2}, item
        // 2 selects row 1. The cast makes -1 a huge value, so the sign is tested before the result
        // is used.
        const auto preferredRow = std::find (rowItems.begin(), rowItems.end(), static_cast<size_t> (preferredItem));

        if (preferredItem >= 0 && preferredRow != rowItems.end())
        {
            list.selectRow (static_cast<int> (preferredRow - rowItems.begin()));
            repaint();
            return;
        }

        // Outside a search nothing is selected until the user moves the selection or clicks.
        list.deselectAllRows();
    }

    // The title and the no-match message are drawn by the panel, not by the list, so refreshing
    // the list alone would leave them stale.
    repaint();
}

// Walks the subtree depth first and appends one entry and one text per command, so results come
// out in menu order. The first call passes empty parents, which makes result paths relative to the
// level shown. Example: header "Tools", submenu "Filter", command "Low" with detail "12 dB" gives
// the text " tools filter low 12 db" and the path "Tools / Filter // 12 dB".
void MenuPanel::indexSearchableItems (const std::vector<MenuItem>& items, const juce::String& parentPath,
                                      const juce::String& parentText)
{
    // Applies to the items after it until the next header on the same level; a separator does not
    // end it, and a submenu's children start with none of their own.
    juce::String header;

    for (const auto& item : items)
    {
        if (item.kind == MenuItem::Kind::separator)
            continue;

        if (item.kind == MenuItem::Kind::header)
        {
            header = item.label;
            continue;
        }

        auto text = parentText;

        if (header.isNotEmpty())
            text << ' ' << header;

        if (text.isNotEmpty())
            text << ' ';

        text << item.label;

        // A submenu's detail and keywords enter the text too, and it is handed down as parentText,
        // so words that describe a submenu find the commands inside it.
        if (item.detail.isNotEmpty())
            text << ' ' << item.detail;

        if (! item.keywords.isEmpty())
            text << ' ' << item.keywords.joinIntoString (" ");

        auto path = parentPath;

        if (header.isNotEmpty())
            path << (path.isNotEmpty() ? " / " : "") << header;

        if (item.kind == MenuItem::Kind::command)
        {
            auto resultPath = path;

            if (item.detail.isNotEmpty())
                resultPath << (path.isNotEmpty() ? " // " : "") << item.detail;

            // Disabled commands are indexed as well: they show up as results but are skipped by
            // the selection.
            searchTexts.append (text.toLowerCase().toRawUTF8());
            // The size is taken before the zero byte is added, so textEnd is the position of that
            // byte.
            searchIndex.push_back ({ { &item, resultPath }, searchTexts.size() });
            searchTexts.push_back ('\0');
        }
        else if (item.kind == MenuItem::Kind::submenu && item.enabled)
        {
            // A disabled submenu hides its whole subtree from the search.
            indexSearchableItems (item.children, path + (path.isNotEmpty() ? " / " : "") + item.label, text);
        }
    }
}

// Scans the joined texts once from front to back and adds each matching command once, in index
// order. The query must not be empty, which rebuildFilter ensures.
void MenuPanel::collectSearchResults (const juce::String& query)
{
    const auto needle = query.toLowerCase();
    // The view borrows the bytes of needle, which therefore has to outlive the loop.
    const std::string_view needleBytes (needle.toRawUTF8(), needle.getNumBytesAsUTF8());
    const std::string_view texts (searchTexts);
    size_t entry = 0;

    // Texts are separated by zero bytes, which no query holds, so a hit never spans two texts.
    for (auto hit = texts.find (needleBytes); hit != std::string_view::npos; )
    {
        // Hits only move forward, so entry never has to go back. With "cut", "copy" and "paste"
        // the texts end at 3, 8 and 14; the query "pa" hits at 9, which skips the first two
        // entries and stops at the third.
        while (searchIndex[entry].textEnd < hit)
            ++entry;

        searchResults.push_back (searchIndex[entry].result);
        // Resuming behind the zero byte keeps a text that holds the query several times from being
        // listed again.
        hit = texts.find (needleBytes, searchIndex[entry].textEnd + 1);
        ++entry;
    }
}

//==============================================================================
void MenuPanel::activateRow (int row, bool submenusOnly)
{
    // The single way in for clicks, Return, Space and the right arrow. A row of -1 or beyond the
    // end gives null and does nothing; with submenusOnly set, a command is left alone, so the
    // right arrow opens submenus but runs nothing.
    const auto* item = getItemForRow (row);

    if (item == nullptr || ! item->enabled)
        return;

    if (item->kind == MenuItem::Kind::submenu)
    {
        // rowItems is empty during a search, so it may be indexed only outside one.
        if (! searching)
            enterSubmenu (rowItems[static_cast<size_t> (row)]);
    }
    else if (item->kind == MenuItem::Kind::command && ! submenusOnly)
    {
        finishWithCommand (item->id);
    }
}

// Takes an index into the current level's items, not a row number; the two differ as soon as a
// separator comes before the item.
void MenuPanel::enterSubmenu (size_t itemIndex)
{
    const auto* open = findOpenSubmenu (model.items, submenuPath);
    const auto& level = open != nullptr ? open->children : model.items;

    if (itemIndex >= level.size() || level[itemIndex].kind != MenuItem::Kind::submenu || ! level[itemIndex].enabled)
        return;

    // A path that no longer led anywhere was read as the top level; the new one starts there.
    if (open == nullptr)
        submenuPath.clear();

    submenuPath.push_back (itemIndex);
    // The field is emptied before the rebuild, which reads it; otherwise the old query would
    // filter the new level.
    searchField.clear();
    rebuildFilter (-1);

    // Focus needs a window: a panel not on screen yet gets its focus when it is shown.
    if (isShowing())
    {
        if (model.showSearch)
        {
            searchField.grabKeyboardFocus();
            searchField.selectAll();
        }
        else
        {
            list.grabKeyboardFocus();
        }
    }
}

// Goes up one level and selects the submenu just left: from the path {2, 0} it returns to {2} with
// item 0 selected. At the top level it does nothing. The path is shortened first, because
// rebuildFilter reads it to find the level.
void MenuPanel::leaveSubmenu()
{
    if (submenuPath.empty())
        return;

    const auto leftItem = submenuPath.back();
    submenuPath.pop_back();
    searchField.clear();
    rebuildFilter (static_cast<int> (leftItem));
}

void MenuPanel::moveSelection (int delta)
{
    const auto rowCount = getNumRows();

    if (delta == 0 || rowCount == 0)
        return;

    const auto step = delta > 0 ? 1 : -1;
    const auto boundary = delta > 0 ? rowCount - 1 : 0;
    auto row = list.getSelectedRow();

    // Without a selection the walk starts just outside the list, so one step down reaches the
    // first selectable row and one step up the last.
    if (row < 0)
        row = delta > 0 ? -1 : rowCount;

    // Each move counts one selectable row, however many headers or disabled rows lie between. With
    // A, a header and B, one step down from A passes the header and lands on B.
    for (auto moves = std::abs (delta); moves > 0 && row != boundary; --moves)
    {
        do
            row += step;
        while (row != boundary && ! isSelectable (getItemForRow (row)));
    }

    if (isSelectable (getItemForRow (row)))
        list.selectRow (row);
}

// Looks inwards from the chosen end for the first selectable row. If there is none, the selection
// stays as it was.
void MenuPanel::selectBoundary (bool last)
{
    const auto rowCount = getNumRows();

    for (int i = 0; i < rowCount; ++i)
    {
        const auto row = last ? rowCount - 1 - i : i;

        if (isSelectable (getItemForRow (row)))
        {
            list.selectRow (row);
            return;
        }
    }
}

//==============================================================================
const MenuItem* MenuPanel::getItemForRow (int row) const
{
    if (row < 0)
        return nullptr;

    const auto index = static_cast<size_t> (row);

    // While searching, rows index searchResults directly and the submenu path plays no part.
    if (searching)
        return index < searchResults.size() ? searchResults[index].item : nullptr;

    const auto& level = findCurrentLevel (model.items, submenuPath);

    if (index >= rowItems.size() || rowItems[index] >= level.size())
        return nullptr;

    return &level[rowItems[index]];
}

juce::String MenuPanel::getSecondaryTextForRow (int row) const
{
    if (searching)
        return row >= 0 && static_cast<size_t> (row) < searchResults.size() ? searchResults[static_cast<size_t> (row)].path
                                                                             : juce::String();

    const auto* item = getItemForRow (row);
    return item != nullptr ? item->detail : juce::String();
}

//==============================================================================
void MenuPanel::mouseDown (const juce::MouseEvent& event)
{
    // Inside a submenu the title strip works as a back button for the left mouse button.
    if (submenuPath.empty() || ! event.mods.isLeftButtonDown())
        return;

    // The same rectangle that paint() gives the title, normally y 8 to 28 and 12 pixels in from
    // each side; the two must stay in step or clicks will miss the visible text.
    const auto titleHeight = std::min (20, std::max (0, getHeight() - 2 * outerMargin));
    const auto x = event.getPosition().x;
    const auto y = event.getPosition().y;

    if (x >= sideInset && x < std::max (sideInset, getWidth() - sideInset)
        && y >= outerMargin && y < outerMargin + titleHeight)
        leaveSubmenu();
}

void MenuPanel::paint (juce::Graphics& g)
{
    g.fillAll (palette::panel);

    const auto titleHeight = std::min (20, std::max (0, getHeight() - 2 * outerMargin));
    const auto* open = findOpenSubmenu (model.items, submenuPath);
    const auto title = open != nullptr ? submenuTitlePrefix + open->label.toUpperCase() : model.title.toUpperCase();

    g.setColour (palette::accent);
    g.setFont (titleFont);
    // The last argument is the smallest horizontal scale allowed: at 1.0, text that is too long is
    // shortened instead of squeezed. The other texts of the panel are drawn the same way.
    g.drawFittedText (title, sideInset, outerMargin, std::max (0, getWidth() - 2 * sideInset), titleHeight,
                      juce::Justification::centredLeft, 1, 1.0f);
}

// Runs after the children have painted, so the message lies on top of the list's opaque
// background, where paint() would be covered. A level without rows shows it too, not just a search
// without hits.
void MenuPanel::paintOverChildren (juce::Graphics& g)
{
    if (getNumRows() > 0)
        return;

    g.setColour (palette::dimText);
    g.setFont (titleFont);
    g.drawFittedText ("NO MATCHES", list.getBounds().reduced (sideInset), juce::Justification::centred, 1, 1.0f);
}

// Keys that reach the panel itself name it as their origin, so they get the full set of navigation
// keys that the search field keeps for editing.
bool MenuPanel::keyPressed (const juce::KeyPress& key)
{
    return keyPressed (key, this);
}

void MenuPanel::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();
    // Each part takes at most what is left of the height, so none becomes negative in a very small
    // panel: at height 30, inner is 14, the title takes all of it and the gap is 0.
    const auto inner = std::max (0, h - 2 * outerMargin);
    const auto titleHeight = std::min (20, inner);
    const auto gap = std::min (8, inner - titleHeight);
    auto y = outerMargin + titleHeight + gap;

    if (model.showSearch)
    {
        const auto remaining = inner - titleHeight - gap;
        const auto fieldHeight = std::min (30, remaining);
        searchField.setBounds (sideInset, y, std::max (0, w - 2 * sideInset), fieldHeight);
        y += fieldHeight + std::min (8, remaining - fieldHeight);
    }

    list.setBounds (0, y, w, std::max (0, h - y));

    // Scrolling waits until the list has its new bounds, since the visible range depends on them.
    // The request is used up even if no row shows that item; during a search it is kept for a
    // later layout.
    if (pendingScrollItem >= 0 && ! searching)
    {
        const auto row = std::find (rowItems.begin(), rowItems.end(), static_cast<size_t> (pendingScrollItem));

        if (row != rowItems.end())
            list.scrollToEnsureRowIsOnscreen (static_cast<int> (row - rowItems.begin()));

        pendingScrollItem = -1;
    }
}

std::unique_ptr<juce::AccessibilityHandler> MenuPanel::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler> (*this, juce::AccessibilityRole::popupMenu);
}

//==============================================================================
int MenuPanel::getNumRows()
{
    return static_cast<int> (searching ? searchResults.size() : rowItems.size());
}

void MenuPanel::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool rowIsSelected)
{
    const auto* item = getItemForRow (row);

    if (item == nullptr)
        return;

    // Search results have no neighbours on the level, so index 0 switches the separator line off
    // for them. Otherwise the item found above proves that row is within rowItems.
    const auto itemIndex = searching ? size_t { 0 } : rowItems[static_cast<size_t> (row)];
    const auto& level = findCurrentLevel (model.items, submenuPath);
    auto inset = 0;

    // A separator appears as a line at the top of the next item's row and pushes that row's
    // content down by 5 pixels. One at the end of a level has no following row and is not drawn.
    if (itemIndex > 0 && level[itemIndex - 1].kind == MenuItem::Kind::separator)
    {
        g.setColour (palette::darkOutline);
        g.fillRect (8, 1, std::max (0, width - 16), 1);
        inset = separatorInset;
    }

    if (rowIsSelected && isSelectable (item))
    {
        g.setColour (palette::selectedRow);
        g.fillRect (0, inset, width, height - inset);
    }

    juce::Rectangle<int> textArea (10, inset + 2, std::max (0, width - 20), height - inset - 4);

    if (item->kind == MenuItem::Kind::header)
    {
        g.setColour (palette::dimText);
        g.setFont (detailFont);
        g.drawFittedText (item->label.toUpperCase(), textArea, juce::Justification::centredLeft, 1, 1.0f);
        return;
    }

    if (item->checked)
    {
        // The mark is 5 by 5 pixels in a 6 pixel column followed by a gap of 8, so a checked
        // item's label starts 14 pixels further right. The minima keep the area valid in a narrow
        // row.
        const auto column = std::min (6, textArea.getWidth());
        g.setColour (palette::accent);
        g.fillRect (10 + (column - 5) / 2, textArea.getY() + (textArea.getHeight() - 5) / 2, 5, 5);
        textArea.removeFromLeft (column + std::min (8, textArea.getWidth() - column));
    }

    const auto secondary = getSecondaryTextForRow (row);
    const auto isSubmenu = item->kind == MenuItem::Kind::submenu;
    // Secondary text reserves 150 pixels, and a submenu's chevron then sits inside them; a chevron
    // alone reserves 20. Half the text area is the limit: a row 280 wide has 260 for text, so 130
    // go to the right side.
    const auto reserve = secondary.isNotEmpty() ? secondaryReserve : (isSubmenu ? chevronReserve : 0);
    auto secondaryArea = textArea.removeFromRight (std::min (reserve, textArea.getWidth() / 2));

    if (isSubmenu)
    {
        const auto chevronWidth = std::min (12, secondaryArea.getWidth());
        // Centres the 6 pixel chevron in its 12 pixel slot at the right edge, so it starts 9
        // pixels before that edge.
        const auto x0 = secondaryArea.getRight() - chevronWidth + (chevronWidth - 6) / 2;
        const auto y0 = textArea.getY() + (textArea.getHeight() - 10) / 2;
        drawChevron (g, static_cast<float> (x0), static_cast<float> (y0), item->enabled ? palette::text : palette::disabledText);
        secondaryArea.removeFromRight (chevronWidth);
        secondaryArea.removeFromRight (std::min (5, secondaryArea.getWidth()));
    }

    // Disabled takes precedence over selected, so a disabled row never shows the accent colour.
    g.setColour (! item->enabled ? palette::disabledText : (rowIsSelected ? palette::accent : palette::text));
    g.setFont (labelFont);
    g.drawFittedText (item->label, textArea, juce::Justification::centredLeft, 1, 1.0f);

    if (secondary.isNotEmpty())
    {
        g.setColour (item->enabled ? palette::dimText : palette::disabledText);
        g.setFont (detailFont);
        g.drawFittedText (secondary, secondaryArea, juce::Justification::centredRight, 1, 1.0f);
    }
}

// Puts into words what the row shows by colour and marks, for screen readers. The prefixes are
// added in front in turn, so a disabled, checked "Loop" with detail "L" reads "Disabled, Checked,
// Loop, L".
juce::String MenuPanel::getNameForRow (int row)
{
    const auto* item = getItemForRow (row);

    if (item == nullptr)
        return {};

    auto name = item->label;

    if (item->checked)
        name = "Checked, " + name;

    if (! item->enabled)
        name = "Disabled, " + name;

    if (item->kind == MenuItem::Kind::submenu)
        name << ", submenu";

    if (const auto secondary = getSecondaryTextForRow (row); secondary.isNotEmpty())
        name << ", " << secondary;

    return name;
}

void MenuPanel::listBoxItemClicked (int row, const juce::MouseEvent&)
{
    activateRow (row, false);
}

void MenuPanel::returnKeyPressed (int row)
{
    activateRow (row, false);
}

//==============================================================================
bool MenuPanel::keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent)
{
    // Combinations with a modifier are passed on, so that shortcuts and selecting text with Shift
    // still work in the search field.
    if (key.getModifiers().isAnyModifierKeyDown())
        return false;

    const auto code = key.getKeyCode();
    // Counts the whole rows in view: a list 340 pixels high holds 9, and a page key moves by 8.
    // The minimum of 2 makes a page key move at least one row in a tiny list.
    const auto page = std::max (2, list.getHeight() / rowHeight);

    if (code == juce::KeyPress::escapeKey)
        requestDismiss();
    else if (code == juce::KeyPress::upKey)
        moveSelection (-1);
    else if (code == juce::KeyPress::downKey)
        moveSelection (1);
    else if (code == juce::KeyPress::pageUpKey)
        moveSelection (-(page - 1));
    else if (code == juce::KeyPress::pageDownKey)
        moveSelection (page - 1);
    else if (originatingComponent == &searchField)
        return false;   // editing keys, and Return through the field's own action
    else if (code == juce::KeyPress::returnKey || code == juce::KeyPress::spaceKey)
        activateRow (list.getSelectedRow(), false);
    else if (code == juce::KeyPress::leftKey)
        leaveSubmenu();
    else if (code == juce::KeyPress::rightKey)
        activateRow (list.getSelectedRow(), true);
    else if (code == juce::KeyPress::homeKey)
        selectBoundary (false);
    else if (code == juce::KeyPress::endKey)
        selectBoundary (true);
    else
        return false;

    // Reports the key as used even when nothing moved, for instance at the end of the list, so it
    // goes to no other component.
    return true;
}
} // namespace quenova
