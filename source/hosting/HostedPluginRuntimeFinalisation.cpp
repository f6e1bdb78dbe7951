/*
 * Takes a newly prepared child from prepared to audible and keeps the render copy in step with the
 * authoring instance. Finalisation flushes pending authoring edits, copies state and parameter
 * values to the render child, marks the token finalised and hands the owner a snapshot.
 * markRenderReady records the confirmation, and a token that carries both marks is published. The
 * token fields are handled under runtimeLock, with nodeLock taken briefly inside it to copy
 * pointers. The remaining functions report the wrapper's latency and tail and follow latency
 * changes of the child.
 */
#include "hosting/HostedPluginRuntime.h"

#include "hosting/AuthoringPreviewRunner.h"
#include "hosting/LockableHostedInstrument.h"

/*  Implementation notes

    - A token becomes audible only when both the message-thread finalisation and the owner's
      markRenderReady() have happened for it; whichever comes second publishes it.
    - The owner callback is called after runtimeLock is released, with a copy, so the owner may
      call back into the runtime from inside it.
    - While a replacement is deferred, the new wrapper's latency stays pinned to the old child's:
      the host must keep hearing the latency of the child it actually hears until the commit.
*/

namespace quenova
{
// Pairs the child's serial with the preparation counter, so a token goes stale when either the
// child is replaced or the same child is prepared again.
HostedPluginRuntime::RenderPreparationToken HostedPluginRuntime::getCurrentRenderPreparationToken() const
{
    const juce::ScopedLock lock (runtimeLock);
    return { getCurrentChildSerial(), prepareSerialCounter };
}

// The caller holds runtimeLock, so the serial and the counter cannot change between this check and
// what the caller does with the answer.
bool HostedPluginRuntime::isTokenCurrentLocked (RenderPreparationToken token) const
{
    return ! token.isNone() && token == RenderPreparationToken { getCurrentChildSerial(), prepareSerialCounter };
}

// On the message thread the finalisation has already run when this returns; from another thread it
// is queued and runs later.
void HostedPluginRuntime::schedulePreparedRenderFinalisation (RenderPreparationToken token, bool notifyOwner)
{
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
    {
        finalisePreparedRenderOnMessageThread (token, notifyOwner);
        return;
    }

    // The message may run after the runtime has gone or moved on, so it captures the lifetime
    // token instead of this. A null owner or a newer load generation drops the request.
    juce::MessageManager::callAsync ([lifetime = lifetimeToken, generation = loadGeneration.load(), token, notifyOwner]
    {
        const std::scoped_lock lifetimeLock (lifetime->mutex);
        auto* runtime = lifetime->owner;

        if (runtime != nullptr && runtime->loadGeneration.load() == generation)
            runtime->finalisePreparedRenderOnMessageThread (token, notifyOwner);
    });
}

// Ends the deferral for a token that could not be finalised. The new child becomes the expected
// one and the old pair is retired, but admittedRenderToken is not set, so admission stays closed.
void HostedPluginRuntime::commitDeferralWithoutAdmissionLocked (RenderPreparationToken token)
{
    // A child serial of 0 means nothing is deferred. A token other than the deferred one must not
    // end somebody else's deferral.
    if (deferredRenderToken.childSerial == 0 || deferredRenderToken != token)
        return;

    closeRenderAdmissionLocked();
    expectedRenderToken.store (token);
    deferredRenderToken = {};
    releaseCurrentRenderLatencyPinLocked();
    retireStashedChildPairLocked();
}

// The deferral is committed first, because that closes admission and moves the expected token. The
// new token is admitted next, and the stashed old pair is retired last. Without a deferral the
// first step does nothing.
void HostedPluginRuntime::publishRenderTokenLocked (RenderPreparationToken token)
{
    commitDeferredRenderPublicationLocked (token);
    admittedRenderToken.store (token);
    retireStashedChildPairLocked();
}

// Runs the whole hand-over under runtimeLock and calls the owner after releasing it. A stale
// token, or a runtime that is no longer prepared, is dropped without effect.
void HostedPluginRuntime::finalisePreparedRenderOnMessageThread (RenderPreparationToken token, bool notifyOwner)
{
    std::function<void (RenderPreparationToken, PluginSnapshot)> callback;
    PluginSnapshot snapshot;
    bool confirmSelf = false;

    {
        const juce::ScopedLock lock (runtimeLock);

        if (token.isNone() || ! prepared || ! isTokenCurrentLocked (token))
            return;

        std::shared_ptr<juce::AudioPluginInstance> authoring;

        {
            const juce::ScopedLock pairLock (nodeLock);
            authoring = authoringInstance;
        }

        // With no authoring instance there is no state to copy, but a deferral waiting on this
        // token still has to end, or the old child would stay stashed.
        if (authoring == nullptr)
        {
            commitDeferralWithoutAdmissionLocked (token);
            return;
        }

        // Read before the child's code runs, so a confirmation that arrives during the calls below
        // can be told apart from an earlier one.
        const auto confirmedBefore = confirmedRenderToken == token;

        // The restore state belongs to one child; the serial check keeps it from being applied to
        // a replacement.
        if (preparedAuthoringRestoreStateChildSerial == token.childSerial)
            applyPreparedAuthoringRestoreState (authoring, preparedAuthoringRestoreState);

        // Edits still queued in the authoring instance must reach its processor before its state
        // is read, or the render child would receive the older values.
        requestAuthoringProcess();
        flushAuthoringProcessorChanges();

        if (! synchronisePreparedRenderStateFromAuthoring (&snapshot))
        {
            commitDeferralWithoutAdmissionLocked (token);
            return;
        }

        // The calls above ran the child's code, and a JUCE critical section lets the same thread
        // enter again, so the token may have been superseded meanwhile.
        if (! isTokenCurrentLocked (token))
            return;

        finalisedRenderToken = token;

        std::shared_ptr<AuthoringPreviewRunner> runner;

        {
            const juce::ScopedLock pairLock (nodeLock);
            runner = previewRunner;
        }

        // The runner gets the larger of the input and output counts, and at least 1: a child with
        // 0 inputs and 2 outputs is prepared with 2 channels.
        if (runner != nullptr)
            runner->prepare (sampleRate,
                             juce::jmax (authoring->getTotalNumInputChannels(), authoring->getTotalNumOutputChannels(), 1),
                             previewBlockSamplesFor (sampleRate));

        if (confirmedBefore)
        {
            callback = onRenderPrepared;
        }
        else
        {
            if (confirmedRenderToken == token)
                publishRenderTokenLocked (token);

            // A preparation always tells the owner; an install relies on the owner's
            // confirmation after the load result.
            if (notifyOwner)
                callback = onRenderPrepared;
        }

        // With no owner callback installed nobody else would confirm the token, so the runtime
        // does it itself once the lock is released.
        confirmSelf = ! onRenderPrepared;
    }

    if (callback)
        callback (token, std::move (snapshot));
    else if (confirmSelf)
        markRenderReady (token);
}

// Accepts the token if it is current and is either the expected or the deferred one. If
// finalisation has not happened yet, the confirmation is just recorded.
void HostedPluginRuntime::markRenderReady (RenderPreparationToken token)
{
    const juce::ScopedLock lock (runtimeLock);

    const auto isDeferred = token == deferredRenderToken;

    if (token.isNone() || ! isTokenCurrentLocked (token) || ! (isDeferred || token == expectedRenderToken.load()))
        return;

    confirmedRenderToken = token;

    // An unprepared graph is never admitted; the next preparation finalises and publishes.
    if (finalisedRenderToken == token && prepared)
        publishRenderTokenLocked (token);
}

// Returns true if a deferral for this token was committed. Admission closes before the expected
// token changes, so the audio side is not admitted under a half-switched state.
bool HostedPluginRuntime::commitDeferredRenderPublicationLocked (RenderPreparationToken token)
{
    if (deferredRenderToken.childSerial == 0 || deferredRenderToken != token)
        return false;

    closeRenderAdmissionLocked();
    expectedRenderToken.store (token);
    deferredRenderToken = {};
    releaseCurrentRenderLatencyPinLocked();
    return true;
}

// A pin of -1 means none. Once it is cleared, the wrapper reports the current child's own latency.
// The node pointer is copied under nodeLock and its reference keeps the node alive after the lock
// is released.
void HostedPluginRuntime::releaseCurrentRenderLatencyPinLocked()
{
    juce::AudioProcessorGraph::Node::Ptr node;

    {
        const juce::ScopedLock pairLock (nodeLock);
        node = renderNode;
    }

    if (auto* wrapper = getWrapper (node))
    {
        wrapper->setLatencyPin (-1);
        wrapper->setLatencySamples (wrapper->getChildLatencySamples());
    }
}

//==============================================================================
void HostedPluginRuntime::attachRenderLatencyObserver (juce::AudioProcessor& child, std::uint64_t childSerial)
{
    // The serial ties the observer to this child, and servicePendingRenderLatencyChange checks it
    // before acting on a request.
    renderLatencyObserver.attach (child, childSerial);
}

void HostedPluginRuntime::invalidateRenderLatencyObserver (juce::AudioProcessor& child)
{
    renderLatencyObserver.invalidate (child);
}

// Returns true when a request was consumed, even if the reported latency stays the same. With a
// message manager present, other threads are turned away and the request stays pending.
bool HostedPluginRuntime::servicePendingRenderLatencyChange()
{
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && ! mm->isThisTheMessageThread())
        return false;

