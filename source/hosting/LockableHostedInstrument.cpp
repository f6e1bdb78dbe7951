/*
 * Forwards the graph's calls to an owned plugin child and decides for each float block whether the
 * child plays directly, a renderer callback plays it, or the output is silent. The decision rests
 * on the play head: if it is the owner's bridge and carries MIDI and a renderer, the callback
 * route applies. On that route admission is compared before the child's lock is sought and again
 * once it is held, because a state change may come in between. The other block methods play the
 * child directly under its lock.
 */
#include "hosting/LockableHostedInstrument.h"

#include "hosting/HostedPluginRuntime.h"

namespace quenova
{
namespace
{
// The bridge holds the values fixed for this call and pointers to the live words, so a change to
// one live word is enough to refuse. With 7 in the bridge and the wrapper, an admitted serial of 0
// gives false. The words are loaded one by one and not as a single snapshot, which is why
// processBlock asks again under the lock.
bool bridgeAdmits (const HostedPluginRuntime::ChildRenderBridge& bridge, std::uint64_t wrapperChildSerial) noexcept
{
    constexpr auto acquire = std::memory_order_acquire;
    return wrapperChildSerial == bridge.childSerial
        && bridge.admittedChildSerial->load (acquire) == bridge.childSerial
        && bridge.admittedPrepareSerial->load (acquire) == bridge.prepareSerial
        && bridge.expectedPrepareSerial->load (acquire) == bridge.prepareSerial
        && bridge.publicationCounter->load (acquire) == bridge.counter;
}

// Requires the child's callback lock. The renderer gets the bridge's MIDI and not the graph's,
// together with the block's start within the call: two blocks of 256 samples start at 0 and 256.
void renderThroughBridge (HostedPluginRuntime::ChildRenderBridge& bridge, juce::AudioPluginInstance& child,
                          juce::AudioBuffer<float>& buffer) noexcept
{
    const auto start = bridge.sampleOffset;
    bridge.rendered = true;
    bridge.renderer (bridge.userData, child, buffer, *bridge.midi, start);
    bridge.sampleOffset += buffer.getNumSamples();
}
} // namespace

// The base class is initialised before the members, so busesMirroring still reads childToOwn
// before it is moved. The child must not be null, and the owner must outlive the wrapper because
// the destructor calls it.
LockableHostedInstrument::LockableHostedInstrument (HostedPluginRuntime& ownerToUse,
                                                    std::unique_ptr<juce::AudioPluginInstance> childToOwn,
                                                    std::uint64_t serial)
    : juce::AudioProcessor (busesMirroring (*childToOwn)),
      owner (&ownerToUse),
      child (std::move (childToOwn)),
      childSerial (serial)
{
    setLatencySamples (getChildLatencySamples());
}

LockableHostedInstrument::~LockableHostedInstrument()
{
    // Runs while the child still exists; the member is destroyed after this body, so the reference
    // passed here is valid.
    owner->invalidateRenderLatencyObserver (*child);
}

// Static because it runs while the base class is being constructed, before the wrapper's own
// members exist.
juce::AudioProcessor::BusesProperties LockableHostedInstrument::busesMirroring (const juce::AudioPluginInstance& instance)
{
    BusesProperties properties;

    for (const auto isInput : { true, false })
    {
        for (int i = 0; i < instance.getBusCount (isInput); ++i)
        {
            const auto* bus = instance.getBus (isInput, i);
            const auto layout = bus->getCurrentLayout();
            // A bus's default layout is never the disabled set; a disabled bus keeps its
            // default and starts switched off.
            properties.addBus (isInput, bus->getName(), layout.isDisabled() ? bus->getDefaultLayout() : layout,
                               ! layout.isDisabled());
        }
    }

    return properties;
}

int LockableHostedInstrument::getChildLatencySamples() const noexcept
{
    // A negative latency reported by the child counts as 0.
    return juce::jmax (child->getLatencySamples(), 0);
}

const juce::String LockableHostedInstrument::getName() const
{
    return child->getName();
}

void LockableHostedInstrument::prepareToPlay (double sampleRate, int maximumBlockSamples)
{
    {
        const juce::ScopedLock childLock (child->getCallbackLock());
        // In JUCE, prepareToPlay does not itself store the rate and block size, so they are set
        // first for a child that asks for them while preparing.
        child->setRateAndBufferSizeDetails (sampleRate, maximumBlockSamples);
        child->prepareToPlay (sampleRate, maximumBlockSamples);
    }

    // A pin of 0 is a real value and reports no latency. With a child latency of 128, pin −1
    // reports 128 and pin 64 reports 64.
    const auto pin = latencyPin.load();
    setLatencySamples (pin >= 0 ? pin : getChildLatencySamples());
}

void LockableHostedInstrument::releaseResources()
{
    const juce::ScopedLock childLock (child->getCallbackLock());
    child->releaseResources();
}

void LockableHostedInstrument::setPlayHead (juce::AudioPlayHead* newPlayHead)
{
    if (getPlayHead() != newPlayHead)
        juce::AudioProcessor::setPlayHead (newPlayHead);
}

void LockableHostedInstrument::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& graphMidi)
{
    // The graph always hands the wrapper its runtime's bridge; it carries a renderer only
    // inside a processWithChildRenderer() call.
    auto* const graphPlayHead = getPlayHead();
    // The cast depends on the owner recognising the pointer as its own bridge; a foreign play head
    // gives null and takes the direct route.
    auto* bridge = owner->isOwnRenderBridge (graphPlayHead) ? static_cast<HostedPluginRuntime::ChildRenderBridge*> (graphPlayHead) : nullptr;

    if (bridge == nullptr || bridge->midi == nullptr || bridge->renderer == nullptr)
    {
        playChildUnderLock (buffer, graphMidi, [this] (auto& b, auto& m) { child->processBlock (b, m); });
        return;
    }

    // Asked before touching the lock, so a block arriving during a state change becomes silence at
    // once and does not wait for the restore.
    if (! bridgeAdmits (*bridge, childSerial))
    {
        buffer.clear();
        return;
    }

    const auto& lock = child->getCallbackLock();

    if (! lock.tryEnter())
    {
        // Every path that changes the child's state closes admission first, so a holder of the
        // lock with admission still open is a short one (a reset, a parameter write).
        if (! bridgeAdmits (*bridge, childSerial))
        {
            buffer.clear();
            return;
        }

        lock.enter();
    }

    // The wait may have lasted through a state change, which closed admission before taking the
    // lock, so this check turns the block into silence. If admission closes after the check, the
    // change itself has to wait until this block releases the lock.
    if (bridgeAdmits (*bridge, childSerial))
        renderThroughBridge (*bridge, *child, buffer);
    else
        buffer.clear();

    lock.exit();
}

