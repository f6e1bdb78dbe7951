#include "engine/TrackEngine.h"

#include <algorithm>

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

    bool isAsciiLetter (juce::juce_wchar c) noexcept
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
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

    if (path.length() > maxSourcePathCharacters)
        return false;

    for (auto p = path.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (c < 0x20 || c == 0x7f)
            return false;
    }

    if (path.startsWithChar ('/') || path.startsWith ("\\\\"))
        return true;

    return path.length() >= 3
        && isAsciiLetter (path[0])
        && path[1] == ':'
        && (path[2] == '/' || path[2] == '\\');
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

void TrackEngine::publishHeardSamplePlayhead (std::uint64_t serial, double position, int numSamples) noexcept
{
    const auto& heard = playheadDisplayDelay.advance ({ serial, position }, numSamples,
                                                      heardLatencySamples.load (std::memory_order_relaxed));
    publishSamplePlayhead (heard.serial, heard.position);
}

void TrackEngine::publishSamplePlayhead (std::uint64_t serial, double position) noexcept
{
    const auto slot = samplePlayhead.findFreeSlot();

    // The sample view reads the slots; when it pins both spare ones, the next block publishes.
    if (slot < 0)
        return;

    samplePlayhead.writable (slot) = { serial, position };
    samplePlayhead.publish (slot);
}

void TrackEngine::dropHeardHistory() noexcept
{
    dropHeardSamplePlayhead (voiceSerial);
}

void TrackEngine::dropHeardSamplePlayhead (std::uint64_t serial) noexcept
{
    playheadDisplayDelay.clear ({ serial, -1.0 });
    publishSamplePlayhead (serial, -1.0);
}
} // namespace quenova
