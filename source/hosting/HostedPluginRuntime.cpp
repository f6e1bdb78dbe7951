/*
 * Builds and tears down the runtime, ends pending loads, hands each pair its preview runner and
 * answers queries about the installed pair. Loads are fenced by a generation counter plus the
 * LifetimeToken mutex: raising the counter outdates stages not yet run, and taking the mutex waits
 * out the one running. Teardown goes from the outside in: first no new work, then the preview
 * thread and resources, then observers, nodes and retired pairs. Queries about the pair take only
 * nodeLock, so they can be made with or without runtimeLock held.
 */
#include "hosting/HostedPluginRuntime.h"

#include "hosting/AuthoringPreviewRunner.h"
#include "hosting/LockableHostedInstrument.h"

/*  Implementation notes

    - Lock order, outermost first: message manager lock, LifetimeToken mutex, runtimeLock,
      parameter lock, expectation lock, authoring callback lock, render child callback lock,
      nodeLock. nodeLock guards only the five pair members: copy them under it, work on the
      copies after leaving it.
    - The message manager lock is never waited for while runtimeLock is held (see
      ScopedChildCallLock): a VST3 child's calls may wait for the message thread, which may be
      waiting for runtimeLock.
    - Every posted message holds a copy of the LifetimeToken and does nothing once its owner is
      null or the runtime is shutting down.
*/

namespace quenova
{
namespace
{
/** The graph's own input and output nodes. The graph hands every node its play head in every
    block, and storing it is a full barrier each time: these store it only when it changes (it
    is the runtime's bridge from construction on).
*/
class GraphIOProcessor final : public juce::AudioProcessorGraph::AudioGraphIOProcessor
{
public:
    using AudioGraphIOProcessor::AudioGraphIOProcessor;

    void setPlayHead (juce::AudioPlayHead* newPlayHead) override
    {
        if (getPlayHead() != newPlayHead)
            AudioGraphIOProcessor::setPlayHead (newPlayHead);
    }
};
} // namespace

//==============================================================================
/** What the preview thread of each pair needs of the runtime. */
class HostedPluginRuntime::PreviewAccess final : public AuthoringPreviewRunner::RuntimeAccess
{
public:
    explicit PreviewAccess (HostedPluginRuntime& runtimeToUse) : runtime (runtimeToUse) {}

    std::uint64_t getAuthoringRevision() const noexcept override { return runtime.authoringRevision.load(); }
    // Reading consumes the request: several requests made before this call count as one, and the
    // next call returns false until another is set.
    bool takeAuthoringProcessRequest() noexcept override { return runtime.authoringProcessRequested.exchange (false); }
    bool isAuthoringProcessRequested() const noexcept override { return runtime.authoringProcessRequested.load(); }
    void setAuthoringProcessRequested() noexcept override { runtime.authoringProcessRequested.store (true); }
    std::uint64_t beginPreviewBlock() noexcept override { return runtime.previewBlocksStarted.fetch_add (1); }

    // beginPreviewBlock() returns the count before its increment, so the first block gets serial 0
    // and leaves the started count at 1; storing 0 + 1 here makes both counts equal again, which
    // means no block is in flight.
    void completePreviewBlock (std::uint64_t startedSerial, std::uint64_t revision) noexcept override
    {
        runtime.previewBlocksCompleted.store (startedSerial + 1);
        // Stored after the completed count, so a reader that sees this revision and then loads the
        // count finds the block already counted.
        runtime.processedAuthoringRevision.store (revision);
    }

    // The internal mark is entered first and left last, so a thread marked as preview processing
    // is at every moment also marked as making an own call.
    void enterPreviewProcessing() noexcept override
    {
        runtime.internalApplicationMarks.enter();
        runtime.previewProcessingMarks.enter();
    }

    void leavePreviewProcessing() noexcept override
    {
        runtime.previewProcessingMarks.leave();
        runtime.internalApplicationMarks.leave();
    }

    bool readPreviewPosition (juce::Optional<juce::AudioPlayHead::PositionInfo>& position,
                              std::uint64_t& sequence) const noexcept override
    {
        return runtime.readPreviewPosition (position, sequence);
    }

