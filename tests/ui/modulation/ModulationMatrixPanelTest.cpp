/*
 * These tests drive the modulation matrix panel the way a user would, through button callbacks,
 * knob values and menu choices, and check both the routes stored in the processor and what the
 * rows show. Edits made in the panel are written straight to the processor, whereas a route
 * changed on the processor itself reaches the rows at the next `refresh()`. A refresh after route
 * ids have changed rebuilds the rows, so row references have to be fetched again after one. The
 * last tests paint the panel into an image and inspect pixels, and search the destination menu by
 * text.
 */
#include "ModulationTestSupport.h"

#include "support/MenuTestSupport.h"
#include "ui/kit/UiHelpers.h"

#include <functional>
#include <limits>
#include <vector>

namespace quenova
{
namespace
{
using test::MatrixHarness;
using MatrixAccess = PluginProcessorTestAccess;
} // namespace

// Both refusals, a busy state lock and a full route list, must leave the row count as it was.
TEST (ModulationMatrixPanel, AddRouteAppendsAnUnassignedRowAndRefusalsShowNothing)
{
    MatrixHarness harness;
    EXPECT_TRUE (harness.panel->getRows().empty());

    EXPECT_EQ (harness.addRoute(), 1);
    ASSERT_EQ (harness.panel->getRows().size(), 1u);
    auto& row = harness.row (0);
    EXPECT_EQ (row.getSourceButton().getButtonText(), "MOD 1");
    EXPECT_EQ (row.getDestinationButton().getButtonText(), "NONE");
    // With no destination there is nothing to bypass, so the button is disabled and its title
    // gives the reason.
    EXPECT_FALSE (row.getBypassButton().isEnabled());
    EXPECT_EQ (row.getBypassButton().getTitle(), "No modulation destination assigned");
    EXPECT_EQ (row.getValueLabel().getText(), "");

    {
        // The lock lives only for this scope. It must be released before the loop below, or those
        // additions would be refused as well.
        const test::HeldStateLock busy (*harness.processor);
        harness.panel->getAddRouteButton().onClick();
    }
    EXPECT_EQ (harness.panel->getRows().size(), 1u) << "state lock busy";

    // Starts at 2 because one row already exists, so the list ends at exactly 128.
    for (int n = 2; n <= 128; ++n)
        harness.addRoute();

    EXPECT_EQ (harness.panel->getRows().size(), 128u);
    // Taken once the list is full: an equal revision after the next click shows that the refused
    // add wrote nothing, not merely that no row appeared.
    const auto revision = harness.processor->getModulationRouteRevision();
    harness.panel->getAddRouteButton().onClick();
    EXPECT_EQ (harness.panel->getRows().size(), 128u) << "full";
    EXPECT_EQ (harness.processor->getModulationRouteRevision(), revision);
}

TEST (ModulationMatrixPanel, RowsFillTwoColumnsAndRebuildOnlyWhenIdsChange)
{
    MatrixHarness harness;

    for (int n = 0; n < 3; ++n)
        harness.addRoute();

    const auto& viewport = harness.panel->getViewport();
    EXPECT_EQ (viewport.getBounds(), juce::Rectangle<int> (14, 36, 1172, 518));
    EXPECT_EQ (harness.panel->getAddRouteButton().getBounds(), juce::Rectangle<int> (16, 560, 128, 26));
    // Works out to 1172 - 12 = 1160. Each column is then (1160 - 14) / 2 = 573 wide and the right
    // one starts at 573 + 14 = 587.
    const auto contentWidth = 1172 - 10 - 2;
    const auto left = (contentWidth - 14) / 2;
    EXPECT_EQ (harness.row (0).getBounds(), juce::Rectangle<int> (0, 0, left, 64));
    EXPECT_EQ (harness.row (1).getBounds(), juce::Rectangle<int> (left + 14, 0, contentWidth - 14 - left, 64));
    EXPECT_EQ (harness.row (2).getBounds(), juce::Rectangle<int> (0, 64, left, 64));
    // Three routes need two lines of 64, or 128, so the content is stretched to the viewport's
    // 518.
    EXPECT_EQ (harness.panel->getRowsContent().getHeight(), 518) << "the viewport is taller than two lines";

    // An amount changed from elsewhere keeps the rows; removing the first route rebuilds them.
    auto* first = &harness.row (0);
    // A copy of the row's route, changed and sent to the processor directly so that the panel has
    // no part in the edit.
    auto changed = harness.row (1).getRoute();
    changed.amount = 0.25f;
    ASSERT_TRUE (harness.processor->updateModulationRoute (changed, nullptr));
    harness.panel->refresh();
    // Comparing addresses proves the row object survived the refresh. Equal contents would not
    // tell a kept row from a rebuilt one.
    EXPECT_EQ (&harness.row (0), first);
    EXPECT_DOUBLE_EQ (harness.row (1).getAmountKnob().getValue(), 0.25);

    ASSERT_TRUE (harness.processor->removeModulationRoute (1));
    harness.panel->refresh();
    ASSERT_EQ (harness.panel->getRows().size(), 2u);
    // Ids are not renumbered: with 1 gone, the first row shows route 2.
    EXPECT_EQ (harness.row (0).getRoute().id, 2);

    // At 20 pixels the viewport's insets leave no room, so its width has to stop at zero instead
    // of going negative. The add button does not shrink.
    harness.panel->setBounds (0, 0, 20, 600);
    EXPECT_EQ (harness.panel->getViewport().getWidth(), 0);
    EXPECT_EQ (harness.panel->getAddRouteButton().getWidth(), 128);
}

TEST (ModulationRouteRow, LaysOutItsControlsAndSwapsTheValueForLearnButtons)
{
    MatrixHarness harness;
    harness.addRoute();
    auto& row = harness.row (0);
    // Gives the row a fixed size of its own, so the numbers below do not depend on the panel's
    // column width.
    row.setBounds (0, 0, 600, 64);

    EXPECT_EQ (row.getSourceButton().getBounds(), juce::Rectangle<int> (2, 4, 96, 56));
    EXPECT_EQ (row.getAmountKnob().getBounds(), juce::Rectangle<int> (108, 4, 84, 56));
    EXPECT_EQ (row.getRemoveButton().getBounds(), juce::Rectangle<int> (568, 18, 28, 28));
    EXPECT_EQ (row.getBypassButton().getBounds(), juce::Rectangle<int> (488, 18, 72, 28));
    // 596 - 96 - 10 - 84 - 10 - 32 - 6 - 72 - 8 = 278 left: the value takes 139.
    EXPECT_EQ (row.getValueLabel().getBounds(), juce::Rectangle<int> (341, 4, 139, 56));
    // The destination gets what the value leaves, less a gap of 8: 278 - 139 - 8 = 131. It ends at
    // 202 + 131 = 333 and the value starts at 341.
    EXPECT_EQ (row.getDestinationButton().getBounds(), juce::Rectangle<int> (202, 4, 131, 56));

    // The state names its route by id. While nothing has been moved yet there is no candidate, so
    // Apply is visible but cannot be pressed.
    ModulationLearnDisplayState learning { row.getRoute().id, true, false, {} };
    harness.panel->setLearnDisplayState (learning);
    EXPECT_TRUE (row.getApplyLearnButton().isVisible());
    EXPECT_FALSE (row.getApplyLearnButton().isEnabled());
    EXPECT_FALSE (row.getValueLabel().isVisible());
    // The two learn buttons share the value's 139 pixels: less a gap of 4 that leaves 135, split
    // into 67 and 68, so Cancel still ends at 480 where the value did.
    EXPECT_EQ (row.getApplyLearnButton().getBounds(), juce::Rectangle<int> (341, 4, 67, 56));
    EXPECT_EQ (row.getCancelLearnButton().getBounds(), juce::Rectangle<int> (412, 4, 68, 56));
    EXPECT_EQ (row.getDestinationButton().getButtonText(), "MOVE A SYNTH CONTROL...");

    learning.hasCandidate = true;
    learning.candidateText = "TR 01 / SYNTH / Cutoff";
    harness.panel->setLearnDisplayState (learning);
    EXPECT_TRUE (row.getApplyLearnButton().isEnabled());
    EXPECT_EQ (row.getDestinationButton().getButtonText(), "CANDIDATE // TR 01 / SYNTH / Cutoff");

    // A default state ends the learn: the value label returns, and so does the destination's own
    // text, since no candidate was applied.
    harness.panel->setLearnDisplayState ({});
    EXPECT_FALSE (row.getApplyLearnButton().isVisible());
    EXPECT_TRUE (row.getValueLabel().isVisible());
    EXPECT_EQ (row.getDestinationButton().getButtonText(), "NONE");
}

TEST (ModulationRouteRow, SourceAndDestinationMenusWriteAndDropStaleResults)
{
    MatrixHarness harness;
    harness.addRoute();
    auto& row = harness.row (0);

    row.showSourceMenu();
    ASSERT_NE (harness.callouts.menu (0), nullptr);
    EXPECT_EQ (test::describeMenu (harness.callouts.menu (0)->getModel().items),
               "1 MOD 1 x | 2 MOD 2 | 3 MOD 3 | 4 MOD 4 | 5 MOD 5 | 6 MOD 6 | 7 MOD 7 | 8 MOD 8");
    // Source menu ids count from 1 and stored sources from 0, so choosing 3 stores 2 and the
    // button reads MOD 3.
    ASSERT_TRUE (test::MatrixCallouts::choose (*harness.callouts.menu (0), 3));
    EXPECT_EQ (harness.processor->getModulationRoutes()[0].source, 2);
    EXPECT_EQ (row.getSourceButton().getButtonText(), "MOD 3");

    row.showDestinationMenu();
    auto* menu = harness.callouts.menu (1);
    ASSERT_NE (menu, nullptr);
    const auto synth = ModulationMatrixPanel::RouteRow::firstSynthParameterMenuId;
    // Each track reserves 13 setting ids starting at 2, whether or not it lists them all. Track 01
    // leaves out 11 to 13, which are START, FADE IN and FADE OUT, and track 02 still starts at 2 +
    // 13 = 15. In this text "x" marks the current choice and "off" a disabled entry.
    EXPECT_EQ (test::describeMenu (menu->getModel().items),
               "1 NONE x | - | #TRACK 01 | 2 NOTE | 3 LENGTH | 4 VELOCITY | 5 VOL | 6 PAN | 7 LOW CUT | 8 HIGH CUT | "
               "9 TR LENGTH | 10 SPEED | 14 PROB | "
                   + std::to_string (synth) + " SYNTH PARAMETER  / UNAVAILABLE off | #TRACK 02 | 15 PITCH | 16 LENGTH | "
                   "17 VELOCITY | 18 VOL | 19 PAN | 20 LOW CUT | 21 HIGH CUT | 22 TR LENGTH | 23 SPEED | 24 START | 25 FADE IN | "
                   "26 FADE OUT | 27 PROB | " + std::to_string (synth + 1) + " SYNTH PARAMETER  / UNAVAILABLE off");
    // Item 3 is the first setting after NONE, the separator and the track heading. Its keyword has
    // the track number without the leading zero, so a search for "track 1" can match.
    EXPECT_EQ (menu->getModel().items[3].keywords, juce::StringArray { "TRACK 1" });

    // 18 - 2 = 16 = 1 x 13 + 3, which is track index 1 and the fourth destination, VOL.
    ASSERT_TRUE (test::MatrixCallouts::choose (*menu, 18));
    const auto written = harness.processor->getModulationRoutes()[0];
    EXPECT_EQ (written.targetKind, ModulationTargetKind::track);
    EXPECT_EQ (written.track, 1);
    EXPECT_EQ (written.destination, ModulationDestination::volume);
    EXPECT_EQ (row.getDestinationButton().getButtonText(), "TR 02 / VOL");
    EXPECT_TRUE (row.getBypassButton().isEnabled());

    // A menu left open while another route is added does nothing.
    row.showDestinationMenu();
    harness.processor->addUnassignedModulationRoute();
    // Choosing succeeds because the entry is there; it is the write behind it that is dropped. Had
    // NONE been applied, the target kind would now be unassigned.
    ASSERT_TRUE (test::MatrixCallouts::choose (*harness.callouts.menu (2), 1));
    EXPECT_EQ (harness.processor->getModulationRoutes()[0].targetKind, ModulationTargetKind::track);

    // So does one left open across a track insert.
    harness.panel->refresh();
    // The added route changed the ids, so the refresh rebuilt the rows and `row` must not be used
    // from here on.
    auto& sameRow = harness.row (0);
    sameRow.showSourceMenu();
    ASSERT_TRUE (harness.processor->insertTrackAfter (1, false));
    // Entry 8 would store source 7. The source staying at 2 shows that the stale choice was
    // ignored.
    ASSERT_TRUE (test::MatrixCallouts::choose (*harness.callouts.menu (3), 8));
    EXPECT_EQ (harness.processor->getModulationRoutes()[0].source, 2);

    // NONE keeps the destination index.
    harness.panel->refresh();
    harness.row (0).showDestinationMenu();
    ASSERT_TRUE (test::MatrixCallouts::choose (*harness.callouts.menu (4), 1));
    EXPECT_EQ (harness.processor->getModulationRoutes()[0].targetKind, ModulationTargetKind::unassigned);
    // Only the target kind is cleared by NONE; volume remains in the route as its destination.
    EXPECT_EQ (harness.processor->getModulationRoutes()[0].destination, ModulationDestination::volume);
}

TEST (ModulationRouteRow, TrackAndSynthIdsStayApartForManyTracks)
{
    // Track t's settings used to be t x 13 + 2 + d and synth entries 10001 + t: from track 769 on
    // a track setting read as another track's synth entry.
    const auto lastSetting = 999 * modulationDestinationCount + ModulationMatrixPanel::RouteRow::firstTrackSettingMenuId
                           + modulationDestinationCount - 1;
    // For track index 999 the last setting id is 999 x 13 + 2 + 12 = 13001, and the synth entries
    // have to start above it. Raising the number of destinations pushes this bound up by 999 or
    // more for each one added.
    EXPECT_LT (lastSetting, ModulationMatrixPanel::RouteRow::firstSynthParameterMenuId);
    EXPECT_GE (769 * modulationDestinationCount + 2 + 12, 10001) << "where the old ranges met";
}

TEST (ModulationRouteRow, BypassRemoveAndOneGesturePerAmountDrag)
{
    MatrixHarness harness;
    MatrixAccess::addRoute (*harness.processor, MatrixHarness::route (7, 0, 0, ModulationDestination::pan, 0.5f));
    harness.panel->refresh();
    auto& row = harness.row (0);
    EXPECT_EQ (row.getAmountKnob().getTextFromValue (0.5), "+50%");
    EXPECT_EQ (row.getAmountKnob().getTextFromValue (-0.25), "-25%");
    // The sign comes from the value and not from the rounded text: 0.002 rounds to 0 but keeps its
    // plus, while an exact zero has no sign.
    EXPECT_EQ (row.getAmountKnob().getTextFromValue (0.002), "+0%");
    EXPECT_EQ (row.getAmountKnob().getTextFromValue (0.0), "0%");
    ASSERT_TRUE (row.getAmountKnob().valueParser);
    // Typed text may hold a space and a percent sign; the number is divided by 100, so -40 becomes
    // -0.4.
    EXPECT_EQ (row.getAmountKnob().valueParser ("-40 %"), -0.4);

    // One gesture from drag start to drag end, whatever the number of value changes.
    row.getAmountKnob().onDragStart();
    EXPECT_EQ (MatrixAccess::gestureDepth (*harness.processor), 1);
    row.getAmountKnob().setValue (0.6, juce::sendNotificationSync);
    row.getAmountKnob().setValue (0.7, juce::sendNotificationSync);
    EXPECT_EQ (MatrixAccess::gestureDepth (*harness.processor), 1);
    // The route follows every step of the drag. The gesture only groups the steps and does not
    // hold back the writes until release.
    EXPECT_FLOAT_EQ (harness.processor->getModulationRoutes()[0].amount, 0.7f);

    // A knob under the hand is left alone when the route changes elsewhere.
    auto elsewhere = harness.processor->getModulationRoutes()[0];
    elsewhere.amount = -0.9f;
    {
        // With the lock held the knob moves to 0.8 while the stored amount stays at 0.7. Knob and
        // route now differ, which the following checks rely on. The scope ends before the update
        // below, which needs the lock to be free.
        const test::HeldStateLock busy (*harness.processor);
        row.getAmountKnob().setValue (0.8, juce::sendNotificationSync);   // refused
    }
    ASSERT_TRUE (harness.processor->updateModulationRoute (elsewhere, nullptr));
    harness.panel->refresh();
    EXPECT_DOUBLE_EQ (row.getAmountKnob().getValue(), 0.8) << "did not jump under the pointer";
    row.getAmountKnob().onDragEnd();
    // Checked before the refresh, so it is the drag's end that closes the gesture.
    EXPECT_EQ (MatrixAccess::gestureDepth (*harness.processor), 0);
    harness.panel->refresh();
    // Compared with a tolerance because the amount is stored as a float and -0.9f is not exactly
    // -0.9 as a double.
    EXPECT_NEAR (row.getAmountKnob().getValue(), -0.9, 1e-6) << "released: the stored amount";

    row.getBypassButton().onClick();
    EXPECT_TRUE (harness.processor->getModulationRoutes()[0].bypassed);
    EXPECT_TRUE (row.getBypassButton().getToggleState());
    EXPECT_EQ (row.getBypassButton().getTitle(), "Bypassed modulation route");
    // JUCE keeps a component's alpha in eight bits, so 0.52 reads back only approximately. The
    // bypass button itself is not dimmed along with the source button.
    EXPECT_NEAR (row.getSourceButton().getAlpha(), 0.52f, 0.01f);
    EXPECT_FLOAT_EQ (row.getBypassButton().getAlpha(), 1.0f);

    // Rows deleted during a drag close its gesture.
    row.getAmountKnob().onDragStart();
    harness.processor->removeModulationRoute (7);
    // Removing the route on the processor does not touch the row, so its gesture is still open. It
    // is the refresh, by deleting the row, that closes it; otherwise the processor would be left
    // inside a gesture that nothing could end.
    EXPECT_EQ (MatrixAccess::gestureDepth (*harness.processor), 1);
    harness.panel->refresh();
    EXPECT_TRUE (harness.panel->getRows().empty());
    EXPECT_EQ (MatrixAccess::gestureDepth (*harness.processor), 0);
}

TEST (ModulationRouteRow, RemoveCancelsALearnFirstAndAnUnassignedRouteLeavesNoUndoStep)
{
    MatrixHarness harness;
    const auto id = harness.addRoute();
    std::vector<std::int32_t> cancelled;
    harness.panel->onParameterLearnCancel = [&] (std::int32_t routeId) { cancelled.push_back (routeId); };
    // Puts the row into learn mode; without this the remove button would have no learn to cancel.
    harness.panel->setLearnDisplayState ({ id, true, false, {} });

    harness.processor->markHostStateChanged();
    harness.row (0).getRemoveButton().onClick();
    // Comparing the whole list also checks that the callback ran exactly once, and for this route.
    EXPECT_EQ (cancelled, std::vector<std::int32_t> { id });
    EXPECT_TRUE (harness.processor->getModulationRoutes().empty());
    EXPECT_EQ (MatrixAccess::gestureDepth (*harness.processor), 0);
    harness.panel->refresh();
    EXPECT_TRUE (harness.panel->getRows().empty());
}

// Table of single routes, each giving the text a row must show. The label pairs the stored base
// with the value after modulation, both formatted by the destination's own rule.
TEST (ModulationRouteRow, LiveValuesFollowEachDestinationsRule)
{
    const auto nothing = [] (PluginProcessor&) {};
    const struct
    {
        const char* why;
        int track;
        // The same destination can read differently by track: LENGTH shows whole percents on track
        // 0 and four decimals on track 1, and the note destination is a note name on one and
        // semitones on the other.
        ModulationDestination destination;
        // Probability moves by a share of the room left in its direction: 40% at 0.5 goes half of
        // the remaining 60, to 70%. Note does likewise: from C4, note 60, half of the 67 steps up
        // to 127 is 33.5, rounded to 34, which gives A#6. Volume adds decibels instead, 24 for a
        // full amount.
        float amount;
        // The macro scales the amount, so at 0 even a full amount leaves the base unchanged.
        float macro;
        // Runs before the route is added, to change the track's base value or switch it to a
        // synced length or start, which is then shown as a note length.
        std::function<void (PluginProcessor&)> setUp;
        // A low cut that is OFF counts as 20 Hz when modulated, and the way up to 20000 is
        // measured in octaves: half of it is the square root of 20 x 20000, about 632. With an
        // amount of 0 it stays OFF and does not turn into 20.
        const char* expected;
    } rows[] = {
        { "volume m = 1", 0, ModulationDestination::volume, 1.0f, 1.0f, nothing, "BASE 0.0 dB  >  +24.0 dB" },
        { "probability down", 0, ModulationDestination::probability, -1.0f, 1.0f, nothing, "BASE 100%  >  0%" },
        { "probability half", 0, ModulationDestination::probability, 0.5f, 1.0f,
          [] (PluginProcessor& p) { p.setTrackProbability (0, 40); }, "BASE 40%  >  70%" },
        { "note", 0, ModulationDestination::note, 0.5f, 1.0f, nothing, "BASE C4  >  A#6" },
        { "pitch", 1, ModulationDestination::note, 0.25f, 1.0f, nothing, "BASE 0 ST  >  17 ST" },
        { "low cut still", 0, ModulationDestination::lowCut, 0.0f, 1.0f, nothing, "BASE OFF  >  OFF" },
        { "low cut full in octaves", 0, ModulationDestination::lowCut, 1.0f, 1.0f, nothing, "BASE OFF  >  20000" },
        { "low cut half in octaves", 0, ModulationDestination::lowCut, 0.5f, 1.0f, nothing, "BASE OFF  >  632" },
        { "pan", 0, ModulationDestination::pan, -0.25f, 1.0f, nothing, "BASE CENTER  >  L 25" },
        { "speed", 0, ModulationDestination::speed, 0.5f, 1.0f, nothing, "BASE 1/16  >  1/32" },
        { "fade in", 1, ModulationDestination::fadeIn, 0.25f, 1.0f, nothing, "BASE 0.0%  >  25.0%" },
        { "start", 1, ModulationDestination::start, 0.25f, 1.0f, nothing, "BASE 0.0000%  >  25.0000%" },
        { "start sync", 1, ModulationDestination::start, 1.0f, 1.0f,
          [] (PluginProcessor& p) { p.setTrackStartSync (1, 20); }, "BASE 2/1T  >  4/1" },
        { "sample length free", 1, ModulationDestination::length, -0.5f, 1.0f, nothing, "BASE 100.0000%  >  50.0000%" },
        { "instrument length", 0, ModulationDestination::length, -0.5f, 1.0f, nothing, "BASE 100%  >  50%" },
        { "instrument length sync", 0, ModulationDestination::length, 0.0f, 1.0f,
          [] (PluginProcessor& p) { p.setTrackLengthSync (0, 12); }, "BASE 1/16  >  1/16" },
        { "macro at 0", 0, ModulationDestination::velocity, 1.0f, 0.0f, nothing, "BASE 100  >  100" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // A fresh harness for each case, so tracks changed by one `setUp` cannot alter the base of
        // the next.
        MatrixHarness harness;
        row.setUp (*harness.processor);
        harness.setMacro (0, row.macro);
        MatrixAccess::addRoute (*harness.processor, MatrixHarness::route (1, 0, row.track, row.destination, row.amount));
        harness.panel->refresh();
        EXPECT_EQ (harness.row (0).getValueLabel().getText(), row.expected);
    }
}

// A row's live value belongs to its destination, not to its own route: rows that share a
// destination show the same sum.
TEST (ModulationRouteRow, TwoRoutesShowTheirCombinedLiveValueAndBypassedOnesAddNothing)
{
    MatrixHarness harness;
    // Routes 1 and 2 read sources 0 and 1, so both macros have to be up for both to count.
    harness.setMacro (0, 1.0f);
    harness.setMacro (1, 1.0f);
    MatrixAccess::addRoute (*harness.processor, MatrixHarness::route (1, 0, 0, ModulationDestination::volume, 0.5f));
    auto second = MatrixHarness::route (2, 1, 0, ModulationDestination::volume, 0.5f);
    MatrixAccess::addRoute (*harness.processor, second);
    harness.panel->refresh();
    // Each route adds 0.5 x 24 = 12 dB, together 24.
    EXPECT_EQ (harness.row (0).getValueLabel().getText(), "BASE 0.0 dB  >  +24.0 dB");
    EXPECT_EQ (harness.row (1).getValueLabel().getText(), "BASE 0.0 dB  >  +24.0 dB");

    second.bypassed = true;
    ASSERT_TRUE (harness.processor->updateModulationRoute (second, nullptr));
    harness.panel->refresh();
    // The bypassed row still shows +12 dB, which is the other route's share; only its own is left
    // out.
    EXPECT_EQ (harness.row (1).getValueLabel().getText(), "BASE 0.0 dB  >  +12.0 dB");
    EXPECT_NEAR (harness.row (1).getValueLabel().getAlpha(), 0.52f, 0.01f);

    // A track that is gone reads UNAVAILABLE.
    MatrixAccess::removeTrack (*harness.processor, 1);
    // This route points at track index 1, which has just been removed, so there is no base value
    // to read.
    MatrixAccess::addRoute (*harness.processor, MatrixHarness::route (3, 2, 1, ModulationDestination::pan, 0.5f));
    harness.panel->refresh();
    EXPECT_EQ (harness.row (2).getValueLabel().getText(), "UNAVAILABLE");
}

TEST (ModulationRouteRow, HostedRoutesShowPercentagesAndUnavailableWhenTheirParameterIsGone)
{
    MatrixHarness harness;
    harness.installChild (0);
    const auto catalogue = harness.processor->getHostedModulationCatalog (0);
    ASSERT_TRUE (catalogue.description.has_value());
    ASSERT_GE (catalogue.parameters.size(), 2u);

    // The note destination only fills the argument. Once the kind is hosted, the target is found
    // through `hostedTarget`.
    auto hosted = MatrixHarness::route (1, 0, 0, ModulationDestination::note, 0.5f);
    hosted.targetKind = ModulationTargetKind::hosted;
    hosted.hostedTarget = makeHostedParameterModulationTarget (*catalogue.description, catalogue.parameters[0]);
    MatrixAccess::addRoute (*harness.processor, hosted);
    harness.setMacro (0, 1.0f);
    harness.panel->refresh();
    auto& row = harness.row (0);
    EXPECT_EQ (row.getDestinationButton().getButtonText(), "TR 01 / SYNTH / Cutoff");
    // Hosted parameters also move by a share of the room left: 50 + 0.5 x 50 = 75.
    EXPECT_EQ (row.getValueLabel().getText(), "BASE 50.0%  >  75.0%");
    EXPECT_EQ (row.getValueLabel().getTooltip(), "Hosted synth parameter Base and current effective modulation value");

    // Another instrument on the track: the parameter is no longer there.
    auto other = test::EditorTestChild::describe();
    // The new child has the same class and parameters as before, so the changed id in its
    // description is the only thing that can make the stored target fail to match.
    other.uniqueId = 78;
    auto& runtime = harness.processor->getTrackRuntime (0)->engine->getHostedRuntime();
    ASSERT_TRUE (runtime.installChildPairForTesting (std::make_unique<test::EditorTestChild>(), std::make_unique<test::EditorTestChild>(), other)
                     .succeeded);
    harness.panel->refresh();
    // `row` is still valid here: the route ids did not change, so the refresh updated the row in
    // place.
    EXPECT_EQ (row.getValueLabel().getText(), "UNAVAILABLE");
    // The parameter's name comes from the stored target and can be shown even though the parameter
    // cannot be found.
    EXPECT_EQ (row.getDestinationButton().getButtonText(), "TR 01 / SYNTH / Cutoff / UNAVAILABLE");
}
} // namespace quenova

namespace quenova
{
namespace
{
/** Counts the pixels of the panel's own paint (not its rows) that are light, as its texts are. */
int matrixPaintLightPixels (const juce::Image& image, juce::Rectangle<int> area)
{
    // The divider's grey 0xff242424 has a brightness of 36 / 255, about 0.14, so it stays below
    // the 0.4 limit and is not counted as text. The area's right and bottom edges are excluded.
    auto count = 0;

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt (x, y).getBrightness() > 0.4f)
                ++count;

