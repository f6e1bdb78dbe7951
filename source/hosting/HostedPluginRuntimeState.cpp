/*
 * Captures the opaque state of the authoring child and writes states back, either to the authoring
 * child alone, to the render child alone, or to both at once. A capture carries the serial of the
 * child it came from, so a later copy can be refused once that child has been replaced. Methods
 * copy the current pair under nodeLock, release it, and then call a child under that child's
 * callback lock. A state written to the render child ends with a finalised token if the runtime is
 * prepared, and markRenderReady follows outside the locks taken here.
 */
#include "hosting/HostedPluginRuntime.h"

#include "hosting/AuthoringPreviewRunner.h"
#include "hosting/LockableHostedInstrument.h"

/*  Implementation notes

    - The authoring instance's opaque state is canonical; the render child only ever receives
      copies, and every copy into it closes admission first, so the audio thread gives up rather
      than waits while the child's state changes.
    - Off the message thread a VST3 child is called only while this thread holds the message
      manager lock, and that lock is never waited for while a lock of the runtime or a child's
      callback lock is held: the message thread may be waiting for either.
    - A state given to a runtime that is not prepared is kept for the next preparation but opens
      no admission: only a finalisation after a preparation may make the child audible.
*/

namespace quenova
{
namespace
{
// isDuplicateOf compares the file or identifier and the plugin's ids, but neither the format nor
// the instrument flag, so those two are compared separately.
bool sameInstalledPlugin (const juce::PluginDescription& given, const juce::PluginDescription& installed)
{
    return given.pluginFormatName == installed.pluginFormatName && given.isInstrument == installed.isInstrument
        && given.isDuplicateOf (installed);
}

// The caller holds the instance's callback lock. An empty block means that the plugin wrote
// nothing, which applyCurrentStateInternal handles with a fallback.
juce::MemoryBlock readState (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock state;
    instance.getStateInformation (state);
    return state;
}
} // namespace

// The visitor's default overloads do nothing, so the flag stays false for a child of another
// format and no cast to a format class is needed.
bool HostedPluginRuntime::isVst3Child (juce::AudioPluginInstance& instance)
{
    struct Vst3Finder final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client&) override { isVst3 = true; }
        bool isVst3 = false;
    };

    Vst3Finder finder;
    instance.getExtensions (finder);
    return finder.isVst3;
}

//==============================================================================
std::optional<HostedPluginRuntime::PluginSnapshot> HostedPluginRuntime::getCurrentSnapshot() const
{
    // The shared pointer keeps the child alive after nodeLock is released, even if the runtime
    // replaces it meanwhile. Description and serial are read under the same lock so that they
    // belong to that child.
    std::shared_ptr<juce::AudioPluginInstance> authoring;
    std::optional<juce::PluginDescription> description;
    std::uint64_t childSerial = 0;

    {
        const juce::ScopedLock pairLock (nodeLock);
        authoring = authoringInstance;
        description = currentDescription;
        childSerial = currentChildSerial;
    }

    if (authoring == nullptr || ! description.has_value())
        return std::nullopt;

    auto& callbackLock = authoring->getCallbackLock();
    std::unique_ptr<juce::MessageManagerLock> messageManagerLock;

    // A child that does not need the message thread leaves on the first pass with its own lock
    // alone. Otherwise that lock is given up, the message manager lock is taken and the child's
    // lock is only tried: blocking on it could deadlock with a holder that waits for the message
    // thread. If the try fails, both are free again and the next pass starts over.
    for (;;)
    {
        callbackLock.enter();

        if (messageManagerLock != nullptr || ! callsWaitForMessageThread (description))
            break;

        // Never wait for the message thread while holding the child's lock.
        callbackLock.exit();
        messageManagerLock = std::make_unique<juce::MessageManagerLock>();

        if (callbackLock.tryEnter())
            break;

        messageManagerLock.reset();
        juce::Thread::yield();
    }

    // Each way out of the loop arrives with the callback lock held. The serial may be outdated by
    // the time the caller uses it, so applyCapturedAuthoringSnapshotToRender compares it again.
    PluginSnapshot snapshot { *description, readState (*authoring), childSerial };
    callbackLock.exit();
    messageManagerLock.reset();
    return snapshot;
}

