/*
 * Checks the texts a track row gives its controls for screen readers, along with captions,
 * tooltips and knob colours, and then its file drops and held steps. The tests push state in
 * through the row's setters and read the result back from its child controls. State adds up within
 * a test, as each setter replaces only its own part, so the order of the calls decides which text
 * is expected. A harness built with 3 yields texts that say "Track 03".
 */
#include "ui/kit/UiHelpers.h"
#include "ui/track/TrackRowTestSupport.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
// Ends every step description, whatever state comes before it.
const juce::String accessibilityPressPart = "; press Return or Space to toggle; right-click for step commands";

// A single click without a drag at (5, 5), with only the left button and no modifier keys, which
// is what counts as a plain press.
juce::MouseEvent accessibilityPlainLeftPress (juce::Component& target)
{
    return { juce::Desktop::getInstance().getMainMouseSource(), { 5.0f, 5.0f }, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
             0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &target, &target, juce::Time::getCurrentTime(), { 5.0f, 5.0f },
             juce::Time::getCurrentTime(), 1, false };
}
} // namespace

TEST (TrackRowAccessibility, StepTitlesNameTrackStepAndPageOnceThereAreSeveral)
{
    test::TrackRowHarness harness (3);
    auto& row = *harness.row;
    const auto title = [&row] (int column) { return row.stepButtons[static_cast<size_t> (column)]->getTitle(); };

    EXPECT_EQ (title (4), "Track 03, step 5");
    // A length of 33 is one step more than a page of 32 holds, so a second page exists and the
    // titles begin to name the page.
    row.setPatternLengths (33, 33);
    EXPECT_EQ (title (4), "Track 03, step 5, page 1");
    row.showPage (1, false);
    // Pages and columns count from 0 and the text from 1: page 1, column 4 is 32 + 4 + 1 = step
    // 37. Column 31 gives 64, which is titled although the pattern ends at 33.
    EXPECT_EQ (title (4), "Track 03, step 37, page 2");
    EXPECT_EQ (title (31), "Track 03, step 64, page 2");
}

TEST (TrackRowAccessibility, StepDescriptionsListTheStepsStateInOrder)
{
    test::TrackRowHarness harness (3);
    auto& row = *harness.row;
    const auto description = [&row] (int column) { return row.stepButtons[static_cast<size_t> (column)]->getDescription(); };

    EXPECT_EQ (description (6), "Trigger disabled" + accessibilityPressPart);

    // The first length is the trigger length. Step index 6 is the seventh step, so a length of 6
    // just leaves it out.
    row.setPatternLengths (6, 64);
    row.setEnabledSteps (StepMask::forStep (6));
    row.setInspectorState (true, -1, StepMask::forStep (6), StepMask::forStep (6));
    // Puts the playhead on step 6 and marks it as having instrument locks; -1 means that no step
    // is the edit target.
    row.setPlaybackState (6, -1, StepMask::forStep (6));
    EXPECT_EQ (description (6), "Trigger enabled; selected for internal step parameter editing; current DAW playhead step"
                                "; has its own internal step values; has hosted instrument parameter editing or locks"
                                "; beyond TR LENGTH, so playback skips it" + accessibilityPressPart);

    // Moves the playhead to 7, makes 8 the edit target and clears the locks. Step 8 therefore
    // reports instrument editing without having a lock.
    row.setPlaybackState (7, 8, {});
    EXPECT_EQ (description (8), "Trigger disabled; has hosted instrument parameter editing or locks; beyond TR LENGTH, so playback skips it"
                                + accessibilityPressPart) << "the edit target counts as editing";

    // With false the inspector shows another track, so the selection mask that still holds step 6
    // must be ignored. The playhead and lock parts already went with the call before.
    row.setInspectorState (false, -1, {}, StepMask::forStep (6));
    EXPECT_EQ (description (6), "Trigger enabled; beyond TR LENGTH, so playback skips it" + accessibilityPressPart)
        << "a selection of another track's inspector is not this row's";

    row.setEnabledSteps (StepMask::full());
    // Column 0 now stands for step index 32, which is past the trigger length of 6 as well.
    row.showPage (1, false);
    EXPECT_EQ (description (0), "Trigger enabled; beyond TR LENGTH, so playback skips it" + accessibilityPressPart)
        << "rebuilt for every column when many change and on a page switch";
}