    return count;
}

/** The column of the divider between the two table columns: the one dark grey pixel of row y. */
int matrixDividerColumn (const juce::Image& image, int y)
{
    // Skips 20 columns at each side so that the frame's lines, which have the same grey, are not
    // taken for the divider. Row y must also keep clear of the frame's horizontal lines.
    for (int x = 20; x < image.getWidth() - 20; ++x)
        if (image.getPixelAt (x, y).getARGB() == 0xff242424)
            return x;
    return -1;
}

/** The rows of the image that pass `test`, top to bottom. */
std::vector<int> matrixRowsWhere (const juce::Image& image, std::function<bool (int y)> test)
{
    // Filled in rising order, so `front()` and `back()` are the first and last matching rows. It
    // is empty when nothing matches, and must not be asked for either then.
    std::vector<int> found;
    for (int y = 0; y < image.getHeight(); ++y)
        if (test (y))
            found.push_back (y);
    return found;
}

juce::Image matrixPaintOwnLayer (ModulationMatrixPanel& panel)
{
    // At least one pixel each way, because an image cannot have a zero size and the panel is also
    // painted at 0 x 0. It starts cleared, so every light pixel comes from the paint call.
    juce::Image image (juce::Image::ARGB, std::max (panel.getWidth(), 1), std::max (panel.getHeight(), 1), true);
    juce::Graphics g (image);
    // Calls `paint` alone, which leaves out child components: rows and buttons cannot add light
    // pixels to the counts.
    panel.paint (g);
    return image;
}
} // namespace

TEST (ModulationMatrixPanel, PaintsTitlesAndTheEmptyTextOnlyWithoutRoutesAtAnySize)
{
    MatrixHarness harness;
    const juce::Rectangle<int> titles (20, 10, 1160, 24), middle (20, 60, 1160, 480);   // inside the frame

    auto empty = matrixPaintOwnLayer (*harness.panel);
    EXPECT_GT (matrixPaintLightPixels (empty, titles), 0) << "SOURCE, AMOUNT, DESTINATION and VALUE";
    EXPECT_GT (matrixPaintLightPixels (empty, middle), 0) << "NO ROUTES  //  ADD A ROUTE TO START MODULATING";

    harness.addRoute();
    auto withRoute = matrixPaintOwnLayer (*harness.panel);
    EXPECT_GT (matrixPaintLightPixels (withRoute, titles), 0);
    EXPECT_EQ (matrixPaintLightPixels (withRoute, middle), 0) << "the rows paint themselves; no empty text";

    // Sizes that are empty, smaller than the insets, or extreme in one direction. The button check
    // below counts only where both sides are at least 40, here 60 x 40.
    for (const auto size : { juce::Point<int> (0, 0), juce::Point<int> (12, 8), juce::Point<int> (60, 40), juce::Point<int> (3000, 30) })
    {
        SCOPED_TRACE (size.toString());
        harness.panel->setSize (size.x, size.y);
        EXPECT_GE (harness.panel->getViewport().getWidth(), 0);
        EXPECT_GE (harness.panel->getViewport().getHeight(), 0);
        EXPECT_TRUE (harness.panel->getLocalBounds().contains (harness.panel->getAddRouteButton().getBounds().getCentre())
                     || size.x < 40 || size.y < 40);
        // The image is not looked at; the point is that painting gets through at this size.
        matrixPaintOwnLayer (*harness.panel);
    }
}

TEST (ModulationMatrixPanel, TheColumnDividerLeavesTheEmptyTextClear)
{
    MatrixHarness harness;
    // Inside the inner frame, whose top and bottom lines share the divider's colour.
    const auto dividerRows = [] (const juce::Image& image, int x)
    {
        // Leaves out 8 rows at the top and bottom, where the frame's lines would pass for pieces
        // of the divider.
        return matrixRowsWhere (image, [&] (int y)
        {
            return y > 8 && y < image.getHeight() - 8 && image.getPixelAt (x, y).getARGB() == 0xff242424;
        });
    };

    const auto empty = matrixPaintOwnLayer (*harness.panel);
    // Row 45 lies below the titles and above the empty text, where the divider is not interrupted.
    // A result of -1 stops the test at the next check.
    const auto x = matrixDividerColumn (empty, 45);
    ASSERT_GT (x, 0);
    const auto textRows = matrixRowsWhere (empty, [&] (int y)
    {
        // Looks at a strip 80 wide and 1 high, centred on the divider, because only text close to
        // it matters.
        return y > 40 && y < empty.getHeight() - 10 && matrixPaintLightPixels (empty, { x - 40, y, 80, 1 }) > 0;
    });
    ASSERT_FALSE (textRows.empty()) << "the empty text crosses the divider's column";

    const auto divider = dividerRows (empty, x);
    // The gap reaches two rows beyond the text on both sides: for text in rows 290 to 300, the
    // divider may be in row 287 or above and again from 303 on.
    for (const auto y : divider)
        EXPECT_TRUE (y < textRows.front() - 2 || y > textRows.back() + 2) << "divider at row " << y;
    EXPECT_GT (divider.back(), textRows.back()) << "the divider goes on below the text";

    harness.addRoute();
    const auto withRoute = matrixPaintOwnLayer (*harness.panel);
    const auto full = dividerRows (withRoute, x);
    ASSERT_FALSE (full.empty());
    // Last minus first plus one equals the count only if no row is missing in between.
    EXPECT_EQ (full.back() - full.front() + 1, static_cast<int> (full.size())) << "unbroken once there are rows";
}
} // namespace quenova

