#pragma once

#include "engine/TrackEngine.h"
#include "model/SampleAsset.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

/*  The plug-in's saved state: a framed one-line XML document (the framework's binary XML),
    followed in host saves by the encoded bytes of every embedded sample.

        0      4   magic 56 43 32 21
        4      4   L, the XML text's length in bytes, little-endian unsigned
        8      L   the XML text, UTF-8
        8 + L  1   a zero byte
        9 + L  ..  host saves only: each ASSET's bytes, in ASSET order, nothing after them

    Pure functions: the writer builds elements and blobs from values, the reader checks a whole
    document and returns values, and the asset resolver checks the trailing bytes. Any thread.
    The reader refuses a blob as a whole; it never returns a partial state.
*/
namespace quenova::pluginState
{
constexpr std::uint32_t magic = 0x21324356;
constexpr int schemaVersion = 39;
constexpr int oldestSchemaVersion = 20;
constexpr int maximumRouteCount = 128;
/** Deeper than anything the writer produces (root, TRACK, PARAMETER_LOCKS, PARAMETER, LOCK). */
constexpr int maximumElementDepth = 16;
/** Far above the writer's vocabulary. JUCE pools every tag and attribute name for the life of
    the process and sweeps the pool in quadratic time, so a document of a million invented
    names would stall whichever thread next names something.
*/
constexpr int maximumDistinctXmlNames = 1024;
constexpr std::int64_t maximumTotalAssetBytes = 268435456;           // 256 MiB
constexpr std::int64_t maximumTotalDecodedAssetBytes = 536870912;    // 512 MiB

//==============================================================================
struct Framing
{
    std::uint64_t xmlBytes = 0;
    std::uint64_t assetDataOffset = 0;   // 9 + L
};

/** Checked in 64 bits before anything is parsed: size above 8, the magic, L not 0,
    9 + L <= size and a zero byte at 8 + L.
*/
std::optional<Framing> readFraming (const void* data, std::uint64_t sizeBytes) noexcept;

/** The framed XML text as an element. None for text that is not valid UTF-8, holds a zero
    byte, declares a DTD or an entity ("<!DOCTYPE", "<!ENTITY" or any other "<!" than a
    comment or CDATA), nests deeper than maximumElementDepth, uses more than
    maximumDistinctXmlNames tag and attribute names, or does not parse.
*/
std::unique_ptr<juce::XmlElement> parseXml (const void* data, const Framing&);

//==============================================================================
/** A modulation route as the saved state holds it. */
struct SavedRoute
{
    std::int32_t id = 0;
    std::int32_t source = 0;
    std::int32_t track = 0;
    std::int32_t amountBasisPoints = 0;
    bool hosted = false;
    bool bypassed = false;
    std::int32_t destination = 0;   // track routes: 0 NOTE .. 12 PROBABILITY
    juce::String parameterStableId, parameterName, pluginFormat, pluginIdentifier, pluginName, pluginManufacturer;
    std::int32_t pluginUniqueId = 0;
    std::int32_t pluginDeprecatedUid = 0;
    bool pluginIsInstrument = false;

