/*
 * Covers modulation routes from the free functions that judge, compare and apply them up to the
 * processor that stores, updates, saves and restores them. Most processor tests start from the
 * same two routes on an instrument and a sample track, make an update, and then compare the route
 * list, its revision and the routing table. The list keeps every route, while the table holds the
 * enabled track routes alone, so the two counts differ on purpose. Observation helpers tell
 * whether an edit was recorded as a change or left no trace.
 */
#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"
#include "processor/ProcessorEditObservation.h"
#include "support/MessagePump.h"
#include "support/ParameterDcInstrument.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace quenova
{
namespace
{
using Access = PluginProcessorTestAccess;
using test::hostedTarget;
using test::leavesNoTrace;
using test::marksChange;
using test::trackRoute;

// The track, destination and amount are filler, because an unassigned route is valid whatever
// track it names.
ModulationRoute unassignedRoute (std::int32_t id, std::uint8_t source)
{
    auto route = trackRoute (id, source, 0, ModulationDestination::note, 0.0f);
    route.targetKind = ModulationTargetKind::unassigned;
    return route;
}

// The parameter string becomes part of the hosted identity; passing an empty one gives a route
// that validation refuses.
ModulationRoute hostedRoute (std::int32_t id, std::uint8_t source, std::int32_t track, const juce::String& parameter)
{
    auto route = trackRoute (id, source, track, ModulationDestination::note, 0.5f);
    route.targetKind = ModulationTargetKind::hosted;
    route.hostedTarget = hostedTarget (parameter);
    return route;
}

/** Track 0 instrument, track 1 sample; routes 1 (M1 -> VOLUME of 0) and 2 (M2 -> PAN of 1). */
std::unique_ptr<PluginProcessor> makeRoutedProcessor()
{
    auto processor = std::make_unique<PluginProcessor>();
    EXPECT_TRUE (processor->insertTrackAfter (0, true));
    Access::addRoute (*processor, trackRoute (1, 0, 0, ModulationDestination::volume));
    Access::addRoute (*processor, trackRoute (2, 1, 1, ModulationDestination::pan, -0.5f));
    return processor;
}
} // namespace

// Checks that modulation moves each value within its range and stops at the ends, including inputs
// that are already outside it.
TEST (ModulationRoute, QuantisingFunctionsMoveSyncedValuesSpeedAndLength)
{
    // A negative value is left alone even by a strong positive modulation, unlike 0 and above,
    // which move.
    EXPECT_EQ (modulatedInstrumentLengthSync (-1, 5000.0f), -1);
    EXPECT_EQ (modulatedInstrumentLengthSync (10, 5000.0f), 25);
    EXPECT_EQ (modulatedInstrumentLengthSync (10, -20000.0f), 0);
    // A modulation that is not finite is ignored, so the value stays at 10 instead of jumping to
    // an end.
    EXPECT_EQ (modulatedInstrumentLengthSync (10, std::numeric_limits<float>::infinity()), 10);

    EXPECT_EQ (applyStepSpeedModulation (18, 12.0f), 21);
    EXPECT_EQ (applyStepSpeedModulation (18, -12.0f), 9);
    EXPECT_EQ (applyStepSpeedModulation (200, 12.0f), 21);   // out of range reads as 18
    EXPECT_EQ (applyStepSpeedModulation (18, 1000.0f), 24);

    // The modulation covers part of the distance still left: 500050 is 499950 short of 1000000,
    // half of that is 249975, and the sum is 750025.
    EXPECT_EQ (applySampleLengthModulation (500050, 5000.0f), 750025);
    EXPECT_EQ (applySampleLengthModulation (1000000, 5000.0f), 1000000);
    EXPECT_EQ (applySampleLengthModulation (0, -5000.0f), 0);
    EXPECT_EQ (applySampleLengthModulation (-5, 0.0f), 0);

    EXPECT_EQ (modulatedSampleLengthSync (10, 5000.0f), 22);
    EXPECT_EQ (modulatedSampleLengthSync (10, 10000.0f), 24);
    // Values from 100 keep to a range of their own, ending at 124, where those below end at 24.
    EXPECT_EQ (modulatedSampleLengthSync (100, 10000.0f), 124);
    EXPECT_EQ (modulatedSampleLengthSync (3, -10000.0f), 0);
    EXPECT_EQ (modulatedSampleStartSync (20, 1000000.0f), 25);
    // A start near the largest integer comes back unchanged; it is neither pulled down to 25 nor
    // overflowed.
    EXPECT_EQ (modulatedSampleStartSync (2147483646, 1000000.0f), 2147483646);
}

// Separates four questions about routes: whether one is valid, whether two share a destination,
// whether they share source and destination, and whether they are equal in full.
TEST (ModulationRoute, ValidityAndMatching)
{
    // The change is applied to a route that is valid before it, so a false result can be put down
    // to that one change.
    struct Case
    {
        const char* name;
        std::function<void (ModulationRoute&)> change;
        bool valid;
    };

    const std::vector<Case> cases {
        { "a track route", [] (ModulationRoute&) {}, true },
        { "id 0", [] (ModulationRoute& r) { r.id = 0; }, false },
        { "source 8", [] (ModulationRoute& r) { r.source = 8; }, false },
        { "amount above 1", [] (ModulationRoute& r) { r.amount = 1.0001f; }, false },
        { "amount not finite", [] (ModulationRoute& r) { r.amount = std::numeric_limits<float>::quiet_NaN(); }, false },
        { "track at the count", [] (ModulationRoute& r) { r.track = 2; }, false },
        { "negative track", [] (ModulationRoute& r) { r.track = -1; }, false },
        { "destination 13", [] (ModulationRoute& r) { r.destination = static_cast<ModulationDestination> (13); }, false },
        { "unassigned with any track", [] (ModulationRoute& r) { r.targetKind = ModulationTargetKind::unassigned; r.track = 50; }, true },
        { "kind 3", [] (ModulationRoute& r) { r.targetKind = static_cast<ModulationTargetKind> (3); }, false },
        { "hosted with an identity", [] (ModulationRoute& r) { r = hostedRoute (1, 0, 1, "cutoff"); }, true },
        { "hosted without a parameter", [] (ModulationRoute& r) { r = hostedRoute (1, 0, 1, {}); }, false },
        { "hosted without a child id", [] (ModulationRoute& r)
          {
              r = hostedRoute (1, 0, 1, "cutoff");
              r.hostedTarget.pluginUniqueId = 0;
              r.hostedTarget.pluginIdentifier = {};
          }, false },
    };

    for (const auto& c : cases)
    {
        // The route points at track 1 and the check is told there are 2 tracks, which makes track
        // 2 in the table the first index past the end.
        auto route = trackRoute (1, 0, 1, ModulationDestination::velocity);
        c.change (route);
        EXPECT_EQ (isValidModulationRoute (route, 2), c.valid) << c.name;
    }

    // Sources 0 and 3 feeding the same pan share a destination but not a binding. Ids play no
    // part: once the sources agree, routes 1 and 2 match.
    const auto a = trackRoute (1, 0, 1, ModulationDestination::pan);
    auto otherSource = trackRoute (2, 3, 1, ModulationDestination::pan);
    EXPECT_TRUE (modulationRouteDestinationMatches (a, otherSource));
    EXPECT_FALSE (modulationRouteBindingsMatch (a, otherSource));
    otherSource.source = 0;
    EXPECT_TRUE (modulationRouteBindingsMatch (a, otherSource));

    // The parameter name is display only: the same binding, not the same route.
    auto named = hostedRoute (1, 0, 1, "cutoff");
    auto renamed = named;
    renamed.hostedTarget.parameterName = "Cutoff";
    renamed.hostedTarget.pluginName = "Renamed";
    EXPECT_TRUE (modulationRouteBindingsMatch (named, renamed));
    EXPECT_FALSE (modulationRoutesExactlyMatch (named, renamed));
    // Two unassigned routes have no target to share, so they never block each other as duplicates
    // even from the same source.
    EXPECT_FALSE (modulationRouteBindingsMatch (unassignedRoute (1, 0), unassignedRoute (2, 0)));
}

// Updates find their route by id and replace it as a whole when no previous route is passed. The
// binding must stay unique among the other routes.
TEST (PluginProcessorRoutes, UpdatingARouteIsOneUndoableChangeAndRefusesDuplicates)
{
    auto processor = makeRoutedProcessor();
    const auto revision = processor->getModulationRouteRevision();

    auto moved = trackRoute (1, 0, 0, ModulationDestination::lowCut);
    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->updateModulationRoute (moved, nullptr)); }));
    EXPECT_EQ (processor->getModulationRoutes()[0].destination, ModulationDestination::lowCut);
    EXPECT_EQ (processor->getModulationRouteRevision(), revision + 1);
    // The table stores the destination as a number, 5 for lowCut, and must be rebuilt by the same
    // update that changes the list.
    EXPECT_EQ (Access::routingTable (*processor).entries[0].destination, 5);

    // Nothing to change: true, and nothing recorded.
    EXPECT_TRUE (leavesNoTrace (*processor, [&] { EXPECT_TRUE (processor->updateModulationRoute (moved, nullptr)); }));
    EXPECT_EQ (processor->getModulationRouteRevision(), revision + 1);

    // The binding of route 2 from M2 is taken; the same target from another macro is not.
    auto clash = trackRoute (1, 1, 1, ModulationDestination::pan);
    EXPECT_TRUE (leavesNoTrace (*processor, [&] { EXPECT_FALSE (processor->updateModulationRoute (clash, nullptr)); }));
    clash.source = 4;
    EXPECT_TRUE (processor->updateModulationRoute (clash, nullptr));

    // An id that is not in the list is refused; an update does not add a route.
    EXPECT_TRUE (leavesNoTrace (*processor, [&]
                                { EXPECT_FALSE (processor->updateModulationRoute (trackRoute (9, 0, 0, ModulationDestination::note), nullptr)); }));
    EXPECT_EQ (processor->getModulationRoutes().size(), 2u);
}

