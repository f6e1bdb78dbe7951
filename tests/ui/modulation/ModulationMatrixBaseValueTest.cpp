#include "ModulationTestSupport.h"
#include "ui/kit/UiHelpers.h"

namespace quenova
{
TEST (ModulationMatrixBaseValue, AHostedBaseValueThatChangesWithoutTheCatalogueShowsOnTheNextRefresh)
{
    test::MatrixHarness harness;
    auto& child = harness.installChild (0);
    const auto catalogue = harness.processor->getHostedModulationCatalog (0);
    ASSERT_TRUE (catalogue.description.has_value());
    ASSERT_FALSE (catalogue.parameters.empty());

    auto hosted = test::MatrixHarness::route (1, 0, 0, ModulationDestination::note, 0.5f);
    hosted.targetKind = ModulationTargetKind::hosted;
    hosted.hostedTarget = makeHostedParameterModulationTarget (*catalogue.description, catalogue.parameters[0]);
    PluginProcessorTestAccess::addRoute (*harness.processor, hosted);
    harness.setMacro (0, 1.0f);
    harness.panel->refresh();
    EXPECT_EQ (harness.row (0).getValueLabel().getText(), "BASE 50.0%  >  75.0%");

    // The instrument's own value moves (its editor, a preset): neither the track's load
    // generation nor the parameter list's revision does.
    const auto stamp = harness.processor->getHostedModulationCatalogStamp (0);
    child.getParameters()[0]->setValue (0.2f);
    ASSERT_EQ (harness.processor->getHostedModulationCatalogStamp (0), stamp);

    harness.panel->refresh();
    EXPECT_EQ (harness.row (0).getValueLabel().getText(), "BASE 20.0%  >  60.0%");

    // And a new child with the same parameter IDs is read afresh.
    auto& next = harness.installChild (0);
    next.getParameters()[0]->setValue (0.9f);
    harness.panel->refresh();
    EXPECT_EQ (harness.row (0).getValueLabel().getText(), "BASE 90.0%  >  95.0%");
}
} // namespace quenova
