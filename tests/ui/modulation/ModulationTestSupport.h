#pragma once

#include "processor/PluginProcessorTestAccess.h"
#include "support/EditorTestChild.h"
#include "support/MessagePump.h"
#include "ui/kit/LookAndFeel.h"
#include "ui/kit/Menu.h"
#include "ui/kit/MenuHost.h"
#include "ui/modulation/HostedParameterPicker.h"
#include "ui/modulation/ModulationMatrixPanel.h"
#include "ui/modulation/ModulationRouteRow.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace quenova::test
{
/*  Helpers of the matrix tests: a call-out presenter that keeps what would be shown, a state
    lock held by another thread, and a processor with a matrix panel on it.
*/

/** Keeps every call-out instead of showing it; the menus and pickers inside stay reachable. */
class MatrixCallouts final : public CalloutPresenter
{
public:
    void present (std::unique_ptr<juce::Component> wrapper, juce::Rectangle<int>) override
    {
        wrappers.push_back (std::move (wrapper));
    }

    template <typename Content>
    Content* find (size_t index) const
    {
        if (index >= wrappers.size())
            return nullptr;

        for (auto* child : wrappers[index]->getChildren())
            if (auto* content = dynamic_cast<Content*> (child))
                return content;

        return nullptr;
    }

    MenuPanel* menu (size_t index) const { return find<MenuPanel> (index); }
    HostedParameterPicker* picker (size_t index) const { return find<HostedParameterPicker> (index); }

    /** Chooses a command as a click on its row does, then lets the posted result arrive. */
    static bool choose (MenuPanel& panel, int id)
    {
        for (int row = 0; row < panel.getNumRows(); ++row)
            if (const auto* item = panel.getItemForRow (row); item != nullptr && item->id == id && item->kind == MenuItem::Kind::command)
            {
                panel.activateRow (row, false);
                pumpMessagesFor (20);
                return true;
            }

        return false;
    }

    std::vector<std::unique_ptr<juce::Component>> wrappers;
};

/** Holds the processor's state lock on another thread for its lifetime. */
class HeldStateLock
{
public:
    explicit HeldStateLock (PluginProcessor& processor)
    {
        holder = std::thread ([this, &processor]
        {
            const std::scoped_lock held (PluginProcessorTestAccess::stateLock (processor));
            taken.set_value();
            release.get_future().wait();
        });
        taken.get_future().wait();
    }

    ~HeldStateLock()
    {
        release.set_value();
        holder.join();
    }

private:
    std::promise<void> taken, release;
    std::thread holder;
};

/** A processor with a second (sample) track and a matrix panel, laid out at 1200 x 600. */
struct MatrixHarness
{
    MatrixHarness()
    {
        EXPECT_TRUE (processor->insertTrackAfter (0, true));
        panel = std::make_unique<ModulationMatrixPanel> (*processor, lookAndFeel);
        panel->setBounds (0, 0, 1200, 600);
    }

    ~MatrixHarness()
    {
        callouts.wrappers.clear();
        panel.reset();
        pumpMessagesFor (10);
    }

    ModulationMatrixPanel::RouteRow& row (size_t index) { return *panel->getRows().at (index); }

    std::int32_t addRoute()
    {
        panel->getAddRouteButton().onClick();
        return panel->getRows().empty() ? 0 : panel->getRows().back()->getRoute().id;
    }

    /** Puts a child with the parameters "cutoff" and "res" on the track; the authoring one is kept. */
    EditorTestChild& installChild (int track)
    {
        auto render = std::make_unique<EditorTestChild>();
        auto authoring = std::make_unique<EditorTestChild>();
        auto& kept = *authoring;
        auto& runtime = processor->getTrackRuntime (track)->engine->getHostedRuntime();
        EXPECT_TRUE (runtime.installChildPairForTesting (std::move (render), std::move (authoring), EditorTestChild::describe()).succeeded);
        return kept;
    }

    static ModulationRoute route (std::int32_t id, int source, int track, ModulationDestination destination, float amount)
    {
        ModulationRoute made;
        made.id = id;
        made.source = static_cast<std::uint8_t> (source);
        made.track = track;
        made.destination = destination;
        made.amount = amount;
        return made;
    }

    void setMacro (int index, float value) { processor->getMacroSourceParameter (index)->setValueNotifyingHost (value); }

    LookAndFeel lookAndFeel;
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    MatrixCallouts callouts;
    ScopedCalloutPresenter presenter { callouts };
    std::unique_ptr<ModulationMatrixPanel> panel;
};
} // namespace quenova::test
