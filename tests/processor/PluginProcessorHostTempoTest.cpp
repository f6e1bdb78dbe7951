#include "processor/PluginProcessor.h"

#include "model/SampleTestFixtures.h"
#include "processor/PluginProcessorTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

namespace quenova
{
namespace
{
constexpr double tempoRigRateHz = 48000.0;
constexpr int clickFrames = 4800;     // 100 ms: shorter than a quarter note at every tempo here
constexpr int heldNoteFrames = 48000; // 1 s: sounds across the change from half a quarter before it
constexpr float soundLevel = 0.5f;
constexpr double eventQuarter = 8.0;   // the bar line where the host changes tempo, jumps or wraps
constexpr double heldNoteQuarter = 7.5;

/** A host's transport as its play head reports it at the start of each block: stretches of
    steady tempo, each from a render sample on; a tempo change, a jump or a loop wrap starts the
    next one. Between block starts the plug-in hears nothing of it.
*/
struct HostTimeline final : juce::AudioPlayHead
{
    struct Stretch
    {
        double startSample;
        double startQuarter;
        double bpm;

        double samplesPerQuarter() const { return tempoRigRateHz * 60.0 / bpm; }
    };

    std::vector<Stretch> stretches;
    bool looping = false;
    double loopStart = 0.0, loopEnd = 0.0;
    std::int64_t now = 0;

    const Stretch& stretchAt (double sample) const
    {
        auto found = stretches.begin();

        for (auto it = stretches.begin(); it != stretches.end() && it->startSample <= sample; ++it)
            found = it;

        return *found;
    }

    juce::Optional<PositionInfo> getPosition() const override
    {
        const auto& stretch = stretchAt (static_cast<double> (now));
        PositionInfo info;
        info.setBpm (stretch.bpm);
        info.setPpqPosition (stretch.startQuarter + (static_cast<double> (now) - stretch.startSample) / stretch.samplesPerQuarter());
        info.setIsPlaying (true);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setTimeInSamples (now);
        info.setIsLooping (looping);

        if (looping)
            info.setLoopPoints (LoopPoints { loopStart, loopEnd });

        return info;
    }

    /** Where the host's transport puts quarter note `quarter`, in the stretch that holds it. */
    double sampleOf (double quarter) const
    {
        auto found = stretches.begin();

        for (auto it = stretches.begin(); it != stretches.end() && it->startQuarter <= quarter; ++it)
            found = it;

        return found->startSample + (quarter - found->startQuarter) * found->samplesPerQuarter();
    }

    /** Where the host's transport puts every `period`th quarter note from `first` (modulo
        `period`), in render samples before `endSample`.
    */
    std::vector<double> samplesOf (double first, double period, double endSample) const
    {
        std::vector<double> samples;

        for (size_t i = 0; i < stretches.size(); ++i)
        {
            const auto& stretch = stretches[i];
            const auto end = i + 1 < stretches.size() ? stretches[i + 1].startSample : endSample;
            auto quarter = first + period * std::ceil ((stretch.startQuarter - first) / period - 1.0e-9);

            for (;; quarter += period)
            {
                const auto sample = stretch.startSample + (quarter - stretch.startQuarter) * stretch.samplesPerQuarter();

                if (sample >= end - 1.0e-6)   // the next stretch's, within rounding
                    break;

                samples.push_back (sample);
            }
        }

        return samples;
    }
};

/** One note heard on a channel: the silent sample before its first sound (where its step lies,
    since a voice fades in from silence), how many samples sound, and its loudest one.
*/
struct HeardNote
{
    int onset;
    int length;
    float peak;
};

std::vector<HeardNote> notesHeardOn (const juce::AudioBuffer<float>& audio, int channel)
{
    // The hard-panned other track leaks at cos (pi / 2), some 1e-17 of its level.
    constexpr float silence = 1.0e-6f;
    const auto* samples = audio.getReadPointer (channel);
    const auto count = audio.getNumSamples();
    std::vector<HeardNote> notes;

    for (int i = 0; i < count;)
    {
        if (std::abs (samples[i]) <= silence)
        {
            ++i;
            continue;
        }

        HeardNote note { i - 1, 0, 0.0f };

        for (; i < count && std::abs (samples[i]) > silence; ++i)
            note.peak = std::max (note.peak, std::abs (samples[i]));

        note.length = i - (note.onset + 1);

        if (i < count)   // a note still sounding at the end is not judged
            notes.push_back (note);
    }

    return notes;
}

/** A prepared processor that the host's timeline drives, block by block. */
struct TimelineRig
{
    explicit TimelineRig (int blockSamplesIn) : blockSamples (blockSamplesIn)
    {
        processor->setPlayHead (&host);
        processor->prepareToPlay (tempoRigRateHz, blockSamples);
    }

