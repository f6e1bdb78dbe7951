/*
 * Turns an encoded sample, from a file or from memory, into a finished asset with decoded audio
 * and peaks. The three load functions check the size and get the content id, then meet in decode,
 * which looks for a known asset, compares budgets and metadata, and only then allocates, decodes
 * in chunks and builds the waveform. Failures travel back as a result with a null asset and one
 * sentence; std::bad_alloc is turned into such a sentence too. The only state shared between loads
 * is a thread-local pointer to a test hook, which scoped objects set and restore.
 */
#include "model/SampleAsset.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_cryptography/juce_cryptography.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#if JUCE_MAC
 #include <CommonCrypto/CommonDigest.h>
#elif QUENOVA_HAS_LIBCRYPTO
 #include <openssl/evp.h>
#endif

/*  Implementation notes

    A file is read into memory once and hashed there, and that id goes on to the decoder: the
    id is always the hash of exactly the bytes the asset holds, and no load hashes twice.
    Hashing was once the slowest step of a load (juce::SHA256 runs at about 200 MB/s, slower
    than decoding a WAV); the platform's SHA-256 uses the CPU's SHA instructions where it has
    them. A second pass over the file would still add to every load. The price is that
    a sample found among the known assets, or refused for the encoded budget, has been read
    into memory for a moment too.

    Frame counts reach 2^31, frames x channels 2^32 and frames x peak buckets 2^48: all of
    that arithmetic is 64-bit.
*/

