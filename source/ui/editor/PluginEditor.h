#pragma once

#include "processor/PluginProcessor.h"
#include "ui/kit/HelpTooltipWindow.h"
#include "ui/kit/LookAndFeel.h"
#include "ui/kit/MenuHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace quenova
{
/** The plug-in's editor window. Owns the program's look and feel and the hover-help window that
    shows help cards while help mode is on; call-outs launched from inside it bind themselves to
    it and follow its help mode.

    Message thread only. The host owns and deletes it.
*/
class PluginEditor : public juce::AudioProcessorEditor,
                     public CalloutAnchorEditor
{
public:
    explicit PluginEditor (PluginProcessor&);
    ~PluginEditor() override;

    HelpTooltipWindow& getHelpTooltipWindow() noexcept override { return helpTooltipWindow; }

    bool isHelpModeOn() const noexcept { return helpModeOn; }
    void setHelpModeForTesting (bool shouldBeOn) noexcept { helpModeOn = shouldBeOn; }

private:
    LookAndFeel lookAndFeel;
    bool helpModeOn = false;
    HelpTooltipWindow helpTooltipWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginEditor)
};
} // namespace quenova
