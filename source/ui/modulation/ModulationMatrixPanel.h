#pragma once

#include "ui/modulation/ParameterLearnController.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

    static constexpr int rowHeight = 64;
    static constexpr int scrollBarThickness = 10;

    ModulationMatrixPanel (PluginProcessor&, LookAndFeel&);
    ~ModulationMatrixPanel() override;

    void refresh();
    void setLearnDisplayState (const ModulationLearnDisplayState&);
    /** Replaces every row (used by refresh when the ids or their order changed). */
    void rebuildRows (const std::vector<ModulationRoute>& routes);

    void paint (juce::Graphics&) override;
    void resized() override;

    std::function<void (std::int32_t routeId, int trackIndex)> onParameterLearnRequested;
    std::function<void (std::int32_t routeId)> onParameterLearnApply;
    std::function<void (std::int32_t routeId)> onParameterLearnCancel;

    const std::vector<std::unique_ptr<RouteRow>>& getRows() const noexcept { return rows; }
    juce::TextButton& getAddRouteButton() noexcept { return addRouteButton; }
    juce::Viewport& getViewport() noexcept { return viewport; }
    juce::Component& getRowsContent() noexcept { return rowsContent; }
    const ModulationLearnDisplayState& getLearnDisplayState() const noexcept { return learnDisplayState; }

    /** The live values' view of the processor during one refresh: a track's catalogue and the
        route list are read once per refresh instead of once per row. Outside a refresh each call
        reads the processor afresh. */
    const HostedModulationCatalog& getCatalogueForLiveValues (int track);
    const std::vector<ModulationRoute>& getRoutesForLiveValues();
    /** Entry `parameterIndex` of a catalogue of `track` with its base value read now: a kept
        catalogue's names stay right while its counters do, its base values need not. */
    float getBaseValueForLiveValues (int track, const HostedModulationCatalog&, size_t parameterIndex) const;

private:
    void addRoute();
    void layoutRows();
    void paintColumnTitles (juce::Graphics&, int x, int width);
    /** Where the empty-matrix line is centred, and the box its one line of text covers. */
    juce::Rectangle<int> emptyTextArea() const;
    juce::Rectangle<int> emptyTextBounds() const;

    PluginProcessor& processor;
    LookAndFeel& lookAndFeel;
    juce::Viewport viewport;
    juce::Component rowsContent;
    juce::TextButton addRouteButton { "+ ADD ROUTE" };
    std::vector<std::unique_ptr<RouteRow>> rows;
    std::uint64_t lastRouteRevision = 0;
    std::uint64_t lastTopologyGeneration = 0;
    ModulationLearnDisplayState learnDisplayState;

    bool liveValuesPassActive = false;
    /** A track's catalogue kept across refreshes while the counters it was read under hold. */
    struct KeptCatalogue
    {
        HostedModulationCatalogStamp stamp;
        HostedModulationCatalog catalogue;
    };

    std::map<int, KeptCatalogue> keptCatalogues;
    std::map<int, const HostedModulationCatalog*> liveValueCatalogues;   // checked in this refresh
    std::optional<std::vector<ModulationRoute>> liveValueRoutes;
    HostedModulationCatalog uncachedCatalogue;
    std::vector<ModulationRoute> uncachedRoutes;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ModulationMatrixPanel)
    JUCE_DECLARE_NON_COPYABLE (ModulationMatrixPanel)
};
} // namespace quenova
