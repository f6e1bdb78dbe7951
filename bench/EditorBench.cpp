#include "ui/editor/PluginEditor.h"

#include <benchmark/benchmark.h>

#include <memory>

// The editor's 33 ms tick and a full repaint. Targets (Release): a tick over 64 tracks with the
// transport running and every row's playhead moving under 5 ms, an unchanged tick under 0.5 ms;
// a full paint at 1920 x 900 of a 16-track project under 16 ms in the software renderer (the
// window shows the rows that fit: at most 900 px high on a 126 px row pitch, about five).

namespace
{
using namespace quenova;

std::unique_ptr<quenova::PluginProcessor> makeBenchProcessor (int tracks)
{
    auto processor = std::make_unique<quenova::PluginProcessor>();
    processor->prepareToPlay (48000.0, 256);

    for (int i = 1; i < tracks; ++i)
        processor->insertTrackAfter (i - 1, i % 2 == 0);

    for (int i = 0; i < tracks; ++i)
        for (int step = 0; step < 32; step += 3)
            processor->setStepEnabled (i, step, true);

    return processor;
}

void moveEveryPlayhead (quenova::PluginProcessor& processor, int step)
{
    for (auto& track : processor.getTrackRuntimeSnapshot())
    {
        track->publishedHeardGeneration.store (track->engine->getPlayheadResetCount());
        track->publishedHeardStep.store (step % 32);
    }
}

void BM_EditorTickSixtyFourTracksPlaying (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto processor = makeBenchProcessor (64);
    processor->sequencerRunning.store (true);
    PluginEditor editor (*processor);
    editor.stopTimer();
    // Visible, so each repaint request walks up to the top as it does in a window.
    editor.setVisible (true);
    int step = 0;

    for (auto _ : state)
    {
        moveEveryPlayhead (*processor, ++step);
        editor.timerCallback();
    }
}
BENCHMARK (BM_EditorTickSixtyFourTracksPlaying)->Unit (benchmark::kMicrosecond);

void BM_EditorTickSixtyFourTracksUnchanged (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto processor = makeBenchProcessor (64);
    PluginEditor editor (*processor);
    editor.stopTimer();
    editor.setVisible (true);
    editor.timerCallback();

    for (auto _ : state)
        editor.timerCallback();
}
BENCHMARK (BM_EditorTickSixtyFourTracksUnchanged)->Unit (benchmark::kMicrosecond);

void BM_EditorFullPaint1920x900 (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto processor = makeBenchProcessor (16);
    PluginEditor editor (*processor);
    editor.stopTimer();
    editor.setSize (1920, 900);
    juce::Image image (juce::Image::ARGB, 1920, 900, true, juce::SoftwareImageType());

    for (auto _ : state)
    {
        juce::Graphics g (image);
        editor.paintEntireComponent (g, true);
    }
}
BENCHMARK (BM_EditorFullPaint1920x900)->Unit (benchmark::kMillisecond);
} // namespace
