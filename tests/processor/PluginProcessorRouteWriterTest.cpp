/*
 * Exercises adding, removing and clearing modulation routes on a processor, one fresh processor
 * per scenario. Test access plants routes with chosen ids and sets the id counter, then the public
 * calls are made and their effects read back from the route list, the revision, the counter and
 * the routing table. Edits that touch an assigned route are expected to mark a change, while those
 * on unassigned routes raise the revision without leaving a trace in the history.
 */
#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"
#include "processor/ProcessorEditObservation.h"

#include <gtest/gtest.h>

#include <limits>

namespace quenova
{
namespace
{
using WriterAccess = PluginProcessorTestAccess;

// Lists ids in route order, so comparing two results catches a reordering as well as a lost or
// added route.
std::vector<std::int32_t> routeWriterIds (const PluginProcessor& processor)
{
    std::vector<std::int32_t> ids;

    for (const auto& route : processor.getModulationRoutes())
        ids.push_back (route.id);

    return ids;
}

// Builds a track route first and then overrides its kind, which leaves track 0 and the note
// destination as plain filler values.
ModulationRoute routeWriterUnassigned (std::int32_t id)
{
    auto route = test::trackRoute (id, 0, 0, ModulationDestination::note, 0.0f);
    route.targetKind = ModulationTargetKind::unassigned;
    return route;
}
} // namespace

TEST (ModulationRouteWriter, AddsUnassignedRoutesUpTo128OutsideTheHistory)
{
    PluginProcessor processor;

    for (int n = 1; n <= PluginProcessor::maximumModulationRouteCount; ++n)
    {
        // Read again on every pass, because each successful add must raise the revision by exactly
        // one.
        const auto revision = processor.getModulationRouteRevision();
        std::int32_t id = 0;
        ASSERT_TRUE (test::leavesNoTrace (processor, [&] { id = processor.addUnassignedModulationRoute(); }));
        // A new processor counts from 1, so the nth route gets id n and the last one 128.
        ASSERT_EQ (id, n);
        ASSERT_EQ (processor.getModulationRouteRevision(), revision + 1);
    }

    const auto route = processor.getModulationRoutes().back();
    EXPECT_EQ (route.targetKind, ModulationTargetKind::unassigned);
    EXPECT_EQ (route.source, 0);
    EXPECT_EQ (route.amount, 0.0f);
    EXPECT_FALSE (route.bypassed);
    EXPECT_EQ (route.hostedTarget, HostedParameterModulationTarget {});

    const auto revision = processor.getModulationRouteRevision();
    // Id 0 is never given to a route, which lets the add return it as its refusal.
    EXPECT_EQ (processor.addUnassignedModulationRoute(), 0) << "full";
    EXPECT_EQ (processor.getModulationRoutes().size(), 128u);
    EXPECT_EQ (processor.getModulationRouteRevision(), revision);
}

TEST (ModulationRouteWriter, NewIdsSkipTakenOnesAndWrapAfterTheLargestId)
{
    // Each row gives the counter before the add, the ids already in use, the id that must come out
    // and the counter left behind. With counter 5 and ids 5 and 6 taken, the add moves on to 7 and
    // leaves 8.
    const struct
    {
        const char* why;
        std::int32_t counter;
        std::vector<std::int32_t> taken;
        std::int32_t expectedId;
        std::int32_t expectedCounter;
    } rows[] = {
        { "counter 0 reads as 1", 0, {}, 1, 2 },
        { "counter 1", 1, {}, 1, 2 },
        { "taken ids are skipped", 5, { 5, 6 }, 7, 8 },
        { "the largest id, then 1", std::numeric_limits<std::int32_t>::max(), {}, std::numeric_limits<std::int32_t>::max(), 1 },
        { "wraps past the largest id", std::numeric_limits<std::int32_t>::max(), { std::numeric_limits<std::int32_t>::max(), 1 }, 2, 3 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        PluginProcessor processor;

        for (const auto id : row.taken)
            WriterAccess::addRoute (processor, routeWriterUnassigned (id));

        // Set after the routes are planted, so that the row's counter is what the add starts from
        // whatever the planting did to it.
        WriterAccess::setNextModulationRouteId (processor, row.counter);
        EXPECT_EQ (processor.addUnassignedModulationRoute(), row.expectedId);
        EXPECT_EQ (WriterAccess::nextModulationRouteId (processor), row.expectedCounter);
    }
}

// Covers the longest searches: in both halves the free id lies behind an unbroken run of taken
// ones, so a search that gave up early would find nothing.
TEST (ModulationRouteWriter, FindsTheFreeIdAmongTheCandidatesAcrossTheWrap)
{
    PluginProcessor processor;

    // 127 routes with ids 1..127: the 128th candidate from 1 is the free one.
    for (std::int32_t id = 1; id <= 127; ++id)
        WriterAccess::addRoute (processor, routeWriterUnassigned (id));

    WriterAccess::setNextModulationRouteId (processor, 1);
    EXPECT_EQ (processor.addUnassignedModulationRoute(), 128);

    // 61 ids up to the largest, then 1..65: the walk wraps without overflowing and takes 66.
    PluginProcessor wrapped;
    constexpr auto largest = std::numeric_limits<std::int32_t>::max();

    // Covers 61 ids, both ends included. The break at the largest id leaves the loop before the
    // increment, which would otherwise overflow a signed integer.
    for (std::int32_t id = largest - 60; id > 0 && id <= largest; ++id)
    {
        WriterAccess::addRoute (wrapped, routeWriterUnassigned (id));

        if (id == largest)
            break;
    }

    for (std::int32_t id = 1; id <= 65; ++id)
        WriterAccess::addRoute (wrapped, routeWriterUnassigned (id));

    // The search starts on the first taken id, passes 61 up to the largest and 65 more from 1, and
    // so takes 66 as its 127th candidate. The list holds 126 routes at that point, so there is
    // still room.
    WriterAccess::setNextModulationRouteId (wrapped, largest - 60);
    EXPECT_EQ (wrapped.addUnassignedModulationRoute(), 66);
    EXPECT_EQ (WriterAccess::nextModulationRouteId (wrapped), 67);
}

// Goes through three groups of refusals: a busy state lock, a running restore and invalid
// arguments. One processor serves them all, so a change that slipped through would show in the
// following checks too.
TEST (ModulationRouteWriter, RefusalsChangeNothing)
{
    PluginProcessor processor;
    WriterAccess::addRoute (processor, test::trackRoute (1, 0, 0, ModulationDestination::volume));
    WriterAccess::addRoute (processor, routeWriterUnassigned (2));
    const auto before = routeWriterIds (processor);
    const auto revision = processor.getModulationRouteRevision();

    // Compares with the ids and revision captured before the first refusal, not with those of the
    // previous group.
    const auto check = [&] (const char* why)
    {
        SCOPED_TRACE (why);
        EXPECT_EQ (routeWriterIds (processor), before);
        EXPECT_EQ (processor.getModulationRouteRevision(), revision);
    };

    // The edits must give up when the lock is taken instead of waiting for it. The arguments are
    // ones that would otherwise be accepted, so the lock is the only reason to refuse.
    EXPECT_EQ (test::callWhileStateLockHeld (processor, [&] { return processor.addUnassignedModulationRoute(); }), 0);
    EXPECT_FALSE (test::callWhileStateLockHeld (processor, [&] { return processor.removeModulationRoute (2); }));
    EXPECT_FALSE (test::callWhileStateLockHeld (processor, [&] { return processor.removeUnassignedModulationRoute (2); }));
    EXPECT_FALSE (test::callWhileStateLockHeld (processor, [&] { return processor.addTrackModulationRoute (0, ModulationDestination::pan, 1); }));
    check ("state lock busy");

    // The flag has to be cleared again before the last group, or those calls would be refused for
    // the restore and not for their arguments.
    WriterAccess::setRestoreInProgress (processor, true);
    EXPECT_EQ (processor.addUnassignedModulationRoute(), 0);
    EXPECT_FALSE (processor.removeModulationRoute (1));
    EXPECT_FALSE (processor.clearTrackModulationRoutes (0, ModulationDestination::volume));
    WriterAccess::setRestoreInProgress (processor, false);
    check ("restore running");

    // Route 1 has a target, and this removal takes unassigned routes only; removeModulationRoute
    // handles both kinds.
    EXPECT_FALSE (processor.removeUnassignedModulationRoute (1)) << "assigned";
    EXPECT_FALSE (processor.removeModulationRoute (0));
    EXPECT_FALSE (processor.removeModulationRoute (99));
    EXPECT_FALSE (processor.addTrackModulationRoute (0, ModulationDestination::volume, 0)) << "same binding";
    EXPECT_FALSE (processor.addTrackModulationRoute (0, ModulationDestination::start, 0)) << "instrument track";
    EXPECT_FALSE (processor.addTrackModulationRoute (1, ModulationDestination::pan, 0)) << "no such track";
    // Sources run from 0 to 7, so 8 is the first one out of range.
    EXPECT_FALSE (processor.addTrackModulationRoute (0, ModulationDestination::pan, 8)) << "no such source";
    EXPECT_FALSE (processor.clearTrackModulationRoutes (0, ModulationDestination::pan)) << "none to clear";
    check ("invalid");
}

// Follows one route list through removals, adds and a clear. The order matters, since later steps
// count on route 4, the bypassed pan route from source 2, being what the removals leave behind.
TEST (ModulationRouteWriter, AssignedChangesAreUndoStepsAndUnassignedOnesAreNot)
{
    PluginProcessor processor;
    WriterAccess::addRoute (processor, test::trackRoute (1, 0, 0, ModulationDestination::volume));
    WriterAccess::addRoute (processor, routeWriterUnassigned (2));
    WriterAccess::addRoute (processor, routeWriterUnassigned (3));
    auto bypassed = test::trackRoute (4, 2, 0, ModulationDestination::pan);
    bypassed.bypassed = true;
    WriterAccess::addRoute (processor, bypassed);

    EXPECT_TRUE (test::leavesNoTrace (processor, [&] { EXPECT_TRUE (processor.removeModulationRoute (2)); }));
    EXPECT_TRUE (test::leavesNoTrace (processor, [&] { EXPECT_TRUE (processor.removeUnassignedModulationRoute (3)); }));
    EXPECT_TRUE (test::marksChange (processor, [&] { EXPECT_TRUE (processor.removeModulationRoute (1)); }));
    EXPECT_EQ (routeWriterIds (processor), std::vector<std::int32_t> { 4 });

    // Bypassing a route does not free its binding: source 2 to pan of track 0 is still taken by
    // route 4.
    EXPECT_FALSE (processor.addTrackModulationRoute (0, ModulationDestination::pan, 2)) << "a bypassed twin blocks the add";
    EXPECT_TRUE (test::marksChange (processor, [&] { EXPECT_TRUE (processor.addTrackModulationRoute (0, ModulationDestination::pan, 0)); }));
    EXPECT_TRUE (test::marksChange (processor, [&] { EXPECT_TRUE (processor.addTrackModulationRoute (0, ModulationDestination::volume, 1)); }));
    // The list now holds route 4, the new pan route and the new volume route, so index 1 is the
    // pan route from source 0. It starts at full amount.
    const auto added = processor.getModulationRoutes()[1];
    EXPECT_EQ (added.amount, 1.0f);
    EXPECT_EQ (added.targetKind, ModulationTargetKind::track);

    // Clearing goes by track and destination, whatever the source or bypass state, so the bypassed
    // route 4 goes together with the new one.
    EXPECT_TRUE (test::marksChange (processor, [&] { EXPECT_TRUE (processor.clearTrackModulationRoutes (0, ModulationDestination::pan)); }));
    ASSERT_EQ (processor.getModulationRoutes().size(), 1u) << "both PAN routes go, the VOLUME one stays";
    EXPECT_EQ (processor.getModulationRoutes()[0].destination, ModulationDestination::volume);
    EXPECT_EQ (WriterAccess::routingTable (processor).count, 1u) << "the audio thread's table follows";
}

} // namespace quenova
