/*
 * Shows a part of a sample, the view, and turns mouse gestures into a new view. Positions along
 * the sample are fractions from 0 to 1, and xOfFraction() maps them to pixels through the view.
 * Drag and wheel gestures work out a wanted range and hand it to setViewRangeFromGesture(), which
 * brings it into bounds, stores it, repaints and tells the owner; the double-click stores the full
 * range itself. Painting reads the owner's fields afresh and runs from back to front, and its
 * helpers rely on the frame check made first in paint().
 */
#include "ui/track/SampleWaveformDisplay.h"

#include <algorithm>
#include <cmath>

namespace quenova
{
namespace
{
// Sets the narrowest view: 1 / 64 = 0.015625 of the sample, unless a single frame is already wider
// than that.
constexpr double largestZoom = 64.0;
// Absorbs rounding, so that a range recomputed to almost the same numbers does not count as a
// change.
constexpr double viewRangeTolerance = 1e-9;
// A drag has to travel this far in one direction before it becomes a pan or a zoom, so a slightly
// shaky click moves nothing.
constexpr float axisLockPixels = 3.0f;
// Vertical drag distance that changes the span by a factor of two: 80 pixels up halves it, 80
// pixels down doubles it.
constexpr double pixelsPerHalving = 80.0;

const juce::Colour waveformBackgroundColour { 0xff1c1c1c };
const juce::Colour waveformOutlineColour { 0xff4c4c4c };
const juce::Colour waveformCentreLineColour { 0xffa0a0a0 };
const juce::Colour waveformPeakColour { 0xccf2f2f2 };
const juce::Colour waveformRegionColour { 0xfff2f2f2 };
const juce::Colour waveformHighlightColour { 0xff39ff88 };
const juce::Colour waveformPlayheadColour { 0xffffd60a };

bool sameViewRange (SampleWaveformDisplay::ViewRange a, SampleWaveformDisplay::ViewRange b) noexcept
{
    return std::abs (a.start - b.start) < viewRangeTolerance && std::abs (a.end - b.end) < viewRangeTolerance;
}
} // namespace

SampleWaveformDisplay::SampleWaveformDisplay()
{
    setComponentID ("inspector-sample-waveform");
    setDescription ("Sample source region and fades; drag vertically or scroll to zoom, drag horizontally to pan, double-click to fit");
}

SampleWaveformDisplay::~SampleWaveformDisplay() = default;

// Guards the divisions by numFrames and the gestures, which have nothing to move without a sample.
bool SampleWaveformDisplay::hasFrames() const noexcept
{
    return waveform != nullptr && waveform->numFrames >= 1;
}

// A sample of 10 frames gives 0.1, since showing less than one frame is pointless; 100000 frames
// give 1/64; a single frame gives 1, which rules out zooming.
double SampleWaveformDisplay::minimumSpan() const noexcept
{
    const auto oneFrame = hasFrames() ? 1.0 / waveform->numFrames : 0.0;
    return std::clamp (std::max (oneFrame, 1.0 / largestZoom), 1.0 / largestZoom, 1.0);
}

// Moves a range back inside the sample without changing its span where possible: { 0.9, 1.15 }
// becomes { 0.75, 1.0 } and { -0.1, 0.15 } becomes { 0.0, 0.25 }. A range with a non-finite end
// falls back to the whole sample.
SampleWaveformDisplay::ViewRange SampleWaveformDisplay::normalise (ViewRange range) const noexcept
{
    if (! std::isfinite (range.start) || ! std::isfinite (range.end))
        return {};

    const auto minimum = minimumSpan();
    auto span = range.end - range.start;
    // Catches reversed ranges, whose span is negative, and a difference of two finite but huge
    // values that overflows to infinity.
    if (! std::isfinite (span) || span < minimum)
        span = minimum;
    span = std::clamp (span, minimum, 1.0);

    // The upper limit is 1 - span rather than 1, so a pan that hits the end stops there instead of
    // shrinking the view.
    const auto start = range.start < 0.0 ? 0.0 : std::min (range.start, 1.0 - span);
    return { start, start + span };
}

void SampleWaveformDisplay::setViewRangeFromGesture (ViewRange range)
{
    const auto normalised = normalise (range);
    // Dragging on against an edge normalises to the same range again and again; returning here
    // spares the owner those repeated reports.
    if (sameViewRange (normalised, view))
        return;

    // Stored before the callback runs, so a handler that reads the view already finds the new one.
    view = normalised;
    repaint();
    if (onViewRangeChanged)
        onViewRangeChanged (view);
}

// An extreme drag can make the power of two overflow: positive infinity means the whole sample,
// while NaN and negative infinity give the smallest span.
double SampleWaveformDisplay::clampedSpan (double span) const noexcept
{
    if (! std::isfinite (span))
        return span > 0.0 ? 1.0 : minimumSpan();
    return std::clamp (span, minimumSpan(), 1.0);
}

// The point `anchor` keeps its place on screen while the span becomes `newSpan`.
void SampleWaveformDisplay::zoomAround (double anchor, double newSpan, ViewRange from)
{
    const auto span = from.end - from.start;
    // The anchor's relative place in the old range, kept in the new one. For 0.2 to 0.6 with the
    // anchor at 0.3, t is 0.25; a new span of 0.2 then gives 0.25 to 0.45. Near the sample's ends
    // normalise() may still shift the result, and the anchor with it.
    const auto t = span > 0.0 ? (anchor - from.start) / span : 0.5;
    setViewRangeFromGesture ({ anchor - t * newSpan, anchor + (1.0 - t) * newSpan });
}

//==============================================================================
void SampleWaveformDisplay::mouseDown (const juce::MouseEvent& e)
{
    if (! e.mods.isLeftButtonDown() || ! std::isfinite (e.position.x) || ! std::isfinite (e.position.y) || ! hasFrames())
        return;

    // The drag is computed from this snapshot and the press position, not from the previous event.
    // Returning to the press point therefore restores the starting view, and rounding does not
    // build up.
    dragStartView = view;
    dragStartPosition = e.position;
    dragAxis = 0;
    dragging = true;
}

void SampleWaveformDisplay::mouseDrag (const juce::MouseEvent& e)
{
    // The dragging flag is false when mouseDown() turned the press down, so no stale snapshot gets
    // used.
    if (! dragging || ! e.mods.isLeftButtonDown() || ! std::isfinite (e.position.x) || ! std::isfinite (e.position.y))
        return;

    const auto dx = e.position.x - dragStartPosition.x;
    const auto dy = e.position.y - dragStartPosition.y;

    if (dragAxis == 0)
    {
        if (std::abs (dx) < axisLockPixels && std::abs (dy) < axisLockPixels)
            return;
        // The larger movement decides and a tie goes to panning; dx = 2 with dy = -5 becomes a
        // zoom. The choice then holds until the drag ends, so a pan cannot turn into a zoom
        // halfway.
        dragAxis = std::abs (dx) >= std::abs (dy) ? 1 : 2;
    }

    const auto s0 = dragStartView.start;
    const auto e0 = dragStartView.end;
    const auto span = e0 - s0;
    const auto width = static_cast<double> (getWidth());

    if (dragAxis == 1)
    {
        if (width > 0.0)
        {
            // The waveform follows the pointer, so the view moves the opposite way: with 400
            // pixels showing a span of 0.5, dragging 40 pixels right shifts the view by -0.05.
            const auto shift = -dx / width * span;
            setViewRangeFromGesture ({ s0 + shift, e0 + shift });
        }
        return;
    }

    // The anchor is the point under the original press, not under the current pointer, so it holds
    // still during the zoom. A component without width uses the view's left edge and avoids a
    // division by zero.
    const auto anchor = width < 1.0 ? s0 : std::clamp (s0 + dragStartPosition.x / width * span, s0, e0);
    zoomAround (anchor, clampedSpan (std::pow (2.0, dy / pixelsPerHalving) * span), dragStartView);
}

void SampleWaveformDisplay::mouseUp (const juce::MouseEvent&)
{
    dragging = false;
    dragAxis = 0;
}

void SampleWaveformDisplay::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (! e.mods.isLeftButtonDown() || ! hasFrames())
        return;

