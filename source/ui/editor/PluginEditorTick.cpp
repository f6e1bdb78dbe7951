/*
 * Carries processor state into the editor's widgets on a timer, and also holds the steps that
 * rebuild the track rows and walk the undo history. timerCallback first brings trackSessions into
 * line with the processor's track layout, because the per-track loops after it address sessions by
 * index. Each session stores what its row last showed, and the refresh methods read the processor,
 * work out the modulated values and update the row from there. Values shared through atomics are
 * loaded with acquire and stored with release. Undo and redo call the same synchronise and refresh
 * methods directly instead of waiting for the next tick.
 */
#include "ui/editor/PluginEditor.h"

#include <cmath>
#include <utility>

/*  Implementation notes

    The tick compares before it pushes: every cache starts at a value no real state has, so the
    first tick pushes everything and an idle tick repaints only the blinking buttons and the
    fading playhead trails.

    A window nobody can see (minimised, or hidden by a host that closes plug-in windows by hiding
    them) is not painted: the tick then does only what cannot wait for the window, which is
    everything that edits or services the model (parameter learn, recorded notes, note entry,
    hosted parameter changes, a replaced instrument's editor window, the asynchronous work), and
    the views catch up from their caches on the first tick the window shows again.
*/

namespace quenova
{
namespace
{
// Clamps to -limit..limit. Non-finite input is caught first because jlimit compares with < and
// would let a NaN through; infinities also become neutral rather than the nearest limit.
float clampedOrNeutral (float value, float limit, float neutral)
{
    return std::isfinite (value) ? juce::jlimit (-limit, limit, value) : neutral;
}

// Turns a modulation offset into a signed fraction of its full scale, so 12 of 24 gives 0.5. The
// result is not limited to -1..1; callers clamp the value they derive from it. Zero stands for no
// modulation when the division is not finite.
float modulationAmount (float modulation, float fullScale)
{
    const auto amount = modulation / fullScale;
    return std::isfinite (amount) ? amount : 0.0f;
}

// Negative values are mirrored before floor so both signs round alike: 2.5 gives 3 and -2.5 gives
// -3, where floor (value + 0.5) alone would give -2.
int roundHalfAwayFromZero (double value)
{
    return static_cast<int> (value < 0.0 ? -std::floor (-value + 0.5) : std::floor (value + 0.5));
}

// Formats thousandths of a BPM with up to two decimals: 120000 gives "120 BPM" and 98500 gives
// "98.5 BPM". Values below 1 give the dashes.
juce::String tempoText (int milliBpm)
{
    const auto bpm = milliBpm / 1000.0;

    if (milliBpm < 1 || ! std::isfinite (bpm) || bpm <= 0.0)
        return "-- BPM";

    auto text = juce::String (bpm, 2);

    // Zeros are trimmed only after a decimal point has been found; without that test a plain "120"
    // would shrink to "12".
    if (text.containsChar ('.'))
        text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");

    return text + " BPM";
}

// Compared without regard to case in refreshTrackNameAndKind, which shows "NO INSTRUMENT" in place
// of this status text.
const juce::String noInstrumentStatus { "No child instrument loaded" };
} // namespace

//==============================================================================
void PluginEditor::timerCallback()
{
    // Must come first: the calls below walk trackSessions by track index and need it to match the
    // processor. False keeps the window height as it is.
    synchroniseTrackTopology (false);
    parameterLearnController.service();
    publishNoteEntryHold();
    // serviceRecorder() stands on the left of || so that short-circuiting cannot skip it. The flag
    // stays set across hidden ticks until a visible tick consumes it.
    recordedNotesAwaitInspector = serviceRecorder() || recordedNotesAwaitInspector;

    const auto hidden = isHiddenFromView();
    inspectorPanel.setWindowOnScreen (! hidden);

    if (hidden)
    {
        applyNoteEntry();

        // The size is read again on every pass and findSessionWithRow checks each index, so a
        // track without a row is passed over.
        for (int i = 0; i < static_cast<int> (trackSessions.size()); ++i)
            if (auto* session = findSessionWithRow (i))
                serviceTrack (i, *session);

        requestServiceWhenWorkWaits();
        return;
    }

    // Runs 0 to 29 and is advanced before refreshRecorderView, which derives the blink phase from
    // it and may set it back to 0.
    recordBlinkTicks = (recordBlinkTicks + 1) % 30;
    refreshRecorderView();

    // exchange reads and clears the flag in one step, so a batch of recorded notes updates the
    // inspector selection once, however many hidden ticks it waited through.
    if (std::exchange (recordedNotesAwaitInspector, false))
    {
        updateInspectorSelection();
        refreshInspector();
    }

    playBlinkTicks = (playBlinkTicks + 1) % 30;
    refreshPlayView();
    applyNoteEntry();
    refreshHistoryButtons();

    for (int i = 0; i < static_cast<int> (trackSessions.size()); ++i)
    {
        // The trail moves on before refreshTrack hands the row its current playing step.
        if (auto& row = trackSessions[static_cast<std::size_t> (i)].component)
            row->advancePlaybackTrail();

        refreshTrack (i);
    }

    requestServiceWhenWorkWaits();
    keepFocusedTrackControlVisible();
    refreshTempoLabel();
    refreshScaleButton();

    // The matrix is polled only while it is open; closed, it costs the tick nothing.
    if (modulationMatrixVisible)
        modulationMatrixPanel.refresh();

    refreshInspector();
}

bool PluginEditor::isHiddenFromView()
{
    // Without a window (before a host attaches it, or drawn into an image) the views are kept
    // current all the same.
    return getPeer() != nullptr && ! screenPresence.isShowing();
}

// Folds all rows into one flag for the processor. It is stored on every tick, false included, so
// letting go of a step clears it by the next tick, and it runs ahead of the hidden-window branch
// so a hidden editor keeps it current too.
void PluginEditor::publishNoteEntryHold()
{
    bool held = false;

    for (auto& session : trackSessions)
        if (session.component != nullptr && session.component->hasHeldNoteEntryStep())
        {
            held = true;
            break;
        }

    processor.noteEntryHold.store (held, std::memory_order_release);
}

void PluginEditor::refreshHistoryButtons()
{
    const auto position = processor.getLocalHistoryPosition();
    undoButton.setEnabled (position.canUndo());
    redoButton.setEnabled (position.canRedo());
}

// One request is enough for all sessions, since triggerAsyncUpdate merges repeated calls into a
// single pending callback; the search therefore stops at the first session with work.
void PluginEditor::requestServiceWhenWorkWaits()
{
    for (const auto& session : trackSessions)
        if (hasWaitingWork (session))
        {
            triggerAsyncUpdate();
            return;
        }
}

// Scrolls the track list when keyboard focus lands on a control outside the visible part. It acts
// once per focus change, so the user can scroll away afterwards without being pulled back on the
// next tick.
void PluginEditor::keepFocusedTrackControlVisible()
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();

