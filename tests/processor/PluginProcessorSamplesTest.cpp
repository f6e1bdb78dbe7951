/*
 * Exercises how the processor takes audio files onto sample tracks, from the request through
 * decoding on a worker to the installed sample, the displayed name and the error sentence. A
 * request only queues work, so the tests must run the sample service before they look at the
 * outcome. Where timing matters, a hook is set first, then the request is made, the test waits
 * until the worker has entered the hook, changes something, releases the worker and services until
 * idle. The last test covers the sample settings of a track, whose setters must refuse bad values,
 * non-sample tracks and a busy state lock.
 */
#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"
#include "processor/SampleFileFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <unistd.h>

namespace quenova
{
namespace
{
using Access = PluginProcessorTestAccess;
using Codec = test::SampleFolderOnDisk::Codec;
using test::serviceSamplesUntil;
using test::serviceSamplesUntilIdle;

/** A processor whose track 0 is the default instrument track and tracks 1.. are sample tracks. */
struct SampleRig
{
    // The default member initialisers run before this body, so the processor already exists here.
    // With the default of 2 the rig has tracks 0, 1 and 2, of which 1 and 2 take samples.
    explicit SampleRig (int sampleTracks = 2)
    {
        for (int i = 0; i < sampleTracks; ++i)
            Access::appendTrack (*processor, true, 0);
    }

    /** Queues the load and services until the track is no longer loading. */
    bool load (int track, const juce::File& file)
    {
        processor->loadSampleFromFileInternal (track, file, false);
        // True means that loading has ended, not that it worked: a missing or broken file also
        // ends with true. Callers must check the asset or the error text as well.
        return serviceSamplesUntil (*processor, [&] { return ! processor->isSampleLoading (track); });
    }

    // The track must exist, because the runtime pointer is used unchecked. The result is shared,
    // so a test can keep it and later compare pointers to see whether the track still has the very
    // same sample.
    std::shared_ptr<const SampleAsset> asset (int track) const
    {
        return processor->getTrackRuntime (track)->engine->getSampleAsset();
    }

    // Declared before the processor and therefore destroyed after it, so the folder object
    // outlives any load that is still running when a test ends.
    test::SampleFolderOnDisk folder;
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
};

/** Holds every load at the opening of its file until released. */
std::shared_ptr<test::WorkerLatch> holdLoads (PluginProcessor& processor)
{
    // The hook captures the latch by value, so the latch stays alive for as long as either the
    // hook or the test holds it.
    auto latch = std::make_shared<test::WorkerLatch>();
    Access::setSampleLoadHook (processor, [latch] (SampleAsset::LoadStage stage)
    {
        // The other stages pass straight through, so a load counts once in the latch's entries.
        if (stage == SampleAsset::LoadStage::fileOpening)
            latch->arrive();

        return true;
    });
    return latch;
}
} // namespace

//==============================================================================
TEST (SampleLoading, WavAiffAndFlacFilesInstallWithTheirNamePathAndAudio)
{
    const struct { const char* name; Codec codec; int channels; int bits; } rows[] = {
        { "kick.wav", Codec::wav, 1, 16 },
        { "snare.aiff", Codec::aiff, 2, 24 },
        { "hat.flac", Codec::flac, 2, 24 },
    };

    SampleRig rig;

    // All three rows load into track 1 of the same rig, so the second and third also prove that a
    // new file replaces the previous sample.
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto file = rig.folder.writeSample (row.name, row.codec, 3000, row.channels, 0.5f, 48000.0, row.bits);

        ASSERT_TRUE (rig.load (1, file));
        const auto asset = rig.asset (1);
        ASSERT_NE (asset, nullptr) << rig.processor->getSampleError (1);
        EXPECT_EQ (asset->getNumFrames(), 3000);
        EXPECT_EQ (asset->getNumChannels(), row.channels);
        EXPECT_EQ (rig.processor->getSampleDisplay (1).name, row.name);
        EXPECT_EQ (rig.processor->getSampleSourcePath (1), file.getFullPathName());
        EXPECT_EQ (rig.processor->getSampleError (1), "");
        EXPECT_FALSE (Access::hasQueuedSampleWork (*rig.processor));
        // A depth of 0 means that no host gesture was left open by the load.
        EXPECT_EQ (Access::hostGestureDepth (*rig.processor), 0);
    }
}

