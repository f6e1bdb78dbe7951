#pragma once

#include "engine/TrackEngine.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>

namespace quenova::test
{
/** Two tracks' output of one block, every channel bit for bit: what the comparisons of a fast
    path with the reference path check first.
*/
inline testing::AssertionResult sameAudio (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b,
                                           int numSamples)
{
    if (a.getNumChannels() != b.getNumChannels())
        return testing::AssertionFailure() << a.getNumChannels() << " channels against " << b.getNumChannels();

    for (int channel = 0; channel < a.getNumChannels(); ++channel)
        if (std::memcmp (a.getReadPointer (channel), b.getReadPointer (channel),
                         sizeof (float) * static_cast<std::size_t> (numSamples)) != 0)
            return testing::AssertionFailure() << "channel " << channel << " differs";

    return testing::AssertionSuccess();
}

/** One block of both tracks of a comparison, each into its own output resized to the block, as
    the processor hands them out.
*/
inline void processBoth (std::array<std::unique_ptr<TrackEngine>, 2>& tracks,
                         std::array<juce::AudioBuffer<float>, 2>& outputs, const juce::MidiBuffer& midi,
                         const TransportBlock& transport,
                         const juce::Optional<juce::AudioPlayHead::PositionInfo>& hostPosition,
                         const TrackModulationValues& modulation, const std::array<float, 8>& macros)
{
    for (size_t t = 0; t < tracks.size(); ++t)
    {
        outputs[t].setSize (2, transport.numSamples, false, false, true);
        tracks[t]->process (outputs[t], midi, transport, hostPosition, 10000, modulation, macros);
    }
}
} // namespace quenova::test
