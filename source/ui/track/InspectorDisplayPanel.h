#pragma once

#include "ui/kit/ContextHelpText.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace quenova
{
/** The editor's inspector: the panel that shows and edits the selected track or steps. So far it
    keeps only whether the target it shows is on a sample track, which the hover help reads for
    the inspector's controls; the panel's controls and its timer's work come with their own work.

    Message thread only. A view: it holds no processor, the editor pushes values in. */
class InspectorDisplayPanel : public juce::Component,
                              public juce::Timer,
                              public HelpTrackKindSource
{
public:
    InspectorDisplayPanel() = default;

    /** Written from the shown target; tests set it directly. */
    void setTargetOnSampleTrackForHelp (bool onSampleTrack);
    bool isTargetOnSampleTrack() const noexcept { return targetOnSampleTrack; }

    bool showsSampleTrackForHelp() const noexcept override { return targetOnSampleTrack; }

    void timerCallback() override;

private:
    bool targetOnSampleTrack = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InspectorDisplayPanel)
};
} // namespace quenova
