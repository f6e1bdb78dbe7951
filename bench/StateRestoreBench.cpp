#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorTestAccess.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <memory>

// What the plug-in's side of a host's project restore costs when the project embeds a long
// sample: setStateInformation of a saved state holding one 60 s stereo 24-bit file, into a
// fresh processor (so no live asset is reused), against a SHA-256 of the file's bytes alone,
// which is the least any restore must do to check them.

namespace quenova
{
namespace
{
/** A saved state with one sample track holding 60 s of 48 kHz stereo 24-bit audio as WAV or
    FLAC, and the file's bytes. Built once per format.
*/
struct StateRestoreBenchProject
{
    juce::MemoryBlock fileBytes;
    juce::MemoryBlock savedState;
    juce::String error;

    explicit StateRestoreBenchProject (bool flac)
    {
        constexpr int frames = 48000 * 60;
        juce::AudioBuffer<float> audio (2, frames);
        juce::Random random (11);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < frames; ++i)
                audio.setSample (channel, i, static_cast<float> (0.3 * std::sin (0.0288 * (channel + 1) * i)
                                                               + 0.2 * std::sin (0.0433 * i))
                                                 + 0.02f * (random.nextFloat() - 0.5f));

        const auto file = juce::File::createTempFile (flac ? ".flac" : ".wav");
        write (flac, audio, file);
        file.loadFileAsData (fileBytes);

        auto processor = std::make_unique<PluginProcessor>();
        PluginProcessorTestAccess::appendTrack (*processor, true, 0);
        processor->loadSampleFromFileInternal (1, file, false);

        while (processor->isSampleLoading (1))
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            PluginProcessorTestAccess::serviceSampleWork (*processor);
        }

        if (processor->getTrackRuntime (1)->engine->getSampleAsset() == nullptr)
            error = processor->getSampleError (1);

        processor->getStateInformation (savedState);
        file.deleteFile();
    }

    static void write (bool flac, const juce::AudioBuffer<float>& audio, const juce::File& file)
    {
        juce::WavAudioFormat wavFormat;
        juce::FlacAudioFormat flacFormat;
        juce::AudioFormat& format = flac ? static_cast<juce::AudioFormat&> (flacFormat) : wavFormat;
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));

        if (writer == nullptr)
            return;

        stream.release();   // the writer owns it now
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
};

/** ratio_to_sha256: the restore's time over a SHA-256 of the embedded file, both measured in
    the same iteration. */
void BM_HostRestoreWithEmbeddedSample (benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const StateRestoreBenchProject project (state.range (0) != 0);
    state.SetLabel (state.range (0) != 0 ? "flac" : "wav");

    if (project.error.isNotEmpty() || project.savedState.isEmpty())
    {
        state.SkipWithError (project.error.isNotEmpty() ? project.error.toStdString().c_str() : "nothing was saved");
        return;
    }

    double hashSeconds = 0.0, restoreSeconds = 0.0;

    for (auto _ : state)
    {
        {
            const auto start = Clock::now();
            auto id = SampleAsset::computeContentId (project.fileBytes.getData(), project.fileBytes.getSize());
            hashSeconds += std::chrono::duration<double> (Clock::now() - start).count();
            benchmark::DoNotOptimize (id);
        }

        auto processor = std::make_unique<PluginProcessor>();
        const auto start = Clock::now();
        processor->setStateInformation (project.savedState.getData(), static_cast<int> (project.savedState.getSize()));
        const auto seconds = std::chrono::duration<double> (Clock::now() - start).count();
        restoreSeconds += seconds;
        state.SetIterationTime (seconds);

        if (processor->getTrackCount() != 2 || processor->getTrackRuntime (1)->engine->getSampleAsset() == nullptr)
        {
            state.SkipWithError ("the state was not restored");
            break;
        }
    }

    state.counters["ratio_to_sha256"] = hashSeconds > 0.0 ? restoreSeconds / hashSeconds : 0.0;
    state.counters["MB"] = static_cast<double> (project.fileBytes.getSize()) / 1.0e6;
}
BENCHMARK (BM_HostRestoreWithEmbeddedSample)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->UseManualTime();
} // namespace
} // namespace quenova
