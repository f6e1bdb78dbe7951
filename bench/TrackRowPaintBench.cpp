/*
 * Paints a component holding a track row's buttons and step cells into an off-screen software
 * image, over and over, and reports the time per pass. The constructor of the component creates
 * the controls, puts them in a fixed mix of states and places them from left to right, so the
 * timed loop holds painting and one pixel read. The look-and-feel is declared before the row,
 * which refers to it until its destructor lets go.
 */
#include "ui/kit/LookAndFeel.h"
#include "ui/kit/SequencerStepButton.h"
#include "ui/kit/TrackButtons.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

// The cost of painting one track row's controls, as a full repaint of the editor at 1920 pixels
// wide in the software renderer would pay it for each row: 32 step cells, 8 page buttons and the
// row's small buttons. Target: under 2 ms a row.

namespace
{
using namespace quenova;

/** The controls of a track row laid out across 1920 pixels, without the row's own drawing. The
    row's two rotary knobs (volume and pan) would sit in the gap left after the FILL button. */
class TrackRowControls : public juce::Component
{
public:
    // `lf` has to outlive the row: the row and several of its buttons are built on it, and the
    // destructor still detaches from it.
    explicit TrackRowControls (LookAndFeel& lf)
        : number ("Track number", 1, lf),
          plugin ("Instrument", 1, lf),
          playbackMode ("Playback mode", 1),
          shiftLeft (PatternShiftDirection::left, 1),
          shiftRight (PatternShiftDirection::right, 1),
          fill ("Fill", lf),
          follow ("Follow"),
          solo ("s", "Solo track", juce::Colour (0xffffd60a)),
          mute ("m", "Mute track", juce::Colour (0xffff2d55))
    {
        setLookAndFeel (&lf);
        plugin.setPluginName ("Some Synth");
        number.trackSelected = true;

        for (int i = 0; i < 3; ++i)
        {
            icons.push_back (std::make_unique<TrackIconButton> ("Icon", i));
            mutations.push_back (std::make_unique<TrackMutationButton> ("Mutation", i));
        }

        // Page 0 is both the shown and the playing page, and pages 4 to 7 are marked as past the
        // pattern's end, so one pass paints several page states.
        for (int i = 0; i < 8; ++i)
        {
            pages.push_back (std::make_unique<TrackPageButton> ("Page", 1, i, lf));
            pages.back()->shown = i == 0;
            pages.back()->containsPlayingStep = i == 0;
            pages.back()->beyondPatternLength = i > 3;
        }

        // The two patterns overlap: 11 of the 32 steps are on (0, 3, ... 30) and 8 have the dark
        // fill (0, 4, ... 28), with steps 0, 12 and 24 having both.
        for (int i = 0; i < 32; ++i)
        {
            steps.push_back (std::make_unique<SequencerStepButton>());
            auto& step = *steps.back();
            step.getProperties().set ("quenova-step-button-chords", true);
            step.getProperties().set ("quenovaSuppressInactiveOutline", true);
            step.setToggleState (i % 3 == 0, juce::dontSendNotification);

            if (i % 4 == 0)
                step.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff303030));
        }

        solo.setActive (true);

        // `x` is the left edge of the next control and moves on by the width plus a 2 pixel gap.
        // The pages end at 668, the first step starts at 670 and the last one ends at 1820, so
        // every control fits inside the 1920 pixels and none is clipped out of the measurement.
        int x = 0;
        auto place = [this, &x] (juce::Component& c, int width)
        {
            addAndMakeVisible (c);
            c.setBounds (x, 0, width, getRowHeight());
            x += width + 2;
        };

        place (number, 30);
        place (plugin, 110);

        for (auto& b : icons)
            place (*b, 22);

        for (auto& b : mutations)
            place (*b, 22);

        place (solo, 22);
        place (mute, 22);
        place (playbackMode, 22);
        place (shiftLeft, 22);
        place (shiftRight, 22);
        place (fill, 44);
        place (follow, 22);

        for (auto& b : pages)
            place (*b, 22);

        for (auto& b : steps)
            place (*b, 34);

        setSize (1920, getRowHeight());
    }

    ~TrackRowControls() override
    {
        setLookAndFeel (nullptr);
    }

    static int getRowHeight() { return 40; }

private:
    TrackNumberButton number;
    TrackPluginButton plugin;
    TrackPlaybackModeButton playbackMode;
    TrackPatternShiftButton shiftLeft, shiftRight;
    TrackPatternFillButton fill;
    TrackPageFollowButton follow;
    TrackMixButton solo, mute;
    // Held by pointer because the parent component refers to its children by address, which must
    // not change when a vector grows.
    std::vector<std::unique_ptr<TrackIconButton>> icons;
    std::vector<std::unique_ptr<TrackMutationButton>> mutations;
    std::vector<std::unique_ptr<TrackPageButton>> pages;
    std::vector<std::unique_ptr<SequencerStepButton>> steps;
};

void BM_TrackRowControlsPaint (benchmark::State& state)
{
    // JUCE has to be running before any component exists and until the last one is gone, so this
    // is declared first and destroyed last.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    LookAndFeel lookAndFeel;
    TrackRowControls row (lookAndFeel);
    // The software image type is named outright, since the platform's default type could bring in
    // another renderer.
    juce::Image image (juce::Image::ARGB, row.getWidth(), row.getHeight(), true, juce::SoftwareImageType());

    for (auto _ : state)
    {
        juce::Graphics g (image);
        row.paintEntireComponent (g, false);
        benchmark::DoNotOptimize (image.getPixelAt (0, 0));
    }

    state.SetLabel ("one track row's controls, 1920 px");
}
BENCHMARK (BM_TrackRowControlsPaint)->Unit (benchmark::kMicrosecond);
} // namespace
