#include "support/Vst3HostHarness.h"

#include "support/FixtureBundles.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

// The VST3 growth path of the output buses, end to end through JUCE's VST3 wrapper: a plug-in
// that wants more buses asks the host (kIoChanged), adds them while released, and hears a bus
// only once the host activated it. Stock JUCE 8.0.6 asserted here and then wrote past its bus
// maps (heap corruption, seen by the sanitizer build), and never told the plug-in which buses
// the host activated, so added buses stayed silent.

namespace quenova::test
{
namespace
{
    constexpr double growthSampleRateHz = 48000.0;
    constexpr int growthMaximumBlockSamples = 256;

    /** Asks the fixture for `count` output buses and waits for the host to have re-read them. */
    bool growTo (Vst3HostHarness& host, int count)
    {
        auto* outputs = host.findParameter ("Outputs");

        if (outputs == nullptr)
            return false;

        outputs->setValueNotifyingHost (static_cast<float> (count - 1) / 7.0f);
        // While the transport plays, a VST3 plug-in takes parameter changes from the next block.
        host.processBlock (64);
        return pumpMessagesUntil ([&] { return host.getComponentOutputBusCount() == count; });
    }

    float levelOf (const juce::AudioBuffer<float>& bus)
    {
        return bus.getSample (0, bus.getNumSamples() - 1);
    }
} // namespace

TEST (OutputBusGrowthVst3, TheMainBusIsHeardOnceTheHostActivatedIt)
{
    Vst3HostHarness host (busGrowthInstrumentBundle(), growthSampleRateHz, growthMaximumBlockSamples);
    ASSERT_TRUE (host.isLoaded());
    EXPECT_EQ (host.getComponentOutputBusCount(), 1);
    EXPECT_EQ (host.getComponentOutputBusName (0), "MAIN");

    const auto output = host.processBlock (128);
    EXPECT_FLOAT_EQ (output.getSample (0, 127), 0.1f);
    EXPECT_FLOAT_EQ (output.getSample (1, 127), 0.1f);
}

TEST (OutputBusGrowthVst3, AddedBusesAppearInOrderAndAreHeardOnTheirOwnHostBuses)
{
    Vst3HostHarness host (busGrowthInstrumentBundle(), growthSampleRateHz, growthMaximumBlockSamples);
    ASSERT_TRUE (host.isLoaded());
    host.processBlock (64);

    ASSERT_TRUE (growTo (host, 3)) << "the host re-read the buses after the plug-in's request";
    EXPECT_EQ (host.getComponentOutputBusName (1), "OUT 1");
    EXPECT_EQ (host.getComponentOutputBusName (2), "OUT 2");

    // JUCE's own hosting still sees only the main bus, and still works.
    EXPECT_FLOAT_EQ (host.processBlock (64).getSample (0, 63), 0.1f);

    ASSERT_EQ (host.reloadOutputBuses(), 3);

    for (const int blockSamples : { 1, 100, growthMaximumBlockSamples })
    {
        SCOPED_TRACE (blockSamples);
        const auto buses = host.processAllBuses (blockSamples);
        ASSERT_EQ (buses.size(), 3u);
        EXPECT_FLOAT_EQ (levelOf (buses[0]), 0.1f);
        EXPECT_FLOAT_EQ (levelOf (buses[1]), 0.2f);
        EXPECT_FLOAT_EQ (levelOf (buses[2]), 0.3f);
    }

    // Growing again keeps what the host activated before.
    host.prepare (growthSampleRateHz, growthMaximumBlockSamples);
    ASSERT_TRUE (growTo (host, 4));
    ASSERT_EQ (host.reloadOutputBuses(), 4);
    const auto buses = host.processAllBuses (64);
    EXPECT_FLOAT_EQ (levelOf (buses[3]), 0.4f);
    EXPECT_FLOAT_EQ (levelOf (buses[1]), 0.2f);
}

TEST (OutputBusGrowthVst3, BusesNeverDisappearAndTheInstanceClosesCleanlyAfterGrowing)
{
    for (int round = 0; round < 3; ++round)
    {
        Vst3HostHarness host (busGrowthInstrumentBundle(), growthSampleRateHz, growthMaximumBlockSamples);
        ASSERT_TRUE (host.isLoaded());
        ASSERT_TRUE (growTo (host, 2));

        auto* outputs = host.findParameter ("Outputs");
        outputs->setValueNotifyingHost (0.0f); // asks for one bus: nothing is removed
        host.processBlock (64);
        pumpMessagesFor (50);
        EXPECT_EQ (host.getComponentOutputBusCount(), 2);

        host.prepare (96000.0, 1024); // a new preparation after growing
        host.processBlock (1024);
    }
}
} // namespace quenova::test
