#pragma once

#include "model/SampleTestFixtures.h"
#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorTestAccess.h"
#include "support/MessagePump.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>

namespace quenova::test
{
/** A folder of its own under the system's temporary folder, deleted with everything in it. */
class SampleFolderOnDisk
{
public:
    SampleFolderOnDisk()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getChildFile ("quenova-samples-test-" + juce::Uuid().toDashedString()))
    {
        folder.createDirectory();
    }

    // The standard library's removal lists each folder once and never follows links; JUCE's
    // examines every file again, which takes seconds for the tens of thousands of files that the
    // browser's limits need.
    ~SampleFolderOnDisk()
    {
        std::error_code ignored;
        std::filesystem::remove_all (folder.getFullPathName().toStdString(), ignored);
    }

    SampleFolderOnDisk (const SampleFolderOnDisk&) = delete;
    SampleFolderOnDisk& operator= (const SampleFolderOnDisk&) = delete;

    enum class Codec { wav, aiff, flac };

    /** A real file written by the framework's writer: `frames` of a sine whose level tells files apart. */
    juce::File writeSample (const juce::String& name, Codec codec, int frames = 2000, int channels = 2,
                            float level = 0.5f, double rateHz = 44100.0, int bitsPerSample = 16) const
    {
        juce::AudioBuffer<float> audio (channels, frames);

        for (int channel = 0; channel < channels; ++channel)
            for (int i = 0; i < frames; ++i)
                audio.setSample (channel, i, level * std::sin (0.01f * static_cast<float> (i + 1)));

        std::unique_ptr<juce::AudioFormat> format;

        switch (codec)
        {
            case Codec::aiff: format = std::make_unique<juce::AiffAudioFormat>(); break;
            case Codec::flac: format = std::make_unique<juce::FlacAudioFormat>(); break;
            case Codec::wav:  format = std::make_unique<juce::WavAudioFormat>(); break;
        }

        return write (name, encodeWith (*format, audio, rateHz, bitsPerSample));
    }

    juce::File write (const juce::String& name, const juce::MemoryBlock& bytes) const
    {
        auto file = folder.getChildFile (name);

        if (bytes.isEmpty())
            file.create();
        else
            file.replaceWithData (bytes.getData(), bytes.getSize());

        return file;
    }

    juce::File child (const juce::String& name) const { return folder.getChildFile (name); }
    const juce::File& getFolder() const noexcept { return folder; }

private:
    juce::File folder;
};

/** Holds a worker job at one point until the test lets it go; a bounded wait, so a broken test
    fails instead of hanging.
*/
struct WorkerLatch
{
    juce::WaitableEvent entered;
    juce::WaitableEvent released { true };   // stays open once released
    std::atomic<int> entries { 0 };

    void arrive()
    {
        ++entries;
        entered.signal();
        released.wait (20000);
    }

    bool waitUntilEntered() { return entered.wait (20000); }
};

/** Services the sample queues as the asynchronous update and the timer do, pumping the message
    loop, until the condition holds.
*/
inline bool serviceSamplesUntil (PluginProcessor& processor, const std::function<bool()>& condition,
                                 int timeoutMilliseconds = 20000)
{
    return pumpMessagesUntil ([&]
    {
        PluginProcessorTestAccess::serviceSampleWork (processor);
        return condition();
    }, timeoutMilliseconds);
}

/** Services until nothing is queued any more. */
inline bool serviceSamplesUntilIdle (PluginProcessor& processor)
{
    return serviceSamplesUntil (processor, [&] { return ! PluginProcessorTestAccess::hasQueuedSampleWork (processor); });
}
} // namespace quenova::test
