/*
 * Drives a track engine through asynchronous loads of child plug-ins and checks what stays behind:
 * status text, child-operation flag, quarantine markers on disk, step locks, saved snapshot and
 * revision counters. A load returns to the caller before its outcome is known, so the tests pump
 * messages until the status or the flag changes and read results after that. The fixture joins a
 * private quarantine folder, an engine inside a processor double and a fake format whose scans and
 * creations can be held, which lets a test stop a load at a chosen stage and look at it. The
 * environment variable naming the folder must be set before the engine exists and put back after
 * it is gone.
 */
#include "engine/TrackEngine.h"
#include "hosting/PluginLoadQuarantine.h"

#include "engine/TrackEngineTestAccess.h"
#include "engine/TrackProcessorDouble.h"
#include "support/FakePluginFormat.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace quenova
{

namespace
{
using Access = TrackEngineTestAccess;

/** Points the quarantine at a fresh folder of its own for the test's lifetime, then puts the
    environment back as it was.
*/
class ScopedQuarantineDirectory
{
public:
    // The folder is only named here, not created. The fresh Uuid keeps runs that share the
    // temporary directory from seeing each other's markers.
    ScopedQuarantineDirectory()
        : directory (juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("quenova-child-loading-" + juce::Uuid().toString()))
    {
        // The text is copied into a juce::String before setenv runs, because setenv may invalidate
        // the pointer that getenv returned.
        if (const auto* value = std::getenv (variable))
            previous = juce::String (value);

        ::setenv (variable, directory.getFullPathName().toRawUTF8(), 1);
    }

    ~ScopedQuarantineDirectory()
    {
        // Testing for a value rather than for empty text keeps two cases apart: a variable that
        // was set to nothing is set to nothing again, and one that did not exist is removed.
        if (previous.has_value())
            ::setenv (variable, previous->toRawUTF8(), 1);
        else
            ::unsetenv (variable);

        directory.deleteRecursively();
    }

    // Lists the folder anew on each call and does not descend into subfolders. A folder that does
    // not exist gives an empty array, so a quarantine that was never written to counts as having
    // no markers.
    juce::Array<juce::File> markers() const
    {
        return directory.findChildFiles (juce::File::findFiles, false, "*.json");
    }

    // Public so that tests can place their files beside it. Siblings stay out of the marker
    // listing, but they also escape this class's cleanup and need their own.
    const juce::File directory;

private:
    static constexpr auto variable = "QUENOVA_QUARANTINE_DIRECTORY";
    std::optional<juce::String> previous;
};

/** Makes a marker of `identity` that no living process holds: the trace of a crashed load. */
void leaveDeadMarker (const juce::String& identity)
{
    // The live marker's name supplies the part before its first "-": from "ab12-rest.json" comes
    // "ab12", and the copy becomes "ab12-" plus a new Uuid and ".json". The copy must be made
    // before clearAttempt, while the live file still exists to be copied.
    const juce::File live (PluginLoadQuarantine::markAttemptStarted (identity, "scan"));
    const auto hash = live.getFileName().upToFirstOccurrenceOf ("-", false, false);
    // A failed ASSERT returns from this helper only. The calling test records the failure but
    // carries on with its next statement.
    ASSERT_TRUE (live.copyFileTo (live.getSiblingFile (hash + "-" + juce::Uuid().toString() + ".json")));
    PluginLoadQuarantine::clearAttempt (live.getFullPathName());
    ASSERT_TRUE (PluginLoadQuarantine::isQuarantined (identity));
}

/** A format whose plug-ins are created from an identifier other than the scanned file's path,
    as an Audio Unit's are. Creation notes the quarantine markers present at that moment and then
    fails, so a test sees what a load in flight has written.
*/
class IdentifiedPluginFormat final : public juce::AudioPluginFormat
{
public:
    static constexpr auto identifier = "Identified:Synths/quenova-test";

    // Takes the one path it will answer for and the folder it reads when a creation begins. Both
    // are fixed for the format's lifetime.
    IdentifiedPluginFormat (juce::String fileToClaim, juce::File quarantineDirectoryToWatch)
        : file (std::move (fileToClaim)), quarantineDirectory (std::move (quarantineDirectoryToWatch))
    {
    }

    /** "identity stage" of every marker present when creation began, sorted. */
    juce::StringArray markersAtCreation;

    juce::String getName() const override { return "Identified"; }

    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& path) override
    {
        // Any other path leaves the results untouched, so the format can sit beside the runtime's
        // other formats without claiming their files.
        if (path != file)
            return;

        // The array owns the new description; the returned pointer is used just to fill it in.
        auto* description = results.add (new juce::PluginDescription());
        description->name = "Identified Instrument";
        description->pluginFormatName = getName();
        // Differs from the scanned path on purpose: the engine then has one identity to mark for
        // the scan and another for the instantiation.
        description->fileOrIdentifier = identifier;
        description->isInstrument = true;
        description->uniqueId = 7;
    }

    // The format manager also asks it about the identifier before creating the plug-in.
    bool fileMightContainThisPluginType (const juce::String& path) override { return path == file || path == identifier; }
    juce::String getNameOfPluginFromIdentifier (const juce::String& id) override { return id; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    // False fits a creation that runs its callback before returning and so does not need the
    // message loop to turn meanwhile.
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

protected:
    // Reads the markers first and reports failure afterwards, since the callback ends the attempt
    // and its markers may be gone once it has run. The null instance and the error text reach the
    // engine, which shows them as "Load failed: Not really an instrument."
    void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
    {
        for (const auto& marker : quarantineDirectory.findChildFiles (juce::File::findFiles, false, "*.json"))
        {
            const auto content = juce::JSON::parse (marker);
            markersAtCreation.add (content["identity"].toString() + " " + content["stage"].toString());
        }

        // Directory listings come in no promised order, so sorting makes the result comparable.
        // The sort is case-sensitive: an absolute path starting with "/" comes before text
        // starting with "I".
        markersAtCreation.sort (false);
        callback (nullptr, "Not really an instrument.");
    }

private:
    const juce::String file;
    const juce::File quarantineDirectory;
};

/** An instrument track with the fake format added to its runtime; the real VST3 test
    instruments are found through the runtime's default formats.
*/
class TrackEngineChildLoading : public ::testing::Test
{
protected:
    // The raw pointer is taken before ownership moves to the runtime. It lets tests steer the fake
    // format, and it is valid only while the engine lives.
    TrackEngineChildLoading()
    {
        auto format = std::make_unique<test::FakePluginFormat>();
        fakeFormat = format.get();
        engine().getHostedRuntime().addPluginFormatForTesting (std::move (format));
    }

    // This body runs before the members are destroyed, so the engine still exists while the files
    // are deleted. The list holds plain text files as well as folders, and deleteRecursively
    // removes both.
    ~TrackEngineChildLoading() override
    {
        for (const auto& folder : fakeFolders)
            folder.deleteRecursively();
    }

    // Dereferences the processor, so it must not be called once a test has reset it.
    TrackEngine& engine() { return processor->getEngine(); }

    /** A folder standing for a plug-in file, holding what the fake format is told it holds. */
    juce::File makeFakeFile (std::initializer_list<test::FakePluginSpec> plugins)
    {
        // Placed next to the quarantine folder, not inside it, and registered under its full path.
        // An empty list registers nothing, which leaves the path free for another format to claim.
        const auto folder = quarantine.directory.getSiblingFile ("quenova-fake-plugin-" + juce::Uuid().toString());
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE (folder.createDirectory());
        fakeFolders.push_back (folder);

        for (const auto& plugin : plugins)
            fakeFormat->registerPlugin (folder.getFullPathName(), plugin);

        return folder;
    }

    /** Loads `file` and waits until the engine has let go of the child-operation flag. */
    bool loadAndWait (const juce::File& file)
    {
        // The flag is already up when this call returns, so the wait below cannot succeed before
        // the load has begun. A true result means that the operation ended, not that it worked;
        // callers still check the status.
        engine().loadPluginFromFile (file);
        return test::pumpMessagesUntil ([this] { return ! Access::isChildOperationRunning (engine()); }, 20000);
    }

    // Compares the whole text and returns false if it does not appear within the limit. An
    // intermediate status such as "Loading Fake Instrument..." is caught reliably when the load is
    // held at that stage.
    bool waitForStatus (const juce::String& status)
    {
        return test::pumpMessagesUntil ([this, status] { return engine().getStatusText() == status; }, 20000);
    }

    // Asks a format manager of its own for the name the bundle reports, so the expected "Loaded
    // ..." text need not be hard-coded. It returns an empty string when no format recognises the
    // bundle, which the caller has to rule out.
    static juce::String vst3Name (const juce::String& bundle)
    {
        juce::AudioPluginFormatManager formats;
        formats.addDefaultFormats();
        juce::OwnedArray<juce::PluginDescription> found;

        for (auto* format : formats.getFormats())
            format->findAllTypesForFile (found, bundle);

        return found.isEmpty() ? juce::String() : found.getFirst()->name;
    }

    // Must stay the first member. Members are built in order and destroyed in reverse, so the
    // variable is set before the processor creates its engine, and the folder is deleted after
    // that engine has gone.
    ScopedQuarantineDirectory quarantine;
    std::unique_ptr<test::TrackProcessorDouble> processor = std::make_unique<test::TrackProcessorDouble> (false);
    // Borrowed from the runtime, which owns it. It dangles after processor.reset().
    test::FakePluginFormat* fakeFormat = nullptr;
    // Paths the destructor deletes. Tests add their own plain files here too.
    std::vector<juce::File> fakeFolders;
};

//==============================================================================
TEST_F (TrackEngineChildLoading, ANewEngineSaysNoChildIsLoaded)
{
    // The starting point for later tests, which expect revision 1 after the first load and 2 after
    // the next change.
    EXPECT_EQ (engine().getStatusText(), "No child instrument loaded");
    EXPECT_EQ (engine().getHostedPluginRevision(), 0u);
}

TEST_F (TrackEngineChildLoading, EveryFileEndsWithTheStatusItsContentsCallForAndLeavesNoMarkerOrFlag)
{
    // Written beside the quarantine folder and added to the fixture's list, so it is removed even
    // if an assertion ends the test early.
    const auto notAPlugin = quarantine.directory.getSiblingFile ("quenova-not-a-plugin-" + juce::Uuid().toString() + ".txt");
    ASSERT_TRUE (notAPlugin.replaceWithText ("plain text"));
    fakeFolders.push_back (notAPlugin);
    // Only a folder is a VST3 bundle here; the format would look for a library inside this file.
    const auto plainFileNamedVst3 = notAPlugin.getSiblingFile ("quenova-plain-" + juce::Uuid().toString() + ".vst3");
    ASSERT_TRUE (plainFileNamedVst3.replaceWithText ("plain text"));
    fakeFolders.push_back (plainFileNamedVst3);

    test::FakePluginSpec effect;
    effect.name = "Fake Effect";
    effect.isInstrument = false;
    test::FakePluginSpec broken;
    broken.name = "Fake Broken";
    broken.creationError = "The fake refused to be created.";
    test::FakePluginSpec noMidi;
    noMidi.acceptsMidi = false;

    const auto instrumentName = vst3Name (test::testInstrumentBundle());
    ASSERT_TRUE (instrumentName.isNotEmpty());

    const struct
    {
        const char* title;
        juce::File file;
        // Handed to the test bundle through the environment, so it has to be set before the load
        // starts.
        const char* variant;
        juce::String status;
    } cases[] = {
        { "the VST3 test instrument", juce::File (test::testInstrumentBundle()), "", "Loaded " + instrumentName },
        { "its mono variant", juce::File (test::testInstrumentBundle()), "mono", "Loaded " + instrumentName },
        // Its input bus is switched off, and it reads every channel of it anyway.
        { "its variant that reads its input", juce::File (test::testInstrumentBundle()), "readsInput",
          "Loaded " + instrumentName },
        { "the instrument without MIDI input", juce::File (test::testInstrumentNoMidiBundle()), "",
          "Load failed: The selected child is not a MIDI instrument." },
        { "a fake instrument without MIDI input", makeFakeFile ({ noMidi }), "",
          "Load failed: The selected child is not a MIDI instrument." },
        { "a text file", notAPlugin, "", "No supported plug-in was found in the selected file." },
        { "a plain file named .vst3", plainFileNamedVst3, "", "No supported plug-in was found in the selected file." },
        { "a missing file", notAPlugin.getSiblingFile ("quenova-missing-" + juce::Uuid().toString()), "",
          "No supported plug-in was found in the selected file." },
        { "a file holding only an effect", makeFakeFile ({ effect }), "",
          "The selected plug-in does not expose an instrument class." },
        { "a plug-in that cannot be created", makeFakeFile ({ broken }), "", "Load failed: The fake refused to be created." },
    };

    // The rows share one engine, so a row may begin with the child an earlier row loaded.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        ::setenv ("QUENOVA_TEST_INSTRUMENT_VARIANT", c.variant, 1);

        engine().loadPluginFromFile (c.file);
        // Also guards the wait below. The first three rows expect the same "Loaded" text, and
        // seeing "Inspecting" first proves that the previous row's status is gone and cannot
        // satisfy the next wait.
        EXPECT_EQ (engine().getStatusText(), "Inspecting " + c.file.getFileName() + "...");
        EXPECT_TRUE (Access::isChildOperationRunning (engine()));

        EXPECT_TRUE (waitForStatus (c.status)) << engine().getStatusText();
        // Waited for separately, because the status text says nothing by itself about the flag.
        // The marker checks after it need the operation to be over.
        EXPECT_TRUE (test::pumpMessagesUntil ([this] { return ! Access::isChildOperationRunning (engine()); }));
        EXPECT_TRUE (quarantine.markers().isEmpty());
        // Counts the attempts the engine holds in memory, where the line above looks at the files
        // on disk. Both must be empty.
        EXPECT_EQ (Access::activeQuarantineAttemptCount (engine()), 0u);
    }

    ::unsetenv ("QUENOVA_TEST_INSTRUMENT_VARIANT");
}

TEST_F (TrackEngineChildLoading, ALoadedInstrumentPlaysAndReplacesTheOldChildsLocks)
{
    // Locks are placed before any child is loaded, so the checks below can show that the load
    // removed them.
    Access::lockParameterOnSteps (engine(), { 0, 3 });
    const auto generationBefore = engine().getLoadGeneration();

    ASSERT_TRUE (loadAndWait (juce::File (test::testInstrumentBundle())));
    ASSERT_EQ (engine().getStatusText(), "Loaded " + vst3Name (test::testInstrumentBundle()));

    auto& runtime = engine().getHostedRuntime();
    EXPECT_TRUE (runtime.hasPlugin());
    EXPECT_TRUE (runtime.isRenderReady()) << "the engine confirmed the prepared render";
    EXPECT_EQ (engine().getLoadGeneration(), generationBefore + 1);
    EXPECT_EQ (engine().getHostedPluginRevision(), 1u);
    EXPECT_FALSE (Access::hasLocks (engine(), 0)) << "locks of the old child mean nothing to the new one";
    EXPECT_TRUE (Access::publishedLockedSteps (engine()).isEmpty());
    EXPECT_EQ (processor->callbacks.persistentStateChanges.load(), 1) << "the saved state changed";
    // A lower bound, because the test does not fix how many topology notices a load sends, unlike
    // the saved-state notice above.
    EXPECT_GE (processor->callbacks.topologyChanges.load(), 1);

    // The step is enabled before the start so that the first block already contains its note. The
    // peak is compared exactly, which works because 0.5 has an exact float value.
    engine().setStepEnabled (0, true);
    processor->start();
    EXPECT_EQ (processor->processSubBlock (512).getMagnitude (0, 0, 512), 0.5f);
}

TEST_F (TrackEngineChildLoading, WhileALoadRunsASecondLoadAndAClearAreRefusedAndTheFirstCompletes)
{
    // Worker-thread delivery together with the hold keeps the creation pending while the message
    // thread stays free to run the checks. Both must be set before the load starts.
    fakeFormat->setDelivery (test::FakePluginFormat::Delivery::onWorkerThread);
    fakeFormat->holdCreations();
    const auto file = makeFakeFile ({ test::FakePluginSpec {} });

    engine().loadPluginFromFile (file);
    ASSERT_TRUE (waitForStatus ("Loading Fake Instrument..."));

    // A fake plug-in's identifier is its path: one marker, held by this process, which names the
    // stage the load has reached.
    const auto markers = quarantine.markers();
    ASSERT_EQ (markers.size(), 1);
    const auto content = juce::JSON::parse (markers.getFirst());
    EXPECT_EQ (content["identity"].toString(), file.getFullPathName());
    EXPECT_EQ (content["stage"].toString(), "instantiate");
    // A marker held by a living process does not count as a quarantine; otherwise a plug-in would
    // be blocked by its own load.
    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (file.getFullPathName()));

    const struct
    {
        const char* title;
        std::function<void()> operation;
    } refusals[] = {
        { "another load", [this] { engine().loadPluginFromFile (juce::File (test::testInstrumentBundle())); } },
        { "a clear", [this] { engine().clearHostedPlugin(); } },
    };

    for (const auto& refusal : refusals)
    {
        SCOPED_TRACE (refusal.title);
        refusal.operation();
        // A refusal replaces the status text but leaves the running load alone. The marker count
        // staying at 1 shows that the refused load wrote none of its own.
        EXPECT_EQ (engine().getStatusText(), "Another child plug-in operation is still in progress.");
        EXPECT_EQ (quarantine.markers().size(), 1);
    }

    fakeFormat->releaseCreations();
    ASSERT_TRUE (waitForStatus ("Loaded Fake Instrument"));
    EXPECT_TRUE (engine().getHostedRuntime().hasPlugin());
    EXPECT_TRUE (quarantine.markers().isEmpty());
    EXPECT_FALSE (Access::isChildOperationRunning (engine()));
}