// Passing the route as the caller last saw it turns the update into a guarded retarget: it goes
// ahead when the stored route still points there, and takes nothing but the target from the new
// route.
TEST (PluginProcessorRoutes, AnExpectedPreviousRouteChangesOnlyWhereTheRoutePoints)
{
    auto processor = makeRoutedProcessor();
    const auto seen = processor->getModulationRoutes()[0];   // M1 -> VOLUME of track 0, amount 1

    // Source, amount and bypass are changed along with the destination so that the checks below
    // can tell that they were left out.
    auto wanted = seen;
    wanted.destination = ModulationDestination::note;
    wanted.source = 6;
    wanted.amount = -0.25f;
    wanted.bypassed = true;
    ASSERT_TRUE (processor->updateModulationRoute (wanted, &seen));

    const auto listed = processor->getModulationRoutes()[0];
    EXPECT_EQ (listed.destination, ModulationDestination::note);
    EXPECT_EQ (listed.source, 0);
    EXPECT_EQ (listed.amount, 1.0f);
    EXPECT_FALSE (listed.bypassed);

    // The caller's view is stale now: it still thinks the route points at VOLUME.
    wanted.destination = ModulationDestination::pan;
    EXPECT_TRUE (leavesNoTrace (*processor, [&] { EXPECT_FALSE (processor->updateModulationRoute (wanted, &seen)); }));
    EXPECT_EQ (processor->getModulationRoutes()[0].destination, ModulationDestination::note);
}