    void scheduleAuthoringControlService() override { runtime.scheduleAuthoringControlService(); }

private:
    HostedPluginRuntime& runtime;
};

//==============================================================================
HostedPluginRuntime::ScopedInternalApplication::ScopedInternalApplication (const HostedPluginRuntime* runtime) noexcept
    : mark (runtime != nullptr ? &runtime->internalApplicationMarks : nullptr)
{
}

//==============================================================================
HostedPluginRuntime::HostedPluginRuntime()
    : previewAccess (std::make_unique<PreviewAccess> (*this)),
      lifetimeToken (std::make_shared<LifetimeToken>())
{
    lifetimeToken->owner = this;
    formatManager.addDefaultFormats();

    renderBridge.runtime = this;
    // The bridge points at the runtime's own atomic words instead of holding copies, so admission
    // changes made by other threads show up without touching the bridge. The runtime cannot be
    // copied, which keeps these addresses valid.
    renderBridge.admittedChildSerial = &admittedRenderToken.childSerial;
    renderBridge.admittedPrepareSerial = &admittedRenderToken.prepareSerial;
    renderBridge.expectedPrepareSerial = &expectedRenderToken.prepareSerial;
    renderBridge.publicationCounter = &renderPublicationCounter;
    initialiseGraph();
}

HostedPluginRuntime::~HostedPluginRuntime()
{
    {
        // Waits for a posted stage that is running now; stages that take the mutex later find a
        // null owner. The token itself survives because each message holds a share of it.
        const std::scoped_lock lifetimeLock (lifetimeToken->mutex);
        loadGeneration.fetch_add (1);
        lifetimeToken->owner = nullptr;
    }

    // A description still running finishes first: it uses the format manager. Its result, and
    // those of descriptions never started, are dropped.
    descriptionWorker.stop();

    release();
    closeAbandonedStateChangeGestures (detachParameterObserver());

    {
        const juce::ScopedLock lock (runtimeLock);
        juce::AudioProcessorGraph::Node::Ptr node;

        {
            const juce::ScopedLock pairLock (nodeLock);
            // Moved to a local declared outside this block, so the reference is dropped after
            // nodeLock is left: destroying a node under the innermost lock could run child code
            // there.
            node = std::move (renderNode);
            renderNode = nullptr;
            // Serial 0 names no child: a preparation token built from it reports isNone().
            currentChildSerial = 0;
        }

        if (auto* wrapper = getWrapper (node))
            invalidateRenderLatencyObserver (wrapper->getChild());

        deferredRenderToken = {};
        retireStashedChildPairLocked();
        drainChildReaperQueueLocked();
    }

    renderGraph.clear (juce::AudioProcessorGraph::UpdateKind::sync);
    closeOwnerCallbackMailbox();
}

void HostedPluginRuntime::initialiseGraph()
{
    using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
    constexpr auto noUpdate = juce::AudioProcessorGraph::UpdateKind::none;

    // Changes are made without updating the graph and take effect in the single rebuild below.
    // There is no audio input node, since the hosted instrument is driven by MIDI alone.
    renderGraph.clear (noUpdate);
    midiInputNode = renderGraph.addNode (std::make_unique<GraphIOProcessor> (IO::midiInputNode),
                                         juce::AudioProcessorGraph::NodeID (1), noUpdate);
    audioOutputNode = renderGraph.addNode (std::make_unique<GraphIOProcessor> (IO::audioOutputNode),
                                           juce::AudioProcessorGraph::NodeID (2), noUpdate);
    renderGraph.rebuild();
    // Set once: the play head is an atomic of the graph, and a store per block is not free.
    renderGraph.setPlayHead (&renderBridge);
}

// Null for a null node and for the graph's own input and output nodes, whose processors are of
// another type; callers must test the result.
LockableHostedInstrument* HostedPluginRuntime::getWrapper (const juce::AudioProcessorGraph::Node::Ptr& node) noexcept
{
    return node != nullptr ? dynamic_cast<LockableHostedInstrument*> (node->getProcessor()) : nullptr;
}

//==============================================================================
void HostedPluginRuntime::release()
{
    const juce::ScopedLock lock (runtimeLock);

    if (! prepared)
        return;

    // Closed before anything is released, so the audio thread stops matching the admission words
    // and renders silence while the resources go away.
    closeRenderAdmissionLocked();

    std::shared_ptr<juce::AudioPluginInstance> authoring;
    std::shared_ptr<AuthoringPreviewRunner> runner;

    {
        const juce::ScopedLock pairLock (nodeLock);
        authoring = authoringInstance;
        runner = previewRunner;
    }

    // Stopped before the authoring instance releases its resources, because the preview thread
    // processes that instance.
    if (runner != nullptr)
        runner->stop();

    renderGraph.releaseResources();

    if (authoringPrepared && authoring != nullptr)
    {
        const juce::ScopedLock authoringLock (authoring->getCallbackLock());
        authoring->releaseResources();
    }

    // Both flags change while runtimeLock is still held, so isPrepared() cannot report false
    // before the release is complete. The pair stays installed; only its prepared state ends.
    authoringPrepared = false;
    prepared = false;
}

void HostedPluginRuntime::clear()
{
    // Comes before the early return: even with nothing installed, a load under way must not
    // install a child after clear().
    cancelPendingLoads();

    {
        // This scope ends before the message manager lock is taken, because nodeLock is the
        // innermost lock and that one the outermost.
        const juce::ScopedLock pairLock (nodeLock);

        if (renderNode == nullptr && authoringInstance == nullptr)
            return;
    }

    std::optional<juce::MessageManagerLock> messageManagerLock;

    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && ! mm->isThisTheMessageThread())
    {
        messageManagerLock.emplace();

        // Without the lock the pair stays installed, although pending loads have already been
        // cancelled.
        if (! messageManagerLock->lockWasGained())
            return;
    }