    if (focused == nullptr || ! trackListContent.isParentOf (focused))
    {
        // Forgetting the control when focus leaves the list lets the same control be scrolled into
        // view again when focus returns to it.
        focusedTrackControl = nullptr;
        return;
    }

    if (focusedTrackControl.getComponent() == focused)
        return;

    focusedTrackControl = focused;
    // The control may be nested several levels deep, so its bounds are converted to list
    // coordinates before they are compared with the view position.
    const auto bounds = trackListContent.getLocalArea (focused, focused->getLocalBounds());
    const auto viewTop = trackViewport.getViewPositionY();
    const auto viewHeight = trackViewport.getViewHeight();
    auto newTop = viewTop;

    // Moves by the least distance that brings the near edge in. With the view at 100 and 200 high,
    // a control spanning 280 to 320 ends 20 below it, so the new top is 120.
    if (bounds.getY() < viewTop)
        newTop = bounds.getY();
    else if (bounds.getBottom() > viewTop + viewHeight)
        newTop = bounds.getBottom() - viewHeight;

    if (newTop != viewTop)
        trackViewport.setViewPosition (0, juce::jmax (0, newTop));
}

void PluginEditor::refreshTempoLabel()
{
    const auto tempo = processor.hostTempoMilliBpm.load (std::memory_order_acquire);
    // All tempos below 1 share key 0, so moving between two such values does not set the label
    // again.
    const auto key = tempo >= 1 ? tempo : 0;

    if (key == shownTempoMilli)
        return;

    shownTempoMilli = key;
    tempoLabel.setText (tempoText (tempo), juce::dontSendNotification);
}