// An empty block stands for a missing child as well as for a child that reported no state;
// getCurrentSnapshot tells the two apart.
juce::MemoryBlock HostedPluginRuntime::getCurrentState() const
{
    if (auto snapshot = getCurrentSnapshot())
        return std::move (snapshot->state);

    return {};
}

std::optional<HostedPluginRuntime::PluginSnapshot> HostedPluginRuntime::syncRenderOpaqueStateFromAuthoring()
{
    // Another thread is turned away instead of being made to wait. Without a message manager there
    // is no thread to compare with, and the call goes ahead.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && ! mm->isThisTheMessageThread())
        return std::nullopt;

    auto snapshot = getCurrentSnapshot();

    if (! snapshot.has_value() || ! applyCapturedAuthoringSnapshotToRender (*snapshot))
        return std::nullopt;

    markRenderReady (getCurrentRenderPreparationToken());
    return snapshot;
}

bool HostedPluginRuntime::applyCapturedAuthoringSnapshotToRender (const PluginSnapshot& snapshot)
{
    // Serial 0 counts as no child, and an empty state would give the render child nothing to
    // restore.
    if (snapshot.state.isEmpty() || snapshot.childSerial == 0)
        return false;

    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && ! mm->isThisTheMessageThread())
        return false;

    const juce::ScopedLock lock (runtimeLock);
    juce::AudioProcessorGraph::Node::Ptr node;
    std::optional<juce::PluginDescription> description;
    std::uint64_t childSerial = 0;

    {
        const juce::ScopedLock pairLock (nodeLock);
        node = renderNode;
        description = currentDescription;
        childSerial = currentChildSerial;
    }

    auto* wrapper = getWrapper (node);

    // These checks come before admission is closed, so a refused snapshot does not interrupt the
    // sound. A snapshot taken from child 4 is refused when the current serial is 5, even if both
    // are the same plugin.
    if (wrapper == nullptr || ! description.has_value() || snapshot.childSerial != childSerial
        || ! sameInstalledPlugin (snapshot.description, *description))
        return false;

    // Equal bytes are enough only for the same serial: a fresh child with serial 5 still needs the
    // state that was recorded for child 4. Returning here leaves admission as it was, so an
    // unchanged state causes no gap in the sound.
    if (lastAppliedRenderStateChildSerial == childSerial && lastAppliedRenderState == snapshot.state)
        return true;

    finalisedRenderToken = {};
    closeRenderAdmissionLocked();

    {
        auto& render = wrapper->getChild();
        // The wrapper renders under this same lock, so a block already in progress finishes before
        // the state changes, and a later one finds admission closed.
        const juce::ScopedLock renderLock (render.getCallbackLock());
        const ScopedInternalApplication marker (this);
        render.setStateInformation (snapshot.state.getData(), static_cast<int> (snapshot.state.getSize()));
    }

    // The records are written after the child has taken the state. Each bears the serial, so that
    // the bytes are not mistaken for those of a later child.
    preparedAuthoringRestoreState = juce::MemoryBlock (snapshot.state);
    preparedAuthoringRestoreStateChildSerial = childSerial;
    lastAppliedRenderState = juce::MemoryBlock (snapshot.state);
    lastAppliedRenderStateChildSerial = childSerial;

    // After release nothing may reopen admission: the next preparation finalises again.
    if (prepared)
        finalisedRenderToken = { childSerial, prepareSerialCounter };

    return true;
}

// Raw bytes carry no description, so the check for the same plugin is skipped and the caller
// answers for the match.
bool HostedPluginRuntime::applyCurrentState (const juce::MemoryBlock& state)
{
    return applyCurrentStateInternal (state, nullptr);
}

// The description must match the loaded plugin, but the snapshot's serial is not passed on: a
// snapshot from an earlier instance of the same plugin is accepted.
bool HostedPluginRuntime::applyCurrentSnapshot (const PluginSnapshot& snapshot)
{
    return applyCurrentStateInternal (snapshot.state, &snapshot.description);
}

