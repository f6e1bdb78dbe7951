/*
 * Checks the setters for modes, speed, length, track values and step overrides against both the
 * model and the snapshot the audio thread would read. An accepted track or step value is published
 * even when it is unchanged, while a refused one leaves the publication counter and the snapshot
 * alone. Modes, speed and pattern length instead report whether they changed. Choosing the fixed
 * random order is the exception, as it draws a new order seed each time.
 */
#include "engine/TrackEngine.h"

#include "engine/TrackEngineTestAccess.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quenova
{
namespace
{
using Access = TrackEngineTestAccess;

// Builds an instrument track with empty callbacks. The seed is the starting value of the order
// seed, which the random order tests compute from.
std::unique_ptr<TrackEngine> makeSettingsEngine (std::uint64_t seed = 1)
{
    return std::make_unique<TrackEngine> (std::function<void()> {}, seed, std::function<void (bool, std::uint64_t)> {},
                                          std::function<void (bool, bool)> {});
}

// The same engine turned into a sample track, for the settings that an instrument track refuses.
std::unique_ptr<TrackEngine> makeSampleEngine()
{
    auto engine = makeSettingsEngine();
    engine->initialiseSampleTrack();
    return engine;
}

/** What the audio thread reads: the current ring slot, pinned while it is copied. */
StepSettingsPlaybackSnapshot audibleSettings (const TrackEngine& engine)
{
    // The slot is pinned before it is read, so a publication cannot overwrite it during the copy.
    // The copy is made before the release and stays valid afterwards.
    const auto slot = engine.acquireStepSettingsPlaybackSnapshot();
    const auto snapshot = Access::stepSettingsSlot (engine, slot);
    engine.releaseStepSettingsPlaybackSnapshot (slot);
    return snapshot;
}

// What the order seed grows by each time the fixed random order is chosen. The sums are unsigned
// 64-bit and wrap around.
constexpr std::uint64_t seedStep = 0x9E3779B97F4A7C15ull;
} // namespace

// Several rows come in pairs that try one value on both kinds of track, so a refusal can be traced
// to the track and not to the value.
TEST (TrackEngineSettings, ValuesOutsideTheirRangeOrTrackKindAreRefusedAndPublishNothing)
{
    using Setter = std::function<bool (TrackEngine&)>;
    // The limits are tried from just outside: speeds -1 and 25, pattern lengths 0 and 257, note
    // 128, velocity 0 and step 256. The casts make enum values that have no name, which the
    // setters must refuse as they would any other number out of range.
    const struct { const char* why; bool sampleTrack; Setter set; bool accepted; } rows[] = {
        { "playback mode 4", false, [] (TrackEngine& e) { const juce::CriticalSection l; return e.setPlaybackMode (static_cast<PlaybackMode> (4), l); }, false },
        { "note mode 3", false, [] (TrackEngine& e) { return e.setNotePlaybackMode (NotePlaybackMode::legacyOneShot); }, false },
        { "slide on a sample track", true, [] (TrackEngine& e) { return e.setNotePlaybackMode (NotePlaybackMode::slide); }, false },
        { "slide on an instrument track", false, [] (TrackEngine& e) { return e.setNotePlaybackMode (NotePlaybackMode::slide); }, true },
        { "speed 25", false, [] (TrackEngine& e) { return e.setStepSpeed (25); }, false },
        { "speed -1", false, [] (TrackEngine& e) { return e.setStepSpeed (-1); }, false },
        { "pattern length 0", false, [] (TrackEngine& e) { return e.setPatternLength (0); }, false },
        { "pattern length 257", false, [] (TrackEngine& e) { return e.setPatternLength (257); }, false },
        { "length above one step on a sample track", true, [] (TrackEngine& e) { return e.setTrackLengthBasisPoints (12500); }, false },
        { "length above one step on an instrument track", false, [] (TrackEngine& e) { return e.setTrackLengthBasisPoints (12500); }, true },
        { "length sync 31 on an instrument track", false, [] (TrackEngine& e) { return e.setTrackLengthSync (31); }, false },
        { "length sync 31 on a sample track", true, [] (TrackEngine& e) { return e.setTrackLengthSync (31); }, true },
        { "length sync -2 on an instrument track", false, [] (TrackEngine& e) { return e.setTrackLengthSync (-2); }, false },
        { "length sync -2 on a sample track", true, [] (TrackEngine& e) { return e.setTrackLengthSync (-2); }, false },
        { "start on an instrument track", false, [] (TrackEngine& e) { return e.setTrackStartMillionths (5000); }, false },
        { "start sync on an instrument track", false, [] (TrackEngine& e) { return e.setTrackStartSync (1); }, false },
        { "fade on an instrument track", false, [] (TrackEngine& e) { return e.setTrackFadeBasisPoints (StepParameterKind::fadeIn, 100); }, false },
        { "fade of a kind that is no fade", true, [] (TrackEngine& e) { return e.setTrackFadeBasisPoints (StepParameterKind::velocity, 100); }, false },
        { "sample mode on an instrument track", false, [] (TrackEngine& e) { return e.setTrackSamplePlaybackMode (SamplePlaybackMode::gate); }, false },
        { "step sample mode on an instrument track", false, [] (TrackEngine& e) { return e.setStepSamplePlaybackModeOverride (2, SamplePlaybackMode::gate); }, false },
        { "step sample mode on a sample track", true, [] (TrackEngine& e) { return e.setStepSamplePlaybackModeOverride (2, SamplePlaybackMode::gate); }, true },
        { "note 128", false, [] (TrackEngine& e) { return e.setTrackMidiNote (128); }, false },
        { "step note on step 256", false, [] (TrackEngine& e) { return e.setStepMidiNoteOverride (256, 60); }, false },
        { "velocity 0", false, [] (TrackEngine& e) { return e.setStepVelocityOverride (0, 0); }, false },
        { "tone kind 2", false, [] (TrackEngine& e) { return e.setStepToneOverride (static_cast<StepToneKind> (2), 0, 500); }, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // Each row gets its own engine, so the counter and the snapshot below reflect this one
        // call.
        auto engine = row.sampleTrack ? makeSampleEngine() : makeSettingsEngine();
        const auto counter = Access::stepSettingsPublicationCounter (*engine);
        const auto before = audibleSettings (*engine);

        EXPECT_EQ (row.set (*engine), row.accepted);

        if (! row.accepted)
        {
            // The counter catches a publication of identical values, and the snapshot catches a
            // change that bypassed the counter.
            EXPECT_EQ (Access::stepSettingsPublicationCounter (*engine), counter);
            EXPECT_TRUE (audibleSettings (*engine) == before);
        }
    }
}

TEST (TrackEngineSettings, AnAcceptedValueReachesTheAudioThreadEvenWhenUnchanged)
{
    // A sample track, since the start and the fade set below are refused on an instrument track.
    auto engine = makeSampleEngine();

    // The ring's counter grows by 4 per publication, its low two bits naming the slot.
    const auto publications = Access::stepSettingsPublicationCounter (*engine) / 4;
    // Dividing by 4 drops the two bits that name the slot. A counter of 9, for example, is two
    // publications with slot 1 current. The velocity does not change here, yet the count has to
    // rise by exactly one.
    EXPECT_TRUE (engine->setTrackVelocity (engine->getTrackVelocity()));
    EXPECT_EQ (Access::stepSettingsPublicationCounter (*engine) / 4, publications + 1);

    EXPECT_TRUE (engine->setTrackMidiNote (64));
    EXPECT_TRUE (engine->setTrackProbability (40));
    EXPECT_TRUE (engine->setTrackToneHz (StepToneKind::highCut, 8000));
    EXPECT_TRUE (engine->setTrackStartMillionths (250000));
    EXPECT_TRUE (engine->setTrackFadeBasisPoints (StepParameterKind::fadeOut, 300));
    EXPECT_TRUE (engine->setStepVelocityOverride (7, 33));
    EXPECT_TRUE (engine->setStepToneOverride (StepToneKind::lowCut, 7, 400));

    // Read once after all the setters. Every value must be present, which shows that a later
    // publication carries the earlier settings along and not just its own.
    const auto heard = audibleSettings (*engine);
    EXPECT_EQ (heard.trackNote, 64);
    EXPECT_EQ (heard.trackProbability, 40);
    EXPECT_EQ (heard.trackHighCutHz, 8000);
    EXPECT_EQ (heard.trackStartMillionths, 250000);
    EXPECT_EQ (heard.trackFadeOutBasisPoints, 300);
    // The mask bit says that step 7 has a velocity of its own. The number in the array would not
    // show that by itself.
    EXPECT_TRUE (heard.velocityOverrideMask.test (7));
    EXPECT_EQ (heard.stepVelocities[7], 33);
    EXPECT_EQ (heard.stepLowCutHz[7], 400);
}

TEST (TrackEngineSettings, ToneOfAnyKindButLowCutReadsTheHighCut)
{
    auto engine = makeSettingsEngine();
    // Two different frequencies, so the result for the unknown kind below shows which one was
    // read.
    engine->setTrackToneHz (StepToneKind::lowCut, 150);
    engine->setTrackToneHz (StepToneKind::highCut, 9000);

    EXPECT_EQ (engine->getTrackToneHz (StepToneKind::lowCut), 150);
    EXPECT_EQ (engine->getTrackToneHz (StepToneKind::highCut), 9000);
    // The getter cannot refuse, so a kind it does not know must still give a usable frequency.
    EXPECT_EQ (engine->getTrackToneHz (static_cast<StepToneKind> (5)), 9000);
}

TEST (TrackEngineSettings, ModesSpeedAndLengthReportWhetherTheyChanged)
{
    auto engine = makeSettingsEngine();
    const juce::CriticalSection callerLock;

    // Each setter is first given the value a new engine already has, which is forward, retrig, 18
    // and 32, and returns false. This also pins down those defaults.
    EXPECT_FALSE (engine->setPlaybackMode (PlaybackMode::forward, callerLock));
    EXPECT_TRUE (engine->setPlaybackMode (PlaybackMode::random, callerLock));
    EXPECT_EQ (engine->getPlaybackMode(), PlaybackMode::random);
    EXPECT_FALSE (engine->setNotePlaybackMode (NotePlaybackMode::retrig));
    EXPECT_TRUE (engine->setNotePlaybackMode (NotePlaybackMode::tie));
    EXPECT_FALSE (engine->setStepSpeed (18));
    // The highest speed, as 25 is refused. The same holds for the pattern length of 256 below.
    EXPECT_TRUE (engine->setStepSpeed (24));
    EXPECT_EQ (engine->getStepSpeed(), 24);
    EXPECT_FALSE (engine->setPatternLength (32));
    EXPECT_TRUE (engine->setPatternLength (256));
    EXPECT_EQ (engine->getPatternLength(), 256);
}

TEST (TrackEngineSettings, ChoosingRandomFixedReseedsEveryTime)
{
    const juce::CriticalSection callerLock;
    auto engine = makeSettingsEngine (1000);

    EXPECT_TRUE (engine->setPlaybackMode (PlaybackMode::randomFixed, callerLock));
    EXPECT_EQ (engine->getOrderSeed(), 1000 + seedStep);
    // The mode is already set, but the call returns true because the seed has changed. Choosing
    // the mode again is how a new fixed order is drawn.
    EXPECT_TRUE (engine->setPlaybackMode (PlaybackMode::randomFixed, callerLock));
    EXPECT_EQ (engine->getOrderSeed(), 1000 + 2 * seedStep);

    // The other modes keep the seed.
    EXPECT_TRUE (engine->setPlaybackMode (PlaybackMode::random, callerLock));
    // Leaving the fixed random order must not move the seed on, so the count stays at two steps.
    EXPECT_EQ (engine->getOrderSeed(), 1000 + 2 * seedStep);

    // A seed that would wrap to 0 takes the fixed replacement instead.
    auto wrapping = makeSettingsEngine (0x61C8864680B583EBull);
    // This start value and the step add up to exactly 2 to the power of 64, which wraps to 0. The
    // seed must not become 0, so the replacement checked below is taken.
    EXPECT_TRUE (wrapping->setPlaybackMode (PlaybackMode::randomFixed, callerLock));
    EXPECT_EQ (wrapping->getOrderSeed(), 0x41A6E9D57C238BF1ull);
}

TEST (TrackEngineSettings, CyclingThePlaybackModeVisitsEveryModeAndReseedsOnRandomFixed)
{
    const juce::CriticalSection callerLock;
    auto engine = makeSettingsEngine (7);

    // A new engine is in forward, so the first call gives backward. The fourth call closes the
    // circle at forward.
    EXPECT_EQ (engine->cyclePlaybackMode (callerLock), PlaybackMode::backward);
    EXPECT_EQ (engine->cyclePlaybackMode (callerLock), PlaybackMode::random);
    // Still the starting seed after two calls. Just the move to the fixed random order in the next
    // call adds a step to it.
    EXPECT_EQ (engine->getOrderSeed(), 7u);
    EXPECT_EQ (engine->cyclePlaybackMode (callerLock), PlaybackMode::randomFixed);
    EXPECT_EQ (engine->getOrderSeed(), 7 + seedStep);
    EXPECT_EQ (engine->cyclePlaybackMode (callerLock), PlaybackMode::forward);
    EXPECT_EQ (engine->getPlaybackMode(), PlaybackMode::forward);

    // A stored value no setter accepts counts as forward.
    Access::storedPlaybackMode (*engine).store (7);
    // Backward is what follows forward, so the unknown stored value was treated as forward and the
    // cycle works again from here.
    EXPECT_EQ (engine->cyclePlaybackMode (callerLock), PlaybackMode::backward);
}
} // namespace quenova
