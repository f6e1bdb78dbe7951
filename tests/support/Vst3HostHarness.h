#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Steinberg::Vst
{
class IComponent;
class IAudioProcessor;
} // namespace Steinberg::Vst

namespace quenova::test
{
/** Where the host's transport stands. While `playing`, the harness moves it on by each block it
    processes (and wraps it at the loop end while looping).
*/
struct HostTransport
{
    double bpm = 120.0;
    double ppqPosition = 0.0;
    int numerator = 4;
    int denominator = 4;
    bool playing = true;
    bool looping = false;
    double loopStartPpq = 0.0;
    double loopEndPpq = 0.0;
    std::int64_t timeInSamples = 0;
    /** Reported as the bar start: the bar the position lies in, from the time signature. */
    bool reportsBarStart = true;

    double barLengthQuarterNotes() const noexcept { return numerator * 4.0 / denominator; }
    double lastBarStartPpq() const noexcept;
};

/** A host inside the test process: loads a built VST3 bundle through juce::VST3PluginFormat as a
    host does, gives it a play head and MIDI, processes blocks of any size, reads and restores its
    state, opens its editor and sets its parameters.

    For what JUCE's own hosting does not do, it also talks VST3 directly, as a host that honours
    kIoChanged would: reloadOutputBuses re-reads the plug-in's output buses, activates them all
    and processes with one buffer per bus.

    Threads: everything on the test's message thread, except processBlock / render /
    processAllBuses, which a test may run on another thread as its audio thread (one at a time).
    Plug-ins on Linux run their timers and posted calls only while the test pumps messages.
*/
class Vst3HostHarness
{
public:
    /** Finds the plug-in in the bundle and creates one instance, prepared for `sampleRateHz` and
        `maximumBlockSamples`. Adds a test failure and stays unloaded when that fails. */
    Vst3HostHarness (const juce::String& bundlePath, double sampleRateHz, int maximumBlockSamples);
    ~Vst3HostHarness();

    Vst3HostHarness (const Vst3HostHarness&) = delete;
    Vst3HostHarness& operator= (const Vst3HostHarness&) = delete;

    bool isLoaded() const noexcept { return instance != nullptr; }
    juce::AudioPluginInstance& plugin() const noexcept { return *instance; }
    const juce::PluginDescription& getDescription() const noexcept { return description; }

    /** A new instance of the same plug-in in place of the current one (the old one is destroyed
        first). */
    bool recreate();

    void prepare (double sampleRateHz, int maximumBlockSamples);
    void release();
    double getSampleRate() const noexcept { return sampleRate; }

    //==============================================================================
    // Transport

    HostTransport& transport() noexcept { return hostTransport; }
    void setTransport (const HostTransport& newTransport) { hostTransport = newTransport; }

    /** Processes without any play head from now on (the plug-in sees no position). */
    void removePlayHead();
    void restorePlayHead();

    //==============================================================================
    // Audio (the test's audio thread)

    /** One host block of `numSamples`, any size. `midi` holds events at positions inside this
        block. Returns every output channel the plug-in wrote. */
    juce::AudioBuffer<float> processBlock (int numSamples, const juce::MidiBuffer& midi = {});

    /** Processes `numSamples` into `buffer` (at least that long, every output channel) in place:
        for tests that must not allocate around the call. */
    void processInto (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);

    /** `totalSamples` in host blocks of `blockSamples` (the last one shorter); `midi` holds events
        on the whole stretch's timeline. */
    juce::AudioBuffer<float> render (int totalSamples, int blockSamples, const juce::MidiBuffer& midi = {});

    //==============================================================================
    // State, parameters, editor (message thread)

    /** The host's own saved form (JUCE's: the component state, base64, inside XML). */
    juce::MemoryBlock getState();
    void setState (const juce::MemoryBlock& state);

    /** The plug-in's own state as a host such as Ardour saves it: IComponent::getState into a
        binary stream, with nothing of the host around it. Adds a test failure when there is none. */
    juce::MemoryBlock getComponentState();
    /** Hands `componentState` to IComponent::setState as a binary stream the plug-in reads in its
        own steps. False when the plug-in refuses it. */
    bool setComponentState (const juce::MemoryBlock& componentState);

    /** The parameter the host lists under `name`, or null. */
    juce::AudioProcessorParameter* findParameter (const juce::String& name) const;

    bool openEditor();
    void closeEditor();
    bool isEditorOpen() const noexcept { return editor != nullptr; }
    /** The host's window content for the plug-in's editor while it is open, else null. */
    juce::AudioProcessorEditor* getEditor() const noexcept { return editor.get(); }

    //==============================================================================
    // VST3 beneath JUCE (message thread, except processAllBuses)

    Steinberg::Vst::IComponent* getComponent() const;

    /** The plug-in's current audio output bus count as VST3 reports it. */
    int getComponentOutputBusCount() const;
    /** The name VST3 reports for output bus `bus`. */
    juce::String getComponentOutputBusName (int bus) const;

    /** What a host does after kIoChanged: deactivates the plug-in, re-reads its output buses,
        gives every one a stereo arrangement, activates them all and reactivates the plug-in at
        the current rate and block size. Returns the number of output buses, 0 on failure. From
        then on audio goes through processAllBuses (JUCE's own processing knows only the buses the
        plug-in had when it was created). */
    int reloadOutputBuses();

    /** One block through IAudioProcessor::process with every output bus; one stereo buffer per
        bus. Without `withPlayHead` the block carries no process context at all. */
    std::vector<juce::AudioBuffer<float>> processAllBuses (int numSamples, const juce::MidiBuffer& midi = {},
                                                           bool withPlayHead = true);

private:
    class PlayHead;
    class EventList;

    void createInstance();
    void advanceTransport (int numSamples) noexcept;
    void deactivateDirectProcessing();

    juce::AudioPluginFormatManager formatManager;
    juce::PluginDescription description;
    double sampleRate;
    int maximumBlockSize;
    HostTransport hostTransport;
    bool playHeadRemoved = false;
    std::unique_ptr<PlayHead> playHead;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    Steinberg::Vst::IAudioProcessor* directProcessor = nullptr; // owned reference while active
    int directOutputBusCount = 0;
    std::unique_ptr<EventList> directEvents;
    std::vector<juce::AudioBuffer<float>> directOutputs;
};
} // namespace quenova::test
