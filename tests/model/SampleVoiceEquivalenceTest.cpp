/*
 * Feeds a voice and a reference voice the same random calls and fails at the first output bit or
 * state value that differs. A seeded Scenario supplies the random arguments, fillBoth gives both
 * renders the same starting buffer, and the two expectSame helpers compare the results. Both
 * voices carry position, gain and fade state from one call to the next, so the calls must stay
 * paired and in the same order. The last test has no reference voice and checks the silent path of
 * an idle voice instead.
 */
#include "model/SampleTestFixtures.h"
#include "model/SampleVoice.h"
#include "reference/SampleVoiceReference.h"

#include <gtest/gtest.h>
#include <cstring>
#include <random>

namespace quenova
{
namespace
{
/*  The voice's render path works out per call what stays fixed over a block; the arithmetic
    per sample is unchanged. These scenarios drive the voice and today's per-sample form with the
    same random calls and require the same bits out, sample for sample, and the same state.
*/

std::shared_ptr<const SampleAsset> noiseAsset (std::mt19937& random, int channels, int frames, std::uint32_t rateHz)
{
    std::uniform_real_distribution<float> value (-1.0f, 1.0f);
    // The channels must have equal lengths, because makeFloatWav takes the frame count from the
    // first one and indexes the others with it.
    std::vector<std::vector<float>> audio (static_cast<size_t> (channels), std::vector<float> (static_cast<size_t> (frames)));

    for (auto& channel : audio)
        for (auto& x : channel)
            x = value (random);

    // The noise goes through a float WAV in memory, which keeps the values bit for bit. The result
    // can be null if loading fails, so the tests assert on it before they dereference it.
    return SampleAsset::loadFromData (test::makeFloatWav (audio, rateHz), "noise", {}).asset;
}

struct Scenario
{
    // Left accessible so that noiseAsset and one-off distributions draw from the same sequence.
    // Adding, removing or reordering a draw changes everything drawn after it.
    std::mt19937 random;

    // Both ends are included, so pick (0, 9) has ten outcomes.
    int pick (int low, int high) { return std::uniform_int_distribution<int> (low, high) (random); }
    // Draws from 0 up to but not including high. Gains use it too, with a high near 1.
    float percent (float high = 100.0f) { return std::uniform_real_distribution<float> (0.0f, high) (random); }
    bool chance (double p) { return std::bernoulli_distribution (p) (random); }

    SamplePlaybackMode mode() { return static_cast<SamplePlaybackMode> (pick (0, 4)); }   // 4 is out of range

