#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace quenova
{
class HostedPluginRuntime;

/** The render wrapper that sits in the runtime's private graph and owns the render child.
    Inside a processWithChildRenderer() call it renders only while the runtime's admission words
    still name its own child and preparation; otherwise it outputs silence without waiting for
    any lock. Outside such a call (a graph driven directly) it plays the child under its lock.

    Threads: processBlock on the audio thread; everything else on the runtime's threads under
    the runtime's locks. The latency pin is atomic; the child is deleted with the wrapper.
*/
class LockableHostedInstrument final : public juce::AudioProcessor
{
public:
    LockableHostedInstrument (HostedPluginRuntime& owner, std::unique_ptr<juce::AudioPluginInstance> child,
                              std::uint64_t childSerial);
    ~LockableHostedInstrument() override;

    juce::AudioPluginInstance& getChild() const noexcept { return *child; }
    std::uint64_t getChildSerial() const noexcept { return childSerial; }

    /** −1 releases the pin; otherwise the wrapper reports `samples` instead of the child's latency. */
    void setLatencyPin (int samples) noexcept { latencyPin.store (samples); }
    int getLatencyPin() const noexcept { return latencyPin.load(); }
    int getChildLatencySamples() const noexcept;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumBlockSamples) override;
    void releaseResources() override;

    // Audio thread
    /** Stores the play head only when it changes: the graph hands it over in every block, and
        the store is a full barrier.
    */
    void setPlayHead (juce::AudioPlayHead*) override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    void reset() override;
    void setNonRealtime (bool) noexcept override;
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void*, int) override;
    bool isBusesLayoutSupported (const BusesLayout&) const override;

private:
    static BusesProperties busesMirroring (const juce::AudioPluginInstance&);
    template <typename Sample, typename Operation>
    void playChildUnderLock (juce::AudioBuffer<Sample>&, juce::MidiBuffer&, Operation);

    HostedPluginRuntime* owner;
    std::unique_ptr<juce::AudioPluginInstance> child;
    const std::uint64_t childSerial;
    std::atomic<int> latencyPin { -1 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LockableHostedInstrument)
};
} // namespace quenova
