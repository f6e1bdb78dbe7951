#include "ui/editor/PluginEditor.h"

/*  Implementation notes

    A knob's "ADD MODULATOR" and "CLEAR MODULATION" write routes through the processor's one
    route writer, which tries the state lock, refuses during a restore, and makes each change one
    undo step; the editor only checks that its view of the tracks is current and refreshes.
*/

namespace quenova
{
bool PluginEditor::mayAssignModulation (int trackIndex, ModulationDestination destination) const
{
    return inspectorLayoutMatches() && isTrackValid (trackIndex)
        && static_cast<int> (destination) < modulationDestinationCount;
}

void PluginEditor::refreshAfterModulationAssignment (int trackIndex)
{
    refreshTrack (trackIndex);

    if (trackIndex == selectedTrack)
        refreshInspector();

    if (modulationMatrixVisible)
        modulationMatrixPanel.refresh();
}

void PluginEditor::addModulatorFromControl (int trackIndex, ModulationDestination destination, int source)
{
    if (! mayAssignModulation (trackIndex, destination) || source < 0 || source > 7)
        return;

    if (processor.addTrackModulationRoute (trackIndex, destination, source))
        refreshAfterModulationAssignment (trackIndex);
}

void PluginEditor::clearModulationFromControl (int trackIndex, ModulationDestination destination)
{
    if (! mayAssignModulation (trackIndex, destination))
        return;

    if (processor.clearTrackModulationRoutes (trackIndex, destination))
        refreshAfterModulationAssignment (trackIndex);
}
} // namespace quenova
