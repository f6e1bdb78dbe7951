/*
 * Reverts what opening an editor changes in the authoring child, and lets the editor go once
 * nothing has moved. Begin claims a mount id, opens the callback gate and records the child's
 * state, program and parameter values as a baseline. The owner then polls: a poll that sees a new
 * change count re-applies the baseline, and finish accepts the counts of a settled poll and closes
 * the gate. Cancelling drives the same poll and finish from a timer. Both paths share the gate
 * word, the current mount id and the snapshot, so each step checks again that its mount is still
 * the current one.
 */
#include "hosting/HostedPluginRuntime.h"

#include <cmath>

/*  Implementation notes

    - Everything here runs on the message thread; the listener callbacks count the mount's
      changes from any thread in bits 0-47 of the callback gate while bit 63 is set.
    - The snapshot and the per-slot baselines change under parameterLock. The re-application
      calls into the child (state, parameter values, a flush) with no lock of ours held: they
      take runtimeLock and the child's own lock, which come before parameterLock.
    - The closing exchange on the callback gate compares the whole word, in-flight bits
      included, so a mount never closes while a listener callback is running or a change
      arrived since the poll whose values the owner passed.
    - Cancellation timers hold the LifetimeToken and run through the runtime's scheduler, so
      tests drive the 20 ms settle and 10 ms retries with their own clock.
*/

