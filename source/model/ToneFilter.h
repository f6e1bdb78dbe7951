#pragma once

#include <array>

namespace quenova
{
/** The two-pole filter behind a track's LOW CUT (high-pass output) and HIGH CUT (low-pass
    output): a trapezoidal-integration state-variable filter with a fixed damping of sqrt 2,
    that is a Butterworth response, for up to eight channels with independent state.

    Threads: the owning track engine calls setSampleRate() and reset() while the audio thread
    is not processing, and everything else on the audio thread. Nothing allocates or locks;
    the one tangent of a coefficient update runs only when the rate or the cutoff changes.
    A channel index below 0 is treated as 0 and one above 7 as 7.
*/
class ToneFilter
{
public:
    enum class Mode
    {
        highPass = 0,   // low cut
        lowPass = 1     // high cut
    };

    struct Coefficients
    {
        float a1 = 0.0f;
        float a2 = 0.0f;
        float a3 = 0.0f;
    };

    static constexpr int maxChannels = 8;
    static constexpr double defaultSampleRateHz = 44100.0;
    static constexpr double defaultCutoffHz = 1000.0;
    static constexpr double maxCutoffFractionOfRate = 0.49;
    static constexpr float damping = 1.4142135f;

    explicit ToneFilter (Mode mode) noexcept;

    /** A rate that is not positive and finite becomes 44100 Hz. The stored cutoff is clamped
        again to the new rate's range, so a cutoff set for a higher rate cannot leave the
        filter unstable.
    */
    void setSampleRate (double sampleRateHz) noexcept;

    /** Filter states to 0; rate, cutoff and coefficients stay. */
    void reset() noexcept;

    Mode getMode() const noexcept                  { return mode; }
    double getSampleRateHz() const noexcept        { return sampleRateHz; }
    double getCutoffHz() const noexcept            { return cutoffHz; }
    Coefficients getCoefficients() const noexcept  { return coefficients; }

    // Audio thread
    /** A non-finite value becomes 0.49 x the rate; anything else is clamped to 1..0.49 x rate. */
    void setCutoffHz (double hz) noexcept;

    /** Prepares a channel for an input about to hold a steady value: a low-pass filter then
        passes that value at once instead of rising from silence.
    */
    void primeForInput (int channel, float value) noexcept;

    float processSample (int channel, float x) noexcept;
    void processChannel (int channel, float* data, int numSamples) noexcept;

private:
    struct ChannelState
    {
        float ic1eq = 0.0f;
        float ic2eq = 0.0f;
    };

    static double clampCutoffHz (double hz, double sampleRateHz) noexcept;
    static int clampChannel (int channel) noexcept;
    void updateCoefficients() noexcept;

    Mode mode;
    double sampleRateHz = defaultSampleRateHz;
    double cutoffHz = defaultCutoffHz;
    Coefficients coefficients;
    std::array<ChannelState, maxChannels> states {};
};
} // namespace quenova
