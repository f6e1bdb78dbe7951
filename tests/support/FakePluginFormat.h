#pragma once

#include "support/StubPluginInstance.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quenova::test
{
/** One parameter of a fake plug-in; `id` is its stable ID. */
struct FakeParameterSpec
{
    juce::String id;
    juce::String name;
    float defaultValue = 0.0f;
};

/** What a fake plug-in is and does. The defaults describe a stereo instrument with one parameter. */
struct FakePluginSpec
{
    juce::String name = "Fake Instrument";
    int uniqueId = 1;
    bool isInstrument = true;
    bool acceptsMidi = true;
    float dcLevel = 0.5f;
    int latencySamples = 0;
    /** One main bus each way; a disabled set means no bus. */
    juce::AudioChannelSet inputBus = juce::AudioChannelSet::disabled();
    juce::AudioChannelSet outputBus = juce::AudioChannelSet::stereo();
    /** False: every layout without the input bus is refused. */
    bool inputBusCanBeDisabled = true;
    std::vector<FakeParameterSpec> parameters { { "gain", "Gain", 0.5f } };
    /** When not empty, creating the plug-in fails with this message. */
    juce::String creationError;
    /** Off the message thread, reading and writing the state wait for the message manager lock,
        as JUCE's hosted VST3 instances do. */
    bool stateWaitsForMessageThread = false;
};

/** Calls made on every instance of one registered plug-in, readable from any thread. Shared
    by the format and the instances, so the counts outlive both.
*/
struct FakePluginCounters
{
    std::atomic<int> instancesCreated { 0 };
    std::atomic<int> instancesAlive { 0 };
    std::atomic<int> prepareCalls { 0 };
    std::atomic<int> releaseCalls { 0 };
    std::atomic<int> processCalls { 0 };
    std::atomic<int> midiEventsReceived { 0 };
    std::atomic<int> getStateCalls { 0 };
    std::atomic<int> setStateCalls { 0 };
};

/** The instance a FakePluginFormat creates: writes its DC level on every output channel of
    every block, whatever the MIDI. Its state is the values of its parameters.
    Threads: as any plug-in; processBlock neither allocates nor locks.
*/
class FakePluginInstance final : public StubPluginInstance
{
public:
    FakePluginInstance (const FakePluginSpec&, const juce::String& fileOrIdentifier,
                        std::shared_ptr<FakePluginCounters>);
    ~FakePluginInstance() override;

    /** Changes the level written from the next block on. */
    void setDcLevel (float level) noexcept { dcLevel.store (level); }

    void fillInPluginDescription (juce::PluginDescription&) const override;
    const juce::String getName() const override { return spec.name; }
    bool acceptsMidi() const override { return spec.acceptsMidi; }
    bool isBusesLayoutSupported (const BusesLayout&) const override;

    void prepareToPlay (double sampleRate, int maximumBlockSamples) override;
    void releaseResources() override;

    const juce::String getProgramName (int) override { return "Default"; }

    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    // Audio thread
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) noexcept override;

private:
    static BusesProperties busesFor (const FakePluginSpec&);

    const FakePluginSpec spec;
    const juce::String fileOrIdentifier;
    const std::shared_ptr<FakePluginCounters> counters;
    std::atomic<float> dcLevel;
};

/** An in-process plug-in format for tests that need exact control over what a "file" holds and
    how its plug-ins behave. Files are identifiers registered by the test: a name such as
    "fake:dc" (a relative path) or an absolute path of a folder the test made.

    Creation runs either at once on the calling thread or on a worker thread of its own (as a
    slow plug-in would); worker creations can be held back and released by the test.
    Threads: registration on the test's thread before use; scans and creation from any thread;
    the destructor releases held creations and joins the workers, so their callbacks have run.
*/
class FakePluginFormat final : public juce::AudioPluginFormat
{
public:
    static constexpr auto formatName = "Fake";

    enum class Delivery
    {
        immediate,
        onWorkerThread
    };

    FakePluginFormat();
    ~FakePluginFormat() override;

    /** Adds a plug-in to the file `fileOrIdentifier`; a file may hold several (distinct uniqueIds). */
    std::shared_ptr<FakePluginCounters> registerPlugin (const juce::String& fileOrIdentifier, FakePluginSpec);
    /** A file this format claims but in which it finds nothing. */
    void registerEmptyFile (const juce::String& fileOrIdentifier);

    /** Calls of findAllTypesForFile for one file, or for all. */
    int scanCount (const juce::String& fileOrIdentifier) const;
    int totalScanCount() const;

    void setDelivery (Delivery);
    /** Worker creations started from now on wait until releaseCreations(). */
    void holdCreations();
    void releaseCreations();

    juce::String getName() const override { return formatName; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String& fileOrIdentifier) override;
    bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override;
    juce::String getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier) override { return fileOrIdentifier; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override;
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

protected:
    void createPluginInstance (const juce::PluginDescription&, double initialSampleRate, int initialBlockSamples,
                               PluginCreationCallback) override;

private:
    struct RegisteredPlugin
    {
        FakePluginSpec spec;
        std::shared_ptr<FakePluginCounters> counters;
    };

    void createAndDeliver (const juce::PluginDescription&, double sampleRate, int blockSamples,
                           const PluginCreationCallback&);
    void waitWhileHeld();

    mutable std::mutex registryMutex;
    std::map<juce::String, std::vector<RegisteredPlugin>> files;
    std::map<juce::String, int> scansByFile;
    Delivery delivery = Delivery::immediate;

    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool creationsHeld = false;

    std::mutex workersMutex;
    std::vector<std::thread> workers;

public:
    /** Scans started from now on wait, like a bundle that takes seconds to describe, until
        releaseScans() or for at most `limit`, so a scan held on the message thread by mistake
        fails its test instead of hanging it.
    */
    void holdScans (std::chrono::milliseconds limit = std::chrono::milliseconds (10000));
    void releaseScans();
    /** Scans waiting in a hold right now,. */
    int heldScanCount() const { return scansWaiting.load(); }

private:
    void waitWhileScansHeld();

    std::mutex scanGateMutex;
    std::condition_variable scanGateChanged;
    bool scansHeld = false;
    std::chrono::milliseconds scanHoldLimit { 0 };
    std::atomic<int> scansWaiting { 0 };
};
} // namespace quenova::test
