#pragma once

#include "ui/kit/ContextHelpText.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace quenova
{
/** One track's row in the editor's track list. So far it keeps only whether its track plays a
    sample, which the editor keeps equal to the processor's answer for the row's track and the
    hover help reads for every control inside the row; the row's controls come with their own work.

    Message thread only. A view: it holds no processor, the editor pushes values in. */
class SequencerTrackComponent : public juce::Component,
                                public juce::FileDragAndDropTarget,
                                public HelpTrackKindSource
{
public:
    SequencerTrackComponent() = default;

    void setSampleTrack (bool isSample);
    bool isSampleTrack() const noexcept { return sampleTrack; }

    bool showsSampleTrackForHelp() const noexcept override { return sampleTrack; }

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

private:
    bool sampleTrack = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SequencerTrackComponent)
};
} // namespace quenova