    // Half the draws are 0, which leaves the region length to the percentage. The others span 0.5
    // ms to 200 ms, from far below the 10 ms guard length to longer than many of the assets.
    double seconds() { return chance (0.5) ? 0.0 : std::uniform_real_distribution<double> (0.0005, 0.2) (random); }
    // A negative start means no synced start, so -1 lets the start percentage count. The rest
    // reach up to 0.1 s, which can lie past the end of a short asset and leave nothing to play.
    double start() { return chance (0.7) ? -1.0 : std::uniform_real_distribution<double> (0.0, 0.1) (random); }
};

// An ASSERT only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end
// the test as well. The doubles are compared exactly: a position off by one rounding step would
// shift the interpolation of later samples.
void expectSameState (const SampleVoice& voice, const reference::SampleVoiceReference& old)
{
    ASSERT_EQ (voice.isActive(), old.isActive());
    ASSERT_EQ (voice.getMode(), old.getMode());
    ASSERT_EQ (voice.getPositionFrames(), old.getPositionFrames());
    ASSERT_EQ (voice.getRegionStartFrames(), old.getRegionStartFrames());
    ASSERT_EQ (voice.getRegionEndFrames(), old.getRegionEndFrames());
    ASSERT_EQ (voice.getIncrement(), old.getIncrement());
    ASSERT_EQ (voice.getLoopCrossfadeLength(), old.getLoopCrossfadeLength());
    ASSERT_EQ (voice.smoothedRegionFadeGain(), old.smoothedRegionFadeGain());
}

// Comparing bytes tells -0 from +0, which == would not. The whole buffer is compared and not just
// the rendered range, so a write outside that range shows up too. Both buffers must have the same
// size.
void expectSameBufferBits (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int channel = 0; channel < a.getNumChannels(); ++channel)
        ASSERT_EQ (std::memcmp (a.getReadPointer (channel), b.getReadPointer (channel),
                                sizeof (float) * static_cast<size_t> (a.getNumSamples())), 0)
            << "channel " << channel;
}

/** Silence most of the time, as the engine hands the voice a cleared buffer; otherwise what
    an earlier render left. Never a negative zero: an idle voice skips adding zeros, which would
    only have turned -0 into +0.
*/
void fillBoth (Scenario& scenario, juce::AudioBuffer<float>& ours, juce::AudioBuffer<float>& theirs)
{
    // Clearing also sets the buffer's cleared flag, so about 70 % of the renders start from a
    // buffer that is marked as silent.
    ours.clear();

    if (scenario.chance (0.3))
    {
        // The noise lies between -1 and 1. A draw of exactly 1 gives 1 - 1 = +0, so the rule about
        // negative zeros holds here as well.
        for (int channel = 0; channel < ours.getNumChannels(); ++channel)
            for (int i = 0; i < ours.getNumSamples(); ++i)
                ours.setSample (channel, i, scenario.chance (0.2) ? 0.0f
                                                                  : scenario.percent (2.0f) - 1.0f);
    }

    // Copying instead of drawing again keeps the two inputs identical. The copy takes over the
    // cleared flag too, so both voices meet the same kind of buffer.
    theirs.makeCopyOf (ours, true);
}

// Covers odd orders of calls: retriggers, updates on idle voices, stops in a row and renders with
// many ranges and stop samples.
TEST (SampleVoiceEquivalence, RandomScenariosRenderTheSameBitsAsThePerSampleForm)
{
    constexpr int scenarios = 400;
    std::int64_t samplesCompared = 0;

    for (int s = 0; s < scenarios; ++s)
    {
        // A failure prints s. The seed depends only on s, so one failing scenario can be run alone
        // without the ones before it.
        SCOPED_TRACE (s);
        Scenario scenario { std::mt19937 (static_cast<unsigned> (1234 + s)) };
        const double outputRates[] = { 44100.0, 48000.0, 96000.0, 22050.0, 192000.0 };
        const std::uint32_t assetRates[] = { 44100, 48000, 8000, 96000 };
        const auto outputRate = outputRates[scenario.pick (0, 4)];
        // Between 2 and 6000 frames, so some assets are shorter than a guard length and others
        // outlast several renders.
        const auto asset = noiseAsset (scenario.random, scenario.pick (1, 2), scenario.pick (2, 6000),
                                       assetRates[scenario.pick (0, 3)]);
        // At most 40 frames. Handing it to a voice whose region was set from the longer asset puts
        // the play position past its end.
        const auto shorter = noiseAsset (scenario.random, scenario.pick (1, 2), scenario.pick (1, 40), 48000);
        ASSERT_NE (asset, nullptr);
        ASSERT_NE (shorter, nullptr);

        SampleVoice voice;
        reference::SampleVoiceReference old;
        // Both voices must be prepared before the guard length is read, as it depends on the
        // output rate: 221 samples at 22050 Hz and 1920 at 192000 Hz.
        voice.prepare (outputRate);
        old.prepare (outputRate);
        const auto guard = voice.getGuardSamples();

        const int outputChannels = scenario.pick (1, 3);
        // The largest range drawn below ends at 300 + 700 = 1000, so 1024 samples hold each of
        // them.
        juce::AudioBuffer<float> ours (outputChannels, 1024);
        juce::AudioBuffer<float> theirs (outputChannels, 1024);

        // The same pair of voices lives through all 160 calls, so a call meets whatever state the
        // earlier ones left.
        for (int call = 0; call < 160; ++call)
        {
            // Of ten outcomes, two trigger, one each updates, changes gain and fades, or stops,
            // and the remaining five render.
            switch (scenario.pick (0, 9))
            {
                case 0:
                case 1:
                {
                    // Three in ten lengths stay below 2 %, at most 120 of 6000 frames. In such
                    // regions the declick, the fade-out and the loop crossfade have to share very
                    // little room.
                    const auto start = scenario.percent(), length = scenario.percent (scenario.chance (0.3) ? 2.0f : 100.0f);
                    const auto semitones = scenario.pick (-24, 24);
                    // One gain in twenty is NaN, which leaves a fresh voice inactive. The others
                    // run up to 1.2, a little past full level.
                    const auto gain = scenario.chance (0.05) ? std::numeric_limits<float>::quiet_NaN() : scenario.percent (1.2f);
                    const auto mode = scenario.mode();
                    const auto seconds = scenario.seconds(), quarters = scenario.chance (0.5) ? 0.25 : 0.0, at = scenario.start();
                    const auto fadeIn = scenario.chance (0.5) ? 0.0f : scenario.percent (60.0f);
                    const auto fadeOut = scenario.chance (0.5) ? 0.0f : scenario.percent (60.0f);
                    voice.trigger (*asset, start, length, semitones, gain, mode, seconds, quarters, at, fadeIn, fadeOut);
                    old.trigger (*asset, start, length, semitones, gain, mode, seconds, quarters, at, fadeIn, fadeOut);
                    break;
                }

                case 2:
                {
                    const auto start = scenario.percent(), length = scenario.percent();
                    const auto mode = scenario.mode();
                    const auto seconds = scenario.seconds(), quarters = scenario.chance (0.5) ? 0.5 : 0.0;
                    // A negative elapsed time tells a loop to follow its rendered samples. Up to 3
                    // s is many times the length of these assets, so the phase has to wrap over
                    // many passes.
                    const auto elapsed = scenario.chance (0.3) ? -1.0 : std::uniform_real_distribution<double> (0.0, 3.0) (scenario.random);
                    // An empty optional leaves the current pitch as it is.
                    const auto semitones = scenario.chance (0.3) ? std::optional<int>() : std::optional<int> (scenario.pick (-12, 12));
                    const auto at = scenario.start();
                    // One update in ten takes its region from the very short asset, while most
                    // later renders read the long one again.
                    const auto& which = scenario.chance (0.1) ? *shorter : *asset;
                    voice.updatePlayback (which, start, length, mode, seconds, elapsed, quarters, semitones, at);
                    old.updatePlayback (which, start, length, mode, seconds, elapsed, quarters, semitones, at);
                    break;
                }

                case 3:
                {
                    const auto gain = scenario.percent (1.0f);
                    voice.setGain (gain);
                    old.setGain (gain);
                    // The fades change right after the gain with no render between, so both ramps
                    // can run at the same time.
                    const auto fadeIn = scenario.percent (50.0f), fadeOut = scenario.chance (0.5) ? 0.0f : scenario.percent (50.0f);
                    voice.setFades (fadeIn, fadeOut);
                    old.setFades (fadeIn, fadeOut);
                    break;
                }

                case 4:
                    // Nothing checks that a note is sounding, so stopping an idle voice is covered
                    // too.
                    voice.stop();
                    old.stop();
                    break;

                default:
                {
                    // A count of 0 is drawn as well, and must leave the buffer and the state alike
                    // in both voices.
                    const auto startSample = scenario.pick (0, 300);
                    const auto numSamples = scenario.pick (0, 700);
                    const auto end = startSample + numSamples;
                    int stopSample = SampleVoice::noStopSample;

                    // Three of the six outcomes keep noStopSample. With a start of 100, 200
                    // samples and a guard of 480, the others draw from 80 to 300, from 301 to 779
                    // and from 780 to 1280. The guard is at least 221 here, so the middle range is
                    // not empty.
                    switch (scenario.pick (0, 5))
                    {
                        case 0: stopSample = scenario.pick (startSample - 20, end); break;            // inside the range
                        case 1: stopSample = scenario.pick (end + 1, end + guard - 1); break;         // past it, inside the guard
                        case 2: stopSample = end + guard + scenario.pick (0, 500); break;            // past the guard
                        default: break;
                    }

                    fillBoth (scenario, ours, theirs);
                    const auto& which = scenario.chance (0.05) ? *shorter : *asset;

                    // The tail is rendered without an asset. It is asked for at random, so it also
                    // reaches voices that are still active.
                    if (scenario.chance (0.1))
                    {
                        voice.renderTail (ours, startSample, numSamples);
                        old.renderTail (theirs, startSample, numSamples);
                    }
                    else
                    {
                        voice.render (which, ours, startSample, numSamples, stopSample);
                        old.render (which, theirs, startSample, numSamples, stopSample);
                    }

                    ASSERT_NO_FATAL_FAILURE (expectSameBufferBits (ours, theirs));
                    samplesCompared += numSamples;
                    break;
                }
            }

            // Checked after each call and not only after renders, so a state that drifts apart is
            // reported at the call that caused it.
            ASSERT_NO_FATAL_FAILURE (expectSameState (voice, old));
        }
    }

    // Catches a test that passes by comparing hardly anything. About half of the 64,000 calls
    // render 350 samples on average, or some 11 million in all.
    EXPECT_GT (samplesCompared, 5'000'000);
}

TEST (SampleVoiceEquivalence, NotesPlayedOutInBlocksRenderTheSameBitsAsThePerSampleForm)
{
    // The engine's pattern: a note, then block after block until it ends or a gate closes, with
    // gain and fade changes between blocks now and then. Long steady stretches are the common
    // case, and the one a faster loop would specialise.
    constexpr int notes = 3000;
    std::int64_t samplesCompared = 0;
    // One generator serves all the notes, so unlike the scenarios above, a failing note can only
    // be reached by playing the ones before it.
    Scenario scenario { std::mt19937 (99) };
    const auto mono = noiseAsset (scenario.random, 1, 3000, 44100);
    const auto stereo = noiseAsset (scenario.random, 2, 4800, 48000);
    ASSERT_NE (mono, nullptr);
    ASSERT_NE (stereo, nullptr);

    for (int n = 0; n < notes; ++n)
    {
        SCOPED_TRACE (n);
        const auto& asset = scenario.chance (0.5) ? *mono : *stereo;
        const auto outputRate = scenario.chance (0.5) ? 48000.0 : 44100.0;
        const int blockSamples = scenario.chance (0.5) ? 64 : scenario.pick (1, 512);
        SampleVoice voice;
        reference::SampleVoiceReference old;
        voice.prepare (outputRate);
        old.prepare (outputRate);
        const auto guard = voice.getGuardSamples();
        // The buffer is exactly one block long, so the comparison covers just what was rendered.
        juce::AudioBuffer<float> ours (scenario.pick (1, 3), blockSamples);
        juce::AudioBuffer<float> theirs (ours.getNumChannels(), blockSamples);

        const auto start = scenario.chance (0.5) ? 0.0f : scenario.percent (50.0f);
        const auto length = scenario.chance (0.5) ? 100.0f : scenario.percent (30.0f);
        const auto semitones = scenario.chance (0.3) ? 0 : scenario.pick (-12, 12);
        const auto gain = scenario.percent (1.0f);
        const auto mode = scenario.mode();
        const auto fadeIn = scenario.chance (0.6) ? 0.0f : scenario.percent (30.0f);
        const auto fadeOut = scenario.chance (0.6) ? 0.0f : scenario.percent (30.0f);

        // Sometimes a note is already sounding, so the new one starts with a declick.
        if (scenario.chance (0.5))
        {
            // A note at full level fills one block, so the voice holds a nonzero output when the
            // next trigger arrives.
            voice.trigger (asset, 0.0f, 100.0f, 0, 1.0f, SamplePlaybackMode::oneShot, 0.0, 0.0, -1.0, 0.0f, 0.0f);
            old.trigger (asset, 0.0f, 100.0f, 0, 1.0f, SamplePlaybackMode::oneShot, 0.0, 0.0, -1.0, 0.0f, 0.0f);
            fillBoth (scenario, ours, theirs);
            voice.render (asset, ours, 0, blockSamples, SampleVoice::noStopSample);
            old.render (asset, theirs, 0, blockSamples, SampleVoice::noStopSample);
        }

        voice.trigger (asset, start, length, semitones, gain, mode, 0.0, 0.0, -1.0, fadeIn, fadeOut);
        old.trigger (asset, start, length, semitones, gain, mode, 0.0, 0.0, -1.0, fadeIn, fadeOut);

        const auto blocks = scenario.pick (1, 200);
        // The gate's end counts samples from the note's first block, and -1 means that it never
        // closes.
        const auto stopAt = scenario.chance (0.5) ? std::int64_t { -1 } : std::int64_t { scenario.pick (0, blocks * blockSamples) };

        // The reference decides when the note is over. The state check in each pass makes sure
        // that the voice agrees.
        for (int b = 0; b < blocks && old.isActive(); ++b)
        {
            if (scenario.chance (0.02))
            {
                const auto newGain = scenario.percent (1.0f);
                voice.setGain (newGain);
                old.setGain (newGain);
            }

            if (scenario.chance (0.02))
            {
                const auto newFadeIn = scenario.percent (20.0f);
                voice.setFades (newFadeIn, fadeOut);
                old.setFades (newFadeIn, fadeOut);
            }

            // The gate's end, in this block or up to a guard past it.
            const auto blockStart = std::int64_t { b } * blockSamples;
            // Turns the gate's end into a position relative to this block. With blocks of 64, a
            // guard of 480 and an end at 1000, block 7 still gets noStopSample (552 is not below
            // 544), block 8 gets 488 and block 15 gets 40, inside the block.
            const auto stopSample = stopAt >= 0 && stopAt - blockStart < blockSamples + guard
                                        ? static_cast<int> (stopAt - blockStart) : SampleVoice::noStopSample;

            fillBoth (scenario, ours, theirs);
            voice.render (asset, ours, 0, blockSamples, stopSample);
            old.render (asset, theirs, 0, blockSamples, stopSample);
            ASSERT_NO_FATAL_FAILURE (expectSameBufferBits (ours, theirs));
            ASSERT_NO_FATAL_FAILURE (expectSameState (voice, old));
            samplesCompared += blockSamples;
        }
    }

    // An average of about 3,333 samples per note, which notes that ended at once would not reach.
    EXPECT_GT (samplesCompared, 10'000'000);
}

TEST (SampleVoiceEquivalence, NotesFarIntoALongSampleRenderTheSameBitsAsThePerSampleForm)
{
    // Play positions up to 2^18 frames, where the step-by-step sums round differently from the
    // small positions of short samples, and increments from many rate pairs: some fall exactly
    // halfway between two doubles at some position, where the sum rounds to even.
    constexpr int notes = 400;
    std::int64_t samplesCompared = 0;
    Scenario scenario { std::mt19937 (2024) };
    // Both long assets exceed 2^18 = 262,144 frames, so a late start can take the position beyond
    // that.
    const auto mono = noiseAsset (scenario.random, 1, 300001, 44100);
    const auto stereo = noiseAsset (scenario.random, 2, 270000, 48000);
    const auto shorter = noiseAsset (scenario.random, 2, 5000, 48000);
    ASSERT_NE (mono, nullptr);
    ASSERT_NE (stereo, nullptr);
    ASSERT_NE (shorter, nullptr);
    const double outputRates[] = { 44100.0, 48000.0, 32000.0, 88200.0, 96000.0, 11025.0 };

    for (int n = 0; n < notes; ++n)
    {
        SCOPED_TRACE (n);
        const auto& asset = scenario.chance (0.5) ? *mono : *stereo;
        // The pairs mix increments that a double holds exactly, such as 48000 / 32000 = 1.5, with
        // ones that it must round, such as 44100 / 48000 = 0.91875.
        const auto outputRate = outputRates[scenario.pick (0, 5)];
        const int blockSamples = scenario.pick (1, 700);
        SampleVoice voice;
        reference::SampleVoiceReference old;
        voice.prepare (outputRate);
        old.prepare (outputRate);
        const auto guard = voice.getGuardSamples();
        juce::AudioBuffer<float> ours (scenario.pick (1, 3), blockSamples);
        juce::AudioBuffer<float> theirs (ours.getNumChannels(), blockSamples);

        const auto start = scenario.percent (99.0f);
        // Besides regions that run to the end, lengths go up to 3 % (about 9,000 frames of the
        // mono asset) or 0.05 % (about 150), so loops also wrap often at large positions.
        const auto length = scenario.chance (0.3) ? 100.0f : scenario.percent (scenario.chance (0.5) ? 3.0f : 0.05f);
        const auto semitones = scenario.pick (-36, 36);
        const auto mode = scenario.mode();
        const auto fadeIn = scenario.chance (0.5) ? 0.0f : scenario.percent (50.0f);
        const auto fadeOut = scenario.chance (0.5) ? 0.0f : scenario.percent (50.0f);
        voice.trigger (asset, start, length, semitones, 0.7f, mode, 0.0, 0.0, -1.0, fadeIn, fadeOut);
        old.trigger (asset, start, length, semitones, 0.7f, mode, 0.0, 0.0, -1.0, fadeIn, fadeOut);

        const auto blocks = scenario.pick (1, 60);
        const auto stopAt = scenario.chance (0.5) ? std::int64_t { -1 } : std::int64_t { scenario.pick (0, blocks * blockSamples) };

        for (int b = 0; b < blocks && old.isActive(); ++b)
        {
            if (scenario.chance (0.03))
            {
                // A jump of the region, sometimes onto a sample shorter than it.
                const auto& which = scenario.chance (0.3) ? *shorter : asset;
                const auto newStart = scenario.percent (99.0f);
                // The update may take its region from the short asset, but the render below still
                // reads the long one.
                voice.updatePlayback (which, newStart, length, mode, 0.0, -1.0, 0.0, semitones, -1.0);
                old.updatePlayback (which, newStart, length, mode, 0.0, -1.0, 0.0, semitones, -1.0);
            }

            const auto blockStart = std::int64_t { b } * blockSamples;
            const auto stopSample = stopAt >= 0 && stopAt - blockStart < blockSamples + guard
                                        ? static_cast<int> (stopAt - blockStart) : SampleVoice::noStopSample;

            fillBoth (scenario, ours, theirs);
            voice.render (asset, ours, 0, blockSamples, stopSample);
            old.render (asset, theirs, 0, blockSamples, stopSample);
            ASSERT_NO_FATAL_FAILURE (expectSameBufferBits (ours, theirs));
            ASSERT_NO_FATAL_FAILURE (expectSameState (voice, old));
            samplesCompared += blockSamples;
        }
    }

    EXPECT_GT (samplesCompared, 2'000'000);
}

TEST (SampleVoiceEquivalence, AnIdleVoiceAddsNothingAndStillResetsAtItsStopSample)
{
    // A fixed seed is enough here, as only silence is checked after the reset.
    std::mt19937 random (7);
    const auto asset = noiseAsset (random, 2, 1000, 48000);
    SampleVoice voice;
    voice.prepare (48000.0);
    voice.trigger (*asset, 0.0f, 100.0f, 0, 1.0f, SamplePlaybackMode::gate, 0.0, 0.0, -1.0, 0.0f, 0.0f);

    juce::AudioBuffer<float> buffer (2, 64);
    buffer.clear();
    voice.render (*asset, buffer, 0, 64, 32);   // the gate ends inside the block: reset at 32
    EXPECT_FALSE (voice.isActive());
    EXPECT_EQ (voice.getPositionFrames(), 0.0);

    buffer.clear();
    voice.render (*asset, buffer, 0, 64, SampleVoice::noStopSample);
    // The flag is lost as soon as write access is taken, even if only zeros are added. It
    // therefore proves more than the magnitude below: the idle voice did not touch the buffer.
    EXPECT_TRUE (buffer.hasBeenCleared());
    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
}
} // namespace
} // namespace quenova