TEST (TrackRowAccessibility, NumberAndMixButtonsDescribeTheirState)
{
    test::TrackRowHarness harness (3);
    auto& row = *harness.row;

    // In the last case a step is selected but the inspector shows another track, so the text
    // offers to select this one.
    const struct
    {
        bool showsTrack;
        StepMask selection;
        const char* description;
    } inspector[] = {
        { true, {}, "Track 03 settings are selected in the inspector; right-click for the track menu" },
        { true, StepMask::forStep (2), "Track 03 contains the selected step; right-click for the track menu" },
        { false, StepMask::forStep (2), "Select Track 03 settings in the inspector; right-click for the track menu" },
    };
    for (const auto& state : inspector)
    {
        row.setInspectorState (state.showsTrack, -1, {}, state.selection);
        EXPECT_EQ (row.numberButton.getDescription(), state.description);
    }

    // Solo comes first and mute second; each button's text must follow its own flag alone.
    row.setMixState (true, false);
    EXPECT_EQ (row.soloButton.getDescription(), "Track 03 is soloed; press to disable solo");
    EXPECT_EQ (row.muteButton.getDescription(), "Mute Track 03");
    EXPECT_TRUE (row.soloButton.getToggleState());
    row.setMixState (false, true);
    EXPECT_EQ (row.soloButton.getDescription(), "Solo Track 03");
    EXPECT_EQ (row.muteButton.getDescription(), "Track 03 is muted; press to unmute");
    EXPECT_EQ (row.muteButton.getTitle(), "Mute Track 03") << "the title stays";

    // A click toggles the button at once; the processor's answer must still reach the description.
    row.soloButton.triggerClick();
    // triggerClick() works through a posted message, so the toggle state changes only once
    // messages run.
    test::pumpMessagesUntil ([&row] { return row.soloButton.getToggleState(); }, 1000);
    ASSERT_TRUE (row.soloButton.getToggleState());
    // The click has already set the toggle state to true. A comparison with that state alone would
    // find nothing to change and leave "Solo Track 03" in place.
    row.setMixState (true, true);
    EXPECT_EQ (row.soloButton.getDescription(), "Track 03 is soloed; press to disable solo");
}

TEST (TrackRowAccessibility, FollowButtonDescribesFollowingAndAHeldPage)
{
    // The flags are applied in the order of the fields: follow off, hold a page, press again. In
    // the fifth case the first press stops following, and the second starts it again despite the
    // held page.
    const struct
    {
        const char* why;
        bool followOff;
        bool holdPage;
        bool pressAfter;
        const char* description;
    } states[] = {
        { "following", false, false, false, "Following the playing page; press to stop following" },
        { "following, a page held", false, true, false,
          "Held on the shown page until the transport stops; press to follow the playing page again" },
        { "not following", true, false, false, "Not following the playing page; press to follow it" },
        { "not following, a page held", true, true, false, "Not following the playing page; press to follow it" },
        { "a press on a held page follows", true, true, true, "Following the playing page; press to stop following" },
        { "a press while following stops it", false, false, true, "Not following the playing page; press to follow it" },
    };
    for (const auto& state : states)
    {
        SCOPED_TRACE (state.why);
        test::TrackRowHarness harness (3);
        auto& row = *harness.row;
        const auto press = [&row]
        {
            // The click arrives later as a message, so the helper waits for the description to
            // differ from the one before. A press without effect fails here, not at the final
            // comparison.
            const auto before = row.followButton.getDescription();
            row.followButton.triggerClick();
            EXPECT_TRUE (test::pumpMessagesUntil ([&] { return row.followButton.getDescription() != before; }, 1000));
        };
        row.setPatternLengths (64, 64);
        // Step index 40 lies on the second page, since 40 / 32 is 1, so holding page 0 shows a
        // page other than the playing one.
        row.setPlaybackState (40, -1, {});
        if (state.followOff)
            press();
        if (state.holdPage)
            row.showPage (0, true);
        if (state.pressAfter)
            press();
        EXPECT_EQ (row.followButton.getDescription(), state.description);
    }
}

