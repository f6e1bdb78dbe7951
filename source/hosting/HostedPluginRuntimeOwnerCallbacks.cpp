#include "hosting/HostedPluginRuntime.h"

/*  Implementation notes

    - An owner callback runs where it is raised only on the message thread, and there only
      outside the child's notifications. Raised anywhere else (a child's own thread, the
      preview thread, a host thread, or inside a notification, where the framework holds that
      parameter's listener lock and the child may hold its own), it is queued for the message
      thread. The owner's callbacks take its callback gate, under which the message thread
      calls into the child (applying values, which needs those same locks): a thread inside a
      child's notification must never wait for that gate.
    - One order for every call: a call run on the message thread first runs everything queued
      before it, so a gesture begun on the child's thread and ended on the message thread still
      reaches the owner as begin, then end.
    - While deferral is active calls are queued in deferredOwnerCallbacks, and the outermost end
      delivers them by the same rule. The paths that raise callbacks while holding the runtime's
      locks defer them, so the owner, which takes its own locks, never runs under the runtime's.
    - ownerCallbackMutex and the mailbox's mutex are leaves, never held together; no call runs
      under either. The mailbox outlives the runtime in its posted drain; the destructor closes
      it, and what it still held is dropped, as the owner is gone.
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

    deliverOwnerCallback (std::move (call));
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
        deliverOwnerCallback (std::move (call));
}

//==============================================================================
HostedPluginRuntime::ScopedChildNotification::ScopedChildNotification (HostedPluginRuntime& runtime) noexcept
{
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
    {
        depth = &runtime.messageThreadNotificationDepth;
        depth->fetch_add (1);
    }
}

HostedPluginRuntime::ScopedChildNotification::~ScopedChildNotification()
{
    if (depth != nullptr)
        depth->fetch_sub (1);
}

bool HostedPluginRuntime::ownerCallbacksRunWhereRaised() const noexcept
{
    // Without a message manager there is no message thread to wait for, and none to post to.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm == nullptr || (mm->isThisTheMessageThread() && messageThreadNotificationDepth.load() == 0);
}

void HostedPluginRuntime::deliverOwnerCallback (std::function<void()> call)
{
    if (! ownerCallbacksRunWhereRaised())
    {
        postOwnerCallbackToMessageThread (std::move (call));
        return;
    }

    runQueuedOwnerCallbacks (ownerCallbackMailbox);
    call();
}

void HostedPluginRuntime::postOwnerCallbackToMessageThread (std::function<void()> call)
{
    bool postDrain = false;

    {
        const std::scoped_lock lock (ownerCallbackMailbox->mutex);

        if (ownerCallbackMailbox->closed)
            return;

        ownerCallbackMailbox->calls.push_back (std::move (call));
        postDrain = ! std::exchange (ownerCallbackMailbox->drainPosted, true);
    }

    if (postDrain)
        postOwnerCallbackDrain (ownerCallbackMailbox);
}

void HostedPluginRuntime::postOwnerCallbackDrain (const std::shared_ptr<OwnerCallbackMailbox>& mailbox)
{
    const auto posted = juce::MessageManager::callAsync ([mailbox]
    {
        runQueuedOwnerCallbacks (mailbox);

        // What arrived meanwhile waits for a later turn, after the other messages.
        bool again = false;

        {
            const std::scoped_lock lock (mailbox->mutex);
            again = ! mailbox->calls.empty() && ! mailbox->closed;
            mailbox->drainPosted = again;
        }

        if (again)
            postOwnerCallbackDrain (mailbox);
    });

    // Refused only while the message manager quits: the calls wait for the next delivery on
    // the message thread, or are dropped with the runtime.
    if (! posted)
    {
        const std::scoped_lock lock (mailbox->mutex);
        mailbox->drainPosted = false;
    }
}

void HostedPluginRuntime::runQueuedOwnerCallbacks (const std::shared_ptr<OwnerCallbackMailbox>& mailbox)
{
    std::size_t count = 0;

    {
        const std::scoped_lock lock (mailbox->mutex);
        count = mailbox->calls.size();
    }

    // Only the calls queued so far, one at a time: a call that raises another on the message
    // thread delivers the rest of them before its own, and a child that reports faster than
    // the owner handles its reports cannot keep the message thread here for good.
    for (std::size_t i = 0; i < count; ++i)
    {
        std::function<void()> call;

        {
            const std::scoped_lock lock (mailbox->mutex);

            if (mailbox->calls.empty())
                return;

            call = std::move (mailbox->calls.front());
            mailbox->calls.pop_front();
        }

        call();
    }
}

void HostedPluginRuntime::closeOwnerCallbackMailbox()
{
    std::deque<std::function<void()>> dropped;

    {
        const std::scoped_lock lock (ownerCallbackMailbox->mutex);
        ownerCallbackMailbox->closed = true;
        dropped.swap (ownerCallbackMailbox->calls);
    }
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
