/*
 * Runs loads of the test instrument bundles through the load controller and the hosted-editor
 * controller, and checks what each track's sessions hold at every stage. A test calls choose() to
 * hand over a file, then pumps messages while servicePass() polls the load, reopens the editor
 * after it and mounts the window. The hooks compare knownTopology with the processor's layout
 * revision, so a test that changes the tracks must update knownTopology itself before loads are
 * accepted again. The manual clock moves only in servicePass().
 */
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "ui/kit/UiClock.h"
#include "ui/track/InstrumentLoadController.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace quenova
{
namespace
{
/** A prepared processor with two instrument tracks, both controllers wired the way the editor
    wires them, and the editor's service pass for them (load polling, the reopen after a load,
    the mount and reveal), 20 ms of the manual clock apart. */
class InstrumentLoadControllerTest : public ::testing::Test
{
protected:
    // The controllers keep no session here; the fixture owns both and passes them in with each
    // call.
    struct TrackSessions
    {
        InstrumentLoadController::Session load;
        HostedEditorController::Session editor;
    };

    void SetUp() override
    {
        processor->prepareToPlay (48000.0, 256);
        ASSERT_TRUE (processor->insertTrackAfter (0, false));
        // Read after the insertion: with an older revision isInStep() would be false from the
        // start and the hooks would report a stale layout.
        knownTopology = processor->getTrackLayoutRevision();

        editors.canOpenEditors = [this] { return isInStep(); };
        editors.currentTopologyGeneration = [this] { return knownTopology; };
        editors.requestService = [] {};
        loads.isTopologyCurrent = [this] { return isInStep(); };
        loads.getTopologyGeneration = [this] { return knownTopology; };
        // The fixed bound of 2 matches the size of sessions, which onLoadCompleted indexes with
        // the track; the track count covers a layout that has become shorter.
        loads.isTrackAvailable = [this] (int track) { return track >= 0 && track < 2 && track < processor->getTrackCount(); };
        loads.requestService = [this] { ++serviceRequests; };
        // The reopen must be armed before this callback runs. The deadline can match exactly only
        // if it was set at the present clock value, because the clock moves on at the end of each
        // servicePass().
        loads.onLoadCompleted = [this] (int track)
        {
            completed.push_back (track);
            const auto& armed = sessions[static_cast<std::size_t> (track)].editor;
            EXPECT_TRUE (armed.openAfterLoad);
            EXPECT_EQ (armed.openAfterLoadSerial, processor->getHostedPluginRevision (track));
            EXPECT_EQ (armed.openAfterLoadDeadline, clock.nowMilliseconds() + HostedEditorController::openAfterLoadDeadlineMilliseconds);
        };
    }

    // dismount() is repeated until it returns true, with messages running in between, so that no
    // editor is left mounted when the processor releases its resources.
    void TearDown() override
    {
        for (int track = 0; track < 2; ++track)
            test::pumpMessagesUntil ([&] { return editors.dismount (track, sessions[static_cast<std::size_t> (track)].editor, true); });

        // Asks with the processor's own revision, so the query fits the layout whatever a test
        // left in knownTopology. A load still running has to end before releaseResources().
        test::pumpMessagesUntil ([this] { return ! processor->getHostedPluginLoadState (0, processor->getTrackLayoutRevision()).busy; });
        processor->releaseResources();
    }

    // The count matters as well as the revision, since the fixture has sessions for exactly two
    // tracks.
    bool isInStep() const
    {
        return knownTopology == processor->getTrackLayoutRevision() && processor->getTrackCount() == 2;
    }

    /** One pass of the editor's asynchronous update over both tracks. */
    void servicePass()
    {
        for (int track = 0; track < 2; ++track)
        {
            auto& s = sessions[static_cast<std::size_t> (track)];
            // Comes first because a load that ends here can arm openAfterLoad, which the next step
            // then handles in the same pass.
            loads.service (track, s.load, s.editor);

            // The token is needed to ask for the load state while a reopen is armed, so it is
            // cleared only once serviceOpenAfterLoad() returns true.
            if (s.editor.openAfterLoad
                && editors.serviceOpenAfterLoad (track, s.editor, processor->getHostedPluginLoadState (track, s.load.topologyToken)))
                s.load.topologyToken = 0;

            editors.serviceMount (track, s.editor);
        }

        clock.advance (20);
    }

    // The pass runs before each look at the condition, so the condition sees the state that pass
    // has left.
    bool serviceUntil (const std::function<bool()>& condition)
    {
        return test::pumpMessagesUntil ([&] { servicePass(); return condition(); }, 20000);
    }

    // Work moves from the load to the armed reopen and on to the reveal, so a track is idle only
    // when all three are done.
    bool serviceUntilIdle (int track = 0)
    {
        auto& s = sessions[static_cast<std::size_t> (track)];
        return serviceUntil ([&] { return ! InstrumentLoadController::needsService (s.load) && ! s.editor.openAfterLoad
                                          && ! s.editor.revealPending; });
    }

    void choose (int track, const juce::String& path)
    {
        auto& s = sessions[static_cast<std::size_t> (track)];
        loads.load (track, juce::File (path), s.load, s.editor);
    }

    TrackSessions& track0() { return sessions[0]; }

    // Declaration order counts: the processor is built before the controllers that refer to it and
    // destroyed after them, and the sessions with their windows go before the controllers.
    ManualUiClock clock;
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    HostedEditorController editors { *processor };
    InstrumentLoadController loads { *processor, editors };
    std::array<TrackSessions, 2> sessions;
    std::uint64_t knownTopology = 0;
    int serviceRequests = 0;
    std::vector<int> completed;
};

TEST_F (InstrumentLoadControllerTest, ALoadClosesTheOpenEditorAndReopensItForTheNewInstrument)
{
    choose (0, test::testInstrumentBundle());
    EXPECT_TRUE (track0().load.loadInFlight);
    EXPECT_GT (serviceRequests, 0);
    ASSERT_TRUE (serviceUntilIdle()) << processor->getStatusText (0);
    EXPECT_EQ (completed, std::vector<int> { 0 });
    ASSERT_NE (track0().editor.window, nullptr);
    EXPECT_TRUE (track0().editor.window->isVisible());
    EXPECT_EQ (track0().load.topologyToken, 0u);

    // A second load while the window shows: the window goes at once, and comes back for the new one.
    const juce::Component::SafePointer<HostedEditorWindow> first (track0().editor.window.get());
    const auto revision = processor->getHostedPluginRevision (0);
    choose (0, test::testInstrumentBundle());
    // A SafePointer turns null when its component is deleted, so choose() itself has destroyed the
    // window: no service pass has run since.
    EXPECT_EQ (first, nullptr);
    ASSERT_TRUE (serviceUntilIdle());
    EXPECT_EQ (processor->getHostedPluginRevision (0), revision + 1);
    EXPECT_EQ (completed, (std::vector<int> { 0, 0 }));
    ASSERT_NE (track0().editor.window, nullptr);
    EXPECT_TRUE (track0().editor.window->isVisible());
}

// Three choices in a row: the first is in flight, the second waits, and the third takes the
// second's place.
TEST_F (InstrumentLoadControllerTest, WhileALoadRunsOnlyTheLastChoiceWaitsAndOnlyItReopens)
{
    choose (0, test::testInstrumentBundle());
    ASSERT_TRUE (track0().load.loadInFlight);
    choose (0, test::testInstrumentNoMidiBundle());
    choose (0, test::testInstrumentBundle());
    ASSERT_TRUE (track0().load.pendingFile.has_value());
    EXPECT_EQ (track0().load.pendingFile->getFullPathName(), juce::File (test::testInstrumentBundle()).getFullPathName());

    ASSERT_TRUE (serviceUntilIdle()) << processor->getStatusText (0);
    EXPECT_EQ (completed, std::vector<int> { 0 });   // the first load armed nothing
    // Two loads took effect, the first and the third. The middle bundle has no MIDI input and
    // would have left a "Load failed" status.
    EXPECT_EQ (processor->getHostedPluginRevision (0), 2u);
    EXPECT_TRUE (processor->getStatusText (0).startsWith ("Loaded")) << processor->getStatusText (0);
}

TEST_F (InstrumentLoadControllerTest, ATrackLayoutChangeDropsTheWaitingFile)
{
    choose (0, test::testInstrumentBundle());
    choose (0, test::testInstrumentBundle());
    ASSERT_TRUE (track0().load.pendingFile.has_value());

    // Pumps messages without servicePass(), so the first load can end while the waiting file stays
    // where it is.
    ASSERT_TRUE (test::pumpMessagesUntil ([this] { return ! processor->getHostedPluginLoadState (0, knownTopology).busy; }, 20000));
    // Inserting and removing a track brings the count back to 2, so only the changed revision
    // tells the two layouts apart.
    ASSERT_TRUE (processor->insertTrackAfter (1, false));
    ASSERT_TRUE (processor->removeTrack (2));
    knownTopology = processor->getTrackLayoutRevision();   // the editor rebuilt its sessions

    // The fixture is in step again, but the session's token still belongs to the old layout, and
    // one pass must clear it out.
    servicePass();
    EXPECT_FALSE (track0().load.pendingFile.has_value());
    EXPECT_FALSE (track0().load.loadInFlight);
    EXPECT_EQ (track0().load.topologyToken, 0u);
    EXPECT_FALSE (track0().editor.openAfterLoad);
    // Gives a load started by mistake time to show. The revision of 1 stands for the first load
    // alone.
    test::pumpMessagesFor (50);
    EXPECT_EQ (processor->getHostedPluginRevision (0), 1u);
}

TEST_F (InstrumentLoadControllerTest, AFailedLoadShowsWhyAndArmsNoReopen)
{
    choose (0, test::testInstrumentNoMidiBundle());
    ASSERT_TRUE (serviceUntilIdle());
    EXPECT_EQ (processor->getStatusText (0), "Load failed: The selected child is not a MIDI instrument.");
    EXPECT_TRUE (completed.empty());
    EXPECT_FALSE (track0().editor.openAfterLoad);
    // With no reopen armed, servicePass() has no part in clearing the token; the load controller
    // must do it when the load fails.
    EXPECT_EQ (track0().load.topologyToken, 0u);
    EXPECT_EQ (track0().editor.window, nullptr);
}

TEST_F (InstrumentLoadControllerTest, AChoiceWaitsForAnEditorMountInsteadOfBeingRefused)
{
    choose (0, test::testInstrumentBundle());
    ASSERT_TRUE (serviceUntilIdle());

    // A mount the track's hosted-editor session does not know of, as a parameter learn opens.
    auto& engine = *processor->getTrackRuntime (0)->engine;
    const auto mountId = engine.beginHostedEditorMount (false);
    ASSERT_NE (mountId, 0u);
    const auto revision = processor->getHostedPluginRevision (0);

    choose (0, test::testInstrumentBundle());
    // One pass with the mount still open must leave the file waiting, with the revision unchanged.
    servicePass();
    EXPECT_TRUE (track0().load.pendingFile.has_value());
    EXPECT_FALSE (track0().load.loadInFlight);
    EXPECT_EQ (processor->getHostedPluginRevision (0), revision);

    // Once the mount is cancelled, the waiting file loads without a second choose().
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return engine.cancelHostedEditorMount (mountId); }));
    ASSERT_TRUE (serviceUntilIdle()) << processor->getStatusText (0);
    EXPECT_EQ (processor->getHostedPluginRevision (0), revision + 1);
}