namespace quenova
{
namespace
{
namespace Messages
{
    // The limits spelled out in these sentences repeat maxEncodedBytes, maxDurationSeconds and
    // maxDecodedSamples, so changing one of those constants means changing its sentence as well.
    constexpr auto fileMissing = "The sample file does not exist.";
    constexpr auto fileEmpty = "The sample file is empty.";
    constexpr auto tooLargeEncoded = "The sample exceeds the 128 MiB encoded-size limit.";
    constexpr auto fileUnreadable = "The sample file could not be read.";
    constexpr auto fileChanged = "The sample file changed while it was being read.";
    constexpr auto noEncodedBudget = "The project has no encoded-sample budget remaining.";
    constexpr auto noMemoryToImport = "There is not enough memory to import this sample.";
    constexpr auto dataEmpty = "The sample data is empty.";
    constexpr auto unsupportedFormat = "Only WAV, AIFF and FLAC mono or stereo samples are supported.";
    constexpr auto notMonoOrStereo = "The sample must be mono or stereo.";
    constexpr auto invalidMetadata = "The sample has invalid audio metadata.";
    constexpr auto tooLong = "The sample exceeds the 10 minute duration limit.";
    constexpr auto tooManyFrames = "The decoded sample is too large.";
    constexpr auto tooLargeDecoded = "The decoded sample exceeds the 256 MiB limit.";
    constexpr auto noDecodedBudget = "The project has no decoded-sample budget remaining.";
    constexpr auto undecodable = "The sample could not be decoded.";
    constexpr auto invalidAudio = "The sample contains invalid audio data.";
    constexpr auto noMemoryToDecode = "There is not enough memory to decode this sample.";
    constexpr auto cancelled = "The sample load was cancelled.";
} // namespace Messages

// Also sets how often a file read polls for cancellation: a file of the full 134217728 bytes is
// read in at least 2048 pieces.
constexpr int fileReadPieceBytes = 65536;

// Not owned: points at the Hook inside a living ScopedLoadHook. Being thread-local, it leaves
// loads on other threads untouched and needs no lock.
thread_local const SampleAsset::ScopedLoadHook::Hook* currentLoadHook = nullptr;

/** False when a test makes the step at this stage fail; stages without such a step ignore it. */
bool passLoadStage (SampleAsset::LoadStage stage)
{
    // The hook may throw std::bad_alloc, so a stage has to be passed inside a try block that turns
    // it into a failure.
    return currentLoadHook == nullptr || (*currentLoadHook) (stage);
}

bool isLoadCancelled (const SampleAsset::LoadLimits& limits)
{
    // Calling an empty std::function throws, hence the test before the call.
    return limits.isCancelled != nullptr && limits.isCancelled();
}

SampleAsset::LoadResult failure (const char* sentence)
{
    return { nullptr, juce::String (sentence) };
}

juce::String contentIdOf (const juce::MemoryBlock& data)
{
    return SampleAsset::computeContentId (data.getData(), data.getSize());
}

#if JUCE_MAC || QUENOVA_HAS_LIBCRYPTO
juce::String hexOf (const std::array<unsigned char, 32>& digest)
{
    // Group size 0 puts no spaces between the bytes, so 32 bytes give 64 digits, the same text
    // that juce::SHA256::toHexString gives in the fallback.
    return juce::String::toHexString (digest.data(), static_cast<int> (digest.size()), 0);
}
#endif

std::shared_ptr<const SampleAsset> findKnownAsset (const juce::String& id, const SampleAsset::LoadLimits& limits)
{
    // lock() yields null for an asset that has since been destroyed, which skips that entry. For a
    // live one it holds a reference during the comparison, and the returned pointer keeps the
    // asset alive for the caller.
    for (const auto& known : limits.knownAssets)
        if (auto asset = known.lock(); asset != nullptr && asset->getId() == id)
            return asset;

    return nullptr;
}

// How a file read ended; loadFromFile maps each value other than complete to its own sentence.
enum class FileRead
{
    complete,
    unreadable,   // did not open, or its length was not the size asked
    changed,      // short, failed, or the file's size changed while it was read
    cancelled
};

FileRead readExactFile (const juce::File& file, long long size, juce::MemoryBlock& out,
                        const SampleAsset::LoadLimits& limits)
{
    // The result is ignored here: the call only gives a hook the chance to alter the file between
    // the size query and the opening.
    passLoadStage (SampleAsset::LoadStage::fileOpening);
    juce::FileInputStream stream (file);

    // The size was measured before the file was opened, so it is compared again before any memory
    // is set aside for it.
    if (stream.failedToOpen() || stream.getTotalLength() != size)
        return FileRead::unreadable;

    if (! passLoadStage (SampleAsset::LoadStage::fileReading))
        return FileRead::changed;

    // The block is left uninitialised, because complete is returned only after all of its bytes
    // have been written.
    out.setSize (static_cast<size_t> (size), false);
    auto* destination = static_cast<char*> (out.getData());

    for (long long done = 0; done < size;)
    {
        if (isLoadCancelled (limits))
            return FileRead::cancelled;

        // For 150000 bytes the pieces asked for are 65536, 65536 and 18928. A read that returns
        // fewer is no error; the loop carries on from where it ended.
        const auto piece = static_cast<int> (std::min<long long> (fileReadPieceBytes, size - done));
        const auto got = stream.read (destination + done, piece);

        // Zero means the data ended before the expected size, and without this exit the loop would
        // never finish.
        if (got <= 0)
            return FileRead::changed;

        done += got;
    }

    // The stage comes first so that a hook can change the file before the checks below look at it
    // again.
    const bool streamIntact = passLoadStage (SampleAsset::LoadStage::fileRead) && stream.getStatus().wasOk();

    // Reading exactly size bytes would not reveal a file that has grown, so both the open stream
    // and the file on disk are asked for their length again.
    if (! streamIntact || stream.getPosition() != size || stream.getTotalLength() != size || file.getSize() != size)
        return FileRead::changed;

    return FileRead::complete;
}

std::unique_ptr<juce::AudioFormatReader> createReader (const juce::MemoryBlock& data)
{
    // The manager owns the three formats and is destroyed on return; only the reader, which owns
    // its stream, leaves. A stream carries no file extension, so the formats are tried in turn on
    // the bytes themselves.
    juce::AudioFormatManager formats;
    formats.registerFormat (new juce::WavAudioFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
    formats.registerFormat (new juce::FlacAudioFormat(), false);

    // The stream reads the caller's block in place; the block outlives the reader.
    return std::unique_ptr<juce::AudioFormatReader> (
        formats.createReaderFor (std::make_unique<juce::MemoryInputStream> (data, false)));
}

bool isSupportedFormat (const juce::AudioFormatReader& reader)
{
    const auto& formatName = reader.getFormatName();
    return formatName == "WAV file" || formatName == "AIFF file" || formatName == "FLAC file";
}

/** Fills one set of peaks: frame j belongs to bucket floor (j x B / F), so bucket b holds the
    frames from ceil (b x F / B) up to ceil ((b + 1) x F / B). With B <= F every bucket holds a
    frame. A plain loop per bucket, which the compiler vectorises: this pass runs over every
    sample of every load and restore.
*/
void fillPeaks (const float* samples, std::int64_t frames, WaveformPeak* peaks, std::int64_t buckets) noexcept
{
    // Each bucket starts where the one before ended, so no frame is skipped or counted twice.
    auto start = std::int64_t { 0 };

    for (std::int64_t b = 0; b < buckets; ++b)
    {
        // Integer form of the rounded-up division. With 10 frames and 4 buckets the ends are 3, 5,
        // 8 and 10, so the buckets hold 3, 2, 3 and 2 frames; the last end is always the frame
        // count.
        const auto end = ((b + 1) * frames + buckets - 1) / buckets;
        // Reads a frame before any range test, so it relies on there being no more buckets than
        // frames, which makeWaveform ensures.
        auto low = samples[start], high = low;

        for (auto j = start + 1; j < end; ++j)
        {
            low = std::min (low, samples[j]);
            high = std::max (high, samples[j]);
        }

        peaks[b] = { low, high };
        start = end;
    }
}

bool allFinite (const float* samples, std::int64_t count) noexcept
{
    // The result is gathered without leaving early, which keeps the loop free of branches that
    // depend on the data.
    bool finite = true;

    for (std::int64_t i = 0; i < count; ++i)
        finite &= std::isfinite (samples[i]);

    return finite;
}

/** Checks every sample, then builds both peak sets. */
bool buildWaveform (const juce::AudioBuffer<float>& audio, SampleWaveform& waveform)
{
    const std::int64_t frames = audio.getNumSamples();

    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
    {
        const auto c = static_cast<size_t> (channel);
        const auto* samples = audio.getReadPointer (channel);

        // Must come before the peaks: comparisons with NaN are false, so min and max would give
        // results that depend on the order of the samples. When a later channel fails, the
        // waveform is already partly filled and the caller has to drop it.
        if (! allFinite (samples, frames))
            return false;

        fillPeaks (samples, frames, waveform.coarsePeaks[c].data(), waveform.coarseBucketCount);
        fillPeaks (samples, frames, waveform.finePeaks[c].data(), waveform.fineBucketCount);
    }

    return true;
}

std::shared_ptr<SampleWaveform> makeWaveform (int numChannels, int numFrames)
{
    auto waveform = std::make_shared<SampleWaveform>();
    // A short sample gets one bucket per frame: 1000 frames give 1000 coarse and 1000 fine
    // buckets. The coarse arrays have a fixed size inside the struct, so entries beyond the count
    // stay at zero and are not peaks.
    waveform->coarseBucketCount = std::min (numFrames, SampleWaveform::maxCoarseBuckets);
    waveform->fineBucketCount = std::min (numFrames, SampleWaveform::maxFineBuckets);

    for (int channel = 0; channel < numChannels; ++channel)
        waveform->finePeaks[static_cast<size_t> (channel)].resize (static_cast<size_t> (waveform->fineBucketCount));

    return waveform;
}

enum class Decoding
{
    complete,
    failed,
    cancelled
};

// Fills the whole buffer, whose length decides how many frames are read; on failed or cancelled
// the buffer holds only part of the sample.
Decoding decodeChunks (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& audio,
                       const SampleAsset::LoadLimits& limits)
{
    const auto frames = audio.getNumSamples();

    for (int start = 0; start < frames; start += SampleAsset::decodeChunkFrames)
    {
        if (isLoadCancelled (limits))
            return Decoding::cancelled;

        // For 40000 frames the chunks are 16384, 16384 and 7232. The decoded-size limit checked in
        // decode keeps start far from overflowing an int.
        const auto count = std::min (SampleAsset::decodeChunkFrames, frames - start);

        // The same start is passed as destination and as source position, so frames keep their
        // place. A hook that returns false prevents the read altogether.
        if (! passLoadStage (SampleAsset::LoadStage::chunkDecoding)
            || ! reader.read (&audio, start, count, start, true, true))
            return Decoding::failed;
    }

    return Decoding::complete;
}
} // namespace

//==============================================================================
SampleAsset::ScopedLoadHook::ScopedLoadHook (Hook hookToCall)
    : hook (std::move (hookToCall)), previous (currentLoadHook)
{
    // Done after previous has saved the outer hook. The address is that of a member, so the object
    // must stay where it is while it lives.
    currentLoadHook = &hook;
}

SampleAsset::ScopedLoadHook::~ScopedLoadHook()
{
    // Restores the outer hook, so nested hooks must end in reverse order and on the thread that
    // made them, as scoped objects do.
    currentLoadHook = previous;
}

std::int64_t SampleAsset::getDecodedSizeBytes() const noexcept
{
    // The first factor is widened so that the whole product is computed in 64 bits; an empty asset
    // gives 0.
    return std::int64_t { audio.getNumChannels() } * audio.getNumSamples() * static_cast<std::int64_t> (sizeof (float));
}

SampleAsset::LoadResult SampleAsset::loadFromFile (const juce::File& file, const LoadLimits& limits)
{
    try
    {
        if (! file.existsAsFile())
            return failure (Messages::fileMissing);

        const auto size = file.getSize();

        // A file deleted since the check above also reports size 0 and ends here.
        if (size < 1)
            return failure (Messages::fileEmpty);

        // Exactly 134217728 bytes still pass. Testing before the read means an oversized file is
        // never brought into memory.
        if (size > maxEncodedBytes)
            return failure (Messages::tooLargeEncoded);

        juce::MemoryBlock block;

        switch (readExactFile (file, size, block, limits))
        {
            case FileRead::unreadable: return failure (Messages::fileUnreadable);
            case FileRead::changed:    return failure (Messages::fileChanged);
            case FileRead::cancelled:  return failure (Messages::cancelled);
            case FileRead::complete:   break;
        }

        // Last poll before the hash, which runs to its end once started; the next one comes with
        // the first decoded chunk.
        if (isLoadCancelled (limits))
            return failure (Messages::cancelled);

        // Hashed in a statement of its own: the next one moves the block away, and the evaluation
        // order of arguments is not fixed.
        auto contentId = contentIdOf (block);
        return decode (std::move (block), std::move (contentId), file.getFileName(), limits);
    }
    catch (const std::bad_alloc&)
    {
        return failure (Messages::noMemoryToImport);
    }
}

SampleAsset::LoadResult SampleAsset::loadFromData (juce::MemoryBlock data, const juce::String& sampleName, const LoadLimits& limits)
{
    try
    {
        const auto size = static_cast<std::int64_t> (data.getSize());

        // loadFromHashedData repeats both size tests because it can be called directly; here they
        // keep the hash from running over data that would be refused anyway.
        if (size == 0)
            return failure (Messages::dataEmpty);

        if (size > maxEncodedBytes)
            return failure (Messages::tooLargeEncoded);

        auto contentId = contentIdOf (data);
        return loadFromHashedData (std::move (data), std::move (contentId), sampleName, limits);
    }
    catch (const std::bad_alloc&)
    {
        return failure (Messages::noMemoryToImport);
    }
}

// The id is not recomputed. decode uses it both to find a known asset and as the id of a new one,
// so an id of other bytes could return a different sample.
SampleAsset::LoadResult SampleAsset::loadFromHashedData (juce::MemoryBlock data, juce::String contentId,
                                                         const juce::String& sampleName, const LoadLimits& limits)
{
    try
    {
        const auto size = static_cast<std::int64_t> (data.getSize());

        if (size == 0)
            return failure (Messages::dataEmpty);

        if (size > maxEncodedBytes)
            return failure (Messages::tooLargeEncoded);

        return decode (std::move (data), std::move (contentId), sampleName, limits);
    }
    catch (const std::bad_alloc&)
    {
        return failure (Messages::noMemoryToImport);
    }
}

juce::String SampleAsset::computeContentId (const void* data, std::size_t sizeBytes)
{
#if JUCE_MAC
    std::array<unsigned char, 32> digest {};
    CC_SHA256_CTX context;
    CC_SHA256_Init (&context);
    const auto* bytes = static_cast<const unsigned char*> (data);

    // CommonCrypto takes 32-bit lengths.
    for (std::size_t done = 0; done < sizeBytes;)
    {
        // 2^30 bytes at most fit the 32-bit length, and the running hash gives the same digest
        // however the data is split. With no bytes the loop does not run.
        const auto piece = static_cast<CC_LONG> (std::min<std::size_t> (sizeBytes - done, 1u << 30));
        CC_SHA256_Update (&context, bytes + done, piece);
        done += piece;
    }

    CC_SHA256_Final (digest.data(), &context);
    return hexOf (digest);
#elif QUENOVA_HAS_LIBCRYPTO
    std::array<unsigned char, 32> digest {};
    unsigned int length = 0;

    // With a size of 0 the data pointer may be null, so another valid pointer is passed; no byte
    // is read through it. If the call does not succeed, the framework's hash below gives the same
    // id.
    if (EVP_Digest (sizeBytes > 0 ? data : "", sizeBytes, digest.data(), &length, EVP_sha256(), nullptr) == 1
        && length == digest.size())
        return hexOf (digest);

    return juce::SHA256 (data, sizeBytes).toHexString();
#else
    return juce::SHA256 (data, sizeBytes).toHexString();
#endif
}

SampleAsset::LoadResult SampleAsset::decode (juce::MemoryBlock data, juce::String contentId,
                                             const juce::String& sampleName, const LoadLimits& limits)
{
    // A match returns the existing asset under its own name; sampleName and the new bytes are
    // dropped, and neither budget is looked at.
    if (auto known = findKnownAsset (contentId, limits))
        return { std::move (known), {} };

    // A sample that uses up the remaining budget exactly is accepted.
    if (limits.encodedBytesRemaining < static_cast<std::int64_t> (data.getSize()))
        return failure (Messages::noEncodedBudget);

    // Outside the inner try block, so running out of memory here is reported by the calling load
    // function as a failed import rather than a failed decode.
    passLoadStage (LoadStage::readerCreating);
    auto reader = createReader (data);

    if (reader == nullptr || ! isSupportedFormat (*reader))
        return failure (Messages::unsupportedFormat);

    const auto numChannels = static_cast<int> (reader->numChannels);

    // Later steps rely on this: the waveform has room for two channels, and the sample count below
    // multiplies by this number.
    if (numChannels != 1 && numChannels != 2)
        return failure (Messages::notMonoOrStereo);

    const auto rateHz = reader->sampleRate;
    const std::int64_t numFrames = reader->lengthInSamples;

    // Must precede the duration test: a NaN rate would make that comparison false and let the
    // sample through.
    if (! std::isfinite (rateHz) || rateHz <= 0.0 || numFrames < 1)
        return failure (Messages::invalidMetadata);

    // At 48000 Hz the limit is 28800000 frames, and exactly that many still pass.
    if (static_cast<double> (numFrames) > rateHz * maxDurationSeconds)
        return failure (Messages::tooLong);

    // A very high sample rate can keep a huge frame count within the duration limit. The count
    // must fit an int, since the buffer, the waveform and the chunk loop take it as one.
    if (numFrames >= maxFramesExclusive)
        return failure (Messages::tooManyFrames);

    const auto numSamples = numFrames * numChannels;

    // Can refuse a sample well within the duration limit: stereo at 96000 Hz reaches 67108864
    // values after 33554432 frames, about 350 seconds.
    if (numSamples > maxDecodedSamples)
        return failure (Messages::tooLargeDecoded);

    // Counts four bytes per value whatever the bit depth of the file, as the audio is held as
    // floats.
    if (limits.decodedBytesRemaining < numSamples * static_cast<std::int64_t> (sizeof (float)))
        return failure (Messages::noDecodedBudget);

    std::shared_ptr<SampleAsset> asset;
    std::shared_ptr<SampleWaveform> waveform;

    // Has its own handler so that lack of memory for the decoded audio gets its own sentence. Any
    // early return releases the partly built asset and waveform, which nothing else has seen yet.
    try
    {
        passLoadStage (LoadStage::assetAllocating);
        asset = std::make_shared<SampleAsset>();
        waveform = makeWaveform (numChannels, static_cast<int> (numFrames));
        asset->audio.setSize (numChannels, static_cast<int> (numFrames));

        switch (decodeChunks (*reader, asset->audio, limits))
        {
            case Decoding::failed:    return failure (Messages::undecodable);
            case Decoding::cancelled: return failure (Messages::cancelled);
            case Decoding::complete:  break;
        }

        // Files that store floating-point samples can hold infinities or NaN, so a clean decode
        // alone does not establish that the values are finite.
        if (! buildWaveform (asset->audio, *waveform))
            return failure (Messages::invalidAudio);
    }
    catch (const std::bad_alloc&)
    {
        return failure (Messages::noMemoryToDecode);
    }

    reader.reset();   // it reads from data, which moves into the asset below

    // A copy, taken before the id is moved into the asset below; swapping the two would leave the
    // waveform without its id.
    waveform->id = contentId;
    waveform->numFrames = static_cast<std::int32_t> (numFrames);
    waveform->sampleRateHz = rateHz;
    waveform->numChannels = numChannels;

    asset->id = std::move (contentId);
    asset->name = sampleName.isEmpty() ? juce::String ("Sample") : sampleName;
    asset->encodedBytes = std::move (data);
    asset->sampleRateHz = rateHz;
    asset->waveform = std::move (waveform);
    // Up to here the asset could be changed; the result holds it as a pointer to const.
    return { std::move (asset), {} };
}
} // namespace quenova
