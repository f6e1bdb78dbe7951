#include "hosting/AuthoringPreviewRunner.h"
#include "hosting/HostedPluginRuntime.h"

#include "support/FixtureBundles.h"
#include "support/ManualScheduler.h"
#include "support/MessagePump.h"
#include "support/TestInstrumentLoader.h"
#include "support/TestInstrumentModule.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
constexpr double vst3EditorSampleRateHz = 48000.0;
constexpr int vst3EditorBlockSamples = 64;

int threadsOfThisProcess()
{
    return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories);
}

/** The real VST3 test instrument, prepared and audible, and a window to show its editor in. */
class HostedPluginRuntimeVst3EditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        runtime.setSchedulerForTesting (clock);
        runtime.onRenderPrepared = [this] (HostedPluginRuntime::RenderPreparationToken token, HostedPluginRuntime::PluginSnapshot)
        {
            runtime.markRenderReady (token);
        };

        runtime.prepare (vst3EditorSampleRateHz, vst3EditorBlockSamples, 2);
        ASSERT_TRUE (runtime.installChildPairForTesting (instrument.create (vst3EditorSampleRateHz, vst3EditorBlockSamples),
                                                         instrument.create (vst3EditorSampleRateHz, vst3EditorBlockSamples), instrument.description)
                         .succeeded);
        runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
        clock.advance (500);

        // The window is a visible top-level component, not put on the desktop: on a bare virtual
        // display (no window manager) the framework's windowing names atoms that do not exist
        // and the X server ends the process.
        window.setBounds (0, 0, 400, 300);
        window.setVisible (true);
    }

    int visibleEditors()
    {
        const auto activity = runtime.getAuthoringPreviewActivity();
        return activity != nullptr ? activity->visibleEditorCount.load() : -1;
    }

    /** What the editor-window controller does: mount, create, show, poll and finish. */
    std::unique_ptr<juce::AudioProcessorEditor> openEditor()
    {
        const auto mountId = runtime.beginCurrentEditorMount (false);

        if (mountId == 0)
            return nullptr;

        auto editor = runtime.createCurrentEditor (mountId);

        if (editor == nullptr)
            return nullptr;

        window.addAndMakeVisible (*editor);

        const auto closed = test::pumpMessagesUntil ([this, mountId]
        {
            const auto poll = runtime.pollCurrentEditorMount (mountId);
            return poll.open && poll.settled && runtime.finishCurrentEditorMount (mountId, poll.changeCount, poll.authoringRevision);
        });

        return closed ? std::move (editor) : nullptr;
    }

    test::TestInstrumentLoader instrument { test::testInstrumentBundle() };
    test::TestInstrumentModule module;
    test::ManualScheduler clock;
    HostedPluginRuntime runtime;
    juce::Component window;
};

TEST_F (HostedPluginRuntimeVst3EditorTest, OpeningAndClosingAHundredTimesLeavesNothingBehind)
{
    // The first opening starts what lives as long as the process (the framework's timer thread).
    {
        auto editor = openEditor();
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (visibleEditors(), 1);
    }

    ASSERT_EQ (visibleEditors(), 0);
    const auto threads = threadsOfThisProcess();
    const auto peers = juce::ComponentPeer::getNumPeers();
    const auto desktopComponents = juce::Desktop::getInstance().getNumComponents();
    const auto instances = module.liveInstances();
    ASSERT_EQ (instances, 2);

    for (int i = 0; i < 100; ++i)
    {
        SCOPED_TRACE (i);
        auto editor = openEditor();
        ASSERT_NE (editor, nullptr);
        ASSERT_EQ (visibleEditors(), 1);
        ASSERT_FALSE (runtime.isEditorMountQuarantining());
        editor.reset();
        ASSERT_EQ (visibleEditors(), 0);
    }

    test::pumpMessagesFor (20);
    EXPECT_EQ (module.liveInstances(), instances);
    EXPECT_EQ (juce::ComponentPeer::getNumPeers(), peers);
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), desktopComponents);
    EXPECT_EQ (window.getNumChildComponents(), 0);
    EXPECT_EQ (threadsOfThisProcess(), threads);
    EXPECT_EQ (runtime.createCurrentEditor (0) != nullptr, true) << "the child has no editor left open";
}

TEST_F (HostedPluginRuntimeVst3EditorTest, AnEditorOfAReplacedChildKeepsItsInstanceUntilItCloses)
{
    auto editor = openEditor();
    ASSERT_NE (editor, nullptr);
    const auto instances = module.liveInstances();

    runtime.clear();
    test::pumpMessagesUntil ([this] { return runtime.getRetiredPairCount() == 0; });
    EXPECT_GE (module.liveInstances(), 1) << "the editor's instance stays";

    const auto beforeClose = module.liveInstances();
    editor.reset();
    EXPECT_EQ (module.liveInstances(), beforeClose - 1);
    EXPECT_LT (module.liveInstances(), instances);
}
} // namespace
} // namespace quenova

namespace quenova
{
namespace
{
/** The instrument whose editor moves "level" to 0.9 a turn after it is made. */
class HostedPluginRuntimeVst3MovingEditorTest : public HostedPluginRuntimeVst3EditorTest
{
protected:
    HostedPluginRuntimeVst3MovingEditorTest() { ::setenv ("QUENOVA_TEST_INSTRUMENT_VARIANT", "editorMovesLevel", 1); }
    ~HostedPluginRuntimeVst3MovingEditorTest() override { ::unsetenv ("QUENOVA_TEST_INSTRUMENT_VARIANT"); }

    float level() { return runtime.getParameterNormalized ("Level").value_or (-1.0f); }
};

TEST_F (HostedPluginRuntimeVst3MovingEditorTest, WhatTheEditorPushesWhileMountedIsRevertedAndNeverCaptured)
{
    auto editor = openEditor();
    ASSERT_NE (editor, nullptr);
    test::pumpMessagesFor (20);
    EXPECT_FLOAT_EQ (level(), 0.5f);
    EXPECT_TRUE (runtime.drainParameterChanges().empty());
    editor.reset();

    // Without a mount the same push sticks and is taken for the user's edit.
    clock.advance (500);
    auto unmounted = runtime.createCurrentEditor (0);
    ASSERT_NE (unmounted, nullptr);
    ASSERT_TRUE (test::pumpMessagesUntil ([this] { return level() > 0.8f; }));
    clock.advance (500);
    EXPECT_FALSE (runtime.drainParameterChanges().empty());
}
} // namespace
} // namespace quenova
