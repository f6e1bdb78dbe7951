/*
 * Builds a five-track project in a real processor, waits until its samples and hosted instruments
 * are loaded, and paints the editor into a PNG file. A table drives the project: each row becomes
 * the track of the same index, with its source, steps, volume and pan. The editor's own timer is
 * stopped, and main publishes playhead steps itself and calls the timer callback by hand, so the
 * picture does not depend on timing. The exit code is 0 once the PNG is written, 2 for wrong
 * arguments and 1 otherwise.
 */
#include "processor/PluginProcessorTestAccess.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "ui/editor/PluginEditor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <iostream>
#include <iterator>

// Writes a picture of the editor as a user first sees it on a small project: instrument tracks
// playing the project's test instrument, sample tracks with short generated samples, a pattern
// on each and the playhead on its way. scripts/screenshot runs it under a virtual display.
//   quenova_editor_screenshot OUTPUT.png

namespace
{
using quenova::PluginProcessor;

// Half a second at 44.1 kHz, the same in both channels. `pitch` is the sine's phase step in
// radians per frame: 0.02 gives about 140 Hz and 0.9 about 6.3 kHz.
juce::File writeScreenshotSample (const juce::File& folder, const juce::String& name, float pitch)
{
    constexpr int frames = 22050;
    juce::AudioBuffer<float> audio (2, frames);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < frames; ++i)
        {
            // Falls from 1 at the first frame through about 0.05 halfway to about 0.0025 at the
            // end, so the sample fades out without a click.
            const auto decay = std::exp (-6.0f * static_cast<float> (i) / static_cast<float> (frames));
            audio.setSample (channel, i, 0.8f * decay * std::sin (pitch * static_cast<float> (i)));
        }

    auto file = folder.getChildFile (name);
    // A FileOutputStream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer owns the stream and completes the WAV header when it is destroyed, which happens
    // before the caller gets to open the returned file.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 2, 16, {}, 0));

    if (writer != nullptr)
        writer->writeFromAudioSampleBuffer (audio, 0, frames);

    return file;
}

// One row per track. Rows with `sample` false host the test instrument and leave `sampleName` and
// `pitch` unread.
struct ScreenshotTrack
{
    bool sample;
    const char* sampleName;
    float pitch;
    // Steps offset, offset + every and so on below 32 are switched on: 8 and 4 give steps 4, 12,
    // 20 and 28.
    int every, offset;
    float volumeDecibels;
    int pan;
};

// Track 0 exists from the start as an instrument track.
constexpr ScreenshotTrack screenshotTracks[] = {
    { false, nullptr,        0.0f,  4, 0,   0.0f,   0 },
    { true,  "KICK.wav",     0.02f, 4, 0,  -3.0f,   0 },
    { true,  "SNARE.wav",    0.2f,  8, 4,  -6.0f,  10 },
    { true,  "HAT.wav",      0.9f,  2, 1, -12.0f, -30 },
    { false, nullptr,        0.0f,  3, 2,  -4.5f,  25 },
};

// Inserts all tracks before loading anything, so that the layout no longer changes while sources
// are assigned. False when an insertion or an instrument load is refused, or when loading outlasts
// the wait.
bool loadScreenshotProject (PluginProcessor& processor, const juce::File& folder)
{
    constexpr int count = static_cast<int> (std::size (screenshotTracks));

    // Starts at 1 because track 0 is already there. Inserting after i - 1 keeps track numbers
    // equal to row numbers.
    for (int i = 1; i < count; ++i)
        if (! processor.insertTrackAfter (i - 1, screenshotTracks[i].sample))
            return false;

    const juce::File instrument (quenova::test::testInstrumentBundle());

    for (int i = 0; i < count; ++i)
    {
        const auto& track = screenshotTracks[i];

        if (track.sample)
            processor.loadSampleFromFileInternal (i, writeScreenshotSample (folder, track.sampleName, track.pitch), false);
        else if (! processor.loadPluginFromFileIfTopologyMatches (i, processor.getTrackLayoutRevision(), instrument))
            return false;

        for (int step = track.offset; step < 32; step += track.every)
            processor.setStepEnabled (i, step, true);

        processor.setTrackVolumeDecibels (i, track.volumeDecibels);
        processor.setTrackPan (i, track.pan);
    }

    // Loading finishes while messages are pumped, and each pass also services the sample work. The
    // project is ready once no sample track is loading and every instrument track has its plug-in;
    // the limit is 30 seconds.
    return quenova::test::pumpMessagesUntil ([&]
    {
        quenova::PluginProcessorTestAccess::serviceSampleWork (processor);

        for (int i = 0; i < count; ++i)
            if (screenshotTracks[i].sample ? processor.isSampleLoading (i) : ! processor.hasHostedPlugin (i))
                return false;

        return true;
    }, 30000);
}
} // namespace

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: quenova_editor_screenshot OUTPUT.png\n";
        return 2;
    }

    const auto output = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    // Has to exist before the processor and the editor and outlive them both, hence its place
    // outside the block below.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("quenova-screenshot-" + juce::Uuid().toDashedString());
    folder.createDirectory();
    int result = 1;

    {
        // The inner scope destroys the processor before the sample folder it loaded from is
        // deleted.
        PluginProcessor processor;
        processor.prepareToPlay (48000.0, 256);
        processor.setGlobalScaleCode (13);
        // In thousandths of a BPM: 124000 is 124 BPM.
        processor.hostTempoMilliBpm.store (124000);

        if (! loadScreenshotProject (processor, folder))
            std::cerr << "the project did not load\n";
        else
        {
            quenova::PluginEditor editor (processor);
            // From here on the editor advances only through the direct timerCallback calls below.
            editor.stopTimer();

            // The playhead on step 7 of every track, reached over a few ticks so the trail shows.
            for (int step = 4; step <= 7; ++step)
            {
                for (auto& track : processor.getTrackRuntimeSnapshot())
                {
                    // Publishes the step together with the engine's current reset count, so the
                    // pair belongs to the same playhead run.
                    track->publishedHeardGeneration.store (track->engine->getPlayheadResetCount());
                    track->publishedHeardStep.store (step);
                }

                editor.timerCallback();
            }

            const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
            output.deleteFile();
            juce::FileOutputStream stream (output);
            juce::PNGImageFormat png;

            if (stream.openedOk() && png.writeImageToStream (image, stream))
            {
                std::cout << "wrote " << output.getFullPathName() << " (" << image.getWidth() << " x "
                          << image.getHeight() << ")\n";
                result = 0;
            }
            else
                std::cerr << "could not write " << output.getFullPathName() << "\n";
        }

        processor.releaseResources();
    }

    folder.deleteRecursively();
    return result;
}
