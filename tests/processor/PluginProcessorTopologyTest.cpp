/*
 * Checks what inserting, duplicating and removing tracks does to the track list, the modulation
 * routes, the layout revision and the open host gestures. Tests make a change through the
 * processor's public operations, then compare the routes both as the edited list and as the
 * published routing table, since the two must agree. Refused changes are checked for leaving the
 * count and revision as they were. The last test repeats the changes while a second thread
 * processes blocks under the callback lock.
 */
#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"
#include "processor/ProcessorEditObservation.h"
#include "processor/ProcessorRig.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace quenova
{
namespace
{
using Access = PluginProcessorTestAccess;
using test::leavesNoTrace;
using test::marksChange;
using test::trackRoute;

// Gives the track index of each route in list order, so one comparison shows both which routes
// remain and how they were renumbered.
std::vector<std::int32_t> routeTracks (const PluginProcessor& processor)
{
    std::vector<std::int32_t> tracks;

    for (const auto& route : processor.getModulationRoutes())
        tracks.push_back (route.track);

    return tracks;
}

std::vector<std::int32_t> routingTableTracks (PluginProcessor& processor)
{
    // Works on a copy of the published table. Only the first count entries are in use, so the loop
    // stops there and not at the end of the array.
    const auto table = Access::routingTable (processor);
    std::vector<std::int32_t> tracks;

    for (int i = 0; i < table.count; ++i)
        tracks.push_back (table.entries[static_cast<std::size_t> (i)].track);

    return tracks;
}

/** Three tracks, each with one VOLUME route from M1 (ids 1, 2, 3). */
std::unique_ptr<PluginProcessor> makeTopologyProcessor()
{
    auto processor = std::make_unique<PluginProcessor>();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns one.
    EXPECT_TRUE (processor->insertTrackAfter (0, false));
    EXPECT_TRUE (processor->insertTrackAfter (1, true));

    // A route's id is its track index plus one, so a test can tell a renumbered route from a
    // replaced one: id 3 starts on track 2.
    for (int track = 0; track < 3; ++track)
        Access::addRoute (*processor, trackRoute (track + 1, 0, track, ModulationDestination::volume));

    return processor;
}
} // namespace

TEST (PluginProcessorTopology, InsertingPlacesANewTrackAfterTheIndexWithItsMidiChannelAndOneLayoutRevision)
{
    PluginProcessor processor;
    const auto firstId = processor.getTrackRuntimeId (0);

    // The inner check covers the returned value and the outer one the change seen on the
    // processor; an insertion has to satisfy both.
    EXPECT_TRUE (marksChange (processor, [&] { EXPECT_TRUE (processor.insertTrackAfter (0, true)); }));
    EXPECT_EQ (processor.getTrackCount(), 2);
    // A new processor starts with one track at layout revision 1, so the first insertion gives 2.
    EXPECT_EQ (processor.getTrackLayoutRevision(), 2u);
    EXPECT_EQ (processor.getTrackRuntimeId (0), firstId);
    EXPECT_TRUE (processor.getTrackRuntime (1)->engine->isSampleTrack());
    // The channel is the position plus one: index 1 gets channel 2.
    EXPECT_EQ (processor.getTrackMidiInputChannel (1), 2);

    // Appending at the end makes an instrument track; positions 15 and 16 get channel 16 and none.
    while (processor.getTrackCount() < 17)
        ASSERT_TRUE (processor.insertTrackAfter (processor.getTrackCount() - 1, false));

    EXPECT_FALSE (processor.getTrackRuntime (16)->engine->isSampleTrack());
    EXPECT_EQ (processor.getTrackMidiInputChannel (15), 16);
    EXPECT_EQ (processor.getTrackMidiInputChannel (16), 0);
    // Sixteen insertions turned one track into seventeen, and each raised the revision from its
    // start of 1 by one: 1 + 16 = 17.
    EXPECT_EQ (processor.getTrackLayoutRevision(), 17u);

    const auto inserted = processor.getTrackRuntime (1);
    EXPECT_TRUE (inserted->latencyCallbacksEnabled.load());
    EXPECT_TRUE (inserted->hostStateCallbacksEnabled.load());
}

TEST (PluginProcessorTopology, RoutesFollowTheirTracksThroughInsertionAndRemoval)
{
    {
        auto processor = makeTopologyProcessor();
        const auto revision = processor->getModulationRouteRevision();
        ASSERT_TRUE (processor->insertTrackAfter (0, false));
        // The new track takes index 1, so the routes on 1 and 2 move to 2 and 3 while the one on 0
        // stays. The whole renumbering counts as a single route revision.
        EXPECT_EQ (routeTracks (*processor), (std::vector<std::int32_t> { 0, 2, 3 }));
        EXPECT_EQ (routingTableTracks (*processor), (std::vector<std::int32_t> { 0, 2, 3 }));
        EXPECT_EQ (processor->getModulationRouteRevision(), revision + 1);
    }

    {
        auto processor = makeTopologyProcessor();
        // Holding the pointer keeps the runtime alive after it leaves the list, so its callback
        // flags can still be read below.
        const auto removed = processor->getTrackRuntime (1);
        EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->removeTrack (1)); }));
        EXPECT_EQ (processor->getTrackCount(), 2);
        EXPECT_EQ (routeTracks (*processor), (std::vector<std::int32_t> { 0, 1 }));
        // The surviving route must be id 3, moved from track 2 to 1. The track numbers alone would
        // look the same if id 2 had been kept and id 3 dropped.
        EXPECT_EQ (processor->getModulationRoutes()[1].id, 3);
        EXPECT_EQ (routingTableTracks (*processor), (std::vector<std::int32_t> { 0, 1 }));
        EXPECT_FALSE (removed->hostStateCallbacksEnabled.load());
        EXPECT_FALSE (removed->latencyCallbacksEnabled.load());
    }

    // Unassigned routes name no track and stay as they are.
    auto processor = makeTopologyProcessor();
    // The route is unassigned but its track field says 2. Were it renumbered like the others,
    // removing track 0 would give 0, 1, 1 in place of 0, 1, 2.
    auto unassigned = trackRoute (9, 1, 2, ModulationDestination::note);
    unassigned.targetKind = ModulationTargetKind::unassigned;
    Access::addRoute (*processor, unassigned);
    ASSERT_TRUE (processor->removeTrack (0));
    EXPECT_EQ (routeTracks (*processor), (std::vector<std::int32_t> { 0, 1, 2 }));
}

