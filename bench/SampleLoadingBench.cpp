#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorTestAccess.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace quenova
{
namespace
{
/** 60 s of 48 kHz stereo 24-bit audio as WAV and as FLAC in a temporary folder, deleted when
    the program ends. Tones with a little noise, so FLAC compresses it about as it does music.
*/
struct LoadingBenchFiles
{
    static constexpr double rateHz = 48000.0;
    static constexpr int frames = 48000 * 60;

    LoadingBenchFiles()
    {
        folder.createDirectory();
        juce::AudioBuffer<float> audio (2, frames);
        juce::Random random (7);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < frames; ++i)
                audio.setSample (channel, i, static_cast<float> (0.3 * std::sin (0.0288 * (channel + 1) * i)
                                                               + 0.2 * std::sin (0.0433 * i))
                                                 + 0.02f * (random.nextFloat() - 0.5f));

        juce::WavAudioFormat wavFormat;
        juce::FlacAudioFormat flacFormat;
        write (wavFormat, audio, wav);
        write (flacFormat, audio, flac);
    }

    ~LoadingBenchFiles() { folder.deleteRecursively(); }

    static const juce::File& get (int which)
    {
        static LoadingBenchFiles files;
        return which == 0 ? files.wav : files.flac;
    }

    static void write (juce::AudioFormat& format, const juce::AudioBuffer<float>& audio, const juce::File& file)
    {
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), rateHz, 2, 24, {}, 0));

        if (writer == nullptr)
            return;

        stream.release();   // the writer owns it now
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("quenova-sample-loading-bench-" + juce::Uuid().toDashedString());
    juce::File wav = folder.getChildFile ("bench.wav");
    juce::File flac = folder.getChildFile ("bench.flac");
};

/** From loadSampleFromFileInternal to the sample installed in the track, through the worker
    job, the wake-up of the message thread and the service (pumped here as the asynchronous
    update and the 30 ms timer pump it). Each iteration uses a fresh processor, so nothing is
    reused from an earlier load.

    ratio_to_load: that time over SampleAsset::loadFromFile of the same file alone, measured in
    the same iteration; the rest is the processor's queuing, hand-over and installation.
*/
void BM_SampleRequestToInstalled (benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto& file = LoadingBenchFiles::get (static_cast<int> (state.range (0)));
    state.SetLabel (file.getFileExtension().toStdString());
    auto* messageManager = juce::MessageManager::getInstance();
    double loadSeconds = 0.0, installSeconds = 0.0;

    for (auto _ : state)
    {
        {
            const auto start = Clock::now();
            auto alone = SampleAsset::loadFromFile (file, {});
            loadSeconds += std::chrono::duration<double> (Clock::now() - start).count();

            if (alone.asset == nullptr)
            {
                state.SkipWithError (alone.error.toStdString().c_str());
                break;
            }
        }

        auto processor = std::make_unique<PluginProcessor>();
        PluginProcessorTestAccess::appendTrack (*processor, true, 0);

        const auto start = Clock::now();
        processor->loadSampleFromFileInternal (1, file, false);

        while (processor->isSampleLoading (1))
        {
            messageManager->runDispatchLoopUntil (1);
            PluginProcessorTestAccess::serviceSampleWork (*processor);
        }

        const auto seconds = std::chrono::duration<double> (Clock::now() - start).count();
        installSeconds += seconds;
        state.SetIterationTime (seconds);

        if (processor->getTrackRuntime (1)->engine->getSampleAsset() == nullptr)
        {
            state.SkipWithError (processor->getSampleError (1).toStdString().c_str());
            break;
        }
    }

    state.counters["ratio_to_load"] = loadSeconds > 0.0 ? installSeconds / loadSeconds : 0.0;
    state.counters["MB"] = static_cast<double> (file.getSize()) / 1.0e6;
}
BENCHMARK (BM_SampleRequestToInstalled)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->UseManualTime();
} // namespace
} // namespace quenova
