/*
 * Drives a sample track's message-thread side: which asset, name and source path it holds, and
 * which playhead the view is shown. Setting a different asset raises a serial. A published
 * playhead carries the serial it was rendered for, and the display hides it once that serial is no
 * longer current. The tests stand in for the audio thread by pinning slots and publishing
 * positions directly, then read the result back through the engine's getters. Assets and playheads
 * pass through small sets of slots, so several tests pin slots to force a refusal or keep an old
 * asset alive. The last test renders a real block.
 */
#include "engine/TrackEngine.h"

#include "engine/TrackEngineTestAccess.h"
#include "model/SampleTestFixtures.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace quenova
{
namespace
{
using Access = TrackEngineTestAccess;
using test::makeAsset;

// The host rate used for preparing and for the transport. It equals the rate of the assets, so one
// output sample advances the voice by one frame.
constexpr double sampleSideRateHz = 48000.0;

// One channel of 48000 equal frames at 48000 Hz, which is exactly one second. The level is
// constant, so a block rendered from anywhere inside it is not silent.
std::shared_ptr<const SampleAsset> makeSecondOfAudio (float level)
{
    return makeAsset ({ std::vector<float> (48000, level) }, 48000);
}

// Holds a prepared sample track and two short assets. GoogleTest builds a new fixture for each
// test, so serials start again from 0 and the first asset set gets serial 1. The tests rely on
// this when they pass literal serials.
class TrackEngineSampleSide : public ::testing::Test
{
protected:
    TrackEngineSampleSide()
    {
        // Must come before a test sets an asset, because an instrument track refuses one.
        engine->initialiseSampleTrack();
        engine->prepare (sampleSideRateHz, 512, 2);
    }

    /** What the sample view would show now. */
    double shownPlayhead() const { return engine->getSampleDisplay().playheadPosition; }

    std::unique_ptr<TrackEngine> engine = std::make_unique<TrackEngine> (nullptr, 1, nullptr, nullptr);
    // Not const, because the lifetime test moves or resets these pointers to give up the fixture's
    // own reference.
    std::shared_ptr<const SampleAsset> kick = makeAsset ({ test::rampValues (64) }, 48000);
    std::shared_ptr<const SampleAsset> snare = makeAsset ({ test::rampValues (32) }, 48000);
};

//==============================================================================
TEST (TrackEngineSampleTrack, InitialisingMakesARetrigOneShotSampleTrackAndPublishesIt)
{
    TrackEngine engine (nullptr, 1, nullptr, nullptr);
    // A new engine is already in retrig. Moving it to tie first makes the later retrig check prove
    // that initialising changed the mode.
    ASSERT_TRUE (engine.setNotePlaybackMode (NotePlaybackMode::tie));
    // Just the slot number is kept for comparison. The pin is given back at once so that it does
    // not hold a slot during the publication under test.
    const auto publishedBefore = engine.acquireStepSettingsPlaybackSnapshot();
    engine.releaseStepSettingsPlaybackSnapshot (publishedBefore);

    engine.initialiseSampleTrack();

    EXPECT_TRUE (engine.isSampleTrack());
    EXPECT_EQ (engine.getNotePlaybackMode(), NotePlaybackMode::retrig);

    // The audio thread plays the one-shot mode from the next block on.
    const auto slot = engine.acquireStepSettingsPlaybackSnapshot();
    // A different slot number shows that initialising published a new snapshot instead of changing
    // the model alone.
    EXPECT_NE (slot, publishedBefore);
    engine.releaseStepSettingsPlaybackSnapshot (slot);
    // Nothing may be left waiting for a retry, otherwise the audio thread could still be reading
    // the old mode.
    EXPECT_FALSE (engine.isStepSettingsPublicationPending());
    EXPECT_EQ (Access::publishedSamplePlaybackMode (engine), SamplePlaybackMode::oneShot);

    // From now on the track plays samples: its own sample playback mode is accepted.
    ASSERT_TRUE (engine.setTrackSamplePlaybackMode (SamplePlaybackMode::loopForward));
    // The setter publishes by itself, so no further call is needed before the new mode can be
    // read.
    EXPECT_EQ (Access::publishedSamplePlaybackMode (engine), SamplePlaybackMode::loopForward);
}

TEST (TrackEngineSampleTrack, AnInstrumentTrackRefusesASampleAndChangesNothing)
{
    TrackEngine engine (nullptr, 1, nullptr, nullptr);
    const auto asset = makeAsset ({ test::rampValues (8) }, 48000);

    EXPECT_FALSE (engine.setSampleAsset (asset, "kick", "/Samples/kick.wav"));
    EXPECT_EQ (engine.getSampleAsset(), nullptr);
    EXPECT_TRUE (engine.getSampleName().isEmpty());
    EXPECT_TRUE (engine.getSampleSourcePath().isEmpty());
    // Serial 0 means that no asset has been accepted yet. A refusal must not use up a number.
    EXPECT_EQ (Access::currentSampleSerial (engine), 0u);
}

//==============================================================================
TEST_F (TrackEngineSampleSide, TheNameIsCutTo255CharactersOrTakenFromTheAssetAndTheEmptySampleHasNone)
{
    // One call of setSampleAsset and the name it should leave behind. The title appears only in
    // failure messages.
    struct Case
    {
        const char* title;
        bool withAsset;
        juce::String name;
        juce::String expected;
    };

    const auto longName = juce::String::repeatedString ("a", 300);
    // The long name has 300 characters and keeps its first 255. An empty name falls back to the
    // one carried by the asset, and without an asset the given name is dropped.
    const Case cases[] {
        { "a given name", true, "Kick 01", "Kick 01" },
        { "a 300-character name", true, longName, longName.substring (0, 255) },
        { "no name", true, {}, "fixture" },
        { "no asset", false, "ignored", {} },
    };

    for (const auto& c : cases)
    {
        // The engine is shared by the rows and the first three pass the same asset, so this also
        // shows that a name can be replaced without a change of sample.
        ASSERT_TRUE (engine->setSampleAsset (c.withAsset ? kick : nullptr, c.name, "/Samples/kick.wav")) << c.title;
        EXPECT_EQ (engine->getSampleName(), c.expected) << c.title;
        // Every row passes the same path. With no asset it must be dropped together with the name,
        // so the empty sample describes nothing.
        EXPECT_EQ (engine->getSampleSourcePath(), c.withAsset ? "/Samples/kick.wav" : "") << c.title;
    }

    // A name of several-byte characters is cut by characters, not bytes.
    const auto accented = juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 256);
    // Each character takes two bytes, so 256 of them are 512 bytes. A cut after 255 bytes would
    // leave 127 whole characters and half of another, while the cut by characters leaves 255.
    ASSERT_TRUE (engine->setSampleAsset (kick, accented, {}));
    EXPECT_EQ (engine->getSampleName().length(), 255);
}

TEST_F (TrackEngineSampleSide, TheSameAssetAgainOnlyReplacesNameAndPathAndKeepsItsSerial)
{
    ASSERT_TRUE (engine->setSampleAsset (kick, "Kick", "/Samples/kick.wav"));
    // The serial went from 0 to 1 with the first asset. It identifies the asset and not the call,
    // which the next step relies on.
    const auto serial = Access::currentSampleSerial (*engine);
    EXPECT_EQ (serial, 1u);

    // The pointer is the same, so the serial must stay at 1. If it rose, a playhead already
    // published for this sample would vanish from the view after a mere rename.
    ASSERT_TRUE (engine->setSampleAsset (kick, "Kick renamed", "C:/Samples/kick.wav"));
    EXPECT_EQ (Access::currentSampleSerial (*engine), serial);
    EXPECT_EQ (engine->getSampleName(), "Kick renamed");
    EXPECT_EQ (engine->getSampleSourcePath(), "C:/Samples/kick.wav");

    ASSERT_TRUE (engine->setSampleAsset (snare, "Snare", {}));
    EXPECT_EQ (Access::currentSampleSerial (*engine), serial + 1);
    EXPECT_EQ (engine->getSampleAsset(), snare);

    // Going from an asset to none raises the serial from 2 to 3. Going from none to none then
    // leaves it at 3, whatever name and path are passed.
    ASSERT_TRUE (engine->setSampleAsset (nullptr, "x", "/x.wav"));
    EXPECT_EQ (Access::currentSampleSerial (*engine), serial + 2) << "clearing the sample is a change too";
    ASSERT_TRUE (engine->setSampleAsset (nullptr, "y", "/y.wav"));
    EXPECT_EQ (Access::currentSampleSerial (*engine), serial + 2) << "both empty: the same sample";
}

TEST_F (TrackEngineSampleSide, AnInvalidSourcePathIsStoredEmptyWhileTheAssetIsStillSet)
{
    // A relative path is not a reason to refuse the sample: the call succeeds and just the path is
    // lost.
    ASSERT_TRUE (engine->setSampleAsset (kick, "Kick", "kick.wav"));
    EXPECT_EQ (engine->getSampleAsset(), kick);
    EXPECT_TRUE (engine->getSampleSourcePath().isEmpty());
}

TEST (TrackEngineSampleTrack, SourcePathsMustBeAbsoluteAndFreeOfControlCharacters)
{
    // A path and whether it may be stored beside a sample.
    struct Case
    {
        juce::String path;
        bool valid;
    };

    // The empty path is valid and means that none is known. Otherwise a path starts with a slash,
    // two backslashes, or a letter, a colon and a separator. "C:kick.wav" lacks the separator,
    // "1:/" has no letter, and a single leading backslash is not enough. The limit counts
    // characters: one slash plus 4095 letters makes 4096 and passes, and one more letter fails.
    const Case cases[] {
        { {}, true },
        { "/Samples/kick.wav", true },
        { "C:/Samples/kick.wav", true },
        { "c:\\Samples\\kick.wav", true },
        { "\\\\server\\share\\kick.wav", true },
        { juce::String::fromUTF8 ("/Samples/\xef\xbf\xbd.wav"), true },     // a replacement character counts as text
        // Malformed bytes kept as they are (stray continuation bytes, a cut-off character) count
        // as text, not as the control characters a lenient decoder makes of them.
        { juce::String (juce::CharPointer_UTF8 ("/Samples/\x81kick.wav")), true },
        { juce::String (juce::CharPointer_UTF8 ("/Samples/\x9f\x9f.wav")), true },
        { juce::String (juce::CharPointer_UTF8 ("/Samples/kick\xe2")), true },              // cut off mid-character
        { "/" + juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 4095), true },   // 4096 characters, 8191 bytes
        { "/" + juce::String::repeatedString ("a", 4095), true },          // 4096 characters
        { "C:kick.wav", false },
        { "kick.wav", false },
        { "1:/kick.wav", false },
        { "\\Samples\\kick.wav", false },
        { "/Samples/\tkick.wav", false },
        { "/Samples/kick.wav\n", false },
        { juce::String ("/Samples/kick") + juce::String::charToString (0x7f), false },
        { "/" + juce::String::repeatedString ("a", 4096), false },         // 4097 characters
    };

    // Failure messages show the first 40 characters, since some paths are thousands long.
    for (const auto& c : cases)
        EXPECT_EQ (TrackEngine::isSampleSourcePathValid (c.path), c.valid) << c.path.substring (0, 40).quoted();
}