    const juce::ScopedLock lock (runtimeLock);

    if (! prepared)
        return false;

    juce::AudioProcessorGraph::Node::Ptr node;
    std::uint64_t childSerial = 0;

    {
        const juce::ScopedLock pairLock (nodeLock);
        node = renderNode;
        childSerial = currentChildSerial;
    }

    auto* wrapper = getWrapper (node);
    // Read once and passed on, so that marking it serviced covers the requests seen here and not
    // one that arrives later.
    const auto revision = renderLatencyObserver.getRequestRevision();

    if (wrapper == nullptr || childSerial == 0 || ! renderLatencyObserver.hasUnservicedRequest (revision)
        || ! renderLatencyObserver.isActive (wrapper->getChild(), childSerial))
        return false;

    renderLatencyObserver.markServiced (revision);

    // While a replacement is deferred the pin stays in force: the host keeps the latency of the
    // child it hears, and the commit releases the pin to the new child's own latency.
    if (wrapper->getLatencyPin() >= 0)
        return true;

    const auto latencySamples = wrapper->getChildLatencySamples();

    // A rebuild is needed only for a real change: going from 64 to 128 samples rebuilds the graph,
    // while a repeated 128 does not.
    if (latencySamples != wrapper->getLatencySamples())
    {
        wrapper->setLatencySamples (latencySamples);
        renderGraph.rebuild();
    }

