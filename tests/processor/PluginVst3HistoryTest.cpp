#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/Vst3HostHarness.h"

#include <gtest/gtest.h>

// The host's undo through a real host path: JUCE's VST3 hosting loads the probe bundle (the
// product's processor with exported calls standing in for the editor). The host records every
// change of "State Revision" and undoes it by writing the earlier value back, as a host's undo
// does; the plug-in restores that state on its message thread, which the test pumps.

namespace quenova::test
{
namespace
{
    constexpr double historyRateHz = 48000.0;
    constexpr int historyBlockSamples = 512;

    class HistoryProbe
    {
    public:
        HistoryProbe()
        {
            const auto binaries = juce::File (sequencerProbeBundle()).getChildFile ("Contents")
                                      .findChildFiles (juce::File::findFiles, true, "*.so");

            if (binaries.size() == 1 && library.open (binaries.getFirst().getFullPathName()))
            {
                toggleStepFunction = reinterpret_cast<int (*) (int, int)> (library.getFunction ("quenovaProbeToggleStep"));
                navigateFunction = reinterpret_cast<int (*) (int)> (library.getFunction ("quenovaProbeNavigateHistory"));
                dragMacroFunction = reinterpret_cast<int (*) (int, float)> (library.getFunction ("quenovaProbeDragMacro"));
            }
        }

        bool isOpen() const noexcept { return toggleStepFunction != nullptr && navigateFunction != nullptr && dragMacroFunction != nullptr; }
        bool toggleStep (int step) { return toggleStepFunction (0, step) == 1; }
        bool navigate (int direction) { return navigateFunction (direction) == 1; }
        bool dragMacro (int macro, float value) { return dragMacroFunction (macro, value) == 1; }

    private:
        juce::DynamicLibrary library;
        int (*toggleStepFunction) (int, int) = nullptr;
        int (*navigateFunction) (int) = nullptr;
        int (*dragMacroFunction) (int, float) = nullptr;
    };

    struct HostedProbe
    {
        HostedProbe()
        {
            if (host.isLoaded())
            {
                revision = host.findParameter ("State Revision");
                macro = host.findParameter ("MOD 1");
            }
        }

        bool isReady() const { return host.isLoaded() && probe.isOpen() && revision != nullptr && macro != nullptr; }

        /** The revision the host last recorded for the plug-in. */
        int hostRevision() const { return juce::roundToInt (revision->getValue() * 65535.0f); }

        /** The host's undo or redo of a recorded revision change. */
        void hostSetsRevision (int value) { revision->setValueNotifyingHost (static_cast<float> (value) / 65535.0f); }

        bool pumpUntilState (const juce::MemoryBlock& expected)
        {
            return pumpMessagesUntil ([&] { return host.getState() == expected; });
        }

        Vst3HostHarness host { sequencerProbeBundle(), historyRateHz, historyBlockSamples };
        HistoryProbe probe;
        juce::AudioProcessorParameter* revision = nullptr;
        juce::AudioProcessorParameter* macro = nullptr;
    };
} // namespace

TEST (PluginVst3History, TheHostsUndoAndRedoOfStateRevisionRestoreTheRecordedStates)
{
    HostedProbe hosted;
    ASSERT_TRUE (hosted.isReady());
    const auto initial = hosted.host.getState();

    ASSERT_TRUE (hosted.probe.toggleStep (2));
    pumpMessagesFor (20);
    EXPECT_EQ (hosted.hostRevision(), 1) << "the host recorded the change";
    const auto first = hosted.host.getState();
    EXPECT_NE (first, initial);

    ASSERT_TRUE (hosted.probe.toggleStep (5));
    pumpMessagesFor (20);
    EXPECT_EQ (hosted.hostRevision(), 2);
    const auto second = hosted.host.getState();

    hosted.hostSetsRevision (1);
    EXPECT_TRUE (hosted.pumpUntilState (first));
    hosted.hostSetsRevision (0);
    EXPECT_TRUE (hosted.pumpUntilState (initial));
    hosted.hostSetsRevision (2);
    EXPECT_TRUE (hosted.pumpUntilState (second));

    // A revision the plug-in never recorded restores nothing.
    hosted.hostSetsRevision (40);
    pumpMessagesFor (50);
    EXPECT_EQ (hosted.host.getState(), second);
}

TEST (PluginVst3History, ALocalUndoShowsTheHostTheRestoredValueAndTheHostCanUndoIt)
{
    HostedProbe hosted;
    ASSERT_TRUE (hosted.isReady());

    ASSERT_TRUE (hosted.probe.dragMacro (0, 0.6f));
    pumpMessagesFor (20);
    EXPECT_NEAR (hosted.macro->getValue(), 0.6f, 1.0e-4f);
    const auto dragged = hosted.host.getState();
    const auto revisionBefore = hosted.hostRevision();

    ASSERT_TRUE (hosted.probe.navigate (-1));
    pumpMessagesFor (20);
    EXPECT_NEAR (hosted.macro->getValue(), 0.0f, 1.0e-4f) << "the host's view follows the undo";
    EXPECT_NE (hosted.hostRevision(), revisionBefore) << "the undo is one recorded revision change";

    // The host's undo of that change returns to the state before the local undo.
    hosted.hostSetsRevision (revisionBefore);
    EXPECT_TRUE (hosted.pumpUntilState (dragged));
    EXPECT_TRUE (pumpMessagesUntil ([&] { return std::abs (hosted.macro->getValue() - 0.6f) < 1.0e-4f; }));
}
} // namespace quenova::test
