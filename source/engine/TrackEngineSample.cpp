#include "engine/TrackEngine.h"

#include <algorithm>
#include <array>
#include <bit>

/*  Implementation notes

    Assets reach the audio thread only through the sample playback snapshot, and leave it only
    through the reclaim on the message thread: a retired asset stays in its slot until a later
    setSampleAsset() or getSampleAsset() finds the slot unread, and the references taken out
    are dropped after the sample mutex is unlocked. The audio thread therefore never frees an
    asset, and nothing heavy is destroyed while the mutex is held.

    The sample playhead has a single writer at any time: the audio thread while it processes,
    prepare(), release() and reset() while it does not.
*/

namespace quenova
{
namespace
{
    constexpr int maxSampleNameCharacters = 255;
    constexpr int maxSourcePathCharacters = 4096;
    // Enough for every slot of the triple buffer, so the reclaim never allocates under the mutex.
    constexpr size_t sampleSlotCount = 3;

    constexpr juce::juce_wchar replacementCharacter = 0xfffd;

    bool isAsciiLetter (juce::juce_wchar c) noexcept
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    /** Decodes one character and moves past it. A malformed sequence (a stray continuation
        byte, an overlong form, a surrogate, a truncated sequence) gives one U+FFFD for its
        longest well-formed prefix, as Unicode recommends. JUCE's own decoder turns such bytes
        into arbitrary code points, control characters among them, which would refuse a path
        for text it does not contain.
    */
    juce::juce_wchar decodeUtf8Strictly (const unsigned char*& text) noexcept
    {
        const auto lead = *text++;

        if (lead < 0x80)
            return lead;

        int continuationBytes = 0;
        juce::juce_wchar character = 0;
        unsigned char lowest = 0x80, highest = 0xbf;   // range of the next continuation byte

        if (lead >= 0xc2 && lead <= 0xdf)
        {
            continuationBytes = 1;
            character = lead & 0x1f;
        }
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            continuationBytes = 2;
            character = lead & 0x0f;
            lowest = lead == 0xe0 ? 0xa0 : 0x80;    // no overlong forms
            highest = lead == 0xed ? 0x9f : 0xbf;   // no surrogates
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            continuationBytes = 3;
            character = lead & 0x07;
            lowest = lead == 0xf0 ? 0x90 : 0x80;    // no overlong forms
            highest = lead == 0xf4 ? 0x8f : 0xbf;   // nothing above U+10FFFF
        }
        else
        {
            return replacementCharacter;
        }

        for (int i = 0; i < continuationBytes; ++i)
        {
            const auto next = *text;

            // The offending byte (the terminating null included) starts the next character.
            if (next < lowest || next > highest)
                return replacementCharacter;

            ++text;
            character = (character << 6) | (next & 0x3f);
            lowest = 0x80;
            highest = 0xbf;
        }

        return character;
    }
}

//==============================================================================
void TrackEngine::initialiseSampleTrack()
{
    notePlaybackMode.store (static_cast<std::uint8_t> (NotePlaybackMode::retrig));

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    stepSettings.setTrackSamplePlaybackMode (SamplePlaybackMode::oneShot);
    publishStepSettingsPlaybackSnapshotUnlocked();
    sampleTrack.store (true);
}

bool TrackEngine::setSampleAsset (std::shared_ptr<const SampleAsset> asset, juce::String name, juce::String sourcePath)
{
    if (! isSampleTrack())
        return false;

    std::vector<std::shared_ptr<const SampleAsset>> released;
    released.reserve (sampleSlotCount + 2);

    const auto displayName = asset == nullptr ? juce::String()
                                              : (name.isEmpty() ? asset->getName() : name).substring (0, maxSampleNameCharacters);
    const auto path = asset != nullptr && isSampleSourcePathValid (sourcePath) ? sourcePath : juce::String();

    const std::scoped_lock sampleScope (sampleMutex);

    if (asset == currentSampleAsset)
    {
        sampleName = displayName;
        sampleSourcePath = path;
        return true;
    }

    const auto slot = samplePlayback.findFreeSlot();

    if (slot < 0)
        return false;

    auto& playback = samplePlayback.writable (slot);

    // Whatever the slot still held leaves on this thread, after the mutex.
    if (playback.asset != nullptr)
        released.push_back (std::move (playback.asset));

    playback.asset = asset;
    playback.serial = ++sampleSerialCounter;
    released.push_back (std::move (currentSampleAsset));
    currentSampleAsset = std::move (asset);
    sampleName = displayName;
    sampleSourcePath = path;
    samplePlayback.publish (slot);

    reclaimSampleSlotsLocked (released);
    return true;
}