void PluginEditor::refreshScaleButton()
{
    const auto scale = scaleFromCode (processor.getGlobalScaleCode());
    // Packs the scale into one number for comparison, with 0 kept for no scale. Root 2 of kind 1
    // gives 2 + 12 + 1 = 15; codes stay distinct as long as root lies in 0 to 11.
    const auto code = scale.has_value() ? scale->root + 12 * scale->kind + 1 : 0;

    if (code == shownScaleCode)
        return;

    shownScaleCode = code;
    scaleSelectorButton.setSelectedScale (scale);
    resized();   // the button's width follows its text
}

//==============================================================================
void PluginEditor::refreshPlayView()
{
    // A missing play parameter counts as switched on.
    const auto* play = processor.getPlayParameter();
    const bool on = play == nullptr || play->get();
    const bool pending = processor.transitionPending.load (std::memory_order_acquire);
    // Five ticks lit and five dark, so the 30-tick counter holds three whole pulses and wraps
    // without a jump.
    bool lit = playBlinkTicks % 10 < 5;

    // Restarting the phase on a change makes the new state begin with its lit half instead of
    // wherever the old pulse had got to.
    if (on != playButton.playOn || pending != playButton.pending)
    {
        playBlinkTicks = 0;
        lit = true;
    }

    if (on != playButton.playOn || pending != playButton.pending || lit != playButton.blinkPhase)
    {
        // Both values must be taken before the button's fields are overwritten; afterwards there
        // would be no old state left to compare with.
        const bool switchChanged = on != playButton.playOn || pending != playButton.pending;
        const bool litBefore = playButton.isLit();
        playButton.playOn = on;
        playButton.pending = pending;
        playButton.blinkPhase = lit;
        playButton.setToggleState (on, juce::dontSendNotification);

        // The pulse shows only while a switch is pending: an idle editor repaints nothing for it.
        if (switchChanged || playButton.isLit() != litBefore)
            playButton.repaint();
    }

    // Mode 1 is trigger; any other value is shown as sync.
    const bool trigger = processor.playMode.load (std::memory_order_acquire) == 1;
    const juce::String text = trigger ? "TRG" : "SNC";

    // The description test lets the first call through even if the button already carries the
    // right text, so title, description and tooltip get filled in.
    if (playModeButton.getButtonText() == text && playModeButton.getDescription().isNotEmpty())
        return;

    playModeButton.setButtonText (text);
    playModeButton.setTitle (trigger ? "PLAY MODE: TRIGGER" : "PLAY MODE: SYNC");
    playModeButton.setDescription (trigger
        ? "TRIGGER: switching PLAY on plays step 1 at the next bar line, and a DAW start counts from the bar it starts in. Click for SYNC"
        : "SYNC: the sequencer follows the DAW position, and switching PLAY on joins at the next bar line. Click for TRIGGER");
    playModeButton.setTooltip (trigger ? "TRIGGER - PLAY on plays step 1 at the next bar line; click for SYNC"
                                       : "SYNC - PLAY follows the DAW position; click for TRIGGER");

    // Without an accessibility client the framework has no handler to tell.
    if (auto* handler = playModeButton.getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::titleChanged);
}