// Each case is an update that must return false without touching the list, the revision or the
// history.
TEST (PluginProcessorRoutes, RefusedUpdatesChangeNothingAndOpenNoGesture)
{
    struct Case
    {
        const char* name;
        std::function<bool (PluginProcessor&)> update;
    };

    // Captures the route by value, since the returned function runs long after the temporary it
    // was made from is gone.
    const auto update = [] (ModulationRoute route) { return [route] (PluginProcessor& p) { return p.updateModulationRoute (route, nullptr); }; };
    const auto fadeInOnInstrument = trackRoute (1, 0, 0, ModulationDestination::fadeIn);
    const auto valid = trackRoute (1, 0, 0, ModulationDestination::speed);

    const std::vector<Case> cases {
        { "START on an instrument track", update (trackRoute (1, 0, 0, ModulationDestination::start)) },
        { "FADEIN on an instrument track", update (fadeInOnInstrument) },
        { "a track past the count", update (trackRoute (1, 0, 2, ModulationDestination::note)) },
        { "amount 2", update (trackRoute (1, 0, 0, ModulationDestination::note, 2.0f)) },
        { "a hosted route without identity", update (hostedRoute (1, 0, 0, {})) },
        { "expected previous with another id", [valid] (PluginProcessor& p)
          {
              // The guard route has id 2 while the update is for id 1, so they do not describe the
              // same route.
              const auto other = p.getModulationRoutes()[1];
              return p.updateModulationRoute (valid, &other);
          } },
        { "while the state lock is busy",
          [valid] (PluginProcessor& p) { return test::callWhileStateLockHeld (p, [&p, valid] { return p.updateModulationRoute (valid, nullptr); }); } },
        { "during a restore", [valid] (PluginProcessor& p)
          {
              Access::setRestoreInProgress (p, true);
              const auto done = p.updateModulationRoute (valid, nullptr);
              Access::setRestoreInProgress (p, false);
              return done;
          } },
    };

    for (const auto& refused : cases)
    {
        // A new processor for each case keeps one case's effects out of the next.
        auto processor = makeRoutedProcessor();
        const auto revision = processor->getModulationRouteRevision();
        EXPECT_TRUE (leavesNoTrace (*processor, [&] { EXPECT_FALSE (refused.update (*processor)) << refused.name; }))
            << refused.name;
        EXPECT_EQ (processor->getModulationRouteRevision(), revision) << refused.name;
        EXPECT_EQ (processor->getModulationRoutes()[0].destination, ModulationDestination::volume) << refused.name;
    }

    // A sample track takes the sample destinations.
    auto processor = makeRoutedProcessor();
    // Track 1 was inserted as a sample track, so the fade destination that was refused on track 0
    // is accepted here.
    EXPECT_TRUE (processor->updateModulationRoute (trackRoute (2, 1, 1, ModulationDestination::fadeOut), nullptr));
}

