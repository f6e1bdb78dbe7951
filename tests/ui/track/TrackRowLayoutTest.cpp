/*
 * Pins down the geometry, component ids, texts, starting state and knob settings of a track row by
 * building real rows and comparing them with numbers worked out by hand. The layout tests use a
 * harness that gives the row its bounds inside a host; some then call setters and read the
 * children's bounds or visibility back. The identifier and knob tests build a bare row with no
 * parent and no size, because what they read must be in place once the constructor returns. Tests
 * that compare several set-ups build a new row for each, so no earlier layout or state carries
 * over.
 */
#include "ui/track/TrackRowTestSupport.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
using LayoutRect = juce::Rectangle<int>;

/** The children that sit at fixed places whatever the width. */
std::vector<std::pair<juce::Component*, LayoutRect>> layoutFixedChildren (SequencerTrackComponent& row)
{
    // Rectangles are x, y, width, height. In the bottom line, buttons of one group start 26 px
    // apart, which is 24 px of button and a 2 px gap, and a new group starts 32 px after the last
    // button of the one before, as from 102 to 134. The pointers refer to members of the row, so
    // the list must not outlive it.
    return {
        { &row.numberButton, { 0, 32, 40, 58 } },      { &row.insertAfterButton, { 50, 94, 24, 24 } },
        { &row.removeButton, { 76, 94, 24, 24 } },     { &row.duplicateButton, { 102, 94, 24, 24 } },
        { &row.soloButton, { 134, 94, 24, 24 } },      { &row.muteButton, { 160, 94, 24, 24 } },
        { &row.playbackModeButton, { 192, 94, 24, 24 } }, { &row.shiftLeftButton, { 224, 94, 24, 24 } },
        { &row.shiftRightButton, { 250, 94, 24, 24 } }, { &row.fillButton, { 276, 94, 44, 24 } },
    };
}
} // namespace

TEST (TrackRowLayout, EveryChildHasItsPlaceForEachWidth)
{
    // The top line and the step grid have separate minimum widths, 181 and 327, so a 181 px row
    // has its knobs placed by its real width while its steps still use 327. The grid loses 50 px
    // on the left, 131 on the right and 114 to gaps. At 1600 that leaves 1305 px for 32 columns:
    // 40 each, with 25 left over, which go one by one to the leftmost columns.
    const struct
    {
        int width;
        int topWidth;         // the width the top and the mixer are placed in
        int baseColumn;       // step column width
        int widerColumns;     // how many columns, from the left, are one pixel wider
    } rows[] = {
        { 100, 181, 1, 0 },     // below both minimums
        { 181, 181, 1, 0 },     // steps still laid out as 327 wide
        { 327, 327, 1, 0 },
        { 1600, 1600, 40, 25 },
        { 1920, 1920, 50, 25 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.width);
        // The harness sets the row's bounds to this width at a height of 126, and that is what
        // lays the children out before the checks below.
        test::TrackRowHarness harness (3, row.width);
        auto& trackRow = *harness.row;

        // These places hold even when the row is too narrow for them: at width 100 the fill button
        // still ends at 320, outside the row.
        for (const auto& [child, bounds] : layoutFixedChildren (trackRow))
            EXPECT_EQ (child->getBounds(), bounds) << child->getComponentID();

        // The two knobs touch, since 121 - 59 = 62, and the pan knob ends 3 px before the right
        // edge. At the minimum of 181 they start at 60 and 119, and a narrower row keeps them
        // there.
        EXPECT_EQ (trackRow.volumeSlider.getBounds(), LayoutRect (row.topWidth - 121, 33, 59, 57));
        EXPECT_EQ (trackRow.panSlider.getBounds(), LayoutRect (row.topWidth - 62, 33, 59, 57));
        EXPECT_EQ (trackRow.openEditorButton.getBounds(), LayoutRect (50, 8, 24, 24));

        // Running left edge of the next column. It is carried along rather than computed from the
        // index because both the column widths and the gaps vary.
        int x = 50;
        for (int column = 0; column < 32; ++column)
        {
            const LayoutRect expected (x, 32, row.baseColumn + (column < row.widerColumns ? 1 : 0), 58);
            // The row keeps the step rectangles apart from the buttons' own bounds, so both are
            // compared and have to agree.
            EXPECT_EQ (trackRow.stepAreas[static_cast<size_t> (column)], expected) << "column " << column;
            EXPECT_EQ (trackRow.stepButtons[static_cast<size_t> (column)]->getBounds(), expected) << "column " << column;
            // The gap is 3 px inside a group of four columns and 6 px after each fourth one.
            // Between 32 columns that makes 24 small and 7 large gaps, 72 + 42 = 114 px.
            x = expected.getRight() + (column % 4 == 3 ? 6 : 3);
        }
        // Checks the right end without the column values of the table. At the minimum, 50 + 32 +
        // 114 = 196, which is 327 - 131.
        EXPECT_EQ (trackRow.stepAreas[31].getRight(), juce::jmax (row.width, 327) - 131) << "the grid ends 131 px from the right";
    }
}

