/*
 * Checks what the processor shows its host and which work it leaves to which thread. The first
 * tests pin the parameters, the fixed host answers and the track bookkeeping. The host-thread
 * tests use a rig to show that reset and the non-realtime switch do not wait for the configuration
 * lock, and that their effects arrive later, through the next audio block or through pumped
 * messages. Latency changes follow the same pattern but also wait for the host to stop. The last
 * tests cover the play head that drives the sequencer when the processor runs standalone.
 */
#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"
#include "processor/ProcessorRig.h"
#include "processor/StandalonePlayHead.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

namespace quenova
{
namespace
{
using test::ProcessorRig;

/** Runs `call` on another thread while the test holds `mutex`: true when it returned anyway. */
template <typename Mutex, typename Call>
bool returnsWhileHeld (Mutex& mutex, Call&& call)
{
    // The mutex is taken before the other thread starts, so a call that needs it cannot become
    // ready during the wait. Ten seconds is only the upper limit: a call that returns promptly
    // ends the wait at once.
    const std::scoped_lock held (mutex);
    auto done = std::async (std::launch::async, std::forward<Call> (call));
    return done.wait_for (std::chrono::seconds (10)) == std::future_status::ready;
}
} // namespace

TEST (PluginProcessorParameters, TheHostSeesOutputEightMacrosTheStateRevisionAndPlayInThatOrder)
{
    PluginProcessor processor;
    const auto& parameters = processor.getParameters();
    // One gain, eight macros, the state revision and play make eleven.
    ASSERT_EQ (parameters.size(), 11);

    std::vector<juce::String> ids, names;

    for (auto* parameter : parameters)
    {
        // The parameter ID is declared on this JUCE class and not on the plain parameter base,
        // hence the cast. A null result would mean a parameter that has no ID.
        const auto* withId = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter);
        ASSERT_NE (withId, nullptr);
        ids.push_back (withId->getParameterID());
        names.push_back (parameter->getName (100));
    }

    // Comparing whole lists fixes the order as well as the spelling. A host that addresses
    // parameters by index would otherwise apply its automation to the wrong one.
    EXPECT_EQ (ids, (std::vector<juce::String> { "outputGain", "modulationSource1", "modulationSource2", "modulationSource3",
                                                 "modulationSource4", "modulationSource5", "modulationSource6",
                                                 "modulationSource7", "modulationSource8", "stateRevision", "play" }));
    EXPECT_EQ (names.front(), "Output");
    // The gain takes index 0, so a macro's number equals its index.
    EXPECT_EQ (names[8], "MOD 8");
    EXPECT_EQ (names[9], "State Revision");
    EXPECT_EQ (names[10], "Play");

    auto* gain = processor.getOutputGainParameter();
    EXPECT_EQ (gain->getLabel(), "dB");
    EXPECT_EQ (gain->range.start, -60.0f);
    EXPECT_EQ (gain->range.end, 0.0f);
    EXPECT_NEAR (gain->range.convertFrom0to1 (0.5f), -12.0f, 0.01f);   // the skew centres on -12 dB
    EXPECT_EQ (gain->get(), 0.0f);

    // The base-class pointer gives access to getText. A macro value of 0.5 is shown as a
    // percentage, and the length limit of 3 does not shorten the text.
    juce::AudioProcessorParameter* macro = processor.getMacroSourceParameter (0);
    EXPECT_EQ (macro->getText (0.5f, 3), "50.0%");
    EXPECT_EQ (macro->getLabel(), "%");
    // Parsing divides by 100 and copes with a trailing sign, so "12.5 %" gives 0.125. The value
    // may leave the 0 to 1 range, so callers must not rely on a limit here.
    EXPECT_EQ (PluginProcessor::macroSourceValueFromText ("150"), 1.5f) << "not clamped here";
    EXPECT_EQ (PluginProcessor::macroSourceValueFromText ("no digits"), 0.0f);
    EXPECT_EQ (PluginProcessor::macroSourceValueFromText ("12.5 %"), 0.125f);

    auto* revision = processor.getStateRevisionParameter();
    // The text is a fixed word even for 0.7, so the host does not show the counter as a number.
    EXPECT_EQ (static_cast<juce::AudioProcessorParameter*> (revision)->getText (0.7f, 10), "Internal");
    EXPECT_EQ (revision->getRange().getEnd(), 65535);
    EXPECT_TRUE (processor.getPlayParameter()->get());
    // JUCE orders Audio Unit parameters by version hint, so changing either hint could move
    // parameters in those hosts.
    EXPECT_EQ (processor.getPlayParameter()->getVersionHint(), 2);
    EXPECT_EQ (revision->getVersionHint(), 1);
}

