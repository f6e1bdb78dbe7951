/*
 * Checks what a track row draws and repaints for steps, playback, selection and recording. The
 * cases push state through the row's setters, then read its buttons, single pixels of the painted
 * overlay, or its own fields. A page shows 32 steps, so step s is found in column s % 32 of page s
 * / 32. An image is a snapshot and has to be painted again after a change. The last cases work on
 * the harness's record of repainted areas, which has to be emptied between steps so that a check
 * sees one change alone.
 */
#include "support/AllocationCounter.h"
#include "ui/track/TrackRowTestSupport.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
// The colours expected in the overlay: green for overrides and selection bars, blue for locks and
// the edit target, yellow for the playhead, red for live recording and the step recorder's cursor.
const juce::Colour displayGreen { 0xff39ff88 };
const juce::Colour displayBlue { 0xff4cc9ff };
const juce::Colour displayYellow { 0xffffd60a };
const juce::Colour displayRed { 0xffff2d55 };

StepMask displayMaskOf (std::initializer_list<int> steps)
{
    StepMask mask;
    for (const auto step : steps)
        mask.set (step);
    return mask;
}

// Turns a column of the shown page, 0 to 31, into the pixel where a mark is expected. Bounds are
// read on each call, so the points follow the row's layout. It keeps a reference, so the harness
// must outlive it.
struct DisplayProbe
{
    explicit DisplayProbe (test::TrackRowHarness& h) : harness (h) {}

    juce::Rectangle<int> button (int column) const { return harness.row->stepButtons[static_cast<size_t> (column)]->getBounds(); }

    juce::Point<int> topDot (int column) const { return { button (column).getRight() - 7, button (column).getY() + 7 }; }
    juce::Point<int> bottomDot (int column) const { return { button (column).getRight() - 7, button (column).getBottom() - 7 }; }
    juce::Point<int> middle (int column) const { return { button (column).getCentreX() + 4, button (column).getY() + 14 }; }
    // The playhead and its trail are read two pixels left of the button, the recorder cursor on
    // the button's own first pixel column.
    juce::Point<int> outerOutline (int column) const { return { button (column).getX() - 2, button (column).getCentreY() }; }
    juce::Point<int> innerOutline (int column) const { return { button (column).getX(), button (column).getCentreY() }; }
    juce::Point<int> selectionBar (int column) const { return { button (column).getCentreX(), button (column).getBottom() + 3 }; }

    test::TrackRowHarness& harness;
};
} // namespace

//==============================================================================
TEST (TrackRowDisplay, EnabledStepsShowOnTheirPageAndFollowPageSwitches)
{
    test::TrackRowHarness harness;
    auto& row = *harness.row;
    row.setPatternLengths (96, 96);
    // Steps 0 and 5 lie on page 0, 33 is column 1 of page 1, and 70 is column 6 of page 2, so a
    // page switch has to turn other buttons on.
    row.setEnabledSteps (displayMaskOf ({ 0, 5, 33, 70 }));

    const auto toggles = [&row]
    {
        std::vector<int> on;
        for (int c = 0; c < 32; ++c)
            if (row.stepButtons[static_cast<size_t> (c)]->getToggleState())
                on.push_back (c);
        return on;
    };

    EXPECT_EQ (toggles(), (std::vector<int> { 0, 5 }));
    row.showPage (1, false);
    EXPECT_EQ (toggles(), (std::vector<int> { 1 }));
    EXPECT_EQ (row.stepButtons[1]->stepIndex, 33);
    row.setEnabledSteps (displayMaskOf ({ 34 }));
    EXPECT_EQ (toggles(), (std::vector<int> { 2 })) << "a change on the shown page reaches its buttons";
    row.showPage (9, false);
    EXPECT_EQ (row.getShownPage(), 2) << "past the last page shows the last";
    row.showPage (-3, false);
    EXPECT_EQ (row.getShownPage(), 0);
}