TEST (TrackRowLayout, ThePageStripGrowsLeftwardsWithThePageCountAndEndsTenPixelsBeforeTheVolumeKnob)
{
    const struct
    {
        int patternLength;
        // Zero for a single page, otherwise 26 px per page plus 30. A page holds 32 steps, so 33
        // steps need two pages (82), 96 need three (108) and 256 need eight (238).
        int stripWidth;
    } rows[] = { { 32, 0 }, { 33, 82 }, { 96, 108 }, { 256, 238 } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.patternLength);
        test::TrackRowHarness harness (3, 1600);
        auto& trackRow = *harness.row;
        // The row already has its size and is not resized afterwards, so the setter itself has to
        // move the strip.
        trackRow.setPatternLengths (row.patternLength, row.patternLength);

        // For 96 steps this is 1600 - 108 = 1492. The follow button then starts at 1361 and the
        // pages at 1393, 1419 and 1445, so the third page ends at 1469.
        const auto stripRight = 1600 - row.stripWidth;
        EXPECT_EQ (trackRow.followButton.getBounds(), LayoutRect (stripRight - 131, 0, 24, 24));
        // All eight page buttons get a place, shown or not. Those past the page count continue to
        // the right of the strip's end, so visibility alone keeps them out of sight.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ (trackRow.pageButtons[static_cast<size_t> (i)]->getBounds(), LayoutRect (stripRight - 99 + 26 * i, 0, 24, 24));

        EXPECT_EQ (trackRow.followButton.isVisible(), trackRow.pageCount > 1);
        // With one page even the first page button is hidden, because there is nothing to switch
        // between.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ (trackRow.pageButtons[static_cast<size_t> (i)]->isVisible(), trackRow.pageCount > 1 && i < trackRow.pageCount);

        // With no strip there is no shown page whose right edge could be checked.
        if (row.stripWidth > 0)
        {
            EXPECT_EQ (trackRow.pageButtons[static_cast<size_t> (trackRow.pageCount - 1)]->getRight(), 1600 - 131)
                << "the last shown page ends ten pixels before the volume knob";
        }
    }
}