TEST (PluginProcessorParameters, TheStateRevisionIsNotAutomatableWhileTheOthersAre)
{
    // It is written inside gestures: a host recording automation would replay undo restores.
    PluginProcessor processor;
    EXPECT_FALSE (processor.getStateRevisionParameter()->isAutomatable());
    EXPECT_TRUE (processor.getOutputGainParameter()->isAutomatable());
    EXPECT_TRUE (processor.getMacroSourceParameter (7)->isAutomatable());
    EXPECT_TRUE (processor.getPlayParameter()->isAutomatable());
}

TEST (PluginProcessorParameters, OnlyARealChangeOfPlayDecidesIt)
{
    PluginProcessor processor;
    auto* play = processor.getPlayParameter();
    // Play starts on, so writing 1.0 repeats the current value and leaves the flag alone. The
    // write of 0.0 is the first real change.
    play->setValueNotifyingHost (1.0f);
    EXPECT_FALSE (processor.playDecided.load());
    play->setValueNotifyingHost (0.0f);
    EXPECT_TRUE (processor.playDecided.load());
}

TEST (PluginProcessorParameters, OutputGainBecomesLinearAndSilentAtMinus60)
{
    // The formula alone would give 0.001 at -60 dB, but the bottom of the range means full
    // silence. Lower values and NaN end at 0 too, which keeps a NaN from spreading through the
    // mix.
    EXPECT_EQ (PluginProcessor::outputGainDecibelsToLinear (-60.0f), 0.0f);
    EXPECT_EQ (PluginProcessor::outputGainDecibelsToLinear (-80.0f), 0.0f);
    EXPECT_EQ (PluginProcessor::outputGainDecibelsToLinear (std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_FLOAT_EQ (PluginProcessor::outputGainDecibelsToLinear (0.0f), 1.0f);
    // Above the floor the usual conversion applies: 10 to the power of -6/20 is about 0.501187.
    EXPECT_NEAR (PluginProcessor::outputGainDecibelsToLinear (-6.0f), 0.501187f, 1.0e-6f);
}

TEST (PluginProcessorHostAnswers, TheSmallQuestionsHaveFixedAnswers)
{
    PluginProcessor processor;
    EXPECT_EQ (processor.getName(), "Quenova Sequencer");
    EXPECT_TRUE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    // There is one program, yet index 5 is answered with the same name instead of an error.
    EXPECT_EQ (processor.getProgramName (5), "Default");
    // This only says that outputs can grow in principle. An actual addBus call is still refused
    // while no bus window is open.
    EXPECT_TRUE (processor.canAddBus (false));
    EXPECT_FALSE (processor.canAddBus (true));
    EXPECT_FALSE (processor.canRemoveBus (false));
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);   // no child: the longest child tail
    // The bus controller is itself the object handed to JUCE's VST3 wrapper.
    EXPECT_EQ (processor.getVST3ClientExtensions(), &processor.getOutputBusController());
    EXPECT_EQ (processor.getTotalNumInputChannels(), 0);
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "MAIN");
}

TEST (PluginProcessorTracks, TheFirstTrackListensOnChannelOneAndNewTracksOnNone)
{
    PluginProcessor processor;
    const auto first = processor.getTrackRuntime (0);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->midiInputChannel.load(), 1);
    EXPECT_TRUE (first->latencyCallbacksEnabled.load());
    EXPECT_EQ (first->id, 1u);

    // The new runtime takes the next id but is not part of the track layout, which is why index 1
    // still gives null below.
    const auto made = processor.createTrackRuntime();
    EXPECT_EQ (made->midiInputChannel.load(), 0);
    EXPECT_EQ (made->id, 2u);
    EXPECT_FALSE (made->hostStateCallbacksEnabled.load());
    EXPECT_NE (made->engine->getOrderSeed(), first->engine->getOrderSeed());

    EXPECT_EQ (processor.getTrackRuntime (1), nullptr);
    // A negative index gets an empty or false answer from each of these getters, so it needs no
    // check by the caller.
    EXPECT_EQ (processor.getTrackRuntime (-1), nullptr);
    EXPECT_EQ (processor.getStatusText (-1), juce::String());
    EXPECT_EQ (processor.getStatusText (0), "No child instrument loaded");
    EXPECT_FALSE (processor.hasHostedPlugin (-1));
    EXPECT_FALSE (processor.hasQuarantineDeferredChildRestore (-1));
}

