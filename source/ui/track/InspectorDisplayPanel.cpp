#include "ui/track/InspectorDisplayPanel.h"

namespace quenova
{
void InspectorDisplayPanel::setTargetOnSampleTrackForHelp (bool onSampleTrack)
{
    targetOnSampleTrack = onSampleTrack;
}

// Nothing animates yet; the timer is never started.
void InspectorDisplayPanel::timerCallback()
{
}
} // namespace quenova
