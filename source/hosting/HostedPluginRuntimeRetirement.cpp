/*
 * Takes a hosted child (render node, authoring instance, preview runner) out of service and
 * destroys it later in small steps. An outgoing child is either stashed, still in the graph, until
 * retireStashedChildPairLocked() queues it, or queued at once by removeCurrentNode(). The queue is
 * then worked front first by runChildReaperTurn(), one phase per posted message, or emptied in one
 * go by drainChildReaperQueueLocked(). Stash, queue and installed members are shared state under
 * runtimeLock, which the methods ending in Locked expect to be held already.
 */
#include "hosting/HostedPluginRuntime.h"

#include "hosting/AuthoringPreviewRunner.h"
#include "hosting/LockableHostedInstrument.h"

/*  Implementation notes

    - A pair is never destroyed where it leaves service. It is silenced (its wrapper's serial is
      no longer admitted), detached, and queued; the reaper takes it apart on the message thread
      one phase per turn: stop the preview thread, release the authoring instance, drop the
      authoring instance and runner, drop the render node and rebuild the graph.
    - The graph keeps a removed node in its current render sequence until the next rebuild, so
      the wrapper may still run on the audio thread after removal; it then outputs silence.
    - Thread stops, releases and destruction in reaper turns happen outside runtimeLock.
*/

