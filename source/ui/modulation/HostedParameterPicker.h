#pragma once

#include "engine/HostedParameterModulation.h"
#include "ui/kit/SearchField.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace quenova
{
class LookAndFeel;

/** The pinned action at the top of the picker ("LEARN CONTROL"): a label on a flat surface that
    lights in the modulation accent while hovered or pressed. Message thread only. */
class PinnedMenuActionButton : public juce::Button
{
public:
    PinnedMenuActionButton (const juce::String& label, juce::Font font);
    ~PinnedMenuActionButton() override;

    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    juce::String label;
    juce::Font font;
};

/** A searchable list of one track's hosted-instrument parameters, shown in a desktop call-out
    from a route row's destination menu. A click, Return or the first selected row chooses; the
    pinned LEARN CONTROL closes the picker and asks for a parameter learn instead.

    Message thread only. The callbacks run after the call-out's dismissal was posted, while the
    picker still exists; they re-check everything they act on.
*/
class HostedParameterPicker : public juce::Component,
                              public juce::ListBoxModel,
                              public juce::KeyListener
{
public:
    HostedParameterPicker (LookAndFeel&, int trackIndex, std::vector<HostedModulationParameterInfo> parameters,
                           juce::String selectedParameterId, std::function<void (const HostedModulationParameterInfo&)> onChoose,
                           std::function<void()> onLearn);
    ~HostedParameterPicker() override;

    void rebuildFilter();
    void acceptRow (int row);
    void focusSearchField();

    void paint (juce::Graphics&) override;
    void resized() override;

    int getNumRows() override;
    juce::String getNameForRow (int row) override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool selected) override;
    void listBoxItemClicked (int row, const juce::MouseEvent&) override;
    void returnKeyPressed (int row) override;
    using juce::Component::keyPressed;
    bool keyPressed (const juce::KeyPress&, juce::Component*) override;

    juce::TextEditor& getSearchField() noexcept { return searchField; }
    juce::ListBox& getList() noexcept { return list; }
    PinnedMenuActionButton& getLearnButton() noexcept { return learnButton; }
    const juce::String& getTitleText() const noexcept { return title; }
    const std::vector<size_t>& getFilteredRows() const noexcept { return filteredRows; }

private:
    void closeCallout();

    std::vector<HostedModulationParameterInfo> parameters;
    std::vector<size_t> filteredRows;
    juce::String selectedParameterId;
    std::function<void (const HostedModulationParameterInfo&)> onChoose;
    std::function<void()> onLearn;
    juce::String title;
    juce::Font titleFont, nameFont, idFont, searchFont;
    PinnedMenuActionButton learnButton;
    SearchField searchField;
    juce::ListBox list;

    JUCE_DECLARE_NON_COPYABLE (HostedParameterPicker)
};
} // namespace quenova
