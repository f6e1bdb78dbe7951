#pragma once

#include "processor/PluginProcessor.h"
#include "ui/kit/FileChooserLauncher.h"
#include "ui/kit/HostedEditorController.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quenova
{
/** Loads the instrument files the user chooses into tracks, one load per track at a time.

    The editor hands it the chosen file; the controller closes the track's hosted editor window,
    starts the load through the processor only while the track's engine is idle and no editor
    mount runs, keeps at most one further file waiting per track (the last choice wins), watches
    the load finish by polling, and when the load it started was applied arms the reopen of the
    hosted editor for the new instrument. Every request is bound to the track layout of the moment
    the file was chosen: inserting, duplicating or removing tracks meanwhile drops it. A load the
    engine refuses because it is busy keeps its file waiting, with the reason in the track's
    status text, instead of losing the user's choice.

    One controller serves all tracks; the per-track state lives in a Session the editor keeps
    next to the track's HostedEditorController::Session. Message thread only.
*/
class InstrumentLoadController
{
public:
    struct Session
    {
        std::unique_ptr<juce::FileChooser> chooser;
        std::optional<juce::File> pendingFile;
        bool loadInFlight = false;
        std::uint64_t topologyToken = 0;
        std::uint64_t expectedRevision = 0;
    };

    InstrumentLoadController (PluginProcessor&, HostedEditorController&);
    ~InstrumentLoadController();

    /** Takes the file the user chose for a track and starts or queues its load. */
    void load (int trackIndex, const juce::File&, Session&, HostedEditorController::Session&);
    /** Moves the track's load on: called by load(), by the owner's asynchronous update for every
        track, and by itself when a load ended at once. */
    void service (int trackIndex, Session&, HostedEditorController::Session&);

    /** True while the session has a file waiting or a load running: the owner keeps requesting
        service passes meanwhile. */
    static bool needsService (const Session&) noexcept;

    /** The chooser for instrument files. VST3 plug-ins are bundle folders, so folders can be
        chosen too; Audio Unit bundles only on macOS. */
    static FileChooserRequest instrumentChooserRequest();
    static constexpr int instrumentChooserFlags = juce::FileBrowserComponent::openMode
                                                  | juce::FileBrowserComponent::canSelectFiles
                                                  | juce::FileBrowserComponent::canSelectDirectories;
    static juce::String instrumentFilePatterns();
    /** The folders where this platform keeps instrument plug-ins, most personal first. */
    static juce::Array<juce::File> instrumentFolders (const juce::File& home);
    /** The first of `candidates` that is an existing folder, else `fallback`. */
    static juce::File firstExistingFolder (const juce::Array<juce::File>& candidates, const juce::File& fallback);

    PluginProcessor& processor;
    HostedEditorController& hostedEditors;
    std::function<bool()> isTopologyCurrent;
    std::function<std::uint64_t()> getTopologyGeneration;
    std::function<bool (int)> isTrackAvailable;
    std::function<void()> requestService;
    std::function<void (int)> onLoadCompleted;

private:
    bool isTrackReady (int trackIndex) const;
    void finishLoadInFlight (int trackIndex, Session&, HostedEditorController::Session&,
                             const PluginProcessor::HostedPluginLoadState&);
    void startWaitingFile (int trackIndex, Session&, HostedEditorController::Session&);
    static bool isEditorMountBlocking (const PluginProcessor&, int trackIndex, std::uint64_t token,
                                       const HostedEditorController::Session&);
    static void resetSession (Session&, HostedEditorController::Session&);

    JUCE_DECLARE_NON_COPYABLE (InstrumentLoadController)
};
} // namespace quenova
