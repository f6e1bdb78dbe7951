/*
 * Renders blocks on one thread while the test thread adds, edits and removes modulation routes,
 * and checks that the routing tables seen between blocks hold only whole entries. A route's fields
 * are computed from its id, so the audio side can verify an entry without asking the writer. Apart
 * from the processor, the two threads share only atomics, on which the test waits.
 */
#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quenova
{
namespace
{
constexpr std::array<ModulationDestination, 8> concurrencyDestinations {
    ModulationDestination::note,   ModulationDestination::length, ModulationDestination::velocity, ModulationDestination::volume,
    ModulationDestination::pan,    ModulationDestination::lowCut, ModulationDestination::highCut,  ModulationDestination::probability
};

/** Route ids are handed out from 1 in order, so each id's binding and depth follow from it. */
struct ConcurrencyBinding
{
    int track;
    int source;
    ModulationDestination destination;
    // A multiple of 1/256, which a float holds exactly, so == works. It is at most 128 / 256 = 0.5
    // and thus never mistaken for 1.0.
    float finalAmount;
};

ConcurrencyBinding concurrencyBindingFor (std::int32_t id)
{
    // 2 tracks, 8 sources and 8 destinations give 128 different bindings. Id 20 has index 19:
    // track 1, source 9 % 8 = 1, destination 19 / 16 = 1, which is length, and amount 20 / 256.
    const auto index = id - 1;
    return { index % 2, (index / 2) % 8, concurrencyDestinations[static_cast<size_t> ((index / 16) % 8)],
             static_cast<float> (id) / 256.0f };
}

/** An entry of the audio thread's table is whole when every field belongs to its id. */
bool concurrencyEntryIsWhole (const ModulationRoutingEntry& entry)
{
    if (entry.id < 1 || entry.id > PluginProcessor::maximumModulationRouteCount)
        return false;

    const auto binding = concurrencyBindingFor (entry.id);
    // An amount of 1.0 is accepted for a route that has been added but not yet updated.
    return entry.track == binding.track && entry.source == binding.source
        && entry.destination == static_cast<std::uint8_t> (binding.destination)
        && (entry.amount == 1.0f || entry.amount == binding.finalAmount);
}

bool waitForConcurrency (const std::function<bool()>& condition)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000.0;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;

        std::this_thread::yield();
    }

    return true;
}
} // namespace

TEST (ModulationRouteConcurrency, RoutesEditedWhileTheAudioThreadRendersArriveWholeAndTheAudioThreadNeverWaits)
{
    PluginProcessor processor;
    ASSERT_TRUE (processor.insertTrackAfter (0, true));
    processor.prepareToPlay (48000.0, 64);

    std::atomic<bool> stop { false }, tornSeen { false };
    std::atomic<std::uint64_t> blocks { 0 };
    std::atomic<std::uint64_t> seenIdSum { 0 };
    std::atomic<int> seenCount { -1 };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;

        while (! stop.load())
        {
            buffer.clear();
            processor.processBlock (buffer, midi);
            const auto table = PluginProcessorTestAccess::routingTable (processor);
            std::uint64_t idSum = 0;

            for (std::size_t index = 0; index < table.count; ++index)
            {
                tornSeen = tornSeen.load() || ! concurrencyEntryIsWhole (table.entries[index]);
                idSum += static_cast<std::uint64_t> (table.entries[index].id);
            }

            seenIdSum.store (idSum);
            seenCount.store (table.count);
            blocks.fetch_add (1);
        }
    });

    for (std::int32_t id = 1; id <= PluginProcessor::maximumModulationRouteCount; ++id)
    {
        const auto binding = concurrencyBindingFor (id);
        ASSERT_TRUE (processor.addTrackModulationRoute (binding.track, binding.destination, binding.source)) << id;
        auto route = processor.getModulationRoutes().back();
        // concurrencyBindingFor relies on ids counting up from 1 without gaps.
        ASSERT_EQ (route.id, id);
        route.amount = binding.finalAmount;
        ASSERT_TRUE (processor.updateModulationRoute (route, nullptr)) << id;
    }

    // speed is not among concurrencyDestinations, so this is no repeat of a binding added above.
    EXPECT_FALSE (processor.addTrackModulationRoute (1, ModulationDestination::speed, 0)) << "full at 128";

    std::uint64_t keptIdSum = 0;

    for (std::int32_t id = 1; id <= PluginProcessor::maximumModulationRouteCount; ++id)
    {
        if (id % 2 == 1)
            ASSERT_TRUE (processor.removeModulationRoute (id)) << id;
        else
            keptIdSum += static_cast<std::uint64_t> (id);
    }

    // The 64 even ids remain, and 2 + 4 + ... + 128 = 4160. The count alone would also fit a table
    // of ids 1 to 64, whose sum is 2080.
    EXPECT_TRUE (waitForConcurrency ([&] { return seenCount.load() == 64 && seenIdSum.load() == keptIdSum; }))
        << "the last change reached the audio thread";

    {
        // Every lock the writers take, held: the audio thread still renders.
        const std::scoped_lock held (PluginProcessorTestAccess::stateLock (processor), processor.getRouteMutex());
        // Read with the locks held. A block already under way may still finish, so eight more are
        // needed to show that whole blocks run meanwhile.
        const auto before = blocks.load();
        EXPECT_TRUE (waitForConcurrency ([&] { return blocks.load() >= before + 8; }));
    }

    // The thread uses the processor and these locals by reference, so it is joined before the
    // final read of tornSeen and before releaseResources().
    stop = true;
    audio.join();
    EXPECT_FALSE (tornSeen.load());
    processor.releaseResources();
}
} // namespace quenova
