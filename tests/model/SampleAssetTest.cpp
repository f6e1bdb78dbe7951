/*
 * Checks that encoded audio, given as bytes or as a file, becomes either a complete SampleAsset or
 * a null asset with one exact error sentence. Helpers build the input in memory or in a temporary
 * folder, and the results are compared with the source signal, a separate hash or peaks worked out
 * by a plain loop. LoadLimits carries the budgets, the known assets and the cancel predicate into
 * a load. ScopedLoadHook steps in at named stages, which lets the tests produce file changes,
 * failed reads and memory shortage at an exact point. A hook acts only on its own thread and must
 * stay in scope for the whole load.
 */
#include "model/SampleAsset.h"
#include "model/SampleTestFixtures.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>
#include <cmath>
#include <filesystem>
#include <limits>
#include <new>
#include <thread>
#include <vector>

namespace quenova
{
namespace
{
using test::encodeWith;
using test::makeFloatWav;
using test::makeWav;
namespace WavFormat = test::WavFormat;

/** A folder of its own under the system's temporary folder, deleted with everything in it. */
class TemporaryFolder
{
public:
    TemporaryFolder()
        // A fresh UUID per folder: the tests run as parallel processes, and a name merely checked
        // to be free can be taken by another process before this one creates it.
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getChildFile ("quenova-sample-asset-test-" + juce::Uuid().toDashedString()))
    {
        folder.createDirectory();
    }

    // Also runs when an ASSERT returns early from a test, so a failed test removes its files too.
    ~TemporaryFolder() { folder.deleteRecursively(); }

    juce::File write (const juce::String& name, const juce::MemoryBlock& bytes) const
    {
        auto file = folder.getChildFile (name);

        if (bytes.isEmpty())
            file.create();   // replaceWithData would delete it
        else
            file.replaceWithData (bytes.getData(), bytes.getSize());

        return file;
    }

    /** A file of the given size that takes no disk space: a hole, read back as zeros. */
    juce::File sparse (const juce::String& name, std::int64_t size) const
    {
        auto file = folder.getChildFile (name);
        // resize_file works on an existing file only, so the empty file has to be created first.
        file.create();
        std::filesystem::resize_file (file.getFullPathName().toStdString(), static_cast<std::uintmax_t> (size));
        return file;
    }

    // Builds a path and creates nothing, so it can also name a file that is meant to be missing.
    juce::File child (const juce::String& name) const { return folder.getChildFile (name); }

private:
    juce::File folder;
};

enum class Codec { wav, aiff, flac };

// The caller owns the format. In calls such as encodeWith (*makeFormat (...), ...) the temporary
// lives until the whole expression ends, so it outlasts the encoding.
std::unique_ptr<juce::AudioFormat> makeFormat (Codec codec)
{
    switch (codec)
    {
        case Codec::aiff: return std::make_unique<juce::AiffAudioFormat>();
        case Codec::flac: return std::make_unique<juce::FlacAudioFormat>();
        // Shares its return with default, so every path through the switch returns a format.
        case Codec::wav:
        default:          return std::make_unique<juce::WavAudioFormat>();
    }
}

// Each channel gets its own frequency, sin (0.01 i) for the first and sin (0.02 i) for the second,
// so swapped or duplicated channels do not pass for correct ones. The amplitude of 0.5 keeps clear
// of integer clipping.
juce::AudioBuffer<float> testSignal (int numChannels, int frames)
{
    juce::AudioBuffer<float> audio (numChannels, frames);

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < frames; ++i)
            audio.setSample (channel, i, 0.5f * std::sin (0.01f * static_cast<float> (i * (channel + 1))));

    return audio;
}

// Two channels of 100 frames, which decode to 2 * 100 * 4 = 800 bytes; the budget tests count on
// that figure. Repeated calls must give identical bytes, because the reuse tests match samples by
// content.
juce::MemoryBlock smallWav()
{
    return encodeWith (*makeFormat (Codec::wav), testSignal (2, 100), 48000.0, 16);
}

std::vector<std::uint8_t> silence (size_t bytes)
{
    return std::vector<std::uint8_t> (bytes, 0);
}

