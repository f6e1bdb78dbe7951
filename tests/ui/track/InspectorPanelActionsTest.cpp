/*
 * Checks what the inspector panel reports when its buttons, menus and knobs are used. The fixture
 * turns each callback into a line of text, the tests call the controls' handlers directly, and
 * take() hands over the lines written since the last check. Menus are kept by a call-out presenter
 * instead of being shown, so a test can choose a command later, even after the target has changed.
 * A change to the fixture's target reaches the panel only through apply(). Enum values appear in
 * the log as their numbers, so reordering an enum changes the expected texts.
 */
#include "ui/kit/Menu.h"
#include "ui/kit/MenuHost.h"
#include "ui/track/InspectorDisplayPanel.h"
#include "ui/track/InspectorValueTexts.h"

#include "support/MenuTestSupport.h"
#include "support/MessagePump.h"
#include "ui/track/InspectorTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quenova
{
namespace
{
using test::applyInspectorTarget;
using test::InspectorTargetArgs;

/** Keeps the inspector's call-outs instead of showing them. */
struct InspectorCallouts : CalloutPresenter
{
    void present (std::unique_ptr<juce::Component> wrapper, juce::Rectangle<int>) override
    {
        wrappers.push_back (std::move (wrapper));
    }

    MenuPanel* lastPanel() const
    {
        // Only the newest call-out is searched. Older ones stay in the list, which keeps menus a
        // test still points to alive.
        if (wrappers.empty())
            return nullptr;
        for (auto* child : wrappers.back()->getChildren())
            if (auto* panel = dynamic_cast<MenuPanel*> (child))
                return panel;
        return nullptr;
    }

    std::vector<std::unique_ptr<juce::Component>> wrappers;
};

/** A panel on a track target with every callback recorded as text. */
struct InspectorActionsFixture
{
    InspectorActionsFixture()
    {
        auto& p = h.panel;
        // Speeds are logged as table indices, which are one less than the menu ids: index 18 is
        // the menu's 19, 1/16.
        p.stepSpeedCallback = [this] (StepSpeed s) { log.push_back ("speed " + std::to_string (s)); };
        p.noteModeCallback = [this] (NotePlaybackMode m) { log.push_back ("note mode " + std::to_string (int (m))); };
        p.samplePlaybackModeCallback = [this] (SamplePlaybackMode m, bool clear)
        {
            log.push_back ("sample mode " + std::to_string (int (m)) + (clear ? " clear" : ""));
        };
        p.samplePlaybackModeMenuCallback = [this] (juce::Component& anchor) { log.push_back ("sample menu " + anchor.getComponentID().toStdString()); };
        p.audioOutputMenuCallback = [this] (juce::Component& anchor) { log.push_back ("output menu " + anchor.getComponentID().toStdString()); };
        p.lengthSyncCallback = [this] (int i) { log.push_back ("length sync " + std::to_string (i)); };
        p.startSyncCallback = [this] (int i) { log.push_back ("start sync " + std::to_string (i)); };
        p.parameterGestureCallback = [this] (StepParameterKind k, bool began)
        {
            log.push_back ("gesture " + std::to_string (int (k)) + (began ? " [" : " ]"));
        };
        p.toneGestureCallback = [this] (StepToneKind k, bool began) { log.push_back ("tone " + std::to_string (int (k)) + (began ? " [" : " ]")); };
        p.patternLengthGestureCallback = [this] (bool began) { log.push_back (began ? "pattern [" : "pattern ]"); };
        p.randomizeCallback = [this] (StepParameterKind k, StepRandomizationScope s, StepRandomizationConstraint c, int r)
        {
            log.push_back ("randomize " + std::to_string (int (k)) + " " + std::to_string (int (s)) + " "
                           + std::to_string (int (c)) + " " + std::to_string (r));
        };
        p.setModulationCallbacks ([this] (ModulationDestination d, int s) { log.push_back ("add " + std::to_string (int (d)) + " " + std::to_string (s)); },
                                  [this] (ModulationDestination d) { log.push_back ("clear " + std::to_string (int (d))); });
        p.sampleViewCallback = [this] (std::uint64_t key, SampleWaveformDisplay::ViewRange r)
        {
            log.push_back ("view " + std::to_string (key) + " " + juce::String (r.start, 3).toStdString() + ".."
                           + juce::String (r.end, 3).toStdString());
        };
        // Tests compare the log from the first action on, so applying a target must not fire a
        // callback by itself.
        applyInspectorTarget (p, target);
    }

    // Leaves the log empty, so each check covers only what happened since the one before.
    std::vector<std::string> take() { return std::exchange (log, {}); }

    void apply() { applyInspectorTarget (h.panel, target); }

    /** Runs a click as the button reports it and returns the menu it opened, if any. */
    MenuPanel* openedBy (const std::function<void()>& click)
    {
        // Comparing the count tells a click that opened nothing from one that did; otherwise an
        // older menu would be returned.
        const auto before = callouts.wrappers.size();
        click();
        return callouts.wrappers.size() > before ? callouts.lastPanel() : nullptr;
    }

    MenuPanel* clickSpeed() { return openedBy ([this] { h.panel.stepSpeedButton.onClickAction (StepSpeedClickAction::click); }); }
    MenuPanel* rightClickNoteMode() { return openedBy ([this] { h.panel.noteModeButton.onClickAction (NoteModeClickAction::rightClick); }); }

    InspectorCallouts callouts;
    // Declared before the panel harness and after the call-outs, so the presenter is in place for
    // the panel's whole life and the list it fills outlives both.
    ScopedCalloutPresenter presenter { callouts };
    test::InspectorPanelHarness h;
    InspectorTargetArgs target;
    std::vector<std::string> log;
};

using InspectorLog = std::vector<std::string>;
} // namespace

TEST (InspectorPanelActions, SpeedWheelStepsThroughTheTableAndStopsAtItsEnds)
{
    // At the ends, 24 and 0, the wheel reports nothing instead of wrapping round. A stored 99 lies
    // outside the table and is treated as 18, so one step up gives 19.
    const struct { StepSpeed speed; StepSpeedClickAction action; InspectorLog expected; } rows[] = {
        { 24, StepSpeedClickAction::wheelUp, {} },
        { 0, StepSpeedClickAction::wheelDown, {} },
        { 18, StepSpeedClickAction::wheelUp, { "speed 19" } },
        { 18, StepSpeedClickAction::wheelDown, { "speed 17" } },
        { 99, StepSpeedClickAction::wheelUp, { "speed 19" } },
    };
    for (const auto& row : rows)
    {
        InspectorActionsFixture f;
        f.target.trackStepSpeed = row.speed;
        // The changed target means nothing to the panel until it is applied again.
        f.apply();
        f.h.panel.stepSpeedButton.onClickAction (row.action);
        EXPECT_EQ (f.take(), row.expected) << int (row.speed);
    }
}

TEST (InspectorPanelActions, SpeedMenuTicksTheStoredSpeedAndOffersModulation)
{
    InspectorActionsFixture f;
    f.target.trackStepSpeed = 18;
    // The step speed differs from the track speed on purpose: the tick must sit on 1/16 (index 18,
    // id 19) and not on 1/32 (index 21, id 22).
    f.target.stepSpeed = 21;
    // The mask 0x04 has bit 2 set, which is the third source, so M3 is shown ticked and disabled
    // while the others can still be added.
    f.target.sourcesFor (ModulationDestination::speed, 0x04);
    f.apply();

    auto* menu = f.clickSpeed();
    ASSERT_NE (menu, nullptr);
    EXPECT_EQ (menu->getModel().title, "SPEED");
    EXPECT_EQ (test::describeMenu (menu->getModel().items),
               "1 4/1 | 3 4/1T | 4 2/1 | 2 2/1D | 6 2/1T | 7 1/1 | 5 1/1D | 9 1/1T | 10 1/2 | 8 1/2D | 12 1/2T"
               " | 13 1/4 | 11 1/4D | 15 1/4T | 16 1/8 | 14 1/8D | 18 1/8T | 19 1/16 x | 17 1/16D | 21 1/16T"
               " | 22 1/32 | 20 1/32D | 24 1/32T | 25 1/64 | 23 1/64D | - | #MODULATION"
               " | ADD MODULATOR{1101 M1 | 1102 M2 | 1103 M3 off x | 1104 M4 | 1105 M5 | 1106 M6 | 1107 M7 | 1108 M8}"
               " | 1109 CLEAR MODULATION");

    // Command 17 is speed index 16. Modulator commands count from 1101, so 1101 is source 0, and 8
    // is the number of the speed destination.
    const struct { int id; InspectorLog expected; } rows[] = {
        { 17, { "speed 16" } }, { 1101, { "add 8 0" } }, { 1103, {} }, { 1109, { "clear 8" } },
    };
    for (const auto& row : rows)
    {
        auto* panel = f.clickSpeed();
        ASSERT_NE (panel, nullptr);
        // M3 is disabled, so choosing it may fail; the row with an empty expectation accepts that
        // and checks that nothing was logged.
        ASSERT_TRUE (test::chooseMenuCommand (*panel, row.id) || row.expected.empty());
        // The result of a menu is posted, so messages have to run before the log is read.
        test::pumpMessagesFor (20);
        EXPECT_EQ (f.take(), row.expected) << row.id;
    }
}

TEST (InspectorPanelActions, MenuResultsAfterTheTargetMovedDoNothing)
{
    InspectorActionsFixture f;
    // Both menus are opened for the first track and stay alive in the call-out list while the
    // target moves away from it.
    auto* speedMenu = f.clickSpeed();
    ASSERT_NE (speedMenu, nullptr);
    auto* noteMenu = f.rightClickNoteMode();
    ASSERT_NE (noteMenu, nullptr);

    f.target.trackIndex = 1;   // another track, still a track target
    f.apply();
    // The command itself can still be chosen. It is the panel that must drop the result, because
    // the menu was opened for another track.
    ASSERT_TRUE (test::chooseMenuCommand (*speedMenu, 1));
    ASSERT_TRUE (test::chooseMenuCommand (*noteMenu, 2));
    test::pumpMessagesFor (20);
    EXPECT_EQ (f.take(), InspectorLog {});

    // A step target has no track menus at all; the SPEED menu's clear does nothing either.
    f.target.focusStep = 3;
    f.apply();
    EXPECT_EQ (f.rightClickNoteMode(), nullptr);
    f.h.panel.dispatchStepSpeedClearModulation();
    EXPECT_EQ (f.take(), InspectorLog {});
}

TEST (InspectorPanelActions, NoteModeClickCyclesByTrackKind)
{
    // Instrument tracks go round retrig, tie, slide (0, 1, 2). Sample tracks know only retrig and
    // tie, so tie goes back to 0. A stored mode outside the cycle, legacyOneShot or slide on a
    // sample track, moves on to 1 as retrig does.
    const struct { bool sample; NotePlaybackMode stored; const char* next; } rows[] = {
        { false, NotePlaybackMode::retrig, "note mode 1" }, { false, NotePlaybackMode::tie, "note mode 2" },
        { false, NotePlaybackMode::slide, "note mode 0" },  { false, NotePlaybackMode::legacyOneShot, "note mode 1" },
        { true, NotePlaybackMode::retrig, "note mode 1" },  { true, NotePlaybackMode::tie, "note mode 0" },
        { true, NotePlaybackMode::slide, "note mode 1" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (std::to_string (row.sample) + " " + std::to_string (int (row.stored)));
        InspectorActionsFixture f;
        f.target.sampleTrack = row.sample;
        f.target.notePlaybackMode = row.stored;
        f.apply();
        f.h.panel.noteModeButton.onClickAction (NoteModeClickAction::click);
        EXPECT_EQ (f.take(), InspectorLog { row.next });
    }
}

TEST (InspectorPanelActions, NoteModeMenuOffersWhatTheTrackKindPlays)
{
    InspectorActionsFixture f;
    auto* menu = f.rightClickNoteMode();
    ASSERT_NE (menu, nullptr);
    EXPECT_EQ (test::describeMenu (menu->getModel().items), "1 RETRIG x | 2 TIE | 3 SLIDE");
    // Menu ids start at 1 and modes at 0, so id 3 gives mode 2.
    ASSERT_TRUE (test::chooseMenuCommand (*menu, 3));
    test::pumpMessagesFor (20);
    EXPECT_EQ (f.take(), InspectorLog { "note mode 2" });

    f.target.sampleTrack = true;
    f.target.notePlaybackMode = NotePlaybackMode::tie;
    f.apply();
    menu = f.rightClickNoteMode();
    ASSERT_NE (menu, nullptr);
    EXPECT_EQ (test::describeMenu (menu->getModel().items), "1 RETRIG | 2 TIE x");

    // The track turning into an instrument track while the menu is open drops the answer.
    f.target.sampleTrack = false;
    // The track index has not changed here, only the kind of track, and that alone must make the
    // open menu's answer void.
    f.apply();
    ASSERT_TRUE (test::chooseMenuCommand (*menu, 1));
    test::pumpMessagesFor (20);
    EXPECT_EQ (f.take(), InspectorLog {});
}

TEST (InspectorPanelActions, ModeAndOutputButtonsReachTheirCallbacks)
{
    InspectorActionsFixture f;
    auto& p = f.h.panel;
    // A plain click passes the mode on, an alt-click passes it on with the clear flag, a
    // right-click asks for the menu at the button itself, and none does nothing.
    p.samplePlaybackModeButton.onClickAction (SamplePlaybackModeClickAction::click, SamplePlaybackMode::gate);
    p.samplePlaybackModeButton.onClickAction (SamplePlaybackModeClickAction::altClick, SamplePlaybackMode::loopForward);
    p.samplePlaybackModeButton.onClickAction (SamplePlaybackModeClickAction::rightClick, SamplePlaybackMode::gate);
    p.samplePlaybackModeButton.onClickAction (SamplePlaybackModeClickAction::none, SamplePlaybackMode::gate);
    p.audioOutputButton.onClick();
    EXPECT_EQ (f.take(), (InspectorLog { "sample mode 1", "sample mode 2 clear", "sample menu inspector-sample-playback-mode",
                                "output menu inspector-audio-output" }));

    // Step 0 is a real step, so it has to count as a step target just as step 3 does; the output
    // button then stays silent, as it does with no target at all.
    f.target.focusStep = 0;
    f.apply();
    p.audioOutputButton.onClick();
    p.clearTarget();
    p.audioOutputButton.onClick();
    EXPECT_EQ (f.take(), InspectorLog {});
}

TEST (InspectorPanelActions, KnobGesturesRandomiseAndModulationNameTheirField)
{
    InspectorActionsFixture f;
    auto& p = f.h.panel;

    // The knobs are listed in the order of the expected texts, which is not the order of the enum:
    // probability comes fourth but logs kind 6, and start follows with 3.
    for (auto* knob : { &p.noteSlider, &p.lengthSlider, &p.velocitySlider, &p.probabilitySlider, &p.startSlider,
                        &p.fadeInSlider, &p.fadeOutSlider, &p.lowCutSlider, &p.highCutSlider, &p.patternLengthSlider })
    {
        knob->onDragStart();
        knob->onDragEnd();
    }
    EXPECT_EQ (f.take(), (InspectorLog { "gesture 0 [", "gesture 0 ]", "gesture 1 [", "gesture 1 ]", "gesture 2 [", "gesture 2 ]",
                                "gesture 6 [", "gesture 6 ]", "gesture 3 [", "gesture 3 ]", "gesture 4 [", "gesture 4 ]",
                                "gesture 5 [", "gesture 5 ]", "tone 0 [", "tone 0 ]", "tone 1 [", "tone 1 ]",
                                "pattern [", "pattern ]" }));

    f.target.sampleTrack = true;
    f.apply();
    // The logged numbers are kind, scope, constraint and the last argument, so probability on
    // enabled steps reads 6 1 0 0 and fade-out on pattern pages reads 5 0 0 0.
    p.probabilitySlider.dispatchRandomize (StepRandomizationScope::enabledSteps, StepRandomizationConstraint::none, 0);
    p.fadeOutSlider.dispatchRandomize (StepRandomizationScope::patternPages, StepRandomizationConstraint::none, 0);
    // Modulation uses destination numbers, not the step parameter kinds: fade-in is 10 here but
    // gesture kind 4, and high cut is 6 but tone kind 1.
    p.fadeInSlider.addModulatorAction (2);
    p.highCutSlider.clearModulationAction();
    p.patternLengthSlider.addModulatorAction (7);
    EXPECT_EQ (f.take(), (InspectorLog { "randomize 6 1 0 0", "randomize 5 0 0 0", "add 10 2", "clear 6", "add 7 7" }));
}

TEST (InspectorPanelActions, ValueCallbacksGetTheKnobsWholeValues)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    std::vector<std::string> seen;
    // These setters cover the value callbacks, which the recording fixture does not hook up, so
    // this test uses the bare panel harness.
    p.setPatternLengthValueCallback ([&seen] (int v) { seen.push_back ("pattern " + std::to_string (v)); });
    p.setLengthValueCallback ([&seen] (int v) { seen.push_back ("length " + std::to_string (v)); });
    p.setToneValueCallback ([&seen] (StepToneKind k, int v) { seen.push_back ("tone " + std::to_string (int (k)) + " " + std::to_string (v)); });
    applyInspectorTarget (p, {});

    // Synchronous notification makes the callback run inside setValue, so no messages need pumping
    // before the check.
    p.patternLengthSlider.setValue (256.0, juce::sendNotificationSync);
    // 10700 / 625 is 17.12, so the knob goes to 17 steps of 625, which is 10625.
    p.lengthSlider.setValue (10700.0, juce::sendNotificationSync);   // snaps to a multiple of 625
    // The callback takes an int, and 1234.4 arrives as 1234.
    p.highCutSlider.setValue (1234.4, juce::sendNotificationSync);
    EXPECT_EQ (seen, (std::vector<std::string> { "pattern 256", "length 10625", "tone 1 1234" }));

    // A null callback must be accepted: the knob still moves, but nothing is added to the three
    // texts already seen.
    p.setPatternLengthValueCallback (nullptr);
    p.patternLengthSlider.setValue (3.0, juce::sendNotificationSync);
    EXPECT_EQ (seen.size(), 3u);
}

TEST (InspectorPanelActions, LengthAltDragSnapsToMusicalDurations)
{
    InspectorActionsFixture f;
    auto& p = f.h.panel;

    // 1.5 steps at 1/16 is 0.375 quarter notes: 1/16D.
    const auto travel = instrumentLengthToProportion (15000.0);
    const auto snapped = p.lengthSlider.dragSnap (travel);
    ASSERT_TRUE (snapped.has_value());
    EXPECT_EQ (f.take(), InspectorLog { "length sync 14" });
    // The travel already lies on a musical duration, so snapping must give it back unchanged apart
    // from rounding.
    EXPECT_NEAR (*snapped, travel, 1e-12);

    // Full travel at 1/16 caps at 128 steps of 1/16: 4/1 is 64 steps, the longest that fits.
    p.lengthSlider.dragSnap (1.0);
    EXPECT_EQ (f.take(), InspectorLog { "length sync 30" });
    // At 1/64, 128 steps are 8 quarter notes: 2/1.
    f.target.trackStepSpeed = 24;
    // The cap depends on the track speed, so the panel has to know the new one before the same
    // drag is repeated.
    f.apply();
    p.lengthSlider.dragSnap (1.0);
    EXPECT_EQ (f.take(), InspectorLog { "length sync 27" });

    // Sample track without a sample: a plain share of 0..24.
    f.target.sampleTrack = true;
    f.apply();
    // With no sample there is no time to measure against, so travel maps straight onto the index:
    // 0.5 x 24 = 12, and the knob stays at 0.5.
    EXPECT_EQ (p.lengthSlider.dragSnap (0.5), 0.5);
    EXPECT_EQ (f.take(), InspectorLog { "length sync 12" });

    // With a 4 s sample at 120 BPM, half the sample is 2 s = one bar (1/1, index 18).
    p.setSampleDisplay ({ test::makeInspectorWaveform (192000, 48000.0), "loop", -1.0 });
    // Stores the index in the target and applies it, as an owner of the panel would. The snapped
    // position dragSnap returns is thus checked with the new length already in place.
    p.lengthSyncCallback = [&f] (int index)
    {
        f.log.push_back ("length sync " + std::to_string (index));
        f.target.lengthSync = index;
        f.apply();
    };
    // 0.52 of 4 s is 2.08 s. One bar of 2 s is the nearest duration, so the knob is pulled back to
    // 0.5.
    EXPECT_EQ (p.lengthSlider.dragSnap (0.52), 0.5);
    EXPECT_EQ (f.take(), InspectorLog { "length sync 18" });

    // Without a callback the drag goes on unsnapped.
    p.lengthSyncCallback = nullptr;
    // An empty result differs from a position: it tells the knob to use the dragged value as it
    // is.
    EXPECT_FALSE (p.lengthSlider.dragSnap (0.5).has_value());
}

TEST (InspectorPanelActions, StartAltDragSnapsToMusicalOffsets)
{
    InspectorActionsFixture f;
    auto& p = f.h.panel;
    EXPECT_FALSE (p.startSlider.dragSnap (0.3).has_value());   // instrument tracks have no START

    f.target.sampleTrack = true;
    f.apply();
    // Without a sample the travel comes back unchanged and only picks an index from the list.
    EXPECT_EQ (p.startSlider.dragSnap (0.4), 0.4);
    EXPECT_EQ (f.take(), InspectorLog { "start sync 10" });

    p.setSampleDisplay ({ test::makeInspectorWaveform (192000, 48000.0), "loop", -1.0 });
    // Feeds the index back into the target, as the length test does, so the panel is up to date
    // when the snapped position is returned.
    p.startSyncCallback = [&f] (int index)
    {
        f.log.push_back ("start sync " + std::to_string (index));
        f.target.startSync = index;
        f.apply();
    };
    // Start offsets have an entry for zero at index 0, which a length has no use for. One bar is
    // therefore index 19 here but 18 in the length list.
    EXPECT_EQ (p.startSlider.dragSnap (0.0), 0.0);
    EXPECT_EQ (f.take(), InspectorLog { "start sync 0" });
    EXPECT_EQ (p.startSlider.dragSnap (0.49), 0.5);   // 1.96 s: one bar in
    EXPECT_EQ (f.take(), InspectorLog { "start sync 19" });
}

TEST (InspectorPanelActions, ResendWhileSyncedAndWaveformViewForwarding)
{
    InspectorActionsFixture f;
    auto& p = f.h.panel;
    // Without a synced length, a drag that ends on the same value has nothing new to report.
    EXPECT_FALSE (p.lengthSlider.acceptUnchangedDrag());
    f.target.lengthSync = 3;
    f.apply();
    // With a synced length the same value must be sent again, since the drag can still change the
    // stored setting from synced to free.
    EXPECT_TRUE (p.lengthSlider.acceptUnchangedDrag());
    // Length and start are judged apart: a synced length does not make the start knob resend.
    EXPECT_FALSE (p.startSlider.acceptUnchangedDrag());
    f.target.sampleTrack = true;
    f.target.startSync = 2;
    f.apply();
    EXPECT_TRUE (p.startSlider.acceptUnchangedDrag());

    p.setSampleDisplay ({ test::makeInspectorWaveform (192000, 48000.0), "loop", -1.0 });
    p.sampleWaveform.setViewRangeFromGesture ({ 0.25, 0.5 });
    EXPECT_EQ (f.take(), InspectorLog {});   // no key: nothing to remember the view under
    // The first argument is the key that the view callback hands back, so the same gesture is
    // reported from now on, under 7.
    p.setSampleView (7, { 0.0, 1.0 });
    p.sampleWaveform.setViewRangeFromGesture ({ 0.25, 0.5 });
    EXPECT_EQ (f.take(), InspectorLog { "view 7 0.250..0.500" });
}
} // namespace quenova
