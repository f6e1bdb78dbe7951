#include "ui/track/SampleWaveformDisplay.h"

#include "support/AllocationCounter.h"
#include "ui/track/InspectorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quenova
{
namespace
{
using WaveformRange = SampleWaveformDisplay::ViewRange;

constexpr int waveformLeft = juce::ModifierKeys::leftButtonModifier;
const juce::uint32 waveformBackground = 0xff1c1c1c;
const juce::uint32 waveformPlayhead = 0xffffd60a;

struct WaveformFixture
{
    explicit WaveformFixture (int frames = 480000, int channels = 2, int finePeaks = 0)
    {
        view.waveform = test::makeInspectorWaveform (frames, 48000.0, "wave", channels, 1.0f, finePeaks);
        view.setSize (300, 74);
        view.onViewRangeChanged = [this] (WaveformRange r) { reported.push_back (r); };
    }

    juce::MouseEvent event (juce::Point<float> position, int flags = waveformLeft)
    {
        return { juce::Desktop::getInstance().getMainMouseSource(), position, juce::ModifierKeys (flags),
                 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &view, &view, juce::Time::getCurrentTime(), position,
                 juce::Time::getCurrentTime(), 1, false };
    }

    void drag (juce::Point<float> from, std::initializer_list<juce::Point<float>> path)
    {
        view.mouseDown (event (from));
        for (auto point : path)
            view.mouseDrag (event (point));
        view.mouseUp (event (path.size() > 0 ? *(path.end() - 1) : from, 0));
    }

    void wheel (float x, float deltaY, bool reversed = false)
    {
        juce::MouseWheelDetails details {};
        details.deltaY = deltaY;
        details.isReversed = reversed;
        view.mouseWheelMove (event ({ x, 30.0f }, 0), details);
    }

    juce::Image render()
    {
        juce::Image image (juce::Image::ARGB, view.getWidth(), view.getHeight(), true);
        juce::Graphics g (image);
        view.paint (g);
        return image;
    }

    SampleWaveformDisplay view;
    std::vector<WaveformRange> reported;
};

void expectWaveformRange (WaveformRange actual, double start, double end)
{
    EXPECT_NEAR (actual.start, start, 1e-9);
    EXPECT_NEAR (actual.end, end, 1e-9);
}

/** The rows of column x drawn in `colour`. */
int waveformRowsIn (const juce::Image& image, int x, juce::uint32 colour)
{
    int rows = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        rows += image.getPixelAt (x, y).getARGB() == colour ? 1 : 0;
    return rows;
}

/** The rows of column x within `tolerance` of `colour` in every channel. */
int waveformRowsNear (const juce::Image& image, int x, juce::Colour colour, int tolerance)
{
    const auto near = [tolerance] (juce::uint8 a, juce::uint8 b) { return std::abs (int (a) - int (b)) <= tolerance; };
    int rows = 0;
    for (int y = 0; y < image.getHeight(); ++y)
    {
        const auto pixel = image.getPixelAt (x, y);
        rows += near (pixel.getRed(), colour.getRed()) && near (pixel.getGreen(), colour.getGreen())
                        && near (pixel.getBlue(), colour.getBlue()) ? 1 : 0;
    }
    return rows;
}

/** The rows of column x that are neither the background nor the outline. */
int waveformInkRows (const juce::Image& image, int x)
{
    int rows = 0;
    for (int y = 2; y < image.getHeight() - 2; ++y)
        rows += image.getPixelAt (x, y).getARGB() != waveformBackground ? 1 : 0;
    return rows;
}
} // namespace

TEST (SampleWaveformDisplay, ViewRangesAreNormalisedToTheMinimumSpan)
{
    const struct { int frames; double span; } spans[] = { { 10, 0.1 }, { 28800000, 1.0 / 64.0 }, { 1, 1.0 }, { 0, 1.0 / 64.0 } };
    for (const auto& row : spans)
    {
        SampleWaveformDisplay view;
        view.waveform = test::makeInspectorWaveform (row.frames, 48000.0);
        EXPECT_DOUBLE_EQ (view.minimumSpan(), row.span) << row.frames;
    }

    WaveformFixture f (10);
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const struct { WaveformRange in; double start, end; } rows[] = {
        { { 0.2, 0.25 }, 0.2, 0.3 },   { { -0.5, 0.5 }, 0.0, 1.0 },   { { 0.95, 1.4 }, 0.55, 1.0 },
        { { 0.5, 0.4 }, 0.5, 0.6 },    { { nan, 0.5 }, 0.0, 1.0 },    { { -3.0, 9.0 }, 0.0, 1.0 },
        { { 0.3, 0.7 }, 0.3, 0.7 },
    };
    for (const auto& row : rows)
        expectWaveformRange (f.view.normalise (row.in), row.start, row.end);
}

TEST (SampleWaveformDisplay, GesturesReportOnlyRealChanges)
{
    WaveformFixture f;
    f.view.setViewRangeFromGesture ({ 0.0, 1.0 });
    EXPECT_TRUE (f.reported.empty());
    f.view.setViewRangeFromGesture ({ 0.25, 0.5 });
    ASSERT_EQ (f.reported.size(), 1u);
    expectWaveformRange (f.view.view, 0.25, 0.5);

    f.view.mouseDoubleClick (f.event ({ 10.0f, 10.0f }));
    ASSERT_EQ (f.reported.size(), 2u);
    expectWaveformRange (f.view.view, 0.0, 1.0);
    f.view.mouseDoubleClick (f.event ({ 10.0f, 10.0f }));   // already whole: no report
    EXPECT_EQ (f.reported.size(), 2u);
}

TEST (SampleWaveformDisplay, DragsLockToTheirFirstAxis)
{
    {
        WaveformFixture f;
        f.drag ({ 100.0f, 40.0f }, { { 102.0f, 42.0f }, { 98.0f, 38.0f } });
        EXPECT_TRUE (f.reported.empty());   // within 2 px: nothing
    }
    {
        WaveformFixture f;
        f.view.view = { 0.25, 0.5 };
        // (10, 2) locks panning; the later vertical movement does not zoom.
        f.drag ({ 100.0f, 40.0f }, { { 110.0f, 42.0f }, { 110.0f, -100.0f } });
        expectWaveformRange (f.view.view, 0.25 - 10.0 / 300.0 * 0.25, 0.5 - 10.0 / 300.0 * 0.25);
    }
    {
        WaveformFixture f;
        f.drag ({ 75.0f, 40.0f }, { { 75.0f, -40.0f } });   // up 80 px halves the span around x = 1/4
        expectWaveformRange (f.view.view, 0.125, 0.625);
        EXPECT_FALSE (f.view.dragging);
        EXPECT_EQ (f.view.dragAxis, 0);
    }
    {
        WaveformFixture f;
        f.view.view = { 0.25, 0.5 };
        f.drag ({ 150.0f, 10.0f }, { { 150.0f, 400.0f } });   // down: never more than the whole sample
        expectWaveformRange (f.view.view, 0.0, 1.0);
    }
    {
        WaveformFixture f;
        f.view.view = { 0.25, 0.5 };
        f.drag ({ 100.0f, 40.0f }, { { 1000.0f, 40.0f } });   // pans to the start, keeping the span
        expectWaveformRange (f.view.view, 0.0, 0.25);
        f.drag ({ 100.0f, 40.0f }, { { -3000.0f, 40.0f } });
        expectWaveformRange (f.view.view, 0.75, 1.0);
    }
    {
        WaveformFixture f (0);
        f.drag ({ 100.0f, 40.0f }, { { 100.0f, -200.0f } });   // no frames: the mouse does nothing
        EXPECT_TRUE (f.reported.empty());
        EXPECT_FALSE (f.view.dragging);
    }
}

TEST (SampleWaveformDisplay, WheelZoomsAroundThePointer)
{
    WaveformFixture f;
    f.wheel (150.0f, 1.0f);
    expectWaveformRange (f.view.view, 0.25, 0.75);
    f.wheel (150.0f, 1.0f, true);   // reversed wheels zoom the other way
    expectWaveformRange (f.view.view, 0.0, 1.0);
    f.wheel (0.0f, 10.0f);          // the span stops at 1/64
    expectWaveformRange (f.view.view, 0.0, 1.0 / 64.0);
    const auto reports = f.reported.size();
    f.wheel (0.0f, std::numeric_limits<float>::quiet_NaN());
    f.wheel (0.0f, 0.0f);
    EXPECT_EQ (f.reported.size(), reports);
}

TEST (SampleWaveformDisplay, PaintsRegionFadesAndPlayheadWhereTheyFall)
{
    WaveformFixture f (480000, 1);
    auto& v = f.view;
    v.regionStartFrame = 120000.0;   // 1/4 .. 1/2 of the sample: x 75 .. 150
    v.regionEndFrame = 240000.0;
    v.playheadPosition = 0.9;

    auto image = f.render();
    EXPECT_EQ (waveformRowsIn (image, 270, waveformPlayhead), 74);
    EXPECT_EQ (waveformRowsIn (image, 200, waveformPlayhead), 0);
    // Region lines are two pixels wide, centred on the region's edges.
    for (int x : { 74, 75, 149, 150 })
        EXPECT_EQ (waveformRowsIn (image, x, 0xfff2f2f2), 74) << x;
    for (int x : { 73, 76, 148, 151 })
        EXPECT_EQ (waveformRowsIn (image, x, 0xfff2f2f2), 0) << x;
    // Full-scale peaks reach 0.46 of the lane above and below its centre.
    EXPECT_NEAR (waveformInkRows (image, 20), 2 * 0.46 * 74, 2.0);

    v.regionHighlighted = true;
    v.playheadPosition = -1.0;
    image = f.render();
    EXPECT_EQ (waveformRowsIn (image, 74, 0xff39ff88), 74);
    EXPECT_EQ (waveformRowsIn (image, 270, waveformPlayhead), 0);

    // A region end exactly at the view's right edge is drawn at w - 2 .. w; the start at 0 .. 2.
    v.regionHighlighted = false;
    v.view = { 0.25, 0.5 };
    image = f.render();
    for (int x : { 0, 1, 298, 299 })
        EXPECT_EQ (waveformRowsIn (image, x, 0xfff2f2f2), 74) << x;
}

TEST (SampleWaveformDisplay, PeaksAreDrawnOverTheRegionShading)
{
    // A full-scale mono sample: its peaks cover 0.46 of the height above and below the centre.
    WaveformFixture f (480000, 1);
    f.view.regionStartFrame = 120000.0;   // x 75 .. 150
    f.view.regionEndFrame = 240000.0;
    f.view.regionHighlighted = true;
    const juce::Colour peak (0xccf2f2f2), green (0x1f39ff88), background (waveformBackground);

    const auto image = f.render();
    const auto peakRows = waveformRowsNear (image, 20, background.overlaidWith (peak), 2);
    EXPECT_NEAR (peakRows, 2 * 0.46 * 74, 2.0);
    // Inside the green region the peaks keep their own colour over the shaded background: the
    // shading tints what lies behind the waveform, never the waveform itself.
    EXPECT_EQ (waveformRowsNear (image, 100, background.overlaidWith (green).overlaidWith (peak), 2), peakRows);
    EXPECT_EQ (waveformRowsNear (image, 100, background.overlaidWith (peak).overlaidWith (green), 2), 0);
}

TEST (SampleWaveformDisplay, OverlappingFadesMeetBelowFullHeight)
{
    WaveformFixture f (480000, 1);
    auto& v = f.view;
    f.view.waveform = test::makeInspectorWaveform (480000, 48000.0, "silent", 1, 0.0f);
    v.regionStartFrame = 0.0;
    v.regionEndFrame = 480000.0;
    v.showFades = true;
    v.fadeColour = juce::Colour (0xff39ff88);
    v.fadeInPercent = 60.0;
    v.fadeOutPercent = 60.0;

    const auto image = f.render();
    // The envelope's top in the middle column lies below the top: gain (0.5/0.6)^2 ~ 0.69.
    int top = -1;
    for (int y = 0; y < 74 && top < 0; ++y)
        if (image.getPixelAt (150, y).getGreen() > 0x60)
            top = y;
    EXPECT_NEAR (top, 74 - 0.694 * 74, 3.0);
}

TEST (SampleWaveformDisplay, ZoomingInSwitchesFromCoarseToFinePeaks)
{
    // Coarse peaks reach full scale, fine peaks half: the column height shows which table drew.
    WaveformFixture f (28800000, 1, 131072);
    const auto fullColumn = waveformInkRows (f.render(), 100);

    f.view.view = { 0.0, 1.0 / 64.0 };   // 32 coarse peaks for 300 columns: fine ones take over
    const auto zoomedColumn = waveformInkRows (f.render(), 100);
    EXPECT_GT (fullColumn, zoomedColumn + 20);

    f.view.waveform->fineBucketCount = 0;   // without fine peaks the coarse ones stay
    EXPECT_EQ (waveformInkRows (f.render(), 100), fullColumn);
}

TEST (SampleWaveformDisplay, SilenceDrawsOnlyTheCentreLineOfEachLane)
{
    for (const int channels : { 1, 2 })
    {
        WaveformFixture f (480000, channels);
        f.view.waveform = test::makeInspectorWaveform (480000, 48000.0, "silent", channels, 0.0f);
        f.view.showRegion = false;
        const auto image = f.render();
        EXPECT_EQ (waveformInkRows (image, 20), channels);

        // One grey line in the middle of each lane (half a pixel either way).
        const auto laneHeight = 74.0 / channels;
        for (int lane = 0; lane < channels; ++lane)
        {
            const auto centre = lane * laneHeight + laneHeight / 2.0;
            const auto below = image.getPixelAt (20, int (std::floor (centre))).getARGB();
            const auto above = image.getPixelAt (20, int (std::ceil (centre))).getARGB();
            EXPECT_TRUE (below == 0xffa0a0a0u || above == 0xffa0a0a0u) << channels << " " << lane;
        }
    }
}

TEST (SampleWaveformDisplay, WithoutPeaksOnlyTheFrameIsDrawn)
{
    WaveformFixture f;
    f.view.waveform->coarseBucketCount = 0;
    f.view.playheadPosition = 0.5;
    const auto image = f.render();
    EXPECT_EQ (image.getPixelAt (150, 37).getARGB(), waveformBackground);

    f.view.waveform = nullptr;
    EXPECT_EQ (f.render().getPixelAt (150, 37).getARGB(), waveformBackground);
}
TEST (SampleWaveformDisplay, PaintingMoreColumnsAllocatesNothingMore)
{
    // The renderer and the fade envelope allocate a little per paint (the envelope's storage grows
    // with the region's width), but nothing per column: 900 more columns add only a handful.
    const auto allocationsAtWidth = [] (int width, SampleWaveformDisplay::ViewRange range)
    {
        WaveformFixture f (28800000, 2, 131072);
        f.view.setSize (width, 74);
        f.view.view = range;
        f.view.regionEndFrame = 28800000.0;
        f.view.showFades = true;
        f.view.fadeInPercent = 10.0;
        juce::Image image (juce::Image::ARGB, width, 74, true, juce::SoftwareImageType());
        {
            juce::Graphics warmUp (image);
            f.view.paint (warmUp);
        }
        juce::Graphics g (image);
        const test::ScopedAllocationCount allocations;
        f.view.paint (g);
        return allocations.allocations();
    };

    for (const auto range : { SampleWaveformDisplay::ViewRange { 0.0, 1.0 }, SampleWaveformDisplay::ViewRange { 0.5, 0.5 + 1.0 / 64.0 } })
        EXPECT_LT (allocationsAtWidth (1200, range), allocationsAtWidth (300, range) + 16) << range.start;
}
} // namespace quenova