//==============================================================================
TEST_F (TrackEngineSampleSide, WithBothSpareSlotsReadASampleIsRefusedAndNothingChangesUntilOneIsFree)
{
    // Readers pin two slots in turn, the way several readers could; the third is current.
    ASSERT_TRUE (engine->setSampleAsset (kick, "Kick", {}));
    // The pin holds the slot that is current now, so the next asset has to go into another one.
    const auto pinnedKick = Access::pinSamplePlayback (*engine);
    ASSERT_TRUE (engine->setSampleAsset (snare, "Snare", {}));
    const auto pinnedSnare = Access::pinSamplePlayback (*engine);
    const auto hat = makeSecondOfAudio (0.25f);
    // The third slot is taken here. Kick and snare are pinned and hat is current, so a further
    // asset has nowhere to go.
    ASSERT_TRUE (engine->setSampleAsset (hat, "Hat", "/hat.wav"));

    const auto clap = makeSecondOfAudio (0.5f);
    // The refusal has to be complete. A new name or path beside the old asset would make the view
    // describe a sample that is not playing.
    EXPECT_FALSE (engine->setSampleAsset (clap, "Clap", "/clap.wav"));
    EXPECT_EQ (engine->getSampleAsset(), hat);
    EXPECT_EQ (engine->getSampleName(), "Hat");
    EXPECT_EQ (engine->getSampleSourcePath(), "/hat.wav");
    // Kick, snare and hat took serials 1, 2 and 3. The refused clap took none, so it gets 4 when
    // it is accepted below.
    EXPECT_EQ (Access::currentSampleSerial (*engine), 3u);

    // One free slot is enough. Kick stays pinned during the retry and is let go afterwards.
    Access::unpinSamplePlayback (*engine, pinnedSnare);
    EXPECT_TRUE (engine->setSampleAsset (clap, "Clap", "/clap.wav"));
    EXPECT_EQ (Access::currentSampleSerial (*engine), 4u);
    Access::unpinSamplePlayback (*engine, pinnedKick);
}