    return true;
}

// Reports the wrapper's figure, not the child's, so a pinned latency is what the caller sees
// during a deferral. Without a render node the answer is 0.
int HostedPluginRuntime::getLatencySamples() const
{
    juce::AudioProcessorGraph::Node::Ptr node;

    {
        const juce::ScopedLock pairLock (nodeLock);
        node = renderNode;
    }

    const auto* wrapper = getWrapper (node);
    return wrapper != nullptr ? wrapper->getLatencySamples() : 0;
}

double HostedPluginRuntime::getTailLengthSeconds() const
{
    juce::AudioProcessorGraph::Node::Ptr node;

    {
        const juce::ScopedLock pairLock (nodeLock);
        node = renderNode;
    }

    const auto* wrapper = getWrapper (node);
    return wrapper != nullptr ? wrapper->getTailLengthSeconds() : 0.0;
}

//==============================================================================
void HostedPluginRuntime::requestAuthoringProcess() noexcept
{
    authoringRevision.fetch_add (1);
    authoringProcessRequested.store (true);
}

// Runs one silent block so that queued controller edits take effect. The request stays pending if
// the instance is unprepared or suspended.
void HostedPluginRuntime::flushAuthoringProcessorChanges()
{
    if (! authoringProcessRequested.load())
        return;

    const juce::ScopedLock lock (runtimeLock);
    std::shared_ptr<juce::AudioPluginInstance> authoring;
    std::shared_ptr<AuthoringPreviewRunner> runner;

    {
        const juce::ScopedLock pairLock (nodeLock);
        authoring = authoringInstance;
        runner = previewRunner;
    }

    // Only VST3 children apply controller edits while processing.
    if (authoring == nullptr || ! isVst3Child (*authoring))
    {
        authoringProcessRequested.store (false);
        processedAuthoringRevision.store (authoringRevision.load());
        return;
    }

    if (! authoringPrepared)
        return;

    // A running preview with a visible editor already processes this instance, so it is asked to
    // do so soon and no second block is run here.
    if (runner != nullptr && runner->isActive() && runner->isThreadRunning() && runner->hasVisibleEditor())
    {
        runner->requestImmediateProcess();
        return;
    }

    resizeFlushBufferFor (authoring.get());

    bool processed = false;

    {
        const juce::ScopedLock authoringLock (authoring->getCallbackLock());

        if (authoring->isSuspended())
            return;

        auto expected = true;

        // Claims the request before processing. An edit made during the block raises the flag
        // again and is left for the next flush.
        if (authoringProcessRequested.compare_exchange_strong (expected, false))
        {
            // Taken before the block runs, so the processed revision does not claim edits that
            // arrived while it was running.
            const auto revision = authoringRevision.load();
            const ScopedInternalApplication marker (this);
            flushBuffer.clear();
            flushMidi.clear();
            authoring->processBlock (flushBuffer, flushMidi);
            processedAuthoringRevision.store (revision);
            processed = true;
        }
    }

    if (processed)
        scheduleAuthoringControlService();
}

