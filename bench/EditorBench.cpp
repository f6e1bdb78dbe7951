#include "ui/editor/PluginEditor.h"

#include <benchmark/benchmark.h>

#if JUCE_LINUX
 #include "XRequestCounter.h"
#endif

#include <ctime>
#include <memory>

// The editor's 33 ms tick and a full repaint. Targets (Release): a tick over 64 tracks with the
// transport running and every row's playhead moving under 5 ms, also with 256 steps selected and
// the modulation matrix showing 128 routes; an unchanged tick under 0.5 ms; an open editor in a
// desktop window with nothing changing under 0.5 % of one core of the message thread on a one-track
// project (its ticks at 30 Hz, window-system events included; its paints while the inspector types
// its welcome text come on top), and one whose host hid its window under 0.2 %, painting nothing;
// a full paint at 1920 x 900 of a 16-track project under 16 ms in the software renderer (the
// window shows the rows that fit: at most 900 px high on a 126 px row pitch, about five).

#if JUCE_LINUX
namespace juce::detail
{
// The framework's own step of its message loop (juce_Messaging_linux.cpp): dispatches the next
// message, waiting for one while none is there. The loop it offers to programs,
// runDispatchLoopUntil, polls every millisecond instead, and that polling alone costs several times
// what an idle editor may.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce::detail
#endif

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

/** Two track routes on each of 64 tracks: the matrix's whole list of 128. */
int addTwoRoutesPerTrack (quenova::PluginProcessor& processor)
{
    int added = 0;

    for (int track = 0; track < processor.getTrackCount(); ++track)
    {
        added += processor.addTrackModulationRoute (track, ModulationDestination::volume, track % 8) ? 1 : 0;
        added += processor.addTrackModulationRoute (track, ModulationDestination::pan, (track + 1) % 8) ? 1 : 0;
    }

    return added;
}

void selectEveryStep (PluginEditor& editor, int track)
{
    editor.selectStepForInspector (track, 0);

    for (int step = 1; step < StepMask::stepCount; ++step)
        editor.toggleStepForInspector (track, step);
}

void showModulationMatrix (PluginEditor& editor)
{
    if (auto* toggle = dynamic_cast<juce::Button*> (editor.findChildWithID ("modulation-matrix-toggle")))
        toggle->onClick();
}

void BM_EditorTickSixtyFourTracksPlayingMatrixShownEveryStepSelected (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto processor = makeBenchProcessor (64);
    processor->setTrackPatternLength (1, StepMask::stepCount);

    if (addTwoRoutesPerTrack (*processor) != PluginProcessor::maximumModulationRouteCount)
    {
        state.SkipWithError ("the route list is not full");
        return;
    }

    processor->sequencerRunning.store (true);
    PluginEditor editor (*processor);
    editor.stopTimer();
    editor.setVisible (true);
    selectEveryStep (editor, 1);
    showModulationMatrix (editor);
    int step = 0;

    for (auto _ : state)
    {
        moveEveryPlayhead (*processor, ++step);
        editor.timerCallback();
    }
}
BENCHMARK (BM_EditorTickSixtyFourTracksPlayingMatrixShownEveryStepSelected)->Unit (benchmark::kMicrosecond);

double threadCpuSeconds() noexcept
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) + static_cast<double> (now.tv_nsec) * 1.0e-9;
}

constexpr double ticksPerSecond = 1000.0 / PluginEditor::tickMilliseconds;

/** The ticks of an open editor on a 64-track project with nothing changing, as a share of one
    core: the CPU time of a tick times the ticks a second. */
void BM_EditorIdleTicksShareOfOneCore (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto processor = makeBenchProcessor (64);
    PluginEditor editor (*processor);
    editor.stopTimer();
    editor.setVisible (true);
    editor.timerCallback();
    const auto cpuStart = threadCpuSeconds();

    for (auto _ : state)
        editor.timerCallback();

    const auto cpuPerTick = (threadCpuSeconds() - cpuStart) / static_cast<double> (state.iterations());
    state.counters["shareOfOneCorePercent"] = cpuPerTick * ticksPerSecond * 100.0;
}
BENCHMARK (BM_EditorIdleTicksShareOfOneCore)->Unit (benchmark::kMicrosecond);

/** A clear layer over the whole editor: any repaint below it paints it too, so it counts the
    editor's paints. */
class EditorBenchPaintCounter final : public juce::Component
{
public:
    EditorBenchPaintCounter() { setInterceptsMouseClicks (false, false); }
    void paint (juce::Graphics&) override { ++paints; }
    int paints = 0;
};

/** Serves the message loop for `wallMilliseconds` as a host's loop does, sleeping while no
    message waits, and returns the message thread's CPU time over the wall time, in percent of one
    core. */
