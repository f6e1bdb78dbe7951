/*
 * Runs a two-pole state-variable filter over independent channels and returns its low-pass or
 * high-pass output, depending on the mode given at construction. Each change of rate or cutoff is
 * limited to the stable range and then turned into coefficients, which the sample loops combine
 * with two state values per channel. Set the rate before the cutoff: a cutoff is clamped to the
 * rate held at that moment, and a later, higher rate does not bring the lost part back.
 */
#include "model/ToneFilter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quenova
{
ToneFilter::ToneFilter (Mode filterMode) noexcept
    : mode (filterMode)
{
    updateCoefficients();
}

void ToneFilter::setSampleRate (double newSampleRateHz) noexcept
{
    sampleRateHz = (std::isfinite (newSampleRateHz) && newSampleRateHz > 0.0) ? newSampleRateHz
                                                                               : defaultSampleRateHz;
    // A cutoff above the new Nyquist range would turn tan() negative and the filter unstable.
    cutoffHz = clampCutoffHz (cutoffHz, sampleRateHz);
    // The coefficients depend on cutoff over rate, so they change even when the clamp leaves the
    // cutoff alone.
    updateCoefficients();
}

void ToneFilter::reset() noexcept
{
    states.fill ({});
}

void ToneFilter::setCutoffHz (double hz) noexcept
{
    // A NaN would pass through std::max and std::min unchanged, so it is caught before the clamp.
    // At 44100 Hz the fallback is 21609 Hz.
    cutoffHz = std::isfinite (hz) ? clampCutoffHz (hz, sampleRateHz)
                                  : maxCutoffFractionOfRate * sampleRateHz;
    updateCoefficients();
}

void ToneFilter::primeForInput (int channel, float value) noexcept
{
    auto& state = states[static_cast<size_t> (clampChannel (channel))];
    state.ic1eq = 0.0f;
    // With ic2eq equal to the input, d and band are 0 and low is the input itself, so a low-pass
    // starts settled.
    state.ic2eq = (mode == Mode::lowPass && std::isfinite (value)) ? value : 0.0f;
}

float ToneFilter::processSample (int channel, float x) noexcept
{
    auto& state = states[static_cast<size_t> (clampChannel (channel))];
    const auto [a1, a2, a3] = coefficients;

    const float d = x - state.ic2eq;
    const float band = a1 * state.ic1eq + a2 * d;
    const float low = state.ic2eq + a2 * state.ic1eq + a3 * d;
    // Both outputs must be computed from the old states before either state is advanced.
    state.ic1eq = 2.0f * band - state.ic1eq;
    state.ic2eq = 2.0f * low - state.ic2eq;

    return mode == Mode::lowPass ? low : x - damping * band - low;
}

void ToneFilter::processChannel (int channel, float* data, int numSamples) noexcept
{
    if (data == nullptr || numSamples <= 0)
        return;

    // The same steps as processSample, with the state and the mode test held outside the loop.
    auto& state = states[static_cast<size_t> (clampChannel (channel))];
    const auto [a1, a2, a3] = coefficients;
    auto ic1eq = state.ic1eq;
    auto ic2eq = state.ic2eq;

    if (mode == Mode::lowPass)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            const float d = data[i] - ic2eq;
            const float band = a1 * ic1eq + a2 * d;
            const float low = ic2eq + a2 * ic1eq + a3 * d;
            ic1eq = 2.0f * band - ic1eq;
            ic2eq = 2.0f * low - ic2eq;
            data[i] = low;
        }
    }
    else
    {
        for (int i = 0; i < numSamples; ++i)
        {
            const float x = data[i];
            const float d = x - ic2eq;
            const float band = a1 * ic1eq + a2 * d;
            const float low = ic2eq + a2 * ic1eq + a3 * d;
            ic1eq = 2.0f * band - ic1eq;
            ic2eq = 2.0f * low - ic2eq;
            data[i] = x - damping * band - low;
        }
    }

    // Stored back so that the next block continues where this one ended.
    state.ic1eq = ic1eq;
    state.ic2eq = ic2eq;
}

double ToneFilter::clampCutoffHz (double hz, double rateHz) noexcept
{
    // Below 2.05 Hz the range is empty; the upper bound wins because it keeps the filter stable.
    return std::min (std::max (hz, 1.0), maxCutoffFractionOfRate * rateHz);
}

int ToneFilter::clampChannel (int channel) noexcept
{
    return std::clamp (channel, 0, maxChannels - 1);
}

void ToneFilter::updateCoefficients() noexcept
{
    // The cutoff limit of 0.49 x rate keeps the angle below pi / 2, where the tangent is positive
    // and finite.
    const auto g = static_cast<float> (std::tan (std::numbers::pi * cutoffHz / sampleRateHz));
    const float a1 = 1.0f / (1.0f + g * (g + damping));
    const float a2 = g * a1;
    coefficients = { a1, a2, g * a2 };
}
} // namespace quenova
