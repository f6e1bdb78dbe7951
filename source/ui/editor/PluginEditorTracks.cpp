/*
 * Keeps the track rows in step with the processor and connects the callbacks of each row to the
 * handlers behind them. A rebuild makes one session per track, carries over by runtime id what
 * still fits, wires the rows and lays them out. After that, callbacks pass checks on the editor,
 * row, index or layout revision, either in the lambda or in the handler, before they change the
 * processor and the display. Knob drags are bracketed by begin and end calls on the processor,
 * with their state held per track index in volumeGestures and panGestures. Adding or removing a
 * track runs from a posted message through a topology sync, after which the selection is moved
 * along with its track.
 */
#include "ui/editor/PluginEditor.h"

#include <cmath>

/*  Implementation notes

    Callbacks a row fires may arrive after the track list changed under them (a posted mutation,
    a knob drag across a host undo). Each one re-checks the topology it was wired for; a row is
    rebuilt for a renumbered track, so the row's own identity also tells a stale callback apart.
    Knob gestures follow the track index: a rebuild closes them and marks them blocked, so later
    values and the drag end of the same drag do nothing.
*/

namespace quenova
{
namespace
{
// Modulation is scaled by range and then spans the room left on its own side, so full modulation
// reaches the limit from whatever base. Within -24 to 24 and a range of 24, a value of 12 with
// modulation 12 gives 12 + 0.5 * 12 = 18, while modulation -12 gives 12 - 0.5 * 36 = -6.
float applyContinuous (float value, float modulation, float minimum, float maximum, float range)
{
    auto amount = modulation / range;
    // A zero range or a NaN modulation would spread into the result, so a ratio that is not finite
    // counts as no modulation.
    amount = std::isfinite (amount) ? amount : 0.0f;
    // NaN fails both comparisons inside jlimit and would pass straight through, hence the separate
    // test. Infinity also ends at the minimum.
    const auto base = std::isfinite (value) ? juce::jlimit (minimum, maximum, value) : minimum;
    const auto shown = amount >= 0.0f ? base + amount * (maximum - base) : base + amount * (base - minimum);
    // Modulation larger than range gives an amount beyond 1 and would overshoot without this
    // clamp.
    return juce::jlimit (minimum, maximum, shown);
}

int applyIntegral (int value, float modulation, int minimum, int maximum, float range)
{
    // The value is limited while still an integer, then takes the same path as a continuous one.
    const auto shown = applyContinuous (static_cast<float> (juce::jlimit (minimum, maximum, value)), modulation,
                                        static_cast<float> (minimum), static_cast<float> (maximum), range);
    // Halves round away from zero so that left and right behave alike: 2.5 becomes 3 and -2.5
    // becomes -3. Adding 0.5 and flooring for both signs would turn -2.5 into -2.
    const auto rounded = shown < 0.0f ? -std::floor (-shown + 0.5f) : std::floor (shown + 0.5f);
    return juce::jlimit (minimum, maximum, static_cast<int> (rounded));
}
} // namespace

//==============================================================================
void PluginEditor::rebuildTrackSessions()
{
    const auto count = processor.getTrackCount();
    // This has to come before the resizes. Shrinking a list drops entries, and an active gesture
    // dropped that way would never get its end call.
    closeMixGestures();
    // A negative count cast to size_t would become a huge size, so it is raised to 0 first.
    volumeGestures.resize (static_cast<std::size_t> (juce::jmax (0, count)));
    panGestures.resize (static_cast<std::size_t> (juce::jmax (0, count)));

    std::vector<TrackUiSession> fresh (static_cast<std::size_t> (juce::jmax (0, count)));
    adoptOldSessions (trackSessions, fresh);

    // What is left with a row belongs to a removed track.
    for (int i = 0; i < static_cast<int> (trackSessions.size()); ++i)
    {
        auto& old = trackSessions[static_cast<std::size_t> (i)];

        // Adoption leaves the component null in a session it has taken from, so only sessions
        // nobody claimed go on to the clean-up.
        if (old.component == nullptr)
            continue;

        old.instrumentLoad.chooser.reset();
        old.sampleChooser.reset();
        // The hosted editor is taken down through its controller before the session that holds it
        // is destroyed below.
        hostedEditorController.dismount (i, old.hostedEditor, true);
    }

    // Old sessions are destroyed from the last to the first, so the rows left over are gone before
    // new ones are created and wired.
    while (! trackSessions.empty())
        trackSessions.pop_back();

    trackSessions = std::move (fresh);

    // Wiring follows the move because the callbacks look their session up in trackSessions by
    // index.
    for (int i = 0; i < count; ++i)
        wireTrackSession (i, trackSessions[static_cast<std::size_t> (i)]);

    layOutTrackRows();
}

// Sessions are matched by runtime id, since an index may now mean another track. With tracks 1, 2
// and 3 and track 2 removed, track 1 moves over whole, row included. Track 3 is now row 2, so it
// gets a new row and keeps only its hosted editor and sample view. The session of track 2 stays
// behind with its component, which is how the caller recognises it as removed.
void PluginEditor::adoptOldSessions (std::vector<TrackUiSession>& old, std::vector<TrackUiSession>& fresh)
{
    const auto generation = processor.getTrackLayoutRevision();

    for (int i = 0; i < static_cast<int> (fresh.size()); ++i)
    {
        auto& slot = fresh[static_cast<std::size_t> (i)];
        const auto id = processor.getTrackRuntimeId (i);

        // A runtime id of 0 is no identity, so such a track starts with an empty session.
        if (id != 0)
        {
            for (auto& candidate : old)
            {
                // A null component marks a candidate that an earlier slot has already taken.
                if (candidate.component == nullptr || candidate.trackRuntimeId != id)
                    continue;

                // The row number is part of the row component from its construction, so the
                // component can only be kept while the number is the same.
                if (candidate.rowNumber == i + 1)
                {
                    slot = std::move (candidate);
                    // The null component is the mark that both this search and the caller's
                    // clean-up test for.
                    candidate.component.reset();
                }
                else
                {
                    // A renumbered track keeps its hosted window and its waveform view only.
                    auto& from = candidate.hostedEditor;
                    auto& to = slot.hostedEditor;
                    to.target = std::move (from.target);
                    to.window = std::move (from.window);
                    to.windowLoadGeneration = from.windowLoadGeneration;
                    to.revealPending = from.revealPending;
                    to.mountLoadGeneration = from.mountLoadGeneration;
                    to.mountTopologyGeneration = from.mountTopologyGeneration;
                    to.mountEditTarget = from.mountEditTarget;
                    to.pendingEditTarget = from.pendingEditTarget;
                    to.mountId = from.mountId;
                    to.mountChangeCount = from.mountChangeCount;
                    to.mountRevision = from.mountRevision;
                    to.primed = from.primed;
                    to.nextPollAt = from.nextPollAt;
                    to.stablePolls = from.stablePolls;
                    to.mountDeadline = from.mountDeadline;
                    // Clears what is left in the old session, so the window state has a single
                    // owner from here on.
                    from = {};
                    slot.lastSeenHostedRevision = candidate.lastSeenHostedRevision;
                    slot.sampleViewKey = candidate.sampleViewKey;
                    slot.sampleView = candidate.sampleView;
                    candidate.instrumentLoad.chooser.reset();
                    candidate.sampleChooser.reset();
                    // Without this reset the caller would treat the session as a removed track and
                    // dismount the editor that has just been handed over.
                    candidate.component.reset();
                    candidate.trackRuntimeId = 0;
                }

                break;
            }
        }

        // Stored for unmatched tracks as well, so the next rebuild can find them.
        slot.trackRuntimeId = id;

        // A mount still in progress was started under an earlier layout. It is stamped with the
        // current revision so that it belongs to the new one.
        if (slot.hostedEditor.revealPending)
            slot.hostedEditor.mountTopologyGeneration = generation;
    }
}

// Adopted rows are wired again just like new ones. Their old callbacks hold the previous layout
// revision and would refuse to run after a change.
void PluginEditor::wireTrackSession (int trackIndex, TrackUiSession& session)
{
    const auto number = trackIndex + 1;

    // Null here means that no row could be adopted, because the track is new or has been
    // renumbered.
    if (session.component == nullptr)
        session.component = std::make_unique<SequencerTrackComponent> (number, lookAndFeel);

    session.rowNumber = number;

    // A carried-over window may still bear the number the track had before.
    if (session.hostedEditor.window != nullptr)
        session.hostedEditor.window->setName ("Hosted Instrument - Track " + twoDigitTrackNumber (number));

    auto& row = *session.component;
    wireRowActions (trackIndex, row);
    row.insertAfterButton.setEnabled (true);
    row.duplicateButton.setEnabled (true);
    // The last remaining track cannot be removed.
    row.removeButton.setEnabled (processor.getTrackCount() > 1);

    wireRowMix (trackIndex, row);
    row.setMixState (processor.isTrackSoloed (trackIndex), processor.isTrackMuted (trackIndex));
    pushMixDisplay (trackIndex, session);

    session.shownPlaybackMode = processor.getTrackPlaybackMode (trackIndex);
    row.setPlaybackMode (session.shownPlaybackMode);
    wireRowPattern (trackIndex, row);

    row.setEnabledSteps (processor.getEnabledStepsMask (trackIndex));
    // Taken at wiring time, so the row starts out level with the plug-in's current revision.
    session.lastSeenHostedRevision = processor.getHostedPluginRevision (trackIndex);

    trackListContent.addAndMakeVisible (row);
}

bool PluginEditor::rowCheck (int trackIndex, const SequencerTrackComponent* row, std::uint64_t capturedGeneration) const
{
    // The index test must come before the lookup in trackSessions. Comparing the row itself
    // rejects a callback from a row that has since been replaced at the same index.
    return row != nullptr && processor.getTrackLayoutRevision() == capturedGeneration && sessionsMatchProcessor()
           && isTrackValid (trackIndex) && trackSessions[static_cast<std::size_t> (trackIndex)].component.get() == row;
}

void PluginEditor::wireRowActions (int trackIndex, SequencerTrackComponent& row)
{
    const auto track = trackIndex;
    const auto generation = processor.getTrackLayoutRevision();
    juce::Component::SafePointer<PluginEditor> editor (this);
    juce::Component::SafePointer<SequencerTrackComponent> rowPointer (&row);

    row.onTrackAction = [this, track] (TrackAction action)
    {
        if (! sessionsMatchProcessor() || ! isTrackValid (track))
            return;

        if (action == TrackAction::openEditor)
        {
            hostedEditorController.open (track, trackSessions[static_cast<std::size_t> (track)].hostedEditor);
            return;
        }

        // The order sets the priority: a sample track always gets the sample chooser, a waiting
        // restore is retried next, and only a track with neither opens the plug-in chooser.
        if (processor.isSampleTrack (track))
            chooseSample (track);
        else if (processor.hasQuarantineDeferredChildRestore (track))
            processor.retryQuarantineDeferredChildRestoreIfTopologyMatches (track, knownTopologyGeneration);
        else
            choosePlugin (track);
    };
    row.onSampleFileDropped = [this, track] (const juce::File& file)
    {
        if (sessionsMatchProcessor() && isTrackValid (track) && processor.isSampleTrack (track))
            processor.loadSampleFromFileInternal (track, file, false);
    };
    row.onSampleStep = [this, track] (int direction)
    {
        if (sessionsMatchProcessor() && isTrackValid (track) && processor.isSampleTrack (track))
            processor.browseSample (track, direction);
    };
    row.onTrackMutation = [editor, rowPointer, generation, track] (TrackMutationAction action)
    {
        // Without a message manager, as during shutdown, there is no queue to post to.
        if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
            return;

        // A mutation rebuilds the sessions and may destroy the very row whose callback is running,
        // so the work is posted and starts after that callback has returned.
        juce::MessageManager::callAsync ([editor, rowPointer, generation, track, action]
        {
            auto* self = editor.getComponent();

            // Tested when the message runs, not when it is posted. After two quick clicks on
            // remove, the first message changes the layout revision and the second finds its own
            // outdated, so only one track goes.
            if (self == nullptr || rowPointer == nullptr || self->processor.getTrackLayoutRevision() != generation
                || ! self->sessionsMatchProcessor() || ! self->isTrackValid (track))
                return;

            self->handleTrackMutation (track, action);
        });
    };
    row.onTrackSelect = [this, track] { handleTrackSelect (track); };
    row.onTrackMenu = [editor, rowPointer, generation, track] (TrackNumberButton& button)
    {
        if (auto* self = editor.getComponent(); self != nullptr && self->rowCheck (track, rowPointer.getComponent(), generation))
            self->showTrackContextMenu (track, button);
    };
}

void PluginEditor::wireRowMix (int trackIndex, SequencerTrackComponent& row)
{
    const auto track = trackIndex;
    const auto generation = processor.getTrackLayoutRevision();
    juce::Component::SafePointer<PluginEditor> editor (this);
    juce::Component::SafePointer<SequencerTrackComponent> rowPointer (&row);

    // Each callback finds its editor again, and only while the row is still the one wired for
    // this track under this topology.
    const auto rowEditor = [editor, rowPointer, generation, track]() -> PluginEditor*
    {
        auto* self = editor.getComponent();
        return self != nullptr && self->rowCheck (track, rowPointer.getComponent(), generation) ? self : nullptr;
    };
    // Looser than rowEditor: it compares the layout revision but not the row, so a modulation or
    // reset choice still arrives if the row was replaced under the same layout.
    const auto generationEditor = [editor, generation]() -> PluginEditor*
    {
        auto* self = editor.getComponent();
        return self != nullptr && self->processor.getTrackLayoutRevision() == generation ? self : nullptr;
    };

    row.onMixAction = [this, track] (TrackMixAction action) { handleMixAction (track, action); };
    row.onVolumeChange = [rowEditor, track] (float decibels)
    {
        if (auto* self = rowEditor())
            self->handleMixValue (track, ModulationDestination::volume, decibels);
    };
    row.onPanChange = [rowEditor, track] (int pan)
    {
        // Pan travels as a float to share handleMixValue and is cast back to an integer there;
        // whole numbers this small survive the trip exactly.
        if (auto* self = rowEditor())
            self->handleMixValue (track, ModulationDestination::pan, static_cast<float> (pan));
    };
    // Passed on without a layout check, unlike the value callbacks. The end of a drag has to
    // arrive even after a rebuild, or its blocked mark would stay set, so the handler compares the
    // revision only for a begin.
    row.onMixGesture = [editor, generation, track] (ModulationDestination destination, bool begins)
    {
        if (auto* self = editor.getComponent())
            self->handleMixGesture (track, destination, begins, generation);
    };
    row.onAddModulation = [generationEditor, track] (ModulationDestination destination, int source)
    {
        if (auto* self = generationEditor())
            self->addModulatorToTarget (track, destination, source);
    };
    row.onClearModulation = [generationEditor, track] (ModulationDestination destination)
    {
        if (auto* self = generationEditor())
            self->clearTargetModulation (track, destination);
    };
    row.onMixReset = [generationEditor, track] (ModulationDestination destination)
    {
        if (auto* self = generationEditor())
            self->handleMixReset (track, destination);
    };
}

void PluginEditor::wireRowPattern (int trackIndex, SequencerTrackComponent& row)
{
    const auto track = trackIndex;
    const auto generation = processor.getTrackLayoutRevision();
    juce::Component::SafePointer<PluginEditor> editor (this);
    juce::Component::SafePointer<SequencerTrackComponent> rowPointer (&row);
    const auto rowEditor = [editor, rowPointer, generation, track]() -> PluginEditor*
    {
        auto* self = editor.getComponent();
        return self != nullptr && self->rowCheck (track, rowPointer.getComponent(), generation) ? self : nullptr;
    };

    row.onPlaybackModeCycle = [rowEditor, track]
    {
        if (auto* self = rowEditor())
            self->showPlaybackMode (track, self->processor.cycleTrackPlaybackMode (track));
    };
    row.onPlaybackModeSelect = [rowEditor, track] (PlaybackMode mode)
    {
        // The mode is read back after the setter accepts it, so the row shows what the processor
        // holds.
        if (auto* self = rowEditor(); self != nullptr && self->processor.setTrackPlaybackMode (track, mode))
            self->showPlaybackMode (track, self->processor.getTrackPlaybackMode (track));
    };
    row.onPatternShift = [rowEditor, track] (PatternShiftDirection direction)
    {
        if (auto* self = rowEditor())
            self->handleTrackPatternShift (track, direction);
    };
    row.onPatternFill = [rowEditor, track] (PatternFillPreset preset)
    {
        if (auto* self = rowEditor())
            self->handleTrackPatternFill (track, preset);
    };
    row.onStepClick = [this, track] (int step, StepClickAction action) { handleStepInteraction (track, step, action); };
    row.onStepBrush = [this, track] (int step, StepBrushPhase phase, const juce::MouseEvent& event)
    {
        return handleStepBrush (track, step, phase, event);
    };
    row.onNoteEntryHoldChanged = [this] { publishNoteEntryHold(); };
    // Only the editor is needed here: the copied page is held by the processor and not tied to
    // this row.
    row.canPastePage = [editor]
    {
        auto* self = editor.getComponent();
        return self != nullptr && self->processor.hasCopiedTrackPage();
    };
    row.onPageMenuAction = [rowEditor, track] (int page, TrackPageMenuAction action)
    {
        if (auto* self = rowEditor())
            self->handleTrackPageMenuAction (track, page, action);
    };
}

// The cached mode and the row are updated together so that they cannot drift apart. The index and
// the row are used unchecked, so callers must have tested both, as the rowEditor callbacks do.
void PluginEditor::showPlaybackMode (int trackIndex, PlaybackMode mode)
{
    auto& session = trackSessions[static_cast<std::size_t> (trackIndex)];
    session.shownPlaybackMode = mode;
    session.component->setPlaybackMode (mode);
}

void PluginEditor::handleMixValue (int trackIndex, ModulationDestination destination, float value)
{
    // A value of a drag that a rebuild closed must not write: outside any gesture, every value
    // the drag still sends would be an undo step of its own.
    const auto& gestures = destination == ModulationDestination::volume ? volumeGestures : panGestures;

    // An index past the end of the list has no gesture and counts as not blocked.
    if (trackIndex < static_cast<int> (gestures.size()) && gestures[static_cast<std::size_t> (trackIndex)].blocked)
        return;

    // Everything but volume is taken as pan, so only these two destinations may be passed in.
    if (destination == ModulationDestination::volume)
        processor.setTrackVolumeDecibels (trackIndex, value);
    else
        processor.setTrackPan (trackIndex, static_cast<int> (value));

    // The display is filled from the processor, not from the knob's value, so it shows what was
    // stored, with modulation applied.
    pushMixDisplay (trackIndex, trackSessions[static_cast<std::size_t> (trackIndex)]);
}

void PluginEditor::handleMixReset (int trackIndex, ModulationDestination destination)
{
    if (! sessionsMatchProcessor() || ! isTrackValid (trackIndex))
        return;

    // Stays false for a destination other than volume or pan, which makes the reset do nothing.
    bool accepted = false;

    if (destination == ModulationDestination::volume)
        accepted = processor.setTrackVolumeDecibels (trackIndex, 0.0f);
    else if (destination == ModulationDestination::pan)
        accepted = processor.setTrackPan (trackIndex, 0);

    if (accepted)
        refreshTrack (trackIndex);
}

//==============================================================================
void PluginEditor::pushMixDisplay (int trackIndex, TrackUiSession& session)
{
    if (session.component == nullptr)
        return;

    const auto modulation = processor.getTrackModulationState (trackIndex);
    const auto volume = processor.getTrackVolumeDecibels (trackIndex);
    const auto pan = processor.getTrackPan (trackIndex);
    // The range is the span on one side of zero. At -6 dB with modulation 6 the amount is 0.25 of
    // the 30 dB up to the maximum, which shows 1.5 dB.
    session.shownModulatedVolume = applyContinuous (volume, modulation.values.volume, -24.0f, 24.0f, 24.0f);
    // At pan -50 with modulation -50 the amount is -0.5 of the 50 left on that side, which shows
    // -75.
    session.shownModulatedPan = applyIntegral (pan, modulation.values.pan, -100, 100, 100.0f);
    // The values given to the row are also kept in the session as a record of what it shows;
    // handleMixGesture spoils the modulated ones on purpose at the end of a drag.
    session.shownVolume = volume;
    session.shownPan = pan;
    session.shownVolumeSources = modulation.sourceMasks[static_cast<std::size_t> (ModulationDestination::volume)];
    session.shownPanSources = modulation.sourceMasks[static_cast<std::size_t> (ModulationDestination::pan)];
    session.component->setMixValues (volume, session.shownModulatedVolume, pan, session.shownModulatedPan, modulation);
}

// Pairs the processor's begin and end calls for one knob. A begin is taken only when the knob is
// idle and the layout matches. An end does one of three things: it clears a block, is ignored when
// nothing is active, or closes the gesture and redraws the row.
void PluginEditor::handleMixGesture (int trackIndex, ModulationDestination destination, bool begins,
                                     std::uint64_t capturedGeneration)
{
    auto* gestures = destination == ModulationDestination::volume ? &volumeGestures
                   : destination == ModulationDestination::pan    ? &panGestures
                                                                   : nullptr;

    if (gestures == nullptr || trackIndex < 0 || trackIndex >= static_cast<int> (gestures->size()))
        return;

    auto& gesture = (*gestures)[static_cast<std::size_t> (trackIndex)];

    if (begins)
    {
        // A second begin while one is active is refused, as it would leave a begin call without
        // its end.
        if (processor.getTrackLayoutRevision() != capturedGeneration || gesture.active || ! sessionsMatchProcessor()
            || ! isTrackValid (trackIndex))
            return;

        // Starting afresh also clears a block left by an earlier drag, so this drag can write
        // values again.
        gesture = { true, false, trackIndex, capturedGeneration };
        processor.beginHostStateChangeGesture();
        return;
    }

    // closeMixGestures has already sent the end call for this drag, so only the mark is cleared.
    if (gesture.blocked)
    {
        gesture.blocked = false;
        return;
    }

    if (! gesture.active)
        return;

    // Cleared before the call, so a closeMixGestures reached from inside it would not end the
    // gesture a second time.
    gesture.active = false;
    processor.endHostStateChangeGesture (false);

    if (isTrackValid (trackIndex))
    {
        auto& session = trackSessions[static_cast<std::size_t> (trackIndex)];

        // NaN equals nothing, itself included, and the smallest int lies far outside the pan
        // range, so comparing either with a fresh value always finds a difference.
        if (destination == ModulationDestination::volume)
            session.shownModulatedVolume = std::numeric_limits<float>::quiet_NaN();
        else
            session.shownModulatedPan = std::numeric_limits<int>::min();

        refreshTrack (trackIndex);
    }
}

void PluginEditor::closeMixGestures()
{
    for (auto* gestures : { &volumeGestures, &panGestures })
        for (auto& gesture : *gestures)
            if (gesture.active)
            {
                gesture.active = false;
                // The mouse may still be down. The mark holds back further values until the drag
                // end arrives or a new gesture begins.
                gesture.blocked = true;
                processor.endHostStateChangeGesture (false);
            }
}

void PluginEditor::handleMixAction (int trackIndex, TrackMixAction action)
{
    if (! sessionsMatchProcessor() || ! isTrackValid (trackIndex))
        return;

    if (action == TrackMixAction::solo)
        processor.setTrackSoloed (trackIndex, ! processor.isTrackSoloed (trackIndex));
    else if (action == TrackMixAction::mute)
        processor.setTrackMuted (trackIndex, ! processor.isTrackMuted (trackIndex));

    // The index and the row are tested after the setter, in case the call led to a change of the
    // track list, and the state is read back from the processor instead of assumed.
    if (isTrackValid (trackIndex))
        if (auto& row = trackSessions[static_cast<std::size_t> (trackIndex)].component)
            row->setMixState (processor.isTrackSoloed (trackIndex), processor.isTrackMuted (trackIndex));
}

void PluginEditor::handleTrackSelect (int trackIndex)
{
    if (! sessionsMatchProcessor() || ! isTrackValid (trackIndex))
        return;

    // Choosing the selected track again matters only while steps are selected, where it returns to
    // the track as a whole.
    if (trackIndex == selectedTrack && selectedSteps.isEmpty())
        return;

    // Gestures end while the selection they began on is still in place.
    cancelInspectorSelectionGestures();
    selectedTrack = trackIndex;
    selectedSteps = {};
    selectionCount = 0;
    updateInspectorSelection();
    refreshInspector();
}

void PluginEditor::handleTrackMutation (int trackIndex, TrackMutationAction action)
{
    // Copied before anything is closed or rebuilt, since both may alter the selection.
    const auto savedTrack = selectedTrack;
    const auto savedSteps = selectedSteps;
    const auto savedOrder = selectionOrder;
    const auto savedCount = selectionCount;

    closeTrackTransientUi();

    bool accepted = false;

    // The instrument and sample inserts differ only in the flag passed. An unknown action leaves
    // accepted false and takes the refusal path below.
    switch (action)
    {
        case TrackMutationAction::insertInstrumentTrackAfter: accepted = processor.insertTrackAfter (trackIndex, false); break;
        case TrackMutationAction::insertSampleTrackAfter:     accepted = processor.insertTrackAfter (trackIndex, true); break;
        case TrackMutationAction::remove:                     accepted = processor.removeTrack (trackIndex); break;
        case TrackMutationAction::duplicate:                  accepted = processor.duplicateTrack (trackIndex); break;
        default: break;
    }

    // The transient UI is already closed by now, so the rows and the inspector are rebuilt even
    // though no track changed.
    if (! accepted)
    {
        rebuildTrackSessions();
        resized();
        updateInspectorSelection();
        refreshInspector();
        return;
    }

    // Forgets the layout last synchronised, so the sync cannot take the new one for a layout it
    // has already handled.
    knownTopologyGeneration = 0;
    synchroniseTrackTopology (true);

    const bool removal = action == TrackMutationAction::remove;

    // If the selected track itself was removed there is nothing to restore, and the selection
    // stays as the sync left it.
    if (savedTrack >= 0 && ! (removal && trackIndex == savedTrack))
    {
        auto shifted = savedTrack;

        // A new track goes in after trackIndex, so only later tracks move. With index 3 selected,
        // removing index 1 gives 2, inserting after 1 gives 4 and inserting after 3 leaves 3.
        if (removal && trackIndex < savedTrack)
            shifted = savedTrack - 1;
        else if (! removal && trackIndex < savedTrack)
            shifted = savedTrack + 1;

        // Both lists are consulted, because the restored index is used with the processor and with
        // trackSessions.
        if (shifted < processor.getTrackCount() && shifted < static_cast<int> (trackSessions.size()))
        {
            selectedTrack = shifted;
            selectedSteps = savedSteps;
            selectionOrder = savedOrder;
            selectionCount = savedCount;
            updateInspectorSelection();
            refreshInspector();
        }
    }

    // The new track sits at trackIndex + 1, and its top is scrolled to the middle of the view.
    // With a pitch of 100, index 4 and a height of 600 the position is 500 - 300 = 200; near the
    // top of the list it is held at 0.
    if (! removal)
        trackViewport.setViewPosition (0, juce::jmax (0, rowPitch * trackIndex + rowPitch - trackViewport.getHeight() / 2));
}
} // namespace quenova