// Such requests are dropped silently: nothing is queued, the track does not count as loading and
// no error text appears.
TEST (SampleLoading, LoadsForAnInstrumentTrackOrAMissingTrackDoNothing)
{
    SampleRig rig (1);
    const auto file = rig.folder.writeSample ("kick.wav", Codec::wav);

    // The rig has tracks 0 and 1, so -1, 2 and 1000 name no track and 0 is the instrument track.
    for (const int track : { -1, 0, 2, 1000 })
    {
        SCOPED_TRACE (track);
        rig.processor->loadSampleFromFileInternal (track, file, false);
        EXPECT_FALSE (Access::hasQueuedSampleWork (*rig.processor));
        EXPECT_FALSE (rig.processor->isSampleLoading (track));
        EXPECT_EQ (rig.processor->getSampleError (track), "");
    }

    // The getters must accept an index without a track and answer with neutral values: a playhead
    // of -1.0, an empty name and no waveform.
    const auto missing = rig.processor->getSampleDisplay (-1);
    EXPECT_EQ (missing.playheadPosition, -1.0);
    EXPECT_EQ (missing.name, "");
    EXPECT_EQ (missing.waveform, nullptr);
    EXPECT_EQ (rig.processor->getSampleSourcePath (7), "");
    EXPECT_FALSE (rig.processor->isSampleTrack (0));
    EXPECT_TRUE (rig.processor->isSampleTrack (1));
}

TEST (SampleLoading, ABusyStateLockOrARunningRestoreRefusesTheLoad)
{
    SampleRig rig (1);
    const auto file = rig.folder.writeSample ("kick.wav", Codec::wav);

    {
        auto& stateLock = Access::stateLock (*rig.processor);
        const std::scoped_lock held (stateLock);
        // The request comes from another thread because this one owns the lock and would not find
        // it busy. The get() waits while the lock is still held, so a load that blocked on the
        // lock instead of giving up would hang here.
        std::async (std::launch::async, [&] { rig.processor->loadSampleFromFileInternal (1, file, false); }).get();
    }

    EXPECT_FALSE (Access::hasQueuedSampleWork (*rig.processor));
    EXPECT_FALSE (rig.processor->isSampleLoading (1));
}

