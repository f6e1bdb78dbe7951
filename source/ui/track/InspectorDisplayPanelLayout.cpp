/*
 * Handles the panel's empty state, its layout and its painting. Clearing the target hides the
 * controls, makes the tokens held by open menus stale and starts a timer that types out a welcome
 * line. Each tick passes the elapsed time to the typewriter and repaints only that line, and only
 * if something visible changed. The timer stops itself once a target exists or the window is off
 * screen, and it is started again by clearing the target or by the window's return. Layout depends
 * on the applied target as well as on size.
 */
#include "ui/track/InspectorDisplayPanel.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/ScreenPresence.h"
#include "ui/kit/UiClock.h"

#include <algorithm>
#include <utility>

namespace quenova
{
namespace
{
constexpr int welcomeTimerMs = 30;
// Caps one tick's elapsed time, so a long stall moves the animation on by at most one second.
constexpr std::uint32_t longestWelcomeTickMs = 1000;
const juce::String welcomeHint { "CLICK A TRACK NUMBER OR A STEP TO BEGIN  /  HELP EXPLAINS EVERY CONTROL" };
} // namespace

//==============================================================================
void InspectorDisplayPanel::clearTarget()
{
    // Everything down to the hasTarget test runs on each call, even when the panel is already
    // empty.
    sampleViewKey = 0;
    sampleDisplay = {};
    sampleWaveform.waveform = nullptr;
    sampleWaveform.playheadPosition = -1.0;
    sampleWaveform.regionStartFrame = 0.0;
    sampleWaveform.regionEndFrame = 0.0;
    sampleWaveform.regionHighlighted = false;
    sampleWaveform.view = {};
    sampleWaveform.dragAxis = 0;
    sampleWaveform.dragging = false;
    sampleWaveform.repaint();
    sampleWaveform.setVisible (false);
    samplePlaybackModeButton.setVisible (false);
    ++targetRevision;

    for (auto* token : { &noteModeMenuToken, &stepSpeedMenuToken, &audioOutputMenuToken })
    {
        // The revision grows only when a target is really dropped. A menu still open holds the old
        // token, so its result no longer matches and is ignored.
        if (token->trackIndex != -1)
        {
            token->trackIndex = -1;
            ++token->revision;
        }
    }

    stepSpeedModulationSources = 0;
    stepSpeedButton.setEffectiveStepSpeed (stepSpeedButton.baseStepSpeed);
    stepSpeedButton.setModulationAssigned (false);

    // An already empty panel stops here; otherwise a repeated call would restart the welcome text
    // from the beginning.
    if (! hasTarget)
        return;

    // Both flags drop before the value entries close, so code that runs during the closing already
    // sees a panel without a target.
    hasTarget = false;
    appliedTargetValid = false;
    closeValueEntries();

    for (auto* label : { &trackContextLabel, &contextLabel })
    {
        label->setText ({}, juce::dontSendNotification);
        label->setVisible (false);
    }

    for (auto* label : { &noteLabel, &lengthLabel, &velocityLabel, &probabilityLabel, &startLabel, &fadeInLabel,
                         &fadeOutLabel, &lowCutLabel, &highCutLabel, &noteModeLabel, &stepSpeedLabel,
                         &patternLengthLabel, &audioOutputLabel })
        label->setVisible (false);

    // Knobs without a kind (pattern length and the two cut filters) skip the randomize menu reset
    // below.
    const std::pair<RotarySlider*, std::optional<StepParameterKind>> knobs[] = {
        { &patternLengthSlider, std::nullopt },
        { &noteSlider, StepParameterKind::note },       { &lengthSlider, StepParameterKind::length },
        { &velocitySlider, StepParameterKind::velocity }, { &probabilitySlider, StepParameterKind::probability },
        { &startSlider, StepParameterKind::start },     { &fadeInSlider, StepParameterKind::fadeIn },
        { &fadeOutSlider, StepParameterKind::fadeOut }, { &lowCutSlider, std::nullopt }, { &highCutSlider, std::nullopt },
    };
    for (auto [knob, kind] : knobs)
    {
        knob->setVisible (false);
        // The right-hand side is built from the old token before the assignment, so each reset
        // disables the menu and still moves its token on.
        knob->clearLockMenu = { false, -1, 0, knob->clearLockMenu.token + 1 };
        if (kind)
            knob->randomizeMenu = { false, -1, 0, *kind != StepParameterKind::note, 0, knob->randomizeMenu.token + 1 };
        knob->modulationMenu = { false, -1, 0, 0, knob->modulationMenu.token + 1 };
        knob->centreLabel = {};
        knob->modulatedValue.reset();
        knob->mixed = false;
    }

    for (juce::Component* button : std::initializer_list<juce::Component*> { &stepSpeedButton, &noteModeButton, &audioOutputButton })
        button->setVisible (false);

    setDescription ("No track or step selected. Click a track number or a step to begin; HELP explains every control. "
                    "Left-click toggles a step, middle-click, Alt-click or holding it down selects it, right-click "
                    "opens its menu, and Control-click edits its Parameter Locks");

    // A random seed for the typewriter, drawn anew each time the panel becomes empty.
    welcomeTypewriter.restart (static_cast<std::uint32_t> (juce::Random::getSystemRandom().nextInt()));
    repaintWelcomeLine();
    // Starts the clock from now; otherwise the first tick would count the time spent with a
    // target.
    welcomeLastTickMs = welcomeNowMs();
    startTimer (welcomeTimerMs);
    repaint();
}

//==============================================================================
void InspectorDisplayPanel::resized()
{
    const auto inner = std::max (getWidth() - 24, 0);
    const auto rows = std::max (getHeight() - 14, 0);
    const auto contextW = std::min (inner, 70);
    const auto gap = std::min (inner - contextW, 10);
    // Left edge of the control area: 12 margin, the context column and its gap, which makes 92 at
    // normal widths. The offsets below are relative to it.
    const auto x0 = contextW + gap + 12;
    const auto r = inner - contextW - gap;

    trackContextLabel.setBounds (12, 7, contextW, rows / 2);
    contextLabel.setBounds (12, rows / 2 + 7, contextW, rows - rows / 2);

    // A target whose focusStep is outside 0 to maxSteps - 1 is a track target, which needs a wider
    // first block for its output, pattern, speed and mode controls. Bounds set here go stale if
    // the target changes kind and this does not run again.
    const auto stepTarget = appliedTargetValid && appliedTarget.focusStep >= 0 && appliedTarget.focusStep < maxSteps;
    const auto sample = appliedTargetValid && appliedTarget.sampleTrack;
    const auto blockW = stepTarget ? 76 : 295;
    // 985 is what a sample track target needs without a waveform: 295 + 26 + 380 + 188 + 96. The
    // waveform gets only the surplus, so it has no width up to a panel width of 1089 and reaches
    // 300 at 1389.
    const auto waveW = std::clamp (r - 985, 0, 300);
    // The 26 covers the playback mode button: a 2 pixel gap plus its 24 pixel width.
    const auto s = waveW + blockW + 26;
    const auto instrX = stepTarget ? 76 : 284;

    audioOutputLabel.setBounds (x0, 7, 104, 14);
    audioOutputButton.setBounds (x0 + 15, 22, 74, 24);
    patternLengthLabel.setBounds (x0 + 104, 7, 104, 14);
    patternLengthSlider.setBounds (x0 + 119, 22, 74, 24);
    stepSpeedLabel.setBounds (x0, 50, 104, 14);
    stepSpeedButton.setBounds (x0 + 15, 65, 74, 24);
    noteModeLabel.setBounds (x0 + 104, 50, 104, 14);
    noteModeButton.setBounds (x0 + 119, 65, 74, 24);

    const auto placeColumn = [] (juce::Label& caption, RotarySlider& knob, int x)
    {
        // The 74 wide knob is centred under its 96 wide caption by the inset of 11.
        caption.setBounds (x, 7, 96, 16);
        knob.setBounds (x + 11, 23, 74, 66);
    };

    placeColumn (probabilityLabel, probabilitySlider, stepTarget ? x0 : x0 + 208);

    // Offset of the velocity column, the last one before the divider in both layouts; the divider
    // and cut filters are placed from it.
    int b = 0;
    if (sample)
    {
        placeColumn (startLabel, startSlider, x0 + s);
        placeColumn (lengthLabel, lengthSlider, x0 + s + 76);
        placeColumn (fadeInLabel, fadeInSlider, x0 + s + 152);
        placeColumn (fadeOutLabel, fadeOutSlider, x0 + s + 228);
        placeColumn (noteLabel, noteSlider, x0 + s + 304);
        placeColumn (velocityLabel, velocitySlider, x0 + s + 380);
        b = s + 380;
    }
    else
    {
        placeColumn (noteLabel, noteSlider, x0 + instrX);
        placeColumn (lengthLabel, lengthSlider, x0 + instrX + 76);
        placeColumn (velocityLabel, velocitySlider, x0 + instrX + 152);
        placeColumn (startLabel, startSlider, x0 + instrX + 228);
        b = instrX + 152;
    }

    placeColumn (lowCutLabel, lowCutSlider, x0 + b + 112);
    placeColumn (highCutLabel, highCutSlider, x0 + b + 188);

    // Velocity's caption ends at b + 96 and the low cut column starts at b + 112, so the divider
    // at b + 104 lies midway.
    dividerBounds = { x0 + 104 + b, 7, 1, 82 };

    sampleWaveform.setBounds (x0 + blockW, 11, waveW, 74);
    samplePlaybackModeButton.setBounds (x0 + blockW + waveW + 2, 11 + 74 / 2 - 12, 24, 24);
}

//==============================================================================
void InspectorDisplayPanel::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();
    // The half pixel inset centres the one pixel outline on whole pixels, which keeps it sharp.
    const juce::Rectangle<float> frame (0.5f, 0.5f, float (std::max (w - 1, 0)), float (std::max (h - 1, 0)));

