/*
 * Drives stepping through the sample files of a folder, using real files on disk and a clock that
 * the tests move by hand. A refresh or a step queues a scan for a worker thread, and the tests
 * service the processor until the work is done, because results are taken over there and not on
 * the worker. The scan's outcome appears as browse flags, a track error or a newly loaded sample.
 * Queued work has to be settled before the next check, or the flags still say busy.
 */
#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"
#include "processor/SampleFileFixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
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

// These are separate bits and are compared as whole values below, so an unexpected extra flag
// fails a check too.
constexpr auto hasSample = PluginProcessor::sampleBrowseHasSample;
constexpr auto canBrowse = PluginProcessor::sampleBrowseCanBrowse;
constexpr auto busy = PluginProcessor::sampleBrowseBusy;

/** A processor with one sample track (index 1) and a manual browse clock. */
struct BrowseRig
{
    // The clock function captures this rig and reads its field on each call, so moving the rig
    // elsewhere would leave the processor with a dangling pointer.
    BrowseRig()
    {
        Access::appendTrack (*processor, true, 0);
        Access::setSampleBrowseClock (*processor, [this] { return clockMilliseconds; });
    }

    // True means that loading came to an end in time, not that it succeeded; a failed load shows
    // in the sample error.
    bool load (const juce::File& file)
    {
        processor->loadSampleFromFileInternal (1, file, false);
        return serviceSamplesUntil (*processor, [&] { return ! processor->isSampleLoading (1); });
    }

    /** Refreshes until the browse state is no longer busy; the last flags. */
    std::uint32_t settle()
    {
        std::uint32_t flags = 0;
        serviceSamplesUntil (*processor, [&]
        {
            flags = processor->refreshSampleBrowseState (1);
            // Both conditions are needed, as a finished scan can be followed by a load that is
            // still queued after the busy flag has gone.
            return (flags & busy) == 0 && ! Access::hasQueuedSampleWork (*processor);
        });
        return flags;
    }

    /** Steps and waits for the result: the name the track ends with. */
    juce::String browse (int direction)
    {
        // Settling first lets an earlier scan or load end, so the step starts from the track's
        // current sample. The second call waits for the step itself.
        settle();
        processor->browseSample (1, direction);
        settle();
        return processor->getSampleDisplay (1).name;
    }

    // The order of these members matters: the processor comes last and is destroyed first, while
    // the folder and the clock it uses still exist.
    test::SampleFolderOnDisk folder;
    double clockMilliseconds = 1000.0;
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
};

/** Creates n empty files named by `name`; the folder only lists them. Each is made relative to
    the open folder, so that tens of thousands of them take no whole-path look-up each. */
void createFiles (const juce::File& folder, int count, const std::function<juce::String (int)>& name)
{
    // O_DIRECTORY makes the open fail on anything but a folder.
    const auto folderDescriptor = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY);
    // A failed assertion returns from this helper alone; the calling test goes on.
    ASSERT_GE (folderDescriptor, 0) << folder.getFullPathName();

    for (int i = 0; i < count; ++i)
    {
        const auto fileName = name (i);
        const auto descriptor = ::openat (folderDescriptor, fileName.toRawUTF8(), O_CREAT | O_WRONLY, 0644);
        EXPECT_GE (descriptor, 0) << fileName;

        // Stops at the first failure, so that a full disk or a bad name gives one message instead
        // of thousands, and still closes the folder.
        if (descriptor < 0)
            break;

        ::close (descriptor);
    }

    ::close (folderDescriptor);
}
} // namespace