TEST (TrackRowAccessibility, PlayModeAndSampleNameTextsFollowWhatIsShown)
{
    test::TrackRowHarness harness (3);
    auto& row = *harness.row;

    // 9 is no valid mode; the cast lets the test pass it in, and the button must fall back to 0.
    row.setPlaybackMode (static_cast<PlaybackMode> (9));
    EXPECT_EQ (row.playbackModeButton.mode, 0) << "out of range reads as forward";
    row.setPlaybackMode (PlaybackMode::backward);
    EXPECT_EQ (row.playbackModeButton.getTitle(), "Track 03 playback mode: Backward");

    row.setSampleTrack (true);
    EXPECT_EQ (row.pluginButton.getButtonText(), "SAMPLE");
    // The file name is shown in capitals, and the description and tooltip repeat it in that form.
    row.setPluginName ("kick.wav");
    EXPECT_EQ (row.pluginButton.getButtonText(), "KICK.WAV");
    EXPECT_EQ (row.pluginButton.getTitle(), "Choose sample");
    EXPECT_EQ (row.pluginButton.getDescription(), "Choose or replace the audio sample; current: KICK.WAV");
    EXPECT_EQ (row.pluginButton.getTooltip(), "Drop one WAV, AIFF or FLAC here, or click to choose a sample; current: KICK.WAV");

    // Back on an instrument track the sample's name must not stay on the button.
    row.setSampleTrack (false);
    EXPECT_EQ (row.pluginButton.getButtonText(), "NO INSTRUMENT");
    EXPECT_EQ (row.pluginButton.getTitle(), "Choose instrument for Track 03");
}

TEST (TrackRowAccessibility, ModulatedKnobsShowTheirBaseTextAndModulatedValue)
{
    test::TrackRowHarness harness (3);
    auto& row = *harness.row;
    TrackModulationState modulation;
    // Only pan has a source routed to it, with bit 1 set, so the volume knob must ignore the
    // modulated value it is given.
    modulation.sourceMasks[static_cast<size_t> (ModulationDestination::pan)] = 0b10;

    // The arguments are base and modulated volume, then base and modulated pan. The base volume of
    // 99 is held to the slider's top of 24, and the modulated 2 is dropped because volume has no
    // source yet.
    row.setMixValues (99.0f, 2.0f, 0, -40, modulation);
    EXPECT_DOUBLE_EQ (row.volumeSlider.getValue(), 24.0);
    EXPECT_FALSE (row.volumeSlider.modulatedValue.has_value());
    EXPECT_TRUE (row.volumeSlider.centreLabel.isEmpty());
    EXPECT_EQ (row.volumeSlider.arcColour, juce::Colour (0xfff2f2f2));
    EXPECT_EQ (row.panSlider.centreLabel, "C") << "a modulated pan of 0";
    EXPECT_EQ (row.panSlider.modulatedValue, std::optional<double> (-40.0));
    EXPECT_EQ (row.panSlider.arcColour, juce::Colour (0xffc39cff));
    EXPECT_EQ (row.panSlider.modulationMenu.routedSources, 0b10);

    // Now volume is routed too: its base appears as text, "-3.0", and the modulated 90 is limited
    // to 24. A negative pan reads as left, so -25 becomes "L25".
    modulation.sourceMasks[static_cast<size_t> (ModulationDestination::volume)] = 1;
    row.setMixValues (-3.0f, 90.0f, -25, -40, modulation);
    EXPECT_EQ (row.volumeSlider.centreLabel, "-3.0");
    EXPECT_EQ (row.volumeSlider.modulatedValue, std::optional<double> (24.0));
    EXPECT_EQ (row.panSlider.centreLabel, "L25");
    EXPECT_EQ (row.volumeSlider.textColour, juce::Colour (0xffc39cff));

    // A base volume that is not a number leaves the slider at the -3.0 of the call before.
    row.setMixValues (std::numeric_limits<float>::quiet_NaN(), 0.0f, -25, -40, modulation);
    EXPECT_DOUBLE_EQ (row.volumeSlider.getValue(), -3.0) << "no number, no move";
}