    if (! sameViewRange (view, {}))
    {
        // The default range is already normalised, so it can be stored directly.
        view = {};
        repaint();
        if (onViewRangeChanged)
            onViewRangeChanged (view);
    }

    // Ends any drag in progress; otherwise further movement would compute a view from the old
    // snapshot and undo the fit.
    dragging = false;
    dragAxis = 0;
}

void SampleWaveformDisplay::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (wheel.deltaY == 0.0f || ! std::isfinite (wheel.deltaY) || ! hasFrames())
        return;

    const auto delta = static_cast<double> (wheel.deltaY);
    // A positive delta narrows the view: 0.5 gives a factor of about 0.71. The reversed flag swaps
    // the direction.
    const auto factor = std::pow (2.0, wheel.isReversed ? delta : -delta);
    const auto span = view.end - view.start;
    const auto width = static_cast<double> (getWidth());

    auto anchor = view.start;
    if (std::isfinite (e.position.x) && width >= 1.0)
        anchor = std::clamp (view.start + e.position.x / width * span, view.start, view.end);

    // Unlike a drag, a wheel event starts from the current view, so successive events add up.
    zoomAround (anchor, clampedSpan (span * factor), view);
}

//==============================================================================
void SampleWaveformDisplay::paint (juce::Graphics& g)
{
    const auto width = getWidth();
    const auto height = getHeight();

    g.setColour (waveformBackgroundColour);
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 2.0f);
    g.setColour (waveformOutlineColour);
    // Inset by half a pixel so that the one-pixel stroke covers whole pixels; the limits keep the
    // size from going negative in a tiny component.
    g.drawRoundedRectangle (juce::Rectangle<float> (0.5f, 0.5f, std::max (0.0f, float (width) - 1.0f),
                                                    std::max (0.0f, float (height) - 1.0f)),
                            2.0f, 1.0f);

    // Without usable peaks the empty frame remains. The helpers below depend on this check,
    // because visibleRegion() divides by the frame count.
    if (! hasFrames() || waveform->coarseBucketCount < 1 || width < 2 || height < 4)
        return;

    const juce::Graphics::ScopedSaveState saved (g);
    g.reduceClipRegion (getLocalBounds());

    // Shading first, then the peaks over it, so a highlighted region tints the background and
    // never the waveform; the fades and the region's end lines go on top of both.
    const auto region = visibleRegion (width);
    if (showRegion)
        paintRegionShading (g, region, height);
    paintPeaks (g, width, height);
    if (showRegion)
    {
        paintFades (g, region, width, height);
        paintRegionEdges (g, region, width, height);
    }

    // The resting value of -1 lies left of the view, so no line is drawn for it.
    if (std::isfinite (playheadPosition) && view.start <= playheadPosition && playheadPosition <= view.end)
    {
        g.setColour (waveformPlayheadColour);
        g.fillRect (juce::roundToInt (xOfFraction (playheadPosition, width)), 0, 1, height);
    }
}