TEST (TrackRowDisplay, OverridesLocksAndTheEditTargetDrawDotsOnlyOnTheirPage)
{
    test::TrackRowHarness harness;
    DisplayProbe probe (harness);
    auto& row = *harness.row;
    row.setPatternLengths (64, 64);
    // Step 2 is in both masks and needs both dots, step 4 has a lock alone and step 40 an override
    // alone. Edit target 9 is in neither mask but still gets a blue dot.
    row.setInspectorState (false, -1, displayMaskOf ({ 2, 40 }), {});
    row.setPlaybackState (-1, 9, displayMaskOf ({ 4, 2 }));

    auto image = harness.paintOverlay();
    EXPECT_TRUE (test::pixelIs (image, probe.topDot (2), displayGreen));
    EXPECT_TRUE (test::pixelIs (image, probe.bottomDot (2), displayBlue));
    EXPECT_TRUE (test::pixelIs (image, probe.bottomDot (4), displayBlue));
    EXPECT_FALSE (test::pixelIs (image, probe.topDot (4), displayGreen));
    EXPECT_TRUE (test::pixelIs (image, probe.bottomDot (9), displayBlue)) << "the edit target without a lock";
    EXPECT_TRUE (test::pixelIs (image, probe.topDot (8), juce::Colours::transparentBlack)) << "column 8 holds nothing";

    // Step 40 is column 40 - 32 = 8 here, so the pixel that was empty on page 0 now holds a dot,
    // while the marks of steps 2 and 9 must be gone.
    row.showPage (1, false);
    image = harness.paintOverlay();
    EXPECT_TRUE (test::pixelIs (image, probe.topDot (8), displayGreen)) << "step 40";
    EXPECT_TRUE (test::pixelIs (image, probe.topDot (2), juce::Colours::transparentBlack));
    EXPECT_TRUE (test::pixelIs (image, probe.bottomDot (9), juce::Colours::transparentBlack));
}

TEST (TrackRowDisplay, TheVeilCoversTheStepsBeyondTheVisibleLength)
{
    test::TrackRowHarness harness;
    DisplayProbe probe (harness);
    auto& row = *harness.row;
    // The pattern fills two pages but 40 steps are visible, so on the second page the veil starts
    // at column 40 - 32 = 8 and column 7 is the last clear one.
    row.setPatternLengths (40, 64);
    const juce::Colour veil { 0x8c0b0b0b };

    auto image = harness.paintOverlay();
    for (const auto column : { 0, 8, 31 })
        EXPECT_TRUE (test::pixelIs (image, probe.middle (column), juce::Colours::transparentBlack)) << column;

    row.showPage (1, false);
    image = harness.paintOverlay();
    EXPECT_TRUE (test::pixelIs (image, probe.middle (7), juce::Colours::transparentBlack));
    for (const auto column : { 8, 20, 31 })
        EXPECT_TRUE (test::pixelIs (image, probe.middle (column), veil)) << column;
}

TEST (TrackRowDisplay, ThePlayheadAndItsTrailFadeInThePlayColour)
{
    test::TrackRowHarness harness;
    DisplayProbe probe (harness);
    auto& row = *harness.row;
    // The first call places the playhead and the second moves it on, which is what leaves a trail
    // on step 5.
    row.setPlaybackState (5, -1, {});
    row.setPlaybackState (6, -1, {});

    auto image = harness.paintOverlay();
    EXPECT_TRUE (test::pixelIs (image, probe.outerOutline (6), displayYellow));
    EXPECT_TRUE (test::pixelIs (image, probe.outerOutline (5), displayYellow.withAlpha (static_cast<juce::uint8> (153))));

    // A new trail entry has five frames and alpha 153, and a tick takes a fifth of that away: 153
    // * 4 / 5 = 122.4, then 91.8, 61.2 and 30.6, rounded to these numbers.
    for (const int alpha : { 122, 92, 61, 31 })
    {
        row.advancePlaybackTrail();
        image = harness.paintOverlay();
        EXPECT_TRUE (test::pixelIs (image, probe.outerOutline (5), displayYellow.withAlpha (static_cast<juce::uint8> (alpha)))) << alpha;
    }

    row.advancePlaybackTrail();
    image = harness.paintOverlay();
    EXPECT_TRUE (test::pixelIs (image, probe.outerOutline (5), juce::Colours::transparentBlack)) << "gone after five ticks";

    row.setRecordingActive (true);
    image = harness.paintOverlay();
    EXPECT_TRUE (test::pixelIs (image, probe.outerOutline (6), displayRed)) << "live recording turns the playhead red";
}