TEST (TrackRowLayout, TheNameButtonTakesItsTextWidthButNoMoreThanTheRoomLeftOfTheStrip)
{
    // Measures with the look-and-feel of the harness whose row is tested, and rounds up so that a
    // fractional width still fits the text. The caller passes the text in capitals because that is
    // how the button shows it.
    const auto textWidth = [] (const test::TrackRowHarness& harness, const juce::String& text)
    {
        return static_cast<int> (std::ceil (juce::GlyphArrangement::getStringWidth (harness.lookAndFeel.makeExactFont (13.0f, 0.0f), text)));
    };

    {
        SCOPED_TRACE ("instrument track with a short name and one page");
        test::TrackRowHarness harness (3, 1600);
        harness.row->setPluginName ("Bass");
        // The name starts 5 px after the editor button, which ends at 74. The row has ample room,
        // so the text width decides.
        EXPECT_EQ (harness.row->pluginButton.getBounds(), LayoutRect (79, 12, textWidth (harness, "BASS"), 16));
    }
    {
        SCOPED_TRACE ("a long name on a narrow row with eight pages: room 219 - 29 - 242 leaves nothing");
        test::TrackRowHarness harness (3, 400);
        harness.row->setPatternLengths (256, 256);
        harness.row->setPluginName ("A Very Long Instrument Name Indeed");
        // The room comes to 219 - 29 - 242 = -52, and the width has to stop at zero instead of
        // going negative. The 242 is the 238 px strip of eight pages plus 4 px.
        EXPECT_EQ (harness.row->pluginButton.getBounds(), LayoutRect (79, 12, 0, 16));
    }
    {
        SCOPED_TRACE ("a long name is cut to the room");
        test::TrackRowHarness harness (3, 400);
        harness.row->setPluginName ("A Very Long Instrument Name Indeed");
        // A new row has one page, so no strip takes room: 400 - 181 - 29 = 190 px, less than this
        // name needs.
        EXPECT_EQ (harness.row->pluginButton.getBounds(), LayoutRect (79, 12, 400 - 181 - 29, 16));
    }
    {
        SCOPED_TRACE ("sample track with browsing: the arrows come first");
        test::TrackRowHarness harness (3, 1600);
        harness.row->setSampleTrack (true);
        harness.row->setSampleBrowseState (true, true);
        EXPECT_EQ (harness.row->previousSampleButton.getBounds(), LayoutRect (50, 8, 24, 24));
        EXPECT_EQ (harness.row->nextSampleButton.getBounds(), LayoutRect (76, 8, 24, 24));
        // A sample track has no editor button, and its place is emptied as well as hidden, because
        // the arrows use the same spot.
        EXPECT_TRUE (harness.row->openEditorButton.getBounds().isEmpty());
        // The second arrow ends at 100, so with the 5 px gap the name starts at 105. No plug-in
        // name was set; the text comes from the track being a sample track.
        EXPECT_EQ (harness.row->pluginButton.getBounds(), LayoutRect (105, 12, textWidth (harness, "SAMPLE"), 16));
    }
    {
        SCOPED_TRACE ("sample track without browsing: the name starts at the left");
        test::TrackRowHarness harness (3, 1600);
        harness.row->setSampleTrack (true);
        EXPECT_TRUE (harness.row->previousSampleButton.getBounds().isEmpty());
        EXPECT_TRUE (harness.row->openEditorButton.getBounds().isEmpty());
        // With neither arrows nor editor button the name moves to the left edge of the line. Only
        // the position is compared here, as the width is covered above.
        EXPECT_EQ (harness.row->pluginButton.getPosition(), juce::Point<int> (50, 12));
    }
}

TEST (TrackRowLayout, ActionButtonsShowWhatTheTrackKindAllows)
{
    // Some rows set flags that the track kind must override: an instrument ignores an available
    // sample folder, a sample track ignores a hosted plug-in, and browsing marked as enabled
    // counts for nothing while no folder is available.
    const struct
    {
        const char* why;
        bool sample, hosted, browseAvailable, browseEnabled;
        bool editorVisible, editorEnabled, browseVisible, browseButtonsEnabled;
    } rows[] = {
        { "instrument without plug-in", false, false, false, false, true, false, false, false },
        { "instrument with plug-in", false, true, true, true, true, true, false, false },
        { "sample, no folder", true, true, false, true, false, false, false, false },
        { "sample, folder busy", true, false, true, false, false, false, true, false },
        { "sample, folder ready", true, false, true, true, false, false, true, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        test::TrackRowHarness harness;
        auto& trackRow = *harness.row;
        trackRow.setSampleTrack (row.sample);
        trackRow.setHostedPluginPresent (row.hosted);
        trackRow.setSampleBrowseState (row.browseAvailable, row.browseEnabled);

        // The editor button depends on the track kind for being shown and on a hosted plug-in for
        // being enabled, so an instrument track without one shows it greyed out.
        EXPECT_EQ (trackRow.openEditorButton.isVisible(), row.editorVisible);
        EXPECT_EQ (trackRow.openEditorButton.isEnabled(), row.editorEnabled);
        for (auto* button : { &trackRow.previousSampleButton, &trackRow.nextSampleButton })
        {
            EXPECT_EQ (button->isVisible(), row.browseVisible);
            EXPECT_EQ (button->isEnabled(), row.browseButtonsEnabled);
        }
    }
}

TEST (TrackRowIdentifiers, RowAndChildIdsCarryTheTrackNumberWithAtLeastTwoDigits)
{
    const struct
    {
        int trackNumber;
        // The number as it appears in ids: padded to two digits, and left at full length from 100
        // on.
        const char* nn;
    } rows[] = { { 1, "01" }, { 9, "09" }, { 10, "10" }, { 100, "100" }, { 123, "123" } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.trackNumber);
        // Declared before the row so that it is destroyed after it.
        LookAndFeel lookAndFeel;
        SequencerTrackComponent trackRow (row.trackNumber, lookAndFeel);
        const juce::String prefix = juce::String ("track-") + row.nn;

        // The row's own id starts with the program name, while the ids of its children start
        // directly with the track number part.
        EXPECT_EQ (trackRow.getComponentID(), juce::String ("quenova-track-") + row.nn);

        const std::vector<std::pair<juce::Component*, const char*>> children {
            { &trackRow.numberButton, "-number" },         { &trackRow.pluginButton, "-plugin-name" },
            { &trackRow.previousSampleButton, "-sample-previous" }, { &trackRow.nextSampleButton, "-sample-next" },
            { &trackRow.openEditorButton, "-open" },       { &trackRow.followButton, "-page-follow" },
            { &trackRow.insertAfterButton, "-insert-after" }, { &trackRow.removeButton, "-remove" },
            { &trackRow.duplicateButton, "-duplicate" },   { &trackRow.soloButton, "-solo" },
            { &trackRow.muteButton, "-mute" },             { &trackRow.playbackModeButton, "-playback-mode" },
            { &trackRow.shiftLeftButton, "-pattern-shift-left" }, { &trackRow.shiftRightButton, "-pattern-shift-right" },
            { &trackRow.fillButton, "-pattern-fill" },     { &trackRow.volumeSlider, "-volume" },
            { &trackRow.panSlider, "-pan" },
        };
        for (const auto& [child, suffix] : children)
            EXPECT_EQ (child->getComponentID(), prefix + suffix);

        // Page numbers in ids are not padded, while step numbers have two digits. Both count from
        // one, so index 31 becomes step 32.
        EXPECT_EQ (trackRow.pageButtons[0]->getComponentID(), prefix + "-page-1");
        EXPECT_EQ (trackRow.pageButtons[7]->getComponentID(), prefix + "-page-8");
        EXPECT_EQ (trackRow.stepButtons[0]->getComponentID(), prefix + "-step-01");
        EXPECT_EQ (trackRow.stepButtons[31]->getComponentID(), prefix + "-step-32");
    }
}