// Replaces the state of both children within one closure of admission. The order matters: old
// edits are drained, both children are set, the authoring child settles, and its state is read
// back as the one to keep and to expect. A refusal returns false before anything has been changed.
bool HostedPluginRuntime::applyCurrentStateInternal (const juce::MemoryBlock& state, const juce::PluginDescription* given)
{
    unsigned openGestures = 0;
    auto applied = false;

    {
        const ScopedChildCallLock lock (*this);
        juce::AudioProcessorGraph::Node::Ptr node;
        std::shared_ptr<juce::AudioPluginInstance> authoring;
        std::shared_ptr<AuthoringPreviewRunner> runner;
        std::optional<juce::PluginDescription> description;
        std::uint64_t childSerial = 0;

        {
            const juce::ScopedLock pairLock (nodeLock);
            node = renderNode;
            authoring = authoringInstance;
            runner = previewRunner;
            description = currentDescription;
            childSerial = currentChildSerial;
        }

        auto* wrapper = getWrapper (node);

        // A zero prepareSerialCounter is refused, as there is no preparation a token could name. A
        // nonzero counter with prepared false passes: the state is then stored, but no token is
        // set.
        if (wrapper == nullptr || authoring == nullptr || ! description.has_value() || state.isEmpty()
            || (given != nullptr && ! sameInstalledPlugin (*given, *description))
            || childSerial == 0 || prepareSerialCounter == 0)
            return false;

        auto& render = wrapper->getChild();

        finalisedRenderToken = {};
        closeRenderAdmissionLocked();

        if (runner != nullptr)
            runner->stop();

        // Detached so that the restore does not run with the observer listening. The result is
        // kept for closeAbandonedStateChangeGestures, which runs after the child call lock has
        // been released.
        openGestures = detachParameterObserver();

        // Pending edits of the old state are processed before it is replaced.
        requestAuthoringProcess();
        flushAuthoringProcessorChanges();

        {
            const ScopedInternalApplication marker (this);

            {
                const juce::ScopedLock authoringLock (authoring->getCallbackLock());
                authoring->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
            }

            {
                const juce::ScopedLock renderLock (render.getCallbackLock());
                render.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
            }

            // The copy involves both children, so both locks are held, authoring before render;
            // code that nests them the other way round could deadlock with this. It brings
            // matching parameters into line where the two restores ended differently.
            const juce::ScopedLock authoringLock (authoring->getCallbackLock());
            const juce::ScopedLock renderLock (render.getCallbackLock());
            copyMatchingParameterValues (*authoring, render);
        }

        // The authoring child processes the restored state before it is read back, so that changes
        // it makes while processing are part of the canonical bytes.
        requestAuthoringProcess();
        flushAuthoringProcessorChanges();

        int program = -1;
        juce::MemoryBlock canonical;

        {
            const juce::ScopedLock authoringLock (authoring->getCallbackLock());
            const ScopedInternalApplication marker (this);
            program = authoring->getCurrentProgram();
            canonical = readState (*authoring);
        }

        // The incoming state was checked to be non-empty, so the stored restore state cannot be
        // empty either.
        if (canonical.isEmpty())
            canonical = juce::MemoryBlock (state);

        // This must be a copy, because canonical is moved into expectedState below.
        preparedAuthoringRestoreState = juce::MemoryBlock (canonical);
        preparedAuthoringRestoreStateChildSerial = childSerial;

        // Only a prepared runtime may let the owner's confirmation reopen admission.
        if (prepared)
            finalisedRenderToken = { childSerial, prepareSerialCounter };

        {
            const juce::ScopedLock expectation (expectationLock);
            expectedState = std::move (canonical);
            expectedInstance = authoring.get();
        }

        pendingVerification.store (0);
        expectationSettled.store (false);
        // In expectedProgram, −1 means that nothing is expected. A child reporting program 3
        // stores 3, while one reporting −1 stores −2, which keeps the expectation active without
        // naming a program.
        expectedProgram.store (program >= 0 ? program : -2);

        attachParameterObserver (authoring, node);
        armPostRestoreProgramExpectation (program);
        restoreFlag.store (true);

        // An instrument with no inputs and two outputs gives two preview channels; the final 1
        // keeps the count from being zero.
        if (prepared && runner != nullptr)
            runner->prepare (sampleRate,
                             juce::jmax (authoring->getTotalNumInputChannels(), authoring->getTotalNumOutputChannels(), 1),
                             previewBlockSamplesFor (sampleRate));

        applied = true;
    }

    closeAbandonedStateChangeGestures (openGestures);

    // With an onRenderPrepared callback the confirmation is left to the owner; without one it is
    // given here.
    if (applied && ! onRenderPrepared)
        markRenderReady (getCurrentRenderPreparationToken());

    return applied;
}