TEST (TrackRowDisplay, TheTrailKeepsFourStepsAndReusesTheOneWithFewestFramesLeft)
{
    test::TrackRowHarness harness;
    auto& row = *harness.row;
    using Trail = std::array<SequencerTrackComponent::TrailEntry, 4>;
    // Compares slot by slot, so the checks fix which slot is reused and not just which steps are
    // fading.
    const auto trailIs = [&row] (const Trail& expected)
    {
        for (size_t i = 0; i < 4; ++i)
            if (row.trail[i].step != expected[i].step || row.trail[i].framesLeft != expected[i].framesLeft)
                return false;
        return true;
    };

    // A step enters the trail with five frames when the playhead leaves it, and a tick takes one
    // away. After the tick at step 4, slots 0 to 3 hold steps 0 to 3 with 1, 2, 3 and 4 frames.
    // Moving on to step 5 puts step 4 in the slot of step 0, which has the fewest, and the tick
    // then takes one from each.
    for (int step = 0; step <= 5; ++step)
    {
        row.setPlaybackState (step, -1, {});
        row.advancePlaybackTrail();
    }
    EXPECT_TRUE (trailIs ({ { { 4, 4 }, { 1, 1 }, { 2, 2 }, { 3, 3 } } }));

    // Step 2's slot must be emptied before step 5 looks for a place. In the reverse order step 5
    // would take the slot of step 1, which has one frame left.
    row.setPlaybackState (2, -1, {});
    EXPECT_TRUE (trailIs ({ { { 4, 4 }, { 1, 1 }, { 5, 5 }, { 3, 3 } } }))
        << "step 2 stops fading, and its emptied entry is the one with fewest frames for step 5";

    row.setPlaybackState (4, -1, {});
    EXPECT_TRUE (trailIs ({ { { 2, 5 }, { 1, 1 }, { 5, 5 }, { 3, 3 } } }));

    // Sets up by hand a trail with step 7 in two slots and slot 0 empty. Leaving step 7 refills
    // slot 3 and doesn't touch the three frames in slot 1.
    row.trail = { { { 9, 0 }, { 7, 3 }, { 8, 4 }, { 7, 1 } } };
    row.playingStep = 7;
    row.setPlaybackState (10, -1, {});
    EXPECT_TRUE (trailIs ({ { { 9, 0 }, { 7, 3 }, { 8, 4 }, { 7, 5 } } }))
        << "the last entry already holding the step wins over the emptiest";
}

TEST (TrackRowDisplay, TheStepRecorderCursorAndTheSelectionBarsAreDrawnOnTheirSteps)
{
    test::TrackRowHarness harness;
    DisplayProbe probe (harness);
    auto& row = *harness.row;
    row.setStepRecorderCursor (7);
    // The first argument says whether this track is inspected, the last holds the selected steps.
    // While steps are selected, the number button is marked as containing them, not as selected
    // itself.
    row.setInspectorState (true, -1, {}, displayMaskOf ({ 3, 9 }));

    auto image = harness.paintOverlay();
    EXPECT_TRUE (test::pixelIs (image, probe.innerOutline (7), displayRed));
    EXPECT_TRUE (test::pixelIs (image, probe.selectionBar (3), displayGreen));
    EXPECT_TRUE (test::pixelIs (image, probe.selectionBar (9), displayGreen));
    EXPECT_TRUE (test::pixelIs (image, probe.selectionBar (4), juce::Colours::transparentBlack));
    EXPECT_TRUE (row.numberButton.containsSelectedStep);
    EXPECT_FALSE (row.numberButton.trackSelected);

    row.setInspectorState (true, -1, {}, {});
    image = harness.paintOverlay();
    EXPECT_TRUE (test::pixelIs (image, probe.selectionBar (3), juce::Colours::transparentBlack)) << "nothing selected, no bar";
    EXPECT_TRUE (row.numberButton.trackSelected) << "the track's settings are shown";

    // With an empty mask the single step index decides: 12 becomes the selection, while -1, as
    // above, leaves it empty and the track itself counts as selected.
    row.setInspectorState (true, 12, {}, {});
    EXPECT_EQ (row.selectedSteps, StepMask::forStep (12)) << "the last selected step stands in for an empty selection";

    row.setInspectorState (false, 12, {}, displayMaskOf ({ 3 }));
    image = harness.paintOverlay();
    EXPECT_TRUE (test::pixelIs (image, probe.selectionBar (3), juce::Colours::transparentBlack)) << "another track inspected";
    EXPECT_FALSE (row.numberButton.containsSelectedStep);
}

