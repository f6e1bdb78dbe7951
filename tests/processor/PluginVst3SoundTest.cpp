#include "model/SampleTestFixtures.h"
#include "support/AllocationCounter.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/Vst3HostHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

// The product's processor as a host hears it, through JUCE's VST3 wrapper and hosting. The probe
// bundle (tests/fixtures/SequencerProbe) is the product's processor with a few exported calls
// standing in for the editor: they give a track a sample and steps, route it to a new output and
// choose the play mode. At 120 BPM and 48 kHz a 1/16 step lasts 6000 samples and a 4/4 bar 96000.

namespace quenova::test
{
namespace
{
    constexpr double rateHz = 48000.0;
    constexpr int blockSamples = 512;
    constexpr int samplesPerQuarter = 24000;

    /** The probe module, opened again by the test (it is already loaded: this finds it). */
    class Probe
    {
    public:
        Probe()
        {
            const auto binaries = juce::File (sequencerProbeBundle()).getChildFile ("Contents")
                                      .findChildFiles (juce::File::findFiles, true, "*.so");

            if (binaries.size() == 1 && library.open (binaries.getFirst().getFullPathName()))
            {
                makeSampleTrackFunction = reinterpret_cast<int (*) (int, const void*, int, const int*, int)> (
                    library.getFunction ("quenovaProbeMakeSampleTrack"));
                assignToNewOutputFunction = reinterpret_cast<int (*) (int)> (library.getFunction ("quenovaProbeAssignTrackToNewOutput"));
                setPlayModeFunction = reinterpret_cast<int (*) (int)> (library.getFunction ("quenovaProbeSetPlayMode"));
                loadInstrumentFunction = reinterpret_cast<int (*) (int, const char*)> (library.getFunction ("quenovaProbeLoadInstrument"));
                instrumentReadyFunction = reinterpret_cast<int (*) (int)> (library.getFunction ("quenovaProbeIsInstrumentReady"));
                lockLevelFunction = reinterpret_cast<int (*) (int, int, float)> (library.getFunction ("quenovaProbeLockLevel"));
            }
        }

        bool isOpen() const noexcept
        {
            return makeSampleTrackFunction != nullptr && assignToNewOutputFunction != nullptr && setPlayModeFunction != nullptr
                && loadInstrumentFunction != nullptr && instrumentReadyFunction != nullptr && lockLevelFunction != nullptr;
        }

        /** Track `track` plays a 2000-sample block of 0.5 on `steps`. */
        bool makeSampleTrack (int track, std::vector<int> steps)
        {
            const auto wav = makeFloatWav ({ std::vector<float> (2000, 0.5f) }, static_cast<std::uint32_t> (rateHz));
            return makeSampleTrackFunction (track, wav.getData(), static_cast<int> (wav.getSize()), steps.data(),
                                            static_cast<int> (steps.size()))
                   == 1;
        }

        bool assignTrackToNewOutput (int track) { return assignToNewOutputFunction (track) == 1; }
        bool setPlayMode (int mode) { return setPlayModeFunction (mode) == 1; }

        /** Loads the VST3 test instrument into `track` and waits until it renders. */
        bool loadTestInstrument (int track)
        {
            return loadInstrumentFunction (track, testInstrumentBundle().toRawUTF8()) == 1
                && pumpMessagesUntil ([this, track] { return instrumentReadyFunction (track) == 1; }, 20000);
        }

        /** Locks the test instrument's level on `step` of `track`, as an edit in its editor does. */
        bool lockLevel (int track, int step, float value) { return lockLevelFunction (track, step, value) == 1; }

    private:
        juce::DynamicLibrary library;
        int (*makeSampleTrackFunction) (int, const void*, int, const int*, int) = nullptr;
        int (*assignToNewOutputFunction) (int) = nullptr;
        int (*setPlayModeFunction) (int) = nullptr;
        int (*loadInstrumentFunction) (int, const char*) = nullptr;
        int (*instrumentReadyFunction) (int) = nullptr;
        int (*lockLevelFunction) (int, int, float) = nullptr;
    };

    constexpr int sync = 0;
    constexpr int trigger = 1;

    /** Sample indices at which a voice starts: a sample voice fades in from silence, so its
        step's sample is the silent one just before the first sound. */
    std::vector<int> onsets (const juce::AudioBuffer<float>& buffer, int channel = 0)
    {
        std::vector<int> result;
        bool sounding = false;

        for (int sample = 0; sample < buffer.getNumSamples(); ++sample)
        {
            const auto now = std::abs (buffer.getSample (channel, sample)) > 1.0e-6f;

            if (now && ! sounding)
                result.push_back (sample - 1);

            sounding = now;
        }

        return result;
    }