TEST_F (InstrumentLoadControllerTest, RequestsThatCannotApplyChangeNothing)
{
    choose (0, test::testInstrumentBundle());
    ASSERT_TRUE (serviceUntilIdle());
    ASSERT_NE (track0().editor.window, nullptr);
    // A marker value: if a refused request reset the editor session, the 4 would be gone.
    track0().editor.pendingEditTarget = 4;

    struct Case
    {
        const char* name;
        int track;
        juce::String path;
        bool inStep;
    };

    const Case cases[] {
        { "missing file", 0, "/nonexistent/Quenova Missing.vst3", true },
        { "empty path", 0, {}, true },
        { "track out of range", 2, test::testInstrumentBundle(), true },
        { "sessions out of step", 0, test::testInstrumentBundle(), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // One above the real revision makes isInStep() false, which is how the last case gets its
        // stale sessions.
        knownTopology = c.inStep ? processor->getTrackLayoutRevision() : processor->getTrackLayoutRevision() + 1;
        // The out-of-range case also borrows track 0's sessions, as there is no third entry to
        // pass.
        auto& s = sessions[0];
        loads.load (c.track, juce::File (c.path), s.load, s.editor);
        EXPECT_FALSE (s.load.pendingFile.has_value());
        EXPECT_FALSE (s.load.loadInFlight);
        ASSERT_NE (s.editor.window, nullptr);
        EXPECT_TRUE (s.editor.window->isVisible());
        EXPECT_EQ (s.editor.pendingEditTarget, 4);
    }

    // The last case leaves knownTopology one too high; this brings the fixture back in step before
    // TearDown() dismounts the editors.
    knownTopology = processor->getTrackLayoutRevision();
}

TEST (InstrumentLoadChooser, PicksBundleFoldersAndOnlyThisPlatformsFormats)
{
    // A VST3 plug-in can be a bundle, which is a folder on disk, so the chooser has to accept
    // folders as well as files.
    EXPECT_NE (InstrumentLoadController::instrumentChooserFlags & juce::FileBrowserComponent::canSelectDirectories, 0);
    EXPECT_NE (InstrumentLoadController::instrumentChooserFlags & juce::FileBrowserComponent::canSelectFiles, 0);
    EXPECT_TRUE (InstrumentLoadController::instrumentFilePatterns().contains ("*.vst3"));
   #if JUCE_MAC
    EXPECT_TRUE (InstrumentLoadController::instrumentFilePatterns().contains ("*.component"));
   #else
    EXPECT_FALSE (InstrumentLoadController::instrumentFilePatterns().contains ("*.component"));
   #endif
}
} // namespace
} // namespace quenova
