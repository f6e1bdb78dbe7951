#include "processor/PluginProcessor.h"

#include "processor/PluginProcessorTestAccess.h"
#include "processor/ProcessorRig.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

// The audio thread skips work whose result it already has: a track's gains while their inputs
// stay, its MIDI routing while there is no input and nothing to release. Two processors play the
// same seeded scenario, host jumps included, one with the shortcuts and one doing the full work
// every block; every output sample, gain and MIDI state must match bit for bit.

namespace quenova
{
namespace
{
using test::ProcessorRig;

constexpr int shortcutsTrackCount = 4;

/** One random change per kind, drawn once and applied to both processors alike. */
struct ShortcutsBlockPlan
{
    int numSamples = 64;
    int volumeTrack = -1, volumeMilliDecibels = 0;
    int panTrack = -1, pan = 0;
    int channelTrack = -1, channel = 0;
    int macro = -1;
    float macroValue = 0.0f;
    int recorderTrack = -2;   // -2 unchanged, -1 off
    std::int64_t jumpToSample = -1;   // where the host's transport jumps before the block; -1 none
    std::vector<std::array<std::uint8_t, 3>> midi;
    std::vector<int> midiSamples;
};

ShortcutsBlockPlan drawShortcutsBlock (std::mt19937& random)
{
    const auto chance = [&random] (int percent) { return std::uniform_int_distribution (0, 99) (random) < percent; };
    const auto pick = [&random] (int low, int high) { return std::uniform_int_distribution (low, high) (random); };

    ShortcutsBlockPlan plan;
    // Mostly the host's usual block, sometimes an odd one that ends inside a step.
    plan.numSamples = chance (70) ? 64 : pick (1, 512);

    if (chance (10))
    {
        plan.volumeTrack = pick (0, shortcutsTrackCount - 1);
        plan.volumeMilliDecibels = pick (-30000, 30000);
    }

    if (chance (10))
    {
        plan.panTrack = pick (0, shortcutsTrackCount - 1);
        plan.pan = pick (-120, 120);
    }

    if (chance (4))
    {
        plan.channelTrack = pick (0, shortcutsTrackCount - 1);
        plan.channel = pick (0, 16);
    }

    if (chance (8))
    {
        plan.macro = pick (0, 2);
        plan.macroValue = static_cast<float> (pick (0, 100)) / 100.0f;
    }

    if (chance (3))
        plan.recorderTrack = pick (-1, shortcutsTrackCount - 1);

    // Now and then the host jumps, to anywhere in the first minutes and not on a block: the block
    // after it restarts every track (rarely: a jump into a step sounds nothing until the next).
    if (pick (0, 299) == 0)
        plan.jumpToSample = pick (0, 10000000);

    if (chance (25))
    {
        for (int event = pick (1, 4); event > 0; --event)
        {
            const std::uint8_t kinds[] { 0x90, 0x80, 0xB0, 0xE0, 0xD0 };
            const auto status = static_cast<std::uint8_t> (kinds[pick (0, 4)] | pick (0, 3));
            plan.midi.push_back ({ status, static_cast<std::uint8_t> (pick (0, 1) == 0 ? 64 : pick (0, 127)),
                                   static_cast<std::uint8_t> (pick (0, 127)) });
            plan.midiSamples.push_back (pick (0, plan.numSamples - 1));
        }
    }

    return plan;
}

struct ShortcutsRig
{
    explicit ShortcutsRig (bool shortcuts)
    {
        PluginProcessorTestAccess::setBlockShortcutsEnabled (*rig.processor, shortcuts);

        for (int index = 0; index < shortcutsTrackCount; ++index)
        {
            tracks.push_back (rig.addLevelTrack (0.1f * static_cast<float> (index + 1), index + 1));

            for (int step = 0; step < 16; step += index + 1)
                tracks.back()->engine->setStepEnabled (step, true);
        }

        // Macros 0..2 move the volumes and pans of the first tracks added (index 0 is the
        // processor's own first track, which plays nothing).
        PluginProcessorTestAccess::publishRoutes (*rig.processor, {
            { 1, 0, 1, 3, 0.5f },
            { 2, 1, 1, 4, -0.75f },
            { 3, 2, 2, 4, 1.0f },
            { 4, 2, 3, 3, -1.0f },
        });
    }