    HostTransport playingFrom (double ppqPosition)
    {
        HostTransport transport;
        transport.bpm = 120.0;
        transport.ppqPosition = ppqPosition;
        transport.timeInSamples = static_cast<std::int64_t> (ppqPosition * samplesPerQuarter);
        return transport;
    }

    /** Counts the parameter gestures a hosted plug-in begins and ends (message thread). */
    struct GestureCount final : public juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++begun; }
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { ++ended; }

        int begun = 0;
        int ended = 0;
    };

    struct ProbeFixture : public ::testing::Test
    {
        void SetUp() override
        {
            ASSERT_TRUE (host.isLoaded());
            ASSERT_TRUE (probe.isOpen());
        }

        Vst3HostHarness host { sequencerProbeBundle(), rateHz, blockSamples };
        Probe probe;
    };
} // namespace

TEST_F (ProbeFixture, ASampleTracksStepsSoundAtTheirSamplesWhateverTheHostBlockSize)
{
    for (const int hostBlock : { 64, 512, 1000, 1500 }) // 1500: longer than prepared, sliced
    {
        SCOPED_TRACE (hostBlock);
        ASSERT_TRUE (host.recreate());
        ASSERT_TRUE (probe.makeSampleTrack (0, { 0, 4 }));
        host.setTransport (playingFrom (0.0));

        const auto output = host.render (48000, hostBlock);
        EXPECT_EQ (onsets (output), (std::vector<int> { 0, 24000 }));
        EXPECT_EQ (onsets (output, 1), (std::vector<int> { 0, 24000 }));
    }
}

TEST_F (ProbeFixture, PlayWaitsForTheNextBarLine)
{
    ASSERT_TRUE (probe.makeSampleTrack (0, { 0 }));
    ASSERT_TRUE (probe.setPlayMode (trigger));
    auto* play = host.findParameter ("Play");
    ASSERT_NE (play, nullptr);

    play->setValueNotifyingHost (0.0f);
    host.setTransport (playingFrom (0.0));
    const auto beforePlay = host.render (36000, blockSamples); // to 1.5 quarter notes
    EXPECT_TRUE (onsets (beforePlay).empty());

    play->setValueNotifyingHost (1.0f);
    const auto afterPlay = host.render (96000 - 36000 + 12000, blockSamples);
    EXPECT_EQ (onsets (afterPlay), (std::vector<int> { 96000 - 36000 })) << "the pattern starts at the bar line";
}

TEST_F (ProbeFixture, TriggerCountsFromTheBarTheHostStartedInAndSyncFromTheSongStart)
{
    // Steps 0 and 20: from 7.0 quarter notes, TRIGGER anchors at 4.0 and next plays step 20 at
    // 9.0; SYNC counts from 0 and next plays step 0 of the second pattern pass at 8.0.
    const struct { const char* why; int mode; int firstOnset; } rows[] = {
        { "TRIGGER", trigger, 2 * samplesPerQuarter },
        { "SYNC", sync, samplesPerQuarter },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        ASSERT_TRUE (host.recreate());
        ASSERT_TRUE (probe.makeSampleTrack (0, { 0, 20 }));
        ASSERT_TRUE (probe.setPlayMode (row.mode));
        host.setTransport (playingFrom (7.0));

        const auto output = host.render (3 * samplesPerQuarter, blockSamples);
        const auto heard = onsets (output);
        ASSERT_FALSE (heard.empty());
        EXPECT_EQ (heard.front(), row.firstOnset);
    }
}

TEST_F (ProbeFixture, BypassGivesSilenceAndReportsNoExtraLatency)
{
    ASSERT_TRUE (probe.makeSampleTrack (0, { 0, 4, 8 }));
    EXPECT_EQ (host.plugin().getLatencySamples(), 0);
    auto* bypass = host.plugin().getBypassParameter();
    ASSERT_NE (bypass, nullptr);

    bypass->setValueNotifyingHost (1.0f);
    host.processBlock (blockSamples);
    host.setTransport (playingFrom (0.0));
    EXPECT_EQ (host.render (48000, blockSamples).getMagnitude (0, 48000), 0.0f);

    bypass->setValueNotifyingHost (0.0f);
    host.processBlock (blockSamples);
    host.setTransport (playingFrom (0.0));
    const auto heard = onsets (host.render (30000, blockSamples));
    EXPECT_NE (std::find (heard.begin(), heard.end(), 24000), heard.end())
        << "step 4 at its sample: the latency the host is told (0) is the delay it hears";
}