    bool bindingsMatch (const SavedRoute& other) const noexcept;
};

struct SavedAsset
{
    juce::String id;
    std::int64_t bytes = 0;
    std::int32_t frames = 0;
    std::int32_t channels = 0;
    double sampleRateHz = 0.0;
};

struct SavedTrack
{
    std::int32_t volumeMilliDecibels = 0;
    std::int32_t pan = 0;
    std::uint32_t mixFlags = 0;   // bit 0 muted, bit 1 soloed
    std::int32_t audioOutput = 0;
    std::int32_t midiInputChannel = 0;
    TrackEngine::ValidatedRestoreState engineState;
};

/** Everything a valid document holds, checked. */
struct ParsedState
{
    std::int32_t schemaVersion = pluginState::schemaVersion;
    std::int32_t outputGainMilliDecibels = 0;
    std::int32_t hostUndoRevision = 0;
    std::int32_t selectedScale = 0;
    std::int32_t playMode = 0;
    std::optional<bool> play;
    std::array<std::int32_t, 8> macroBasisPoints {};
    std::vector<SavedRoute> routes;            // file order
    std::int32_t outputBusCount = 1;
    std::vector<SavedTrack> tracks;            // by index
    std::vector<SavedAsset> assets;            // ASSET order
};

/** Checks the whole document, the tracks through TrackEngine::validateRestoreState. */
std::optional<ParsedState> readStateXml (const juce::XmlElement& root);

using AssetList = std::vector<std::shared_ptr<const SampleAsset>>;
/** A live asset with this content id, or null. */
using LoadedAssetLookup = std::function<std::shared_ptr<const SampleAsset> (const juce::String& id)>;

/** The samples of a checked state, in ASSET order: from the history image's assets when
    `imageAssets` is given (then nothing may follow the zero byte), else from the bytes after
    the XML, which must hash to their ids, decode (or match a live asset) to what each ASSET
    says, and end exactly at the blob's end. Then hands each sample track its asset and checks
    that every asset is used. None refuses the blob.
*/
std::optional<AssetList> resolveAssets (ParsedState&, const void* data, std::uint64_t sizeBytes, const Framing&,
                                        const AssetList* imageAssets, const LoadedAssetLookup& loadedAssets);

//==============================================================================
// Writer

struct RootValues
{
    std::int32_t trackCount = 1;
    std::int32_t outputGainMilliDecibels = 0;
    std::uint32_t mutedTracks = 0;
    std::uint32_t soloedTracks = 0;
    std::int32_t hostUndoRevision = 0;
    std::int32_t selectedScale = 0;
    std::int32_t playMode = 0;
    std::optional<bool> play;   // host saves only
    std::array<std::int32_t, 8> macroBasisPoints {};
    std::vector<SavedRoute> routes;
    std::int32_t wantedOutputBusCount = 1;
};

/** The root with its attributes, MODULATION_MATRIX and OUTPUTS; the caller appends the tracks. */
std::unique_ptr<juce::XmlElement> createRootElement (const RootValues&);

/** A TRACK with the processor's seven attributes; the track engine appends its own. */
juce::XmlElement& appendTrackElement (juce::XmlElement& root, int index, const SavedTrack& values);

/** Unique assets of `perTrack` (nulls skipped), sorted by id. */
AssetList collectAssets (const AssetList& perTrack);

/** SAMPLE_ASSETS with one ASSET each; nothing when the list is empty. */
void appendSampleAssets (juce::XmlElement& root, const AssetList& sortedAssets);

/** The framed blob; with `appendAssetBytes` each asset's encoded bytes follow in order. */
void writeBlob (const juce::XmlElement& root, const AssetList& sortedAssets, bool appendAssetBytes, juce::MemoryBlock& destination);

/** As writeBlob, for a document whose CHILD_STATE elements have empty text nodes and whose
    texts are in `deferredTexts`, in document order: each text goes into the document as it is.
    The bytes are those writeBlob gives once the texts are set in their nodes (the encoding
    uses no character the XML writer escapes), without the writer's character-by-character
    pass over them.
*/
void writeBlob (juce::XmlElement& root, const std::vector<TrackEngine::DeferredChildStateText>& deferredTexts,
                const AssetList& sortedAssets, bool appendAssetBytes, juce::MemoryBlock& destination);

/** The framed blob of `root` without assets, byte for byte what writeBlob() gives, but with
    each CHILD_STATE's base64 text copied into the document as it is instead of passing through
    the XML writer's character-by-character escaping (a restore writes its canonical image so,
    and child states run to megabytes). The texts are back in `root` when it returns.
*/
void writeBlobKeepingChildStateTexts (juce::XmlElement& root, juce::MemoryBlock& destination);

/** Takes out, in document order, the text of each CHILD_STATE of a TRACK that holds one
    non-empty base64 text (what the XML writer copies unchanged), leaving its text node empty;
    putBackChildStateTexts() returns them. */
std::vector<TrackEngine::DeferredChildStateText> takeChildStateTexts (juce::XmlElement& root);
void putBackChildStateTexts (const std::vector<TrackEngine::DeferredChildStateText>& texts);

/** A host blob kept as its framed XML (`head`: everything up to and including the zero byte)
    and the assets whose encoded bytes follow it, in order. It stands for the whole blob
    without a second copy of the sample bytes, which the assets hold already. A value.
*/
struct BlobParts
{
    juce::MemoryBlock head;
    AssetList assets;

    /** The head of a framed blob whose asset bytes are exactly those of `assets`, in order. */
    static BlobParts fromBlob (const void* data, const Framing&, AssetList assets);

    std::uint64_t getTotalSize() const noexcept;
    /** The whole blob, byte for byte. */
    void writeTo (juce::MemoryBlock& destination) const;
};

//==============================================================================
// Text helpers

/** "source01BasisPoints" .. "source08BasisPoints"; index 0..7. */
juce::String modulationSourceAttributeName (int macroIndex);
/** The destination a token names when the schema knows it. */
std::optional<int> parseModulationDestinationToken (const juce::String& token, int schemaVersion);
const char* modulationDestinationToken (int destination) noexcept;
/** The 64-bit pattern of a double as 16 lowercase hexadecimal digits. */
juce::String sampleRateBitsText (double sampleRateHz);
/** value × scale, rounded half away from zero, clamped to the int range. */
std::int32_t scaledRoundHalfAwayFromZero (double value, double scale) noexcept;
/** SHA-256 of the bytes as 64 lowercase hexadecimal digits. */
juce::String contentId (const void* data, std::size_t sizeBytes);
} // namespace quenova::pluginState