// Compares with the current state first, so a child that already holds it is not reloaded. An
// empty state leaves the child untouched.
void HostedPluginRuntime::applyPreparedAuthoringRestoreState (const std::shared_ptr<juce::AudioPluginInstance>& instance,
                                                              const juce::MemoryBlock& state)
{
    if (instance == nullptr || state.isEmpty())
        return;

    {
        const juce::ScopedLock authoringLock (instance->getCallbackLock());
        const ScopedInternalApplication marker (this);
        juce::MemoryBlock current;
        instance->getStateInformation (current);

        if (current != state)
            instance->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    }

    requestAuthoringProcess();
    flushAuthoringProcessorChanges();
}

// Returns false when the wrapper, serial or authoring instance is missing. An empty state still
// counts as success, because the parameter values are copied regardless.
bool HostedPluginRuntime::synchronisePreparedRenderStateFromAuthoring (PluginSnapshot* out)
{
    juce::AudioProcessorGraph::Node::Ptr node;
    std::shared_ptr<juce::AudioPluginInstance> authoring;
    std::optional<juce::PluginDescription> description;
    std::uint64_t childSerial = 0;

    {
        const juce::ScopedLock pairLock (nodeLock);
        node = renderNode;
        authoring = authoringInstance;
        description = currentDescription;
        childSerial = currentChildSerial;
    }

    auto* wrapper = getWrapper (node);

    if (wrapper == nullptr || childSerial == 0 || authoring == nullptr)
        return false;

    juce::MemoryBlock state;

    {
        const juce::ScopedLock authoringLock (authoring->getCallbackLock());
        const ScopedInternalApplication marker (this);
        authoring->getStateInformation (state);

        // Both callback locks are held here, authoring first and render child second, so the state
        // and the parameter values come from one moment.
        auto& renderChild = wrapper->getChild();
        const juce::ScopedLock renderLock (renderChild.getCallbackLock());

        // A state this child already received is not loaded again, but the parameter values below
        // are copied either way.
        const auto alreadyApplied = lastAppliedRenderStateChildSerial == childSerial && lastAppliedRenderState == state;

        if (! alreadyApplied && ! state.isEmpty())
            renderChild.setStateInformation (state.getData(), static_cast<int> (state.getSize()));

        copyMatchingParameterValues (*authoring, renderChild);
    }

    if (! state.isEmpty())
    {
        lastAppliedRenderState = juce::MemoryBlock (state);   // copy-construct: see loadAsync
        lastAppliedRenderStateChildSerial = childSerial;
    }

    {
        const juce::ScopedLock expectation (expectationLock);

        if (expectedInstance == authoring.get())
            expectedState = juce::MemoryBlock (state);
    }

    int program = -1;

    {
        const juce::ScopedLock authoringLock (authoring->getCallbackLock());
        const ScopedInternalApplication marker (this);
        program = authoring->getCurrentProgram();
    }

    // Echoes of the copy are not the user's edits.
    armPostEditorMountExpectation (authoring, program, state);

    // The state is moved out here, so this must stay after the last use of it.
    if (out != nullptr && description.has_value())
        *out = { *description, std::move (state), childSerial };

    return true;
}
} // namespace quenova
