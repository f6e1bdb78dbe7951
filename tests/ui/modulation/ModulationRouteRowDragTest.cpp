#include "ModulationTestSupport.h"

#include "support/DesktopMouse.h"

#include <memory>

namespace quenova
{
namespace
{
using DragAccess = PluginProcessorTestAccess;

/** Two assigned routes in a matrix panel inside a desktop window, with real mouse events. */
struct RouteDragRig
{
    RouteDragRig()
    {
        DragAccess::addRoute (*harness.processor, test::MatrixHarness::route (7, 0, 0, ModulationDestination::pan, 0.5f));
        DragAccess::addRoute (*harness.processor, test::MatrixHarness::route (8, 1, 0, ModulationDestination::volume, 0.25f));
        harness.panel->refresh();
        window.addAndMakeVisible (*harness.panel);
        mouse = std::make_unique<test::DesktopMouse> (window, juce::Rectangle<int> (100, 100, 1200, 600));
    }

    ~RouteDragRig()
    {
        mouse.reset();
        window.removeAllChildren();
    }

    float storedAmount (std::int32_t id) const
    {
        for (const auto& route : harness.processor->getModulationRoutes())
            if (route.id == id)
                return route.amount;

        return -2.0f;
    }

    /** Presses the AMOUNT knob of the first row and drags it up by real mouse events. */
    juce::Point<float> pressAndDragFirstAmount()
    {
        const auto at = mouse->centreOf (harness.row (0).getAmountKnob());
        mouse->pointAt (at.toInt());
        mouse->send (at, juce::ModifierKeys::leftButtonModifier);
        mouse->send (at.translated (0.0f, -30.0f), juce::ModifierKeys::leftButtonModifier);
        return at.translated (0.0f, -30.0f);
    }

    test::MatrixHarness harness;
    juce::Component window;
    std::unique_ptr<test::DesktopMouse> mouse;
};
} // namespace

TEST (ModulationRouteRowDrag, AHeldAmountKnobSurvivesItsRowBeingRebuiltHiddenOrDeleted)
{
    enum class Event { rowsRebuilt, panelHidden, panelDeleted, refreshAtReleaseFindsNewIds };
    const struct
    {
        const char* why;
        Event event;
    } cases[] = {
        { "another route removed, the rows rebuilt", Event::rowsRebuilt },
        { "the panel hidden", Event::panelHidden },
        { "the panel deleted", Event::panelDeleted },
        { "the drag end's refresh finds changed route ids", Event::refreshAtReleaseFindsNewIds },
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.why);
        RouteDragRig rig;
        auto& processor = *rig.harness.processor;

        // An outer gesture of the test's own: a drag that closes its gesture twice closes it too.
        processor.beginHostStateChangeGesture();
        const auto releaseAt = rig.pressAndDragFirstAmount();
        EXPECT_EQ (DragAccess::gestureDepth (processor), 2);
        const auto dragged = rig.storedAmount (7);
        EXPECT_GT (dragged, 0.5f) << "the drag wrote its amount";

        switch (row.event)
        {
            case Event::rowsRebuilt:
                processor.removeModulationRoute (8);
                rig.harness.panel->refresh();
                break;
            case Event::panelHidden:
                rig.harness.panel->setVisible (false);
                break;
            case Event::panelDeleted:
                rig.harness.panel.reset();
                break;
            case Event::refreshAtReleaseFindsNewIds:
                processor.removeModulationRoute (8);   // as another pointer's X does: no refresh
                break;
        }

        rig.mouse->send (releaseAt, 0);
        test::pumpMessagesFor (30);

        EXPECT_EQ (DragAccess::gestureDepth (processor), 1) << "the drag's gesture closed exactly once";
        processor.endHostStateChangeGesture (false);
        EXPECT_EQ (DragAccess::gestureDepth (processor), 0);
        EXPECT_FLOAT_EQ (rig.storedAmount (7), dragged) << "the written amount is kept";

        if (rig.harness.panel != nullptr && row.event != Event::panelHidden)
        {
            // The refresh the drag end posted, or the one that deleted the row, shows one route.
            ASSERT_EQ (rig.harness.panel->getRows().size(), 1u);
            EXPECT_NEAR (rig.harness.row (0).getAmountKnob().getValue(), dragged, 1e-6);
        }
    }
}
} // namespace quenova
