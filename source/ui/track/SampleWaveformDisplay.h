#pragma once

#include "model/SampleAsset.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace quenova
{
/** The inspector's waveform strip: the whole sample as min/max columns (one lane per channel, at
    most two), the played source region shaded with its fade envelope and end lines, and the
    playhead. A vertical drag or the wheel zooms around the pointer, a horizontal drag pans, a
    double-click shows the whole sample; the view is only shown and reported, never saved.

    Message thread only. The owner writes the display fields and repaints; a user's zoom or pan
    reaches it through onViewRangeChanged.
*/
class SampleWaveformDisplay : public juce::Component
{
public:
    /** Fractions of the sample's length; normalised: span at least minimumSpan(), inside 0..1. */
    struct ViewRange
    {
        double start = 0.0;
        double end = 1.0;
    };

    SampleWaveformDisplay();
    ~SampleWaveformDisplay() override;

    /** 1 / frames (at least 1/64, at most 1); 1/64 without a waveform. */
    double minimumSpan() const noexcept;
    ViewRange normalise (ViewRange) const noexcept;
    /** Normalises, and when the view changes sets it, repaints and reports it. */
    void setViewRangeFromGesture (ViewRange);

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;

    std::function<void (ViewRange)> onViewRangeChanged;
    std::shared_ptr<SampleWaveform> waveform;
    double playheadPosition = -1.0;        // fraction of the sample; -1 none
    double regionStartFrame = 0.0;         // sample frames
    double regionEndFrame = 0.0;
    bool regionHighlighted = false;
    bool showRegion = true;
    double fadeInPercent = 0.0;            // percent of the region's length
    double fadeOutPercent = 0.0;
    bool showFades = false;
    juce::Colour fadeColour { 0x00000000 };
    ViewRange view;
    ViewRange dragStartView;
    juce::Point<float> dragStartPosition;  // pixels
    int dragAxis = 0;                      // 0 undecided, 1 horizontal (pan), 2 vertical (zoom)
    bool dragging = false;

private:
    bool hasFrames() const noexcept;
    void zoomAround (double anchor, double newSpan, ViewRange from);
    double clampedSpan (double span) const noexcept;
    /** The source region as fractions of the sample, and its part inside the view in pixels. */
    struct VisibleRegion
    {
        double start = 0.0, end = 0.0;                 // fractions, clamped to the sample
        double visibleStart = 0.0, visibleEnd = 0.0;   // fractions, clipped to the view
        double startX = 0.0, endX = 0.0;               // pixels of the visible part

        bool isVisible() const noexcept { return visibleEnd > visibleStart; }
    };

    double xOfFraction (double fraction, int width) const noexcept;
    VisibleRegion visibleRegion (int width) const noexcept;
    void paintRegionShading (juce::Graphics&, const VisibleRegion&, int height);
    void paintPeaks (juce::Graphics&, int width, int height);
    void paintFades (juce::Graphics&, const VisibleRegion&, int width, int height);
    void paintRegionEdges (juce::Graphics&, const VisibleRegion&, int width, int height);

    juce::Path envelopeArea, envelopeLine;   // reused: their storage outlives a paint

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SampleWaveformDisplay)
};
} // namespace quenova