void PluginEditor::refreshRecorderView()
{
    // Stays -1 when recording is off or when the recorder's track is gone. The track is looked up
    // by runtime id rather than by a stored index, so it is found again after tracks move; id 0
    // matches no track.
    int target = -1;
    const auto mode = processor.recorderMode.load (std::memory_order_acquire);

    if (mode != static_cast<int> (RecorderMode::off))
    {
        const auto id = processor.recorderTrackId.load (std::memory_order_acquire);

        for (int i = 0; i < processor.getTrackCount(); ++i)
            if (id != 0 && processor.getTrackRuntimeId (i) == id)
            {
                target = i;
                break;
            }
    }

    bool recording = processor.sequencerRunning.load (std::memory_order_acquire);

    // On a sample track the engine's own heard transport marker replaces the sequencer flag in
    // deciding whether live recording shows as running.
    if (target >= 0 && processor.isSampleTrack (target))
        if (auto track = processor.getTrackRuntime (target); track != nullptr && track->engine != nullptr)
            recording = track->engine->getHeardTransportMarker().valid;

    // Button states: 0 off, 1 live but not running, 2 live and running, 3 step recorder.
    int state = 0;

    if (recorderMode == RecorderMode::stepRecorder)
        state = 3;
    else if (recorderMode == RecorderMode::live)
        state = recording ? 2 : 1;

    if (state != recordButton.displayState)
        recordBlinkTicks = 0;

    const auto p = recordBlinkTicks % 30;
    // The step recorder flashes twice per 30 ticks, at 0 to 3 and 8 to 11; other states are lit
    // for the first 15. Tick 0 is lit in both patterns, so the reset above makes a new state start
    // lit.
    const bool lit = state == 3 ? (p < 4 || (p >= 8 && p <= 11)) : p < 15;

    if (state != recordButton.displayState || lit != recordButton.blinkOn)
    {
        const bool stateChanged = state != recordButton.displayState;
        const bool litBefore = recordButton.isLit();
        recordButton.displayState = state;
        recordButton.blinkOn = lit;
        recordButton.setToggleState (state != 0, juce::dontSendNotification);

        // Off and armed do not blink: their pulse repaints nothing.
        if (stateChanged || recordButton.isLit() != litBefore)
            recordButton.repaint();
    }

    // The button stays enabled while a recorder mode is on, even with no valid track selected, so
    // that recording can still be switched off.
    recordButton.setEnabled (recorderMode != RecorderMode::off || isTrackValid (selectedTrack));
    recordSkipButton.setVisible (recorderMode == RecorderMode::stepRecorder);

    // At most one of the two targets is set, by mode. The other is -1, which equals no row index,
    // so the loop below clears that mark from all rows.
    const auto liveTarget = recorderMode == RecorderMode::live ? target : -1;
    const auto stepTarget = recorderMode == RecorderMode::stepRecorder ? target : -1;

    if (stepTarget >= 0)
    {
        // The minimum of 1 avoids a modulo by zero. Adding length handles negative cursors,
        // because % keeps the sign: with length 16, -1 becomes 15 and 16 becomes 0.
        const auto length = juce::jmax (1, processor.getTrackPatternLength (stepTarget));
        stepRecorderCursor = ((stepRecorderCursor % length) + length) % length;
    }

    for (int i = 0; i < static_cast<int> (trackSessions.size()); ++i)
    {
        auto* row = trackSessions[static_cast<std::size_t> (i)].component.get();

        if (row == nullptr)
            continue;

        row->setRecordingActive (i == liveTarget);
        const auto rowCursor = i == stepTarget ? stepRecorderCursor : -1;

        // The page follows the cursor only when the cursor has moved and no mouse button is held
        // on the row or its children. shownStepRecorderCursor is updated only inside, so a page
        // turn held back by a drag happens after release. Pages hold 32 steps: cursor 40 opens
        // page 1.
        if (rowCursor >= 0 && rowCursor < 256 && rowCursor != shownStepRecorderCursor && ! row->isMouseButtonDown (true))
        {
            row->showPage (rowCursor / 32, false);
            shownStepRecorderCursor = rowCursor;
        }

        row->setStepRecorderCursor (rowCursor);
    }
}

//==============================================================================
bool PluginEditor::sessionsMatchProcessor() const
{
    // Compares both revision and count, the same pair that synchroniseTrackTopology uses to decide
    // whether to rebuild.
    return knownTopologyGeneration == processor.getTrackLayoutRevision()
           && static_cast<int> (trackSessions.size()) == processor.getTrackCount();
}

// Checks against both the sessions and the processor, since their counts can differ between a
// layout change and the next synchronisation.
bool PluginEditor::isTrackValid (int trackIndex) const
{
    return trackIndex >= 0 && trackIndex < static_cast<int> (trackSessions.size())
           && trackIndex < processor.getTrackCount();
}

// Returns null for an invalid index or a session without a row. The pointer leads into
// trackSessions, so use it before anything rebuilds that list.
PluginEditor::TrackUiSession* PluginEditor::findSessionWithRow (int trackIndex)
{
    if (! isTrackValid (trackIndex))
        return nullptr;

    auto& session = trackSessions[static_cast<std::size_t> (trackIndex)];
    return session.component != nullptr ? &session : nullptr;
}