    closeAbandonedStateChangeGestures (removeCurrentNode());
}

// A load started at generation 4 finds 5 at its next stage and ends as superseded. The mutex is
// recursive, so a call from inside a stage does not block itself. Do not call this with
// runtimeLock held: the token mutex comes before it in the lock order.
void HostedPluginRuntime::cancelPendingLoads()
{
    loadGeneration.fetch_add (1);
    // Waits for a posted message that is running right now.
    const std::scoped_lock lifetimeLock (lifetimeToken->mutex);
}

void HostedPluginRuntime::prepareForOwnerTeardown()
{
    // Set before the wait in cancelPendingLoads(), so once that returns no posted stage is running
    // and later ones do nothing.
    shuttingDown.store (true);
    cancelPendingLoads();
    closeAbandonedStateChangeGestures (detachParameterObserver());

    const juce::ScopedLock lock (runtimeLock);
    // Reaper turns posted as lifetime-fenced messages no longer run from here on, so the queue is
    // emptied on this thread.
    drainChildReaperQueueLocked();
}

//==============================================================================
bool HostedPluginRuntime::hasPlugin() const
{
    const juce::ScopedLock pairLock (nodeLock);
    return renderNode != nullptr && authoringInstance != nullptr;
}

juce::String HostedPluginRuntime::getCurrentPluginName() const
{
    const juce::ScopedLock pairLock (nodeLock);
    return currentDescription.has_value() ? currentDescription->name : juce::String();
}

std::optional<juce::PluginDescription> HostedPluginRuntime::getCurrentDescription() const
{
    const juce::ScopedLock pairLock (nodeLock);
    return currentDescription;
}

std::uint64_t HostedPluginRuntime::getCurrentChildSerial() const
{
    const juce::ScopedLock pairLock (nodeLock);
    return currentChildSerial;
}

std::shared_ptr<AuthoringPreviewActivity> HostedPluginRuntime::getAuthoringPreviewActivity() const
{
    const juce::ScopedLock pairLock (nodeLock);
    return previewRunner != nullptr ? previewRunner->getActivity() : nullptr;
}