// Draws one vertical bar per pixel column from the lowest to the highest peak it covers. Channels
// after the second are not drawn.
void SampleWaveformDisplay::paintPeaks (juce::Graphics& g, int width, int height)
{
    const auto& wave = *waveform;
    const auto lanes = wave.numChannels >= 2 ? 2 : 1;
    const auto laneHeight = static_cast<float> (height) / lanes;
    // A full-scale peak reaches 0.46 of the lane's height from the centre, which leaves a 4
    // percent margin at the top and bottom.
    const auto scale = 0.46f * laneHeight;
    const auto columns = std::max (1, juce::roundToInt (double (width)));
    const auto span = view.end - view.start;

    auto peaks = std::min (wave.coarseBucketCount, SampleWaveform::maxCoarseBuckets);
    // The fine peaks take over once fewer coarse buckets than columns are in view: 1000 buckets at
    // a span of 0.25 leave 250 for 400 columns.
    const auto useFine = span * peaks < columns && wave.fineBucketCount > 0;
    if (useFine)
        peaks = std::min (wave.fineBucketCount, SampleWaveform::maxFineBuckets);

    for (int lane = 0; lane < lanes; ++lane)
    {
        // With a height of 100 and two lanes the centres fall at 25 and 75.
        const auto centre = static_cast<float> (height) * lane / lanes + laneHeight / 2.0f;
        g.setColour (waveformCentreLineColour);
        g.fillRect (0, juce::roundToInt (centre), width, 1);

        const WaveformPeak* lanePeaks = useFine ? wave.finePeaks[static_cast<std::size_t> (lane)].data()
                                                : wave.coarsePeaks[static_cast<std::size_t> (lane)].data();
        // Bounds the fine lookup by the lane's real element count, which the bucket count alone
        // does not guarantee; columns past it draw no bar.
        const auto available = useFine ? static_cast<int> (wave.finePeaks[static_cast<std::size_t> (lane)].size())
                                       : peaks;

        g.setColour (waveformPeakColour);
        for (int column = 0; column < columns; ++column)
        {
            const auto from = view.start + span * column / columns;
            const auto to = view.start + span * (column + 1) / columns;
            // Rounding outwards includes buckets that a column only touches, so no short peak is
            // lost between columns. With 1000 buckets over 400 columns, column 0 covers 0 to 2.5
            // and reads buckets 0, 1 and 2. The end is at least first + 1, so a column narrower
            // than a bucket still reads one.
            const auto first = std::clamp (static_cast<int> (std::floor (from * peaks)), 0, peaks - 1);
            const auto end = std::max (std::min (static_cast<int> (std::ceil (to * peaks)), peaks), first + 1);

            // Both start at zero, so a bar touches the centre line even when the peaks lie
            // entirely on one side of it.
            auto low = 0.0f;
            auto high = 0.0f;
            for (int k = first; k < std::min (end, available); ++k)
            {
                low = std::min (low, std::clamp (lanePeaks[k].min, -1.0f, 1.0f));
                high = std::max (high, std::clamp (lanePeaks[k].max, -1.0f, 1.0f));
            }

            const auto top = centre - scale * high;
            const auto bottom = centre - scale * low;
            if (top < bottom)
                g.fillRect (static_cast<float> (column), top, 1.0f, bottom - top);
        }
    }
}