TEST_F (TrackEngineSampleSide, ARetiredAssetLivesWhileReadAndIsReleasedByTheNextMessageThreadReclaim)
{
    // A weak pointer watches the asset without keeping it alive.
    std::weak_ptr<const SampleAsset> retiredKick = kick;
    // Moving gives up the fixture's own reference. Were it kept, the asset could never expire and
    // the checks below would show nothing.
    ASSERT_TRUE (engine->setSampleAsset (std::move (kick), "Kick", {}));
    // Pinned while kick is current, so the slot that still holds kick cannot be reclaimed when
    // snare replaces it.
    const auto pinned = Access::pinSamplePlayback (*engine);

    ASSERT_TRUE (engine->setSampleAsset (snare, "Snare", {}));
    EXPECT_FALSE (retiredKick.expired()) << "the audio thread still reads it";

    // The reader lets go, as the audio thread does at the end of its block; it frees nothing.
    Access::unpinSamplePlayback (*engine, pinned);
    // Letting go of the pin must not destroy the asset, because that would free memory on the
    // audio thread. This check has to come before the getter below, which does the reclaiming.
    EXPECT_FALSE (retiredKick.expired());

    // This getter also reclaims retired slots, so calling it earlier in the test would change the
    // outcome.
    EXPECT_EQ (engine->getSampleAsset(), snare);
    EXPECT_TRUE (retiredKick.expired()) << "released by the reclaim of getSampleAsset";

    // Without a reader, setting a new sample reclaims the one it replaces at once.
    std::weak_ptr<const SampleAsset> retiredSnare = snare;
    // Drops the fixture's reference so that the engine holds the last one.
    snare.reset();
    ASSERT_TRUE (engine->setSampleAsset (makeSecondOfAudio (0.1f), "Tone", {}));
    EXPECT_TRUE (retiredSnare.expired());
}

