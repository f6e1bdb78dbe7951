#include "engine/TrackEngine.h"

#include "engine/RecorderStateComparison.h"
#include "engine/StartingTransport.h"
#include "engine/TrackEngineTestAccess.h"
#include "engine/TrackOutputComparison.h"
#include "model/SampleTestFixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace quenova
{
namespace
{
using Access = TrackEngineTestAccess;
using test::sameBits;
using test::sameRecorderEvents;
using test::sameRecorderState;

constexpr double idleSampleRateHz = 48000.0;
constexpr int idleMaxBlockSamples = 64;

/** A sample track of `asset`, prepared as the comparisons play it. */
std::unique_ptr<TrackEngine> makeSampleTrack (std::shared_ptr<const SampleAsset> asset)
{
    auto track = std::make_unique<TrackEngine> (nullptr, 7, nullptr, nullptr);
    track->initialiseSampleTrack();
    track->prepare (idleSampleRateHz, idleMaxBlockSamples, 2);
    track->setSampleAsset (std::move (asset), "sample", {});
    return track;
}

/** One change made to both tracks alike. */
void randomChange (std::mt19937& random, TrackEngine& engine, int choice,
                   const std::array<std::shared_ptr<const SampleAsset>, 3>& assets)
{
    const auto any = [&random] (int lowest, int highest) { return std::uniform_int_distribution<int> (lowest, highest) (random); };
    const auto step = any (0, 15);

    switch (choice)
    {
        case 0:  engine.setTrackMidiNote (any (30, 90)); break;
        case 1:  engine.setTrackSamplePlaybackMode (static_cast<SamplePlaybackMode> (any (0, 3))); break;
        case 2:  engine.setTrackToneHz (StepToneKind::lowCut, any (0, 3) != 0 ? minCutoffHz : any (20, 2000)); break;
        case 3:  engine.setTrackToneHz (StepToneKind::highCut, any (0, 3) != 0 ? maxCutoffHz : any (500, 20000)); break;
        case 4:  engine.setStepSamplePlaybackModeOverride (step, static_cast<SamplePlaybackMode> (any (0, 3))); break;
        case 5:  engine.setTrackFadeBasisPoints (StepParameterKind::fadeOut, any (0, 10000)); break;
        case 6:  engine.setTrackLengthBasisPoints (any (0, 20000)); break;
        case 7:  engine.setStepSpeed (any (0, stepSpeedCount - 1)); break;
        case 8:  engine.setSampleAsset (assets[static_cast<size_t> (any (0, 2))], "swap", {}); break;
        case 9:  engine.setHeardLatencySamples (std::array { 0, 37, 700, 3000 }[static_cast<size_t> (any (0, 3))]); break;
        case 10: engine.setRecorderCapture (static_cast<RecorderMode> (any (0, 2))); break;
        case 11: Access::requestNoteFlush (engine); break;
        case 12: engine.prepare (idleSampleRateHz, idleMaxBlockSamples, 2); break;
        case 13: Access::requestRestorePlaybackReset (engine, static_cast<std::uint8_t> (any (1, 3))); break;
        case 14: engine.dropHeardHistory(); break;   // as the processor does between blocks
        case 15:
        {
            // The order's inputs: a mode (the random ones reseed), or a raw pattern length.
            if (any (0, 1) == 0)
            {
                const juce::CriticalSection lock;
                engine.setPlaybackMode (static_cast<PlaybackMode> (any (0, 3)), lock);
            }
            else
            {
                engine.setPatternLength (any (1, 32));
            }

            break;
        }
        case 16: engine.setNotePlaybackMode (static_cast<NotePlaybackMode> (any (0, 1))); break;
        case 17: Access::setLoadGeneration (engine, static_cast<std::uint64_t> (any (1, 1 << 20))); break;
        default:
        {
            // Steps off, a few steps, or every step.
            StepMask steps;

            if (const auto kind = any (0, 2); kind == 1)
            {
                for (int s = 0; s < 16; ++s)
                    if (any (0, 2) == 0)
                        steps.set (s);
            }
            else if (kind == 2)
            {
                steps = StepMask::full();
            }

            engine.setEnabledSteps (steps);
            break;
        }
    }
}
/** Everything a block leaves that the fast track and the full one must have alike: the audio and
    the buffer's clear flag, both playheads, the playing flag, the heard-transport marker, the
    recorder's queue and state, the kept order, the scheduler's events and state, the tone
    stages and the rest bookkeeping.
*/
testing::AssertionResult sameBlock (TrackEngine& fast, TrackEngine& full,
                                    const std::array<juce::AudioBuffer<float>, 2>& outputs, int numSamples)
{
    if (outputs[0].hasBeenCleared() != outputs[1].hasBeenCleared())
        return testing::AssertionFailure() << "clear flag";

    if (const auto audio = test::sameAudio (outputs[0], outputs[1], numSamples); ! audio)
        return audio;

    const auto fastPlayhead = Access::publishedSamplePlayhead (fast);
    const auto fullPlayhead = Access::publishedSamplePlayhead (full);
    const auto fastMarker = fast.getHeardTransportMarker();
    const auto fullMarker = full.getHeardTransportMarker();
    const std::pair<const char*, bool> checks[] = {
        { "sample view's playhead", sameBits (fast.getSampleDisplay().playheadPosition, full.getSampleDisplay().playheadPosition) },
        { "sample playhead", fastPlayhead.first == fullPlayhead.first && sameBits (fastPlayhead.second, fullPlayhead.second) },
        { "step playhead", fast.getPlayheadStepIndex() == full.getPlayheadStepIndex() },
        { "playing flag", fast.isTransportPlaying() == full.isTransportPlaying() },
        { "heard-transport marker", fastMarker.valid == fullMarker.valid && fastMarker.transportGeneration == fullMarker.transportGeneration },
        { "recorder events", sameRecorderEvents (fast, full) },
        { "recorder state", sameRecorderState (fast, full) },
        { "kept order", Access::sameKeptOrder (fast, full) },
        { "scheduler events", Access::sameSchedulerEvents (fast, full) },
        { "scheduler state", Access::sameSchedulerState (fast, full) },
        { "tone stages", Access::sameToneStages (fast, full) },
        { "rest bookkeeping", Access::sameRestBookkeeping (fast, full) },
    };

    for (const auto& [what, same] : checks)
        if (! same)
            return testing::AssertionFailure() << what;

    return testing::AssertionSuccess();
}
} // namespace

/*  A stopped track at rest runs only the first half of its block, a playing one at rest only its
    playhead, recorder, scheduler pass and publications, and a silent voice with no event (steps
    off while playing, or nothing due yet) skips its render. A track that runs
    every block in full is the reference: over random runs of play and stop, steps on and off,
    sample swaps (to none as well), step-settings edits, tone stages that stay active,
    modulation (speed, pattern length and probability too), playback modes, seeds and pattern
    lengths, note playback modes, loads,
    restores, relocations and restarts (a new transport generation while stopped too), heard
    latencies, heard history dropped, the recorder switched on and off with notes played, note
    flushes and prepares, both must give the same bits: audio, the buffer's clear flag, the
    playheads, the heard-transport marker, the recorder's queue and everything it keeps, the
    scheduler's events and state, the tone stages, the rest bookkeeping, and the order kept for
    the next block.
*/
TEST (TrackEngineIdleEarlyOut, SilentTracksGiveExactlyWhatTheFullBlockGives)
{
    std::mt19937 random (2201);
    const auto noise = [&random] (int frames)
    {
        std::vector<float> v (static_cast<size_t> (frames));

        for (auto& x : v)
            x = std::uniform_real_distribution<float> (-1.0f, 1.0f) (random);

        return v;
    };

    const std::array<std::shared_ptr<const SampleAsset>, 3> assets { test::makeAsset ({ noise (6000), noise (6000) }, 48000),
                                                                      test::makeAsset ({ noise (30000) }, 44100), nullptr };
    int earlyOutBlocks = 0;
    int quietPlayingBlocks = 0;
    int playingRestBlocks = 0;

    for (int scenario = 0; scenario < 80; ++scenario)
    {
        SCOPED_TRACE (scenario);
        std::array<std::unique_ptr<TrackEngine>, 2> tracks;

        for (auto& track : tracks)
        {
            track = makeSampleTrack (assets[0]);
            track->setEnabledSteps (StepMask::full());
        }

        auto& fast = *tracks[0];
        auto& full = *tracks[1];
        Access::setIdleEarlyOut (full, false);

        auto transport = test::startingTransport (idleSampleRateHz);
        TrackModulationValues modulation;
        const std::array<float, 8> macros {};
        std::array<juce::AudioBuffer<float>, 2> outputs { juce::AudioBuffer<float> (2, idleMaxBlockSamples),
                                                          juce::AudioBuffer<float> (2, idleMaxBlockSamples) };

        for (int block = 0; block < 800; ++block)
        {
            if (random() % 25 == 0)
            {
                const auto choice = static_cast<int> (random() % 20);
                auto same = random;
                randomChange (random, fast, choice, assets);
                randomChange (same, full, choice, assets);
            }

            // A flush on its own as well: most blocks that could skip their sample slot would
            // otherwise never meet one.
            if (random() % 40 == 0)
            {
                Access::requestNoteFlush (fast);
                Access::requestNoteFlush (full);
            }

            if (random() % 30 == 0)
            {
                modulation = {};

                if (random() % 4 == 0)
                    modulation.lowCut = std::uniform_real_distribution<float> (-1.0f, 4.0f) (random);

                if (random() % 2 == 0)
                    modulation.note = std::uniform_real_distribution<float> (-5.0f, 5.0f) (random);

                if (random() % 3 == 0)
                    modulation.speed = std::uniform_real_distribution<float> (-3.0f, 3.0f) (random);

                if (random() % 3 == 0)
                    modulation.patternLength = std::uniform_real_distribution<float> (-10.0f, 3.0f) (random);

                if (random() % 4 == 0)
                    modulation.probability = std::uniform_real_distribution<float> (-100.0f, 100.0f) (random);

                // The last member too: the comparison with the kept modulation runs to its end.
                if (random() % 3 == 0)
                    modulation.fadeOut = std::uniform_real_distribution<float> (-2000.0f, 2000.0f) (random);
            }

            if (random() % 30 == 0)
                test::startOrStop (transport);

            if (random() % 50 == 0)
            {
                // A relocation, stopped or playing; a stopped one may start a new transport
                // generation, which the heard-transport marker shows at once without latency.
                transport.ppqPosition = std::uniform_real_distribution<double> (0.0, 64.0) (random);
                transport.restarted = transport.playing;
                transport.transportGeneration += ! transport.playing && random() % 2 == 0 ? 1u : 0u;
            }

            if (random() % 60 == 0)
                transport.bpm = std::uniform_real_distribution<double> (40.0, 300.0) (random);

            const auto numSamples = random() % 5 == 0 ? static_cast<int> (1 + random() % idleMaxBlockSamples) : idleMaxBlockSamples;
            transport.numSamples = numSamples;

            juce::MidiBuffer midi;

            if (random() % 8 == 0)
            {
                const auto at = static_cast<int> (random() % static_cast<unsigned> (numSamples));
                const auto note = static_cast<int> (40 + random() % 40);
                midi.addEvent (random() % 2 == 0 ? juce::MidiMessage::noteOn (1, note, 0.8f) : juce::MidiMessage::noteOff (1, note), at);
            }

            const auto restingBefore = Access::isRestingStopped (fast);
            const auto quietPlaying = transport.playing && Access::mayLeaveSampleSlotUnpinned (fast, transport);
            quietPlayingBlocks += quietPlaying ? 1 : 0;
            playingRestBlocks += quietPlaying && Access::takesPlayingRestPath (fast, transport, modulation) ? 1 : 0;

            test::processBoth (tracks, outputs, midi, transport, {}, modulation, macros);

            if (restingBefore && ! transport.playing)
                ++earlyOutBlocks;

            ASSERT_TRUE (sameBlock (fast, full, outputs, numSamples)) << "block " << block;

            if (transport.playing)
                transport.ppqPosition += numSamples * transport.bpm / (60.0 * idleSampleRateHz);

            transport.restarted = false;
        }
    }

    // The comparison means something only where the early-out was taken, in a good share of blocks.
    EXPECT_GT (earlyOutBlocks, 2500);
    EXPECT_GT (quietPlayingBlocks, 2500);
    EXPECT_GT (playingRestBlocks, quietPlayingBlocks / 3);
}

/*  A playing track whose steps go off while its voice still sounds is not at rest: a one-shot
    plays on to its end, a looping note ends with its declick. Nor is one whose voice fell silent
    before its note ended: the scheduler still owes that note its note-off. Each is heard exactly
    as the full block renders it, and the early-out is taken once the track is at rest.
*/
TEST (TrackEngineIdleEarlyOut, AVoiceStillSoundingWhenTheStepsGoOffIsHeardToItsEnd)
{
    std::vector<float> ramp (48000);

    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 0.25f + static_cast<float> (i % 97) / 200.0f;

    const auto asset = test::makeAsset ({ ramp }, 48000);
    const auto shortAsset = test::makeAsset ({ std::vector<float> (40, 0.5f) }, 48000);

    struct Case
    {
        SamplePlaybackMode mode;
        std::shared_ptr<const SampleAsset> sample;
        bool soundsOn;   // after the steps went off
    };

    for (const auto& [mode, sample, soundsOn] : { Case { SamplePlaybackMode::oneShot, asset, true },
                                                  Case { SamplePlaybackMode::loopForward, asset, true },
                                                  Case { SamplePlaybackMode::oneShot, shortAsset, false } })
    {
        SCOPED_TRACE (static_cast<int> (mode) + (soundsOn ? 0 : 10));
        std::array<std::unique_ptr<TrackEngine>, 2> tracks;

        for (auto& track : tracks)
        {
            track = makeSampleTrack (sample);
            track->setTrackSamplePlaybackMode (mode);
            track->setEnabledSteps (StepMask::full());
        }

        auto& fast = *tracks[0];
        Access::setIdleEarlyOut (*tracks[1], false);
        auto transport = test::startingTransport (idleSampleRateHz);
        transport.numSamples = idleMaxBlockSamples;
        const TrackModulationValues modulation;
        const std::array<float, 8> macros {};
        std::array<juce::AudioBuffer<float>, 2> outputs { juce::AudioBuffer<float> (2, idleMaxBlockSamples),
                                                          juce::AudioBuffer<float> (2, idleMaxBlockSamples) };
        int soundingAfterStepsOff = 0;
        int restBlocks = 0;

        for (int block = 0; block < 1200; ++block)
        {
            // Off a little into a step, while the voice sounds.
            if (block == 50)
                for (auto& track : tracks)
                    track->setEnabledSteps ({});

            restBlocks += Access::takesPlayingRestPath (fast, transport, modulation) ? 1 : 0;

            for (size_t t = 0; t < 2; ++t)
                tracks[t]->process (outputs[t], {}, transport, {}, 10000, modulation, macros);

            ASSERT_TRUE (test::sameAudio (outputs[0], outputs[1], idleMaxBlockSamples)) << "block " << block;

            ASSERT_EQ (Access::publishedSamplePlayhead (fast), Access::publishedSamplePlayhead (*tracks[1])) << "block " << block;
            ASSERT_TRUE (Access::sameRestBookkeeping (fast, *tracks[1])) << "block " << block;
            soundingAfterStepsOff += block >= 50 && outputs[0].getMagnitude (0, idleMaxBlockSamples) > 0.0f ? 1 : 0;
            transport.ppqPosition += idleMaxBlockSamples * transport.bpm / (60.0 * idleSampleRateHz);
            transport.restarted = false;
        }

        EXPECT_EQ (soundingAfterStepsOff > 0, soundsOn);
        EXPECT_GT (restBlocks, 300);
    }
}

/*  Every input a playing track at rest watches, changed while it rests: each must break the rest
    where the full block would do something else, and the track must give exactly what a track
    running every block in full gives, for long enough after the change that an order switch
    commits and its history is folded away (three rounded pattern lengths of "1/64" steps).
*/
TEST (TrackEngineIdleEarlyOut, EachInputThatEndsAPlayingRestGivesWhatTheFullBlockGives)
{
    struct Change
    {
        const char* name;
        std::function<void (TrackEngine&)> track;
        std::function<void (TransportBlock&, TrackModulationValues&, juce::MidiBuffer&)> block;
    };

    const auto none = [] (TransportBlock&, TrackModulationValues&, juce::MidiBuffer&) {};
    const auto onTrack = [&none] (const char* name, std::function<void (TrackEngine&)> change)
    {
        return Change { name, std::move (change), none };
    };
    const auto onBlock = [] (const char* name, std::function<void (TransportBlock&, TrackModulationValues&, juce::MidiBuffer&)> change)
    {
        return Change { name, [] (TrackEngine&) {}, std::move (change) };
    };
    const juce::CriticalSection lock;
    std::vector<float> ramp (3000);

    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 0.5f - static_cast<float> (i % 89) / 100.0f;

    const auto other = test::makeAsset ({ ramp }, 44100);

    const std::vector<Change> changes {
        onTrack ("mode", [&lock] (TrackEngine& t) { t.setPlaybackMode (PlaybackMode::backward, lock); }),
        onTrack ("seed", [&lock] (TrackEngine& t) { t.setPlaybackMode (PlaybackMode::randomFixed, lock); }),   // a reseed only
        onTrack ("random mode", [&lock] (TrackEngine& t) { t.setPlaybackMode (PlaybackMode::random, lock); }),
        onTrack ("pattern length", [] (TrackEngine& t) { t.setPatternLength (5); }),
        onTrack ("speed", [] (TrackEngine& t) { t.setStepSpeed (20); }),
        onTrack ("note mode", [] (TrackEngine& t) { t.setNotePlaybackMode (NotePlaybackMode::tie); }),
        onTrack ("steps on", [] (TrackEngine& t) { t.setEnabledSteps (StepMask::forStep (2)); }),
        onTrack ("every step on", [] (TrackEngine& t) { t.setEnabledSteps (StepMask::full()); }),
        onTrack ("track value", [] (TrackEngine& t) { t.setTrackMidiNote (40); }),
        onTrack ("low cut", [] (TrackEngine& t) { t.setTrackToneHz (StepToneKind::lowCut, 400); }),
        onTrack ("sample swap", [&other] (TrackEngine& t) { t.setSampleAsset (other, "other", {}); }),
        onTrack ("no sample", [] (TrackEngine& t) { t.setSampleAsset (nullptr, "none", {}); }),
        onTrack ("note flush", [] (TrackEngine& t) { Access::requestNoteFlush (t); }),
        onTrack ("prepare", [] (TrackEngine& t) { t.prepare (idleSampleRateHz, idleMaxBlockSamples, 2); }),
        onTrack ("restore", [] (TrackEngine& t) { Access::requestRestorePlaybackReset (t, 3); }),
        onTrack ("load", [] (TrackEngine& t) { Access::setLoadGeneration (t, 99); }),
        onTrack ("heard latency", [] (TrackEngine& t) { t.setHeardLatencySamples (700); }),
        onTrack ("recorder", [] (TrackEngine& t) { t.setRecorderCapture (RecorderMode::stepRecorder); }),
        onBlock ("speed modulation", [] (TransportBlock&, TrackModulationValues& m, juce::MidiBuffer&) { m.speed = 2.0f; }),
        onBlock ("length modulation", [] (TransportBlock&, TrackModulationValues& m, juce::MidiBuffer&) { m.patternLength = -9.0f; }),
        onBlock ("low cut modulation", [] (TransportBlock&, TrackModulationValues& m, juce::MidiBuffer&) { m.lowCut = 2.0f; }),
        onBlock ("note modulation", [] (TransportBlock&, TrackModulationValues& m, juce::MidiBuffer&) { m.note = 1.0f; }),
        onBlock ("restart", [] (TransportBlock& b, TrackModulationValues&, juce::MidiBuffer&) { b.restarted = true; b.ppqPosition = 0.0; }),
        onBlock ("relocation", [] (TransportBlock& b, TrackModulationValues&, juce::MidiBuffer&) { b.ppqPosition += 3.3; }),
        onBlock ("tempo", [] (TransportBlock& b, TrackModulationValues&, juce::MidiBuffer&) { b.bpm = 97.0; }),
        onBlock ("odd block", [] (TransportBlock& b, TrackModulationValues&, juce::MidiBuffer&) { b.numSamples = 23; }),
        onBlock ("stop", [] (TransportBlock& b, TrackModulationValues&, juce::MidiBuffer&) { test::startOrStop (b); }),
        onBlock ("live note", [] (TransportBlock&, TrackModulationValues&, juce::MidiBuffer& midi)
                 { midi.addEvent (juce::MidiMessage::noteOn (1, 64, 0.7f), 5); }),
    };

    std::vector<float> noise (6000);
    std::mt19937 random (77);

    for (auto& x : noise)
        x = std::uniform_real_distribution<float> (-1.0f, 1.0f) (random);

    const auto asset = test::makeAsset ({ noise }, 48000);

    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.name);
        std::array<std::unique_ptr<TrackEngine>, 2> tracks;

        for (auto& track : tracks)
        {
            track = makeSampleTrack (asset);
            track->setStepSpeed (24);   // "1/64": an order's history is folded away sooner
            track->setPlaybackMode (PlaybackMode::randomFixed, lock);
            track->setEnabledSteps (StepMask::forStep (0));
        }

        auto& fast = *tracks[0];
        auto& full = *tracks[1];
        Access::setIdleEarlyOut (full, false);
        auto transport = test::startingTransport (idleSampleRateHz);
        transport.numSamples = idleMaxBlockSamples;
        TrackModulationValues modulation;
        const std::array<float, 8> macros {};
        std::array<juce::AudioBuffer<float>, 2> outputs { juce::AudioBuffer<float> (2, idleMaxBlockSamples),
                                                          juce::AudioBuffer<float> (2, idleMaxBlockSamples) };
        constexpr int changeBlock = 400;
        bool restingAtChange = false;

        for (int block = 0; block < 3000; ++block)
        {
            juce::MidiBuffer midi;

            // The first step sounds once; then the steps go off and the track comes to rest.
            if (block == 20)
                for (auto& track : tracks)
                    track->setEnabledSteps ({});

            if (block == changeBlock)
            {
                // A little into a step, so that a switch waits for the next boundary.
                change.track (fast);
                change.track (full);
                change.block (transport, modulation, midi);
            }

            if (block == changeBlock - 1)
                restingAtChange = Access::takesPlayingRestPath (fast, transport, modulation);

            const auto numSamples = transport.numSamples;

            test::processBoth (tracks, outputs, midi, transport, {}, modulation, macros);

            ASSERT_TRUE (sameBlock (fast, full, outputs, numSamples)) << "block " << block;

            if (transport.playing)
                transport.ppqPosition += numSamples * transport.bpm / (60.0 * idleSampleRateHz);

            transport.restarted = false;
            transport.numSamples = idleMaxBlockSamples;
        }

        EXPECT_TRUE (restingAtChange);
    }
}
} // namespace quenova