// Writes to the authoring child without closing admission or setting the render child's state;
// syncRenderOpaqueStateFromAuthoring can carry the result across.
bool HostedPluginRuntime::applyAuthoringState (const juce::MemoryBlock& state)
{
    std::shared_ptr<juce::AudioPluginInstance> authoring;

    {
        const juce::ScopedLock pairLock (nodeLock);
        authoring = authoringInstance;
    }

    if (authoring == nullptr || state.isEmpty())
        return false;

    // Off the message thread a VST3 child's state calls wait for the message thread: take its
    // lock before the child's own, never while holding that (the message thread may wait for it).
    const ScopedChildCallLock lock (*this);

    {
        const juce::ScopedLock authoringLock (authoring->getCallbackLock());
        const ScopedInternalApplication marker (this);

        // A child already in this state is not restored again, but the parameter values below are
        // still refreshed.
        if (readState (*authoring) != state)
            authoring->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    }

    auto observed = false;

    {
        const juce::ScopedLock parameterScope (parameterLock);

        // The child was fetched before the call lock was taken, so it may no longer be the
        // observed one. Its values must then not overwrite the descriptors of its successor.
        if (observedAuthoring == authoring && captureSlots != nullptr)
        {
            observed = true;

            // The shorter list sets the limit. A NaN or infinite reading leaves the old value in
            // place, and 1.2 is stored as 1.0.
            for (std::size_t i = 0; i < observedParameters.size() && i < parameterDescriptors.size(); ++i)
                if (auto* parameter = observedParameters[i])
                    if (const auto value = parameter->getValue(); std::isfinite (value))
                        parameterDescriptors[i].value = juce::jlimit (0.0f, 1.0f, value);
        }
    }

    if (observed)
    {
        requestAuthoringProcess();
        flushAuthoringProcessorChanges();
        refreshPostRestoreExpectedState (authoring);
    }

    return true;
}

// Replaces the expected bytes while a restore is still being verified. The conditions are tested
// again after the state is read and once more under the locks, because the expectation may end or
// change child meanwhile. The read comes before parameterLock and expectationLock, so neither is
// held while waiting for the child.
void HostedPluginRuntime::refreshPostRestoreExpectedState (const std::shared_ptr<juce::AudioPluginInstance>& instance)
{
    if (instance == nullptr || expectedProgram.load() == -1 || expectationSettled.load())
        return;

    juce::MemoryBlock state;

    {
        const juce::ScopedLock authoringLock (instance->getCallbackLock());
        const ScopedInternalApplication marker (this);
        state = readState (*instance);
    }

    if (expectedProgram.load() == -1 || expectationSettled.load())
        return;

    const juce::ScopedLock parameterScope (parameterLock);

    if (observedAuthoring != instance)
        return;

    const juce::ScopedLock expectation (expectationLock);

    if (expectedInstance == instance.get() && expectedProgram.load() != -1 && ! expectationSettled.load())
        expectedState = std::move (state);
}

// Deferral begins before runtimeLock is taken and ends after it is released, on success and
// failure alike. An index below 0 or at or above the program count returns false.
bool HostedPluginRuntime::setCurrentProgram (int program)
{
    beginOwnerCallbackDeferral();
    auto result = false;

    {
        const juce::ScopedLock lock (runtimeLock);
        std::shared_ptr<juce::AudioPluginInstance> authoring;

        {
            const juce::ScopedLock pairLock (nodeLock);
            authoring = authoringInstance;
        }

        if (authoring != nullptr && program >= 0 && program < authoring->getNumPrograms())
        {
            {
                const juce::ScopedLock authoringLock (authoring->getCallbackLock());

                // A deliberate change of program ends the pending expectation: with program 2
                // current, choosing 5 settles it, while choosing 2 again does not. The flag is set
                // before the call so that anything the child triggers already finds it settled.
                if (program != authoring->getCurrentProgram() && expectedProgram.load() != -1)
                    expectationSettled.store (true);

                authoring->setCurrentProgram (program);
            }

            // The program rewrote values the listeners may not have seen: the next drain polls them.
            captureDirty.store (true);
            publishParameterMailboxRevision();
            requestAuthoringProcess();
            flushAuthoringProcessorChanges();
            result = true;
        }
    }

    endOwnerCallbackDeferral();
    return result;
}
} // namespace quenova
