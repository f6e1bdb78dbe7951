/*
 * Shows a filtered view of a fixed parameter list and reports the one the user picks. The
 * constructor takes the parameters once. The search text then decides which indexes go into
 * filteredRows, and every list row is looked up through that table. A click, Return in the list
 * and Return in the search field meet in acceptRow, which closes the call-out before it runs the
 * choice callback. The learn button closes the picker the same way and runs its own callback. Up,
 * Down and Escape typed in the search field are intercepted by a key listener, so the list can be
 * steered without losing text focus.
 */
#include "ui/modulation/HostedParameterPicker.h"

#include "ui/kit/LookAndFeel.h"

namespace quenova
{
PinnedMenuActionButton::PinnedMenuActionButton (const juce::String& labelToShow, juce::Font fontToUse)
    : juce::Button (labelToShow), label (labelToShow), font (std::move (fontToUse))
{
}

PinnedMenuActionButton::~PinnedMenuActionButton() = default;

// The press tint wins over the hover tint. Otherwise nothing is filled and the picker's own
// background shows through.
void PinnedMenuActionButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    if (down)
        g.fillAll (juce::Colour (0x47c39cff));
    else if (highlighted)
        g.fillAll (juce::Colour (0x2ec39cff));

    g.setFont (font);
    g.setColour (juce::Colour (isEnabled() ? 0xfff2f2f2 : 0xffa0a0a0));   // isEnabled covers the parents
    // The text is inset 10 px at the sides and 2 px above and below; a button smaller than the
    // insets gets an empty text area, not a negative one.
    g.drawText (label, 10, 2, std::max (0, getWidth() - 20), std::max (0, getHeight() - 4), juce::Justification::centredLeft, false);
}

//==============================================================================
HostedParameterPicker::HostedParameterPicker (LookAndFeel& fonts, int trackIndex,
                                              std::vector<HostedModulationParameterInfo> parametersToList,
                                              juce::String selectedId,
                                              std::function<void (const HostedModulationParameterInfo&)> chooseCallback,
                                              std::function<void()> learnCallback)
    : parameters (std::move (parametersToList)), selectedParameterId (std::move (selectedId)),
      onChoose (std::move (chooseCallback)), onLearn (std::move (learnCallback)),
      title ("TRACK " + juce::String (trackIndex + 1).paddedLeft ('0', 2) + "  /  SYNTH PARAMETER"),
      titleFont (fonts.makeExactFont (11.0f, 0.0f)), nameFont (fonts.makeExactFont (12.0f, 0.0f)),
      idFont (fonts.makeExactFont (10.0f, 0.0f)), searchFont (fonts.makeExactFont (13.0f, 0.0f)),
      learnButton ("LEARN CONTROL", nameFont)
{
    setComponentID ("hosted-modulation-parameter-picker");
    setTitle ("Synth Parameter");
    setDescription ("Search and choose a hosted synth parameter modulation destination");

    learnButton.setComponentID ("hosted-modulation-parameter-learn");
    learnButton.setDescription ("Open the hosted synth and learn the last control that is changed");
    learnButton.setTooltip ("Open the synth and move a control to choose it as this route's destination");
    learnButton.setMouseClickGrabsKeyboardFocus (false);
    learnButton.onClick = [this]
    {
        // The local copy keeps the callback valid for the call below, whatever happens to the
        // picker once it has been told to close.
        const auto learn = onLearn;
        closeCallout();

        if (learn)
            learn();
    };
    addAndMakeVisible (learnButton);

    searchField.setComponentID ("hosted-modulation-parameter-search");
    searchField.setHint ("SEARCH NAME OR PARAMETER ID", juce::Colour (0xffa0a0a0));
    searchField.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff1c1c1c));
    searchField.setColour (juce::TextEditor::textColourId, juce::Colour (0xfff2f2f2));
    searchField.setColour (juce::TextEditor::outlineColourId, juce::Colour (0xff242424));
    searchField.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0xffc39cff));
    searchField.setFont (searchFont);
    searchField.setIndents (4, 0);
    searchField.setJustification (juce::Justification::centredLeft);
    // JUCE asks a component's key listeners before the component itself, so the arrow keys reach
    // the picker's keyPressed before the text editor can move its caret.
    searchField.addKeyListener (this);
    searchField.onTextChange = [this] { rebuildFilter(); };
    // With no match the selected row is -1, which acceptRow ignores, so Return then leaves the
    // picker open.
    searchField.onReturnKey = [this] { acceptRow (list.getSelectedRow (0)); };
    searchField.onEscapeKey = [this] { closeCallout(); };
    addAndMakeVisible (searchField);

    list.setComponentID ("hosted-modulation-parameter-list");
    list.setModel (this);
    list.setRowHeight (36);
    list.setMultipleSelectionEnabled (false);
    list.setColour (juce::ListBox::backgroundColourId, juce::Colour (0xff080808));
    list.setColour (juce::ListBox::outlineColourId, juce::Colour (0xff242424));
    list.setOutlineThickness (1);
    addAndMakeVisible (list);

    setSize (470, 384);
    // The search field is still empty, so this first pass lists everything and selects the route's
    // current parameter if it is in the list.
    rebuildFilter();
}

HostedParameterPicker::~HostedParameterPicker()
{
    // The list and the search field are members and outlive this body, so both let go of the
    // picker before its base classes are destroyed.
    searchField.removeKeyListener (this);
    list.setModel (nullptr);
}

void HostedParameterPicker::focusSearchField()
{
    searchField.grabKeyboardFocus();
    searchField.selectAll();
}