double messageLoopSharePercent (int wallMilliseconds)
{
    const auto cpuStart = threadCpuSeconds();
    const auto wallStart = juce::Time::getMillisecondCounterHiRes();
   #if JUCE_LINUX
    bool due = false;
    juce::Timer::callAfterDelay (wallMilliseconds, [&due] { due = true; });

    while (! due)
        juce::detail::dispatchNextMessageOnSystemQueue (false);
   #else
    juce::MessageManager::getInstance()->runDispatchLoopUntil (wallMilliseconds);
   #endif
    const auto wallSeconds = (juce::Time::getMillisecondCounterHiRes() - wallStart) / 1000.0;
    return (threadCpuSeconds() - cpuStart) / wallSeconds * 100.0;
}

enum class IdleEditorWindow
{
    welcomeTyping,     // nothing selected: the inspector types its welcome text, an animation of its own
    stepSelected,      // the inspector shows a step, and nothing moves at all
    hiddenByItsHost,   // embedded in a host's window that the host has hidden, as a host that
                       // closes a plug-in's window by hiding it (Ardour) leaves it
};

/** A host's plug-in window: a desktop window the editor is embedded in as a child window, as a
    host embeds a plug-in's view. */
class EditorBenchHostWindow final : public juce::Component
{
public:
    explicit EditorBenchHostWindow (int tracks)
    {
        setOpaque (true);
        setSize (PluginEditor::defaultWidth, PluginEditor::defaultHeightFor (tracks));
        addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        setVisible (true);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }
};

/** An open editor in a desktop window on a project of 1 or 64 tracks with nothing changing, its timer
    running and the message loop serving it for two seconds as a host's does: the message thread's
    CPU time over the wall time, paints and window-system events included, less what the same loop
    costs with the processor but without the editor. Counts the paints and what the editor's process asks of the X server: its
    requests, and the round trips among them, in which the message thread waits for the server.
    Needs a display. */
void BM_EditorIdleWindowShareOfOneCore (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        state.SkipWithError ("needs a display (run under xvfb-run)");
        return;
    }

    const auto kind = static_cast<IdleEditorWindow> (state.range (0));
    const auto tracks = static_cast<int> (state.range (1));
    std::unique_ptr<EditorBenchHostWindow> hostWindow;

    if (kind == IdleEditorWindow::hiddenByItsHost)
    {
        hostWindow = std::make_unique<EditorBenchHostWindow> (tracks);
        // Its first paint is no idle cost either.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (500);
        hostWindow->setVisible (false);
    }

    // Neither the processor's own timers nor the host's hidden window are costs of the editor.
    auto processor = makeBenchProcessor (tracks);
    const auto withoutEditorPercent = messageLoopSharePercent (2000);
    PluginEditor editor (*processor);

    if (kind == IdleEditorWindow::stepSelected)
        editor.selectStepForInspector (0, 0);

    EditorBenchPaintCounter paintCounter;
    editor.addAndMakeVisible (paintCounter);
    paintCounter.setBounds (editor.getLocalBounds());
    editor.setVisible (true);

    if (hostWindow != nullptr)
    {
        hostWindow->setVisible (true);
        editor.addToDesktop (0, hostWindow->getWindowHandle());
    }
    else
    {
        editor.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    }

    // The first paints and the rows' first pushes are not the idle cost.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (500);

    if (hostWindow != nullptr)
    {
        hostWindow->setVisible (false);
        // However the editor learns that it is hidden, it has learnt it by now.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);
    }

   #if JUCE_LINUX
    const bench::XRequestCounter requestCounter (editor.getWindowHandle());
    const auto countsBefore = requestCounter.counts();
   #endif
    paintCounter.paints = 0;
    double withEditorPercent = 0.0;

    for (auto _ : state)
        withEditorPercent += messageLoopSharePercent (2000);

    const auto seconds = 2.0 * static_cast<double> (state.iterations());
    withEditorPercent /= static_cast<double> (state.iterations());
    state.counters["paintsPerSecond"] = paintCounter.paints / seconds;
    state.counters["withoutEditorPercent"] = withoutEditorPercent;
    state.counters["shareOfOneCorePercent"] = withEditorPercent - withoutEditorPercent;

   #if JUCE_LINUX
    if (requestCounter.isRecording())
    {
        const auto counted = requestCounter.counts() - countsBefore;
        state.counters["xRequestsPerSecond"] = static_cast<double> (counted.requests()) / seconds;
        state.counters["xRoundTripsPerSecond"] = static_cast<double> (counted.roundTrips) / seconds;
        state.SetLabel (requestCounter.describeRequests (counted, seconds).toStdString());
    }
   #endif
}
BENCHMARK (BM_EditorIdleWindowShareOfOneCore)
    ->Unit (benchmark::kMillisecond)
    ->Iterations (2)
    ->ArgNames ({ "window", "tracks" })
    ->ArgsProduct ({ { static_cast<int> (IdleEditorWindow::welcomeTyping), static_cast<int> (IdleEditorWindow::stepSelected),
                       static_cast<int> (IdleEditorWindow::hiddenByItsHost) },
                     { 1, 64 } });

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
