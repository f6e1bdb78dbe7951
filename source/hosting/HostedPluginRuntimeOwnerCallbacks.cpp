#include "hosting/HostedPluginRuntime.h"

/*  Implementation notes

    - An owner callback runs on the thread that raises it, unless deferral is active: then it
      is queued and the outermost end of deferral runs the queue in the order raised. The paths
      that raise callbacks while holding the runtime's locks defer them, so the owner, which
      takes its own locks, never runs under the runtime's.
    - ownerCallbackMutex is a leaf: it guards only the depth and the queue; no call runs under it.
    - The raised call holds a copy of the callback installed when it was raised.
*/

namespace quenova
{
void HostedPluginRuntime::dispatchOwnerCallback (std::function<void()> call)
{
    if (! call)
        return;

    {
        const std::scoped_lock lock (ownerCallbackMutex);

        if (ownerCallbackDeferralDepth > 0)
        {
            deferredOwnerCallbacks.push_back (std::move (call));
            return;
        }
    }

    call();
}

void HostedPluginRuntime::beginOwnerCallbackDeferral()
{
    const std::scoped_lock lock (ownerCallbackMutex);
    ++ownerCallbackDeferralDepth;
}

void HostedPluginRuntime::endOwnerCallbackDeferral()
{
    std::vector<std::function<void()>> queued;

    {
        const std::scoped_lock lock (ownerCallbackMutex);

        if (ownerCallbackDeferralDepth == 0)
            return;

        if (--ownerCallbackDeferralDepth == 0)
            queued.swap (deferredOwnerCallbacks);
    }

    for (auto& call : queued)
        call();
}

void HostedPluginRuntime::emitAuthoringChange()
{
    if (auto callback = onAuthoringChange)
        dispatchOwnerCallback ([callback = std::move (callback)] { callback(); });
}

void HostedPluginRuntime::emitPersistentStateChanged (bool noGestureOpen, int editTarget, bool opaqueOnly)
{
    if (opaqueOnly)
        opaqueChangeCount.fetch_add (1);

    if (auto callback = onPersistentStateChanged)
        dispatchOwnerCallback ([callback = std::move (callback), noGestureOpen, editTarget, opaqueOnly]
                               {
                                   callback (noGestureOpen, editTarget, opaqueOnly);
                               });
}

void HostedPluginRuntime::emitStateChangeGesture (bool begin, bool settle)
{
    if (auto callback = onStateChangeGesture)
        dispatchOwnerCallback ([callback = std::move (callback), begin, settle] { callback (begin, settle); });
}

void HostedPluginRuntime::closeAbandonedStateChangeGestures (unsigned count)
{
    if (! onStateChangeGesture)
        return;

    for (unsigned i = 0; i < count; ++i)
        emitStateChangeGesture (false, false);
}

//==============================================================================
bool HostedPluginRuntime::schedulePostRestoreStateVerification (bool, int)
{
    if (expectedProgram.load() == -1 || expectationSettled.load())
        return false;

    if (pendingVerification.load() != 0)
        return true;

    auto token = verificationCounter.fetch_add (1) + 1;

    if (token == 0)
        token = verificationCounter.fetch_add (1) + 1;

    if (auto expected = std::uint64_t { 0 }; ! pendingVerification.compare_exchange_strong (expected, token))
        return true;   // another notification won, and its verification is on its way

    const auto generation = expectationGeneration.load();
    const auto posted = juce::MessageManager::callAsync ([lifetime = lifetimeToken, generation, token]
    {
        const std::scoped_lock lifetimeLock (lifetime->mutex);

        if (auto* runtime = lifetime->owner; runtime != nullptr && ! runtime->shuttingDown.load())
            runtime->verifyPostRestoreState (generation, token);
    });

    if (! posted)
    {
        auto expected = token;
        pendingVerification.compare_exchange_strong (expected, 0);
        return false;
    }

    return true;
}

void HostedPluginRuntime::verifyPostRestoreState (std::uint64_t generation, std::uint64_t token)
{
    if (auto expected = token; ! pendingVerification.compare_exchange_strong (expected, 0))
        return;

    const auto windowStillOpen = [this, generation]
    {
        return expectationGeneration.load() == generation && expectedProgram.load() != -1 && ! expectationSettled.load();
    };

    if (! windowStillOpen())
        return;

    const juce::ScopedLock lock (runtimeLock);
    std::shared_ptr<juce::AudioPluginInstance> authoring;

    {
        const juce::ScopedLock pairLock (nodeLock);
        authoring = authoringInstance;
    }

    if (authoring == nullptr)
        return;

    juce::MemoryBlock expected;

    {
        const juce::ScopedLock expectation (expectationLock);

        if (expectedInstance != authoring.get())
            return;

        expected = juce::MemoryBlock (expectedState);   // copy-construct: see loadAsync
    }

    juce::MemoryBlock current;

    {
        const juce::ScopedLock authoringLock (authoring->getCallbackLock());
        const ScopedInternalApplication marker (this);
        authoring->getStateInformation (current);
    }

    // The child echoed the restored state in its own form: that form is what the window expects.
    if (windowStillOpen() && current != expected)
    {
        const juce::ScopedLock expectation (expectationLock);

        if (expectedInstance == authoring.get())
            expectedState = std::move (current);
    }
}
} // namespace quenova
