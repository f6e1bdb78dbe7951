#include "hosting/HostedPluginRuntime.h"

#include "hosting/AuthoringPreviewRunner.h"
#include "hosting/LockableHostedInstrument.h"

#include <array>
#include <cstring>
#include <type_traits>

#if JUCE_MAC
 #include <AudioToolbox/AudioToolbox.h>
#endif

/*  Implementation notes

    - The audio thread decides whether it may render by comparing atomic words only: it never
      takes a lock of the runtime. The message thread closes admission (admitted token zeroed,
      counter + 1) before anything changes the render child's state, so a holder of the child's
      callback lock with admission closed makes the audio thread give up instead of waiting.
    - The published host position is a sequence lock over atomic words, so the single reader
      (the preview thread) never races the single writer (the audio thread) on plain memory.
*/

namespace quenova
{
namespace
{
constexpr int wholeChildMidiReservedBytes = 262144;
constexpr int flushMidiReservedBytes = 4096;

using Position = juce::Optional<juce::AudioPlayHead::PositionInfo>;
static_assert (std::is_trivially_copyable_v<Position>);

/** The context of renderWholeHostedChild(). */
struct WholeChildContext
{
    const Position* position;
    juce::MidiBuffer* scratchMidi;
    double sampleRateHz;
};

/** The play head of a whole-block render: the graph calls the wrapper once per block, so the
    child's stretch always starts at the block's own position.
*/
class BlockPlayHead final : public juce::AudioPlayHead
{
public:
    explicit BlockPlayHead (const PositionInfo& positionToReport) noexcept : position (positionToReport) {}
    juce::Optional<PositionInfo> getPosition() const override { return position; }

private:
    PositionInfo position;
};

/** Audio Unit children also learn offline rendering through their own property; other formats
    only through the framework's flag.
*/
void setOfflineRenderProperty ([[maybe_unused]] juce::AudioPluginInstance& instance, [[maybe_unused]] bool isNonRealtime)
{
#if JUCE_MAC
    if (instance.getPluginDescription().pluginFormatName != "AudioUnit")
        return;

    if (auto* unit = static_cast<AudioUnit> (instance.getPlatformSpecificData()))
    {
        const UInt32 offline = isNonRealtime ? 1 : 0;
        AudioUnitSetProperty (unit, kAudioUnitProperty_OfflineRender, kAudioUnitScope_Global, 0, &offline, sizeof (offline));
    }
#endif
}

} // namespace

//==============================================================================
int HostedPluginRuntime::previewBlockSamplesFor (double sampleRateHz) noexcept
{
    const auto rate = std::isfinite (sampleRateHz) ? juce::jmax (sampleRateHz, 1.0) : 1.0;
    const auto tenMillisecondSamples = juce::jmax (static_cast<int> (std::ceil (juce::jmin (rate, 1.0e9) * 10.0 / 1000.0)), 1);
    return juce::jlimit (64, 2048, juce::nextPowerOfTwo (tenMillisecondSamples));
}

void HostedPluginRuntime::closeRenderAdmissionLocked() noexcept
{
    admittedRenderToken.store ({});
    renderPublicationCounter.fetch_add (1);
}

bool HostedPluginRuntime::isRenderReady() const noexcept
{
    const auto expected = expectedRenderToken.load();
    const auto admitted = admittedRenderToken.load();
    return ! expected.isNone() && expected == admitted;
}

void HostedPluginRuntime::connectRenderNodeLocked (juce::AudioProcessorGraph::NodeID nodeId)
{
    auto node = renderGraph.getNodeForId (nodeId);
    const auto childOutputs = node != nullptr ? node->getProcessor()->getTotalNumOutputChannels() : 0;

    if (childOutputs < 1)
        return;

    // A mono child feeds every output channel.
    for (int i = 0; i < outputChannels; ++i)
        renderGraph.addConnection ({ { nodeId, juce::jmin (i, childOutputs - 1) }, { audioOutputNode->nodeID, i } },
                                   juce::AudioProcessorGraph::UpdateKind::none);
}

void HostedPluginRuntime::resizeFlushBufferFor (const juce::AudioPluginInstance* authoring)
{
    const auto channels = authoring != nullptr
                              ? juce::jmax (authoring->getTotalNumInputChannels(), authoring->getTotalNumOutputChannels(), 1)
                              : outputChannels;

    if (flushBuffer.getNumChannels() != channels || flushBuffer.getNumSamples() != 1)
        flushBuffer.setSize (channels, 1);
}

void HostedPluginRuntime::prepareAuthoringInstanceLocked (juce::AudioPluginInstance& authoring)
{
    const auto previewBlockSamples = previewBlockSamplesFor (sampleRate);

    {
        const juce::ScopedLock authoringLock (authoring.getCallbackLock());
        const ScopedInternalApplication marker (this);

        if (authoringPrepared)
            authoring.releaseResources();

        authoring.setRateAndBufferSizeDetails (sampleRate, previewBlockSamples);
        authoring.prepareToPlay (sampleRate, previewBlockSamples);
        authoringPrepared = true;
    }

    resizeFlushBufferFor (&authoring);
}

void HostedPluginRuntime::prepare (double sampleRateHz, int blockSamples, int outputChannelCount)
{
    RenderPreparationToken toFinalise;

    {
        const ScopedChildCallLock lock (*this);

        if (deferredRenderToken.childSerial != 0)
        {
            // A new preparation ends the deferral: the new child becomes the expected one.
            expectedRenderToken.childSerial.store (deferredRenderToken.childSerial);
            deferredRenderToken = {};
            releaseCurrentRenderLatencyPinLocked();
            retireStashedChildPairLocked();
        }

        lastAppliedRenderState.reset();
        lastAppliedRenderStateChildSerial = 0;
        finalisedRenderToken = {};
        confirmedRenderToken = {};

        closeRenderAdmissionLocked();

        const auto prepareSerial = ++prepareSerialCounter;
        expectedRenderToken.prepareSerial.store (currentChildSerial != 0 ? prepareSerial : 0);

        sampleRate = sampleRateHz > 0.0 && std::isfinite (sampleRateHz) ? sampleRateHz : 44100.0;
        blockSize = juce::jmax (blockSamples, 1);
        outputChannels = juce::jmax (outputChannelCount, 1);

        renderGraph.setPlayConfigDetails (0, outputChannels, sampleRate, blockSize);
        renderGraph.setNonRealtime (nonRealtime.load());
        renderGraph.prepareToPlay (sampleRate, blockSize);

        // Off the message thread the graph applies its new channel count asynchronously; the output
        // node must know it now, or the connections below would be refused as illegal.
        using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;

        if (auto* output = dynamic_cast<IO*> (audioOutputNode->getProcessor()))
            output->setParentGraph (&renderGraph);

        juce::AudioProcessorGraph::Node::Ptr node;
        std::shared_ptr<juce::AudioPluginInstance> authoring;
        std::shared_ptr<AuthoringPreviewRunner> runner;
        std::uint64_t childSerial = 0;

        {
            const juce::ScopedLock pairLock (nodeLock);
            node = renderNode;
            authoring = authoringInstance;
            runner = previewRunner;
            childSerial = currentChildSerial;
        }

        if (node != nullptr)
            connectRenderNodeLocked (node->nodeID);

        renderGraph.prepareToPlay (sampleRate, blockSize);

        if (runner != nullptr)
            runner->stop();

        if (authoring != nullptr)
            prepareAuthoringInstanceLocked (*authoring);
        else
            resizeFlushBufferFor (nullptr);

        wholeChildMidi.clear();
        wholeChildMidi.ensureSize (wholeChildMidiReservedBytes);
        flushMidi.clear();
        flushMidi.ensureSize (flushMidiReservedBytes);

        prepared = true;

        if (childSerial != 0 && prepareSerial != 0)
            toFinalise = { childSerial, prepareSerial };
    }

    // On the message thread the finalisation runs at once and calls the owner, which takes its
    // own locks first: it must not run inside runtimeLock.
    if (! toFinalise.isNone())
        schedulePreparedRenderFinalisation (toFinalise, true);
}

void HostedPluginRuntime::reset()
{
    const juce::ScopedLock lock (runtimeLock);
    renderGraph.reset();
}

void HostedPluginRuntime::setNonRealtime (bool isNonRealtime)
{
    nonRealtime.store (isNonRealtime);

    const juce::ScopedLock lock (runtimeLock);
    // The graph forwards the flag to the wrapper, which hands it to the child under its lock.
    renderGraph.setNonRealtime (isNonRealtime);

    juce::AudioProcessorGraph::Node::Ptr node;
    std::shared_ptr<juce::AudioPluginInstance> authoring;

    {
        const juce::ScopedLock pairLock (nodeLock);
        node = renderNode;
        authoring = authoringInstance;
    }

    if (auto* wrapper = getWrapper (node))
        setOfflineRenderProperty (wrapper->getChild(), isNonRealtime);

    if (authoring != nullptr)
    {
        const juce::ScopedLock authoringLock (authoring->getCallbackLock());
        authoring->setNonRealtime (isNonRealtime);
        setOfflineRenderProperty (*authoring, isNonRealtime);
    }
}

//==============================================================================
bool HostedPluginRuntime::processWithChildRenderer (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                                                    void* userData, ChildRenderCallback renderer) noexcept
{
    constexpr auto acquire = std::memory_order_acquire;
    const auto counterBefore = renderPublicationCounter.load (acquire);
    const auto expectedChild = expectedRenderToken.childSerial.load (acquire);
    const auto expectedPrepare = expectedRenderToken.prepareSerial.load (acquire);
    const auto admittedPrepare = admittedRenderToken.prepareSerial.load (acquire);
    const auto admittedChild = admittedRenderToken.childSerial.load (acquire);
    const auto counterAfter = renderPublicationCounter.load (acquire);

    const auto admitted = counterBefore == counterAfter
                       && expectedChild != 0 && admittedChild == expectedChild
                       && expectedPrepare != 0 && admittedPrepare == expectedPrepare;

    if (! admitted)
    {
        if (! buffer.hasBeenCleared())
            buffer.clear();

        return false;
    }

    // The graph hands its play head, the bridge, to the render wrapper.
    auto& bridge = renderBridge;
    bridge.midi = &midi;
    bridge.userData = userData;
    bridge.renderer = renderer;
    bridge.childSerial = expectedChild;
    bridge.prepareSerial = expectedPrepare;
    bridge.counter = counterBefore;
    bridge.sampleOffset = 0;
    bridge.rendered = false;

    graphMidi.clear();
    renderGraph.processBlock (buffer, graphMidi);

    // Outside a call the bridge admits nothing and points at nothing of the caller's.
    bridge.midi = nullptr;
    bridge.userData = nullptr;
    bridge.renderer = nullptr;
    return bridge.rendered;
}

bool HostedPluginRuntime::process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                                   juce::AudioPlayHead* playHead) noexcept
{
    const auto position = playHead != nullptr ? playHead->getPosition() : Position();
    publishPreviewPosition (position);

    WholeChildContext context { &position, &wholeChildMidi, sampleRate };
    return processWithChildRenderer (buffer, midi, &context, renderWholeHostedChild);
}