TEST_F (TrackEngineChildLoading, AFileIsDescribedOffTheMessageThreadWhichKeepsRunningMeanwhile)
{
    // Timer callbacks arrive on the message thread, so a rising count proves that the scan does
    // not block it.
    struct Ticker final : juce::Timer
    {
        void timerCallback() override { ++ticks; }
        int ticks = 0;
    } ticker;

    // The superseded row's status is not compared: that row expects the text to stay as it was
    // just before the scan is released.
    const struct { const char* title; bool superseded; const char* status; } cases[] = {
        { "a load that goes on", false, "Loaded Fake Instrument" },
        { "a load superseded while its file is described", true, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        const auto file = makeFakeFile ({ test::FakePluginSpec {} });
        // Set before the load, or the scan could finish before the test looks at it.
        fakeFormat->holdScans();
        engine().loadPluginFromFile (file);

        // The description waits in its hold, and timers keep firing on the message thread.
        ticker.ticks = 0;
        ticker.startTimer (1);
        // Both conditions are needed: one held scan shows that the description has really begun,
        // and five ticks show that the message thread kept running during it.
        ASSERT_TRUE (test::pumpMessagesUntil ([&] { return fakeFormat->heldScanCount() == 1 && ticker.ticks >= 5; }));
        ticker.stopTimer();
        EXPECT_EQ (engine().getStatusText(), "Inspecting " + file.getFileName() + "...");

        const auto markers = quarantine.markers();
        ASSERT_EQ (markers.size(), 1);
        EXPECT_EQ (juce::JSON::parse (markers.getFirst())["stage"].toString(), "scan");

        // Cancels while the scan is stuck in its hold, so its result arrives for a load that is no
        // longer wanted and must be dropped.
        if (c.superseded)
            engine().getHostedRuntime().cancelPendingLoads();

        const auto statusBefore = engine().getStatusText();
        fakeFormat->releaseScans();
        ASSERT_TRUE (test::pumpMessagesUntil ([this] { return ! Access::isChildOperationRunning (engine()); }));
        EXPECT_EQ (engine().getStatusText(), c.superseded ? statusBefore : juce::String (c.status));
        EXPECT_TRUE (quarantine.markers().isEmpty());
        EXPECT_EQ (engine().getHostedRuntime().hasPlugin(), ! c.superseded);
        // Removes the first row's child. Without this the second row would find a plug-in still
        // loaded and its hasPlugin check would fail.
        engine().clearHostedPlugin();
    }
}

TEST_F (TrackEngineChildLoading, DestroyingTheEngineWhileAFileIsDescribedRemovesTheScanMarker)
{
    fakeFormat->holdScans();
    engine().loadPluginFromFile (makeFakeFile ({ test::FakePluginSpec {} }));
    ASSERT_TRUE (test::pumpMessagesUntil ([this] { return fakeFormat->heldScanCount() == 1; }));
    ASSERT_EQ (quarantine.markers().size(), 1);

    // The destruction waits for the description, which the hold lets go of from another thread.
    std::thread releaser ([format = fakeFormat] { format->releaseScans(); });
    // Blocks the message thread until the scan returns, so a release placed after this line on the
    // same thread would never be reached.
    processor.reset();
    releaser.join();
    // Lets messages still queued from the load run after the engine is gone, and so shows that
    // none of them brings the marker back.
    test::pumpMessagesFor (50);
    EXPECT_TRUE (quarantine.markers().isEmpty());
}

TEST_F (TrackEngineChildLoading, APluginCreatedFromAnIdentifierOtherThanItsPathIsMarkedForTheScanAndTheInstantiation)
{
    const auto file = makeFakeFile ({});
    auto format = std::make_unique<IdentifiedPluginFormat> (file.getFullPathName(), quarantine.directory);
    // The runtime owns the format after the move; this reference stays usable because the engine
    // outlives the checks.
    auto& identified = *format;
    engine().getHostedRuntime().addPluginFormatForTesting (std::move (format));

    ASSERT_TRUE (loadAndWait (file));
    EXPECT_EQ (engine().getStatusText(), "Load failed: Not really an instrument.");

    // Both markers are present at creation: the scan marker under the path is not removed before
    // the one under the identifier appears. The order follows the format's sort.
    const juce::StringArray expected { file.getFullPathName() + " scan",
                                       juce::String (IdentifiedPluginFormat::identifier) + " instantiate" };
    EXPECT_EQ (identified.markersAtCreation.joinIntoString ("|"), expected.joinIntoString ("|"));
    EXPECT_TRUE (quarantine.markers().isEmpty());
}

TEST_F (TrackEngineChildLoading, ALoadSupersededBeforeItsScanLetsGoOfTheFlagAndLoadsNothing)
{
    const auto file = makeFakeFile ({ test::FakePluginSpec {} });

    engine().loadPluginFromFile (file);
    // No messages are pumped between the load and the cancel, so the scan has not started, and its
    // count is expected to stay 0. The status remains "Inspecting" because a superseded load
    // reports nothing.
    engine().getHostedRuntime().cancelPendingLoads();

    ASSERT_TRUE (test::pumpMessagesUntil ([this] { return ! Access::isChildOperationRunning (engine()); }));
    EXPECT_EQ (engine().getStatusText(), "Inspecting " + file.getFileName() + "...");
    EXPECT_EQ (fakeFormat->scanCount (file.getFullPathName()), 0);
    EXPECT_FALSE (engine().getHostedRuntime().hasPlugin());
    EXPECT_TRUE (quarantine.markers().isEmpty());
}

TEST_F (TrackEngineChildLoading, AFailedLoadKeepsThePreviousChildAndThePluginsDeadMarkersASuccessfulOneClearsThem)
{
    test::FakePluginSpec good;
    test::FakePluginSpec broken;
    broken.name = "Fake Broken";
    broken.creationError = "Broken.";
    const auto goodFile = makeFakeFile ({ good });
    const auto brokenFile = makeFakeFile ({ broken });

    ASSERT_TRUE (loadAndWait (goodFile));
    ASSERT_EQ (engine().getStatusText(), "Loaded Fake Instrument");
    // Taken after the good load, so the checks that follow measure the effect of the failed one
    // alone.
    const auto generation = engine().getLoadGeneration();
    const auto persistentChanges = processor->callbacks.persistentStateChanges.load();

    leaveDeadMarker (brokenFile.getFullPathName());
    ASSERT_TRUE (loadAndWait (brokenFile));
    EXPECT_EQ (engine().getStatusText(), "Load failed: Broken.");
    EXPECT_TRUE (PluginLoadQuarantine::isQuarantined (brokenFile.getFullPathName())) << "the culprit may still be this plug-in";
    EXPECT_EQ (quarantine.markers().size(), 1) << "only the dead marker: the attempt's own is gone";
    EXPECT_EQ (engine().getHostedRuntime().getCurrentPluginName(), "Fake Instrument");
    EXPECT_EQ (engine().getLoadGeneration(), generation);
    EXPECT_EQ (engine().getHostedPluginRevision(), 1u);
    EXPECT_EQ (processor->callbacks.persistentStateChanges.load(), persistentChanges);

    // The same plug-in now loads successfully, which clears its own dead marker and leaves the
    // broken plug-in's in place.
    leaveDeadMarker (goodFile.getFullPathName());
    ASSERT_TRUE (loadAndWait (goodFile));
    EXPECT_EQ (engine().getStatusText(), "Loaded Fake Instrument");
    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (goodFile.getFullPathName()));
    EXPECT_TRUE (PluginLoadQuarantine::isQuarantined (brokenFile.getFullPathName())) << "another plug-in's marker stays";
    // 1 after the first load, still 1 after the failure, 2 after this reload.
    EXPECT_EQ (engine().getHostedPluginRevision(), 2u);
}