    ~TimelineRig() { processor->setPlayHead (nullptr); }

    /** A sample track of `frames` frames of soundLevel at full velocity, panned by `pan`. */
    TrackEngine& addLevelTrack (int frames, std::initializer_list<int> steps, int pan = 0)
    {
        auto track = PluginProcessorTestAccess::appendTrack (*processor, true, 0);
        const std::vector<float> level (static_cast<size_t> (frames), soundLevel);
        track->engine->setSampleAsset (test::makeAsset ({ level }, static_cast<std::uint32_t> (tempoRigRateHz)), "level", {});
        track->engine->setTrackVelocity (127);
        track->pan.store (pan);

        for (const auto step : steps)
            track->engine->setStepEnabled (step, true);

        return *track->engine;
    }

    /** The first `endSample` samples, in host blocks. */
    juce::AudioBuffer<float> render (int endSample)
    {
        juce::AudioBuffer<float> audio (2, endSample);

        for (int start = 0; start < endSample; start += blockSamples)
        {
            const auto length = std::min (blockSamples, endSample - start);
            juce::AudioBuffer<float> block (2, length);
            juce::MidiBuffer midi;
            host.now = start;
            processor->processBlock (block, midi);

            for (int channel = 0; channel < 2; ++channel)
                audio.copyFrom (channel, start, block, channel, 0, length);
        }

        return audio;
    }

