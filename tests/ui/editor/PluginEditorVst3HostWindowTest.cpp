#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/Vst3HostHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

// The sequencer's editor as a strict validator and a host put it through, in a real host window
// on the desktop: only there does the host embed the plug-in's view and pass its sizes on to it.

namespace quenova
{
namespace
{
constexpr double hostWindowRateHz = 48000.0;
constexpr int hostWindowBlockSamples = 256;

/** The host's audio thread: processes blocks with notes in them, as fast as it can, until
    stopped, and remembers whether any output sample was not finite. */
class HostWindowAudioThread
{
public:
    explicit HostWindowAudioThread (test::Vst3HostHarness& hostToRun)
        : host (hostToRun), thread ([this] { run(); })
    {
    }

    ~HostWindowAudioThread() { stop(); }

    void stop()
    {
        running.store (false);

        if (thread.joinable())
            thread.join();
    }

    bool wroteOnlyFiniteSamples() const noexcept { return ! wroteNonFinite.load(); }
    int blocksProcessed() const noexcept { return blocks.load(); }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (host.plugin().getTotalNumOutputChannels(), hostWindowBlockSamples);
        juce::MidiBuffer midi;
        midi.ensureSize (256);   // the loop adds and clears events without allocating again

        for (int block = 0; running.load(); ++block)
        {
            midi.clear();

            if (block % 8 == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, 48 + block % 24, 0.8f), 0);
            else if (block % 8 == 4)
                midi.addEvent (juce::MidiMessage::allNotesOff (1), 0);

            host.processInto (buffer, midi);
            checkFinite (buffer);
            blocks.fetch_add (1);
        }
    }

    void checkFinite (const juce::AudioBuffer<float>& buffer) noexcept
    {
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            for (int sample = 0; sample < buffer.getNumSamples(); ++sample)
                if (! std::isfinite (buffer.getSample (channel, sample)))
                    wroteNonFinite.store (true);
    }

    test::Vst3HostHarness& host;
    std::atomic<bool> running { true }, wroteNonFinite { false };
    std::atomic<int> blocks { 0 };
    std::thread thread;
};

/** Puts the host's view of the plug-in's editor on the desktop as a host's plug-in window. */
void showHostWindow (juce::Component& hostView)
{
    hostView.addToDesktop (juce::ComponentPeer::windowIsTemporary);
    hostView.setVisible (true);
}
} // namespace

TEST (PluginEditorInVst3HostWindow, OpensAndClosesManyTimesWhileTheAudioThreadPlaysNotes)
{
    test::Vst3HostHarness host (test::sequencerBundle(), hostWindowRateHz, hostWindowBlockSamples);
    ASSERT_TRUE (host.isLoaded());
    HostWindowAudioThread audio (host);

    for (int round = 0; round < 24; ++round)
    {
        ASSERT_TRUE (host.openEditor()) << "round " << round;
        auto* hostView = host.getEditor();
        ASSERT_NE (hostView, nullptr);
        showHostWindow (*hostView);

        // Every few rounds long enough for the editor's ticks to run against the playing engine;
        // the others close at once, as a validator's quick open and close does.
        test::pumpMessagesFor (round % 4 == 0 ? 120 : 5);
        EXPECT_EQ (hostView->getWidth(), 1600);
        host.closeEditor();
    }

    const auto blocksWithEditors = audio.blocksProcessed();
    test::pumpMessagesFor (20);
    audio.stop();

    EXPECT_GT (blocksWithEditors, 0);
    EXPECT_TRUE (audio.wroteOnlyFiniteSamples());
    EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 0);
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), 0);
}

TEST (PluginEditorInVst3HostWindow, AHostWindowResizedAcrossTheLimitsStaysWithinThem)
{
    test::Vst3HostHarness host (test::sequencerBundle(), hostWindowRateHz, hostWindowBlockSamples);
    ASSERT_TRUE (host.isLoaded());
    HostWindowAudioThread audio (host);
    ASSERT_TRUE (host.openEditor());
    auto* hostView = host.getEditor();
    ASSERT_NE (hostView, nullptr);
    showHostWindow (*hostView);
    test::pumpMessagesFor (20);

    // What the host asks for, and what the editor's limits (1280-1920 x 388-900) leave of it.
    const struct { int askedWidth, askedHeight, width, height; } cases[] = {
        { 1280, 388, 1280, 388 },   // the smallest
        { 1920, 900, 1920, 900 },   // the largest
        { 640, 200, 1280, 388 },    // below both limits
        { 4000, 3000, 1920, 900 },  // beyond both limits
        { 100, 2000, 1280, 900 },   // too narrow and too tall
        { 1700, 1, 1700, 388 },     // a width within, a height far below
        { 1, 1, 1280, 388 },
        { 1600, 600, 1600, 600 },   // back within
    };

    for (const auto& c : cases)
    {
        hostView->setSize (c.askedWidth, c.askedHeight);
        test::pumpMessagesFor (10);
        EXPECT_EQ (hostView->getWidth(), c.width) << "asked " << c.askedWidth << " x " << c.askedHeight;
        EXPECT_EQ (hostView->getHeight(), c.height) << "asked " << c.askedWidth << " x " << c.askedHeight;
    }

    host.closeEditor();
    audio.stop();
    EXPECT_TRUE (audio.wroteOnlyFiniteSamples());
}

TEST (PluginEditorInVst3HostWindow, TheInstanceGoesRightAfterItsOpenWindowWithNoMessageBetween)
{
    // A host tearing down a session deletes the plug-in's window and then the plug-in at once,
    // without running its message loop in between: nothing the editor left pending (its timer,
    // an asynchronous update, a posted call) may reach the plug-in after it is gone. (The
    // plug-in's own copy of the framework may log an assertion here, which this program cannot
    // catch: once the last view has gone, its VST3 wrapper shuts its desktop down on the host's
    // thread while its own message thread runs, with a mouse update that the window's removal
    // queued still pending.)
    auto host = std::make_unique<test::Vst3HostHarness> (test::sequencerBundle(), hostWindowRateHz,
                                                         hostWindowBlockSamples);
    ASSERT_TRUE (host->isLoaded());
    auto audio = std::make_unique<HostWindowAudioThread> (*host);
    std::unique_ptr<juce::AudioProcessorEditor> hostView (host->plugin().createEditorIfNeeded());
    ASSERT_NE (hostView, nullptr);
    showHostWindow (*hostView);
    test::pumpMessagesFor (150);   // ticks, paints and resizes pending

    hostView->setSize (1800, 700);   // leaves the resize's own work queued
    hostView.reset();
    audio->stop();   // a host stops processing before it releases the plug-in
    host->plugin().releaseResources();
    host.reset();
    audio.reset();

    test::pumpMessagesFor (100);   // whatever was queued runs now, against nothing
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), 0);
}
} // namespace quenova
