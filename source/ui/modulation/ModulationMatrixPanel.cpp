/*
 * Keeps one row component per modulation route and lays the rows out in two scrolling columns
 * under painted titles. refresh compares the processor's revision counters with those last shown:
 * live values are updated on each call, while the rows are updated or rebuilt just when a counter
 * moved. During such work a LiveValuesPass is open, and the catalogue and route getters answer
 * from shared reads until it closes. Catalogues also survive between passes, under a stamp that
 * tells when they are out of date. paint repeats the arithmetic of layoutRows, so the two must
 * change together.
 */
#include "ui/modulation/ModulationMatrixPanel.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/modulation/ModulationRouteRow.h"

#include <algorithm>
#include <cmath>

namespace quenova
{
namespace
{
    constexpr int matrixMarginX = 14;
    constexpr int matrixMarginY = 8;
    constexpr int matrixHeaderHeight = 28;
    constexpr int matrixFooterHeight = 38;
    constexpr int matrixColumnGap = 14;
    constexpr float emptyTextHeight = 14.0f;
    constexpr const char* emptyTextLine = "NO ROUTES  //  ADD A ROUTE TO START MODULATING";

    /** The lifetime of a refresh's shared reads, closed on every way out. */
    struct LiveValuesPass
    {
        // Opening a pass sets the flag that switches the getters to shared reads. Passes must
        // follow one another, not nest: the inner one's end would clear the reads the outer one
        // still uses.
        LiveValuesPass (bool& activeFlag, std::map<int, const HostedModulationCatalog*>& catalogues,
                        std::optional<std::vector<ModulationRoute>>& routes)
            : active (activeFlag), cachedCatalogues (catalogues), cachedRoutes (routes)
        {
            active = true;
        }

        ~LiveValuesPass()
        {
            // The catalogue map holds plain pointers into keptCatalogues, so they are dropped here
            // and do not outlast the pass.
            active = false;
            cachedCatalogues.clear();
            cachedRoutes.reset();
        }

