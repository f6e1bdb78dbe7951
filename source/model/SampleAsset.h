#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quenova
{
/** Lowest and highest value of one bucket of frames. */
struct WaveformPeak
{
    float min = 0.0f;
    float max = 0.0f;
};

/** The overview the sample view draws: peaks of a coarse and a fine set of buckets spread
    evenly over the whole sample, per channel. Built once with its asset, then never changed.
*/
struct SampleWaveform
{
    static constexpr int maxCoarseBuckets = 2048;
    static constexpr int maxFineBuckets = 131072;

    juce::String id;                 // the asset's content id
    std::int32_t numFrames = 0;
    double sampleRateHz = 0.0;
    std::int32_t numChannels = 0;    // 1 or 2
    std::int32_t coarseBucketCount = 0;
    std::array<std::array<WaveformPeak, maxCoarseBuckets>, 2> coarsePeaks {};
    std::int32_t fineBucketCount = 0;
    std::array<std::vector<WaveformPeak>, 2> finePeaks;   // the second empty for mono
};

/** One imported sample: its encoded bytes exactly as loaded, the decoded audio (1 or 2
    channels, every value finite), the content id (SHA-256 of the encoded bytes as 64 lowercase
    hexadecimal digits), a display name, the file's sample rate and a waveform overview.

    Threads: loadFromFile() runs on the processor's worker thread, loadFromData() there or on
    the thread that restores a project; both only lock and compare the known assets they are
    given. A finished asset never changes and is shared as std::shared_ptr<const SampleAsset>,
    so any thread may read it, the audio thread included (through the track's sample snapshot).
    Every failure is one fixed English sentence in LoadResult::error, shown to the user as it is; memory exhaustion is
    caught inside the factories and never propagates; a failed load builds nothing.
*/
class SampleAsset
{
public:
    static constexpr std::int64_t maxEncodedBytes = 134217728;          // 128 MiB
    static constexpr std::int64_t defaultDecodedBudgetBytes = 268435456; // 256 MiB
    static constexpr double maxDurationSeconds = 600.0;
    static constexpr std::int64_t maxFramesExclusive = std::int64_t { 1 } << 31;
    static constexpr std::int64_t maxDecodedSamples = 67108864;         // 256 MiB of floats
    static constexpr int decodeChunkFrames = 16384;

    /** What the project still allows; the loader only reads it, the caller accounts for
        accepted assets. A default limit allows one sample of the fixed maximum sizes.
    */
    struct LoadLimits
    {
        std::int64_t encodedBytesRemaining = maxEncodedBytes;
        std::int64_t decodedBytesRemaining = defaultDecodedBudgetBytes;   // frames x channels x 4
        std::vector<std::weak_ptr<const SampleAsset>> knownAssets;        // reused by content id
        /** Polled between pieces of reading and decoding, on the loading thread; a load that
            sees true stops with "The sample load was cancelled." Empty: never cancelled.
        */
        std::function<bool()> isCancelled;
    };

    struct LoadResult
    {
        std::shared_ptr<const SampleAsset> asset;   // empty on failure
        juce::String error;                         // empty on success
    };

    /** Reads, hashes and decodes a WAV, AIFF or FLAC file; an asset among the known ones
        with the same content is returned before any budget check or decoding. The file is
        read once, into memory, and hashed there.
    */
    static LoadResult loadFromFile (const juce::File& file, const LoadLimits& limits);

    /** Decodes bytes already in memory, which become the asset's encoded bytes. */
    static LoadResult loadFromData (juce::MemoryBlock data, const juce::String& name, const LoadLimits& limits);

    /** As loadFromData, for bytes the caller has already hashed: `contentId` must be
        computeContentId of exactly these bytes. A project restore checks each embedded sample
        against its saved id before decoding, and a second pass over the bytes would add a
        whole hash to every restore.
    */
    static LoadResult loadFromHashedData (juce::MemoryBlock data, juce::String contentId, const juce::String& name,
                                          const LoadLimits& limits);

    /** The content id of encoded bytes: their SHA-256 as 64 lowercase hexadecimal digits. The
        platform's hardware-backed SHA-256 computes it where there is one (libcrypto on Linux,
        CommonCrypto on macOS), the framework's elsewhere; the id is the same either way.
    */
    static juce::String computeContentId (const void* data, std::size_t sizeBytes);

    /** An empty asset: empty id, name, bytes and audio, no waveform, rate 0. */
    SampleAsset() = default;

    const juce::String& getId() const noexcept                    { return id; }
    const juce::String& getName() const noexcept                  { return name; }
    const juce::MemoryBlock& getEncodedBytes() const noexcept     { return encodedBytes; }
    std::int64_t getEncodedSizeBytes() const noexcept             { return static_cast<std::int64_t> (encodedBytes.getSize()); }
    std::int64_t getDecodedSizeBytes() const noexcept;
    const juce::AudioBuffer<float>& getAudio() const noexcept     { return audio; }
    int getNumFrames() const noexcept                             { return audio.getNumSamples(); }
    int getNumChannels() const noexcept                           { return audio.getNumChannels(); }
    double getSampleRateHz() const noexcept                       { return sampleRateHz; }
    const std::shared_ptr<SampleWaveform>& getWaveform() const noexcept { return waveform; }

    //==============================================================================
    /** Points of a load where a test can step in through a ScopedLoadHook. */
    enum class LoadStage
    {
        fileOpening,       // loadFromFile: the file is about to be opened for reading
        fileReading,       // loadFromFile: the whole file is about to be read into memory
        fileRead,          // loadFromFile: the file is read and about to be checked again
        readerCreating,    // both: the format reader is about to be created
        assetAllocating,   // both: asset, waveform and audio are about to be allocated
        chunkDecoding      // both: one chunk of frames is about to be decoded
    };

    /** Test seam for what no real input reaches deterministically: while it lives, every load
        on the constructing thread calls the hook at each LoadStage. The hook may change the
        file on disk, throw std::bad_alloc where memory would run out, or return false to make
        the step fail as a broken stream or reader would (fileReading: a read comes back short;
        fileRead: the stream reports an error; chunkDecoding: the reader fails; the other
        stages ignore the result).
    */
    class ScopedLoadHook
    {
    public:
        using Hook = std::function<bool (LoadStage)>;

        explicit ScopedLoadHook (Hook hookToCall);
        ~ScopedLoadHook();

        ScopedLoadHook (const ScopedLoadHook&) = delete;
        ScopedLoadHook& operator= (const ScopedLoadHook&) = delete;

    private:
        Hook hook;
        const Hook* previous = nullptr;
    };

private:
    /** Everything after the content id is known: reuse, budgets, format checks, decoding. */
    static LoadResult decode (juce::MemoryBlock data, juce::String contentId,
                              const juce::String& sampleName, const LoadLimits& limits);

    juce::String id;
    juce::String name;
    juce::MemoryBlock encodedBytes;
    juce::AudioBuffer<float> audio;
    std::shared_ptr<SampleWaveform> waveform;
    double sampleRateHz = 0.0;

    JUCE_DECLARE_NON_COPYABLE (SampleAsset)
};
} // namespace quenova
