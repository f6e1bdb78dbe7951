/*
 * Runs two hosted-instrument tracks in lockstep, one with its skips switched on and one with them
 * off, and demands equal bits after each block. Each track owns an engine and keeps a plain
 * pointer to the recording child installed in it, so the test can read both the child's log and
 * the track's output. All randomness comes from one generator: a value is drawn once and then
 * handed to both tracks. A draw made separately for each track would advance the generator and
 * make them differ for no real reason. Logs are cleared after the comparison, so a mismatch
 * belongs to the block being reported.
 */
#include "engine/TrackEngine.h"

#include "engine/StartingTransport.h"
#include "engine/TrackEngineTestAccess.h"
#include "support/ParameterDcInstrument.h"
#include "support/StubPluginInstance.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace quenova
{
namespace
{
using Access = TrackEngineTestAccess;

constexpr double skipSampleRateHz = 48000.0;
constexpr int skipMaxBlockSamples = 64;
constexpr int parameterCount = 3;

/** A child that writes down everything it is given, call by call: the block length, the bits of
    every parameter value, every MIDI event with its offset, and the play head's position. Its
    output is the value of p0 as DC, so the click guard shows in the track's output too.
*/
class RecordingInstrument final : public test::StubPluginInstance
{
public:
    RecordingInstrument() : StubPluginInstance (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        for (int i = 0; i < parameterCount; ++i)
        {
            // The processor takes ownership of the parameter, so the plain pointer is saved before
            // the move empties the unique_ptr.
            auto parameter = std::make_unique<test::ParameterDcInstrument::Parameter> (i);
            parameters[static_cast<size_t> (i)] = parameter.get();
            addHostedParameter (std::move (parameter));
        }
    }

    void fillInPluginDescription (juce::PluginDescription& description) const override
    {
        description = test::ParameterDcInstrument::describe();
    }

    const juce::String getName() const override { return "Parameter DC"; }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        // Entries are appended, not overwritten: if one track block reaches the child as several
        // calls, the number of calls and their lengths are compared too.
        log.push_back (buffer.getNumSamples());

        // Bits rather than floats, so that 0.0 and -0.0 count as different.
        for (auto* parameter : parameters)
            log.push_back (std::bit_cast<std::uint32_t> (parameter->getValue()));

        for (const auto metadata : midi)
        {
            log.push_back (metadata.samplePosition);

            for (int i = 0; i < metadata.numBytes; ++i)
                log.push_back (metadata.data[i]);
        }

        // Ends the MIDI list, whose length varies. Message bytes lie between 0 and 255, so -1
        // cannot be mistaken for one.
        log.push_back (-1);

        // Three cases stay distinct in the log: no play head gives -2, a play head without a
        // position gives 0, and one with a position gives 1 followed by its fields.
        if (auto* head = getPlayHead())
        {
            const auto position = head->getPosition();
            log.push_back (position.hasValue() ? 1 : 0);

            if (position.hasValue())
            {
                // A field that is not set is logged as -7 instead of being left out, so the
                // entries after it keep their places.
                log.push_back (position->getTimeInSamples().orFallback (-7));
                log.push_back (std::bit_cast<std::int64_t> (position->getPpqPosition().orFallback (-7.0)));
                log.push_back (std::bit_cast<std::int64_t> (position->getTimeInSeconds().orFallback (-7.0)));
                log.push_back (std::bit_cast<std::int64_t> (position->getBpm().orFallback (-7.0)));
                log.push_back (position->getIsPlaying() ? 1 : 0);
            }
        }
        else
        {
            log.push_back (-2);
        }

        const auto value = parameters[0]->getValue();

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), value, buffer.getNumSamples());
    }

    // 64 bits wide, to hold the full bit pattern of a double as well as the 32-bit float patterns
    // and the negative markers.
    std::vector<std::int64_t> log;

private:
    // Not owned: the base class holds the parameters for as long as this object lives.
    std::array<juce::AudioProcessorParameter*, parameterCount> parameters {};
};

struct Track
{
    // Uses EXPECT_ checks because GoogleTest's fatal ASSERT_ macros return from the function,
    // which a constructor does not allow.
    explicit Track (bool skips)
    {
        engine = std::make_unique<TrackEngine> (nullptr, 0x5EED, nullptr, nullptr);
        auto render = std::make_unique<RecordingInstrument>();
        // Taken before the move below. Only this first instance of the pair is watched; the log of
        // the second is not read.
        child = render.get();
        EXPECT_TRUE (engine->getHostedRuntime()
                         .installChildPairForTesting (std::move (render), std::make_unique<RecordingInstrument>(),
                                                      test::ParameterDcInstrument::describe())
                         .succeeded);
        engine->prepare (skipSampleRateHz, skipMaxBlockSamples, 2);
        EXPECT_TRUE (engine->getHostedRuntime().isRenderReady());
        // The binding call itself sits inside the expectation, so removing the check would remove
        // the binding too.
        EXPECT_EQ (Access::bindHostedParameters (*engine).size(), static_cast<size_t> (parameterCount));
        // The one setting in which the two tracks differ.
        Access::setHostedSkips (*engine, skips);
    }