// The order is a.wav, b.aiff, c.flac. The text file and the hidden sample take no place in it, and
// stepping past either end goes on at the other.
TEST (SampleBrowser, StepsThroughTheSupportedFilesOfTheFolderInBothDirectionsAndWraps)
{
    BrowseRig rig;
    rig.folder.writeSample ("a.wav", Codec::wav, 100);
    const auto b = rig.folder.writeSample ("b.aiff", Codec::aiff, 200);
    rig.folder.writeSample ("c.flac", Codec::flac, 300);
    rig.folder.write ("notes.txt", juce::MemoryBlock ("text", 4));
    rig.folder.writeSample (".hidden.wav", Codec::wav, 400);

    ASSERT_TRUE (rig.load (b));
    // The first refresh after a load only queues the scan, so the flags say busy and browsing is
    // not offered yet.
    EXPECT_EQ (rig.processor->refreshSampleBrowseState (1), hasSample | busy);
    EXPECT_EQ (rig.settle(), hasSample | canBrowse);

    EXPECT_EQ (rig.browse (1), "c.flac");
    EXPECT_EQ (rig.browse (1), "a.wav");
    EXPECT_EQ (rig.browse (-1), "c.flac");
    EXPECT_EQ (rig.browse (-1), "b.aiff");
    // Each file has its own length, so 200 frames prove that b.aiff was really loaded and not just
    // named.
    EXPECT_EQ (rig.processor->getTrackRuntime (1)->engine->getSampleAsset()->getNumFrames(), 200);
    EXPECT_EQ (rig.processor->getSampleError (1), "");
}

TEST (SampleBrowser, RefusedRequestsChangeNothing)
{
    BrowseRig rig;
    ASSERT_TRUE (rig.load (rig.folder.writeSample ("a.wav", Codec::wav)));
    rig.folder.writeSample ("b.wav", Codec::wav);
    ASSERT_EQ (rig.settle(), hasSample | canBrowse);

    // Directions other than 1 and -1 are refused, as are the instrument track 0 and indexes
    // outside the list.
    for (const auto& [track, direction] : { std::pair { 1, 2 }, { 1, 0 }, { 0, 1 }, { -1, 1 }, { 5, -1 } })
    {
        rig.processor->browseSample (track, direction);
        EXPECT_FALSE (Access::hasQueuedSampleWork (*rig.processor)) << track << " " << direction;
    }

    EXPECT_EQ (rig.processor->refreshSampleBrowseState (0), 0u);
    EXPECT_EQ (rig.processor->refreshSampleBrowseState (-1), 0u);

    // The refresh runs on another thread so that it really meets a lock held elsewhere. If it
    // waited for the lock instead of giving up with 0, get() would never return.
    const std::scoped_lock held (Access::stateLock (*rig.processor));
    EXPECT_EQ (std::async (std::launch::async, [&] { return rig.processor->refreshSampleBrowseState (1); }).get(), 0u);
}

TEST (SampleBrowser, ASampleWithoutAnAbsolutePathIsNeverScanned)
{
    for (const auto* path : { "", "relative/kick.wav" })
    {
        SCOPED_TRACE (path);
        BrowseRig rig;
        // The asset is put into the engine directly, bypassing the file loader, which allows an
        // empty or relative source path.
        rig.processor->getTrackRuntime (1)->engine->setSampleAsset (
            test::makeAsset ({ test::rampValues (10) }, 44100), "kick.wav", path);

        EXPECT_EQ (rig.processor->refreshSampleBrowseState (1), hasSample);
        EXPECT_FALSE (Access::hasQueuedSampleWork (*rig.processor));
        rig.processor->browseSample (1, 1);
        EXPECT_FALSE (Access::hasQueuedSampleWork (*rig.processor));
    }
}

// A scan that finds nothing else to step to is repeated after 2 seconds, then after twice the last
// delay, up to 60 seconds.
TEST (SampleBrowser, AFolderWithOnlyTheCurrentSampleIsRetriedWithGrowingDelays)
{
    BrowseRig rig;
    ASSERT_TRUE (rig.load (rig.folder.writeSample ("only.wav", Codec::wav)));

    for (const int delaySeconds : { 2, 4, 8, 16, 32, 60, 60 })
    {
        SCOPED_TRACE (delaySeconds);
        // The clock stands still while this settles, so it finishes the scan under way and cannot
        // set off the next retry.
        ASSERT_EQ (rig.settle(), hasSample);
        const auto scannedAt = rig.clockMilliseconds;

        // One millisecond before the delay is over a refresh must not queue anything; at the exact
        // millisecond it must.
        rig.clockMilliseconds = scannedAt + delaySeconds * 1000 - 1;
        EXPECT_EQ (rig.processor->refreshSampleBrowseState (1), hasSample);
        EXPECT_FALSE (Access::hasQueuedSampleWork (*rig.processor));

        rig.clockMilliseconds = scannedAt + delaySeconds * 1000;
        EXPECT_EQ (rig.processor->refreshSampleBrowseState (1), hasSample | busy);
    }

    // A second file appears: the next retry finds it and the delays start over.
    ASSERT_EQ (rig.settle(), hasSample);
    rig.folder.writeSample ("other.wav", Codec::wav);
    // The delay has reached its limit by now, so the full 60 seconds have to pass before a scan
    // starts.
    rig.clockMilliseconds += 60000;
    EXPECT_EQ (rig.settle(), hasSample | canBrowse);
    EXPECT_EQ (rig.browse (1), "other.wav");
}