TEST (PluginProcessorTopology, DuplicatingCopiesTheTrackAndItsRoutesNextToIt)
{
    auto processor = makeTopologyProcessor();
    auto source = processor->getTrackRuntime (0);
    source->engine->setStepEnabled (3, true);
    source->engine->setStepEnabled (17, true);
    source->engine->setTrackVelocity (77);
    ASSERT_TRUE (processor->setTrackVolumeDecibels (0, -6.5f));
    ASSERT_TRUE (processor->setTrackPan (0, 30));
    processor->setTrackMuted (0, true);
    // A second route on track 0 makes the copy carry two, and its source, destination and negative
    // amount differ from the first so that each field can be checked.
    Access::addRoute (*processor, trackRoute (4, 2, 0, ModulationDestination::pan, -0.5f));

    EXPECT_TRUE (marksChange (*processor, [&] { EXPECT_TRUE (processor->duplicateTrack (0)); }));
    ASSERT_EQ (processor->getTrackCount(), 4);

    auto copy = processor->getTrackRuntime (1);
    EXPECT_NE (copy, source);
    EXPECT_NE (copy->id, source->id);
    EXPECT_EQ (copy->engine->getEnabledSteps(), source->engine->getEnabledSteps());
    EXPECT_EQ (copy->engine->getTrackVelocity(), 77);
    EXPECT_EQ (processor->getTrackVolumeDecibels (1), -6.5f);
    EXPECT_EQ (processor->getTrackPan (1), 30);
    EXPECT_TRUE (processor->isTrackMuted (1));
    // The copy keeps its source's channel, unlike an inserted track, which takes its channel from
    // its position.
    EXPECT_EQ (processor->getTrackMidiInputChannel (1), processor->getTrackMidiInputChannel (0));

    // The copies come last with fresh ids; the routes of the old tracks 1 and 2 moved up.
    const auto routes = processor->getModulationRoutes();
    ASSERT_EQ (routes.size(), 6u);
    // Before the change the list reads 0, 1, 2, 0. Making room at index 1 turns it into 0, 2, 3,
    // 0, and the copies of the two routes on track 0 follow as 1, 1. The highest id was 4, so they
    // get 5 and 6.
    EXPECT_EQ (routeTracks (*processor), (std::vector<std::int32_t> { 0, 2, 3, 0, 1, 1 }));
    EXPECT_EQ (routes[4].id, 5);
    EXPECT_EQ (routes[5].id, 6);
    EXPECT_EQ (routes[5].destination, ModulationDestination::pan);
    EXPECT_EQ (routes[5].amount, -0.5f);
    EXPECT_EQ (routes[5].source, 2);
}