// Changing the source of an unassigned route raises the revision but records nothing. The step
// that gives it a target is the one that can be undone.
TEST (PluginProcessorRoutes, UnassignedRoutesAreNoUndoStepUntilTheyPointSomewhere)
{
    auto processor = makeRoutedProcessor();
    Access::addRoute (*processor, unassignedRoute (3, 2));
    const auto revision = processor->getModulationRouteRevision();

    auto stillUnassigned = unassignedRoute (3, 5);
    EXPECT_TRUE (leavesNoTrace (*processor, [&] { EXPECT_TRUE (processor->updateModulationRoute (stillUnassigned, nullptr)); }));
    EXPECT_EQ (processor->getModulationRouteRevision(), revision + 1);
    EXPECT_EQ (processor->getModulationRoutes()[2].source, 5);
    // The table still holds the two routes of the starting setup; the unassigned one enters it
    // when it gets a track target below.
    EXPECT_EQ (Access::routingTable (*processor).count, 2);

    EXPECT_TRUE (marksChange (*processor, [&]
                              { EXPECT_TRUE (processor->updateModulationRoute (trackRoute (3, 5, 0, ModulationDestination::velocity), nullptr)); }));
    EXPECT_EQ (Access::routingTable (*processor).count, 3);
}

// Four routes are set up so that one total shows what counts: two enabled track routes with
// opposite signs, one bypassed and one hosted.
TEST (PluginProcessorRoutes, LiveValuesAndTheRoutingTableSumOnlyEnabledTrackRoutes)
{
    PluginProcessor processor;
    processor.getMacroSourceParameter (0)->setValueNotifyingHost (0.5f);
    processor.getMacroSourceParameter (1)->setValueNotifyingHost (0.5f);
    Access::addRoute (processor, trackRoute (1, 0, 0, ModulationDestination::volume, 1.0f));
    Access::addRoute (processor, trackRoute (2, 1, 0, ModulationDestination::volume, -0.25f));
    auto bypassed = trackRoute (3, 2, 0, ModulationDestination::volume, 1.0f);
    bypassed.bypassed = true;
    Access::addRoute (processor, bypassed);
    Access::addRoute (processor, hostedRoute (4, 3, 0, "cutoff"));

    const auto state = processor.getTrackModulationState (0);
    // Both macros stand at 0.5, so the routes give 0.5 x 1 and 0.5 x -0.25, together 0.375, and
    // the volume offset of 9 is 24 times that. Counting the bypassed route as well could not go
    // unnoticed in the mask.
    EXPECT_FLOAT_EQ (state.values.volume, 9.0f);
    // One bit per source: sources 0 and 1 give 1 + 2 = 3.
    EXPECT_EQ (state.sourceMasks[static_cast<std::size_t> (ModulationDestination::volume)], 3);
    EXPECT_EQ (state.values.note, 0.0f);

    const auto table = Access::routingTable (processor);
    ASSERT_EQ (table.count, 2);
    EXPECT_EQ (table.entries[0].id, 1);
    EXPECT_EQ (table.entries[1].id, 2);
    // Entries past the count stay at id 0, which no valid route has.
    EXPECT_EQ (table.entries[2].id, 0);
    EXPECT_EQ (processor.getModulationRoutes().size(), 4u);

    // Index 1 is the first past the single track; both bad indexes must read as no modulation.
    for (const auto bad : { -1, 1 })
    {
        const auto zero = processor.getTrackModulationState (bad);
        EXPECT_EQ (zero.values.volume, 0.0f);
        EXPECT_EQ (zero.sourceMasks[3], 0);
    }
}