//==============================================================================
TEST (TrackRowPageFollow, FollowingHeldAndOffDecideWhetherThePlayingPageIsShown)
{
    test::TrackRowHarness harness;
    auto& row = *harness.row;
    // Four pages, with steps 40, 70 and 100 on pages 1, 2 and 3.
    row.setPatternLengths (128, 128);

    // Following: the playing step's page is shown.
    row.setPlaybackState (40, -1, {});
    EXPECT_EQ (row.getShownPage(), 1);

    // Held: a page click while playing holds it until the transport stops.
    row.showPage (0, true);
    // The true passed to showPage() makes the switch count as a page click, which sets the hold
    // because step 40 is playing. Without the hold, step 100 would bring up page 3.
    EXPECT_TRUE (row.pageHeld);
    EXPECT_FALSE (row.followButton.getToggleState());
    row.setPlaybackState (100, -1, {});
    EXPECT_EQ (row.getShownPage(), 0);
    row.setPlaybackState (-1, -1, {});
    EXPECT_FALSE (row.pageHeld) << "the stop releases the hold";
    EXPECT_TRUE (row.followButton.getToggleState());
    row.setPlaybackState (70, -1, {});
    EXPECT_EQ (row.getShownPage(), 2);

    // A click on the follow toggle while held returns to following and jumps to the playing page.
    row.showPage (0, true);
    row.toggleFollow();
    EXPECT_TRUE (row.followPlayingPage);
    EXPECT_FALSE (row.pageHeld);
    EXPECT_EQ (row.getShownPage(), 2);

    // Off: pages change only by clicks.
    row.toggleFollow();
    // Nothing was held this time, so the toggle turns following off; while a page is held it just
    // ends the hold. Step 100 on page 3 then leaves page 2 shown.
    EXPECT_FALSE (row.followPlayingPage);
    row.setPlaybackState (100, -1, {});
    EXPECT_EQ (row.getShownPage(), 2);

    // A page click with the transport stopped holds nothing.
    row.toggleFollow();
    // Following is on again, so it is the stopped transport that keeps the next page click from
    // holding.
    row.setPlaybackState (-1, -1, {});
    row.showPage (1, true);
    EXPECT_FALSE (row.pageHeld);
}

TEST (TrackRowPageFollow, PatternLengthsRaiseThePageTokenOnlyWhenThePageCountChanges)
{
    test::TrackRowHarness harness;
    auto& row = *harness.row;

    // The entries run in order on one row, because the token adds up. The page count is the
    // pattern length divided by 32, rounded up and kept within 1 and 8: 65 and 90 both give 3, so
    // the token stays at 2. Zero still gives one page, and 999 is limited to 256 steps, which is 8
    // pages.
    const struct
    {
        int visible, pattern;
        int pageCount;
        std::uint64_t token;
    } steps[] = {
        { 64, 64, 2, 1 }, { 65, 65, 3, 2 }, { 70, 90, 3, 2 }, { 70, 90, 3, 2 }, { 0, 0, 1, 3 }, { 999, 999, 8, 4 },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (juce::String (step.visible) + " / " + juce::String (step.pattern));
        row.setPatternLengths (step.visible, step.pattern);
        EXPECT_EQ (row.pageCount, step.pageCount);
        EXPECT_EQ (row.pageLayoutToken, step.token);
    }
    EXPECT_EQ (row.visibleLength, 256);

    row.showPage (7, false);
    row.setPatternLengths (40, 40);
    EXPECT_EQ (row.getShownPage(), 1) << "a page that no longer exists gives way to the last one";
    EXPECT_TRUE (row.pageButtons[1]->shown);
    EXPECT_TRUE (row.pageButtons[1]->beyondPatternLength == false && row.pageButtons[2]->beyondPatternLength);
}