    std::unique_ptr<TrackEngine> engine;
    RecordingInstrument* child = nullptr;
    juce::AudioBuffer<float> output { 2, skipMaxBlockSamples };
};

/** Locks for 0 to 3 parameters on random steps; with none bound the snapshot has no lanes. */
std::vector<Access::LockedParameter> randomLocks (std::mt19937& random)
{
    std::vector<Access::LockedParameter> parameters;
    const auto count = static_cast<int> (random() % 4);

    for (int p = 0; p < count; ++p)
    {
        Access::LockedParameter parameter { "p" + juce::String (p), p, static_cast<float> (random() % 11) / 10.0f, {} };
        // A parameter without locked steps is common on purpose: a third come from the first draw,
        // and the second can also give 0, so 1/3 + 2/3 * 1/12 = 7/18 of them have none.
        const auto locks = random() % 3 == 0 ? 0 : static_cast<int> (random() % 12);

        // Steps are drawn from 0 to 31 independently, so the same step may appear twice in one
        // list.
        for (int i = 0; i < locks; ++i)
            parameter.locks.emplace_back (static_cast<int> (random() % 32), static_cast<float> (random() % 11) / 10.0f);

        parameters.push_back (std::move (parameter));
    }

    return parameters;
}

/** One random change, made on both tracks alike. */
void randomTrackChange (std::mt19937& random, Track& a, Track& b, const juce::CriticalSection& callerLock)
{
    // Cases 0 and 1 share a body, so new locks come up in a quarter of the changes and each other
    // kind in an eighth; default is reached by 5 alone.
    switch (random() % 8)
    {
        case 6:
            Access::publishParameterLocksForNoChild (*a.engine);
            Access::publishParameterLocksForNoChild (*b.engine);
            break;

        case 7:
        {
            ParameterModulationAmounts amounts {};
            // One slot gets an amount from -1 to 1 in quarters: a draw of 0 gives -1.0, 8 gives
            // 1.0. The cast to int comes before the subtraction, since 0 - 4 would wrap around in
            // the generator's unsigned type.
            amounts[random() % 8] = static_cast<float> (static_cast<int> (random() % 9) - 4) / 4.0f;
            const auto id = "p" + juce::String (static_cast<int> (random() % parameterCount));
            Access::setModulationAmounts (*a.engine, id, amounts);
            Access::setModulationAmounts (*b.engine, id, amounts);
            break;
        }

        case 0:
        case 1:
        {
            const auto locks = randomLocks (random);
            Access::lockParameters (*a.engine, locks);
            Access::lockParameters (*b.engine, locks);
            break;
        }

        case 2:
        {
            const auto speed = static_cast<int> (random() % static_cast<unsigned> (stepSpeedCount));
            a.engine->setStepSpeed (speed);
            b.engine->setStepSpeed (speed);
            break;
        }

        case 3:
        {
            StepMask steps;

            // Each step is on with a chance of two in three, about 21 of the 32.
            for (int s = 0; s < 32; ++s)
                if (random() % 3 != 0)
                    steps.set (s);

            a.engine->setEnabledSteps (steps);
            b.engine->setEnabledSteps (steps);
            break;
        }

        case 4:
        {
            const auto mode = static_cast<PlaybackMode> (random() % 4);
            a.engine->setPlaybackMode (mode, callerLock);
            b.engine->setPlaybackMode (mode, callerLock);
            break;
        }

        default:
        {
            const auto length = static_cast<int> (1 + random() % 32);
            a.engine->setPatternLength (length);
            b.engine->setPatternLength (length);
            break;
        }
    }
}
} // namespace

