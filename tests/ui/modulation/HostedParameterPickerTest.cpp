/*
 * Drives the parameter picker in two ways: built on its own, to check layout, filtering and keys,
 * and opened from a matrix row's menu, to check what a choice does to the route. Filtering keeps a
 * list of indices into the parameters, and rows in the list count positions in that filtered list.
 * A choice or a learn request takes effect only while the routes and the instrument's catalogue
 * are still those the picker was opened with, which the last two tests check by changing one of
 * them in between.
 */
#include "ModulationTestSupport.h"

#include "ui/kit/UiHelpers.h"

namespace quenova
{
namespace
{
using test::MatrixHarness;

// The last entry has an identifier but no name, so it can be found and chosen only by its id and
// is listed with an empty text.
std::vector<HostedModulationParameterInfo> pickerParameters()
{
    return { { "osc.level", "Level", 0.5f }, { "flt.cut", "Cutoff", 0.2f }, { "res", "Resonance", 0.1f }, { "mystery", "", 0.0f } };
}

/** Types into the search field; the field reports the change later, so the filter runs now. */
void pickerSearch (HostedParameterPicker& picker, const juce::String& text)
{
    picker.getSearchField().setText (text, false);
    picker.rebuildFilter();
}

juce::KeyPress pickerKey (int code, juce::ModifierKeys modifiers = {})
{
    return juce::KeyPress (code, modifiers, 0);
}

/** Opens the picker of row 0 for track 0 through the destination menu's synth entry. */
HostedParameterPicker* openPickerFromMenu (MatrixHarness& harness)
{
    harness.row (0).showDestinationMenu();
    // The newest call-out is the menu that has just opened. Choosing its entry opens another, so
    // the last index is worked out again below for the picker.
    auto* menu = harness.callouts.menu (harness.callouts.wrappers.size() - 1);

    if (menu == nullptr || ! test::MatrixCallouts::choose (*menu, ModulationMatrixPanel::RouteRow::firstSynthParameterMenuId))
        return nullptr;

    return harness.callouts.picker (harness.callouts.wrappers.size() - 1);
}
} // namespace

TEST (HostedParameterPicker, FiltersByNameOrIdAndMovesTheSelectionWithKeys)
{
    LookAndFeel lookAndFeel;
    std::vector<juce::String> chosen;
    // Tracks count from zero here and from one in the title. The empty identifier means there is
    // nothing to preselect, which leaves row 0 selected.
    HostedParameterPicker picker (lookAndFeel, 0, pickerParameters(), {},
                                  [&] (const HostedModulationParameterInfo& info) { chosen.push_back (info.parameterId); }, nullptr);
    EXPECT_EQ (picker.getTitleText(), "TRACK 01  /  SYNTH PARAMETER");
    EXPECT_EQ (picker.getNumRows(), 4);
    EXPECT_EQ (picker.getList().getSelectedRow(), 0);
    EXPECT_EQ (picker.getLearnButton().getBounds(), juce::Rectangle<int> (12, 28, 446, 36));
    EXPECT_EQ (picker.getSearchField().getBounds(), juce::Rectangle<int> (12, 72, 446, 30));
    EXPECT_EQ (picker.getList().getBounds(), juce::Rectangle<int> (12, 110, 446, 266));

    // The search text is trimmed and case is ignored. The result holds the parameter's index, 1,
    // although the match is the first row listed.
    pickerSearch (picker, "  cut ");
    EXPECT_EQ (picker.getFilteredRows(), (std::vector<size_t> { 1 })) << "Cutoff by name, flt.cut by id";
    pickerSearch (picker, "LEV");
    EXPECT_EQ (picker.getFilteredRows(), (std::vector<size_t> { 0 }));

    // Clearing the search lists all four rows and puts the selection back on row 0, so two presses
    // of the down key reach row 2.
    pickerSearch (picker, "");
    EXPECT_TRUE (picker.keyPressed (pickerKey (juce::KeyPress::downKey), &picker.getSearchField()));
    EXPECT_TRUE (picker.keyPressed (pickerKey (juce::KeyPress::downKey), &picker.getSearchField()));
    EXPECT_EQ (picker.getList().getSelectedRow(), 2);
    picker.keyPressed (pickerKey (juce::KeyPress::downKey), &picker.getSearchField());
    picker.keyPressed (pickerKey (juce::KeyPress::downKey), &picker.getSearchField());
    EXPECT_EQ (picker.getList().getSelectedRow(), 3) << "stays on the last row";
    picker.keyPressed (pickerKey (juce::KeyPress::upKey), &picker.getSearchField());
    EXPECT_EQ (picker.getList().getSelectedRow(), 2);
    picker.getList().selectRow (1);
    picker.keyPressed (pickerKey (juce::KeyPress::upKey), &picker.getSearchField());
    EXPECT_EQ (picker.getList().getSelectedRow(), 0) << "up from row 1 gives row 0";
    // With a modifier the key is not consumed and stays available to others.
    EXPECT_FALSE (picker.keyPressed (pickerKey (juce::KeyPress::downKey, juce::ModifierKeys::shiftModifier), &picker.getSearchField()));
    EXPECT_TRUE (picker.keyPressed (pickerKey (juce::KeyPress::escapeKey), &picker.getSearchField())) << "consumed without a call-out";

    pickerSearch (picker, "nothing matches");
    EXPECT_EQ (picker.getNumRows(), 0);
    // With no rows listed, neither return nor an arrow key may choose or select anything, so the
    // selection stays at -1.
    picker.getSearchField().onReturnKey();
    picker.keyPressed (pickerKey (juce::KeyPress::downKey), &picker.getSearchField());
    EXPECT_EQ (picker.getList().getSelectedRow(), -1);
    EXPECT_TRUE (chosen.empty());

    pickerSearch (picker, "");
    // The choice is reported by identifier, which works even for the parameter that has no name.
    picker.returnKeyPressed (3);
    EXPECT_EQ (chosen, std::vector<juce::String> { "mystery" });
    EXPECT_EQ (picker.getNameForRow (3), "");
}

TEST (HostedParameterPicker, PreselectsTheRoutesParameterAfterEachFilter)
{
    LookAndFeel lookAndFeel;
    HostedParameterPicker picker (lookAndFeel, 2, pickerParameters(), "res", nullptr, nullptr);
    EXPECT_EQ (picker.getList().getSelectedRow(), 2);
    // "e" matches Level, Resonance and the identifier mystery, but not Cutoff. The parameter with
    // index 2 is therefore listed as row 1, and the selection must follow the parameter and not
    // the old row number.
    pickerSearch (picker, "e");
    EXPECT_EQ (picker.getList().getSelectedRow(), 1) << "Resonance is the second row listed";
    // The preselected parameter is filtered out here, so the selection falls back to the first
    // row.
    pickerSearch (picker, "cut");
    EXPECT_EQ (picker.getList().getSelectedRow(), 0);
}

TEST (HostedParameterPicker, AChoiceWritesAHostedRouteAndLearnControlAsksForALearn)
{
    MatrixHarness harness;
    harness.installChild (0);
    harness.addRoute();
    std::vector<std::pair<std::int32_t, int>> learnRequests;
    harness.panel->onParameterLearnRequested = [&] (std::int32_t id, int track) { learnRequests.emplace_back (id, track); };

    auto* picker = openPickerFromMenu (harness);
    ASSERT_NE (picker, nullptr);
    ASSERT_EQ (picker->getNumRows(), 2) << "cutoff and res; the parameter without an id is not routable";
    picker->acceptRow (1);
    // A copy taken after the choice; its id is compared with the learn request further down.
    const auto route = harness.processor->getModulationRoutes()[0];
    EXPECT_EQ (route.targetKind, ModulationTargetKind::hosted);
    EXPECT_EQ (route.track, 0);
    EXPECT_EQ (route.hostedTarget.parameterStableId, "res");
    EXPECT_EQ (harness.row (0).getDestinationButton().getButtonText(), "TR 01 / SYNTH / Resonance");

    // Opened again, the route's parameter is preselected; LEARN CONTROL asks the editor.
    picker = openPickerFromMenu (harness);
    ASSERT_NE (picker, nullptr);
    EXPECT_EQ (picker->getList().getSelectedRow(), 1);
    picker->getLearnButton().onClick();
    EXPECT_EQ (learnRequests, (std::vector<std::pair<std::int32_t, int>> { { route.id, 0 } }));

    // Stale: a picker whose route list changed meanwhile writes nothing.
    picker = openPickerFromMenu (harness);
    ASSERT_NE (picker, nullptr);
    // Adding a route changes the list behind the open picker. Both the choice and the learn
    // request must then be dropped, so the target stays "res" and the one earlier request stays
    // the only one.
    harness.processor->addUnassignedModulationRoute();
    picker->acceptRow (0);
    picker->getLearnButton().onClick();
    EXPECT_EQ (harness.processor->getModulationRoutes()[0].hostedTarget.parameterStableId, "res");
    EXPECT_EQ (learnRequests.size(), 1u);
}

TEST (HostedParameterPicker, AResultAfterTheInstrumentsCatalogueChangedIsDropped)
{
    MatrixHarness harness;
    harness.installChild (0);
    harness.addRoute();
    auto learnRequests = 0;
    harness.panel->onParameterLearnRequested = [&] (std::int32_t, int) { ++learnRequests; };

    auto* picker = openPickerFromMenu (harness);
    ASSERT_NE (picker, nullptr);
    const auto catalogueBefore = harness.processor->getHostedModulationCatalog (0);
    harness.installChild (0);   // the same instrument again: a new catalogue, the same route revision
    const auto catalogueAfter = harness.processor->getHostedModulationCatalog (0);
    // Makes sure that the reload really changed the catalogue's identity. If neither number moved,
    // the checks below would not be testing a stale picker.
    ASSERT_TRUE (catalogueAfter.childLoadGeneration != catalogueBefore.childLoadGeneration
                 || catalogueAfter.parameterCatalogRevision != catalogueBefore.parameterCatalogRevision);

    picker->acceptRow (1);
    picker->getLearnButton().onClick();
    // The route must still be unassigned, as it was when the picker opened, since the row accepted
    // belongs to the old catalogue.
    EXPECT_EQ (harness.processor->getModulationRoutes()[0].targetKind, ModulationTargetKind::unassigned);
    EXPECT_EQ (learnRequests, 0);
}
} // namespace quenova
