#include "ui/kit/MenuHost.h"

#include "ui/kit/HelpTooltipWindow.h"
#include "ui/kit/LookAndFeel.h"
#include "ui/kit/Menu.h"

/*  Implementation notes

    A call-out is a framework CallOutBox whose content is an EditorBoundCalloutContent wrapping
    the panel. The box's modal callback owns box and wrapper and deletes both when the modal
    state ends; nothing else keeps a pointer to either. The wrapper watches the editor it is bound
    to and, when the editor stops showing or dies, deletes the panel at once (so a panel never
    outlives the editor that its callbacks point into) and only asks the box to go away, because
    the box may be in the middle of delivering an event. The wrapper also watches its box: when
    the box hides or dies, however it was closed, the editor repaints what the box covered.
*/

namespace quenova
{
namespace
{
/** The look and feel of one call-out box (its background and arrow), living exactly as long
    as the box: it deletes itself when the box is deleted. */
class CalloutLookAndFeelOwner final : private juce::ComponentListener
{
public:
    static void attachTo (juce::CallOutBox& box)
    {
        new CalloutLookAndFeelOwner (box);
    }

private:
    explicit CalloutLookAndFeelOwner (juce::CallOutBox& box)
    {
        box.addComponentListener (this);
        box.setLookAndFeel (&lookAndFeel);
    }

    void componentBeingDeleted (juce::Component& box) override
    {
        box.removeComponentListener (this);
        box.setLookAndFeel (nullptr);
        delete this;
    }

