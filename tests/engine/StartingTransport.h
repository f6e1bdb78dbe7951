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

/** Starts a stopped transport or stops a playing one, as a host does: a start is a restart of a
    new transport generation.
*/
inline void startOrStop (TransportBlock& transport) noexcept
{
    transport.playing = ! transport.playing;
    transport.restarted = transport.playing;
    transport.transportGeneration += transport.playing ? 1u : 0u;
}
} // namespace quenova::test
