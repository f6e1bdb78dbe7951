/*
 * Checks how the processor agrees on output buses with a host and routes tracks to them. Layout
 * support comes first, then growth of the outputs through a begin, add, end window, then the
 * difference between the outputs the tracks want and those the host has provided. The VST3 cases
 * add a further condition, activation by the host, and end with rendered audio that shows which
 * channels a track reaches. Two helpers play the host's part: one drives the bus window, the other
 * builds a processor under a chosen wrapper type.
 */
#include "processor/PluginProcessor.h"

#include "processor/ProcessorRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

namespace quenova
{
namespace
{
using test::ProcessorRig;

/** Grows the output buses as a host's bus-count setter does: window, additions, close. */
bool addOutputBuses (PluginProcessor& processor, int count)
{
    // A refused request returns before a bus is added and without the closing call.
    if (! processor.beginOutputBusChange (count))
        return false;

    // Each pass adds one bus, so going from 1 to 3 outputs takes two. A refusal must end the loop,
    // because the count would then stay put and the loop would not finish.
    while (processor.getBusCount (false) < count)
        if (! processor.addBus (false))
            break;

    // Reached after a refused addBus too, so the window does not stay open for later calls. The
    // count then tells the caller whether the growth was complete.
    processor.endOutputBusChange();
    return processor.getBusCount (false) == count;
}

std::unique_ptr<PluginProcessor> makeProcessorOfType (juce::AudioProcessor::WrapperType type)
{
    // JUCE gives this type to processors constructed afterwards on the same thread, so it is put
    // back to undefined right after construction. Otherwise later tests would build their
    // processors under it too.
    juce::AudioProcessor::setTypeOfNextNewPlugin (type);
    auto processor = std::make_unique<PluginProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    return processor;
}
} // namespace

TEST (PluginProcessorBuses, OnlyAStereoMainWithStereoOrDisabledExtrasAndNoInputIsSupported)
{
    using Set = juce::AudioChannelSet;
    // An empty list means no bus in that direction, which is a different case from a bus that is
    // present but disabled.
    const struct { const char* why; juce::Array<Set> inputs; juce::Array<Set> outputs; bool supported; } rows[] = {
        { "stereo main", {}, { Set::stereo() }, true },
        { "stereo main and two stereo extras", {}, { Set::stereo(), Set::stereo(), Set::stereo() }, true },
        { "a disabled extra", {}, { Set::stereo(), Set::disabled() }, true },
        { "mono main", {}, { Set::mono() }, false },
        { "disabled main", {}, { Set::disabled() }, false },
        { "an input bus", { Set::stereo() }, { Set::stereo() }, false },
        { "a 5.1 extra", {}, { Set::stereo(), Set::create5point1() }, false },
        { "no output bus", {}, {}, false },
    };

    PluginProcessor processor;

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses = row.inputs;
        layout.outputBuses = row.outputs;
        EXPECT_EQ (processor.isBusesLayoutSupported (layout), row.supported);
    }
}