void HostedPluginRuntime::renderWholeHostedChild (void* contextPointer, juce::AudioPluginInstance& child,
                                                  juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                                                  int startSample)
{
    auto& context = *static_cast<WholeChildContext*> (contextPointer);
    auto& scratch = *context.scratchMidi;
    scratch.clear();
    // Reserved at preparation, so adding events does not allocate.
    scratch.addEvents (midi, startSample, buffer.getNumSamples(), -startSample);

    const juce::ScopedLock childLock (child.getCallbackLock());

    if (context.position->hasValue())
    {
        BlockPlayHead blockPlayHead (**context.position);
        child.setPlayHead (&blockPlayHead);
        child.processBlock (buffer, scratch);
        child.setPlayHead (nullptr);
    }
    else
    {
        child.setPlayHead (nullptr);
        child.processBlock (buffer, scratch);
    }
}

//==============================================================================
void HostedPluginRuntime::publishPreviewPosition (const Position& position) noexcept
{
    std::array<std::uint64_t, publishedPositionWordCount> packed {};
    std::memcpy (packed.data(), &position, sizeof (Position));

    auto& words = publishedPositionWords;
    const auto sequence = previewPositionSequence.load (std::memory_order_relaxed);
    previewPositionSequence.store (sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);

    for (size_t i = 0; i < publishedPositionWordCount; ++i)
        words[i].store (packed[i], std::memory_order_relaxed);

    previewPositionSequence.store (sequence + 2, std::memory_order_release);
}

bool HostedPluginRuntime::readPreviewPosition (Position& out, std::uint64_t& sequence) const noexcept
{
    const auto& words = publishedPositionWords;

    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const auto before = previewPositionSequence.load (std::memory_order_acquire);

        if ((before & 1) != 0)
            continue;

        std::array<std::uint64_t, publishedPositionWordCount> packed {};

        for (size_t i = 0; i < publishedPositionWordCount; ++i)
            packed[i] = words[i].load (std::memory_order_relaxed);

        std::atomic_thread_fence (std::memory_order_acquire);
        const auto after = previewPositionSequence.load (std::memory_order_relaxed);

        if (after != before)
            continue;

        std::memcpy (static_cast<void*> (&out), packed.data(), sizeof (Position));
        sequence = before;
        return true;
    }

    return false;
}
} // namespace quenova
