/*
 * Builds the popup menus for a track number, a track's MIDI input, a track's output and a single
 * step, then carries out the picked item. Each menu reads the current state from the processor to
 * label, tick or grey out its items, goes to showMenuAsync, and comes back as an item id that is
 * turned into a processor call or a further menu. Those ids are the contract between the two
 * halves, so a menu and its handler must change together. State read at opening only shapes the
 * menu; what can go stale while it is open, such as the clipboard or a bus, is asked for again
 * before acting.
 */
#include "ui/editor/PluginEditor.h"

/*  Implementation notes

    The track menu, its MIDI input menu, the inspector's OUTPUT menu and the step menu. Each
    result arrives later through a call-out, so each carries safe pointers and the topology
    generation read when it opened, and does nothing once the editor, the anchor or the track
    layout changed in between.
*/

namespace quenova
{
namespace
{
constexpr int trackMenuWidth = 400, midiInputMenuWidth = 300, outputMenuWidth = 300, stepMenuWidth = 420;
constexpr int menuRows = 10;

juce::String trackMenuTitle (int trackIndex)
{
    // Track indices count from 0 and the shown number from 1, so index 0 is titled as track 1.
    return "TRACK " + twoDigitTrackNumber (trackIndex + 1);
}

juce::String pasteLabel (std::optional<TrackCopyScope> scope)
{
    // With nothing to paste the item keeps a plain label, and the caller greys it out by the same
    // missing scope.
    if (! scope.has_value())
        return "PASTE";

    // COPY STEPS stores the settingsAndSteps scope, which lands on the second label here.
    return *scope == TrackCopyScope::settings ? "PASTE TRACK PARAMS" : "PASTE STEPS";
}
} // namespace

bool PluginEditor::menuCheck (int trackIndex, std::uint64_t capturedGeneration) const
{
    // A valid index is not enough. If a menu opened on index 2 and a track was then inserted above
    // it, index 2 still exists but is another track; the revision comparison catches that.
    return sessionsMatchProcessor() && processor.getTrackLayoutRevision() == capturedGeneration && isTrackValid (trackIndex);
}

//==============================================================================
void PluginEditor::openTrackContextMenu (int trackIndex, TrackNumberButton& button)
{
    if (! sessionsMatchProcessor() || ! isTrackValid (trackIndex))
        return;

    // CLEAR ALL is offered as soon as one of the three masks holds a step, so a track with locks
    // but no enabled step can still be cleared.
    const bool anyEnabled = ! processor.getEnabledStepsMask (trackIndex).isEmpty();
    const bool anyOverride = ! processor.getStepsWithInternalOverridesMask (trackIndex).isEmpty();
    const bool anyLock = ! processor.getStepsWithParameterOverridesMask (trackIndex).isEmpty();
    const auto pasteScope = processor.getTrackPatternPasteScope (trackIndex);
    const auto channel = processor.getTrackMidiInputChannel (trackIndex);

    juce::PopupMenu menu;
    menu.addItem (static_cast<int> (TrackContextMenuCommand::clearAll), "CLEAR ALL", anyEnabled || anyOverride || anyLock);
    menu.addItem (static_cast<int> (TrackContextMenuCommand::clearInternalParams), "CLEAR INTERNAL PARAMS", anyOverride);
    menu.addItem (static_cast<int> (TrackContextMenuCommand::clearSynthParams), "CLEAR SYNTH PARAMS", anyLock);
    menu.addSeparator();
    menu.addItem (static_cast<int> (TrackContextMenuCommand::copyTrackParams), "COPY TRACK PARAMS");
    menu.addItem (static_cast<int> (TrackContextMenuCommand::copySteps), "COPY STEPS");
    menu.addSeparator();
    // The scope decides both the label and whether the item can be picked.
    menu.addItem (static_cast<int> (TrackContextMenuCommand::paste), pasteLabel (pasteScope), pasteScope.has_value());
    menu.addSeparator();
    // Channel 0 stands for off; other values are shown as they are.
    menu.addItem (static_cast<int> (TrackContextMenuCommand::midiIn),
                  "MIDI IN: " + (channel == 0 ? juce::String ("OFF") : juce::String (channel)));

    // This revision is handed on to the MIDI input menu too, so both menus stay tied to the layout
    // at this opening.
    const auto generation = processor.getTrackLayoutRevision();
    juce::Component::SafePointer<PluginEditor> editor (this);
    // The button is tracked because the MIDI IN command opens its own menu from it.
    juce::Component::SafePointer<TrackNumberButton> anchor (&button);

    showMenuAsync (lookAndFeel, button, menu, trackMenuTitle (trackIndex),
                   [editor, anchor, trackIndex, generation] (int id)
                   {
                       if (auto* self = editor.getComponent(); self != nullptr && anchor != nullptr)
                           self->handleTrackMenuResult (trackIndex, *anchor, generation, id);
                   },
                   false, true, trackMenuWidth, menuRows);
}

void PluginEditor::handleTrackMenuResult (int trackIndex, TrackNumberButton& button, std::uint64_t capturedGeneration, int id)
{
    // JUCE reports a dismissed menu as 0, which ends here. The range test also has to come before
    // the cast to the command enum below.
    if (id < 1 || id > 7 || ! menuCheck (trackIndex, capturedGeneration))
        return;

    auto& session = trackSessions[static_cast<std::size_t> (trackIndex)];
    const auto command = static_cast<TrackContextMenuCommand> (id);

    switch (command)
    {
        case TrackContextMenuCommand::clearAll:
        case TrackContextMenuCommand::clearSynthParams:
            if (session.hostedEditor.revealPending)
            {
                // A mounting editor may write locks as it settles: park the clear behind it.
                session.hostedEditor.hasParkedCommand = true;
                session.hostedEditor.pendingEditTarget = -1;
                session.hostedEditor.parkedCommand = id;

                // The command is stored before this attempt, so it is already parked if the
                // dismount cannot finish now. In that case an async update is requested and
                // nothing is cleared in this call.
                if (! hostedEditorController.dismount (trackIndex, session.hostedEditor, true))
                {
                    triggerAsyncUpdate();
                    return;
                }
            }
            applyTrackPatternCommand (trackIndex, session, command);
            break;
        // This clear never waits for a mounting editor: it concerns the internal overrides, not
        // the locks such an editor may write.
        case TrackContextMenuCommand::clearInternalParams:
            applyTrackPatternCommand (trackIndex, session, command);
            break;
        case TrackContextMenuCommand::copyTrackParams:
            processor.copyTrackPattern (trackIndex, TrackCopyScope::settings);
            break;
        case TrackContextMenuCommand::copySteps:
            processor.copyTrackPattern (trackIndex, TrackCopyScope::settingsAndSteps);
            break;
        case TrackContextMenuCommand::paste:
            // The clipboard may have changed while the menu was open, so the scope is asked for
            // again.
            if (processor.getTrackPatternPasteScope (trackIndex).has_value())
                applyTrackPatternCommand (trackIndex, session, command);
            break;
        case TrackContextMenuCommand::midiIn:
            // The first menu's revision is passed on instead of a fresh one, so a layout change
            // since that opening still cancels the choice.
            showTrackMidiInputMenu (trackIndex, button, capturedGeneration);
            break;
        default:
            break;
    }
}

//==============================================================================
void PluginEditor::showTrackMidiInputMenu (int trackIndex, TrackNumberButton& button, std::uint64_t capturedGeneration)
{
    if (! menuCheck (trackIndex, capturedGeneration))
        return;

    const auto channel = processor.getTrackMidiInputChannel (trackIndex);
    juce::PopupMenu menu;
    // Ids are the channel plus one, because 0 already means a dismissed menu. OFF is id 1 for
    // channel 0, id 11 is channel 10 and id 17 is channel 16.
    menu.addItem (1, "OFF", true, channel == 0);

    for (int id = 2; id <= 17; ++id)
        menu.addItem (id, juce::String (id - 1), true, channel == id - 1);

    juce::Component::SafePointer<PluginEditor> editor (this);
    juce::Component::SafePointer<TrackNumberButton> anchor (&button);

    showMenuAsync (lookAndFeel, button, menu, "MIDI INPUT",
                   [editor, anchor, trackIndex, capturedGeneration] (int id)
                   {
                       auto* self = editor.getComponent();

                       // The null tests must stay ahead of menuCheck, which is called through the
                       // editor pointer.
                       if (self == nullptr || anchor == nullptr || id < 1 || id > 17
                           || ! self->menuCheck (trackIndex, capturedGeneration))
                           return;

                       if (self->processor.setTrackMidiInputChannel (trackIndex, id - 1))
                           self->refreshTrack (trackIndex);
                   },
                   false, true, midiInputMenuWidth, menuRows);
}

//==============================================================================
void PluginEditor::showTrackAudioOutputMenu (int trackIndex, juce::Button& button, std::uint64_t capturedRevision)
{
    if (! sessionsMatchProcessor() || ! isTrackValid (trackIndex))
        return;

    // At least one bus is listed, even when the controller wants none.
    const auto busCount = juce::jmax (1, processor.getOutputBusController().getWantedOutputBusCount());
    std::vector<bool> available;

    // One entry per bus in index order, so the flag at position n belongs to bus n.
    for (int bus = 0; bus < busCount; ++bus)
        available.push_back (processor.isAudioOutputAvailable (bus));

    const auto menu = createTrackAudioOutputMenu (processor.getTrackAudioOutput (trackIndex), busCount, available);
    // Two revisions travel with this menu: this one guards the track layout, while the caller's
    // capturedRevision is compared with the inspector's own menu token.
    const auto generation = processor.getTrackLayoutRevision();
    juce::Component::SafePointer<PluginEditor> editor (this);
    juce::Component::SafePointer<juce::Button> anchor (&button);

    // The bus count is captured because ids only make sense against the count the menu was built
    // with. If a bus were added meanwhile, the last item would still mean a new output.
    showMenuAsync (lookAndFeel, button, menu, "OUTPUT",
                   [editor, anchor, trackIndex, generation, busCount, capturedRevision] (int id)
                   {
                       auto* self = editor.getComponent();

                       if (self != nullptr && anchor != nullptr && self->menuCheck (trackIndex, generation))
                           self->handleAudioOutputMenuResult (trackIndex, busCount, capturedRevision, id);
                   },
                   false, true, outputMenuWidth, menuRows);
}

void PluginEditor::handleAudioOutputMenuResult (int trackIndex, int busCount, std::uint64_t capturedRevision, int id)
{
    // Ids 1 to busCount pick an existing bus and the one after them asks for a new output. With 4
    // buses, id 3 is bus index 2 and id 5 is the new output.
    if (id < 1 || id > busCount + 1)
        return;

    // The inspector must still show this track's own settings, as when the menu opened.
    const auto& shown = inspectorPanel.appliedTarget;
    // A focusStep of 0 or more means a step is being shown, not the track. A different token
    // revision means the choice was made against an older state of the OUTPUT button.
    if (! inspectorPanel.hasTarget || ! inspectorPanel.appliedTargetValid || shown.trackIndex != trackIndex
        || shown.focusStep >= 0 || ! inspectorPanel.audioOutputButton.isVisible()
        || inspectorPanel.audioOutputMenuToken.revision != capturedRevision)
        return;

    bool accepted = false;

    // Availability is tested again here, and the short circuit keeps an unavailable bus from
    // reaching the setter.
    if (id <= busCount)
        accepted = processor.isAudioOutputAvailable (id - 1) && processor.setTrackAudioOutput (trackIndex, id - 1);
    else
        accepted = processor.assignTrackToNewOutput (trackIndex);

    if (accepted)
    {
        refreshTrack (trackIndex);
        refreshInspector();
    }
}

//==============================================================================
void PluginEditor::showStepContextMenu (int trackIndex, int step)
{
    if (! stepSessionCheck (trackIndex) || step < 0 || step > 255)
        return;

    auto& row = *trackSessions[static_cast<std::size_t> (trackIndex)].component;
    // A row has one button per column and reuses it on each page. Were columnCount 16, step 37
    // would be button 5 on page 2, so the test below refuses a step whose page is not showing.
    auto* button = row.stepButtons[static_cast<std::size_t> (step % SequencerTrackComponent::columnCount)].get();

    if (step / SequencerTrackComponent::columnCount != row.getShownPage() || button == nullptr)
        return;

    StepContextMenuState state;
    state.stepEnabled = processor.isStepEnabled (trackIndex, step);
    // Step selection belongs to the selected track alone, so the same step number on another track
    // does not count as selected.
    state.stepSelected = trackIndex == selectedTrack && selectedSteps.test (step);
    state.hasHostedPlugin = processor.hasHostedPlugin (trackIndex);
    state.hasInternalOverrides = processor.getStepsWithInternalOverridesMask (trackIndex).test (step);
    state.hasSynthLocks = processor.getStepsWithParameterOverridesMask (trackIndex).test (step);
    state.pasteScope = processor.getStepPasteScope (trackIndex);

    const auto generation = processor.getTrackLayoutRevision();
    juce::Component::SafePointer<PluginEditor> editor (this);

    showMenuAsync (lookAndFeel, *button, createStepContextMenu (state),
                   trackMenuTitle (trackIndex) + "  /  STEP " + juce::String (step + 1),
                   [editor, trackIndex, step, generation] (int id)
                   {
                       // No anchor is tracked here, since the handler needs only the track and
                       // step numbers and not the button.
                       if (auto* self = editor.getComponent(); self != nullptr && self->menuCheck (trackIndex, generation))
                           self->handleStepMenuResult (trackIndex, step, id);
                   },
                   false, true, stepMenuWidth, menuRows);
}

void PluginEditor::handleStepMenuResult (int trackIndex, int step, int id)
{
    if (step < 0 || step > 255)
        return;

    // The clear and paste calls return whether something changed, and a call that changed nothing
    // causes no redraw.
    const auto refreshWhen = [this, trackIndex, step] (bool changed)
    {
        if (changed)
            refreshAfterStepMenu (trackIndex, step);
    };

    // The ids come from createStepContextMenu, so the numbering here has to follow that menu. A
    // dismissed menu gives 0 and falls to the default.
    switch (id)
    {
        case 1:
            // Toggles the state the step has now, not the one it had when the menu opened.
            processor.setStepEnabled (trackIndex, step, ! processor.isStepEnabled (trackIndex, step));
            refreshAfterStepMenu (trackIndex, step);
            break;
        case 2:  selectStepForInspector (trackIndex, step); break;
        case 3:
            // The plug-in may have been unloaded while the menu was open.
            if (processor.hasHostedPlugin (trackIndex))
                handleStepInteraction (trackIndex, step, StepClickAction::editSynthLocks);
            break;
        // Ids 4 to 6 clear and 7 to 9 copy, both in the scope order all, internal, locks.
        case 4:  refreshWhen (processor.clearStepPayload (trackIndex, step, StepCopyScope::all)); break;
        case 5:  refreshWhen (processor.clearStepPayload (trackIndex, step, StepCopyScope::internal)); break;
        case 6:  refreshWhen (processor.clearStepPayload (trackIndex, step, StepCopyScope::locks)); break;
        case 7:  processor.copyStep (trackIndex, step, StepCopyScope::all); break;
        case 8:  processor.copyStep (trackIndex, step, StepCopyScope::internal); break;
        case 9:  processor.copyStep (trackIndex, step, StepCopyScope::locks); break;
        case 10: refreshWhen (processor.pasteCopiedStep (trackIndex, step)); break;
        default: break;
    }
}

void PluginEditor::refreshAfterStepMenu (int trackIndex, int step)
{
    refreshTrack (trackIndex);

    // An empty selection also counts, because then the track as a whole is selected and a changed
    // step may affect what is shown for it.
    if (trackIndex == selectedTrack && (selectedSteps.test (step) || selectedSteps.isEmpty()))
        refreshInspector();
}
} // namespace quenova
