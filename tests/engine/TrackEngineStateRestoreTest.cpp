/*
 * Checks how a TrackEngine takes a saved track back, either through the full restoreState or
 * through the pair reserveStateRestoreInPlace and restoreStateInPlace. A typical test writes the
 * engine as a TRACK element, has it validated into a record, edits the record or the engine,
 * restores, and compares the written text with an earlier one. An in-place restore needs a
 * reservation first, and the thread that reserved must apply or cancel it, after which the
 * child-operation flag and the RestoreMutex are expected to be free again. Child plug-ins come
 * from a fake format or a real VST3 test bundle, and their loads finish only while the test pumps
 * messages.
 */
#include "engine/TrackEngine.h"
#include "hosting/PluginLoadQuarantine.h"

#include "engine/TrackEngineTestAccess.h"
#include "engine/TrackProcessorDouble.h"
#include "model/SampleTestFixtures.h"
#include "support/FakePluginFormat.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace quenova
{
namespace
{
using Access = TrackEngineTestAccess;

// One line without an XML header, so two states can be compared as plain strings and a failure
// prints both in full.
juce::String elementText (const juce::XmlElement& element)
{
    return element.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

// The whole saved state as text, used as the measure of "nothing changed". The engine is not const
// because a save may itself give a child snapshot its identity.
juce::String writeTrack (TrackEngine& engine)
{
    juce::XmlElement element ("TRACK");
    engine.appendStateToXml (element);
    return elementText (element);
}

// Goes through the real validator, so a test starts from a record that a project load could have
// produced and then edits single fields. A refusal is reported with the validator's own sentence,
// and an empty record is returned so that the caller never moves from an empty optional.
TrackEngine::ValidatedRestoreState recordOf (TrackEngine& engine)
{
    juce::XmlElement element ("TRACK");
    engine.appendStateToXml (element);
    juce::String error;
    auto record = TrackEngine::validateRestoreState (element, 39, error);
    EXPECT_TRUE (record.has_value()) << error;
    return record.has_value() ? std::move (*record) : TrackEngine::ValidatedRestoreState {};
}

/** The quarantine in a folder of the test's own, and the environment put back afterwards. */
class ScopedRestoreQuarantineDirectory
{
public:
    // The random folder name keeps test runs apart. The folder is only named here, not created.
    ScopedRestoreQuarantineDirectory()
        : directory (juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quenova-state-restore-" + juce::Uuid().toString()))
    {
        // Copied into a String before setenv, because setenv may invalidate the text that getenv
        // pointed to.
        if (const auto* value = std::getenv (variable))
            previous = juce::String (value);

        ::setenv (variable, directory.getFullPathName().toRawUTF8(), 1);
    }

    // A variable that was unset before is unset again rather than set to an empty text, since code
    // reading the environment can tell the two apart.
    ~ScopedRestoreQuarantineDirectory()
    {
        if (previous.has_value())
            ::setenv (variable, previous->toRawUTF8(), 1);
        else
            ::unsetenv (variable);

        directory.deleteRecursively();
    }

    const juce::File directory;

private:
    static constexpr auto variable = "QUENOVA_QUARANTINE_DIRECTORY";
    // Empty when the variable was not set at all, which the destructor treats differently from a
    // variable set to an empty text.
    std::optional<juce::String> previous;
};

// Scans the test bundle with the default formats and takes the first type found. If the scan finds
// nothing, the description comes back default-constructed, so a test that depends on the bundle
// should check fileOrIdentifier first.
juce::PluginDescription testInstrumentDescription()
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    juce::OwnedArray<juce::PluginDescription> found;

    for (auto* format : formats.getFormats())
        format->findAllTypesForFile (found, test::testInstrumentBundle());

    juce::PluginDescription description;

    // Copied out by value because the array owns the descriptions and deletes them on return.
    if (const auto* first = found.getFirst(); first != nullptr)
        description = *first;

    return description;
}

/** An instrument engine with the fake plug-in format, and the real VST3 test instrument. */
class TrackEngineStateRestore : public ::testing::Test
{
protected:
    TrackEngineStateRestore()
    {
        // The raw pointer is taken before the move, as the runtime owns the format from then on.
        // It lets the tests register plug-ins and steer how they are delivered.
        auto format = std::make_unique<test::FakePluginFormat>();
        fakeFormat = format.get();
        engine().getHostedRuntime().addPluginFormatForTesting (std::move (format));
    }

    ~TrackEngineStateRestore() override
    {
        // Runs before the members are destroyed, so the folder goes while the engine still exists.
        fakeFolder.deleteRecursively();
    }

    TrackEngine& engine() { return processor->getEngine(); }

    /** Loads the fake instrument and prepares, so the engine holds the child's snapshot. */
    void loadFakeChild()
    {
        // A failed ASSERT leaves only this helper, not the calling test, which is why callers
        // check again for what they depend on.
        ASSERT_TRUE (fakeFolder.createDirectory());
        fakeFormat->registerPlugin (fakeFolder.getFullPathName(), test::FakePluginSpec {});
        engine().loadPluginFromFile (fakeFolder);
        // The load ends through the message loop. Without pumping, the flag would stay set and
        // preparing would come too early.
        ASSERT_TRUE (test::pumpMessagesUntil ([this] { return ! Access::isChildOperationRunning (engine()); }, 20000));
        // Has to follow the load: the engine's saved snapshot of the child is there only once the
        // child's render is prepared.
        processor->prepare();
        ASSERT_TRUE (engine().getHostedRuntime().hasPlugin());
    }

    /** A record of this engine with its child's description, state and identity replaced. */
    TrackEngine::ValidatedRestoreState recordWithChild (const juce::PluginDescription& description, const juce::MemoryBlock& state)
    {
        // All but the child comes from this engine, so whatever the restore does with the record
        // is due to the child alone.
        auto record = recordOf (engine());
        // Copy-construct: JUCE's copy assignment hands memcpy a null pointer for an empty state.
        record.childSnapshot.emplace (HostedPluginRuntime::PluginSnapshot { description, state, 0 });
        // A fresh lineage cannot match one the engine already holds, so the record counts as a
        // different child state.
        record.childStateLineage = juce::Uuid().toString();
        record.childStateRevision = 5;
        return record;
    }

    // Declared first, so the environment variable is set before the engine is built and put back
    // only after the engine is gone. fakeFolder also takes its parent folder from it.
    ScopedRestoreQuarantineDirectory quarantine;
    // False builds an instrument track; the sample test below passes true.
    std::unique_ptr<test::TrackProcessorDouble> processor = std::make_unique<test::TrackProcessorDouble> (false);
    // Not owned: it points into the runtime and is valid only as long as the processor lives.
    test::FakePluginFormat* fakeFormat = nullptr;
    const juce::File fakeFolder = quarantine.directory.getSiblingFile ("quenova-state-fake-" + juce::Uuid().toString());
};
} // namespace

//==============================================================================
TEST (RestoreMutex, ItsHolderEntersAgainTriesInVainAndOnlyItUnlocks)
{
    // Lock counts entries by the holding thread, try_lock fails even for the holder, and unlock
    // reports whether the caller held the mutex. Code that relies on try_lock thus stays out of a
    // restore running on its own thread.
    RestoreMutex mutex;
    mutex.lock();
    EXPECT_TRUE (mutex.isHeldByCurrentThread());
    EXPECT_FALSE (mutex.try_lock());   // what only tries leaves a running restore alone
    mutex.lock();                      // a save on the restoring thread does not deadlock

    std::thread other ([&mutex]
    {
        EXPECT_FALSE (mutex.isHeldByCurrentThread());
        EXPECT_FALSE (mutex.try_lock());
        // An unlock from a thread that does not hold the mutex returns false and must leave the
        // holder's two entries in place, which the unlocks after the join confirm.
        EXPECT_FALSE (mutex.unlock());
    });
    other.join();

    // Two locks were taken, so the first unlock leaves one entry and the thread still holds the
    // mutex. The second frees it, and a third has nothing to release and returns false.
    EXPECT_TRUE (mutex.unlock());
    EXPECT_TRUE (mutex.isHeldByCurrentThread());
    EXPECT_TRUE (mutex.unlock());
    EXPECT_FALSE (mutex.isHeldByCurrentThread());
    EXPECT_FALSE (mutex.unlock());

    std::atomic<bool> entered { false };
    mutex.lock();
    std::thread waiter ([&] { mutex.lock(); entered = true; mutex.unlock(); });
    // The waiter may not have reached its lock yet, so this check can catch a waiter that slipped
    // through but cannot fail by bad timing.
    EXPECT_FALSE (entered.load());
    mutex.unlock();
    // The join returns only if the unlock above lets the waiter in; a lost wake-up would show as a
    // hang here.
    waiter.join();
    EXPECT_TRUE (entered.load());
}

//==============================================================================
TEST_F (TrackEngineStateRestore, AFullRestoreWhileAChildOperationRunsOnlySaysSo)
{
    // The flag is set by hand, with no real operation behind it. Note 12 differs from the 60 a
    // fresh engine writes, so a record applied in spite of the flag would show in the text.
    auto record = recordOf (engine());
    record.stepSettings.setTrackNote (12);
    const auto before = writeTrack (engine());

    Access::setChildOperation (engine(), true);
    engine().restoreState (std::move (record));
    Access::setChildOperation (engine(), false);

    EXPECT_EQ (engine().getStatusText(), "Another child plug-in operation is still in progress.");
    EXPECT_EQ (writeTrack (engine()), before);
}

// Tries three grounds for refusal: a record of the other track kind, a child the engine has not
// loaded, and a structural edit in progress. After each refusal neither the flag nor the mutex may
// stay taken, or later restores would be locked out.
TEST_F (TrackEngineStateRestore, RefusedReservationsChangeNothingAndLeaveTheEngineFree)
{
    auto sample = std::make_unique<TrackEngine> (nullptr, 1, nullptr, nullptr);
    sample->initialiseSampleTrack();
    const auto sampleRecord = recordOf (*sample);
    const auto withChild = recordWithChild (testInstrumentDescription(), juce::MemoryBlock ("abc", 3));
    const auto before = writeTrack (engine());

    EXPECT_FALSE (engine().canRestoreStateInPlace (sampleRecord));
    EXPECT_FALSE (engine().reserveStateRestoreInPlace (sampleRecord));
    // The engine has no child here, and taking this record would need a plug-in load, which an
    // in-place restore does not do.
    EXPECT_FALSE (engine().reserveStateRestoreInPlace (withChild));

    // The record made under this flag is the one accepted further down once the flag is 0 again,
    // so the flag alone is what refused it.
    Access::structuralEditFlag (engine()).store (1);
    const auto own = recordOf (engine());
    EXPECT_FALSE (engine().canRestoreStateInPlace (own));
    EXPECT_FALSE (engine().reserveStateRestoreInPlace (own));
    Access::structuralEditFlag (engine()).store (0);

    EXPECT_FALSE (Access::isChildOperationRunning (engine()));
    EXPECT_FALSE (Access::restoreMutex (engine()).isHeldByCurrentThread());
    EXPECT_EQ (writeTrack (engine()), before);

    // Reserved and cancelled: nothing applied, and the engine is free again.
    ASSERT_TRUE (engine().reserveStateRestoreInPlace (own));
    EXPECT_EQ (writeTrack (engine()), before);   // a save on the reserving thread enters
    engine().cancelStateRestoreInPlace();
    EXPECT_FALSE (Access::isChildOperationRunning (engine()));
    EXPECT_FALSE (Access::restoreMutex (engine()).isHeldByCurrentThread());
    // The cancel ended the reservation, and applying without one returns false even for a record
    // that was accepted before.
    EXPECT_FALSE (engine().restoreStateInPlace (own));
}

// The load needs this thread's message loop to finish, so waiting here could only hold it up. The
// reservation is therefore refused at once instead of polling.
TEST_F (TrackEngineStateRestore, AReservationOnTheMessageThreadDuringALoadFailsAtOnceAndLeavesTheLoadRunning)
{
    ASSERT_TRUE (fakeFolder.createDirectory());
    fakeFormat->registerPlugin (fakeFolder.getFullPathName(), test::FakePluginSpec {});
    fakeFormat->setDelivery (test::FakePluginFormat::Delivery::onWorkerThread);
    // Holds the creation back so the load is certain to be in flight at the reservation; otherwise
    // a quick worker could finish first and the refusal would not be tested.
    fakeFormat->holdCreations();
    engine().loadPluginFromFile (fakeFolder);
    ASSERT_TRUE (test::pumpMessagesUntil ([this] { return engine().getStatusText() == "Loading Fake Instrument..."; }, 20000));

    EXPECT_FALSE (engine().reserveStateRestoreInPlace (recordOf (engine())));

    fakeFormat->releaseCreations();
    // The load still runs to its normal end, so the refused reservation neither cancelled it nor
    // took over its child-operation flag.
    EXPECT_TRUE (test::pumpMessagesUntil ([this] { return engine().getStatusText() == "Loaded Fake Instrument"; }, 20000));
    EXPECT_TRUE (engine().getHostedRuntime().hasPlugin());
}

// Off the message thread a reservation may wait, since the operation it waits for can go on
// meanwhile. The first thread meets a flag that stays set and gives up; the second meets one that
// is cleared.
TEST_F (TrackEngineStateRestore, AReservationOffTheMessageThreadWaitsForTheRunningOperationAtMostHalfASecond)
{
    const auto record = recordOf (engine());
    Access::setChildOperation (engine(), true);

    // Starts as true so that a thread which never stored its result would fail the check below.
    std::atomic<bool> reserved { true };
    std::atomic<double> waitedMilliseconds { 0.0 };
    std::thread restorer ([&]
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        reserved = engine().reserveStateRestoreInPlace (record);
        waitedMilliseconds = juce::Time::getMillisecondCounterHiRes() - start;
    });
    restorer.join();

    EXPECT_FALSE (reserved.load());
    // Only the lower bound is checked, as a busy machine can stretch the wait by any amount.
    EXPECT_GE (waitedMilliseconds.load(), 500.0);

    // Once the operation ends the poll takes the reservation, applies and frees it on its thread.
    std::thread second ([&]
    {
        // Both calls run on one thread because the reservation belongs to the thread that took it.
        // The && skips the apply when the reservation is refused.
        reserved = engine().reserveStateRestoreInPlace (record) && engine().restoreStateInPlace (record);
    });
    // The second thread may reserve before or after this line. Either way it succeeds, provided
    // the flag clears within its half second.
    Access::setChildOperation (engine(), false);
    second.join();
    EXPECT_TRUE (reserved.load());
    EXPECT_FALSE (Access::isChildOperationRunning (engine()));
}

// The new values are visible at once, but the playhead is left alone: the restore posts a request,
// and the next processed block carries out the reset. The test thread plays the audio thread by
// calling processSubBlock.
TEST_F (TrackEngineStateRestore, AnInPlaceRestoreLeavesThePlaybackResetToTheAudioThread)
{
    ASSERT_TRUE (engine().setStepSpeed (12));
    auto record = recordOf (engine());
    record.stepSpeed = 20;
    record.enabledSteps = StepMask::forStep (3);

    processor->start();
    // One block runs first, so a reset caused by starting is already in the count taken next.
    processor->processSubBlock (256);
    const auto resets = engine().getPlayheadResetCount();

    ASSERT_TRUE (engine().reserveStateRestoreInPlace (record));
    ASSERT_TRUE (engine().restoreStateInPlace (record));

    EXPECT_NE (Access::restorePlaybackResetRequest (engine()), 0);
    EXPECT_EQ (engine().getPlayheadResetCount(), resets);   // not touched off the audio thread
    EXPECT_EQ (engine().getStepSpeed(), 20);
    EXPECT_TRUE (engine().isStepEnabled (3));

    processor->processSubBlock (256);
    // The block takes the request back to 0, so one restore does not reset playback again on later
    // blocks.
    EXPECT_EQ (Access::restorePlaybackResetRequest (engine()), 0);
    EXPECT_GT (engine().getPlayheadResetCount(), resets);
}

// Unlike an instrument track, a sample track posts no reset request and its reset count stays put
// across the restore, although pattern length and note do change.
TEST (TrackEngineSampleStateRestore, ASampleTrackRestoreLeavesTheSchedulerAndThePlaybackOrderRunning)
{
    test::TrackProcessorDouble processor (true);
    auto& engine = processor.getEngine();
    auto record = recordOf (engine);
    record.stepSettings.setTrackNote (40);
    record.patternLength = 7;

    processor.start();
    processor.processSubBlock (256);
    const auto resets = engine.getPlayheadResetCount();

    ASSERT_TRUE (engine.reserveStateRestoreInPlace (record));
    ASSERT_TRUE (engine.restoreStateInPlace (record));
    EXPECT_EQ (Access::restorePlaybackResetRequest (engine), 0);
    EXPECT_EQ (engine.getPatternLength(), 7);
    EXPECT_EQ (engine.getTrackMidiNote(), 40);

    processor.processSubBlock (256);
    EXPECT_EQ (engine.getPlayheadResetCount(), resets);
}

// Traces the cutoff with numbers: two changes before the reservation make it 2, and a third
// arrives while reserved. The finished restore records 2, not 3, so the later change still counts
// as one the restore did not cover.
TEST_F (TrackEngineStateRestore, AnInPlaceRestoreRecordsTheOpaqueChangesItCoversAndNeverLowersTheRecord)
{
    const auto record = recordOf (engine());
    Access::advanceOpaqueChangeCounter (engine());
    Access::advanceOpaqueChangeCounter (engine());

    ASSERT_TRUE (engine().reserveStateRestoreInPlace (record));
    EXPECT_EQ (engine().getReservedOpaqueRestoreCutoff(), 2u);
    Access::advanceOpaqueChangeCounter (engine());   // a change after the reservation is not covered
    ASSERT_TRUE (engine().restoreStateInPlace (record));

    // Back to 0 once the reservation has ended, while the last successful cutoff keeps the value.
    EXPECT_EQ (engine().getReservedOpaqueRestoreCutoff(), 0u);
    EXPECT_EQ (engine().getLastSuccessfulOpaqueRestoreCutoff(), 2u);
}

// A record whose child lineage matches the loaded child must not touch that child. An undo of a
// velocity edit would otherwise cost a plug-in reload.
TEST_F (TrackEngineStateRestore, AnUndoOfAStepEditKeepsTheLoadedChildItsIdentityAndItsLocks)
{
    loadFakeChild();
    ASSERT_TRUE (Access::savedChildSnapshot (engine()).has_value());
    Access::lockParameterOnSteps (engine(), { 4 });

    auto record = recordOf (engine());
    ASSERT_TRUE (record.childSnapshot.has_value());
    const auto saved = writeTrack (engine());
    // Generation and serial are noted because the written text alone could not tell a kept child
    // from one reloaded with the same state.
    const auto generation = engine().getLoadGeneration();
    const auto serial = engine().getHostedRuntime().getCurrentRenderPreparationToken().childSerial;

    ASSERT_TRUE (engine().setStepVelocityOverride (7, 12));
    // Confirms that the edit reaches the saved text; without that, the equality after the restore
    // would prove nothing.
    ASSERT_NE (writeTrack (engine()), saved);

    ASSERT_TRUE (engine().reserveStateRestoreInPlace (record));
    ASSERT_TRUE (engine().restoreStateInPlace (record));

    EXPECT_EQ (writeTrack (engine()), saved);
    EXPECT_EQ (engine().getLoadGeneration(), generation);
    EXPECT_EQ (engine().getHostedRuntime().getCurrentRenderPreparationToken().childSerial, serial);
    EXPECT_TRUE (Access::hasLocks (engine(), 4));
    EXPECT_EQ (engine().getStatusText(), "Loaded Fake Instrument");
    EXPECT_FALSE (Access::isChildOperationRunning (engine()));
}

// Keeping the locks must not also keep the playback position tied to the old state. The record is
// taken after the lock was set, so the restore undoes only the velocity of step 7.
TEST_F (TrackEngineStateRestore, AnInPlaceRestoreKeepingTheLocksStillForgetsWherePlaybackStoodAndItsRebase)
{
    loadFakeChild();
    Access::lockParameterOnSteps (engine(), { 4 });
    auto record = recordOf (engine());
    ASSERT_TRUE (engine().setStepVelocityOverride (7, 12));

    ASSERT_TRUE (engine().reserveStateRestoreInPlace (record));
    ASSERT_TRUE (engine().restoreStateInPlace (record));
    ASSERT_TRUE (Access::hasLocks (engine(), 4)) << "the locks were kept";

    // Playback marks are set after the restore, so it is the reset service, called here directly
    // instead of through a processed block, that has to clear them. A value of -1 stands for no
    // point and no held step.
    Access::setPlaybackInFlight (engine());
    Access::serviceRestorePlaybackReset (engine());
    EXPECT_FALSE (Access::isRebaseArmed (engine()));
    EXPECT_EQ (Access::lastPlaybackPoint (engine()), -1);
    EXPECT_EQ (Access::carriedHeldStep (engine()), -1);
    EXPECT_TRUE (Access::isRenderStateValid (engine())) << "the applied locks stay valid";
}

// Follows one parameter through an undo: step 3 is saved with 0.8, edited to 0.2 and restored to
// 0.8, in the lock and in what the child shows, while step 3 stays the edit target.
TEST_F (TrackEngineStateRestore, AnInPlaceRestoreKeepsTheEditedStepInForceAndShowsItsSavedLocks)
{
    loadFakeChild();
    auto& runtime = engine().getHostedRuntime();
    ASSERT_TRUE (Access::captureLock (engine(), "gain", 0, 3, 0.8f));
    auto record = recordOf (engine());

    engine().setParameterEditTarget (3);
    ASSERT_EQ (runtime.getParameterEditTarget(), 3);
    ASSERT_TRUE (runtime.setParameterNormalized ("gain", 0.2f));   // an edit of step 3, then undone
    // Carries the child's change over into the lock of the edited step, which is what the next
    // check reads.
    engine().flushHostedParameterChanges();
    ASSERT_EQ (Access::lockValue (engine(), 3, 0), 0.2f);

    ASSERT_TRUE (engine().reserveStateRestoreInPlace (record));
    ASSERT_TRUE (engine().restoreStateInPlace (record));

    EXPECT_EQ (runtime.getParameterEditTarget(), 3);
    EXPECT_EQ (Access::lockValue (engine(), 3, 0), 0.8f);
    // The fallback of -1 lies outside the normalized range, so a missing parameter fails the check
    // instead of passing for a value.
    EXPECT_FLOAT_EQ (runtime.getParameterNormalized ("gain").value_or (-1.0f), 0.8f) << "the child shows step 3";

    // The request follows: moving on from the restored step works as from any other.
    engine().setParameterEditTarget (-1);
    // With no step as target the child goes back to the parameter's unlocked value, 0.5, and not
    // to the 0.8 of step 3.
    EXPECT_EQ (runtime.getParameterEditTarget(), -1);
    EXPECT_FLOAT_EQ (runtime.getParameterNormalized ("gain").value_or (-1.0f), 0.5f);
}

// The state bytes are the child's own, but the new lineage marks them as another state, so the
// restore has to write them instead of keeping the child as it is. Gain moves from 0.9 back to the
// saved 0.5.
TEST_F (TrackEngineStateRestore, AnInPlaceRestoreOfAnotherChildStateWritesItIntoTheLoadedChild)
{
    loadFakeChild();
    auto& runtime = engine().getHostedRuntime();
    auto record = recordOf (engine());
    ASSERT_TRUE (record.childSnapshot.has_value());
    record.childStateLineage = juce::Uuid().toString();   // another child state than the one loaded
    const auto serial = runtime.getCurrentChildSerial();

    ASSERT_TRUE (runtime.setParameterNormalized ("gain", 0.9f));
    ASSERT_TRUE (engine().reserveStateRestoreInPlace (record));
    EXPECT_TRUE (engine().restoreStateInPlace (record));
    // An unchanged serial shows that the state went into the running child and that no second
    // instance was made.
    EXPECT_EQ (runtime.getCurrentChildSerial(), serial) << "the same child";
    EXPECT_EQ (runtime.getParameterNormalized ("gain"), 0.5f) << "with the saved state";
    EXPECT_FALSE (Access::isChildOperationRunning (engine()));
}

TEST_F (TrackEngineStateRestore, AnInPlaceRestoreThatCannotReapplyTheChildStateFailsAndEndsTheReservation)
{
    // A track the host never prepared: its child cannot take another state in place.
    TrackEngine unprepared (nullptr, 7, nullptr, nullptr);
    // This engine stands apart from the fixture's processor, so nothing prepares it, and it needs
    // a fake format of its own.
    auto format = std::make_unique<test::FakePluginFormat>();
    auto* fake = format.get();
    unprepared.getHostedRuntime().addPluginFormatForTesting (std::move (format));
    ASSERT_TRUE (fakeFolder.createDirectory());
    fake->registerPlugin (fakeFolder.getFullPathName(), test::FakePluginSpec {});
    unprepared.loadPluginFromFile (fakeFolder);
    ASSERT_TRUE (test::pumpMessagesUntil ([&unprepared] { return ! Access::isChildOperationRunning (unprepared); }, 20000));
    ASSERT_TRUE (unprepared.getHostedRuntime().hasPlugin());

    auto record = recordOf (unprepared);
    ASSERT_TRUE (record.childSnapshot.has_value());
    record.childStateLineage = juce::Uuid().toString();   // another child state than the one loaded
    // Pins the precondition: the runtime itself refuses the snapshot, so the failure below comes
    // from the child and not from the record.
    ASSERT_FALSE (unprepared.getHostedRuntime().applyCurrentSnapshot (*record.childSnapshot));

    // The reservation still succeeds, because the refusal only shows when the state is applied.
    // That late failure must free the flag and the mutex just as a success does.
    ASSERT_TRUE (unprepared.reserveStateRestoreInPlace (record));
    EXPECT_FALSE (unprepared.restoreStateInPlace (record));
    EXPECT_FALSE (Access::isChildOperationRunning (unprepared));
    EXPECT_FALSE (Access::restoreMutex (unprepared).isHeldByCurrentThread());
}

// A quarantined plug-in is not loaded, yet its description and state stay with the track, so
// saving the project before a retry does not lose them.
TEST_F (TrackEngineStateRestore, AFullRestoreOfAQuarantinedPluginIsDeferredAndKeepsTheSavedChild)
{
    const auto description = testInstrumentDescription();
    ASSERT_TRUE (description.fileOrIdentifier.isNotEmpty());

    // Makes a leftover attempt record: the live one is copied beside itself under the same prefix
    // and a new identifier, then cleared. The remaining copy is like that of a load that never
    // finished, and it puts the plug-in in quarantine.
    const juce::File live (PluginLoadQuarantine::markAttemptStarted (description.fileOrIdentifier, "restore"));
    const auto hash = live.getFileName().upToFirstOccurrenceOf ("-", false, false);
    ASSERT_TRUE (live.copyFileTo (live.getSiblingFile (hash + "-" + juce::Uuid().toString() + ".json")));
    PluginLoadQuarantine::clearAttempt (live.getFullPathName());
    ASSERT_TRUE (PluginLoadQuarantine::isQuarantined (description.fileOrIdentifier));

    engine().restoreState (recordWithChild (description, juce::MemoryBlock ("abc", 3)));

    EXPECT_EQ (engine().getStatusText(), "Last load of " + description.name + " was interrupted - click the name to retry");
    EXPECT_TRUE (engine().hasQuarantineDeferredChildRestore());
    EXPECT_FALSE (engine().getHostedRuntime().hasPlugin());

    const auto saved = juce::parseXML (writeTrack (engine()));
    ASSERT_NE (saved->getChildByName ("PLUGIN"), nullptr);
    EXPECT_EQ (saved->getChildByName ("CHILD_STATE")->getAllSubText(), juce::MemoryBlock ("abc", 3).toBase64Encoding());

    // A retry that finds another child operation running must keep the deferral, or the saved
    // child could no longer be retried.
    Access::setChildOperation (engine(), true);
    engine().retryQuarantineDeferredChildRestore();
    EXPECT_TRUE (engine().hasQuarantineDeferredChildRestore());
    Access::setChildOperation (engine(), false);
}

TEST_F (TrackEngineStateRestore, AFullRestoreLoadsTheSavedVst3Child)
{
    const auto description = testInstrumentDescription();
    engine().restoreState (recordWithChild (description, {}));
    // Read before any pumping, while the load cannot have ended yet, so the status still names the
    // restore in progress.
    EXPECT_EQ (engine().getStatusText(), "Restoring " + description.name + "...");

    ASSERT_TRUE (test::pumpMessagesUntil ([this] { return ! Access::isChildOperationRunning (engine()); }, 20000));
    EXPECT_EQ (engine().getStatusText(), "Loaded " + description.name);
    EXPECT_TRUE (engine().getHostedRuntime().hasPlugin());
}

// Each row takes the real description and changes only its format or path, so that change is what
// causes the refusal. The track must say so, start no load and still write the saved plug-in back.
TEST_F (TrackEngineStateRestore, ASavedPluginThatIsNotAnInstalledVst3BundleIsNeverLoaded)
{
    const auto real = testInstrumentDescription();
    const auto library = quarantine.directory.getSiblingFile ("quenova-state-" + juce::Uuid().toString() + ".so");
    // The file really exists, so it is refused for what it is and not for being absent. The plain
    // .vst3 file below is created for the same reason.
    ASSERT_TRUE (library.create());
    const auto plainFile = library.getSiblingFile ("quenova-state-" + juce::Uuid().toString() + ".vst3");
    ASSERT_TRUE (plainFile.replaceWithText ("not a bundle"));

    const struct { const char* why; juce::String format; juce::String file; } rows[] = {
        { "a relative path", "VST3", "Quenova Test Instrument.vst3" },
        { "a bundle that does not exist", "VST3", "/nowhere/Synth.vst3" },
        { "a shared library", "VST3", library.getFullPathName() },
        { "a plain file named .vst3", "VST3", plainFile.getFullPathName() },
        { "a path that walks out", "VST3", real.fileOrIdentifier + "/../../x.vst3" },
        { "another format", "AudioUnit", real.fileOrIdentifier },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto description = real;
        description.pluginFormatName = row.format;
        description.fileOrIdentifier = row.file;
        EXPECT_FALSE (TrackEngine::isRestorablePluginDescription (description));

        engine().restoreState (recordWithChild (description, juce::MemoryBlock ("abc", 3)));
        EXPECT_EQ (engine().getStatusText(), "Saved plug-in " + real.name + " is not an installed instrument - click the name to choose an instrument");
        EXPECT_FALSE (Access::isChildOperationRunning (engine()));
        EXPECT_FALSE (engine().getHostedRuntime().hasPlugin());
        // A load attempt would leave a record in this folder, so an empty folder shows that the
        // refusal came before the attempt was even marked.
        EXPECT_EQ (quarantine.directory.findChildFiles (juce::File::findFiles, false, "*.json").size(), 0);
        EXPECT_NE (juce::parseXML (writeTrack (engine()))->getChildByName ("PLUGIN"), nullptr);
    }

    // The control case: the unchanged description passes, so the rows above were not refused for
    // something they share.
    EXPECT_TRUE (TrackEngine::isRestorablePluginDescription (real));
    library.deleteFile();
    plainFile.deleteFile();
}

// A sample restore is all or nothing: if the asset cannot be put in place, the note that came with
// it must not be applied either.
TEST_F (TrackEngineStateRestore, ASampleThatCannotBePublishedRefusesTheRestoreAndChangesNothing)
{
    auto sample = std::make_unique<TrackEngine> (nullptr, 1, nullptr, nullptr);
    sample->initialiseSampleTrack();
    const auto kick = test::makeAsset ({ test::rampValues (64) }, 48000);
    const auto snare = test::makeAsset ({ test::rampValues (32) }, 48000);
    const auto hat = test::makeAsset ({ test::rampValues (16) }, 48000);

    ASSERT_TRUE (sample->setSampleAsset (kick, "Kick", {}));
    // Pinning keeps an asset in use by playback after another has replaced it. With Kick and Snare
    // pinned and Hat current, the engine cannot publish a further asset.
    const auto pinnedKick = Access::pinSamplePlayback (*sample);
    ASSERT_TRUE (sample->setSampleAsset (snare, "Snare", {}));
    const auto pinnedSnare = Access::pinSamplePlayback (*sample);
    ASSERT_TRUE (sample->setSampleAsset (hat, "Hat", {}));

    auto record = recordOf (*sample);
    record.sampleAsset = kick;
    record.stepSettings.setTrackNote (3);
    const auto before = writeTrack (*sample);

    // The reservation does not detect this; the refusal comes when the record is applied.
    ASSERT_TRUE (sample->reserveStateRestoreInPlace (record));
    EXPECT_FALSE (sample->restoreStateInPlace (record));
    EXPECT_EQ (writeTrack (*sample), before);

    Access::unpinSamplePlayback (*sample, pinnedSnare);
    Access::unpinSamplePlayback (*sample, pinnedKick);
}

TEST_F (TrackEngineStateRestore, LoadingANewPluginForgetsThePreviousChildsSavedStateAndLineage)
{
    const auto oldLineage = juce::Uuid().toString();
    // Plants a saved child with its lineage as if one had been loaded earlier, so anything of it
    // left after the new load can be recognised in the save.
    Access::setSavedChild (engine(), HostedPluginRuntime::PluginSnapshot { testInstrumentDescription(), juce::MemoryBlock ("old", 3), 7 },
                           oldLineage, 9);

    // The new child gives the engine no snapshot at its load.
    ASSERT_TRUE (fakeFolder.createDirectory());
    fakeFormat->registerPlugin (fakeFolder.getFullPathName(), test::FakePluginSpec {});
    engine().loadPluginFromFile (fakeFolder);
    // Unlike loadFakeChild, this test does not prepare the processor, so the save happens in the
    // gap before the new child's render is ready.
    ASSERT_TRUE (test::pumpMessagesUntil ([this] { return ! Access::isChildOperationRunning (engine()); }, 20000));
    ASSERT_EQ (engine().getStatusText(), "Loaded Fake Instrument");

    const auto saved = juce::parseXML (writeTrack (engine()));
    // An old lineage kept here would pass the new plug-in off as a continuation of the previous
    // child's state.
    EXPECT_NE (saved->getStringAttribute ("childStateLineage"), oldLineage);

    // Only a snapshot of the new child, once its render is prepared, may be saved.
    if (const auto* plugin = saved->getChildByName ("PLUGIN"))
        EXPECT_EQ (plugin->getStringAttribute ("file"), fakeFolder.getFullPathName());
    else
        EXPECT_EQ (saved->getStringAttribute ("childStateRevision"), "0");
}
} // namespace quenova