//==============================================================================
TEST_F (TrackEngineSampleSide, TheDisplayShowsWaveformNameAndOnlyAPlayheadOfTheCurrentSample)
{
    const auto empty = engine->getSampleDisplay();
    EXPECT_EQ (empty.waveform, nullptr);
    EXPECT_TRUE (empty.name.isEmpty());
    // A position of -1 means that there is no playhead to draw. Real positions are fractions of
    // the sample from 0 up, so 0 cannot serve as the marker.
    EXPECT_EQ (empty.playheadPosition, -1.0);

    ASSERT_TRUE (engine->setSampleAsset (kick, "Kick", {}));
    const auto fresh = engine->getSampleDisplay();
    // Compares pointers: the display shares the waveform held by the asset instead of building its
    // own.
    EXPECT_EQ (fresh.waveform, kick->getWaveform());
    EXPECT_NE (fresh.waveform, nullptr);
    EXPECT_EQ (fresh.name, "Kick");
    EXPECT_EQ (fresh.playheadPosition, -1.0) << "no playhead of the new sample yet";

    // The first argument is the serial of the sample the position was rendered from. Kick has 1
    // here, and snare gets 2 below.
    engine->publishSamplePlayhead (1, 0.25);
    EXPECT_EQ (shownPlayhead(), 0.25);

    ASSERT_TRUE (engine->setSampleAsset (snare, "Snare", {}));
    EXPECT_EQ (shownPlayhead(), -1.0) << "the playhead published belongs to the previous sample";
    engine->publishSamplePlayhead (2, 0.5);
    EXPECT_EQ (shownPlayhead(), 0.5);

    // Clearing raises the serial to 3, so the 0.5 published for serial 2 is no longer shown.
    ASSERT_TRUE (engine->setSampleAsset (nullptr, {}, {}));
    EXPECT_EQ (shownPlayhead(), -1.0);
}

