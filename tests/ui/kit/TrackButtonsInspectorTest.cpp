/*
 * Checks the inspector's track buttons by their texts, their painting and what a click or wheel
 * move delivers. State goes in through the setters or, in one test, straight into the fields, and
 * comes back as accessibility texts, pixels of an offscreen image or recorded callbacks. Clicks
 * and wheel moves call the handlers directly, so no simulated mouse is involved. Painted text is
 * checked by its ink colour and by the columns it covers, compared with the same text drawn
 * separately in the expected font.
 */
#include "ui/kit/ButtonTestSupport.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/TrackButtons.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace quenova
{
namespace
{
using test::areaHasColour;
using test::ButtonProbe;
using test::paintButtonImage;
using test::flags::shiftKey;
using test::flags::ctrlKey;
using test::flags::altKey;
using test::flags::leftButton;
using test::flags::rightButton;
using test::flags::middleButton;

using test::surface;
using test::light;

// Uses EXPECT throughout, so that one wrong text does not hide the others. A failure is reported
// at these lines rather than at the caller, so loops need a SCOPED_TRACE to name the row.
void expectTexts (juce::Button& b, const juce::String& title, const juce::String& description, const juce::String& tooltip)
{
    EXPECT_EQ (b.getTitle(), title);
    EXPECT_EQ (b.getDescription(), description);
    EXPECT_EQ (b.getTooltip(), tooltip);
}

//==============================================================================
TEST (TrackNoteModeButton, TextsNameTheShownAndNextModeInTheTracksWords)
{
    TrackNoteModeButton button ("Note mode");

    // An instrument track cycles through three modes, a sample track only through RETRIG and TIE.
    // Mode 2 on a sample track therefore reads as RETRIG, and so does the out-of-range 3 on an
    // instrument track.
    const struct
    {
        std::uint8_t mode;
        bool sample;
        const char* current;
        const char* next;
    } rows[] = {
        { 0, false, "RETRIG", "TIE" }, { 1, false, "TIE", "SLIDE" }, { 2, false, "SLIDE", "RETRIG" },
        { 3, false, "RETRIG", "TIE" }, { 0, true, "RETRIG", "TIE" },  { 1, true, "TIE", "RETRIG" },
        { 2, true, "RETRIG", "RETRIG" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.mode) + (row.sample ? " sample" : " instrument"));
        // Written as a raw number, so that the table can include 3. The texts are then rebuilt
        // explicitly, which setDisplayedMode does by itself.
        button.mode = row.mode;
        button.sampleTrack = row.sample;
        button.updateAccessibilityText();

        const juce::String current (row.current), next (row.next);
        expectTexts (button, (row.sample ? "Sample playback mode: " : "Track note mode: ") + current,
                     (row.sample ? "Controls sample playback for the selected track; press to select "
                                 : "Controls note articulation for the selected track; press to select ")
                         + next + "; right-click to choose a mode",
                     "NOTE MODE: " + current + " (next: " + next + "; right-click: menu)");
    }

    // The same mode is given twice, so only the kind of track can change the title from SLIDE to
    // RETRIG.
    button.setDisplayedMode (NotePlaybackMode::slide, false);
    EXPECT_EQ (button.getTitle(), "Track note mode: SLIDE");
    button.setDisplayedMode (NotePlaybackMode::slide, true);
    EXPECT_EQ (button.getTitle(), "Sample playback mode: RETRIG");
}

//==============================================================================
TEST (SamplePlaybackModeButton, TextsDescribeTheModeTheNextOneAndTheOverride)
{
    SamplePlaybackModeButton button ("Sample mode");

    // The second argument marks a step override and adds the Alt-click sentence; the third marks a
    // mixed selection and replaces the mode's name with MLTPL.
    button.setDisplayedMode (SamplePlaybackMode::loopForward, false, false);
    expectTexts (button, "LOOP FORWARD",
                 "Current playback mode: LOOP FORWARD. Click to select LOOP FORWARD & BACKWARD; right-click for the playback mode menu.",
                 "Current: LOOP FORWARD; click: LOOP FORWARD & BACKWARD; right-click: playback mode menu");

    button.setDisplayedMode (SamplePlaybackMode::loopPingPong, true, false);
    expectTexts (button, "LOOP FORWARD & BACKWARD",
                 "Current playback mode: LOOP FORWARD & BACKWARD. Click to select ONE SHOT; right-click for the playback mode menu."
                 " Alt-click resets the step override to the track default.",
                 "Current: LOOP FORWARD & BACKWARD; click: ONE SHOT; right-click: playback mode menu; Alt-click: reset step override");

    // An unknown mode is named ONE SHOT, and a click from it also leads to ONE SHOT, not to the
    // mode after it.
    button.setDisplayedMode (static_cast<SamplePlaybackMode> (7), false, false);
    EXPECT_EQ (button.getTitle(), "ONE SHOT");
    EXPECT_EQ (button.getTooltip(), "Current: ONE SHOT; click: ONE SHOT; right-click: playback mode menu");

    // With a mixed selection the given mode, here gate, must not appear in any of the texts.
    button.setDisplayedMode (SamplePlaybackMode::gate, true, true);
    expectTexts (button, "MLTPL",
                 "Multiple playback modes. Click to set ONE SHOT; right-click for the playback mode menu. Alt-click resets selected step overrides.",
                 "MLTPL: click sets ONE SHOT; right-click: playback mode menu; Alt-click: reset step overrides");
}

TEST (SamplePlaybackModeButton, ClicksDeliverTheirActionWithTheRightMode)
{
    ButtonProbe<SamplePlaybackModeButton> button ("Sample mode");
    std::vector<std::pair<SamplePlaybackModeClickAction, SamplePlaybackMode>> delivered;
    button.onClickAction = [&] (SamplePlaybackModeClickAction a, SamplePlaybackMode m) { delivered.push_back ({ a, m }); };

    using A = SamplePlaybackModeClickAction;
    using M = SamplePlaybackMode;
    // Only a plain click delivers the mode to change to: gate gives loopForward, and loopPingPong
    // wraps to oneShot. A mixed selection always goes to oneShot, whatever mode is stored. The
    // other actions, none included, deliver the mode that is shown.
    const struct
    {
        const char* what;
        M mode;
        bool mixed;
        int flags;
        A action;
        M deliveredMode;
    } rows[] = {
        { "plain click steps on", M::gate, false, leftButton, A::click, M::loopForward },
        { "the last wraps", M::loopPingPong, false, leftButton, A::click, M::oneShot },
        { "a keyboard press is plain", M::oneShot, false, 0, A::click, M::gate },
        { "mixed sets one shot", M::loopForward, true, leftButton, A::click, M::oneShot },
        { "right click", M::gate, false, rightButton, A::rightClick, M::gate },
        { "Alt-click", M::loopForward, false, leftButton | altKey, A::altClick, M::loopForward },
        { "Alt alone", M::loopForward, true, altKey, A::altClick, M::loopForward },
        { "Alt-right-click", M::gate, false, rightButton | altKey, A::none, M::gate },
        { "Shift-click", M::gate, false, leftButton | shiftKey, A::none, M::gate },
        { "middle", M::gate, false, middleButton, A::none, M::gate },
        { "Ctrl-right-click", M::gate, false, rightButton | ctrlKey, A::none, M::gate },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        delivered.clear();
        button.setDisplayedMode (row.mode, false, row.mixed);
        button.clicked (juce::ModifierKeys (row.flags));
        // A combination without an action still calls back exactly once, with none. The assertion
        // also guards the element reads below.
        ASSERT_EQ (delivered.size(), 1u);
        EXPECT_EQ (delivered[0].first, row.action);
        EXPECT_EQ (delivered[0].second, row.deliveredMode);
    }
}

TEST (SamplePlaybackModeButton, PaintsItsSquareAndTheGlyphOfItsMode)
{
    ButtonProbe<SamplePlaybackModeButton> button ("Sample mode");
    // The square is 18 pixels wide and centred: (30 - 18) / 2 = 6 from the left and (24 - 18) / 2
    // = 3 from the top.
    button.setSize (30, 24);   // the square spans (6, 3) to (24, 21)

    // Takes coordinates inside the square, so the one-shot row's { 6, 8 } reads the image at (12,
    // 11).
    auto glyphAt = [] (const juce::Image& image, int x, int y) { return image.getPixelAt (6 + x, 3 + y); };

    // A pixel each glyph covers fully, and one it leaves clear.
    const struct
    {
        const char* what;
        SamplePlaybackMode mode;
        bool mixed;
        juce::Point<int> inked, clear;
    } rows[] = {
        { "one shot", SamplePlaybackMode::oneShot, false, { 6, 8 }, { 6, 12 } },
        { "gate", SamplePlaybackMode::gate, false, { 4, 10 }, { 7, 7 } },
        { "loop forward", SamplePlaybackMode::loopForward, false, { 13, 10 }, { 8, 9 } },
        { "loop both ways", SamplePlaybackMode::loopPingPong, false, { 9, 8 }, { 9, 12 } },
        { "mixed", SamplePlaybackMode::gate, true, { 4, 10 }, { 8, 11 } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        button.setDisplayedMode (row.mode, false, row.mixed);
        auto image = paintButtonImage (button);
        EXPECT_TRUE (test::isNear (glyphAt (image, row.inked.x, row.inked.y), light));
        EXPECT_TRUE (test::isNear (glyphAt (image, row.clear.x, row.clear.y), surface));
        EXPECT_TRUE (test::isNear (glyphAt (image, 0, 9), juce::Colour (0xff4c4c4c))) << "outline";
        // 17 is the last column and row of the 18-pixel square, so a rounded corner would leave
        // this pixel without the outline colour.
        EXPECT_TRUE (test::isNear (glyphAt (image, 17, 17), juce::Colour (0xff4c4c4c))) << "outline, square corner";

        // Painted a second time with an override and the pointer over the button, which changes
        // both the ink and the fill.
        button.setDisplayedMode (row.mode, true, row.mixed);
        image = paintButtonImage (button, true, false);
        EXPECT_TRUE (test::isNear (glyphAt (image, row.inked.x, row.inked.y), juce::Colour (0xff39ff88)));
        EXPECT_TRUE (test::isNear (glyphAt (image, row.clear.x, row.clear.y), juce::Colour (0xff2a2a2a)));
    }

    // The texts call an unknown mode ONE SHOT, but the painting leaves the square empty. The area
    // searched is the square without its one-pixel outline: 16 by 16 from (7, 4).
    button.setDisplayedMode (static_cast<SamplePlaybackMode> (5), false, false);
    EXPECT_FALSE (areaHasColour (paintButtonImage (button), { 7, 4, 16, 16 }, light, 60)) << "no glyph";

    button.setDisplayedMode (SamplePlaybackMode::oneShot, true, false);
    button.setEnabled (false);
    // Being disabled wins over the override's colour: the ink becomes a translucent grey (alpha
    // 0x73, or 115 of 255) laid over the surface.
    EXPECT_TRUE (test::isNear (glyphAt (paintButtonImage (button), 6, 8), surface.overlaidWith (juce::Colour (0x73a0a0a0))));
}

//==============================================================================
TEST (TrackStepSpeedButton, TextsNameTheSpeedAndItsModulation)
{
    // A speed is an index: 12 is 1/4, 18 is 1/16 and 20 is 1/16T. A new button starts at 18.
    TrackStepSpeedButton button ("Speed");
    const juce::String description = "Duration of one sequencer step; press to choose a speed; scroll to step through the speeds";
    expectTexts (button, "Track step speed: 1/16", description, "SPEED: 1/16 (click: menu; wheel: faster or slower)");

    button.setStepSpeed (12);
    // The effective speed has to match the base here. If it stayed at 18, it would differ from 12
    // and the title would name a modulated speed instead.
    button.setEffectiveStepSpeed (12);
    button.setModulationAssigned (true);
    EXPECT_EQ (button.getTitle(), "Track step speed: 1/4, modulation assigned");

    // A differing effective speed replaces the "modulation assigned" wording in the title, while
    // the tooltip keeps to the base speed.
    button.setEffectiveStepSpeed (20);
    EXPECT_EQ (button.getTitle(), "Track step speed: 1/4, modulated to 1/16T");
    EXPECT_EQ (button.getTooltip(), "SPEED: 1/4 (click: menu; wheel: faster or slower)");

    // An index out of range falls back to 18; it is not clamped to the nearest end.
    button.setEffectiveStepSpeed (30);
    EXPECT_EQ (button.effectiveStepSpeed, 18);
    button.setStepSpeed (25);
    EXPECT_EQ (button.baseStepSpeed, 18);
    // Base and effective speed are both 18 again, so the title returns to the wording for a route
    // that currently changes nothing.
    EXPECT_EQ (button.getTitle(), "Track step speed: 1/16, modulation assigned");
}

TEST (TrackStepSpeedButton, PaintsTheModulatedSpeedInTheAccentColour)
{
    ButtonProbe<TrackStepSpeedButton> button ("Speed");
    button.setSize (120, 22);
    // The button's 120 by 22 less a margin of 6 at the sides and 2 above and below.
    const auto textArea = juce::Rectangle<int> (6, 2, 108, 18);
    const auto font = makeExactFontFor (button, 12.0f, 0.0f);

    // The base stays at its initial 18 throughout. The last row has no route set, which shows that
    // a differing effective speed alone is enough for the accent colour and for both speeds in the
    // text.
    const struct
    {
        const char* what;
        StepSpeed effective;
        bool routed;
        juce::uint32 colour;
        const char* text;
    } rows[] = {
        { "plain", 18, false, 0xfff2f2f2, "1/16" },
        { "routed", 18, true, 0xffc39cff, "1/16" },
        { "modulated", 20, false, 0xffc39cff, "1/16 > 1/16T" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        button.setEffectiveStepSpeed (row.effective);
        button.setModulationAssigned (row.routed);
        const auto image = paintButtonImage (button);
        EXPECT_TRUE (test::inkIs (image, textArea, surface, juce::Colour (row.colour)));
        // Compares which columns hold ink, so a wrong or shifted text fails without every pixel
        // having to match.
        EXPECT_TRUE (test::sameSpan (test::inkedColumns (image, textArea, surface),
                                     test::inkedColumnsOfText (row.text, font, textArea, juce::Justification::centred, image.getBounds())));
    }

    // The last row left the button modulated, so this also shows that the disabled grey replaces
    // the accent colour.
    button.setEnabled (false);
    EXPECT_TRUE (test::inkIs (paintButtonImage (button), textArea, surface, surface.overlaidWith (juce::Colour (0x73a0a0a0))));
}

TEST (TrackStepSpeedButton, ClicksWithoutKeysOpenTheMenuAndOthersDeliverNone)
{
    ButtonProbe<TrackStepSpeedButton> button ("Speed");
    std::vector<StepSpeedClickAction> delivered;
    button.onClickAction = [&] (StepSpeedClickAction a) { delivered.push_back (a); };

    // Zero flags, as without any mouse button, and the right button open the menu just like a left
    // click.
    for (const auto flags : { 0, leftButton, rightButton })
        button.clicked (juce::ModifierKeys (flags));

    // Any key, the middle button or two buttons together give none, but the callback is still
    // called for each.
    for (const auto flags : { leftButton | shiftKey, rightButton | altKey, leftButton | ctrlKey, middleButton, leftButton | rightButton })
        button.clicked (juce::ModifierKeys (flags));

    using A = StepSpeedClickAction;
    EXPECT_EQ (delivered, (std::vector<A> { A::click, A::click, A::click, A::none, A::none, A::none, A::none, A::none }));
}

/** The wheel's deltas in order, and what each delivers. */
class StepSpeedWheel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        parent.addAndMakeVisible (button);
        button.setBounds (0, 0, 60, 20);
        button.onClickAction = [this] (StepSpeedClickAction a) { delivered.push_back (a); };
    }

    void wheel (float deltaY, bool smooth, bool reversed = false, bool inertial = false)
    {
        juce::MouseWheelDetails details {};
        details.deltaY = deltaY;
        details.isSmooth = smooth;
        details.isReversed = reversed;
        details.isInertial = inertial;
        // Position, keys and times keep neutral values, because the tests vary nothing but the
        // wheel details.
        const juce::MouseEvent e (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                  &button, &button, juce::Time(), {}, juce::Time(), 0, false);
        button.mouseWheelMove (e, details);
    }

    // A component's default wheel handler passes the event up to its parent. Counting here reveals
    // whether the button ever lets one through.
    struct WheelCountingParent : juce::Component
    {
        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override { ++wheels; }
        int wheels = 0;
    };

    WheelCountingParent parent;
    TrackStepSpeedButton button { "Speed" };
    std::vector<StepSpeedClickAction> delivered;
};

using Steps = std::vector<StepSpeedClickAction>;
constexpr auto up = StepSpeedClickAction::wheelUp;
constexpr auto down = StepSpeedClickAction::wheelDown;

TEST_F (StepSpeedWheel, ASmoothWheelStepsOncePerAccumulatedFifthAndRestartsOnAChangeOfDirection)
{
    wheel (0.15f, true);
    EXPECT_TRUE (delivered.empty());
    // 0.15 + 0.15 = 0.3 passes the threshold of 0.2 once and leaves 0.1 waiting.
    wheel (0.15f, true);
    EXPECT_EQ (delivered, Steps { up });
    EXPECT_NEAR (button.wheelAccumulator, 0.1f, 1e-5f);

    // The change of direction drops the waiting 0.1 before counting, so -0.05 remains. Simply
    // adding the two would give 0.05.
    wheel (-0.05f, true);
    EXPECT_EQ (delivered, Steps { up });
    EXPECT_NEAR (button.wheelAccumulator, -0.05f, 1e-6f);

    delivered.clear();
    wheel (-0.6f, true);   // 0.65 in all: three steps, 0.05 left over
    EXPECT_EQ (delivered, (Steps { down, down, down }));
    EXPECT_NEAR (button.wheelAccumulator, -0.05f, 1e-5f);

    delivered.clear();
    // Becomes +0.2, again a change of direction, so the waiting -0.05 is dropped. Otherwise only
    // 0.15 would be reached and no step would follow.
    wheel (-0.2f, true, true);   // reversed: a move up
    EXPECT_EQ (delivered, Steps { up });

    EXPECT_EQ (parent.wheels, 0) << "the wheel never reaches the parent";
}

// A stepped wheel looks only at the sign of the move: 0.01 and -3.0 each give one step, and 0
// gives none. The last event is reversed, so -0.5 counts as up. The first smooth move of 0.15 is
// discarded, not added to what follows.
TEST_F (StepSpeedWheel, ASteppedWheelStepsOncePerEventAndInertiaOnlyResets)
{
    wheel (0.15f, true);
    wheel (0.01f, false);
    wheel (-3.0f, false);
    wheel (0.0f, false);
    wheel (-0.5f, false, true);
    EXPECT_EQ (delivered, (Steps { up, down, up }));
    EXPECT_EQ (button.wheelAccumulator, 0.0f);

    delivered.clear();
    wheel (0.15f, true);
    // 5.0 would be 25 steps if it counted. An inertial event delivers none and also clears the
    // 0.15 that was waiting.
    wheel (5.0f, true, false, true);
    EXPECT_TRUE (delivered.empty());
    EXPECT_EQ (button.wheelAccumulator, 0.0f);

    wheel (0.15f, true);
    button.setStepSpeed (12);
    EXPECT_EQ (button.wheelAccumulator, 0.0f) << "a new speed restarts the count";

    // A disabled button ignores the wheel but still keeps it from the parent.
    button.setEnabled (false);
    wheel (1.0f, false);
    EXPECT_TRUE (delivered.empty());
    EXPECT_EQ (parent.wheels, 0);
}

// A delta of 0.9 holds four steps of 0.2. The first one deletes the button, so the loop that
// delivers them must notice this and stop at one.
TEST_F (StepSpeedWheel, AButtonDeletedByAStepStopsDelivering)
{
    auto owned = std::make_unique<TrackStepSpeedButton> ("Speed");
    int steps = 0;
    // The count goes up before the reset, because the callback may be destroyed along with the
    // button that owns it.
    owned->onClickAction = [&] (StepSpeedClickAction) { ++steps; owned.reset(); };

    juce::MouseWheelDetails details {};
    details.deltaY = 0.9f;
    details.isSmooth = true;
    const juce::MouseEvent e (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                              owned.get(), owned.get(), juce::Time(), {}, juce::Time(), 0, false);
    owned->mouseWheelMove (e, details);
    EXPECT_EQ (steps, 1);
}

//==============================================================================
TEST (TrackAudioOutputButton, NamesTheBusAndMarksItWhileUnavailable)
{
    ButtonProbe<TrackAudioOutputButton> button ("Output");
    button.setSize (80, 22);
    const auto textArea = juce::Rectangle<int> (6, 2, 68, 18);
    const auto font = makeExactFontFor (button, 12.0f, 0.0f);

    // Before any call to setOutput the button shows output 0, MAIN, as unavailable.
    expectTexts (button, "Track audio output: MAIN; unavailable",
                 "Audio output bus for the selected track; press to choose an output; unavailable",
                 "OUTPUT: MAIN (unavailable) (click to choose)");

    button.setOutput (3, false);
    EXPECT_EQ (button.getTooltip(), "OUTPUT: OUT 3 (unavailable) (click to choose)");
    auto image = paintButtonImage (button);
    EXPECT_TRUE (test::inkIs (image, textArea, surface, juce::Colour (0xffa0a0a0)));
    // The pair of checks proves the mark: the ink spans the same columns as the text with " !" and
    // not those of the name alone.
    EXPECT_TRUE (test::sameSpan (test::inkedColumns (image, textArea, surface),
                                 test::inkedColumnsOfText ("OUT 3 !", font, textArea, juce::Justification::centred, image.getBounds())));
    EXPECT_FALSE (test::sameSpan (test::inkedColumns (image, textArea, surface),
                                  test::inkedColumnsOfText ("OUT 3", font, textArea, juce::Justification::centred, image.getBounds())));

    // Output 0 is MAIN and a higher number n is OUT n. Once the bus is available, the mark, the
    // grey ink and the added wording all have to go.
    button.setOutput (0, true);
    expectTexts (button, "Track audio output: MAIN", "Audio output bus for the selected track; press to choose an output",
                 "OUTPUT: MAIN (click to choose)");
    image = paintButtonImage (button);
    EXPECT_TRUE (test::inkIs (image, textArea, surface, light));
    EXPECT_TRUE (test::sameSpan (test::inkedColumns (image, textArea, surface),
                                 test::inkedColumnsOfText ("MAIN", font, textArea, juce::Justification::centred, image.getBounds())));
}

// A refused click is silent here, unlike on the speed button, which reports none.
TEST (TrackAudioOutputButton, OnlyAClickWithoutKeysOpensTheMenu)
{
    ButtonProbe<TrackAudioOutputButton> button ("Output");
    int opened = 0;
    button.onClick = [&] { ++opened; };

    for (const auto flags : { 0, leftButton, rightButton, leftButton | shiftKey, rightButton | altKey, middleButton, leftButton | rightButton, leftButton | ctrlKey })
        button.clicked (juce::ModifierKeys (flags));

    // Of the eight combinations only no flags, left alone and right alone count.
    EXPECT_EQ (opened, 3);
}

TEST (InspectorModeButtons, PaintTheirCompactSurfaceByState)
{
    ButtonProbe<TrackNoteModeButton> noteMode ("Note mode");
    noteMode.setSize (60, 22);

    // The last row is hovered and pressed but disabled, and has to show the fill of a button at
    // rest.
    const struct
    {
        bool hovered, pressed, enabled;
        juce::uint32 fill;
    } rows[] = {
        { false, false, true, 0xff1c1c1c }, { true, false, true, 0xff2a2a2a }, { true, true, true, 0xff383838 },
        { true, true, false, 0xff1c1c1c },
    };

    for (const auto& row : rows)
    {
        noteMode.setEnabled (row.enabled);
        const auto image = paintButtonImage (noteMode, row.hovered, row.pressed);
        // The point lies near the corner, inside the outline and clear of the text, so it shows
        // the fill alone.
        EXPECT_TRUE (test::isNear (image.getPixelAt (2, 2), juce::Colour (row.fill)));
        // The area leaves 8 pixels at the sides and 3 above and below (60 - 16 = 44, 22 - 6 = 16),
        // which keeps the outline out of the ink check. The disabled grey is blended over the fill
        // of the row.
        EXPECT_TRUE (test::inkIs (image, { 8, 3, 44, 16 }, juce::Colour (row.fill),
                                  row.enabled ? light : juce::Colour (row.fill).overlaidWith (juce::Colour (0x73a0a0a0))));
    }
}
} // namespace
} // namespace quenova