TEST (PluginProcessorTopology, ADuplicatedChildInstrumentShowsAsLoadingUntilItsOwnLoadCompletes)
{
    PluginProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (processor.loadPluginFromFileIfTopologyMatches (0, processor.getTrackLayoutRevision(),
                                                                juce::File (test::testInstrumentBundle())));
    // The load finishes through the message loop, so the test has to pump messages or it would
    // wait in vain.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return processor.hasHostedPlugin (0); }, 20000));

    ASSERT_TRUE (processor.duplicateTrack (0));
    // These checks come before any further pumping: the duplicate returns with its track in place
    // but the child not yet loaded, and only then is the busy state visible.
    EXPECT_FALSE (processor.hasHostedPlugin (1));
    EXPECT_TRUE (processor.getHostedPluginLoadState (1, processor.getTrackLayoutRevision()).busy);
    EXPECT_TRUE (processor.getStatusText (1).startsWith ("Restoring ")) << processor.getStatusText (1);

    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return processor.hasHostedPlugin (1); }, 20000));
    EXPECT_EQ (processor.getStatusText (1), processor.getStatusText (0));
    processor.releaseResources();
}

TEST (PluginProcessorTopology, DuplicatingPastOneHundredTwentyEightRoutesIsRefused)
{
    PluginProcessor processor;
    ASSERT_TRUE (processor.insertTrackAfter (0, false));

    // One hosted parameter each, so no two bindings match; track 0 holds two of them.
    for (int id = 1; id <= 127; ++id)
    {
        // Ids 1 and 2 go to track 0 and the other 125 to track 1. Duplicating track 0 would need
        // 127 + 2 = 129 routes; with a single route there the result would just fit into 128.
        auto route = trackRoute (id, 0, id <= 2 ? 0 : 1, ModulationDestination::note);
        route.targetKind = ModulationTargetKind::hosted;
        route.hostedTarget = test::hostedTarget ("p" + juce::String (id));
        Access::addRoute (processor, route);
    }

    const auto revision = processor.getTrackLayoutRevision();
    EXPECT_TRUE (leavesNoTrace (processor, [&] { EXPECT_FALSE (processor.duplicateTrack (0)); }));
    EXPECT_EQ (processor.getTrackCount(), 2);
    EXPECT_EQ (processor.getTrackLayoutRevision(), revision);
    // The refusal is complete: copying one of the two routes to reach 128 would fail here.
    EXPECT_EQ (processor.getModulationRoutes().size(), 127u);
}

TEST (PluginProcessorTopology, RefusedChangesTouchNothingAndOpenNoGesture)
{
    struct Case
    {
        const char* name;
        std::function<bool (PluginProcessor&)> change;
    };

    // Each case gets a processor with one track, so index 0 is the only valid one and index 1 lies
    // just past the end.
    const std::vector<Case> cases {
        { "remove the only track", [] (PluginProcessor& p) { return p.removeTrack (0); } },
        { "insert after a negative index", [] (PluginProcessor& p) { return p.insertTrackAfter (-1, false); } },
        { "insert after the end", [] (PluginProcessor& p) { return p.insertTrackAfter (1, false); } },
        { "duplicate past the end", [] (PluginProcessor& p) { return p.duplicateTrack (1); } },
        { "insert while the state lock is busy",
          [] (PluginProcessor& p) { return test::callWhileStateLockHeld (p, [&p] { return p.insertTrackAfter (0, false); }); } },
        { "duplicate while the state lock is busy",
          [] (PluginProcessor& p) { return test::callWhileStateLockHeld (p, [&p] { return p.duplicateTrack (0); }); } },
        { "insert during a restore", [] (PluginProcessor& p)
          {
              // The flag is lowered again before the lambda returns, so the comparison made
              // afterwards sees the refused change and not a restore still in progress.
              Access::setRestoreInProgress (p, true);
              const auto done = p.insertTrackAfter (0, false);
              Access::setRestoreInProgress (p, false);
              return done;
          } },
        { "duplicate during a restore", [] (PluginProcessor& p)
          {
              Access::setRestoreInProgress (p, true);
              const auto done = p.duplicateTrack (0);
              Access::setRestoreInProgress (p, false);
              return done;
          } },
    };

    for (const auto& refused : cases)
    {
        PluginProcessor processor;
        EXPECT_TRUE (leavesNoTrace (processor, [&] { EXPECT_FALSE (refused.change (processor)) << refused.name; }))
            << refused.name;
        EXPECT_EQ (processor.getTrackCount(), 1) << refused.name;
        EXPECT_EQ (processor.getTrackLayoutRevision(), 1u) << refused.name;
    }

    // Removal with two tracks, refused while busy or restoring.
    PluginProcessor processor;
    // Removal needs a second track here: with one track it is refused for being the last, which
    // would hide whether the busy lock or the restore was noticed.
    ASSERT_TRUE (processor.insertTrackAfter (0, false));
    EXPECT_TRUE (leavesNoTrace (processor, [&]
                                { EXPECT_FALSE (test::callWhileStateLockHeld (processor, [&] { return processor.removeTrack (1); })); }));
    Access::setRestoreInProgress (processor, true);
    EXPECT_FALSE (processor.removeTrack (1));
    Access::setRestoreInProgress (processor, false);
    EXPECT_EQ (processor.getTrackCount(), 2);
}

