#pragma once

#include "model/StepVocabulary.h"
#include "processor/ClipboardScopes.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quenova
{
class HelpTooltipWindow;
class LookAndFeel;
class MenuPanel;

/** Implemented by the plug-in editor, the component a call-out binds itself to: the call-out
    closes when the editor stops showing or is deleted, and shows hover help exactly when the
    editor's help window does. The kit lies beneath the editor, so it finds it through this. */
class CalloutAnchorEditor
{
public:
    virtual ~CalloutAnchorEditor() = default;
    virtual HelpTooltipWindow& getHelpTooltipWindow() noexcept = 0;
};

/** Where call-outs go. By default a framework call-out box on the desktop; a test installs its own
    with ScopedCalloutPresenter to capture what would be shown and answer it. The presenter gets
    the finished wrapper (bound to the editor, with its own look and feel and help window) and
    the target area in screen coordinates, and owns the wrapper from then on. */
class CalloutPresenter
{
public:
    virtual ~CalloutPresenter() = default;
    virtual void present (std::unique_ptr<juce::Component> wrapper, juce::Rectangle<int> screenArea) = 0;
};

/** Replaces the call-out presenter for its lifetime (message thread; tests only). */
class ScopedCalloutPresenter
{
public:
    explicit ScopedCalloutPresenter (CalloutPresenter&);
    ~ScopedCalloutPresenter();

private:
    CalloutPresenter* previous;
    JUCE_DECLARE_NON_COPYABLE (ScopedCalloutPresenter)
};

/** The facts about one step that the step menu needs; filled by the editor from the processor. */
struct StepContextMenuState
{
    bool stepEnabled = false;
    bool stepSelected = false;
    bool hasHostedPlugin = false;
    bool hasInternalOverrides = false;
    bool hasSynthLocks = false;
    std::optional<StepCopyScope> pasteScope;
};

/** Shows `menu` as a searchable MenuPanel in a desktop call-out pointing at `target` (or at the
    mouse). `onCommand` runs later on the message thread with the chosen id, at most once; nothing
    runs when the menu is dismissed. Message thread only. */
void showMenuAsync (LookAndFeel& lookAndFeel, juce::Component& target, const juce::PopupMenu& menu,
                    juce::String title, std::function<void (int)> onCommand, bool showSearch,
                    bool atMousePosition, int width, int visibleRows);

/** Shows `content` (at its current size) in a call-out bound to the plug-in editor above `anchor`,
    pointing at `area` (screen coordinates). Takes ownership of the content. */
void launchDesktopCallout (std::unique_ptr<juce::Component> content, juce::Component& anchor,
                           juce::Rectangle<int> area);

/** Posts a request that gives a just-launched panel keyboard focus once it shows. */
void focusMenuAsync (MenuPanel* panel);

juce::PopupMenu createStepContextMenu (const StepContextMenuState&);
juce::PopupMenu createTrackAudioOutputMenu (int currentOutput, int outputCount, const std::vector<bool>& outputAvailable);
juce::PopupMenu createSamplePlaybackModeMenu (SamplePlaybackMode mode, bool mixed);
} // namespace quenova