TEST_F (TrackEngineChildLoading, ClearingRemovesTheChildItsLocksAndItsSavedState)
{
    ASSERT_TRUE (loadAndWait (makeFakeFile ({ test::FakePluginSpec {} })));
    processor->prepare();   // a preparation hands the engine the child's snapshot
    ASSERT_TRUE (Access::savedChildSnapshot (engine()).has_value());
    Access::lockParameterOnSteps (engine(), { 1 });
    Access::requestEditTarget (engine(), 1);

    // Read after the set-up, whose load and preparation may have moved these counters, so the
    // checks below count the clear alone.
    const auto generation = engine().getLoadGeneration();
    const auto persistentChanges = processor->callbacks.persistentStateChanges.load();
    const auto topologyChanges = processor->callbacks.topologyChanges.load();

    engine().clearHostedPlugin();
    EXPECT_EQ (engine().getStatusText(), "No child instrument loaded");
    EXPECT_FALSE (engine().getHostedRuntime().hasPlugin());
    EXPECT_FALSE (Access::savedChildSnapshot (engine()).has_value());
    EXPECT_FALSE (Access::hasLocks (engine(), 1));
    EXPECT_EQ (Access::editTarget (engine()), -1);
    EXPECT_EQ (engine().getLoadGeneration(), generation + 1);
    // The load made it 1 and the clear makes it 2: removing a child counts as a change just as
    // loading one does.
    EXPECT_EQ (engine().getHostedPluginRevision(), 2u);
    EXPECT_EQ (processor->callbacks.persistentStateChanges.load(), persistentChanges + 1);
    EXPECT_EQ (processor->callbacks.topologyChanges.load(), topologyChanges + 1);
    EXPECT_FALSE (Access::isChildOperationRunning (engine()));

    // Nothing was there to remove: the saved state did not change.
    engine().clearHostedPlugin();
    EXPECT_EQ (processor->callbacks.persistentStateChanges.load(), persistentChanges + 1);
    EXPECT_EQ (engine().getStatusText(), "No child instrument loaded");
}

