#pragma once

#include "processor/PluginProcessor.h"
#include "ui/kit/HostedEditorWindow.h"
#include "ui/kit/TrackContextMenuCommand.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace quenova
{
/** Opens, re-fronts and dismounts the hosted instrument editor windows, one per track.

    Opening is not immediate: the track engine first starts an editor mount (a guarded period in
    which the child's reaction to its editor opening is observed and undone), the controller puts
    the child's editor into a hidden window and marks a reveal as pending, and the owner's
    service pass (serviceMount() on every pending session) shows the window out of the user's
    reach, then for real, once the mount reports that the child has settled. Closing runs the
    same protection the other way. The owner keeps one Session per track.

    Message thread only. The processor's track-list mutex is taken only around the comparison of
    the track at an index with a session's target, never while the engine or a window is called.
*/
class HostedEditorController
{
public:
    static constexpr std::uint64_t unknownPollValue = std::numeric_limits<std::uint64_t>::max();
    static constexpr double pollIntervalMilliseconds = 20.0;
    static constexpr double mountDeadlineMilliseconds = 15000.0;
    static constexpr double openAfterLoadDeadlineMilliseconds = 30000.0;

    struct Session
    {
        std::shared_ptr<PluginProcessor::TrackRuntime> target;
        std::unique_ptr<HostedEditorWindow> window;
        std::uint64_t windowLoadGeneration = 0;

        // Set by the instrument load controller, read by the owner's service pass.
        std::uint64_t openAfterLoadSerial = 0;
        bool openAfterLoad = false;
        double openAfterLoadDeadline = 0.0;

        bool revealPending = false;
        std::uint64_t mountLoadGeneration = 0;
        std::uint64_t mountTopologyGeneration = 0;
        std::int32_t mountEditTarget = -1;
        std::int32_t pendingEditTarget = -1;
        std::int32_t parkedCommand = 0;
        bool hasParkedCommand = false;
        std::uint64_t mountId = 0;
        std::uint64_t mountChangeCount = unknownPollValue;
        std::uint64_t mountRevision = unknownPollValue;
        bool primed = false;
        double nextPollAt = 0.0;
        std::int32_t stablePolls = 0;
        double mountDeadline = 0.0;
        bool closeRequested = false;
    };

    explicit HostedEditorController (PluginProcessor&);
    ~HostedEditorController();

    /** True when the window is showing, fronted, or its reveal is under way. */
    bool open (int trackIndex, Session&);
    /** True when the session is reset; false when the engine refused to start or finish the
        closing mount (the session then stays pending and a retry 20 ms later is requested). */
    bool dismount (int trackIndex, Session&, bool destroyWindow);
    /** Cancels a pending mount and resets the session, or schedules a retry in 20 ms. */
    void cancelReveal (int trackIndex, Session&);

    /** One step of the owner's service pass for a session whose reveal is pending: polls the
        mount at most every 20 ms, closes the window when the track, the layout, the instrument or
        the edit target changed or the mount did not settle within 15 s, primes the window after
        a run of equal settled polls and reveals it on the next. A window without a mount id
        waits for its instrument's authoring revision to stay equal while settled, and is shown
        after 15 s in any case. The owner handles a session whose window lost its editor (a
        close or cancellation still to finish) before calling this. */
    void serviceMount (int trackIndex, Session&);

    /** The owner's reopen after a load: opens the editor once `state` (taken with the load
        controller's topology token) shows the instrument the request waits for. Returns true
        when the request is over (opened, or given up after 30 s or when another instrument
        took its place), false while it keeps waiting. */
    bool serviceOpenAfterLoad (int trackIndex, Session&, const PluginProcessor::HostedPluginLoadState& state);

    PluginProcessor& processor;
    std::function<bool()> canOpenEditors;
    std::function<std::uint64_t()> currentTopologyGeneration;
    std::function<void()> requestService;
    std::function<bool (int, TrackContextMenuCommand)> runParkedCommand;
    std::function<void (HostedEditorWindow&)> onWindowClose;
    std::function<void (HostedEditorWindow&)> onWindowEscape;

private:
    std::shared_ptr<PluginProcessor::TrackRuntime> currentTrackAt (int trackIndex) const;
    bool bindSessionToTrack (int trackIndex, Session&);
    bool isCurrentTarget (int trackIndex, const Session&) const;
    std::unique_ptr<HostedEditorWindow> createWindow (int trackIndex);
    void recordReveal (Session&, std::uint64_t loadGeneration, std::uint64_t mountId,
                       const HostedPluginRuntime::EditorMountPoll&);
    void recordMountStart (Session&, std::uint64_t loadGeneration, std::uint64_t topology, std::uint64_t mountId);
    void scheduleRetry (Session&);
    bool isMountStillValid (int trackIndex, Session&);
    void primeOrReveal (int trackIndex, Session&, const HostedPluginRuntime::EditorMountPoll&);
    void serviceWindowWithoutMount (Session&, double now);
    std::uint64_t topologyGeneration() const;
    static std::uint64_t loadGenerationOf (const Session&);
    static int editTargetOf (const Session&);
    static bool hasEngine (const Session&) noexcept;
    static void resetSession (Session&);

    JUCE_DECLARE_NON_COPYABLE (HostedEditorController)
};
} // namespace quenova