// Each failure must leave the same asset object and the old name on the track, and change just the
// error text. The failures cover different moments: a file that is bad when requested, one that
// disappears before it is opened, and a decoder that throws.
TEST (SampleLoading, ABadFileNeverReplacesTheGoodSampleAndShowsItsSentence)
{
    SampleRig rig (1);
    const auto good = rig.folder.writeSample ("good.wav", Codec::wav);
    ASSERT_TRUE (rig.load (1, good));
    const auto goodAsset = rig.asset (1);
    ASSERT_NE (goodAsset, nullptr);

    auto unreadable = rig.folder.writeSample ("locked.wav", Codec::wav);
    // With every permission bit removed the file still exists but an ordinary user cannot open it,
    // which sets this case apart from the missing file.
    unreadable.setReadOnly (true);
    ::chmod (unreadable.getFullPathName().toRawUTF8(), 0);
    // Root can open files whatever their permission bits say, so the error would not occur. The
    // row then gets an empty expected error, which the loop below takes as a sign to skip it.
    const bool rootReadsAnything = ::geteuid() == 0;

    const struct { const char* why; juce::File file; const char* error; } rows[] = {
        { "missing", rig.folder.child ("missing.wav"), "The sample file does not exist." },
        { "empty", rig.folder.write ("empty.wav", {}), "The sample file is empty." },
        { "text", rig.folder.write ("notes.wav", juce::MemoryBlock ("not audio at all", 16)),
          "Only WAV, AIFF and FLAC mono or stereo samples are supported." },
        { "unreadable", unreadable, rootReadsAnything ? "" : "The sample file could not be read." },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);

        if (juce::String (row.error).isEmpty())
            continue;

        // The load reports true here although it fails, since it only waits for loading to end.
        ASSERT_TRUE (rig.load (1, row.file));
        EXPECT_EQ (rig.asset (1), goodAsset);
        EXPECT_EQ (rig.processor->getSampleError (1), row.error);
        EXPECT_EQ (rig.processor->getSampleDisplay (1).name, "good.wav");
    }

    // A file that vanishes once the worker starts on it.
    const auto vanishing = rig.folder.writeSample ("vanishing.wav", Codec::wav);
    Access::setSampleLoadHook (*rig.processor, [vanishing] (SampleAsset::LoadStage stage)
    {
        // The file is still there when the load is requested and is deleted just before it is
        // opened. That is why the expected sentence is the one for an unreadable file and not the
        // one for a missing file.
        if (stage == SampleAsset::LoadStage::fileOpening)
            vanishing.deleteFile();

        return true;
    });
    ASSERT_TRUE (rig.load (1, vanishing));
    EXPECT_EQ (rig.asset (1), goodAsset);
    EXPECT_EQ (rig.processor->getSampleError (1), "The sample file could not be read.");

    // A decoder that throws on the worker.
    Access::setSampleLoadHook (*rig.processor, [] (SampleAsset::LoadStage stage) -> bool
    {
        // The exception has to be caught on the worker, since one that escaped a thread would
        // terminate the whole program. It must also end the loading state, or the load below would
        // never return true.
        if (stage == SampleAsset::LoadStage::readerCreating)
            throw std::runtime_error ("decoder fault");

        return true;
    });
    ASSERT_TRUE (rig.load (1, rig.folder.writeSample ("throws.wav", Codec::wav, 1234)));
    EXPECT_EQ (rig.asset (1), goodAsset);
    EXPECT_EQ (rig.processor->getSampleError (1), "The sample could not be loaded (decoder or memory error).");

    // The next good load clears the error.
    Access::setSampleLoadHook (*rig.processor, {});
    ASSERT_TRUE (rig.load (1, rig.folder.writeSample ("next.flac", Codec::flac, 500)));
    EXPECT_EQ (rig.processor->getSampleError (1), "");
    // The length of 500 frames shows that the new file itself was installed.
    EXPECT_EQ (rig.asset (1)->getNumFrames(), 500);
}

