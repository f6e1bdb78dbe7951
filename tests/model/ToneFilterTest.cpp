/*
 * Feeds samples through ToneFilter and checks measured gains, or compares two instances given the
 * same input. Rate, cutoff and coefficients belong to the whole filter while history is kept per
 * channel, so the tests first set the rate, then the cutoff, then run samples. Where state must
 * have been cleared or kept apart, a freshly built filter is the reference and the comparison is
 * exact.
 */
#include "model/ToneFilter.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace quenova
{
namespace
{
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

/** Steady-state amplitude of a sine at frequencyHz after the filter, measured over the
    second half of two seconds.
*/
double sineGain (ToneFilter& filter, double sampleRateHz, double frequencyHz)
{
    // At 48000 Hz this is 96000 frames. The first 48000 only let the start-up transient die away,
    // so the peak is taken from frame 48000 on.
    const auto frames = static_cast<int> (2.0 * sampleRateHz);
    double peak = 0.0;

    for (int i = 0; i < frames; ++i)
    {
        const auto x = static_cast<float> (std::sin (2.0 * std::numbers::pi * frequencyHz * i / sampleRateHz));
        const auto y = filter.processSample (0, x);

        if (i >= frames / 2)
            peak = std::max (peak, std::abs (static_cast<double> (y)));
    }

    return peak;
}
} // namespace

TEST (ToneFilter, ANewFilterIsSetFor1000HzAt44100Hz)
{
    const ToneFilter filter (ToneFilter::Mode::lowPass);
    const auto c = filter.getCoefficients();
    // a2 is g times a1, so the ratio gives back g = tan (pi x cutoff / rate), here tan (pi x 1000
    // / 44100), about 0.07136.
    const auto g = c.a2 / c.a1;

    EXPECT_EQ (filter.getSampleRateHz(), 44100.0);
    EXPECT_EQ (filter.getCutoffHz(), 1000.0);
    EXPECT_NEAR (g, 0.0713, 0.0001);
    // 1.4142135 is the square root of 2, the damping that makes a second-order filter Butterworth.
    EXPECT_FLOAT_EQ (c.a1, 1.0f / (1.0f + g * (g + 1.4142135f)));
    EXPECT_FLOAT_EQ (c.a3, g * c.a2);
}

TEST (ToneFilter, CutoffsAreClampedToTheRangeOfTheRate)
{
    // The upper limit is 0.49 x 48000 = 23520, just under half the rate, where the tangent in the
    // coefficients has its pole. NaN compares with nothing, so its outcome is pinned down here:
    // the upper limit, as for infinity.
    const struct { const char* why; double hz; double storedHz; } rows[] = {
        { "above 0.49 x 48000", 30000.0, 23520.0 },
        { "below 1 Hz", 0.2, 1.0 },
        { "negative", -50.0, 1.0 },
        { "NaN", nan, 23520.0 },
        { "infinite", inf, 23520.0 },
        { "in range", 5000.0, 5000.0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        ToneFilter filter (ToneFilter::Mode::highPass);
        filter.setSampleRate (48000.0);
        filter.setCutoffHz (row.hz);
        EXPECT_EQ (filter.getCutoffHz(), row.storedHz);
    }
}

TEST (ToneFilter, ARateThatIsNotPositiveAndFiniteBecomes44100Hz)
{
    for (const double rate : { 0.0, -48000.0, nan, inf })
    {
        SCOPED_TRACE (rate);
        ToneFilter filter (ToneFilter::Mode::lowPass);
        // Moves away from the initial 44100 first, so a bad rate that was merely ignored would
        // leave 96000 and fail.
        filter.setSampleRate (96000.0);
        filter.setSampleRate (rate);
        EXPECT_EQ (filter.getSampleRateHz(), 44100.0);
    }
}

TEST (ToneFilter, AFilterMovedToALowerRateKeepsItsCutoffBelowTheNewLimitAndStaysFinite)
{
    for (const auto mode : { ToneFilter::Mode::lowPass, ToneFilter::Mode::highPass })
    {
        SCOPED_TRACE (static_cast<int> (mode));
        ToneFilter filter (mode);
        filter.setSampleRate (48000.0);
        filter.setCutoffHz (18000.0);
        // 18000 Hz fits 48000 but lies above half of 32000. Left alone, tan (pi x 18000 / 32000)
        // would be negative and a2 with it, so the rate change has to clamp the cutoff again, to
        // 0.49 x 32000 = 15680.
        filter.setSampleRate (32000.0);

        EXPECT_EQ (filter.getCutoffHz(), 15680.0);
        EXPECT_GT (filter.getCoefficients().a2, 0.0f);

        std::mt19937 random (7);
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
        float largest = 0.0f;

        for (int i = 0; i < 32000; ++i)
            largest = std::max (largest, std::abs (filter.processSample (0, noise (random))));

        EXPECT_TRUE (std::isfinite (largest));
        EXPECT_LT (largest, 4.0f);
    }
}

TEST (ToneFilter, TheResponseIsButterworthAroundTheCutoff)
{
    // Gains are amplitudes, so 3 dB down is about 0.707. 8000 Hz and 125 Hz both lie three octaves
    // from the cutoff, a ratio of 8, and a second-order slope falls with its square: 1 / 64 =
    // 0.0156.
    const struct { const char* why; ToneFilter::Mode mode; double frequencyHz; double gain; double tolerance; } rows[] = {
        { "low pass at the cutoff is 3 dB down", ToneFilter::Mode::lowPass, 1000.0, std::sqrt (0.5), 0.01 },
        { "low pass passes a low tone", ToneFilter::Mode::lowPass, 50.0, 1.0, 0.01 },
        { "low pass cuts 12 dB per octave", ToneFilter::Mode::lowPass, 8000.0, 0.0156, 0.005 },
        { "high pass at the cutoff is 3 dB down", ToneFilter::Mode::highPass, 1000.0, std::sqrt (0.5), 0.01 },
        { "high pass passes a high tone", ToneFilter::Mode::highPass, 10000.0, 1.0, 0.01 },
        { "high pass cuts a low tone", ToneFilter::Mode::highPass, 125.0, 0.0156, 0.005 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        ToneFilter filter (row.mode);
        filter.setSampleRate (48000.0);
        filter.setCutoffHz (1000.0);
        EXPECT_NEAR (sineGain (filter, 48000.0, row.frequencyHz), row.gain, row.tolerance);
    }
}

TEST (ToneFilter, APrimedLowPassPassesASteadyValueAtOnce)
{
    ToneFilter filter (ToneFilter::Mode::lowPass);
    filter.setCutoffHz (200.0);
    // Puts channel 3 in the state a long run of 0.5 would leave, so there is no rise from zero.
    // Exact equality also rules out rounding drift over the 100 samples.
    filter.primeForInput (3, 0.5f);

    for (int i = 0; i < 100; ++i)
        ASSERT_EQ (filter.processSample (3, 0.5f), 0.5f) << i;
}

TEST (ToneFilter, AHighPassFedAConstantConvergesToZeroEvenWhenPrimed)
{
    ToneFilter filter (ToneFilter::Mode::highPass);
    filter.primeForInput (0, 0.5f);
    float y = 1.0f;

    for (int i = 0; i < 44100; ++i)
        y = filter.processSample (0, 0.5f);

    EXPECT_NEAR (y, 0.0f, 1.0e-6f);
}

TEST (ToneFilter, PrimingWithANonFiniteValueClearsTheChannel)
{
    ToneFilter primed (ToneFilter::Mode::lowPass);
    ToneFilter fresh (ToneFilter::Mode::lowPass);
    // Leaves history in channel 0. If the NaN call were ignored, that history would make the
    // outputs differ from the fresh filter's.
    primed.processSample (0, 1.0f);
    primed.primeForInput (0, std::numeric_limits<float>::quiet_NaN());

    for (int i = 0; i < 16; ++i)
        ASSERT_EQ (primed.processSample (0, 0.25f), fresh.processSample (0, 0.25f)) << i;
}

TEST (ToneFilter, ChannelsOutsideZeroToSevenShareTheNearestChannelsState)
{
    const struct { const char* why; int written; int shared; } rows[] = {
        { "channel 12 is channel 7", 12, 7 },
        { "channel -3 is channel 0", -3, 0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        ToneFilter viaAlias (ToneFilter::Mode::lowPass);
        ToneFilter direct (ToneFilter::Mode::lowPass);

        for (int i = 0; i < 8; ++i)
        {
            const auto x = static_cast<float> (i % 3) - 1.0f;
            // Even steps use the out-of-range number, odd steps the nearest valid one. With
            // separate states, step 1 would miss the history of step 0 and already differ from
            // direct.
            ASSERT_EQ (viaAlias.processSample (i % 2 == 0 ? row.written : row.shared, x),
                       direct.processSample (row.shared, x));
        }
    }
}

TEST (ToneFilter, ChannelsKeepIndependentState)
{
    ToneFilter filter (ToneFilter::Mode::lowPass);
    ToneFilter reference (ToneFilter::Mode::lowPass);

    for (int i = 0; i < 32; ++i)
        filter.processSample (1, 1.0f);

    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (filter.processSample (0, 0.5f), reference.processSample (0, 0.5f));
}

TEST (ToneFilter, ProcessChannelFiltersInPlaceAndIgnoresAnEmptyRange)
{
    ToneFilter blockwise (ToneFilter::Mode::highPass);
    ToneFilter samplewise (ToneFilter::Mode::highPass);
    std::vector<float> data { 1.0f, -0.5f, 0.25f, 0.0f, 0.75f };
    auto expected = data;

    for (auto& x : expected)
        x = samplewise.processSample (2, x);

    // A null pointer, a zero count and a negative count must leave the data and the state of
    // channel 2 untouched, because the fourth call has to match a run from fresh state.
    blockwise.processChannel (2, nullptr, 5);
    blockwise.processChannel (2, data.data(), 0);
    blockwise.processChannel (2, data.data(), -4);
    blockwise.processChannel (2, data.data(), static_cast<int> (data.size()));
    EXPECT_EQ (data, expected);
}

TEST (ToneFilter, ResetClearsTheStateAndKeepsRateAndCutoff)
{
    ToneFilter filter (ToneFilter::Mode::lowPass);
    filter.setSampleRate (48000.0);
    filter.setCutoffHz (300.0);

    // Gives all eight channels history, so a reset that missed one shows up in the last loop.
    for (int channel = 0; channel < 8; ++channel)
        filter.processSample (channel, 1.0f);

    filter.reset();

    ToneFilter fresh (ToneFilter::Mode::lowPass);
    fresh.setSampleRate (48000.0);
    fresh.setCutoffHz (300.0);

    EXPECT_EQ (filter.getCutoffHz(), 300.0);
    EXPECT_EQ (filter.getSampleRateHz(), 48000.0);

    for (int channel = 0; channel < 8; ++channel)
        EXPECT_EQ (filter.processSample (channel, 0.5f), fresh.processSample (channel, 0.5f)) << channel;
}
} // namespace quenova
