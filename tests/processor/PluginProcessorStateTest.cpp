/*
 * Checks that a plugin's whole state survives being saved to one block of bytes and read back,
 * into the same instance or a different one. Most tests take a save from an edited or default
 * processor, restore it elsewhere or after a change, then compare a second save byte for byte with
 * the first. Two helpers rewrite the XML part of a save and carry its sample bytes over unchanged.
 * The rest covers what a restore must leave alone: matching tracks, play, the cached blob, and
 * everything when the blob is refused. The test access class reaches the cache, the state lock and
 * a hook inside the restore.
 */
#include "model/SampleTestFixtures.h"
#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorTestAccess.h"
#include "processor/PluginStateFormat.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <thread>

namespace quenova
{
namespace
{
    using Access = PluginProcessorTestAccess;

    juce::MemoryBlock hostSave (PluginProcessor& processor)
    {
        juce::MemoryBlock blob;
        processor.getStateInformation (blob);
        return blob;
    }

    void restore (PluginProcessor& processor, const juce::MemoryBlock& blob)
    {
        processor.setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
    }

    void setParameter (juce::AudioProcessorParameter* parameter, float normalised)
    {
        parameter->setValueNotifyingHost (normalised);
    }

    /** A processor edited away from its defaults in every part the state holds. */
    std::unique_ptr<PluginProcessor> makeEditedProcessor()
    {
        auto processor = std::make_unique<PluginProcessor>();
        // The processor starts with one track of its own, so this one gets index 1 and the tests
        // expect a count of 2. The 3 is its MIDI input channel.
        auto sample = Access::appendTrack (*processor, true, 3);
        sample->engine->setSampleAsset (test::makeAsset ({ test::rampValues (300), test::rampValues (300, -1.0f) }, 44100),
                                        "ramp", "/samples/ramp.wav");
        sample->engine->setStepEnabled (5, true);
        sample->volumeMilliDecibels.store (-6000);
        sample->pan.store (-40);
        sample->mixFlags.store (PluginProcessor::TrackRuntime::soloedBit);
        processor->getTrackRuntime (0)->mixFlags.store (PluginProcessor::TrackRuntime::mutedBit);
        processor->getTrackRuntime (0)->engine->setStepEnabled (2, true);
        setParameter (processor->getOutputGainParameter(), 0.5f);
        setParameter (processor->getMacroSourceParameter (2), 0.25f);
        processor->playMode.store (1);
        return processor;
    }

    // Adds one route per id to a save. The blob must be a valid save, because its framing and its
    // matrix element are used without a check.
    juce::MemoryBlock withRoutes (const juce::MemoryBlock& blob, std::initializer_list<int> ids)
    {
        const auto framing = pluginState::readFraming (blob.getData(), blob.getSize());
        auto root = pluginState::parseXml (blob.getData(), *framing);
        auto* matrix = root->getChildByName ("MODULATION_MATRIX");
        int destination = 0;

        for (const auto id : ids)
        {
            auto* route = matrix->createNewChildElement ("ROUTE");
            route->setAttribute ("id", id);
            route->setAttribute ("source", 0);
            route->setAttribute ("track", 0);
            route->setAttribute ("amountBasisPoints", 2500);
            route->setAttribute ("targetKind", "TRACK");
            route->setAttribute ("bypassed", 0);
            // The counter gives each route of one call its own destination: ids 5 and 9 get
            // destinations 0 and 1.
            route->setAttribute ("destination", pluginState::modulationDestinationToken (destination++));
        }

        juce::MemoryBlock rewritten;
        // The blob is written with no assets, then the original's bytes from the asset offset to
        // the end are appended. The samples therefore stay exactly as saved while the XML before
        // them may change length.
        pluginState::writeBlob (*root, {}, false, rewritten);
        rewritten.append (static_cast<const char*> (blob.getData()) + framing->assetDataOffset,
                          blob.getSize() - static_cast<std::size_t> (framing->assetDataOffset));
        return rewritten;
    }

