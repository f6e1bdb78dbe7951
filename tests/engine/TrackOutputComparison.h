#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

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
} // namespace quenova::test