    const int blockSamples;
    HostTimeline host;
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
};

enum class HostMove
{
    followsTempo,   // the tempo changes at the bar line; the transport runs on
    jumps,          // ... and the host jumps at the end of that block
    wrapsLoop       // the bar line is a loop's end: the host wraps to its start there
};

struct HostTempoRender
{
    std::vector<HeardNote> clicks, heldNotes;
    std::vector<double> expectedClicks, expectedHeldNotes;
    int eventSample = 0;
};

/** Quarter-note clicks hard left and one long note hard right from half a quarter before the
    bar line, rendered in host blocks of `blockSamples` while the host does `move` at that bar
    line, `offset` samples into its block.
*/
HostTempoRender renderAcrossTheBarLine (int blockSamples, int offset, double bpmBefore, double bpmAfter, HostMove move)
{
    TimelineRig rig (blockSamples);
    auto& host = rig.host;

    // Sixteenths, 32 to the pattern: a click on every quarter note, the held note on quarter 7.5.
    rig.addLevelTrack (clickFrames, { 0, 4, 8, 12, 16, 20, 24, 28 }, -100);
    rig.addLevelTrack (heldNoteFrames, { 30 }, 100);

    // The render starts a whole number of blocks before the bar line's block, at or before 7.25.
    const auto perQuarterBefore = tempoRigRateHz * 60.0 / bpmBefore;
    const auto blocksBefore = static_cast<int> (std::ceil (0.75 * perQuarterBefore / blockSamples));
    const auto eventSample = blocksBefore * blockSamples + offset;
    const auto startQuarter = eventQuarter - eventSample / perQuarterBefore;
    const auto perQuarterAfter = tempoRigRateHz * 60.0 / bpmAfter;

    host.stretches.push_back ({ 0.0, startQuarter, bpmBefore });

    if (move == HostMove::wrapsLoop)
    {
        host.looping = true;
        host.loopStart = 4.0;
        host.loopEnd = eventQuarter;
        host.stretches.push_back ({ static_cast<double> (eventSample), 4.0, bpmBefore });
    }
    else
    {
        host.stretches.push_back ({ static_cast<double> (eventSample), eventQuarter, bpmAfter });
    }

    if (move == HostMove::jumps)
        host.stretches.push_back ({ static_cast<double> ((blocksBefore + 1) * blockSamples), 20.5, bpmAfter });

    const auto heldNoteSample = eventSample - 0.5 * perQuarterBefore;
    const auto endSample = static_cast<int> (std::max (eventSample + 2.6 * perQuarterAfter, heldNoteSample + heldNoteFrames + 1000.0));
    const auto audio = rig.render (endSample);

    HostTempoRender render;
    render.clicks = notesHeardOn (audio, 0);
    render.heldNotes = notesHeardOn (audio, 1);
    render.eventSample = eventSample;

    // Only notes that end inside the render are judged.
    for (const auto sample : host.samplesOf (0.0, 1.0, endSample))
        if (sample + clickFrames < endSample)
            render.expectedClicks.push_back (sample);

    for (const auto sample : host.samplesOf (heldNoteQuarter, 8.0, endSample))
        if (sample + heldNoteFrames < endSample)
            render.expectedHeldNotes.push_back (sample);

    return render;
}

/** Each note lands on its sample, within rounding, at its full level; whole notes sound all their frames. */
void expectNotesAt (const std::vector<HeardNote>& heard, const std::vector<double>& expected, int frames, bool whole)
{
    ASSERT_EQ (heard.size(), expected.size());

    for (size_t i = 0; i < heard.size(); ++i)
    {
        SCOPED_TRACE (testing::Message() << "note at " << expected[i]);
        EXPECT_LE (std::abs (heard[i].onset - expected[i]), 1.0);
        EXPECT_NEAR (heard[i].peak, soundLevel, 1.0e-4f);

        if (whole)
            EXPECT_EQ (heard[i].length, frames - 1);
        else
            EXPECT_LT (heard[i].length, frames - 1);
    }
}
} // namespace

//==============================================================================
TEST (PluginProcessorHostTempo, ATempoChangeInsideABlockCutsNoNoteWhileJumpsAndLoopWrapsStillRestart)
{
    const struct { const char* why; double bpmBefore; double bpmAfter; HostMove move; } rows[] = {
        { "much slower", 140.0, 90.0, HostMove::followsTempo },
        { "slower", 120.0, 90.0, HostMove::followsTempo },
        { "a little slower", 120.0, 119.0, HostMove::followsTempo },
        { "a little faster", 120.0, 121.0, HostMove::followsTempo },
        { "much faster", 90.0, 200.0, HostMove::followsTempo },
        { "a jump", 120.0, 120.0, HostMove::jumps },
        { "a slower tempo and a jump", 120.0, 90.0, HostMove::jumps },
        { "a loop wrap", 120.0, 120.0, HostMove::wrapsLoop },
    };

    for (const auto& row : rows)
    {
        for (const auto blockSamples : { 64, 512, 1024, 4096 })
        {
            for (const auto offset : { 1, blockSamples / 2, blockSamples - 1 })
            {
                SCOPED_TRACE (testing::Message() << row.why << ", " << blockSamples << "-sample blocks, at sample " << offset);
                auto render = renderAcrossTheBarLine (blockSamples, offset, row.bpmBefore, row.bpmAfter, row.move);
                const auto restarts = row.move != HostMove::followsTempo;

                // A restart fades out the note the bar line's click started (which may not have
                // sounded yet): the clicks judged are the others.
                if (restarts)
                {
                    const auto atEvent = [&render] (double sample) { return std::abs (sample - render.eventSample) <= 1.0; };
                    std::erase_if (render.expectedClicks, atEvent);
                    std::erase_if (render.clicks, [&atEvent] (const HeardNote& note) { return atEvent (note.onset); });
                }

                expectNotesAt (render.clicks, render.expectedClicks, clickFrames, true);
                expectNotesAt (render.heldNotes, render.expectedHeldNotes, heldNoteFrames, ! restarts);
            }
        }
    }
}

TEST (PluginProcessorHostTempo, ANoteAcrossATempoChangeKeepsItsSyncedStartAndEndsWhereItsSyncedLengthEndsInHostTime)
{
    // One note on quarter 8 of a 2-s sample; the tempo changes at quarter 8.75, inside a block.
    constexpr int sampleFrames = 96000;
    constexpr int syncedQuarter = 12;           // length sync "1/4"
    constexpr int startAQuarterIn = 13;         // start sync "1/4"
    constexpr int regionMillionths = 300000;    // 28800 frames
    const struct { const char* why; SamplePlaybackMode mode; int stepSpeed; int step; int lengthSync; int startSync; double bpmBefore; double bpmAfter; } rows[] = {
        { "a quarter long, faster", SamplePlaybackMode::oneShot, 18, 0, syncedQuarter, -1, 90.0, 140.0 },
        { "a quarter long, slower", SamplePlaybackMode::oneShot, 18, 0, syncedQuarter, -1, 140.0, 90.0 },
        { "a quarter long under a gate of two, faster", SamplePlaybackMode::gate, 9, 4, syncedQuarter, -1, 90.0, 140.0 },
        { "a quarter into the sample, faster", SamplePlaybackMode::oneShot, 18, 0, -1, startAQuarterIn, 90.0, 140.0 },
        { "a quarter into the sample, slower", SamplePlaybackMode::oneShot, 18, 0, -1, startAQuarterIn, 140.0, 90.0 },
    };

    for (const auto& row : rows)
    {
        for (const auto blockSamples : { 512, 4096 })
        {
            SCOPED_TRACE (testing::Message() << row.why << ", " << blockSamples << "-sample blocks");
            TimelineRig rig (blockSamples);
            auto& track = rig.addLevelTrack (sampleFrames, { row.step });
            track.setStepSpeed (row.stepSpeed);
            track.setTrackSamplePlaybackMode (row.mode);
            track.setTrackLengthMillionths (regionMillionths);   // frees the length: before its sync
            track.setTrackLengthSync (row.lengthSync);
            track.setTrackStartSync (row.startSync);

            const auto perQuarterBefore = tempoRigRateHz * 60.0 / row.bpmBefore;
            rig.host.stretches = { { 0.0, 7.5, row.bpmBefore }, { 1.25 * perQuarterBefore, 8.75, row.bpmAfter } };
            const auto onset = rig.host.sampleOf (8.0);
            const auto notes = notesHeardOn (rig.render (static_cast<int> (onset) + 40000), 0);

            ASSERT_EQ (notes.size(), 1u);
            EXPECT_LE (std::abs (notes[0].onset - onset), 1.0);
            EXPECT_NEAR (notes[0].peak, soundLevel, 1.0e-4f);

            // A synced note sounds to the end of its quarter in host time; a free one all its region.
            const auto end = row.lengthSync >= 0 ? rig.host.sampleOf (9.0) : onset + sampleFrames * (regionMillionths / 1.0e6);
            EXPECT_NEAR (notes[0].onset + 1 + notes[0].length, end, 2.0);
        }
    }
}

TEST (PluginProcessorHostTempo, AStepThatBeginsBetweenTwoBlocksAcrossATempoChangeTakesItsOwnTone)
{
    // 90 BPM, then 200 from quarter 8, one sample into a 4096-sample block: at 90 BPM that block
    // ends before quarter 8.25, and the next one starts after it. Step 1 (8.25) plays late, at
    // the next block's start, through its own 20 kHz low cut; step 0 plays unfiltered.
    constexpr int blockSamples = 4096;
    constexpr int frames = 2400;
    TimelineRig rig (blockSamples);
    auto& track = rig.addLevelTrack (frames, { 0, 1, 2 });
    track.setStepToneOverride (StepToneKind::lowCut, 1, 20000);

    const auto changeSample = 3 * blockSamples + 1;
    const auto perQuarterBefore = tempoRigRateHz * 60.0 / 90.0;
    rig.host.stretches = { { 0.0, 8.0 - changeSample / perQuarterBefore, 90.0 }, { static_cast<double> (changeSample), 8.0, 200.0 } };
    const auto audio = rig.render (changeSample + 12000);

    // Past the tone's 10 ms glide, a constant level through a 20 kHz low cut is all but gone.
    const auto secondHalfLevel = [&audio] (int onset) { return audio.getMagnitude (0, onset + frames / 2, frames / 2 - 10); };
    const auto lateOnset = 4 * blockSamples;
    ASSERT_GT (audio.getMagnitude (0, lateOnset, 10), 0.0f);
    EXPECT_NEAR (secondHalfLevel (changeSample), soundLevel, 1.0e-4f);
    EXPECT_LT (secondHalfLevel (lateOnset), 0.05f);
}
} // namespace quenova