TEST (PluginProcessorTracks, AChildChangedCallbackAfterTheProcessorIsGoneOnlyRaisesTheChildGeneration)
{
    auto processor = std::make_unique<PluginProcessor>();
    const auto track = processor->getTrackRuntime (0);
    const auto before = track->childGeneration.load();
    processor.reset();   // the track outlives the processor through this copy
    // The callback is fired by hand with the processor gone. The counter belongs to the track, so
    // it can still go up by one.
    track->engine->notifyTopologyChanged();
    EXPECT_EQ (track->childGeneration.load(), before + 1);
}

TEST (PluginProcessorTracks, HostedLoadStateAnswersOnlyForTheCurrentLayout)
{
    PluginProcessor processor;
    // The token ties a track index to the layout it was read from. When it does not match, the
    // answer is marked invalid instead of describing whichever track now holds that index.
    const auto token = processor.getTrackLayoutRevision();
    const auto state = processor.getHostedPluginLoadState (0, token);
    EXPECT_TRUE (state.valid);
    EXPECT_FALSE (state.hasPlugin);
    EXPECT_FALSE (state.busy);

    const auto stale = processor.getHostedPluginLoadState (0, token + 1);
    EXPECT_FALSE (stale.valid);
    EXPECT_FALSE (processor.loadPluginFromFileIfTopologyMatches (0, token + 1, juce::File()));
}

//==============================================================================
TEST (PluginProcessorHostThreads, ResetTakesNoConfigurationLockAndLeavesTrackAudioStateToTheAudioThread)
{
    ProcessorRig rig;
    auto& processor = *rig.processor;
    auto track = rig.addLevelTrack (1.0f);
    // One block primes the gains, so the check after reset has a state that could be lost.
    rig.process (256);
    ASSERT_TRUE (track->gainsPrimed);
    const auto delayGeneration = track->delayGeneration;
    const auto engineResets = track->engine->getPlayheadResetCount();

    // The reset runs on another thread while this one holds the configuration mutex.
    EXPECT_TRUE (returnsWhileHeld (PluginProcessorTestAccess::configurationMutex (processor), [&] { processor.reset(); }));
    EXPECT_TRUE (track->gainsPrimed) << "reset must not touch the track's audio fields itself";
    EXPECT_EQ (track->delayGeneration, delayGeneration);

    // The audio thread takes its part at the next block, the latency timer the engines' part.
    rig.process (256);
    EXPECT_NE (track->delayGeneration, delayGeneration);
    // The timer callback runs on the message thread, so messages must be pumped for the engine's
    // reset to happen.
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return track->engine->getPlayheadResetCount() != engineResets; }));
}

TEST (PluginProcessorHostThreads, SetNonRealtimeTakesNoConfigurationLockAndIsAppliedOffTheAudioThread)
{
    ProcessorRig rig;
    auto& processor = *rig.processor;

    EXPECT_TRUE (returnsWhileHeld (PluginProcessorTestAccess::configurationMutex (processor),
                                   [&] { processor.setNonRealtime (true); }));
    // The host's flag changes at once, while the processing configuration follows only when
    // messages are pumped. Code that reads the configuration can therefore see the old mode for a
    // short time.
    EXPECT_TRUE (processor.isNonRealtime());
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return processor.getProcessingConfiguration().nonRealtime; }));

    // The VST3 wrapper repeats the call before every block: an unchanged flag costs nothing.
    processor.setNonRealtime (true);
    processor.setNonRealtime (false);
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return ! processor.getProcessingConfiguration().nonRealtime; }));
}

TEST (PluginProcessorHostThreads, PrepareStartsTheLatencyTimerAndReleaseStopsIt)
{
    ProcessorRig rig;
    // The rig hands over a processor that is already prepared, so the timer is expected to run
    // from the start.
    EXPECT_TRUE (PluginProcessorTestAccess::isLatencyTimerRunning (*rig.processor));
    EXPECT_TRUE (rig.processor->getProcessingConfiguration().prepared);

    rig.processor->releaseResources();
    EXPECT_FALSE (PluginProcessorTestAccess::isLatencyTimerRunning (*rig.processor));
    EXPECT_FALSE (rig.processor->getProcessingConfiguration().prepared);
}

