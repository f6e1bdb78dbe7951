#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/Vst3HostHarness.h"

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
TEST (PluginEditorInVst3Host, ClosesWhenAnotherThreadTearsTheHostsEditorDown)
{
    // A validator's teardown thread deletes its editor window, which removes and releases the
    // plug-in's view there. JUCE's hosting code needs the host's message manager lock for that;
    // the plug-in's wrapper then takes its own lock and deletes the editor on the calling thread,
    // which waits until the message thread (pumping here) lets it in.
    test::Vst3HostHarness host (test::sequencerBundle(), editorHostRateHz, editorHostBlockSamples);
    ASSERT_TRUE (host.isLoaded());

    for (int round = 0; round < 3; ++round)
    {
        ASSERT_TRUE (host.openEditor());
        test::pumpMessagesFor (50);   // a few of the editor's ticks
        std::atomic<bool> closed { false };

        std::thread teardown ([&]
        {
            const juce::MessageManagerLock lock;
            host.closeEditor();
            closed.store (true);
        });

        const auto finished = test::pumpMessagesUntil ([&] { return closed.load(); }, 20000);
        teardown.join();
        ASSERT_TRUE (finished);
        EXPECT_FALSE (host.isEditorOpen());
        host.processBlock (editorHostBlockSamples);
    }

    // The plug-in still opens its editor on the message thread afterwards.
    ASSERT_TRUE (host.openEditor());
    EXPECT_EQ (host.getEditor()->getWidth(), 1600);
    host.closeEditor();
}
} // namespace quenova
