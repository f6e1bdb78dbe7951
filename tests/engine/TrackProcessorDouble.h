#pragma once

#include "engine/TrackEngine.h"
#include "model/MonotonicClock.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace quenova::test
{
/** What the processor does for one track, cut down to what the track engine needs: it creates
    the engine with a track seed and counting callbacks, prepares it as the processor prepares a
    track runtime, and drives TrackEngine::process per sub-block with the TransportBlock, host
    position, click-guard time, modulation values and macros the processor would hand over.

    The sequencer's transport is the double's own: start() plays from a pattern position (the
    next sub-block is marked restarted and the transport generation goes up), stop() stops, and
    every processed sub-block advances the position by its length at the set tempo.
    Threads: the test's thread, which is the message thread and plays the audio thread too.
    processSubBlock() allocates nothing once constructed (blocks up to the prepared size).
*/
class TrackProcessorDouble
{
public:
    struct CallbackCounts
    {
        std::atomic<int> topologyChanges { 0 };
        std::atomic<int> persistentStateChanges { 0 };
        std::atomic<int> gestureBegins { 0 };
        std::atomic<int> gestureEnds { 0 };
    };

    explicit TrackProcessorDouble (bool sampleTrack, double sampleRateHz = 48000.0, int maximumBlockSamples = 512,
                                   std::uint64_t trackId = 1)
        : rateHz (sampleRateHz), maximumBlock (maximumBlockSamples)
    {
        auto* counts = &callbacks;
        engine = std::make_unique<TrackEngine> ([counts] { ++counts->topologyChanges; },
                                                makeTrackSeed (readMonotonicClockTicks(), trackId),
                                                [counts] (bool, std::uint64_t) { ++counts->persistentStateChanges; },
                                                [counts] (bool begin, bool) { ++(begin ? counts->gestureBegins : counts->gestureEnds); });

        if (sampleTrack)
            engine->initialiseSampleTrack();

        output.setSize (2, maximumBlock);
        prepare();
    }

    /** As the processor's prepareTrackRuntime: realtime, the configured rate and block, 2 outputs. */
    void prepare()
    {
        engine->setNonRealtime (false);
        engine->prepare (rateHz, maximumBlock, 2);
    }

    TrackEngine& getEngine() noexcept { return *engine; }

    //==============================================================================
    // The sequencer's transport
    void start (double patternPositionQuarterNotes = 0.0) noexcept
    {
        playing = true;
        restartPending = true;
        ++transportGeneration;
        segmentStartPpq = patternPositionQuarterNotes;
        samplesIntoSegment = 0;
    }

    void stop() noexcept { playing = false; }

    double getPatternPosition() const noexcept { return positionAt (samplesIntoSegment); }

    //==============================================================================
    /** One sub-block of numSamples (at most the prepared block size); returns the track output. */
    const juce::AudioBuffer<float>& processSubBlock (int numSamples, const juce::MidiBuffer& midi = {}) noexcept
    {
        output.setSize (2, numSamples, false, false, true);

        TransportBlock transport;
        transport.sampleRate = rateHz;
        transport.bpm = bpm;
        transport.ppqPosition = playing ? positionAt (samplesIntoSegment) : 0.0;
        transport.numSamples = numSamples;
        transport.positionValid = std::isfinite (transport.ppqPosition);
        transport.playing = playing;
        transport.restarted = playing && restartPending;
        transport.transportGeneration = transportGeneration;
        transport.originPpq = playing ? originPpq : 0.0;

        juce::AudioPlayHead::PositionInfo position;
        position.setTimeInSamples (hostSamples);
        position.setTimeInSeconds (static_cast<double> (hostSamples) / rateHz);
        position.setBpm (bpm);
        position.setPpqPosition (originPpq + transport.ppqPosition);
        position.setIsPlaying (playing);
        const juce::Optional<juce::AudioPlayHead::PositionInfo> hostPosition (position);

        engine->setHeardLatencySamples (0);

        if (transport.restarted)
            engine->dropHeardHistory();

        engine->process (output, midi, transport, hostPosition, clickGuardMicroseconds, modulation, macros);
        lastTransport = transport;

        restartPending = false;
        hostSamples += numSamples;

        if (playing)
            samplesIntoSegment += numSamples;

        return output;
    }

    /** Renders recording.getNumSamples() samples in sub-blocks of blockSamples into `recording`
        (channel for channel, as many as both have).
    */
    void render (juce::AudioBuffer<float>& recording, int blockSamples) noexcept
    {
        for (int start = 0; start < recording.getNumSamples(); start += blockSamples)
        {
            const auto length = std::min (blockSamples, recording.getNumSamples() - start);
            const auto& block = processSubBlock (length);

            for (int channel = 0; channel < std::min (recording.getNumChannels(), block.getNumChannels()); ++channel)
                recording.copyFrom (channel, start, block, channel, 0, length);
        }
    }

    //==============================================================================
    double bpm = 120.0;
    double originPpq = 0.0;
    int clickGuardMicroseconds = 10000;
    TrackModulationValues modulation;
    std::array<float, 8> macros {};
    CallbackCounts callbacks;
    /** The processor's callback lock, handed to the engine's editing operations. */
    juce::CriticalSection callbackLock;
    TransportBlock lastTransport;

private:
    double positionAt (std::int64_t samples) const noexcept
    {
        return segmentStartPpq + static_cast<double> (samples) * bpm / (60.0 * rateHz);
    }

    const double rateHz;
    const int maximumBlock;
    std::unique_ptr<TrackEngine> engine;
    juce::AudioBuffer<float> output;

    bool playing = false;
    bool restartPending = false;
    std::uint32_t transportGeneration = 0;
    double segmentStartPpq = 0.0;
    std::int64_t samplesIntoSegment = 0;
    std::int64_t hostSamples = 0;
};
} // namespace quenova::test