// Both passes end with two queue entries and two loads started. With the first choice waiting
// these are other.wav and second.wav, because first.wav was dropped; with it running they are
// first.wav and second.wav.
TEST (SampleLoading, OnlyTheNewestOfTwoQuickChoicesIsInstalled)
{
    // The first choice is either still waiting (dropped from the queue) or already decoding
    // (discarded once it finishes).
    for (const bool firstIsRunning : { false, true })
    {
        SCOPED_TRACE (firstIsRunning ? "first running" : "first waiting");
        SampleRig rig;
        const auto first = rig.folder.writeSample ("first.wav", Codec::wav, 1000);
        const auto second = rig.folder.writeSample ("second.wav", Codec::wav, 2000);
        const auto latch = holdLoads (*rig.processor);

        if (! firstIsRunning)
        {
            // Keeps the worker busy on track 2, so the first choice for track 1 has to wait in the
            // queue.
            rig.processor->loadSampleFromFileInternal (2, rig.folder.writeSample ("other.wav", Codec::wav), false);
            ASSERT_TRUE (latch->waitUntilEntered());
        }

        rig.processor->loadSampleFromFileInternal (1, first, false);

        if (firstIsRunning)
        {
            // Without this wait the worker might not have started on the first file yet, and the
            // pass would test the waiting case again.
            ASSERT_TRUE (latch->waitUntilEntered());
        }

        rig.processor->loadSampleFromFileInternal (1, second, false);
        // The running load counts towards the queue size. A superseded request left waiting would
        // make it 3 in the first pass.
        EXPECT_EQ (Access::sampleLoadQueueSize (*rig.processor), 2u);
        EXPECT_TRUE (rig.processor->isSampleLoading (1));

        // One signal has to let both loads through, since the second also arrives at the latch.
        latch->released.signal();
        ASSERT_TRUE (serviceSamplesUntilIdle (*rig.processor));
        ASSERT_NE (rig.asset (1), nullptr);
        // The files differ in length, 1000 against 2000 frames, so the count tells which one was
        // installed.
        EXPECT_EQ (rig.asset (1)->getNumFrames(), 2000);
        EXPECT_EQ (rig.processor->getSampleDisplay (1).name, "second.wav");
        EXPECT_FALSE (rig.processor->isSampleLoading (1));
        // A third entry would mean that the dropped request had been decoded after all.
        EXPECT_EQ (latch->entries.load(), 2);
    }
}

// Replacing a waiting request takes two steps, removing the old one and then checking for room. If
// the second step refuses, the track has no request left and must go back to its installed sample
// with loading ended.
TEST (SampleLoading, AFullQueueRefusesTheRequestAndKeepsTheTrackAsItWas)
{
    // Tracks 1..5 are sample tracks; 1 decodes while 2..5 wait. With tracks 3..5 removed the
    // queue holds stale requests, and its capacity falls to the track count + 1 = 4.
    SampleRig rig (5);
    ASSERT_TRUE (rig.load (2, rig.folder.writeSample ("kept.wav", Codec::wav, 700)));
    const auto kept = rig.asset (2);
    const auto latch = holdLoads (*rig.processor);

    rig.processor->loadSampleFromFileInternal (1, rig.folder.writeSample ("a.wav", Codec::wav), false);
    ASSERT_TRUE (latch->waitUntilEntered());

    for (int track = 2; track <= 5; ++track)
        rig.processor->loadSampleFromFileInternal (track, rig.folder.writeSample ("t" + juce::String (track) + ".wav", Codec::wav), false);

    // One running load and four waiting ones. With six tracks the capacity is still 7, so all five
    // were accepted.
    ASSERT_EQ (Access::sampleLoadQueueSize (*rig.processor), 5u);

    // Going down from 5 to 3 keeps the remaining indices valid. Afterwards the tracks are 0, 1 and
    // 2, and once track 2's old request is dropped the queue holds those for tracks 1, 3, 4 and 5,
    // which is 4 of 4.
    for (int track = 5; track >= 3; --track)
        Access::removeTrack (*rig.processor, track);

    // Track 2's new request replaces its waiting one, and then finds the queue full.
    rig.processor->loadSampleFromFileInternal (2, rig.folder.writeSample ("refused.wav", Codec::wav), false);
    EXPECT_EQ (rig.processor->getSampleError (2), "Sample load queue is full.");
    EXPECT_FALSE (rig.processor->isSampleLoading (2));
    EXPECT_EQ (rig.asset (2), kept);

    latch->released.signal();
    ASSERT_TRUE (serviceSamplesUntilIdle (*rig.processor));
    // Neither t2.wav nor refused.wav may arrive later, the stale requests of the removed tracks
    // must do no harm, and servicing must not wipe the error text.
    EXPECT_EQ (rig.asset (2), kept);
    EXPECT_EQ (rig.processor->getSampleError (2), "Sample load queue is full.");
    ASSERT_NE (rig.asset (1), nullptr);
    EXPECT_EQ (rig.processor->getSampleDisplay (1).name, "a.wav");
}