// Translates the query into row numbers. If parameters 1 and 4 match, filteredRows is {1, 4} and
// row 1 stands for parameter 4. The query is matched without regard to case, anywhere in the name
// or the id, and the original order is kept.
void HostedParameterPicker::rebuildFilter()
{
    const auto query = searchField.getText().trim();
    filteredRows.clear();

    for (size_t index = 0; index < parameters.size(); ++index)
    {
        const auto& parameter = parameters[index];

        if (query.isEmpty() || parameter.name.containsIgnoreCase (query) || parameter.parameterId.containsIgnoreCase (query))
            filteredRows.push_back (index);
    }

    // The list must learn the new row count before a row is selected, because it ignores a row
    // beyond the count it knows.
    list.updateContent();
    // The first match is the default, so typing and pressing Return is enough to choose. The loop
    // below prefers the current parameter while it is still among the matches.
    auto row = filteredRows.empty() ? -1 : 0;

    for (size_t position = 0; position < filteredRows.size(); ++position)
        if (parameters[filteredRows[position]].parameterId == selectedParameterId)
        {
            row = static_cast<int> (position);
            break;
        }

    if (row >= 0)
        list.selectRow (row);
    else
        list.deselectAllRows();

    // The same row number may now stand for another parameter, so the rows are drawn again even if
    // the selection did not move.
    list.repaint();
}

void HostedParameterPicker::acceptRow (int row)
{
    if (row < 0 || row >= static_cast<int> (filteredRows.size()))
        return;

    // Parameter and callback are both copied before closing, so the choice does not depend on the
    // picker's members afterwards.
    const auto info = parameters[filteredRows[static_cast<size_t> (row)]];
    const auto choose = onChoose;
    closeCallout();

    if (choose)
        choose (info);
}

void HostedParameterPicker::closeCallout()
{
    // Posted: the call-out goes after this call returns, so the picker outlives its callbacks.
    if (auto* callout = findParentComponentOfClass<juce::CallOutBox>())
        callout->dismiss();
}

//==============================================================================
void HostedParameterPicker::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff080808));
    g.setFont (titleFont);
    g.setColour (juce::Colour (0xffa0a0a0));
    g.drawText (title, 12, 8, std::max (0, getWidth() - 24), std::min (16, std::max (0, getHeight() - 16)),
                juce::Justification::centredLeft, false);
}

void HostedParameterPicker::resized()
{
    // Heights are handed out from the top, each cut to what is left, so a short picker shrinks its
    // list first. At 384 px the margins leave 368, the fixed strips take 102 and the list gets
    // 266.
    auto area = getLocalBounds().reduced (12, 8);
    const auto take = [&area] (int height) { return area.removeFromTop (std::min (height, area.getHeight())); };
    // This strip stays free of children; paint draws the title there.
    take (20);
    learnButton.setBounds (take (36));
    take (8);
    searchField.setBounds (take (30));
    take (8);
    list.setBounds (area);
}

//==============================================================================
int HostedParameterPicker::getNumRows()
{
    return static_cast<int> (filteredRows.size());
}

juce::String HostedParameterPicker::getNameForRow (int row)
{
    if (row < 0 || row >= getNumRows())
        return {};

    return parameters[filteredRows[static_cast<size_t> (row)]].name;
}

void HostedParameterPicker::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    if (row < 0 || row >= getNumRows())
        return;

    const auto& parameter = parameters[filteredRows[static_cast<size_t> (row)]];

    if (selected)
        g.fillAll (juce::Colour (0x38c39cff));

    // In a 36 px row the name gets 18 px and the id the 14 px starting at y = 20.
    const auto nameHeight = std::min (height - 4, 18);
    g.setFont (nameFont);
    g.setColour (juce::Colour (selected ? 0xffc39cff : 0xfff2f2f2));
    // A nameless parameter shows its id in place of the name.
    g.drawText (parameter.name.isNotEmpty() ? parameter.name : parameter.parameterId, 8, 2, width - 16, nameHeight,
                juce::Justification::centredLeft, false);
    g.setFont (idFont);
    g.setColour (juce::Colour (0xffa0a0a0));
    g.drawText (parameter.parameterId, 8, nameHeight + 2, width - 16, height - nameHeight - 4, juce::Justification::centredLeft, false);
}

void HostedParameterPicker::listBoxItemClicked (int row, const juce::MouseEvent&)
{
    acceptRow (row);
}

void HostedParameterPicker::returnKeyPressed (int row)
{
    acceptRow (row);
}

bool HostedParameterPicker::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    // Combinations with a modifier, such as Shift with an arrow, go on to the text editor.
    if (key.getModifiers().isAnyModifierKeyDown())
        return false;

    const auto code = key.getKeyCode();

    if (code == juce::KeyPress::escapeKey)
    {
        closeCallout();
        return true;
    }

    const auto current = list.getSelectedRow (0);
    int wanted = 0;

    // Up stops at row 0. Down starts at row 0 when nothing is selected and stops at the last row;
    // with no rows it yields -1, which is not selected.
    if (code == juce::KeyPress::upKey)
        wanted = current < 2 ? 0 : current - 1;
    else if (code == juce::KeyPress::downKey)
        wanted = std::min (current < 0 ? 0 : current + 1, getNumRows() - 1);
    else
        return false;

    if (wanted >= 0)
        list.selectRow (wanted);

    // The key counts as used even when the selection could not move, so the caret stays where it
    // is.
    return true;
}
} // namespace quenova
