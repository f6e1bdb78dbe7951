#pragma once

#include "ui/kit/SearchField.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quenova
{
class LookAndFeel;

/** One menu entry: a command, a section header, a separator or a submenu. A plain value. */
struct MenuItem
{
    enum class Kind : std::int32_t
    {
        command = 0,
        header = 1,
        separator = 2,
        submenu = 3
    };

    Kind kind = Kind::command;
    std::int32_t id = 0;            // delivered when a command is chosen
    juce::String label;             // headers are drawn upper-cased
    juce::String detail;            // right-aligned secondary text; empty for none
    juce::StringArray keywords;     // extra search words, never drawn
    bool enabled = true;
    bool checked = false;
    std::vector<MenuItem> children; // a submenu's entries
};

/** The description of one menu, moved into the panel that shows it. */
struct MenuModel
{
    juce::String title { "MENU" };
    juce::String searchPlaceholder { "SEARCH" };
    std::vector<MenuItem> items;
    bool showSearch = false;
    std::int32_t width = 420;       // wanted; the panel clamps it to 280..760
    std::int32_t visibleRows = 9;   // wanted; the panel clamps it to 3..16 and the largest page
};

/** The program's own menu: one level of a MenuModel at a time as 36-pixel rows under a title
    strip, submenus opened in place, and (with the search field) a case-insensitive literal
    filter over the whole subtree below the current level.

    Message thread only. It delivers at most one result, always later as a posted call: the
    chosen command's id to onCommand, or a dismissal (Escape, or the panel destroyed before a
    choice) to onDismiss. Either callback may be empty. The posted calls never touch the panel,
    which is usually gone by the time they run.
*/
class MenuPanel : public juce::Component,
                  public juce::ListBoxModel,
                  public juce::KeyListener
{
public:
    static constexpr int rowHeight = 36;

    struct SearchResult
    {
        const MenuItem* item = nullptr;   // inside this panel's own model
        juce::String path;                // where the item sits, drawn at the right
    };

    MenuPanel (LookAndFeel&, MenuModel, std::function<void (int)> onCommand, std::function<void()> onDismiss);
    ~MenuPanel() override;

    void requestDismiss();
    void rebuildFilter (int preferredItem);
    void activateRow (int row, bool submenusOnly);
    void moveSelection (int delta);
    void selectBoundary (bool last);
    void enterSubmenu (size_t itemIndex);
    void leaveSubmenu();

    /** The top-level item whose row the next layout scrolls into view; -1 for none. */
    void setPendingScrollItem (int itemIndex) noexcept { pendingScrollItem = itemIndex; }
    int getPendingScrollItem() const noexcept { return pendingScrollItem; }

    const MenuModel& getModel() const noexcept { return model; }
    juce::TextEditor& getSearchField() noexcept { return searchField; }
    juce::ListBox& getList() noexcept { return list; }
    bool isSearching() const noexcept { return searching; }
    bool isFinished() const noexcept { return finished; }
    const std::vector<size_t>& getSubmenuPath() const noexcept { return submenuPath; }

    /** The item a row shows (a search result's item while searching); null out of range. */
    const MenuItem* getItemForRow (int row) const;
    /** The secondary text a row shows: the result path while searching, else the detail. */
    juce::String getSecondaryTextForRow (int row) const;

    // juce::Component
    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void resized() override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    // juce::ListBoxModel
    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool rowIsSelected) override;
    juce::String getNameForRow (int row) override;
    void listBoxItemClicked (int row, const juce::MouseEvent&) override;
    void returnKeyPressed (int row) override;

    // juce::KeyListener
    bool keyPressed (const juce::KeyPress&, juce::Component* originatingComponent) override;

private:
    /** A command that a search from the current level can find. Its lower-cased search text
        ends at `textEnd` in searchTexts, where a zero byte follows every text. */
    struct SearchEntry
    {
        SearchResult result;
        size_t textEnd = 0;
    };

    void indexSearchableItems (const std::vector<MenuItem>& items, const juce::String& parentPath,
                               const juce::String& parentText);
    void collectSearchResults (const juce::String& query);
    void finishWithCommand (int id);

    int pendingScrollItem = -1;
    MenuModel model;
    std::function<void (int)> onCommand;
    std::function<void()> onDismiss;
    juce::Font titleFont, detailFont, labelFont, searchFont;
    SearchField searchField;
    juce::ListBox list;
    std::vector<size_t> submenuPath;
    std::vector<size_t> rowItems;
    std::vector<SearchResult> searchResults;
    bool searching = false;
    bool finished = false;

    // Built once per shown level, so that a keystroke only scans: the level they describe,
    // the searchable commands below it in menu order and their texts.
    const std::vector<MenuItem>* indexedLevel = nullptr;
    std::vector<SearchEntry> searchIndex;
    std::string searchTexts;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MenuPanel)
};
} // namespace quenova