// Sharing goes by content, not by path: the copy has another name but the same bytes. The name and
// source path belong to the track, so they differ even though the asset is one object.
TEST (SampleLoading, IdenticalFilesShareOneSampleAndCountOnceAgainstTheBudget)
{
    SampleRig rig;
    const auto first = rig.folder.writeSample ("one.wav", Codec::wav, 4000);
    const auto copy = rig.folder.child ("copy of one.wav");
    // The limits set next are the size of this file in source bytes and 4000 * 2 * 4 = 32000 bytes
    // of decoded audio. Counting the copy a second time would exceed both.
    ASSERT_TRUE (first.copyFileTo (copy));

    // Room for exactly one of them.
    Access::setSampleBudgets (*rig.processor, first.getSize(), 4000 * 2 * 4);

    ASSERT_TRUE (rig.load (1, first));
    ASSERT_TRUE (rig.load (2, copy));
    ASSERT_NE (rig.asset (1), nullptr);
    EXPECT_EQ (rig.asset (2), rig.asset (1));
    EXPECT_EQ (rig.processor->getSampleError (2), "");
    EXPECT_EQ (rig.processor->getSampleDisplay (2).name, "copy of one.wav");
    EXPECT_EQ (rig.processor->getSampleSourcePath (2), copy.getFullPathName());

    // A different file no longer fits, and the loader says why before decoding.
    ASSERT_TRUE (rig.load (2, rig.folder.writeSample ("two.wav", Codec::wav, 4000, 2, 0.25f)));
    // Replacing the sample on track 2 would free nothing, because track 1 still uses the shared
    // one and fills the whole budget.
    EXPECT_EQ (rig.asset (2), rig.asset (1));
    EXPECT_EQ (rig.processor->getSampleError (2), "The project has no encoded-sample budget remaining.");
}

// The limits are checked again at installation, because the room seen when a load started may be
// gone by the time it finishes. Each row tightens one of the two limits.
TEST (SampleLoading, ASampleThatNoLongerFitsWhenItIsInstalledIsRefusedWithTheProjectLimit)
{
    const struct { const char* why; bool encoded; } rows[] = { { "source bytes", true }, { "decoded audio", false } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        SampleRig rig;
        const auto a = rig.folder.writeSample ("a.wav", Codec::wav, 1000);
        // The different level gives b other contents than a, so the two are not shared and both
        // count towards the totals.
        const auto b = rig.folder.writeSample ("b.wav", Codec::wav, 1000, 2, 0.25f);
        ASSERT_TRUE (rig.load (2, rig.folder.writeSample ("kept.wav", Codec::wav, 10)));
        const auto kept = rig.asset (2);

        // Track 2 loads b while track 1 still has room; then track 1 takes a.
        const auto latch = holdLoads (*rig.processor);
        rig.processor->loadSampleFromFileInternal (2, b, false);
        // The worker must be inside the old hook before that hook is removed, or the load could
        // run without stopping at the latch.
        ASSERT_TRUE (latch->waitUntilEntered());
        Access::setSampleLoadHook (*rig.processor, {});
        latch->released.signal();
        ASSERT_TRUE (serviceSamplesUntilIdle (*rig.processor));
        ASSERT_TRUE (rig.load (1, a));

        const auto asset = rig.asset (1);
        ASSERT_NE (asset, nullptr);
        // The totals cover what is installed now, a on track 1 and b on track 2. Since c is
        // written with the same frames and channels as b, swapping it in leaves the totals as they
        // are.
        const auto encoded = asset->getEncodedSizeBytes() + rig.asset (2)->getEncodedSizeBytes();
        const auto decoded = asset->getDecodedSizeBytes() + rig.asset (2)->getDecodedSizeBytes();

        // Now a third sample that would fit alone is over budget by one byte at installation.
        const auto c = rig.folder.writeSample ("c.wav", Codec::wav, 1000, 2, 0.125f);
        const auto held = holdLoads (*rig.processor);
        rig.processor->loadSampleFromFileInternal (2, c, false);
        ASSERT_TRUE (held->waitUntilEntered());
        // Lowered while the load is already held, so the shortage shows up at installation. A
        // total of 16000, for instance, gives a limit of 15999. The other limit is set to 2^40
        // bytes so that it cannot be the one that refuses, and the 64-bit type is needed because
        // an int cannot be shifted by 40.
        Access::setSampleBudgets (*rig.processor, row.encoded ? encoded - 1 : (std::int64_t { 1 } << 40),
                                  row.encoded ? (std::int64_t { 1 } << 40) : decoded - 1);
        held->released.signal();
        ASSERT_TRUE (serviceSamplesUntilIdle (*rig.processor));

        // The sentence is fixed text: it names 256 and 512 MiB although the limits in force here
        // are others.
        EXPECT_EQ (rig.processor->getSampleError (2), "Project sample limit: 256 MiB source data / 512 MiB decoded audio.");
        EXPECT_EQ (rig.processor->getSampleDisplay (2).name, "b.wav");
        EXPECT_FALSE (rig.processor->isSampleLoading (2));
        // The 10-frame sample was already replaced by b, so a refusal keeps the latest installed
        // sample and does not go back to an earlier one.
        EXPECT_NE (rig.asset (2), kept);
    }
}

