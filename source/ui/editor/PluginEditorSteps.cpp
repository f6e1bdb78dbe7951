/*
 * Carries out what a click or drag on a step button asks for: switching steps, clearing their
 * overrides, moving the step recorder's cursor, focusing hosted plug-in editing on a step, or
 * changing the inspector's selection. Clicks enter through runStepClick and drags through
 * runStepBrush, which expects a begin phase before any drag. Both validate the sessions and the
 * step before they index a track, then share the same helpers for enabling and selecting. The
 * selection is held as a mask, an ordered list and a count, which setSelectionMembership keeps in
 * agreement.
 */
#include "ui/editor/PluginEditor.h"

#include <cmath>

/*  Implementation notes

    Step clicks, the inspector's step selection and the drag brush. Every edit goes through the
    processor; the row's own copy of the enabled steps is mirrored at once so that a drag shows
    its trail before the next tick, and the tick then pushes whatever the processor really holds.

    An enable brush holds one host gesture from its first to its last step, across rows, so one
    drag is one undo step. A selection brush edits only the editor's selection and opens none.
    The brush follows only the mouse input source that began it: a second finger or pen cannot
    paint into, or end, another source's drag.
*/

namespace quenova
{
namespace
{
constexpr int stepCount = 256;
// Greatest distance in pixels between two tested points of a drag, so that a fast movement does
// not jump over buttons.
constexpr int brushSamplePixels = 6;

bool isValidStepIndex (int step) noexcept
{
    return step >= 0 && step < stepCount;
}

// A window can exist without content, so both are tested before it counts as mounted.
bool windowHoldsMountedEditor (const HostedEditorController::Session& session)
{
    return session.window != nullptr && session.window->getContentComponent() != nullptr;
}

/** Shift + Alt + left button, with no other key and no other button. */
bool isSelectionBrushChord (juce::ModifierKeys modifiers) noexcept
{
    // Bits outside this set are ignored. Ctrl and command are both listed because they are
    // separate bits on macOS, while JUCE gives them the same bit elsewhere.
    const auto relevant = juce::ModifierKeys::shiftModifier | juce::ModifierKeys::ctrlModifier
                          | juce::ModifierKeys::altModifier | juce::ModifierKeys::commandModifier
                          | juce::ModifierKeys::allMouseButtonModifiers;
    const auto wanted = juce::ModifierKeys::shiftModifier | juce::ModifierKeys::altModifier
                        | juce::ModifierKeys::leftButtonModifier;
    return (modifiers.getRawFlags() & relevant) == wanted;
}
} // namespace

//==============================================================================
bool PluginEditor::stepSessionCheck (int trackIndex) const
{
    // The order matters: the index is checked before it is used on trackSessions. Callers rely on
    // this check when they dereference the row component without testing it again.
    return sessionsMatchProcessor() && isTrackValid (trackIndex)
           && trackSessions[static_cast<std::size_t> (trackIndex)].component != nullptr;
}

void PluginEditor::runStepClick (int trackIndex, int step, StepClickAction action)
{
    if (! stepSessionCheck (trackIndex) || ! isValidStepIndex (step))
        return;

    auto& session = trackSessions[static_cast<std::size_t> (trackIndex)];

    switch (action)
    {
        case StepClickAction::clearInternalOverrides:
        {
            processor.clearStepInternalOverrides (trackIndex, step);
            session.shownOverriddenSteps = processor.getStepsWithInternalOverridesMask (trackIndex);
            const bool inspected = trackIndex == selectedTrack;
            // The focus is the step added to the selection last, or -1 when this track is not
            // inspected or nothing is selected.
            const auto focus = inspected && selectionCount > 0 ? selectionOrder[static_cast<std::size_t> (selectionCount - 1)] : -1;
            session.component->setInspectorState (inspected, focus, session.shownOverriddenSteps,
                                                  inspected ? selectedSteps : StepMask {});
            // Clearing a step outside the selection leaves the inspector's values alone, so no
            // refresh is needed.
            if (inspected && selectedSteps.test (step))
                refreshInspector();
            break;
        }
        case StepClickAction::clearSynthLocks:
            processor.clearParameterOverridesForStep (trackIndex, step);
            session.shownLockedSteps = processor.getStepsWithParameterOverridesMask (trackIndex);
            pushPlaybackDisplay (trackIndex, session);
            break;
        case StepClickAction::showStepMenu:
            showStepContextMenu (trackIndex, step);
            break;
        case StepClickAction::editSynthLocks:
            toggleStepEditFocus (trackIndex, session, step);
            break;
        case StepClickAction::toggleStep:
            // On the step recorder's own track a click places the cursor and leaves the step's
            // enabled state as it is.
            if (recorderMode == RecorderMode::stepRecorder && processor.getTrackRuntimeId (trackIndex) == recorderTrackId)
                moveStepRecorderCursor (trackIndex, step);
            else
                applyStepEnabled (trackIndex, session, step, ! processor.isStepEnabled (trackIndex, step));
            break;
        case StepClickAction::selectStep:
            selectStepForInspector (trackIndex, step);
            break;
        case StepClickAction::addStepToSelection:
            toggleStepForInspector (trackIndex, step);
            break;
        case StepClickAction::none:
        default:
            break;
    }
}

void PluginEditor::pushPlaybackDisplay (int trackIndex, TrackUiSession& session)
{
    if (session.component != nullptr)
        session.component->setPlaybackState (session.shownPlayingStep, processor.getParameterEditTarget (trackIndex),
                                             session.shownLockedSteps);
}

void PluginEditor::moveStepRecorderCursor (int trackIndex, int step)
{
    // A step past the pattern's end wraps into it: step 20 of a 16-step pattern puts the cursor on
    // 4. The jmax keeps a length of 0 from causing a division by zero. Callers have already ruled
    // out negative steps.
    stepRecorderCursor = step % juce::jmax (1, processor.getTrackPatternLength (trackIndex));
    refreshRecorderView();
}

// Clicking the step that is being edited, or that the mounted window shows, ends the editing;
// clicking another step moves the focus there. The processor's edit target, pendingEditTarget and
// the hosted window have to change together, which is why the early returns differ in what they
// leave behind.
void PluginEditor::toggleStepEditFocus (int trackIndex, TrackUiSession& session, int step)
{
    auto& hosted = session.hostedEditor;
    const auto current = processor.getParameterEditTarget (trackIndex);
    const bool windowShowsStep = hosted.revealPending && hosted.mountEditTarget == step && windowHoldsMountedEditor (hosted);

    if (current == step || windowShowsStep)
    {
        if (windowHoldsMountedEditor (hosted))
        {
            // The window's close path clears the edit target.
            hosted.window->closeButtonPressed();
        }
        else
        {
            // With no mounted window there is no close path to do the clearing, so the waiting
            // reveal, the pending target and the processor's target are each reset here.
            hostedEditorController.cancelReveal (trackIndex, hosted);
            hosted.pendingEditTarget = -1;
            processor.setParameterEditTarget (trackIndex, -1);
        }
    }
    else
    {
        // Without a hosted plug-in there is nothing to edit, and the current target stays.
        if (! processor.hasHostedPlugin (trackIndex))
            return;

        if (hosted.revealPending)
        {
            bool dismounted = false;

            if (windowHoldsMountedEditor (hosted))
            {
                dismounted = hostedEditorController.dismount (trackIndex, hosted, true);
            }
            else
            {
                // The new step is recorded before the dismount is tried. If the dismount fails,
                // the return below leaves this step as the pending target, and the display already
                // shows it because the push at the end of the method is skipped.
                hosted.pendingEditTarget = step;
                processor.setParameterEditTarget (trackIndex, step);
                pushPlaybackDisplay (trackIndex, session);
                dismounted = hostedEditorController.dismount (trackIndex, hosted, false);
            }

            if (! dismounted)
                return;

            // The old reveal is gone, so the pending target is emptied; it is set again below only
            // if opening fails.
            hosted.pendingEditTarget = -1;
        }

        const auto old = processor.getParameterEditTarget (trackIndex);
        processor.setParameterEditTarget (trackIndex, step);

        // The target is read back because the processor may not have taken it. In that case the
        // earlier target is restored and no editor is opened.
        if (processor.getParameterEditTarget (trackIndex) != step)
        {
            processor.setParameterEditTarget (trackIndex, old);
            return;
        }

        if (! hostedEditorController.open (trackIndex, hosted))
        {
            // Parked: the asynchronous update opens the editor once it can.
            hosted.pendingEditTarget = step;
            triggerAsyncUpdate();
        }
    }

    pushPlaybackDisplay (trackIndex, session);
}

//==============================================================================
void PluginEditor::selectStepForInspector (int trackIndex, int step)
{
    if (! stepSessionCheck (trackIndex) || ! isValidStepIndex (step))
        return;

    // Clicking the only selected step again changes nothing, and returning here also leaves any
    // inspector gesture in progress uncancelled.
    if (trackIndex == selectedTrack && selectionCount == 1 && selectedSteps.test (step))
        return;

    // Cancelled while the old track and steps are still selected, before any of that state is
    // replaced.
    cancelInspectorSelectionGestures();
    selectedTrack = trackIndex;
    selectedSteps = {};
    // The mask and the count are reset together. Old entries stay in selectionOrder, but only
    // those below the count are read.
    selectionCount = 0;
    setSelectionMembership (step, true);
    updateInspectorSelection();
    refreshInspector();
}

void PluginEditor::toggleStepForInspector (int trackIndex, int step)
{
    if (! stepSessionCheck (trackIndex) || ! isValidStepIndex (step))
        return;

    cancelInspectorSelectionGestures();

    // A selection covers one track, so steps selected on another track are dropped before this one
    // is added.
    if (trackIndex != selectedTrack)
    {
        selectedSteps = {};
        selectionCount = 0;
    }

    selectedTrack = trackIndex;
    // Removing the last selected step leaves the track selected with an empty selection.
    setSelectionMembership (step, ! selectedSteps.test (step));
    updateInspectorSelection();
    refreshInspector();
}

// Returns true only if the selection changed, which lets the brush skip needless refreshes. The
// order list matters because its last entry is the inspector's focus.
bool PluginEditor::setSelectionMembership (int step, bool member)
{
    if (selectedSteps.test (step) == member)
        return false;

    if (member)
    {
        // A full list refuses the step before the mask is touched, so the two cannot disagree.
        if (selectionCount >= static_cast<int> (selectionOrder.size()))
            return false;

        selectionOrder[static_cast<std::size_t> (selectionCount++)] = step;
    }
    else
    {
        const auto begin = selectionOrder.begin();
        const auto end = begin + selectionCount;
        const auto found = std::find (begin, end, step);

        if (found != end)
        {
            // Closes the gap and keeps the order: removing 9 from 4, 9, 12 leaves 4, 12 and a
            // count of 2. Focus would pass to 9 if 12 were removed instead.
            std::move (found + 1, end, found);
            --selectionCount;
        }
    }

    selectedSteps.setTo (step, member);
    return true;
}

//==============================================================================
void PluginEditor::applyStepEnabled (int trackIndex, TrackUiSession& session, int step, bool enabled)
{
    if (session.component == nullptr || ! isValidStepIndex (step) || processor.isStepEnabled (trackIndex, step) == enabled)
        return;

    processor.setStepEnabled (trackIndex, step, enabled);
    // Mirrors what the processor reports after the call, not the requested value, so a change it
    // did not take is not shown.
    mirrorStepEnabled (*session.component, step, processor.isStepEnabled (trackIndex, step));
}

void PluginEditor::mirrorStepEnabled (SequencerTrackComponent& row, int step, bool enabled)
{
    if (row.enabledSteps.test (step) == enabled)
        return;

    row.enabledSteps.setTo (step, enabled);
    const auto column = step % SequencerTrackComponent::columnCount;

    // The mask covers all pages, but the buttons show only one, so a step on another page has no
    // button to update.
    if (step / SequencerTrackComponent::columnCount == row.getShownPage())
    {
        // Sent without a notification, so that mirroring a state does not act like a click and
        // start another edit.
        if (auto& button = row.stepButtons[static_cast<std::size_t> (column)])
            button->setToggleState (enabled, juce::dontSendNotification);

        row.refreshColumnAccessibilityDescription (column);
    }

    row.repaint();
}

//==============================================================================
bool PluginEditor::runStepBrush (int trackIndex, int step, StepBrushPhase phase, int pointerIndex,
                                 juce::Point<float> contentPosition, juce::ModifierKeys modifiers, juce::Time mouseDownTime)
{
    // True means the brush took the event and a drag is under way; false means there is nothing to
    // follow. A begin that only moves the step recorder's cursor returns false as well, so no
    // painting comes after it.
    if (phase == StepBrushPhase::begin)
    {
        // Any brush still active has to end before stepBrush is reset below, or its host gesture
        // would stay open.
        endStepBrush();
        const bool selecting = isSelectionBrushChord (modifiers);

        // The selection chord is tested first, so steps can still be selected on the track that
        // the step recorder is using.
        if (! selecting && recorderMode == RecorderMode::stepRecorder && trackIndex >= 0
            && processor.getTrackRuntimeId (trackIndex) == recorderTrackId && isValidStepIndex (step))
        {
            // The step recorder's cursor moves once per press, however often the press begins.
            if (mouseDownTime != lastStepRecorderPressTime)
            {
                lastStepRecorderPressTime = mouseDownTime;
                moveStepRecorderCursor (trackIndex, step);
            }

            return false;
        }

        if (! stepSessionCheck (trackIndex) || ! isValidStepIndex (step))
            return false;

        auto& session = trackSessions[static_cast<std::size_t> (trackIndex)];
        stepBrush = {};
        stepBrush.active = true;
        stepBrush.selecting = selecting;
        stepBrush.trackIndex = trackIndex;
        // Fixed at the press as the opposite of the first step's state, then used for the whole
        // drag. Starting on a disabled step enables every step crossed, including ones already on,
        // rather than flipping each. A step on a track that is not selected counts as unselected.
        stepBrush.paintValue = selecting ? ! (trackIndex == selectedTrack && selectedSteps.test (step))
                                         : ! processor.isStepEnabled (trackIndex, step);
        stepBrush.pointerIndex = pointerIndex;
        // Track indices hold only for this layout. A later drag compares the revision and stops if
        // tracks have changed in between.
        stepBrush.topologyGeneration = processor.getTrackLayoutRevision();
        stepBrush.lastPosition = contentPosition;

        if (! selecting)
        {
            // Opened before the first edit so that this step belongs to the same gesture;
            // endStepBrush closes it.
            processor.beginHostStateChangeGesture();
            applyStepEnabled (trackIndex, session, step, stepBrush.paintValue);
            return true;
        }

        cancelInspectorSelectionGestures();

        if (trackIndex != selectedTrack)
        {
            selectedSteps = {};
            selectionCount = 0;
        }

        selectedTrack = trackIndex;
        setSelectionMembership (step, stepBrush.paintValue);
        updateInspectorSelection();
        refreshInspector();
        return true;
    }

    if (! stepBrush.active || pointerIndex != stepBrush.pointerIndex)
        return false;

    if (phase == StepBrushPhase::drag && sessionsMatchProcessor()
        && processor.getTrackLayoutRevision() == stepBrush.topologyGeneration)
    {
        paintStepsAlongBrushPath (stepBrush.lastPosition, contentPosition);
        stepBrush.lastPosition = contentPosition;
        return true;
    }

    // Reached by any other phase, and by a drag whose sessions or layout no longer match. The last
    // stretch of movement is not painted.
    endStepBrush();
    return false;
}

void PluginEditor::endStepBrush()
{
    // The flag makes repeated calls harmless: the gesture opened by an enable brush is ended once.
    if (! stepBrush.active)
        return;

    stepBrush.active = false;

    if (! stepBrush.selecting)
        processor.endHostStateChangeGesture (false);
}

void PluginEditor::paintStepsAlongBrushPath (juce::Point<float> from, juce::Point<float> to)
{
    const auto distance = from.getDistanceFrom (to);
    // A move of 20 px gives ceil(20 / 6) = 4 samples, 5 px apart. A move of no distance still
    // tests one point.
    const auto samples = juce::jmax (1, static_cast<int> (std::ceil (distance / static_cast<float> (brushSamplePixels))));
    // The smaller count bounds the loop, so neither the sessions nor the processor is asked for a
    // track it does not have.
    const auto rows = juce::jmin (static_cast<int> (trackSessions.size()), processor.getTrackCount());
    bool selectionChanged = false;

    // Starts at 1 because the starting point was handled by the press or by the previous drag
    // event.
    for (int i = 1; i <= samples; ++i)
    {
        const auto t = static_cast<float> (i) / static_cast<float> (samples);
        const auto exact = from + (to - from) * t;
        // nearbyint rounds halves to even in the default rounding mode.
        const juce::Point<int> point (static_cast<int> (std::nearbyint (exact.x)), static_cast<int> (std::nearbyint (exact.y)));

        for (int track = 0; track < rows; ++track)
        {
            auto& session = trackSessions[static_cast<std::size_t> (track)];
            auto* row = session.component.get();

            // Row bounds and the point are both in the coordinates of trackListContent. A point
            // between two rows matches none and paints nothing.
            if (row == nullptr || ! row->getBounds().contains (point))
                continue;

            for (int column = 0; column < SequencerTrackComponent::columnCount; ++column)
            {
                auto* button = row->stepButtons[static_cast<std::size_t> (column)].get();

                if (button == nullptr || ! button->getLocalBounds().contains (button->getLocalPoint (&trackListContent, point)))
                    continue;

                // The button gives only the column; the page shown in that row supplies the rest
                // of the step index.
                const auto step = column + SequencerTrackComponent::columnCount * row->getShownPage();

                if (! isValidStepIndex (step))
                    break;

                if (! stepBrush.selecting)
                {
                    // Steps that already hold the value are skipped, so crossing a button with
                    // several samples edits it once.
                    if (processor.isStepEnabled (track, step) != stepBrush.paintValue)
                    {
                        processor.setStepEnabled (track, step, stepBrush.paintValue);
                        mirrorStepEnabled (*row, step, processor.isStepEnabled (track, step));
                    }
                }
                else if (track == stepBrush.trackIndex && track == selectedTrack)
                {
                    // The call stands before the || so that it runs for each step; the other way
                    // round, the first change would stop later steps from being selected.
                    selectionChanged = setSelectionMembership (step, stepBrush.paintValue) || selectionChanged;
                }

                break;
            }

            break;
        }
    }

    // The inspector is refreshed once for the whole path, after all its steps have been applied.
    if (selectionChanged)
    {
        updateInspectorSelection();
        refreshInspector();
    }
}
} // namespace quenova