    LookAndFeel lookAndFeel;
};

/** The framework's desktop call-out: a temporary window, always on top when any window of the
    host floats, modal, dismissed by a click outside it. */
class DesktopCalloutPresenter final : public CalloutPresenter
{
public:
    void present (std::unique_ptr<juce::Component> wrapper, juce::Rectangle<int> screenArea) override
    {
        auto& box = juce::CallOutBox::launchAsynchronously (std::move (wrapper), screenArea, nullptr);
        CalloutLookAndFeelOwner::attachTo (box);
    }
};

CalloutPresenter* installedPresenter = nullptr;

CalloutPresenter& currentPresenter()
{
    static DesktopCalloutPresenter desktopPresenter;
    return installedPresenter != nullptr ? *installedPresenter : desktopPresenter;
}

/** The component a call-out launched from `anchor` is bound to: the nearest ancestor (the
    anchor included) that is the plug-in editor, else the anchor's top-level component. */
juce::Component& findCalloutEditor (juce::Component& anchor)
{
    for (auto* component = &anchor; component != nullptr; component = component->getParentComponent())
        if (dynamic_cast<CalloutAnchorEditor*> (component) != nullptr)
            return *component;

    return *anchor.getTopLevelComponent();
}

/** Wraps a call-out's content: binds it to the editor, and gives it its own look and feel and
    hover-help window, whose help follows the editor's help switch. */
class EditorBoundCalloutContent final : public juce::Component,
                                        private juce::ComponentListener
{
public:
    EditorBoundCalloutContent (std::unique_ptr<juce::Component> contentToShow, juce::Component& editorToFollow)
        : content (std::move (contentToShow)),
          editor (&editorToFollow),
          helpTooltip (*this, [this] { return isEditorHelpOn(); }, false)
    {
        setComponentID ("quenova-desktop-callout-content");
        setSize (content->getWidth(), content->getHeight());
        addAndMakeVisible (*content);

        helpTooltip.setComponentID ("callout-help-tooltip");
        helpTooltip.setLookAndFeel (&lookAndFeel);

        if (auto* anchorEditor = dynamic_cast<CalloutAnchorEditor*> (editor.getComponent()))
            anchorEditor->getHelpTooltipWindow().hideTip();

        editor->addComponentListener (this);
    }

    ~EditorBoundCalloutContent() override
    {
        helpTooltip.hideTip();
        helpTooltip.setLookAndFeel (nullptr);

        if (editor != nullptr)
            editor->removeComponentListener (this);

        watchBox (nullptr);
    }

    void resized() override
    {
        if (content != nullptr)
            content->setBounds (getLocalBounds());
    }

    void parentHierarchyChanged() override
    {
        watchBox (findParentComponentOfClass<juce::CallOutBox>());
    }

private:
    bool isEditorHelpOn() const
    {
        if (auto* anchorEditor = dynamic_cast<CalloutAnchorEditor*> (editor.getComponent()))
            return anchorEditor->getHelpTooltipWindow().isHelpEnabled();

        return false;
    }

    void componentVisibilityChanged (juce::Component& component) override
    {
        if (&component == enclosingBox && ! component.isVisible())
            boxClosed();

        closeIfEditorStoppedShowing (component);
    }

    void componentParentHierarchyChanged (juce::Component& component) override
    {
        closeIfEditorStoppedShowing (component);
    }

    void componentBeingDeleted (juce::Component& component) override
    {
        if (&component == enclosingBox)
        {
            boxClosed();
            return;
        }

        if (&component != editor.getComponent())
            return;

        helpTooltip.hideTip();
        content.reset();
        editor = nullptr;
        dismissEnclosingBox();
    }

    void closeIfEditorStoppedShowing (juce::Component& component)
    {
        if (&component != editor.getComponent() || component.isShowing())
            return;

        helpTooltip.hideTip();
        component.removeComponentListener (this);
        editor = nullptr;
        content.reset();
        dismissEnclosingBox();
    }

    /** Follows the call-out box the wrapper sits in, to see it hide or go whatever closes it. */
    void watchBox (juce::CallOutBox* box)
    {
        if (box == enclosingBox)
            return;

        if (enclosingBox != nullptr)
            enclosingBox->removeComponentListener (this);

        enclosingBox = box;

        if (enclosingBox != nullptr)
            enclosingBox->addComponentListener (this);
    }

    /** The box is a window of its own: when it hides or goes, the editor draws what it covered at
        once. Left to the window system's request, the menu's picture stayed on the editor for
        seconds after a click outside the plug-in closed it. */
    void boxClosed()
    {
        if (editor != nullptr && editor->isShowing())
        {
            const auto covered = editor->getLocalArea (nullptr, enclosingBox->getScreenBounds());
            editor->repaint (covered.getIntersection (editor->getLocalBounds()));
        }

        watchBox (nullptr);
    }

    void dismissEnclosingBox()
    {
        if (auto* box = findParentComponentOfClass<juce::CallOutBox>())
        {
            box->setVisible (false);
            box->dismiss();
        }
    }

    std::unique_ptr<juce::Component> content;
    juce::Component::SafePointer<juce::Component> editor;
    juce::CallOutBox* enclosingBox = nullptr;   // while it lives and shows; not owned
    LookAndFeel lookAndFeel;
    HelpTooltipWindow helpTooltip;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EditorBoundCalloutContent)
};

/** One level of a framework menu as menu items; submenus are converted level by level. */
std::vector<MenuItem> makeMenuItems (const juce::PopupMenu& menu)
{
    std::vector<MenuItem> items;

    for (juce::PopupMenu::MenuItemIterator iterator (menu, false); iterator.next();)
    {
        const auto& source = iterator.getItem();
        MenuItem item;

        if (source.isSeparator)
        {
            item.kind = MenuItem::Kind::separator;
        }
        else if (source.isSectionHeader)
        {
            item.kind = MenuItem::Kind::header;
            item.label = source.text;
        }
        else if (source.subMenu != nullptr)
        {
            item.kind = MenuItem::Kind::submenu;
            item.label = source.text;
            item.detail = source.shortcutKeyDescription;
            item.children = makeMenuItems (*source.subMenu);
        }
        else
        {
            item.kind = MenuItem::Kind::command;
            item.id = source.itemID;
            item.label = source.text;
            item.detail = source.shortcutKeyDescription;
        }

        item.enabled = source.isEnabled;
        item.checked = source.isTicked;
        items.push_back (std::move (item));
    }

    return items;
}

int findFirstCheckedItem (const std::vector<MenuItem>& items)
{
    for (size_t index = 0; index < items.size(); ++index)
        if (items[index].checked)
            return static_cast<int> (index);

    return -1;
}

juce::Rectangle<int> currentMouseArea()
{
    const auto mouse = juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt();
    return { mouse.x, mouse.y, 1, 1 };
}
} // namespace

//==============================================================================
ScopedCalloutPresenter::ScopedCalloutPresenter (CalloutPresenter& presenter)
    : previous (installedPresenter)
{
    JUCE_ASSERT_MESSAGE_THREAD
    installedPresenter = &presenter;
}

ScopedCalloutPresenter::~ScopedCalloutPresenter()
{
    installedPresenter = previous;
}

//==============================================================================
void showMenuAsync (LookAndFeel& lookAndFeel, juce::Component& target, const juce::PopupMenu& menu,
                    juce::String title, std::function<void (int)> onCommand, bool showSearch,
                    bool atMousePosition, int width, int visibleRows)
{
    MenuModel model;
    model.title = std::move (title);
    model.searchPlaceholder = "SEARCH";
    model.items = makeMenuItems (menu);
    model.showSearch = showSearch;
    model.width = width;
    model.visibleRows = visibleRows;

    const auto checkedItem = findFirstCheckedItem (model.items);

    // A dismissal reports nothing: callers act on a chosen command only.
    auto panel = std::make_unique<MenuPanel> (lookAndFeel, std::move (model), std::move (onCommand),
                                              std::function<void()> {});

    if (checkedItem >= 0)
        panel->setPendingScrollItem (checkedItem);

    const auto area = atMousePosition ? currentMouseArea() : target.getScreenBounds();
    auto* launched = panel.get();
    launchDesktopCallout (std::move (panel), target, area);
    focusMenuAsync (launched);
}

