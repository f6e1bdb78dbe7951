#include "ui/kit/ButtonTestSupport.h"

#include "ui/kit/SequencerStepButton.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// The framework's mouse routing, as changed for the step grid: a second button pressed during a
// drag reaches a component that asks for it, and nobody else.

namespace quenova
{
namespace
{
using test::flags::shiftKey;
using test::flags::leftButton;
using test::flags::rightButton;
using test::flags::middleButton;

/** Records the modifier changes it hears; may delete itself on the first one. */
struct ModifierListener : juce::TextButton
{
    void modifierKeysChanged (const juce::ModifierKeys& mods) override
    {
        heard.push_back (mods.getRawFlags());

        if (onHeard)
            onHeard();
    }

    std::vector<int> heard;
    std::function<void()> onHeard;
};

class DragChordRouting : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.addAndMakeVisible (stepButton);
        window.addAndMakeVisible (plainButton);
        stepButton.setBounds (10, 10, 40, 40);
        plainButton.setBounds (100, 10, 40, 40);
        stepButton.getProperties().set ("quenova-step-button-chords", true);

        stepButton.onClickAction = [this] (StepClickAction a) { stepActions.push_back (a); };
        plainButton.onClick = [this] { ++plainClicks; };

        mouse = std::make_unique<test::DesktopMouse> (window);
    }

    juce::Component window;
    SequencerStepButton stepButton;
    ModifierListener plainButton;
    std::vector<StepClickAction> stepActions;
    int plainClicks = 0;
    std::unique_ptr<test::DesktopMouse> mouse;
};

TEST_F (DragChordRouting, ASecondButtonReachesTheStepButtonAndTheControlBehavesAsBefore)
{
    const juce::Point<float> onStep { 30.0f, 30.0f };
    mouse->pointAt (onStep.toInt());
    mouse->send (onStep, leftButton);
    mouse->send (onStep, leftButton | rightButton);
    mouse->send (onStep, 0);

    EXPECT_EQ (stepActions, std::vector<StepClickAction> { StepClickAction::selectStep });

    const juce::Point<float> onPlain { 120.0f, 30.0f };
    mouse->pointAt (onPlain.toInt());
    mouse->send (onPlain, leftButton);
    mouse->send (onPlain, leftButton | rightButton);
    mouse->send (onPlain, 0);

    EXPECT_EQ (plainClicks, 1);
    EXPECT_TRUE (plainButton.heard.empty());
}

TEST_F (DragChordRouting, TheReportCarriesTheNewButtonsAndTheKeysHeld)
{
    ModifierListener listener;
    window.addAndMakeVisible (listener);
    listener.setBounds (10, 10, 40, 40);   // over the step button
    listener.getProperties().set ("quenova-step-button-chords", true);

    const juce::Point<float> at { 30.0f, 30.0f };
    mouse->pointAt (at.toInt());
    mouse->send (at, leftButton, shiftKey);
    mouse->send (at, leftButton | rightButton, shiftKey);
    mouse->send (at, leftButton | middleButton, shiftKey);   // every such event is reported, changed or not
    mouse->send (at, leftButton | middleButton, shiftKey);
    mouse->send (at, 0);

    EXPECT_EQ (listener.heard, (std::vector<int> { leftButton | rightButton | shiftKey, leftButton | middleButton | shiftKey, leftButton | middleButton | shiftKey }));

    // Set to false, the property leaves the framework's behaviour alone.
    listener.heard.clear();
    listener.getProperties().set ("quenova-step-button-chords", false);
    mouse->send (at, leftButton);
    mouse->send (at, leftButton | rightButton);
    mouse->send (at, 0);
    EXPECT_TRUE (listener.heard.empty());
}

TEST_F (DragChordRouting, AComponentDeletedByTheReportDropsTheEvent)
{
    auto listener = std::make_unique<ModifierListener>();
    window.addAndMakeVisible (*listener);
    listener->setBounds (10, 10, 40, 40);
    listener->getProperties().set ("quenova-step-button-chords", true);
    listener->onHeard = [&listener] { listener.reset(); };

    const juce::Point<float> at { 30.0f, 30.0f };
    mouse->pointAt (at.toInt());
    mouse->send (at, leftButton);
    mouse->send (at + juce::Point<float> (5.0f, 0.0f), leftButton | rightButton);
    mouse->send (at, 0);

    EXPECT_EQ (listener, nullptr);

    // The source carries on with the next gesture over the step button beneath.
    mouse->send (at, leftButton);
    mouse->send (at, 0);
    EXPECT_EQ (stepActions, std::vector<StepClickAction> { StepClickAction::toggleStep });
}
} // namespace
} // namespace quenova