// Saves routes 1, 2 and 7 together with an unassigned route 9, then loads the state into a
// processor that already has an unassigned route of its own.
TEST (PluginProcessorRoutes, TheSavedStateCarriesTheAssignedRoutes)
{
    auto source = makeRoutedProcessor();
    Access::addRoute (*source, hostedRoute (7, 3, 0, "cutoff"));
    Access::addRoute (*source, unassignedRoute (9, 4));

    juce::MemoryBlock blob;
    source->getStateInformation (blob);

    PluginProcessor restored;
    Access::addRoute (restored, unassignedRoute (5, 1));
    restored.setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));

    const auto routes = restored.getModulationRoutes();
    // Neither unassigned route survives: 9 is not in the saved state and 5 is replaced by the
    // load.
    ASSERT_EQ (routes.size(), 3u);

    for (std::size_t i = 0; i < routes.size(); ++i)
        EXPECT_TRUE (modulationRoutesExactlyMatch (routes[i], source->getModulationRoutes()[i])) << i;

    // The counter goes one past the largest restored id, 7, so new routes cannot collide with
    // restored ones.
    EXPECT_EQ (Access::nextModulationRouteId (restored), 8);
    // The hosted route is in the list but does not belong in the track routing table.
    EXPECT_EQ (Access::routingTable (restored).count, 2);
}

TEST (PluginProcessorRoutes, TheHostedCatalogueIsTheTracksChildsAndEmptyElsewhere)
{
    PluginProcessor processor;
    const auto result = processor.getTrackRuntime (0)->engine->getHostedRuntime().installChildPairForTesting (
        std::make_unique<test::ParameterDcInstrument> (2), std::make_unique<test::ParameterDcInstrument> (2),
        test::ParameterDcInstrument::describe());
    ASSERT_TRUE (result.succeeded);
    test::pumpMessagesFor (20);

    const auto catalogue = processor.getHostedModulationCatalog (0);
    ASSERT_TRUE (catalogue.description.has_value());
    EXPECT_EQ (catalogue.parameters.size(), 2u);

    // The largest integer is a case of its own, because a bounds check that adds one to the index
    // would overflow on it.
    for (const auto track : { -1, 1, std::numeric_limits<int>::max() })
    {
        const auto empty = processor.getHostedModulationCatalog (track);
        EXPECT_FALSE (empty.description.has_value());
        EXPECT_TRUE (empty.parameters.empty());
        EXPECT_EQ (empty.childLoadGeneration, 0u);
    }
}
} // namespace quenova