        bool& active;
        std::map<int, const HostedModulationCatalog*>& cachedCatalogues;
        std::optional<std::vector<ModulationRoute>>& cachedRoutes;
    };
} // namespace

ModulationMatrixPanel::ModulationMatrixPanel (PluginProcessor& processorToUse, LookAndFeel& lookAndFeelToUse)
    : processor (processorToUse), lookAndFeel (lookAndFeelToUse)
{
    setComponentID ("modulation-matrix");
    setTitle ("Modulation Matrix");
    setDescription ("Routes the eight DAW-automatable MOD controls to track or hosted synth parameters");

    // The false leaves ownership of rowsContent with the panel; the viewport must not delete it.
    viewport.setViewedComponent (&rowsContent, false);
    viewport.setScrollBarsShown (true, false);
    viewport.setScrollBarThickness (scrollBarThickness);
    addAndMakeVisible (viewport);

    addRouteButton.setComponentID ("mod-matrix-add-route");
    addRouteButton.setMouseClickGrabsKeyboardFocus (false);
    addRouteButton.setTooltip ("Add an unassigned modulation route");
    addRouteButton.getProperties().set ("quenovaSuppressInactiveOutline", true);
    addRouteButton.onClick = [this] { addRoute(); };
    addAndMakeVisible (addRouteButton);

    refresh();
}

ModulationMatrixPanel::~ModulationMatrixPanel()
{
    // State and callbacks are emptied before the rows go, so nothing a row does while being
    // destroyed can reach a learn callback through the panel.
    learnDisplayState = {};
    onParameterLearnRequested = nullptr;
    onParameterLearnApply = nullptr;
    onParameterLearnCancel = nullptr;

    while (! rows.empty())
        rows.pop_back();

    // Detaches the content before the members themselves are destroyed.
    viewport.setViewedComponent (nullptr, false);
}

void ModulationMatrixPanel::refresh()
{
    // Both counters are read before the routes. A change that arrives in between is stored under
    // the older number, so the next refresh sees a difference and catches up.
    const auto routeRevision = processor.getModulationRouteRevision();
    const auto topologyGeneration = processor.getTrackLayoutRevision();

    {
        // The inner scope ends this pass before the rebuild below opens its own, which then reads
        // the routes afresh.
        const LiveValuesPass pass (liveValuesPassActive, liveValueCatalogues, liveValueRoutes);

        for (auto& row : rows)
        {
            row->setLearnDisplayState (learnDisplayState);
            row->refreshLiveState();
        }
    }

    if (routeRevision == lastRouteRevision && topologyGeneration == lastTopologyGeneration)
        return;

    const auto routes = processor.getModulationRoutes();
    // The ids must match in the same order. Rows {3, 7} are updated in place for routes {3, 7} but
    // rebuilt for {7, 3}. The size test comes first because std::equal would otherwise run past
    // the end of rows.
    const auto sameIds = routes.size() == rows.size()
                      && std::equal (routes.begin(), routes.end(), rows.begin(),
                                     [] (const ModulationRoute& listed, const std::unique_ptr<RouteRow>& row)
                                     { return listed.id == row->getRoute().id; });

    if (! sameIds)
    {
        rebuildRows (routes);
    }
    else
    {
        const LiveValuesPass pass (liveValuesPassActive, liveValueCatalogues, liveValueRoutes);

        // The components stay and take over the new route data; the same index is the same id
        // here.
        for (size_t index = 0; index < rows.size(); ++index)
            rows[index]->setRoute (routes[index]);
    }

    // Stored last, once the rows show what these counters stand for.
    lastRouteRevision = routeRevision;
    lastTopologyGeneration = topologyGeneration;
    repaint();
}

void ModulationMatrixPanel::setLearnDisplayState (const ModulationLearnDisplayState& state)
{
    // The copy is kept so that later refreshes and newly built rows get the same state.
    learnDisplayState = state;

    for (auto& row : rows)
        row->setLearnDisplayState (learnDisplayState);

    repaint();
}

void ModulationMatrixPanel::rebuildRows (const std::vector<ModulationRoute>& routes)
{
    // Last first; a row dropped during an amount drag closes its gesture as it goes.
    while (! rows.empty())
        rows.pop_back();

    rows.reserve (routes.size());
    // Opened after the old rows are gone and held until the layout is done, so the new rows share
    // one read of the routes and of each catalogue.
    const LiveValuesPass pass (liveValuesPassActive, liveValueCatalogues, liveValueRoutes);

    for (const auto& route : routes)
    {
        // The weak reference turns null once the panel is destroyed, so a late call from a row
        // does nothing. The refresh it triggers may replace the very row that asked for it.
        const juce::WeakReference<ModulationMatrixPanel> weakPanel (this);
        auto row = std::make_unique<RouteRow> (*this, processor, lookAndFeel, route, [weakPanel]
        {
            if (auto* alive = weakPanel.get())
                alive->refresh();
        });

        rowsContent.addAndMakeVisible (*row);
        row->setLearnDisplayState (learnDisplayState);
        rows.push_back (std::move (row));
    }

    // The panel's size has not changed, so JUCE would not call this by itself and the new rows
    // would stay without bounds.
    resized();
}

//==============================================================================
const HostedModulationCatalog& ModulationMatrixPanel::getCatalogueForLiveValues (int track)
{
    // Outside a pass each call reads the catalogue again into one shared member, so the returned
    // reference holds just until the next such call, even one for another track.
    if (! liveValuesPassActive)
        return uncachedCatalogue = processor.getHostedModulationCatalog (track);

    // The first answer for a track stands for the whole pass, so its rows agree with each other
    // and a kept catalogue is not replaced while a pointer to it is in use.
    if (const auto checked = liveValueCatalogues.find (track); checked != liveValueCatalogues.end())
        return *checked->second;

    // Rebuilding a track's list of thousands of parameters on every tick is what a refresh must
    // not do: it is read again only when the track, its child or the child's list changed.
    const auto stamp = processor.getHostedModulationCatalogStamp (track);
    auto kept = keptCatalogues.find (track);

    if (kept == keptCatalogues.end() || ! (kept->second.stamp == stamp))
    {
        auto catalogue = processor.getHostedModulationCatalog (track);
        // Under the counters it was really read with: a change meanwhile shows next time.
        const HostedModulationCatalogStamp readStamp { stamp.trackId, catalogue.childLoadGeneration,
                                                       catalogue.parameterCatalogRevision };
        // If the stamp said revision 4 but the catalogue was read at 5, it is kept under 5 and the
        // next stamp of 5 matches without another read. Replacing one map entry leaves pointers to
        // the other tracks' catalogues valid.
        kept = keptCatalogues.insert_or_assign (track, KeptCatalogue { readStamp, std::move (catalogue) }).first;
    }

    liveValueCatalogues.emplace (track, &kept->second.catalogue);
    return kept->second.catalogue;
}

float ModulationMatrixPanel::getBaseValueForLiveValues (int track, const HostedModulationCatalog& catalogue,
                                                        size_t parameterIndex) const
{
    // An index from an outdated catalogue gives 0. Otherwise the processor's current base value is
    // used, and the one recorded in the catalogue stands in when the processor has none.
    if (parameterIndex >= catalogue.parameters.size())
        return 0.0f;

    return processor.getHostedModulationBaseValue (track, catalogue, parameterIndex)
        .value_or (catalogue.parameters[parameterIndex].baseValue);
}

const std::vector<ModulationRoute>& ModulationMatrixPanel::getRoutesForLiveValues()
{
    // Works like the catalogue getter: outside a pass the shared member is overwritten on each
    // call, inside one the first read is kept for the rest.
    if (! liveValuesPassActive)
        return uncachedRoutes = processor.getModulationRoutes();

    if (! liveValueRoutes.has_value())
        liveValueRoutes = processor.getModulationRoutes();

    return *liveValueRoutes;
}

//==============================================================================
void ModulationMatrixPanel::addRoute()
{
    // The processor refuses silently: busy, restoring, no track, full or no free id.
    if (processor.addUnassignedModulationRoute() != 0)
        refresh();
}

//==============================================================================
void ModulationMatrixPanel::resized()
{
    // Header and footer take their heights first and the viewport gets the rest. A panel 300 px
    // high has 284 inside the margins: 28 for the header, 38 for the footer and 218 for the rows.
    const auto innerWidth = std::max (0, getWidth() - 2 * matrixMarginX);
    const auto innerHeight = std::max (0, getHeight() - 2 * matrixMarginY);
    const auto headerHeight = std::min (matrixHeaderHeight, innerHeight);
    const auto footerHeight = std::min (matrixFooterHeight, innerHeight - headerHeight);
    viewport.setBounds (matrixMarginX, matrixMarginY + headerHeight, innerWidth, innerHeight - headerHeight - footerHeight);

    const auto footerTop = matrixMarginY + innerHeight - footerHeight;
    // With at least 132 px of width the button sits 2 px in from the margin, and a full footer
    // leaves 6 px above it.
    addRouteButton.setBounds (matrixMarginX + (std::min (innerWidth, 132) - 128) / 2, footerTop + (footerHeight - 26) / 2,
                              128, 26);
    // Must follow the viewport's setBounds, whose size it reads.
    layoutRows();
}

void ModulationMatrixPanel::layoutRows()
{
    const auto count = static_cast<int> (rows.size());
    // Room for the scroll bar is set aside even when it is hidden, so the columns do not shift
    // when it appears. The result is at least 1.
    const auto contentWidth = std::max (viewport.getWidth() - scrollBarThickness, 3) - 2;
    // Two routes share a line and an odd one takes a line of its own: 5 routes need 3 lines. The
    // content is never shorter than the viewport.
    const auto contentHeight = std::max (viewport.getHeight(), ((count + 1) / 2) * rowHeight);
    rowsContent.setSize (contentWidth, contentHeight);

    const auto inner = std::max (0, contentWidth - matrixColumnGap);
    // An odd pixel goes to the right column: 501 splits into 250 and 251.
    const auto leftWidth = inner / 2;

    for (int index = 0; index < count; ++index)
    {
        // Routes run left to right, then down: index 3 is in the right column on the second line.
        const auto left = index % 2 == 0;
        rows[static_cast<size_t> (index)]->setBounds (left ? 0 : leftWidth + matrixColumnGap, (index / 2) * rowHeight,
                                                      left ? leftWidth : inner - leftWidth, rowHeight);
    }
}

void ModulationMatrixPanel::paint (juce::Graphics& g)
{
    const auto width = getWidth();
    const auto height = getHeight();
    // The half-pixel offset puts the 1 px outline exactly on a pixel row instead of blurring it
    // over two.
    const juce::Rectangle<float> outer (0.5f, 0.5f, static_cast<float> (std::max (width - 1, 0)),
                                        static_cast<float> (std::max (height - 1, 0)));
    g.setColour (juce::Colour (0xff080808));
    g.fillRoundedRectangle (outer, 3.0f);
    g.setColour (juce::Colour (0xff676767));
    g.drawRoundedRectangle (outer, 3.0f, 1.0f);
    g.setColour (juce::Colour (0xff242424));
    g.drawRoundedRectangle ({ 4.5f, 4.5f, static_cast<float> (std::max (width - 9, 0)), static_cast<float> (std::max (height - 9, 0)) },
                            2.0f, 1.0f);

    const auto viewportX = viewport.getX();
    // The 16 is the 2 px taken off in layoutRows plus the 14 px column gap, so this split equals
    // that of the rows and the titles stand over their columns.
    const auto inner = std::max (0, viewport.getWidth() - scrollBarThickness - 16);
    const auto leftWidth = inner / 2;
    g.setFont (lookAndFeel.makeExactFont (12.0f, 0.0f));
    g.setColour (juce::Colour (0xffa0a0a0));
    paintColumnTitles (g, viewportX + 2, std::max (leftWidth - 4, 0));
    paintColumnTitles (g, viewportX + leftWidth + 16, std::max (inner - leftWidth, 4) - 4);

    const auto emptyText = rows.empty() ? emptyTextBounds() : juce::Rectangle<int>();

    if (viewport.getBottom() > 10)
    {
        // The divider leaves a gap where it would strike through the empty text.
        constexpr int textMargin = 6;
        // Seven pixels past the left column is the middle of the 14 px gap.
        const juce::Rectangle<int> divider (viewportX + leftWidth + 7, 10, 1, viewport.getBottom() - 10);
        const auto gap = emptyText.isEmpty() ? juce::Rectangle<int>() : emptyText.expanded (textMargin);
        g.setColour (juce::Colour (0xff242424));
        // With rows present the gap is an empty rectangle, which intersects nothing, and the
        // divider is drawn in one piece.
        if (gap.intersects (divider))
        {
            g.fillRect (divider.withBottom (gap.getY()));
            g.fillRect (divider.withTop (gap.getBottom()));
        }
        else
        {
            g.fillRect (divider);
        }
    }

    if (rows.empty())
    {
        g.setColour (juce::Colour (0xffa0a0a0));
        g.setFont (lookAndFeel.makeExactFont (emptyTextHeight, 0.0f));
        g.drawText (emptyTextLine, emptyTextArea(), juce::Justification::centred, false);
    }
}

juce::Rectangle<int> ModulationMatrixPanel::emptyTextArea() const
{
    // At a height of 300, spare is 252, the top offset 48 and the text area 160 px high from y =
    // 72. On a low panel the top offset uses up the space first and the area shrinks to zero
    // height, not below.
    const auto spare = std::max (getHeight() - 48, 0);
    const auto top = std::min (48, spare);
    const auto textHeight = spare - top;
    return { 24, 24 + top, std::max (getWidth() - 48, 0), textHeight - std::min (textHeight, 44) };
}

juce::Rectangle<int> ModulationMatrixPanel::emptyTextBounds() const
{
    const auto area = emptyTextArea();
    // Measured with the font paint uses, so the gap in the divider fits the drawn text. Sizes are
    // rounded up and cut to the area, then centred as the text is.
    const auto textWidth = juce::GlyphArrangement::getStringWidth (lookAndFeel.makeExactFont (emptyTextHeight, 0.0f), emptyTextLine);
    const auto shownWidth = std::min (static_cast<int> (std::ceil (textWidth)), area.getWidth());
    const auto shownHeight = std::min (static_cast<int> (std::ceil (emptyTextHeight)), area.getHeight());
    return area.withSizeKeepingCentre (shownWidth, shownHeight);
}

// Hands out the width piece by piece, each cut to what is left, so a narrow column squeezes titles
// to nothing but never gives a negative width. With 700 px, SOURCE, AMOUNT and their gaps leave
// 500, the buttons take 118, VALUE gets 150 and DESTINATION 224.
void ModulationMatrixPanel::paintColumnTitles (juce::Graphics& g, int x, int width)
{
    constexpr int titleY = 10, titleHeight = 24;
    const auto sourceWidth = std::min (width, 96);
    g.drawText ("SOURCE", x, titleY, sourceWidth, titleHeight, juce::Justification::centred, false);
    auto rest = width - sourceWidth;
    auto position = x + sourceWidth;
    const auto firstGap = std::min (rest, 10);
    rest -= firstGap;
    position += firstGap;

    const auto amountWidth = std::min (rest, 84);
    g.drawText ("AMOUNT", position, titleY, amountWidth, titleHeight, juce::Justification::centred, false);
    rest -= amountWidth;
    position += amountWidth;
    const auto secondGap = std::min (rest, 10);
    rest -= secondGap;
    position += secondGap;

    // Taken from the width but not added to position, because this space lies at the right end of
    // the row.
    rest -= std::min (rest, 118);   // BYPASS and remove
    // VALUE takes at most half of the remainder and is set against its right end; DESTINATION
    // fills the space before it, less an 8 px gap.
    const auto valueWidth = std::min (rest / 2, 150);
    g.drawText ("VALUE", position + rest - valueWidth, titleY, valueWidth, titleHeight, juce::Justification::centred, false);
    const auto remaining = rest - valueWidth;
    g.drawText ("DESTINATION", position, titleY, remaining - std::min (remaining, 8), titleHeight,
                juce::Justification::centred, false);
}
} // namespace quenova