void PluginEditor::refreshTrack (int trackIndex)
{
    auto* found = findSessionWithRow (trackIndex);

    if (found == nullptr)
        return;

    auto& session = *found;
    serviceTrack (trackIndex, session);
    refreshTrackRowCaches (trackIndex, session);

    auto& row = *session.component;
    const auto length = processor.getTrackPatternLength (trackIndex);
    // Rounds the length up to whole pages of 32 steps, the range modulation may extend into:
    // length 20 gives 51 / 32 * 32 = 32. Clamping to 1..256 first keeps a zero or oversized length
    // within one to eight pages.
    const auto pageLength = (juce::jlimit (1, 256, length) + 31) / 32 * 32;
    const auto base = juce::jlimit (1, pageLength, length);
    const auto modulation = processor.getTrackModulationState (trackIndex);
    const auto amount = modulationAmount (modulation.values.patternLength, 31.0f);
    // Positive modulation covers the distance to the page end, negative the distance down to 1, so
    // full scale reaches the end on either side. With base 20 and page length 32, an amount of 0.5
    // gives 26 and -0.5 gives 10.5, rounded to 11.
    const auto effective = amount >= 0.0f ? base + amount * static_cast<float> (pageLength - base)
                                          : base + amount * static_cast<float> (base - 1);
    const auto visible = juce::jlimit (1, pageLength, roundHalfAwayFromZero (effective));

    if (visible != session.shownVisibleLength || length != session.shownPatternLength)
    {
        session.shownVisibleLength = visible;
        session.shownPatternLength = length;
        row.setPatternLengths (visible, length);
    }

    refreshTrackNameAndKind (trackIndex, session);

    const bool latencyPending = processor.isLatencyChangePending();

    // The button's own field serves as the cache here, so the tooltip is set and the button
    // repainted only when the pending state flips.
    if (latencyPending != row.numberButton.latencyChangePending)
    {
        row.numberButton.latencyChangePending = latencyPending;
        row.numberButton.setTooltip (latencyPending ? "New instrument latency: delay alignment applies after the next transport Stop"
                                                    : juce::String());
        row.numberButton.repaint();
    }

    row.setMixState (processor.isTrackSoloed (trackIndex), processor.isTrackMuted (trackIndex));
    row.setEnabledSteps (processor.getEnabledStepsMask (trackIndex));
}

// The part of a track's tick that runs whether or not the window shows, so it must not depend on
// the views being refreshed. Storing the revision after the dismount makes each replacement close
// the old window once.
void PluginEditor::serviceTrack (int trackIndex, TrackUiSession& session)
{
    processor.flushHostedParameterChanges (trackIndex);
    const auto revision = processor.getHostedPluginRevision (trackIndex);

    if (revision != session.lastSeenHostedRevision)
    {
        // The instrument was replaced: its editor window belongs to the old one.
        hostedEditorController.dismount (trackIndex, session.hostedEditor, true);
        session.lastSeenHostedRevision = revision;
    }
}