void launchDesktopCallout (std::unique_ptr<juce::Component> content, juce::Component& anchor,
                           juce::Rectangle<int> area)
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (content != nullptr);

    auto& editor = findCalloutEditor (anchor);
    auto wrapper = std::make_unique<EditorBoundCalloutContent> (std::move (content), editor);
    currentPresenter().present (std::move (wrapper), area);
}

void focusMenuAsync (MenuPanel* panel)
{
    juce::MessageManager::callAsync ([weakPanel = juce::Component::SafePointer<MenuPanel> (panel)]
    {
        auto* shown = weakPanel.getComponent();

        if (shown == nullptr || ! shown->isShowing())
            return;

        if (shown->getModel().showSearch)
        {
            shown->getSearchField().grabKeyboardFocus();
            shown->getSearchField().selectAll();
        }
        else
        {
            shown->getList().grabKeyboardFocus();
        }
    });
}

//==============================================================================
juce::PopupMenu createStepContextMenu (const StepContextMenuState& state)
{
    const bool hasAnythingToClear = state.stepEnabled || state.hasInternalOverrides || state.hasSynthLocks;

    juce::String pasteLabel { "PASTE" };

    if (state.pasteScope.has_value())
    {
        switch (*state.pasteScope)
        {
            case StepCopyScope::all:      pasteLabel = "PASTE ALL"; break;
            case StepCopyScope::internal: pasteLabel = "PASTE INTERNAL PARAMS"; break;
            case StepCopyScope::locks:    pasteLabel = "PASTE SYNTH PARAMS"; break;
        }
    }

    juce::PopupMenu menu;
    menu.addItem (1, state.stepEnabled ? "DISABLE" : "ENABLE");
    menu.addItem (2, "SELECT", ! state.stepSelected);
    menu.addSeparator();
    menu.addItem (3, "EDIT SYNTH", state.hasHostedPlugin);
    menu.addSeparator();
    menu.addItem (4, "CLEAR ALL", hasAnythingToClear);
    menu.addItem (5, "CLEAR INTERNAL PARAMS", state.hasInternalOverrides);
    menu.addItem (6, "CLEAR SYNTH PARAMS", state.hasSynthLocks);
    menu.addSeparator();
    menu.addItem (7, "COPY ALL");
    menu.addItem (8, "COPY INTERNAL PARAMS");
    menu.addItem (9, "COPY SYNTH PARAMS");
    menu.addSeparator();
    menu.addItem (10, pasteLabel, state.pasteScope.has_value());
    return menu;
}

juce::PopupMenu createTrackAudioOutputMenu (int currentOutput, int outputCount, const std::vector<bool>& outputAvailable)
{
    const int shownOutputs = std::max (1, outputCount);

    const auto isAvailable = [&outputAvailable] (int output)
    {
        return static_cast<size_t> (output) < outputAvailable.size() && outputAvailable[static_cast<size_t> (output)];
    };

    juce::PopupMenu menu;

    for (int output = 0; output < shownOutputs; ++output)
    {
        auto label = output == 0 ? juce::String ("MAIN") : "OUT " + juce::String (output);

        if (! isAvailable (output))
            label << " / UNAVAILABLE";

        menu.addItem (output + 1, label, isAvailable (output), currentOutput == output);
    }

    menu.addSeparator();
    menu.addItem (shownOutputs + 1, "NEW OUTPUT");
    return menu;
}

juce::PopupMenu createSamplePlaybackModeMenu (SamplePlaybackMode mode, bool mixed)
{
    struct Entry
    {
        SamplePlaybackMode mode;
        const char* label;
    };

    static constexpr Entry entries[] {
        { SamplePlaybackMode::oneShot, "ONE SHOT" },
        { SamplePlaybackMode::gate, "GATE" },
        { SamplePlaybackMode::loopForward, "LOOP FORWARD" },
        { SamplePlaybackMode::loopPingPong, "LOOP FORWARD & BACKWARD" },
    };

    // A value this build does not know reads as one shot, the mode a sample starts with.
    const auto modeValue = static_cast<int> (mode);
    const auto shownMode = modeValue >= 1 && modeValue <= 3 ? mode : SamplePlaybackMode::oneShot;

    juce::PopupMenu menu;

    for (const auto& entry : entries)
        menu.addItem (static_cast<int> (entry.mode) + 1, entry.label, true, ! mixed && entry.mode == shownMode);

    return menu;
}
} // namespace quenova