TEST (TrackRowIdentifiers, ChildrenAreAddedInPaintingOrderWithTheirTextsAndStartingVisibility)
{
    LookAndFeel lookAndFeel;
    SequencerTrackComponent row (7, lookAndFeel);

    // A component's children are painted in index order, so a later one lies over an earlier one
    // where they overlap. The order here is therefore part of how the row looks, with the steps on
    // top.
    std::vector<juce::Component*> expectedOrder { &row.numberButton, &row.pluginButton, &row.previousSampleButton,
                                                  &row.nextSampleButton, &row.openEditorButton, &row.followButton };
    for (auto& page : row.pageButtons)
        expectedOrder.push_back (page.get());
    // The element type is spelled out because the list mixes buttons and sliders, from which the
    // compiler could not deduce a common pointer type.
    for (auto* c : std::initializer_list<juce::Component*> { &row.insertAfterButton, &row.removeButton, &row.duplicateButton,
                                                             &row.soloButton, &row.muteButton, &row.playbackModeButton,
                                                             &row.shiftLeftButton, &row.shiftRightButton, &row.fillButton,
                                                             &row.volumeSlider, &row.panSlider })
        expectedOrder.push_back (c);
    for (auto& step : row.stepButtons)
        expectedOrder.push_back (step.get());

    // Stops the test on a wrong count. The loop below only walks the expected children, so an
    // extra one at the end would otherwise go unnoticed.
    ASSERT_EQ (row.getNumChildComponents(), static_cast<int> (expectedOrder.size()));
    for (size_t i = 0; i < expectedOrder.size(); ++i)
        EXPECT_EQ (row.getChildComponent (static_cast<int> (i)), expectedOrder[i]) << "child " << i;

    const struct
    {
        juce::Component* child;
        const char* title;
        const char* description;
        const char* tooltip;   // empty: not checked
        bool visible;
    } texts[] = {
        { &row.numberButton, "Track 07", "Select Track 07 settings in the inspector; right-click for the track menu",
          "Show Track 07 settings; right-click for track menu", true },
        { &row.previousSampleButton, "Previous sample from source folder", "Load the previous sample from the source folder",
          "Previous sample from source folder - Track 07", false },
        { &row.nextSampleButton, "Next sample from source folder", "Load the next sample from the source folder",
          "Next sample from source folder - Track 07", false },
        { &row.openEditorButton, "Open plug-in editor", "Open the hosted instrument editor", "Open plug-in editor - Track 07", true },
        { &row.followButton, "Track 07 follow the playing page", "Following the playing page; press to stop following",
          "Follow the playing page; click a page to hold it until the transport stops", false },
        { &row.insertAfterButton, "Insert track after 07", "Insert a new working track immediately after Track 07",
          "Insert track after 07", true },
        { &row.removeButton, "Remove Track 07", "Remove Track 07", "Remove Track 07", true },
        { &row.duplicateButton, "Duplicate Track 07", "Duplicate Track 07 immediately after itself", "Duplicate Track 07", true },
        { &row.soloButton, "Solo Track 07", "Solo Track 07", "Solo Track 07", true },
        { &row.muteButton, "Mute Track 07", "Mute Track 07", "Mute Track 07", true },
        { &row.fillButton, "Fill Track 07 pattern",
          "Replace Track 07 enabled steps with a quick pattern; per-step settings and synth locks are preserved",
          "Fill pattern - Track 07", true },
        { &row.volumeSlider, "Track 07 Volume", "Output volume for Track 07", "Track 07 volume - double-click to reset to 0 dB", true },
        { &row.panSlider, "Track 07 Pan", "Stereo position for Track 07", "Track 07 pan - double-click to reset to centre", true },
        { &row.pluginButton, "Choose instrument for Track 07", "Choose or replace the hosted instrument for Track 07; current: NO INSTRUMENT",
          "", true },
    };

    for (const auto& t : texts)
    {
        SCOPED_TRACE (t.child->getComponentID());
        EXPECT_EQ (t.child->getTitle(), t.title);
        EXPECT_EQ (t.child->getDescription(), t.description);
        // Tooltips belong to a base class separate from Component, so the plain child pointer has
        // to be cast across to reach them.
        auto* tooltipClient = dynamic_cast<juce::SettableTooltipClient*> (t.child);
        if (juce::String (t.tooltip).isNotEmpty() && tooltipClient != nullptr)
        {
            EXPECT_EQ (tooltipClient->getTooltip(), t.tooltip);
        }
        // Reads the child's own visibility flag, which does not depend on the row having a parent
        // or being on screen.
        EXPECT_EQ (t.child->isVisible(), t.visible);
    }

    for (int i = 0; i < 8; ++i)
        EXPECT_FALSE (row.pageButtons[static_cast<size_t> (i)]->isVisible());
    // Following is switched on even though the button itself is hidden while there is only one
    // page.
    EXPECT_TRUE (row.followButton.getToggleState()) << "following at the start";
    EXPECT_EQ (row.stepButtons[4]->findColour (juce::TextButton::buttonColourId), juce::Colour (0xff303030));
    // A property that was not set reads as an empty value, which converts to false, so this checks
    // both that it is there and that it is true.
    EXPECT_TRUE (static_cast<bool> (row.stepButtons[5]->getProperties()["quenova-step-button-chords"]));
    EXPECT_TRUE (static_cast<bool> (row.stepButtons[5]->getProperties()["quenovaSuppressInactiveOutline"]));
    // The stored index counts from zero, unlike the step number in the id.
    EXPECT_EQ (row.stepButtons[31]->stepIndex, 31);
}