    g.setColour (juce::Colour (0xff080808));
    g.fillRoundedRectangle (frame, 3.0f);
    g.setColour (juce::Colour (0xff676767));
    g.drawRoundedRectangle (frame, 3.0f, 1.0f);
    g.setColour (juce::Colour (0xff242424));
    g.drawRoundedRectangle ({ 3.5f, 3.5f, float (std::max (w - 7, 0)), float (std::max (h - 7, 0)) }, 2.0f, 1.0f);

    // With a target the child controls fill the panel, so only the divider is added to the frame.
    if (hasTarget)
    {
        g.setColour (juce::Colour (0x804c4c4c));
        g.fillRect (dividerBounds);
        return;
    }

    const auto textX = 24;
    const auto textW = std::max (w - 48, 0);
    // 37 is the height of the whole text block: the hint starts 25 below the line and is 12 high.
    // welcomeLineBounds() repeats this sum and the margin of 24, so the two must change together.
    const auto lineY = (h - 37) / 2;
    const auto font = lookAndFeel.makeExactFont (19.0f, 0.0f);
    g.setFont (font);

    const juce::String prompt ("> ");
    g.setColour (juce::Colour (0xffa0a0a0));
    g.drawText (prompt, textX, lineY, textW, 24, juce::Justification::centredLeft, false);