TEST (PluginProcessorTopology, RemovingATrackClosesTheGesturesItsChildLeftOpen)
{
    PluginProcessor processor;
    ASSERT_TRUE (processor.insertTrackAfter (0, false));
    auto track = processor.getTrackRuntime (1);

    // As two gestures begun in the child's editor would: counted on the track, open on the processor.
    track->openGestureCount.store (2);
    processor.beginHostStateChangeGesture();
    processor.beginHostStateChangeGesture();

    ASSERT_TRUE (processor.removeTrack (1));
    EXPECT_EQ (Access::gestureDepth (processor), 0);
    EXPECT_EQ (track->openGestureCount.load(), 0);
}

TEST (PluginProcessorTopology, ChangesSwapWhileAnotherThreadProcessesHostBlocks)
{
    test::ProcessorRig rig (256);
    auto& processor = *rig.processor;
    rig.addLevelTrack (0.25f);
    Access::addRoute (processor, trackRoute (1, 0, 1, ModulationDestination::volume, 0.5f));

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> outputFinite { true };

    // The host's audio thread, as the wrapper drives it: the callback lock around each block,
    // silence while processing is suspended.
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;

        while (running.load())
        {
            // Clearing comes first, so a block skipped during suspension is silent and does not
            // repeat the previous output.
            buffer.clear();
            // Scoped to one pass of the loop: the lock is released between blocks, which is where
            // a swap on the other thread gets in.
            const juce::ScopedLock callbackScope (processor.getCallbackLock());

            if (! processor.isSuspended())
                processor.processBlock (buffer, midi);

            for (int channel = 0; channel < 2; ++channel)
                if (! std::isfinite (buffer.getMagnitude (channel, 0, 256)))
                    outputFinite.store (false);

            blocks.fetch_add (1);
        }
    });

    // Waits until the audio thread is really processing; otherwise the changes could finish before
    // its first block.
    while (blocks.load() < 5)
        std::this_thread::yield();

    int swaps = 0;

    for (int round = 0; round < 20; ++round)
    {
        // The position moves with the round and the kind alternates, so insertions land at varying
        // places. Each round adds two tracks and removes the first: from 2 tracks, twenty rounds
        // lead to 22.
        swaps += processor.insertTrackAfter (round % processor.getTrackCount(), round % 2 == 0) ? 1 : 0;
        swaps += processor.duplicateTrack (1) ? 1 : 0;
        swaps += processor.removeTrack (0) ? 1 : 0;
    }

    // Read before the thread is told to stop, so blocks processed after the last change are not
    // counted.
    const auto blocksDuringChanges = blocks.load();
    running.store (false);
    // Joined before the checks, since the thread refers to locals of this test and must be
    // finished before they go.
    audio.join();

    EXPECT_EQ (swaps, 60);
    EXPECT_EQ (processor.getTrackCount(), 22);
    EXPECT_EQ (processor.getTrackLayoutRevision(), 2u + 60u);   // the rig's added track, then one per swap
    EXPECT_GT (blocksDuringChanges, 5);
    EXPECT_TRUE (outputFinite.load());
    EXPECT_EQ (Access::gestureDepth (processor), 0);
}
} // namespace quenova
