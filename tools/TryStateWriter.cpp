// Writes a saved state of the plug-in for scripts/try-in-ardour: track 1 a sample track whose
// sample is 2400 frames of a constant 0.5 at 48 kHz, a pattern of 16 steps playing steps 1, 5, 9
// and 13 at full velocity (one onset of level 0.5 per quarter note at the default step speed),
// and MOD 1 at 0.625, as the script's first Ardour phase left it.
//   quenova_try_state OUTPUT [--shift STEPS]
// --shift moves every step later by STEPS: a broken pattern the check must refuse.
// Runs on one thread, which is the message thread.

#include "processor/PluginProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>

namespace
{
constexpr double tryRateHz = 48000.0;
constexpr int trySampleFrames = 2400;
constexpr float trySampleLevel = 0.5f;
constexpr int tryStepCount = 16;

juce::MemoryBlock makeLevelWav()
{
    juce::AudioBuffer<float> audio (1, trySampleFrames);
    audio.clear();

    for (int i = 0; i < trySampleFrames; ++i)
        audio.setSample (0, i, trySampleLevel);

    juce::MemoryBlock block;
    auto stream = std::make_unique<juce::MemoryOutputStream> (block, false);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), tryRateHz, 1, 32, {}, 0));

    if (writer == nullptr)
        return {};

    stream.release();   // the writer owns it now
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    writer.reset();
    return block;
}

int writeState (const juce::File& output, int shiftSteps)
{
    quenova::PluginProcessor processor;
    auto track = processor.getTrackRuntime (0);

    if (track == nullptr)
        return 1;

    track->engine->initialiseSampleTrack();
    auto loaded = quenova::SampleAsset::loadFromData (makeLevelWav(), "level", {});

    if (loaded.asset == nullptr || ! track->engine->setSampleAsset (loaded.asset, "level", {}))
    {
        std::cerr << "the sample was refused: " << loaded.error << '\n';
        return 1;
    }

    if (track->engine->getPatternLength() != tryStepCount && ! track->engine->setPatternLength (tryStepCount))
        return 1;

    for (int step = 0; step < tryStepCount; step += 4)
    {
        const auto shifted = (step + shiftSteps) % tryStepCount;
        track->engine->setStepEnabled (shifted, true);
        track->engine->setStepVelocityOverride (shifted, 127);
    }

    processor.getMacroSourceParameter (0)->setValueNotifyingHost (0.625f);

    juce::MemoryBlock blob;
    processor.getStateInformation (blob);

    if (! output.replaceWithData (blob.getData(), blob.getSize()))
    {
        std::cerr << "cannot write " << output.getFullPathName() << '\n';
        return 1;
    }

    return 0;
}
} // namespace

int main (int argc, char* argv[])
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::StringArray arguments (argv + 1, argc - 1);

    if (arguments.isEmpty() || arguments[0].startsWith ("-"))
    {
        std::cerr << "usage: quenova_try_state OUTPUT [--shift STEPS]\n";
        return 2;
    }

    const auto shiftIndex = arguments.indexOf ("--shift");
    const auto shiftSteps = shiftIndex >= 0 ? arguments[shiftIndex + 1].getIntValue() : 0;
    return writeState (juce::File::getCurrentWorkingDirectory().getChildFile (arguments[0]), shiftSteps);
}