template <typename Sample, typename Operation>
void LockableHostedInstrument::playChildUnderLock (juce::AudioBuffer<Sample>& buffer, juce::MidiBuffer& midi,
                                                   Operation operation)
{
    const juce::ScopedLock childLock (child->getCallbackLock());
    // The runtime's bridge reports no position and is not meant for the child.
    auto* const graphPlayHead = getPlayHead();
    child->setPlayHead (owner->isOwnRenderBridge (graphPlayHead) ? nullptr : graphPlayHead);
    operation (buffer, midi);
    // Cleared so that the child keeps no pointer to a play head that may be gone after this block.
    child->setPlayHead (nullptr);
}

// Double precision and bypassed blocks do not consult admission. Even with a renderer in the
// bridge they play the child itself, with no play head.
void LockableHostedInstrument::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi)
{
    playChildUnderLock (buffer, midi, [this] (auto& b, auto& m) { child->processBlock (b, m); });
}

void LockableHostedInstrument::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    playChildUnderLock (buffer, midi, [this] (auto& b, auto& m) { child->processBlockBypassed (b, m); });
}

void LockableHostedInstrument::processBlockBypassed (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi)
{
    playChildUnderLock (buffer, midi, [this] (auto& b, auto& m) { child->processBlockBypassed (b, m); });
}

double LockableHostedInstrument::getTailLengthSeconds() const { return child->getTailLengthSeconds(); }
bool LockableHostedInstrument::acceptsMidi() const { return child->acceptsMidi(); }
bool LockableHostedInstrument::producesMidi() const { return child->producesMidi(); }
bool LockableHostedInstrument::isMidiEffect() const { return child->isMidiEffect(); }

void LockableHostedInstrument::reset()
{
    // Keeps the reset from overlapping a block; processBlock may wait for it briefly while
    // admission is open.
    const juce::ScopedLock childLock (child->getCallbackLock());
    child->reset();
}

void LockableHostedInstrument::setNonRealtime (bool isNonRealtime) noexcept
{
    // Wrapper and child each keep their own flag, so both are set.
    juce::AudioProcessor::setNonRealtime (isNonRealtime);
    const juce::ScopedLock childLock (child->getCallbackLock());
    child->setNonRealtime (isNonRealtime);
}

// The program and state calls below take no lock, unlike reset and prepareToPlay. A caller that
// must keep them apart from rendering holds the child's callback lock.
int LockableHostedInstrument::getNumPrograms() { return child->getNumPrograms(); }
int LockableHostedInstrument::getCurrentProgram() { return child->getCurrentProgram(); }
void LockableHostedInstrument::setCurrentProgram (int index) { child->setCurrentProgram (index); }
const juce::String LockableHostedInstrument::getProgramName (int index) { return child->getProgramName (index); }
void LockableHostedInstrument::changeProgramName (int index, const juce::String& name) { child->changeProgramName (index, name); }
void LockableHostedInstrument::getStateInformation (juce::MemoryBlock& block) { child->getStateInformation (block); }
void LockableHostedInstrument::setStateInformation (const void* data, int size) { child->setStateInformation (data, size); }

bool LockableHostedInstrument::isBusesLayoutSupported (const BusesLayout& layout) const
{
    // The child's layout is fixed from the wrapper's side: a request for mono is refused while the
    // child is stereo, since nothing here would pass a new layout on to it.
    return layout == child->getBusesLayout();
}
} // namespace quenova