// A load belongs to the project state it was requested in. After a restore its result must be
// thrown away, even though the track index still exists.
TEST (SampleLoading, ALoadThatFinishesAfterARestoreIsDiscarded)
{
    SampleRig rig (1);
    ASSERT_TRUE (rig.load (1, rig.folder.writeSample ("before.wav", Codec::wav, 600)));
    const auto before = rig.asset (1);
    juce::MemoryBlock saved;
    rig.processor->getStateInformation (saved);

    const auto latch = holdLoads (*rig.processor);
    rig.processor->loadSampleFromFileInternal (1, rig.folder.writeSample ("late.wav", Codec::wav, 900), false);
    ASSERT_TRUE (latch->waitUntilEntered());

    // The restore has to return while the load is still held, because the latch is released only
    // afterwards. A restore that waited for the running load would hang here.
    rig.processor->setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    latch->released.signal();
    ASSERT_TRUE (serviceSamplesUntilIdle (*rig.processor));

    // Compares ids and not pointers, since what counts is that the restored track has the same
    // sample content, even if it is another object.
    EXPECT_EQ (rig.asset (1)->getId(), before->getId());
    EXPECT_EQ (rig.processor->getSampleDisplay (1).name, "before.wav");
    EXPECT_FALSE (rig.processor->isSampleLoading (1));
    EXPECT_EQ (rig.processor->getSampleError (1), "");
}

TEST (SampleLoading, ReloadingTheSampleTheTrackHasChangesNothingAndClearsTheError)
{
    SampleRig rig (1);
    const auto file = rig.folder.writeSample ("same.wav", Codec::wav);
    ASSERT_TRUE (rig.load (1, file));
    const auto asset = rig.asset (1);
    // Puts an error on the track first, so that the reload has something to clear.
    ASSERT_TRUE (rig.load (1, rig.folder.child ("missing.wav")));
    ASSERT_EQ (rig.processor->getSampleError (1), "The sample file does not exist.");

    ASSERT_TRUE (rig.load (1, file));
    EXPECT_EQ (rig.asset (1), asset);
    EXPECT_EQ (rig.processor->getSampleError (1), "");
    EXPECT_EQ (rig.processor->getSampleSourcePath (1), file.getFullPathName());
}

