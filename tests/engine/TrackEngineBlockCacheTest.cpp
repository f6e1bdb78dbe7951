#include "engine/TrackEngine.h"

#include "engine/TrackEngineTestAccess.h"
#include "model/SampleTestFixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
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
        default: engine.setStepSpeed (any (0, stepSpeedCount - 1)); break;
    }
}

std::unique_ptr<TrackEngine> makeTrack (const std::shared_ptr<const SampleAsset>& asset, StepMask steps)
{
    auto engine = std::make_unique<TrackEngine> (nullptr, 7, nullptr, nullptr);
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
    the same bits.
*/
TEST (TrackEngineBlockCache, KeptSettingsAndStepValuesPlayExactlyAsWorkingThemOutEveryBlock)
{
    std::mt19937 random (22);
    std::vector<float> noise (6000);

    for (auto& v : noise)
        v = std::uniform_real_distribution<float> (-1.0f, 1.0f) (random);

    const auto asset = test::makeAsset ({ noise, noise }, 48000);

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

        TransportBlock transport;
        transport.sampleRate = sampleRateHz;
        transport.bpm = 120.0;
        transport.positionValid = true;
        transport.playing = true;
        transport.restarted = true;
        transport.transportGeneration = 1;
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
                const auto choice = static_cast<int> (random() % 17);
                auto editRandom = random;   // the same values for both tracks
                randomEdit (random, *cached, choice);
                randomEdit (editRandom, *reference, choice);
            }

            if (random() % 60 == 0)
                transport.bpm = std::uniform_real_distribution<double> (40.0, 300.0) (random);

            if (random() % 80 == 0)
            {
                transport.playing = ! transport.playing;
                transport.restarted = transport.playing;
                transport.transportGeneration += transport.playing ? 1u : 0u;
            }

            const auto numSamples = random() % 5 == 0 ? static_cast<int> (1 + random() % maxBlockSamples) : maxBlockSamples;
            transport.numSamples = numSamples;
            cachedOutput.setSize (2, numSamples, false, false, true);
            referenceOutput.setSize (2, numSamples, false, false, true);

            cached->process (cachedOutput, noMidi, transport, {}, 10000, modulation, macros);
            reference->process (referenceOutput, noMidi, transport, {}, 10000, modulation, macros);

            for (int channel = 0; channel < 2; ++channel)
                ASSERT_EQ (std::memcmp (cachedOutput.getReadPointer (channel), referenceOutput.getReadPointer (channel),
                                        sizeof (float) * static_cast<size_t> (numSamples)), 0)
                    << "block " << block << ", channel " << channel;

            ASSERT_EQ (cached->getSampleDisplay().playheadPosition, reference->getSampleDisplay().playheadPosition)
                << "block " << block;

            if (transport.playing)
                transport.ppqPosition += numSamples * transport.bpm / (60.0 * sampleRateHz);

            transport.restarted = false;
        }
    }
}
} // namespace quenova