/** Peaks computed straight from the definition: frame j belongs to bucket floor (j B / F). */
std::vector<WaveformPeak> expectedPeaks (const float* samples, std::int64_t frames, std::int64_t buckets)
{
    std::vector<WaveformPeak> peaks (static_cast<size_t> (buckets));
    std::vector<bool> seen (static_cast<size_t> (buckets), false);

    for (std::int64_t j = 0; j < frames; ++j)
    {
        // Multiplies before dividing, in 64 bits: 140001 * 131072 does not fit in 32. With 5001
        // frames and 2048 buckets, frames 0 to 2 fall into bucket 0 (2 * 2048 / 5001 = 0) and
        // frames 3 and 4 into bucket 1, so bucket sizes differ.
        const auto b = static_cast<size_t> (j * buckets / frames);
        const auto x = samples[j];

        // The first sample of a bucket sets both ends. Otherwise the element's starting value
        // would count as a sample: from 0, a bucket holding 0.25 and 0.5 would report a minimum of
        // 0.
        if (! seen[b])
            peaks[b] = { x, x };

        peaks[b] = { std::min (peaks[b].min, x), std::max (peaks[b].max, x) };
        seen[b] = true;
    }

    return peaks;
}

// The expected vector sets how many buckets are read, so actual must point to at least that many.
// Equality is exact because a minimum or maximum picks a sample and does no arithmetic. A failing
// ASSERT leaves this helper only; the calling test goes on.
void expectPeaksEqual (const WaveformPeak* actual, const std::vector<WaveformPeak>& expected)
{
    for (size_t b = 0; b < expected.size(); ++b)
    {
        ASSERT_EQ (actual[b].min, expected[b].min) << "bucket " << b;
        ASSERT_EQ (actual[b].max, expected[b].max) << "bucket " << b;
    }
}

bool isLowercaseHex64 (const juce::String& id)
{
    // The length check is needed as well: containsOnly accepts a string that is too short, even an
    // empty one. A SHA-256 digest has 32 bytes, hence 64 digits.
    return id.length() == 64 && id.containsOnly ("0123456789abcdef");
}
} // namespace

