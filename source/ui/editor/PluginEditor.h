#pragma once

#include "engine/RecorderEvent.h"
#include "model/StepMask.h"
#include "processor/PluginProcessor.h"
#include "ui/kit/FileChooserLauncher.h"
#include "ui/kit/HelpTooltipWindow.h"
#include "ui/kit/HostedEditorController.h"
#include "ui/kit/LookAndFeel.h"
#include "ui/kit/MenuHost.h"
#include "ui/kit/RotarySlider.h"
#include "ui/kit/ScreenPresence.h"
#include "ui/kit/TrackContextMenuCommand.h"
#include "ui/kit/TrackButtons.h"
#include "ui/modulation/ModulationMatrixPanel.h"
#include "ui/modulation/ParameterLearnController.h"
#include "ui/track/InspectorDisplayPanel.h"
#include "ui/track/InstrumentLoadController.h"
#include "ui/track/SampleWaveformDisplay.h"
#include "ui/track/SequencerTrackComponent.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace quenova
{
/** The plug-in's editor window: the header (brand, tempo, scale, transport, macro knobs, OUTPUT,
    undo, redo, HELP), the inspector, the modulation matrix and the scrolling list of track rows.

    It keeps no model state: a 33 ms tick reads the processor's published values and getters and
    pushes what changed into the views, and every edit goes through the processor's editing
    operations. One TrackUiSession per processor track owns the track's row and its hosted-editor
    and instrument-load sessions; sessions follow the processor's track-layout revision.

    Message thread only. The host owns and deletes it, at any moment, also in the middle of a
    drag: the destructor closes every gesture the editor opened.
*/
class PluginEditor : public juce::AudioProcessorEditor,
                     public juce::Timer,
                     public juce::AsyncUpdater,
                     public CalloutAnchorEditor
{
public:
    static constexpr int minimumWidth = 1280, maximumWidth = 1920;
    static constexpr int minimumHeight = 388, maximumHeight = 900;
    static constexpr int defaultWidth = 1600;
    static constexpr int rowPitch = 126, rowHeight = 118;
    static constexpr int tickMilliseconds = 33;

    explicit PluginEditor (PluginProcessor&);
    ~PluginEditor() override;

    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void resized() override;
    void timerCallback() override;
    void handleAsyncUpdate() override;

    HelpTooltipWindow& getHelpTooltipWindow() noexcept override { return helpTooltipWindow; }
    bool isHelpModeOn() const noexcept { return helpModeOn; }
    void setHelpModeForTesting (bool shouldBeOn)
    {
        helpModeOn = shouldBeOn;
        helpTooltipWindow.helpSwitched();
    }

    /** The height that shows every track row without scrolling, within the limits. */
    static int defaultHeightFor (int trackCount) noexcept;

    void refreshPlayView();
    void refreshRecorderView();
    /** Off, live recording or the step recorder, always into the inspector's track; anything
        but off without a valid inspector track switches the recorder off. */
    void setRecorderMode (RecorderMode requested);
    void showRecorderMenu();
    void showScaleSelectionMenu();
    void synchroniseTrackTopology (bool resizeToFit);
    void refreshTrack (int trackIndex);
    void closeTrackTransientUi();
    /** Opens (or brings forward) the track's hosted editor window; false for a track the editor
        does not show or an editor that cannot open now. */
    bool openHostedEditor (int trackIndex);
    void performHistoryNavigation (bool redo);
    void rebuildTrackSessions();
    void updateInspectorSelection();
    void refreshInspector();

    /** One open knob drag of a track row's volume or pan. */
    struct MixGesture
    {
        bool active = false;
        bool blocked = false;
        int trackIndex = -1;
        std::uint64_t topologyGeneration = 0;
    };

    /** One open drag of an inspector knob. */
    struct InspectorGesture
    {
        bool active = false;
        bool blocked = false;
        std::int32_t trackIndex = -1;
        StepMask steps;
        std::uint64_t topologyGeneration = 0;
    };

    /** The running step-painting drag. */
    struct StepBrush
    {
        bool active = false;
        bool paintValue = false;
        bool selecting = false;
        int trackIndex = -1;
        int pointerIndex = -1;
        std::uint64_t topologyGeneration = 0;
        juce::Point<float> lastPosition;
    };

    struct TrackUiSession
    {
        std::unique_ptr<SequencerTrackComponent> component;
        HostedEditorController::Session hostedEditor;
        InstrumentLoadController::Session instrumentLoad;
        std::unique_ptr<juce::FileChooser> sampleChooser;
        int shownPlayingStep = -1;
        int shownEditTargetStep = -1;
        StepMask shownLockedSteps;
        StepMask shownOverriddenSteps;
        PlaybackMode shownPlaybackMode = PlaybackMode::forward;
        int shownVisibleLength = -1;
        int shownPatternLength = -1;
        float shownModulatedVolume = std::numeric_limits<float>::quiet_NaN();
        float shownVolume = std::numeric_limits<float>::quiet_NaN();
        int shownModulatedPan = std::numeric_limits<int>::min();
        int shownPan = std::numeric_limits<int>::min();
        std::uint8_t shownVolumeSources = 0;
        std::uint8_t shownPanSources = 0;
        juce::String shownName;
        juce::String sampleViewKey;
        SampleWaveformDisplay::ViewRange sampleView { 0.0, 1.0 };
        std::uint64_t trackRuntimeId = 0;
        int rowNumber = 0;
        // Not in the row caches above: the hosted plug-in revision this session last saw, and
        // whether the refresh has pushed anything yet (the first refresh pushes everything).
        std::uint64_t lastSeenHostedRevision = 0;
        bool refreshed = false;
    };

private:
    friend struct PluginEditorTestAccess;
    friend struct PluginEditorHeaderTestAccess;
    friend struct PluginEditorInspectorTestAccess;
    friend struct PluginEditorInspectorBenchAccess;
    friend struct PluginEditorChoosersTestAccess;

    // Construction (PluginEditor.cpp)
    void setUpControllers();
    void setUpHeaderLabels();
    void setUpScaleButton();
    void setUpInspector();
    void setUpMatrixToggle();
    void setUpMacroKnobs();
    void setUpMatrixPanel();
    void setUpOutput();
    void setUpTrackList();
    void setUpHistoryAndTransportButtons();
    void discardQueuedRecorderEvents();
    void endOpenGestures();

    // Layout (PluginEditorLayout.cpp)
    void layOutHeader (int innerW, int innerH, int headerH, int brandW);
    void layOutContent (int innerW, int innerH, int headerH, int barY);
    void layOutTrackRows();

    // Tick (PluginEditorTick.cpp)
    bool isHiddenFromView();
    /** What a track's refresh does that does not wait for the window: the hosted child's
        parameter changes, and closing the editor window of a replaced instrument. */
    void serviceTrack (int trackIndex, TrackUiSession&);
    void publishNoteEntryHold();
    void refreshHistoryButtons();
    void requestServiceWhenWorkWaits();
    void keepFocusedTrackControlVisible();
    void refreshTempoLabel();
    void refreshScaleButton();
    bool sessionsMatchProcessor() const;
    bool isTrackValid (int trackIndex) const;
    /** The session of a valid track that has a row; null otherwise. */
    TrackUiSession* findSessionWithRow (int trackIndex);
    void refreshTrackRowCaches (int trackIndex, TrackUiSession&);
    void refreshTrackNameAndKind (int trackIndex, TrackUiSession&);

    // Track sessions and row wiring (PluginEditorTracks.cpp)
    void adoptOldSessions (std::vector<TrackUiSession>& old, std::vector<TrackUiSession>& fresh);
    void wireTrackSession (int trackIndex, TrackUiSession&);
    void wireRowActions (int trackIndex, SequencerTrackComponent&);
    void wireRowMix (int trackIndex, SequencerTrackComponent&);
    void wireRowPattern (int trackIndex, SequencerTrackComponent&);
    void pushMixDisplay (int trackIndex, TrackUiSession&);
    void handleMixGesture (int trackIndex, ModulationDestination, bool begins, std::uint64_t capturedGeneration);
    void handleMixAction (int trackIndex, TrackMixAction);
    void handleMixValue (int trackIndex, ModulationDestination, float value);
    void handleMixReset (int trackIndex, ModulationDestination);
    void showPlaybackMode (int trackIndex, PlaybackMode);
    void handleTrackSelect (int trackIndex);
    void handleTrackMutation (int trackIndex, TrackMutationAction);
    void closeMixGestures();
    bool rowCheck (int trackIndex, const SequencerTrackComponent* row, std::uint64_t capturedGeneration) const;

    // Entry points of the row callbacks, each guarded against stale calls
    void chooseSample (int trackIndex);
    void choosePlugin (int trackIndex);
    void addModulatorToTarget (int trackIndex, ModulationDestination, int source);
    void clearTargetModulation (int trackIndex, ModulationDestination);
    void handleTrackPatternShift (int trackIndex, PatternShiftDirection);
    void handleTrackPatternFill (int trackIndex, PatternFillPreset);
    void handleStepInteraction (int trackIndex, int step, StepClickAction);
    bool handleStepBrush (int trackIndex, int step, StepBrushPhase, const juce::MouseEvent&);
    void showTrackContextMenu (int trackIndex, TrackNumberButton&);
    void handleTrackPageMenuAction (int trackIndex, int page, TrackPageMenuAction);

    // Steps, selection, drag brush, pattern/page/clipboard commands and the track, output,
    // MIDI input and step menus (PluginEditorSteps.cpp, PluginEditorPatternCommands.cpp,
    // PluginEditorTrackMenus.cpp)
public:
    void selectStepForInspector (int trackIndex, int step);
    void toggleStepForInspector (int trackIndex, int step);
    void applyStepEnabled (int trackIndex, TrackUiSession&, int step, bool enabled);
    void paintStepsAlongBrushPath (juce::Point<float> from, juce::Point<float> to);
    bool applyTrackPatternCommand (int trackIndex, TrackUiSession&, TrackContextMenuCommand);
    void showTrackMidiInputMenu (int trackIndex, TrackNumberButton&, std::uint64_t capturedGeneration);
    void showTrackAudioOutputMenu (int trackIndex, juce::Button&, std::uint64_t capturedRevision);
    void showStepContextMenu (int trackIndex, int step);

private:
    bool stepSessionCheck (int trackIndex) const;
    bool menuCheck (int trackIndex, std::uint64_t capturedGeneration) const;
    void runStepClick (int trackIndex, int step, StepClickAction);
    void toggleStepEditFocus (int trackIndex, TrackUiSession&, int step);
    void pushPlaybackDisplay (int trackIndex, TrackUiSession&);
    /** The brush entry point, with the mouse input source index passed in so that a second
        source can be tested: JUCE cannot fabricate one. */
    bool runStepBrush (int trackIndex, int step, StepBrushPhase, int pointerIndex, juce::Point<float> contentPosition,
                       juce::ModifierKeys, juce::Time mouseDownTime);
    void endStepBrush();
    void mirrorStepEnabled (SequencerTrackComponent&, int step, bool enabled);
    bool setSelectionMembership (int step, bool member);
    void moveStepRecorderCursor (int trackIndex, int step);
    void refreshTrackAndInspector (int trackIndex);
    void runPatternShift (int trackIndex, PatternShiftDirection);
    void runPatternFill (int trackIndex, PatternFillPreset);
    void runPageMenuAction (int trackIndex, int page, TrackPageMenuAction);
    void serviceParkedTrackCommand (int trackIndex, TrackUiSession&);
    void openTrackContextMenu (int trackIndex, TrackNumberButton&);
    void handleTrackMenuResult (int trackIndex, TrackNumberButton&, std::uint64_t capturedGeneration, int id);
    void handleAudioOutputMenuResult (int trackIndex, int busCount, std::uint64_t capturedRevision, int id);
    void handleStepMenuResult (int trackIndex, int step, int id);
    void refreshAfterStepMenu (int trackIndex, int step);

    friend struct PluginEditorStepsTestAccess;
    juce::Time lastStepRecorderPressTime;

    // Header controls (PluginEditorHeader.cpp, PluginEditorScale.cpp)
    void handleRecordClick (RecordClickAction);
    void handleRecordSkip();
    void handleRecorderMenuResult (int id);
    void restartStepRecorderCursor();
    int findRecorderTrackIndex() const;
    void togglePlay();
    void togglePlayMode();
    void toggleModulationMatrix();
    void handleHelpToggle();
    void handleScaleMenuResult (int id, std::uint64_t capturedToken);

    // Header knobs and inspector gestures (PluginEditorKnobs.cpp)
    // Slots 0..7 are the macro sources, slot 8 the master output.
    static constexpr int outputSlot = 8;
    juce::RangedAudioParameter* automatableParameter (int slot) const;
    PluginProcessor::AutomatableHistoryGesture& automatableGesture (int slot);
    void handleAutomatableDragStart (int slot);
    void handleAutomatableDragEnd (int slot);
    void handleAutomatableValueChange (int slot, double plainValue);
    void endAutomatableDrags();
    void handleInspectorKnobGesture (int slot, bool began);
    void cancelInspectorSelectionGestures();
    void syncHeaderKnobsWithParameters();

    // Inspector binding, inspector edits and modulation assignment from controls
    // (PluginEditorInspector.cpp, PluginEditorInspectorEdits.cpp, PluginEditorModulationAssignment.cpp)
    bool inspectorLayoutMatches() const;
    int inspectorFocusStep() const noexcept;
    bool hasInspectorStepSelection() const noexcept;
    /** Pushes the whole target; false when the track vanished mid-refresh. */
    bool bindInspectorTarget();
    void bindInspectorSample (int trackIndex, bool sampleTrack);
    void storeInspectorSampleView (std::uint64_t key, SampleWaveformDisplay::ViewRange);
    static int inspectorSlotFor (StepParameterKind) noexcept;
    bool resolveInspectorSlotTarget (int slot, int& trackIndex, StepMask& steps) const;
    bool resolveInspectorGestureTarget (StepParameterKind, int& trackIndex, StepMask& steps) const;
    bool inspectorSelectionTarget (int& trackIndex, StepMask& steps) const;
    bool inspectorShowsSampleTarget (int trackIndex) const;
    void setUpInspectorCallbacks();
    void finishInspectorEdit();
    void handleInspectorValueChanged (int slot, int value);
    void handleInspectorSyncChanged (int slot, int index);
    void handleInspectorToneChanged (StepToneKind, int hz);
    void handleInspectorFadeChanged (StepParameterKind, int basisPoints);
    void clearInspectorValue (int slot);
    void clearInspectorFade (StepParameterKind);
    void clearInspectorTone (StepToneKind);
    void handleInspectorPatternLengthChanged (int steps);
    void handleInspectorNoteModeChanged (NotePlaybackMode);
    void handleInspectorStepSpeedChanged (StepSpeed);
    void handleInspectorSamplePlaybackModeChanged (SamplePlaybackMode, bool clear);
    void openInspectorAudioOutputMenu (juce::Button&);
    void showSamplePlaybackModeMenu (SamplePlaybackModeButton&);
    void handleInspectorRandomize (StepParameterKind, StepRandomizationScope, StepRandomizationConstraint,
                                   StepNoteRandomizationRange);
    bool mayAssignModulation (int trackIndex, ModulationDestination) const;
    void refreshAfterModulationAssignment (int trackIndex);
    void addModulatorFromControl (int trackIndex, ModulationDestination, int source);
    void clearModulationFromControl (int trackIndex, ModulationDestination);

    // Controllers and the asynchronous update (PluginEditorControllers.cpp)
    ParameterLearnController::Host makeLearnHost();
    /** Triggers the asynchronous update, except from inside it: work it leaves waiting is
        retried by the next tick, never in a loop of the message thread. */
    void requestControllerService();
    int findHostedEditorSession (const HostedEditorWindow&) const;
    void handleHostedEditorWindowClosed (HostedEditorWindow&);
    void handleHostedEditorWindowEscape (HostedEditorWindow&);
    void serviceTrackSession (int trackIndex, TrackUiSession&);
    bool serviceParkedHostedWork (int trackIndex, TrackUiSession&);
    void serviceReopenAfterLoad (int trackIndex, TrackUiSession&);
    void serviceHostedEditorMount (int trackIndex, TrackUiSession&);
    void finishInterruptedMount (int trackIndex, TrackUiSession&);
    static bool hasWaitingWork (const TrackUiSession&);
    bool servicingControllers = false;

    // Instrument and sample file choosing (PluginEditorFileChoosers.cpp)
    bool chooserCheck (int trackIndex) const;
    bool chooserResultCheck (int trackIndex, std::uint64_t capturedGeneration) const;
    void handleSampleChosen (int trackIndex, std::uint64_t capturedGeneration, const juce::File&);
    void handlePluginChosen (int trackIndex, std::uint64_t capturedGeneration, const juce::File&);
    FileChooserRequest sampleChooserRequest (int trackIndex) const;

    // Recorder events and note entry (PluginEditorNotes.cpp)
    friend struct PluginEditorNotesTestAccess;
    /** A live-recorded key that is down: where it started, and the step it was written to. */
    struct LiveHeldNote
    {
        bool active = false;
        bool hasStep = false;
        int step = -1;
        double startPosition = 0.0;
        double stepDuration = 0.0;
    };

    /** A recorded note-on, kept to recognise the same note-on reported twice. */
    struct RecordedNoteOn
    {
        bool used = false;
        std::int32_t pass = 0;
        std::int64_t absoluteStep = 0;
        double stepDuration = 0.0;
    };

    struct LiveRecordingTrackNotes
    {
        std::array<LiveHeldNote, 128> heldNotes {};
        std::array<RecordedNoteOn, 64> recentNoteOns {};
        int recentWriteIndex = 0;
    };

    /** Tick steps: the recorder follows the selection or stops, the queued events become step
        edits, and the live take's gesture closes once its transport run is over. Returns true
        when a note-on or note-off was drained. */
    bool serviceRecorder();
    void followRecorderTarget();
    bool drainRecorderEventsOfTracks();
    void handleRecorderEvent (int trackIndex, std::uint64_t trackId, bool stepMode, const RecorderEvent&);
    static bool isRepeatedNoteOn (const LiveRecordingTrackNotes&, const RecorderEvent&);
    void handleLiveNoteOn (int trackIndex, LiveRecordingTrackNotes&, const RecorderEvent&);
    void handleLiveNoteOff (int trackIndex, LiveHeldNote, const RecorderEvent&);
    void handleStepRecorderNoteOn (int trackIndex, const RecorderEvent&);
    void handleStepRecorderRest();
    void keepLiveRecordingGesture (std::int32_t transportGeneration);
    void closeLiveRecordingGesture();
    bool isLiveRecordingRunCurrent() const;
    void countDownLiveRecordingGesture();
    /** Tick step: a key played while a step button is held (or, with the recorder idle, while
        steps are selected) sets that step's note. */
    void applyNoteEntry();
    SequencerStepButton* findHeldNoteEntryButton (int& trackIndex);

    std::map<std::uint64_t, LiveRecordingTrackNotes> liveRecordingNotes;

    //==============================================================================
    // 1-4
    PluginProcessor& processor;
    HostedEditorController hostedEditorController;
    InstrumentLoadController instrumentLoadController;
    ParameterLearnController parameterLearnController;
    // 5-18
    LookAndFeel lookAndFeel;
    juce::Label brandNameLabel, brandAccentLabel, tempoLabel;
    ScaleSelectorButton scaleSelectorButton { "Global scale", lookAndFeel };
    InspectorDisplayPanel inspectorPanel { lookAndFeel };
    juce::TextButton modulationMatrixToggle;
    std::array<juce::Label, 8> modulationSourceLabels;
    std::array<RotarySlider, 8> modulationSourceKnobs;
    ModulationMatrixPanel modulationMatrixPanel { processor, lookAndFeel };
    juce::Label outputLabel;
    RotarySlider outputKnob;
    juce::Component trackListContent;
    juce::Viewport trackViewport;
    // 19-25
    std::vector<TrackUiSession> trackSessions;
    HistoryButton undoButton { "Undo Quenova edit" }, redoButton { "Redo Quenova edit" };
    juce::TextButton helpButton;
    PlayButton playButton { "Play" };
    juce::TextButton playModeButton;
    RecordButton recordButton { "Record" };
    juce::TextButton recordSkipButton;
    // 26-55
    juce::Component::SafePointer<juce::Component> focusedTrackControl;
    float shownOutputGain = std::numeric_limits<float>::quiet_NaN();
    std::array<float, 8> shownModulationSourceValues;
    int shownTempoMilli = -1;
    int shownScaleCode = -1;
    std::uint64_t scaleMenuToken = 0;
    int selectedTrack = -1;
    StepMask selectedSteps;
    std::array<int, 256> selectionOrder {};
    int selectionCount = 0;
    std::uint32_t seenNoteEntryPacket = 0;
    RecorderMode recorderMode = RecorderMode::off;
    std::uint64_t recorderTrackId = 0;
    bool recorderGestureOpen = false;
    int recorderGestureGeneration = 0;
    int recorderIdleTicks = 0;
    int recordBlinkTicks = 0, playBlinkTicks = 0;
    std::array<juce::Rectangle<int>, 2> headerDividers;
    int stepRecorderCursor = 0;
    int shownStepRecorderCursor = -1;
    std::array<bool, 128> stepRecorderHeldNotes {};
    int stepRecorderHeldCount = 0;
    std::uint64_t knownTopologyGeneration = 0;
    bool modulationMatrixVisible = false;
    std::array<InspectorGesture, 10> inspectorGestures {};
    std::vector<MixGesture> volumeGestures, panGestures;
    StepBrush stepBrush;
    std::array<bool, 9> automatableDragOpen {};
    bool helpModeOn = false;
    HelpTooltipWindow helpTooltipWindow;
    ScreenPresence screenPresence { *this };
    bool recordedNotesAwaitInspector = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginEditor)
};
} // namespace quenova