namespace quenova
{
namespace
{
/** The ids a destination menu lists while its search field holds `text`. */
std::vector<int> destinationSearchIds (MenuPanel& menu, const juce::String& text)
{
    menu.getSearchField().setText (text, true);
    // Search mode does not follow the text at once, so messages are pumped until it does. Blank
    // text has to end the search, hence the trim.
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return menu.isSearching() == text.trim().isNotEmpty(); }));
    // On a second search the menu is already searching and the wait above is met before the new
    // text has been handled. This extra time lets the list catch up.
    test::pumpMessagesFor (10);
    std::vector<int> ids;

    for (int row = 0; row < menu.getNumRows(); ++row)
        if (const auto* item = menu.getItemForRow (row))
            ids.push_back (item->id);

    return ids;
}
} // namespace

TEST (ModulationRouteRow, DestinationSearchFindsTracksByNumberAndSettingsByName)
{
    MatrixHarness harness;
    harness.addRoute();
    harness.row (0).showDestinationMenu();
    auto* menu = harness.callouts.menu (0);
    ASSERT_NE (menu, nullptr);
    EXPECT_EQ (menu->getModel().searchPlaceholder, "FIND TRACK OR DESTINATION");

    // PAN is 6 on the first track and 6 + 13 = 19 on the second. The exact list also shows that no
    // other entry matches.
    EXPECT_EQ (destinationSearchIds (*menu, "pan"), (std::vector<int> { 6, 19 }));
    const auto secondTrack = destinationSearchIds (*menu, "track 2");
    EXPECT_FALSE (secondTrack.empty());
    // 15 is the second track's first setting id, so a lower one would be a setting of track 1 or
    // NONE.
    EXPECT_TRUE (std::all_of (secondTrack.begin(), secondTrack.end(), [] (int id) { return id >= 15; }))
        << ::testing::PrintToString (secondTrack);

    // A found row writes like a listed one.
    ASSERT_FALSE (destinationSearchIds (*menu, "high cut").empty());
    // Chosen while the search is still active: 21 = 15 + 6, the second track's seventh
    // destination, HIGH CUT. Filtering the list does not change the ids.
    ASSERT_TRUE (test::MatrixCallouts::choose (*menu, 21));
    EXPECT_EQ (harness.processor->getModulationRoutes()[0].track, 1);
    EXPECT_EQ (harness.processor->getModulationRoutes()[0].destination, ModulationDestination::highCut);
}
} // namespace quenova