bool HostedPluginRuntime::isPrepared() const
{
    const juce::ScopedLock lock (runtimeLock);
    return prepared;
}

bool HostedPluginRuntime::isVst3Description (const juce::PluginDescription& description)
{
    return description.pluginFormatName == "VST3";
}

bool HostedPluginRuntime::callsWaitForMessageThread (const std::optional<juce::PluginDescription>& description)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    // False on the message thread or when this thread already holds its lock, as there is nothing
    // left to wait for, and false without a message manager or a child.
    return mm != nullptr
        && ! mm->isThisTheMessageThread()
        && ! mm->currentThreadHasLockedMessageManager()
        && description.has_value()
        && isVst3Description (*description);
}

bool HostedPluginRuntime::childCallsWaitForMessageThread() const
{
    return callsWaitForMessageThread (getCurrentDescription());
}

//==============================================================================
HostedPluginRuntime::ScopedChildCallLock::ScopedChildCallLock (const HostedPluginRuntime& runtimeToLock)
    : runtime (runtimeToLock)
{
    for (;;)
    {
        runtime.runtimeLock.enter();

        // Decided with runtimeLock held, so the child cannot be swapped between this answer and
        // the caller's work.
        if (! runtime.childCallsWaitForMessageThread())
            return;

        runtime.runtimeLock.exit();
        messageManagerLock = std::make_unique<juce::MessageManagerLock>();

        // Only tried, since blocking would keep the message thread stopped for as long as another
        // thread holds runtimeLock. On success no second check is needed: holding both locks suits
        // any child installed in the meantime.
        if (runtime.runtimeLock.tryEnter())
            return;

        // Gives the message thread back before the next attempt, which starts over because the
        // child may have changed to one that needs no message manager lock.
        messageManagerLock.reset();
        juce::Thread::yield();
    }
}

HostedPluginRuntime::ScopedChildCallLock::~ScopedChildCallLock()
{
    // Released in reverse order of acquisition, innermost first.
    runtime.runtimeLock.exit();
    messageManagerLock.reset();
}

//==============================================================================
HostedPluginRuntime::LoadResult HostedPluginRuntime::installChildPairForTesting (std::unique_ptr<juce::AudioPluginInstance> render,
                                                                                std::unique_ptr<juce::AudioPluginInstance> authoring,
                                                                                const juce::PluginDescription& description,
                                                                                const juce::MemoryBlock& savedState)
{
    juce::MemoryBlock canonicalState;

    // Only without a saved state is the authoring instance asked for its own; otherwise the
    // canonical state is passed on empty.
    if (savedState.isEmpty() && authoring != nullptr)
    {
        const juce::ScopedLock authoringLock (authoring->getCallbackLock());
        // Marks the call as the runtime's own, so changes the child reports on this thread during
        // it can be told from user edits.
        const ScopedInternalApplication marker (this);
        authoring->getStateInformation (canonicalState);
    }

    return installConfiguredInstances (std::move (render), std::move (authoring), description, savedState,
                                       canonicalState, false);
}

std::shared_ptr<AuthoringPreviewRunner> HostedPluginRuntime::makePreviewRunner (std::shared_ptr<juce::AudioPluginInstance> authoring)
{
    // The runner receives a reference to the access object, which must therefore outlive it.
    return std::make_shared<AuthoringPreviewRunner> (*previewAccess, std::move (authoring));
}

void HostedPluginRuntime::addPluginFormatForTesting (std::unique_ptr<juce::AudioPluginFormat> format)
{
    if (format != nullptr)
        formatManager.addFormat (format.release());
}

size_t HostedPluginRuntime::getRetiredPairCount() const
{
    const juce::ScopedLock lock (runtimeLock);
    return childReaperQueue.size();
}

int HostedPluginRuntime::getOldestRetiredPairPhase() const
{
    const juce::ScopedLock lock (runtimeLock);
    // The front entry is the oldest; -1 means the queue is empty, since phases start at 0.
    return childReaperQueue.empty() ? -1 : childReaperQueue.front().phase;
}
} // namespace quenova
