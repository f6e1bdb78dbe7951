#include "ui/editor/PluginEditor.h"

/*  Implementation notes

    PLAY is a host parameter outside the editor's own history: it changes inside the parameter's
    change gesture only, and the play-change flag goes up before the value moves so that the
    processor never mistakes the click for a saved project's play state. PLAY MODE, in contrast,
    is saved state and one undo step per click.

    The recorder is an editor preference: nothing of it is saved, and it always records into the
    inspector's track. An ended live recording keeps its host gesture open for a few more ticks
    (the tick closes it) so that notes still in flight land in the same undo step.
*/

namespace quenova
{
namespace
{
// Ticks an ended live recording keeps its gesture open while late notes drain.
constexpr int liveRecordingDrainTicks = 15;

constexpr int recorderMenuLiveId = 1;
constexpr int recorderMenuStepsId = 2;
} // namespace

//==============================================================================
void PluginEditor::toggleModulationMatrix()
{
    if (modulationMatrixVisible && parameterLearnController.getSession().routeId != 0)
        parameterLearnController.finish (true, false);

    modulationMatrixVisible = ! modulationMatrixVisible;
    modulationMatrixToggle.setToggleState (modulationMatrixVisible, juce::dontSendNotification);
    inspectorPanel.setVisible (! modulationMatrixVisible);
    trackViewport.setVisible (! modulationMatrixVisible);
    modulationMatrixPanel.setVisible (modulationMatrixVisible);

    if (modulationMatrixVisible)
        modulationMatrixPanel.refresh();

    resized();
    repaint();
}

void PluginEditor::handleHelpToggle()
{
    helpModeOn = helpButton.getToggleState();
    helpTooltipWindow.hideTip();
    helpTooltipWindow.helpSwitched();
}

//==============================================================================
void PluginEditor::togglePlay()
{
    juce::AudioProcessorParameter* play = processor.getPlayParameter();
    const bool wasOn = play != nullptr && play->getValue() >= 0.5f;
    processor.playDecided.store (true, std::memory_order_release);

    // A host automation change that landed between the two reads wins: the click changes nothing.
    if (play != nullptr && (play->getValue() >= 0.5f) == wasOn)
    {
        processor.finishSettlingHostStateChangeBeforeNewGestureOnMessageThread();
        play->beginChangeGesture();
        play->setValueNotifyingHost (wasOn ? 0.0f : 1.0f);
        play->endChangeGesture();
    }

    refreshPlayView();
}

void PluginEditor::togglePlayMode()
{
    const auto mode = processor.playMode.load (std::memory_order_acquire);
    const std::int32_t wanted = mode != 1 ? 1 : 0;

    processor.setPlayMode (wanted);
    refreshPlayView();
}

//==============================================================================
void PluginEditor::handleRecordClick (RecordClickAction action)
{
    switch (action)
    {
        case RecordClickAction::click:
            setRecorderMode (recorderMode == RecorderMode::off ? RecorderMode::live : RecorderMode::off);
            break;
        case RecordClickAction::altClickOrLongPress:
            setRecorderMode (recorderMode == RecorderMode::stepRecorder ? RecorderMode::off : RecorderMode::stepRecorder);
            break;
        case RecordClickAction::rightClick:
            showRecorderMenu();
            break;
        case RecordClickAction::none:
            break;
    }
}

void PluginEditor::showRecorderMenu()
{
    juce::PopupMenu menu;
    menu.addItem (recorderMenuLiveId, recorderMode == RecorderMode::live ? "STOP RECORD" : "START RECORD");
    menu.addItem (recorderMenuStepsId,
                  recorderMode == RecorderMode::stepRecorder ? "STOP RECORD STEPS" : "START RECORD STEPS");

    showMenuAsync (lookAndFeel, recordButton, menu, "REC",
                   [editor = juce::Component::SafePointer<PluginEditor> (this)] (int id)
                   {
                       if (editor != nullptr)
                           editor->handleRecorderMenuResult (id);
                   },
                   false, true, 320, 10);
}

void PluginEditor::handleRecorderMenuResult (int id)
{
    // isEnabled() also answers for every parent of the button.
    if (! recordButton.isEnabled())
        return;

    if (id == recorderMenuLiveId)
        setRecorderMode (recorderMode == RecorderMode::live ? RecorderMode::off : RecorderMode::live);
    else if (id == recorderMenuStepsId)
        setRecorderMode (recorderMode == RecorderMode::stepRecorder ? RecorderMode::off : RecorderMode::stepRecorder);
}

void PluginEditor::setRecorderMode (RecorderMode requested)
{
    const auto mode = requested != RecorderMode::off && isTrackValid (selectedTrack) ? requested : RecorderMode::off;

    if (recorderMode == RecorderMode::live && mode != RecorderMode::live)
    {
        recorderIdleTicks = liveRecordingDrainTicks;
    }
    else if (mode == RecorderMode::live && recorderIdleTicks >= 1)
    {
        // The open gesture of the recording that just ended serves the new one.
        recorderIdleTicks = 0;
    }
    else if (mode == RecorderMode::stepRecorder && recorderIdleTicks >= 1)
    {
        recorderIdleTicks = 0;

        if (recorderGestureOpen)
        {
            recorderGestureOpen = false;
            processor.endHostStateChangeGesture (false);
        }
    }

    if (mode == RecorderMode::off)
    {
        // The last note played must not come back later as note entry.
        seenNoteEntryPacket = processor.lastNoteOn.load (std::memory_order_acquire);
        recorderMode = RecorderMode::off;
        recorderTrackId = 0;
    }
    else
    {
        recorderMode = mode;
        recorderTrackId = processor.getTrackRuntimeId (selectedTrack);
    }

    processor.setRecorder (mode, selectedTrack);

    if (mode == RecorderMode::stepRecorder)
        restartStepRecorderCursor();

    refreshRecorderView();
}

void PluginEditor::restartStepRecorderCursor()
{
    int start = 0;
    const auto focusStep = selectionCount > 0 ? selectionOrder[static_cast<std::size_t> (selectionCount - 1)] : -1;

    if (focusStep >= 0 && focusStep < 256)
        start = focusStep;
    else if (isTrackValid (selectedTrack) && trackSessions[static_cast<std::size_t> (selectedTrack)].component != nullptr)
        start = trackSessions[static_cast<std::size_t> (selectedTrack)].component->getShownPage() * 32;

    stepRecorderHeldNotes.fill (false);
    stepRecorderHeldCount = 0;

    const auto length = juce::jmax (1, processor.getTrackPatternLength (selectedTrack));
    stepRecorderCursor = ((start % length) + length) % length;
}

int PluginEditor::findRecorderTrackIndex() const
{
    const auto id = processor.recorderTrackId.load (std::memory_order_acquire);

    if (id == 0)
        return -1;

    for (int i = 0; i < processor.getTrackCount(); ++i)
        if (processor.getTrackRuntimeId (i) == id)
            return i;

    return -1;
}

void PluginEditor::handleRecordSkip()
{
    // SKIP moves the step recorder's cursor as a rest on the pedal does, in step recording only.
    if (recorderMode == RecorderMode::stepRecorder)
        handleStepRecorderRest();
}
} // namespace quenova