//==============================================================================
TEST (SampleAsset, WavAiffAndFlacDecodeToTheWrittenAudio)
{
    // The tolerance is one step of the integer format, 1 / 2^15 for 16 bits and 1 / 2^23 for 24.
    // Float samples are stored as they are and must match exactly.
    const struct { const char* why; Codec codec; int bits; int channels; float tolerance; } rows[] = {
        { "WAV 16-bit stereo", Codec::wav, 16, 2, 1.0f / 32768.0f },
        { "WAV 24-bit mono", Codec::wav, 24, 1, 1.0f / 8388608.0f },
        { "WAV 32-bit float stereo", Codec::wav, 32, 2, 0.0f },
        { "AIFF 16-bit mono", Codec::aiff, 16, 1, 1.0f / 32768.0f },
        { "AIFF 24-bit stereo", Codec::aiff, 24, 2, 1.0f / 8388608.0f },
        { "FLAC 16-bit stereo", Codec::flac, 16, 2, 1.0f / 32768.0f },
        { "FLAC 24-bit mono", Codec::flac, 24, 1, 1.0f / 8388608.0f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // More than two decode chunks, and not a multiple of one.
        const auto audio = testSignal (row.channels, 40000);
        const auto bytes = encodeWith (*makeFormat (row.codec), audio, 44100.0, row.bits);
        // Stops here if encoding produced nothing, so that this is not mistaken for a loading
        // error.
        ASSERT_GT (bytes.getSize(), 0u);

        // The AIFF and FLAC rows are called "kick.wav" too: the format has to come from the bytes,
        // not from the name.
        const auto result = SampleAsset::loadFromData (bytes, "kick.wav", {});
        ASSERT_NE (result.asset, nullptr) << result.error;
        EXPECT_TRUE (result.error.isEmpty());

        const auto& asset = *result.asset;
        EXPECT_EQ (asset.getNumChannels(), row.channels);
        EXPECT_EQ (asset.getNumFrames(), 40000);
        EXPECT_EQ (asset.getSampleRateHz(), 44100.0);
        EXPECT_EQ (asset.getName(), "kick.wav");
        EXPECT_EQ (asset.getEncodedBytes(), bytes);
        EXPECT_EQ (asset.getEncodedSizeBytes(), static_cast<std::int64_t> (bytes.getSize()));
        // Decoded audio counts 4 bytes per sample and channel, so a stereo row gives 2 * 40000 * 4
        // = 320000.
        EXPECT_EQ (asset.getDecodedSizeBytes(), row.channels * 40000 * 4);
        EXPECT_EQ (asset.getId(), juce::SHA256 (bytes).toHexString());
        EXPECT_TRUE (isLowercaseHex64 (asset.getId())) << asset.getId();

        for (int channel = 0; channel < row.channels; ++channel)
            for (int i = 0; i < 40000; ++i)
                ASSERT_NEAR (asset.getAudio().getSample (channel, i), audio.getSample (channel, i), row.tolerance)
                    << "channel " << channel << " frame " << i;

        const auto& waveform = asset.getWaveform();
        ASSERT_NE (waveform, nullptr);
        // The waveform repeats the id and the audio's metadata, and both copies have to agree.
        EXPECT_EQ (waveform->id, asset.getId());
        EXPECT_EQ (waveform->numFrames, 40000);
        EXPECT_EQ (waveform->numChannels, row.channels);
        EXPECT_EQ (waveform->sampleRateHz, 44100.0);
    }
}

TEST (SampleAsset, TheContentIdIsTheSha256OfTheBytesWhicheverImplementationComputesIt)
{
    // The platform's SHA-256 and the framework's must give saved projects the same ids: lengths
    // around the 64-byte block and its 56-byte padding limit, and a few larger ones.
    juce::Random random (22);

    // SHA-256 appends one marker byte and an 8-byte length. 55 bytes still fit into one block (55
    // + 1 + 8 = 64), while 56 need a second; 119 and 120 are the same edge one block later.
    for (const std::size_t size : { 0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 65537, 3'000'001 })
    {
        // With size 0 the fill loop does not run, and the digest of empty input is compared.
        juce::MemoryBlock bytes (size);

        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char> (random.nextInt (256));

        const auto id = SampleAsset::computeContentId (bytes.getData(), bytes.getSize());
        EXPECT_EQ (id, juce::SHA256 (bytes.getData(), bytes.getSize()).toHexString()) << size;
        EXPECT_TRUE (isLowercaseHex64 (id)) << id;
    }

    // The well-known digest of "abc" is a fixed reference, so an error shared by both
    // implementations would still show.
    EXPECT_EQ (SampleAsset::computeContentId ("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST (SampleAsset, PeaksFollowTheBucketsOfTheirDefinition)
{
    // In these rows the coarse count is the smaller of the frame count and 2048, the fine count
    // the smaller of the frame count and 131072. No bucket is ever empty, because there are never
    // more buckets than frames.
    const struct { const char* why; int frames; int coarse; int fine; } rows[] = {
        { "1000 frames: one frame per bucket", 1000, 1000, 1000 },
        { "4096 frames: two frames per coarse bucket", 4096, 2048, 4096 },
        { "5001 frames: uneven coarse buckets", 5001, 2048, 5001 },
        { "140001 frames: uneven fine buckets", 140001, 2048, 131072 },
        { "a single frame", 1, 1, 1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        std::vector<std::vector<float>> channels (2, std::vector<float> (static_cast<size_t> (row.frames)));

        for (size_t i = 0; i < channels[0].size(); ++i)
        {
            channels[0][i] = std::sin (0.37f * static_cast<float> (i));
            // Runs from -0.5 to 0.25 in steps of 0.125, which floats hold exactly, and differs
            // from channel 0 so that mixed-up channels are noticed.
            channels[1][i] = static_cast<float> (i % 7) * 0.125f - 0.5f;
        }

        // A float WAV carries the samples unchanged, so peaks worked out from the source can be
        // compared exactly with those of the decoded audio.
        const auto result = SampleAsset::loadFromData (makeFloatWav (channels, 48000), "peaks", {});
        ASSERT_NE (result.asset, nullptr) << result.error;
        const auto& waveform = *result.asset->getWaveform();

        EXPECT_EQ (waveform.coarseBucketCount, row.coarse);
        EXPECT_EQ (waveform.fineBucketCount, row.fine);
        // The sizes are asserted before the peaks are read through a bare pointer, since
        // expectPeaksEqual cannot see where the data ends.
        ASSERT_EQ (waveform.finePeaks[0].size(), static_cast<size_t> (row.fine));
        ASSERT_EQ (waveform.finePeaks[1].size(), static_cast<size_t> (row.fine));

        for (size_t c = 0; c < channels.size(); ++c)
        {
            SCOPED_TRACE (c);
            expectPeaksEqual (waveform.coarsePeaks[c].data(), expectedPeaks (channels[c].data(), row.frames, row.coarse));
            expectPeaksEqual (waveform.finePeaks[c].data(), expectedPeaks (channels[c].data(), row.frames, row.fine));
        }
    }
}

TEST (SampleAsset, AMonoSampleHasNoSecondChannelOfFinePeaks)
{
    const auto result = SampleAsset::loadFromData (makeFloatWav ({ { 0.25f, -0.5f, 1.0f, 0.0f } }, 8000), "mono", {});
    ASSERT_NE (result.asset, nullptr) << result.error;
    const auto& waveform = *result.asset->getWaveform();

    EXPECT_EQ (waveform.numChannels, 1);
    EXPECT_TRUE (waveform.finePeaks[1].empty());
    // Four frames give four buckets of one frame, so bucket 2 holds just the 1.0 and its minimum
    // equals its maximum.
    EXPECT_EQ (waveform.coarsePeaks[0][2].min, 1.0f);
    EXPECT_EQ (waveform.coarsePeaks[0][2].max, 1.0f);
}

TEST (SampleAsset, AnEmptyNameBecomesSample)
{
    const auto result = SampleAsset::loadFromData (smallWav(), "", {});
    ASSERT_NE (result.asset, nullptr) << result.error;
    EXPECT_EQ (result.asset->getName(), "Sample");
}

//==============================================================================
TEST (SampleAsset, BadDataGivesExactlyOneSentenceAndNoAsset)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Backs the headers that declare far more data than they carry. makeWav takes the declared
    // size and the real bytes separately, so the size limits can be tested without large buffers.
    const auto eightBytes = silence (8);
    const auto garbage = juce::MemoryBlock ("this is not audio at all, just text", 35);
    // The length is given explicitly because the data contains zero bytes, at which a C string
    // would end.
    const auto mp3Like = juce::MemoryBlock ("ID3\x04\0\0\0\0\0\0\xff\xfb\x90\x64\0\0\0\0", 18);
    const auto threeChannels = encodeWith (*makeFormat (Codec::wav), testSignal (3, 64), 48000.0, 16);

    SampleAsset::LoadLimits noEncodedBudget;
    // One byte less than the encoded sample needs.
    noEncodedBudget.encodedBytesRemaining = static_cast<std::int64_t> (smallWav().getSize()) - 1;

    SampleAsset::LoadLimits decodedBudgetOneShort;
    // The decoded audio needs 800 bytes and the budget offers 799, while the encoded budget keeps
    // its default so that the decoded check is the one that refuses.
    decodedBudgetOneShort.decodedBytesRemaining = 2 * 100 * 4 - 1;

    // Each row must break the intended limit without meeting another one first. 26460001 one-byte
    // frames are 600 * 44100 + 1. 2^31 frames at 4 MHz last about 537 s and 40,000,000 frames at
    // 96 kHz about 417 s, both under ten minutes, so the decoded size decides. The latter needs
    // 40,000,000 * 2 * 4 = 320,000,000 bytes, more than 256 MiB, which is 268,435,456.
    const struct { const char* why; juce::MemoryBlock data; SampleAsset::LoadLimits limits; const char* error; } rows[] = {
        { "no bytes", {}, {},
          "The sample data is empty." },
        { "one byte over 128 MiB", juce::MemoryBlock (134217729, true), {},
          "The sample exceeds the 128 MiB encoded-size limit." },
        { "more bytes than the project's encoded budget", smallWav(), noEncodedBudget,
          "The project has no encoded-sample budget remaining." },
        { "bytes of no audio format", garbage, {},
          "Only WAV, AIFF and FLAC mono or stereo samples are supported." },
        { "an MP3 stream", mp3Like, {},
          "Only WAV, AIFF and FLAC mono or stereo samples are supported." },
        { "a WAV with a sample rate of 0", makeWav (WavFormat::integerPcm, 1, 0, 16, 8, eightBytes.data(), 8), {},
          "Only WAV, AIFF and FLAC mono or stereo samples are supported." },
        { "three channels", threeChannels, {},
          "The sample must be mono or stereo." },
        { "no frames", makeWav (WavFormat::integerPcm, 2, 48000, 16, 0), {},
          "The sample has invalid audio metadata." },
        { "a header declaring 600 s plus one frame at 44100 Hz",
          makeWav (WavFormat::integerPcm, 1, 44100, 8, 26460001, eightBytes.data(), 8), {},
          "The sample exceeds the 10 minute duration limit." },
        { "a header declaring 2^31 frames at 4 MHz",
          makeWav (WavFormat::integerPcm, 1, 4000000, 8, 2147483648u, eightBytes.data(), 8), {},
          "The decoded sample is too large." },
        { "a header declaring 40,000,000 stereo frames at 96 kHz",
          makeWav (WavFormat::integerPcm, 2, 96000, 16, 160000000, eightBytes.data(), 8), {},
          "The decoded sample exceeds the 256 MiB limit." },
        { "more decoded bytes than the project's budget", smallWav(), decodedBudgetOneShort,
          "The project has no decoded-sample budget remaining." },
        { "a NaN in a float WAV", makeFloatWav ({ { 0.0f, 0.5f, nan, 0.25f } }, 48000), {},
          "The sample contains invalid audio data." },
        { "an infinity in the second channel", makeFloatWav ({ { 0.0f, 0.5f }, { 0.1f, -inf } }, 48000), {},
          "The sample contains invalid audio data." },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const auto result = SampleAsset::loadFromData (row.data, "bad", row.limits);
        EXPECT_EQ (result.asset, nullptr);
        EXPECT_EQ (result.error, juce::String (row.error));
    }
}

TEST (SampleAsset, BudgetsAndLimitsAdmitASampleThatFitsExactly)
{
    const auto bytes = smallWav();
    // Both budgets equal the need to the byte, so a comparison that refused equality would fail
    // here. Together with the rows that fall one byte short, this fixes the boundary.
    SampleAsset::LoadLimits exact;
    exact.encodedBytesRemaining = static_cast<std::int64_t> (bytes.getSize());
    exact.decodedBytesRemaining = 2 * 100 * 4;

    const auto result = SampleAsset::loadFromData (bytes, "exact", exact);
    EXPECT_NE (result.asset, nullptr) << result.error;

    // 600 s exactly at 100 Hz: the duration limit admits it.
    const auto frames = silence (60000);
    // At 8 bits mono a frame is one byte, so 60000 bytes at 100 Hz last exactly 600 s.
    const auto tenMinutes = SampleAsset::loadFromData (
        makeWav (WavFormat::integerPcm, 1, 100, 8, 60000, frames.data(), frames.size()), "long", {});
    EXPECT_NE (tenMinutes.asset, nullptr) << tenMinutes.error;
}

TEST (SampleAsset, AKnownAssetWithTheSameContentIsReusedBeforeAnyBudgetCheck)
{
    const auto first = SampleAsset::loadFromData (smallWav(), "first", {});
    ASSERT_NE (first.asset, nullptr);

    SampleAsset::LoadLimits limits;
    limits.encodedBytesRemaining = 0;
    limits.decodedBytesRemaining = 0;
    // Becomes a dead entry at the head of the list once it is reset below. The search has to step
    // over it and still find the live asset behind it.
    auto expired = std::make_shared<const SampleAsset>();
    limits.knownAssets = { std::weak_ptr<const SampleAsset> (expired), first.asset };
    expired.reset();

    const auto again = SampleAsset::loadFromData (smallWav(), "second", limits);
    // The very same object comes back, so it keeps the name "first" and the name given to the
    // second load has no effect.
    EXPECT_EQ (again.asset, first.asset);
    EXPECT_TRUE (again.error.isEmpty());

    // Another sample is not matched and meets the empty budget.
    const auto other = encodeWith (*makeFormat (Codec::wav), testSignal (1, 50), 48000.0, 16);
    EXPECT_EQ (SampleAsset::loadFromData (other, "other", limits).error,
               "The project has no encoded-sample budget remaining.");
}

TEST (SampleAsset, AKnownAssetThatNoLongerExistsIsNotReused)
{
    auto first = SampleAsset::loadFromData (smallWav(), "first", {}).asset;
    ASSERT_NE (first, nullptr);

    // The list holds weak pointers, so it does not keep the asset alive. The reset below drops the
    // last owner, and the entry then leads nowhere.
    SampleAsset::LoadLimits limits;
    limits.knownAssets = { first };
    first.reset();

    const auto again = SampleAsset::loadFromData (smallWav(), "second", limits);
    ASSERT_NE (again.asset, nullptr);
    // The new name shows that a fresh asset was built from the bytes.
    EXPECT_EQ (again.asset->getName(), "second");
}

//==============================================================================
TEST (SampleAsset, AFileLoadsWithItsFileNameAndBytes)
{
    const TemporaryFolder folder;
    const auto bytes = encodeWith (*makeFormat (Codec::flac), testSignal (2, 3000), 44100.0, 24);
    const auto file = folder.write ("snare hit.flac", bytes);

    const auto result = SampleAsset::loadFromFile (file, {});
    ASSERT_NE (result.asset, nullptr) << result.error;
    // The name is the full file name, with its space and extension.
    EXPECT_EQ (result.asset->getName(), "snare hit.flac");
    EXPECT_EQ (result.asset->getEncodedBytes(), bytes);
    EXPECT_EQ (result.asset->getId(), juce::SHA256 (bytes).toHexString());
    EXPECT_EQ (result.asset->getNumFrames(), 3000);
}

TEST (SampleAsset, LoadingTheSameFileTwiceReturnsTheKnownAsset)
{
    const TemporaryFolder folder;
    const auto file = folder.write ("loop.wav", smallWav());

    const auto first = SampleAsset::loadFromFile (file, {});
    ASSERT_NE (first.asset, nullptr) << first.error;

    SampleAsset::LoadLimits limits;
    // With no encoded budget left, the load can succeed only by recognising the content, so the
    // budget must not turn the file away before the comparison.
    limits.encodedBytesRemaining = 0;
    limits.knownAssets = { first.asset };

    const auto second = SampleAsset::loadFromFile (file, limits);
    EXPECT_EQ (second.asset, first.asset);
    EXPECT_TRUE (second.error.isEmpty());
}

TEST (SampleAsset, BadFilesGiveExactlyOneSentenceAndNoAsset)
{
    const TemporaryFolder folder;
    const auto wav = folder.write ("ok.wav", smallWav());
    SampleAsset::LoadLimits noBudget;
    noBudget.encodedBytesRemaining = 0;

    // A folder exists but is not a file, so it gets the sentence for a missing file. The sparse
    // file is one byte over 128 * 1024 * 1024 = 134217728.
    const struct { const char* why; juce::File file; SampleAsset::LoadLimits limits; const char* error; } rows[] = {
        { "a missing file", folder.child ("missing.wav"), {}, "The sample file does not exist." },
        { "a folder", folder.child ("missing.wav").getParentDirectory(), {}, "The sample file does not exist." },
        { "an empty file", folder.write ("empty.wav", {}), {}, "The sample file is empty." },
        { "one byte over 128 MiB", folder.sparse ("huge.wav", 134217729), {},
          "The sample exceeds the 128 MiB encoded-size limit." },
        { "no encoded budget", wav, noBudget, "The project has no encoded-sample budget remaining." },
        { "text, not audio", folder.write ("notes.wav", juce::MemoryBlock ("hello, world", 12)), {},
          "Only WAV, AIFF and FLAC mono or stereo samples are supported." },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const auto result = SampleAsset::loadFromFile (row.file, row.limits);
        EXPECT_EQ (result.asset, nullptr);
        EXPECT_EQ (result.error, juce::String (row.error));
    }
}

TEST (SampleAsset, AFileOfExactly128MiBPassesTheSizeCheck)
{
    const TemporaryFolder folder;
    const auto file = folder.sparse ("limit.wav", 134217728);
    SampleAsset::LoadLimits limits;
    // One byte less than the file, so the load stops at the check that follows the size limit. The
    // budget sentence therefore shows that exactly 128 MiB got past that limit.
    limits.encodedBytesRemaining = 134217727;

    EXPECT_EQ (SampleAsset::loadFromFile (file, limits).error, "The project has no encoded-sample budget remaining.");
}

//==============================================================================
TEST (SampleAsset, AFileThatChangesWhileItIsReadIsRefused)
{
    using Stage = SampleAsset::LoadStage;
    // The first two alter the file on disk; failRead leaves it alone and makes the hook return
    // false instead.
    enum class Change { grow, remove, failRead };
    // Changes before the file is opened give the "could not be read" sentence, later ones the
    // "changed" sentence. The stage therefore decides the message: grow appears in both groups.
    const struct { const char* why; Stage stage; Change change; const char* error; } rows[] = {
        { "removed before it is opened", Stage::fileOpening, Change::remove, "The sample file could not be read." },
        { "grown before it is opened", Stage::fileOpening, Change::grow, "The sample file could not be read." },
        { "a short read", Stage::fileReading, Change::failRead, "The sample file changed while it was being read." },
        { "grown while it is read", Stage::fileRead, Change::grow, "The sample file changed while it was being read." },
        { "a stream error", Stage::fileRead, Change::failRead, "The sample file changed while it was being read." },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const TemporaryFolder folder;
        const auto file = folder.write ("changing.wav", smallWav());

        // Runs inside the load, on the same thread, so the change lands at exactly the chosen
        // stage with no race. It captures the file and the row by reference and ends with this
        // iteration, before either goes away.
        const SampleAsset::ScopedLoadHook hook ([&] (Stage stage)
        {
            if (stage != row.stage)
                return true;

            if (row.change == Change::grow)
                file.appendData ("x", 1);
            else if (row.change == Change::remove)
                file.deleteFile();

            // True lets the load carry on; false makes the stage count as failed. After grow or
            // remove the hook returns true, so the loader has to notice the change by itself.
            return row.change != Change::failRead;
        });

        const auto result = SampleAsset::loadFromFile (file, {});
        EXPECT_EQ (result.asset, nullptr);
        EXPECT_EQ (result.error, juce::String (row.error));
    }
}

TEST (SampleAsset, RunningOutOfMemoryIsReportedAndNothingEscapes)
{
    using Stage = SampleAsset::LoadStage;
    // The wording depends on the stage: up to the creation of the reader it speaks of importing,
    // and from the allocation of the asset on of decoding. File and memory loads share the
    // sentences.
    const struct { const char* why; Stage stage; bool fromFile; const char* error; } rows[] = {
        { "reading the file", Stage::fileReading, true, "There is not enough memory to import this sample." },
        { "creating the reader", Stage::readerCreating, false, "There is not enough memory to import this sample." },
        { "creating the reader of a file", Stage::readerCreating, true, "There is not enough memory to import this sample." },
        { "allocating the asset", Stage::assetAllocating, false, "There is not enough memory to decode this sample." },
        { "allocating the asset of a file", Stage::assetAllocating, true, "There is not enough memory to decode this sample." },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const TemporaryFolder folder;
        const auto file = folder.write ("big.wav", smallWav());

        const SampleAsset::ScopedLoadHook hook ([&] (Stage stage)
        {
            // Throwing from the hook takes the place of a failed allocation. The loader must catch
            // it and turn it into an error; otherwise it would leave loadFromFile or loadFromData
            // and fail the test.
            if (stage == row.stage)
                throw std::bad_alloc();

            return true;
        });

        const auto result = row.fromFile ? SampleAsset::loadFromFile (file, {})
                                         : SampleAsset::loadFromData (smallWav(), "big", {});
        EXPECT_EQ (result.asset, nullptr);
        EXPECT_EQ (result.error, juce::String (row.error));
    }
}

TEST (SampleAsset, AReaderThatFailsMidwayGivesTheDecodeSentence)
{
    int chunks = 0;
    const SampleAsset::ScopedLoadHook hook ([&] (SampleAsset::LoadStage stage)
    {
        // The counter moves only at chunkDecoding, because || skips its right side for other
        // stages. Chunks 1 and 2 pass, and the third returns false.
        return stage != SampleAsset::LoadStage::chunkDecoding || ++chunks < 3;
    });

    // 40000 frames span more than two chunks, so the third one is reached.
    const auto bytes = encodeWith (*makeFormat (Codec::wav), testSignal (1, 40000), 44100.0, 16);
    const auto result = SampleAsset::loadFromData (bytes, "broken", {});
    // Exactly 3 shows that decoding stopped at the failure and tried no further chunk.
    EXPECT_EQ (chunks, 3);
    EXPECT_EQ (result.asset, nullptr);
    EXPECT_EQ (result.error, "The sample could not be decoded.");
}

TEST (SampleAsset, TheLoadHookOnlyActsOnItsOwnThreadAndScope)
{
    {
        // Throws at every stage, so a load that saw this hook could not succeed.
        const SampleAsset::ScopedLoadHook hook ([] (SampleAsset::LoadStage) -> bool { throw std::bad_alloc(); });
        std::shared_ptr<const SampleAsset> fromOtherThread;
        std::thread other ([&] { fromOtherThread = SampleAsset::loadFromData (smallWav(), "other", {}).asset; });
        // The join must come before the check: it ends the write to fromOtherThread and makes the
        // result visible here.
        other.join();
        EXPECT_NE (fromOtherThread, nullptr);
    }

    // The hook's scope has ended, so this thread loads normally again.
    EXPECT_NE (SampleAsset::loadFromData (smallWav(), "after", {}).asset, nullptr);
}
} // namespace quenova

namespace quenova
{
// Cancels the same file load at three points by letting the predicate depend on the number of
// chunks started, then checks that no further chunk begins and no asset comes out. A last load
// with a predicate that stays false completes.
TEST (SampleAsset, ACancelledLoadStopsBetweenPiecesAndBuildsNothing)
{
    const TemporaryFolder folder;
    const auto file = folder.write ("long.wav", encodeWith (*makeFormat (Codec::wav), testSignal (2, 200000), 44100.0, 16));
    // Rounds up, so a final partial chunk counts as a chunk.
    const auto chunkCount = (200000 + SampleAsset::decodeChunkFrames - 1) / SampleAsset::decodeChunkFrames;

    // Cancelled after the given number of chunks have started: the reading before the decode
    // and each chunk look at the flag first.
    for (const int chunksBeforeCancel : { 0, 1, chunkCount - 1 })
    {
        SCOPED_TRACE (chunksBeforeCancel);
        int chunks = 0;
        // Only counts and never fails a stage, so the predicate alone can end the load.
        const SampleAsset::ScopedLoadHook hook ([&] (SampleAsset::LoadStage stage)
        {
            chunks += stage == SampleAsset::LoadStage::chunkDecoding ? 1 : 0;
            return true;
        });

        SampleAsset::LoadLimits limits;
        // With 0 it is true at the first look, before any decoding. With 1 it turns true once the
        // first chunk has started, so the second must not start; with chunkCount - 1 the load
        // stops just short of its last chunk.
        limits.isCancelled = [&] { return chunks >= chunksBeforeCancel; };
        const auto result = SampleAsset::loadFromFile (file, limits);
        EXPECT_EQ (result.asset, nullptr);
        EXPECT_EQ (result.error, "The sample load was cancelled.");
        // An exact count catches both a late stop, which would start an extra chunk, and one that
        // comes too early.
        EXPECT_EQ (chunks, chunksBeforeCancel);
    }

    SampleAsset::LoadLimits never;
    never.isCancelled = [] { return false; };
    // Shows that the file itself loads, so the failures above come from the cancelling.
    EXPECT_NE (SampleAsset::loadFromFile (file, never).asset, nullptr);
}
} // namespace quenova
