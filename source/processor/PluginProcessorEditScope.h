#pragma once

#include "processor/PluginProcessor.h"

#include <memory>
#include <mutex>

namespace quenova
{
/** One editing call's frame, on the message thread.

    Single-setting: copies the track's pointer; open() begins the host-state gesture.
    Guarded: first tries the state lock and refuses during a host restore, notes the restore
    generation, and open() re-checks after beginning the gesture that no restore began and the
    same track object is still at the index.
    A refused scope opens no gesture. The destructor closes an opened gesture, then releases the
    state lock, on every way out.
*/
class PluginProcessor::EditScope
{
public:
    enum class Kind
    {
        single,
        guarded
    };

    EditScope (PluginProcessor& owner, int trackIndex, Kind kindToUse)
        : processor (owner), index (trackIndex), kind (kindToUse)
    {
        if (kind == Kind::guarded)
        {
            stateScope = std::unique_lock (processor.stateLock, std::try_to_lock);

            if (! stateScope.owns_lock() || processor.hostStateRestoreInProgress.load())
                return;
        }

        runtime = processor.getTrackRuntime (index);
        restoreGeneration = processor.hostStateRestoreGeneration.load();
    }

    ~EditScope()
    {
        if (gestureOpen)
            processor.endHostStateChangeGesture (false);
    }

    EditScope (const EditScope&) = delete;
    EditScope& operator= (const EditScope&) = delete;

    /** The track, or null when the edit was refused before any gesture. */
    TrackRuntime* track() const noexcept { return runtime.get(); }
    TrackEngine& engine() const noexcept { return *runtime->engine; }

    /** Begins the gesture; false when the engine must not be called (the gesture still closes). */
    bool open()
    {
        if (runtime == nullptr)
            return false;

        processor.beginHostStateChangeGesture();
        gestureOpen = true;

        if (kind == Kind::single)
            return true;

        return processor.hostStateRestoreGeneration.load() == restoreGeneration
            && ! processor.hostStateRestoreInProgress.load() && processor.getTrackRuntime (index) == runtime;
    }

    void markChangedIf (bool changed)
    {
        if (changed && gestureOpen)
            processor.markHostStateChanged();
    }

private:
    PluginProcessor& processor;
    const int index;
    const Kind kind;
    std::unique_lock<std::recursive_mutex> stateScope;
    std::shared_ptr<TrackRuntime> runtime;
    std::uint64_t restoreGeneration = 0;
    bool gestureOpen = false;
};
} // namespace quenova
