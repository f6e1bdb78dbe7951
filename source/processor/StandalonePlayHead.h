#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace quenova
{
/** The Standalone app's stand-in for a host transport. JUCE's Standalone player reports neither
    a musical position nor a playing flag, so the sequencer would never play there; this play
    head runs at a fixed tempo in 4/4 while PLAY is on, from position 0 each time PLAY goes on.

    Threads: the audio thread only (advance() once per block).
*/
class StandalonePlayHead
{
public:
    static constexpr double tempoBpm = 120.0;

    /** The position at the start of this block; the transport then moves on by numSamples
        while PLAY is on.
    */
    juce::AudioPlayHead::PositionInfo advance (bool playOn, int numSamples, double sampleRateHz) noexcept;

private:
    bool running = false;
    std::int64_t samples = 0;
};
} // namespace quenova
