#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/Vst3HostHarness.h"
#include "ui/editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quenova
{
namespace
{
constexpr double editorHostRateHz = 48000.0;
constexpr int editorHostBlockSamples = 256;
} // namespace

TEST (PluginEditorInVst3Host, OpensResizesAndClosesTheSequencersOwnEditorRepeatedly)
{
    test::Vst3HostHarness host (test::sequencerBundle(), editorHostRateHz, editorHostBlockSamples);
    ASSERT_TRUE (host.isLoaded());

    const struct { int width, height; } sizes[] = { { 1280, 388 }, { 1920, 900 }, { 1600, 600 } };

    for (int round = 0; round < 3; ++round)
    {
        ASSERT_TRUE (host.openEditor());
        auto* hostView = host.getEditor();
        ASSERT_NE (hostView, nullptr);
        // Not the generic editor: the sequencer opens at its own default width.
        EXPECT_EQ (hostView->getWidth(), 1600);

        for (const auto& size : sizes)
        {
            hostView->setSize (size.width, size.height);
            test::pumpMessagesFor (10);
            EXPECT_EQ (hostView->getWidth(), size.width);
            EXPECT_EQ (hostView->getHeight(), size.height);
        }

        host.processBlock (editorHostBlockSamples);
        host.closeEditor();
    }
}

TEST (PluginEditorInVst3Host, ClosesCleanlyWhileAnotherThreadProcesses)
{
    test::Vst3HostHarness host (test::sequencerBundle(), editorHostRateHz, editorHostBlockSamples);
    ASSERT_TRUE (host.isLoaded());
    std::atomic<bool> running { true };

    // The host's audio thread keeps processing while the editor comes and goes, as a validator
    // that opens and destroys editors during playback does.
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (host.plugin().getTotalNumOutputChannels(), editorHostBlockSamples);
        juce::MidiBuffer midi;

        while (running.load())
            host.processInto (buffer, midi);
    });

    for (int round = 0; round < 4; ++round)
    {
        ASSERT_TRUE (host.openEditor());
        host.getEditor()->setSize (1280 + 100 * round, 388 + 100 * round);
        test::pumpMessagesFor (10);
        host.closeEditor();
    }

    running.store (false);
    audio.join();
    EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 0);
}
TEST (PluginEditorInVst3Host, ATeardownThreadDeletesTheEditorUnderTheMessageLockAsTheWrapperDoes)
{
    // On Linux the VST3 wrapper deletes the editor's window on whichever thread releases the
    // plug-in's view, holding the plug-in's message manager lock meanwhile; a validator's teardown
    // thread does so. (Driven through the VST3 harness this deadlocks in the framework: its
    // hosting code needs the host's lock to delete the host window, and with that held the message
    // thread cannot let the wrapper take its own.) Here the editor, on the desktop mid-drag, dies
    // as the wrapper deletes it: on another thread, under the lock, while the audio thread runs.
    PluginProcessor processor;
    processor.prepareToPlay (editorHostRateHz, editorHostBlockSamples);
    ASSERT_TRUE (processor.insertTrackAfter (0, true));
    auto window = std::make_unique<juce::Component>();
    auto editor = std::make_unique<PluginEditor> (processor);
    window->setSize (editor->getWidth(), editor->getHeight());
    window->addAndMakeVisible (*editor);
    window->addToDesktop (0);
    window->setVisible (true);
    test::pumpMessagesFor (100);   // a few ticks and paints

    auto* output = dynamic_cast<RotarySlider*> (editor->findChildWithID ("output"));
    ASSERT_NE (output, nullptr);
    const auto nodes = processor.getLocalHistoryPosition().nodeCount;
    output->onDragStart();
    output->setValue (-20.0, juce::sendNotificationSync);

    std::atomic<bool> running { true }, deleted { false };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, editorHostBlockSamples);
        juce::MidiBuffer midi;

        while (running.load())
            processor.processBlock (buffer, midi);
    });
    std::thread teardown ([&]
    {
        const juce::MessageManagerLock lock;
        editor.reset();
        window.reset();
        deleted.store (true);
    });

    const auto finished = test::pumpMessagesUntil ([&] { return deleted.load(); }, 20000);
    teardown.join();
    running.store (false);
    audio.join();
    ASSERT_TRUE (finished);

    // The drag's gesture ended with the editor: the next edit is a step of its own.
    EXPECT_EQ (processor.getLocalHistoryPosition().nodeCount, nodes + 1);
    ASSERT_TRUE (processor.setTrackVolumeDecibels (0, 2.0f));
    EXPECT_EQ (processor.getLocalHistoryPosition().nodeCount, nodes + 2);
    EXPECT_FALSE (processor.noteEntryHold.load());
    processor.releaseResources();
}
} // namespace quenova
