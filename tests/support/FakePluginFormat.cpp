/*
 * Serves plug-ins from an in-memory registry, so a test decides what a file holds, how creation
 * ends and when it may go on. Scans and creations look a file up in that registry and build
 * instances from the registered spec; each created instance reports its calls to counters it
 * shares with the registration. Separate mutexes guard the registry, the creation gate, the scan
 * gate and the worker list. Waits at a gate happen before the registry is locked, and results are
 * delivered after it is unlocked, so a held operation does not block registration or other
 * lookups.
 */
#include "support/FakePluginFormat.h"

#include <optional>

namespace quenova::test
{
namespace
{
// Leads every saved state; setStateInformation refuses data that does not start with it.
constexpr juce::int32 stateMagic = 0x464b5354;   // "FKST"

class FakeParameter final : public juce::HostedAudioProcessorParameter
{
public:
    // The value starts at the default, so a new instance saves its defaults until something
    // changes them.
    explicit FakeParameter (const FakeParameterSpec& parameterSpec)
        : spec (parameterSpec), value (parameterSpec.defaultValue)
    {
    }

    juce::String getParameterID() const override { return spec.id; }
    float getValue() const override { return value.load(); }
    void setValue (float newValue) override { value.store (juce::jlimit (0.0f, 1.0f, newValue)); }
    float getDefaultValue() const override { return spec.defaultValue; }
    juce::String getName (int maximumLength) const override { return spec.name.substring (0, maximumLength); }
    juce::String getLabel() const override { return {}; }
    float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }

private:
    const FakeParameterSpec spec;
    std::atomic<float> value;
};
} // namespace

// The base class is built first, so the buses must come from the pluginSpec argument through a
// static function: the spec member does not exist yet. The level gets an atomic of its own because
// spec is const while setDcLevel may change the level during playback.
FakePluginInstance::FakePluginInstance (const FakePluginSpec& pluginSpec, const juce::String& file,
                                        std::shared_ptr<FakePluginCounters> sharedCounters)
    : StubPluginInstance (busesFor (pluginSpec)),
      spec (pluginSpec),
      fileOrIdentifier (file),
      counters (std::move (sharedCounters)),
      dcLevel (pluginSpec.dcLevel)
{
    // Parameters keep the order of the spec, and the state depends on that order.
    for (const auto& parameter : spec.parameters)
        addHostedParameter (std::make_unique<FakeParameter> (parameter));

    setLatencySamples (spec.latencySamples);
    ++counters->instancesCreated;
    ++counters->instancesAlive;
}

FakePluginInstance::~FakePluginInstance()
{
    // The instance shares ownership of the counters, so this is valid even when the format was
    // deleted first.
    --counters->instancesAlive;
}

juce::AudioProcessor::BusesProperties FakePluginInstance::busesFor (const FakePluginSpec& spec)
{
    BusesProperties buses;

    // A disabled set adds no bus at all, rather than a bus that is switched off. The default spec
    // thus gives no input and one stereo output.
    if (! spec.inputBus.isDisabled())
        buses = buses.withInput ("Input", spec.inputBus, true);

    if (! spec.outputBus.isDisabled())
        buses = buses.withOutput ("Output", spec.outputBus, true);

    return buses;
}

void FakePluginInstance::fillInPluginDescription (juce::PluginDescription& description) const
{
    description.name = spec.name;
    description.descriptiveName = spec.name;
    description.pluginFormatName = FakePluginFormat::formatName;
    description.category = spec.isInstrument ? "Instrument" : "Effect";
    description.manufacturerName = "Quenova Tests";
    description.version = "1.0";
    description.fileOrIdentifier = fileOrIdentifier;
    // createAndDeliver finds the plug-in again by this number together with the file, not by name.
    description.uniqueId = spec.uniqueId;
    description.deprecatedUid = spec.uniqueId;
    description.isInstrument = spec.isInstrument;
    // Counted from the instance's current buses, so the default spec reports 0 inputs and 2
    // outputs.
    description.numInputChannels = getTotalNumInputChannels();
    description.numOutputChannels = getTotalNumOutputChannels();
}

bool FakePluginInstance::isBusesLayoutSupported (const BusesLayout& layout) const
{
    // Refuses a layout only when the spec has an input bus, that bus may not be disabled, and the
    // layout leaves it out. Output sets are not checked.
    return spec.inputBusCanBeDisabled || spec.inputBus.isDisabled() || ! layout.getMainInputChannelSet().isDisabled();
}

void FakePluginInstance::prepareToPlay (double, int)
{
    ++counters->prepareCalls;
}

void FakePluginInstance::releaseResources()
{
    ++counters->releaseCalls;
}