TEST (TrackRowKnobs, VolumeAndPanKnobsAreSetUpAroundTheirCentres)
{
    LookAndFeel lookAndFeel;
    SequencerTrackComponent row (1, lookAndFeel);

    EXPECT_EQ (row.volumeSlider.getRange(), juce::Range<double> (-24.0, 24.0));
    EXPECT_DOUBLE_EQ (row.volumeSlider.getInterval(), 0.1);
    // A skew of one makes the travel linear. As both ranges are symmetric, zero then sits exactly
    // in the middle, where a two-sided arc has to start.
    EXPECT_DOUBLE_EQ (row.volumeSlider.getSkewFactor(), 1.0);
    EXPECT_EQ (row.panSlider.getRange(), juce::Range<double> (-100.0, 100.0));
    EXPECT_DOUBLE_EQ (row.panSlider.getInterval(), 1.0);

    for (auto* knob : { &row.volumeSlider, &row.panSlider })
    {
        EXPECT_DOUBLE_EQ (knob->getValue(), 0.0);
        EXPECT_TRUE (knob->bipolar);
        EXPECT_DOUBLE_EQ (knob->getDoubleClickReturnValue(), 0.0);
        EXPECT_EQ (knob->arcColour, juce::Colour (0xfff2f2f2));
    }
}
} // namespace quenova
