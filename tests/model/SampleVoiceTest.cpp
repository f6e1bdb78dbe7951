/*
 * Checks the voice's output and state against values worked out by hand. A ramp as the source
 * shows which frame was read, and a constant shows which gain was applied. Most tests build a Rig,
 * start a Note with play and compare what render returns. The voice keeps its place between
 * renders, so a render whose result is dropped just moves the note forward. Rates of 100 and 400
 * Hz make the guard length 1 and 4 samples, which keeps the tables short and their values mostly
 * exact.
 */
#include "model/SampleVoice.h"
#include "model/SampleTestFixtures.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace quenova
{
namespace
{
using test::makeAsset;
using test::rampValues;

constexpr int noStop = SampleVoice::noStopSample;
constexpr float nanFloat = std::numeric_limits<float>::quiet_NaN();

/** The arguments of a trigger, with a plain one-shot of the whole sample as the default. */
struct Note
{
    // The tables name these fields in designated initialisers, which C++ requires in declaration
    // order, so moving a field breaks the rows that use it.
    float startPercent = 0.0f;
    float lengthPercent = 100.0f;
    int semitones = 0;
    float gain = 1.0f;
    SamplePlaybackMode mode = SamplePlaybackMode::oneShot;
    // At 0 the percentage sets the length. A positive value replaces it with a time, which the
    // pitch then turns into frames.
    double syncedLengthSeconds = 0.0;
    double syncedLengthQuarterNotes = 0.0;
    // Has to be negative by default, because 0 is a real start at frame 0 and would override the
    // start percentage.
    double syncedStartSeconds = -1.0;
    // Both fades are percentages of the region, not of the whole sample.
    float fadeInPercent = 0.0f;
    float fadeOutPercent = 0.0f;
};

// Keeps the long argument list of trigger in one place, so a test names only the values it cares
// about.
void play (SampleVoice& voice, const SampleAsset& asset, const Note& note)
{
    voice.trigger (asset, note.startPercent, note.lengthPercent, note.semitones, note.gain, note.mode,
                   note.syncedLengthSeconds, note.syncedLengthQuarterNotes, note.syncedStartSeconds,
                   note.fadeInPercent, note.fadeOutPercent);
}

/** Renders numSamples into a fresh buffer and returns one channel of it. */
std::vector<float> render (SampleVoice& voice, const SampleAsset& asset, int numSamples, int channel = 0, int numChannels = 2)
{
    // The voice adds to what is in the buffer, so it has to start silent for the result to be the
    // voice's output alone.
    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    buffer.clear();
    voice.render (asset, buffer, 0, numSamples, noStop);
    const auto* data = buffer.getReadPointer (channel);
    return { data, data + numSamples };
}

/** A voice prepared at rateHz and an asset at the same rate, so the increment is 1. At 100 Hz
    the guard length is one sample: the first sample of a note is the held output and every
    later sample shows the frame it read.
*/
struct Rig
{
    // The rate is cut to a whole number for the asset. A fractional rate would make the two rates
    // differ, and the increment would no longer be 1.
    Rig (std::vector<std::vector<float>> channels, double rateHz = 100.0)
        : asset (makeAsset (channels, static_cast<std::uint32_t> (rateHz)))
    {
        // Has to come before the first note, since the guard length follows from the output rate.
        voice.prepare (rateHz);
    }

    SampleVoice voice;
    std::shared_ptr<const SampleAsset> asset;
};

// With the same value in each frame, interpolation and position have no effect on the output, so
// just the gains and fades remain visible.
std::vector<float> constant (int frames, float value)
{
    return std::vector<float> (static_cast<size_t> (frames), value);
}
} // namespace

//==============================================================================
TEST (SampleVoice, TheGuardLengthIsTenMillisecondsOfOutput)
{
    // The result is a hundredth of the rate, rounded and at least 1: 22050 Hz gives 220.5 and so
    // 221, while 1 Hz is raised to 1. A rate that is zero, negative or NaN counts as 44100 Hz.
    const struct { double rateHz; int guard; } rows[] = {
        { 48000.0, 480 }, { 44100.0, 441 }, { 22050.0, 221 }, { 100.0, 1 }, { 1.0, 1 },
        { 0.0, 441 }, { -96000.0, 441 }, { std::numeric_limits<double>::quiet_NaN(), 441 },
    };

    for (const auto& row : rows)
    {
        SampleVoice voice;
        voice.prepare (row.rateHz);
        EXPECT_EQ (voice.getGuardSamples(), row.guard) << row.rateHz;
    }
}

// The first output is the held silence, so the first frame of the region never shows. Starting at
// 50 %, frame 4 with the value 5 is hidden and the output goes on with 6.
TEST (SampleVoice, AOneShotPlaysItsRegionOnceAtItsPitch)
{
    // An octave down, the last position is 7.5. It has no next frame to interpolate with and reads
    // 8 again. It is not faded either, because the fade-out counts output samples and one whole
    // sample is left.
    const struct { const char* why; Note note; std::vector<float> expected; } rows[] = {
        { "the whole sample", {}, { 0, 2, 3, 4, 5, 6, 7, 8, 0, 0 } },
        { "start 50 % length 100 %: only the second half", { .startPercent = 50.0f }, { 0, 6, 7, 8, 0, 0 } },
        { "start 25 % length 25 %", { .startPercent = 25.0f, .lengthPercent = 25.0f }, { 0, 4, 0, 0 } },
        { "12 semitones up: two frames per sample", { .semitones = 12 }, { 0, 3, 5, 7, 0, 0 } },
        { "12 semitones down: interpolated halves", { .semitones = -12 },
          { 0, 1.5f, 2, 2.5f, 3, 3.5f, 4, 4.5f, 5, 5.5f, 6, 6.5f, 7, 7.5f, 8, 8, 0 } },
        { "out-of-range percentages are limited", { .startPercent = -20.0f, .lengthPercent = 400.0f },
          { 0, 2, 3, 4, 5, 6, 7, 8, 0 } },
        { "a NaN start reads as 0", { .startPercent = nanFloat }, { 0, 2, 3, 4, 5, 6, 7, 8, 0 } },
        { "an unknown mode plays as one shot", { .mode = static_cast<SamplePlaybackMode> (9) }, { 0, 2, 3, 4, 5, 6, 7, 8, 0 } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        Rig rig ({ rampValues (8) });
        play (rig.voice, *rig.asset, row.note);
        // The rows end in at least one 0, so the render runs past the region and shows that the
        // note is over.
        EXPECT_EQ (render (rig.voice, *rig.asset, static_cast<int> (row.expected.size())), row.expected);
        EXPECT_FALSE (rig.voice.isActive());
    }
}

// For the 12 frames here, the fade-out gain is the number of samples left divided by 4: frame 8
// still has 4 left and plays at 1, and frame 11 has 1 left and plays at 0.25. The loops wrap at
// sample 12, where a crossfade from 1 to 1 cannot be seen.
TEST (SampleVoice, OneShotAndGateFadeOutOverTheLastGuardLengthOfTheRegionAndLoopsDoNot)
{
    // 400 Hz: G = 4. The first four samples are the trigger's declick from silence.
    const struct { SamplePlaybackMode mode; std::vector<float> expected; } rows[] = {
        { SamplePlaybackMode::oneShot, { 0, 0.25f, 0.5f, 0.75f, 1, 1, 1, 1, 1, 0.75f, 0.5f, 0.25f, 0, 0 } },
        { SamplePlaybackMode::gate, { 0, 0.25f, 0.5f, 0.75f, 1, 1, 1, 1, 1, 0.75f, 0.5f, 0.25f, 0, 0 } },
        { SamplePlaybackMode::loopForward, { 0, 0.25f, 0.5f, 0.75f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 } },
        { SamplePlaybackMode::loopPingPong, { 0, 0.25f, 0.5f, 0.75f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (static_cast<int> (row.mode));
        Rig rig ({ constant (12, 1.0f) }, 400.0);
        play (rig.voice, *rig.asset, { .mode = row.mode });
        EXPECT_EQ (render (rig.voice, *rig.asset, 14), row.expected);
    }
}

// At 44100 Hz, 0.5 s is 22050 frames. A loop that turns at its ends does not repeat them, so 22050
// steps each way need 22051 frames. An octave up doubles the step and with it the region.
TEST (SampleVoice, SyncedLengthsAndStartsSetTheRegionInFrames)
{
    // A length in percent refers to the whole sample, even after a synced start: 11025 + 10 % of
    // 44100 = 15435. Starts and ends past the sample are limited to 44100, which leaves the last
    // row with an empty region.
    const struct { const char* why; Note note; double start; double end; bool active; } rows[] = {
        { "0.5 s at 0 semitones", { .syncedLengthSeconds = 0.5 }, 0.0, 22050.0, true },
        { "0.5 s forward and backward takes one frame more",
          { .mode = SamplePlaybackMode::loopPingPong, .syncedLengthSeconds = 0.5 }, 0.0, 22051.0, true },
        { "0.5 s an octave up covers twice the frames", { .semitones = 12, .syncedLengthSeconds = 0.5 }, 0.0, 44100.0, true },
        { "a synced length is limited to the sample", { .startPercent = 75.0f, .syncedLengthSeconds = 0.5 }, 33075.0, 44100.0, true },
        { "a synced start of -1 is ignored", { .startPercent = 50.0f }, 22050.0, 44100.0, true },
        { "a synced start of 0 starts at frame 0", { .startPercent = 50.0f, .syncedStartSeconds = 0.0 }, 0.0, 44100.0, true },
        { "a synced start of 0.25 s", { .lengthPercent = 10.0f, .syncedStartSeconds = 0.25 }, 11025.0, 15435.0, true },
        { "a synced start past the end leaves nothing to play", { .syncedStartSeconds = 2.0 }, 44100.0, 44100.0, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        Rig rig ({ constant (44100, 0.5f) }, 44100.0);
        play (rig.voice, *rig.asset, row.note);
        EXPECT_EQ (rig.voice.getRegionStartFrames(), row.start);
        EXPECT_EQ (rig.voice.getRegionEndFrames(), row.end);
        EXPECT_EQ (rig.voice.isActive(), row.active);
    }
}

// Rendering afterwards must still work and give silence, even with an asset that has no frames to
// read.
TEST (SampleVoice, ATriggerWithNothingToPlayLeavesTheVoiceInactiveAndSilent)
{
    const SampleAsset empty;
    const struct { const char* why; bool emptyAsset; Note note; } rows[] = {
        { "an asset without frames", true, {} },
        { "a NaN gain", false, { .gain = nanFloat } },
        { "a length of 0", false, { .lengthPercent = 0.0f } },
        { "a start at the end", false, { .startPercent = 100.0f } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        Rig rig ({ rampValues (8) });
        const auto& asset = row.emptyAsset ? empty : *rig.asset;
        play (rig.voice, asset, row.note);
        EXPECT_FALSE (rig.voice.isActive());
        EXPECT_EQ (render (rig.voice, asset, 4), std::vector<float> (4, 0.0f));
    }
}

//==============================================================================
TEST (SampleVoice, AForwardLoopWrapsWithACrossfadeFromItsLastValue)
{
    // A quarter of the 8 frames would be 2, but the guard length of 1 sample limits the crossfade
    // to 1.
    Rig rig ({ rampValues (8) });
    play (rig.voice, *rig.asset, { .mode = SamplePlaybackMode::loopForward });
    EXPECT_EQ (rig.voice.getLoopCrossfadeLength(), 1);

    // At the wrap the hold is 8; the first frame after it is 1 x 1/2 + 8 x 1/2.
    const std::vector<float> expected { 0, 2, 3, 4, 5, 6, 7, 8, 4.5f, 2, 3, 4, 5, 6, 7, 8, 4.5f, 2 };
    // The two mixed values lie 8 samples apart, so the crossfade replaces the first frame of a
    // pass and does not lengthen the loop.
    EXPECT_EQ (render (rig.voice, *rig.asset, 18), expected);
    EXPECT_TRUE (rig.voice.isActive());
}

// The loop is measured in output samples: 100 frames at increment 2 last 50 samples, and a quarter
// of that comes out as 12. For 10,000 frames a quarter would be 2500, so the guard length of 480
// applies.
TEST (SampleVoice, TheLoopCrossfadeIsAQuarterOfTheLoopAtMostTheGuardLength)
{
    const struct { const char* why; int frames; int semitones; int crossfade; } rows[] = {
        { "100 frames at increment 1", 100, 0, 25 },
        { "100 frames at increment 2", 100, 12, 12 },
        { "10,000 frames at 48000 Hz", 10000, 0, 480 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        Rig rig ({ constant (row.frames, 0.5f) }, 48000.0);
        play (rig.voice, *rig.asset, { .semitones = row.semitones, .mode = SamplePlaybackMode::loopForward });
        EXPECT_EQ (rig.voice.getLoopCrossfadeLength(), row.crossfade);
    }
}

// The region covers frames 10 to 20. Neither 20 nor 10 is played twice at a turn, so a full cycle
// takes 20 samples. No crossfade is needed, because neighbouring frames follow each other at the
// turns.
TEST (SampleVoice, AForwardAndBackwardLoopTurnsAtBothEnds)
{
    Rig rig ({ rampValues (100, 0.0f) });   // frame j holds j
    play (rig.voice, *rig.asset, { .startPercent = 10.0f, .lengthPercent = 11.0f, .mode = SamplePlaybackMode::loopPingPong });
    // The expected list holds only for these exact bounds, so a wrong region ends the test here
    // and not in a long mismatch.
    ASSERT_EQ (rig.voice.getRegionStartFrames(), 10.0);
    ASSERT_EQ (rig.voice.getRegionEndFrames(), 21.0);

    const std::vector<float> expected { 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 11, 12 };
    EXPECT_EQ (render (rig.voice, *rig.asset, static_cast<int> (expected.size())), expected);
}

//==============================================================================
TEST (SampleVoice, ARetriggerCrossfadesFromThePreviousNotesLastOutput)
{
    Rig rig ({ rampValues (40) }, 400.0);
    play (rig.voice, *rig.asset, { .startPercent = 50.0f });
    const auto first = render (rig.voice, *rig.asset, 8);
    ASSERT_EQ (first.back(), 28.0f);

    play (rig.voice, *rig.asset, {});
    const std::vector<float> expected { 28, 21.5f, 15.5f, 10, 5, 6 };
    EXPECT_EQ (render (rig.voice, *rig.asset, 6), expected);
}

// The held 28 falls by a quarter per sample: 28, 21, 14, 7, 0. The source is no longer read, so a
// tail rendered without the asset has to give the same values.
TEST (SampleVoice, StopFadesTheLastOutputToSilenceOverTheGuardLength)
{
    for (const bool viaTail : { false, true })
    {
        SCOPED_TRACE (viaTail ? "rendered as a tail" : "rendered with the asset");
        Rig rig ({ rampValues (40) }, 400.0);
        play (rig.voice, *rig.asset, { .startPercent = 50.0f });
        render (rig.voice, *rig.asset, 8);
        rig.voice.stop();
        EXPECT_FALSE (rig.voice.isActive());

        juce::AudioBuffer<float> buffer (2, 6);
        buffer.clear();

        if (viaTail)
            rig.voice.renderTail (buffer, 0, 6);
        else
            rig.voice.render (*rig.asset, buffer, 0, 6, noStop);

        const auto* left = buffer.getReadPointer (0);
        EXPECT_EQ (std::vector<float> (left, left + 6), (std::vector<float> { 28, 21, 14, 7, 0, 0 }));
    }
}

TEST (SampleVoice, TheGateEndsAtTheStopSampleFadingFromTheStartOfTheBlock)
{
    Rig rig ({ constant (48000, 1.0f) }, 48000.0);
    play (rig.voice, *rig.asset, { .mode = SamplePlaybackMode::gate });
    // Plays out the 480 samples of the trigger's declick, so the source is at full level when the
    // gate ends.
    render (rig.voice, *rig.asset, 480);

    juce::AudioBuffer<float> buffer (2, 200);
    buffer.clear();

    // A nonzero background shows that the voice adds to the buffer and does not overwrite it.
    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), 0.25f, 200);

    rig.voice.render (*rig.asset, buffer, 0, 200, 100);

    for (int i = 0; i < 200; ++i)
    {
        // The gain is the distance to the stop sample divided by the guard length: 100 / 480 at
        // the first sample, 1 / 480 at the last before the stop, then only the background. A stop
        // sample announced a whole guard length ahead gets the full fade.
        const auto expected = i < 100 ? 0.25f + static_cast<float> (100 - i) / 480.0f : 0.25f;
        ASSERT_EQ (buffer.getSample (0, i), expected) << i;
        ASSERT_EQ (buffer.getSample (1, i), expected) << i;
    }

    EXPECT_FALSE (rig.voice.isActive());
    // Reaching the stop sample resets the voice, so the position returns to 0 and does not stay
    // where the gate closed.
    EXPECT_EQ (rig.voice.getPositionFrames(), 0.0);
}

TEST (SampleVoice, AGainChangeRampsOverTheGuardLengthAndLandsOnItsTarget)
{
    Rig rig ({ constant (400, 1.0f) }, 400.0);
    play (rig.voice, *rig.asset, {});
    // Four samples complete the trigger's declick, so that ramp does not mix with the gain ramps
    // below.
    render (rig.voice, *rig.asset, 4);

    // A NaN gain is ignored, so the ramp to 0.5 starts from 1. It moves by 0.5 / 4 = 0.125 per
    // sample and takes its first step at once, unlike a declick, which first repeats the held
    // value.
    rig.voice.setGain (nanFloat);
    rig.voice.setGain (0.5f);
    EXPECT_EQ (render (rig.voice, *rig.asset, 5), (std::vector<float> { 0.875f, 0.75f, 0.625f, 0.5f, 0.5f }));

    // Setting the gain it already has must not disturb the ramp that follows, which climbs from
    // 0.5 in the same steps of 0.125.
    rig.voice.setGain (0.5f);
    rig.voice.setGain (3.0f);   // limited to 1
    EXPECT_EQ (render (rig.voice, *rig.asset, 5), (std::vector<float> { 0.625f, 0.75f, 0.875f, 1.0f, 1.0f }));
}

//==============================================================================
TEST (SampleVoice, TheRegionFadeGainFollowsTheFadesOverTheRegion)
{
    // After n samples the position is n. A fade in gives 25 / 50 = 0.5, and a fade out gives (100
    // - 75) / 50 = 0.5. Where both are active they multiply: 0.5 x 0.5 = 0.25.
    const struct { const char* why; float fadeIn; float fadeOut; int rendered; float expected; } rows[] = {
        { "no fades", 0.0f, 0.0f, 40, 1.0f },
        { "halfway through a fade in of half the region", 50.0f, 0.0f, 25, 0.5f },
        { "the start of a fade in", 25.0f, 0.0f, 0, 0.0f },
        { "halfway through a fade out of half the region", 0.0f, 50.0f, 75, 0.5f },
        { "full fades in and out meet in the middle", 100.0f, 100.0f, 50, 0.25f },
        { "a fade above 100 % is limited", 400.0f, 0.0f, 50, 0.5f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        Rig rig ({ constant (100, 1.0f) });
        play (rig.voice, *rig.asset, { .fadeInPercent = row.fadeIn, .fadeOutPercent = row.fadeOut });

        // The row with 0 reads the gain at the very start of the region, before anything is
        // rendered.
        if (row.rendered > 0)
            render (rig.voice, *rig.asset, row.rendered);

        EXPECT_FLOAT_EQ (rig.voice.regionFadeGain(), row.expected);
        // The fades have not changed since the trigger, so nothing is being smoothed and both
        // gains agree.
        EXPECT_FLOAT_EQ (rig.voice.smoothedRegionFadeGain(), row.expected);
    }
}

TEST (SampleVoice, AFadeInShapesTheOutput)
{
    Rig rig ({ constant (8, 1.0f) });
    play (rig.voice, *rig.asset, { .fadeInPercent = 100.0f });
    // The fade covers all 8 frames, so frame j plays at j / 8. The final 0 comes after the end of
    // the region.
    EXPECT_EQ (render (rig.voice, *rig.asset, 9), (std::vector<float> { 0, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 0 }));
}

TEST (SampleVoice, ChangingTheFadesWhilePlayingMovesTheFadeGainOverTheGuardLength)
{
    Rig rig ({ constant (100, 1.0f) }, 400.0);
    play (rig.voice, *rig.asset, {});
    render (rig.voice, *rig.asset, 10);

    // Unchanged fades start no smoothing.
    rig.voice.setFades (0.0f, 0.0f);
    EXPECT_EQ (rig.voice.smoothedRegionFadeGain(), 1.0f);

    // At position 10 the new fade asks for 10 / 50 = 0.2 at once, while the smoothed gain stays at
    // 1 and lets go of the difference of 0.8 over 4 samples.
    rig.voice.setFades (50.0f, 0.0f);
    EXPECT_FLOAT_EQ (rig.voice.regionFadeGain(), 0.2f);
    EXPECT_FLOAT_EQ (rig.voice.smoothedRegionFadeGain(), 1.0f);

    const auto output = render (rig.voice, *rig.asset, 6);
    // The fade keeps moving while the difference shrinks: the second value is 11 / 50 + 0.8 x 3/4
    // = 0.82 and the fifth is 14 / 50 = 0.28, with nothing of the difference left.
    const std::vector<float> expected { 1.0f, 0.82f, 0.64f, 0.46f, 0.28f, 0.30f };

    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_FLOAT_EQ (output[i], expected[i]) << i;
}

//==============================================================================
TEST (SampleVoice, UpdatePlaybackRetargetsAPlayingVoice)
{
    // The loop rows cover 1 s, which is 200 frames an octave up. An elapsed 0.45 s is 45 samples
    // and so frame 90; without it, the 30 rendered samples give frame 60. The one-shot rows limit
    // the old position of 30 to the new region. An empty region stops the voice but leaves its
    // region, pitch and position as they were.
    const struct { const char* why; Note first; float startPercent; float lengthPercent; SamplePlaybackMode mode;
                   double syncedSeconds; double elapsedSeconds; std::optional<int> semitones;
                   double increment; double start; double end; double position; bool active; } rows[] = {
        { "a one-shot keeps its pitch", {}, 0.0f, 100.0f, SamplePlaybackMode::oneShot, 0.0, -1.0, 12,
          1.0, 0.0, 400.0, 30.0, true },
        { "a loop takes the new pitch in phase with the elapsed time",
          { .mode = SamplePlaybackMode::loopForward, .syncedLengthSeconds = 1.0, .syncedLengthQuarterNotes = 2.0 },
          0.0f, 100.0f, SamplePlaybackMode::loopForward, 1.0, 0.45, 12, 2.0, 0.0, 200.0, 90.0, true },
        { "without the elapsed time a loop follows the rendered samples",
          { .mode = SamplePlaybackMode::loopForward, .syncedLengthSeconds = 1.0, .syncedLengthQuarterNotes = 2.0 },
          0.0f, 100.0f, SamplePlaybackMode::loopForward, 1.0, -1.0, 12, 2.0, 0.0, 200.0, 60.0, true },
        { "a new start keeps the position inside the region", {}, 50.0f, 100.0f, SamplePlaybackMode::oneShot, 0.0, -1.0,
          std::nullopt, 1.0, 200.0, 400.0, 200.0, true },
        { "a shorter region holds the position just below its end", {}, 0.0f, 5.0f, SamplePlaybackMode::gate, 0.0, -1.0,
          std::nullopt, 1.0, 0.0, 20.0, std::nextafter (20.0, 0.0), true },
        { "an empty region stops the voice", {}, 0.0f, 0.0f, SamplePlaybackMode::oneShot, 0.0, -1.0, std::nullopt,
          1.0, 0.0, 400.0, 30.0, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        Rig rig ({ rampValues (400) });
        play (rig.voice, *rig.asset, row.first);
        // Brings the voice to frame 30, the position that the rows start from.
        render (rig.voice, *rig.asset, 30);

        rig.voice.updatePlayback (*rig.asset, row.startPercent, row.lengthPercent, row.mode, row.syncedSeconds,
                                  row.elapsedSeconds, 2.0, row.semitones, -1.0);

        EXPECT_EQ (rig.voice.getIncrement(), row.increment);
        EXPECT_EQ (rig.voice.getRegionStartFrames(), row.start);
        EXPECT_EQ (rig.voice.getRegionEndFrames(), row.end);
        EXPECT_EQ (rig.voice.getPositionFrames(), row.position);
        EXPECT_EQ (rig.voice.isActive(), row.active);
        // An update that stops the voice is not applied, so the mode of the first note remains.
        EXPECT_EQ (rig.voice.getMode(), row.active ? row.mode : row.first.mode);
    }
}

TEST (SampleVoice, UpdatePlaybackDeclicksAJumpAndNothingElse)
{
    // Frame j holds j + 1; G = 1, so the sample after a declick start repeats the held output.
    const struct { const char* why; float startPercent; SamplePlaybackMode mode; std::vector<float> expected; } rows[] = {
        { "the same values change nothing", 0.0f, SamplePlaybackMode::oneShot, { 32, 33, 34 } },
        { "a jump of the position", 50.0f, SamplePlaybackMode::oneShot, { 31, 202, 203 } },
        { "a change of mode alone", 0.0f, SamplePlaybackMode::gate, { 31, 33, 34 } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        Rig rig ({ rampValues (400) });
        play (rig.voice, *rig.asset, {});
        // The last output, 31, is the value that a declick would hold.
        ASSERT_EQ (render (rig.voice, *rig.asset, 31).back(), 31.0f);

        rig.voice.updatePlayback (*rig.asset, row.startPercent, 100.0f, row.mode, 0.0, -1.0, 0.0, std::nullopt, -1.0);
        // In the jump row frame 200 is hidden behind the held 31, so 202 comes next. A change of
        // mode hides just 32 and goes on with 33, as the position keeps moving under the declick.
        EXPECT_EQ (render (rig.voice, *rig.asset, 3), row.expected);
    }
}

// Without a note there is nothing to retarget. Even valid arguments must not start the voice or
// give it a region.
TEST (SampleVoice, UpdatePlaybackLeavesAnIdleVoiceAlone)
{
    Rig rig ({ rampValues (40) });
    rig.voice.updatePlayback (*rig.asset, 0.0f, 100.0f, SamplePlaybackMode::loopForward, 0.0, 0.0, 0.0, 0, -1.0);
    EXPECT_FALSE (rig.voice.isActive());
    EXPECT_EQ (rig.voice.getRegionEndFrames(), 0.0);
}

//==============================================================================
TEST (SampleVoice, AShorterAssetIsNeverReadPastItsEnd)
{
    Rig rig ({ rampValues (100) });
    // Its values begin at 101, so they cannot be mistaken for those of the longer asset.
    const auto shorter = makeAsset ({ rampValues (10, 101.0f) }, 100);
    play (rig.voice, *rig.asset, {});
    render (rig.voice, *rig.asset, 91);

    // The region still belongs to the longer asset and the position is 91, but the short one ends
    // at frame 9. Reads stay on that last frame, which holds 110. Swapping the asset in render
    // starts no declick, or the first value would be 91.
    EXPECT_EQ (render (rig.voice, *shorter, 2), (std::vector<float> { 110, 110 }));
}

// A stereo sample needs a held output per channel, or the right side would fade from the left
// side's value. Output channels past the second repeat the left one.
TEST (SampleVoice, OutputChannelsCarryTheirOwnSourceChannel)
{
    Rig rig ({ constant (400, 1.0f), constant (400, 2.0f) }, 400.0);
    play (rig.voice, *rig.asset, {});
    render (rig.voice, *rig.asset, 8);
    rig.voice.stop();

    juce::AudioBuffer<float> buffer (4, 5);
    buffer.clear();
    rig.voice.render (*rig.asset, buffer, 0, 5, noStop);

    const std::vector<float> left { 1, 0.75f, 0.5f, 0.25f, 0 };
    const std::vector<float> right { 2, 1.5f, 1, 0.5f, 0 };

    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ (buffer.getSample (0, i), left[static_cast<size_t> (i)]) << i;
        EXPECT_EQ (buffer.getSample (1, i), right[static_cast<size_t> (i)]) << i;
        EXPECT_EQ (buffer.getSample (2, i), left[static_cast<size_t> (i)]) << i;
        EXPECT_EQ (buffer.getSample (3, i), left[static_cast<size_t> (i)]) << i;
    }
}

TEST (SampleVoice, AMonoSampleFeedsBothOutputChannels)
{
    Rig rig ({ rampValues (8) });
    play (rig.voice, *rig.asset, {});
    // The last argument picks output channel 1, which has no source channel of its own.
    EXPECT_EQ (render (rig.voice, *rig.asset, 4, 1), (std::vector<float> { 0, 2, 3, 4 }));
}

TEST (SampleVoice, RenderWithAnInvalidRangeWritesNothingAndKeepsItsPlace)
{
    // The buffer has 8 samples, so 4 samples from 6 would end at 10. Such a range is refused as a
    // whole and not cut to fit.
    const struct { const char* why; int channels; int start; int count; } rows[] = {
        { "a negative start", 2, -1, 4 },
        { "no samples", 2, 0, 0 },
        { "a range past the buffer", 2, 6, 4 },
        { "a buffer without channels", 0, 0, 4 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        Rig rig ({ rampValues (40) });
        play (rig.voice, *rig.asset, {});
        juce::AudioBuffer<float> buffer (row.channels, 8);
        buffer.clear();

        rig.voice.render (*rig.asset, buffer, row.start, row.count, noStop);

        // The note must not move on either, so the next valid render starts at its first frame.
        EXPECT_EQ (rig.voice.getPositionFrames(), 0.0);

        for (int channel = 0; channel < row.channels; ++channel)
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ (buffer.getSample (channel, i), 0.0f);
    }
}

TEST (SampleVoice, NothingOnTheAudioThreadAllocates)
{
    // The asset and the buffer need memory of their own, so they are created before the counter.
    Rig rig ({ rampValues (4000), rampValues (4000) }, 48000.0);
    juce::AudioBuffer<float> buffer (4, 512);
    buffer.clear();

    const test::ScopedAllocationCount allocations;

    for (const auto mode : { SamplePlaybackMode::oneShot, SamplePlaybackMode::gate,
                             SamplePlaybackMode::loopForward, SamplePlaybackMode::loopPingPong })
    {
        play (rig.voice, *rig.asset, { .startPercent = 10.0f, .semitones = 5, .gain = 0.8f, .mode = mode,
                                       .fadeInPercent = 10.0f, .fadeOutPercent = 10.0f });
        rig.voice.render (*rig.asset, buffer, 0, 256, noStop);
        rig.voice.updatePlayback (*rig.asset, 20.0f, 50.0f, mode, 0.01, 0.005, 1.0, 7, -1.0);
        rig.voice.setGain (0.3f);
        rig.voice.setFades (20.0f, 5.0f);
        // The stop sample counts from the start of the buffer, so 400 falls inside this range of
        // 256 to 511.
        rig.voice.render (*rig.asset, buffer, 256, 256, 400);
        // Starts a note straight after that render, so the way from one note to the next is
        // counted too.
        play (rig.voice, *rig.asset, { .mode = mode });
        rig.voice.render (*rig.asset, buffer, 0, 100, noStop);
        rig.voice.stop();
        rig.voice.renderTail (buffer, 100, 412);
        rig.voice.reset();
    }

    EXPECT_EQ (allocations.count(), 0u);
}
} // namespace quenova