// For a view of 0.25 to 0.75 on 400 pixels, 0.5 maps to 200. The result is not clipped: fractions
// outside the view land left of 0 or right of the width.
double SampleWaveformDisplay::xOfFraction (double fraction, int width) const noexcept
{
    const auto span = view.end - view.start;
    return (span > 0.0 && std::isfinite (fraction)) ? width * (fraction - view.start) / span : 0.0;
}

// For 1000 frames, a region of 200 to 800 and a view of 0.5 to 1.0 on 400 pixels, the visible part
// is 0.5 to 0.8, or pixels 0 to 240. The frame count must be at least 1.
SampleWaveformDisplay::VisibleRegion SampleWaveformDisplay::visibleRegion (int width) const noexcept
{
    const auto frames = static_cast<double> (waveform->numFrames);
    VisibleRegion region;
    region.start = std::clamp (regionStartFrame / frames, 0.0, 1.0);
    // Clamping from the region's start turns an end that lies before it into an empty region.
    region.end = std::clamp (regionEndFrame / frames, region.start, 1.0);
    region.visibleStart = std::max (region.start, view.start);
    region.visibleEnd = std::min (view.end, region.end);
    region.startX = xOfFraction (region.visibleStart, width);
    region.endX = xOfFraction (region.visibleEnd, width);
    return region;
}

