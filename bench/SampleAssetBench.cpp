#include "model/SampleAsset.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_cryptography/juce_cryptography.h>
#include <chrono>
#include <cmath>
#include <memory>

namespace quenova
{
namespace
{
/** 60 s of 48 kHz stereo 24-bit audio written once as WAV and as FLAC into a temporary folder,
    deleted when the program ends. The signal is two tones with a little noise, so FLAC
    compresses it about as much as it compresses music.
*/
class BenchSampleFiles
{
public:
    static constexpr double rateHz = 48000.0;
    static constexpr int frames = 48000 * 60;

    BenchSampleFiles()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("quenova-sample-bench", ""))
    {
        folder.createDirectory();
        const auto audio = makeSignal();
        juce::WavAudioFormat wavFormat;
        juce::FlacAudioFormat flacFormat;
        write (wavFormat, audio, wav);
        write (flacFormat, audio, flac);
    }

    ~BenchSampleFiles() { folder.deleteRecursively(); }

    static BenchSampleFiles& get()
    {
        static BenchSampleFiles files;
        return files;
    }

    juce::File folder;
    juce::File wav = folder.getChildFile ("bench.wav");
    juce::File flac = folder.getChildFile ("bench.flac");

private:
    static juce::AudioBuffer<float> makeSignal()
    {
        juce::AudioBuffer<float> audio (2, frames);
        juce::Random random (42);

        for (int channel = 0; channel < 2; ++channel)
        {
            auto* samples = audio.getWritePointer (channel);

            for (int i = 0; i < frames; ++i)
            {
                const auto t = static_cast<double> (i) / rateHz;
                samples[i] = static_cast<float> (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * (channel + 1) * t)
                                               + 0.2 * std::sin (2.0 * juce::MathConstants<double>::pi * 331.0 * t))
                           + 0.02f * (random.nextFloat() - 0.5f);
            }
        }

        return audio;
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
};

const juce::File& benchFile (int which)
{
    auto& files = BenchSampleFiles::get();
    return which == 0 ? files.wav : files.flac;
}

void reportBytes (benchmark::State& state, std::int64_t bytesPerIteration)
{
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * bytesPerIteration);
    state.counters["MB"] = static_cast<double> (bytesPerIteration) / 1.0e6;
}

/** The whole load of a file chosen by the user: read, hash, decode, peaks. After each load,
    outside the timed part, the same bytes are hashed alone, so hash_share (hash time over load
    time) compares the two under the same conditions.
*/
void BM_LoadFromFile (benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const auto& file = benchFile (static_cast<int> (state.range (0)));
    state.SetLabel (file.getFileExtension().toStdString());
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    Clock::duration loadTime {};
    Clock::duration hashTime {};

    for (auto _ : state)
    {
        const auto loadStart = Clock::now();
        auto result = SampleAsset::loadFromFile (file, {});
        loadTime += Clock::now() - loadStart;

        if (result.asset == nullptr)
        {
            state.SkipWithError (result.error.toStdString().c_str());
            break;
        }

        benchmark::DoNotOptimize (result);

        state.PauseTiming();
        const auto hashStart = Clock::now();
        auto id = SampleAsset::computeContentId (bytes.getData(), bytes.getSize());
        hashTime += Clock::now() - hashStart;
        benchmark::DoNotOptimize (id);
        state.ResumeTiming();
    }

    reportBytes (state, file.getSize());
    state.counters["hash_share"] = std::chrono::duration<double> (hashTime).count()
                                 / std::chrono::duration<double> (loadTime).count();
}
BENCHMARK (BM_LoadFromFile)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->UseRealTime();

/** The restore path: bytes already in memory, hashed once and decoded. */
void BM_LoadFromData (benchmark::State& state)
{
    const auto& file = benchFile (static_cast<int> (state.range (0)));
    state.SetLabel (file.getFileExtension().toStdString());
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);

    for (auto _ : state)
    {
        state.PauseTiming();
        auto copy = bytes;
        state.ResumeTiming();

        auto result = SampleAsset::loadFromData (std::move (copy), "bench", {});
        benchmark::DoNotOptimize (result);
    }

    reportBytes (state, static_cast<std::int64_t> (bytes.getSize()));
}
BENCHMARK (BM_LoadFromData)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->UseRealTime();

/** SHA-256 alone over bytes in memory, as loadFromData computes the content id. */
void BM_Sha256InMemory (benchmark::State& state)
{
    juce::MemoryBlock bytes;
    benchFile (0).loadFileAsData (bytes);

    for (auto _ : state)
    {
        auto id = juce::SHA256 (bytes).toHexString();
        benchmark::DoNotOptimize (id);
    }

    reportBytes (state, static_cast<std::int64_t> (bytes.getSize()));
}
BENCHMARK (BM_Sha256InMemory)->Unit (benchmark::kMillisecond)->UseRealTime();

/** SHA-256 over the file through the 64 KiB buffer that loadFromFile uses before it reads. */
void BM_Sha256FileStream (benchmark::State& state)
{
    const auto& file = benchFile (0);
    const auto size = file.getSize();

    for (auto _ : state)
    {
        juce::FileInputStream stream (file);
        juce::BufferedInputStream buffered (stream, 65536);
        auto id = juce::SHA256 (buffered, size).toHexString();
        benchmark::DoNotOptimize (id);
    }

    reportBytes (state, size);
}
BENCHMARK (BM_Sha256FileStream)->Unit (benchmark::kMillisecond)->UseRealTime();

/** The content id through the platform's SHA-256, as loads compute it now (BM_Sha256InMemory is
    the framework's, which loads used before).
*/
void BM_ContentIdPlatformSha256 (benchmark::State& state)
{
    juce::MemoryBlock bytes;
    benchFile (0).loadFileAsData (bytes);

    for (auto _ : state)
    {
        auto id = SampleAsset::computeContentId (bytes.getData(), bytes.getSize());
        benchmark::DoNotOptimize (id);
    }

    reportBytes (state, static_cast<std::int64_t> (bytes.getSize()));
}
BENCHMARK (BM_ContentIdPlatformSha256)->Unit (benchmark::kMillisecond)->UseRealTime();

/** The system's sha256sum reading and hashing the same file: a whole load (BM_LoadFromFile/0)
    should take no longer.
*/
void BM_Sha256sumCommand (benchmark::State& state)
{
    const auto& file = benchFile (0);

    for (auto _ : state)
    {
        juce::ChildProcess process;

        if (! process.start (juce::StringArray { "sha256sum", file.getFullPathName() }))
        {
            state.SkipWithError ("sha256sum did not start");
            break;
        }

        auto output = process.readAllProcessOutput();
        benchmark::DoNotOptimize (output);
    }

    reportBytes (state, file.getSize());
}
BENCHMARK (BM_Sha256sumCommand)->Unit (benchmark::kMillisecond)->UseRealTime();
} // namespace
} // namespace quenova
