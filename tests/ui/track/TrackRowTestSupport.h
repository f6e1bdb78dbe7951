#pragma once

#include "support/MessagePump.h"
#include "ui/kit/LookAndFeel.h"
#include "ui/kit/Menu.h"
#include "ui/kit/MenuHost.h"
#include "ui/track/SequencerTrackComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace quenova::test
{
/*  Helpers of the track row tests: a parent that records every area repainted inside the row,
    a call-out presenter that keeps menus instead of showing them, and pixel probes.
*/

/** Stands in as the host's cached image: the framework hands it every area repainted in the
    host, the repaints of the row and its children included. */
class RecordingCachedImage final : public juce::CachedComponentImage
{
public:
    explicit RecordingCachedImage (std::vector<juce::Rectangle<int>>& log) : areas (log) {}

    void paint (juce::Graphics&) override {}
    bool invalidateAll() override
    {
        areas.push_back ({ -1, -1, 0, 0 });   // the host itself, which the row never repaints
        return true;
    }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        areas.push_back (area);
        return true;
    }
    void releaseResources() override {}

private:
    std::vector<juce::Rectangle<int>>& areas;
};

/** A track row at the origin of a host that logs repaints, so logged areas are row areas. */
struct TrackRowHarness
{
    explicit TrackRowHarness (int trackNumber = 3, int width = 1600)
    {
        host.setSize (1920, 126);
        host.setVisible (true);
        host.setCachedComponentImage (new RecordingCachedImage (repaints));
        row = std::make_unique<SequencerTrackComponent> (trackNumber, lookAndFeel);
        host.addAndMakeVisible (*row);
        row->setBounds (0, 0, width, 126);
        repaints.clear();
    }

    ~TrackRowHarness()
    {
        row.reset();
        host.setCachedComponentImage (nullptr);
    }

    /** The union of everything repainted since the last call; empty when nothing was. */
    juce::Rectangle<int> takeRepaintedUnion()
    {
        juce::Rectangle<int> all;
        for (const auto& area : repaints)
            all = all.isEmpty() ? area : all.getUnion (area);
        repaints.clear();
        return all;
    }

    juce::Rectangle<int> columnArea (int column) const
    {
        return row->stepButtons[static_cast<size_t> (column)]->getBounds().expanded (6).getIntersection (row->getLocalBounds());
    }

    /** The row's overlay alone, on transparent pixels. */
    juce::Image paintOverlay()
    {
        juce::Image image (juce::Image::ARGB, row->getWidth(), row->getHeight(), true, juce::SoftwareImageType());
        juce::Graphics g (image);
        row->paintOverChildren (g);
        return image;
    }

    LookAndFeel lookAndFeel;
    juce::Component host;
    std::vector<juce::Rectangle<int>> repaints;
    std::unique_ptr<SequencerTrackComponent> row;
};

/** Keeps the call-outs a test opens instead of putting them on the desktop. */
class KeptCallouts final : public CalloutPresenter
{
public:
    void present (std::unique_ptr<juce::Component> wrapper, juce::Rectangle<int>) override
    {
        wrappers.push_back (std::move (wrapper));
    }

    MenuPanel* panel (size_t index = 0) const
    {
        if (index >= wrappers.size())
            return nullptr;

        for (auto* child : wrappers[index]->getChildren())
            if (auto* menuPanel = dynamic_cast<MenuPanel*> (child))
                return menuPanel;

        return nullptr;
    }

    /** Chooses the command with `id` in the panel, as a click on its row would. */
    static bool choose (MenuPanel& menuPanel, int id)
    {
        for (int r = 0; r < menuPanel.getNumRows(); ++r)
            if (const auto* item = menuPanel.getItemForRow (r); item != nullptr && item->id == id
                                                                   && item->kind == MenuItem::Kind::command)
            {
                menuPanel.activateRow (r, false);
                return true;
            }

        return false;
    }

    std::vector<std::unique_ptr<juce::Component>> wrappers;
};

inline juce::Point<int> centreOf (juce::Rectangle<int> r)
{
    return r.getCentre();
}

inline bool pixelIs (const juce::Image& image, juce::Point<int> at, juce::Colour expected, int tolerance = 3)
{
    const auto pixel = image.getPixelAt (at.x, at.y);
    const auto near = [tolerance] (int a, int b) { return std::abs (a - b) <= tolerance; };
    if (expected.getAlpha() == 0)
        return pixel.getAlpha() <= tolerance;

    return near (pixel.getAlpha(), expected.getAlpha()) && near (pixel.getRed(), expected.getRed())
        && near (pixel.getGreen(), expected.getGreen()) && near (pixel.getBlue(), expected.getBlue());
}
} // namespace quenova::test
