#include "engine/TrackEngine.h"

/*  Implementation notes

    The settings operations of a track, message thread only.
    - Modes, speed and length are engine atomics the audio thread reads directly: they change
      under the edit lock (the playback mode also under the caller's lock, so that the seed of
      a random-fixed order and the mode reach the audio thread in the same block) and publish
      no snapshot.
    - Track values and step overrides live in the StepSettingsModel: they change under the
      step-settings lock and reach the audio thread through a published step-settings snapshot.
      An accepted value republishes even when it equals the old one; a caller that needs to
      know whether it changed reads the getter before and after.
    The engine's own rules (track kind, tighter limits) come before the model's validation.
*/

namespace quenova
{
namespace
{
    /** The next seed of a random-fixed order: a fixed odd step, never 0. */
    std::uint64_t reseededOrderSeed (std::uint64_t seed) noexcept
    {
        const auto next = seed + 0x9E3779B97F4A7C15ull;
        return next != 0 ? next : 0x41A6E9D57C238BF1ull;
    }

    constexpr int maxSampleLengthBasisPoints = oneStepBasisPoints;
} // namespace

//==============================================================================
// Modes, speed and length

bool TrackEngine::setPlaybackMode (PlaybackMode mode, const juce::CriticalSection& callerLock)
{
    if (static_cast<int> (mode) > static_cast<int> (PlaybackMode::randomFixed))
        return false;

    const juce::ScopedLock editScope (editLock);
    const juce::ScopedLock callerScope (callerLock);

    // Choosing random fixed again asks for a new shuffle.
    if (mode == PlaybackMode::randomFixed)
        orderSeed.store (reseededOrderSeed (orderSeed.load (std::memory_order_acquire)));

    const auto old = playbackMode.exchange (static_cast<std::uint8_t> (mode));
    return mode == PlaybackMode::randomFixed || old != static_cast<std::uint8_t> (mode);
}

PlaybackMode TrackEngine::cyclePlaybackMode (const juce::CriticalSection& callerLock)
{
    const juce::ScopedLock editScope (editLock);
    const juce::ScopedLock callerScope (callerLock);

    const auto current = readPlaybackMode (playbackMode.load (std::memory_order_acquire));
    const auto next = static_cast<PlaybackMode> ((static_cast<int> (current) + 1) % 4);

    if (next == PlaybackMode::randomFixed)
        orderSeed.store (reseededOrderSeed (orderSeed.load (std::memory_order_acquire)));

    playbackMode.store (static_cast<std::uint8_t> (next));
    return next;
}

bool TrackEngine::setNotePlaybackMode (NotePlaybackMode mode)
{
    if (static_cast<int> (mode) > static_cast<int> (NotePlaybackMode::slide))
        return false;

    // A sample voice cannot glide between notes.
    if (mode == NotePlaybackMode::slide && sampleTrack.load (std::memory_order_acquire))
        return false;

    const juce::ScopedLock editScope (editLock);
    return notePlaybackMode.exchange (static_cast<std::uint8_t> (mode)) != static_cast<std::uint8_t> (mode);
}

bool TrackEngine::setStepSpeed (int speed)
{
    if (speed < 0 || speed >= stepSpeedCount)
        return false;

    const juce::ScopedLock editScope (editLock);
    return stepSpeed.exchange (static_cast<std::uint8_t> (speed)) != static_cast<std::uint8_t> (speed);
}

bool TrackEngine::setPatternLength (int length)
{
    if (length < 1 || length > StepMask::stepCount)
        return false;

    const juce::ScopedLock editScope (editLock);
    return patternLength.exchange (static_cast<std::uint16_t> (length)) != static_cast<std::uint16_t> (length);
}

//==============================================================================
// Track values

bool TrackEngine::setTrackMidiNote (int note)
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setTrackNote (note))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

int TrackEngine::getTrackMidiNote() const
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return stepSettings.getTrackNote();
}

bool TrackEngine::setTrackVelocity (int velocity)
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setTrackVelocity (velocity))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

int TrackEngine::getTrackVelocity() const
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return stepSettings.getTrackVelocity();
}

bool TrackEngine::setTrackProbability (int percent)
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setTrackProbability (percent))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

int TrackEngine::getTrackProbability() const
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return stepSettings.getTrackProbability();
}

bool TrackEngine::setTrackToneHz (StepToneKind kind, int hz)
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setTrackToneHz (kind, hz))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

int TrackEngine::getTrackToneHz (StepToneKind kind) const
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return kind == StepToneKind::lowCut ? stepSettings.getTrackLowCutHz() : stepSettings.getTrackHighCutHz();
}

bool TrackEngine::setTrackLengthBasisPoints (int basisPoints)
{
    // A sample plays at most its whole region.
    if (sampleTrack.load (std::memory_order_acquire) && basisPoints > maxSampleLengthBasisPoints)
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setTrackLengthBasisPoints (basisPoints))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

bool TrackEngine::setTrackLengthSync (int index)
{
    const auto highest = sampleTrack.load (std::memory_order_acquire) ? maxLengthSyncIndex
                                                                      : maxInstrumentLengthSyncIndex;

    if (index < freeSync || index > highest)
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setTrackLengthSync (index))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

bool TrackEngine::setTrackStartMillionths (int millionths)
{
    if (! sampleTrack.load (std::memory_order_acquire))
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setTrackStartMillionths (millionths))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

bool TrackEngine::setTrackStartSync (int index)
{
    if (! sampleTrack.load (std::memory_order_acquire))
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setTrackStartSync (index))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

bool TrackEngine::setTrackFadeBasisPoints (StepParameterKind kind, int basisPoints)
{
    if (! sampleTrack.load (std::memory_order_acquire))
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setTrackFadeBasisPoints (kind, basisPoints))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

bool TrackEngine::setTrackSamplePlaybackMode (SamplePlaybackMode mode)
{
    if (! sampleTrack.load (std::memory_order_acquire))
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setTrackSamplePlaybackMode (mode))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

//==============================================================================
// Single-step overrides

bool TrackEngine::setStepMidiNoteOverride (int step, int note)
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setStepNoteOverride (step, note))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

bool TrackEngine::setStepVelocityOverride (int step, int velocity)
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setStepVelocityOverride (step, velocity))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

bool TrackEngine::setStepToneOverride (StepToneKind kind, int step, int hz)
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setStepToneOverride (kind, step, hz))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}

bool TrackEngine::setStepSamplePlaybackModeOverride (int step, SamplePlaybackMode mode)
{
    if (! sampleTrack.load (std::memory_order_acquire))
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! stepSettings.setStepSamplePlaybackModeOverride (step, mode))
        return false;

    publishStepSettingsPlaybackSnapshotUnlocked();
    return true;
}
} // namespace quenova
