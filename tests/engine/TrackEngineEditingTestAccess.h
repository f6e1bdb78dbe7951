#pragma once

#include "engine/TrackEngine.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>

namespace quenova
{
/** The editing tests' narrow way into a TrackEngine (a friend of the class).

    - The structural-edit and child-operation flags: a test holds them the way a concurrent
      structural edit or a child load would, without needing a second thread or a child.
    - The parameter-lock model and its publication: no public lock-editing operation exists
      yet, so the tests bind and capture locks here, under the engine's parameter-lock lock.
    - The requested edit target, which the runtime's edit target stands in for today.
    - The published slots: a reader pins a slot with the public acquire operations and reads
      it here, as the audio thread would.
*/
struct TrackEngineEditingTestAccess
{
    static std::atomic<std::uint8_t>& structuralEditFlag (TrackEngine& engine) { return engine.structuralEdit; }
    static std::atomic<std::uint8_t>& childOperationFlag (TrackEngine& engine) { return engine.childOperation; }
    static std::atomic<std::uint8_t>& captureSuspendedFlag (TrackEngine& engine) { return engine.captureSuspended; }
    static std::atomic<std::uint8_t>& storedPlaybackMode (TrackEngine& engine) { return engine.playbackMode; }

    static void requestEditTarget (TrackEngine& engine, int step) { engine.requestedEditTargetStep.store (step); }
    static int editTarget (const TrackEngine& engine) { return engine.getHostedParameterEditTarget(); }

    /** Binds one parameter (baseline 0.5), locks it to 0.9 on the given steps and publishes. */
    static void lockParameterOnSteps (TrackEngine& engine, std::initializer_list<int> steps)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        engine.parameterLocks.bind ({ { "cutoff", 0, 0.5f } }, true, false);

        for (const auto step : steps)
            engine.parameterLocks.capture ("cutoff", 0, step, 0.9f);

        engine.publishParameterLockPlaybackSnapshotUnlocked();
    }

    static bool hasLocks (TrackEngine& engine, int step)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        return engine.parameterLocks.hasLocks (step);
    }

    static StepMask stepsWithLocks (TrackEngine& engine)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        return engine.parameterLocks.stepsWithLocksMask();
    }

    /** The locked steps of the current parameter-lock snapshot, read through a reader pin. */
    static StepMask publishedLockedSteps (const TrackEngine& engine)
    {
        const TripleBufferedSnapshot<TrackEngine::ParameterLockPlaybackSnapshot, 3>::Pin pin (engine.parameterLockPlayback);
        return pin.value().lockedSteps;
    }

    static void publishParameterLocks (TrackEngine& engine)
    {
        const juce::ScopedLock parameterLockScope (engine.parameterLockLock);
        engine.publishParameterLockPlaybackSnapshotUnlocked();
    }

    static int acquireParameterLocks (const TrackEngine& engine) { return engine.parameterLockPlayback.acquire(); }
    static void releaseParameterLocks (const TrackEngine& engine, int slot) { engine.parameterLockPlayback.release (slot); }
    static int currentParameterLockSlot (const TrackEngine& engine) { return engine.parameterLockPlayback.currentSlot(); }

    /** Any slot, pinned or not: for single-threaded tests of what the writer left in it. */
    static const TrackEngine::ParameterLockPlaybackSnapshot& parameterLockSlot (const TrackEngine& engine, int slot)
    {
        return engine.parameterLockPlayback.get (slot);
    }

    static std::uint64_t parameterLockPublicationCounter (const TrackEngine& engine)
    {
        return engine.parameterLockPlayback.publishedCounter();
    }

    static std::uint64_t stepSettingsPublicationCounter (const TrackEngine& engine)
    {
        return engine.stepSettingsRing.publishedCounter();
    }

    /** A slot pinned by TrackEngine::acquireStepSettingsPlaybackSnapshot. */
    static const StepSettingsPlaybackSnapshot& stepSettingsSlot (const TrackEngine& engine, int slot)
    {
        return engine.stepSettingsRing.get (slot);
    }
};
} // namespace quenova