//==============================================================================
TEST (TrackRowRepaints, SettersWithUnchangedValuesRepaintAndAllocateNothing)
{
    test::TrackRowHarness harness;
    auto& row = *harness.row;
    TrackModulationState modulation;
    modulation.sourceMasks[static_cast<size_t> (ModulationDestination::volume)] = 0b101;
    const auto locks = displayMaskOf ({ 1, 2, 40 });
    const juce::String pluginName ("Lead");   // made here: the call must not count its argument

    // Run twice with the same values: the first run changes the row, the second must find nothing
    // to do. Step 200 isn't on the shown page and the empty mask names no step, so the two direct
    // refresh calls must stay silent too.
    const auto pushAll = [&]
    {
        row.setPatternLengths (40, 64);
        row.setEnabledSteps (displayMaskOf ({ 0, 4, 8 }));
        row.setPlaybackState (3, 5, locks);
        row.setInspectorState (true, 2, displayMaskOf ({ 6 }), displayMaskOf ({ 2, 3 }));
        row.setRecordingActive (true);
        row.setStepRecorderCursor (9);
        row.setMixState (true, false);
        row.setMixValues (-3.0f, -6.0f, 20, 30, modulation);
        row.setPlaybackMode (PlaybackMode::random);
        row.setPluginName (pluginName);
        row.setSampleTrack (false);
        row.setHostedPluginPresent (true);
        row.setSampleBrowseState (false, false);
        row.refreshChangedStepAreas (StepMask::forStep (200));
        row.refreshChangedStepAreas ({});
    };

    pushAll();
    for (int i = 0; i < 6; ++i)
        row.advancePlaybackTrail();   // let the trail die out
    harness.repaints.clear();

    // Counting starts here, so allocations made while the row first took on these values are left
    // out.
    const test::ScopedAllocationCount allocations;
    pushAll();
    row.advancePlaybackTrail();
    EXPECT_EQ (allocations.count(), 0u);
    // The streamed text is evaluated when the check fails, so front() is reached with at least one
    // area in the list.
    EXPECT_TRUE (harness.repaints.empty()) << harness.repaints.size() << " areas, first " << harness.repaints.front().toString();
}

TEST (TrackRowRepaints, AChangedStepRepaintsItsButtonAndSixPixelsAroundIt)
{
    test::TrackRowHarness harness;
    auto& row = *harness.row;

    row.setEnabledSteps (StepMask::forStep (0));
    EXPECT_EQ (harness.takeRepaintedUnion(), harness.columnArea (0));

    row.setStepRecorderCursor (13);
    EXPECT_EQ (harness.takeRepaintedUnion(), harness.columnArea (13));

    // Placing the playhead repaints too, so that is cleared and the move to step 6 is measured
    // alone. The move touches two columns: the new playhead and the step that starts to fade.
    row.setPlaybackState (5, -1, {});
    harness.repaints.clear();
    row.setPlaybackState (6, -1, {});
    // Looking at the areas one by one lets a failure name the one that reaches too far; the union
    // below then shows that both columns are covered.
    for (const auto& area : harness.repaints)
        EXPECT_TRUE (harness.columnArea (5).getUnion (harness.columnArea (6)).contains (area)) << area.toString();
    EXPECT_EQ (harness.takeRepaintedUnion(), harness.columnArea (5).getUnion (harness.columnArea (6)));

    row.advancePlaybackTrail();
    EXPECT_EQ (harness.takeRepaintedUnion(), harness.columnArea (5)) << "the fading trail step";

    // Step 0 is already on, so step 100 is the one change, and it lies on page 3 while page 0 is
    // shown.
    row.setEnabledSteps (StepMask::forStep (0) | StepMask::forStep (100));
    EXPECT_TRUE (harness.repaints.empty()) << "a step of another page";
}

TEST (TrackRowRepaints, MoreThanEightChangedStepsOrAPageSwitchRepaintTheWholeRow)
{
    test::TrackRowHarness harness;
    auto& row = *harness.row;

    row.setEnabledSteps (displayMaskOf ({ 0, 1, 2, 3, 4, 5, 6, 7 }));
    EXPECT_NE (harness.takeRepaintedUnion(), row.getLocalBounds()) << "eight steps are repainted one by one";

    // Steps 0 to 7 are already on, so 8 to 31 change on the shown page, 24 steps and over the
    // limit of eight.
    row.setEnabledSteps (StepMask::full());
    EXPECT_EQ (harness.takeRepaintedUnion(), row.getLocalBounds());

    // The lengths are set first and their repaints cleared, so the check sees the page switch
    // alone.
    row.setPatternLengths (64, 64);
    harness.repaints.clear();
    row.showPage (1, false);
    EXPECT_EQ (harness.takeRepaintedUnion(), row.getLocalBounds());
}
} // namespace quenova