    const auto phrase = welcomeTypewriter.currentPhrase();
    // The limit counts characters, not bytes, so a multi-byte character is never cut in half.
    const juce::String shown (juce::CharPointer_UTF8 (phrase.data()),
                              static_cast<std::size_t> (welcomeTypewriter.visibleCharacters()));
    const auto promptWidth = juce::GlyphArrangement::getStringWidth (font, prompt);
    const auto promptPixels = juce::roundToInt (promptWidth);
    g.setColour (juce::Colour (0xfff2f2f2));
    g.drawText (shown, textX + promptPixels, lineY, std::max (textW - promptPixels, 0), 24,
                juce::Justification::centredLeft, false);

    if (welcomeTypewriter.cursorVisible())
    {
        // Follows the measured width of the visible text, so the cursor moves along as characters
        // appear.
        const auto cursorX = 24.0f + promptWidth + juce::GlyphArrangement::getStringWidth (font, shown) + 2.0f;
        g.fillRect (cursorX, float (lineY + 5), 8.0f, 14.0f);
    }

    g.setFont (lookAndFeel.makeExactFont (9.0f, 0.0f));
    g.setColour (juce::Colour (0xffa0a0a0));
    g.drawText (welcomeHint, textX, lineY + 25, textW, 12, juce::Justification::centredLeft, false);
}

