#include "ui/editor/PluginEditor.h"

/*  Implementation notes

    Whole-pattern edits of one track: the track menu's clears and paste, the shift arrows, the
    FILL presets and the page menu. The processor makes each one undo step or refuses it.

    A clear the track cannot take right now (a child plug-in operation runs on it) is parked in
    the track's hosted-editor session. Only the first parking triggers the asynchronous update;
    later retries wait for the tick, which triggers it while work waits, so a track that stays
    busy is retried every tick rather than in a tight loop of the message thread.
*/

namespace quenova
{
namespace
{
juce::Random& patternFillRandom()
{
    static juce::Random random = []
    {
        juce::Random seeded;
        seeded.setSeedRandomly();
        return seeded;
    }();
    return random;
}

std::optional<StepCopyScope> clearScopeOf (TrackContextMenuCommand command) noexcept
{
    switch (command)
    {
        case TrackContextMenuCommand::clearAll: return StepCopyScope::all;
        case TrackContextMenuCommand::clearInternalParams: return StepCopyScope::internal;
        case TrackContextMenuCommand::clearSynthParams: return StepCopyScope::locks;
        case TrackContextMenuCommand::copyTrackParams:
        case TrackContextMenuCommand::copySteps:
        case TrackContextMenuCommand::paste:
        case TrackContextMenuCommand::midiIn:
        default: return std::nullopt;
    }
}

/** Moves a remembered step with the pattern, within the pages the pattern spans. */
void shiftRememberedStep (std::int32_t& step, int span, int delta) noexcept
{
    if (step < 0 || step > 255 || step >= span)
        return;

    step += delta;

    if (step < 0)
        step = span - 1;
    else if (step >= span)
        step = 0;
}
} // namespace

void PluginEditor::refreshTrackAndInspector (int trackIndex)
{
    refreshTrack (trackIndex);

    if (trackIndex == selectedTrack)
        refreshInspector();
}

bool PluginEditor::applyTrackPatternCommand (int trackIndex, TrackUiSession& session, TrackContextMenuCommand command)
{
    auto& hosted = session.hostedEditor;

    if (command == TrackContextMenuCommand::clearAll || command == TrackContextMenuCommand::clearSynthParams)
    {
        hosted.mountEditTarget = -1;
        hosted.pendingEditTarget = -1;
    }

    bool changed = false;

    if (command == TrackContextMenuCommand::paste)
    {
        if (! processor.getTrackPatternPasteScope (trackIndex).has_value())
        {
            hosted.hasParkedCommand = false;
            return false;
        }

        // A paste refused by a busy state lock is dropped, not retried.
        changed = processor.pasteCopiedTrackPattern (trackIndex);
    }
    else if (const auto scope = clearScopeOf (command))
    {
        changed = processor.clearTrackPatternPayload (trackIndex, *scope);

        if (! changed)
        {
            const auto runtime = processor.getTrackRuntime (trackIndex);
            const bool blocked = runtime == nullptr || runtime->engine == nullptr
                                 || runtime->engine->isTrackPayloadMutationBlocked (static_cast<int> (*scope));

            if (blocked)
            {
                const bool firstParking = ! hosted.hasParkedCommand;
                hosted.parkedCommand = static_cast<std::int32_t> (command);
                hosted.hasParkedCommand = true;

                if (firstParking && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
                    triggerAsyncUpdate();

                refreshTrackAndInspector (trackIndex);
                return false;
            }
        }
    }
    else
    {
        return false;
    }

    hosted.hasParkedCommand = false;
    refreshTrackAndInspector (trackIndex);
    return changed;
}

void PluginEditor::serviceParkedTrackCommand (int trackIndex, TrackUiSession& session)
{
    auto& hosted = session.hostedEditor;

    if (! hosted.hasParkedCommand || ! isTrackValid (trackIndex))
        return;

    // The clear waits until no hosted editor is mounting or mounted on the track.
    if ((hosted.revealPending || hosted.window != nullptr)
        && ! hostedEditorController.dismount (trackIndex, hosted, true))
        return;

    applyTrackPatternCommand (trackIndex, session, static_cast<TrackContextMenuCommand> (hosted.parkedCommand));
}

//==============================================================================
void PluginEditor::runPatternShift (int trackIndex, PatternShiftDirection direction)
{
    if (! stepSessionCheck (trackIndex) || ! isValidPatternShiftDirection (direction))
        return;

    if (! processor.shiftTrackPattern (trackIndex, direction))
        return;

    const auto length = juce::jlimit (1, 256, processor.getTrackPatternLength (trackIndex));
    const auto span = (length + 31) / 32 * 32;
    const auto delta = direction == PatternShiftDirection::left ? -1 : 1;
    auto& hosted = trackSessions[static_cast<std::size_t> (trackIndex)].hostedEditor;
    shiftRememberedStep (hosted.mountEditTarget, span, delta);
    shiftRememberedStep (hosted.pendingEditTarget, span, delta);
    refreshTrackAndInspector (trackIndex);
}

void PluginEditor::runPatternFill (int trackIndex, PatternFillPreset preset)
{
    const auto presetNumber = static_cast<int> (preset);

    if (! stepSessionCheck (trackIndex) || presetNumber < 1 || presetNumber > 6)
        return;

    StepMask mask;

    if (preset == PatternFillPreset::random)
        for (auto& word : mask.words)
            word = static_cast<std::uint32_t> (patternFillRandom().nextInt());

    if (processor.fillTrackPattern (trackIndex, presetNumber, mask))
        refreshTrackAndInspector (trackIndex);
}

void PluginEditor::runPageMenuAction (int trackIndex, int page, TrackPageMenuAction action)
{
    if (! stepSessionCheck (trackIndex) || page < 0 || page >= SequencerTrackComponent::pageButtonCount)
        return;

    switch (action)
    {
        case TrackPageMenuAction::copy:
            processor.copyTrackPage (trackIndex, page);
            break;
        case TrackPageMenuAction::paste:
            if (processor.pasteCopiedTrackPage (trackIndex, page))
                refreshTrackAndInspector (trackIndex);
            break;
        case TrackPageMenuAction::clear:
            if (processor.clearTrackPage (trackIndex, page))
                refreshTrackAndInspector (trackIndex);
            break;
        default:
            break;
    }
}
} // namespace quenova
