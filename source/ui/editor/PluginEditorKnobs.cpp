#include "ui/editor/PluginEditor.h"

#include <cmath>

/*  Implementation notes

    The macro and OUTPUT drags hold the processor's automatable history gesture and the host
    parameter's change gesture from drag start to drag end; the inspector's knob drags hold a
    host state-change gesture. The editor remembers which it opened, so that it can close them
    itself when the framework never will (the editor deleted mid-drag) and before an undo or
    redo, which would otherwise land inside the open gesture.
*/

namespace quenova
{
juce::RangedAudioParameter* PluginEditor::automatableParameter (int slot) const
{
    if (slot == outputSlot)
        return processor.getOutputGainParameter();

    return slot >= 0 && slot < 8 ? processor.getMacroSourceParameter (slot) : nullptr;
}

PluginProcessor::AutomatableHistoryGesture& PluginEditor::automatableGesture (int slot)
{
    return slot == outputSlot ? processor.getOutputGainHistoryGesture() : processor.getMacroHistoryGesture (slot);
}

void PluginEditor::handleAutomatableDragStart (int slot)
{
    auto* parameter = automatableParameter (slot);

    if (parameter == nullptr || automatableDragOpen[static_cast<std::size_t> (slot)])
        return;

    automatableDragOpen[static_cast<std::size_t> (slot)] = true;
    processor.beginAutomatableHistoryGesture (automatableGesture (slot));
    parameter->beginChangeGesture();
}

void PluginEditor::handleAutomatableDragEnd (int slot)
{
    auto* parameter = automatableParameter (slot);

    if (parameter == nullptr || ! automatableDragOpen[static_cast<std::size_t> (slot)])
        return;

    automatableDragOpen[static_cast<std::size_t> (slot)] = false;
    parameter->endChangeGesture();
    processor.endAutomatableHistoryGesture (automatableGesture (slot));
}

void PluginEditor::endAutomatableDrags()
{
    for (int slot = 0; slot <= outputSlot; ++slot)
        handleAutomatableDragEnd (slot);
}

void PluginEditor::handleAutomatableValueChange (int slot, double plainValue)
{
    auto* parameter = automatableParameter (slot);

    if (parameter == nullptr || ! std::isfinite (plainValue))
        return;

    const auto target = juce::jlimit (0.0f, 1.0f, parameter->convertTo0to1 (static_cast<float> (plainValue)));

    if (std::abs (target - parameter->getValue()) > 1.0e-7f)
    {
        auto& gesture = automatableGesture (slot);

        // Only the message thread changes the depth, so reading it here needs no lock.
        if (gesture.depth == 0)
        {
            processor.setAutomatableValueWithHistory (*parameter, target);
        }
        else if (! gesture.before.isEmpty())
        {
            parameter->setValueNotifyingHost (target);
            processor.noteAutomatableHistoryGestureChange (gesture);
        }
        // A drag (or a typed value, which the knob also brackets as one) that began during a
        // state restore has no before-image and could never be undone: its values are dropped,
        // and the next refresh puts the knob back.
    }

    // A refused value stays on the knob until a refresh puts it back, so the cache must not
    // claim the knob already shows the parameter.
    const bool refused = std::abs (target - parameter->getValue()) > 1.0e-7f;
    const auto current = refused ? std::numeric_limits<float>::quiet_NaN()
                                 : parameter->convertFrom0to1 (parameter->getValue());

    if (slot == outputSlot)
        shownOutputGain = current;
    else
        shownModulationSourceValues[static_cast<std::size_t> (slot)] = current;
}

void PluginEditor::syncHeaderKnobsWithParameters()
{
    const auto sync = [] (RotarySlider& knob, const juce::RangedAudioParameter* parameter, float& shown)
    {
        if (parameter == nullptr)
            return;

        const auto value = parameter->convertFrom0to1 (parameter->getValue());

        if (value == shown && std::abs (knob.getValue() - value) <= 1.0e-4)
            return;

        shown = value;

        if (std::abs (knob.getValue() - value) > 1.0e-4)
            knob.setValue (value, juce::dontSendNotification);
    };

    for (int i = 0; i < 8; ++i)
        sync (modulationSourceKnobs[static_cast<std::size_t> (i)], automatableParameter (i),
              shownModulationSourceValues[static_cast<std::size_t> (i)]);

    sync (outputKnob, automatableParameter (outputSlot), shownOutputGain);
}

//==============================================================================
void PluginEditor::handleInspectorKnobGesture (int slot, bool began)
{
    if (slot < 0 || slot >= static_cast<int> (inspectorGestures.size()))
        return;

    auto& gesture = inspectorGestures[static_cast<std::size_t> (slot)];

    if (began)
    {
        if (gesture.active || ! sessionsMatchProcessor() || ! isTrackValid (selectedTrack))
            return;

        gesture.active = true;
        gesture.blocked = false;
        gesture.trackIndex = selectedTrack;
        gesture.steps = slot == 9 ? StepMask {} : selectedSteps;
        gesture.topologyGeneration = processor.getTrackLayoutRevision();
        processor.beginHostStateChangeGesture();
        return;
    }

    if (gesture.blocked)
    {
        gesture.blocked = false;
        return;
    }

    if (! gesture.active)
        return;

    gesture.active = false;
    processor.endHostStateChangeGesture (false);
    refreshInspector();
}

void PluginEditor::cancelInspectorSelectionGestures()
{
    for (auto& gesture : inspectorGestures)
    {
        if (gesture.active)
        {
            gesture.active = false;
            gesture.blocked = true;
            processor.endHostStateChangeGesture (false);
        }
    }
}

void PluginEditor::updateInspectorSelection()
{
    for (int i = 0; i < static_cast<int> (trackSessions.size()); ++i)
    {
        auto& session = trackSessions[static_cast<std::size_t> (i)];

        if (session.component == nullptr || i >= processor.getTrackCount())
            continue;

        session.shownOverriddenSteps = processor.getStepsWithInternalOverridesMask (i);
        const bool selected = i == selectedTrack;
        const auto focus = selected && selectionCount > 0 ? selectionOrder[static_cast<std::size_t> (selectionCount - 1)] : -1;
        session.component->setInspectorState (selected, focus, session.shownOverriddenSteps,
                                              selected ? selectedSteps : StepMask {});
    }
}

void PluginEditor::refreshInspector()
{
    // The header knobs follow their host parameters (automation, undo) from here on every tick,
    // unless the inspector's track vanished in the middle of the refresh.
    if (bindInspectorTarget())
        syncHeaderKnobsWithParameters();
}
} // namespace quenova