namespace quenova
{
HostedPluginRuntime::RetiredChildPair::RetiredChildPair (juce::AudioProcessorGraph::Node::Ptr node,
                                                         std::shared_ptr<juce::AudioPluginInstance> authoring,
                                                         std::shared_ptr<AuthoringPreviewRunner> runner,
                                                         bool prepared)
    : renderNode (std::move (node)),
      authoringInstance (std::move (authoring)),
      previewRunner (std::move (runner)),
      authoringPrepared (prepared)
{
}

HostedPluginRuntime::RetiredChildPair::~RetiredChildPair()
{
    // Explicit resets fix the release order, runner before the instance and node last, whatever
    // order the members are declared in.
    previewRunner.reset();
    authoringInstance.reset();
    renderNode = nullptr;
}

//==============================================================================
void HostedPluginRuntime::takeNodeOutOfGraphLocked (const juce::AudioProcessorGraph::Node::Ptr& node)
{
    if (node == nullptr)
        return;

    // Without an update the topology changes but the render sequence does not; the rebuild is left
    // to the end of the reaping, so several removals can share one.
    constexpr auto noUpdate = juce::AudioProcessorGraph::UpdateKind::none;
    renderGraph.disconnectNode (node->nodeID, noUpdate);
    renderGraph.removeNode (node->nodeID, noUpdate);
}

// Moves ownership to the caller and leaves the runtime with no child, so a second call returns an
// empty pair. The prepared flag travels with the pair because it decides whether
// releaseResources() is owed later.
HostedPluginRuntime::InstalledPair HostedPluginRuntime::takeInstalledPairLocked()
{
    InstalledPair pair;
    pair.wasPrepared = authoringPrepared;
    authoringPrepared = false;

    // The pair's members are removed together, under one hold of nodeLock.
    const juce::ScopedLock pairLock (nodeLock);
    pair.node = std::move (renderNode);
    // A moved-from shared_ptr is guaranteed empty; the node pointer is cleared by hand so that
    // this does not depend on its move assignment.
    renderNode = nullptr;
    pair.authoring = std::move (authoringInstance);
    pair.runner = std::move (previewRunner);
    currentChildSerial = 0;
    currentDescription.reset();
    return pair;
}

// Example: A is audible and B replaces it, so A is stashed. If C then replaces B before A is
// retired, B is dismantled here and A stays stashed. Returns what detachParameterObserver()
// reports as open gestures.
unsigned HostedPluginRuntime::stashCurrentChildPairForRetirementLocked()
{
    auto [node, authoring, runner, wasPrepared] = takeInstalledPairLocked();

    if (runner != nullptr)
        runner->markRetired();

    if (stashedChildPair.renderNode != nullptr)
    {
        // A replacement of a replacement: the middle child was never published, so it goes at
        // once and the stash keeps the child that is still audible.
        if (auto* wrapper = getWrapper (node))
            invalidateRenderLatencyObserver (wrapper->getChild());

        // Same order as reaper phases 0 and 1, stop before release, but in one call and with
        // runtimeLock held.
        if (runner != nullptr)
            runner->stop();

        if (wasPrepared && authoring != nullptr)
        {
            const juce::ScopedLock authoringLock (authoring->getCallbackLock());
            authoring->releaseResources();
        }

        takeNodeOutOfGraphLocked (node);
    }
    else if (node != nullptr || authoring != nullptr || runner != nullptr)
    {
        // The node is not taken out of the graph here, which is what lets the stashed child go on
        // rendering.
        stashedChildPair = { std::move (node), std::move (authoring), std::move (runner), wasPrepared };
    }

    const auto openGestures = detachParameterObserver();
    authoringProcessRequested.store (false);
    // Nothing stays outstanding for the departed child: with revision 7 requested and 5 processed,
    // processed becomes 7.
    processedAuthoringRevision.store (authoringRevision.load());
    return openGestures;
}

void HostedPluginRuntime::retireStashedChildPairLocked()
{
    // Emptying the member first makes a repeated call return early instead of queuing the pair
    // twice.
    auto stash = std::exchange (stashedChildPair, {});

    if (stash.renderNode == nullptr && stash.authoringInstance == nullptr && stash.previewRunner == nullptr)
        return;

    if (auto* wrapper = getWrapper (stash.renderNode))
        invalidateRenderLatencyObserver (wrapper->getChild());

    if (stash.previewRunner != nullptr)
        stash.previewRunner->markRetired();

    // Must come before the moves below, which empty stash.renderNode.
    takeNodeOutOfGraphLocked (stash.renderNode);

    enqueueRetiredChildPairLocked ({ std::move (stash.renderNode), std::move (stash.authoringInstance),
                                     std::move (stash.previewRunner), stash.authoringPrepared });
}

unsigned HostedPluginRuntime::removeCurrentNode()
{
    const juce::ScopedLock lock (runtimeLock);

    // Otherwise the next prepare() would promote this serial to the expected child although its
    // pair is gone.
    deferredRenderToken = {};
    retireStashedChildPairLocked();

    auto [node, authoring, runner, wasPrepared] = takeInstalledPairLocked();

    // Admission closes before the node leaves the graph, so blocks starting from here get a
    // cleared buffer.
    clearPublishedRenderStateLocked();

    if (auto* wrapper = getWrapper (node))
        invalidateRenderLatencyObserver (wrapper->getChild());

    if (runner != nullptr)
        runner->markRetired();

    const auto openGestures = detachParameterObserver();
    authoringProcessRequested.store (false);
    processedAuthoringRevision.store (authoringRevision.load());

    takeNodeOutOfGraphLocked (node);

    if (node != nullptr || authoring != nullptr || runner != nullptr)
        enqueueRetiredChildPairLocked ({ std::move (node), std::move (authoring), std::move (runner), wasPrepared });

    return openGestures;
}

void HostedPluginRuntime::clearPublishedRenderStateLocked()
{
    expectedRenderToken.store ({});
    confirmedRenderToken = {};
    finalisedRenderToken = {};
    closeRenderAdmissionLocked();
    preparedAuthoringRestoreState.reset();
    preparedAuthoringRestoreStateChildSerial = 0;
    lastAppliedRenderState.reset();
    lastAppliedRenderStateChildSerial = 0;
}

void HostedPluginRuntime::enqueueRetiredChildPairLocked (RetiredChildPair pair)
{
    childReaperQueue.push_back (std::move (pair));
    scheduleChildReaperTurnLocked();
}

// At most one turn is pending at a time. Each turn clears the flag and posts the next while
// entries remain, so a single pair takes four messages.
void HostedPluginRuntime::scheduleChildReaperTurnLocked()
{
    if (childReaperTurnScheduled || childReaperQueue.empty())
        return;

    childReaperTurnScheduled = true;

    // The message holds the shared lifetime object rather than a bare pointer, since it may run
    // after the runtime is gone. The mutex stays held for the whole turn.
    juce::MessageManager::callAsync ([lifetime = lifetimeToken]
    {
        const std::scoped_lock lifetimeLock (lifetime->mutex);
        auto* runtime = lifetime->owner;

        if (runtime != nullptr && ! runtime->shuttingDown.load())
            runtime->runChildReaperTurn();
    });
}

// Works in two halves: under runtimeLock it picks the phase and takes the references it needs,
// then it acts on them with the lock released.
void HostedPluginRuntime::runChildReaperTurn()
{
    int phase = 0;
    std::shared_ptr<AuthoringPreviewRunner> runner;
    std::shared_ptr<juce::AudioPluginInstance> authoring;
    bool authoringWasPrepared = false;
    juce::AudioProcessorGraph::Node::Ptr node;

    {
        const juce::ScopedLock lock (runtimeLock);
        childReaperTurnScheduled = false;

        if (childReaperQueue.empty())
            return;

        auto& pair = childReaperQueue.front();
        // The stored phase moves on before the work is done, so it names the next step: 1 means
        // the stop has been taken and the release is still owed.
        phase = pair.phase++;

        switch (phase)
        {
            case 0:
                // Copied, not moved: the entry must keep its runner until phase 2.
                runner = pair.previewRunner;
                break;
            case 1:
                authoring = pair.authoringInstance;
                authoringWasPrepared = pair.authoringPrepared;
                break;
            case 2:
                runner = std::move (pair.previewRunner);
                authoring = std::move (pair.authoringInstance);
                break;
            default:
                node = std::move (pair.renderNode);
                // The node was moved out first, so erasing the entry destroys no child under the
                // lock. The pair reference is invalid from here.
                childReaperQueue.erase (childReaperQueue.begin());
                break;
        }

        // Posting before the work below is fine, because the next turn runs on this same message
        // thread and cannot overlap it.
        scheduleChildReaperTurnLocked();
    }

    switch (phase)
    {
        case 0:
            if (runner != nullptr)
                runner->stop();
            break;
        case 1:
            if (authoringWasPrepared && authoring != nullptr)
            {
                const juce::ScopedLock authoringLock (authoring->getCallbackLock());
                authoring->releaseResources();
            }
            break;
        case 2:
            runner.reset();
            authoring.reset();
            break;
        default:
        {
            node = nullptr;
            const juce::ScopedLock lock (runtimeLock);
            renderGraph.rebuild();
            break;
        }
    }
}

// Runs whatever phases each pair still has, then rebuilds once for all of them. A turn already
// posted finds the queue empty and returns.
void HostedPluginRuntime::drainChildReaperQueueLocked()
{
    if (childReaperQueue.empty())
        return;

    for (auto& pair : childReaperQueue)
    {
        if (pair.phase == 0 && pair.previewRunner != nullptr)
            pair.previewRunner->stop();

        // Phases 0 and 1 both still owe the release; at 2 or above a turn has already taken it,
        // and repeating it would release twice.
        if (pair.phase <= 1 && pair.authoringPrepared && pair.authoringInstance != nullptr)
        {
            const juce::ScopedLock authoringLock (pair.authoringInstance->getCallbackLock());
            pair.authoringInstance->releaseResources();
        }

        pair.previewRunner.reset();
        pair.authoringInstance.reset();
        pair.renderNode = nullptr;
    }

    childReaperQueue.clear();
    renderGraph.rebuild();
}
} // namespace quenova