TEST (PluginProcessorBuses, BusesAreAddedOnlyInsideTheHostsWindowAndNamedInOrder)
{
    PluginProcessor processor;
    EXPECT_FALSE (processor.addBus (false)) << "no window open";

    EXPECT_FALSE (processor.beginOutputBusChange (0)) << "fewer than the current count";
    EXPECT_FALSE (processor.beginOutputBusChange (PluginProcessor::maximumOutputBusCount + 1));

    ASSERT_TRUE (addOutputBuses (processor, 3));
    // Index 0 is the main bus, so the number in an extra's name equals its bus index.
    EXPECT_EQ (processor.getBus (false, 1)->getName(), "OUT 1");
    EXPECT_EQ (processor.getBus (false, 2)->getName(), "OUT 2");
    EXPECT_EQ (processor.getBus (false, 2)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (processor.getBus (false, 2)->isEnabled());
    EXPECT_EQ (processor.getAvailableOutputBusCount(), 3);
    EXPECT_EQ (processor.getWantedOutputBusCount(), 3);
    EXPECT_TRUE (processor.isAudioOutputAvailable (2));
    EXPECT_FALSE (processor.isAudioOutputAvailable (3));
    EXPECT_FALSE (processor.isAudioOutputAvailable (-1));

    EXPECT_FALSE (processor.addBus (false)) << "the window closed";
    // A window for a fourth output is opened, but only an input is tried in it. Closing it with
    // nothing added leaves the count at 3.
    EXPECT_TRUE (processor.beginOutputBusChange (4));
    EXPECT_FALSE (processor.addBus (true)) << "never an input";
    processor.endOutputBusChange();
    EXPECT_FALSE (processor.removeBus (false));
    EXPECT_EQ (processor.getBusCount (false), 3);
}

TEST (PluginProcessorBuses, ANewOutputIsTheOldWantedCountAndWaitsForTheHost)
{
    PluginProcessor processor;
    // One output is wanted at first, so the new one gets index 1 and the wanted count becomes 2.
    ASSERT_TRUE (processor.assignTrackToNewOutput (0));
    EXPECT_EQ (processor.getTrackAudioOutput (0), 1);
    EXPECT_EQ (processor.getWantedOutputBusCount(), 2);
    EXPECT_FALSE (processor.isAudioOutputAvailable (1));

    PluginProcessorTestAccess::appendTrack (processor, true, 0);
    ASSERT_TRUE (processor.assignTrackToNewOutput (1));
    EXPECT_EQ (processor.getTrackAudioOutput (1), 2);
    EXPECT_EQ (processor.getWantedOutputBusCount(), 3);

    EXPECT_FALSE (processor.setTrackAudioOutput (0, 3)) << "beyond the wanted count";
    EXPECT_FALSE (processor.setTrackAudioOutput (0, -1));
    EXPECT_FALSE (processor.setTrackAudioOutput (0, 1)) << "unchanged";
    // Three outputs are wanted by now, so index 2 is accepted although the host has not added that
    // bus yet.
    EXPECT_TRUE (processor.setTrackAudioOutput (0, 2));
    // There is no track 4: the assignment is refused, and reading its output gives 0, the main
    // bus.
    EXPECT_FALSE (processor.assignTrackToNewOutput (4));
    EXPECT_EQ (processor.getTrackAudioOutput (4), 0);

    ASSERT_TRUE (addOutputBuses (processor, 3));
    EXPECT_TRUE (processor.isAudioOutputAvailable (1));
}

TEST (PluginProcessorBuses, EditsThatFindTheStateLockBusyAreRefused)
{
    PluginProcessor processor;
    // The two promises order the threads. Without waiting for "held", the edits could run before
    // the lock was taken and succeed.
    std::promise<void> held, released;
    auto holder = std::async (std::launch::async, [&]
    {
        const std::scoped_lock scope (PluginProcessorTestAccess::stateLock (processor));
        held.set_value();
        released.get_future().wait();
    });
    held.get_future().wait();

    // These calls must return rather than wait: the lock is released only after them, so a
    // blocking edit would hang the test.
    EXPECT_FALSE (processor.setTrackMidiInputChannel (0, 4));
    EXPECT_FALSE (processor.assignTrackToNewOutput (0));
    EXPECT_FALSE (processor.setTrackAudioOutput (0, 0));
    released.set_value();
    holder.get();

    EXPECT_EQ (processor.getTrackMidiInputChannel (0), 1);
}

TEST (PluginProcessorBuses, UnderVst3OnlyBusesTheHostActivatedAreWritten)
{
    auto processor = makeProcessorOfType (juce::AudioProcessor::wrapperType_VST3);
    ASSERT_TRUE (addOutputBuses (*processor, 2));
    EXPECT_TRUE (processor->isAudioOutputAvailable (0));
    EXPECT_FALSE (processor->isAudioOutputAvailable (1)) << "not activated by the host yet";

    processor->setOutputBusHostActive (1, true);
    EXPECT_TRUE (processor->isAudioOutputAvailable (1));
    processor->setOutputBusHostActive (1, false);
    EXPECT_FALSE (processor->isAudioOutputAvailable (1));
    processor->setOutputBusHostActive (7, true);   // no such bus: ignored
    EXPECT_EQ (std::isinf (processor->getTailLengthSeconds()), true) << "a VST3 instrument's tail is infinite";
}

TEST (PluginProcessorBuses, ATrackOnABusTheHostHasNotActivatedRendersUnheard)
{
    // The rig constructs its own processor, so the type is set around the rig instead of through
    // the helper.
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_VST3);
    ProcessorRig rig;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    auto& processor = *rig.processor;
    processor.releaseResources();
    ASSERT_TRUE (addOutputBuses (processor, 2));
    processor.prepareToPlay (48000.0, 512);

    rig.addLevelTrack (0.5f);
    ASSERT_TRUE (processor.setTrackAudioOutput (1, 1));
    // Two stereo buses need four channels: 0 and 1 are the main, 2 and 3 the extra. Track 1 goes
    // to output 1, so it is looked for on channel 2.
    auto buffer = rig.process (512, {}, 4);
    EXPECT_EQ (buffer.getMagnitude (2, 0, 512), 0.0f);

    processor.setOutputBusHostActive (1, true);
    buffer = rig.process (512, {}, 4);
    EXPECT_GT (buffer.getMagnitude (2, 0, 512), 0.1f);
    // The track moves to its bus and is not mixed into the main as well.
    EXPECT_EQ (buffer.getMagnitude (0, 0, 512), 0.0f);

    // A buffer too narrow for the bus: the track is not heard, nothing is written out of range.
    buffer = rig.process (512, {}, 3);
    // Channel 2 exists here, but its bus also needs channel 3. A bus that does not fit whole gets
    // nothing, not even its left side.
    EXPECT_EQ (buffer.getMagnitude (2, 0, 512), 0.0f);
}
} // namespace quenova
