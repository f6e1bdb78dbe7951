#pragma once

#include "ui/kit/RotarySlider.h"
#include "ui/modulation/ModulationMatrixPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>

namespace quenova
{
/** One modulation route of the matrix: its source (M1..M8), bipolar amount, destination (a
    track setting, a hosted-synth parameter or none), a live value readout, BYPASS and remove,
    and APPLY / CANCEL while a parameter learn of this route runs.

    Message thread only. The row keeps a copy of its route and takes a new one only when the
    processor accepted it; every write goes through the processor's route operations. Menu and
    picker results check that the row, its route id, the route revision and the topology
    generation are still those the menu opened for. The row's changes reach the panel as a
    posted call, as the panel's refresh may delete the row.
*/
class ModulationMatrixPanel::RouteRow : public juce::Component
{
public:
    RouteRow (ModulationMatrixPanel&, PluginProcessor&, LookAndFeel&, ModulationRoute, std::function<void()> onRouteChanged);
    ~RouteRow() override;

    void setRoute (const ModulationRoute&);
    void setLearnDisplayState (const ModulationLearnDisplayState&);
    /** The live part: dimming, the destination text where it depends on live data, the value. */
    void refreshLiveState();

    void showSourceMenu();
    void showDestinationMenu();
    void showHostedParameterPicker (int trackIndex, const HostedModulationCatalog&, std::uint64_t routeRevision,
                                    std::uint64_t topologyGeneration);

    void paint (juce::Graphics&) override;
    void resized() override;

    const ModulationRoute& getRoute() const noexcept { return route; }
    const ModulationLearnDisplayState& getLearnDisplay() const noexcept { return learnDisplay; }
    bool isAmountGestureOpen() const noexcept { return amountGestureOpen; }

    juce::TextButton& getSourceButton() noexcept { return sourceButton; }
    RotarySlider& getAmountKnob() noexcept { return amountKnob; }
    juce::TextButton& getDestinationButton() noexcept { return destinationButton; }
    juce::Label& getValueLabel() noexcept { return valueLabel; }
    juce::TextButton& getApplyLearnButton() noexcept { return applyLearnButton; }
    juce::TextButton& getCancelLearnButton() noexcept { return cancelLearnButton; }
    juce::TextButton& getBypassButton() noexcept { return bypassButton; }
    juce::TextButton& getRemoveButton() noexcept { return removeButton; }

    /** The labels of the thirteen track destinations; index 0 reads "PITCH" on sample tracks. */
    static juce::String destinationLabel (int destination, bool sampleTrack);
    static juce::String trackNumberText (int trackIndex);

    // Destination menu ids: NONE, the track settings per track, then the synth parameter entry
    // of each track in a range of its own that no track setting id reaches.
    static constexpr int noneMenuId = 1;
    static constexpr int firstTrackSettingMenuId = 2;
    static constexpr int firstSynthParameterMenuId = 1 << 24;

private:
    /** What the menus and the picker capture to drop a late result. */
    struct StaleGuard
    {
        juce::Component::SafePointer<RouteRow> row;
        std::int32_t routeId = 0;
        std::uint64_t routeRevision = 0;
        std::uint64_t topologyGeneration = 0;
    };

    /** The row's last look-up of its hosted parameter in the catalogue, kept while the
        catalogue's load generation and revision and the route's target stay the same. */
    struct HostedLookup
    {
        bool valid = false;
        std::uint64_t loadGeneration = 0;
        std::uint64_t catalogueRevision = 0;
        HostedParameterModulationTarget target;
        int parameterIndex = -1;
    };

    StaleGuard makeStaleGuard();
    static bool passes (const StaleGuard&, PluginProcessor&);
    bool writeRoute (const ModulationRoute& updated);
    void onSourceChosen (int id);
    void onDestinationChosen (int id, int trackCount, const std::vector<HostedModulationCatalog>& catalogues,
                              const StaleGuard&);
    void toggleBypass();
    void removeRoute();
    void beginAmountDrag();
    void writeAmount();
    void endAmountDrag();
    void postRouteChanged();
    void setDestinationText (const juce::String&);
    void setDestinationColours (juce::Colour);
    void setValue (const juce::String& text, juce::Colour, const juce::String& tooltip);
    void refreshHostedLiveState();
    void refreshTrackLiveState();
    int findHostedParameter (const HostedModulationCatalog&);

    ModulationMatrixPanel& panel;
    PluginProcessor& processor;
    LookAndFeel& lookAndFeel;
    ModulationRoute route;
    std::function<void()> onRouteChanged;
    juce::TextButton sourceButton;
    RotarySlider amountKnob;
    juce::TextButton destinationButton;
    juce::Label valueLabel;
    juce::TextButton applyLearnButton { "APPLY" };
    juce::TextButton cancelLearnButton { "CANCEL" };
    juce::TextButton bypassButton { "BYPASS" };
    juce::TextButton removeButton;
    bool amountGestureOpen = false;
    bool amountKnobHeld = false;
    ModulationLearnDisplayState learnDisplay;
    HostedLookup hostedLookup;

    JUCE_DECLARE_NON_COPYABLE (RouteRow)
};
} // namespace quenova
