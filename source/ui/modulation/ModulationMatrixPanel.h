#pragma once

#include "ui/modulation/ParameterLearnController.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quenova
{
class LookAndFeel;

/** The routing table of the editor's MOD MATRIX view: one row per modulation route of the
    processor, in the processor's order, two rows side by side in a scroll area, with a
    "+ ADD ROUTE" button below. Rows are rebuilt only when the route ids or their order changed;
    refresh() (every editor tick while the view shows) brings texts, knobs and live values up to
    date. Message thread only.
*/
class ModulationMatrixPanel : public juce::Component
{
public:
    class RouteRow;

    ModulationMatrixPanel (PluginProcessor&, LookAndFeel&);
    ~ModulationMatrixPanel() override;

    void refresh();
    void setLearnDisplayState (const ModulationLearnDisplayState&);

    void paint (juce::Graphics&) override;
    void resized() override;

    std::function<void (std::int32_t routeId, int trackIndex)> onParameterLearnRequested;
    std::function<void (std::int32_t routeId)> onParameterLearnApply;
    std::function<void (std::int32_t routeId)> onParameterLearnCancel;

private:
    PluginProcessor& processor;
    LookAndFeel& lookAndFeel;
    ModulationLearnDisplayState learnDisplayState;
};
} // namespace quenova