void SampleWaveformDisplay::paintRegionShading (juce::Graphics& g, const VisibleRegion& region, int height)
{
    if (! region.isVisible())
        return;

    g.setColour (regionHighlighted ? juce::Colour (0x1f39ff88) : juce::Colour (0x1ff2f2f2));
    g.fillRect (juce::Rectangle<double> (region.startX, 0.0, region.endX - region.startX, height).toFloat());
}

void SampleWaveformDisplay::paintFades (juce::Graphics& g, const VisibleRegion& region, int width, int height)
{
    if (! showFades || ! region.isVisible())
        return;

    // About one segment per visible pixel, and at least two for a very narrow region.
    const auto segments = std::max (juce::roundToInt (region.endX - region.startX), 2);
    envelopeLine.clear();
    envelopeLine.preallocateSpace (3 * (segments + 1));

    for (int i = 0; i <= segments; ++i)
    {
        const auto p = region.visibleStart + (region.visibleEnd - region.visibleStart) * i / segments;
        // Measured over the whole region rather than its visible part, so zooming does not change
        // the fade's shape. The visibility check above guarantees a divisor greater than zero.
        const auto u = (p - region.start) / (region.end - region.start);
        auto gain = fadeInPercent > 0.0 ? std::clamp (u / (fadeInPercent / 100.0), 0.0, 1.0) : 1.0;
        // The fades multiply where they overlap: with both at 100 percent, the middle of the
        // region has a gain of 0.5 * 0.5 = 0.25.
        if (fadeOutPercent > 0.0)
            gain *= std::clamp ((1.0 - u) / (fadeOutPercent / 100.0), 0.0, 1.0);

        const juce::Point<float> point (static_cast<float> (xOfFraction (p, width)), static_cast<float> (height - gain * height));
        if (i == 0)
            envelopeLine.startNewSubPath (point);
        else
            envelopeLine.lineTo (point);
    }

    const auto h = static_cast<float> (height);
    // The area is a closed copy of the line; the line itself stays open so that its stroke does
    // not run along the bottom and sides.
    envelopeArea = envelopeLine;
    envelopeArea.lineTo (static_cast<float> (region.endX), h);
    envelopeArea.lineTo (static_cast<float> (region.startX), h);
    envelopeArea.closeSubPath();

    g.setColour (fadeColour.withAlpha (static_cast<juce::uint8> (0x24)));
    g.fillPath (envelopeArea);
    g.setColour (fadeColour.withAlpha (static_cast<juce::uint8> (0xe6)));
    g.strokePath (envelopeLine, juce::PathStrokeType (1.0f));
}

void SampleWaveformDisplay::paintRegionEdges (juce::Graphics& g, const VisibleRegion& region, int width, int height)
{
    g.setColour (regionHighlighted ? waveformHighlightColour : waveformRegionColour);
    // Uses the unclipped ends, so an end outside the view is left out instead of being drawn at
    // the border.
    for (const auto edge : { region.start, region.end })
    {
        if (edge < view.start - viewRangeTolerance || edge > view.end + viewRangeTolerance)
            continue;

        auto x = xOfFraction (edge, width);
        // On a view border half of the two-pixel line would be clipped away; moving its centre one
        // pixel inwards keeps it at full width.
        if (std::abs (edge - view.start) <= viewRangeTolerance)
            x = 1.0;
        else if (std::abs (edge - view.end) <= viewRangeTolerance)
            x = width - 1.0;
        g.fillRect (juce::Rectangle<double> (x - 1.0, 0.0, 2.0, height).toFloat());
    }
}
} // namespace quenova