TEST (SampleLoading, AnEarlyReturnOfTheServiceDoesNotBlockLaterServices)
{
    SampleRig rig (1);
    rig.processor->loadSampleFromFileInternal (1, rig.folder.writeSample ("kick.wav", Codec::wav), false);

    // The service meets a busy state lock and returns early; a later one must still run.
    {
        // The first promise tells the test that the lock is taken, the second tells the holder to
        // let go. Both are declared before the thread, which uses them by reference, and they
        // outlive it because it is joined in this block.
        std::promise<void> locked, done;
        std::thread holder ([&]
        {
            const std::scoped_lock held (Access::stateLock (*rig.processor));
            locked.set_value();
            done.get_future().wait();
        });
        locked.get_future().wait();
        // Must return without waiting for the lock, since the holder lets go only after this call.
        Access::serviceSampleLoads (*rig.processor);
        // The request stays pending and the timer keeps running, so a later service can finish the
        // job. These are EXPECTs because a failing ASSERT would leave the test before the join,
        // and destroying a joinable thread terminates the program.
        EXPECT_TRUE (rig.processor->isSampleLoading (1));
        EXPECT_TRUE (Access::isServiceTimerRunning (*rig.processor));
        done.set_value();
        holder.join();
    }

    ASSERT_TRUE (serviceSamplesUntil (*rig.processor, [&] { return ! rig.processor->isSampleLoading (1); }));
    EXPECT_NE (rig.asset (1), nullptr);
}

TEST (SampleLoading, DestroyingTheProcessorCancelsARunningDecodeWhoseResultGoesNowhere)
{
    SampleRig rig (1);
    // 60 s of stereo: hundreds of decode chunks.
    const auto file = rig.folder.writeSample ("long.wav", Codec::wav, 44100 * 60, 2);
    // Rounds up so that a partial last chunk counts: 10 frames in chunks of 4 would give (10 + 3)
    // / 4 = 3.
    const auto totalChunks = (44100 * 60 + SampleAsset::decodeChunkFrames - 1) / SampleAsset::decodeChunkFrames;

    struct Observed
    {
        juce::WaitableEvent decoding;
        std::atomic<int> chunks { 0 };
    };
    // Shared by the test and the hook, so the count can still be read after the processor and its
    // hook are gone. The counter is atomic because the worker writes it and the test reads it.
    auto observed = std::make_shared<Observed>();

    // The first chunk waits until the worker is asked to stop; a decode that ignored the
    // request would then run through every chunk.
    Access::setSampleLoadHook (*rig.processor, [observed] (SampleAsset::LoadStage stage)
    {
        if (stage != SampleAsset::LoadStage::chunkDecoding)
            return true;

        // The old value is 0 for the first chunk alone, so later chunks would be counted without
        // waiting.
        if (observed->chunks++ == 0)
        {
            observed->decoding.signal();
            // Polls on the worker itself, as the stop request is looked up for the calling thread.
            // The limit of 20000 sleeps of 1 ms ends the wait after roughly 20 seconds if no
            // request comes.
            for (int i = 0; i < 20000 && ! SerialWorkerThread::isStopRequestedForCallingThread(); ++i)
                juce::Thread::sleep (1);
        }

        // Returns the same value as for any other stage, so it must be the stop request that ends
        // the decode, not the hook.
        return true;
    });

    rig.processor->loadSampleFromFileInternal (1, file, false);
    // Destruction may start only once decoding is under way, otherwise the load might be cancelled
    // before its first chunk.
    ASSERT_TRUE (observed->decoding.wait (20000));
    rig.processor.reset();

    EXPECT_EQ (observed->chunks.load(), 1);
    // Makes sure that the file is long enough for the count of 1 to mean something: a file of one
    // chunk would pass even without cancelling.
    EXPECT_GT (totalChunks, 100);
}