//==============================================================================
TEST (TrackRowSampleDrop, OnlyOneSampleFileOnASampleTrackIsTaken)
{
    // A folder whose name ends in .wav shows that the extension alone is not enough.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quenova-row-drop-test.wav");
    ASSERT_TRUE (folder.createDirectory());

    // Makes an absolute path but creates no file, so the accepted cases rest on the path and its
    // extension. The relative "kick.wav" further down is refused.
    const auto path = [] (const char* name) { return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name).getFullPathName(); };

    const struct
    {
        const char* why;
        bool sampleTrack;
        juce::StringArray files;
        bool taken;
    } rows[] = {
        { "one WAV", true, { path ("kick.wav") }, true },
        { "upper-case FLAC", true, { path ("TAKE.FLAC") }, true },
        { "AIF", true, { path ("a.aif") }, true },
        { "AIFF", true, { path ("a.AIFF") }, true },
        { "two WAVs", true, { path ("a.wav"), path ("b.wav") }, false },
        { "an MP3", true, { path ("song.mp3") }, false },
        { "no extension", true, { path ("wav") }, false },
        { "a folder named like a sample", true, { folder.getFullPathName() }, false },
        { "a relative path", true, { "kick.wav" }, false },
        { "nothing", true, {}, false },
        { "an instrument track", false, { path ("kick.wav") }, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        LookAndFeel lookAndFeel;
        SequencerTrackComponent trackRow (2, lookAndFeel);
        trackRow.setSampleTrack (row.sampleTrack);
        juce::StringArray dropped;
        trackRow.onSampleFileDropped = [&dropped] (const juce::File& file) { dropped.add (file.getFullPathName()); };

        EXPECT_EQ (trackRow.isInterestedInFileDrag (row.files), row.taken);
        // Called even when the row has shown no interest, so filesDropped() must apply the same
        // rules by itself.
        trackRow.filesDropped (row.files, 10, 10);
        EXPECT_EQ (dropped, row.taken ? row.files : juce::StringArray());
    }

    folder.deleteRecursively();
}

TEST (TrackRowNoteEntry, AStepHeldByAPlainLeftPressIsReported)
{
    test::TrackRowHarness harness (3);
    auto& row = *harness.row;
    int holdChanges = 0;
    row.onNoteEntryHoldChanged = [&holdChanges] { ++holdChanges; };

    EXPECT_FALSE (row.hasHeldNoteEntryStep());

    auto& step = *row.stepButtons[9];
    // The made-up mouse event presses no real button, so this query reports the left one as down
    // until the test ends.
    const ScopedLeftMouseButtonQuery leftDown ([] { return true; });
    step.mouseDown (accessibilityPlainLeftPress (step));
    EXPECT_TRUE (row.hasHeldNoteEntryStep());
    EXPECT_GE (holdChanges, 1);

    // The query still says that the button is down, so it is the mouseUp() call that ends the
    // hold.
    step.mouseUp (accessibilityPlainLeftPress (step).withNewPosition (juce::Point<float> (5.0f, 5.0f)));
    EXPECT_FALSE (row.hasHeldNoteEntryStep());
}
} // namespace quenova