    juce::MemoryBlock withRootAttribute (const juce::MemoryBlock& blob, const char* name, int value)
    {
        const auto framing = pluginState::readFraming (blob.getData(), blob.getSize());
        auto root = pluginState::parseXml (blob.getData(), *framing);
        root->setAttribute (name, value);
        juce::MemoryBlock rewritten;
        pluginState::writeBlob (*root, {}, false, rewritten);
        rewritten.append (static_cast<const char*> (blob.getData()) + framing->assetDataOffset,
                          blob.getSize() - static_cast<std::size_t> (framing->assetDataOffset));
        return rewritten;
    }
} // namespace

TEST (PluginProcessorState, AHostSaveRestoresTheWholePluginIntoAnotherInstance)
{
    auto source = makeEditedProcessor();
    const auto saved = hostSave (*source);

    PluginProcessor target;
    restore (target, saved);

    // Equal saves alone would also pass if a value were missing from both, so the checks below
    // read the important values from the live tracks and parameters.
    EXPECT_EQ (hostSave (target), saved);
    ASSERT_EQ (target.getTrackCount(), 2);
    const auto sample = target.getTrackRuntime (1);
    EXPECT_EQ (sample->volumeMilliDecibels.load(), -6000);
    EXPECT_EQ (sample->pan.load(), -40);
    EXPECT_EQ (sample->midiInputChannel.load(), 3);
    EXPECT_EQ (sample->mixFlags.load(), PluginProcessor::TrackRuntime::soloedBit);
    const auto asset = sample->engine->getSampleAsset();
    ASSERT_NE (asset, nullptr);
    EXPECT_EQ (asset->getEncodedBytes(), source->getTrackRuntime (1)->engine->getSampleAsset()->getEncodedBytes());
    EXPECT_EQ (target.playMode.load(), 1);
    EXPECT_FLOAT_EQ (target.getMacroSourceParameter (2)->get(), 0.25f);
    EXPECT_FLOAT_EQ (target.getOutputGainParameter()->get(), source->getOutputGainParameter()->get());
    EXPECT_EQ (*Access::cachedHostState (target), saved);

    // The registry of loaded samples shares the asset instead of decoding it again.
    restore (target, withRootAttribute (saved, "selectedScale", 4));
    EXPECT_EQ (target.getGlobalScaleCode(), 4);
    // Comparing the pointers, not the bytes, is what tells a shared asset from a second decode of
    // the same data.
    EXPECT_EQ (target.getTrackRuntime (1)->engine->getSampleAsset(), asset);
}

TEST (PluginProcessorState, SampleBytesAreDecodedWhenNoLiveAssetHasThem)
{
    juce::MemoryBlock saved;
    juce::MemoryBlock expectedBytes;

    {
        // The source processor dies at the end of this scope and only copies of its bytes leave
        // it, so the restore below has to build the sample from the blob.
        auto source = makeEditedProcessor();
        saved = hostSave (*source);
        expectedBytes = source->getTrackRuntime (1)->engine->getSampleAsset()->getEncodedBytes();
    }

    PluginProcessor target;
    restore (target, saved);
    ASSERT_EQ (target.getTrackCount(), 2);
    const auto asset = target.getTrackRuntime (1)->engine->getSampleAsset();
    ASSERT_NE (asset, nullptr);
    EXPECT_EQ (asset->getEncodedBytes(), expectedBytes);
    EXPECT_EQ (asset->getNumChannels(), 2);
    EXPECT_EQ (hostSave (target), saved);
}

TEST (PluginProcessorState, RestoringWhatWasJustSavedKeepsEveryTrackInPlace)
{
    auto processor = makeEditedProcessor();
    const auto before = processor->getTrackRuntimeSnapshot();
    const auto revision = processor->getTrackLayoutRevision();
    const auto saved = hostSave (*processor);

    restore (*processor, saved);

    // The snapshots must hold the same track objects in the same order; new tracks with equal
    // contents would fail here.
    EXPECT_EQ (processor->getTrackRuntimeSnapshot(), before);
    EXPECT_EQ (processor->getTrackLayoutRevision(), revision);
    EXPECT_EQ (hostSave (*processor), saved);
    EXPECT_FALSE (processor->isSuspended());
}

TEST (PluginProcessorState, AStateWithOneTrackLessRebuildsAndKeepsTheMatchingTrack)
{
    PluginProcessor small;
    const auto smallSave = hostSave (small);

    auto processor = makeEditedProcessor();
    const auto first = processor->getTrackRuntime (0);
    // Kept so that the track can still be examined after the restore has taken it out of the
    // processor.
    const auto removed = processor->getTrackRuntime (1);
    const auto revision = processor->getTrackLayoutRevision();
    // Imitates a gesture left open on the track about to go: its own count is 1 and the processor
    // has a matching gesture begun. The restore has to bring the count back to 0, as nothing else
    // will end it.
    removed->openGestureCount.store (1);
    processor->beginHostStateChangeGesture();

    restore (*processor, smallSave);

    EXPECT_EQ (processor->getTrackCount(), 1);
    EXPECT_EQ (processor->getTrackRuntime (0), first);
    // Going from two tracks to one counts as a single layout change, whereas a restore in place
    // leaves the revision as it was.
    EXPECT_EQ (processor->getTrackLayoutRevision(), revision + 1);
    EXPECT_FALSE (removed->hostStateCallbacksEnabled.load());
    EXPECT_EQ (removed->openGestureCount.load(), 0) << "the retired track's open gesture is closed";
    EXPECT_EQ (hostSave (*processor), smallSave);
    EXPECT_FALSE (processor->isSuspended());
}

TEST (PluginProcessorState, ARefusedBlobChangesNothingAndKeepsTheCachedBlob)
{
    auto processor = makeEditedProcessor();
    const auto saved = hostSave (*processor);
    const auto cached = Access::cachedHostState (*processor);

    juce::MemoryBlock withTrailingByte (saved);
    withTrailingByte.append ("x", 1);
    juce::MemoryBlock truncated (saved.getData(), saved.getSize() - 1);
    juce::MemoryBlock corruptSample (saved);
    // The asset bytes come last in a save, so flipping the lowest bit of the final byte damages
    // the sample while the length and the XML stay right.
    static_cast<char*> (corruptSample.getData())[saved.getSize() - 1] ^= 1;

    for (const auto* blob : { &withTrailingByte, &truncated, &corruptSample })
    {
        restore (*processor, *blob);
        EXPECT_EQ (hostSave (*processor), saved);
    }

    // A null pointer with size 0, and valid data with a negative size, must both be ignored like
    // the damaged blobs above.
    processor->setStateInformation (nullptr, 0);
    processor->setStateInformation (saved.getData(), -5);
    EXPECT_EQ (hostSave (*processor), saved);
    EXPECT_EQ (*Access::cachedHostState (*processor), *cached);
}

TEST (PluginProcessorState, ARebuildMeetingAConcurrentPrepareSwapsInTracksPreparedForTheLiveConfiguration)
{
    PluginProcessor small;
    small.getTrackRuntime (0)->engine->setStepEnabled (7, true);
    ASSERT_TRUE (small.insertTrackAfter (0, false));
    ASSERT_TRUE (small.insertTrackAfter (1, true));
    // Three tracks against the two of the edited processor, so this save cannot be restored purely
    // in place.
    const auto smallSave = hostSave (small);

    auto processor = makeEditedProcessor();
    processor->prepareToPlay (48000.0, 256);
    const auto before = processor->getTrackRuntimeSnapshot();

    // A prepare on another thread changes the configuration between the rebuild's preparation of
    // its new track and its swap.
    Access::setBeforeRestoreSwap (*processor, [&] { processor->prepareToPlay (44100.0, 128); });
    // The hook fires inside this call, which fixes the interleaving without depending on the
    // timing of a second thread. Tracks prepared for 48000 Hz and 256 samples are out of date by
    // the time of the swap.
    restore (*processor, smallSave);
    Access::setBeforeRestoreSwap (*processor, {});

    const auto after = processor->getTrackRuntimeSnapshot();
    ASSERT_EQ (after.size(), 3u);
    EXPECT_EQ (after[0], before[0]) << "restored in place";
    EXPECT_TRUE (after[0]->engine->isStepEnabled (7));
    EXPECT_FALSE (before[1]->hostStateCallbacksEnabled.load()) << "retired";
    const auto live = processor->getProcessingConfiguration();

    for (const auto& track : after)
    {
        // Holds for the track restored in place as well as the new ones: each must carry the
        // generation set by the last prepare, 44100 Hz with 128 samples.
        EXPECT_EQ (track->preparedConfigurationGeneration, live.generation);
        EXPECT_TRUE (track->hostStateCallbacksEnabled.load());
    }

    EXPECT_EQ (hostSave (*processor), smallSave);
    EXPECT_EQ (*Access::cachedHostState (*processor), smallSave);
    EXPECT_FALSE (processor->isSuspended());
}

TEST (PluginProcessorState, AHistoryImageRestoresWithoutTouchingPlayOrTheCache)
{
    auto processor = makeEditedProcessor();
    HistoryImage image;
    // The image is taken while pan is -40 and play mode is 1; both are changed below so that the
    // restore has something to bring back.
    processor->captureHistoryState (image);
    const auto saved = hostSave (*processor);

    processor->getTrackRuntime (1)->pan.store (77);
    processor->playMode.store (0);
    setParameter (processor->getPlayParameter(), 0.0f);
    // This save puts the changed state, with pan 77, in the cache. If the history restore replaced
    // the cached blob, the last check would see it.
    const auto cachedBefore = hostSave (*processor);

    // Passing the image marks this as a history restore: pan and play mode return to their
    // captured values, but the play parameter stays off.
    processor->restoreStateInformation (image.state.getData(), static_cast<int> (image.state.getSize()), &image);

    EXPECT_EQ (processor->getTrackRuntime (1)->pan.load(), -40);
    EXPECT_EQ (processor->playMode.load(), 1);
    EXPECT_FALSE (processor->getPlayParameter()->get());
    EXPECT_EQ (*Access::cachedHostState (*processor), cachedBefore);
}

TEST (PluginProcessorState, OnlyTheFirstHostRestoreOfAnInstanceDecidesPlay)
{
    const auto saved = hostSave (*makeEditedProcessor());
    const auto stopped = withRootAttribute (saved, "play", 0);
    const auto playing = withRootAttribute (saved, "play", 1);

    PluginProcessor processor;
    // A new instance starts with play on, so the first restore visibly turns it off. The second
    // blob says 1 and must still leave it off.
    ASSERT_TRUE (processor.getPlayParameter()->get());
    restore (processor, stopped);
    EXPECT_FALSE (processor.getPlayParameter()->get());
    restore (processor, playing);
    EXPECT_FALSE (processor.getPlayParameter()->get());
}

TEST (PluginProcessorState, RestoredRoutesSetTheNextIdAndRoundTrip)
{
    PluginProcessor processor;
    const auto saved = hostSave (processor);

    const auto routed = withRoutes (saved, { 5, 9 });
    restore (processor, routed);
    // The next id is one above the highest restored, 9 + 1 = 10. With no routes it goes back to 1,
    // as checked below.
    EXPECT_EQ (Access::nextModulationRouteId (processor), 10);
    // Byte equality needs the helper to write a route's attributes in the same order and form as
    // the processor's own save, so a change to that format has to be made in both.
    EXPECT_EQ (hostSave (processor), routed);

    restore (processor, saved);
    EXPECT_EQ (Access::nextModulationRouteId (processor), 1);
}

TEST (PluginProcessorState, AMessageThreadCaptureDoesNotWaitForABusyStateLock)
{
    auto processor = makeEditedProcessor();
    const auto saved = hostSave (*processor);
    processor->getTrackRuntime (1)->pan.store (12);   // not yet in the cached blob

    // The holder reports through the first flag that it owns the lock and keeps it until the
    // second is set. Waiting for the first guarantees that the captures below meet a busy lock.
    std::atomic<bool> held { false }, release { false };
    std::thread holder ([&]
    {
        const std::scoped_lock scope (Access::stateLock (*processor));
        held.store (true);

        while (! release.load())
            std::this_thread::yield();
    });

    while (! held.load())
        std::this_thread::yield();

    HistoryImage image;
    // Both calls must return while the lock is held. If either waited for it, the release below
    // would never be reached and the test would hang.
    processor->captureHistoryState (image);
    const auto fromCache = hostSave (*processor);
    release.store (true);
    holder.join();

    EXPECT_TRUE (image.isEmpty());
    // With the lock busy the history image stays empty and the host gets the earlier blob, still
    // with pan -40. Once the lock is free, a new save includes pan 12 and differs.
    EXPECT_EQ (fromCache, saved);
    EXPECT_NE (hostSave (*processor), saved);
}

TEST (PluginProcessorState, TheHostMaySaveAndRestoreFromAnotherThread)
{
    auto source = makeEditedProcessor();
    PluginProcessor target;
    juce::MemoryBlock saved, restored;

    std::thread host ([&]
    {
        saved = hostSave (*source);
        restore (target, saved);
        restored = hostSave (target);
    });
    // This thread pumps no messages while it waits, so the save and the restore must finish
    // without its help. The join also makes it safe to read the two blocks afterwards.
    host.join();

    EXPECT_EQ (restored, saved);
    EXPECT_EQ (target.getTrackCount(), 2);
}
} // namespace quenova