TEST_F (TrackEngineChildLoading, DestroyingTheEngineDuringALoadRemovesTheAttemptsMarker)
{
    fakeFormat->setDelivery (test::FakePluginFormat::Delivery::onWorkerThread);
    fakeFormat->holdCreations();

    engine().loadPluginFromFile (makeFakeFile ({ test::FakePluginSpec {} }));
    ASSERT_TRUE (waitForStatus ("Loading Fake Instrument..."));
    ASSERT_EQ (quarantine.markers().size(), 1);

    // The creation is still on hold and no other thread releases it, unlike in the scan test, so
    // the destruction has to finish without the test's help.
    processor.reset();
    EXPECT_TRUE (quarantine.markers().isEmpty());
}

TEST_F (TrackEngineChildLoading, APreparedRenderIsKeptOnlyWhenItsTokenIsCurrentAndNamesItsChild)
{
    ASSERT_TRUE (loadAndWait (makeFakeFile ({ test::FakePluginSpec {} })));
    auto& runtime = engine().getHostedRuntime();
    const auto current = runtime.getCurrentRenderPreparationToken();

    // Builds a snapshot with the recognisable five-byte state "state", so a replaced snapshot can
    // be told from the one the load saved. It needs a loaded child, because the current
    // description is dereferenced.
    const auto snapshotOf = [&runtime] (std::uint64_t childSerial)
    {
        HostedPluginRuntime::PluginSnapshot snapshot;
        snapshot.description = *runtime.getCurrentDescription();
        snapshot.state.append ("state", 5);
        snapshot.childSerial = childSerial;
        return snapshot;
    };

    // With child serial 4 and prepare serial 2, the tokens are {4, 3}, {5, 2}, {4, 2} and {4, 2},
    // and the snapshots name children 4, 5, 5 and 4. In the second row token and snapshot agree
    // but are not current. The kept row must be last: once its state is saved, a refused row after
    // it would find "state" and fail.
    const struct
    {
        const char* title;
        HostedPluginRuntime::RenderPreparationToken token;
        std::uint64_t snapshotChildSerial;
        bool kept;
    } cases[] = {
        { "an outdated preparation", { current.childSerial, current.prepareSerial + 1 }, current.childSerial, false },
        { "another child's token", { current.childSerial + 1, current.prepareSerial }, current.childSerial + 1, false },
        { "a snapshot of another child", current, current.childSerial + 1, false },
        { "the current token and its child", current, current.childSerial, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        const auto revision = engine().getRenderBaselineRevision();
        Access::handlePreparedHostedRender (engine(), c.token, snapshotOf (c.snapshotChildSerial));

        // The load itself saved the child's own snapshot; only a kept preparation replaces it.
        const auto saved = Access::savedChildSnapshot (engine());
        ASSERT_TRUE (saved.has_value());
        EXPECT_EQ (saved->state == juce::MemoryBlock ("state", 5), c.kept);
        EXPECT_EQ (engine().getRenderBaselineRevision(), revision + (c.kept ? 1u : 0u));
    }
}

TEST_F (TrackEngineChildLoading, ALoadBindsTheChildsParametersSavesItsSnapshotAndThePreviewWritesTheSteps)
{
    test::FakePluginSpec spec;
    spec.parameters = { { "gain", "Gain", 0.5f }, { "tone", "Tone", 0.25f } };
    ASSERT_TRUE (loadAndWait (makeFakeFile ({ spec })));
    auto& runtime = engine().getHostedRuntime();

    const auto saved = Access::savedChildSnapshot (engine());
    ASSERT_TRUE (saved.has_value());
    // The load itself saved this snapshot; no preparation was requested in this test.
    EXPECT_EQ (saved->state, runtime.getCurrentState());
    EXPECT_EQ (saved->childSerial, runtime.getCurrentChildSerial());

    // Both parameters were bound at their values: a lock on a step can be captured for them.
    ASSERT_TRUE (Access::captureLock (engine(), "tone", 1, 3, 0.9f));
    ASSERT_TRUE (Access::captureLock (engine(), "gain", 0, 3, 0.75f));
    // The child has just two parameters, at indices 0 and 1, so an unknown identifier at index 2
    // captures nothing.
    EXPECT_FALSE (Access::captureLock (engine(), "other", 2, 3, 0.1f));

    const auto revision = engine().getRenderBaselineRevision();
    // Step 3 is where both locks were captured, so the preview has values to write: tone goes from
    // 0.25 to 0.9 and gain from 0.5 to 0.75.
    Access::requestEditTarget (engine(), 3);
    engine().restoreHostedParameterEditTargetPreview();

    // The fallback of -1 lies outside the normalised range, so a missing parameter fails the
    // comparison.
    EXPECT_NEAR (runtime.getParameterNormalized ("tone").value_or (-1.0f), 0.9f, 1.0e-6f);
    EXPECT_NEAR (runtime.getParameterNormalized ("gain").value_or (-1.0f), 0.75f, 1.0e-6f);
    // Two groups of writes, with the revision raised before and after each: 2 + 2 = 4.
    EXPECT_EQ (engine().getRenderBaselineRevision(), revision + 4) << "around the baselines and the step values";
}

TEST_F (TrackEngineChildLoading, AnEditTargetOutsideThePatternRequestsNone)
{
    // Steps 0 to 255 are accepted as they are. 256 is the first one past the end, and it becomes
    // -1 just as negative steps do, so -5 is not stored as -5.
    const struct { int step; int requested; } cases[] = { { 0, 0 }, { 255, 255 }, { 256, -1 }, { -5, -1 }, { 17, 17 }, { -1, -1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.step);
        // Starts each row from 9, which no row expects, so a call that left the old request in
        // place would be noticed.
        Access::requestEditTarget (engine(), 9);
        engine().setParameterEditTarget (c.step);
        EXPECT_EQ (Access::editTarget (engine()), c.requested);
    }
}
} // namespace
} // namespace quenova
