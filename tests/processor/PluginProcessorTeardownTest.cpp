#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"
#include "processor/ProcessorRig.h"
#include "processor/SampleFileFixtures.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/TestInstrumentModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

/*  A thread stopped with a time limit (juce::ThreadPool, juce::Thread::stopThread with a
    timeout) is killed by force on a loaded machine when the scheduler is slow to wake it, which
    crashes the host. A forced stop raises a JUCE assertion and logs "!! killing thread by
    force !!"; the test main turns both into a failure of the running test. No time is measured
    here: every thread the processor starts must be joined however long it takes.
*/

namespace quenova
{
namespace
{
using TeardownAccess = PluginProcessorTestAccess;
using TeardownCodec = test::SampleFolderOnDisk::Codec;

/** Busy threads on every core until destroyed, so that the processor's threads wait for one. */
class TeardownCpuLoad
{
public:
    TeardownCpuLoad()
    {
        const auto count = std::max (2u, std::thread::hardware_concurrency());

        for (unsigned i = 0; i < count; ++i)
            spinners.emplace_back ([this]
            {
                while (! finished.load (std::memory_order_relaxed))
                    spins.fetch_add (1, std::memory_order_relaxed);
            });
    }

    ~TeardownCpuLoad()
    {
        finished.store (true);

        for (auto& spinner : spinners)
            spinner.join();
    }

private:
    std::atomic<bool> finished { false };
    std::atomic<std::uint64_t> spins { 0 };
    std::vector<std::thread> spinners;
};

/** Holds a worker job until the processor's destruction starts, then lets it see the stop. */
struct TeardownHold
{
    std::atomic<bool> entered { false };
    std::atomic<bool> destroying { false };

    void holdUntilDestruction()
    {
        entered.store (true);

        while (! destroying.load())
            std::this_thread::yield();
    }
};

enum class TeardownWork { decode, scan };
} // namespace

TEST (PluginProcessorTeardown, InstancesDestroyedUnderLoadWithWorkInFlightJoinEveryThreadWithoutForce)
{
    test::SampleFolderOnDisk folder;
    const auto first = folder.writeSample ("first.wav", TeardownCodec::wav, 48000);
    const auto second = folder.writeSample ("second.wav", TeardownCodec::wav, 48000);
    const TeardownCpuLoad load;

    for (int round = 0; round < 12; ++round)
    {
        const auto work = round % 2 == 0 ? TeardownWork::decode : TeardownWork::scan;
        SCOPED_TRACE (juce::String (round) + (work == TeardownWork::decode ? " decode" : " scan"));

        auto processor = std::make_unique<PluginProcessor>();
        processor->prepareToPlay (48000.0, 256);
        TeardownAccess::appendTrack (*processor, true, 0);
        TeardownHold hold;

        if (work == TeardownWork::scan)
        {
            processor->loadSampleFromFileInternal (1, first, false);
            ASSERT_TRUE (test::serviceSamplesUntil (*processor, [&] { return ! processor->isSampleLoading (1); }));
            TeardownAccess::setBeforeSampleFolderScan (*processor, [&hold] { hold.holdUntilDestruction(); });
            processor->refreshSampleBrowseState (1);
        }
        else
        {
            TeardownAccess::setSampleLoadHook (*processor, [&hold] (SampleAsset::LoadStage stage)
            {
                if (stage == SampleAsset::LoadStage::chunkDecoding)
                    hold.holdUntilDestruction();

                return true;
            });
        }

        // A decode queued behind the held job, and a child instrument being described.
        processor->loadSampleFromFileInternal (1, second, false);
        ASSERT_TRUE (processor->loadPluginFromFileIfTopologyMatches (0, processor->getTrackLayoutRevision(),
                                                                    juce::File (test::testInstrumentBundle())));
        ASSERT_TRUE (test::pumpMessagesUntil ([&] { return hold.entered.load(); }, 20000));

        hold.destroying.store (true);
        processor.reset();
        test::pumpMessagesFor (0);
    }
}

TEST (PluginProcessorTeardown, ChildrenPlayedSwappedClearedAndRemovedLeaveNoInstanceOnceTheProcessorIsGone)
{
    test::TestInstrumentModule module;
    ASSERT_TRUE (module.isOpen());
    ASSERT_EQ (module.liveInstances(), 0);

    test::TestPlayHead playHead;
    auto processor = std::make_unique<PluginProcessor>();
    processor->setPlayHead (&playHead);
    processor->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (processor->insertTrackAfter (0, false));

    const auto load = [&] (int track)
    {
        const auto revision = processor->getHostedPluginRevision (track);
        return processor->loadPluginFromFileIfTopologyMatches (track, processor->getTrackLayoutRevision(),
                                                               juce::File (test::testInstrumentBundle()))
            && test::pumpMessagesUntil ([&] { return processor->getHostedPluginRevision (track) != revision
                                                     && processor->hasHostedPlugin (track); }, 20000);
    };
    const auto play = [&] (int blocks)
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;

        for (int i = 0; i < blocks; ++i)
        {
            processor->processBlock (buffer, midi);
            playHead.advance (256, 48000.0);
        }
    };

    ASSERT_TRUE (load (0));
    ASSERT_TRUE (load (1));
    play (8);
    ASSERT_TRUE (load (0)) << "a swap";
    play (4);
    processor->getTrackRuntime (0)->engine->clearHostedPlugin();
    ASSERT_TRUE (processor->removeTrack (1));
    play (2);

    processor->setPlayHead (nullptr);
    processor.reset();
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return module.liveInstances() == 0; }, 2000))
        << module.liveInstances() << " instances left";
}
} // namespace quenova