//==============================================================================
TEST (SampleTrackSettings, SettersChangeOnlyValidValuesOfSampleTracks)
{
    SampleRig rig (1);
    auto& engine = *rig.processor->getTrackRuntime (1)->engine;
    StepMask steps;
    steps.setTo (3, true);
    steps.setTo (7, true);

    rig.processor->setTrackSamplePlaybackMode (1, SamplePlaybackMode::loopForward);
    EXPECT_EQ (engine.getTrackSamplePlaybackMode(), SamplePlaybackMode::loopForward);
    rig.processor->setTrackSamplePlaybackMode (0, SamplePlaybackMode::loopForward);
    EXPECT_NE (rig.processor->getTrackRuntime (0)->engine->getTrackSamplePlaybackMode(), SamplePlaybackMode::loopForward);

    rig.processor->setStepsSamplePlaybackModeOverride (1, steps, SamplePlaybackMode::gate);
    EXPECT_EQ (engine.getEffectiveStepSamplePlaybackMode (3), SamplePlaybackMode::gate);
    EXPECT_EQ (engine.getEffectiveStepSamplePlaybackMode (7), SamplePlaybackMode::gate);
    // An empty step mask selects nothing, so the override on step 3 must survive it.
    rig.processor->clearStepsSamplePlaybackModeOverride (1, {});
    EXPECT_TRUE (engine.hasStepSamplePlaybackModeOverride (3));
    rig.processor->clearStepsSamplePlaybackModeOverride (1, steps);
    EXPECT_FALSE (engine.hasStepSamplePlaybackModeOverride (7));

    // Read beforehand because the test does not assume a default. 10001 is one above the highest
    // accepted value of 10000, which is 100 percent in basis points, and must be ignored rather
    // than clamped.
    const auto fadeIn = engine.getTrackFadeBasisPoints (StepParameterKind::fadeIn);
    rig.processor->setTrackFadeBasisPoints (1, StepParameterKind::fadeIn, 10001);
    EXPECT_EQ (engine.getTrackFadeBasisPoints (StepParameterKind::fadeIn), fadeIn);
    rig.processor->setTrackFadeBasisPoints (1, StepParameterKind::fadeOut, 10000);
    EXPECT_EQ (engine.getTrackFadeBasisPoints (StepParameterKind::fadeOut), 10000);
    rig.processor->setTrackFadeBasisPoints (1, StepParameterKind::fadeOut, 10000);
    EXPECT_EQ (engine.getTrackFadeBasisPoints (StepParameterKind::fadeOut), 10000);

    // Setting a start frees a synced one.
    ASSERT_TRUE (engine.setTrackStartSync (2));
    // Passes the value the track already has. The setter must still end the sync, so it cannot
    // return early just because the number is unchanged.
    rig.processor->setTrackStartMillionths (1, engine.getTrackStartMillionths());
    EXPECT_EQ (engine.getTrackStartSync(), -1);
    rig.processor->setTrackStartMillionths (1, 250000);
    EXPECT_EQ (engine.getTrackStartMillionths(), 250000);
    // One above a million, the whole in millionths, so the 250000 set before (a quarter) stays.
    rig.processor->setTrackStartMillionths (1, 1000001);
    EXPECT_EQ (engine.getTrackStartMillionths(), 250000);
    EXPECT_EQ (Access::hostGestureDepth (*rig.processor), 0);

    // A busy state lock refuses them all.
    const std::scoped_lock held (Access::stateLock (*rig.processor));
    // The calls run on another thread, as this one owns the lock, which it keeps to the end of the
    // test. The values passed are all different from the current ones, so a call that got through
    // would show below.
    std::async (std::launch::async, [&]
    {
        rig.processor->setTrackSamplePlaybackMode (1, SamplePlaybackMode::oneShot);
        rig.processor->setTrackFadeBasisPoints (1, StepParameterKind::fadeOut, 0);
        rig.processor->setTrackStartMillionths (1, 0);
    }).get();
    EXPECT_EQ (engine.getTrackSamplePlaybackMode(), SamplePlaybackMode::loopForward);
    EXPECT_EQ (engine.getTrackFadeBasisPoints (StepParameterKind::fadeOut), 10000);
    EXPECT_EQ (engine.getTrackStartMillionths(), 250000);
}
} // namespace quenova