// Two kinds of error share the track's one message: those of the browser, which a later good scan
// removes, and those of the loader, which it leaves alone.
TEST (SampleBrowser, ProblemsOfTheFolderShowAsTheTracksErrorUntilTheNextGoodScan)
{
    BrowseRig rig;
    const auto a = rig.folder.writeSample ("a.wav", Codec::wav);
    const auto b = rig.folder.writeSample ("b.wav", Codec::wav);
    ASSERT_TRUE (rig.load (a));
    ASSERT_EQ (rig.settle(), hasSample | canBrowse);

    // The other file goes away between the refresh and the step.
    b.deleteFile();
    // The step scans the folder again instead of trusting the earlier list, and so notices that
    // b.wav is gone.
    rig.processor->browseSample (1, 1);
    rig.settle();
    EXPECT_EQ (rig.processor->getSampleError (1), "No other supported sample was found in the source folder.");
    EXPECT_EQ (rig.processor->getSampleDisplay (1).name, "a.wav");

    // It comes back: the retry's scan clears the message.
    rig.folder.writeSample ("b.wav", Codec::wav);
    // Two seconds are enough because the good scan at the start had set the retry delay back to
    // its first value.
    rig.clockMilliseconds += 2000;
    EXPECT_EQ (rig.settle(), hasSample | canBrowse);
    EXPECT_EQ (rig.processor->getSampleError (1), "");

    // A loader error is not the browser's to clear.
    const auto c = rig.folder.writeSample ("c.wav", Codec::wav);
    // The file is deleted when the loader comes to open it, after the scan has already listed and
    // chosen it. This makes the load fail and not the scan.
    Access::setSampleLoadHook (*rig.processor, [c] (SampleAsset::LoadStage stage)
    {
        if (stage == SampleAsset::LoadStage::fileOpening)
            c.deleteFile();

        return true;
    });
    // Stepping back from a.wav wraps to c.wav. Its load fails, so the track keeps a.wav.
    EXPECT_EQ (rig.browse (-1), "a.wav");
    EXPECT_EQ (rig.processor->getSampleError (1), "The sample file could not be read.");
}

// A missing folder has its own message, different from that of a folder without other samples, and
// the loaded sample stays in use.
TEST (SampleBrowser, AFolderThatIsGoneIsReportedOnTheNextStep)
{
    BrowseRig rig;
    const auto a = rig.folder.writeSample ("a.wav", Codec::wav);
    rig.folder.writeSample ("b.wav", Codec::wav);
    ASSERT_TRUE (rig.load (a));
    ASSERT_EQ (rig.settle(), hasSample | canBrowse);

    rig.folder.getFolder().deleteRecursively();
    rig.processor->browseSample (1, 1);
    rig.settle();
    EXPECT_EQ (rig.processor->getSampleError (1), "The sample source folder is unavailable.");
    EXPECT_EQ (rig.processor->getSampleDisplay (1).name, "a.wav");
}