/*  An instrument track skips the lock work whose result cannot matter: the playback points of a
    block without lanes, emptying the transition caches of a sequence that is not active, and
    working out an unchanged click-guard length. A
    track doing all of it in every block is the reference: over random runs with locks coming
    and going (lanes with and without locked steps, and none at all), speed changes while
    playing, relocations, restarts, stops, tempo and click-guard changes, MIDI input and odd
    block lengths, the child must be given the same calls, parameter values, MIDI and play head,
    and the track's output the same bits.
*/
TEST (TrackEngineHostedSkip, SkippedLockWorkLeavesTheChildAndTheOutputExactlyAsDoingItAll)
{
    // The fixed seed makes a failure repeatable. The generator runs on through all scenarios, so a
    // later one cannot be reproduced by running it alone, and adding or removing a draw changes
    // everything after it.
    std::mt19937 random (2222);
    const juce::CriticalSection callerLock;

    for (int scenario = 0; scenario < 24; ++scenario)
    {
        SCOPED_TRACE (scenario);
        Track skipping (true);
        Track reference (false);

        auto transport = test::startingTransport (skipSampleRateHz);
        const TrackModulationValues modulation;
        std::array<float, 8> macros {};
        // 10000 microseconds are 480 samples at 48 kHz, seven and a half of the longest blocks, so
        // a guard reaches across block borders.
        auto clickGuardMicroseconds = 10000;
        std::int64_t hostSamples = 0;
        juce::MidiBuffer midi;

        // A burst of changes starts in about one block of 25 and goes on with a chance of one
        // half, two changes on average: roughly 64 in a scenario.
        for (int block = 0; block < 800; ++block)
        {
            // Sometimes several at once: lanes coming back together with a speed change, say.
            if (random() % 25 == 0)
                do
                    randomTrackChange (random, skipping, reference, callerLock);
                while (random() % 2 == 0);

            if (random() % 60 == 0)
                transport.bpm = std::uniform_real_distribution<double> (40.0, 300.0) (random);

            // Gives 0, 5000 or 10000 microseconds, which is 0, 240 or 480 samples; a repeated
            // value is possible.
            if (random() % 70 == 0)
                clickGuardMicroseconds = static_cast<int> (random() % 3) * 5000;

            if (random() % 50 == 0)
                macros[random() % 8] = static_cast<float> (random() % 5) / 4.0f;

            if (random() % 70 == 0)
                transport.ppqPosition = std::uniform_real_distribution<double> (0.0, 64.0) (random);   // a relocation

            if (random() % 90 == 0)
            {
                // The flag lasts for this block only, as it is reset at the end of the loop, while
                // the generation keeps its new value.
                transport.restarted = true;
                ++transport.transportGeneration;
            }

            if (random() % 80 == 0)
                test::startOrStop (transport);

            // Must be settled before the MIDI is made, whose offset is drawn below this length. It
            // is at least 1, so that remainder never divides by zero.
            const auto numSamples = random() % 4 == 0 ? static_cast<int> (1 + random() % skipMaxBlockSamples) : skipMaxBlockSamples;
            transport.numSamples = numSamples;
            midi.clear();

            if (random() % 6 == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, static_cast<int> (random() % 128), 0.5f),
                               static_cast<int> (random() % static_cast<unsigned> (numSamples)));

            // The time in seconds is left unset.
            juce::AudioPlayHead::PositionInfo position;
            position.setTimeInSamples (hostSamples);
            position.setPpqPosition (transport.ppqPosition);
            position.setBpm (transport.bpm);
            position.setIsPlaying (transport.playing);
            const auto hostPosition = random() % 10 == 0 ? juce::Optional<juce::AudioPlayHead::PositionInfo>()
                                                         : juce::Optional<juce::AudioPlayHead::PositionInfo> (position);

            for (auto* track : { &skipping, &reference })
            {
                // The last argument lets the buffer keep its storage when the length changes
                // between blocks.
                track->output.setSize (2, numSamples, false, false, true);
                track->engine->process (track->output, midi, transport, hostPosition, clickGuardMicroseconds, modulation, macros);
            }

            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < numSamples; ++i)
                    ASSERT_EQ (std::bit_cast<std::uint32_t> (skipping.output.getSample (channel, i)),
                               std::bit_cast<std::uint32_t> (reference.output.getSample (channel, i)))
                        << "block " << block << ", channel " << channel << ", sample " << i;

            // Catches differences that the audio cannot show, since the child's output depends on
            // p0 alone.
            ASSERT_EQ (skipping.child->log, reference.child->log) << "block " << block;
            skipping.child->log.clear();
            reference.child->log.clear();

            // Counts on while the transport is stopped, unlike the musical position below.
            hostSamples += numSamples;

            // Moves on by the length just played at this block's tempo: 64 samples at 120 bpm are
            // 64 * 120 / (60 * 48000), about 0.00267 quarter notes.
            if (transport.playing)
                transport.ppqPosition += numSamples * transport.bpm / (60.0 * skipSampleRateHz);

            transport.restarted = false;
        }

        // Engine state that is compared once, after the last block, rather than block by block.
        EXPECT_EQ (Access::lastPlaybackPoint (*skipping.engine), Access::lastPlaybackPoint (*reference.engine));
    }
}
} // namespace quenova
