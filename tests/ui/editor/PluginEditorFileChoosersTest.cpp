#include "engine/TrackEngineTestAccess.h"
#include "processor/SampleFileFixtures.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "ui/editor/PluginEditor.h"
#include "ui/kit/FileChooserLauncher.h"
#include "ui/kit/UiClock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quenova
{
/** The track sessions and the update of the editor, for these tests only. */
struct PluginEditorChoosersTestAccess
{
    explicit PluginEditorChoosersTestAccess (PluginEditor& e) : editor (e) {}

    PluginEditor::TrackUiSession& session (int i) { return editor.trackSessions[static_cast<std::size_t> (i)]; }
    HostedEditorController::Session& hosted (int i) { return session (i).hostedEditor; }
    // Enters through the callback of the track's component, so the editor itself picks the sample
    // or the instrument chooser for that track.
    void load (int track) { session (track).component->onTrackAction (TrackAction::load); }
    void tick() { editor.timerCallback(); }
    // Calls the handler directly, without the message that normally delivers it. A pending flag
    // set earlier therefore stays set, which is why tests cancel the pending update before they
    // check updatePending() after a call.
    void runAsyncUpdate() { editor.handleAsyncUpdate(); }
    bool updatePending() { return editor.isUpdatePending(); }
    // Runs the load step alone, without the rest of the update. A test can so stop between a
    // finished load and the opening of its editor.
    void serviceLoad (int track)
    {
        editor.instrumentLoadController.service (track, session (track).instrumentLoad, session (track).hostedEditor);
    }

    PluginEditor& editor;
};

namespace
{
/** Keeps what the editor asks to choose, and answers it as the user would. */
class ChoosersTestLauncher final : public FileChooserLauncher
{
public:
    std::unique_ptr<juce::FileChooser> launch (const FileChooserRequest& request, FileChooserResultHandler handler) override
    {
        requests.push_back (request);
        handlers.push_back (std::move (handler));
        // A chooser that is never launched: the native dialog cannot be driven here.
        return std::make_unique<juce::FileChooser> (request.title, request.startLocation, request.filePatterns);
    }

    // Answers the newest open chooser first. After load (1) and load (0), the first answer goes to
    // track 0 and the second to track 1. The assertion returns from this function only, so the
    // calling test carries on after a failure.
    void answer (const juce::File& file)
    {
        ASSERT_FALSE (handlers.empty());
        auto handler = std::move (handlers.back());
        // The handler leaves the list before it runs, so a chooser opened from inside it can add
        // its own handler without being removed here.
        handlers.pop_back();
        handler (file);
    }

    // Grows with every launch and is not shortened by answer(), so back() is still the latest
    // request after its handler has gone.
    std::vector<FileChooserRequest> requests;
    std::vector<FileChooserResultHandler> handlers;
};

using ChoosersCodec = test::SampleFolderOnDisk::Codec;

/** A prepared processor with an instrument track 0 and a sample track 1, its editor, the chooser
    seam and a folder of sample files. */
class PluginEditorFileChoosersTest : public ::testing::Test
{
protected:
    PluginEditorFileChoosersTest()
    {
        processor->prepareToPlay (48000.0, 256);
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
        // used in a constructor. The track goes in before the editor exists, so the editor starts
        // with both tracks.
        EXPECT_TRUE (processor->insertTrackAfter (0, true));
        editor = std::make_unique<PluginEditor> (*processor);
        access = std::make_unique<PluginEditorChoosersTestAccess> (*editor);
    }

    ~PluginEditorFileChoosersTest() override
    {
        // The accessor holds a reference to the editor and the editor one to the processor, so
        // they go in that order. A test may have reset both already, and a second reset does
        // nothing.
        access.reset();
        editor.reset();
        launcher.handlers.clear();
        processor->releaseResources();
    }

    /** Runs the update with the clock 20 ms further each time until the condition holds. */
    bool serviceUntil (const std::function<bool()>& condition)
    {
        return test::pumpMessagesUntil ([&]
        {
            // Time moves before the update, so each pass is seen as a new moment. Calling the
            // update alone repeats the same moment.
            clock.advance (20);
            access->runAsyncUpdate();
            return condition();
        }, 20000);
    }

    /** Chooses the test instrument for track 0 and services until its editor window shows. */
    bool revealChosenInstrumentEditor()
    {
        access->load (0);
        launcher.answer (juce::File (test::testInstrumentBundle()));
        auto& hosted = access->hosted (0);
        // revealPending is also false before the mount has begun, so that test alone could end the
        // wait at once. The window must exist and be visible too.
        return serviceUntil ([&] { return ! hosted.revealPending && hosted.window != nullptr && hosted.window->isVisible(); });
    }

    // True means that loading has ended, not that it succeeded: a refused file also returns true.
    // Callers check the source path and the error themselves.
    bool loadSampleThroughChooser (const juce::File& file)
    {
        access->load (1);
        launcher.answer (file);
        return test::serviceSamplesUntil (*processor, [this] { return ! processor->isSampleLoading (1); });
    }

    // First, so that it outlives the editor's hosted editor windows and their delays.
    ManualUiClock clock;
    // Declared before the editor, so that it is destroyed after it.
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    std::unique_ptr<PluginEditor> editor;
    std::unique_ptr<PluginEditorChoosersTestAccess> access;
    ChoosersTestLauncher launcher;
    // Built before the constructor body makes the editor, and destroyed before the launcher it
    // refers to.
    ScopedFileChooserLauncher launcherScope { launcher };
    test::SampleFolderOnDisk samples;
};

//==============================================================================
TEST_F (PluginEditorFileChoosersTest, ASampleTrackChoosesWavAiffAndFlacAndStartsAtItsCurrentSample)
{
    const struct { const char* name; ChoosersCodec codec; } cases[] = {
        { "kick.wav", ChoosersCodec::wav }, { "snare.aiff", ChoosersCodec::aiff }, { "hat.flac", ChoosersCodec::flac },
    };

    // Path loaded in the round before. It is empty for kick.wav, which expects the music folder;
    // snare.aiff then expects to start at kick.wav, and hat.flac at snare.aiff.
    juce::String previous;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = samples.writeSample (c.name, c.codec);
        ASSERT_TRUE (loadSampleThroughChooser (file));

        // Refers into the launcher's vector, so it holds only until the next chooser is launched.
        const auto& request = launcher.requests.back();
        EXPECT_EQ (request.title, "Choose a sample");
        EXPECT_EQ (request.filePatterns, "*.wav;*.aif;*.aiff;*.flac");
        EXPECT_NE (request.flags & juce::FileBrowserComponent::canSelectFiles, 0);
        EXPECT_EQ (request.flags & juce::FileBrowserComponent::canSelectDirectories, 0);
        EXPECT_EQ (request.startLocation, previous.isEmpty() ? juce::File::getSpecialLocation (juce::File::userMusicDirectory)
                                                             : juce::File (previous));

        EXPECT_EQ (processor->getSampleSourcePath (1), file.getFullPathName());
        EXPECT_TRUE (processor->getSampleError (1).isEmpty());
        previous = file.getFullPathName();
    }

    // The instrument track's load action opens the instrument chooser instead.
    access->load (0);
    EXPECT_EQ (launcher.requests.back().filePatterns, InstrumentLoadController::instrumentFilePatterns());
}

TEST_F (PluginEditorFileChoosersTest, ARefusedSampleShowsItsSentenceOnTheTrackAndReplacesNothing)
{
    const auto good = samples.writeSample ("good.wav", ChoosersCodec::wav);
    ASSERT_TRUE (loadSampleThroughChooser (good));

    // Starts with the RIFF tag of a WAV file but has no WAVE tag after it, so the name and the
    // first four bytes look right while the content cannot be read.
    const char garbage[] = "RIFF this is not audio at all";
    const auto broken = samples.write ("broken.wav", juce::MemoryBlock (garbage, sizeof (garbage)));
    ASSERT_TRUE (loadSampleThroughChooser (broken));

    const auto error = processor->getSampleError (1);
    EXPECT_TRUE (error.isNotEmpty());
    EXPECT_EQ (processor->getSampleSourcePath (1), good.getFullPathName());
    // The error is in the processor as soon as loading ends; the tick brings it to the track's
    // shown name.
    access->tick();
    EXPECT_EQ (access->session (1).shownName, error);
}

TEST_F (PluginEditorFileChoosersTest, CancelledFolderAndVanishedFileResultsChangeNothing)
{
    // A loaded sample comes first, so that an unchanged track can be told from one that was empty
    // all along.
    const auto kept = samples.writeSample ("kept.wav", ChoosersCodec::wav);
    ASSERT_TRUE (loadSampleThroughChooser (kept));
    const auto vanishing = samples.writeSample ("vanishing.wav", ChoosersCodec::wav);

    // An empty File is what a cancelled JUCE chooser yields. The vanishing file is deleted while
    // its chooser is open, so it existed when the dialog came up but not when the answer arrives.
    const struct { const char* what; juce::File answer; bool removeFirst; } cases[] = {
        { "cancelled", juce::File(), false },
        { "a folder", samples.getFolder(), false },
        { "vanished before the load", vanishing, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        access->load (1);

        if (c.removeFirst)
        {
            ASSERT_TRUE (c.answer.deleteFile());
        }

        launcher.answer (c.answer);
        // Checked before any servicing: the answer must not even start a load. The run until idle
        // then catches one that would begin late.
        EXPECT_FALSE (processor->isSampleLoading (1));
        test::serviceSamplesUntilIdle (*processor);
        EXPECT_EQ (processor->getSampleSourcePath (1), kept.getFullPathName());
        EXPECT_TRUE (processor->getSampleError (1).isEmpty());
    }
}

TEST_F (PluginEditorFileChoosersTest, AResultAfterATrackChangeOrTheEditorClosedIsIgnored)
{
    const auto chosen = samples.writeSample ("late.wav", ChoosersCodec::wav);
    const auto instrument = juce::File (test::testInstrumentBundle());

    // Looks at every track, because a stale result could land on a different index than the one it
    // was chosen for. It uses the processor alone, so it still works once the editor is gone.
    const auto noSampleLoaded = [this, &chosen]
    {
        test::serviceSamplesUntilIdle (*processor);

        for (int i = 0; i < processor->getTrackCount(); ++i)
            EXPECT_NE (processor->getSampleSourcePath (i), chosen.getFullPathName()) << "track " << i;
    };

    // A track inserted while the dialog was open: the result belongs to another layout.
    access->load (1);
    access->load (0);
    // The new track goes in behind both others, so indexes 0 and 1 still mean the same tracks. The
    // results must be dropped all the same, as the layout has changed.
    ASSERT_TRUE (processor->insertTrackAfter (1, true));
    access->tick();
    // The instrument chooser was opened last, so it is answered first.
    launcher.answer (instrument);
    launcher.answer (chosen);
    noSampleLoaded();
    EXPECT_FALSE (access->session (0).instrumentLoad.pendingFile.has_value());
    EXPECT_FALSE (access->session (0).instrumentLoad.loadInFlight);
    EXPECT_FALSE (processor->hasHostedPlugin (0));

    // The editor closed while the dialog was open.
    access->load (1);
    access.reset();
    // The handler for track 1 outlives the editor here, and answering it must neither reach the
    // destroyed editor nor load the file.
    editor.reset();
    launcher.answer (chosen);
    noSampleLoaded();
}
//==============================================================================
TEST_F (PluginEditorFileChoosersTest, AChosenInstrumentLoadsThenItsEditorRevealsOnlyAfterStablePolls20MsApart)
{
    access->load (0);
    const auto request = launcher.requests.back();
   #if ! JUCE_MAC
    EXPECT_EQ (request.title, "Choose a VST3 instrument");
    EXPECT_EQ (request.filePatterns, "*.vst3");
   #endif
    EXPECT_NE (request.flags & juce::FileBrowserComponent::canSelectDirectories, 0);
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    EXPECT_EQ (request.startLocation,
               InstrumentLoadController::firstExistingFolder (InstrumentLoadController::instrumentFolders (home), home));

    // The bundle is a folder: that is what the user picks.
    const juce::File bundle (test::testInstrumentBundle());
    ASSERT_TRUE (bundle.isDirectory());
    launcher.answer (bundle);
    EXPECT_TRUE (access->updatePending());

    // The load finishes and the reopen starts the mount; without time passing nothing shows.
    auto& hosted = access->hosted (0);
    // The clock is not advanced in this loop, so the mount starts but no time passes for its
    // polls.
    ASSERT_TRUE (test::pumpMessagesUntil ([&]
    {
        access->runAsyncUpdate();
        return hosted.revealPending;
    }, 20000));
    EXPECT_TRUE (processor->hasHostedPlugin (0));
    EXPECT_FALSE (hosted.openAfterLoad);
    EXPECT_EQ (access->session (0).instrumentLoad.topologyToken, 0u);

    // Ten updates at one clock time do not add up to stable polls: the window exists but stays
    // hidden and unprimed.
    for (int pass = 0; pass < 10; ++pass)
        access->runAsyncUpdate();

    ASSERT_NE (hosted.window, nullptr);
    EXPECT_FALSE (hosted.window->isVisible());
    EXPECT_FALSE (hosted.primed);

    // Work left waiting is retried by the tick, never by the update itself.
    editor->cancelPendingUpdate();
    access->runAsyncUpdate();
    EXPECT_FALSE (access->updatePending());

    auto passes = 0;
    ASSERT_TRUE (serviceUntil ([&] { ++passes; return ! hosted.revealPending; }));
    EXPECT_GE (passes, 4);   // two stable polls before priming, two after
    ASSERT_NE (hosted.window, nullptr);
    EXPECT_TRUE (hosted.window->isVisible());
    EXPECT_EQ (hosted.window->getName(), "Hosted Instrument - Track 01");
    EXPECT_EQ (hosted.mountId, 0u);

    // Closing the window ends the editing of a step's parameter locks.
    processor->setParameterEditTarget (0, 5);
    // The tick copies the processor's edit target into the session, which gives the close below a
    // shown step to clear.
    access->tick();
    ASSERT_EQ (access->session (0).shownEditTargetStep, 5);
    hosted.window->closeButtonPressed();
    EXPECT_EQ (processor->getParameterEditTarget (0), -1);
    EXPECT_EQ (access->session (0).shownEditTargetStep, -1);
    // Closing also runs through a mount and raises revealPending, so the window's state is settled
    // only after this wait.
    ASSERT_TRUE (serviceUntil ([&] { return ! hosted.revealPending; }));
    EXPECT_TRUE (hosted.window == nullptr || ! hosted.window->isVisible());

    // A parked edit target opens the editor again through the update.
    hosted.pendingEditTarget = 7;
    editor->cancelPendingUpdate();
    access->runAsyncUpdate();
    EXPECT_FALSE (access->updatePending());   // the mount it started is polled from the tick on
    EXPECT_EQ (hosted.pendingEditTarget, -1);
    EXPECT_TRUE (hosted.revealPending);
    EXPECT_EQ (processor->getParameterEditTarget (0), 7);
    ASSERT_TRUE (serviceUntil ([&] { return ! hosted.revealPending; }));
    ASSERT_NE (hosted.window, nullptr);
    EXPECT_TRUE (hosted.window->isVisible());

    hosted.window->closeButtonPressed();
    ASSERT_TRUE (serviceUntil ([&] { return ! hosted.revealPending; }));
}

TEST_F (PluginEditorFileChoosersTest, ACloseTheEngineRefusesWaitsAndIsRetriedByTheUpdate)
{
    ASSERT_TRUE (revealChosenInstrumentEditor());
    auto& hosted = access->hosted (0);
    auto& engine = *processor->getTrackRuntime (0)->engine;
    processor->setParameterEditTarget (0, 3);

    // A child operation runs: the closing mount cannot start yet.
    TrackEngineTestAccess::setChildOperation (engine, true);
    // The refused close is parked in closeRequested. Until the engine accepts it, the edit target
    // stays at 3 and the window keeps its content.
    hosted.window->closeButtonPressed();
    EXPECT_TRUE (hosted.closeRequested);
    EXPECT_TRUE (access->updatePending());
    EXPECT_EQ (processor->getParameterEditTarget (0), 3);
    ASSERT_NE (hosted.window->getContentComponent(), nullptr);

    editor->cancelPendingUpdate();
    // One try while the engine is still busy: the request stays parked and no further update is
    // queued, so the retry does not spin the message loop.
    access->runAsyncUpdate();
    EXPECT_TRUE (hosted.closeRequested);
    EXPECT_FALSE (access->updatePending());

    TrackEngineTestAccess::setChildOperation (engine, false);
    access->runAsyncUpdate();
    EXPECT_FALSE (hosted.closeRequested);
    // The edit target is released as soon as the close is accepted, while the window is checked
    // only after the closing mount has ended.
    EXPECT_EQ (processor->getParameterEditTarget (0), -1);
    ASSERT_TRUE (serviceUntil ([&] { return ! hosted.revealPending; }));
    ASSERT_NE (hosted.window, nullptr);
    EXPECT_FALSE (hosted.window->isVisible());
}

TEST_F (PluginEditorFileChoosersTest, AWindowWithoutAMountShowsOnceItsInstrumentStaysSettled)
{
    ASSERT_TRUE (revealChosenInstrumentEditor());
    auto& hosted = access->hosted (0);
    // With the timer stopped and the update cancelled, the passes below are the ones the test
    // makes itself.
    editor->stopTimer();
    editor->cancelPendingUpdate();

    // A window that only waits for its instrument: no mount to poll.
    hosted.window->hideEditor();
    hosted.target = processor->getTrackRuntime (0);
    hosted.revealPending = true;
    // Layout, load and edit target are recorded as they stand now, so the wait finds its
    // instrument unchanged at each poll.
    hosted.mountTopologyGeneration = processor->getTrackLayoutRevision();
    hosted.mountLoadGeneration = hosted.target->engine->getLoadGeneration();
    hosted.mountEditTarget = processor->getParameterEditTarget (0);

    for (int pass = 0; pass < 5; ++pass)
        access->runAsyncUpdate();

    EXPECT_TRUE (hosted.revealPending);
    EXPECT_FALSE (hosted.window->isVisible());

    auto passes = 0;
    ASSERT_TRUE (serviceUntil ([&] { ++passes; return ! hosted.revealPending; }));
    // Two passes suffice here, against four for a mounted editor, which needs two stable polls
    // before priming and two after.
    EXPECT_GE (passes, 2);
    EXPECT_TRUE (hosted.window->isVisible());
    EXPECT_EQ (hosted.mountDeadline, 0.0);

    hosted.window->closeButtonPressed();
    EXPECT_TRUE (serviceUntil ([&] { return ! hosted.revealPending; }));
}

TEST_F (PluginEditorFileChoosersTest, AReopenAfterALoadGivesUpAfterThirtySeconds)
{
    access->load (0);
    launcher.answer (juce::File (test::testInstrumentBundle()));
    // Pumping messages would otherwise let the editor's timer or queued update service the reopen
    // before the deadline can pass.
    editor->stopTimer();
    editor->cancelPendingUpdate();
    auto& load = access->session (0).instrumentLoad;
    auto& hosted = access->hosted (0);

    // Let the load finish without servicing the reopen, then let its 30 s pass.
    ASSERT_TRUE (test::pumpMessagesUntil ([&]
    {
        // The load is looked up by the token the session kept, so this must run before the token
        // returns to 0. A plugin that is present but still busy does not count as finished.
        const auto state = processor->getHostedPluginLoadState (0, load.topologyToken);
        return state.hasPlugin && ! state.busy;
    }, 20000));
    // Sets the wish to reopen but does not open anything, so the 30 s start from the clock's
    // present time.
    access->serviceLoad (0);
    ASSERT_TRUE (hosted.openAfterLoad);
    // One millisecond past the limit of 30000, so the next update finds the deadline expired and
    // drops the reopen, its deadline and the token together.
    clock.advance (30001);
    access->runAsyncUpdate();

    EXPECT_FALSE (hosted.openAfterLoad);
    EXPECT_EQ (hosted.openAfterLoadDeadline, 0.0);
    EXPECT_EQ (load.topologyToken, 0u);
    EXPECT_FALSE (hosted.revealPending);
    EXPECT_EQ (hosted.window, nullptr);
}

TEST (InstrumentChooserStart, TakesThePlatformsFirstExistingPluginFolderElseHome)
{
    test::SampleFolderOnDisk place;
    const auto folder = place.getFolder().getChildFile ("plugins");
    ASSERT_TRUE (folder.createDirectory());
    // Exists on disk but is not a folder, so a check for mere existence would wrongly pick it.
    const auto plainFile = place.write ("not-a-folder", juce::MemoryBlock (4, true));
    const auto missing = place.child ("missing");
    const auto home = place.getFolder();

    // The missing path and the plain file are passed over and the third entry wins. Without that
    // entry, the next check falls back to home.
    EXPECT_EQ (InstrumentLoadController::firstExistingFolder ({ missing, plainFile, folder }, home), folder);
    EXPECT_EQ (InstrumentLoadController::firstExistingFolder ({ missing, plainFile }, home), home);

   #if JUCE_MAC
    EXPECT_EQ (InstrumentLoadController::instrumentFolders (home), juce::Array<juce::File> ({ home.getChildFile ("Library/Audio/Plug-Ins") }));
   #else
    // The order matters, since the first existing folder is taken: the user's own .vst3 folder
    // comes before the system-wide ones.
    EXPECT_EQ (InstrumentLoadController::instrumentFolders (home),
               juce::Array<juce::File> ({ home.getChildFile (".vst3"), juce::File ("/usr/lib/vst3"), juce::File ("/usr/local/lib/vst3") }));
   #endif
}
} // namespace
} // namespace quenova