TEST (SampleBrowser, NamesThatAreNotValidUtf8AreListedAndNeverCrashALoad)
{
    BrowseRig rig;
    const auto a = rig.folder.writeSample ("a.wav", Codec::wav);
    // The bytes ff and fe cannot occur in valid UTF-8. The second name below breaks the rule in
    // another way: c3 must be followed by a continuation byte, not by a bracket.
    createFiles (rig.folder.getFolder(), 1, [] (int) { return juce::String (juce::CharPointer_UTF8 ("b\xff\xfe.wav")); });
    const auto raw = rig.folder.getFolder().getFullPathName() + "/c\xc3(\x80.wav";
    const auto descriptor = ::open (raw.toRawUTF8(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE (descriptor, 0);
    ::close (descriptor);
    ASSERT_TRUE (rig.load (a));

    ASSERT_EQ (rig.settle(), hasSample | canBrowse);

    // Whatever the file system gives back for those names, the step either loads a file or
    // leaves the good sample with a loader sentence.
    for (const int direction : { 1, 1, 1, -1 })
    {
        rig.browse (direction);
        const auto name = rig.processor->getSampleDisplay (1).name;
        EXPECT_TRUE (name == "a.wav" || rig.processor->getSampleError (1).isNotEmpty()) << name;
        // The files are empty and cannot be decoded, so a failed step must leave the previous
        // asset in the engine.
        EXPECT_NE (rig.processor->getTrackRuntime (1)->engine->getSampleAsset(), nullptr);
    }
}

// Fills a folder up to the file limit, checks the list and a step across its end, and then goes
// one file over.
TEST (SampleBrowser, ThousandsOfFilesScanUpToTheLimitOfTheFileCount)
{
    BrowseRig rig;
    const auto first = rig.folder.writeSample ("0000.wav", Codec::wav);
    createFiles (rig.folder.getFolder(), PluginProcessor::maximumSampleFolderFiles - 1,
                 [] (int i) { return juce::String (i + 1).paddedLeft ('0', 5) + (i % 2 == 0 ? ".wav" : ".txt"); });
    // Unlike the empty files around it this one must be a real sample, since stepping back from
    // the first file wraps to it and loads it.
    rig.folder.writeSample ("65535.wav", Codec::wav, 100);
    ASSERT_TRUE (rig.load (first));

    EXPECT_EQ (rig.settle(), hasSample | canBrowse);
    const auto& names = rig.processor->getTrackRuntime (1)->sampleFolder.names;
    // An even i gives a .wav, so the odd numbers from 1 to 65535 are samples. That makes 32768,
    // and 0000.wav is one more.
    ASSERT_EQ (names.size(), 32769u);
    EXPECT_EQ (names[1], "00001.wav");
    EXPECT_EQ (names.back(), "65535.wav");
    EXPECT_EQ (rig.browse (-1), "65535.wav");

    // One visible file more fails the scan; a hidden one does not count.
    rig.folder.write (".hidden.wav", {});
    rig.processor->browseSample (1, 1);
    rig.settle();
    EXPECT_EQ (rig.processor->getSampleError (1), "");
    // The limit counts visible files of every type, so a text file that could never be browsed is
    // enough to exceed it.
    rig.folder.write ("zzz.txt", {});
    rig.processor->browseSample (1, 1);
    rig.settle();
    EXPECT_EQ (rig.processor->getSampleError (1), "The sample folder contains too many files to browse.");
}

// The limit applies to the total length of the names and is met exactly before one short name is
// added.
TEST (SampleBrowser, NamesBeyondEightMebibytesFailTheScan)
{
    BrowseRig rig;
    // 32,896 names of 255 bytes are 8,388,480 bytes; the long first name adds 128 more.
    const auto first = rig.folder.writeSample (juce::String::repeatedString ("a", 124) + ".wav", Codec::wav);
    // Six digits, 245 letters and a four-character extension make 255 bytes, a common upper limit
    // for one file name.
    const auto longName = [] (int i) { return juce::String (i).paddedLeft ('0', 6) + juce::String::repeatedString ("x", 245) + ".wav"; };
    createFiles (rig.folder.getFolder(), 32896, longName);
    ASSERT_TRUE (rig.load (first));

    // 8,388,480 + 128 = 8,388,608 bytes is exactly eight mebibytes, and a total equal to the limit
    // still passes.
    ASSERT_EQ (rig.settle(), hasSample | canBrowse);
    EXPECT_EQ (rig.processor->getTrackRuntime (1)->sampleFolder.names.size(), 32897u);

    rig.folder.write ("b.wav", {});
    rig.processor->browseSample (1, 1);
    rig.settle();
    EXPECT_EQ (rig.processor->getSampleError (1), "The sample folder names exceed the browser memory limit.");
}

// Holds a scan on the worker while its track is removed or given another sample, then lets it go.
// Its late result must not be applied, and it must not leave the browser busy.
TEST (SampleBrowser, ARemovedTrackOrANewSampleDropsTheScanInFlight)
{
    for (const bool removeTrack : { true, false })
    {
        SCOPED_TRACE (removeTrack ? "track removed" : "sample replaced");
        BrowseRig rig;
        // The extra track takes over index 1 after the removal, so a late result applied by index
        // alone would land on the wrong track.
        Access::appendTrack (*rig.processor, true, 0);
        const auto a = rig.folder.writeSample ("a.wav", Codec::wav);
        rig.folder.writeSample ("b.wav", Codec::wav);
        ASSERT_TRUE (rig.load (a));
        ASSERT_EQ (rig.settle(), hasSample | canBrowse);

        // Shared ownership keeps the latch alive for the worker's hook even if an assertion ends
        // the test early.
        auto latch = std::make_shared<test::WorkerLatch>();
        Access::setBeforeSampleFolderScan (*rig.processor, [latch] { latch->arrive(); });
        rig.processor->browseSample (1, 1);
        // Without this wait the track could be changed before the scan had begun, and nothing
        // would be in flight to drop.
        ASSERT_TRUE (latch->waitUntilEntered());

        const auto other = rig.folder.writeSample ("other.wav", Codec::wav, 50);

        if (removeTrack)
        {
            Access::removeTrack (*rig.processor, 1);
        }
        else
        {
            // Queued behind the held scan on the one worker thread.
            rig.processor->loadSampleFromFileInternal (1, other, false);
        }

        latch->released.signal();
        // Taken out so that the scans of the later steps run without the latch.
        Access::setBeforeSampleFolderScan (*rig.processor, {});
        ASSERT_TRUE (test::serviceSamplesUntilIdle (*rig.processor));
        EXPECT_FALSE (rig.processor->isSampleLoading (1));

        if (! removeTrack)
        {
            EXPECT_EQ (rig.processor->getSampleDisplay (1).name, "other.wav");

            // The cancelled job finished and left the way free for the next scan.
            EXPECT_EQ (rig.settle(), hasSample | canBrowse);
            // The order is now a.wav, b.wav, other.wav, so a step forward from the last one wraps
            // to a.wav.
            EXPECT_EQ (rig.browse (1), "a.wav");
        }
        else
        {
            EXPECT_EQ (rig.processor->getTrackCount(), 2);
        }
    }
}

// The scan service is called while another thread holds the state lock, which it cannot get. The
// pending scan must survive that call and be finished later.
TEST (SampleBrowser, AnEarlyReturnOfTheScanServiceDoesNotBlockLaterScans)
{
    BrowseRig rig;
    const auto a = rig.folder.writeSample ("a.wav", Codec::wav);
    rig.folder.writeSample ("b.wav", Codec::wav);
    ASSERT_TRUE (rig.load (a));
    ASSERT_EQ (rig.processor->refreshSampleBrowseState (1), hasSample | busy);

    {
        std::promise<void> locked, done;
        // The lock is taken on a second thread, so that the service call below competes with a
        // different owner.
        std::thread holder ([&]
        {
            const std::scoped_lock held (Access::stateLock (*rig.processor));
            locked.set_value();
            done.get_future().wait();
        });
        // Waits until the lock is certainly held; otherwise the service could run before the
        // thread gets there and not return early.
        locked.get_future().wait();
        Access::serviceSampleFolderScans (*rig.processor);
        // A running timer means the service will be called again, which is what keeps the scan
        // from being stranded.
        EXPECT_TRUE (Access::isServiceTimerRunning (*rig.processor));
        // The thread must be released before the join, and joined before the two promises it uses
        // go out of scope.
        done.set_value();
        holder.join();
    }

    EXPECT_EQ (rig.settle(), hasSample | canBrowse);
}
} // namespace quenova
