/*
 * Covers what the inspector shows with and without a target: an animated welcome line when empty,
 * and columns of controls laid out by width and track kind when filled. The typewriter is a state
 * machine fed with elapsed milliseconds, so its tests call advance directly, and the panel tests
 * move a manual clock and call the timer callback by hand. Setting a target stops the animation,
 * and clearing one starts it afresh. Layout tests compare exact bounds, and the paint test samples
 * single pixels of a rendered image.
 */
#include "ui/kit/UiClock.h"
#include "ui/track/InspectorDisplayPanel.h"
#include "ui/track/WelcomeTypewriter.h"

#include "ui/track/InspectorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quenova
{
namespace
{
using test::applyInspectorTarget;
using test::InspectorTargetArgs;

/** A typewriter showing the phrase `phrase` from its first character. */
WelcomeTypewriter welcomeOnPhrase (int phrase)
{
    // Swapping two entries keeps each phrase in the order once, provided a new typewriter starts
    // with its phrases in ascending order.
    WelcomeTypewriter typewriter;
    typewriter.order[0] = phrase;
    typewriter.order[size_t (phrase)] = 0;
    return typewriter;
}

int welcomeColumnX (const juce::Component& c)
{
    return c.getX();
}
} // namespace

// Typing takes 100 ms a character, so 26 characters last 2600 ms; holding lasts 6000 ms, deleting
// 30 ms a character or 780 ms, and the pause 800 ms. Each limit is tested one millisecond before
// and exactly on it.
TEST (InspectorWelcome, TypewriterTypesHoldsDeletesAndPauses)
{
    auto typewriter = welcomeOnPhrase (8);   // "Small spores, deep forest.": 26 characters
    ASSERT_EQ (typewriter.currentPhrase().size(), 26u);

    EXPECT_EQ (typewriter.visibleCharacters(), 1);   // the first character shows at once
    typewriter.advance (2599);
    EXPECT_EQ (typewriter.state, WelcomeTypewriter::typing);
    EXPECT_EQ (typewriter.visibleCharacters(), 26);
    typewriter.advance (1);
    EXPECT_EQ (typewriter.state, WelcomeTypewriter::holding);

    typewriter.advance (5999);
    EXPECT_EQ (typewriter.state, WelcomeTypewriter::holding);
    typewriter.advance (1);
    EXPECT_EQ (typewriter.state, WelcomeTypewriter::deleting);
    // Two characters are gone after 60 ms, and the 720 ms that follow remove the other 24.
    typewriter.advance (60);
    EXPECT_EQ (typewriter.visibleCharacters(), 24);
    typewriter.advance (720);
    EXPECT_EQ (typewriter.state, WelcomeTypewriter::pausing);
    EXPECT_EQ (typewriter.visibleCharacters(), 0);
    typewriter.advance (799);
    EXPECT_EQ (typewriter.state, WelcomeTypewriter::pausing);
    typewriter.advance (1);
    EXPECT_EQ (typewriter.state, WelcomeTypewriter::typing);
    EXPECT_EQ (typewriter.index, 1);

    // One long advance crosses the states the same way.
    auto once = welcomeOnPhrase (8);
    // Time left over when a state ends must carry into the next one, or a late tick would make the
    // animation fall behind.
    once.advance (2600 + 6000 + 780 + 800);
    EXPECT_EQ (once.state, WelcomeTypewriter::typing);
    EXPECT_EQ (once.index, 1);
}

// The cursor is on for 500 ms and off for 500 ms. The first check at 700 ms would fall in the off
// half if typing blinked too. The 1900 ms that follow complete the 2600 ms of typing, so the phase
// must start at zero again when holding begins.
TEST (InspectorWelcome, CursorBlinksOnlyWhileHoldingOrPausing)
{
    auto typewriter = welcomeOnPhrase (8);
    typewriter.advance (700);
    EXPECT_TRUE (typewriter.cursorVisible());     // typing: always on

    typewriter.advance (1900);                    // holding starts, blink phase restarts
    EXPECT_TRUE (typewriter.cursorVisible());
    typewriter.advance (499);
    EXPECT_TRUE (typewriter.cursorVisible());
    typewriter.advance (1);
    EXPECT_FALSE (typewriter.cursorVisible());
    typewriter.advance (500);
    EXPECT_TRUE (typewriter.cursorVisible());
}

// For each seed the shuffled order is first checked to be a permutation. The typewriter is then
// placed at the end of its last phrase, where the next advance wraps to index 0 and shuffles
// again.
TEST (InspectorWelcome, ShufflesNeverRepeatThePhraseJustShown)
{
    for (std::uint32_t seed = 1; seed < 400; ++seed)
    {
        WelcomeTypewriter typewriter;
        typewriter.restart (seed);
        auto sorted = typewriter.order;
        std::sort (sorted.begin(), sorted.end());
        for (int i = 0; i < WelcomeTypewriter::phraseCount; ++i)
            ASSERT_EQ (sorted[size_t (i)], i);

        typewriter.index = WelcomeTypewriter::phraseCount - 1;
        typewriter.state = WelcomeTypewriter::pausing;
        // Copied before advancing, because the wrap rewrites the order.
        const auto lastShown = typewriter.order.back();
        typewriter.advance (WelcomeTypewriter::pauseMs);
        ASSERT_EQ (typewriter.index, 0);
        ASSERT_NE (typewriter.order[0], lastShown) << seed;
    }

    // A zero seed must not leave the random state at zero.
    WelcomeTypewriter zeroSeed;
    zeroSeed.restart (0);
    EXPECT_NE (zeroSeed.randomState, 0u);
}

TEST (InspectorWelcome, TicksFollowTheInjectedClockCappedAtOneSecond)
{
    // Declared before the harness, so the clock outlives the panel that reads it.
    ManualUiClock clock;
    test::InspectorPanelHarness h (300, 96);
    auto& p = h.panel;
    p.clearTarget();   // no target yet: nothing is reseeded
    p.addToDesktop (0);
    p.setVisible (true);
    ASSERT_TRUE (p.isShowing());

    std::vector<juce::Rectangle<int>> repainted;
    p.onWelcomeLineRepaint = [&repainted] (juce::Rectangle<int> area) { repainted.push_back (area); };
    p.welcomeTypewriter.restart (5);
    p.welcomeLastTickMs = 0;

    // The cap limits the time given to the typewriter, but the last tick is still set to the full
    // 5000. The rest of the stall is therefore dropped, and the next 30 ms add just 30.
    clock.advance (5000);
    p.timerCallback();
    EXPECT_EQ (p.welcomeTypewriter.elapsedMs, 1000);   // a 5 s stall moves on by one second only
    EXPECT_EQ (p.welcomeLastTickMs, 5000u);

    clock.advance (30);
    p.timerCallback();
    EXPECT_EQ (p.welcomeTypewriter.elapsedMs, 1030);

    // Only the first text line is repainted, and only when a character or the cursor changed.
    ASSERT_FALSE (repainted.empty());
    // The line is 24 pixels in from both sides, 300 - 48 = 252 wide, and its top is (96 - 37) / 2
    // = 29.
    for (const auto& area : repainted)
        EXPECT_EQ (area, juce::Rectangle<int> (24, (96 - 37) / 2, 252, 24));
    const auto before = repainted.size();
    p.advanceWelcomeText (30);   // 1060 ms: still ten characters plus one
    EXPECT_EQ (repainted.size(), before);
    // Reaching 1100 ms shows a twelfth character, so exactly one more repaint is asked for.
    p.advanceWelcomeText (40);
    EXPECT_EQ (repainted.size(), before + 1);

    // A target stops the animation; its next tick stops the timer for good.
    applyInspectorTarget (p, {});
    EXPECT_FALSE (p.isTimerRunning());
    p.removeFromDesktop();
}

// Clearing restarts the typewriter only if there was a target to clear. Repeated calls on an empty
// panel must keep the elapsed time and the order, or the text would jump back to its first
// character.
TEST (InspectorWelcome, ClearingAnEmptyPanelLeavesTheAnimationRunning)
{
    test::InspectorPanelHarness h;
    auto& p = h.panel;
    p.welcomeTypewriter.advance (1234);
    const auto order = p.welcomeTypewriter.order;
    p.clearTarget();
    EXPECT_EQ (p.welcomeTypewriter.elapsedMs, 1234);
    EXPECT_EQ (p.welcomeTypewriter.order, order);

    applyInspectorTarget (p, {});
    p.clearTarget();
    EXPECT_EQ (p.welcomeTypewriter.elapsedMs, 0);
    EXPECT_EQ (p.welcomeTypewriter.state, WelcomeTypewriter::typing);
}

TEST (InspectorLayout, ColumnsFollowTargetAndTrackKind)
{
    // Width 1600: inner 1576, X0 92, R 1496.
    const int x0 = 92;
    // Columns are 76 apart. With a step in focus, an instrument's probability column moves 208 to
    // the left, up to x0. On a sample track 621 is the space up to the end of the playback mode
    // button: 295 before the waveform, 300 for it, a gap of 2 and 24 for the button. There the
    // length column also comes before the note column, the reverse of an instrument track.
    const struct { const char* why; bool sample; int focus; int prob, note, length, lowCut, waveX, waveW; } rows[] = {
        { "instrument track", false, -1, x0 + 208, x0 + 284, x0 + 360, x0 + 284 + 152 + 112, x0 + 295, 300 },
        { "instrument step", false, 4, x0, x0 + 76, x0 + 152, x0 + 76 + 152 + 112, x0 + 76, 300 },
        { "sample track", true, -1, x0 + 208, x0 + 621 + 304, x0 + 621 + 76, x0 + 621 + 380 + 112, x0 + 295, 300 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        test::InspectorPanelHarness h (1600, 96);
        InspectorTargetArgs target;
        target.sampleTrack = row.sample;
        target.focusStep = row.focus;
        applyInspectorTarget (h.panel, target);
        auto& p = h.panel;

        EXPECT_EQ (welcomeColumnX (p.probabilityLabel), row.prob);
        EXPECT_EQ (welcomeColumnX (p.noteLabel), row.note);
        EXPECT_EQ (welcomeColumnX (p.lengthLabel), row.length);
        EXPECT_EQ (welcomeColumnX (p.lowCutLabel), row.lowCut);
        EXPECT_EQ (p.noteSlider.getBounds(), juce::Rectangle<int> (row.note + 11, 23, 74, 66));
        EXPECT_EQ (p.sampleWaveform.getX(), row.waveX);
        EXPECT_EQ (p.sampleWaveform.getWidth(), row.waveW);
        EXPECT_EQ (p.trackContextLabel.getBounds(), juce::Rectangle<int> (12, 7, 70, 41));
    }
}

// The waveform gets the width minus 1089, held between 0 and 300: 1204 leaves 115, 1389 just
// reaches 300, 1500 is capped and 1000 gives 0. The mode button follows its right edge, at 92 +
// 295 + 115 + 2 = 504 for the first row.
TEST (InspectorLayout, TheWaveformTakesWhatTheColumnsLeave)
{
    const struct { int width, waveW; } rows[] = { { 1204, 115 }, { 1389, 300 }, { 1500, 300 }, { 1000, 0 } };
    for (const auto& row : rows)
    {
        test::InspectorPanelHarness h (row.width, 96);
        InspectorTargetArgs target;
        target.sampleTrack = true;
        applyInspectorTarget (h.panel, target);
        EXPECT_EQ (h.panel.sampleWaveform.getWidth(), row.waveW) << row.width;
        EXPECT_EQ (h.panel.samplePlaybackModeButton.getBounds(),
                   juce::Rectangle<int> (92 + 295 + row.waveW + 2, 36, 24, 24));
    }
}

TEST (InspectorLayout, PaintsFrameDividerAndWelcome)
{
    test::InspectorPanelHarness h (400, 96);
    auto& p = h.panel;
    // Calling paint directly draws the panel alone without its child components, and the size is
    // read on each call, so the lambda still fits after the resize below.
    const auto render = [&p]
    {
        juce::Image image (juce::Image::ARGB, p.getWidth(), p.getHeight(), true);
        juce::Graphics g (image);
        p.paint (g);
        return image;
    };

    auto welcome = render();
    EXPECT_EQ (welcome.getPixelAt (200, 2).getARGB(), 0xff080808u);
    // The cursor block sits on the text line.
    const auto lineY = (96 - 37) / 2;
    auto cursorFound = false;
    for (int x = 24; x < 400 && ! cursorFound; ++x)
        cursorFound = welcome.getPixelAt (x, lineY + 12).getARGB() == 0xfff2f2f2u;
    EXPECT_TRUE (cursorFound);

    p.setSize (1600, 96);   // the divider sits right of the value columns
    applyInspectorTarget (p, {});
    auto withTarget = render();
    // Read after the target is applied and laid out. The divider's pixel is compared with one 3 to
    // its left, so the test does not depend on its exact colour.
    const auto divider = p.dividerBounds;
    EXPECT_NE (withTarget.getPixelAt (divider.getX(), 40), withTarget.getPixelAt (divider.getX() - 3, 40));
    // This point lies in the welcome line's area, so plain background here shows that the text is
    // no longer painted. The track label covers the same point but is a child, so it is not in the
    // image.
    EXPECT_EQ (withTarget.getPixelAt (30, lineY + 12).getARGB(), 0xff080808u);
}
} // namespace quenova
