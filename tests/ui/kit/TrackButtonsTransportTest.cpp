/*
 * Paints play and record buttons into images and reads the pixels back, then presses a record
 * button with a simulated mouse while time is moved by hand. The painting tests walk tables of
 * states, set the button's fields and compare isLit, the fill and the word's colour with the row.
 * The press tests share a fixture whose callback appends what it is given to a list, so a test
 * presses, advances the clock, releases and compares the whole list. A long press comes due only
 * through the clock's advance, which lets 499 and 500 milliseconds be told apart exactly.
 */
#include "ui/kit/ButtonTestSupport.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/TrackButtons.h"
#include "ui/kit/UiClock.h"
#include "ui/kit/UiHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quenova
{
namespace
{
using test::ButtonProbe;
using test::paintButtonImage;
using test::flags::shiftKey;
using test::flags::altKey;
using test::flags::leftButton;
using test::flags::rightButton;

const juce::Colour yellow { 0xffffd60a };
const juce::Colour red { 0xffff2d55 };
const juce::Colour black { 0xff000000 };
const juce::Colour dim { 0xffa0a0a0 };
using test::surface;

/** The surface colour, read clear of the word. */
juce::Colour fillOf (const juce::Image& image)
{
    return image.getPixelAt (2, 2);
}

TEST (PlayButton, IsLitByThePlaySwitchAndBlinksWhileAChangeWaits)
{
    ButtonProbe<PlayButton> play ("Play");
    play.setSize (40, 20);

    // Without a pending change, lit equals playOn and the blink phase is ignored. With one, lit is
    // playOn == blinkPhase, so switching on starts from the lit phase and switching off is its
    // mirror image. An unlit word is yellow while a change waits and dim when nothing does.
    const struct
    {
        const char* what;
        bool playOn, pending, blinkPhase, lit;
        juce::Colour text;
    } rows[] = {
        { "off", false, false, true, false, dim },
        { "on", true, false, false, true, black },
        { "switching on, blink phase on", true, true, true, true, black },
        { "switching on, blink phase off", true, true, false, false, yellow },
        { "switching off, blink phase off", false, true, false, true, black },
        { "switching off, blink phase on", false, true, true, false, yellow },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        play.playOn = row.playOn;
        play.pending = row.pending;
        play.blinkPhase = row.blinkPhase;
        EXPECT_EQ (play.isLit(), row.lit);

        const auto image = paintButtonImage (play);
        EXPECT_TRUE (test::isNear (fillOf (image), row.lit ? yellow : surface));
        EXPECT_TRUE (test::inkIs (image, { 2, 2, 36, 16 }, fillOf (image), row.text));
    }

    play.playOn = true;
    play.pending = false;
    // The two flags are hover and press. Hover lightens the yellow, and a press wins over hover
    // and takes each channel to about seven eighths: 0xd6 becomes 0xbb and 0x0a becomes 0x08.
    EXPECT_TRUE (test::isNear (fillOf (paintButtonImage (play, true, false)), juce::Colour (0xffffd920)));
    EXPECT_TRUE (test::isNear (fillOf (paintButtonImage (play, true, true)), juce::Colour (0xffdfbb08)));

    play.setEnabled (false);
    const auto disabled = paintButtonImage (play, true, true);
    EXPECT_TRUE (test::isNear (fillOf (disabled), yellow)) << "no hover or press variants while disabled";
    // The disabled word is black at alpha 0x52, about 32 percent, so the ink to look for is that
    // black already blended over the yellow fill.
    EXPECT_TRUE (test::inkIs (disabled, { 2, 2, 36, 16 }, yellow, yellow.overlaidWith (black.withAlpha (static_cast<juce::uint8> (0x52)))));
}

TEST (RecordButton, ShowsItsStateAsWordColourAndLight)
{
    ButtonProbe<RecordButton> record ("Record");
    record.setSize (40, 20);

    // State 0 ignores blinkOn and stays dark, state 1 ignores it and stays lit, and states 2 and 3
    // are lit exactly when it is true. Only state 3 changes the word. The first two rows set
    // blinkOn against the expected light to show that it has no say there.
    const struct
    {
        const char* what;
        int state;
        bool blinkOn, lit;
        const char* word;
        juce::Colour text;
    } rows[] = {
        { "off", 0, true, false, "REC", dim },
        { "armed", 1, false, true, "REC", black },
        { "recording, blink on", 2, true, true, "REC", black },
        { "recording, blink off", 2, false, false, "REC", red },
        { "step recorder, blink on", 3, true, true, "STP", black },
        { "step recorder, blink off", 3, false, false, "STP", red },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        record.displayState = row.state;
        record.blinkOn = row.blinkOn;
        EXPECT_EQ (record.isLit(), row.lit);

        const auto image = paintButtonImage (record);
        EXPECT_TRUE (test::isNear (fillOf (image), row.lit ? red : surface));
        EXPECT_TRUE (test::inkIs (image, { 2, 2, 36, 16 }, fillOf (image), row.text));

        // The word itself: its ink matches the same word drawn alone, and not the other one.
        const auto font = makeExactFontFor (record, 13.0f, 0.0f);
        // Both images start fully transparent and the text colour is opaque, so a pixel's alpha
        // afterwards is how much of it the word covers.
        juce::Image alone (juce::Image::ARGB, 40, 20, true, juce::SoftwareImageType());
        juce::Image other (juce::Image::ARGB, 40, 20, true, juce::SoftwareImageType());
        {
            // The block ends both graphics contexts before any pixel is read back.
            juce::Graphics g (alone);
            g.setFont (font);
            g.setColour (row.text);
            g.drawText (row.word, 0, 0, 40, 20, juce::Justification::centred, false);
            juce::Graphics o (other);
            o.setFont (font);
            o.setColour (row.text);
            o.drawText (juce::String (row.word) == "STP" ? "REC" : "STP", 0, 0, 40, 20, juce::Justification::centred, false);
        }

        // A pixel counts as ink when the word covers more than half of it.
        const auto fill = fillOf (image);
        auto distance = [] (juce::Colour a, juce::Colour b)
        {
            // Sums the channel differences, so a pixel counts as inked when it lies nearer the
            // text colour than the fill. Black on red is 255 + 45 + 85 = 385 apart, and a pixel
            // past the middle of that is ink, which matches the alpha limit of 128 below.
            return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue());
        };
        int mismatchesWithWord = 0, mismatchesWithOther = 0;

        // Covers the same 36 by 16 area as the ink check above, leaving out a border of two
        // pixels.
        for (int y = 2; y < 18; ++y)
            for (int x = 2; x < 38; ++x)
            {
                const auto pixel = image.getPixelAt (x, y);
                const auto inked = distance (pixel, row.text) < distance (pixel, fill);
                mismatchesWithWord += inked != (alone.getPixelAt (x, y).getAlpha() > 128) ? 1 : 0;
                mismatchesWithOther += inked != (other.getPixelAt (x, y).getAlpha() > 128) ? 1 : 0;
            }

        // Two pixels of slack allow for rounding at the glyph edges. The second check shows that
        // the two words differ by far more than that, so a match with the right word means
        // something.
        EXPECT_LE (mismatchesWithWord, 2);
        EXPECT_GT (mismatchesWithOther, 10);
    }

    // State 1 is lit whatever blinkOn the last row left behind.
    record.displayState = 1;
    EXPECT_TRUE (test::isNear (fillOf (paintButtonImage (record, true, false)), juce::Colour (0xffff4064)));
    EXPECT_TRUE (test::isNear (fillOf (paintButtonImage (record, true, true)), juce::Colour (0xffdf274a)));
}

//==============================================================================
/** The record button in a window on the virtual display, with a hand-turned clock. */
class RecordButtonPress : public ::testing::Test
{
protected:
    // The button gets its place before the pointer is put on it: bounds of 20, 20, 40, 20 have
    // their centre at 40, 30.
    void SetUp() override
    {
        window.addAndMakeVisible (*record);
        record->setBounds (20, 20, 40, 20);
        record->onClickAction = [this] (RecordClickAction a) { delivered.push_back (a); };
        mouse = std::make_unique<test::DesktopMouse> (window);
        mouse->pointAt (centre.toInt());
    }

    // Members are destroyed in reverse order, so the button and any delay it has started go before
    // this clock does.
    ManualUiClock clock;
    bool leftDown = true;
    // Answers from leftDown at the moment of asking, so a test can change the reported button
    // state in the middle of a press.
    ScopedLeftMouseButtonQuery leftQuery { [this] { return leftDown; } };

    juce::Component window;
    // Held by pointer because some tests delete the button from inside its own callback.
    std::unique_ptr<RecordButton> record = std::make_unique<RecordButton>("Record");
    std::vector<RecordClickAction> delivered;
    const juce::Point<float> centre { 40.0f, 30.0f };
    std::unique_ptr<test::DesktopMouse> mouse;
};

using DeliveredRecordClicks = std::vector<RecordClickAction>;

TEST_F (RecordButtonPress, ClicksMapToTheirActions)
{
    // Each press delivers exactly one entry. A combination without a meaning still calls back,
    // with the action none, rather than staying silent.
    const struct
    {
        const char* what;
        int buttons, keys;
        RecordClickAction expected;
    } rows[] = {
        { "plain, released early", leftButton, 0, RecordClickAction::click },
        { "Alt", leftButton, altKey, RecordClickAction::altClickOrLongPress },
        { "right", rightButton, 0, RecordClickAction::rightClick },
        { "Shift", leftButton, shiftKey, RecordClickAction::none },
        { "right + Alt", rightButton, altKey, RecordClickAction::none },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        delivered.clear();
        mouse->send (centre, row.buttons, row.keys);
        // 499 is one millisecond short of the long press. The other rows are held for twice its
        // length and must still give just their own action.
        clock.advance (row.buttons == leftButton && row.keys == 0 ? 499 : 1000);   // no long press but for a plain one
        // The keys stay held through the release.
        mouse->send (centre, 0, row.keys);
        EXPECT_EQ (delivered, DeliveredRecordClicks { row.expected });
    }

    // A keyboard or accessibility press counts as a plain click.
    delivered.clear();
    // The last row ended with Alt held, which must not colour a press that comes without a mouse
    // event.
    juce::ModifierKeys::currentModifiers = {};
    record->triggerClick();
    // The framework posts a triggered click as a message, so nothing is delivered until the
    // message loop runs.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return ! delivered.empty(); }));
    EXPECT_EQ (delivered, DeliveredRecordClicks { RecordClickAction::click });
}

TEST_F (RecordButtonPress, AHeldPlainPressDeliversTheLongPressOnceAndItsReleaseNothing)
{
    mouse->send (centre, leftButton);
    clock.advance (500);
    EXPECT_EQ (delivered, DeliveredRecordClicks { RecordClickAction::altClickOrLongPress });
    EXPECT_TRUE (record->longPressFired);

    // Holding on for another 2000 milliseconds must not fire again, and the release must clear the
    // flag without adding a click.
    clock.advance (2000);
    mouse->send (centre, 0);
    EXPECT_EQ (delivered, DeliveredRecordClicks { RecordClickAction::altClickOrLongPress });
    EXPECT_FALSE (record->longPressFired);

    // The next press is an ordinary click again.
    mouse->send (centre, leftButton);
    mouse->send (centre, 0);
    EXPECT_EQ (delivered, (DeliveredRecordClicks { RecordClickAction::altClickOrLongPress, RecordClickAction::click }));
}

TEST_F (RecordButtonPress, ALongPressNeedsTheButtonStillDown)
{
    // The pointer left the button: the framework button is no longer down.
    mouse->send (centre, leftButton);
    const juce::Point<float> outside { 120.0f, 30.0f };
    // The pointer itself moves along with the drag event, so position and event agree. leftDown
    // stays true here, which leaves the button's own down state as the only reason for no long
    // press.
    juce::Desktop::setMousePosition (window.localPointToGlobal (outside.toInt()));
    mouse->send (outside, leftButton);
    EXPECT_FALSE (record->isDown());
    clock.advance (500);
    mouse->send (outside, 0);
    EXPECT_TRUE (delivered.empty());

    // The platform says the left button is up.
    mouse->pointAt (centre.toInt());
    // Now the button is down but the query says no. That stops only the long press; the release
    // still delivers the click.
    leftDown = false;
    mouse->send (centre, leftButton);
    clock.advance (500);
    EXPECT_TRUE (delivered.empty());
    mouse->send (centre, 0);
    EXPECT_EQ (delivered, DeliveredRecordClicks { RecordClickAction::click });

    // A disabled button starts none, and the framework delivers no click to it.
    delivered.clear();
    leftDown = true;
    record->setEnabled (false);
    mouse->send (centre, leftButton);
    clock.advance (500);
    mouse->send (centre, 0);
    EXPECT_TRUE (delivered.empty());
}

TEST_F (RecordButtonPress, AButtonDeletedByItsLongPressStopsAtOnce)
{
    // The callback destroys the button that is calling it, so the button must not touch its own
    // members once the callback returns.
    record->onClickAction = [this] (RecordClickAction) { record.reset(); };
    mouse->send (centre, leftButton);
    clock.advance (500);
    EXPECT_EQ (record, nullptr);
    mouse->send (centre, 0);

    // The same deletion on the other path, where a plain click is delivered at the release. The
    // first button is gone, so a new one is set up as in SetUp.
    record = std::make_unique<RecordButton> ("Record");
    window.addAndMakeVisible (*record);
    record->setBounds (20, 20, 40, 20);
    record->onClickAction = [this] (RecordClickAction) { record.reset(); };
    mouse->send (centre, leftButton);
    mouse->send (centre, 0);
    EXPECT_EQ (record, nullptr);
}
} // namespace
} // namespace quenova
