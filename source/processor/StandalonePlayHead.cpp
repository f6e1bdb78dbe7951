/*
 * Derives a 4/4 transport position from a running sample count, which moves on after the position
 * is taken and only while PLAY is on.
 */
#include "processor/StandalonePlayHead.h"

#include <cmath>

namespace quenova
{
juce::AudioPlayHead::PositionInfo StandalonePlayHead::advance (bool playOn, int numSamples, double sampleRateHz) noexcept
{
    // Only the change from off to on rewinds; while PLAY is off the count holds.
    if (playOn && ! running)
        samples = 0;

    running = playOn;
    const auto rate = std::isfinite (sampleRateHz) && sampleRateHz > 0.0 ? sampleRateHz : 44100.0;
    const auto ppq = static_cast<double> (samples) * tempoBpm / (60.0 * rate);

    juce::AudioPlayHead::PositionInfo position;
    position.setBpm (tempoBpm);
    position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    position.setTimeInSamples (samples);
    position.setTimeInSeconds (static_cast<double> (samples) / rate);
    position.setPpqPosition (ppq);
    // At 5 quarter notes the bar starts at 4.0 and the bar count is 1.
    position.setPpqPositionOfLastBarStart (4.0 * std::floor (ppq / 4.0));
    position.setBarCount (static_cast<std::int64_t> (std::floor (ppq / 4.0)));
    position.setIsPlaying (running);

    if (running)
        samples += numSamples;

    return position;
}
} // namespace quenova