TEST_F (TrackEngineSampleSide, ThePlayheadShownIsTheOneRenderedAHeardLatencyEarlier)
{
    ASSERT_TRUE (engine->setSampleAsset (kick, "Kick", {}));
    constexpr int shownBlockSamples = 256;
    // Gives each block its own position, starting at 0.001 for block 0, so a shown value tells
    // which block it came from.
    const auto positionOfBlock = [] (int block) { return 0.001 * (block + 1); };

    engine->setHeardLatencySamples (0);
    engine->publishHeardSamplePlayhead (1, 0.125, shownBlockSamples);
    EXPECT_EQ (shownPlayhead(), 0.125) << "no latency: the same block";

    engine->setHeardLatencySamples (1024);
    // Removes the 0.125 published above, which would otherwise be taken for an early heard
    // position.
    engine->dropHeardHistory();
    EXPECT_EQ (shownPlayhead(), -1.0);

    // Blocks 0 to 3 show nothing. Block 4 shows the 0.001 of block 0, and the last one, block 11,
    // shows the 0.008 of block 7.
    for (int block = 0; block < 12; ++block)
    {
        engine->publishHeardSamplePlayhead (1, positionOfBlock (block), shownBlockSamples);
        // 1024 samples are four blocks of 256.
        EXPECT_EQ (shownPlayhead(), block < 4 ? -1.0 : positionOfBlock (block - 4)) << "block " << block;
    }

    engine->dropHeardHistory();
    EXPECT_EQ (shownPlayhead(), -1.0) << "history dropped";
    // With 1024 samples of latency this new entry is not due yet, and the entries that would have
    // been due are gone.
    engine->publishHeardSamplePlayhead (1, 0.9, shownBlockSamples);
    EXPECT_EQ (shownPlayhead(), -1.0) << "the dropped history is not heard later either";

    engine->setHeardLatencySamples (-5);
    engine->publishHeardSamplePlayhead (1, 0.75, shownBlockSamples);
    EXPECT_EQ (shownPlayhead(), 0.75) << "a negative latency counts as none";
}

// The history is thinned out when the latency is long compared with the block size. The test
// recovers the block number from each position shown and checks the gaps between them.
TEST_F (TrackEngineSampleSide, LongLatenciesKeepAnEntryEverySixteenSamplesAndShortOnesEveryBlock)
{
    ASSERT_TRUE (engine->setSampleAsset (kick, "Kick", {}));

    // The delay is the latency divided by 8 and rounded up: 4096 gives 512 blocks, and 300 gives
    // 37.5 and so 38. For 300 the spacing would be little more than one sample, less than a block,
    // so every block is kept.
    struct Case
    {
        int latencySamples;
        int delayBlocks;       // blocks of 8 samples until the first one is heard
        bool everyBlockHeard;
    };

    // Blocks of 8 samples. 4096 / 256 = 16 samples between entries: every second block.
    for (const Case c : { Case { 4096, 512, false }, Case { 300, 38, true } })
    {
        engine->setHeardLatencySamples (c.latencySamples);
        engine->dropHeardHistory();
        std::vector<int> heardBlocks;

        // Runs 40 blocks past the delay, so several entries are heard: 552 blocks in the first
        // case and 78 in the second.
        for (int block = 0; block < c.delayBlocks + 40; ++block)
        {
            // The position carries the block number, so block 37 is published as 0.0037 and rounds
            // back to 37 below.
            engine->publishHeardSamplePlayhead (1, block / 10000.0, 8);
            const auto heard = shownPlayhead();

            // Block 0 is published at position 0, which is a real position, so the test must
            // include zero.
            if (heard >= 0.0)
            {
                const auto heardBlock = static_cast<int> (std::lround (heard * 10000.0));

                // With thinned entries the same position stays on show for more than one block.
                // Repeats are skipped so that the list holds distinct entries.
                if (heardBlocks.empty() || heardBlocks.back() != heardBlock)
                    heardBlocks.push_back (heardBlock);
            }
        }

        ASSERT_FALSE (heardBlocks.empty()) << c.latencySamples;
        EXPECT_EQ (heardBlocks.front(), 0) << c.latencySamples;

        // Checks every gap, not just the average, so a single lost or extra entry fails the test.
        for (size_t i = 1; i < heardBlocks.size(); ++i)
            EXPECT_EQ (heardBlocks[i] - heardBlocks[i - 1], c.everyBlockHeard ? 1 : 2) << c.latencySamples;
    }
}