TEST (PluginProcessorHostThreads, ALatencyChangeWhileTheHostPlaysReachesTheHostOnlyOnceItStops)
{
    ProcessorRig rig;
    auto& processor = *rig.processor;
    // A latency of 480 is planted without a child that accounts for it, so the refresh below has a
    // change to hold back.
    PluginProcessorTestAccess::setReportedLatency (processor, 480);
    rig.process (256);
    // The flag is set from the play head while a block is processed, so a block has to run before
    // it can be checked.
    ASSERT_TRUE (processor.hostPlaying.load());

    processor.refreshHostedLatency();   // no child has latency any more: 0 is wanted
    EXPECT_EQ (processor.getReportedLatencySamples(), 480);
    EXPECT_TRUE (PluginProcessorTestAccess::isLatencyChangePending (processor));
    // Gives the timer time to run, so a change reported too early would show up in the next check.
    test::pumpMessagesFor (60);
    EXPECT_EQ (processor.getReportedLatencySamples(), 480) << "not while the host plays";

    // Changing the play head is not enough by itself: the next block carries the stop to the
    // processor, and pumped messages then let the latency fall to 0.
    rig.playHead.playing = false;
    rig.process (256);
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return processor.getReportedLatencySamples() == 0; }));
    EXPECT_EQ (processor.getLatencySamples(), 0);
}

//==============================================================================
TEST (StandalonePlayHead, RunsFromZeroAt120InFourFourWhilePlayIsOn)
{
    StandalonePlayHead playHead;
    // Samples passed while play is off are not counted: the first playing position below is still
    // 0.
    EXPECT_FALSE (playHead.advance (false, 480, 48000.0).getIsPlaying());

    // The position returned is that of the block's start. 24000 samples at 48000 Hz are 0.5 s, one
    // beat at 120 BPM, so this call gives 0.0 and the next gives 1.0.
    auto position = playHead.advance (true, 24000, 48000.0);
    EXPECT_TRUE (position.getIsPlaying());
    EXPECT_EQ (*position.getPpqPosition(), 0.0);
    EXPECT_EQ (*position.getBpm(), 120.0);
    EXPECT_EQ (position.getTimeSignature()->numerator, 4);

    position = playHead.advance (true, 24000, 48000.0);
    EXPECT_DOUBLE_EQ (*position.getPpqPosition(), 1.0);

    playHead.advance (false, 24000, 48000.0);
    EXPECT_EQ (*playHead.advance (true, 24000, 48000.0).getPpqPosition(), 0.0) << "PLAY on again starts from 0";
}

TEST (StandalonePlayHead, TheStandaloneProcessorPlaysItsPatternWithoutAHostTransport)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
    auto processor = std::make_unique<PluginProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    ASSERT_EQ (processor->wrapperType, juce::AudioProcessor::wrapperType_Standalone);
    // No play head is set on this processor, so tempo and position have to come from its own one.
    processor->prepareToPlay (48000.0, 512);

    auto track = PluginProcessorTestAccess::appendTrack (*processor, true, 0);
    // The sample is a constant 0.5 for 4800 frames, 0.1 s at this rate, so a step that sounds
    // stands well above the 0.1 limit checked below.
    track->engine->setSampleAsset (test::makeAsset ({ std::vector<float> (4800, 0.5f) }, 48000), "level", {});
    track->engine->setStepEnabled (0, true);
    track->engine->setStepEnabled (4, true);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    auto loudest = 0.0f;

    for (int block = 0; block < 60; ++block)   // 0.64 s: steps 0 to 5 at 120 BPM
    {
        processor->processBlock (buffer, midi);
        // Steps 0 and 4 sound for only part of the run, so the peak is kept over all blocks
        // instead of being read from the last one.
        loudest = std::max (loudest, buffer.getMagnitude (0, 0, 512));
    }

    EXPECT_TRUE (processor->sequencerRunning.load());
    // The tempo is stored as a whole number of thousandths, so 120 BPM reads as 120000.
    EXPECT_EQ (processor->hostTempoMilliBpm.load(), 120000);
    EXPECT_GT (loudest, 0.1f);
    // A step lasts 0.125 s at this tempo. The last block starts at 59 * 512 = 30208 samples, about
    // 0.629 s, which is just inside step 5.
    EXPECT_EQ (track->publishedHeardStep.load(), 5);

    processor->getPlayParameter()->setValueNotifyingHost (0.0f);
    // The running flag is checked after another block, which gives the processor the chance to
    // take up the changed parameter.
    processor->processBlock (buffer, midi);
    EXPECT_FALSE (processor->sequencerRunning.load());
}
} // namespace quenova