namespace quenova
{
namespace
{
constexpr std::uint64_t mountOpenBit = std::uint64_t { 1 } << 63;
constexpr std::uint64_t mountChangeMask = (std::uint64_t { 1 } << 48) - 1;

// Raises the count in bits 0-47 and leaves the bits above it as they are. The sum is masked, so a
// count of 2^48 - 1 wraps to 0 instead of carrying into bit 48. A failed exchange reloads the
// word, so a concurrent change to any bit is kept.
void addMountChangeTo (std::atomic<std::uint64_t>& gate) noexcept
{
    auto word = gate.load();

    while (! gate.compare_exchange_weak (word, (word & ~mountChangeMask) | ((word + 1) & mountChangeMask)))
    {
    }
}

// Zero stands for "none" in the id fields, so a counter that wraps to 0 is stepped once more and
// hands out 1.
std::uint64_t nextNonZero (std::atomic<std::uint64_t>& counter) noexcept
{
    auto value = counter.fetch_add (1) + 1;
    return value != 0 ? value : counter.fetch_add (1) + 1;
}
} // namespace

//==============================================================================
void HostedPluginRuntime::clearEditorMountCaptureMailboxesLocked (bool includingBaseline)
{
    // The caller holds parameterLock. Slots are emptied one by one and the revision is then marked
    // as drained, so what was captured before this call is not reported later as an edit. With
    // includingBaseline false the per-slot baselines stay set, which a poll needs while its mount
    // goes on.
    const auto count = captureSlotCount.load();

    for (std::size_t i = 0; i < count && captureSlots != nullptr; ++i)
    {
        auto& slot = captureSlots[i];
        slot.gestureOpen.store (false);
        slot.lateValueSerial.store (0);
        slot.lateValueDeadline.store (0);
        slot.pendingCapture.store (0);
        slot.authoringMailbox.store (0);
        slot.internalValueChanged.store (false);

        if (includingBaseline)
            slot.mountBaselineSet.store (false);
    }

    // Bits 32-47 hold the number of open gestures; the rest of the word is left alone.
    editTargetState.fetch_and (~(std::uint64_t { 0xffff } << 32));
    captureDirty.store (false);
    drainedMailboxRevision.store (mailboxRevision.load());

    if (includingBaseline)
        mountBaselineProgram.store (-1);
}

void HostedPluginRuntime::forceCloseEditorMountLocked()
{
    // Ends whatever mount is open without reverting anything, for a catalogue that is being
    // dropped under parameterLock. Only the open bit leaves the gate: the change count stays, as
    // does the rest of the word.
    mountSnapshot.reset();
    currentMountId.store (0);
    mountClosing.store (false);
    mountCancelling.store (false);
    mountBaselineProgram.store (-1);
    callbackGateWord.fetch_and (~mountOpenBit);
}

void HostedPluginRuntime::abortEditorMount (std::uint64_t mountId)
{
    // The exchange lets a stale id do nothing: if another mount is current, or none, its gate and
    // snapshot are not touched.
    if (auto expected = mountId; ! currentMountId.compare_exchange_strong (expected, 0))
        return;

    const juce::ScopedLock parameterScope (parameterLock);

    if (mountSnapshot.has_value() && mountSnapshot->mountId == mountId)
        mountSnapshot.reset();

    mountClosing.store (false);
    mountCancelling.store (false);
    callbackGateWord.fetch_and (~mountOpenBit);
}

bool HostedPluginRuntime::isMountSnapshotValidLocked (std::uint64_t mountId,
                                                      const std::shared_ptr<const EditorMountBaseline>& expected) const
{
    // A snapshot holds only for the observed instance and load it was taken from. The baseline
    // keeps a raw pointer, and a later instance could get the same address, so the load generation
    // is compared too. A null expected accepts whichever baseline the mount has.
    if (! mountSnapshot.has_value() || mountSnapshot->mountId != mountId || mountSnapshot->baseline == nullptr)
        return false;

    if (expected != nullptr && mountSnapshot->baseline != expected)
        return false;

    const auto& baseline = *mountSnapshot->baseline;
    return baseline.authoringInstance != nullptr && baseline.authoringInstance == observedAuthoring.get()
        && baseline.loadGeneration == loadGeneration.load();
}

//==============================================================================
std::uint64_t HostedPluginRuntime::beginCurrentEditorMount (bool longWait)
{
    // Returns the new mount's id, or 0 when a mount is already open or closing, callbacks do not
    // drain in time, or there is no authoring child to record. Each failure after the gate is
    // opened goes through abortEditorMount, so no half-open mount is left behind.
    if (mountClosing.load() || currentMountId.load() != 0)
        return 0;

    const auto id = nextNonZero (mountIdCounter);

    if (auto expected = std::uint64_t { 0 }; ! currentMountId.compare_exchange_strong (expected, id))
        return 0;

    // The open bit is set by a loop because callbacks may change other bits meanwhile. If it is
    // already set, the id claimed above is given back, since this call does not own the gate.
    for (auto word = callbackGateWord.load();;)
    {
        if ((word & mountOpenBit) != 0)
        {
            currentMountId.store (0);
            return 0;
        }

        if (callbackGateWord.compare_exchange_weak (word, word | mountOpenBit))
            break;
    }

    mountClosing.store (false);
    mountCancelling.store (false);

    // Callbacks that entered before the bit was set may still be writing to the slots, so the
    // baseline waits for them, but only for a limited time.
    if (! waitForCallbacksInFlightFor (longWait ? 250.0 : 20.0))
    {
        abortEditorMount (id);
        return 0;
    }

    // What the user edited before the mount is captured before the editor can disturb it.
    mountFlushInProgress.store (true);

    if (onAuthoringChange)
        emitAuthoringChange();
    else
        drainParameterChanges();

    mountFlushInProgress.store (false);

    std::shared_ptr<juce::AudioPluginInstance> authoring;

    {
        // The shared pointer copied here keeps the child alive for the rest of the call, after
        // nodeLock is released.
        const juce::ScopedLock pairLock (nodeLock);
        authoring = authoringInstance;
    }

    if (authoring == nullptr)
    {
        abortEditorMount (id);
        return 0;
    }

    auto baseline = std::make_shared<EditorMountBaseline>();
    baseline->loadGeneration = loadGeneration.load();
    baseline->authoringInstance = authoring.get();

    {
        // State and program are read under one hold of the child's lock, so they belong together.
        // The marker keeps notifications raised by the read from passing as the user's edits.
        const juce::ScopedLock authoringLock (authoring->getCallbackLock());
        const ScopedInternalApplication marker (this);
        authoring->getStateInformation (baseline->state);
        baseline->program = authoring->getCurrentProgram();
    }

    {
        const juce::ScopedLock parameterScope (parameterLock);

        // The observer may have moved to another child since the pointer was copied. The slots
        // would then belong to that child, so the mount is aborted below instead of mixing the
        // two.
        if (observedAuthoring == authoring)
        {
            clearEditorMountCaptureMailboxesLocked (true);
            mountBaselineProgram.store (baseline->program);
            const auto slotCount = captureSlotCount.load();

            for (std::size_t i = 0; i < observedParameters.size(); ++i)
            {
                auto* parameter = observedParameters[i];

                if (parameter == nullptr)
                    continue;

                const auto live = parameter->getValue();
                const auto value = std::isfinite (live) ? juce::jlimit (0.0f, 1.0f, live) : 0.0f;
                // An empty id is recorded when the position has no descriptor; re-application
                // later skips positions that lie outside the descriptors.
                baseline->parameters.push_back ({ static_cast<int> (i), i < parameterDescriptors.size() ? parameterDescriptors[i].id : juce::String(), value });

                if (i < slotCount && captureSlots != nullptr)
                {
                    captureSlots[i].mountBaselineValue.store (value);
                    captureSlots[i].mountBaselineSet.store (true);
                }
            }

            // The count at this moment is taken as already accepted, so a mount that sees no
            // further change never re-applies its baseline.
            mountSnapshot = EditorMountSnapshot { id, std::move (baseline), callbackGateWord.load() & mountChangeMask, 0 };
            return id;
        }
    }

    abortEditorMount (id);
    return 0;
}

HostedPluginRuntime::EditorMountPoll HostedPluginRuntime::pollCurrentEditorMount (std::uint64_t mountId)
{
    if (mountId == 0 || currentMountId.load() != mountId)
        return {};

    // Read before any re-application, and this value is what gets accepted at the end. With 3
    // accepted and 5 read here, a change during the work makes the gate 6; 5 is accepted, the poll
    // is not settled, and the next one re-applies again.
    const auto count = callbackGateWord.load() & mountChangeMask;
    std::shared_ptr<const EditorMountBaseline> baseline;

    {
        const juce::ScopedLock parameterScope (parameterLock);

        if (! isMountSnapshotValidLocked (mountId, nullptr))
            return {};

        if (mountSnapshot->acceptedChangeCount != count)
        {
            if (mountSnapshot->reapplyCount >= maximumMountReapplications)
                mountSnapshot->acceptedChangeCount = count;   // a child that keeps drifting: accept it
            else
            {
                // Counted before the work starts, so a re-application that is given up halfway
                // still uses up one of the allowed attempts.
                mountSnapshot->reapplyCount += 1;
                baseline = mountSnapshot->baseline;
            }
        }
    }

    if (baseline != nullptr)
    {
        // What opening the editor changed is not the user's edit: put the baseline back.
        if (! baseline->state.isEmpty())
            applyAuthoringState (baseline->state);

        std::vector<ParameterValue> values;

        {
            // Applying the state ran with parameterLock free, so the mount may have ended or the
            // catalogue may have been rebuilt. Passing the baseline itself makes the check fail
            // for any snapshot but the one this round began with.
            const juce::ScopedLock parameterScope (parameterLock);

            if (! isMountSnapshotValidLocked (mountId, baseline))
                return {};

            for (const auto& entry : baseline->parameters)
            {
                const auto index = static_cast<std::size_t> (entry.index);

                // Position and id must both still match, as a child may reorder its parameters
                // after a state load. Entries that are not realtime capable are left to the state,
                // because applyParameterValues refuses them.
                if (entry.index >= 0 && index < parameterDescriptors.size() && parameterDescriptors[index].id == entry.id
                    && parameterDescriptors[index].realtimeCapable)
                    values.push_back ({ entry.index, entry.value });
            }
        }

        if (! values.empty())
            applyParameterValues (values, false);

        // The child is made to process what was just written, so late echoes arrive before the
        // mailboxes are cleared below and are discarded with them.
        requestAuthoringProcess();
        flushAuthoringProcessorChanges();

        const juce::ScopedLock parameterScope (parameterLock);

        if (! isMountSnapshotValidLocked (mountId, baseline))
            return {};

        clearEditorMountCaptureMailboxesLocked (false);

        // The cached values follow the child as it now is, which may differ from the baseline
        // where it did not take a value. A reading that is not finite leaves the old value.
        for (std::size_t i = 0; i < observedParameters.size() && i < parameterDescriptors.size(); ++i)
            if (auto* parameter = observedParameters[i])
                if (const auto value = parameter->getValue(); std::isfinite (value))
                    parameterDescriptors[i].value = juce::jlimit (0.0f, 1.0f, value);

        mountSnapshot->acceptedChangeCount = count;
    }

    if (currentMountId.load() == mountId)
        flushAuthoringProcessorChanges();

    EditorMountPoll poll;
    poll.open = currentMountId.load() == mountId;
    poll.changeCount = callbackGateWord.load() & mountChangeMask;
    poll.authoringRevision = authoringRevision.load();

    const juce::ScopedLock parameterScope (parameterLock);
    // Settled needs an open mount, an accepted count equal to the current one, and a child that
    // has processed the latest revision. The gate is read a second time, so a change that came in
    // after changeCount was filled in is noticed.
    poll.settled = mountSnapshot.has_value() && mountSnapshot->mountId == mountId && poll.open
                && mountSnapshot->acceptedChangeCount == poll.changeCount
                && (callbackGateWord.load() & mountChangeMask) == poll.changeCount
                && processedAuthoringRevision.load() == poll.authoringRevision;
    return poll;
}

bool HostedPluginRuntime::finishCurrentEditorMount (std::uint64_t mountId, std::uint64_t changeCount,
                                                    std::uint64_t authoringRevisionSeen)
{
    // The numbers must come from the owner's latest poll. If anything has moved since, the caller
    // gets false and has to poll again.
    if (mountId == 0 || currentMountId.load() != mountId || (callbackGateWord.load() & mountChangeMask) != changeCount
        || authoringRevision.load() != authoringRevisionSeen || processedAuthoringRevision.load() != authoringRevisionSeen)
        return false;

    // First step: one more round of re-application and processing, so that what the editor
    // changed while it was being shown is reverted and reported before the mount closes.
    if (auto expected = false; mountClosing.compare_exchange_strong (expected, true))
    {
        // Raising the count leaves the numbers just passed out of date. A caller that passed 7
        // finds 8 at its next poll, which re-applies the baseline if attempts remain; passing 8 to
        // the next call can then close the mount.
        addMountChangeTo (callbackGateWord);
        requestAuthoringProcess();
        return false;
    }

    std::shared_ptr<const EditorMountBaseline> baseline;

    {
        const juce::ScopedLock parameterScope (parameterLock);

        if (! mountSnapshot.has_value() || mountSnapshot->mountId != mountId || mountSnapshot->baseline == nullptr
            || mountSnapshot->acceptedChangeCount != changeCount)
            return false;

        baseline = mountSnapshot->baseline;
    }

    if ((callbackGateWord.load() & mountChangeMask) != changeCount)
        return false;

    if (auto expected = mountId; ! currentMountId.compare_exchange_strong (expected, 0))
        return false;

    // The stored word is the bare count, so closing drops the open bit but does not restart the
    // counting; the next mount begins from this number.
    if (auto expected = changeCount | mountOpenBit; ! callbackGateWord.compare_exchange_strong (expected, changeCount))
    {
        // A change or a callback arrived at the last moment: the mount stays open.
        auto zero = std::uint64_t { 0 };
        currentMountId.compare_exchange_strong (zero, mountId);
        requestAuthoringProcess();
        return false;
    }

    std::shared_ptr<juce::AudioPluginInstance> authoring;

    {
        // Stays null if the child was replaced since the baseline was taken, so a new child is not
        // paired with the old state.
        const juce::ScopedLock pairLock (nodeLock);

        if (authoringInstance.get() == baseline->authoringInstance)
            authoring = authoringInstance;
    }

    // The child's echoes of the baseline in the next moments are not the user's edits either.
    armPostEditorMountExpectation (authoring, baseline->program, baseline->state);

    const juce::ScopedLock parameterScope (parameterLock);

    if (mountSnapshot.has_value() && mountSnapshot->mountId == mountId)
        mountSnapshot.reset();

    for (std::size_t i = 0; i < captureSlotCount.load() && captureSlots != nullptr; ++i)
        captureSlots[i].mountBaselineSet.store (false);

    mountBaselineProgram.store (-1);
    mountClosing.store (false);
    mountCancelling.store (false);
    return true;
}

bool HostedPluginRuntime::invalidateCurrentEditorMount (std::uint64_t mountId)
{
    if (mountId == 0 || currentMountId.load() != mountId)
        return false;

    // Makes the accepted count out of date, so a settled poll stops being settled and the next one
    // re-applies the baseline or, once the attempts are used up, accepts the new count.
    addMountChangeTo (callbackGateWord);
    requestAuthoringProcess();
    return true;
}

//==============================================================================
bool HostedPluginRuntime::cancelCurrentEditorMount (std::uint64_t mountId)
{
    // True means that this mount is no longer open; false means that the cancellation is still
    // under way and has to be driven again.
    if (mountId == 0 || currentMountId.load() != mountId)
        return true;

    if (auto expected = false; mountCancelling.compare_exchange_strong (expected, true))
    {
        // Set here, so finish skips its own first step: the change added below already forces the
        // extra round. It also makes begin refuse a new mount in the meantime.
        mountClosing.store (true);
        cancellationSettleDeadline = nowMilliseconds() + static_cast<std::uint32_t> (mountCancellationSettleMilliseconds);
        const auto cancellationId = nextNonZero (cancellationIdCounter);
        pendingCancellationId.store (cancellationId);
        addMountChangeTo (callbackGateWord);
        requestAuthoringProcess();
        schedulePendingEditorCancellationCompletion (mountId, cancellationId, mountCancellationSettleMilliseconds, true);
        return false;
    }

    // The difference is read as signed so that a wrapping 32-bit clock still works: started at
    // 0xFFFFFFF0 with a settle of 20, the deadline is 4, and 0xFFFFFFF0 - 4 reads as -20, still
    // waiting.
    if (cancellationSettleDeadline.has_value() && static_cast<std::int32_t> (nowMilliseconds() - *cancellationSettleDeadline) < 0)
        return false;

    const auto poll = pollCurrentEditorMount (mountId);

    if (! poll.open || ! poll.settled || ! finishCurrentEditorMount (mountId, poll.changeCount, poll.authoringRevision))
        return false;

    cancellationSettleDeadline.reset();
    pendingCancellationId.store (0);

    // Not deferred: the owner asked for this cancellation or its timer drives it, outside our locks.
    if (onEditorMountCancellationComplete)
        onEditorMountCancellationComplete();

    return true;
}

bool HostedPluginRuntime::completePendingEditorCancellation()
{
    if (! mountCancelling.load())
        return true;

    if (const auto mountId = currentMountId.load(); mountId != 0)
        return cancelCurrentEditorMount (mountId);

    return true;
}

void HostedPluginRuntime::schedulePendingEditorCancellationCompletion (std::uint64_t mountId, std::uint64_t cancellationId,
                                                                       int delayMs, bool replace)
{
    // With replace, a new cancellation takes the slot from an older one, whose timer then finds a
    // foreign id and stops. Without it, the slot is taken only when empty, so a retry cannot push
    // out a newer schedule.
    if (replace)
    {
        if (scheduledCancellationId.exchange (cancellationId) == cancellationId)
            return;
    }
    else if (auto expected = std::uint64_t { 0 }; ! scheduledCancellationId.compare_exchange_strong (expected, cancellationId))
    {
        return;
    }

    // The timer captures the token and not the runtime, and holds the token's mutex while it
    // works, so the owner pointer it read stays in force throughout.
    scheduler->callAfterDelay (juce::jmax (delayMs, 1), [lifetime = lifetimeToken, mountId, cancellationId]
    {
        const std::scoped_lock lifetimeLock (lifetime->mutex);
        auto* runtime = lifetime->owner;

        if (runtime == nullptr)
            return;

        // A callback superseded by a later schedule does nothing.
        if (auto expected = cancellationId; ! runtime->scheduledCancellationId.compare_exchange_strong (expected, 0))
            return;

        // The exchange above has set the slot back to 0, which lets this call schedule its own
        // retry without replace.
        runtime->servicePendingEditorCancellation (mountId, cancellationId);
    });
}

void HostedPluginRuntime::servicePendingEditorCancellation (std::uint64_t mountId, std::uint64_t cancellationId)
{
    // A timer may fire after its mount closed, or after another cancellation took over; all three
    // values have to match before it acts.
    const auto stillPending = [this, mountId, cancellationId]
    {
        return mountCancelling.load() && currentMountId.load() == mountId && pendingCancellationId.load() == cancellationId;
    };

    if (! stillPending())
        return;

    if (cancellationSettleDeadline.has_value())
    {
        const auto remaining = static_cast<std::int32_t> (*cancellationSettleDeadline - nowMilliseconds());

        if (remaining > 0)
        {
            // The timer came before the deadline, so only the time left is waited for.
            schedulePendingEditorCancellationCompletion (mountId, cancellationId, remaining, false);
            return;
        }
    }

    // Asked again after the attempt, because polling and finishing call into the child and the
    // mount may have ended there; no retry is then scheduled.
    if (! cancelCurrentEditorMount (mountId) && stillPending())
        schedulePendingEditorCancellationCompletion (mountId, cancellationId, mountCancellationRetryMilliseconds, false);
}
} // namespace quenova