void FakePluginInstance::getStateInformation (juce::MemoryBlock& destination)
{
    // Counted before any wait for the message thread, so a test can see that a call has arrived
    // while it is still blocked.
    ++counters->getStateCalls;
    std::optional<juce::MessageManagerLock> messageThread;

    // A thread that holds the lock already passes at once, as JUCE's own nested lock does.
    if (spec.stateWaitsForMessageThread && ! juce::MessageManager::existsAndIsLockedByCurrentThread())
        messageThread.emplace();

    // The lock, if taken, is held until the function returns. The state is two 4-byte integers and
    // 4 bytes for each parameter, so 12 bytes for the default spec with its one parameter.
    juce::MemoryOutputStream stream (destination, false);
    stream.writeInt (stateMagic);
    stream.writeInt (getParameters().size());

    for (const auto* parameter : getParameters())
        stream.writeFloat (parameter->getValue());
}

void FakePluginInstance::setStateInformation (const void* data, int sizeInBytes)
{
    ++counters->setStateCalls;
    std::optional<juce::MessageManagerLock> messageThread;

    // A thread that holds the lock already passes at once, as JUCE's own nested lock does.
    if (spec.stateWaitsForMessageThread && ! juce::MessageManager::existsAndIsLockedByCurrentThread())
        messageThread.emplace();

    // A negative size is treated as no data. Reading from an empty stream gives 0, which fails the
    // check of the leading number.
    juce::MemoryInputStream stream (data, static_cast<size_t> (juce::jmax (0, sizeInBytes)), false);
    const auto& parameters = getParameters();

    // The left side is read first, so the stream stands at the count when the right side runs. A
    // state saved with another number of parameters is ignored as a whole, before any value
    // changes.
    if (stream.readInt() != stateMagic || stream.readInt() != parameters.size())
        return;

    for (auto* parameter : parameters)
        parameter->setValueNotifyingHost (stream.readFloat());
}

// Audio thread

void FakePluginInstance::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept
{
    ++counters->processCalls;
    counters->midiEventsReceived += midi.getNumEvents();

    // Writes no further than both the buffer and the plug-in's outputs reach: with 2 outputs and a
    // 4-channel buffer, channels 2 and 3 keep their content.
    const int outputChannels = juce::jmin (getTotalNumOutputChannels(), buffer.getNumChannels());
    // Read once, so all channels of a block carry the same level even if setDcLevel is called
    // meanwhile.
    const float level = dcLevel.load();

    for (int channel = 0; channel < outputChannels; ++channel)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), level, buffer.getNumSamples());
}

FakePluginFormat::FakePluginFormat() = default;

FakePluginFormat::~FakePluginFormat()
{
    // Must come before the joins: a worker held at the gate would never finish, and join would
    // wait for it forever.
    releaseCreations();

    const std::scoped_lock lock (workersMutex);

    for (auto& worker : workers)
        worker.join();
}

std::shared_ptr<FakePluginCounters> FakePluginFormat::registerPlugin (const juce::String& fileOrIdentifier,
                                                                      FakePluginSpec spec)
{
    // Each registration gets counters of its own, even when two plug-ins share a file.
    auto counters = std::make_shared<FakePluginCounters>();
    const std::scoped_lock lock (registryMutex);
    files[fileOrIdentifier].push_back ({ std::move (spec), counters });
    return counters;
}

void FakePluginFormat::registerEmptyFile (const juce::String& fileOrIdentifier)
{
    const std::scoped_lock lock (registryMutex);
    // Indexing the map creates an empty entry, which is enough for the file to be claimed.
    // Plug-ins already registered under this name stay.
    files[fileOrIdentifier];
}

int FakePluginFormat::scanCount (const juce::String& fileOrIdentifier) const
{
    const std::scoped_lock lock (registryMutex);
    // Uses find because this method is const and indexing would insert an entry; a file never
    // scanned counts 0.
    const auto found = scansByFile.find (fileOrIdentifier);
    return found != scansByFile.end() ? found->second : 0;
}

int FakePluginFormat::totalScanCount() const
{
    const std::scoped_lock lock (registryMutex);
    int total = 0;

    for (const auto& [file, scans] : scansByFile)
        total += scans;

    return total;
}

void FakePluginFormat::setDelivery (Delivery newDelivery)
{
    const std::scoped_lock lock (registryMutex);
    // Creations read this once when they are requested, so a change affects later requests only.
    delivery = newDelivery;
}

void FakePluginFormat::holdCreations()
{
    const std::scoped_lock lock (gateMutex);
    // Workers that have already passed the gate carry on, and immediate creations do not look at
    // it.
    creationsHeld = true;
}

void FakePluginFormat::releaseCreations()
{
    {
        // The flag changes under the mutex so that a worker between checking it and going to sleep
        // cannot miss the release.
        const std::scoped_lock lock (gateMutex);
        creationsHeld = false;
    }

    gateChanged.notify_all();
}

void FakePluginFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results,
                                            const juce::String& fileOrIdentifier)
{
    // Waits before locking the registry; otherwise a held scan would block registrations, scan
    // counts and creations too.
    waitWhileScansHeld();
    const std::scoped_lock lock (registryMutex);
    // Counted once the hold is over, and also for files that were never registered.
    ++scansByFile[fileOrIdentifier];

    const auto file = files.find (fileOrIdentifier);

    if (file == files.end())
        return;

    for (const auto& plugin : file->second)
    {
        // Describe from a real instance, so descriptions and instances never disagree.
        const FakePluginInstance instance (plugin.spec, fileOrIdentifier, std::make_shared<FakePluginCounters>());
        // The describing instance has throwaway counters, so scanning does not show up in the
        // counts the test holds.
        instance.fillInPluginDescription (*results.add (new juce::PluginDescription()));
    }
}

bool FakePluginFormat::fileMightContainThisPluginType (const juce::String& fileOrIdentifier)
{
    const std::scoped_lock lock (registryMutex);
    return files.count (fileOrIdentifier) != 0;
}

bool FakePluginFormat::doesPluginStillExist (const juce::PluginDescription& description)
{
    // Only the file is looked up; the unique ID is not compared.
    return fileMightContainThisPluginType (description.fileOrIdentifier);
}

void FakePluginFormat::createPluginInstance (const juce::PluginDescription& description, double initialSampleRate,
                                             int initialBlockSamples, PluginCreationCallback callback)
{
    // Copied out under a short lock, because createAndDeliver locks the same non-recursive mutex
    // and would deadlock if it were still held.
    Delivery chosen;

    {
        const std::scoped_lock lock (registryMutex);
        chosen = delivery;
    }

    if (chosen == Delivery::immediate)
    {
        createAndDeliver (description, initialSampleRate, initialBlockSamples, callback);
        return;
    }

    const std::scoped_lock lock (workersMutex);
    // Everything is captured by value, since the caller's description may be gone by the time the
    // worker runs. The thread stays in the list, even when finished, until the destructor joins
    // it.
    workers.emplace_back ([this, description, initialSampleRate, initialBlockSamples, callback = std::move (callback)]
                          {
                              waitWhileHeld();
                              createAndDeliver (description, initialSampleRate, initialBlockSamples, callback);
                          });
}

void FakePluginFormat::createAndDeliver (const juce::PluginDescription& description, double, int,
                                         const PluginCreationCallback& callback)
{
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::String error;

    {
        const std::scoped_lock lock (registryMutex);
        const auto file = files.find (description.fileOrIdentifier);
        // Points into the registry, so it may be used only while the lock is held; the instance is
        // therefore built inside this block.
        const RegisteredPlugin* found = nullptr;

        // The search does not stop at a match, so with equal IDs in one file the last registered
        // plug-in would win.
        if (file != files.end())
            for (const auto& plugin : file->second)
                if (plugin.spec.uniqueId == description.uniqueId)
                    found = &plugin;

        if (found == nullptr)
            error = "No fake plug-in " + description.name + " in " + description.fileOrIdentifier;
        else if (found->spec.creationError.isNotEmpty())
            error = found->spec.creationError;
        else
            instance = std::make_unique<FakePluginInstance> (found->spec, description.fileOrIdentifier, found->counters);
    }

    // Called without the lock, so the receiver may use the format again. It gets either an
    // instance and an empty error, or null and a message. In immediate mode this happens before
    // createPluginInstance returns; otherwise it runs on the worker thread.
    callback (std::move (instance), error);
}

void FakePluginFormat::waitWhileHeld()
{
    std::unique_lock lock (gateMutex);
    // Passes at once when nothing is held, and rechecks the flag after every wake-up. There is no
    // time limit here, so the release or the destructor has to end the wait.
    gateChanged.wait (lock, [this] { return ! creationsHeld; });
}
//==============================================================================
void FakePluginFormat::holdScans (std::chrono::milliseconds limit)
{
    const std::scoped_lock lock (scanGateMutex);
    scansHeld = true;
    // Read by each scan as it begins to wait, so the limit runs from that scan's own start, not
    // from this call.
    scanHoldLimit = limit;
}

void FakePluginFormat::releaseScans()
{
    // Notified under the mutex: a released scan may be all that keeps this format alive, so
    // nothing here may touch it once the scan can go on.
    const std::scoped_lock lock (scanGateMutex);
    scansHeld = false;
    scanGateChanged.notify_all();
}

void FakePluginFormat::waitWhileScansHeld()
{
    std::unique_lock lock (scanGateMutex);

    // Leaves before the waiting count is touched, so heldScanCount() reports only scans that were
    // really stopped.
    if (! scansHeld)
        return;

    ++scansWaiting;
    // Gives up the mutex while waiting, so releaseScans() can get in. When the limit runs out
    // first, the scan simply goes on; the hold itself stays, and the next scan waits again.
    scanGateChanged.wait_for (lock, scanHoldLimit, [this] { return ! scansHeld; });
    --scansWaiting;
}
} // namespace quenova::test