// Handles a group of row values as a unit: one difference in any of them pushes the whole group. A
// value added here needs a read, a comparison and a store, or its changes will go unnoticed.
void PluginEditor::refreshTrackRowCaches (int trackIndex, TrackUiSession& session)
{
    // -1 means no step is playing. A step published under an older generation than the engine's
    // reset count predates the last playhead reset and is ignored, so the row does not light a
    // step from before the jump.
    int heardStep = -1;

    if (auto track = processor.getTrackRuntime (trackIndex); track != nullptr && track->engine != nullptr)
        if (track->publishedHeardGeneration.load (std::memory_order_acquire) == track->engine->getPlayheadResetCount())
            heardStep = track->publishedHeardStep.load (std::memory_order_acquire);

    const auto editTarget = processor.getParameterEditTarget (trackIndex);
    const auto locked = processor.getStepsWithParameterOverridesMask (trackIndex);
    const auto overridden = processor.getStepsWithInternalOverridesMask (trackIndex);
    const auto mode = processor.getTrackPlaybackMode (trackIndex);
    const auto modulation = processor.getTrackModulationState (trackIndex);
    const auto volume = processor.getTrackVolumeDecibels (trackIndex);
    const auto pan = processor.getTrackPan (trackIndex);

    const auto volumeAmount = modulationAmount (modulation.values.volume, 24.0f);
    const auto baseVolume = clampedOrNeutral (volume, 24.0f, -24.0f);
    // Scales towards +24 or -24 by sign, so modulation uses up the room left on that side. From
    // -6, an amount of 0.5 gives -6 + 0.5 * 30 = 9, and -0.5 gives -6 - 0.5 * 18 = -15. A
    // non-finite volume starts from -24.
    const auto effectiveVolume = juce::jlimit (-24.0f, 24.0f, volumeAmount >= 0.0f ? baseVolume + volumeAmount * (24.0f - baseVolume)
                                                                                   : baseVolume + volumeAmount * (baseVolume + 24.0f));
    const auto panAmount = modulationAmount (modulation.values.pan, 100.0f);
    const auto basePan = static_cast<float> (juce::jlimit (-100, 100, pan));
    // Same scheme over -100..100: from 50, an amount of 0.5 gives 75 and -0.5 gives 50 - 0.5 * 150
    // = -25.
    const auto effectivePanValue = juce::jlimit (-100.0f, 100.0f, panAmount >= 0.0f ? basePan + panAmount * (100.0f - basePan)
                                                                                    : basePan + panAmount * (basePan + 100.0f));
    const auto effectivePan = juce::jlimit (-100, 100, roundHalfAwayFromZero (effectivePanValue));
    const auto volumeSources = modulation.sourceMasks[static_cast<std::size_t> (ModulationDestination::volume)];
    const auto panSources = modulation.sourceMasks[static_cast<std::size_t> (ModulationDestination::pan)];

    // The tolerance keeps tiny float differences in volume from causing a push on every tick.
    const auto near = [] (float a, float b) { return std::abs (a - b) <= 0.0005f; };

    // refreshed is tested first so that a new session is pushed once whatever its cached values
    // happen to be.
    if (session.refreshed && heardStep == session.shownPlayingStep && editTarget == session.shownEditTargetStep
        && locked == session.shownLockedSteps && overridden == session.shownOverriddenSteps
        && mode == session.shownPlaybackMode && near (effectiveVolume, session.shownModulatedVolume)
        && near (volume, session.shownVolume) && effectivePan == session.shownModulatedPan && pan == session.shownPan
        && volumeSources == session.shownVolumeSources && panSources == session.shownPanSources)
        return;

    session.refreshed = true;
    session.shownPlayingStep = heardStep;
    session.shownEditTargetStep = editTarget;
    session.shownLockedSteps = locked;
    session.shownOverriddenSteps = overridden;
    session.shownPlaybackMode = mode;
    session.shownModulatedVolume = effectiveVolume;
    session.shownVolume = volume;
    session.shownModulatedPan = effectivePan;
    session.shownPan = pan;
    session.shownVolumeSources = volumeSources;
    session.shownPanSources = panSources;

    auto& row = *session.component;
    row.setPlaybackState (heardStep, editTarget, locked);
    row.setPlaybackMode (mode);
    row.setMixValues (volume, effectiveVolume, pan, effectivePan, modulation);

    const bool selected = trackIndex == selectedTrack;
    // The last entry in selectionOrder is passed as the row's current step, or -1 with nothing
    // selected. Rows other than the selected one get an empty mask, which clears any selection
    // they showed.
    row.setInspectorState (selected, selected && selectionCount > 0 ? selectionOrder[static_cast<std::size_t> (selectionCount - 1)] : -1,
                           overridden, selected ? selectedSteps : StepMask {});
}

void PluginEditor::refreshTrackNameAndKind (int trackIndex, TrackUiSession& session)
{
    auto& row = *session.component;
    const bool sample = processor.isSampleTrack (trackIndex);
    row.setSampleTrack (sample);

    bool available = false, enabled = false;

    if (sample)
    {
        const auto browse = processor.refreshSampleBrowseState (trackIndex);
        available = (browse & PluginProcessor::sampleBrowseHasSample) != 0;
        // Browsing needs its own flag set and bits 9 to 16 of the state all clear. Tracks that are
        // not sample tracks leave both values false.
        enabled = (browse & PluginProcessor::sampleBrowseCanBrowse) != 0 && (browse & 0x1fe00u) == 0;
    }

    row.setSampleBrowseState (available, enabled);

    juce::String name;

    if (sample)
    {
        // Order sets priority: loading hides an older error, and an error hides the sample name.
        // An empty result falls through to the generic label.
        if (processor.isSampleLoading (trackIndex))
            name = "LOADING SAMPLE...";
        else if (const auto error = processor.getSampleError (trackIndex); error.isNotEmpty())
            name = error;
        else if (auto track = processor.getTrackRuntime (trackIndex); track != nullptr && track->engine != nullptr)
            name = track->engine->getSampleName();

        if (name.isEmpty())
            name = "SAMPLE";
    }
    else
    {
        if (auto track = processor.getTrackRuntime (trackIndex); track != nullptr && track->engine != nullptr)
            name = track->engine->getHostedRuntime().getCurrentPluginName();

        if (name.isEmpty())
        {
            // With no plug-in name, the status text is shown instead, so a message other than the
            // standard empty one still reaches the row.
            const auto status = processor.getStatusText (trackIndex);
            name = status.isEmpty() || status.equalsIgnoreCase (noInstrumentStatus) ? juce::String ("NO INSTRUMENT") : status;
        }
    }

    if (name != session.shownName)
    {
        session.shownName = name;
        row.setPluginName (name);
    }

    row.setHostedPluginPresent (processor.hasHostedPlugin (trackIndex));
}

