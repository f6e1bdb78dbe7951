#include "engine/TrackEngine.h"

#include "engine/RecorderStateComparison.h"
#include "engine/StartingTransport.h"
#include "engine/TrackEngineTestAccess.h"
#include "engine/TrackOutputComparison.h"
#include "model/SampleTestFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace quenova
{
namespace
{
using Access = TrackEngineTestAccess;

constexpr double sampleRateHz = 48000.0;
constexpr int maxBlockSamples = 64;

/** A modulation field: mostly none or in range, sometimes past full scale, NaN or -0. */
float randomModulation (std::mt19937& random, double fullScale)
{
    switch (random() % 8)
    {
        case 0:  return 0.0f;
        case 1:  return -0.0f;
        case 2:  return std::numeric_limits<float>::quiet_NaN();
        default: return static_cast<float> (std::uniform_real_distribution<double> (-1.3, 1.3) (random) * fullScale);
    }
}

TrackModulationValues randomModulationValues (std::mt19937& random)
{
    TrackModulationValues m;
    const auto pick = [&random] (float& field, double fullScale)
    {
        if (random() % 3 == 0)
            field = randomModulation (random, fullScale);
    };

    pick (m.note, TrackModulationValues::noteFullScale);
    pick (m.length, TrackModulationValues::lengthFullScale);
    pick (m.velocity, TrackModulationValues::velocityFullScale);
    pick (m.probability, TrackModulationValues::probabilityFullScale);
    pick (m.lowCut, TrackModulationValues::lowCutFullScale);
    pick (m.highCut, TrackModulationValues::highCutFullScale);
    pick (m.start, TrackModulationValues::startFullScale);
    pick (m.fadeIn, TrackModulationValues::fadeInFullScale);
    pick (m.fadeOut, TrackModulationValues::fadeOutFullScale);

    // Speed and pattern length change the step grid: rarer, so that steps still sound between.
    if (random() % 4 == 0)
    {
        pick (m.speed, TrackModulationValues::speedFullScale);
        pick (m.patternLength, TrackModulationValues::patternLengthFullScale);
    }
    return m;
}

/** One edit of the stored settings, made on both tracks alike. */
void randomEdit (std::mt19937& random, TrackEngine& engine, int choice)
{
    const auto step = static_cast<int> (random() % 16);
    const auto any = [&random] (int lowest, int highest) { return std::uniform_int_distribution<int> (lowest, highest) (random); };
    const auto value = any (0, 1000000);
    const auto mode = static_cast<SamplePlaybackMode> (value % 4);

    switch (choice)
    {
        case 0:  engine.setTrackMidiNote (any (30, 90)); break;
        case 1:  engine.setTrackVelocity (any (1, 127)); break;
        case 2:  engine.setTrackLengthBasisPoints (any (0, 20000)); break;
        case 3:  engine.setTrackLengthSync (any (-1, 30)); break;
        case 4:  engine.setTrackStartMillionths (any (0, 900000)); break;
        case 5:  engine.setTrackStartSync (any (-1, 30)); break;
        case 6:  engine.setTrackFadeBasisPoints (value % 2 == 0 ? StepParameterKind::fadeIn : StepParameterKind::fadeOut, any (0, 10000)); break;
        case 7:  engine.setTrackSamplePlaybackMode (mode); break;
        case 8:  engine.setTrackToneHz (value % 2 == 0 ? StepToneKind::lowCut : StepToneKind::highCut, any (20, 20000)); break;
        case 9:  engine.setStepMidiNoteOverride (step, any (30, 90)); break;
        case 10: engine.setStepVelocityOverride (step, any (1, 127)); break;
        case 11: engine.setStepSamplePlaybackModeOverride (step, mode); break;
        case 12: engine.setStepStartOverrideMillionths (step, any (0, 900000)); break;
        case 13: engine.setStepFadeOverrideBasisPoints (step, StepParameterKind::fadeOut, any (0, 10000)); break;
        case 14: engine.setStepLengthSyncOverride (step, any (-1, 30)); break;
        case 15: engine.setPatternLength (any (1, 64)); break;
        case 16: engine.setStepSpeed (any (0, stepSpeedCount - 1)); break;
        default:
        {
            // Steps off for a while (the tone stages may rest meanwhile), or a few back on.
            StepMask steps;

            for (int s = 0; s < 16 && value % 2 == 0; ++s)
                if (any (0, 2) != 0)
                    steps.set (s);

            engine.setEnabledSteps (steps);
            break;
        }
    }
}

/** A stereo sample of white noise, drawn from `random`: every frame differs from its neighbours. */
std::shared_ptr<const SampleAsset> noiseAsset (std::mt19937& random, std::size_t frames)
{
    std::vector<float> noise (frames);

    for (auto& v : noise)
        v = std::uniform_real_distribution<float> (-1.0f, 1.0f) (random);

    return test::makeAsset ({ noise, noise }, 48000);
}

/** A sample track playing `asset`, or an instrument track with no child (which records with no
    heard timeline) until it is made a sample track.
*/
std::unique_ptr<TrackEngine> makeTrack (const std::shared_ptr<const SampleAsset>& asset, StepMask steps,
                                        bool sampleTrack = true)
{
    auto engine = std::make_unique<TrackEngine> (nullptr, 7, nullptr, nullptr);

    if (sampleTrack)
        engine->initialiseSampleTrack();

    engine->prepare (sampleRateHz, maxBlockSamples, 2);
    engine->setSampleAsset (asset, "noise", {});
    engine->setEnabledSteps (steps);
    return engine;
}
} // namespace

/*  The modulated step settings, step speed and pattern length and the sounding step's values
    are kept from block to block while their inputs stay the same. A track working everything out
    afresh in every block is the reference: over random runs of modulation (held for a while, then
    changed), settings edits, tempo changes, stops, restarts and odd block sizes, both must give
    the same bits: the audio, the playheads and the scheduler's state.
*/
TEST (TrackEngineBlockCache, KeptSettingsAndStepValuesPlayExactlyAsWorkingThemOutEveryBlock)
{
    std::mt19937 random (22);
    const auto asset = noiseAsset (random, 6000);

    for (int scenario = 0; scenario < 60; ++scenario)
    {
        SCOPED_TRACE (scenario);
        StepMask steps;

        for (int s = 0; s < 16; ++s)
            if (random() % 3 != 0)
                steps.set (s);

        auto cached = makeTrack (asset, steps);
        auto reference = makeTrack (asset, steps);
        Access::setBlockCaches (*reference, false);

        auto transport = test::startingTransport (sampleRateHz);
        TrackModulationValues modulation;
        const std::array<float, 8> macros {};
        const juce::MidiBuffer noMidi;
        juce::AudioBuffer<float> cachedOutput (2, maxBlockSamples);
        juce::AudioBuffer<float> referenceOutput (2, maxBlockSamples);

        for (int block = 0; block < 600; ++block)
        {
            if (random() % 4 == 0)
                modulation = randomModulationValues (random);

            if (random() % 40 == 0)
            {
                const auto choice = static_cast<int> (random() % 18);
                auto editRandom = random;   // the same values for both tracks
                randomEdit (random, *cached, choice);
                randomEdit (editRandom, *reference, choice);
            }

            if (random() % 60 == 0)
                transport.bpm = std::uniform_real_distribution<double> (40.0, 300.0) (random);

            if (random() % 80 == 0)
                test::startOrStop (transport);

            const auto numSamples = random() % 5 == 0 ? static_cast<int> (1 + random() % maxBlockSamples) : maxBlockSamples;
            transport.numSamples = numSamples;
            cachedOutput.setSize (2, numSamples, false, false, true);
            referenceOutput.setSize (2, numSamples, false, false, true);

            cached->process (cachedOutput, noMidi, transport, {}, 10000, modulation, macros);
            reference->process (referenceOutput, noMidi, transport, {}, 10000, modulation, macros);

            ASSERT_TRUE (test::sameAudio (cachedOutput, referenceOutput, numSamples)) << "block " << block;

            ASSERT_EQ (cached->getSampleDisplay().playheadPosition, reference->getSampleDisplay().playheadPosition)
                << "block " << block;
            ASSERT_TRUE (Access::sameToneStages (*cached, *reference)) << "block " << block;
            ASSERT_EQ (cached->getPlayheadStepIndex(), reference->getPlayheadStepIndex()) << "block " << block;
            ASSERT_TRUE (Access::sameSchedulerState (*cached, *reference)) << "block " << block;

            if (transport.playing)
                transport.ppqPosition += numSamples * transport.bpm / (60.0 * sampleRateHz);

            transport.restarted = false;
        }
    }
}

/*  The shuffle a block's look-ups share is kept from block to block, keyed on its pass, seed and
    domain. A track making every shuffle afresh is the reference: over random orders, reshuffles,
    mode switches while playing, pattern lengths (stored and modulated), seeks to other passes,
    stops, sparse and dense steps and cut-off overrides that make the held tone step matter, both
    must give the same bits, the same playhead, the same heard steps and the same scheduler state.
*/
TEST (TrackEngineBlockCache, KeptShufflesPlayExactlyAsMakingEveryShuffleAfresh)
{
    std::mt19937 random (2207);
    const auto asset = noiseAsset (random, 4000);
    const juce::CriticalSection callerLock;
    const auto any = [&random] (int lowest, int highest) { return std::uniform_int_distribution<int> (lowest, highest) (random); };

    for (int scenario = 0; scenario < 40; ++scenario)
    {
        SCOPED_TRACE (scenario);
        StepMask steps;
        const auto members = any (0, 3) == 0 ? any (0, 200) : any (1, 4);

        for (int i = 0; i < members; ++i)
            steps.set (any (0, 255));

        std::array<std::unique_ptr<TrackEngine>, 2> tracks { makeTrack (asset, steps), makeTrack (asset, steps) };
        Access::setBlockCaches (*tracks[1], false);

        // The same edit on both tracks: the seeds they draw on a reshuffle are the same too.
        const auto edit = [&] (int choice, int value)
        {
            for (auto& track : tracks)
            {
                switch (choice)
                {
                    case 0:  track->setPlaybackMode (static_cast<PlaybackMode> (value % 4), callerLock); break;
                    case 1:  track->setPatternLength (1 + value % 256); break;
                    case 2:  track->setStepToneOverride (StepToneKind::lowCut, value % 256, 200 + value % 3000); break;
                    case 3:  track->setTrackToneHz (StepToneKind::highCut, value % 2 == 0 ? 20000 : 3000); break;
                    default: track->setStepEnabled (value % 256, value % 3 != 0); break;
                }
            }
        };

        edit (0, any (2, 3));
        edit (1, any (0, 3) == 0 ? any (0, 255) : 255);

        auto transport = test::startingTransport (sampleRateHz, std::uniform_real_distribution<double> (100.0, 900.0) (random));
        TrackModulationValues modulation;
        const std::array<float, 8> macros {};
        const juce::MidiBuffer noMidi;
        std::array<juce::AudioBuffer<float>, 2> outputs { juce::AudioBuffer<float> (2, maxBlockSamples),
                                                          juce::AudioBuffer<float> (2, maxBlockSamples) };

        for (int block = 0; block < 500; ++block)
        {
            if (random() % 30 == 0)
                edit (any (0, 4), any (0, 1 << 20));

            if (random() % 50 == 0)
            {
                modulation = {};

                if (random() % 2 == 0)
                    modulation.patternLength = std::uniform_real_distribution<float> (-1.0f, 1.0f) (random)
                                             * TrackModulationValues::patternLengthFullScale;
            }

            if (random() % 25 == 0)
            {
                // A seek, often many passes away, sometimes before the origin.
                transport.ppqPosition = std::uniform_real_distribution<double> (-300.0, 3000.0) (random);
                transport.restarted = true;
            }

            if (random() % 90 == 0)
                test::startOrStop (transport);

            const auto numSamples = random() % 5 == 0 ? static_cast<int> (1 + random() % maxBlockSamples) : maxBlockSamples;
            transport.numSamples = numSamples;

            test::processBoth (tracks, outputs, noMidi, transport, {}, modulation, macros);

            ASSERT_TRUE (test::sameAudio (outputs[0], outputs[1], numSamples)) << "block " << block;

            ASSERT_EQ (tracks[0]->getPlayheadStepIndex(), tracks[1]->getPlayheadStepIndex()) << "block " << block;
            ASSERT_TRUE (Access::sameToneStages (*tracks[0], *tracks[1])) << "block " << block;
            ASSERT_TRUE (Access::sameSchedulerState (*tracks[0], *tracks[1])) << "block " << block;
            ASSERT_TRUE (Access::sameKeptOrder (*tracks[0], *tracks[1])) << "block " << block;

            const auto& kept = Access::recorderState (*tracks[0]);
            const auto& afresh = Access::recorderState (*tracks[1]);
            ASSERT_EQ (kept.heardStepCount, afresh.heardStepCount) << "block " << block;

            for (int i = 0; i < kept.heardStepCount; ++i)
            {
                const auto& a = kept.heardSteps[static_cast<size_t> (kept.heardStepStart + i) % kept.heardSteps.size()];
                const auto& b = afresh.heardSteps[static_cast<size_t> (afresh.heardStepStart + i) % afresh.heardSteps.size()];
                ASSERT_EQ (a.sourceStep, b.sourceStep) << "block " << block << ", heard step " << i;
                ASSERT_EQ (a.absoluteStep, b.absoluteStep) << "block " << block << ", heard step " << i;
            }

            if (transport.playing)
                transport.ppqPosition += numSamples * transport.bpm / (60.0 * sampleRateHz);

            transport.restarted = false;
        }
    }
}
/*  A playing block's recorder keeps its timing per tempo and block length, extends the newest
    heard segment without building the block's own, and passes over blocks inside the newest
    heard step; with the recorder off, a block that continues the last one takes a short path on
    the newest segment's kept slot. A track that works all of it out in every block is the
    reference: over random runs of sample and instrument tracks (some made sample tracks midway),
    host loops (wrapping on time, late, or not at all, with an origin, switched on and off), tempo
    and speed changes, relocations (announced or not), restarts, stops, new generations, drifting
    host positions, blocks with no position, empty and odd blocks, heard latencies, prepares,
    dropped heard history, and the recorder armed live or step by step with notes played, both
    must give the same bits: the recorder's whole state and queue, the heard-transport marker, the
    playhead, the scheduler's state and the audio.
*/
TEST (TrackEngineBlockCache, KeptRecorderWorkRecordsExactlyAsWorkingItOutEveryBlock)
{
    std::mt19937 random (2204);
    const auto asset = noiseAsset (random, 3000);
    const auto any = [&random] (int lowest, int highest) { return std::uniform_int_distribution<int> (lowest, highest) (random); };
    const auto anyReal = [&random] (double lowest, double highest) { return std::uniform_real_distribution<double> (lowest, highest) (random); };
    int spannedBlocks = 0;
    int continuingSampleBlocks = 0, continuingInstrumentBlocks = 0;

    for (int scenario = 0; scenario < 60; ++scenario)
    {
        SCOPED_TRACE (scenario);
        StepMask steps;

        for (int s = 0; s < 16; ++s)
            if (any (0, 3) == 0)
                steps.set (s);

        auto sampleTrack = scenario % 3 != 0;
        std::array<std::unique_ptr<TrackEngine>, 2> tracks { makeTrack (asset, steps, sampleTrack),
                                                             makeTrack (asset, steps, sampleTrack) };
        Access::setBlockCaches (*tracks[1], false);
        auto& kept = *tracks[0];
        auto& afresh = *tracks[1];

        auto transport = test::startingTransport (sampleRateHz, anyReal (60.0, 200.0));
        TrackModulationValues modulation;
        const std::array<float, 8> macros {};
        std::array<juce::AudioBuffer<float>, 2> outputs { juce::AudioBuffer<float> (2, maxBlockSamples),
                                                          juce::AudioBuffer<float> (2, maxBlockSamples) };
        bool looping = false;
        double loopStart = 0.0, loopEnd = 0.0;
        int wrapLateness = 0;   // 0 on time, 1 a block late, 2 never
        auto recorderMode = RecorderMode::off;

        for (int block = 0; block < 800; ++block)
        {
            const auto both = [&] (auto&& change) { change (kept); change (afresh); };

            if (any (0, 40) == 0)
            {
                looping = any (0, 2) != 0;
                loopStart = std::floor (transport.ppqPosition) - any (0, 2);
                loopEnd = loopStart + std::array { 0.5, 1.0, 1.75, 4.0 }[static_cast<size_t> (any (0, 3))];
                wrapLateness = any (0, 5) < 4 ? 0 : any (1, 2);
                transport.originPpq = any (0, 3) == 0 ? anyReal (-8.0, 8.0) : 0.0;
            }

            if (any (0, 30) == 0)
                test::startOrStop (transport);

            if (any (0, 60) == 0)
            {
                transport.ppqPosition = anyReal (-2.0, 40.0);
                transport.restarted = transport.playing;
            }

            if (any (0, 60) == 0)
                transport.ppqPosition += anyReal (-2.0e-7, 2.0e-7);   // a host's position drifting a little

            // A host that moves, or counts a new start, without saying it restarted.
            if (any (0, 150) == 0)
                transport.ppqPosition += anyReal (-3.0, 3.0);

            if (any (0, 150) == 0)
                ++transport.transportGeneration;

            // Now and then a block with no position from the host.
            transport.positionValid = any (0, 100) != 0;

            if (any (0, 50) == 0)
                transport.bpm = anyReal (40.0, 300.0);

            if (any (0, 50) == 0)
            {
                const auto speed = any (0, stepSpeedCount - 1);
                both ([&] (TrackEngine& t) { t.setStepSpeed (speed); });
            }

            if (any (0, 60) == 0)
                modulation.speed = any (0, 1) == 0 ? 0.0f : static_cast<float> (anyReal (-2.0, 2.0));

            if (any (0, 50) == 0)
            {
                const auto latency = std::array { 0, 37, 700, 3000 }[static_cast<size_t> (any (0, 3))];
                both ([&] (TrackEngine& t) { t.setHeardLatencySamples (latency); });
            }

            if (any (0, 40) == 0)
            {
                recorderMode = static_cast<RecorderMode> (std::max (any (-1, 2), 0));   // off half the time
                both ([&] (TrackEngine& t) { t.setRecorderCapture (recorderMode); });
            }

            if (any (0, 300) == 0)
                both ([&] (TrackEngine& t) { t.prepare (sampleRateHz, maxBlockSamples, 2); });

            if (any (0, 200) == 0)
                both ([&] (TrackEngine& t) { t.dropHeardHistory(); });

            if (! sampleTrack && any (0, 400) == 0)
            {
                both ([&] (TrackEngine& t) { t.initialiseSampleTrack(); });
                sampleTrack = true;
            }

            // The host wraps at its loop end: on time, a block late, or not at all.
            if (looping && transport.playing && transport.ppqPosition >= loopEnd + (wrapLateness == 1 ? 0.01 : 0.0)
                && wrapLateness != 2)
            {
                transport.ppqPosition = loopStart + (transport.ppqPosition - loopEnd);
                transport.restarted = true;
            }

            const auto numSamples = any (0, 4) == 0 ? any (0, maxBlockSamples) : maxBlockSamples;
            transport.numSamples = numSamples;

            juce::Optional<juce::AudioPlayHead::PositionInfo> hostPosition;

            if (looping)
            {
                juce::AudioPlayHead::PositionInfo position;
                position.setIsLooping (true);
                position.setLoopPoints (juce::AudioPlayHead::LoopPoints { loopStart + transport.originPpq,
                                                                           loopEnd + transport.originPpq });
                hostPosition = position;
            }

            juce::MidiBuffer midi;

            if (numSamples > 0 && any (0, 5) == 0)
            {
                const auto at = any (0, numSamples - 1);
                const auto note = any (50, 60);
                midi.addEvent (any (0, 1) == 0 ? juce::MidiMessage::noteOn (1, note, 0.8f) : juce::MidiMessage::noteOff (1, note), at);
            }

            if (Access::recorderState (kept).heardSpanValid)
                ++spannedBlocks;

            // Where the short path may run: playing on from a playing block, with no host loop.
            if (transport.playing && ! transport.restarted && ! looping && Access::recorderState (kept).lastPositional
                && Access::recorderState (kept).lastMode == 0 && recorderMode == RecorderMode::off)
                ++(sampleTrack ? continuingSampleBlocks : continuingInstrumentBlocks);

            test::processBoth (tracks, outputs, midi, transport, hostPosition, modulation, macros);

            ASSERT_TRUE (test::sameAudio (outputs[0], outputs[1], numSamples)) << "block " << block;

            ASSERT_EQ (kept.getPlayheadStepIndex(), afresh.getPlayheadStepIndex()) << "block " << block;
            ASSERT_EQ (kept.getHeardTransportMarker().valid, afresh.getHeardTransportMarker().valid) << "block " << block;
            ASSERT_EQ (kept.getHeardTransportMarker().transportGeneration, afresh.getHeardTransportMarker().transportGeneration)
                << "block " << block;
            ASSERT_TRUE (test::sameRecorderEvents (kept, afresh)) << "block " << block;
            ASSERT_TRUE (test::sameRecorderState (kept, afresh)) << "block " << block;
            ASSERT_TRUE (Access::sameSchedulerState (kept, afresh)) << "block " << block;

            if (transport.playing)
                transport.ppqPosition += numSamples * transport.bpm / (60.0 * sampleRateHz);

            transport.restarted = false;
        }
    }

    // The comparison means something only where blocks were passed over, in a good share of them.
    EXPECT_GT (spannedBlocks, 15000);
    EXPECT_GT (continuingSampleBlocks, 2500) << continuingSampleBlocks;
    EXPECT_GT (continuingInstrumentBlocks, 1000) << continuingInstrumentBlocks;
}

/*  A block whose start lies a few doubles either side of the heard timeline's tolerance extends
    the newest segment, or starts one of its own, exactly as working it out in every block does:
    the short path of a continuing block leaves the edge to the general path.
*/
TEST (TrackEngineBlockCache, AContinuingBlockAtTheHeardToleranceEdgeJoinsExactlyAsWorkingItOutDoes)
{
    std::mt19937 random (2205);
    const auto asset = noiseAsset (random, 3000);
    constexpr double bpm = 123.0;
    constexpr int blocksBefore = 5;
    bool joined = false, apart = false;

    for (const auto side : { -1.0, 1.0 })
    {
        for (int ulps = -12; ulps <= 12; ++ulps)
        {
            SCOPED_TRACE (testing::Message() << "side " << side << ", ulps " << ulps);
            std::array<std::unique_ptr<TrackEngine>, 2> tracks { makeTrack (asset, {}), makeTrack (asset, {}) };
            Access::setBlockCaches (*tracks[1], false);

            auto transport = test::startingTransport (sampleRateHz, bpm);
            transport.ppqPosition = 1.0 / 3.0;
            transport.numSamples = maxBlockSamples;
            const auto samplesPerQuarter = sampleRateHz * 60.0 / bpm;
            juce::AudioBuffer<float> output (2, maxBlockSamples);
            const std::array<float, 8> macros {};

            const auto run = [&]
            {
                for (auto& track : tracks)
                    track->process (output, {}, transport, {}, 10000, {}, macros);

                transport.restarted = false;
            };

            for (int block = 0; block < blocksBefore; ++block)
            {
                run();
                transport.ppqPosition = 1.0 / 3.0 + (block + 1) * maxBlockSamples / samplesPerQuarter;
            }

            // Where the segment's timing puts the next block, as the join test works it out.
            const auto expected = 1.0 / 3.0 + static_cast<double> (blocksBefore * maxBlockSamples) / samplesPerQuarter;
            auto start = expected + side * HeardTimeline::positionTolerance;

            for (int i = 0; i < std::abs (ulps); ++i)
                start = std::nextafter (start, ulps < 0 ? -1.0e9 : 1.0e9);

            transport.ppqPosition = start;
            run();

            ASSERT_TRUE (test::sameRecorderState (*tracks[0], *tracks[1]));
            ASSERT_EQ (tracks[0]->getHeardTransportMarker().valid, tracks[1]->getHeardTransportMarker().valid);
            (Access::recorderState (*tracks[1]).timeline.size() == 1 ? joined : apart) = true;
        }
    }

    // The positions straddle the edge: some blocks joined, some started a segment.
    EXPECT_TRUE (joined);
    EXPECT_TRUE (apart);
}

/*  A quiet playing block (no note sounding, no step enabled, inside a step already scheduled and
    ending before the next) only compares its start with the scheduler's kept span, and the
    playhead keeps its absolute step while the block's position stays in it. A track working
    both out in every block is the reference: over random runs of sample and instrument tracks
    with steps mostly off and switched on mid-step, note modes, playback modes (reseeding) and
    pattern lengths changed while stopped or playing, step speeds stored and modulated, tempo
    changes, relocations, restarts, stops and starts, odd block sizes, and unflagged jumps
    to blocks that start on a step, end on one or one sample either side, or start at the kept
    spans' bounds or just outside, both must give the same bits: audio, playhead, the
    scheduler's events and state, and the order kept.
*/
TEST (TrackEngineBlockCache, KeptQuietStepsAndPlayheadPlayExactlyAsWorkingThemOutEveryBlock)
{
    std::mt19937 random (2210);
    const auto asset = noiseAsset (random, 3000);
    const juce::CriticalSection callerLock;
    const auto any = [&random] (int lowest, int highest) { return std::uniform_int_distribution<int> (lowest, highest) (random); };
    const auto anyReal = [&random] (double lowest, double highest) { return std::uniform_real_distribution<double> (lowest, highest) (random); };
    const auto nudged = [&] (double x)
    {
        for (int n = any (-2, 2); n != 0; n += n > 0 ? -1 : 1)
            x = std::nextafter (x, n > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
        return x;
    };
    const auto atEdge = [] (double x, double first, double last)
    {
        const auto inf = std::numeric_limits<double>::infinity();
        return x == first || x == last || x == std::nextafter (first, -inf) || x == std::nextafter (last, inf);
    };
    int quietSpanBlocks = 0, quietSpanEdges = 0, playheadSpanBlocks = 0, playheadSpanEdges = 0;

    for (int scenario = 0; scenario < 60; ++scenario)
    {
        SCOPED_TRACE (scenario);
        const auto sampleTrack = any (0, 2) != 0;
        std::array<std::unique_ptr<TrackEngine>, 2> tracks;

        for (auto& track : tracks)
        {
            if (sampleTrack)
            {
                track = makeTrack (asset, {});
            }
            else
            {
                track = std::make_unique<TrackEngine> (nullptr, 7, nullptr, nullptr);
                track->prepare (sampleRateHz, maxBlockSamples, 2);
            }
        }

        Access::setBlockCaches (*tracks[1], false);
        const auto both = [&] (auto&& change) { for (auto& track : tracks) change (*track); };

        auto transport = test::startingTransport (sampleRateHz, anyReal (60.0, 240.0));
        TrackModulationValues modulation;
        const std::array<float, 8> macros {};
        const juce::MidiBuffer noMidi;
        std::array<juce::AudioBuffer<float>, 2> outputs { juce::AudioBuffer<float> (2, maxBlockSamples),
                                                          juce::AudioBuffer<float> (2, maxBlockSamples) };
        int numSamples = maxBlockSamples;

        for (int block = 0; block < 700; ++block)
        {
            if (any (0, 40) == 0)
            {
                // Mostly off; a step or two on for a while, switched on wherever the block is.
                StepMask steps;

                if (any (0, 2) == 0)
                    for (int i = any (1, 2); i > 0; --i)
                        steps.set (any (0, 15));

                both ([&] (TrackEngine& t) { t.setEnabledSteps (steps); });
            }

            if (any (0, 80) == 0)
            {
                const auto mode = static_cast<NotePlaybackMode> (any (0, 2));
                both ([&] (TrackEngine& t) { t.setNotePlaybackMode (mode); });
            }

            // The order: a playback mode (the random ones reseed) or a pattern length, often
            // while stopped, so that playback starts again inside the step the playhead kept.
            if (any (0, 50) == 0)
            {
                const auto mode = static_cast<PlaybackMode> (any (0, 3));
                both ([&] (TrackEngine& t) { t.setPlaybackMode (mode, callerLock); });
            }

            if (any (0, 70) == 0)
            {
                const auto length = any (1, 40);
                both ([&] (TrackEngine& t) { t.setPatternLength (length); });
            }

            if (any (0, 60) == 0)
            {
                const auto speed = any (0, stepSpeedCount - 1);
                both ([&] (TrackEngine& t) { t.setStepSpeed (speed); });
            }

            if (any (0, 70) == 0)
                modulation.speed = any (0, 1) == 0 ? 0.0f : static_cast<float> (anyReal (-2.0, 2.0));

            if (any (0, 60) == 0)
                transport.bpm = anyReal (40.0, 300.0);

            if (any (0, 90) == 0)
                test::startOrStop (transport);

            if (any (0, 80) == 0)
            {
                transport.ppqPosition = anyReal (-4.0, 64.0);
                transport.restarted = transport.playing;
            }

            // An unflagged jump keeps the block size, so that the kept spans may hold.
            const auto jump = transport.playing && ! transport.restarted ? any (0, 11) : 11;
            const auto playheadSpan = Access::keptPlayheadSpan (*tracks[0]);
            const auto quietSpan = Access::schedulerQuietSpan (*tracks[0]);

            if (jump >= 4)
                numSamples = any (0, 5) == 0 ? any (1, maxBlockSamples) : maxBlockSamples;
            else if (jump == 0 && playheadSpan.has_value())
                transport.ppqPosition = nudged (any (0, 1) == 0 ? playheadSpan->firstPpq : playheadSpan->lastPpq);
            else if (jump == 1 && playheadSpan.has_value())
            {
                // The block ends on the next step, or one sample before or after it.
                const auto samplesPerQuarter = transport.sampleRate * 60.0 / transport.bpm;
                const auto nextStep = std::nextafter (playheadSpan->lastPpq, std::numeric_limits<double>::infinity());
                transport.ppqPosition = nudged (nextStep - (numSamples - 0.5 + any (-1, 1)) / samplesPerQuarter);
            }
            else if (jump >= 2 && quietSpan.has_value())
                transport.ppqPosition = nudged (jump == 2 ? quietSpan->first : quietSpan->second);

            transport.numSamples = numSamples;

            if (transport.playing && ! transport.restarted)
            {
                const auto x = transport.ppqPosition;

                if (quietSpan.has_value() && x >= quietSpan->first && x <= quietSpan->second)
                    ++quietSpanBlocks;

                if (playheadSpan.has_value() && playheadSpan->contains (x))
                    ++playheadSpanBlocks;

                quietSpanEdges += quietSpan.has_value() && atEdge (x, quietSpan->first, quietSpan->second) ? 1 : 0;
                playheadSpanEdges += playheadSpan.has_value() && atEdge (x, playheadSpan->firstPpq, playheadSpan->lastPpq) ? 1 : 0;
            }

            test::processBoth (tracks, outputs, noMidi, transport, {}, modulation, macros);

            ASSERT_TRUE (test::sameAudio (outputs[0], outputs[1], numSamples)) << "block " << block;

            ASSERT_EQ (tracks[0]->getPlayheadStepIndex(), tracks[1]->getPlayheadStepIndex()) << "block " << block;
            ASSERT_TRUE (Access::sameSchedulerEvents (*tracks[0], *tracks[1])) << "block " << block;
            ASSERT_TRUE (Access::sameSchedulerState (*tracks[0], *tracks[1])) << "block " << block;
            ASSERT_TRUE (Access::sameKeptOrder (*tracks[0], *tracks[1])) << "block " << block;

            if (transport.playing)
                transport.ppqPosition += numSamples * transport.bpm / (60.0 * sampleRateHz);

            transport.restarted = false;
        }
    }

    // The comparison means something only where the kept spans were met, and their bounds too.
    EXPECT_GT (quietSpanBlocks, 6000);
    EXPECT_GT (quietSpanEdges, 500);
    EXPECT_GT (playheadSpanBlocks, 6000);
    EXPECT_GT (playheadSpanEdges, 400);
}
} // namespace quenova