    juce::AudioBuffer<float> play (const ShortcutsBlockPlan& plan)
    {
        if (plan.volumeTrack >= 0)
            tracks[static_cast<std::size_t> (plan.volumeTrack)]->volumeMilliDecibels.store (plan.volumeMilliDecibels);

        if (plan.panTrack >= 0)
            tracks[static_cast<std::size_t> (plan.panTrack)]->pan.store (plan.pan);

        if (plan.channelTrack >= 0)
            tracks[static_cast<std::size_t> (plan.channelTrack)]->midiInputChannel.store (plan.channel);

        if (plan.macro >= 0)
            rig.processor->getMacroSourceParameter (plan.macro)->setValueNotifyingHost (plan.macroValue);

        if (plan.recorderTrack >= 0)
        {
            rig.processor->recorderTrackId.store (tracks[static_cast<std::size_t> (plan.recorderTrack)]->id);
            rig.processor->recorderMode.store (1);
        }
        else if (plan.recorderTrack == -1)
        {
            rig.processor->recorderMode.store (0);
        }

        if (plan.jumpToSample >= 0)
        {
            auto& playHead = rig.playHead;
            playHead.samples = plan.jumpToSample;
            playHead.ppq = static_cast<double> (plan.jumpToSample) * playHead.bpm / (60.0 * rig.sampleRateHz);
        }

        juce::MidiBuffer midi;

        for (std::size_t event = 0; event < plan.midi.size(); ++event)
            midi.addEvent (plan.midi[event].data(), 3, plan.midiSamples[event]);

        return rig.process (plan.numSamples, midi);
    }

    ProcessorRig rig;
    std::vector<std::shared_ptr<PluginProcessor::TrackRuntime>> tracks;
};

bool sameMidiState (const PluginProcessor::TrackRuntime& a, const PluginProcessor::TrackRuntime& b)
{
    return std::memcmp (a.heldNotes, b.heldNotes, sizeof (a.heldNotes)) == 0
        && std::memcmp (a.sustainValues, b.sustainValues, sizeof (a.sustainValues)) == 0
        && std::memcmp (a.pitchBendOffCentre, b.pitchBendOffCentre, sizeof (a.pitchBendOffCentre)) == 0
        && std::memcmp (a.pressureNonZero, b.pressureNonZero, sizeof (a.pressureNonZero)) == 0
        && a.midiStateDirty == b.midiStateDirty && a.previousMidiChannel == b.previousMidiChannel;
}
} // namespace

TEST (PluginProcessorShortcuts, SeededScenariosSoundBitForBitAsTheFullWorkDoes)
{
    for (const auto seed : { 1u, 2u, 3u })
    {
        SCOPED_TRACE (seed);
        std::mt19937 random (seed);
        ShortcutsRig fast (true);
        ShortcutsRig full (false);
        auto blocksWithSound = 0;

        for (int block = 0; block < 1500; ++block)
        {
            const auto plan = drawShortcutsBlock (random);
            const auto fastOut = fast.play (plan);
            const auto fullOut = full.play (plan);

            for (int channel = 0; channel < 2; ++channel)
                ASSERT_EQ (std::memcmp (fastOut.getReadPointer (channel), fullOut.getReadPointer (channel),
                                        sizeof (float) * static_cast<std::size_t> (plan.numSamples)),
                           0)
                    << "block " << block << ", channel " << channel;

            blocksWithSound += fastOut.getMagnitude (0, plan.numSamples) > 0.0f ? 1 : 0;

            for (std::size_t track = 0; track < fast.tracks.size(); ++track)
            {
                const auto& a = *fast.tracks[track];
                const auto& b = *full.tracks[track];
                ASSERT_EQ (std::bit_cast<std::uint32_t> (a.gainLeft), std::bit_cast<std::uint32_t> (b.gainLeft)) << "block " << block;
                ASSERT_EQ (std::bit_cast<std::uint32_t> (a.gainRight), std::bit_cast<std::uint32_t> (b.gainRight)) << "block " << block;
                ASSERT_TRUE (sameMidiState (a, b)) << "block " << block << ", track " << track;
            }
        }

        // The scenario really sounds, so the comparison covers the mix.
        EXPECT_GT (blocksWithSound, 500);
    }
}

TEST (PluginProcessorShortcuts, KeptGainsFollowEveryChangeOfTheirInputs)
{
    // Each row changes one input after a block that set the gains: the next block must not keep
    // the old ones.
    const struct { const char* why; void (*change) (ShortcutsRig&); } rows[] = {
        { "volume", [] (ShortcutsRig& r) { r.tracks[0]->volumeMilliDecibels.store (-6000); } },
        { "pan", [] (ShortcutsRig& r) { r.tracks[0]->pan.store (40); } },
        { "volume route's macro", [] (ShortcutsRig& r) { r.rig.processor->getMacroSourceParameter (0)->setValueNotifyingHost (0.6f); } },
        { "pan route's macro", [] (ShortcutsRig& r) { r.rig.processor->getMacroSourceParameter (1)->setValueNotifyingHost (0.3f); } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        ShortcutsRig fast (true);
        ShortcutsRig full (false);
        fast.rig.process (64);
        full.rig.process (64);
        const auto before = std::pair { fast.tracks[0]->gainLeft, fast.tracks[0]->gainRight };

        row.change (fast);
        row.change (full);
        fast.rig.process (64);
        full.rig.process (64);

        EXPECT_NE (std::pair (fast.tracks[0]->gainLeft, fast.tracks[0]->gainRight), before);
        EXPECT_EQ (fast.tracks[0]->gainLeft, full.tracks[0]->gainLeft);
        EXPECT_EQ (fast.tracks[0]->gainRight, full.tracks[0]->gainRight);
    }
}
} // namespace quenova