//==============================================================================
void PluginEditor::synchroniseTrackTopology (bool resizeToFit)
{
    // Returns at once when revision and count both match, which keeps the call cheap enough for
    // every tick.
    const auto generation = processor.getTrackLayoutRevision();
    const auto count = processor.getTrackCount();

    if (generation == knownTopologyGeneration && count == static_cast<int> (trackSessions.size()))
        return;

    // The selection is copied first because the teardown below wipes it.
    const auto savedTrack = selectedTrack;
    const auto savedSteps = selectedSteps;
    const auto savedOrder = selectionOrder;
    const auto savedCount = selectionCount;
    const auto oldSessionCount = static_cast<int> (trackSessions.size());

    // Gestures, choosers and the inspector target are released while the old sessions still exist;
    // after the rebuild they would refer to rows that are gone.
    cancelInspectorSelectionGestures();
    closeTrackTransientUi();
    selectedTrack = -1;
    selectedSteps = {};
    selectionCount = 0;
    inspectorPanel.clearTarget();
    rebuildTrackSessions();
    knownTopologyGeneration = generation;

    // The selection is index-based, so it comes back only if the track count is unchanged; after
    // an addition or removal the same index could mean another track.
    if (savedTrack >= 0 && savedTrack < count && count == oldSessionCount)
    {
        selectedTrack = savedTrack;
        selectedSteps = savedSteps;
        selectionOrder = savedOrder;
        selectionCount = savedCount;
    }

    const auto fitHeight = defaultHeightFor (count);

    // A changed size leads to resized() by itself. The other branch calls it directly, since the
    // new rows need a layout even when the window keeps its size.
    if (resizeToFit && fitHeight != getHeight())
        setSize (getWidth(), fitHeight);
    else
        resized();
}

void PluginEditor::closeTrackTransientUi()
{
    // A painting brush holds a host state gesture that must be ended here; a selecting brush skips
    // that step. The flag is cleared before the gesture ends.
    if (stepBrush.active)
    {
        stepBrush.active = false;

        if (! stepBrush.selecting)
            processor.endHostStateChangeGesture (false);
    }

    // Drops file choosers, pending loads and open-after-load requests in every session, so none
    // begun under the old layout is carried over.
    for (auto& session : trackSessions)
    {
        session.sampleChooser.reset();
        session.instrumentLoad.chooser.reset();
        session.instrumentLoad.pendingFile.reset();
        session.instrumentLoad.loadInFlight = false;
        session.instrumentLoad.expectedRevision = 0;
        session.instrumentLoad.topologyToken = 0;
        session.hostedEditor.openAfterLoad = false;
        session.hostedEditor.openAfterLoadDeadline = 0.0;
    }
}

void PluginEditor::performHistoryNavigation (bool redo)
{
    // Recorder state is closed even when there turns out to be nothing to undo. The history
    // position is read afterwards, so it reflects whatever ending the gesture did.
    liveRecordingNotes.clear();
    recorderIdleTicks = 0;

    if (recorderGestureOpen)
    {
        recorderGestureOpen = false;
        processor.endHostStateChangeGesture (false);
    }

    const auto position = processor.getLocalHistoryPosition();

    // Leaving here, before the calls below, keeps open drags and choosers untouched when there is
    // no step to take.
    if (redo ? ! position.canRedo() : ! position.canUndo())
        return;

    // Open knob drags would swallow the restore into their own gesture.
    endOpenGestures();
    closeTrackTransientUi();

    if (processor.navigatePluginHistory (redo ? 1 : -1))
    {
        // True lets the window height follow a restored track count. Rows are refreshed after the
        // rebuild because the sessions may be new.
        synchroniseTrackTopology (true);
        updateInspectorSelection();
        refreshInspector();

        for (int i = 0; i < static_cast<int> (trackSessions.size()); ++i)
            refreshTrack (i);
    }

    // Reached after a failed navigation as well, so the buttons match the history either way.
    refreshHistoryButtons();
}
} // namespace quenova
