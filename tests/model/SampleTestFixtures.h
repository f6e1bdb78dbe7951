#pragma once

#include "model/SampleAsset.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <cstdint>
#include <memory>
#include <vector>

namespace quenova::test
{
/** Samples made in memory for the sample asset and sample voice tests. */
namespace WavFormat
{
    constexpr int integerPcm = 1;
    constexpr int ieeeFloat = 3;
}

/** A canonical WAV (RIFF header, 16-byte fmt chunk, data chunk) around the given data. The
    data chunk's size field says declaredDataBytes, which may claim more than follows, as a
    damaged or hand-made header can.
*/
inline juce::MemoryBlock makeWav (int formatTag, int numChannels, std::uint32_t sampleRateHz, int bitsPerSample,
                                  std::uint32_t declaredDataBytes, const void* data = nullptr, size_t dataBytes = 0)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    const auto blockAlign = static_cast<std::uint16_t> (numChannels * bitsPerSample / 8);

    out.write ("RIFF", 4);
    out.writeInt (static_cast<int> (36 + dataBytes));
    out.write ("WAVE", 4);
    out.write ("fmt ", 4);
    out.writeInt (16);
    out.writeShort (static_cast<short> (formatTag));
    out.writeShort (static_cast<short> (numChannels));
    out.writeInt (static_cast<int> (sampleRateHz));
    out.writeInt (static_cast<int> (sampleRateHz * blockAlign));
    out.writeShort (static_cast<short> (blockAlign));
    out.writeShort (static_cast<short> (bitsPerSample));
    out.write ("data", 4);
    out.writeInt (static_cast<int> (declaredDataBytes));

    if (data != nullptr)
        out.write (data, dataBytes);

    out.flush();
    return block;
}

/** A 32-bit float WAV of the given channels (all the same length), values kept bit for bit. */
inline juce::MemoryBlock makeFloatWav (const std::vector<std::vector<float>>& channels, std::uint32_t sampleRateHz)
{
    const auto numChannels = channels.size();
    const auto frames = channels.empty() ? size_t { 0 } : channels[0].size();
    std::vector<float> interleaved;
    interleaved.reserve (numChannels * frames);

    for (size_t frame = 0; frame < frames; ++frame)
        for (const auto& channel : channels)
            interleaved.push_back (channel[frame]);

    const auto bytes = interleaved.size() * sizeof (float);
    return makeWav (WavFormat::ieeeFloat, static_cast<int> (numChannels), sampleRateHz, 32,
                    static_cast<std::uint32_t> (bytes), interleaved.data(), bytes);
}

/** The buffer written by one of the framework's writers (WAV, AIFF or FLAC) into memory. */
inline juce::MemoryBlock encodeWith (juce::AudioFormat& format, const juce::AudioBuffer<float>& audio,
                                     double sampleRateHz, int bitsPerSample)
{
    juce::MemoryBlock block;
    auto stream = std::make_unique<juce::MemoryOutputStream> (block, false);
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.get(), sampleRateHz, static_cast<unsigned int> (audio.getNumChannels()),
                                bitsPerSample, {}, 0));

    if (writer == nullptr)
        return {};

    stream.release();   // the writer owns it now
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    writer.reset();     // finishes the headers
    return block;
}

/** An asset holding exactly these values (one vector per channel). */
inline std::shared_ptr<const SampleAsset> makeAsset (const std::vector<std::vector<float>>& channels,
                                                     std::uint32_t sampleRateHz)
{
    return SampleAsset::loadFromData (makeFloatWav (channels, sampleRateHz), "fixture", {}).asset;
}

/** frames values start, start + 1, start + 2, ...: a rendered value shows the position read. */
inline std::vector<float> rampValues (int frames, float start = 1.0f)
{
    std::vector<float> values (static_cast<size_t> (frames));

    for (int i = 0; i < frames; ++i)
        values[static_cast<size_t> (i)] = start + static_cast<float> (i);

    return values;
}
} // namespace quenova::test