//==============================================================================
std::uint32_t InspectorDisplayPanel::welcomeNowMs()
{
    // Tests turn a ManualUiClock; the animation then follows it instead of the real clock.
    if (const auto* clock = ManualUiClock::getInstalled())
        return static_cast<std::uint32_t> (clock->nowMilliseconds());
    return juce::Time::getMillisecondCounter();
}

void InspectorDisplayPanel::timerCallback()
{
    const auto now = welcomeNowMs();
    // Unsigned subtraction stays right when the 32-bit counter wraps: from 4294967290 to 10 it
    // gives 16.
    const auto elapsed = std::min (static_cast<std::uint32_t> (now - welcomeLastTickMs), longestWelcomeTickMs);
    // Stored before the tests below, so time during which the panel is not shown is dropped
    // instead of being added later.
    welcomeLastTickMs = now;

    if (hasTarget || ! windowOnScreen)
    {
        stopTimer();
        return;
    }

    if (isShownInWindow (*this))
        advanceWelcomeText (static_cast<int> (elapsed));
}

void InspectorDisplayPanel::setWindowOnScreen (bool onScreen)
{
    // Only a change from off to on screen without a target goes further. Leaving the screen needs
    // no action here, because the next tick stops the timer.
    if (std::exchange (windowOnScreen, onScreen) == onScreen || ! onScreen || hasTarget)
        return;

    welcomeLastTickMs = welcomeNowMs();
    startTimer (welcomeTimerMs);
}

void InspectorDisplayPanel::advanceWelcomeText (int elapsedMs)
{
    // Remembers what is visible now: the timer ticks far more often than the picture changes, and
    // equal values avoid a repaint.
    const auto phraseBefore = welcomeTypewriter.order[static_cast<std::size_t> (welcomeTypewriter.index)];
    const auto countBefore = welcomeTypewriter.visibleCharacters();
    const auto cursorBefore = welcomeTypewriter.cursorVisible();

    welcomeTypewriter.advance (elapsedMs);

    if (hasTarget)
        return;

    if (phraseBefore != welcomeTypewriter.order[static_cast<std::size_t> (welcomeTypewriter.index)]
        || countBefore != welcomeTypewriter.visibleCharacters() || cursorBefore != welcomeTypewriter.cursorVisible())
        repaintWelcomeLine();
}

juce::Rectangle<int> InspectorDisplayPanel::welcomeLineBounds() const
{
    const auto lineY = (getHeight() - 37) / 2;
    // Covers the prompt, phrase and cursor but not the hint, which does not change. The clamp and
    // intersection keep the area inside a panel lower than the text block.
    return juce::Rectangle<int> (24, std::max (lineY, 0), std::max (getWidth() - 48, 0), 24).getIntersection (getLocalBounds());
}

void InspectorDisplayPanel::repaintWelcomeLine()
{
    const auto area = welcomeLineBounds();
    // The listener gets exactly the area that is then repainted, and gets it first.
    if (onWelcomeLineRepaint)
        onWelcomeLineRepaint (area);
    repaint (area);
}
} // namespace quenova