TEST_F (ProbeFixture, ATrackRoutedToANewOutputIsHeardOnThatBusInTheHost)
{
    ASSERT_TRUE (probe.makeSampleTrack (0, { 0 }));
    host.setTransport (playingFrom (0.0));
    host.processBlock (blockSamples);

    ASSERT_TRUE (probe.assignTrackToNewOutput (0));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return host.getComponentOutputBusCount() == 2; }))
        << "the processor asked the host to re-read the buses and added OUT 1 while released";
    EXPECT_EQ (host.getComponentOutputBusName (1), "OUT 1");

    ASSERT_EQ (host.reloadOutputBuses(), 2);
    host.setTransport (playingFrom (0.0));
    const auto buses = host.processAllBuses (blockSamples);
    ASSERT_EQ (buses.size(), 2u);
    EXPECT_EQ (buses[0].getMagnitude (0, blockSamples), 0.0f) << "MAIN no longer carries the track";
    EXPECT_EQ (onsets (buses[1]), (std::vector<int> { 0 }));
    EXPECT_GT (buses[1].getMagnitude (1, 0, blockSamples), 0.0f);
}
TEST_F (ProbeFixture, PlayingSampleTracksAllocateNothingOnTheAudioThreadThroughTheWrapper)
{
    ASSERT_TRUE (probe.makeSampleTrack (0, { 0, 2, 4, 6, 8, 12 }));
    host.setTransport (playingFrom (0.0));

    juce::AudioBuffer<float> buffer (2, blockSamples);
    juce::MidiBuffer events;
    events.ensureSize (8192);

    const auto fill = [&] (int round)
    {
        buffer.clear();
        events.clear();
        events.addEvent (juce::MidiMessage::noteOn (1, 48 + round % 24, 0.9f), round % blockSamples);
        events.addEvent (juce::MidiMessage::noteOff (1, 48 + (round + 23) % 24), (round * 7) % blockSamples);

        if (round % 50 == 0)
            events.addEvent (juce::MidiMessage::allNotesOff (1), blockSamples - 1);
    };

    for (int round = 0; round < 8; ++round)
    {
        fill (round);
        host.processInto (buffer, events);
    }

    std::size_t allocations = 0;
    float loudest = 0.0f;

    for (int round = 0; round < 600; ++round) // about 6.4 s: many steps and pattern wraps
    {
        fill (round);
        const ScopedAllocationCount count;
        host.processInto (buffer, events);
        allocations += count.count();
        loudest = std::max (loudest, buffer.getMagnitude (0, blockSamples));
    }

    EXPECT_EQ (allocations, 0u);
    EXPECT_GT (loudest, 0.0f) << "the track was heard";
}

TEST_F (ProbeFixture, AChildRendersWithoutAllocatingOnAnAudioThreadTheModuleHasNeverSeen)
{
    // The product is a shared library the host loaded: thread-local storage of its own would be
    // allocated lazily on its first use in each thread. Hosts start new audio threads (a device
    // change, an offline bounce), so the first block on a fresh thread must allocate nothing too.
    ASSERT_TRUE (probe.loadTestInstrument (0));

    // Locks on every other step: at each change the audio thread writes the child's level (the
    // runtime marks its own call) and the child's wrapper applies it. The edits open host-state
    // gestures that close once the plug-in settles; the host must not go with one still open.
    GestureCount gestures;
    host.plugin().addListener (&gestures);

    for (int step = 0; step < 32; step += 2)
        ASSERT_TRUE (probe.lockLevel (0, step, 0.2f + 0.02f * static_cast<float> (step)));

    EXPECT_TRUE (pumpMessagesUntil ([&gestures] { return gestures.begun > 0 && gestures.begun == gestures.ended; }));
    host.plugin().removeListener (&gestures);

    host.setTransport (playingFrom (0.0));

    juce::AudioBuffer<float> buffer (2, blockSamples);
    juce::MidiBuffer events;
    events.ensureSize (1024);

    for (int round = 0; round < 8; ++round)
        host.processInto (buffer, events);

    for (int thread = 0; thread < 3; ++thread)
    {
        std::size_t allocations = 1;
        float loudest = 0.0f;

        std::thread audioThread ([&]
        {
            const ScopedAllocationCount count;

            // 16 blocks of 512 samples: each thread crosses a step boundary (6000 samples) and
            // so writes a lock change.
            for (int round = 0; round < 16; ++round)
            {
                buffer.clear();
                host.processInto (buffer, events);
                loudest = std::max (loudest, buffer.getMagnitude (0, blockSamples));
            }

            allocations = count.count();
        });

        audioThread.join();
        EXPECT_EQ (allocations, 0u) << "thread " << thread;
        EXPECT_GT (loudest, 0.0f) << "the child was heard";
    }
}
} // namespace quenova::test