std::shared_ptr<const SampleAsset> TrackEngine::getSampleAsset() const
{
    std::vector<std::shared_ptr<const SampleAsset>> released;
    released.reserve (sampleSlotCount);

    const std::scoped_lock sampleScope (sampleMutex);
    reclaimSampleSlotsLocked (released);
    return currentSampleAsset;
}

juce::String TrackEngine::getSampleName() const
{
    std::vector<std::shared_ptr<const SampleAsset>> released;
    released.reserve (sampleSlotCount);

    const std::scoped_lock sampleScope (sampleMutex);
    reclaimSampleSlotsLocked (released);
    return sampleName;
}

juce::String TrackEngine::getSampleSourcePath() const
{
    const std::scoped_lock sampleScope (sampleMutex);
    return sampleSourcePath;
}

TrackEngine::SampleDisplayState TrackEngine::getSampleDisplay() const
{
    SampleDisplayState display;
    std::uint64_t currentSerial = 0;

    {
        const std::scoped_lock sampleScope (sampleMutex);

        if (currentSampleAsset == nullptr)
            return display;

        display.waveform = currentSampleAsset->getWaveform();
        display.name = sampleName;
        currentSerial = sampleSerialCounter;
    }

    const decltype (samplePlayhead)::Pin pin (samplePlayhead);
    const auto playhead = pin.value();

    // A playhead of an earlier sample would point into the wrong waveform.
    if (playhead.serial == currentSerial)
        display.playheadPosition = playhead.position;

    return display;
}

bool TrackEngine::isSampleSourcePathValid (const juce::String& path)
{
    if (path.isEmpty())
        return true;

    std::array<juce::juce_wchar, 3> firstCharacters {};
    int numCharacters = 0;

    for (auto* text = reinterpret_cast<const unsigned char*> (path.toRawUTF8()); *text != 0;)
    {
        const auto c = decodeUtf8Strictly (text);

        if (c < 0x20 || c == 0x7f)
            return false;

        if (numCharacters < static_cast<int> (firstCharacters.size()))
            firstCharacters[static_cast<size_t> (numCharacters)] = c;

        if (++numCharacters > maxSourcePathCharacters)
            return false;
    }

    if (firstCharacters[0] == '/' || (firstCharacters[0] == '\\' && firstCharacters[1] == '\\'))
        return true;

    return numCharacters >= 3
        && isAsciiLetter (firstCharacters[0])
        && firstCharacters[1] == ':'
        && (firstCharacters[2] == '/' || firstCharacters[2] == '\\');
}

void TrackEngine::reclaimSampleSlotsLocked (std::vector<std::shared_ptr<const SampleAsset>>& released) const
{
    // `released` has room for every slot: moving into it never allocates.
    samplePlayback.reclaim ([&released] (SamplePlaybackSnapshot& playback)
    {
        if (playback.asset != nullptr)
            released.push_back (std::move (playback.asset));
    });
}

//==============================================================================
// Audio thread

void TrackEngine::setHeardLatencySamples (int latencySamples) noexcept
{
    heardLatencySamples.store (std::max (latencySamples, 0), std::memory_order_relaxed);
}

void TrackEngine::dropHeardHistory() noexcept
{
    dropRecorderTimeline();
    dropHeardSamplePlayhead (voiceSerial);
}

void TrackEngine::dropHeardSamplePlayhead (std::uint64_t serial) noexcept
{
    playheadDisplayDelay.clear ({ serial, -1.0 });
    publishSamplePlayhead (serial, -1.0);
}
} // namespace quenova