TEST_F (TrackEngineSampleSide, APlayheadTheViewKeptOutIsPublishedOnceASlotIsFree)
{
    ASSERT_TRUE (engine->setSampleAsset (kick, "Kick", {}));

    // The view pins two slots, leaving the audio thread none to publish into.
    auto firstPin = TrackEngineTestAccess::pinSamplePlayhead (*engine);
    // The first pin holds the slot that was current before, so 0.25 goes into a second one. That
    // slot is pinned next and 0.5 takes the third, which leaves no place for 0.75.
    engine->publishSamplePlayhead (1, 0.25);
    auto secondPin = TrackEngineTestAccess::pinSamplePlayhead (*engine);
    engine->publishSamplePlayhead (1, 0.5);
    engine->publishSamplePlayhead (1, 0.75);
    EXPECT_EQ (shownPlayhead(), 0.5) << "no slot was free";

    firstPin.reset();
    secondPin.reset();
    // The failed attempt must not be remembered as published. If it were, an unchanged position,
    // as on a stopped voice, would be skipped and the view would stay at 0.5.
    engine->publishSamplePlayhead (1, 0.75);
    EXPECT_EQ (shownPlayhead(), 0.75) << "the same value again is still news to the view";
}

TEST_F (TrackEngineSampleSide, ReleaseAndResetHideThePlayhead)
{
    ASSERT_TRUE (engine->setSampleAsset (kick, "Kick", {}));

    engine->publishSamplePlayhead (1, 0.5);
    engine->release();
    EXPECT_EQ (shownPlayhead(), -1.0);

    // Prepares again after the release so that the reset is tried on an engine in its normal
    // state, with a new position to hide.
    engine->prepare (sampleSideRateHz, 512, 2);
    engine->publishSamplePlayhead (1, 0.5);
    engine->reset();
    EXPECT_EQ (shownPlayhead(), -1.0);
}

TEST_F (TrackEngineSampleSide, PublishingAndDroppingThePlayheadAllocateNothing)
{
    // The sample and the latency are set before counting starts, since the guarantee covers just
    // the calls made while audio runs.
    ASSERT_TRUE (engine->setSampleAsset (kick, "Kick", {}));
    engine->setHeardLatencySamples (4096);

    const test::ScopedAllocationCount allocations;

    // Each 500 blocks of 64 samples are 32000 samples, almost eight times the latency of 4096. The
    // history therefore fills and gives out entries between drops, and is not merely started.
    for (int block = 0; block < 2000; ++block)
    {
        engine->publishHeardSamplePlayhead (1, block / 2000.0, 64);

        if (block % 500 == 0)
            engine->dropHeardHistory();
    }

    engine->publishSamplePlayhead (1, 0.5);
    engine->dropHeardSamplePlayhead (1);
    EXPECT_EQ (allocations.count(), 0u);
}

// Links the two halves: the position published while rendering is the one the view gets, without
// the test publishing anything itself.
TEST_F (TrackEngineSampleSide, APlayingSampleTrackShowsThePositionItRendered)
{
    ASSERT_TRUE (engine->setSampleAsset (makeSecondOfAudio (0.5f), "Tone", {}));
    engine->setStepEnabled (0, true);
    // Without latency the position of this block is shown at once, so one processed block is
    // enough.
    engine->setHeardLatencySamples (0);

    juce::AudioBuffer<float> buffer (2, 512);
    // Describes a transport that starts playing with this block, so the enabled step 0 triggers
    // its voice at the first sample.
    TransportBlock transport;
    transport.sampleRate = sampleSideRateHz;
    transport.numSamples = 512;
    transport.positionValid = true;
    transport.playing = true;
    transport.restarted = true;
    transport.transportGeneration = 1;

    engine->process (buffer, {}, transport, {}, 0, {}, {});

    // The voice started at the block's first sample and played 512 of the 48000 frames.
    EXPECT_NEAR (shownPlayhead(), 512.0 / 48000.0, 1.0 / 48000.0);
    EXPECT_GT (buffer.getMagnitude (0, 512), 0.0f);

    // The position already shown belongs to serial 1. The new asset has serial 2 and no block has
    // been rendered with it.
    ASSERT_TRUE (engine->setSampleAsset (makeSecondOfAudio (0.25f), "Other", {}));
    EXPECT_EQ (shownPlayhead(), -1.0) << "until a block with the new sample is published";
}
} // namespace
} // namespace quenova
