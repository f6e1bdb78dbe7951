#pragma once

#include "engine/TrackEngine.h"

#include <cstdint>
#include <memory>

namespace quenova
{
/** The track engine's test seam: what no public operation shows or sets.

    - Writes stored track values that no setter accepts (out of range), to prove the read rules
      of the lock-free getters.
    - Reads the opaque-state sync bookkeeping, the callback gate and the audio-thread buffers'
      reservations, which only later stages and the audio thread use.
    - Pins the sample playback snapshot as the audio thread does, to make publications fail.
    Tests only; the engine names this struct a friend.
*/
struct TrackEngineTestAccess
{
    static void storeRawTrackValues (TrackEngine& engine, std::uint8_t playbackMode, std::uint8_t notePlaybackMode,
                                     std::uint8_t stepSpeed, std::uint16_t patternLength)
    {
        engine.playbackMode.store (playbackMode);
        engine.notePlaybackMode.store (notePlaybackMode);
        engine.stepSpeed.store (stepSpeed);
        engine.patternLength.store (patternLength);
    }

    static void setChildOperation (TrackEngine& engine, bool running)  { engine.childOperation.store (running ? 1 : 0); }
    static void setLoadGeneration (TrackEngine& engine, std::uint64_t generation) { engine.loadGeneration.store (generation); }

    static std::uint64_t opaqueChangeCounter (const TrackEngine& engine)          { return engine.opaqueChangeCounter.load(); }
    static std::uint64_t pendingChangeGeneration (const TrackEngine& engine)      { return engine.pendingChangeGeneration.load(); }
    static std::uint32_t opaqueSyncDueMilliseconds (const TrackEngine& engine)    { return engine.opaqueSyncDueMilliseconds.load(); }
    static bool isOpaqueSyncScheduled (const TrackEngine& engine)                 { return engine.opaqueSyncScheduled.load(); }
    static bool isOpaqueChangePendingWithoutGesture (const TrackEngine& engine)   { return engine.opaqueChangePendingWithoutGesture.load(); }
    static std::uint64_t sequenceCounter (const TrackEngine& engine)              { return engine.sequenceCounter.load(); }
    static int reportedLatencySamples (const TrackEngine& engine)                 { return engine.reportedLatencySamples.load(); }

    static std::weak_ptr<TrackEngine::AuthoringCallbackGate> gate (const TrackEngine& engine) { return engine.callbackGate; }

    static bool hasSavedChildSnapshot (TrackEngine& engine)
    {
        const juce::ScopedLock childSnapshotScope (engine.childSnapshotLock);
        return engine.savedChildSnapshot.has_value();
    }

    /** The two MIDI buffers only the audio thread fills. */
    static juce::MidiBuffer& childMidi (TrackEngine& engine)   { return engine.childMidi; }
    static juce::MidiBuffer& segmentMidi (TrackEngine& engine) { return engine.segmentMidi; }

    /** The sample playback mode of the step settings the audio thread would read now. */
    static SamplePlaybackMode publishedSamplePlaybackMode (const TrackEngine& engine)
    {
        const StepSettingsRing::Pin pin (engine.stepSettingsRing);
        return pin.value().samplePlaybackMode;
    }

    /** Pins the current sample playback slot as the audio thread would; release with the slot. */
    static int pinSamplePlayback (const TrackEngine& engine)             { return engine.samplePlayback.acquire(); }
    static void unpinSamplePlayback (const TrackEngine& engine, int slot) { engine.samplePlayback.release (slot); }
    static std::uint64_t currentSampleSerial (const TrackEngine& engine)
    {
        const decltype (engine.samplePlayback)::Pin pin (engine.samplePlayback);
        return pin.value().serial;
    }
};
} // namespace quenova
