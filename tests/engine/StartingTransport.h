#pragma once

#include "model/StepVocabulary.h"

namespace quenova::test
{
/** The first block of a transport that starts playing at the origin: what the random-run
    comparisons of two tracks begin from.
*/
inline TransportBlock startingTransport (double sampleRate, double bpm = 120.0) noexcept
{
    TransportBlock transport;
    transport.sampleRate = sampleRate;
    transport.bpm = bpm;
    transport.positionValid = true;
    transport.playing = true;
    transport.restarted = true;
    transport.transportGeneration = 1;
    return transport;
}
} // namespace quenova::test
